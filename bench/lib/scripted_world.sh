# Sourced by the benchmarks that run the agent in private mount namespaces:
# one console line for alice from a scripted /usr/bin/last, and an
# /etc/hosts that maps the built-in server name to 127.0.0.1, both
# bind-mounted from files in SANDBOX (unmounted by the caller's clean-up).
#
# usage: script_login_history_and_hosts SANDBOX SERVER_HOST
script_login_history_and_hosts() {
  local sandbox=$1 server_host=$2
  cat >"$sandbox/last" <<'EOF'
#!/bin/sh
echo "alice    console                       Mon Dec 15 09:00   still logged in"
echo "reboot   system boot  6.1.0            Mon Dec 15 08:58   still running"
EOF
  chmod 755 "$sandbox/last"
  mount --bind "$sandbox/last" /usr/bin/last
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$server_host" >"$sandbox/hosts"
  mount --bind "$sandbox/hosts" /etc/hosts
}
