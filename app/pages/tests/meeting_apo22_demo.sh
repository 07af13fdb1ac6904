#!/bin/sh
# The APO22 meeting page's microphone test across processes: the factory notebook with the relay's
# virtual endpoints (a 1 kHz tone on the relay's microphone) and the APO22 capability set, the
# driver host and MarlowApp. soundry-sim clicks the speaker page's meeting tab (the APO22 page is
# shown) and, once the test is prepared, the test button: "New Audio Track.wav" is in the app's
# temporary folder and the recording time counts; after ten seconds the playback runs by itself
# (its icon shown); after it the file is gone and the relay's speaker has played the recording.
#   meeting_apo22_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" relay install >/dev/null || fail "the relay endpoints were not installed"
"$sim" audio caps --generation 8 --function 0x7 --mic-generation 4 --mic-function 0x7 >/dev/null || fail "audio caps failed"
# The relay's endpoint of a flow (render, capture), by its name.
relay_endpoint() { "$sim" audio list | awk -F '\t' -v flow="$1" '$2 == flow && /Marlow Audio Relay/ {id = $1} END {print id}'; }
relay_mic=$(relay_endpoint capture) relay_speaker=$(relay_endpoint render)
[ -n "$relay_mic" ] && [ -n "$relay_speaker" ] || fail "the relay endpoints are not listed"
"$sim" audio source "$relay_mic" tone 1000 0.5 >/dev/null || fail "the relay microphone's tone was not set"
start_driver_host
start_app

line() { "$sim" app tree | grep " $1\( \|$\)"; }
shown() { line "$1" | grep -vq Collapsed; }
recording() { find "$root" -path "*TempState*" -name "New Audio Track.wav" | grep -q .; }

await '"$sim" app click ToMtgBtn >/dev/null' "the meeting tab could not be clicked"
await '"$sim" app tree | grep -q "MainPage_MTGAPO22"' "the APO22 page is not shown"
echo "meeting tab: MainPage_MTGAPO22"
# The poll has prepared the test: the button answers the pointer (it does only from then on) and
# is drawn ready. Until then the record button's look may still be the page's opening one, and
# a click does nothing.
await '"$sim" app hover btn_Feedback && shown btn_rec_hilight' "the microphone test did not become ready"

"$sim" app click btn_Feedback >/dev/null || fail "the test button could not be clicked"
await 'recording && line Text_record | grep -q "00:0[1-9]"' "no counting recording"
line Text_record
find "$root" -path "*TempState*" -name "New Audio Track.wav" | sed "s|$root|ROOT|"
# The playback starts by itself once ten seconds are recorded: one tree and the picture, both of
# the playback (soundry-sim's calls take their time).
in_tree() { echo "$tree" | grep " $1\( \|$\)"; }
await 'tree=$("$sim" app tree) && in_tree icon_play | grep -vq Collapsed && in_tree btn_stop_view | grep -vq Collapsed' \
    "the playback did not start by itself after ten seconds of recording"
png=${MEETING_APO22_DEMO_PNG:-$root/apo22.png}
"$sim" app snapshot "$png" >/dev/null || fail "no snapshot"
[ -s "$png" ] || fail "the snapshot is empty"
in_tree Text_play
# The playback ends by itself after the ten seconds recorded.
await '! recording && ! shown icon_play' "the recording was not deleted after its playback"
echo "after the playback: the recording is gone"
# (The pointer stays where soundry-sim clicked: the ready button shows its highlight layer.)
await 'shown btn_rec_hilight && ! shown btn_rec_disable' "the record button is not ready again"
sink=$("$sim" audio sink "$relay_speaker") || fail "the relay speaker's sink could not be read"
echo "relay speaker: $sink"
echo "$sink" | awk '{exit !($2 >= 48000 * 5 && $6 > 0.1)}' || fail "the relay speaker did not play seconds of the recording"
echo PASS
