# Sourced by tools/test, the CI stages that run a test suite and .ci/run.
# suite_summary prints a closing line from the JUnit report of a `ctest`
# run: the README's test command's (build/junit.xml, line "suite: ...")
# unless named otherwise, as in
# `suite_summary build/junit-long.xml "long runs"`.
# suite_ran fails, saying why, when that report counts no test, or only
# tests that skipped: a stage that proved nothing must not pass (on a
# machine without root or unshare the end-to-end tests skip, and a stage
# of them alone would otherwise pass having run nothing).
suite_count() { sed -n "s/^[[:space:]]*$2=\"\([0-9]*\)\".*/\1/p" "$1" | head -n 1; }

suite_summary() {
  report=${1:-build/junit.xml}
  total=$(suite_count "$report" tests)
  failed=$(suite_count "$report" failures)
  skipped=$(suite_count "$report" skipped)
  echo "${2:-suite}: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}

suite_ran() {
  report=${1:-build/junit.xml}
  name=${2:-suite}
  if [ ! -s "$report" ]; then
    echo "$name: FAIL: no test report ($report): no test ran" >&2
    return 1
  fi
  total=$(suite_count "$report" tests)
  failed=$(suite_count "$report" failures)
  skipped=$(suite_count "$report" skipped)
  if [ "${total:-0}" -eq 0 ]; then
    echo "$name: FAIL: no test ran" >&2
    return 1
  fi
  if [ $((total - ${failed:-0} - ${skipped:-0})) -le 0 ]; then
    echo "$name: FAIL: all $total tests were skipped or failed" >&2
    return 1
  fi
}
