#!/bin/sh
# The whole suite against LLVM's libc++, the C++ standard library the Mac
# links, instead of GNU libstdc++: clang with -stdlib=libc++ (Debian's
# libc++-14-dev) builds the agent, the unit tests, the end-to-end tests and
# GoogleTest itself (from /usr/src/googletest) in build-libcxx/, and CTest
# runs all of it, end-to-end, soak and fault runs included. Behaviour that
# leans on one library's choices (string and stream details, chrono and
# calendar support, thread timing, exception paths) shows up here.
#
# Debian's libc++ 14 rather than the newer one Zig carries for the macOS
# build: it links with the same system libraries as the usual build
# (libcrypto, the faketime the soak and fault runs preload), needs nothing
# from outside Debian, and is the clang the sanitizer stage uses already.
set -eu
cd "$(dirname "$0")/../.."
sh tools/bootstrap clang libc++-14-dev libc++abi-14-dev
export CC=clang CXX=clang++
build=build-libcxx

started=$(date +%s)
echo "== libc++: configure and build ($build/)"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DDORVANE_GTEST_SOURCE_DIR=/usr/src/googletest -DDORVANE_WERROR=ON \
  -DDORVANE_STATIC_CXX_RUNTIME=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2
built=$(date +%s)

# Every program must have linked libc++ and not libstdc++, or this stage
# proves nothing.
programs=0
for program in "$build"/agent/dorvane "$build"/agent/*_test "$build"/tests/e2e/*_test; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  case $needed in
    *libstdc++*) echo "libc++: FAIL: $program links libstdc++" >&2; exit 1 ;;
    *libc++.so*) programs=$((programs + 1)) ;;
    *) echo "libc++: FAIL: $program does not link libc++" >&2; exit 1 ;;
  esac
done
echo "libc++: $programs programs link libc++ and not libstdc++"

# All but the check of the Mac's smoke script (label mac-script): it proves
# the script, not the agent, and the long runs' stage runs it on the plain
# build (15-long.sh); and the fleet run (label fleet), ten and a half minutes of real
# time with a stage of its own (60-fleet.sh).
echo "== libc++: test suite"
ctest --test-dir "$build" --output-on-failure -j2 -LE 'mac-script|fleet'
finished=$(date +%s)
echo "libc++: passed; build $((built - started))s, tests $((finished - built))s"
