#!/usr/bin/env bash
# Runs packaging/macos/build-pkg.sh, unchanged, on Linux with stand-ins for
# the Mac's tools (uname, cmake, lipo, codesign, pkgbuild, productbuild,
# xcrun, spctl, shasum, ...) on PATH and checks
#  - that it signs the binary with the hardened runtime and a secure
#    timestamp, and a package only around a binary whose every slice is
#    signed by a Developer ID so, refusing any other with one line before
#    pkgbuild or productbuild run;
#  - that with NOTARY_KEYCHAIN_PROFILE it notarizes the signed package,
#    staples the ticket and has Gatekeeper assess the result, refusing with
#    one line (naming the submission and its fetched log) at the first step
#    that fails, and refuses the profile for an unsigned package before
#    building anything; without the profile it never calls notarytool,
#    stapler or spctl;
#  - that it configures with the SDK `xcrun --show-sdk-path` names;
#  - that the SHA-256 it writes beside the package checks the final file.
# Each case gets a private copy of the source tree. The script calls
# /usr/libexec/PlistBuddy by its path, so the run happens in private user
# and mount namespaces with a stand-in mounted there.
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
stub pkgutil 'exit 0'
# -extract KEY raw -o - FILE prints the string under KEY in an XML property
# list written one element a line, as the stand-in notarytool writes it.
stub plutil '
case $1 in -extract) ;; *) exit 0 ;; esac
value=$(sed -n "/^<key>$2<\/key>\$/{n;s/^<string>\(.*\)<\/string>\$/\1/p;}" "$6")
[ -n "$value" ] && echo "$value"'
stub shasum '[ "$1 $2" = "-a 256" ] || exit 2; shift 2; exec sha256sum "$@"'
# configure must name the SDK xcrun selects, and writes the cache entry the
# script reads; --install puts the binary where DESTDIR says.
stub cmake '
case $1 in
  -S) sysroot=
      for arg; do [ "$arg" = "-DCMAKE_OSX_SYSROOT=$SDK" ] && sysroot=named; done
      [ -n "$sysroot" ] || { echo "cmake stand-in: configured without -DCMAKE_OSX_SYSROOT=$SDK: $*" >&2; exit 1; }
      while [ "$1" != -B ]; do shift; done
      mkdir -p "$2"
      echo "DORVANE_INSTALL_DIR:STRING=Library/Application Support/Kestrow/Dorvane" >"$2/CMakeCache.txt" ;;
  --install) mkdir -p "$DESTDIR/Library/Application Support/Kestrow/Dorvane"
      printf "binary" >"$DESTDIR/Library/Application Support/Kestrow/Dorvane/dorvane"
      chmod 0755 "$DESTDIR/Library/Application Support/Kestrow/Dorvane/dorvane" ;;
esac'
# --display prints what the real codesign prints for the signature that
# SIGNATURE_<arch> names: developer-id, no-runtime, no-timestamp, development,
# adhoc or unsigned.
#
# A signing call must carry what notarization asks for: the hardened runtime,
# a secure timestamp, the identity in DEVELOPER_ID_APPLICATION, the staged
# binary. Any other is refused, as a real build would later be.
stub codesign '
case $1 in
  --display) ;;
  --verify) exit 0 ;;
  *) runtime= timestamp= identity= path=
     while [ $# -gt 0 ]; do
       case $1 in
         --options) runtime=$2; shift ;;
         --timestamp) timestamp=yes ;;
         --sign) identity=$2; shift ;;
         --identifier) shift ;;
         --force) ;;
         -*) echo "codesign stand-in: unexpected option $1" >&2; exit 1 ;;
         *) path=$1 ;;
       esac
       shift
     done
     case ,$runtime, in *,runtime,*) ;; *) echo "codesign stand-in: signed without --options runtime" >&2; exit 1 ;; esac
     [ "$timestamp" = yes ] || { echo "codesign stand-in: signed without --timestamp" >&2; exit 1; }
     [ "$identity" = "$DEVELOPER_ID_APPLICATION" ] || { echo "codesign stand-in: signed as \"$identity\"" >&2; exit 1; }
     case $path in
       */build-pkg/root/"Library/Application Support/Kestrow/Dorvane/dorvane") exit 0 ;;
       *) echo "codesign stand-in: signed $path, not the staged binary" >&2; exit 1 ;;
     esac ;;
esac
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
# A signing productbuild must ask for a secure timestamp and sign as
# DEVELOPER_ID_INSTALLER.
stub productbuild '
for last; do :; done
case $1 in
  --synthesize) echo "<installer-gui-script><options hostArchitectures=\"arm64,x86_64\"/></installer-gui-script>" >"$last"; exit 0 ;;
esac
case " $* " in
  *" --sign "*)
    case " $* " in *" --sign $DEVELOPER_ID_INSTALLER --timestamp "*) ;;
      *) echo "productbuild stand-in: signing without --timestamp, or not as DEVELOPER_ID_INSTALLER: $*" >&2; exit 1 ;;
    esac ;;
esac
printf "product archive\n" >"$last"'
# notarytool's verdict on a submission is NOTARY: Accepted, Invalid, or
# refused (no submission at all: bad credentials). stapler appends a ticket
# to the package when STAPLER is ok, fails when it is fails, and adds nothing
# while reporting success when it is silent.
# The keychain named after --keychain must arrive as one argument.
stub xcrun '
previous=
for arg; do
  if [ "$previous" = --keychain ] && [ "$arg" != "$NOTARY_KEYCHAIN" ]; then
    echo "xcrun stand-in: --keychain $arg, not $NOTARY_KEYCHAIN" >&2; exit 1
  fi
  previous=$arg
done
case "$1 $2" in
  "--show-sdk-path ") echo "$SDK" ;;
  "notarytool submit")
    echo "Conducting pre-submission checks for $(basename "$3") and initiating connection to the Apple notary service..." >&2
    if [ "$NOTARY" = refused ]; then
      echo "Error: HTTP status code: 401. Unable to authenticate. Invalid credentials." >&2; exit 69
    fi
    printf "%s\n" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" "<plist version=\"1.0\">" "<dict>" \
      "<key>id</key>" "<string>6f0e1d52-3c8b-4f2a-9d1e-0a7b5c4d3e21</string>" \
      "<key>message</key>" "<string>Processing complete</string>" \
      "<key>status</key>" "<string>$NOTARY</string>" "</dict>" "</plist>" ;;
  "notarytool log")
    for last; do :; done
    echo "{\"status\": \"$NOTARY\", \"issues\": [{\"message\": \"The binary is not signed with a valid Developer ID certificate.\"}]}" >"$last" ;;
  "stapler staple")
    case $STAPLER in
      ok) printf "ticket\n" >>"$3"; echo "The staple and validate action worked!" ;;
      silent) echo "The staple and validate action worked!" ;;
      *) echo "CloudKit query for $(basename "$3") failed due to \"Record not found\"." >&2
         echo "The staple and validate action failed! Error 65." >&2; exit 65 ;;
    esac ;;
  *) echo "xcrun stand-in: unexpected call: $*" >&2; exit 1 ;;
esac'
# Gatekeeper accepts the package once a ticket is stapled to it.
stub spctl '
for last; do :; done
if grep -q "^ticket$" "$last"; then
  echo "$last: accepted" >&2; echo "source=Notarized Developer ID" >&2
  echo "origin=Developer ID Installer: Kestrow (TEAMID1234)" >&2
else
  echo "$last: rejected" >&2; echo "source=Unnotarized Developer ID" >&2; exit 3
fi'
printf '#!/bin/sh\necho "PlistBuddy $*" >>"$CALLS"\necho "/Library/Application Support/Kestrow/Dorvane/dorvane"\n' \
  >"$tmp/libexec/PlistBuddy"
chmod +x "$tmp/libexec/PlistBuddy"
mount --bind "$tmp/libexec" /usr/libexec

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version=$(sed -n 's/^project(dorvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
copy=$tmp/case
product=$copy/build-pkg/Dorvane-$version.pkg
export CALLS=$tmp/calls
# Where xcrun --show-sdk-path says the SDK is; an Xcode named with a space.
export SDK="/Applications/Xcode 16.4.app/Contents/Developer/Platforms/MacOSX.platform/Developer/SDKs/MacOSX15.5.sdk"

# Runs build-pkg.sh on a fresh copy of the source tree with the signing
# identities, the signatures codesign --display shows, the notary profile and
# its keychain and the notary's and stapler's behaviour given; sets status
# and stderr.
build() {
  local app=$1 installer=$2 arm64=$3 x86_64=$4 profile=$5 keychain=$6 notary=$7 stapler=$8
  rm -rf "$copy"
  mkdir -p "$copy/packaging"
  cp "$src/CMakeLists.txt" "$copy/"
  cp -R "$src/packaging/macos" "$copy/packaging/"
  : >"$CALLS"
  status=0
  stderr=$(env PATH="$stubs:$PATH" DEVELOPER_ID_APPLICATION="$app" DEVELOPER_ID_INSTALLER="$installer" \
    SIGNATURE_arm64="$arm64" SIGNATURE_x86_64="$x86_64" \
    NOTARY_KEYCHAIN_PROFILE="$profile" NOTARY_KEYCHAIN="$keychain" NOTARY="$notary" STAPLER="$stapler" \
    sh "$copy/packaging/macos/build-pkg.sh" 2>&1 >/dev/null) || status=$?
}

# Fails the case unless the package was built and its .sha256 checks it as
# it ended up (stapled or not), from the folder they lie in.
built() {
  local name=$1
  if [[ $status != 0 || ! -f $product ]]; then
    fail "$name: no package built (exit $status): $stderr"
  elif [[ ! -f $product.sha256 ]]; then
    fail "$name: no $(basename "$product").sha256 beside the package"
  elif ! (cd "$(dirname "$product")" && sha256sum --quiet --strict -c "$(basename "$product").sha256"); then
    fail "$name: $(basename "$product").sha256 does not check the package: $(cat "$product.sha256")"
  else
    return 0
  fi
  return 1
}

# Fails the case unless build-pkg.sh refused with exactly one line that
# starts with `prefix` and says `expected`, and left no checksum behind.
refused() {
  local name=$1 prefix=$2 expected=$3 lines
  lines=$(grep -c "^build-pkg.sh: $prefix" <<<"$stderr" || true)
  if [[ $status == 0 ]]; then
    fail "$name: accepted"
  elif [[ -e $product.sha256 ]]; then
    fail "$name: refused, yet a checksum was written for the package"
  elif [[ $lines != 1 || $stderr != *"$expected"* ]]; then
    fail "$name: refused without one line saying '$expected':"
    echo "$stderr"
  else
    return 0
  fi
  return 1
}

developer_id_app="Developer ID Application: Kestrow (TEAMID1234)"
developer_id_installer="Developer ID Installer: Kestrow (TEAMID1234)"

# name | DEVELOPER_ID_APPLICATION | DEVELOPER_ID_INSTALLER | arm64 signature |
# x86_64 signature | expected: "signed" package, "unsigned" package, or the
# words the refusal must name
cases=(
  "release|$developer_id_app|$developer_id_installer|developer-id|developer-id|signed"
  "no application identity: the linker's ad hoc signature||$developer_id_installer|adhoc|adhoc|lacks a Developer ID Application signature (it has: ad hoc)"
  "not signed at all||$developer_id_installer|unsigned|unsigned|lacks a Developer ID Application signature (it has: none), the hardened runtime, a secure timestamp"
  "development identity|Apple Development: Pat Doe (ABCDE12345)|$developer_id_installer|development|development|lacks a Developer ID Application signature (it has: Apple Development: Pat Doe (ABCDE12345))"
  "no hardened runtime|$developer_id_app|$developer_id_installer|no-runtime|no-runtime|lacks the hardened runtime;"
  "no secure timestamp|$developer_id_app|$developer_id_installer|no-timestamp|no-timestamp|lacks a secure timestamp;"
  "one slice ad hoc|$developer_id_app|$developer_id_installer|developer-id|adhoc|its x86_64 slice lacks a Developer ID"
  "unsigned package for trying out|||adhoc|adhoc|unsigned"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name app installer arm64 x86_64 expected <<<"$entry"
  build "$app" "$installer" "$arm64" "$x86_64" "" "" "" ""
  packaged=$(grep -c -E '^(pkgbuild|productbuild) ' "$CALLS" || true)
  case $expected in
    signed | unsigned)
      if ! built "$name"; then
        :
      elif [[ $expected == signed ]] && ! grep -q "^productbuild --distribution .* --sign $developer_id_installer --timestamp" "$CALLS"; then
        fail "$name: the package was not signed"
      elif [[ $expected == unsigned ]] && grep -q -- '--sign' <(grep '^productbuild' "$CALLS"); then
        fail "$name: the package was signed"
      elif grep -q -E '^(xcrun (notarytool|stapler)|spctl) ' "$CALLS"; then
        fail "$name: notarytool, stapler or spctl called without NOTARY_KEYCHAIN_PROFILE"
      else
        pass "$name: $expected package built, its checksum beside it, no notarization"
      fi ;;
    *)
      if ! refused "$name" "not signing" "$expected"; then
        :
      elif [[ $packaged != 0 || -e $product ]]; then
        fail "$name: refused only after pkgbuild or productbuild ran"
      else
        pass "$name: refused before packaging: $(grep '^build-pkg.sh: not signing' <<<"$stderr")"
      fi ;;
  esac
done

# Notarization, for a package signed as in "release" above.
# name | NOTARY_KEYCHAIN_PROFILE | NOTARY_KEYCHAIN | DEVELOPER_ID_INSTALLER |
# notary's verdict | stapler | expected: "notarized", or the last step called
# and the words the one refusal line must say
submission=6f0e1d52-3c8b-4f2a-9d1e-0a7b5c4d3e21
notary_log=build-pkg/notary/$submission.json
cases=(
  "accepted|kestrow-notary||$developer_id_installer|Accepted|ok|notarized"
  "accepted, the profile in another keychain|dorvane-release|/tmp/release keychain.keychain-db|$developer_id_installer|Accepted|ok|notarized"
  "rejected, its log fetched|kestrow-notary||$developer_id_installer|Invalid|ok|notarytool log|notarization of $copy/build-pkg/Dorvane-$version.pkg was not accepted: submission $submission is Invalid; its log is in $copy/$notary_log"
  "credentials refused|kestrow-notary||$developer_id_installer|refused|ok|notarytool submit|notarytool did not take $product for notarization: Conducting pre-submission checks for Dorvane-$version.pkg and initiating connection to the Apple notary service... Error: HTTP status code: 401. Unable to authenticate."
  "stapler failing|kestrow-notary||$developer_id_installer|Accepted|fails|stapler staple|stapling the notarization ticket to $product failed (submission $submission was accepted): CloudKit query"
  "stapled without a ticket|kestrow-notary||$developer_id_installer|Accepted|silent|spctl|Gatekeeper refuses the stapled $product: $product: rejected source=Unnotarized Developer ID"
  "profile for an unsigned package|kestrow-notary|||Accepted|ok|none|NOTARY_KEYCHAIN_PROFILE is set but DEVELOPER_ID_INSTALLER is not"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name profile keychain installer verdict stapler last expected <<<"$entry"
  build "$developer_id_app" "$installer" developer-id developer-id "$profile" "$keychain" "$verdict" "$stapler"
  steps=$(grep -E '^(xcrun (notarytool|stapler)|spctl) ' "$CALLS" | cut -d' ' -f1-3 | sed 's/^spctl .*/spctl/; s/^xcrun //' | tr '\n' ',' || true)
  if [[ $last == notarized ]]; then
    if ! built "$name"; then
      :
    elif [[ $steps != "notarytool submit,stapler staple,spctl," ]]; then
      fail "$name: expected submit, staple, assess in that order; called: $steps"
    elif ! grep -q -x -F "xcrun notarytool submit $product --keychain-profile $profile${keychain:+ --keychain $keychain} --wait --output-format plist" "$CALLS"; then
      fail "$name: submitted otherwise than the signed package, with the profile, waiting: $(grep 'notarytool submit' "$CALLS")"
    elif ! grep -q -x "spctl --assess --type install -vv $product" "$CALLS"; then
      fail "$name: Gatekeeper not asked to assess the package for installation"
    else
      pass "$name: submitted, stapled, assessed, checksum of the stapled package beside it"
    fi
  elif ! refused "$name" "" "$expected"; then
    :
  elif [[ $last == none && -n $(grep -E '^(cmake|xcrun|spctl) ' "$CALLS") ]]; then
    fail "$name: refused only after building or notarizing: $(tr '\n' ';' <"$CALLS")"
  elif [[ $last != none && $steps != *"$last," ]]; then
    fail "$name: expected no step after $last; called: $steps"
  elif [[ $last == "notarytool log" && ! -s $copy/$notary_log ]]; then
    fail "$name: the refusal names $notary_log, but the log is not there"
  else
    pass "$name: refused: $stderr"
  fi
done

echo "== $failures failed"
((failures == 0))
