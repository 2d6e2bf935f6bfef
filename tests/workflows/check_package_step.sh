#!/usr/bin/env bash
# Runs the macOS workflow's "Check the package" step on Linux, as a hosted
# runner runs a bash step (bash --noprofile --norc -eo pipefail), against
# stand-in packages, with stand-ins for the Mac's pkgutil and plutil that
# answer as the real ones were seen to:
#   pkgutil --check-signature PKG   unsigned: 'Package "NAME":' and
#                                   '   Status: no signature', exit 1;
#   pkgutil --payload-files PKG     lists a component package's payload
#                                   (".", "./Library", ...); given a product
#                                   archive, which build-pkg.sh makes, it
#                                   lists nothing and exits 0;
#   pkgutil --expand-full PKG DIR   DIR/Distribution and, for each
#                                   component, DIR/<component>.pkg/ with
#                                   PackageInfo, Payload/... and Scripts/...;
#                                   refuses a DIR that exists;
#   plutil -lint FILE               "FILE: OK", or why not and exit 1.
# A stand-in package is a tar of the tree --expand-full lays out ("signed"
# in it makes one signed). The step must pass the package as build-pkg.sh
# makes it and stop, with one ::error:: line naming the fault, on one that
# is signed, lacks the binary or the job definition, or holds a job
# definition that is not a property list.
#
# usage: check_package_step.sh [WORKFLOW]   (.github/workflows/macos.yml)
# Exits 0 when every case passed, 1 when one failed.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
workflow=${1:-$src/.github/workflows/macos.yml}
step_name="Check the package"
label=com.kestrow.dorvane
binary="Library/Application Support/Kestrow/Dorvane/dorvane"
job_file=Library/LaunchDaemons/$label.plist
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 - "$workflow" "$step_name" >"$tmp/step.sh" <<'PY'
import sys
import yaml
path, name = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    workflow = yaml.safe_load(f)
runs = [step["run"] for job in workflow["jobs"].values() for step in job.get("steps", [])
        if step.get("name") == name and "run" in step]
if len(runs) != 1:
    sys.exit(f"{path}: {len(runs)} steps named '{name}' with a run: script, want 1")
if "${{" in runs[0]:
    sys.exit(f"{path}: the step '{name}' holds an expression, which this check cannot stand in for")
sys.stdout.write(runs[0])
PY

stubs=$tmp/stubs
mkdir -p "$stubs"
cat >"$stubs/pkgutil" <<'SH'
#!/bin/sh
members() { tar -tf "$1" 2>/dev/null | sed 's|^\./||; s|/$||'; }
case $1 in
  --check-signature)
    echo "Package \"${2##*/}\":"
    if members "$2" | grep -qx signed; then
      echo "   Status: signed by a developer certificate issued by Apple for distribution"
      echo "   Certificate Chain:"
      echo "    1. Developer ID Installer: Kestrow (TEAMID1234)"
      exit 0
    fi
    echo "   Status: no signature"
    exit 1 ;;
  --payload-files)
    # A product archive holds a Distribution and its components: no
    # payload of its own, so nothing is listed, and pkgutil exits 0.
    members "$2" | grep -qx Distribution && exit 0
    members "$2" | sed -n 's|^Payload$|.|p; s|^Payload/|./|p' ;;
  --expand-full)
    [ ! -e "$3" ] || { echo "Error: $3 already exists." >&2; exit 1; }
    mkdir -p "$3" && tar -xf "$2" -C "$3" ;;
  *) echo "pkgutil stand-in: unexpected call: $*" >&2; exit 64 ;;
esac
SH
cat >"$stubs/plutil" <<'SH'
#!/usr/bin/python3
import plistlib, sys
if sys.argv[1:2] != ["-lint"] or len(sys.argv) != 3:
    sys.exit("plutil stand-in: only -lint FILE")
try:
    with open(sys.argv[2], "rb") as f:
        plistlib.load(f)
except Exception as e:
    print(f"{sys.argv[2]}: {e}")
    sys.exit(1)
print(f"{sys.argv[2]}: OK")
SH
chmod +x "$stubs/pkgutil" "$stubs/plutil"

# $1/Dorvane-1.0.7.pkg, a product archive as build-pkg.sh makes it, less
# what $2 names (binary, job-file), or with "signed" signed, with
# "broken-job-file" a text for a job definition.
make_package() {
  local tree=$tmp/$1/tree component
  component=$tree/dorvane-component.pkg
  mkdir -p "$component/Payload/Library/LaunchDaemons" "$component/Payload/${binary%/*}" "$component/Scripts"
  printf '<installer-gui-script minSpecVersion="2"/>\n' >"$tree/Distribution"
  printf '<pkg-info identifier="%s" version="1.0.7" install-location="/"/>\n' "$label" >"$component/PackageInfo"
  cp "$src/packaging/macos/preinstall" "$src/packaging/macos/postinstall" "$component/Scripts/"
  [[ $2 == binary ]] || { printf 'agent\n' >"$component/Payload/$binary"; chmod 0755 "$component/Payload/$binary"; }
  case $2 in
    job-file) ;;
    broken-job-file) printf 'not a property list\n' >"$component/Payload/$job_file" ;;
    *) cp "$src/packaging/macos/$label.plist" "$component/Payload/$job_file" ;;
  esac
  [[ $2 != signed ]] || : >"$tree/signed"
  tar -cf "$tmp/$1/Dorvane-1.0.7.pkg" -C "$tree" .
}

failures=0
cases_run=0
# name | what the package lacks or has wrong | expected: "passes", or the
# one ::error:: line
cases=(
  "the package as build-pkg.sh makes it|-|passes"
  "signed|signed|::error::expected an unsigned package"
  "no binary in the payload|binary|::error::the payload lacks $binary"
  "no job definition in the payload|job-file|::error::the payload lacks $job_file"
  "job definition not a property list|broken-job-file|::error::the job definition in the package is not a well-formed property list"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name fault expected <<<"$entry"
  case_dir=case-$((++cases_run))
  make_package "$case_dir" "$fault"
  mkdir -p "$tmp/runner-temp" "$tmp/work"
  rm -rf "$tmp/runner-temp/"*
  status=0
  (cd "$tmp/work" && env PATH="$stubs:$PATH" PACKAGE="$tmp/$case_dir/Dorvane-1.0.7.pkg" RUNNER_TEMP="$tmp/runner-temp" \
    bash --noprofile --norc -eo pipefail "$tmp/step.sh") >"$tmp/out" 2>&1 || status=$?
  errors=$(grep '^::error::' "$tmp/out" || true)
  if [[ $expected == passes ]]; then
    if [[ $status == 0 && -z $errors ]]; then
      echo "ok: $name: the step passes it"
      continue
    fi
  elif [[ $status != 0 && $errors == "$expected" ]]; then
    echo "ok: $name: the step stops: $errors"
    continue
  fi
  echo "FAIL: $name: want: $expected; the step exited $status, saying:"
  sed 's/^/    | /' "$tmp/out"
  failures=$((failures + 1))
done

echo "== $failures failed ($step_name, $workflow)"
((failures == 0))
