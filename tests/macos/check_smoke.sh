#!/usr/bin/env bash
# Runs tests/macos/smoke.sh, unchanged, on Linux as an administrator runs it
# on a Mac (`sh tests/macos/smoke.sh PACKAGE` as root), against the real
# agent built here, and checks that it passes where the agent does what it
# should and fails, in one line at the right step and leaving nothing
# behind, where it does not.
#
# Each case runs in a private root (chroot) in private mount, network and
# process namespaces: the host's /usr under a writable overlay, a private
# /etc (users ada and bob, group wheel, hosts mapping the agent's server
# name to 127.0.0.1), a stand-in /dev/console, and at the Mac's paths
# stand-ins for what Linux lacks:
#   installer   unpacks a package (a tar of payload/ and scripts/, made here
#               from the agent, the job definition and the real installer
#               scripts) and runs preinstall, the payload and postinstall
#               as Installer does; writes the receipt;
#   launchctl   a small launchd for one job: bootstrap starts the program
#               and, for KeepAlive, starts it again when it ends, no sooner
#               than ThrottleInterval after the previous start; print, kill,
#               bootout and enable as launchd answers them. It runs the
#               program with its clocks ten times as fast (libfaketime), so
#               the agent's 60 s wait between reports takes 6 s;
#   ifconfig    makes the fake Ethernet pair the smoke test asks for as a
#               veth pair in the private network namespace, and really
#               adds and removes the address it gives it (ip);
#   pkgutil, PlistBuddy, stat -f, md5, sw_vers, uname, footprint, last.
# Faults are switched on per case by files in /fake/faults.
#
# The agent may be a sanitized build (the sanitizer stage runs this check
# with one): the sanitizers' options this script is given reach it, with
# their reports sent to files in the private root, and a case with any
# report fails.
#
# First, where shellcheck is installed, smoke.sh must be clean under it.
#
# usage: check_smoke.sh AGENT_BINARY [SERVER_HOST]
# SERVER_HOST is the server name built into the agent (CTest passes the
# build's); the default is the project's.
# Exits 0 when every case passed, 1 when one failed, 77 (a CTest skip) when
# it cannot run here (needs Linux, root, unshare, chroot, overlayfs, ip,
# perl, python3 and libfaketime).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
label=com.kestrow.dorvane
app_dir="/Library/Application Support/Kestrow/Dorvane"

if [[ ${1:-} != --inside ]]; then
  skip() { echo "SKIP: $*"; exit 77; }
  [[ $# == 1 || $# == 2 ]] || { echo "usage: $0 AGENT_BINARY [SERVER_HOST]" >&2; exit 2; }
  server=${2:-$(sed -n 's/^dorvane_built_in_value(DORVANE_SERVER_HOST "\([^"]*\)" .*/\1/p' "$src/CMakeLists.txt")}
  [[ -n $server ]] || { echo "FAIL: no server name given, and none found in CMakeLists.txt"; exit 1; }
  # A Mac runs it with its own sh: it stays POSIX and clean under ShellCheck.
  if command -v shellcheck >/dev/null; then
    shellcheck --shell=sh "$src/tests/macos/smoke.sh" || { echo "FAIL: ShellCheck finds fault with smoke.sh"; exit 1; }
    echo "ok: smoke.sh is clean under ShellCheck (POSIX sh)"
  else
    echo "note: no shellcheck here; smoke.sh is not linted"
  fi
  [[ $(uname -s) == Linux ]] || skip "needs Linux namespaces; this is $(uname -s)"
  [[ -x $1 ]] || skip "the agent is not built yet: $1"
  [[ $(id -u) == 0 ]] || skip "needs root for private namespaces and chroot"
  for tool in unshare chroot ip perl /usr/bin/python3; do
    command -v "$tool" >/dev/null || skip "needs $tool"
  done
  [[ -L /bin && -L /lib ]] || skip "needs a merged /usr (/bin and /lib links into /usr)"
  perl -MIO::Socket::INET -MTime::HiRes -e 1 2>/dev/null || skip "needs perl's IO::Socket::INET and Time::HiRes"
  faketime=
  for candidate in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 /usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1 \
      /usr/lib/faketime/libfaketime.so.1; do
    [[ -r $candidate ]] && faketime=$candidate && break
  done
  [[ -n $faketime ]] || skip "needs libfaketime (Debian package faketime)"
  unshare --mount --net --pid --fork true 2>/dev/null || skip "cannot make private namespaces here"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "needs overlayfs"
  agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  # The work folder is only a mount point: what the cases write lives on a
  # tmpfs that goes with the namespace.
  work=$(mktemp -d)
  trap 'rmdir "$work"' EXIT
  unshare --mount --net --pid --fork --propagation private bash "$0" --inside "$work" "$agent" "$faketime" "$server"
  exit
fi

work=$2
agent=$3
faketime=$4
server=$5
# The agent's clocks run this many times as fast as the real ones.
speed=10
# The sanitizers' options for everything in the private root: those given,
# with reports to files that each case checks (a sanitized agent runs with
# its output sent nowhere). One log_path for all: a program built with
# several sanitizers takes the last one it reads.
sanitizer_options=()
for variable in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  sanitizer_options+=("$variable=${!variable:+${!variable}:}log_path=/fake/sanitizer-reports/process")
done
mount -t tmpfs -o mode=0755 dorvane-smoke-test "$work"
ip link set lo up
root=$work/root

# --- the private root ---------------------------------------------------------

make_root() {
  mkdir -p "$root"/{usr,dev,proc,etc,tmp,src,pkg,var/root} "$root/fake/real" "$work/usr-upper" "$work/usr-work"
  chmod 1777 "$root/tmp"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr-upper,workdir=$work/usr-work" "$root/usr"
  local top
  for top in bin sbin lib lib32 lib64 libx32; do
    [[ -L /$top ]] && ln -s "$(readlink "/$top")" "$root/$top"
  done
  local node
  for node in null zero random urandom; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mount --bind "$src" "$root/src"
  mount -o remount,bind,ro "$root/src"

  cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:System Administrator:/var/root:/bin/sh
daemon:x:1:1:System Services:/var/root:/usr/sbin/nologin
ada:x:501:20:Ada:/Users/ada:/bin/sh
bob:x:502:20:Bob:/Users/bob:/bin/sh
EOF
  printf '%s\n' wheel:x:0:root daemon:x:1:root staff:x:20:ada,bob >"$root/etc/group"
  printf '%s\n' passwd:files group:files hosts:files | sed 's/:/: /' >"$root/etc/nsswitch.conf"
  # The agent built here reports to its built-in server name; here that
  # name is this host.
  printf '127.0.0.1 localhost %s\n' "$server" >"$root/etc/hosts"
  local file
  for file in ld.so.cache ld.so.conf ld.so.conf.d localtime; do
    [[ -e /etc/$file ]] && cp -rL "/etc/$file" "$root/etc/"
  done
  # Debian's awk, among others, is a link through /etc/alternatives.
  [[ -d /etc/alternatives ]] && cp -a /etc/alternatives "$root/etc/"

  cp /usr/bin/stat /usr/bin/uname "$root/fake/real/"
  # The host's /usr, and so libfaketime, is the root's too. A sanitized
  # agent's allocator must read no clock, or under libfaketime it can wait
  # for itself before main, depending on the length of its path (see
  # sanitizerAllocatorsWithoutClock in tests/e2e/e2e_harness.h); the path
  # here is one where it does.
  {
    printf "export LD_PRELOAD='%s' FAKETIME='+0 x%s'\n" "$faketime" "$speed"
    local variable
    for variable in ASAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
      # shellcheck disable=SC2016 # expanded where the file is sourced
      printf 'export %s="${%s:+$%s:}allocator_release_to_os_interval_ms=-1"\n' "$variable" "$variable" "$variable"
    done
  } >"$root/fake/faster-clocks"
  write_stand_ins
}

write_stand_ins() {
  local bin=$root/usr/bin sbin=$root/usr/sbin
  cat >"$bin/uname" <<'SH'
#!/bin/sh
case $* in
  -s) echo Darwin ;;
  -m) echo arm64 ;;
  *) exec /fake/real/uname "$@" ;;
esac
SH
  cat >"$bin/sw_vers" <<'SH'
#!/bin/sh
case $* in
  -productVersion) echo 15.5 ;;
  *) printf 'ProductName:\t\tmacOS\nProductVersion:\t\t15.5\nBuildVersion:\t\t24F74\n' ;;
esac
SH
  # BSD stat's -f FORMAT, for the few formats a Mac script uses.
  cat >"$bin/stat" <<'SH'
#!/bin/sh
case $1 in
  -f) format=$2; shift 2 ;;
  -f*) format=${1#-f}; shift ;;
  *) exec /fake/real/stat "$@" ;;
esac
format=$(printf '%s' "$format" | sed -e 's/%Su/%U/g' -e 's/%Sg/%G/g' -e 's/%Lp/%a/g' -e 's/%z/%s/g')
exec /fake/real/stat -c "$format" "$@"
SH
  cat >"$sbin/md5" <<'SH'
#!/bin/sh
[ "$1" = -q ] && [ "$2" = -s ] || { echo "md5 stand-in: only -q -s STRING" >&2; exit 64; }
printf '%s' "$3" | md5sum | cut -d' ' -f1
SH
  # Who is logged in at the console, newest first, from /fake/console/logins;
  # the rest is what a Mac's last also prints.
  cat >"$bin/last" <<'SH'
#!/bin/sh
minute=59
while read -r user; do
  printf '%-8s  console                   Tue Dec 15 09:%02d   still logged in\n' "$user" "$minute"
  minute=$((minute - 1))
done </fake/console/logins
printf '%s\n' \
  'root      ttys000                   Tue Dec 15 08:30   still logged in' \
  'carol     console                   Mon Dec 14 08:00 - 09:00  (01:00)' \
  'reboot time                         Mon Dec 14 07:58' \
  '' 'wtmp begins Mon Dec 14 07:58'
SH
  cat >"$root/fake/footprint" <<'SH'
#!/bin/sh
[ "$1" = -p ] && shift
kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status") || exit 1
echo "======================================================================"
echo "dorvane [$1]: 64-bit    Footprint: $kb KB (16384 bytes per page)"
echo "======================================================================"
SH
  # The value at a key path of a property list: plist-get FILE KEY[:INDEX]...
  cat >"$root/fake/plist-get" <<'SH'
#!/usr/bin/python3
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    value = plistlib.load(f)
for key in [k for k in sys.argv[2].split(":") if k]:
    try:
        value = value[int(key)] if isinstance(value, list) else value[key]
    except (KeyError, IndexError, ValueError):
        sys.exit('Print: Entry, ":%s", Does Not Exist' % sys.argv[2].lstrip(":"))
print(str(value).lower() if isinstance(value, bool) else value)
SH
  mkdir -p "$root/usr/libexec"
  cat >"$root/usr/libexec/PlistBuddy" <<'SH'
#!/bin/sh
case $1:$2 in
  "-c:Print :"*) exec /fake/plist-get "$3" "${2#Print }" ;;
esac
echo "PlistBuddy stand-in: only -c 'Print :KEY' FILE" >&2
exit 64
SH
  cat >"$sbin/pkgutil" <<'SH'
#!/bin/sh
receipt=/fake/receipts/$2
case $1 in
  --pkg-info)
    [ -f "$receipt" ] || { echo "No receipt for '$2' found at '/'." >&2; exit 1; }
    printf 'package-id: %s\nversion: 1.0.7\nvolume: /\nlocation: /\n' "$2" ;;
  --forget)
    [ -f "$receipt" ] || { echo "No receipt for '$2' found at '/'." >&2; exit 1; }
    # forget_fails: the first --forget leaves the receipt.
    if [ -f /fake/faults/forget_fails ]; then rm /fake/faults/forget_fails; else rm "$receipt"; fi
    echo "Forgot package '$2' on '/'." ;;
  *) echo "pkgutil stand-in: unexpected call: $*" >&2; exit 64 ;;
esac
SH
  cat >"$sbin/installer" <<'SH'
#!/bin/sh
# installer -pkg PACKAGE -target /: preinstall, the payload, postinstall.
if [ $# -ne 4 ] || [ "$1" != -pkg ] || [ "$3" != -target ] || [ "$4" != / ]; then
  echo "installer stand-in: only -pkg PACKAGE -target /" >&2
  exit 1
fi
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xf "$2" -C "$unpacked" 2>/dev/null || {
  echo "installer: Error - the package path specified was invalid: '$2'." >&2
  exit 1
}
package=$2
failed() {
  echo "installer: The install failed. (The Installer encountered an error that caused the installation to fail. An error occurred while running scripts from the package \"${package##*/}\".)" >&2
  exit 1
}
echo "installer: Package name is Dorvane"
if [ -f /fake/receipts/com.kestrow.dorvane ]; then
  what=upgrade
  echo "installer: Upgrading at base path /"
else
  what=install
  echo "installer: Installing at base path /"
fi
"$unpacked/scripts/preinstall" "$2" / / / || failed
[ ! -f /fake/faults/upgrade_wipes_log ] || rm -rf "/Library/Application Support/Kestrow/Dorvane/log"
(cd "$unpacked/payload" && tar -cf - Library) | (cd / && tar -xpf - --no-overwrite-dir)
"$unpacked/scripts/postinstall" "$2" / / / || failed
: >/fake/receipts/com.kestrow.dorvane
echo "installer: The $what was successful."
SH
  # Fake Ethernet pairs (fethN with its partner: the even unit and the odd
  # one after it) as veth pairs in this network namespace: create, peer,
  # up, inet ADDRESS netmask MASK up, destroy, and fethN alone (whether it
  # exists). feth_refused: create fails, as where none can be made.
  cat >"$sbin/ifconfig" <<'SH'
#!/bin/sh
echo "ifconfig $*" >>/fake/ifconfig-calls
made=/fake/feth
interface=${1:-}
[ $# -gt 0 ] && shift
case $interface in
  feth[0-9]*) ;;
  *) echo "ifconfig stand-in: only feth interfaces, not '$interface'" >&2; exit 64 ;;
esac
unit=${interface#feth}
partner=feth$((unit % 2 == 0 ? unit + 1 : unit - 1))
missing() { echo "ifconfig: interface $interface does not exist" >&2; exit 1; }
case ${1:-} in
  "")
    [ -f "$made/$interface" ] || missing
    ip addr show dev "$interface" ;;
  create)
    [ ! -f /fake/faults/feth_refused ] || { echo "ifconfig: SIOCIFCREATE2: Operation not supported" >&2; exit 1; }
    [ ! -f "$made/$interface" ] || { echo "ifconfig: SIOCIFCREATE2: File exists" >&2; exit 1; }
    mkdir -p "$made"
    ip link show "$partner" >/dev/null 2>&1 || ip link add "$interface" type veth peer name "$partner" || exit 1
    : >"$made/$interface" ;;
  peer)
    [ -f "$made/$interface" ] && [ "${2:-}" = "$partner" ] && [ -f "$made/$partner" ] ||
      { echo "ifconfig stand-in: $interface peers only with $partner, both made" >&2; exit 1; } ;;
  up)
    [ -f "$made/$interface" ] || missing
    ip link set "$interface" up ;;
  inet)
    [ -f "$made/$interface" ] || missing
    [ "${3:-}" = netmask ] && { [ "${5:-}" = up ] || [ "${5:-}" = alias ]; } ||
      { echo "ifconfig stand-in: only inet ADDRESS netmask MASK up|alias" >&2; exit 64; }
    bits=$(echo "$4" | awk -F. '{ n = 0; for (i = 1; i <= 4; i++) for (b = 128; b >= 1; b /= 2) if ($i >= b) { n++; $i -= b } print n }')
    ip addr add "$2/$bits" dev "$interface" && ip link set "$interface" up ;;
  destroy)
    [ -f "$made/$interface" ] || missing
    rm "$made/$interface"
    ip link del "$interface" 2>/dev/null  # with its partner, when that is still there
    exit 0 ;;
  *) echo "ifconfig stand-in: unexpected call: ifconfig $interface $*" >&2; exit 64 ;;
esac
SH
  write_launchd
  chmod 0755 "$bin/uname" "$bin/sw_vers" "$bin/stat" "$bin/last" "$sbin/md5" "$sbin/pkgutil" "$sbin/installer" \
    "$sbin/ifconfig" \
    "$bin/launchctl" "$root/usr/libexec/PlistBuddy" "$root/fake"/*
}

write_launchd() {
  cat >"$root/usr/bin/launchctl" <<'SH'
#!/bin/sh
# One job, com.kestrow.dorvane, its state in /fake/launchd.
s=/fake/launchd
label=com.kestrow.dorvane
echo "launchctl $*" >>"$s/calls"
loaded() { [ -f "$s/plist" ]; }
pid=$(cat "$s/pid" 2>/dev/null)
case $1:${2:-} in
  print:system/$label)
    loaded || { echo "Could not find service \"$label\" in domain for system" >&2; exit 113; }
    printf 'system/%s = {\n\tactive count = %s\n\tpath = %s\n\ttype = LaunchDaemon\n' \
      "$label" "$([ -n "$pid" ] && echo 1 || echo 0)" "$(cat "$s/plist")"
    if [ -n "$pid" ]; then printf '\tstate = running\n'; else printf '\tstate = not running\n'; fi
    printf '\n\tprogram = %s\n\targuments = {\n\t\t%s\n\t}\n\n' "$(cat "$s/program")" "$(cat "$s/program")"
    printf '\tdomain = system\n\tminimum runtime = %s\n\truns = %s\n' "$(cat "$s/throttle")" "$(cat "$s/runs")"
    # What launchd prints for the process type is not documented; this
    # stand-in names it so.
    printf '\tspawn type = %s\n' "$(cat "$s/spawn-type")"
    [ -z "$pid" ] || printf '\tpid = %s\n' "$pid"
    printf '\t%s\n}\n' "$(cat "$s/last")"
    exit 0 ;;
  bootstrap:system)
    plist=$3
    [ -f "$plist" ] || { echo "Bootstrap failed: 2: No such file or directory" >&2; exit 2; }
    if loaded || [ -f /fake/faults/bootstrap_fails ] || [ "$(stat -c %a:%u "$plist")" != 644:0 ]; then
      echo "Bootstrap failed: 5: Input/output error" >&2
      exit 5
    fi
    /fake/plist-get "$plist" ProgramArguments:0 >"$s/program" &&
      { /fake/plist-get "$plist" ThrottleInterval 2>/dev/null || echo 10; } >"$s/throttle" &&
      /fake/plist-get "$plist" KeepAlive >"$s/keepalive" &&
      { /fake/plist-get "$plist" ProcessType 2>/dev/null || echo daemon; } | tr 'A-Z' 'a-z' >"$s/spawn-type" || exit 5
    echo 0 >"$s/runs"
    echo "last exit code = (never exited)" >"$s/last"
    echo "$plist" >"$s/plist"
    setsid /fake/launchd-job </dev/null >/dev/null 2>&1 &
    echo $! >"$s/supervisor"
    exit 0 ;;
  bootout:system/$label)
    loaded || { echo "Boot-out failed: 3: No such process" >&2; exit 3; }
    supervisor=$(cat "$s/supervisor" 2>/dev/null)
    if [ -n "$supervisor" ]; then
      kill -TERM "$supervisor" 2>/dev/null
      waited=0
      while kill -0 "$supervisor" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
    fi
    rm -f "$s/plist" "$s/pid" "$s/supervisor"
    exit 0 ;;
  enable:system/$label) exit 0 ;;
  kill:SIGTERM | kill:TERM | kill:15)
    [ "${3:-}" = "system/$label" ] || { echo "launchctl stand-in: unexpected call: $*" >&2; exit 64; }
    [ -n "$pid" ] || { echo "Could not kill service: 3: No such process" >&2; exit 3; }
    kill -TERM "$pid"
    exit 0 ;;
esac
echo "launchctl stand-in: unexpected call: launchctl $*" >&2
exit 64
SH
  # The job itself: starts the program, and for KeepAlive again when it
  # ends, no sooner than ThrottleInterval after the previous start. SIGTERM
  # (bootout) stops the program and the job.
  cat >"$root/fake/launchd-job" <<'SH'
#!/bin/sh
s=/fake/launchd
program=$(cat "$s/program")
throttle=$(cat "$s/throttle")
pid=
pause_pid=
stopping=0
trap 'stopping=1; kill -TERM $pid $pause_pid 2>/dev/null' TERM
started=0
while [ "$stopping" = 0 ]; do
  pause=$((started + throttle - $(date +%s)))
  if [ "$pause" -gt 0 ]; then
    sleep "$pause" &
    pause_pid=$!
    wait "$pause_pid"
    pause_pid=
    continue
  fi
  started=$(date +%s)
  (cd / && . /fake/faster-clocks && exec "$program") </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$s/pid"
  echo $(($(cat "$s/runs") + 1)) >"$s/runs"
  wait "$pid"
  status=$?
  while kill -0 "$pid" 2>/dev/null; do
    wait "$pid"
    status=$?
  done
  rm -f "$s/pid"
  pid=
  case $status in
    143) echo "last terminating signal = Terminated: 15" ;;
    137) echo "last terminating signal = Killed: 9" ;;
    *) echo "last exit code = $status" ;;
  esac >"$s/last"
  [ "$(cat "$s/keepalive")" = true ] && [ ! -f /fake/faults/no_keepalive ] || break
done
SH
}

# pid 1 of each case: sets up what the case starts from, runs the smoke
# test as an administrator would, and notes what is left afterwards.
write_case_runner() {
  cat >"$root/fake/run-case" <<'SH'
#!/bin/bash
cd /
if [[ -n $BEFORE ]]; then eval "$BEFORE"; fi
ps -e -o pid=,comm= >/fake/processes-before
env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/var/root SMOKE_ARTIFACTS=/fake/artifacts \
  ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" TSAN_OPTIONS="$TSAN_OPTIONS" LSAN_OPTIONS="$LSAN_OPTIONS" \
  sh /src/tests/macos/smoke.sh "$PACKAGE" >/fake/out 2>&1 &
smoke=$!
if [[ -n $DURING ]]; then eval "$DURING"; fi
wait "$smoke"
echo $? >/fake/rc
launchctl print system/com.kestrow.dorvane >/dev/null 2>&1
echo $? >/fake/print-rc
ps -e -o pid=,comm= >/fake/processes
SH
  chmod 0755 "$root/fake/run-case"
}

# A package as the installer stand-in takes it: payload/ with the binary
# ($2, with mode $3) and the job definition ($4, the real one by default),
# scripts/ with the real installer scripts.
make_package() {
  local dir=$work/packages/$1
  mkdir -p "$dir/payload$app_dir" "$dir/payload/Library/LaunchDaemons" "$dir/scripts"
  cp "$2" "$dir/payload$app_dir/dorvane"
  chmod "$3" "$dir/payload$app_dir/dorvane"
  cp "${4:-$src/packaging/macos/$label.plist}" "$dir/payload/Library/LaunchDaemons/$label.plist"
  chmod 0644 "$dir/payload/Library/LaunchDaemons/$label.plist"
  cp -p "$src/packaging/macos/preinstall" "$src/packaging/macos/postinstall" "$dir/scripts/"
  tar -cf "$root/pkg/$1.pkg" -C "$dir" payload scripts
}

# An agent that gets its reports wrong, as the faults say:
# digest_with_line_end: the MD5 of the name with its line end;
# second_report_nobody: a second report, a second later, names nobody.
write_faulty_agent() {
  cat >"$1" <<'SH'
#!/bin/bash
log=${0%/*}/log
mkdir -p "$log" && chmod 0744 "$log"
report() {
  local digest stamp
  if [[ -f /fake/faults/digest_with_line_end ]]; then
    digest=$(printf '%s\n' "$1" | md5sum | cut -d' ' -f1)
  else
    digest=$(printf '%s' "$1" | md5sum | cut -d' ' -f1)
  fi
  stamp=$(date '+%Y/%m/%d %H:%M:%S')
  printf '%s main, Found uname = %s\n%s sendUname, uname = %s / %s\n' "$stamp" "$1" "$stamp" "$1" "$digest" >>"$log/dorvane.log"
  exec 3<>/dev/tcp/127.0.0.1/19002 && printf '/DRV %s %s mac\n' "$digest" "$1" >&3 && exec 3>&-
}
report "$(/usr/bin/last | grep console | grep still | awk '$1 != "root" { print $1; exit }')"
if [[ -f /fake/faults/second_report_nobody ]]; then
  sleep 1
  report ""
fi
exec sleep 100000
SH
}

# --- the cases ------------------------------------------------------------------

# Sets the state a case starts from. $1: who is logged in at the console,
# newest first, and who owns /dev/console ("bob,ada@ada"; "@root" for
# nobody); $2: fault words (see the stand-ins) and "no_footprint"; $3: the
# shell behind /bin/sh.
reset_case() {
  rm -rf "$root/Library" "$root/fake/launchd" "$root/fake/receipts" "$root/fake/faults" "$root/fake/console" \
    "$root/fake/sanitizer-reports" \
    "$root/fake/artifacts" "$root/fake/out" "$root/fake/rc" "$root/fake/print-rc" "$root/fake/processes"* \
    "$root/fake/feth" "$root/fake/ifconfig-calls"
  local link
  for link in $(fake_ethernet_links); do ip link del "$link" 2>/dev/null || true; done
  find "$root/tmp" -mindepth 1 -delete
  mkdir -p "$root/fake/launchd" "$root/fake/receipts" "$root/fake/faults" "$root/fake/console" \
    "$root/fake/sanitizer-reports"
  : >"$root/fake/launchd/calls"
  local users=${1%@*} owner=${1#*@} word
  tr ',' '\n' <<<"$users" | sed '/^$/d' >"$root/fake/console/logins"
  : >"$root/dev/console"
  chroot "$root" chown "$owner" /dev/console
  rm -f "$root/usr/bin/footprint"
  [[ " $2 " == *" no_footprint "* ]] || cp "$root/fake/footprint" "$root/usr/bin/footprint"
  for word in $2; do
    [[ $word == - || $word == no_footprint ]] || : >"$root/fake/faults/$word"
  done
  ln -sf "$3" "$root/usr/bin/sh"
}

failures=0
# The fake Ethernet links in the namespace, by name.
fake_ethernet_links() { ip -o link show | sed -n 's/^[0-9]*: \(feth[0-9]*\)[@:].*/\1/p'; }
case_failed() { echo "FAIL [$shell] $name: $*"; case_ok=0; }

# Fails the case unless the figure $1 is a number from $2 to $3 (in seconds
# where it says so).
figure_within() {
  local value
  value=$(sed -n "s/^figure: $1 = \([0-9][0-9.]*\)\( s\)\{0,1\}\$/\1/p" "$root/fake/out")
  if [[ -z $value ]] || ! awk -v v="$value" -v low="$2" -v high="$3" 'BEGIN { exit !(v >= low && v <= high) }'; then
    case_failed "the figure '$1' is '${value:-missing}', want $2 to $3"
  fi
}

# What the smoke test must have said, by the `expect` field:
#   passed:NAME     every step ok, NAME's report received; figures printed
#   passed:         every step ok on the empty-console path, said plainly
#   refused         not started, saying why, the install left as it was
#   fail:STEP:TEXT  one FAIL line for STEP containing TEXT
#   stopped         ended by SIGTERM (exit 143), no FAIL line
check_output() {
  local out=$root/fake/out rc fails
  rc=$(cat "$root/fake/rc")
  fails=$(grep -c '^smoke: FAIL: ' "$out" || true)
  case $1 in
    passed:*)
      local who=${1#passed:} step
      [[ $rc == 0 ]] || case_failed "exited $rc; output: $(tail -n 3 "$out")"
      for step in listener install "first report" "stop from outside" upgrade "-vx -d by hand" uninstall; do
        grep -qF "smoke: ok: $step: " "$out" || case_failed "no ok line for the step '$step'"
      done
      if [[ -n $who ]]; then
        local line
        line="/DRV $(printf '%s' "$who" | md5sum | cut -d' ' -f1) $who mac"
        grep -qxF "smoke: note: $who is logged in at the console: the report path is exercised" "$out" ||
          case_failed "does not say that the report path is exercised"
        grep -qF "smoke: ok: first report: received '$line'" "$out" || case_failed "no report '$line' received"
        grep -qF "smoke: ok: second report: received '$line' again from the same agent" "$out" ||
          case_failed "no second report '$line' from the same agent"
        # The wait after the first report is drawn, 1 to 60 s, at $speed times the speed.
        figure_within "seconds between the first two reports (a wait drawn, at most 60 s)" 0 "$((60 / speed + 3))"
        figure_within "seconds from the agent's start to its first report (to the second)" 0 3
        figure_within "seconds from install to first report" 0 30
        grep -qE '^figure: private memory \(footprint\) = [0-9]+ KB$' "$out" || case_failed "no footprint figure"
        # The address is added right after the second report: the next one
        # comes within a wait, early where the agent watches addresses. A
        # figure, not a check of how early.
        if [[ -f $root/fake/faults/feth_refused ]]; then
          grep -qxF "figure: address to report = not measured (no address could be added: ifconfig feth0 create: ifconfig: SIOCIFCREATE2: Operation not supported)" "$out" ||
            case_failed "the address figure does not say why there is none: $(grep 'address to report' "$out")"
        else
          grep -qxF "ifconfig feth0 inet 198.18.247.1 netmask 255.255.255.0 up" "$root/fake/ifconfig-calls" ||
            case_failed "no address was added: $(tr '\n' ';' <"$root/fake/ifconfig-calls" 2>/dev/null)"
          grep -qF "smoke: ok: new address: 198.18.247.1 added on feth0 " "$out" || case_failed "no ok line for the new address"
          figure_within "address to report" 0 "$((60 / speed + 3))"
          grep -qF "smoke: ok: second address in the subnet: 198.18.247.2 added beside 198.18.247.1" "$out" ||
            case_failed "no ok line for the second address in the subnet"
        fi
        [[ -s $root/fake/artifacts/dorvane.log ]] || case_failed "the agent's log was not kept in SMOKE_ARTIFACTS"
      else
        grep -q '^smoke: note: the report path was NOT exercised' "$out" || case_failed "does not say the report path was not exercised"
        grep -qF "figure: private memory (footprint) = not measured" "$out" || case_failed "no fall-back for a missing footprint"
        grep -qF "figure: address to report = not measured (nobody is at the console" "$out" ||
          case_failed "the address figure does not say why there is none: $(grep 'address to report' "$out")"
        # 15 s between cycles at $speed times the speed, seen once a second.
        figure_within "seconds between two cycles, nothing sent (to the second)" 1 "$((15 / speed + 3))"
      fi
      grep -qxF "figure: binary size (bytes) = $(stat -c %s "$agent")" "$out" || case_failed "no binary size figure"
      grep -qE '^figure: resident memory \(KiB, ps rss\) = [0-9]+$' "$out" || case_failed "no resident memory figure"
      grep -qE '^figure: CPU time after the first report \(ps time\) = [0-9:.]+$' "$out" || case_failed "no CPU time figure"
      grep -qxF "figure: process type (launchctl print) = spawn type: background" "$out" ||
        case_failed "no process type figure from launchctl print: $(grep 'process type' "$out")"
      grep -qE '^figure: seconds from SIGTERM to the restart = ([0-9]|1[0-5])$' "$out" ||
        case_failed "no restart within the throttle interval: $(grep 'SIGTERM to the restart' "$out")" ;;
    refused)
      [[ $rc == 2 ]] || case_failed "exited $rc, want 2"
      grep -q '^smoke: not started: the agent is installed on this Mac already (launchd has system/com.kestrow.dorvane' "$out" ||
        case_failed "did not refuse, saying why: $(cat "$out")" ;;
    stopped)
      [[ $rc == 143 ]] || case_failed "exited $rc, want 143 (SIGTERM)" ;;
    fail:*)
      local wanted_failure=${1#fail:}
      [[ $rc == 1 ]] || case_failed "exited $rc, want 1"
      if [[ $fails != 1 ]] || ! grep -qF "smoke: FAIL: ${wanted_failure%%:*}: " "$out" || ! grep '^smoke: FAIL: ' "$out" | grep -qF "${wanted_failure#*:}"; then
        case_failed "want one line 'smoke: FAIL: ${wanted_failure%%:*}: ...${wanted_failure#*:}...', have: $(grep '^smoke: ' "$out" | tail -n 2)"
      fi ;;
  esac
  [[ $1 == fail:* || $fails == 0 ]] || case_failed "FAIL lines: $(grep '^smoke: FAIL' "$out")"
}

# Whether the root is left as the case found it: with the agent installed
# and running ("installed"), or without a trace of it ("clean").
check_left() {
  local processes
  processes=$(awk 'NR == FNR { before[$1] = 1; next } $1 != 1 && $2 != "ps" && !($1 in before)' \
    "$root/fake/processes-before" "$root/fake/processes")
  if [[ $1 == installed ]]; then
    [[ $(cat "$root/fake/print-rc") == 0 ]] || case_failed "the job that was loaded is gone"
    [[ -f $root$app_dir/dorvane && -f $root/Library/LaunchDaemons/$label.plist && -f $root/fake/receipts/$label ]] ||
      case_failed "the install that was there is not"
    grep -qw dorvane "$root/fake/processes" || case_failed "the agent that ran is gone"
    return
  fi
  [[ $(cat "$root/fake/print-rc") != 0 ]] || case_failed "launchctl print still finds the job"
  local path
  for path in "/Library/LaunchDaemons/$label.plist" "/Library/Application Support/Kestrow" "/fake/receipts/$label"; do
    [[ ! -e $root$path ]] || case_failed "left behind: $path"
  done
  [[ -z $processes ]] || case_failed "left running: $(tr '\n' ' ' <<<"$processes")"
  local fake_ethernet
  fake_ethernet=$(fake_ethernet_links; find "$root/fake/feth" -type f -printf '%f (made, not destroyed)\n' 2>/dev/null || true)
  [[ -z $fake_ethernet ]] || case_failed "left behind: fake Ethernet $(tr '\n' ' ' <<<"$fake_ethernet")"
  [[ -z $(ls "$root/tmp") ]] || case_failed "left in /tmp: $(ls "$root/tmp")"
}

# Fields, apart by " | ": name; console (see reset_case); package; faults;
# what runs before the smoke test; what runs beside it (its pid in $smoke);
# expect (see check_output).
# shellcheck disable=SC2016 # run by the case's bash
stop_once_the_agent_logs='until [[ -s "/Library/Application Support/Kestrow/Dorvane/log/dorvane.log" ]]; do sleep 0.2; done; kill -TERM $smoke'
# shellcheck disable=SC2016 # run by the case's bash
listener_on_the_port='perl -MIO::Socket::INET -e '\''my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 19002, Listen => 1, ReuseAddr => 1) or die; open(F, ">/tmp/taken"); close F; sleep 600'\'' & until [[ -f /tmp/taken ]]; do sleep 0.1; done; rm /tmp/taken'
cases=(
  "whole life, fast user switching: bob logged in last, ada at the screen
   | bob,ada@ada | agent | - | - | - | passed:ada"
  "nobody at the console, no footprint: the empty-name path, said plainly
   | @root | agent | no_footprint | - | - | passed:"
  "no fake Ethernet can be made: the address figure says why, the rest passes
   | ada@ada | agent | feth_refused | - | - | passed:ada"
  "agent installed already: refuses and leaves it be
   | ada@ada | agent | - | installer -pkg /pkg/agent.pkg -target / >/dev/null | - | refused"
  "stopped by SIGTERM once the agent runs: the trap uninstalls
   | ada@ada | agent | - | - | $stop_once_the_agent_logs | stopped"
  "port 19002 taken
   | ada@ada | agent | - | $listener_on_the_port | - | fail:listener:cannot listen on 127.0.0.1:19002"
  "launchd refuses the job
   | ada@ada | agent | bootstrap_fails | - | - | fail:install:installer -pkg exited 1"
  "job definition without ProcessType: scheduled as a standard job
   | ada@ada | standard-process | - | - | - | fail:install:the job definition's ProcessType is '', want Background"
  "binary not executable: the job never runs
   | ada@ada | not-executable | - | - | - | fail:install:shows no running job with a pid"
  "binary writable by its group
   | ada@ada | group-writable | - | - | - | fail:install:/Library/Application Support/Kestrow/Dorvane/dorvane is root:wheel 775, want root:wheel 755"
  "agent reports the digest of the name with its line end
   | ada@ada | faulty | digest_with_line_end | - | - | fail:first report:received '/DRV $(printf 'ada\n' | md5sum | cut -d' ' -f1) ada mac', want '/DRV $(printf ada | md5sum | cut -d' ' -f1) ada mac'"
  "agent's second report names nobody
   | ada@ada | faulty | second_report_nobody | - | - | fail:second report:received '/DRV $(printf '' | md5sum | cut -d' ' -f1)  mac', want '/DRV $(printf ada | md5sum | cut -d' ' -f1) ada mac'"
  "launchd does not start the agent again
   | ada@ada | agent | no_keepalive | - | - | fail:stop from outside:launchd did not start the agent again within 15 s"
  "the upgrade loses the log
   | ada@ada | agent | upgrade_wipes_log | - | - | fail:upgrade:lost"
  "uninstall leaves the receipt
   | ada@ada | agent | forget_fails | - | - | fail:uninstall:the receipt com.kestrow.dorvane is still there"
)

trim() { local v=$1; v=${v#"${v%%[![:space:]]*}"}; echo "${v%"${v##*[![:space:]]}"}"; }

run_case() {
  local row fields=()
  row=$(tr '\n' ' ' <<<"$1")
  while [[ $row == *" | "* ]]; do fields+=("$(trim "${row%% | *}")"); row=${row#* | }; done
  fields+=("$(trim "$row")")
  name=${fields[0]}
  local before=${fields[4]} during=${fields[5]} expect=${fields[6]}
  [[ $before == - ]] && before=
  [[ $during == - ]] && during=
  case_ok=1
  reset_case "${fields[1]}" "${fields[3]}" "$shell"
  local started=$SECONDS
  timeout 300 unshare --pid --fork --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin PACKAGE="/pkg/${fields[2]}.pkg" BEFORE="$before" DURING="$during" \
    ${sanitizer_options[@]+"${sanitizer_options[@]}"} \
    /bin/bash /fake/run-case || case_failed "the case did not finish (exit $?)"
  if [[ -f $root/fake/rc ]]; then
    check_output "$expect"
    if [[ $expect == refused ]]; then check_left installed; else check_left clean; fi
  fi
  local report
  for report in "$root/fake/sanitizer-reports"/*; do
    [[ -e $report ]] || continue
    case_failed "a sanitizer reported in process ${report##*.}:"
    sed 's/^/    | /' "$report"
  done
  if ((case_ok)); then
    echo "ok [$shell] $name ($((SECONDS - started)) s): $(grep -E '^smoke: (FAIL|not started|passed)' "$root/fake/out" | head -n 1)$(
      sed -n 's/^figure: address to report = \([0-9].*\)/; address to report: \1/p' "$root/fake/out")"
  else
    failures=$((failures + 1))
    sed 's/^/    | /' "$root/fake/out"
  fi
}

make_root
write_case_runner
make_package agent "$agent" 0755
make_package not-executable "$agent" 0644
make_package group-writable "$agent" 0775
write_faulty_agent "$work/faulty"
make_package faulty "$work/faulty" 0755
/usr/bin/python3 - "$src/packaging/macos/$label.plist" "$work/standard-process.plist" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    job = plistlib.load(f)
del job["ProcessType"]
with open(sys.argv[2], "wb") as f:
    plistlib.dump(job, f)
PY
make_package standard-process "$agent" 0755 "$work/standard-process.plist"

start=$SECONDS
# The whole life runs with /bin/sh as dash (strict POSIX) and as bash (a
# Mac's /bin/sh); the other cases with dash.
shell=bash
run_case "${cases[0]}"
shell=dash
for row in "${cases[@]}"; do run_case "$row"; done
echo "== $failures failed ($((SECONDS - start)) s)"
((failures == 0))
