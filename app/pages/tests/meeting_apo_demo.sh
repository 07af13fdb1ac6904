#!/bin/sh
# The APO20 meeting page across processes: a notebook with the beamforming microphone, MarlowApp
# shown the APO20 page by soundry-sim app navigate, the window resized to 1700 x 1356: in the
# device-choice layout the background grows to its limit of 1425, and the headphone button shows
# its unavailable look.
#   meeting_apo_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" audio caps --generation 8 --function 0x7 --mic-generation 3 --mic-function 0x3 >/dev/null || fail "audio caps failed"
start_driver_host
start_app

"$sim" app navigate MarlowSyStore.MainPage_MTGAPO20 || fail "soundry-sim app navigate failed"
"$sim" app resize 1700x1356 >/dev/null || fail "soundry-sim app resize failed"

grown() {
    tree=$("$sim" app tree) || return 1
    echo "$tree" | grep " BackgroundGrid\( \|$\)" | grep -q "1425" || return 1
    echo "$tree" | grep " btn_mtg_Headphone_disable\( \|$\)" | grep -q Collapsed && return 1
    return 0
}
await grown "the background did not grow to 1425"
"$sim" app tree | grep -E " (BackgroundGrid|btn_mtg_Headphone_disable|mtg_auto_term_switch)( |$)"
"$sim" app click mtg_auto_term_switch >/dev/null || fail "the automatic-end switch could not be clicked"
"$sim" app tree | grep " mtg_auto_term_switch\( \|$\)" | grep -q " checked" || fail "the automatic-end switch is not checked"
[ -n "$MEETING_DEMO_PNG" ] && { "$sim" app snapshot "$MEETING_DEMO_PNG" >/dev/null || fail "no snapshot"; }
echo PASS
