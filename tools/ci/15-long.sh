#!/bin/sh
# The long real-time runs, left out of the README's test command (ctest
# label long): the soak runs, which hold the agent through hundreds of
# cycles to see that nothing it holds grows, and the check of the Mac's
# smoke script, which runs the agent's whole installed life several times.
# They run on the plain build in build/ that `sh tools/test` makes (it is
# built here when missing), and take some minutes of mostly waiting.
#
# usage: sh tools/ci/15-long.sh
set -eu
cd "$(dirname "$0")/../.."
started=$(date +%s)
sh tools/bootstrap
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DDORVANE_WERROR=ON
fi
cmake --build build -j2
# Two at once: the smoke script's check (some five minutes) beside the soak
# runs one after another, which take about as long together.
ctest --test-dir build --output-on-failure -j2 -L long --no-tests=error --output-junit junit-long.xml

. tools/ci/lib/suite_summary.sh
suite_summary build/junit-long.xml "long runs"
suite_ran build/junit-long.xml "long runs"
echo "long runs: passed in $(( $(date +%s) - started ))s"
