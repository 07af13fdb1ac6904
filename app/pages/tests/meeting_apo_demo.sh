#!/bin/sh
# The APO20 meeting page across processes: a notebook with the beamforming microphone, the driver
# host and MarlowApp. The speaker page's meeting tab opens the APO20 page; Personal launches the
# meeting mode in the driver and off ends it. Shown again by soundry-sim app navigate and resized
# to 1700 x 1356, the page is in the device-choice layout: the background grows to its limit of
# 1425 and the headphone button shows its unavailable look; the automatic-end switch reaches the
# driver.
#   meeting_apo_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" audio caps --generation 8 --function 0x7 --mic-generation 3 --mic-function 0x3 >/dev/null || fail "audio caps failed"
start_driver_host
start_app

# The driver's answer to a 4-byte read, as hex.
answers() { "$sim" ioctl "$1" --out 4 | grep -q "^output $2\$"; }
# An element's line of the tree.
line() { "$sim" app tree | grep " $1\( \|$\)"; }

# The meeting tab of the start page: it takes input once the page's first poll has read the
# driver's generation (until then the page is hidden).
await 'line ToMtgBtn >/dev/null' "the start page has no meeting tab"
await '"$sim" app click ToMtgBtn' "the meeting tab could not be clicked"
await '"$sim" app tree | grep -q MainPage_MTGAPO20' "the meeting tab did not open the APO20 page"
echo "meeting tab: MainPage_MTGAPO20"
await 'line btn_mtg_off_on | grep -vq Collapsed' "the page did not draw its first poll"
"$sim" app click PersonalRbtn >/dev/null || fail "Personal could not be clicked"
await 'answers IOCTL_MSY_GET_LAUNCHED_MTG 01000000' "Personal did not launch the meeting mode"
echo "Personal: launched 01000000"
"$sim" app click PowerOffRbtn >/dev/null || fail "off could not be clicked"
await 'answers IOCTL_MSY_GET_LAUNCHED_MTG 00000000' "off did not end the meeting mode"
echo "off: launched 00000000"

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
line mtg_auto_term_switch | grep -q " checked" || fail "the automatic-end switch is not checked"
await 'answers IOCTL_MSY_GET_AUTO_EXIT_MTG 01000000' "the automatic end did not reach the driver"
echo "automatic end: 01000000"
png=${MEETING_DEMO_PNG:-$root/apo20.png}
"$sim" app snapshot "$png" >/dev/null || fail "no snapshot"
[ -s "$png" ] || fail "the snapshot is empty"
echo PASS
