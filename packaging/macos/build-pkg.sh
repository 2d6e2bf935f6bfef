#!/bin/sh
# Builds the macOS installer package for the agent: a universal (arm64 and
# x86_64) release binary, installed by a LaunchDaemon, as
# build-pkg/Dorvane-<version>.pkg in the source tree.
#
# usage: packaging/macos/build-pkg.sh [--version X.Y.Z] [-DNAME=VALUE ...]
#
# The version defaults to the one in the top-level CMakeLists.txt; -D options
# go to CMake (for example -DDORVANE_SERVER_HOST=...) and are not kept for
# the next run. Signing and notarizing are optional:
#   DEVELOPER_ID_APPLICATION  identity that signs the binary (hardened runtime)
#   DEVELOPER_ID_INSTALLER    identity that signs the package; set, the script
#                             refuses a binary that is not Developer ID signed
#   NOTARY_KEYCHAIN_PROFILE   notarytool profile (xcrun notarytool
#                             store-credentials): the signed package is
#                             notarized, stapled and assessed
#   NOTARY_KEYCHAIN           keychain that holds the profile, when it is not
#                             the default one
# Whatever it builds, the package's SHA-256 is written beside it, as
# Dorvane-<version>.pkg.sha256 in the form `shasum -a 256 -c` reads.
set -eu

usage() {
  echo "usage: $0 [--version X.Y.Z] [-DNAME=VALUE ...]" >&2
  exit "${1:-2}"
}

if [ "$(uname -s)" != Darwin ]; then
  echo "build-pkg.sh: the installer package can only be built on macOS (needs pkgbuild, productbuild and Apple's compilers); this is $(uname -s)" >&2
  exit 1
fi

label=com.kestrow.dorvane
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

version=
while [ $# -gt 0 ]; do
  case $1 in
    --version) [ $# -ge 2 ] || usage; version=$2; shift 2 ;;
    --version=*) version=${1#--version=}; shift ;;
    -h|--help) usage 0 ;;
    -D*) break ;;
    *) usage ;;
  esac
done
for arg in "$@"; do
  case $arg in -D*) ;; *) usage ;; esac
done

# Apple notarizes only a signed package; an unsigned one would be turned
# down after the upload.
if [ -n "${NOTARY_KEYCHAIN_PROFILE:-}" ] && [ -z "${DEVELOPER_ID_INSTALLER:-}" ]; then
  echo "build-pkg.sh: NOTARY_KEYCHAIN_PROFILE is set but DEVELOPER_ID_INSTALLER is not: only a signed package can be notarized; set both signing identities, or unset NOTARY_KEYCHAIN_PROFILE for an unsigned package" >&2
  exit 1
fi

project_version=$(sed -n 's/^project(dorvane VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$project_version" ] || { echo "build-pkg.sh: no version found in $src/CMakeLists.txt" >&2; exit 1; }
if [ -z "$version" ]; then
  version=$project_version
elif [ "$version" != "$project_version" ]; then
  echo "build-pkg.sh: note: package version $version differs from the agent's own $project_version" >&2
fi

work=$src/build-pkg
build=$work/cmake
staging=$work/root
scripts=$work/scripts
component=$work/dorvane-component.pkg
product=$work/Dorvane-$version.pkg

umask 022
# The CMake build starts afresh: a -D from an earlier run (a local server's
# host for a test package, say) must not carry over into this package.
rm -rf "$build" "$staging" "$scripts" "$component" "$product" "$product.sha256" \
  "$work/distribution.xml" "$work/requirements.plist" "$work/notary"
mkdir -p "$work"

echo "== configure and build (universal, release)"
# CMake 4 names no SDK by default, and whether the compiler finds one alone
# is not documented: the one the Xcode tools select is named.
sdk=$(xcrun --show-sdk-path) || {
  echo "build-pkg.sh: xcrun --show-sdk-path names no macOS SDK; install Xcode or its command line tools (xcode-select --install)" >&2
  exit 1
}
cmake -S "$src" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_OSX_SYSROOT="$sdk" \
  -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64" \
  -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0 \
  -DDORVANE_BUILD_TESTS=OFF \
  "$@"
cmake --build "$build" --config Release --target dorvane --parallel "$(sysctl -n hw.ncpu)"

echo "== stage"
DESTDIR=$staging cmake --install "$build" --config Release --prefix /
# The staging root stands for / in the payload.
chmod 0755 "$staging"
install_dir=$(sed -n 's/^DORVANE_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
binary="$staging/$install_dir/dorvane"
[ -x "$binary" ] || { echo "build-pkg.sh: $binary was not installed" >&2; exit 1; }
lipo "$binary" -verify_arch arm64 x86_64

# The job definition names the binary by its installed path; the two must agree.
plist_program=$(/usr/libexec/PlistBuddy -c 'Print :ProgramArguments:0' "$here/$label.plist")
if [ "$plist_program" != "/$install_dir/dorvane" ]; then
  echo "build-pkg.sh: $label.plist starts $plist_program but the binary installs to /$install_dir/dorvane" >&2
  exit 1
fi

if [ -n "${DEVELOPER_ID_APPLICATION:-}" ]; then
  echo "== sign binary"
  codesign --force --options runtime --timestamp --identifier "$label" \
    --sign "$DEVELOPER_ID_APPLICATION" "$binary"
  codesign --verify --strict --verbose=2 "$binary"
fi

# Notarization accepts only code signed by a Developer ID, with the hardened
# runtime and a secure timestamp, and says so only after the upload. A signed
# package is headed there, so it is refused here, before pkgbuild, around a
# binary any slice of which falls short (the linker's ad hoc signature
# included). An unsigned package, for trying out, takes the binary as it is.
if [ -n "${DEVELOPER_ID_INSTALLER:-}" ]; then
  for arch in arm64 x86_64; do
    signature=$(codesign --display --verbose=2 --architecture "$arch" "$binary" 2>&1) || true
    authority=$(printf '%s\n' "$signature" | sed -n 's/^Authority=//p' | head -n 1)
    if printf '%s\n' "$signature" | grep -q '^Signature=adhoc'; then
      authority="ad hoc"
    fi
    missing=
    case $authority in
      "Developer ID Application: "*) ;;
      *) missing="a Developer ID Application signature (it has: ${authority:-none})" ;;
    esac
    printf '%s\n' "$signature" | grep -q '^CodeDirectory .*flags=[^ ]*runtime' ||
      missing="${missing:+$missing, }the hardened runtime"
    printf '%s\n' "$signature" | grep -q '^Timestamp=' ||
      missing="${missing:+$missing, }a secure timestamp"
    if [ -n "$missing" ]; then
      echo "build-pkg.sh: not signing a package around $binary: its $arch slice lacks $missing; set DEVELOPER_ID_APPLICATION to a Developer ID Application identity, or unset DEVELOPER_ID_INSTALLER for an unsigned package" >&2
      exit 1
    fi
  done
fi

mkdir -p "$staging/Library/LaunchDaemons"
plutil -lint "$here/$label.plist"
cp "$here/$label.plist" "$staging/Library/LaunchDaemons/$label.plist"
chmod 0644 "$staging/Library/LaunchDaemons/$label.plist"

mkdir -p "$scripts"
cp "$here/preinstall" "$here/postinstall" "$scripts/"
chmod 0755 "$scripts/preinstall" "$scripts/postinstall"

echo "== component package"
pkgbuild --root "$staging" --scripts "$scripts" \
  --identifier "$label" --version "$version" \
  --install-location / --ownership recommended \
  "$component"

# The product runs on either architecture natively and needs macOS 12.
# Without hostArchitectures in the distribution, Installer on Apple silicon
# asks for Rosetta before it runs the scripts.
cat > "$work/requirements.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>arch</key>
	<array>
		<string>arm64</string>
		<string>x86_64</string>
	</array>
	<key>os</key>
	<array>
		<string>12.0</string>
	</array>
</dict>
</plist>
PLIST
productbuild --synthesize --product "$work/requirements.plist" \
  --package "$component" "$work/distribution.xml"
if ! grep -q hostArchitectures "$work/distribution.xml"; then
  sed -i '' 's|<options |<options hostArchitectures="arm64,x86_64" |' "$work/distribution.xml"
fi
grep -q hostArchitectures "$work/distribution.xml" || {
  echo "build-pkg.sh: could not declare the host architectures in $work/distribution.xml" >&2
  exit 1
}

echo "== product archive"
if [ -n "${DEVELOPER_ID_INSTALLER:-}" ]; then
  productbuild --distribution "$work/distribution.xml" --package-path "$work" \
    --sign "$DEVELOPER_ID_INSTALLER" --timestamp "$product"
  pkgutil --check-signature "$product"
else
  productbuild --distribution "$work/distribution.xml" --package-path "$work" "$product"
  echo "build-pkg.sh: package is unsigned (set DEVELOPER_ID_INSTALLER to sign it)" >&2
fi

if [ -n "${NOTARY_KEYCHAIN_PROFILE:-}" ]; then
  echo "== notarize"
  notary=$work/notary
  mkdir -p "$notary"
  # The profile's name is all that goes on the command line; the credentials
  # stay in the keychain.
  set -- --keychain-profile "$NOTARY_KEYCHAIN_PROFILE"
  if [ -n "${NOTARY_KEYCHAIN:-}" ]; then
    set -- "$@" --keychain "$NOTARY_KEYCHAIN"
  fi
  # notarytool's exit status alone does not tell an accepted submission from
  # a rejected one, so the verdict is read from what it reports.
  xcrun notarytool submit "$product" "$@" --wait --output-format plist \
    >"$notary/submission.plist" 2>"$notary/submit.err" || true
  submission_id=$(plutil -extract id raw -o - "$notary/submission.plist" 2>/dev/null) || submission_id=
  status=$(plutil -extract status raw -o - "$notary/submission.plist" 2>/dev/null) || status=
  if [ -z "$submission_id" ]; then
    echo "build-pkg.sh: notarytool did not take $product for notarization: $(tr '\n' ' ' <"$notary/submit.err")(its output is in $notary)" >&2
    exit 1
  fi
  if [ "$status" != Accepted ]; then
    log=$notary/$submission_id.json
    if xcrun notarytool log "$submission_id" "$@" "$log" >/dev/null 2>&1; then
      where="its log is in $log"
    else
      where="its log could not be fetched (xcrun notarytool log $submission_id $*)"
    fi
    echo "build-pkg.sh: notarization of $product was not accepted: submission $submission_id is ${status:-without a status}; $where" >&2
    exit 1
  fi
  echo "notarized: submission $submission_id accepted"

  echo "== staple"
  if ! stapled=$(xcrun stapler staple "$product" 2>&1); then
    echo "build-pkg.sh: stapling the notarization ticket to $product failed (submission $submission_id was accepted): $(printf '%s' "$stapled" | tr '\n' ' ')" >&2
    exit 1
  fi
  assessment=$(spctl --assess --type install -vv "$product" 2>&1) || {
    echo "build-pkg.sh: Gatekeeper refuses the stapled $product: $(printf '%s' "$assessment" | tr '\n' ' ')" >&2
    exit 1
  }
  case $assessment in
    *"source=Notarized Developer ID"*) printf '%s\n' "$assessment" ;;
    *) echo "build-pkg.sh: Gatekeeper does not see $product as notarized: $(printf '%s' "$assessment" | tr '\n' ' ')" >&2
       exit 1 ;;
  esac
fi

# After stapling, which changes the file. The name is relative, so the
# checksum checks the package wherever the two are downloaded to together.
(cd "$work" && shasum -a 256 "$(basename "$product")") >"$product.sha256.tmp"
mv "$product.sha256.tmp" "$product.sha256"
cat "$product.sha256"

echo "== done: $product"
