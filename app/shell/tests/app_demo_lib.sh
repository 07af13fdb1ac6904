# What the settings app's process demos share: the process demos' own set-up
# (tests/system/process_demo_lib.sh, which starts and stops MarlowApp with its bridge) and the
# app's log and window tree shown when a demo fails. Source it with sim, host, driver and app
# set (the soundry-sim, MarlowSyDriverHost, driver library and MarlowApp paths).
# (The app's demos live in app/<part>/tests/, three folders below the top.)
. "$(dirname "$0")/../../../tests/system/process_demo_lib.sh"
demo_on_fail() {
    [ -n "$log" ] && cat "$log"
    [ -n "$app_pid" ] && { echo "the app's window:"; "$sim" app tree; }
}
