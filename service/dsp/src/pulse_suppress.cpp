/*
 * Works out a gain per bin that pushes down short clicks while leaving the rest of the signal.
 * pulse_read fills the record from text, pulse_set_refs binds it and spreads its per-band settings
 * into per-bin tables, and pulse_update runs once per frame. An update smooths the input power,
 * tracks peaks where the onset ratio jumps, estimates signal and click power from them, and turns
 * the two into a smoothed gain in Gs. The mean of that gain steers the voice and noise settings of
 * the next frame, so frames must be processed in order.
 */
#include "soundry/dsp/pulse_suppress.h"

#include <algorithm>
#include <cmath>

#include "band_utils.h"
#include "par_access.h"

namespace soundry::dsp {

int pulse_read(PulseSuppressRecord& rec, const std::string& path, int frame_step, int frame, int n,
               int prm, int ui, int fs) {
    const std::string x = "pulse_sup.";
    const auto rate = static_cast<float>(fs);
    rec.frame_step = static_cast<std::uint16_t>(frame_step);
    rec.n = static_cast<std::uint16_t>(n);
    rec.prm = static_cast<std::uint16_t>(prm);
    rec.ui = static_cast<std::uint16_t>(ui);
    rec.npm_bin_floor = 0;
    // The array reads below are bounded by these clamped counts, while the record keeps the counts
    // as given. P counts parameter bands and U counts user bands; the two kinds of setting are
    // spread over the bins by different tables.
    const int P = std::clamp(prm, 0, kPulseBands);
    const int U = std::clamp(ui, 0, kPulseBands);

    int f = par_get_short_pre(path, "npm_num", x, as_short(rec.npm_num));
    const int npm = static_cast<std::int16_t>(rec.npm_num);
    if (npm > kNpmGroups) {
        par_detail::say("%s", "npm_num must be less than NS_NR_MAX_NPM_NUM");
        // Stops here because the group count bounds several reads below; the remaining fields keep
        // what they held before.
        return f + 1;
    }
    f += par_get_short_pre(path, "bypass", x, as_short(rec.bypass));
    f += par_get_db_gain_pre_array(path, "g_floor[%d]", x, 1.0f, rec.g_floor, U);
    f += par_get_msec_coef_pre_array(path, "pwc_g_up[%d]", x, frame, rate, rec.pwc_g_up, U);
    f += par_get_msec_coef_pre_array(path, "pwc_g_dn[%d]", x, frame, rate, rec.pwc_g_dn, U);
    f += par_get_msec_coef_pre_array(path, "pwc_g_up_tail[%d]", x, frame, rate, rec.pwc_g_up_tail,
                                     U);
    f += par_get_db_gain_pre_array(path, "pwc_g_up_tail_th[%d]", x, 1.0f, rec.pwc_g_up_tail_th, U);
    f += par_get_db_gain_pre_array(path, "min_diff_p[%d]", x, 1.0f, rec.min_diff_p, U);
    f += par_get_db_gain_pre_array(path, "min_npm_det[%d]", x, 1.0f, rec.min_npm_det, npm);
    f += par_get_float_pre(path, "pwc_g_up2pwc_in_up", x, rec.pwc_g_up2pwc_in_up);
    f += par_get_float_pre(path, "pwc_g_dn2pwc_in_dn", x, rec.pwc_g_dn2pwc_in_dn);
    f += par_get_db_gain_pre(path, "min_diff_p2max_diff_p", x, 1.0f, rec.min_diff_p2max_diff_p);
    f += par_get_db_gain_pre(path, "min_npm_det2max_npm_det", x, 1.0f, rec.min_npm_det2max_npm_det);
    f += par_get_db_gain_pre_array(path, "mask_pwc_up[%d]", x, 1.0f, rec.mask_pwc_up, P);
    f += par_get_db_gain_pre_array(path, "mask_pwc_dn[%d]", x, 1.0f, rec.mask_pwc_dn, P);
    f += par_get_db_gain_pre_array(path, "mask_coef[%d]", x, 1.0f, rec.mask_coef, P);
    f += par_get_float_pre_array(path, "np_mgn_voice[%d]", x, rec.np_mgn_voice, P);
    f += par_get_float_pre_array(path, "np_mgn_noise[%d]", x, rec.np_mgn_noise, P);
    f +=
        par_get_float_pre_array(path, "sig_np_sub_coef_voice[%d]", x, rec.sig_np_sub_coef_voice, P);
    f +=
        par_get_float_pre_array(path, "sig_np_sub_coef_noise[%d]", x, rec.sig_np_sub_coef_noise, P);
    f += par_get_msec_coef_pre_array(path, "pwc_np_dn[%d]", x, frame, rate, rec.pwc_np_dn, P);
    f += par_get_msec_coef_pre_array(path, "pwc_npm_dn[%d]", x, frame, rate, rec.pwc_npm_dn, P);
    f += par_get_db_gain_pre(path, "g_enf_coef_noise", x, 1.0f, rec.g_enf_coef_noise);
    f += par_get_db_gain_pre(path, "g_enf_coef_voice", x, 1.0f, rec.g_enf_coef_voice);
    f += par_get_float_pre(path, "avg_g_thi1", x, rec.avg_g.thi1);
    f += par_get_float_pre(path, "avg_g_thi2", x, rec.avg_g.thi2);
    f += par_get_float_pre(path, "avg_g_tho1", x, rec.avg_g.tho1);
    f += par_get_float_pre(path, "avg_g_tho2", x, rec.avg_g.tho2);
    // Must follow the four knee points, from which the slopes are derived once so that
    // pulse_update needn't do it per frame.
    rec.avg_g_slope = knee_slopes(rec.avg_g);
    f += par_get_float_pre(path, "sup_det_gn_th", x, rec.sup_det_gn_th);
    f += par_get_short_pre(path, "sup_det_fnum_th", x, as_short(rec.sup_det_fnum_th));
    f += par_get_short_pre(path, "sup_det_count_th", x, as_short(rec.sup_det_count_th));
    // The group sizes have to be read and checked before the member lists, whose read lengths they
    // are.
    f += par_get_short_pre_array(path, "npm_band_num[%d]", x, as_short(rec.npm_band_num), npm);
    for (int i = 0; i < npm; ++i) {
        if (static_cast<std::int16_t>(rec.npm_band_num[i]) > kNpmGroupBins) {
            par_detail::say("%s", "npm_band_num must be less than NS_NR_MAX_NPM_BAND_NUM");
            return f + 1;
        }
    }
    for (int i = 0; i < npm; ++i) {
        // The first index is filled in here, and the doubled percent sign leaves a placeholder for
        // the array reader: i = 1 gives npm_band[1][%d].
        f += par_get_short_pre_array(path, par_detail::format_index("npm_band[%d][%%d]", i), x,
                                     as_short(rec.npm_band[i]),
                                     static_cast<std::int16_t>(rec.npm_band_num[i]));
    }
    // Hold frames are read per parameter band but used per user band: the user bands beyond the
    // parameter-band count hold no clicks.
    std::fill(std::begin(rec.det_keep_num), std::end(rec.det_keep_num), std::uint16_t{0});
    f += par_get_short_pre_array(path, "det_keep_num[%d]", x, as_short(rec.det_keep_num), P);
    f += par_get_short_pre_array(path, "det_keep_npm_num[%d]", x, as_short(rec.det_keep_npm_num),
                                 npm);
    std::string present;
    // This key is optional. It is looked up quietly first, so a file without it causes no failure
    // and the value stays 0, which makes npm_floor derive the floor itself.
    if (par_read_raw_quiet(path, x + "npm_bin_floor", present)) {
        f += par_get_short_pre(path, "npm_bin_floor", x, rec.npm_bin_floor);
    }
    return f;
}

namespace {

// Whether table holds count bands that cover bins 0 .. n - 1 in order.
bool covers(const std::int16_t* table, int count, int n) {
    // The count is checked before it is used as an index. Gaps or empty bands would leave entries
    // of the per-bin tables unset.
    if (count < 1 || count > kPulseBands || table[0] != 0 || table[count] != n) return false;
    for (int b = 0; b < count; ++b) {
        if (table[b + 1] <= table[b]) return false;
    }
    return true;
}

// The least onset ratio of each bin of npm group i; 0 when there is no floor (every ratio is at
// least 0).
float npm_floor(const PulseSuppressRecord& r, int i) {
    if (r.npm_bin_floor < 0) return 0.0f;
    // A positive setting is in decibels of amplitude: 20 gives a least ratio of 10.
    if (r.npm_bin_floor > 0) return std::pow(10.0f, static_cast<float>(r.npm_bin_floor) / 20.0f);
    const int count = std::min<int>(r.npm_band_num[i], kNpmGroupBins);
    const float threshold = r.min_npm_det[i] * r.min_npm_det2max_npm_det;
    // Guards the root below against a division by zero and a threshold that is zero, negative or
    // NaN.
    if (count < 1 || !(threshold > 0.0f)) return 0.0f;
    // The equal share of each bin in the threshold: with a threshold of 64 and 3 bins the floor is
    // 4, as 4 * 4 * 4 = 64.
    return std::pow(threshold, 1.0f / static_cast<float>(count));
}

// Spreads the per-band settings over the bins, so the loops of pulse_update need no band lookup.
// The values are copies: after a change to the record or the band tables, pulse_set_refs must be
// called again.
void make_bin_tables(PulseSuppressor& s) {
    const PulseSuppressRecord& r = *s.rec;
    PulseSuppressor::BinTables& t = s.bins;
    const int n = r.n;
    for (int i = 0; i < kNpmGroups; ++i) t.npm_floor[i] = npm_floor(r, i);
    t.usable = n <= kMaxPulseBins && covers(s.prm_bands, r.prm, n) && covers(s.ui_bands, r.ui, n);
    // With band tables that don't cover the bins the rest stays unset, and pulse_update checks
    // usable before it reads any of it.
    if (!t.usable) return;
    for_bins(r.ui, s.ui_bands, [&](int j, int k) {
        // The input smoothing is derived from the gain smoothing by dividing its step 1 - c. With
        // c = 0.9 and a factor of 2 the step 0.1 becomes 0.05, so the result is 0.95. A small
        // factor can push this below 0, where it is held at 0, meaning no smoothing; a factor of 0
        // gives the same. Index 0 is for rising power, index 1 for falling.
        t.in_coef[0][k] = r.pwc_g_up2pwc_in_up > 0
                              ? std::max(0.0f, 1.0f - (1.0f - r.pwc_g_up[j]) / r.pwc_g_up2pwc_in_up)
                              : 0.0f;
        t.in_coef[1][k] = r.pwc_g_dn2pwc_in_dn > 0
                              ? std::max(0.0f, 1.0f - (1.0f - r.pwc_g_dn[j]) / r.pwc_g_dn2pwc_in_dn)
                              : 0.0f;
        t.x_min[k] = r.min_diff_p[j];
        // The upper limit is the lower one times a factor; between the two, pulse_update ramps the
        // peak.
        t.x_max[k] = r.min_diff_p[j] * r.min_diff_p2max_diff_p;
        t.span[k] = t.x_max[k] - r.min_diff_p[j];
        t.keep[k] = static_cast<std::int16_t>(r.det_keep_num[j]);
        t.g_floor[k] = r.g_floor[j];
        t.g_coef[0][k] = r.pwc_g_up[j];
        t.g_coef[1][k] = r.pwc_g_up_tail[j];
        t.g_coef[2][k] = r.pwc_g_dn[j];
        t.tail_th[k] = r.pwc_g_up_tail_th[j];
    });
    for_bins(r.prm, s.prm_bands, [&](int b, int k) {
        t.peak_dn[k] = r.pwc_np_dn[b];
        t.npm_dn[k] = r.pwc_npm_dn[b];
        t.sub_voice[k] = r.sig_np_sub_coef_voice[b];
        t.sub_noise[k] = r.sig_np_sub_coef_noise[b];
        t.mgn_voice[k] = r.np_mgn_voice[b];
        t.mgn_noise[k] = r.np_mgn_noise[b];
        t.mask_up[k] = r.mask_pwc_up[b];
        t.mask_dn[k] = r.mask_pwc_dn[b];
        t.mask_coef[k] = r.mask_coef[b];
    });
}

}  // namespace

// Has to come before pulse_reset and pulse_update, and the record and both band tables must be
// filled by then, as they are read here.
void pulse_set_refs(PulseSuppressor& s, const PulseSuppressRecord* rec,
                    const std::int16_t* prm_bands, const std::int16_t* ui_bands, const float* input,
                    const float* ratio) {
    s.rec = rec;
    s.prm_bands = prm_bands;
    s.ui_bands = ui_bands;
    s.input = input;
    s.ratio = ratio;
    make_bin_tables(s);
}

// P and Gs carry values from frame to frame, so their buffers must last and not be shared with
// other work. S, M and PN are written afresh in each frame that isn't bypassed.
void pulse_set_work(PulseSuppressor& s, float* P, float* Gs, float* S, float* M, float* PN,
                    float* T) {
    s.P = P;
    s.Gs = Gs;
    s.S = S;
    s.M = M;
    s.PN = PN;
    s.T = T;
}

// Needs the record and the Gs buffer bound. The gains start at 0 and rise at the smoothing rate,
// so the first frames fade in.
void pulse_reset(PulseSuppressor& s) {
    std::fill_n(s.Gs, s.rec->n, 0.0f);
    std::fill(std::begin(s.peak), std::end(s.peak), 0.0f);
    std::fill(std::begin(s.npm_peak), std::end(s.npm_peak), 0.0f);
    std::fill(std::begin(s.hold), std::end(s.hold), std::int16_t{0});
    std::fill(std::begin(s.npm_hold), std::end(s.npm_hold), std::int16_t{0});
    s.mean_gain = 0.0f;
    s.sup_counter = 0;
}

void pulse_update(PulseSuppressor& s) {
    const PulseSuppressRecord& r = *s.rec;
    const PulseSuppressor::BinTables& t = s.bins;
    const int n = r.n;
    const float* __restrict in = s.input;
    const float* __restrict ratio = s.ratio;
    float* __restrict P = s.P;
    float* __restrict S = s.S;
    float* __restrict M = s.M;
    float* __restrict PN = s.PN;
    float* __restrict Gs = s.Gs;
    float* __restrict peak = s.peak;
    float* __restrict npm_peak = s.npm_peak;
    std::int16_t* __restrict hold = s.hold;
    // Unit gains pass the signal unchanged. The peaks, holds and mean gain are left as they are,
    // so processing resumes from the old state once the bypass ends.
    if (r.bypass == 1 || !t.usable) {
        std::fill_n(Gs, n, 1.0f);
        return;
    }

    // The input smoothed, the peaks decayed, and single-bin clicks: a held peak of the smoothed
    // power. Whether the power falls or rises is as good as random from bin to bin, so the
    // coefficients are picked from a table by the comparison rather than branched on, here and
    // for the gains below.
    for (int k = 0; k < n; ++k) {
        // The comparison is the index: 1 when the power falls, 0 when it rises or stays.
        const float c = t.in_coef[P[k] > in[k]][k];
        const float p = c * P[k] + (1.0f - c) * in[k];
        P[k] = p;
        npm_peak[k] *= t.npm_dn[k];
        float pk = peak[k] * t.peak_dn[k];
        const float x = ratio[k];
        bool held = false;
        // A jump above the upper limit loads the hold, which then counts down one per frame. With
        // keep = 3 the jump frame and the next two are held, unless a new jump loads it again.
        if (x > t.x_max[k]) {
            hold[k] = t.keep[k];
            held = hold[k] > 0;
        } else if (hold[k] - 1 >= 0) {
            --hold[k];
            held = hold[k] > 0;
        } else {
            hold[k] = 0;
        }
        if (held) {
            // While held, the peak follows the full smoothed power; max keeps an older, higher
            // peak that is still decaying.
            pk = std::max(pk, p);
        } else if (x >= t.x_min[k] && t.span[k] > 0) {
            // An empty ramp (x_max equal to x_min) adds nothing rather than 0 / 0.
            pk = std::max(pk, (x - t.x_min[k]) * p / t.span[k]);
        }
        peak[k] = pk;
    }

    // Clicks across the spectrum: groups of bins that jump together. A keystroke is broadband, so
    // every bin of the group must have risen by its floor itself; a product carried by one bin
    // alone is speech.
    const int npm = std::min<int>(r.npm_num, kNpmGroups);
    bool npm_held = false;
    for (int i = 0; i < npm; ++i) {
        float product = 1.0f;
        bool all_rose = true;
        const int count = std::min<int>(r.npm_band_num[i], kNpmGroupBins);
        for (int j = 0; j < count; ++j) {
            const float x = ratio[r.npm_band[i][j]];
            product *= x;
            all_rose = all_rose && x >= t.npm_floor[i];
        }
        s.npm_product[i] = product;
        const float y_max = r.min_npm_det[i] * r.min_npm_det2max_npm_det;
        // Both conditions are needed. With a threshold of 64 and a floor of 4, ratios 5, 5, 5 pass
        // (125), while 100, 1, 1 also exceed the threshold but fail the floor.
        if (product > y_max && all_rose) {
            s.npm_hold[i] = static_cast<std::int16_t>(r.det_keep_npm_num[i]);
        } else if (s.npm_hold[i] - 1 < 0) {
            s.npm_hold[i] = 0;
            continue;
        } else {
            --s.npm_hold[i];
        }
        npm_held = npm_held || s.npm_hold[i] > 0;
    }
    // One held group is enough to raise the peak of every bin, including those in no group,
    // because the click is taken to be broadband.
    if (npm_held) {
        for (int k = 0; k < n; ++k) npm_peak[k] = std::max(npm_peak[k], P[k]);
    }

    // The signal estimate (the smoothed power less the peaks) and its spread towards higher bins;
    // the noise estimate.
    const float q = knee_curve(s.mean_gain, r.avg_g, r.avg_g_slope);
    float u = 0.0f;
    for (int k = 0; k < n; ++k) {
        const float pn = std::max(npm_peak[k], peak[k]);
        // Subtracting the scaled peak can go below zero, so the estimate is held at 0.
        const float sig = std::max(0.0f, P[k] - mix(q, t.sub_voice[k], t.sub_noise[k]) * pn);
        S[k] = sig;
        PN[k] = pn * mix(q, t.mgn_voice[k], t.mgn_noise[k]);
        // The spread decays by mask_up from bin to bin until a stronger bin takes over: estimates
        // 8, 1, 1 with a factor of 0.5 give 8, 4, 2.
        u *= t.mask_up[k];
        u = u > sig ? u : sig;
        M[k] = u;
    }
    // ... and towards lower bins.
    float v = 0.0f;
    // Runs on the result of the upward pass and keeps the larger value. A lone 8 in the top bin
    // with a factor of 0.25 gives 0.5, 2, 8 from low to high.
    for (int k = n - 1; k >= 0; --k) {
        v *= t.mask_dn[k];
        M[k] = std::max(M[k], v);
        v = M[k];
    }

    const float enf = mix(q, r.g_enf_coef_voice, r.g_enf_coef_noise);
    int passed = 0;
    for (int k = 0; k < n; ++k) {
        const float m = (M[k] * t.mask_coef[k] + S[k]) + t.g_floor[k] * PN[k];
        const float d = PN[k] + S[k];
        // The gain is the wanted power over the total. With S = 3, PN = 9, no masking, a floor of
        // 0.1 and enf = 1, it is 3.9 / 12 = 0.325; with S = 0 it falls to the floor, 0.1. kGainEps
        // avoids 0 / 0 in silent bins, and the cap keeps the gain from amplifying.
        const float g = std::min(1.0f, enf * m / (d + kGainEps));
        S[k] = g;  // the raw gain replaces the signal estimate
        passed += g > r.sup_det_gn_th;
    }
    // When too few bins pass in a run of frames, all gains are pushed to the floor or below. With
    // sup_det_count_th = 3 the first three such frames just count; from the fourth on the floor
    // applies. Taking the counter back by one keeps it at 3, so it can't overflow, and a single
    // frame with enough bins sets it to 0.
    if (passed < static_cast<std::int16_t>(r.sup_det_fnum_th)) {
        ++s.sup_counter;
        if (s.sup_counter > static_cast<std::int16_t>(r.sup_det_count_th)) {
            for (int k = 0; k < n; ++k) S[k] = std::min(S[k], t.g_floor[k]);
            --s.sup_counter;
        }
    } else {
        s.sup_counter = 0;
    }

    for (int k = 0; k < n; ++k) {
        const float g = S[k];
        // Picks the smoothing by direction: 2 when the gain falls, 1 when it rises from above the
        // tail threshold, 0 when it rises from below it. S holds the raw gain by now.
        const int pick = Gs[k] > g ? 2 : static_cast<int>(Gs[k] > t.tail_th[k]);
        const float c = t.g_coef[pick][k];
        Gs[k] = c * Gs[k] + (1.0f - c) * g;
    }

    // Kept for the next frame's voice and noise blend; with no bins the old value stays and the
    // division by zero is avoided.
    if (n > 0) {
        s.mean_gain = magnitude_sum(Gs, n) / static_cast<float>(n);
    }
}

}  // namespace soundry::dsp
