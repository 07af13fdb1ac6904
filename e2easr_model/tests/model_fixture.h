// A model kind for the container and handle tests: the enhancement model's identifying
// variables and a few options of every type, and small containers built field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "model_kinds.h"
#include "e2easr_model/model_maker.h"
#include "vimora/testlayers/test_layers.h"

namespace model_fixture {

class OptionModelImpl : public EncoderModelImpl {
public:
    explicit OptionModelImpl(const ModelKind& kind = kSpeechEnhancementKind) {
        define<std::string>("file-type", std::string(kind.fileType), true, "", VariableAcceptAll{});
        define<std::string>("file-version", std::string(kModelFileVersion), true, "",
                            VariableAcceptAll{});
        define<std::string>("magic-number-bin", std::string(kind.magicBin), true, "",
                            VariableAcceptAll{});
        define<std::string>("magic-number-xml", std::string(kind.magicXml), true, "",
                            VariableAcceptAll{});
        define<int>("chunk-size", 80, false, "", VariableGreaterEqual<int>(1));
        define<int>("overlap", 0, true, "", VariableGreaterEqual<int>(0));
        define<bool>("offline", true, false, "", VariableAcceptAll{});
        define<float>("enhancement-strength", 1.0f, false, "", VariableRange<float>(0, 1));
        define<std::string>("feature-extractor-type", "none", false, "", VariableAcceptAll{});
        define<Eigen::MatrixXf>("weights", Eigen::MatrixXf(), false, "", VariableAcceptAll{});
        storeDefaults();
    }
};

// The library started and every test layer registered, once per process.
inline void startLibrary() {
    initializeModelLibrary();
    vimora::test_layers::regist_builders();
    speech_test_layers::registTestLayers();
}

inline std::shared_ptr<OptionModelImpl> newImpl() { return std::make_shared<OptionModelImpl>(); }

inline std::string make(const std::string& kind, bool xml = false,
                        std::map<std::string, std::string> options = {}, int dim = 4) {
    ModelRequest request;
    request.kind = kind;
    request.xml = xml;
    request.options = std::move(options);
    request.gains = {1.0f, 0.5f};
    request.dim = dim;
    return makeModel(request);
}

inline void loadBytes(EncoderModel& model, const std::string& bytes) {
    model.load(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
}

// The text of the error the action raises, or "" when it raises none.
template <class Action>
std::string failure(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The binary form built field by field.
struct Bytes {
    std::string data;
    Bytes& text(const std::string& bytes) {
        data += bytes;
        return *this;
    }
    Bytes& u32(std::uint32_t value) {
        char raw[4];
        std::memcpy(raw, &value, 4);
        data.append(raw, 4);
        return *this;
    }
    Bytes& counted(const std::string& bytes) { return u32(static_cast<std::uint32_t>(bytes.size())).text(bytes); }
    Bytes& padded(const std::string& bytes, std::size_t size) {
        std::string field = bytes;
        field.resize(size, '\0');
        return text(field);
    }
};

// The NN parameter set of a generated model (its encoder component's bytes).
inline std::string networkOf(const std::string& binary) {
    std::uint32_t flag = 0;
    std::memcpy(&flag, binary.data() + 12, 4);
    EXPECT_EQ(flag, 0u);
    std::uint32_t length = 0;
    std::memcpy(&length, binary.data() + 20, 4);
    return binary.substr(24, length);
}

// A binary container: magic, version, no flow, the network, then the option table.
inline std::string container(const std::string& network, const std::string& version = "20231004",
                             const std::vector<std::pair<std::string, std::string>>& options = {},
                             std::uint32_t encoderId = 1) {
    Bytes bytes;
    bytes.text("senb").padded(version, 8).u32(0).u32(encoderId).counted(network);
    bytes.u32(static_cast<std::uint32_t>(options.size()));
    for (const auto& [name, value] : options) bytes.counted(name).counted(value);
    return bytes.data;
}

}  // namespace model_fixture
