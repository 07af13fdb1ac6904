// The fixed mechanics of the adaptive filter, noise estimation, voice activity, suppressor,
// Bluetooth filter, microphone selection and acoustic data receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "aec_test_support.h"

namespace aec {
namespace {

using testing::Noise;

std::vector<std::string> gLog;
int logLine(unsigned char, const char* t) { return gLog.emplace_back(t), 0; }

class Mechanics : public ::testing::Test {
protected:
    float fe[kBlock] = {}, ne[kNearCh][kBlock] = {}, out[kBlock] = {};
    const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
    Noise rnd{17};
    std::vector<float> farHist = std::vector<float>(64, 0.0f);
    int calls = 0;
    void SetUp() override {
        gLog.clear();
        qkmaec2Init(&testing::noLock, &testing::noLock, &logLine, 1.0f);
        qkmaec2SlowProc();
    }
    // White far end with an echo of half its level 20 samples later on microphone 0.
    void call(float nearGain = 0.5f) {
        for (int i = 0; i < kBlock; ++i) {
            fe[i] = rnd.next(0.1f);
            farHist.push_back(fe[i]);
            ne[0][i] = nearGain * farHist[farHist.size() - 21];
        }
        farHist.erase(farHist.begin(), farHist.end() - 64);
        qkmaec2Proc(fe, nep, out);
        if (++calls % 4 == 0) qkmaec2SlowProc();
    }
    static float coefSum(int ch) {
        float s = 0;
        for (int i = 0; i < kCoefPerCh; ++i) s += std::fabs(gAdf.coefMem[ch * kCoefPerCh + i]);
        return s;
    }
    static float bandSum(int b) {
        float s = 0;
        for (int i = 0; i < kBandCoefMem[b]; ++i) s += std::fabs(gAdf.coefMem[kBandCoefOfs[b] + i]);
        return s;
    }
    int logs(const char* t) const {
        int n = 0;
        for (auto& l : gLog) n += l == t;
        return n;
    }
};

TEST_F(Mechanics, HoldSwitchFreezesTheFilterAndThen500CallsMore) {
    gAdf.iHoldSw = 1;
    for (int i = 0; i < 40; ++i) call();
    EXPECT_EQ(coefSum(0), 0.0f);
    gAdf.iHoldSw = 0;
    for (int i = 0; i < 496; ++i) call();
    EXPECT_EQ(coefSum(0), 0.0f);
    for (int i = 0; i < 16; ++i) call();
    EXPECT_GT(coefSum(0), 0.0f);
}

TEST_F(Mechanics, APeakySineBlocksAdaptation) {
    float ph = 0.0f;
    float settled = 0.0f;
    for (int n = 0; n < 120; ++n) {
        Tone_sine(fe, 1000.0f, kBlock, &ph);
        for (int i = 0; i < kBlock; ++i) fe[i] *= 0.1f, ne[0][i] = 0.5f * fe[i];
        qkmaec2Proc(fe, nep, out);
        if (n % 4 == 3) qkmaec2SlowProc();
        if (n == 79) settled = bandSum(1) + bandSum(2) + bandSum(3);  // the onset has passed
    }
    for (int b = 1; b < kBands; ++b) EXPECT_EQ(gAdf.band[b].iPeaky, 1) << b;
    EXPECT_EQ(bandSum(1) + bandSum(2) + bandSum(3), settled);
}

TEST_F(Mechanics, AClippedChannelAdaptsAgainAfter37Calls) {
    for (int i = 0; i < 8; ++i) call();
    // One clipped block on microphone 0.
    for (int i = 0; i < kBlock; ++i) fe[i] = rnd.next(0.1f), ne[0][i] = i % 2 ? 1.0f : -1.0f;
    qkmaec2Proc(fe, nep, out);
    ++calls;
    const float frozen = coefSum(0);
    int firstChange = -1;
    for (int n = 2; n <= 60 && firstChange < 0; ++n) {
        call();
        if (coefSum(0) != frozen) firstChange = n;
    }
    EXPECT_GE(firstChange, 38);  // the flag stays up for 37 calls, the clipped one included
    EXPECT_LE(firstChange, 42);
}

TEST_F(Mechanics, DivergenceResetsAreLoggedAtMostOncePer750Calls) {
    int resets = 0;
    for (int n = 0; n < 1600; ++n) {
        if (n % 150 == 0)  // a wildly wrong band-1 path, again and again
            for (int i = 0; i < 1024; ++i) gAdf.coefMem[kBandCoefOfs[1] + i] = i < 512 ? 2.0f * rnd.next(1.0f) : 0.0f;
        qkmaec2Adf_publish(1, 0);
        call(0.001f);
        resets += gAdf.ch[1][0].iResetFlg && coefSum(0) == 0.0f;
    }
    EXPECT_GE(logs("[AUDAEC] reset ADF coefficient.\n"), 2);
    EXPECT_LE(logs("[AUDAEC] reset ADF coefficient.\n"), 3);  // 1600 calls: at most once per 750
}

TEST_F(Mechanics, DelayTrackingNeedsStabilityThenShiftsAndRepublishes) {
    gAdf.ch[1][0].fErleRef = 100.0f;  // a converged band-1 filter
    float* h1 = gAdf.coefMem + kBandCoefOfs[1];
    for (int i = 10; i < 300; ++i) h1[i] = (i % 2 ? 1.0f : -1.0f) * std::exp(-(i - 10) / 40.0f);
    float* h3 = gAdf.coefMem + kBandCoefOfs[3];
    h3[200] = 1.0f;
    int runs = 0;
    while (gAdf.iDelayBase == 0 && runs < 100) {
        qkmaec2Adf_delayTrack();
        ++runs;
    }
    EXPECT_EQ(runs, 48) << gAdf.iDelayCand << " " << gAdf.nDelayStable;  // 0, then 16 per run up to 752
    const int d = gAdf.iDelayBase;
    EXPECT_GT(d, 0);
    EXPECT_LE(d, 10);
    EXPECT_EQ(d % 2, 0);
    EXPECT_EQ(gAdf.iFeDly[3], (12 * d + 1) & ~1);
    EXPECT_FLOAT_EQ(h3[200 - 12 * d], 1.0f);  // shifted by the change, energy kept
    EXPECT_FLOAT_EQ(gAdf.fDelayGain, 1.0f);
}

// The noise estimator takes microphone spectra the analysis has transformed: each must be the
// spectrum of the ring's latest 512 samples after 512 zeros, and none may outlive the next call.
// Band 3's near-end frames are taken; band 1's double-talk half frames only under the switch
// that gives the double-talk gate its far-end form (otherwise it takes whole windows).
class TakenMicSpectra : public Mechanics {
protected:
    void check(uint8_t sw) {
        gConf.ucSwitch = sw;  // taken over by the next slow-path run
        const bool band1 = (sw & kSwDtFarEnd) != 0;
        Noise own(23);
        const auto feed = [&] {
            for (int c = 1; c < kNearCh; ++c)
                for (int i = 0; i < kBlock; ++i) ne[c][i] = own.next(0.02f);
            call();
        };
        for (int i = 0; i < 402; ++i) feed();
        ASSERT_EQ(calls % 4, 2);  // between the fixture's slow-path runs
        ASSERT_EQ(gAdf.sw[1], band1 ? 1 : 0);
        ASSERT_TRUE(qkmaec2Adf_analyse());
        static float seg[1024 + 8], want[kFftFloats], work[1024 + 8];
        int taken = 0;
        for (int b = 0; b < kBands; ++b)
            for (int c = 0; c < kNearCh; ++c) {
                const float* got = qkmaec2Adf_micSpectrum(b, c);
                if (b != 3 && !(b == 1 && band1)) {
                    EXPECT_EQ(got, nullptr) << "band " << b;
                    continue;
                }
                if (got == nullptr) continue;
                ++taken;
                std::memset(seg, 0, sizeof seg);
                Ring_peekBlk(&gBand.micRing[b][c], seg + 512, 512, 0);
                Dsp_rfft(seg, want, 1024, work);
                EXPECT_EQ(std::memcmp(got, want, sizeof(float) * 1026), 0) << "band " << b << " channel " << c;
            }
        EXPECT_EQ(taken, (band1 ? 2 : 1) * kNearCh);  // a white far end: every channel's frames
        EXPECT_EQ(qkmaec2Adf_micSpectrum(3, kNearCh), nullptr);
        EXPECT_EQ(qkmaec2Adf_micSpectrum(-1, 0), nullptr);
        qkmaec2Adf_adaptBands(0, kBands);
        feed();
        for (int b = 0; b < kBands; ++b)
            for (int c = 0; c < kNearCh; ++c) EXPECT_EQ(qkmaec2Adf_micSpectrum(b, c), nullptr) << b << " " << c;
    }
};

TEST_F(TakenMicSpectra, AreTheRingsLatestFramesUntilTheNextCall) { check(0); }
TEST_F(TakenMicSpectra, BandOnesHalfFramesTooUnderTheFarEndGate) { check(kSwDtFarEnd); }

// The analysis takes far-end spectra that LinEc's latest calls have transformed: each one given
// out must be the spectrum of the ring's window at the delay asked for, and the windows the
// analysis reads after a frame's last call (band 3 at its delay, band 2's two partitions) must
// be found.
TEST_F(Mechanics, TakenFarSpectraAreTheRingsWindowsAtTheAskedDelay) {
    static float seg[1024 + 8], want[kFftFloats], work[1024 + 8];
    for (int i = 0; i < 40; ++i) call();
    const auto plain = [&] {  // a call without the slow path, which would set the delays again
        for (int i = 0; i < kBlock; ++i) fe[i] = rnd.next(0.1f);
        qkmaec2Proc(fe, nep, out);
    };
    int found = 0;
    for (int parity = 0; parity < 2; ++parity) {
        gAdf.iFeDly[2] = 10;
        gAdf.iFeDly[3] = 38;
        plain();
        plain();
        if (parity) plain();
        const bool frame = gBand.iFrameFlg[2] != 0;
        // Band 2 after the frame's second call: its partitions at the delay and 256 samples
        // further back (transformed a call before); after the first call: the latest partition
        // of the frame before, a block further back now, and this call's older one.
        const int n2 = kBandLen[2];
        const struct {
            int band, delay;
            bool expected;
        } cases[] = {
            {3, 38, true},
            {3, 38 + kBlock, false},
            {3, 0, false},
            {2, frame ? 10 : 10 + n2, true},
            {2, frame ? 10 + 256 : 10 + 256 - n2, true},
            {2, frame ? 10 + n2 : 10 + 256 + n2, false},
            {2, 0, false},
        };
        for (const auto& k : cases) {
            const float* got = qkmaec2LinEc_farSpectrum(k.band, k.delay);
            EXPECT_EQ(got != nullptr, k.expected) << "band " << k.band << " delay " << k.delay << " frame " << frame;
            if (got == nullptr) continue;
            ++found;
            const int N = kBandFft[k.band];
            Ring_peekBlk(&gBand.farRing[k.band], seg, N, k.delay);
            Dsp_rfft(seg, want, N, work);
            EXPECT_EQ(std::memcmp(got, want, sizeof(float) * static_cast<size_t>(N + 2)), 0)
                << "band " << k.band << " delay " << k.delay;
        }
    }
    EXPECT_EQ(found, 6);
    EXPECT_EQ(qkmaec2LinEc_farSpectrum(1, 0), nullptr);
    qkmaec2Init(&testing::noLock, &testing::noLock, &logLine, 1.0f);
    EXPECT_EQ(qkmaec2LinEc_farSpectrum(3, 0), nullptr);
    EXPECT_EQ(qkmaec2LinEc_farSpectrum(2, 0), nullptr);
}

TEST_F(Mechanics, VoiceLevelIsHeld125CallsThenDecays) {
    gHvad.ch[0].fVoiceLev = 5000.0f;
    qkmaec2Hvad();
    gHvad.ch[0].fVoiceLev = 0.0f;
    for (int i = 0; i < 125; ++i) qkmaec2Hvad();
    EXPECT_FLOAT_EQ(gHvad.ch[0].fHeldLev, 5000.0f);
    EXPECT_EQ(gHvad.iVoiceFlg, 1);
    qkmaec2Hvad();
    EXPECT_FLOAT_EQ(gHvad.ch[0].fHeldLev, 5000.0f * 0.99f);
}

TEST_F(Mechanics, UnsteadyNoiseIsNeverRenewedSteadyNoiseIs) {
    for (int steady = 0; steady < 2; ++steady) {
        SetUp();
        Noise n(5);
        bool sawUnstable = false;
        for (int c = 0; c < 500; ++c) {
            const float amp = steady || (c / 12) % 2 ? 2e-3f : 2e-5f;  // 40 dB swings within a window
            for (int i = 0; i < kBlock; ++i) {
                fe[i] = 0.0f;
                for (auto& ch : ne) ch[i] = n.next(amp);
            }
            qkmaec2Proc(fe, nep, out);
            if (c % 4 == 3) {
                qkmaec2SlowProc();
                sawUnstable = sawUnstable || gNoise.ch[0].fPowStable == 0.0f;
            }
        }
        if (steady) {
            EXPECT_GT(gNoise.share[0].fNoisePow, 0.0f);
            EXPECT_FALSE(sawUnstable);
        } else {
            EXPECT_EQ(gNoise.share[0].fNoisePow, 0.0f);
            EXPECT_TRUE(sawUnstable);  // windows above the ratio 31.6 were discarded
        }
    }
}

TEST_F(Mechanics, GainsFallByAtMostTheDecayLimits) {
    for (float& g : gNlp.pfGainPrev) g = 1.0f;
    std::memset(gBuf.resMag, 0, sizeof gBuf.resMag);
    qkmaec2Nlp();
    // From 1.0 a gain may fall to min(1 - fSsDcyLin, 1 x fSsDcydB) in one call, not further.
    const float floor = std::fmin(1.0f - gNlp.nr.fSsDcyLin, gNlp.nr.fSsDcydB);
    for (int k = 0; k < kBins; ++k) ASSERT_FLOAT_EQ(gNlp.pfGainPrev[k], floor) << k;
}

TEST_F(Mechanics, MedianKeepsItsEdgesAndTakesMediansInside) {
    float src[516], dst[516];
    for (int i = 0; i < 516; ++i) src[i] = float((i * 37) % 11);
    Dsp_median5(src, dst, 516);
    EXPECT_EQ(dst[0], src[0]);
    EXPECT_EQ(dst[1], src[1]);
    EXPECT_EQ(dst[514], src[514]);
    EXPECT_EQ(dst[515], src[515]);
    for (int i = 2; i < 514; ++i) {
        float w[5] = {src[i - 2], src[i - 1], src[i], src[i + 1], src[i + 2]};
        std::sort(w, w + 5);
        ASSERT_EQ(dst[i], w[2]) << i;
    }
}

TEST_F(Mechanics, AMutedFrameHoldsOnlyComfortNoise) {
    // Gains collapsed, a large echo estimate and a noise floor: both mute flags are raised.
    for (float& g : gNlp.pfGainPrev) g = 0.0f;
    for (int c = 0; c < kNearCh; ++c)
        for (int k = 0; k < kBins; ++k) gNoise.share[c].pfNoiseSpec[k] = 0.01f;
    for (int k = 0; k < kBins; ++k) gBuf.resMag[k] = 0.05f, gBuf.estMag[k] = 10.0f;
    const NlpState saved = gNlp;
    const Buffers savedBuf = gBuf;
    std::vector<float> spectra[2];
    for (int run = 0; run < 2; ++run) {
        gNlp = saved;
        gBuf = savedBuf;
        for (int i = 0; i < kFftFloats; ++i) gBuf.resSpec[i] = run ? 0.03f : -0.02f;  // different input
        qkmaec2Nlp();
        EXPECT_TRUE(gNlp.iMuteMsFlg && gNlp.iMuteFracFlg);
        spectra[run].assign(gBuf.resSpec, gBuf.resSpec + kFftFloats);
    }
    EXPECT_EQ(spectra[0], spectra[1]);  // nothing of the input is left
    double e = 0;
    for (float v : spectra[0]) e += v * v;
    EXPECT_GT(e, 0.0);
}

TEST_F(Mechanics, BluetoothCombCancelsASineWhosePeriodDivides360) {
    float ph = 0.0f;
    for (int c = 0; c < kNearCh; ++c) std::memset(gBuf.ne[c], 0, sizeof gBuf.ne[c]);
    qkmaec2BtNoiseFilt();
    EXPECT_EQ(gBt.iBtFlg[0], 0);
    gBt.iBtStateForceEn = 1;
    gBt.iBtStateForce = 1;
    float in[kBlock];
    for (int n = 0; n < 6; ++n) {
        Tone_sine(in, 48000.0f / 120.0f, kBlock, &ph);  // period 120 samples
        std::memcpy(gBuf.ne[0], in, sizeof in);
        qkmaec2BtNoiseFilt();
    }
    EXPECT_EQ(gBt.iBtFlg[0], 1);
    const float g = 1.0f - std::pow(10.0f, -0.45f);
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(gBuf.ne[0][i], g * in[i], 2e-3f);
}

TEST_F(Mechanics, SelectedChannelIsHeldAfter500CallsAndRampsIn25) {
    gTail.fModeTrkFlg = 0.0f;
    gTail.iModeFixId = 1;  // a fixed selection: microphone 1
    gTail.fChWeight[1] = 1e-4f;
    int ramp = 0;
    while (gTail.fChWeight[1] < 1.0f && ramp < 100) {
        qkmaec2Tail();
        ++ramp;
    }
    EXPECT_EQ(ramp, 25);
    for (int i = ramp; i < 500; ++i) qkmaec2Tail();
    EXPECT_EQ(gTail.iChHold[1], 0);  // selected for 500 calls
    qkmaec2Tail();
    EXPECT_EQ(gTail.iChHold[1], 1);  // 501
    gTail.iModeFixId = 2;
    for (int i = 0; i < 40; ++i) qkmaec2Tail();
    EXPECT_FLOAT_EQ(gTail.fChWeight[1], 1.0f);  // held while deselected
    EXPECT_FLOAT_EQ(gTail.fChWeight[0], 1e-4f);
    gTail.iModeFixId = 7;  // out of range: the selection stays within the three inputs
    qkmaec2Tail();
    EXPECT_EQ(gTail.nMicSel, 2);
}

TEST_F(Mechanics, TailModeZeroMixesAllChannelsWithWeightOne) {
    gConf.TailMode = 0;
    qkmaec2SlowProc();
    qkmaec2Tail();
    for (float w : gTail.fChWeight) EXPECT_FLOAT_EQ(w, 1.0f);
}

TEST(AcousticData, ExactlyTwoHundredFiftySixWordsAreValidAndDistinct) {
    std::set<int> bytes;
    int valid = 0;
    for (int x = 0; x < 512; ++x) {
        const int v = IsDec_decodeWord(x);
        if (v == 999) continue;
        ++valid;
        EXPECT_LT(v, 256);
        bytes.insert(v);
    }
    EXPECT_EQ(valid, 256);
    EXPECT_EQ(bytes.size(), 256u);
    EXPECT_EQ(IsDec_checkByte(0), 0);
}

// A sender of acoustic data frames, written from the frame layout the receiver expects: three
// tone pairs, each carrying up to three 9-bit words (rows) one after the other, every symbol
// held for 5 calls, most significant bit first. A symbol 1 is the pair's low tone (decision
// d > 0), 0 its high tone (d < 0); a pair with nothing to send in a row stays silent (d = 0).
class FrameSender {
public:
    static constexpr int kSilent = -1;
    static constexpr int kMarker = 254;

    // The word of a byte: v = B + 26 A, with the digit A in the low nibble and B in the high
    // five bits.
    static int encode(int byte) {
        static constexpr int kNibbleOfA[10] = {2, 4, 3, 5, 6, 9, 10, 12, 11, 13};
        static constexpr int kBitsOfB[26] = {2,  4,  8,  3,  5,  6,  9,  10, 12, 17, 18, 20, 24,
                                             7,  11, 13, 14, 19, 21, 22, 25, 26, 28, 23, 27, 29};
        return kBitsOfB[byte % 26] << 4 | kNibbleOfA[byte / 26];
    }

    // The three frame layouts, by where the marker stands.
    enum class Layout { MarkerOnPair0, MarkerOnPair2, AllOnPair1 };

    // words[row][pair] of one frame carrying `byte` with the check word `check`.
    static std::array<std::array<int, 3>, 3> frame(Layout layout, int data, int check) {
        std::array<std::array<int, 3>, 3> w;
        for (auto& row : w) row.fill(kSilent);
        switch (layout) {
        case Layout::MarkerOnPair0:  // row 2: marker, data, check side by side
            w[2] = {kMarker, data, check};
            break;
        case Layout::MarkerOnPair2:  // row 1: data and check on pairs 1, 2; row 2: marker on 2
            w[1][1] = data, w[1][2] = check, w[2][2] = kMarker;
            break;
        case Layout::AllOnPair1:  // pair 1 alone: data, check, marker
            w[0][1] = data, w[1][1] = check, w[2][1] = kMarker;
            break;
        }
        return w;
    }

    // Sends the rows in time order through the receiver, one decision per call.
    static void send(const std::array<std::array<int, 3>, 3>& words) {
        for (int row = 0; row < 3; ++row)
            for (int bit = 8; bit >= 0; --bit)
                for (int call = 0; call < 5; ++call) {
                    for (int p = 0; p < 3; ++p) {
                        const int w = words[row][p];
                        gIsDec.fDec[p] = w == kSilent ? 0.0f : ((w >> bit) & 1) ? 1.0f : -1.0f;
                    }
                    IsDec_decode();
                }
    }

    static void silence(int calls) {
        for (int i = 0; i < calls; ++i) {
            for (float& d : gIsDec.fDec) d = 0.0f;
            IsDec_decode();
        }
    }
};

TEST(AcousticData, SenderWordsAreTheDecodingTableInverted) {
    for (int byte = 0; byte < 256; ++byte) EXPECT_EQ(IsDec_decodeWord(FrameSender::encode(byte)), byte);
}

TEST(AcousticData, FramesSentInTimeOrderDecodeInEveryLayout) {
    using L = FrameSender::Layout;
    const struct {
        L layout;
        int holdOff;
    } layouts[] = {{L::MarkerOnPair0, 95}, {L::MarkerOnPair2, 50}, {L::AllOnPair1, 5}};
    for (const auto& c : layouts)
        for (int byte : {0, 77, 200}) {
            qkmaec2IsDec_init();
            FrameSender::silence(37);  // the frame starts anywhere in the rings
            FrameSender::send(FrameSender::frame(c.layout, FrameSender::encode(byte),
                                                 FrameSender::encode(IsDec_checkByte(byte))));
            EXPECT_EQ(gIsDec.iDecFlg, 1) << "layout " << int(c.layout) << " byte " << byte;
            EXPECT_EQ(gIsDec.ucDecData, byte) << "layout " << int(c.layout);
            // Decoded on the final symbol's first call; its four further calls ran down the hold-off.
            EXPECT_EQ(gIsDec.nHoldOff, c.holdOff - 4) << "layout " << int(c.layout);
        }
}

TEST(AcousticData, FrameWithAWrongCheckByteIsRefused) {
    using L = FrameSender::Layout;
    for (L layout : {L::MarkerOnPair0, L::MarkerOnPair2, L::AllOnPair1}) {
        qkmaec2IsDec_init();
        const int wrongCheck = FrameSender::encode(IsDec_checkByte(77) ^ 0x01);
        FrameSender::send(FrameSender::frame(layout, FrameSender::encode(77), wrongCheck));
        EXPECT_EQ(gIsDec.iDecFlg, 0) << int(layout);
        EXPECT_EQ(gIsDec.nHoldOff, 0) << int(layout);
    }
}

}  // namespace
}  // namespace aec
