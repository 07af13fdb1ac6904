# What the settings app's process demos share. Source it with sim, host, driver and app set (the
# soundry-sim, MarlowSyDriverHost, driver library and MarlowApp paths): the process demos' own
# set-up (tests/system/process_demo_lib.sh) and MarlowApp with its bridge.
# (The app's demos live in app/<part>/tests/, three folders below the top.)
. "$(dirname "$0")/../../../tests/system/process_demo_lib.sh"
app_pid= log=
demo_before_stop() {
    if [ -n "$app_pid" ]; then
        stop_process "$app_pid"
        # Without the app's exit request its bridge would stay.
        "$sim" proc kill MarlowIoctlBridge.exe >/dev/null 2>&1
    fi
}
demo_on_fail() { [ -n "$log" ] && cat "$log"; }
# MarlowApp, returning once its bridge has connected (log: the app's log file).
start_app() {
    start_process "$app"
    app_pid=$last_pid
    await 'log=$(find "$root" -name "HallixCorvelShell_*.log" | head -n 1); [ -n "$log" ] && grep -q "OnBackgroundActivated Connection:True" "$log"' \
        "the bridge did not connect"
}
