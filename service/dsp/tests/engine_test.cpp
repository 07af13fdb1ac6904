/*
 * Checks the engines from outside, through the open and close functions and the two wrapper
 * classes, and one level down through single channel instances. Most signal tests switch the
 * processing off or make it pass with gain 1, so the output must be the input shifted by a known
 * delay. Others run two instances side by side and ask for equal samples. The global allocation
 * operators are replaced here, which lets tests count allocations or make the nothrow ones fail.
 */
#include "soundry/dsp/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "channel.h"
#include "par_test_support.h"
#include "soundry/dsp/param_block.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts global allocations while counting is switched on.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<bool> g_fail_nothrow{false};  // nothrow allocations fail while set
}  // namespace

// malloc(0) may return null, which would look like a failure here, so a size of 0 asks for one
// byte.
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Only this form obeys g_fail_nothrow, so vectors and the test framework can still allocate
// through the throwing form while a test makes the engine run out of memory. A refused request is
// still counted.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (g_fail_nothrow.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
    return operator new(size, t);
}
// The replaced operators take memory from malloc, so each form of delete must give it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace soundry::dsp {
namespace engine_test {

const std::string kData = SOUNDRY_DSP_DATA_DIR;

// Built on first use and then shared, so a bad parameter file is reported in whichever test asks
// for the block first. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
const BfKncBlock& shipped_bf_block() {
    static const std::unique_ptr<BfKncBlock> block = [] {
        auto b = std::make_unique<BfKncBlock>();
        EXPECT_EQ(build_block(*b, kData + "/bf_knc.par"), 0);
        return b;
    }();
    return *block;
}

// Blocks whose suppressors pass everything with gain 1 (bypass), so a signal runs through the
// filter banks and delay lines unchanged but for their delays.
const KncBlock& pass_block() {
    static const std::unique_ptr<KncBlock> block = [] {
        // Changes a copy, since the built-in block is shared with tests that need its suppressors
        // working.
        auto b = std::make_unique<KncBlock>(builtin_block());
        b->ns_nr.bypass = 1;
        b->pulse.pulse_sup.bypass = 1;
        return b;
    }();
    return *block;
}

const BfKncBlock& pass_bf_block() {
    static const std::unique_ptr<BfKncBlock> block = [] {
        auto b = std::make_unique<BfKncBlock>(shipped_bf_block());
        b->ns_nr.bypass = 1;
        b->pulse.pulse_sup.bypass = 1;
        return b;
    }();
    return *block;
}

// Runs a mono signal (16-bit scale / 32768) through an engine in blocks of L.
template <class Engine>
std::vector<float> run(Engine& engine, const std::vector<float>& x, int L, int C = 1) {
    std::vector<float> out(x.size() * C);
    std::vector<float> buf(static_cast<std::size_t>(L) * C);
    // Only whole blocks are run. Samples after the last whole block are not processed and their
    // output stays 0, so callers with an uneven length must stop comparing before that tail.
    for (std::size_t start = 0; start + L <= x.size(); start += L) {
        for (int i = 0; i < L; ++i) {
            // Each channel gets the same sample, interleaved, and Execute overwrites the buffer
            // with its output.
            for (int c = 0; c < C; ++c) buf[i * C + c] = x[start + i];
        }
        EXPECT_EQ(engine.Execute(buf.data()), kKncOk);
        std::copy(buf.begin(), buf.end(), out.begin() + static_cast<long>(start) * C);
    }
    return out;
}

// The fixed seed makes a run repeatable. The amplitude is a standard deviation, so single samples
// go beyond it.
std::vector<float> noise_signal(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = g(rng);
    return x;
}

// The expected values equal 192 - gcd(L, 192): 441 shares only the factor 3 with 192, giving 189,
// and 480 shares 96, giving 96. With L = 480 the first block completes two frames, 384 samples,
// and the 96 prefilled ones make up the rest. Multiples of 192 need none.
TEST(Engine, PrefillTable) {
    EXPECT_EQ(knc_prefill(1), 191);
    EXPECT_EQ(knc_prefill(192), 0);
    EXPECT_EQ(knc_prefill(441), 189);
    EXPECT_EQ(knc_prefill(480), 96);
    EXPECT_EQ(knc_prefill(384), 0);
}

TEST(Engine, ArgumentCodes) {
    const KncBlock& block = builtin_block();
    // The address of h serves as a non-null value that is only compared, not followed.
    KncHandle* h = reinterpret_cast<KncHandle*>(&h);  // a marker that must stay untouched
    KncHandle* const marker = h;
    EXPECT_EQ(knc_open(nullptr, &block, 48000, 1, 480), kKncBadArgument);
    EXPECT_EQ(knc_open(&h, nullptr, 48000, 1, 480), kKncBadArgument);
    EXPECT_EQ(knc_open(&h, &block, 44099.0f, 1, 480), kKncBadRate);
    // Any ordered comparison with NaN is false, so a check that only looked for rates too low or
    // too high would let it through.
    EXPECT_EQ(knc_open(&h, &block, NAN, 1, 480), kKncBadRate);
    EXPECT_EQ(knc_open(&h, &block, 48000, 5, 480), kKncBadChannels);
    EXPECT_EQ(knc_open(&h, &block, 48000, 0, 480), kKncBadChannels);
    EXPECT_EQ(knc_open(&h, &block, 48000, 1, 0), kKncBadLength);
    EXPECT_EQ(knc_open(&h, &block, 48000, 1, 65535), kKncBadLength);
    EXPECT_EQ(h, marker);

    auto wrong = std::make_unique<KncBlock>(block);
    wrong->tail.version_major = 1;
    // Unlike the argument errors above, a rejected block sets the handle to null.
    EXPECT_EQ(knc_open(&h, wrong.get(), 48000, 1, 480), kKncBadParam);
    EXPECT_EQ(h, nullptr);

    CKeyCancel e;
    ASSERT_EQ(e.Open(&block, 48000, 2, 480), kKncOk);
    // 9 is not a valid setting, so reading back 1 shows that the getter wrote its result, that the
    // path is on by default and that the rejected 2 changed nothing.
    std::uint16_t v = 9;
    EXPECT_EQ(e.SetKeyReductionActive(2), kKncBadArgument);
    EXPECT_EQ(e.GetKeyReductionActive(&v), kKncOk);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(e.GetKeyReductionActive(nullptr), kKncBadArgument);
    EXPECT_EQ(e.SetSamplingRate(44100), kKncOk);
    EXPECT_EQ(e.SetSamplingRate(32000), kKncBadRate);
    float rate = 0;
    // The rate read back is the last accepted one: the refused 32000 must not replace 44100.
    EXPECT_EQ(e.GetSamplingRate(&rate), kKncOk);
    EXPECT_EQ(rate, 44100.0f);
    EXPECT_EQ(e.SetChannel(0), kKncBadChannels);
    EXPECT_EQ(e.SetDataLength(0), kKncBadLength);
    EXPECT_EQ(e.Execute(nullptr), kKncBadArgument);
    EXPECT_EQ(e.SetParam(nullptr), kKncBadArgument);
    EXPECT_EQ(e.SetParam(wrong.get()), kKncBadParam);
    std::uint16_t major = 0, minor = 0;
    EXPECT_EQ(CKeyCancel::GetVersion(&major, &minor), kKncOk);
    // Checks both parts in one number: 4 stands for major 0, minor 4, and 100 below for major 1,
    // minor 0.
    EXPECT_EQ(major * 100 + minor, 4);
    EXPECT_EQ(CKeyCancel::GetVersion(nullptr, &minor), kKncBadArgument);
    EXPECT_EQ(CBeamFormingKeyCancel::GetVersion(&major, &minor), kKncOk);
    EXPECT_EQ(major * 100 + minor, 100);
    std::uint32_t size = 0;
    EXPECT_EQ(CKeyCancel::GetParamSize(&size), kKncOk);
    // Pins the byte size of the block, so a field added, removed or padded differently fails here.
    EXPECT_EQ(size, 15808u);
    EXPECT_EQ(CBeamFormingKeyCancel::GetParamSize(&size), kKncOk);
    EXPECT_EQ(size, 32636u);
    EXPECT_EQ(knc_close(nullptr), kKncBadArgument);
    EXPECT_EQ(e.Close(), kKncOk);
    // Close gives up the handle, so a second Close and a later Execute report a bad argument.
    EXPECT_EQ(e.Close(), kKncBadArgument);
    EXPECT_EQ(e.Execute(nullptr), kKncBadArgument);
}

TEST(Engine, BothPathsOffIsTheIdentityDelayedByThePrefill) {
    const std::vector<float> x = noise_signal(480 * 20, 0.1f, 1);
    CKeyCancel a;
    ASSERT_EQ(a.Open(&builtin_block(), 48000, 1, 480), kKncOk);
    a.SetKeyReductionActive(0);
    a.SetNoiseReductionActive(0);
    const std::vector<float> y = run(a, x, 480);
    // The prefill for blocks of 480 is 96 samples of silence, after which the input follows from
    // its first sample.
    for (int i = 0; i < 96; ++i) EXPECT_EQ(y[i], 0.0f);
    for (std::size_t i = 96; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], x[i - 96]) << i;

    CBeamFormingKeyCancel b;
    ASSERT_EQ(b.Open(&shipped_bf_block(), 48000, 2, 441), kKncOk);
    b.SetKeyReductionActive(0);
    b.SetNoiseReductionActive(0);
    for (int bf_on : {0, 1}) {
        b.SetBeamFormingActive(static_cast<std::uint16_t>(bf_on));
        // A new engine for each setting starts with empty delay lines, so the second pass carries
        // nothing over from the first.
        CBeamFormingKeyCancel fresh;
        ASSERT_EQ(fresh.Open(&shipped_bf_block(), 48000, 2, 441), kKncOk);
        fresh.SetKeyReductionActive(0);
        fresh.SetNoiseReductionActive(0);
        fresh.SetBeamFormingActive(static_cast<std::uint16_t>(bf_on));
        const std::vector<float> z = run(fresh, x, 441, 2);
        // The signal has 9600 samples, of which 21 blocks of 441 cover 9261. Stopping at 9159
        // keeps the comparison inside the part that was run.
        for (std::size_t i = 189; i < x.size() - 441; ++i) {
            // identity filters reproduce m0 within float rounding; off, m0 is passed as it is
            if (bf_on) {
                ASSERT_NEAR(z[i * 2], x[i - 189], 1e-6) << i;
            } else {
                ASSERT_EQ(z[i * 2], x[i - 189]) << i;
            }
            ASSERT_EQ(z[i * 2 + 1], z[i * 2]);
        }
    }
}

// Position of the largest output sample for an impulse (framing delay excluded: L = 192).
template <class Engine>
long impulse_delay(Engine& e, int C) {
    std::vector<float> x(192 * 30, 0.0f);
    // The impulse comes after ten full frames and five samples into the next. The nineteen frames
    // after that leave ample room for the longest expected delay, 576 samples or three frames.
    x[192 * 10 + 5] = 0.5f;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += (i % 7) * 1e-6f;  // keeps frames non-silent
    const std::vector<float> y = run(e, x, 192, C);
    long best = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The strict comparison keeps the first of several equal peaks.
        if (std::fabs(y[i * C]) > std::fabs(y[best * C])) best = static_cast<long>(i);
    }
    return best - (192 * 10 + 5);
}

TEST(Engine, PathDelays) {
    struct Case {
        int key, noise;
        long delay;
    };
    // The delays of the two paths add up: 192 for noise reduction and 384 for key reduction give
    // 576 with both on. Blocks of 192 have no prefill, so nothing else is in the measured value.
    for (const Case& c : {Case{0, 1, 192}, Case{1, 0, 384}, Case{1, 1, 576}}) {
        SCOPED_TRACE(c.key * 10 + c.noise);
        CKeyCancel e;
        ASSERT_EQ(e.Open(&pass_block(), 48000, 1, 192), kKncOk);
        e.SetKeyReductionActive(static_cast<std::uint16_t>(c.key));
        e.SetNoiseReductionActive(static_cast<std::uint16_t>(c.noise));
        EXPECT_EQ(impulse_delay(e, 1), c.delay);
    }
}

TEST(Engine, SilentFramesLeaveTheStateAlone) {
    auto ch = std::unique_ptr<KncChannel, void (*)(KncChannel*)>(knc_channel_new(pass_block()),
                                                                 knc_channel_free);
    auto ref = std::unique_ptr<KncChannel, void (*)(KncChannel*)>(knc_channel_new(pass_block()),
                                                                  knc_channel_free);
    const std::vector<float> x = noise_signal(192 * 8, 300.0f, 4);
    // The output starts at 1 so that the zeros found later must have been written by the call.
    std::vector<float> zero(192, 0.0f), out(192, 1.0f), out2(192);
    for (int f = 0; f < 8; ++f) {
        // Only ch gets a zero frame before each noise frame. If that frame moved any filter or
        // delay line on, the next outputs of ch and ref would differ.
        knc_channel_process(ch.get(), zero.data(), out.data());
        for (float v : out) ASSERT_EQ(v, 0.0f);
        knc_channel_process(ch.get(), x.data() + f * 192, out.data());
        knc_channel_process(ref.get(), x.data() + f * 192, out2.data());
        ASSERT_EQ(out, out2) << f;
    }
    // A frame of negative zeros is silent too; one sample of any other value makes a frame count,
    // however small.
    struct Case {
        float first, sample;
        bool counts;
    };
    // 1e-45f rounds to the smallest positive float, so a test against a threshold, or one that
    // flushes such values to zero, would wrongly call the frame silent.
    for (const Case& c : {Case{-0.0f, -0.0f, false}, Case{0.0f, 1.0f, true},
                          Case{0.0f, -1e-45f, true}, Case{-0.0f, 1e-45f, true}}) {
        SCOPED_TRACE(c.sample);
        auto a = std::unique_ptr<KncChannel, void (*)(KncChannel*)>(knc_channel_new(pass_block()),
                                                                    knc_channel_free);
        auto b = std::unique_ptr<KncChannel, void (*)(KncChannel*)>(knc_channel_new(pass_block()),
                                                                    knc_channel_free);
        std::vector<float> frame(192, c.first);
        frame[100] = c.sample;
        knc_channel_process(a.get(), x.data(), out.data());
        knc_channel_process(b.get(), x.data(), out2.data());
        knc_channel_process(a.get(), frame.data(), out.data());
        // Compares bytes because -0.0f == 0.0f is true: a silent frame must come out with its
        // signs kept.
        if (!c.counts) EXPECT_EQ(std::memcmp(out.data(), frame.data(), sizeof(float) * 192), 0);
        knc_channel_process(a.get(), x.data() + 192, out.data());
        knc_channel_process(b.get(), x.data() + 192, out2.data());
        // Both instances have now had the same two noise frames, and a one extra between them.
        // Their outputs differ only if that extra frame entered the state.
        EXPECT_EQ(out != out2, c.counts);
    }
}

TEST(Engine, BeamformingSilentFrameRule) {
    auto ch = std::unique_ptr<BfKncChannel, void (*)(BfKncChannel*)>(
        bfknc_channel_new(pass_bf_block()), bfknc_channel_free);
    std::vector<float> zero(192, 0.0f), other = noise_signal(192, 300.0f, 5), out(192, 7.0f);
    // Channels 2 and 3 carry noise, yet the output must be 0: silence is judged on the first two
    // channels alone.
    const float* silent[4] = {zero.data(), zero.data(), other.data(), other.data()};
    bfknc_channel_process(ch.get(), silent, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // One non-silent channel of the first two is enough for processing. The last two may be null.
    const float* half[4] = {zero.data(), other.data(), nullptr, nullptr};
    bfknc_channel_process(ch.get(), half, out.data());
    EXPECT_NE(out, zero);  // processed, not copied from channel 0
}

TEST(Engine, FourChannelsGiveFourEqualOutputs) {
    const std::vector<float> x = noise_signal(480 * 10, 0.05f, 6);
    CBeamFormingKeyCancel e;
    ASSERT_EQ(e.Open(&shipped_bf_block(), 48000, 4, 480), kKncOk);
    const std::vector<float> y = run(e, x, 480, 4);
    // Four instances start alike and get the same input, so any difference means that state or
    // samples leak between channels.
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (int c = 1; c < 4; ++c) ASSERT_EQ(y[i * 4 + c], y[i * 4]);
    }
}

TEST(Engine, BeamformingFormWithOneChannelUsesItTwice) {
    const std::vector<float> x = noise_signal(480 * 10, 0.05f, 7);
    CBeamFormingKeyCancel one, two;
    ASSERT_EQ(one.Open(&shipped_bf_block(), 48000, 1, 480), kKncOk);
    ASSERT_EQ(two.Open(&shipped_bf_block(), 48000, 2, 480), kKncOk);
    const std::vector<float> a = run(one, x, 480, 1);
    const std::vector<float> b = run(two, x, 480, 2);
    // The single channel stands in for both microphones, so its output must match a two-channel
    // run on identical inputs to the last bit.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(a[i], b[i * 2]);
}

// Changing the channel count mid-stream: each instance goes on from its own state, so one that
// sat out some frames gives its own output after it comes back. The reference runs one channel
// instance per engine channel on the same frames (blocks of one frame, no FIFO delay).
TEST(Engine, BeamformingChannelCountChangesKeepEachInstancesState) {
    // Room noise with a tone that comes and goes, heard a little later by microphone 1.
    std::vector<float> mic0 = noise_signal(192 * 120, 0.002f, 21);
    std::vector<float> mic1 = noise_signal(192 * 120, 0.002f, 22);
    for (std::size_t t = 0; t < mic0.size(); ++t) {
        // The tone changes level every 2400 samples, or 12.5 frames, so the adaptive state keeps
        // moving and an instance with the wrong history would be noticed.
        const float on = (t / 2400) % 2 ? 0.2f : 0.02f;
        mic0[t] += on * std::sin(0.04f * static_cast<float>(t));
        // A lag of 0.1 radians at 0.04 radians per sample puts microphone 1 behind by 2.5 samples.
        mic1[t] += on * std::sin(0.04f * static_cast<float>(t) - 0.1f);
    }
    CBeamFormingKeyCancel e;
    ASSERT_EQ(e.Open(&shipped_bf_block(), 48000, 2, 192), kKncOk);
    using Instance = std::unique_ptr<BfKncChannel, void (*)(BfKncChannel*)>;
    std::vector<Instance> ref;
    // All four references exist from the start, but each is run only on frames where its channel
    // is active. The fourth, for example, runs on frames 75 to 94 alone.
    for (int c = 0; c < 4; ++c)
        ref.emplace_back(bfknc_channel_new(shipped_bf_block()), bfknc_channel_free);
    // frame at which each channel count starts
    const std::vector<std::pair<int, int>> counts = {{0, 2},  {40, 1}, {55, 3},
                                                     {75, 4}, {95, 2}, {110, 1}};
    std::size_t next = 0;
    int C = 0;
    std::vector<float> buf, a(192), b(192), out(192);
    for (int f = 0; f < 120; ++f) {
        if (next < counts.size() && counts[next].first == f) {
            C = counts[next++].second;
            ASSERT_EQ(e.SetChannel(static_cast<std::uint16_t>(C)), kKncOk);
        }
        buf.assign(192 * static_cast<std::size_t>(C), 0.0f);
        for (int i = 0; i < 192; ++i) {
            // Channel instances work at 16-bit scale. 32768 is a power of two, so scaling up and
            // back is exact for these values and the outputs can be compared with ASSERT_EQ.
            a[i] = mic0[f * 192 + i] * 32768.0f;
            b[i] = mic1[f * 192 + i] * 32768.0f;
            for (int c = 0; c < C; ++c)
                buf[i * C + c] = c == 1 ? mic1[f * 192 + i] : mic0[f * 192 + i];
        }
        ASSERT_EQ(e.Execute(buf.data()), kKncOk);
        // With one channel, microphone 0 fills both inputs, as in the engine.
        const float* refs[4] = {a.data(), C == 1 ? a.data() : b.data(), nullptr, nullptr};
        for (int c = 0; c < C; ++c) {
            bfknc_channel_process(ref[c].get(), refs, out.data());
            for (int i = 0; i < 192; ++i)
                ASSERT_EQ(buf[i * C + c], out[i] / 32768.0f) << "frame " << f << " channel " << c;
        }
    }
}

TEST(Engine, SetParamCopiesAndKeepsTheFraming) {
    const std::vector<float> x = noise_signal(480 * 12, 0.05f, 8);
    CKeyCancel e;
    ASSERT_EQ(e.Open(&builtin_block(), 48000, 1, 480), kKncOk);
    e.SetKeyReductionActive(0);
    e.SetNoiseReductionActive(0);
    auto other = std::make_unique<KncBlock>(builtin_block());
    other->tail.paramID = 77;
    std::vector<float> buf(480);
    std::vector<float> y;
    for (int b = 0; b < 12; ++b) {
        std::copy_n(x.begin() + b * 480, 480, buf.begin());
        if (b == 5) {
            ASSERT_EQ(e.SetParam(other.get()), kKncOk);
            // Were the engine to keep a pointer instead of a copy, the remaining blocks and the ID
            // read below would work on these overwritten bytes.
            std::memset(other.get(), 0xAB, sizeof(KncBlock));  // the caller reuses its buffer
        }
        e.Execute(buf.data());
        y.insert(y.end(), buf.begin(), buf.end());
    }
    std::uint16_t id = 0;
    EXPECT_EQ(e.GetParamID(&id), kKncOk);
    EXPECT_EQ(id, 77);
    // The stream runs on across the change without a gap.
    for (std::size_t i = 96; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], x[i - 96]) << i;
}

TEST(Engine, SetDataLengthRestartsTheFraming) {
    CKeyCancel e;
    ASSERT_EQ(e.Open(&builtin_block(), 48000, 1, 480), kKncOk);
    ASSERT_EQ(e.SetDataLength(441), kKncOk);
    std::uint16_t L = 0;
    e.GetDataLength(&L);
    EXPECT_EQ(L, 441);
    e.SetKeyReductionActive(0);
    e.SetNoiseReductionActive(0);
    const std::vector<float> x = noise_signal(441 * 10, 0.05f, 9);
    const std::vector<float> y = run(e, x, 441);
    // The offset is now 189, the prefill for 441, where the length given to Open had 96.
    for (std::size_t i = 189; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], x[i - 189]);
}

TEST(Engine, FailedSetDataLengthKeepsTheEngine) {
    CKeyCancel e;
    ASSERT_EQ(e.Open(&builtin_block(), 48000, 1, 480), kKncOk);
    e.SetKeyReductionActive(0);
    e.SetNoiseReductionActive(0);
    // The new length has to be refused before anything of the old framing is given up. The length,
    // the handle and the 96-sample delay checked below must all be those of the engine as opened.
    g_fail_nothrow = true;
    const std::uint32_t r = e.SetDataLength(960);
    g_fail_nothrow = false;
    EXPECT_EQ(r, kKncNoMemory);
    ASSERT_NE(e.handle(), nullptr);
    std::uint16_t L = 0;
    EXPECT_EQ(e.GetDataLength(&L), kKncOk);
    EXPECT_EQ(L, 480);
    const std::vector<float> x = noise_signal(480 * 6, 0.05f, 12);
    const std::vector<float> y = run(e, x, 480);
    for (std::size_t i = 96; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], x[i - 96]);

    g_fail_nothrow = true;
    KncHandle* h = nullptr;
    EXPECT_EQ(knc_open(&h, &builtin_block(), 48000, 1, 480), kKncNoMemory);
    g_fail_nothrow = false;
    EXPECT_EQ(h, nullptr);
}

TEST(Engine, StatisticsListTwoGroups) {
    CKeyCancel e;
    ASSERT_EQ(e.Open(&builtin_block(), 48000, 1, 480), kKncOk);
    std::vector<float> buf = noise_signal(480, 0.05f, 10);
    e.Execute(buf.data());
    std::uint16_t count = 0, counters[3] = {};
    float maxima[3] = {};
    EXPECT_EQ(e.GetStatistics(&count, maxima, counters), kKncOk);
    EXPECT_EQ(count, 2);
    EXPECT_GT(maxima[0], 0.0f);
    CBeamFormingKeyCancel b;
    ASSERT_EQ(b.Open(&shipped_bf_block(), 48000, 2, 480), kKncOk);
    // This engine has not run a block yet, so the group count does not depend on processing.
    EXPECT_EQ(b.GetStatistics(&count, maxima, counters), kKncOk);
    EXPECT_EQ(count, 2);
    // A null channel is answered with 1 instead of being followed.
    EXPECT_EQ(knc_channel_statistics(nullptr, &count, maxima, counters), 1);
}

TEST(Engine, ExecuteAllocatesNothing) {
    CKeyCancel a;
    CBeamFormingKeyCancel b;
    ASSERT_EQ(a.Open(&builtin_block(), 48000, 2, 480), kKncOk);
    ASSERT_EQ(b.Open(&shipped_bf_block(), 48000, 2, 480), kKncOk);
    std::vector<float> buf = noise_signal(960, 0.05f, 11);
    // Counting covers only the Execute calls; opening the engines and making the buffer may
    // allocate. Memory taken straight from malloc is not seen by this count.
    g_allocations = 0;
    g_counting = true;
    // Several rounds matter because blocks of 480 complete two frames on one call and three on the
    // next, so both cases are covered.
    for (int i = 0; i < 5; ++i) {
        a.Execute(buf.data());
        b.Execute(buf.data());
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace engine_test
}  // namespace soundry::dsp
