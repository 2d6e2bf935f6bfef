#!/bin/sh
# Portability guard: what a macOS compile cannot catch. The macOS stage
# (40-macos.sh) compiles the agent and its unit tests for the Mac, so Linux-
# only calls and constants that macOS lacks fail there; this fails when
# product code under agent/ uses what compiles on the Mac but behaves
# differently there (Linux-only paths such as /proc, MSG_NOSIGNAL) outside a
# branch macOS never compiles, or when a Mac-only seam whose absence would
# compile just as well has gone (SO_NOSIGPIPE on the report socket,
# POSIX_SPAWN_CLOEXEC_DEFAULT for the probe's child). tools/portability_check.py
# says which is which. Checks the checker first, on fixtures whose faults are
# known.
set -eu
cd "$(dirname "$0")/../.."
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "portability: python3 is needed (sh tools/bootstrap installs it)" >&2
  exit 1
fi
check() { "$python" tools/portability_check.py "$@"; }
fixtures=tests/portability

# 1. The checker reports exactly the lines the fixture marks "// flagged".
expected=$(grep -n '// flagged' "$fixtures/violating.cc" | cut -d: -f1 | tr '\n' ' ')
if report=$(check "$fixtures/violating.cc"); then
  echo "portability: FAIL: the checker passed $fixtures/violating.cc" >&2
  exit 1
fi
reported=$(printf '%s\n' "$report" | cut -d: -f2 | sort -nu | tr '\n' ' ')
if [ "$reported" != "$expected" ]; then
  echo "portability: FAIL: checker self-test on $fixtures/violating.cc" >&2
  echo "  expected lines: $expected" >&2
  echo "  reported lines: $reported" >&2
  printf '%s\n' "$report" >&2
  exit 1
fi

# 2. It passes the clean fixture, seams included, and fails the violating
#    one's missing seams.
if ! check --require "$fixtures/clean.cc=SO_NOSIGPIPE" "$fixtures/clean.cc"; then
  echo "portability: FAIL: the checker rejected $fixtures/clean.cc" >&2
  exit 1
fi
seams=$(check --require "$fixtures/violating.cc=SO_NOSIGPIPE" "$fixtures/violating.cc" |
        grep -c 'no __APPLE__ branch uses' || true)
if [ "$seams" != 1 ]; then
  echo "portability: FAIL: the checker missed absent macOS seams in $fixtures/violating.cc" >&2
  exit 1
fi
echo "portability: checker self-test passed"

# 3. The product code: everything under agent/ except tests and their helpers.
set --
for file in agent/*.cc agent/*.h agent/*.inc agent/*.in; do
  [ -e "$file" ] || continue
  case "$file" in
    *_test.cc | *test_util.h | *test_util.cc) continue ;;
  esac
  set -- "$@" "$file"
done
if ! check --require "agent/tcp_client.cc=SO_NOSIGPIPE" \
           --require "agent/subprocess.cc=POSIX_SPAWN_CLOEXEC_DEFAULT" "$@"; then
  echo "portability: FAIL: keep Linux-only code inside #if defined(__linux__) seams" >&2
  exit 1
fi
echo "portability: $# product files clean"
