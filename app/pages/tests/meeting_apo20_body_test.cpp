// The APO20 meeting page against the real driver: the poll's requests per capability set, the
// failure latch and a failing tick, the stored devices, the mode buttons' request sequences, room
// correction in the mode sent, the device choice with its beamforming decision, the bytes of the
// level-detector and endpoint writes, and the page drawn after Personal.
#include <bit>
#include <sstream>

#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_apo20.h"
#include "meeting_apo_fixture.h"
#include "page_harness.h"

namespace meeting_apo20_body_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;

using meeting_apo_fixture::Field;
using meeting_apo_fixture::Join;
using meeting_apo_fixture::Word;

// Puts the APO20 page on the shared meeting fixture and adds the steps these tests repeat. The
// relay between page and driver logs the requests and can swap a reply, so a test compares
// relay.Log() or relay.Codes() with an exact list and reads the page's own fields for the state it
// kept. The usual order is to open the page, let the first tick take the one-time readings, set
// fields by hand, act, settle and then compare.
class PageApo20Page : public meeting_apo_fixture::MeetingApoFixture<MainPage_MTGAPO20> {
protected:
    // The default words are those of the Beamforming poll case, so a page opened without arguments
    // also reads the stored devices and the beamforming state on its first tick. A test that wants
    // none of the beamforming requests passes a microphone word of 0x1 instead.
    std::shared_ptr<MainPage_MTGAPO20> Open(Capabilities words = {8, 0x7, 3, 0x3}) { return OpenPage(words); }
    // Personal clicked after the first tick, the pointer moved off it (its selected look, not its
    // hover look), and the tick that follows.
    void ChoosePersonal() {
        // The one-time readings have to be over before the click, or they would still be
        // overwriting the page's state while the mode starts.
        Tick();
        ASSERT_TRUE(Click("PersonalRbtn"));
        Settle(nullptr);
        ASSERT_TRUE(Leave("PersonalRbtn"));
        // This poll reads the launched flag and the mode back, so the look checked afterwards also
        // agrees with the driver's answer and not just with the click.
        Tick();
    }
    // Searches the combo box's current items in order and returns the first index whose device
    // name contains the part. The index counts in the same list that SelectedIndex uses. Entries
    // that hold no device are passed over, and -1 means no match, so a caller has to rule that out
    // before indexing with the result.
    std::int32_t IndexOfName(std::u16string_view part) const {
        const auto& items = page->comboBoxMic->current_items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (EntryDevice(items[i]) && std::u16string(EntryDevice(items[i]).Name()).find(part) != std::u16string::npos)
                return static_cast<std::int32_t>(i);
        return -1;
    }
};

// ---- The poll ----------------------------------------------------------------------------------------------

struct PollCase {
    // Becomes the last part of the generated test name, so it must be unique within the suite and
    // free of spaces and punctuation.
    const char* label;
    Capabilities caps;
    // The codes expected from the first tick after opening and from the tick after that. The first
    // list is the one-time readings followed by the polled ones; where a page has no one-time
    // readings the two lists are equal.
    std::vector<std::uint32_t> first, later;
};
// Googletest finds this overload when it prints a parameter; without it a failure message would
// show the bytes of the struct.
void PrintTo(PollCase const& c, std::ostream* os) { *os << c.label; }

class PageApo20Poll : public PageApo20Page, public ::testing::WithParamInterface<PollCase> {};

// Compares complete code lists, so an extra, a missing or a reordered read fails the test. The log
// is emptied before each tick, which keeps the requests of opening the page out of the first list
// and those of the first tick out of the second.
TEST_P(PageApo20Poll, FirstAndLaterTicksSendTheirReadsInOrder) {
    const PollCase& c = GetParam();
    Open(c.caps);
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Codes(), c.first);
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Codes(), c.later);
    EXPECT_TRUE(unhandled.empty());
}

// The six reads that all three cases share on every tick. The headphone info and auto-mute reads
// that follow them are written out per case, because the Plain page leaves the headphone info out.
const std::vector<std::uint32_t> kEveryTick = {IOCTL_MSY_GET_ALL_SP, IOCTL_MSY_GET_ALL_HP, IOCTL_MSY_GET_HP_MODE,
                                               IOCTL_MSY_GET_LAUNCHED_MTG, IOCTL_MSY_GET_ALL_SP_MTG, IOCTL_MSY_GET_AUTO_EXIT_MTG};

// The capability words decide which reads happen. With {8, 0x7, 3, 0x3} the first tick sends nine
// one-time reads, the six common ones and two more, 17 in all, and later ticks send 8. With {8,
// 0x3, 2, 0x1} the stored devices, beamforming and the one-time headphone info drop out, which
// leaves five one-time reads and 13 in all. With {8, 0x0, 1, 0x0} there are no one-time reads, so
// both ticks send the same 7.
INSTANTIATE_TEST_SUITE_P(
    PageApo20, PageApo20Poll,
    ::testing::Values(
        PollCase{"Beamforming",
                 {8, 0x7, 3, 0x3},
                 Join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG, IOCTL_MSY_GET_DEV_SPK_MTG, IOCTL_MSY_GET_DEV_MIC_MTG, IOCTL_MSY_GET_AUTO_MUTE_MTG,
                        IOCTL_MSY_GET_LEVDET_MTG, IOCTL_MSY_GET_KEYCANSEL_MTG, IOCTL_MSY_GET_KEYCANSEL_UI_MTG,
                        IOCTL_MSY_GET_BEAMFORMING_MTG, IOCTL_MSY_GET_RLTK_INFO},
                       kEveryTick,
                       {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}})},
        PollCase{"AutoMuteNoDevices",
                 {8, 0x3, 2, 0x1},
                 Join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG, IOCTL_MSY_GET_AUTO_MUTE_MTG, IOCTL_MSY_GET_LEVDET_MTG,
                        IOCTL_MSY_GET_KEYCANSEL_MTG, IOCTL_MSY_GET_KEYCANSEL_UI_MTG},
                       kEveryTick,
                       {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}})},
        PollCase{"Plain", {8, 0x0, 1, 0x0}, Join({kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}})}),
    [](auto const& info) { return std::string(info.param.label); });

// The latch is m_bIsFailed. A tick whose speaker block read fails sets it and disables three
// buttons, and the next tick that gets the block clears it and enables them again without any
// click. The good tick at the start makes sure the failure is what changes the state.
TEST_F(PageApo20Page, AFailingReadDisablesOffPersonalAndMultiUntilTheSpeakerBlockReadsAgain) {
    Open();
    Tick();
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP, Reply::Failure());
    Tick();
    EXPECT_TRUE(page->m_bIsFailed);
    // Joined with "or", so a single button left enabled is enough to fail; the check after the
    // recovery uses "and" to demand all three.
    EXPECT_FALSE(Enabled("PowerOffRbtn") || Enabled("PersonalRbtn") || Enabled("MultiRbtn"));
    EXPECT_TRUE(page->HeadphoneRbtn->IsEnabled()) << "the headphone button is not part of the latch";
    relay.ClearRewrites();
    Tick();
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(Enabled("PowerOffRbtn") && Enabled("PersonalRbtn") && Enabled("MultiRbtn"));
}

// Breaks a tick in the middle by taking away a control it updates, then checks that the error path
// also releases the page's semaphore. A permit lost there would leave every later mode click
// waiting, and no launch request would appear.
TEST_F(PageApo20Page, AFailingTickGivesTheSemaphoreBackSoTheNextClickRuns) {
    Open();
    Tick();
    auto kept = page->mtg_RoomCorrection_switch;
    page->mtg_RoomCorrection_switch = nullptr;  // the tick's control update fails
    // The wait ends once the latch is set and the relay has no request in flight, so the control
    // is not put back while the failing tick is still talking to the driver.
    Tick([&] { return page->m_bIsFailed && relay.InFlight() == 0; });
    EXPECT_TRUE(page->m_bIsFailed) << "the failing tick disabled the page";
    page->mtg_RoomCorrection_switch = kept;
    relay.ClearLog();
    // Called directly because the latch has disabled the button, and a pointer click on a disabled
    // button would not reach the handler.
    page->PersonalRbtn_Click();
    Settle(nullptr);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_LAUNCHED_MTG), 1u) << "the click was not kept waiting";
}

// ---- Bad replies ----------------------------------------------------------------------------------------------

TEST_F(PageApo20Page, BadRepliesTakeTheirFallbackAndTheNextGoodTickRecovers) {
    struct Case {
        const char* label;
        std::uint32_t code;
        Reply reply;
        bool firstTick;  // a one-time reading
        // The state of m_bIsFailed when the tick is over, not during it: a latch set by a one-time
        // reading can already be cleared by the speaker block read that comes later in the same
        // tick.
        bool latch;
    };
    // The two headphone rows show the line between a strange value and a broken answer. {5, 0} has
    // the full length, so it is read and counts as unplugged without the latch, while a single
    // byte cannot be read as the answer and latches.
    const Case cases[] = {
        {"speaker block short", IOCTL_MSY_GET_ALL_SP, Reply::Words({1}), false, true},
        {"headphones neither 0 nor 1", IOCTL_MSY_GET_RLTK_INFO, Reply::Words({5, 0}), false, false},
        {"headphones short", IOCTL_MSY_GET_RLTK_INFO, Reply::Bytes({1}), false, true},
        {"beamforming fails", IOCTL_MSY_GET_BEAMFORMING_MTG, Reply::Failure(), true, false},
        {"stored speaker without its closing brace", IOCTL_MSY_GET_DEV_SPK_MTG, Reply::Bytes(Field(u"{0.0.0.00000000}.{abc")), true, false},
        {"stored speaker of one byte", IOCTL_MSY_GET_DEV_SPK_MTG, Reply::Bytes({0x7B}), true, false},
    };
    Open();
    Tick();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case as plugged in, so an off reading afterwards must come from this case's
        // answer.
        page->m_uHeadphone = HEADPHONE_ON;
        relay.Rewrite(c.code, c.reply);
        // Makes the tick repeat the one-time readings; without it the rewritten stored-speaker and
        // beamforming replies would never be asked for.
        page->m_bIsFirstCall = c.firstTick;
        Tick();
        EXPECT_EQ(page->m_bIsFailed, c.latch);
        if (c.code == IOCTL_MSY_GET_RLTK_INFO && !c.latch) EXPECT_EQ(page->m_uHeadphone, HEADPHONE_OFF);
        EXPECT_FALSE(page->m_IsTimerCalled) << "the poll goes on";
        EXPECT_EQ(page->m_SemaphoreUI.CurrentCount(), 1u) << "the tick gave the semaphore back";
        // With the rewrites gone the next tick gets the driver's own answers and has to end
        // unlatched, so every case also proves the recovery and starts the next one from a good
        // state.
        relay.ClearRewrites();
        Tick();
        EXPECT_FALSE(page->m_bIsFailed);
    }
    // A short beamforming answer latches (within a first tick the speaker block read after it
    // clears the latch again).
    relay.Rewrite(IOCTL_MSY_GET_BEAMFORMING_MTG, Reply::Bytes({1, 0}));
    Run(page->GetBeamformingMtg());
    EXPECT_TRUE(page->m_bIsFailed);
    relay.ClearRewrites();
    Tick();
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(unhandled.empty());
}

// Goes into Personal first, so there is a chosen look that has to disappear. The modes 4, 7 and
// 0xFFFFFFFF are then stored without clamping while both buttons are drawn unchosen. When the
// rewrite is dropped, the driver still holds the personal mode of the click, and the next tick
// selects that button again.
TEST_F(PageApo20Page, AModeBeyondTheButtonsIsStoredWithNoRadioAndNeitherButtonDrawnChosen) {
    Open();
    ChoosePersonal();
    ASSERT_TRUE(Visible("btn_mtg_personal_on"));
    // Both radios are cleared by hand, so a check mark seen after a tick can only have been set by
    // that tick.
    page->PersonalRbtn->IsChecked(false);
    page->MultiRbtn->IsChecked(false);
    for (std::uint32_t mode : {4u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mode);
        relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({mode}));
        Tick();
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, mode) << "kept as it came";
        // IsChecked can also be null, and comparing with true accepts null and false alike as not
        // chosen.
        EXPECT_NE(page->PersonalRbtn->IsChecked(), xaml::NullableBool(true));
        EXPECT_NE(page->MultiRbtn->IsChecked(), xaml::NullableBool(true));
        EXPECT_FALSE(Visible("btn_mtg_personal_on") || Visible("btn_mtg_multi_on")) << "neither drawn chosen";
        EXPECT_FALSE(page->m_bIsFailed);
    }
    relay.ClearRewrites();
    Tick();
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, static_cast<std::uint32_t>(ePersonal));
    EXPECT_EQ(page->PersonalRbtn->IsChecked(), xaml::NullableBool(true));
    EXPECT_TRUE(unhandled.empty());
}

// ---- Stored devices ------------------------------------------------------------------------------------------

TEST_F(PageApo20Page, TheStoredMicrophoneChoosesTheFollowSwitchAndTheEntry) {
    // Runs the stored-microphone reading alone, once per stored value. An answer that does not
    // begin with a brace means the default is followed: the switch is checked, the list disabled
    // and the default's entry selected. An answer with a brace names a fixed device: the switch is
    // off, the list enabled, and the selection moves only if an entry matches.
    Open();
    AfterFirstTick();
    auto& combo = *page->comboBoxMic;
    const auto defaultId = DefaultEndpointId(false);
    const std::int32_t builtIn = IndexOfName(u"マイク配列");
    ASSERT_GE(builtIn, 0);
    const hstring builtInId = EntryDevice(combo.current_items()[builtIn]).Id();
    // The driver stores an endpoint key and not the device ID of the list entry, so the ID is
    // converted before it can serve as a stored answer.
    const std::u16string key(*PageEndpointKey(builtInId));

    struct Case {
        const char* label;
        std::vector<std::uint8_t> answer;
        bool follows;
        // Compared only in rows that do not follow the default. The rows that do hold -1 and are
        // checked by the ID of the selected entry.
        std::int32_t selected;  // -2: unchanged
    };
    // Fills the whole field without a terminator, so the reading has to stop at the end of the
    // field by itself. Each pair of bytes gives the unit 0x4141, which is no brace, and so the row
    // expects the default to be followed.
    std::vector<std::uint8_t> noNul(kEndpointIdBytes, 0x41);
    std::vector<std::uint8_t> lone = Field(u"{");
    // The field is UTF-16 with the low byte first: bytes 0 and 1 are the brace, and bytes 2 and 3
    // become 0xD800. The brace still makes it a fixed device, but no entry can match.
    lone[2] = 0x00;
    lone[3] = 0xD8;  // a lone high surrogate after the brace
    const Case cases[] = {
        {"empty", Field(u""), true, -1},
        {"no brace", Field(u"speaker"), true, -1},
        {"fixed", Field(key), false, builtIn},
        {"unmatched", Field(u"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"), false, -2},
        {"no closing brace", Field(u"{0.0.1.00000000"), false, -2},
        {"520 bytes without NUL", noNul, true, -1},
        {"lone surrogate", lone, false, -2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        combo.SelectedIndex(-1);
        // An entry other than the built-in one, so a match has to move the selection and a stored
        // value without a match has to leave it here. The list needs at least two entries for
        // this.
        const std::int32_t other = builtIn == 0 ? 1 : 0;
        combo.SelectedIndex(other);
        relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(c.answer));
        Run(page->GetDriverMicMtg());
        EXPECT_EQ(page->mtg_deviceMIC_term_switch->IsChecked() == true, c.follows);
        EXPECT_EQ(combo.IsEnabled(), !c.follows);
        if (c.follows) {
            EXPECT_EQ(EntryDevice(combo.SelectedItem()).Id(), defaultId) << "the default's entry";
        } else if (c.selected == -2) {
            EXPECT_EQ(combo.SelectedIndex(), other) << "selection unchanged";
        } else {
            EXPECT_EQ(combo.SelectedIndex(), c.selected);
        }
        EXPECT_TRUE(unhandled.empty());
    }
    // The same endpoint listed twice: the later entry.
    page->resultCollectionMic.Append(IInspectable(std::make_shared<DeviceInformationDisplay>(
        EntryDevice(page->resultCollectionMic.GetAt(static_cast<std::uint32_t>(builtIn))))));
    // The built-in device now stands in the list twice with one key. The expected index is Size()
    // - 1, so the search must run on after its first match.
    relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(Field(key)));
    Run(page->GetDriverMicMtg());
    EXPECT_EQ(combo.SelectedIndex(), static_cast<std::int32_t>(page->resultCollectionMic.Size() - 1));
}

// ---- Mode buttons -----------------------------------------------------------------------------------------------

struct ModeCase {
    const char* label;
    const char* button;  // "personal", "multi", "headphone", "off"
    // This value and those down to stored are written straight into the page's fields after the
    // first tick, so a row can combine states that the opened capability words would not produce.
    std::uint32_t function;
    std::int32_t micGen;
    std::uint32_t headphone;
    bool meeting, rc;
    std::uint32_t stored;
    // Complete requests in order, payload included. An empty list means that the click must send
    // nothing.
    std::vector<LoggedRequest> sent;
    std::uint32_t storedAfter;
};
void PrintTo(ModeCase const& c, std::ostream* os) { *os << c.label; }

class PageApo20Modes : public PageApo20Page, public ::testing::WithParamInterface<ModeCase> {};

// Calls the click handlers directly, so whether a button is enabled plays no part and the
// handler's own conditions are what is tested. Besides the requests and the stored mode, the
// semaphore must be back at one permit, also in the rows where the handler sends nothing.
TEST_P(PageApo20Modes, EachButtonSendsItsSequenceAndStoresItsMode) {
    const ModeCase& c = GetParam();
    Open({8, 0x7, 2, 0x1});  // no beamforming microphone: the sequences stay the mode's own
    // The whole log is compared after the click, so this step has to leave it without the requests
    // of the first tick.
    AfterFirstTick();
    page->m_uFunction = c.function;
    page->m_MicGen = c.micGen;
    page->m_uHeadphone = c.headphone;
    page->m_bIsMeetingMode = c.meeting;
    page->m_bRC = c.rc;
    page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
    // Checked in every row, so a key cancel write that belongs to starting or changing a mode
    // carries 1, while the one sent by the off button carries 0 all the same.
    page->mtg_KeyCancel_term_switch->IsChecked(true);
    const std::string b = c.button;
    if (b == "personal") page->PersonalRbtn_Click();
    if (b == "multi") page->MultiRbtn_Click();
    if (b == "headphone") page->HeadphoneRbtn_Click();
    if (b == "off") page->PowerOffRbtn_Click();
    Settle(nullptr);
    EXPECT_EQ(relay.Log(), c.sent);
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.storedAfter);
    EXPECT_EQ(page->m_SemaphoreUI.CurrentCount(), 1u);
    EXPECT_TRUE(unhandled.empty());
}

// Outside a meeting a click sends the mode and then the launch flag; in a meeting it sends the
// speaker and headphone modes and no launch. So Personal from off gives mode 0 and launch 1, and
// Multi from Personal gives speaker 1 and headphone 0. Clicking the running mode sends the key
// cancel write alone. Room correction turns 0 into 2 and that value is stored too. With headphones
// plugged in and function 0x2, Personal is ignored and the headphone button starts the mode; with
// function 0x4 it is the other way round.
INSTANTIATE_TEST_SUITE_P(
    PageApo20, PageApo20Modes,
    ::testing::Values(
        ModeCase{"PersonalFromOff", "personal", 0x2, 2, 0, false, false, ePersonal,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}, {IOCTL_MSY_SET_MODE_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, ePersonal},
        ModeCase{"PersonalWithRoomCorrection", "personal", 0x2, 2, 0, false, true, ePersonal,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}, {IOCTL_MSY_SET_MODE_MTG, Word(2)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, eSingleRC},
        ModeCase{"MultiFromPersonal", "multi", 0x2, 2, 0, true, false, ePersonal,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(1)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, eMulti},
        ModeCase{"MultiAgain", "multi", 0x2, 2, 0, true, false, eMulti, {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}}, eMulti},
        ModeCase{"PersonalWithHeadphones", "personal", 0x2, 2, 1, false, false, eMulti, {}, eMulti},
        ModeCase{"HeadphoneWithHeadphones", "headphone", 0x2, 2, 1, false, true, eMulti,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}, {IOCTL_MSY_SET_MODE_MTG, Word(2)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, eSingleRC},
        ModeCase{"HeadphoneWithoutHeadphones", "headphone", 0x2, 2, 0, false, false, ePersonal, {}, ePersonal},
        ModeCase{"HeadphoneNotSpCapable", "headphone", 0x4, 2, 1, false, false, ePersonal, {}, ePersonal},
        ModeCase{"PersonalNotSpCapable", "personal", 0x4, 2, 1, true, false, eMulti,
                 {{IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, ePersonal},
        ModeCase{"MultiGenerationZero", "multi", 0x4, 0, 0, false, false, ePersonal,
                 {{IOCTL_MSY_SET_ALL_SP_MTG, Word(1)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, eMulti},
        ModeCase{"OffWhenOff", "off", 0x2, 2, 0, false, false, eMulti, {}, eMulti},
        ModeCase{"OffFromMulti", "off", 0x2, 2, 0, true, false, eMulti,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}}, ePersonal},
        ModeCase{"OffGenerationZeroFromMulti", "off", 0x4, 0, 0, true, false, eMulti,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(0)},
                  {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}},
                 ePersonal}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(PageApo20Page, RoomCorrectionFoldsIntoTheModeSentNotTheModeStored) {
    Open();
    AfterFirstTick();
    // Indexed by the stored mode. With room correction on, 0 goes out as 2 and 1 as 3; with it
    // off, 2 goes out as 0 and 3 as 1. Mode 4 lies outside both pairs and passes unchanged.
    const std::uint32_t withRc[] = {2, 3, 2, 3, 4}, withoutRc[] = {0, 1, 0, 1, 4};
    for (std::uint32_t stored = 0; stored <= 4; ++stored)
        for (bool rc : {true, false}) {
            page->m_bRC = rc;
            page->m_LockedRegAllParams(MtgRegAllParameters{stored});
            relay.ClearLog();
            EXPECT_TRUE(Run(page->SetAllSpMtg()));
            EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_ALL_SP_MTG, Word(rc ? withRc[stored] : withoutRc[stored])}}));
            EXPECT_EQ(page->m_LockedRegAllParams().Mode, stored);
        }
    relay.ClearLog();
    // The loop ends with mode 4 stored, yet the headphone write carries 0, so it does not take its
    // value from the stored speaker mode.
    EXPECT_TRUE(Run(page->SetAllHpMtg()));
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}));
}

// ---- Device choice -----------------------------------------------------------------------------------------

TEST_F(PageApo20Page, APickedMicrophoneIsSentWithItsBeamformingDecision) {
    // Selecting an entry runs the page's selection handler, which writes the device first and then
    // decides about beamforming. The external microphone gets an explicit off, while the built-in
    // array in Personal sends the device alone and is just remembered as beamforming.
    Open();
    AfterFirstTick();
    auto& combo = *page->comboBoxMic;
    const std::int32_t builtIn = IndexOfName(u"マイク配列"), external = IndexOfName(u"Realtek Microphone");
    ASSERT_GE(builtIn, 0);
    ASSERT_GE(external, 0);
    auto keyOf = [&](std::int32_t i) { return std::u16string(*PageEndpointKey(hstring(EntryDevice(combo.current_items()[i]).Id()))); };
    // The follow switch has to be off for a pick to be sent at all, as the last part of the test
    // shows.
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    page->m_bIsMeetingMode = true;
    page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});

    relay.ClearLog();
    combo.SelectedIndex(external);
    Settle(nullptr);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, Field(keyOf(external))},
                                                       {IOCTL_MSY_SET_BEAMFORMING_MTG, Word(0)}}));

    relay.ClearLog();
    // Cleared so that the true value checked below must come from this pick.
    page->m_bBeamforming = false;
    combo.SelectedIndex(builtIn);
    Settle(nullptr);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, Field(keyOf(builtIn))}}));
    EXPECT_TRUE(page->m_bBeamforming);

    // Following the default: a pick is not sent.
    page->mtg_deviceMIC_term_switch->IsChecked(true);
    relay.ClearLog();
    combo.SelectedIndex(external);
    Settle(nullptr);
    EXPECT_TRUE(relay.Log().empty());
    EXPECT_TRUE(unhandled.empty());
}

// Runs the handler with the choice as its argument; its result says whether the write went out.
// With microphone word 0x3 the request carries 1 or 0 and m_bBeamforming takes the same value.
// With 0x1 the handler returns false, sends nothing and leaves the flag alone.
TEST_F(PageApo20Page, TheUnboundBeamformingSwitchHandlerWritesOnlyWithABeamformingMicrophone) {
    struct Case {
        std::uint32_t functionMic;
        bool enable;
        std::vector<LoggedRequest> sent;
        bool result, remembered;
    };
    const Case cases[] = {
        {0x3, true, {{IOCTL_MSY_SET_BEAMFORMING_UI_MTG, Word(1)}}, true, true},
        {0x3, false, {{IOCTL_MSY_SET_BEAMFORMING_UI_MTG, Word(0)}}, true, false},
        {0x1, true, {}, false, false},  // no beamforming microphone: nothing changes
    };
    Open();
    AfterFirstTick();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.functionMic << (c.enable ? " on" : " off"));
        page->m_uFunctionMic = c.functionMic;
        // Every case starts from false, so the first one proves that the flag is set and the last
        // one that it stays untouched.
        page->m_bBeamforming = false;
        relay.ClearLog();
        EXPECT_EQ(Run(page->mtg_Beamforming_term_switch_Click(c.enable)), c.result);
        EXPECT_EQ(relay.Log(), c.sent);
        EXPECT_EQ(page->m_bBeamforming, c.remembered);
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo20Page, WritesCarryTheLevelDetectorBlockAndZeroFilledEndpoints) {
    Open();
    AfterFirstTick();
    // Asks the driver past the relay's log, which is why the log below can be expected to hold the
    // page's write alone.
    const auto block = Direct(IOCTL_MSY_GET_LEVDET_MTG, {}, 32);
    ASSERT_EQ(block.size(), 32u);
    EXPECT_TRUE(Run(page->SetAutoMuteTimeMtg(60000)));
    const auto log = relay.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, IOCTL_MSY_SET_LEVDET_MTG);
    // An assertion that ends the test, because the comparisons below step 28 bytes into the
    // payload and need all 32.
    ASSERT_EQ(log[0].payload.size(), 32u);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 28, log[0].payload.begin())) << "the block read at the first tick";
    // The last four bytes are the time as a float and not as an integer: 60000.0f has the bits
    // 0x476A6000, while the integer would be 0x0000EA60.
    EXPECT_EQ(std::vector<std::uint8_t>(log[0].payload.begin() + 28, log[0].payload.end()), Word(std::bit_cast<std::uint32_t>(60000.0f)));

    relay.ClearLog();
    // The seven characters take 14 bytes, and the rest of the fixed-size field has to be zeros, so
    // nothing of a longer ID can remain behind it.
    EXPECT_TRUE(Run(page->SetDriverSpeakerMtg(u"{a}.{b}")));
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_SPK_MTG, Field(u"{a}.{b}")}}));
    relay.ClearLog();
    // 261 characters are 522 bytes, two more than the field of 520. The write is refused before a
    // request is made and not cut to fit.
    EXPECT_FALSE(Run(page->SetDriverSpeakerMtg(std::u16string(261, u'x')))) << "longer than the driver's field";
    EXPECT_TRUE(relay.Log().empty());
}

// ---- The rendered page ------------------------------------------------------------------------------------------

TEST_F(PageApo20Page, AfterPersonalTheTreeShowsTheModeAndThePictureIsWritten) {
    Open();
    ChoosePersonal();
    EXPECT_TRUE(page->m_bIsMeetingMode);
    EXPECT_EQ(page->PersonalRbtn->IsChecked(), xaml::NullableBool(true));
    EXPECT_TRUE(Visible("btn_mtg_personal_on"));
    EXPECT_FALSE(Visible("btn_mtg_personal_off"));
    // The key cancel switch is usable here because a meeting is running.
    EXPECT_TRUE(Enabled("mtg_KeyCancel_term_switch"));
    const std::string tree = Tree();
    EXPECT_NE(tree.find("PersonalRbtn"), std::string::npos);
    const auto png = SavePng("apo20_personal");
    EXPECT_TRUE(std::filesystem::exists(png));
    // Asks the driver itself, so the meeting must really have been launched there and not just be
    // noted on the page.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_LAUNCHED_MTG, {}, 4), Word(1));
}

}  // namespace
}  // namespace meeting_apo20_body_test
