// MainPage_MTGAPO20's bodies: the poll under the page semaphore, every reader and writer, the
// stored devices, the mode buttons, the device choice, the beamforming follow-up and the drawing
// of the mode buttons and tabs.
#include "endpoint_keys.h"
#include "main_page_mtg_apo20.h"
#include "meeting_apo_page.inl"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using namespace meeting_apo_page_detail;
using UIElementPtr = std::shared_ptr<xaml::UIElement>;
using Code = winrt::Windows::Devices::Custom::IOControlCode;

// ---- The poll ------------------------------------------------------------------------------------------
// The frame runs the tick: the guard, TickEnter (the semaphore), the first tick's reads, the
// reads of every tick, and TickLeave however the tick ended (a failing tick never keeps the
// semaphore from the mode buttons); a failure ends it through SetAllControlState(false).

IAsyncAction MainPage_MTGAPO20::TickEnter() {
    auto self = PageOf(*this);
    co_await m_SemaphoreUI.WaitAsync();
    m_TickHoldsSemaphore = true;
}

void MainPage_MTGAPO20::TickLeave() {
    if (!m_TickHoldsSemaphore) return;
    m_TickHoldsSemaphore = false;
    m_SemaphoreUI.Release();
}

IAsyncAction MainPage_MTGAPO20::ReadCapabilities() {
    auto self = PageOf(*this);
    co_await ReadOneTimeSettings();
    if (IsBeamformingPage()) {
        co_await GetBeamformingMtg();
        if (IsHeadphoneCapable()) {
            co_await GetHeadphoneMtg();
            m_uTempHeadphone = m_uHeadphone;
        }
    }
}

IAsyncAction MainPage_MTGAPO20::PollReads() {
    auto self = PageOf(*this);
    co_await ReadEveryTickSettings();

    if (!IsBeamformingPage()) co_return;
    if (!m_bIsMeetingMode) {
        if (m_bBeamforming) co_await SetBeamformingMtg(false);
        m_uTempMode = eMeetingModeEnd;
        co_return;
    }
    const std::uint32_t now = m_LockedRegAllParams().Mode;
    if (m_uHeadphone == m_uTempHeadphone && now == m_uTempMode) co_return;
    if (m_uHeadphone == HEADPHONE_ON) CheckDeviceAndBeamformingSet();
    else if (IsMultiMode(now)) co_await SetBeamformingMtg(false);
    else if (IsPersonalMode(now)) CheckDeviceAndBeamformingSet();
    m_uTempHeadphone = m_uHeadphone;
    m_uTempMode = now;
}

// ---- Devices and beamforming -------------------------------------------------------------------------

MeetingDeviceView MainPage_MTGAPO20::DeviceView() {
    MeetingDeviceView view;
    view.kind = MeetingPageKind::Apo20;
    view.page = std::static_pointer_cast<SettingsPageBase>(shared_from_this());
    view.mic = {comboBoxMic, mtg_deviceMIC_term_switch, resultCollectionMic};
    view.speaker = {comboBoxSpeaker, mtg_deviceSP_term_switch, resultCollectionSpeaker};
    MainPage_MTGAPO20* page = this;
    view.beamformingCheck = [page] { page->CheckDeviceAndBeamformingSet(); };
    return view;
}

IAsyncAction MainPage_MTGAPO20::NotifyMic(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), false, status); }
IAsyncAction MainPage_MTGAPO20::NotifySpeaker(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), true, status); }

IAsyncAction MainPage_MTGAPO20::CheckDeviceAndBeamformingSet_Body() {
    auto self = PageOf(*this);
    if (!IsBeamformingPage()) co_return;
    const BeamformingInputs in = ReadBeamformingInputs(DeviceView().mic, mtg_KeyCancel_term_switch.get(), m_LockedRegAllParams().Mode, m_uHeadphone);
    const BeamformingDecision decision = DecideBeamforming(in);
    if (decision.setPageFlag) m_bBeamforming = decision.value;
    if (decision.send) co_await SetBeamformingMtg(decision.value);
}

IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedMic_Body() {
    auto self = PageOf(*this);
    if (Need(mtg_deviceMIC_term_switch).IsChecked() != false) co_return;
    co_await SendSelectedDevice(false);
    auto& combo = Need(comboBoxMic);
    const auto device = EntryDevice(combo.SelectedItem());
    if (!IsBeamformingPage()) co_return;
    const std::u16string name = device ? std::u16string(device.Name()) : std::u16string(combo.PlaceholderText());
    if (!IsBuiltInMicName(name)) {
        co_await SetBeamformingMtg(false);
        co_return;
    }
    m_bBeamforming = true;
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (!m_bIsMeetingMode) co_await SetBeamformingMtg(false);
    else if (m_uHeadphone == HEADPHONE_ON) co_await SetBeamformingMtg(SwitchOn(mtg_KeyCancel_term_switch));
    else if (mode == eMultiRC) co_await SetBeamformingMtg(false);
    else if (mode == eSingleRC) co_await SetBeamformingMtg(SwitchOn(mtg_KeyCancel_term_switch));
}

IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedSpeaker_Body() { return SendSelectedDevice(true); }

// ---- Mode buttons ------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO20::PowerOffRbtn_Click_Body() {
    auto self = PageOf(*this);
    if (!m_bIsMeetingMode) co_return;
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    co_await PowerOffBegin();
    if (IsBeamformingPage()) co_await SetBeamformingMtg(false);
    co_await PowerOffEnd();
}

IAsyncAction MainPage_MTGAPO20::PersonalRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, false);
}

IAsyncAction MainPage_MTGAPO20::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, true, false); }

IAsyncAction MainPage_MTGAPO20::HeadphoneRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, true);
}

IAsyncAction MainPage_MTGAPO20::ModeButton(std::uint32_t n, bool multi, bool headphoneButton) {
    auto self = PageOf(*this);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    const bool spCapable = IsHeadphoneCapable();
    // Headphone mode is Personal chosen while headphones are the output; Personal and Multi are
    // the speaker's.
    if (headphoneButton ? !(spCapable && m_uHeadphone == HEADPHONE_ON) : (spCapable && m_uHeadphone != HEADPHONE_OFF)) co_return;

    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) Need(s).IsEnabled(true);
    if (spCapable) {
        co_await SetKeyCancelMtg(SwitchOn(mtg_KeyCancel_term_switch));
        if (IsBeamformingPage()) {
            if (multi) co_await SetBeamformingMtg(false);
            else CheckDeviceAndBeamformingSet();
        }
    }
    co_await EnterMode(n, !spCapable);
}

// ---- Drawing -------------------------------------------------------------------------------------------------

void MainPage_MTGAPO20::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    const bool headphoneLook = IsHeadphoneCapable();
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    const ModeLayers personal{btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff,
                              btn_mtg_personal_disable, img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff};
    const ModeLayers bgm{btn_srnd_bgm_on, btn_srnd_bgm_off, btn_srnd_bgm_hilight, btn_srnd_bgm_poff,
                         nullptr, img_name_srnd_bgm_on, img_name_srnd_bgm_poff};
    const ModeLayers multi{btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff,
                           btn_mtg_multi_disable, img_name_mtg_multi_on, img_name_mtg_multi_poff};
    const ModeLayers voice{btn_srnd_voice_on, btn_srnd_voice_off, btn_srnd_voice_hilight, btn_srnd_voice_poff,
                           nullptr, img_name_srnd_voice_on, img_name_srnd_voice_poff};
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPageBase::SwitchImages(control, state, true); break;
        case eOffBtn:
            DrawLayers({btn_mtg_off_on, btn_mtg_off_off, btn_mtg_off_hilight, btn_mtg_off_poff, nullptr, img_name_mtg_off_on,
                        img_name_mtg_off_poff},
                       state, false);
            break;
        case ePersonalBtn:
        case eMultiBtn: {
            const bool isPersonal = control == ePersonalBtn;
            HideLayers(surround ? (isPersonal ? personal : multi) : (isPersonal ? bgm : voice));
            // With headphones as the output a headphone-capable page shows them unavailable.
            DrawLayers(surround ? (isPersonal ? bgm : voice) : (isPersonal ? personal : multi), state,
                       !surround && headphoneLook && m_uHeadphone != HEADPHONE_OFF);
            break;
        }
        case eHeadphoneBtn:
            DrawLayers({btn_mtg_Headphone_on, btn_mtg_Headphone_off, btn_mtg_Headphone_hilight, btn_mtg_Headphone_poff,
                        btn_mtg_Headphone_disable, img_name_Headphone_off_on, nullptr},
                       state, headphoneLook && m_uHeadphone == HEADPHONE_OFF);
            break;
        default: break;
    }
}

IAsyncAction MainPage_MTGAPO20::ChanegeSurroundModeUI_Body() {
    auto self = PageOf(*this);
    SwitchImages(ePersonalBtn, Highlighted(ePersonalBtn) ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, Highlighted(eMultiBtn) ? eOffHl : eOff, true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{label_mtg_off, label_mtg_personal, label_mtg_multi, mtg_fixed_text_1,
                                                             mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{label_srnd_off, label_srnd_bgm, label_srnd_voice}) Show(e, surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_RoomCorrection_text, mtg_RoomCorrection_switch})
        Show(e, (m_uFunction & ENABLE_REN_RC) != 0);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextADV, mtg_ADV_switch, btn_mtg_Headphone, HeadphoneRbtn,
                                                             img_name_mtg_Headphone, label_HeadPhone_off})
        Show(e, IsHeadphoneCapable());
    for (auto const& e : std::initializer_list<UIElementPtr>{TextBox_MeetingTitle, TextBox_MeetingTitle2, TextSound, TextSpeaker,
                                                             comboBoxSpeaker, TextMic, comboBoxMic})
        Show(e, IsDeviceLayout() && !m_snap);
    if (surround) {
        co_await SetAutoExitMtg(false);
        Need(mtg_auto_term_switch).IsChecked(false);
    } else {
        for (auto const& e : {label_mtg_personal2, label_mtg_multi2, label_HeadPhone_off2}) Show(e, true);
        for (auto const& e : {label_mtg_personal, label_mtg_multi, label_HeadPhone_off}) Show(e, false);
    }
    m_bBeamforming = false;
}

}  // namespace MarlowSyStore
