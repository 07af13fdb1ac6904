#include "sim/factory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "aec/canceller.h"
#include "audio/core.h"
#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "common/records.h"
#include "sim/audio.h"
#include "win32/registry.h"
#include "soundry/ai/builtin_models.h"
#include "soundry/dsp/param_block.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace sim {
namespace {

// Block sizes of the effect parameter blocks and of the smaller records.
constexpr std::size_t kSpeakerPlainBytes = 33928;
constexpr std::size_t kSpeakerBytes = 34224;  // the sound-preset (SSO) form
constexpr std::size_t kHeadphoneBytes = 800;
constexpr std::size_t kIspBytes = 340;
constexpr std::size_t kMicBytes = 336;
constexpr std::size_t kHeadphoneTypeFloats = 13;
constexpr std::size_t kSoundPresetBytes = 260;
constexpr std::size_t kConfigParamBytes = 148;
constexpr DWORD kSoundPresetSlots = 101;

// Float positions inside the blocks, as the effects read them.
namespace at {
constexpr std::size_t kSpeakerPlainOnOff = 7, kSpeakerPlainLevels[3] = {29, 111, 77};
constexpr std::size_t kSpeakerOnOff = 8, kSpeakerDeqPower = 5, kSpeakerLevels[3] = {30, 112, 78};
constexpr std::size_t kSpeakerSoundPreset = 220, kSpeakerConfig = 285;
constexpr std::size_t kHeadphoneOnOff = 6, kHeadphoneLevels[3] = {28, 122, 88}, kHeadphoneType = 186;
constexpr std::size_t kIspOnOff = 3, kIspLevels[2] = {25, 35};
constexpr std::size_t kMicOnOff = 0, kMicCoefThru = 1, kMicGain = 2;
constexpr std::size_t kVisualEffectWords = 61;  // of the sound-preset block (bytes 1124 to 1139 of the speaker block)
}  // namespace at

// The factory levels of each mode (ADV, CLV, S3D; for the internal speaker ADV and VD), the
// values the presets of those modes carry.
constexpr DWORD kSpeakerLevels[msy::kLevelModes][msy::kLevelsPerMode] = {{4, 3, 2}, {5, 4, 3}, {6, 2, 4}, {3, 5, 6}, {7, 4, 5}};
constexpr DWORD kHeadphoneLevels[msy::kLevelModes][msy::kLevelsPerMode] = {{3, 4, 2}, {4, 4, 4}, {5, 3, 6}, {2, 6, 3}, {6, 5, 4}};
constexpr DWORD kIspLevels[msy::kIspModes][msy::kIspLevelsPerMode] = {{4, 2}, {6, 3}};
constexpr DWORD kMeetingSpeakerLevels[3] = {5, 4, 3};
constexpr DWORD kMeetingHeadphoneLevels[3] = {3, 4, 2};
constexpr DWORD kVisualEffect[4] = {1, 1, 0, 0};

constexpr float kOn = 1.0f;

// A block of 32-bit floats (and the odd word), zero where nothing is set.
class Block {
public:
    explicit Block(std::size_t bytes) : bytes_(bytes, 0) {}
    Block& set(std::size_t index, float value) {
        std::memcpy(bytes_.data() + index * sizeof value, &value, sizeof value);
        return *this;
    }
    Block& word(std::size_t index, DWORD value) {
        std::memcpy(bytes_.data() + index * sizeof value, &value, sizeof value);
        return *this;
    }
    template <std::size_t N>
    Block& levels(const std::size_t (&positions)[N], const DWORD* values) {
        for (std::size_t i = 0; i < N; ++i) set(positions[i], static_cast<float>(values[i]));
        return *this;
    }
    Block& copy(std::size_t index, const std::vector<BYTE>& other) {
        std::memcpy(bytes_.data() + index * sizeof(float), other.data(), other.size());
        return *this;
    }
    std::vector<BYTE> bytes() const { return bytes_; }

private:
    std::vector<BYTE> bytes_;
};

// Slot 0's sound preset: a gentle equaliser curve, then the visual-effect words.
std::vector<BYTE> SoundPreset() {
    Block b(kSoundPresetBytes);
    for (std::size_t i = 0; i < at::kVisualEffectWords; ++i) b.set(i, static_cast<float>(i % 7) * 0.5f - 1.5f);
    for (std::size_t i = 0; i < std::size(kVisualEffect); ++i) b.word(at::kVisualEffectWords + i, kVisualEffect[i]);
    return b.bytes();
}

// PEQGain, LevTh, ReleaseTime, PreAttackTime, LPF, Delay, PEQLev, DEQLev.
std::vector<BYTE> SoundPresetConfig() {
    Block b(sizeof(msy::PresetConfigRecord));
    const float config[] = {0.0f, -30.0f, 100.0f, 5.0f, 16000.0f, 0.0f, 1.0f, 1.0f};
    for (std::size_t i = 0; i < std::size(config); ++i) b.set(i, config[i]);
    return b.bytes();
}

// Seven words (version, sample rate, channels, analysis length, bands, two reserved), then the
// thirty analysis band centres in third octaves from 31.5 Hz.
std::vector<BYTE> SoundPresetConfigParam() {
    Block b(kConfigParamBytes);
    const DWORD words[] = {1, 48000, 2, 1024, 30, 0, 0};
    for (std::size_t i = 0; i < std::size(words); ++i) b.word(i, words[i]);
    for (std::size_t i = 0; i < 30; ++i) b.set(std::size(words) + i, 31.5f * std::exp2(static_cast<float>(i) / 3.0f));
    return b.bytes();
}

Block SpeakerPreset(const DWORD levels[3]) {
    Block b(kSpeakerBytes);
    return std::move(b.set(at::kSpeakerOnOff, kOn).levels(at::kSpeakerLevels, levels));
}

Block HeadphonePreset(const DWORD levels[3]) {
    Block b(kHeadphoneBytes);
    return std::move(b.set(at::kHeadphoneOnOff, kOn).levels(at::kHeadphoneLevels, levels));
}

Block IspPreset(const DWORD levels[2]) {
    Block b(kIspBytes);
    return std::move(b.set(at::kIspOnOff, kOn).levels(at::kIspLevels, levels));
}

// Thirteen equaliser gains of a headphone type: type 0 rises, type 1 falls.
std::vector<BYTE> HeadphoneType(DWORD type) {
    Block b(kHeadphoneTypeFloats * sizeof(float));
    for (std::size_t i = 0; i < kHeadphoneTypeFloats; ++i) {
        const float step = 0.5f * static_cast<float>(i) - 3.0f;
        b.set(i, type == 0 ? step : -step);
    }
    return b.bytes();
}

// A microphone preset: effect on, signal passed through (the meeting processing off), its gain.
std::vector<BYTE> MicPreset(DWORD preset) {
    Block b(kMicBytes);
    return b.set(at::kMicOnOff, kOn).set(at::kMicCoefThru, 1.0f).set(at::kMicGain, 0.5f * static_cast<float>(preset)).bytes();
}

// The keyboard-noise cancel's block as the audio driver ships it: keystroke reduction on, noise
// reduction off, then the engine's built-in block.
std::vector<BYTE> KeyCancelParam() {
    const soundry::dsp::KncBlock& engine = soundry::dsp::builtin_block();
    std::vector<BYTE> bytes{1, 0};
    const auto* raw = reinterpret_cast<const BYTE*>(&engine);
    bytes.insert(bytes.end(), raw, raw + sizeof engine);
    return bytes;
}

// A beamforming keyboard-noise-cancel preset: three leading bytes, then the block built from the
// engine's parameter text with its own parameter identifier.
std::vector<BYTE> BeamFormingPreset(std::uint16_t param_id) {
    static const soundry::dsp::BfKncBlock built = [] {
        soundry::dsp::BfKncBlock b;
        soundry::dsp::build_block(b, std::string(SOUNDRY_DSP_DATA_DIR) + "/bf_knc.par");
        return b;
    }();
    soundry::dsp::BfKncBlock block = built;
    block.tail.paramID = param_id;
    std::vector<BYTE> bytes(3, 0);
    const auto* raw = reinterpret_cast<const BYTE*>(&block);
    bytes.insert(bytes.end(), raw, raw + sizeof block);
    return bytes;
}

// The echo canceller's block with the canceller on: its own start-up settings.
std::vector<BYTE> CancellerParameters() {
    float p[aec::kParamCount];
    aec::SoundryDefaultParameters(p);
    std::vector<BYTE> bytes(sizeof p);
    std::memcpy(bytes.data(), p, sizeof p);
    return bytes;
}

std::vector<FactoryValue> BuildTable() {
    std::vector<FactoryValue> t;
    auto render = [&](const PROPERTYKEY& key, auto value) { t.push_back({eRender, key, std::move(value)}); };
    auto capture = [&](const PROPERTYKEY& key, auto value) { t.push_back({eCapture, key, std::move(value)}); };
    auto levels_blob = [](const DWORD* levels, std::size_t n) {
        std::vector<BYTE> bytes(n * sizeof(DWORD));
        std::memcpy(bytes.data(), levels, bytes.size());
        return bytes;
    };

    // Capability words, the remote device name and the player and meeting launch state.
    render(PKEY_MSY_Generation, DWORD{MSY_GENERATION_MEETING});
    render(PKEY_MSY_Function, DWORD{MSY_FUNCTION_VOLUME_UNIFORM | MSY_FUNCTION_NO_REMOTE});
    render(REGKEY_DEVID, std::u16string(u"uuid:3f2c9a4e-7b1d-4e8a-9c5f-0a6b2d4e8f10"));
    render(PKEY_MSY_VelPlayerVersion, DWORD{0});
    render(PKEY_MSY_LaunchedVelP, DWORD{0});
    render(PKEY_MSY_LaunchedMeeting, DWORD{0});
    render(PKEY_MSY_MTG_DeviceID, std::u16string());  // empty: the default endpoint

    // Speaker: mode, power, levels and presets; the current blocks are built from mode 0.
    render(PKEY_MSY_Mode_SP, DWORD{0});
    render(PKEY_MSY_SyPower_SP, DWORD{1});
    render(PKEY_MSY_IsDefault_SP, DWORD{0});
    render(PKEY_MSY_DEQEffect, DWORD{0});
    for (DWORD m = 0; m < msy::kLevelModes; ++m) {
        render(PKEY_MSY_Level_SP(m), levels_blob(kSpeakerLevels[m], 3));
        render(PKEY_MSY_Preset_SP(m), SpeakerPreset(kSpeakerLevels[m]).bytes());
    }
    const DWORD flat[3] = {};
    render(PKEY_MSY_Preset_SP(MSY_PRESET_SP_FLAT), SpeakerPreset(flat).bytes());
    render(PKEY_MSY_Parameters_SPSSO, SpeakerPreset(kSpeakerLevels[0])
                                          .set(at::kSpeakerDeqPower, 0.0f)
                                          .copy(at::kSpeakerSoundPreset, SoundPreset())
                                          .copy(at::kSpeakerConfig, SoundPresetConfig())
                                          .bytes());
    render(PKEY_MSY_Parameters_SP,
           Block(kSpeakerPlainBytes).set(at::kSpeakerPlainOnOff, kOn).levels(at::kSpeakerPlainLevels, kSpeakerLevels[0]).bytes());

    // Sound presets: slot 0 "Default" is current, slots 1 to 100 are free.
    render(PKEY_MSY_SSOSpot, DWORD{0});
    render(PKEY_MSY_SSOConfig, SoundPresetConfig());
    render(PKEY_MSY_SSOConfigParam, SoundPresetConfigParam());
    render(PKEY_MSY_SSOPresetWork, std::vector<BYTE>(kSoundPresetBytes));
    for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot) {
        render(PKEY_MSY_SSOSettingString(slot), std::u16string(slot == 0 ? u"Default" : u""));
        render(PKEY_MSY_SSOPreset(slot), slot == 0 ? SoundPreset() : std::vector<BYTE>(kSoundPresetBytes));
    }

    // Headphone: output mode, type, mode, power, levels, presets and the type presets.
    render(PKEY_MSY_HpMode, DWORD{0});
    render(PKEY_MSY_HPType, DWORD{0});
    render(PKEY_MSY_Mode_HP, DWORD{0});
    render(PKEY_MSY_SyPower_HP, DWORD{1});
    for (DWORD m = 0; m < msy::kLevelModes; ++m) {
        render(PKEY_MSY_Level_HP(m), levels_blob(kHeadphoneLevels[m], 3));
        render(PKEY_MSY_Preset_HP(m), HeadphonePreset(kHeadphoneLevels[m]).bytes());
    }
    for (DWORD type = 0; type < 2; ++type) {
        render(PKEY_MSY_HPPreset(type), HeadphoneType(type));
        render(PKEY_MSY_Parameters_HPType(type), HeadphoneType(type));
    }
    render(PKEY_MSY_Parameters_HP, HeadphonePreset(kHeadphoneLevels[0]).copy(at::kHeadphoneType, HeadphoneType(0)).bytes());

    // Internal speaker.
    render(PKEY_MSY_Mode_ISP, DWORD{0});
    for (DWORD m = 0; m < msy::kIspModes; ++m) {
        render(PKEY_MSY_Level_ISP(m), levels_blob(kIspLevels[m], 2));
        render(PKEY_MSY_Preset_ISP(m), IspPreset(kIspLevels[m]).bytes());
    }
    render(PKEY_MSY_Parameters_ISP, IspPreset(kIspLevels[0]).bytes());

    // The media player's copy: the same settings.
    render(PKEY_MSY_VelP_Mode_SP, DWORD{0});
    render(PKEY_MSY_VelP_SyPower_SP, DWORD{1});
    render(PKEY_MSY_VelP_Mode_HP, DWORD{0});
    render(PKEY_MSY_VelP_HPType, DWORD{0});
    render(PKEY_MSY_VelP_HpMode, DWORD{0});
    render(PKEY_MSY_VelP_SyPower_HP, DWORD{1});
    render(PKEY_MSY_VelP_Mode_ISP, DWORD{0});
    for (DWORD m = 0; m < msy::kLevelModes; ++m) {
        render(PKEY_MSY_VelP_Level_SP(m), levels_blob(kSpeakerLevels[m], 3));
        render(PKEY_MSY_VelP_Level_HP(m), levels_blob(kHeadphoneLevels[m], 3));
    }
    for (DWORD m = 0; m < msy::kIspModes; ++m) render(PKEY_MSY_VelP_Level_ISP(m), levels_blob(kIspLevels[m], 2));

    // Meeting speaker and headphone.
    render(PKEY_MSY_MTGSP_Mode, DWORD{0});
    render(PKEY_MSY_MTGSP_AutoExit, DWORD{0});
    render(PKEY_MSY_MTGSP_VolUniform, DWORD{1});
    for (const PROPERTYKEY& key : {PKEY_MSY_MTGSP_Preset_Single, PKEY_MSY_MTGSP_Preset_Multi,
                                   PKEY_MSY_MTGSP_Preset_Single_RC, PKEY_MSY_MTGSP_Preset_Multi_RC})
        render(key, SpeakerPreset(kMeetingSpeakerLevels).bytes());
    render(PKEY_MSY_MTGHP_Preset, HeadphonePreset(kMeetingHeadphoneLevels).bytes());

    // Microphones: capability words, meeting switches, AI speech enhancement, presets.
    capture(PKEY_MSY_Generation, mic_capabilities(MicMachine::kc).generation);
    capture(PKEY_MSY_Function, mic_capabilities(MicMachine::kc).function);
    capture(PKEY_MSY_MTG_DeviceID, std::u16string());
    capture(PKEY_KWT_MTGMIC_AutoMute, DWORD{0});
    // Main trim, detector trim, through select, canceller select, low-pass frequency and gain,
    // detection level (dB) and time (ms).
    capture(PKEY_KWT_MTGMIC_LevDet,
            Block(msy::kLevelDetectorBytes).set(0, 1.0f).set(1, 1.0f).set(2, 0.0f).set(3, 1.0f).set(4, 8000.0f)
                .set(5, 1.0f).set(6, -40.0f).set(7, 2000.0f).bytes());
    capture(PKEY_KWT_MTGMIC_KeyCancel, DWORD{1});
    capture(PKEY_KWT_MTGMIC_KeyCancel_UI, DWORD{1});
    capture(PKEY_KWT_MTGMIC_Beamforming, DWORD{0});
    capture(PKEY_KWT_MTGMIC_Beamforming_UI, DWORD{0});
    capture(PKEY_KWT_MTGMIC_NsLevel, DWORD{1});
    // The processing blocks of the audio driver's package: the keyboard-noise cancel's, the six
    // beamforming presets (parameter identifiers 1 to 6 in key order) with the single-talker
    // middle one current, the echo canceller's and the AI enhancement strength.
    capture(PKEY_KWT_MTGMIC_KC_Param, KeyCancelParam());
    const PROPERTYKEY presets[] = {PKEY_KWT_MTGMIC_Preset_BF_KC_S_L, PKEY_KWT_MTGMIC_Preset_BF_KC_S_M,
                                   PKEY_KWT_MTGMIC_Preset_BF_KC_S_H, PKEY_KWT_MTGMIC_Preset_BF_KC_M_L,
                                   PKEY_KWT_MTGMIC_Preset_BF_KC_M_M, PKEY_KWT_MTGMIC_Preset_BF_KC_M_H};
    for (std::size_t i = 0; i < std::size(presets); ++i)
        capture(presets[i], BeamFormingPreset(static_cast<std::uint16_t>(i + 1)));
    capture(PKEY_KWT_MTGMIC_BF_KC_Param, BeamFormingPreset(2));
    capture(PKEY_KWT_Parameters_AEC, CancellerParameters());
    const float strength = 1.0f;
    std::vector<BYTE> strength_bytes(sizeof strength);
    std::memcpy(strength_bytes.data(), &strength, sizeof strength);
    capture(PKEY_MSY_Aispeechenhance_Strength, strength_bytes);
    capture(PKEY_MSY_Aispeechenhance, DWORD{0});
    capture(PKEY_MSY_Aispeechenhance_ModelNo, DWORD{0});
    for (const PROPERTYKEY& key : {PKEY_MSY_Aispeechenhance_Wav, PKEY_MSY_Aispeechenhance_WavFolder,
                                   PKEY_MSY_Aispeechenhance_PModel, PKEY_MSY_Aispeechenhance_PModelFolder})
        capture(key, std::u16string());
    for (const PROPERTYKEY& key : {PKEY_MSY_Aispeechenhance_Registration, PKEY_MSY_Aispeechenhance_SetAiModel,
                                   PKEY_MSY_Aispeechenhance_UI, PKEY_MSY_Aispeechenhance_UI_SetAiModel,
                                   PKEY_MSY_Aispeechenhance_RegDialog_Open})
        capture(key, DWORD{0});
    for (DWORD preset = 0; preset < 6; ++preset) capture(PKEY_MSY_MICPreset(preset), MicPreset(preset));
    return t;
}

std::size_t Size(const FactoryValue& v) {
    if (const auto* bytes = std::get_if<std::vector<BYTE>>(&v.value)) return bytes->size();
    return 0;
}

HRESULT Seed(const std::u16string& endpoint, const FactoryValue& v) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    std::vector<BYTE> bytes;
    std::u16string text;
    if (const auto* word = std::get_if<DWORD>(&v.value)) {
        pv.vt = VT_UI4;
        pv.ulVal = *word;
    } else if (const auto* blob = std::get_if<std::vector<BYTE>>(&v.value)) {
        bytes = *blob;
        pv.vt = VT_BLOB;
        pv.blob = {static_cast<ULONG>(bytes.size()), bytes.data()};
    } else {
        text = std::get<std::u16string>(v.value);
        pv.vt = VT_LPWSTR;
        pv.pwszVal = text.data();
    }
    return win32::audio::write_effect(endpoint, v.key, pv, true);
}

}  // namespace

std::span<const FactoryValue> factory_effect_values() {
    static const std::vector<FactoryValue> table = BuildTable();
    return table;
}

const FactoryValue* find_factory_value(EDataFlow flow, const PROPERTYKEY& key) {
    for (const FactoryValue& v : factory_effect_values())
        if (v.flow == flow && v.key.fmtid == key.fmtid && v.key.pid == key.pid) return &v;
    return nullptr;
}

MicCapabilities mic_capabilities(MicMachine machine) {
    switch (machine) {
    case MicMachine::bf: return {3, MSY_FUNCTION_MIC_AUTO_MUTE | MSY_FUNCTION_MIC_BEAMFORMING | MSY_FUNCTION_MIC_NS_LEVEL};
    case MicMachine::ai: return {5, MSY_FUNCTION_MIC_AUTO_MUTE | MSY_FUNCTION_MIC_BEAMFORMING | MSY_FUNCTION_MIC_NS_LEVEL |
                                        MSY_FUNCTION_MIC_AI_SPEECH_ENHANCE};
    case MicMachine::kc: break;
    }
    return {2, MSY_FUNCTION_MIC_AUTO_MUTE | MSY_FUNCTION_MIC_BEAMFORMING | MSY_FUNCTION_MIC_NS_LEVEL |
                   MSY_FUNCTION_MIC_AI_SPEECH_ENHANCE};
}

HRESULT create_factory_notebook(bool windows11, MicMachine mic, bool remote) {
    // The machine is written as one registry transaction: the hive file is stored once.
    win32::registry::Batch batch;
    create_codec_notebook(windows11);
    const MicCapabilities caps = mic_capabilities(mic);
    // Each endpoint's values are created small ones first, large blocks last: the order the
    // machines built so far have, which their value enumeration shows.
    std::vector<const FactoryValue*> order;
    for (const FactoryValue& v : factory_effect_values()) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(), [](const FactoryValue* a, const FactoryValue* b) { return Size(*a) < Size(*b); });
    const std::vector<std::u16string> render = codec_notebook_effect_endpoints(eRender);
    const std::vector<std::u16string> capture = codec_notebook_effect_endpoints(eCapture);
    for (const FactoryValue* v : order) {
        FactoryValue value = *v;
        if (value.flow == eCapture && value.key == PKEY_MSY_Generation) value.value = caps.generation;
        if (value.flow == eCapture && value.key == PKEY_MSY_Function) value.value = caps.function;
        if (remote && value.flow == eRender && value.key == PKEY_MSY_Function)
            value.value = std::get<DWORD>(value.value) & ~MSY_FUNCTION_NO_REMOTE;
        for (const std::u16string& endpoint : v->flow == eRender ? render : capture)
            if (HRESULT hr = Seed(endpoint, value); FAILED(hr)) return hr;
    }
    if (LONG e = batch.commit()) return HRESULT_FROM_WIN32(e);
    // An AI microphone comes with the driver package's built-in speech models.
    if (mic == MicMachine::ai) {
        const auto folder = win32::to_host_path(win32::utf8_to_utf16(soundry::ai::kBuiltInModelFolder));
        if (!folder) return E_FAIL;
        try {
            soundry::ai::WriteBuiltInModels(*folder);
        } catch (const std::exception&) {
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT set_capability_words(const CapabilityWords& words) {
    win32::registry::Batch batch;
    const struct {
        EDataFlow flow;
        const PROPERTYKEY& key;
        const std::optional<DWORD>& value;
    } writes[] = {{eRender, PKEY_MSY_Generation, words.generation},
                  {eRender, PKEY_MSY_Function, words.function},
                  {eCapture, PKEY_MSY_Generation, words.mic_generation},
                  {eCapture, PKEY_MSY_Function, words.mic_function}};
    for (const auto& w : writes) {
        if (!w.value) continue;
        const FactoryValue value{w.flow, w.key, *w.value};
        for (const std::u16string& endpoint : codec_notebook_effect_endpoints(w.flow))
            if (HRESULT hr = Seed(endpoint, value); FAILED(hr)) return hr;
    }
    if (LONG e = batch.commit()) return HRESULT_FROM_WIN32(e);
    return S_OK;
}

}  // namespace sim
