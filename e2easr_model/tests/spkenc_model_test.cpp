// The speaker-encoder model and the personalisation of an enhancement model with its embedding.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2easr_model/se_model.h"
#include "e2easr_model/spkenc_model.h"
#include "error_text.h"
#include "speech_fixture.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "e2easr_model/testlayers/speech_test_layers.h"

namespace spkenc_model_test {

using namespace speech_fixture;

// Turns a recording into a speaker embedding and writes that embedding into an enhancement model.
// Samples pass through feature extraction, an optional preprocessing flow and the network, and the
// mean of the output columns is the embedding; a recording that leaves any of these stages empty
// is refused with an error. Network state survives from one `encode` to the next and is cleared by
// unloading and loading again. For personalisation the embedding replaces the values of a
// multiplying layer, and the changed model is saved and reloaded to show that the new values are
// stored with it.
TEST(SpkEncModel, IdentityAndDefaults) {
    SpkEncModel model;
    EXPECT_EQ(model.get<std::string>("file-type"), "SPK-ENC");
    EXPECT_EQ(model.get<std::string>("magic-number-bin"), "spkb");
    EXPECT_EQ(model.get<std::string>("feature-extractor-type"), "default");
    EXPECT_NE(errorText([&] { model.set<std::string>("file-version", "1"); }), "");
    loadXml(model, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}));
    model.set<float>("frame-length", 32.0f);
    model.unload();
    EXPECT_EQ(model.get<float>("frame-length"), 25.0f);
}

TEST(SpkEncModel, EmbeddingIsTheMeanOfTheOutputColumns) {
    SpkEncModel model;
    // One-value frames: the network sees the normalised samples as frames of one row.
    loadXml(model, spkXml(1, 1, {{"TestScale", "factor=\"1\""}}, {{"feature-extractor-type", "none"}}));
    struct Case {
        std::vector<short> samples;
        float expected;
    };
    // Half the window is -1 and half is 0.5 after normalising, so the mean is (-1 + 0.5) / 2 =
    // -0.25. The second `resize` fills only the added elements and leaves the first 200 alone.
    std::vector<short> mixed(200, -32768);
    mixed.resize(400, 16384);
    for (const Case& c : {Case{std::vector<short>(400, -32768), -1.0f},
                          Case{std::vector<short>(400, 16384), 0.5f}, Case{mixed, -0.25f}}) {
        const E2EResult result = model.encode(source(c.samples));
        // `encode` returns just the mean; the output columns it was computed from are not in the
        // result.
        EXPECT_FALSE(result.has("encoded"));
        const auto& embed = result.get<DRMatrix<float>>("embed");
        ASSERT_EQ(embed.rows(), 1u);
        ASSERT_EQ(embed.cols(), 1u);
        EXPECT_EQ(embed.data()[0], c.expected);
    }
    // Samples after the last complete step are not used.
    std::vector<short> tail(400, 16384);
    // 559 samples are one short of a second step, which needs 560. If the loud negative tail were
    // read, the mean would fall below 0.5.
    tail.resize(400 + 159, -32768);
    EXPECT_EQ(values(model.encode(source(tail)), "embed"), std::vector<float>{0.5f});
}

TEST(SpkEncModel, OneOutputColumnIsTheEmbedding) {
    SpkEncModel model;
    loadXml(model, spkXml(23, 23, {{"TestScale", "factor=\"3\""}}));
    model.set<float>("dither", 0.0f);
    // 400 samples are one window and thus one frame, so the mean is taken over a single column and
    // equals it.
    const auto samples = tone(400, 6000.0);
    const auto embed = values(model.encode(source(samples)), "embed");
    auto features = std::make_shared<FEManager>();
    // Dither adds random noise, so it has to be off both here and in the model, or the two feature
    // vectors would differ.
    features->set<float>("dither", 0.0f);
    const auto stream = features->createStream(source(samples));
    // The stream has to be advanced first; `getFeature` then reads the frame that was reached.
    ASSERT_TRUE(features->nextFrame(stream));
    std::vector<float> expected = features->getFeature(stream);
    for (float& value : expected) value *= 3.0f;
    EXPECT_EQ(embed, expected);
}

TEST(SpkEncModel, Errors) {
    SpkEncModel model;
    EXPECT_EQ(errorText([&] { model.encode(source({1})); }),
              "モデルが読み込まれていない. in encoder_model_impl 108");
    loadXml(model, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}));
    EXPECT_EQ(errorText([&] { model.encode(nullptr); }), "入力クラスのインスタンスが不正. in spkenc_model 50");
    // One sample short of a window: no frame can be computed, so this fails at feature extraction,
    // before the network.
    EXPECT_EQ(errorText([&] { model.encode(source(std::vector<short>(399, 1))); }),
              "特徴量が取得できない. in spkenc_model 60");
    // A network that holds back more frames than the recording has returns no column.
    SpkEncModel holding;
    // 4000 samples give 23 frames, far fewer than the delay of 1000, so the network runs but
    // returns nothing to average.
    loadXml(holding, spkXml(23, 23, {{"TestLCBLSTM", "delay=\"1000\""}}));
    EXPECT_EQ(errorText([&] { holding.encode(source(tone(4000, 3000.0))); }),
              "話者エンコーダの出力が空. in spkenc_model 88");
}

// The preprocessing flow decides what the network sees: a frame it holds back still arrives at
// the flush, but a window longer than the recording delivers nothing at all.
TEST(SpkEncModel, APreprocessorThatDeliversNothingIsRefused) {
    // The links refer to the node as "p", so each node passed in must use that id.
    const auto flow = [](const std::string& node) {
        return "<flow>" + node + R"(<link from_node="_input" to_node="p"/>)" +
               R"(<link from_node="p" to_node="_output"/></flow>)";
    };
    const std::string holding = flow(R"(<node type="Buffering" id="p" frame="3"/>)");
    const std::string window = flow(R"(<node type="FrameWindow" id="p"><length>3</length></node>)");
    const std::vector<short> samples = tone(framesSamples(2), 7000.0);

    SpkEncModel held;
    loadXml(held, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}, {{"dither", "0"}}, holding));
    SpkEncModel plain;
    loadXml(plain, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}, {{"dither", "0"}}));
    // Two frames do not fill the three-frame buffer, so both arrive only at the flush. Equal
    // embeddings show that the flush is part of `encode`.
    EXPECT_EQ(values(held.encode(source(samples)), "embed"), values(plain.encode(source(samples)), "embed"));

    SpkEncModel windowed;
    // Joining three frames of 23 values changes the vector size to 69, so the network is declared
    // without the 23 inputs and outputs used elsewhere.
    loadXml(windowed, spkXml(0, 0, {{"TestScale", "factor=\"1\""}}, {{"dither", "0"}}, window));
    EXPECT_EQ(errorText([&] { windowed.encode(source(samples)); }),
              "前処理に必要な特徴量が取得できない. in spkenc_model 74");
    // Three frames make one window of 69 values: its mean is the window itself.
    EXPECT_EQ(values(windowed.encode(source(tone(framesSamples(3), 7000.0))), "embed").size(), 69u);
}

// The counter layer goes on from where the previous recording ended, so the same samples give a
// different embedding the second time. A caller who needs repeatable results has to reload the
// model between recordings, as done at the end here.
TEST(SpkEncModel, NetworkStateCarriesOverBetweenEncodes) {
    const std::string xml = spkXml(23, 23, {{"TestCounter", ""}});
    SpkEncModel model;
    loadXml(model, xml);
    model.set<float>("dither", 0.0f);
    const auto samples = tone(2000, 4000.0);
    const auto first = values(model.encode(source(samples)), "embed");
    EXPECT_NE(values(model.encode(source(samples)), "embed"), first);
    model.unload();
    loadXml(model, xml);
    // Unloading put the dither back to its default, so it has to be switched off again or noise
    // would hide the match.
    model.set<float>("dither", 0.0f);
    EXPECT_EQ(values(model.encode(source(samples)), "embed"), first);
}

TEST(SpkEncModel, PersonalisesAnEnhancementModel) {
    SpkEncModel encoder;
    loadXml(encoder, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}, {{"dither", "0"}}));
    // The embedding is copied out by value, because the result it comes from is a temporary that
    // ends with this statement.
    const DRMatrix<float> embed = encoder.encode(source(tone(4000, 5000.0))).get<DRMatrix<float>>("embed");

    // One factor for each of the 23 features. Factors of 1 leave the frames as they are, so a
    // later change in the output comes from the embedding.
    const std::string ones = "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1";
    SEModel plain;
    loadXml(plain, seXml(23, 23, {{"TestProd", "values=\"" + ones + "\""}},
                         {{"feature-extractor-type", "default"}}));
    SEModel personal;
    loadXml(personal, seXml(23, 23, {{"TestProd", "values=\"" + ones + "\""}},
                            {{"feature-extractor-type", "default"}}));
    // The layer takes one value per feature, so the encoder's 23 outputs have to match its size.
    // The save comes after this call so that the stream holds the new factors.
    personal.setSpeakerEmbedding(embed);
    std::ostringstream saved;
    personal.save(saved);
    const std::string bytes = saved.str();
    SEModel reloaded;
    reloaded.load(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);

    // Reaches through the implementation to the layer itself, to compare the stored values
    // directly. The id "prod1" is the one that the XML builder gives to a layer of type TestProd.
    const auto node = std::dynamic_pointer_cast<VimoraNNNode>(reloaded.sharedImpl()->getEncoder());
    const auto layer = std::dynamic_pointer_cast<speech_test_layers::ProdVectorLayer>(
        node->parameter->get_layer("prod1"));
    ASSERT_TRUE(layer);
    EXPECT_EQ(std::vector<float>(layer->values().data(), layer->values().data() + 23), values(embed));
    const Eigen::MatrixXf frames = Eigen::MatrixXf::Constant(23, 3, 2.0f);
    const auto before = plain.execute(frames).get<Eigen::MatrixXf>("enhanced");
    const auto after = reloaded.execute(frames).get<Eigen::MatrixXf>("enhanced");
    EXPECT_FALSE(before.isApprox(after));
    // The frames are constant 2, so each output row is twice its own embedding value. Row 4 is
    // checked in the middle frame.
    EXPECT_EQ(after(4, 1), 2.0f * embed.data()[4]);
}

// The library keeps no state between models but its registries and stop-watches: an enhancement
// run and a personalisation on two threads share only those.
TEST(SpkEncModel, PersonalisationBesideAnEnhancementRun) {
    // `loadXml` also starts the library, and both threads call it. Starting it here first keeps
    // the initial start on one thread.
    model_fixture::startLibrary();
    const std::string ones = "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1";
    // Written by the run thread alone and read only after its `join`, so no lock is needed;
    // `embed` below follows the same rule with the other thread.
    std::vector<float> enhanced;
    std::thread run([&] {
        SEModel model;
        loadXml(model, gainXml("0.5", {{"offline", "false"}, {"chunk-size", "5"}}));
        model.startEnhancement(source(tone(framesSamples(200), 9000.0)));
        for (int state = 0; state != 1;) {
            const auto block = values(model.enhance(&state), "enhanced");
            enhanced.insert(enhanced.end(), block.begin(), block.end());
        }
        model.stopEnhancement();
    });
    std::vector<float> embed;
    std::thread personalise([&] {
        // Each round builds fresh models, so loading and saving are repeated while the other
        // thread is enhancing.
        for (int round = 0; round < 3; ++round) {
            SpkEncModel encoder;
            loadXml(encoder, spkXml(23, 23, {{"TestScale", "factor=\"1\""}}, {{"dither", "0"}}));
            embed = values(encoder.encode(source(tone(8000, 5000.0))), "embed");
            SEModel model;
            loadXml(model, seXml(23, 23, {{"TestProd", "values=\"" + ones + "\""}},
                                 {{"feature-extractor-type", "default"}}));
            model.setSpeakerEmbedding(DRMatrix<float>(embed.data(), embed.size(), 1, 0));
            std::ostringstream saved;
            model.save(saved);
        }
    });
    run.join();
    personalise.join();
    // With 200 frames in chunks of 5 and no overlap, the blocks join to the full source: 400 + 199
    // x 160 = 32240 samples.
    EXPECT_EQ(enhanced.size(), framesSamples(200));
    EXPECT_EQ(embed.size(), 23u);
}

}  // namespace spkenc_model_test
