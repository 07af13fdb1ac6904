# What the settings app's process demos share. Source it with sim, host, driver and app set (the
# soundry-sim, MarlowSyDriverHost, driver library and MarlowApp paths): it makes the temporary
# machine root (SOUNDRY_ROOT) and removes it, with the processes it started, on exit.
root=$(mktemp -d) || exit 1
export SOUNDRY_ROOT="$root"
host_pid= app_pid= log=
cleanup() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
        # Without the app's exit request its bridge would stay.
        "$sim" proc kill MarlowIoctlBridge.exe >/dev/null 2>&1
    fi
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -n "$log" ] && cat "$log"; exit 1; }
# Waits (bounded) until the command succeeds.
await() {
    i=0
    until eval "$1" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -gt 300 ] && fail "$2"
        sleep 0.1
    done
}
# The factory notebook.
make_notebook() {
    "$sim" init >/dev/null && "$sim" audio create factory >/dev/null || fail "no factory notebook"
}
# The driver host, returning once the driver is up.
start_driver_host() {
    mkfifo "$root/ready"
    "$host" --driver "$driver" --ready-fd 3 3>"$root/ready" &
    host_pid=$!
    read -r line <"$root/ready"
    [ "$line" = ready ] || fail "the driver host did not come up"
}
# MarlowApp, returning once its bridge has connected (log: the app's log file).
start_app() {
    "$app" &
    app_pid=$!
    await 'log=$(find "$root" -name "HallixCorvelShell_*.log" | head -n 1); [ -n "$log" ] && grep -q "OnBackgroundActivated Connection:True" "$log"' \
        "the bridge did not connect"
}
