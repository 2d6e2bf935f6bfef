#!/bin/sh
# macOS cross build: builds the agent and every unit-test program for
# macOS 12 on Apple silicon and Intel (sh tools/build-macos), then reads the
# universal binary the way a Mac's loader would and fails unless
#  - it holds exactly the arm64 and x86_64 slices;
#  - each slice is built for macOS with minimum version 12.0;
#  - each slice links the system's libraries only (libSystem; libc++ too,
#    were it linked dynamically);
#  - each takes MD5 from CommonCrypto: CC_MD5 imported from libSystem;
#  - no crypto library's code is inside (no OpenSSL or other MD5 code);
#  - each slice carries a UUID (LC_UUID; newer macOS's loader refuses a
#    program without one);
#  - the arm64 slice carries a code signature whose page hashes match its
#    contents (Apple silicon runs no unsigned code);
#  - every unit-test program was linked for both architectures (those
#    of the Mac's own platform files too; Linux's are not built);
#  - the product sources use no part of the C++ library that macOS 12's own
#    libc++ lacks (the release build links that one, the cross build Zig's):
#    they are compiled once more per architecture with the library's macOS
#    availability markings on, after a fixture with such uses
#    (tests/portability/macos12_library.cc) has failed at each of them;
#  - a call newer than macOS 12.0 is refused even without warnings as
#    errors: a fixture with one (tests/portability/macos12_calls.cc),
#    compiled with a product source's flags less -Werror, fails at it.
# Nothing here runs a Mach-O program.
set -eu
cd "$(dirname "$0")/../.."

sh tools/build-macos

. tools/ci/lib/llvm_tool.sh
lipo=$(llvm_tool llvm-lipo)
otool=$(llvm_tool llvm-otool)
objdump=$(llvm_tool llvm-objdump)
nm=$(llvm_tool llvm-nm)
python=$(command -v python3) || { echo "macos: python3 is needed" >&2; exit 1; }

binary=build-macos/dorvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
ok() { echo "macos: ok: $*"; }
fail() { echo "macos: FAIL: $*" >&2; failures=$((failures + 1)); }

# Prints the UUID of a thin Mach-O file's LC_UUID load command; fails when
# there is none, or only a zero one.
slice_uuid() {
  uuid=$("$objdump" --macho --private-headers "$1" |
    awk '/cmd LC_UUID$/ { on = 1 } on && $1 == "uuid" { print $2; exit }')
  case $uuid in
    "" | 00000000-0000-0000-0000-000000000000) return 1 ;;
  esac
  echo "$uuid"
}

archs=$("$lipo" -archs "$binary" | tr -s ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
if [ "$archs" = "arm64 x86_64 " ]; then
  ok "$binary is universal: arm64 and x86_64, nothing else"
else
  fail "$binary holds slices '$archs', expected arm64 and x86_64"
fi

for arch in arm64 x86_64; do
  slice=$work/dorvane-$arch
  "$lipo" -thin "$arch" "$binary" -output "$slice"
  "$objdump" --macho --private-headers "$slice" >"$work/headers-$arch"

  # LC_BUILD_VERSION: "platform MACOS" (or 1) and "minos 12.0".
  build_version=$(awk '/cmd LC_BUILD_VERSION/ { on = 1 } on && /platform/ { p = $2 } on && /minos/ { print p, $2; exit }' \
    "$work/headers-$arch")
  case $build_version in
    "MACOS 12.0" | "macos 12.0" | "1 12.0") ok "$arch: built for macOS, minimum version 12.0 (LC_BUILD_VERSION)" ;;
    *) fail "$arch: LC_BUILD_VERSION says '${build_version:-nothing}', expected macOS 12.0" ;;
  esac

  libraries=$("$otool" -L "$slice" | sed -n 's/^[[:space:]]*\([^[:space:]]*\) (compatibility.*/\1/p')
  others=$(printf '%s\n' "$libraries" | grep -v -x -e /usr/lib/libSystem.B.dylib -e /usr/lib/libc++.1.dylib || true)
  if [ -z "$libraries" ]; then
    fail "$arch: links no library at all"
  elif [ -n "$others" ]; then
    fail "$arch: links libraries that are not the system's: $others"
  else
    ok "$arch: links only $(echo $libraries)"
  fi

  if uuid=$(slice_uuid "$slice"); then
    ok "$arch: carries UUID $uuid (LC_UUID)"
  else
    fail "$arch: no LC_UUID load command with a UUID"
  fi

  # llvm-nm -m names the library each undefined symbol is bound to.
  if "$nm" -m -u "$slice" | grep -q '_CC_MD5 (from libSystem)'; then
    ok "$arch: MD5 is CommonCrypto's CC_MD5, imported from libSystem"
  else
    fail "$arch: CC_MD5 is not imported from libSystem"
  fi

  crypto=$("$nm" --defined-only "$slice" |
    grep -E ' _(MD5_?[A-Z_a-z]*|EVP_[A-Za-z_]*|OPENSSL_[A-Za-z_]*|CRYPTO_[A-Za-z_]*|ossl_[a-z_]*|md5_block[a-z_]*)$' || true)
  if strings -a "$slice" | grep -q -i -e 'openssl' -e 'libcrypto'; then
    crypto="$crypto (and OpenSSL's own text)"
  fi
  if [ -z "$crypto" ]; then
    ok "$arch: holds no crypto library code (no MD5, EVP, OpenSSL or CRYPTO symbols defined)"
  else
    fail "$arch: crypto library code inside: $crypto"
  fi
done

if "$python" tools/ci/lib/check_code_signature.py "$work/dorvane-arm64"; then
  ok "arm64: code signature present and every page hash matches"
else
  fail "arm64: no valid code signature"
fi
# The signature check must notice one changed byte in the code.
cp "$work/dorvane-arm64" "$work/tampered"
printf 'X' | dd of="$work/tampered" bs=1 seek=20000 conv=notrunc 2>/dev/null
if "$python" tools/ci/lib/check_code_signature.py "$work/tampered" >/dev/null 2>&1; then
  fail "the signature check passed a slice with a changed byte"
else
  ok "the signature check rejects a slice with one changed byte"
fi

# The UUID check must notice a slice whose LC_UUID is gone (its command
# number changed to one no loader knows).
cp "$work/dorvane-arm64" "$work/no-uuid"
"$python" - "$work/no-uuid" <<'PY'
import struct, sys
LC_UUID = 0x1B
with open(sys.argv[1], "r+b") as f:
    data = bytearray(f.read())
    ncmds = struct.unpack_from("<I", data, 16)[0]
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == LC_UUID:
            struct.pack_into("<I", data, offset, 0x7FFFFFF0)
        offset += size
    f.seek(0)
    f.write(data)
PY
if slice_uuid "$work/no-uuid" >/dev/null; then
  fail "the UUID check passed a slice without LC_UUID"
else
  ok "the UUID check rejects a slice without LC_UUID"
fi

tests=0
for test in build-macos/aarch64/agent/*_test; do
  name=$(basename "$test")
  for arch_dir in aarch64 x86_64; do
    file=build-macos/$arch_dir/agent/$name
    header=$("$objdump" --macho --private-header "$file" 2>/dev/null | awk '/MH_MAGIC/ { print $2; exit }')
    case $arch_dir:$header in
      aarch64:ARM64 | x86_64:X86_64) ;;
      *) fail "$file is not a Mach-O $arch_dir program ('$header')" ;;
    esac
  done
  tests=$((tests + 1))
done
# Every unit's test but those of Linux's own platform files.
units=$(ls agent/*_test.cc | grep -c -v '_linux_test\.cc$')
if [ "$tests" -eq "$units" ]; then
  ok "all $tests unit-test programs linked for arm64 and x86_64"
else
  fail "$tests unit-test programs built for macOS, but agent/ has $units (less <unit>_linux_test.cc)"
fi

for arch_dir in aarch64 x86_64; do
  mkdir "$work/availability-$arch_dir"
  started=$(date +%s)
  if "$python" tools/ci/lib/check_library_availability.py "build-macos/$arch_dir" "$work/availability-$arch_dir" \
      --fixture tests/portability/macos12_library.cc \
      --calls-fixture tests/portability/macos12_calls.cc >"$work/availability-$arch_dir.log" 2>&1; then
    sed 's/^/  /' "$work/availability-$arch_dir.log"
    ok "$arch_dir: calls newer than macOS 12.0 are refused; the product uses only what macOS 12's libc++ has ($(( $(date +%s) - started ))s)"
  else
    cat "$work/availability-$arch_dir.log" >&2
    fail "$arch_dir: library check (above): product code uses what macOS 12's libc++ lacks, or a fixture's uses went uncaught"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "macos: $failures checks failed" >&2
  exit 1
fi
echo "macos: passed"
