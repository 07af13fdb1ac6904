// The meeting page MainPage_MTG: its markup and wiring, its state, the request operation of each
// control request it sends, start-up, the 200 ms poll and the image states of its controls. The
// bodies of the mode, device, microphone, AI and microphone-test handlers are in the files beside.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "meeting_rules.h"
#include "page_kit.h"
#include "winrt/dialogs.h"
#include "winrt/media.h"

namespace winrt::Windows::Storage {
class StorageFile;
}
namespace winrt::Windows::Media::MediaProperties {
class MediaEncodingProfile;
}
namespace winrt::Windows::Media::Audio {
class AudioGraph;
}

namespace MarlowSyStore {

enum eRecState : std::int32_t { eStop = 0, eRec = 1, ePlay = 2, eRecStateEnd = 3 };

// Clicks a button from code as its automation peer does (Click at once).
class ButtonExtensions {
public:
    static void PerformClick(std::shared_ptr<soundry::xaml::ButtonBase> const& button);
};

class MainPage_MTG final : public SettingsPage<MainPage_MTG, MtgRegAllParameters>,
                           public soundry::xaml::IComponentConnector,
                           public IMeetingPageNotify {
public:
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    using PointerRoutedEventArgs = soundry::xaml::PointerRoutedEventArgs;
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTG";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTG+NavigateParam";
    static constexpr bool kNavigateBeamforming = true;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_Mtg.xaml";
    // The height of the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1330;

    MainPage_MTG();
    // A page with its markup loaded: what the frame's registry makes.
    static std::shared_ptr<MainPage_MTG> Create();
    // Registers the page with the frame's registry (once).
    static void Register();
    // The page instance that ran start-up last, or null.
    static std::shared_ptr<MainPage_MTG> Current();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    // ---- Navigation, layout, life -----------------------------------------------------------
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void ApplyDrvGeneration() override;
    void ChanegeSurroundModeUI();
    void InitializeUI();
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e) override;
    void ChangeDisplayMode();
    void Page_Unloaded(IInspectable const& sender, RoutedEventArgs const& e) override;
    void App_Suspending(IInspectable const& sender, winrt::Windows::ApplicationModel::SuspendingEventArgs const& e);
    void App_Resuming(IInspectable const& sender, IInspectable const& e);
    void OnDefaultSpeakerDevice();

    // ---- Request operations (one control request each; see the .cpp) --------------------------
    IAsyncAction GetLaunchedMtg();
    IAsyncAction SetLaunchedMtg(std::uint32_t value);
    IAsyncAction SetModeMeeting(std::uint32_t value);
    IAsyncAction GetAllSpMtg();
    IAsyncAction SetAllSpMtg();
    IAsyncAction SetAllHpMtg();
    IAsyncAction GetAllParametersSP();
    IAsyncAction GetAllParametersHP();
    IAsyncAction GetHeadphoneMtg();
    IAsyncAction GetAdvMtg();
    IAsyncAction SetAdvMtg();
    IAsyncAction GetDriverSpeakerMtg();
    IAsyncAction GetDriverMicMtg();
    IAsyncAction SetDriverSpeakerMtg(std::u16string_view id);
    IAsyncAction SetDriverMicMtg(std::u16string_view id);

    // The encoding profile of a recording file by its type (".wav", ".mp3" or ".wma", in any
    // case), each of high quality; another type is an argument error. The registration dialog and
    // the APO22 page record with it too.
    static winrt::Windows::Media::MediaProperties::MediaEncodingProfile CreateMediaEncodingProfile(
        winrt::Windows::Storage::StorageFile const& file);

    // ---- Drawing -------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state, bool force = false) override;
    void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) override;
    void setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnHeadphone(bool on, bool off, bool hl);
    void ChangePowerButtonEnabled(bool enabled) override;
    void ActivateMode(std::uint32_t mode, bool enabled);
    void DeactivateMode(std::uint32_t mode, bool enabled);
    IAsyncAction illustAndTextChange(bool meeting, std::uint32_t headphone, std::uint32_t mode);
    void SpkillustrationChange(std::int32_t ctrl);
    void MicillustrationChange(std::int32_t ctrl);
    void ModeTextChange(std::int32_t ctrl);

    // ---- Capability tests --------------------------------------------------------------------
    bool IsAdvCapable() const { return (m_uFunction & ENABLE_REN_ADV) && m_MicGen >= 2; }
    bool IsDeviceCapable() const { return (m_uFunction & ENABLE_DEVSEL) && m_MicGen >= 2; }
    bool IsAiCapable() const { return (m_uFunctionMic & ENABLE_CAP_TARGETSPEAKER_EMPHASIS) && m_MicGen >= 5; }

    // ---- Hover handlers ----------------------------------------------------------------------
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
    // A press or release over a tab draws what entering draws.
    void ToSpBtn_PointerPressed(IInspectable const& s, PointerRoutedEventArgs const& e) { ToSpBtn_PointerEntered(s, e); }
    void ToSpBtn_PointerReleased(IInspectable const& s, PointerRoutedEventArgs const& e) { ToSpBtn_PointerEntered(s, e); }
    void ToHpBtn_PointerPressed(IInspectable const& s, PointerRoutedEventArgs const& e) { ToHpBtn_PointerEntered(s, e); }
    void ToHpBtn_PointerReleased(IInspectable const& s, PointerRoutedEventArgs const& e) { ToHpBtn_PointerEntered(s, e); }
    void ToHpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void ToHpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void ToMtgBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void ToMtgBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void Feedbackbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void Feedbackbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void ToMtgBtn_Click(IInspectable const&, RoutedEventArgs const&) {}

    // ---- Entry stubs of the awaiting handlers --------------------------------------------------
#define MARLOW_MTG_HANDLERS(X)                                                          \
    X(ComboBox_SelectionChangedMic) X(ComboBox_SelectionChangedSpeaker) X(mtg_ADV_switch_Click) \
    X(mtg_RoomCorrection_switch_Click) X(mtg_deviceSP_term_switch_Click)                \
    X(mtg_deviceMIC_term_switch_Click) X(Feedbackbtn_Click) X(enhancebtn_Click)         \
    X(regSpeechbtn_PointerEntered) X(regSpeechbtn_PointerExited)                        \
    X(mtg_RegSpeech_term_switch_Click) X(mtg_AiNoise_term_switch_Click) X(ToSpBtn_Click) \
    X(ToHpBtn_Click) X(PowerOffRbtn_Click) X(PersonalRbtn_Click) X(MultiRbtn_Click)     \
    X(HeadphoneRbtn_Click)
#define MARLOW_MTG_STUB(name)                        \
    template <class Args>                            \
    void name(IInspectable const&, Args const&) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_MTG_HANDLERS(MARLOW_MTG_STUB)
#undef MARLOW_MTG_STUB
    void Canvas_PointerPressed(IInspectable const& sender, PointerRoutedEventArgs const& e);
    IAsyncAction Canvas_PointerPressed_Body(IInspectable sender, PointerRoutedEventArgs e);

    // ---- Read-only properties for the registration dialog ---------------------------------------
    bool GetbIsMeetingMode() const { return m_bIsMeetingMode; }
    MtgRegAllParameters GetMeetingMode() const { return m_LockedRegAllParams(); }
    std::uint32_t GetHeadphone() const { return m_uHeadphone; }
    std::int32_t GetMic() const { return m_MicGen; }
    std::uint32_t GetFunctionMic() const { return m_uFunctionMic; }
    bool GetEnhanceIsEnabled() const { return RegSpeechbtnIsEnabled; }
    std::optional<std::vector<winrt::Windows::Devices::Enumeration::DeviceInformation>> const& GetInputDevices() const { return inputDevices; }
    std::optional<std::vector<winrt::Windows::Devices::Enumeration::DeviceInformation>> const& GetOutputDevices() const { return outputDevices; }
    std::shared_ptr<soundry::xaml::ComboBox> GetComboBoxMic() const { return comboBoxMic; }
    std::shared_ptr<soundry::xaml::ComboBox> GetComboBoxSpeaker() const { return comboBoxSpeaker; }
    std::shared_ptr<soundry::xaml::CheckBox> GetMtg_deviceMIC_term_switch() const { return mtg_deviceMIC_term_switch; }

    // ---- AI noise reduction and personalised speech enhancement (main_page_mtg_ai.cpp) ---------
    static constexpr const char16_t* RegistrationFileName = u"EnhanceAudioTrack.wav";
    static constexpr const char16_t* EnhanceFileName = u"EnhanceModel.bin";
    IAsyncAction SetAISpeechEnhanceUI(bool state);
    IAsyncAction SetAISpeechEnhanceSetAiModelUI(bool state);
    IAsyncAction RegSwichControl_Body();
    // Whether the personal model "EnhanceModel.bin" is in the temporary folder (a failed lookup: no).
    winrt::Windows::Foundation::IAsyncOperation<bool> CheckEnhanceFile();
    IAsyncAction CreateAudioGraphRec_enhance();
    IAsyncAction SelectOutputFile_enhance();
    // The chosen microphone's level saved and set; false when it could not be saved.
    winrt::Windows::Foundation::IAsyncOperation<bool> SetupAudio(float data);
    IAsyncAction UnsetupAudio();
    winrt::Windows::Foundation::IAsyncOperation<std::shared_ptr<winrt::Windows::Media::Capture::MediaCapture>> OpenChosenMicrophone();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<bool>> GetAiWord(winrt::Windows::Devices::Custom::IOControlCode code,
                                                                                Buffer* field);
    hstring TemporaryFolderPath() const;
    // Stands for the temporary folder's path in the folder request when set (tests).
    hstring m_TemporaryFolderPathForTest;
    float m_VolumePercent = 0;
    winrt::Windows::Media::Audio::AudioGraph graphRec_enhance{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceInputNode deviceInputNodeRec_enhance{nullptr};
    winrt::Windows::Media::Audio::AudioFileOutputNode fileOutputNodeRec_enhance{nullptr};
    Buffer m_IBufferInputAISpeechEnhanceMtg{nullptr}, m_IBufferOutputAISpeechEnhanceMtg{nullptr},
        m_IBufferInputAISpeechEnhanceSetAiModelMtg{nullptr}, m_IBufferOutputAISpeechEnhanceSetAiModelMtg{nullptr},
        m_IBufferInputAISpeechEnhanceWavMtg{nullptr}, m_IBufferInputAISpeechEnhanceWavFolderMtg{nullptr},
        m_IBufferInputAISpeechEnhanceRegDialogOpenMtg{nullptr}, m_IBufferInputAISpeechEnhanceModelNoMtg{nullptr};


    // ---- Device lists (main_page_mtg_devices.cpp) ---------------------------------------------
    // The page's own endpoint collections, stored on the UI thread.
    IAsyncAction PopulateInputDeviceList();
    IAsyncAction PopulateOutputDeviceList();
    IAsyncAction NotifyMic(NotifyStatus status) override;
    IAsyncAction NotifySpeaker(NotifyStatus status) override;
    // What a recording graph's unrecoverable error leads to, on the UI thread: `sender` disposed,
    // `field` (the page's field that held it, if any) cleared, then the render and the capture
    // collections listed again.
    IAsyncAction UnrecoverableGraphAction(winrt::Windows::Media::Audio::AudioGraph const& sender,
                                          winrt::Windows::Media::Audio::AudioGraph* field = nullptr);
    // The render selector PopulateOutputDeviceList used last.
    winrt::hstring str;

    // ---- Steps the handlers in the files beside share ----------------------------------------------
    IAsyncAction CheckMicrophoneAccess();
    IAsyncAction CheckMicrophoneAccess_enhance();
    void NonDefaultSpeakerDevice();
    void NonDefaultMicDevice();
    void OnDefaultMicDevice();
    void ShowDriverDevice(bool speaker, std::u16string const& id);
    void ShowDefaultMicrophone();
    IAsyncAction GetAISpeechEnhanceUI();
    IAsyncAction GetAISpeechEnhanceSetAiModelUI();
    IAsyncAction GetAISpeechEnhance();
    IAsyncAction GetAISpeechEnhanceSetAiModel();
    IAsyncAction SetAISpeechEnhance(bool state);
    IAsyncAction SetAISpeechEnhanceSetAiModel(bool state);
    IAsyncAction SetAISpeechEnhanceWav();
    IAsyncAction SetAISpeechEnhanceWavFolder();
    IAsyncAction SetAISpeechEnhanceRegDialogOpen(bool state);
    IAsyncAction SetAISpeechEnhanceModelNo(std::int32_t state);
    IAsyncAction CheckDeviceAndAISpeechEnhanceSet();
    void RegSwichControl();
    void RegSpeechVisible(eCtrlState state);
    void BtnActionRecOn();
    void BtnActionRecOff();
    IAsyncAction MicTestCancel(bool end);
    IAsyncAction setMicrophoneAccess();
    void DropAccessWatchers();
    void CloseActiveDialog();

    // ---- Meeting modes and the tabs (main_page_mtg_modes.cpp) ---------------------------------
    // The Personal and Multi clicks: one procedure with the mode the button selects.
    IAsyncAction SelectMeetingMode(std::uint32_t mode);
    // The tabs: a running test ended (its file gone), then the target page shown.
    IAsyncAction LeaveForTab(winrt::hstring target);
    static constexpr const char16_t* kSpeakerPageType = u"MarlowSyStore.MainPage_SP";
    static constexpr const char16_t* kHeadphonePageType = u"MarlowSyStore.MainPage_HP";

    // ---- Meeting speaker and microphone (main_page_mtg_choice.cpp) ----------------------------
    // The switch of one side's follow-the-default choice, as clicked.
    IAsyncAction DeviceSwitchClicked(bool speaker);
    // A combo's selection sent as the driver's choice.
    IAsyncAction DeviceSelectionChanged(bool speaker);

    // ---- Microphone access and test (main_page_mtg_mictest.cpp) --------------------------------
    static constexpr const char16_t* OutputFileName = u"New Audio Track.wav";
    static constexpr std::int32_t FeedbackControlTime = 1, RecMaxTime = 10;
    static constexpr std::chrono::milliseconds kRecAndPlayInterval{1000};
    IAsyncAction FeedbackStopToRec();
    IAsyncAction FeedbackRecToPlay();
    void FeedbackPlayToStop();
    IAsyncAction CreateAudioGraphRec();
    IAsyncAction SelectOutputFile();
    winrt::fire_and_forget DeleteAudioGraphRec();
    IAsyncAction CreateAudioGraphPlay();
    IAsyncAction SelectInputFile();
    static IAsyncAction FileDelete();
    // FileDelete on the thread pool, the calling thread blocked until it has ended.
    static void FileDeleteAndWait();
    void RecAndPlaySetTimer();
    winrt::fire_and_forget RecAndPlayTimer_Tick(IInspectable sender, IInspectable args);
    void RecPlayStateClear();
    winrt::fire_and_forget MicTestingControl(bool mode);
    void BtnActionPlayOn();
    void BtnActionPlayOff();
    void BtnActionStopOn();
    void BtnActionStopOff();
    IAsyncAction MicAccessMessageDialog();
    IAsyncAction MessageDialogCommandInvokedHandler(winrt::Windows::UI::Popups::IUICommand command);
    winrt::fire_and_forget DeviceAccessInformation_AccessChanged(
        winrt::Windows::Devices::Enumeration::DeviceAccessInformation sender,
        winrt::Windows::Devices::Enumeration::DeviceAccessChangedEventArgs args);
    winrt::fire_and_forget DeviceAccessInformation_AccessChangedMicTest(
        winrt::Windows::Devices::Enumeration::DeviceAccessInformation sender,
        winrt::Windows::Devices::Enumeration::DeviceAccessChangedEventArgs args);
    winrt::fire_and_forget Graph_UnrecoverableErrorOccurredRec(
        winrt::Windows::Media::Audio::AudioGraph sender,
        winrt::Windows::Media::Audio::AudioGraphUnrecoverableErrorOccurredEventArgs args);

    std::int32_t StopCount = -1;
    winrt::Windows::Media::Audio::AudioGraph graphRec{nullptr}, graphPlay{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceInputNode deviceInputNodeRec{nullptr};
    winrt::Windows::Media::Audio::AudioFileOutputNode fileOutputNodeRec{nullptr};
    winrt::Windows::Media::Audio::AudioFileInputNode fileInputNodePlay{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceOutputNode deviceOutputNodePlay{nullptr};
    winrt::Windows::Devices::Enumeration::DeviceAccessInformation deviceAccessInformation{nullptr},
        deviceAccessInformationMicTest{nullptr};
    winrt::event_token m_AccessChangedToken{}, m_AccessChangedMicTestToken{}, m_GraphRecErrorToken{}, m_RecAndPlayTickToken{};
    // The page's UI dispatcher, kept for the handlers that platform threads raise.
    winrt::Windows::UI::Core::CoreDispatcher m_UiDispatcher{nullptr};
    // Detaches the error handler from the recording graph, disposes it and drops its nodes.
    void ReleaseGraphRec();
    // The test button's look: one of its three views (0 record, 1 play, 2 stop), ready or not.
    void DrawTestButton(int view, bool ready);
    // What the shared test (meeting_mictest.h) asks of this page: the capture endpoint's access
    // watched, the registration area told once a stop has settled, an unfinished recording's
    // graph kept.
    void OnMicTestCapture(winrt::Windows::Devices::Enumeration::DeviceInformation const& mic);
    void OnMicTestIdle() { MicTestingControl(false); }
    static constexpr bool kMicTestKeepsUnfinishedGraph = true;

    // ---- State -------------------------------------------------------------------------------
    bool m_bIsSecondCall = true;
    bool m_bMicDeviceChange = false, m_bSpeakerDeviceChange = false;
    bool m_bIsMeetingMode = false, m_bIsSurroundModeOverMeetingTab = false, m_snap = false;
    bool m_bRC = false, m_bAdv = false;
    std::uint32_t m_uHeadphone = HEADPHONE_OFF, m_uTempHeadphone = 0, m_uTempMode = eMeetingModeEnd;
    std::uint32_t m_uiHeadphonesMode = 0;
    bool m_bIsSpOn = false, m_bIsHpOn = false, m_IsEffectSp = true, m_IsEffectHp = true;
    bool m_bAispeechenhance = false, m_bAispeechenhanceModel = false, m_bAispeechenhanceSetAIModel = false,
         m_bAispeechenhanceUI = false, m_bAispeechenhanceSetAiModelUI = false;
    // The registration switch's writes to the driver, counted as each starts and as it ends, and
    // those in flight, so that the tick can tell a read of the switch's word that one of them
    // overtook or may overtake.
    std::uint32_t m_uSetAiModelUIWrites = 0;
    std::uint32_t m_uSetAiModelUIWritesInFlight = 0;
    bool MicDeviceControl = false, MicDeviceControl_enhance = false;
    bool RegSpeechbtnIsEnabled = true, RegSpeechbtnIsActive = false, regSpeechbtnPointerEntered = false;
    bool FeedbackIsEnabled = true, FeedbackPointerEntered = false;
    std::int32_t RecState = eRecStateEnd;
    std::int32_t OutDeviceCount = 0, RecCount = 0, RecTime = 0, PlayCount = 0, PlayTime = 0;
    winrt::System::Threading::SemaphoreSlim m_SemaphoreRec{1, 1};
    winrt::Windows::UI::Xaml::DispatcherTimer m_RecAndPlayTimer{nullptr};
    std::shared_ptr<soundry::xaml::ContentDialog> activeDialog;
    std::optional<std::vector<winrt::Windows::Devices::Enumeration::DeviceInformation>> inputDevices, outputDevices;
    Buffer m_IBufferOutputSP{nullptr}, m_IBufferOutputHP{nullptr}, m_IBufferOutputHPMode{nullptr}, m_IBufferOutputIsp{nullptr},
        m_IBufferInputLaunchedMtg{nullptr}, m_IBufferOutputLaunchedMtg{nullptr}, m_IBufferInputSpMtg{nullptr},
        m_IBufferOutputSpMtg{nullptr}, m_IBufferOutputAutoExitMtg{nullptr}, m_IBufferInputAdvMtg{nullptr},
        m_IBufferInputDriverMtg{nullptr}, m_IBufferInputRLTKinfoMtg{nullptr}, m_IBufferOutputRLTKinfoMtg{nullptr},
        m_IBufferOutputHpMtg{nullptr}, m_IBufferInputModeMtg{nullptr};

    // ---- Markup elements, in markup order -------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_mtg_elements.def"

protected:
    void ResetOnNavigation() override;
    void OnOtherParameter(IInspectable const& parameter) override;
    void InitArrangeCtrls() override;
    IAsyncAction BeforeDeviceAccess() override;
    IAsyncAction AfterDeviceAccess() override;
    void OnDeviceAccessFailed() override { SetAllControlState(false); }
    IAsyncAction ReadCapabilities() override;
    void FirstTickShown() override {}
    IAsyncAction PollReads() override;
    IAsyncAction TickEnter() override;
    void TickLeave() override;
    std::vector<UIElementPtr> InputControls() override { return {PowerOffRbtn, PersonalRbtn, MultiRbtn}; }
    std::string TabPrefix(std::int32_t tab) const override;
    bool TabEffectRunning(std::int32_t tab) const override;

private:
    bool Highlighted(std::int32_t control) const { return m_HighlightControl == control; }
    IAsyncAction AiStep();
    void SpeakerIllustrationWithoutAi();
    bool _contentLoaded = false;
    bool m_TickHoldsSemaphore = false;
    kit::AppLifetimeHooks m_LifetimeHooks;
};

}  // namespace MarlowSyStore
