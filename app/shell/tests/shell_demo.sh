#!/bin/sh
# The settings app across processes on the factory notebook: MarlowApp, started from the package
# folder, logs its launch and starts MarlowIoctlBridge.exe, which connects; soundry-sim shows its
# tree and draws its window; closing it ends the app with 0 after the bridge's exit request, and
# the bridge is gone.
#   shell_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/app_demo_lib.sh"

make_notebook
start_driver_host
start_app
grep -q "Info LaunchFullTrustProcessForCurrentAppAsync" "$log" || fail "no launch in the log"
"$sim" proc list | grep -q "MarlowIoctlBridge.exe" || fail "the bridge does not run"

tree=$("$sim" app tree) || fail "soundry-sim app tree failed"
echo "$tree"
echo "$tree" | grep -q "Frame MarlowUI" || fail "no MarlowUI in the tree"
await '"$sim" app tree | grep -q " AdvSlider\( \|$\)"' "the speaker page is not shown"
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
