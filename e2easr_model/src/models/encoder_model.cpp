/*
 * Loads an encoder model from a path, an open file or memory, saves it and sets its speaker
 * embedding, passing the work to a shared implementation object. Starting the library is a
 * separate, process-wide step. verifyReady and setSpeakerEmbedding raise an error until that step
 * is done and a model is loaded.
 */
#include "e2easr_model/encoder_model.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "e2easr_model/messages.h"
#include "e2easr_model/startup_guard.h"
#include "e2easr_model/streams.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/framescore/nnlayer/nnlayer.h"

namespace {

// A local static is created on first use, so it does not depend on the initialization order of
// other source files. Starting and querying the library must both see this one guard.
StartupGuard& libraryStartup() {
    static StartupGuard guard;
    return guard;
}

void requireLibrary() {
    if (!isModelLibraryInitialized()) raiseSpeechError(speech_messages::kLibraryNotInitialized);
}

}  // namespace

EncoderModel::EncoderModel() : impl_(std::make_shared<EncoderModelImpl>()) {}

// Wrappers built on the same implementation share its state, so loading or unloading through one
// is visible through the others.
EncoderModel::EncoderModel(std::shared_ptr<EncoderModelImpl> impl) : impl_(std::move(impl)) {}

EncoderModel::~EncoderModel() = default;

void EncoderModel::load(const std::string& path, bool flag) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) raiseSpeechError(speech_messages::kModelFileNotOpen, {path});
    impl_->load(file, flag);
}

void EncoderModel::load(std::FILE* fp, bool flag) {
    if (fp == nullptr) raiseSpeechError(speech_messages::kModelFileNull);
    VornInputFPStream stream(fp);
    impl_->load(stream, flag);
}

// A standard exception during loading empties the model before the error is raised again with the
// original text. A failed load therefore also discards a model that was loaded earlier.
void EncoderModel::load(const char* data, std::uint32_t size, bool flag) {
    try {
        VornInputMemStream stream(data, size);
        impl_->load(stream, flag);
    } catch (const std::exception& e) {
        unload();
        raiseSpeechError(speech_messages::kModelMemoryInvalid, {e.what()});
    }
}

// The implementation object is kept and only emptied, so the same wrapper can load again.
void EncoderModel::unload() {
    impl_->clear();
    impl_->loaded = false;
}

void EncoderModel::save(std::ostream& os) { impl_->save(os); }

void EncoderModel::save(const std::string& path) {
    // Checked before the file is opened, so a call without a model leaves no partial file behind.
    impl_->checkLoaded();
    namespace fs = std::filesystem;
    // Data goes to a neighbouring file, "model.bin.saving" for "model.bin", and takes the final
    // name only when complete. A failed write thus leaves an existing model file untouched, and
    // staying in the same directory lets the rename work.
    const std::string partial = path + ".saving";
    std::ofstream file(partial, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) raiseSpeechError(speech_messages::kSaveFileNotOpen, {path});
    try {
        impl_->saveBinary(file);
        // Closing flushes the remaining data, so a full disk may show only now. The state has to
        // be tested before the rename.
        file.close();
        if (!file) throw std::runtime_error(std::strerror(errno != 0 ? errno : EIO));
        fs::rename(partial, path);
    } catch (const std::exception& e) {
        // The overload with an error code does not throw, so a failed cleanup cannot hide the
        // error being reported.
        std::error_code ignored;
        fs::remove(partial, ignored);
        raiseSpeechError(speech_messages::kSaveFailed, {path, e.what()});
    }
}

bool EncoderModel::isLoaded() const { return impl_->isLoaded(); }

void EncoderModel::verifyReady() {
    requireLibrary();
    impl_->checkLoaded();
}

void EncoderModel::setSpeakerEmbedding(DRMatrix<float> embedding) {
    requireLibrary();
    impl_->checkLoaded();
    if (!impl_->isLoaded()) raiseSpeechError(speech_messages::kHandleNotLoaded);
    const auto node = std::dynamic_pointer_cast<VimoraNNNode>(impl_->getEncoder());
    // The lookup yields null when the encoder is of another node type, has no parameter object or
    // lacks this layer; all three end in the same error.
    const auto layer = node && node->parameter ? node->parameter->get_layer("prod1") : nullptr;
    if (!layer) raiseSpeechError(speech_messages::kNoSpeakerLayer);
    try {
        const auto rows = static_cast<Eigen::Index>(embedding.rows());
        const auto cols = static_cast<Eigen::Index>(embedding.cols());
        // The bias is one flat vector in column order, whatever the layout of the input. A 2 by 3
        // row-major matrix holding 1 to 6 becomes 1, 4, 2, 5, 3, 6.
        Eigen::VectorXf values(rows * cols);
        const float* data = embedding.data();
        // Column by column: values[i + j * rows] is element (i, j).
        for (Eigen::Index j = 0; j < cols; ++j)
            for (Eigen::Index i = 0; i < rows; ++i)
                values[i + j * rows] =
                    embedding.rowMajor() != 0 ? data[i * cols + j] : data[i + j * rows];
        layer->set_bias(values);
    } catch (const vimora::BaseRuntimeError& e) {
        raiseSpeechError(speech_messages::kSpeakerEmbeddingFailed, {e.what()});
    }
}

void initializeModelLibrary() { libraryStartup().run(registerFactories); }

bool isModelLibraryInitialized() { return libraryStartup().done(); }
