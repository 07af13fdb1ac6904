// speech_model_run info MODEL [--save OUT]
// Loads a model of any kind (told by its magic) and prints what it holds: its kind and version,
// one line per stored option and one per layer of its network. --save writes the binary form.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "model_kinds.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/testlayers/test_layers.h"

namespace {

constexpr const char* kUsage = "usage: speech_model_run info MODEL [--save OUT]";

// The first four bytes of the file.
std::string magicOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    file.read(magic, sizeof magic);
    return std::string(magic, static_cast<std::size_t>(file.gcount()));
}

int info(const std::string& path, const std::string& savePath) {
    const auto kind = kindOfMagic(magicOf(path));
    // A file of no kind is loaded as a speech-enhancement model, which reports its magic.
    auto impl = std::make_shared<ContainerModelImpl>(kind.value_or(kSpeechEnhancementKind));
    EncoderModel model(impl);
    model.load(path, false);
    std::cout << "kind " << model.get<std::string>("file-type") << '\n';
    std::cout << "version " << model.get<std::string>("file-version") << '\n';
    for (const auto& [name, value] : impl->getOptions())
        std::cout << "option " << name << '=' << value << '\n';
    const auto node = std::dynamic_pointer_cast<VimoraNNNode>(impl->getEncoder());
    for (const auto& layer : node->parameter->layers())
        std::cout << "layer " << layer->get_type() << ' ' << layer->get_name() << '\n';
    if (!savePath.empty()) model.save(savePath);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    std::string savePath;
    const bool saving = argc == 5 && std::string(argv[3]) == "--save";
    if (command != "info" || (argc != 3 && !saving)) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    if (saving) savePath = argv[4];
    try {
        initializeModelLibrary();
        vimora::test_layers::regist_builders();
        speech_test_layers::registTestLayers();
        return info(argv[2], savePath);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
