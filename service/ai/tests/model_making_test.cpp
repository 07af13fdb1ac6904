// Personal model making from a voice recording, its pause, resume and quit, and the recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <future>
#include <thread>

#include "ai_test_support.h"
#include "soundry/ai/ai_speech_enhance.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/dsp/param_block.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "e2easr_model/node.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "win32/clock.h"
#include "win32/test_support.h"

namespace model_making_test {

using namespace soundry::ai;
namespace fs = std::filesystem;
namespace support = soundry::ai::testing;

constexpr double kRate = 48000.0;

// Built on the first call and kept until the process ends, so all fixtures share one block and the
// reference stays valid after the call.
const soundry::dsp::BfKncBlock& making_block() {
    static const auto block = [] {
        auto b = std::make_unique<soundry::dsp::BfKncBlock>();
        soundry::dsp::build_block(*b, SOUNDRY_DSP_DATA_DIR "/bf_knc.par");
        return b;
    }();
    return *block;
}

// Interleaves a mono signal into `channels` equal channels.
std::vector<float> spread(const std::vector<float>& mono, unsigned channels) {
    // Frame i starts at i * channels: the mono samples a, b become a, a, b, b for two channels.
    std::vector<float> out(mono.size() * channels);
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
    return out;
}

// Fixture that sets up model files, a user folder and an opened front end under a temporary
// machine root. Tests write a recording with recording(), run a making through make() and look at
// the result code and at EnhanceModel.bin. Virtual time stands still unless a test or helper moves
// it, so a call that waits on the clock needs make() or a similar loop to drive it.
class ModelMaking : public ::testing::Test {
protected:
    ModelMaking() {
        fs::create_directories(models_);
        fs::create_directories(folder_);
        // The built-in target-speaker model, speaker encoder and enhancement model.
        support::write_model_file(models_ / "base.bin", BuiltInModelArguments(1));
        support::write_model_file(models_ / "enc.bin", BuiltInModelArguments(2));
        // Must be on disk before Open below, which is given its path. The checks here are EXPECT
        // because ASSERT cannot be used in a constructor.
        support::write_model_file(models_ / "live.bin", BuiltInModelArguments(0));
        EXPECT_EQ(
            ai_.Open(reinterpret_cast<const std::uint16_t*>(&making_block()),
                     win("live.bin").c_str(), static_cast<float>(kRate), 2, 480, 20.0f, 20.0f),
            0);
    }
    // The Windows form of a path in models_; the files themselves are written through models_
    // directly.
    static std::string win(const std::string& name) {
        return "C:\\Windows\\System32\\MarlowSyDriver\\" + name;
    }
    std::string in_folder(const std::string& name) const {
        return support::windows_path(folder_ / name);
    }
    // Each call overwrites the same rec.wav, so a path returned earlier then refers to the newest
    // recording.
    std::string recording(const std::vector<float>& mono, unsigned channels = 2,
                          std::uint32_t rate = 48000, std::uint16_t bits = 16) {
        support::write_pcm_wav(folder_ / "rec.wav", spread(mono, channels),
                               static_cast<std::uint16_t>(channels), rate, bits);
        return in_folder("rec.wav");
    }

    // The making on a thread of its own, virtual time moving on until it returns; `during`
    // runs once the recording is being fed.
    std::int16_t make(const std::string& wav, const std::function<void()>& during = {},
                      const std::string& enc = win("enc.bin"), const std::string& out = {}) {
        // An empty `out` stands for the usual target, the file that personal_model() looks for.
        const std::string target = out.empty() ? in_folder("EnhanceModel.bin") : out;
        // The lambda captures locals by reference. That holds because the future from std::async
        // waits for its thread when destroyed, so the thread cannot outlive them.
        auto done = std::async(std::launch::async, [&] {
            return ai_.MakeAIModel(win("base.bin").c_str(), enc.c_str(), wav.c_str(),
                                   target.c_str(), 0);
        });
        // An empty callback counts as already called, which keeps the loop from invoking an empty
        // std::function.
        bool called = !during;
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The callback runs on the test's thread, at most once. If the making ends before this
            // sees it running, the callback is skipped; tests start their result variables at -1
            // so that a skipped call shows.
            if (!called && ai_.Engine().MakeModelRunning() == 1) {
                during();
                called = true;
            }
            // Moves time to the next waiter's deadline. When nobody is waiting yet, the making is
            // busy computing, so this gives up the processor instead of moving the clock.
            if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();
        }
        return done.get();
    }
    bool personal_model() const { return fs::exists(folder_ / "EnhanceModel.bin"); }

    // The values of the speaker layer "prod1" of a model file.
    static std::vector<float> speaker_layer(const fs::path& file) {
        SEModel model;
        model.load(file.string(), false);
        // An encoder of another node type gives an empty vector without a failure here, so callers
        // must check the size.
        const auto node = std::dynamic_pointer_cast<VimoraNNNode>(model.sharedImpl()->getEncoder());
        if (!node) return {};
        for (const auto& layer : node->parameter->layers())
            if (layer->get_name() == "prod1") {
                // The cast to a reference throws std::bad_cast if a layer of this name has another
                // type, rather than reading wrong data.
                const auto& values =
                    dynamic_cast<const speech_test_layers::ProdVectorLayer&>(*layer).values();
                // Copies the values out, since the model that owns them is destroyed on return.
                return {values.data(), values.data() + values.size()};
            }
        ADD_FAILURE() << "no speaker layer in " << file;
        return {};
    }
    // The embedding the speaker encoder enc.bin gives for the recording of `mono` (16-bit
    // stereo), fed as the making feeds it: its whole 10 ms blocks through a 48 kHz input queue.
    std::vector<float> embedding(const std::vector<float>& mono) {
        // Going through a 16-bit file gives the samples the same rounding as the recording used in
        // the making.
        support::write_pcm_wav(folder_ / "expect.wav", spread(mono, 2), 2,
                               static_cast<std::uint32_t>(kRate));
        // Skips the 44-byte header; what follows is four bytes per stereo frame, left then right.
        const std::string bytes = support::read_text(folder_ / "expect.wav").substr(44);
        std::vector<float> heard(bytes.size() / 4);
        for (std::size_t i = 0; i < heard.size(); ++i) {
            std::int16_t l, r;
            std::memcpy(&l, bytes.data() + 4 * i, 2);
            std::memcpy(&r, bytes.data() + 4 * i + 2, 2);
            // Scales both channels to the range -1 to 1 and averages them, giving one mono sample
            // per frame.
            heard[i] = (static_cast<float>(l) / 32768.0f + static_cast<float>(r) / 32768.0f) / 2.0f;
        }
        auto queue = std::make_shared<FifoInput>();
        // Everything is pushed before the encoder starts reading, so the queue needs room for the
        // whole recording, with one block to spare.
        EXPECT_TRUE(queue->BuffInit(static_cast<std::uint32_t>(heard.size()) + 480,
                                    static_cast<std::uint32_t>(kRate), 0));
        // 480 samples are 10 ms at 48 kHz. A remainder shorter than a block is left out: 1000
        // samples give two blocks and 40 are dropped.
        for (std::size_t at = 0; at + 480 <= heard.size(); at += 480)
            EXPECT_EQ(queue->PushData(heard.data() + at, 480), 480u);
        SpkEncModel encoder;
        encoder.load((models_ / "enc.bin").string(), false);
        // The queue's end drops what it still holds: it ends once the encoder has read it all.
        auto done = std::async(std::launch::async, [&] { return encoder.encode(queue); });
        // The encoder reads on its own thread against virtual time, so this thread has to keep the
        // clock moving until less than one block is left.
        while (queue->GetDataLength() >= 480)
            if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();
        queue->End();
        const auto embed = done.get().get<DRMatrix<float>>("embed");
        return {embed.data(), embed.data() + embed.size()};
    }

    // Members are built in this order and destroyed in reverse: the paths need root_, and ai_ goes
    // first, while the virtual clock and the files are still there.
    win32::testing::TempMachineRoot root_;
    win32::clock::VirtualClockScope clock_;
    fs::path models_ = root_.path() / "system" / "MarlowSyDriver";
    fs::path folder_ = root_.path() / "users" / "me" / "MarlowSy";
    CAISpeechEnhance ai_;
};

TEST_F(ModelMaking, SpeechLikeBurstsMakeAModelThatLoadsWithTheEmbedding) {
    ASSERT_EQ(make(recording(support::speechlike(4.0, kRate))), 0);
    ASSERT_TRUE(personal_model());
    // No partly written file may stay beside the finished model.
    EXPECT_FALSE(fs::exists(folder_ / "EnhanceModel.bin.part"));
    const std::vector<float> held = speaker_layer(folder_ / "EnhanceModel.bin");
    EXPECT_NE(support::read_text(folder_ / "EnhanceModel.bin"),
              support::read_text(models_ / "base.bin"));
    // The speaker layer holds the embedding of this voice as the encoder hears it (up to the last
    // few frames, which the queue's end may drop), far from that of another voice: the same bursts
    // with their spectrum moved up by a 2 kHz ring modulation.
    const std::vector<float> voice = embedding(support::speechlike(4.0, kRate));
    std::vector<float> other_voice = support::speechlike(4.0, kRate);
    for (std::size_t i = 0; i < other_voice.size(); ++i)
        other_voice[i] *= static_cast<float>(
            2.0 * std::sin(2.0 * support::kPi * 2000.0 * static_cast<double>(i) / kRate));
    const std::vector<float> other = embedding(other_voice);
    // distance() indexes both vectors by the size of the first, so equal sizes have to be asserted
    // before it is used. This also catches the empty vector of speaker_layer().
    ASSERT_EQ(held.size(), 256u);
    ASSERT_EQ(voice.size(), held.size());
    ASSERT_EQ(other.size(), held.size());
    // The largest difference of any single element, so one wrong value is enough to show.
    const auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
        double d = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double{a[i]} - b[i]));
        return d;
    };
    const double apart = distance(voice, other);
    // Guards the next check: if the encoder gave nearly the same embedding for both voices, a
    // limit relative to their distance would prove nothing.
    EXPECT_GT(apart, 1.0);
    // The limit scales with the distance between the voices: if they are 2.0 apart, no element may
    // be off by more than 0.1.
    EXPECT_LT(distance(held, voice), 0.05 * apart) << distance(held, voice) << " of " << apart;
    // The live model is untouched and the front end answers again.
    std::vector<float> block(960, 0.0f);
    // One block is 480 frames of two channels, hence 960 floats. The exact result does not matter
    // here, as long as it is no longer the busy warning.
    EXPECT_NE(ai_.Execute(block.data()), WARNING_AI_SPEECH_ENHANCE_BUSY);
}

TEST_F(ModelMaking, TheSpeechCheckRefusesSilenceAndNoiseAndLeavesNoModel) {
    struct Case {
        const char* what;
        std::vector<float> mono;
        std::int16_t result;
    } cases[] = {
        {"silence", std::vector<float>(static_cast<std::size_t>(3 * kRate), 0.0f),
         ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL},
        {"stationary noise", support::white_noise(3.0, kRate, 0.2),
         ERROR_AI_SPEECH_ENHANCE_LOW_SNR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts an older model in place for each case, so the check below shows that a refused
        // making also removes what was there. The temporary stream closes at the end of the
        // statement, before the making starts.
        std::ofstream(folder_ / "EnhanceModel.bin") << "an older personal model";
        EXPECT_EQ(make(recording(c.mono)), c.result);
        EXPECT_FALSE(personal_model());
    }
}

// Two espeak-ng phrases as the synthesiser speaks them (stored at 24 kHz, 16-bit little-endian,
// digital silence between words), doubled to 48 kHz with a Blackman-windowed sinc.
std::vector<float> espeak_phrases() {
    std::ifstream in(std::string(SOUNDRY_DSP_TEST_DATA_DIR) + "/espeak_phrases_24k.s16",
                     std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GT(bytes.size(), 100000u);
    std::vector<double> half(bytes.size() / 2);
    // The low byte comes first. The cast to 16 bits restores the sign: bytes FF FF give 65535,
    // which becomes -1.
    for (std::size_t i = 0; i < half.size(); ++i)
        half[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) / 32768.0;
    constexpr int kTaps = 32;
    double taps[kTaps];
    for (int j = 0; j < kTaps; ++j) {
        // Runs from -15.5 to 15.5 in whole steps and so is never 0, which keeps the division by t
        // in the sinc below defined.
        const double t = j - kTaps / 2 + 0.5;
        // The window is 1 at the centre and falls to 0 at a distance of 16, so the cut-off sinc
        // ends smoothly.
        const double w = 0.42 + 0.5 * std::cos(support::kPi * t / (kTaps / 2)) +
                         0.08 * std::cos(2 * support::kPi * t / (kTaps / 2));
        taps[j] = std::sin(support::kPi * t) / (support::kPi * t) * w;
    }
    const long m = static_cast<long>(half.size());
    std::vector<float> out(2 * half.size());
    for (long i = 0; i < m; ++i) {
        double mid = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            // Taps 15 and 16, at t = -0.5 and 0.5, fall on samples i and i + 1, so the sum
            // estimates the point halfway between them.
            const long k = i + j - kTaps / 2 + 1;
            // Samples beyond either end count as zero.
            if (k >= 0 && k < m) mid += taps[j] * half[static_cast<std::size_t>(k)];
        }
        // Even outputs are the stored samples unchanged; the interpolated midpoints go to the odd
        // places.
        out[2 * static_cast<std::size_t>(i)] =
            static_cast<float>(half[static_cast<std::size_t>(i)]);
        out[2 * static_cast<std::size_t>(i) + 1] = static_cast<float>(mid);
    }
    return out;
}

// Clean synthesised speech at its own level registers. The keyboard-noise engine's output lags
// its input by 672 samples (14 ms); compared without lining it up, every word onset counts as
// noise at speech level and the same phrases fail as low SNR.
TEST_F(ModelMaking, CleanSynthesisedSpeechPassesTheCheckWithTheCancelledCopyLinedUp) {
    const std::vector<float> phrases = espeak_phrases();
    ASSERT_EQ(make(recording(phrases)), 0);
    EXPECT_TRUE(personal_model());
    // A copy, not a reference: its figures are compared below with those of the second making,
    // which replaces the engine's own.
    const auto lined_up = ai_.Engine().LastSpeechCheck();
    EXPECT_TRUE(lined_up.ran);
    EXPECT_EQ(lined_up.lag, 672u);
    EXPECT_GT(lined_up.speech, 1.8 * lined_up.noise)
        << lined_up.speech << " against " << lined_up.noise;

    // From here on the same recording is checked without the lag correction, so the changed result
    // comes from the alignment alone.
    ai_.Engine().SetSpeechCheckAligned(false);
    EXPECT_EQ(make(recording(phrases)), ERROR_AI_SPEECH_ENHANCE_LOW_SNR);
    EXPECT_FALSE(personal_model());
    const auto unaligned = ai_.Engine().LastSpeechCheck();
    EXPECT_EQ(unaligned.lag, 0u);
    // The speech has not changed, yet the measured noise rises by more than half because the two
    // copies no longer coincide.
    EXPECT_GT(unaligned.noise, 1.5 * lined_up.noise);
    // A recording refused before the check leaves no figures of an earlier one.
    EXPECT_EQ(make(recording(phrases, 2, 44100)), ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    EXPECT_FALSE(ai_.Engine().LastSpeechCheck().ran);
}

TEST_F(ModelMaking, RecordingHeadersOutsideTheRulesAreRefusedBeforeAnything) {
    const auto speech = support::speechlike(1.0, kRate);
    EXPECT_EQ(make(recording(speech, 2, 44100)), ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    EXPECT_EQ(make(recording(speech, 2, 48000, 8)), ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);

    // Header fields patched in a good file: K = 0, a data chunk beyond the file's end.
    const auto patched = [&](std::size_t offset, std::uint32_t value, int width) {
        const std::string wav = recording(speech);
        std::fstream f(folder_ / "rec.wav", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        for (int i = 0; i < width; ++i) f.put(static_cast<char>(value >> (8 * i)));
        return wav;
    };
    // Offset 22 of the header holds the two-byte channel count; offset 40, used next, holds the
    // four-byte size of the data chunk.
    EXPECT_EQ(make(patched(22, 0, 2)), ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    EXPECT_EQ(make(patched(40, 0x7FFFFFF0u, 4)), ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    // 61 seconds, mono.
    EXPECT_EQ(make(recording(std::vector<float>(static_cast<std::size_t>(61 * kRate), 0.1f), 1)),
              ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    EXPECT_FALSE(personal_model());
}

// Without the beamforming engine's pass a recording may have any number of channels.
TEST_F(ModelMaking, ARecordingOfSixChannelsMakesAModel) {
    EXPECT_EQ(make(recording(support::speechlike(3.0, kRate), 6)), 0);
    EXPECT_TRUE(personal_model());
}

TEST_F(ModelMaking, AMissingOutputFolderIsRefusedBeforeTheRecordingIsRead) {
    // An 8-bit recording would give ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT had it been read.
    const std::string wav = recording(support::speechlike(1.0, kRate), 2, 48000, 8);
    EXPECT_EQ(make(wav, {}, win("enc.bin"), in_folder("missing\\EnhanceModel.bin")),
              ERROR_AI_SPEECH_ENHANCE_FILE_OPEN);
    // A missing encoder file is likewise reported before the unusable recording is noticed.
    EXPECT_EQ(make(wav, {}, win("no-encoder.bin")), ERROR_AI_SPEECH_ENHANCE_FILE_OPEN);
    EXPECT_FALSE(personal_model());
}

TEST_F(ModelMaking, AnEncoderThatDoesNotLoadFailsTheMakingAndTheProcessGoesOn) {
    std::ofstream(models_ / "broken-enc.bin") << "not a model";
    const std::string wav = recording(support::speechlike(2.0, kRate));
    // The file exists, so it passes the check for missing files and fails on loading, with a
    // different code.
    EXPECT_EQ(make(wav, {}, win("broken-enc.bin")), ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL);
    EXPECT_FALSE(personal_model());
    // A failed making must clear its running state, or the one that follows could not start.
    EXPECT_EQ(ai_.Engine().MakeModelRunning(), 0);
    // The next making works.
    EXPECT_EQ(make(wav), 0);
    EXPECT_TRUE(personal_model());
}

TEST_F(ModelMaking, QuitWhileFeedingEndsWithoutAModel) {
    std::int16_t quit = -1, second = -1;
    EXPECT_EQ(
        make(recording(support::speechlike(3.0, kRate)), [&] { quit = ai_.QuitMakeAIModel(); }),
        WARNING_AI_SPEECH_ENHANCE_MAKEMODEL_QUIT);
    // Asked again after make() has returned, when there is nothing left to quit.
    second = ai_.QuitMakeAIModel();
    EXPECT_EQ(quit, 0);
    EXPECT_EQ(second, ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING);
    EXPECT_FALSE(personal_model());
}

TEST_F(ModelMaking, PauseResumeAndQuitFollowTheMakingsPhase) {
    // Nothing runs: every request is refused.
    EXPECT_EQ(ai_.PauseMakeAIModel(), ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING);
    EXPECT_EQ(ai_.ResumeMakeAIModel(), ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING);
    EXPECT_EQ(ai_.QuitMakeAIModel(), ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING);

    std::int16_t resume_unpaused = -1, pause = -1, resume = -1;
    EXPECT_EQ(make(recording(support::speechlike(3.0, kRate)),
                   [&] {
                       // Order matters: resuming before any pause is refused, and the same call
                       // succeeds once the pause below is in force.
                       resume_unpaused = ai_.ResumeMakeAIModel();
                       pause = ai_.PauseMakeAIModel();
                       // Paused, the feeding waits however long time runs.
                       for (int i = 0; i < 200; ++i)
                           win32::clock::advance(std::chrono::milliseconds(10));
                       // Two seconds of virtual time have passed by now. The callback has to move
                       // the clock itself, because the loop in make() stands still while it runs.
                       EXPECT_EQ(ai_.Engine().MakeModelRunning(), 1);
                       // Without this the paused making would not finish, and make() would loop
                       // without end.
                       resume = ai_.ResumeMakeAIModel();
                   }),
              0);
    EXPECT_EQ(resume_unpaused, ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_PAUSE);
    EXPECT_EQ(pause, 0);
    EXPECT_EQ(resume, 0);
    EXPECT_TRUE(personal_model());
}

TEST_F(ModelMaking, BlocksDuringAMakingAreAnsweredBusyAndLeftUntouched) {
    std::vector<float> block(960, 0.25f);
    std::int16_t during = -1;
    EXPECT_EQ(make(recording(support::speechlike(2.0, kRate)),
                   [&] { during = ai_.Execute(block.data()); }),
              0);
    EXPECT_EQ(during, WARNING_AI_SPEECH_ENHANCE_BUSY);
    // Execute works on the caller's buffer, so a bit-for-bit comparison shows that nothing was
    // written to it.
    EXPECT_EQ(block, std::vector<float>(960, 0.25f));
}

TEST_F(ModelMaking, ClosedFrontEndAndBadArgumentsAreRefused) {
    const std::string wav = recording(support::speechlike(1.0, kRate));
    const std::string out = in_folder("EnhanceModel.bin");
    // These calls go straight to the front end on the test's thread, where nobody moves virtual
    // time, so each refusal has to come before any wait on the clock.
    EXPECT_EQ(ai_.MakeAIModel(nullptr, win("enc.bin").c_str(), wav.c_str(), out.c_str(), 0),
              ERROR_AI_SPEECH_ENHANCE_INVARID_ARG);
    EXPECT_EQ(ai_.MakeAIModel(win("base.bin").c_str(), win("enc.bin").c_str(), wav.c_str(),
                              out.c_str(), 2),
              ERROR_AI_SPEECH_ENHANCE_INVARID_ARG);
    // With preprocessing, the recording must have the live engine's two channels.
    EXPECT_EQ(
        ai_.MakeAIModel(win("base.bin").c_str(), win("enc.bin").c_str(),
                        recording(support::speechlike(1.0, kRate), 1).c_str(), out.c_str(), 1),
        ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT);
    ASSERT_EQ(ai_.Close(), 0);
    // The arguments are of the kind accepted while open, but the closed state is reported first.
    // By now rec.wav holds the mono recording written just above.
    EXPECT_EQ(ai_.MakeAIModel(win("base.bin").c_str(), win("enc.bin").c_str(), wav.c_str(),
                              out.c_str(), 0),
              ERROR_AI_SPEECH_ENHANCE_NO_INIT);
    EXPECT_EQ(ai_.PauseMakeAIModel(), ERROR_AI_SPEECH_ENHANCE_NO_INIT);
}

TEST_F(ModelMaking, RecorderWritesTheHeaderAndClampedSamples) {
    const std::string file = in_folder("voice.wav");
    std::vector<float> block(960, 0.5f);
    block[0] = 1.5f;
    block[1] = -1.5f;
    // -0.00002 * 32768 is about -0.66, which truncates to 0; rounding to nearest would give -1.
    block[2] = -0.00002f;  // truncated toward zero
    EXPECT_EQ(ai_.Rec(block.data()), ERROR_AI_SPEECH_ENHANCE_NO_INIT);
    ASSERT_EQ(ai_.OpenRecFile(file.c_str()), 0);
    // A second open is refused while a recording is in progress and leaves that one usable, as the
    // writes below show.
    EXPECT_EQ(ai_.OpenRecFile(file.c_str()), ERROR_AI_SPEECH_ENHANCE_FILE_OPEN);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ai_.Rec(block.data()), 0);
    ASSERT_EQ(ai_.CloseRecFile(), 0);
    EXPECT_EQ(ai_.CloseRecFile(), ERROR_AI_SPEECH_ENHANCE_NO_INIT);

    const std::string bytes = support::read_text(folder_ / "voice.wav");
    // Three blocks of 960 samples at two bytes each make 5760 bytes after the 44-byte header.
    ASSERT_EQ(bytes.size(), 44u + 5760u);
    // Copies the bytes instead of casting the pointer, so alignment does not matter; the value
    // comes out right on a little-endian machine.
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    const auto s16 = [&](std::size_t at) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 5760 + 44 - 8.
    EXPECT_EQ(u32(4), 5760u + 36u);
    EXPECT_EQ(s16(22), 2);
    EXPECT_EQ(u32(24), 48000u);
    // Bytes per second: 48000 frames of two channels with two bytes each.
    EXPECT_EQ(u32(28), 48000u * 4u);
    EXPECT_EQ(u32(40), 5760u);
    // Samples follow the header in block order: 1.5 and -1.5 are held at the 16-bit limits, the
    // tiny value becomes 0, and 0.5 * 32768 gives 16384.
    EXPECT_EQ(s16(44), 32767);
    EXPECT_EQ(s16(46), -32768);
    EXPECT_EQ(s16(48), 0);
    EXPECT_EQ(s16(50), 16384);
}

}  // namespace model_making_test
