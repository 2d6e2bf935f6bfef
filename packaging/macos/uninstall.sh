#!/bin/sh
# Removes the agent: stops its launchd job, deletes the job definition, the
# install folder (with the agent's log) and the installer's receipt.
# Run as root: sudo sh uninstall.sh
set -eu

label=com.kestrow.dorvane
plist=/Library/LaunchDaemons/$label.plist
install_dir="/Library/Application Support/Kestrow/Dorvane"

# --- launchd job helpers: the same text in preinstall, postinstall and uninstall.sh ---
# `launchctl bootout` can return before launchd has finished removing the
# job; until it has, `launchctl bootstrap` fails ("Bootstrap failed: 5:
# Input/output error"). So a stop counts only once `launchctl print` no
# longer finds the job, waited for at most about 10 seconds.
job_listed() {
  launchctl print "system/$label" >/dev/null 2>&1
}
# Returns 0 once the job is gone (or was never loaded), 1 when it is still
# there; launchctl's complaint, if it gave one, is left in $job_error.
stop_job() {
  job_error=
  job_listed || return 0
  # A failing bootout is judged by what follows: "in progress" and similar
  # answers end with the job gone all the same.
  job_error=$(launchctl bootout "system/$label" 2>&1) || true
  job_waited=0
  while job_listed; do
    [ "$job_waited" -lt 10 ] || return 1
    sleep 1
    job_waited=$((job_waited + 1))
  done
  return 0
}
# Prints launchctl's last complaint as " (...)" on one line, or nothing.
job_complaint() {
  [ -n "$job_error" ] || return 0
  printf ' (%s)' "$(printf '%s' "$job_error" | tr '\n' ' ')"
}
# --- end of launchd job helpers ---

if [ "$(id -u)" -ne 0 ]; then
  echo "uninstall.sh: must be run as root (sudo sh $0)" >&2
  exit 1
fi

# Deleting the binary under a live KeepAlive job would leave launchd
# retrying it forever, so stop here if the job will not go.
stop_job || {
  echo "uninstall.sh: could not stop $label$(job_complaint); nothing removed" >&2
  exit 1
}
rm -f "$plist"
rm -rf "$install_dir"
# The maker's folder goes too when nothing else of Kestrow's lives there.
rmdir "/Library/Application Support/Kestrow" 2>/dev/null || true
# No receipt (installed without the package) is not an error.
pkgutil --forget "$label" >/dev/null 2>&1 || true
echo "uninstall.sh: $label removed"
