// The model container: both forms read and written, the nested error texts, the option texts
// and damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "model_fixture.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/frontend/flow.h"

namespace container_test {

namespace {

using namespace model_fixture;

// The outermost part of a load error. Errors found while the contents are read get a wrapper
// inside it; a wrong magic gets this tail alone.
constexpr const char* kTail45 = ". in encoder_model_impl 45";

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override { startLibrary(); }

    // Loads into a fresh option model; the model stays for inspection.
    std::string loadFailure(const std::string& bytes) {
        // A new impl for each call, so no option or network of an earlier load can carry over. The
        // stream is a temporary that dies when the statement ends, which means load must finish
        // reading before it returns. An empty result means that the load succeeded.
        impl = newImpl();
        model = std::make_unique<EncoderModel>(impl);
        return failure([&] { impl->load(*std::make_unique<std::istringstream>(bytes), false); });
    }
    // Saves what the latest loadFailure loaded, so call that first and check that it returned an
    // empty text.
    std::string saved() {
        std::ostringstream out;
        impl->save(out);
        return out.str();
    }

    std::shared_ptr<OptionModelImpl> impl;
    std::unique_ptr<EncoderModel> model;
};

// The two forms word their wrapper differently: here the full stop follows the bracket, in wrapXml
// it stands before it. The texts are compared whole, so the two helpers can't be merged.
std::string wrapBinary(const std::string& inner) {
    return "モデルの読み込みに失敗した(" + inner + "). in encoder_model_impl 126" + kTail45;
}
std::string wrapXml(const std::string& inner) {
    return "モデルの読み込みに失敗した.(" + inner + ") in encoder_model_impl 198" + kTail45;
}
// Errors in the option table of a binary file are wrapped twice. The same error from an XML option
// element has only the wrapXml layer, as OptionTexts shows side by side.
std::string wrapOptions(const std::string& inner) {
    return wrapBinary("シンボルテーブル読み込み中にエラーが発生した(" + inner +
                      "). in encoder_model_impl 280");
}

// An "senx" document whose root holds `body` after a one-layer network.
std::string xmlModel(const std::string& body, const std::string& root = "SE",
                     const std::string& rootAttributes = " version=\"1\"") {
    // The magic stands directly before the root element. Tests pass another root or drop its
    // attributes to get a refusal, or add preproc and option elements through `body`; the network
    // with its single layer stays valid throughout.
    return "senx<" + root + rootAttributes +
           "><encoder><NN magic=\"VimNNpar\" ninput=\"4\" noutput=\"4\"><layers><layer "
           "type=\"TestScale\" id=\"s\" factor=\"2\"/></layers><links><link from_id=\"_input\" "
           "to_id=\"s\"/><link from_id=\"s\" to_id=\"_output\"/></links></NN></encoder>" +
           body + "</" + root + ">";
}

constexpr const char* kScaleFlow =
    "<flow><node type=\"AffineTransform\" id=\"twice\"><ibias>0 0</ibias><scale>2 2</scale></node>"
    "<link from_node=\"_input\" to_node=\"twice\"/><link from_node=\"twice\" to_node=\"_output\"/>"
    "</flow>";

TEST_F(ContainerTest, BinaryFormSavesBackByteForByte) {
    for (const char* kind : {"se-gain", "se-prod", "se-target"}) {
        const std::string bytes = make(kind, false, {{"chunk-size", "2"}});
        ASSERT_EQ(loadFailure(bytes), "") << kind;
        EXPECT_TRUE(impl->isLoaded());
        // Equal bytes show that load loses nothing and save adds nothing, down to the option text.
        EXPECT_EQ(saved(), bytes) << kind;
    }
}

TEST_F(ContainerTest, WorkedExampleOffsets) {
    // The offsets below add up as follows: magic 4, version 8, preprocessor flag 4, encoder id 4
    // and network length 4 put the network at 24. Behind its L bytes come the option count 4, name
    // length 4, name 10, value length 4 and value 2, so the file has 48 + L bytes.
    const std::string bytes = make("se-gain", false, {{"chunk-size", "80"}});
    ASSERT_EQ(loadFailure(bytes), "");
    const std::string out = saved();
    const std::string network = networkOf(out);
    const std::size_t L = network.size();
    ASSERT_EQ(out.size(), 48 + L);
    EXPECT_EQ(out.substr(0, 4), "senb");
    EXPECT_EQ(out.substr(4, 8), "20231004");
    // The explicit length is needed, since a std::string made from the bare literal would end at
    // the first zero byte.
    EXPECT_EQ(out.substr(12, 4), std::string("\0\0\0\0", 4));
    EXPECT_EQ(out.substr(16, 4), std::string("\1\0\0\0", 4));
    EXPECT_EQ(out.substr(24, 8), "VimNNpar");
    EXPECT_EQ(out.substr(24 + L, 4), std::string("\1\0\0\0", 4));
    // Octal 12 is 10, the length of "chunk-size", with the lowest byte first.
    EXPECT_EQ(out.substr(28 + L, 4), std::string("\12\0\0\0", 4));
    EXPECT_EQ(out.substr(32 + L, 10), "chunk-size");
    EXPECT_EQ(out.substr(42 + L, 4), std::string("\2\0\0\0", 4));
    EXPECT_EQ(out.substr(46 + L, 2), "80");
    EXPECT_EQ(impl->get<int>("chunk-size"), 80);
}

TEST_F(ContainerTest, XmlFormSavesAsTheBinaryForm) {
    const std::string xml = make("se-prod", true, {{"chunk-size", "7"}});
    ASSERT_EQ(loadFailure(xml), "");
    const std::string binary = saved();
    // The file made directly in binary form is the reference, so the form a model was read from
    // leaves no mark on what is saved.
    EXPECT_EQ(binary, make("se-prod", false, {{"chunk-size", "7"}}));
    ASSERT_EQ(loadFailure(binary), "");
    EXPECT_EQ(impl->get<int>("chunk-size"), 7);
    EXPECT_EQ(impl->getOptions().at("feature-extractor-type"), "default");
}

TEST_F(ContainerTest, FlowComponentRoundTrips) {
    ASSERT_EQ(loadFailure(xmlModel(std::string("<preproc>") + kScaleFlow + "</preproc>")), "");
    ASSERT_TRUE(impl->getPreprocessor());
    EXPECT_FALSE(impl->getPreprocessor()->startPending);
    const std::string first = saved();
    // The flag at offset 12 is now 1, and the flow's own id, 0, follows at 16, where a file
    // without a flow has the encoder id.
    EXPECT_EQ(first.substr(12, 8), std::string("\1\0\0\0\0\0\0\0", 8));
    ASSERT_EQ(loadFailure(first), "");
    ASSERT_TRUE(impl->getPreprocessor());
    EXPECT_NE(impl->getPreprocessor()->flow->find_node("twice"), nullptr);
    // The second save is compared with the first, as there is no binary original: the model came
    // from XML.
    EXPECT_EQ(saved(), first);
}

TEST_F(ContainerTest, FlowByReferenceAndItsFailures) {
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("container_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "flow.xml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load opens it.
    std::ofstream(path) << kScaleFlow;
    EXPECT_EQ(loadFailure(xmlModel("<preproc><ref>" + path + "</ref></preproc>")), "");
    EXPECT_TRUE(impl->getPreprocessor());
    const std::string missing = (folder / "missing.xml").string();
    // The inner text names the full path, so the user can see which reference could not be opened.
    EXPECT_EQ(loadFailure(xmlModel("<preproc><ref>" + missing + "</ref></preproc>")),
              wrapXml("Flowファイル(" + missing + ")が開けない. in encoder_model_impl 150"));
    // Only a regular file is a flow: a FIFO is refused at once, not waited on for a writer.
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadFailure(xmlModel("<preproc><ref>" + fifo + "</ref></preproc>")),
              wrapXml("Flowファイル(" + fifo + ")が開けない. in encoder_model_impl 150"));
    std::filesystem::remove_all(folder);
}

// The encoder's network by reference is a file, never the standard input.
TEST_F(ContainerTest, EncoderReferenceIsNeverStandardInput) {
    std::istringstream empty;
    std::streambuf* const saved = std::cin.rdbuf(empty.rdbuf());  // nothing to read, should it try
    for (const char* format : {"text/xml", "application/vimora-bin"})
        EXPECT_EQ(loadFailure(std::string("senx<SE version=\"1\"><encoder><ref format=\"") + format +
                              "\">-</ref></encoder></SE>"),
                  wrapXml("encoder resource \"-\" (standard input) is refused"))
            << format;
    // Must be reached before `empty` goes out of scope, or std::cin would keep a dangling buffer
    // for the tests that follow. The loop uses EXPECT, which doesn't leave the function early.
    std::cin.rdbuf(saved);
}

struct NestedCase {
    const char* name;
    std::string bytes;
    std::string text;
};

TEST_F(ContainerTest, NestedErrorTexts) {
    const std::string network = networkOf(make("se-gain"));
    // Sets the preprocessor flag to 1 and gives the flow an id of 3, then stops. The expected
    // error is about the id and not about a short file, so the id has to be checked before
    // anything more is read.
    Bytes flowId3;
    flowId3.text("senb").padded("20231004", 8).u32(1).u32(3);
    // Each text shows how deep the fault was found. "abcd" has no wrapper because the magic is
    // checked first, while ".." and the empty version fail in the number conversion and carry its
    // plain message inside the wrapper. The XML cases go down the document in turn: root, version,
    // preproc, encoder.
    const std::vector<NestedCase> cases = {
        {"encoder id 5", container(network, "20231004", {}, 5),
         wrapBinary("モデルに不明な構成要素が格納されている. in encoder_model_impl 365")},
        {"abcd", "abcd....", std::string("E2E用モデルではない(abcd). in encoder_model_impl 36") + kTail45},
        {"flow id 3", flowId3.data,
         wrapBinary("モデルに不明な構成要素(3)が格納されている. in encoder_model_impl 227")},
        {"version ..", container(network, ".."), wrapBinary("invalid stoi argument")},
        {"empty version", container(network, ""), wrapBinary("invalid stoi argument")},
        {"root VAD", xmlModel("", "VAD"),
         wrapXml("不正なモデルファイルを読み込もうとした. in encoder_model_impl 134")},
        {"magic only", "senx", wrapXml("不正なモデルファイルを読み込もうとした. in encoder_model_impl 134")},
        {"no version", xmlModel("", "SE", ""),
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 139")},
        {"empty version attribute", xmlModel("", "SE", " version=\"\""),
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 139")},
        {"preproc ref application/xml",
         xmlModel("<preproc><ref format=\"application/xml\">f.xml</ref></preproc>"),
         wrapXml("Flowのファイル形式が未対応.(application/xml)")},
        {"preproc without flow", xmlModel("<preproc/>"),
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 156")},
        {"no encoder", "senx<SE version=\"1\"/>",
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 167")},
        {"encoder ref without format", "senx<SE version=\"1\"><encoder><ref>nn.xml</ref></encoder></SE>",
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 173")},
        {"encoder without network", "senx<SE version=\"1\"><encoder/></SE>",
         wrapXml("モデルフォーマットが不正. in encoder_model_impl 180")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loadFailure(c.bytes), c.text) << c.name;
        // After a refusal the model must not look half loaded, even where the fault lies behind
        // parts that were read without error.
        EXPECT_FALSE(impl->isLoaded()) << c.name;
        EXPECT_FALSE(impl->getEncoder()) << c.name;
    }
}

TEST_F(ContainerTest, XmlMagicOfAnotherKindIsRefused) {
    // The file itself is good and loads as a speech enhancement model elsewhere in these tests;
    // only the kind that the model was made for differs, so its magic doesn't match.
    auto speaker = std::make_shared<OptionModelImpl>(kSpeakerEncoderKind);
    std::istringstream in(make("se-gain", true));
    EXPECT_EQ(failure([&] { speaker->load(in, false); }),
              std::string("E2E用モデルではない(senx). in encoder_model_impl 36") + kTail45);
}

// A network whose one layer has a type no factory knows.
std::string unknownLayerNetwork() {
    // Written by hand, since a network with an unknown type can't be saved from a real one. Each
    // text has its length in front as a 64-bit number: 1 for "x", 6 for "NoSuch".
    Bytes nn;
    const auto u64 = [&](std::uint64_t value) {
        nn.data.append(reinterpret_cast<const char*>(&value), 8);
    };
    nn.text("VimNNpar");
    u64(4);
    u64(4);
    u64(1);
    u64(0);
    u64(1);
    nn.text("x");
    u64(6);
    nn.text("NoSuch");
    // Nothing follows the type name, so the expected error appears only if the load stops at the
    // unknown type.
    return nn.data;
}

TEST_F(ContainerTest, UnregisteredLayerTypes) {
    const std::string binary = loadFailure(container(unknownLayerNetwork()));
    // The middle of the message is left open and only its start, the type name and the chain of
    // places at its end are tested.
    EXPECT_EQ(binary.rfind("モデルの読み込みに失敗した(現バージョンでは対応していないレイヤを含むモデルはロードできない(", 0), 0u)
        << binary;
    EXPECT_NE(binary.find("NoSuch"), std::string::npos) << binary;
    EXPECT_NE(binary.find("). in encoder_model_impl 378). in encoder_model_impl 126. in encoder_model_impl 45"),
              std::string::npos)
        << binary;

    std::string xml = xmlModel("");
    // 9 is the length of "TestScale", the type name being replaced in the otherwise valid
    // document.
    xml.replace(xml.find("TestScale"), 9, "NoSuch");
    const std::string inlineText = loadFailure(xml);
    EXPECT_EQ(inlineText.rfind("モデルの読み込みに失敗した.(現バージョンでは対応していないレイヤを含むモデルはロードできない(", 0), 0u)
        << inlineText;
    EXPECT_NE(inlineText.find("). in node 321) in encoder_model_impl 198. in encoder_model_impl 45"),
              std::string::npos)
        << inlineText;
}

TEST_F(ContainerTest, NetworkMustTakeExactlyItsStoredLength) {
    const std::string network = networkOf(make("se-gain"));
    // The extra byte is inside the stored length, so the network parses well but ends one byte
    // early. The message gives the bytes used first and the stored length second, L and L + 1.
    const std::string text = loadFailure(container(network + "x"));
    EXPECT_EQ(text, wrapBinary("NNパラメータの大きさ(" + std::to_string(network.size()) +
                               ")が格納された長さ(" + std::to_string(network.size() + 1) +
                               ")と一致しない. in encoder_model_impl 382"));
}

TEST_F(ContainerTest, ShortReadNamesFieldAndOffset) {
    const std::string bytes = make("se-gain", false, {{"chunk-size", "80"}});
    const std::size_t L = networkOf(bytes).size();
    // The option name starts at 32 + L, so this cut leaves 4 of its 10 bytes. The error gives the
    // offset where the field starts, not where the data runs out.
    EXPECT_EQ(loadFailure(bytes.substr(0, 36 + L)),
              wrapOptions("モデルファイルが途中で終わっている(option name, オフセット" +
                          std::to_string(32 + L) + "). in encoder_model_impl 128"));
    // Leaves 2 of the flag's 4 bytes, so the offset reported is 12.
    EXPECT_EQ(loadFailure(bytes.substr(0, 14)),
              wrapBinary("モデルファイルが途中で終わっている(preprocessor flag, オフセット12). in "
                         "encoder_model_impl 128"));
    // Leaves 6 bytes of the network, which starts at 24.
    EXPECT_EQ(loadFailure(bytes.substr(0, 30)),
              wrapBinary("モデルファイルが途中で終わっている(NN parameter set, オフセット24). in "
                         "encoder_model_impl 128"));
}

TEST_F(ContainerTest, RepeatedOptionKeepsTheFirstTextAndTheLastValue) {
    ASSERT_EQ(loadFailure(xmlModel("<option name=\"chunk-size\" value=\"40\"/>"
                                   "<option name=\"chunk-size\" value=\"20\"/>")),
              "");
    // The value and the text go different ways here: each option element sets the value, so the
    // last one wins, but the text kept for saving is the first.
    EXPECT_EQ(impl->get<int>("chunk-size"), 20);
    EXPECT_EQ(impl->getOptions().at("chunk-size"), "40");
    const std::string out = saved();
    ASSERT_EQ(loadFailure(out), "");
    // The saved file carries the text "40" and not the value 20, so the reload brings back 40.
    EXPECT_EQ(impl->get<int>("chunk-size"), 40);
}

TEST_F(ContainerTest, OptionTexts) {
    const std::string network = networkOf(make("se-gain"));
    // The words for a bool are read without regard to case: "ON" here and "Off" further down both
    // pass.
    ASSERT_EQ(loadFailure(container(network, "20231004", {{"offline", "ON"}})), "");
    impl->set<bool>("offline", false);
    ASSERT_EQ(loadFailure(container(network, "20231004", {{"offline", "ON"}})), "");
    EXPECT_TRUE(impl->get<bool>("offline"));
    // The error is about the second option, which shows that "Off" was accepted before it. A
    // matrix variable can't be set from a text at all.
    ASSERT_EQ(loadFailure(container(network, "20231004", {{"offline", "Off"}, {"weights", "1"}})),
              wrapOptions("変数型\"Eigen::MatrixXf\"は未実装. in encoder_model_impl 347"));

    // The inner text is the same for both forms of the file, and only the wrapper around it
    // changes.
    const std::string badBool = "変数\"offline\"の設定値\"yes\"が不正. in encoder_model_impl 345";
    EXPECT_EQ(loadFailure(container(network, "20231004", {{"offline", "yes"}})), wrapOptions(badBool));
    EXPECT_EQ(loadFailure(xmlModel("<option name=\"offline\" value=\"yes\"/>")), wrapXml(badBool));

    const std::string unknown = "変数\"speed\"は存在しない. in encoder_model_impl 320";
    EXPECT_EQ(loadFailure(container(network, "20231004", {{"speed", "1"}})), wrapOptions(unknown));
    EXPECT_EQ(loadFailure(xmlModel("<option name=\"speed\" value=\"1\"/>")), wrapXml(unknown));

    // The conversions behave like std::stoi and std::stof: leading blanks are skipped and reading
    // stops at the first character that doesn't fit, so these give 12 and 0.25.
    EXPECT_EQ(loadFailure(container(network, "20231004", {{"chunk-size", "12abc"},
                                                          {"enhancement-strength", " 0.25x"}})),
              "");
    EXPECT_EQ(impl->get<int>("chunk-size"), 12);
    EXPECT_EQ(impl->get<float>("enhancement-strength"), 0.25f);
    // Without a digit at the start there is nothing to convert, and the text of the conversion
    // error comes through unchanged.
    EXPECT_EQ(loadFailure(container(network, "20231004", {{"chunk-size", "x"}})),
              wrapOptions("invalid stoi argument"));
}

TEST_F(ContainerTest, ReadOnlyOptionIsSetByTheFileOnly) {
    const std::string network = networkOf(make("se-gain"));
    // The loader gets past the read-only mark, which an ordinary set, tried below, does not.
    ASSERT_EQ(loadFailure(container(network, "20231004", {{"overlap", "2"}})), "");
    EXPECT_EQ(impl->get<int>("overlap"), 2);
    EXPECT_NE(failure([&] { impl->set<int>("overlap", 3); }).find("読み取り専用"), std::string::npos);

    EXPECT_NE(loadFailure(container(network, "20231004", {{"overlap", "-1"}})), "");
    // The refused -1 left the initial 0 in place.
    EXPECT_EQ(impl->get<int>("overlap"), 0);
    // The mark must be on again after a failed load too, not only after a good one.
    EXPECT_NE(failure([&] { impl->set<int>("overlap", 3); }).find("読み取り専用"), std::string::npos);
}

TEST_F(ContainerTest, EarlyVersionHasNoOptionTable) {
    const std::string network = networkOf(make("se-gain"));
    Bytes bytes;
    // Ends right after the network, without an option count. With a current version the same bytes
    // would count as cut short.
    bytes.text("senb").padded("0.5", 8).u32(0).u32(1).counted(network);
    ASSERT_EQ(loadFailure(bytes.data), "");
    const std::string out = saved();
    // A save doesn't keep the old version: it writes the current one, and with it an option table
    // whose count is zero, the last four bytes.
    EXPECT_EQ(out.substr(4, 8), "20231004");
    EXPECT_EQ(out.substr(out.size() - 4), std::string(4, '\0'));
}

TEST_F(ContainerTest, IdentityOptionsAreRefused) {
    const std::string network = networkOf(make("se-gain"));
    // These options say what kind of file this is, and so may not come from the file. Both forms
    // refuse them with the same inner text.
    for (const char* name : {"file-type", "file-version", "magic-number-bin", "magic-number-xml"}) {
        const std::string text = "変数\"" + std::string(name) +
                                 "\"はモデルファイルから設定できない. in encoder_model_impl 322";
        EXPECT_EQ(loadFailure(container(network, "20231004", {{name, "spkb"}})), wrapOptions(text));
        EXPECT_EQ(loadFailure(xmlModel("<option name=\"" + std::string(name) + "\" value=\"x\"/>")),
                  wrapXml(text));
        // Read from the impl whose load has just failed: the magic is still its own and not "spkb"
        // or "x".
        EXPECT_EQ(impl->get<std::string>("magic-number-bin"), "senb");
    }
}

// ---- Damaged files -------------------------------------------------------------------------

// Loads through memory, a FILE* and a path; true when all three load.
class DamagedFileTest : public ContainerTest {
protected:
    void SetUp() override {
        // The base SetUp starts the library and has to run here too, since this override replaces
        // it.
        ContainerTest::SetUp();
        path = (std::filesystem::temp_directory_path() /
                ("damaged_" + std::to_string(::getpid()) + ".bin"))
                   .string();
    }
    // remove doesn't fail when the file is not there, so a test that ends before writing it still
    // cleans up without an error.
    void TearDown() override { std::filesystem::remove(path); }

    // Each way in gets its own handle, so no load can profit from the one before. The label says
    // which bytes and which way failed, as a single test calls this for many sizes.
    void loadEveryWay(const std::string& bytes, bool expectLoad, const std::string& label) {
        {
            EncoderModel handle(newImpl());
            const std::string text = failure([&] { loadBytes(handle, bytes); });
            EXPECT_EQ(text.empty(), expectLoad) << label << " memory: " << text;
        }
        // Closed at the end of the statement, so both loads below see the complete file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        {
            EncoderModel handle(newImpl());
            std::FILE* file = std::fopen(path.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            const std::string text = failure([&] { handle.load(file, false); });
            // The test opened the file and closes it, so load must leave it open; closing it in
            // both places would be undefined.
            std::fclose(file);
            EXPECT_EQ(text.empty(), expectLoad) << label << " FILE*: " << text;
        }
        {
            EncoderModel handle(newImpl());
            const std::string text = failure([&] { handle.load(path, false); });
            EXPECT_EQ(text.empty(), expectLoad) << label << " path: " << text;
        }
    }

    std::string path;
};

TEST_F(DamagedFileTest, EveryTruncationFails) {
    ASSERT_EQ(loadFailure(xmlModel(std::string("<preproc>") + kScaleFlow +
                                   "</preproc><option name=\"chunk-size\" value=\"8\"/>")),
              "");
    // One file with a flow and one without, so that cuts fall into each kind of field. saved() is
    // evaluated once, before the loop starts.
    for (const std::string& bytes : {saved(), make("se-gain", false, {{"chunk-size", "80"}})}) {
        loadEveryWay(bytes, true, "whole");
        // Runs from the empty file to the file short of its last byte. No length in between may
        // pass, which also means that no field can be treated as optional at the end.
        for (std::size_t size = 0; size < bytes.size(); ++size)
            loadEveryWay(bytes.substr(0, size), false, "cut at " + std::to_string(size));
    }
}

TEST_F(DamagedFileTest, EveryFieldAtTheEdgesOfItsRange) {
    ASSERT_EQ(loadFailure(xmlModel(std::string("<preproc>") + kScaleFlow +
                                   "</preproc><option name=\"chunk-size\" value=\"8\"/>")),
              "");
    const std::string withFlow = saved();
    const std::string plain = make("se-gain", false, {{"chunk-size", "80"}});
    const std::size_t L = networkOf(plain).size();
    std::uint32_t flowLength = 0;
    // With a flow, the word at offset 20 is the length of the flow, whose bytes start at 24. The
    // encoder id therefore lies at 24 + flowLength and the network length 4 bytes after it.
    std::memcpy(&flowLength, withFlow.data() + 20, 4);
    const std::size_t encoderAt = 24 + flowLength;
    // Points to the strings above rather than copying them, so they have to outlive the table.
    struct Field {
        const std::string* bytes;
        std::size_t offset;
    };
    // For the plain file these are the flag, encoder id, network length, option count, name length
    // and value length; with a flow, the flag, flow id, flow length, encoder id and network
    // length. The last two lie inside the network, at the second and third 64-bit numbers behind
    // its magic.
    const std::vector<Field> fields = {
        {&plain, 12},      {&plain, 16},          {&plain, 20},          {&plain, 24 + L},
        {&plain, 28 + L},  {&plain, 42 + L},      {&withFlow, 12},       {&withFlow, 16},
        {&withFlow, 20},   {&withFlow, encoderAt}, {&withFlow, encoderAt + 4},
        {&plain, 24 + 16}, {&plain, 24 + 24}};
    for (const auto& field : fields) {
        // The smallest values and the two that go wrong most easily: 1 << 31 is the lowest number
        // when read as signed, and 0xffffffff is -1 when signed and 4294967295 when not.
        for (const std::uint32_t value : {0u, 1u, 1u << 31, 0xffffffffu}) {
            // Works on a copy, so each run has just one changed field.
            std::string bytes = *field.bytes;
            std::memcpy(bytes.data() + field.offset, &value, 4);
            // Any outcome but a crash, an allocation above the cap or a read outside the data.
            EncoderModel handle(newImpl());
            const std::string text = failure([&] { loadBytes(handle, bytes); });
            // Some of these values leave a valid file, so success isn't ruled out; the model must
            // only report itself loaded exactly when no error came.
            EXPECT_EQ(handle.isLoaded(), text.empty()) << field.offset << "=" << value;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            EncoderModel byPath(newImpl());
            // Memory and path have to agree on whether the file loads; their texts are not
            // compared.
            EXPECT_EQ(failure([&] { byPath.load(path, false); }).empty(), text.empty());
        }
    }
}

}  // namespace

}  // namespace container_test
