# Sourced by the benchmark scripts, from the source folder. Sets build to
# the benchmarks' build folder (DORVANE_BENCH_BUILD, or build-bench/).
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
bench_need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$1: needs root for private namespaces" >&2; exit 1; }
}

# The server name the build compiled in.
bench_server_host() { sed -n 's/^DORVANE_SERVER_HOST:[A-Z]*=//p' "$build/CMakeCache.txt"; }

# libfaketime's preload library, multi-threaded variant (the agent has
# threads of its own), from the same folders the end-to-end tests look in;
# prints nothing when it is not installed.
faketime_library() {
  local dir
  for dir in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib; do
    if [ -e "$dir/faketime/libfaketimeMT.so.1" ]; then
      echo "$dir/faketime/libfaketimeMT.so.1"
      return
    fi
  done
}

# usage: peer_ready READY_FILE
# Waits up to 5 s for a loopback peer (bench/loopback_peer.py) to create
# its ready file; fails when it has not.
peer_ready() {
  local _
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  [ -e "$1" ]
}

# usage: script_login_history_and_hosts SANDBOX SERVER_HOST
# Inside a private mount namespace: one console line for alice from a
# scripted /usr/bin/last, and an /etc/hosts that maps the built-in server
# name to 127.0.0.1, both bind-mounted from files in SANDBOX (unmounted by
# the caller's clean-up).
script_login_history_and_hosts() {
  cat >"$1/last" <<'SCRIPT'
#!/bin/sh
echo "alice    console                       Mon Dec 15 09:00   still logged in"
echo "reboot   system boot  6.1.0            Mon Dec 15 08:58   still running"
SCRIPT
  chmod 755 "$1/last"
  mount --bind "$1/last" /usr/bin/last
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$2" >"$1/hosts"
  mount --bind "$1/hosts" /etc/hosts
}
