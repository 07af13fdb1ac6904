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
    kKncBadParam = 2,     // parameter block refused
    kKncBadRate = 3,      // neither 44100 nor 48000
    kKncBadChannels = 4,  // outside 1 to 4
    kKncNoInstance = 5,
    kKncBadArgument = 6,  // absent handle, block, buffer or out-argument; switch not 0 or 1
    kKncBadLength = 7,    // block length 0, or too long for the 16-bit frame counters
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
std::uint32_t bfknc_open(BfKncHandle** place, const void* block, float rate, std::uint16_t channels,
                         std::uint16_t length);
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

// The operations of one form, for the engine objects below.
struct KncOps {
    using Handle = KncHandle;
    static constexpr auto open = knc_open;
    static constexpr auto close = knc_close;
    static constexpr auto execute = knc_execute;
    static constexpr auto get_version = knc_get_version;
    static constexpr auto get_param_size = knc_get_param_size;
    static constexpr auto set_param = knc_set_param;
    static constexpr auto get_param_id = knc_get_param_id;
    static constexpr auto set_key = knc_set_key_reduction_active;
    static constexpr auto get_key = knc_get_key_reduction_active;
    static constexpr auto set_noise = knc_set_noise_reduction_active;
    static constexpr auto get_noise = knc_get_noise_reduction_active;
    static constexpr auto set_rate = knc_set_sampling_rate;
    static constexpr auto get_rate = knc_get_sampling_rate;
    static constexpr auto set_channel = knc_set_channel;
    static constexpr auto get_channel = knc_get_channel;
    static constexpr auto set_length = knc_set_data_length;
    static constexpr auto get_length = knc_get_data_length;
    static constexpr auto get_statistics = knc_get_statistics;
};

struct BfKncOps {
    using Handle = BfKncHandle;
    static constexpr auto open = bfknc_open;
    static constexpr auto close = bfknc_close;
    static constexpr auto execute = bfknc_execute;
    static constexpr auto get_version = bfknc_get_version;
    static constexpr auto get_param_size = bfknc_get_param_size;
    static constexpr auto set_param = bfknc_set_param;
    static constexpr auto get_param_id = bfknc_get_param_id;
    static constexpr auto set_key = bfknc_set_key_reduction_active;
    static constexpr auto get_key = bfknc_get_key_reduction_active;
    static constexpr auto set_noise = bfknc_set_noise_reduction_active;
    static constexpr auto get_noise = bfknc_get_noise_reduction_active;
    static constexpr auto set_rate = bfknc_set_sampling_rate;
    static constexpr auto get_rate = bfknc_get_sampling_rate;
    static constexpr auto set_channel = bfknc_set_channel;
    static constexpr auto get_channel = bfknc_get_channel;
    static constexpr auto set_length = bfknc_set_data_length;
    static constexpr auto get_length = bfknc_get_data_length;
    static constexpr auto get_statistics = bfknc_get_statistics;
};

// An engine object: the non-copyable owner of one handle, closed on destruction, offering the
// handle operations as methods.
template <class Ops>
class EngineObject {
public:
    EngineObject() = default;
    ~EngineObject() { Close(); }
    EngineObject(const EngineObject&) = delete;
    EngineObject& operator=(const EngineObject&) = delete;

    // Closes any handle held first.
    std::uint32_t Open(const void* block, float rate, std::uint16_t channels,
                       std::uint16_t length) {
        Close();
        return Ops::open(&h_, block, rate, channels, length);
    }
    // Forgets the handle whatever the result.
    std::uint32_t Close() {
        const std::uint32_t r = Ops::close(h_);
        h_ = nullptr;
        return r;
    }
    std::uint32_t Execute(float* buffer) { return Ops::execute(h_, buffer); }
    static std::uint32_t GetVersion(std::uint16_t* major, std::uint16_t* minor) {
        return Ops::get_version(major, minor);
    }
    static std::uint32_t GetParamSize(std::uint32_t* size) { return Ops::get_param_size(size); }
    std::uint32_t SetParam(const void* block) { return Ops::set_param(h_, block); }
    std::uint32_t GetParamID(std::uint16_t* id) { return Ops::get_param_id(h_, id); }
    std::uint32_t SetKeyReductionActive(std::uint16_t v) { return Ops::set_key(h_, v); }
    std::uint32_t GetKeyReductionActive(std::uint16_t* v) { return Ops::get_key(h_, v); }
    std::uint32_t SetNoiseReductionActive(std::uint16_t v) { return Ops::set_noise(h_, v); }
    std::uint32_t GetNoiseReductionActive(std::uint16_t* v) { return Ops::get_noise(h_, v); }
    std::uint32_t SetSamplingRate(float rate) { return Ops::set_rate(h_, rate); }
    std::uint32_t GetSamplingRate(float* rate) { return Ops::get_rate(h_, rate); }
    std::uint32_t SetChannel(std::uint16_t c) { return Ops::set_channel(h_, c); }
    std::uint32_t GetChannel(std::uint16_t* c) { return Ops::get_channel(h_, c); }
    // A failed allocation leaves the engine as it was (code 1).
    std::uint32_t SetDataLength(std::uint16_t l) { return Ops::set_length(h_, l); }
    std::uint32_t GetDataLength(std::uint16_t* l) { return Ops::get_length(h_, l); }
    std::uint32_t GetStatistics(std::uint16_t* count, float* maxima, std::uint16_t* counters) {
        return Ops::get_statistics(h_, count, maxima, counters);
    }
    typename Ops::Handle* handle() const { return h_; }

protected:
    typename Ops::Handle* h_ = nullptr;
};

class CKeyCancel : public EngineObject<KncOps> {};

class CBeamFormingKeyCancel : public EngineObject<BfKncOps> {
public:
    std::uint32_t SetBeamFormingActive(std::uint16_t v) {
        return bfknc_set_beam_forming_active(h_, v);
    }
    std::uint32_t GetBeamFormingActive(std::uint16_t* v) {
        return bfknc_get_beam_forming_active(h_, v);
    }
};

}  // namespace soundry::dsp
