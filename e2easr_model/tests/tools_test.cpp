// speech_model_make and speech_model_run as processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "soundry/wav.h"

namespace tools_test {

namespace {

// A code of -1 means that the command could not be started or did not exit normally, which keeps
// it apart from the exit codes the tools return.
struct Outcome {
    int code;
    std::string out;
};

// Keeps the shell from splitting or expanding a path; it holds for text that has no single quote
// of its own.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

Outcome run(const std::string& command) {
    Outcome result{-1, {}};
    // The command goes through the shell. Error output is dropped, so out holds standard output
    // alone and can be compared exactly.
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, got);
    // The pipe has been read to its end by now; closing it earlier could cut off a command that is
    // still writing.
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened gives an empty string, so callers first assert that the tool which
// writes it succeeded.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test programs that run side by side apart. Tests within
        // one process reuse the name, each with a freshly made folder.
        folder = std::filesystem::temp_directory_path() /
                 ("speech_tools_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    // Runs after a failed ASSERT as well, so no models or recordings are left for the next test.
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The arguments are left unquoted so that the shell splits them into words; only the output
    // path, which comes last, is quoted.
    int make(const std::string& arguments, const std::string& out) {
        return run(std::string(SPEECH_MODEL_MAKE) + " " + arguments + " " + quoted(path(out))).code;
    }
    // The extra text is joined directly to the path, so it has to begin with a space.
    Outcome info(const std::string& model, const std::string& extra = "") {
        return run(std::string(SPEECH_MODEL_RUN) + " info " + quoted(path(model)) + extra);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    std::filesystem::path folder;
};

TEST_F(ToolsTest, SameArgumentsWriteTheSameBytes) {
    const char* kinds[] = {"se-gain --gains 1,0.5", "se-gain --gains 1,0.5,0.25 --switching",
                           "se-prod --dim 8", "se-target --gains 0.5 --dim 6", "spk-mean --dim 5",
                           "vad-energy --threshold 3.5"};
    for (const char* kind : kinds) {
        for (const char* form : {"bin", "xml"}) {
            // Every kind is made in both forms with the same option, twelve argument sets in all,
            // each written twice and compared byte by byte.
            const std::string arguments =
                std::string(kind) + " --form " + form + " --set chunk-size=4";
            ASSERT_EQ(make(arguments, "a"), 0) << arguments;
            ASSERT_EQ(make(arguments, "b"), 0) << arguments;
            EXPECT_EQ(readFile(folder / "a"), readFile(folder / "b")) << arguments;
        }
    }
    // Switching was accepted above with the gains 1,0.5,0.25 and must be refused with 1,2. Only
    // failure is required here, not a particular code.
    EXPECT_NE(make("se-gain --gains 1,2 --switching", "c"), 0);
    EXPECT_NE(make("no-such-kind", "c"), 0);
}

TEST_F(ToolsTest, InfoRoundTripsAnXmlModel) {
    ASSERT_EQ(make("se-target --gains 1,0.5 --form xml --set chunk-size=4 --set offline=false",
                   "m.senx"),
              0);
    // One call does both jobs: it prints the description of the XML model and saves it in the
    // binary form.
    const Outcome xml = info("m.senx", " --save " + quoted(path("m.senb")));
    ASSERT_EQ(xml.code, 0);
    EXPECT_EQ(xml.out,
              "kind SE\nversion 20231004\noption chunk-size=4\noption offline=false\n"
              "layer TestWaveChannels waves\nlayer TestProd prod1\n");
    EXPECT_EQ(readFile(folder / "m.senb").substr(0, 4), "senb");
    // The saved copy must describe itself exactly like the XML it came from, with both options and
    // the layers in the same order.
    EXPECT_EQ(info("m.senb").out, xml.out);
    ASSERT_EQ(make("vad-energy --threshold 1", "v.vadb"), 0);
    EXPECT_EQ(info("v.vadb").out.substr(0, 9), "kind VAD\n");
}

TEST_F(ToolsTest, InfoRefusesDamagedCopies) {
    ASSERT_EQ(make("se-gain --gains 1 --set chunk-size=4", "m.senb"), 0);
    ASSERT_EQ(make("se-gain --gains 1 --form xml", "m.senx"), 0);
    for (const char* name : {"m.senb", "m.senx"}) {
        const std::string bytes = readFile(folder / name);
        // The cuts fall at 2 bytes, at 10, at half the length and 3 bytes before the end, so
        // damage at the very start and a barely incomplete tail are both covered.
        for (const std::size_t size : {std::size_t{2}, std::size_t{10}, bytes.size() / 2,
                                       bytes.size() - 3}) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the tool opens it.
            std::ofstream(path("cut"), std::ios::binary | std::ios::trunc) << bytes.substr(0, size);
            // Exactly 1 is demanded, not just any failure, so a crash does not pass for a refusal.
            EXPECT_EQ(info("cut").code, 1) << name << " cut at " << size;
        }
        std::string corrupted = bytes;
        // Only the second byte changes and the length stays, so this refusal cannot come from
        // missing data.
        corrupted[1] = 'X';
        std::ofstream(path("bad"), std::ios::binary | std::ios::trunc) << corrupted;
        EXPECT_EQ(info("bad").code, 1) << name;
    }
    EXPECT_EQ(info("missing").code, 1);
}

void writeWav(const std::filesystem::path& path, const std::vector<short>& samples) {
    // An ASSERT in a helper leaves only the helper: the test is marked as failed but goes on.
    ASSERT_TRUE(soundry::wav::write(path.string(), soundry::wav::fromPcm16(samples, 16000)));
}

std::vector<short> readWav16(const std::filesystem::path& path) {
    soundry::wav::Audio wav;
    std::string error;
    EXPECT_TRUE(soundry::wav::read(path.string(), wav, error)) << error;
    EXPECT_EQ(wav.encoding, soundry::wav::Encoding::pcm16);
    std::vector<short> samples;
    // The reader gives samples as fractions of full scale, so 0.5 becomes 16384 again; rounding
    // undoes small errors of the float form.
    for (const float v : wav.samples) samples.push_back(static_cast<short>(std::lround(v * 32768.0f)));
    return samples;
}

// Turns printed output into numbers, one row for each line. An empty line gives an empty row, and
// a row ends at the first text that is not a number.
std::vector<std::vector<double>> rows(const std::string& text) {
    std::vector<std::vector<double>> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream numbers(line);
        std::vector<double> row;
        for (double value; numbers >> value;) row.push_back(value);
        result.push_back(row);
    }
    return result;
}

// A tone of 440 Hz over a little noise, fixed by its seed.
std::vector<short> voice(std::size_t count, double amplitude) {
    std::vector<short> samples(count);
    // The state starts anew on each call, so equal arguments give equal samples.
    unsigned state = 7;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence does not depend on overflow
        // behaviour.
        state = state * 1103515245u + 12345u;
        // The remainder runs from 0 to 60, so the noise lies between -30 and 30. With an amplitude
        // of 0 only this noise is left, and the amplitude plus 30 must fit a 16-bit sample.
        const int noise = static_cast<int>((state >> 16) % 61) - 30;
        samples[i] = static_cast<short>(
            std::lround(amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise);
    }
    return samples;
}

class RunToolTest : public ToolsTest {
protected:
    Outcome tool(const std::string& arguments) {
        return run(std::string(SPEECH_MODEL_RUN) + " " + arguments);
    }
};

TEST_F(RunToolTest, EnhanceScalesTheWaveformWithinOneStep) {
    const auto input = voice(16000, 9000.0);
    writeWav(folder / "in.wav", input);
    ASSERT_EQ(make("se-gain --gains 0.5", "g.senb"), 0);
    ASSERT_EQ(make("se-gain --gains 0.5,1", "b.senb"), 0);
    struct Case {
        const char* model;
        const char* extra;
        double factor;
    };
    // The last factor is a blend of that model's two gains: 0.75 * 0.5 + 0.25 * 1 = 0.625.
    for (const Case& c : {Case{"g.senb", "", 0.5}, Case{"g.senb", " --offline", 0.5},
                          Case{"b.senb", " --set enhancement-strength=0.25", 0.625}}) {
        // The output file is reused by each case, so the exit code is asserted first; otherwise a
        // failed run could be judged by the previous case's samples.
        ASSERT_EQ(tool(std::string("se --model ") + quoted(path(c.model)) + c.extra + " " +
                       quoted(path("in.wav")) + " " + quoted(path("out.wav")))
                      .code,
                  0)
            << c.model << c.extra;
        const auto output = readWav16(folder / "out.wav");
        // Only whole frames come out: 16000 samples hold 98 frames of 400 with a step of 160,
        // which cover 400 + 97 * 160 = 15920 samples. The last 80 are dropped.
        ASSERT_EQ(output.size(), 400u + 97 * 160) << c.model << c.extra;
        for (std::size_t k = 0; k < output.size(); ++k)
            ASSERT_LE(std::abs(output[k] - c.factor * input[k]), 1.0) << k << c.extra;
    }
    EXPECT_EQ(tool("se --model " + quoted(path("g.senb")) + " --set enhancement-strength=2 " +
                   quoted(path("in.wav")))
                  .code,
              1);
    // A command without a model exits with 2, apart from the 1 for an option value that is
    // refused.
    EXPECT_EQ(tool("se " + quoted(path("in.wav"))).code, 2);
}

// Each kind with its defaults fits the default front end and runs as the README shows it.
TEST_F(RunToolTest, EveryKindsDefaultsRunOnTheDefaultFrontEnd) {
    writeWav(folder / "in.wav", voice(8000, 6000.0));
    struct Case {
        const char* make;
        const char* run;
    };
    for (const Case& c : {Case{"spk-mean", "spk"}, Case{"se-prod", "se"}, Case{"vad-energy", "vad"},
                          Case{"spk-fc", "spk"}, Case{"se-lstm", "se"}, Case{"vad-fc", "vad"}}) {
        ASSERT_EQ(make(c.make, "m.bin"), 0) << c.make;
        const Outcome ran = tool(std::string(c.run) + " --model " + quoted(path("m.bin")) + " " + quoted(path("in.wav")));
        // The output is added to the message because the tool's error text is not captured.
        EXPECT_EQ(ran.code, 0) << c.make << ": " << ran.out;
    }
    // The target-speaker model takes the default speaker encoder's embedding.
    ASSERT_EQ(make("spk-mean", "s.spkb"), 0);
    // This model is made without --dim, so its default size has to match the embedding of the
    // speaker model above.
    ASSERT_EQ(make("se-target --gains 1,0.5", "t.senb"), 0);
    EXPECT_EQ(tool("personalise --se " + quoted(path("t.senb")) + " --spk " + quoted(path("s.spkb")) + " " +
                   quoted(path("in.wav")) + " " + quoted(path("p.senb")))
                  .code,
              0);
}

TEST_F(RunToolTest, SpeakerEmbeddingIsTheMeanOfTheFilterBankFrames) {
    writeWav(folder / "in.wav", voice(8000, 6000.0));
    ASSERT_EQ(make("spk-mean --dim 23 --set dither=0", "s.spkb"), 0);
    const Outcome embed = tool("spk --model " + quoted(path("s.spkb")) + " " + quoted(path("in.wav")));
    ASSERT_EQ(embed.code, 0);
    // A separate program prints the features, so the mean is computed independently of the speaker
    // model. Dither is off in both commands, or random noise would make the frames differ.
    const Outcome frames = run(std::string(FBANK_DUMP) + " --set dither=0 " + quoted(path("in.wav")));
    ASSERT_EQ(frames.code, 0);
    const auto frameRows = rows(frames.out);
    const auto embedRows = rows(embed.out);
    ASSERT_EQ(embedRows.size(), 1u);
    ASSERT_EQ(embedRows[0].size(), 23u);
    for (std::size_t i = 0; i < 23; ++i) {
        double mean = 0;
        for (const auto& frame : frameRows) mean += frame[i];
        mean /= static_cast<double>(frameRows.size());
        // The tolerance is relative for means above 1 in size and a fixed 1e-4 below that, where a
        // relative one would become too strict.
        EXPECT_NEAR(embedRows[0][i], mean, 1e-4 * std::max(1.0, std::abs(mean))) << i;
    }
}

TEST_F(RunToolTest, VoiceActivityMarksTheBurstChunks) {
    // Ten chunks of 20 frames (3200 samples); a burst well inside chunks 2, 3 and 7, so that
    // no frame of a neighbouring chunk reaches it.
    std::vector<short> samples = voice(32000, 0.0);
    // In chunk 2, samples 6400 to 9599, the burst fills 6800 to 9199. The last frame of chunk 1
    // starts at 39 * 160 = 6240 and ends before 6640, so it stays clear.
    const auto burst = voice(2400, 10000.0);
    for (const int chunk : {2, 3, 7})
        for (std::size_t k = 0; k < burst.size(); ++k) samples[3200 * chunk + 400 + k] = burst[k];
    writeWav(folder / "bursts.wav", samples);
    ASSERT_EQ(make("vad-energy --dim 23 --threshold 13 --set thr-vad=0.5 --set chunk-size=20 "
                   "--set dither=0",
                   "v.vadb"),
              0);
    const Outcome result = tool("vad --model " + quoted(path("v.vadb")) + " " + quoted(path("bursts.wav")));
    ASSERT_EQ(result.code, 0);
    // The second column is 1 for chunks 2, 3 and 7 alone. The 32000 samples hold 198 whole frames,
    // so the tenth chunk has only 18 and must still be printed.
    EXPECT_EQ(result.out,
              "0 0 0\n1 0 0\n2 1 0\n3 1 0\n4 0 0\n5 0 0\n6 0 0\n7 1 0\n8 0 0\n9 0 0\n");
}

TEST_F(RunToolTest, PersonalisedModelMultipliesByTheEmbedding) {
    writeWav(folder / "voice.wav", voice(8000, 6000.0));
    // Both models have 23 dimensions, so the embedding can be multiplied with each feature frame
    // element by element.
    ASSERT_EQ(make("spk-mean --dim 23 --set dither=0", "s.spkb"), 0);
    ASSERT_EQ(make("se-prod --dim 23 --set dither=0", "p.senb"), 0);
    ASSERT_EQ(tool("personalise --se " + quoted(path("p.senb")) + " --spk " + quoted(path("s.spkb")) +
                   " " + quoted(path("voice.wav")) + " " + quoted(path("mine.senb")))
                  .code,
              0);
    // The embedding is computed again from the same recording that was used to personalise the
    // model, so it gives the factors expected in the output.
    const auto embed = rows(tool("spk --model " + quoted(path("s.spkb")) + " " + quoted(path("voice.wav"))).out);
    const auto frames = rows(run(std::string(FBANK_DUMP) + " --set dither=0 " + quoted(path("voice.wav"))).out);
    const Outcome enhanced = tool("se --model " + quoted(path("mine.senb")) + " " + quoted(path("voice.wav")));
    ASSERT_EQ(enhanced.code, 0);
    const auto output = rows(enhanced.out);
    ASSERT_EQ(output.size(), frames.size());
    // Every seventh frame is enough as a sample. The bound is a thousandth of the product, plus
    // 1e-6 so that a product near zero does not demand an exact match.
    for (std::size_t t = 0; t < frames.size(); t += 7)
        for (std::size_t i = 0; i < 23; ++i)
            EXPECT_NEAR(output[t][i], frames[t][i] * embed[0][i], 1e-3 * std::abs(frames[t][i] * embed[0][i]) + 1e-6)
                << t << " " << i;
}

TEST_F(RunToolTest, PersonalisesTheRecurrentModel) {
    writeWav(folder / "voice.wav", voice(8000, 6000.0));
    ASSERT_EQ(make("se-lstm --seed 3 --set dither=0", "l.senb"), 0);
    ASSERT_EQ(make("spk-fc --seed 4 --set dither=0", "f.spkb"), 0);
    // A seed gives the same bytes every time.
    ASSERT_EQ(make("spk-fc --seed 4 --set dither=0", "g.spkb"), 0);
    EXPECT_EQ(readFile(folder / "f.spkb"), readFile(folder / "g.spkb"));
    ASSERT_EQ(tool("personalise --se " + quoted(path("l.senb")) + " --spk " + quoted(path("f.spkb")) +
                   " " + quoted(path("voice.wav")) + " " + quoted(path("mine.senb")))
                  .code,
              0);
    const Outcome plain = tool("se --model " + quoted(path("l.senb")) + " " + quoted(path("voice.wav")));
    const Outcome personal = tool("se --model " + quoted(path("mine.senb")) + " " + quoted(path("voice.wav")));
    ASSERT_EQ(plain.code, 0);
    ASSERT_EQ(personal.code, 0);
    // The exact output of a recurrent network is not predicted here; the test checks its shape and
    // that personalising has an effect.
    EXPECT_EQ(rows(plain.out).size(), rows(personal.out).size());
    EXPECT_EQ(rows(plain.out).front().size(), 23u);
    // Dither is off in both models, so the difference must come from personalising and not from
    // random noise.
    EXPECT_NE(plain.out, personal.out);
}

}  // namespace

}  // namespace tools_test
