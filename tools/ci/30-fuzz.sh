#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer with address and undefined-
# behaviour checks) in build-fuzz/ and runs each for a bounded time, starting
# from a copy of its seed corpus so the repository is left as it was. A crash,
# a broken property, a leak or a hang fails the stage.
set -eu
cd "$(dirname "$0")/../.."
# clang, its libFuzzer and sanitizer runtimes, and llvm-symbolizer.
sh tools/bootstrap clang libclang-rt-14-dev llvm
export CC=clang CXX=clang++
seconds_each=${DORVANE_FUZZ_SECONDS:-20}
targets="console_user_fuzzer flags_fuzzer kernel_events_fuzzer old_log_name_fuzzer"

started=$(date +%s)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. tools/ci/lib/leak_check.sh
detect_leaks=0
if leak_checks_work; then detect_leaks=1; fi

echo "== fuzz: configure and build (build-fuzz/)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDORVANE_FUZZ=ON -DDORVANE_BUILD_TESTS=OFF -DDORVANE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build build-fuzz -j2 --target $targets
built=$(date +%s)

export ASAN_OPTIONS="detect_leaks=$detect_leaks:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
summary=""
for target in $targets; do
  echo "== fuzz: $target for ${seconds_each}s"
  corpus="$work/$target"
  mkdir -p "$corpus" "$work/artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/
  target_started=$(date +%s)
  if ! ./build-fuzz/fuzz/"$target" -max_total_time="$seconds_each" -timeout=5 \
      -detect_leaks="$detect_leaks" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    for artifact in "$work/artifacts/$target-"*; do
      [ -e "$artifact" ] || continue
      echo "---- input that failed ($artifact), as hex:"
      od -An -tx1 "$artifact" | head -20
    done
    echo "fuzz: $target failed" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  # A fuzzer that ran no input (a broken corpus, a run cut short) proved nothing.
  [ "${runs:-0}" -gt 0 ] || { tail -n 20 "$work/$target.log"; echo "fuzz: FAIL: $target ran no input" >&2; exit 1; }
  summary="$summary $target: ${runs:-?} runs in $(( $(date +%s) - target_started ))s;"
done
finished=$(date +%s)
echo "fuzz: passed;$summary build $((built - started))s, total $((finished - started))s"
