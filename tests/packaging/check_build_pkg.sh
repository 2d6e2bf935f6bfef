#!/usr/bin/env bash
# Runs packaging/macos/build-pkg.sh, unchanged, on Linux with stand-ins for
# the Mac's tools (uname, cmake, lipo, codesign, pkgbuild, productbuild, ...)
# on PATH and checks that it signs a package only around a binary whose
# every slice is signed by a Developer ID with the hardened runtime and a
# secure timestamp, and that it refuses any other with one line before
# pkgbuild or productbuild run. Each case gets a private copy of the source
# tree. The script calls /usr/libexec/PlistBuddy by its path, so the run
# happens in private user and mount namespaces with a stand-in mounted there.
#
# usage: check_build_pkg.sh
# Exits 0 when every case passed, 1 when one failed, 77 (a CTest skip) when
# private namespaces cannot be made here.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)

if [[ ${1:-} != --inside ]]; then
  if ! unshare -rm true 2>/dev/null; then
    echo "SKIP: unshare -rm does not work here (user and mount namespaces are needed)"
    exit 77
  fi
  exec unshare -rm bash "$0" --inside
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

stubs=$tmp/stubs
mkdir -p "$stubs" "$tmp/libexec"
# Each stand-in notes its call in $CALLS and does what build-pkg.sh needs.
stub() { printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$1" "$2" >"$stubs/$1"; chmod +x "$stubs/$1"; }
stub uname 'echo Darwin'
stub sysctl 'echo 2'
stub lipo 'exit 0'
stub plutil 'exit 0'
stub pkgutil 'exit 0'
# configure writes the cache entry the script reads; --install puts the binary
# where DESTDIR says.
stub cmake '
case $1 in
  -S) while [ "$1" != -B ]; do shift; done
      mkdir -p "$2"
      echo "DORVANE_INSTALL_DIR:STRING=Library/Application Support/Kestrow/Dorvane" >"$2/CMakeCache.txt" ;;
  --install) mkdir -p "$DESTDIR/Library/Application Support/Kestrow/Dorvane"
      printf "binary" >"$DESTDIR/Library/Application Support/Kestrow/Dorvane/dorvane"
      chmod 0755 "$DESTDIR/Library/Application Support/Kestrow/Dorvane/dorvane" ;;
esac'
# --display prints what the real codesign prints for the signature that
# SIGNATURE_<arch> names: developer-id, no-runtime, no-timestamp, development,
# adhoc or unsigned.
stub codesign '
case $1 in --display) ;; *) exit 0 ;; esac
arch=$4
eval kind=\${SIGNATURE_$arch:-adhoc}
echo "Executable=$5" >&2
case $kind in
  unsigned) echo "$5: code object is not signed at all" >&2; exit 1 ;;
  adhoc) echo "CodeDirectory v=20400 size=1000 flags=0x20002(adhoc,linker-signed) hashes=28+0 location=embedded" >&2
    echo "Signature=adhoc" >&2; exit 0 ;;
  no-runtime) echo "CodeDirectory v=20500 size=1000 flags=0x0(none) hashes=28+7 location=embedded" >&2 ;;
  *) echo "CodeDirectory v=20500 size=1000 flags=0x10000(runtime) hashes=28+7 location=embedded" >&2 ;;
esac
echo "Signature size=9000" >&2
case $kind in
  development) echo "Authority=Apple Development: Pat Doe (ABCDE12345)" >&2
    echo "Authority=Apple Worldwide Developer Relations Certification Authority" >&2 ;;
  *) echo "Authority=Developer ID Application: Kestrow (TEAMID1234)" >&2
    echo "Authority=Developer ID Certification Authority" >&2 ;;
esac
echo "Authority=Apple Root CA" >&2
case $kind in
  no-timestamp) echo "Signed Time=16 Dec 2026 at 10:00:00" >&2 ;;
  *) echo "Timestamp=16 Dec 2026 at 10:00:00" >&2 ;;
esac
echo "TeamIdentifier=TEAMID1234" >&2'
stub pkgbuild 'for last; do :; done; : >"$last"'
stub productbuild '
for last; do :; done
case $1 in
  --synthesize) echo "<installer-gui-script><options hostArchitectures=\"arm64,x86_64\"/></installer-gui-script>" >"$last" ;;
  *) : >"$last" ;;
esac'
printf '#!/bin/sh\necho "PlistBuddy $*" >>"$CALLS"\necho "/Library/Application Support/Kestrow/Dorvane/dorvane"\n' \
  >"$tmp/libexec/PlistBuddy"
chmod +x "$tmp/libexec/PlistBuddy"
mount --bind "$tmp/libexec" /usr/libexec

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name | DEVELOPER_ID_APPLICATION | DEVELOPER_ID_INSTALLER | arm64 signature |
# x86_64 signature | expected: "signed" package, "unsigned" package, or the
# words the refusal must name
cases=(
  "release|Developer ID Application: Kestrow (TEAMID1234)|Developer ID Installer: Kestrow (TEAMID1234)|developer-id|developer-id|signed"
  "no application identity: the linker's ad hoc signature||Developer ID Installer: Kestrow (TEAMID1234)|adhoc|adhoc|lacks a Developer ID Application signature (it has: ad hoc)"
  "not signed at all||Developer ID Installer: Kestrow (TEAMID1234)|unsigned|unsigned|lacks a Developer ID Application signature (it has: none), the hardened runtime, a secure timestamp"
  "development identity|Apple Development: Pat Doe (ABCDE12345)|Developer ID Installer: Kestrow (TEAMID1234)|development|development|lacks a Developer ID Application signature (it has: Apple Development: Pat Doe (ABCDE12345))"
  "no hardened runtime|Developer ID Application: Kestrow (TEAMID1234)|Developer ID Installer: Kestrow (TEAMID1234)|no-runtime|no-runtime|lacks the hardened runtime;"
  "no secure timestamp|Developer ID Application: Kestrow (TEAMID1234)|Developer ID Installer: Kestrow (TEAMID1234)|no-timestamp|no-timestamp|lacks a secure timestamp;"
  "one slice ad hoc|Developer ID Application: Kestrow (TEAMID1234)|Developer ID Installer: Kestrow (TEAMID1234)|developer-id|adhoc|its x86_64 slice lacks a Developer ID"
  "unsigned package for trying out|||adhoc|adhoc|unsigned"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name app installer arm64 x86_64 expected <<<"$entry"
  copy=$tmp/case
  rm -rf "$copy"
  mkdir -p "$copy/packaging"
  cp "$src/CMakeLists.txt" "$copy/"
  cp -R "$src/packaging/macos" "$copy/packaging/"
  export CALLS=$tmp/calls
  : >"$CALLS"
  status=0
  stderr=$(env PATH="$stubs:$PATH" DEVELOPER_ID_APPLICATION="$app" DEVELOPER_ID_INSTALLER="$installer" \
    SIGNATURE_arm64="$arm64" SIGNATURE_x86_64="$x86_64" \
    sh "$copy/packaging/macos/build-pkg.sh" 2>&1 >/dev/null) || status=$?
  product=$copy/build-pkg/Dorvane-$(sed -n 's/^project(dorvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt").pkg
  packaged=$(grep -c -E '^(pkgbuild|productbuild) ' "$CALLS" || true)
  case $expected in
    signed | unsigned)
      if [[ $status != 0 || ! -f $product ]]; then
        fail "$name: no package built (exit $status): $stderr"
      elif [[ $expected == signed ]] && ! grep -q '^productbuild --distribution .* --sign Developer ID Installer' "$CALLS"; then
        fail "$name: the package was not signed"
      elif [[ $expected == unsigned ]] && grep -q -- '--sign' <(grep '^productbuild' "$CALLS"); then
        fail "$name: the package was signed"
      else
        pass "$name: $expected package built"
      fi ;;
    *)
      refusals=$(grep -c '^build-pkg.sh: not signing' <<<"$stderr" || true)
      if [[ $status == 0 ]]; then
        fail "$name: accepted (a package around this binary would fail notarization)"
      elif [[ $packaged != 0 || -e $product ]]; then
        fail "$name: refused only after pkgbuild or productbuild ran"
      elif [[ $refusals != 1 || $stderr != *"$expected"* ]]; then
        fail "$name: refused without one line saying '$expected':"
        echo "$stderr"
      else
        pass "$name: refused before packaging: $(grep '^build-pkg.sh: not signing' <<<"$stderr")"
      fi ;;
  esac
done

echo "== $failures failed"
((failures == 0))
