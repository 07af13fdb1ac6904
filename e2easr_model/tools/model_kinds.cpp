#include "model_kinds.h"

std::optional<ModelKind> kindOfMagic(std::string_view magic) {
    for (const ModelKind& kind : {kSpeechEnhancementKind, kSpeakerEncoderKind, kVoiceActivityKind})
        if (magic == kind.magicBin || magic == kind.magicXml) return kind;
    return std::nullopt;
}

ContainerModelImpl::ContainerModelImpl(const ModelKind& kind) {
    const auto define = [this](const char* name, std::string_view value) {
        Component::define<std::string>(name, std::string(value), true, "", VariableAcceptAll{});
    };
    define("file-type", kind.fileType);
    define("file-version", kModelFileVersion);
    define("magic-number-bin", kind.magicBin);
    define("magic-number-xml", kind.magicXml);
    storeDefaults();
}

void ContainerModelImpl::setVariableFromString(const std::string& name, const std::string& text) {
    // The identifying variables are refused as in every model; the kind's own options are not
    // known here and stay texts.
    if (find(name) != nullptr) EncoderModelImpl::setVariableFromString(name, text);
}
