#!/bin/sh
# A fleet of 30 real agents in real time (tests/e2e/agent_fleet_test.cc,
# CTest label fleet): started at one moment while the server answers,
# started again at one moment while it refuses, a new address for all at
# once, a 75 s outage, all stopped and continued at once; after each, their
# reports spread over the minute again. About ten and a half minutes of
# real time, so not in the README's test command.
#
# usage: sh tools/ci/60-fleet.sh   (root: private namespaces)
set -eu
cd "$(dirname "$0")/../.."
started=$(date +%s)
[ "$(id -u)" -eq 0 ] || { echo "fleet: needs root for private namespaces" >&2; exit 1; }
sh tools/bootstrap
cmake -S . -B build -DDORVANE_WERROR=ON >/dev/null
cmake --build build -j2 --target dorvane agent_fleet_test
built=$(date +%s)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
ctest --test-dir build --output-on-failure -V -L fleet --no-tests=error >"$out" 2>&1 || status=$?
grep -F '[ figures  ]' "$out" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$out"
  echo "fleet: FAILED" >&2
  exit "$status"
fi
grep -q '\[  SKIPPED \]' "$out" && { grep -F '[  SKIPPED ]' "$out"; echo "fleet: FAIL: the fleet run was skipped" >&2; exit 1; }
echo "fleet: passed; build $(( built - started ))s, run $(( $(date +%s) - built ))s"
