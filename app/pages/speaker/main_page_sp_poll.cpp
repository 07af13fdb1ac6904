// The speaker page's control requests, its 200 ms poll and the bodies of its clicks.
#include "main_page_sp.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_sp_poll_detail {

// The record from the driver's 68 bytes; what a short answer lacks reads as zero.
SpRegAllParameters DecodeSpeakerRecord(Buffer const& answer) {
    SpRegAllParameters r;
    r.Mode = ReadWord(answer, 0);
    // Each mode takes three consecutive words, ADV, CLV and S3D, after the mode word. For m = 2
    // the index is 1 + 2 * 3 = 7, where the encoder below puts the third mode's ADV. Five modes
    // end at word 15, so the power word is word 16, byte 64.
    for (std::uint32_t m = eMusic; m < eAudioModeEnd; ++m) *r.Level(m) = effect_page::LevelsAt(answer, 1 + m * 3);
    r.IsPowerOn = ReadWord(answer, 64);
    return r;
}

// The 72-byte write: the 17 values, then the fade.
Buffer EncodeSpeakerRecord(SpRegAllParameters const& r, std::uint32_t inFade) {
    // The order must stay the one DecodeSpeakerRecord reads, since nothing but position tells the
    // words apart. The fade is word 17, the last four of the 72 bytes, and has no place in the
    // 68-byte record read back.
    return effect_page::WordsBuffer({r.Mode, r.MusicLevel.ADV, r.MusicLevel.CLV, r.MusicLevel.S3D, r.TvLevel.ADV, r.TvLevel.CLV,
                                     r.TvLevel.S3D, r.CinemaLevel.ADV, r.CinemaLevel.CLV, r.CinemaLevel.S3D, r.LiveLevel.ADV,
                                     r.LiveLevel.CLV, r.LiveLevel.S3D, r.SportsLevel.ADV, r.SportsLevel.CLV, r.SportsLevel.S3D,
                                     r.IsPowerOn, inFade});
}

}  // namespace main_page_sp_poll_detail

using namespace main_page_sp_poll_detail;

// ---- Capability words ------------------------------------------------------------------------------

IAsyncOperation<std::int32_t> MainPage_SP::GetDrvGen() {
    // The coroutine frame holds only a raw this; the shared pointer keeps the page alive until the
    // answer arrives, even if the frame has navigated away.
    auto self = shared_from_this();
    try {
        if (co_await Request(UmdfDriverAccess::MSY_GET_SYDRV_GENERATION, nullptr, 4, nullptr, &m_IBufferOutputDrvGen))
            co_return static_cast<std::int32_t>(ReadWord(m_IBufferOutputDrvGen));
    } catch (...) {
    }
    // A refused request and a thrown one both end as generation 0, for which ReadCapabilities asks
    // for no function words.
    co_return 0;
}

IAsyncOperation<std::int32_t> MainPage_SP::GetMicGen() {
    auto self = shared_from_this();
    try {
        if (co_await Request(UmdfDriverAccess::MSY_GET_GENERATION_MIC, nullptr, 4, nullptr, &m_IBufferOutputMicGen))
            co_return static_cast<std::int32_t>(ReadWord(m_IBufferOutputMicGen));
    } catch (...) {
    }
    co_return 0;
}

IAsyncAction MainPage_SP::GetFunction() {
    auto self = shared_from_this();
    try {
        // A request that returns false leaves the earlier function word in place; only an
        // exception disables the controls.
        if (co_await Request(UmdfDriverAccess::MSY_GET_FUNCTION, nullptr, 4, nullptr, &m_IBufferOutputFunction))
            m_uFunction = ReadWord(m_IBufferOutputFunction);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_SP::GetFunctionMic() {
    auto self = shared_from_this();
    try {
        if (co_await Request(UmdfDriverAccess::MSY_GET_FUNCTION_MIC, nullptr, 4, nullptr, &m_IBufferOutputFunctionMic))
            m_uFunctionMic = ReadWord(m_IBufferOutputFunctionMic);
    } catch (...) {
        SetAllControlState(false);
    }
}

// The first tick's reads (generation 9 reads no microphone words).
IAsyncAction MainPage_SP::ReadCapabilities() {
    auto self = shared_from_this();
    m_DrvGen = co_await GetDrvGen();
    if (m_DrvGen == 9) co_return;
    // Generation 8 is the lowest that is asked for its microphone generation and function word.
    // Below it m_MicGen keeps its earlier value, and the check after this block goes by that.
    if (m_DrvGen >= 8) {
        m_MicGen = co_await GetMicGen();
        co_await GetFunction();
    }
    if (m_MicGen >= 1) co_await GetFunctionMic();
}

// ---- The poll ---------------------------------------------------------------------------------------

IAsyncAction MainPage_SP::PollReads() {
    auto self = shared_from_this();
    {
        // Held across both reads so that a click cannot change the record between the driver's
        // answer and its display. The order is m_SemaphoreUI first, then m_SemaphoreSetAll inside
        // the reads; taking them the other way round elsewhere could deadlock.
        co_await m_SemaphoreUI.WaitAsync();
        SemaphoreGuard ui(m_SemaphoreUI);
        ui.Held();
        co_await GetAllParameters();
        co_await GetInfo();
    }
    // Must follow GetInfo, which refreshes the m_IsEffectOnHp that this result is combined with.
    // It touches neither the speaker record nor its semaphore, so clicks need not wait for it.
    m_bIsHpOn = co_await GetAllParametersHP();
    if (m_bIsMeetingOn) co_await GetAllParametersMtg();
}

IAsyncAction MainPage_SP::AfterPollReads() {
    // GetInfo only raises the flag; the navigation happens here, outside the reads and the
    // semaphores they hold.
    if (m_bSwitchHeadphonesMode) GoToHeadphonePage(true);
    co_return;
}

IAsyncAction MainPage_SP::GetAllParameters() {
    auto self = shared_from_this();
    // A write or an info read is running: this read is skipped, not queued.
    if (m_SemaphoreSetAll.CurrentCount() == 0) co_return;
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, kRecordBytes, nullptr, &m_IBufferOutputSP);
        // Reached only when the request did not throw, so controls disabled by an earlier failure
        // come back with the first read that gets through.
        if (m_bIsFailed) RecoverControls();
        const RegAllParameters record = DecodeSpeakerRecord(m_IBufferOutputSP);
        // An unchanged record is neither stored nor shown again, which spares the controls a
        // refresh on each 200 ms poll.
        if (record != m_LockedRegAllParams()) {
            m_LockedRegAllParams(record);
            effect_page::ShowMode(*this, record);
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_SP::GetInfo() {
    auto self = shared_from_this();
    if (m_SemaphoreSetAll.CurrentCount() == 0 || !m_CustomDevice()) co_return;
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(0), 8, &m_IBufferInputInfo, &m_IBufferOutputInfo);
        const bool plugged = ReadWord(m_IBufferOutputInfo, 0) == 1;
        // Plugging in while in speaker mode asks for the headphone page. In a headphone mode with
        // the plug still in nothing happens, so the page is not sent away at each poll; pulling
        // the plug returns to speaker mode and arms the next switch.
        if (m_uiHeadphonesMode != eSpeakerMode) {
            if (!plugged) m_uiHeadphonesMode = eSpeakerMode;
        } else if (plugged) {
            m_bSwitchHeadphonesMode = true;
        }
        // The second word is inverted: 0 means the effect is available. It must be read before the
        // next request, which reuses the same output buffer.
        const bool available = ReadWord(m_IBufferOutputInfo, 4) == 0;
        effect_page::FollowAvailability(*this, available, m_LockedRegAllParams().IsPowerOn != 0);
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(1), 8, &m_IBufferInputInfo, &m_IBufferOutputInfo);
        m_IsEffectOnHp = ReadWord(m_IBufferOutputInfo, 4) == 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncOperation<bool> MainPage_SP::GetAllParametersHP() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return false;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutputHP);
        // Word 17, the last of the 72 bytes. It counts only if the mode read next is eHp;
        // otherwise the last word of the 24-byte record, at byte 20, decides.
        const std::uint32_t hpPower = ReadWord(m_IBufferOutputHP, 68);
        co_await Request(UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutputHPMode);
        if (ReadWord(m_IBufferOutputHPMode) == eHp) co_return m_IsEffectOnHp && hpPower == 1;
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutputIsp);
        co_return m_IsEffectOnHp && ReadWord(m_IBufferOutputIsp, 20) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
    co_return false;
}

IAsyncAction MainPage_SP::GetAllParametersMtg() { return effect_page::ReadMeetingMode(*this, m_IBufferOutputLaunchedMtg, m_bIsMeetingMode, m_MeetingSwitchOffs); }

fire_and_forget MainPage_SP::SetAllParameters(std::uint32_t inFade) {
    auto self = shared_from_this();
    if (m_bIsFirstCall || !m_CustomDevice()) co_return;
    // The record as it is now, whatever happens while this waits.
    const Buffer input = EncodeSpeakerRecord(m_LockedRegAllParams(), inFade);
    // Unlike the poll's reads a write queues. While one runs, GetAllParameters and GetInfo see a
    // count of 0 and skip their turn.
    co_await m_SemaphoreSetAll.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreSetAll);
    guard.Held();
    try {
        co_await Request(UmdfDriverAccess::MSY_SET_ALL_SP, input, 0, &m_IBufferInputSP, nullptr);
    } catch (...) {
        SetAllControlState(false);
    }
}

// ---- Click bodies ---------------------------------------------------------------------------------

IAsyncAction MainPage_SP::SelectMode(std::uint32_t mode) {
    auto self = shared_from_this();
    // Waits for the poll's speaker read to end; otherwise that read could store the driver's older
    // record over the mode just chosen.
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    effect_page::ChooseMode(*this, mode);
}

IAsyncAction MainPage_SP::MusicRbtn_Click_Body() { return SelectMode(eMusic); }
IAsyncAction MainPage_SP::TvRbtn_Click_Body() { return SelectMode(eTv); }
IAsyncAction MainPage_SP::CinemaRbtn_Click_Body() { return SelectMode(eCinema); }
IAsyncAction MainPage_SP::LiveRbtn_Click_Body() { return SelectMode(eLive); }
IAsyncAction MainPage_SP::SportsRbtn_Click_Body() { return SelectMode(eSports); }

IAsyncAction MainPage_SP::PowerChkbx_Click_Body() {
    auto self = shared_from_this();
    const bool isPowerOn = PowerChkbx && PowerChkbx->IsChecked() == true;
    // Switching the speaker effect on ends the meeting mode.
    if (isPowerOn && m_bIsMeetingMode)
        co_await effect_page::SwitchMeetingOff(*this, {m_uFunction, m_uFunctionMic, m_MicGen, 0x10}, m_bIsMeetingMode, m_MeetingSwitchOffs);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard ui(m_SemaphoreUI);
    ui.Held();
    ChangePowerButtonEnabled(isPowerOn);
    // Copied after the wait, so that the power change is applied to whatever the poll stored last
    // and the levels are not set back.
    RegAllParameters record = m_LockedRegAllParams();
    record.IsPowerOn = isPowerOn ? 1 : 0;
    m_LockedRegAllParams(record);
    // Runs up to its first wait before returning, so the record just stored is encoded while
    // m_SemaphoreUI is still held.
    SetAllParameters(1);
}

IAsyncAction MainPage_SP::ResetBtn_Click_Body() {
    return effect_page::SendReset(*this, UmdfDriverAccess::MSY_RESET_SP, WordBuffer(m_LockedRegAllParams().Mode), m_IBufferInputReset,
                                  m_asReset, true);
}

}  // namespace MarlowSyStore
