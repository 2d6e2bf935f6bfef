#!/bin/sh
# Checks cmake/BuiltInValues.cmake in a small project of its own: that a
# build which takes a value's default counts as a default build, whatever
# that default says (a slip in it must meet the check of the documented
# values, not skip it), and that a value given to CMake (-D, typed or not,
# an initial cache) counts as chosen, even when it equals the default, on
# every reconfigure until the entry is removed.
#
# usage: check_built_in_values.sh
# Exits 0 when every case passed, 1 when one failed.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The project's one value, TOY_HOST, defaults to $1; each configure writes
# "<value> <is default>" to seen.txt in the build folder.
write_project() {
  mkdir -p "$tmp/project"
  cat >"$tmp/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(toy NONE)
include("$src/cmake/BuiltInValues.cmake")
dorvane_built_in_value(TOY_HOST "$1" "Host the toy reports to")
dorvane_built_in_value_is_default(TOY_HOST is_default)
file(WRITE "\${CMAKE_BINARY_DIR}/seen.txt" "\${TOY_HOST} \${is_default}")
CMAKE
}
printf 'set(TOY_HOST "from-initial-cache" CACHE STRING "")\n' >"$tmp/initial-cache.cmake"

# One case a line, its fields apart by " | ": name; then configures of one
# build folder, in order, each "DEFAULT ARGUMENT => VALUE IS_DEFAULT"
# (ARGUMENT "-" for none): the project's default at that configure, what is
# given to cmake, and what the project must see. The table is at the end.
failures=0
serial=0
while IFS= read -r row; do
  name=${row%% | *}
  rest=${row#* | }
  serial=$((serial + 1))
  build=$tmp/build$serial
  ok=1
  step=0
  while [ -n "$rest" ]; do
    configure=${rest%% | *}
    case $rest in *" | "*) rest=${rest#* | } ;; *) rest= ;; esac
    step=$((step + 1))
    read -r default argument _ want_value want_default <<CONFIGURE
$configure
CONFIGURE
    write_project "$default"
    # The argument, or none; ${1+"$@"}: the Mac's sh (bash 3.2) takes an
    # empty "$@" for an unset variable under set -u.
    if [ "$argument" = - ]; then set --; given="no arguments"; else set -- "$argument"; given=$argument; fi
    if ! output=$(cmake -S "$tmp/project" -B "$build" ${1+"$@"} 2>&1 </dev/null); then
      echo "FAIL $name: configure $step ($given) failed: $output"
      ok=0
      break
    fi
    seen=$(cat "$build/seen.txt")
    if [ "$seen" != "$want_value $want_default" ]; then
      echo "FAIL $name: configure $step (default $default, $given) sees '$seen', want '$want_value $want_default'"
      ok=0
      break
    fi
  done
  if [ "$ok" = 1 ]; then echo "ok $name"; else failures=$((failures + 1)); fi
done <<CASES
a default build | good - => good true
a slip in the default is still the default | good.cmo - => good.cmo true
-D | good -DTOY_HOST=other => other false
-D with the default's own value | good -DTOY_HOST=good => good false
-D typed | good -DTOY_HOST:STRING=good => good false
an initial cache | good -C$tmp/initial-cache.cmake => from-initial-cache false
-D, then reconfigured without it: still the user's | good -DTOY_HOST=other => other false | good - => other false | good - => other false
a default build given -D on a reconfigure | good - => good true | good -DTOY_HOST=other => other false | good - => other false
a chosen value removed: the default again | good -DTOY_HOST=other => other false | good -UTOY_HOST => good true
the default changed under a build: the build keeps the one it took; a new one takes the new | good - => good true | better - => good true | better -UTOY_HOST => better true
CASES
echo "== $failures failed"
[ "$failures" = 0 ]
