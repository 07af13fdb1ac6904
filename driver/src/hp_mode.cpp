// Switching the output between the headphone effect and the internal-speaker effect: the effect
// that is left fades out, the new mode is stored, the audio path settles and the new effect fades
// in. The pauses are minimums; the settings model lock is let go while pausing, so that only the
// calling thread waits.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/effect_keys.h"
#include "fx_params.h"
#include "fx_store.h"
#include "hp_mode.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_steps.h"
#include "trace.h"

namespace {

constexpr DWORD kModeHeadphone = 0;
constexpr DWORD kModeInternalSpeaker = 1;
constexpr DWORD kHpTypes = 2;
constexpr float kFadeOut = 2.0f;
constexpr float kHold = 3.0f;
constexpr std::size_t kHpPresetFirst = 186;

using ModelLock = std::unique_lock<std::recursive_mutex>;

// One parameter block of the switch: its key, memory image, length and all-effect word.
struct Block {
    const PROPERTYKEY& key;
    float* image;
    std::size_t words;
    std::size_t fade_word;
};

class Switch {
public:
    Switch(PDEVICE_CONTEXT c, DWORD launched_mtg) : c_(c), launched_mtg_(launched_mtg), lock_(SettingsModelLock()) {}

    DWORD Run(DWORD hp_mode, DWORD hp_type);
    DWORD FadeIspOutAndBack();

private:
    bool gen7() const { return c_->m_dwGeneration == 7; }
    bool gen8() const { return c_->m_dwGeneration >= 8; }
    bool player() const { return gen8() && PlayerLaunched(*c_); }
    float FinalWord() const { return (player() ? c_->m_dwVelPHP_SyPower : c_->m_bOnOff_HP) != 0 ? 1.0f : 0.0f; }

    Block Hp() const {
        return {PKEY_MSY_Parameters_HP, c_->m_fParam_HP, (gen8() ? kParamHpBytes : kParamHpBytesGen7) / sizeof(float),
                OFFSET_ALL_EFFECT_HP};
    }
    Block Isp() const { return {PKEY_MSY_Parameters_ISP, c_->m_fParam_ISP, kParamIspBytes / sizeof(float), OFFSET_ALL_EFFECT_ISP}; }

    void Pause(DWORD ms) {
        lock_.unlock();
        Sleep(ms);
        lock_.lock();
    }
    // The stored block, or the memory image when it cannot be read.
    std::vector<float> ReadWork(const Block& b, const char* failure = nullptr) const {
        std::vector<float> work(b.words);
        if (ReadBlob(b.key, work.data(), static_cast<DWORD>(b.words * sizeof(float))) != ERROR_SUCCESS) {
            if (failure) Trace("%s", failure);
            std::copy(b.image, b.image + b.words, work.begin());
        }
        return work;
    }
    DWORD Write(const Block& b, const float* words) {
        return WriteBlob(b.key, words, static_cast<DWORD>(b.words * sizeof(float)));
    }
    // Writes with the hold word in the all-effect word, for this write only.
    DWORD WriteHeld(const Block& b, std::vector<float> words) {
        words[b.fade_word] = kHold;
        return Write(b, words.data());
    }

    // Fade-out of a block: 2.0, 22 ms, 3.0, 1 ms. `work` receives the work copy.
    DWORD FadeOut(const Block& b, std::vector<float>& work, const char* read_failure = nullptr);
    DWORD FadeOut(const Block& b, const char* read_failure = nullptr) {
        std::vector<float> work;
        return FadeOut(b, work, read_failure);
    }
    DWORD FadeInHeadphone(std::vector<float> work);
    DWORD ReloadHeadphonePresets();
    DWORD HeadphoneTypeStep();
    DWORD WriteMode(DWORD mode);
    DWORD StoreType(DWORD hp_type);
    DWORD PersistType();
    // Ends the operation with `status`. A failure never leaves an effect faded out or held: before
    // the output mode changed, the blocks faded out so far get their final word back; after it, the
    // block of the new mode gets its final word (best effort).
    DWORD Fail(DWORD status);

    PDEVICE_CONTEXT c_;
    DWORD launched_mtg_;
    ModelLock lock_;
    bool faded_hp_ = false, faded_isp_ = false;
    bool mode_written_ = false;
    DWORD target_ = kModeHeadphone;
};

DWORD Switch::FadeOut(const Block& b, std::vector<float>& work, const char* read_failure) {
    work = ReadWork(b, read_failure);
    (b.image == c_->m_fParam_HP ? faded_hp_ : faded_isp_) = true;
    work[b.fade_word] = kFadeOut;
    if (const DWORD s = Write(b, work.data())) return s;
    Pause(22);
    work[b.fade_word] = kHold;
    if (const DWORD s = Write(b, work.data())) return s;
    Pause(1);
    return ERROR_SUCCESS;
}

// Brings the headphone block to the memory image while it is held, then puts the final word in.
DWORD Switch::FadeInHeadphone(std::vector<float> work) {
    const Block hp = Hp();
    bool differed = false;
    for (std::size_t i = 0; i < hp.words; ++i) {
        if (std::memcmp(&work[i], &hp.image[i], sizeof(float)) != 0) {
            work[i] = hp.image[i];
            differed = true;
        }
    }
    if (differed) {
        // Generation 8 and above keep the effect held while the new parameters go in; generation 7
        // writes them as they are.
        DWORD s;
        if (gen8()) {
            Trace("\u3007SetFxPropertiesValue1.(%f)", kHold);
            s = WriteHeld(hp, work);
        } else {
            s = Write(hp, work.data());
        }
        if (s != ERROR_SUCCESS) return s;
        Pause(1);
    }
    Pause(5);
    hp.image[hp.fade_word] = work[hp.fade_word] = FinalWord();
    Trace("\u3007SetFxPropertiesValue2 m_bOnOff_HP.(%d)", c_->m_bOnOff_HP);
    Trace("\u3007SetFxPropertiesValue2 OFFSET_ALL_EFFECT_HP.(%f)", work[hp.fade_word]);
    if (const DWORD s = Write(hp, work.data())) return s;
    faded_hp_ = false;
    return ERROR_SUCCESS;
}

DWORD Switch::ReloadHeadphonePresets() {
    return RunSteps("SetAll_HP", c_, {{"GetPropPreset_HP", GetPropPreset_HP}, {"GetHPPreset", GetHPPreset}});
}

DWORD Switch::HeadphoneTypeStep() {
    Trace("SetHpMode_HPType.");
    if (c_->m_HPType >= kHpTypes) return ERROR_INVALID_PARAMETER;
    std::copy(std::begin(c_->m_fHPPreset), std::end(c_->m_fHPPreset), c_->m_fParam_HP + kHpPresetFirst);
    return WriteBlob(PKEY_MSY_Parameters_HPType(c_->m_HPType), c_->m_fHPPreset, kHpTypePresetBytes);
}

DWORD Switch::WriteMode(DWORD mode) {
    Trace(mode == kModeInternalSpeaker ? "SetHPMode_HPMode = ISP." : "SetHPMode_HPMode = HP.");
    DWORD s = ERROR_SUCCESS;
    if (gen7()) {
        s = WriteWord(PKEY_MSY_HpMode, mode);
    } else if (gen8()) {
        if ((s = GetLaunchedVelP(c_)) != ERROR_SUCCESS) {
            Trace("GetAll_SP_GetLaunchedVelP_Failed.");
            return s;
        }
        const bool player_mode = PlayerLaunched(*c_);
        Trace(player_mode ? "pDeviceContext->m_dwLaunched_VelP = ON." : "pDeviceContext->m_dwLaunched_VelP = OFF.");
        s = WriteWord(player_mode ? PKEY_MSY_VelP_HpMode : PKEY_MSY_HpMode, mode);
        if (s == ERROR_SUCCESS) {
            c_->m_fParam_HP[OFFSET_HP_MODE_HP] = mode == kModeInternalSpeaker ? 1.0f : 0.0f;
            Trace("OFFSET_HP_MODE_HP = %f(%d)", c_->m_fParam_HP[OFFSET_HP_MODE_HP], static_cast<int>(mode));
        }
    }
    if (s != ERROR_SUCCESS) {
        Trace("SetHPMode_SetFxPropertiesValue(HP Mode)_Failed.");
        return s;
    }
    mode_written_ = true;
    return ERROR_SUCCESS;
}

DWORD Switch::StoreType(DWORD hp_type) {
    if (gen7()) {
        c_->m_HPType = hp_type;
        return ERROR_SUCCESS;
    }
    if (const DWORD s = GetLaunchedVelP(c_)) {
        Trace("GetAll_SP_GetLaunchedVelP_Failed.");
        return s;
    }
    (PlayerLaunched(*c_) ? c_->m_dwVelPHP_HPType : c_->m_HPType) = hp_type;
    return ERROR_SUCCESS;
}

DWORD Switch::PersistType() {
    if (!gen7() && !gen8()) return ERROR_SUCCESS;
    const DWORD s = gen8() ? SetHPType_GEN8(c_) : SetHPType(c_);
    if (s != ERROR_SUCCESS) Trace("SetHpMode_SetHPType_Failed.");
    return s;
}

DWORD Switch::Fail(DWORD status) {
    const auto restore = [&](const Block& b, float final_word) {
        std::vector<float> work = ReadWork(b);
        b.image[b.fade_word] = work[b.fade_word] = final_word;
        Trace("SetHpMode: failed (0x%08x); final word of the block written best effort.", status);
        Write(b, work.data());
    };
    if (mode_written_) {
        restore(target_ == kModeHeadphone ? Hp() : Isp(), FinalWord());
    } else {
        if (faded_isp_) restore(Isp(), FinalWord());
        if (faded_hp_) restore(Hp(), FinalWord());
    }
    return status;
}

DWORD Switch::FadeIspOutAndBack() {
    Trace("SetHpMode_Fadeout_ISP.");
    const Block isp = Isp();
    std::vector<float> work = ReadWork(isp);
    work[isp.fade_word] = kFadeOut;
    const DWORD faded = Write(isp, work.data());
    if (faded == ERROR_SUCCESS) Pause(22);
    // The power word goes in even when the fade-out failed, so the effect is never left faded.
    work[isp.fade_word] = c_->m_bOnOff_HP != 0 ? 1.0f : 0.0f;
    const DWORD back = Write(isp, work.data());
    if (faded != ERROR_SUCCESS) return faded;
    if (back != ERROR_SUCCESS) return back;
    Pause(1);
    return ERROR_SUCCESS;
}

DWORD Switch::Run(DWORD hp_mode, DWORD hp_type) {
    target_ = hp_mode;
    // 1. The headphone type, into the copy in force.
    if (const DWORD s = StoreType(hp_type)) return s;
    // 2. The headphone power, of the copy the launch flag names.
    if (PlayerLaunched(*c_)) {
        if (const DWORD s = GetVelPHP_SyPower(c_)) {
            Trace("SetHpMode_GetVelPHP_SyPower Failed.");
            return s;
        }
    } else if (const DWORD s = GetPropHP_SyPower(c_)) {
        Trace("SetHpMode_GetPropHP_SyPower Failed.");
        return s;
    }
    // 3. The current output mode; an unreadable one counts as the headphone.
    DWORD current = kModeHeadphone;
    GetHpMode(c_, &current);
    Trace("GetHpMode dwHpMode = %d.", static_cast<int>(current));

    // 4. Staying on the headphone: refresh its parameters and type with a full fade.
    if (current == kModeHeadphone && hp_mode == kModeHeadphone) {
        if (const DWORD s = ReloadHeadphonePresets()) return s;
    }
    if (current == kModeHeadphone && hp_mode == kModeHeadphone && (gen7() || gen8())) {
        Trace("SetHpMode_Fadeout_HP.");
        std::vector<float> work;
        if (const DWORD s = FadeOut(Hp(), work)) return Fail(s);
        if (const DWORD s = HeadphoneTypeStep()) return Fail(s);
        if (gen7()) {
            Trace("\u3007dwHpMode == inHpMode(GEN7 HP) Sleep.");
            Pause(250);
        } else {
            Trace("\u3007dwHpMode == inHpMode(GEN8 HP) Sleep.");
        }
        Trace("SetHpMode_Fadein_HP.");
        if (const DWORD s = FadeInHeadphone(std::move(work))) return Fail(s);
        Trace(gen7() ? "SetHpMode_SetHPType_called." : "SetHpMode_SetHPType_GEN8 called.");
        if (const DWORD s = PersistType()) return s;
    }
    // 5. Same mode outside a meeting or player launch: done.
    if (current == hp_mode && launched_mtg_ == 0) return ERROR_SUCCESS;

    if (hp_mode == kModeInternalSpeaker) {
        // 6. To the internal speaker.
        if (gen7()) {
            Trace("SetHpMode_Fadeout_HP.");
            if (const DWORD s = FadeOut(Hp())) return Fail(s);
        } else if (gen8()) {
            if (launched_mtg_ != 0) {
                Trace("SetHpMode_Fadeout_ISP.");
                if (const DWORD s = FadeOut(Isp())) return Fail(s);
            }
            if (const DWORD s = FadeOut(Hp(), "SetHpMode_ISPGetFxPropertiesValue_Failed.")) return Fail(s);
        }
        if (const DWORD s = WriteMode(kModeInternalSpeaker)) return Fail(s);
        if (gen8()) {
            std::vector<float> block(c_->m_fParam_HP, c_->m_fParam_HP + Hp().words);
            if (const DWORD s = WriteHeld(Hp(), std::move(block))) return Fail(s);
        }
        Trace("SetHpMode2 m_bOnOff_HP.(%d)", c_->m_bOnOff_HP);
        Trace("\u3007modechange kHPModeISP Sleep.");
        Pause(250);
        Trace("SetHpMode_Fadein_ISP.");
        const Block isp = Isp();
        std::vector<float> work = ReadWork(isp);
        Trace("OFFSET_ALL_EFFECT_ISP = %f", work[isp.fade_word]);
        Trace("OFFSET_ALL_EFFECT_ISP = %f", isp.image[isp.fade_word]);
        Pause(5);
        if (gen7() || gen8()) isp.image[isp.fade_word] = FinalWord();
        work[isp.fade_word] = isp.image[isp.fade_word];
        Trace("OFFSET_ALL_EFFECT_ISP (%f)", work[isp.fade_word]);
        if (const DWORD s = Write(isp, work.data())) return Fail(s);
    } else {
        // 7. To the headphone.
        if (const DWORD s = ReloadHeadphonePresets()) return s;
        Trace("SetHpMode_Fadeout_ISP.");
        if (const DWORD s = FadeOut(Isp())) return Fail(s);
        Trace("SetHpMode_HPMode_HP.");
        if (const DWORD s = WriteMode(kModeHeadphone)) return Fail(s);
        Trace("\u3007modechange kHPModeHP Sleep.");
        if (const DWORD s = HeadphoneTypeStep()) return Fail(s);
        if (gen7() || gen8()) {
            Trace("SetHpMode_Fadein_HP.");
            if (const DWORD s = FadeInHeadphone(ReadWork(Hp()))) return Fail(s);
        }
        if (gen8()) {
            if (const DWORD s = StoreType(hp_type)) return Fail(s);
        }
        if (const DWORD s = PersistType()) return s;
    }
    // 8. The headphone mode, power and levels.
    if (!gen7() && !gen8()) return ERROR_SUCCESS;
    const DWORD s = gen8() ? SetPropModeLevel_HP_GEN8(c_) : SetPropModeLevel_HP(c_);
    if (s != ERROR_SUCCESS) Trace("Apply_HP_SetPropModeLevel_HP_Failed.");
    return s;
}

}  // namespace

DWORD SetHpMode(PDEVICE_CONTEXT context, DWORD hp_mode, DWORD hp_type, DWORD launched_mtg) {
    Trace("SetHpMode inHpMode = %d, inHpType = %d, inLaunchedMTG = %d.", static_cast<int>(hp_mode),
          static_cast<int>(hp_type), static_cast<int>(launched_mtg));
    if (!context) return ArgumentsFailed("SetHpMode");
    Trace("SetHpMode1 m_bOnOff_HP.(%d)", context->m_bOnOff_HP);
    if (hp_mode >= 2) {
        Trace("SetHpMode_inHpMode_Failed.");
        return ERROR_BAD_ARGUMENTS;
    }
    if (hp_type >= kHpTypes) {
        Trace("SetHpMode_inHpType_Failed.");
        return ERROR_BAD_ARGUMENTS;
    }
    return Switch(context, launched_mtg).Run(hp_mode, hp_type);
}

DWORD FadeIspOutAndBack(PDEVICE_CONTEXT context) {
    if (!context) return ERROR_BAD_ARGUMENTS;
    return Switch(context, 0).FadeIspOutAndBack();
}
