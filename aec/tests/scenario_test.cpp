// End-to-end runs of the canceller on synthetic rooms (rooms.h): echo return loss
// enhancement in single talk, double talk, an echo-path change and the noise estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec_test_support.h"
#include "rooms.h"

namespace aec {
namespace {

using namespace aec::testing;

constexpr int kRate = 48000;
constexpr int kWindowCalls = 125;  // half a second

// Feeds the canceller as its front end does (slow path on every 4th call) and measures per
// half second the linear ERLE: the (weighted) near end read 578 samples back against the
// full-rate error.
struct RoomRun {
    std::vector<std::pair<int, std::string>> log;
    std::vector<double> erle;
    std::vector<float> out;
    int call = 0;

    void process(const std::vector<float>& far, const std::vector<float>* near[3]) {
        float fe[kBlock], ne[kNearCh][kBlock], o[kBlock];
        const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
        double num = 0, den = 0;
        const size_t calls = far.size() / kBlock;
        for (size_t c = 0; c < calls; ++c, ++call) {
            for (int i = 0; i < kBlock; ++i) {
                const size_t t = c * kBlock + i;
                fe[i] = far[t];
                for (int m = 0; m < kNearCh; ++m) ne[m][i] = near[m] ? (*near[m])[t] : 0.0f;
            }
            qkmaec2Proc(fe, nep, o);
            if (call % 4 == 3) qkmaec2SlowProc();
            out.insert(out.end(), o, o + kBlock);
            num += energy(gBand.nearFull, kBlock);
            den += energy(gBand.errFull, kBlock);
            if ((call + 1) % kWindowCalls == 0) {
                erle.push_back(den > 0 && num > 0 ? db(num / den) : 0.0);
                num = den = 0;
            }
        }
    }
    int count(const char* text) const {
        return int(std::count_if(log.begin(), log.end(), [&](auto& l) { return l.second == text; }));
    }
    double bestWithin(size_t windows) const {
        double b = -100;
        for (size_t i = 0; i < windows && i < erle.size(); ++i) b = std::max(b, erle[i]);
        return b;
    }
};

RoomRun* gRun = nullptr;
int recordLog(unsigned char, const char* text) {
    if (gRun) gRun->log.emplace_back(gRun->call, text);
    return 0;
}

void start(RoomRun& run) {
    gRun = &run;
    qkmaec2Init(&testing::noLock, &testing::noLock, &recordLog, 1.0f);
    qkmaec2SlowProc();
}

template <class Gen>
std::vector<float> gen(Gen& g, size_t n) {
    std::vector<float> v(n);
    for (float& s : v) s = g.next();
    return v;
}

std::vector<float> withNoise(std::vector<float> x, uint32_t seed, float amp) {
    Noise n(seed);
    for (float& s : x) s += n.next(amp);
    return x;
}

std::string erleText(const RoomRun& r) {
    std::string s;
    for (double e : r.erle) s += std::to_string(int(std::lround(e))) + " ";
    return s;
}

constexpr char kEpc[] = "[AUDAEC] detect echo path change.\n";
constexpr char kReset[] = "[AUDAEC] reset ADF coefficient.\n";
constexpr char kNr[] = "[AUDNR] adapt to ambient noise.\n";

TEST(Rooms, SpeechSingleTalkInAFittingRoomWithThreeMicrophones) {
    RoomRun run;
    start(run);
    Talker far(11, 100, 180, 0.08);
    const auto fe = gen(far, size_t(kRate) * 6);
    std::vector<float> ne[3];
    for (int m = 0; m < 3; ++m) ne[m] = withNoise(convolve(fe, fittingRoom(100 + m, 1.0 + 0.3 * m)), 50 + m, 3e-5f);
    const std::vector<float>* nep[3] = {&ne[0], &ne[1], &ne[2]};
    run.process(fe, nep);
    gRun = nullptr;
    RecordProperty("erle_db", erleText(run));
    EXPECT_GE(run.bestWithin(10), 20.0) << erleText(run);
    EXPECT_EQ(run.count(kEpc), 0);
    EXPECT_EQ(run.count(kReset), 0);
}

// A near talker with the far end silent leaves the canceller at the level it came in: nothing
// is there to cancel, and the output equaliser is within a few dB over the speech band.
TEST(Rooms, NearTalkerAloneKeepsItsLevel) {
    RoomRun run;
    start(run);
    Talker nearTalker(31, 110, 220, 0.08);
    const size_t n = size_t(kRate) * 4;
    const std::vector<float> silentFar(n, 0.0f);
    const auto speech = withNoise(gen(nearTalker, n), 7, 3e-5f);
    const std::vector<float>* nep[3] = {&speech, nullptr, nullptr};
    run.process(silentFar, nep);
    gRun = nullptr;
    const size_t lag = 578 + 576, from = size_t(kRate);
    const double in = energy(speech.data() + from, int(n - from - lag));
    const double out = energy(run.out.data() + from + lag, int(n - from - lag));
    RecordProperty("level_change_db", std::to_string(db(out / in)));
    EXPECT_NEAR(db(out / in), 0.0, 2.0);
}

// Pink noise, one microphone: convergence, then the room changes.
TEST(Rooms, PinkNoiseOneMicrophoneAndAnEchoPathChange) {
    RoomRun run;
    start(run);
    PinkTalker far(5, 0.05);
    const auto fe = gen(far, size_t(kRate) * 5);
    auto ne = withNoise(convolve(fe, fittingRoom(7, 1.2)), 9, 2e-5f);
    const std::vector<float>* nep[3] = {&ne, nullptr, nullptr};
    run.process(fe, nep);
    RecordProperty("erle_db_before", erleText(run));
    EXPECT_GE(run.bestWithin(10), 20.0) << erleText(run);
    EXPECT_EQ(run.count(kEpc), 0);

    const int changeCall = run.call;
    RoomRun after;
    gRun = &after;
    after.call = run.call;
    const auto fe2 = gen(far, size_t(kRate) * 5);
    auto ne2 = withNoise(convolve(fe2, fittingRoom(31, 1.8)), 10, 2e-5f);
    const std::vector<float>* nep2[3] = {&ne2, nullptr, nullptr};
    after.process(fe2, nep2);
    gRun = nullptr;
    RecordProperty("erle_db_after", erleText(after));
    ASSERT_EQ(after.count(kEpc), 1) << erleText(after);
    const auto it = std::find_if(after.log.begin(), after.log.end(), [](auto& l) { return l.second == kEpc; });
    EXPECT_LE(it->first - changeCall, 250);  // within 1 s
    EXPECT_GE(after.bestWithin(10), 20.0) << erleText(after);
}

TEST(Rooms, LongRoomIsReported) {
    RoomRun run;
    start(run);
    PinkTalker far(8, 0.05);
    const auto fe = gen(far, size_t(kRate) * 4);
    auto ne = withNoise(convolve(fe, longRoom(12)), 13, 2e-5f);
    const std::vector<float>* nep[3] = {&ne, nullptr, nullptr};
    run.process(fe, nep);
    gRun = nullptr;
    RecordProperty("long_room_erle_db", erleText(run));
    EXPECT_EQ(run.count(kReset), 0);
}

TEST(Rooms, NoiseEstimateIsAnnouncedOnceWhenAllThreeInputsHaveOne) {
    RoomRun run;
    start(run);
    const std::vector<float> fe(size_t(kRate) * 3, 0.0f);
    std::vector<float> ne[3];
    for (int m = 0; m < 3; ++m) ne[m] = withNoise(std::vector<float>(fe.size(), 0.0f), 70 + m, 2e-3f);
    const std::vector<float>* nep[3] = {&ne[0], &ne[1], &ne[2]};
    run.process(fe, nep);
    gRun = nullptr;
    ASSERT_EQ(run.count(kNr), 1);
    const auto it = std::find_if(run.log.begin(), run.log.end(), [](auto& l) { return l.second == kNr; });
    EXPECT_GE((it->first + 1) * kBlock, int(1.6 * kRate));
    for (int c = 0; c < kNearCh; ++c) EXPECT_GT(gNoise.share[c].fNoisePow, 0.0f);
}

// Double talk after convergence at echo-to-near ratios of -10, 0 and +10 dB.
struct Snapshot {
    std::unique_ptr<BandState> band{new BandState(gBand)};
    std::unique_ptr<AdfState> adf{new AdfState(gAdf)};
    std::unique_ptr<NlpState> nlp{new NlpState(gNlp)};
    std::unique_ptr<EstNoiseState> noise{new EstNoiseState(gNoise)};
    std::unique_ptr<HvadState> hvad{new HvadState(gHvad)};
    std::unique_ptr<TailState> tail{new TailState(gTail)};
    std::unique_ptr<Buffers> buf{new Buffers(gBuf)};
    std::unique_ptr<Qkmsec2ConfRegcoef> conf{new Qkmsec2ConfRegcoef(gConf)};
    void restore() const {
        gBand = *band, gAdf = *adf, gNlp = *nlp, gNoise = *noise, gHvad = *hvad, gTail = *tail, gBuf = *buf,
        gConf = *conf;
    }
};

// Energy of x below 2 kHz.
double lowEnergy(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0;
    float a[1032], P[520], w[1026];
    for (size_t o = from; o + 1024 <= to; o += 1024) {
        std::copy(x.begin() + o, x.begin() + o + 1024, a);
        Dsp_rfft_pow(a, P, 1024, w);
        for (int k = 1; k * 46.875 < 2000; ++k) e += P[k];
    }
    return e;
}

TEST(Rooms, DoubleTalkKeepsTheNearTalkerAndTheFilter) {
    RoomRun conv;
    start(conv);
    Talker far(21, 100, 170, 0.08);
    const auto room = fittingRoom(41, 1.0);
    const auto fe = gen(far, size_t(kRate) * 4);
    auto ne = withNoise(convolve(fe, room), 3, 3e-5f);
    const std::vector<float>* nep[3] = {&ne, nullptr, nullptr};
    conv.process(fe, nep);
    gRun = nullptr;
    const Snapshot snap;
    const double before = conv.erle.back();

    // The continuation: 1.5 s of double talk, then 1.5 s of far end alone.
    const size_t dtLen = size_t(kRate) * 3 / 2;
    const auto fe2 = gen(far, dtLen * 2);
    const auto echo2 = convolve(fe2, room);
    Talker nearTalker(77, 190, 260, 0.08);
    const auto speech = gen(nearTalker, dtLen);
    const double echoE = energy(echo2.data(), int(dtLen)), speechE = energy(speech.data(), int(dtLen));

    // Reference: the near talker with the far end silent.
    snap.restore();
    RoomRun ref;
    gRun = &ref;
    {
        std::vector<float> silentFar(dtLen, 0.0f), nref = withNoise(speech, 4, 3e-5f);
        const std::vector<float>* p[3] = {&nref, nullptr, nullptr};
        ref.process(silentFar, p);
    }
    gRun = nullptr;
    // The continuation without double talk: the filter's enhancement on the same far end had
    // nothing interrupted it.
    snap.restore();
    RoomRun still;
    gRun = &still;
    {
        auto nst = withNoise(echo2, 4, 3e-5f);
        const std::vector<float>* p[3] = {&nst, nullptr, nullptr};
        still.process(fe2, p);
    }
    gRun = nullptr;
    RecordProperty("no_dt_erle", erleText(still));
    const size_t lag = 578 + 576;  // the output lags the near end
    for (double ratioDb : {-10.0, 0.0, 10.0}) {
        snap.restore();
        RoomRun dt;
        gRun = &dt;
        const float g = float(std::sqrt(echoE / speechE / std::pow(10.0, ratioDb / 10.0)));
        std::vector<float> nearSig(echo2.size());
        for (size_t i = 0; i < nearSig.size(); ++i) nearSig[i] = echo2[i] + (i < dtLen ? g * speech[i] : 0.0f);
        nearSig = withNoise(nearSig, 4, 3e-5f);
        const std::vector<float>* p[3] = {&nearSig, nullptr, nullptr};
        dt.process(fe2, p);
        gRun = nullptr;
        const std::string label = "ratio " + std::to_string(int(ratioDb)) + " dB: " + erleText(dt);
        RecordProperty("dt_erle_" + std::to_string(int(ratioDb)), erleText(dt));
        EXPECT_EQ(dt.count(kReset), 0) << label;
        EXPECT_EQ(dt.count(kEpc), 0) << label;
        // 1 s after the double talk (the window from 2.5 to 3 s of the continuation) against
        // the same window of the undisturbed continuation.
        EXPECT_GE(dt.erle[5], still.erle[5] - 3.0) << label << " undisturbed " << erleText(still);
        EXPECT_GT(before, 10.0);
        if (ratioDb <= 0.0) {
            // Near-end speech below 2 kHz in the output, against the far-silent run (scaled).
            const double kept = lowEnergy(dt.out, lag, dtLen) / (double(g) * g);
            const double alone = lowEnergy(ref.out, lag, dtLen);
            RecordProperty("dt_loss_" + std::to_string(int(ratioDb)), std::to_string(db(alone / kept)));
            EXPECT_LT(db(alone / kept), 3.0) << label;
        }
    }
}

// The slow path split over two calls computes what the whole slow path computes: the same
// output sample for sample and the same state once the next call has begun, through
// convergence, near-end talk, an echo-path change, a setter with a forced mode change between
// the two halves and a mode that resets the filter.
TEST(Rooms, SplitSlowPathGivesTheSameOutputAndState) {
    constexpr size_t kLen = size_t(kRate) * 3, kChange = kLen / 2;
    Talker far(61, 100, 180, 0.08), nearTalker(62, 190, 250, 0.06);
    const auto fe = gen(far, kLen);
    const auto speech = gen(nearTalker, kLen);
    std::vector<float> ne[3];
    for (int m = 0; m < 3; ++m) {
        const auto before = convolve(fe, fittingRoom(80 + m, 1.0 + 0.2 * m));
        const auto after = convolve(fe, fittingRoom(90 + m, 1.6));
        ne[m].resize(kLen);
        for (size_t t = 0; t < kLen; ++t)
            ne[m][t] = (t < kChange ? before[t] : after[t]) + (t >= kRate && t < kRate * 3 / 2 ? speech[t] : 0.0f);
        ne[m] = withNoise(ne[m], 40 + m, 3e-5f);
    }
    std::vector<float> params(kParamCount);
    SoundryDefaultParameters(params.data());
    params[7] = 1.5f;  // fEsLev

    struct Result {
        std::vector<float> out;
        std::vector<float> coef, noise;
        std::vector<int> flags;
        float esLev = 0.0f;
    };
    const auto run = [&](bool split) {
        Result r;
        RoomRun log;
        start(log);
        float fb[kBlock], nb[kNearCh][kBlock], o[kBlock];
        const float* nep[kNearCh] = {nb[0], nb[1], nb[2]};
        const size_t calls = kLen / kBlock;
        for (size_t c = 0; c <= calls; ++c, ++log.call) {
            for (int i = 0; i < kBlock; ++i) {
                const size_t t = (c % calls) * kBlock + i;
                fb[i] = fe[t];
                for (int m = 0; m < kNearCh; ++m) nb[m][i] = ne[m][t];
            }
            qkmaec2Proc(fb, nep, o);
            if (c == calls) break;  // the call after the last slow-path run completes the split one
            r.out.insert(r.out.end(), o, o + kBlock);
            if (c == 500) r.esLev = gNlp.fEsLev;
            if (c == 601) gConf.AecMode = 4;  // the next slow-path run resets the filter
            if (c % 4 != 3) continue;
            if (split) qkmaec2SlowProcSplit();
            else qkmaec2SlowProc();
            if (c == 403) {  // between the halves of a split run
                SoundrySetAecMode(params.data());
                qkmaec2ForceModeChange();
            }
        }
        gRun = nullptr;
        r.coef.assign(gAdf.coefMem, gAdf.coefMem + kCoefMem);
        for (int c = 0; c < kNearCh; ++c) {
            r.noise.insert(r.noise.end(), gNoise.ch[c].noiseSpec, gNoise.ch[c].noiseSpec + kBins);
            r.noise.push_back(gNoise.share[c].fNoisePow);
            r.flags.push_back(gAdf.iDtFlg[1][c]);
            r.flags.push_back(gHvad.iVoiceFlg);
        }
        r.flags.push_back(gAdf.iDelayCur);
        r.flags.push_back(log.count(kEpc));
        r.flags.push_back(gConf.ucAecModePre);
        return r;
    };
    const Result whole = run(false);
    const Result split = run(true);
    ASSERT_EQ(whole.out.size(), split.out.size());
    size_t firstDiff = whole.out.size();
    for (size_t i = 0; i < whole.out.size() && firstDiff == whole.out.size(); ++i)
        if (std::memcmp(&whole.out[i], &split.out[i], sizeof(float)) != 0) firstDiff = i;
    EXPECT_EQ(firstDiff, whole.out.size()) << "first differing sample " << firstDiff;
    EXPECT_EQ(std::memcmp(whole.coef.data(), split.coef.data(), sizeof(float) * whole.coef.size()), 0);
    EXPECT_EQ(std::memcmp(whole.noise.data(), split.noise.data(), sizeof(float) * whole.noise.size()), 0);
    EXPECT_EQ(whole.flags, split.flags);
    EXPECT_EQ(whole.esLev, 1.5f);  // the forced change took the setter's table over
    EXPECT_EQ(split.esLev, 1.5f);
    EXPECT_GT(energy(whole.out.data(), int(whole.out.size())), 0.0);
}

}  // namespace
}  // namespace aec
