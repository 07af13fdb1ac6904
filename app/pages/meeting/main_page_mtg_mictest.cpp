// The meeting page's microphone test and microphone access. One button steps through three
// phases: record up to ten seconds from the relay's virtual microphone into "New Audio
// Track.wav" in the app's temporary folder, play it back on the relay's virtual speaker, delete
// it. A 1000 ms timer counts the phases. Access is probed by building the recording graph; the
// privacy dialog sends the user to the Windows microphone settings.
#include "main_page_mtg.h"

#include "meeting_mictest.h"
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

using mictest::kAccessTitle;
constexpr const char16_t* kAccessContent = u"マイクアクセス許可をオンにしてください";
// This label also decides what the dialog does: MessageDialogCommandInvokedHandler compares the
// clicked command's text with it, so it must stay different from the close label.
constexpr const char16_t* kAccessSettings = u"設定";
constexpr const char16_t* kAccessClose = u"閉じる";
using mictest::kMicPrivacyUri;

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
    // LeaveForTab takes the same semaphore, so a tab click waits until this body has ended, the
    // access dialog included, before it reads RecState.
    co_await m_SemaphoreRec.WaitAsync();
    guard.Held();
    // FeedbackIsEnabled being false has two meanings here. With MicDeviceControl set, a phase has
    // just begun and the click is dropped; without it, no access is on record, so it is probed
    // now.
    if (!FeedbackIsEnabled) {
        if (MicDeviceControl) co_return;  // a phase's first second: wait for the timer
        co_await CheckMicrophoneAccess();
        if (!MicDeviceControl) {
            co_await MicAccessMessageDialog();
            MicDeviceControl = MicDeviceControl_enhance = false;
            co_return;
        }
        // No return follows a successful probe: the same click goes on to the switch and, from
        // eStop, starts the recording.
        FeedbackIsEnabled = true;
        BtnActionRecOn();
        co_await CheckMicrophoneAccess_enhance();
        if (MicDeviceControl_enhance) RegSpeechVisible(co_await CheckEnhanceFile() ? eOn : eOff);
    }
    // Without this, a click in eRecStateEnd would reach the default branch and do nothing; as
    // eStop it starts a new recording.
    if (RecState == eRecStateEnd) RecState = eStop;
    switch (RecState) {
        case eStop:
            // Cleared before the await: while MicDeviceControl is set, a second click that queued
            // on the semaphore finds FeedbackIsEnabled false and returns at the first check
            // instead of starting another phase.
            FeedbackIsEnabled = false;
            co_await FeedbackStopToRec();
            // A recorder usable at the last probe that cannot be built now is not usable.
            if (RecState != eRec) MicDeviceControl = false;
            if (MicDeviceControl) {
                // The picture names the next action, not the running phase: eStop leads to the
                // play picture, eRec to the stop picture and ePlay to the record picture, each in
                // its not-ready look.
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
            // The await hands the thread back, so a running timer could tick while the phase is
            // only half changed; it starts again once the new phase is in place.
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

// ---- Phases, graphs and the file (shared with the APO22 page) --------------------------------------

IAsyncAction MainPage_MTG::FeedbackStopToRec() { return mictest::StopToRec(mictest::Keep(*this)); }
IAsyncAction MainPage_MTG::FeedbackRecToPlay() { return mictest::RecToPlay(mictest::Keep(*this)); }
void MainPage_MTG::FeedbackPlayToStop() { mictest::PlayToStop(*this); }
IAsyncAction MainPage_MTG::CreateAudioGraphRec() { return mictest::CreateAudioGraphRec(mictest::Keep(*this)); }
IAsyncAction MainPage_MTG::SelectOutputFile() { return mictest::SelectOutputFile(mictest::Keep(*this)); }
// The caller gets nothing to await and cannot tell when the deletion is done; LeaveForTab, which
// needs the file gone, calls FileDeleteAndWait after it.
fire_and_forget MainPage_MTG::DeleteAudioGraphRec() { mictest::DeleteAudioGraphRec(mictest::Keep(*this)); return {}; }
void MainPage_MTG::ReleaseGraphRec() { mictest::ReleaseGraphRec(*this); }
IAsyncAction MainPage_MTG::CreateAudioGraphPlay() { return mictest::CreateAudioGraphPlay(mictest::Keep(*this)); }
IAsyncAction MainPage_MTG::SelectInputFile() { return mictest::SelectInputFile(mictest::Keep(*this)); }
IAsyncAction MainPage_MTG::FileDelete() { return mictest::FileDelete(OutputFileName); }
void MainPage_MTG::FileDeleteAndWait() { mictest::FileDeleteAndWait(OutputFileName); }

// The capture endpoint's access is watched from the first recording graph on.
void MainPage_MTG::OnMicTestCapture(DeviceInformation const& mic) {
    // One watcher at a time: later recording graphs return here, even with another microphone,
    // until DropAccessWatchers clears the member.
    if (deviceAccessInformationMicTest) return;
    // The page owns the watcher and the watcher owns this handler, so a strong reference would
    // form a cycle and keep the page alive until DropAccessWatchers ran.
    std::weak_ptr<MainPage_MTG> weak = mictest::Keep(*this);
    deviceAccessInformationMicTest = DeviceAccessInformation::CreateFromId(mic.Id());
    m_AccessChangedMicTestToken = deviceAccessInformationMicTest.AccessChanged(
        [weak](DeviceAccessInformation const& sender, DeviceAccessChangedEventArgs const& args) {
            if (auto page = weak.lock()) page->DeviceAccessInformation_AccessChangedMicTest(sender, args);
        });
}

// ---- The timer ------------------------------------------------------------------------------------------

void MainPage_MTG::RecAndPlaySetTimer() { mictest::SetTimer(*this); }

fire_and_forget MainPage_MTG::RecAndPlayTimer_Tick(IInspectable, IInspectable) {
    mictest::TimerTick(mictest::Keep(*this));
    return {};
}

void MainPage_MTG::RecPlayStateClear() { mictest::StateClear(*this); }

// True locks voice registration for a test. False does not restore saved values but works the
// controls out again from the meeting state, the headphone flag and the stored mode, which may
// have changed during the test. Failures are swallowed, since no caller can await the result.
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
            // Headphones are tested before the stored mode, so HEADPHONE_ON with eMulti stored
            // still ends in RegSwichControl, while eMulti without headphones disables the switch.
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

IAsyncAction MainPage_MTG::MicTestCancel(bool viewUpdate) { return mictest::Cancel(mictest::Keep(*this), viewUpdate); }

// ---- Looks -----------------------------------------------------------------------------------------------

void MainPage_MTG::DrawTestButton(int view, bool ready) {
    // The position in this list is the view number: 0 record, 1 play, 2 stop. The BtnAction
    // methods below pass these numbers, so reordering the list would draw the wrong picture. This
    // page has no element for the fifth place of a set.
    mictest::DrawTestButton({mictest::TestButtonView{btn_rec_view, btn_rec_off, btn_rec_on, btn_rec_hilight, nullptr},
                             mictest::TestButtonView{btn_play_view, btn_play_off, btn_play_on, btn_play_hilight, nullptr},
                             mictest::TestButtonView{btn_stop_view, btn_stop_off, btn_stop_on, btn_stop_hilight, nullptr}},
                            view, ready, FeedbackPointerEntered);
}

void MainPage_MTG::BtnActionRecOn() { DrawTestButton(0, true); }
void MainPage_MTG::BtnActionRecOff() { DrawTestButton(0, false); }
void MainPage_MTG::BtnActionPlayOn() { DrawTestButton(1, true); }
void MainPage_MTG::BtnActionPlayOff() { DrawTestButton(1, false); }
void MainPage_MTG::BtnActionStopOn() { DrawTestButton(2, true); }
void MainPage_MTG::BtnActionStopOff() { DrawTestButton(2, false); }

// ---- Microphone access -------------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::CheckMicrophoneAccess() { return mictest::CheckMicrophoneAccess(mictest::Keep(*this)); }

// The second probe runs even when the first finds no access, and RegSwichControl comes last, when
// both results are known. This path only enables the test button;
// DeviceAccessInformation_AccessChangedMicTest disables it when access is withdrawn.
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
    // The status is read here and travels into the callback as a plain bool; the page's flags and
    // controls are touched only inside the callback, which the dispatcher runs on the UI thread.
    const bool allowed = args.Status() == DeviceAccessStatus::Allowed;
    try {
        const auto queued = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [this, self, allowed] {
            if (allowed) {
                // Before the poll's one-time device step nothing is probed.
                if (!m_bIsSecondCall) setMicrophoneAccess();
                return;
            }
            // The cancellation is started, not awaited, so the flags fall without waiting for it
            // to finish. From then on a click meets FeedbackIsEnabled and MicDeviceControl both
            // false and has to pass the probe before it can record.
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
        // The token belongs to the object that issued it, so the handler is revoked before the
        // pointer is dropped. Clearing the pointer makes a second call do nothing and lets
        // OnMicTestCapture register a new watcher.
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
    // The indices follow the order of the Append calls: 0 is the settings command, taken by Enter,
    // and 1 the close command, taken by Escape. A command inserted above would shift them.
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
            // Runs for whichever graph failed, not only the current recording one: an older graph
            // is still disposed and both lists are refreshed, but a test on another graph goes on.
            RelistAfterGraphError(self, sender);
        });
        co_await queued;
    } catch (...) {
        // the UI thread has shut down
    }
}

}  // namespace MarlowSyStore
