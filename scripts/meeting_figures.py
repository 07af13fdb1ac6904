#!/usr/bin/env python3
"""The meeting demo's signals and figures (scripts/demo-meeting).

  meeting_figures.py make NEAR FAR   near.wav, far.wav and windows.txt from nearI.wav / farJ.wav
  meeting_figures.py measure LOG     aligns out.wav with near.wav and prints the figures; exit 1
                                     when one misses
"""
import math
import random
import struct
import sys
import wave

RATE = 48000
LEVEL = 0.9           # the service's microphone level while it streams
ECHO_GAIN_DB = -6.0   # the room: the speaker reaches the microphone at this gain (unit-energy room)
KEY_MS = 30
SHORT_PAUSE = int(0.9 * RATE)
LONG_PAUSE = int(3.0 * RATE)
FAR_LEAD = int(0.25 * RATE)
RECORD_SECONDS = 20


def read_mono16(path):
    with wave.open(path) as w:
        n, c, width = w.getnframes(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(n)
    if width != 2:
        raise SystemExit("%s: 16-bit samples expected" % path)
    samples = struct.unpack("<%dh" % (n * c), data)
    return [s / 32768.0 for s in samples[0::c]]


def read_float_first(path):
    with open(path, "rb") as f:
        data = f.read()
    pos, fmt, channels = 12, None, 1
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
        elif tag == b"data":
            count = len(body) // 4
            values = struct.unpack("<%df" % count, body[:count * 4])
            return list(values[0::channels])
        pos += 8 + size + (size & 1)
    raise SystemExit("%s: no data" % path)


def write_mono16(path, signal):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, round(v * 32767)))) for v in signal))


def click(n=960):
    out = []
    for t in range(n):
        low = math.exp(-t / 96) * (math.sin(2 * math.pi * 250 * t / RATE) + 0.7 * math.sin(2 * math.pi * 600 * t / RATE))
        high = 0.15 * math.exp(-t / 48) * sum(math.sin(2 * math.pi * (13000 + 500 * k) * t / RATE + 1.7 * k)
                                              for k in range(10))
        out.append(0.3 * (low + high))
    return out


def make(near_count, far_count):
    """The far end talks first (its first phrases, while the near end is quiet: the echo
    canceller's warm-up), then each near phrase is followed by a pause with two keystrokes and,
    while far phrases remain, a long pause in which the far end talks alone."""
    random.seed(7)
    near = [0.0] * (RATE // 2)
    far = [0.0] * (RATE // 2)
    windows = []
    key = click()
    far_phrases = [read_mono16("far%d.wav" % j) for j in range(far_count)]
    warm = far_count - (near_count - 1)
    for j in range(warm):
        far += far_phrases[j] + [0.0] * (RATE // 5)
    windows.append(("warm-up", len(near), len(far)))
    near += [0.0] * (len(far) - len(near) + RATE // 2)
    for i in range(near_count):
        phrase = read_mono16("near%d.wav" % i)
        start = len(near)
        near += phrase
        windows.append(("speech", start + RATE // 10, start + len(phrase) - RATE // 10))
        pause = len(near)
        near += [0.0] * SHORT_PAUSE
        for at in (pause + SHORT_PAUSE // 3, pause + 2 * SHORT_PAUSE // 3):
            for t, v in enumerate(key):
                near[at + t] += v
            windows.append(("key", at, at + KEY_MS * RATE // 1000))
        j = warm + i
        if j < far_count:
            gap = len(near)
            near += [0.0] * LONG_PAUSE
            far += [0.0] * (gap + FAR_LEAD - len(far))
            far += far_phrases[j]
            windows.append(("far", gap, gap + LONG_PAUSE))
    near += [0.0] * (RATE // 3)
    far += [0.0] * (len(near) - len(far))
    near = [v + random.gauss(0, 2e-4) for v in near]
    if len(near) > (RECORD_SECONDS - 1) * RATE:
        raise SystemExit("near.wav is longer than the meeting records")
    write_mono16("near.wav", near)
    write_mono16("far.wav", far)
    with open("windows.txt", "w") as f:
        for kind, a, b in windows:
            f.write("%s %d %d\n" % (kind, a, b))


def energy(x, a, b):
    a, b = max(0, a), min(len(x), b)
    return sum(v * v for v in x[a:b]) + 1e-12


def envelope(x, size=480):
    return [math.sqrt(energy(x, i, i + size) / size) for i in range(0, len(x) - size, size)]


def best_lag(ref, out):
    """The lag L (samples) with out[n + L] ~ ref[n]."""
    er, eo = envelope(ref), envelope(out)
    best, lag_blocks = -1.0, 0
    for lag in range(-300, 301):
        s = sum(er[i] * eo[i + lag] for i in range(max(0, -lag), min(len(er), len(eo) - lag)))
        if s > best:
            best, lag_blocks = s, lag
    # Refine on a loud stretch of the reference.
    loud = max(range(len(er)), key=lambda i: er[i]) * 480
    a, b = max(0, loud - 2400), loud + 2400
    best, lag = -1e30, lag_blocks * 480
    for l in range(lag_blocks * 480 - 480, lag_blocks * 480 + 481):
        if a + l < 0 or b + l > len(out):
            continue
        s = sum(ref[n] * out[n + l] for n in range(a, b))
        if s > best:
            best, lag = s, l
    return lag


def local_lag(ref, out, a, b, lag, reach=2400, step=48):
    """The lag near `lag` (within `reach`) that best matches out to ref over [a, b), to a
    millisecond: the relay's underruns may have shifted the recording since the start."""
    er = [energy(ref, t, t + step) for t in range(a, b, step)]
    best, found = -1.0, lag
    for l in range(lag - reach, lag + reach + 1, step):
        eo = [energy(out, t + l, t + l + step) for t in range(a, b, step)]
        s = sum(math.sqrt(x * y) for x, y in zip(er, eo))
        if s > best:
            best, found = s, l
    return found


def echo_below(out, sink, a, b, lag, far_lag):
    """How far (dB) the recording over a far-end-only window [a, b) of near.wav lies below the
    far end's echo at the microphone: its stretch of the speaker's sink through the room's gain
    (the window's first and last 100 ms left out of the recording, scaled back to the window)."""
    echo = 10 ** (ECHO_GAIN_DB / 10) * energy(sink, a + far_lag, b + far_lag)
    residual = energy(out, a + lag + RATE // 10, b + lag - RATE // 10) * (b - a) / (b - a - RATE // 5)
    return 10 * math.log10(echo / residual)


def recorded_share(log):
    """The share of the meeting's microphone frames recorded (not starved), from its summary."""
    for line in open(log):
        if line.startswith("meeting done:"):
            parts = line.replace(",", "").split()
            starved = int(parts[parts.index("starved") + 2])
            frames = int(parts[parts.index("mic") + 1])
            return 1.0 - starved * 480.0 / max(1, frames)
    raise SystemExit("the meeting's summary is missing from %s" % log)


def starved_stretches(log):
    """Where the meeting's recording holds the silence of starved periods, from its summary:
    (first frame, frames) pairs."""
    for line in open(log):
        if line.startswith("starved in the recording (first frame+frames):"):
            spans = line.split(":", 1)[1].split()
            return [] if spans == ["none"] else [tuple(int(v) for v in s.split("+")) for s in spans]
    raise SystemExit("the meeting's starved stretches are missing from %s" % log)


def starved_within(stretches, a, b):
    """Whether a starved stretch overlaps [a, b) of the recording."""
    return any(first < b and a < first + frames for first, frames in stretches)


def load_run():
    """The run in the work folder: near.wav, out.wav, the first channel of sink.wav, far.wav,
    the windows of windows.txt and the lag of out.wav behind near.wav (samples)."""
    near = read_mono16("near.wav")
    out = read_mono16("out.wav")
    windows = [(k, int(a), int(b)) for k, a, b in (l.split() for l in open("windows.txt"))]
    return near, out, read_float_first("sink.wav"), read_mono16("far.wav"), windows, best_lag(near, out)


def measure(log):
    near, out, sink, far, windows, lag = load_run()
    level = LEVEL * LEVEL

    def change(a, b, around=None):
        # Keystrokes are aligned by the phrase before them (a click alone may be gone).
        l = local_lag(near, out, *(around or (a, b)), lag)
        return 10 * math.log10(energy(out, a + l, b + l) / (level * energy(near, a, b)))

    speech_windows = [(a, b) for k, a, b in windows if k == "speech"]
    speech = [change(a, b) for a, b in speech_windows]
    # A keystroke the recording holds as starved silence is not counted: it says nothing of
    # the canceller (the frames-recorded figure counts the loss).
    stretches = starved_stretches(log)
    keys, starved = [], 0
    for k, a, b in windows:
        if k == "key":
            before = [w for w in speech_windows if w[1] <= a][-1]
            l = local_lag(near, out, before[0], a + RATE // 10, lag)
            if starved_within(stretches, a + l, b + l):
                starved += 1
            else:
                keys.append(change(a, b, (before[0], a + RATE // 10)))
    if not keys:
        raise SystemExit("every keystroke fell in a starved period")

    # Far-end-only: each far phrase lies in a long near pause. Its echo at the microphone is the
    # phrase as the speaker played it (its stretch of the sink) through the room's gain; what the
    # meeting recorded over the pause is compared with it.
    far_lag = best_lag(far, sink)
    gain = 10 ** (ECHO_GAIN_DB / 10)
    below = []
    warm_up = None
    for k, a, b in windows:
        if k == "warm-up":
            echo = gain * energy(sink, a + far_lag, b + far_lag)
            warm_up = 10 * math.log10(echo / energy(out, a + lag, b + lag))
        if k != "far":
            continue
        below.append(echo_below(out, sink, a, b, lag, far_lag))

    share = recorded_share(log)

    print("Meeting demo: %d keystrokes, %d near-end phrases, %d far-end phrases; the recording lags near.wav by "
          "%.1f ms" % (len(keys), len(speech), len(below), lag * 1000.0 / RATE))
    key_drop = -sum(keys) / len(keys)
    far_below = min(below)
    speech_change = max(abs(v) for v in speech)
    rows = [("keystroke windows dropped (mean, dB)", key_drop, ">= 6", key_drop >= 6),
            ("far-end-only windows below the echo (least, dB)", far_below, ">= 15", far_below >= 15),
            ("speech-only windows changed (largest, dB)", speech_change, "<= 2", speech_change <= 2),
            ("frames recorded (%)", share * 100, ">= 95", share >= 0.95)]
    for name, value, want, ok in rows:
        print("  %-50s %8.2f   %-6s %s" % (name, value, want, "ok" if ok else "MISSED"))
    print("  per keystroke: %s%s" % (" ".join("%.1f" % -v for v in keys),
                                     " (%d more fell in starved periods: not counted)" % starved if starved else ""))
    print("  per far-end phrase: %s (the far end's opening, while the canceller learns the room: %.1f)"
          % (" ".join("%.1f" % v for v in below), warm_up))
    print("  per near-end phrase: %s" % " ".join("%+.2f" % v for v in speech))
    print("Recordings in the work folder: near.wav, far.wav, out.wav, sink.wav")
    missed = [name for name, _, _, ok in rows if not ok]
    if missed:
        print("missed: " + "; ".join(missed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "measure":
        measure(sys.argv[2])
    else:
        raise SystemExit(__doc__)
