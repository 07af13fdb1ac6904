// The microphone test that MainPage_MTG and MainPage_MTGAPO22 share: record up to ten seconds
// from the relay's virtual microphone into "New Audio Track.wav" in the app's temporary folder,
// play it back on the relay's virtual speaker, delete it; a 1000 ms timer counts the phases and
// access is probed by building the recording graph. Each page keeps its own click handler and
// error handler; the graphs, the file, the phases, the timer, the probe, the cancel and the
// button's looks are these templates over the page's fields of the same names.
//
// Hooks a page may give: OnMicTestCapture(mic) (the capture endpoint found while the recording
// graph is built), OnMicTestIdle() (one tick after a stop), kMicTestKeepsUnfinishedGraph (a graph
// whose file could not be finalised is kept instead of disposed).
//
// Included only by the pages' sources (it pulls in the media and storage headers).
#pragma once

#include <array>
#include <memory>

#include "main_page_mtg.h"
#include "meeting_devices.h"
#include "page_kit.h"
#include "winrt/media.h"
#include "winrt/package.h"

namespace MarlowSyStore::mictest {

inline constexpr const char16_t* kNoTime = u"--:--";
inline constexpr const char16_t* kMicPrivacyUri = u"ms-settings:privacy-microphone";
inline constexpr const char16_t* kAccessTitle = u"アクセスできません";

template <class P>
std::shared_ptr<P> Keep(P& page) {
    return std::dynamic_pointer_cast<P>(page.shared_from_this());
}

// The last endpoint of a list whose name marks it as the relay's.
inline winrt::Windows::Devices::Enumeration::DeviceInformation LastRelayEndpoint(DeviceList const& list) {
    winrt::Windows::Devices::Enumeration::DeviceInformation found{nullptr};
    if (list)
        for (auto const& device : *list)
            if (device && DeviceWatcherHelper::IsRelay(device.Name())) found = device;
    return found;
}

// "00:" and the seconds in at least two digits.
inline winrt::hstring SecondsText(std::int32_t seconds) {
    std::u16string digits;
    for (std::int32_t v = seconds < 0 ? 0 : seconds; v > 0 || digits.size() < 2; v /= 10) digits.insert(digits.begin(), u'0' + v % 10);
    return winrt::hstring(u"00:" + digits);
}

inline winrt::Windows::Media::Audio::AudioGraphSettings RelaySettings(winrt::Windows::Devices::Enumeration::DeviceInformation const& speaker) {
    using namespace winrt::Windows::Media::Audio;
    AudioGraphSettings settings(winrt::Windows::Media::Render::AudioRenderCategory::Media);
    settings.QuantumSizeSelectionMode(QuantumSizeSelectionMode::LowestLatency);
    settings.PrimaryRenderDevice(speaker);
    return settings;
}

// ---- The button's looks -----------------------------------------------------------------------------
// One view of the test button (record, play, stop): its frame, the layer of its disabled look,
// its on and highlight layers, and a layer it never shows (none on a page without one).
struct TestButtonView {
    std::shared_ptr<soundry::xaml::UIElement> view, notReady, on, hl, unused;
};

// Shows view `index` (0 record, 1 play, 2 stop) ready or not; the other views and their layers
// are hidden (the layers lie beside their views in the markup).
inline void DrawTestButton(std::array<TestButtonView, 3> const& views, int index, bool ready, bool pointerEntered) {
    using kit::Show;
    for (int i = 0; i < 3; ++i) {
        Show(views[i].view, i == index);
        Show(views[i].unused, false);
        if (i == index) continue;
        for (auto const& layer : {views[i].notReady, views[i].on, views[i].hl}) Show(layer, false);
    }
    auto const& shown = views[index];
    Show(shown.notReady, !ready);
    Show(shown.on, ready && !pointerEntered);
    Show(shown.hl, ready && pointerEntered);
}

// ---- Graphs and the file ------------------------------------------------------------------------------

// Detaches the error handler from the recording graph, disposes it and drops its nodes.
template <class P>
void ReleaseGraphRec(P& p) {
    if (p.graphRec) {
        try {
            p.graphRec.UnrecoverableErrorOccurred(p.m_GraphRecErrorToken);
            p.graphRec.ResetAllNodes();
        } catch (...) {
            // closed already
        }
        try {
            p.graphRec.Dispose();
        } catch (...) {
        }
    }
    p.m_GraphRecErrorToken = {};
    p.graphRec = nullptr;
    p.deviceInputNodeRec = nullptr;
    p.fileOutputNodeRec = nullptr;
}

template <class P>
winrt::Windows::Foundation::IAsyncAction CreateAudioGraphRec(std::shared_ptr<P> p) {
    using namespace winrt::Windows::Media::Audio;
    using winrt::Windows::Devices::Enumeration::DeviceInformation;
    p->deviceInputNodeRec = nullptr;
    p->fileOutputNodeRec = nullptr;
    const DeviceInformation speaker = LastRelayEndpoint(p->outputDevices);
    if (!speaker) co_return;
    // (No temporaries inside awaited expressions here: the compiler destroys some twice.)
    const AudioGraphSettings settings = RelaySettings(speaker);
    const auto created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) co_return;
    p->graphRec = created.Graph();
    const DeviceInformation mic = LastRelayEndpoint(p->inputDevices);
    if (!mic) co_return;
    p->m_UiDispatcher = p->Dispatcher();
    if constexpr (requires { p->OnMicTestCapture(mic); }) p->OnMicTestCapture(mic);
    AudioGraph graph = p->graphRec;
    const auto properties = graph.EncodingProperties();
    const auto input = co_await graph.CreateDeviceInputNodeAsync(winrt::Windows::Media::Capture::MediaCategory::Other, properties, mic);
    if (!(graph == p->graphRec)) co_return;  // replaced meanwhile
    if (input.Status() != AudioDeviceNodeCreationStatus::Success) {
        // How a microphone blocked by the privacy setting shows.
        ReleaseGraphRec(*p);
        p->MicDeviceControl = false;
        co_return;
    }
    p->MicDeviceControl = true;
    p->deviceInputNodeRec = input.DeviceInputNode();
    std::weak_ptr<P> weak = p;
    p->m_GraphRecErrorToken = graph.UnrecoverableErrorOccurred(
        [weak](AudioGraph const& sender, AudioGraphUnrecoverableErrorOccurredEventArgs const& args) {
            if (auto page = weak.lock()) page->Graph_UnrecoverableErrorOccurredRec(sender, args);
        });
}

template <class P>
winrt::Windows::Foundation::IAsyncAction SelectOutputFile(std::shared_ptr<P> p) {
    using namespace winrt::Windows::Storage;
    try {
        const auto graph = p->graphRec;
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const winrt::hstring name = P::OutputFileName;
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::ReplaceExisting);
        if (!file) {
            p->MicDeviceControl = false;
            co_return;
        }
        if (!graph) co_return;
        const auto profile = MainPage_MTG::CreateMediaEncodingProfile(file);
        const auto output = co_await graph.CreateFileOutputNodeAsync(file, profile);
        if (output.Status() != winrt::Windows::Media::Audio::AudioFileNodeCreationStatus::Success || !(graph == p->graphRec)) co_return;
        p->fileOutputNodeRec = output.FileOutputNode();
        if (p->deviceInputNodeRec) p->deviceInputNodeRec.AddOutgoingConnection(p->fileOutputNodeRec);
    } catch (...) {
        // the recording goes on without this step
    }
}

// Stops the recording graph and finalises its file; not awaited by its callers.
template <class P>
winrt::Windows::Foundation::IAsyncAction DeleteAudioGraphRec(std::shared_ptr<P> p) {
    if (!p->graphRec) co_return;
    const auto graph = p->graphRec;
    const auto file = p->fileOutputNodeRec;
    try {
        graph.Stop();
        if (file) {
            const auto reason = co_await file.FinalizeAsync();
            if constexpr (requires { P::kMicTestKeepsUnfinishedGraph; })
                if (reason != winrt::Windows::Media::Transcoding::TranscodeFailureReason::None) co_return;
        }
    } catch (...) {
        // a graph closed meanwhile is released below
    }
    // Also after a failed finalisation: a kept graph would hold the relay's microphone.
    if (graph == p->graphRec) ReleaseGraphRec(*p);
}

template <class P>
winrt::Windows::Foundation::IAsyncAction CreateAudioGraphPlay(std::shared_ptr<P> p) {
    using namespace winrt::Windows::Media::Audio;
    const auto speaker = LastRelayEndpoint(p->outputDevices);
    if (!speaker) co_return;
    const AudioGraphSettings settings = RelaySettings(speaker);
    const auto created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) co_return;
    p->graphPlay = created.Graph();
    const AudioGraph graph = p->graphPlay;
    const auto output = co_await graph.CreateDeviceOutputNodeAsync();
    if (output.Status() == AudioDeviceNodeCreationStatus::Success && graph == p->graphPlay) p->deviceOutputNodePlay = output.DeviceOutputNode();
}

template <class P>
winrt::Windows::Foundation::IAsyncAction SelectInputFile(std::shared_ptr<P> p) {
    using namespace winrt::Windows::Storage;
    try {
        const auto graph = p->graphPlay;
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const winrt::hstring name = P::OutputFileName;
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists);
        if (!file) {
            p->MicDeviceControl = false;
            co_return;
        }
        if (!graph) co_return;
        // An empty or unfinished recording gives no node: the playback plays nothing.
        const auto input = co_await graph.CreateFileInputNodeAsync(file);
        if (input.Status() != winrt::Windows::Media::Audio::AudioFileNodeCreationStatus::Success || !(graph == p->graphPlay)) co_return;
        p->fileInputNodePlay = input.FileInputNode();
        if (p->deviceOutputNodePlay) p->fileInputNodePlay.AddOutgoingConnection(p->deviceOutputNodePlay);
    } catch (...) {
    }
}

// Opens the recording (an empty one when it is missing) and deletes it.
inline winrt::Windows::Foundation::IAsyncAction FileDelete(winrt::hstring name) {
    using namespace winrt::Windows::Storage;
    try {
        const auto folder = ApplicationData::Current().TemporaryFolder();
        const StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists);
        co_await file.DeleteAsync();
    } catch (...) {
        // nothing to delete, or it cannot be
    }
}

// FileDelete on the thread pool, the calling thread blocked until it has ended (the deletion
// needs nothing of the calling thread).
inline void FileDeleteAndWait(winrt::hstring name) {
    winrt::Windows::System::Threading::ThreadPool::RunAsync([name](winrt::Windows::Foundation::IAsyncAction const&) {
        FileDelete(name).get();
    }).get();
}

// ---- Phases -------------------------------------------------------------------------------------------

template <class P>
winrt::Windows::Foundation::IAsyncAction StopToRec(std::shared_ptr<P> p) {
    ReleaseGraphRec(*p);
    co_await CreateAudioGraphRec(p);
    if (!p->MicDeviceControl || !p->graphRec || !p->deviceInputNodeRec) {
        ReleaseGraphRec(*p);
        co_return;
    }
    co_await SelectOutputFile(p);
    if (!p->MicDeviceControl) {  // no file to record into
        ReleaseGraphRec(*p);
        co_return;
    }
    p->RecState = eRec;
    kit::Show(p->icon_rec, true);
    kit::Show(p->icon_play, false);
    p->graphRec.Start();
}

template <class P>
winrt::Windows::Foundation::IAsyncAction RecToPlay(std::shared_ptr<P> p) {
    p->RecState = ePlay;
    const auto finalising = DeleteAudioGraphRec(p);  // finalises while the playback graph is made
    co_await CreateAudioGraphPlay(p);
    co_await finalising;  // the recording is whole before it is opened for the playback
    if (!p->graphPlay) co_return;
    kit::Show(p->icon_rec, false);
    kit::Show(p->icon_play, true);
    co_await SelectInputFile(p);
    if (p->graphPlay) p->graphPlay.Start();
}

template <class P>
void PlayToStop(P& p) {
    p.RecState = eStop;
    if (p.graphPlay) {
        kit::Show(p.icon_rec, false);
        kit::Show(p.icon_play, false);
        try {
            p.graphPlay.Stop();
            p.graphPlay.ResetAllNodes();
            p.graphPlay.Dispose();
        } catch (...) {
            // a graph that failed is dropped all the same
        }
        p.graphPlay = nullptr;
        p.fileInputNodePlay = nullptr;
        p.deviceOutputNodePlay = nullptr;
    }
    FileDeleteAndWait(P::OutputFileName);
}

template <class P>
void StateClear(P& p) {
    p.RecCount = p.RecTime = p.PlayCount = p.PlayTime = 0;
    if (p.Text_record) p.Text_record->Text(kNoTime);
    if (p.Text_play) p.Text_play->Text(kNoTime);
}

// ---- The timer ------------------------------------------------------------------------------------------

template <class P>
void SetTimer(P& p) {
    if (p.m_RecAndPlayTimer) return;
    p.m_RecAndPlayTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
    p.m_RecAndPlayTimer.Interval(P::kRecAndPlayInterval);
    std::weak_ptr<P> weak = Keep(p);
    p.m_RecAndPlayTickToken = p.m_RecAndPlayTimer.Tick([weak](winrt::Windows::Foundation::IInspectable const& sender,
                                                              winrt::Windows::Foundation::IInspectable const& args) {
        if (auto page = weak.lock()) page->RecAndPlayTimer_Tick(sender, args);
    });
}

template <class P>
winrt::fire_and_forget TimerTick(std::shared_ptr<P> p) {
    SemaphoreGuard guard(p->m_SemaphoreRec);
    co_await p->m_SemaphoreRec.WaitAsync();
    guard.Held();
    try {
        switch (p->RecState) {
            case eRec:
                if (++p->RecCount >= P::FeedbackControlTime) {
                    if (!p->FeedbackIsEnabled) {
                        p->FeedbackIsEnabled = true;
                        p->BtnActionPlayOn();
                    }
                    ++p->RecTime;
                    if (p->Text_record) p->Text_record->Text(SecondsText(p->RecTime));
                    p->RecCount = 0;
                }
                if (p->RecTime >= P::RecMaxTime) {
                    co_await RecToPlay(p);
                    p->FeedbackIsEnabled = false;
                    p->BtnActionStopOff();
                }
                break;
            case ePlay:
                if (++p->PlayCount >= P::FeedbackControlTime) {
                    if (!p->FeedbackIsEnabled) {
                        p->FeedbackIsEnabled = true;
                        p->BtnActionStopOn();
                    }
                    ++p->PlayTime;
                    if (p->Text_play) p->Text_play->Text(SecondsText(p->PlayTime));
                    p->PlayCount = 0;
                }
                if (p->PlayTime >= p->RecTime) {  // played through
                    PlayToStop(*p);
                    p->StopCount = 0;
                    p->FeedbackIsEnabled = false;
                    p->BtnActionRecOff();
                }
                break;
            case eStop:
                if (p->StopCount == -1) break;
                StateClear(*p);
                if (++p->StopCount == 1) {
                    if (!p->FeedbackIsEnabled) {
                        p->FeedbackIsEnabled = true;
                        if (p->m_RecAndPlayTimer) p->m_RecAndPlayTimer.Stop();
                        p->BtnActionRecOn();
                        p->StopCount = -1;
                    }
                    if constexpr (requires { p->OnMicTestIdle(); }) p->OnMicTestIdle();
                }
                break;
            default: break;
        }
    } catch (...) {
        // a step that fails leaves the test for the next step
    }
}

// ---- The probe, the cancel and leaving ------------------------------------------------------------------

// Builds the recording graph and a file node once to learn whether the microphone is usable; it
// leaves no graph and no file behind and creates the timer once.
template <class P>
winrt::Windows::Foundation::IAsyncAction CheckMicrophoneAccess(std::shared_ptr<P> p) {
    co_await CreateAudioGraphRec(p);
    if (!p->MicDeviceControl) {
        p->FeedbackIsEnabled = false;
        p->BtnActionRecOff();
    } else if (p->graphRec) {
        co_await SelectOutputFile(p);
        if (!p->MicDeviceControl) {
            p->FeedbackIsEnabled = false;
            p->BtnActionRecOff();
        } else {
            const winrt::hstring name = P::OutputFileName;
            co_await FileDelete(name);
            try {
                if (p->graphRec) p->graphRec.ResetAllNodes();
            } catch (...) {
            }
            p->fileOutputNodeRec = nullptr;
        }
    }
    ReleaseGraphRec(*p);
    SetTimer(*p);
}

// A running recording or playback ended (its file gone), the labels cleared, the timer stopped
// and, with `viewUpdate`, the button ready for the next recording. Nothing in other states.
template <class P>
winrt::Windows::Foundation::IAsyncAction Cancel(std::shared_ptr<P> p, bool viewUpdate) {
    SemaphoreGuard guard(p->m_SemaphoreRec);
    co_await p->m_SemaphoreRec.WaitAsync();
    guard.Held();
    if (p->RecState == eRec) {
        p->RecState = eStop;
        DeleteAudioGraphRec(p);
        const winrt::hstring name = P::OutputFileName;
        co_await FileDelete(name);
    } else if (p->RecState == ePlay) {
        PlayToStop(*p);
    } else {
        co_return;
    }
    StateClear(*p);
    kit::Show(p->icon_rec, false);
    kit::Show(p->icon_play, false);
    if (p->m_RecAndPlayTimer) p->m_RecAndPlayTimer.Stop();
    if (viewUpdate) {
        // Drawn ready, so ready: the next click starts a new recording.
        p->FeedbackIsEnabled = true;
        p->BtnActionRecOn();
    }
    p->StopCount = -1;
}

// What a tab does before it leaves: the test ended under the test's semaphore (the recording's
// file deleted before the page goes), the button ready. False when that failed (the controls
// are disabled, the page stays).
template <class P>
winrt::Windows::Foundation::IAsyncOperation<bool> EndForLeaving(std::shared_ptr<P> p) {
    SemaphoreGuard guard(p->m_SemaphoreRec);
    co_await p->m_SemaphoreRec.WaitAsync();
    guard.Held();
    try {
        if (p->RecState == eRec) {
            DeleteAudioGraphRec(p);
            FileDeleteAndWait(P::OutputFileName);
        } else if (p->RecState == ePlay) {
            PlayToStop(*p);
        }
        if (p->MicDeviceControl) {
            if (p->m_RecAndPlayTimer) p->m_RecAndPlayTimer.Stop();
            p->BtnActionRecOn();
            p->StopCount = -1;
        }
    } catch (...) {
        p->SetAllControlState(false);
        co_return false;
    }
    co_return true;
}

}  // namespace MarlowSyStore::mictest
