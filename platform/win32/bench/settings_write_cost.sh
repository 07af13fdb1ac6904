#!/bin/sh
# What settings requests cost the driver host on a factory notebook: the bytes the host writes
# for 50 meeting-mode requests (write_bytes of /proc/PID/io), and the median time of a SET and
# of a GET request over 200 each, as one client sees them.
#   platform/win32/bench/settings_write_cost.sh [BUILD-DIR]   (default build/release)
build=${1:-build/release}
sim=$PWD/$build/sim/soundry-sim
host=$PWD/$build/platform/umdf/MarlowSyDriverHost
driver=$PWD/$build/driver/libMarlowSyDriver.so
root=$(mktemp -d) || exit 1
export SOUNDRY_ROOT="$root"
host_pid=
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null; rm -rf "$root"' EXIT
"$sim" init >/dev/null && "$sim" audio create factory >/dev/null || exit 1
mkfifo "$root/ready"
"$host" --driver "$driver" --ready-fd 3 3>"$root/ready" &
host_pid=$!
read -r line <"$root/ready"
[ "$line" = ready ] || { echo "the driver host did not come up"; exit 1; }
written() { sed -n 's/^write_bytes: //p' "/proc/$host_pid/io"; }
set_mode() { "$sim" ioctl IOCTL_MSY_SET_MODE_MTG --in "0${1}000000" >/dev/null || exit 1; }
set_mode 2  # the first request after start-up
before=$(written)
i=0
while [ $i -lt 50 ]; do set_mode $((2 + i % 2)); i=$((i + 1)); done
after=$(written)
echo "hive: $(du -b "$root/registry/HKLM.hive" | cut -f1) bytes"
echo "50 IOCTL_MSY_SET_MODE_MTG: host write_bytes $before -> $after: $((after - before)) bytes"
# Medians of 200 SETs and 200 GETs, interleaved, from one client.
"$PWD/$build/platform/win32/settings_request_timer" 200
