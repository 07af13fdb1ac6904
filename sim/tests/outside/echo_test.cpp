// The echo path (a microphone hears a speaker through a synthetic room, also one that plays in
// another process) and the echo-cancel filter on that microphone.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "audio/capture_filter.h"
#include "audio/engine.h"
#include "common/effect_keys.h"
#include "sim/audio.h"
#include "sim/echo_filter.h"
#include "sim/factory.h"
#include "win32/test_support.h"

// Tests the simulated echo path and the echo-cancel filter by playing generated signals on the
// speaker and measuring what the microphone captures. Machine builds the notebook and puts the
// engine on a virtual clock; Stream wraps a render or capture client, and play_and_capture() steps
// the clock one engine period at a time, feeding and draining in between. Levels are compared
// through rms() and db(), delays through onset(). One test has a second process play the sound,
// with both processes set to the same wall time; Filter adds the canceller's settings and an echo
// to Machine.
extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
// 20 ms at 48 frames per millisecond is 960 frames, which is added to an echo's own delay wherever
// an onset is expected.
constexpr unsigned kLagFrames = 20 * 48;  // a microphone with an echo is captured 20 ms late

// A speech-like talker: voiced syllables (a gliding pitch with its harmonics under a falling
// spectrum) and pauses.
struct Speech {
    // The whole signal follows from this seed, so two talkers built with the same seed give
    // identical samples.
    std::uint32_t state;
    double phase = 0, f0 = 140, target = 140;
    int left = 0, length = 1;
    bool voiced = false;
    explicit Speech(std::uint32_t seed) : state(seed) {}
    double uniform() {
        // The multiplication wraps at 32 bits, as unsigned arithmetic does. The lowest 8 bits are
        // dropped and the other 24 are scaled to a number from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    }
    float next() {
        // A new segment begins once the last one is used up. About three in four are voiced and
        // last 0.12 to 0.26 s, or 5760 to 12480 frames; pauses last 0.05 to 0.13 s.
        if (left <= 0) {
            voiced = uniform() > 0.25;
            length = static_cast<int>(kRate * (voiced ? 0.12 + 0.14 * uniform() : 0.05 + 0.08 * uniform()));
            left = length;
            target = 100 + 80 * uniform();
        }
        // Runs from 0 at the segment's first frame to just under 1 at its last. It drives the
        // half-sine envelope below, so a syllable fades in and out without a click.
        const double t = 1.0 - static_cast<double>(left) / length;
        --left;
        if (!voiced) return 0.0f;
        // The pitch covers 0.05 % of the remaining distance each frame, so it takes about 2000
        // frames, or 42 ms, to cover some 63 % of the way.
        f0 += (target - f0) * 0.0005;
        // The phase wraps at a whole number of turns, so every harmonic k * phase continues
        // without a jump.
        phase = std::fmod(phase + 2 * std::numbers::pi * f0 / kRate, 2 * std::numbers::pi * 1000);
        double v = 0;
        // Harmonics stop below 7000 Hz: a pitch of 140 Hz gets 49 of them. The divisor halves a
        // harmonic at 500 Hz and weakens higher ones further.
        for (int k = 1; k * f0 < 7000; ++k) v += std::sin(k * phase) / (1.0 + k * f0 / 500.0);
        return static_cast<float>(0.08 * std::sin(std::numbers::pi * t) * v);
    }
};

struct Tone {
    double hz, amplitude;
    std::uint64_t n = 0;
    // A cosine, so that the first frame is already at full amplitude.
    float next() { return static_cast<float>(amplitude * std::cos(2 * std::numbers::pi * hz * static_cast<double>(n++) / kRate)); }
};

struct White {
    std::uint32_t state;
    float amplitude;
    float next() {
        state = state * 1664525u + 1013904223u;
        // The 24-bit number divided by 2 to the power 23 lies in 0 to 2, so subtracting 1 centres
        // the noise on zero, between minus and plus the amplitude.
        return amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
};

// Needs COM to be initialised on the calling thread. The caller owns the returned reference and
// has to release it.
IMMDevice* endpoint(const std::u16string& id) {
    IMMDeviceEnumerator* e = nullptr;
    IMMDevice* d = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    EXPECT_EQ(e->GetDevice(id.c_str(), &d), S_OK);
    e->Release();
    return d;
}

// A shared-mode stream at the endpoint's mix format (48 kHz float, two channels), one second of
// buffer, fed or drained by the test between engine periods.
class Stream {
public:
    // Failures are recorded with EXPECT, since gtest's fatal assertions cannot be used in a
    // constructor.
    Stream(const std::u16string& id, EDataFlow flow) : flow_(flow) {
        IMMDevice* d = endpoint(id);
        EXPECT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_)), S_OK);
        d->Release();
        WAVEFORMATEX* mix = nullptr;
        EXPECT_EQ(client_->GetMixFormat(&mix), S_OK);
        channels_ = mix->nChannels;
        // The duration is in units of 100 ns, so ten million of them make one second.
        EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10'000'000, 0, mix, nullptr), S_OK);
        // GetMixFormat hands over memory that the caller must free; the channel count was taken
        // from it above.
        CoTaskMemFree(mix);
        // Only the service of the stream's own direction is fetched. The other pointer stays null,
        // which the destructor relies on.
        if (flow == eRender) EXPECT_EQ(client_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render_)), S_OK);
        else EXPECT_EQ(client_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture_)), S_OK);
    }
    ~Stream() {
        client_->Stop();
        if (render_) render_->Release();
        if (capture_) capture_->Release();
        client_->Release();
    }
    void start() { EXPECT_EQ(client_->Start(), S_OK); }
    // Render: tops the buffer up from `source` (mono, to every channel).
    template <class Source>
    void feed(Source& source) {
        UINT32 size = 0, padding = 0;
        client_->GetBufferSize(&size);
        client_->GetCurrentPadding(&padding);
        BYTE* data = nullptr;
        // Padding is what the engine has yet to play, so the difference is the free space: the
        // whole buffer on the first call, then as much as was played since.
        const UINT32 n = size - padding;
        // When the buffer is full the source is not advanced, so the signal continues without
        // losing samples.
        if (n == 0 || FAILED(render_->GetBuffer(n, &data))) return;
        auto* f = reinterpret_cast<float*>(data);
        for (UINT32 i = 0; i < n; ++i) {
            const float v = source.next();
            for (unsigned c = 0; c < channels_; ++c) f[i * channels_ + c] = v;
        }
        render_->ReleaseBuffer(n, 0);
    }
    // Capture: appends channel 0 of every packet waiting.
    void drain(std::vector<float>& out) {
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            // An empty queue is reported with a success code other than S_OK, so testing with
            // FAILED would not end this loop.
            if (capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) return;
            const auto* f = reinterpret_cast<const float*>(data);
            for (UINT32 i = 0; i < frames; ++i) out.push_back(f[i * channels_]);
            capture_->ReleaseBuffer(frames);
        }
    }

private:
    EDataFlow flow_;
    IAudioClient* client_ = nullptr;
    IAudioRenderClient* render_ = nullptr;
    IAudioCaptureClient* capture_ = nullptr;
    unsigned channels_ = 2;
};

// Covers the frames from `from` up to but not including `to`, and needs a range that is not empty,
// as it divides by its length.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(to - from));
}

// For amplitude ratios, hence the factor 20: a half is about -6 dB.
double db(double ratio) { return 20.0 * std::log10(ratio); }

std::string speaker() { return "Realtek Speaker"; }

struct Machine : ::testing::Test {
    win32::testing::TempMachineRoot root;
    std::optional<win32::clock::VirtualClockScope> virtual_time;
    std::u16string mic, spk;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        sim::create_codec_notebook(true);
        mic = *sim::find_endpoint("デジタルマイク向けインテル");
        spk = *sim::find_endpoint("Realtek Speaker");
        // The clock turns virtual only after the notebook is built and the endpoints are found,
        // but before any test opens a stream.
        virtual_time.emplace();
    }
    void TearDown() override {
        virtual_time.reset();
        CoUninitialize();
    }
    // For commands that must succeed. Tests that expect a refusal call sim::run_audio directly,
    // since this helper records any other result as a failure.
    int audio(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int rc = sim::run_audio(args, out, err);
        EXPECT_EQ(rc, 0) << err.str();
        return rc;
    }
    // Plays `source` on the speaker while capturing the microphone for `periods` engine periods
    // (both streams started together); channel 0 of the capture.
    template <class Source>
    std::vector<float> play_and_capture(Source& source, int periods, const std::function<void(int)>& each = {}) {
        Stream render(spk, eRender), capture(mic, eCapture);
        // The buffer is filled before the start, so the very first engine period already has sound
        // to play and the onset can be checked to the frame.
        render.feed(source);
        render.start();
        capture.start();
        std::vector<float> captured;
        for (int p = 0; p < periods; ++p) {
            // The count equals the open streams, two here and one in the tests with a single
            // stream. The clock moves only once both sides are waiting on it.
            win32::clock::wait_until_blocked(2);
            win32::clock::advance_to_next_deadline();
            // Waits again until the period's work is done, so that the feed and the drain below do
            // not race with it.
            win32::clock::wait_until_blocked(2);
            render.feed(source);
            capture.drain(captured);
            // Called after the period has been drained, so a change made here for period p shows
            // from p + 1 on at the earliest.
            if (each) each(p);
        }
        return captured;
    }
};

// The first frame whose magnitude exceeds `level`.
std::size_t onset(const std::vector<float>& x, float level) {
    // The comparison is strict, so a level of 0 finds the first sample that is not zero. If there
    // is none the result is the length, which the test for a removed echo uses.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > level) return i;
    return x.size();
}

TEST_F(Machine, TheMicrophoneHearsTheSpeakerAtTheDelayAndGain) {
    struct Case {
        const char* name;
        bool tone;
        double delay_ms, gain_db;
        const char* tail;  // null: the default
    } cases[] = {
        {"tone, plain delay", true, 5, -6, "0"},
        {"tone, 1 ms", true, 1, 0, "0"},
        {"noise, default room", false, 30, -12, nullptr},
        {"noise, 40 ms room", false, 2, 6, "40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"echo", "デジタルマイク向けインテル", speaker(), std::to_string(c.delay_ms),
                                      std::to_string(c.gain_db)};
        if (c.tail) args.push_back(c.tail);
        ASSERT_EQ(audio(args), 0);
        win32::audio::engine::clear_sink(win32::audio::parse_endpoint_id(spk)->second);
        Tone tone{1000, 0.5};
        White noise{11, 0.5f};
        const std::vector<float> captured = c.tone ? play_and_capture(tone, 60) : play_and_capture(noise, 60);
        // Each engine period delivers 480 frames, 10 ms, so 60 periods give 28800.
        ASSERT_EQ(captured.size(), 60u * 480);
        // For a 5 ms delay this is 960 + 240 = 1200 frames, and for 30 ms it is 960 + 1440 = 2400.
        const auto expected_onset = static_cast<std::size_t>(kLagFrames + std::lround(c.delay_ms * 48));
        EXPECT_EQ(onset(captured, 1e-6f), expected_onset);
        // The level of the source itself: a sine of amplitude 0.5 has an RMS of about 0.354, and
        // evenly spread noise of the same amplitude about 0.289.
        const double played = c.tone ? 0.5 / std::sqrt(2.0) : 0.5 / std::sqrt(3.0);
        // Measuring starts 2400 frames, or 50 ms, after the onset, past the 40 ms tail of the last
        // case, so that the build-up does not lower the result.
        EXPECT_NEAR(db(rms(captured, expected_onset + 2400, captured.size()) / played), c.gain_db, 1.0);
    }
    ASSERT_EQ(audio({"echo", "デジタルマイク向けインテル", "off"}), 0);
    Tone tone{1000, 0.5};
    const std::vector<float> quiet = play_and_capture(tone, 20);
    EXPECT_EQ(onset(quiet, 0.0f), quiet.size()) << "no echo any more";
}

TEST_F(Machine, BadEchoCommandsAreRefused) {
    // Bad numbers and a missing gain give 2, as does a speaker named in the microphone's place. A
    // name that matches no speaker gives 1, also when it belongs to a microphone.
    struct Case {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{"echo", "デジタルマイク向けインテル", speaker(), "1001", "0"}, 2},   // delay beyond a second
        {{"echo", "デジタルマイク向けインテル", speaker(), "5", "21"}, 2},     // gain above +20 dB
        {{"echo", "デジタルマイク向けインテル", speaker(), "5", "0", "501"}, 2},  // tail beyond 500 ms
        {{"echo", "デジタルマイク向けインテル", speaker(), "-1", "0"}, 2},
        {{"echo", "デジタルマイク向けインテル", speaker(), "5"}, 2},
        {{"echo", "デジタルマイク向けインテル", "Realtek Microphone", "5", "0"}, 1},  // not a speaker
        {{"echo", "Realtek Speaker", speaker(), "5", "0"}, 2},  // not a microphone
        {{"echo", "デジタルマイク向けインテル", "nowhere", "5", "0"}, 1},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(sim::run_audio(c.args, out, err), c.rc) << c.args[2] << " " << c.args.back();
    }
    // Reads the microphone's stored settings after the refusals, to show that no command wrote an
    // echo before it failed.
    win32::audio::engine::EndpointConfig config;
    ASSERT_EQ(win32::audio::engine::read_config(win32::audio::parse_endpoint_id(mic)->second, &config), S_OK);
    EXPECT_FALSE(config.echo) << "nothing was stored";
}

// Run in another process by the test below: plays a tone on the speaker from the wall time
// given in SOUNDRY_TEST_WALL_NS.
TEST(EchoHelper, DISABLED_PlaysAToneFromAGivenWallTime) {
    // The DISABLED_ prefix keeps this test out of ordinary runs, where the variable is not set;
    // the test below passes the flag that lets it run.
    const char* wall = std::getenv("SOUNDRY_TEST_WALL_NS");
    ASSERT_NE(wall, nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block ends the stream first and the virtual clock after it, both before COM is
        // uninitialised.
        win32::clock::VirtualClockScope virtual_time;
        // The variable holds decimal nanoseconds, as the parent wrote them from its own clock's
        // count.
        win32::clock::set_system_time(win32::clock::Nanos(std::strtoll(wall, nullptr, 10)));
        Stream render(*sim::find_endpoint("Realtek Speaker"), eRender);
        Tone tone{500, 0.5};
        render.feed(tone);
        render.start();
        // As many periods as the parent captures later, so the tone covers the whole stretch.
        for (int p = 0; p < 60; ++p) {
            win32::clock::advance_when_blocked(1);
            win32::clock::wait_until_blocked(1);
            render.feed(tone);
        }
    }
    CoUninitialize();
}

TEST_F(Machine, TheEchoComesFromASpeakerInAnotherProcess) {
    ASSERT_EQ(audio({"echo", "デジタルマイク向けインテル", speaker(), "5", "-6", "0"}), 0);
    // Taken before the child starts, because both processes set their virtual clocks to this same
    // moment.
    const auto wall = win32::clock::system_time();
    // The other process plays from this wall time on, then ends.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--gtest_filter=EchoHelper.DISABLED_PlaysAToneFromAGivenWallTime",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The null entry added after the loop ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Has to come before the spawn, since the child receives a copy of the environment as it is at
    // that moment.
    ASSERT_EQ(setenv("SOUNDRY_TEST_WALL_NS", std::to_string(wall.count()).c_str(), 1), 0);
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the child's own test report to /dev/null so that it does not mix with this one's; its
    // stderr stays visible.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    // Waiting for the end of the child means that the tone has been played in full before the
    // capture begins. A failed check in the child shows as a non-zero exit status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unsetenv("SOUNDRY_TEST_WALL_NS");

    // This process captures the same stretch of wall time.
    win32::clock::set_system_time(wall);
    Stream capture(mic, eCapture);
    capture.start();
    std::vector<float> captured;
    for (int p = 0; p < 60; ++p) {
        win32::clock::advance_when_blocked(1);
        win32::clock::wait_until_blocked(1);
        capture.drain(captured);
    }
    ASSERT_EQ(captured.size(), 60u * 480);
    // 960 frames of capture lag plus 240 for the 5 ms delay: 1200, the same as when one process
    // does both.
    EXPECT_EQ(onset(captured, 1e-6f), kLagFrames + 5 * 48u);
    EXPECT_NEAR(db(rms(captured, 4800, captured.size()) / (0.5 / std::sqrt(2.0))), -6.0, 1.0);
}

struct Filter : Machine {
    void SetUp() override {
        Machine::SetUp();
        // A fatal failure in the base's SetUp returns only from that function, so it has to be
        // asked for here before the ids are used.
        if (HasFatalFailure()) return;
        // The built-in array's canceller settings, as the factory notebook has them.
        for (const PROPERTYKEY& key : {PKEY_MSY_Generation, PKEY_MSY_Function, PKEY_KWT_MTGMIC_AutoMute,
                                       PKEY_KWT_MTGMIC_LevDet, PKEY_KWT_Parameters_AEC}) {
            const sim::FactoryValue* v = sim::find_factory_value(eCapture, key);
            ASSERT_NE(v, nullptr);
            PROPVARIANT pv;
            PropVariantInit(&pv);
            std::vector<BYTE> bytes;
            // These keys hold either a DWORD or a byte block; any other kind would make std::get
            // throw below.
            if (const auto* word = std::get_if<DWORD>(&v->value)) {
                pv.vt = VT_UI4;
                pv.ulVal = *word;
            } else {
                bytes = std::get<std::vector<BYTE>>(v->value);
                pv.vt = VT_BLOB;
                // The blob points into the vector, which is declared outside the branch so that it
                // lives until the value is written. The memory belongs to the vector, so the
                // variant is not cleared.
                pv.blob = {static_cast<ULONG>(bytes.size()), bytes.data()};
            }
            ASSERT_EQ(win32::audio::write_effect(mic, key, pv, true), S_OK);
        }
        // An echo at full level with a 1 ms delay and the default tail, which each filter test
        // starts from.
        ASSERT_EQ(audio({"echo", "デジタルマイク向けインテル", speaker(), "1", "0"}), 0);
    }
    int filter(const char* op) {
        std::ostringstream out, err;
        const int rc = sim::run_echo_filter({op, "デジタルマイク向けインテル"}, out, err);
        EXPECT_EQ(rc, 0) << err.str();
        return rc;
    }
};

TEST_F(Filter, CancelsTheEchoOfFarEndSpeechAndFollowsItsMute) {
    ASSERT_FALSE(sim::echo_filter_module().empty());
    constexpr int kPeriods = 600;  // 6 s
    // Frame 240000 of 288000. Measuring only the last second gives the filter five seconds to
    // adapt.
    const std::size_t last_second = (kPeriods - 100) * 480;
    Speech far_bypass(3);
    const std::vector<float> bypassed = play_and_capture(far_bypass, kPeriods);
    ASSERT_EQ(bypassed.size(), kPeriods * 480u);
    const double echo = rms(bypassed, last_second, bypassed.size());
    // The echo must be clearly present without the filter, as it is the divisor of the ratio
    // below.
    ASSERT_GT(echo, 0.005);

    ASSERT_EQ(filter("install"), 0);
    win32::audio::engine::clear_sink(win32::audio::parse_endpoint_id(spk)->second);
    // A fresh talker with the same seed repeats the first run's speech, so the two levels differ
    // only by what the filter does.
    Speech far(3);
    std::vector<std::pair<int, std::size_t>> marks;  // period, frames captured after it
    std::vector<float> filtered;
    // Six periods follow the measured stretch, and the mute is exercised in them so that its
    // silence cannot lower the residual.
    filtered = play_and_capture(far, kPeriods + 6, [&](int p) {
        if (p == kPeriods) EXPECT_TRUE(sim::set_echo_filter_muted(true));
        if (p == kPeriods + 3) EXPECT_TRUE(sim::set_echo_filter_muted(false));
    });
    // Stops at the end of period 599, before the first mute takes effect.
    const double residual = rms(filtered, last_second, kPeriods * 480u);
    RecordProperty("cancelled_db", std::to_string(db(residual / echo)));
    // -15 dB means that at most about 18 % of the echo's amplitude may remain.
    EXPECT_LE(db(residual / echo), -15.0) << "echo " << echo << ", residual " << residual;
    // Muted from the next period on, for as long as the mute lasted; then it is heard again.
    const auto period = [&](int p) { return std::vector<float>(filtered.begin() + p * 480, filtered.begin() + (p + 1) * 480); };
    // The mute is set after period 600 was drained and lifted after 603, so periods 601 to 603
    // must be exactly zero and sound may return from 604.
    for (int p = kPeriods + 1; p <= kPeriods + 3; ++p) {
        const auto x = period(p);
        EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; })) << p;
    }
    double after = 0;
    for (int p = kPeriods + 4; p < kPeriods + 6; ++p) after += rms(period(p), 0, 480);
    EXPECT_GT(after, 0.0) << "unmuted";
    ASSERT_EQ(filter("bypass"), 0);
}

// The filter runs on the engine's real-time thread: once it runs, a period allocates nothing
// (the mute file is read every period all the same).
TEST_F(Filter, PeriodsAllocateNothing) {
    void* module = ::dlopen(sim::echo_filter_module().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    // The module exports one entry function, whose table supplies open, process and close for the
    // filter.
    const auto entry = reinterpret_cast<SoundryCaptureFilterEntry>(::dlsym(module, kSoundryCaptureFilterEntry));
    ASSERT_NE(entry, nullptr);
    const SoundryCaptureFilterTable* table = entry();
    // On a thread of its own, as on an engine thread, which has joined no COM apartment.
    std::thread([&] {
        // A fatal assertion here leaves only the lambda, and the join below still takes place.
        void* filter = table->open(mic.c_str(), 48000, 2);
        ASSERT_NE(filter, nullptr);
        Speech near(5), far(3);
        // The microphone's frames are interleaved in two channels, 960 floats, while the far end
        // is mono with 480. Both are allocated before the counting starts.
        std::vector<float> frames(480 * 2), far_end(480);
        const auto period = [&] {
            for (std::size_t i = 0; i < 480; ++i) {
                frames[2 * i] = frames[2 * i + 1] = near.next();
                far_end[i] = far.next();
            }
            table->process(filter, frames.data(), far_end.data(), 480);
        };
        // Three periods run uncounted, so that allocations made on first use do not fail the test.
        for (int p = 0; p < 3; ++p) period();
        {
            // Counts within this block only, which keeps the closing of the filter out of the
            // result.
            const win32::testing::AllocationCount allocations;
            for (int p = 0; p < 40; ++p) period();
            EXPECT_EQ(allocations.count(), 0);
        }
        table->close(filter);
    }).join();
    ::dlclose(module);
}

}  // namespace
