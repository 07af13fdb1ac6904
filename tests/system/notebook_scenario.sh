#!/bin/sh
# The whole notebook in one scripted meeting, as real processes on a temporary machine root: the
# factory notebook with its microphone array, the network remote control, the relay driver, the
# echo-cancel filter and a microphone that hears the speaker; MarlowSyDriverHost (its driver
# registers the remote-control device on loopback), MarlowApp (which launches its bridge),
# MarlowSyService and the meeting app (soundry-sim meeting). Steps:
#   1 the microphone hears espeak-ng speech with keystrokes, the meeting's far end talks into
#     the speaker; the meeting app records what it receives
#   2 the app's keyboard-noise switch clicked off and on again during a typing stretch
#   3 the speaker's sound mode and volume changed from a UPnP control point: the speaker page,
#     the driver and the control point's events show them
#   4 the headphones plugged in: the app follows to its headphone page
# It prints a line per step and the table of figures, and writes into WORK the recordings, a
# picture of the app after each step (step1.png ... step4.png) and plot.png.
#   notebook_scenario.sh BUILD_DIR WORK_DIR short|full [--skip-if-starved]
# Exits 1 naming the step when a step fails or a figure misses its bound. With --skip-if-starved
# (a test on a build too slow for the meeting's real-time stream, such as the sanitizer build on
# a busy machine), a stream that recorded less than 95 % of the frames of its first 3 s ends the
# meeting there: step 2 and the figures are skipped, steps 3 and 4 run, and it exits 77; one that
# starved later (its figures miss the frames bound) also exits 77 after printing them.
build=$1 work=$2 form=$3 skip_if_starved=$4
[ -d "$build" ] && [ -n "$work" ] && { [ "$form" = short ] || [ "$form" = full ]; } ||
    { echo "usage: notebook_scenario.sh BUILD_DIR WORK_DIR short|full" >&2; exit 2; }
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
sim=$build/sim/soundry-sim host=$build/platform/umdf/MarlowSyDriverHost
driver=$build/driver/libMarlowSyDriver.so app=$build/app/package/MarlowApp.exe
service=$build/service/core/MarlowSyService
mkdir -p "$work" && work=$(cd "$work" && pwd) || exit 1
. "$top/tests/system/process_demo_lib.sh"
step="setting up"
demo_on_fail() {
    echo "(step: $step; logs in $work)"
    [ -n "$log" ] && cp "$log" "$work/app.log"
    [ -n "$app_pid" ] && "$sim" app tree >"$work/tree.txt" 2>&1
}
say() { printf '%-8s %s\n' "$1" "$2"; }
shown() { "$sim" app tree | grep -q " $1\( \|$\)"; }
checked() { "$sim" app tree | grep " $1\( \|$\)" | grep -q " checked"; }
word() { "$sim" ioctl "$1" --out 4 | sed -n 's/^output //p'; }
now() { date +%s.%N; }
# Times in seconds since the epoch, worked out with awk: on a busy machine an interpreter's start
# alone can take seconds, which would move the clicks off the stretch they are planned for.
# The sum $1 + $2 / $3 and the difference $1 - $2 (to $3 places).
at_rate() { awk -v b="$1" -v n="$2" -v r="$3" 'BEGIN { printf "%.6f\n", b + n / r }'; }
minus() { awk -v a="$1" -v b="$2" -v p="${3:-6}" 'BEGIN { printf "%.*f\n", p, a - b }'; }
picture() { "$sim" app snapshot "$work/$1" >/dev/null || fail "no picture of the app"; }

cd "$work" || exit 1
rm -f out.wav sink.wav aligned.wav marks.txt clicks.txt plot.png step*.png
near="Hello, this is the near end of the meeting.|The keys should fade while my voice stays clear."
far="Good morning, can everyone hear me?|Let us start with the first point."
if [ "$form" = full ]; then
    near="$near|Now I type a little while I keep talking.|That was the last point, thank you all."
    far="$far|Yes, I can hear you well."
fi
i=0
echo "$near" | tr '|' '\n' | while read -r phrase; do
    espeak-ng -s 175 -w "near$i.raw.wav" "$phrase" && sox -q -R "near$i.raw.wav" -r 48000 -c 1 -b 16 "near$i.wav" norm -3 || exit 1
    i=$((i + 1))
done || fail "espeak-ng or sox failed"
i=0
echo "$far" | tr '|' '\n' | while read -r phrase; do
    espeak-ng -s 175 -p 30 -w "far$i.raw.wav" "$phrase" && sox -q -R "far$i.raw.wav" -r 48000 -c 1 -b 16 "far$i.wav" norm -3 || exit 1
    i=$((i + 1))
done || fail "espeak-ng or sox failed"
length=$(python3 "$top/tests/system/notebook_figures.py" make "$form") || fail "the signals could not be made"
seconds=$(python3 -c 'import math, sys; print(math.ceil(float(sys.argv[1])) + 1)' "$length")

# The machine: the factory notebook whose microphone array has the keyboard-noise and
# beamforming functions (the meeting page with the keyboard-noise switch).
make_notebook --remote
"$sim" audio caps --mic-function 0x3 >/dev/null || fail "audio caps failed"
"$sim" relay install >/dev/null || fail "no relay"
"$sim" audio default マイク配列 >/dev/null || fail "no default microphone"
"$sim" audio echo マイク配列 "Realtek Speaker" 1 -6 >/dev/null || fail "no echo path"
"$sim" echo-filter install マイク配列 >/dev/null || fail "no echo-cancel filter"
"$sim" audio source マイク配列 file "$work/near.wav" >/dev/null || fail "no microphone source"
ssdp=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$sim" upnp config --listen 127.0.0.1 --ssdp-port "$ssdp" --http-port 0 >/dev/null || fail "no UPnP configuration"
cp -r "$build/MarlowSyDriver" "$root/system/" && "$sim" regsvr "$root/system/MarlowSyDriver/libMsy_Synet.so" >/dev/null ||
    fail "the remote-control module was not registered"

step="starting the processes"
start_driver_host >"$work/driver.log" 2>&1
# The meeting mode Personal launched, as the service's selector launches it.
"$sim" ioctl IOCTL_MSY_SET_MODE_MTG --in 00000000 >/dev/null && "$sim" ioctl IOCTL_MSY_SET_LAUNCHED_MTG --in 01000000 >/dev/null ||
    fail "the meeting mode was not launched"
say start "MarlowSyDriverHost (pid $host_pid): the control driver is up"
location=
await 'location=$("$sim" upnp discover --target urn:marlow-soundry-com:device:SyRemoteDevice:1 --timeout 500 | head -n 1 | cut -f 1); [ -n "$location" ]' \
    "the remote-control device was not found on loopback"
say start "the remote-control device answers at $location"
start_app
await 'shown AdvSlider' "the app did not land on the speaker page"
# The tab takes input once the page's first poll has shown it (it may still be collapsed here).
await '"$sim" app click ToMtgBtn' "no meeting tab click"
await 'shown PersonalRbtn' "the meeting tab did not open the meeting page"
await '"$sim" app tree | grep " mtg_KeyCancel_term_switch\( \|$\)" | grep -v disabled | grep -q " checked"' \
    "the meeting page does not show the keyboard-noise switch on and enabled"
picture step1.png
say start "MarlowApp (pid $app_pid): its bridge has connected; on its meeting page"
SOUNDRY_SERVICE_TRACE=${SOUNDRY_SERVICE_TRACE:-} start_process "$service" >"$work/service.log" 2>&1
service_pid=$last_pid
say start "MarlowSyService (pid $service_pid)"
start_process "$sim" meeting --play far.wav --record out.wav --seconds "$seconds" --wait 20 >"$work/meeting.log" 2>&1
meeting_pid=$last_pid
await 'grep -q "^1.00 s:" "$work/meeting.log"' "the meeting app's stream did not begin"
# The clicks are placed in the recording from the wall-clock time of its first frame, as the
# meeting app gives it (the time this script saw a line of the app's is late by the polling and,
# on a busy machine, by far more).
begin=$(sed -n 's/^meeting: the recording began at \([0-9.]*\) s.*/\1/p' "$work/meeting.log")
[ -n "$begin" ] || fail "the meeting app did not say when its recording began"
say start "the meeting app (pid $meeting_pid) streams on the relay: ${seconds} s of a meeting"

step="1 (the meeting)"
say "step 1" "ok: the microphone hears speech and keystrokes, the far end talks into the speaker (step1.png)"

step="2 (the keyboard-noise switch)"
# Whether the stream keeps real time: the frames of its first 3 s against 3 s.
await 'grep -q "^3.00 s:" "$work/meeting.log"' "the meeting's stream stopped"
starved=$(sed -n 's/^3\.00 s: mic \([0-9]*\) frames.*/\1/p' "$work/meeting.log" | awk '{ print ($1 < 0.95 * 3 * 48000) ? "yes" : "no" }')
if [ "$starved" = yes ] && [ "$skip_if_starved" = --skip-if-starved ]; then
    stop_process "$meeting_pid"
    say "step 2" "skipped: the meeting's stream starved (this build does not keep real time here)"
else
    typing_off=$(awk '$1 == "switch" {print $2}' windows.txt) typing_on=$(awk '$1 == "switch" {print $3}' windows.txt)
    # A click is marked when the app has taken it (the click command returns after the app's
    # handler): the figures then measure the switch in the stream, not how long the app took.
    # Each click command is started ahead and sends its click at the planned time (--at): in a
    # slow build on a busy machine a program's own start takes a second or more.
    off_at=$(at_rate "$begin" "$typing_off" 48000) on_at=$(at_rate "$begin" "$typing_on" 48000)
    "$sim" app --at "$off_at" click mtg_KeyCancel_term_switch >/dev/null || fail "no click on the keyboard-noise switch"
    at=$(now)
    echo "click $(minus "$at" "$begin") switch off" >clicks.txt
    echo "(the click was taken $(minus "$at" "$off_at" 2) s after its plan)"
    await '[ "$(word IOCTL_MSY_GET_KEYCANSEL_MTG)" = 00000000 ]' "the driver did not take the switch off"
    "$sim" app --at "$on_at" click mtg_KeyCancel_term_switch >/dev/null || fail "no second click on the keyboard-noise switch"
    at=$(now)
    echo "click $(minus "$at" "$begin") switch on" >>clicks.txt
    echo "(the second click was taken $(minus "$at" "$on_at" 2) s after its plan)"
    await '[ "$(word IOCTL_MSY_GET_KEYCANSEL_MTG)" = 01000000 ]' "the driver did not take the switch on"
    checked mtg_KeyCancel_term_switch || fail "the switch is not shown on"
    picture step2.png
    say "step 2" "ok: the keyboard-noise switch went off and on; the driver followed (step2.png)"
    await '! kill -0 "$meeting_pid"' "the meeting did not end"
    wait "$meeting_pid" || fail "the meeting app failed: $(tail -n 2 "$work/meeting.log")"
    speaker=$("$sim" audio list | awk -F'\t' '/Realtek Speaker/ && /render/ {print $1; exit}' | sed 's/.*\.//' | tr 'A-Z' 'a-z')
    cp "$root/audio/$speaker/sink.wav" sink.wav || fail "no speaker sink"
fi

step="3 (the control point)"
"$sim" app click ToSpBtn >/dev/null || fail "no speaker tab click"
await 'shown AdvSlider' "the speaker tab did not lead back"
# The speaker effect on, so that the page shows its mode. The switch takes input once the page's
# first poll has read the driver; the control point changes the mode once the driver has the
# effect on (a record written after the control point's change would take it back).
await 'checked PowerChkbx || { "$sim" app click PowerChkbx && checked PowerChkbx; }' "no click on the speaker effect's switch"
await '[ "$("$sim" ioctl IOCTL_MSY_GET_ALL_SP --out 68 | sed -n "s/^output //p" | cut -c129-136)" = 01000000 ]' \
    "the driver did not take the speaker effect on"
await 'checked PowerChkbx' "the speaker effect is not shown on"
# The pointer off the switch, so that the picture shows its on look rather than its hover look.
"$sim" app leave PowerChkbx >/dev/null || fail "the pointer did not leave the speaker effect's switch"
# A watch file of an earlier run must not answer the wait below: the background job opens its
# own only once it runs.
rm -f "$work/watch.txt"
"$sim" upnp watch "$location" SyRemoteService1.0 --count 2 --timeout 20000 >"$work/watch.txt" 2>&1 &
watch_pid=$!
demo_pids="$watch_pid $demo_pids"
await 'grep -q "^SEQ 0" "$work/watch.txt"' "the control point's subscription was not answered"
"$sim" upnp invoke "$location" SyRemoteService1.0 SetSyMode Device=0 Val=1 >/dev/null || fail "SetSyMode was refused"
"$sim" upnp invoke "$location" PlayControlService1.0 PLYCTRL_SetVolume Val=40 >/dev/null || fail "PLYCTRL_SetVolume was refused"
await 'checked TvRbtn' "the speaker page does not show TV"
[ "$("$sim" ioctl IOCTL_MSY_GET_ALL_SP --out 68 | sed -n 's/^output //p' | cut -c1-8)" = 01000000 ] ||
    fail "the driver does not hold the TV mode"
[ "$("$sim" audio volume Speaker)" = "volume 40 unmuted" ] || fail "the speaker's volume is not 40"
await '! kill -0 "$watch_pid"' "the control point's watch did not end"
wait "$watch_pid"
watched=$?
# On a failure, what the watch did get (the level variables of the first event left out).
sed -n '/^SEQ 1/,$p' "$work/watch.txt" | grep -q '^Sy_SP_Mode=1$' ||
    fail "the control point was not told of the TV mode (the watch exited $watched: $(grep -v '_Level_' "$work/watch.txt" | tr '\n' ' '))"
picture step3.png
say "step 3" "ok: mode TV and volume 40 from the control point: on the speaker page, in the driver, in its event (step3.png)"

step="4 (the headphones)"
"$sim" audio plug "Audio Jack" >/dev/null && "$sim" audio default "Audio Jack" all >/dev/null || fail "the headphones were not plugged"
await 'shown IspRbtn' "the app did not follow to its headphone page"
# The picture once the page has read the driver (the factory notebook's headphone effect is on):
# before its first poll the page shows every control off.
await 'checked PowerChkbx' "the headphone page does not show its effect on"
picture step4.png
say "step 4" "ok: headphones plugged: the app shows its headphone page (step4.png)"

step="the figures"
if [ "$starved" = yes ] && [ "$skip_if_starved" = --skip-if-starved ]; then
    echo "SKIPPED: the meeting's stream starved (this build does not keep real time here); steps 1, 3 and 4 passed"
    exit 77
fi
echo
python3 "$top/tests/system/notebook_figures.py" measure meeting.log clicks.txt > figures.txt
figures=$?
cat figures.txt
# A stream that starved later in the meeting leaves gaps that every figure then measures.
if [ $figures -ne 0 ] && [ "$skip_if_starved" = --skip-if-starved ] && grep -q '^ *frames recorded (%).*MISSED' figures.txt; then
    echo "SKIPPED: the meeting's stream starved during the meeting (this build does not keep real time here); steps 1 to 4 passed"
    exit 77
fi
"$sim" audio plot near.wav aligned.wav --marks marks.txt plot.png >/dev/null || fail "no plot"
echo "Written to $work: near.wav (the microphone), far.wav, out.wav (the meeting's recording), sink.wav (the"
echo "speaker), aligned.wav (the recording aligned with near.wav), step1.png ... step4.png, plot.png"
[ $figures -eq 0 ] || fail "a figure missed its bound"
echo PASS
