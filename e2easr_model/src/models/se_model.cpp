/*
 * Enhances audio by running an encoder network over a whole recording or chunk by chunk, renewing
 * the network's state at set intervals. A run is started with a sample source, then asked
 * repeatedly for results, then stopped. Frames come from the feature stream, pass the
 * preprocessing stage, are gathered into a chunk and go through the network as one matrix. With a
 * voice-activity detector the detector reads the source, and the feature stream reads a queue
 * filled from its decisions. The handle classes at the end forward to the shared implementation.
 */
#include "e2easr_model/se_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/variant/get.hpp>

#include "e2easr_model/fe_stream.h"
#include "e2easr_model/messages.h"
#include "e2easr_model/vad_model.h"

namespace {

// The limit of a chunk that takes every frame the voice-activity stage's queue completes.
constexpr std::int64_t kUnboundedChunkFrames = std::numeric_limits<std::int32_t>::max();

Eigen::MatrixXf oneColumn(const std::vector<float>& frame) {
    return Eigen::Map<const Eigen::VectorXf>(frame.data(), static_cast<Eigen::Index>(frame.size()));
}

// A null list counts as empty, which is how the preprocessing stage reports that it has nothing to
// give.
void append(vimora::FlowItemVector& to, const ItemList& items) {
    if (items) to.insert(to.end(), items->begin(), items->end());
}

// The network's output channels of one waveform block blended into one row of 16-bit-scale
// samples.
Eigen::MatrixXf blendChannels(const Eigen::MatrixXf& e, bool switching, float s, float w) {
    Eigen::MatrixXf m(1, e.cols());
    if (switching) {
        if (e.rows() != 3) raiseSpeechError(speech_messages::kSwitchingChannels);
        for (Eigen::Index j = 0; j < e.cols(); ++j) {
            // w mixes rows 1 and 2, then s mixes that with row 0. With values 0, 0.2 and 0.6, w =
            // 0.5 and s = 0.5, t is 0.4 and the sample is 0.2. A strength s of 0 returns row 0
            // alone.
            const float t = w * e(2, j) + (1.0f - w) * e(1, j);
            m(0, j) = s * t + (1.0f - s) * e(0, j);
        }
    } else if (e.rows() == 2) {
        for (Eigen::Index j = 0; j < e.cols(); ++j) m(0, j) = s * e(1, j) + (1.0f - s) * e(0, j);
    } else if (e.rows() == 1) {
        m = e;
    } else {
        raiseSpeechError(speech_messages::kOutputChannels);
    }
    return m.unaryExpr([](float v) { return denormalizeWaveform(v); });
}

}  // namespace

// Maps the 16-bit range to [-1, 1]: 16384 gives a unit of 0.75 and a result of 0.5, and -32768
// gives -1. Values outside the range are clamped.
float normalizeWaveform(float x) {
    const float unit = (x + 32768.0f) * (1.0f / 65536.0f);
    const float y = static_cast<float>(2.0 * static_cast<double>(unit) - 1.0);
    return std::clamp(y, -1.0f, 1.0f);
}

// For 0.5 the span is 32768, shifted is 65536, back is 32768 and the result 16384. An input of 1
// gives 32768, one above the largest 16-bit sample.
float denormalizeWaveform(float v) {
    if (v < -1.0f) v = -1.0f;
    if (static_cast<double>(v) > 1.0) v = 1.0f;
    const float high = v * 32768.0f;
    const float low = v * -32768.0f;
    const float span = high - low;
    // Adding and subtracting the same number is not idle in float: it rounds off the low bits of
    // small values. Folding the steps into one multiplication would change the output.
    const float shifted = span + 32768.0f;
    const float back = shifted - 32768.0f;
    return static_cast<float>(0.5 * static_cast<double>(back));
}

SEModelImpl::SEModelImpl() : feManager(std::make_shared<FEManager>()) {
    define<std::string>("file-type", "SE", true, "", VariableAcceptAll{});
    define<std::string>("file-version", "20231004", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-bin", "senb", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-xml", "senx", true, "", VariableAcceptAll{});
    define<bool>("offline", true, false,
                 "オフライン音声強調のON/OFF、指定しない場合はストリーミングとなる",
                 VariableAcceptAll{});
    define<int>("chunk-size", 80, false, "音声強調用データの各チャンクのフレーム数",
                VariableGreaterEqual<int>(1));
    define<int>("overlap", 0, true, "チャンク間のオーバーラップフレーム数",
                VariableGreaterEqual<int>(0));
    define<int>("reset-context", 0, false, "音声強調処理の状態リセットの間隔(フレーム数)",
                VariableGreaterEqual<int>(0));
    define<int>("num-channels", 1, false, "チャネル数", VariableGreaterEqual<int>(1));
    define<float>("enhancement-strength", 1.0f, false, "音声強調処理の強度",
                  VariableRange<float>(0.0f, 1.0f));
    define<float>("switching-strength", 1.0f, false, "スイッチング強度",
                  VariableRange<float>(0.0f, 1.0f));
    define<bool>("is-switching-se", false, true, "スイッチングモデル判定", VariableAcceptAll{});
    define<std::string>("inverse-feature-extractor-type", "none", false,
                        "特徴量の逆変換処理指定、未実装", VariableAnyOf<std::string>{"none"});
    // Makes the feature settings reachable by name from this model. It must precede the next line,
    // which sets one of them.
    add(*feManager, false);
    set<std::string>("feature-extractor-type", "none");
    // Comes after the last definition and setting; clear ends with the matching restoreDefaults.
    storeDefaults();
}

SEModelImpl::~SEModelImpl() = default;

// With this setting the feature stream delivers plain samples, so the network works on the
// waveform itself.
bool SEModelImpl::waveformMode() const { return get<std::string>("feature-extractor-type") == "none"; }

E2EResult SEModelImpl::execute(const Eigen::MatrixXf& input) {
    E2EResult result;
    const bool waveform = waveformMode();
    const Eigen::Index rows = input.rows();
    const Eigen::Index frames = input.cols();
    if (frames == 0) {
        result.set<Eigen::MatrixXf>("enhanced", Eigen::MatrixXf());
        return result;
    }
    Eigen::MatrixXf x = input;
    if (waveform) x = input.unaryExpr([](float v) { return normalizeWaveform(v); });
    const bool offline = get<bool>("offline");
    const std::int64_t period = get<int>("reset-context");
    const bool switching = get<bool>("is-switching-se");
    const float strength = get<float>("enhancement-strength");
    const float switchingStrength = get<float>("switching-strength");

    std::vector<Eigen::MatrixXf> blocks;
    const auto step = [&](Eigen::Index first, Eigen::Index last) {
        const Eigen::Index count = last - first;
        Eigen::MatrixXf block;
        // A waveform block goes in as one long column: three columns of 160 samples become 480 x
        // 1. This relies on Eigen's column-major storage, in which neighbouring columns are
        // contiguous.
        if (waveform)
            block = Eigen::Map<const Eigen::MatrixXf>(x.col(first).data(), rows * count, 1);
        else
            block = x.middleCols(first, count);
        // The qualified name calls the base class; an unqualified call would enter this method
        // again.
        const E2EResult encoded = EncoderModelImpl::execute(block);
        blocks.push_back(encoded.get<Eigen::MatrixXf>("encoded"));
    };

    // A period of 0 means no resets. The whole input then runs as one block and framesSinceReset
    // stays as it is.
    if (offline || period == 0) {
        step(0, frames);
    } else {
        std::int64_t carriedOver = framesSinceReset;
        // A period lowered below the frames already run: the reset point has passed, so the
        // state is renewed before the first block.
        if (carriedOver >= period) {
            reset();
            framesSinceReset = 0;
            carriedOver = 0;
        }
        Eigen::Index position = 0;
        bool didReset = false;
        // Splits the input at the reset points, counting the columns run since the last one. With
        // a period of 100, 30 carried over and 250 columns, the blocks are 0 to 70, 70 to 170 and
        // 170 to 250, with resets after the first two and 80 carried on.
        if (period <= frames + carriedOver) {
            step(0, static_cast<Eigen::Index>(period - carriedOver));
            reset();
            framesSinceReset = 0;
            position = static_cast<Eigen::Index>(period - carriedOver);
            didReset = true;
            while (position + period <= frames) {
                step(position, static_cast<Eigen::Index>(position + period));
                reset();
                framesSinceReset = 0;
                position += static_cast<Eigen::Index>(period);
            }
        }
        if (position < frames) {
            // Earlier columns count only if no reset happened in this call: with 30 carried over
            // and 50 new ones under a period of 100, the count becomes 80.
            framesSinceReset =
                static_cast<std::int32_t>((frames - position) + (didReset ? 0 : carriedOver));
            step(position, frames);
        }
    }

    if (waveform) {
        for (auto& block : blocks) {
            // The network's channels become one row, which is then folded back to the input's row
            // count: 480 samples with 160 rows give 160 x 3.
            const Eigen::MatrixXf channel =
                blendChannels(block, switching, strength, switchingStrength);
            // An input without rows holds no samples: only an output without samples fits it.
            const bool fits = rows == 0 ? channel.size() == 0 : channel.size() % rows == 0;
            if (!fits)
                raiseSpeechError(speech_messages::kOutputNotReshapable,
                                 {std::to_string(channel.size()), std::to_string(rows)});
            block = Eigen::Map<const Eigen::MatrixXf>(channel.data(), rows,
                                                      rows == 0 ? 0 : channel.size() / rows);
        }
    }

    // At least one block exists here, because an input without columns has returned early and each
    // path above runs a step.
    const Eigen::Index outputRows = blocks.front().rows();
    Eigen::Index columns = 0;
    for (const auto& block : blocks) {
        if (block.rows() != outputRows) raiseSpeechError(speech_messages::kOutputRowsDiffer);
        columns += block.cols();
    }
    Eigen::MatrixXf enhanced(outputRows, columns);
    Eigen::Index at = 0;
    for (const auto& block : blocks) {
        enhanced.middleCols(at, block.cols()) = block;
        at += block.cols();
    }
    result.set<Eigen::MatrixXf>("enhanced", enhanced);
    return result;
}

void SEModelImpl::clear() {
    EncoderModelImpl::clear();
    vadModel.reset();
    chunkCount = 0;
    framesSinceReset = 0;
    previousChunk.reset();
    restoreDefaults();
}

// Features become one column per item. In waveform mode the items are joined end to end in a
// single row, so items of 400 and 160 samples give 1 x 560.
Eigen::MatrixXf SEModelImpl::inputMatrix(const vimora::FlowItemVector& items,
                                         bool waveform) const {
    if (!waveform) return itemMatrix(items);
    Eigen::Index count = 0;
    for (const auto& item : items) count += boost::get<Eigen::VectorXf>(item).size();
    Eigen::MatrixXf samples(items.empty() ? 0 : 1, count);
    Eigen::Index at = 0;
    for (const auto& item : items) {
        const auto& values = boost::get<Eigen::VectorXf>(item);
        samples.row(0).segment(at, values.size()) = values.transpose();
        at += values.size();
    }
    return samples;
}

void SEModelImpl::runChunk(const vimora::FlowItemVector& items, bool waveform, E2EResult& result) {
    const E2EResult step = execute(inputMatrix(items, waveform));
    result.set<DRMatrix<float>>("enhanced", toDRMatrix(step.get<Eigen::MatrixXf>("enhanced")));
}

void SEModelImpl::startEnhancement(std::shared_ptr<Input<short>> source) {
    checkLoaded();
    reset();
    chunkCount = 0;
    framesSinceReset = 0;
    previousChunk.reset();
    carried.clear();
    // Without a source the call only resets the state and leaves an existing stream in place.
    if (!source) return;

    // A new run replaces the previous one whole, also when it fails to start.
    inputStream.reset();
    vadBuffer.reset();
    runVadModel.reset();
    std::shared_ptr<Input<short>> input = source;
    std::shared_ptr<BufferMemory> queue;
    // The run keeps the detector it started with; setVADModel and clearVADModel affect the next
    // start only. An offline run uses none.
    const std::shared_ptr<VADModelInt> vad = get<bool>("offline") ? nullptr : vadModel;
    if (vad) {
        vad->startDetection(source);
        queue = std::make_shared<BufferMemory>();
        // The feature stream now reads the queue and not the source, so it sees only samples that
        // enhance has put there.
        input = queue;
    }
    // The run's members are filled only after the stream exists. If its creation throws,
    // inputStream stays null and enhance reports that nothing was started.
    inputStream = feManager->createStream(input);
    vadBuffer = std::move(queue);
    runVadModel = vad;
}

E2EResult SEModelImpl::enhanceOffline(int* state, bool waveform) {
    auto frames = std::make_shared<vimora::FlowItemVector>();
    while (feManager->nextFrame(inputStream)) {
        frames->push_back(frameItem(feManager->getFeature(inputStream)));
    }
    if (frames->empty()) raiseSpeechError(speech_messages::kOfflineNoData);
    // The order matters: the reset opens a new stream for the flow, and the flush returns the
    // items it still held, which belong at the end.
    resetPreprocessor();
    vimora::FlowItemVector items;
    append(items, preprocess(frames));
    append(items, flushPreprocessor());
    E2EResult result;
    runChunk(items, waveform, result);
    *state = 1;
    return result;
}

// At 16000 Hz with a frame of 25 ms and a shift of 10 ms the rate is 16 samples per ms, so (25 -
// 10) * 16 = 240 samples are kept.
std::uint64_t silenceContextSamples(float sampleFrequency, float frameLength, float frameShift) {
    const float rate = sampleFrequency / 1000.0f;
    const float overlapSamples = (frameLength - frameShift) * rate;
    const float window = std::min(frameLength * rate, static_cast<float>(1 << 30));
    // Clamped to [0, window] first: a shift longer than the frame keeps nothing, settings
    // beyond the integer range keep one window.
    if (!(overlapSamples > 0.0f)) return 0;
    return static_cast<std::uint64_t>(std::min(overlapSamples, window));
}

// Leaves the last `keep` samples of the queue and the arriving ones together. With 240 to keep,
// 200 queued and 160 arriving, 80 queued samples are still needed, so the oldest 120 are dropped.
void keepSilenceContext(BufferMemory& queue, const std::vector<short>& arriving,
                        std::uint64_t keep) {
    std::vector<short>& samples = queue.samples;
    const std::uint64_t count = arriving.size();
    // The arriving samples suffice alone, so everything queued goes. This also covers a keep of 0,
    // which empties the queue.
    if (count >= keep) {
        samples.clear();
        samples.insert(samples.end(), arriving.end() - static_cast<std::ptrdiff_t>(keep),
                       arriving.end());
        return;
    }
    const std::uint64_t queued = samples.size();
    if (keep - count < queued) {
        std::vector<short> dropped;
        queue.data(dropped, static_cast<std::size_t>(queued - (keep - count)), 0);
    }
    samples.insert(samples.end(), arriving.begin(), arriving.end());
}

E2EResult SEModelImpl::enhance(int* state) {
    checkLoaded();
    if (!inputStream) raiseSpeechError(speech_messages::kEnhanceNotStarted);
    if (state == nullptr) raiseSpeechError(speech_messages::kSeNullState);
    const bool waveform = waveformMode();
    if (get<bool>("offline")) return enhanceOffline(state, waveform);

    std::int64_t size = get<int>("chunk-size");
    const std::int64_t overlap = get<int>("overlap");
    E2EResult result;
    int vadState = 0;
    const std::shared_ptr<VADModelInt> vad = runVadModel;
    if (vad) {
        E2EResult decision = vad->detect(&vadState);
        result.set<E2EResult>("vad", decision);
        const auto& samples = decision.get<std::vector<short>>("input");
        const bool active = decision.get<bool>("active");
        const bool hangover = !active && decision.get<bool>("hangover");
        if (!active && !hangover) {
            // Silence is not enhanced. Only the overlap of one frame stays queued, so that the
            // first frame after the silence can begin with real samples.
            keepSilenceContext(*vadBuffer, samples,
                               silenceContextSamples(get<float>("sample-frequency"),
                                                     get<float>("frame-length"),
                                                     get<float>("frame-shift")));
            // Speech after a silence starts afresh, with neither the network's state nor the
            // overlap of the chunk before it.
            reset();
            previousChunk.reset();
            if (vadState == 1) *state = 1;
            return result;
        }
        vadBuffer->samples.insert(vadBuffer->samples.end(), samples.begin(), samples.end());
        // The detector's decision bounds the chunk instead of the chunk size: it ends when the
        // queue has no complete frame left.
        size = kUnboundedChunkFrames;
    }

    if (chunkCount == 0) resetPreprocessor();
    auto chunk = std::make_shared<Chunk>(chunkCount, size, overlap);
    // A full chunk has an overlap on both sides: a size of 80 with an overlap of 10 needs 100
    // items.
    const auto target = static_cast<std::uint64_t>(size + 2 * overlap);
    const auto pushBatch = [&](const vimora::FlowItemVector& items) {
        // The end of the previous chunk goes in before the first batch, so an input that has
        // nothing more to give does not produce a chunk of overlap alone.
        if (chunk->empty() && previousChunk && overlap != 0) chunk->pushItems(previousChunk->tail());
        chunk->pushCarrying(items, carried);
    };
    // The exchange empties the member before the push, since pushCarrying may put items that do
    // not fit back into it.
    if (!carried.empty()) pushBatch(std::exchange(carried, {}));
    while (chunk->count() != target) {
        if (!feManager->nextFrame(inputStream)) break;
        const ItemList items = preprocess(oneColumn(feManager->getFeature(inputStream)));
        // The flow may answer one frame with no item or with several, so the loop counts the
        // chunk's items and not the frames read.
        if (items && !items->empty()) pushBatch(*items);
    }
    if (!vad && chunkCount == 0 && chunk->empty())
        raiseSpeechError(speech_messages::kStreamingNoData);
    chunkCount += 1;

    // Without a detector a short chunk means that the input has ended. With one it may only mean
    // that the queue is used up, so the detector's state must say so too.
    if (chunk->count() != target && (!vad || vadState != 0)) {
        if (const ItemList flushed = flushPreprocessor()) chunk->pushCarrying(*flushed, carried);
        // The end of the input: what the chunk had no room for runs with it.
        vimora::FlowItemVector items = *chunk->getItems();
        items.insert(items.end(), carried.begin(), carried.end());
        carried.clear();
        runChunk(items, waveform, result);
        *state = 1;
        return result;
    }
    // Kept so that the next call can take its overlap from this chunk's tail.
    previousChunk = chunk;
    runChunk(*chunk->getItems(), waveform, result);
    *state = 0;
    return result;
}

void SEModelImpl::stopEnhancement() {
    checkLoaded();
    inputStream.reset();
    previousChunk.reset();
    carried.clear();
    // The exchange clears the member first, so a second stop does not stop the detector again.
    if (const auto vad = std::exchange(runVadModel, nullptr)) {
        vad->stopDetection();
        vadBuffer.reset();
    }
}

void SEModelImpl::setVADModel(std::shared_ptr<VADModel> vad) {
    checkLoaded();
    if (!vad) {
        clearVADModel();
        return;
    }
    if (!vad->isLoaded()) raiseSpeechError(speech_messages::kVadNotLoaded);
    auto held = std::make_shared<VADModelInt>(std::move(vad));
    // Refuses a detector that already holds this model, since the two would then hold each other.
    if (held->implementation()->holdsSEModel(this))
        raiseSpeechError(speech_messages::kVadHoldsThisModel);
    vadModel = std::move(held);
}

void SEModelImpl::clearVADModel() { vadModel.reset(); }

// Compares implementations and not handles, because several handles can share one implementation.
bool SEModelImpl::holdsVADModel(const VADModelImpl* vad) const {
    return vadModel && vadModel->implementation() == vad;
}

std::shared_ptr<FEConditions> SEModelImpl::getFEConditions() const {
    return std::make_shared<FEConditions>(*feManager);
}

// ---- the handles --------------------------------------------------------------------------------

SEModel::SEModel() : EncoderModel(std::make_shared<SEModelImpl>()) {}

SEModel::SEModel(std::shared_ptr<EncoderModelImpl> impl) : EncoderModel(std::move(impl)) {}

SEModel::~SEModel() = default;

// Throws std::bad_cast when the handle was built around an implementation of another kind.
SEModelImpl& SEModel::se() const { return dynamic_cast<SEModelImpl&>(impl()); }

void SEModel::startEnhancement(std::shared_ptr<Input<short>> source) {
    se().startEnhancement(std::move(source));
}

E2EResult SEModel::enhance(int* state) { return se().enhance(state); }

void SEModel::stopEnhancement() { se().stopEnhancement(); }

E2EResult SEModel::execute(const Eigen::MatrixXf& input) {
    SEModelImpl& model = se();
    // Needed here because the implementation returns early for an input without columns, before
    // its own check is reached.
    model.checkLoaded();
    return model.execute(input);
}

void SEModel::reset() {
    SEModelImpl& model = se();
    model.checkLoaded();
    model.reset();
}

void SEModel::setVADModel(std::shared_ptr<VADModel> vad) { se().setVADModel(std::move(vad)); }

void SEModel::clearVADModel() { se().clearVADModel(); }

std::shared_ptr<FEConditions> SEModel::getFEConditions() const { return se().getFEConditions(); }

std::shared_ptr<Preprocessor> SEModel::getPreprocessor() const { return se().getPreprocessor(); }

// Shares the given model's implementation, so loaded parts, settings and a running enhancement are
// common to both handles. The model must not be null.
SEModelInt::SEModelInt(std::shared_ptr<SEModel> model) : SEModel(model->sharedImpl()) {}

SEModelInt::~SEModelInt() = default;
