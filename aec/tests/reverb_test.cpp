// The canceller in reverberant rooms (exponentially decaying responses longer than the upper
// bands' filters): the linear filter of each band, the band split's crossover and the
// suppressor's echo estimate, on small rooms made here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "state.h"
#include "reverb_room.h"

namespace aec::testing {
namespace {

// What a run leaves per call: the band signals of channel 0 and the full-rate near end and
// error (578 samples back), over the calls from `from` on.
struct RunFigures {
    double bandNear[kBands] = {}, bandErr[kBands] = {};
    std::vector<float> nearFull, errFull;
    int calls = 0, speechCalls = 0;
    std::vector<float> out;
};

RunFigures runRoom(const RoomSignals& r, size_t from) {
    RunFigures f;
    f.out = runCanceller(r, [&](size_t call) {
        if (call < from) return;
        for (int b = 0; b < kBands; ++b)
            for (int i = 0; i < kBandLen[b]; ++i) {
                const double e = gBuf.res[0][b][i], y = gBuf.est[0][b][i];
                f.bandNear[b] += (e + y) * (e + y);
                f.bandErr[b] += e * e;
            }
        f.nearFull.insert(f.nearFull.end(), gBand.nearFull, gBand.nearFull + kBlock);
        f.errFull.insert(f.errFull.end(), gBand.errFull, gBand.errFull + kBlock);
        ++f.calls;
        f.speechCalls += gNlp.iSpeechFlg;
    });
    return f;
}

// Near end over error (dB) between lo and hi Hz, from 1024-point spectra of the full-rate
// signals.
double fullRateErleDb(const RunFigures& f, double lo, double hi) {
    constexpr int N = 1024;
    std::vector<float> a(N + 8), b(N + 8), A(N + 8), B(N + 8), work(N + 8);
    double pn = 0.0, pe = 0.0;
    for (size_t t = 0; t + N <= f.nearFull.size(); t += N) {
        for (int i = 0; i < N; ++i) {
            const float w = float(0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / N));
            a[i] = f.nearFull[t + i] * w;
            b[i] = f.errFull[t + i] * w;
        }
        Dsp_rfft(a.data(), A.data(), N, work.data());
        Dsp_rfft(b.data(), B.data(), N, work.data());
        for (int k = 0; k <= N / 2; ++k) {
            const double fk = k * 48000.0 / N;
            if (fk < lo || fk >= hi) continue;
            pn += double(A[2 * k]) * A[2 * k] + double(A[2 * k + 1]) * A[2 * k + 1];
            pe += double(B[2 * k]) * B[2 * k] + double(B[2 * k + 1]) * B[2 * k + 1];
        }
    }
    return db(pn / pe);
}

RoomSpec spec(double rtMs, double seconds) {
    RoomSpec s;
    s.rtMs = rtMs;
    s.seconds = seconds;
    return s;
}

// Band 2 holds 42.7 ms of the room and band 3 10.7 ms; in a room of 250 ms most of their error
// is a tail no tap can take up. The update must not turn that error into large steps in the
// bins where the far end is weak: the bands' estimates then make the echo worse than none
// (band 2 fell to -10 dB and below).
TEST(ReverbRoom, UpperBandsEstimatesDoNotAddEcho) {
    const RoomSignals r = makeRoom(spec(250, 8));
    const RunFigures f = runRoom(r, 4 * 250);
    const double band2 = db(f.bandNear[2] / f.bandErr[2]), band3 = db(f.bandNear[3] / f.bandErr[3]);
    std::printf("band 2 %.1f dB, band 3 %.1f dB\n", band2, band3);
    EXPECT_GT(band2, 2.0);
    EXPECT_GT(band3, -1.0);
}

// The suppressor takes everything up to 2000 Hz as its band 1, where it relies on the linear
// filter; the band split's crossover must leave that range to band 1's filter (128 ms), not to
// band 2's (42.7 ms), so that the linear enhancement holds up to 2 kHz.
TEST(ReverbRoom, LinearEnhancementHoldsUpToTwoKilohertz) {
    const RoomSignals r = makeRoom(spec(250, 8));
    const RunFigures f = runRoom(r, 4 * 250);
    const double low = fullRateErleDb(f, 200, 1000), cross = fullRateErleDb(f, 1500, 2000);
    std::printf("200-1000 Hz %.1f dB, 1500-2000 Hz %.1f dB\n", low, cross);
    EXPECT_GT(low, 15.0);
    EXPECT_GT(cross, 10.0);
}

// The suppressor's echo estimate must stand above the residual echo in every bin of its lower
// bands, or its speech detector takes the residual for near talk on every call and lets the
// echo through. With a far end alone, speech is detected in few calls once the filter has
// converged, and the echo comes out well below the near end.
TEST(ReverbRoom, SuppressorTakesResidualEchoForEchoNotSpeech) {
    const RoomSignals r = makeRoom(spec(100, 8));
    const RunFigures f = runRoom(r, 5 * 250);
    const double removed = echoRemovedDb(r, f.out, 1148, 5.0, 8.0);
    std::printf("speech in %d of %d calls, echo removed %.1f dB\n", f.speechCalls, f.calls, removed);
    EXPECT_LT(f.speechCalls, f.calls / 2);
    EXPECT_GT(removed, 26.0);  // 18 dB while the detector took every call for speech
}

// Near talk over the far end comes through within 3 dB in the suppressor's lower bands (where
// most of it lies); above 2 kHz the suppressor takes out whatever echo estimate stands there,
// which the upper bands' short filters leave near the echo itself.
TEST(ReverbRoom, NearTalkKeptInDoubleTalk) {
    RoomSpec s = spec(100, 8);
    s.nearFrom = 4.0;
    const RoomSignals r = makeRoom(s);
    const std::vector<float> out = runCanceller(r);
    const SpeechKept k = speechKept(r, out, 5.0, 8.0);
    std::printf("near talk %.1f dB at lag %d\n", k.gainDb, k.lag);
    EXPECT_GT(k.gainDb, -3.0);
    EXPECT_LT(k.gainDb, 3.0);
}

// Band 1's filter holds 256 ms at 4 kHz. Adapting only its first half (128 ms) left the part of
// a 400 ms room's response past that to the suppressor: the band's enhancement stood at 16 dB
// (21 dB with every tap the gradient gives).
TEST(ReverbRoom, BandOneTakesUpTheRoomPastItsFirstHalf) {
    const RoomSignals r = makeRoom(spec(400, 10));
    const RunFigures f = runRoom(r, 6 * 250);
    const double band1 = db(f.bandNear[1] / f.bandErr[1]);
    std::printf("band 1 %.1f dB\n", band1);
    EXPECT_GT(band1, 19.0);
}

struct GateCount {
    int runs = 0, gated = 0;
};

// Slow-path runs from call `from` on, and those in which channel 0's double-talk gate is closed;
// `sw` is the canceller's switch byte (kSwDtFarEnd: the gate's far-end form).
GateCount gateCount(const RoomSignals& r, size_t from, uint8_t sw = 0) {
    GateCount g;
    runCanceller(r, [&](size_t call) {
        if (call == 0) gConf.ucSwitch = sw;  // taken over by the first slow-path run
        if (call < from || call % 4 != 3) return;
        EXPECT_EQ(gAdf.sw[1], (sw & kSwDtFarEnd) ? 1 : 0);
        ++g.runs;
        g.gated += gAdf.ch[1][0].iDtFlg;
    });
    std::printf("double talk in %d of %d runs (switch byte %u)\n", g.gated, g.runs, unsigned(sw));
    return g;
}

// With no one talking at the near end, the double-talk gate must stay open once the filter has
// converged. In a 250 ms room the near end still rings with the far end's earlier sounds; taken
// against the far end's own spectrum (over half a window) that tail read as a second talker and
// closed the gate in a third of the runs, so the filter stopped learning.
TEST(ReverbRoom, RoomTailIsNotTakenForDoubleTalk) {
    const GateCount g = gateCount(makeRoom(spec(250, 10)), 4 * 250);
    EXPECT_LT(g.gated, g.runs / 10);  // 0 of 375; the far-end form 99 (122 with half of band 1's taps)
}

// The gate's far-end form stays reachable through its switch, and it is the form that takes the
// same room's tail for a second talker.
TEST(ReverbRoom, FarEndGateTakesTheRoomTailForDoubleTalk) {
    const GateCount g = gateCount(makeRoom(spec(250, 10)), 4 * 250, kSwDtFarEnd);
    EXPECT_GT(g.gated, g.runs / 4);
}

// The same gate must still close for a near talker in the same room: over the double talk most
// runs are gated.
TEST(ReverbRoom, NearTalkerInTheRoomClosesTheGate) {
    RoomSpec s = spec(250, 10);
    s.nearFrom = 6.0;
    const GateCount g = gateCount(makeRoom(s), 6 * 250);
    EXPECT_GT(g.gated, g.runs / 2);
}

}  // namespace
}  // namespace aec::testing
