# Sourced by tools/test and .ci/run. suite_summary prints the main suite's
# closing line from the JUnit report of the last `ctest` run in build/.
suite_summary() {
  count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" build/junit.xml | head -n 1; }
  total=$(count tests)
  failed=$(count failures)
  skipped=$(count skipped)
  echo "suite: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}
