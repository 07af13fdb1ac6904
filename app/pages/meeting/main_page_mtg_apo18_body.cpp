// MainPage_MTGAPO18's bodies: start-up's Current, the poll (no semaphore), the switches, the mode
// buttons, the device choice and the drawing of its layers and layout. The readers, writers and
// the steps the meeting pages share are the base's (meeting_apo_page.inl).
#include "main_page_mtg_apo18.h"
#include "meeting_apo_page_detail.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using namespace meeting_apo_page_detail;

// ---- Start-up ------------------------------------------------------------------------------------------

std::shared_ptr<MainPage_MTGAPO18> MainPage_MTGAPO18::Current() {
    return std::dynamic_pointer_cast<MainPage_MTGAPO18>(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO18));
}

IAsyncAction MainPage_MTGAPO18::BeforeDeviceAccess() {
    MeetingPageCurrent::Set(MeetingPageClass::MainPage_MTGAPO18, std::static_pointer_cast<MainPage_MTGAPO18>(shared_from_this()));
    co_return;
}

// ---- The poll ------------------------------------------------------------------------------------------
// The frame runs the tick (its guard, the first tick's readings, a failure that stops the poll
// until the next visit); clicks may run between its awaits.

IAsyncAction MainPage_MTGAPO18::ReadCapabilities() { return ReadOneTimeSettings(); }
IAsyncAction MainPage_MTGAPO18::PollReads() { return ReadEveryTickSettings(); }

// ---- The switches and the device choice -----------------------------------------------------------------

IAsyncAction MainPage_MTGAPO18::mtg_auto_term_switch_Click_Body() { return AutoExitSwitchClicked(); }
IAsyncAction MainPage_MTGAPO18::mtg_RoomCorrection_switch_Click_Body() { return RoomCorrectionSwitchClicked(); }
IAsyncAction MainPage_MTGAPO18::mtg_ADV_switch_Click_Body() { return AdvSwitchClicked(); }
IAsyncAction MainPage_MTGAPO18::mtg_KeyCancel_term_switch_Click_Body() { return KeyCancelSwitchSent(); }
IAsyncAction MainPage_MTGAPO18::mtg_deviceSP_term_switch_Click_Body() { return FollowDefaultSwitchTurned(true); }
IAsyncAction MainPage_MTGAPO18::mtg_deviceMIC_term_switch_Click_Body() { return FollowDefaultSwitchTurned(false); }
IAsyncAction MainPage_MTGAPO18::ComboBox_SelectionChangedSpeaker_Body() { return SendSelectedDevice(true); }
IAsyncAction MainPage_MTGAPO18::ComboBox_SelectionChangedMic_Body() { return SendSelectedDevice(false); }

// ---- Mode buttons ------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO18::PowerOffRbtn_Click_Body() {
    auto self = PageOf(*this);
    if (!m_bIsMeetingMode) co_return;
    co_await PowerOffBegin();
    co_await PowerOffEnd();
}

IAsyncAction MainPage_MTGAPO18::PersonalRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, false); }
IAsyncAction MainPage_MTGAPO18::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, false); }
IAsyncAction MainPage_MTGAPO18::HeadphoneRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, true); }

IAsyncAction MainPage_MTGAPO18::ModeButton(std::uint32_t target, bool headphoneButton) {
    auto self = PageOf(*this);
    const bool full = IsHeadphoneCapable();
    // With the headphone capability the headphone button chooses while headphones are plugged,
    // Personal and Multi while they are not; without it the headphone button does nothing.
    if (full ? (headphoneButton ? m_uHeadphone != HEADPHONE_ON : m_uHeadphone != HEADPHONE_OFF) : headphoneButton) co_return;
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) Need(s).IsEnabled(true);
    if (full) co_await SetKeyCancelMtg(SwitchOn(mtg_KeyCancel_term_switch));
    co_await EnterMode(target, !full);
}

// ---- Drawing ---------------------------------------------------------------------------------------------

namespace main_page_mtg_apo18_body_detail {

// One of the two mode buttons from its six visibilities. In the surround presentation its surround
// layers are drawn and its meeting layers collapsed but for the disable layer, which keeps the
// visibility it has; in the meeting presentation the reverse, with the disable layer standing for
// the off layer while `disabledOff`.
void DrawModeButton(ModeLayers const& meeting, ModeLayers const& surround, bool surroundShown, bool disabledOff, bool on, bool off,
                    bool hl, bool poff, bool nameOn, bool namePoff) {
    ModeLayers shown = surroundShown ? surround : meeting;
    ModeLayers hidden = surroundShown ? meeting : surround;
    if (surroundShown) hidden.disable = nullptr;
    HideLayers(hidden);
    Show(shown.on, on);
    Show(shown.off, off && !(disabledOff && shown.disable));
    if (shown.disable) Show(shown.disable, off && disabledOff);
    Show(shown.hl, hl);
    Show(shown.poff, poff);
    Show(shown.nameOn, nameOn);
    Show(shown.namePoff, namePoff);
}

}  // namespace main_page_mtg_apo18_body_detail

void MainPage_MTGAPO18::setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    main_page_mtg_apo18_body_detail::DrawModeButton(
        {btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff, btn_mtg_personal_disable,
         img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff},
        {btn_srnd_bgm_on, btn_srnd_bgm_off, btn_srnd_bgm_hilight, btn_srnd_bgm_poff, nullptr, img_name_srnd_bgm_on, img_name_srnd_bgm_poff},
        m_bIsSurroundModeOverMeetingTab, IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF, on, off, hl, poff, nameOn, namePoff);
}

void MainPage_MTGAPO18::setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    main_page_mtg_apo18_body_detail::DrawModeButton(
        {btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff, btn_mtg_multi_disable, img_name_mtg_multi_on,
         img_name_mtg_multi_poff},
        {btn_srnd_voice_on, btn_srnd_voice_off, btn_srnd_voice_hilight, btn_srnd_voice_poff, nullptr, img_name_srnd_voice_on,
         img_name_srnd_voice_poff},
        m_bIsSurroundModeOverMeetingTab, IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF, on, off, hl, poff, nameOn, namePoff);
}

void MainPage_MTGAPO18::setVisibilityRadioBtnHeadphone(bool on, bool off, bool hl, bool, bool, bool) {
    // Its off look: the off layer only while plugged headphones can be chosen, else the disable one.
    const bool usable = IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF;
    Show(btn_mtg_Headphone_on, on);
    Show(btn_mtg_Headphone_hilight, hl);
    Show(btn_mtg_Headphone_off, off && usable);
    Show(btn_mtg_Headphone_disable, off && !usable);
}

void MainPage_MTGAPO18::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPageBase::SwitchImages(control, state, true); break;
        case eOffBtn:
            Show(btn_mtg_off_on, on);
            Show(btn_mtg_off_off, off);
            Show(btn_mtg_off_hilight, hl);
            break;
        case ePersonalBtn: setVisibilityRadioBtnPersonal(on, off, hl, poff, !poff, poff); break;
        case eMultiBtn: setVisibilityRadioBtnMulti(on, off, hl, poff, !poff, poff); break;
        case eHeadphoneBtn: setVisibilityRadioBtnHeadphone(on, off, hl); break;
        default: break;
    }
}

IAsyncAction MainPage_MTGAPO18::ChanegeSurroundModeUI_Body() {
    auto self = PageOf(*this);
    SwitchImages(ePersonalBtn, Highlighted(ePersonalBtn) ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, Highlighted(eMultiBtn) ? eOffHl : eOff, true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{label_mtg_off, label_mtg_personal, label_mtg_multi, mtg_fixed_text_1,
                                                             mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{label_srnd_off, label_srnd_bgm, label_srnd_voice}) Show(e, surround);
    if (surround) {
        // Sent only when the page still holds the tunnel of an earlier visit.
        co_await SetAutoExitMtg(false);
        Need(mtg_auto_term_switch).IsChecked(false);
    }
    const bool rc = (m_uFunction & ENABLE_REN_RC) && (!surround || m_MicGen >= 0);
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_RoomCorrection_text, mtg_RoomCorrection_switch}) Show(e, rc);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextADV, mtg_ADV_switch, btn_mtg_Headphone, img_name_mtg_Headphone,
                                                             label_HeadPhone_off, HeadphoneRbtn})
        Show(e, IsHeadphoneCapable());
    for (auto const& e : std::initializer_list<UIElementPtr>{TextBox_MeetingTitle, TextBox_MeetingTitle2, TextSound, TextSpeaker,
                                                             comboBoxSpeaker, TextMic, comboBoxMic})
        Show(e, IsDeviceLayout() && !m_snap);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextKeyCancel, mtg_KeyCancel_term_switch}) Show(e, IsAutoMuteCapable());
    // The first tick reads the switch's state from the driver.
    Need(mtg_KeyCancel_term_switch).IsChecked(false);
}

}  // namespace MarlowSyStore
