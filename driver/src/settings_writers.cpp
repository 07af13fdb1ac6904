// The settings writers of the speaker, headphone, internal-speaker and microphone records and
// the plain word, block and text settings. Each checks its input before anything is stored,
// updates the settings model under its lock, writes the stores and, where the effects depend on
// the setting, hands the new parameters on.
#include <windows.h>

#include <mutex>
#include <string>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "fx_params.h"
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_levels.h"
#include "settings_steps.h"
#include "trace.h"
#include "win32/unicode.h"

namespace {

constexpr DWORD kFades = 3;  // inFade 0 none, 1 switch, 2 fade
constexpr DWORD kPowers = 2;

DWORD CheckSpeakerRecord(const char* writer, const msy::SpeakerRecord& r) {
    return CheckBounds(writer, {{r.Mode, msy::kLevelModes, "Mode"},
                                {r.Power, kPowers, "IsPowerOn"},
                                {r.inFade, kFades, "inFade"}});
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

DWORD SetAll_SP(PDEVICE_CONTEXT c, const msy::SpeakerRecord& r) {
    if (const DWORD e = Enter("SetAll_SP", c)) return e;
    if (const DWORD e = CheckSpeakerRecord("SetAll_SP", r)) return e;
    std::lock_guard lock(SettingsModelLock());
    const bool player = PlayerLaunched(*c);
    (player ? c->m_dwVelPSP_Mode : c->m_dwMode_SP) = r.Mode;
    StoreLevels(r.Levels, kLevelLimits, player ? c->m_dwVelPLevel_SP : c->m_dwLevel_SP);
    (player ? c->m_dwVelPSP_SyPower : c->m_bOnOff_SP) = r.Power;
    if (const DWORD e = RunSteps("SetAll_SP", c, {{"GetPropPreset_SP", GetPropPreset_SP}}))
        return e;
    // The plain form of the model keeps the speaker effect as it is.
    if (!c->m_bSSOEnable) return ERROR_SUCCESS;
    return RunSteps("SetAll_SP", c,
                    {{"GetSSOSpot", GetSSOSpot},
                     {"GetSSOPreset", GetSSOPreset},
                     {"GetSSOConfig", GetSSOConfig},
                     {"Apply_SP", [&](PDEVICE_CONTEXT c) { return Apply_SP(c, r.inFade); }}});
}

DWORD SetAll_MIC(PDEVICE_CONTEXT c, const msy::SpeakerRecord& r) {
    if (const DWORD e = Enter("SetAll_MIC", c)) return e;
    if (const DWORD e = CheckSpeakerRecord("SetAll_MIC", r)) return e;
    std::lock_guard lock(SettingsModelLock());
    if (!HasMicEffect(*c, "SetAll_MIC")) return ERROR_SUCCESS;
    return RunSteps("SetAll_MIC", c,
                    {{"GetMICPreset", GetMICPreset},
                     {"Apply_MIC", [&](PDEVICE_CONTEXT c) { return Apply_MIC(c, r.inFade); }}});
}

DWORD SetAll_HP(PDEVICE_CONTEXT c, const msy::HeadphoneRecord& r) {
    if (const DWORD e = Enter("SetAll_HP", c)) return e;
    if (const DWORD e = CheckBounds("SetAll_HP", {{r.HPType, 2, "HPType"},
                                                  {r.Mode, msy::kLevelModes, "Mode"},
                                                  {r.Power, kPowers, "IsPowerOn"},
                                                  {r.inFade, kFades, "inFade"}}))
        return e;
    std::lock_guard lock(SettingsModelLock());
    if (c->m_dwGeneration < MSY_GENERATION_SOUND_PRESETS) return ERROR_SUCCESS;
    bool player = false;
    if (c->m_dwGeneration >= MSY_GENERATION_MEETING) {
        // A failed read keeps the flag the model holds.
        if (GetLaunchedVelP(c) != ERROR_SUCCESS) Trace("GetAll_SP_GetLaunchedVelP_Failed.");
        player = c->m_dwLaunched_VelP != 0;
    }
    (player ? c->m_dwVelPHP_HPType : c->m_HPType) = r.HPType;
    (player ? c->m_dwVelPHP_Mode : c->m_dwMode_HP) = r.Mode;
    StoreLevels(r.Levels, kLevelLimits, player ? c->m_dwVelPLevel_HP : c->m_dwLevel_HP);
    (player ? c->m_dwVelPHP_SyPower : c->m_bOnOff_HP) = r.Power;
    return RunSteps("SetAll_HP", c,
                    {{"GetPropPreset_HP", GetPropPreset_HP},
                     {"GetHPPreset", GetHPPreset},
                     {"Apply_HP", [&](PDEVICE_CONTEXT c) { return Apply_HP(c, r.inFade); }}});
}

namespace {

// Whether the output is on the headphone side: the stored headphone block's output-mode word
// is 0.0. An unreadable block counts as the internal-speaker side, so the record is applied.
bool OutputOnHeadphones() {
    float block[kParamHpBytes / sizeof(float)] = {};
    if (ReadBlob(PKEY_MSY_Parameters_HP, block, kParamHpBytes) != ERROR_SUCCESS) {
        Trace("MarlowSyDeviceSetAll_ISPGetFxPropertiesValue_Failed.");
        return false;
    }
    return block[OFFSET_HP_MODE_HP] == 0.0f;
}

}  // namespace

DWORD SetAll_ISP(PDEVICE_CONTEXT c, const msy::IspRecord& r) {
    if (const DWORD e = Enter("SetAll_ISP", c)) return e;
    if (const DWORD e = CheckBounds("SetAll_ISP", {{r.ISP_Mode, msy::kIspModes, "Mode"},
                                                   {r.Power, kPowers, "IsPowerOn"},
                                                   {r.inFade, kFades, "inFade"}}))
        return e;
    std::lock_guard lock(SettingsModelLock());
    const DWORD generation = c->m_dwGeneration;
    if (generation < MSY_GENERATION_SOUND_PRESETS) return ERROR_SUCCESS;
    const bool player = generation >= MSY_GENERATION_MEETING && c->m_dwLaunched_VelP != 0;
    (player ? c->m_dwVelPISP_Mode : c->m_dwMode_ISP) = r.ISP_Mode;
    StoreLevels(r.Levels, kIspLevelLimits, player ? c->m_dwVelPLEVEL_ISP : c->m_dwLevel_ISP);
    (player ? c->m_dwVelPHP_SyPower : c->m_bOnOff_HP) = r.Power;
    const Step apply{"Apply_ISP", [&](PDEVICE_CONTEXT c) { return Apply_ISP(c, r.inFade); }};
    if (generation == MSY_GENERATION_SOUND_PRESETS || player)
        return RunSteps("SetAll_ISP", c, {{"GetPropPreset_ISP", GetPropPreset_ISP}, apply});

    if (const DWORD e = RunSteps("SetAll_ISP", c, {{"GetPropPreset_ISP", GetPropPreset_ISP}}))
        return e;
    if (const DWORD e = SetPropModeLevel_HP_GEN8(c)) {
        Trace("SetPropModeLevel_HP_GEN8_Failed.");
        return e;
    }
    if (OutputOnHeadphones()) {
        // The output is still on the headphone side: switch it over; the switch applies.
        Trace("SetAll_ISP ModeChange m_HPMode = %d, m_HPType = %d.", static_cast<int>(c->m_HPMode),
              static_cast<int>(c->m_HPType));
        SetHpMode(c, c->m_HPMode, c->m_HPType, 1);
        return ERROR_SUCCESS;
    }
    Trace("call Apply_ISP");
    return RunSteps("SetAll_ISP", c, {apply});
}

// ---- Plain words --------------------------------------------------------------------------------

namespace {

enum class WriteSide { Render, Capture };
enum class Then { Nothing, ApplyMicPreset };

DWORD WriteWordTo(WriteSide side, const PROPERTYKEY& key, DWORD value) {
    return side == WriteSide::Render ? WriteWord(key, value) : WriteCaptureWord(key, value);
}

struct WordSetting {
    const char* name;
    WriteSide side;
    const PROPERTYKEY& key;
    const PROPERTYKEY* also = nullptr;  // a second key that takes the same value
    Then then = Then::Nothing;
    bool (*valid)(DWORD) = nullptr;  // values outside are refused
};

// The word is written unchanged; a microphone word then re-applies the microphone preset,
// whose result is not the writer's.
DWORD WriteWordSetting(PDEVICE_CONTEXT c, const WordSetting& s, DWORD value) {
    if (const DWORD e = Enter(s.name, c)) return e;
    if (s.valid && !s.valid(value)) {
        Trace("%s_inParams_Failed. inParams=%u", s.name, static_cast<unsigned>(value));
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(SettingsModelLock());
    for (const PROPERTYKEY* key : {&s.key, s.also}) {
        if (!key) continue;
        if (const DWORD e = WriteWordTo(s.side, *key, value)) {
            Trace("%s_SetFxPropertiesValue(inParams)_Failed.", s.name);
            return e;
        }
    }
    Trace("%s inParams=%d", s.name, static_cast<int>(value));
    if (s.then == Then::ApplyMicPreset && SetALL_MIC_MTG(c, 0) != ERROR_SUCCESS)
        Trace("%s_SetALL_MIC_MTG_Failed.", s.name);
    return ERROR_SUCCESS;
}

// The built-in speech-enhancement models are numbered 1 to 3.
bool ValidModelNumber(DWORD value) { return value >= 1 && value <= 3; }

// The voice-registration word: the requests and progress states (20 make, 30 making, 31
// stopped, 40 cancel) and the results of making or quitting a personal model (0 success,
// the front end's error codes 1 to 20 and its warnings 101 to 103 and 105, and E_FAIL when
// the capture side could not start the making).
bool ValidRegistrationWord(DWORD value) {
    return value <= 20 || value == 30 || value == 31 || value == 40 ||
           (value >= 101 && value <= 103) || value == 105 || value == static_cast<DWORD>(E_FAIL);
}

}  // namespace

#define MSY_WORD_WRITER(Op, ...)                            \
    DWORD Op(PDEVICE_CONTEXT context, DWORD value) {        \
        static const WordSetting setting{#Op, __VA_ARGS__}; \
        return WriteWordSetting(context, setting, value);   \
    }

MSY_WORD_WRITER(SetAispeechenhance_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance, nullptr,
                Then::ApplyMicPreset)
MSY_WORD_WRITER(SetAispeechenhance_MODELNO_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance_ModelNo,
                nullptr, Then::ApplyMicPreset, ValidModelNumber)
MSY_WORD_WRITER(SetAispeechenhance_Registration_MTG, WriteSide::Capture,
                PKEY_MSY_Aispeechenhance_Registration, nullptr, Then::ApplyMicPreset,
                ValidRegistrationWord)
MSY_WORD_WRITER(SetAispeechenhance_SetAiModel_MTG, WriteSide::Capture,
                PKEY_MSY_Aispeechenhance_SetAiModel, nullptr, Then::ApplyMicPreset)
MSY_WORD_WRITER(SetAispeechenhance_UI_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance_UI)
MSY_WORD_WRITER(SetAispeechenhance_UI_SetAiModel_MTG, WriteSide::Capture,
                PKEY_MSY_Aispeechenhance_UI_SetAiModel)
MSY_WORD_WRITER(SetAispeechenhance_RegDialog_Open_MTG, WriteSide::Capture,
                PKEY_MSY_Aispeechenhance_RegDialog_Open)
MSY_WORD_WRITER(SetBeamforming_MTG, WriteSide::Capture, PKEY_KWT_MTGMIC_Beamforming, nullptr,
                Then::ApplyMicPreset)
MSY_WORD_WRITER(SetBeamforming_UI_MTG, WriteSide::Capture, PKEY_KWT_MTGMIC_Beamforming_UI,
                &PKEY_KWT_MTGMIC_Beamforming, Then::ApplyMicPreset)
MSY_WORD_WRITER(SetKeyCancel_MTG, WriteSide::Capture, PKEY_KWT_MTGMIC_KeyCancel, nullptr,
                Then::ApplyMicPreset)
MSY_WORD_WRITER(SetKeyCancel_UI_MTG, WriteSide::Capture, PKEY_KWT_MTGMIC_KeyCancel_UI,
                &PKEY_KWT_MTGMIC_KeyCancel, Then::ApplyMicPreset)
MSY_WORD_WRITER(SetAutoMute_MTG, WriteSide::Capture, PKEY_KWT_MTGMIC_AutoMute)
MSY_WORD_WRITER(SetAutoExit_MTG, WriteSide::Render, PKEY_MSY_MTGSP_AutoExit)

// The player-version word traces under the writer's own name.
DWORD SetVelPlayerVersin(PDEVICE_CONTEXT context, DWORD value) {
    static const WordSetting setting{"SetVelPlayerVersion", WriteSide::Render, PKEY_MSY_VelPlayerVersion};
    return WriteWordSetting(context, setting, value);
}

DWORD SetVolUniform_MTG(PDEVICE_CONTEXT context, DWORD value) {
    static const WordSetting setting{"SetVolUniform_MTG", WriteSide::Render, PKEY_MSY_MTGSP_VolUniform};
    if (context) {
        std::lock_guard lock(SettingsModelLock());
        context->m_dwVolUniform_MTG = value;
    }
    return WriteWordSetting(context, setting, value);
}

DWORD SetLevDet_MTG(PDEVICE_CONTEXT context, const BYTE block[msy::kLevelDetectorBytes]) {
    Trace("SetLevDet_MTG_In.");
    if (!context || !block) return ArgumentsFailed("SetLevDet_MTG");
    const DWORD result = WriteCaptureBlob(PKEY_KWT_MTGMIC_LevDet, block, msy::kLevelDetectorBytes);
    if (result != ERROR_SUCCESS) Trace("SetLevDet_MTG_SetFxPropertiesValue(inParams)_Failed.");
    return result;
}

// ---- Texts --------------------------------------------------------------------------------------

namespace {

// Writes the text as a string in a 260-character field: at most 259 characters and the
// terminator, the most its reader (and every peer with a 260-character buffer) can read back.
DWORD WriteTextSetting(const char* name, PDEVICE_CONTEXT c, WriteSide side, const PROPERTYKEY& key,
                       const WCHAR* text) {
    Trace("%s_In.", name);
    if (!c || !text) return ArgumentsFailed(name);
    WCHAR buffer[MSY_STRING_CHARS] = {};
    for (std::size_t i = 0; i + 1 < MSY_STRING_CHARS && text[i] != 0; ++i) buffer[i] = text[i];
    Trace("%s name = %s.", name, win32::utf16_to_utf8(buffer).c_str());
    const DWORD result = side == WriteSide::Render
                             ? SetFxPropertiesValue(&key, buffer, sizeof buffer, REG_SZ)
                             : SetFxCapturePropertiesValue(&key, buffer, sizeof buffer, REG_SZ);
    if (result != ERROR_SUCCESS) Trace("%s_SetFxPropertiesValue(inParams)_Failed.", name);
    return result;
}

}  // namespace

// A text writer traced under its own name (the meeting device identifiers under their
// meeting names).
#define MSY_NAMED_TEXT_WRITER(Op, name, side, key)               \
    DWORD Op(PDEVICE_CONTEXT context, const WCHAR* text) {       \
        return WriteTextSetting(name, context, side, key, text); \
    }
#define MSY_TEXT_WRITER(Op, side, key) MSY_NAMED_TEXT_WRITER(Op, #Op, side, key)

MSY_TEXT_WRITER(SetAispeechenhanceWAV_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance_Wav)
MSY_TEXT_WRITER(SetAispeechenhanceWAV_FOLDER_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance_WavFolder)
MSY_TEXT_WRITER(SetAispeechenhancePMODEL_MTG, WriteSide::Capture, PKEY_MSY_Aispeechenhance_PModel)
MSY_TEXT_WRITER(SetAispeechenhancePMODEL_FOLDER_MTG, WriteSide::Capture,
                PKEY_MSY_Aispeechenhance_PModelFolder)
MSY_NAMED_TEXT_WRITER(SetMicDeviceID, "SetMicDeviceID_MTG", WriteSide::Capture, PKEY_MSY_MTG_DeviceID)
MSY_NAMED_TEXT_WRITER(SetSpkDeviceID, "SetSpkDeviceID_MTG", WriteSide::Render, PKEY_MSY_MTG_DeviceID)
MSY_TEXT_WRITER(SetLastDeviceID, WriteSide::Render, PKEY_MSY_LastDeviceID)
