# Sourced by tools/test, tools/ci/15-long.sh and .ci/run. suite_summary
# prints a closing line from the JUnit report of a `ctest` run in build/:
# the README's test command's (build/junit.xml, line "suite: ...") unless
# named otherwise, as in `suite_summary build/junit-long.xml "long runs"`.
suite_summary() {
  report=${1:-build/junit.xml}
  count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$report" | head -n 1; }
  total=$(count tests)
  failed=$(count failures)
  skipped=$(count skipped)
  echo "${2:-suite}: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}
