#!/bin/sh
# Takes the agent's installer package through the agent's whole life on this
# Mac, with launchd, Installer, `last` and CommonCrypto as they are:
#   install, its first report and the next one after its wait, a stop from
#   outside and launchd's restart, an upgrade by installing again, a run by
#   hand (-vx -d), uninstall. Between the second report and the stop, an
#   address is added (on a fake Ethernet pair, feth, made for the purpose)
#   and the seconds until the next report are a figure; where no address
#   can be added, the figure says why and the run goes on.
# The package must be built for a server on this Mac:
#   packaging/macos/build-pkg.sh -DDORVANE_SERVER_HOST=localhost
# A listener on 127.0.0.1:19002 records what the agent sends.
#
# usage: sudo sh tests/macos/smoke.sh PACKAGE
#
# Each step prints "smoke: ok: ..."; the first that does not hold prints
# "smoke: FAIL: <step>: <what>" and ends the run (exit 1). Whatever happens,
# the Mac is left as found: what was installed is uninstalled, the listener
# stopped, the fake Ethernet pair destroyed. Where the agent is installed
# already it touches nothing and exits 2. Measurements, not checked, are
# printed as "figure: <name> = <value>".
#
# SMOKE_ARTIFACTS=DIR keeps the agent's log, the lines received, launchctl's
# view of the job and the tools' output there (nothing is kept otherwise).
set -u
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

label=com.kestrow.dorvane
job=system/$label
plist=/Library/LaunchDaemons/$label.plist
kestrow_dir="/Library/Application Support/Kestrow"
install_dir=$kestrow_dir/Dorvane
binary=$install_dir/dorvane
log_dir=$install_dir/log
log=$log_dir/dorvane.log
port=19002
here=$(cd "$(dirname "$0")" && pwd)
uninstaller=$here/../../packaging/macos/uninstall.sh

step=start
say() { printf 'smoke: %s\n' "$*"; }
ok() { say "ok: $step: $*"; }
fail() {
  say "FAIL: $step: $*" >&2
  exit 1
}
refuse() {
  say "not started: $*" >&2
  exit 2
}
figure() { printf 'figure: %s = %s\n' "$1" "$2"; }
# A file's text on one line.
one_line() { tr '\n' ' ' <"$1" | sed 's/ *$//'; }

[ $# -eq 1 ] || refuse "usage: sudo sh $0 PACKAGE (an installer package built with -DDORVANE_SERVER_HOST=localhost)"
package=$1
[ -f "$package" ] || refuse "no package at $package"
[ "$(uname -s)" = Darwin ] || refuse "this runs on a Mac; this is $(uname -s)"
[ "$(id -u)" -eq 0 ] || refuse "must run as root: sudo sh $0 $package"
[ -f "$uninstaller" ] || refuse "no $uninstaller beside this test"

# An agent already here is someone's: this test would replace and then
# remove it.
found=
launchctl print "$job" >/dev/null 2>&1 && found="launchd has $job"
[ -e "$plist" ] && found="${found:+$found, }$plist exists"
[ -e "$install_dir" ] && found="${found:+$found, }$install_dir exists"
pkgutil --pkg-info "$label" >/dev/null 2>&1 && found="${found:+$found, }the receipt $label exists"
[ -z "$found" ] || refuse "the agent is installed on this Mac already ($found); this test installs and uninstalls it, so run it where it is not installed (or uninstall first: sudo sh packaging/macos/uninstall.sh)"

work=$(mktemp -d /tmp/dorvane-smoke.XXXXXX) || refuse "cannot make a work folder in /tmp"
received=$work/received
arrivals=$work/arrivals
installed=0
listener_pid=
by_hand_pid=
# The fake Ethernet interfaces this test made, for cleanup to destroy.
fake_interfaces=

keep_artifacts() {
  [ -n "${SMOKE_ARTIFACTS:-}" ] || return 0
  mkdir -p "$SMOKE_ARTIFACTS" || return 0
  if [ -d "$log_dir" ]; then
    cp "$log_dir"/* "$SMOKE_ARTIFACTS/" 2>/dev/null
  fi
  cp "$work"/*.out "$work"/*.txt "$received" "$SMOKE_ARTIFACTS/" 2>/dev/null
  return 0
}

# Leaves the Mac as found: the agent uninstalled when this test installed
# it (by hand should uninstall.sh fail), the listener and any agent started
# by hand stopped, the work folder gone.
cleanup() {
  status=$?
  trap - EXIT
  trap '' INT TERM HUP
  if [ -n "$by_hand_pid" ]; then
    kill "$by_hand_pid" 2>/dev/null
    wait "$by_hand_pid" 2>/dev/null
  fi
  if [ "$installed" = 1 ]; then
    keep_artifacts
    if ! sh "$uninstaller" >"$work/cleanup.out" 2>&1; then
      say "cleanup: uninstall.sh failed ($(one_line "$work/cleanup.out")); removing the agent by hand" >&2
      launchctl bootout "$job" >/dev/null 2>&1
      rm -rf "$plist" "$install_dir"
      rmdir "$kestrow_dir" 2>/dev/null
      pkgutil --forget "$label" >/dev/null 2>&1
    fi
  else
    keep_artifacts
  fi
  remove_test_address
  if [ -n "$listener_pid" ]; then
    kill "$listener_pid" 2>/dev/null
    wait "$listener_pid" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

now() { date +%s; }
# Now, in seconds since 1970, to the millisecond.
precise_now() {
  perl -MTime::HiRes -e 'printf "%.3f\n", Time::HiRes::time()' 2>/dev/null ||
    python3 -c 'import time; print("%.3f" % time.time())'
}
# Runs the command once a second until it succeeds; fails after $1 seconds.
within() {
  deadline=$(($(now) + $1))
  shift
  until "$@"; do
    [ "$(now)" -lt "$deadline" ] || return 1
    sleep 1
  done
}

# --- what launchd, the log and the listener say ---------------------------

# The job definition as installed: the value at a key, or nothing.
defined() { /usr/libexec/PlistBuddy -c "Print :$1" "$plist" 2>/dev/null; }

print_job() { launchctl print "$job" 2>&1; }
job_pid() { print_job | sed -n 's/^[[:space:]]*pid = \([0-9][0-9]*\)$/\1/p' | head -n 1; }
job_running() { print_job | grep -q '^[[:space:]]*state = running$' && [ -n "$(job_pid)" ]; }
# Running with a pid other than $1.
job_restarted() { job_running && [ "$(job_pid)" != "$1" ]; }
job_state() { print_job | sed -n 's/^[[:space:]]*\(state = .*\)$/\1/p' | head -n 1; }
process_gone() { ! kill -0 "$1" 2>/dev/null; }

# The log's messages without their time stamps.
log_messages() {
  sed 's|^[0-9][0-9]*/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ||' "$log" 2>/dev/null
}
log_has() { log_messages | grep -qxF "$1"; }
found_lines() { log_messages | grep -c '^main, Found uname = '; }
more_found_lines() { [ "$(found_lines)" -gt "$1" ]; }
received_lines() { wc -l <"$received" | tr -d ' '; }
more_received() { [ "$(received_lines)" -gt "$1" ]; }
# When line $1 was received, in seconds since 1970, to the millisecond.
arrival() { sed -n "$1p" "$arrivals"; }
# $1 less $2, in seconds to $3 decimals (1 by default); never below 0, as
# it may seem to be where one of them is known to the second only.
seconds_between() {
  awk -v a="$1" -v b="$2" -v decimals="${3:-1}" 'BEGIN { d = a - b; printf "%." decimals "f\n", (d < 0 ? 0 : d) }'
}
# When process $1 started, to the second: now, less the time it has run
# (ps's etime, [[dd-]hh:]mm:ss).
process_started() {
  elapsed=$(ps -o etime= -p "$1" | tr -d ' ')
  [ -n "$elapsed" ] || return 1
  echo $(($(now) - $(echo "$elapsed" | awk -F '[-:]' '{
    split("1 60 3600 86400", unit, " "); s = 0
    for (i = NF; i >= 1; i--) s += $i * unit[NF - i + 1]
    print s }')))
}
# Fails unless the log still begins with the copy of it kept in $1.
log_kept() {
  [ -f "$log" ] && head -n "$(wc -l <"$1" | tr -d ' ')" "$log" | cmp -s - "$1"
}

# Fails unless stat's FORMAT ($3, owner:group and mode by default) says $2.
expect_mode() {
  have=$(stat -f "${3:-%Su:%Sg %Lp}" "$1" 2>&1)
  [ "$have" = "$2" ] || fail "$1 is $have, want $2"
}

# Who the agent should find at the console, worked out here on its own: the
# first field of the first line from the agent's pipeline that is not root;
# when the lines name someone else too (fast user switching), the owner of
# /dev/console if the lines name them, else that first name. Prints nothing
# when nobody is at the console.
console_user() {
  names=$(/bin/bash -c "/usr/bin/last | /usr/bin/grep console | /usr/bin/grep still | /usr/bin/tail -20" |
    awk '$1 != "" && $1 != "root" { print $1 }')
  first=$(printf '%s\n' "$names" | head -n 1)
  rest=$(printf '%s\n' "$names" | sed 1d)
  if [ -n "$first" ] && [ -n "$rest" ] && printf '%s\n' "$rest" | grep -qvxF "$first"; then
    owner=$(stat -f%Su /dev/console 2>/dev/null)
    if [ -n "$owner" ] && { [ "$owner" = "$first" ] || printf '%s\n' "$rest" | grep -qxF "$owner"; }; then
      first=$owner
    fi
  fi
  printf '%s\n' "$first"
}

# Records every line received on 127.0.0.1:19002, a line without its line
# end marked so, and beside it in $arrivals when it came; perl is on every
# Mac this agent supports, python3 the fall-back.
start_listener() {
  : >"$received"
  : >"$arrivals"
  if perl -MIO::Socket::INET -MTime::HiRes -e 1 2>/dev/null; then
    perl -MIO::Socket::INET -MTime::HiRes -e '
      my ($port, $record, $times, $ready) = @ARGV;
      my $server = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port,
                                         Proto => "tcp", Listen => 16, ReuseAddr => 1)
        or die "cannot listen on 127.0.0.1:$port: $!\n";
      open(my $out, ">>", $record) or die "$record: $!\n";
      open(my $when, ">>", $times) or die "$times: $!\n";
      $out->autoflush(1);
      $when->autoflush(1);
      open(my $flag, ">", $ready) and close($flag);
      while (1) {
        my $client = $server->accept or next;
        while (defined(my $line = <$client>)) {
          $line .= " [no line end]\n" unless $line =~ /\n\z/;
          printf $when "%.3f\n", Time::HiRes::time();
          print $out $line;
        }
        close $client;
      }' "$port" "$received" "$arrivals" "$work/listening" 2>"$work/listener.out" &
  else
    python3 -c '
import socket, sys, time
port, record, times, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    server.bind(("127.0.0.1", port))
except OSError as e:
    sys.exit("cannot listen on 127.0.0.1:%d: %s" % (port, e.strerror))
server.listen(16)
open(ready, "w").close()
with open(record, "a") as out, open(times, "a") as when:
    while True:
        client, _ = server.accept()
        with client, client.makefile("r", errors="replace", newline="\n") as lines:
            for line in lines:
                when.write("%.3f\n" % time.time())
                when.flush()
                out.write(line if line.endswith("\n") else line + " [no line end]\n")
                out.flush()
' "$port" "$received" "$arrivals" "$work/listening" 2>"$work/listener.out" &
  fi
  listener_pid=$!
  listener_up() { [ -f "$work/listening" ] || ! kill -0 "$listener_pid" 2>/dev/null; }
  within 10 listener_up
  if [ ! -f "$work/listening" ]; then
    wait "$listener_pid" 2>/dev/null
    listener_pid=
    fail "no listener on 127.0.0.1:$port: $(one_line "$work/listener.out")"
  fi
  ok "listening on 127.0.0.1:$port"
}

# --- a new address -------------------------------------------------------------

# The address is in 198.18.0.0/15, which is set aside for benchmarks and no
# network a runner is on uses; its interfaces are a fake Ethernet pair
# (feth, a virtual link macOS has for testing network code), so the Mac's
# own interfaces and routes stay as they are.
test_address=198.18.247.1
# A second address in the same subnet: it adds no route.
alias_address=198.18.247.2

# Makes a fake Ethernet pair and gives one end $test_address, setting
# $address_added to when it was added; else sets $why and fails.
add_test_address() {
  unit=0
  while ifconfig "feth$unit" >/dev/null 2>&1 || ifconfig "feth$((unit + 1))" >/dev/null 2>&1; do
    unit=$((unit + 2))
    [ "$unit" -lt 100 ] || { why="feth0 to feth99 are all taken"; return 1; }
  done
  first=feth$unit
  second=feth$((unit + 1))
  for interface in "$first" "$second"; do
    ifconfig "$interface" create >"$work/ifconfig.out" 2>&1 ||
      { why="ifconfig $interface create: $(one_line "$work/ifconfig.out")"; return 1; }
    fake_interfaces="$fake_interfaces $interface"
  done
  ifconfig "$first" peer "$second" >"$work/ifconfig.out" 2>&1 ||
    { why="ifconfig $first peer $second: $(one_line "$work/ifconfig.out")"; return 1; }
  ifconfig "$second" up >"$work/ifconfig.out" 2>&1 ||
    { why="ifconfig $second up: $(one_line "$work/ifconfig.out")"; return 1; }
  address_added=$(precise_now)
  ifconfig "$first" inet "$test_address" netmask 255.255.255.0 up >"$work/ifconfig.out" 2>&1 ||
    { why="ifconfig $first inet $test_address: $(one_line "$work/ifconfig.out")"; return 1; }
}

remove_test_address() {
  for interface in $fake_interfaces; do
    ifconfig "$interface" destroy >/dev/null 2>&1
  done
  fake_interfaces=
}

# --- the run ------------------------------------------------------------------

say "package $package; macOS $(sw_vers -productVersion 2>/dev/null) on $(uname -m)"
figure "macOS" "$(sw_vers -productVersion 2>/dev/null) $(uname -m)"

step=listener
start_listener

step=install
installed=1
install_started=$(now)
installer -pkg "$package" -target / >"$work/installer.out" 2>&1 ||
  fail "installer -pkg exited $?: $(one_line "$work/installer.out")"
within 10 job_running || fail "launchctl print $job shows no running job with a pid: $(print_job | tr '\n' ' ')"
print_job >"$work/launchctl-print-install.txt"
[ "$(defined ProgramArguments:0)" = "$binary" ] ||
  fail "the job definition starts '$(defined ProgramArguments:0)', not $binary"
[ "$(defined ProcessType)" = Background ] ||
  fail "the job definition's ProcessType is '$(defined ProcessType)', want Background"
grep -qF "$binary" "$work/launchctl-print-install.txt" ||
  fail "launchctl print does not name the program $binary"
grep -qF "$plist" "$work/launchctl-print-install.txt" ||
  fail "launchctl print does not name the job definition $plist"
ok "installed; launchd runs $job (pid $(job_pid)) from $plist, as background work"
# How launchctl print shows the process type is not documented: recorded
# ("name: value", as a figure's value holds no " = ").
process_type=$(grep -i -E 'spawn type|process ?type' "$work/launchctl-print-install.txt" |
  sed -e 's/^[[:space:]]*//' -e 's/ = /: /g' | tr '\n' ';' | sed 's/;$//')
figure "process type (launchctl print)" "${process_type:-not shown}"
expect_mode "$binary" "root:wheel 755"
expect_mode "$plist" "root:wheel 644"
ok "binary root:wheel 0755, job definition root:wheel 0644"

step="first report"
name=$(console_user)
if [ -n "$name" ]; then
  say "note: $name is logged in at the console: the report path is exercised"
  digest=$(md5 -q -s "$name")
  expected="/DRV $digest $name mac"
  within 90 more_received 0 ||
    fail "nothing received on 127.0.0.1:$port within 90 s (expected '$expected'); agent's log: $(log_messages | tail -n 3 | tr '\n' ' ')"
  figure "seconds from install to first report" "$(seconds_between "$(arrival 1)" "$install_started")"
  if agent_started=$(process_started "$(job_pid)"); then
    figure "seconds from the agent's start to its first report (to the second)" \
      "$(seconds_between "$(arrival 1)" "$agent_started" 0)"
  fi
  have=$(head -n 1 "$received")
  [ "$have" = "$expected" ] || fail "received '$have', want '$expected'"
  log_has "main, Found uname = $name" || fail "the log lacks 'main, Found uname = $name'"
  log_has "sendUname, uname = $name / $digest" || fail "the log lacks 'sendUname, uname = $name / $digest'"
  ok "received '$expected'; the log says who was found and what was sent"
else
  within 90 log_has "main, Found uname = " ||
    fail "nobody is at the console, but the log has no 'main, Found uname = ' line within 90 s: $(log_messages | tail -n 3 | tr '\n' ' ')"
  first_seen=$(now)
  # From the start of one cycle to the start of the next, as seen here.
  cycles_apart="cycles do not follow each other within 40 s (the agent waits 15 s when it sent nothing)"
  within 40 more_found_lines "$(found_lines)" || fail "nobody is at the console, and $cycles_apart"
  cycle_started=$(now)
  within 40 more_found_lines "$(found_lines)" || fail "nobody is at the console, and $cycles_apart"
  figure "seconds between two cycles, nothing sent (to the second)" "$(($(now) - cycle_started))"
  rest=$((first_seen + 20 - $(now)))
  [ "$rest" -le 0 ] || sleep "$rest"
  [ ! -s "$received" ] || fail "nobody is at the console, yet the agent sent '$(head -n 1 "$received")'"
  ok "nobody is at the console: the log says 'main, Found uname = ' each cycle and nothing was sent in 20 s"
  say "note: the report path was NOT exercised (no console line in last); log in at the Mac's screen to exercise it"
fi
expect_mode "$log_dir" "root 744" '%Su %Lp'
ok "log folder root 0744"

pid=$(job_pid)
figure "binary size (bytes)" "$(wc -c <"$binary" | tr -d ' ')"
figure "resident memory (KiB, ps rss)" "$(ps -o rss= -p "$pid" | tr -d ' ')"
footprint="not measured (no footprint here)"
if command -v footprint >/dev/null 2>&1; then
  { footprint -p "$pid" || footprint "$pid"; } >"$work/footprint.txt" 2>&1
  footprint=$(sed -n 's/.*[Ff]ootprint: *\([0-9][0-9.]* *[KMG]*B\).*/\1/p' "$work/footprint.txt" | head -n 1)
  footprint=${footprint:-"not measured (footprint said: $(head -c 200 "$work/footprint.txt" | tr '\n' ' '))"}
fi
figure "private memory (footprint)" "$footprint"
figure "CPU time after the first report (ps time)" "$(ps -o time= -p "$pid" | tr -d ' ')"

if [ -n "$name" ]; then
  step="second report"
  within 90 more_received 1 ||
    fail "no second report within 90 s of the first (the agent waits at most 60 s after a report): $(log_messages | tail -n 3 | tr '\n' ' ')"
  figure "seconds between the first two reports (a wait drawn, at most 60 s)" "$(seconds_between "$(arrival 2)" "$(arrival 1)")"
  have=$(sed -n 2p "$received")
  [ "$have" = "$expected" ] || fail "received '$have', want '$expected'"
  [ "$(job_pid)" = "$pid" ] || fail "the agent was started again (pid $(job_pid), was $pid)"
  ok "received '$expected' again from the same agent"
fi

# The agent watches the Mac's addresses: a new one brings a report within
# seconds, not at the end of the wait. A figure, not a check.
step="new address"
if [ -z "$name" ]; then
  figure "address to report" "not measured (nobody is at the console: the agent sends no report)"
elif ! add_test_address; then
  figure "address to report" "not measured (no address could be added: $why)"
  remove_test_address
else
  received_before=$(received_lines)
  if within 90 more_received "$received_before"; then
    reported=$(arrival "$((received_before + 1))")
    figure "address to report" "$(seconds_between "$reported" "$address_added") s"
    # Without the watch, the report would come a wait (60 s) after the last.
    ok "$test_address added on $first $(seconds_between "$address_added" "$(arrival "$received_before")") s after the last report; the next came $(seconds_between "$reported" "$address_added") s after the address"
    address_reported=1
  else
    figure "address to report" "not measured (no report within 90 s of the address)"
  fi
fi

# A second address in a subnet that already has a route (a laptop docked
# to Ethernet on the LAN its Wi-Fi is on; an alias) adds no route, so the
# routing socket hears nothing of it; the kernel's address event tells.
# Added right after a report, it must bring the next one well before the
# 60 s wait would (at most 15 s between early reports, then the settle).
step="second address in the subnet"
if [ -n "${address_reported:-}" ]; then
  received_before=$(received_lines)
  alias_added=$(precise_now)
  if ! ifconfig "$first" inet "$alias_address" netmask 255.255.255.0 alias >"$work/ifconfig.out" 2>&1; then
    figure "second address to report" "not measured (ifconfig $first inet $alias_address alias: $(one_line "$work/ifconfig.out"))"
  elif within 45 more_received "$received_before"; then
    reported=$(arrival "$((received_before + 1))")
    figure "second address to report" "$(seconds_between "$reported" "$alias_added") s"
    ok "$alias_address added beside $test_address; the next report came $(seconds_between "$reported" "$alias_added") s after it"
  else
    fail "no report within 45 s of $alias_address, added beside $test_address in its subnet: the watch did not hear of it"
  fi
fi

step="stop from outside"
pid_before=$(job_pid)
cp "$log" "$work/log-before-kill"
found_before=$(found_lines)
received_before=$(received_lines)
throttle=$(/usr/libexec/PlistBuddy -c 'Print :ThrottleInterval' "$plist" 2>/dev/null)
case $throttle in
  '' | *[!0-9]*) throttle=10 ;; # launchd's default
esac
killed=$(now)
launchctl kill SIGTERM "$job" >"$work/kill.out" 2>&1 || fail "launchctl kill SIGTERM $job exited $?: $(one_line "$work/kill.out")"
within 5 process_gone "$pid_before" || fail "pid $pid_before still runs 5 s after SIGTERM"
within "$((throttle + 5))" job_restarted "$pid_before" ||
  fail "launchd did not start the agent again within $((throttle + 5)) s (throttle interval $throttle s): $(job_state)"
figure "seconds from SIGTERM to the restart" "$(($(now) - killed))"
print_job >"$work/launchctl-print-restart.txt"
ended=$(sed -n 's/^[[:space:]]*last terminating signal = \(.*\)$/\1/p' "$work/launchctl-print-restart.txt" | head -n 1)
case $ended in
  '' | *Terminated* | *15*) ;;
  *) fail "launchd says the agent ended by '$ended', not by SIGTERM" ;;
esac
within 15 more_found_lines "$found_before" || fail "the log shows no cycle of the restarted agent"
log_kept "$work/log-before-kill" || fail "the log lost lines across the restart"
if [ -n "$name" ]; then
  within 15 more_received "$received_before" || fail "the restarted agent sent nothing within 15 s"
  have=$(sed -n "$((received_before + 1))p" "$received")
  [ "$have" = "$expected" ] || fail "the restarted agent sent '$have', want '$expected'"
fi
ok "ended by SIGTERM${ended:+ (launchd: $ended)}; running again as pid $(job_pid); the log kept and continued"

step=upgrade
pid_before=$(job_pid)
cp "$log" "$work/log-before-upgrade"
found_before=$(found_lines)
ls "$log_dir" >"$work/log-folder-before-upgrade"
installer -pkg "$package" -target / >"$work/installer-again.out" 2>&1 ||
  fail "installing again: installer exited $?: $(one_line "$work/installer-again.out")"
within 10 job_restarted "$pid_before" || fail "the job does not run again with a new pid: $(job_state), pid $(job_pid)"
while IFS= read -r file; do
  [ -e "$log_dir/$file" ] || fail "the log folder lost $file"
done <"$work/log-folder-before-upgrade"
log_kept "$work/log-before-upgrade" || fail "the log lost lines"
within 15 more_found_lines "$found_before" || fail "the log shows no cycle of the new agent"
ok "running again as pid $(job_pid); the log folder and its files kept"

step="-vx -d by hand"
: >"$work/by-hand.out"
"$binary" -vx -d >"$work/by-hand.out" 2>&1 &
by_hand_pid=$!
by_hand_cycled() { sed 's|^[0-9/]* [0-9:]* ||' "$work/by-hand.out" | grep -q '^main, Found uname = '; }
within 20 by_hand_cycled || fail "no cycle logged to standard output within 20 s: $(one_line "$work/by-hand.out")"
kill "$by_hand_pid" 2>/dev/null
wait "$by_hand_pid" 2>/dev/null
by_hand_pid=
stars=$(head -n 1 "$work/by-hand.out")
[ "$stars" = "*********************************************************************" ] ||
  fail "standard output does not begin with the banner: '$stars'"
sed -n 2p "$work/by-hand.out" | grep -q '^Dorvane [0-9]' || fail "the banner does not name the version: $(sed -n 2p "$work/by-hand.out")"
sed 's|^[0-9/]* [0-9:]* ||' "$work/by-hand.out" | grep -qxF "main, Found uname = $name" ||
  fail "standard output lacks 'main, Found uname = $name'"
ok "banner and the cycle's log lines on standard output"

step=uninstall
keep_artifacts
pid_before=$(job_pid)
sh "$uninstaller" >"$work/uninstall.out" 2>&1 || fail "uninstall.sh exited $?: $(one_line "$work/uninstall.out")"
! launchctl print "$job" >/dev/null 2>&1 || fail "launchctl print still finds $job"
[ -z "$pid_before" ] || within 5 process_gone "$pid_before" || fail "the agent (pid $pid_before) still runs"
for path in "$binary" "$plist" "$install_dir"; do
  [ ! -e "$path" ] || fail "$path is still there"
done
! pkgutil --pkg-info "$label" >/dev/null 2>&1 || fail "the receipt $label is still there"
installed=0
ok "job, binary, job definition, install folder and receipt gone"

if [ -n "$name" ]; then
  say "passed: install, two reports of '$name', restart, upgrade, -vx -d, uninstall"
else
  say "passed: install, empty console (report path NOT exercised), restart, upgrade, -vx -d, uninstall"
fi
