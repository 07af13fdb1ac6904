/*
 * Builds the headphone page, takes it to the speaker and meeting pages, and draws its controls
 * from the record held in m_LockedRegAllParams. Create makes the page and then loads its markup;
 * OnNavigatedTo takes the headphones flag before the base class does its own part. A room click or
 * a slider move copies the record, changes the copy, stores it and then sends it, because the Set
 * requests read the stored record. Button images go through SwitchImages, which drops unforced
 * draws while m_bIsFirstCall is set, and ChangePowerButtonEnabled uses it to redraw the page for a
 * change of power or meeting mode.
 */
#include "main_page_hp.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using effect_page::Show;

namespace main_page_hp_detail {

// The image prefix, name key and border key of each exclusive button, from eHPType1Btn on.
struct ChoiceImages {
    const char* prefix;
    const char* name;
    // Differs from name only for the two rooms: proom beside privateroom, and lroom beside
    // livingroom.
    const char* border;
};
// The rows follow the control ids without a gap, because SwitchImages takes the row as control
// minus eHPType1Btn: eMusicBtn is 8, so row 8 - 4 = 4 holds the music names. Row 3 belongs to
// ePowerBtn, which is drawn another way; its nulls only keep the later rows in step.
constexpr ChoiceImages kChoiceImages[] = {
    {"btn_on_ear", "on_ear", "on_ear"}, {"btn_in_ear", "in_ear", "in_ear"}, {"btn_isp", "isp", "isp"}, {nullptr, nullptr, nullptr},
    {"btn_music", "music", "music"},    {"btn_tv", "tv", "tv"},             {"btn_cinema", "cinema", "cinema"},
    {"btn_live", "live", "live"},       {"btn_sports", "sports", "sports"}, {"btn_proom", "privateroom", "proom"},
    {"btn_lroom", "livingroom", "lroom"}};

}  // namespace main_page_hp_detail

using namespace main_page_hp_detail;

// ---- Construction and markup -------------------------------------------------------------------

MainPage_HP::MainPage_HP() : SettingsPage(ConnectionSlot::MainPage_HP) {}

// The markup is loaded after make_shared and not in the constructor, so that shared_from_this,
// which the awaiting handlers rely on, already has an owner.
std::shared_ptr<MainPage_HP> MainPage_HP::Create() {
    auto page = std::make_shared<MainPage_HP>();
    page->InitializeComponent();
    return page;
}

void MainPage_HP::Register() { kit::RegisterPage(kit::EntryOf<MainPage_HP>(), [] { return Create(); }); }

void MainPage_HP::InitializeComponent() { kit::LoadMarkup(*this, _contentLoaded, kMarkupUri); }

void MainPage_HP::Connect(std::int32_t connectionId, IInspectable const& target) {
    // The .def list is expanded here into table rows and in the class into fields, so one entry
    // there gives an element both its field and its connection.
    static const kit::ConnectRow<MainPage_HP> kRows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_hp_elements.def"
    };
    if (connectionId == 1) ConnectRoot();
    else kit::ConnectByTable<MainPage_HP>(kRows, *this, connectionId, target);
    _contentLoaded = true;
}

// ---- Navigation --------------------------------------------------------------------------------------

void MainPage_HP::ResetOnNavigation() {
    m_asReset = AsyncStatus::Completed;
    // Left true, this would make AfterPollReads go to the speaker page again after the next poll.
    m_bSwitchHeadphonesMode = false;
    OldEffect = true;
    Backup_IsPowerOn = 0;
    SetBackup = false;
    m_IsEffectOnSp = true;
}

void MainPage_HP::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    // A parameter of another type gives null here, and m_uiHeadphonesMode then keeps its value.
    const auto* param = try_unbox<NavigateParam<MainPage_HP>>(e.Parameter());
    // Here the flag maps the other way round than on the speaker page: true = following.
    if (param) m_uiHeadphonesMode = param->bHeadphonesMode ? eHeadphonesModeOn : eSpeakerMode;
    // Comes last, so that whatever the base class starts finds m_uiHeadphonesMode already set.
    SettingsPage::OnNavigatedTo(e);
}

// The flag is true when AfterPollReads leaves because the headphones went, and false for a click
// on the speaker tab. A navigation that throws ends like one that is refused:
// SetAllControlState(false) is called and the caller gets false.
bool MainPage_HP::GoToSpeakerPage(bool bHeadphonesMode) {
    try {
        if (NavigateToPage<MainPage_SP>(bHeadphonesMode)) return true;
    } catch (...) {
    }
    SetAllControlState(false);
    return false;
}

void MainPage_HP::GoToMeetingPage() {
    try {
        const hstring target = effect_page::ChooseMeetingPage(m_uFunction, m_uFunctionMic, false);
        NavigateFields fields;
        FillNavigateFields(fields, false);
        // A target that is not registered is still tried, with a null parameter.
        const auto* entry = kit::FindPage(target);
        if (NavigateFrame(target, entry ? entry->boxParam(fields, m_bBeamforming) : nullptr)) return;
    } catch (...) {
    }
    SetAllControlState(false);
}

void MainPage_HP::InitArrangeCtrls() {
    // Starts from the record's defaults: music, eProom, eHp with eType1, and both power words 0.
    m_LockedRegAllParams(RegAllParameters{});
    // ePowerBtn is 7 and so lies inside the range 4 to 14, but it is not one of the exclusive
    // choices and is stepped over.
    for (std::int32_t button = eHPType1Btn; button <= eLroomBtn; ++button)
        if (button != ePowerBtn) SwitchImages(button, ePOff, false);
    effect_page::AwaitFirstRecord(*this);
    // This method can run more than once, and a second registration would hook the same two
    // buttons again.
    if (!m_PressReleaseRegistered) {
        m_PressReleaseRegistered = true;
        RegisterPressRelease(ResetBtn, eResetBtn);
        RegisterPressRelease(ResetBtn_Isp, eResetBtn);
    }
}

void MainPage_HP::ApplyDrvGeneration() {
    try {
        m_bIsIspOn = m_DrvGen >= 6;
        // With m_DrvGen 8 the ISP mode and the meeting tab are there but the surround form of the
        // tab is not; 9 brings all three. m_MicGen and m_uFunctionMic both 0 take the meeting tab
        // away at any generation.
        m_bIsMeetingOn = m_DrvGen >= 8 && !(m_MicGen == 0 && m_uFunctionMic == 0);
        m_bIsSurroundModeOverMeetingTab = m_DrvGen >= 9;
        // A storyboard that runs or has filled keeps holding its values, so the hiding board is
        // stopped once ISP is available.
        if (!m_bIsIspOn) Begin(aHideIsp);
        else if (aHideIsp && aHideIsp->GetCurrentState() != xaml::ClockState::Stopped) aHideIsp->Stop();
        Show(btn_tab_mtg, m_bIsMeetingOn);
        if (ToMtgBtn) ToMtgBtn->IsEnabled(m_bIsMeetingOn);
        // Forced, so that the tab is drawn even while m_bIsFirstCall is set.
        if (m_bIsMeetingOn) SwitchImages(eMeetingBtn, eOff, true);
    } catch (...) {
        SetAllControlState(false);
    }
}

void MainPage_HP::Page_SizeChanged(IInspectable const&, xaml::SizeChangedEventArgs const& e) {
    kit::SizeChanged(*this, CenteringVB.get(), BackgroundGrid.get(), e, u"HalfScreen");
    ChangeDisplayMode();
}

// ---- Clicks on the page -------------------------------------------------------------------------------

void MainPage_HP::SelectRoom(std::uint32_t room) {
    RegAllParameters record = m_LockedRegAllParams();
    const std::uint32_t old = record.RoomSize;
    record.RoomSize = room;
    m_LockedRegAllParams(record);
    // A click on the room already in use ends here, with nothing drawn or sent.
    if (old == room) return;
    const std::int32_t clicked = room == eProom ? eProomBtn : eLroomBtn;
    const std::int32_t other = room == eProom ? eLroomBtn : eProomBtn;
    SwitchImages(clicked, Look(clicked, true), false);
    if (old == (room == eProom ? eLroom : eProom)) {
        SwitchImages(other, Look(other, false), false);
    } else {
        SwitchImages(eProomBtn, ePOff, false);
        SwitchImages(eLroomBtn, ePOff, false);
    }
    // Both rooms share one pair of sliders, so the new room's own levels have to be put into them.
    ShowIspLevels(record);
    // The fade word is 2 for a changed choice, 1 for a power change and 0 for a slider.
    SetIspParameters(2);
}

// ---- Sliders --------------------------------------------------------------------------------------------

void MainPage_HP::ChangeIspSliderValue(std::shared_ptr<xaml::Slider> const& slider, std::uint32_t stLevelIsp::*level, bool apply) {
    std::uint32_t value = 0;
    // A missing slider or a value that SliderWord refuses leaves the record as it was.
    if (!slider || !effect_page::SliderWord(slider->Value(), value)) return;
    RegAllParameters record = m_LockedRegAllParams();
    // Null when RoomSize is neither room; then nothing is stored or sent.
    stLevelIsp* levels = record.Room(record.RoomSize);
    if (!levels) return;
    levels->*level = value;
    m_LockedRegAllParams(record);
    if (apply) SetIspParameters(0);
}

// Shows the eProom levels for any size other than eLroom.
void MainPage_HP::ShowIspLevels(RegAllParameters const& record) {
    const stLevelIsp& levels = record.RoomSize == eLroom ? record.LroomLevel : record.ProomLevel;
    // Assigning Value raises ValueChanged. With the flags down the handlers store the value but do
    // not send it, so levels just read from the driver are not written straight back.
    m_bApplyVdIsp = m_bApplyAdvIsp = false;
    if (AdvSlider_Isp) AdvSlider_Isp->Value(levels.ADV);
    if (VdSlider_Isp) VdSlider_Isp->Value(levels.VD);
    m_bApplyVdIsp = m_bApplyAdvIsp = true;
}

// ---- Drawing -------------------------------------------------------------------------------------------

std::vector<SettingsPageBase::UIElementPtr> MainPage_HP::InputControls() {
    return {PowerChkbx, Type1Rbtn, Type2Rbtn,   IspRbtn,   MusicRbtn,     TvRbtn,       CinemaRbtn, LiveRbtn, SportsRbtn,
            ProomRbtn,  LroomRbtn, AdvSlider,   ClvSlider, S3dSlider,     AdvSlider_Isp, VdSlider_Isp, ResetBtn, ResetBtn_Isp};
}

std::string MainPage_HP::TabPrefix(std::int32_t tab) const {
    return tab == eHeadphonesBtn ? "btn_tab_headphone" : SettingsPage::TabPrefix(tab);
}

// Meeting mode outranks both effects: while it is on, the other two tabs report not running even
// if their power words are 1. In ISP mode only IsPowerOn_Isp counts, so IsPowerOn 1 with
// IsPowerOn_Isp 0 gives false.
bool MainPage_HP::TabEffectRunning(std::int32_t tab) const {
    const RegAllParameters record = m_LockedRegAllParams();
    switch (tab) {
        case eSpeakerBtn: return m_bIsSpOn && !m_bIsMeetingMode;
        case eHeadphonesBtn: return (m_bIsIspMode ? record.IsPowerOn_Isp : record.IsPowerOn) == 1 && !m_bIsMeetingMode;
        case eMeetingBtn: return m_bIsMeetingMode;
        default: return false;
    }
}

void MainPage_HP::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    if (control == ePowerBtn) {
        effect_page::DrawHalfPower(*this, state);
    } else if (control >= eHPType1Btn && control <= eLroomBtn) {
        auto const& images = kChoiceImages[control - eHPType1Btn];
        effect_page::DrawSelectable(*this, images.prefix, images.name, images.border, state);
    } else {
        // The first-call test has been passed by now, so the base class is told to draw in any
        // case.
        SettingsPage::SwitchImages(control, state, true);
    }
}

void MainPage_HP::setVisibilityTabBtnMeeting(bool a, bool b, bool c, bool d, bool e, bool f) {
    effect_page::ShowMeetingTab(*this, m_bIsSurroundModeOverMeetingTab, a, b, c, d, e, f);
}

void MainPage_HP::ChangePowerButtonEnabled(bool on) {
    SwitchImages(eSpeakerBtn, Look(eSpeakerBtn, false), false);
    SwitchImages(eHeadphonesBtn, Look(eHeadphonesBtn, true), false);
    if (m_bIsMeetingOn) SwitchImages(eMeetingBtn, Look(eMeetingBtn, false), false);
    const RegAllParameters record = m_LockedRegAllParams();
    // In meeting mode the page takes its off look whatever the caller asked for.
    const bool powered = on && !m_bIsMeetingMode;
    if (powered) {
        // Folds two fields into one of three choices: an HPMode other than eHp gives eHPIsp,
        // whatever HPType still holds.
        const std::uint32_t type = record.HPMode != eHp ? eHPIsp : record.HPType == eType1 ? eHPType1 : eHPType2;
        for (std::uint32_t t = eHPType1; t < eHPAllEnd; ++t) SwitchImages(eHPType1Btn + static_cast<std::int32_t>(t), Look(eHPType1Btn + static_cast<std::int32_t>(t), t == type), false);
        effect_page::DrawModes(*this, eMusicBtn, record.Mode, true);
        SwitchImages(eProomBtn, Look(eProomBtn, record.RoomSize == eProom), false);
        SwitchImages(eLroomBtn, Look(eLroomBtn, record.RoomSize == eLroom), false);
    } else {
        for (std::int32_t button = eHPType1Btn; button <= eLroomBtn; ++button)
            if (button != ePowerBtn) SwitchImages(button, ePOff, false);
    }
    SwitchImages(ePowerBtn, Look(ePowerBtn, powered), false);
    // PowerChkbx is left out on purpose: disabled along with the rest, it could not switch the
    // effect on again.
    for (auto const& control : std::initializer_list<UIElementPtr>{Type1Rbtn, Type2Rbtn, IspRbtn, MusicRbtn, TvRbtn, CinemaRbtn, LiveRbtn,
                                                                   SportsRbtn, ProomRbtn, LroomRbtn, AdvSlider, ClvSlider, S3dSlider,
                                                                   AdvSlider_Isp, VdSlider_Isp, ResetBtn, ResetBtn_Isp})
        if (control) control->IsEnabled(powered);
    for (auto const& image : std::initializer_list<UIElementPtr>{img_slider_strings_on, img_slider_isp_strings_on, img_adv_slider_base_enable,
                                                                 img_clv_slider_base_enable, img_s3d_slider_base_enable,
                                                                 img_adv_isp_slider_base_enable, img_vd_isp_slider_base_enable})
        Show(image, powered);
    for (auto const& image : std::initializer_list<UIElementPtr>{img_slider_strings_poff, img_slider_isp_strings_poff, img_adv_slider_base_disable,
                                                                 img_clv_slider_base_disable, img_s3d_slider_base_disable,
                                                                 img_adv_isp_slider_base_disable, img_vd_isp_slider_base_disable})
        Show(image, !powered);
    // Two buttons share the reset image, so only the one of the current mode decides whether it is
    // drawn as pressed.
    const auto& activeReset = record.HPMode == eHp ? ResetBtn : ResetBtn_Isp;
    if (!powered) SwitchImages(eResetBtn, ePOff, false);
    else SwitchImages(eResetBtn, activeReset && activeReset->IsPressed() ? eOn : Look(eResetBtn, false), false);
    if (PowerChkbx) PowerChkbx->IsChecked(powered);
}

}  // namespace MarlowSyStore
