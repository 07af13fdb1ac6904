// The speech-enhancement model: options, the processing step and the run over a source.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "e2easr_model/se_model.h"
#include "e2easr_model/vad_model.h"
#include "error_text.h"
#include "speech_fixture.h"

namespace se_model_test {

using namespace speech_fixture;

// Runs a speech-enhancement model on small networks with known arithmetic, so that most expected
// results can be stated exactly. Models are built from XML text and then driven in one of two
// ways: `execute` maps a whole matrix at once, while `startEnhancement` followed by repeated
// `enhance` calls pulls blocks from a sample source until the state becomes 1. The model keeps its
// options, the count of frames since the last network reset, the current run and an attached
// voice-activity model between calls, so many tests depend on the order of calls. Starting fixes
// the attachment that a run uses, and stopping makes `enhance` refuse again.
std::shared_ptr<SEModel> loadedSE(const std::string& xml) {
    auto model = std::make_shared<SEModel>();
    loadXml(*model, xml);
    return model;
}

// The counter is on the concrete implementation only, hence the downcast. Casting to a reference
// makes a wrong type throw `std::bad_cast` instead of giving a null pointer.
std::int32_t framesSinceReset(const SEModel& model) {
    return dynamic_cast<const SEModelImpl&>(*model.sharedImpl()).getFramesSinceReset();
}

// One row is the waveform layout that `execute` takes: each column is a sample in the 16-bit
// range, not yet divided by 32768.
Eigen::MatrixXf constantRow(Eigen::Index count, float value) {
    return Eigen::MatrixXf::Constant(1, count, value);
}

TEST(SEModel, OptionDefaultsAreRestoredByUnload) {
    SEModel model;
    EXPECT_EQ(model.get<std::string>("feature-extractor-type"), "none");
    EXPECT_TRUE(model.get<bool>("offline"));
    EXPECT_EQ(model.get<int>("chunk-size"), 80);
    EXPECT_EQ(model.get<int>("reset-context"), 0);
    EXPECT_EQ(model.get<float>("enhancement-strength"), 1.0f);
    EXPECT_EQ(model.get<std::string>("magic-number-bin"), "senb");
    // `overlap` cannot be changed through `set`; the load below supplies it from the XML. Only a
    // fragment of the message is searched for, so the rest of the wording is free to change.
    EXPECT_NE(errorText([&] { model.set<int>("overlap", 2); }).find("読み取り専用"), std::string::npos);
    EXPECT_NE(errorText([&] { model.set<float>("enhancement-strength", 1.5f); }).find("有効範囲外"),
              std::string::npos);
    // Zero is inside the accepted range, while the 1.5 above is outside it. It also leaves a value
    // that differs from the default for `unload` to restore.
    model.set<float>("enhancement-strength", 0.0f);
    loadXml(model, gainXml("1", {{"overlap", "2"}}));
    EXPECT_EQ(model.get<int>("overlap"), 2);
    model.set<int>("chunk-size", 40);
    model.set<float>("sample-frequency", 8000.0f);
    // The snapshot is independent of the model: it still reads 8000 after the model's own
    // frequency moves to 22050.
    const auto snapshot = model.getFEConditions();
    model.set<float>("sample-frequency", 22050.0f);
    EXPECT_EQ(snapshot->get<float>("sample-frequency"), 8000.0f);
    // Unloading restores options set by the caller (`chunk-size` 40 to 80) as well as those that
    // came from the XML (`overlap` 2 to 0).
    model.unload();
    EXPECT_EQ(model.get<int>("chunk-size"), 80);
    EXPECT_EQ(model.get<int>("overlap"), 0);
    EXPECT_EQ(model.get<float>("enhancement-strength"), 1.0f);
    EXPECT_EQ(model.get<float>("sample-frequency"), 16000.0f);
    EXPECT_EQ(model.get<std::string>("feature-extractor-type"), "none");
}

// Normalising divides by 32768 and limits the result to -1..1, so 16384 gives 0.5 and 40000 gives
// 1. The reverse limits first and then multiplies, so 1.7 gives 32768, one more than the largest
// `short`. The scale is a power of two, which is why exact comparison works.
TEST(SEModel, WaveformMappings) {
    EXPECT_EQ(normalizeWaveform(-32768.0f), -1.0f);
    EXPECT_EQ(normalizeWaveform(16384.0f), 0.5f);
    EXPECT_EQ(normalizeWaveform(40000.0f), 1.0f);
    EXPECT_EQ(denormalizeWaveform(1.7f), 32768.0f);
    EXPECT_EQ(denormalizeWaveform(-3.0f), -32768.0f);
    EXPECT_EQ(denormalizeWaveform(1000.0f / 32768.0f), 1000.0f);
}

TEST(SEModel, BlendsTheOutputChannels) {
    struct Case {
        const char* gains;
        bool switching;
        float strength;
        float switchingStrength;
        float input;
        float expected;
    };
    // With two rows the result is s x row 1 + (1 - s) x row 0. Switching first mixes row 2 and row
    // 1 by the switching strength w, then blends that mix with row 0 by s. A single row is used as
    // it is. In the clamped case 32767 / 32768 x 1.7 is about 1.69995, which is limited to 1 and
    // scaled back to 32768.
    const Case cases[] = {
        {"1,2", false, 0.25f, 1.0f, 1000.0f, 1250.0f},   // 0.25 x 2000 + 0.75 x 1000
        {"1,2", false, 1.0f, 1.0f, 1000.0f, 2000.0f},    // row 1 alone
        {"1,2", false, 0.0f, 1.0f, 1000.0f, 1000.0f},    // row 0 alone
        {"1,2,3", true, 0.5f, 0.5f, 1000.0f, 1750.0f},   // 0.5 (0.5 x 3000 + 0.5 x 2000) + 0.5 x 1000
        {"1,2,3", true, 1.0f, 0.0f, 1000.0f, 2000.0f},   // w 0: row 1
        {"1.7", false, 1.0f, 1.0f, 32767.0f, 32768.0f},  // above 1: clamped
        {"-3", false, 1.0f, 1.0f, 32767.0f, -32768.0f},
    };
    for (const Case& c : cases) {
        // Switching is fixed by the XML at load, whereas the two strengths are set on the loaded
        // model.
        auto model = loadedSE(gainXml(c.gains, {{"is-switching-se", c.switching ? "true" : "false"}}));
        model->set<float>("enhancement-strength", c.strength);
        model->set<float>("switching-strength", c.switchingStrength);
        const E2EResult result = model->execute(constantRow(6, c.input));
        const auto& enhanced = result.get<Eigen::MatrixXf>("enhanced");
        ASSERT_EQ(enhanced.rows(), 1) << c.gains;
        ASSERT_EQ(enhanced.cols(), 6) << c.gains;
        // Exact equality holds because 1000 / 32768, the weights and the gains of these cases are
        // all exact binary fractions, so the blend does not round.
        EXPECT_TRUE((enhanced.array() == c.expected).all()) << c.gains << " " << enhanced(0, 0);
    }
}

// The row count has to fit the mode: switching needs a third row to mix, and without switching a
// third row has no weight. Both are refused when `execute` runs, not at load, since the row count
// is known only from the output.
TEST(SEModel, RefusesOutputsItCannotBlend) {
    auto twoRowsSwitching = loadedSE(gainXml("1,2", {{"is-switching-se", "true"}}));
    EXPECT_EQ(errorText([&] { twoRowsSwitching->execute(constantRow(4, 1.0f)); }),
              "音声強調モデルの出力チャネル数が不正. in se_model 164");
    auto threeRows = loadedSE(gainXml("1,2,3"));
    EXPECT_EQ(errorText([&] { threeRows->execute(constantRow(4, 1.0f)); }),
              "音声強調モデルの出力チャネル数が不正. in se_model 176");
    // Three input rows, a network that returns 4 samples for every 3 given.
    auto dropping = loadedSE(seXml(0, 1, {{"TestWaveChannels", "gains=\"1\""}, {"TestDrop", "keep=\"3\""}}));
    // The output is folded back into as many rows as the input had. Twelve samples go in and four
    // come back, and four cannot fill columns of three.
    EXPECT_EQ(errorText([&] { dropping->execute(Eigen::MatrixXf::Ones(3, 4)); }),
              "音声強調モデルの出力サンプル数(4)が入力の行数(3)で割り切れない. in se_model 190");
}

TEST(SEModel, EmptyInputRunsNoNetwork) {
    // A network that refuses every input of the wrong size would fail if it ran.
    auto model = loadedSE(seXml(5, 5, {{"TestScale", "factor=\"1\""}}, {{"feature-extractor-type", "default"}}));
    // The input has one row and no columns, yet the result is 0 x 0: the row count of an empty
    // input is not kept.
    const E2EResult result = model->execute(Eigen::MatrixXf(1, 0));
    EXPECT_EQ(result.get<Eigen::MatrixXf>("enhanced").size(), 0);
    EXPECT_EQ(result.get<Eigen::MatrixXf>("enhanced").rows(), 0);
}

// With a feature type other than "none" the network output is returned without blending, scaling
// or clamping. The 50000 shows it: it comes back as 100000, far above the waveform limit of 32768.
// A tolerance of 0 makes `isApprox` demand equality.
TEST(SEModel, FeatureModeGivesTheEncoderOutput) {
    auto model = loadedSE(seXml(3, 3, {{"TestScale", "factor=\"2\""}}, {{"feature-extractor-type", "lmfb"}}));
    Eigen::MatrixXf frames(3, 2);
    frames << 1, 4, -2, 50000, 0.5, -7;
    EXPECT_TRUE(model->execute(frames).get<Eigen::MatrixXf>("enhanced").isApprox(2 * frames, 0));
}

// Outputs without rows: features of no values run through the network and keep their frames; a
// waveform block of no samples that the network turns into no rows cannot be blended.
TEST(SEModel, OutputsWithoutRows) {
    struct Case {
        const char* mode;
        LayerSpec layer;
        std::string error;  // empty: the result is `rows` x `cols`
        Eigen::Index rows;
        Eigen::Index cols;
    };
    // All three cases take a 0 x 4 input. In feature mode the four frames survive as columns. In
    // waveform mode the input holds no samples, and the two layers differ: scaling yields no row
    // to blend, while the gain layer yields one row of no samples, which is a valid empty result.
    const Case cases[] = {
        {"default", {"TestScale", "factor=\"2\""}, "", 0, 4},
        {"none", {"TestScale", "factor=\"2\""}, "音声強調モデルの出力チャネル数が不正. in se_model 176", 0, 0},
        {"none", {"TestWaveChannels", "gains=\"1\""}, "", 0, 0},
    };
    for (const Case& c : cases) {
        auto model = loadedSE(seXml(0, 0, {c.layer}, {{"feature-extractor-type", c.mode}}));
        if (!c.error.empty()) {
            EXPECT_EQ(errorText([&] { model->execute(Eigen::MatrixXf(0, 4)); }), c.error) << c.mode << " " << c.layer.type;
            continue;
        }
        const auto enhanced = model->execute(Eigen::MatrixXf(0, 4)).get<Eigen::MatrixXf>("enhanced");
        EXPECT_EQ(enhanced.rows(), c.rows) << c.mode << " " << c.layer.type;
        EXPECT_EQ(enhanced.cols(), c.cols) << c.mode << " " << c.layer.type;
    }
    // With periodic reset the blocks of no rows still count their frames.
    auto model = loadedSE(seXml(0, 0, {{"TestScale", "factor=\"1\""}},
                                {{"feature-extractor-type", "default"}, {"offline", "false"}}));
    // Seven frames with a period of 3 are processed as 3 + 3 + 1, so the counter ends at 1
    // although no value passed through the network.
    model->set<int>("reset-context", 3);
    EXPECT_EQ(model->execute(Eigen::MatrixXf(0, 7)).get<Eigen::MatrixXf>("enhanced").cols(), 7);
    EXPECT_EQ(framesSinceReset(*model), 1);
}

// A one-row feature model whose output is each frame's position since the last reset.
std::shared_ptr<SEModel> counting(const std::string& period, const std::string& offline = "false") {
    // `offline` has to be "false" for the period to act, which is why it is the default argument
    // here; a test passes "true" to show the period being ignored.
    auto model = loadedSE(seXml(1, 1, {{"TestCounter", ""}},
                                {{"feature-extractor-type", "default"}, {"offline", offline}}));
    model->set<int>("reset-context", std::stoi(period));
    return model;
}

// The input is all zeros, so the values returned come from the counter layer. With a single row
// the matrix storage is already in frame order and can be copied straight into a vector.
std::vector<float> positions(SEModel& model, Eigen::Index columns) {
    const auto out = model.execute(Eigen::MatrixXf::Zero(1, columns)).get<Eigen::MatrixXf>("enhanced");
    return std::vector<float>(out.data(), out.data() + out.size());
}

std::vector<float> counted(float first, int count) {
    std::vector<float> values;
    for (int k = 0; k < count; ++k) values.push_back(first + static_cast<float>(k));
    return values;
}

// `a` is taken by value and extended, so the caller's vector is not changed and calls can be
// nested.
std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The position in the period carries over from call to call. Call 3 covers frames 90 to 119, so it
// gives 90..99, a reset, then 0..19. Call 6 covers frames 180 to 209 and gives 80..99, then 0..9.
TEST(SEModel, ResetsTheNetworkEveryPeriodAcrossCalls) {
    auto model = counting("100");
    std::vector<std::vector<float>> calls;
    for (int call = 0; call < 7; ++call) calls.push_back(positions(*model, 30));
    EXPECT_EQ(calls[0], counted(0, 30));
    EXPECT_EQ(calls[2], counted(60, 30));
    EXPECT_EQ(calls[3], joined(counted(90, 10), counted(0, 20)));
    EXPECT_EQ(calls[6], joined(counted(80, 20), counted(0, 10)));

    // One long call has to reset at the same frames as many short ones: 250 splits into 100 + 100
    // + 50, leaving 50 on the counter.
    auto whole = counting("100");
    EXPECT_EQ(positions(*whole, 250), joined(joined(counted(0, 100), counted(0, 100)), counted(0, 50)));
    EXPECT_EQ(framesSinceReset(*whole), 50);

    // A period of 0 and offline mode both switch the periodic reset off, so the count runs through
    // to 249.
    for (const auto& one : {counting("0"), counting("100", "true")})
        EXPECT_EQ(positions(*one, 250), counted(0, 250));
}

// After 30 frames the counter is already past the new period of 20, so no room is left in it. The
// next block therefore starts with a reset and gives 0..19, then 0..9, which leaves 10 on the
// counter.
TEST(SEModel, LoweredPeriodResetsBeforeTheNextBlock) {
    auto model = counting("100");
    positions(*model, 30);
    model->set<int>("reset-context", 20);
    EXPECT_EQ(positions(*model, 30), joined(counted(0, 20), counted(0, 10)));
    EXPECT_EQ(framesSinceReset(*model), 10);
}

// A flow that holds three frames back and hands them out at the end.
const char* const kHoldThree =
    R"(<flow><node type="Buffering" id="d" frame="3"/><link from_node="_input" to_node="d"/>)"
    R"(<link from_node="d" to_node="_output"/></flow>)";

// ---- the run ------------------------------------------------------------------------------------

std::shared_ptr<SEModel> streaming(const std::vector<std::pair<std::string, std::string>>& options = {}) {
    // The caller's options are copied and `offline` is added to them, because a model is offline
    // by default and would read the whole source in one call.
    auto all = options;
    all.emplace_back("offline", "false");
    return loadedSE(gainXml("1", all));
}

// Samples whose value is the frame step (from 1) that reads them.
std::vector<short> stepNumbered(std::size_t frames) {
    std::vector<short> samples(framesSamples(frames));
    // The first step reads a whole window of 400 samples and each later one adds 160: samples 400
    // to 559 carry 2, and 560 starts step 3. A wrong chunk border thus shows up as a wrong number
    // in the output.
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<short>(k < 400 ? 1 : 2 + (k - 400) / 160);
    return samples;
}

TEST(SEModel, StreamingDeliversChunksUntilTheInputEnds) {
    auto model = streaming();
    const auto samples = stepNumbered(100);
    model->startEnhancement(source(samples));
    int state = -1;
    const auto first = model->enhance(&state);
    EXPECT_EQ(state, 0);
    // The default chunk is 80 frames, so the first block has 400 + 79 x 160 = 13040 samples. The
    // 20 frames left give 3200 more, which makes up the 16240 of the source.
    ASSERT_EQ(first.get<DRMatrix<float>>("enhanced").cols(), 13040u);
    EXPECT_EQ(values(first, "enhanced"), std::vector<float>(samples.begin(), samples.begin() + 13040));
    const auto second = model->enhance(&state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(values(second, "enhanced"), std::vector<float>(samples.begin() + 13040, samples.end()));
    // Calling again after the end is allowed: it gives a 0 x 0 block and state 1 once more, not an
    // error.
    const auto third = model->enhance(&state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(third.get<DRMatrix<float>>("enhanced").rows(), 0u);
    EXPECT_EQ(third.get<DRMatrix<float>>("enhanced").cols(), 0u);

    // A new start replaces the finished run without a stop. The second block has no first window,
    // so it holds 80 x 160 = 12800 samples, and state stays 0 because 40 of the 200 frames are
    // still unread.
    model->startEnhancement(source(stepNumbered(200)));
    model->enhance(&state);
    EXPECT_EQ(model->enhance(&state).get<DRMatrix<float>>("enhanced").cols(), 12800u);
    EXPECT_EQ(state, 0);
}

TEST(SEModel, OverlapChunksShareTheirContext) {
    auto model = streaming({{"overlap", "2"}, {"chunk-size", "10"}});
    model->startEnhancement(source(stepNumbered(40)));
    int state = -1;
    // A chunk of 10 with an overlap of 2 spans fourteen frames here. At the start of a run no
    // earlier audio exists, so two zero frames of 400 samples come first, followed by steps 1 to
    // 12.
    std::vector<float> expected(800, 0.0f);  // two zero frames of a window each
    expected.insert(expected.end(), 400, 1.0f);
    for (int step = 2; step <= 12; ++step) expected.insert(expected.end(), 160, static_cast<float>(step));
    EXPECT_EQ(values(model->enhance(&state), "enhanced"), expected);
    expected.clear();
    // The second block spans steps 11 to 24. Steps 11 and 12 were already in the first block, so a
    // caller that joins the blocks gets them twice.
    for (int step = 11; step <= 24; ++step) expected.insert(expected.end(), 160, static_cast<float>(step));
    EXPECT_EQ(values(model->enhance(&state), "enhanced"), expected);
    EXPECT_EQ(state, 0);
}

TEST(SEModel, OfflineReadsTheWholeSource) {
    auto model = loadedSE(gainXml("1"));
    // One sample short of the 400-sample window, so not even one frame can be read and the call
    // throws instead of returning an empty block.
    model->startEnhancement(source(std::vector<short>(399, 5)));
    int state = -1;
    EXPECT_EQ(errorText([&] { model->enhance(&state); }),
              "音声強調に必要なデータが取得できない. in se_model 263");
    // The window and five steps use 1200 of the 1230 samples; the last 30 do not complete a step
    // and are dropped. State is 1 after this single call.
    model->startEnhancement(source(std::vector<short>(400 + 5 * 160 + 30, 7)));
    const auto result = model->enhance(&state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(values(result, "enhanced"), std::vector<float>(1200, 7.0f));
}

TEST(SEModel, RunErrors) {
    auto model = streaming();
    int state = 0;
    EXPECT_EQ(errorText([&] { model->enhance(&state); }),
              "音声強調開始処理が実行されていない. in se_model 252");
    // Starting on an empty source succeeds; the lack of data is reported by the first `enhance`.
    model->startEnhancement(source({}));
    EXPECT_EQ(errorText([&] { model->enhance(&state); }),
              "音声強調に必要なデータが取得できない. in se_model 345");
    EXPECT_EQ(errorText([&] { model->enhance(nullptr); }), "状態の格納先が指定されていない. in se_model 248");
    // After a stop the model answers as if no run had been started, with the same error as at the
    // top of the test.
    model->stopEnhancement();
    EXPECT_EQ(errorText([&] { model->enhance(&state); }),
              "音声強調開始処理が実行されていない. in se_model 252");
    SEModel unloaded;
    EXPECT_EQ(errorText([&] { unloaded.startEnhancement(source({1})); }),
              "モデルが読み込まれていない. in encoder_model_impl 108");
    EXPECT_EQ(errorText([&] { unloaded.reset(); }), "モデルが読み込まれていない. in encoder_model_impl 108");
}

TEST(SEModel, FailedStartLeavesNoRun) {
    auto model = streaming();
    model->startEnhancement(source(stepNumbered(100)));
    // The frame length is in milliseconds, so 0.05 at 16000 samples a second is 0.8 of a sample,
    // less than one. The second start throws on it.
    model->set<float>("frame-length", 0.05f);
    EXPECT_NE(errorText([&] { model->startEnhancement(source(stepNumbered(100))); }), "");
    int state = 0;
    // The failed start also ended the run that was active before it; the earlier source is not
    // continued.
    EXPECT_EQ(errorText([&] { model->enhance(&state); }),
              "音声強調開始処理が実行されていない. in se_model 252");
}

// Of five frames the flow lets two through and keeps three until the flush. The second call hands
// out those three together although `chunk-size` is 2, so the last block of a run can be larger
// than a chunk. State turns 1 only with that block.
TEST(SEModel, CarriesAFlushLargerThanTheChunksRoom) {
    auto model = loadedSE(seXml(23, 23, {{"TestScale", "factor=\"1\""}},
                                {{"feature-extractor-type", "default"}, {"offline", "false"}, {"chunk-size", "2"}},
                                kHoldThree));
    model->set<float>("dither", 0.0f);
    model->startEnhancement(source(tone(framesSamples(5), 3000.0)));
    int state = -1;
    EXPECT_EQ(model->enhance(&state).get<DRMatrix<float>>("enhanced").cols(), 2u);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(model->enhance(&state).get<DRMatrix<float>>("enhanced").cols(), 3u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(model->enhance(&state).get<DRMatrix<float>>("enhanced").cols(), 0u);
    EXPECT_EQ(state, 1);
}

TEST(SEModel, PreprocessorOperations) {
    auto plain = loadedSE(gainXml("1"));
    auto& impl = *plain->sharedImpl();
    // Each column becomes one item, so a 3 x 5 matrix gives five vectors of three values. With no
    // flow nothing is held back, and the flush returns null.
    const ItemList items = impl.preprocess(Eigen::MatrixXf::Ones(3, 5));
    ASSERT_EQ(items->size(), 5u);
    EXPECT_EQ(boost::get<Eigen::VectorXf>(items->front()).size(), 3);
    EXPECT_EQ(impl.flushPreprocessor(), nullptr);

    auto held = loadedSE(seXml(23, 23, {{"TestScale", "factor=\"1\""}},
                               {{"feature-extractor-type", "default"}}, kHoldThree));
    auto& stage = *held->sharedImpl();
    stage.resetPreprocessor();
    // Null, not an empty list, means that the stage released nothing, so a caller has to test the
    // pointer before reading the size. Two rows are enough here because the 23-input network is
    // not run.
    EXPECT_EQ(stage.preprocess(Eigen::MatrixXf::Constant(2, 3, 1.0f)), nullptr);
    // The fourth frame pushes out the oldest one, which still has the value 1. The stage then
    // holds 1, 1 and 4, and the flush returns them in that order.
    const ItemList released = stage.preprocess(Eigen::MatrixXf::Constant(2, 1, 4.0f));
    ASSERT_EQ(released->size(), 1u);
    EXPECT_EQ(boost::get<Eigen::VectorXf>(released->front())(0), 1.0f);
    const ItemList rest = stage.flushPreprocessor();
    ASSERT_EQ(rest->size(), 3u);
    EXPECT_EQ(boost::get<Eigen::VectorXf>(rest->back())(0), 4.0f);
    // An ended stream is not ended again.
    EXPECT_EQ(stage.flushPreprocessor(), nullptr);
}

// ---- the voice-activity stage ---------------------------------------------------------------------

TEST(SEModel, SilenceKeepsOneFrameOverlapOfContext) {
    // The context is the part of a window that the next one shares: (25 - 10) ms at 16 samples a
    // ms is 240. A shift longer than the window gives 0 rather than a negative count, and an
    // endless negative shift is capped at the whole window of 400.
    EXPECT_EQ(silenceContextSamples(16000.0f, 25.0f, 10.0f), 240u);
    EXPECT_EQ(silenceContextSamples(16000.0f, 10.0f, 25.0f), 0u);
    EXPECT_EQ(silenceContextSamples(16000.0f, 25.0f, -std::numeric_limits<float>::infinity()), 400u);
    struct Case {
        std::size_t queued;
        std::size_t arriving;
        std::size_t expected;
    };
    // The newest 240 samples are kept, counted over the queue and the arriving block together. 300
    // + 60 drops the first 120, so the front is 120. 100 + 60 is below the limit and stays whole.
    // 50 + 300 drops the queue and 60 arriving samples, so the front is 1060.
    for (const Case c : {Case{300, 60, 240}, Case{100, 60, 160}, Case{0, 300, 240}, Case{50, 300, 240}}) {
        BufferMemory queue;
        for (std::size_t k = 0; k < c.queued; ++k) queue.samples.push_back(static_cast<short>(k));
        std::vector<short> arriving;
        for (std::size_t k = 0; k < c.arriving; ++k) arriving.push_back(static_cast<short>(1000 + k));
        keepSilenceContext(queue, arriving, 240);
        ASSERT_EQ(queue.samples.size(), c.expected) << c.queued << "+" << c.arriving;
        EXPECT_EQ(queue.samples.back(), static_cast<short>(1000 + c.arriving - 1));
        if (c.queued == 300) { EXPECT_EQ(queue.samples.front(), 120); }
        if (c.arriving == 300) { EXPECT_EQ(queue.samples.front(), 1060); }
    }
}

// Dither is off so that silence stays at zero, and a chunk of one frame gives a decision for each
// `enhance` call.
std::shared_ptr<VADModel> energyVad(const std::string& chunkSize = "1") {
    auto vad = std::make_shared<VADModel>();
    loadXml(*vad, vadXml(23, 2, {{"TestEnergyLogits", "threshold=\"5\""}},
                         {{"thr-vad", "0.5"}, {"dither", "0"}, {"chunk-size", chunkSize}}));
    return vad;
}

TEST(SEModel, VoiceActivityStageSkipsTheNetworkInSilence) {
    auto model = streaming();
    model->setVADModel(energyVad());
    // The silence is 400 + 3 x 160 = 880 samples and the tone adds 640. Those 1520 samples make
    // eight frames, and the fifth is the first one that reaches into the tone.
    std::vector<short> samples(framesSamples(4), 0);
    const auto voice = tone(160 * 4, 8000.0);
    samples.insert(samples.end(), voice.begin(), voice.end());
    model->startEnhancement(source(samples));
    // 7 is neither of the values that `enhance` stores, so an untouched state can be told from a
    // written one.
    int state = 7;
    std::vector<bool> enhancedCalls;
    std::size_t enhancedSamples = 0;
    // The limit of 12 calls ends the loop even if state 1 never arrives. Nine calls are expected:
    // eight frames and one that reports the end.
    for (int call = 0; call < 12 && state != 1; ++call) {
        const auto result = model->enhance(&state);
        ASSERT_TRUE(result.has("vad"));
        enhancedCalls.push_back(result.has("enhanced"));
        if (result.has("enhanced")) enhancedSamples += result.get<DRMatrix<float>>("enhanced").cols();
        // A silent call before the end of the input leaves the caller's state.
        if (call < 4) { EXPECT_EQ(state, 7) << call; }
    }
    // Four silent frames, four with the tone, then the end of the input.
    EXPECT_EQ(enhancedCalls,
              (std::vector<bool>{false, false, false, false, true, true, true, true, false}));
    EXPECT_EQ(state, 1);
    // The context kept in silence and the voice itself reach the network.
    EXPECT_GE(enhancedSamples, 640u);
    model->stopEnhancement();
}

TEST(SEModel, AttachmentCountsFromTheNextStart) {
    auto model = streaming({{"chunk-size", "1"}});
    model->startEnhancement(source(tone(framesSamples(6), 8000.0)));
    // Attached while a run is active, the voice-activity model is not used by that run: its
    // results carry no "vad" until the next start.
    model->setVADModel(energyVad());
    int state = 0;
    EXPECT_FALSE(model->enhance(&state).has("vad"));
    model->startEnhancement(source(tone(framesSamples(6), 8000.0)));
    EXPECT_TRUE(model->enhance(&state).has("vad"));
}

TEST(SEModel, AttachmentChecks) {
    auto model = streaming();
    auto unloaded = std::make_shared<VADModel>();
    auto vad = energyVad();
    model->setVADModel(vad);
    EXPECT_EQ(errorText([&] { model->setVADModel(unloaded); }),
              "設定するVADモデルが読み込まれていない. in se_model 207");
    auto other = streaming();
    // An attached voice-activity model may itself hold an enhancement model, as long as it is a
    // different one.
    vad->setSEModel(other);
    // A cycle would make each stop reach the other without end.
    auto cyclic = energyVad();
    cyclic->setSEModel(model);
    EXPECT_EQ(errorText([&] { model->setVADModel(cyclic); }),
              "このSEモデルを保持しているVADモデルは設定できない. in se_model 212");
    // The two refused attachments above left `vad` in place, which is why the reverse link is
    // still refused here.
    EXPECT_EQ(errorText([&] { vad->setSEModel(model); }),
              "このVADモデルを保持しているSEモデルは設定できない. in vad_model 138");
    // Passing null detaches the model. With that link gone, the attachment refused just before is
    // accepted.
    model->setVADModel(nullptr);
    vad->setSEModel(model);
}

}  // namespace se_model_test
