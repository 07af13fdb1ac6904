// The meeting page's mode buttons (off, Personal, Multi, headphones), its two speaker-side
// switches (room correction, ADV) and the two tabs that leave it for the speaker and headphone
// pages. The mode clicks hold m_SemaphoreUI across their requests, so no poll interleaves; the
// switches do not take it; the tabs take only the microphone test's lock.
#include "main_page_mtg.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_modes_detail {

bool IsChecked(std::shared_ptr<xaml::ToggleButton> const& box) { return box && box->IsChecked() == true; }

void Enable(std::shared_ptr<xaml::Control> const& control, bool enabled) {
    if (!control) throw hresult_error(E_POINTER, u"The page has no such control.");
    control->IsEnabled(enabled);
}

}  // namespace main_page_mtg_modes_detail

using namespace main_page_mtg_modes_detail;

IAsyncAction MainPage_MTG::PowerOffRbtn_Click_Body() {
    auto self = shared_from_this();
    if (!m_bIsMeetingMode) co_return;
    SemaphoreGuard guard(m_SemaphoreUI);
    co_await m_SemaphoreUI.WaitAsync();
    guard.Held();
    try {
        RegSpeechbtnIsEnabled = false;
        Enable(mtg_RoomCorrection_switch, false);
        Enable(mtg_ADV_switch, false);
        m_bIsMeetingMode = false;
        ChangePowerButtonEnabled(false);
        co_await SetLaunchedMtg(0);
        m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
        if (IsAiCapable()) co_await CheckDeviceAndAISpeechEnhanceSet();
    } catch (...) {
        // The click ends here; the next tick shows what the driver holds.
    }
}

IAsyncAction MainPage_MTG::PersonalRbtn_Click_Body() { return SelectMeetingMode(m_bRC ? eSingleRC : ePersonal); }

IAsyncAction MainPage_MTG::MultiRbtn_Click_Body() { return SelectMeetingMode(m_bRC ? eMultiRC : eMulti); }

IAsyncAction MainPage_MTG::SelectMeetingMode(std::uint32_t mode) {
    auto self = shared_from_this();
    {
        SemaphoreGuard guard(m_SemaphoreUI);
        co_await m_SemaphoreUI.WaitAsync();
        guard.Held();
        try {
            // With headphones as the output an ADV page offers only the headphone mode.
            if (!(IsAdvCapable() && m_uHeadphone != HEADPHONE_OFF)) {
                const bool multi = mode == eMulti || mode == eMultiRC;
                Enable(mtg_RoomCorrection_switch, true);
                Enable(mtg_ADV_switch, true);
                const std::uint32_t old = m_LockedRegAllParams().Mode;
                m_LockedRegAllParams(MtgRegAllParameters{mode});
                // Personal leaves the registration button as it is unless the switch allows it.
                if (IsAdvCapable()) {
                    if (multi) RegSpeechbtnIsEnabled = false;
                    else if (IsChecked(mtg_reg_speech_switch) && mtg_reg_speech_switch->IsEnabled())
                        RegSpeechbtnIsEnabled = true;
                }
                if (!m_bIsMeetingMode) {
                    m_bIsMeetingMode = true;
                    ChangePowerButtonEnabled(true);
                    co_await SetModeMeeting(mode);
                    co_await SetLaunchedMtg(1);
                } else if (mode != old) {
                    ActivateMode(mode, true);
                    DeactivateMode(old, true);
                    co_await SetAllSpMtg();
                    co_await SetAllHpMtg();
                }
                if (IsAdvCapable() && IsAiCapable()) co_await CheckDeviceAndAISpeechEnhanceSet();
            }
        } catch (...) {
            // The click ends here; the semaphore is released below all the same.
        }
    }
    m_bMicDeviceChange = m_bSpeakerDeviceChange = true;
}

IAsyncAction MainPage_MTG::HeadphoneRbtn_Click_Body() {
    auto self = shared_from_this();
    {
        SemaphoreGuard guard(m_SemaphoreUI);
        co_await m_SemaphoreUI.WaitAsync();
        guard.Held();
        try {
            if (IsAdvCapable() && m_uHeadphone == HEADPHONE_ON) {
                Enable(mtg_RoomCorrection_switch, true);
                Enable(mtg_ADV_switch, true);
                const std::uint32_t old = m_LockedRegAllParams().Mode;
                const std::uint32_t mode = m_bRC ? eSingleRC : ePersonal;
                m_LockedRegAllParams(MtgRegAllParameters{mode});
                if (!m_bIsMeetingMode) {
                    m_bIsMeetingMode = true;
                    ChangePowerButtonEnabled(true);
                    co_await SetModeMeeting(mode);
                    co_await SetLaunchedMtg(1);
                } else if (mode != old) {
                    ActivateMode(mode, true);
                    DeactivateMode(old, true);
                    co_await SetAllSpMtg();
                    co_await SetAllHpMtg();
                }
                if (IsAiCapable()) {
                    RegSwichControl();
                    co_await CheckDeviceAndAISpeechEnhanceSet();
                }
            }
        } catch (...) {
        }
    }
    m_bMicDeviceChange = m_bSpeakerDeviceChange = true;
}

IAsyncAction MainPage_MTG::mtg_RoomCorrection_switch_Click_Body() {
    auto self = shared_from_this();
    if (!(m_uFunction & ENABLE_REN_RC)) co_return;
    // The stored mode stays; the request carries the room-corrected variant.
    m_bRC = IsChecked(mtg_RoomCorrection_switch);
    co_await SetAllSpMtg();
    if (m_MicGen >= 2) co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTG::mtg_ADV_switch_Click_Body() {
    auto self = shared_from_this();
    if (!IsAdvCapable()) co_return;
    m_bAdv = IsChecked(mtg_ADV_switch);
    co_await SetAdvMtg();
    co_await SetAllSpMtg();
    co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTG::ToSpBtn_Click_Body() { return LeaveForTab(kSpeakerPageType); }

IAsyncAction MainPage_MTG::ToHpBtn_Click_Body() { return LeaveForTab(kHeadphonePageType); }

IAsyncAction MainPage_MTG::LeaveForTab(hstring target) {
    auto self = shared_from_this();
    {
        SemaphoreGuard guard(m_SemaphoreRec);
        co_await m_SemaphoreRec.WaitAsync();
        guard.Held();
        try {
            if (RecState == eRec) {
                // The recording ends and its file is gone before the page leaves: the deletion
                // runs on the pool and needs nothing of this thread, so waiting for it is safe.
                DeleteAudioGraphRec();
                FileDeleteAndWait();
            } else if (RecState == ePlay) {
                FeedbackPlayToStop();
            }
            if (MicDeviceControl) {
                if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
                BtnActionRecOn();
                StopCount = -1;
            }
        } catch (...) {
            SetAllControlState(false);
            co_return;
        }
    }
    NavigateFields fields;
    FillNavigateFields(fields, false);
    // A page that is not registered takes the frame's navigation-failure path.
    const auto* entry = kit::FindPage(target);
    NavigateFrame(target, entry ? entry->boxParam(fields, m_bBeamforming) : IInspectable(nullptr));
}

}  // namespace MarlowSyStore
