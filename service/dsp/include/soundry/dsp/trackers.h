// Per-bin trackers of the channel chains: the power tracker (asymmetric one-pole smoother), the
// noise-level tracker (minimum over two staggered windows) and the second noise-level tracker
// with frequency smoothing, which only ever raises the shared noise-level array.
#pragma once

#include <cstdint>
#include <string>

namespace soundry::dsp {

// ---- power tracker ("pwr_snd.", "pwr_snd_vd.", "pwr_bf.", "pwr_bf_nl.", "pwr_pulse.") ----
struct PowerTrackerRecord {
    std::uint16_t n;
    std::uint16_t reserved;
    float Pin_init;  // initial smoothed power
    float PWCup;     // coefficient while the power rises (or stays)
    float PWCdn;     // coefficient while the power falls
};
static_assert(sizeof(PowerTrackerRecord) == 16);

struct PowerTracker {
    const PowerTrackerRecord* rec = nullptr;
    const float* input = nullptr;
    float* smoothed = nullptr;
};

int pwr_read(PowerTrackerRecord& rec, const std::string& path, const std::string& prefix, int n,
             int frame, int fs);
void pwr_set_refs(PowerTracker& s, const PowerTrackerRecord* rec, const float* input,
                  float* smoothed);
void pwr_init(const PowerTracker& s);
void pwr_update(const PowerTracker& s);
void pwr_decay(const PowerTracker& s);

// ---- noise-level tracker ("nl_snd.", "nl_bf.", "nl_pulse.") ----
struct NoiseLevelRecord {
    std::uint16_t n;
    std::uint16_t init_wait;           // start-up frames with the initial level as output
    std::uint16_t update_cycle_noise;  // window length T while not voiced
    std::uint16_t update_cycle_voice;  // window length T while voiced; the restart guard
    float Nin_init;                    // level a restarted window minimum starts from
};
static_assert(sizeof(NoiseLevelRecord) == 12);

// Window bookkeeping shared by both noise-level trackers.
struct NoiseWindows {
    std::int16_t cycle = 0;
    std::int16_t age_a = 0;
    std::int16_t age_b = 0;
    std::int16_t prev_voice = 0;
};

struct NoiseLevelTracker {
    const NoiseLevelRecord* rec = nullptr;
    const float* input = nullptr;
    const std::int16_t* voice = nullptr;  // 1 when the frame is voiced
    const std::int16_t* hold = nullptr;   // freeze request, or none
    float* output = nullptr;
    float* min_a = nullptr;
    float* min_b = nullptr;
    std::int16_t startup = 0;
    std::int16_t guard = 0;
    std::int16_t freeze = 0;
    NoiseWindows win;
};

int nl_read(NoiseLevelRecord& rec, const std::string& path, const std::string& prefix, int n,
            int frame, int fs);
void nl_set_buffers(NoiseLevelTracker& s, float* output, float* min_a, float* min_b);
void nl_set_refs(NoiseLevelTracker& s, const NoiseLevelRecord* rec, const float* input,
                 const std::int16_t* voice);
void nl_init(NoiseLevelTracker& s);
void nl_update(NoiseLevelTracker& s);

// ---- second noise-level tracker ("nl2_bf.") ----
struct Nl2Record {
    std::uint16_t n;
    std::uint16_t init_wait;
    std::uint16_t update_cycle_noise;
    std::uint16_t update_cycle_voice;
    std::uint16_t base_freq;  // first bin of the frequency smoothing
    std::uint16_t reserved;
    float Nin_init;
    float freq_dh_pwc;      // smoothing coefficient towards lower power
    float freq_dh_up_coef;  // factor above the running value from which a bin is a peak
    float freq_dh_dn_coef;  // factor by which the running value falls at a peak
};
static_assert(sizeof(Nl2Record) == 28);

struct Nl2Tracker {
    const Nl2Record* rec = nullptr;
    const float* input = nullptr;
    const std::int16_t* voice = nullptr;
    const std::int16_t* hold = nullptr;
    float* output = nullptr;  // shared with the "nl_bf." tracker
    float* min_a = nullptr;
    float* min_b = nullptr;
    float* smoothed = nullptr;
    std::int16_t startup = 0;
    std::int16_t freeze = 0;
    NoiseWindows win;
};

int nl2_read(Nl2Record& rec, const std::string& path, int n, int frame, int fs);
void nl2_set_buffers(Nl2Tracker& s, float* min_a, float* min_b, float* smoothed);
void nl2_set_refs(Nl2Tracker& s, const Nl2Record* rec, const float* input, float* output,
                  const std::int16_t* voice);
void nl2_init(Nl2Tracker& s);
void nl2_update(Nl2Tracker& s);

}  // namespace soundry::dsp
