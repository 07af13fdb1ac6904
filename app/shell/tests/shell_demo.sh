#!/bin/sh
# The settings app across processes on the factory notebook: MarlowApp, started from the package
# folder, logs its launch and starts MarlowIoctlBridge.exe, which connects; soundry-sim shows its
# tree and draws its window; closing it ends the app with 0 after the bridge's exit request, and
# the bridge is gone.
#   shell_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
root=$(mktemp -d) || exit 1
export SOUNDRY_ROOT="$root"
host_pid= app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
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

"$sim" init >/dev/null && "$sim" audio create factory >/dev/null || fail "no factory notebook"
mkfifo "$root/ready"
"$host" --driver "$driver" --ready-fd 3 3>"$root/ready" &
host_pid=$!
read -r line <"$root/ready"
[ "$line" = ready ] || fail "the driver host did not come up"

"$app" &
app_pid=$!
log=
await 'log=$(find "$root" -name "HallixCorvelShell_*.log" | head -n 1); [ -n "$log" ] && grep -q "OnBackgroundActivated Connection:True" "$log"' \
    "the bridge did not connect"
grep -q "Info LaunchFullTrustProcessForCurrentAppAsync" "$log" || fail "no launch in the log"
"$sim" proc list | grep -q "MarlowIoctlBridge.exe" || fail "the bridge does not run"

tree=$("$sim" app tree) || fail "soundry-sim app tree failed"
echo "$tree"
echo "$tree" | grep -q "Frame MarlowUI" || fail "no MarlowUI in the tree"
"$sim" app dialogs | grep -q "Failed to load Page MarlowSyStore.MainPage_SP" || fail "no navigation-failure dialog"
"$sim" app snapshot "$root/shell.png" >/dev/null || fail "no snapshot"
[ -s "$root/shell.png" ] || fail "the snapshot is empty"
[ -n "$SHELL_DEMO_PNG" ] && cp "$root/shell.png" "$SHELL_DEMO_PNG"

"$sim" app close >/dev/null || fail "soundry-sim app close failed"
wait "$app_pid"
rc=$?
app_pid=
[ $rc -eq 0 ] || fail "MarlowApp exited with $rc"
grep -q "Info OnTaskCanceled AppBridge_Exit" "$log" || fail "no exit request in the log"
grep -q "Info CleanupDeferral: deferral End" "$log" || fail "the deferral was not completed"
await '! "$sim" proc list | grep -q "MarlowIoctlBridge.exe"' "the bridge is still running"
cat "$log"
echo PASS
