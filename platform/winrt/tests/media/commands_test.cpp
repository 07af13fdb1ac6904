// soundry-sim deviceinfo, media and privacy, run as processes on a temporary machine root.
#include <cmath>

#include "audio/engine_wav.h"
#include "media_fixture.h"

using namespace media_test;
namespace engine = win32::audio::engine;

namespace {

// Runs soundry-sim with `args`; its exit code, its standard output and error in `out`.
int sim(const std::string& args, std::string* out = nullptr) {
    return run_process(std::string(SOUNDRY_SIM_EXE) + " " + args + " 2>&1", out);
}

class Commands : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    void SetUp() override {
        ASSERT_EQ(sim("audio create"), 0);
        ASSERT_EQ(sim("audio source 'Realtek Microphone' tone 1000 0.5"), 0);
    }
};

}  // namespace

// On the codec notebook: one second of the microphone's 1 kHz tone in a 48 kHz 16-bit WAV file;
// with the microphone switch off the recording fails with AccessDenied.
TEST_F(Commands, MediaRecordWritesTheMicrophonesToneUnlessAccessIsDenied) {
    const auto wav_path = root.path() / "out.wav";
    std::string out;
    ASSERT_EQ(sim("media record 'Realtek Microphone' '" + wav_path.string() + "' --seconds 1", &out), 0) << out;
    EXPECT_NE(out.find(" s, 48000 Hz, 16-bit, 2 channels, peak -6.0 dBFS, RMS -9.0 dBFS"), std::string::npos) << out;
    engine::WavFile wav;
    ASSERT_EQ(engine::read_wav(wav_path, &wav), S_OK);
    EXPECT_EQ(wav.format, (engine::SampleFormat{engine::SampleFormat::Type::pcm, 16, 2, 48000}));
    const std::size_t frames = wav.data.size() / wav.format.block_align();
    EXPECT_NEAR(double(frames), 48000.0, 480.0);
    const auto samples = engine::frames_at(wav, 48000, 1);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    EXPECT_NEAR(double(crossings) * 48000.0 / double(frames), 1000.0, 3.0);

    out.clear();
    ASSERT_EQ(sim("privacy microphone deny", &out), 0);
    out.clear();
    EXPECT_EQ(sim("media record 'Realtek Microphone' '" + (root.path() / "denied.wav").string() + "' --seconds 1", &out), 1);
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    ASSERT_EQ(sim("privacy microphone allow"), 0);

    // The recording plays back into the speaker's sink.
    out.clear();
    ASSERT_EQ(sim("media play '" + wav_path.string() + "' Speaker", &out), 0) << out;
    EXPECT_NE(out.find("into スピーカー (Realtek Speaker)"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(sim("audio sink Speaker", &out), 0);
    EXPECT_NE(out.find("peak 0.5"), std::string::npos) << out;
}

TEST_F(Commands, DeviceinfoListsAndWatchesTheEndpoints) {
    std::string out;
    ASSERT_EQ(sim("deviceinfo list audiocapture", &out), 0);
    EXPECT_NE(out.find("\\\\?\\SWD#MMDEVAPI#{0.0.1.00000000}."), std::string::npos) << out;
    EXPECT_NE(out.find("#{2eef81be-33fa-4800-9670-1cd474972c3f}\tマイク (Realtek Microphone)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Realtek Audio Jack"), std::string::npos) << out;  // unplugged
    out.clear();
    ASSERT_EQ(sim("deviceinfo watch audiorender --seconds 2", &out), 0);
    EXPECT_TRUE(out.starts_with("added ")) << out;
    EXPECT_TRUE(out.ends_with("stopped\n")) << out;
    EXPECT_EQ(sim("deviceinfo list nonsense"), 2);
    EXPECT_EQ(sim("privacy camera deny"), 2);
    EXPECT_EQ(sim("media record"), 2);
}
