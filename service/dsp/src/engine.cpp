/*
 * Fits callers with buffers of any permitted length to channel instances that work on 192-sample
 * frames. execute splits the interleaved buffer into one input frame per channel, runs the
 * instances whenever a frame is full, and hands back samples from one output FIFO per channel,
 * which starts with enough zeros never to run dry. The templates take a form type that names the
 * block, the channel and its functions, and the public functions at the end pick the form. A
 * handle's mutex keeps processing and parameter changes apart, so a change falls between two calls
 * of execute.
 */
#include "soundry/dsp/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>

#include "channel.h"

namespace soundry::dsp {
namespace {

constexpr int kFrame = kMainFrame;
// The chains work in the range of 16-bit samples: 0.5 becomes 16384. Both factors are powers of
// two, so apart from overflow and underflow the way there and back loses nothing.
constexpr float kToChain = 32768.0f;
constexpr float kFromChain = 1.0f / 32768.0f;

// What differs between the two forms.
struct KncForm {
    using Block = KncBlock;
    using Channel = KncChannel;
    static constexpr std::uint16_t kMinor = 4;
    static Channel* make(const Block& b) { return knc_channel_new(b); }
    static void free(Channel* c) { knc_channel_free(c); }
    static void rebind(Channel* c, const Block* b) { knc_channel_rebind(c, b); }
    static const Block* block(const Channel* c) { return knc_channel_block(c); }
    static int stats(const Channel* c, std::uint16_t* n, float* m, std::uint16_t* k) {
        return knc_channel_statistics(c, n, m, k);
    }
};

// Has the same member names as KncForm, because Engine and the templates call them by name. rebind
// drops the channel's result: set_param has already ruled out a null instance and block.
struct BfKncForm {
    using Block = BfKncBlock;
    using Channel = BfKncChannel;
    static constexpr std::uint16_t kMinor = 0;
    static Channel* make(const Block& b) { return bfknc_channel_new(b); }
    static void free(Channel* c) { bfknc_channel_free(c); }
    static void rebind(Channel* c, const Block* b) { bfknc_channel_rebind(c, b); }
    static const Block* block(const Channel* c) { return bfknc_channel_block(c); }
    static int stats(const Channel* c, std::uint16_t* n, float* m, std::uint16_t* k) {
        return bfknc_channel_statistics(c, n, m, k);
    }
};

// State behind one handle. The functions that take a handle lock mutex before they touch the
// members; open does not need to, as nobody else has the handle yet.
template <class Form>
struct Engine {
    using FormType = Form;
    using Block = typename Form::Block;
    using Channel = typename Form::Channel;

    std::mutex mutex;
    std::uint16_t length = 0;
    std::uint16_t channels = 0;
    float rate = 0.0f;
    // Samples waiting in the FIFOs, one count for all channels, which therefore move in step.
    std::uint16_t fifo_fill = 0;
    // Samples per channel collected so far, 0 to 191 between calls.
    std::uint16_t in_fill = 0;
    float in[kKncMaxChannels][kFrame] = {};
    float out[kKncMaxChannels][kFrame] = {};
    Block current;  // the block of Open, then of each SetParam, which the instances then work from
    Block staging;  // an incoming block while it is checked
    std::unique_ptr<float[]> fifo[kKncMaxChannels];
    // open makes an instance for every possible channel, so changing the channel count later
    // allocates nothing.
    Channel* ch[kKncMaxChannels] = {};
    // Beamforming form: every instance reads the same two microphones, so an instance that has
    // run every frame instance 0 ran, from the same reset, is instance 0 to the bit. Such an
    // instance (always below `channels`) is not run; its output is instance 0's and its own
    // state is brought up to instance 0's only when it stops being run.
    bool follows[kKncMaxChannels] = {};

    // Also cleans up after an open that failed halfway: instances not yet made are null, which the
    // free functions accept.
    ~Engine() {
        for (Channel* c : ch) Form::free(c);
    }
};

}  // namespace

struct KncHandle : Engine<KncForm> {};
struct BfKncHandle : Engine<BfKncForm> {};

namespace {

// The output FIFO's pre-fill: over a cycle of calls, the samples the calls need beyond what the
// frames so far have produced.
std::uint16_t prefill(std::uint16_t L) {
    // For L = 480 this is 192 - gcd(480, 192) = 192 - 96 = 96. The first call completes 2 frames,
    // and 96 + 384 covers its 480 samples exactly; the second completes 3 and leaves 96 over. For
    // L = 192 no pre-fill is needed.
    return static_cast<std::uint16_t>(kFrame - std::gcd(static_cast<int>(L), kFrame));
}

bool valid_rate(float rate) { return rate == 48000.0f || rate == 44100.0f; }
bool valid_length(std::uint16_t L) { return L >= 1 && L <= kKncMaxDataLength; }

// Allocates four zeroed FIFOs of L + 192 floats.
bool make_fifos(std::unique_ptr<float[]> (&fifo)[kKncMaxChannels], std::uint16_t L) {
    for (auto& f : fifo) {
        f.reset(new (std::nothrow) float[static_cast<std::size_t>(L) + kFrame]());
        if (!f) return false;
    }
    return true;
}

// After every instance was reset: those that run are instance 0 over again.
template <class Form>
void follow_from_reset(Engine<Form>& e) {
    // Instance 0 never follows, as it is the one the others copy. The single-channel form sets the
    // marks too, but does not read them.
    for (int c = 1; c < kKncMaxChannels; ++c) e.follows[c] = c < e.channels;
}

// Before the channel count changes: an instance that stops being run keeps the state it has,
// which for a follower is instance 0's; one that starts to run goes on from where it stood.
void leave_channels(Engine<KncForm>&, int) {}

void leave_channels(Engine<BfKncForm>& e, int channels) {
    // Going from four channels to two gives instances 2 and 3 the state of instance 0 and ends
    // their following, while instance 1 follows on. Back at four, the two run by themselves.
    for (int c = std::max(channels, 1); c < kKncMaxChannels; ++c) {
        if (!e.follows[c]) continue;
        bfknc_channel_copy_state(e.ch[c], e.ch[0]);
        e.follows[c] = false;
    }
}

// Checks the arguments, then the block, and builds the handle last. The argument checks return
// before *place is touched; a rejected block or a failure after it sets *place to null. A
// half-built handle is freed by its unique_ptr.
template <class Handle>
std::uint32_t open(Handle** place, const void* block, float rate, std::uint16_t channels,
                   std::uint16_t length) {
    using Form = typename Handle::FormType;
    using Block = typename Form::Block;
    if (!place || !block) return kKncBadArgument;
    if (!valid_rate(rate)) return kKncBadRate;
    if (channels < 1 || channels > kKncMaxChannels) return kKncBadChannels;
    if (!valid_length(length)) return kKncBadLength;
    // The block comes from outside (an endpoint's effect store, a file): check it in a copy.
    std::unique_ptr<Block> copy(new (std::nothrow) Block);
    if (!copy) return kKncNoMemory;
    std::memcpy(copy.get(), block, sizeof(Block));
    if (!validate_block(*copy)) {
        *place = nullptr;
        return kKncBadParam;
    }
    std::unique_ptr<Handle> e(new (std::nothrow) Handle);
    if (!e) {
        *place = nullptr;
        return kKncNoMemory;
    }
    e->current = *copy;
    e->length = length;
    e->rate = rate;
    e->channels = channels;
    // Each instance copies the block and works from its own copy until the first set_param.
    for (auto*& c : e->ch) {
        c = Form::make(e->current);
        if (!c) {
            *place = nullptr;
            return kKncNoMemory;
        }
    }
    follow_from_reset(*e);
    // The pre-fill is only a count here; make_fifos zeroes the arrays, so these first samples come
    // out as silence.
    e->fifo_fill = prefill(length);
    e->in_fill = 0;
    if (!make_fifos(e->fifo, length)) {
        *place = nullptr;
        return kKncNoMemory;
    }
    *place = e.release();
    return kKncOk;
}

template <class Handle>
std::uint32_t close(Handle* e) {
    if (!e) return kKncBadArgument;
    {
        // Waits for a call that still holds the handle. The scope ends before the delete because a
        // mutex must not be destroyed while locked.
        std::lock_guard<std::mutex> lock(e->mutex);
        for (auto& f : e->fifo) f.reset();
    }
    delete e;
    return kKncOk;
}

// Runs the channel instances on the collected frames.
void run_frames(Engine<KncForm>& e) {
    for (int c = 0; c < e.channels; ++c) knc_channel_process(e.ch[c], e.in[c], e.out[c]);
}

void run_frames(Engine<BfKncForm>& e) {
    const float* refs[kKncMaxChannels] = {};
    for (int c = 0; c < e.channels; ++c) refs[c] = e.in[c];
    // With one microphone, that microphone stands for both inputs of the beamformer.
    if (e.channels == 1) refs[1] = e.in[0];
    // Instance 0 has to run first, since followers copy its output of this same frame.
    for (int c = 0; c < e.channels; ++c) {
        if (e.follows[c])
            std::copy_n(e.out[0], kFrame, e.out[c]);
        else
            bfknc_channel_process(e.ch[c], refs, e.out[c]);
    }
}

// Moves count samples per channel, from sample `from` of the interleaved buffer on, into the
// input frame at place `at`, scaled to the chains' range; one channel goes straight across.
template <class Form>
void take_in(Engine<Form>& e, const float* buffer, int from, int at, int count) {
    const int C = e.channels;
    if (C == 1) {
        float* __restrict in = e.in[0] + at;
        const float* __restrict src = buffer + from;
        for (int t = 0; t < count; ++t) in[t] = src[t] * kToChain;
        return;
    }
    if (C == 2) {
        float* __restrict in0 = e.in[0] + at;
        float* __restrict in1 = e.in[1] + at;
        const float* __restrict src = buffer + 2 * from;
        for (int t = 0; t < count; ++t) {
            in0[t] = src[2 * t] * kToChain;
            in1[t] = src[2 * t + 1] * kToChain;
        }
        return;
    }
    // from and at count samples per channel, not floats. With three channels, from = 10, t = 2 and
    // c = 1, the sample read is buffer[12 * 3 + 1] = buffer[37].
    for (int t = 0; t < count; ++t) {
        for (int c = 0; c < C; ++c) e.in[c][at + t] = buffer[(from + t) * C + c] * kToChain;
    }
}

// Processes L samples per channel in place: buffer holds L times the channel count, interleaved.
// The sum of in_fill and fifo_fill is the same after each call, namely the pre-fill, and that is
// the constant delay of this buffering.
template <class Form>
std::uint32_t execute(Engine<Form>* e, float* buffer) {
    if (!e || !buffer) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    const int L = e->length;
    const int C = e->channels;
    const std::size_t capacity = static_cast<std::size_t>(L) + kFrame;
    int taken = 0;
    // With L = 480 and in_fill 96 this is 576 / 192 = 3 frames: the first takes 96 new samples,
    // the next two 192 each, and nothing is left over. A short L can give 0 frames, and the call
    // then only collects and drains.
    const int frames = (e->in_fill + L) / kFrame;
    for (int f = 0; f < frames; ++f) {
        take_in(*e, buffer, taken, e->in_fill, kFrame - e->in_fill);
        taken += kFrame - e->in_fill;
        e->in_fill = 0;
        run_frames(*e);
        // Keeps the append inside the L + 192 floats of a FIFO. Starting from the pre-fill there
        // is always room, as the FIFO holds at most L + 192 - gcd(L, 192) samples.
        if (e->fifo_fill + static_cast<std::size_t>(kFrame) <= capacity) {
            for (int c = 0; c < C; ++c)
                std::copy_n(e->out[c], kFrame, e->fifo[c].get() + e->fifo_fill);
            e->fifo_fill = static_cast<std::uint16_t>(e->fifo_fill + kFrame);
        }
    }
    // The rest of the input has to be taken before the output loops below overwrite the same
    // buffer.
    take_in(*e, buffer, taken, e->in_fill, L - taken);
    e->in_fill = static_cast<std::uint16_t>(e->in_fill + (L - taken));
    if (C == 1) {
        const float* __restrict q = e->fifo[0].get();
        for (int i = 0; i < L; ++i) buffer[i] = q[i] * kFromChain;
    } else if (C == 2) {
        const float* __restrict q0 = e->fifo[0].get();
        const float* __restrict q1 = e->fifo[1].get();
        float* __restrict out = buffer;
        for (int i = 0; i < L; ++i) {
            out[2 * i] = q0[i] * kFromChain;
            out[2 * i + 1] = q1[i] * kFromChain;
        }
    } else {
        for (int i = 0; i < L; ++i) {
            for (int c = 0; c < C; ++c) buffer[i * C + c] = e->fifo[c][i] * kFromChain;
        }
    }
    // The limit keeps the unsigned count from wrapping below zero.
    e->fifo_fill = static_cast<std::uint16_t>(e->fifo_fill - std::min<int>(L, e->fifo_fill));
    for (int c = 0; c < C; ++c) {
        float* q = e->fifo[c].get();
        // Source and target overlap when more than L samples remain, for example 190 with L = 1,
        // so memcpy would not do here.
        std::memmove(q, q + L, sizeof(float) * e->fifo_fill);
    }
    return kKncOk;
}

// Puts a new block to work on all instances and resets them. The FIFOs and the half-filled input
// frame stay, so the delay does not change.
template <class Form>
std::uint32_t set_param(Engine<Form>* e, const void* block) {
    using Block = typename Form::Block;
    if (!e || !block) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    // The caller's buffer may be reused as soon as this returns: the instances work from the
    // handle's copy, which is checked before anything changes.
    std::memcpy(&e->staging, block, sizeof(Block));
    // A rejected block leaves current and the instances as they were.
    if (!validate_block(e->staging)) return kKncBadParam;
    // After an earlier set_param the instances already point at current, so this changes the block
    // under them. They still need the rebind, which renews the tables derived from the block.
    e->current = e->staging;
    for (auto* c : e->ch) {
        if (!c) return kKncNoInstance;
        Form::rebind(c, &e->current);
    }
    follow_from_reset(*e);
    return kKncOk;
}

template <class Form>
std::uint32_t get_param_id(Engine<Form>* e, std::uint16_t* id) {
    if (!e || !id) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    if (!e->ch[0]) return kKncNoInstance;
    *id = Form::block(e->ch[0])->tail.paramID;
    return kKncOk;
}

// Switches: stored inverted in every instance.
template <class Form, class Set>
std::uint32_t set_switch(Engine<Form>* e, std::uint16_t value, Set set) {
    if (!e || value > 1) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    // Also reaches instances that are not running, so a channel added later starts with the same
    // switches, and followers stay equal to instance 0.
    for (auto* c : e->ch) set(c, static_cast<std::uint16_t>(value == 0 ? 1 : 0));
    return kKncOk;
}

// Instance 0 can answer for all, because set_switch gives every instance the same value.
template <class Form, class Get>
std::uint32_t get_switch(Engine<Form>* e, std::uint16_t* value, Get get) {
    if (!e || !value) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    *value = get(e->ch[0]) == 0 ? 1 : 0;
    return kKncOk;
}

template <class Form>
std::uint32_t set_rate(Engine<Form>* e, float rate) {
    if (!e) return kKncBadArgument;
    if (!valid_rate(rate)) return kKncBadRate;
    std::lock_guard<std::mutex> lock(e->mutex);
    // Only recorded for get_rate; no buffer, block or instance changes with it.
    e->rate = rate;
    return kKncOk;
}

template <class Form>
std::uint32_t get_rate(Engine<Form>* e, float* rate) {
    if (!e || !rate) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    *rate = e->rate;
    return kKncOk;
}

template <class Form>
std::uint32_t set_channel(Engine<Form>* e, std::uint16_t channels) {
    if (!e) return kKncBadArgument;
    if (channels < 1 || channels > kKncMaxChannels) return kKncBadChannels;
    std::lock_guard<std::mutex> lock(e->mutex);
    // Under the same lock as the new count, so no frame can run between the two steps.
    leave_channels(*e, channels);
    e->channels = channels;
    return kKncOk;
}

template <class Form>
std::uint32_t get_channel(Engine<Form>* e, std::uint16_t* channels) {
    if (!e || !channels) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    *channels = e->channels;
    return kKncOk;
}

template <class Form>
std::uint32_t set_length(Engine<Form>* e, std::uint16_t length) {
    if (!e) return kKncBadArgument;
    if (!valid_length(length)) return kKncBadLength;
    std::lock_guard<std::mutex> lock(e->mutex);
    // The new FIFOs are made before the old ones go: a failure leaves the engine as it was.
    std::unique_ptr<float[]> fresh[kKncMaxChannels];
    if (!make_fifos(fresh, length)) return kKncNoMemory;
    // The new FIFOs are zeroed, so samples still waiting are dropped, as is the partly collected
    // input frame. The instances keep their state.
    for (int c = 0; c < kKncMaxChannels; ++c) e->fifo[c] = std::move(fresh[c]);
    e->length = length;
    e->fifo_fill = prefill(length);
    e->in_fill = 0;
    return kKncOk;
}

template <class Form>
std::uint32_t get_length(Engine<Form>* e, std::uint16_t* length) {
    if (!e || !length) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    *length = e->length;
    return kKncOk;
}

template <class Form>
std::uint32_t get_stats(Engine<Form>* e, std::uint16_t* count, float* maxima,
                        std::uint16_t* counters) {
    // count is required, while maxima and counters may be null. The figures are those of instance
    // 0.
    if (!e || !count) return kKncBadArgument;
    std::lock_guard<std::mutex> lock(e->mutex);
    return Form::stats(e->ch[0], count, maxima, counters) == 0 ? kKncOk : kKncNoInstance;
}

std::uint32_t version(std::uint16_t* major, std::uint16_t* minor, std::uint16_t ma,
                      std::uint16_t mi) {
    if (!major || !minor) return kKncBadArgument;
    *major = ma;
    *minor = mi;
    return kKncOk;
}

std::uint32_t param_size(std::uint32_t* size, std::size_t value) {
    if (!size) return kKncBadArgument;
    *size = static_cast<std::uint32_t>(value);
    return kKncOk;
}

}  // namespace

// Gives callers the buffering delay in samples for a length, without a handle.
std::uint16_t knc_prefill(std::uint16_t length) { return prefill(length); }

// ---- first form ----

std::uint32_t knc_open(KncHandle** place, const void* block, float rate, std::uint16_t channels,
                       std::uint16_t length) {
    return open(place, block, rate, channels, length);
}
std::uint32_t knc_close(KncHandle* h) { return close(h); }
std::uint32_t knc_execute(KncHandle* h, float* buffer) { return execute<KncForm>(h, buffer); }
std::uint32_t knc_get_version(std::uint16_t* major, std::uint16_t* minor) {
    return version(major, minor, kKncVersionMajor, KncForm::kMinor);
}
std::uint32_t knc_get_param_size(std::uint32_t* size) { return param_size(size, kKncBlockSize); }
std::uint32_t knc_set_param(KncHandle* h, const void* block) {
    return set_param<KncForm>(h, block);
}
std::uint32_t knc_get_param_id(KncHandle* h, std::uint16_t* id) {
    return get_param_id<KncForm>(h, id);
}
std::uint32_t knc_set_key_reduction_active(KncHandle* h, std::uint16_t v) {
    // The caller says active and the channel stores off, so set_switch turns 1 into 0 here.
    return set_switch<KncForm>(h, v, knc_channel_set_key_off);
}
std::uint32_t knc_get_key_reduction_active(KncHandle* h, std::uint16_t* v) {
    return get_switch<KncForm>(h, v, knc_channel_key_off);
}
std::uint32_t knc_set_noise_reduction_active(KncHandle* h, std::uint16_t v) {
    return set_switch<KncForm>(h, v, knc_channel_set_noise_off);
}
std::uint32_t knc_get_noise_reduction_active(KncHandle* h, std::uint16_t* v) {
    return get_switch<KncForm>(h, v, knc_channel_noise_off);
}
std::uint32_t knc_set_sampling_rate(KncHandle* h, float rate) { return set_rate<KncForm>(h, rate); }
std::uint32_t knc_get_sampling_rate(KncHandle* h, float* rate) {
    return get_rate<KncForm>(h, rate);
}
std::uint32_t knc_set_channel(KncHandle* h, std::uint16_t c) { return set_channel<KncForm>(h, c); }
std::uint32_t knc_get_channel(KncHandle* h, std::uint16_t* c) { return get_channel<KncForm>(h, c); }
std::uint32_t knc_set_data_length(KncHandle* h, std::uint16_t l) {
    return set_length<KncForm>(h, l);
}
std::uint32_t knc_get_data_length(KncHandle* h, std::uint16_t* l) {
    return get_length<KncForm>(h, l);
}
std::uint32_t knc_get_statistics(KncHandle* h, std::uint16_t* count, float* maxima,
                                 std::uint16_t* counters) {
    return get_stats<KncForm>(h, count, maxima, counters);
}

// ---- beamforming form ----

std::uint32_t bfknc_open(BfKncHandle** place, const void* block, float rate, std::uint16_t channels,
                         std::uint16_t length) {
    return open(place, block, rate, channels, length);
}
std::uint32_t bfknc_close(BfKncHandle* h) { return close(h); }
std::uint32_t bfknc_execute(BfKncHandle* h, float* buffer) { return execute<BfKncForm>(h, buffer); }
std::uint32_t bfknc_get_version(std::uint16_t* major, std::uint16_t* minor) {
    return version(major, minor, kBfKncVersionMajor, BfKncForm::kMinor);
}
std::uint32_t bfknc_get_param_size(std::uint32_t* size) {
    return param_size(size, kBfKncBlockSize);
}
std::uint32_t bfknc_set_param(BfKncHandle* h, const void* block) {
    return set_param<BfKncForm>(h, block);
}
std::uint32_t bfknc_get_param_id(BfKncHandle* h, std::uint16_t* id) {
    return get_param_id<BfKncForm>(h, id);
}
std::uint32_t bfknc_set_key_reduction_active(BfKncHandle* h, std::uint16_t v) {
    return set_switch<BfKncForm>(h, v, bfknc_channel_set_key_off);
}
std::uint32_t bfknc_get_key_reduction_active(BfKncHandle* h, std::uint16_t* v) {
    return get_switch<BfKncForm>(h, v, bfknc_channel_key_off);
}
std::uint32_t bfknc_set_noise_reduction_active(BfKncHandle* h, std::uint16_t v) {
    return set_switch<BfKncForm>(h, v, bfknc_channel_set_noise_off);
}
std::uint32_t bfknc_get_noise_reduction_active(BfKncHandle* h, std::uint16_t* v) {
    return get_switch<BfKncForm>(h, v, bfknc_channel_noise_off);
}
std::uint32_t bfknc_set_beam_forming_active(BfKncHandle* h, std::uint16_t v) {
    // Switching the beamformer resets nothing, so its history goes on from the last frame it
    // processed.
    return set_switch<BfKncForm>(h, v, bfknc_channel_set_bf_off);
}
std::uint32_t bfknc_get_beam_forming_active(BfKncHandle* h, std::uint16_t* v) {
    return get_switch<BfKncForm>(h, v, bfknc_channel_bf_off);
}
std::uint32_t bfknc_set_sampling_rate(BfKncHandle* h, float rate) {
    return set_rate<BfKncForm>(h, rate);
}
std::uint32_t bfknc_get_sampling_rate(BfKncHandle* h, float* rate) {
    return get_rate<BfKncForm>(h, rate);
}
std::uint32_t bfknc_set_channel(BfKncHandle* h, std::uint16_t c) {
    return set_channel<BfKncForm>(h, c);
}
std::uint32_t bfknc_get_channel(BfKncHandle* h, std::uint16_t* c) {
    return get_channel<BfKncForm>(h, c);
}
std::uint32_t bfknc_set_data_length(BfKncHandle* h, std::uint16_t l) {
    return set_length<BfKncForm>(h, l);
}
std::uint32_t bfknc_get_data_length(BfKncHandle* h, std::uint16_t* l) {
    return get_length<BfKncForm>(h, l);
}
std::uint32_t bfknc_get_statistics(BfKncHandle* h, std::uint16_t* count, float* maxima,
                                   std::uint16_t* counters) {
    return get_stats<BfKncForm>(h, count, maxima, counters);
}

}  // namespace soundry::dsp
