// The voice-activity model: the chunk decision with its hangover, the detection run over a
// source and an enhancement model run on its chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "e2easr_model/se_model.h"
#include "e2easr_model/vad_model.h"
#include "error_text.h"
#include "speech_fixture.h"

namespace vad_model_test {

using namespace speech_fixture;

// A model whose network passes two-class logits through unchanged.
std::shared_ptr<VADModel> logitModel(const std::string& hangover, const std::string& threshold = "0.5") {
    auto vad = std::make_shared<VADModel>();
    loadXml(*vad, vadXml(2, 2, {{"TestScale", "factor=\"1\""}},
                         {{"hangover", hangover}, {"thr-vad", threshold}}));
    return vad;
}

// Builds one column for each frame, with the silence logit in row 0 and the voice logit in row 1.
// The matrix has two rows even for an empty list.
Eigen::MatrixXf frames(std::initializer_list<std::pair<float, float>> logits) {
    Eigen::MatrixXf m(2, static_cast<Eigen::Index>(logits.size()));
    Eigen::Index j = 0;
    for (const auto& [silence, voice] : logits) {
        m(0, j) = silence;
        // The column index moves on only here, after both rows of the frame are written.
        m(1, j++) = voice;
    }
    return m;
}

// Only the second frame is voiced, with a probability of about 0.99995, so the chunk also shows
// that one such frame is enough.
const Eigen::MatrixXf kVoice = frames({{10, 0}, {0, 10}});
const Eigen::MatrixXf kSilence = frames({{10, 0}, {10, 0}});

// Writes two signs for each chunk: A or - for voice, then T or F for the hangover. The countdown
// lives in the model and carries over from chunk to chunk, so each expected string needs a model
// of its own.
std::string flags(VADModel& vad, const std::vector<Eigen::MatrixXf>& chunks) {
    std::string text;
    for (const auto& chunk : chunks) {
        const E2EResult r = vad.execute(chunk);
        text += r.get<bool>("active") ? 'A' : '-';
        text += r.get<bool>("hangover") ? 'T' : 'F';
        text += ' ';
    }
    return text;
}

TEST(VADModel, HangoverStretchesTheDecision) {
    // The voiced chunk itself counts: a hangover of 3 flags that chunk and the two after it, and
    // the fourth is F. A hangover of 1 therefore flags only the voiced chunk.
    EXPECT_EQ(flags(*logitModel("3"), {kVoice, kSilence, kSilence, kSilence, kSilence}),
              "AT -T -T -F -F ");
    EXPECT_EQ(flags(*logitModel("0"), {kVoice, kSilence, kVoice}), "AF -F AF ");
    EXPECT_EQ(flags(*logitModel("1"), {kVoice, kSilence, kSilence}), "AT -F -F ");
    // A chunk without frames leaves a running hangover where it was.
    EXPECT_EQ(flags(*logitModel("2"), {kVoice, Eigen::MatrixXf(2, 0), kSilence, kSilence}),
              "AT -F -T -F ");
}

TEST(VADModel, ThresholdDecidesVoice) {
    // ln(0.6 / 0.4) is about 0.405. Against a logit of 0 it gives silence 0.6 and voice 0.4, just
    // under the threshold of 0.5.
    const float p06 = std::log(0.6f) - std::log(0.4f);
    auto vad = logitModel("0");
    EXPECT_FALSE(vad->execute(frames({{p06, 0}, {p06, 0}})).get<bool>("active"));
    // The second frame has a voice probability of exactly 0.5, so reaching the threshold counts as
    // voice. The mean of both frames is only 0.45, so the decision is not made on the average.
    EXPECT_TRUE(vad->execute(frames({{p06, 0}, {0, 0}})).get<bool>("active"));
    const E2EResult r = vad->execute(frames({{0, 0}}));
    EXPECT_EQ(values(r, "prob"), (std::vector<float>{0.5f, 0.5f}));
    const E2EResult nan = vad->execute(frames({{std::numeric_limits<float>::quiet_NaN(), 0}}));
    // Comparisons with NaN are false, so the way the threshold test is written decides this case;
    // a frame that is not a number has to count as voice.
    EXPECT_TRUE(nan.get<bool>("active"));
    // No frames must give an empty probability matrix and both flags off, not an error.
    const E2EResult empty = vad->execute(Eigen::MatrixXf(2, 0));
    EXPECT_EQ(empty.get<DRMatrix<float>>("prob").rows(), 0u);
    EXPECT_FALSE(empty.get<bool>("active"));
    EXPECT_FALSE(empty.get<bool>("hangover"));
}

std::shared_ptr<VADModel> energyModel(const std::string& chunkSize) {
    auto vad = std::make_shared<VADModel>();
    // With dither off, repeated runs see the same features. The chunk size is the number of frames
    // that one detect call takes.
    loadXml(*vad, vadXml(23, 2, {{"TestEnergyLogits", "threshold=\"5\""}},
                         {{"thr-vad", "0.5"}, {"dither", "0"}, {"chunk-size", chunkSize}}));
    return vad;
}

TEST(VADModel, DetectsChunkByChunk) {
    auto vad = energyModel("5");
    const auto samples = tone(framesSamples(12), 3000.0);
    vad->startDetection(source(samples));
    std::vector<short> seen;
    std::vector<std::size_t> columns;
    std::vector<int> states;
    for (int call = 0; call < 4; ++call) {
        // Starts from a value that detect is not expected to store, so a call that leaves the
        // state alone is noticed.
        int state = -1;
        const E2EResult r = vad->detect(&state);
        columns.push_back(r.get<DRMatrix<float>>("prob").cols());
        states.push_back(state);
        const auto& input = r.get<std::vector<short>>("input");
        // Joining the input of all calls must give the source back once and in order, although
        // neighbouring frames overlap.
        seen.insert(seen.end(), input.begin(), input.end());
        EXPECT_FALSE(r.has("se"));
    }
    // Twelve frames in chunks of five come as 5, 5 and 2. The end is reported together with the
    // last frames, and a further call gives no frames and reports it again.
    EXPECT_EQ(columns, (std::vector<std::size_t>{5, 5, 2, 0}));
    EXPECT_EQ(states, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(seen, samples);
}

TEST(VADModel, DetectionErrors) {
    auto vad = energyModel("1");
    int state = 0;
    // The name and number at the end of each text are part of the comparison.
    EXPECT_EQ(errorText([&] { vad->detect(&state); }), "音声区間検出開始処理が実行されていない. in vad_model 192");
    // One sample short of a 400-sample frame, so detection starts but the first call has no
    // features to work on.
    vad->startDetection(source(std::vector<short>(399, 1)));
    EXPECT_EQ(errorText([&] { vad->detect(nullptr); }), "状態の格納先が指定されていない. in vad_model 196");
    EXPECT_EQ(errorText([&] { vad->detect(&state); }), "VADに必要な特徴量が取得できない. in vad_model 223");
    vad->stopDetection();
    // Stopping brings back the error from before the start, so a new start is needed.
    EXPECT_EQ(errorText([&] { vad->detect(&state); }), "音声区間検出開始処理が実行されていない. in vad_model 192");
    VADModel unloaded;
    // A model that was never loaded is reported as such, ahead of the complaint about detection
    // not being started.
    EXPECT_EQ(errorText([&] { unloaded.detect(&state); }), "モデルが読み込まれていない. in encoder_model_impl 108");
}

TEST(VADModel, OptionsAndUnload) {
    auto vad = energyModel("1");
    EXPECT_EQ(VADModel().get<float>("thr-vad"), 0.0f);
    // A probability threshold of 1.5 must be refused.
    EXPECT_NE(errorText([&] { vad->set<float>("thr-vad", 1.5f); }), "");
    vad->set<int>("num-mel-bins", 40);
    const auto snapshot = vad->getFEConditions();
    vad->set<int>("hangover", 4);
    vad->set<int>("num-mel-bins", 30);
    // The conditions were taken at 40 bins and must not follow the later change to 30.
    EXPECT_EQ(snapshot->get<int>("num-mel-bins"), 40);
    vad->unload();
    EXPECT_EQ(vad->get<int>("hangover"), 0);
    // Unloading goes back to the default of 23 bins, not to the 40 or 30 set before; the hangover
    // and the threshold drop to 0 as well.
    EXPECT_EQ(vad->get<int>("num-mel-bins"), 23);
    EXPECT_EQ(vad->get<float>("thr-vad"), 0.0f);
}

TEST(VADModel, EnhancementModelChecks) {
    auto vad = energyModel("1");
    auto unloaded = std::make_shared<SEModel>();
    EXPECT_EQ(errorText([&] { vad->setSEModel(unloaded); }), "設定するSEモデルが読み込まれていない. in vad_model 126");
    auto features = std::make_shared<SEModel>();
    // This model works on features with 30 mel bins while the detector has 23, so the two cannot
    // share a front end.
    loadXml(*features, seXml(23, 23, {{"TestScale", "factor=\"1\""}},
                             {{"feature-extractor-type", "default"}, {"num-mel-bins", "30"}}));
    EXPECT_EQ(errorText([&] { vad->setSEModel(features); }),
              "分析条件が適合しないモデルを設定することはできない. in vad_model 132");
    auto overlapping = std::make_shared<SEModel>();
    // The overlap is refused for a waveform model too, even though its other front-end options are
    // not compared.
    loadXml(*overlapping, gainXml("1", {{"overlap", "1"}}));
    EXPECT_EQ(errorText([&] { vad->setSEModel(overlapping); }),
              "overlapが1以上のSEモデルをセットすることはできない. in vad_model 135");
    // A waveform model is accepted whatever its front-end options.
    auto waveform = std::make_shared<SEModel>();
    loadXml(*waveform, gainXml("1", {{"num-mel-bins", "30"}, {"frame-length", "32"}}));
    vad->setSEModel(waveform);
    // Null is accepted even while a model is set.
    vad->setSEModel(nullptr);
}

// Silence, then a tone, then silence, in frames of the default geometry.
std::vector<short> burst(std::size_t silentFrames, std::size_t voiceFrames) {
    std::vector<short> samples(framesSamples(silentFrames), 0);
    const auto voice = tone(160 * voiceFrames, 8000.0);
    samples.insert(samples.end(), voice.begin(), voice.end());
    // The resize adds zeros at the end. For burst(4, 4) that means 640 samples of tone followed by
    // 640 of silence.
    samples.resize(samples.size() + 160 * silentFrames, 0);
    return samples;
}

TEST(VADModel, EnhancementResultOnlyForVoiceAndHangover) {
    for (const bool waveform : {true, false}) {
        auto vad = energyModel("1");
        // One chunk is one frame here, and a hangover of 1 flags only the voiced chunks
        // themselves.
        vad->set<int>("hangover", 1);
        auto se = std::make_shared<SEModel>();
        if (waveform)
            loadXml(*se, gainXml("1"));
        else
            loadXml(*se, seXml(23, 23, {{"TestScale", "factor=\"1\""}},
                               {{"feature-extractor-type", "default"}, {"dither", "0"}}));
        vad->setSEModel(se);
        vad->startDetection(source(burst(4, 4)));
        std::string seen;
        int state = 0;
        // The state is tested after the body, so the chunk that arrives together with the end is
        // still checked.
        while (state != 1) {
            const E2EResult r = vad->detect(&state);
            const bool voiced = r.get<bool>("active") || r.get<bool>("hangover");
            EXPECT_EQ(r.has("se"), voiced) << waveform << " " << seen;
            if (r.has("se")) { EXPECT_TRUE(r.get<E2EResult>("se").has("enhanced")); }
            seen += voiced ? 'V' : '-';
        }
        // Without this the loop could pass on a run where no voice was found and no enhancement
        // result was ever due.
        EXPECT_NE(seen.find('V'), std::string::npos) << seen;
        EXPECT_EQ(seen.front(), '-');
        vad->stopDetection();
    }
}

TEST(VADModel, EnhancedSignalRunsAPrivateCopyOfTheFlow) {
    auto vad = std::make_shared<VADModel>();
    // The flow has a single node that multiplies by 1 between input and output, so it leaves the
    // values as they are.
    const std::string flow = R"(<flow><node type="ScalarFunc" id="s" func="mul" alpha="1"/>)"
                             R"(<link from_node="_input" to_node="s"/><link from_node="s" to_node="_output"/></flow>)";
    // The model is loaded directly here instead of through the fixture's helper, so the library is
    // started first.
    model_fixture::startLibrary();
    const std::string xml = modelXml("vadx", "VAD", 23, 2, {{"TestEnergyLogits", "threshold=\"5\""}},
                                     {{"thr-vad", "0.5"}, {"dither", "0"}, {"chunk-size", "2"}}, flow);
    vad->load(xml.data(), static_cast<std::uint32_t>(xml.size()), false);
    auto se = std::make_shared<SEModel>();
    loadXml(*se, gainXml("1"));
    vad->setSEModel(se);
    vad->startDetection(source(burst(3, 6)));
    int state = 0;
    std::string seen;
    while (state != 1) seen += vad->detect(&state).get<bool>("active") ? 'A' : '-';
    EXPECT_NE(seen.find('A'), std::string::npos) << seen;
    vad->stopDetection();
}

TEST(VADModel, EnhancedSamplesSaturate) {
    EXPECT_EQ(enhancedSample(70000.0f), 32767);
    EXPECT_EQ(enhancedSample(-70000.0f), -32768);
    // 1e12 does not fit an int, so the limits have to be applied before the conversion to an
    // integer.
    EXPECT_EQ(enhancedSample(1e12f), 32767);
    EXPECT_EQ(enhancedSample(std::numeric_limits<float>::quiet_NaN()), 0);
    // Fractions are cut off towards zero, not rounded: 1.9 gives 1 and -1.9 gives -1.
    EXPECT_EQ(enhancedSample(1.9f), 1);
    EXPECT_EQ(enhancedSample(-1.9f), -1);
}

}  // namespace vad_model_test
