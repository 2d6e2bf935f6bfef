# Sourced by tools/build-macos and the macOS stage. llvm_tool NAME prints the
# path of an LLVM tool, plain or versioned (Debian installs llvm-lipo and
# llvm-otool only under versioned names, with the llvm-14 package), or says
# it is missing and fails.
llvm_tool() {
  for candidate in "$1" "$1-16" "$1-15" "$1-14"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  echo "$1 is needed (Debian package llvm-14)" >&2
  return 1
}
