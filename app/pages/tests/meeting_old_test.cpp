// The older meeting page on the harness: its markup, the poll's requests per capability row, the
// failure paths, the mode clicks, the auto-mute time with the level-detector block, the device
// choice, the row offsets and heights, the surround display, the image layers, the tabs, and a
// rendered page after choosing " 3 時間".
#include <bit>
#include <cmath>
#include <limits>

#include "audio/core.h"
#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_old.h"
#include "page_harness.h"
#include "sim/audio.h"
#include "xaml/render.h"

namespace meeting_old_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Packs a value low byte first by shifting, so the result does not depend on the host's byte
// order: Word(2) gives 02 00 00 00. Expected payloads throughout the tests are built with it.
Bytes Word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// The factory level-detector block with another detection time (its last value).
Bytes FactoryBlockWith(std::uint32_t timeBits) {
    // These 28 bytes are seven 32-bit values; the time makes an eighth, so the block is 32 bytes
    // long and the time starts at offset 28. Other tests rely on both numbers.
    Bytes block = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f,
                   0x00, 0x00, 0xfa, 0x45, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc2};
    // The caller passes the bit pattern of a float, not a number of milliseconds: 0x4B24CB80 for
    // three hours is appended as 80 CB 24 4B.
    const Bytes time = Word(timeBits);
    block.insert(block.end(), time.begin(), time.end());
    return block;
}
// Times are floats in milliseconds, so bit_cast is needed to keep their pattern; a plain
// conversion would give the integer 60000 instead of the bits of 60000.0f. 45 seconds is here
// because the mute-time list has no such entry, which lets a test answer a valid block that
// selects nothing.
constexpr std::uint32_t k1Minute = std::bit_cast<std::uint32_t>(60000.0f), k5Minutes = std::bit_cast<std::uint32_t>(300000.0f),
                        k3Hours = std::bit_cast<std::uint32_t>(10800000.0f), k45Seconds = std::bit_cast<std::uint32_t>(45000.0f);
// Ties the constant to its exact pattern at compile time. The exponent field 0x96 stands for 2^23,
// so the 24-bit significand 0xA4CB80 is the value itself: 3 * 60 * 60 * 1000 = 10800000, which a
// float holds without rounding.
static_assert(k3Hours == 0x4B24CB80);

// Fixture for one older meeting page at a time. A test opens the page with a set of capability
// words, drives it by ticks, clicks or direct field writes, and compares the relay's log with the
// exact requests it expects.
class MeetingOldPage : public PageHarness {
protected:
    // The words are given in the order generation, function bits, microphone generation,
    // microphone function bits. The page type has to be registered and the harness started before
    // Show can create the page; `before` is handed to Start for tests that prepare stored state
    // first.
    std::shared_ptr<MainPage_MTGOld> Open(Capabilities words, bool connect = true, std::function<void()> before = nullptr) {
        MainPage_MTGOld::Register();
        Start(words, connect, std::move(before));
        page = Show<MainPage_MTGOld>();
        // A tick counts as finished once the page has dropped m_IsTimerCalled. The lambda reads
        // the member through `this`, so it follows a page opened later in the same test and gives
        // false while there is none.
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    // The first tick over, then the timer stopped: what follows is only what a test does.
    void FirstTickThenQuiet() {
        // The log is cleared last, so neither the first tick's requests nor anything sent while
        // settling can mix with what the test does next.
        Tick();
        Quiet();
        relay.ClearLog();
    }
    // The timer stopped: Settle may let the driver's fades run to their end.
    void Quiet() {
        // The timer has to stop before the reach grows to five seconds; otherwise the long settle
        // could start further polls, which would add requests to the log and overwrite state a
        // test has set by hand.
        page->m_RegWatchTimer.Stop();
        settleReach = std::chrono::seconds(5);
        Settle(nullptr);
    }
    // Runs until `count` requests are logged and answered (the handlers' later requests follow
    // their first answers through the UI queue).
    void SettleSent(std::size_t count) {
        // The count is a lower bound: it decides when to stop waiting, not whether the number was
        // right, so callers still compare the log itself. Asking for nothing in flight as well
        // keeps the wait from ending on a request without its answer. With a count of 0 the
        // condition holds as soon as nothing is pending.
        Settle([this, count] { return relay.Log().size() >= count && relay.InFlight() == 0; });
    }
    // `sends` counts all requests the choice leads to, reads included: 2 for a choice that first
    // reads the block and then writes it. Choosing the entry already selected raises no change, so
    // it goes with 0.
    void Choose(std::size_t index, std::size_t sends) {
        page->comboBoxMuteTime->SelectedIndex(static_cast<std::int32_t>(index));
        SettleSent(sends);
    }
    // A name that is not found counts as disabled, so an expectation of "enabled" also proves that
    // the element exists.
    bool Enabled(std::string const& name) const { return Find(name) && Find(name)->IsEnabled(); }
    // True takes all three buttons; a single disabled one is enough for false.
    bool ModeButtonsEnabled() const { return Enabled("PowerOffRbtn") && Enabled("PersonalRbtn") && Enabled("MultiRbtn"); }
    std::shared_ptr<MainPage_MTGOld> page;
};

// ---- Markup ---------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, MarkupBindsTheElementsAndListsTheFifteenMuteTimesNoneSelected) {
    // Opened without a connection, so no driver answer can choose an entry and the selection seen
    // below is the markup's own.
    Open({8, 0x7, 2, 0x1}, false);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->UiViewbox && page->Snap2 && page->AutoTermText1TranslateTransform && page->RcTextTranslateTransform &&
                page->btn_srnd_bgm_on && page->btn_tab_srnd_poff_on && page->btn_tab_speaker_pon_off_text);
    // Required keeps the page object across navigations; the generation 9 test relies on getting
    // the same object back at its second entry.
    EXPECT_EQ(page->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    // The named transform must be the very object the text uses, or the row offsets set on it
    // would move nothing.
    EXPECT_EQ(page->mtg_fixed_text_1->RenderTransform(), page->AutoTermText1TranslateTransform);
    auto& combo = *page->comboBoxMuteTime;
    ASSERT_EQ(combo.current_items().size(), MainPage_MTGOld::kMuteTimes);
    EXPECT_EQ(combo.SelectedIndex(), -1);
    // The shown texts must follow strMuteTime index for index, because a selection index is also
    // the index into uMuteCount: entry 11 is 10800000 ms, three hours, and entry 14 is the one
    // without a time.
    for (std::size_t i = 0; i < MainPage_MTGOld::kMuteTimes; ++i)
        EXPECT_EQ(combo.display_text(combo.current_items()[i]), to_string(hstring(page->strMuteTime[i])));
    EXPECT_EQ(page->uMuteCount[11], 10800000u);
    EXPECT_EQ(page->uMuteCount[14], 0u);
    EXPECT_EQ(page->strMuteTime[14], u" なし");

    // The filler (bound to nothing) fills only an empty list, " 5 分" chosen.
    combo.Items().Clear();
    // On an emptied list the filler adds all fifteen entries and chooses index 2.
    page->FillMuteTimes();
    EXPECT_EQ(combo.current_items().size(), 15u);
    EXPECT_EQ(combo.SelectedIndex(), 2);
    // Entry 4 differs from the filler's own choice of 2, so a second fill that did any work would
    // show, either in the number of entries or in the selection.
    combo.SelectedIndex(4);
    page->FillMuteTimes();
    Settle(nullptr);
    EXPECT_EQ(combo.current_items().size(), 15u);
    EXPECT_EQ(combo.SelectedIndex(), 4);
}

// ---- Polling ----------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, FirstAndSteadyTicksSendThePollsRequestsPerCapabilityRow) {
    // One set of capability words with what it adds to the poll: requests sent once ahead of the
    // regular ones, and whether each tick ends with one more read.
    struct Row {
        const char* name;
        Capabilities caps;
        std::vector<LoggedRequest> first;  // in front of the steady ones on the first tick
        bool headphoneRead;                // the steady ones end with the codec-information read
    };
    // The order counts as much as the content, since the log is compared as a whole vector.
    const std::vector<LoggedRequest> regular = {{IOCTL_MSY_GET_ALL_SP, {}},       {IOCTL_MSY_GET_ALL_HP, {}},
                                                {IOCTL_MSY_GET_HP_MODE, {}},      {IOCTL_MSY_GET_LAUNCHED_MTG, {}},
                                                {IOCTL_MSY_GET_ALL_SP_MTG, {}},   {IOCTL_MSY_GET_AUTO_EXIT_MTG, {}}};
    // The last row sets the bits of the three rows above it together, yet expects none of their
    // extra requests. It differs in having microphone generation 1 where they have 2, so the bits
    // alone do not bring these reads.
    const Row rows[] = {
        {"no bits", {8, 0x0, 0, 0x0}, {}, false},
        {"ADV", {8, 0x2, 2, 0x0}, {{IOCTL_MSY_GET_VOL_UNIFORM_MTG, {}}}, true},
        {"device choice", {8, 0x4, 2, 0x0}, {{IOCTL_MSY_GET_DEV_SPK_MTG, {}}, {IOCTL_MSY_GET_DEV_MIC_MTG, {}}}, false},
        {"auto-mute", {8, 0x0, 2, 0x1}, {{IOCTL_MSY_GET_AUTO_MUTE_MTG, {}}, {IOCTL_MSY_GET_LEVDET_MTG, {}}}, false},
        {"every bit, microphone generation 1", {8, 0x7, 1, 0x1}, {}, false},
    };
    bool started = false;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a page that has not ticked yet, so the previous one is taken down by
        // hand. The last page is left to the test framework, which runs TearDown itself after the
        // body.
        if (started) TearDown();
        started = true;
        Open(row.caps);
        // Auto-mute on and a time of no entry: the reads change no selection (which would send).
        relay.Rewrite(IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Words({1}));
        relay.Rewrite(IOCTL_MSY_GET_LEVDET_MTG, Reply::Bytes(FactoryBlockWith(k45Seconds)));
        // Drops whatever opening the page sent, so the comparison starts with the first tick.
        relay.ClearLog();
        auto steady = regular;
        // The codec-information read is the one poll request with a payload, a zero word, and it
        // comes after the regular six.
        if (row.headphoneRead) steady.push_back({IOCTL_MSY_GET_RLTK_INFO, Word(0)});
        auto first = row.first;
        first.insert(first.end(), steady.begin(), steady.end());
        Tick();
        EXPECT_EQ(relay.Log(), first);
        relay.ClearLog();
        Tick();
        EXPECT_EQ(relay.Log(), steady);
        EXPECT_TRUE(ModeButtonsEnabled());
    }
}

// Shows which failures the user sees: a failed read of the speaker parameters takes the mode
// buttons away, while five other failing reads leave them alone.
TEST_F(MeetingOldPage, AnUnavailableDriverDisablesOnlyThroughTheParameterReadsAndRecovers) {
    Open({8, 0x7, 2, 0x1});
    Tick();
    ASSERT_TRUE(ModeButtonsEnabled());
    // Every other read failing changes nothing.
    for (auto code : {IOCTL_MSY_GET_LAUNCHED_MTG, IOCTL_MSY_GET_ALL_SP_MTG, IOCTL_MSY_GET_AUTO_EXIT_MTG, IOCTL_MSY_GET_RLTK_INFO,
                      IOCTL_MSY_GET_HP_MODE})
        relay.Rewrite(code, Reply::Failure());
    Tick();
    EXPECT_TRUE(ModeButtonsEnabled());
    EXPECT_FALSE(page->m_bIsFailed);
    // The speaker parameters failing disable the buttons; the next good read enables them.
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Failure());
    // The five failures from above are still in force here; the speaker parameters are the one
    // addition, so the change in the buttons comes from them. ClearRewrites then lifts all six at
    // once, and a single good tick is enough to recover.
    Tick();
    EXPECT_FALSE(ModeButtonsEnabled());
    relay.ClearRewrites();
    Tick();
    EXPECT_TRUE(ModeButtonsEnabled());
    EXPECT_FALSE(page->m_bIsFailed);
}

// The buttons go off without any failed request: the missing connection alone is enough, and the
// log stays empty although the words would allow every kind of read.
TEST_F(MeetingOldPage, WithoutConnectionTheFirstTickDisablesTheButtonsAndSendsNothing) {
    Open({8, 0x7, 2, 0x1}, false);
    EXPECT_FALSE(page->m_CustomDevice());
    Tick();
    EXPECT_FALSE(ModeButtonsEnabled());
    EXPECT_TRUE(relay.Log().empty());
}

TEST_F(MeetingOldPage, ATickDuringASlowAnswerDoesNothing) {
    Open({8, 0x0, 0, 0x0});
    Tick();
    relay.ClearLog();
    // Holding the answers leaves the tick stuck on its first request, so m_IsTimerCalled stays set
    // while the clock moves on.
    relay.Hold(true);
    hosted.ui.advance(SettingsPageBase::kPollInterval);
    hosted.ui.run_until([&] { return relay.Log().size() == 1; });
    // Three more intervals pass during the held answer. Without the guard each could start a poll
    // of its own and the log would grow beyond the one request.
    for (int i = 0; i < 3; ++i) hosted.ui.advance(SettingsPageBase::kPollInterval);
    hosted.ui.run_until_idle();
    EXPECT_EQ(relay.Log().size(), 1u);
    relay.Hold(false);
    // Once released, the held tick runs on to its end. One speaker read in total shows that the
    // skipped intervals were dropped and not queued up for later.
    Settle(tickOver);
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_ALL_SP), 1u);
}

TEST_F(MeetingOldPage, AHeadphoneStateChangeClearsTheHighlight) {
    // Function bit 0x2 with microphone generation 2 is needed here, since it makes the poll read
    // the codec information that carries the headphone state.
    Open({8, 0x2, 2, 0x0});
    Tick();
    ASSERT_TRUE(Hover("MultiRbtn"));
    EXPECT_EQ(page->m_HighlightControl, eMultiBtn);
    relay.Rewrite(IOCTL_MSY_GET_RLTK_INFO, Reply::Words({1, 0}));
    Tick();
    EXPECT_EQ(page->m_HighlightControl, eNon);
    EXPECT_EQ(page->m_uHeadphone, HEADPHONE_ON);
    // Headphones: the headphone button on, Personal and Multi in their disabled look.
    EXPECT_TRUE(Visible("btn_mtg_personal_disable"));
    EXPECT_FALSE(Visible("btn_mtg_personal_off"));
}

// ---- Meeting modes ------------------------------------------------------------------------------------------------

struct ModeCase {
    const char* name;
    Capabilities caps;
    // The meeting state, stored mode, room correction and headphone state are written straight
    // into the page before the click, so a case can start from a state that would otherwise take
    // several clicks or a driver change.
    bool meeting;
    std::uint32_t stored;
    bool rc;
    std::uint32_t headphone;
    const char* click;
    std::vector<LoggedRequest> sent;
};

TEST_F(MeetingOldPage, ModeClicksSendTheirSequences) {
    const Capabilities mic0{8, 0x1, 0, 0x0}, mic1{8, 0x1, 1, 0x0}, mic2{8, 0x1, 2, 0x0}, adv{8, 0x3, 2, 0x0};
    // Modes are 0 for Personal and 1 for Multi, plus 2 with room correction: Personal from stored
    // 3 with correction on sends 2. Starting a meeting sends the mode first and the launched word
    // last, and generation 0 leaves the mode out when it is already stored. Ending one reverses
    // this: launched 0 goes first, and in generation 0 with stored 1 the speaker and headphone
    // modes follow as 0.
    const ModeCase cases[] = {
        {"Personal, off, generation 1, room correction", mic1, false, 0, true, 0, "PersonalRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(2)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}},
        {"Personal, off, generation 0, stored 0", mic0, false, 0, false, 0, "PersonalRbtn", {{IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}},
        {"Personal, off, generation 0, stored 1", mic0, false, 1, false, 0, "PersonalRbtn",
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}},
        {"Multi while on in Multi", mic2, true, 1, false, 0, "MultiRbtn", {}},
        {"Personal while on in Multi", mic2, true, 1, false, 0, "PersonalRbtn",
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"Personal while on in Multi, room correction", mic2, true, 3, true, 0, "PersonalRbtn",
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(2)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"Personal while on in Multi, generation 0", mic0, true, 1, false, 0, "PersonalRbtn", {{IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}}},
        {"off while off", mic0, false, 1, false, 0, "PowerOffRbtn", {}},
        {"off while on, generation 0, stored 1", mic0, true, 1, false, 0, "PowerOffRbtn",
         {{IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"off while on, generation 2", mic2, true, 1, false, 0, "PowerOffRbtn", {{IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}}},
        {"Personal with headphones active", adv, false, 0, false, 1, "PersonalRbtn", {}},
        {"headphone button without headphones", adv, false, 0, false, 0, "HeadphoneRbtn", {}},
        {"headphone button with headphones", adv, false, 0, false, 1, "HeadphoneRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}},
    };
    // One page per set of words (a driver start each is slow): the cases of a set follow one
    // another on it, each from the state it sets.
    std::optional<Capabilities> opened;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const auto same = [](Capabilities const& a, Capabilities const& b) {
            return a.generation == b.generation && a.function == b.function && a.micGeneration == b.micGeneration &&
                   a.micFunction == b.micFunction;
        };
        // The comparison is with the case just before, so order decides the cost: these thirteen
        // cases open six pages. Moving a case between others with different words adds further
        // driver starts.
        if (!opened || !same(*opened, c.caps)) {
            if (opened) TearDown();
            opened = c.caps;
            Open(c.caps);
            FirstTickThenQuiet();
        }
        relay.ClearLog();
        // Safe from being overwritten because the timer is stopped; a poll at this point would
        // read the driver's state back over these fields.
        page->m_bIsMeetingMode = c.meeting;
        page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
        page->m_bRC = c.rc;
        page->m_uHeadphone = c.headphone;
        ASSERT_TRUE(Click(c.click));
        // For cases that expect nothing this waits until nothing is in flight, and the comparison
        // then shows that the click was ignored.
        SettleSent(c.sent.size());
        EXPECT_EQ(relay.Log(), c.sent);
    }
}

TEST_F(MeetingOldPage, SwitchClicksSendTheirRequestsAndKeepTheStoredMode) {
    struct Case {
        const char* name;
        std::uint32_t function;
        std::int32_t micGen;
        std::uint32_t stored;
        bool rc;  // room correction before the click
        const char* control;
        bool checked;  // the switch after the click
        std::vector<LoggedRequest> sent;
    };
    // The mode sent is worked out from the stored mode and the correction state: stored 1 with
    // correction switched on gives 3, stored 3 with it switched off gives 1, and ADV with stored 0
    // and correction on gives 2. Microphone generation 2 adds the headphone word, generation 1
    // sends the speaker word alone. ADV sends its own setting ahead of the modes. Automatic end
    // depends on none of the bits.
    const Case cases[] = {
        {"room correction on, stored Multi", 0x3, 2, eMulti, false, "mtg_RoomCorrection_switch", true,
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(3)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"room correction off, stored Multi with it", 0x3, 2, eMultiRC, true, "mtg_RoomCorrection_switch", false,
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(1)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"room correction on, microphone generation 1", 0x1, 1, ePersonal, false, "mtg_RoomCorrection_switch", true,
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(2)}}},
        {"room correction without its bit", 0x2, 2, eMulti, false, "mtg_RoomCorrection_switch", true, {}},
        {"ADV on", 0x3, 2, eMulti, false, "mtg_ADV_switch", true,
         {{IOCTL_MSY_SET_VOL_UNIFORM_MTG, Word(1)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(1)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"ADV off with room correction", 0x3, 2, ePersonal, true, "mtg_ADV_switch", false,
         {{IOCTL_MSY_SET_VOL_UNIFORM_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(2)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}},
        {"ADV at microphone generation 1", 0x3, 1, eMulti, false, "mtg_ADV_switch", true, {}},
        {"ADV without its bit", 0x1, 2, eMulti, false, "mtg_ADV_switch", true, {}},
        {"auto exit on, no bits", 0x0, 0, eMulti, false, "mtg_auto_term_switch", true, {{IOCTL_MSY_SET_AUTO_EXIT_MTG, Word(1)}}},
        {"auto exit off", 0x3, 2, eMulti, false, "mtg_auto_term_switch", false, {{IOCTL_MSY_SET_AUTO_EXIT_MTG, Word(0)}}},
    };
    // Every switch shown (the visibility is set once per entry from these words).
    Open({8, 0x3, 2, 0x0});
    FirstTickThenQuiet();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The words are changed on the open page, which spares a driver start per case; the
        // handlers look at these fields at the time of the click.
        page->m_uFunction = c.function;
        page->m_MicGen = c.micGen;
        page->m_bIsMeetingMode = true;
        page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
        page->m_bRC = c.rc;
        auto const toggle = std::dynamic_pointer_cast<xaml::CheckBox>(Find(c.control));
        ASSERT_TRUE(toggle);
        // The switch is enabled and put in the opposite state first, so that the click lands on
        // the state the case names. The log is cleared after this, which keeps any effect of the
        // preparation out of the comparison.
        toggle->IsEnabled(true);
        toggle->IsChecked(!c.checked);  // the click toggles it
        relay.ClearLog();
        ASSERT_TRUE(Click(c.control));
        SettleSent(c.sent.size());
        EXPECT_EQ(toggle->IsChecked() == true, c.checked);
        EXPECT_EQ(relay.Log(), c.sent);
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.stored) << "until the next poll reads the driver's mode back";
        // The page's own flag is checked where the click sent something; for ignored clicks the
        // cases check the switch, the empty log and the stored mode.
        if (!c.sent.empty() && std::string_view(c.control) == "mtg_RoomCorrection_switch") EXPECT_EQ(page->m_bRC, c.checked);
        if (!c.sent.empty() && std::string_view(c.control) == "mtg_ADV_switch") EXPECT_EQ(page->m_bAdv, c.checked);
    }
    EXPECT_TRUE(unhandled.empty());
}

// A poll's read of the automatic-end word that went out before a click is answered after it,
// with the word from before: the switch stays as the click drew it.
TEST_F(MeetingOldPage, AnAutomaticEndReadOlderThanAClickLeavesTheSwitchAsClicked) {
    Open({8, 0x3, 2, 0x0});
    FirstTickThenQuiet();
    // The switch has to start off: the delayed answer then carries 0, and applying it after the
    // click would visibly undo the change.
    ASSERT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
    page->mtg_auto_term_switch->IsEnabled(true);
    ASSERT_TRUE(ReadOlderThanClick(IOCTL_MSY_GET_AUTO_EXIT_MTG, 0, [&] { return page->GetAutoExitMtg(); }, "mtg_auto_term_switch"));
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == true);
    // Asks for the word itself as well, so the test covers what the click stored and not just what
    // the switch shows.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_AUTO_EXIT_MTG, {}, 4), Word(1));
    EXPECT_TRUE(unhandled.empty());
}

// ---- The auto-mute time --------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, MuteTimeChoicesSendAutoMuteAndTheReadBlockByteForByte) {
    Open({8, 0x0, 2, 0x1});
    relay.Rewrite(IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Words({0}));
    Tick();
    // Auto-mute off in the driver: " なし" shown, written back once.
    EXPECT_EQ(page->comboBoxMuteTime->SelectedIndex(), 14);
    // Showing the read state goes through the selection handler, which sends it once. Quiet and
    // the cleared log below keep this write out of the steps.
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AUTO_MUTE_MTG), 1u);
    EXPECT_FALSE(page->m_bMute);
    Quiet();
    relay.ClearLog();
    struct Step {
        std::size_t index;
        std::vector<LoggedRequest> sent;
    };
    // The steps build on each other. From " なし" a time needs auto-mute switched on before the
    // block; from one time to another the block is enough; back to " なし" switches auto-mute off
    // and leaves the block alone; repeating it sends nothing; and the next time has to switch
    // auto-mute on again.
    const Step steps[] = {
        {2, {{IOCTL_MSY_SET_AUTO_MUTE_MTG, Word(1)}, {IOCTL_MSY_SET_LEVDET_MTG, FactoryBlockWith(k5Minutes)}}},
        {11, {{IOCTL_MSY_SET_LEVDET_MTG, FactoryBlockWith(k3Hours)}}},
        {14, {{IOCTL_MSY_SET_AUTO_MUTE_MTG, Word(0)}}},
        {14, {}},
        {0, {{IOCTL_MSY_SET_AUTO_MUTE_MTG, Word(1)}, {IOCTL_MSY_SET_LEVDET_MTG, FactoryBlockWith(k1Minute)}}},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.index);
        Choose(step.index, step.sent.size());
        EXPECT_EQ(relay.Log(), step.sent);
        relay.ClearLog();
    }
    // The block's other seven values must come back unchanged as well, since a choice replaces the
    // time alone.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_LEVDET_MTG, {}, 32), FactoryBlockWith(k1Minute));
}

TEST_F(MeetingOldPage, LevelDetectorTimesSelectOnlyWholeTimesOfTheList) {
    struct Case {
        const char* name;
        float time;
        std::int32_t selected;
    };
    // 45000 is a whole time that is missing from the list. The next three are no usable time at
    // all: converting NaN to an integer is undefined in C++, and 1e12 is more than 32 bits can
    // hold, so such values have to be ruled out before any lookup by integer. The last case proves
    // that a good value still selects.
    const Case cases[] = {
        {"45000.0, no entry", 45000.0f, -1},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), -1},
        {"-1", -1.0f, -1},
        {"1e12", 1e12f, -1},
        {"10800000.0", 10800000.0f, 11},
    };
    bool started = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (started) TearDown();
        started = true;
        Open({8, 0x0, 2, 0x1});
        relay.Rewrite(IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Words({1}));
        Bytes block = FactoryBlockWith(0);
        const Bytes time = Word(std::bit_cast<std::uint32_t>(c.time));
        // Overwrites the last four bytes, behind the seven values of four bytes each (7 * 4 = 28).
        std::copy(time.begin(), time.end(), block.begin() + 28);
        relay.Rewrite(IOCTL_MSY_GET_LEVDET_MTG, Reply::Bytes(block));
        Tick();
        Quiet();
        EXPECT_EQ(page->comboBoxMuteTime->SelectedIndex(), c.selected);
        // A selection writes the same block back once; no selection writes nothing.
        const auto log = relay.Log();
        std::vector<LoggedRequest> written;
        // The tick's poll reads are in the same log, so the writes are picked out before
        // comparing.
        for (auto const& r : log)
            if (r.code == IOCTL_MSY_SET_LEVDET_MTG || r.code == IOCTL_MSY_SET_AUTO_MUTE_MTG) written.push_back(r);
        // Auto-mute already reads as on, so a selection writes the block and no auto-mute word.
        if (c.selected < 0) EXPECT_TRUE(written.empty());
        else EXPECT_EQ(written, (std::vector<LoggedRequest>{{IOCTL_MSY_SET_LEVDET_MTG, block}}));
    }
}

TEST_F(MeetingOldPage, ABlockNeverReadIsReadFirstAndAFailedReadSendsNothing) {
    Open({8, 0x0, 2, 0x1});
    relay.Rewrite(IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Words({1}));
    // The read fails during the first tick, so the page has no block to put a new time into and
    // m_bLevDetRead stays false.
    relay.Rewrite(IOCTL_MSY_GET_LEVDET_MTG, Reply::Failure());
    FirstTickThenQuiet();
    EXPECT_FALSE(page->m_bLevDetRead);
    // One request is expected: the read is tried again on demand, and as it fails, no block is
    // written. Sending one anyway would replace the driver's other seven values with something
    // never read.
    Choose(11, 1);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_GET_LEVDET_MTG, {}}}));
    relay.ClearLog();
    relay.ClearRewrites();
    // A different entry is needed, because entry 11 is still selected and choosing it again would
    // raise nothing. Now the read succeeds, so two requests follow in this order: the block is
    // read, then written back with 14400000 ms, four hours.
    Choose(12, 2);
    const std::uint32_t k4Hours = std::bit_cast<std::uint32_t>(14400000.0f);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_GET_LEVDET_MTG, {}}, {IOCTL_MSY_SET_LEVDET_MTG, FactoryBlockWith(k4Hours)}}));
}

// ---- Meeting speaker and microphone ---------------------------------------------------------------------------------

Bytes Field(std::u16string_view text) {
    // Lays the text out as UTF-16 with the low byte first in a field of fixed size: '{' becomes 7B
    // 00. The zeros after a shorter text end it; a text of kEndpointIdUnits characters or more is
    // cut there and gets no end mark from this loop, which the "unterminated braces" case uses.
    Bytes field(kEndpointIdBytes, 0);
    for (std::size_t i = 0; i < text.size() && i < kEndpointIdUnits; ++i) {
        field[2 * i] = static_cast<std::uint8_t>(text[i]);
        field[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return field;
}

// Gives the key the page should send for a list entry, so the expected payload comes from the same
// devices the list was filled with. value() throws if the id yields no key, which ends the test at
// once.
std::u16string KeyOf(IInspectable const& item) {
    // The id is kept in a local because the view passed on the next line points into its
    // characters.
    const hstring id = xaml::try_as<DeviceInformationDisplay>(item)->DeviceInformation().Id();
    return std::u16string(PageEndpointKey(std::u16string_view(id.data(), id.size())).value());
}

TEST_F(MeetingOldPage, DriverEndpointsSelectTheirEntryAndAreSentBackOnce) {
    struct Case {
        const char* name;
        // A function and not fixed bytes, because the first entry's key is known only after the
        // page has been opened and its list filled.
        std::function<Bytes(std::u16string const& firstKey)> answer;
        bool selects;
    };
    // The first four answers must leave the list without a selection: an empty id, a well-formed
    // id that matches no entry, a full field without an end, and an answer of four bytes, far
    // shorter than an endpoint id.
    const Case cases[] = {
        {"zeros", [](auto const&) { return Bytes(kEndpointIdBytes, 0); }, false},
        {"no such endpoint", [](auto const&) { return Field(u"{0.0.0.00000000}.{deadbeef-0000-0000-0000-000000000000}"); }, false},
        {"unterminated braces", [](auto const&) { return Field(std::u16string(kEndpointIdUnits, u'{')); }, false},
        {"short answer", [](auto const&) { return Bytes{'{', 0, '}', 0}; }, false},
        {"the first speaker", [](auto const& key) { return Field(key); }, true},
    };
    bool started = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (started) TearDown();
        started = true;
        Open({8, 0x4, 2, 0x0});
        auto& combo = *page->comboBoxSpeaker;
        // Two entries are the least this test can work with, as the last case switches between the
        // first and the second.
        ASSERT_GE(combo.current_items().size(), 2u);
        const std::u16string first = KeyOf(combo.current_items()[0]);
        // The answer has to be replaced between Open, which supplies the key, and the tick that
        // reads it.
        relay.Rewrite(IOCTL_MSY_GET_DEV_SPK_MTG, Reply::Bytes(c.answer(first)));
        Tick();
        Quiet();
        // The write follows the selection through the UI queue, so it has to be waited for. The
        // other cases have nothing to wait for and are checked as they stand.
        if (c.selects) Settle([this] { return relay.Count(IOCTL_MSY_SET_DEV_SPK_MTG) == 1 && relay.InFlight() == 0; });
        EXPECT_EQ(combo.SelectedIndex(), c.selects ? 0 : -1);
        EXPECT_EQ(relay.Count(IOCTL_MSY_SET_DEV_SPK_MTG), c.selects ? 1u : 0u);
        EXPECT_EQ(relay.Count(IOCTL_MSY_SET_DEV_MIC_MTG), 0u) << "the microphone answer is the driver's zeros";
        if (!c.selects) continue;
        for (auto const& r : relay.Log())
            if (r.code == IOCTL_MSY_SET_DEV_SPK_MTG) EXPECT_EQ(r.payload, Field(first));
        // Re-choosing the selected entry raises nothing; another entry is sent; without the
        // device-choice bit nothing is.
        relay.ClearLog();
        combo.SelectedIndex(0);
        SettleSent(0);
        EXPECT_TRUE(relay.Log().empty());
        combo.SelectedIndex(1);
        SettleSent(1);
        EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_SPK_MTG, Field(KeyOf(combo.current_items()[1]))}}));
        relay.ClearLog();
        // The device-choice bit is taken away with the list still filled, so the next selection
        // changes the box but must send nothing.
        page->m_uFunction = 0;
        combo.SelectedIndex(0);
        SettleSent(0);
        EXPECT_TRUE(relay.Log().empty());
    }
}

// ---- Layout ----------------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, RowOffsetsAndBackgroundHeightFollowTheWords) {
    struct Case {
        const char* name;
        std::int32_t gen, mic;
        std::uint32_t function;
        // No value means the handler must leave all five transforms alone, which is different from
        // setting them to 0.
        std::optional<std::array<double, 5>> offsets;  // auto-exit texts and switch, room-correction text and switch
        double height;                                 // of a 1700 x 900 window
    };
    // At this window size the height rises to 1370 for function 5 with microphone generation 2,
    // where the device lists are shown. Function 4 with microphone generation 1 stays at 678, so
    // the device-choice bit has no effect on the layout there.
    const Case cases[] = {
        {"gen 8, function 0, mic 0", 8, 0, 0, std::array<double, 5>{-200, -200, -206, -58, -67}, 678},
        {"gen 8, function 1, mic 1", 8, 1, 1, std::array<double, 5>{-127, -127, -136, -58, -67}, 678},
        {"gen 8, function 1, mic 2", 8, 2, 1, std::array<double, 5>{-99, -99, -96, -50, -50}, 678},
        {"gen 9, function 1, mic 2", 9, 2, 1, std::array<double, 5>{-99, -99, -96, -50, -50}, 678},
        {"gen 7, function 0, mic 0", 7, 0, 0, std::nullopt, 678},
        {"gen 8, function 5, mic 2", 8, 2, 5, std::nullopt, 1370},
        {"gen 8, function 4, mic 1", 8, 1, 4, std::nullopt, 678},
    };
    Open({8, 0x0, 0, 0x0});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<xaml::TranslateTransform> transforms[] = {
            page->AutoTermText1TranslateTransform, page->AutoTermText2TranslateTransform, page->AutoTermSwtichTranslateTransform,
            page->RcTextTranslateTransform, page->RcSwtichTranslateTransform};
        // X = 7 is a marker: rows with offsets set X to 0, so a 7 left afterwards proves the
        // transform was not touched. Y alone could not tell "not written" from "written as 0".
        for (auto const& t : transforms) t->X(7), t->Y(0);
        page->m_DrvGen = c.gen;
        page->m_MicGen = c.mic;
        page->m_uFunction = c.function;
        // The handler is called directly, so each case gets the same 1700 x 900 window without a
        // real resize.
        page->Page_SizeChanged(nullptr, xaml::SizeChangedEventArgs({}, {1700, 900}));
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_DOUBLE_EQ(transforms[i]->Y(), c.offsets ? (*c.offsets)[i] : 0.0) << i;
            EXPECT_DOUBLE_EQ(transforms[i]->X(), c.offsets ? 0.0 : 7.0) << i;
        }
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Width(), 1700);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Height(), c.height);
        EXPECT_EQ(page->comboBoxSpeaker->Visibility() == xaml::Visibility::Visible, c.height == 1370);
    }
}

TEST_F(MeetingOldPage, GenerationNineHidesAutoExitAndSendsItOffFromTheSecondEntryOnce) {
    Open({9, 0x0, 2, 0x0});
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AUTO_EXIT_MTG), 0u) << "no channel yet at the first entry";
    EXPECT_FALSE(Visible("mtg_auto_term_switch"));
    EXPECT_FALSE(page->mtg_auto_term_switch->IsChecked() == true);
    EXPECT_TRUE(Visible("label_srnd_bgm"));
    EXPECT_FALSE(Visible("label_mtg_personal"));
    Tick();
    // A plain page is registered to have somewhere to go; leaving and coming back is what makes
    // the second entry.
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    Settle(nullptr);
    relay.ClearLog();
    // The cached object must come back. A new page would count this as its first entry, and the
    // request expected below would not be sent.
    EXPECT_EQ(Show<MainPage_MTGOld>(), page);
    SettleSent(1);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_AUTO_EXIT_MTG, Word(0)}}));
    EXPECT_FALSE(page->mtg_auto_term_switch->IsChecked() == true);

    // Generation 8 as the counterpart: the switch stays visible, and neither the entry nor a tick
    // sends the automatic-end word.
    TearDown();
    Open({8, 0x0, 2, 0x0});
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AUTO_EXIT_MTG), 0u);
    EXPECT_TRUE(Visible("mtg_auto_term_switch"));
}

// ---- Images ------------------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, DrawingTableShowsTheWantedLayers) {
    struct Case {
        const char* name;
        // Changes the common starting state set in the loop, so a case names just what differs
        // from "meeting on, Personal, no headphones".
        std::function<void(MainPage_MTGOld&)> set;
        std::vector<std::string> shown, hidden;
    };
    // Stored 3 lights the same button as Multi without room correction, and a stored value outside
    // the four modes lights none. The headphone capability by itself shows the headphone button
    // disabled; with headphones present the button is on and Personal and Multi are drawn disabled
    // instead. In the surround case the same mode lights the surround layers and hides the meeting
    // ones.
    const Case cases[] = {
        {"Personal on", [](auto& p) { p.m_LockedRegAllParams({ePersonal}); },
         {"btn_mtg_personal_on", "btn_mtg_multi_off", "btn_mtg_off_off", "btn_tab_mtg_pon_on", "img_name_mtg_parsonal_on"},
         {"btn_mtg_personal_off", "btn_mtg_multi_on", "btn_mtg_off_on", "btn_srnd_bgm_on"}},
        {"stored 3", [](auto& p) { p.m_LockedRegAllParams({eMultiRC}); },
         {"btn_mtg_multi_on", "btn_mtg_personal_off", "btn_mtg_off_off"}, {"btn_mtg_personal_on", "btn_mtg_multi_off"}},
        {"stored 5: no button active", [](auto& p) { p.m_LockedRegAllParams({5}); },
         {"btn_mtg_personal_off", "btn_mtg_multi_off", "btn_mtg_off_off"}, {"btn_mtg_personal_on", "btn_mtg_multi_on"}},
        {"headphones with the capability",
         [](auto& p) {
             p.m_uFunction = ENABLE_REN_ADV;
             p.m_uHeadphone = HEADPHONE_ON;
         },
         {"btn_mtg_Headphone_on", "btn_mtg_personal_disable", "btn_mtg_multi_disable"},
         {"btn_mtg_personal_off", "btn_mtg_multi_off", "btn_mtg_personal_on"}},
        {"capability without headphones", [](auto& p) { p.m_uFunction = ENABLE_REN_ADV; },
         {"btn_mtg_personal_on", "btn_mtg_Headphone_disable", "btn_mtg_multi_off"}, {"btn_mtg_Headphone_off", "btn_mtg_multi_disable"}},
        {"surround, Multi",
         [](auto& p) {
             p.m_bIsSurroundModeOverMeetingTab = true;
             p.m_LockedRegAllParams({eMulti});
         },
         {"btn_srnd_voice_on", "btn_srnd_bgm_off", "img_name_srnd_voice_on", "btn_tab_srnd_pon_on"},
         {"btn_mtg_multi_on", "btn_mtg_personal_off", "btn_tab_mtg_pon_on", "img_name_mtg_multi_on"}},
        {"meeting off, speaker effect on",
         [](auto& p) {
             p.m_bIsMeetingMode = false;
             p.m_bIsSpOn = true;
         },
         {"btn_mtg_off_on", "btn_mtg_personal_off", "btn_tab_speaker_pon_off", "btn_tab_mtg_poff_on", "btn_tab_headphone_poff_off"},
         {"btn_mtg_off_off", "btn_tab_speaker_poff_off", "btn_tab_mtg_pon_on"}},
    };
    Open({8, 0x0, 2, 0x0});
    FirstTickThenQuiet();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is reset in full before each case, because the page is shared and leftovers of
        // the case before would change the layers.
        page->m_bIsMeetingMode = true;
        page->m_bIsSurroundModeOverMeetingTab = false;
        page->m_uFunction = 0;
        page->m_uHeadphone = HEADPHONE_OFF;
        page->m_bIsSpOn = page->m_bIsHpOn = false;
        page->m_HighlightControl = eNon;
        page->m_LockedRegAllParams({ePersonal});
        c.set(*page);
        // Assigning the fields draws nothing, so this call brings the images in line with them.
        page->ChangePowerButtonEnabled(page->m_bIsMeetingMode);
        for (auto const& name : c.shown) EXPECT_TRUE(Visible(name)) << name;
        for (auto const& name : c.hidden) EXPECT_FALSE(Visible(name)) << name;
    }
    // Both highlight states draw the same layers.
    page->SwitchImages(eMultiBtn, eOnHl);
    // The result is kept now, because the next calls redraw the same button. The switch to eOff in
    // between removes the highlight, so the second check cannot pass on what the first one left
    // behind.
    const bool onHl = Visible("btn_mtg_multi_hilight") && !Visible("btn_mtg_multi_on") && !Visible("btn_mtg_multi_off");
    page->SwitchImages(eMultiBtn, eOff);
    page->SwitchImages(eMultiBtn, eOffHl);
    EXPECT_TRUE(onHl && Visible("btn_mtg_multi_hilight") && !Visible("btn_mtg_multi_on") && !Visible("btn_mtg_multi_off"));
}

// ---- Tabs ----------------------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, ATabToAPageThatCannotBeShownKeepsThePageWithItsButtonsDisabled) {
    Open({8, 0x0, 2, 0x0});
    Tick();
    ASSERT_TRUE(ModeButtonsEnabled());
    // The test needs a tab whose page cannot be found. Where the speaker page is registered the
    // navigation would succeed, so there is nothing to check.
    if (kit::FindPage(hstring(MainPage_MTGOld::kSpeakerPage))) GTEST_SKIP() << "the speaker page is registered";
    ASSERT_TRUE(Click("ToSpBtn"));
    EXPECT_EQ(xaml::try_as<MainPage_MTGOld>(frame->Content()), page);
    // The tab click disables the mode buttons, and the failed navigation does not bring them back;
    // the page remains the frame's content without an unhandled error.
    EXPECT_FALSE(ModeButtonsEnabled());
    EXPECT_TRUE(unhandled.empty());
}

// ---- The rendered page ----------------------------------------------------------------------------------------------------

TEST_F(MeetingOldPage, AfterChoosingThreeHoursThePageShowsTheTimeAndTheDriversMode) {
    // The driver comes up in meeting mode Multi, launched; auto-mute reads on.
    Open({8, 0x3, 2, 0x1}, true, [] {
        // Both words are written to each render endpoint of the simulated notebook, so the start
        // state does not depend on which one is read.
        for (auto const& endpoint : sim::codec_notebook_effect_endpoints(eRender)) {
            for (auto const& [key, value] : {std::pair{PKEY_MSY_MTGSP_Mode, DWORD{1}}, std::pair{PKEY_MSY_LaunchedMeeting, DWORD{1}}}) {
                PROPVARIANT pv;
                PropVariantInit(&pv);
                pv.vt = VT_UI4;
                pv.ulVal = value;
                // An ASSERT inside a lambda leaves the lambda, not the test. If a write fails, the
                // test records it and goes on, and the meeting-mode check after the ticks then
                // stops it.
                ASSERT_EQ(win32::audio::write_effect(endpoint, key, pv, true), S_OK);
            }
        }
    });
    relay.Rewrite(IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Words({1}));
    Tick();
    Tick();
    ASSERT_TRUE(page->m_bIsMeetingMode);
    Quiet();
    relay.ClearLog();
    // One request is enough: auto-mute already reads as on and the ticks have read the block, so
    // neither an auto-mute word nor another read is due.
    Choose(11, 1);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_LEVDET_MTG, FactoryBlockWith(k3Hours)}}));
    EXPECT_EQ(Direct(IOCTL_MSY_GET_LEVDET_MTG, {}, 32), FactoryBlockWith(k3Hours));
    const std::string tree = Tree();
    SaveTree("three_hours");
    const fs::path png = SavePng("three_hours");
    // Cuts the rest of an element's line out of the tree text. The spaces on both sides keep a
    // name from matching inside a longer one, and a name that is missing gives an empty string.
    auto line = [&](std::string const& name) {
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    EXPECT_NE(line("comboBoxMuteTime").find("selected=\" 3 時間\""), std::string::npos) << line("comboBoxMuteTime");
    EXPECT_EQ(line("btn_mtg_multi_on").find("Collapsed"), std::string::npos) << line("btn_mtg_multi_on");
    EXPECT_NE(line("btn_mtg_personal_on").find("Collapsed"), std::string::npos) << line("btn_mtg_personal_on");
    const auto box = page->btn_mtg_multi_on->window_box();
    const auto picture = xaml::Picture::read_png(png);
    // Samples the saved picture in the middle of the button, four pixels above its lower edge.
    // This checks the drawn result, where the tree checks above cover just the state of the
    // layers.
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height - 4)), 0xFF2E9E5Bu);
    // The combo box draws the chosen time: its text area has ink, which goes with the selection.
    const auto combo = page->comboBoxMuteTime->window_box();
    // The left half of the box, moved in by four pixels at the top, left and bottom so that the
    // border does not count as ink. The background colour is sampled three pixels below the top
    // edge, just above this area.
    const xaml::Rect text{combo.X + 4, combo.Y + 4, combo.Width / 2, combo.Height - 8};
    const std::uint32_t face = picture.pixel(static_cast<int>(combo.X + combo.Width / 2), static_cast<int>(combo.Y + 3));
    const int chosenInk = picture.ink(text, face);
    EXPECT_GT(chosenInk, 20) << "no text drawn in the mute-time list";
    page->comboBoxMuteTime->SelectedIndex(-1);
    Settle(nullptr);
    // Draws the page afresh with nothing selected. If the first count was 200, fewer than 50 may
    // remain, which shows that most of the ink was the chosen text and not part of the box itself.
    EXPECT_LT(Render().ink(text, face), chosenInk / 4);
}

}  // namespace
}  // namespace meeting_old_test
