#!/bin/sh
# Runs packaging/macos/check-release-version.sh, unchanged, against a copy of
# the source tree whose CMakeLists.txt carries a chosen version, and against
# stand-in packages read by a stand-in pkgutil (--expand lays out the
# component's PackageInfo as pkgbuild writes it), and checks that it passes
# only a tag vX.Y.Z that equals both and refuses any other with one line.
#
# usage: check_release_version.sh
# Exits 0 when every case passed, 1 when one failed.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/stubs" "$tmp/packages"
# A stand-in package is a text file: "component IDENTIFIER VERSION", or
# anything else for a file that is no installer package.
cat >"$tmp/stubs/pkgutil" <<'STUB'
#!/bin/sh
[ "$1" = --expand ] || exit 1
read -r kind identifier version <"$2" || true
[ "$kind" = component ] || { echo "Error: could not open package for expansion: $2" >&2; exit 1; }
mkdir -p "$3/dorvane-component.pkg"
cat >"$3/dorvane-component.pkg/PackageInfo" <<XML
<?xml version="1.0" encoding="utf-8"?>
<pkg-info overwrite-permissions="true" relocatable="false" identifier="$identifier" postinstall-action="none"
  version="$version" format-version="2" generator-version="InstallCmds-842 (23A344)" install-location="/" auth="root">
    <payload numberOfFiles="5" installKBytes="220"/>
</pkg-info>
XML
: >"$3/Distribution"
STUB
chmod +x "$tmp/stubs/pkgutil"

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name | tag | project() version | package file name | package contents, or
# empty for no package | expected: "ok", or the words the one line must say
while IFS='|' read -r name tag project package contents expected; do
  copy=$tmp/tree
  rm -rf "$copy"
  mkdir -p "$copy/packaging/macos"
  sed "s/^project(dorvane VERSION [0-9.]*/project(dorvane VERSION $project/" "$src/CMakeLists.txt" >"$copy/CMakeLists.txt"
  cp "$src/packaging/macos/check-release-version.sh" "$copy/packaging/macos/"
  set -- "$tag"
  if [ -n "$package" ]; then
    printf '%s\n' "$contents" >"$tmp/packages/$package"
    set -- "$tag" "$tmp/packages/$package"
  fi
  status=0
  stderr=$(PATH="$tmp/stubs:$PATH" sh "$copy/packaging/macos/check-release-version.sh" "$@" 2>&1 >/dev/null </dev/null) || status=$?
  rm -f "$tmp/packages/"*
  if [ "$expected" = ok ]; then
    if [ "$status" = 0 ]; then pass "$name: $tag passes"; else fail "$name: $tag refused (exit $status): $stderr"; fi
  elif [ "$status" != 1 ]; then
    fail "$name: $tag exit $status, expected 1"
  else
    # BSD wc pads its count with spaces: compared as a number.
    case $stderr in *"$expected"*) said=1 ;; *) said=0 ;; esac
    if [ "$(printf '%s\n' "$stderr" | wc -l)" -ne 1 ] || [ "$said" = 0 ]; then
      fail "$name: refused without one line saying '$expected': $stderr"
    else
      pass "$name: refused: $stderr"
    fi
  fi
done <<'CASES'
matching tag|v1.0.7|1.0.7|||ok
matching tag and package|v1.0.7|1.0.7|Dorvane-1.0.7.pkg|component com.kestrow.dorvane 1.0.7|ok
two-digit parts|v1.10.12|1.10.12|||ok
tag ahead of the agent|v1.0.8|1.0.7|||tag v1.0.8 is version 1.0.8, but the agent is version 1.0.7
tag behind the agent|v1.0.6|1.0.7|||but the agent is version 1.0.7
two numbers|v1.0|1.0.7|||tag 'v1.0' is not a release tag
no v|1.0.7|1.0.7|||tag '1.0.7' is not a release tag
pre-release suffix|v1.0.7-rc1|1.0.7|||tag 'v1.0.7-rc1' is not a release tag
four numbers|v1.0.7.1|1.0.7|||tag 'v1.0.7.1' is not a release tag
letters for a number|v1.x.7|1.0.7|||tag 'v1.x.7' is not a release tag
package installs another version|v1.0.7|1.0.7|Dorvane-1.0.7.pkg|component com.kestrow.dorvane 1.0.6|installs com.kestrow.dorvane version 1.0.6
package named for another version|v1.0.7|1.0.7|Dorvane-1.0.6.pkg|component com.kestrow.dorvane 1.0.7|but the package is named Dorvane-1.0.6.pkg
package of something else|v1.0.7|1.0.7|Dorvane-1.0.7.pkg|component com.example.other 1.0.7|holds no com.kestrow.dorvane component
not a package|v1.0.7|1.0.7|Dorvane-1.0.7.pkg|garbage|cannot read
CASES

echo "== $failures failed"
[ "$failures" = 0 ]
