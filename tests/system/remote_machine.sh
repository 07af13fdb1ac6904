# The remote-control machine of the demo and the system test, sourced by both: a temporary
# machine root with the factory notebook (remote control enabled), the device host on loopback
# with an SSDP port of its own, the remote-control module registered and the control driver in
# its host. `remote_machine_start BUILD` sets SOUNDRY_ROOT, PATH, `location` (the device's
# description) and `host_pid`; the EXIT trap stops the host and removes the root.

remote_device_type="urn:marlow-soundry-com:device:SyRemoteDevice:1"
host_pid=

run() {
  echo "+ $*" >&2
  "$@"
}

remote_machine_stop() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=
  fi
  [ -n "${SOUNDRY_ROOT:-}" ] && rm -rf "$SOUNDRY_ROOT"
}

# A UDP port free on loopback now: searches of this run reach only this run's host.
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

remote_machine_start() {
  local build=$1
  SOUNDRY_ROOT=$(mktemp -d)
  export SOUNDRY_ROOT PATH="$build/sim:$build/platform/umdf:$PATH"
  trap remote_machine_stop EXIT
  local ssdp_port
  ssdp_port=$(free_udp_port)
  run soundry-sim init >/dev/null
  run soundry-sim audio create factory --remote
  run soundry-sim upnp config --listen 127.0.0.1 --ssdp-port "$ssdp_port" --http-port 0 >/dev/null
  run cp -r "$build/MarlowSyDriver" "$SOUNDRY_ROOT/system/"
  run soundry-sim regsvr "$SOUNDRY_ROOT/system/MarlowSyDriver/libMsy_Synet.so"
  echo "+ MarlowSyDriverHost --driver $build/driver/libMarlowSyDriver.so &" >&2
  MarlowSyDriverHost --driver "$build/driver/libMarlowSyDriver.so" 2>"$SOUNDRY_ROOT/host.log" &
  host_pid=$!
  # The driver's bring-up registers the device within a few seconds: search until it answers.
  location=
  local _
  for _ in $(seq 30); do
    location=$(soundry-sim upnp discover --target "$remote_device_type" --timeout 1000 2>/dev/null | head -n 1 | cut -f 1 || true)
    [ -n "$location" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
  done
  if [ -z "$location" ]; then
    echo "the remote-control device was not found" >&2
    return 1
  fi
  echo "+ soundry-sim upnp discover --target $remote_device_type   # $location" >&2
}
