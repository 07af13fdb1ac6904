// Voice detection ("vds."): weighted excess power of the working bins over a per-band noise
// reference, with a rise count and a hangover.
#pragma once

#include <cstdint>
#include <string>

namespace soundry::dsp {

inline constexpr int kMaxParamBands = 12;

struct VoiceDetectRecord {
    std::uint16_t ID;
    std::int16_t m;                   // bands, at most 12
    float Nef_floor[kMaxParamBands];  // lowest noise reference per band
    float nl_mult;                    // factor on the noise level of every band
    float vd_w[kMaxParamBands];       // band weights
    float th_coef;                    // ratio the weighted excess must beat
    std::uint16_t upc_fb;             // net detection frames to switch on
    std::uint16_t dnc_fb;             // hangover frames
};
static_assert(sizeof(VoiceDetectRecord) == 112);

struct VoiceDetector {
    std::uint16_t id = 0;
    const VoiceDetectRecord* rec = nullptr;
    const std::int16_t* bands = nullptr;  // entry i+1 is the end bin of band i
    const float* power = nullptr;         // one value per working bin
    const float* noise = nullptr;         // one value per band
    std::int16_t flag = 0;
    std::int16_t counter = 0;
};

// Reads the record for m bands. The noise-level multiplier has no key; it is set to 0, so that
// a block built from text uses the floors as references.
int vds_read(VoiceDetectRecord& rec, const std::string& path, int m, int frame, int fs);
void vds_set_refs(VoiceDetector& s, const VoiceDetectRecord* rec, const std::int16_t* bands,
                  const float* power, const float* noise);
void vds_reset(VoiceDetector& s);
void vds_update(VoiceDetector& s);

// The rise and hangover rule on its own: updates counter and flag for one frame and returns the
// counter.
std::int16_t hangover(bool detection, std::int16_t& counter, int on_count, int hold_count,
                      std::int16_t& flag);

}  // namespace soundry::dsp
