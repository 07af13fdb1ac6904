// The meeting page's microphone test and microphone access. One button steps through three
// phases: record up to ten seconds from the relay's virtual microphone into "New Audio
// Track.wav" in the app's temporary folder, play it back on the relay's virtual speaker, delete
// it. A 1000 ms timer counts the phases. Access is probed by building the recording graph; the
// privacy dialog sends the user to the Windows microphone settings.
#include "main_page_mtg.h"

#include "winrt/package.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceAccessChangedEventArgs;
using winrt::Windows::Devices::Enumeration::DeviceAccessInformation;
using winrt::Windows::Devices::Enumeration::DeviceAccessStatus;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Storage::ApplicationData;
using winrt::Windows::Storage::CreationCollisionOption;
using winrt::Windows::Storage::StorageFile;
using winrt::Windows::UI::Core::CoreDispatcherPriority;
using winrt::Windows::UI::Popups::IUICommand;
using winrt::Windows::UI::Popups::MessageDialog;
using winrt::Windows::UI::Popups::UICommand;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_mictest_detail {

constexpr const char16_t* kAccessTitle = u"アクセスできません";
constexpr const char16_t* kAccessContent = u"マイクアクセス許可をオンにしてください";
constexpr const char16_t* kAccessSettings = u"設定";
constexpr const char16_t* kAccessClose = u"閉じる";
constexpr const char16_t* kMicPrivacyUri = u"ms-settings:privacy-microphone";
constexpr const char16_t* kNoTime = u"--:--";

using kit::Show;

// The last endpoint of a list whose name marks it as the relay's.
DeviceInformation LastRelayEndpoint(std::optional<std::vector<DeviceInformation>> const& list) {
    DeviceInformation found{nullptr};
    if (list)
        for (auto const& device : *list)
            if (device && DeviceWatcherHelper::IsRelay(device.Name())) found = device;
    return found;
}

// "00:" and the seconds in at least two digits.
hstring SecondsText(std::int32_t seconds) {
    std::u16string digits;
    for (std::int32_t v = seconds < 0 ? 0 : seconds; v > 0 || digits.size() < 2; v /= 10) digits.insert(digits.begin(), u'0' + v % 10);
    return u"00:" + digits;
}

AudioGraphSettings RelaySettings(DeviceInformation const& speaker) {
    AudioGraphSettings settings(winrt::Windows::Media::Render::AudioRenderCategory::Media);
    settings.QuantumSizeSelectionMode(QuantumSizeSelectionMode::LowestLatency);
    settings.PrimaryRenderDevice(speaker);
    return settings;
}

// The re-listing after a graph failed: the failing graph disposed, then both endpoint lists
// again, speakers first.
fire_and_forget RelistAfterGraphError(std::shared_ptr<MainPage_MTG> page, AudioGraph graph) {
    try {
        graph.Dispose();
    } catch (...) {
        // already closed
    }
    co_await page->PopulateOutputDeviceList();
    co_await page->PopulateInputDeviceList();
}

}  // namespace main_page_mtg_mictest_detail

using namespace main_page_mtg_mictest_detail;

// ---- The button -----------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::Feedbackbtn_Click_Body() {
    auto self = shared_from_this();
    // Usable once the poll's one-time device step has run.
    if (m_bIsSecondCall) co_return;
    SemaphoreGuard guard(m_SemaphoreRec);
    co_await m_SemaphoreRec.WaitAsync();
    guard.Held();
    if (!FeedbackIsEnabled) {
        if (MicDeviceControl) co_return;  // a phase's first second: wait for the timer
        co_await CheckMicrophoneAccess();
        if (!MicDeviceControl) {
            co_await MicAccessMessageDialog();
            MicDeviceControl = MicDeviceControl_enhance = false;
            co_return;
        }
        FeedbackIsEnabled = true;
        BtnActionRecOn();
        co_await CheckMicrophoneAccess_enhance();
        if (MicDeviceControl_enhance) RegSpeechVisible(co_await CheckEnhanceFile() ? eOn : eOff);
    }
    if (RecState == eRecStateEnd) RecState = eStop;
    switch (RecState) {
        case eStop:
            FeedbackIsEnabled = false;
            co_await FeedbackStopToRec();
            // A recorder usable at the last probe that cannot be built now is not usable.
            if (RecState != eRec) MicDeviceControl = false;
            if (MicDeviceControl) {
                BtnActionPlayOff();
                if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
                MicTestingControl(true);
            } else {
                BtnActionRecOff();
                co_await MicAccessMessageDialog();
                MicDeviceControl = MicDeviceControl_enhance = false;
            }
            break;
        case eRec:
            FeedbackIsEnabled = false;
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
            co_await FeedbackRecToPlay();
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
            BtnActionStopOff();
            break;
        case ePlay:
            FeedbackIsEnabled = false;
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
            FeedbackPlayToStop();
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
            StopCount = 0;
            BtnActionRecOff();
            break;
        default: break;
    }
}

// ---- Phases ---------------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::FeedbackStopToRec() {
    auto self = shared_from_this();
    ReleaseGraphRec();
    co_await CreateAudioGraphRec();
    if (!MicDeviceControl || !graphRec || !deviceInputNodeRec) {
        ReleaseGraphRec();
        co_return;
    }
    co_await SelectOutputFile();
    if (!MicDeviceControl) {  // no file to record into
        ReleaseGraphRec();
        co_return;
    }
    RecState = eRec;
    Show(icon_rec, true);
    Show(icon_play, false);
    graphRec.Start();
}

IAsyncAction MainPage_MTG::FeedbackRecToPlay() {
    auto self = shared_from_this();
    RecState = ePlay;
    DeleteAudioGraphRec();  // finalizes while the playback graph is made
    co_await CreateAudioGraphPlay();
    if (!graphPlay) co_return;
    Show(icon_rec, false);
    Show(icon_play, true);
    co_await SelectInputFile();
    if (graphPlay) graphPlay.Start();
}

void MainPage_MTG::FeedbackPlayToStop() {
    RecState = eStop;
    if (graphPlay) {
        Show(icon_rec, false);
        Show(icon_play, false);
        try {
            graphPlay.Stop();
            graphPlay.ResetAllNodes();
            graphPlay.Dispose();
        } catch (...) {
            // a graph that failed is dropped all the same
        }
        graphPlay = nullptr;
        fileInputNodePlay = nullptr;
        deviceOutputNodePlay = nullptr;
    }
    FileDeleteAndWait();
}

// ---- Graphs and the file -----------------------------------------------------------------------------

IAsyncAction MainPage_MTG::CreateAudioGraphRec() {
    auto self = shared_from_this();
    deviceInputNodeRec = nullptr;
    fileOutputNodeRec = nullptr;
    const DeviceInformation speaker = LastRelayEndpoint(outputDevices);
    if (!speaker) co_return;
    const AudioGraphSettings settings = RelaySettings(speaker);
    const auto created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) co_return;
    graphRec = created.Graph();
    const DeviceInformation mic = LastRelayEndpoint(inputDevices);
    if (!mic) co_return;
    m_UiDispatcher = Dispatcher();
    std::weak_ptr<MainPage_MTG> weak = std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this());
    if (!deviceAccessInformationMicTest) {
        deviceAccessInformationMicTest = DeviceAccessInformation::CreateFromId(mic.Id());
        m_AccessChangedMicTestToken = deviceAccessInformationMicTest.AccessChanged(
            [weak](DeviceAccessInformation const& sender, DeviceAccessChangedEventArgs const& args) {
                if (auto page = weak.lock()) page->DeviceAccessInformation_AccessChangedMicTest(sender, args);
            });
    }
    AudioGraph graph = graphRec;
    const auto properties = graph.EncodingProperties();
    const auto input = co_await graph.CreateDeviceInputNodeAsync(winrt::Windows::Media::Capture::MediaCategory::Other, properties, mic);
    if (!(graph == graphRec)) co_return;  // replaced meanwhile
    if (input.Status() != AudioDeviceNodeCreationStatus::Success) {
        ReleaseGraphRec();
        MicDeviceControl = false;
        co_return;
    }
    MicDeviceControl = true;
    deviceInputNodeRec = input.DeviceInputNode();
    m_GraphRecErrorToken = graph.UnrecoverableErrorOccurred(
        [weak](AudioGraph const& sender, AudioGraphUnrecoverableErrorOccurredEventArgs const& args) {
            if (auto page = weak.lock()) page->Graph_UnrecoverableErrorOccurredRec(sender, args);
        });
}

IAsyncAction MainPage_MTG::SelectOutputFile() {
    auto self = shared_from_this();
    try {
        const AudioGraph graph = graphRec;
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const hstring name = OutputFileName;
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::ReplaceExisting);
        if (!file) {
            MicDeviceControl = false;
            co_return;
        }
        const auto profile = CreateMediaEncodingProfile(file);
        const auto output = co_await graph.CreateFileOutputNodeAsync(file, profile);
        if (output.Status() != AudioFileNodeCreationStatus::Success || !(graph == graphRec)) co_return;
        fileOutputNodeRec = output.FileOutputNode();
        deviceInputNodeRec.AddOutgoingConnection(fileOutputNodeRec);
    } catch (...) {
        // the recording goes on without this step
    }
}

fire_and_forget MainPage_MTG::DeleteAudioGraphRec() {
    auto self = shared_from_this();
    if (!graphRec) co_return;
    const AudioGraph graph = graphRec;
    const AudioFileOutputNode file = fileOutputNodeRec;
    try {
        graph.Stop();
        if (file) {
            const auto reason = co_await file.FinalizeAsync();
            // An unfinished file keeps its graph.
            if (reason != winrt::Windows::Media::Transcoding::TranscodeFailureReason::None) co_return;
        }
    } catch (...) {
        // a graph closed meanwhile is released below
    }
    if (graph == graphRec) ReleaseGraphRec();
}

void MainPage_MTG::ReleaseGraphRec() {
    if (graphRec) {
        try {
            graphRec.UnrecoverableErrorOccurred(m_GraphRecErrorToken);
            graphRec.ResetAllNodes();
        } catch (...) {
            // closed already
        }
        graphRec.Dispose();
    }
    m_GraphRecErrorToken = {};
    graphRec = nullptr;
    deviceInputNodeRec = nullptr;
    fileOutputNodeRec = nullptr;
}

IAsyncAction MainPage_MTG::CreateAudioGraphPlay() {
    auto self = shared_from_this();
    const DeviceInformation speaker = LastRelayEndpoint(outputDevices);
    if (!speaker) co_return;
    const AudioGraphSettings settings = RelaySettings(speaker);
    const auto created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) co_return;
    graphPlay = created.Graph();
    const AudioGraph graph = graphPlay;
    const auto output = co_await graph.CreateDeviceOutputNodeAsync();
    if (output.Status() == AudioDeviceNodeCreationStatus::Success && graph == graphPlay) deviceOutputNodePlay = output.DeviceOutputNode();
}

IAsyncAction MainPage_MTG::SelectInputFile() {
    auto self = shared_from_this();
    try {
        const AudioGraph graph = graphPlay;
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const hstring name = OutputFileName;
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists);
        if (!file) {
            MicDeviceControl = false;
            co_return;
        }
        // An empty or damaged recording gives no node: the playback plays nothing.
        const auto input = co_await graph.CreateFileInputNodeAsync(file);
        if (input.Status() != AudioFileNodeCreationStatus::Success || !(graph == graphPlay)) co_return;
        fileInputNodePlay = input.FileInputNode();
        if (deviceOutputNodePlay) fileInputNodePlay.AddOutgoingConnection(deviceOutputNodePlay);
    } catch (...) {
    }
}

IAsyncAction MainPage_MTG::FileDelete() {
    try {
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const hstring name = OutputFileName;
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists);
        co_await file.DeleteAsync();
    } catch (...) {
        // nothing to delete, or it cannot be
    }
}

void MainPage_MTG::FileDeleteAndWait() {
    winrt::Windows::System::Threading::ThreadPool::RunAsync([](IAsyncAction const&) { FileDelete().get(); }).get();
}

// ---- The timer ------------------------------------------------------------------------------------------

void MainPage_MTG::RecAndPlaySetTimer() {
    if (m_RecAndPlayTimer) return;
    m_RecAndPlayTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
    m_RecAndPlayTimer.Interval(kRecAndPlayInterval);
    std::weak_ptr<MainPage_MTG> weak = std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this());
    m_RecAndPlayTickToken = m_RecAndPlayTimer.Tick([weak](IInspectable const& sender, IInspectable const& args) {
        if (auto page = weak.lock()) page->RecAndPlayTimer_Tick(sender, args);
    });
}

fire_and_forget MainPage_MTG::RecAndPlayTimer_Tick(IInspectable, IInspectable) {
    auto self = shared_from_this();
    SemaphoreGuard guard(m_SemaphoreRec);
    co_await m_SemaphoreRec.WaitAsync();
    guard.Held();
    try {
        switch (RecState) {
            case eRec:
                if (++RecCount >= FeedbackControlTime) {
                    if (!FeedbackIsEnabled) {
                        FeedbackIsEnabled = true;
                        BtnActionPlayOn();
                    }
                    ++RecTime;
                    if (Text_record) Text_record->Text(SecondsText(RecTime));
                    RecCount = 0;
                }
                if (RecTime >= RecMaxTime) {
                    co_await FeedbackRecToPlay();
                    FeedbackIsEnabled = false;
                    BtnActionStopOff();
                }
                break;
            case ePlay:
                if (++PlayCount >= FeedbackControlTime) {
                    if (!FeedbackIsEnabled) {
                        FeedbackIsEnabled = true;
                        BtnActionStopOn();
                    }
                    ++PlayTime;
                    if (Text_play) Text_play->Text(SecondsText(PlayTime));
                    PlayCount = 0;
                }
                if (PlayTime >= RecTime) {  // played through
                    FeedbackPlayToStop();
                    StopCount = 0;
                    FeedbackIsEnabled = false;
                    BtnActionRecOff();
                }
                break;
            case eStop:
                if (StopCount == -1) break;
                RecPlayStateClear();
                if (++StopCount == 1) {
                    if (!FeedbackIsEnabled) {
                        FeedbackIsEnabled = true;
                        if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
                        BtnActionRecOn();
                        StopCount = -1;
                    }
                    MicTestingControl(false);
                }
                break;
            default: break;
        }
    } catch (...) {
        // a step that fails leaves the test for the next step
    }
}

void MainPage_MTG::RecPlayStateClear() {
    RecCount = RecTime = PlayCount = PlayTime = 0;
    if (Text_record) Text_record->Text(kNoTime);
    if (Text_play) Text_play->Text(kNoTime);
}

fire_and_forget MainPage_MTG::MicTestingControl(bool mode) {
    auto self = shared_from_this();
    try {
        // No voice registration starts while the test uses the microphone.
        if (mode) {
            if (co_await CheckEnhanceFile()) {
                RegSpeechbtnIsEnabled = false;
                RegSpeechVisible(eOff);
            } else if (mtg_reg_speech_switch) {
                mtg_reg_speech_switch->IsEnabled(false);
            }
            co_return;
        }
        const std::uint32_t stored = m_LockedRegAllParams().Mode;
        if (!m_bIsMeetingMode) {
            if (mtg_reg_speech_switch) mtg_reg_speech_switch->IsEnabled(false);
            RegSpeechbtnIsEnabled = false;
            RegSpeechVisible(eOff);
        } else if (m_uHeadphone == HEADPHONE_ON) {
            RegSwichControl();
        } else if (stored == eMulti || stored == eMultiRC) {
            if (mtg_reg_speech_switch) mtg_reg_speech_switch->IsEnabled(false);
            RegSpeechVisible(eOff);
        } else if (stored == ePersonal || stored == eSingleRC) {
            RegSwichControl();
        }
    } catch (...) {
    }
}

IAsyncAction MainPage_MTG::MicTestCancel(bool viewUpdate) {
    auto self = shared_from_this();
    SemaphoreGuard guard(m_SemaphoreRec);
    co_await m_SemaphoreRec.WaitAsync();
    guard.Held();
    if (RecState == eRec) {
        RecState = eStop;
        DeleteAudioGraphRec();
        co_await FileDelete();
    } else if (RecState == ePlay) {
        FeedbackPlayToStop();
    } else {
        co_return;
    }
    RecPlayStateClear();
    Show(icon_rec, false);
    Show(icon_play, false);
    if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
    if (viewUpdate) BtnActionRecOn();
    StopCount = -1;
}

// ---- Looks -----------------------------------------------------------------------------------------------

void MainPage_MTG::DrawTestButton(int view, bool ready) {
    struct Layers {
        std::shared_ptr<xaml::Canvas> view, off, on, hl;
    };
    const Layers layers[] = {{btn_rec_view, btn_rec_off, btn_rec_on, btn_rec_hilight},
                             {btn_play_view, btn_play_off, btn_play_on, btn_play_hilight},
                             {btn_stop_view, btn_stop_off, btn_stop_on, btn_stop_hilight}};
    // The layers lie beside their views in the markup: a hidden view hides its layers too.
    for (int index = 0; index < 3; ++index) {
        Show(layers[index].view, index == view);
        if (index == view) continue;
        for (auto const& layer : {layers[index].off, layers[index].on, layers[index].hl}) Show(layer, false);
    }
    auto const& shown = layers[view];
    Show(shown.off, !ready);
    Show(shown.on, ready && !FeedbackPointerEntered);
    Show(shown.hl, ready && FeedbackPointerEntered);
}

void MainPage_MTG::BtnActionRecOn() { DrawTestButton(0, true); }
void MainPage_MTG::BtnActionRecOff() { DrawTestButton(0, false); }
void MainPage_MTG::BtnActionPlayOn() { DrawTestButton(1, true); }
void MainPage_MTG::BtnActionPlayOff() { DrawTestButton(1, false); }
void MainPage_MTG::BtnActionStopOn() { DrawTestButton(2, true); }
void MainPage_MTG::BtnActionStopOff() { DrawTestButton(2, false); }

// ---- Microphone access -------------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::CheckMicrophoneAccess() {
    auto self = shared_from_this();
    co_await CreateAudioGraphRec();
    if (!MicDeviceControl) {
        FeedbackIsEnabled = false;
        BtnActionRecOff();
    } else if (graphRec) {
        co_await SelectOutputFile();
        if (!MicDeviceControl) {
            FeedbackIsEnabled = false;
            BtnActionRecOff();
        } else {
            co_await FileDelete();
            try {
                if (graphRec) graphRec.ResetAllNodes();
            } catch (...) {
            }
            fileOutputNodeRec = nullptr;
        }
    }
    // The probe leaves no graph behind (also one that got no microphone).
    ReleaseGraphRec();
    RecAndPlaySetTimer();
}

IAsyncAction MainPage_MTG::setMicrophoneAccess() {
    auto self = shared_from_this();
    co_await CheckMicrophoneAccess();
    if (MicDeviceControl) {
        FeedbackIsEnabled = true;
        BtnActionRecOn();
    }
    co_await CheckMicrophoneAccess_enhance();
    RegSwichControl();
}

fire_and_forget MainPage_MTG::DeviceAccessInformation_AccessChangedMicTest(DeviceAccessInformation, DeviceAccessChangedEventArgs args) {
    auto self = shared_from_this();
    const auto dispatcher = m_UiDispatcher;
    if (!dispatcher) co_return;
    const bool allowed = args.Status() == DeviceAccessStatus::Allowed;
    try {
        const auto queued = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [this, self, allowed] {
            if (allowed) {
                // Before the poll's one-time device step nothing is probed.
                if (!m_bIsSecondCall) setMicrophoneAccess();
                return;
            }
            MicTestCancel(false);
            MicDeviceControl = FeedbackIsEnabled = false;
            BtnActionRecOff();
        });
        co_await queued;
    } catch (...) {
        // the UI thread has shut down
    }
}

fire_and_forget MainPage_MTG::DeviceAccessInformation_AccessChanged(DeviceAccessInformation, DeviceAccessChangedEventArgs args) {
    auto self = shared_from_this();
    const auto dispatcher = m_UiDispatcher;
    if (!dispatcher) co_return;
    const bool allowed = args.Status() == DeviceAccessStatus::Allowed;
    try {
        const auto queued = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [this, self, allowed] {
            MicDeviceControl_enhance = allowed;
            RegSwichControl();
            CheckDeviceAndAISpeechEnhanceSet();
        });
        co_await queued;
    } catch (...) {
        // the UI thread has shut down
    }
}

void MainPage_MTG::DropAccessWatchers() {
    if (deviceAccessInformation) {
        deviceAccessInformation.AccessChanged(m_AccessChangedToken);
        deviceAccessInformation = nullptr;
    }
    if (deviceAccessInformationMicTest) {
        deviceAccessInformationMicTest.AccessChanged(m_AccessChangedMicTestToken);
        deviceAccessInformationMicTest = nullptr;
    }
}

IAsyncAction MainPage_MTG::MicAccessMessageDialog() {
    auto self = shared_from_this();
    MessageDialog dialog(kAccessContent, kAccessTitle);
    std::weak_ptr<MainPage_MTG> weak = std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this());
    auto invoked = [weak](IUICommand const& command) {
        if (auto page = weak.lock()) page->MessageDialogCommandInvokedHandler(command);
    };
    dialog.Commands().Append(UICommand(kAccessSettings, invoked));
    dialog.Commands().Append(UICommand(kAccessClose, invoked));
    dialog.DefaultCommandIndex(0);
    dialog.CancelCommandIndex(1);
    try {
        co_await dialog.ShowAsync();
    } catch (...) {
        // the app closed first
    }
}

IAsyncAction MainPage_MTG::MessageDialogCommandInvokedHandler(IUICommand command) {
    auto self = shared_from_this();
    if (command.Label() != kAccessSettings) co_return;
    try {
        const Uri uri(kMicPrivacyUri);
        co_await winrt::Windows::System::Launcher::LaunchUriAsync(uri);
    } catch (...) {
        // no message follows a failed launch
    }
}

// ---- Graph failure -------------------------------------------------------------------------------------

fire_and_forget MainPage_MTG::Graph_UnrecoverableErrorOccurredRec(AudioGraph sender, AudioGraphUnrecoverableErrorOccurredEventArgs) {
    auto self = std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this());
    const auto dispatcher = m_UiDispatcher;
    if (!dispatcher) co_return;
    try {
        const auto queued = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [this, self, sender] {
            // The test on the failed graph ends first, and no later phase can reach that graph.
            if (sender == graphRec) {
                try {
                    graphRec.UnrecoverableErrorOccurred(m_GraphRecErrorToken);
                } catch (...) {
                }
                m_GraphRecErrorToken = {};
                graphRec = nullptr;
                deviceInputNodeRec = nullptr;
                fileOutputNodeRec = nullptr;
                MicTestCancel(true);
            }
            RelistAfterGraphError(self, sender);
        });
        co_await queued;
    } catch (...) {
        // the UI thread has shut down
    }
}

}  // namespace MarlowSyStore
