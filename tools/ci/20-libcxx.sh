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

# The suite as the README's test command runs it, and of the long runs
# only the soak runs (AgentSoak): a hundred cycles against each server,
# whose memory, descriptors and threads must stay flat with this library's
# own strings, streams and threads too. The rest of the long runs prove
# what does not depend on the C++ library (the check of the Mac's smoke
# script proves the script; the timing run, waits the unit tests hold under
# this library with a fake clock) and run on the plain build in
# 15-long.sh; the fleet run has a stage of its own (60-fleet.sh).
echo "== libc++: test suite"
ctest --test-dir "$build" --output-on-failure -j2 -LE 'long|fleet' --no-tests=error --output-junit junit.xml
echo "== libc++: soak runs"
ctest --test-dir "$build" --output-on-failure -j2 -L long -R 'AgentSoak' --no-tests=error \
  --output-junit junit-soak.xml
. tools/ci/lib/suite_summary.sh
suite_summary "$build"/junit.xml "libc++ suite"
suite_summary "$build"/junit-soak.xml "libc++ soak runs"
suite_ran "$build"/junit.xml "libc++ suite"
suite_ran "$build"/junit-soak.xml "libc++ soak runs"
finished=$(date +%s)
echo "libc++: passed; build $((built - started))s, tests $((finished - built))s"
