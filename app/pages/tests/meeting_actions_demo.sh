#!/bin/sh
# The meeting page's actions across processes: a notebook with the relay's virtual endpoints and
# an AI-capable microphone, the driver host and MarlowApp; soundry-sim shows the meeting page,
# clicks Personal (the driver's launched state becomes 1, its meeting mode 0), starts the
# microphone test (its recording in the app's temporary folder, the recording time counting)
# and clicks off (the launched state back to 0).
#   meeting_actions_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" relay install >/dev/null || fail "the relay endpoints were not installed"
"$sim" audio caps --generation 8 --function 0xF --mic-generation 5 --mic-function 0xF >/dev/null || fail "audio caps failed"
start_driver_host
start_app
"$sim" app navigate MarlowSyStore.MainPage_MTG || fail "soundry-sim app navigate failed"

# The driver's answer to a 4-byte read, as hex.
answers() { "$sim" ioctl "$1" --out 4 | grep -q "^output $2\$"; }
# An element's line of the tree.
line() { "$sim" app tree | grep " $1\( \|$\)"; }

# The first poll has drawn the page (the off button selected).
await 'line btn_mtg_off_on | grep -vq Collapsed' "the page did not draw its first poll"
"$sim" app click PersonalRbtn >/dev/null || fail "Personal could not be clicked"
await 'answers IOCTL_MSY_GET_LAUNCHED_MTG 01000000' "the meeting mode was not launched"
answers IOCTL_MSY_GET_ALL_SP_MTG 00000000 || fail "the meeting mode is not Personal"
echo "launched 1, meeting mode 0"

# The microphone test: usable once the poll has probed the relay microphone; from then on (and
# only then) its button answers the pointer.
await '"$sim" app hover btn_Mic_Test && line btn_rec_hilight | grep -vq Collapsed' "the microphone test did not become ready"
"$sim" app click btn_Mic_Test >/dev/null || fail "the microphone test could not be clicked"
await '[ -n "$(find "$root" -path "*TempState*" -name "New Audio Track.wav")" ]' "no recording in the temporary folder"
await 'line Text_record | grep -q "00:0[2-9]"' "the recording time does not count"
line Text_record
find "$root" -path "*TempState*" -name "New Audio Track.wav" | sed "s|$root|ROOT|"

"$sim" app click PowerOffRbtn >/dev/null || fail "off could not be clicked"
await 'answers IOCTL_MSY_GET_LAUNCHED_MTG 00000000' "the meeting mode was not switched off"
echo "launched 0"
# The click draws the mode buttons; the next poll draws the rest of the page for the new setting.
await 'line off_text | grep -vq Collapsed' "the poll did not draw the meeting switched off"
[ -n "$MEETING_ACTIONS_DEMO_PNG" ] && { "$sim" app snapshot "$MEETING_ACTIONS_DEMO_PNG" >/dev/null || fail "no snapshot"; }
echo PASS
