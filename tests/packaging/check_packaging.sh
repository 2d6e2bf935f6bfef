#!/usr/bin/env bash
# Checks the macOS packaging on any host, Linux CI included:
#   a) the LaunchDaemon definition is a well-formed property list that starts
#      the installed binary by its absolute path, keeps it running, and has
#      it scheduled as background work;
#   b) `cmake --install` puts exactly one file, the agent, at that path;
#   c) the installer scripts are executable, parse as POSIX sh and carry
#      the same launchd helpers;
#   d) the Managed Login Items profile holds one rule for the job's label
#      with the Team ID placeholder (check_login_items_profile.py).
#
# usage: check_packaging.sh BUILD_DIR [AGENT_BINARY]
# Exits 0 when every check passed, 1 when one failed, and 77 (a CTest skip)
# when none failed but one could not run here.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [AGENT_BINARY]" >&2
  exit 2
fi
build=$1
binary=${2:-$build/agent/dorvane}

src=$(cd "$(dirname "$0")/../.." && pwd)
macos=$src/packaging/macos
label=com.kestrow.dorvane
plist=$macos/$label.plist
expected_program="/Library/Application Support/Kestrow/Dorvane/dorvane"

failures=0
skips=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; skips=$((skips + 1)); }

# Prints the property list's facts the checks need as name=value lines, or
# fails when the file is not a well-formed XML property list.
plist_facts_python() {
  "$1" - "$plist" <<'PY'
import plistlib, sys

try:
    with open(sys.argv[1], "rb") as f:
        p = plistlib.load(f, fmt=plistlib.FMT_XML)
except Exception as e:
    sys.exit("not a well-formed XML property list: %s" % e)
if not isinstance(p, dict):
    sys.exit("top level is not a dict")

def kind(v):
    if v is None:
        return "absent"
    if isinstance(v, bool):
        return "true" if v else "false"
    return {str: "string", list: "array", dict: "dict", int: "integer"}.get(type(v), type(v).__name__)

args = p.get("ProgramArguments")
args = args if isinstance(args, list) else []
print("label_kind=%s" % kind(p.get("Label")))
print("label=%s" % (p.get("Label") if isinstance(p.get("Label"), str) else ""))
print("args_kind=%s" % kind(p.get("ProgramArguments")))
print("args_count=%d" % len(args))
print("args_strings=%d" % sum(isinstance(a, str) for a in args))
print("program=%s" % (args[0] if args and isinstance(args[0], str) else ""))
print("run_at_load=%s" % kind(p.get("RunAtLoad")))
print("keep_alive=%s" % kind(p.get("KeepAlive")))
print("process_type=%s" % (p["ProcessType"] if isinstance(p.get("ProcessType"), str) else kind(p.get("ProcessType"))))
print("stdout_path=%d" % ("StandardOutPath" in p))
print("stderr_path=%d" % ("StandardErrorPath" in p))
PY
}

plist_facts_xmllint() {
  xmllint --noout --nonet "$plist" || return 1
  local top=/plist/dict
  [[ $(xmllint --nonet --xpath "count($top)" "$plist") == 1 ]] || { echo "top level is not a dict" >&2; return 1; }
  q() { xmllint --nonet --xpath "$1" "$plist" 2>/dev/null || true; }
  value() { echo "$top/key[.=\"$1\"]/following-sibling::*[1]"; }
  kind() {
    local k; k=$(q "name($(value "$1"))")
    echo "${k:-absent}"
  }
  echo "label_kind=$(kind Label)"
  echo "label=$(q "string($(value Label)[self::string])")"
  echo "args_kind=$(kind ProgramArguments)"
  echo "args_count=$(q "count($(value ProgramArguments)[self::array]/*)")"
  echo "args_strings=$(q "count($(value ProgramArguments)[self::array]/string)")"
  echo "program=$(q "string($(value ProgramArguments)[self::array]/*[1][self::string])")"
  echo "run_at_load=$(kind RunAtLoad)"
  echo "keep_alive=$(kind KeepAlive)"
  local process_type; process_type=$(q "string($(value ProcessType)[self::string])")
  echo "process_type=${process_type:-$(kind ProcessType)}"
  echo "stdout_path=$(q "count($top/key[.=\"StandardOutPath\"])")"
  echo "stderr_path=$(q "count($top/key[.=\"StandardErrorPath\"])")"
}

echo "== a) LaunchDaemon definition: $plist"
program=
facts=
parser=
if [[ -x /usr/bin/python3 ]]; then
  parser=/usr/bin/python3
elif command -v xmllint >/dev/null 2>&1; then
  parser=xmllint
fi
if [[ ! -f $plist ]]; then
  fail "$plist is missing"
elif [[ -z $parser ]]; then
  skip "neither /usr/bin/python3 nor xmllint is installed; the property list was not checked"
elif ! facts=$(if [[ $parser == xmllint ]]; then plist_facts_xmllint; else plist_facts_python "$parser"; fi); then
  fail "$plist does not parse (checked with $parser)"
else
  # Each fact NAME=VALUE becomes the variable fact_NAME (bash 3.2, a Mac's,
  # has no associative arrays).
  while IFS='=' read -r name val; do
    [[ $name =~ ^[a-z_]+$ ]] && printf -v "fact_$name" '%s' "$val"
  done <<<"$facts"
  pass "well-formed property list (checked with $parser)"
  if grep -qF '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">' "$plist"; then
    pass "Apple plist DOCTYPE"
  else
    fail "the Apple plist DOCTYPE is missing"
  fi
  if [[ $fact_label_kind == string && $fact_label == "$label" ]]; then
    pass "Label is $label"
  else
    fail "Label must be the string $label (found $fact_label_kind '$fact_label')"
  fi
  if [[ $fact_args_kind == array && $fact_args_count == 1 && $fact_args_strings == 1 ]]; then
    program=$fact_program
    if [[ $program == "$expected_program" ]]; then
      pass "ProgramArguments is exactly [\"$program\"]"
    else
      fail "ProgramArguments[0] must be \"$expected_program\" (found \"$program\")"
    fi
  else
    fail "ProgramArguments must be an array of exactly one string (found $fact_args_kind with $fact_args_count elements, $fact_args_strings strings)"
  fi
  for key in RunAtLoad:run_at_load KeepAlive:keep_alive; do
    fact=fact_${key#*:}
    fact=${!fact}
    if [[ $fact == true ]]; then pass "${key%:*} is true"; else fail "${key%:*} must be <true/> (found $fact)"; fi
  done
  if [[ $fact_process_type == Background ]]; then
    pass "ProcessType is Background"
  else
    fail "ProcessType must be the string Background (found $fact_process_type)"
  fi
  if [[ $fact_stdout_path == 0 && $fact_stderr_path == 0 ]]; then
    pass "no StandardOutPath or StandardErrorPath (the agent keeps its own log)"
  else
    fail "StandardOutPath/StandardErrorPath must not be set: the agent keeps its own log"
  fi
fi

echo "== b) install layout from $build"
[[ -n $program ]] || program=$expected_program
cmake_command=$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n $cmake_command ]] || cmake_command=cmake
if [[ ! -f $build/CMakeCache.txt ]]; then
  fail "$build is not a configured build folder"
elif [[ ! -x $binary ]]; then
  skip "the agent binary $binary is not built; install layout not checked (build the dorvane target first)"
else
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  if ! install_log=$(env -u DESTDIR "$cmake_command" --install "$build" --prefix "$prefix" 2>&1); then
    fail "cmake --install failed:"
    echo "$install_log"
  else
    installed=()
    while IFS= read -r file; do installed+=("$file"); done < <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
    want=${program#/}
    if [[ ${#installed[@]} == 1 && ${installed[0]} == "$want" ]]; then
      pass "exactly one file installed: <prefix>/$want"
    else
      fail "expected exactly <prefix>/$want, the path the LaunchDaemon starts; installed: ${installed[*]:-(nothing)}"
    fi
    if [[ -f $prefix/$want ]]; then
      if [[ -n $(find "$prefix/$want" -perm 0755) ]]; then
        pass "installed binary has mode 0755"
      else
        fail "installed binary must have mode 0755 (has $(stat -c %a "$prefix/$want" 2>/dev/null || stat -f %Lp "$prefix/$want"))"
      fi
    fi
  fi
fi

echo "== c) installer scripts"
for script in preinstall postinstall uninstall.sh build-pkg.sh check-release-version.sh; do
  path=$macos/$script
  if [[ ! -f $path ]]; then
    fail "$script is missing"
    continue
  fi
  if [[ -x $path ]]; then pass "$script is executable"; else fail "$script must be executable"; fi
  # Installer executes the scripts directly, so they need their interpreter line.
  if [[ $(head -n 1 "$path") == '#!/bin/sh' ]]; then
    pass "$script starts with #!/bin/sh"
  else
    fail "$script must start with #!/bin/sh"
  fi
  if err=$(sh -n "$path" 2>&1); then pass "$script parses as sh"; else fail "$script does not parse as sh: $err"; fi
  if ! grep -q "^label=$label\$" "$path"; then fail "$script does not name the job $label"; fi
done
# uninstall.sh travels without the package, so each script carries its own
# copy of the launchd helpers; the copies must not drift apart.
helpers() { sed -n '/^# --- launchd job helpers/,/^# --- end of launchd job helpers ---$/p' "$macos/$1" 2>/dev/null; }
reference=$(helpers postinstall)
if [[ -z $reference ]]; then
  fail "postinstall has no launchd job helpers block"
else
  for script in preinstall uninstall.sh; do
    if [[ $(helpers "$script") == "$reference" ]]; then
      pass "$script carries the same launchd job helpers as postinstall"
    else
      fail "$script's launchd job helpers differ from postinstall's:"
      diff <(echo "$reference") <(helpers "$script") || true
    fi
  done
fi
if grep -qF "install_dir=\"${expected_program%/*}\"" "$macos/uninstall.sh" 2>/dev/null; then
  pass "uninstall.sh removes ${expected_program%/*}"
else
  fail "uninstall.sh must remove the install folder ${expected_program%/*}"
fi

echo "== d) Managed Login Items profile"
profile=$macos/managed-login-items.mobileconfig
if [[ ! -f $profile ]]; then
  fail "$profile is missing"
elif [[ ! -x /usr/bin/python3 ]]; then
  skip "no /usr/bin/python3; the Managed Login Items profile was not checked"
else
  # It prints its own ok: and FAIL: lines.
  /usr/bin/python3 "$src/tests/packaging/check_login_items_profile.py" "$profile" "$plist" ||
    fail "the Managed Login Items profile (above)"
fi

echo "== $failures failed, $skips skipped"
if ((failures > 0)); then exit 1; fi
if ((skips > 0)); then exit 77; fi
exit 0
