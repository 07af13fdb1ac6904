// The parameter block built into the program for the first engine form.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "soundry/dsp/param_block.h"

namespace soundry::dsp {
namespace {

constexpr float kRate = 48000.0f;

// Decibels of amplitude, 20 to a factor of ten: db(-20) is 0.1, and db(-40, 1000) is 1000 * 0.01 =
// 10.
float db(double x, double scale = 1.0) {
    return static_cast<float>(std::pow(10.0, x / 20.0) * scale);
}

// One minus frame duration over the time constant, for a frame of n samples.
float ms_coef(double ms, int n) {
    // A frame of 480 samples lasts 10 ms, so a time constant of 50 ms gives 1 - 0.2 = 0.8. Longer
    // constants come nearer to 1; one shorter than the frame gives a negative value, and zero must
    // not be passed.
    return 1.0f - (static_cast<float>(n) / kRate) / (static_cast<float>(ms) / 1000.0f);
}

void set_table(BandTable& t, std::initializer_list<int> edges) {
    // The list holds one edge more than there are bands, as it includes the start of the first: 13
    // edges make 12 bands. An empty list would wrap the count.
    t.nbin = static_cast<std::uint16_t>(edges.size() - 1);
    int i = 0;
    for (int e : edges) t.f[i++] = static_cast<std::uint16_t>(e);
    band_table_finish(t);
}

void set_power(PowerTrackerRecord& r, int n, double init_db, double up_ms, double dn_ms,
               int frame) {
    // Start levels are relative to 1000, so -99 dB is about 0.011. The frame must be the one the
    // tracker runs on, or the times come out wrong.
    r = {static_cast<std::uint16_t>(n), 0, db(init_db, 1000.0), ms_coef(up_ms, frame),
         ms_coef(dn_ms, frame)};
}

void set_level(NoiseLevelRecord& r, int n, int wait, int noise, int voice, double init_db) {
    r = {static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(wait),
         static_cast<std::uint16_t>(noise), static_cast<std::uint16_t>(voice), db(init_db, 1000.0)};
}

template <std::size_t N>
void fill(float (&a)[N], std::initializer_list<float> values, float rest) {
    std::size_t i = 0;
    // The list may hold at most N values, as nothing checks its length; an empty one sets the
    // whole array to rest.
    for (float v : values) a[i++] = v;
    for (; i < N; ++i) a[i] = rest;
}

void make_head(BlockHead& h) {
    h.frame = kMainFrame;
    h.bins = kMainBins;
    h.all_bypass = 0;
    set_table(h.syk1, {0, 4, 8, 12, 16, 24, 32, 47, 62, 96, 131, 256, 512});
    const std::uint16_t param[13] = {0, 4, 8, 12, 16, 20, 24, 29, 33, 40, 45, 52, 55};
    std::copy(std::begin(param), std::end(param), h.nbin_param_tbl);
    // The syk2 (working) bands split each syk1 band [f1[b], f1[b+1]) into the
    // nbin_param_tbl[b+1] - nbin_param_tbl[b] bands that belong to it, evenly in transform bins:
    // edge i of band b is f1[b] + floor(i * width / count). So syk2.f[nbin_param_tbl[b]] equals
    // syk1.f[b] for every b and the last edge is 512.
    h.syk2.nbin = 55;
    for (int b = 0; b < 12; ++b) {
        const int first = param[b];
        const int count = param[b + 1] - first;
        const int width = h.syk1.f[b + 1] - h.syk1.f[b];
        for (int i = 0; i < count; ++i) {
            // Band 7 runs from 47 to 62 and holds 4 working bands, so its edges are 47, 50, 54 and
            // 58. Multiplying before dividing spreads the remainder; a count above the width would
            // repeat edges and make empty bands.
            h.syk2.f[first + i] = static_cast<std::uint16_t>(h.syk1.f[b] + i * width / count);
        }
    }
    // The loop writes only where bands start, so the end of the last one is set by hand before the
    // table is finished.
    h.syk2.f[55] = 512;
    band_table_finish(h.syk2);

    EqualiserRecord& eq = h.ain;
    eq.frame = kMainFrame;
    eq.stage_num = 2;
    for (int i = 0; i < 2; ++i) {
        eq.type[i] = kHighPass;
        eq.Q[i] = 0.707f;
        eq.f0[i] = 50.0f;
        eq.gain[i] = 0.0f;
    }
    ain_design(eq, 48000);
}

void make_main(BlockMain& x) {
    x.ana = AnalysisRecord{kMainFrame, 1024, {}, 0, 512};
    make_analysis_window(x.ana);
    make_synthesis_window(x.syn, kMainFrame, 1024);
    // The sizes 12 and 55 are the band counts make_head gives to syk1 and syk2. They are plain
    // numbers here and in make_ns, so a change to those tables has to be repeated in both.
    set_power(x.pwr_snd, 12, -99, 100, 100, kMainFrame);
    set_power(x.pwr_snd_vd, 55, -99, 50, 50, kMainFrame);
    set_level(x.nl_snd, 12, 150, 250, 250, 30);
    VoiceDetectRecord& v = x.vds;
    v.ID = 1;
    v.m = 12;
    fill(v.Nef_floor, {db(-40, 1000), db(-40, 1000), db(-40, 1000), db(-40, 1000)}, db(-50, 1000));
    v.nl_mult = 0.0f;
    fill(v.vd_w, {0.5f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, 0.1f}, 0.0f);
    v.th_coef = db(-10);
    v.upc_fb = 0;
    v.dnc_fb = 25;
    set_power(x.pwr_bf, 55, -90, 10, 10, kMainFrame);
    set_power(x.pwr_bf_nl, 55, -90, 50, 50, kMainFrame);
    set_level(x.nl_bf, 55, 150, 250, 500, 0);
    x.nl2_bf = Nl2Record{55, 150, 250, 250, 1, 0, db(0, 1000), 0.3f, db(0.5), db(-0.3)};
    fill(x.ns_eq, {}, 1.0f);
}

void make_ns(NsRecord& r) {
    r.bypass = 0;
    r.ID = 1;
    NsParams& p = r.p;
    p.K = 512;
    p.n = 55;
    p.m = 12;
    p.dly_frame = 0;
    p.nw_det_band_min = 0;
    p.nw_det_band_max = 4;
    const std::uint16_t nw[3] = {2, 3, 5};
    std::copy(nw, nw + 3, p.nw_start_nbin);
    std::copy(nw, nw + 3, p.nw_end_nbin_param);
    // No finite value is greater than infinity, so a greater-than test against these entries fails
    // for finite input.
    fill(p.nw_det_th, {}, INFINITY);
    fill(p.freq_dh_pwc, {}, 0.25f);
    for (auto& row : p.g_floor_nw) fill(row, {}, db(-20));
    fill(p.nw_ns_sub_coef[0], {}, 1.0f);
    fill(p.nw_ns_sub_coef[1], {0.0f}, 1.0f);
    fill(p.nw_ns_sub_coef[2], {0.0f, 0.0f}, 1.0f);
    fill(p.g_floor_ns, {}, 0.0f);
    // Voice and noise get the same coefficient, so blending them by a voice weight, as
    // mixed_smooth does, gives g whatever the weight.
    const float g = ms_coef(12, kMainFrame);
    fill(p.pwc_g_up_voice, {}, g);
    fill(p.pwc_g_up_noise, {}, g);
    fill(p.pwc_g_dn_voice, {}, g);
    fill(p.pwc_g_dn_noise, {}, g);
    fill(p.sig_ns_sub_coef_voice, {3, 3, 3, 2.5f}, 2.0f);
    // Differs from the voice row only in the fifth band, 2.5 against 2; mix with q = 0.5 would
    // give 2.25 there.
    fill(p.sig_ns_sub_coef_noise, {3, 3, 3, 2.5f, 2.5f}, 2.0f);
    p.ns_mgn_voice = p.ns_mgn_noise = 0.2f;
    p.nw_mgn_voice = p.nw_mgn_noise = 0.0f;
    const float up[12] = {-10, -10, -8, -6, -6, -6, -6, -6, -12, -20, -20, -20};
    // As decay factors per bin step, the form mask_spread takes, -6 dB keeps about half and -20 dB
    // a tenth. The -99 dB entries below are about 0.00001, which leaves almost nothing after one
    // step.
    for (int b = 0; b < 12; ++b) p.mask_pwc_up[b] = db(up[b]);
    fill(p.mask_pwc_dn, {db(-99), db(-99), db(-15), db(-12)}, db(-8));
    fill(p.mask_coef, {}, db(-99));
    p.g_enf_coef_noise = p.g_enf_coef_voice = db(1);
    p.gn_nl = {0.4f, 0.7f, 0.0f, 0.99f};
    // Derived from the values just set, so it has to be computed again whenever they change.
    p.gn_nl_slope = knee_slopes(p.gn_nl);
    p.avg_g = {0.3f, 0.7f, 0.1f, 0.99f};
    p.avg_g_slope = knee_slopes(p.avg_g);
    p.sup_det_gn_th = 0.4f;
    p.sup_det_count_th = 6;
    fill(p.sup_det_weight, {0.7f, 1, 1, 1}, 0.7f);
    p.sup_det_weight_th = 4.0f;
    p.vad_det_gn_th_on = p.vad_det_gn_th_off = 0.3f;
    fill(p.vad_det_weight_on, {0, 0, 0, 0, 1, 1, 1}, 0.3f);
    fill(p.vad_det_weight_off, {0, 0, 0, 0, 1, 1, 1}, 0.3f);
    // On and off differ only in this limit. Summed as in weighted_count_above, the first four
    // bands add nothing, two bins in the next three bands reach 2.0, and from the eighth band on
    // it takes seven bins at 0.3.
    p.vad_det_weight_th_on = 2.0f;
    p.vad_det_weight_th_off = 1.0f;
    p.vad_det_count_th_on = p.vad_det_count_th_off = 3;
    p.comp_on = 0;
    p.comp_gain = db(0);
    p.comp_pwc_up = p.comp_pwc_dn = ms_coef(50, kMainFrame);
    p.comp_clip_th = db(99, 1000);
    p.comp_clip_gain = db(-20);
    p.vol = db(0);
}

void make_pulse(BlockPulse& x) {
    x.frame = kPulseFrame;
    x.bins = kPulseBins;
    const std::uint16_t prm[4] = {0, 4, 12, 24};
    std::copy(prm, prm + 4, x.nbin_pulse_param_tbl);
    std::copy(prm, prm + 4, x.nbin_pulse_param_ui_tbl);
    x.ana_pulse = AnalysisRecord{kPulseFrame, 128, {}, 0, 64};
    make_analysis_window(x.ana_pulse);
    make_synthesis_window(x.syn_pulse, kPulseFrame, 128);
    set_table(x.syk_pulse, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 16, 18, 20, 22, 24, 27, 30, 35, 48, 64});
    // These edges are those of syk_pulse at bands 0, 4, 12 and 24, the entries of
    // nbin_pulse_param_tbl, so the three tables must change together.
    set_table(x.syk_pulse_prm, {0, 4, 12, 64});
    set_table(x.syk_pulse_prm_ui, {0, 4, 12, 64});
    x.diff_power = OnsetRecord{24, 3, 10};

    PulseSuppressRecord& r = x.pulse_sup;
    // Time constants here are worked out for the pulse frame; the same milliseconds with
    // kMainFrame would give other coefficients if the two frames differ.
    const int F = kPulseFrame;
    fill(r.g_floor, {0, 0, 0}, 0.0f);
    fill(r.pwc_g_up, {ms_coef(300, F), ms_coef(200, F), ms_coef(150, F)}, 0.0f);
    fill(r.pwc_g_up_tail, {ms_coef(50, F), ms_coef(30, F), ms_coef(20, F)}, 0.0f);
    fill(r.pwc_g_dn, {ms_coef(3, F), ms_coef(3, F), ms_coef(3, F)}, 0.0f);
    fill(r.pwc_g_up_tail_th, {db(-20), db(-20), db(-20)}, 0.0f);
    fill(r.min_diff_p, {INFINITY, INFINITY, INFINITY}, 0.0f);
    fill(r.min_npm_det, {db(15), db(15)}, 0.0f);
    r.min_diff_p2max_diff_p = db(3);
    r.min_npm_det2max_npm_det = db(3);
    r.pwc_g_up2pwc_in_up = r.pwc_g_dn2pwc_in_dn = 0.5f;
    r.bypass = 0;
    r.frame_step = kPulseFrame;
    r.n = 24;
    r.prm = 3;
    r.ui = 3;
    fill(r.sig_np_sub_coef_voice, {2, 2, 2}, 0.0f);
    fill(r.sig_np_sub_coef_noise, {2, 2, 2}, 0.0f);
    fill(r.np_mgn_voice, {1, 1, 1}, 0.0f);
    fill(r.np_mgn_noise, {1, 1, 1}, 0.0f);
    fill(r.pwc_np_dn, {ms_coef(12, F), ms_coef(8, F), ms_coef(5, F)}, 0.0f);
    fill(r.pwc_npm_dn, {ms_coef(12, F), ms_coef(8, F), ms_coef(5, F)}, 0.0f);
    fill(r.mask_pwc_up, {db(-99), db(-99), db(-99)}, 0.0f);
    fill(r.mask_pwc_dn, {db(-99), db(-99), db(-99)}, 0.0f);
    fill(r.mask_coef, {db(-99), db(-99), db(-99)}, 0.0f);
    r.g_enf_coef_noise = r.g_enf_coef_voice = db(1);
    r.avg_g = {0.3f, 0.5f, 0.1f, 0.99f};
    r.avg_g_slope = knee_slopes(r.avg_g);
    r.sup_det_gn_th = 0.3f;
    r.sup_det_fnum_th = 3;
    r.sup_det_count_th = 1;
    r.npm_num = 2;
    r.npm_band_num[0] = r.npm_band_num[1] = 2;
    r.npm_band[0][0] = 0;
    r.npm_band[0][1] = 22;
    r.npm_band[1][0] = 1;
    r.npm_band[1][1] = 22;
    r.det_keep_num[0] = r.det_keep_num[1] = r.det_keep_num[2] = 3;
    r.det_keep_npm_num[0] = r.det_keep_npm_num[1] = 3;
    r.npm_bin_floor = 0;  // each bin of a group rises by its even share of the threshold

    x.pulse_sup_delay = DelayRecord{128, 640};
    x.pulse_sup_add_delay = DelayRecord{128, 1024};
    x.gn_th = db(-3);
    set_power(x.pwr_pulse, 24, -99, 10, 10, F);
    set_level(x.nl_pulse, 24, 225, 750, 1500, 20);
    ComfortNoiseRecord& c = x.ngen_f_pulse;
    c.frame = kPulseFrame;
    c.n = 24;
    c.m = 3;
    c.init_wait = 300;
    c.lvl = 0.0f;
    fill(c.target_gn, {db(-6), db(-6), db(-6)}, 0.0f);
    fill(c.eq, {1, 1, 1}, 0.0f);
    fill(c.min_nl, {}, 0.0f);
}

KncBlock make_builtin() {
    KncBlock b;
    // Clearing comes first, so fields that the make functions leave alone read as zero. Each of
    // those functions writes only its own part, so their order is free.
    std::memset(&b, 0, sizeof b);
    make_head(b.head);
    make_main(b.main);
    make_ns(b.ns_nr);
    make_pulse(b.pulse);
    b.tail = BlockTail{2, 0, 8, 0};
    return b;
}

}  // namespace

const KncBlock& builtin_block() {
    // Built on the first call and kept until the program ends; C++ makes simultaneous first calls
    // wait for the one that builds it. Later calls return the same object.
    static const KncBlock block = make_builtin();
    return block;
}

}  // namespace soundry::dsp
