// The APO18 meeting page against the real driver: the poll's requests per capability set and per
// visit, the mode and stored-device readers, the mode buttons' request sequences, the layers of
// plugged headphones and the surround presentation, the switches, the failure latch, bad replies
// and the page drawn after Multi.
#include <bit>
#include <sstream>

#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_apo18.h"
#include "meeting_apo_fixture.h"
#include "page_harness.h"

namespace meeting_apo18_body_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;

using meeting_apo_fixture::Field;
using meeting_apo_fixture::Join;
using meeting_apo_fixture::Word;

// Shared helpers for the tests below. The default capability words switch on as much as the tables
// here use: 0x7 sets the function bits 0x1, 0x2 and 0x4, the third word is microphone generation
// 2, and the last sets the microphone function bit 0x1. Tests that need less pass other words or
// overwrite the page's fields after opening.
class PageApo18Page : public meeting_apo_fixture::MeetingApoFixture<MainPage_MTGAPO18> {
protected:
    std::shared_ptr<MainPage_MTGAPO18> Open(Capabilities words = {8, 0x7, 2, 0x1}) { return OpenPage(words); }
    // Leaves the meeting page by navigating the same frame to an empty page registered on the
    // spot. A failed ASSERT in here ends only this helper, not the calling test, which then runs
    // on with the failure recorded.
    void Away() {
        xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
        ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
        Settle(nullptr);
    }
    // Returns through the page's registered entry, so the navigation parameter is built as that
    // entry builds it. It then settles until the page reports its device access instance, because
    // a tick sent earlier would find no driver access to read through.
    void Back() {
        const auto* entry = kit::FindPage(hstring(MainPage_MTGAPO18::kTypeName));
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(frame->Navigate({entry->typeName}, entry->boxParam(Fields(), false)));
        Settle([&] { return page->m_CreatedDeviceAccessInstance; });
    }
    bool Checked(std::shared_ptr<xaml::ToggleButton> const& b) const { return b->IsChecked() == true; }
    // Gives the driver-side key of the combo entry at i. The result is dereferenced without a
    // check and a negative i would wrap in the cast, so i must name a listed entry whose id yields
    // a key.
    std::u16string KeyAt(std::int32_t i) const {
        return std::u16string(*PageEndpointKey(hstring(EntryDevice(page->comboBoxMic->current_items()[static_cast<std::size_t>(i)]).Id())));
    }
};

// ---- The poll ----------------------------------------------------------------------------------------------

struct PollCase {
    // The label doubles as the generated test's name, so it has to be unique in the table and use
    // only letters, digits or underscores.
    const char* label;
    Capabilities caps;
    // Codes in sending order, compared as whole lists: first holds for the first tick after a
    // navigation, later for a tick that follows it on the same visit.
    std::vector<std::uint32_t> first, later;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as PollCase. Without it a failing case would be printed as raw bytes.
void PrintTo(PollCase const& c, std::ostream* os) { *os << c.label; }

// Uses WithParamInterface and not TestWithParam, because the fixture already brings in
// testing::Test and a second copy of that base would be ambiguous.
class PageApo18Poll : public PageApo18Page, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PageApo18Poll, FirstAndLaterTicksSendTheirReadsInOrderAndAReturnReadsOnceMore) {
    const PollCase& c = GetParam();
    Open(c.caps);
    // Opening the page may already have sent requests, so the log is emptied to leave just what
    // the tick sends.
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Codes(), c.first);
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Codes(), c.later);
    // Away and back: the one-time readings again.
    Away();
    // Cleared after leaving and before returning, so anything Back itself sends would be counted
    // too. The list must still equal the first tick's, which means navigation adds no request of
    // its own in these cases.
    relay.ClearLog();
    Back();
    Tick();
    EXPECT_EQ(relay.Codes(), c.first);
    EXPECT_TRUE(unhandled.empty());
}

// The six reads that both ticks share in all four capability cases, in the order they are sent.
const std::vector<std::uint32_t> kEveryTick = {IOCTL_MSY_GET_ALL_SP, IOCTL_MSY_GET_ALL_HP, IOCTL_MSY_GET_HP_MODE,
                                               IOCTL_MSY_GET_LAUNCHED_MTG, IOCTL_MSY_GET_ALL_SP_MTG, IOCTL_MSY_GET_AUTO_EXIT_MTG};
// One-time reads that appear with microphone generation 2 and are missing with generation 1. The
// auto-mute read is listed here and again at the end of each tick, so a first tick with these
// reads sends it twice.
const std::vector<std::uint32_t> kKeyboardOnce = {IOCTL_MSY_GET_AUTO_MUTE_MTG, IOCTL_MSY_GET_LEVDET_MTG, IOCTL_MSY_GET_KEYCANSEL_MTG,
                                                  IOCTL_MSY_GET_KEYCANSEL_UI_MTG};

// The lists show what each word gates. With 0x7 and generation 2 the first tick sends 3 + 4 + 6 +
// 2 = 15 requests and a later one 8. Dropping bit 0x4 removes the two device reads (13, then 8).
// Dropping 0x2 as well removes the uniform volume and headphone reads (11, then 7). Generation 1
// removes all of these despite 0x7, leaving 7 on both ticks.
INSTANTIATE_TEST_SUITE_P(
    PageApo18, PageApo18Poll,
    ::testing::Values(
        PollCase{"AllThree",
                 {8, 0x7, 2, 0x1},
                 Join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG, IOCTL_MSY_GET_DEV_SPK_MTG, IOCTL_MSY_GET_DEV_MIC_MTG}, kKeyboardOnce, kEveryTick,
                       {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}})},
        PollCase{"NoDeviceChoice",
                 {8, 0x3, 2, 0x1},
                 Join({{IOCTL_MSY_GET_VOL_UNIFORM_MTG}, kKeyboardOnce, kEveryTick, {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_AUTO_MUTE_MTG}})},
        PollCase{"RoomCorrectionOnly", {8, 0x1, 2, 0x1}, Join({kKeyboardOnce, kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}})},
        PollCase{"MicrophoneGeneration1", {8, 0x7, 1, 0x1}, Join({kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}}),
                 Join({kEveryTick, {IOCTL_MSY_GET_AUTO_MUTE_MTG}})}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- Readers -----------------------------------------------------------------------------------------------

TEST_F(PageApo18Page, TheDriversModeChecksItsFamilysButtonAndRoomCorrectionOnlyWhenItChanged) {
    Open();
    Tick();
    // Keeps the driver reporting a running meeting on each tick of the loop. The room correction
    // switch being enabled and the family's "on" layer both depend on that, so without this line
    // those checks would not hold.
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
    struct Case {
        std::uint32_t stored, reported;
        bool personal, multi, rc;
    };
    // The mode values are 0 personal, 1 multi, 2 personal with room correction and 3 multi with
    // room correction, so 5 lies outside both families. Case order matters: room correction is not
    // reset between cases, so the third has to clear what the first two switched on.
    const Case cases[] = {
        {ePersonal, eSingleRC, true, false, true}, {ePersonal, eMultiRC, false, true, true}, {ePersonal, eMulti, false, true, false},
        {eMulti, eMulti, false, false, false},  // equal to the stored one: no radio touched
        {ePersonal, 5, false, false, false},    // stored, none checked, neither drawn chosen
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("stored " + std::to_string(c.stored) + " reported " + std::to_string(c.reported));
        // The stored mode decides whether the reported one counts as a change, so it is set before
        // the tick. Both radios are cleared as well, so that a checked one can only come from this
        // tick.
        page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
        page->PersonalRbtn->IsChecked(false);
        page->MultiRbtn->IsChecked(false);
        relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({c.reported}));
        Tick();
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.reported);
        EXPECT_EQ(Checked(page->PersonalRbtn), c.personal);
        EXPECT_EQ(Checked(page->MultiRbtn), c.multi);
        EXPECT_EQ(Checked(page->mtg_RoomCorrection_switch), c.rc);
        EXPECT_EQ(page->m_bRC, c.rc);
        EXPECT_TRUE(Enabled("mtg_RoomCorrection_switch")) << "meeting processing runs";
        // The drawn layer follows the reported mode, while the radios follow a change of mode. In
        // the fourth case, multi stored and multi reported, the multi layer is visible although
        // neither radio is checked.
        const bool personalFamily = c.reported == ePersonal || c.reported == eSingleRC, multiFamily = c.reported == eMulti || c.reported == eMultiRC;
        EXPECT_EQ(Visible("btn_mtg_personal_on"), personalFamily);
        EXPECT_EQ(Visible("btn_mtg_multi_on"), multiFamily);
        EXPECT_FALSE(page->m_bIsFailed);
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo18Page, TheStoredMicrophoneChoosesTheFollowSwitchAndTheEntry) {
    Open();
    AfterFirstTick();
    auto& combo = *page->comboBoxMic;
    const hstring defaultId = DefaultEndpointId(false);
    ASSERT_FALSE(defaultId.empty());
    // Two entries are needed because the test uses one fixed microphone and a different one to
    // start from.
    ASSERT_GE(combo.current_items().size(), 2u);
    std::int32_t defaultIndex = -1;
    for (std::size_t i = 0; i < combo.current_items().size(); ++i)
        if (EntryDevice(combo.current_items()[i]).Id() == defaultId) defaultIndex = static_cast<std::int32_t>(i);
    ASSERT_GE(defaultIndex, 0);
    // Picks a fixed entry that is not the default, and a starting entry that is not the fixed one.
    // With the default at 0 this gives fixed 1 and other 0; with the default at 2 it gives fixed 0
    // and other 1. The reader therefore has to move the selection in the fixed cases.
    const std::int32_t fixed = defaultIndex == 0 ? 1 : 0, other = fixed == 0 ? 1 : 0;
    const std::u16string key = KeyAt(fixed);
    std::vector<std::uint8_t> odd = Field(key, 2 * key.size() + 1);  // an odd byte count: the last byte dropped
    struct Case {
        const char* label;
        std::vector<std::uint8_t> answer;
        bool follows;
        // The marker is -2 because -1 already means that nothing is selected in a combo.
        std::int32_t selected;  // -2: unchanged
    };
    // An answer without a brace counts as following the default. One that opens a brace counts as
    // a fixed device even when it is cut off or matches no entry; then the switch goes off and the
    // combo is enabled, but the selection stays where it was.
    const Case cases[] = {
        {"empty", Field(u""), true, defaultIndex},
        {"no brace", Field(u"speaker"), true, defaultIndex},
        {"fixed", Field(key), false, fixed},
        {"shorter than 520 bytes", Field(key, 2 * key.size()), false, fixed},
        {"odd byte count", odd, false, fixed},
        {"no closing braces", Field(u"{0.0.1.00000000"), false, -2},
        {"matching nothing", Field(u"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"), false, -2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Emptied for each case, so the default's name found afterwards must have been written by
        // this read.
        combo.PlaceholderText(u"");
        combo.SelectedIndex(other);
        relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(c.answer));
        Run(page->GetDriverMicMtg());
        EXPECT_EQ(Checked(page->mtg_deviceMIC_term_switch), c.follows);
        EXPECT_EQ(combo.IsEnabled(), !c.follows);
        EXPECT_EQ(combo.SelectedIndex(), c.selected == -2 ? other : c.selected);
        if (c.follows) EXPECT_EQ(combo.PlaceholderText(), EntryDevice(combo.current_items()[defaultIndex]).Name()) << "the default's name";
        EXPECT_TRUE(unhandled.empty());
    }
    // The same endpoint listed twice: the later entry stays selected.
    page->resultCollectionMic.Append(IInspectable(std::make_shared<DeviceInformationDisplay>(
        EntryDevice(page->resultCollectionMic.GetAt(static_cast<std::uint32_t>(fixed))))));
    relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(Field(key)));
    Run(page->GetDriverMicMtg());
    // The reader does not stop at the first match, so the copy appended at the end wins over the
    // entry at the fixed index.
    EXPECT_EQ(combo.SelectedIndex(), static_cast<std::int32_t>(page->resultCollectionMic.Size() - 1));
    // The default not listed: following, nothing selected.
    page->resultCollectionMic.Clear();
    relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(Field(u"")));
    Run(page->GetDriverMicMtg());
    EXPECT_TRUE(Checked(page->mtg_deviceMIC_term_switch));
    EXPECT_FALSE(combo.IsEnabled());
    EXPECT_EQ(combo.SelectedIndex(), -1);
}

// ---- Mode buttons -----------------------------------------------------------------------------------------------

struct ModeCase {
    // As in the poll table, the label becomes the test's name. The fields from function to stored
    // are the page state put in place before the button, and the rest is what must follow from it.
    const char* label;
    const char* button;  // "personal", "multi", "headphone", "off"
    std::uint32_t function;
    std::int32_t micGen;
    std::uint32_t headphone;
    bool meeting, rc;
    std::uint32_t stored;
    // Codes and payloads in exact order. An empty list means the button is refused, and then
    // storedAfter and meetingAfter repeat the starting state.
    std::vector<LoggedRequest> sent;
    std::uint32_t storedAfter;
    bool meetingAfter;
};
void PrintTo(ModeCase const& c, std::ostream* os) { *os << c.label; }

class PageApo18Modes : public PageApo18Page, public ::testing::WithParamInterface<ModeCase> {};

// The page opens with full capabilities and a first tick, and only then are its fields
// overwritten. That way one driver setup serves all combinations, and no later tick runs that
// could read the real state back over them.
TEST_P(PageApo18Modes, EachButtonSendsItsSequenceAndStoresItsMode) {
    const ModeCase& c = GetParam();
    Open();
    AfterFirstTick();
    page->m_uFunction = c.function;
    page->m_MicGen = c.micGen;
    page->m_uHeadphone = c.headphone;
    page->m_bIsMeetingMode = c.meeting;
    page->m_bRC = c.rc;
    page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
    // The key-cancel switch supplies the payload of the key request, hence the 1 in kKeyOn. The
    // off cases expect 0 with the switch still checked, so switching off does not take its payload
    // from here.
    page->mtg_KeyCancel_term_switch->IsChecked(true);
    const std::string b = c.button;
    // The handlers are called directly, so a button's enabled state cannot block the call. Any
    // refusal seen in the table comes from the handler itself.
    if (b == "personal") page->PersonalRbtn_Click();
    if (b == "multi") page->MultiRbtn_Click();
    if (b == "headphone") page->HeadphoneRbtn_Click();
    if (b == "off") page->PowerOffRbtn_Click();
    Settle(nullptr);
    EXPECT_EQ(relay.Log(), c.sent);
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.storedAfter);
    EXPECT_EQ(page->m_bIsMeetingMode, c.meetingAfter);
    EXPECT_TRUE(unhandled.empty());
}

// The two requests shared by most starting sequences: key cancel is sent before the mode, and the
// launch comes last, once the mode has been written.
const LoggedRequest kKeyOn{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1)}, kLaunch{IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)};

// Bit 0x2 selects the full path. From off it sends key, mode and launch, even when the mode is
// already stored. With a meeting running it writes the speaker and headphone blocks and no launch,
// or only the key request if the mode is unchanged. The short path sends no key request and skips
// an unchanged mode; generation 0 writes the speaker block where generation 1 uses the mode
// request. Off stores personal, and on generation 0 also zeroes both blocks.
INSTANTIATE_TEST_SUITE_P(
    PageApo18, PageApo18Modes,
    ::testing::Values(
        // Full path (headphone capability): plugged x meeting on/off x room correction.
        ModeCase{"PersonalFromOff", "personal", 0x7, 2, 0, false, false, ePersonal, {kKeyOn, {IOCTL_MSY_SET_MODE_MTG, Word(0)}, kLaunch}, ePersonal, true},
        ModeCase{"PersonalFromOffWithRc", "personal", 0x7, 2, 0, false, true, ePersonal, {kKeyOn, {IOCTL_MSY_SET_MODE_MTG, Word(2)}, kLaunch}, eSingleRC, true},
        ModeCase{"PersonalPlugged", "personal", 0x7, 2, 1, false, false, eMulti, {}, eMulti, false},
        ModeCase{"MultiPlugged", "multi", 0x7, 2, 1, true, false, ePersonal, {}, ePersonal, true},
        ModeCase{"MultiFromPersonalWithRc", "multi", 0x7, 2, 0, true, true, eSingleRC,
                 {kKeyOn, {IOCTL_MSY_SET_ALL_SP_MTG, Word(3)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, eMultiRC, true},
        ModeCase{"MultiAgain", "multi", 0x7, 2, 0, true, false, eMulti, {kKeyOn}, eMulti, true},
        ModeCase{"HeadphonePlugged", "headphone", 0x7, 2, 1, false, true, eMulti, {kKeyOn, {IOCTL_MSY_SET_MODE_MTG, Word(2)}, kLaunch}, eSingleRC, true},
        ModeCase{"HeadphonePluggedWhileOn", "headphone", 0x7, 2, 1, true, false, eMulti,
                 {kKeyOn, {IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, ePersonal, true},
        ModeCase{"HeadphoneUnplugged", "headphone", 0x7, 2, 0, false, false, ePersonal, {}, ePersonal, false},
        // Short path (no headphone capability).
        ModeCase{"HeadphoneWithoutCapability", "headphone", 0x5, 2, 1, false, false, ePersonal, {}, ePersonal, false},
        ModeCase{"PersonalGeneration0Unchanged", "personal", 0x1, 0, 0, false, false, ePersonal, {kLaunch}, ePersonal, true},
        ModeCase{"MultiGeneration0", "multi", 0x1, 0, 0, false, false, ePersonal, {{IOCTL_MSY_SET_ALL_SP_MTG, Word(1)}, kLaunch}, eMulti, true},
        ModeCase{"MultiGeneration1", "multi", 0x5, 1, 0, false, false, ePersonal, {{IOCTL_MSY_SET_MODE_MTG, Word(1)}, kLaunch}, eMulti, true},
        // Off.
        ModeCase{"OffWhileOff", "off", 0x7, 2, 0, false, false, eMulti, {}, eMulti, false},
        ModeCase{"OffAfterMulti", "off", 0x7, 2, 0, true, false, eMulti,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}}, ePersonal, false},
        ModeCase{"OffAfterMultiGeneration0", "off", 0x1, 0, 0, true, false, eMulti,
                 {{IOCTL_MSY_SET_KEYCANSEL_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_SP_MTG, Word(0)},
                  {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}},
                 ePersonal, false}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- Images ------------------------------------------------------------------------------------------------

TEST_F(PageApo18Page, PluggedHeadphonesShowTheDisableLayersWhichTheSurroundPresentationKeeps) {
    Open();
    AfterFirstTick();
    // The layers are drawn from these fields when ChangePowerButtonEnabled runs, so both must be
    // set before the call. No tick follows, since it could replace the headphone state with the
    // driver's.
    page->m_uHeadphone = HEADPHONE_ON;
    page->m_bIsMeetingMode = false;
    page->ChangePowerButtonEnabled(false);
    for (auto const* button : {"personal", "multi"}) {
        SCOPED_TRACE(button);
        EXPECT_TRUE(Visible(std::string("btn_mtg_") + button + "_disable"));
        EXPECT_FALSE(Visible(std::string("btn_mtg_") + button + "_off"));
    }
    EXPECT_TRUE(Visible("btn_mtg_Headphone_off")) << "plugged: the headphone button can be chosen";
    EXPECT_FALSE(Visible("btn_mtg_Headphone_disable"));

    // Surround: the surround layers drawn, the disable layers as they were.
    page->m_bIsSurroundModeOverMeetingTab = true;
    // One disable layer is hidden by hand while the other stays visible. If SwitchImages showed or
    // hid these layers in the surround presentation, one of the two checks below would fail.
    page->btn_mtg_multi_disable->Visibility(xaml::Visibility::Collapsed);
    page->SwitchImages(ePersonalBtn, eOn, false);
    page->SwitchImages(eMultiBtn, eOn, false);
    EXPECT_TRUE(Visible("btn_srnd_bgm_on") && Visible("btn_srnd_voice_on"));
    EXPECT_FALSE(Visible("btn_mtg_personal_on") || Visible("btn_mtg_multi_on") || Visible("btn_mtg_personal_off"));
    EXPECT_TRUE(Visible("btn_mtg_personal_disable"));
    EXPECT_FALSE(Visible("btn_mtg_multi_disable"));

    // Unplugged, meeting presentation: the off layers, and the headphone button unavailable.
    page->m_bIsSurroundModeOverMeetingTab = false;
    // Both the presentation flag and the headphone state have to be back before the redraw, which
    // chooses between the off and disable layers from the headphone state and between meeting and
    // surround layers from the flag.
    page->m_uHeadphone = HEADPHONE_OFF;
    page->ChangePowerButtonEnabled(false);
    EXPECT_TRUE(Visible("btn_mtg_personal_off") && Visible("btn_mtg_multi_off"));
    EXPECT_FALSE(Visible("btn_mtg_personal_disable") || Visible("btn_mtg_multi_disable") || Visible("btn_srnd_bgm_off"));
    EXPECT_TRUE(Visible("btn_mtg_Headphone_disable"));
    EXPECT_FALSE(Visible("btn_mtg_Headphone_off"));
}

// The auto-exit request is sent while the page is being navigated to. It can go out only if a
// driver connection from an earlier visit already exists, so the first visit sets the switch
// without telling the driver and the second one sends the 0.
TEST_F(PageApo18Page, Generation9ShowsTheSurroundLabelsAndSwitchesAutoExitOffOnTheSecondVisitOnly) {
    Open({9, 0x7, 2, 0x1});
    for (auto const* label : {"label_srnd_off", "label_srnd_bgm", "label_srnd_voice"}) EXPECT_TRUE(Visible(label)) << label;
    for (auto const* hidden : {"label_mtg_off", "label_mtg_personal", "label_mtg_multi", "mtg_fixed_text_1", "mtg_auto_term_switch"})
        EXPECT_FALSE(Visible(hidden)) << hidden;
    // IsChecked is compared with false explicitly, so a switch with no value at all would fail as
    // well.
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AUTO_EXIT_MTG), 0u) << "no tunnel yet on the first visit";
    Tick();
    // Either power picture will do, because the test does not fix whether a meeting is running;
    // what counts is that the tab uses the surround set and not the meeting set.
    EXPECT_TRUE(Visible("btn_tab_srnd_poff_on") || Visible("btn_tab_srnd_pon_on"));
    EXPECT_FALSE(Visible("btn_tab_mtg_poff_on") || Visible("btn_tab_mtg_pon_on"));
    Away();
    relay.ClearLog();
    Back();
    const auto log = relay.Log();
    ASSERT_FALSE(log.empty());
    // Being first in the log shows that the request goes out before any other request of the new
    // visit.
    EXPECT_EQ(log.front(), (LoggedRequest{IOCTL_MSY_SET_AUTO_EXIT_MTG, Word(0)})) << "the earlier visit's tunnel";
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_AUTO_EXIT_MTG), 1u);
    EXPECT_TRUE(unhandled.empty());
}

// ---- Switches -----------------------------------------------------------------------------------------------

TEST_F(PageApo18Page, TheFollowSwitchesAndTheirSelectionsSendWhatTheDeviceBitAllows) {
    Open();
    AfterFirstTick();
    auto& combo = *page->comboBoxMic;
    // On: the combo disabled and 520 zero bytes sent, also with the default not listed.
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "default listed" : "default not listed");
        // Keeps the real list so it can be put back after the pass with an empty one; the rest of
        // the test needs the entries again.
        auto kept = page->resultCollectionMic;
        if (!listed) combo.ItemsSource(single_threaded_observable_vector<IInspectable>());
        // Enabled by hand so that the disabled state checked afterwards is the handler's doing and
        // not left over from the first read or the previous pass.
        combo.IsEnabled(true);
        page->mtg_deviceMIC_term_switch->IsChecked(true);
        relay.ClearLog();
        page->mtg_deviceMIC_term_switch_Click();
        Settle(nullptr);
        EXPECT_FALSE(combo.IsEnabled());
        EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, std::vector<std::uint8_t>(kEndpointIdBytes, 0)}}));
        if (!listed) combo.ItemsSource(kept);
    }
    // Off with nothing selected: the placeholder's entry selected, its key sent by the selection.
    const std::int32_t named = 1;
    // With no selection the handler has only the placeholder text to go by: it looks up the entry
    // of that name and selects it. The selection change then sends the key, and the single logged
    // request shows that the click does not send it a second time.
    combo.SelectedIndex(-1);
    combo.PlaceholderText(EntryDevice(combo.current_items()[named]).Name());
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    relay.ClearLog();
    page->mtg_deviceMIC_term_switch_Click();
    Settle(nullptr);
    EXPECT_TRUE(combo.IsEnabled());
    EXPECT_EQ(combo.SelectedIndex(), named);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, Field(KeyAt(named))}}));
    // Off again with that entry selected: the click sends it itself.
    relay.ClearLog();
    // The entry is already selected, so no selection change is raised and nothing would reach the
    // driver unless the click sent the key itself.
    page->mtg_deviceMIC_term_switch_Click();
    Settle(nullptr);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, Field(KeyAt(named))}}));
    // Without bit 0x4 nothing is sent by either switch or selection.
    page->m_uFunction = 0x3;
    relay.ClearLog();
    page->mtg_deviceMIC_term_switch_Click();
    page->mtg_deviceSP_term_switch_Click();
    combo.SelectedIndex(0);
    Settle(nullptr);
    EXPECT_TRUE(relay.Log().empty());
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo18Page, TheFeatureSwitchesSendWhatTheirCapabilitiesAllow) {
    struct Case {
        const char* label;
        const char* handler;
        // Two separate masks: function gates room correction and the ADV switch, while functionMic
        // gates key cancel.
        std::uint32_t function, functionMic;
        std::int32_t micGen;
        bool checked;
        std::vector<std::uint32_t> sent;
    };
    // Room correction needs function bit 0x1 and writes the headphone block only from generation 2
    // in these cases: 0x6 & 0x1 is 0, so nothing is sent. The ADV switch needs bit 0x2 and
    // generation 2, since 0x7 with generation 1 sends nothing. Auto exit is sent with all three
    // words at zero, so it depends on none of them.
    const Case cases[] = {
        {"RoomCorrectionGeneration1", "rc", 0x1, 0x1, 1, true, {IOCTL_MSY_SET_ALL_SP_MTG}},
        {"RoomCorrectionGeneration2", "rc", 0x1, 0x1, 2, true, {IOCTL_MSY_SET_ALL_SP_MTG, IOCTL_MSY_SET_ALL_HP_MTG}},
        {"RoomCorrectionWithoutBit", "rc", 0x6, 0x1, 2, true, {}},
        {"AdvOn", "adv", 0x2, 0x1, 2, true, {IOCTL_MSY_SET_VOL_UNIFORM_MTG, IOCTL_MSY_SET_ALL_SP_MTG, IOCTL_MSY_SET_ALL_HP_MTG}},
        {"AdvGeneration1", "adv", 0x7, 0x1, 1, true, {}},
        {"KeyCancel", "key", 0x7, 0x1, 2, true, {IOCTL_MSY_SET_KEYCANSEL_UI_MTG}},
        {"KeyCancelWithoutBit", "key", 0x7, 0x0, 2, true, {}},
        {"AutoExit", "auto", 0x0, 0x0, 0, true, {IOCTL_MSY_SET_AUTO_EXIT_MTG}},
    };
    Open();
    AfterFirstTick();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        page->m_uFunction = c.function;
        page->m_uFunctionMic = c.functionMic;
        page->m_MicGen = c.micGen;
        const std::string h = c.handler;
        std::shared_ptr<xaml::CheckBox> sw = h == "rc"    ? page->mtg_RoomCorrection_switch
                                             : h == "adv" ? page->mtg_ADV_switch
                                             : h == "key" ? page->mtg_KeyCancel_term_switch
                                                          : page->mtg_auto_term_switch;
        // Set before the log is cleared, because the handlers read the switch's state and anything
        // sent by the change itself must not be counted.
        sw->IsChecked(c.checked);
        relay.ClearLog();
        if (h == "rc") page->mtg_RoomCorrection_switch_Click();
        if (h == "adv") page->mtg_ADV_switch_Click();
        if (h == "key") page->mtg_KeyCancel_term_switch_Click();
        if (h == "auto") page->mtg_auto_term_switch_Click();
        Settle(nullptr);
        EXPECT_EQ(relay.Codes(), c.sent);
        // The page's flags are checked only where a request is expected, so the table says nothing
        // about their value when a capability is missing.
        if (!c.sent.empty() && h == "key") EXPECT_TRUE(page->m_bKeyboard);
        if (!c.sent.empty() && h == "rc") EXPECT_TRUE(page->m_bRC);
    }
    EXPECT_TRUE(unhandled.empty());
}

// ---- The latch and bad replies ---------------------------------------------------------------------------

TEST_F(PageApo18Page, AFailingReadDisablesOffPersonalAndMultiUntilTheSpeakerBlockReadsAgain) {
    Open();
    Tick();
    // The reply carries two bytes where the mode word takes four. The request itself succeeds, so
    // this tests the length check and not the error path.
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Bytes({2, 0}));  // too short for its word
    Tick();
    EXPECT_TRUE(page->m_bIsFailed);
    EXPECT_FALSE(Enabled("PowerOffRbtn") || Enabled("PersonalRbtn") || Enabled("MultiRbtn"));
    EXPECT_TRUE(page->HeadphoneRbtn->IsEnabled()) << "the headphone button is not part of the latch";
    // With the real replies back, one good tick is enough to release the latch and enable the
    // three buttons again.
    relay.ClearRewrites();
    Tick();
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(Enabled("PowerOffRbtn") && Enabled("PersonalRbtn") && Enabled("MultiRbtn"));
}

TEST_F(PageApo18Page, BadRepliesTakeTheReadersFallbackWithoutACrash) {
    struct Case {
        const char* label;
        std::uint32_t code;
        Reply reply;
        // Whether this reply must set the failure latch. Short and failed replies are not treated
        // alike: a short mode reply latches, a failed one does not, whereas the speaker block
        // latches on both. Short launched and auto-mute replies are tolerated.
        bool latch;
    };
    const Case cases[] = {
        {"speaker block fails", IOCTL_MSY_GET_ALL_SP, Reply::Failure(), true},
        {"speaker block short", IOCTL_MSY_GET_ALL_SP, Reply::Words({1}), true},
        {"headphone block short", IOCTL_MSY_GET_ALL_HP, Reply::Words({1}), true},
        {"headphone mode short", IOCTL_MSY_GET_HP_MODE, Reply::Bytes({1}), true},
        {"mode short", IOCTL_MSY_GET_ALL_SP_MTG, Reply::Bytes({2, 0}), true},
        {"mode fails", IOCTL_MSY_GET_ALL_SP_MTG, Reply::Failure(), false},
        {"launched short", IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Bytes({}), false},
        {"auto exit without bin", IOCTL_MSY_GET_AUTO_EXIT_MTG, Reply::Missing(), true},
        {"auto exit fails", IOCTL_MSY_GET_AUTO_EXIT_MTG, Reply::Failure(), false},
        {"auto exit short", IOCTL_MSY_GET_AUTO_EXIT_MTG, Reply::Bytes({1}), true},
        {"headphones neither 0 nor 1", IOCTL_MSY_GET_RLTK_INFO, Reply::Words({7, 0}), false},
        {"headphones short", IOCTL_MSY_GET_RLTK_INFO, Reply::Bytes({1, 0}), true},
        {"auto mute short", IOCTL_MSY_GET_AUTO_MUTE_MTG, Reply::Bytes({}), false},
    };
    Open();
    Tick();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts from plugged, so that the headphone state of the {7, 0} case can be off only
        // because the reader fell back to it.
        page->m_uHeadphone = HEADPHONE_ON;
        relay.Rewrite(c.code, c.reply);
        Tick();
        EXPECT_EQ(page->m_bIsFailed, c.latch);
        if (c.code == IOCTL_MSY_GET_RLTK_INFO && !c.latch) EXPECT_EQ(page->m_uHeadphone, HEADPHONE_OFF);
        EXPECT_FALSE(page->m_IsTimerCalled) << "the poll goes on";
        relay.ClearRewrites();
        // A tick with real replies between cases clears the latch, so each case starts unlatched
        // and a false expectation is meaningful.
        Tick();
        EXPECT_FALSE(page->m_bIsFailed);
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo18Page, TheLevelDetectorBlockKeepsItsPatternsBitForBitAndAShortOneLatches) {
    Open();
    AfterFirstTick();
    // Patterns no arithmetic keeps: a quiet NaN with payload, a signalling NaN, a denormal, -0.
    const std::uint32_t words[] = {0x7FC00001u, 0x7F800001u, 0x00000001u, 0x80000000u, 0x3F800000u, 0xFF800000u, 0x12345678u, 0x47000000u};
    relay.Rewrite(IOCTL_MSY_GET_LEVDET_MTG,
                  Reply::Words({words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]}));
    Run(page->GetAutoMuteTimeMtg());
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(page->m_stLevDet.m_fMainTrim), words[0]);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(page->m_stLevDet.m_fDetTrim), words[1]);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(page->m_stLevDet.m_fDetTime), words[7]);
    relay.ClearLog();
    // Setting the time replaces only the last word of the block. The other seven go back to the
    // driver as they were read, which is why the read has to come first.
    EXPECT_TRUE(Run(page->SetAutoMuteTimeMtg(60000)));
    std::vector<std::uint8_t> expected;
    // Seven untouched words fill the first 28 bytes; the new time follows as the bits of the float
    // 60000.0, not as an integer.
    for (std::size_t i = 0; i < 7; ++i) {
        const auto w = Word(words[i]);
        expected.insert(expected.end(), w.begin(), w.end());
    }
    const auto time = Word(std::bit_cast<std::uint32_t>(60000.0f));
    expected.insert(expected.end(), time.begin(), time.end());
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_LEVDET_MTG, expected}}));
    // A block shorter than 32 bytes: the latch, the block kept.
    relay.Rewrite(IOCTL_MSY_GET_LEVDET_MTG, Reply::Words({1, 2, 3}));
    Run(page->GetAutoMuteTimeMtg());
    EXPECT_TRUE(page->m_bIsFailed);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(page->m_stLevDet.m_fMainTrim), words[0]);
    // A mute-time label not in the table, with the auto-mute flag: 0 ms.
    page->m_bMute = true;
    relay.ClearLog();
    Run(page->ComboBoxMuteTime_SelectionChanged(xaml::SelectionChangedEventArgs({box_value(hstring(u" 11 分"))}, {})));
    const auto log = relay.Log();
    // An ASSERT, because the next check indexes the log and would read out of bounds if nothing
    // had been sent.
    ASSERT_EQ(log.size(), 1u);
    // The time is the last word, after 7 x 4 = 28 bytes. The float 0.0 has all bits clear, so it
    // compares equal to the integer word 0.
    EXPECT_EQ(std::vector<std::uint8_t>(log[0].payload.begin() + 28, log[0].payload.end()), Word(0));
    EXPECT_TRUE(unhandled.empty());
}

// ---- The rendered page ------------------------------------------------------------------------------------------

TEST_F(PageApo18Page, AfterMultiTheTreeShowsTheModeAndThePictureIsWritten) {
    Open();
    // A fixed window size keeps the layout of the saved picture the same from run to run.
    window->resize({850, 678});
    Tick();
    // Goes through the page's own click handling, unlike the mode table, which calls the handlers
    // directly; the button must therefore be enabled here.
    ASSERT_TRUE(Click("MultiRbtn"));
    Settle(nullptr);
    // The pointer moves on: the chosen look, not the highlight.
    ASSERT_TRUE(Leave("MultiRbtn"));
    Tick();
    EXPECT_TRUE(page->m_bIsMeetingMode);
    // Asks the driver past the page, so these two checks confirm that the launch and mode 1,
    // multi, really arrived and are not just the page's own idea of them.
    EXPECT_EQ(Direct(IOCTL_MSY_GET_LAUNCHED_MTG, {}, 4), Word(1));
    EXPECT_EQ(Direct(IOCTL_MSY_GET_ALL_SP_MTG, {}, 4), Word(1));
    const std::string tree = Tree();
    SaveTree("apo18_multi");
    // Returns the tree's text from the element's name to the end of its line. The spaces around
    // the name keep it from matching inside a longer one, and an element that is not in the tree
    // gives an empty string.
    auto line = [&](std::string const& name) {
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    EXPECT_NE(line("MultiRbtn").find("checked"), std::string::npos) << line("MultiRbtn");
    // A shown layer is recognised by the missing word Collapsed on its line. Multi's "on" layer
    // and personal's "off" layer must both be showing, while multi's "off" layer has to carry the
    // word.
    EXPECT_EQ(line("btn_mtg_multi_on").find("Collapsed"), std::string::npos) << line("btn_mtg_multi_on");
    EXPECT_EQ(line("btn_mtg_personal_off").find("Collapsed"), std::string::npos) << line("btn_mtg_personal_off");
    EXPECT_NE(line("btn_mtg_multi_off").find("Collapsed"), std::string::npos) << line("btn_mtg_multi_off");
    const auto png = SavePng("apo18_multi");
    EXPECT_TRUE(std::filesystem::exists(png));
    EXPECT_TRUE(unhandled.empty());
}

}  // namespace
}  // namespace meeting_apo18_body_test
