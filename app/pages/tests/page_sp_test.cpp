// The speaker and headphone pages' bodies against the real driver: the first tick by
// capability words, the speaker writes, headphone following, the effect's availability backup,
// the headphone page's writes, bad replies, and the rendered speaker page.
#include <algorithm>
#include <sstream>

#include "effect_pages_fixture.h"
#include "sim/audio.h"
#include "xaml/render.h"

namespace page_sp_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace effect_pages_fixture;
namespace fs = std::filesystem;

// Shared helpers for the tests below. The pages, the hosted clock and the relay come from the base
// fixture. The helpers that use ASSERT macros return void because those macros leave with a plain
// return, and that return ends only the helper, not the calling test.
class PageSp : public EffectPages {
protected:
    // The speaker page past its first tick with its effect on.
    void OpenSpOn(Capabilities words = {}) {
        // The first tick reads the driver's record, so the power switch shows the driver's state
        // before the check below decides whether a click is needed. A click toggles, so clicking a
        // switch that is already on would turn the effect off.
        OpenSp(words);
        Tick();
        if (sp->PowerChkbx->IsChecked() != true) {
            ASSERT_TRUE(Click("PowerChkbx"));
            SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
        }
        Tick();
        // Tests that use this helper count requests from zero, so the opening reads and the
        // possible power write are dropped here.
        relay.ClearLog();
    }
    // The speaker page past its first ticks with the driver's launched word answered as 1 (until
    // the rewrites are cleared) and the effect's switch off.
    void OpenSpInMeeting() {
        OpenSp();
        // The rewrite goes in before the first tick, so that tick already sees the meeting. It
        // stays in force after this helper returns, and the test has to clear it to let the driver
        // answer for itself.
        relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
        Tick();
        Tick();
        // The switch ends up off, so that the test's own click on it is a switch-on. With the
        // effect left on, that click would switch it off instead.
        if (sp->PowerChkbx->IsChecked() == true) {
            ASSERT_TRUE(Click("PowerChkbx"));
            Settle(tickOver);
            Tick();
        }
    }
    // Clicks `name`, holds the relay until `running` tells that the first click's request waits in
    // it, clicks again, then lets the requests through; false when a click did not land.
    bool ClickTwiceWhileTheFirstWaits(std::string const& name, std::function<bool()> running) {
        // The relay must hold before the first click. Otherwise the request could be answered at
        // once, and the second click would meet an idle page.
        relay.Hold(true);
        bool clicked = Click(name);
        if (clicked) Settle([&] { return relay.InFlight() > 0 && running(); });
        // The short circuit skips the second click when the first did not land. The hold is still
        // released on the next line in either case, so no request stays stuck in the relay.
        clicked = clicked && Click(name);
        relay.Hold(false);
        return clicked;
    }
    // Judges by the text of the element's own line: an element without a line counts as not shown,
    // and so does one whose line contains the word Collapsed.
    bool Shown(std::string const& name) const {
        const std::string line = Line(name);
        return !line.empty() && line.find("Collapsed") == std::string::npos;
    }
    // Runs the simulator's audio command inside the test process. A result other than 0 fails with
    // the command's error text, so a mistyped device or verb does not pass for a page that failed
    // to react.
    void Audio(std::vector<std::string> args) {
        std::ostringstream out, err;
        ASSERT_EQ(sim::run_audio(args, out, err), 0) << err.str();
    }
    // The meeting requests among everything the page sent, with their word.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> MeetingRequests(std::vector<LoggedRequest> const& log) {
        // The launched word belongs to the list even though the tables below do not expect it. An
        // unexpected write of it therefore shows up as an extra pair and fails the comparison.
        static const std::uint32_t meeting[] = {IOCTL_MSY_SET_KEYCANSEL_MTG, IOCTL_MSY_SET_AUTO_MUTE_MTG, IOCTL_MSY_SET_BEAMFORMING_MTG,
                                                IOCTL_MSY_SET_AISPEECHENHANCE_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG,
                                                IOCTL_MSY_SET_2ndLAUNCHED_MTG, IOCTL_MSY_SET_LAUNCHED_MTG};
        // The log is walked from front to back, so the pairs keep the order of sending, and the
        // callers compare that order as well as the words.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (auto const& r : log)
            if (std::find(std::begin(meeting), std::end(meeting), r.code) != std::end(meeting))
                out.emplace_back(r.code, WordAt(r.payload, 0));
        return out;
    }
};

// ---- The first tick by capability words ----------------------------------------------------------------

struct GenerationCase {
    const char* name;
    // The words the simulated driver is opened with. An empty initializer keeps the defaults of
    // Capabilities, which the cases named factory use.
    Capabilities words;
    // The exact reads expected at the start of the first tick, in order. The page chooses them
    // from the answers, so this list differs between generations even where the other words are
    // equal.
    std::vector<std::uint32_t> firstReads;  // before the speaker record
    const char* state;
    bool meetingTab, surroundOverMeetingTab;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of a dump of the struct's bytes. It has to stay in the same namespace as the struct.
void PrintTo(GenerationCase const& c, std::ostream* os) { *os << c.name; }

class PageSpGeneration : public PageSp, public ::testing::WithParamInterface<GenerationCase> {};

// Opens the page with one set of words, then checks which words the first tick asked for, what the
// page made of them, and that the second tick does not ask again.
TEST_P(PageSpGeneration, TheFirstTickReadsTheWordsAndShowsTheirFeatures) {
    const auto& c = GetParam();
    OpenSp(c.words);
    // Requests made while opening are dropped, so that index 0 of the log is the first request of
    // the tick.
    relay.ClearLog();
    Tick();
    const auto codes = relay.Codes();
    // Strictly greater, because the element just after the prefix is read below. For gen6 the
    // prefix has one entry, so at least two codes are needed and codes[1] must be the speaker
    // record.
    ASSERT_GT(codes.size(), c.firstReads.size());
    EXPECT_EQ(std::vector<std::uint32_t>(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(c.firstReads.size())), c.firstReads);
    EXPECT_EQ(codes[c.firstReads.size()], IOCTL_MSY_GET_ALL_SP);
    EXPECT_NE(Line("ApplicationViewStates").find(std::string("state=") + c.state + ""), std::string::npos) << Line("ApplicationViewStates");
    EXPECT_EQ(Shown("btn_tab_mtg"), c.meetingTab);
    EXPECT_EQ(Enabled("ToMtgBtn"), c.meetingTab);
    EXPECT_EQ(sp->m_bIsSurroundModeOverMeetingTab, c.surroundOverMeetingTab);
    // The bound is generation 7: gen6 expects the flag off, gen7 expects it on.
    EXPECT_EQ(sp->m_bIsSsoOn, c.words.generation >= 7);
    // The next tick reads no word again.
    relay.ClearLog();
    Tick();
    // If a capability word were read again it would come before the record, as in the first tick,
    // so the front of the log is enough to tell.
    EXPECT_EQ(relay.Codes().front(), IOCTL_MSY_GET_ALL_SP);
    EXPECT_TRUE(unhandled.empty());
}

// Short names that keep the read lists of the table below on one line each.
constexpr std::uint32_t kGen = IOCTL_MSY_GET_SYDRV_GENERATION, kMicGen = IOCTL_MSY_GET_GENERATION_MIC,
                        kFunction = IOCTL_MSY_GET_FUNCTION, kFunctionMic = IOCTL_MSY_GET_FUNCTION_MIC;
INSTANTIATE_TEST_SUITE_P(PageSp, PageSpGeneration,
                         ::testing::Values(GenerationCase{"gen6", {6, 0xA, 0, 0}, {kGen}, "HalfScreenSSOHide", false, false},
                                           GenerationCase{"gen7", {7, 0xA, 2, 0xF}, {kGen, kFunctionMic}, "HalfScreen", false, false},
                                           GenerationCase{"gen8NoMicWords", {8, 0xA, 0, 0}, {kGen, kMicGen, kFunction}, "HalfScreen", false, false},
                                           GenerationCase{"factory", {}, {kGen, kMicGen, kFunction, kFunctionMic}, "HalfScreen", true, false},
                                           // Generation 9 reads no microphone words, as the driver's tool did.
                                           GenerationCase{"gen9", {9, 0xA, 2, 0xF}, {kGen}, "HalfScreen", true, true},
                                           GenerationCase{"gen10", {10, 0xA, 2, 0xF}, {kGen, kMicGen, kFunction, kFunctionMic}, "HalfScreen", true, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Speaker writes ------------------------------------------------------------------------------------

TEST_F(PageSp, AModeClickWritesTheRecordWithItsFadeAndTheSameModeWritesNothing) {
    // The record has 17 words when read (68 bytes): word 0 is the mode, words 1 to 15 hold three
    // levels for each of the five modes, and word 16 is the power. A write appends a fade word at
    // index 17, which makes 18 words or 72 bytes.
    OpenSpOn();
    ASSERT_TRUE(Click("TvRbtn"));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    auto writes = Sent(IOCTL_MSY_SET_ALL_SP);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].payload.size(), 72u);
    EXPECT_EQ(WordAt(writes[0].payload, 0), eTv);
    EXPECT_EQ(WordAt(writes[0].payload, 16), 1u) << "the power word";
    EXPECT_EQ(WordAt(writes[0].payload, 17), 2u) << "the fade of a mode change";
    // Direct asks the driver itself and not the page, so this shows that the write was taken and
    // not merely sent.
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 0), eTv);
    relay.ClearLog();
    ASSERT_TRUE(Click("TvRbtn"));
    // There is no write to wait for here, so the test waits for the click's work to end and adds
    // one tick. An unwanted write would be in the log by then.
    Settle(tickOver);
    Tick();
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_SP).empty());
}

// Covers a race: the poll has read the old mode, the user clicks another one, and only then does
// the old answer arrive. The click must win, both in the driver and on the buttons.
TEST_F(PageSp, AModeClickedWhileAReadOfAChangedRecordRunsStaysChecked) {
    OpenSpOn();
    // The driver's record changed behind the page (a level of Music's), so that the poll's next
    // read shows a record: the old mode's button checked.
    auto record = Direct(IOCTL_MSY_GET_ALL_SP, {}, 68);
    // The size is checked before the byte at a computed offset is changed, because a short answer
    // would put that offset outside the vector.
    ASSERT_EQ(record.size(), 68u);
    ASSERT_EQ(WordAt(record, 0), eMusic);
    // Music is mode 0, so its levels start at word 1. The byte offset is the word index times 4,
    // and only the low byte is set because words are little-endian. A level of 3 becomes 4 and any
    // other becomes 3, so the record always differs from the one shown.
    record[(1 + eADV) * 4] = static_cast<std::uint8_t>(WordAt(record, 1 + eADV) == 3 ? 4 : 3);
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Bytes(record));
    // TV is clicked while the tick's read waits in the relay; its body runs once the read is shown.
    relay.ClearLog();
    // The order matters: hold first, then advance the clock by one poll interval, then wait until
    // the read is caught. A click before that point would not overlap the read.
    relay.Hold(true);
    hosted.ui.advance(SettingsPageBase::kPollInterval);
    Settle([&] { return relay.Held() == 1; });
    // Exactly one request, the record read, is outstanding. Anything else in the log would mean
    // that the click below overlaps some other step of the tick.
    ASSERT_EQ(relay.Codes(), std::vector<std::uint32_t>{IOCTL_MSY_GET_ALL_SP});
    ASSERT_TRUE(Click("TvRbtn"));
    ASSERT_TRUE(Leave("TvRbtn"));
    relay.Hold(false);
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    Settle(tickOver);
    // The rewritten answer still names Music. It has to go before the ticks below, or they would
    // show Music again however well the click was kept.
    relay.ClearRewrites();
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 0), eTv);
    Tick();
    Tick();
    EXPECT_EQ(sp->TvRbtn->IsChecked(), true);
    EXPECT_EQ(sp->MusicRbtn->IsChecked(), false);
    EXPECT_TRUE(Shown("btn_tv_on"));
    EXPECT_TRUE(Shown("btn_music_off"));
}

TEST_F(PageSp, LevelsTheDriverChangedMoveTheSlidersAndAreNotWrittenBack) {
    OpenSpOn();
    const auto record = Direct(IOCTL_MSY_GET_ALL_SP, {}, 68);
    ASSERT_EQ(record.size(), 68u);
    const std::uint32_t mode = WordAt(record, 0);
    ASSERT_LT(mode, eAudioModeEnd);
    // Levels of a mode start at word 1 + 3 * mode, so mode 2 has words 7 to 9. The new level is 3
    // if the old one is 2, otherwise 2, so the slider has to move.
    const std::uint32_t moved = WordAt(record, 1 + 3 * mode + eCLV) == 2 ? 3 : 2;
    auto changed = record;
    changed[(1 + 3 * mode + eCLV) * 4] = static_cast<std::uint8_t>(moved);
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Bytes(changed));
    Tick();
    Tick();
    EXPECT_EQ(sp->ClvSlider->Value(), moved);
    EXPECT_EQ(sp->m_LockedRegAllParams().Level(mode)->CLV, moved);
    // Moving a slider from code can raise the same change event as a drag. If the page took that
    // for user input, it would send the driver's own levels back to it, and such a write would
    // appear here.
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_SP).empty());
    // The refresh must leave all three flags true. A flag left false after it would fail here.
    EXPECT_TRUE(sp->m_bApplyAdv && sp->m_bApplyClv && sp->m_bApplyS3d);
}

TEST_F(PageSp, AResetClickedAgainWhileTheFirstRunsIsNotSent) {
    OpenSpOn();
    // The second click is made only when the first reset is both waiting in the relay and marked
    // Started on the page, since that status is what the page has to notice.
    ASSERT_TRUE(ClickTwiceWhileTheFirstWaits("ResetBtn", [&] { return sp->m_asReset == winrt::Windows::Foundation::AsyncStatus::Started; }));
    SettleSent(IOCTL_MSY_RESET_SP, 1);
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_RESET_SP), 1u);
    EXPECT_EQ(sp->m_asReset, winrt::Windows::Foundation::AsyncStatus::Completed);
    // Once it is over, the next click is sent.
    ASSERT_TRUE(Click("ResetBtn"));
    // The log is not cleared between the two parts, so the count is cumulative: one reset from the
    // double click and one from this click.
    SettleSent(IOCTL_MSY_RESET_SP, 2);
    EXPECT_EQ(relay.Count(IOCTL_MSY_RESET_SP), 2u);
}

// ---- Availability of the effect ---------------------------------------------------------------------------

TEST_F(PageSp, TheEffectTurnedUnavailableIsSwitchedOffAndRestoredWhenItReturns) {
    OpenSpOn();
    // Only the answer to the info request is replaced. The driver's own record still says that the
    // effect is on, so a power word of 0 in the next write can come only from the page's reaction.
    relay.Rewrite(IOCTL_MSY_GET_RLTK_INFO, Reply::Words({0, 1}));
    Tick();
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    auto writes = Sent(IOCTL_MSY_SET_ALL_SP);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WordAt(writes[0].payload, 16), 0u);
    // Word 17 is the fade: 1 goes with a power change, while a mode change sends 2.
    EXPECT_EQ(WordAt(writes[0].payload, 17), 1u);
    EXPECT_TRUE(sp->SetBackup);
    // The saved word is the power from before the forced switch-off. Saving after it would store
    // 0, and the effect would stay off once it is available again.
    EXPECT_EQ(sp->Backup_IsPowerOn, 1u);
    EXPECT_FALSE(Enabled("PowerChkbx"));
    // Still unavailable: nothing more is written.
    relay.ClearLog();
    // The backup flag is already set at this tick. If the page reacted to the unavailable state on
    // every tick, a second write would appear, and the backup could be overwritten with 0.
    Tick();
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_SP).empty());
    // Available again: the power the user had comes back.
    relay.ClearRewrites();
    relay.ClearLog();
    Tick();
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    writes = Sent(IOCTL_MSY_SET_ALL_SP);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WordAt(writes[0].payload, 16), 1u);
    EXPECT_FALSE(sp->SetBackup);
    // The write restores the power in the driver, and a further tick lets the page read it back
    // before the switch is checked.
    Tick();
    EXPECT_TRUE(Enabled("PowerChkbx"));
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 16), 1u);
}

// ---- The power switch ----------------------------------------------------------------------------------

TEST_F(PageSp, ThePowerSwitchTakesInputOnceTheVisitsFirstTickHasReadTheDriver) {
    // Leaves the speaker page with the effect on and comes back, to look at the time between the
    // page being shown and its first tick.
    OpenSpOn();
    ASSERT_TRUE(Click("ToHpBtn"));
    ASSERT_TRUE(hp = xaml::try_as<MainPage_HP>(frame->Content()));
    Settle([&] { return hp->m_CreatedDeviceAccessInstance; });
    ASSERT_TRUE(Click("ToSpBtn"));
    // The frame returns the same page object, so the members of the earlier visit are still there.
    // What was known then must not be taken for the driver's present state.
    ASSERT_EQ(xaml::try_as<MainPage_SP>(frame->Content()), sp);
    // Shown again, the page does not know the driver's record yet: nothing that a click would
    // change takes input, and nothing is drawn on.
    EXPECT_FALSE(Click("PowerChkbx"));
    EXPECT_FALSE(Enabled("MusicRbtn"));
    EXPECT_NE(sp->PowerChkbx->IsChecked(), true);
    // Device access has to exist again before a tick can read the record, so the order is wait,
    // then tick, then check the controls.
    Settle([&] { return sp->m_CreatedDeviceAccessInstance; });
    Tick();
    EXPECT_TRUE(Enabled("PowerChkbx"));
    EXPECT_EQ(sp->PowerChkbx->IsChecked(), true) << "the driver's power";
    EXPECT_TRUE(Enabled("MusicRbtn"));
    // A click now sticks.
    ASSERT_TRUE(Click("PowerChkbx"));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    // Two ticks follow, so that the poll has read the record after the write. A page that fell
    // back to an older record would check the switch again here.
    Tick();
    Tick();
    EXPECT_EQ(sp->PowerChkbx->IsChecked(), false);
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 16), 0u);
}

// A read that started before the switch-off can answer after it with the old value 1. The meeting
// flag must stay false whichever of the two answers arrives first.
TEST_F(PageSp, ALaunchedWordReadWhileTheMeetingIsSwitchedOffDoesNotBringItBack) {
    // The driver in a meeting until it takes the switch-off.
    OpenSpInMeeting();
    ASSERT_TRUE(sp->m_bIsMeetingMode);
    relay.ClearLog();
    relay.Hold(true);
    ASSERT_TRUE(Click("PowerChkbx"));
    // Waits until the switch-off has been sent and is the one request held. The read started next
    // is then certain to overlap it.
    Settle([&] { return relay.Held() == 1 && relay.Count(IOCTL_MSY_SET_2ndLAUNCHED_MTG) == 1; });
    // A read of the launched word goes out while the switch-off waits in the driver; its answer,
    // from before the switch-off, comes back in either order with the switch-off's.
    auto read = sp->GetAllParametersMtg();
    // Two held requests mean that the switch-off and the read are both waiting, so the release
    // below lets them race.
    Settle([&] { return relay.Held() == 2; });
    relay.Hold(false);
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    EXPECT_EQ(read.Status(), winrt::Windows::Foundation::AsyncStatus::Completed);
    EXPECT_FALSE(sp->m_bIsMeetingMode);
    // The rewrite would go on answering 1 and report a meeting at the next tick. From here on the
    // driver's own word counts.
    relay.ClearRewrites();
    Tick();
    EXPECT_EQ(sp->PowerChkbx->IsChecked(), true);
    EXPECT_TRUE(Enabled("MusicRbtn"));
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 16), 1u);
}

// ---- Headphone following --------------------------------------------------------------------------------

TEST_F(PageSp, HeadphonesMadeTheDefaultMoveToTheHeadphonePageAndTheirRemovalBack) {
    // Starts on the speaker page with the effect on, and changes the audio devices from outside.
    // The page has to notice at its ticks, since no control is clicked.
    OpenSpOn();
    Audio({"plug", "Audio Jack"});
    Audio({"default", "Audio Jack", "all"});
    Tick();
    Tick();
    hp = xaml::try_as<MainPage_HP>(frame->Content());
    ASSERT_TRUE(hp) << "still on the speaker page";
    EXPECT_EQ(hp->m_uiHeadphonesMode, eHeadphonesModeOn);
    // The new page object has its own device access, which must be ready before its ticks can read
    // anything.
    Settle([&] { return hp->m_CreatedDeviceAccessInstance; });
    Tick();
    Tick();
    EXPECT_TRUE(Shown("btn_tab_headphone_pon_on"));
    SavePng("headphones");
    // Removed after a seen insertion: back to the speaker page.
    Audio({"unplug", "Audio Jack"});
    Tick();
    Tick();
    EXPECT_TRUE(xaml::try_as<MainPage_SP>(frame->Content()));
    EXPECT_TRUE(unhandled.empty());
}

// The opposite case to the one above: the user chose the headphone page by its tab before the plug
// event. The device change must then leave the page where it is, and the same object must still be
// in the frame.
TEST_F(PageSp, TheHeadphonePageReachedByItsTabWhilePluggedStays) {
    OpenSpOn();
    ASSERT_TRUE(Click("ToHpBtn"));
    hp = xaml::try_as<MainPage_HP>(frame->Content());
    ASSERT_TRUE(hp);
    Settle([&] { return hp->m_CreatedDeviceAccessInstance; });
    Audio({"plug", "Audio Jack"});
    Audio({"default", "Audio Jack", "all"});
    Tick();
    Tick();
    Tick();
    EXPECT_EQ(xaml::try_as<MainPage_HP>(frame->Content()), hp);
}

// ---- Bad replies --------------------------------------------------------------------------------------------

struct BadReplyCase {
    const char* name;
    // The request whose answer is replaced by the reply below. The other requests still reach the
    // driver, so a case spoils one answer at a time.
    std::uint32_t code;
    Reply reply;
};
void PrintTo(BadReplyCase const& c, std::ostream* os) { *os << c.name; }

class PageSpBadReply : public PageSp, public ::testing::WithParamInterface<BadReplyCase> {};

// Two ticks run with the spoiled answer and two with the real one. The first pair must raise no
// unhandled error, and the second must bring the page back to the driver's values, which shows
// that the poll did not stop.
TEST_P(PageSpBadReply, TheSpeakerPageFallsBackAndKeepsRunning) {
    OpenSpOn();
    relay.Rewrite(GetParam().code, GetParam().reply);
    Tick();
    Tick();
    relay.ClearRewrites();
    Tick();
    Tick();
    EXPECT_TRUE(unhandled.empty());
    // The page reads the driver's record again.
    const auto record = Direct(IOCTL_MSY_GET_ALL_SP, {}, 68);
    const std::uint32_t mode = WordAt(record, 0);
    // The first level of a mode belongs to the ADV slider, hence the index 1 + 3 * mode without a
    // further offset.
    EXPECT_EQ(sp->AdvSlider->Value(), WordAt(record, 1 + 3 * mode));
    EXPECT_EQ(sp->m_LockedRegAllParams().Mode, mode);
}

TEST_F(PageSp, AModeOutsideTheFiveShowsMusicsLevelsAndWritesNothing) {
    OpenSpOn();
    // Mode 7 is beyond the five valid ones. Each mode has its own triple, 6, 5, 4 for Music and
    // then ones, twos, threes and fours, so the sliders tell whose levels were taken. Using 7 as
    // an index would give word 22 of a record of 17.
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Words({7, 6, 5, 4, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 1}));
    Tick();
    Tick();
    EXPECT_EQ(sp->AdvSlider->Value(), 6);
    EXPECT_EQ(sp->ClvSlider->Value(), 5);
    EXPECT_EQ(sp->S3dSlider->Value(), 4);
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_SP).empty());
    EXPECT_TRUE(unhandled.empty());
}

INSTANTIATE_TEST_SUITE_P(PageSp, PageSpBadReply,
                         ::testing::Values(BadReplyCase{"shortRecord", IOCTL_MSY_GET_ALL_SP, Reply::Bytes({1, 0, 0})},
                                           BadReplyCase{"longRecord", IOCTL_MSY_GET_ALL_SP, Reply::Bytes(std::vector<std::uint8_t>(200, 1))},
                                           BadReplyCase{"recordMissing", IOCTL_MSY_GET_ALL_SP, Reply::Missing()},
                                           BadReplyCase{"recordWrongType", IOCTL_MSY_GET_ALL_SP, Reply::WrongType()},
                                           BadReplyCase{"recordFailure", IOCTL_MSY_GET_ALL_SP, Reply::Failure()},
                                           BadReplyCase{"infoShort", IOCTL_MSY_GET_RLTK_INFO, Reply::Bytes({1})},
                                           BadReplyCase{"infoFailure", IOCTL_MSY_GET_RLTK_INFO, Reply::Failure()},
                                           BadReplyCase{"headphoneModeHuge", IOCTL_MSY_GET_HP_MODE, Reply::Words({0xFFFFFFFF})},
                                           BadReplyCase{"headphoneRecordShort", IOCTL_MSY_GET_ALL_HP, Reply::Bytes({1, 2})}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Meeting switch-off --------------------------------------------------------------------------------------

struct MeetingOffCase {
    const char* name;
    Capabilities words;
    bool headphonePage;
    // The expected requests in order of sending. The last word can depend on the page: with the
    // same capability words, everythingSpeaker ends with 0x10 and everythingHeadphone with 0x20.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;  // code, word
};
void PrintTo(MeetingOffCase const& c, std::ostream* os) { *os << c.name; }

class PageSpMeetingOff : public PageSp, public ::testing::WithParamInterface<MeetingOffCase> {};

// Puts either page into a meeting with its effect off, then clicks the power switch and compares
// the meeting requests with the table.
TEST_P(PageSpMeetingOff, TurningTheEffectOnDuringAMeetingSwitchesTheMeetingOffInOrder) {
    const auto& c = GetParam();
    if (c.headphonePage) OpenHp(c.words);
    else OpenSp(c.words);
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
    Tick();
    Tick();
    const auto power = c.headphonePage ? hp->PowerChkbx : sp->PowerChkbx;
    if (power->IsChecked() == true) {
        ASSERT_TRUE(Click("PowerChkbx"));
        Settle(tickOver);
        Tick();
    }
    // Without this check a page that never noticed the meeting would satisfy the flag test at the
    // end for the wrong reason.
    ASSERT_TRUE(c.headphonePage ? hp->m_bIsMeetingMode : sp->m_bIsMeetingMode);
    // The rewrite has done its work once the page is in meeting mode. The log is cleared as well,
    // so that only requests caused by the next click are compared.
    relay.ClearRewrites();
    relay.ClearLog();
    ASSERT_TRUE(Click("PowerChkbx"));
    // The headphone page writes its ISP record when the driver is in the ISP mode.
    Settle([&] {
        const auto writes = c.headphonePage ? relay.Count(IOCTL_MSY_SET_ALL_HP) + relay.Count(IOCTL_MSY_SET_ALL_ISP) : relay.Count(IOCTL_MSY_SET_ALL_SP);
        // The effect's write alone is not enough to stop waiting. With nothing left in flight, the
        // log holds the answers to everything sent so far, and the comparison does not depend on
        // timing.
        return writes >= 1 && relay.InFlight() == 0;
    });
    EXPECT_EQ(MeetingRequests(relay.Log()), c.requests);
    EXPECT_FALSE(c.headphonePage ? hp->m_bIsMeetingMode : sp->m_bIsMeetingMode);
}

// Short names for the rows of the table below. The launched word has none because no row expects
// it; it is written only when the second launched word fails, which has its own test.
constexpr std::uint32_t kKey = IOCTL_MSY_SET_KEYCANSEL_MTG, kMute = IOCTL_MSY_SET_AUTO_MUTE_MTG,
                        kBeam = IOCTL_MSY_SET_BEAMFORMING_MTG, kAi = IOCTL_MSY_SET_AISPEECHENHANCE_MTG,
                        kAiModel = IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, k2nd = IOCTL_MSY_SET_2ndLAUNCHED_MTG;
// Every speaker function word here keeps bit 3 (no network remote control): without it the
// driver's bring-up retries its remote device every second of the clock while the test runs.
INSTANTIATE_TEST_SUITE_P(PageSp, PageSpMeetingOff,
                         ::testing::Values(MeetingOffCase{"factory", {}, false, {{k2nd, 0}}},
                                           MeetingOffCase{"everythingSpeaker", {8, 0xF, 5, 0xF}, false, {{kKey, 0}, {kMute, 0}, {kAi, 0}, {kAiModel, 0}, {k2nd, 0x10}}},
                                           MeetingOffCase{"beamformingSpeaker", {8, 0xA, 3, 0x7}, false, {{kBeam, 0}, {k2nd, 0}}},
                                           MeetingOffCase{"factoryHeadphone", {}, true, {{k2nd, 0}}},
                                           MeetingOffCase{"secondLaunchedHeadphone", {8, 0xE, 2, 0xF}, true, {{k2nd, 0x20}}},
                                           MeetingOffCase{"everythingHeadphone", {8, 0xF, 5, 0xF}, true, {{kKey, 0}, {kMute, 0}, {kAi, 0}, {kAiModel, 0}, {k2nd, 0x20}}},
                                           MeetingOffCase{"beamformingHeadphone", {8, 0xA, 4, 0x2}, true, {{kBeam, 0}, {k2nd, 0}}}),
                         [](auto const& info) { return std::string(info.param.name); });

// The fallback path: the second launched word is tried first, and when the driver refuses it the
// launched word is written as 0 instead. The effect's own write must still follow, which is what
// the wait below relies on.
TEST_F(PageSp, WhenTheSecondLaunchedWordFailsTheLaunchedWordIsCleared) {
    OpenSpInMeeting();
    relay.ClearRewrites();
    // Set after the earlier rewrites are cleared, because clearing them afterwards would remove
    // this failure too.
    relay.Rewrite(IOCTL_MSY_SET_2ndLAUNCHED_MTG, Reply::Failure());
    relay.ClearLog();
    ASSERT_TRUE(Click("PowerChkbx"));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{k2nd, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 0}};
    EXPECT_EQ(MeetingRequests(relay.Log()), expected);
}

// ---- The headphone page ------------------------------------------------------------------------------------

class PageSpHeadphone : public PageSp {
protected:
    // Adds a counter to the Completed event of three storyboards of the current headphone page. It
    // needs hp, so the page must be open, and it must run before the clicks whose animations are
    // counted. The handlers keep pointers to members of this fixture.
    void Watch() {
        for (auto const& [board, count] : {std::pair{hp->aHp, &hpBegun}, std::pair{hp->aIsp, &ispBegun}, std::pair{hp->aHideIsp, &hideBegun}})
            board->Completed([count](auto const&, auto const&) { ++*count; });
    }
    void OpenHpOn(Capabilities words) {
        OpenHp(words);
        Tick();
        Watch();
        if (hp->PowerChkbx->IsChecked() != true) {
            ASSERT_TRUE(Click("PowerChkbx"));
            // Waits for the work to end and not for one particular request, because the power
            // click writes either the headphone record or the ISP record, depending on the
            // driver's mode.
            Settle(tickOver);
        }
        Tick();
        relay.ClearLog();
    }
    // Raised by the handlers that Watch adds. GoogleTest builds a new fixture for each test, so
    // they start at 0 every time.
    int hpBegun = 0, ispBegun = 0, hideBegun = 0;
};

TEST_F(PageSpHeadphone, BeforeGenerationSixTheIspIsHiddenAndATypeIsARecordWrite) {
    OpenHpOn({5, 0xA, 2, 0xF});
    // Picks the type that is not set now, so that the handler has a real change to write. The same
    // choice is made in the next test.
    const std::uint32_t type = hp->m_LockedRegAllParams().HPType == eType1 ? eType2 : eType1;
    // The factory headphone record stands in the ISP mode, which this generation hides, so the
    // type buttons are drawn off: their handler, as a click would start it.
    if (type == eType1) hp->Type1Rbtn_Click(nullptr, soundry::xaml::RoutedEventArgs{});
    else hp->Type2Rbtn_Click(nullptr, soundry::xaml::RoutedEventArgs{});
    SettleSent(IOCTL_MSY_SET_ALL_HP, 1);
    const auto writes = Sent(IOCTL_MSY_SET_ALL_HP);
    ASSERT_EQ(writes.size(), 1u);
    // The headphone record is one word longer than the speaker's: 18 words when read (72 bytes),
    // with the type at 16 and the power at 17. The fade is appended at 18, which gives 19 words or
    // 76 bytes.
    EXPECT_EQ(writes[0].payload.size(), 76u);
    EXPECT_EQ(WordAt(writes[0].payload, 18), 2u) << "the fade of a type change";
    // The ISP button is hidden here: its handler, as a click would start it.
    hp->IspRbtn_Click(nullptr, soundry::xaml::RoutedEventArgs{});
    Settle(tickOver);
    EXPECT_EQ(hp->m_LockedRegAllParams().HPMode, eIsp);
    // For this generation the hiding animation is the one that runs. The showing one must not
    // complete, the page must not enter its ISP mode, and no headphone mode request may go out.
    EXPECT_NE(hp->aHideIsp->GetCurrentState(), soundry::xaml::ClockState::Stopped);
    EXPECT_EQ(ispBegun, 0);
    EXPECT_FALSE(hp->m_bIsIspMode);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_HP_MODE), 0u);
}

TEST_F(PageSpHeadphone, FromGenerationSixTypeAndIspAreHeadphoneModeWrites) {
    OpenHpOn({});
    const std::uint32_t type = hp->m_LockedRegAllParams().HPType == eType1 ? eType2 : eType1;
    ASSERT_TRUE(Click(type == eType1 ? "Type1Rbtn" : "Type2Rbtn"));
    SettleSent(IOCTL_MSY_SET_HP_MODE, 1);
    // The request carries two words, the headphone mode and the type. The ISP click below changes
    // the first and keeps the type chosen here.
    EXPECT_EQ(Sent(IOCTL_MSY_SET_HP_MODE)[0].payload, Words({eHp, type}));
    ASSERT_TRUE(Click("IspRbtn"));
    SettleSent(IOCTL_MSY_SET_HP_MODE, 2);
    EXPECT_EQ(Sent(IOCTL_MSY_SET_HP_MODE)[1].payload, Words({eIsp, type}));
    EXPECT_TRUE(hp->m_bIsIspMode);
    EXPECT_GE(ispBegun, 1);
    // From this generation on, neither click may fall back to writing the whole record, which is
    // how the older generation changes its type.
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_ALL_HP), 0u);
}

TEST_F(PageSpHeadphone, ASecondHeadphoneResetIsSuppressedASecondIspResetSent) {
    OpenHpOn({});
    ASSERT_TRUE(ClickTwiceWhileTheFirstWaits("ResetBtn", [&] { return hp->m_asReset == winrt::Windows::Foundation::AsyncStatus::Started; }));
    SettleSent(IOCTL_MSY_RESET_HP, 1);
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_RESET_HP), 1u);
    // The page is not in its ISP mode here, so the button is made visible by hand to let the
    // clicks land on it.
    hp->Visibility(soundry::xaml::Visibility::Visible);
    hp->ResetBtn_Isp->Visibility(soundry::xaml::Visibility::Visible);
    // The predicate is always true, so the second click waits only for the first request to be in
    // the relay. No status is tested because this button does not suppress a repeat, and both
    // requests are expected.
    ASSERT_TRUE(ClickTwiceWhileTheFirstWaits("ResetBtn_Isp", [] { return true; }));
    SettleSent(IOCTL_MSY_RESET_ISP, 2);
    EXPECT_EQ(relay.Count(IOCTL_MSY_RESET_ISP), 2u);
}

TEST_F(PageSpHeadphone, TheEffectTurnedUnavailableSavesTheHeadphonePowerAndRestoresIt) {
    OpenHpOn({});
    // In the ISP mode the power would go into the ISP record, and the waits for a headphone record
    // below would not be met.
    ASSERT_FALSE(hp->m_bIsIspMode);
    // The codec reports the headphone output's effect unavailable (selector 1; word 0: no
    // headphones, so the page has nothing to follow).
    relay.Rewrite(IOCTL_MSY_GET_RLTK_INFO, Words({1}), Reply::Words({0, 1}));
    Tick();
    SettleSent(IOCTL_MSY_SET_ALL_HP, 1);
    auto writes = Sent(IOCTL_MSY_SET_ALL_HP);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].payload.size(), 76u);
    EXPECT_EQ(WordAt(writes[0].payload, 17), 0u) << "the power word forced off";
    EXPECT_EQ(WordAt(writes[0].payload, 18), 1u) << "the fade of a power change";
    EXPECT_TRUE(hp->SetBackup);
    EXPECT_EQ(hp->Backup_IsPowerOn, 1u);
    EXPECT_FALSE(Enabled("PowerChkbx"));
    EXPECT_NE(hp->PowerChkbx->IsChecked(), true);
    relay.ClearLog();
    Tick();
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_HP).empty()) << "still unavailable: nothing more";
    // Available again: the saved word goes back.
    relay.ClearRewrites();
    relay.ClearLog();
    Tick();
    SettleSent(IOCTL_MSY_SET_ALL_HP, 1);
    writes = Sent(IOCTL_MSY_SET_ALL_HP);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WordAt(writes[0].payload, 17), 1u);
    EXPECT_FALSE(hp->SetBackup);
    Tick();
    EXPECT_TRUE(Enabled("PowerChkbx"));
    // Read from the driver with 72 bytes, the length without the fade word, so the power is the
    // last word at index 17.
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_HP, {}, 72), 17), 1u);
    EXPECT_TRUE(unhandled.empty());
}

// While a whole-record write holds the semaphore, a poll may still read, but it must not show what
// it read, since that answer can be older than the write. The test takes the semaphore itself in
// place of a write.
TEST_F(PageSpHeadphone, ARecordReadWhileAWriteHoldsItsSemaphoreChangesNoControl) {
    OpenHpOn({});
    const auto before = hp->m_LockedRegAllParams();
    const double adv = hp->AdvSlider->Value();
    ASSERT_LT(before.Mode, eAudioModeEnd);
    // The driver now reports another mode with other levels and the other type.
    // (levels within the sliders' range, other than the one shown)
    const std::uint32_t level = adv == 4 ? 5 : 4;
    // Fills all 18 words with the level, then overwrites the mode, type and power. Words 1 to 15
    // keep it, so whichever mode is shown, its sliders would have to move.
    std::vector<std::uint32_t> words(18, level);
    // The remainder keeps the mode valid: with five modes, 4 is followed by 0. It differs from the
    // present mode in every case.
    words[0] = (before.Mode + 1) % eAudioModeEnd;
    words[16] = before.HPType == eType1 ? eType2 : eType1;
    words[17] = 1;
    std::vector<std::uint8_t> bytes;
    // Each word becomes four little-endian bytes. Writing only the low byte is enough because
    // every value here is below 256.
    for (const auto w : words) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(w), 0, 0, 0});
    relay.Rewrite(IOCTL_MSY_GET_ALL_HP, Reply::Bytes(bytes));
    // A whole-record write is under way: it holds the semaphore.
    auto taken = hp->m_SemaphoreSetAll.WaitAsync();
    Settle(nullptr);
    // Count 0 shows that the wait above took the only slot. With a slot left, the tick would not
    // be blocked and the checks below would test nothing.
    ASSERT_EQ(hp->m_SemaphoreSetAll.CurrentCount(), 0);
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_ALL_HP), 1u) << "the read itself is made";
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_RLTK_INFO), 0u) << "the codec check is skipped";
    EXPECT_EQ(hp->m_LockedRegAllParams(), before);
    EXPECT_EQ(hp->AdvSlider->Value(), adv);
    // A read that did not get the semaphore must not release it. Doing so would raise the count to
    // 1 while the write still runs, and let a second holder in.
    EXPECT_EQ(hp->m_SemaphoreSetAll.CurrentCount(), 0) << "the read released the write's semaphore";
    EXPECT_TRUE(hp->PowerChkbx->IsEnabled());
    // Once the write is over, the next read shows the driver's record.
    hp->m_SemaphoreSetAll.Release();
    Tick();
    EXPECT_EQ(hp->m_LockedRegAllParams().Mode, words[0]);
    EXPECT_EQ(hp->AdvSlider->Value(), level);
    // The slot is free again after a normal read, so the read gave back whatever it took. A count
    // of 0 here would block the next whole-record write.
    EXPECT_EQ(hp->m_SemaphoreSetAll.CurrentCount(), 1);
}

TEST_F(PageSpHeadphone, AModeOutsideTheFiveShowsMusicsLevelsAndWritesNothing) {
    OpenHpOn({});
    // The speaker test's values with one more word: type 0 at index 16 and power 1 at index 17.
    relay.Rewrite(IOCTL_MSY_GET_ALL_HP, Reply::Words({7, 6, 5, 4, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 0, 1}));
    Tick();
    Tick();
    EXPECT_EQ(hp->AdvSlider->Value(), 6);
    EXPECT_EQ(hp->ClvSlider->Value(), 5);
    EXPECT_EQ(hp->S3dSlider->Value(), 4);
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_HP).empty());
    // Mode 7 matches none of the five buttons, so none may be drawn as on, although the sliders
    // take Music's levels.
    for (const char* button : {"btn_music_on", "btn_tv_on", "btn_cinema_on", "btn_live_on", "btn_sports_on"}) EXPECT_FALSE(Visible(button)) << button;
    EXPECT_TRUE(unhandled.empty());
}

class PageSpHeadphoneBadReply : public PageSpHeadphone, public ::testing::WithParamInterface<BadReplyCase> {};

// The same two pairs of ticks as for the speaker page, with two additions: the page must not be
// left because of a bad answer, and the ISP record is checked as well as the headphone record.
TEST_P(PageSpHeadphoneBadReply, TheHeadphonePageFallsBackAndKeepsRunning) {
    OpenHpOn({});
    relay.Rewrite(GetParam().code, GetParam().reply);
    Tick();
    Tick();
    EXPECT_TRUE(xaml::try_as<MainPage_HP>(frame->Content())) << "a bad reply moved the page";
    relay.ClearRewrites();
    Tick();
    Tick();
    EXPECT_TRUE(unhandled.empty());
    // The page reads the driver's records again.
    const auto record = Direct(IOCTL_MSY_GET_ALL_HP, {}, 72);
    const std::uint32_t mode = WordAt(record, 0);
    // The mode is used as an index into the record just below, so it has to be one of the five
    // first.
    ASSERT_LT(mode, eAudioModeEnd);
    EXPECT_EQ(hp->m_LockedRegAllParams().Mode, mode);
    EXPECT_EQ(hp->AdvSlider->Value(), WordAt(record, 1 + 3 * mode));
    EXPECT_EQ(hp->m_LockedRegAllParams().IsPowerOn, WordAt(record, 17));
    // The room size is word 0 of the ISP record, which has 6 words in 24 bytes. The ispRoomHuge
    // case puts 0xFFFFFFFF there, so this also shows that the bad value was replaced.
    EXPECT_EQ(hp->m_LockedRegAllParams().RoomSize, WordAt(Direct(IOCTL_MSY_GET_ALL_ISP, {}, 24), 0));
    EXPECT_TRUE(Enabled("PowerChkbx"));
}

// The speaker record, the info answer and the launched word are included because a bad answer to
// any of them must leave the headphone page working too.
INSTANTIATE_TEST_SUITE_P(PageSp, PageSpHeadphoneBadReply,
                         ::testing::Values(BadReplyCase{"modeShort", IOCTL_MSY_GET_HP_MODE, Reply::Bytes({1})},
                                           BadReplyCase{"modeHuge", IOCTL_MSY_GET_HP_MODE, Reply::Words({0xFFFFFFFF})},
                                           BadReplyCase{"modeFailure", IOCTL_MSY_GET_HP_MODE, Reply::Failure()},
                                           BadReplyCase{"recordShort", IOCTL_MSY_GET_ALL_HP, Reply::Bytes({1, 0, 0})},
                                           BadReplyCase{"recordLong", IOCTL_MSY_GET_ALL_HP, Reply::Bytes(std::vector<std::uint8_t>(300, 0xFF))},
                                           BadReplyCase{"recordMissing", IOCTL_MSY_GET_ALL_HP, Reply::Missing()},
                                           BadReplyCase{"recordWrongType", IOCTL_MSY_GET_ALL_HP, Reply::WrongType()},
                                           BadReplyCase{"recordFailure", IOCTL_MSY_GET_ALL_HP, Reply::Failure()},
                                           BadReplyCase{"ispShort", IOCTL_MSY_GET_ALL_ISP, Reply::Bytes({1, 2, 3, 4, 5})},
                                           BadReplyCase{"ispRoomHuge", IOCTL_MSY_GET_ALL_ISP, Reply::Words({0xFFFFFFFF, 1, 2, 3, 4, 1})},
                                           BadReplyCase{"ispFailure", IOCTL_MSY_GET_ALL_ISP, Reply::Failure()},
                                           BadReplyCase{"infoShort", IOCTL_MSY_GET_RLTK_INFO, Reply::Bytes({1})},
                                           BadReplyCase{"infoFailure", IOCTL_MSY_GET_RLTK_INFO, Reply::Failure()},
                                           BadReplyCase{"speakerRecordShort", IOCTL_MSY_GET_ALL_SP, Reply::Bytes({1, 2})},
                                           BadReplyCase{"speakerRecordFailure", IOCTL_MSY_GET_ALL_SP, Reply::Failure()},
                                           BadReplyCase{"launchedWrongType", IOCTL_MSY_GET_LAUNCHED_MTG, Reply::WrongType()}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- Rendering ------------------------------------------------------------------------------------------------

TEST_F(PageSp, AfterTvAndALevelTheTreeAndThePictureShowThem) {
    OpenSpOn();
    ASSERT_TRUE(Click("TvRbtn"));
    ASSERT_TRUE(Leave("TvRbtn"));
    // The counts in this test are cumulative, as the log is not cleared: the mode click is write
    // 1, and the two drags are writes 2 and 3.
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    // TV's level leaves 5 first, so that 5 is a move.
    ASSERT_TRUE(soundry::xaml::user::drag(sp->AdvSlider, 2));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 2);
    ASSERT_TRUE(soundry::xaml::user::drag(sp->AdvSlider, 5));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 3);
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 1 + 3 * eTv + eADV), 5u);
    Tick();
    SaveTree("tv");
    const fs::path png = SavePng("tv");
    // The leading space makes the match start at a word, so that a text such as unchecked would
    // not pass.
    EXPECT_NE(Line("TvRbtn").find(" checked"), std::string::npos) << Line("TvRbtn");
    EXPECT_NE(Line("AdvSlider").find("value=5"), std::string::npos) << Line("AdvSlider");
    EXPECT_TRUE(Shown("btn_tv_on"));
    EXPECT_TRUE(Shown("btn_music_off"));
    EXPECT_FALSE(Shown("btn_music_on"));
    EXPECT_TRUE(fs::file_size(png) > 0);
    // The picture is sampled at the centre of the button's box in window coordinates. A box at X
    // 100 with a width of 40 is sampled at column 120. This checks the drawn result, while the
    // lines above check only the tree.
    const auto box = sp->btn_tv_on->window_box();
    EXPECT_EQ(soundry::xaml::Picture::read_png(png).pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height / 2)),
              0xFF2E9E5Bu);
}

}  // namespace
}  // namespace page_sp_test
