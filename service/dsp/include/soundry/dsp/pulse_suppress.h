// Pulse suppression ("pulse_sup."): a gain per pulse bin of the keystroke path that removes
// keystroke clicks, from the onset ratio of the onset detector.
#pragma once

#include <cstdint>
#include <string>

#include "soundry/dsp/noise_suppress.h"

namespace soundry::dsp {

inline constexpr int kPulseBands = 5;  // parameter and user bands
inline constexpr int kNpmGroups = 3;
inline constexpr int kNpmGroupBins = 3;
inline constexpr int kMaxPulseBins = 30;

struct PulseSuppressRecord {
    float g_floor[kPulseBands];
    float pwc_g_up[kPulseBands];
    float pwc_g_up_tail[kPulseBands];
    float pwc_g_dn[kPulseBands];
    float pwc_g_up_tail_th[kPulseBands];
    float min_diff_p[kPulseBands];
    float min_npm_det[kNpmGroups];
    float min_diff_p2max_diff_p;
    float min_npm_det2max_npm_det;
    float pwc_g_up2pwc_in_up;
    float pwc_g_dn2pwc_in_dn;
    std::uint16_t bypass;
    std::uint16_t frame_step;
    std::uint16_t n;    // pulse bins
    std::uint16_t prm;  // parameter bands
    std::uint16_t ui;   // user bands
    std::uint16_t reserved0;
    float sig_np_sub_coef_voice[kPulseBands];
    float sig_np_sub_coef_noise[kPulseBands];
    float np_mgn_voice[kPulseBands];
    float np_mgn_noise[kPulseBands];
    float pwc_np_dn[kPulseBands];
    float pwc_npm_dn[kPulseBands];
    float mask_pwc_up[kPulseBands];
    float mask_pwc_dn[kPulseBands];
    float mask_coef[kPulseBands];
    float g_enf_coef_noise;
    float g_enf_coef_voice;
    Knees avg_g;
    Slopes avg_g_slope;
    float sup_det_gn_th;
    std::uint16_t sup_det_fnum_th;
    std::uint16_t sup_det_count_th;
    std::uint16_t npm_num;
    std::uint16_t npm_band_num[kNpmGroups];
    std::uint16_t npm_band[kNpmGroups][kNpmGroupBins];
    std::uint16_t det_keep_num[kPulseBands];  // indexed by user band
    std::uint16_t det_keep_npm_num[kNpmGroups];
    // The least onset ratio, in whole dB, that every bin of an npm group must reach on its own for
    // the group to count: a keystroke is broadband, while one band rising alone (a voiced onset in
    // the low bins, a plosive in the high ones) is speech, however far it rises. 0, as blocks
    // without the value hold it: the bin's even share of the group's threshold (the threshold's
    // root of the group's bin count). Below 0: no floor, the group's product alone decides.
    // Optional key "npm_bin_floor".
    std::int16_t npm_bin_floor;
};
static_assert(sizeof(PulseSuppressRecord) == 428);

struct PulseSuppressor {
    const PulseSuppressRecord* rec = nullptr;
    const std::int16_t* prm_bands = nullptr;  // entry b+1: end pulse bin of parameter band b
    const std::int16_t* ui_bands = nullptr;   // entry j+1: end pulse bin of user band j
    const float* input = nullptr;             // power per pulse bin
    const float* ratio = nullptr;             // onset ratio per pulse bin
    float* P = nullptr;                       // smoothed input
    float* Gs = nullptr;                      // smoothed gain, the result
    float* S = nullptr;
    float* M = nullptr;
    float* PN = nullptr;
    float* T = nullptr;
    float npm_product[kNpmGroups] = {};
    float peak[kMaxPulseBins] = {};
    std::int16_t hold[kMaxPulseBins] = {};
    float npm_peak[kMaxPulseBins] = {};
    std::int16_t npm_hold[kNpmGroups] = {};
    float mean_gain = 0.0f;
    std::int16_t sup_counter = 0;
    // The record's band values spread over the bins, made when the record is bound.
    struct BinTables {
        float in_coef[2][kMaxPulseBins];                      // input smoothing: rising, falling
        float x_min[kMaxPulseBins], x_max[kMaxPulseBins];     // onset-ratio ramp
        float span[kMaxPulseBins];                            // x_max - x_min
        std::int16_t keep[kMaxPulseBins];                     // hold frames
        float peak_dn[kMaxPulseBins], npm_dn[kMaxPulseBins];  // peak decays
        float sub_voice[kMaxPulseBins], sub_noise[kMaxPulseBins];
        float mgn_voice[kMaxPulseBins], mgn_noise[kMaxPulseBins];
        float mask_up[kMaxPulseBins], mask_dn[kMaxPulseBins], mask_coef[kMaxPulseBins];
        float g_floor[kMaxPulseBins];
        float g_coef[3][kMaxPulseBins];  // gain smoothing: rising, rising in the tail, falling
        float tail_th[kMaxPulseBins];
        float npm_floor[kNpmGroups];  // least onset ratio of each bin of a group (npm_bin_floor)
        // Band tables that start at bin 0 and end at bin n (n at most kMaxPulseBins), as a
        // validated block has them; otherwise the suppressor passes everything (gain 1).
        bool usable = false;
    } bins;
};

// Reads the record; npm_num and npm_band_num above 3 are refused (with their messages) and stop
// the reading. det_keep_num entries of user bands beyond the parameter-band count are cleared.
// npm_bin_floor is read only where the file has it, else it is 0.
int pulse_read(PulseSuppressRecord& rec, const std::string& path, int frame_step, int frame, int n,
               int prm, int ui, int fs);
// Binds the record and band tables and spreads the record's band values over the bins: a
// record changed in place takes effect when it is bound again.
void pulse_set_refs(PulseSuppressor& s, const PulseSuppressRecord* rec,
                    const std::int16_t* prm_bands, const std::int16_t* ui_bands, const float* input,
                    const float* ratio);
void pulse_set_work(PulseSuppressor& s, float* P, float* Gs, float* S, float* M, float* PN,
                    float* T);
void pulse_reset(PulseSuppressor& s);
void pulse_update(PulseSuppressor& s);

}  // namespace soundry::dsp
