// The headphone page's control requests, its 200 ms poll and the bodies of its awaiting clicks.
#include "main_page_hp.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using effect_page::LevelsAt;
using effect_page::WordsBuffer;

// ---- The poll ---------------------------------------------------------------------------------------

IAsyncAction MainPage_HP::PollReads() {
    // Keeps the page alive across the waits below; the other coroutines here hold such a pointer
    // for the same reason.
    auto self = shared_from_this();
    {
        // The type, ISP and power clicks take the same semaphore, so one of them made during these
        // four reads waits until they are done and then works on a settled record.
        co_await m_SemaphoreUI.WaitAsync();
        SemaphoreGuard ui(m_SemaphoreUI);
        ui.Held();
        // The order matters: GetHPMode settles m_bIsIspMode, by which GetInfo later chooses
        // between the two power results.
        co_await GetHPMode();
        const bool hp = co_await GetAllParameters();
        const bool isp = co_await GetIspParameters();
        co_await GetInfo(hp, isp);
    }
    // Runs after GetInfo because it needs m_IsEffectOnSp from there. It does not touch the record,
    // so it can do without the semaphore.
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
        // The boards begin only when the driver's word differs from the record, or each poll would
        // start them again. A click stores its HPMode before it sends, so the poll that follows a
        // successful change finds nothing new.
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
            // The driver reports a mode other than eHp, but its generation offers no ISP: the ISP
            // part is hidden and m_bIsIspMode stays false, so the headphone sliders remain the
            // live ones.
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
        // The reply is 72 bytes, or 18 words: word 0 is the mode, words 1 to 15 the levels, word
        // 16 the type at byte 64, and word 17 the power at byte 68.
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutput1);
        // Reached only when the request did not throw, so a page marked as failed is brought back
        // here.
        if (m_bIsFailed) RecoverControls();
        // A write is running: its record stands; only the power word is reported.
        if (m_SemaphoreSetAll.CurrentCount() == 0) co_return ReadWord(m_IBufferOutput1, 68) != 0;
        // The count test above takes nothing. This wait takes the semaphore, so that a write
        // started from now on holds its request back until the record is stored.
        co_await m_SemaphoreSetAll.WaitAsync();
        SemaphoreGuard guard(m_SemaphoreSetAll);
        guard.Held();
        // The copy keeps HPMode and the ISP fields, which this reply does not carry.
        RegAllParameters record = m_LockedRegAllParams();
        record.Mode = ReadWord(m_IBufferOutput1, 0);
        // LevelsAt counts in words where ReadWord counts in bytes: for m = 2 the levels start at
        // word 1 + 2 * 3 = 7, which is byte 28.
        for (std::uint32_t m = eMusic; m < eAudioModeEnd; ++m) *record.Level(m) = LevelsAt(m_IBufferOutput1, 1 + m * 3);
        record.HPType = ReadWord(m_IBufferOutput1, 64);
        record.IsPowerOn = ReadWord(m_IBufferOutput1, 68);
        // An unchanged record ends here, before a control is touched; the power is still returned,
        // since GetInfo needs it on each poll.
        if (record == m_LockedRegAllParams()) co_return record.IsPowerOn != 0;
        m_LockedRegAllParams(record);
        if (record.HPType == eType1 && Type1Rbtn) Type1Rbtn->IsChecked(true);
        else if (record.HPType == eType2 && Type2Rbtn) Type2Rbtn->IsChecked(true);
        effect_page::ShowMode(*this, record);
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
        // Six words in 24 bytes: the room, two levels for eProom, two for eLroom, and the power at
        // byte 20.
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutput3);
        // Uses the same semaphore as the headphone read, because both change the one record and a
        // write of either kind must not have its values replaced by an older reply.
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
    // While a write runs, the check is skipped for this poll instead of being queued behind the
    // write.
    if (m_SemaphoreSetAll.CurrentCount() == 0 || !m_CustomDevice()) co_return;
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        // Word 1 asks about the headphones, and word 0 further down asks about the speaker. In the
        // reply, word 0 tells whether something is plugged in, and a 0 in word 1 means that the
        // effect is available.
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(1), 8, &m_IBufferInput3, &m_IBufferOutput2);
        const bool plugged = ReadWord(m_IBufferOutput2, 0) == 1;
        if (m_uiHeadphonesMode == eHeadphonesModeOn && !plugged) m_bSwitchHeadphonesMode = true;
        // Headphones that turn up on a page opened without them are followed from now on. Plugging
        // them in sets eHeadphonesModeOn, and the first poll that finds them gone then raises
        // m_bSwitchHeadphonesMode.
        if (m_uiHeadphonesMode == eSpeakerMode && plugged) m_uiHeadphonesMode = eHeadphonesModeOn;
        // Only the headphone record's power word is saved and forced, also in ISP mode.
        const bool effect = ReadWord(m_IBufferOutput2, 4) == 0;
        effect_page::FollowAvailability(*this, effect, m_bIsIspMode ? bIsPowerOnIsp : bIsPowerOnHp);
        // Reuses both buffers, which is why plugged and effect were read out beforehand.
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
        // This reply has 17 words, one fewer than the headphone one: there is no type word, so the
        // power is at byte 64 and not 68.
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        // The speaker counts as on only if its power word is 1 and its effect was available at the
        // last check.
        m_bIsSpOn = m_IsEffectOnSp && ReadWord(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_HP::GetAllParametersMtg() { return effect_page::ReadMeetingMode(*this, m_IBufferOutputLaunchedMtg, m_bIsMeetingMode, m_MeetingSwitchOffs); }

// ---- Writes ---------------------------------------------------------------------------------------

fire_and_forget MainPage_HP::SetAllParameters(std::uint32_t inFade) {
    // No caller waits for this coroutine, so this pointer is what keeps the page alive until the
    // write has ended.
    auto self = shared_from_this();
    // While m_bIsFirstCall is set nothing is sent, so the defaults that InitArrangeCtrls stores do
    // not reach the driver in that time.
    if (m_bIsFirstCall || !m_CustomDevice()) co_return;
    // Built before the wait: two writes started in turn send the record as each found it.
    const RegAllParameters r = m_LockedRegAllParams();
    // The first 18 words stand in the order that GetAllParameters reads them, with IsPowerOn as
    // word 17. inFade follows as the nineteenth, which makes 76 bytes. A field moved in one place
    // must be moved in the other.
    const Buffer input = WordsBuffer({r.Mode, r.MusicLevel.ADV, r.MusicLevel.CLV, r.MusicLevel.S3D, r.TvLevel.ADV, r.TvLevel.CLV,
                                      r.TvLevel.S3D, r.CinemaLevel.ADV, r.CinemaLevel.CLV, r.CinemaLevel.S3D, r.LiveLevel.ADV,
                                      r.LiveLevel.CLV, r.LiveLevel.S3D, r.SportsLevel.ADV, r.SportsLevel.CLV, r.SportsLevel.S3D,
                                      r.HPType, r.IsPowerOn, inFade});
    // Held until the request has ended. Meanwhile the polls see a count of 0 and leave the page's
    // record alone, so a reply from before the write cannot undo the user's change on screen.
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
    // The six words of the ISP reply in the same order, then inFade.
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
        // Takes no semaphore of its own: both callers already hold m_SemaphoreUI, which also keeps
        // the poll's GetHPMode out until the new mode has been sent.
        co_await Request(UmdfDriverAccess::MSY_SET_HP_MODE, input, 0, &m_IBufferInput6, nullptr);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// ---- Click bodies ---------------------------------------------------------------------------------

IAsyncAction MainPage_HP::SelectType(std::uint32_t type) {
    auto self = shared_from_this();
    // Waited for before the record is copied; a copy taken earlier could put old values back over
    // what the poll has stored meanwhile.
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    RegAllParameters record = m_LockedRegAllParams();
    const bool same = record.HPMode == eHp && record.HPType == type;
    record.HPMode = eHp;
    record.HPType = type;
    m_LockedRegAllParams(record);
    // A click on the type already in use ends here, with no drawing and no request.
    if (same) co_return;
    // Goes over all three choices, so that coming from ISP mode also clears the ISP button.
    for (std::uint32_t other = eHPType1; other < eHPAllEnd; ++other)
        if (other != type) DeactivateHPType(other, true);
    ActivateHPType(type, true);
    Begin(aHp);
    // Without ISP support the type travels inside the whole headphone record. With it, mode and
    // type go in their own request, and m_bIsIspMode is cleared only if that succeeds; until then
    // the ISP sliders stay the live ones.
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
        // Without ISP support the choice is only drawn: the ISP part is hidden and nothing is
        // sent.
        Begin(aHideIsp);
        co_return;
    }
    Begin(aIsp);
    // The request carries both words, so the current HPType goes along unchanged.
    if (co_await SetHPMode(eIsp, record.HPType)) m_bIsIspMode = true;
}

IAsyncAction MainPage_HP::PowerChkbx_Click_Body() {
    auto self = shared_from_this();
    // Read before the first wait, because a redraw in the meantime may set the box anew.
    const bool on = PowerChkbx && PowerChkbx->IsChecked() == true;
    // Switching the headphone effect on ends the meeting mode.
    if (on && m_bIsMeetingMode)
        co_await effect_page::SwitchMeetingOff(*this, {m_uFunction, m_uFunctionMic, m_MicGen, 0x20}, m_bIsMeetingMode, m_MeetingSwitchOffs);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    // Needs the meeting mode to have ended already: with m_bIsMeetingMode still true it would draw
    // the page off although on is true.
    ChangePowerButtonEnabled(on);
    // Copied only now, after the waits, so that the change is made to the latest record. Only the
    // power word of the current mode changes: in ISP mode IsPowerOn_Isp is set and IsPowerOn keeps
    // its value.
    RegAllParameters record = m_LockedRegAllParams();
    (record.HPMode == eHp ? record.IsPowerOn : record.IsPowerOn_Isp) = on ? 1 : 0;
    m_LockedRegAllParams(record);
    if (m_bIsIspMode) SetIspParameters(1);
    else SetAllParameters(1);
}

IAsyncAction MainPage_HP::ResetBtn_Click_Body() {
    const RegAllParameters record = m_LockedRegAllParams();
    // Sends only the mode and type in use, not the levels; true marks the reset as running in
    // m_asReset.
    return effect_page::SendReset(*this, UmdfDriverAccess::MSY_RESET_HP, WordsBuffer({record.Mode, record.HPType}), m_IBufferInput2, m_asReset,
                                  true);
}

IAsyncAction MainPage_HP::ResetBtn_Isp_Click_Body() {
    // The ISP reset does not mark itself running: a second click sends again.
    return effect_page::SendReset(*this, UmdfDriverAccess::MSY_RESET_ISP, WordBuffer(m_LockedRegAllParams().RoomSize), m_IBufferInput5,
                                  m_asReset, false);
}

}  // namespace MarlowSyStore
