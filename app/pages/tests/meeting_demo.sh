#!/bin/sh
# The meeting page across processes: a notebook whose microphone has the beamforming-and-meeting
# functions, the driver put into meeting mode Multi with room correction through soundry-sim,
# MarlowApp shown the meeting page by soundry-sim app navigate; its tree shows Multi selected and
# room correction checked, and an unknown page is refused.
#   meeting_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" audio caps --generation 8 --function 0xF --mic-generation 2 --mic-function 0x8 >/dev/null || fail "audio caps failed"
start_driver_host
"$sim" ioctl IOCTL_MSY_SET_MODE_MTG --in 03000000 >/dev/null || fail "the meeting mode was not set"
"$sim" ioctl IOCTL_MSY_SET_LAUNCHED_MTG --in 01000000 >/dev/null || fail "the meeting was not launched"
start_app

"$sim" app navigate MarlowSyStore.NoSuchPage >/dev/null 2>&1
[ $? -eq 1 ] || fail "an unknown page was not refused with 1"
"$sim" app navigate MarlowSyStore.MainPage_MTG || fail "soundry-sim app navigate failed"

# The page's poll draws the driver's state.
shown() {
    tree=$("$sim" app tree) || return 1
    echo "$tree" | grep -q " btn_mtg_multi_on\( \|$\)" || return 1
    echo "$tree" | grep " btn_mtg_multi_on\( \|$\)" | grep -q Collapsed && return 1
    echo "$tree" | grep " btn_mtg_personal_on\( \|$\)" | grep -q Collapsed || return 1
    echo "$tree" | grep " MultiRbtn\( \|$\)" | grep -q " checked" || return 1
    echo "$tree" | grep " mtg_RoomCorrection_switch\( \|$\)" | grep -q " checked"
}
await shown "the page does not show Multi with room correction"
"$sim" app tree | grep -E " (btn_mtg_multi_on|btn_mtg_personal_on|MultiRbtn|PersonalRbtn|mtg_RoomCorrection_switch)( |$)"
[ -n "$MEETING_DEMO_PNG" ] && { "$sim" app snapshot "$MEETING_DEMO_PNG" >/dev/null || fail "no snapshot"; }
echo PASS
