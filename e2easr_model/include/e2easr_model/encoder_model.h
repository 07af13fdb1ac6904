// The public handle of a speech model, and the library's one-time start-up.
//
// Callers run initializeModelLibrary once before their first load; it fills the factory
// registries of the neural-network library so that model files can name their layers, flow
// nodes and parameter sets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "e2easr_model/drmatrix.h"
#include "e2easr_model/encoder_model_impl.h"

class EncoderModel {
public:
    // A plain implementation.
    EncoderModel();
    explicit EncoderModel(std::shared_ptr<EncoderModelImpl> impl);
    virtual ~EncoderModel();

    EncoderModel(EncoderModel&&) noexcept = default;
    EncoderModel& operator=(EncoderModel&&) noexcept = default;
    EncoderModel(const EncoderModel&) = delete;
    EncoderModel& operator=(const EncoderModel&) = delete;

    // A model file by path, a caller's open FILE* (it stays open and the caller's), or a memory
    // block. Every failure after the source's own check leaves the model unloaded.
    void load(const std::string& path, bool flag);
    void load(std::FILE* fp, bool flag);
    void load(const char* data, std::uint32_t size, bool flag);
    void unload();

    // The binary form of the loaded model. A save to a path goes to a temporary file beside the
    // target first and replaces the target only once it is complete.
    void save(std::ostream& os);
    void save(const std::string& path);

    bool isLoaded() const;
    // The library is started and a model is loaded.
    void verifyReady();
    // The implementation this handle drives; a second handle made from it drives the same.
    const std::shared_ptr<EncoderModelImpl>& sharedImpl() const { return impl_; }
    // Puts the embedding into the layer "prod1" of the loaded network.
    void setSpeakerEmbedding(DRMatrix<float> embedding);

    template <VariableValue T>
    const T& get(const std::string& name) const {
        return impl_->get<T>(name);
    }
    template <VariableValue T>
    void set(const std::string& name, const T& value) {
        impl_->set<T>(name, value);
    }

protected:
    EncoderModelImpl& impl() const { return *impl_; }

private:
    std::shared_ptr<EncoderModelImpl> impl_;
};

// Fills every factory registry, once per process. Concurrent callers wait for the one that
// runs the registrations; a registration that throws leaves the library not started, and the
// next call tries again.
void initializeModelLibrary();
// Whether start-up has completed.
bool isModelLibraryInitialized();
// The registrations themselves; only the start-up calls them.
void registerFactories();
