// The two keyboard-noise-cancel engines: plain operations over an opaque handle, and the engine
// objects CKeyCancel and CBeamFormingKeyCancel that own one handle each. Execute processes
// interleaved float blocks of any length in place, framing them into the 192-sample frames of
// the channel chains. Every operation returns one of the codes below and takes the handle's
// mutex for its whole duration (all but GetVersion and GetParamSize).
#pragma once

#include <cstdint>

namespace soundry::dsp {

enum KncResult : std::uint32_t {
  kKncOk = 0,
  kKncNoMemory = 1,
  kKncBadParam = 2,      // parameter block refused
  kKncBadRate = 3,       // neither 44100 nor 48000
  kKncBadChannels = 4,   // outside 1 to 4
  kKncNoInstance = 5,
  kKncBadArgument = 6,   // absent handle, block, buffer or out-argument; switch not 0 or 1
  kKncBadLength = 7,     // block length 0, or too long for the 16-bit frame counters
};

inline constexpr std::uint16_t kKncMaxChannels = 4;
// The longest block whose FIFO counters stay within 16 bits.
inline constexpr std::uint16_t kKncMaxDataLength = 65535 - 2 * 192;

// Output FIFO pre-fill for block length L: 192 - gcd(L, 192), 0 for multiples of 192.
std::uint16_t knc_prefill(std::uint16_t length);

struct KncHandle;    // first form
struct BfKncHandle;  // beamforming form

// ---- first form ----
std::uint32_t knc_open(KncHandle** place, const void* block, float rate, std::uint16_t channels,
                       std::uint16_t length);
std::uint32_t knc_close(KncHandle* h);
std::uint32_t knc_execute(KncHandle* h, float* buffer);
std::uint32_t knc_get_version(std::uint16_t* major, std::uint16_t* minor);
std::uint32_t knc_get_param_size(std::uint32_t* size);
std::uint32_t knc_set_param(KncHandle* h, const void* block);
std::uint32_t knc_get_param_id(KncHandle* h, std::uint16_t* id);
std::uint32_t knc_set_key_reduction_active(KncHandle* h, std::uint16_t value);
std::uint32_t knc_get_key_reduction_active(KncHandle* h, std::uint16_t* value);
std::uint32_t knc_set_noise_reduction_active(KncHandle* h, std::uint16_t value);
std::uint32_t knc_get_noise_reduction_active(KncHandle* h, std::uint16_t* value);
std::uint32_t knc_set_sampling_rate(KncHandle* h, float rate);
std::uint32_t knc_get_sampling_rate(KncHandle* h, float* rate);
std::uint32_t knc_set_channel(KncHandle* h, std::uint16_t channels);
std::uint32_t knc_get_channel(KncHandle* h, std::uint16_t* channels);
std::uint32_t knc_set_data_length(KncHandle* h, std::uint16_t length);
std::uint32_t knc_get_data_length(KncHandle* h, std::uint16_t* length);
std::uint32_t knc_get_statistics(KncHandle* h, std::uint16_t* count, float* maxima,
                                 std::uint16_t* counters);

// ---- beamforming form ----
std::uint32_t bfknc_open(BfKncHandle** place, const void* block, float rate,
                         std::uint16_t channels, std::uint16_t length);
std::uint32_t bfknc_close(BfKncHandle* h);
std::uint32_t bfknc_execute(BfKncHandle* h, float* buffer);
std::uint32_t bfknc_get_version(std::uint16_t* major, std::uint16_t* minor);
std::uint32_t bfknc_get_param_size(std::uint32_t* size);
std::uint32_t bfknc_set_param(BfKncHandle* h, const void* block);
std::uint32_t bfknc_get_param_id(BfKncHandle* h, std::uint16_t* id);
std::uint32_t bfknc_set_key_reduction_active(BfKncHandle* h, std::uint16_t value);
std::uint32_t bfknc_get_key_reduction_active(BfKncHandle* h, std::uint16_t* value);
std::uint32_t bfknc_set_noise_reduction_active(BfKncHandle* h, std::uint16_t value);
std::uint32_t bfknc_get_noise_reduction_active(BfKncHandle* h, std::uint16_t* value);
std::uint32_t bfknc_set_beam_forming_active(BfKncHandle* h, std::uint16_t value);
std::uint32_t bfknc_get_beam_forming_active(BfKncHandle* h, std::uint16_t* value);
std::uint32_t bfknc_set_sampling_rate(BfKncHandle* h, float rate);
std::uint32_t bfknc_get_sampling_rate(BfKncHandle* h, float* rate);
std::uint32_t bfknc_set_channel(BfKncHandle* h, std::uint16_t channels);
std::uint32_t bfknc_get_channel(BfKncHandle* h, std::uint16_t* channels);
std::uint32_t bfknc_set_data_length(BfKncHandle* h, std::uint16_t length);
std::uint32_t bfknc_get_data_length(BfKncHandle* h, std::uint16_t* length);
// The pulse statistics of channel instance 0.
std::uint32_t bfknc_get_statistics(BfKncHandle* h, std::uint16_t* count, float* maxima,
                                   std::uint16_t* counters);

// The engine objects: non-copyable owners of one handle, closed on destruction.
class CKeyCancel {
 public:
  CKeyCancel() = default;
  ~CKeyCancel() { Close(); }
  CKeyCancel(const CKeyCancel&) = delete;
  CKeyCancel& operator=(const CKeyCancel&) = delete;

  std::uint32_t Open(const void* block, float rate, std::uint16_t channels, std::uint16_t length) {
    Close();
    return knc_open(&h_, block, rate, channels, length);
  }
  std::uint32_t Close() {
    const std::uint32_t r = knc_close(h_);
    h_ = nullptr;
    return r;
  }
  std::uint32_t Execute(float* buffer) { return knc_execute(h_, buffer); }
  static std::uint32_t GetVersion(std::uint16_t* major, std::uint16_t* minor) {
    return knc_get_version(major, minor);
  }
  static std::uint32_t GetParamSize(std::uint32_t* size) { return knc_get_param_size(size); }
  std::uint32_t SetParam(const void* block) { return knc_set_param(h_, block); }
  std::uint32_t GetParamID(std::uint16_t* id) { return knc_get_param_id(h_, id); }
  std::uint32_t SetKeyReductionActive(std::uint16_t v) { return knc_set_key_reduction_active(h_, v); }
  std::uint32_t GetKeyReductionActive(std::uint16_t* v) { return knc_get_key_reduction_active(h_, v); }
  std::uint32_t SetNoiseReductionActive(std::uint16_t v) { return knc_set_noise_reduction_active(h_, v); }
  std::uint32_t GetNoiseReductionActive(std::uint16_t* v) { return knc_get_noise_reduction_active(h_, v); }
  std::uint32_t SetSamplingRate(float rate) { return knc_set_sampling_rate(h_, rate); }
  std::uint32_t GetSamplingRate(float* rate) { return knc_get_sampling_rate(h_, rate); }
  std::uint32_t SetChannel(std::uint16_t c) { return knc_set_channel(h_, c); }
  std::uint32_t GetChannel(std::uint16_t* c) { return knc_get_channel(h_, c); }
  // A failed allocation leaves the engine as it was (code 1).
  std::uint32_t SetDataLength(std::uint16_t l) { return knc_set_data_length(h_, l); }
  std::uint32_t GetDataLength(std::uint16_t* l) { return knc_get_data_length(h_, l); }
  std::uint32_t GetStatistics(std::uint16_t* count, float* maxima, std::uint16_t* counters) {
    return knc_get_statistics(h_, count, maxima, counters);
  }
  KncHandle* handle() const { return h_; }

 private:
  KncHandle* h_ = nullptr;
};

class CBeamFormingKeyCancel {
 public:
  CBeamFormingKeyCancel() = default;
  ~CBeamFormingKeyCancel() { Close(); }
  CBeamFormingKeyCancel(const CBeamFormingKeyCancel&) = delete;
  CBeamFormingKeyCancel& operator=(const CBeamFormingKeyCancel&) = delete;

  std::uint32_t Open(const void* block, float rate, std::uint16_t channels, std::uint16_t length) {
    Close();
    return bfknc_open(&h_, block, rate, channels, length);
  }
  std::uint32_t Close() {
    const std::uint32_t r = bfknc_close(h_);
    h_ = nullptr;
    return r;
  }
  std::uint32_t Execute(float* buffer) { return bfknc_execute(h_, buffer); }
  static std::uint32_t GetVersion(std::uint16_t* major, std::uint16_t* minor) {
    return bfknc_get_version(major, minor);
  }
  static std::uint32_t GetParamSize(std::uint32_t* size) { return bfknc_get_param_size(size); }
  std::uint32_t SetParam(const void* block) { return bfknc_set_param(h_, block); }
  std::uint32_t GetParamID(std::uint16_t* id) { return bfknc_get_param_id(h_, id); }
  std::uint32_t SetKeyReductionActive(std::uint16_t v) { return bfknc_set_key_reduction_active(h_, v); }
  std::uint32_t GetKeyReductionActive(std::uint16_t* v) { return bfknc_get_key_reduction_active(h_, v); }
  std::uint32_t SetNoiseReductionActive(std::uint16_t v) { return bfknc_set_noise_reduction_active(h_, v); }
  std::uint32_t GetNoiseReductionActive(std::uint16_t* v) { return bfknc_get_noise_reduction_active(h_, v); }
  std::uint32_t SetBeamFormingActive(std::uint16_t v) { return bfknc_set_beam_forming_active(h_, v); }
  std::uint32_t GetBeamFormingActive(std::uint16_t* v) { return bfknc_get_beam_forming_active(h_, v); }
  std::uint32_t SetSamplingRate(float rate) { return bfknc_set_sampling_rate(h_, rate); }
  std::uint32_t GetSamplingRate(float* rate) { return bfknc_get_sampling_rate(h_, rate); }
  std::uint32_t SetChannel(std::uint16_t c) { return bfknc_set_channel(h_, c); }
  std::uint32_t GetChannel(std::uint16_t* c) { return bfknc_get_channel(h_, c); }
  std::uint32_t SetDataLength(std::uint16_t l) { return bfknc_set_data_length(h_, l); }
  std::uint32_t GetDataLength(std::uint16_t* l) { return bfknc_get_data_length(h_, l); }
  std::uint32_t GetStatistics(std::uint16_t* count, float* maxima, std::uint16_t* counters) {
    return bfknc_get_statistics(h_, count, maxima, counters);
  }
  BfKncHandle* handle() const { return h_; }

 private:
  BfKncHandle* h_ = nullptr;
};

}  // namespace soundry::dsp
