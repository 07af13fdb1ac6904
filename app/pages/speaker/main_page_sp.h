// The speaker page MainPage_SP: the app's home page. The speaker effect's power, its five
// surround modes with three levels each, the reset of a mode, the sound-preset frame, the tabs
// with the choice of the meeting page, the move to the headphone page when headphones come, and
// the app side of the bridge connection.
#pragma once

#include <string_view>

#include "effect_page.h"

namespace MarlowSyStore {

// A forward declaration is enough here, because the class holds and returns only shared pointers
// to it.
class Soundry_SSO;

// The driver's speaker record (IOCTL_MSY_GET_ALL_SP, 17 words in this order).
struct SpRegAllParameters {
    // The field order is the driver's word order: the mode is word 0, the triples fill words 1 to
    // 15 and the power is word 16. The triple of a mode starts at word 1 + 3 * mode, so Cinema (2)
    // starts at word 7. Moving a field would shift the words that follow it.
    std::uint32_t Mode = eMusic;
    stLevel MusicLevel, TvLevel, CinemaLevel, LiveLevel, SportsLevel;
    std::uint32_t IsPowerOn = 0;
    // Compares all 17 words, so records that differ in one level of an unselected mode are
    // unequal.
    friend bool operator==(SpRegAllParameters const&, SpRegAllParameters const&) = default;
    // The levels of a surround mode; null for a mode outside 0 to 4.
    stLevel* Level(std::uint32_t mode) { return effect_page::ModeLevels(*this, mode); }
    // For callers that hold a const record, such as ShowModeLevels; both overloads use the same
    // mode mapping.
    stLevel const* Level(std::uint32_t mode) const { return effect_page::ModeLevels(*this, mode); }
};

enum eHPMode : std::uint32_t { eHp = 0, eIsp = 1, eHPModeEnd = 2 };

// The stored record behind m_LockedRegAllParams is the page's picture of the driver. A slider move
// or a mode click changes the record first and then calls SetAllParameters, while drawing reads
// the record back. The shared logic in effect_page is made of templates that reach this class by
// member name, so renaming a member such as AdvSlider, OldEffect or m_bApplyAdv breaks them. The
// event handlers are templates on the argument type because none of them reads its arguments.
class MainPage_SP final : public SettingsPage<MainPage_SP, SpRegAllParameters, true>, public soundry::xaml::IComponentConnector {
public:
    using RegAllParameters = SpRegAllParameters;
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_SP";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_SP+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_SP.xaml";
    // 17 words of 4 bytes; it has to change together with SpRegAllParameters.
    static constexpr std::size_t kRecordBytes = 68;

    // The page's drawable controls after the frame's tabs.
    enum eCtrls : std::int32_t { ePowerBtn = 4, eMusicBtn = 5, eTvBtn = 6, eCinemaBtn = 7, eLiveBtn = 8, eSportsBtn = 9, eResetBtn = 10 };

    // Leaves the markup unloaded, so the element fields are unset until InitializeComponent has
    // run; use Create to get a complete page.
    MainPage_SP();
    static std::shared_ptr<MainPage_SP> Create();
    static void Register();
    // The speaker page instance, set by its constructor.
    static std::shared_ptr<MainPage_SP> Current();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    // ---- The bridge connection on the app side ------------------------------------------------
    static void SetApp_Connection(AppServiceCustomDevice::AppServiceConnection const& connection);
    // Static, like its neighbours, so the app can handle the bridge connection without a page
    // instance; each call is passed on to BridgeConnection.
    static IAsyncAction WaitForConnectionAsync();
    static IAsyncAction ConnectionErrorMessageDialog();
    static IAsyncAction AppBridge_Exit();

    // ---- Navigation, layout, life -------------------------------------------------------------
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void Page_Loaded(IInspectable const& sender, RoutedEventArgs const& e) override;
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e) override;
    // The qualified name is needed, since inside the class the plain name means this member.
    void ChangeDisplayMode() { effect_page::ChangeDisplayMode(*this); }
    void ApplyDrvGeneration() override;
    // The preset page shown in SSO_Frame: kept only when it is the sound-preset page.
    void SSOFrame(IInspectable const& value);
    // Null as long as no sound-preset page has been handed in, so callers must check it.
    std::shared_ptr<Soundry_SSO> SSOFrame() const { return m_SSOFrame; }

    // ---- Requests -------------------------------------------------------------------------------
    winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetDrvGen();
    winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetMicGen();
    IAsyncAction GetFunction();
    IAsyncAction GetFunctionMic();
    IAsyncAction GetAllParameters();
    IAsyncAction GetInfo();
    winrt::Windows::Foundation::IAsyncOperation<bool> GetAllParametersHP();
    IAsyncAction GetAllParametersMtg();
    // The fade is 0 after a slider move, 1 after a change of availability and 2 after a change of
    // mode. The caller gets nothing to await and learns nothing of a failure, so the record must
    // be stored before the call.
    winrt::fire_and_forget SetAllParameters(std::uint32_t inFade);

    // ---- Drawing --------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state, bool force = false) override;
    void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) override;
    void ChangePowerButtonEnabled(bool on) override;
    // Draws one mode button as selected, DeactivateMode as unselected; ChooseMode uses the pair to
    // redraw just the two buttons that changed. Mode 2 is drawn on control 5 + 2 = 7, eCinemaBtn.
    void ActivateMode(std::uint32_t mode, bool enabled) { effect_page::DrawChoice(*this, eMusicBtn, eAudioModeEnd, mode, enabled, true); }
    void DeactivateMode(std::uint32_t mode, bool enabled) { effect_page::DrawChoice(*this, eMusicBtn, eAudioModeEnd, mode, enabled, false); }

    // ---- Sliders --------------------------------------------------------------------------------
    void ChangeAdvSliderValue(bool apply) { effect_page::StoreModeLevel(*this, AdvSlider, &stLevel::ADV, apply); }
    void ChangeClvSliderValue(bool apply) { effect_page::StoreModeLevel(*this, ClvSlider, &stLevel::CLV, apply); }
    void ChangeS3dSliderValue(bool apply) { effect_page::StoreModeLevel(*this, S3dSlider, &stLevel::S3D, apply); }
    // The flag tells the user's move from the page's own. While ShowModeLevels moves the sliders
    // it is false: the level is still stored in the record, but nothing is written to the driver.
    template <class Args> void AdvSlider_ValueChanged(IInspectable const&, Args const&) { ChangeAdvSliderValue(m_bApplyAdv); }
    template <class Args> void ClvSlider_ValueChanged(IInspectable const&, Args const&) { ChangeClvSliderValue(m_bApplyClv); }
    template <class Args> void S3dSlider_ValueChanged(IInspectable const&, Args const&) { ChangeS3dSliderValue(m_bApplyS3d); }

    // ---- Tabs -----------------------------------------------------------------------------------
    template <class Args> void ToSpBtn_Click(IInspectable const&, Args const&) {}
    // The result can be ignored, because GoToHeadphonePage disables the page itself when the move
    // fails.
    template <class Args> void ToHpBtn_Click(IInspectable const&, Args const&) { GoToHeadphonePage(false); }
    template <class Args> void ToMtgBtn_Click(IInspectable const&, Args const&) { GoToMeetingPage(); }
    bool GoToHeadphonePage(bool bHeadphonesMode);
    void GoToMeetingPage();

    // ---- Hover ----------------------------------------------------------------------------------
#define MARLOW_SP_MODE_HOVER(Name, control, mode)                                                              \
    template <class Args> void Name##_PointerEntered(IInspectable const&, Args const&) { HighlightEntered(control, ModeSelected(mode)); } \
    template <class Args> void Name##_PointerExited(IInspectable const&, Args const&) { HighlightExited(control, ModeSelected(mode)); }
    // The control and the mode of a row must belong together: the control is always 5 plus the
    // mode, as with eLiveBtn 8 and eLive 3. The selection is asked at each event, so a button
    // chosen while the pointer rests on it leaves with the selected look.
    MARLOW_SP_MODE_HOVER(MusicRbtn, eMusicBtn, eMusic)
    MARLOW_SP_MODE_HOVER(TvRbtn, eTvBtn, eTv)
    MARLOW_SP_MODE_HOVER(CinemaRbtn, eCinemaBtn, eCinema)
    MARLOW_SP_MODE_HOVER(LiveRbtn, eLiveBtn, eLive)
    MARLOW_SP_MODE_HOVER(SportsRbtn, eSportsBtn, eSports)
#undef MARLOW_SP_MODE_HOVER
    template <class Args> void PowerChkbx_PointerEntered(IInspectable const&, Args const&) { HighlightEntered(ePowerBtn, m_LockedRegAllParams().IsPowerOn != 0); }
    // Any nonzero power word counts as on for the look.
    template <class Args> void PowerChkbx_PointerExited(IInspectable const&, Args const&) { HighlightExited(ePowerBtn, m_LockedRegAllParams().IsPowerOn != 0); }
    template <class Args> void ToSpBtn_PointerEntered(IInspectable const&, Args const&) { HighlightEntered(eSpeakerBtn, true); }
    // The speaker tab is this page's own, so it is drawn selected both with and without the
    // highlight.
    template <class Args> void ToSpBtn_PointerExited(IInspectable const&, Args const&) { HighlightExited(eSpeakerBtn, true); }
// The other tabs lead away from this page and are therefore never drawn selected by the hover.
// They also follow press and release, which the speaker tab does not need, as its click does
// nothing.
#define MARLOW_SP_TAB_HOVER(Name, tab)                                                                                     \
    template <class Args> void Name##_PointerEntered(IInspectable const&, Args const&) { HighlightEntered(tab, false); }    \
    template <class Args> void Name##_PointerExited(IInspectable const&, Args const&) { HighlightExited(tab, false); }      \
    template <class Args> void Name##_PointerPressed(IInspectable const&, Args const&) { kit::TabPressed(*this, tab); }     \
    template <class Args> void Name##_PointerReleased(IInspectable const&, Args const&) { kit::TabReleased(*this, tab); }
    MARLOW_SP_TAB_HOVER(ToHpBtn, eHeadphonesBtn)
    MARLOW_SP_TAB_HOVER(ToMtgBtn, eMeetingBtn)
#undef MARLOW_SP_TAB_HOVER
    template <class Args> void ResetBtn_PointerEntered(IInspectable const&, Args const&) { kit::ResetEntered(*this, eResetBtn, ResetBtn && ResetBtn->IsPressed()); }
    template <class Args> void ResetBtn_PointerExited(IInspectable const&, Args const&) { kit::ResetExited(*this, eResetBtn); }
    template <class Args> void ResetBtn_PointerPressed(IInspectable const&, Args const&) { kit::ResetPressed(*this, eResetBtn); }
    template <class Args> void ResetBtn_PointerReleased(IInspectable const&, Args const&) { kit::ResetReleased(*this, eResetBtn); }

    // ---- Entry stubs of the awaiting handlers -----------------------------------------------------
#define MARLOW_SP_HANDLERS(X) X(PowerChkbx_Click) X(ResetBtn_Click) X(MusicRbtn_Click) X(TvRbtn_Click) X(CinemaRbtn_Click) X(LiveRbtn_Click) X(SportsRbtn_Click)
// Splits each handler into a void function that the event can call and a coroutine that may await.
// The lambda holds only a raw `this`; the shared pointer passed beside it is there to keep the
// page alive. A name added to MARLOW_SP_HANDLERS therefore also needs a definition of its _Body.
#define MARLOW_SP_STUB(name)                                                                                          \
    template <class Args>                                                                                              \
    void name(IInspectable const&, Args const&) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_SP_HANDLERS(MARLOW_SP_STUB)
#undef MARLOW_SP_STUB
    IAsyncAction SelectMode(std::uint32_t mode);

    // ---- State ------------------------------------------------------------------------------------
    bool m_bIsOnNavigate = false, m_bIsSsoOn = true, m_bIsHpOn = false, m_bIsMeetingOn = false, m_bIsMeetingMode = false;
    // The first flag only picks the image family of the meeting tab; whether the tab is shown at
    // all is decided by m_bIsMeetingOn.
    bool m_bIsSurroundModeOverMeetingTab = false, m_bIsSnapped = false;
    kit::WriteCount m_MeetingSwitchOffs;  // see effect_page::ReadMeetingMode
    // One permit, free at the start, so there is one holder at a time. A write requested by
    // FollowAvailability during an info read goes out after the read has released it.
    winrt::System::Threading::SemaphoreSlim m_SemaphoreSetAll{1, 1};
    winrt::Windows::Foundation::AsyncStatus m_asReset = winrt::Windows::Foundation::AsyncStatus::Completed;
    // One flag for each slider. They are true except while ShowModeLevels sets the sliders, and
    // must be true again afterwards or the user's moves would stay in the record unsent.
    bool m_bApplyAdv = true, m_bApplyClv = true, m_bApplyS3d = true;
    bool m_IsEffectOnHp = true, m_bSwitchHeadphonesMode = false;
    // Both are put back to eSpeakerMode at the start of a visit, before the navigation parameter
    // sets the first one.
    std::uint32_t m_uiHeadphonesMode = eSpeakerMode, m_uiFirstHeadphonesMode = eSpeakerMode;
    // The availability backup. With power 1 and OldEffect true, a read that finds the effect
    // unavailable saves 1, sets SetBackup and stores power 0. The next change back restores 1 and
    // clears SetBackup.
    bool OldEffect = true, SetBackup = false;
    std::uint32_t Backup_IsPowerOn = 0;
    // Also the sign that watching has started: StartWatchers creates a helper only while its
    // pointer is null.
    std::unique_ptr<DeviceWatcherHelper> deviceWatcherHelperMic, deviceWatcherHelperSpeaker;
    // Fields rather than locals, because requests are given references or pointers to them and may
    // fill them after a suspension. Initialising with nullptr gives a null reference with no WinRT
    // object behind it, so a field must not be read before a request has set it.
    Buffer m_IBufferOutputDrvGen{nullptr}, m_IBufferOutputMicGen{nullptr}, m_IBufferOutputFunction{nullptr},
        m_IBufferOutputFunctionMic{nullptr}, m_IBufferOutputSP{nullptr}, m_IBufferInputInfo{nullptr},
        m_IBufferOutputInfo{nullptr}, m_IBufferOutputHP{nullptr}, m_IBufferOutputHPMode{nullptr}, m_IBufferOutputIsp{nullptr},
        m_IBufferOutputLaunchedMtg{nullptr}, m_IBufferInputSP{nullptr}, m_IBufferInputReset{nullptr};

    // ---- Markup elements, in markup order -------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_sp_elements.def"

protected:
    // The steps in which the speaker page differs from the frame it shares with the other settings
    // pages. They rely on the frame's order: the visit state is reset before the navigation
    // parameter is applied.
    void ResetOnNavigation() override;
    void OnOtherParameter(IInspectable const& parameter) override;
    void InitArrangeCtrls() override;
    IAsyncAction BeforeDeviceAccess() override;
    IAsyncAction ReadCapabilities() override;
    void ShowPageContent() override;
    void FitBackground() override;
    IAsyncAction PollReads() override;
    IAsyncAction AfterPollReads() override;
    std::vector<UIElementPtr> InputControls() override;
    std::string ImagePrefix(std::int32_t control) const override;
    std::string TabPrefix(std::int32_t tab) const override;
    bool TabEffectRunning(std::int32_t tab) const override;

private:
    // Asks the stored record and not the radio button, so a mode set by a driver read counts at
    // once. For a record whose mode lies outside the five, no button is selected.
    bool ModeSelected(std::uint32_t mode) const { return m_LockedRegAllParams().Mode == mode; }
    void StartWatchers();
    // Set by Connect and handed to LoadMarkup together with the markup address.
    bool _contentLoaded = false;
    bool m_PressReleaseRegistered = false;
    // Shares ownership of the preset page, which therefore lives at least until the field is
    // replaced or this page ends.
    std::shared_ptr<Soundry_SSO> m_SSOFrame;
};

}  // namespace MarlowSyStore
