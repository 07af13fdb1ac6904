// The three model kinds as their files identify them, and a container model that reads any
// file of a kind without the kind's own options: it keeps the option texts and checks only
// that none of them names an identifying variable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "e2easr_model/encoder_model_impl.h"

struct ModelKind {
    std::string_view fileType;  // root element of the XML form
    std::string_view magicBin;
    std::string_view magicXml;
};

inline constexpr std::string_view kModelFileVersion = "20231004";
inline constexpr ModelKind kSpeechEnhancementKind{"SE", "senb", "senx"};
inline constexpr ModelKind kSpeakerEncoderKind{"SPK-ENC", "spkb", "spkx"};
inline constexpr ModelKind kVoiceActivityKind{"VAD", "vadb", "vadx"};

// The kind whose binary or XML magic the four bytes are.
std::optional<ModelKind> kindOfMagic(std::string_view magic);

class ContainerModelImpl : public EncoderModelImpl {
public:
    explicit ContainerModelImpl(const ModelKind& kind);
    void setVariableFromString(const std::string& name, const std::string& text) override;
};
