#!/bin/sh
# Builds the macOS installer package for the agent: a universal (arm64 and
# x86_64) release binary, installed by a LaunchDaemon, as
# build-pkg/Dorvane-<version>.pkg in the source tree.
#
# usage: packaging/macos/build-pkg.sh [--version X.Y.Z] [-DNAME=VALUE ...]
#
# The version defaults to the one in the top-level CMakeLists.txt; -D options
# go to CMake (for example -DDORVANE_SERVER_HOST=...). Signing is optional:
#   DEVELOPER_ID_APPLICATION  identity that signs the binary (hardened runtime)
#   DEVELOPER_ID_INSTALLER    identity that signs the package; set, the script
#                             refuses a binary that is not Developer ID signed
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
rm -rf "$staging" "$scripts" "$component" "$product" "$work/distribution.xml" "$work/requirements.plist"
mkdir -p "$work"

echo "== configure and build (universal, release)"
cmake -S "$src" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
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

echo "== done: $product"
