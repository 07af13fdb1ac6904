// The shared wiring of the APO meeting pages; included by each page's source, which
// instantiates it for its class.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "meeting_apo_page.h"

namespace MarlowSyStore {

namespace meeting_apo_page_detail {

inline void ShowElement(std::shared_ptr<soundry::xaml::UIElement> const& element, bool visible) {
    if (element) element->Visibility(visible ? soundry::xaml::Visibility::Visible : soundry::xaml::Visibility::Collapsed);
}

// An element the wiring needs; a markup without it fails the caller instead of crashing.
template <class T>
T& Need(std::shared_ptr<T> const& element) {
    if (!element) throw winrt::hresult_error(E_POINTER, u"The page has no such element.");
    return *element;
}

inline constexpr const char16_t* kMuteTimeLabels[kMuteTimeChoices] = {
    u" 30秒", u" 40秒", u" 50秒", u" 1 分", u" 2 分", u" 3 分", u" 4 分", u" 5 分", u" 6 分", u" 7 分", u" 8 分", u" 9 分", u" 10 分"};
inline constexpr std::uint32_t kMuteTimeMs[kMuteTimeChoices] = {30000,  40000,  50000,  60000,  120000, 180000, 240000,
                                                                300000, 360000, 420000, 480000, 540000, 600000};

}  // namespace meeting_apo_page_detail

template <class Derived>
MeetingApoPage<Derived>::MeetingApoPage(ConnectionSlot slot)
    : Frame(slot),
      strMuteTime(std::begin(meeting_apo_page_detail::kMuteTimeLabels), std::end(meeting_apo_page_detail::kMuteTimeLabels)),
      uMuteCount(std::begin(meeting_apo_page_detail::kMuteTimeMs), std::end(meeting_apo_page_detail::kMuteTimeMs)) {}

template <class Derived>
std::shared_ptr<Derived> MeetingApoPage<Derived>::Create() {
    auto page = std::make_shared<Derived>();
    if constexpr (requires { Derived::kCurrentClass; }) MeetingPageCurrent::Set(Derived::kCurrentClass, page);
    page->InitializeComponent();
    return page;
}

template <class Derived>
void MeetingApoPage<Derived>::Register() {
    kit::RegisterPage(kit::EntryOf<Derived>(), [] { return Create(); });
}

template <class Derived>
void MeetingApoPage<Derived>::InitializeComponent() {
    kit::LoadMarkup(*this, _contentLoaded, Derived::kMarkupUri);
}

template <class Derived>
void MeetingApoPage<Derived>::Connect(std::int32_t connectionId, IInspectable const& target) {
    if (connectionId == 1) this->ConnectRoot();
    else kit::ConnectByTable<Derived>(Derived::ConnectRows(), Self(), connectionId, target);
    _contentLoaded = true;
}

namespace meeting_apo_page_detail {
inline winrt::Windows::Foundation::IAsyncOperation<bool> NothingSent() { co_return false; }
}  // namespace meeting_apo_page_detail

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::RecordedRequest(std::string call) {
    Placeholder(std::move(call));
    return meeting_apo_page_detail::NothingSent();
}

template <class Derived>
std::size_t MeetingApoPage<Derived>::PlaceholderCount(std::string_view call) const {
    return static_cast<std::size_t>(std::count(m_PlaceholderCalls.begin(), m_PlaceholderCalls.end(), call));
}

// ---- Navigation ----------------------------------------------------------------------------------------

template <class Derived>
void MeetingApoPage<Derived>::ResetOnNavigation() {
    m_bIsMeetingMode = m_bIsSurroundModeOverMeetingTab = m_bRC = m_snap = m_bAdv = false;
    this->m_bMute = false;
    Self().ResetVisit();
}

template <class Derived>
void MeetingApoPage<Derived>::OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) {
    if (const auto* param = winrt::try_unbox<NavigateParam<Derived>>(e.Parameter()))
        m_uiHeadphonesMode = param->bHeadphonesMode ? 0 : 1;
    Frame::OnNavigatedTo(e);
    InitializeUI();
    Self().AfterNavigatedTo();
}

template <class Derived>
void MeetingApoPage<Derived>::ApplyDrvGeneration() {
    try {
        m_bIsSurroundModeOverMeetingTab = this->m_DrvGen >= 9;
        Self().ChanegeSurroundModeUI();
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
void MeetingApoPage<Derived>::InitializeUI() {
    using meeting_apo_page_detail::Need;
    using meeting_apo_page_detail::ShowElement;
    Derived& page = Self();
    Need(page.comboBoxMic).ItemsSource(this->resultCollectionMic);
    Need(page.comboBoxSpeaker).ItemsSource(this->resultCollectionSpeaker);
    Need(page.mtg_auto_term_switch).IsChecked(false);
    for (auto const& s : {page.mtg_ADV_switch, page.mtg_RoomCorrection_switch}) {
        Need(s).IsChecked(true);
        s->IsEnabled(false);
    }
    Need(page.mtg_KeyCancel_term_switch).IsEnabled(false);
    // The headphone button starts unavailable; the first tick tells otherwise.
    ShowElement(page.btn_mtg_Headphone_on, false);
    ShowElement(page.btn_mtg_Headphone_hilight, false);
    ShowElement(page.btn_mtg_Headphone_off, false);
    ShowElement(page.btn_mtg_Headphone_disable, true);
    page.InitializeUIMore();
}

template <class Derived>
void MeetingApoPage<Derived>::NavigateTab(winrt::hstring const& pageType) {
    try {
        const auto* entry = kit::FindPage(pageType);
        if (!entry) throw winrt::hresult_error(E_FAIL, u"The page is not registered.");
        NavigateFields fields;
        this->FillNavigateFields(fields, false);
        if (!this->NavigateFrame(pageType, entry->boxParam(fields, this->m_bBeamforming)))
            throw winrt::hresult_error(E_FAIL, u"The navigation failed.");
    } catch (...) {
        this->SetAllControlState(false);
    }
}

// ---- Layout ----------------------------------------------------------------------------------------------

template <class Derived>
void MeetingApoPage<Derived>::Page_SizeChanged(IInspectable const&, soundry::xaml::SizeChangedEventArgs const& e) {
    Derived& page = Self();
    const double w = e.NewSize().Width, h = e.NewSize().Height;
    soundry::xaml::VisualStateManager::GoToState(std::static_pointer_cast<soundry::xaml::FrameworkElement>(this->shared_from_this()),
                                                 u"HalfScreen", false);
    const bool devices = IsDeviceLayout();
    if (!devices) {
        m_snap = false;
        if (this->m_DrvGen >= 8 && this->m_uFunction == 1) ChanegeFunctionUI();
        if ((this->m_MicGen == 0 && this->m_uFunction == 1) || this->m_DrvGen == 8) ChanegeFunctionUI();
    }
    kit::FitCentering(page.CenteringVB.get(), page.BackgroundGrid.get(), w, h,
                      devices ? Derived::kDeviceLayoutHeight : kit::kDesignHeight);
    ChangeDisplayMode();
    for (auto const& el : std::initializer_list<UIElementPtr>{page.TextBox_MeetingTitle, page.TextBox_MeetingTitle2, page.TextSound,
                                                              page.TextSpeaker, page.comboBoxSpeaker, page.TextMic, page.comboBoxMic})
        meeting_apo_page_detail::ShowElement(el, devices);
}

template <class Derived>
void MeetingApoPage<Derived>::SetRowOffsets(double autoText, double autoSwitch, double rcText, double rcSwitch) {
    Derived& page = Self();
    using meeting_apo_page_detail::Need;
    const std::pair<soundry::xaml::TranslateTransform*, double> rows[] = {
        {&Need(page.AutoTermText1TranslateTransform), autoText},
        {&Need(page.AutoTermSwtichTranslateTransform), autoSwitch},
        {&Need(page.RcTextTranslateTransform), rcText},
        {&Need(page.RcSwtichTranslateTransform), rcSwitch}};
    for (auto const& [transform, y] : rows) {
        transform->X(0);
        transform->Y(y);
    }
}

template <class Derived>
void MeetingApoPage<Derived>::ChanegeFunctionUI() {
    const std::int32_t drv = this->m_DrvGen, mic = this->m_MicGen;
    const std::uint32_t function = this->m_uFunction;
    if (m_snap) SetRowOffsets(0, 0, 0, 0);
    else if (mic == 0 && function == 0 && drv == 8) SetRowOffsets(-200, -206, -58, -67);
    else if (drv >= 8 && function == 1 && (mic == 0 || mic == 1)) SetRowOffsets(-127, -136, -58, -67);
    else if (drv >= 8 && function == 1 && mic == 2) SetRowOffsets(-99, -96, -50, -50);
}

template <class Derived>
void MeetingApoPage<Derived>::ChangeDisplayMode() {
    Derived& page = Self();
    const std::uint32_t mode = this->m_LockedRegAllParams().Mode;
    const auto notSelected = [&](std::int32_t button) {
        page.SwitchImages(button, m_bIsMeetingMode && Highlighted(button) ? eOffHl : eOff, false);
    };
    if (mode <= eMultiRC) {
        const bool personal = mode == ePersonal || mode == eSingleRC;
        page.ActivateMode(mode, m_bIsMeetingMode);
        notSelected(personal ? eMultiBtn : ePersonalBtn);
    } else {
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
    }
    if (Highlighted(eOffBtn)) page.SwitchImages(eOffBtn, m_bIsMeetingMode ? eOffHl : eOnHl, false);
    else page.SwitchImages(eOffBtn, m_bIsMeetingMode ? eOff : eOn, false);
}

template <class Derived>
std::vector<typename MeetingApoPage<Derived>::UIElementPtr> MeetingApoPage<Derived>::InputControls() {
    Derived& page = Self();
    return {page.PowerOffRbtn, page.PersonalRbtn, page.MultiRbtn};
}

template <class Derived>
std::string MeetingApoPage<Derived>::TabPrefix(std::int32_t tab) const {
    return tab == eHeadphonesBtn ? "btn_tab_headphone" : Frame::TabPrefix(tab);
}

// ---- Hover -----------------------------------------------------------------------------------------------
// The mode buttons: with the headphone-mode capability Personal and Multi react only while the
// headphones are not the output, the Headphone button only while they are.

template <class Derived>
void MeetingApoPage<Derived>::PowerOffRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eOffBtn;
    Self().SwitchImages(eOffBtn, m_bIsMeetingMode ? eOffHl : eOnHl, false);
}

template <class Derived>
void MeetingApoPage<Derived>::PowerOffRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eNon;
    Self().SwitchImages(eOffBtn, m_bIsMeetingMode ? eOff : eOn, false);
}

template <class Derived>
void MeetingApoPage<Derived>::PersonalRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 0) return;
    const std::uint32_t p = m_bRC ? eSingleRC : ePersonal;
    this->m_HighlightControl = ePersonalBtn;
    Self().SwitchImages(ePersonalBtn, this->m_LockedRegAllParams().Mode == p ? eOnHl : eOffHl, false);
}

template <class Derived>
void MeetingApoPage<Derived>::PersonalRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 0) return;
    const std::uint32_t p = m_bRC ? eSingleRC : ePersonal;
    this->m_HighlightControl = eNon;
    Self().SwitchImages(ePersonalBtn, m_bIsMeetingMode && this->m_LockedRegAllParams().Mode == p ? eOn : eOff, false);
}

template <class Derived>
void MeetingApoPage<Derived>::MultiRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 0) return;
    const std::uint32_t m = m_bRC ? eMultiRC : eMulti;
    this->m_HighlightControl = eMultiBtn;
    Self().SwitchImages(eMultiBtn, this->m_LockedRegAllParams().Mode == m ? eOnHl : eOffHl, false);
}

template <class Derived>
void MeetingApoPage<Derived>::MultiRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 0) return;
    const std::uint32_t m = m_bRC ? eMultiRC : eMulti;
    this->m_HighlightControl = eNon;
    Self().SwitchImages(eMultiBtn, m_bIsMeetingMode && this->m_LockedRegAllParams().Mode == m ? eOn : eOff, false);
}

template <class Derived>
void MeetingApoPage<Derived>::HeadphoneRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 1) return;
    this->m_HighlightControl = eHeadphoneBtn;
    Self().SwitchImages(eHeadphoneBtn, this->m_LockedRegAllParams().Mode == eMulti ? eOnHl : eOffHl, false);
}

template <class Derived>
void MeetingApoPage<Derived>::HeadphoneRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    if (IsHeadphoneCapable() && m_uHeadphone != 1) return;
    this->m_HighlightControl = eNon;
    Self().SwitchImages(eHeadphoneBtn, m_bIsMeetingMode ? eOn : eOff, false);
}

// The tabs: one of the tab's six images, none before the visit's first tick.

template <class Derived>
void MeetingApoPage<Derived>::ToSpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eSpeakerBtn;
    if (this->m_bIsFirstCall) return;
    const bool pon = m_bIsSpOn && !m_bIsMeetingMode;
    Self().setVisibilityTabBtnSpeaker(false, false, pon, false, false, !pon);
}

template <class Derived>
void MeetingApoPage<Derived>::ToSpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eNon;
    if (this->m_bIsFirstCall) return;
    const bool pon = m_bIsSpOn && !m_bIsMeetingMode;
    Self().setVisibilityTabBtnSpeaker(false, pon, false, false, !pon, false);
}

template <class Derived>
void MeetingApoPage<Derived>::ToHpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eHeadphonesBtn;
    if (this->m_bIsFirstCall) return;
    const bool pon = m_bIsHpOn && !m_bIsMeetingMode;
    Self().setVisibilityTabBtnHeadphones(false, false, pon, false, false, !pon);
}

template <class Derived>
void MeetingApoPage<Derived>::ToHpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eNon;
    if (this->m_bIsFirstCall) return;
    const bool pon = m_bIsHpOn && !m_bIsMeetingMode;
    Self().setVisibilityTabBtnHeadphones(false, pon, false, false, !pon, false);
}

template <class Derived>
void MeetingApoPage<Derived>::ToMtgBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eMeetingBtn;
    if (this->m_bIsFirstCall) return;
    Self().setVisibilityTabBtnMeeting(false, false, m_bIsMeetingMode, false, false, !m_bIsMeetingMode);
}

template <class Derived>
void MeetingApoPage<Derived>::ToMtgBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    this->m_HighlightControl = eNon;
    if (this->m_bIsFirstCall) return;
    Self().setVisibilityTabBtnMeeting(m_bIsMeetingMode, false, false, !m_bIsMeetingMode, false, false);
}

}  // namespace MarlowSyStore
