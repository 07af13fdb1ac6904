#!/bin/sh
# The older meeting page across processes: a notebook of driver generation 8 whose microphone has
# auto-mute, auto-mute switched on through soundry-sim, MarlowApp shown the page by soundry-sim
# app navigate; choosing " 3 時間" writes the driver's level-detector block with the factory values
# and 10800000.0 last, and auto-mute stays on.
#   meeting_old_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" audio caps --generation 8 --function 0x3 --mic-generation 2 --mic-function 0x1 >/dev/null || fail "audio caps failed"
start_driver_host
"$sim" ioctl IOCTL_MSY_SET_AUTO_MUTE_MTG --in 01000000 >/dev/null || fail "auto-mute was not switched on"
start_app
"$sim" app navigate MarlowSyStore.MainPage_MTGOld || fail "soundry-sim app navigate failed"
# The first poll has shown the page (the mute-time list is shown by the capability).
await '"$sim" app tree | grep " comboBoxMuteTime " | grep -vq Collapsed' "the mute-time list is not shown"
await '"$sim" app tree | grep " btn_mtg_off_on " | grep -vq Collapsed' "the page was not drawn"
"$sim" app select comboBoxMuteTime " 3 時間" || fail "the time was not chosen"
block=0000803f0000803f000000000000803f0000fa450000803f000020c280cb244b
await '"$sim" ioctl IOCTL_MSY_GET_LEVDET_MTG --out 32 | tr -d " \n" | grep -qi "$block"' "the level-detector block is not the factory one with 10800000.0"
"$sim" ioctl IOCTL_MSY_GET_LEVDET_MTG --out 32
"$sim" ioctl IOCTL_MSY_GET_AUTO_MUTE_MTG --out 4 | grep -qi "^output 01000000$" || fail "auto-mute is no longer on"
"$sim" app tree | grep -E " (comboBoxMuteTime|btn_mtg_off_on|btn_mtg_multi_on|btn_mtg_personal_on)( |$)"
[ -n "$MEETING_DEMO_PNG" ] && { "$sim" app snapshot "$MEETING_DEMO_PNG" >/dev/null || fail "no snapshot"; }
echo PASS
