// The APO22 meeting page MainPage_MTGAPO22: the APO18 page's controls plus the noise-suppressor
// level and the microphone test (record, play back, stop). Its wiring and the slider's path are
// in main_page_mtg_apo22.cpp; the bodies of the poll, the switches, the mode buttons, the device
// choice, the microphone test and the drawing are beside it; what it shares with
// MainPage_MTGAPO20 is BeamformingMeetingPage (meeting_apo_page.h).
#pragma once

#include <optional>

#include "meeting_apo_page.h"
#include "meeting_devices.h"

namespace MarlowSyStore {

// The noise-suppressor level a slider value asks for: the nearest whole number (halves to even),
// none for a value that is not finite or lies outside what a 32-bit level holds.
std::optional<std::uint32_t> NsLevelOfSliderValue(double value);

class MainPage_MTGAPO22 final : public BeamformingMeetingPage<MainPage_MTGAPO22> {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTGAPO22";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTGAPO22+NavigateParam";
    static constexpr bool kNavigateBeamforming = true;
    static constexpr MeetingPageKind kDeviceKind = MeetingPageKind::Apo22;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_MtgAPO22.xaml";
    // The background's height limit in the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1500;

    MainPage_MTGAPO22();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    // The Connect table (row k is connection id k + 2), in markup order.
    static std::span<const kit::ConnectRow<MainPage_MTGAPO22>> ConnectRows();

    // Both timers stopped, the Suspending handler removed.
    void Page_Unloaded(IInspectable const& sender, RoutedEventArgs const& e) override;

    // ---- The noise-suppressor slider ----------------------------------------------------------------
    void NsLevelSlider_ValueChanged(IInspectable const&, soundry::xaml::RangeBaseValueChangedEventArgs const&) {
        kit::StartBody(shared_from_this(), [this] { return ChangeNsLevelSliderValueAsync(); });
    }
    // The slider's level sent while a meeting mode is stored.
    IAsyncAction ChangeNsLevelSliderValueAsync();

    // ---- Hover of the microphone-test button -----------------------------------------------------------
    void Feedbackbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&);
    void Feedbackbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&);

    // ---- Entry stubs of the awaiting handlers --------------------------------------------------
#define MARLOW_APO22_HANDLERS(X)                                                                            \
    X(ChanegeSurroundModeUI) X(PowerOffRbtn_Click) X(PersonalRbtn_Click) X(MultiRbtn_Click)                 \
    X(HeadphoneRbtn_Click) X(mtg_ADV_switch_Click) X(mtg_RoomCorrection_switch_Click)                        \
    X(mtg_auto_term_switch_Click) X(mtg_KeyCancel_term_switch_Click) X(mtg_deviceSP_term_switch_Click)     \
    X(mtg_deviceMIC_term_switch_Click) X(ComboBox_SelectionChangedSpeaker) X(ComboBox_SelectionChangedMic) \
    X(Feedbackbtn_Click) X(ToSpBtn_Click) X(ToHpBtn_Click) X(App_Suspending)
#define MARLOW_APO22_STUB(name)                                                                     \
    template <class... Args>                                                                        \
    void name(Args const&...) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_APO22_HANDLERS(MARLOW_APO22_STUB)
#undef MARLOW_APO22_STUB
    static std::shared_ptr<MainPage_MTGAPO22> Current();

    // ---- Drawing ---------------------------------------------------------------------------------
    // Every mode drawn in turn: the stored one chosen, the others' buttons not chosen.
    void ChangePowerButtonEnabled(bool on) override;

    // ---- Capability tests ------------------------------------------------------------------------
    bool IsMicTestCapable() const { return (m_uFunction & ENABLE_DEVSEL) && m_MicGen >= 4; }
    bool IsNsLevelCapable() const { return (m_uFunctionMic & ENABLE_CAP_FEEDBACK_NSLEVEL) && m_MicGen >= 4; }

    // ---- Requests of this page beside the shared ones (main_page_mtg_apo22_body.cpp) ----------------
    // Both headphone infos: the plugged state and the two effect flags.
    IAsyncAction GetHeadphoneMtg();
    IAsyncAction GetNoiseSuppressorLevel();
    using BoolOperation = winrt::Windows::Foundation::IAsyncOperation<bool>;
    BoolOperation SetNoiseSuppressorLevel(std::uint32_t level);
    // Bound to no control.
    IAsyncAction mtg_Beamforming_term_switch_Click(bool enable);

    // ---- Device collections of the microphone test ------------------------------------------------
    IAsyncAction PopulateInputDeviceList();
    IAsyncAction PopulateOutputDeviceList();
    DeviceList inputDevices, outputDevices;
    winrt::hstring str;  // the render selector PopulateOutputDeviceList used last

    // ---- The microphone test (shared with MainPage_MTG: meeting_mictest.h) -----------------------------
    static constexpr const char16_t* OutputFileName = u"New Audio Track.wav";
    static constexpr std::int32_t FeedbackControlTime = 1, RecMaxTime = 10;
    static constexpr std::chrono::milliseconds kRecAndPlayInterval{1000};
    IAsyncAction CheckMicrophoneAccess();
    winrt::fire_and_forget RecAndPlayTimer_Tick(IInspectable sender, IInspectable args);
    winrt::fire_and_forget Graph_UnrecoverableErrorOccurredRec(winrt::Windows::Media::Audio::AudioGraph sender,
                                                               winrt::Windows::Media::Audio::AudioGraphUnrecoverableErrorOccurredEventArgs args);
    void BtnActionRecOn();
    void BtnActionRecOff();
    void BtnActionPlayOn();
    void BtnActionPlayOff();
    void BtnActionStopOn();
    void BtnActionStopOff();
    void RecPlayStateClear();

    // ---- State of the microphone test ----------------------------------------------------------------
    bool m_bIsSecondCall = true;
    std::int32_t RecState = eRecStateEnd;
    bool FeedbackIsEnabled = true, FeedbackPointerEntered = false, MicDeviceControl = false;
    std::int32_t OutDeviceCount = 0, RecCount = 0, RecTime = 0, PlayCount = 0, PlayTime = 0, StopCount = -1;
    winrt::System::Threading::SemaphoreSlim m_SemaphoreRec{1, 1};
    winrt::Windows::UI::Xaml::DispatcherTimer m_RecAndPlayTimer{nullptr};
    winrt::Windows::Media::Audio::AudioGraph graphRec{nullptr}, graphPlay{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceInputNode deviceInputNodeRec{nullptr};
    winrt::Windows::Media::Audio::AudioFileOutputNode fileOutputNodeRec{nullptr};
    winrt::Windows::Media::Audio::AudioFileInputNode fileInputNodePlay{nullptr};
    winrt::Windows::Media::Audio::AudioDeviceOutputNode deviceOutputNodePlay{nullptr};
    winrt::event_token m_GraphRecErrorToken{}, m_RecAndPlayTickToken{};
    winrt::Windows::UI::Core::CoreDispatcher m_UiDispatcher{nullptr};

    // ---- Request buffers of this page's own requests ----------------------------------------------------
    Buffer m_IBufferNsLevelMtg{nullptr};
    // Set while the page draws the driver's level into the slider (that value is not sent back).
    bool m_bDrawingNsLevel = false;

    // ---- Markup elements, in markup order ----------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_mtg_apo22_elements.def"

protected:
    friend class MeetingApoPage<MainPage_MTGAPO22>;
    friend class BeamformingMeetingPage<MainPage_MTGAPO22>;
    // What the shared wiring asks of this page.
    void ResetVisit();
    void InitializeUIMore();
    void AfterNavigatedTo();
    // The poll's and start-up's bodies.
    void InitArrangeCtrls() override;
    IAsyncAction PollReads() override;
    IAsyncAction ReadCapabilities() override;
    IAsyncAction BeforeDeviceAccess() override;
    IAsyncAction AfterDeviceAccess() override;
    // The headphone button's look: no power-off layer (ePOff draws off); its off look the disable
    // layer unless a headphone-capable page has headphones plugged.
    void DrawHeadphoneButton(eCtrlState state);
    // The noise-suppressor slider follows key cancel where the page has it.
    void ShowKeyCancelLinked(bool on) {
        if (IsNsLevelCapable()) NsSliderLook(on);
    }

private:
    kit::AppLifetimeHooks m_LifetimeHooks;
    void NsSliderLook(bool enabled);
    // The test button's look with the pointer over it or not.
    void FeedbackHover(bool entered);
};

// Compiled once, in meeting_apo_page.cpp.
extern template class MeetingApoPage<MainPage_MTGAPO22>;
extern template class BeamformingMeetingPage<MainPage_MTGAPO22>;

}  // namespace MarlowSyStore
