// The model handle, the encoder node and the base processing step.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model_fixture.h"
#include "vimora/base/vorn_time.h"
#include "vimora/framescore/nn/nnparameter.h"

namespace encoder_model_test {

namespace {

using namespace model_fixture;

// Holds one fresh implementation and one handle on it for each test, so a test can act through the
// handle and observe the result through either side. The scratch folder is emptied afterwards, and
// tests that count its entries rely on starting with none.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        startLibrary();
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder = std::filesystem::temp_directory_path() /
                 ("handle_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string file(const std::string& name) const { return (folder / name).string(); }

    // Must stay declared before the handle: members are initialised in declaration order, and the
    // handle's initialiser reads this pointer.
    std::shared_ptr<OptionModelImpl> impl = newImpl();
    EncoderModel model{impl};
    std::filesystem::path folder;
};

// Binary mode keeps the bytes unchanged for exact comparison. A path that cannot be opened gives
// an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* kAlreadyLoaded =
    "モデルが既に読み込まれている. in encoder_model_impl 25. in encoder_model_impl 45";

TEST_F(HandleTest, SecondLoadFailsAndUnloads) {
    const std::string bytes = make("se-gain");
    loadBytes(model, bytes);
    ASSERT_TRUE(model.isLoaded());
    // Loading from memory wraps the inner error in its own message, while loading from a path,
    // checked further down, passes the same inner text on unwrapped.
    EXPECT_EQ(failure([&] { loadBytes(model, bytes); }),
              std::string("指定したメモリ領域が不正です(") + kAlreadyLoaded +
                  "). in encoder_model 85");
    // The refused second load also drops the model loaded first, so the handle ends up empty and
    // not with the old network.
    EXPECT_FALSE(model.isLoaded());
    EXPECT_FALSE(impl->getEncoder());

    const std::string path = file("m.senb");
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the load below opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    // Succeeds without an explicit unload only because the refused load above left the handle
    // empty.
    model.load(path, false);
    EXPECT_EQ(failure([&] { model.load(path, false); }), kAlreadyLoaded);
    EXPECT_FALSE(model.isLoaded());
    // Unloading is allowed on an empty handle, and again right after that.
    model.unload();
    model.unload();
    EXPECT_FALSE(model.isLoaded());
}

TEST_F(HandleTest, SourceChecks) {
    const std::string missing = file("missing.senb");
    EXPECT_EQ(failure([&] { model.load(missing, false); }),
              "ファイル(" + missing + ")が開けない. in encoder_model 75");
    // The casts choose the overload, since a bare null pointer would fit more than one pointer
    // type.
    EXPECT_EQ(failure([&] { model.load(static_cast<std::FILE*>(nullptr), false); }),
              "ファイルポインタが不正です. in encoder_model 91");
    EXPECT_EQ(failure([&] { model.load(static_cast<const char*>(nullptr), 16, false); }),
              "指定したメモリ領域が不正です(メモリ領域の先頭が指定されていない). in encoder_model 85");
    EXPECT_FALSE(model.isLoaded());
}

TEST_F(HandleTest, LoadsByFilePointerAndLeavesItOpen) {
    const std::string path = file("m.senb");
    std::ofstream(path, std::ios::binary) << make("se-prod");
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    model.load(fp, false);
    EXPECT_TRUE(model.isLoaded());
    // Loading reads through the caller's file pointer but does not take it over: it can still be
    // repositioned, and closing it remains the caller's job.
    EXPECT_EQ(std::fseek(fp, 0, SEEK_SET), 0);
    std::fclose(fp);
}

TEST_F(HandleTest, SaveToPath) {
    const std::string path = file("personal.senb");
    // The check for a loaded model comes before the target is created, so a refused save leaves no
    // file behind.
    EXPECT_EQ(failure([&] { model.save(path); }), "モデルが読み込まれていない. in encoder_model_impl 108");
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ostringstream nothing;
    EXPECT_NE(failure([&] { model.save(nothing); }), "");
    EXPECT_TRUE(nothing.str().empty());

    const std::string bytes = make("se-prod");
    loadBytes(model, bytes);
    model.save(path);
    EXPECT_EQ(readFile(path), bytes);
    // One entry in the folder means that saving left no helper file next to the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

    // Saving does not create the parent folders; a path below a folder that does not exist is
    // refused.
    const std::string elsewhere = file("no/such/folder/m.senb");
    EXPECT_EQ(failure([&] { model.save(elsewhere); }),
              "ファイル(" + elsewhere + ")が開けない. in encoder_model 104");
}

// A model whose saving fails halfway leaves the file that was there.
class FailingSaveImpl : public OptionModelImpl {
public:
    // Output is written before the exception, so a save that streamed straight into the target
    // would already have damaged the old content.
    void saveBinary(std::ostream& os) override {
        os << "partial";
        throw std::runtime_error("disk full");
    }
};

TEST_F(HandleTest, FailedSaveKeepsTheOldFile) {
    const std::string path = file("personal.senb");
    std::ofstream(path, std::ios::binary) << "old model";
    auto failing = std::make_shared<FailingSaveImpl>();
    EncoderModel handle(failing);
    loadBytes(handle, make("se-prod"));
    // The handle puts the text of the inner exception in parentheses behind the path, which keeps
    // the cause visible to the caller.
    EXPECT_EQ(failure([&] { handle.save(path); }),
              "ファイル(" + path + ")に保存できない(disk full). in encoder_model 106");
    EXPECT_EQ(readFile(path), "old model");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// Copies the current factors out of the network, so a result stays as it was when the embedding is
// changed later. Needs a loaded model whose layer prod1 is the test suite's own product layer.
std::vector<float> prodValues(const std::shared_ptr<OptionModelImpl>& impl) {
    const auto node = std::dynamic_pointer_cast<VimoraNNNode>(impl->getEncoder());
    const auto layer = std::dynamic_pointer_cast<speech_test_layers::ProdVectorLayer>(
        node->parameter->get_layer("prod1"));
    const Eigen::VectorXf& v = layer->values();
    return std::vector<float>(v.data(), v.data() + v.size());
}

TEST_F(HandleTest, SpeakerEmbedding) {
    const float data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(failure([&] { model.setSpeakerEmbedding(DRMatrix<float>(data, 2, 3, 1)); }),
              "モデルが読み込まれていない. in encoder_model_impl 108");

    loadBytes(model, make("se-prod", false, {}, 6));
    // With 1 as the last argument the data form the rows 1 2 3 and 4 5 6 and are taken column by
    // column, giving 1 4 2 5 3 6. With 0, below, they arrive in memory order.
    model.setSpeakerEmbedding(DRMatrix<float>(data, 2, 3, 1));
    EXPECT_EQ(prodValues(impl), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    model.setSpeakerEmbedding(DRMatrix<float>(data, 2, 3, 0));
    EXPECT_EQ(prodValues(impl), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(failure([&] { model.setSpeakerEmbedding(DRMatrix<float>(data, 1, 5, 0)); }),
              "話者埋め込みに失敗した(Bias size does not match. (6 , 5)). in encoder_model 136");
    // A vector of the wrong length, here 5 values for 6 factors, is refused as a whole: none of
    // the previous factors is overwritten.
    EXPECT_EQ(prodValues(impl), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // The saved model keeps the embedding.
    std::ostringstream out;
    model.save(out);
    // A second implementation shares nothing with the first, so the values read from it can only
    // have come through the saved bytes.
    auto again = newImpl();
    EncoderModel reloaded(again);
    loadBytes(reloaded, out.str());
    EXPECT_EQ(prodValues(again), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    EncoderModel plain(newImpl());
    loadBytes(plain, make("se-gain"));
    EXPECT_EQ(failure([&] { plain.setSpeakerEmbedding(DRMatrix<float>(data, 1, 6, 0)); }),
              "話者埋め込みに対応したモデルではない. in encoder_model 124");
}

TEST_F(HandleTest, SpeakerEmbeddingIntoTheLibrarysProductLayer) {
    // The factors start as 1 1 1, which passes frames through unchanged until an embedding
    // replaces them.
    loadBytes(model,
              "senx<SE version=\"1\"><encoder><NN magic=\"VimNNpar\" ninput=\"3\" noutput=\"3\">"
              "<layers><layer type=\"Prod\" id=\"prod1\"><bias>1 1 1</bias></layer></layers><links>"
              "<link from_id=\"_input\" to_id=\"prod1\"/><link from_id=\"prod1\" "
              "to_id=\"_output\"/></links></NN></encoder></SE>");
    const float data[3] = {2, 3, 4};
    model.setSpeakerEmbedding(DRMatrix<float>(data, 3, 1, 0));
    // Frames of ones make the output equal to the factors: 1 times 2, 3 and 4. The second column
    // is checked to show that later frames are scaled too.
    const Eigen::MatrixXf frames = Eigen::MatrixXf::Ones(3, 2);
    const Eigen::MatrixXf out = impl->execute(frames).get<Eigen::MatrixXf>("encoded");
    EXPECT_EQ(out.col(1), Eigen::Vector3f(2, 3, 4));
    EXPECT_EQ(failure([&] { model.setSpeakerEmbedding(DRMatrix<float>(data, 1, 2, 0)); }),
              "話者埋め込みに失敗した(Bias size does not match. (3 , 2)). in encoder_model 136");
    EXPECT_EQ(impl->execute(frames).get<Eigen::MatrixXf>("encoded"), out);
}

// Runs in a fresh process, in which only the layers are registered.
[[noreturn]] void embedBeforeStartUp() {
    speech_test_layers::registTestLayers();
    EncoderModel model(newImpl());
    // The load has to succeed although the library was not started; otherwise the refusals below
    // could stem from an empty handle.
    loadBytes(model, container(networkOf(make("se-prod", false, {}, 2))));
    const float data[2] = {1, 2};
    const std::string text = failure([&] { model.setSpeakerEmbedding(DRMatrix<float>(data, 1, 2, 0)); });
    const std::string ready = failure([&] { model.verifyReady(); });
    const std::string expected = "初期化処理が実行されていない. in encoder_model 142";
    const bool holds = text == expected && ready == expected && model.isLoaded() &&
                       !isModelLibraryInitialized();
    // Leaves at once, without running static destructors or exit handlers, and reports the outcome
    // to the parent through the exit code alone.
    std::_Exit(holds ? 0 : 1);
}

TEST(StartUp, EmbeddingBeforeStartUpIsRefused) {
    // In this style the child runs the test program anew and does not continue from a copy of the
    // parent, where earlier tests may have started the library. The fixture is avoided for the
    // same reason, as its SetUp starts it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(embedBeforeStartUp(), ::testing::ExitedWithCode(0), "");
}

// ---- Nodes and execution -----------------------------------------------------------------

class ExecuteTest : public HandleTest {};

TEST_F(ExecuteTest, StreamsAreStackedIntoItems) {
    // A network of 43 inputs that passes them on.
    auto speaker = std::make_shared<OptionModelImpl>(kSpeakerEncoderKind);
    EncoderModel encoder(speaker);
    loadBytes(encoder, make("spk-mean", false, {}, 43));
    VimoraNNNode& node = dynamic_cast<VimoraNNNode&>(*speaker->getEncoder());
    // The 40 and 3 rows add up to the network's 43 inputs. Both streams have 10 columns, one per
    // frame, and are placed on top of each other in list order.
    const Eigen::MatrixXf a = Eigen::MatrixXf::Random(40, 10);
    const Eigen::MatrixXf b = Eigen::MatrixXf::Random(3, 10);
    const NodeData out = node.run(NodeData(std::vector<Eigen::MatrixXf>{a, b}), nullptr);
    const auto& scores = boost::get<Eigen::MatrixXf>(out);
    ASSERT_EQ(scores.rows(), 43);
    ASSERT_EQ(scores.cols(), 10);
    EXPECT_EQ(scores.topRows(40), a);
    EXPECT_EQ(scores.bottomRows(3), b);

    // Nine frames cannot be paired with ten, so the streams are refused and not cut to the shorter
    // length.
    const Eigen::MatrixXf short9 = Eigen::MatrixXf::Random(3, 9);
    EXPECT_EQ(failure([&] { node.run(NodeData(std::vector<Eigen::MatrixXf>{a, short9}), nullptr); }),
              " 各特徴系列の出力データ形式が一致しない. in node 254");
    EXPECT_EQ(failure([&] { node.run(NodeData(std::vector<Eigen::MatrixXf>{}), nullptr); }),
              "特徴系列が一つもない. in node 250");
    // An item vector without items is a different input form from an empty list of streams and
    // fails with a different text.
    EXPECT_EQ(failure([&] {
                  node.run(NodeData(std::make_shared<vimora::FlowItemVector>()), nullptr);
              }),
              "invalid vector subscript");
}

TEST_F(ExecuteTest, ResultHoldsTheEncodedMatrixOnly) {
    auto voice = std::make_shared<OptionModelImpl>(kVoiceActivityKind);
    EncoderModel detector(voice);
    loadBytes(detector, make("vad-energy", false, {}, 3));
    Eigen::MatrixXf frames(3, 2);
    // Values are filled in row by row, so the first frame, a column, is 1 2 3 and the second is 4
    // 5 6.
    frames << 1, 4, 2, 5, 3, 6;
    const E2EResult result = voice->execute(frames);
    ASSERT_EQ(result.entries().size(), 1u);
    const auto& encoded = result.get<Eigen::MatrixXf>("encoded");
    ASSERT_EQ(encoded.rows(), 2);
    EXPECT_FLOAT_EQ(encoded(0, 0), -2.0f);
    EXPECT_FLOAT_EQ(encoded(1, 1), 5.0f);
    // The registry is shared by the whole process and earlier tests may have added time, so only a
    // value above zero is checked.
    VornTimeRegistry& watches = VornTimeRegistry::instance();
    EXPECT_GT(watches.get_real_time("EncoderModelImpl::execute").elapsed(), 0.0);
    EXPECT_GT(watches.get_real_time("EncoderModelImpl::encoder").elapsed(), 0.0);
}

TEST_F(ExecuteTest, StatefulNetworkContinuesUntilReset) {
    // TestCounter adds the frame's position in the stream.
    const std::string xml =
        "senx<SE version=\"1\"><encoder><NN magic=\"VimNNpar\" ninput=\"2\" noutput=\"2\"><layers>"
        "<layer type=\"TestCounter\" id=\"c\"/></layers><links><link from_id=\"_input\" "
        "to_id=\"c\"/><link from_id=\"c\" to_id=\"_output\"/></links></NN></encoder></SE>";
    loadBytes(model, xml);
    // With zero input the output shows only what the counter adds. The second run carries on from
    // the position the first one reached, so equal frames give different results until reset.
    const Eigen::MatrixXf frames = Eigen::MatrixXf::Zero(2, 3);
    const Eigen::MatrixXf first = impl->execute(frames).get<Eigen::MatrixXf>("encoded");
    const Eigen::MatrixXf second = impl->execute(frames).get<Eigen::MatrixXf>("encoded");
    EXPECT_NE(first, second);
    impl->reset();
    EXPECT_EQ(impl->execute(frames).get<Eigen::MatrixXf>("encoded"), first);
}

TEST_F(ExecuteTest, UnloadedModelRunsNoStopWatch) {
    VornTimeRegistry& watches = VornTimeRegistry::instance();
    // Held by reference, so both readings come from the same watch. They must match exactly: the
    // check for a loaded model has to come before the watch starts.
    VornTime& execute = watches.get_real_time("EncoderModelImpl::execute");
    const double before = execute.elapsed();
    EXPECT_EQ(failure([&] { impl->execute(Eigen::MatrixXf::Zero(2, 2)); }),
              "モデルが読み込まれていない. in encoder_model_impl 108");
    EXPECT_EQ(execute.elapsed(), before);
    EXPECT_EQ(failure([&] { impl->reset(); }), "モデルが読み込まれていない. in encoder_model_impl 108");
}

}  // namespace

}  // namespace encoder_model_test
