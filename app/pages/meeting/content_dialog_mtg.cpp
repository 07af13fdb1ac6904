/*
 * Runs a dialog that records a short voice sample from the chosen microphone into a temporary file
 * and asks the driver to register a model from it. A press moves the state from eStop to eRec, the
 * end of the recording time moves it to eRegistration, and a result, a cancel or a failure brings
 * it back to eStop. A one-second timer drives these steps and polls the registration word, while a
 * 600 ms timer blinks an icon. Timer steps, presses, suspension and resuming take one semaphore in
 * turn; closing does not wait for it but sets eRecStateEnd at once. Platform events reach the
 * state through OnUi.
 */
#include "content_dialog_mtg.h"

#include <cstdio>
#include <cstring>

#include "endpoint_keys.h"
#include "main_page_mtg.h"
#include "page_kit.h"
#include "win32/clock.h"
#include "winrt/package.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceAccessStatus;
using winrt::Windows::Devices::Enumeration::DeviceClass;
using winrt::Windows::Devices::Enumeration::DeviceWatcherStatus;
using winrt::Windows::Storage::ApplicationData;
using winrt::Windows::Storage::CreationCollisionOption;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace content_dialog_mtg_detail {

using kit::Show;

bool IsShown(std::shared_ptr<xaml::UIElement> const& element) {
    return element && element->Visibility() == xaml::Visibility::Visible;
}

// "mm:ss" of a number of seconds.
hstring MinutesSeconds(std::int32_t seconds) {
    char text[16];
    // Gives 00:10 for 10 and 01:15 for 75. The text is plain ASCII, so the next line can widen it
    // character by character, and 16 bytes hold the result for the whole range of the argument.
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return hstring(std::u16string(text, text + std::strlen(text)));
}

// How long a start word that is read back counts as not yet answered. After that the same word is
// handled as a failed registration.
constexpr std::chrono::milliseconds kRegStartGrace{1000};

}  // namespace content_dialog_mtg_detail

using namespace content_dialog_mtg_detail;

// ---- Construction and wiring ---------------------------------------------------------------------

ContentDialogMtg::ContentDialogMtg(std::shared_ptr<MainPage_MTG> const& instance) {
    if (!instance) throw hresult_argument_null(u"Instance", u"MainPage_MTGInstance = null");
    // Kept weakly: later steps lock it and skip their work when the page has gone.
    MainPage_MTGInstance = instance;
    m_CustomDevice = instance->m_CustomDevice();
    m_CustomDeviceId = instance->m_CustomDeviceId;
    m_MicGen = instance->GetMic();
    m_uFunctionMic = instance->GetFunctionMic();
    // The values taken here are a snapshot of the page. The headphone value is read again on a
    // press and inputDevices on a graph creation, so changes made while the dialog is open count
    // there.
    m_uHeadphone = instance->GetHeadphone();
    mtg_deviceMIC_term_switch = instance->GetMtg_deviceMIC_term_switch();
    comboBoxSpeaker = instance->GetComboBoxSpeaker();
    comboBoxMic = instance->GetComboBoxMic();
    inputDevices = instance->GetInputDevices();
    enhanceIsEnabled = instance->GetEnhanceIsEnabled();
}

std::shared_ptr<ContentDialogMtg> ContentDialogMtg::Create(std::shared_ptr<MainPage_MTG> const& instance) {
    // Timers and subscriptions are set up here and not in the constructor, because they call
    // shared_from_this, which needs an owning shared_ptr to exist already.
    auto dialog = std::make_shared<ContentDialogMtg>(instance);
    xaml::LoadComponent(std::static_pointer_cast<xaml::FrameworkElement>(dialog->shared_from_this()), Uri(kMarkupUri),
                        xaml::ComponentResourceLocation::Nested);
    dialog->m_Dispatcher = xaml::Window::Current()->Dispatcher();
    // Follows the markup load, since loading fills the element fields through Connect and the
    // button look set on the next line shows and hides those elements.
    dialog->RecAndRegistrationSetTimer();
    dialog->enhanceBtnActionRecOn();
    dialog->SetTimer();
    dialog->Subscribe();
    return dialog;
}

ContentDialogMtg::~ContentDialogMtg() {
    // An exception leaving a destructor would end the process, so failures while letting go of
    // events, timers, watchers and the graph are swallowed.
    try {
        Unsubscribe();
        DropTimers();
        DropWatchers();
        if (graphRec_enhance) graphRec_enhance.Close();
    } catch (...) {
    }
}

void ContentDialogMtg::Connect(std::int32_t connectionId, IInspectable const& target) {
    using Row = kit::ConnectRow<ContentDialogMtg>;
    // The order of the rows is the binding: UiViewbox has connection id 2, BackgroundGrid 3 and
    // btn_Feedback_enhance, the sixteenth row, 17. A row inserted in the middle shifts the ids of
    // those after it, so the table has to change together with the markup.
    static const Row kRows[] = {
        MARLOW_FIELD(UiViewbox), MARLOW_FIELD(BackgroundGrid), MARLOW_FIELD(CenteringVB), MARLOW_FIELD(CenteringCanvas),
        MARLOW_FIELD(TextBlock), MARLOW_FIELD(TextBlock1), MARLOW_FIELD(RecPart3), MARLOW_FIELD(btn_rec_on_enhance),
        MARLOW_FIELD(btn_rec_hilight_enhance), MARLOW_FIELD(btn_rec_transition_enhance), MARLOW_FIELD(btn_cancel_on_enhance),
        MARLOW_FIELD(btn_cancel_hilight_enhance), MARLOW_FIELD(btn_register_on_enhance),
        MARLOW_FIELD(btn_register_hilight_enhance), MARLOW_FIELD(btn_register_transition_enhance),
        MARLOW_FIELD_EVENTS(btn_Feedback_enhance, auto* pp = &p;
                            e.Click([pp](IInspectable const& s, auto const& a) { pp->enhancebtn_Click(s, a); });
                            e.PointerEntered([pp](IInspectable const& s, auto const& a) { pp->enhancebtn_PointerEntered(s, a); });
                            e.PointerExited([pp](IInspectable const& s, auto const& a) { pp->enhancebtn_PointerExited(s, a); })),
        MARLOW_FIELD(btn_registvoice_player), MARLOW_FIELD(Text_record_enhance), MARLOW_FIELD(btn_registvoice_close),
        MARLOW_FIELD_EVENTS(btn_Close, auto* pp = &p;
                            e.Click([pp](IInspectable const& s, auto const& a) { pp->Closebtn_Click(s, a); });
                            e.PointerEntered([pp](IInspectable const& s, auto const& a) { pp->Closebtn_PointerEntered(s, a); });
                            e.PointerExited([pp](IInspectable const& s, auto const& a) { pp->Closebtn_PointerExited(s, a); })),
        MARLOW_FIELD(btn_Close_normal), MARLOW_FIELD(btn_Close_hover), MARLOW_FIELD(btn_Close_disable), MARLOW_FIELD(TextBlock32),
        MARLOW_FIELD(TextBlock31), MARLOW_FIELD(TextBlock30), MARLOW_FIELD(icon_register_enhance), MARLOW_FIELD(icon_rec_enhance),
        MARLOW_FIELD(icon_rec_enhance_normal), MARLOW_FIELD(TextBlock27), MARLOW_FIELD(TextBlock26), MARLOW_FIELD(TextBlock25),
        MARLOW_FIELD(TextBlock24), MARLOW_FIELD(TextBlock23), MARLOW_FIELD(TextBlock22), MARLOW_FIELD(TextBlock21),
        MARLOW_FIELD(TextBlock20), MARLOW_FIELD(Text_Status1), MARLOW_FIELD(Text_Status2), MARLOW_FIELD(Text_Status3),
        MARLOW_FIELD(Text_Status4), MARLOW_FIELD(Text_StatusOK), MARLOW_FIELD(Text_StatusNG1), MARLOW_FIELD(Text_StatusNG2),
        MARLOW_FIELD(Text_StatusNG3),
    };
    if (connectionId != 1) kit::ConnectByTable<ContentDialogMtg>(kRows, *this, connectionId, target);
    _contentLoaded = true;
}

// Suspending, Resuming and the window's visibility: each removed, then all three added.
void ContentDialogMtg::Subscribe() {
    Unsubscribe();
    // The application and the window outlive the dialog. Handlers that held it strongly would keep
    // it alive until they were removed; with a weak reference an event that comes too late does
    // nothing.
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    auto app = winrt::Windows::UI::Xaml::Application::Current();
    if (app) {
        m_App = app;
        m_SuspendingToken = app->Suspending([weak](IInspectable const& s, auto const& a) {
            if (auto d = weak.lock()) d->App_Suspending(s, a);
        });
        m_ResumingToken = app->Resuming([weak](IInspectable const& s, IInspectable const& a) {
            if (auto d = weak.lock()) d->App_Resuming(s, a);
        });
    }
    m_VisibilityToken = xaml::Window::Current()->VisibilityChanged([weak](IInspectable const& s, auto const& a) {
        if (auto d = weak.lock()) d->OnVisibilityChanged(s, a);
    });
}

void ContentDialogMtg::Unsubscribe() {
    // The tokens belong to the application object that issued them, so they are given back to the
    // one remembered in m_App.
    if (auto app = m_App.lock()) {
        if (m_SuspendingToken.value) app->Suspending(m_SuspendingToken);
        if (m_ResumingToken.value) app->Resuming(m_ResumingToken);
    }
    // Cleared tokens let Unsubscribe run again, as it does when the destructor follows a close.
    m_SuspendingToken = m_ResumingToken = {};
    if (m_VisibilityToken.value) xaml::Window::Current()->VisibilityChanged(m_VisibilityToken);
    m_VisibilityToken = {};
}

// From a platform thread (graph, watcher, access events). Once the app's window has shut down
// there is nothing left to update: the event is dropped.
void ContentDialogMtg::OnUi(std::function<void(ContentDialogMtg&)> work) {
    if (!m_Dispatcher) return;
    // The dialog may be gone by the time the dispatcher runs the work, which is then dropped. The
    // lock covers just the call itself, so a coroutine started by the work must hold the dialog on
    // its own, as enhanceRegistrationToReseult does with self.
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    try {
        m_Dispatcher.RunAsync(winrt::Windows::UI::Core::CoreDispatcherPriority::Normal, [weak, work = std::move(work)] {
            if (auto d = weak.lock()) work(*d);
        });
    } catch (hresult_closed const&) {
    }
}

// ---- Timers -----------------------------------------------------------------------------------

void ContentDialogMtg::SetTimer() {
    // Takes the handler off the old timer before it is replaced, so that a timer still running
    // cannot go on blinking the icon beside the new one. The new timer is started later, by
    // EnhanceRecToRegistration.
    if (m_RegisteringTimer && m_BlinkTickToken.value) m_RegisteringTimer.Tick(m_BlinkTickToken);
    m_RegisteringTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
    m_RegisteringTimer.Interval(std::chrono::milliseconds(600));
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    m_BlinkTickToken = m_RegisteringTimer.Tick([weak](IInspectable const&, IInspectable const&) {
        if (auto d = weak.lock()) d->m_RegisteringTimer_Tick();
    });
}

void ContentDialogMtg::RecAndRegistrationSetTimer() {
    if (m_RecAndRegistrationTimer && m_RecTickToken.value) m_RecAndRegistrationTimer.Tick(m_RecTickToken);
    m_RecAndRegistrationTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
    // The interval is also the unit of the countdown, because a recording step adds 1 to
    // enhanceRecTime. Another interval would change the real length of a recording.
    m_RecAndRegistrationTimer.Interval(std::chrono::milliseconds(1000));
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    m_RecTickToken = m_RecAndRegistrationTimer.Tick([weak](IInspectable const&, IInspectable const&) {
        if (auto d = weak.lock()) d->RecAndRegistrationTimer_Tick();
    });
}

void ContentDialogMtg::DropTimers() {
    if (m_RecAndRegistrationTimer) {
        m_RecAndRegistrationTimer.Stop();
        if (m_RecTickToken.value) m_RecAndRegistrationTimer.Tick(m_RecTickToken);
        // Both timers end up null. A step that resumes from an await after this call therefore
        // tests the pointer before it calls Start or Stop.
        m_RecAndRegistrationTimer = nullptr;
    }
    if (m_RegisteringTimer) {
        m_RegisteringTimer.Stop();
        if (m_BlinkTickToken.value) m_RegisteringTimer.Tick(m_BlinkTickToken);
        m_RegisteringTimer = nullptr;
    }
    m_RecTickToken = m_BlinkTickToken = {};
}

void ContentDialogMtg::Initialize() {
    // Suspension has dropped the timers, so resuming builds new ones, not yet started. The state
    // stays at eRecStateEnd until the next press turns it into eStop.
    RecAndRegistrationSetTimer();
    enhanceBtnActionRecOn();
    SetTimer();
}

void ContentDialogMtg::m_RegisteringTimer_Tick() {
    // EnhanceRecToRegistration shows the icon and sets the count to 0, so the tick at 600 ms hides
    // it, the one at 1200 ms shows it again, and so on.
    if (m_iRegisteringCnt % 2 != 0) RegisteringOn();
    else RegisteringOff();
    ++m_iRegisteringCnt;
}

void ContentDialogMtg::RecAndRegistrationTimer_Tick() {
    // A tick does not wait for the step before it. Steps that overlap queue at the semaphore
    // inside the body.
    kit::StartBody(shared_from_this(), [this] { return RecAndRegistrationTimer_Body(); });
}

IAsyncAction ContentDialogMtg::RecAndRegistrationTimer_Body() {
    auto self = shared_from_this();
    // The state is read after the semaphore is taken, because a press or a suspension that held it
    // may have moved the state on since the tick.
    co_await m_SemaphoreRec.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreRec);
    guard.Held();

    if (enhanceState == eRec) {
        enhancerecActionStatus(1);
        ++enhanceRecCount;
        // The count goes back to 0 at the end of this block, so a recording that starts with it at
        // 0 enters the block on each tick.
        if (enhanceRecCount == 1) {
            // The press that started the recording left the button disabled. The first tick
            // enables it and turns it into the cancel button.
            if (!enhanceIsEnabled) {
                enhanceIsEnabled = true;
                enhanceBtnActionCancelOn();
            }
            enhancerecActiononOff(1);
            ++enhanceRecTime;
            // With a limit of 10, the third tick leaves 10 - 3 = 7 and shows 00:07.
            const std::int32_t remaining = enhanceMaxTime - enhanceRecTime;
            if (remaining >= 0 && Text_record_enhance) Text_record_enhance->Text(MinutesSeconds(remaining));
            enhanceRecCount = 0;
        }
        if (enhanceRecTime == enhanceMaxTime) {
            // The file is complete before the engine service hears of it.
            const bool finalised = co_await DeleteAudioGraphRec_enhance();
            // Closing does not wait for the semaphore and may have set eRecStateEnd during the
            // await. Going on would start a registration for a dialog that is closed.
            if (enhanceState != eRec) co_return;
            if (!finalised) {
                // Reached when the file could not be completed, or when a graph error had already
                // taken the graph away. The sample is given up with the text for status 6.
                co_await enhanceRegistrationToReseult(6);
                co_return;
            }
            // The file name and its folder go out before the start word, so that both are in place
            // when the start is requested.
            co_await SetAISpeechEnhanceWav();
            co_await SetAISpeechEnhanceWavFolder();
            co_await SetAISpeechEnhanceRegistration(kRegStart);
            // Taken after the write has returned, so the grace period runs from the end of the
            // request.
            m_RegStartWritten = win32::clock::monotonic();
            // Until the service answers, the word is the one just written.
            enhanceRegistrationStatus = kRegStart;
            EnhanceRecToRegistration();
            // The button stays disabled until the service reports busy; the registration branch
            // then enables it as a cancel button.
            enhanceIsEnabled = false;
            enhanceBtnActionRegistrationOff();
        }
    } else if (enhanceState == eRegistration) {
        enhancerecActionStatus(3);
        // A failed read leaves enhanceRegistrationStatus as it was, so this step decides on the
        // last word known, which right after the start is kRegStart.
        co_await GetAISpeechEnhanceRegistration();
        // The state is tested again because a close during the read has ended the registration.
        if (enhanceState != eRegistration) co_return;
        const std::uint32_t word = enhanceRegistrationStatus;
        if (word == kRegBusy) {
            ++enhanceRegistrationCount;
            // Just the first busy answer redraws the button; later ones find the count above 1 and
            // change nothing.
            if (enhanceRegistrationCount == 1 && !enhanceIsEnabled) {
                enhanceIsEnabled = true;
                enhanceBtnActionRegistrationOn();
            }
        } else if (word == kRegNoResult) {
            // Ends without a result text of its own. The stop count of 0 lets the next tick run
            // the eStop branch, which enables the button again.
            enhanceRegistrationToStop();
            enhanceStopCount = 0;
            enhanceIsEnabled = false;
            enhanceBtnActionRecOff();
        } else {
            // The service has a second from the write to take the start word: the step right
            // behind a write made at a tick comes exactly one second later and is still in it.
            if (word == kRegStart &&
                (!m_RegStartWritten || win32::clock::monotonic() - *m_RegStartWritten <= kRegStartGrace))
                co_return;
            // After a made model the recording stays in the temporary folder, where the next one
            // replaces it; the other outcomes delete it.
            if (word == kRegMade) {
                enhancerecActionStatus(4);
            } else {
                // A start word that is still there after the grace period comes here as well. It
                // matches neither named word, so it shows status 6.
                enhancerecActionStatus(word == kRegLowVoice ? 5 : word == kRegLowSnr ? 7 : 6);
                co_await FileDelete();
            }
            enhanceRegistrationToStop();
            enhanceStopCount = 0;
            enhanceIsEnabled = false;
            // The semaphore stays held during the pause, so the next tick cannot run the eStop
            // branch yet and the transition image remains for a second before the record image
            // returns.
            co_await Pause(1000);
            enhanceBtnActionRecOff();
            enhancerecBtnActiononClose(true);
        }
    } else if (enhanceState == eStop && enhanceStopCount != -1) {
        // Settles the dialog after a stop. The stop paths set the count to 0 and the button to
        // disabled; this step counts to 1, enables the button, stops the timer and sets -1, which
        // keeps later ticks out of this branch.
        RecRegistrationStateClear();
        ++enhanceStopCount;
        // A press had switched both settings off, and they go back on here. This is why the cancel
        // and failure paths start the timer again after they have stopped it.
        co_await SetAISpeechEnhance(true);
        co_await SetAISpeechEnhanceSetAiModel(true);
        if (enhanceStopCount == 1 && !enhanceIsEnabled) {
            enhanceIsEnabled = true;
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
            enhanceBtnActionRecOn();
            enhanceStopCount = -1;
            // A text that tells how the last attempt ended stays on show. Otherwise status 0
            // brings back the first text.
            if (!IsShown(Text_StatusOK) && !IsShown(Text_Status3) && !IsShown(Text_StatusNG1) && !IsShown(Text_StatusNG2) &&
                !IsShown(Text_StatusNG3))
                enhancerecActionStatus(0);
            enhancerecBtnActiononClose(true);
        }
    }
}

IAsyncAction ContentDialogMtg::Pause(std::int32_t milliseconds) {
    auto self = shared_from_this();
    // A count and not a flag, so that overlapping pauses add up. The local struct takes it down
    // again even when the delay ends with an exception.
    ++m_Pausing;
    struct Done {
        std::int32_t& count;
        ~Done() { --count; }
    } done{m_Pausing};
    co_await winrt::System::Threading::Tasks::Task::Delay(std::chrono::milliseconds(milliseconds));
}

// ---- Steps -----------------------------------------------------------------------------------

void ContentDialogMtg::EnhanceRecToRegistration() {
    enhanceState = eRegistration;
    // Not awaited: the coroutine runs to its first suspension within this call, so the graph has
    // left the dialog when it returns. Coming from the timer step, the graph is already gone and
    // this call just joins the earlier stop.
    DeleteAudioGraphRec_enhance();
    Show(icon_rec_enhance, false);
    Show(icon_rec_enhance_normal, false);
    Show(icon_register_enhance, true);
    m_iRegisteringCnt = 0;
    if (m_RegisteringTimer) m_RegisteringTimer.Start();
}

void ContentDialogMtg::enhanceRegistrationToStop() {
    enhanceState = eStop;
    DeleteAudioGraphRec_enhance();
    for (auto const& e : {icon_rec_enhance, icon_rec_enhance_normal, btn_rec_on_enhance, btn_rec_hilight_enhance,
                          btn_cancel_on_enhance, btn_cancel_hilight_enhance, btn_register_on_enhance,
                          btn_register_hilight_enhance, icon_register_enhance, btn_rec_transition_enhance})
        Show(e, false);
    Show(btn_register_transition_enhance, true);
    // A blink tick left running would show the register icon again after the loop above has hidden
    // it.
    if (m_RegisteringTimer) m_RegisteringTimer.Stop();
}

IAsyncAction ContentDialogMtg::enhanceRegistrationToReseult(std::uint32_t uiNo) {
    auto self = shared_from_this();
    enhanceIsEnabled = false;
    // No tick may run a step while the graph and the file are being released. The timer is started
    // again below so that its eStop branch can finish the return to the start look.
    if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
    enhanceRegistrationToStop();
    enhancerecActionStatus(static_cast<std::int32_t>(uiNo));
    Show(btn_rec_on_enhance, false);
    Show(btn_cancel_on_enhance, false);
    Show(btn_register_on_enhance, false);
    Show(btn_register_transition_enhance, true);
    // The recording is released before its file goes.
    co_await DeleteAudioGraphRec_enhance();
    co_await FileDelete();
    if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Start();
    // Opens the eStop branch, which a count of -1 keeps shut.
    enhanceStopCount = 0;
    enhancerecBtnActiononClose(true);
}

void ContentDialogMtg::RecRegistrationStateClear() {
    // The first tick of a recording and the first busy answer are recognised by a count of 1, so
    // these counts must be back at 0 before the next attempt.
    enhanceRecCount = enhanceRecTime = enhanceRegistrationCount = 0;
    if (Text_record_enhance) Text_record_enhance->Text(u"--:--");
    Show(icon_rec_enhance, false);
    Show(icon_rec_enhance_normal, false);
}

// ---- The record button --------------------------------------------------------------------------

void ContentDialogMtg::enhancebtn_Click(IInspectable const&, RoutedEventArgs const&) {
    kit::StartBody(shared_from_this(), [this] { return enhancebtn_Click_Body(); });
}

IAsyncAction ContentDialogMtg::enhancebtn_Click_Body() {
    auto self = shared_from_this();
    auto page = MainPage_MTGInstance.lock();
    if (!page) co_return;
    const bool meeting = page->GetbIsMeetingMode();
    const std::uint32_t mode = page->GetMeetingMode().Mode;
    m_uHeadphone = page->GetHeadphone();
    // Meeting mode is required in every case. With it on, ePersonal or eSingleRC is enough, and in
    // another mode the headphone value must be HEADPHONE_ON.
    const bool possible = meeting && (mode == ePersonal || mode == eSingleRC || m_uHeadphone == HEADPHONE_ON);
    if (!possible) {
        // A refused press leaves the recording state alone. It shows status 6 for a second with
        // the close button disabled, then puts the record button back.
        enhancerecBtnActiononClose(false);
        enhancerecActionStatus(6);
        Show(btn_register_transition_enhance, true);
        co_await Pause(1000);
        enhanceBtnActionRecOn();
        enhancerecBtnActiononClose(true);
        co_return;
    }
    // Sent on each admitted press, a cancelling one included, before the semaphore is awaited. The
    // eStop step of the timer switches both on again.
    co_await SetAISpeechEnhance(false);
    co_await SetAISpeechEnhanceSetAiModel(false);

    // A timer step may be finishing the recording at this moment. Looking at the state after the
    // wait makes the press act on what that step left, for example cancelling a registration and
    // not a recording.
    co_await m_SemaphoreRec.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreRec);
    guard.Held();
    // Suspension leaves eRecStateEnd behind. Taking it as stopped lets the first press after
    // resuming start a recording.
    if (enhanceState == eRecStateEnd) enhanceState = eStop;
    bool retried = false;
    // Runs twice at most: the one continue needs a successful microphone check and sets retried,
    // which bars that path the second time.
    for (;;) {
        if (enhanceState == eStop) {
            enhancerecBtnActiononClose(false);
            enhanceIsEnabled = false;
            if (Text_record_enhance) Text_record_enhance->Text(u"00:10");
            co_await enhanceStopToRec();
            // The flag alone is not enough. A graph error while the file is being made clears the
            // graph but not the flag, and enhanceStopToRec then returns without setting eRec.
            if (MicDeviceControl_enhance && enhanceState == eRec) {
                enhanceBtnActionCancelOff();
                if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Start();
                co_return;
            }
            enhanceBtnActionRecOff();
            RecRegistrationStateClear();
            // One access message per press: a second failed start ends the press.
            if (!retried) {
                co_await MicAccessMessageDialog();
                // Tries the microphone again after the message, since access may have been granted
                // in the meantime. Success leads to a second round with a real start.
                co_await CheckMicrophoneAccess_enhance();
                if (MicDeviceControl_enhance) {
                    enhanceIsEnabled = true;
                    enhanceBtnActionRecOn();
                    retried = true;
                    continue;
                }
            }
            // Releases whatever the failed attempt left, so that the microphone is not held while
            // the dialog waits for another press.
            co_await DeleteAudioGraphRec_enhance();
            MicDeviceControl_enhance = false;
            enhanceBtnActionRecOff();
            enhancerecBtnActiononClose(true);
            enhanceIsEnabled = true;
        } else if (enhanceState == eRec) {
            // A press while recording cancels it. The timer rests during the clean-up, and the
            // stop is awaited before the file is deleted, because the file node is still writing
            // until then.
            enhancerecActionStatus(2);
            enhanceIsEnabled = false;
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
            enhanceRegistrationToStop();
            co_await DeleteAudioGraphRec_enhance();
            co_await FileDelete();
            enhancerecActiononOff(0);
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Start();
            enhanceStopCount = 0;
        } else if (enhanceState == eRegistration) {
            enhancerecActionStatus(2);
            enhanceIsEnabled = false;
            // A press while the model is being made cancels it at the service, which has the file
            // by now, so no recording is left to stop.
            co_await SetAISpeechEnhanceRegistration(kRegCancel);
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
            enhanceRegistrationToStop();
            // The two pauses add up to one second: the counters and the time text are cleared
            // after 800 ms, and the close button comes back 200 ms later.
            co_await Pause(800);
            RecRegistrationStateClear();
            co_await Pause(200);
            enhancerecBtnActiononClose(true);
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Start();
            enhanceStopCount = 0;
            enhanceBtnActionRecOn();
        }
        co_return;
    }
}

IAsyncAction ContentDialogMtg::enhanceStopToRec() {
    auto self = shared_from_this();
    // A graph left from an earlier attempt is closed first, so that two graphs do not hold the
    // microphone together.
    if (graphRec_enhance) {
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
    }
    co_await CreateAudioGraphRec_enhance();
    // Tested after both awaits: creation can fail and clear the flag, and the error handler can
    // clear the graph while this coroutine is suspended.
    if (!MicDeviceControl_enhance || !graphRec_enhance) co_return;
    co_await SelectOutputFile_enhance();
    if (!MicDeviceControl_enhance || !graphRec_enhance) co_return;
    // Set once the graph and the file step are through, and before the graph and the watcher
    // start, because the handlers for a removed device or lost access act in eRec alone.
    enhanceState = eRec;
    enhancerecActiononOff(1);
    Show(icon_register_enhance, false);
    Show(btn_rec_transition_enhance, true);
    Show(btn_register_on_enhance, false);
    Show(btn_register_transition_enhance, false);
    graphRec_enhance.Start();
    if (deviceWatcher) deviceWatcher.Start();
}

IAsyncAction ContentDialogMtg::MicAccessMessageDialog() {
    auto self = shared_from_this();
    using winrt::Windows::UI::Popups::UICommand;
    winrt::Windows::UI::Popups::MessageDialog dialog(u"マイクアクセス許可をオンにしてください", u"アクセスできません");
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    auto invoked = [weak](winrt::Windows::UI::Popups::IUICommand const& command) {
        if (auto d = weak.lock()) d->MessageDialogCommandInvokedHandler(command);
    };
    dialog.Commands().Append(UICommand(u"設定", invoked));
    dialog.Commands().Append(UICommand(u"閉じる", invoked));
    // The indexes follow the order of the Append calls: 0 is the settings command and 1 the
    // closing one. Reordering the commands means changing both numbers.
    dialog.DefaultCommandIndex(0);
    dialog.CancelCommandIndex(1);
    co_await dialog.ShowAsync();
}

void ContentDialogMtg::MessageDialogCommandInvokedHandler(winrt::Windows::UI::Popups::IUICommand const& command) {
    // The command is recognised by its label, so this text must stay identical to the one given to
    // the first UICommand in MicAccessMessageDialog.
    if (command.Label() == u"設定")
        kit::StartBody(shared_from_this(), []() -> IAsyncAction {
            co_await winrt::Windows::System::Launcher::LaunchUriAsync(Uri(u"ms-settings:privacy-microphone"));
        });
}

// ---- Close, window, suspension ----------------------------------------------------------------

void ContentDialogMtg::Closebtn_Click(IInspectable const&, RoutedEventArgs const&) {
    ContentDialog_CloseButtonClick();
    Hide();
}

void ContentDialogMtg::ContentDialog_CloseButtonClick() {
    // Timers and subscriptions go first, so that no new tick or suspension begins a step while the
    // dialog is being taken down.
    DropTimers();
    Unsubscribe();
    // A step still running ends with the dialog: the recording and its file go, a model being
    // made is cancelled.
    const eenhanceState state = enhanceState;
    // The old state is saved first because CloseWork has to know what was running. Setting the end
    // state at once, without the semaphore, makes a timer step that is waiting in an await give up
    // when it tests the state again.
    enhanceState = eRecStateEnd;
    if (state == eRec || state == eRegistration)
        kit::StartBody(shared_from_this(), [this, state] { return CloseWork(state); });
}

IAsyncAction ContentDialogMtg::CloseWork(eenhanceState state) {
    // Holds the dialog until the work is done, as it has been hidden by then and its owner may let
    // it go.
    auto self = shared_from_this();
    if (state == eRec) {
        co_await DeleteAudioGraphRec_enhance();
        co_await FileDelete();
    } else {
        co_await SetAISpeechEnhanceRegistration(kRegCancel);
    }
}

// Stores the opposite of the event's flag: m_bWindow is true while the window is not visible.
void ContentDialogMtg::OnVisibilityChanged(IInspectable const&, xaml::VisibilityChangedEventArgs const& e) { m_bWindow = !e.Visible(); }

void ContentDialogMtg::App_Suspending(IInspectable const&, winrt::Windows::ApplicationModel::SuspendingEventArgs const&) {
    kit::StartBody(shared_from_this(), [this] { return App_Suspending_Body(); });
}

IAsyncAction ContentDialogMtg::App_Suspending_Body() {
    auto self = shared_from_this();
    // Waits for a running step to end, so that the state handled below is a settled one.
    co_await m_SemaphoreRec.WaitAsync();
    {
        SemaphoreGuard guard(m_SemaphoreRec);
        guard.Held();
        // A sample cannot go on through a suspension, so the recording is stopped and its file
        // deleted. The texts then show status 2, the same as after a cancel by the button.
        if (enhanceState == eRec) {
            co_await DeleteAudioGraphRec_enhance();
            co_await FileDelete();
            enhancerecActiononOff(2);
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
            enhanceBtnActionRecOn();
            RecRegistrationStateClear();
            enhancerecActionStatus(2);
        } else if (enhanceState == eRegistration) {
            // A model in the making is cancelled at the service, because no timer will be left to
            // poll for its result.
            co_await SetAISpeechEnhanceRegistration(kRegCancel);
            enhancerecActiononOff(2);
            if (m_RecAndRegistrationTimer) m_RecAndRegistrationTimer.Stop();
            if (m_RegisteringTimer) m_RegisteringTimer.Stop();
            Show(icon_register_enhance, false);
            enhanceBtnActionRecOn();
            RecRegistrationStateClear();
            enhancerecActionStatus(2);
        } else if (enhanceState == eStop) {
            enhancerecActiononOff(2);
            enhanceIsEnabled = true;
            enhanceBtnActionRecOn();
            RecRegistrationStateClear();
        }
        // From here on the dialog rests: no timers, the end state, and a stop count of -1 that
        // keeps the eStop branch shut. App_Resuming_Body builds the timers again.
        DropTimers();
        MicDeviceControl_enhance = false;
        enhanceState = eRecStateEnd;
        enhanceStopCount = -1;
        m_iRegisteringCnt = 0;
        enhanceRegistrationStatus = 0;
        enhancerecBtnActiononClose(true);
    }
    // Outside the braces, so the guard has ended before the page's request is awaited. The page is
    // told that the dialog is no longer open just when the window was still visible.
    if (!m_bWindow)
        if (auto page = MainPage_MTGInstance.lock()) co_await page->SetAISpeechEnhanceRegDialogOpen(false);
}

void ContentDialogMtg::App_Resuming(IInspectable const&, IInspectable const&) {
    kit::StartBody(shared_from_this(), [this] { return App_Resuming_Body(); });
}

IAsyncAction ContentDialogMtg::App_Resuming_Body() {
    auto self = shared_from_this();
    // Resuming can arrive while the suspension body is still at work. Waiting here keeps that body
    // from dropping the timers that Initialize creates.
    co_await m_SemaphoreRec.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreRec);
    guard.Held();
    Initialize();
}

// ---- Looks -----------------------------------------------------------------------------------------

void ContentDialogMtg::enhancerecActionStatus(std::int32_t status) {
    const std::shared_ptr<xaml::Canvas> texts[8] = {Text_Status1, Text_Status2,   Text_Status3,   Text_Status4,
                                                    Text_StatusOK, Text_StatusNG1, Text_StatusNG2, Text_StatusNG3};
    // The status is an index into the table: 4 shows Text_StatusOK and 5 to 7 the three NG texts.
    // Anything outside 1 to 7, such as 0 or 8, falls back to Text_Status1, so one text is selected
    // whatever the argument.
    const std::int32_t shown = status >= 1 && status <= 7 ? status : 0;
    for (std::int32_t i = 0; i < 8; ++i) Show(texts[i], i == shown);
}

void ContentDialogMtg::enhanceBtnActionRecOn() {
    // The pointer may already rest on the button when it is redrawn and no new enter event would
    // come, so the remembered hover flag picks the highlighted or the plain image.
    Show(btn_rec_hilight_enhance, enhancePointerEntered);
    Show(btn_rec_on_enhance, !enhancePointerEntered);
    for (auto const& e : {btn_cancel_on_enhance, btn_cancel_hilight_enhance, btn_rec_transition_enhance, btn_register_on_enhance,
                          btn_register_hilight_enhance, btn_register_transition_enhance})
        Show(e, false);
}

void ContentDialogMtg::enhanceBtnActionRecOff() {
    // Shows the plain image even under the pointer, unlike enhanceBtnActionRecOn, which goes by
    // the hover flag.
    Show(btn_rec_on_enhance, true);
    for (auto const& e : {btn_cancel_on_enhance, btn_rec_transition_enhance, btn_register_on_enhance,
                          btn_register_hilight_enhance, btn_register_transition_enhance})
        Show(e, false);
}

void ContentDialogMtg::enhanceBtnActionRegistrationOn() {
    Show(btn_register_hilight_enhance, enhancePointerEntered);
    Show(btn_register_on_enhance, !enhancePointerEntered);
    for (auto const& e : {btn_rec_on_enhance, btn_cancel_on_enhance, btn_register_transition_enhance}) Show(e, false);
}

void ContentDialogMtg::enhanceBtnActionRegistrationOff() {
    // Shows no image in place of those it hides; enhanceBtnActionRegistrationOn brings one back
    // with the first busy answer.
    for (auto const& e : {btn_rec_on_enhance, btn_cancel_on_enhance, btn_register_on_enhance, btn_register_transition_enhance})
        Show(e, false);
}

void ContentDialogMtg::enhanceBtnActionCancelOn() {
    Show(btn_cancel_hilight_enhance, enhancePointerEntered);
    Show(btn_cancel_on_enhance, !enhancePointerEntered);
    for (auto const& e : {btn_rec_on_enhance, btn_register_on_enhance, btn_register_transition_enhance}) Show(e, false);
}

void ContentDialogMtg::enhanceBtnActionCancelOff() {
    Show(btn_cancel_on_enhance, false);
    Show(btn_cancel_hilight_enhance, false);
    // Puts up the record image, not a cancel one. It serves the moment between the start of a
    // recording and its first tick, which switches to the cancel image.
    Show(btn_rec_on_enhance, true);
    Show(btn_register_on_enhance, false);
    Show(btn_register_transition_enhance, false);
}

void ContentDialogMtg::enhancerecActiononOff(std::int32_t icon) {
    // 0 selects the normal icon and 1 the recording icon. Another value, such as the 2 used on
    // suspension, hides both.
    Show(icon_rec_enhance_normal, icon == 0);
    Show(icon_rec_enhance, icon == 1);
}

void ContentDialogMtg::enhancerecBtnActiononClose(bool enabled) {
    Show(btn_Close_normal, enabled);
    Show(btn_Close_disable, !enabled);
    // The exit handler returns early for a disabled button and so could not remove the hover image
    // later; it has to go here.
    if (!enabled) Show(btn_Close_hover, false);
    if (btn_Close) btn_Close->IsEnabled(enabled);
}

void ContentDialogMtg::RegisteringOn() { Show(icon_register_enhance, true); }
void ContentDialogMtg::RegisteringOff() { Show(icon_register_enhance, false); }

void ContentDialogMtg::enhancebtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    // Remembered beyond this event, because the methods that redraw the button for a new role
    // choose between plain and highlighted by it.
    enhancePointerEntered = true;
    const std::pair<std::shared_ptr<xaml::Canvas>, std::shared_ptr<xaml::Canvas>> pairs[] = {
        {btn_rec_on_enhance, btn_rec_hilight_enhance},
        {btn_cancel_on_enhance, btn_cancel_hilight_enhance},
        {btn_register_on_enhance, btn_register_hilight_enhance}};
    for (auto const& [on, hilight] : pairs) {
        // The one button plays three roles with separate images. Skipping a role whose plain image
        // is hidden keeps the hover from bringing up the image of another role.
        if (!IsShown(on)) continue;
        Show(on, false);
        if (enhanceIsEnabled) Show(hilight, true);
    }
}

void ContentDialogMtg::enhancebtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    enhancePointerEntered = false;
    const std::pair<std::shared_ptr<xaml::Canvas>, std::shared_ptr<xaml::Canvas>> pairs[] = {
        {btn_rec_on_enhance, btn_rec_hilight_enhance},
        {btn_cancel_on_enhance, btn_cancel_hilight_enhance},
        {btn_register_on_enhance, btn_register_hilight_enhance}};
    for (auto const& [on, hilight] : pairs) {
        // The reverse of entering: just a role that is highlighted goes back to its plain image.
        if (!IsShown(hilight)) continue;
        if (enhanceIsEnabled) Show(on, true);
        Show(hilight, false);
    }
}

void ContentDialogMtg::Closebtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    // A disabled close button keeps its disabled image, whatever the pointer does.
    if (!btn_Close || !btn_Close->IsEnabled()) return;
    Show(btn_Close_normal, false);
    Show(btn_Close_hover, true);
}

void ContentDialogMtg::Closebtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    if (!btn_Close || !btn_Close->IsEnabled()) return;
    Show(btn_Close_normal, true);
    Show(btn_Close_hover, false);
}

// ---- Requests ------------------------------------------------------------------------------------

Buffer ContentDialogMtg::DriverTextField(std::u16string_view text) {
    Buffer buffer(kEndpointIdBytes);
    std::memset(buffer.data(), 0, kEndpointIdBytes);
    if (!EncodeEndpointField(text, std::span<std::uint8_t, kEndpointIdBytes>(buffer.data(), kEndpointIdBytes))) return nullptr;
    // The whole field is sent, zero padding included, however short the text is. A text that the
    // encoder does not accept gives a null buffer, which SetAISpeechEnhanceWavFolder tests for.
    buffer.Length(kEndpointIdBytes);
    return buffer;
}

bool ContentDialogMtg::CanRequest() const {
    // All three conditions must hold: with the capability bit and a device but a microphone
    // generation of 4, nothing is sent. SendSetting then answers false and the readers answer with
    // an empty optional.
    return (m_uFunctionMic & ENABLE_CAP_TARGETSPEAKER_EMPHASIS) && m_MicGen >= 5 && m_CustomDevice;
}

IAsyncOperation<Buffer> ContentDialogMtg::Send(winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                               std::uint32_t outputSize) {
    auto self = shared_from_this();
    auto device = m_CustomDevice;
    // A size of 0 stands for a request without an answer, and the returned buffer is null.
    // Exceptions from the device pass through to the callers, which turn them into false, an empty
    // optional or nothing.
    Buffer output = outputSize ? Buffer(outputSize) : Buffer(nullptr);
    if (output) std::memset(output.data(), 0, outputSize);
    co_await device->SendIOControlAsync(code, input, output);
    co_return output;
}

IAsyncOperation<bool> ContentDialogMtg::SendSetting(winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                    Buffer& inputField) {
    auto self = shared_from_this();
    if (!CanRequest()) co_return false;
    try {
        // The reference leads to a member of this dialog, which self keeps alive across the await.
        // The member holds on to the buffer that was sent last.
        inputField = input;
        co_await Send(code, input, 0);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

IAsyncAction ContentDialogMtg::SetAISpeechEnhance(bool state) {
    auto self = shared_from_this();
    // The field follows after a successful request, so after a failure it still has the last value
    // that went through.
    if (co_await SendSetting(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_MTG, WordBuffer(state ? 1 : 0),
                             m_IBufferInputAISpeechEnhanceMtg))
        m_bAispeechenhance = state;
}

IAsyncAction ContentDialogMtg::SetAISpeechEnhanceSetAiModel(bool state) {
    auto self = shared_from_this();
    if (co_await SendSetting(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, WordBuffer(state ? 1 : 0),
                             m_IBufferInputAISpeechEnhanceSetAiModelMtg))
        m_bAispeechenhanceModel = state;
}

IAsyncAction ContentDialogMtg::SetAISpeechEnhanceWav() {
    // The same constant names the file in SelectOutputFile_enhance, so the name sent is that of
    // the recording.
    co_await SendSetting(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_WAV_MTG, DriverTextField(RegistrationFileName),
                         m_IBufferInputAISpeechEnhanceWavMtg);
}

IAsyncAction ContentDialogMtg::SetAISpeechEnhanceWavFolder() {
    auto self = shared_from_this();
    if (!CanRequest()) co_return;
    try {
        // Must be the folder in which SelectOutputFile_enhance creates the recording, since the
        // name and the folder travel in separate requests.
        const hstring folder = ApplicationData::Current().TemporaryFolder().Path();
        Buffer field = DriverTextField(folder);
        if (!field) co_return;  // a path longer than the field is not cut into another
        m_IBufferInputAISpeechEnhanceWavFolderMtg = field;
        co_await Send(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, field, 0);
    } catch (...) {
    }
}

IAsyncAction ContentDialogMtg::SetAISpeechEnhanceRegistration(std::uint32_t state) {
    co_await SendSetting(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, WordBuffer(state),
                         m_IBufferInputAISpeechEnhanceRegistrationMtg);
}

IAsyncAction ContentDialogMtg::GetAISpeechEnhanceRegistration() {
    auto self = shared_from_this();
    // Without an answer the former word stays, so one failed poll does not look like a new state.
    if (auto word = co_await ReadReplyWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG))
        enhanceRegistrationStatus = *word;
}

IAsyncOperation<std::optional<std::uint32_t>> ContentDialogMtg::ReadReplyWord(winrt::Windows::Devices::Custom::IOControlCode code) {
    auto self = shared_from_this();
    if (!CanRequest()) co_return std::nullopt;
    try {
        Buffer answer = co_await Send(code, nullptr, 4);
        // Several getters share this reader, so the control code decides whether the answer is
        // also kept in the registration field.
        if (code.ControlCode() == UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG.ControlCode()) m_IBufferOutputAISpeechEnhanceRegistrationMtg = answer;
        // A reply shorter than a word counts as no answer, so that a partly filled buffer is not
        // taken for a value.
        if (!answer || answer.Length() < 4) co_return std::nullopt;
        co_return MarlowSyStore::ReadWord(answer, 0);
    } catch (...) {
    }
    co_return std::nullopt;
}

IAsyncOperation<std::optional<std::u16string>> ContentDialogMtg::ReadReplyText(winrt::Windows::Devices::Custom::IOControlCode code) {
    auto self = shared_from_this();
    if (!CanRequest()) co_return std::nullopt;
    try {
        Buffer answer = co_await Send(code, nullptr, kEndpointIdBytes);
        if (!answer) co_return std::nullopt;
        // The length is capped at the field size, so the text is never read past the bytes that
        // were asked for.
        co_return EndpointFieldText({answer.data(), std::min<std::uint32_t>(answer.Length(), kEndpointIdBytes)});
    } catch (...) {
    }
    co_return std::nullopt;
}

IAsyncOperation<std::optional<std::uint32_t>> ContentDialogMtg::GetAISpeechEnhanceSetAiModel() {
    // An empty optional means that the word could not be read, which a caller has to tell apart
    // from a word of 0.
    return ReadReplyWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG);
}
IAsyncOperation<std::optional<std::uint32_t>> ContentDialogMtg::GetAISpeechEnhanceModelNo() {
    return ReadReplyWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_MODELNO);
}
IAsyncOperation<std::optional<std::u16string>> ContentDialogMtg::GetAISpeechEnhanceWav() {
    return ReadReplyText(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_WAV_MTG);
}
IAsyncOperation<std::optional<std::u16string>> ContentDialogMtg::GetAISpeechEnhanceWavFolder() {
    return ReadReplyText(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG);
}
IAsyncOperation<std::optional<std::u16string>> ContentDialogMtg::GetAISpeechEnhancePmodel() {
    return ReadReplyText(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_PMODEL_MTG);
}
IAsyncOperation<std::optional<std::u16string>> ContentDialogMtg::GetAISpeechEnhancePmodelFolder() {
    return ReadReplyText(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG);
}

// ---- Recording ---------------------------------------------------------------------------------

IAsyncAction ContentDialogMtg::CreateAudioGraphRec_enhance() {
    auto self = shared_from_this();
    auto page = MainPage_MTGInstance.lock();
    // Read afresh for each graph, so a microphone connected or removed since the dialog opened is
    // taken into account.
    inputDevices = page ? page->GetInputDevices() : std::nullopt;
    if (!inputDevices) {
        // The failing exits of this method leave the same pair behind, a null graph and a false
        // flag, and the callers test both to see whether a recording can start.
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }
    AudioGraphSettings settings(winrt::Windows::Media::Render::AudioRenderCategory::Media);
    const CreateAudioGraphResult created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) {
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }
    // Stored before the input node exists, so the failing exits from here on have to close the
    // graph before they clear it.
    graphRec_enhance = created.Graph();
    std::shared_ptr<DeviceInformationDisplay> chosen;
    // The cast gives null when nothing is selected or the item is of another type, and the attempt
    // then ends as a failure.
    if (comboBoxMic) chosen = std::dynamic_pointer_cast<DeviceInformationDisplay>(comboBoxMic->SelectedItem().object());
    if (!chosen) {
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }
    const std::u16string name(chosen->Name());
    DeviceInformation device{nullptr};
    // A device matches when its name contains the chosen display name. The loop runs to the end,
    // so with several matches the last one is taken.
    for (auto const& info : *inputDevices)
        if (std::u16string_view(info.Name()).find(name) != std::u16string_view::npos) device = info;
    if (!device) {
        // No microphone to record from: a graph kept without an input would let a recording start
        // with nothing to record.
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }

    const CreateAudioDeviceInputNodeResult node = co_await graphRec_enhance.CreateDeviceInputNodeAsync(
        winrt::Windows::Media::Capture::MediaCategory::Other, graphRec_enhance.EncodingProperties(), device);
    if (node.Status() != AudioDeviceNodeCreationStatus::Success) {
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }
    // Set once the input node exists: from here the microphone counts as usable.
    MicDeviceControl_enhance = true;
    deviceInputNodeRec_enhance = node.DeviceInputNode();
    std::weak_ptr<ContentDialogMtg> weak = std::static_pointer_cast<ContentDialogMtg>(shared_from_this());
    if (m_GraphErrorToken.value) graphRec_enhance.UnrecoverableErrorOccurred(m_GraphErrorToken);
    m_GraphErrorToken = graphRec_enhance.UnrecoverableErrorOccurred([weak](AudioGraph const& sender, auto const&) {
        if (auto d = weak.lock()) d->Graph_UnrecoverableErrorOccurredRec(sender);
    });

    // Ends the handlers of an earlier attempt before new ones are added. The new watcher is just
    // created here; enhanceStopToRec starts it when the recording begins.
    DropWatchers();
    deviceWatcher = winrt::Windows::Devices::Enumeration::DeviceInformation::CreateWatcher(DeviceClass::AudioCapture);
    // The watcher covers the whole capture class and the handler ignores its arguments, so the
    // removal of any capture device ends a running recording with status 6. The state is tested
    // inside the queued work, on the UI thread, where it changes.
    m_RemovedToken = deviceWatcher.Removed([weak](auto const&, auto const&) {
        if (auto d = weak.lock())
            d->OnUi([](ContentDialogMtg& dialog) {
                if (dialog.enhanceState == eRec) dialog.enhanceRegistrationToReseult(6);
            });
    });
    deviceAccessInformation = winrt::Windows::Devices::Enumeration::DeviceAccessInformation::CreateFromId(device.Id());
    m_AccessToken = deviceAccessInformation.AccessChanged([weak](auto const&, auto const& args) {
        // Every status other than Allowed is taken as lost access.
        if (args.Status() == DeviceAccessStatus::Allowed) return;
        if (auto d = weak.lock())
            d->OnUi([](ContentDialogMtg& dialog) {
                if (dialog.enhanceState == eRec) dialog.enhanceRegistrationToReseult(6);
            });
    });
}

void ContentDialogMtg::Graph_UnrecoverableErrorOccurredRec(AudioGraph const& sender) {
    OnUi([sender](ContentDialogMtg& dialog) {
        sender.Close();
        if (!(dialog.graphRec_enhance == sender)) return;  // a stop has taken it already
        // The state stays at eRec. When the recording time is up, DeleteAudioGraphRec_enhance
        // finds neither a graph nor a stop, answers false, and the timer step ends the attempt
        // with status 6.
        dialog.graphRec_enhance = nullptr;
        dialog.fileOutputNodeRec_enhance = nullptr;
        dialog.deviceInputNodeRec_enhance = nullptr;
        dialog.m_GraphErrorToken = {};
        dialog.m_Stopping = nullptr;  // an earlier recording's stop says nothing of this one
    });
}

IAsyncAction ContentDialogMtg::SelectOutputFile_enhance() {
    auto self = shared_from_this();
    auto folder = ApplicationData::Current().TemporaryFolder();
    // A recording left from an earlier attempt is replaced, so the driver finds the new sample
    // under the same name.
    auto file = co_await folder.CreateFileAsync(RegistrationFileName, CreationCollisionOption::ReplaceExisting);
    if (!file) {
        MicDeviceControl_enhance = false;
        co_return;
    }
    const auto profile = MainPage_MTG::CreateMediaEncodingProfile(file);
    const CreateAudioFileOutputNodeResult node = co_await graphRec_enhance.CreateFileOutputNodeAsync(file, profile);
    if (node.Status() != AudioFileNodeCreationStatus::Success) co_return;
    fileOutputNodeRec_enhance = node.FileOutputNode();
    // This link makes the samples flow from the microphone into the file once the graph is
    // started.
    if (deviceInputNodeRec_enhance) deviceInputNodeRec_enhance.AddOutgoingConnection(fileOutputNodeRec_enhance);
}

IAsyncAction ContentDialogMtg::CheckMicrophoneAccess_enhance() {
    auto self = shared_from_this();
    // A trial run: the graph and the file are set up as for a recording and then let go without
    // being started. What remains is MicDeviceControl_enhance, by which the press decides whether
    // to try again.
    co_await CreateAudioGraphRec_enhance();
    if (!MicDeviceControl_enhance) {
        enhanceIsEnabled = false;
        enhanceBtnActionRecOff();
        co_return;
    }
    if (!graphRec_enhance) co_return;
    co_await SelectOutputFile_enhance();
    if (!MicDeviceControl_enhance) {
        enhanceIsEnabled = false;
        enhanceBtnActionRecOff();
    } else {
        graphRec_enhance.ResetAllNodes();
        fileOutputNodeRec_enhance = nullptr;
    }
    // The handler is taken off while the graph is still open, and the token is cleared so that it
    // is not applied to the next graph.
    if (m_GraphErrorToken.value) graphRec_enhance.UnrecoverableErrorOccurred(m_GraphErrorToken);
    m_GraphErrorToken = {};
    graphRec_enhance.Close();
    graphRec_enhance = nullptr;
}

void ContentDialogMtg::DropWatchers() {
    if (deviceWatcher) {
        if (m_RemovedToken.value) deviceWatcher.Removed(m_RemovedToken);
        // A watcher that was created but not started, as after the trial run, must not be stopped,
        // so the status is checked first.
        const auto status = deviceWatcher.Status();
        if (status == DeviceWatcherStatus::Started || status == DeviceWatcherStatus::EnumerationCompleted) deviceWatcher.Stop();
        deviceWatcher = nullptr;
    }
    if (deviceAccessInformation) {
        if (m_AccessToken.value) deviceAccessInformation.AccessChanged(m_AccessToken);
        deviceAccessInformation = nullptr;
    }
    m_RemovedToken = m_AccessToken = {};
}

IAsyncOperation<bool> ContentDialogMtg::DeleteAudioGraphRec_enhance() {
    auto self = shared_from_this();
    DropWatchers();
    // Three cases follow. A live graph begins a new stop; a graph already taken leads to the
    // earlier stop, whose result is shared; with neither there is nothing to finalise and the
    // answer is false.
    if (graphRec_enhance) m_Stopping = StopNow();
    if (!m_Stopping) co_return false;
    // A copy, because the graph error handler may clear m_Stopping while this coroutine waits.
    auto stopping = m_Stopping;
    co_return co_await stopping;
}

// Takes the graph out of the dialog at once (a second stop finds none and awaits this one),
// finalises the file and releases the graph however the finalisation ended: a graph left
// running would hold the microphone.
IAsyncOperation<bool> ContentDialogMtg::StopNow() {
    auto self = shared_from_this();
    AudioGraph graph = std::exchange(graphRec_enhance, nullptr);
    AudioFileOutputNode file = std::exchange(fileOutputNodeRec_enhance, nullptr);
    deviceInputNodeRec_enhance = nullptr;
    const event_token errorToken = std::exchange(m_GraphErrorToken, {});
    bool finalised = false;
    try {
        graph.Stop();
        // True needs both a file node and a finalisation without a failure reason. A graph stopped
        // before it had a file therefore reports false.
        if (file) finalised = co_await file.FinalizeAsync() == winrt::Windows::Media::Transcoding::TranscodeFailureReason::None;
    } catch (...) {
        finalised = false;
    }
    try {
        if (errorToken.value) graph.UnrecoverableErrorOccurred(errorToken);
        graph.ResetAllNodes();
    } catch (...) {
    }
    // A try block of its own, so that a failure in the steps above cannot skip the close that
    // gives the microphone back.
    try {
        graph.Close();
    } catch (...) {
    }
    co_return finalised;
}

IAsyncAction ContentDialogMtg::FileDelete() {
    auto folder = ApplicationData::Current().TemporaryFolder();
    // OpenIfExists creates the file when it is missing, so the delete that follows has something
    // to work on even if no recording was written.
    auto file = co_await folder.CreateFileAsync(RegistrationFileName, CreationCollisionOption::OpenIfExists);
    co_await file.DeleteAsync();
}

}  // namespace MarlowSyStore
