// Noise suppression of the main path ("ns_nr."): the gain operation turns power and noise level
// per working bin into a smoothed suppression gain; the apply operation delays the spectrum,
// applies gains, equaliser and volume, and runs the output compressor. The beamforming form's
// variant adds a noise reference from further inputs (the other beams).
#pragma once

#include <cstdint>
#include <string>

#include "soundry/dsp/fft.h"

namespace soundry::dsp {

inline constexpr int kNwLevels = 3;
inline constexpr int kNsBands = 12;
inline constexpr int kNsMaxInputs = 4;

// Knees of a piecewise-linear curve through (0,0), (thi1,tho1), (thi2,tho2), (1,1) and its
// three slopes.
struct Knees {
    float thi1, thi2, tho1, tho2;
};
struct Slopes {
    float s1, s2, s3;
};
// Inline: the suppressors run it over every bin of a frame.
inline float knee_curve(float x, const Knees& k, const Slopes& s) {
    if (x < k.thi1) return x * s.s1;
    if (x < k.thi2) return (x - k.thi1) * s.s2 + k.tho1;
    return (x - k.thi2) * s.s3 + k.tho2;
}
Slopes knee_slopes(const Knees& k);

// The parameters both suppressors share, stored from the transform-bin count on.
struct NsParams {
    std::uint16_t K;
    std::uint16_t n;
    std::uint16_t m;
    std::uint16_t dly_frame;
    std::uint16_t nw_det_band_min;
    std::uint16_t nw_det_band_max;
    std::uint16_t nw_start_nbin[kNwLevels];
    std::uint16_t nw_end_nbin_param[kNwLevels];
    float nw_det_th[kNwLevels];
    float freq_dh_pwc[kNwLevels];
    float g_floor_nw[kNwLevels][kNsBands];
    float nw_ns_sub_coef[kNwLevels][kNsBands];
    float g_floor_ns[kNsBands];
    float pwc_g_up_voice[kNsBands];
    float pwc_g_up_noise[kNsBands];
    float pwc_g_dn_voice[kNsBands];
    float pwc_g_dn_noise[kNsBands];
    float sig_ns_sub_coef_voice[kNsBands];
    float sig_ns_sub_coef_noise[kNsBands];
    float ns_mgn_voice;
    float ns_mgn_noise;
    float nw_mgn_voice;
    float nw_mgn_noise;
    float mask_pwc_up[kNsBands];
    float mask_pwc_dn[kNsBands];
    float mask_coef[kNsBands];
    float g_enf_coef_noise;
    float g_enf_coef_voice;
    Knees gn_nl;
    Slopes gn_nl_slope;
    Knees avg_g;
    Slopes avg_g_slope;
    float sup_det_gn_th;
    std::uint16_t sup_det_count_th;
    std::uint16_t reserved1;
    float sup_det_weight[kNsBands];
    float sup_det_weight_th;
    float vad_det_gn_th_on;
    float vad_det_weight_on[kNsBands];
    float vad_det_weight_th_on;
    std::uint16_t vad_det_count_th_on;
    std::uint16_t reserved2;
    float vad_det_gn_th_off;
    float vad_det_weight_off[kNsBands];
    float vad_det_weight_th_off;
    std::uint16_t vad_det_count_th_off;
    std::uint16_t comp_on;
    float comp_gain;
    float comp_pwc_up;
    float comp_pwc_dn;
    float comp_clip_th;
    float comp_clip_gain;
    float vol;
};
static_assert(sizeof(NsParams) == 1100);

// First form.
struct NsRecord {
    std::uint16_t bypass;
    std::uint16_t ID;
    NsParams p;
};
static_assert(sizeof(NsRecord) == 1104);

// Beamforming form: a noise reference from the inputs other than input 0.
struct Ns2Record {
    std::uint16_t bypass;
    std::uint16_t ID;
    std::uint16_t inputs;  // I, 2
    std::uint16_t reserved0;
    float noise_mix_w[kNsMaxInputs];
    float g_floor_nn[kNsBands];
    float noi_ns_sub_coef_voice[kNsBands];
    float noi_ns_sub_coef_noise[kNsBands];
    float noi_nn_sub_coef_voice[kNsBands];
    float noi_nn_sub_coef_noise[kNsBands];
    float sig_nn_sub_coef_voice[kNsBands];
    float sig_nn_sub_coef_noise[kNsBands];
    float nn_mgn_voice;
    float nn_mgn_noise;
    NsParams p;
    std::uint16_t nbin_avg_g_L;  // mean-gain range of working bins [L, H)
    std::uint16_t nbin_avg_g_H;
};
static_assert(sizeof(Ns2Record) == 1472);

// State of either suppressor. All arrays are the caller's (the channel's work area).
struct NoiseSuppressor {
    std::uint16_t id = 0;
    const float* eq = nullptr;            // n linear gains
    const std::int16_t* bins = nullptr;   // entry j+1: end transform bin of working bin j
    const std::int16_t* bands = nullptr;  // entry b+1: end working bin of band b
    const float* X[kNsMaxInputs] = {};    // power per working bin of each input
    const float* N[kNsMaxInputs] = {};    // noise level per working bin of each input
    const cf32* in = nullptr;             // K complex
    cf32* out = nullptr;                  // K complex
    // work arrays, n floats each (gbin: K floats)
    float* Gs = nullptr;
    float* S = nullptr;
    float* M = nullptr;
    float* NM = nullptr;
    float* D = nullptr;  // the denominator (the noise reference O in the beamforming form)
    float* W = nullptr;
    float* ON = nullptr;  // mixed reference noise level (beamforming form)
    float* gbin = nullptr;
    cf32* delay = nullptr;  // (dly_frame + 1) * K complex
    int delay_pos = 0;
    float mean_gain = 0.0f;
    float nw_level = 0.0f;
    std::int16_t nw_flag = 0;
    std::int16_t sup_counter = 0;
    std::int16_t voice_counter = 0;
    std::int16_t voice = 0;
    float comp = 1.0f;
};

int ns_read(NsRecord& rec, const std::string& path, int K, int frame, int n, int m, int fs);
int ns2_read(Ns2Record& rec, const std::string& path, int K, int frame, int n, int m, int fs);

void ns_set_gain_refs(NoiseSuppressor& s, const std::int16_t* bands, const float* const* X,
                      const float* const* N, int inputs);
// in (the spectrum to suppress) and out (its suppressed form) are distinct buffers.
void ns_set_apply_refs(NoiseSuppressor& s, const float* eq, const std::int16_t* bins,
                       const cf32* in, cf32* out);

void ns_reset(NoiseSuppressor& s, const NsRecord& rec);
void ns_reset(NoiseSuppressor& s, const Ns2Record& rec);
void ns_gain(NoiseSuppressor& s, const NsRecord& rec);
void ns_gain(NoiseSuppressor& s, const Ns2Record& rec);
void ns_apply(NoiseSuppressor& s, const NsRecord& rec);
void ns_apply(NoiseSuppressor& s, const Ns2Record& rec);

}  // namespace soundry::dsp
