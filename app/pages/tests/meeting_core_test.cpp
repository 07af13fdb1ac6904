// The meeting page on the harness: wiring and visits, start-up without a driver or bridge, the
// failure latch, room correction folded into the mode, the requests of the poll per capability
// row, answers the relay bends, the image layers and hover rules, the capability tool, and a
// rendered page after the Multi-with-room-correction scenario with its mode buttons' name labels apart.
#include <fstream>
#include <sstream>

#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "audio/core.h"
#include "main_page_mtg.h"
#include "page_harness.h"
#include "sim/audio.h"
#include "sim/command.h"
#include "xaml/render.h"

namespace meeting_core_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace fs = std::filesystem;

// Splits the value into four bytes, least significant first, so Word(0x102) gives {2, 1, 0, 0}.
// Logged request payloads and the driver's direct answers are compared in this layout.
std::vector<std::uint8_t> Word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// The meeting mode and launched state the driver comes up with (its endpoints' stored values).
void StoreMeeting(DWORD mode, bool launched) {
    // Both values go to every render endpoint in the simulated list. The ASSERT below returns from
    // this helper alone, so a failed write marks the test failed while the caller carries on.
    for (auto const& endpoint : sim::codec_notebook_effect_endpoints(eRender)) {
        // Launched is stored as a number, 1 or 0, because both keys are written as VT_UI4.
        for (auto const& [key, value] : {std::pair{PKEY_MSY_MTGSP_Mode, mode}, std::pair{PKEY_MSY_LaunchedMeeting, DWORD{launched ? 1u : 0u}}}) {
            PROPVARIANT pv;
            PropVariantInit(&pv);
            pv.vt = VT_UI4;
            pv.ulVal = value;
            ASSERT_EQ(win32::audio::write_effect(endpoint, key, pv, true), S_OK);
        }
    }
}

// Adds the meeting page to the shared harness. Tests open the page, drive its timer by hand with
// Tick, then compare the page's fields and elements with the requests the relay logged.
class MeetingCore : public PageHarness {
protected:
    // The four words are, in order, driver generation, function bits, microphone generation and
    // microphone function bits: {8, 0xF, 2, 0x8} means generation 8 and microphone generation 2.
    // Tests use the callback to put values into the driver before the page exists.
    std::shared_ptr<MainPage_MTG> Open(Capabilities words = {}, bool connect = true, std::function<void()> before = nullptr,
                                       bool driver = true) {
        // The harness has to be started before the page is shown, because the page takes up its
        // capabilities and device channel as it opens.
        Start(words, connect, std::move(before), driver);
        page = Show<MainPage_MTG>();
        // A tick counts as over when the page has cleared its running flag. The lambda captures
        // the fixture, not the page, so it follows whatever page is current and stays false while
        // there is none.
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    // A name that is not found counts as not enabled, so the lookup result is tested before it is
    // used.
    bool Enabled(std::string const& name) const { return Find(name) && Find(name)->IsEnabled(); }
    // True when Off, Personal and Multi are all enabled; one disabled button is enough to make it
    // false. The Headphone button is not part of the check.
    bool ModeButtonsEnabled() const { return Enabled("PowerOffRbtn") && Enabled("PersonalRbtn") && Enabled("MultiRbtn"); }
    std::shared_ptr<MainPage_MTG> page;
};

// ---- Wiring ---------------------------------------------------------------------------------------------

TEST_F(MeetingCore, MarkupBindsEveryElementAndASecondVisitReusesThePageWithOneTick) {
    Open();
    ASSERT_TRUE(page);
    // These members come from different places in the markup, so an element left unbound in one of
    // them shows up as a null here.
    EXPECT_TRUE(page->UiViewbox && page->ApplicationViewStates && page->comboBoxMic && page->RcSwtichTranslateTransform &&
                page->btn_tab_speaker_pon_off_text);
    EXPECT_EQ(page->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    EXPECT_EQ(MainPage_MTG::Current(), page);
    EXPECT_TRUE(page->outputDevices.has_value() && page->inputDevices.has_value()) << "both collections listed at start-up";
    Tick();
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 2u);

    // Away and back: the same instance, the timer's one subscription, the per-visit reset.
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    // Navigating to a plain page makes the meeting page leave the frame, which should stop its
    // timer. The instance itself survives because its cache mode is Required.
    ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    Settle(nullptr);
    EXPECT_FALSE(page->m_RegWatchTimer.IsEnabled()) << "stopped on leaving";
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 2u);
    auto again = Show<MainPage_MTG>();
    EXPECT_EQ(again, page);
    // The reused instance still carries the fields of its first visit, so the first-call flags and
    // the temporary mode have to be reset on entry and not just in the constructor.
    EXPECT_TRUE(page->m_bIsFirstCall && page->m_bIsSecondCall);
    EXPECT_EQ(page->m_uTempMode, eMeetingModeEnd);
    // The log is cleared so that the next count belongs to the second visit alone. If entering had
    // subscribed the timer again, one period would log two launched reads instead of one.
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 1u) << "one Tick per period";
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 2u);
}

TEST_F(MeetingCore, ATickWhileTheLastOneWaitsIsDropped) {
    Open();
    Tick();
    relay.ClearLog();
    // Held requests get no answer, so the tick stays suspended at its first read with the running
    // flag set.
    relay.Hold(true);
    // The clock is advanced directly, since a wait for the tick to finish could not end while its
    // request is held.
    hosted.ui.advance(SettingsPageBase::kPollInterval);
    hosted.ui.run_until([&] { return relay.Log().size() == 1; });
    EXPECT_TRUE(page->m_IsTimerCalled);
    for (int i = 0; i < 3; ++i) hosted.ui.advance(SettingsPageBase::kPollInterval);
    hosted.ui.run_until_idle();
    EXPECT_EQ(relay.Log().size(), 1u) << "the later ticks returned at the guard";
    relay.Hold(false);
    Settle(tickOver);
    // One launched read after the release shows that the three later periods were dropped and not
    // queued: had they been kept, the count would be 4.
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 1u);
}

TEST_F(MeetingCore, SizeTableFitsTheViewboxAndTheBackground) {
    // The new page size, the function bits and microphone generation that choose the layout, then
    // the expected viewbox (vb) and background (bg) sizes.
    struct Case {
        double w, h;
        std::uint32_t function;
        std::int32_t micGen;
        double vbW, vbH, bgW, bgH;
    };
    // The viewbox follows the window up to 850 by 678. The background takes the full window width;
    // below 850 its design height shrinks in proportion, so a width of 425 gives 678 * 425 / 850 =
    // 339, while at 1700 the height stays at 1330 or 678.
    const Case cases[] = {
        {1700, 900, 0x4, 2, 850, 678, 1700, 1330},   // the device-choice layout: H = 1330
        {1700, 900, 0x3, 2, 850, 678, 1700, 678},    // no device choice: 678
        {425, 300, 0x3, 2, 425, 300, 425, 339},      // half the design width
        {425, 300, 0x4, 1, 425, 300, 425, 339},      // device bit without microphone generation 2
        {425, 800, 0x4, 2, 425, 678, 425, 665},      // 1330 * 425 / 850
    };
    Open();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " function " + std::to_string(c.function));
        page->m_uFunction = c.function;
        page->m_MicGen = c.micGen;
        // The handler is called directly with the new size, so no real window has to be resized
        // and the layout fields set above are the ones it uses.
        page->Page_SizeChanged(nullptr, xaml::SizeChangedEventArgs({}, {c.w, c.h}));
        EXPECT_DOUBLE_EQ(page->CenteringVB->Width(), c.vbW);
        EXPECT_DOUBLE_EQ(page->CenteringVB->Height(), c.vbH);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Width(), c.bgW);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Height(), c.bgH);
        // The device choice needs both the 0x4 bit and microphone generation 2 or later, so the
        // row with the bit and generation 1 expects the box hidden.
        EXPECT_EQ(page->comboBoxSpeaker->Visibility() == xaml::Visibility::Visible, (c.function & 4) && c.micGen >= 2);
    }
}

TEST_F(MeetingCore, AnErrorEscapingABodyReachesTheAppOnce) {
    Open();
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception therefore ends up in the returned action and not in the caller, and StartBody has
    // to pass it on.
    kit::StartBody(page, []() -> IAsyncAction {
        throw hresult_error(E_FAIL, u"escaped");
        co_return;
    });
    hosted.ui.run_until_idle();
    ASSERT_EQ(unhandled.size(), 1u);
    EXPECT_EQ(unhandled[0], "escaped");
}

TEST_F(MeetingCore, AMarkupWithAnotherClassForANameIsAnInvalidCast) {
    // Neither connection nor driver is needed, because the test is about the markup file in the
    // harness's own package folder.
    Start({}, false, nullptr, false);
    const fs::path file = hosted.root.path() / "package" / "MarlowSyStore" / "MainPage_Mtg.xaml";
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::string markup = text.str();
    const auto at = markup.find("<ComboBox x:Name=\"comboBoxMic\"");
    ASSERT_NE(at, std::string::npos);
    // The replaced length runs from the tag's start through its closing "/>", hence the + 2. The
    // name stays the same while the element becomes a Canvas.
    markup.replace(at, markup.find("/>", at) + 2 - at, "<Canvas x:Name=\"comboBoxMic\"/>");
    // The temporary stream is closed at the end of this statement, so the changed markup is on
    // disk before Create reads it.
    std::ofstream(file) << markup;
    EXPECT_THROW(MainPage_MTG::Create(), hresult_invalid_cast);
}

// ---- Start-up and the failure latch -------------------------------------------------------------------

TEST_F(MeetingCore, WithoutConnectionOrDriverThereIsNoChannelAndTheFirstTickDisablesTheButtons) {
    // The first pass uses the fixture as it was set up. The second tears it down and opens it
    // again, so both start-ups begin from a fresh harness within one test.
    for (bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "no driver" : "no connection");
        if (connect) {
            TearDown();
            Open({}, true, nullptr, false);
        } else {
            Open({}, false);
        }
        // The flag says that the attempt to create the device access is finished, not that it
        // succeeded: it is set here while the device itself is null.
        EXPECT_TRUE(page->m_CreatedDeviceAccessInstance);
        EXPECT_FALSE(page->m_CustomDevice());
        Tick();
        EXPECT_FALSE(ModeButtonsEnabled());
        EXPECT_TRUE(page->m_bIsFailed);
        // With no channel the tick fails before sending, so the buttons are disabled without a
        // single request reaching the relay.
        EXPECT_TRUE(relay.Log().empty());
    }
}

TEST_F(MeetingCore, FailFailSucceedDisablesOnceAndEnablesOnce) {
    Open();
    Tick();
    ASSERT_TRUE(ModeButtonsEnabled());
    // One failing read among those of the tick is enough to disable the buttons. The rewrite stays
    // in force until it is cleared, so both ticks of the loop fail.
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Failure());
    std::vector<bool> states;
    for (int i = 0; i < 2; ++i) {
        Tick();
        states.push_back(ModeButtonsEnabled());
    }
    relay.ClearRewrites();
    Tick();
    states.push_back(ModeButtonsEnabled());
    // The second failure leaves the buttons disabled, and a single good tick brings them back
    // without the page being entered again.
    EXPECT_EQ(states, (std::vector<bool>{false, false, true}));
    EXPECT_FALSE(page->m_bIsFailed);
}

TEST_F(MeetingCore, AControlFailingInsideATickDisablesFreesTheSemaphoreAndStopsPollingUntilReEntry) {
    Open();
    Tick();
    // The pointer is kept so that the element can be put back before the second visit; without it
    // that visit's tick would fail the same way.
    auto removed = page->mtg_ai_noize_switch;
    page->mtg_ai_noize_switch = nullptr;  // the tick's next touch of it fails
    // This tick needs its own end condition: the running flag stays set after such a failure, so
    // the usual one would not come true.
    Tick([&] { return page->m_bIsFailed; });
    EXPECT_FALSE(ModeButtonsEnabled());
    EXPECT_EQ(page->m_SemaphoreUI.CurrentCount(), 1u) << "a mode click can run";
    // The flag left set is what stops the polling, since later ticks return at the guard. An
    // ordinary failed read clears it and lets the next tick recover.
    EXPECT_TRUE(page->m_IsTimerCalled);
    relay.ClearLog();
    // The condition is true at once, because these ticks are expected to do nothing that could be
    // waited for.
    Tick([] { return true; });
    Tick([] { return true; });
    EXPECT_TRUE(relay.Log().empty()) << "no poll until the page is entered again";
    EXPECT_TRUE(unhandled.empty());
    page->mtg_ai_noize_switch = removed;
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    Show<MainPage_MTG>();
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 1u);
    EXPECT_TRUE(ModeButtonsEnabled()) << "a new visit starts with the buttons usable";
}

// ---- Requests ---------------------------------------------------------------------------------------------

TEST_F(MeetingCore, RoomCorrectionIsFoldedIntoTheModeSent) {
    // The mode held by the page, the state of room correction, and the mode that has to go out in
    // the request.
    struct Case {
        std::uint32_t mode;
        bool rc;
        std::uint32_t sent;
    };
    // Bit 0 chooses Personal or Multi and is kept; bit 1 is set or cleared from room correction.
    // Multi (1) with it goes out as 3, and a stored 3 without it goes out as 1.
    const Case cases[] = {{0, true, 2}, {1, true, 3}, {2, true, 2}, {3, false, 1}, {2, false, 0}, {0, false, 0}, {1, false, 1}, {3, true, 3}};
    Open();
    page->m_RegWatchTimer.Stop();  // only these requests
    // The relay acknowledges the writes itself (the driver's store is not what is tested).
    relay.Rewrite(IOCTL_MSY_SET_ALL_SP_MTG, Reply::Words({0}));
    relay.Rewrite(IOCTL_MSY_SET_ALL_HP_MTG, Reply::Words({0}));
    for (auto const& c : cases) {
        // Called with a value the accessor stores the parameters; called without one, as below, it
        // returns them.
        page->m_LockedRegAllParams(MtgRegAllParameters{c.mode});
        page->m_bRC = c.rc;
        relay.ClearLog();
        auto sent = page->SetAllSpMtg();
        // The write is started and then watched through its status, so the harness can keep
        // running the UI queue that the operation needs to complete.
        Settle([&] { return sent.Status() != AsyncStatus::Started; });
        const auto log = relay.Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], (LoggedRequest{IOCTL_MSY_SET_ALL_SP_MTG, Word(c.sent)})) << c.mode << (c.rc ? " with" : " without");
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.mode) << "the stored mode stays";
    }
    relay.ClearLog();
    auto hp = page->SetAllHpMtg();
    Settle([&] { return hp.Status() != AsyncStatus::Started; });
    // The headphone write sends 0 although the last case left mode 3 with room correction on, so
    // neither of them is folded into this request.
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}));
}

TEST_F(MeetingCore, FirstAndSteadyTicksSendThePollsRequestsPerCapabilityRow) {
    struct Row {
        const char* name;
        Capabilities caps;
        // A first tick is expected to log these requests followed by the whole steady list, so
        // requests found in both lists appear twice.
        std::vector<LoggedRequest> first;  // in front of the steady ones on the first tick
        std::vector<LoggedRequest> steady;
    };
    // The codec information is asked twice, with inputs 0 and 1, and belongs to the rows that have
    // ADV.
    const std::vector<LoggedRequest> rltk = {{IOCTL_MSY_GET_RLTK_INFO, Word(0)}, {IOCTL_MSY_GET_RLTK_INFO, Word(1)}};
    // The order matters, because the logs are compared as whole lists. These five are sent on
    // every tick whatever the capabilities are.
    const std::vector<LoggedRequest> common = {{IOCTL_MSY_GET_ALL_SP, {}}, {IOCTL_MSY_GET_ALL_HP, {}}, {IOCTL_MSY_GET_HP_MODE, {}},
                                               {IOCTL_MSY_GET_LAUNCHED_MTG, {}}, {IOCTL_MSY_GET_ALL_SP_MTG, {}}};
    // The first list is taken by value, so it can be extended and returned without changing the
    // shared lists.
    auto join = [](std::vector<LoggedRequest> a, std::vector<LoggedRequest> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // ADV is bit 0x2 and the device choice bit 0x4, and both need microphone generation 2. With
    // both, the first tick sends 3 one-time reads, 2 codec reads and the 7 steady ones, 12 in all;
    // the next tick sends 7.
    const Row rows[] = {
        {"ADV and device", {8, 0x6, 2, 0x7},
         join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG, {}}, {IOCTL_MSY_GET_DEV_SPK_MTG, {}}, {IOCTL_MSY_GET_DEV_MIC_MTG, {}}}, rltk),
         join(rltk, common)},
        {"ADV only", {8, 0x2, 2, 0x7}, join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG, {}}}, rltk), join(rltk, common)},
        {"device only", {8, 0x4, 2, 0x7}, {{IOCTL_MSY_GET_DEV_SPK_MTG, {}}, {IOCTL_MSY_GET_DEV_MIC_MTG, {}}}, common},
        {"neither (room correction only)", {8, 0x1, 2, 0x7}, {}, common},
        {"ADV bit with microphone generation 1", {8, 0x6, 1, 0x0}, {}, common},
    };
    bool started = false;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each further row needs a new harness, because the capabilities are given at start-up.
        // The first row uses the one the fixture has already set up.
        if (started) TearDown();
        started = true;
        Open(row.caps);
        // Drops whatever was sent while the page opened, so the comparison covers the tick alone.
        relay.ClearLog();
        Tick();
        EXPECT_EQ(relay.Log(), join(row.first, row.steady));
        relay.ClearLog();
        Tick();
        EXPECT_EQ(relay.Log(), row.steady);
    }
}

TEST_F(MeetingCore, MeetingModeOffDisablesTheSpeakerAndAiSwitches) {
    Open({8, 0xF, 5, 0xF});
    Tick();
    // The switches are enabled by hand after the first tick, so finding them disabled later proves
    // that the second tick did it and that it was not just their earlier state.
    for (auto name : {"mtg_RoomCorrection_switch", "mtg_ADV_switch", "mtg_ai_noize_switch", "mtg_reg_speech_switch"})
        page->FindName(name)->as_element()->IsEnabled(true);
    Tick();
    for (auto name : {"mtg_RoomCorrection_switch", "mtg_ADV_switch", "mtg_ai_noize_switch", "mtg_reg_speech_switch"})
        EXPECT_FALSE(Enabled(name)) << name;
    EXPECT_FALSE(page->m_bIsMeetingMode);
    // Meeting mode being off is a normal state and not a failure, so the mode buttons have to stay
    // usable to turn it on.
    EXPECT_TRUE(ModeButtonsEnabled());
}

TEST_F(MeetingCore, BentAnswersTakeEachOperationsFailurePath) {
    using Op = IAsyncAction (MainPage_MTG::*)();
    // Each case runs one read on its own, outside a tick, with the answer to one request bent;
    // disables tells whether that read's failure path must lock the mode buttons.
    struct Case {
        const char* name;
        Op op;
        std::uint32_t code;
        Reply reply;
        bool disables;
    };
    // Short, missing, mistyped and failed answers disable the buttons, while longer ones are
    // accepted and their surplus ignored. The launched read is the exception: its failures leave
    // the buttons alone.
    const Case cases[] = {
        {"speaker parameters short", &MainPage_MTG::GetAllParametersSP, IOCTL_MSY_GET_ALL_SP, Reply::Bytes(std::vector<std::uint8_t>(66, 0)), true},
        {"speaker parameters missing", &MainPage_MTG::GetAllParametersSP, IOCTL_MSY_GET_ALL_SP, Reply::Missing(), true},
        {"speaker parameters wrong type", &MainPage_MTG::GetAllParametersSP, IOCTL_MSY_GET_ALL_SP, Reply::WrongType(), true},
        {"speaker parameters long", &MainPage_MTG::GetAllParametersSP, IOCTL_MSY_GET_ALL_SP, Reply::Bytes(std::vector<std::uint8_t>(100, 0)), false},
        {"headphone parameters short", &MainPage_MTG::GetAllParametersHP, IOCTL_MSY_GET_ALL_HP, Reply::Bytes(std::vector<std::uint8_t>(70, 0)), true},
        {"headphone mode missing", &MainPage_MTG::GetAllParametersHP, IOCTL_MSY_GET_HP_MODE, Reply::Missing(), true},
        {"codec information short", &MainPage_MTG::GetHeadphoneMtg, IOCTL_MSY_GET_RLTK_INFO, Reply::Words({1}), true},
        {"codec information long", &MainPage_MTG::GetHeadphoneMtg, IOCTL_MSY_GET_RLTK_INFO, Reply::Words({0, 0, 7}), false},
        {"ADV short", &MainPage_MTG::GetAdvMtg, IOCTL_MSY_GET_VOL_UNIFORM_MTG, Reply::Bytes({1, 0}), true},
        {"ADV failure", &MainPage_MTG::GetAdvMtg, IOCTL_MSY_GET_VOL_UNIFORM_MTG, Reply::Failure(), true},
        {"meeting mode short", &MainPage_MTG::GetAllSpMtg, IOCTL_MSY_GET_ALL_SP_MTG, Reply::Bytes({3, 0}), true},
        {"meeting mode failure", &MainPage_MTG::GetAllSpMtg, IOCTL_MSY_GET_ALL_SP_MTG, Reply::Failure(), true},
        {"meeting mode long", &MainPage_MTG::GetAllSpMtg, IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({0, 9}), false},
        {"launched short", &MainPage_MTG::GetLaunchedMtg, IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Bytes({1}), false},
        {"launched missing", &MainPage_MTG::GetLaunchedMtg, IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Missing(), false},
        {"launched failure", &MainPage_MTG::GetLaunchedMtg, IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Failure(), false},
    };
    Open({8, 0x6, 2, 0x7});
    // A good tick first gets the one-time work of the first tick out of the way, so each case
    // starts from a page that is already running.
    Tick();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the latch and the disabled buttons of the case before, which would otherwise make
        // this case look as if it had failed.
        page->RecoverControls();
        page->mtg_ADV_switch->IsChecked(false);
        relay.Rewrite(c.code, c.reply);
        // The operation is called through a member pointer on the dereferenced page, because
        // shared_ptr has no ->* operator.
        auto done = ((*page).*c.op)();
        Settle([&] { return done.Status() != AsyncStatus::Started; });
        EXPECT_EQ(done.Status(), AsyncStatus::Completed) << "nothing escapes";
        EXPECT_EQ(!ModeButtonsEnabled(), c.disables);
        EXPECT_EQ(page->m_bIsFailed, c.disables);
        // Several bent answers carry nonzero bytes, such as {3, 0} for the mode or 7 as a third
        // codec word. The fields staying at off and 0 shows that none of these bytes were used.
        EXPECT_FALSE(page->m_bIsMeetingMode) << "nothing read past a short answer";
        EXPECT_EQ(page->m_uHeadphone, 0u);
        EXPECT_FALSE(page->mtg_ADV_switch->IsChecked() == true);
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, 0u);
        relay.ClearRewrites();
    }
    // A mode outside 0 to 3 is stored, and nothing shows it.
    page->RecoverControls();
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({7}));
    // Launched is answered with 1 so that the meeting is not simply off while the unknown mode is
    // shown.
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
    Tick();
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, 7u);
    EXPECT_FALSE(page->PersonalRbtn->IsChecked() == true || page->MultiRbtn->IsChecked() == true);
    EXPECT_TRUE(unhandled.empty());
}

// The reads after the speaker parameters, bent inside a steady tick: a short or missing answer
// takes the read's failure path, a long one is read as far as its size, and the tick goes on.
TEST_F(MeetingCore, BentReadsInsideATickTakeTheirFailurePath) {
    struct Case {
        const char* name;
        // A list, because the ISP parameters are read when the headphone mode is 1; those cases
        // have to bend the mode as well to get there.
        std::vector<std::pair<std::uint32_t, Reply>> rewrites;
        bool fails;
        std::optional<bool> hpOn;  // none: as before the tick
    };
    Open({8, 0x6, 2, 0x7});
    Tick();
    // The second tick brings the page to its steady state, so the cases below are not mixed with
    // first-tick requests.
    Tick();
    ASSERT_FALSE(page->m_bIsFailed);
    const auto hp = Direct(IOCTL_MSY_GET_ALL_HP, {}, 72);
    ASSERT_EQ(hp.size(), 72u);
    // The power byte of the driver's own headphone parameters gives the expected state for the
    // case where the headphone mode is 0.
    const bool hpPowerOn = hp[68] == 1;
    std::vector<std::uint8_t> ispOn(28, 0);
    // Byte 20 switches the headphones on in the ISP parameters. The short case sends 20 bytes, 0
    // to 19, so it ends just before this one.
    ispOn[20] = 1;
    // With headphone mode 1 the power state comes from the ISP parameters, with 0 from the
    // headphone parameters. In the long mode answer {0, 1} the first word counts, so the second
    // must not lead to the ISP read.
    const Case cases[] = {
        {"headphone mode short", {{IOCTL_MSY_GET_HP_MODE, Reply::Bytes({1, 0})}}, true, std::nullopt},
        {"ISP parameters short", {{IOCTL_MSY_GET_HP_MODE, Reply::Words({1})}, {IOCTL_MSY_GET_ALL_ISP, Reply::Bytes(std::vector<std::uint8_t>(20, 1))}}, true, std::nullopt},
        {"ISP parameters missing", {{IOCTL_MSY_GET_HP_MODE, Reply::Words({1})}, {IOCTL_MSY_GET_ALL_ISP, Reply::Missing()}}, true, std::nullopt},
        {"ISP parameters long", {{IOCTL_MSY_GET_HP_MODE, Reply::Words({1})}, {IOCTL_MSY_GET_ALL_ISP, Reply::Bytes(ispOn)}}, false, true},
        {"headphone mode long", {{IOCTL_MSY_GET_HP_MODE, Reply::Words({0, 1})}}, false, hpPowerOn},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& [code, reply] : c.rewrites) relay.Rewrite(code, reply);
        relay.ClearLog();
        // Taken before the tick, because a failed read has to leave the power state as it was,
        // whatever that is.
        const bool hpOnBefore = page->m_bIsHpOn;
        Tick();
        EXPECT_EQ(page->m_bIsFailed, c.fails);
        EXPECT_EQ(page->m_bIsHpOn, c.hpOn.value_or(hpOnBefore));
        // The meeting mode is the last read of a steady tick, so one request for it shows that the
        // tick ran to its end.
        EXPECT_EQ(relay.Count(IOCTL_MSY_GET_ALL_SP_MTG), 1u) << "the tick goes on past the failed read";
        EXPECT_FALSE(page->m_IsTimerCalled);
        relay.ClearRewrites();
        Tick();  // the next good tick recovers
        EXPECT_FALSE(page->m_bIsFailed);
        EXPECT_TRUE(ModeButtonsEnabled());
    }
    EXPECT_TRUE(unhandled.empty());
}

// The first tick's ADV read with a long answer: its first word counts, nothing fails.
TEST_F(MeetingCore, ALongAdvAnswerOnTheFirstTickIsReadByItsFirstWord) {
    Open({8, 0xF, 2, 0x8});
    // Twelve bytes where one word is needed: the leading 1 has to turn ADV on, and the 0 and 9
    // behind it must have no effect.
    relay.Rewrite(IOCTL_MSY_GET_VOL_UNIFORM_MTG, Reply::Words({1, 0, 9}));
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_VOL_UNIFORM_MTG), 1u);
    EXPECT_TRUE(page->mtg_ADV_switch->IsChecked() == true);
    EXPECT_TRUE(page->m_bAdv);
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(ModeButtonsEnabled());
    EXPECT_TRUE(unhandled.empty());
}

// ---- Images ----------------------------------------------------------------------------------------------

TEST_F(MeetingCore, SwitchImagesShowsTheLayersOfEachControlAndState) {
    // A control and the state it is drawn in, with the layers that must then be visible and those
    // that must be collapsed.
    struct Case {
        std::int32_t control;
        eCtrlState state;
        bool headphones;  // on an ADV page
        std::vector<std::string> visible, collapsed;
    };
    // On an ADV page headphones exchange the roles of the buttons: Personal in its off state shows
    // the disabled layer with headphones and the off layer without them, and the Headphone button
    // does the opposite.
    const Case cases[] = {
        {eOffBtn, eOn, false, {"btn_mtg_off_on"}, {"btn_mtg_off_off", "btn_mtg_off_hilight"}},
        {eOffBtn, eOffHl, false, {"btn_mtg_off_hilight"}, {"btn_mtg_off_on", "btn_mtg_off_off"}},
        {eMultiBtn, eOn, false, {"btn_mtg_multi_on", "img_name_mtg_multi_on"},
         {"btn_mtg_multi_off", "btn_mtg_multi_hilight", "btn_mtg_multi_poff", "img_name_mtg_multi_poff", "btn_mtg_multi_disable"}},
        {ePersonalBtn, ePOff, false, {"btn_mtg_personal_poff", "img_name_mtg_parsonal_poff"},
         {"btn_mtg_personal_on", "img_name_mtg_parsonal_on", "btn_mtg_personal_off"}},
        {ePersonalBtn, eOff, true, {"btn_mtg_personal_disable"}, {"btn_mtg_personal_off", "btn_mtg_personal_on"}},
        {ePersonalBtn, eOff, false, {"btn_mtg_personal_off"}, {"btn_mtg_personal_disable"}},
        {eHeadphoneBtn, eOff, true, {"btn_mtg_Headphone_off"}, {"btn_mtg_Headphone_disable", "btn_mtg_Headphone_on"}},
        {eHeadphoneBtn, eOff, false, {"btn_mtg_Headphone_disable"}, {"btn_mtg_Headphone_off"}},
        {eHeadphoneBtn, eOnHl, true, {"btn_mtg_Headphone_hilight"}, {"btn_mtg_Headphone_on", "btn_mtg_Headphone_off"}},
    };
    Open({8, 0x7, 2, 0x7});
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.control) + "/" + std::to_string(c.state) + (c.headphones ? " headphones" : ""));
        page->m_uHeadphone = c.headphones ? 1 : 0;
        // The last argument forces the drawing, which is needed here because no tick has run yet.
        page->SwitchImages(c.control, c.state, true);
        for (auto const& n : c.visible) EXPECT_TRUE(Visible(n)) << n;
        for (auto const& n : c.collapsed) EXPECT_FALSE(Visible(n)) << n;
    }
    // Unforced before the first tick: nothing.
    page->SwitchImages(eOffBtn, eOn, false);
    // The second case had collapsed this layer and nothing showed it again, so it would be visible
    // now if the unforced call had drawn.
    EXPECT_FALSE(Visible("btn_mtg_off_on"));
}

TEST_F(MeetingCore, TheSurroundDisplayShowsNoMeetingTabNorPersonalOrMulti) {
    Open({9, 0x7, 2, 0x7});
    // Already true before any tick: generation 9 decides it at start-up, whereas generation 8
    // shows the tab in the next test.
    EXPECT_TRUE(page->m_bIsSurroundModeOverMeetingTab);
    Tick();
    // Checked after a tick, so that the periodic drawing has had its chance to bring the layers
    // back.
    for (auto suffix : {"pon_on", "pon_off", "pon_hilight", "poff_on", "poff_off", "poff_hilight"})
        EXPECT_FALSE(Visible(std::string("btn_tab_mtg_") + suffix)) << suffix;
    for (auto b : {"btn_mtg_personal", "btn_mtg_multi"})
        for (auto suffix : {"_on", "_off", "_hilight", "_poff"}) EXPECT_FALSE(Visible(std::string(b) + suffix)) << b << suffix;
    page->SwitchImages(eHeadphoneBtn, eOn, true);
    EXPECT_TRUE(Visible("btn_mtg_Headphone_on")) << "the headphone button is still drawn";
}

TEST_F(MeetingCore, GenerationEightShowsTheMeetingTabAndCapabilitiesChooseTheControls) {
    Open({8, 0x1, 2, 0x7});
    // No tick is run in this test, so what is visible here comes from the start-up alone.
    EXPECT_TRUE(Visible("btn_tab_mtg_poff_on"));
    EXPECT_TRUE(Visible("mtg_RoomCorrection_switch"));
    for (auto n : {"mtg_ADV_switch", "btn_mtg_Headphone", "HeadphoneRbtn", "comboBoxSpeaker", "comboBoxMic"}) EXPECT_FALSE(Visible(n)) << n;
    // The ADV switch is hidden on this page, yet start-up leaves it checked and disabled, so it
    // must not be read as a sign that the page has ADV.
    EXPECT_TRUE(page->mtg_ADV_switch->IsChecked() == true && !page->mtg_ADV_switch->IsEnabled()) << "InitializeUI";
}

TEST_F(MeetingCore, HoverFollowsTheModeAndHeadphonesOnAnAdvPage) {
    Open({8, 0x7, 2, 0x7});
    // Before the first tick a tab sets the highlight and draws nothing.
    EXPECT_TRUE(Hover("ToSpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eSpeakerBtn);
    EXPECT_FALSE(Visible("btn_tab_speaker_poff_hilight"));
    Leave("ToSpBtn");
    Tick();
    Hover("ToSpBtn");
    // Which of the two highlights appears depends on the speaker power state read from the driver,
    // so either is accepted.
    EXPECT_TRUE(Visible("btn_tab_speaker_poff_hilight") || Visible("btn_tab_speaker_pon_hilight"));
    Leave("ToSpBtn");

    page->m_uHeadphone = 1;
    // Cleared by hand so that a hover which is ignored can be told from one that sets the control.
    page->m_HighlightControl = eNon;
    Hover("PersonalRbtn");
    EXPECT_EQ(page->m_HighlightControl, eNon) << "Personal does nothing with headphones on an ADV page";
    Leave("PersonalRbtn");
    page->m_LockedRegAllParams(MtgRegAllParameters{0});
    Hover("HeadphoneRbtn");
    EXPECT_EQ(page->m_HighlightControl, eHeadphoneBtn);
    EXPECT_TRUE(Visible("btn_mtg_Headphone_hilight"));
    Leave("HeadphoneRbtn");
    EXPECT_EQ(page->m_HighlightControl, eNon);

    page->m_uHeadphone = 0;
    page->m_bIsMeetingMode = true;
    // Mode 1 is Multi, so leaving the button has to restore its on layer and not the off one.
    page->m_LockedRegAllParams(MtgRegAllParameters{1});
    Hover("MultiRbtn");
    EXPECT_TRUE(Visible("btn_mtg_multi_hilight"));
    Leave("MultiRbtn");
    EXPECT_TRUE(Visible("btn_mtg_multi_on"));
    Hover("HeadphoneRbtn");
    EXPECT_EQ(page->m_HighlightControl, eNon) << "no headphones: the headphone button does nothing";
}

// ---- The capability tool ------------------------------------------------------------------------------------

TEST_F(MeetingCore, AudioCapsWritesTheWordsTheDriverAnswers) {
    // Both streams are shared by all the runs below; the error text is shown if the good run
    // fails.
    std::ostringstream out, err;
    int code = -1;
    // The tool runs in the callback, before the driver is asked, and its exit code is kept for the
    // check after the start.
    Start({}, false, [&] { code = sim::run_audio({"caps", "--mic-function", "0x8", "--generation", "9"}, out, err); });
    EXPECT_EQ(code, 0) << err.str();
    // One value was given in hexadecimal and one in decimal; both are read back from the driver
    // itself, so they have to be stored and not merely parsed.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_FUNCTION_MIC, {}, 4), Word(8));
    EXPECT_EQ(Direct(IOCTL_MSY_GET_SYDRV_GENERATION, {}, 4), Word(9));
    // All of these have to end with exit code 2: no option, a missing value, text, a negative
    // number, a prefix without digits, an unknown option, a repeated option, and 99999999999,
    // which is above the 32-bit maximum of 4294967295.
    for (auto const& bad : std::vector<sim::Arguments>{{"caps"},
                                                       {"caps", "--generation"},
                                                       {"caps", "--generation", "x"},
                                                       {"caps", "--generation", "-1"},
                                                       {"caps", "--generation", "0x"},
                                                       {"caps", "--bits", "1"},
                                                       {"caps", "--generation", "1", "--generation", "2"},
                                                       {"caps", "--function", "99999999999"}})
        EXPECT_EQ(sim::run_audio(bad, out, err), 2) << bad.back();
}

// What app navigate hands the page: the words asked through the tunnel, the endpoint lists.
TEST_F(MeetingCore, MeetingTabFieldsAskTheWordsThroughTheTunnel) {
    Start({8, 0xF, 2, 0x8});
    std::optional<NavigateFields> fields;
    // The lambda captures nothing and takes what it needs as parameters, because captures would be
    // gone once the temporary lambda is destroyed, while the coroutine runs on. The reference to
    // the result stays valid since the test waits for it.
    [](AppServiceCustomDevice::AppServiceConnection connection, std::optional<NavigateFields>& out) -> fire_and_forget {
        out = co_await kit::MeetingTabFields(connection);
    }(hosted.app->Connection(), fields);
    hosted.ui.run_until([&] { return fields.has_value(); });
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->iDrvGen, 8);
    EXPECT_EQ(fields->uiFunction, 0xFu);
    EXPECT_EQ(fields->iMicGen, 2);
    EXPECT_EQ(fields->uiFunctionMic, 0x8u);
    // The harness's own lists serve as the reference; they are compared by size, and the speaker
    // list must not be empty.
    const auto expected = Fields();
    EXPECT_EQ(fields->resultCollectionSpeaker.Size(), expected.resultCollectionSpeaker.Size());
    EXPECT_EQ(fields->resultCollectionMic.Size(), expected.resultCollectionMic.Size());
    EXPECT_GT(fields->resultCollectionSpeaker.Size(), 0u);
    // The words are asked one after the other in this order, and nothing else goes through the
    // tunnel.
    EXPECT_EQ(relay.Codes(), (std::vector<std::uint32_t>{IOCTL_MSY_GET_SYDRV_GENERATION, IOCTL_MSY_GET_FUNCTION,
                                                         IOCTL_MSY_GET_GENERATION_MIC, IOCTL_MSY_GET_FUNCTION_MIC}));

    // Without the tunnel the words stay 0; the lists are still there.
    fields.reset();
    // A null connection must end in a result and not in an error, otherwise the wait below would
    // not finish.
    [](std::optional<NavigateFields>& out) -> fire_and_forget { out = co_await kit::MeetingTabFields(nullptr); }(fields);
    hosted.ui.run_until([&] { return fields.has_value(); });
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->iDrvGen, 0);
    EXPECT_EQ(fields->uiFunctionMic, 0u);
    EXPECT_EQ(fields->resultCollectionSpeaker.Size(), expected.resultCollectionSpeaker.Size());
}

// ---- The rendered page -----------------------------------------------------------------------------------

TEST_F(MeetingCore, AfterTheMultiWithRoomCorrectionScenarioThePageShowsMultiAndRoomCorrection) {
    // The driver comes up with meeting mode Multi with room correction, launched.
    Open({8, 0xF, 2, 0xF}, true, [] { StoreMeeting(3, true); });
    // Confirms that the driver really came up with mode 3 before the page is judged by it.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_ALL_SP_MTG, {}, 4), Word(3));
    Tick();
    Tick();
    EXPECT_TRUE(page->m_bIsMeetingMode);
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, 3u);
    const std::string tree = Tree();
    SaveTree("mode3");
    const fs::path png = SavePng("mode3");
    EXPECT_TRUE(Visible("btn_mtg_multi_on"));
    EXPECT_FALSE(Visible("btn_mtg_personal_on"));
    EXPECT_TRUE(page->mtg_RoomCorrection_switch->IsChecked() == true);
    EXPECT_TRUE(page->MultiRbtn->IsChecked() == true);
    // The dump says it too.
    auto line = [&](std::string const& name) {
        // The spaces around the name keep it from matching inside a longer one, such as
        // btn_mtg_multi_on within another label. The result runs to the end of that line and is
        // empty if the name is not in the dump.
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    EXPECT_EQ(line("btn_mtg_multi_on").find("Collapsed"), std::string::npos) << line("btn_mtg_multi_on");
    EXPECT_NE(line("btn_mtg_personal_on").find("Collapsed"), std::string::npos) << line("btn_mtg_personal_on");
    EXPECT_NE(line("mtg_RoomCorrection_switch").find("checked"), std::string::npos) << line("mtg_RoomCorrection_switch");
    // The Multi-on fill at that layer's centre.
    const auto box = page->btn_mtg_multi_on->window_box();
    const auto picture = xaml::Picture::read_png(png);
    // The centre is rounded down to a whole pixel and is far from the layer's edges, where
    // neighbouring colours could mix in.
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height / 2)), 0xFF2E9E5Bu);
}


// The text under the illustrations names the meeting setting the driver holds, or, where the page
// does not follow that setting (no AI words), nothing at all: never a setting the driver left.
struct ModeTextCase {
    const char* name;
    Capabilities words;
    DWORD mode;
    bool launched;
    std::vector<std::string> shown;
};
// Lets the test framework print a case by its name instead of by its raw bytes.
void PrintTo(ModeTextCase const& c, std::ostream* os) { *os << c.name; }
class MeetingCoreModeText : public MeetingCore, public ::testing::WithParamInterface<ModeTextCase> {};

TEST_P(MeetingCoreModeText, NamesTheDriversSettingOrNothing) {
    auto const& c = GetParam();
    Open(c.words, true, [&] { StoreMeeting(c.mode, c.launched); });
    Tick();
    Tick();
    ASSERT_EQ(page->m_bIsMeetingMode, c.launched);
    // The visible texts are collected in a fixed order and compared as a whole, so an extra text
    // fails the test as much as a missing one.
    std::vector<std::string> shown;
    for (const char* text : {"off_text", "personal_text", "multi_text", "headphone_text"})
        if (Visible(text)) shown.push_back(text);
    EXPECT_EQ(shown, c.shown);
}

// The speaker illustration shows the meeting setting the driver holds, with or without the AI
// words (without them no AI step draws it, and it kept its starting off look).
struct IllustrationCase {
    // One case of driver setting and capability words, with the speaker and microphone layers
    // expected to be shown.
    const char* name;
    Capabilities words;
    DWORD mode;
    bool launched;
    std::string speaker, microphone;
};
void PrintTo(IllustrationCase const& c, std::ostream* os) { *os << c.name; }
class MeetingCoreIllustration : public MeetingCore, public ::testing::WithParamInterface<IllustrationCase> {};

TEST_P(MeetingCoreIllustration, TheSpeakersShowsTheDriversSetting) {
    auto const& c = GetParam();
    Open(c.words, true, [&] { StoreMeeting(c.mode, c.launched); });
    Tick();
    Tick();
    ASSERT_EQ(page->m_bIsMeetingMode, c.launched);
    // Returns those of the given layers that are visible, in the given order, so the comparisons
    // below require one layer per illustration and no second one on top.
    auto shown = [&](std::initializer_list<const char*> names) {
        std::vector<std::string> out;
        for (const char* name : names)
            if (Visible(name)) out.emplace_back(name);
        return out;
    };
    EXPECT_EQ(shown({"spk_illustration_off", "spk_illustration_personal", "spk_illustration_multi", "spk_illustration_headphone"}),
              std::vector<std::string>{c.speaker});
    EXPECT_EQ(shown({"mic_illustration_off", "mic_illustration_SpeechEnhancement", "mic_illustration_AiNoize"}),
              std::vector<std::string>{c.microphone});
}

// Launched outranks the mode: mode 1 while not launched still expects the off picture. Mode 3
// expects the same picture as mode 1, since room correction has none of its own.
INSTANTIATE_TEST_SUITE_P(
    MeetingCore, MeetingCoreIllustration,
    ::testing::Values(IllustrationCase{"AiMulti", {8, 0xF, 5, 0xF}, 1, true, "spk_illustration_multi", "mic_illustration_off"},
                      IllustrationCase{"NoAiMultiWithRoomCorrection", {8, 0xF, 2, 0xF}, 3, true, "spk_illustration_multi", "mic_illustration_off"},
                      IllustrationCase{"NoAiPersonal", {8, 0xF, 2, 0xF}, 0, true, "spk_illustration_personal", "mic_illustration_off"},
                      IllustrationCase{"NoAiOff", {8, 0xF, 2, 0xF}, 1, false, "spk_illustration_off", "mic_illustration_off"}),
    [](::testing::TestParamInfo<IllustrationCase> const& info) { return std::string(info.param.name); });

// Mode 0 appears both launched and not launched, giving the personal and the off text. The rows
// with microphone generation 2 have no AI words and expect an empty list in either state.
INSTANTIATE_TEST_SUITE_P(MeetingCore, MeetingCoreModeText,
                         ::testing::Values(ModeTextCase{"AiOff", {8, 0xF, 5, 0xF}, 0, false, {"off_text"}},
                                           ModeTextCase{"AiPersonal", {8, 0xF, 5, 0xF}, 0, true, {"personal_text"}},
                                           ModeTextCase{"AiMultiWithRoomCorrection", {8, 0xF, 5, 0xF}, 3, true, {"multi_text"}},
                                           ModeTextCase{"NoAiMultiWithRoomCorrection", {8, 0xF, 2, 0xF}, 3, true, {}},
                                           ModeTextCase{"NoAiOff", {8, 0xF, 2, 0xF}, 0, false, {}}),
                         [](::testing::TestParamInfo<ModeTextCase> const& info) { return std::string(info.param.name); });

// The name labels under the mode buttons that a user sees (shown up to the root and carrying a
// text), with their boxes: every state label of a button stands where its name does.
std::vector<std::pair<std::string, xaml::Rect>> ShownNameLabels(MainPage_MTG const& p) {
    // An element's own visibility is not enough, because a collapsed ancestor hides it too, so the
    // whole chain of parents is checked.
    auto shown = [](xaml::UIElement const* e) {
        for (; e; e = e->parent())
            if (e->Visibility() != xaml::Visibility::Visible) return false;
        return true;
    };
    // A label may be a text block or a container with one inside, so the search goes down the
    // tree. It follows visible children only, and it is a std::function because it calls itself.
    std::function<bool(xaml::UIElement const&)> hasText = [&](xaml::UIElement const& e) {
        if (auto const* text = dynamic_cast<xaml::TextBlock const*>(&e); text && !text->text_utf8().empty()) return true;
        for (auto const& child : e.children())
            if (child && child->Visibility() == xaml::Visibility::Visible && hasText(*child)) return true;
        return false;
    };
    std::vector<std::pair<std::string, xaml::Rect>> labels;
    // Eleven labels: three states each for Off, Personal and Multi, and two for Headphone.
    for (auto const& e : std::initializer_list<std::shared_ptr<xaml::UIElement>>{
             p.img_name_mtg_off, p.img_name_mtg_off_on, p.img_name_mtg_off_poff, p.img_name_mtg_parsonal, p.img_name_mtg_parsonal_on,
             p.img_name_mtg_parsonal_poff, p.img_name_mtg_multi, p.img_name_mtg_multi_on, p.img_name_mtg_multi_poff,
             p.img_name_mtg_Headphone, p.img_name_Headphone_off_on}) {
        // The cast gives null for a null element as well, so an unbound label is skipped by the
        // test below before it is dereferenced.
        auto const* named = dynamic_cast<xaml::FrameworkElement const*>(e.get());
        // The boxes are in window coordinates, which makes labels under different parents
        // comparable.
        if (named && shown(e.get()) && hasText(*e)) labels.emplace_back(to_string(named->Name()), e->window_box());
    }
    return labels;
}

// With the meeting off, and launched in Multi with room correction.
class MeetingCoreNameLabels : public MeetingCore, public ::testing::WithParamInterface<bool> {};

TEST_P(MeetingCoreNameLabels, EachModeButtonShowsOneNameAndNoNameIsDrawnOverAnother) {
    const bool launched = GetParam();
    // Mode 3 is stored in both runs; the parameter changes nothing but launched, so the difference
    // between them is the meeting being on or off.
    Open({8, 0xF, 2, 0xF}, true, [launched] { StoreMeeting(3, launched); });
    Tick();
    Tick();
    ASSERT_EQ(page->m_bIsMeetingMode, launched);
    // The ticks may have changed which labels are visible, so the layout is run again before their
    // boxes are read.
    window->UpdateLayout();
    const auto labels = ShownNameLabels(*page);
    // Off, Personal, Multi and Headphone each show one name.
    EXPECT_EQ(labels.size(), 4u);
    // Each pair is compared once, which makes 6 comparisons for the 4 labels.
    for (std::size_t i = 0; i < labels.size(); ++i)
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            auto const& [a, boxA] = labels[i];
            auto const& [b, boxB] = labels[j];
            // Two boxes overlap when they do so on both axes. The comparisons are strict, so
            // touching edges are allowed: boxes from 0 to 10 and from 10 to 20 do not count.
            const bool overlap = boxA.X < boxB.X + boxB.Width && boxB.X < boxA.X + boxA.Width && boxA.Y < boxB.Y + boxB.Height &&
                                 boxB.Y < boxA.Y + boxA.Height;
            EXPECT_FALSE(overlap) << a << " is drawn over " << b;
        }
}

// Bool runs the test with false and true, which the function below turns into readable test names.
INSTANTIATE_TEST_SUITE_P(MeetingCore, MeetingCoreNameLabels, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& info) { return info.param ? "MultiLaunched" : "MeetingOff"; });

}  // namespace
}  // namespace meeting_core_test
