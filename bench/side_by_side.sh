#!/usr/bin/env bash
# Measures the agent beside the floor (bench/floor.c: the same cycle with
# nothing else) in one run, in real time, with the server accepting and
# with it refusing, and prints one table with the agent's figures as
# ratios of the floor's:
#   - CPU per cycle: the process CPU clock (every thread the process ever
#     had, exited ones included; its children not) used from the end of one
#     cycle to the end of the next, the median over the cycles after the
#     first (with the range, as other work on the machine shows in it),
#     and beside its ratio the ratio of the fastest cycles (the least that
#     other work on the machine added to either);
#   - start-up CPU: the process CPU clock at the end of the first cycle;
#   - private dirty memory (/proc/PID/smaps_rollup Private_Dirty) at the end;
#   - minor page faults per cycle (/proc/PID/stat, all threads), a hint at
#     where kernel time goes.
# A cycle's end is read while the program sleeps after it, so the figure
# does not depend on when it is read.
#
# usage: bench/side_by_side.sh [ACCEPTING_CYCLES]   (default 3; needs root)
#        DORVANE_BEFORE="[label=]path/to/older/dorvane ..." bench/side_by_side.sh ...
#   the second form runs older builds of the agent beside the two as well,
#   so that changes are measured before and after in the same run.
#
# With the server accepting, cycles are 60 s apart, so 3 cycles take two
# minutes; the refusing case (15 s apart) runs as long beside it, in a
# network namespace of its own, and gets 4 cycles for each accepting one.
# The programs start 1.5 s apart so that their cycles do not overlap.
# As bench/footprint.sh and the end-to-end tests: private mount and network
# namespaces, a scripted /usr/bin/last with one console line for alice, a
# private /etc/hosts that maps the built-in server name to 127.0.0.1. No
# libfaketime: nothing in the measured processes but themselves.
set -euo pipefail

cd "$(dirname "$0")/.."
source_dir=$(pwd)
. bench/lib.sh
self=$source_dir/bench/side_by_side.sh

if [[ ${1:-} != --inside && ${1:-} != --case ]]; then
  cycles=${1:-3}
  [[ $cycles =~ ^[1-9][0-9]*$ && $cycles -ge 2 ]] || { echo "usage: $0 [ACCEPTING_CYCLES >= 2]" >&2; exit 2; }
  bench_need_root side_by_side
  for tool in unshare ip cmake; do
    command -v "$tool" >/dev/null 2>&1 || { echo "side_by_side: missing $tool (bench/run.sh installs it)" >&2; exit 1; }
  done
  bench_make dorvane floor cpu_clock loopback_peer
  exec unshare --mount "$self" --inside "$cycles"
fi

cpu_clock=$build/bench/cpu_clock

# ---------------------------------------------------------------------------
# One case, inside a network namespace of its own: runs the agent and the
# floor until each has ended CYCLES cycles and writes their figures to
# RESULTS, one line per program: name, cycles, CPU at the end of each cycle
# (ns, comma-separated), private dirty (kB), minor faults at the end of the
# first and of the last cycle.
if [[ $1 == --case ]]; then
  mode=$2 cycles=$3 offset=$4 sandbox=$5 results=$6
  ip link set lo up
  peer=""
  if [[ $mode == accepting ]]; then
    "$build/bench/loopback_peer" report-server "$sandbox/$mode.ready" 900 &
    peer=$!
    peer_ready "$sandbox/$mode.ready" || { echo "side_by_side: the report server did not come up" >&2; exit 1; }
  fi
  dir=$sandbox/$mode
  # program name -> binary; each gets a folder of its own (the agent logs
  # beside its binary).
  declare -A binary=([agent]=$build/agent/dorvane [floor]=$build/bench/floor)
  names=(agent floor)
  # Older builds to run beside them: "label=path ..." (a bare path is
  # labelled "before").
  others=()
  for entry in ${DORVANE_BEFORE:-}; do
    [[ $entry == *=* ]] || entry=before=$entry
    binary[${entry%%=*}]=${entry#*=}
    others+=("${entry%%=*}")
  done
  names=("${others[@]}" agent floor)
  declare -A pid log done seen clocks faults
  for name in "${names[@]}"; do
    mkdir -p "$dir/$name/log"
    cp "${binary[$name]}" "$dir/$name/$name"
    # A page of a file that is mapped by one process and still dirty in the
    # page cache counts as that process's private dirty memory: copies not
    # yet written back would add their whole text to the figure.
    sync "$dir/$name/$name"
    log[$name]=$dir/$name/log/dorvane.log done[$name]=0 seen[$name]=0 clocks[$name]= faults[$name]=
  done
  sleep "$offset"
  for name in "${names[@]}"; do
    if [[ $name == floor ]]; then
      (cd "$dir" && exec "$dir/floor/floor" "${log[floor]}" </dev/null >/dev/null 2>&1) &
    else
      (cd "$dir" && exec "$dir/$name/$name" </dev/null >/dev/null 2>&1) &
    fi
    pid[$name]=$!
    [[ $name == floor ]] || sleep 1.5
  done
  trap 'kill ${pid[*]:-} ${peer:-} 2>/dev/null || true' EXIT

  # Field 10 of /proc/PID/stat, counted after the name's closing parenthesis.
  minor_faults() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $8 }'; }
  # The main thread is between cycles when it waits in clock_nanosleep (230)
  # or nanosleep (35), or, as the agent does, in poll (7) with no time-out
  # (its timer among the descriptors; the connection's polls have one).
  # The time-out is an int: the kernel shows -1 as 32 bits.
  sleeping() {
    local nr _ timeout
    read -r nr _ _ timeout _ <"/proc/$1/syscall" &&
      [[ $nr == 230 || $nr == 35 || ($nr == 7 && ($timeout == 0xffffffff || $timeout == 0xffffffffffffffff)) ]]
  }
  all_done() { local name; for name in "${names[@]}"; do (( done[$name] >= cycles )) || return 1; done; }
  deadline=$((SECONDS + 20 + (cycles - 1) * 62))
  until all_done; do
    for name in "${names[@]}"; do
      (( done[$name] < cycles )) || continue
      kill -0 "${pid[$name]}" 2>/dev/null || { echo "side_by_side: the $name ($mode) ended" >&2; exit 1; }
      started=$(grep -c 'main, Found uname' "${log[$name]}" 2>/dev/null) || true
      if (( ${started:-0} > done[$name] )); then
        # A cycle has begun; read the clock once its sleep has, a moment on.
        (( seen[$name] )) || seen[$name]=$SECONDS
        if (( SECONDS - seen[$name] >= 2 )) && sleeping "${pid[$name]}"; then
          clocks[$name]+="${clocks[$name]:+,}$("$cpu_clock" "${pid[$name]}")"
          (( done[$name] > 0 && done[$name] < cycles - 1 )) || faults[$name]+=" $(minor_faults "${pid[$name]}")"
          done[$name]=$((done[$name] + 1))
          seen[$name]=0
        fi
      fi
    done
    (( SECONDS < deadline )) || { echo "side_by_side: $mode timed out" >&2; exit 1; }
    sleep 0.1
  done
  for name in "${names[@]}"; do
    dirty=$(awk '$1 == "Private_Dirty:" { print $2 }' "/proc/${pid[$name]}/smaps_rollup")
    echo "$name ${done[$name]} ${clocks[$name]} $dirty${faults[$name]}" >>"$results"
  done
  exit 0
fi

# ---------------------------------------------------------------------------
# Inside the private mount namespace from here on.
cycles=$2
mount --make-rprivate /
server_host=$(bench_server_host)
sandbox=$(mktemp -d /tmp/dorvane-side-by-side-XXXXXX)
chmod 755 "$sandbox"
cases=()
cleanup() {
  local pid
  for pid in "${cases[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${cases[@]}"; do wait "$pid" 2>/dev/null || true; done
  umount -l /usr/bin/last /etc/hosts 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

script_login_history_and_hosts "$sandbox" "$server_host"

refusing_cycles=$(( (cycles - 1) * 4 + 1 ))
unshare --net "$self" --case accepting "$cycles" 0 "$sandbox" "$sandbox/accepting.results" &
cases+=("$!")
programs=$((2 + $(wc -w <<<"${DORVANE_BEFORE:-}")))
unshare --net "$self" --case refusing "$refusing_cycles" "$(awk -v n="$programs" 'BEGIN { print 1.5 * n }')" \
  "$sandbox" "$sandbox/refusing.results" &
cases+=("$!")
for pid in "${cases[@]}"; do wait "$pid" || exit 1; done
cases=()

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in accepting refusing; do
  awk -v mode="$mode" '
    function group(n,   s, out) {
      s = sprintf("%d", n + 0.5); out = ""
      while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
      return s out
    }
    {
      n = split($3, c, ",")
      startup[$1] = c[1] / 1000
      delete d
      for (i = 2; i <= n; ++i) d[i - 1] = (c[i] - c[i - 1]) / 1000
      m = n - 1
      for (i = 2; i <= m; ++i) for (j = i; j > 1 && d[j - 1] > d[j]; --j) { t = d[j]; d[j] = d[j - 1]; d[j - 1] = t }
      median[$1] = (m % 2 ? d[(m + 1) / 2] : (d[m / 2] + d[m / 2 + 1]) / 2)
      range[$1] = sprintf("%s-%s", group(d[1]), group(d[m]))
      fastest[$1] = d[1]
      cycles[$1] = n; dirty[$1] = $4; faults[$1] = ($6 - $5) / m
      order[++programs] = $1
    }
    END {
      printf "\nserver %s (%d cycles each; per cycle: median after the first)\n", mode, cycles["agent"]
      printf "| program | CPU per cycle (range) | start-up CPU | private dirty | minor faults per cycle |\n|---|---|---|---|---|\n"
      for (p = 1; p <= programs; ++p) {
        name = order[p]
        printf "| %s | %s µs (%s) | %s µs | %s kB | %.1f |\n", name, group(median[name]), range[name], group(startup[name]), group(dirty[name]), faults[name]
      }
      for (p = 1; p <= programs; ++p) {
        name = order[p]
        if (name == "floor") continue
        printf "| %s / floor | %.2fx (fastest cycles: %.2fx) | %.2fx | %.2fx | |\n", name,
          median[name] / median["floor"], fastest[name] / fastest["floor"],
          startup[name] / startup["floor"], dirty[name] / dirty["floor"]
      }
    }' "$sandbox/$mode.results"
done
echo
echo "targets: CPU per cycle <= 1.3x, start-up CPU <= 1.5x, private dirty <= 2x the floor"
