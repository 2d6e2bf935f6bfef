#!/bin/sh
# The CI stages' closing check (tools/ci/lib/suite_summary.sh): a run that
# ran no test, or whose tests all skipped, fails; one in which any test
# passed goes through. Each case is a JUnit report as ctest writes it.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/ci/lib/suite_summary.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# report NAME TESTS FAILURES SKIPPED: a report with those counts.
report() {
  cat >"$work/$1.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++"
	tests="$2"
	failures="$3"
	disabled="0"
	skipped="$4"
	hostname=""
	time="1"
	>
</testsuite>
XML
}

# expect VERDICT NAME: suite_ran passes (pass) or fails (fail) on NAME.
expect() {
  if suite_ran "$work/$2.xml" "$2" 2>"$work/$2.said"; then got=pass; else got=fail; fi
  if [ "$got" = "$1" ]; then
    echo "ok: $2: $got $(cat "$work/$2.said")"
  else
    echo "FAIL: $2: expected $1, got $got $(cat "$work/$2.said")"
    failures=$((failures + 1))
  fi
}

report some-passed 5 0 4
report all-skipped 5 0 5
report none 0 0 0
report skipped-and-failed 3 1 2
report one-passed 1 0 0
: >"$work/empty.xml"

expect pass some-passed
expect pass one-passed
expect fail all-skipped
expect fail none
expect fail skipped-and-failed
expect fail empty
expect fail missing

summary=$(suite_summary "$work/some-passed.xml" "stage")
if [ "$summary" = "stage: 1 passed, 0 failed, 4 skipped" ]; then
  echo "ok: summary line: $summary"
else
  echo "FAIL: summary line: $summary"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
