#include "soundry/dsp/pulse_suppress.h"

#include <algorithm>
#include <cmath>

#include "soundry/dsp/band_utils.h"
#include "soundry/dsp/par_access.h"

namespace soundry::dsp {

int pulse_read(PulseSuppressRecord& rec, const std::string& path, int frame_step, int frame, int n,
               int prm, int ui, int fs) {
  const std::string x = "pulse_sup.";
  const auto rate = static_cast<float>(fs);
  rec.frame_step = static_cast<std::uint16_t>(frame_step);
  rec.n = static_cast<std::uint16_t>(n);
  rec.prm = static_cast<std::uint16_t>(prm);
  rec.ui = static_cast<std::uint16_t>(ui);
  const int P = std::clamp(prm, 0, kPulseBands);
  const int U = std::clamp(ui, 0, kPulseBands);

  int f = par_get_short_pre(path, "npm_num", x, as_short(rec.npm_num));
  const int npm = static_cast<std::int16_t>(rec.npm_num);
  if (npm > kNpmGroups) {
    par_detail::say("%s", "npm_num must be less than NS_NR_MAX_NPM_NUM");
    return f + 1;
  }
  f += par_get_short_pre(path, "bypass", x, as_short(rec.bypass));
  f += par_get_db_gain_pre_array(path, "g_floor[%d]", x, 1.0f, rec.g_floor, U);
  f += par_get_msec_coef_pre_array(path, "pwc_g_up[%d]", x, frame, rate, rec.pwc_g_up, U);
  f += par_get_msec_coef_pre_array(path, "pwc_g_dn[%d]", x, frame, rate, rec.pwc_g_dn, U);
  f += par_get_msec_coef_pre_array(path, "pwc_g_up_tail[%d]", x, frame, rate, rec.pwc_g_up_tail, U);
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
  f += par_get_float_pre_array(path, "sig_np_sub_coef_voice[%d]", x, rec.sig_np_sub_coef_voice, P);
  f += par_get_float_pre_array(path, "sig_np_sub_coef_noise[%d]", x, rec.sig_np_sub_coef_noise, P);
  f += par_get_msec_coef_pre_array(path, "pwc_np_dn[%d]", x, frame, rate, rec.pwc_np_dn, P);
  f += par_get_msec_coef_pre_array(path, "pwc_npm_dn[%d]", x, frame, rate, rec.pwc_npm_dn, P);
  f += par_get_db_gain_pre(path, "g_enf_coef_noise", x, 1.0f, rec.g_enf_coef_noise);
  f += par_get_db_gain_pre(path, "g_enf_coef_voice", x, 1.0f, rec.g_enf_coef_voice);
  f += par_get_float_pre(path, "avg_g_thi1", x, rec.avg_g.thi1);
  f += par_get_float_pre(path, "avg_g_thi2", x, rec.avg_g.thi2);
  f += par_get_float_pre(path, "avg_g_tho1", x, rec.avg_g.tho1);
  f += par_get_float_pre(path, "avg_g_tho2", x, rec.avg_g.tho2);
  rec.avg_g_slope = knee_slopes(rec.avg_g);
  f += par_get_float_pre(path, "sup_det_gn_th", x, rec.sup_det_gn_th);
  f += par_get_short_pre(path, "sup_det_fnum_th", x, as_short(rec.sup_det_fnum_th));
  f += par_get_short_pre(path, "sup_det_count_th", x, as_short(rec.sup_det_count_th));
  f += par_get_short_pre_array(path, "npm_band_num[%d]", x, as_short(rec.npm_band_num), npm);
  for (int i = 0; i < npm; ++i) {
    if (static_cast<std::int16_t>(rec.npm_band_num[i]) > kNpmGroupBins) {
      par_detail::say("%s", "npm_band_num must be less than NS_NR_MAX_NPM_BAND_NUM");
      return f + 1;
    }
  }
  for (int i = 0; i < npm; ++i) {
    f += par_get_short_pre_array(path, par_detail::format_index("npm_band[%d][%%d]", i), x,
                                 as_short(rec.npm_band[i]), static_cast<std::int16_t>(rec.npm_band_num[i]));
  }
  // Hold frames are read per parameter band but used per user band: the user bands beyond the
  // parameter-band count hold no clicks.
  std::fill(std::begin(rec.det_keep_num), std::end(rec.det_keep_num), std::uint16_t{0});
  f += par_get_short_pre_array(path, "det_keep_num[%d]", x, as_short(rec.det_keep_num), P);
  f += par_get_short_pre_array(path, "det_keep_npm_num[%d]", x, as_short(rec.det_keep_npm_num), npm);
  return f;
}

void pulse_set_refs(PulseSuppressor& s, const PulseSuppressRecord* rec,
                    const std::int16_t* prm_bands, const std::int16_t* ui_bands,
                    const float* input, const float* ratio) {
  s.rec = rec;
  s.prm_bands = prm_bands;
  s.ui_bands = ui_bands;
  s.input = input;
  s.ratio = ratio;
}

void pulse_set_work(PulseSuppressor& s, float* P, float* Gs, float* S, float* M, float* PN,
                    float* T) {
  s.P = P;
  s.Gs = Gs;
  s.S = S;
  s.M = M;
  s.PN = PN;
  s.T = T;
}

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
  const int n = r.n;
  const int prm = r.prm;
  const int ui = r.ui;
  const std::int16_t* pb = s.prm_bands;
  const std::int16_t* ub = s.ui_bands;
  float* __restrict P = s.P;
  float* __restrict S = s.S;
  float* __restrict M = s.M;
  float* __restrict PN = s.PN;
  float* __restrict T = s.T;
  float* __restrict G = s.S;  // the raw gain replaces the signal estimate
  if (r.bypass == 1) {
    std::fill_n(s.Gs, n, 1.0f);
    return;
  }

  // Derived per user band: input smoothing coefficients and the full-click ratio.
  float a_up[kPulseBands];
  float a_dn[kPulseBands];
  float x_max[kPulseBands];
  for (int j = 0; j < ui; ++j) {
    a_up[j] = r.pwc_g_up2pwc_in_up > 0 ? std::max(0.0f, 1.0f - (1.0f - r.pwc_g_up[j]) / r.pwc_g_up2pwc_in_up) : 0.0f;
    a_dn[j] = r.pwc_g_dn2pwc_in_dn > 0 ? std::max(0.0f, 1.0f - (1.0f - r.pwc_g_dn[j]) / r.pwc_g_dn2pwc_in_dn) : 0.0f;
    x_max[j] = r.min_diff_p[j] * r.min_diff_p2max_diff_p;
  }

  // Whether the power falls or rises is as good as random from bin to bin: the coefficients
  // are picked from a table rather than branched on, here and for the gains below.
  // Each band's table is made once, outside its bins.
  for (int j = 0, k = 0; j < ui; ++j) {
    const float coef[2] = {a_up[j], a_dn[j]};
    for (const int end = ub[j + 1]; k < end; ++k) {
      const float c = coef[P[k] > s.input[k]];
      P[k] = c * P[k] + (1.0f - c) * s.input[k];
    }
  }

  const float q = knee_curve(s.mean_gain, r.avg_g, r.avg_g_slope);

  // Single-bin clicks: a held peak of the smoothed power.
  for_bins(prm, pb, [&](int b, int k) { s.peak[k] *= r.pwc_np_dn[b]; });
  for_bins(ui, ub, [&](int j, int k) {
    const float x = s.ratio[k];
    if (x > x_max[j]) {
      s.hold[k] = static_cast<std::int16_t>(r.det_keep_num[j]);
      if (s.hold[k] > 0) {
        s.peak[k] = std::max(s.peak[k], P[k]);
        return;
      }
    } else if (s.hold[k] - 1 >= 0) {
      --s.hold[k];
      if (s.hold[k] > 0) {
        s.peak[k] = std::max(s.peak[k], P[k]);
        return;
      }
    } else {
      s.hold[k] = 0;
    }
    const float span = x_max[j] - r.min_diff_p[j];
    // An empty ramp (x_max equal to min_diff_p) adds nothing rather than 0 / 0.
    if (x >= r.min_diff_p[j] && span > 0) {
      s.peak[k] = std::max(s.peak[k], (x - r.min_diff_p[j]) * P[k] / span);
    }
  });

  // Clicks across the spectrum: groups of bins that jump together.
  const int npm = std::min<int>(r.npm_num, kNpmGroups);
  for (int i = 0; i < npm; ++i) {
    float product = 1.0f;
    const int count = std::min<int>(r.npm_band_num[i], kNpmGroupBins);
    for (int j = 0; j < count; ++j) product *= s.ratio[r.npm_band[i][j]];
    s.npm_product[i] = product;
  }
  for_bins(prm, pb, [&](int b, int k) { s.npm_peak[k] *= r.pwc_npm_dn[b]; });
  for (int i = 0; i < npm; ++i) {
    const float y_max = r.min_npm_det[i] * r.min_npm_det2max_npm_det;
    if (s.npm_product[i] > y_max) {
      s.npm_hold[i] = static_cast<std::int16_t>(r.det_keep_npm_num[i]);
    } else if (s.npm_hold[i] - 1 < 0) {
      s.npm_hold[i] = 0;
      continue;
    } else {
      --s.npm_hold[i];
    }
    if (s.npm_hold[i] > 0) {
      for (int k = 0; k < n; ++k) s.npm_peak[k] = std::max(s.npm_peak[k], P[k]);
    }
  }

  for (int k = 0; k < n; ++k) PN[k] = std::max(s.npm_peak[k], s.peak[k]);
  for_bins(prm, pb, [&](int b, int k) {
    T[k] = mix(q, r.sig_np_sub_coef_voice[b], r.sig_np_sub_coef_noise[b]) * PN[k];
  });
  for (int k = 0; k < n; ++k) S[k] = std::max(0.0f, P[k] - T[k]);
  mask_spread(prm, pb, r.mask_pwc_up, r.mask_pwc_dn, r.mask_coef, S, M);
  for_bins(prm, pb, [&](int b, int k) { PN[k] *= mix(q, r.np_mgn_voice[b], r.np_mgn_noise[b]); });

  for (int k = 0; k < n; ++k) M[k] += S[k];
  for_bins(ui, ub, [&](int j, int k) {
    T[k] = r.g_floor[j] * PN[k];
    M[k] += T[k];
  });
  for (int k = 0; k < n; ++k) PN[k] += S[k];

  const int gain_bins = prm > 0 ? pb[prm] : 0;
  const float enf = mix(q, r.g_enf_coef_voice, r.g_enf_coef_noise);
  int passed = 0;
  for (int k = 0; k < gain_bins; ++k) {
    G[k] = std::min(1.0f, enf * M[k] / (PN[k] + kGainEps));
    passed += G[k] > r.sup_det_gn_th;
  }
  if (passed < static_cast<std::int16_t>(r.sup_det_fnum_th)) {
    ++s.sup_counter;
    if (s.sup_counter > static_cast<std::int16_t>(r.sup_det_count_th)) {
      for_bins(ui, ub, [&](int j, int k) { G[k] = std::min(G[k], r.g_floor[j]); });
      --s.sup_counter;
    }
  } else {
    s.sup_counter = 0;
  }

  for (int j = 0, k = 0; j < ui; ++j) {
    const float coef[3] = {r.pwc_g_up[j], r.pwc_g_up_tail[j], r.pwc_g_dn[j]};
    const float tail = r.pwc_g_up_tail_th[j];
    for (const int end = ub[j + 1]; k < end; ++k) {
      const int pick = s.Gs[k] > G[k] ? 2 : static_cast<int>(s.Gs[k] > tail);
      const float c = coef[pick];
      s.Gs[k] = c * s.Gs[k] + (1.0f - c) * G[k];
    }
  }

  if (n > 0) {
    s.mean_gain = magnitude_sum(s.Gs, n) / static_cast<float>(n);
  }
}

}  // namespace soundry::dsp
