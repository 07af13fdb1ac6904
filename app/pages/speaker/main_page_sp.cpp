/*
 * Builds the speaker page, steers its navigation and draws its state. Create loads the markup and
 * publishes the instance; each visit then resets the visit state and starts from an empty record
 * with the effect drawn off. ApplyDrvGeneration turns the driver generation and the microphone
 * words into flags, which later decide the visual state, the tab images and the list of input
 * controls. Drawing reads the stored record and the meeting flag and passes through SwitchImages,
 * which holds back unforced drawing during the first call. A failed navigation or setup disables
 * the page's controls instead of throwing.
 */
#include "main_page_sp.h"

#include "main_page_hp.h"
#include "soundry_sso.h"
#include "winrt/devices.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using effect_page::Show;

namespace main_page_sp_detail {

// A weak pointer, so remembering the page does not keep it alive; the static is constructed at the
// first call.
std::weak_ptr<MainPage_SP>& CurrentPage() {
    static std::weak_ptr<MainPage_SP> page;
    return page;
}

// The image key of each mode button.
constexpr const char* kModeKeys[eAudioModeEnd] = {"music", "tv", "cinema", "live", "sports"};

}  // namespace main_page_sp_detail

using namespace main_page_sp_detail;

// ---- Construction and markup -------------------------------------------------------------------

MainPage_SP::MainPage_SP() : SettingsPage(ConnectionSlot::MainPage_SP) {}

// The page is owned by a shared pointer before its markup loads, because shared_from_this works
// only then. It becomes the current page last: if loading throws, Current() still gives the
// earlier one.
std::shared_ptr<MainPage_SP> MainPage_SP::Create() {
    auto page = std::make_shared<MainPage_SP>();
    page->InitializeComponent();
    CurrentPage() = page;
    return page;
}

void MainPage_SP::Register() { kit::RegisterPage(kit::EntryOf<MainPage_SP>(), [] { return Create(); }); }

// Null before the first Create and after the last created page has been destroyed.
std::shared_ptr<MainPage_SP> MainPage_SP::Current() { return CurrentPage().lock(); }

void MainPage_SP::InitializeComponent() { kit::LoadMarkup(*this, _contentLoaded, kMarkupUri); }

void MainPage_SP::Connect(std::int32_t connectionId, IInspectable const& target) {
    // Built once for all instances. The rows come from the same .def list that declares the
    // element fields in the class, so an element added there gets both its field and its row.
    static const kit::ConnectRow<MainPage_SP> kRows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_sp_elements.def"
    };
    // Id 1 is the page itself; the other ids are looked up in the table and stored or wired from
    // there.
    if (connectionId == 1) ConnectRoot();
    else kit::ConnectByTable<MainPage_SP>(kRows, *this, connectionId, target);
    _contentLoaded = true;
}

// ---- The bridge connection ------------------------------------------------------------------------

void MainPage_SP::SetApp_Connection(AppServiceCustomDevice::AppServiceConnection const& connection) {
    BridgeConnection::SetApp_Connection(connection);
}
IAsyncAction MainPage_SP::WaitForConnectionAsync() { return BridgeConnection::WaitForConnectionAsync(); }
IAsyncAction MainPage_SP::ConnectionErrorMessageDialog() { return BridgeConnection::ConnectionErrorMessageDialog(); }
IAsyncAction MainPage_SP::AppBridge_Exit() { return BridgeConnection::AppBridge_Exit(); }

// ---- Navigation --------------------------------------------------------------------------------------

void MainPage_SP::ResetOnNavigation() {
    m_asReset = AsyncStatus::Completed;
    m_bSwitchHeadphonesMode = false;
    m_uiFirstHeadphonesMode = m_uiHeadphonesMode = eSpeakerMode;
    m_bIsSnapped = false;
    // Chosen for FollowAvailability: starting from available, a first read that finds the effect
    // unavailable counts as a change, and with SetBackup false that change saves the power word
    // instead of restoring one.
    OldEffect = true;
    Backup_IsPowerOn = 0;
    SetBackup = false;
}

void MainPage_SP::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    const auto* param = try_unbox<NavigateParam<MainPage_SP>>(e.Parameter());
    const bool headphones = param && param->bHeadphonesMode;
    // Resets, the copies and the generation (or the shell's boolean), then Initialize started.
    SettingsPage::OnNavigatedTo(e);
    if (param) {
        // Set after the base call, whose resets put the mode back to eSpeakerMode. A parameter
        // with bHeadphonesMode true gives eSpeakerMode, one with false gives eHeadphonesModeOn.
        m_uiHeadphonesMode = headphones ? eSpeakerMode : eHeadphonesModeOn;
        m_bIsOnNavigate = true;
    }
}

void MainPage_SP::OnOtherParameter(IInspectable const& parameter) {
    // The shell's one navigation here passes true.
    const bool* value = try_unbox<bool>(parameter);
    // A parameter that is not a boolean counts as true for the mode but does not start the
    // watchers.
    m_uiHeadphonesMode = value && !*value ? eHeadphonesModeOn : eSpeakerMode;
    if (value) StartWatchers();
}

void MainPage_SP::StartWatchers() {
    using Windows::Devices::Enumeration::DeviceClass;
    using Windows::Devices::Enumeration::DeviceInformation;
    // The helpers stay with the page, so a later visit finds them set and starts no second watcher
    // for the same device class.
    if (!deviceWatcherHelperSpeaker) {
        deviceWatcherHelperSpeaker = std::make_unique<DeviceWatcherHelper>(resultCollectionSpeaker, Dispatcher(), true);
        deviceWatcherHelperSpeaker->StartWatcher(DeviceInformation::CreateWatcher(DeviceClass::AudioRender));
    }
    if (!deviceWatcherHelperMic) {
        deviceWatcherHelperMic = std::make_unique<DeviceWatcherHelper>(resultCollectionMic, Dispatcher(), false);
        deviceWatcherHelperMic->StartWatcher(DeviceInformation::CreateWatcher(DeviceClass::AudioCapture));
    }
}

void MainPage_SP::InitArrangeCtrls() {
    // The empty record has mode Music, zero levels and power 0. It must be stored first, since the
    // drawing that AwaitFirstRecord starts reads the mode from it.
    m_LockedRegAllParams(RegAllParameters{});
    for (std::int32_t button = eMusicBtn; button <= eSportsBtn; ++button) SwitchImages(button, ePOff, false);
    effect_page::AwaitFirstRecord(*this);
    // This runs again on later visits, while the handlers stay on the button; without the flag
    // each visit would add another pair.
    if (!m_PressReleaseRegistered) {
        m_PressReleaseRegistered = true;
        RegisterPressRelease(ResetBtn, eResetBtn);
    }
}

IAsyncAction MainPage_SP::BeforeDeviceAccess() { return WaitForConnectionAsync(); }

// A refused navigation and a thrown one end alike: the controls are disabled and the result is
// false.
bool MainPage_SP::GoToHeadphonePage(bool bHeadphonesMode) {
    try {
        if (NavigateToPage<MainPage_HP>(bHeadphonesMode)) return true;
    } catch (...) {
    }
    SetAllControlState(false);
    return false;
}

void MainPage_SP::GoToMeetingPage() {
    try {
        // True asks for the whole microphone word to be 1 before the APO18 page is chosen.
        const hstring target = effect_page::ChooseMeetingPage(m_uFunction, m_uFunctionMic, true);
        NavigateFields fields;
        FillNavigateFields(fields, false);
        const auto* entry = kit::FindPage(target);
        // An unregistered page is still tried, with a null parameter; leaving it to NavigateFrame
        // to refuse ends in the disabling below.
        if (NavigateFrame(target, entry ? entry->boxParam(fields, m_bBeamforming) : nullptr)) return;
    } catch (...) {
    }
    SetAllControlState(false);
}

void MainPage_SP::SSOFrame(IInspectable const& value) {
    // The class name is compared before the cast. Null or another page clears the field, and the
    // checks on m_SSOFrame then skip the preset calls.
    m_SSOFrame = value && value.GetRuntimeClassName() == Soundry_SSO::kTypeName ? xaml::try_as<Soundry_SSO>(value) : nullptr;
}

// ---- Generation, size, display ---------------------------------------------------------------------

void MainPage_SP::ApplyDrvGeneration() {
    try {
        m_bIsSsoOn = m_DrvGen >= 7;
        // Generation 8 alone is not enough: with MicGen 0 and an empty microphone word the tab
        // stays hidden. A nonzero value in either one shows it.
        m_bIsMeetingOn = m_DrvGen >= 8 && !(m_MicGen == 0 && m_uFunctionMic == 0);
        m_bIsSurroundModeOverMeetingTab = m_DrvGen >= 9;
        const auto self = std::static_pointer_cast<xaml::FrameworkElement>(shared_from_this());
        if (!m_bIsSsoOn) {
            xaml::VisualStateManager::GoToState(self, u"HalfScreenSSOHide", false);
        } else {
            // Caught at the end of this method, so a missing frame disables the page.
            if (!SSO_Frame) throw hresult_error(E_POINTER, u"The page has no preset frame.");
            SSO_Frame->Navigate({Soundry_SSO::kTypeName}, box_value(kit::SsoNavigateParam{std::static_pointer_cast<xaml::Page>(self)}));
            xaml::VisualStateManager::GoToState(self, u"HalfScreen", false);
            if (m_SSOFrame) m_SSOFrame->ChangeVisualState(true);
        }
        Show(btn_tab_mtg, m_bIsMeetingOn);
        if (ToMtgBtn) ToMtgBtn->IsEnabled(m_bIsMeetingOn);
        // Forced, because SwitchImages would otherwise drop the drawing while m_bIsFirstCall is
        // set.
        if (m_bIsMeetingOn) SwitchImages(eMeetingBtn, eOff, true);
    } catch (...) {
        SetAllControlState(false);
    }
}

void MainPage_SP::Page_Loaded(IInspectable const& sender, RoutedEventArgs const& e) {
    SettingsPage::Page_Loaded(sender, e);
    // A page reached with a NavigateParam keeps its content visible while it loads.
    if (m_bIsOnNavigate) return;
    // The first visit shows its content once the first tick knows the driver.
    Show(CenteringVB, false);
    Show(CenteringCanvas, false);
    if (BackgroundGrid) BackgroundGrid->Height(kit::kDesignHeight);
}

void MainPage_SP::ShowPageContent() {
    Show(CenteringVB, true);
    Show(CenteringCanvas, true);
}

void MainPage_SP::FitBackground() {
    if (!BackgroundGrid) return;
    const double width = BackgroundGrid->Width();
    // An unset XAML width is NaN and leaves the height alone. Half the design width gives half the
    // design height; a width above the design width is held at the full design height.
    if (std::isfinite(width)) BackgroundGrid->Height(std::min(width * kit::kDesignHeight / kit::kDesignWidth, kit::kDesignHeight));
}

void MainPage_SP::Page_SizeChanged(IInspectable const&, xaml::SizeChangedEventArgs const& e) {
    m_bIsSnapped = false;
    kit::SizeChanged(*this, CenteringVB.get(), BackgroundGrid.get(), e, m_bIsSsoOn ? u"HalfScreen" : u"HalfScreenSSOHide");
    if (m_bIsSsoOn && m_SSOFrame) m_SSOFrame->ChangeVisualState(true);
    // Comes after the visual state has been chosen, so the mode buttons and the power toggle are
    // redrawn for the new layout.
    ChangeDisplayMode();
}

// ---- Drawing -------------------------------------------------------------------------------------------

std::vector<SettingsPageBase::UIElementPtr> MainPage_SP::InputControls() {
    std::vector<UIElementPtr> controls{PowerChkbx, MusicRbtn, TvRbtn, CinemaRbtn, LiveRbtn, SportsRbtn,
                                       AdvSlider, ClvSlider, S3dSlider, ResetBtn, ToHpBtn};
    // Listed only when the driver offers meetings, so that work on the whole list leaves the
    // button as ApplyDrvGeneration disabled it.
    if (m_bIsMeetingOn) controls.push_back(ToMtgBtn);
    return controls;
}

std::string MainPage_SP::ImagePrefix(std::int32_t control) const { return control == eResetBtn ? "btn_reset" : std::string{}; }

std::string MainPage_SP::TabPrefix(std::int32_t tab) const {
    return tab == eHeadphonesBtn ? "btn_tab_headphone" : SettingsPage::TabPrefix(tab);
}

// While the meeting mode runs, the speaker and headphone tabs report false whatever their own
// power is.
bool MainPage_SP::TabEffectRunning(std::int32_t tab) const {
    switch (tab) {
        case eSpeakerBtn: return m_LockedRegAllParams().IsPowerOn == 1 && !m_bIsMeetingMode;
        case eHeadphonesBtn: return m_bIsHpOn && !m_bIsMeetingMode;
        case eMeetingBtn: return m_bIsMeetingMode;
        default: return false;
    }
}

void MainPage_SP::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    if (control >= eMusicBtn && control <= eSportsBtn) {
        // Control 7 minus 5 gives index 2, so the images of btn_cinema are drawn. The button
        // numbers must therefore keep the order of kModeKeys.
        const std::string key = kModeKeys[control - eMusicBtn];
        effect_page::DrawSelectable(*this, "btn_" + key, key, key, state);
    } else if (control == ePowerBtn) {
        effect_page::DrawHalfPower(*this, state);
    } else {
        // The first-call check has been passed above, so the base is told to draw in any case.
        SettingsPage::SwitchImages(control, state, true);
    }
}

void MainPage_SP::setVisibilityTabBtnMeeting(bool a, bool b, bool c, bool d, bool e, bool f) {
    effect_page::ShowMeetingTab(*this, m_bIsSurroundModeOverMeetingTab, a, b, c, d, e, f);
}

void MainPage_SP::ChangePowerButtonEnabled(bool on) {
    using effect_page::Look;
    SwitchImages(eSpeakerBtn, Look(*this, eSpeakerBtn, true), false);
    SwitchImages(eHeadphonesBtn, Look(*this, eHeadphonesBtn, false), false);
    if (m_bIsMeetingOn) SwitchImages(eMeetingBtn, Look(*this, eMeetingBtn, false), false);
    // The meeting mode overrides `on`: the effect is drawn off and its controls are disabled even
    // when the caller passes true.
    const bool powered = on && !m_bIsMeetingMode;
    effect_page::DrawModes(*this, eMusicBtn, m_LockedRegAllParams().Mode, powered);
    SwitchImages(ePowerBtn, Look(*this, ePowerBtn, powered), false);
    // The power toggle and the tab buttons are left out, so the user can still switch the effect
    // on or leave the page while it is off.
    for (auto const& control : std::initializer_list<UIElementPtr>{MusicRbtn, TvRbtn, CinemaRbtn, LiveRbtn, SportsRbtn, AdvSlider,
                                                                   ClvSlider, S3dSlider, ResetBtn})
        if (control) control->IsEnabled(powered);
    for (auto const& image : std::initializer_list<UIElementPtr>{img_adv_slider_base_enable, img_clv_slider_base_enable,
                                                                 img_s3d_slider_base_enable, img_slider_strings_on})
        Show(image, powered);
    for (auto const& image : std::initializer_list<UIElementPtr>{img_adv_slider_base_disable, img_clv_slider_base_disable,
                                                                 img_s3d_slider_base_disable, img_slider_strings_poff})
        Show(image, !powered);
    // A pressed reset button keeps its eOn look, so a redraw in the middle of a press does not
    // show it released.
    if (!powered) SwitchImages(eResetBtn, ePOff, false);
    else if (ResetBtn && ResetBtn->IsPressed()) SwitchImages(eResetBtn, eOn, false);
    else SwitchImages(eResetBtn, effect_page::Look(*this, eResetBtn, false), false);
    if (PowerChkbx) PowerChkbx->IsChecked(powered);
    if (m_bIsSsoOn && m_SSOFrame) m_SSOFrame->ChangePowerState(powered);
}

}  // namespace MarlowSyStore
