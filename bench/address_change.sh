#!/usr/bin/env bash
# How soon the server hears of a Mac's new address: the agent runs at real
# speed in a network namespace of its own with a veth pair and a report
# server on 127.0.0.1:19002; the script gives the pair a new routable
# address every 17 to 20 s (each change a different set: an address added,
# the previous one taken away) and prints, per program, the seconds from
# each change to the first report that reaches the server after it: median,
# worst, and each one.
#
# With GAP (seconds, e.g. 3.5) each change is a move to another network:
# the previous address is taken away first, and the new one added GAP
# seconds later (Wi-Fi roaming to another network, a dock swapped); the
# seconds are counted from the new address.
#
# usage: bench/address_change.sh [CHANGES [GAP]]   (default 20 and 0; needs root)
#        DORVANE_BEFORE="[label=]path/to/older/dorvane ..." bench/address_change.sh ...
#   the second form runs older builds through the same changes, each in a
#   namespace of its own, so that before and after come from one run.
#
# As the other benchmarks: private mount namespace, a scripted
# /usr/bin/last with one console line for alice, a private /etc/hosts that
# maps the built-in server name to 127.0.0.1. No libfaketime.
set -euo pipefail

cd "$(dirname "$0")/.."
source_dir=$(pwd)
. bench/lib.sh
self=$source_dir/bench/address_change.sh

if [[ ${1:-} != --inside ]]; then
  changes=${1:-20}
  gap=${2:-0}
  [[ $changes =~ ^[1-9][0-9]*$ && $gap =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "usage: $0 [CHANGES [GAP]]" >&2; exit 2; }
  bench_need_root address_change
  for tool in unshare ip python3 cmake; do
    command -v "$tool" >/dev/null 2>&1 || { echo "address_change: missing $tool" >&2; exit 1; }
  done
  bench_make dorvane
  exec unshare --mount "$self" --inside "$changes" "$gap"
fi

changes=$2
gap=$3
mount --make-rprivate /
server_host=$(bench_server_host)
sandbox=$(mktemp -d /tmp/dorvane-address-change-XXXXXX)
chmod 755 "$sandbox"
declare -A binary=([agent]=$build/agent/dorvane)
names=()
for entry in ${DORVANE_BEFORE:-}; do
  [[ $entry == *=* ]] || entry=before=$entry
  binary[${entry%%=*}]=${entry#*=}
  names+=("${entry%%=*}")
done
names+=(agent)
namespaces=()
cleanup() {
  local ns
  for ns in "${namespaces[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  done
  umount -l /usr/bin/last /etc/hosts 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

script_login_history_and_hosts "$sandbox" "$server_host"

# Writes one line per report received: the wall-clock second it arrived.
cat >"$sandbox/server.py" <<'PY'
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 19002))
server.listen(16)
open(sys.argv[2], "w").close()
with open(sys.argv[1], "a", buffering=1) as out:
    while True:
        connection, _ = server.accept()
        arrived = time.time()
        data = b""
        while not data.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            data += chunk
        connection.close()
        if data:
            out.write("%.3f\n" % arrived)
PY

for name in "${names[@]}"; do
  ns=dorvane-bench-$name-$$
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$ns" link add wire0 type veth peer name wire1
  ip -n "$ns" link set wire0 up
  ip -n "$ns" link set wire1 up
  mkdir -p "$sandbox/$name"
  cp "${binary[$name]}" "$sandbox/$name/dorvane"
  ip netns exec "$ns" python3 "$sandbox/server.py" "$sandbox/$name.reports" "$sandbox/$name.ready" &
  for _ in $(seq 100); do [[ -e $sandbox/$name.ready ]] && break; sleep 0.05; done
  [[ -e $sandbox/$name.ready ]] || { echo "address_change: the $name's server did not come up" >&2; exit 1; }
  (cd "$sandbox/$name" && exec ip netns exec "$ns" "$sandbox/$name/dorvane" </dev/null >/dev/null 2>&1) &
done

# Let every agent make its first report and settle into its wait.
sleep 5
: >"$sandbox/changes"
for i in $(seq "$changes"); do
  if [[ $gap != 0 ]] && (( i > 1 )); then
    for name in "${names[@]}"; do ip -n "dorvane-bench-$name-$$" addr del "10.77.$(((i - 1) % 250)).2/24" dev wire0; done
    sleep "$gap"
  fi
  for name in "${names[@]}"; do
    ns=dorvane-bench-$name-$$
    ip -n "$ns" addr add "10.77.$((i % 250)).2/24" dev wire0
    [[ $gap != 0 ]] || (( i == 1 )) || ip -n "$ns" addr del "10.77.$(((i - 1) % 250)).2/24" dev wire0
  done
  date +%s.%N >>"$sandbox/changes"
  # Farther apart than the agent's spacing of early cycles (15 s).
  sleep "$((17 + RANDOM % 4))"
done
# The last change's report, even from an agent that waits out a full minute.
sleep 62

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $gap != 0 ]]; then
  echo "seconds from the new address to the first report after it ($changes moves, the old address gone $gap s before):"
else
  echo "seconds from an address change to the first report after it ($changes changes, 17-20 s apart):"
fi
echo "| program | median | worst | each |"
echo "|---|---|---|---|"
for name in "${names[@]}"; do
  awk -v name="$name" '
    FNR == NR { change[++n] = $1; next }
    { report[++m] = $1 }
    END {
      for (i = 1; i <= n; ++i) {
        late[i] = -1
        for (j = 1; j <= m; ++j) if (report[j] > change[i]) { late[i] = report[j] - change[i]; break }
        if (late[i] < 0) { printf "| %s | no report after change %d |||\n", name, i; exit }
        each = each (i > 1 ? " " : "") sprintf("%.1f", late[i])
        sorted[i] = late[i]
      }
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
      median = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
      printf "| %s | %.1f s | %.1f s | %s |\n", name, median, sorted[n], each
    }' "$sandbox/changes" "$sandbox/$name.reports"
done
