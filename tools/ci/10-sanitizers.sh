#!/bin/sh
# Sanitizer builds with clang, warnings as errors:
#  - build-asan/: address and undefined-behaviour checks on every target;
#    the test suite runs there, end-to-end and fault runs and the check of
#    the Mac's smoke script included (they run the sanitized agent); only
#    the memory-measuring soak runs are left out.
#  - build-tsan/: thread checks; the units that share state across threads
#    run there (logger, rotating log writer, old-log pruner, resolver, TCP
#    client, logon report).
# Any finding fails the stage. The ASan build is also this project's plain
# clang -Werror check: it compiles every product and test source with clang.
set -eu
cd "$(dirname "$0")/../.."
# clang, its sanitizer runtimes, and llvm-symbolizer for readable reports.
sh tools/bootstrap clang libclang-rt-14-dev llvm
export CC=clang CXX=clang++
jobs=2

started=$(date +%s)
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

# Reports are written to files (log_path) instead of standard error, so that
# a finding in the agent, whose output the end-to-end tests redirect, is seen
# too. Any report fails the stage.
fail_on_reports() {
  found=0
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "---- $report"
    cat "$report"
  done
  if [ "$found" -ne 0 ]; then
    echo "sanitizers: findings above" >&2
    exit 1
  fi
}

. tools/ci/lib/leak_check.sh
detect_leaks=0
if leak_checks_work; then detect_leaks=1; fi

export ASAN_OPTIONS="detect_leaks=$detect_leaks:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

echo "== address,undefined: configure and build (build-asan/)"
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DDORVANE_WERROR=ON -DDORVANE_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j"$jobs"
fail_on_reports
asan_built=$(date +%s)

# All but the soak runs: those measure that resident memory stays flat, and
# AddressSanitizer's quarantine makes it grow by design. The plain build's
# suite runs them; the fault runs do run here, and so does the check of the
# Mac's smoke script, whose whole-life cases take the sanitized agent
# through install, reports, SIGTERM, upgrade and uninstall (the findings
# of the agent there fail its case). Both run the agent under libfaketime,
# which each makes safe for a sanitized agent itself
# (sanitizerAllocatorsWithoutClock in tests/e2e/e2e_harness.h). The fleet
# run (ten and a half minutes of real time) has a stage of its own, 60-fleet.sh.
echo "== address,undefined: test suite (soak and fleet runs excepted)"
if ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE 'e2e-soak|fleet'; then
  suite=0
else
  suite=1
fi
fail_on_reports
[ "$suite" -eq 0 ] || { echo "sanitizers: test failures under address,undefined" >&2; exit 1; }
asan_done=$(date +%s)

echo "== thread: configure and build (build-tsan/)"
tsan_tests="logger_test rotating_log_writer_test old_log_pruner_test resolver_test tcp_client_test logon_report_test"
cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DDORVANE_WERROR=ON -DDORVANE_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j"$jobs" --target $tsan_tests
tsan_built=$(date +%s)

echo "== thread: $tsan_tests"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for test in $tsan_tests; do
  echo "-- $test"
  if ! ./build-tsan/agent/"$test" --gtest_brief=1; then
    echo "sanitizers: $test failed under thread checks" >&2
    exit 1
  fi
done
finished=$(date +%s)

echo "sanitizers: passed; asan build $((asan_built - started))s, asan tests $((asan_done - asan_built))s," \
  "tsan build $((tsan_built - asan_done))s, tsan tests $((finished - tsan_built))s, total $((finished - started))s"
