#!/usr/bin/env bash
# Runs the macOS installer scripts (preinstall, postinstall, uninstall.sh),
# unchanged, the way Installer and an administrator run them, against a
# private root file system with a scripted launchd.
#
# Each case gets a fresh root inside a private mount namespace: the host's
# /usr read-only, /dev/null, and a writable /Library, /Volumes and /tmp on a
# tmpfs. Stand-ins for what Linux lacks come first on PATH:
#   launchctl  one job, com.kestrow.dorvane, its state in /fake/state; after
#              a bootout the job stays listed for `linger` seconds, as launchd
#              does while it finishes removing it, and bootstrap fails while
#              the job is listed or disabled, or while `bootstrap_fails` is
#              not used up;
#   sleep      returns at once and moves a fake clock on, so the scripts'
#              waits are counted in fake time and the test takes seconds;
#   chown      records the call and sets the owner by number: root and
#              wheel are both 0 on a Mac (Linux has no wheel group); any
#              other name is refused, as an unknown one would be;
#   pkgutil    forgets a fake receipt.
# Every call is logged, so a case can check the order of calls. The
# payload's job definition is laid down wrong (group-writable, owned by a
# user and group that are not root's), so that what the checks and the
# scripted launchctl find is postinstall's doing.
# The table runs twice: with /bin/sh as dash (strict POSIX) and as bash
# (the shell behind a Mac's /bin/sh).
#
# usage: check_installer_scripts.sh
# Exits 0 when every case passed, 1 when one failed, 77 (a CTest skip) when
# it cannot run here (needs Linux, root, unshare and chroot).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
macos=$src/packaging/macos
label=com.kestrow.dorvane
plist_path=/Library/LaunchDaemons/$label.plist
app_dir="/Library/Application Support/Kestrow/Dorvane"

if [[ ${1:-} != --inside ]]; then
  skip() { echo "SKIP: $*"; exit 77; }
  [[ $(uname -s) == Linux ]] || skip "needs Linux mount namespaces; this is $(uname -s)"
  [[ $(id -u) == 0 ]] || skip "needs root for a private mount namespace and chroot"
  if ! command -v unshare >/dev/null || ! command -v chroot >/dev/null; then skip "needs unshare and chroot"; fi
  unshare --mount --propagation private true 2>/dev/null || skip "cannot create a mount namespace here (unshare --mount failed)"
  # The work folder is only a mount point: everything the cases write lives
  # on a tmpfs that goes with the namespace.
  work=$(mktemp -d)
  trap 'rmdir "$work"' EXIT
  unshare --mount --propagation private bash "$0" --inside "$work"
  exit
fi

work=$2
mount -t tmpfs -o mode=0755 dorvane-pkg-test "$work"

# --- the private root -------------------------------------------------------

# Makes $root: the host's /usr (read-only) with the top-level links or
# folders that lead into it, /dev/null, and the stand-ins. $1 names the
# shell that /bin/sh runs.
make_root() {
  root=$work/root-$1
  mkdir -p "$root/usr" "$root/dev" "$root/fake/bin"
  mount --bind /usr "$root/usr"
  mount -o remount,bind,ro "$root/usr"
  local top
  for top in bin sbin lib lib32 lib64 libx32; do
    if [[ -L /$top ]]; then
      ln -s "$(readlink "/$top")" "$root/$top"
    elif [[ -d /$top ]]; then
      mkdir "$root/$top"
      mount --bind "/$top" "$root/$top"
      mount -o remount,bind,ro "$root/$top"
    fi
  done
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  # /bin/sh is a link in /usr; mounting over it covers only this root.
  local sh_path
  sh_path=$(chroot "$root" /usr/bin/readlink -f /bin/sh)
  if [[ $(basename "$sh_path") != "$1" ]]; then
    local shell_bin
    shell_bin=$(command -v "$1") || return 1
    mount --bind "$shell_bin" "$root$sh_path"
  fi
  write_stand_ins "$root/fake/bin"
}

write_stand_ins() {
  cat >"$1/launchctl" <<'SH'
#!/bin/sh
# Scripted launchctl for one job. State: loaded (0/1), enabled (0/1),
# listed_until (fake ms), linger (ms), bootout_refuses (file),
# bootstrap_fails (count left), running (what the started binary holds).
s=/fake/state
label=com.kestrow.dorvane
echo "launchctl $*" >>"$s/calls"
now=$(cat "$s/clock")
loaded=$(cat "$s/loaded")
listed() { [ "$loaded" = 1 ] || [ "$now" -lt "$(cat "$s/listed_until")" ]; }
case "$*" in
  "print system/$label")
    if listed; then
      echo "system/$label = {"
      echo "	state = running"
      echo "}"
      exit 0
    fi
    echo "Could not find service \"$label\" in domain for system" >&2
    exit 113 ;;
  "bootout system/$label")
    if [ "$loaded" = 0 ]; then
      if listed; then echo "Boot-out failed: 36: Operation now in progress" >&2; exit 36; fi
      echo "Boot-out failed: 3: No such process" >&2
      exit 3
    fi
    if [ -f "$s/bootout_refuses" ]; then
      echo "Boot-out failed: 1: Operation not permitted" >&2
      exit 1
    fi
    echo 0 >"$s/loaded"
    : >"$s/running"
    echo $((now + $(cat "$s/linger"))) >"$s/listed_until"
    exit 0 ;;
  "enable system/$label")
    echo 1 >"$s/enabled"
    exit 0 ;;
  "bootstrap system /Library/LaunchDaemons/$label.plist")
    plist=$3
    if [ ! -f "$plist" ]; then
      echo "Bootstrap failed: 2: No such file or directory" >&2
      exit 2
    fi
    fails=$(cat "$s/bootstrap_fails")
    # launchd takes a daemon's definition only from root:wheel, 0644.
    if listed || [ "$(cat "$s/enabled")" != 1 ] || [ "$fails" -gt 0 ] ||
       [ "$(stat -c %a "$plist")" != 644 ] || [ "$(stat -c %u:%g "$plist")" != 0:0 ]; then
      echo $((fails > 0 ? fails - 1 : 0)) >"$s/bootstrap_fails"
      echo "Bootstrap failed: 5: Input/output error" >&2
      echo "Try re-running the command as root for richer errors." >&2
      exit 5
    fi
    echo 1 >"$s/loaded"
    cat "/Library/Application Support/Kestrow/Dorvane/dorvane" >"$s/running"
    exit 0 ;;
esac
echo "scripted launchctl: unexpected call: launchctl $*" >&2
exit 64
SH
  cat >"$1/sleep" <<'SH'
#!/bin/sh
# Returns at once and moves the fake clock (milliseconds) on by $1 seconds.
case $1 in
  *.*) whole=${1%%.*} frac=${1#*.}000 ;;
  *) whole=$1 frac=000 ;;
esac
frac=${frac%"${frac#???}"}
while [ "${frac#0}" != "$frac" ]; do frac=${frac#0}; done
now=$(cat /fake/state/clock)
echo $((now + ${whole:-0} * 1000 + ${frac:-0})) >/fake/state/clock
SH
  cat >"$1/chown" <<'SH'
#!/bin/sh
# chown OWNER[:GROUP] FILE, with the Mac's numbers for root and wheel.
echo "chown $*" >>/fake/state/calls
[ $# = 2 ] && [ -e "$2" ] || { echo "chown: cannot access '$2'" >&2; exit 1; }
user=${1%%:*}
group=
case $1 in *:*) group=${1#*:} ;; esac
[ "$user" = root ] || { echo "chown: invalid user: '$1'" >&2; exit 1; }
case $group in
  '') exec /usr/bin/chown 0 "$2" ;;
  wheel) exec /usr/bin/chown 0:0 "$2" ;;
  *) echo "chown: invalid group: '$1'" >&2; exit 1 ;;
esac
SH
  cat >"$1/pkgutil" <<'SH'
#!/bin/sh
echo "pkgutil $*" >>/fake/state/calls
[ "$1" = --forget ] && [ -f "/fake/receipts/$2" ] || {
  echo "No receipt for '$2' found at '/'." >&2
  exit 1
}
rm "/fake/receipts/$2"
echo "Forgot package '$2' on '/'."
SH
  chmod 0755 "$1"/*
}

# Clears what a case writes and sets the state it starts from. $1 is the
# row's `given` field: words from
#   installed   an older version's files, log folder and receipt are on /
#   loaded      its job is loaded and running the older binary
#   disabled    the job is disabled in launchd
#   linger=N    after bootout the job stays listed for N seconds
#   refuses     bootout refuses to stop the job
#   bootstrap_fails=N|always
#   neighbour   another Kestrow product has a folder beside the agent's
reset_root() {
  rm -rf "$root/Library" "$root/Volumes" "$root/tmp" "$root/scripts" "$root/fake/state" "$root/fake/receipts"
  mkdir -p "$root/Library/LaunchDaemons" "$root/Volumes/Other/Library/LaunchDaemons" \
    "$root/tmp" "$root/scripts" "$root/fake/state" "$root/fake/receipts"
  # What Installer unpacks into its scripts folder: the two files
  # build-pkg.sh puts there. uninstall.sh travels on its own.
  cp -p "$macos/preinstall" "$macos/postinstall" "$root/scripts/"
  cp -p "$macos/uninstall.sh" "$root/tmp/"
  : >"$root/tmp/Dorvane-1.0.pkg"
  local s=$root/fake/state
  echo 0 >"$s/clock"; echo 0 >"$s/loaded"; echo 1 >"$s/enabled"; echo 0 >"$s/listed_until"
  echo 0 >"$s/linger"; echo 0 >"$s/bootstrap_fails"; : >"$s/running"; : >"$s/calls"
  local word
  for word in $1; do
    case $word in
      -) ;;
      installed)
        install_files / old fixed
        mkdir -p "$root$app_dir/log"
        echo "2026/01/01 00:00:00 main, Found uname = ada" >"$root$app_dir/log/dorvane.log"
        : >"$root/fake/receipts/$label" ;;
      loaded) echo 1 >"$s/loaded"; echo old >"$s/running" ;;
      disabled) echo 0 >"$s/enabled" ;;
      linger=*) echo $((${word#*=} * 1000)) >"$s/linger" ;;
      refuses) : >"$s/bootout_refuses" ;;
      bootstrap_fails=always) echo 1000000 >"$s/bootstrap_fails" ;;
      bootstrap_fails=*) echo "${word#*=}" >"$s/bootstrap_fails" ;;
      neighbour) mkdir -p "$root/Library/Application Support/Kestrow/Other" ;;
      *) echo "bad given word: $word" >&2; return 1 ;;
    esac
  done
}

# The package's payload as Installer lays it down on volume $1; $2 is what
# the binary holds. The job definition comes as wrong as a package could
# bring it: group-writable and owned by a user and group not root's (501:20,
# a Mac's first user and staff), for postinstall to put right. $3 "fixed"
# lays it down as an earlier install's postinstall left it.
install_files() {
  local vol=${1%/}
  mkdir -p "$root$vol$app_dir" "$root$vol/Library/LaunchDaemons"
  printf '%s\n' "$2" >"$root$vol$app_dir/dorvane"
  chmod 0755 "$root$vol$app_dir/dorvane"
  cp "$macos/$label.plist" "$root$vol$plist_path"
  if [[ ${3:-} == fixed ]]; then
    chown 0:0 "$root$vol$plist_path"
    chmod 0644 "$root$vol$plist_path"
  else
    chown 501:20 "$root$vol$plist_path"
    chmod 0664 "$root$vol$plist_path"
  fi
}

# Runs one step inside the private root with Installer's clean environment;
# sets step_rc, and leaves its output in $work/out and $work/err.
run_step() {
  local cmd
  case $1 in
    pre|post) cmd=("/scripts/${1}install" /tmp/Dorvane-1.0.pkg / / /) ;;
    pre@other|post@other)
      cmd=("/scripts/${1%@other}install" /tmp/Dorvane-1.0.pkg /Volumes/Other /Volumes/Other /) ;;
    uninstall) cmd=(sh /tmp/uninstall.sh) ;;
    payload) install_files / new; step_rc=0; : >"$work/out"; : >"$work/err"; return ;;
    payload@other) install_files /Volumes/Other new; step_rc=0; : >"$work/out"; : >"$work/err"; return ;;
    *) echo "bad step: $1" >&2; return 1 ;;
  esac
  step_rc=0
  timeout 30 chroot "$root" /usr/bin/env -i PATH=/fake/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    "${cmd[@]}" >"$work/out" 2>"$work/err" || step_rc=$?
}

# The call log as one line: launchctl verbs, chown and pkgutil's first
# argument, a run of the same call shown once, steps apart by " / ".
squeezed_calls() {
  local line word last='' out=''
  while IFS= read -r line; do
    case $line in
      "--") word=/; last= ;;
      "launchctl "*) word=${line#launchctl }; word=${word%% *} ;;
      "chown "*) word="chown" ;;
      "pkgutil "*) word=${line#pkgutil }; word=${word%% *}; word=${word#--} ;;
      *) word="?$line" ;;
    esac
    [[ $word == "$last" ]] && continue
    out+=" $word"
    [[ $word == / ]] || last=$word
  done <"$root/fake/state/calls"
  echo "${out# }"
}

failures=0
case_failed() { echo "FAIL [$shell] $name: $*"; case_ok=0; }

# Checks one word of a row's `after` field against the root after the run.
check_after() {
  local s=$root/fake/state want=$1
  case $want in
    job=running:*)
      [[ $(cat "$s/loaded") == 1 && $(cat "$s/running") == "${want#job=running:}" ]] ||
        case_failed "want the job loaded running '${want#job=running:}', have loaded=$(cat "$s/loaded") running='$(cat "$s/running")'" ;;
    job=gone)
      [[ $(cat "$s/loaded") == 0 ]] || case_failed "want the job not loaded, it is" ;;
    files=*)
      local f present=0 absent=0
      for f in "$plist_path" "$app_dir/dorvane" "$app_dir/log/dorvane.log"; do
        if [[ -e $root$f ]]; then present=$((present + 1)); else absent=$((absent + 1)); fi
      done
      case ${want#files=} in
        kept) ((absent == 0)) || case_failed "want the job definition, binary and log kept; $absent of them are gone" ;;
        gone) if ((present > 0)) || [[ -e $root$app_dir ]]; then case_failed "want the job definition and install folder gone; $present files remain"; fi ;;
      esac ;;
    binary=*)
      [[ $(cat "$root$app_dir/dorvane") == "${want#binary=}" ]] || case_failed "want the binary '${want#binary=}', have '$(cat "$root$app_dir/dorvane")'" ;;
    kestrow=kept) [[ -d "$root/Library/Application Support/Kestrow" ]] || case_failed "the Kestrow folder was removed with another product in it" ;;
    kestrow=gone) [[ ! -e "$root/Library/Application Support/Kestrow" ]] || case_failed "the empty Kestrow folder was left behind" ;;
    receipt=kept) [[ -f $root/fake/receipts/$label ]] || case_failed "the receipt was forgotten" ;;
    receipt=gone) [[ ! -e $root/fake/receipts/$label ]] || case_failed "the receipt was kept" ;;
    chown=*)
      grep -qxF "chown root:wheel ${want#chown=}" "$s/calls" || case_failed "want 'chown root:wheel ${want#chown=}'; calls: $(tr '\n' ';' <"$s/calls")" ;;
    mode=*)
      local p=${want#mode=} m; m=${p%%:*}; p=${p#*:}
      [[ $(stat -c %a "$root$p") == "$m" ]] || case_failed "want $p mode $m, have $(stat -c %a "$root$p")" ;;
    owner=*)
      # owner=UID:GID:PATH
      local p=${want#owner=} o; o=${p%%:/*}; p=${p#"$o:"}
      [[ $(stat -c %u:%g "$root$p") == "$o" ]] || case_failed "want $p owned by $o, have $(stat -c %u:%g "$root$p")" ;;
    bootstraps=*)
      local n; n=$(grep -c '^launchctl bootstrap ' "$s/calls" || true)
      [[ $n == "${want#bootstraps=}" ]] || case_failed "want ${want#bootstraps=} bootstrap calls, have $n" ;;
    waited=*)
      # Fake seconds the scripts slept, as "low-high".
      local r=${want#waited=} ms; ms=$(cat "$s/clock")
      ((ms >= ${r%-*} * 1000 && ms <= ${r#*-} * 1000)) || case_failed "want ${r} s of waiting, have ${ms} ms" ;;
    *) case_failed "bad after word: $want" ;;
  esac
}

# The cases. Fields, apart by " | ":
#   name
#   given     the state before (see reset_root)
#   steps     run in order: pre, payload, post (on /); pre@other,
#             payload@other, post@other (on /Volumes/Other); uninstall
#   exits     each step's exit status
#   calls     the squeezed call log (see squeezed_calls), "-" for none
#   stderr    each step's standard error, apart by " ;; ": "-" for none,
#             otherwise an extended regular expression its one line matches
#   after     checks on the end state (see check_after)
cases=(
  "fresh install, the whole flow
   | -
   | pre payload post | 0 0 0
   | print / / chown print enable bootstrap
   | - ;; - ;; -
   | job=running:new mode=644:$plist_path owner=0:0:$plist_path chown=$plist_path bootstraps=1 waited=0-0"

  "upgrade: job loaded, listed 4 s after bootout, the whole flow
   | installed loaded linger=4
   | pre payload post | 0 0 0
   | print bootout print / / chown print enable bootstrap
   | - ;; - ;; -
   | job=running:new binary=new files=kept mode=644:$plist_path owner=0:0:$plist_path bootstraps=1 waited=4-5"

  "upgrade: postinstall finds the job loaded, listed 3 s after bootout
   | installed loaded linger=3
   | payload post | 0 0
   | / chown print bootout print enable bootstrap
   | - ;; -
   | job=running:new mode=644:$plist_path owner=0:0:$plist_path bootstraps=1 waited=3-4"

  "upgrade of a disabled job that launchd refuses twice more
   | installed loaded disabled linger=1 bootstrap_fails=2
   | pre payload post | 0 0 0
   | print bootout print / / chown print enable bootstrap
   | - ;; - ;; -
   | job=running:new mode=644:$plist_path owner=0:0:$plist_path bootstraps=3"

  "bootstrap failing for good
   | bootstrap_fails=always
   | payload post | 0 1
   | / chown print enable bootstrap
   | - ;; ^postinstall: $label was not started: launchctl bootstrap failed [0-9]+ times \\(Bootstrap failed: 5: Input/output error
   | job=gone mode=644:$plist_path owner=0:0:$plist_path bootstraps=5 waited=8-10"

  "job still listed long after bootout: the wait is bounded
   | installed loaded linger=600
   | pre payload post | 0 0 1
   | print bootout print / / chown print bootout print
   | ^preinstall: $label did not stop; continuing ;; - ;; ^postinstall: $label was not started: the old job did not stop within 10 seconds \\(Boot-out failed: 36
   | mode=644:$plist_path owner=0:0:$plist_path bootstraps=0 waited=20-22"

  "old job refuses to stop: upgrade fails, saying so
   | installed loaded refuses
   | pre payload post | 0 0 1
   | print bootout print / / chown print bootout print
   | ^preinstall: $label did not stop \\(Boot-out failed: 1: Operation not permitted ;; - ;; ^postinstall: $label was not started: the old job did not stop
   | job=running:old mode=644:$plist_path owner=0:0:$plist_path bootstraps=0"

  "install onto another volume: no launchctl call at all
   | installed loaded
   | pre@other payload@other post@other | 0 0 0
   | / / chown
   | - ;; - ;; -
   | job=running:old chown=/Volumes/Other$plist_path mode=644:/Volumes/Other$plist_path
     owner=0:0:/Volumes/Other$plist_path waited=0-0"

  "uninstall with the job loaded, listed 2 s after bootout
   | installed loaded linger=2
   | uninstall | 0
   | print bootout print forget
   | -
   | job=gone files=gone kestrow=gone receipt=gone waited=2-3"

  "uninstall with the job not loaded, another product beside it
   | installed neighbour
   | uninstall | 0
   | print forget
   | -
   | files=gone kestrow=kept receipt=gone waited=0-0"

  "uninstall when the job refuses to stop: nothing removed
   | installed loaded refuses
   | uninstall | 1
   | print bootout print
   | ^uninstall.sh: could not stop $label \\(Boot-out failed: 1: Operation not permitted\\); nothing removed\$
   | job=running:old files=kept receipt=kept waited=10-11"

  "uninstall when the job stays listed: nothing removed
   | installed loaded linger=600
   | uninstall | 1
   | print bootout print
   | ^uninstall.sh: could not stop $label; nothing removed\$
   | files=kept receipt=kept"
)

trim() { local v=$1; v=${v#"${v%%[![:space:]]*}"}; echo "${v%"${v##*[![:space:]]}"}"; }

run_case() {
  local row=$1 fields=()
  row=$(tr '\n' ' ' <<<"$row")
  while [[ $row == *" | "* ]]; do fields+=("$(trim "${row%% | *}")"); row=${row#* | }; done
  fields+=("$(trim "$row")")
  name=${fields[0]}
  local given=${fields[1]} want_calls=${fields[4]} stderr_spec=${fields[5]} steps exits after
  read -ra steps <<<"${fields[2]}"
  read -ra exits <<<"${fields[3]}"
  read -ra after <<<"${fields[6]}"
  case_ok=1
  reset_root "$given"
  local i=0 step want_err errs=()
  while [[ $stderr_spec == *" ;; "* ]]; do errs+=("${stderr_spec%% ;; *}"); stderr_spec=${stderr_spec#* ;; }; done
  errs+=("$stderr_spec")
  for step in ${steps[@]+"${steps[@]}"}; do
    ((i == 0)) || echo -- >>"$root/fake/state/calls"
    run_step "$step"
    [[ $step_rc == "${exits[i]}" ]] || case_failed "step $step exited $step_rc, want ${exits[i]}; stderr: $(cat "$work/err")"
    want_err=${errs[i]}
    if [[ $want_err == - ]]; then
      [[ ! -s $work/err ]] || case_failed "step $step wrote to stderr: $(cat "$work/err")"
    else
      local lines; lines=$(wc -l <"$work/err")
      lines=$((lines))  # BSD wc pads the count with spaces
      if ((lines != 1)) || ! grep -Eq -- "$want_err" "$work/err"; then
        case_failed "step $step: want one stderr line matching /$want_err/, have $lines: $(cat "$work/err")"
      fi
    fi
    i=$((i + 1))
  done
  local have_calls; have_calls=$(squeezed_calls)
  [[ $want_calls == - ]] && want_calls=
  [[ $have_calls == "$want_calls" ]] || case_failed "calls: want '$want_calls', have '$have_calls'"
  local a
  for a in ${after[@]+"${after[@]}"}; do check_after "$a"; done
  if ((case_ok)); then echo "ok [$shell] $name"; else failures=$((failures + 1)); fi
}

start=$SECONDS
ran_shells=0
for shell in dash bash; do
  if ! command -v "$shell" >/dev/null; then
    echo "note: $shell is not installed; its pass is left out"
    continue
  fi
  make_root "$shell"
  # shellcheck disable=SC2016 # expanded by the root's /bin/sh
  have_sh=$(chroot "$root" /bin/sh -c 'if [ -n "${BASH_VERSION:-}" ]; then echo bash; else echo dash; fi')
  [[ $have_sh == "$shell" ]] || { echo "FAIL: /bin/sh in the private root is $have_sh, not $shell"; failures=$((failures + 1)); continue; }
  ran_shells=$((ran_shells + 1))
  for row in "${cases[@]}"; do run_case "$row"; done
done
((ran_shells > 0)) || { echo "SKIP: neither dash nor bash is installed"; exit 77; }
echo "== $failures failed ($((SECONDS - start)) s)"
((failures == 0))
