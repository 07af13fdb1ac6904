#!/bin/sh
# The speaker and headphone pages across processes on the factory notebook: MarlowApp lands on
# the speaker page; a slider drag and a mode click reach the driver; the meeting tab opens the
# meeting page (microphone bits 0xF), the headphone tab the headphone page; headphones made the
# default output move the speaker page to the headphone page by itself. SPEAKER_PAGE_DEMO_PNG
# (the speaker page after the TV click) and SPEAKER_DEMO_PNG (the headphone page) keep pictures.
#   speaker_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
start_driver_host
start_app
shown() { "$sim" app tree | grep -q " $1\( \|$\)"; }
# The driver's speaker record as hex (soundry-sim ioctl prints a status line, then "output <hex>").
record() { "$sim" ioctl IOCTL_MSY_GET_ALL_SP --out 68 | sed -n 's/^output //p'; }
checked() { "$sim" app tree | grep " $1\( \|$\)" | grep -q " checked"; }
await 'shown AdvSlider' "the app did not land on the speaker page"
# The speaker effect on, so that its controls take input. The switch takes input once the page's
# first poll has read the driver (until then the page is hidden and the switch disabled).
await 'checked PowerChkbx || { "$sim" app click PowerChkbx && checked PowerChkbx; }' "the speaker effect's switch takes no input"
await '[ "$(record | cut -c129-136)" = 01000000 ]' "the driver did not take the speaker effect on"
await '"$sim" app tree | grep " MusicRbtn\( \|$\)" | grep -vq disabled' "the mode buttons stay disabled"
"$sim" app click MusicRbtn >/dev/null || fail "no Music click"
await '[ "$(record | cut -c1-8)" = 00000000 ]' "the driver did not take Music"
"$sim" app set AdvSlider 5 >/dev/null || fail "soundry-sim app set failed"
await '[ "$(record | cut -c9-16)" = 05000000 ]' "ADV 5 did not reach the driver"
"$sim" app click TvRbtn >/dev/null || fail "no TV click"
await '[ "$(record | cut -c1-8)" = 01000000 ]' "the driver did not take TV"
await '"$sim" app tree | grep " TvRbtn\( \|$\)" | grep -q " checked"' "TvRbtn is not checked"
[ -n "$SPEAKER_PAGE_DEMO_PNG" ] && { "$sim" app snapshot "$SPEAKER_PAGE_DEMO_PNG" >/dev/null || fail "no snapshot"; }

"$sim" app click ToMtgBtn >/dev/null || fail "no meeting tab click"
await 'shown mtg_ADV_switch' "the meeting tab did not open MainPage_MTG"
"$sim" app click ToSpBtn >/dev/null || fail "no speaker tab click on the meeting page"
await 'shown AdvSlider' "the speaker tab did not lead back"
"$sim" app click ToHpBtn >/dev/null || fail "no headphone tab click"
await 'shown IspRbtn' "the headphone tab did not open MainPage_HP"
"$sim" app click ToSpBtn >/dev/null || fail "no speaker tab click"
await '! shown IspRbtn' "the headphone page did not go back"

# Back by a tab click, the page would stay put if the headphones were plugged in before one of
# its ticks had seen them out (it waits for their removal then). Two changes of the driver's
# mode, each shown by the page, put a whole tick of the page's, its headphone read with it,
# between the arrival and the plug.
set_mode() {
    current=$(record)
    [ ${#current} -eq 136 ] || return 1
    "$sim" ioctl IOCTL_MSY_SET_ALL_SP --in "$1$(echo "$current" | cut -c9-136)00000000" >/dev/null
}
set_mode 00000000 || fail "no mode write"
await 'checked MusicRbtn' "the speaker page does not show Music set in the driver"
set_mode 01000000 || fail "no mode write"
await 'checked TvRbtn' "the speaker page does not show TV set in the driver"
"$sim" audio plug "Audio Jack" >/dev/null || fail "no plug"
"$sim" audio default "Audio Jack" all >/dev/null || fail "no default"
await 'shown IspRbtn' "headphones made the default did not move to MainPage_HP"
"$sim" app snapshot "$root/hp.png" >/dev/null || fail "no snapshot"
[ -s "$root/hp.png" ] || fail "the snapshot is empty"
[ -n "$SPEAKER_DEMO_PNG" ] && cp "$root/hp.png" "$SPEAKER_DEMO_PNG"
echo PASS
