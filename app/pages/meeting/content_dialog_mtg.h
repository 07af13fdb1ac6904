// The voice-registration dialog of the meeting page: ten seconds of the user's voice recorded
// from the meeting microphone into "EnhanceAudioTrack.wav" in the app's temporary folder, handed
// to the engine service through the driver's registration word, the model making followed once
// a second, one of eight status texts, and the AI enhancement switched on again at the end.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app_service_custom_device.h"
#include "winrt/application.h"
#include "winrt/devices.h"
#include "winrt/dialogs.h"
#include "winrt/media.h"
#include "winrt/storage.h"
#include "winrt/timing.h"
#include "xaml/markup.h"
#include "xaml/xaml.h"

namespace MarlowSyStore {

class MainPage_MTG;

class ContentDialogMtg final : public soundry::xaml::ContentDialog, public soundry::xaml::IComponentConnector {
public:
    using IInspectable = winrt::Windows::Foundation::IInspectable;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using Buffer = winrt::Windows::Storage::Streams::Buffer;
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    using PointerRoutedEventArgs = soundry::xaml::PointerRoutedEventArgs;
    using DeviceInformation = winrt::Windows::Devices::Enumeration::DeviceInformation;

    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/ContentDialogMtg.xaml";
    static constexpr const char16_t* RegistrationFileName = u"EnhanceAudioTrack.wav";
    static constexpr std::int32_t enhanceMaxTime = 10, enhanceRegistrationMaxTime = 10, enhanceControlTime = 1;
    // The registration word.
    static constexpr std::uint32_t kRegStart = 20, kRegBusy = 30, kRegNoResult = 31, kRegCancel = 40, kRegMade = 0,
                                   kRegLowVoice = 11, kRegLowSnr = 17;

    enum eenhanceState : std::int32_t { eStop = 0, eRec = 1, eRegistration = 2, eRecStateEnd = 3 };

    // Made by the meeting page with itself; null is an argument error.
    static std::shared_ptr<ContentDialogMtg> Create(std::shared_ptr<MainPage_MTG> const& instance);
    explicit ContentDialogMtg(std::shared_ptr<MainPage_MTG> const& instance);
    ~ContentDialogMtg() override;

    winrt::hstring runtime_class_name() const override { return u"MarlowSyStore.ContentDialogMtg"; }
    void Connect(std::int32_t connectionId, IInspectable const& target) override;

    // ---- Input ---------------------------------------------------------------------------------
    void enhancebtn_Click(IInspectable const& sender, RoutedEventArgs const& e);
    IAsyncAction enhancebtn_Click_Body();
    void enhancebtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void enhancebtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    void Closebtn_Click(IInspectable const& sender, RoutedEventArgs const& e);
    void Closebtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void Closebtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);
    // The dialog's tear-down (timers and subscriptions; a running step is ended).
    void ContentDialog_CloseButtonClick();
    void OnVisibilityChanged(IInspectable const& sender, soundry::xaml::VisibilityChangedEventArgs const& e);
    void App_Suspending(IInspectable const& sender, winrt::Windows::ApplicationModel::SuspendingEventArgs const& e);
    void App_Resuming(IInspectable const& sender, IInspectable const& e);
    IAsyncAction App_Suspending_Body();
    IAsyncAction App_Resuming_Body();

    // ---- Steps ---------------------------------------------------------------------------------
    IAsyncAction enhanceStopToRec();
    IAsyncAction MicAccessMessageDialog();
    void MessageDialogCommandInvokedHandler(winrt::Windows::UI::Popups::IUICommand const& command);
    void SetTimer();
    void RecAndRegistrationSetTimer();
    void Initialize();
    void m_RegisteringTimer_Tick();
    void RecAndRegistrationTimer_Tick();
    IAsyncAction RecAndRegistrationTimer_Body();
    void EnhanceRecToRegistration();
    void enhanceRegistrationToStop();
    IAsyncAction enhanceRegistrationToReseult(std::uint32_t uiNo);
    void RecRegistrationStateClear();

    // ---- Looks ---------------------------------------------------------------------------------
    void enhancerecActionStatus(std::int32_t status);
    void enhanceBtnActionRecOn();
    void enhanceBtnActionRecOff();
    void enhanceBtnActionRegistrationOn();
    void enhanceBtnActionRegistrationOff();
    void enhanceBtnActionCancelOn();
    void enhanceBtnActionCancelOff();
    void enhancerecActiononOff(std::int32_t icon);
    void enhancerecBtnActiononClose(bool enabled);
    void RegisteringOn();
    void RegisteringOff();

    // ---- Requests (each only with microphone bit 8, generation 5 and a tunnel; failures ignored)
    IAsyncAction SetAISpeechEnhance(bool state);
    IAsyncAction SetAISpeechEnhanceSetAiModel(bool state);
    IAsyncAction SetAISpeechEnhanceWav();
    IAsyncAction SetAISpeechEnhanceWavFolder();
    IAsyncAction SetAISpeechEnhanceRegistration(std::uint32_t state);
    IAsyncAction GetAISpeechEnhanceRegistration();
    // Readers nothing calls: the word, or the text up to its first zero unit; null on failure.
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::uint32_t>> GetAISpeechEnhanceSetAiModel();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::uint32_t>> GetAISpeechEnhanceModelNo();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::u16string>> GetAISpeechEnhanceWav();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::u16string>> GetAISpeechEnhanceWavFolder();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::u16string>> GetAISpeechEnhancePmodel();
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::u16string>> GetAISpeechEnhancePmodelFolder();
    bool CanRequest() const;
    // A text in the driver's zero-filled 520-byte field (UTF-16); null when it does not fit.
    static Buffer DriverTextField(std::u16string_view text);
    // A wait of the platform clock inside a step (m_Pausing counts the waits in progress).
    IAsyncAction Pause(std::int32_t milliseconds);
    std::int32_t m_Pausing = 0;

    // ---- Recording -----------------------------------------------------------------------------
    IAsyncAction CreateAudioGraphRec_enhance();
    // The recording graph's unrecoverable error (raised on a platform thread): on the UI thread
    // the failed graph is disposed and, when it is the dialog's, dropped with its nodes, so no
    // later step calls it and the recording's end reports the failure.
    void Graph_UnrecoverableErrorOccurredRec(winrt::Windows::Media::Audio::AudioGraph const& sender);
    IAsyncAction SelectOutputFile_enhance();
    IAsyncAction CheckMicrophoneAccess_enhance();
    // Stops the recording, awaits the file's finalisation and releases the graph (also after a
    // failed finalisation); true when a file was finalised cleanly.
    winrt::Windows::Foundation::IAsyncOperation<bool> DeleteAudioGraphRec_enhance();
    // Deletes "EnhanceAudioTrack.wav" of the temporary folder when it exists.
    static IAsyncAction FileDelete();

    // ---- State ---------------------------------------------------------------------------------
    std::weak_ptr<MainPage_MTG> MainPage_MTGInstance;
    std::shared_ptr<AppServiceCustomDevice> m_CustomDevice;
    winrt::hstring m_CustomDeviceId;
    std::int32_t m_MicGen = 0;
    std::uint32_t m_uFunctionMic = 0, m_uHeadphone = 0;
    std::shared_ptr<soundry::xaml::CheckBox> mtg_deviceMIC_term_switch;
    std::shared_ptr<soundry::xaml::ComboBox> comboBoxSpeaker, comboBoxMic;
    std::optional<std::vector<DeviceInformation>> inputDevices;
    winrt::System::Threading::SemaphoreSlim m_SemaphoreRec{1, 1};
    eenhanceState enhanceState = eRecStateEnd;
    bool enhanceIsEnabled = true, enhancePointerEntered = false, m_bWindow = false;
    bool m_bAispeechenhance = false, m_bAispeechenhanceModel = false;
    bool MicDeviceControl_enhance = false;
    winrt::Windows::UI::Xaml::DispatcherTimer m_RecAndRegistrationTimer{nullptr}, m_RegisteringTimer{nullptr};
    std::int32_t m_iRegisteringCnt = 0, enhanceRecCount = 0, enhanceRecTime = 0, enhanceRegistrationCount = 0,
                 enhanceStopCount = -1;
    std::uint32_t enhanceRegistrationStatus = 0;
    // When the start word was written (platform clock): a word still 20 fails only a second later.
    std::optional<std::chrono::nanoseconds> m_RegStartWritten;
    winrt::Windows::Media::Audio::AudioGraph graphRec_enhance{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceInputNode deviceInputNodeRec_enhance{nullptr};
    winrt::Windows::Media::Audio::AudioFileOutputNode fileOutputNodeRec_enhance{nullptr};
    winrt::Windows::Devices::Enumeration::DeviceWatcher deviceWatcher{nullptr};
    winrt::Windows::Devices::Enumeration::DeviceAccessInformation deviceAccessInformation{nullptr};
    Buffer m_IBufferInputAISpeechEnhanceMtg{nullptr}, m_IBufferInputAISpeechEnhanceWavMtg{nullptr},
        m_IBufferInputAISpeechEnhanceWavFolderMtg{nullptr}, m_IBufferInputAISpeechEnhanceRegistrationMtg{nullptr},
        m_IBufferOutputAISpeechEnhanceRegistrationMtg{nullptr}, m_IBufferInputAISpeechEnhanceSetAiModelMtg{nullptr};

    // ---- Markup elements, in markup order --------------------------------------------------------
    std::shared_ptr<soundry::xaml::Viewbox> UiViewbox;
    std::shared_ptr<soundry::xaml::Grid> BackgroundGrid;
    std::shared_ptr<soundry::xaml::Viewbox> CenteringVB;
    std::shared_ptr<soundry::xaml::Canvas> CenteringCanvas, TextBlock, TextBlock1, RecPart3, btn_rec_on_enhance,
        btn_rec_hilight_enhance, btn_rec_transition_enhance, btn_cancel_on_enhance, btn_cancel_hilight_enhance,
        btn_register_on_enhance, btn_register_hilight_enhance, btn_register_transition_enhance;
    std::shared_ptr<soundry::xaml::Button> btn_Feedback_enhance;
    std::shared_ptr<soundry::xaml::Canvas> btn_registvoice_player;
    std::shared_ptr<soundry::xaml::TextBlock> Text_record_enhance;
    std::shared_ptr<soundry::xaml::Canvas> btn_registvoice_close;
    std::shared_ptr<soundry::xaml::Button> btn_Close;
    std::shared_ptr<soundry::xaml::Canvas> btn_Close_normal, btn_Close_hover, btn_Close_disable, TextBlock32, TextBlock31,
        TextBlock30, icon_register_enhance, icon_rec_enhance, icon_rec_enhance_normal, TextBlock27, TextBlock26,
        TextBlock25, TextBlock24, TextBlock23, TextBlock22, TextBlock21, TextBlock20, Text_Status1, Text_Status2,
        Text_Status3, Text_Status4, Text_StatusOK, Text_StatusNG1, Text_StatusNG2, Text_StatusNG3;

private:
    void Subscribe();
    void Unsubscribe();
    void DropTimers();
    void OnUi(std::function<void(ContentDialogMtg&)> work);
    winrt::Windows::Foundation::IAsyncOperation<Buffer> Send(winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                             std::uint32_t outputSize);
    // A setting sent (kept in `inputField`) when the dialog may send; a failure is dropped. True
    // when it went through.
    winrt::Windows::Foundation::IAsyncOperation<bool> SendSetting(winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                                  Buffer& inputField);
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::u16string>> ReadReplyText(
        winrt::Windows::Devices::Custom::IOControlCode code);
    winrt::Windows::Foundation::IAsyncOperation<std::optional<std::uint32_t>> ReadReplyWord(
        winrt::Windows::Devices::Custom::IOControlCode code);
    bool _contentLoaded = false;
    winrt::Windows::UI::Core::CoreDispatcher m_Dispatcher{nullptr};
    winrt::event_token m_SuspendingToken{}, m_ResumingToken{}, m_VisibilityToken{};
    winrt::event_token m_RecTickToken{}, m_BlinkTickToken{}, m_GraphErrorToken{}, m_RemovedToken{}, m_AccessToken{};
    std::weak_ptr<winrt::Windows::UI::Xaml::Application> m_App;
    winrt::Windows::Foundation::IAsyncOperation<bool> m_Stopping{nullptr};
    winrt::Windows::Foundation::IAsyncOperation<bool> StopNow();
    void DropWatchers();
    IAsyncAction CloseWork(eenhanceState state);
};

}  // namespace MarlowSyStore
