/*
 * Runs the signal blocks one at a time with small hand-made records and compares them with values
 * worked out by hand or with a plain reference model: a bit-by-bit register, a queue or a direct
 * convolution. The blocks work on buffers that the test supplies, so each test or harness binds
 * records and buffers first, then resets, then calls the update once per frame. State carries over
 * from frame to frame, and many expectations depend on the number of calls made before them. The
 * harnesses hold both the buffers and the block that points into them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "par_test_support.h"
#include "soundry/dsp/beamformer.h"
#include "soundry/dsp/noise_suppress.h"
#include "soundry/dsp/pulse_blocks.h"
#include "soundry/dsp/pulse_suppress.h"

namespace soundry::dsp {
namespace pulse_ns_bf_test {

// ---- comfort noise, onset, delay lines ----

TEST(ComfortNoise, GeneratorSequenceFromOne) {
    // Seed 1 by hand: taps 15, 13 and 2 are all 0 and tap 2 is inverted, so the first bit is 1 and
    // the register becomes 3. That gives another 1 and the register 7, whose set bit 2 then gives
    // 0. The signs so start with two pluses and a minus.
    std::int16_t out[20];
    const std::uint16_t reg = noise_generate(20, 1, 7, out);
    std::string signs;
    for (std::int16_t v : out) signs += v > 0 ? '+' : '-';
    EXPECT_EQ(signs, "++---+++---++-+--++-");
    // Each new bit is shifted in at the bottom, so after 20 steps the register holds the last 16
    // signs with plus as 1: 0111 0001 1010 0110 is 0x71A6.
    EXPECT_EQ(reg, 0x71A6);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[2], -7);
}

// The register stepped one bit at a time: feedback from taps 15, 13 and the inverted tap 2.
TEST(ComfortNoise, GeneratorMatchesTheOneStepRegister) {
    // The counts include 0, for which the register must come back unchanged, and the odd length 65
    // next to 64. The seeds include one with all bits set and one with the top bit alone.
    for (const auto [count, seed] :
         {std::pair{64, 1}, {64, 0xFFFF}, {1, 0x8000}, {2, 0x1234}, {65, 0xBEEF}, {0, 0x4321}}) {
        SCOPED_TRACE(count);
        std::uint16_t reg = static_cast<std::uint16_t>(seed);
        // The output has one element more than asked for, filled with 99. It must still be 99 at
        // the end, which shows that nothing is written past count.
        std::vector<std::int16_t> want(count), got(count + 1, 99);
        for (int i = 0; i < count; ++i) {
            // The inversion also sets the bits above the lowest one, so the final mask is needed
            // to keep f at 0 or 1. Without the inversion a register of 0 would stay 0 for ever.
            const unsigned f = ((reg >> 15) ^ (reg >> 13) ^ ~(reg >> 2)) & 1u;
            want[i] = f ? 5 : -5;
            reg = static_cast<std::uint16_t>((reg << 1) | f);
        }
        const std::uint16_t end =
            noise_generate(count, static_cast<std::uint16_t>(seed), 5, got.data());
        EXPECT_EQ(end, reg);
        EXPECT_EQ(std::vector<std::int16_t>(got.begin(), got.begin() + count), want);
        EXPECT_EQ(got[count], 99);
    }
}

TEST(DelayLine, MatchesAReferenceQueue) {
    const int L = 128;
    // The delays cover none at all, exactly one frame, one and a half frames (192 samples, so the
    // wrap falls inside a frame) and several whole frames.
    for (int d : {0, L, 3 * L / 2, 640, 1024}) {
        SCOPED_TRACE(d);
        DelayRecord rec{static_cast<std::uint32_t>(L), d};
        // With a delay of 0 the buffer still gets one element, so that data() is a usable pointer.
        std::vector<float> in(L), out(L), buffer(std::max(d, 1));
        DelayLine line;
        delay_set_buffers(line, &rec, in.data(), buffer.data(), out.data());
        delay_reset(line);
        // The queue starts with d zeros, so its front is the sample pushed d samples earlier. For
        // d = 192 the first call gives 128 zeros, and the second gives 64 more and then 1, 2, 3
        // and so on.
        std::deque<float> queue(static_cast<std::size_t>(d), 0.0f);
        float next = 1.0f;
        for (int call = 0; call < 20; ++call) {
            // A whole frame is pushed before anything is popped; with a delay of 0 the queue would
            // otherwise be empty. The counting values name each sample, and at most 2560 of them
            // are used, which a float holds exactly.
            for (float& v : in) {
                v = next++;
                queue.push_back(v);
            }
            delay_update(line);
            for (int t = 0; t < L; ++t) {
                ASSERT_EQ(out[t], queue.front()) << "call " << call << " sample " << t;
                queue.pop_front();
            }
        }
    }
}

TEST(Onset, ComparesWithTheFrameTwoBack) {
    // The record is bins, delay and window: two bins, one frame skipped and a window of one. The
    // history therefore needs (1 + 1) * 2 = 4 values.
    OnsetRecord rec{2, 1, 1};
    std::vector<float> in(2), ratio(2), wmax(2), hist(4);
    Onset s;
    onset_set_refs(s, &rec, in.data(), ratio.data(), wmax.data(), hist.data());
    onset_reset(s);
    // Bin 0 gives 8 / 1 = 8 in frame 2 and 6 / 2 = 3 in frame 3. Bin 1 jumps from 0 to 5, but its
    // window holds only zeros, and then the ratio is 0 and not infinity.
    const float frames[][2] = {{1, 0}, {2, 0}, {8, 5}, {6, 5}};
    std::vector<float> got;
    for (const auto& f : frames) {
        in = {f[0], f[1]};
        onset_update(s);
        got.push_back(ratio[0]);
        got.push_back(ratio[1]);
    }
    // Frames 0 and 1 see an all-zero window; frame 2 compares with frame 0, frame 3 with frame 1.
    EXPECT_EQ(got, (std::vector<float>{0, 0, 0, 0, 8, 0, 3, 0}));
}

// The window's maximum against a queue of the last delay + window frames, over enough frames
// to go round the history several times.
TEST(Onset, WindowIsTheOldestFramesOfTheHistory) {
    for (const auto [delay, window] : {std::pair{3, 10}, {1, 3}, {2, 1}}) {
        // The trace number packs both values: 310 stands for a delay of 3 and a window of 10.
        SCOPED_TRACE(delay * 100 + window);
        const int n = 5;
        OnsetRecord rec{static_cast<std::uint32_t>(n), delay, window};
        std::vector<float> in(n), ratio(n), wmax(n),
            hist(static_cast<std::size_t>((delay + window) * n));
        Onset s;
        onset_set_refs(s, &rec, in.data(), ratio.data(), wmax.data(), hist.data());
        onset_reset(s);
        std::deque<std::vector<float>> queue(static_cast<std::size_t>(delay + window),
                                             std::vector<float>(n, 0.0f));
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 4.0f);
        for (int frame = 0; frame < 40; ++frame) {
            // Every seventh frame from frame 3 on is silent. With a window of one frame this makes
            // the maximum 0 in the middle of the run, and the zero rule is tested beyond the
            // cleared start.
            for (float& v : in) v = frame % 7 == 3 ? 0.0f : u(rng);
            onset_update(s);
            for (int k = 0; k < n; ++k) {
                // The queue's front is the oldest frame. Only the first window entries count, and
                // the newest delay entries are left out: with a delay of 3 and a window of 10,
                // entries 0 to 9 are searched and 10 to 12 skipped.
                float m = queue[0][k];
                for (int w = 1; w < window; ++w) m = std::max(m, queue[w][k]);
                ASSERT_EQ(ratio[k], m == 0.0f ? 0.0f : in[k] / m) << frame << " " << k;
            }
            // The current frame enters the queue only after the comparison, so a frame is not
            // measured against itself.
            queue.pop_front();
            queue.push_back(in);
        }
    }
}

// A channel's copy takes the state and binds its own buffers again: it goes on as the original.
TEST(Onset, ACopyBoundToItsOwnBuffersGoesOnAlike) {
    const int n = 3;
    OnsetRecord rec{static_cast<std::uint32_t>(n), 2, 3};
    std::vector<float> in(n), ratio(n), wmax(n), hist(5 * n), ratio2(n), wmax2(n), hist2(5 * n);
    Onset s;
    onset_set_refs(s, &rec, in.data(), ratio.data(), wmax.data(), hist.data());
    onset_reset(s);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0.5f, 2.0f);
    Onset t;
    for (int frame = 0; frame < 30; ++frame) {
        // The order matters: the assignment also copies the pointers into the buffers of s, so the
        // new binding must come after it, and the history's contents have to be copied by hand.
        // There is no reset, which would throw away the state being carried over. The history
        // holds five frames, so frame 7 falls in the middle of a round.
        if (frame == 7) {
            t = s;
            hist2 = hist;
            onset_set_refs(t, &rec, in.data(), ratio2.data(), wmax2.data(), hist2.data());
        }
        for (float& v : in) v = u(rng);
        onset_update(s);
        if (frame >= 7) {
            onset_update(t);
            ASSERT_EQ(ratio2, ratio) << frame;
        }
    }
}

// Both keys are present but below 1, and each adds one to the count, so the reader goes on after
// the first failure and reports them in the order of the text.
TEST(Onset, ReaderRefusesCountsBelowOne) {
    testing::ParFolder dir;
    const std::string par =
        dir.write("o.par", "diff_power.delay_frame = 0\ndiff_power.window_len = -2\n");
    OnsetRecord rec{};
    EXPECT_EQ(testing::captured([&] { EXPECT_EQ(onset_read(rec, par, 24), 2); }),
              "error: diff_power.delay_frame is less than 1\n"
              "error: diff_power.window_len is less than 1\n");
}

TEST(ComfortNoise, SilentDuringInitWaitThenShapedByMinLevel) {
    ComfortNoiseRecord rec{};
    rec.frame = 64;
    rec.n = 2;
    rec.m = 1;
    rec.init_wait = 2;
    rec.lvl = 1000.0f;
    rec.target_gn[0] = 0.5f;
    rec.eq[0] = 1.0f;
    rec.min_nl[0] = 1000.0f;  // amplitude factor 1 in pulse bin 0
    rec.min_nl[1] = 0.0f;
    // Two pulse bins of 32 transform bins each, and one band that spans both. The bands are edges
    // into the pulse bins, not into the transform bins.
    const std::int16_t pulse_bins[] = {0, 32, 64};
    const std::int16_t bands[] = {0, 2};
    const float level[] = {0.0f, 0.0f};
    const float gain[] = {1.0f, 1.0f};  // above target: only min_nl counts
    AnalysisRecord arec{64, 128, {}, 0, 64};
    make_analysis_window(arec);
    std::vector<std::int32_t> bitrev(128);
    // The spectrum starts at 9 and not at 0, so the silent frames below pass only if the block
    // really writes zeros over it.
    std::vector<cf32> twiddle(128), data(128), spectrum(64, {9.0f, 9.0f});
    fft_context fft;
    fft_bind(fft, bitrev.data(), twiddle.data(), data.data());
    fft_init(fft, 128);
    std::vector<float> history(64);
    ComfortNoise s;
    cng_set_refs(s, &rec, spectrum.data(), pulse_bins, bands, level, gain, &arec, &fft,
                 history.data());
    cng_reset(s);
    // init_wait is 2, so the first two updates are silent and the third is the first that may
    // sound.
    for (int f = 0; f < 2; ++f) {
        cng_update(s);
        for (const cf32& v : spectrum) EXPECT_EQ(v.re, 0.0f);
    }
    cng_update(s);
    float low = 0.0f, high = 0.0f;
    // Transform bins 0 to 31 belong to pulse bin 0, whose min_nl is 1000, and the rest to pulse
    // bin 1, whose min_nl is 0. Noise must appear in the first half and be exactly 0 in the
    // second.
    for (int k = 0; k < 32; ++k) low += std::fabs(spectrum[k].re) + std::fabs(spectrum[k].im);
    for (int k = 32; k < 64; ++k) high += std::fabs(spectrum[k].re) + std::fabs(spectrum[k].im);
    EXPECT_GT(low, 0.0f);
    EXPECT_EQ(high, 0.0f);

    // A level beyond the 16-bit range is clamped, not converted out of range.
    rec.lvl = 1e9f;
    cng_update(s);
    std::vector<cf32> target(64, {1.0f, 0.0f});
    // Entry 0 is null, so the call with index 1 must use only the second target. Bin 40 lies in
    // the silent pulse bin, so nothing may be added to the 1 that is already there.
    cf32* targets[] = {nullptr, target.data()};
    cng_add(s, targets, 1, 64);
    EXPECT_EQ(target[40].re, 1.0f);
}

// ---- noise suppression ----

// A small first-form record: 8 transform bins, 4 working bins of 2, 2 bands of 2, no nw
// component, identity curves, instant smoothing.
NsRecord small_ns() {
    // The record is cleared first, so fields not set here are 0, among them the frame delay and
    // the gain smoothing coefficients. Tests change single fields afterwards, and those that set
    // dly_frame have to do so before they build the harness.
    NsRecord r{};
    NsParams& p = r.p;
    p.K = 8;
    p.n = 4;
    p.m = 2;
    p.nw_det_band_min = 0;
    p.nw_det_band_max = 2;
    // Finite input does not exceed an infinite threshold, which keeps this detector quiet.
    for (float& t : p.nw_det_th) t = INFINITY;
    for (int b = 0; b < 2; ++b) {
        p.g_floor_ns[b] = 0.1f;
        p.sig_ns_sub_coef_voice[b] = p.sig_ns_sub_coef_noise[b] = 1.0f;
        p.mask_pwc_up[b] = 0.5f;
        p.mask_pwc_dn[b] = 0.5f;
        p.mask_coef[b] = 0.0f;
        p.sup_det_weight[b] = 1.0f;
        p.vad_det_weight_on[b] = 1.0f;
        p.vad_det_weight_off[b] = 1.0f;
    }
    p.ns_mgn_voice = p.ns_mgn_noise = 1.0f;
    p.g_enf_coef_voice = p.g_enf_coef_noise = 1.0f;
    // The input knees equal the output knees, 0.3 to 0.3 and 0.7 to 0.7, so the curve leaves a
    // gain as it is. The slopes are worked out from the knees, so they must be computed again
    // after any change to a knee.
    p.gn_nl = {0.3f, 0.7f, 0.3f, 0.7f};
    p.gn_nl_slope = knee_slopes(p.gn_nl);
    p.avg_g = {0.3f, 0.7f, 0.3f, 0.7f};
    p.avg_g_slope = knee_slopes(p.avg_g);
    p.sup_det_gn_th = 0.4f;
    p.sup_det_count_th = 2;
    p.sup_det_weight_th = 0.0f;
    p.vad_det_gn_th_on = p.vad_det_gn_th_off = 0.5f;
    // Two bands with a weight of 1 each add up to 2 at most, so 100 is out of reach and -1 lies
    // below any sum.
    p.vad_det_weight_th_on = 100.0f;
    p.vad_det_weight_th_off = -1.0f;
    p.vad_det_count_th_on = p.vad_det_count_th_off = 3;
    p.comp_gain = 1.0f;
    p.comp_pwc_up = p.comp_pwc_dn = 0.5f;
    p.comp_clip_th = 1e9f;
    p.comp_clip_gain = 1.0f;
    p.vol = 1.0f;
    return r;
}

// Owns all the buffers of one suppressor and wires them up; the caller still has to call ns_reset
// with its record. Gains are per working bin (n), spectra per transform bin (K), and the delay
// store holds dly_frame + 1 spectra. The sizes are taken from the parameters on construction, so
// n, K and dly_frame must not grow afterwards. Copying a harness would leave the copy's pointers
// on the first one's buffers.
struct NsHarness {
    explicit NsHarness(const NsParams& p, int inputs = 1)
        : X(inputs, std::vector<float>(p.n)),
          N(inputs, std::vector<float>(p.n)),
          eq(p.n, 1.0f),
          in(p.K),
          out(p.K),
          Gs(p.n),
          S(p.n),
          M(p.n),
          NM(p.n),
          D(p.n),
          W(p.n),
          ON(p.n),
          gbin(p.K),
          delay(static_cast<std::size_t>(p.dly_frame + 1) * p.K) {
        const float* xs[kNsMaxInputs];
        const float* ns[kNsMaxInputs];
        for (int i = 0; i < inputs; ++i) {
            xs[i] = X[i].data();
            ns[i] = N[i].data();
        }
        ns_set_gain_refs(s, bands, xs, ns, inputs);
        ns_set_apply_refs(s, eq.data(), bins, in.data(), out.data());
        s.Gs = Gs.data();
        s.S = S.data();
        s.M = M.data();
        s.NM = NM.data();
        s.D = D.data();
        s.W = W.data();
        s.ON = ON.data();
        s.gbin = gbin.data();
        s.delay = delay.data();
    }
    // Both tables hold edges with the end included: band 0 covers working bins 0 and 1, and
    // working bin 1 covers transform bins 2 and 3.
    const std::int16_t bands[3] = {0, 2, 4};
    const std::int16_t bins[5] = {0, 2, 4, 6, 8};
    std::vector<std::vector<float>> X, N;
    std::vector<float> eq;
    std::vector<cf32> in, out;
    std::vector<float> Gs, S, M, NM, D, W, ON, gbin;
    std::vector<cf32> delay;
    NoiseSuppressor s;
};

// The harness leaves signal and noise at 0. The gain is a quotient over the signal level, so this
// input would be 0 / 0 without a case of its own, and the result must be exactly 0.
TEST(NoiseSuppress, SilentBinsGetZeroGain) {
    NsRecord rec = small_ns();
    NsHarness h(rec.p);
    ns_reset(h.s, rec);
    ns_gain(h.s, rec);
    for (float g : h.Gs) EXPECT_EQ(g, 0.0f);
}

TEST(NoiseSuppress, FloorFallBackStartsAfterTheCountAndRepeats) {
    NsRecord rec = small_ns();
    rec.p.sup_det_weight_th = 100.0f;  // every frame counts as suppressed
    NsHarness h(rec.p);
    for (int k = 0; k < 4; ++k) {
        h.X[0][k] = 10.0f;
        h.N[0][k] = 1.0f;
    }
    ns_reset(h.s, rec);
    std::vector<float> gains;
    // The counter goes up once per frame and must exceed sup_det_count_th, which is 2: it reads 1,
    // 2 and 3 on frames 0, 1 and 2, so the change comes on frame 2.
    for (int f = 0; f < 5; ++f) {
        ns_gain(h.s, rec);
        gains.push_back(h.Gs[0]);
    }
    // Normal gain (9 + 0.1) / 10; the fall-back gives 0.1 * 1 / 10 from the frame on which the
    // counter first exceeds 2.
    for (int f = 0; f < 2; ++f) EXPECT_NEAR(gains[f], 0.91f, 1e-5) << f;
    // The fall-back is held for as long as frames count as suppressed; it does not start the count
    // again after one use.
    for (int f = 2; f < 5; ++f) EXPECT_NEAR(gains[f], 0.01f, 1e-5) << f;

    // With a threshold of 0 the next frame no longer counts as suppressed. One such frame is
    // enough to clear the counter and bring back the normal gain, which works because the record
    // is passed in on each call.
    rec.p.sup_det_weight_th = 0.0f;
    ns_gain(h.s, rec);
    EXPECT_NEAR(h.Gs[0], 0.91f, 1e-5);
    EXPECT_EQ(h.s.sup_counter, 0);
}

TEST(NoiseSuppress, DelayedSpectrumMeetsCurrentGains) {
    NsRecord rec = small_ns();
    rec.p.dly_frame = 2;
    NsHarness h(rec.p);
    for (int k = 0; k < 4; ++k) {
        h.X[0][k] = 10.0f;
        h.N[0][k] = 1.0f;
    }
    ns_reset(h.s, rec);
    for (int t = 0; t < 6; ++t) {
        // Each frame carries its own number plus one, which tells from the output which frame came
        // out.
        for (cf32& v : h.in) v = {float(t + 1), -float(t + 1)};
        ns_gain(h.s, rec);
        ns_apply(h.s, rec);
        // Frames 0 and 1 give the cleared delay store, and frame 2 gives the value 1 of frame 0
        // times the gain of frame 2. Bin 3 belongs to working bin 1, but all working bins have the
        // same levels here, so Gs[0] serves for it too.
        const float expected = t < 2 ? 0.0f : float(t - 1) * h.Gs[0];
        EXPECT_NEAR(h.out[3].re, expected, 1e-5) << t;
        EXPECT_NEAR(h.out[3].im, -expected, 1e-5) << t;
    }
}

TEST(NoiseSuppress, VolumeScalesOnlyTheFirstNTransformBins) {
    NsRecord rec = small_ns();
    rec.p.vol = 2.0f;
    NsHarness h(rec.p);
    for (int k = 0; k < 4; ++k) h.X[0][k] = 10.0f;
    ns_reset(h.s, rec);
    for (cf32& v : h.in) v = {1.0f, 0.0f};
    ns_gain(h.s, rec);
    ns_apply(h.s, rec);
    // The volume reaches transform bins 0 to 3, as n is 4, although n counts working bins
    // elsewhere. Bin 3 lies in working bin 1 and is doubled; bin 4 lies in working bin 2 and gets
    // the plain gain.
    EXPECT_FLOAT_EQ(h.out[3].re, 2.0f * h.Gs[1]);
    EXPECT_FLOAT_EQ(h.out[4].re, h.Gs[2]);
}

TEST(NoiseSuppress, ReferenceFormWithoutReferenceEqualsFirstForm) {
    NsRecord rec = small_ns();
    rec.p.sup_det_weight_th = 2.5f;
    rec.p.vad_det_weight_th_on = 1.0f;
    rec.p.pwc_g_up_voice[0] = rec.p.pwc_g_up_noise[0] = 0.3f;
    rec.p.pwc_g_dn_voice[1] = rec.p.pwc_g_dn_noise[1] = 0.6f;
    rec.p.mask_coef[0] = rec.p.mask_coef[1] = 0.2f;
    rec.p.nw_det_th[0] = 4.0f;  // the nw component is in play too
    rec.p.nw_det_th[1] = 8.0f;
    rec.p.nw_det_th[2] = INFINITY;
    rec.p.nw_end_nbin_param[0] = rec.p.nw_end_nbin_param[1] = 1;
    rec.p.nw_start_nbin[0] = rec.p.nw_start_nbin[1] = 1;
    rec.p.freq_dh_pwc[0] = rec.p.freq_dh_pwc[1] = 0.5f;
    rec.p.nw_ns_sub_coef[0][0] = rec.p.nw_ns_sub_coef[1][0] = 0.5f;
    rec.p.g_floor_nw[0][0] = rec.p.g_floor_nw[1][0] = 0.3f;
    rec.p.nw_mgn_voice = 0.5f;
    // The parameters are copied after all the edits above, so both forms run with the same ones.
    // The mixing weight of the second input is 0, while the extra nn and noi values are not 0: if
    // the second input got through, it would change the result.
    Ns2Record rec2{};
    rec2.p = rec.p;
    rec2.inputs = 2;
    rec2.noise_mix_w[0] = 1.0f;
    rec2.noise_mix_w[1] = 0.0f;
    rec2.nn_mgn_voice = rec2.nn_mgn_noise = 0.7f;
    for (int b = 0; b < 2; ++b) {
        rec2.g_floor_nn[b] = 0.5f;
        rec2.noi_ns_sub_coef_voice[b] = rec2.noi_nn_sub_coef_noise[b] = 0.4f;
        rec2.sig_nn_sub_coef_voice[b] = rec2.sig_nn_sub_coef_noise[b] = 0.9f;
    }
    rec2.nbin_avg_g_L = 0;
    rec2.nbin_avg_g_H = 4;
    NsHarness a(rec.p);
    NsHarness b(rec2.p, 2);
    ns_reset(a.s, rec);
    ns_reset(b.s, rec2);
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(0.0f, 12.0f);
    for (int f = 0; f < 40; ++f) {
        // Each chained assignment draws one number and gives it to both harnesses, while the
        // second input of b gets numbers of its own. Noise can be above the signal here, so bins
        // with nothing left after the subtraction occur as well.
        for (int k = 0; k < 4; ++k) {
            a.X[0][k] = b.X[0][k] = u(rng);
            a.N[0][k] = b.N[0][k] = u(rng) * 0.3f;
            b.X[1][k] = u(rng);
            b.N[1][k] = u(rng);
        }
        for (int k = 0; k < 8; ++k) a.in[k] = b.in[k] = {u(rng), -u(rng)};
        ns_gain(a.s, rec);
        ns_gain(b.s, rec2);
        ns_apply(a.s, rec);
        ns_apply(b.s, rec2);
        // The comparison is exact, not within a tolerance: with no weight on the reference, both
        // forms have to arrive at the same floats, and the voice decision has to agree on each
        // frame.
        ASSERT_EQ(a.Gs, b.Gs) << f;
        for (int k = 0; k < 8; ++k) ASSERT_EQ(a.out[k].re, b.out[k].re);
        ASSERT_EQ(a.s.voice, b.s.voice);
    }
}

TEST(NoiseSuppress, EmptyMeanGainRangeKeepsTheLastValue) {
    NsRecord rec = small_ns();
    Ns2Record rec2{};
    rec2.p = rec.p;
    rec2.inputs = 2;
    // Lower and upper end are equal, so there is no gain to average and a mean would divide by 0.
    // The value 0.25 is written after the reset, which makes it the last value before the frame.
    rec2.nbin_avg_g_L = 2;
    rec2.nbin_avg_g_H = 2;
    NsHarness h(rec2.p, 2);
    for (int k = 0; k < 4; ++k) h.X[0][k] = 10.0f;
    ns_reset(h.s, rec2);
    h.s.mean_gain = 0.25f;
    ns_gain(h.s, rec2);
    EXPECT_EQ(h.s.mean_gain, 0.25f);
}

// ---- pulse suppression ----

PulseSuppressRecord small_pulse() {
    // Four bins in one parameter band and one user band, with the rise and fall coefficients of
    // the gain at 0 so that it follows at once. The peak decay factors are 1, so a peak stays
    // where it is once its hold has run out.
    PulseSuppressRecord r{};
    r.n = 4;
    r.prm = 1;
    r.ui = 1;
    r.g_floor[0] = 0.0f;
    r.pwc_g_up[0] = r.pwc_g_up_tail[0] = r.pwc_g_dn[0] = 0.0f;
    r.pwc_g_up_tail_th[0] = 1.0f;
    // A click starts above a ratio of 2 and counts in full from 2 * 2 = 4, with a straight ramp in
    // between.
    r.min_diff_p[0] = 2.0f;
    r.min_diff_p2max_diff_p = 2.0f;
    r.min_npm_det[0] = 3.0f;
    r.min_npm_det2max_npm_det = 1.0f;
    r.pwc_g_up2pwc_in_up = r.pwc_g_dn2pwc_in_dn = 0.0f;  // the smoothed input follows at once
    r.sig_np_sub_coef_voice[0] = r.sig_np_sub_coef_noise[0] = 1.0f;
    r.np_mgn_voice[0] = r.np_mgn_noise[0] = 1.0f;
    r.pwc_np_dn[0] = r.pwc_npm_dn[0] = 1.0f;
    r.mask_pwc_up[0] = r.mask_pwc_dn[0] = r.mask_coef[0] = 0.0f;
    r.g_enf_coef_noise = r.g_enf_coef_voice = 1.0f;
    r.avg_g = {0.3f, 0.7f, 0.3f, 0.7f};
    r.avg_g_slope = knee_slopes(r.avg_g);
    r.sup_det_gn_th = 0.3f;
    r.sup_det_fnum_th = 0;
    r.sup_det_count_th = 1;
    // One group made of bins 1 and 2; it is detected when the product of their two ratios passes
    // 3.
    r.npm_num = 1;
    r.npm_band_num[0] = 2;
    r.npm_band[0][0] = 1;
    r.npm_band[0][1] = 2;
    r.det_keep_num[0] = 3;
    r.det_keep_npm_num[0] = 2;
    return r;
}

// Keeps its own copy of the record and binds the block to that copy, so a temporary may be passed
// in. The work arrays have no initialiser, and P is cleared before the first update. The block
// points into the harness itself, so a harness must stay where it was built.
struct PulseHarness {
    explicit PulseHarness(const PulseSuppressRecord& r) : rec(r) {
        pulse_set_refs(s, &rec, bands, bands, input, ratio);
        pulse_set_work(s, P, Gs, S, M, PN, T);
        std::fill(std::begin(P), std::end(P), 0.0f);
        pulse_reset(s);
    }
    PulseSuppressRecord rec;
    const std::int16_t bands[2] = {0, 4};
    float input[4] = {}, ratio[4] = {}, P[4], Gs[4], S[4], M[4], PN[4], T[4];
    PulseSuppressor s;
};

TEST(PulseSuppress, ClickHoldsThePeakForKeepFrames) {
    PulseHarness h(small_pulse());
    std::vector<float> peaks;
    // The ratio of 5 on frame 0 starts a hold of three frames, counting the frame itself. The peak
    // follows the input 1, 2, 3 during the hold and then stays at 3 while the input goes on to 4
    // and 5.
    const float ratios[] = {5, 0, 0, 0, 0};
    for (int f = 0; f < 5; ++f) {
        h.input[0] = float(f + 1);
        h.ratio[0] = ratios[f];
        pulse_update(h.s);
        peaks.push_back(h.s.peak[0]);
    }
    EXPECT_EQ(peaks, (std::vector<float>{1, 2, 3, 3, 3}));
}

TEST(PulseSuppress, ProportionalRampAndItsEdges) {
    PulseHarness h(small_pulse());
    h.input[0] = 8.0f;
    h.ratio[0] = 2.0f;  // exactly at min_diff_p: nothing
    pulse_update(h.s);
    EXPECT_EQ(h.s.peak[0], 0.0f);
    // (3 - 2) / (4 - 2) is 0.5, so half of the input of 8 goes into the peak.
    h.ratio[0] = 3.0f;  // half-way to the full-click ratio 4
    pulse_update(h.s);
    EXPECT_FLOAT_EQ(h.s.peak[0], 4.0f);

    // A 0 dB factor leaves an empty ramp: no 0 / 0.
    PulseSuppressRecord r = small_pulse();
    // Both ends of the ramp are now at 2 and the ratio is exactly 2, so the position on the ramp
    // would be 0 divided by 0. The lower end wins: nothing is detected and the gain stays a
    // number.
    r.min_diff_p2max_diff_p = 1.0f;
    PulseHarness z(r);
    z.input[0] = 8.0f;
    z.ratio[0] = 2.0f;
    pulse_update(z.s);
    EXPECT_EQ(z.s.peak[0], 0.0f);
    EXPECT_FALSE(std::isnan(z.Gs[0]));
}

TEST(PulseSuppress, NpmDetectionRaisesEveryBin) {
    PulseHarness h(small_pulse());
    // Each bin gets a level of its own, 10 to 40, which shows that a detection raises every bin to
    // its own input and not to a common level.
    for (int k = 0; k < 4; ++k) h.input[k] = float(10 * (k + 1));
    h.ratio[1] = 2.0f;
    h.ratio[2] = 2.0f;  // product 4 > 3
    pulse_update(h.s);
    EXPECT_EQ(h.s.npm_hold[0], 2);
    EXPECT_EQ(h.s.npm_peak[3], 40.0f);  // not a bin of the group
    EXPECT_EQ(h.s.npm_peak[0], 10.0f);
    h.ratio[1] = h.ratio[2] = 0.0f;
    for (int k = 0; k < 4; ++k) h.input[k] = 100.0f;
    pulse_update(h.s);  // held: follows upwards
    EXPECT_EQ(h.s.npm_peak[3], 100.0f);
    // The first update set the hold to 2 and the detection frame used one of the two itself. The
    // frame with 100 was the second and last, so the 200 here no longer raises the peak.
    for (int k = 0; k < 4; ++k) h.input[k] = 200.0f;
    pulse_update(h.s);  // hold ran out
    EXPECT_EQ(h.s.npm_peak[3], 100.0f);
    EXPECT_EQ(h.s.npm_hold[0], 0);
}

// A group counts only where each of its bins rises by its floor: by default the bin's even share
// of the group's threshold (here the square root of 3); a floor below 0 leaves the product alone.
TEST(PulseSuppress, NpmGroupCountsOnlyWhereEveryBinRises) {
    struct Case {
        std::int16_t floor;
        float r1, r2;
        bool held;
    };
    // Each case is the floor, the ratios of bins 1 and 2 and whether the group must be held. In
    // the last one the product is 7.6, far above 3, yet the group is refused because 1.9 is below
    // the floor of 6 dB.
    const Case cases[] = {
        {0, 4.0f, 1.0f, false},   // product 4 above 3, carried by bin 1 alone
        {0, 1.0f, 4.0f, false},   // ... or by bin 2 alone
        {0, 2.0f, 2.0f, true},    // both at 2, above the even share 1.73
        {0, 1.8f, 1.7f, false},   // product 3.06, bin 2 just below its share
        {-1, 4.0f, 1.0f, true},   // no floor: the product alone
        {-1, 1.5f, 1.9f, false},  // ... which still has to pass the threshold
        {6, 2.0f, 2.0f, true},    // a floor of 6 dB, a factor of 2 (dB x 1)
        {6, 1.9f, 4.0f, false},
    };
    for (const Case& c : cases) {
        PulseSuppressRecord r = small_pulse();
        r.npm_bin_floor = c.floor;
        PulseHarness h(r);
        for (int k = 0; k < 4; ++k) h.input[k] = 10.0f;
        h.ratio[1] = c.r1;
        h.ratio[2] = c.r2;
        pulse_update(h.s);
        EXPECT_EQ(h.s.npm_hold[0] > 0, c.held) << c.floor << " " << c.r1 << " " << c.r2;
        // Bin 3 is not part of the group, so its peak can only come from a detection of the group.
        EXPECT_EQ(h.s.npm_peak[3], c.held ? 10.0f : 0.0f);
        EXPECT_FLOAT_EQ(h.s.npm_product[0],
                        c.r1 * c.r2);  // the statistics see the product as before
    }
}

TEST(PulseSuppress, BandTablesThatMissBinsPassEverything) {
    // A click that the suppressor takes down with its own tables...
    const auto click_gain = [](const std::int16_t* prm, const std::int16_t* ui, int n) {
        // Runs one frame through a suppressor built on the spot, so no state passes between the
        // calls. Input 8 at a ratio of 5 lies beyond the full-click ratio of 4 in each bin, so the
        // gains must fall unless the tables are refused.
        PulseSuppressRecord rec = small_pulse();
        rec.n = static_cast<std::uint16_t>(n);
        float input[4] = {8, 8, 8, 8}, ratio[4] = {5, 5, 5, 5}, P[4] = {}, Gs[4], S[4], M[4], PN[4],
              T[4];
        PulseSuppressor s;
        pulse_set_refs(s, &rec, prm, ui, input, ratio);
        pulse_set_work(s, P, Gs, S, M, PN, T);
        pulse_reset(s);
        pulse_update(s);
        return std::vector<float>(Gs, Gs + std::min(n, 4));
    };
    const std::int16_t whole[2] = {0, 4};
    for (float g : click_gain(whole, whole, 4)) EXPECT_LT(g, 1.0f);
    // ... is passed at unity when a table leaves bins out, or starts late.
    const std::int16_t short_end[2] = {0, 3}, late[2] = {1, 4};
    for (float g : click_gain(short_end, whole, 4)) EXPECT_EQ(g, 1.0f);
    for (float g : click_gain(whole, late, 4)) EXPECT_EQ(g, 1.0f);
    for (float g : click_gain(whole, whole, 3)) EXPECT_EQ(g, 1.0f);
}

TEST(PulseSuppress, ReaderLimits) {
    testing::ParFolder dir;
    std::string par = dir.write("p.par", "pulse_sup.npm_num = 4\npulse_sup.bypass = 0\n");
    PulseSuppressRecord rec{};
    EXPECT_EQ(
        testing::captured([&] { EXPECT_EQ(pulse_read(rec, par, 64, 64, 24, 1, 1, 48000), 1); }),
        "npm_num must be less than NS_NR_MAX_NPM_NUM");
    EXPECT_EQ(rec.bypass, 0);

    // Holds every key but npm_band_num[1], which each case below adds with its own value, so the
    // cases differ only in the lines they append.
    const std::string keys =
        "pulse_sup.npm_num = 2\npulse_sup.bypass = 0\npulse_sup.g_floor[0] = -20\n"
        "pulse_sup.pwc_g_up[0] = 300\npulse_sup.pwc_g_dn[0] = 3\npulse_sup.pwc_g_up_tail[0] = 50\n"
        "pulse_sup.pwc_g_up_tail_th[0] = -20\npulse_sup.min_diff_p[0] = 10\n"
        "pulse_sup.min_npm_det[0] = 15\npulse_sup.min_npm_det[1] = 15\n"
        "pulse_sup.pwc_g_up2pwc_in_up = 0.5\npulse_sup.pwc_g_dn2pwc_in_dn = 0.5\n"
        "pulse_sup.min_diff_p2max_diff_p = 3\npulse_sup.min_npm_det2max_npm_det = 3\n"
        "pulse_sup.mask_pwc_up[0] = -99\npulse_sup.mask_pwc_dn[0] = -99\npulse_sup.mask_coef[0] = "
        "-99\n"
        "pulse_sup.np_mgn_voice[0] = 1\npulse_sup.np_mgn_noise[0] = 1\n"
        "pulse_sup.sig_np_sub_coef_voice[0] = 2\npulse_sup.sig_np_sub_coef_noise[0] = 2\n"
        "pulse_sup.pwc_np_dn[0] = 12\npulse_sup.pwc_npm_dn[0] = 12\n"
        "pulse_sup.g_enf_coef_noise = 1\npulse_sup.g_enf_coef_voice = 1\n"
        "pulse_sup.avg_g_thi1 = 0.3\npulse_sup.avg_g_thi2 = 0.5\npulse_sup.avg_g_tho1 = 0.1\n"
        "pulse_sup.avg_g_tho2 = 0.99\npulse_sup.sup_det_gn_th = 0.3\npulse_sup.sup_det_fnum_th = "
        "3\n"
        "pulse_sup.sup_det_count_th = 1\npulse_sup.npm_band_num[0] = 2\n"
        "pulse_sup.npm_band[0][0] = 0\npulse_sup.npm_band[0][1] = 22\n"
        "pulse_sup.npm_band[1][0] = 1\npulse_sup.npm_band[1][1] = 22\n"
        "pulse_sup.det_keep_num[0] = 3\npulse_sup.det_keep_npm_num[0] = 3\n"
        "pulse_sup.det_keep_npm_num[1] = 3\n";
    par = dir.write("q.par", keys + "pulse_sup.npm_band_num[1] = 2\n");
    rec = PulseSuppressRecord{};
    // A leftover value is put in on purpose, since a cleared record could not show that the reader
    // resets this entry.
    rec.det_keep_num[2] = 9;
    EXPECT_EQ(pulse_read(rec, par, 64, 64, 24, 1, 1, 48000), 0);
    EXPECT_EQ(rec.npm_band[1][1], 22);
    EXPECT_EQ(rec.det_keep_num[0], 3);
    EXPECT_EQ(rec.det_keep_num[2], 0);  // user band beyond the parameter bands: cleared
    EXPECT_EQ(rec.npm_bin_floor, 0);    // absent: the default, with no message

    // npm_bin_floor where the file has it; a value that is not a number counts as a failure.
    rec.npm_bin_floor = 5;
    par =
        dir.write("s.par", keys + "pulse_sup.npm_band_num[1] = 2\npulse_sup.npm_bin_floor = -1\n");
    EXPECT_EQ(pulse_read(rec, par, 64, 64, 24, 1, 1, 48000), 0);
    EXPECT_EQ(rec.npm_bin_floor, -1);
    par =
        dir.write("t.par", keys + "pulse_sup.npm_band_num[1] = 2\npulse_sup.npm_bin_floor = low\n");
    EXPECT_FALSE(testing::captured([&] {
                     EXPECT_EQ(pulse_read(rec, par, 64, 64, 24, 1, 1, 48000), 1);
                 }).empty());

    par = dir.write("r.par", keys + "pulse_sup.npm_band_num[1] = 4\n");
    // The record is cleared again because the earlier reads filled it. The text gives 22 for
    // npm_band[0][1], so the 0 expected below shows that the reader stopped at the bad count.
    rec = PulseSuppressRecord{};
    EXPECT_EQ(
        testing::captured([&] { EXPECT_EQ(pulse_read(rec, par, 64, 64, 24, 1, 1, 48000), 1); }),
        "npm_band_num must be less than NS_NR_MAX_NPM_BAND_NUM");
    EXPECT_EQ(rec.npm_band[0][1], 0);  // nothing more was read
}

// ---- beamformer ----

struct BfHarness {
    // The order is fixed by what each step needs: the transform is bound and initialised before
    // bf_prepare_spectra uses it on the taps, and the reset comes last, once configuration,
    // inputs, outputs and work buffers are all bound. The taps are only needed during
    // construction.
    explicit BfHarness(const float (*taps)[kBfTaps])
        : bitrev(kBfTransform), twiddle(kBfTransform), data(kBfTransform) {
        fft_bind(fft, bitrev.data(), twiddle.data(), data.data());
        fft_init(fft, kBfTransform);
        bf_config_init(config);
        bf_prepare_spectra(taps, spectra, fft);
        const float* ins[] = {in[0], in[1]};
        float* outs[] = {out[0], out[1]};
        bf_set_config(s, &config, &spectra);
        bf_set_io(s, ins, outs);
        bf_set_work(s, history, &fft, accum, overlap);
        bf_reset(s);
    }
    std::vector<std::int32_t> bitrev;
    std::vector<cf32> twiddle, data;
    fft_context fft;
    BeamformerConfig config;
    BeamformerSpectra spectra;
    cf32 history[kBfChannels][kBfPartitions][kBfBins];
    cf32 accum[kBfBeams * kBfBins];
    float overlap[kBfBeams][kBfFrame];
    float in[kBfChannels][kBfFrame];
    float out[kBfBeams][kBfFrame];
    Beamformer s;
};

// Runs frames of random input through taps and compares with direct convolution.
double bf_error(const float (*taps)[kBfTaps], int frames, unsigned seed) {
    // The harness holds the history and all frames as plain arrays, so it is made on the heap.
    auto h = std::make_unique<BfHarness>(taps);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    // Keeps the whole input of both channels from the first frame on, because the direct sum
    // reaches back over as many samples as there are taps.
    std::vector<float> x[2];
    double worst = 0.0;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            for (int t = 0; t < kBfFrame; ++t) {
                h->in[c][t] = u(rng);
                x[c].push_back(h->in[c][t]);
            }
        }
        bf_process(h->s);
        for (int b = 0; b < 2; ++b) {
            for (int t = 0; t < kBfFrame; ++t) {
                const long n = static_cast<long>(f) * kBfFrame + t;
                double y = 0.0;
                for (int c = 0; c < 2; ++c) {
                    // The bound j <= n treats samples before the start as 0, which matches the
                    // state after bf_reset. The filters lie in rows of beam * 2 + channel, so beam
                    // 1 from channel 0 is row 2. The sum runs in double, which keeps the
                    // reference's own rounding far below the limits.
                    for (int j = 0; j < kBfTaps && j <= n; ++j)
                        y += double(taps[b * 2 + c][j]) * x[c][n - j];
                }
                // The error is divided by the input's amplitude of 1000, so a limit of 1e-6 allows
                // an output error of 0.001.
                worst = std::max(worst, std::fabs(y - h->out[b][t]) / 1000.0);
            }
        }
    }
    return worst;
}

TEST(Beamformer, IdentityFiltersCopyTheChannels) {
    // Rows 1 and 2, the cross paths between the channels, stay 0, so the test also fails if one
    // channel leaks into the other's beam.
    static float taps[kBfFilters][kBfTaps] = {};
    taps[0][0] = 1.0f;  // beam 0 from channel 0
    taps[3][0] = 1.0f;  // beam 1 from channel 1
    EXPECT_LE(bf_error(taps, 4, 1), 1e-6);
}

TEST(Beamformer, ImpulseAtTap200DelaysBy200) {
    static float taps[kBfFilters][kBfTaps] = {};
    // Tap 200 lies past the taps 0 to 191 that param_block_test.cpp places in one slot, so the
    // result has to come from a later partition and from stored input. The first 200 output
    // samples are 0, and beam 1 has no taps and must stay silent.
    taps[0][200] = 1.0f;
    EXPECT_LE(bf_error(taps, 4, 2), 1e-6);
}

TEST(Beamformer, RandomFiltersMatchDirectConvolution) {
    static float taps[kBfFilters][kBfTaps];
    // Taps and input use different seeds, 3 and 4, so the filters are not made from the same
    // random sequence as the signal.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (auto& f : taps) {
        for (float& v : f) v = u(rng);
    }
    // With every tap in use, many single-precision products add up, so the limit is wider here:
    // 1e-4 of the amplitude, or 0.1 in the output.
    EXPECT_LE(bf_error(taps, 5, 4), 1e-4);
}

}  // namespace pulse_ns_bf_test
}  // namespace soundry::dsp
