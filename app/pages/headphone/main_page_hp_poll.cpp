// The headphone page's control requests, its 200 ms poll and the bodies of its awaiting clicks.
#include "main_page_hp.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_hp_poll_detail {

Buffer WordsBuffer(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    for (const std::uint32_t w : words)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return Buffer::FromArray(bytes);
}

stLevel LevelsAt(Buffer const& answer, std::uint32_t word) {
    return {ReadWord(answer, word * 4), ReadWord(answer, word * 4 + 4), ReadWord(answer, word * 4 + 8)};
}

}  // namespace main_page_hp_poll_detail

using namespace main_page_hp_poll_detail;

// ---- The poll ---------------------------------------------------------------------------------------

IAsyncAction MainPage_HP::PollReads() {
    auto self = shared_from_this();
    {
        co_await m_SemaphoreUI.WaitAsync();
        SemaphoreGuard ui(m_SemaphoreUI);
        ui.Held();
        co_await GetHPMode();
        const bool hp = co_await GetAllParameters();
        const bool isp = co_await GetIspParameters();
        co_await GetInfo(hp, isp);
    }
    co_await GetAllParametersSP();
    if (m_bIsMeetingOn) co_await GetAllParametersMtg();
}

IAsyncAction MainPage_HP::AfterPollReads() {
    if (m_bSwitchHeadphonesMode) GoToSpeakerPage(true);
    co_return;
}

IAsyncAction MainPage_HP::GetHPMode() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutput4);
        const std::uint32_t mode = ReadWord(m_IBufferOutput4);
        RegAllParameters record = m_LockedRegAllParams();
        const bool changed = record.HPMode != mode;
        record.HPMode = mode;
        m_LockedRegAllParams(record);
        if (!changed) co_return;
        if (mode == eHp) {
            Begin(aHp);
            m_bIsIspMode = false;
        } else if (m_bIsIspOn) {
            Begin(aIsp);
            m_bIsIspMode = true;
        } else {
            Begin(aHideIsp);
            m_bIsIspMode = false;
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncOperation<bool> MainPage_HP::GetAllParameters() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return false;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutput1);
        if (m_bIsFailed) RecoverControls();
        // A write is running: its record stands; only the power word is reported.
        if (m_SemaphoreSetAll.CurrentCount() == 0) co_return ReadWord(m_IBufferOutput1, 68) != 0;
        co_await m_SemaphoreSetAll.WaitAsync();
        SemaphoreGuard guard(m_SemaphoreSetAll);
        guard.Held();
        RegAllParameters record = m_LockedRegAllParams();
        record.Mode = ReadWord(m_IBufferOutput1, 0);
        stLevel* levels[] = {&record.MusicLevel, &record.TvLevel, &record.CinemaLevel, &record.LiveLevel, &record.SportsLevel};
        for (std::uint32_t m = 0; m < eAudioModeEnd; ++m) *levels[m] = LevelsAt(m_IBufferOutput1, 1 + m * 3);
        record.HPType = ReadWord(m_IBufferOutput1, 64);
        record.IsPowerOn = ReadWord(m_IBufferOutput1, 68);
        if (record == m_LockedRegAllParams()) co_return record.IsPowerOn != 0;
        m_LockedRegAllParams(record);
        if (record.HPType == eType1 && Type1Rbtn) Type1Rbtn->IsChecked(true);
        else if (record.HPType == eType2 && Type2Rbtn) Type2Rbtn->IsChecked(true);
        const std::shared_ptr<xaml::RadioButton> buttons[] = {MusicRbtn, TvRbtn, CinemaRbtn, LiveRbtn, SportsRbtn};
        if (record.Mode < eAudioModeEnd && buttons[record.Mode]) buttons[record.Mode]->IsChecked(true);
        ShowLevels(record);
        co_return record.IsPowerOn != 0;
    } catch (...) {
        SetAllControlState(false);
    }
    co_return false;
}

IAsyncOperation<bool> MainPage_HP::GetIspParameters() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return false;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutput3);
        if (m_SemaphoreSetAll.CurrentCount() == 0) co_return ReadWord(m_IBufferOutput3, 20) != 0;
        co_await m_SemaphoreSetAll.WaitAsync();
        SemaphoreGuard guard(m_SemaphoreSetAll);
        guard.Held();
        RegAllParameters record = m_LockedRegAllParams();
        record.RoomSize = ReadWord(m_IBufferOutput3, 0);
        record.ProomLevel = {ReadWord(m_IBufferOutput3, 4), ReadWord(m_IBufferOutput3, 8)};
        record.LroomLevel = {ReadWord(m_IBufferOutput3, 12), ReadWord(m_IBufferOutput3, 16)};
        record.IsPowerOn_Isp = ReadWord(m_IBufferOutput3, 20);
        if (record == m_LockedRegAllParams()) co_return record.IsPowerOn_Isp != 0;
        m_LockedRegAllParams(record);
        if (record.RoomSize == eProom && ProomRbtn) ProomRbtn->IsChecked(true);
        else if (record.RoomSize == eLroom && LroomRbtn) LroomRbtn->IsChecked(true);
        ShowIspLevels(record);
        co_return record.IsPowerOn_Isp != 0;
    } catch (...) {
        SetAllControlState(false);
    }
    co_return false;
}

IAsyncAction MainPage_HP::GetInfo(bool bIsPowerOnHp, bool bIsPowerOnIsp) {
    auto self = shared_from_this();
    if (m_SemaphoreSetAll.CurrentCount() == 0 || !m_CustomDevice()) co_return;
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(1), 8, &m_IBufferInput3, &m_IBufferOutput2);
        const bool plugged = ReadWord(m_IBufferOutput2, 0) == 1;
        if (m_uiHeadphonesMode == eHeadphonesModeOn && !plugged) m_bSwitchHeadphonesMode = true;
        if (m_uiHeadphonesMode == eSpeakerMode && plugged) m_uiHeadphonesMode = eHeadphonesModeOn;
        const bool effect = ReadWord(m_IBufferOutput2, 4) == 0;
        const bool power = m_bIsIspMode ? bIsPowerOnIsp : bIsPowerOnHp;
        if (effect == OldEffect) {
            ChangePowerButtonEnabled(power && effect);
        } else {
            // Only the headphone record's power word is saved and forced, also in ISP mode.
            RegAllParameters record = m_LockedRegAllParams();
            if (!SetBackup) {
                Backup_IsPowerOn = record.IsPowerOn;
                SetBackup = true;
                record.IsPowerOn = effect ? 1 : 0;
            } else {
                record.IsPowerOn = Backup_IsPowerOn;
                SetBackup = false;
            }
            m_LockedRegAllParams(record);
            ChangePowerButtonEnabled(power && effect);
            SetAllParameters(1);
            OldEffect = effect;
        }
        if (PowerChkbx) PowerChkbx->IsEnabled(effect);
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(0), 8, &m_IBufferInput3, &m_IBufferOutput2);
        m_IsEffectOnSp = ReadWord(m_IBufferOutput2, 4) == 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_HP::GetAllParametersSP() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        m_bIsSpOn = m_IsEffectOnSp && ReadWord(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_HP::GetAllParametersMtg() {
    auto self = shared_from_this();
    try {
        if (co_await Request(UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &m_IBufferOutputLaunchedMtg))
            m_bIsMeetingMode = ReadWord(m_IBufferOutputLaunchedMtg) == 1;
    } catch (...) {
        // ignored
    }
}

// ---- Writes ---------------------------------------------------------------------------------------

fire_and_forget MainPage_HP::SetAllParameters(std::uint32_t inFade) {
    auto self = shared_from_this();
    if (m_bIsFirstCall || !m_CustomDevice()) co_return;
    // Built before the wait: two writes started in turn send the record as each found it.
    const RegAllParameters r = m_LockedRegAllParams();
    const Buffer input = WordsBuffer({r.Mode, r.MusicLevel.ADV, r.MusicLevel.CLV, r.MusicLevel.S3D, r.TvLevel.ADV, r.TvLevel.CLV,
                                      r.TvLevel.S3D, r.CinemaLevel.ADV, r.CinemaLevel.CLV, r.CinemaLevel.S3D, r.LiveLevel.ADV,
                                      r.LiveLevel.CLV, r.LiveLevel.S3D, r.SportsLevel.ADV, r.SportsLevel.CLV, r.SportsLevel.S3D,
                                      r.HPType, r.IsPowerOn, inFade});
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_SET_ALL_HP, input, 0, &m_IBufferInput1, nullptr);
    } catch (...) {
        SetAllControlState(false);
    }
}

fire_and_forget MainPage_HP::SetIspParameters(std::uint32_t inFade) {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return;
    const RegAllParameters r = m_LockedRegAllParams();
    const Buffer input = WordsBuffer({r.RoomSize, r.ProomLevel.ADV, r.ProomLevel.VD, r.LroomLevel.ADV, r.LroomLevel.VD, r.IsPowerOn_Isp, inFade});
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_SET_ALL_ISP, input, 0, &m_IBufferInput4, nullptr);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncOperation<bool> MainPage_HP::SetHPMode(std::uint32_t inHPMode, std::uint32_t inHPType) {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return true;
    try {
        // A local, not a temporary inside the co_await (which GCC 12 mishandles).
        const Buffer input = WordsBuffer({inHPMode, inHPType});
        co_await Request(UmdfDriverAccess::MSY_SET_HP_MODE, input, 0, &m_IBufferInput6, nullptr);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// ---- Click bodies ---------------------------------------------------------------------------------

IAsyncAction MainPage_HP::SelectType(std::uint32_t type) {
    auto self = shared_from_this();
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    RegAllParameters record = m_LockedRegAllParams();
    const bool same = record.HPMode == eHp && record.HPType == type;
    record.HPMode = eHp;
    record.HPType = type;
    m_LockedRegAllParams(record);
    if (same) co_return;
    for (std::uint32_t other = eHPType1; other < eHPAllEnd; ++other)
        if (other != type) DeactivateHPType(other, true);
    ActivateHPType(type, true);
    Begin(aHp);
    if (!m_bIsIspOn) SetAllParameters(2);
    else if (co_await SetHPMode(eHp, type)) m_bIsIspMode = false;
}

IAsyncAction MainPage_HP::Type1Rbtn_Click_Body() { return SelectType(eType1); }
IAsyncAction MainPage_HP::Type2Rbtn_Click_Body() { return SelectType(eType2); }

IAsyncAction MainPage_HP::IspRbtn_Click_Body() {
    auto self = shared_from_this();
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    RegAllParameters record = m_LockedRegAllParams();
    const std::uint32_t old = record.HPMode;
    record.HPMode = eIsp;
    m_LockedRegAllParams(record);
    if (old == eIsp) co_return;
    DeactivateHPType(eHPType1, true);
    DeactivateHPType(eHPType2, true);
    ActivateHPType(eHPIsp, true);
    if (!m_bIsIspOn) {
        Begin(aHideIsp);
        co_return;
    }
    Begin(aIsp);
    if (co_await SetHPMode(eIsp, record.HPType)) m_bIsIspMode = true;
}

IAsyncAction MainPage_HP::PowerChkbx_Click_Body() {
    auto self = shared_from_this();
    const bool on = PowerChkbx && PowerChkbx->IsChecked() == true;
    // Switching the headphone effect on ends the meeting mode.
    if (on && m_bIsMeetingMode)
        co_await effect_page::SwitchMeetingOff(*this, {m_uFunction, m_uFunctionMic, m_MicGen, 0x20}, m_bIsMeetingMode);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    ChangePowerButtonEnabled(on);
    RegAllParameters record = m_LockedRegAllParams();
    (record.HPMode == eHp ? record.IsPowerOn : record.IsPowerOn_Isp) = on ? 1 : 0;
    m_LockedRegAllParams(record);
    if (m_bIsIspMode) SetIspParameters(1);
    else SetAllParameters(1);
}

IAsyncAction MainPage_HP::ResetBtn_Click_Body() {
    auto self = shared_from_this();
    // One headphone reset at a time; one that ended in failure does not block the next.
    if (!m_CustomDevice() || m_asReset == AsyncStatus::Started) co_return;
    try {
        const RegAllParameters record = m_LockedRegAllParams();
        const Buffer input = WordsBuffer({record.Mode, record.HPType});
        auto sent = Request(UmdfDriverAccess::MSY_RESET_HP, input, 0, &m_IBufferInput2, nullptr);
        m_asReset = sent.Status();
        co_await sent;
        m_asReset = sent.Status();
    } catch (...) {
        m_asReset = AsyncStatus::Error;
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_HP::ResetBtn_Isp_Click_Body() {
    auto self = shared_from_this();
    // The ISP reset does not mark itself running: a second click sends again.
    if (!m_CustomDevice() || m_asReset == AsyncStatus::Started) co_return;
    try {
        co_await Request(UmdfDriverAccess::MSY_RESET_ISP, WordBuffer(m_LockedRegAllParams().RoomSize), 0, &m_IBufferInput5, nullptr);
        m_asReset = AsyncStatus::Completed;
    } catch (...) {
        SetAllControlState(false);
    }
}

}  // namespace MarlowSyStore
