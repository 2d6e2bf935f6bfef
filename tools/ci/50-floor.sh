#!/bin/sh
# Holds the cost per cycle near the floor: runs the Release agent (and the
# floor program beside it) in private namespaces under strace and under
# callgrind (bench/trace_cycles.sh), with the report server refusing and
# accepting, all four runs at once, and counts per later cycle what a busy
# machine does not move: system calls of the agent's own threads, user-space
# instructions and heap allocations. Each count is held to its budget in
# bench/floor_budget; one over fails the stage. Then it plants a stray fcntl
# and a heap allocation per cycle into copies of the traces and checks that
# the same comparison catches both.
#
# usage: sh tools/ci/50-floor.sh   (root: private namespaces, as the benchmarks)
set -eu
cd "$(dirname "$0")/../.."
started=$(date +%s)
[ "$(id -u)" -eq 0 ] || { echo "floor: needs root for private namespaces" >&2; exit 1; }
sh tools/bootstrap strace valgrind

DORVANE_BENCH_BUILD=$(pwd)/build-floor
export DORVANE_BENCH_BUILD
echo "== floor: build (build-floor/)"
. bench/lib.sh
bench_make dorvane floor loopback_peer
built=$(date +%s)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Refusing, cycles are 15 s apart: 80 s hold the first and 4-5 later ones.
# Accepting, 60 s apart: 80 s hold the first and one later one. At least 3
# and 1 must be traced: on a busy machine a run has been seen to start its
# agent 12 s late.
refusing_seconds=80 refusing_cycles=3
accepting_seconds=80 accepting_cycles=1
echo "== floor: tracing, ${refusing_seconds}s refusing and ${accepting_seconds}s accepting, strace and callgrind at once"
export DORVANE_BENCH_BUILD="$build" DORVANE_BENCH_BUILT=1
pids=""
for server in refusing accepting; do
  seconds=$refusing_seconds
  [ "$server" = accepting ] && seconds=$accepting_seconds
  bash bench/trace_cycles.sh "$server" "$seconds" strace -f -tt -o "$work/$server.strace.{}" \
    >"$work/$server.strace.out" 2>&1 &
  pids="$pids $!"
  bash bench/trace_cycles.sh "$server" "$seconds" valgrind --tool=callgrind \
    '--dump-before=*clock_nanosleep*' '--dump-before=*timerfd_settime*' \
    --callgrind-out-file="$work/$server.cg.{}" \
    >"$work/$server.cg.out" 2>&1 &
  pids="$pids $!"
done
for pid in $pids; do
  wait "$pid" || { tail -n 20 "$work"/*.out; echo "floor: a traced run failed" >&2; exit 1; }
done
traced=$(date +%s)

# measure SERVER PROGRAM PREFIX: prints "SERVER FIGURE VALUE" lines for the
# per-later-cycle counts of PROGRAM (agent or floor) in the traces at PREFIX.
measure() {
  server=$1 program=$2 prefix=$3
  awk -v aside="futex poll recvmsg" -f bench/syscalls_per_cycle.awk \
    "$prefix.strace.$program" "$prefix.strace.$program" >"$work/calls.out" || true
  # Only complete cycles count: FILE.1 is start-up and the first cycle, the
  # file without a number the last sleep, cut short.
  dumps="" i=2
  while [ -f "$prefix.cg.$program.$i" ]; do dumps="$dumps $prefix.cg.$program.$i"; i=$((i + 1)); done
  # shellcheck disable=SC2086
  awk -f bench/callgrind_per_cycle.awk "$prefix.cg.$program.1" $dumps >"$work/cg.out" || true
  awk -v server="$server" '
    FILENAME == ARGV[1] && $1 == "all" { calls = $4; sub(/^\(/, "", calls) }
    FILENAME == ARGV[1] && $1 == "fixed" { print server, "calls-fixed", $3 }
    FILENAME == ARGV[1] && $1 == "timing" { print server, "calls-timing", $3 }
    FILENAME == ARGV[2] && $1 == "per" { print server, "instructions", $3; print server, "allocations", $4
                               dumps = $5; sub(/^\(/, "", dumps) }
    END { calls += 0; dumps += 0; print server, "cycles", calls < dumps ? calls : dumps }
  ' "$work/calls.out" "$work/cg.out"
}

# judge MEASURED FLOOR: prints the budget table against the agent's counts
# in MEASURED (the floor's beside them); fails when a count is over its
# budget, missing, or from fewer later cycles than the runs should hold.
judge() {
  awk -v wantRefusing="$refusing_cycles" -v wantAccepting="$accepting_cycles" '
    FILENAME == ARGV[1] { agent[$1, $2] = $3; next }
    FILENAME == ARGV[2] { floor[$1, $2] = $3; next }
    /^#/ || NF < 4 { next }
    {
      server = $1; figure = $2; today = $3; budget = $4
      want = server == "refusing" ? wantRefusing : wantAccepting
      if (!((server, "cycles") in checked)) {
        checked[server, "cycles"] = 1
        if (agent[server, "cycles"] < want) {
          printf "%s: %d later cycles traced, %d wanted\n", server, agent[server, "cycles"], want
          failed = 1
        }
      }
      if ((server, figure) in agent) {
        measured = agent[server, figure]
        verdict = measured + 0 <= budget + 0 ? "ok" : "OVER BUDGET"
      } else {
        measured = "-"; verdict = "NOT MEASURED"
      }
      if (verdict != "ok") failed = 1
      line[++lines] = sprintf("%-10s %-13s %9s %9s %10s %9s  %s", server, figure, today,
                              budget, measured, floor[server, figure], verdict)
    }
    END {
      printf "%-10s %-13s %9s %9s %10s %9s\n", "server", "figure", "today", "budget", "measured", "floor"
      for (i = 1; i <= lines; ++i) print line[i]
      exit failed
    }
  ' "$1" "$2" bench/floor_budget
}

for server in refusing accepting; do
  measure "$server" agent "$work/$server" >>"$work/agent.counts"
  measure "$server" floor "$work/$server" >>"$work/floor.counts"
done
echo "== floor: per later cycle, the mean of $(sed -n 's/^refusing cycles //p' "$work/agent.counts") refusing" \
  "and $(sed -n 's/^accepting cycles //p' "$work/agent.counts") accepting"
status=0
judge "$work/agent.counts" "$work/floor.counts" || status=$?
if [ "$status" -ne 0 ]; then
  # What grew: every call's count, and each cycle's instructions and
  # allocations; then what the runs logged, for a run short of cycles.
  for server in refusing accepting; do
    echo "== floor: $server, the agent's system calls (start-up and first cycle, per later cycle)"
    awk -f bench/syscalls_per_cycle.awk "$work/$server.strace.agent" "$work/$server.strace.agent" || true
    echo "== floor: $server, the agent's instructions and allocations"
    dumps="" i=1
    while [ -f "$work/$server.cg.agent.$i" ]; do dumps="$dumps $work/$server.cg.agent.$i"; i=$((i + 1)); done
    # shellcheck disable=SC2086
    awk -f bench/callgrind_per_cycle.awk $dumps || true
  done
  tail -n 12 "$work"/*.strace.out "$work"/*.cg.out
  echo "floor: over budget (bench/floor_budget)" >&2
  exit 1
fi

# Self-check, on copies of the refusing traces: one fcntl more in each later
# cycle of the main thread, and one more malloc (a heap buffer per run) in
# each later cycle's dump. Both must break their budgets, and nothing else.
echo "== floor: self-check, a stray fcntl and a heap buffer planted per refusing cycle"
planted=$work/planted
awk 'NR == 1 { main = $1 }
     $1 == main && $3 ~ /^(clock_nanosleep|timerfd_settime)\(/ && sleeps++ { print $1, $2, "fcntl(3, F_GETFD) = 1" }
     { print }' "$work/refusing.strace.agent" >"$planted.strace.agent"
i=1
while [ -f "$work/refusing.cg.agent.$i" ]; do
  cp "$work/refusing.cg.agent.$i" "$planted.cg.agent.$i"
  [ "$i" -gt 1 ] && printf 'fn=(900001) planted_buffer\ncfn=(900002) malloc\ncalls=1 0\n0 1\n' \
    >>"$planted.cg.agent.$i"
  i=$((i + 1))
done
{ grep -v '^refusing' "$work/agent.counts"; measure refusing agent "$planted"; } >"$work/planted.counts"
status=0
judge "$work/planted.counts" "$work/floor.counts" >"$work/planted.table" || status=$?
sed 's/^/  /' "$work/planted.table"
over=$(grep -c 'OVER BUDGET' "$work/planted.table" || true)
if [ "$status" -eq 0 ] || [ "$over" -ne 2 ] ||
   ! grep -q '^refusing *calls-fixed .*OVER BUDGET' "$work/planted.table" ||
   ! grep -q '^refusing *allocations .*OVER BUDGET' "$work/planted.table"; then
  echo "floor: the planted fcntl and heap buffer did not break exactly their two budgets" >&2
  exit 1
fi

finished=$(date +%s)
echo "floor: passed; planted regressions caught; build $((built - started))s, tracing $((traced - built))s, total $((finished - started))s"
