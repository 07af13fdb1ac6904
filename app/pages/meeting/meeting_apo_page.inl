// The shared wiring of the APO meeting pages; compiled once, by meeting_apo_page.cpp, which
// instantiates it for each page.
#pragma once

#include "meeting_apo_page_detail.h"

namespace MarlowSyStore {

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
    using meeting_apo_page_detail::Show;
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
    Show(page.btn_mtg_Headphone_on, false);
    Show(page.btn_mtg_Headphone_hilight, false);
    Show(page.btn_mtg_Headphone_off, false);
    Show(page.btn_mtg_Headphone_disable, true);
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
        meeting_apo_page_detail::Show(el, devices);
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

// ---- Readers -----------------------------------------------------------------------------------------------

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAdvMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_VOL_UNIFORM_MTG, nullptr, 4, nullptr, &m_IBufferOutputAdvMtg)) co_return;
        Need(Self().mtg_ADV_switch).IsChecked(AnswerWord(m_IBufferOutputAdvMtg) != 0);
        m_bAdv = Self().mtg_ADV_switch->IsChecked() == true;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
void MeetingApoPage<Derived>::ShowStoredDevice(bool speaker, std::u16string const& stored) {
    using meeting_apo_page_detail::Need;
    Derived& page = Self();
    auto& combo = Need(speaker ? page.comboBoxSpeaker : page.comboBoxMic);
    auto& follow = Need(speaker ? page.mtg_deviceSP_term_switch : page.mtg_deviceMIC_term_switch);
    if (stored.empty() || stored.front() == u'\0' || stored.find(u'{') == std::u16string::npos) {
        // No chosen endpoint: the page follows the Windows default.
        follow.IsChecked(true);
        combo.IsEnabled(false);
        const winrt::hstring id = DefaultEndpointId(speaker);
        if (id.empty()) return;
        const auto items = combo.current_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto device = EntryDevice(items[i]);
            if (!device || device.Id() != id) continue;
            // The default's name as the box's selected value (a page that says so) or its placeholder.
            if constexpr (requires { requires Derived::kDefaultNameAsSelectedValue; }) SetSelectedValue(combo, device.Name());
            else combo.PlaceholderText(device.Name());
            if (i < combo.current_items().size()) combo.SelectedIndex(static_cast<std::int32_t>(i));
            break;
        }
        return;
    }
    follow.IsChecked(false);
    combo.IsEnabled(true);
    const auto key = DriverEndpointKey(stored);
    if (!key) return;  // a text without its closing braces names no endpoint
    const DeviceCollection list = speaker ? this->resultCollectionSpeaker : this->resultCollectionMic;
    if (!list) return;
    for (std::uint32_t i = 0; i < list.Size(); ++i) {
        const auto device = EntryDevice(list.GetAt(i));
        if (!device) continue;
        const winrt::hstring id = device.Id();
        const auto core = PageEndpointKey(id);
        if (core && *core == *key) combo.SelectedItem(list.GetAt(i));  // every match: the last one stays
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetDriverSpeakerMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !(this->m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_SPK_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        // Only the bytes the answer delivered, at most the field's 520.
        ShowStoredDevice(true, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
        // dropped: the page stays enabled
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetDriverMicMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !(this->m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_MIC_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        ShowStoredDevice(false, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetMuteChangeMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        // The answer is not used.
        co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_MUTE_MTG, nullptr, 4, nullptr, &m_IBufferOutputMuteMtg);
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAutoMuteTimeMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !IsAutoMuteCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_LEVDET_MTG, nullptr, LevDet::kBytes, nullptr, &m_IBufferLevDetMtg))
            co_return;
        const auto block = LevDet::FromBytes({m_IBufferLevDetMtg.data(), m_IBufferLevDetMtg.Length()}, Conv);
        if (!block) throw winrt::hresult_error(E_BOUNDS, u"The level-detector block is too short.");
        m_stLevDet = *block;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetKeyCancelMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !IsAutoMuteCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg)) co_return;
        this->m_bKeyboard = AnswerWord(m_IBufferOutputKeyCancelMtg) == 1;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetKeyCancel_UI_Mtg(bool bFirst) {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !IsAutoMuteCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg))
            co_return;
        const std::uint32_t value = AnswerWord(m_IBufferOutputKeyCancelMtg);
        if (bFirst) Need(Self().mtg_KeyCancel_term_switch).IsChecked(value != 0);
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetHeadphoneMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(0), 8, &m_IBufferInputRLTKinfoMtg,
                                 &m_IBufferOutputRLTKinfoMtg))
            co_return;
        const std::uint32_t headphone = AnswerWord(m_IBufferOutputRLTKinfoMtg);
        if (headphone != m_uHeadphone) this->m_HighlightControl = eNon;
        m_uHeadphone = headphone == 1 ? HEADPHONE_ON : HEADPHONE_OFF;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAllParametersSP() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) {
        this->SetAllControlState(false);
        co_return;
    }
    try {
        co_await this->Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        if (this->m_bIsFailed) this->RecoverControls();
        m_bIsSpOn = m_IsEffectSp && AnswerWord(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAllParametersHP() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) {
        this->SetAllControlState(false);
        co_return;
    }
    try {
        co_await this->Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutputHP);
        const std::uint32_t power = AnswerWord(m_IBufferOutputHP, 68);
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutputHPMode)) co_return;
        if (AnswerWord(m_IBufferOutputHPMode) == 0) {
            m_bIsHpOn = m_IsEffectHp && power == 1;
            co_return;
        }
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutputIsp)) co_return;
        m_bIsHpOn = m_IsEffectHp && AnswerWord(m_IBufferOutputIsp, 20) == 1;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetLaunchedMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &m_IBufferOutputLaunchedMtg)) co_return;
        m_bIsMeetingMode = AnswerWord(m_IBufferOutputLaunchedMtg) == 1;
    } catch (...) {
        // dropped
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAllSpMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_SP_MTG, nullptr, 4, nullptr, &m_IBufferOutputSpMtg)) co_return;
        const std::uint32_t mode = AnswerWord(m_IBufferOutputSpMtg);
        if (mode == this->m_LockedRegAllParams().Mode) co_return;
        // A mode of 4 or more is kept as it came; no button shows it.
        this->m_LockedRegAllParams(MtgRegAllParameters{mode});
        if (IsPersonalMode(mode)) Need(Self().PersonalRbtn).IsChecked(true);
        else if (IsMultiMode(mode)) Need(Self().MultiRbtn).IsChecked(true);
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetAutoExitMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice()) co_return;
    try {
        const std::uint32_t since = m_AutoExitWrites.Mark();
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_EXIT_MTG, nullptr, 4, nullptr, &m_IBufferOutputAutoExitMtg)) co_return;
        if (m_AutoExitWrites.UnchangedSince(since))
            Need(Self().mtg_auto_term_switch).IsChecked(AnswerWord(m_IBufferOutputAutoExitMtg) != 0);
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetBeamformingMtg() {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        this->m_bBeamforming = AnswerWord(m_IBufferOutputBeamformingMtg) == 1;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::GetBeamforming_UI_Mtg(bool bFirst) {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!this->m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        const std::uint32_t value = AnswerWord(m_IBufferOutputBeamformingMtg);
        if (bFirst) this->m_bBeamforming = value != 0;
    } catch (...) {
        this->SetAllControlState(false);
    }
}

// ---- Writers -------------------------------------------------------------------------------------------------

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetModeMeeting(std::uint32_t inMtgMode) {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_MODE_MTG, inMtgMode,
                                             &m_IBufferInputModeMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetLaunchedMtg(std::uint32_t inMtgMode) {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, inMtgMode,
                                             &m_IBufferInputLaunchedMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetAllSpMtg() {
    std::uint32_t mode = this->m_LockedRegAllParams().Mode;
    // Room correction travels in the mode sent; the stored mode stays.
    if (m_bRC && (mode == ePersonal || mode == eMulti)) mode += 2;
    else if (!m_bRC && (mode == eSingleRC || mode == eMultiRC)) mode -= 2;
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_ALL_SP_MTG, mode,
                                             &m_IBufferInputSpMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetAllHpMtg() {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_ALL_HP_MTG, 0,
                                             &m_IBufferOutputHpMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetKeyCancelMtg(bool bOnOff) {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_MTG,
                                             bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetKeyCancel_UI_Mtg(bool bOnOff) {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_UI_MTG,
                                             bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetAdvMtg() {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_VOL_UNIFORM_MTG,
                                             m_bAdv ? 1 : 0, &m_IBufferInputAdvMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetAutoExitMtg(bool bOnOff) {
    auto self = meeting_apo_page_detail::PageOf(*this);
    const auto writing = m_AutoExitWrites.Begin();
    co_return co_await meeting_apo_page_detail::SendWord(self, UmdfDriverAccess::MSY_SET_AUTO_EXIT_MTG, bOnOff ? 1 : 0,
                                                         &m_IBufferInputAutoExitMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetMuteChangeMtg(bool bOnOff) {
    return meeting_apo_page_detail::SendWord(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_AUTO_MUTE_MTG,
                                             bOnOff ? 1 : 0, &m_IBufferInputMuteMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetDriverMicMtg(std::u16string id) {
    return meeting_apo_page_detail::SendEndpoint(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_DEV_MIC_MTG,
                                                 std::move(id), &m_IBufferInputDriverMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetDriverSpeakerMtg(std::u16string id) {
    return meeting_apo_page_detail::SendEndpoint(meeting_apo_page_detail::PageOf(*this), UmdfDriverAccess::MSY_SET_DEV_SPK_MTG,
                                                 std::move(id), &m_IBufferInputDriverMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetBeamformingMtg(bool bOnOff) {
    return SendBeamforming(meeting_apo_page_detail::PageOf(*this), bOnOff, &m_IBufferInputBeamformingMtg);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetBeamforming_UI_Mtg(bool bOnOff) {
    using namespace meeting_apo_page_detail;
    auto self = PageOf(*this);
    if (!IsBeamformingPage()) co_return false;
    const bool sent = co_await SendWord(self, UmdfDriverAccess::MSY_SET_BEAMFORMING_UI_MTG, bOnOff ? 1 : 0, &m_IBufferInputBeamformingMtg);
    this->m_bBeamforming = bOnOff;
    co_return sent;
}

template <class Derived>
winrt::Windows::Foundation::IAsyncOperation<bool> MeetingApoPage<Derived>::SetAutoMuteTimeMtg(std::uint32_t uMuteTime) {
    m_stLevDet.m_fDetTime = static_cast<float>(uMuteTime);
    const auto bytes = m_stLevDet.Bytes(Conv);
    auto self = meeting_apo_page_detail::PageOf(*this);
    try {
        Buffer block(static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(block.data(), bytes.data(), bytes.size());
        block.Length(static_cast<std::uint32_t>(bytes.size()));
        co_return co_await TryRequest(self, UmdfDriverAccess::MSY_SET_LEVDET_MTG, block, 0, &m_IBufferLevDetMtg, nullptr);
    } catch (...) {
        co_return false;
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::ComboBoxMuteTime_SelectionChanged(soundry::xaml::SelectionChangedEventArgs e) {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!IsAutoMuteCapable()) co_return;
    std::u16string text;
    if (!e.AddedItems().empty())
        if (const auto* s = winrt::try_unbox<winrt::hstring>(e.AddedItems().front())) text = *s;
    std::uint32_t time = 0;
    for (std::size_t i = 0; i < strMuteTime.size() && i < uMuteCount.size(); ++i)
        if (strMuteTime[i] == text) {
            time = uMuteCount[i];
            break;
        }
    if (this->m_bMute) co_await SetAutoMuteTimeMtg(time);
}

// ---- Steps of the switches and the device choice ----------------------------------------------------------

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::AutoExitSwitchClicked() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    co_await SetAutoExitMtg(meeting_apo_page_detail::SwitchOn(Self().mtg_auto_term_switch));
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::RoomCorrectionSwitchClicked() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!(this->m_uFunction & ENABLE_REN_RC)) co_return;
    m_bRC = meeting_apo_page_detail::SwitchOn(Self().mtg_RoomCorrection_switch);
    co_await SetAllSpMtg();
    if (this->m_MicGen >= 2) co_await SetAllHpMtg();
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::AdvSwitchClicked() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!IsHeadphoneCapable()) co_return;
    m_bAdv = meeting_apo_page_detail::SwitchOn(Self().mtg_ADV_switch);
    co_await SetAdvMtg();
    co_await SetAllSpMtg();
    co_await SetAllHpMtg();
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::KeyCancelSwitchSent() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!IsAutoMuteCapable()) co_return;
    const bool on = meeting_apo_page_detail::SwitchOn(Self().mtg_KeyCancel_term_switch);
    this->m_bKeyboard = on;
    co_await SetKeyCancel_UI_Mtg(on);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::FollowDefaultSwitchTurned(bool speaker) {
    using meeting_apo_page_detail::Need;
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!(this->m_uFunction & ENABLE_DEVSEL)) co_return;
    Derived& page = Self();
    auto& combo = Need(speaker ? page.comboBoxSpeaker : page.comboBoxMic);
    auto& sw = Need(speaker ? page.mtg_deviceSP_term_switch : page.mtg_deviceMIC_term_switch);
    const auto send = [this, speaker](std::u16string id) { return speaker ? SetDriverSpeakerMtg(std::move(id)) : SetDriverMicMtg(std::move(id)); };
    if (sw.IsChecked() == false) {
        // A manual choice: the chosen endpoint, or the one the box names, is sent.
        combo.IsEnabled(true);
        if (const auto item = std::dynamic_pointer_cast<DeviceInformationDisplay>(combo.SelectedItem().object())) {
            // An entry whose id has no endpoint key names no endpoint the driver could take.
            const winrt::hstring itemId = item->DeviceInformation().Id();
            if (const auto key = PageEndpointKey(itemId)) co_await send(std::u16string(*key));
            co_return;
        }
        const auto items = combo.current_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto entry = std::dynamic_pointer_cast<DeviceInformationDisplay>(items[i].object());
            if (entry && entry->Name() == combo.PlaceholderText()) {
                // The selection change sends it.
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        }
        co_return;
    }
    // Following the Windows default: it is shown, and the driver's choice is cleared.
    const winrt::hstring id = DefaultEndpointId(speaker);
    const auto items = combo.current_items();
    if (!id.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto entry = std::dynamic_pointer_cast<DeviceInformationDisplay>(items[i].object());
            if (entry && entry->DeviceInformation().Id() == id) {
                // As the stored-device reader shows it: a page whose layout names the microphone
                // it follows in its placeholder keeps that text.
                if constexpr (requires { requires Derived::kDefaultNameAsSelectedValue; }) SetSelectedValue(combo, entry->Name());
                else combo.PlaceholderText(entry->Name());
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        }
    }
    combo.IsEnabled(false);
    co_await send(u"");
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::SendSelectedDevice(bool speaker) {
    using meeting_apo_page_detail::Need;
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = Self();
    if (Need(speaker ? page.mtg_deviceSP_term_switch : page.mtg_deviceMIC_term_switch).IsChecked() != false) co_return;
    if (!(this->m_uFunction & ENABLE_DEVSEL)) co_return;
    const auto device = EntryDevice(Need(speaker ? page.comboBoxSpeaker : page.comboBoxMic).SelectedItem());
    if (!device) co_return;
    // An id without its markers names no endpoint: nothing is sent.
    const winrt::hstring id = device.Id();
    const auto key = PageEndpointKey(id);
    if (!key) co_return;
    if (speaker) co_await SetDriverSpeakerMtg(std::u16string(*key));
    else co_await SetDriverMicMtg(std::u16string(*key));
}

// ---- Steps of the poll -------------------------------------------------------------------------------------

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::ReadOneTimeSettings() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (IsHeadphoneCapable()) co_await GetAdvMtg();
    if (IsDeviceLayout()) {
        co_await GetDriverSpeakerMtg();
        co_await GetDriverMicMtg();
    }
    if (IsAutoMuteCapable()) {
        co_await GetMuteChangeMtg();
        co_await GetAutoMuteTimeMtg();
        co_await GetKeyCancelMtg();
        co_await GetKeyCancel_UI_Mtg(true);
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::ReadEveryTickSettings() {
    using meeting_apo_page_detail::Need;
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = Self();
    co_await GetAllParametersSP();
    co_await GetAllParametersHP();
    co_await GetLaunchedMtg();
    co_await GetAllSpMtg();
    co_await GetAutoExitMtg();
    this->m_bIsFirstCall = false;

    for (auto const& s : {page.mtg_RoomCorrection_switch, page.mtg_ADV_switch, page.mtg_KeyCancel_term_switch})
        Need(s).IsEnabled(m_bIsMeetingMode);
    const std::uint32_t mode = this->m_LockedRegAllParams().Mode;
    m_bRC = mode == eSingleRC || mode == eMultiRC;
    Need(page.mtg_RoomCorrection_switch).IsChecked(m_bRC);

    if (IsHeadphoneCapable()) co_await GetHeadphoneMtg();
    co_await GetMuteChangeMtg();
    ChangePowerButtonEnabled(m_bIsMeetingMode);
}

// ---- Steps of the mode buttons ------------------------------------------------------------------------------

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::EnterMode(std::uint32_t target, bool shortPath) {
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = Self();
    const std::uint32_t old = this->m_LockedRegAllParams().Mode;
    this->m_LockedRegAllParams(MtgRegAllParameters{target});
    if (shortPath && this->m_MicGen == 0) {
        if (target != old) {
            page.ActivateMode(target, true);
            DeactivateMode(old, true);
            co_await SetAllSpMtg();
        }
        if (!m_bIsMeetingMode) {
            m_bIsMeetingMode = true;
            ChangePowerButtonEnabled(true);
            co_await SetLaunchedMtg(1);
        }
        co_return;
    }
    if (!m_bIsMeetingMode) {
        m_bIsMeetingMode = true;
        ChangePowerButtonEnabled(true);
        co_await SetModeMeeting(target);
        co_await SetLaunchedMtg(1);
    } else if (target != old) {
        page.ActivateMode(target, true);
        DeactivateMode(old, true);
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::PowerOffBegin() {
    using meeting_apo_page_detail::Need;
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = Self();
    for (auto const& s : {page.mtg_RoomCorrection_switch, page.mtg_ADV_switch, page.mtg_KeyCancel_term_switch}) Need(s).IsEnabled(false);
    // The key-cancel switch's enabled state, just cleared: off.
    co_await SetKeyCancelMtg(page.mtg_KeyCancel_term_switch->IsEnabled());
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::PowerOffEnd() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    m_bIsMeetingMode = false;
    ChangePowerButtonEnabled(false);
    co_await SetLaunchedMtg(0);
    const std::uint32_t old = this->m_LockedRegAllParams().Mode;
    this->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    if (this->m_MicGen == 0 && old != ePersonal) {
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

// ---- Drawing rules -----------------------------------------------------------------------------------------

template <class Derived>
bool MeetingApoPage<Derived>::TabEffectRunning(std::int32_t tab) const {
    switch (tab) {
        case eSpeakerBtn: return m_bIsSpOn && !m_bIsMeetingMode;
        case eHeadphonesBtn: return m_bIsHpOn && !m_bIsMeetingMode;
        case eMeetingBtn: return m_bIsMeetingMode;
        default: return false;
    }
}

template <class Derived>
void MeetingApoPage<Derived>::setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) {
    using meeting_apo_page_detail::Show;
    Derived& page = Self();
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    Show(page.btn_tab_srnd_pon_on, surround && ponOn);
    Show(page.btn_tab_srnd_pon_off, surround && ponOff);
    Show(page.btn_tab_srnd_pon_hilight, surround && ponHl);
    Show(page.btn_tab_srnd_poff_on, surround && poffOn);
    Show(page.btn_tab_srnd_poff_off, surround && poffOff);
    Show(page.btn_tab_srnd_poff_hilight, surround && poffHl);
    if (surround) ponOn = ponOff = ponHl = poffOn = poffOff = poffHl = false;
    SettingsPageBase::setVisibilityTabBtnMeeting(ponOn, ponOff, ponHl, poffOn, poffOff, poffHl);
}

template <class Derived>
void MeetingApoPage<Derived>::ChangePowerButtonEnabled(bool on) {
    Derived& page = Self();
    auto notSelected = [&](std::int32_t control) { page.SwitchImages(control, Highlighted(control) ? eOffHl : eOff, false); };
    notSelected(eSpeakerBtn);
    notSelected(eHeadphonesBtn);
    page.SwitchImages(eMeetingBtn, Highlighted(eMeetingBtn) ? eOnHl : eOn, false);
    if (!on) {
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
        page.SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
        page.SwitchImages(eHeadphoneBtn, Highlighted(eHeadphoneBtn) ? eOnHl : eOff, false);
        return;
    }
    std::uint32_t mode = this->m_LockedRegAllParams().Mode;
    if (mode == ePersonal) mode = eSingleRC;
    else if (mode == eMulti) mode = eMultiRC;
    if (mode == eSingleRC || mode == eMultiRC) {
        if (m_bIsMeetingMode) page.ActivateMode(mode, on);
        notSelected(mode == eSingleRC ? eMultiBtn : ePersonalBtn);
    } else {
        // A mode of 4 or more: neither drawn chosen.
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
    }
    notSelected(eOffBtn);
}

template <class Derived>
void MeetingApoPage<Derived>::ActivateMode(std::uint32_t mode, bool enabled) {
    Derived& page = Self();
    if (mode > eMultiRC) {
        page.SwitchImages(ePersonalBtn, ePOff, false);
        page.SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    auto look = [&](std::int32_t button) { return !enabled ? eOff : Highlighted(button) ? eOnHl : eOn; };
    const std::int32_t button = meeting_apo_page_detail::IsMultiMode(mode) ? eMultiBtn : ePersonalBtn;
    if (IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF) {
        page.SwitchImages(eHeadphoneBtn, look(eHeadphoneBtn), false);
        return;
    }
    page.SwitchImages(button, look(button), false);
    // Headphones not plugged: the headphone button unavailable.
    if (IsHeadphoneCapable() && !this->m_bIsFirstCall) page.SwitchImages(eHeadphoneBtn, eOff, false);
}

template <class Derived>
void MeetingApoPage<Derived>::DeactivateMode(std::uint32_t mode, bool enabled) {
    Derived& page = Self();
    if (mode > eMultiRC) {
        page.SwitchImages(ePersonalBtn, ePOff, false);
        page.SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    const std::int32_t button = meeting_apo_page_detail::IsMultiMode(mode) ? eMultiBtn : ePersonalBtn;
    page.SwitchImages(button, enabled && Highlighted(button) ? eOffHl : eOff, false);
}

template <class Derived>
void MeetingApoPage<Derived>::InitArrangeCtrls() {
    Derived& page = Self();
    this->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    ChangePowerButtonEnabled(m_bIsMeetingMode);
    if (m_bIsMeetingMode) page.SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOffHl : eOff, false);
    else page.SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
    page.SwitchImages(ePersonalBtn, eOff, false);
    page.SwitchImages(eMultiBtn, eOff, false);
}

// ---- Device changes ------------------------------------------------------------------------------------------

template <class Derived>
MeetingDeviceView MeetingApoPage<Derived>::DeviceView() {
    Derived& page = Self();
    MeetingDeviceView view;
    view.kind = Derived::kDeviceKind;
    view.page = meeting_apo_page_detail::PageOf(*this);
    view.mic = {page.comboBoxMic, page.mtg_deviceMIC_term_switch, this->resultCollectionMic};
    view.speaker = {page.comboBoxSpeaker, page.mtg_deviceSP_term_switch, this->resultCollectionSpeaker};
    return view;
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::NotifyMic(NotifyStatus status) {
    return NotifyDeviceChange(Self().DeviceView(), false, status);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction MeetingApoPage<Derived>::NotifySpeaker(NotifyStatus status) {
    return NotifyDeviceChange(Self().DeviceView(), true, status);
}

// ---- The APO20 and APO22 pages ------------------------------------------------------------------------------

template <class Derived>
MeetingDeviceView BeamformingMeetingPage<Derived>::DeviceView() {
    MeetingDeviceView view = Base::DeviceView();
    BeamformingMeetingPage* page = this;
    view.beamformingCheck = [page] { page->CheckDeviceAndBeamformingSet(); };
    return view;
}

template <class Derived>
void BeamformingMeetingPage<Derived>::CheckDeviceAndBeamformingSet() {
    kit::StartBody(this->shared_from_this(), [this] { return CheckDeviceAndBeamformingSet_Body(); });
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::CheckDeviceAndBeamformingSet_Body() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = this->Self();
    if (!this->IsBeamformingPage()) co_return;
    const BeamformingInputs in =
        ReadBeamformingInputs(DeviceView().mic, page.mtg_KeyCancel_term_switch.get(), this->m_LockedRegAllParams().Mode, this->m_uHeadphone);
    const BeamformingDecision decision = DecideBeamforming(in);
    if (decision.setPageFlag) this->m_bBeamforming = decision.value;
    if (decision.send) co_await this->SetBeamformingMtg(decision.value);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::TickEnter() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    co_await this->m_SemaphoreUI.WaitAsync();
    m_TickHoldsSemaphore = true;
}

template <class Derived>
void BeamformingMeetingPage<Derived>::TickLeave() {
    if (!m_TickHoldsSemaphore) return;
    m_TickHoldsSemaphore = false;
    this->m_SemaphoreUI.Release();
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::BeamformingAfterTick() {
    using meeting_apo_page_detail::PageOf;
    using meeting_apo_page_detail::IsMultiMode;
    using meeting_apo_page_detail::IsPersonalMode;
    auto self = PageOf(*this);
    if (!this->IsBeamformingPage()) co_return;
    if (!this->m_bIsMeetingMode) {
        if (this->m_bBeamforming) co_await this->SetBeamformingMtg(false);
        this->m_uTempMode = eMeetingModeEnd;
        co_return;
    }
    const std::uint32_t now = this->m_LockedRegAllParams().Mode;
    if (this->m_uHeadphone == this->m_uTempHeadphone && now == this->m_uTempMode) co_return;
    if (this->m_uHeadphone == HEADPHONE_ON) CheckDeviceAndBeamformingSet();
    else if (IsMultiMode(now)) co_await this->SetBeamformingMtg(false);
    else if (IsPersonalMode(now)) CheckDeviceAndBeamformingSet();
    this->m_uTempHeadphone = this->m_uHeadphone;
    this->m_uTempMode = now;
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::MicChosen() {
    using meeting_apo_page_detail::Need;
    using meeting_apo_page_detail::SwitchOn;
    using meeting_apo_page_detail::PageOf;
    auto self = PageOf(*this);
    Derived& page = this->Self();
    if (Need(page.mtg_deviceMIC_term_switch).IsChecked() != false) co_return;
    co_await this->SendSelectedDevice(false);
    auto& combo = Need(page.comboBoxMic);
    const auto device = EntryDevice(combo.SelectedItem());
    if (!this->IsBeamformingPage()) co_return;
    const std::u16string name = device ? std::u16string(device.Name()) : std::u16string(combo.PlaceholderText());
    if (!IsBuiltInMicName(name)) {
        co_await this->SetBeamformingMtg(false);
        co_return;
    }
    this->m_bBeamforming = true;
    const std::uint32_t mode = this->m_LockedRegAllParams().Mode;
    if (!this->m_bIsMeetingMode) co_await this->SetBeamformingMtg(false);
    else if (this->m_uHeadphone == HEADPHONE_ON) co_await this->SetBeamformingMtg(SwitchOn(page.mtg_KeyCancel_term_switch));
    else if (mode == eMultiRC) co_await this->SetBeamformingMtg(false);
    else if (mode == eSingleRC) co_await this->SetBeamformingMtg(SwitchOn(page.mtg_KeyCancel_term_switch));
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::KeyCancelSwitchClicked() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    Derived& page = this->Self();
    co_await this->KeyCancelSwitchSent();
    // Key cancel takes part in the beamforming decision, whether or not it was sent above.
    if (this->IsBeamformingPage()) CheckDeviceAndBeamformingSet();
    page.ShowKeyCancelLinked(meeting_apo_page_detail::SwitchOn(page.mtg_KeyCancel_term_switch));
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::ModeButton(std::uint32_t target, bool multi, bool headphoneButton) {
    using meeting_apo_page_detail::Need;
    using meeting_apo_page_detail::SwitchOn;
    using meeting_apo_page_detail::PageOf;
    auto self = PageOf(*this);
    Derived& page = this->Self();
    SemaphoreGuard guard(this->m_SemaphoreUI);
    co_await this->m_SemaphoreUI.WaitAsync();
    guard.Held();
    const bool full = this->IsHeadphoneCapable();
    // With headphones plugged only the headphone button chooses; without them only Personal and
    // Multi. A page without the headphone capability has no headphone mode.
    if (full ? (headphoneButton ? this->m_uHeadphone != HEADPHONE_ON : this->m_uHeadphone != HEADPHONE_OFF) : headphoneButton) co_return;
    for (auto const& s : {page.mtg_RoomCorrection_switch, page.mtg_ADV_switch, page.mtg_KeyCancel_term_switch}) Need(s).IsEnabled(true);
    if (full) {
        co_await this->SetKeyCancelMtg(SwitchOn(page.mtg_KeyCancel_term_switch));
        if (this->IsBeamformingPage()) {
            if (multi) co_await this->SetBeamformingMtg(false);
            else CheckDeviceAndBeamformingSet();
        }
        if (SwitchOn(page.mtg_KeyCancel_term_switch)) page.ShowKeyCancelLinked(true);
    }
    co_await this->EnterMode(target, !full);
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::PowerOffClicked() {
    auto self = meeting_apo_page_detail::PageOf(*this);
    if (!this->m_bIsMeetingMode) co_return;
    SemaphoreGuard guard(this->m_SemaphoreUI);
    co_await this->m_SemaphoreUI.WaitAsync();
    guard.Held();
    co_await this->PowerOffBegin();
    if (this->IsBeamformingPage()) co_await this->SetBeamformingMtg(false);
    this->Self().ShowKeyCancelLinked(false);
    co_await this->PowerOffEnd();
}

template <class Derived>
void BeamformingMeetingPage<Derived>::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    using meeting_apo_page_detail::ModeLayers;
    using meeting_apo_page_detail::DrawLayers;
    using meeting_apo_page_detail::HideLayers;
    if (this->m_bIsFirstCall && !force) return;
    Derived& p = this->Self();
    const bool plugged = this->IsHeadphoneCapable() && this->m_uHeadphone != HEADPHONE_OFF;
    const bool surround = this->m_bIsSurroundModeOverMeetingTab;
    const ModeLayers personal{p.btn_mtg_personal_on, p.btn_mtg_personal_off, p.btn_mtg_personal_hilight, p.btn_mtg_personal_poff,
                              p.btn_mtg_personal_disable, p.img_name_mtg_parsonal_on, p.img_name_mtg_parsonal_poff};
    const ModeLayers bgm{p.btn_srnd_bgm_on, p.btn_srnd_bgm_off, p.btn_srnd_bgm_hilight, p.btn_srnd_bgm_poff,
                         nullptr, p.img_name_srnd_bgm_on, p.img_name_srnd_bgm_poff};
    const ModeLayers multi{p.btn_mtg_multi_on, p.btn_mtg_multi_off, p.btn_mtg_multi_hilight, p.btn_mtg_multi_poff,
                           p.btn_mtg_multi_disable, p.img_name_mtg_multi_on, p.img_name_mtg_multi_poff};
    const ModeLayers voice{p.btn_srnd_voice_on, p.btn_srnd_voice_off, p.btn_srnd_voice_hilight, p.btn_srnd_voice_poff,
                           nullptr, p.img_name_srnd_voice_on, p.img_name_srnd_voice_poff};
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPageBase::SwitchImages(control, state, true); break;
        case eOffBtn:
            DrawLayers({p.btn_mtg_off_on, p.btn_mtg_off_off, p.btn_mtg_off_hilight, p.btn_mtg_off_poff, nullptr, p.img_name_mtg_off_on,
                        p.img_name_mtg_off_poff},
                       state, false);
            break;
        case ePersonalBtn:
        case eMultiBtn: {
            const bool isPersonal = control == ePersonalBtn;
            HideLayers(surround ? (isPersonal ? personal : multi) : (isPersonal ? bgm : voice));
            // With headphones as the output a headphone-capable page shows them unavailable.
            DrawLayers(surround ? (isPersonal ? bgm : voice) : (isPersonal ? personal : multi), state, !surround && plugged);
            break;
        }
        case eHeadphoneBtn: p.DrawHeadphoneButton(state); break;
        default: break;
    }
}

template <class Derived>
winrt::Windows::Foundation::IAsyncAction BeamformingMeetingPage<Derived>::ShowMeetingOrSurround() {
    using meeting_apo_page_detail::Need;
    using meeting_apo_page_detail::PageOf;
    using meeting_apo_page_detail::Show;
    using UIElementPtr = typename Base::UIElementPtr;
    auto self = PageOf(*this);
    Derived& p = this->Self();
    auto highlightedOrOff = [this](std::int32_t control) { return this->Highlighted(control) ? eOffHl : eOff; };
    SwitchImages(ePersonalBtn, highlightedOrOff(ePersonalBtn), true);
    SwitchImages(eMultiBtn, highlightedOrOff(eMultiBtn), true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = this->m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{p.label_mtg_off, p.label_mtg_personal, p.label_mtg_multi, p.mtg_fixed_text_1,
                                                             p.mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{p.label_srnd_off, p.label_srnd_bgm, p.label_srnd_voice}) Show(e, surround);
    if (surround) {
        co_await this->SetAutoExitMtg(false);
        Need(p.mtg_auto_term_switch).IsChecked(false);
    }
    for (auto const& e : std::initializer_list<UIElementPtr>{p.mtg_RoomCorrection_text, p.mtg_RoomCorrection_switch})
        Show(e, (this->m_uFunction & ENABLE_REN_RC) != 0);
    for (auto const& e : std::initializer_list<UIElementPtr>{p.TextADV, p.mtg_ADV_switch, p.btn_mtg_Headphone, p.img_name_mtg_Headphone,
                                                             p.label_HeadPhone_off, p.HeadphoneRbtn})
        Show(e, this->IsHeadphoneCapable());
    if (!surround) {
        // The meeting presentation names its buttons in the second set of labels.
        for (auto const& e : {p.label_mtg_personal, p.label_mtg_multi, p.label_HeadPhone_off}) Show(e, false);
        for (auto const& e : {p.label_mtg_personal2, p.label_mtg_multi2, p.label_HeadPhone_off2}) Show(e, true);
    }
    for (auto const& e : std::initializer_list<UIElementPtr>{p.TextBox_MeetingTitle, p.TextBox_MeetingTitle2, p.TextSound, p.TextSpeaker,
                                                             p.comboBoxSpeaker, p.TextMic, p.comboBoxMic})
        Show(e, this->IsDeviceLayout() && !this->m_snap);
    this->m_bBeamforming = false;
}

}  // namespace MarlowSyStore
