# Sourced by the CI stages. LeakSanitizer stops the program's threads with
# ptrace to scan them, which some sandboxes forbid. leak_checks_work tries it
# on a known leak, says what it found, and succeeds only if leaks are caught.
leak_checks_work() {
  probe_dir=$(mktemp -d)
  cat > "$probe_dir/leak.cc" <<'PROBE'
#include <cstdlib>
void* volatile kept;
int main() { kept = std::malloc(32); kept = nullptr; return 0; }
PROBE
  clang++ -fsanitize=address -g "$probe_dir/leak.cc" -o "$probe_dir/leak"
  probe_status=0
  ASAN_OPTIONS=detect_leaks=1 "$probe_dir/leak" 2>"$probe_dir/leak.out" || probe_status=$?
  if [ "$probe_status" -ne 0 ] && grep -q "LeakSanitizer: detected memory leaks" "$probe_dir/leak.out"; then
    echo "leak checks: LeakSanitizer works here; leak checks on"
    rm -rf "$probe_dir"
    return 0
  fi
  echo "leak checks: LeakSanitizer cannot run here (probe exit status $probe_status):"
  sed 's/^/  /' "$probe_dir/leak.out" | head -5
  echo "leak checks: OFF; address and undefined-behaviour checks stay on"
  rm -rf "$probe_dir"
  return 1
}
