/*
 * Drives the speech enhancement front end through its life: open, set, run, process blocks, change
 * the model, stop and close. A virtual clock holds the model thread in its waits, so a test
 * decides when that thread sees new input and can fill or drain the queues to an exact block. A
 * second engine with the same settings, the twin, is fed the same blocks and predicts what reaches
 * the model. Results are compared as plain numbers: 0 is success, 101 an input overflow, 102 an
 * output underrun and 105 busy. The last tests check the log's lines and the report of a failed
 * Execute.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "ai_test_support.h"
#include "soundry/ai/ai_log.h"
#include "soundry/ai/ai_speech_enhance.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "win32/clock.h"
#include "win32/fault.h"
#include "win32/test_support.h"

namespace soundry::ai {
namespace {

using testing::db;
using testing::measure;
using testing::sine;

// The block is built from its data file on first use and then shared by all tests, so it must stay
// unchanged; a test that needs a damaged block makes its own copy. The static owner keeps the
// reference valid until the program ends.
const dsp::BfKncBlock& bf_block() {
    static const auto block = [] {
        auto b = std::make_unique<dsp::BfKncBlock>();
        dsp::build_block(*b, SOUNDRY_DSP_DATA_DIR "/bf_knc.par");
        return b;
    }();
    return *block;
}
// The front end takes the parameter block as 16-bit words, so the tests also address its fields by
// word index.
const std::uint16_t* bf_words() { return reinterpret_cast<const std::uint16_t*>(&bf_block()); }

// The Windows name of the folder that the fixture creates under its temporary root. It ends in a
// backslash because file names are appended directly.
constexpr const char* kModelDir = "C:\\Windows\\System32\\MarlowSyDriver\\";

// Gives each test a temporary machine root with two model files, a virtual clock and a front end
// that is still closed.
class FrontEndTest : public ::testing::Test {
protected:
    FrontEndTest() {
        std::filesystem::create_directories(models_);
        write_model("gain2.bin", 2.0f);
        write_model("gain3.bin", 3.0f);
    }

    // Writes a model into the driver folder; returns its Windows path.
    std::string write_model(const std::string& name, float gain) {
        testing::write_model_file(models_ / name, testing::gain_model(gain));
        return path(name);
    }
    static std::string path(const std::string& name) { return kModelDir + name; }
    // The file name of the live model.
    std::string live_model() {
        // Takes what follows the last backslash. Without one, rfind gives npos, and npos + 1 wraps
        // to 0, so the whole name is returned.
        const std::string file = ai_.Engine().ModelFile();
        return file.substr(file.rfind('\\') + 1);
    }

    // Opens with gain2.bin and two channels; the block length is 10 ms, 480 samples at 48 kHz.
    // With no reserves the input queue holds 5 blocks and the output queue starts with 10 blocks
    // of silence; a reserve of 100 ms adds 10 blocks to its queue.
    std::int16_t open(float in_ms = 0.0f, float out_ms = 0.0f, float rate = 48000.0f) {
        return ai_.Open(bf_words(), path("gain2.bin").c_str(), rate, 2,
                        static_cast<std::uint16_t>(rate / 100), in_ms, out_ms);
    }
    // The live engine with every stage off, so that a twin engine predicts its output.
    void stages_off(dsp::CBeamFormingKeyCancel* twin = nullptr) {
        // A failed ASSERT returns from this helper alone, and the calling test goes on. The twin
        // is opened here for 48 kHz, two channels and 480 samples, so it can predict only a front
        // end opened the same way.
        ASSERT_EQ(ai_.SetBeamFormingActive(0), 0);
        ASSERT_EQ(ai_.SetKeyReductionActive(0), 0);
        ASSERT_EQ(ai_.SetNoiseReductionActive(0), 0);
        if (twin) {
            ASSERT_EQ(twin->Open(&bf_block(), 48000.0f, 2, 480), 0u);
            twin->SetBeamFormingActive(0);
            twin->SetKeyReductionActive(0);
            twin->SetNoiseReductionActive(0);
        }
    }
    // Starts the model thread and waits until it waits for input.
    void run() {
        ASSERT_EQ(ai_.Run(), 0);
        // Once the model thread is blocked, it has reached its wait for input. A test that moved
        // the clock earlier could not tell which of the thread's waits it had ended.
        win32::clock::wait_until_blocked(1);
    }
    // One block through Execute; then the model thread looks at its input once.
    std::int16_t step(std::vector<float>& block) {
        // The order matters. Execute queues the block, the clock then ends the model thread's
        // wait, and the last call returns when the thread has dealt with its input and waits
        // again. Any output it made is queued by then, so the next step finds a settled state.
        const std::int16_t r = ai_.Execute(block.data());
        win32::clock::advance_when_blocked(1);
        win32::clock::wait_until_blocked(1);
        return r;
    }
    // A model change on another thread, driven through its 50 ms drain wait.
    std::int16_t change_model(const std::string& file) {
        // SetAIModel waits on the virtual clock, so it needs a thread of its own while this one
        // moves the time. With the engine running two threads must be blocked, the model thread
        // and the drain wait; otherwise just the latter.
        auto done = std::async(std::launch::async, [&] { return ai_.SetAIModel(file.c_str()); });
        win32::clock::wait_until_blocked(ai_.Engine().IsRunning() ? 2 : 1);
        win32::clock::advance(std::chrono::milliseconds(50));
        const std::int16_t r = done.get();
        // A running engine has its model thread going again after the change, also after a refused
        // one; waiting for it here lets the next step count on one blocked thread.
        if (ai_.Engine().IsRunning()) win32::clock::wait_until_blocked(1);
        return r;
    }
    // Stereo blocks of a 1 kHz tone with amplitudes a (left) and b (right).
    static std::vector<float> stereo_block(std::size_t index, float a, float b,
                                           std::size_t frames = 480, double rate = 48000.0) {
        // The start offset keeps the phase continuous from block to block: block 3 begins at
        // sample 1440 of the tone. Joined blocks can therefore be measured as one signal.
        const auto tone = sine(1000.0, rate, frames, 1.0, index * frames);
        std::vector<float> block(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            block[2 * i] = a * tone[i];
            block[2 * i + 1] = b * tone[i];
        }
        return block;
    }
    static std::vector<float> channel(const std::vector<float>& block, int c) {
        std::vector<float> out(block.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = block[2 * i + c];
        return out;
    }

    // The order of these members matters. The root comes first because models_ is derived from it,
    // and the front end comes last so that it is destroyed first, while the clock and the folder
    // still exist.
    win32::testing::TempMachineRoot root_;
    win32::clock::VirtualClockScope clock_;
    std::filesystem::path models_ = root_.path() / "system" / "MarlowSyDriver";
    CAISpeechEnhance ai_;
};

TEST_F(FrontEndTest, VersionAndParameterSizeNeedNoOpening) {
    std::uint16_t major = 0, minor = 0;
    EXPECT_EQ(ai_.GetVersion(&major, &minor), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 7);
    // Each pointer is tested alone, which shows that one valid pointer does not make up for a null
    // one.
    EXPECT_EQ(ai_.GetVersion(nullptr, &minor), 6);
    EXPECT_EQ(ai_.GetVersion(&major, nullptr), 6);
    std::uint32_t size = 0;
    EXPECT_EQ(ai_.GetParamSize(&size), 0);
    EXPECT_EQ(size, 32636u);
    EXPECT_EQ(ai_.GetParamSize(nullptr), 6);
}

TEST_F(FrontEndTest, EveryOtherCallOnAClosedFrontEndIsRefused) {
    std::uint16_t u = 0;
    float f = 0.0f;
    char id[16];
    float block[960] = {};
    // The arguments are ones an open front end would accept, so the result 5 comes from the closed
    // state and not from a check of the arguments. Close is kept out of the table because it
    // answers 14.
    const std::vector<std::pair<const char*, std::function<std::int16_t()>>> calls = {
        {"Run", [&] { return ai_.Run(); }},
        {"Stop", [&] { return ai_.Stop(); }},
        {"Execute", [&] { return ai_.Execute(block); }},
        {"ResetBuffer", [&] { return ai_.ResetBuffer(); }},
        {"SetAIModel", [&] { return ai_.SetAIModel(path("gain3.bin").c_str()); }},
        {"GetAIModelID", [&] { return ai_.GetAIModelID(id, sizeof id); }},
        {"SetAISpeechEnhanceActive", [&] { return ai_.SetAISpeechEnhanceActive(1); }},
        {"GetAISpeechEnhanceActive", [&] { return ai_.GetAISpeechEnhanceActive(&u); }},
        {"SetAISpeechEnhanceStrength", [&] { return ai_.SetAISpeechEnhanceStrength(0.5f); }},
        {"GetAISpeechEnhanceStrength", [&] { return ai_.GetAISpeechEnhanceStrength(&f); }},
        {"SetBeamFormingActive", [&] { return ai_.SetBeamFormingActive(1); }},
        {"GetBeamFormingActive", [&] { return ai_.GetBeamFormingActive(&u); }},
        {"SetKeyReductionActive", [&] { return ai_.SetKeyReductionActive(1); }},
        {"GetKeyReductionActive", [&] { return ai_.GetKeyReductionActive(&u); }},
        {"SetNoiseReductionActive", [&] { return ai_.SetNoiseReductionActive(1); }},
        {"GetNoiseReductionActive", [&] { return ai_.GetNoiseReductionActive(&u); }},
        {"SetChannel", [&] { return ai_.SetChannel(2); }},
        {"GetChannel", [&] { return ai_.GetChannel(&u); }},
        {"SetDataLength", [&] { return ai_.SetDataLength(480); }},
        {"GetDataLength", [&] { return ai_.GetDataLength(&u); }},
        {"SetSamplingRate", [&] { return ai_.SetSamplingRate(48000.0f); }},
        {"GetSamplingRate", [&] { return ai_.GetSamplingRate(&f); }},
        {"SetParam", [&] { return ai_.SetParam(bf_words()); }},
        {"GetParamID", [&] { return ai_.GetParamID(&u); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), 5) << name;
    EXPECT_EQ(ai_.Close(), 14);
    // The same after an opening and a closing.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ai_.Close(), 0);
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), 5) << name;
    EXPECT_EQ(ai_.Close(), 14);
}

TEST_F(FrontEndTest, OpenChecksInOrder) {
    std::vector<std::uint16_t> refused(bf_words(), bf_words() + sizeof(dsp::BfKncBlock) / 2);
    // Clearing this one word is enough for the engine to refuse the block. It is done in a copy
    // because the original is shared.
    refused[16315] = 0;
    const std::string gain2 = path("gain2.bin"), broken = path("broken.bin"),
                      absent = path("absent.bin");
    { std::ofstream(models_ / "broken.bin", std::ios::binary) << "LSMC-truncated"; }
    // One row of arguments for Open and the result expected from it.
    struct Case {
        const char* name;
        const std::uint16_t* block;
        const char* model;
        float rate;
        std::uint16_t channels, length;
        float in_ms, out_ms;
        std::int16_t result;
    };
    // Most rows break several rules at once, so the result shows which check comes first. With a
    // rate of 32000, no channels, no length and a negative reserve, the result 3 puts the rate
    // ahead of the rest. The rows share one front end: each refusal has to leave it closed for the
    // next row, and the last row depends on the good one before it.
    const Case cases[] = {
        {"no block before a bad rate", nullptr, gain2.c_str(), 1.0f, 0, 0, -1.0f, 0.0f, 6},
        {"no model", bf_words(), nullptr, 48000.0f, 2, 480, 20.0f, 20.0f, 6},
        {"rate before channels", bf_words(), gain2.c_str(), 32000.0f, 0, 0, -1.0f, 0.0f, 3},
        {"channels before length", bf_words(), gain2.c_str(), 44100.0f, 5, 0, 20.0f, 20.0f, 4},
        {"no channels", bf_words(), gain2.c_str(), 48000.0f, 0, 480, 20.0f, 20.0f, 4},
        {"length before reserves", bf_words(), gain2.c_str(), 48000.0f, 2, 0, -1.0f, 0.0f, 7},
        {"negative out reserve", bf_words(), gain2.c_str(), 48000.0f, 2, 480, 20.0f, -0.5f, 7},
        {"reserve not a number", bf_words(), gain2.c_str(), 48000.0f, 2, 480, std::nanf(""), 20.0f,
         7},
        {"block refused by the engine", refused.data(), gain2.c_str(), 48000.0f, 2, 480, 20.0f,
         20.0f, 2},
        {"model file missing", bf_words(), absent.c_str(), 48000.0f, 2, 480, 20.0f, 20.0f, 8},
        {"model file truncated", bf_words(), broken.c_str(), 48000.0f, 2, 480, 20.0f, 20.0f, 8},
        {"good", bf_words(), gain2.c_str(), 44100.0f, 4, 441, 20.0f, 20.0f, 0},
        {"already open before anything", nullptr, nullptr, 1.0f, 0, 0, -1.0f, -1.0f, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ai_.Open(c.block, c.model, c.rate, c.channels, c.length, c.in_ms, c.out_ms),
                  c.result)
            << c.name;
        // Result 13 counts as open because the previous row's opening is still in force; the
        // refused call must not disturb it.
        EXPECT_EQ(ai_.Engine().IsOpen(), c.result == 0 || c.result == 13) << c.name;
    }
    char id[32];
    EXPECT_EQ(ai_.GetAIModelID(id, sizeof id), 0);
    EXPECT_STREQ(id, "20231004");  // the container's version
    EXPECT_EQ(live_model(), "gain2.bin");
}

// The refusals tell the states apart: 20 is not running, 19 is running and 14 is not open. Close
// is refused while running, so Stop has to come first.
TEST_F(FrontEndTest, RunStopCloseRules) {
    ASSERT_EQ(open(), 0);
    float block[960] = {};
    EXPECT_EQ(ai_.Stop(), 20);
    EXPECT_EQ(ai_.Execute(block), 20);
    run();
    EXPECT_EQ(ai_.Run(), 19);
    EXPECT_EQ(ai_.Close(), 19);
    EXPECT_EQ(ai_.Execute(nullptr), 6);
    EXPECT_EQ(ai_.Stop(), 0);
    EXPECT_EQ(ai_.Stop(), 20);
    EXPECT_EQ(ai_.Close(), 0);
    EXPECT_EQ(ai_.Close(), 14);
}

TEST_F(FrontEndTest, AFailedThreadStartLeavesTheFrontEndOpenAndStopped) {
    ASSERT_EQ(open(), 0);
    win32::fault::Scope faults;
    // The failure hits one thread creation, so the second start below goes through. In between,
    // the front end must behave as one that was opened but never run.
    win32::fault::inject("CreateThread", 1, 8 /* ERROR_NOT_ENOUGH_MEMORY */);
    EXPECT_EQ(ai_.Run(), 1);
    EXPECT_FALSE(ai_.Engine().IsRunning());
    float block[960] = {};
    EXPECT_EQ(ai_.Execute(block), 20);
    run();  // the next start works
    EXPECT_EQ(ai_.Stop(), 0);
}

TEST_F(FrontEndTest, TwoChannelsGetTheEnhancedAverage) {
    ASSERT_EQ(open(), 0);  // input queue: 5 blocks; output queue: 10 blocks of silence
    dsp::CBeamFormingKeyCancel twin;
    stages_off(&twin);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceStrength(1.0f), 0);
    run();
    std::vector<float> left, right, mono;
    for (std::size_t k = 0; k < 30; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f);
        // The twin works on a copy, because Execute overwrites the block with the enhanced sound.
        // The mean of the twin's two channels is what the model is given.
        std::vector<float> expect = block;
        twin.Execute(expect.data());
        ASSERT_EQ(step(block), 0) << k;
        for (std::size_t i = 0; i < 480; ++i) {
            ASSERT_EQ(block[2 * i], block[2 * i + 1]) << k << " " << i;  // both channels alike
            if (k < 10) ASSERT_EQ(block[2 * i], 0.0f);  // the output queue's silence
            mono.push_back((expect[2 * i] + expect[2 * i + 1]) / 2.0f);
        }
        const auto l = channel(block, 0);
        left.insert(left.end(), l.begin(), l.end());
    }
    // Block k carries the model's output (gain 2) of input block k - 10.
    const auto out = measure(left, 1000.0, 48000.0, 480 * 15, 480 * 30);
    // Output blocks 15 to 29 answer input blocks 5 to 19, ten blocks earlier. Both windows hold
    // 7200 samples, 150 whole periods of 48, and amplitudes are compared, so a delay within the
    // window does no harm.
    const auto in = measure(mono, 1000.0, 48000.0, 480 * 5, 480 * 20);
    EXPECT_NEAR(db(out.amplitude / (2.0 * in.amplitude)), 0.0, 0.6);
}

TEST_F(FrontEndTest, AShortOutputQueueLeavesTheAverageAndWarns) {
    // The larger input reserve takes all 12 blocks without a reader. With the usual 5 blocks,
    // overflow warnings would mix with the underrun this test is after.
    ASSERT_EQ(open(100.0f, 0.0f), 0);  // input: 15 blocks; output: 10 blocks of silence
    dsp::CBeamFormingKeyCancel twin;
    stages_off(&twin);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    // The model thread is never let run: the output queue runs dry after ten blocks.
    for (std::size_t k = 0; k < 12; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f);
        std::vector<float> expect = block;
        twin.Execute(expect.data());
        // Execute is called without moving the clock, so the model thread stays in its wait and
        // adds no output.
        const std::int16_t r = ai_.Execute(block.data());
        EXPECT_EQ(r, k < 10 ? 0 : 102) << k;
        if (k >= 10)
            for (std::size_t i = 0; i < 480; ++i) {
                // On an underrun the caller still gets sound: the engine's output averaged into
                // both channels. The twin's values are averaged in the same way, so exact equality
                // is required.
                const float average = (expect[2 * i] + expect[2 * i + 1]) / 2.0f;
                ASSERT_EQ(block[2 * i], average) << i;
                ASSERT_EQ(block[2 * i + 1], average) << i;
            }
    }
}

TEST_F(FrontEndTest, AFullInputQueueWarnsOfOverflow) {
    // The 20 blocks of silence outlast the 7 calls, so an underrun cannot hide the overflow.
    // Blocks 0 to 4 fill the input queue, and block 5 is the first to give 101.
    ASSERT_EQ(open(0.0f, 100.0f), 0);  // input: 5 blocks; output: 20 blocks of silence
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    for (std::size_t k = 0; k < 7; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f);
        EXPECT_EQ(ai_.Execute(block.data()), k < 5 ? 0 : 101) << k;
    }
}

TEST_F(FrontEndTest, AModelChangeMakesExecuteBusyWithTheBlockUntouched) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    auto done =
        std::async(std::launch::async, [&] { return ai_.SetAIModel(path("gain3.bin").c_str()); });
    win32::clock::wait_until_blocked(2);  // the model thread and the drain wait
    std::vector<float> block = stereo_block(0, 0.3f, 0.1f);
    const std::vector<float> before = block;
    // The drain wait is in progress here, and Execute returns at once instead of waiting for it.
    EXPECT_EQ(ai_.Execute(block.data()), 105);
    EXPECT_EQ(block, before);
    // Without this advance, done.get() would never return. The checks above are EXPECTs for the
    // same reason: leaving the test early would block in the future's destructor, with nobody
    // moving the clock.
    win32::clock::advance(std::chrono::milliseconds(50));
    EXPECT_EQ(done.get(), 0);
}

TEST_F(FrontEndTest, SwitchedOffTheBlockIsTheEngineOnlyAndTheQueuesEmpty) {
    ASSERT_EQ(open(), 0);
    dsp::CBeamFormingKeyCancel twin;
    stages_off(&twin);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f), ignored = block;
        // The twin's result is not needed, but it has to see these blocks to keep its state equal
        // to the live engine's for the exact comparison later.
        twin.Execute(ignored.data());
        step(block);
    }
    // The model reads its frames as they come; a block it has not taken yet is dropped.
    std::vector<float> samples(480, 0.1f);
    // Pushed straight into the queue with the clock at rest, so the model thread cannot have taken
    // it when the enhancement is switched off.
    ASSERT_EQ(ai_.Engine().InputQueue()->PushData(samples.data(), 480), 480u);
    EXPECT_EQ(ai_.Engine().InputQueue()->GetDataLength(), 480u);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(0), 0);
    for (std::size_t k = 3; k < 8; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f), expect = block;
        twin.Execute(expect.data());
        EXPECT_EQ(step(block), 0);
        EXPECT_EQ(block, expect) << k;
    }
    EXPECT_EQ(ai_.Engine().InputQueue()->GetDataLength(), 0u);
    // The output queue is back to its ten blocks of 480 silent samples, so switching the
    // enhancement on again would start with the same delay as after opening.
    EXPECT_EQ(ai_.Engine().OutputQueue()->GetDataLength(), 4800u);  // silence only
}

TEST_F(FrontEndTest, StrengthRangeAndAStrengthSetWhileRunningReachesTheNextStep) {
    ASSERT_EQ(open(), 0);
    // Both ends of the range from 0 to 1 are accepted. A NaN needs its own row: comparisons with
    // it are false, so a test for values below 0 or above 1 would let it through.
    stages_off();
    for (auto [strength, result] :
         {std::pair{0.0f, 0}, {1.0f, 0}, {-0.01f, 6}, {1.01f, 6}, {std::nanf(""), 6}})
        EXPECT_EQ(ai_.SetAISpeechEnhanceStrength(strength), result) << strength;
    ASSERT_EQ(ai_.SetAISpeechEnhanceStrength(0.0f), 0);  // gain 2 blended away: the input as it is
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    std::vector<float> out;
    for (std::size_t k = 0; k < 30; ++k) {
        if (k == 5) {
            // The first step (input blocks 0 to 4) is done and the second waits for its input: the
            // new value reaches the step after it.
            ASSERT_EQ(ai_.SetAISpeechEnhanceStrength(1.0f), 0);
            float f = 0.0f;
            ASSERT_EQ(ai_.GetAISpeechEnhanceStrength(&f), 0);
            EXPECT_EQ(f, 1.0f);
        }
        std::vector<float> block = stereo_block(k, 0.2f, 0.2f);
        ASSERT_EQ(step(block), 0);
        const auto l = channel(block, 0);
        out.insert(out.end(), l.begin(), l.end());
    }
    // Output blocks 10 to 14 carry the first step, 15 to 19 the second, 20 to 24 the third.
    const double first = measure(out, 1000.0, 48000.0, 480 * 11, 480 * 14).amplitude;
    const double second = measure(out, 1000.0, 48000.0, 480 * 16, 480 * 19).amplitude;
    const double third = measure(out, 1000.0, 48000.0, 480 * 21, 480 * 24).amplitude;
    // Each step makes five output blocks, of which the middle three are measured, away from the
    // change between steps. The second step had begun before the setting changed and keeps
    // strength 0. The third has gain 2 in full, twice the first or about 6.02 dB.
    EXPECT_NEAR(db(second / first), 0.0, 0.1);
    EXPECT_NEAR(db(third / first), db(2.0), 0.1);
    EXPECT_EQ(ai_.Stop(), 0);
    // The strength belongs to the front end and not to the run, so it can still be read after
    // Stop.
    float f = 0.0f;
    ASSERT_EQ(ai_.GetAISpeechEnhanceStrength(&f), 0);
    EXPECT_EQ(f, 1.0f);
}

TEST_F(FrontEndTest, SetAIModelRefusalsLeaveTheModelAndTheActiveStateAlone) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    { std::ofstream(models_ / "short.bin", std::ios::binary) << "LS"; }
    { std::ofstream(models_ / "corrupt.bin", std::ios::binary) << std::string(64, 'x'); }
    run();
    // These refusals come before the drain wait, which is why they can be called directly: a call
    // that waited here would block the one thread that moves the clock. A missing file gives 9,
    // although Open answers 8 for it.
    EXPECT_EQ(ai_.SetAIModel(nullptr), 6);
    EXPECT_EQ(ai_.SetAIModel(path("absent.bin").c_str()), 9);
    EXPECT_EQ(ai_.SetAIModel("C:\\Windows\\System32\\MarlowSyDriver"),
              8);  // a folder reads nothing
    EXPECT_EQ(ai_.SetAIModel(path("short.bin").c_str()), 8);
    // The 64-byte file passes the first checks and is refused after the drain wait, so it needs
    // the helper. By then the processing was already held up, and the old model, the active state
    // and the thread must all come back.
    EXPECT_EQ(change_model(path("corrupt.bin")), 8);
    EXPECT_EQ(live_model(), "gain2.bin");
    std::uint16_t active = 0;
    ASSERT_EQ(ai_.GetAISpeechEnhanceActive(&active), 0);
    EXPECT_EQ(active, 1);
    EXPECT_TRUE(ai_.Engine().IsRunning());
    std::vector<float> block = stereo_block(0, 0.3f, 0.1f);
    EXPECT_EQ(step(block), 0);
}

TEST_F(FrontEndTest, AGoodModelFileResumesWithThePreviousActiveState) {
    ASSERT_EQ(open(), 0);
    // The first round goes to gain3.bin and the second back to gain2.bin, so each change replaces
    // the live model with a different one.
    for (std::uint16_t active : {1, 0}) {
        ASSERT_EQ(ai_.SetAISpeechEnhanceActive(active), 0);
        run();
        ASSERT_EQ(change_model(path(active ? "gain3.bin" : "gain2.bin")), 0);
        EXPECT_EQ(live_model(), active ? "gain3.bin" : "gain2.bin");
        // 9 is no valid state, so a getter that reported success without writing would be noticed.
        std::uint16_t now = 9;
        ASSERT_EQ(ai_.GetAISpeechEnhanceActive(&now), 0);
        EXPECT_EQ(now, active);
        EXPECT_TRUE(ai_.Engine().IsRunning());
        std::vector<float> block = stereo_block(0, 0.3f, 0.1f);
        EXPECT_EQ(step(block), 0);
        ASSERT_EQ(ai_.Stop(), 0);
    }
    // Not running: the model changes and nothing starts.
    ASSERT_EQ(change_model(path("gain3.bin")), 0);
    EXPECT_FALSE(ai_.Engine().IsRunning());
}

TEST_F(FrontEndTest, AnInputQueueThatDoesNotDrainTimesOut) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    // Not running: no model thread reads the queue.
    auto done =
        std::async(std::launch::async, [&] { return ai_.SetAIModel(path("gain3.bin").c_str()); });
    // The block is pushed once SetAIModel is in its drain wait, so it arrives while the queue is
    // being watched.
    win32::clock::wait_until_blocked(1);
    std::vector<float> samples(480, 0.1f);
    ASSERT_EQ(ai_.Engine().InputQueue()->PushData(samples.data(), 480),
              480u);  // one block stays queued
    // 60 waits of 50 ms make 3 seconds. Each advance has to meet a blocked thread to end exactly
    // one wait, and the count must match: with fewer advances done.get() would hang, with more the
    // loop itself would.
    for (int i = 0; i < 60; ++i) {
        win32::clock::wait_until_blocked(1);
        win32::clock::advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(done.get(), 18);
    // A timeout changes nothing: the old model stays live and the enhancement is active again.
    EXPECT_EQ(live_model(), "gain2.bin");
    std::uint16_t active = 0;
    ASSERT_EQ(ai_.GetAISpeechEnhanceActive(&active), 0);
    EXPECT_EQ(active, 1);
}

TEST_F(FrontEndTest, TwoHundredModelChangesWhileRunning) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    for (int i = 0; i < 200; ++i) {
        std::vector<float> block = stereo_block(i, 0.3f, 0.1f);
        const std::int16_t r = step(block);
        // The queues may warn around a change, so 101 and 102 are allowed. Busy is not, because
        // change_model has returned before the next block is processed.
        ASSERT_TRUE(r == 0 || r == 101 || r == 102) << r;
        // Even rounds load gain3.bin and odd ones gain2.bin, so no round reloads the live model,
        // and round 199 ends on gain2.bin.
        ASSERT_EQ(change_model(path(i % 2 ? "gain2.bin" : "gain3.bin")), 0) << i;
    }
    EXPECT_EQ(live_model(), "gain2.bin");
    EXPECT_EQ(ai_.Stop(), 0);
}

TEST_F(FrontEndTest, AFortyFourKilohertzToneComesBackFromTheModelAtItsFrequency) {
    ASSERT_EQ(open(), 0);
    stages_off();
    // The rate and the length are set as a pair, because 441 samples are 10 ms at 44.1 kHz. The
    // front end was opened with 480 at 48 kHz, so this also checks that the queues follow the
    // change.
    ASSERT_EQ(ai_.SetSamplingRate(44100.0f), 0);
    ASSERT_EQ(ai_.SetDataLength(441), 0);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    run();
    std::vector<float> out;
    for (std::size_t k = 0; k < 30; ++k) {
        std::vector<float> block = stereo_block(k, 0.2f, 0.2f, 441, 44100.0);
        ASSERT_EQ(step(block), 0);
        const auto l = channel(block, 0);
        out.insert(out.end(), l.begin(), l.end());
    }
    // Past the queue's silence: the tone at gain 2, nothing at the frequency a 48 kHz queue gives.
    const double at_tone = measure(out, 1000.0, 44100.0, 441 * 15, 441 * 30).amplitude;
    // The second frequency is 1088.4 Hz. The window holds no whole number of its periods, so a
    // little of the real tone leaks into the reading, and the check below asks for a ratio rather
    // than for zero.
    const double shifted =
        measure(out, 1000.0 * 48000.0 / 44100.0, 44100.0, 441 * 15, 441 * 30).amplitude;
    // The input amplitude of 0.2 times the gain of 2.
    EXPECT_NEAR(db(at_tone / 0.4), 0.0, 0.6);
    EXPECT_GT(at_tone, 5.0 * shifted);
}

TEST_F(FrontEndTest, AModelErrorEndsTheThreadAndExecuteUnderrunsUntilStop) {
    // A switching model needs three channels: its first step raises.
    testing::write_model_file(
        models_ / "fails.bin",
        {"se-gain", "--gains", "1,2", "--set", "is-switching-se=true", "--set", "frame-length=10"});
    // Opening succeeds because the model's error does not show until its first step.
    ASSERT_EQ(ai_.Open(bf_words(), path("fails.bin").c_str(), 48000.0f, 2, 480, 0.0f, 0.0f), 0);
    dsp::CBeamFormingKeyCancel twin;
    stages_off(&twin);
    ASSERT_EQ(ai_.SetAISpeechEnhanceActive(1), 0);
    // The fixture's run() is not used, since it waits for a model thread blocked on its input and
    // this thread ends instead. The step helper is avoided for the same reason.
    ASSERT_EQ(ai_.Run(), 0);
    // The thread ends at once; until it has, Execute still gives the queue's silence.
    std::int16_t r = 0;
    std::size_t k = 0;
    // The thread's end is not synchronised with this loop, so the number of calls before the
    // underrun varies. The bound turns an underrun that never comes into a failed test instead of
    // an endless loop.
    for (; k < 1000000 && r != 102; ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f), expect = block;
        twin.Execute(expect.data());
        r = ai_.Execute(block.data());
        ASSERT_TRUE(r == 0 || r == 101 || r == 102) << r;
        std::this_thread::yield();
    }
    ASSERT_EQ(r, 102);
    // The underrun has to last, with the engine's average in both channels on each further call.
    for (int i = 0; i < 3; ++i, ++k) {
        std::vector<float> block = stereo_block(k, 0.3f, 0.1f), expect = block;
        twin.Execute(expect.data());
        EXPECT_EQ(ai_.Execute(block.data()), 102);
        for (std::size_t n = 0; n < 480; ++n) {
            ASSERT_EQ(block[2 * n], (expect[2 * n] + expect[2 * n + 1]) / 2.0f);
            ASSERT_EQ(block[2 * n + 1], block[2 * n]);
        }
    }
    // Stop still succeeds although the thread has ended by itself, and it is what moves the front
    // end from underrunning to stopped.
    EXPECT_EQ(ai_.Stop(), 0);
    float block[960] = {};
    EXPECT_EQ(ai_.Execute(block), 20);
    EXPECT_EQ(ai_.Close(), 0);
}

TEST_F(FrontEndTest, ModelIdIsCutToTheCapacity) {
    ASSERT_EQ(ai_.Open(bf_words(), path("gain2.bin").c_str(), 48000.0f, 2, 480, 20.0f, 20.0f), 0);
    char id[8];
    // The filler leaves no zero byte in the buffer, so the string comparison also proves that a
    // terminator is written. The eight characters of 20231004 would need nine bytes; with eight,
    // seven and the terminator remain.
    std::memset(id, 'z', sizeof id);
    EXPECT_EQ(ai_.GetAIModelID(id, sizeof id), 0);
    EXPECT_STREQ(id, "2023100");
    EXPECT_EQ(ai_.GetAIModelID(id, 0), 6);
    EXPECT_EQ(ai_.GetAIModelID(nullptr, 8), 6);
}

TEST_F(FrontEndTest, AccessorRefusals) {
    ASSERT_EQ(open(), 0);
    std::uint16_t u = 0;
    // Each kind of argument has its own refusal: 6 for switches and pointers, 4 for channels, 7
    // for the length and 3 for the rate.
    EXPECT_EQ(ai_.SetAISpeechEnhanceActive(2), 6);
    EXPECT_EQ(ai_.SetBeamFormingActive(2), 6);
    EXPECT_EQ(ai_.SetKeyReductionActive(2), 6);
    EXPECT_EQ(ai_.SetNoiseReductionActive(7), 6);
    EXPECT_EQ(ai_.SetChannel(0), 4);
    EXPECT_EQ(ai_.SetChannel(5), 4);
    EXPECT_EQ(ai_.SetDataLength(0), 7);
    EXPECT_EQ(ai_.SetSamplingRate(16000.0f), 3);
    EXPECT_EQ(ai_.SetParam(nullptr), 6);
    EXPECT_EQ(ai_.GetParamID(nullptr), 6);
    EXPECT_EQ(ai_.GetChannel(nullptr), 6);
    ASSERT_EQ(ai_.SetChannel(1), 0);
    ASSERT_EQ(ai_.GetChannel(&u), 0);
    EXPECT_EQ(u, 1);
    float rate = 0.0f;
    ASSERT_EQ(ai_.SetSamplingRate(44100.0f), 0);
    ASSERT_EQ(ai_.GetSamplingRate(&rate), 0);
    EXPECT_EQ(rate, 44100.0f);
    ASSERT_EQ(ai_.GetParamID(&u), 0);
    // The identifier is read out of the parameter block, at word 16314.
    EXPECT_EQ(u, bf_words()[16314]);
}

// The facade's log: its own lines around every call and the destructor's steps in order.
TEST(FacadeLog, DestructorStopsAndClosesInOrder) {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope clock;
    const auto dir = root.path() / "logs";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root.path() / "system" / "MarlowSyDriver");
    testing::write_model_file(root.path() / "system" / "MarlowSyDriver" / "m.bin",
                              testing::gain_model(1.0f));
    // Both variables are set before the first front end is constructed and are put back when the
    // test ends. The folder is given as a Windows path.
    testing::EnvScope level("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("3000"));
    testing::EnvScope where("AI_SPEECH_ENHANCE_LOG_DIR", testing::windows_path(dir));
    // Returns the log's lines without their first 34 characters, then empties the folder so that
    // the next call sees new lines alone. It is called after a front end's scope has ended, so the
    // destructor's lines are included. A missing file or a shorter line throws and fails the test.
    const auto lines_of = [&] {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_text(testing::files_in(dir).at(0)));
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(34));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return lines;
    };
    {
        CAISpeechEnhance ai;
        ASSERT_EQ(ai.Open(bf_words(), "C:\\Windows\\System32\\MarlowSyDriver\\m.bin", 48000.0f, 2,
                          480, 20.0f, 20.0f),
                  0);
        // The front end is left running on purpose: its destructor then has to stop it and close
        // it itself, and the log shows that order.
        ASSERT_EQ(ai.Run(), 0);
        std::uint16_t id = 0, major = 0, minor = 0;
        ai.GetParamID(&id);
        ai.GetVersion(&major, &minor);
    }
    // The texts are compared exactly, with their spelling, trailing spaces and six decimals, so
    // any change to a log message has to be made here as well.
    EXPECT_EQ(lines_of(), (std::vector<std::string>{
                              "CAISpeechEnhance::CAISpeechEnhance()",
                              "Open:",
                              "Open: model_file=C:\\Windows\\System32\\MarlowSyDriver\\m.bin, "
                              "sampling_rate_local=48000.000000, "
                              "channel_local=2, length_local=480, add_buff_in_ms=20.000000, "
                              "add_buff_out_ms=20.000000",
                              "Open: return (0)",
                              "Run:",
                              "Run: return (0)",
                              "GetParamID: ",
                              "GetParamID: return (0)",
                              "GetVersion:",
                              "GetVersion: retrun (0)",
                              "CAISpeechEnhance::~CAISpeechEnhance():",
                              "CAISpeechEnhance::~CAISpeechEnhance(): Stop process",
                              "Stop:",
                              "Stop: return (0)",
                              "CAISpeechEnhance::~CAISpeechEnhance(): Close process",
                              "Close:",
                              "Close: return (0)",
                              "CAISpeechEnhance::~CAISpeechEnhance(): delete impl",
                          }));
    { CAISpeechEnhance never_opened; }
    // With nothing opened, the destructor has nothing to stop or close, so those steps are missing
    // from the log.
    EXPECT_EQ(lines_of(), (std::vector<std::string>{
                              "CAISpeechEnhance::CAISpeechEnhance()",
                              "CAISpeechEnhance::~CAISpeechEnhance():",
                              "CAISpeechEnhance::~CAISpeechEnhance(): delete impl",
                          }));
    // The recorder's texts; at INFO0 only the opening, closing, running and buffer calls are
    // logged.
    const auto has_run = [](const std::vector<std::string>& lines,
                            const std::vector<std::string>& run) {
        // The wanted lines must follow one another directly; a foreign line between them makes the
        // search fail.
        return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
    };
    {
        CAISpeechEnhance ai;
        ASSERT_EQ(ai.Open(bf_words(), "C:\\Windows\\System32\\MarlowSyDriver\\m.bin", 48000.0f, 2,
                          480, 20.0f, 20.0f),
                  0);
        ASSERT_EQ(ai.OpenRecFile("C:\\Windows\\System32\\MarlowSyDriver\\rec.wav"), 0);
        ASSERT_EQ(ai.CloseRecFile(), 0);
    }
    EXPECT_TRUE(has_run(lines_of(), {"OpenRecFile:", "OpenRecFile return (0)",
                                     "CloseRecFile:", "CloseRecFile: return (0)"}));
    {
        // This inner scope replaces the level of 3000 and restores it at the closing brace, after
        // the front end declared below it is gone.
        testing::EnvScope info0("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("999"));
        CAISpeechEnhance ai;
        ASSERT_EQ(ai.Open(bf_words(), "C:\\Windows\\System32\\MarlowSyDriver\\m.bin", 48000.0f, 2,
                          480, 20.0f, 20.0f),
                  0);
        ai.OpenRecFile("C:\\Windows\\System32\\MarlowSyDriver\\rec.wav");
        ai.CloseRecFile();
        // The results of these calls do not matter here; what is checked is that they leave no
        // line in the log.
        ai.MakeAIModel(nullptr, nullptr, nullptr, nullptr, 0);
        ai.PauseMakeAIModel();
        ai.ResumeMakeAIModel();
        ai.QuitMakeAIModel();
        ai.ResetBuffer();
    }
    const std::vector<std::string> info0 = lines_of();
    // Six calls were made between Open and ResetBuffer, yet their lines must be adjacent, which
    // shows that nothing was logged in between.
    EXPECT_TRUE(has_run(info0, {"Open: return (0)", "ResetBuffer:", "ResetBuffer: return (0)"}));
    for (const std::string& line : info0)
        for (const char* name : {"OpenRecFile", "CloseRecFile", "MakeAIModel", "PauseMakeAIModel",
                                 "ResumeMakeAIModel", "QuitMakeAIModel"})
            EXPECT_NE(line.rfind(name, 0), 0u) << line;
    // A second facade's destruction ends the logging of the first.
    CAISpeechEnhance first;
    { CAISpeechEnhance second; }
    // The log is shared by all front ends of the process, so the first one goes on working but no
    // longer writes. The call must still be harmless once the log is closed.
    std::uint16_t major = 0, minor = 0;
    first.GetVersion(&major, &minor);
    EXPECT_FALSE(AiLogEnabled(kAiLogLevelInfo0));
}

TEST(ExecuteFailureReport, NamesTheCodeThenRaises) {
    std::uint32_t event = 0;
    std::string text;
    EXPECT_THROW(
        ReportExecuteFailure(5, [&](std::uint32_t e, const char* t) { event = e, text = t; }),
        std::runtime_error);
    EXPECT_EQ(event, 24001u);
    EXPECT_EQ(text, "[m_AISpeechEnhance.Execute] ERROR_AI_SPEECH_ENHANCE_NO_INIT");
    // A warning raises just like an error, and a null callback merely skips the report. Result 0
    // does neither.
    EXPECT_THROW(ReportExecuteFailure(102, nullptr), std::runtime_error);
    EXPECT_NO_THROW(ReportExecuteFailure(0, nullptr));
    EXPECT_STREQ(AiResultName(105), "WARNING_AI_SPEECH_ENHANCE_BUSY");
}

}  // namespace
}  // namespace soundry::ai
