// The meeting page's AI section and the voice-registration dialog on the harness: the effective
// state table, the switches, the registration probe and the microphone level, and the dialog's
// recording, hand-over, follow-up of the registration word (the engine service's part played by
// the test writing the word through the driver), cancel, close, suspension, gating, hover and
// the rendered dialog.
#include <atomic>
#include <fstream>
#include <thread>

#include "common/ioctl.h"
#include "content_dialog_mtg.h"
#include "main_page_mtg.h"
#include "page_harness.h"
#include "sim/audio.h"
#include "win32/fault.h"
#include "winrt/package.h"
#include "xaml/render.h"

namespace meeting_ai_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace fs = std::filesystem;
using Dialog = ContentDialogMtg;

// Bytes go lowest first, the order in which AsWord reads them back: 20 becomes 14 00 00 00 in
// hexadecimal. The casts cut each shifted value to its low byte.
std::vector<std::uint8_t> Word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// Fewer than four bytes give 0xFFFFFFFF, so a short or empty payload does not pass for a word such
// as 0, 1 or 20. It cannot be told from a real 0xFFFFFFFF, though. Bytes after the fourth are
// ignored, so a longer payload compares by its first word.
std::uint32_t AsWord(std::vector<std::uint8_t> const& b) {
    return b.size() < 4 ? 0xFFFFFFFFu : std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Joins byte pairs, low byte first, into UTF-16 units and stops at the first zero unit or at the
// end of the buffer. A field of 520 bytes holds 260 units and may be full without a terminator, so
// the size check has to end the loop as well.
std::u16string FieldText(std::vector<std::uint8_t> const& b) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
        if (!c) break;
        text.push_back(c);
    }
    return text;
}

// The words with which the AI requests go out. Tests that change the third word to 4 or the fourth
// to 7 expect the requests to be held back, so a change here shifts what those tests compare
// against.
constexpr Capabilities kAiNotebook{8, 0xF, 5, 0xF};
// Part of an endpoint's name, not the whole: ChooseMic and find_endpoint are both given fragments.
const std::u16string kArray = u"マイク配列";

// Common ground of the page tests and the dialog tests. Driver writes and audio streams sleep on a
// simulated clock, so the helpers wait with Settle for a condition instead of for real time.
// Whatever moves the clock can also run the page's polls and the dialog's step timer, which is why
// the tests clear the log right before the step they measure.
class MeetingAiBase : public PageHarness {
protected:
    // The notebook with the AI functions, the meeting launched in `mode`, the page shown with
    // both endpoint lists, the microphone chosen, and its first tick (with the probe) run.
    void Open(Capabilities words = kAiNotebook, std::uint32_t mode = ePersonal, bool launched = true,
              std::u16string const& mic = kArray) {
        Start(words);
        // The meeting state as the driver would answer it (its own writes fade on the clock).
        relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({launched ? 1u : 0u}));
        relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({mode}));
        // Shown after both rewrites, so that whatever the page reads while it loads already has
        // the launched flag and the mode asked for.
        page = Show<MainPage_MTG>();
        // A fatal assertion in a helper returns from the helper alone. The test body goes on after
        // a failed Open, with the failure recorded.
        ASSERT_TRUE(page);
        // Captures the fixture, not the page, so the condition follows a page replaced by a second
        // Open in the same test. The null check covers the time before there is a page.
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        using winrt::Windows::Devices::Enumeration::DeviceClass;
        using winrt::Windows::Devices::Enumeration::DeviceInformation;
        // Both lists have to be in place before the ticks below, since the probe runs in them. The
        // dialog's recording graph needs the capture list too: with the list reset, its build
        // fails.
        page->inputDevices = DeviceInformation::FindAllAsync(DeviceClass::AudioCapture).get();
        page->outputDevices = DeviceInformation::FindAllAsync(DeviceClass::AudioRender).get();
        ChooseMic(mic);
        Tick();
        Tick();
    }
    // The combo box entry whose name holds `mic`, chosen, and its placeholder text.
    void ChooseMic(std::u16string const& mic) {
        auto items = page->comboBoxMic->ItemsSource();
        // The search stops at the first name that holds the text. Without a match the selection
        // stays as it was, while the placeholder below is set all the same.
        for (std::uint32_t i = 0; i < items.Size(); ++i)
            if (std::u16string_view(DisplayAt(items, i)->Name()).find(mic) != std::u16string_view::npos) {
                page->comboBoxMic->SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        // This is the search text itself, not the full name of the entry found. With u"マイク" it
        // therefore fits several endpoints, although the combo box has one of them selected.
        page->comboBoxMic->PlaceholderText(hstring(mic));
        page->comboBoxSpeaker->PlaceholderText(u"スピーカー");
    }
    // Turns the storage folder into a path on the host, so that the std::filesystem checks look at
    // the same files the page and the dialog write.
    fs::path TempFolder() const {
        return winrt::impl::host_path(winrt::Windows::Storage::ApplicationData::Current().TemporaryFolder());
    }
    // The same name is expected in the payload of the WAV request. If it changes in one place
    // alone, the checks that the file is gone would pass while looking at the wrong file.
    fs::path Recording() const { return TempFolder() / "EnhanceAudioTrack.wav"; }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the file is complete when this returns.
    void PlaceModel() { std::ofstream(TempFolder() / "EnhanceModel.bin") << "model"; }
    // Asks the driver itself instead of the relay's log, which shows what was sent but not what
    // was kept. An answer shorter than four bytes comes back as 0xFFFFFFFF through AsWord.
    std::uint32_t DriverWord(DWORD code) const { return AsWord(Direct(code, {}, 4)); }
    // The engine service's answer: the driver applies the microphone's settings with it, and its
    // fades sleep on the clock, so the write runs aside while the harness moves the clock on.
    void SetRegistration(std::uint32_t word) {
        // Set on the service thread and polled by Settle on the test's thread, hence atomic. The
        // thread's lambda holds references to this flag and to the word, so it must be joined
        // before the function returns.
        std::atomic<bool> written{false};
        std::thread service([&] {
            Direct(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, Word(word), 0);
            written = true;
        });
        // Settle can throw, and destroying a std::thread that is still joinable terminates the
        // process. The error path therefore joins first and then lets the exception go on.
        try {
            Settle([&] { return written.load(); });
        } catch (...) {
            service.join();
            throw;
        }
        service.join();
    }
    // Uses EXPECT because gtest's fatal assertions need a function returning void. The result is
    // null if no dialog opened or it has another type, which is why callers that use it assert it
    // first.
    std::shared_ptr<Dialog> OpenDialog() {
        page->RegSpeechbtnIsEnabled = true;  // as the registration switch leaves it
        EXPECT_TRUE(Click("btn_reg_speech_start"));
        // Waits for the dialog to appear, not for the press to end: the body of that press stays
        // open until the dialog is closed, and SettleClosed waits for its end.
        Settle([this] { return page->activeDialog && relay.InFlight() == 0; });
        return std::dynamic_pointer_cast<Dialog>(page->activeDialog);
    }
    // Until the press that opened the dialog has ended: the dialog gone, the page redrawn under
    // its UI lock, nothing in flight.
    void SettleClosed() {
        Settle([this] {
            return !page->activeDialog && !page->RegSpeechbtnIsActive && page->m_SemaphoreUI.CurrentCount() == 1 &&
                   relay.InFlight() == 0;
        });
    }
    // One tick of the dialog's step timer, settled. The settles before it may have let the clock
    // run on (for the driver's and the audio streams' sleeps), so a fixed second from now could
    // take in two ticks: the clock runs from one UI timer to the next until the step timer has
    // ticked exactly once. A stopped step timer gets a plain second.
    void Second(std::shared_ptr<Dialog> const& d) {
        auto timer = d->m_RecAndRegistrationTimer;
        // After a suspension the timer is null, so the null test has to come before the call of
        // IsEnabled.
        if (!timer || !timer.IsEnabled()) {
            Step(d, std::chrono::milliseconds(1000));
            return;
        }
        bool ticked = false;
        const auto token = timer.Tick([&](IInspectable const&, IInspectable const&) { ticked = true; });
        // The second condition ends the loop if a step stops the timer before it ticks. The EXPECT
        // below then reports that, where the loop would otherwise go on without end.
        while (!ticked && timer.IsEnabled()) {
            // next_timer is a point in time, so the current time is taken off: due at 12.4 s with
            // the clock at 12.0 s gives a step of 400 ms. A timer already due gives a negative
            // wait, which the next line raises to zero.
            const auto wait = hosted.ui.next_timer() - win32::clock::monotonic();
            Step(d, std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds{0}));
        }
        // The handler writes to a local variable by reference. It has to be removed here, or the
        // next tick would write to a variable that no longer exists.
        timer.Tick(token);
        EXPECT_TRUE(ticked) << "the step timer stopped before its tick";
        // The flag is set when the tick is raised, while the step it started may still be waiting
        // for requests. Checks made before this wait could see a half-finished step.
        Quiet(d);
    }
    // Until no step runs (or the one running waits on the clock) and nothing is in flight.
    void Quiet(std::shared_ptr<Dialog> const& d) { Settle([&] { return Still(d); }); }
    // A count of 1 means the step lock is free. A step that pauses on the clock while it holds the
    // lock counts as still too, so that a test can look at the dialog in the middle of such a
    // pause. Requests in flight rule it out in both cases.
    bool Still(std::shared_ptr<Dialog> const& d) const {
        return relay.InFlight() == 0 && (d->m_SemaphoreRec.CurrentCount() == 1 || d->m_Pausing > 0);
    }
    // A step of the clock, settled, that keeps a running recording's graph fed (see
    // AdvanceKeepingGraph): the dialog's recording stops with its device lost otherwise.
    void Step(std::shared_ptr<Dialog> const& d, std::chrono::nanoseconds step) {
        // Kept from before the step, so that the first lambda can tell when the dialog has dropped
        // or replaced its graph. It then answers nullopt, as there is no graph left to keep pace
        // with.
        const auto graph = d->graphRec_enhance;
        AdvanceKeepingGraph(
            step,
            [&]() -> std::optional<std::uint64_t> {
                if (!(d->graphRec_enhance == graph)) return std::nullopt;  // the recording ended
                return GraphQuanta(graph);
            },
            [&] { return Still(d); });
    }
    // A press of the record button: its first requests go out before it takes the step lock, so
    // it has ended only once the dialog is in `state` with the lock free.
    void Press(std::shared_ptr<Dialog> const& d, Dialog::eenhanceState state) {
        ASSERT_TRUE(Click("btn_Feedback_enhance"));
        // The state alone is not enough, since it can change while the step still holds the lock
        // or has a request under way.
        Settle([&] { return d->enhanceState == state && d->m_SemaphoreRec.CurrentCount() == 1 && relay.InFlight() == 0; });
    }
    // The cancel is a press of the same button, and the expected state tells the two apart. Tests
    // in which the recording is refused click the button directly, because there eRec is not
    // reached and this wait could not be met.
    void StartRecording(std::shared_ptr<Dialog> const& d) { Press(d, Dialog::eRec); }
    // The recording through its tenth tick: the hand-over written.
    void RecordTen(std::shared_ptr<Dialog> const& d) {
        StartRecording(d);
        // The display starts at 00:10 and loses a second with each tick, so the tenth tick brings
        // 00:00, finalises the file and writes the start word 20.
        for (int i = 0; i < 10; ++i) Second(d);
        ASSERT_EQ(d->enhanceState, Dialog::eRegistration);
    }
    // Returns the names of the visible texts in list order. Comparing the result with a list of
    // one name therefore also proves that the other seven are hidden.
    std::vector<std::string> StatusShown() const {
        std::vector<std::string> shown;
        for (auto const* n : {"Text_Status1", "Text_Status2", "Text_Status3", "Text_Status4", "Text_StatusOK", "Text_StatusNG1",
                              "Text_StatusNG2", "Text_StatusNG3"})
            if (Visible(n)) shown.emplace_back(n);
        return shown;
    }
    template <class Op>
    void Await(Op const& op) {
        // Any status but Started ends the wait, including Error and Canceled. It says that the
        // operation is over, not that it succeeded, so the tests check its effect afterwards.
        Settle([&] { return op.Status() != AsyncStatus::Started && relay.InFlight() == 0; });
    }
    // The log as (code, first word) pairs.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Words() const {
        // Takes the whole log, the page's polls included. Tests that compare the result exactly
        // first stop the watch timer or look right after a press. A request without a payload
        // appears with 0xFFFFFFFF as its word.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> words;
        for (auto const& r : relay.Log()) words.emplace_back(r.code, AsWord(r.payload));
        return words;
    }
    // Until a body started by input has ended (the page's UI lock free, nothing in flight).
    void SettlePage() {
        // A body that has not yet taken the lock looks the same as one that has ended, so this
        // first wait could pass too early. The clock then moves on 1 ms and the same condition is
        // checked again.
        Settle([&] { return relay.InFlight() == 0 && page->m_SemaphoreUI.CurrentCount() == 1; });
        hosted.ui.advance(std::chrono::milliseconds(1));
        Settle([&] { return relay.InFlight() == 0 && page->m_SemaphoreUI.CurrentCount() == 1; });
    }
    // Counts requests that match in both code and word, so a 0 and a 1 sent under one code are
    // told apart. Only the first four bytes of the payload are compared.
    std::size_t Sent(DWORD code, std::uint32_t word) const {
        std::size_t n = 0;
        for (auto const& r : relay.Log())
            if (r.code == code && AsWord(r.payload) == word) ++n;
        return n;
    }
    // Every test leaves with the dialog closed (as the page's tick closes it), so that no body
    // is left waiting on it, and with no request in flight.
    void TearDown() override {
        // An exception that left this function would skip the harness's own TearDown. It becomes a
        // test failure instead, and the cleanup goes on.
        try {
            // The page is null when Open failed before showing it, and the dialog is null in tests
            // that have closed it themselves.
            if (page && page->activeDialog) {
                page->CloseActiveDialog();
                SettleClosed();
            }
            Settle(nullptr);
        } catch (std::exception const& e) {
            ADD_FAILURE() << "the dialog did not close: " << e.what();
        }
        PageHarness::TearDown();
    }
    std::shared_ptr<MainPage_MTG> page;
    win32::fault::Scope faults;
};

// ---- The page ---------------------------------------------------------------------------------------------

class MeetingAi : public MeetingAiBase {};

// One row of the table: the first six fields are put into the page, the last two are the words
// expected on the wire. -1 leaves the request out of the expected list, which is stricter than
// expecting a 0.
struct StateCase {
    std::uint32_t headphone;
    bool meeting;
    std::uint32_t mode;
    bool ai, registration, probe;
    int expectAi, expectModel;  // -1: not sent
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of StateCase.
// Without it a failing row would be reported as raw bytes.
void PrintTo(StateCase const& c, std::ostream* os) {
    *os << "hp" << c.headphone << " meeting" << c.meeting << " mode" << c.mode << " ai" << c.ai << " reg" << c.registration
        << " probe" << c.probe;
}

TEST_F(MeetingAi, EffectiveStateFollowsTheFirstMatchingRow) {
    // The first row shows the order of the rules: meeting off and Multi each give model 0 further
    // down, yet with headphones the row expects 1 and 1. The third has both switches on in
    // Personal mode and still expects 0 and 0, so meeting off outranks the switches.
    const StateCase cases[] = {
        {1, false, eMulti, true, true, true, 1, 1},        // headphones first, whatever the mode
        {1, true, eMulti, false, true, false, 0, -1},      // headphones, no probe: no model request
        {0, false, ePersonal, true, true, true, 0, 0},     // meeting off
        {0, true, eMulti, true, true, true, 1, 0},         // Multi: never the model
        {0, true, eMultiRC, false, false, true, 0, 0},
        {0, true, ePersonal, true, true, true, 1, 1},
        {0, true, eSingleRC, true, false, true, 1, 0},
        {0, true, ePersonal, true, true, false, 1, -1},    // no probe: no model request
        {0, true, 7, true, true, true, -1, -1},             // another mode: nothing
    };
    Open();
    page->m_RegWatchTimer.Stop();  // only the step under test sends
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        page->m_uHeadphone = c.headphone;
        page->m_bIsMeetingMode = c.meeting;
        page->m_LockedRegAllParams(MtgRegAllParameters{c.mode});
        page->mtg_ai_noize_switch->IsChecked(c.ai);
        page->mtg_reg_speech_switch->IsChecked(c.registration);
        page->mtg_reg_speech_switch->IsEnabled(true);
        page->MicDeviceControl_enhance = c.probe;
        // Cleared after the inputs are set, so that anything sent because of the setup does not
        // count towards the row.
        relay.ClearLog();
        Await(page->CheckDeviceAndAISpeechEnhanceSet());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
        if (c.expectAi >= 0) expected.emplace_back(IOCTL_MSY_SET_AISPEECHENHANCE_MTG, c.expectAi);
        if (c.expectModel >= 0) expected.emplace_back(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, c.expectModel);
        // Comparing the full list checks the order too, AI state before model, and that nothing
        // else was sent. For the last row the expected list is empty.
        EXPECT_EQ(Words(), expected);
    }
}

TEST_F(MeetingAi, TheAiSwitchSendsItsPositionAndTheEffectiveState) {
    Open();
    ASSERT_FALSE(page->m_bIsSecondCall);
    page->mtg_ai_noize_switch->IsEnabled(true);
    relay.ClearLog();
    ASSERT_TRUE(Click("mtg_ai_noize_switch"));
    // Waits for the effective state first, since SettlePage could find the lock free before the
    // click's body has begun.
    Settle([&] { return relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_MTG) == 1; });
    SettlePage();
    // The switch's position and the effective state are separate words in the driver. Both are 1
    // here because Open chose Personal mode with the meeting on. With the meeting off the position
    // could be 1 while the effective state is 0.
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG), 1u);
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_MTG), 1u);
}

TEST_F(MeetingAi, RegistrationWithoutModelOpensTheDialogAndClosingWithoutOneResetsBoth) {
    Open();
    ASSERT_TRUE(page->MicDeviceControl_enhance) << "the probe found the microphone";
    page->mtg_ai_noize_switch->IsChecked(true);
    page->mtg_reg_speech_switch->IsEnabled(true);
    relay.ClearLog();
    // No PlaceModel comes before this press. The missing model file is what makes the switch open
    // the dialog.
    ASSERT_TRUE(Click("mtg_reg_speech_switch"));
    Settle([this] { return page->activeDialog != nullptr && relay.InFlight() == 0; });
    auto dialog = std::dynamic_pointer_cast<Dialog>(page->activeDialog);
    ASSERT_TRUE(dialog);
    // The switch's position is sent as 1 although there is no model yet. That is why closing
    // without one has to write both the position and the effective model back to 0 below.
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 1), 1u);
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 1), 1u);
    EXPECT_TRUE(Visible("Text_Status1"));

    relay.ClearLog();
    ASSERT_TRUE(Click("btn_Close"));
    SettleClosed();
    EXPECT_FALSE(page->activeDialog);
    EXPECT_EQ(page->mtg_reg_speech_switch->IsChecked(), xaml::NullableBool(false));
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 0), 1u);
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0), 1u);
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0), 1u);
    // The log shows that the zeros were sent, and these two reads show that the driver holds them.
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG), 0u);
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG), 0u);
}

TEST_F(MeetingAi, MicrophoneBitWithGenerationFourSendsNothing) {
    // Differs from kAiNotebook in the third word alone, so that word must be what holds the
    // requests back.
    Open({8, 0xF, 4, 0xF});
    page->mtg_ai_noize_switch->IsEnabled(true);
    relay.ClearLog();
    ASSERT_TRUE(Click("mtg_ai_noize_switch"));
    SettlePage();
    // Called directly as well, so that the methods' own check is tested and not just the path
    // through the switch.
    Await(page->SetAISpeechEnhanceRegDialogOpen(true));
    Await(page->SetAISpeechEnhanceWav());
    for (DWORD code : {IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_MTG,
                       IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG,
                       IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG})
        EXPECT_EQ(relay.Count(code), 0u);
}

TEST_F(MeetingAi, AFolderPathLongerThanTheFieldIsNotSentTheNameIs) {
    Open();
    // The field has 520 bytes, which is 260 units of two bytes. 261 units would need 522, so this
    // is the shortest path that does not fit.
    page->m_TemporaryFolderPathForTest = hstring(std::u16string(261, u'a'));
    relay.ClearLog();
    Await(page->SetAISpeechEnhanceWav());
    Await(page->SetAISpeechEnhanceWavFolder());
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG), 1u);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG), 0u);
    // Exactly 260 units fill the field with no terminator left, and that still counts as fitting.
    // The pair of lengths pins the limit from both sides.
    page->m_TemporaryFolderPathForTest = hstring(std::u16string(260, u'a'));
    Await(page->SetAISpeechEnhanceWavFolder());
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG), 1u) << "260 units fit";
}

TEST_F(MeetingAi, TheFirstTickProbesAndNamesTheRecordingOnce) {
    Open();
    EXPECT_TRUE(page->MicDeviceControl_enhance);
    // 520 bytes is the size of the whole field, so a long folder path is read back uncut.
    EXPECT_EQ(FieldText(Direct(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, {}, 520)), u"EnhanceAudioTrack.wav");
    EXPECT_EQ(FieldText(Direct(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, {}, 520)),
              std::u16string(winrt::Windows::Storage::ApplicationData::Current().TemporaryFolder().Path()));
    EXPECT_FALSE(fs::exists(Recording())) << "the probe removes its own trial file";
}

TEST_F(MeetingAi, ProbeTakesTheLastMatchLevelTheFirstAndTheMicTestFileSurvives) {
    // "マイク" is in every microphone's name: the probe takes the last endpoint, the level the first.
    Open(kAiNotebook, ePersonal, true, u"マイク");
    std::ofstream(TempFolder() / "New Audio Track.wav") << "test recording";
    // The result of find_endpoint is dereferenced at once, so both fragments must name endpoints
    // that the simulation has.
    auto endpoint = [](const char* name) { return *sim::find_endpoint(name); };
    const std::u16string first = endpoint("マイク (Realtek"), last = endpoint("ヘッドセット マイク");
    winrt::Windows::Media::Devices::AudioDeviceController firstLevel(first), lastLevel(last);
    // Two different levels make it clear which endpoint was touched: the first must go from 40 to
    // 100 and back to 40, while the last stays at 55.
    firstLevel.VolumePercent(40);
    lastLevel.VolumePercent(55);

    Await(page->CheckMicrophoneAccess_enhance());
    EXPECT_TRUE(page->MicDeviceControl_enhance);
    EXPECT_TRUE(fs::exists(TempFolder() / "New Audio Track.wav")) << "the microphone test's file is not the probe's";

    // The last endpoint gone from use: the probe of it fails.
    std::ostringstream out, err;
    // The first microphone still works here, so a probe that took the first match would leave the
    // flag true. A false can come only from the disabled one.
    ASSERT_EQ(sim::run_audio({"state", "ヘッドセット マイク", "disabled"}, out, err), 0) << err.str();
    Await(page->CheckMicrophoneAccess_enhance());
    EXPECT_FALSE(page->MicDeviceControl_enhance) << "the last match was probed";
    ASSERT_EQ(sim::run_audio({"state", "ヘッドセット マイク", "active"}, out, err), 0) << err.str();
    Await(page->CheckMicrophoneAccess_enhance());
    ASSERT_TRUE(page->MicDeviceControl_enhance);

    page->mtg_ai_noize_switch->IsChecked(true);
    OpenDialog();
    EXPECT_FLOAT_EQ(firstLevel.VolumePercent(), 100.0f) << "the first match is raised while the dialog is open";
    EXPECT_NEAR(lastLevel.VolumePercent(), 55.0f, 0.01);
    ASSERT_TRUE(Click("btn_Close"));
    SettleClosed();
    EXPECT_NEAR(firstLevel.VolumePercent(), 40.0f, 0.01);
}

TEST_F(MeetingAi, ALevelThatCouldNotBeSavedIsNotRestored) {
    Open();
    winrt::Windows::Media::Devices::AudioDeviceController level(*sim::find_endpoint("マイク配列"));
    // 37 is neither silence nor full level, so both a restore of a value that was not read and a
    // raise left in place would show at the end.
    level.VolumePercent(37);
    // Access is off just while the dialog opens, so the level cannot be read at that point. It is
    // back on before the close, so a mistaken restore would take effect and be seen.
    ASSERT_EQ(winrt::impl::set_microphone_switch(false), S_OK);
    OpenDialog();
    ASSERT_EQ(winrt::impl::set_microphone_switch(true), S_OK);
    ASSERT_TRUE(Click("btn_Close"));
    SettleClosed();
    EXPECT_NEAR(level.VolumePercent(), 37.0f, 0.01) << "no restore of a level never read";
    EXPECT_FALSE(level.Muted());
}

TEST_F(MeetingAi, HoverOnTheRegistrationButtonFreezesItsLook) {
    Open();
    PlaceModel();
    page->mtg_ai_noize_switch->IsChecked(true);
    page->mtg_reg_speech_switch->IsChecked(true);
    page->mtg_reg_speech_switch->IsEnabled(true);
    ASSERT_TRUE(Hover("btn_reg_speech_start"));
    // The handler runs after the event is delivered. Asking for the new look before this flag is
    // set would test the button without the hover.
    Settle([&] { return page->regSpeechbtnPointerEntered; });
    EXPECT_TRUE(Visible("btn_reg_hilight_Speechenhance"));
    page->RegSpeechVisible(eOff);
    EXPECT_TRUE(Visible("btn_reg_hilight_Speechenhance")) << "unchanged while hovered";
    ASSERT_TRUE(Leave("btn_reg_speech_start"));
    Settle([&] { return Visible("btn_reg_enable_Speechenhance"); });
    EXPECT_TRUE(Visible("btn_reg_enable_Speechenhance"));
    EXPECT_FALSE(Visible("btn_reg_hilight_Speechenhance"));
}

TEST_F(MeetingAi, OnlyALeftMousePressReprobes) {
    Open();
    page->mtg_ai_noize_switch->IsChecked(true);
    page->mtg_reg_speech_switch->IsEnabled(false);
    page->MicDeviceControl_enhance = false;
    page->MicDeviceControl = true;
    for (auto device : {xaml::PointerDeviceType::Touch, xaml::PointerDeviceType::Pen, xaml::PointerDeviceType::Mouse}) {
        for (bool left : {false, true}) {
            xaml::PointerRoutedEventArgs args;
            args.pointer_.device_ = device;
            args.left_pressed = left;
            // Cleared in each round, or a probe that succeeded in one round would make the next
            // look as if it had probed too. Of the six combinations only mouse with left pressed
            // may set the flag.
            page->MicDeviceControl_enhance = false;
            Await(page->Canvas_PointerPressed_Body(page->RegSpeechEnhanceBtn->as_inspectable(), args));
            EXPECT_EQ(page->MicDeviceControl_enhance, device == xaml::PointerDeviceType::Mouse && left)
                << static_cast<int>(device) << " left " << left;
        }
    }
}

// ---- The dialog -------------------------------------------------------------------------------------------
class RegDialog : public MeetingAiBase {};

TEST_F(RegDialog, ARecordingCountsDownHandsOverInOrderAndBlinks) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    std::ostringstream out, err;
    // The tone has to be playing before the recording starts, because the level check on the
    // finished file needs a real signal.
    ASSERT_EQ(sim::run_audio({"source", "マイク配列", "tone", "440", "0.3"}, out, err), 0) << err.str();
    relay.ClearLog();
    StartRecording(d);
    // Compared right after the press, before the clock has moved far enough for polls to mix in.
    // Both are off, so the recording is made without the AI processing.
    EXPECT_EQ(Words(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 0},
                                                                            {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0}}))
        << "AI and model off before anything else";
    EXPECT_EQ(to_string(d->Text_record_enhance->Text()), "00:10");
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_Status1"});
    EXPECT_FALSE(d->btn_Close->IsEnabled());
    for (int left = 9; left >= 1; --left) {
        Second(d);
        EXPECT_EQ(to_string(d->Text_record_enhance->Text()), "00:0" + std::to_string(left));
        EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_Status2"});
    }
    relay.ClearLog();
    Second(d);
    EXPECT_EQ(to_string(d->Text_record_enhance->Text()), "00:00");
    ASSERT_EQ(d->enhanceState, Dialog::eRegistration);
    std::vector<LoggedRequest> log;  // the hand-over among the page's polls
    // The clock has moved, so the page's polls are in the log as well. The filter keeps the order
    // of the three codes, and that order is what is checked.
    for (auto const& r : relay.Log())
        if (r.code == IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG || r.code == IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG ||
            r.code == IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG)
            log.push_back(r);
    // Fatal, because the lines below index the list.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].code, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG);
    EXPECT_EQ(FieldText(log[0].payload), u"EnhanceAudioTrack.wav");
    EXPECT_EQ(log[0].payload.size(), 520u);
    EXPECT_EQ(log[1].code, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG);
    EXPECT_EQ(FieldText(log[1].payload), std::u16string(winrt::Windows::Storage::ApplicationData::Current().TemporaryFolder().Path()));
    // The start word comes last, so whoever acts on it finds the file name and the folder already
    // written.
    EXPECT_EQ(log[2].code, IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG);
    EXPECT_EQ(AsWord(log[2].payload), 20u);

    // The file was complete before the hand-over: a full header and ten seconds of the tone.
    std::ifstream wav(Recording(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(wav)), {});
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    const std::uint32_t riff = AsWord({bytes.begin() + 4, bytes.begin() + 8});
    // The size at offset 4 leaves out the tag and the size field itself, eight bytes in all. Ten
    // full seconds are 480000 frames of 4 bytes, or 1920000 bytes. With the 44-byte header the
    // file has 1920044 bytes and the field must say 1920036.
    EXPECT_EQ(riff, bytes.size() - 8) << "the header is complete";
    // Offset 40 holds the data size when the data chunk directly follows a 16-byte format chunk,
    // as in the 44-byte header expected here.
    const std::uint32_t dataBytes = AsWord({bytes.begin() + 40, bytes.begin() + 44});
    const std::uint32_t frames = dataBytes / 4;  // 16-bit stereo at 48 kHz
    // The larger value is put first because both are unsigned: 479900 - 480000 would wrap to a
    // huge number. 480 frames are 10 ms of slack.
    EXPECT_LE(frames > 480000 ? frames - 480000 : 480000 - frames, 480u) << frames << " frames";
    std::int64_t peak = 0;
    // Samples start after the header and are two bytes, low byte first. std::abs works on the
    // promoted int, so -32768 gives 32768 without overflow.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)));
    // A tone of amplitude 0.3 peaks near 9830 of 32767, so 3000 leaves room for a lower gain and
    // still rules out silence.
    EXPECT_GT(peak, 3000) << "the tone is in the file";

    // The registration icon blinks every 600 ms: hidden on the first tick, shown on the second.
    EXPECT_TRUE(Visible("icon_register_enhance"));
    EXPECT_TRUE(d->m_RegisteringTimer.IsEnabled());
    // The two blinks take 1.2 s, and a start word still at 20 a second after its write counts as a
    // failure. Writing 30 keeps the registration running, so the icon's timer is not stopped in
    // between.
    SetRegistration(30);
    hosted.ui.advance(std::chrono::milliseconds(600));
    hosted.ui.run_until_idle();
    EXPECT_FALSE(Visible("icon_register_enhance"));
    hosted.ui.advance(std::chrono::milliseconds(600));
    hosted.ui.run_until_idle();
    EXPECT_TRUE(Visible("icon_register_enhance"));
}

// One answer of the service from start to end, with the text and the file state it must leave.
struct ResultCase {
    std::vector<std::uint32_t> words;  // what the service writes, one per second
    const char* status;                // shown after the return to the stop step
    bool fileKept;
};
void PrintTo(ResultCase const& c, std::ostream* os) {
    for (auto w : c.words) *os << w << " ";
    *os << c.status;
}

TEST_F(RegDialog, TheServicesAnswersEndInTheirTexts) {
    // The sequence {30, 0} ends in the OK text and {30, 31} in the first status text, both with
    // the file kept. 11 and 17 have failure texts of their own, while 99 and 0xFFFFFFFF share
    // Text_StatusNG2. The failures remove the file.
    const ResultCase cases[] = {
        {{30, 0}, "Text_StatusOK", true}, {{11}, "Text_StatusNG1", false}, {{17}, "Text_StatusNG3", false},
        {{99}, "Text_StatusNG2", false},  {{0xFFFFFFFFu}, "Text_StatusNG2", false}, {{30, 31}, "Text_Status1", true},
    };
    Open();
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        auto d = OpenDialog();
        ASSERT_TRUE(d);
        RecordTen(d);
        for (auto word : c.words) {
            // Written before the tick, since it is the tick that reads the word. Two words in one
            // second would leave the first unseen.
            SetRegistration(word);
            Second(d);
        }
        // Cleared here so that the two requests with 1 counted below come from the return to the
        // stop step.
        relay.ClearLog();
        for (int i = 0; i < 3; ++i) Second(d);
        EXPECT_EQ(d->enhanceState, Dialog::eStop);
        EXPECT_EQ(d->enhanceStopCount, -1) << "the stop step has finished";
        EXPECT_EQ(StatusShown(), std::vector<std::string>{c.status}) << "kept after the return to stop";
        EXPECT_EQ(fs::exists(Recording()), c.fileKept);
        EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 1), 1u);
        EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 1), 1u);
        EXPECT_FALSE(d->m_RecAndRegistrationTimer.IsEnabled());
        EXPECT_TRUE(d->btn_Close->IsEnabled());
        ASSERT_TRUE(Click("btn_Close"));
        SettleClosed();
        // Successful cases keep the recording, so it is removed by hand before the next case. For
        // a file already gone this does nothing.
        fs::remove(Recording());
    }
}

TEST_F(RegDialog, AStartWordStillUnreadFailsOnlyASecondAfterItsWrite) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    StartRecording(d);
    for (int i = 0; i < 9; ++i) Second(d);
    // The tenth tick's finalisation is awaited while the next tick is already due.
    hosted.ui.advance(std::chrono::milliseconds(2000));
    Quiet(d);
    ASSERT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG), 20u);
    EXPECT_EQ(d->enhanceState, Dialog::eRegistration) << "a tick right behind the write is no failure";
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_Status4"});
    // Two ticks, as the first may still fall within a second of the delayed write, where an unread
    // 20 is not yet a failure.
    Second(d);
    Second(d);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"}) << "still 20 a second after the write";
    EXPECT_FALSE(fs::exists(Recording()));
}

TEST_F(RegDialog, CancelDuringTheRecordingAndDuringTheMaking) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    StartRecording(d);
    Second(d);
    Second(d);
    ASSERT_TRUE(fs::exists(Recording()));
    Press(d, Dialog::eStop);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_Status3"});
    EXPECT_FALSE(fs::exists(Recording()));
    EXPECT_FALSE(d->graphRec_enhance);
    Second(d);
    // The start of the recording wrote 0 to this word, so reading 1 shows that the stop step has
    // written it back.
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_MTG), 1u) << "the AI settings back on within a second";

    RecordTen(d);
    SetRegistration(30);
    Second(d);
    relay.ClearLog();
    // Press is not used here, as it would also wait for the step lock. This wait looks at state
    // and requests alone, and the clock is then moved a second for the rest of the stop step.
    ASSERT_TRUE(Click("btn_Feedback_enhance"));
    Settle([&] { return relay.InFlight() == 0 && d->enhanceState == Dialog::eStop; });
    hosted.ui.advance(std::chrono::milliseconds(1000));
    Quiet(d);
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 40), 1u);
    EXPECT_EQ(DriverWord(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG), 40u);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_Status3"});
}

TEST_F(RegDialog, MultiWithoutHeadphonesShowsTheFailureForOneSecondAndSendsNothing) {
    Open(kAiNotebook, eMulti);
    page->RegSpeechbtnIsEnabled = true;
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    relay.ClearLog();
    ASSERT_TRUE(Click("btn_Feedback_enhance"));
    // Runs what is queued without moving the clock. The failure text lasts one second, so a wait
    // that lets time run on could miss it.
    hosted.ui.run_until_idle();
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"});
    EXPECT_FALSE(d->btn_Close->IsEnabled());
    hosted.ui.advance(std::chrono::milliseconds(1000));
    Settle(nullptr);
    EXPECT_TRUE(d->btn_Close->IsEnabled());
    for (DWORD code : {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG,
                       IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG})
        EXPECT_EQ(relay.Count(code), 0u) << "nothing sent among the page's polls";
    // The state shows that no recording was begun, which fits the empty list of requests above.
    EXPECT_EQ(d->enhanceState, Dialog::eRecStateEnd);
    ASSERT_TRUE(Click("btn_Close"));
    SettleClosed();
}

TEST_F(RegDialog, AnUnusableMicrophoneGivesOneMessageAndOneReprobe) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    // Switched off after the dialog has opened, so that the record button is the first to meet the
    // refusal.
    ASSERT_EQ(winrt::impl::set_microphone_switch(false), S_OK);
    ASSERT_TRUE(Click("btn_Feedback_enhance"));
    Settle([&] { return !winrt::impl::dialogs::list().empty(); });
    auto shown = winrt::impl::dialogs::list();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(to_string(shown[0].title), "アクセスできません");
    ASSERT_EQ(shown[0].labels.size(), 2u);
    EXPECT_EQ(to_string(shown[0].labels[0]), "設定");
    std::string reason;
    ASSERT_TRUE(winrt::impl::dialogs::answer(winrt::impl::dialogs::Key::Label, u"設定", reason)) << reason;
    // The step stays open while the message is up, so the dialog can come to rest only after the
    // answer.
    Quiet(d);
    EXPECT_TRUE(winrt::impl::dialogs::list().empty()) << "no second message";
    const auto uris = winrt::impl::launched_uris();
    ASSERT_FALSE(uris.empty());
    EXPECT_EQ(to_string(uris.back()), "ms-settings:privacy-microphone");
    // The dialog is back at its start with the button enabled, which the second half needs to
    // press it again.
    EXPECT_EQ(d->enhanceState, Dialog::eStop);
    EXPECT_TRUE(d->enhanceIsEnabled);
    EXPECT_TRUE(d->btn_Close->IsEnabled());
    EXPECT_TRUE(Visible("btn_rec_on_enhance"));

    // Access granted while the message is open: the recording starts once it is closed.
    ASSERT_TRUE(Click("btn_Feedback_enhance"));
    Settle([&] { return !winrt::impl::dialogs::list().empty(); });
    ASSERT_EQ(winrt::impl::set_microphone_switch(true), S_OK);
    // The address launched earlier stays in the list, so the second answer is judged by the count
    // and not by the last entry.
    const auto before = winrt::impl::launched_uris().size();
    ASSERT_TRUE(winrt::impl::dialogs::answer(winrt::impl::dialogs::Key::Label, u"閉じる", reason)) << reason;
    Quiet(d);
    EXPECT_EQ(winrt::impl::launched_uris().size(), before) << "閉じる launches nothing";
    EXPECT_EQ(d->enhanceState, Dialog::eRec);
}

TEST_F(RegDialog, ClosingEndsARunningStepAndLeavesNothingBehind) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    StartRecording(d);
    Second(d);
    ASSERT_TRUE(fs::exists(Recording()));
    // The weak pointer does not keep the dialog alive. Together with the reset of d below, it
    // shows whether anything else still holds it.
    std::weak_ptr<Dialog> old = d;
    // The close button is disabled during a recording, so this path is the one that can end the
    // dialog in the middle of a step.
    page->CloseActiveDialog();  // as the page's tick does when the microphone list empties
    d.reset();
    SettleClosed();
    EXPECT_FALSE(fs::exists(Recording())) << "the recording's file went with the dialog";
    EXPECT_TRUE(old.expired()) << "no timer or subscription keeps the old dialog";

    d = OpenDialog();
    ASSERT_TRUE(d);
    RecordTen(d);
    SetRegistration(30);
    Second(d);
    relay.ClearLog();
    page->CloseActiveDialog();
    d.reset();
    SettleClosed();
    EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 40), 1u) << "the model making is cancelled";
    relay.ClearLog();
    // A step timer ticks once a second, so one left over from the old dialog would ask for the
    // registration word several times in these three seconds.
    hosted.ui.advance(std::chrono::milliseconds(3000));
    Settle(nullptr);
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG), 0u) << "no old step timer runs";
}

TEST_F(RegDialog, SuspensionEndsEveryStateAndResumptionMakesIdleTimers) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    // The same dialog goes through all three rounds. Each new recording starts from the
    // eRecStateEnd the suspension left, so the loop also shows that the dialog works again after a
    // resume.
    for (int state : {Dialog::eStop, Dialog::eRec, Dialog::eRegistration}) {
        SCOPED_TRACE(state);
        if (state == Dialog::eStop) {
            StartRecording(d);
            Press(d, Dialog::eStop);
        } else if (state == Dialog::eRec) {
            StartRecording(d);
            Second(d);
        } else {
            RecordTen(d);
        }
        ASSERT_EQ(d->enhanceState, state);
        relay.ClearLog();
        hosted.running.control({"suspend"});
        Quiet(d);
        EXPECT_EQ(d->enhanceState, Dialog::eRecStateEnd);
        // The timers are dropped, not just stopped. Code that runs while suspended has to expect
        // null here, as Second does.
        EXPECT_FALSE(d->m_RecAndRegistrationTimer);
        EXPECT_FALSE(d->m_RegisteringTimer);
        // A recording under way goes with its file; a file already handed over stays (the
        // registration is cancelled with the 40, as the record button's cancel does).
        EXPECT_EQ(fs::exists(Recording()), state == Dialog::eRegistration);
        EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 40), state == Dialog::eRegistration ? 1u : 0u);
        EXPECT_EQ(Sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 0), 1u);
        hosted.running.control({"resume"});
        Quiet(d);
        // Fatal, because the next two lines call into the timers. They must exist again but stand
        // still until the next recording starts them.
        ASSERT_TRUE(d->m_RecAndRegistrationTimer && d->m_RegisteringTimer);
        EXPECT_FALSE(d->m_RecAndRegistrationTimer.IsEnabled());
        EXPECT_FALSE(d->m_RegisteringTimer.IsEnabled());
    }
    // With the window hidden, the dialog-open flag is not written.
    xaml::VisibilityChangedEventArgs hidden;
    d->OnVisibilityChanged(nullptr, hidden);
    relay.ClearLog();
    hosted.running.control({"suspend"});
    Quiet(d);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG), 0u);
}

TEST_F(RegDialog, WithoutTheAiCapabilityTheDialogSendsNothing) {
    // Each set breaks one condition: the first has 4 in place of 5, the second has the bit of
    // value 8 cleared in its last word. Either alone must silence the dialog.
    for (Capabilities words : {Capabilities{8, 0xF, 4, 0xF}, Capabilities{8, 0xF, 5, 0x7}}) {
        Open(words);
        page->m_bIsSecondCall = false;
        page->RegSpeechbtnIsEnabled = true;
        auto d = OpenDialog();
        ASSERT_TRUE(d);
        relay.ClearLog();
        // The getters are called along with the setters, so the empty log also proves that nothing
        // is read from the driver.
        Await(d->SetAISpeechEnhance(true));
        Await(d->SetAISpeechEnhanceRegistration(20));
        Await(d->SetAISpeechEnhanceWav());
        Await(d->GetAISpeechEnhanceRegistration());
        Await(d->GetAISpeechEnhanceWav());
        EXPECT_TRUE(relay.Log().empty());
        ASSERT_TRUE(Click("btn_Close"));
        SettleClosed();
        // Open starts the harness anew for the second set, so the first run is taken down here.
        // gtest calls TearDown once more after the test, so it has to bear a second call.
        TearDown();
    }
}

TEST_F(RegDialog, TheRecordingGraphsBuildFailures) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    using winrt::Windows::Devices::Enumeration::DeviceInformation;
    auto build = [&] { Await(d->CreateAudioGraphRec_enhance()); };
    // No capture list on the page.
    auto devices = page->inputDevices;
    page->inputDevices.reset();
    // Set to true before each build, so that the false found afterwards comes from that build and
    // not from the one before.
    d->MicDeviceControl_enhance = true;
    build();
    EXPECT_FALSE(d->graphRec_enhance);
    EXPECT_FALSE(d->MicDeviceControl_enhance);
    page->inputDevices = devices;
    // The graph's creation failing, and the microphone node failing.
    for (const char* hook : {"AudioGraph.CreateAsync", "AudioGraph.CreateDeviceInputNodeAsync"}) {
        d->MicDeviceControl_enhance = true;
        // The first hook fails before there is a graph. The second fails once a graph exists, and
        // so checks that a graph without its microphone is let go again.
        win32::fault::inject(hook, 1, 1);
        build();
        EXPECT_FALSE(d->graphRec_enhance) << hook;
        EXPECT_FALSE(d->MicDeviceControl_enhance) << hook;
    }
    // Nothing chosen.
    page->comboBoxMic->SelectedIndex(-1);
    d->MicDeviceControl_enhance = true;
    build();
    EXPECT_FALSE(d->graphRec_enhance);
    EXPECT_FALSE(d->MicDeviceControl_enhance);
    // A choice that is not listed: no graph is kept without its microphone, and the flag says
    // that nothing can be recorded (a recording started on it would have no input).
    ChooseMic(kArray);
    // An empty list is a separate case from the missing one above: the search runs but finds
    // nothing.
    page->inputDevices = std::vector<DeviceInformation>{};
    d->MicDeviceControl_enhance = true;
    build();
    EXPECT_FALSE(d->graphRec_enhance);
    EXPECT_FALSE(d->MicDeviceControl_enhance);
    page->inputDevices = devices;
}

TEST_F(RegDialog, TheLaterOfTwoMatchingEndpointsIsRecorded) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    // The chosen entry renamed "マイク": every microphone's name holds it, the headset comes last.
    auto chosen = std::dynamic_pointer_cast<DeviceInformationDisplay>(page->comboBoxMic->SelectedItem().object());
    ASSERT_TRUE(chosen);
    // The id stays the same, so the entry still stands for the microphone array, but its name now
    // fits several endpoints. A match by id would record the array, a match by name takes the
    // later one.
    chosen->DeviceInformation().Update({chosen->DeviceInformation().Id(), hstring(u"マイク")});
    std::ostringstream out, err;
    ASSERT_EQ(sim::run_audio({"source", "ヘッドセット マイク", "tone", "440", "0.3"}, out, err), 0) << err.str();
    StartRecording(d);
    ASSERT_TRUE(d->deviceInputNodeRec_enhance);
    EXPECT_EQ(to_string(d->deviceInputNodeRec_enhance.Device().Name()), "ヘッドセット マイク (USB Headset)");
}

TEST_F(RegDialog, RemovalOrDenialDuringTheRecordingEndsItRemovalsAfterAreIgnored) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    std::ostringstream out, err;
    StartRecording(d);
    Second(d);
    // This is not the chosen microphone. The loss of another capture endpoint is enough to end the
    // recording.
    ASSERT_EQ(sim::run_audio({"state", "外付けマイク", "disabled"}, out, err), 0) << err.str();
    // The device event ends the recording without a tick of the step timer, so the wait is for the
    // state, the lock and the requests.
    Settle([&] { return d->enhanceState == Dialog::eStop && d->m_SemaphoreRec.CurrentCount() == 1 && relay.InFlight() == 0; });
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"});
    EXPECT_FALSE(fs::exists(Recording()));
    ASSERT_EQ(sim::run_audio({"state", "外付けマイク", "active"}, out, err), 0) << err.str();
    // Gives the stop step its second to finish before the next recording begins.
    Second(d);

    StartRecording(d);
    Second(d);
    ASSERT_EQ(winrt::impl::set_microphone_switch(false), S_OK);
    Settle([&] { return d->enhanceState == Dialog::eStop && d->m_SemaphoreRec.CurrentCount() == 1 && relay.InFlight() == 0; });
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"});
    ASSERT_EQ(winrt::impl::set_microphone_switch(true), S_OK);
    Second(d);

    RecordTen(d);
    ASSERT_EQ(sim::run_audio({"state", "外付けマイク", "disabled"}, out, err), 0) << err.str();
    // Delivers the device event without moving the clock, so a tick cannot change the state and
    // blur the result.
    hosted.ui.run_until_idle();
    EXPECT_EQ(d->enhanceState, Dialog::eRegistration) << "removals after the recording are not watched";
}

TEST_F(RegDialog, AFailedFinalisationShowsTheFailureWritesNothingAndReleasesTheGraph) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    StartRecording(d);
    for (int i = 0; i < 9; ++i) Second(d);
    // A reference of the test's own, so the graph can still be asked after the dialog has let go
    // of it. Start then throws because the graph was closed, not merely released.
    auto graph = d->graphRec_enhance;
    ASSERT_TRUE(graph);
    // Set after the ninth tick, so that it hits the finalisation in the tenth.
    win32::fault::inject("AudioFileOutputNode.FinalizeAsync", 1, 1);
    relay.ClearLog();
    Second(d);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"});
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG), 0u);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG), 0u);
    EXPECT_FALSE(fs::exists(Recording()));
    EXPECT_THROW(graph.Start(), hresult_error) << "the graph was disposed";
    Second(d);
    StartRecording(d);
    EXPECT_EQ(d->enhanceState, Dialog::eRec) << "the microphone is free for the next recording";
}

TEST_F(RegDialog, AGraphFailureDuringTheRecordingDropsTheGraphAndItsEndFails) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    StartRecording(d);
    for (int i = 0; i < 3; ++i) Second(d);
    const auto graph = d->graphRec_enhance;
    ASSERT_TRUE(graph);
    // Called from another thread, so the dialog has to cope with a call that does not come from
    // its UI thread. The join covers the call itself, and Quiet covers what it set going.
    std::thread raiser([&] { d->Graph_UnrecoverableErrorOccurredRec(graph); });  // as the graph raises it
    raiser.join();
    Quiet(d);
    EXPECT_FALSE(d->graphRec_enhance) << "no later step reaches the disposed graph";
    EXPECT_THROW(graph.Start(), hresult_error) << "the graph was disposed";
    relay.ClearLog();
    // Seven ticks remain of the ten. The countdown runs on without its graph, and the failure text
    // appears when the time is up.
    for (int i = 3; i < 10; ++i) Second(d);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG2"});
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG), 0u) << "a lost recording is not handed over";
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG), 0u);
    EXPECT_FALSE(fs::exists(Recording()));
    // Neither the callback nor the later steps may let an exception escape when the graph is gone.
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(RegDialog, HoverRules) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    // Set directly to get a button that does not react: hovering shows no layer, and leaving must
    // not bring one back.
    d->enhanceIsEnabled = false;
    ASSERT_TRUE(Hover("btn_Feedback_enhance"));
    EXPECT_FALSE(Visible("btn_rec_on_enhance"));
    EXPECT_FALSE(Visible("btn_rec_hilight_enhance"));
    ASSERT_TRUE(Leave("btn_Feedback_enhance"));
    EXPECT_FALSE(Visible("btn_rec_on_enhance")) << "nothing to restore";
    d->enhanceIsEnabled = true;
    d->enhanceBtnActionRecOn();
    ASSERT_TRUE(Hover("btn_Feedback_enhance"));
    EXPECT_TRUE(Visible("btn_rec_hilight_enhance"));
    ASSERT_TRUE(Leave("btn_Feedback_enhance"));
    EXPECT_TRUE(Visible("btn_rec_on_enhance"));
    EXPECT_FALSE(Visible("btn_rec_hilight_enhance"));
    // The plain record look leaves the highlight layers as they are.
    ASSERT_TRUE(Hover("btn_Feedback_enhance"));
    // Changes the look while the pointer is still on the button, so both layers are visible
    // together until it leaves.
    d->enhanceBtnActionRecOff();
    EXPECT_TRUE(Visible("btn_rec_on_enhance"));
    EXPECT_TRUE(Visible("btn_rec_hilight_enhance"));
    ASSERT_TRUE(Leave("btn_Feedback_enhance"));

    d->enhancerecBtnActiononClose(false);
    // The handler is called directly, so that its own check of the disabled state is what gets
    // tested.
    d->Closebtn_PointerEntered(nullptr, {});
    EXPECT_TRUE(Visible("btn_Close_disable"));
    EXPECT_FALSE(Visible("btn_Close_hover"));
    d->enhancerecBtnActiononClose(true);
    ASSERT_TRUE(Hover("btn_Close"));
    EXPECT_TRUE(Visible("btn_Close_hover"));
    EXPECT_FALSE(Visible("btn_Close_normal"));
    ASSERT_TRUE(Click("btn_Close"));
    SettleClosed();
}

TEST_F(RegDialog, TheDialogDrawnOverThePageAfterItsResults) {
    Open();
    auto d = OpenDialog();
    ASSERT_TRUE(d);
    RecordTen(d);
    SetRegistration(11);
    // The first tick reads the 11, and the others let the stop step finish, which resets the
    // display to dashes and enables the close button.
    for (int i = 0; i < 3; ++i) Second(d);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusNG1"});
    EXPECT_EQ(to_string(d->Text_record_enhance->Text()), "--:--");
    EXPECT_TRUE(d->btn_Close->IsEnabled());
    const std::string tree = Tree();
    EXPECT_NE(tree.find("Text_StatusNG1"), std::string::npos);
    SaveTree("registration_ng1");
    EXPECT_TRUE(fs::exists(SavePng("registration_ng1")));

    // A made model: the page with the dialog above it.
    RecordTen(d);
    SetRegistration(30);
    Second(d);
    SetRegistration(0);
    PlaceModel();
    for (int i = 0; i < 3; ++i) Second(d);
    EXPECT_EQ(StatusShown(), std::vector<std::string>{"Text_StatusOK"});
    SaveTree("registration_ok");
    const auto picture = Render();
    const auto png = SavePng("registration_ok");
    EXPECT_TRUE(fs::exists(png));
    // The dialog lies above the page: its background where the page has its own.
    const xaml::Rect box = d->BackgroundGrid->window_box();
    // A dialog that was not laid out could have an empty box at the origin, and the sample below
    // would then be taken from the page.
    ASSERT_GT(box.Width, 0);
    // Sampled 8 to the right of and 300 below the box's corner, where the dialog shows its plain
    // background. A change of layout that puts a control there would break this check.
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + 8), static_cast<int>(box.Y + 300)), 0xFF1E1E24u);
    const xaml::Rect status = d->Text_StatusOK->window_box();
    // Measured against the same background colour as above, so the result counts what is drawn on
    // top of it inside the text's box.
    EXPECT_GT(picture.ink(status, 0xFF1E1E24u), 0) << "the result text is drawn";
}

// A plain TEST without the fixture: the constructor must refuse a null page, so no harness is
// needed.
TEST(RegDialogMaking, WithoutAPageItIsRefusedNamingTheInstance) {
    // Caught by hand because the code, message and parameter are checked. An exception of another
    // type is not caught here, and gtest reports it as a failure.
    try {
        Dialog dialog(nullptr);
        ADD_FAILURE() << "made without a page";
    } catch (const hresult_argument_null& e) {
        EXPECT_EQ(e.code(), E_POINTER);
        EXPECT_EQ(e.message(), u"MainPage_MTGInstance = null");
        EXPECT_EQ(e.parameter(), u"Instance");
    }
}

}  // namespace
}  // namespace meeting_ai_test
