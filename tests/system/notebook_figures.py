#!/usr/bin/env python3
"""The notebook scenario's signals and figures (tests/system/notebook_scenario.sh).

  notebook_figures.py make short|full      near.wav, far.wav and windows.txt from nearI.wav and
                                           farJ.wav (phrases and pauses in windows.txt, in samples)
  notebook_figures.py measure MEETING_LOG CLICKS
                                           aligns out.wav with near.wav, prints the table and
                                           writes marks.txt and aligned.wav; exit 1 when a figure
                                           misses its bound

CLICKS holds "click SECONDS TEXT" lines, the seconds counted from the start of the recording.
"""
import math
import os
import random
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from meeting_figures import (RATE, LEVEL, KEY_MS, SHORT_PAUSE, LONG_PAUSE, FAR_LEAD, best_lag, click,  # noqa: E402
                             echo_below, energy, load_run, local_lag, read_mono16, recorded_share,
                             starved_stretches, starved_within, write_mono16)

TYPING = int(5.0 * RATE)          # the stretch in which the keyboard-noise switch is off
TYPING_KEYS = (1.6, 2.2, 2.8, 3.4)  # keystrokes in it, seconds from its start
SWITCH_OFF, SWITCH_ON = 0.4, 3.8  # where the switch is clicked, seconds from its start
KEY_DROP, ECHO_DROP, SPEECH_CHANGE, SHARE = 15.0, 15.0, 2.0, 0.95
OFF_DROP = 6.0                    # a keystroke with the switch off drops less than this
SETTLE = 1.0                      # seconds from a click the app has taken to the switch's state in
                                  # the recording (the driver, the service's 200 ms poll, the fade)


def make(form):
    """The far end talks first (the echo canceller's warm-up); each near phrase is followed by a
    pause with two keystrokes, then either a long pause in which the far end talks alone or (after
    the first phrase) the typing stretch in which the switch goes off and on again."""
    near_count, far_count = (2, 2) if form == "short" else (4, 3)
    random.seed(7)
    near, far, windows = [0.0] * (RATE // 2), [0.0] * (RATE // 2), []
    key = click()
    far_phrases = [read_mono16("far%d.wav" % j) for j in range(far_count)]
    far += far_phrases[0] + [0.0] * (RATE // 5)
    windows.append(("warm-up", len(near), len(far)))
    near += [0.0] * (len(far) - len(near) + RATE // 2)

    def keystroke(at, kind):
        for t, v in enumerate(key):
            near[at + t] += v
        windows.append((kind, at, at + KEY_MS * RATE // 1000))

    next_far = 1
    for i in range(near_count):
        phrase = read_mono16("near%d.wav" % i)
        start = len(near)
        near += phrase
        windows.append(("speech", start + RATE // 10, start + len(phrase) - RATE // 10))
        pause = len(near)
        near += [0.0] * SHORT_PAUSE
        for at in (pause + SHORT_PAUSE // 3, pause + 2 * SHORT_PAUSE // 3):
            keystroke(at, "key")
        if i == 0:
            typing = len(near)
            near += [0.0] * TYPING
            for s in TYPING_KEYS:
                keystroke(typing + int(s * RATE), "key-off")
            windows.append(("switch", typing + int(SWITCH_OFF * RATE), typing + int(SWITCH_ON * RATE)))
        elif next_far < far_count:
            gap = len(near)
            near += [0.0] * LONG_PAUSE
            far += [0.0] * (gap + FAR_LEAD - len(far))
            far += far_phrases[next_far]
            windows.append(("far", gap, gap + LONG_PAUSE))
            next_far += 1
    near += [0.0] * (RATE // 2)
    far += [0.0] * (len(near) - len(far))
    near = [v + random.gauss(0, 2e-4) for v in near]
    write_mono16("near.wav", near)
    write_mono16("far.wav", far)
    with open("windows.txt", "w") as f:
        for kind, a, b in windows:
            f.write("%s %d %d\n" % (kind, a, b))
    print("%.1f" % (len(near) / RATE))


def measure(log, clicks_path):
    near, out, sink, far, windows, lag = load_run()
    level = LEVEL * LEVEL

    stretches = starved_stretches(log)

    def change(a, b, around=None):
        """The window's level change (dB), and whether the recording holds starved silence
        where it falls."""
        l = local_lag(near, out, *(around or (a, b)), lag)
        starved = starved_within(stretches, a + l, b + l)
        if around:
            # A keystroke: aligned by the phrase before it, then matched within 150 ms (the
            # relay's underruns shift the recording); where the keystroke is gone this finds the
            # loudest stretch nearby, so its drop is rather under- than overstated.
            l = local_lag(near, out, a - RATE // 10, b + RATE // 10, l, reach=RATE * 15 // 100)
            starved = starved or starved_within(stretches, a + l, b + l)
        return 10 * math.log10(energy(out, a + l, b + l) / (level * energy(near, a, b))), starved

    speech_windows = [(a, b) for k, a, b in windows if k == "speech"]
    speech = [change(a, b)[0] for a, b in speech_windows]
    # A keystroke that the recording holds as starved silence (the meeting app got no frame
    # for it) says nothing of the switch: it counts for neither state (the frames-recorded
    # figure counts the loss).
    drops, starved_keys = [], 0
    for k, a, b in windows:
        if k in ("key", "key-off"):
            before = [w for w in speech_windows if w[1] <= a][-1]
            value, starved = change(a, b, (before[0], a + RATE // 10))
            if starved:
                starved_keys += 1
            else:
                drops.append((a, -value))

    # The far end alone: its echo at the microphone against what the meeting recorded.
    far_lag = best_lag(far, sink)
    below = [echo_below(out, sink, a, b, lag, far_lag) for k, a, b in windows if k == "far"]
    share = recorded_share(log)

    # The clicks in the input's time, and the marks of the plot.
    clicks = []
    for line in open(clicks_path):
        fields = line.split(None, 2)
        if len(fields) >= 2 and fields[0] == "click":
            clicks.append((float(fields[1]) - lag / RATE, fields[2].strip() if len(fields) > 2 else ""))
    with open("marks.txt", "w") as f:
        for k, a, b in windows:
            if k in ("key", "key-off"):
                f.write("key %.3f\n" % (a / RATE))
        for t, text in clicks:
            f.write("click %.3f %s\n" % (max(0.0, t), text))
    aligned = out[lag:] if lag >= 0 else [0.0] * -lag + out
    write_mono16("aligned.wav", aligned[:len(near)])

    # Each keystroke by the switch's state where it falls: on before the first click and from
    # SETTLE after the second, off from SETTLE after the first click to the second; those within
    # SETTLE of a click count for neither.
    switch = [(a, b) for k, a, b in windows if k == "switch"][0]
    if len(clicks) != 2:
        raise SystemExit("%s: two clicks expected" % clicks_path)
    off_at, on_at = clicks[0][0] * RATE, clicks[1][0] * RATE
    settle = SETTLE * RATE
    keys = [d for a, d in drops if a < off_at or a >= on_at + settle]
    keys_off = [d for a, d in drops if off_at + settle <= a < on_at]
    unsettled = len(drops) - len(keys) - len(keys_off)
    if len(keys) < 2 or len(keys_off) < 2:
        print("  too few keystrokes to measure (the clicks came late, or keystrokes fell in starved periods): "
              "%d with the switch on, %d with it off" % (len(keys), len(keys_off)))
        keys += [float("-inf")] * (2 - min(2, len(keys)))
        keys_off += [float("inf")] * (2 - min(2, len(keys_off)))

    rows = [("keystrokes dropped, switch on (least, dB)", min(keys), ">= %g" % KEY_DROP, min(keys) >= KEY_DROP),
            ("far-end echo reduced (least, dB)", min(below), ">= %g" % ECHO_DROP, min(below) >= ECHO_DROP),
            ("speech changed (largest, dB)", max(abs(v) for v in speech), "<= %g" % SPEECH_CHANGE,
             max(abs(v) for v in speech) <= SPEECH_CHANGE),
            ("keystrokes dropped, switch off (largest, dB)", max(keys_off), "< %g" % OFF_DROP, max(keys_off) < OFF_DROP),
            ("frames recorded (%)", share * 100, ">= %g" % (SHARE * 100), share >= SHARE)]
    print("  %-48s %8s   %-7s %s" % ("figure", "value", "bound", "result"))
    for name, value, want, ok in rows:
        print("  %-48s %8.2f   %-7s %s" % (name, value, want, "ok" if ok else "MISSED"))
    print("  per keystroke (switch on): %s" % " ".join("%.1f" % v for v in keys))
    print("  per keystroke (switch off): %s" % " ".join("%.1f" % v for v in keys_off))
    print("  clicks at %s s of the input (planned %.2f and %.2f); %d keystroke(s) within %.1f s of a click" % (
        " and ".join("%.2f" % t for t, _ in clicks), switch[0] / RATE, switch[1] / RATE, unsettled, SETTLE))
    if starved_keys:
        print("  %d keystroke(s) fell in starved periods (silence in the recording): not counted" % starved_keys)
    print("  per far-end phrase: %s" % " ".join("%.1f" % v for v in below))
    print("  per near-end phrase: %s" % " ".join("%+.2f" % v for v in speech))
    print("  the recording lags the microphone input by %.1f ms" % (lag * 1000.0 / RATE))
    missed = [name for name, _, _, ok in rows if not ok]
    if missed:
        print("missed: " + "; ".join(missed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make" and sys.argv[2] in ("short", "full"):
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "measure":
        measure(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
