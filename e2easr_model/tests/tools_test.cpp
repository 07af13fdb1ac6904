// speech_model_make and speech_model_run as processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tools_test {

namespace {

struct Outcome {
    int code;
    std::string out;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

Outcome run(const std::string& command) {
    Outcome result{-1, {}};
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, got);
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("speech_tools_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    int make(const std::string& arguments, const std::string& out) {
        return run(std::string(SPEECH_MODEL_MAKE) + " " + arguments + " " + quoted(path(out))).code;
    }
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
            const std::string arguments =
                std::string(kind) + " --form " + form + " --set chunk-size=4";
            ASSERT_EQ(make(arguments, "a"), 0) << arguments;
            ASSERT_EQ(make(arguments, "b"), 0) << arguments;
            EXPECT_EQ(readFile(folder / "a"), readFile(folder / "b")) << arguments;
        }
    }
    EXPECT_NE(make("se-gain --gains 1,2 --switching", "c"), 0);
    EXPECT_NE(make("no-such-kind", "c"), 0);
}

TEST_F(ToolsTest, InfoRoundTripsAnXmlModel) {
    ASSERT_EQ(make("se-target --gains 1,0.5 --form xml --set chunk-size=4 --set offline=false",
                   "m.senx"),
              0);
    const Outcome xml = info("m.senx", " --save " + quoted(path("m.senb")));
    ASSERT_EQ(xml.code, 0);
    EXPECT_EQ(xml.out,
              "kind SE\nversion 20231004\noption chunk-size=4\noption offline=false\n"
              "layer TestWaveChannels waves\nlayer TestProd prod1\n");
    EXPECT_EQ(readFile(folder / "m.senb").substr(0, 4), "senb");
    EXPECT_EQ(info("m.senb").out, xml.out);
    ASSERT_EQ(make("vad-energy --threshold 1", "v.vadb"), 0);
    EXPECT_EQ(info("v.vadb").out.substr(0, 9), "kind VAD\n");
}

TEST_F(ToolsTest, InfoRefusesDamagedCopies) {
    ASSERT_EQ(make("se-gain --gains 1 --set chunk-size=4", "m.senb"), 0);
    ASSERT_EQ(make("se-gain --gains 1 --form xml", "m.senx"), 0);
    for (const char* name : {"m.senb", "m.senx"}) {
        const std::string bytes = readFile(folder / name);
        for (const std::size_t size : {std::size_t{2}, std::size_t{10}, bytes.size() / 2,
                                       bytes.size() - 3}) {
            std::ofstream(path("cut"), std::ios::binary | std::ios::trunc) << bytes.substr(0, size);
            EXPECT_EQ(info("cut").code, 1) << name << " cut at " << size;
        }
        std::string corrupted = bytes;
        corrupted[1] = 'X';
        std::ofstream(path("bad"), std::ios::binary | std::ios::trunc) << corrupted;
        EXPECT_EQ(info("bad").code, 1) << name;
    }
    EXPECT_EQ(info("missing").code, 1);
}

}  // namespace

}  // namespace tools_test
