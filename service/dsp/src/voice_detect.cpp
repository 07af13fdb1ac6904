/*
 * Decides once per frame whether voice is present. vds_update sums the weighted power above a
 * noise reference and compares it with a scaled sum of that reference; hangover then turns these
 * frame decisions into a flag that needs repeated detections to rise and repeated misses to fall.
 */
#include "soundry/dsp/voice_detect.h"

#include <algorithm>
#include <atomic>

#include "par_access.h"

namespace soundry::dsp {
namespace {
// Wraps to 0 after 65536 resets. Only the increment itself has to be atomic, so relaxed order is
// enough.
std::atomic<std::uint16_t> g_instances{0};
}

int vds_read(VoiceDetectRecord& rec, const std::string& path, int m, int frame, int fs) {
    const std::string p = "vds.";
    rec.m = static_cast<std::int16_t>(m);
    rec.nl_mult = 0.0f;
    const int count = std::clamp(m, 0, kMaxParamBands);
    return par_get_short_pre(path, "ID", p, as_short(rec.ID)) +
           par_get_db_gain_pre_array(path, "Nef_floor[%d]", p, 1000.0f, rec.Nef_floor, count) +
           par_get_float_pre_array(path, "vd_w[%d]", p, rec.vd_w, count) +
           par_get_db_gain_pre(path, "th_coef", p, 1.0f, rec.th_coef) +
           par_get_msec_frames_short_pre(path, "upc_fb", p, frame, fs, as_short(rec.upc_fb)) +
           par_get_msec_frames_short_pre(path, "dnc_fb", p, frame, fs, as_short(rec.dnc_fb));
}

void vds_set_refs(VoiceDetector& s, const VoiceDetectRecord* rec, const std::int16_t* bands,
                  const float* power, const float* noise) {
    s.rec = rec;
    s.bands = bands;
    s.power = power;
    s.noise = noise;
}

void vds_reset(VoiceDetector& s) {
    s.flag = 0;
    s.counter = 0;
    s.id = g_instances.fetch_add(1, std::memory_order_relaxed);
}

// With on_count 3 and hold_count 5, three detections in a row from zero raise the flag. Four
// straight misses then clear it, or six once a further detection has loaded the counter with 5.
std::int16_t hangover(bool detection, std::int16_t& counter, int on_count, int hold_count,
                      std::int16_t& flag) {
    counter = static_cast<std::int16_t>(counter + (detection ? 1 : -1));
    if (flag == 0) {
        if (counter >= on_count) {
            counter = static_cast<std::int16_t>(on_count);
            flag = 1;
        } else if (counter < 0) {
            counter = 0;
        }
    } else if (detection) {
        counter = static_cast<std::int16_t>(hold_count);
    } else if (counter < 0) {
        flag = 0;
        counter = 0;
    }
    return counter;
}

void vds_update(VoiceDetector& s) {
    const VoiceDetectRecord& r = *s.rec;
    float excess = 0.0f;
    float reference = 0.0f;
    int bin = 0;
    // One band with weight 1, ref 2 and bins 5, 1, 2, 6 gives an excess of 3 + 4 = 7 and a
    // reference of 8. A th_coef of 0.5 makes that 4, so the frame is a detection.
    for (int i = 0; i < r.m; ++i) {
        const float ref = std::max(s.noise[i] * r.nl_mult, r.Nef_floor[i]);
        const float w = r.vd_w[i];
        // bin carries on from band to band, so the edges must not decrease, and bands[0] is not
        // read.
        for (const int end = s.bands[i + 1]; bin < end; ++bin) {
            const float d = s.power[bin] - ref;
            if (d > 0) excess += d * w;
            reference += ref * w;
        }
    }
    reference *= r.th_coef;
    hangover(excess > reference, s.counter, r.upc_fb, r.dnc_fb, s.flag);
}

}  // namespace soundry::dsp
