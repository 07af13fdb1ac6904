/*
 * Decides chunk by chunk whether audio holds speech, optionally after passing it through an
 * attached enhancement model. startDetection() opens the input and picks the enhancement mode,
 * detect() is then called until it sets the state to 1, and stopDetection() releases the streams.
 * Mode 0 feeds this model's own features to the network, mode 1 enhances the waveform and extracts
 * features from the result, and mode 2 enhances the features themselves. The chunk counter, the
 * hangover counter and the carried items live in VADModelImpl between calls, and handles built
 * from one another share that implementation.
 */
#include "e2easr_model/vad_model.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/variant/get.hpp>

#include "e2easr_model/chunk.h"
#include "e2easr_model/fe_stream.h"
#include "e2easr_model/messages.h"
#include "e2easr_model/se_model.h"
#include "vimora/frontend/flow.h"

namespace {

// Accepts a null list, which the preprocessing calls may return when they have no output.
void appendItems(vimora::FlowItemVector& to, const ItemList& items) {
    if (items) to.insert(to.end(), items->begin(), items->end());
}

Eigen::MatrixXf frameMatrix(const std::vector<std::vector<float>>& frames) {
    vimora::FlowItemVector items;
    items.reserve(frames.size());
    for (const auto& frame : frames) items.push_back(frameItem(frame));
    return itemMatrix(items);
}

}  // namespace

// Saturates before the cast, because converting an out-of-range float or a NaN to short is
// undefined. 40000 becomes 32767, NaN becomes 0, and -1.9 is cut towards zero to -1.
short enhancedSample(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 32767.0f) return 32767;
    if (value <= -32768.0f) return -32768;
    return static_cast<short>(value);
}

VADModelImpl::VADModelImpl() : feManager(std::make_shared<FEManager>()) {
    define<std::string>("file-type", "VAD", true, "", VariableAcceptAll{});
    define<std::string>("file-version", "20231004", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-bin", "vadb", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-xml", "vadx", true, "", VariableAcceptAll{});
    define<float>("thr-vad", 0.0f, false, "有声判定の閾値", VariableRange<float>(0.0f, 1.0f));
    define<int>("head-margin", 0, false, "発話区間前方のマージン(チャンク数)",
                VariableGreaterEqual<int>(0));
    define<int>("tail-margin", 0, false, "発話区間前方のマージン(チャンク数)",
                VariableGreaterEqual<int>(0));
    define<int>("hangover", 0, false, "ハングオーバー区間(チャンク数)", VariableGreaterEqual<int>(0));
    define<int>("chunk-size", 1, false, "単体動作時の入力チャンクサイズ",
                VariableGreaterEqual<int>(1));
    add(*feManager, false);
    // Stored after every option is defined, so that restoreDefaults() in clear() covers them all.
    storeDefaults();
}

VADModelImpl::~VADModelImpl() = default;

// Applies a softmax to each column of network scores, then updates the hangover state. Each call
// with columns counts as one chunk for the hangover; an empty matrix returns early as inactive and
// leaves the counter alone.
E2EResult VADModelImpl::execute(const Eigen::MatrixXf& features) {
    E2EResult result;
    if (features.cols() == 0) {
        result.set<DRMatrix<float>>("prob", DRMatrix<float>());
        result.set<bool>("active", false);
        result.set<bool>("hangover", false);
        return result;
    }
    const int hangover = get<int>("hangover");
    // hangoverCount is -1 when no hangover runs, otherwise the number of inactive chunks since the
    // last active one.
    bool running = hangoverCount >= 0 && hangoverCount < hangover;
    const NodeData output = encoder->run(NodeData(Eigen::MatrixXf(features)), nullptr);
    const auto& scores = boost::get<Eigen::MatrixXf>(output);
    // maxCoeff() below needs at least one row.
    if (scores.rows() == 0) raiseSpeechError(speech_messages::kVadNoClasses);
    Eigen::MatrixXf prob(scores.rows(), scores.cols());
    for (Eigen::Index j = 0; j < scores.cols(); ++j) {
        // Subtracting the largest score keeps exp() from overflowing and does not change the
        // ratios: scores 1000 and 1001 become exp(-1) and 1, giving about 0.27 and 0.73.
        const float largest = scores.col(j).maxCoeff();
        const Eigen::ArrayXf e = (scores.col(j).array() - largest).exp();
        prob.col(j) = (e / e.sum()).matrix();
    }
    const bool active = isActive(prob);
    // With hangover 2, an active chunk sets the counter to 0 and reports the hangover as running.
    // The next inactive chunk makes it 1, still running; the second makes it 2, which ends the
    // hangover and puts the counter back to -1.
    if (!active) {
        if (running) {
            hangoverCount += 1;
            running = hangoverCount < hangover;
            if (!running) hangoverCount = -1;
        }
    } else {
        hangoverCount = 0;
        running = 0 < hangover;
        if (!running) hangoverCount = -1;
    }
    result.set<DRMatrix<float>>("prob", toDRMatrix(prob));
    result.set<bool>("active", active);
    result.set<bool>("hangover", running);
    return result;
}

// Row 0 counts against speech: one column whose row 0 is at or below the threshold makes the whole
// chunk active. With threshold 0.5, row 0 values of 0.9 and 0.4 are active because of the second.
// The negated comparison also makes a NaN count as active.
bool VADModelImpl::isActive(const Eigen::MatrixXf& prob) const {
    const float threshold = get<float>("thr-vad");
    for (Eigen::Index j = 0; j < prob.cols(); ++j)
        if (prob.rows() > 0 && !(prob(0, j) > threshold)) return true;
    return false;
}

void VADModelImpl::clear() {
    EncoderModelImpl::clear();
    chunkCount = 0;
    hangoverCount = -1;
    seModel.reset();
    seMode = 0;
    restoreDefaults();
}

// Resets the counters and carried items even when source is null, but opens a stream only for a
// real source.
void VADModelImpl::startDetection(std::shared_ptr<Input<short>> source) {
    checkLoaded();
    reset();
    chunkCount = 0;
    hangoverCount = -1;
    carried.clear();
    if (seModel) {
        // The mode is fixed here, not in setSEModel(): 1 when the enhancement model takes raw
        // samples, 2 when it takes features.
        seMode = seModel->get<std::string>("feature-extractor-type") == "none" ? 1 : 2;
        seModel->startEnhancement(nullptr);
    }
    if (!source) return;

    // A new run replaces the previous one whole, also when it fails to start.
    inputStream.reset();
    inputWrapper.reset();
    enhancedPath = {};
    // The new stream and path are built in locals and moved in last. If something throws on the
    // way, inputStream stays null and detect() reports that detection was not started.
    auto wrapper = std::make_shared<InputSampleWrapper>(std::move(source));
    EnhancedPath path;
    if (seMode == 1) {
        // The stream reads from the same buffer that enhancedWaveformFeatures() fills, so frames
        // become available as enhanced samples are appended.
        path.buffer = std::make_shared<BufferMemory>();
        path.stream = feManager->createStream(path.buffer);
        // Without a preprocessing stage the enhanced signal's frames go to the network as
        // they are.
        if (preprocessor) {
            auto copy = std::make_shared<Preprocessor>();
            copy->flow = std::shared_ptr<vimora::Flow>(preprocessor->flow->get_shared_flow());
            copy->startPending = false;
            path.preprocessor = std::move(copy);
        }
    }
    inputStream = feManager->createStream(wrapper);
    inputWrapper = std::move(wrapper);
    enhancedPath = std::move(path);
}

// Runs the enhancement model's own preprocessing stage, not this model's. Without one the frames
// pass unchanged and flush has no effect.
Eigen::MatrixXf VADModelImpl::attachedPreprocess(const Eigen::MatrixXf& frames, bool flush) const {
    const std::shared_ptr<Preprocessor> stage = seModel->getPreprocessor();
    if (!stage) return frames;
    vimora::FlowItemVector items;
    appendItems(items, stage->process(frames));
    if (flush) appendItems(items, stage->flush());
    return itemMatrix(items);
}

// Gives enhanced frames their last step before the network. The path has a preprocessor only in
// mode 1, so in mode 2 the frames pass straight through.
Eigen::MatrixXf VADModelImpl::enhancedPathFeatures(ItemList items, bool flush) const {
    vimora::FlowItemVector features;
    if (enhancedPath.preprocessor) {
        if (items && !items->empty()) appendItems(features, enhancedPath.preprocessor->process(items));
        if (flush) appendItems(features, enhancedPath.preprocessor->flush());
    } else {
        appendItems(features, items);
    }
    // One zero column stands in when no frame is ready yet. It keeps execute() from taking its
    // early return for empty input, so the hangover still advances for this chunk.
    if (features.empty()) return Eigen::MatrixXf::Zero(get<int>("num-mel-bins"), 1);
    return itemMatrix(features);
}

// Enhances the samples recorded since the last detect() call, queues the result as 16-bit samples
// and extracts whatever frames the queue now allows. Samples must be queued before nextFrame() is
// asked. The enhancement result goes back to detect(), which may attach it to its own result.
Eigen::MatrixXf VADModelImpl::enhancedWaveformFeatures(bool flush, E2EResult& enhancement) {
    const std::vector<short>& samples = inputWrapper->samples;
    Eigen::MatrixXf wave(1, static_cast<Eigen::Index>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i)
        wave(0, static_cast<Eigen::Index>(i)) = static_cast<float>(samples[i]);
    wave = attachedPreprocess(wave, flush);
    enhancement = seModel->execute(wave);
    const auto& enhanced = enhancement.get<Eigen::MatrixXf>("enhanced");
    std::vector<short>& queue = enhancedPath.buffer->samples;
    queue.reserve(queue.size() + static_cast<std::size_t>(enhanced.size()));
    for (Eigen::Index k = 0; k < enhanced.size(); ++k) queue.push_back(enhancedSample(enhanced.data()[k]));
    auto items = std::make_shared<vimora::FlowItemVector>();
    while (feManager->nextFrame(enhancedPath.stream))
        items->push_back(frameItem(feManager->getFeature(enhancedPath.stream)));
    return enhancedPathFeatures(std::move(items), flush);
}

// The feature counterpart of enhancedWaveformFeatures(): the enhanced columns are already frames,
// so no second extraction is needed.
Eigen::MatrixXf VADModelImpl::enhancedFeatures(const std::vector<std::vector<float>>& frames,
                                               bool flush, E2EResult& enhancement) {
    enhancement = seModel->execute(attachedPreprocess(frameMatrix(frames), flush));
    const auto& enhanced = enhancement.get<Eigen::MatrixXf>("enhanced");
    auto items = std::make_shared<vimora::FlowItemVector>();
    for (Eigen::Index j = 0; j < enhanced.cols(); ++j) items->emplace_back(Eigen::VectorXf(enhanced.col(j)));
    return enhancedPathFeatures(std::move(items), flush);
}

// Reads up to chunk-size items, classifies them and returns the scores together with the input
// samples consumed. Needs a started detection and a non-null state.
E2EResult VADModelImpl::detect(int* state) {
    checkLoaded();
    if (!inputStream) raiseSpeechError(speech_messages::kDetectNotStarted);
    if (state == nullptr) raiseSpeechError(speech_messages::kVadNullState);
    const std::int64_t size = get<int>("chunk-size");
    // Stage resets wait for the first chunk, so that nothing buffered from an earlier run leaks
    // into this one.
    if (chunkCount == 0) {
        resetPreprocessor();
        if (seModel)
            if (const auto stage = seModel->getPreprocessor()) stage->reset();
        if (enhancedPath.preprocessor) enhancedPath.preprocessor->reset();
    }
    Chunk chunk(chunkCount, size, 0);
    E2EResult enhancement;
    std::vector<std::vector<float>> frames;
    // Items left over from the previous call go first, to keep time order. The exchange empties
    // carried beforehand, because the same member receives whatever does not fit this time.
    if (!carried.empty()) chunk.pushCarrying(std::exchange(carried, {}), carried);
    const auto wanted = static_cast<std::uint64_t>(size);
    while (chunk.count() < wanted) {
        if (!feManager->nextFrame(inputStream)) break;
        // Here the frames only measure the chunk's length, hence the empty placeholder. The audio
        // itself is taken from inputWrapper->samples, and features are computed after enhancement.
        if (seMode == 1) {
            chunk.pushVector({});
            continue;
        }
        std::vector<float> feature = feManager->getFeature(inputStream);
        // A copy in its own matrix, since feature is moved into frames before column is used.
        const Eigen::MatrixXf column =
            Eigen::Map<const Eigen::VectorXf>(feature.data(), static_cast<Eigen::Index>(feature.size()));
        frames.push_back(std::move(feature));
        const ItemList items = preprocess(column);
        if (items && !items->empty()) chunk.pushCarrying(*items, carried);
    }
    // Only the first chunk is refused for being empty. When the input ends exactly on a chunk
    // boundary, as 20 items do with chunk-size 10, the third call finds nothing and must still be
    // able to report the end.
    if (chunkCount == 0 && chunk.empty()) raiseSpeechError(speech_messages::kVadNoFeatures);
    chunkCount += 1;

    Eigen::MatrixXf features;
    // Taken before any flush, because flushed items can fill the chunk and would then hide that
    // the input has ended.
    const bool full = chunk.count() == wanted;
    if (seMode == 1) {
        if (full || !chunk.empty()) features = enhancedWaveformFeatures(!full, enhancement);
    } else if (seMode == 2) {
        if (full || !frames.empty()) features = enhancedFeatures(frames, !full, enhancement);
    } else {
        vimora::FlowItemVector items = *chunk.getItems();
        if (!full) {
            // The end of the input: what the chunk had no room for runs with it.
            if (const ItemList flushed = flushPreprocessor()) chunk.pushCarrying(*flushed, carried);
            items = *chunk.getItems();
            // The last chunk can therefore be longer than chunk-size.
            items.insert(items.end(), carried.begin(), carried.end());
            carried.clear();
        }
        features = itemMatrix(items);
    }
    E2EResult result = execute(features);
    *state = full ? 0 : 1;
    // Enhanced audio or features are passed on only for chunks that are active or in hangover. The
    // matrix is copied out first because the same key is then overwritten with its DRMatrix form.
    if ((result.get<bool>("active") || result.get<bool>("hangover")) && enhancement.has("enhanced")) {
        const auto enhanced = enhancement.get<Eigen::MatrixXf>("enhanced");
        enhancement.set<DRMatrix<float>>("enhanced", toDRMatrix(enhanced));
        result.set<E2EResult>("se", enhancement);
    }
    result.set<std::vector<short>>("input", inputWrapper->samples);
    // Emptied on each call, so "input" holds only this chunk's samples and mode 1 does not enhance
    // old ones again.
    inputWrapper->samples.clear();
    return result;
}

// After this, detect() raises an error until startDetection() is given a source again.
void VADModelImpl::stopDetection() {
    checkLoaded();
    inputStream.reset();
    inputWrapper.reset();
    enhancedPath.stream.reset();
    enhancedPath.preprocessor.reset();
    enhancedPath.buffer.reset();
    carried.clear();
    if (seModel) seModel->stopEnhancement();
}

// Attaches an enhancement model, or detaches the current one when given null. The member is
// assigned only after all checks pass, so a refused model leaves the previous one in place.
void VADModelImpl::setSEModel(std::shared_ptr<SEModel> se) {
    checkLoaded();
    if (!se) {
        clearSEModel();
        return;
    }
    if (!se->isLoaded()) raiseSpeechError(speech_messages::kSeNotLoaded);
    auto held = std::make_shared<SEModelInt>(std::move(se));
    // Features are shared between the models in mode 2, so their extraction conditions must match.
    // A model that takes raw samples is exempt, as this model extracts its own features from the
    // enhanced signal.
    if (held->get<std::string>("feature-extractor-type") != "none" &&
        !(*getFEConditions() == *held->getFEConditions()))
        raiseSpeechError(speech_messages::kSeConditionsDiffer);
    if (held->get<int>("overlap") >= 1) raiseSpeechError(speech_messages::kSeOverlap);
    // Prevents two models from referring to each other.
    if (held->implementation()->holdsVADModel(this))
        raiseSpeechError(speech_messages::kSeHoldsThisModel);
    seModel = std::move(held);
}

void VADModelImpl::clearSEModel() {
    seModel.reset();
    seMode = 0;
}

// Compares implementations rather than handles, so different handles to one model count as the
// same.
bool VADModelImpl::holdsSEModel(const SEModelImpl* se) const {
    return seModel && seModel->implementation() == se;
}

std::shared_ptr<FEConditions> VADModelImpl::getFEConditions() const {
    return std::make_shared<FEConditions>(*feManager);
}

// ---- the handles --------------------------------------------------------------------------------

VADModel::VADModel() : EncoderModel(std::make_shared<VADModelImpl>()) {}

// Copies the handle, not the model: options, detection state and an attached enhancement model are
// common to both.
VADModel::VADModel(const VADModel& other) : EncoderModel(other.sharedImpl()) {}

VADModel::VADModel(std::shared_ptr<EncoderModelImpl> impl) : EncoderModel(std::move(impl)) {}

VADModel::~VADModel() = default;

// The constructor above accepts any encoder implementation, so the cast is checked and throws
// std::bad_cast on a wrong one.
VADModelImpl& VADModel::vad() const { return dynamic_cast<VADModelImpl&>(impl()); }

void VADModel::startDetection(std::shared_ptr<Input<short>> source) {
    vad().startDetection(std::move(source));
}

E2EResult VADModel::detect(int* state) { return vad().detect(state); }

void VADModel::stopDetection() { vad().stopDetection(); }

void VADModel::setSEModel(std::shared_ptr<SEModel> se) { vad().setSEModel(std::move(se)); }

void VADModel::clearSEModel() { vad().clearSEModel(); }

// The load check sits here because the implementation's execute() has none; detect() does its own.
// Calling this during a detection also moves that detection's hangover counter.
E2EResult VADModel::execute(const Eigen::MatrixXf& features) {
    VADModelImpl& model = vad();
    model.checkLoaded();
    return model.execute(features);
}

std::shared_ptr<FEConditions> VADModel::getFEConditions() const { return vad().getFEConditions(); }

// Another handle on the same implementation, so the model must not be null.
VADModelInt::VADModelInt(std::shared_ptr<VADModel> model) : VADModel(model->sharedImpl()) {}

VADModelInt::~VADModelInt() = default;
