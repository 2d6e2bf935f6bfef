# Sourced by the benchmark scripts from the source folder. Sets build to the
# benchmarks' build folder (DORVANE_BENCH_BUILD, or build-bench/).
build=${DORVANE_BENCH_BUILD:-$(pwd)/build-bench}

# Configures the benchmarks' build: Release, benchmarks on, no tests.
bench_configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDORVANE_BENCH=ON \
    -DDORVANE_BUILD_TESTS=OFF -DDORVANE_WERROR=ON >/dev/null
}

# usage: bench_make TARGET...   (configures first when the build is new)
bench_make() {
  [ -f "$build/CMakeCache.txt" ] || bench_configure
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

# usage: bench_need_root NAME
bench_need_root() { [ "$(id -u)" -eq 0 ] || { echo "$1: needs root for private namespaces" >&2; exit 1; }; }

# The server name the build compiled in.
bench_server_host() { sed -n 's/^DORVANE_SERVER_HOST:[A-Z]*=//p' "$build/CMakeCache.txt"; }

# libfaketime's multi-threaded preload library (the agent has threads of its
# own), looked for where the end-to-end tests look; nothing when missing.
faketime_library() {
  local dir
  for dir in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib; do
    [ -e "$dir/faketime/libfaketimeMT.so.1" ] && { echo "$dir/faketime/libfaketimeMT.so.1"; break; }
  done
  return 0
}

# usage: peer_ready READY_FILE
# Waits up to 5 s for a loopback peer (bench/loopback_peer) to be ready.
peer_ready() {
  local _
  for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.05; done
  return 1
}

# usage: script_login_history_and_hosts SANDBOX SERVER_HOST
# In a private mount namespace: a scripted /usr/bin/last with one console
# line for alice, and an /etc/hosts that maps SERVER_HOST to 127.0.0.1, both
# bind-mounted from files in SANDBOX (the caller's clean-up unmounts them).
script_login_history_and_hosts() {
  printf '%s\n' '#!/bin/sh' \
    'echo "alice    console                       Mon Dec 15 09:00   still logged in"' \
    'echo "reboot   system boot  6.1.0            Mon Dec 15 08:58   still running"' >"$1/last"
  chmod 755 "$1/last"
  mount --bind "$1/last" /usr/bin/last
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$2" >"$1/hosts"
  mount --bind "$1/hosts" /etc/hosts
}
