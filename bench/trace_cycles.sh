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
# are 15 s apart, with it accepting 60 s. Needs root; builds as
# bench/side_by_side.sh does.
set -euo pipefail

cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=${DORVANE_BENCH_BUILD:-$source_dir/build-bench}
self=$source_dir/bench/trace_cycles.sh

if [[ ${1:-} != --inside ]]; then
  [[ $# -ge 3 && ($1 == accepting || $1 == refusing) && $2 =~ ^[1-9][0-9]*$ ]] ||
    { echo "usage: $0 accepting|refusing SECONDS TOOL [ARG...]" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || { echo "trace_cycles: needs root for private namespaces" >&2; exit 1; }
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDORVANE_BENCH=ON \
      -DDORVANE_BUILD_TESTS=OFF -DDORVANE_WERROR=ON >/dev/null
  fi
  targets=(dorvane floor)
  [[ $1 == accepting ]] && targets+=(loopback_peer)  # the report server
  cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
  exec unshare --mount --net "$self" --inside "$@"
fi

shift
mode=$1 seconds=$2
shift 2
mount --make-rprivate /
ip link set lo up
server_host=$(sed -n 's/^DORVANE_SERVER_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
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

. "$source_dir/bench/lib/scripted_world.sh"
script_login_history_and_hosts "$sandbox" "$server_host"
if [[ $mode == accepting ]]; then
  "$build/bench/loopback_peer" report-server "$sandbox/ready" "$((seconds + 30))" &
  started+=("$!")
  for _ in $(seq 100); do [[ -e $sandbox/ready ]] && break; sleep 0.05; done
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
