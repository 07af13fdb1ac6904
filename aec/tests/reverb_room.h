// Reverberant rooms for measuring echo removal and near-end speech kept, shared by the tests and
// the room comparison tool (aec_room_compare).
//
// A room: the far end (speech-like talker, -25 dBFS) through an exponentially decaying noise
// response (reverberation time RT: the energy falls 60 dB in RT) that starts after a bulk
// delay, scaled so that the echo at microphone 0 lies 6 dB below the far end. The three
// microphones of the array hear the same response two samples apart, each with a fifth of its
// tail of its own, and each adds white noise of its own at -65 dBFS. A near talker (another
// voice, -30 dBFS) can be added over the far end from a given time on.
//
// Measures (all over 48 kHz signals, powers in 20 ms frames):
//  - echo removed: microphone 0 against the output over the frames in which the echo stands at
//    least 10 dB above the microphone noise, in a time range (the output read `latency` samples
//    later);
//  - speech kept: the least-squares gain of the output onto the clean near talk over the
//    double-talk range, at the output lag that gives the largest gain (0 dB: kept as it came).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rooms.h"

namespace aec::testing {

struct RoomSpec {
    double rtMs = 250.0;      // reverberation time
    double bulkMs = 8.0;      // delay of the direct path
    double seconds = 16.0;
    double farDbfs = -25.0;
    double echoDb = -6.0;     // echo at microphone 0 against the far end
    double noiseDbfs = -65.0; // microphone noise
    double nearDbfs = -30.0;  // near talker
    double nearFrom = -1.0;   // near talk starts here (seconds); < 0: no near talker
    uint32_t seed = 1;
};

struct RoomSignals {
    std::vector<float> far;
    std::vector<float> echo[3];  // echo alone at each microphone
    std::vector<float> noise[3];
    std::vector<float> nearTalk; // the near talker as every microphone hears it
    std::vector<float> mic[3];   // echo + near talk + noise
};

inline void scaleTo(std::vector<float>& x, double dbfs) {
    double e = 0.0;
    for (float v : x) e += double(v) * v;
    const double rms = std::sqrt(e / double(std::max<size_t>(1, x.size())));
    if (rms <= 0.0) return;
    const double g = std::pow(10.0, dbfs / 20.0) / rms;
    for (float& v : x) v = float(v * g);
}

// Response of microphone c: the shared tail (seed) and a fifth of one of its own.
inline std::vector<double> reverbResponse(const RoomSpec& s, int c) {
    const int d = static_cast<int>(s.bulkMs * 48.0) + 2 * c;
    const int len = static_cast<int>(1.5 * s.rtMs * 48.0);
    std::vector<double> h(static_cast<size_t>(d + len), 0.0);
    Noise shared(s.seed * 7919u + 13u), own(s.seed * 104729u + 101u + uint32_t(c));
    for (int i = 0; i < len; ++i) {
        const double a = std::pow(10.0, -3.0 * i / (s.rtMs * 48.0));
        h[static_cast<size_t>(d + i)] = a * (0.98 * shared.next(1.0f) + 0.2 * own.next(1.0f));
    }
    return h;
}

inline RoomSignals makeRoom(const RoomSpec& s, const std::vector<float>* farIn = nullptr) {
    RoomSignals r;
    const size_t n = static_cast<size_t>(s.seconds * 48000.0);
    if (farIn) {
        r.far.assign(n, 0.0f);
        for (size_t i = 0; i < n && i < farIn->size(); ++i) r.far[i] = (*farIn)[i];
    } else {
        Talker t(s.seed, 95.0, 150.0, 1.0);
        r.far.resize(n);
        for (auto& v : r.far) v = t.next();
    }
    scaleTo(r.far, s.farDbfs);
    r.nearTalk.assign(n, 0.0f);
    if (s.nearFrom >= 0.0) {
        Talker t(s.seed + 1000u, 190.0, 260.0, 1.0);
        const size_t from = static_cast<size_t>(s.nearFrom * 48000.0);
        std::vector<float> v(n - std::min(n, from));
        for (auto& x : v) x = t.next();
        scaleTo(v, s.nearDbfs);
        std::copy(v.begin(), v.end(), r.nearTalk.begin() + static_cast<long>(from));
    }
    double scale = 0.0;
    for (int c = 0; c < 3; ++c) {
        r.echo[c] = convolve(r.far, reverbResponse(s, c));
        if (c == 0) {
            double ef = 0, ee = 0;
            for (size_t i = 0; i < n; ++i) ef += double(r.far[i]) * r.far[i], ee += double(r.echo[0][i]) * r.echo[0][i];
            scale = std::sqrt(ef / ee * std::pow(10.0, s.echoDb / 10.0));
        }
        Noise w(s.seed * 31u + 7u + uint32_t(c));
        r.noise[c].resize(n);
        const float amp = float(std::pow(10.0, s.noiseDbfs / 20.0) * std::sqrt(3.0));  // uniform: rms amp/sqrt(3)
        for (auto& v : r.noise[c]) v = w.next(amp);
        r.mic[c].resize(n);
        for (size_t i = 0; i < n; ++i) {
            r.echo[c][i] = float(r.echo[c][i] * scale);
            r.mic[c][i] = r.echo[c][i] + r.nearTalk[i] + r.noise[c][i];
        }
    }
    return r;
}

// Echo removed (dB) over [t0, t1) seconds: microphone 0 against the output `latency` samples on,
// over the 20 ms frames whose echo stands 10 dB above the noise.
inline double echoRemovedDb(const RoomSignals& r, const std::vector<float>& out, int latency, double t0, double t1) {
    constexpr int F = 960;
    const size_t a = static_cast<size_t>(t0 * 48000.0), b = std::min(static_cast<size_t>(t1 * 48000.0), r.far.size());
    double em = 0.0, eo = 0.0;
    for (size_t f = a; f + F <= b; f += F) {
        double ee = 0, en = 0, m = 0, o = 0;
        for (size_t i = f; i < f + F; ++i) {
            ee += double(r.echo[0][i]) * r.echo[0][i];
            en += double(r.noise[0][i]) * r.noise[0][i];
            m += double(r.mic[0][i]) * r.mic[0][i];
            const size_t j = i + static_cast<size_t>(latency);
            const double y = j < out.size() ? out[j] : 0.0;
            o += y * y;
        }
        if (ee > 10.0 * en) em += m, eo += o;
    }
    return eo > 0.0 ? 10.0 * std::log10(em / eo) : 200.0;
}

// Near talk kept through a canceller over [t0, t1) seconds: the output is first aligned with the
// near talk (the lag, 0..maxLag samples, at which it carries the most of it), then the gain is
// taken per 46.875 Hz bin from cross spectra averaged over 1024-sample frames (half
// overlapped), |sum O conj(S)| / sum |S|^2, and summed over the bins weighted by the talk's
// power: 0 dB when the talk comes through at its own level, whatever phase the output filters
// give it.
struct SpeechKept {
    int lag = 0;
    double gainDb = -200.0;
};

inline SpeechKept speechKept(const RoomSignals& r, const std::vector<float>& out, double t0, double t1, int maxLag = 2400) {
    const size_t a = static_cast<size_t>(t0 * 48000.0), b = std::min(static_cast<size_t>(t1 * 48000.0), r.far.size());
    SpeechKept best;
    double bestG = -1e30;
    for (int L = 0; L <= maxLag; L += 4) {  // coarse alignment, then the gain per bin
        double so = 0.0;
        for (size_t i = a; i < b; i += 2) {
            const size_t j = i + static_cast<size_t>(L);
            if (j < out.size()) so += double(out[j]) * r.nearTalk[i];
        }
        if (so > bestG) bestG = so, best.lag = L;
    }
    constexpr int N = 1024;
    std::vector<float> s(N + 8), o(N + 8), S(N + 8), O(N + 8), work(N + 8);
    std::vector<double> cr(N / 2 + 1, 0.0), ci(N / 2 + 1, 0.0), pss(N / 2 + 1, 0.0);
    for (size_t t = a; t + N + size_t(best.lag) <= std::min(b, out.size() - size_t(best.lag)); t += N / 2) {
        for (int i = 0; i < N; ++i) {
            const float w = float(0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / N));
            s[i] = r.nearTalk[t + i] * w;
            o[i] = out[t + size_t(best.lag) + i] * w;
        }
        Dsp_rfft(s.data(), S.data(), N, work.data());
        Dsp_rfft(o.data(), O.data(), N, work.data());
        for (int k = 0; k <= N / 2; ++k) {
            const double sr = S[2 * k], si = S[2 * k + 1], orr = O[2 * k], oi = O[2 * k + 1];
            cr[k] += orr * sr + oi * si;
            ci[k] += oi * sr - orr * si;
            pss[k] += sr * sr + si * si;
        }
    }
    double num = 0.0, den = 0.0;
    for (int k = 0; k <= N / 2; ++k) num += std::hypot(cr[k], ci[k]), den += pss[k];
    best.gainDb = den > 0.0 && num > 0.0 ? 20.0 * std::log10(num / den) : -200.0;
    return best;
}

// Runs the canceller over the room as its front end does (the slow path split over two calls
// on every 4th call); `perCall`, when given, is called after every call with the call's index.
template <class PerCall>
std::vector<float> runCanceller(const RoomSignals& r, PerCall&& perCall) {
    qkmaec2Init(&noLock, &noLock, nullptr, 1.0f);
    qkmaec2SlowProc();
    const size_t calls = r.far.size() / kBlock;
    std::vector<float> out(calls * kBlock);
    for (size_t call = 0; call < calls; ++call) {
        const size_t at = call * kBlock;
        const float* ne[kNearCh] = {r.mic[0].data() + at, r.mic[1].data() + at, r.mic[2].data() + at};
        qkmaec2Proc(r.far.data() + at, ne, out.data() + at);
        if (call % 4 == 3) qkmaec2SlowProcSplit();
        perCall(call);
    }
    return out;
}

inline std::vector<float> runCanceller(const RoomSignals& r) {
    return runCanceller(r, [](size_t) {});
}

}  // namespace aec::testing
