// What the APO18, APO20 and APO22 meeting pages share of their wiring: the per-visit entry
// (resets, the parameter's copies, the generation, Initialize started, the fixed first look),
// the size handling with its row offsets, the redraw of the mode buttons after a resize, the
// hover of the mode buttons and tabs, the tabs' move to the speaker and headphone pages, the
// readers and writers of the driver's meeting settings, the stored devices, the steps of the
// switches and mode buttons that every page takes, and the drawing rules of the mode buttons and
// tabs over the page's own layers (SwitchImages is the page's own); and what the APO20 and APO22
// pages add to that (BeamformingMeetingPage).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main_page_mtg.h"
#include "meeting_devices.h"

namespace MarlowSyStore {

// The 13 auto-mute time choices every meeting-page variant carries (label, milliseconds).
inline constexpr std::size_t kMuteTimeChoices = 13;

template <class Derived>
class MeetingApoPage : public SettingsPage<Derived, MtgRegAllParameters>,
                       public soundry::xaml::IComponentConnector,
                       public IMeetingPageNotify {
public:
    using Frame = SettingsPage<Derived, MtgRegAllParameters>;
    using IInspectable = winrt::Windows::Foundation::IInspectable;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    using PointerRoutedEventArgs = soundry::xaml::PointerRoutedEventArgs;
    using UIElementPtr = std::shared_ptr<soundry::xaml::UIElement>;
    template <class T>
    using IAsyncOperation = winrt::Windows::Foundation::IAsyncOperation<T>;

    explicit MeetingApoPage(ConnectionSlot slot);

    // ---- Construction and markup (Derived::kMarkupUri, Derived::ConnectRows()) ----------------
    // A page with its markup loaded, published as its class's Current where the class has one
    // (Derived::kCurrentClass): what the frame's registry makes.
    static std::shared_ptr<Derived> Create();
    // Registers the page with the frame's registry.
    static void Register();
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    // ---- Navigation ----------------------------------------------------------------------------
    // Resets, the frame's entry (copies, generation, Initialize started), then the fixed look.
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    // The surround flag from the driver generation, then the display switched over; a failure
    // to start that disables the controls.
    void ApplyDrvGeneration() override;
    // The look of the controls at every visit, before the first tick reads the driver.
    void InitializeUI();

    // ---- Layout --------------------------------------------------------------------------------
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e) override;
    // The rows of the auto-exit and room-correction settings moved up where the page has fewer.
    void ChanegeFunctionUI();
    // The Personal, Multi and off buttons redrawn from the stored mode.
    void ChangeDisplayMode();

    // ---- Hover -----------------------------------------------------------------------------------
    void PowerOffRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void PowerOffRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void PersonalRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void PersonalRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void MultiRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void MultiRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void HeadphoneRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void HeadphoneRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void ToSpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void ToSpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    // Pressing and releasing a tab draws what entering draws.
    void ToSpBtn_PointerPressed(IInspectable const& s, PointerRoutedEventArgs const& e) { ToSpBtn_PointerEntered(s, e); }
    void ToSpBtn_PointerReleased(IInspectable const& s, PointerRoutedEventArgs const& e) { ToSpBtn_PointerEntered(s, e); }
    void ToHpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void ToHpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void ToHpBtn_PointerPressed(IInspectable const& s, PointerRoutedEventArgs const& e) { ToHpBtn_PointerEntered(s, e); }
    void ToHpBtn_PointerReleased(IInspectable const& s, PointerRoutedEventArgs const& e) { ToHpBtn_PointerEntered(s, e); }
    void ToMtgBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void ToMtgBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);

    // ---- Capability tests ------------------------------------------------------------------------
    bool IsHeadphoneCapable() const { return (this->m_uFunction & ENABLE_REN_ADV) && this->m_MicGen >= 2; }
    bool IsDeviceLayout() const { return (this->m_uFunction & ENABLE_DEVSEL) && this->m_MicGen >= 2; }
    // Keyboard-noise cancel with its auto-mute readings.
    bool IsAutoMuteCapable() const { return (this->m_uFunctionMic & ENABLE_CAP_AUTOMUTE) && this->m_MicGen >= 2; }
    // A beamforming microphone (the APO20 and APO22 pages read and send its setting).
    bool IsBeamformingPage() const { return IsBeamformingCapable(this->m_uFunctionMic, this->m_MicGen); }

    // ---- Readers ---------------------------------------------------------------------------------
    // Each returns at once without the tunnel or when its capability is missing; a false answer of
    // the reporting variant changes nothing. "Latch" readers turn a failure into
    // SetAllControlState(false); the launched flag and the stored devices drop theirs.
    IAsyncAction GetAdvMtg();
    IAsyncAction GetDriverSpeakerMtg();
    IAsyncAction GetDriverMicMtg();
    IAsyncAction GetMuteChangeMtg();
    IAsyncAction GetAutoMuteTimeMtg();
    IAsyncAction GetKeyCancelMtg();
    IAsyncAction GetKeyCancel_UI_Mtg(bool bFirst);
    IAsyncAction GetHeadphoneMtg();
    // The two parameter blocks' first requests raise their failure (the latch); the speaker block's
    // answer clears the latch. A power word counts only where its effects are allowed.
    IAsyncAction GetAllParametersSP();
    IAsyncAction GetAllParametersHP();
    IAsyncAction GetLaunchedMtg();
    IAsyncAction GetAllSpMtg();
    IAsyncAction GetAutoExitMtg();
    // The beamforming microphone's two settings (latch): the driver's sets m_bBeamforming; the
    // switch's only on the first reading.
    IAsyncAction GetBeamformingMtg();
    IAsyncAction GetBeamforming_UI_Mtg(bool bFirst);

    // ---- Writers (each true when its request went out; false without the tunnel or on any failure) --
    IAsyncOperation<bool> SetModeMeeting(std::uint32_t inMtgMode);
    IAsyncOperation<bool> SetLaunchedMtg(std::uint32_t inMtgMode);
    // The stored mode in its room-correction form (the stored mode stays).
    IAsyncOperation<bool> SetAllSpMtg();
    IAsyncOperation<bool> SetAllHpMtg();
    IAsyncOperation<bool> SetKeyCancelMtg(bool bOnOff);
    IAsyncOperation<bool> SetKeyCancel_UI_Mtg(bool bOnOff);
    IAsyncOperation<bool> SetAdvMtg();
    IAsyncOperation<bool> SetAutoExitMtg(bool bOnOff);
    IAsyncOperation<bool> SetMuteChangeMtg(bool bOnOff);
    IAsyncOperation<bool> SetAutoMuteTimeMtg(std::uint32_t uMuteTime);
    // A zero-filled 520-byte text; a longer text is refused (false, nothing sent).
    IAsyncOperation<bool> SetDriverSpeakerMtg(std::u16string id);
    IAsyncOperation<bool> SetDriverMicMtg(std::u16string id);
    // Both false without a beamforming microphone; each sets m_bBeamforming to what it sent.
    IAsyncOperation<bool> SetBeamformingMtg(bool bOnOff);
    IAsyncOperation<bool> SetBeamforming_UI_Mtg(bool bOnOff);
    // Bound to no control: the auto-mute time of a chosen label.
    IAsyncAction ComboBoxMuteTime_SelectionChanged(soundry::xaml::SelectionChangedEventArgs e);

    // ---- Device changes ------------------------------------------------------------------------------
    // What a change notification needs of this page (Derived::kDeviceKind names its row).
    MeetingDeviceView DeviceView();
    // The side's endpoints bound again and the page's choice selected again (Derived::DeviceView()).
    IAsyncAction NotifyMic(NotifyStatus status) override;
    IAsyncAction NotifySpeaker(NotifyStatus status) override;

    // ---- Drawing rules over the page's SwitchImages -------------------------------------------------
    void ChangePowerButtonEnabled(bool on) override;
    void ActivateMode(std::uint32_t mode, bool enabled);
    void DeactivateMode(std::uint32_t mode, bool enabled);
    // The meeting tab drawn in its surround set instead while the surround presentation is shown.
    void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) override;

    // ---- State -------------------------------------------------------------------------------------
    bool m_bIsMeetingMode = false, m_bIsSurroundModeOverMeetingTab = false, m_snap = false;
    bool m_bRC = false, m_bAdv = false;
    std::uint32_t m_uHeadphone = HEADPHONE_OFF, m_uTempHeadphone = 0, m_uTempMode = eMeetingModeEnd;
    std::uint32_t m_uiHeadphonesMode = 0;
    bool m_bIsSpOn = false, m_bIsHpOn = false;
    // Whether the driver allows the speaker and headphone effects: a power word counts only where
    // they are (MainPage_MTGAPO22 reads them with the headphone state; the other pages keep them).
    bool m_IsEffectSp = true, m_IsEffectHp = true;
    std::vector<std::u16string> strMuteTime;
    std::vector<std::uint32_t> uMuteCount;
    LevDet m_stLevDet;
    Converter Conv;

    // The automatic-end switch's writes: a poll's read older than a click leaves the switch as drawn.
    kit::WriteCount m_AutoExitWrites;

    // ---- Request buffers ---------------------------------------------------------------------------
    Buffer m_IBufferOutputSP{nullptr}, m_IBufferOutputHP{nullptr}, m_IBufferOutputHPMode{nullptr}, m_IBufferOutputIsp{nullptr},
        m_IBufferInputLaunchedMtg{nullptr}, m_IBufferOutputLaunchedMtg{nullptr}, m_IBufferOutputSpMtg{nullptr},
        m_IBufferOutputAutoExitMtg{nullptr}, m_IBufferOutputAdvMtg{nullptr}, m_IBufferOutputDriverMtg{nullptr},
        m_IBufferInputRLTKinfoMtg{nullptr}, m_IBufferOutputRLTKinfoMtg{nullptr}, m_IBufferInputModeMtg{nullptr},
        m_IBufferOutputMuteMtg{nullptr}, m_IBufferInputMuteMtg{nullptr}, m_IBufferLevDetMtg{nullptr},
        m_IBufferOutputKeyCancelMtg{nullptr}, m_IBufferInputAutoExitMtg{nullptr}, m_IBufferInputSpMtg{nullptr},
        m_IBufferOutputHpMtg{nullptr}, m_IBufferInputKeyCancelMtg{nullptr}, m_IBufferInputAdvMtg{nullptr},
        m_IBufferInputDriverMtg{nullptr}, m_IBufferInputBeamformingMtg{nullptr}, m_IBufferOutputBeamformingMtg{nullptr};

protected:
    void ResetOnNavigation() override;
    void OnOtherParameter(IInspectable const&) override { ApplyDrvGeneration(); }
    void FirstTickShown() override {}
    std::vector<UIElementPtr> InputControls() override;
    std::string TabPrefix(std::int32_t tab) const override;
    bool TabEffectRunning(std::int32_t tab) const override;
    // Start values of the mode buttons: the stored mode ePersonal, the buttons drawn unforced.
    void InitArrangeCtrls() override;

    // ---- Steps of the poll ----------------------------------------------------------------------------
    // The first tick's readings of ADV, the stored devices and keyboard cancel, each by its capability.
    IAsyncAction ReadOneTimeSettings();
    // A tick's readings of the two blocks, the launched flag, the mode and automatic exit, then the
    // switches enabled with the meeting, room correction from the mode, the headphones, the
    // auto-mute flag and the mode buttons redrawn.
    IAsyncAction ReadEveryTickSettings();

    // ---- Steps every page's handlers take --------------------------------------------------------
    // The driver's stored endpoint text shown in the side's combo box and follow switch.
    void ShowStoredDevice(bool speaker, std::u16string const& stored);
    // A follow-the-default switch turned (device bit only): a manual choice enables the combo box
    // and sends its entry (or selects the placeholder's); following shows the default and sends "".
    IAsyncAction FollowDefaultSwitchTurned(bool speaker);
    // A selection sent as the side's device while its follow switch is unchecked (device bit only).
    IAsyncAction SendSelectedDevice(bool speaker);
    IAsyncAction AutoExitSwitchClicked();
    IAsyncAction RoomCorrectionSwitchClicked();
    IAsyncAction AdvSwitchClicked();
    // The keyboard-cancel capability's part of its switch: the switch's choice sent.
    IAsyncAction KeyCancelSwitchSent();
    // The mode buttons' steps once the page has let the click through: the target stored, then the
    // meeting launched with it, or the change of family sent (m_MicGen 0 on the short path: no
    // mode request, the speaker block only).
    IAsyncAction EnterMode(std::uint32_t target, bool shortPath);
    // The off button's steps around the page's own: the switches disabled and key cancel off, then
    // the meeting ended and ePersonal stored (m_MicGen 0 after another mode: both blocks sent).
    IAsyncAction PowerOffBegin();
    IAsyncAction PowerOffEnd();
    // A tab's move to the speaker or headphone page (registered under `pageType`) with its
    // NavigateParam from this page's copies; any failure disables the controls and stays here.
    void NavigateTab(winrt::hstring const& pageType);
    bool Highlighted(std::int32_t control) const { return this->m_HighlightControl == control; }
    Derived& Self() { return static_cast<Derived&>(*this); }
    Derived const& Self() const { return static_cast<Derived const&>(*this); }

private:
    bool _contentLoaded = false;
    void SetRowOffsets(double autoText, double autoSwitch, double rcText, double rcSwitch);
};

// What the APO20 and APO22 pages add to the shared wiring: the beamforming microphone follows the
// chosen microphone, the meeting mode, the headphones and the key-cancel switch; the page
// semaphore serialises the tick with the mode buttons; the mode buttons and tabs are drawn from
// the page's layers (the headphone button by Derived::DrawHeadphoneButton); the page's controls
// that follow key cancel are Derived::ShowKeyCancelLinked's.
template <class Derived>
class BeamformingMeetingPage : public MeetingApoPage<Derived> {
public:
    using Base = MeetingApoPage<Derived>;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using Base::Base;

    // Decides beamforming from the meeting microphone; callers do not wait for it.
    void CheckDeviceAndBeamformingSet();
    IAsyncAction CheckDeviceAndBeamformingSet_Body();
    // The shared view with the beamforming check after following the default microphone.
    MeetingDeviceView DeviceView();

    void SwitchImages(std::int32_t control, eCtrlState state) { SwitchImages(control, state, false); }
    void SwitchImages(std::int32_t control, eCtrlState state, bool force) override;

protected:
    // The tick holds the page semaphore; it is released however the tick ended.
    IAsyncAction TickEnter() override;
    void TickLeave() override;
    // The tick's follow-up after its readings: outside a meeting beamforming off (and decided
    // again at the next switch-on); a change of the headphones or the mode decides again.
    IAsyncAction BeamformingAfterTick();
    // A microphone chosen while its follow switch is unchecked: sent, then beamforming from its name.
    IAsyncAction MicChosen();
    // The key-cancel switch sent where the page can, beamforming decided again.
    IAsyncAction KeyCancelSwitchClicked();
    // The Personal (or Headphone) and Multi buttons under the page semaphore with the mode they choose.
    IAsyncAction ModeButton(std::uint32_t target, bool multi, bool headphoneButton);
    // The off button under the page semaphore: key cancel and beamforming off, the meeting ended.
    IAsyncAction PowerOffClicked();
    // The meeting or the surround presentation by m_bIsSurroundModeOverMeetingTab and the function
    // bits (the surround one sends automatic exit off).
    IAsyncAction ShowMeetingOrSurround();

private:
    bool m_TickHoldsSemaphore = false;
};

}  // namespace MarlowSyStore
