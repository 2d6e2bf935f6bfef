#!/bin/sh
# Portability guard: what the macOS compile cannot catch. Where Linux and
# macOS differ lives in platform files, one per system chosen by the build:
# agent/platform_<system>.cc and agent/<unit>_<system>.cc (system: linux or
# macos); the rest of agent/ is one source for both. So the
# macOS stage (40-macos.sh), compiling that source for the Mac, already
# rejects any Linux-only call or constant the Mac lacks. What compiles on
# both yet differs at run time is checked here, in product code outside the
# platform files (comments aside):
#  - an #if on the platform (__APPLE__, __linux__, __GLIBC__, ...): such
#    code belongs in a platform file;
#  - MSG_NOSIGNAL: the macOS headers define it, but what Apple documents is
#    the SO_NOSIGPIPE socket option (see agent/platform.h);
#  - paths only Linux has (/proc, /sys, /dev/shm): they compile anywhere
#    and fail on the Mac at run time.
# And the Mac's seams whose absence compiles just as well and which no test
# runs (the unit tests run on Linux only): platform_macos.cc must use
# SO_NOSIGPIPE and POSIX_SPAWN_CLOEXEC_DEFAULT.
# The check is proved first on fixtures whose faults are known.
set -eu
cd "$(dirname "$0")/../.."
fixtures=tests/portability

# Prints "file:line: what" for every finding in the files named.
scan() {
  awk '
    function report(what) { print FILENAME ":" FNR ": " what; found = 1 }
    {
      code = $0
      sub(/\/\/.*/, "", code)
      if (code ~ /^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[^A-Za-z0-9_]/ &&
          code ~ /(__APPLE__|__MACH__|TARGET_OS_|__linux|__gnu_linux__|__GLIBC|__ANDROID__|_WIN32|_WIN64|__FreeBSD__|__NetBSD__|__OpenBSD__|__sun)/)
        report("platform #if outside the platform files")
      if (code ~ /(^|[^A-Za-z0-9_])MSG_NOSIGNAL([^A-Za-z0-9_]|$)/)
        report("MSG_NOSIGNAL outside the platform files")
      if (code ~ /(^|[^A-Za-z0-9_.])\/(proc|sys|dev\/shm)([^A-Za-z0-9_]|$)/)
        report("Linux-only path outside the platform files")
    }
    END { exit found }
  ' "$@"
}

# Whether `file` is product code held to the check: in agent/, not a test,
# a test's fake or a platform file.
is_product_file() {
  case "$1" in
    *_test.cc | *_fake.h | *_linux.cc | *_macos.cc) return 1 ;;
  esac
  return 0
}

# Fails unless `file` uses each of the words after it in code (comments aside).
uses() {
  file=$1
  shift
  for word in "$@"; do
    if ! sed 's|//.*||' "$file" | grep -q -w -e "$word"; then
      echo "$file: does not use $word"
      return 1
    fi
  done
}

# 1. The check reports exactly the lines the fixture marks "// flagged",
#    passes the clean fixture, and misses no absent seam; and the platform
#    files, and nothing else of the product, are left to the macOS compile.
expected=$(grep -n '// flagged' "$fixtures/violating.cc" | cut -d: -f1 | tr '\n' ' ')
if report=$(scan "$fixtures/violating.cc"); then
  echo "portability: FAIL: the check passed $fixtures/violating.cc" >&2
  exit 1
fi
reported=$(printf '%s\n' "$report" | cut -d: -f2 | sort -nu | tr '\n' ' ')
if [ "$reported" != "$expected" ]; then
  echo "portability: FAIL: self-test on $fixtures/violating.cc" >&2
  echo "  expected lines: $expected" >&2
  echo "  reported lines: $reported" >&2
  printf '%s\n' "$report" >&2
  exit 1
fi
if ! scan "$fixtures/clean.cc" || ! uses "$fixtures/clean.cc" SO_NOSIGPIPE POSIX_SPAWN_CLOEXEC_DEFAULT; then
  echo "portability: FAIL: the check rejected $fixtures/clean.cc" >&2
  exit 1
fi
if uses "$fixtures/violating.cc" SO_NOSIGPIPE >/dev/null; then
  echo "portability: FAIL: the check found SO_NOSIGPIPE, used only in a comment, in $fixtures/violating.cc" >&2
  exit 1
fi
for name in agent/platform_linux.cc agent/platform_macos.cc agent/address_watch_linux.cc \
  agent/address_watch_macos.cc agent/platform_test.cc agent/address_watch_linux_test.cc agent/env_fake.h; do
  if is_product_file "$name"; then
    echo "portability: FAIL: self-test: $name counts as product code" >&2
    exit 1
  fi
done
for name in agent/platform.h agent/address_watch.cc agent/linux_clock.cc agent/macos_names.h \
  agent/platform_linux.h agent/cycle_wait.cc; do
  if ! is_product_file "$name"; then
    echo "portability: FAIL: self-test: $name escapes the check" >&2
    exit 1
  fi
done
echo "portability: self-test passed"

# 2. The product code: agent/ less the tests, their helpers and the
#    platform files.
set --
for file in agent/*.cc agent/*.h agent/*.inc agent/*.in; do
  [ -e "$file" ] && is_product_file "$file" && set -- "$@" "$file"
done
if ! scan "$@"; then
  echo "portability: FAIL: keep what differs between systems in agent/platform_<system>.cc or agent/<unit>_<system>.cc" >&2
  exit 1
fi
if ! uses agent/platform_macos.cc SO_NOSIGPIPE POSIX_SPAWN_CLOEXEC_DEFAULT; then
  echo "portability: FAIL: the Mac's platform file lost a seam no Linux test can see" >&2
  exit 1
fi
echo "portability: $# product files clean, the Mac's seams in place"
