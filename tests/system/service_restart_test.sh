#!/bin/sh
# The engine service killed in the middle of a meeting: the driver and the app carry on (the
# driver answers, the app's tree answers), and the service started again (soundry-sim service
# start, then the program) serves the meeting's stream again: its recording holds the
# microphone's tone before the kill, a gap, and the tone again to its end.
#   service_restart_test.sh BUILD_DIR [--skip-if-starved]
# With --skip-if-starved the stream's checks end in exit 77 (skipped) when the stream did not
# keep real time before the kill (under 95 % of its frames: a build too slow for it here).
build=$1 skip_if_starved=$2
[ -d "$build" ] || { echo "usage: service_restart_test.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
sim=$build/sim/soundry-sim host=$build/platform/umdf/MarlowSyDriverHost
driver=$build/driver/libMarlowSyDriver.so app=$build/app/package/MarlowApp.exe
service=$build/service/core/MarlowSyService
. "$top/tests/system/process_demo_lib.sh"
work=$root/work
mkdir -p "$work"
demo_on_fail() { tail -n 5 "$work/meeting.log"; }
meeting_second() { sed -n 's/^\([0-9]*\)\.00 s:.*/\1/p' "$work/meeting.log" | tail -n 1; }

make_notebook
"$sim" relay install >/dev/null || fail "no relay"
"$sim" audio default マイク配列 >/dev/null || fail "no default microphone"
"$sim" audio source マイク配列 tone 440 0.3 >/dev/null || fail "no microphone source"
start_driver_host >"$work/driver.log" 2>&1
start_app
start_process "$service" >"$work/service.log" 2>&1
service_pid=$last_pid
start_process "$sim" meeting --record "$work/out.wav" --seconds 40 --wait 20 >"$work/meeting.log" 2>&1
meeting_pid=$last_pid
await '[ "$(meeting_second)" -ge 3 ] 2>/dev/null' "the meeting's stream did not begin"

# Whether the stream keeps real time: the frames recorded so far against the seconds.
realtime=$(sed -n 's/^\([0-9]*\)\.00 s: mic \([0-9]*\) frames.*/\1 \2/p' "$work/meeting.log" | tail -n 1 |
    awk '{ print ($2 >= 0.95 * $1 * 48000) ? "yes" : "no" }')
stop_process "$service_pid"
killed=$(meeting_second)
echo "ok    the service killed at ${killed} s of the meeting"
kill -0 "$host_pid" || fail "the driver host ended with the service"
"$sim" ioctl IOCTL_MSY_GET_ALL_SP --out 68 >/dev/null || fail "the driver does not answer"
kill -0 "$app_pid" || fail "the app ended with the service"
"$sim" app tree | grep -q " AdvSlider\( \|$\)" || fail "the app's speaker page does not answer"
echo "ok    the driver and the app carry on"
await '[ "$(meeting_second)" -ge $((killed + 2)) ] 2>/dev/null' "the meeting did not go on"

"$sim" service start MarlowSyService >/dev/null || fail "soundry-sim service start failed"
# Traced, so that the test sees the microphone's data reach it again: from then on (not from
# its start, which takes its time on a busy machine) the stream carries the tone.
start_process env SOUNDRY_SERVICE_TRACE=1 "$service" >"$work/restarted.log" 2>&1
await 'grep -q "^MarlowSyService(0): \[cap\] physical mic$" "$work/restarted.log"' \
    "the service started again does not take the microphone's data"
restarted=$(meeting_second)
echo "ok    the service started again and serves the stream at ${restarted} s"
await '! kill -0 "$meeting_pid"' "the meeting did not end"
wait "$meeting_pid" || fail "the meeting app failed"

# The tone's level per second of the recording (dBFS): there before the kill, gone after it,
# back from 2 s after the restarted service serves it (its first second whole, however late the
# meeting's second was read) to the end.
levels=$(python3 - "$work/out.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1]) as w:
    rate, channels = w.getframerate(), w.getnchannels()
    data = w.readframes(w.getnframes())
x = struct.unpack("<%dh" % (len(data) // 2), data)[0::channels]
for s in range(len(x) // rate):
    e = sum(v * v for v in x[s * rate:(s + 1) * rate]) / rate
    print("%d %.1f" % (s, 10 * math.log10(e / 32768.0 ** 2 + 1e-12)))
PY
) || fail "the recording could not be read"
echo "$levels" | tr '\n' ' '; echo
level_at() { echo "$levels" | awk -v s="$1" '$1 == s {print $2}'; }
loud() { awk -v l="$1" 'BEGIN { exit !(l > -30) }'; }
if [ "$realtime" != yes ] && [ "$skip_if_starved" = --skip-if-starved ]; then
    echo "SKIPPED: the meeting's stream starved before the kill (this build does not keep real time here)"
    exit 77
fi
loud "$(level_at 1)" || fail "no tone before the kill"
loud "$(level_at $((killed + 1)))" && fail "the tone went on without the service"
last=$(echo "$levels" | tail -n 1 | cut -d' ' -f1)
s=$((restarted + 2))
[ "$s" -le "$last" ] || fail "the service served the stream again only at ${restarted} s of ${last}"
while [ "$s" -le "$last" ]; do
    loud "$(level_at "$s")" || fail "no tone at ${s} s after the restart"
    s=$((s + 1))
done
echo "ok    the stream resumed after the restart"
echo PASS
