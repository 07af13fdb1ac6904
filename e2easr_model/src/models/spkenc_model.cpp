/*
 * Turns a whole utterance of 16-bit samples into one speaker embedding. SpkEncModelImpl::encode()
 * drains the source into feature frames, sends them through the preprocessing stage, runs the
 * network once on the result and averages its output over the columns. SpkEncModel is the handle
 * that callers hold, and it forwards to the implementation. A model has to be loaded first, and
 * each stage that yields nothing raises its own error.
 */
#include "e2easr_model/spkenc_model.h"

#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "e2easr_model/messages.h"
#include "e2easr_model/se_model.h"

SpkEncModelImpl::SpkEncModelImpl() : feManager(std::make_shared<FEManager>()) {
    define<std::string>("file-type", "SPK-ENC", true, "", VariableAcceptAll{});
    define<std::string>("file-version", "20231004", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-bin", "spkb", true, "", VariableAcceptAll{});
    define<std::string>("magic-number-xml", "spkx", true, "", VariableAcceptAll{});
    add(*feManager, false);
    // Has to come after the definitions and add(), since clear() returns the options to what is
    // stored here.
    storeDefaults();
}

SpkEncModelImpl::~SpkEncModelImpl() = default;

void SpkEncModelImpl::clear() {
    EncoderModelImpl::clear();
    restoreDefaults();
}

E2EResult SpkEncModelImpl::encode(std::shared_ptr<Input<short>> source) {
    checkLoaded();
    if (!source) raiseSpeechError(speech_messages::kSpkNullSource);
    const bool waveform = get<std::string>("feature-extractor-type") == "none";
    const auto stream = feManager->createStream(std::move(source));
    auto frames = std::make_shared<vimora::FlowItemVector>();
    while (feManager->nextFrame(stream)) frames->push_back(frameItem(feManager->getFeature(stream)));
    if (frames->empty()) raiseSpeechError(speech_messages::kSpkNoFeatures);

    // The stage may still hold frames of an earlier utterance, so it is reset before the first
    // frame and flushed after the last. Both preprocess() and flushPreprocessor() can return a
    // null list.
    resetPreprocessor();
    vimora::FlowItemVector data;
    if (const ItemList items = preprocess(frames)) data = *items;
    if (const ItemList flushed = flushPreprocessor())
        data.insert(data.end(), flushed->begin(), flushed->end());
    if (data.empty()) raiseSpeechError(speech_messages::kSpkNoPreprocessed);

    Eigen::MatrixXf input;
    if (waveform) {
        // Raw samples become a single row: two items of 160 samples give a 1 x 320 input. The
        // first pass only counts, so the matrix is sized once.
        Eigen::Index count = 0;
        for (const auto& item : data) count += boost::get<Eigen::VectorXf>(item).size();
        input.resize(1, count);
        Eigen::Index at = 0;
        for (const auto& item : data) {
            for (const float value : boost::get<Eigen::VectorXf>(item))
                input(0, at++) = normalizeWaveform(value);
        }
    } else {
        input = itemMatrix(data);
    }

    const E2EResult run = execute(input);
    const Eigen::MatrixXf encoded = run.get<Eigen::MatrixXf>("encoded");
    // Without columns there is no mean; an embedding of NaNs would reach the personal model.
    if (encoded.cols() == 0) raiseSpeechError(speech_messages::kSpkEmptyOutput);
    // The mean is taken per row, so the embedding's length does not depend on the utterance's: a
    // row holding 1, 2 and 6 gives 3.
    std::vector<float> embedding(static_cast<std::size_t>(encoded.rows()));
    const auto columns = static_cast<float>(encoded.cols());
    for (Eigen::Index i = 0; i < encoded.rows(); ++i) {
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < encoded.cols(); ++j) sum += encoded(i, j);
        embedding[static_cast<std::size_t>(i)] = sum / columns;
    }
    E2EResult result;
    result.set<DRMatrix<float>>("embed",
                                DRMatrix<float>(embedding.data(), embedding.size(), 1, 0));
    return result;
}

SpkEncModel::SpkEncModel() : EncoderModel(std::make_shared<SpkEncModelImpl>()) {}

E2EResult SpkEncModel::encode(std::shared_ptr<Input<short>> source) {
    // Throws std::bad_cast if the handle holds another kind of implementation.
    return dynamic_cast<SpkEncModelImpl&>(impl()).encode(std::move(source));
}
