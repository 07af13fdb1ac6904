#!/bin/sh
# The meeting page's AI section and the voice-registration dialog across processes. Two runs,
# each on its own temporary machine root with MarlowSyDriverHost and MarlowApp (which launches
# MarlowIoctlBridge) and no engine service, driven by soundry-sim:
#   ai            an AI-capable notebook in meeting mode Personal, the meeting page navigated to:
#                 the AI noise switch reaches the driver; the registration switch (no model yet)
#                 opens the dialog; its record button records "EnhanceAudioTrack.wav" into the
#                 app's temporary folder and hands name, folder and the start word 20 to the
#                 driver; nobody answers, so the dialog shows its failure and deletes the file;
#                 closing it leaves the registration switch and the model use off
#   registration  the factory notebook with an AI microphone that hears a 440 Hz tone, the app
#                 on its speaker page: the meeting tab, Personal, the registration button (which
#                 does nothing while AI noise reduction is off and no model exists), the dialog
#                 opened by the switches, a recording of the tone, the failure about 11 s later
#   service       an AI notebook (its built-in speech models installed) with the engine service,
#                 the microphone hearing an espeak-ng phrase: the meeting's recording with AI
#                 enhancement off and on (the difference in dB printed, at least 3 dB), then voice
#                 registrations through the driver: the phrase as espeak-ng speaks it (its normal
#                 level, 48 kHz stereo, no padding) gives 0 and a personal model, ten seconds of
#                 silence 11 (ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL) and none
#   meeting_ai_process.sh BUILD_DIR [PICTURES_DIR]
# Prints a line per step and exits 1 naming the step that failed. With PICTURES_DIR it writes
# pictures of the app there: the dialog showing its failure in the first run (ai_failed.png),
# recording and failed in the second (registration_recording.png, registration_failed.png).
build=$1 pictures=$2
[ -d "$build" ] || { echo "usage: meeting_ai_process.sh BUILD_DIR [PICTURES_DIR]" >&2; exit 2; }
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
sim=$build/sim/soundry-sim host=$build/platform/umdf/MarlowSyDriverHost
driver=$build/driver/libMarlowSyDriver.so app=$build/app/package/MarlowApp.exe
if [ -n "$pictures" ]; then
    mkdir -p "$pictures" && pictures=$(cd "$pictures" && pwd) || exit 1
fi

say() { printf '%-13s %s\n' "$run" "$*"; }
# Waits until the command succeeds, at most $1 seconds (real time: these are real processes).
# SOUNDRY_TEST_TIME_SCALE (a whole number, default 1) stretches every bound for a slow build
# (ThreadSanitizer's): they bound waits for a state, they are not figures.
within() {
    deadline=$(($(date +%s) + $1 * ${SOUNDRY_TEST_TIME_SCALE:-1}))
    until eval "$2" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$deadline" ] && fail "$3 (within $1 s)"
        sleep 0.2
    done
}
# An element's line of the app's tree; whether it is shown; whether it is enabled.
line() { "$sim" app tree | grep " $1\( \|$\)"; }
shown() { line "$1" | grep -vq " Collapsed"; }
enabled() { line "$1" | grep -vq " disabled"; }
dialog_open() { "$sim" app tree | grep -q "ContentDialog(MarlowSyStore.ContentDialogMtg) open"; }
# A 4-byte driver word as hex; a driver text field (UTF-16 up to its first NUL).
word() { "$sim" ioctl "IOCTL_MSY_GET_AISPEECHENHANCE_$1" --out 4 | sed -n 's/^output //p'; }
field() {
    "$sim" ioctl "IOCTL_MSY_GET_AISPEECHENHANCE_$1" --out 520 | sed -n 's/^output //p' |
        python3 -c 'import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode("utf-16-le").split("\0")[0])'
}
# Exactly one of the dialog's eight status texts shown, and it is $1.
status_alone() {
    tree=$("$sim" app tree) || return 1
    for s in Text_Status1 Text_Status2 Text_Status3 Text_Status4 Text_StatusOK Text_StatusNG1 Text_StatusNG2 Text_StatusNG3; do
        l=$(echo "$tree" | grep " $s\( \|$\)") || return 1
        if [ "$s" = "$1" ]; then
            echo "$l" | grep -q " Collapsed" && return 1
        else
            echo "$l" | grep -q " Collapsed" || return 1
        fi
    done
}
# The recording in the app's temporary folder (empty when there is none).
recording() { find "$root" -path "*TempState*" -name EnhanceAudioTrack.wav | head -n 1; }
# The seconds of the dialog's countdown.
countdown() { line Text_record_enhance | sed -n 's/.*text="00:\([0-9][0-9]\)".*/\1/p' | sed 's/^0//'; }
picture() { [ -z "$pictures" ] || "$sim" app snapshot "$pictures/$1" >/dev/null || fail "no picture of the app"; }
# Whether the driver's folder text names the folder $1 (a path under the machine root).
same_folder() {
    python3 - "$1" "$2" "$root" <<'PY'
import os, sys
driver, local, root = sys.argv[1:]
ok = driver[:3].upper() == "C:\\" and \
    os.path.relpath(local, root).replace("/", "\\").lower() == driver[3:].rstrip("\\").lower()
sys.exit(0 if ok else 1)
PY
}

# The first run: the AI noise switch, the registration switch, a recording nobody takes up.
run_ai() {
    run=ai
    . "$top/tests/system/process_demo_lib.sh"
    demo_on_fail() { [ -n "$app_pid" ] && "$sim" app tree | grep -E "ContentDialog|_enhance |Text_Status|mtg_(ai|reg)_"; }
    make_notebook
    "$sim" audio caps --generation 8 --function 0xF --mic-generation 5 --mic-function 0xF >/dev/null || fail "audio caps failed"
    say "notebook: driver generation 8, function 0xF, an AI microphone (generation 5, function 0xF)"
    start_driver_host >"$root/driver.log" 2>&1
    "$sim" ioctl IOCTL_MSY_SET_MODE_MTG --in 00000000 >/dev/null && "$sim" ioctl IOCTL_MSY_SET_LAUNCHED_MTG --in 01000000 >/dev/null ||
        fail "the meeting mode was not launched"
    say "MarlowSyDriverHost (pid $host_pid): meeting mode Personal launched"
    start_app
    "$sim" app navigate MarlowSyStore.MainPage_MTG >/dev/null || fail "soundry-sim app navigate failed"
    # The page's first ticks have probed the microphone and handed the file name to the driver.
    within 30 '[ "$(field WAV_MTG)" = EnhanceAudioTrack.wav ] && enabled mtg_ai_noize_switch' \
        "the meeting page did not probe the microphone"
    line mtg_ai_noize_switch | grep -q " unchecked" && [ "$(word UI_MTG)" = 00000000 ] || fail "AI noise reduction is not off at the start"
    say "MarlowApp (pid $app_pid) on MainPage_MTG: the microphone probed, AI noise reduction off"

    "$sim" app click mtg_ai_noize_switch >/dev/null || fail "no click on mtg_ai_noize_switch"
    within 10 '[ "$(word UI_MTG)" = 01000000 ] && [ "$(word MTG)" = 01000000 ]' \
        "IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG and _MTG do not answer 1"
    say "mtg_ai_noize_switch: IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG 1, IOCTL_MSY_GET_AISPEECHENHANCE_MTG 1"

    within 10 'enabled mtg_reg_speech_switch' "mtg_reg_speech_switch was not enabled"
    "$sim" app click mtg_reg_speech_switch >/dev/null || fail "no click on mtg_reg_speech_switch"
    within 10 'dialog_open && line btn_Feedback_enhance' "the registration dialog did not open"
    # The app tells the driver through the bridge, which may come after the dialog is shown.
    within 10 '[ "$(word UI_SETAIMODEL_MTG)" = 01000000 ]' "the registration switch's position 1 is not in the driver"
    within 10 '[ "$(word REGDIALOG_OPEN_MTG)" = 01000000 ]' "the driver was not told that the dialog is open"
    status_alone Text_Status1 || fail "the dialog does not show its ready text alone"
    say "mtg_reg_speech_switch: the dialog open (driver: switch position 1, dialog open 1)"

    "$sim" app click btn_Feedback_enhance >/dev/null || fail "no click on btn_Feedback_enhance"
    clicked=$(date +%s)
    within 10 '[ -n "$(recording)" ]' "no EnhanceAudioTrack.wav in the app's temporary folder"
    folder=$(dirname "$(recording)")
    within 10 'first=$(countdown) && [ -n "$first" ] && [ "$first" -ge 1 ] && [ "$first" -le 9 ]' "Text_record_enhance does not count down"
    within 5 'second=$(countdown) && [ -n "$second" ] && [ "$second" -lt "$first" ]' "Text_record_enhance stopped at 00:0$first"
    say "btn_Feedback_enhance: recording EnhanceAudioTrack.wav in TempState, Text_record_enhance 00:0$first, then 00:0$second"

    within $((clicked + 20 - $(date +%s))) '[ "$(word REGISTRATION_MTG)" = 14000000 ]' "the registration word does not read 20"
    [ "$(field WAV_MTG)" = EnhanceAudioTrack.wav ] || fail "the driver does not hold the file name"
    held=$(field WAV_FOLDER_MTG)
    same_folder "$held" "$folder" || fail "the driver's folder $held is not the app's temporary folder"
    say "after $(($(date +%s) - clicked)) s: registration word 20, the driver holds EnhanceAudioTrack.wav and $held"

    within 10 'status_alone Text_StatusNG2' "the dialog does not show Text_StatusNG2 alone"
    [ -z "$(recording)" ] || fail "the recording was not deleted"
    picture ai_failed.png
    say "no engine service: Text_StatusNG2 alone, the recording deleted"

    # The dialog enables its close button a second after it shows a result.
    within 5 'enabled btn_Close' "btn_Close was not enabled after the result"
    "$sim" app click btn_Close >/dev/null || fail "no click on btn_Close"
    within 10 '! dialog_open' "the dialog did not close"
    within 10 'line mtg_reg_speech_switch | grep -q " unchecked" && [ "$(word UI_SETAIMODEL_MTG)" = 00000000 ] && [ "$(word SETAIMODEL_MTG)" = 00000000 ]' \
        "after the dialog: mtg_reg_speech_switch not unchecked, or UI_SETAIMODEL_MTG and SETAIMODEL_MTG not 0"
    within 10 '[ "$(word REGDIALOG_OPEN_MTG)" = 00000000 ]' "the driver was not told that the dialog closed"
    say "btn_Close: dialog closed, mtg_reg_speech_switch unchecked, UI_SETAIMODEL_MTG 0, SETAIMODEL_MTG 0"
}

# The second run: from the factory notebook's speaker page to a recording of the microphone's tone.
run_registration() {
    run=registration
    . "$top/tests/system/process_demo_lib.sh"
    demo_on_fail() { [ -n "$app_pid" ] && "$sim" app tree | grep -E "ContentDialog|_enhance |Text_Status|mtg_(ai|reg)_|reg_speech"; }
    make_notebook
    "$sim" audio caps --mic-generation 5 >/dev/null || fail "audio caps failed"
    "$sim" audio source "マイク配列" tone 440 0.3 >/dev/null || fail "no microphone source"
    say "factory notebook, microphone generation 5, マイク配列 hears 440 Hz at 0.3"
    start_driver_host >"$root/driver.log" 2>&1
    start_app
    within 30 'shown AdvSlider' "the app did not land on its speaker page"
    say "MarlowSyDriverHost (pid $host_pid), MarlowApp (pid $app_pid) on its speaker page"

    # The page is hidden until its first poll has read the driver's generation: the meeting tab
    # takes its click from then on (a click refused before changes nothing).
    within 30 '"$sim" app click ToMtgBtn' "ToMtgBtn took no click"
    within 30 '"$sim" app tree | grep -q "Page(MarlowSyStore.MainPage_MTG)" && [ "$(field WAV_MTG)" = EnhanceAudioTrack.wav ]' \
        "the meeting tab did not open MainPage_MTG, or its microphone probe did not run"
    say "ToMtgBtn: MainPage_MTG, the microphone probed"
    "$sim" app click PersonalRbtn >/dev/null || fail "no click on PersonalRbtn"
    within 10 '[ "$("$sim" ioctl IOCTL_MSY_GET_LAUNCHED_MTG --out 4 | sed -n "s/^output //p")" = 01000000 ]' \
        "the meeting mode was not launched"
    [ "$("$sim" ioctl IOCTL_MSY_GET_ALL_SP_MTG --out 4 | sed -n 's/^output //p')" = 00000000 ] || fail "the meeting mode is not Personal"
    say "PersonalRbtn: meeting mode Personal launched"

    # AI noise reduction off and no model: the registration button accepts no press. The app
    # handles its clicks in order, so once the AI switch's click has reached the driver the
    # button's has been handled too.
    "$sim" app click btn_reg_speech_start >/dev/null || fail "no click on btn_reg_speech_start"
    within 10 'enabled mtg_ai_noize_switch' "mtg_ai_noize_switch was not enabled"
    "$sim" app click mtg_ai_noize_switch >/dev/null || fail "no click on mtg_ai_noize_switch"
    within 10 '[ "$(word UI_MTG)" = 01000000 ]' "IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG does not answer 1"
    ! dialog_open && [ "$(word REGDIALOG_OPEN_MTG)" = 00000000 ] || fail "btn_reg_speech_start opened the dialog with AI noise reduction off"
    say "btn_reg_speech_start: nothing (AI noise reduction off, no model: the button is inactive)"
    within 10 'enabled mtg_reg_speech_switch' "mtg_reg_speech_switch was not enabled"
    "$sim" app click mtg_reg_speech_switch >/dev/null || fail "no click on mtg_reg_speech_switch"
    within 10 'dialog_open && line btn_Feedback_enhance' "the registration dialog did not open"
    say "mtg_ai_noize_switch, mtg_reg_speech_switch: the dialog open (the switch presses btn_reg_speech_start)"

    # The file is finalised before the word 20 is written and deleted at the failure a second or
    # more later: a watcher copies it once its header is complete.
    copied=$root/recorded.wav
    cat >"$root/catch.py" <<'PY'
import glob, os, struct, sys, time
root, copy = sys.argv[1:]
end = time.time() + 90
while time.time() < end:
    for path in glob.glob(os.path.join(root, "users/*/AppData/Local/Packages/*/TempState/EnhanceAudioTrack.wav")):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        # Complete: the RIFF size and the data chunk's size match the file.
        if len(data) < 44 or data[:4] != b"RIFF" or struct.unpack_from("<I", data, 4)[0] != len(data) - 8:
            continue
        at = 12
        while at + 8 <= len(data):
            tag, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
            if tag == b"data":
                if size > 0 and at + 8 + size == len(data):
                    with open(copy + ".part", "wb") as f:
                        f.write(data)
                    os.replace(copy + ".part", copy)
                    sys.exit(0)
                break
            at += 8 + size + (size & 1)
    time.sleep(0.01)
sys.exit(1)
PY
    start_process python3 "$root/catch.py" "$root" "$copied"
    catcher_pid=$last_pid
    "$sim" app click btn_Feedback_enhance >/dev/null || fail "no click on btn_Feedback_enhance"
    clicked=$(date +%s)
    within 10 '[ -n "$(recording)" ]' "no EnhanceAudioTrack.wav in the app's temporary folder"
    say "btn_Feedback_enhance: recording EnhanceAudioTrack.wav"
    within 10 '[ -n "$(countdown)" ] && [ "$(countdown)" -lt 10 ]' "Text_record_enhance does not count down"
    picture registration_recording.png
    within 30 '[ "$(word REGISTRATION_MTG)" = 14000000 ]' "the registration word does not read 20"
    within 10 'status_alone Text_StatusNG2' "the dialog does not show Text_StatusNG2 alone"
    elapsed=$(($(date +%s) - clicked))
    [ "$elapsed" -ge 10 ] || fail "the failure came after $elapsed s, before the ten seconds of recording"
    picture registration_failed.png
    say "after $elapsed s: Text_StatusNG2 alone"
    [ "$(field WAV_MTG)" = EnhanceAudioTrack.wav ] || fail "IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG does not read EnhanceAudioTrack.wav"
    [ "$(word REGISTRATION_MTG)" = 14000000 ] || fail "the registration word does not read 20"
    [ -z "$(recording)" ] || fail "the recording is still in the temporary folder"
    say "IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG EnhanceAudioTrack.wav, registration word 20, the file gone"
    within 5 '! kill -0 "$catcher_pid"' "the recording's watcher did not end"
    wait "$catcher_pid" && [ -f "$copied" ] || fail "the recording was never seen complete"
    # What the dialog recorded: ten seconds of the microphone's tone.
    heard=$(python3 - "$copied" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1]) as w:
    rate, channels, width, frames = w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()
    data = w.readframes(frames)
if width == 2:
    x = [v / 32768.0 for v in struct.unpack("<%dh" % (len(data) // 2), data)[0::channels]]
elif width == 4:
    x = list(struct.unpack("<%df" % (len(data) // 4), data)[0::channels])
else:
    sys.exit("sample width %d" % width)
# Past the first half second (the capture's start), the tone's level and frequency.
x = x[rate // 2:]
rms = math.sqrt(sum(v * v for v in x) / max(1, len(x)))
crossings = sum(1 for a, b in zip(x, x[1:]) if a < 0 <= b)
print("%.2f %.1f %.0f" % (frames / rate, 20 * math.log10(rms + 1e-12), crossings / (len(x) / rate)))
PY
) || fail "the recording could not be read"
    set -- $heard
    awk -v s="$1" -v l="$2" -v f="$3" 'BEGIN { exit !(s >= 9.8 && s <= 10.2 && l > -30 && f >= 430 && f <= 450) }' ||
        fail "the recording is not ten seconds of the 440 Hz tone: $1 s, $2 dBFS, $3 Hz"
    say "the recording before its deletion: $1 s, $2 dBFS, $3 Hz"
}

# The third run: the engine service on the built-in speech models.
run_service() {
    run=service
    service=$build/service/core/MarlowSyService
    . "$top/tests/system/process_demo_lib.sh"
    # The machine root goes with the run: on a failure, the ends of the service's and the
    # driver's logs.
    demo_on_fail() {
        for log in service driver; do
            [ -f "$root/$log.log" ] && { echo "---- the end of $log.log"; tail -n 40 "$root/$log.log"; }
        done
    }
    command -v espeak-ng >/dev/null && command -v sox >/dev/null || fail "espeak-ng and sox are needed"
    make_notebook --mic ai
    [ "$(ls "$root/system/MarlowSyDriver" | wc -l)" -eq 9 ] || fail "the built-in models are not installed"
    "$sim" relay install >/dev/null && "$sim" audio default マイク配列 >/dev/null || fail "no relay or default microphone"
    espeak-ng -w "$root/phrase.wav" "Hello, this is my voice for the registration of the personal model. I am speaking at a normal level." ||
        fail "espeak-ng failed"
    sox "$root/phrase.wav" -r 48000 -c 2 -b 16 "$root/looped.wav" pad 0.5 0.5 || fail "sox failed"
    "$sim" audio source マイク配列 file "$root/looped.wav" loop >/dev/null || fail "no microphone source"
    say "AI notebook, nine built-in models, マイク配列 hears an espeak-ng phrase"
    start_driver_host >"$root/driver.log" 2>&1
    "$sim" ioctl IOCTL_MSY_SET_MODE_MTG --in 00000000 >/dev/null && "$sim" ioctl IOCTL_MSY_SET_LAUNCHED_MTG --in 01000000 >/dev/null ||
        fail "the meeting mode was not launched"
    start_process "$service" >"$root/service.log" 2>&1
    for ai in 00000000 01000000; do
        "$sim" ioctl IOCTL_MSY_SET_AISPEECHENHANCE_MTG --in $ai >/dev/null || fail "IOCTL_MSY_SET_AISPEECHENHANCE_MTG failed"
        [ "$(word MTG)" = $ai ] || fail "the driver does not hold the AI state $ai"
        "$sim" meeting --record "$root/ai_$ai.wav" --seconds 8 --wait 30 >"$root/meeting_$ai.log" 2>&1 || fail "the meeting failed"
    done
    # The level past the first two seconds (the stream's start and the AI path's queues).
    change=$(python3 - "$root/ai_00000000.wav" "$root/ai_01000000.wav" <<'PY'
import math, struct, sys, wave
def level(path):
    with wave.open(path) as w:
        rate, ch = w.getframerate(), w.getnchannels()
        d = w.readframes(w.getnframes())
    x = struct.unpack("<%dh" % (len(d) // 2), d)[0::ch][2 * rate:]
    return 20 * math.log10(math.sqrt(sum(v * v for v in x) / max(1, len(x))) / 32768 + 1e-12)
off, on = level(sys.argv[1]), level(sys.argv[2])
print("%.2f %.2f %.2f" % (off, on, off - on))
PY
) || fail "the recordings could not be read"
    set -- $change
    say "the meeting's recording: AI off $1 dBFS, AI on $2 dBFS (enhancement lowers it by $3 dB)"
    awk -v d="$3" 'BEGIN { exit !(d >= 3) }' || fail "AI enhancement changed the recording by $3 dB only"

    # Registrations as the dialog hands them over: folder and name of the recording, then the
    # word 20; the service answers with the making's result.
    folder=$root/users/user/registration
    mkdir -p "$folder"
    text() { python3 -c 'import sys; b = sys.argv[1].encode("utf-16-le"); print((b + bytes(520 - len(b))).hex())' "$1"; }
    "$sim" ioctl IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG --in "$(text 'C:\Users\user\registration')" >/dev/null ||
        fail "the recording folder was not taken"
    "$sim" ioctl IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG --in "$(text EnhanceAudioTrack.wav)" >/dev/null || fail "the recording name was not taken"
    for case in "phrase 0" "silence 11"; do
        set -- $case
        if [ "$1" = phrase ]; then
            sox "$root/phrase.wav" -r 48000 -c 2 -b 16 "$folder/EnhanceAudioTrack.wav" || fail "sox failed"
        else
            sox -n -r 48000 -c 2 -b 16 "$folder/EnhanceAudioTrack.wav" trim 0 10 || fail "sox failed"
        fi
        "$sim" ioctl IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG --in 14000000 >/dev/null || fail "the registration word was not taken"
        within 60 'r=$(word REGISTRATION_MTG) && [ "$r" != 14000000 ] && [ "$r" != 1e000000 ]' "the service did not answer the registration of $1"
        result=$(python3 -c 'import sys; print(int.from_bytes(bytes.fromhex(sys.argv[1]), "little"))' "$(word REGISTRATION_MTG)")
        [ "$result" = "$2" ] || fail "the registration of $1 gave $result, not $2"
        personal=$(find "$root" -path "*MarlowSy*" -name EnhanceModel.bin | head -n 1)
        if [ "$2" = 0 ]; then
            [ -n "$personal" ] && "$build/e2easr_model/speech_model_run" info "$personal" | grep -q "layer TestProd prod1" ||
                fail "no personal model that the speech models read"
            say "registration of the phrase: 0, the personal model $(basename "$personal") read by speech_model_run"
        else
            [ -z "$personal" ] || fail "a personal model remains after the failed registration"
            say "registration of silence: $result (ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL), no personal model"
        fi
    done
}

failed=
( run_ai ) || failed="$failed ai"
( run_registration ) || failed="$failed registration"
( run_service ) || failed="$failed service"
[ -z "$failed" ] || { echo "FAILED:$failed"; exit 1; }
echo PASS
