/*
 * Drives the canceller's band splitting, linear echo filters and window through its global state,
 * and compares what comes out with signals worked out in the tests. Some tests write gBand, gBuf
 * or gAdf directly and run one stage; others load a known echo path with loadPath, run qkmaec2Proc
 * and measure what is left. The fixture initialises the canceller before a test body runs, because
 * these globals outlive a test. A filter written to gAdf.coefMem is followed by qkmaec2Adf_publish
 * before the canceller runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aec_test_support.h"

namespace aec {
namespace {

class Bands : public ::testing::Test {
protected:
    void SetUp() override { testing::initCanceller(); }
};

// The estimate is held at zero, so the output can only be the error signal after its trip through
// the frequency domain and back. A limit of -50 dB allows a deviation of one hundred-thousandth of
// the signal's energy.
TEST_F(Bands, FrequencyDomainRoundTripDelaysBy576) {
    testing::Noise rnd(21);
    std::vector<float> in, out;
    for (int call = 0; call < 40; ++call) {
        for (int i = 0; i < kBlock; ++i) {
            gBand.errFull[i] = rnd.next(0.5f);
            gBand.estFull[i] = 0.0f;
            in.push_back(gBand.errFull[i]);
        }
        qkmaec2ConvFd();
        qkmaec2ConvTd();
        out.insert(out.end(), sIOTD.pfOut, sIOTD.pfOut + kBlock);
    }
    double err = 0, sig = 0;
    // Starting at 1000 keeps the index t - 576 from going below zero (the first one read is 424)
    // and leaves the start-up out of the sums.
    for (size_t t = 1000; t < out.size(); ++t) {
        const double d = out[t] - in[t - 576];
        err += d * d;
        sig += double(in[t - 576]) * in[t - 576];
    }
    EXPECT_LT(testing::db(err / sig), -50.0);
}

// The DC cut runs the microphones side by side; each must be the one-channel biquad's output,
// history carried over from call to call.
TEST_F(Bands, DcCutOfEachMicrophoneIsTheBiquadOfThatMicrophone) {
    testing::Noise rnd(5);
    // Three input taps, then two feedback taps that are added, not subtracted. The input taps sum
    // to zero (2 * 1.09096384 - 2.18192768), so a constant input is removed.
    const float dcCut[5] = {1.09096384f, -2.18192768f, 1.09096384f, 1.98519063f, -0.985299528f};
    // Declared outside the call loop so that the reference filter carries its history on, as the
    // canceller must.
    float hist[kNearCh][4] = {};
    std::vector<float> fe(kBlock, 0.0f), ne[kNearCh];
    for (int call = 0; call < 5; ++call) {
        for (int c = 0; c < kNearCh; ++c) {
            ne[c].resize(kBlock);
            // The microphones get constant offsets of 0, 0.3 and 0.6 besides their noise, so there
            // is a different DC level to remove in each and a mix-up of channels would show.
            for (int i = 0; i < kBlock; ++i) ne[c][i] = 0.3f * static_cast<float>(c) + rnd.next(0.5f);
        }
        const float* nep[kNearCh] = {ne[0].data(), ne[1].data(), ne[2].data()};
        qkmaec2Io_put(fe.data(), nep);
        qkmaec2DcCutFilt();
        for (int c = 0; c < kNearCh; ++c) {
            std::vector<float> want(kBlock);
            Biquad_run(ne[c].data(), want.data(), dcCut, hist[c], kBlock);
            for (int i = 0; i < kBlock; ++i) ASSERT_EQ(sIOTD.pfNe[c][i], want[i]) << "call " << call << " mic " << c << " sample " << i;
        }
    }
}

// The time-domain bands leave a filter's leading zero taps out; the estimate must stay the full
// filter's, bit for bit, whatever the number of zeros.
TEST_F(Bands, TimeDomainEstimateIsTheFullFilterWhateverItsZeroTail) {
    for (const int zeros : {0, 5, 8, 512, 515, 1016, 1023, 1024}) {
        testing::initCanceller();
        testing::Noise rnd(40 + zeros);
        // Only band 1 is checked. The zeros are put at the end of coef, which is the start of the
        // time-reversed copy in tdRev1.
        const int taps = kBandTaps[1], n = kBandLen[1];
        float* coef = gAdf.coefMem + kBandCoefOfs[1];
        for (int i = 0; i < taps; ++i) coef[i] = i < taps - zeros ? rnd.next(0.05f) : 0.0f;
        qkmaec2Adf_publish(1, 0);
        for (int call = 0; call < 80; ++call) {
            for (int b = 0; b < kBands; ++b)
                for (int i = 0; i < kBandLen[b]; ++i) gBuf.feBand[b][i] = rnd.next(0.3f), gBand.neBand[0][b][i] = 0.0f;
            qkmaec2LinEc();
        }
        std::vector<float> hist(n + taps - 1), want(n), got(n);
        // n outputs of a filter with the given taps need n + taps - 1 input samples: the last
        // output starts n - 1 samples after the first.
        Ring_peekBlk(&gBand.farRing[1], hist.data(), n + taps - 1, 0);
        // Fir_run takes a plain dot product from each sample onwards, so it needs the reversed
        // taps to give a convolution.
        Fir_run(hist.data(), gAdf.tdRev1[0], want.data(), taps, n);
        Ring_peekBlk(&gBand.estRing[1][0], got.data(), n, 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << zeros << " zero taps, output " << i;
    }
}

// The i + 1 over 769 leaves out the zero end points of the raised cosine. Its squares sum to 3/8 *
// 769 = 288.375, and dividing by 1024 gives the 0.2816162 expected below.
TEST_F(Bands, WindowFollowsItsRule) {
    const float* w = Aec_window();
    double s = 0;
    for (int i = 0; i < kWin; ++i) {
        ASSERT_NEAR(w[i], 0.5 - 0.5 * std::cos(2 * M_PI * (i + 1) / 769.0), 1e-7);
        s += double(w[i]) * w[i];
    }
    EXPECT_NEAR(s / 1024, 0.2816162, 1e-6);
}

// The low-passes are 35 symmetric taps behind one zero, centred on index 18, and pass DC with gain
// 1. The high-passes are 69 taps behind three zeros, centred on index 37, and sum to zero, so DC
// goes to the low side alone.
TEST_F(Bands, SplitFiltersAreSymmetricAndComplementary) {
    for (const float* lp : {Aec_lp4(), Aec_lp3()}) {
        EXPECT_EQ(lp[0], 0.0f);
        double dc = 0;
        for (int i = 0; i < 35; ++i) {
            ASSERT_FLOAT_EQ(lp[1 + i], lp[35 - i]);
            dc += lp[1 + i];
        }
        EXPECT_NEAR(dc, 1.0, 1e-6);
        for (int i = 36; i < 40; ++i) EXPECT_EQ(lp[i], 0.0f);
    }
    for (const float* hp : {Aec_hp4(), Aec_hp3()}) {
        double dc = 0;
        for (int i = 0; i < 72; ++i) dc += hp[i];
        EXPECT_NEAR(dc, 0.0, 1e-6);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(hp[i], 0.0f);
        for (int i = 0; i < 34; ++i) ASSERT_FLOAT_EQ(hp[3 + i], hp[71 - i]);
    }
}

// Band-b path of a full-rate echo path h: the echo path as the band's rate sees it,
// h_b[k] = D * (lowpass_D * h)[D k], with a long windowed-sinc low-pass at the band's Nyquist.
std::vector<float> bandPath(const std::vector<double>& h, int D, int taps) {
    // The window reaches 64 band-rate samples to either side, which is 64 * D samples at the full
    // rate.
    std::vector<float> hb(taps, 0.0f);
    const int half = 64 * D;
    for (int k = 0; k < taps; ++k) {
        double s = 0;
        for (int j = 0; j < int(h.size()); ++j) {
            // Distance between band tap k and full-rate tap j, in band samples. With D = 4, k = 1
            // and j = 2 it is 0.5, where the sinc is about 0.637.
            const double t = double(D * k - j) / D;
            if (std::fabs(t * D) > half) continue;
            // The sinc peaks at 1 instead of 1 / D, which already supplies the factor D of the
            // formula.
            const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
            const double win = 0.5 + 0.5 * std::cos(M_PI * t * D / half);
            s += h[j] * sinc * win;
        }
        hb[k] = float(s);
    }
    return hb;
}

// A fitting room: 1 ms bulk delay, a direct path and early reflections, decaying in 5 ms.
std::vector<double> roomPath() {
    std::vector<double> h(300, 0.0);
    testing::Noise rnd(77);
    h[48] = 0.6;
    // The envelope is down to about 0.015 at the last tap, so ending the path at 300 cuts off
    // little.
    for (int i = 49; i < 300; ++i) h[i] = rnd.next(0.25f) * std::exp(-(i - 48) / 60.0);
    return h;
}

// Turns a full-rate echo path into filters for all the bands and publishes them for microphone
// index 0.
void loadPath(const std::vector<double>& h) {
    // The near end passes the DC cut before the split; the far end does not.
    std::vector<double> eff(1024, 0.0);
    const double a0 = 1.09096384, a1 = -2.18192768, a2 = 1.09096384, b1 = 1.98519063, b2 = -0.985299528;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Runs the path through the DC cut as if it were a signal. Zeros follow once h has ended, so
    // the rest of the 1024 samples hold the tail of the recursive filter.
    for (int i = 0; i < 1024; ++i) {
        const double x = i < int(h.size()) ? h[i] : 0.0;
        const double y = a0 * x + a1 * x1 + a2 * x2 + b1 * y1 + b2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        eff[i] = y;
    }
    for (int b = 0; b < kBands; ++b) {
        const auto hb = bandPath(eff, kBandDec[b], kBandTaps[b]);
        std::memcpy(gAdf.coefMem + kBandCoefOfs[b], hb.data(), sizeof(float) * hb.size());
        qkmaec2Adf_publish(b, 0);
    }
}

// Returns the error energy over the microphone energy in dB, so lower is better. The echo is made
// by direct convolution at the full rate, independent of the band filters under test; only
// microphone 0 hears it. The first 100 of the 300 calls are run but not counted, to let the delays
// and histories fill.
template <class Gen>
double cancelledDb(Gen gen) {
    const auto h = roomPath();
    loadPath(h);
    std::vector<float> far;
    float fe[kBlock], ne[kNearCh][kBlock] = {}, out[kBlock];
    const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
    double eErr = 0, eNear = 0;
    for (int call = 0; call < 300; ++call) {
        for (int i = 0; i < kBlock; ++i) {
            fe[i] = gen();
            far.push_back(fe[i]);
            const size_t t = far.size() - 1;
            double y = 0;
            // k <= t stops the convolution at the first far-end sample while the history is
            // shorter than the path.
            for (size_t k = 0; k < h.size() && k <= t; ++k) y += h[k] * far[t - k];
            ne[0][i] = float(y);
        }
        qkmaec2Proc(fe, nep, out);
        if (call >= 100) {
            float near[kBlock];
            // The error comes out later than the microphone signal went in, so the energy is taken
            // from the ring at the delay that lines the two up.
            Ring_peekBlk(&gBand.micRing[3][0], near, kBlock, kNearHistDelay);
            eErr += testing::energy(gBand.errFull, kBlock);
            eNear += testing::energy(near, kBlock);
        }
    }
    return testing::db(eErr / eNear);
}

// At -30 dB less than a thousandth of the echo energy may remain. White noise weighs all
// frequencies alike, so a poor upper band shows here.
TEST_F(Bands, KnownEchoPathInAllBandsCancelsWhiteNoise) {
    testing::Noise rnd(1234);
    const double r = cancelledDb([&] { return rnd.next(0.3f); });
    RecordProperty("white_db", std::to_string(r));
    EXPECT_LT(r, -30.0);
}

// Pink noise has most of its energy at low frequencies, so this result leans on the lowest band
// and on the DC cut being included in the loaded path.
TEST_F(Bands, KnownEchoPathInAllBandsCancelsPinkNoise) {
    testing::Pink rnd(4321);
    const double r = cancelledDb([&] { return rnd.next(0.3f); });
    RecordProperty("pink_db", std::to_string(r));
    EXPECT_LT(r, -30.0);
}

// No path is loaded after SetUp, so nothing may be subtracted although the far end is active. It
// also confirms that kNearHistDelay is the alignment cancelledDb relies on.
TEST_F(Bands, WithoutAPathTheErrorIsTheDelayedNearEnd) {
    testing::Noise rnd(8);
    float fe[kBlock], ne[kNearCh][kBlock] = {}, out[kBlock];
    const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
    for (int call = 0; call < 10; ++call) {
        for (int i = 0; i < kBlock; ++i) fe[i] = rnd.next(0.3f), ne[0][i] = rnd.next(0.3f);
        qkmaec2Proc(fe, nep, out);
        float near[kBlock];
        Ring_peekBlk(&gBand.micRing[3][0], near, kBlock, kNearHistDelay);
        for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(gBand.errFull[i], near[i]);
    }
}

}  // namespace
}  // namespace aec
