/*
 * Writes the speaker, headphone, ISP and microphone parameter blocks to the effect properties,
 * with an optional fade around the change, and saves modes, power and levels as properties. For
 * the render blocks, a Block describes the data and a Fade runs the sequence: it reads the stored
 * block into a work copy, lets a callback bring the device context's image up to date, and writes
 * the block wherever the two differ. The microphone has its own sequence on the capture
 * properties. The public functions take the settings model lock and some call each other while
 * holding it, so that lock must be recursive.
 */
#include "fx_params.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "fx_store.h"
#include "settings_cache.h"
#include "settings_steps.h"
#include "trace.h"

namespace {

// Values of the all-effect word around a change: inFade 2 writes 2.0 and then 3.0, while inFade 1
// starts with 0.0 instead.
constexpr float kFadeOut = 2.0f;
constexpr float kHold = 3.0f;

// A range of compared words [first, last] and the pause after its write.
struct Compare {
    // Both ends are inclusive, so {0, 255} followed by {256, words - 1} covers a block without a
    // gap or an overlap.
    std::size_t first, last;
    DWORD pause_ms;
};

// Describes one run over a parameter block. The image points into the device context, so changes
// to it outlast the run, and it stands in for the stored block when that can't be read.
struct Block {
    const PROPERTYKEY& key;
    float* image;
    std::size_t words;
    std::size_t fade_word;  // the all-effect word
    // The all-effect word once the run is over. Without a fade it goes into the image at the start
    // and is written with the other differences.
    float final_value;
    std::vector<Compare> compares;
    // Trace formats of the fade-out, hold and final writes (inFade 1, inFade 2), with F's value.
    const char* const* marks = nullptr;
};

// One run over one Block, which must outlive it. The work copy stands for what the property holds
// and the image for what it should hold; the compare step copies differing words from the image to
// the work copy and writes them.
class Fade {
public:
    Fade(const Block& block, DWORD inFade) : b_(block), in_fade_(inFade), work_(block.words) {}

    // Writes the whole work copy; `carry_hold` puts 3.0 into the all-effect word for this write.
    DWORD Write(bool carry_hold = false) {
        // The hold value is lent to a single write. The compare may have just copied the image's
        // word, say 1.0, into the work copy; the write still sends 3.0, and the copy then returns
        // to 1.0.
        const float saved = work_[b_.fade_word];
        if (carry_hold) work_[b_.fade_word] = kHold;
        const DWORD status = WriteBlob(b_.key, work_.data(), static_cast<DWORD>(work_.size() * sizeof(float)));
        work_[b_.fade_word] = saved;
        // Set even when the write failed, because Run decides by the attempt whether the final
        // word has to be restored.
        wrote_ = true;
        return status;
    }
    std::vector<float>& work() { return work_; }
    bool fading() const { return in_fade_ != 0; }

    // Runs the sequence; `update` changes the memory image (it may write through this fade).
    DWORD Run(const std::function<DWORD(Fade&)>& update) {
        const DWORD status = Steps(update);
        // Before the first write the stored all-effect word hasn't been touched, so a failure
        // there needs no repair.
        if (status != ERROR_SUCCESS && fading() && wrote_) {
            // Never leave the effect faded out or held: put the final word in, best effort.
            b_.image[b_.fade_word] = work_[b_.fade_word] = b_.final_value;
            Trace("SetParameters: write failed (0x%08x); final word written best effort.", status);
            // The status of this write is dropped, so the caller gets the error that stopped the
            // run.
            WriteBlob(b_.key, work_.data(), static_cast<DWORD>(work_.size() * sizeof(float)));
        }
        return status;
    }

private:
    DWORD Steps(const std::function<DWORD(Fade&)>& update) {
        const DWORD bytes = static_cast<DWORD>(work_.size() * sizeof(float));
        // Starting from the stored block means that only real differences cause a write later. If
        // the read fails, the context's image is the best known state.
        if (ReadBlob(b_.key, work_.data(), bytes) != ERROR_SUCCESS)
            std::copy(b_.image, b_.image + b_.words, work_.begin());
        const std::size_t f = b_.fade_word;
        DWORD status;
        if (fading()) {
            work_[f] = in_fade_ == 1 ? 0.0f : kFadeOut;
            Mark(0);
            if ((status = Write()) != ERROR_SUCCESS) return status;
            // Gives the fade-out value 22 ms to take effect before any other parameter changes.
            Sleep(22);
            if (in_fade_ == 2) {
                work_[f] = kHold;
                Mark(1);
                if ((status = Write()) != ERROR_SUCCESS) return status;
                Sleep(1);
                // Puts the hold value into the image too, so that the compare doesn't see a
                // difference in this word alone and write the block for it.
                b_.image[f] = kHold;
            }
        } else {
            // Without a fade there is no closing write, so the final value has to reach the
            // property through the compare.
            b_.image[f] = b_.final_value;
        }
        // The callback runs after the fade-out and before the compare. An error from it skips the
        // remaining steps, and Run then restores the final word if a fade had begun.
        if ((status = update(*this)) != ERROR_SUCCESS) return status;
        for (const auto& c : b_.compares) {
            bool differed = false;
            for (std::size_t i = c.first; i <= c.last; ++i) {
                // Compares bit patterns, not values: a NaN equals an identical NaN and causes no
                // endless rewriting, while 0.0 and -0.0 count as different.
                if (std::memcmp(&work_[i], &b_.image[i], sizeof(float)) != 0) {
                    work_[i] = b_.image[i];
                    differed = true;
                }
            }
            // The whole block is written even though only this range was updated, so words of a
            // later range still go out with their old values. During a fade the write carries 3.0
            // in the all-effect word.
            if (differed && (status = Write(fading())) != ERROR_SUCCESS) return status;
            // The pause applies even when the range had no difference.
            Sleep(c.pause_ms);
        }
        if (fading()) {
            Sleep(0);
            if (in_fade_ == 2) Sleep(5);
            // Sets both copies, so the image left in the device context doesn't keep the temporary
            // hold value.
            b_.image[f] = work_[f] = b_.final_value;
            // Indexes into marks: inFade 1 uses 0 and 2, inFade 2 uses 0, 1 and 3, so the table
            // needs four entries.
            Mark(in_fade_ == 1 ? 2 : 3);
            if ((status = Write()) != ERROR_SUCCESS) return status;
        }
        return ERROR_SUCCESS;
    }
    void Mark(std::size_t which) const {
        if (b_.marks) Trace(b_.marks[which], work_[b_.fade_word]);
    }

    const Block& b_;
    DWORD in_fade_;
    std::vector<float> work_;
    bool wrote_ = false;  // a write of the block was attempted
};

float AsFloat(DWORD level) { return static_cast<float>(level); }

// N is deduced from both arrays, so a word table whose length differs from the number of levels
// per mode doesn't compile.
template <std::size_t N>
void SetLevels(float* image, const std::size_t (&positions)[N], const DWORD (&levels)[N]) {
    for (std::size_t i = 0; i < N; ++i) image[positions[i]] = AsFloat(levels[i]);
}

// Word positions at which the presets are copied into their blocks: the headphone preset from 186,
// the SSO preset from 220 and the SSO configuration from 285.
constexpr std::size_t kHpPresetFirst = 186;
constexpr std::size_t kSsoPresetFirst = 220;
constexpr std::size_t kSsoConfigFirst = 285;
// Lies below word 8, where the compare of the non-GEN8 block begins, so there only the update's
// own write sends it.
constexpr std::size_t kSsoPowerWord = 5;

// Guards the row index into the level tables; with N modes, N - 1 is the last one accepted.
bool ModeInRange(DWORD mode, std::size_t modes) { return mode < modes; }

// Shared body of both headphone variants. With gen8, a running meeting takes precedence over the
// media player, and the player over the ordinary settings. Without it, neither is looked at.
DWORD HpBlock(PDEVICE_CONTEXT c, DWORD inFade, bool gen8) {
    const std::lock_guard lock(SettingsModelLock());
    const char* name = gen8 ? "SetParameters_HP_GEN8" : "SetParameters_HP";
    if (!c) return ArgumentsFailed(name);
    const bool meeting = gen8 && c->m_dwLaunched_MTG == 1;
    const bool player = gen8 && !meeting && PlayerLaunched(*c);
    const DWORD hp_type = player ? c->m_dwVelPHP_HPType : c->m_HPType;
    // The ordinary type is checked even when the player's is used, so a bad m_HPType fails the
    // call in both cases.
    if (c->m_HPType >= 2 || hp_type >= 2) {
        Trace(gen8 ? "SetParameters_HP_HPType_GEN8_Failed." : "SetParameters_HP_HPType_Failed.");
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD mode = player ? c->m_dwVelPHP_Mode : c->m_dwMode_HP;
    // A meeting takes its values from a preset and never indexes the level table, so its mode
    // needs no check.
    if (!meeting && !ModeInRange(mode, msy::kLevelModes)) return ERROR_INVALID_DATA;
    bool power = c->m_bOnOff_HP != 0;
    // In a meeting the effect ends switched on, whatever the stored power setting says.
    if (meeting) power = true;
    else if (gen8 && PlayerLaunched(*c)) power = c->m_dwVelPHP_SyPower != 0;
    if (gen8) Trace("bSyPower = %d", power ? 1 : 0);
    // The two generations have different block sizes, and this count limits both the work copy and
    // the compare.
    const std::size_t words = (gen8 ? kParamHpBytes : kParamHpBytesGen7) / sizeof(float);
    // Power decides the closing all-effect word: 1.0 when on, 0.0 when off, so a fade with the
    // power off ends at 0.0.
    const Block block{PKEY_MSY_Parameters_HP, c->m_fParam_HP, words, OFFSET_ALL_EFFECT_HP, power ? 1.0f : 0.0f,
                      {{0, words - 1, 1}}};
    const DWORD status = Fade(block, inFade).Run([&](Fade& fade) -> DWORD {
        std::copy(std::begin(c->m_fHPPreset), std::end(c->m_fHPPreset), c->m_fParam_HP + kHpPresetFirst);
        if (meeting) {
            // Makes the old image the baseline before the meeting preset is read over it, so the
            // compare finds what the preset changed.
            std::copy(c->m_fParam_HP, c->m_fParam_HP + words, fade.work().begin());
            ReadBlob(PKEY_MSY_MTGHP_Preset, c->m_fParam_HP, kParamHpBytes);
            c->m_fParam_HP[OFFSET_HP_MODE_HP] = 0.0f;
            if (c->m_dwFunction & MSY_FUNCTION_VOLUME_UNIFORM) {
                Trace(c->m_dwVolUniform_MTG == 0 ? "OFFSET_HP_ADV_EI 37.5." : "OFFSET_HP_ADV_EI 100.");
                // The traced figures are percentages of 8: 3.0 / 8 gives 37.5 and 8.0 / 8 gives
                // 100.
                c->m_fParam_HP[OFFSET_HP_ADV_EI] = c->m_dwVolUniform_MTG == 0 ? 3.0f : 8.0f;
            }
            return ERROR_SUCCESS;
        }
        // The preset of the headphone type has a property of its own outside the block, so the
        // compare doesn't cover it and it is written here. An error stops the run before the
        // levels are set.
        const DWORD written = WriteBlob(PKEY_MSY_Parameters_HPType(hp_type), c->m_fHPPreset, kHpTypePresetBytes);
        if (written != ERROR_SUCCESS) return written;
        SetLevels(c->m_fParam_HP, kHpLevelWords, player ? c->m_dwVelPLevel_HP[mode] : c->m_dwLevel_HP[mode]);
        return ERROR_SUCCESS;
    });
    if (gen8) {
        Trace("OFFSET_HP_MODE_HP = %f", c->m_fParam_HP[OFFSET_HP_MODE_HP]);
        Trace("SetParameters_HP_GEN8 out.");
    }
    return status;
}

// Shared body of both ISP variants. Unlike the headphone block it has no meeting case.
DWORD IspBlock(PDEVICE_CONTEXT c, DWORD inFade, bool gen8) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ArgumentsFailed(gen8 ? "SetParameters_ISP_GEN8" : "SetParameters_ISP");
    const bool player = gen8 && PlayerLaunched(*c);
    const DWORD room = player ? c->m_dwVelPISP_Mode : c->m_dwMode_ISP;
    if (!ModeInRange(room, msy::kIspModes)) return ERROR_INVALID_DATA;
    // ISP has no power switch of its own; it follows the headphone power of the ordinary settings
    // or of the player.
    const bool power = player ? c->m_dwVelPHP_SyPower != 0 : c->m_bOnOff_HP != 0;
    const Block block{PKEY_MSY_Parameters_ISP, c->m_fParam_ISP, kParamIspBytes / sizeof(float), OFFSET_ALL_EFFECT_ISP,
                      power ? 1.0f : 0.0f, {{0, kParamIspBytes / sizeof(float) - 1, 1}}};
    return Fade(block, inFade).Run([&](Fade&) -> DWORD {
        SetLevels(c->m_fParam_ISP, kIspLevelWords, player ? c->m_dwVelPLEVEL_ISP[room] : c->m_dwLevel_ISP[room]);
        return ERROR_SUCCESS;
    });
}

}  // namespace

DWORD SetParameters_SP(PDEVICE_CONTEXT c, DWORD inFade) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ArgumentsFailed("SetParameters_SP");
    // The mode only matters as an index for the levels, which the default state doesn't apply, so
    // it goes unchecked then.
    if (!c->m_bIsDefault && !ModeInRange(c->m_dwMode_SP, msy::kLevelModes)) return ERROR_INVALID_DATA;
    constexpr std::size_t words = kParamSpBytes / sizeof(float);
    // The block is compared in two parts, words 0 to 255 and then the rest. A change in both parts
    // gives two writes, 1 ms apart, and the first still carries the old second part. The closing
    // word is 1.0 regardless of the speaker power.
    const Block block{PKEY_MSY_Parameters_SP, c->m_fParam_SP, words, OFFSET_ALL_EFFECT_SP, 1.0f,
                      {{0, 255, 1}, {256, words - 1, 0}}};
    return Fade(block, inFade).Run([&](Fade&) -> DWORD {
        if (!c->m_bIsDefault) SetLevels(c->m_fParam_SP, kSpLevelWords, c->m_dwLevel_SP[c->m_dwMode_SP]);
        return ERROR_SUCCESS;
    });
}

namespace {

// The meeting speaker preset of a meeting mode (none for modes above 3).
const PROPERTYKEY* MeetingSpeakerPreset(DWORD mode) {
    // The order is the meeting mode's numbering: mode 0 picks the first entry and mode 3 the last.
    static constexpr const PROPERTYKEY* kPresets[] = {&PKEY_MSY_MTGSP_Preset_Single, &PKEY_MSY_MTGSP_Preset_Multi,
                                                      &PKEY_MSY_MTGSP_Preset_Single_RC, &PKEY_MSY_MTGSP_Preset_Multi_RC};
    return mode < std::size(kPresets) ? kPresets[mode] : nullptr;
}

// Shared body of both SPSSO variants. The update makes one write of its own, carrying the SSO
// power word, before the compare sends the remaining differences.
DWORD SpSsoBlock(PDEVICE_CONTEXT c, DWORD inFade, bool gen8) {
    const std::lock_guard lock(SettingsModelLock());
    const char* name = gen8 ? "SetParameters_SPSSO_Effect_GEN8" : "SetParameters_SPSSO_Effect";
    if (!c) return ArgumentsFailed(name);
    DWORD sso_power = 0;
    // Read before the fade starts, so a failure here returns without having touched the block.
    if (const DWORD s = ReadWord(PKEY_MSY_DEQEffect, &sso_power); s != ERROR_SUCCESS) {
        Trace("SetParameters_SPSSO_Effect_GetFxPropertiesValue(inOnOff)_Failed.");
        return s;
    }
    // The stored SSO power counts only while the speaker power is on; a meeting forces it to 0 as
    // well.
    if (!c->m_bOnOff_SP) sso_power = 0;
    const bool meeting = gen8 && c->m_dwLaunched_MTG == 1;
    const bool player = gen8 && !meeting && PlayerLaunched(*c);
    const DWORD mode = player ? c->m_dwVelPSP_Mode : c->m_dwMode_SP;
    const bool power = player ? c->m_dwVelPSP_SyPower == 1 : c->m_bOnOff_SP == 1;
    if (!meeting && !ModeInRange(mode, msy::kLevelModes)) return ERROR_INVALID_DATA;
    if (meeting) sso_power = 0;
    constexpr std::size_t words = kParamSpSsoBytes / sizeof(float);
    static constexpr const char* kMarks[] = {"1.OFFSET_ALL_EFFECT_SPSSO = %f.", "2.OFFSET_ALL_EFFECT_SPSSO = %f.",
                                             "3.OFFSET_ALL_EFFECT_SPSSO = %f.", "4.OFFSET_ALL_EFFECT_SPSSO = %f."};
    // GEN8 compares from word 0, the other variant from word 8, which leaves words 0 to 7 to the
    // update's write and the fade.
    const Block block{PKEY_MSY_Parameters_SPSSO, c->m_fParam_SPSSO, words, OFFSET_ALL_EFFECT_SPSSO, 1.0f,
                      {{gen8 ? 0u : 8u, words - 1, 0}}, gen8 ? kMarks : nullptr};
    float* image = c->m_fParam_SPSSO;
    return Fade(block, inFade).Run([&](Fade& fade) -> DWORD {
        std::copy(std::begin(c->m_fSSOPreset), std::end(c->m_fSSOPreset), image + kSsoPresetFirst);
        std::copy(std::begin(c->m_fSSOConfig), std::end(c->m_fSSOConfig), image + kSsoConfigFirst);
        if (!gen8) {
            if (!c->m_bIsDefault) SetLevels(image, kSpSsoLevelWords, c->m_dwLevel_SP[mode]);
        } else if (meeting) {
            // As with the headphones, the old image becomes the baseline before the preset
            // replaces it.
            std::copy(image, image + words, fade.work().begin());
            if (const PROPERTYKEY* preset = MeetingSpeakerPreset(c->m_dwMode_MTGSP)) {
                const DWORD s = ReadBlob(*preset, image, kParamSpSsoBytes);
                // Only modes 2 and 3 report a failed preset read. For modes 0 and 1 the run goes
                // on, and for modes above 3 no preset is read.
                if (s != ERROR_SUCCESS && c->m_dwMode_MTGSP >= 2) {
                    Trace(c->m_dwMode_MTGSP == 2 ? "GetFxPropertiesValue(PKEY_MSY_MTGSP_Preset_Single_RC.fail"
                                                 : "GetFxPropertiesValue(PKEY_MSY_MTGSP_Preset_Multi_RC.fail");
                    return s;
                }
            }
            if (c->m_dwFunction & MSY_FUNCTION_VOLUME_UNIFORM) {
                Trace("Functon VOLUME UNIFORM.");
                Trace("setting ADV_EI(%d).", static_cast<int>(c->m_dwVolUniform_MTG));
                Trace(c->m_dwVolUniform_MTG == 0 ? "OFFSET_ADV_EI 62.5." : "OFFSET_ADV_EI 100.");
                // Again a share of 8: 5.0 / 8 is the traced 62.5.
                image[OFFSET_ADV_EI] = c->m_dwVolUniform_MTG == 0 ? 5.0f : 8.0f;
            }
        } else {
            std::copy(image, image + words, fade.work().begin());
            // The preset lands in the work copy, so the write below sends it. The compare then
            // puts back the words in which the image differs. With the power off, the flat preset
            // replaces the one for the mode.
            ReadBlob(PKEY_MSY_Preset_SP(power ? mode : MSY_PRESET_SP_FLAT), fade.work().data(), kParamSpSsoBytes);
            // This outlasts the call: while it is 1, SetParameters_SP and the non-GEN8 variant
            // leave their levels out.
            c->m_bIsDefault = power ? 0 : 1;
            SetLevels(image, kSpSsoLevelWords, player ? c->m_dwVelPLevel_SP[mode] : c->m_dwLevel_SP[mode]);
        }
        fade.work()[kSsoPowerWord] = AsFloat(sso_power);
        // Written without a compare, so the SSO power word goes out even if nothing else changed.
        // Only a GEN8 fade carries the hold value here.
        if (const DWORD s = fade.Write(gen8 && fade.fading()); s != ERROR_SUCCESS) return s;
        Sleep(1);
        // Set after the write succeeded, so that a compare starting at word 0 finds this word
        // already equal.
        image[kSsoPowerWord] = AsFloat(sso_power);
        return ERROR_SUCCESS;
    });
}

}  // namespace

DWORD SetParameters_SPSSO_Effect(PDEVICE_CONTEXT c, DWORD inFade) { return SpSsoBlock(c, inFade, false); }
DWORD SetParameters_SPSSO_Effect_GEN8(PDEVICE_CONTEXT c, DWORD inFade) { return SpSsoBlock(c, inFade, true); }

DWORD SetParameters_HP(PDEVICE_CONTEXT c, DWORD inFade) { return HpBlock(c, inFade, false); }
DWORD SetParameters_HP_GEN8(PDEVICE_CONTEXT c, DWORD inFade) { return HpBlock(c, inFade, true); }
DWORD SetParameters_ISP(PDEVICE_CONTEXT c, DWORD inFade) { return IspBlock(c, inFade, false); }
DWORD SetParameters_ISP_GEN8(PDEVICE_CONTEXT c, DWORD inFade) { return IspBlock(c, inFade, true); }

// Works on a local block and the capture properties and doesn't use Fade. Both reads must succeed
// before anything is written. The launched word read here is only traced; the choice further down
// uses the context's m_dwLaunched_MTG.
DWORD SetParameters_MIC_Effect(PDEVICE_CONTEXT c, DWORD inFade) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ArgumentsFailed("SetParameters_MIC_Effect");
    DWORD launched = 0;
    DWORD status = ReadWord(PKEY_MSY_LaunchedMeeting, &launched);
    if (status != ERROR_SUCCESS) {
        Trace("GetParameters_MIC_Effect_GetFxPropertiesValue(inOnOff)_Failed.");
        return status;
    }
    Trace("SetParameters_MIC_Effect LaunchedMeeting=%d", launched);
    constexpr std::size_t words = kParamMicBytes / sizeof(float);
    float work[words] = {};
    if ((status = ReadCaptureBlob(PKEY_MSY_Parameters_MIC, work, kParamMicBytes)) != ERROR_SUCCESS) {
        Trace("GetParameters_MIC_Effect_GetFxPropertiesValue(param)_Failed.");
        return status;
    }
    // The microphone has no update without a fade: inFade 0 ends after the reads.
    if (inFade == 0) return ERROR_SUCCESS;
    const auto write = [&] { return WriteCaptureBlob(PKEY_MSY_Parameters_MIC, work, kParamMicBytes); };
    const float final_value = inFade == 2 ? 1.0f : kFadeOut;
    work[OFFSET_ALL_EFFECT_MIC] = inFade == 2 ? kFadeOut : 0.0f;
    status = write();
    if (status == ERROR_SUCCESS) {
        Sleep(22);
        // Only inFade 2 loads the preset. inFade 1 keeps the stored block and changes nothing but
        // the all-effect word.
        if (inFade == 2) {
            std::copy(std::begin(c->m_fMICPreset), std::end(c->m_fMICPreset), work);
            // Has to follow the copy, which may have overwritten the all-effect word with the
            // preset's value.
            work[OFFSET_ALL_EFFECT_MIC] = kHold;
            DWORD processing = 0;
            const DWORD f = c->m_dwFunctionMIC;
            // 0xB covers the bits 0x1, 0x2 and 0x8. With 0x3 the two property words decide, with
            // 0x1 alone processing stays 0, and with 0x9 it becomes 1 without a read.
            if (c->m_dwMICGeneration >= 1 && (f & 0xB)) {
                if ((f & 0x1) && (f & 0x2)) {
                    ReadCaptureWord(PKEY_KWT_MTGMIC_KeyCancel, &processing);
                    // The second word is read only when the first is 0, so a non-zero value in
                    // either one counts as processing.
                    if (processing == 0) ReadCaptureWord(PKEY_KWT_MTGMIC_Beamforming, &processing);
                }
                if (f & 0x8) processing = 1;
            }
            // The word is 0.0 only during a meeting with processing active, and 1.0 in the other
            // cases.
            work[OFFSET_COEFTHRU] = (c->m_dwLaunched_MTG == 0 || processing == 0) ? 1.0f : 0.0f;
            Trace("SetParameters_MIC_Effect OFFSET_COEFTHRU Param=%f", work[OFFSET_COEFTHRU]);
            status = write();
            if (status == ERROR_SUCCESS) Sleep(1);
        }
    }
    if (status == ERROR_SUCCESS) {
        Sleep(0);
        if (inFade == 2) Sleep(5);
        work[OFFSET_ALL_EFFECT_MIC] = final_value;
        return write();
    }
    // Never leave the microphone effect faded out or held: the final word, best effort.
    work[OFFSET_ALL_EFFECT_MIC] = final_value;
    write();
    return status;
}

// ---- Persisting mode, power and levels -----------------------------------------------------------

namespace {

// Writes one property per mode, each a full row of levels. The first failure ends the loop, and
// rows already written stay written.
template <std::size_t Modes, std::size_t Levels, class KeyOf>
DWORD WriteLevels(const DWORD (&levels)[Modes][Levels], KeyOf key_of) {
    for (DWORD mode = 0; mode < Modes; ++mode)
        if (const DWORD s = WriteBlob(key_of(mode), levels[mode], sizeof levels[mode]); s != ERROR_SUCCESS) return s;
    return ERROR_SUCCESS;
}

// Saves the mode, then the power, then the levels. A failure skips the later steps and doesn't
// undo the earlier ones, so the stored set can be part new and part old.
template <std::size_t Modes, std::size_t Levels, class KeyOf>
DWORD PersistModeLevel(const PROPERTYKEY& mode_key, DWORD mode, const PROPERTYKEY& power_key, DWORD power,
                       const DWORD (&levels)[Modes][Levels], KeyOf key_of, const char* failure) {
    DWORD s = WriteWord(mode_key, mode);
    if (s == ERROR_SUCCESS) s = WriteWord(power_key, power);
    if (s == ERROR_SUCCESS) s = WriteLevels(levels, key_of);
    if (s != ERROR_SUCCESS) Trace("%s", failure);
    return s;
}

}  // namespace

DWORD SetPropModeLevel_SP(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    return PersistModeLevel(PKEY_MSY_Mode_SP, c->m_dwMode_SP, PKEY_MSY_SyPower_SP, c->m_bOnOff_SP, c->m_dwLevel_SP,
                            PKEY_MSY_Level_SP, "SetPropModeLevel_SP_SetFxPropertiesValue(Prop_SP)_Failed.");
}

DWORD SetPropModeLevel_SP_GEN8(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    if (c->m_dwLaunched_VelP == 0) {
        // Takes the settings model lock a second time on the same thread.
        const DWORD s = SetPropModeLevel_SP(c);
        if (s != ERROR_SUCCESS) Trace("SetPropModeLevel_SP_GEN8_SetPropModeLevel_SP_Failed.");
        return s;
    }
    // The player's values go under their own keys, so the ordinary speaker settings stay as they
    // were.
    return PersistModeLevel(PKEY_MSY_VelP_Mode_SP, c->m_dwVelPSP_Mode, PKEY_MSY_VelP_SyPower_SP, c->m_dwVelPSP_SyPower,
                            c->m_dwVelPLevel_SP, PKEY_MSY_VelP_Level_SP,
                            "SetPropModeLevel_SP_GEN8_SetFxPropertiesValue(VelP_SP)_Failed.");
}

DWORD SetPropModeLevel_HP(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    return PersistModeLevel(PKEY_MSY_Mode_HP, c->m_dwMode_HP, PKEY_MSY_SyPower_HP, c->m_bOnOff_HP, c->m_dwLevel_HP,
                            PKEY_MSY_Level_HP, "SetPropModeLevel_HP_SetFxPropertiesValue(Prop_HP)_Failed.");
}

DWORD SetPropModeLevel_HP_GEN8(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    // During a meeting nothing is saved and the caller still gets success. The speaker and ISP
    // counterparts have no such test.
    if (c->m_dwLaunched_MTG == 1) return ERROR_SUCCESS;
    if (c->m_dwLaunched_VelP == 0) return SetPropModeLevel_HP(c);
    return PersistModeLevel(PKEY_MSY_VelP_Mode_HP, c->m_dwVelPHP_Mode, PKEY_MSY_VelP_SyPower_HP, c->m_dwVelPHP_SyPower,
                            c->m_dwVelPLevel_HP, PKEY_MSY_VelP_Level_HP,
                            "SetPropModeLevel_HP_GEN8_SetFxPropertiesValue(Prop_HP)_Failed.");
}

DWORD SetPropModeLevel_ISP(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    // Saves the headphone power under the headphone key, since ISP shares that switch; saving ISP
    // therefore also updates the stored headphone power.
    return PersistModeLevel(PKEY_MSY_Mode_ISP, c->m_dwMode_ISP, PKEY_MSY_SyPower_HP, c->m_bOnOff_HP, c->m_dwLevel_ISP,
                            PKEY_MSY_Level_ISP, "SetPropModeLevel_ISP_SetFxPropertiesValue(Prop_ISP)_Failed.");
}

DWORD SetPropModeLevel_ISP_GEN8(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    if (c->m_dwLaunched_VelP == 0) return SetPropModeLevel_ISP(c);
    // The player's ISP mode shares the player's headphone power in the same way.
    return PersistModeLevel(PKEY_MSY_VelP_Mode_ISP, c->m_dwVelPISP_Mode, PKEY_MSY_VelP_SyPower_HP, c->m_dwVelPHP_SyPower,
                            c->m_dwVelPLEVEL_ISP, PKEY_MSY_VelP_Level_ISP,
                            "SetPropModeLevel_ISP_GEM8_SetFxPropertiesValue(Prop_ISP)_Failed.");
}

DWORD SetHPType(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    const DWORD result = WriteWord(PKEY_MSY_HPType, c->m_HPType);
    if (result != ERROR_SUCCESS) Trace("SetHPType_SetFxPropertiesValue(Prop_HP)_Failed.");
    return result;
}

DWORD SetHPType_GEN8(PDEVICE_CONTEXT c) {
    const std::lock_guard lock(SettingsModelLock());
    if (!c) return ERROR_BAD_ARGUMENTS;
    // Generation 7 is handled before the meeting test, so there the type is saved even during a
    // meeting.
    if (c->m_dwGeneration == 7) return SetHPType(c);
    if (c->m_dwLaunched_MTG != 0) return ERROR_SUCCESS;
    const bool player = c->m_dwLaunched_VelP != 0;
    // Only the type in use is written: the player's while it is launched, otherwise the ordinary
    // one.
    const DWORD result = player ? WriteWord(PKEY_MSY_VelP_HPType, c->m_dwVelPHP_HPType) : WriteWord(PKEY_MSY_HPType, c->m_HPType);
    if (result != ERROR_SUCCESS) Trace("SetHPType_SetFxPropertiesValue(Prop_HP)_Failed.");
    return result;
}
