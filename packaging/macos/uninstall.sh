#!/bin/sh
# Removes the agent: stops its launchd job, deletes the job definition, the
# install folder (with the agent's log) and the installer's receipt.
# Run as root: sudo sh uninstall.sh
set -eu

label=com.kestrow.dorvane
plist=/Library/LaunchDaemons/$label.plist
install_dir="/Library/Application Support/Kestrow/Dorvane"

if [ "$(id -u)" -ne 0 ]; then
  echo "uninstall.sh: must be run as root (sudo sh $0)" >&2
  exit 1
fi

if launchctl print "system/$label" >/dev/null 2>&1; then
  # Deleting the binary under a live KeepAlive job would leave launchd
  # retrying it forever, so stop here if the job will not go.
  launchctl bootout "system/$label" || {
    echo "uninstall.sh: could not stop $label; nothing removed" >&2
    exit 1
  }
fi
rm -f "$plist"
rm -rf "$install_dir"
# The maker's folder goes too when nothing else of Kestrow's lives there.
rmdir "/Library/Application Support/Kestrow" 2>/dev/null || true
# No receipt (installed without the package) is not an error.
pkgutil --forget "$label" >/dev/null 2>&1 || true
echo "uninstall.sh: $label removed"
