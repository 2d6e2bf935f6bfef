#!/bin/sh
# Checks that a release tag names the version this tree builds. The tag must
# be vX.Y.Z, and X.Y.Z must be the version in the top-level CMakeLists.txt
# (project(dorvane VERSION ...)): the one the agent prints in its -vx banner
# and the one build-pkg.sh gives the package unless told otherwise. Given
# the package built for the release, it also checks the version the package
# installs as (the version pkgutil --pkg-info reports once it is installed)
# and the version in its file name.
#
# usage: packaging/macos/check-release-version.sh TAG [PACKAGE]
# Exits 0 when they agree; 1, with one line saying what differs, when not.
# The package is read with pkgutil, so PACKAGE works on a Mac only.
set -eu

label=com.kestrow.dorvane
me=check-release-version.sh
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 TAG [PACKAGE]" >&2
  exit 2
fi
tag=$1
package=${2:-}

# Only three numbers: the banner and an installer package carry no more, so
# a tag like v1.0.7-rc1 could never equal them.
if ! printf '%s' "$tag" | grep -E -q -x 'v[0-9]+\.[0-9]+\.[0-9]+' || [ "$(printf '%s\n' "$tag" | wc -l)" -ne 1 ]; then
  echo "$me: tag '$tag' is not a release tag: release tags are vX.Y.Z (three numbers, no suffix), for example v1.0.7" >&2
  exit 1
fi
version=${tag#v}

project_version=$(sed -n 's/^project(dorvane VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
if [ "$project_version" != "$version" ]; then
  echo "$me: tag $tag is version $version, but the agent is version ${project_version:-(none found)} (project() in CMakeLists.txt, which its banner prints): set the version there, or tag v$project_version" >&2
  exit 1
fi

if [ -n "$package" ]; then
  name=$(basename "$package")
  if [ "$name" != "Dorvane-$version.pkg" ]; then
    echo "$me: tag $tag is version $version, but the package is named $name" >&2
    exit 1
  fi
  expanded=$(mktemp -d)
  trap 'rm -rf "$expanded"' EXIT
  if ! pkgutil --expand "$package" "$expanded/pkg" >/dev/null 2>&1; then
    echo "$me: cannot read $package (pkgutil --expand failed)" >&2
    exit 1
  fi
  # Each component's PackageInfo opens with <pkg-info identifier=... version=...>.
  carried=
  for info in "$expanded"/pkg/*.pkg/PackageInfo; do
    [ -f "$info" ] || continue
    attributes=$(tr '\n' ' ' <"$info" | sed -n 's/.*<pkg-info\([^>]*\)>.*/\1/p')
    case $attributes in
      *" identifier=\"$label\""*)
        carried=$(printf '%s\n' "$attributes" | sed -n 's/.*[[:space:]]version="\([^"]*\)".*/\1/p') ;;
    esac
  done
  if [ -z "$carried" ]; then
    echo "$me: $package holds no $label component with a version" >&2
    exit 1
  fi
  if [ "$carried" != "$version" ]; then
    echo "$me: tag $tag is version $version, but $package installs $label version $carried" >&2
    exit 1
  fi
fi

echo "$me: $tag agrees with the agent's version${package:+ and with $package}"
