#!/usr/bin/env bash
# Runs the agent and the floor under a tool (strace, valgrind, ltrace, ...)
# for a while, in the same private namespaces as bench/side_by_side.sh, so
# that where their costs differ can be looked at. "{}" in the tool's
# arguments becomes "agent" or "floor", e.g. for output file names.
#
# usage: bench/trace_cycles.sh accepting|refusing SECONDS TOOL [ARG...]
#   bench/trace_cycles.sh refusing 50 strace -f -tt -o /tmp/trace.{}
#   bench/trace_cycles.sh refusing 50 valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.{}
# Each program gets SIGTERM after SECONDS (so does the tool); with the server refusing, cycles
# are 15 s apart, with it accepting 60 s. Needs root; builds dorvane and
# floor (bench/lib.sh), unless DORVANE_BENCH_BUILT=1 says the caller has
# built both already (so that several runs can start at once).
set -euo pipefail

cd "$(dirname "$0")/.."
source_dir=$(pwd)
. bench/lib.sh
self=$source_dir/bench/trace_cycles.sh

if [[ ${1:-} != --inside ]]; then
  [[ $# -ge 3 && ($1 == accepting || $1 == refusing) && $2 =~ ^[1-9][0-9]*$ ]] ||
    { echo "usage: $0 accepting|refusing SECONDS TOOL [ARG...]" >&2; exit 2; }
  bench_need_root trace_cycles
  targets=(dorvane floor)
  [[ $1 == accepting ]] && targets+=(loopback_peer)  # the report server
  # DORVANE_BENCH_BUILT=1: the caller has built them (several runs at once).
  [[ ${DORVANE_BENCH_BUILT:-} == 1 ]] || bench_make "${targets[@]}"
  exec unshare --mount --net "$self" --inside "$@"
fi

shift
mode=$1 seconds=$2
shift 2
mount --make-rprivate /
ip link set lo up
server_host=$(bench_server_host)
sandbox=$(mktemp -d /tmp/dorvane-trace-XXXXXX)
chmod 755 "$sandbox"
started=()
cleanup() {
  local pid
  # A tracer (strace, ltrace) runs the program as its child and outlives
  # it: the program is ended first. valgrind is the program itself.
  for pid in "${started[@]}"; do
    kill $(cat /proc/"$pid"/task/*/children 2>/dev/null) 2>/dev/null || true
  done
  sleep 1
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$sandbox"
}
trap cleanup EXIT

script_login_history_and_hosts "$sandbox" "$server_host"
if [[ $mode == accepting ]]; then
  "$build/bench/loopback_peer" report-server "$sandbox/ready" "$((seconds + 30))" &
  started+=("$!")
  peer_ready "$sandbox/ready" || true
fi

mkdir -p "$sandbox/agent" "$sandbox/floor/log"
cp "$build/agent/dorvane" "$sandbox/agent/dorvane"
cp "$build/bench/floor" "$sandbox/floor/floor"
sync "$sandbox/agent/dorvane" "$sandbox/floor/floor"
tool_args() { local arg; for arg in "${@:2}"; do printf '%s\0' "${arg//\{\}/$1}"; done; }
mapfile -d '' agent_tool < <(tool_args agent "$@")
mapfile -d '' floor_tool < <(tool_args floor "$@")
(cd "$sandbox" && exec "${agent_tool[@]}" "$sandbox/agent/dorvane" </dev/null >/dev/null 2>"$sandbox/agent.err") &
started+=("$!")
(cd "$sandbox" && exec "${floor_tool[@]}" "$sandbox/floor/floor" "$sandbox/floor/log/floor.log" </dev/null >/dev/null 2>"$sandbox/floor.err") &
started+=("$!")
sleep "$seconds"
echo "agent log:"; sed 's/^/  /' "$sandbox/agent/log/dorvane.log" 2>/dev/null || true
echo "floor log:"; sed 's/^/  /' "$sandbox/floor/log/floor.log" 2>/dev/null || true
