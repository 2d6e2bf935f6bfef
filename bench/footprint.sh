#!/usr/bin/env bash
# Measures the agent's footprint on this machine and prints each figure
# beside its target:
#   - the stripped binary's size;
#   - memory (PSS and peak RSS) after CYCLES poll cycles, and the agent's own
#     CPU time per cycle beside that of the probe pipeline it starts;
#   - how long sockWriteLine takes to give up on a server that never answers
#     the connection, and on a resolver that never answers the look-up.
#
# usage: bench/footprint.sh [CYCLES]      (default 100; needs root)
#
# A benchmark, not a test: nothing runs it but bench/run.sh or you. Builds
# build-bench/ (Release, -DDORVANE_BENCH=ON) when needed. Everything runs in
# private mount and network namespaces, as the end-to-end tests do: a
# scripted /usr/bin/last that prints one console line for alice, a private
# /etc/hosts that maps the built-in server name to 127.0.0.1, and a report
# server on 127.0.0.1:19002. No traffic leaves the namespace's loopback.
#
# The cycles run under libfaketime at 60 times the real speed, so each
# 60-second wait takes one real second; the probe's children load the
# library too but are not sped up.
set -euo pipefail

cd "$(dirname "$0")/.."
source_dir=$(pwd)
. bench/lib.sh
faketime_lib=$(faketime_library)
speedup=60

if [[ ${1:-} != --inside ]]; then
  cycles=${1:-100}
  [[ $cycles =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [CYCLES]" >&2; exit 2; }
  bench_need_root footprint
  missing=""
  for tool in unshare ip strip cmake; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  [[ -n $faketime_lib ]] || missing="$missing libfaketime(faketime)"
  [[ -e /usr/bin/last ]] || missing="$missing /usr/bin/last(util-linux)"
  if [[ -n $missing ]]; then
    echo "footprint: missing:$missing (bench/run.sh installs them)" >&2
    exit 1
  fi
  bench_make dorvane give_up_time loopback_peer
  exec unshare --mount --net "$0" --inside "$cycles"
fi

# ---------------------------------------------------------------------------
# Inside the private namespaces from here on.
cycles=$2
mount --make-rprivate /
ip link set lo up
# libfaketime keeps a semaphore and a shared-memory object in /dev/shm that
# a killed process leaves behind; a private /dev/shm takes them along.
mount -t tmpfs -o size=1m,mode=1777 tmpfs /dev/shm

server_host=$(bench_server_host)
agent_binary=$build/agent/dorvane
give_up_time=$build/bench/give_up_time
clock_ticks=$(getconf CLK_TCK)

sandbox=$(mktemp -d /tmp/dorvane-footprint-XXXXXX)
chmod 755 "$sandbox"
started=()
mounted=()
cleanup() {
  local pid target
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  for target in "${mounted[@]}"; do umount -l "$target" 2>/dev/null || true; done
  rm -rf "$sandbox"
}
trap cleanup EXIT

# Starts a loopback peer in the background and waits until it is ready.
start_peer() {
  local mode=$1 ready=$sandbox/$1.ready
  "$build/bench/loopback_peer" "$mode" "$ready" 900 &
  started+=("$!")
  peer_ready "$ready" || { echo "footprint: the $mode peer did not come up" >&2; exit 1; }
}

stop_peers() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}

# One field (1-based, as in proc(5)) of /proc/PID/stat; the name in field 2
# may hold blanks, so fields are counted after its closing parenthesis.
stat_field() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  awk -v n="$(($2 - 2))" '{ print $n }' <<<"$rest"
}

bind_over() {
  mount --bind "$1" "$2"
  mounted+=("$2")
}

kib_field() { awk -v key="$2:" '$1 == key { print $2 }' "$1"; }

verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "pass" : "FAIL") }'; }

script_login_history_and_hosts "$sandbox" "$server_host"
mounted+=(/usr/bin/last /etc/hosts)

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "server name: $server_host (127.0.0.1 in the private /etc/hosts)"
echo

# --- Size.
cp "$agent_binary" "$sandbox/dorvane.stripped"
strip "$sandbox/dorvane.stripped"
stripped=$(stat -c %s "$sandbox/dorvane.stripped")
printf 'stripped binary size: %d bytes (%.1f KB)   target < 200 KB: %s\n' \
  "$stripped" "$(awk -v b="$stripped" 'BEGIN { print b / 1000 }')" \
  "$(verdict "$((stripped < 200000))")"

# --- Memory and CPU over the poll cycles.
start_peer report-server
mkdir "$sandbox/agent"
cp "$agent_binary" "$sandbox/agent/dorvane"
log=$sandbox/agent/log/dorvane.log
(
  cd "$sandbox"
  exec env LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$speedup" FAKETIME_ONLY_CMDS=dorvane \
    "$sandbox/agent/dorvane" </dev/null >/dev/null 2>&1
) &
agent=$!
started+=("$agent")

reports() {
  local count
  count=$(grep -c 'sendUname, uname = alice' "$log" 2>/dev/null) || true
  echo "${count:-0}"
}
deadline=$((SECONDS + cycles * 5 + 30))
first=1
while (( $(reports) < cycles )); do
  if (( first && $(reports) >= 1 )); then
    began=$(date +%s.%N)
    first=0
  fi
  if ! kill -0 "$agent" 2>/dev/null || (( SECONDS > deadline )); then
    echo "footprint: the agent did not get through $cycles cycles ($(reports) done)" >&2
    exit 1
  fi
  sleep 0.05
done
ended=$(date +%s.%N)
[[ $first -eq 0 ]] || began=$ended
# The cycle just reported has reaped its pipeline before it logged; read
# everything while the agent sleeps.
pss=$(kib_field "/proc/$agent/smaps_rollup" Pss)
pss_anon=$(kib_field "/proc/$agent/smaps_rollup" Pss_Anon)
pss_file=$(kib_field "/proc/$agent/smaps_rollup" Pss_File)
# PSS by mapped file (anonymous memory, heap and stacks together), largest first.
pss_by_mapping=$(awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anonymous]"); next }
  $1 == "Pss:" { sum[name] += $2 }
  END { for (n in sum) if (sum[n] > 0) printf "%6d KiB  %s\n", sum[n], n }' "/proc/$agent/smaps" | sort -rn)
rss=$(kib_field "/proc/$agent/status" VmRSS)
hwm=$(kib_field "/proc/$agent/status" VmHWM)
threads=$(kib_field "/proc/$agent/status" Threads)
own_ticks=$(( $(stat_field "$agent" 14) + $(stat_field "$agent" 15) ))
child_ticks=$(( $(stat_field "$agent" 16) + $(stat_field "$agent" 17) ))
done_cycles=$(reports)
failures=$(grep -c 'sockWriteLine, ' "$log" || true)
kill "$agent"
stop_peers

awk -v c="$done_cycles" -v b="$began" -v e="$ended" -v s="$speedup" 'BEGIN {
  printf "poll cycles: %d under libfaketime x%d, %.2f s real per cycle after the first (a 60 s wait is %.2f s)\n",
    c, s, (c > 1 ? (e - b) / (c - 1) : 0), 60 / s }'
echo "failed deliveries logged: $failures"
# libfaketime is the benchmark's, not the agent's: its mappings, and those
# of libraries only it brought in (libm, where the agent does not link it),
# are left out of the figure judged.
own_libraries=$(ldd "$agent_binary" | awk '$3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
  xargs -r readlink -f)
faketime_pss=$(awk -v own="$own_libraries" '
  BEGIN { n = split(own, list, "\n"); for (i = 1; i <= n; ++i) ours[list[i]] = 1 }
  $3 ~ /faketime/ || ($3 ~ /\.so/ && $3 !~ /\/agent\/dorvane$/ && !($3 in ours)) { sum += $1 }
  END { print sum + 0 }' <<<"$pss_by_mapping")
agent_pss=$((pss - faketime_pss))
printf 'PSS after %d cycles: %d KiB (%d KiB with libfaketime and what it loaded)   target < 1024 KiB: %s\n' \
  "$done_cycles" "$agent_pss" "$pss" "$(verdict "$((agent_pss < 1024))")"
echo "  of which anonymous: $pss_anon KiB, file-backed: $pss_file KiB; by mapping:"
sed 's/^/   /' <<<"$pss_by_mapping"
echo "RSS now: $rss KiB; peak RSS (VmHWM): $hwm KiB; threads: $threads"
awk -v own="$own_ticks" -v kids="$child_ticks" -v c="$done_cycles" -v hz="$clock_ticks" 'BEGIN {
  ownMs = own * 1000 / hz / c; kidsMs = kids * 1000 / hz / c
  printf "agent CPU per cycle (utime+stime, all threads): %.2f ms (%d ticks of 1/%d s in all)\n", ownMs, own, hz
  printf "probe pipeline CPU per cycle (cutime+cstime): %.2f ms (%d ticks in all)\n", kidsMs, kids
  if (kids > 0) {
    share = 100 * own / kids
    printf "agent / pipeline: %.1f%%   target <= 5%%: %s\n", share, (share <= 5 ? "pass" : "FAIL")
  } else {
    print "agent / pipeline: no pipeline CPU recorded   target <= 5%: FAIL"
  }
}'
echo

# --- Give-up times. The report server is gone; its port now belongs to a
# listener whose backlog is full.
give_up() {
  local label=$1 attempts=$2 out
  out=$("$give_up_time" "$attempts" 2>"$sandbox/give_up.err")
  sed 's/^/  /' <<<"$out"
  echo "  first cause logged: $(head -n 1 "$sandbox/give_up.err" | cut -d' ' -f3-)"
  awk -v label="$label" '/^give-up time/ {
    min = $(NF - 7); max = $(NF - 1)
    printf "%s: %.3f-%.3f s   target 2.0-2.1 s: %s\n", label, min, max,
      (min >= 2.0 && max <= 2.1 ? "pass" : "FAIL") }' <<<"$out"
}

start_peer silent-server
echo "silent server (127.0.0.1:19002, backlog full):"
give_up "give-up on a silent server" 5
stop_peers

# The server name leaves /etc/hosts; the only name server is a UDP socket
# on 127.0.0.1:53 that never answers. An abandoned look-up lives on until
# the system resolver's own time-outs end it, and at most four may be
# pending at once, so three attempts stay within what the agent allows.
printf '127.0.0.1 localhost\n' >"$sandbox/hosts.no-server"
bind_over "$sandbox/hosts.no-server" /etc/hosts
printf 'nameserver 127.0.0.1\n' >"$sandbox/resolv.conf"
bind_over "$sandbox/resolv.conf" /etc/resolv.conf
start_peer silent-dns
echo "silent resolver (127.0.0.1:53, never answers):"
give_up "give-up on a silent resolver" 3
stop_peers
