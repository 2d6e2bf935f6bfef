#!/usr/bin/env bash
# Holds every shell script a Mac runs to what a Mac has: Apple's bash
# 3.2.57, as `bash` and behind /bin/sh, and BSD tools. Linux has bash 5, so
# a bash 4 construct passes every test here and fails only on the Mac
# runners (and a fleet's Macs); this check fails here instead.
#
# The scripts a Mac runs: those CTest runs there (COMMAND bash|sh FILE in
# the CMake files; not tests/e2e, fuzz or bench, which a Mac never builds),
# those the workflows name, the installer's (packaging/macos) and the
# on-Mac tests' (tests/macos). Each is checked by its interpreter:
#   #!/bin/sh   ShellCheck as POSIX sh, its portability findings (SC3xxx)
#               only, a parse by dash, and the scan below (a Mac's sh is
#               bash 3.2);
#   bash        a parse by bash, and a scan for what bash 3.2 lacks: the
#               rules below (declare -A and other bash 4 attributes,
#               mapfile, ${x,,}, ;;&, |&, [[ -v, negative subscripts,
#               {fd}> and the rest), and, under set -u, "${a[@]}" of an
#               array that can be empty, which bash before 4.4 takes for
#               an unset variable, and "$@" where there may be no
#               arguments, which bash 3.2 does.
# The scan's rules are shown each run on lines that must be found and
# lines that must not. What BSD tools print differently is met at run
# time: the Mac's test scripts run on Linux with tests/support/bsd_tools
# first on PATH (see CMakeLists.txt).
#
# usage: check_mac_scripts.sh
# Exits 0 when every script passed, 1 when one failed, 77 (a CTest skip)
# when a checker is missing on a system other than Linux.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
skips=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; skips=$((skips + 1)); }

# --- what bash 3.2 lacks ----------------------------------------------------

# Prints FILE:LINE: what, for each line of the bash script FILE that bash
# 3.2 cannot run. Comments and here-documents are left out.
scan_bash() {
  awk -f "$src/tests/support/bash32_scan.awk" pass=1 "$1" pass=2 "$1"
}

# The rules on lines that must be found, and lines that must not.
show_rules() {
  local sample=$1/sample.sh line found
  while IFS= read -r line; do
    printf 'set -u\n%s\n' "$line" >"$sample"
    [[ -n $(scan_bash "$sample") ]] || fail "the scan misses: $line"
  done <<'BASH4'
declare -A facts=()
local -n target=$1
declare -l lower
mapfile -t lines < <(ls)
readarray lines <file
echo "${name,,}"
echo "${name^^}"
echo "${name@Q}"
case $x in a) echo ;;& b) ;; esac
make |& tee log
echo x &>>log
if [[ -v name ]]; then :; fi
echo "${list[-1]}"
echo "${name:1:-1}"
shopt -s globstar
wait -n
echo "$EPOCHSECONDS"
printf '%(%s)T' -1
exec {fd}>log
for i in {1..9..2}; do :; done
read -N 1 key
coproc cat
args=(); cmd "${args[@]}"
args=(); args+=(x); cmd ${args[@]}
local -a list; cmd "${list[@]}"
note() { echo "$*"; }; note
run() { "$@"; }; x=$(run)
set --; cmd "$@"
BASH4
  cat >"$sample" <<'BASH32'
set -u
declare -a list=(a b)
local -r name=x
printf -v name %s x
echo "${name}" "${#list[@]}" "${!name}"
args=(); cmd ${args[@]+"${args[@]}"} "${args[*]:-none}"
cases=(a b); for c in "${cases[@]}"; do :; done
echo x >&2 2>&1 | cat
cat <<EOF
"${args[@]}" &>> in a here-document
EOF
x=${y:-z} # a comment: mapfile, declare -A
read -r -p prompt line
note() { echo "$*"; }; note one
run() { ${@+"$@"}; }; run
set --; cmd ${1+"$@"}
BASH32
  found=$(scan_bash "$sample")
  [[ -z $found ]] || fail "the scan flags what bash 3.2 runs: $found"
}

# --- which scripts ------------------------------------------------------------

# Every shell script a Mac runs, one a line, relative to $src.
mac_scripts() {
  {
    find "$src" -name CMakeLists.txt \
      ! -path "$src/build*" ! -path "$src/tests/e2e/*" ! -path "$src/fuzz/*" ! -path "$src/bench/*" \
      -exec sed -n 's|.*COMMAND[[:blank:]][[:blank:]]*\(ba\)\{0,1\}sh[[:blank:]][[:blank:]]*${CMAKE_SOURCE_DIR}/\([^ )]*\).*|\2|p' {} +
    sed -n 's|.*[[:blank:]]\(ba\)\{0,1\}sh[[:blank:]][[:blank:]]*\([A-Za-z0-9_./-]*\.sh\).*|\2|p' "$src"/.github/workflows/*.yml
    for file in "$src"/packaging/macos/* "$src"/tests/macos/*.sh; do
      [[ $(head -c 2 "$file") == '#!' ]] && echo "${file#"$src"/}"
    done
  } | sort -u
}

# --- the checks -----------------------------------------------------------------

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

on_linux=0
[[ $(uname -s) == Linux ]] && on_linux=1
# Missing on Linux is a failure (tools/bootstrap installs it); elsewhere a skip.
missing() {
  if ((on_linux)); then fail "$1 is not installed (sh tools/bootstrap installs it)"; else skip "no $1 here"; fi
}

echo "== the scan's rules"
before=$failures
show_rules "$tmp"
((failures > before)) || pass "the scan finds each bash 4 construct of its table and nothing in bash 3.2's"

echo "== the BSD stand-ins"
printf 'a\nb\n' >"$tmp/two-lines"
standin=$src/tests/support/bsd_tools/wc
if [[ "$("$standin" -l <"$tmp/two-lines")|$("$standin" -l "$tmp/two-lines")" == "       2|       2 $tmp/two-lines" ]]; then
  pass "wc prints its count as BSD wc does"
else
  fail "the wc stand-in prints '$("$standin" -l <"$tmp/two-lines")', not BSD's '       2'"
fi

have_shellcheck=1
command -v shellcheck >/dev/null 2>&1 || { have_shellcheck=0; missing shellcheck; }
have_dash=1
command -v dash >/dev/null 2>&1 || { have_dash=0; missing dash; }
portability=$(seq -s, 3001 3099 | sed 's/\([0-9]*\)/SC\1/g')

echo "== the scripts a Mac runs"
scripts=$(mac_scripts)
[[ -n $scripts ]] || fail "no script found"
while IFS= read -r script; do
  path=$src/$script
  if [[ ! -f $path ]]; then
    fail "$script is named but missing"
    continue
  fi
  if [[ $(head -n 1 "$path") == '#!/bin/sh' ]]; then
    if ((have_shellcheck)); then
      if findings=$(shellcheck --norc --shell=sh --include="$portability" "$path" 2>&1); then
        pass "$script: POSIX sh (ShellCheck)"
      else
        fail "$script is not POSIX sh:"
        echo "$findings"
      fi
    fi
    if ((have_dash)); then
      if findings=$(dash -n "$path" 2>&1); then pass "$script: dash parses it"; else fail "$script: dash: $findings"; fi
    fi
    # A Mac's /bin/sh is bash 3.2 too.
    findings=$(scan_bash "$path")
    if [[ -n $findings ]]; then
      fail "$script has what a Mac's sh (bash 3.2) cannot run:"
      echo "${findings//$src\//}"
    fi
  else
    if ! findings=$(bash -n "$path" 2>&1); then
      fail "$script does not parse: $findings"
    elif findings=$(scan_bash "$path") && [[ -n $findings ]]; then
      fail "$script has what bash 3.2 lacks:"
      echo "${findings//$src\//}"
    else
      pass "$script: bash 3.2"
    fi
  fi
done <<<"$scripts"

echo "== $failures failed, $skips skipped"
if ((failures > 0)); then exit 1; fi
if ((skips > 0)); then exit 77; fi
exit 0
