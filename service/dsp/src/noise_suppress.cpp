/*
 * Computes n suppression gains per frame and applies them to a complex spectrum of K bins, in a
 * plain form and in a beamforming form that also uses other inputs as a noise reference. ns_read
 * or ns2_read fills a record from a parameter file, and NoiseSuppressor carries the state from
 * frame to frame. For each frame ns_gain leaves the smoothed gains in Gs and the voice flag, and
 * ns_apply then uses both, so they run in that order with their references set beforehand. The
 * mean of the gains feeds back into the next ns_gain call. ns_reset takes its sizes from the
 * record, so the record has to be read first.
 */
#include "soundry/dsp/noise_suppress.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "band_utils.h"
#include "par_access.h"

namespace soundry::dsp {
namespace {

// Each form counts on its own, so a plain and a beamforming instance can carry the same id. The
// counters are 16 bits wide and start again at 0 after 65536 resets.
std::atomic<std::uint16_t> g_ns_instances{0};
std::atomic<std::uint16_t> g_ns2_instances{0};

// Reads the shared parameters; m is the band count (already checked against the capacity).
int read_params(NsParams& p, const std::string& path, int frame, int m, int fs) {
    const std::string x = "ns_nr.";
    const auto rate = static_cast<float>(fs);
    // f sums the return codes of the getters. Reading goes on after a failure, so one call goes
    // through all the keys and the caller judges the total.
    int f = 0;
    f += par_get_short_pre(path, "dly_frame", x, as_short(p.dly_frame));
    f += par_get_short_pre(path, "nw_det_band_min", x, as_short(p.nw_det_band_min));
    f += par_get_short_pre(path, "nw_det_band_max", x, as_short(p.nw_det_band_max));
    f +=
        par_get_short_pre_array(path, "nw_start_nbin[%d]", x, as_short(p.nw_start_nbin), kNwLevels);
    f += par_get_short_pre_array(path, "nw_end_nbin_param[%d]", x, as_short(p.nw_end_nbin_param),
                                 kNwLevels);
    // The thresholds carry the factor 1000 because they are compared with the mean magnitude of X,
    // while the floors below are plain ratios and use 1.
    f += par_get_db_gain_pre_array(path, "nw_det_th[%d]", x, 1000.0f, p.nw_det_th, kNwLevels);
    f += par_get_float_pre_array(path, "freq_dh_pwc[%d]", x, p.freq_dh_pwc, kNwLevels);
    for (int i = 0; i < kNwLevels; ++i) {
        // The key is built in two steps: format_index fills in the level and turns %%d into %d, so
        // i = 1 gives "g_floor_nw[1][%d]", in which the array getter then fills in the band.
        f += par_get_db_gain_pre_array(path, par_detail::format_index("g_floor_nw[%d][%%d]", i), x,
                                       1.0f, p.g_floor_nw[i], m);
        f += par_get_float_pre_array(path, par_detail::format_index("nw_ns_sub_coef[%d][%%d]", i),
                                     x, p.nw_ns_sub_coef[i], m);
    }
    f += par_get_db_gain_pre_array(path, "g_floor_ns[%d]", x, 1.0f, p.g_floor_ns, m);
    // Time constants become per-frame coefficients here, using frame and rate, so the record has
    // to be read again when the frame length or the sampling rate changes.
    f += par_get_msec_coef_pre_array(path, "pwc_g_up_voice[%d]", x, frame, rate, p.pwc_g_up_voice,
                                     m);
    f += par_get_msec_coef_pre_array(path, "pwc_g_up_noise[%d]", x, frame, rate, p.pwc_g_up_noise,
                                     m);
    f += par_get_msec_coef_pre_array(path, "pwc_g_dn_voice[%d]", x, frame, rate, p.pwc_g_dn_voice,
                                     m);
    f += par_get_msec_coef_pre_array(path, "pwc_g_dn_noise[%d]", x, frame, rate, p.pwc_g_dn_noise,
                                     m);
    f += par_get_float_pre_array(path, "sig_ns_sub_coef_voice[%d]", x, p.sig_ns_sub_coef_voice, m);
    f += par_get_float_pre_array(path, "sig_ns_sub_coef_noise[%d]", x, p.sig_ns_sub_coef_noise, m);
    f += par_get_float_pre(path, "ns_mgn_voice", x, p.ns_mgn_voice);
    f += par_get_float_pre(path, "ns_mgn_noise", x, p.ns_mgn_noise);
    f += par_get_float_pre(path, "nw_mgn_voice", x, p.nw_mgn_voice);
    f += par_get_float_pre(path, "nw_mgn_noise", x, p.nw_mgn_noise);
    f += par_get_db_gain_pre_array(path, "mask_pwc_up[%d]", x, 1.0f, p.mask_pwc_up, m);
    f += par_get_db_gain_pre_array(path, "mask_pwc_dn[%d]", x, 1.0f, p.mask_pwc_dn, m);
    f += par_get_db_gain_pre_array(path, "mask_coef[%d]", x, 1.0f, p.mask_coef, m);
    f += par_get_db_gain_pre(path, "g_enf_coef_noise", x, 1.0f, p.g_enf_coef_noise);
    f += par_get_db_gain_pre(path, "g_enf_coef_voice", x, 1.0f, p.g_enf_coef_voice);
    f += par_get_float_pre(path, "gn_nl_thi1", x, p.gn_nl.thi1);
    f += par_get_float_pre(path, "gn_nl_thi2", x, p.gn_nl.thi2);
    f += par_get_float_pre(path, "gn_nl_tho1", x, p.gn_nl.tho1);
    f += par_get_float_pre(path, "gn_nl_tho2", x, p.gn_nl.tho2);
    // The slopes are derived once at read time and must follow the four knee reads. Code that
    // changes a knee later has to recompute them.
    p.gn_nl_slope = knee_slopes(p.gn_nl);
    f += par_get_float_pre(path, "avg_g_thi1", x, p.avg_g.thi1);
    f += par_get_float_pre(path, "avg_g_thi2", x, p.avg_g.thi2);
    f += par_get_float_pre(path, "avg_g_tho1", x, p.avg_g.tho1);
    f += par_get_float_pre(path, "avg_g_tho2", x, p.avg_g.tho2);
    p.avg_g_slope = knee_slopes(p.avg_g);
    f += par_get_float_pre(path, "sup_det_gn_th", x, p.sup_det_gn_th);
    f += par_get_short_pre(path, "sup_det_count_th", x, as_short(p.sup_det_count_th));
    f += par_get_float_pre_array(path, "sup_det_weight[%d]", x, p.sup_det_weight, m);
    f += par_get_float_pre(path, "sup_det_weight_th", x, p.sup_det_weight_th);
    f += par_get_float_pre(path, "vad_det_gn_th_on", x, p.vad_det_gn_th_on);
    f += par_get_float_pre_array(path, "vad_det_weight_on[%d]", x, p.vad_det_weight_on, m);
    f += par_get_float_pre(path, "vad_det_weight_th_on", x, p.vad_det_weight_th_on);
    f += par_get_short_pre(path, "vad_det_count_th_on", x, as_short(p.vad_det_count_th_on));
    f += par_get_float_pre(path, "vad_det_gn_th_off", x, p.vad_det_gn_th_off);
    f += par_get_float_pre_array(path, "vad_det_weight_off[%d]", x, p.vad_det_weight_off, m);
    f += par_get_float_pre(path, "vad_det_weight_th_off", x, p.vad_det_weight_th_off);
    f += par_get_short_pre(path, "vad_det_count_th_off", x, as_short(p.vad_det_count_th_off));
    f += par_get_short_pre(path, "comp_on", x, as_short(p.comp_on));
    f += par_get_db_gain_pre(path, "comp_gain", x, 1.0f, p.comp_gain);
    f += par_get_msec_coef_pre(path, "comp_pwc_up", x, frame, rate, p.comp_pwc_up);
    f += par_get_msec_coef_pre(path, "comp_pwc_dn", x, frame, rate, p.comp_pwc_dn);
    f += par_get_db_gain_pre(path, "comp_clip_th", x, 1000.0f, p.comp_clip_th);
    f += par_get_db_gain_pre(path, "comp_clip_gain", x, 1.0f, p.comp_clip_gain);
    f += par_get_db_gain_pre(path, "vol", x, 1.0f, p.vol);
    return f;
}

// The sizes are stored in 16 bits, so each has to lie within 0 to 65535.
void set_sizes(NsParams& p, int K, int n, int m) {
    p.K = static_cast<std::uint16_t>(K);
    p.n = static_cast<std::uint16_t>(n);
    p.m = static_cast<std::uint16_t>(m);
}

// The gain operation of both forms; nn is the beamforming form's noise-reference part.
void gain_core(NoiseSuppressor& s, const NsParams& p, const Ns2Record* nn) {
    const int n = p.n;
    const int m = p.m;
    const std::int16_t* bands = s.bands;
    const float* __restrict X = s.X[0];
    const float* __restrict N = s.N[0];
    float* __restrict S = s.S;
    float* __restrict M = s.M;
    float* __restrict NM = s.NM;
    float* __restrict D = s.D;  // O in the beamforming form
    float* __restrict W = s.W;
    float* __restrict G = s.S;  // the raw gain replaces the signal estimate

    // mean_gain still holds the value of the preceding frame, as the caller updates it after this
    // function. q weights the voice and noise variants of the coefficients throughout this call.
    const float q = knee_curve(s.mean_gain, p.avg_g, p.avg_g_slope);

    // Noise reference of the beamforming form: the loudest weighted other input.
    if (nn) {
        std::fill_n(D, n, 0.0f);
        std::fill_n(s.ON, n, 0.0f);
        // Input 0 is the signal itself, so the reference starts at input 1 and noise_mix_w[0] has
        // no effect. The maximum is taken per bin and separately for X and N, so the two can come
        // from different inputs.
        for (int i = 1; i < nn->inputs && i < kNsMaxInputs; ++i) {
            const float w = nn->noise_mix_w[i];
            for (int k = 0; k < n; ++k) {
                s.ON[k] = std::max(s.ON[k], w * s.N[i][k]);
                D[k] = std::max(D[k], w * s.X[i][k]);
            }
        }
    }

    // Low-frequency (nw) component.
    const int span = p.nw_det_band_max - p.nw_det_band_min;
    // An empty detection range keeps the level of the earlier frame and avoids a division by zero.
    if (span > 0) {
        float sum = 0.0f;
        for (int k = 0; k < span; ++k) sum += std::fabs(X[k]);
        s.nw_level = sum / static_cast<float>(span);
    }
    const float L = s.nw_level;
    int level = -1;
    int E = 0;
    // The level is the highest threshold exceeded, which needs ascending thresholds: with 10, 20
    // and 30, L = 25 gives level 1 and L = 5 gives -1. A level exactly at the first threshold
    // gives -1 but leaves nw_flag as it was.
    if (L > p.nw_det_th[0]) {
        level = L > p.nw_det_th[2] ? 2 : (L > p.nw_det_th[1] ? 1 : 0);
        s.nw_flag = 1;
        E = p.nw_end_nbin_param[level];
    } else if (L < p.nw_det_th[0]) {
        s.nw_flag = 0;
    }
    // E is a band index and e the bin where that band starts. Without a detected level E is 0, and
    // the loops up to e stay empty only if bands[0] is 0. That matters because W is not written in
    // that case.
    const int e = bands[E];
    if (level >= 0) {
        const int start = p.nw_start_nbin[level];
        const float pwc = p.freq_dh_pwc[level];
        float r = 0.0f;
        // Below start the component is taken to be the input itself, and r collects its peak as
        // the starting point of the envelope above.
        for (int k = 0; k < start; ++k) {
            W[k] = X[k];
            r = std::max(r, W[k]);
        }
        W[start] = X[start];
        for (int k = start + 1; k < e; ++k) {
            // The envelope can fall but not rise with frequency: from r = 8, an input of 4 with
            // pwc = 0.5 gives 6, and a following input of 10 leaves it at 6. Peaks above it
            // therefore stay in the signal estimate.
            if (r > X[k]) r = pwc * r + (1.0f - pwc) * X[k];
            W[k] = r;
        }
        for_bins(E, bands, [&](int b, int k) {
            const float sub = mix(q, p.sig_ns_sub_coef_voice[b], p.sig_ns_sub_coef_noise[b]);
            // Takes the stationary noise out of W, with the same coefficient as for the signal
            // estimate, scaled further per level and band.
            W[k] = std::max(0.0f, W[k] - sub * p.nw_ns_sub_coef[level][b] * N[k]);
        });
    }

    // Signal estimate (and, in the beamforming form, the reference estimate cleaned of its noise).
    for_bins(m, bands, [&](int b, int k) {
        if (nn)
            D[k] -= mix(q, nn->noi_ns_sub_coef_voice[b], nn->noi_ns_sub_coef_noise[b]) * s.ON[k];
        S[k] = std::max(
            0.0f, X[k] - mix(q, p.sig_ns_sub_coef_voice[b], p.sig_ns_sub_coef_noise[b]) * N[k]);
    });
    for (int k = 0; k < e; ++k) S[k] = std::max(0.0f, S[k] - W[k]);
    if (nn) {
        for_bins(m, bands, [&](int b, int k) {
            // The reference is cleaned of the signal first, and the signal is then cleaned with
            // the reduced reference. With S = 10, D = 6 and both coefficients 0.5, D becomes 1 and
            // S becomes 9.5. Swapping the two would give S = 7 instead.
            D[k] = std::max(
                0.0f,
                D[k] - mix(q, nn->noi_nn_sub_coef_voice[b], nn->noi_nn_sub_coef_noise[b]) * S[k]);
            S[k] = std::max(
                0.0f,
                S[k] - mix(q, nn->sig_nn_sub_coef_voice[b], nn->sig_nn_sub_coef_noise[b]) * D[k]);
        });
    }

    // M receives its first value of this frame here. The numerator below only adds to it, so this
    // call has to come before.
    mask_spread(m, bands, p.mask_pwc_up, p.mask_pwc_dn, p.mask_coef, S, M);

    // Scaled noise and margins.
    const float ns_mgn = mix(q, p.ns_mgn_voice, p.ns_mgn_noise);
    const float nn_mgn = nn ? mix(q, nn->nn_mgn_voice, nn->nn_mgn_noise) : 0.0f;
    for_bins(m, bands, [&](int, int k) {
        NM[k] = ns_mgn * N[k];
        if (nn) D[k] *= nn_mgn;
    });
    const float nw_mgn = mix(q, p.nw_mgn_voice, p.nw_mgn_noise);
    for_bins(E, bands, [&](int, int k) { W[k] *= nw_mgn; });
    // W is added to the numerator and denominator on its own, so it is taken out of the noise here
    // to avoid counting it twice.
    for (int k = 0; k < e; ++k) NM[k] = std::max(0.0f, NM[k] - W[k]);

    // Numerator and denominator.
    for (int k = 0; k < n; ++k) M[k] += S[k];
    // The numerator needs D as the scaled reference, so it has to be complete before D is turned
    // into the denominator below.
    for_bins(m, bands, [&](int b, int k) {
        M[k] += p.g_floor_ns[b] * NM[k];
        if (nn) M[k] += nn->g_floor_nn[b] * D[k];
    });
    // Each disturbance enters the numerator only with its floor and the denominator in full, so a
    // bin holding nothing but noise ends near the floor instead of at zero.
    if (level >= 0)
        for_bins(E, bands, [&](int b, int k) { M[k] += p.g_floor_nw[level][b] * W[k]; });
    if (nn) {
        for (int k = 0; k < n; ++k) D[k] += NM[k] + S[k];
    } else {
        for (int k = 0; k < n; ++k) D[k] = NM[k] + S[k];
    }
    for (int k = 0; k < e; ++k) D[k] += W[k];

    // Raw gain.
    const int gain_bins = m > 0 ? bands[m] : 0;
    const float enf = mix(q, p.g_enf_coef_voice, p.g_enf_coef_noise);
    // Overwrites the signal estimate, which is no longer needed. Without spread or low-frequency
    // component, S = 6, NM = 4 and a floor of 0.1 give 6.4 / 10, a gain of 0.64 for enf = 1. The
    // epsilon keeps a silent bin from dividing by zero, and the limit of 1 stops the spread and
    // enf from amplifying.
    for (int k = 0; k < gain_bins; ++k) G[k] = std::min(1.0f, enf * M[k] / (D[k] + kGainEps));

    // Voice state.
    if (s.voice == 0) {
        const float C = weighted_count_above(m, bands, G, p.vad_det_gn_th_on, p.vad_det_weight_on);
        if (C > p.vad_det_weight_th_on) {
            ++s.voice_counter;
            if (s.voice_counter >= static_cast<std::int16_t>(p.vad_det_count_th_on)) {
                s.voice = 1;
                s.voice_counter = 0;
            }
        } else {
            s.voice_counter = static_cast<std::int16_t>(std::max(0, s.voice_counter - 1));
        }
    } else {
        const float C =
            weighted_count_above(m, bands, G, p.vad_det_gn_th_off, p.vad_det_weight_off);
        if (C < p.vad_det_weight_th_off) {
            ++s.voice_counter;
            if (s.voice_counter >= static_cast<std::int16_t>(p.vad_det_count_th_off)) {
                s.voice = 0;
                s.voice_counter = 0;
            }
        } else {
            s.voice_counter = static_cast<std::int16_t>(std::max(0, s.voice_counter - 1));
        }
    }

    // Floor fall-back while nearly everything is suppressed.
    const float passed = weighted_count_above(m, bands, G, p.sup_det_gn_th, p.sup_det_weight);
    if (passed < p.sup_det_weight_th) {
        ++s.sup_counter;
        // The fall-back starts once the count exceeds the threshold. With a threshold of 5 the
        // sixth such frame triggers it, and the decrement below puts the counter back to 5, so
        // that the next one triggers again and the counter cannot overflow in a long pause. A
        // single frame above the weight threshold clears it.
        if (s.sup_counter > static_cast<std::int16_t>(p.sup_det_count_th)) {
            for_bins(m, bands, [&](int b, int k) {
                NM[k] *= p.sig_ns_sub_coef_noise[b];
                M[k] = p.g_floor_ns[b] * NM[k];
            });
            // The input or the scaled noise, whichever is larger, serves as denominator, so the
            // result is at most the floor g_floor_ns.
            for (int k = 0; k < n; ++k) D[k] = std::max(X[k], NM[k]);
            for (int k = 0; k < gain_bins; ++k) G[k] = std::min(1.0f, M[k] / (D[k] + kGainEps));
            --s.sup_counter;
        }
    } else {
        s.sup_counter = 0;
    }

    for (int k = 0; k < n; ++k) G[k] = knee_curve(G[k], p.gn_nl, p.gn_nl_slope);
    // Gs is kept between frames as the state of the smoothing, while G is only this frame's shaped
    // gain.
    mixed_smooth(m, bands, G, s.Gs, q, p.pwc_g_up_voice, p.pwc_g_up_noise, p.pwc_g_dn_voice,
                 p.pwc_g_dn_noise);
}

// Mean of |Gs| over [lo, hi); an empty range keeps the previous value.
void update_mean_gain(NoiseSuppressor& s, int lo, int hi) {
    if (hi <= lo) return;
    // This value sets q in the next gain_core call. The range has to lie within the n gains.
    s.mean_gain = magnitude_sum(s.Gs + lo, hi - lo) / static_cast<float>(hi - lo);
}

// Applies the gains, the equaliser and the volume to the delayed frame, then a slowly moving
// make-up gain that depends on the voice flag and the output level.
void apply_core(NoiseSuppressor& s, const NsParams& p) {
    const int K = p.K;
    const int n = p.n;
    const int slots = p.dly_frame + 1;
    // Delay line as a ring of dly_frame + 1 frames: the newest frame goes into the slot of the
    // oldest, which is handed on first.
    // The delayed frame is read where it lies and its gained bins written to the output.
    cf32* __restrict out = s.out;
    const cf32* __restrict delayed = s.in;
    // With dly_frame = 2 there are 3 slots: frame 0 goes to slot 0, frame 1 to slot 1, and after
    // frame 2 the position wraps to slot 0, which yields frame 0. Until the ring has filled, the
    // output is the silence written by the reset. Without delay the input is read directly and
    // must not overlap the output.
    if (slots > 1) {
        cf32* slot = s.delay + static_cast<std::ptrdiff_t>(s.delay_pos) * K;
        std::copy_n(s.in, K, slot);
        s.delay_pos = (s.delay_pos + 1) % slots;
        delayed = s.delay + static_cast<std::ptrdiff_t>(s.delay_pos) * K;
    }

    float* __restrict g = s.gbin;
    int t = 0;
    // Spreads the n gains over the spectrum bins. bins[j + 1] is the exclusive end of group j, so
    // edges 0, 1, 2, 4 give bins 2 and 3 the third gain. The last edge has to reach K, since the
    // product below reads K entries of g.
    for (int j = 0; j < n; ++j) {
        const float gj = s.Gs[j] * s.eq[j];
        for (const int end = s.bins[j + 1]; t < end; ++t) g[t] = gj;
    }
    for (int k = 0; k < n; ++k) g[k] *= p.vol;

    for (int k = 0; k < K; ++k) {
        out[k].re = delayed[k].re * g[k];
        out[k].im = delayed[k].im * g[k];
    }
    // Sums |re| + |im| over the frame by viewing the complex values as 2 * K floats, so a bin of 3
    // - 4i counts 7. The divisor is the number of bins, not of floats.
    const float level =
        magnitude_sum(reinterpret_cast<const float*>(out), 2 * K) / static_cast<float>(K);

    float target = 1.0f;
    if (s.voice == 1) {
        target = p.comp_gain;
        const float loud = level * p.comp_gain;
        // Above the threshold only the excess is scaled: level 200 and comp_gain 10 give 2000, and
        // with a threshold of 1000 and a clip gain of 0.1 the target is 1100 / 200 = 5.5. With a
        // positive threshold, level cannot be 0 here.
        if (loud > p.comp_clip_th)
            target = ((loud - p.comp_clip_th) * p.comp_clip_gain + p.comp_clip_th) / level;
    }
    // The coefficient is the share kept of the old gain, so values near 1 move slowly. Rising and
    // falling have their own speed.
    const float c = target > s.comp ? p.comp_pwc_up : p.comp_pwc_dn;
    s.comp = (1.0f - c) * target + c * s.comp;
    const float a = s.comp;
    for (int k = 0; k < K; ++k) {
        out[k].re *= a;
        out[k].im *= a;
    }
}

// Gains start from 0, so the output fades in at the speed of the smoothing, while the make-up gain
// starts at its neutral value 1.
void reset_core(NoiseSuppressor& s, const NsParams& p) {
    std::fill_n(s.Gs, p.n, 0.0f);
    std::fill_n(s.delay, static_cast<std::size_t>(p.dly_frame + 1) * p.K, cf32{0.0f, 0.0f});
    s.delay_pos = 0;
    s.mean_gain = 0.0f;
    s.sup_counter = 0;
    s.voice_counter = 0;
    s.voice = 0;
    s.nw_flag = 0;
    s.comp = 1.0f;
}

}  // namespace

// Slopes of the three straight pieces through (0, 0), (thi1, tho1), (thi2, tho2) and (1, 1). Knees
// (0.2, 0.1) and (0.6, 0.7) give 0.5, 1.5 and 0.75. thi1 must not be 0, thi2 must not be 1, and
// the two must differ, as each difference is a divisor.
Slopes knee_slopes(const Knees& k) {
    return {k.tho1 / k.thi1, (k.tho2 - k.tho1) / (k.thi2 - k.thi1),
            (1.0f - k.tho2) / (1.0f - k.thi2)};
}

int ns_read(NsRecord& rec, const std::string& path, int K, int frame, int n, int m, int fs) {
    const std::string x = "ns_nr.";
    set_sizes(rec.p, K, n, m);
    int f = par_get_short_pre(path, "bypass", x, as_short(rec.bypass)) +
            par_get_short_pre(path, "ID", x, as_short(rec.ID));
    // The clamp limits how many band entries are read, so a larger m cannot write past the tables
    // of the record.
    return f + read_params(rec.p, path, frame, std::clamp(m, 0, kNsBands), fs);
}

int ns2_read(Ns2Record& rec, const std::string& path, int K, int frame, int n, int m, int fs) {
    const std::string x = "ns_nr.";
    const int bands = std::clamp(m, 0, kNsBands);
    set_sizes(rec.p, K, n, m);
    // Has to be set before noise_mix_w is read, since it is the number of weights to fetch.
    rec.inputs = 2;
    int f = par_get_short_pre(path, "bypass", x, as_short(rec.bypass)) +
            par_get_short_pre(path, "ID", x, as_short(rec.ID)) +
            par_get_short_pre(path, "nbin_avg_g_L", x, as_short(rec.nbin_avg_g_L)) +
            par_get_short_pre(path, "nbin_avg_g_H", x, as_short(rec.nbin_avg_g_H));
    f += read_params(rec.p, path, frame, bands, fs);
    f += par_get_float_pre_array(path, "noise_mix_w[%d]", x, rec.noise_mix_w, rec.inputs);
    f += par_get_float_pre(path, "nn_mgn_voice", x, rec.nn_mgn_voice);
    f += par_get_float_pre(path, "nn_mgn_noise", x, rec.nn_mgn_noise);
    f += par_get_float_pre_array(path, "noi_ns_sub_coef_voice[%d]", x, rec.noi_ns_sub_coef_voice,
                                 bands);
    f += par_get_float_pre_array(path, "noi_ns_sub_coef_noise[%d]", x, rec.noi_ns_sub_coef_noise,
                                 bands);
    f += par_get_float_pre_array(path, "noi_nn_sub_coef_voice[%d]", x, rec.noi_nn_sub_coef_voice,
                                 bands);
    f += par_get_float_pre_array(path, "noi_nn_sub_coef_noise[%d]", x, rec.noi_nn_sub_coef_noise,
                                 bands);
    f += par_get_float_pre_array(path, "sig_nn_sub_coef_voice[%d]", x, rec.sig_nn_sub_coef_voice,
                                 bands);
    f += par_get_float_pre_array(path, "sig_nn_sub_coef_noise[%d]", x, rec.sig_nn_sub_coef_noise,
                                 bands);
    f += par_get_db_gain_pre_array(path, "g_floor_nn[%d]", x, 1.0f, rec.g_floor_nn, bands);
    return f;
}

// Stores pointers only, so the arrays have to stay valid until ns_gain has run. Entries from
// inputs on become null, hence a beamforming caller must pass at least as many inputs as its
// record names.
void ns_set_gain_refs(NoiseSuppressor& s, const std::int16_t* bands, const float* const* X,
                      const float* const* N, int inputs) {
    s.bands = bands;
    for (int i = 0; i < kNsMaxInputs; ++i) {
        s.X[i] = i < inputs ? X[i] : nullptr;
        s.N[i] = i < inputs ? N[i] : nullptr;
    }
}

// The arrays are referenced, not copied. They must outlive the ns_apply call, and out needs room
// for K values.
void ns_set_apply_refs(NoiseSuppressor& s, const float* eq, const std::int16_t* bins,
                       const cf32* in, cf32* out) {
    s.eq = eq;
    s.bins = bins;
    s.in = in;
    s.out = out;
}

void ns_reset(NoiseSuppressor& s, const NsRecord& rec) {
    reset_core(s, rec.p);
    // Relaxed order is enough, because the counter only has to hand out distinct numbers and
    // publishes no other data.
    s.id = g_ns_instances.fetch_add(1, std::memory_order_relaxed);
}

void ns_reset(NoiseSuppressor& s, const Ns2Record& rec) {
    reset_core(s, rec.p);
    s.id = g_ns2_instances.fetch_add(1, std::memory_order_relaxed);
}

void ns_gain(NoiseSuppressor& s, const NsRecord& rec) {
    if (rec.bypass == 1) {
        // Unit gains keep Gs meaningful for its readers. The voice state, the counters and
        // mean_gain stay frozen, so processing resumes from them when bypass ends.
        std::fill_n(s.Gs, rec.p.n, 1.0f);
        return;
    }
    gain_core(s, rec.p, nullptr);
    update_mean_gain(s, 0, rec.p.n);
}

void ns_gain(NoiseSuppressor& s, const Ns2Record& rec) {
    if (rec.bypass == 1) {
        std::fill_n(s.Gs, rec.p.n, 1.0f);
        return;
    }
    gain_core(s, rec.p, &rec);
    // The mean covers only the configured bins here, where the plain form takes all n. An empty
    // range leaves mean_gain unchanged.
    update_mean_gain(s, rec.nbin_avg_g_L, rec.nbin_avg_g_H);
}

void ns_apply(NoiseSuppressor& s, const NsRecord& rec) {
    if (rec.bypass == 1) {
        // Bypass passes the current frame on without delay, equaliser or volume. The ring does not
        // advance, so it still holds its older frames when processing resumes.
        std::copy_n(s.in, rec.p.K, s.out);
        return;
    }
    apply_core(s, rec.p);
}

void ns_apply(NoiseSuppressor& s, const Ns2Record& rec) {
    if (rec.bypass == 1) {
        std::copy_n(s.in, rec.p.K, s.out);
        return;
    }
    apply_core(s, rec.p);
}

}  // namespace soundry::dsp
