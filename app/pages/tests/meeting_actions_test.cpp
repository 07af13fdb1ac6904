// The meeting page's actions on the harness: the mode buttons and speaker switches (the exact
// requests per state), leaving by a tab during a test recording, the meeting speaker and
// microphone choice against the driver's stored field, microphone access with its dialog, and
// the microphone test on the relay endpoints with the virtual clock, ending in a rendered page.
#include <filesystem>
#include <optional>

#include "common/ioctl.h"
#include "content_dialog_mtg.h"
#include "endpoint_keys.h"
#include "main_page_mtg.h"
#include "mic_test_fixture.h"
#include "page_harness.h"
#include "sim/relay.h"
#include "win32/fault.h"
#include "winrt/package.h"
#include "xaml/render.h"

namespace meeting_actions_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
namespace fs = std::filesystem;

// The four bytes in little-endian order, as the relay logs a one-word payload: Word(3) is 03 00 00
// 00.
std::vector<std::uint8_t> Word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// A 520-byte driver field holding `text` (cut at the field).
std::vector<std::uint8_t> Field(std::u16string_view text) {
    std::vector<std::uint8_t> bytes(kEndpointIdBytes, 0);
    // A unit is written only if both of its bytes fit: unit 259 ends at byte 519, unit 260 would
    // need byte 521 and is dropped. What the text does not reach stays zero, so Field(u"") is the
    // all-zero field.
    for (std::size_t i = 0; i < text.size() && 2 * i + 1 < bytes.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return bytes;
}

// A stand-in for a tab's target page: keeps the parameter it was shown with.
template <int Which>
class TabTarget final : public soundry::xaml::Page {
public:
    // Carries the real page's type name, so the meeting page's navigation by that name ends here
    // without the real page being built.
    static constexpr const char16_t* kTypeName = Which == 0 ? u"MarlowSyStore.MainPage_SP" : u"MarlowSyStore.MainPage_HP";
    static constexpr std::u16string_view kNavigateParamName =
        Which == 0 ? u"MarlowSyStore.MainPage_SP+NavigateParam" : u"MarlowSyStore.MainPage_HP+NavigateParam";
    static constexpr bool kNavigateBeamforming = Which == 0;
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override {
        // Taken only if the box holds exactly this target's parameter type; otherwise param stays
        // empty and the test that reads it stops there.
        if (const auto* p = try_unbox<NavigateParam<TabTarget>>(e.Parameter())) param = *p;
    }
    std::optional<NavigateFields> param;
};
using SpeakerTarget = TabTarget<0>;

// Tests drive the page through its real buttons, let a virtual clock run its timers and compare
// the relay's log of driver requests. State that a poll would otherwise fetch is set on the page
// directly, which is why the helpers stop the poll first.
class MeetingActions : public mic_test_fixture::MicTestSteps<mic_test_fixture::WithPage<MainPage_MTG>> {
protected:
    // The page on a notebook with these words (relay endpoints installed unless told), started.
    std::shared_ptr<MainPage_MTG> Open(Capabilities words, bool relayEndpoints = true) {
        // The four words are the driver generation, its function word, the microphone generation
        // and its function word. The tests show these bits in the function word: 0x1 room
        // correction, 0x2 ADV, 0x4 the device choice; 0x8 belongs to the AI-capable page.
        Start(words, true, [&] {
            // A failed ASSERT inside the lambda returns from the lambda only; the failure is
            // recorded, but Open carries on.
            if (relayEndpoints) ASSERT_EQ(sim::install_relay_endpoints(), S_OK);
        });
        page = Show<MainPage_MTG>();
        // A tick counts as over once the page has cleared its own busy flag, so Tick does not
        // return in the middle of the poll's awaited reads.
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    // What the endpoint listing gives the page at start-up: every render and capture endpoint.
    void ListEndpoints() {
        using winrt::Windows::Media::Devices::MediaDevice;
        page->outputDevices = DeviceInformation::FindAllAsync(MediaDevice::GetAudioRenderSelector()).get();
        page->inputDevices = DeviceInformation::FindAllAsync(MediaDevice::GetAudioCaptureSelector()).get();
    }
    // An AI-capable page past its one-time device step, its poll stopped.
    void OpenForTest(bool relayEndpoints = true) {
        Open({8, 0xF, 5, 0xF}, relayEndpoints);
        // Before the tick, so that its one-time step finds the endpoints already in the page's
        // lists.
        ListEndpoints();
        Tick();
        // From here on only the test's own actions reach the relay; a running poll would add reads
        // to the log and overwrite state set by hand.
        page->m_RegWatchTimer.Stop();
        relay.ClearLog();
    }
    bool Enabled(std::string const& name) const { return Find(name) && Find(name)->IsEnabled(); }
    // An ADV page without the AI words past its first tick, its poll stopped, every meeting
    // write answered.
    void OpenForModeClicks() {
        Open({8, 0x7, 2, 0x7}, false);
        Tick();
        page->m_RegWatchTimer.Stop();
        // Each meeting write gets a fixed zero word as its answer, so the clicks run to their end
        // without a driver behind them.
        for (auto code : {IOCTL_MSY_SET_MODE_MTG, IOCTL_MSY_SET_LAUNCHED_MTG, IOCTL_MSY_SET_ALL_SP_MTG, IOCTL_MSY_SET_ALL_HP_MTG})
            relay.Rewrite(code, Reply::Words({0}));
    }
};

// ---- Modes --------------------------------------------------------------------------------------------

TEST_F(MeetingActions, ModeClicksSendExactlyTheirRequests) {
    struct Case {
        const char* name;
        bool meeting;
        // The mode held before the click: 0 is Personal, 1 Multi, 2 the headphone mode and 3 Multi
        // with room correction.
        std::uint32_t stored;
        bool rc;
        std::uint32_t headphone;
        bool adv;  // the page is ADV-capable
        const char* button;
        // The complete log the click must leave, in order; an empty list means that nothing at all
        // may be sent.
        std::vector<LoggedRequest> sent;
        std::uint32_t storedAfter;
    };
    // With the meeting off, a mode click sends the mode and then the launch word 1. With it on,
    // the new mode goes to the speaker request and 0 to the headphone request. Switching off sends
    // launch word 0 and keeps the stored mode. A click that changes nothing, or that the headphone
    // state rules out, sends nothing.
    const Case cases[] = {
        {"off, Personal", false, 0, false, 0, true, "PersonalRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, 0},
        {"off, Multi with room correction", false, 0, true, 0, true, "MultiRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(3)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, 3},
        {"Personal to Multi with room correction", true, 0, true, 0, true, "MultiRbtn",
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(3)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, 3},
        {"Multi to Personal", true, 1, false, 0, false, "PersonalRbtn",
         {{IOCTL_MSY_SET_ALL_SP_MTG, Word(0)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}, 0},
        {"Personal again", true, 0, false, 0, true, "PersonalRbtn", {}, 0},
        {"off while off", false, 0, false, 0, true, "PowerOffRbtn", {}, 0},
        {"off while Multi", true, 3, true, 0, true, "PowerOffRbtn", {{IOCTL_MSY_SET_LAUNCHED_MTG, Word(0)}}, 0},
        {"Personal with headphones on an ADV page", false, 1, false, 1, true, "PersonalRbtn", {}, 1},
        {"Multi with headphones on an ADV page", true, 0, false, 1, true, "MultiRbtn", {}, 0},
        {"Personal with headphones without ADV", false, 1, false, 1, false, "PersonalRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(0)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, 0},
        {"headphone mode with headphones", false, 1, true, 1, true, "HeadphoneRbtn",
         {{IOCTL_MSY_SET_MODE_MTG, Word(2)}, {IOCTL_MSY_SET_LAUNCHED_MTG, Word(1)}}, 2},
        {"headphone mode without headphones", true, 1, false, 0, true, "HeadphoneRbtn", {}, 1},
    };
    OpenForModeClicks();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x7 and 0x5 differ only in bit 0x2, the ADV bit, so a row with and one without ADV have
        // everything else in common.
        page->m_uFunction = c.adv ? 0x7 : 0x5;
        page->m_bIsMeetingMode = c.meeting;
        page->m_LockedRegAllParams(MtgRegAllParameters{c.stored});
        page->m_bRC = c.rc;
        page->m_uHeadphone = c.headphone;
        // Cleared before the click so that the check below proves the click itself raised both
        // flags, which holds even for mode clicks that send nothing.
        page->m_bMicDeviceChange = page->m_bSpeakerDeviceChange = false;
        // Cleared last, after the state has been set, so that the log compared below starts at the
        // click.
        relay.ClearLog();
        // The headphone button is not shown without ADV: clicked as its automation peer does.
        ButtonExtensions::PerformClick(std::dynamic_pointer_cast<soundry::xaml::ButtonBase>(Find(c.button)));
        Settle([this] { return Quiet(); });
        EXPECT_EQ(relay.Log(), c.sent);
        EXPECT_EQ(page->m_LockedRegAllParams().Mode, c.storedAfter);
        if (std::string_view(c.button) != "PowerOffRbtn") EXPECT_TRUE(page->m_bMicDeviceChange && page->m_bSpeakerDeviceChange);
        // The semaphore is free again after each row, also where the click gave up early; a path
        // that kept it would block the next click for good.
        EXPECT_EQ(page->m_SemaphoreUI.CurrentCount(), 1u);
    }
    EXPECT_TRUE(unhandled.empty());
}

// In these rows Personal turns the flag on only if the switch is both checked and enabled, and
// otherwise leaves it as it was: unchecked with true before stays true. Multi clears it although
// the switch would allow it.
TEST_F(MeetingActions, PersonalSetsTheRegistrationButtonOnlyWhereItsSwitchAllowsAndMultiClearsIt) {
    struct Case {
        const char* button;
        bool checked, enabled;  // the registration switch
        bool before, after;     // RegSpeechbtnIsEnabled
    };
    const Case cases[] = {
        {"PersonalRbtn", true, true, false, true},   {"PersonalRbtn", false, true, true, true},
        {"PersonalRbtn", true, false, true, true},   {"PersonalRbtn", false, false, false, false},
        {"MultiRbtn", true, true, true, false},
    };
    OpenForModeClicks();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.checked ? " checked" : " unchecked") + (c.enabled ? " enabled" : " disabled"));
        // Each row starts from a meeting that is off, so its result does not hang on the mode the
        // row before it left behind.
        page->m_bIsMeetingMode = false;
        page->m_uHeadphone = 0;
        page->mtg_reg_speech_switch->IsChecked(c.checked);
        page->mtg_reg_speech_switch->IsEnabled(c.enabled);
        page->RegSpeechbtnIsEnabled = c.before;
        ButtonExtensions::PerformClick(std::dynamic_pointer_cast<soundry::xaml::ButtonBase>(Find(c.button)));
        Settle([this] { return Quiet(); });
        EXPECT_EQ(page->RegSpeechbtnIsEnabled, c.after);
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, SpeakerSwitchesSendTheFoldedModeAndLeaveTheStoredOne) {
    Open({8, 0x7, 2, 0x7}, false);
    Tick();
    page->m_RegWatchTimer.Stop();
    for (auto code : {IOCTL_MSY_SET_VOL_UNIFORM_MTG, IOCTL_MSY_SET_ALL_SP_MTG, IOCTL_MSY_SET_ALL_HP_MTG}) relay.Rewrite(code, Reply::Words({0}));
    page->m_bIsMeetingMode = true;
    // Stored as plain Multi, which is 1. The switch presses below send 3, the same mode with room
    // correction folded in, without touching this stored value.
    page->m_LockedRegAllParams(MtgRegAllParameters{eMulti});
    for (auto const& s : {page->mtg_RoomCorrection_switch, page->mtg_ADV_switch}) {
        s->IsEnabled(true);
        // Both switches start off and enabled, so each press below turns its switch on.
        s->IsChecked(false);
    }
    relay.ClearLog();
    // The number is how many requests to wait for before the log is compared; the speaker and
    // headphone writes make two.
    Press("mtg_RoomCorrection_switch", 2);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_ALL_SP_MTG, Word(3)}, {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}));
    EXPECT_EQ(page->m_LockedRegAllParams().Mode, 1u) << "until the next poll reads 3 back";
    relay.ClearLog();
    Press("mtg_ADV_switch", 3);
    // The ADV press sends its own word first and then both modes again. The speaker mode is 3 once
    // more, because the room-correction switch is still on from the press before.
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_VOL_UNIFORM_MTG, Word(1)},
                                                       {IOCTL_MSY_SET_ALL_SP_MTG, Word(3)},
                                                       {IOCTL_MSY_SET_ALL_HP_MTG, Word(0)}}));
    // Without the room-correction bit the switch sends nothing.
    page->m_uFunction = 0x6;
    relay.ClearLog();
    // 0x6 is 0x7 without bit 0x1. The switch can still be pressed, so it is the click's own check
    // of the capability that stops the requests.
    Press("mtg_RoomCorrection_switch");
    EXPECT_TRUE(relay.Log().empty());
}

// ---- Leaving -------------------------------------------------------------------------------------------

TEST_F(MeetingActions, ATabDuringARecordingEndsItDeletesTheFileAndShowsTheTargetWithTheCopies) {
    // Registered before the page opens, so that the tab has a target to navigate to; the test
    // after this one leaves its target out.
    kit::RegisterPage(kit::EntryOf<SpeakerTarget>(), [] { return std::make_shared<SpeakerTarget>(); });
    OpenForTest();
    ASSERT_TRUE(page->MicDeviceControl);
    Press("btn_Mic_Test");
    ASSERT_EQ(page->RecState, eRec);
    Second();
    Second();
    EXPECT_EQ(Text(page->Text_record), "00:02");
    // Proves that the recording has its file, so that the file's absence after the tab can only be
    // a deletion.
    ASSERT_TRUE(fs::exists(TestFile()));
    Press("ToSpBtn");
    EXPECT_FALSE(fs::exists(TestFile())) << "deleted before the page left";
    EXPECT_FALSE(page->graphRec);
    EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
    // -1 is the count's idle value; together with the stopped timer it shows that no end of
    // recording is still pending for a page that has gone.
    EXPECT_EQ(page->StopCount, -1);
    auto target = soundry::xaml::try_as<SpeakerTarget>(frame->Content());
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->param);
    EXPECT_FALSE(target->param->bHeadphonesMode);
    // The capability words travel with the navigation. They are the ones given at the start, 8,
    // 0xF, 5 and 0xF, here in the order of the parameter's fields.
    EXPECT_EQ(target->param->iDrvGen, 8);
    EXPECT_EQ(target->param->iMicGen, 5);
    EXPECT_EQ(target->param->uiFunction, 0xFu);
    EXPECT_EQ(target->param->uiFunctionMic, 0xFu);
    EXPECT_TRUE(target->param->resultCollectionMic == page->resultCollectionMic);
    EXPECT_TRUE(target->param->resultCollectionSpeaker == page->resultCollectionSpeaker);
    // Later steps of the timer touch nothing.
    Second();
    Second();
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, ATabToAPageNotBuiltTakesTheFramesFailurePath) {
    OpenForTest();
    // No page is registered for this target, so the navigation fails. The meeting page must then
    // still be usable, and for that the tab's handler has to give m_SemaphoreRec back on the
    // failure path too.
    Press("ToHpBtn");
    EXPECT_EQ(soundry::xaml::try_as<MainPage_MTG>(frame->Content()), page) << "the frame stays on the meeting page";
    EXPECT_EQ(page->m_SemaphoreRec.CurrentCount(), 1u);
}

// ---- Device choice ---------------------------------------------------------------------------------------

class MeetingActionsDevice : public MeetingActions {
protected:
    void SetUp() override {
        // The function word has only bit 0x4, the device choice, so no other speaker feature takes
        // part in these tests.
        Open({8, 0x4, 2, 0x7}, false);
        Tick();
        page->m_RegWatchTimer.Stop();
        relay.Rewrite(IOCTL_MSY_SET_DEV_MIC_MTG, Reply::Words({0}));
        relay.Rewrite(IOCTL_MSY_SET_DEV_SPK_MTG, Reply::Words({0}));
        const auto items = page->comboBoxMic->current_items();
        ASSERT_GE(items.size(), 1u);
        // The default microphone's place in the list is looked up by its identifier, because the
        // order of the listing is not fixed. Without a match the index stays -1 and the assertion
        // below stops the test.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto* display = items[i].as_object<DeviceInformationDisplay>();
            if (display->DeviceInformation().Id() == Windows::Media::Devices::MediaDevice::GetDefaultAudioCaptureId({})) defaultIndex = static_cast<int>(i);
        }
        ASSERT_GE(defaultIndex, 0) << "the default microphone is listed";
        // The last item serves as the listed microphone. Its key is what the driver stores: the
        // braced part of the interface identifier, without the prefix and the class behind it.
        listedId = items.back().as_object<DeviceInformationDisplay>()->DeviceInformation().Id();
        listedKey = std::u16string(*PageEndpointKey(listedId));
    }
    // The first tick's read of the driver's microphone, answered with `field`.
    void ShowDriverAnswer(std::vector<std::uint8_t> field, std::size_t writes = 0) {
        page->mtg_deviceMIC_term_switch->IsChecked(true);  // no echo while resetting
        // The order matters: with the switch already on, losing the selection is not reported to
        // the driver. The placeholder is emptied as well, so that a name seen later must come from
        // this read.
        page->comboBoxMic->SelectedIndex(-1);
        page->comboBoxMic->PlaceholderText(u"");
        relay.Rewrite(IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(std::move(field)));
        relay.ClearLog();
        auto read = page->GetDriverMicMtg();
        Settle([&] { return read.Status() != AsyncStatus::Started; });
        // The echo of a selected microphone may go out after the read itself has completed, so the
        // expected number of writes is waited for separately. With none expected this waits only
        // for open requests to end.
        Settle([&] { return Writes().size() >= writes && relay.InFlight() == 0; });
    }
    std::vector<LoggedRequest> Writes() const {
        std::vector<LoggedRequest> writes;
        // The reads of the stored microphone are left out, so what remains is what the page wrote
        // to the driver.
        for (auto const& r : relay.Log())
            if (r.code != IOCTL_MSY_GET_DEV_MIC_MTG) writes.push_back(r);
        return writes;
    }
    int defaultIndex = -1;
    hstring listedId;
    std::u16string listedKey;
};

TEST_F(MeetingActionsDevice, TheDriversStoredMicrophoneIsShownAndAListedOneEchoedOnce) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer;
        bool followsDefault;
        bool selectsListed;
    };
    const std::u16string unlisted = u"{0.0.1.00000000}.{0badc0de-0000-4000-8000-000000000000}";
    // What decides is the opening brace. Without one, as in the zeroed field, the page follows the
    // Windows default. With one but no usable key, as in "{0.0.1.00000000", it does not follow the
    // default, and nothing is selected or written.
    const Case cases[] = {
        {"listed", Field(listedKey), false, true},
        {"unlisted", Field(unlisted), false, false},
        {"all zero", Field(u""), true, false},
        {"no brace", Field(u"0.0.1.00000000"), true, false},
        {"no second brace", Field(u"{0.0.1.00000000"), false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ShowDriverAnswer(c.answer, c.selectsListed ? 1 : 0);
        EXPECT_EQ(page->mtg_deviceMIC_term_switch->IsChecked() == true, c.followsDefault);
        EXPECT_EQ(page->comboBoxMic->IsEnabled(), !c.followsDefault);
        if (c.followsDefault) {
            // Following the default still selects the default's item and shows its name as the
            // placeholder, but the combo is disabled and nothing is written back.
            EXPECT_EQ(page->comboBoxMic->SelectedIndex(), defaultIndex);
            EXPECT_EQ(page->comboBoxMic->PlaceholderText(),
                      page->comboBoxMic->current_items()[defaultIndex].as_object<DeviceInformationDisplay>()->Name());
            EXPECT_TRUE(Writes().empty());
        } else if (c.selectsListed) {
            EXPECT_EQ(page->comboBoxMic->SelectedIndex(), static_cast<int>(page->comboBoxMic->current_items().size()) - 1);
            EXPECT_EQ(Writes(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, Field(listedKey)}})) << "written back once";
        } else {
            EXPECT_EQ(page->comboBoxMic->SelectedIndex(), -1);
            EXPECT_TRUE(Writes().empty());
        }
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActionsDevice, SwitchOnSendsZerosAndSwitchOffSendsThePlaceholdersItemOnce) {
    // Starts from a listed microphone that is selected, with the switch off, so that the first
    // press turns the switch on.
    ShowDriverAnswer(Field(listedKey), 1);
    ASSERT_FALSE(page->mtg_deviceMIC_term_switch->IsChecked() == true);
    relay.ClearLog();
    Press("mtg_deviceMIC_term_switch", 1);  // on: follow the default
    // A field of 520 zero bytes is how the page tells the driver to follow the default, the same
    // form that is read back as following it.
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG, std::vector<std::uint8_t>(520, 0)}}));
    EXPECT_FALSE(page->comboBoxMic->IsEnabled());
    EXPECT_EQ(page->comboBoxMic->SelectedIndex(), defaultIndex);

    // A selection while following the default sends nothing.
    relay.ClearLog();
    page->comboBoxMic->SelectedIndex(-1);
    Settle(nullptr);
    EXPECT_TRUE(relay.Log().empty());

    // Off without a selection: the item named like the placeholder, sent once.
    Press("mtg_deviceMIC_term_switch", 1);
    auto const* chosen = page->comboBoxMic->current_items()[defaultIndex].as_object<DeviceInformationDisplay>();
    EXPECT_EQ(page->comboBoxMic->SelectedIndex(), defaultIndex);
    EXPECT_TRUE(page->comboBoxMic->IsEnabled());
    // The default's own key is sent, as an explicit choice. The placeholder kept its name while
    // nothing was selected, and that is how the item is found again.
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_MIC_MTG,
                                                        Field(*PageEndpointKey(chosen->DeviceInformation().Id()))}}));
}

TEST_F(MeetingActionsDevice, AnIdentifierBeyondTheFieldIsNotSentAndTheSpeakerSideIsTheTwin) {
    relay.ClearLog();
    // The longer one goes first: 261 units need 522 bytes and must be refused before any request,
    // while 260 fill the 520-byte field exactly.
    for (std::size_t units : {261u, 260u}) {
        auto sent = page->SetDriverMicMtg(std::u16string(units, u'a'));
        Settle([&] { return sent.Status() != AsyncStatus::Started; });
    }
    ASSERT_EQ(relay.Log().size(), 1u) << "only the 260-unit identifier";
    EXPECT_EQ(relay.Log()[0].payload, Field(std::u16string(260, u'a')));

    // The speaker's switch turned on follows the default render endpoint.
    page->mtg_deviceSP_term_switch->IsChecked(false);
    relay.ClearLog();
    Press("mtg_deviceSP_term_switch", 1);
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_SPK_MTG, std::vector<std::uint8_t>(520, 0)}}));
    EXPECT_FALSE(page->comboBoxSpeaker->IsEnabled());
}

// ---- Microphone access ---------------------------------------------------------------------------------------

// A notebook without the device choice: the driver follows the Windows default microphone, so the
// first tick names and selects it in the hidden combo (sending nothing for it), and the
// registration dialog, which records from that selection, builds its recorder on it.
TEST_F(MeetingActions, WithoutTheDeviceChoiceTheDefaultMicrophoneIsChosenAndTheDialogRecordsFromIt) {
    // 0xA is 0x8 and 0x2 without bit 0x4, so this page has no device choice of its own.
    Open({8, 0xA, 5, 0xF});
    ListEndpoints();
    Tick();
    const int selected = page->comboBoxMic->SelectedIndex();
    ASSERT_GE(selected, 0) << "a microphone is chosen";
    const auto* chosen = page->comboBoxMic->current_items()[selected].as_object<DeviceInformationDisplay>();
    EXPECT_EQ(chosen->DeviceInformation().Id(), Windows::Media::Devices::MediaDevice::GetDefaultAudioCaptureId({}));
    EXPECT_EQ(page->comboBoxMic->PlaceholderText(), chosen->Name());
    // A later change of the microphone list (the selection lost with its item) chooses the
    // default again.
    page->comboBoxMic->SelectedIndex(-1);
    // The flag stands for a changed device list; with it set, the next tick chooses the microphone
    // anew instead of keeping the lost selection.
    page->m_bMicDeviceChange = true;
    Tick();
    EXPECT_EQ(page->comboBoxMic->SelectedIndex(), selected);
    page->m_RegWatchTimer.Stop();
    // The stored choice is neither read nor written on such a notebook, although the combo has had
    // a selection twice.
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_DEV_MIC_MTG), 0u);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_DEV_MIC_MTG), 0u);

    auto dialog = ContentDialogMtg::Create(page);
    auto built = dialog->CreateAudioGraphRec_enhance();
    Settle([&] { return built.Status() != AsyncStatus::Started; });
    EXPECT_TRUE(dialog->MicDeviceControl_enhance);
    EXPECT_TRUE(dialog->graphRec_enhance);
    // Checked apart from the graph, because a graph can exist without an input, and such a
    // recorder would run but record silence.
    EXPECT_TRUE(dialog->deviceInputNodeRec_enhance) << "the recorder has the default microphone as its input";
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, AccessRevokedWhileRecordingCancelsTheTestAndTheButtonBecomesUnavailable) {
    OpenForTest();
    Press("btn_Mic_Test");
    Second();
    ASSERT_EQ(page->RecState, eRec);
    // The change reaches the page as an event, not through a click, so the test waits for the
    // state to change instead of checking it at once.
    ASSERT_EQ(impl::set_microphone_switch(false), S_OK);
    Settle([&] { return page->RecState == eStop; });
    EXPECT_FALSE(page->MicDeviceControl);
    EXPECT_FALSE(page->FeedbackIsEnabled);
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_off"));
    for (auto n : {"btn_rec_on", "btn_rec_hilight", "btn_play_view", "btn_stop_view"}) EXPECT_FALSE(Visible(n)) << n;
    EXPECT_EQ(Text(page->Text_record), "--:--");
    // A click probes again and, still denied, shows the dialog.
    Press("btn_Mic_Test");
    // The count of one also shows that the revocation by itself opened no dialog; only the click
    // did.
    ASSERT_EQ(Dialogs().size(), 1u);
    EXPECT_TRUE(Answer(impl::dialogs::Key::Escape));
    // Granted again: the page probes by itself and the button is ready.
    ASSERT_EQ(impl::set_microphone_switch(true), S_OK);
    Settle([&] { return page->FeedbackIsEnabled && Quiet(); });
    EXPECT_TRUE(page->FeedbackIsEnabled);
    EXPECT_TRUE(Visible("btn_rec_on"));
    EXPECT_TRUE(unhandled.empty());
}

// An access event may arrive before the first tick has done its one-time device work. The handler
// must then leave the microphone alone, since that step does its own probing later.
TEST_F(MeetingActions, AccessGrantedBeforeTheOneTimeStepProbesNothing) {
    Open({8, 0xF, 5, 0xF});
    ASSERT_TRUE(page->m_bIsSecondCall);
    // Given by hand, as no tick has run yet; what holds the probe back should be the pending
    // one-time step and not a missing dispatcher.
    page->m_UiDispatcher = hosted.ui.dispatcher();
    page->DeviceAccessInformation_AccessChangedMicTest(
        nullptr, Windows::Devices::Enumeration::DeviceAccessChangedEventArgs(Windows::Devices::Enumeration::DeviceAccessStatus::Allowed));
    Settle(nullptr);
    EXPECT_FALSE(page->m_RecAndPlayTimer) << "no probe ran";
    EXPECT_FALSE(page->MicDeviceControl);
}

TEST_F(MeetingActions, TheAccessDialogLaunchesThePrivacyPageOnlyForItsSettingsCommand) {
    struct Case {
        impl::dialogs::Key key;
        const char16_t* label;
        bool launches;
    };
    // Enter counts as the settings command and Escape as closing; for these two no label is given,
    // because the key alone picks the command.
    const Case cases[] = {{impl::dialogs::Key::Label, u"設定", true},
                          {impl::dialogs::Key::Label, u"閉じる", false},
                          {impl::dialogs::Key::Escape, u"", false},
                          {impl::dialogs::Key::Enter, u"", true}};
    Open({8, 0xF, 5, 0xF}, false);
    for (auto const& c : cases) {
        SCOPED_TRACE(to_string(c.label) + " key " + std::to_string(static_cast<int>(c.key)));
        // The list of launched addresses grows from row to row, so each row compares it with its
        // own starting size.
        const auto before = impl::launched_uris().size();
        auto shown = page->MicAccessMessageDialog();
        Settle(nullptr);
        const auto dialogs = Dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, u"アクセスできません");
        EXPECT_EQ(dialogs[0].content, u"マイクアクセス許可をオンにしてください");
        EXPECT_EQ(dialogs[0].labels, (std::vector<hstring>{u"設定", u"閉じる"}));
        ASSERT_TRUE(Answer(c.key, c.label));
        // The launch happens after the answer, inside the awaited operation, so the list is read
        // only once that has ended.
        Settle([&] { return shown.Status() != AsyncStatus::Started; });
        const auto uris = impl::launched_uris();
        ASSERT_EQ(uris.size(), before + (c.launches ? 1 : 0));
        if (c.launches) EXPECT_EQ(uris.back(), u"ms-settings:privacy-microphone");
    }
}

// ---- The microphone test -------------------------------------------------------------------------------------

TEST_F(MeetingActions, WithoutAClickTheTestRecordsTenSecondsPlaysThemBackAndResets) {
    OpenForTest();
    Press("btn_Mic_Test");
    EXPECT_TRUE(fs::exists(TestFile()));
    EXPECT_TRUE(Visible("btn_play_view") && Visible("btn_play_off")) << "play view off in the first second";
    std::vector<std::string> record, play;
    // 21 seconds: ten of recording, ten of playback and one more after which the page resets
    // itself.
    for (int s = 0; s < 21; ++s) {
        Second();
        record.push_back(Text(page->Text_record));
        play.push_back(Text(page->Text_play));
        if (s == 0) EXPECT_TRUE(Visible("btn_play_on"));
        // After the eleventh second, one second into the playback; by then a click would be
        // accepted, so the stop view shows its active layer.
        if (s == 10) EXPECT_TRUE(Visible("btn_stop_view") && Visible("btn_stop_on"));
    }
    // Index s holds the text after s + 1 seconds. The recording reaches 00:10 at index 9 and the
    // playback shows 00:01 at index 10, so the switch costs no second of its own. Both texts
    // return to dashes together at index 20.
    const std::vector<std::string> expectRecord = {"00:01", "00:02", "00:03", "00:04", "00:05", "00:06", "00:07",
                                                   "00:08", "00:09", "00:10", "00:10", "00:10", "00:10", "00:10",
                                                   "00:10", "00:10", "00:10", "00:10", "00:10", "00:10", "--:--"};
    const std::vector<std::string> expectPlay = {"--:--", "--:--", "--:--", "--:--", "--:--", "--:--", "--:--",
                                                 "--:--", "--:--", "--:--", "00:01", "00:02", "00:03", "00:04",
                                                 "00:05", "00:06", "00:07", "00:08", "00:09", "00:10", "--:--"};
    EXPECT_EQ(record, expectRecord);
    EXPECT_EQ(play, expectPlay);
    EXPECT_EQ(page->RecState, eStop);
    EXPECT_EQ(page->StopCount, -1);
    EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_on"));
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_FALSE(page->graphRec || page->graphPlay);
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, AClickAfterThreeSecondsPlaysThreeSecondsAndEarlyClicksAreIgnored) {
    OpenForTest();
    Press("btn_Mic_Test");
    // Half a second in: the first second of either phase takes no click, so a double click cannot
    // end what it has just started.
    Half();
    Press("btn_Mic_Test");  // the first second of the recording: ignored
    EXPECT_EQ(page->RecState, eRec);
    Half();  // 1 s
    Second();
    Second();
    EXPECT_EQ(Text(page->Text_record), "00:03");
    // The click falls at 3.5 seconds, between two timer steps. Three whole seconds have been
    // counted by then, and that count sets the length of the playback.
    Half();
    Press("btn_Mic_Test");  // after three recorded seconds: the playback
    EXPECT_EQ(page->RecState, ePlay);
    Half();
    Press("btn_Mic_Test");  // the first second of the playback: ignored
    EXPECT_EQ(page->RecState, ePlay);
    // One full second after the accepted click at 3.5 seconds: the playback counts from that click
    // and not from the recording's old second marks.
    Half();
    EXPECT_EQ(Text(page->Text_play), "00:01");
    Second();
    // During the playback: its time, the stop view (the next click stops), the record view hidden.
    EXPECT_EQ(Text(page->Text_play), "00:02");
    EXPECT_TRUE(Visible("btn_stop_view") && Visible("btn_stop_on"));
    EXPECT_FALSE(Visible("btn_rec_view") || Visible("btn_rec_on") || Visible("btn_play_view"));
    EXPECT_TRUE(Visible("icon_play"));
    const fs::path during = SavePng("playback");
    {
        // The playback icon alone at its place: the idle microphone-test icon under it does not show through.
        const auto icon = page->icon_play->window_box();
        constexpr std::uint32_t kPage = 0xFF1B1B1Fu;
        const int shown = soundry::xaml::Picture::read_png(during).ink(icon, kPage);
        page->icon_MicTest->Visibility(soundry::xaml::Visibility::Collapsed);
        // Drawn again with the idle icon collapsed. If that icon had shown through before, its
        // pixels would have been counted in the first picture and the two numbers would differ.
        const int alone = Render().ink(icon, kPage);
        page->icon_MicTest->Visibility(soundry::xaml::Visibility::Visible);
        // Keeps the comparison below from passing on two empty pictures, where both counts would
        // be 0.
        EXPECT_GT(alone, 5);
        EXPECT_EQ(shown, alone) << "a second icon under the playback icon";
    }
    // The sample point is four pixels inside the left edge at half height, where the layer's own
    // colour is expected and not its label.
    const auto stopBox = page->btn_stop_on->window_box();
    EXPECT_EQ(soundry::xaml::Picture::read_png(during).pixel(static_cast<int>(stopBox.X + 4), static_cast<int>(stopBox.Y + stopBox.Height / 2)),
              0xFF2E9E5Bu);
    // The playback ends by itself in its third second; the final time stays readable for one more
    // second before the dashes return.
    Second();
    EXPECT_EQ(page->RecState, eStop) << "three seconds of playback";
    EXPECT_EQ(Text(page->Text_play), "00:03");
    Second();
    EXPECT_EQ(Text(page->Text_play), "--:--");
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_on"));
    const fs::path after = SavePng("ended");
    const auto box = page->btn_rec_on->window_box();
    EXPECT_EQ(soundry::xaml::Picture::read_png(after).pixel(static_cast<int>(box.X + 4), static_cast<int>(box.Y + box.Height / 2)), 0xFF2E9E5Bu)
        << "the record view's on layer at its box";
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, ThePlaybackOpensTheRecordingOnlyOnceItIsFinished) {
    OpenForTest();
    Press("btn_Mic_Test");
    for (int s = 0; s < 3; ++s) Second();
    Half();
    // The recording's file is finished on a pool thread, after the click has returned.
    win32::fault::inject("AudioFileOutputNode.FinalizeAsync.OnPool", 1, 1);
    Press("btn_Mic_Test");
    EXPECT_EQ(page->RecState, ePlay);
    // The state changes within the click, but the playback's input can only be made once the file
    // is complete. Waiting for the node, and not for the state, therefore tells whether the
    // playback waited for the recording.
    Settle([this] { return page->fileInputNodePlay != nullptr; });
    ASSERT_TRUE(page->fileInputNodePlay) << "the playback has the finished recording as its input";
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, WithoutRelayEndpointsEveryClickShowsThePrivacyDialog) {
    OpenForTest(false);
    const auto launched = impl::launched_uris().size();
    EXPECT_FALSE(page->MicDeviceControl);
    // Before any click the button looks unavailable, also under the pointer.
    EXPECT_FALSE(page->FeedbackIsEnabled);
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_off"));
    for (auto n : {"btn_rec_on", "btn_rec_hilight", "btn_play_view", "btn_stop_view"}) EXPECT_FALSE(Visible(n)) << n;
    const auto offBox = page->btn_rec_off->window_box();
    const auto at = [&](soundry::xaml::Picture const& picture) {
        return picture.pixel(static_cast<int>(offBox.X + 4), static_cast<int>(offBox.Y + offBox.Height / 2));
    };
    // The colour is taken from a picture and kept, so that the look under the pointer can be
    // compared with it without naming the unavailable layer's colour.
    const auto offLook = at(soundry::xaml::Picture::read_png(SavePng("before_click")));
    EXPECT_NE(offLook, 0xFF2E9E5Bu) << "not the on layer's colour";
    ASSERT_TRUE(Hover("btn_Mic_Test"));
    EXPECT_TRUE(Visible("btn_rec_off"));
    EXPECT_FALSE(Visible("btn_rec_hilight") || Visible("btn_rec_on"));
    EXPECT_EQ(at(Render()), offLook);
    ASSERT_TRUE(Leave("btn_Mic_Test"));
    // Two rounds, since a first refusal must not silence the button: each click probes again and
    // opens exactly one dialog, which has to be answered before the next click.
    for (int click = 0; click < 2; ++click) {
        Press("btn_Mic_Test");
        ASSERT_EQ(Dialogs().size(), 1u) << "click " << click;
        EXPECT_TRUE(Answer(impl::dialogs::Key::Label, u"閉じる"));
        EXPECT_NE(page->RecState, eRec);
        EXPECT_TRUE(Visible("btn_rec_off"));
    }
    EXPECT_EQ(impl::launched_uris().size(), launched) << "closing launches nothing";
}

TEST_F(MeetingActions, SuspendingDuringThePlaybackStopsDeletesAndResets) {
    OpenForTest();
    Press("btn_Mic_Test");
    Second();
    Second();
    Half();
    // At 2.5 seconds, past the first second, so the click is accepted and starts the playback that
    // the suspension is to interrupt.
    Press("btn_Mic_Test");
    Second();
    ASSERT_EQ(page->RecState, ePlay);
    // Suspending must release the graph and the file at once, since a suspended page gets no
    // further timer steps in which it could tidy up.
    EXPECT_EQ(hosted.running.control({"suspend"}).exit_code, 0);
    Settle(nullptr);
    EXPECT_EQ(page->RecState, eStop);
    EXPECT_FALSE(page->graphPlay);
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_EQ(Text(page->Text_record), "--:--");
    EXPECT_EQ(Text(page->Text_play), "--:--");
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_on"));
    EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
    EXPECT_FALSE(page->deviceAccessInformationMicTest) << "the access watcher dropped";
    // Resumed before the test ends, so that the fixture's teardown does not have to deal with a
    // suspended app.
    hosted.running.control({"resume"});
    Settle(nullptr);
}

TEST_F(MeetingActions, AGraphErrorEndsTheTestAndNothingUsesTheDisposedGraph) {
    OpenForTest();
    Press("btn_Mic_Test");
    Second();
    ASSERT_EQ(page->RecState, eRec);
    // The endpoints are listed again: the relay's are gone from the page's lists.
    auto relisted = [&] {
        bool relayListed = false;
        // A missing list counts as empty here, and so as one without relay endpoints.
        for (auto const& d : page->outputDevices.value_or(std::vector<DeviceInformation>{}))
            relayListed = relayListed || DeviceWatcherHelper::IsRelay(d.Name());
        return !relayListed;
    };
    ASSERT_EQ(sim::uninstall_relay_endpoints(), S_OK);  // the relay's endpoints go away
    // Three things have to come together: the test has stopped, the page's lists have been
    // refreshed and no work is left open. Checking after the first alone could catch the page
    // halfway through.
    Settle([&] { return page->RecState == eStop && relisted() && Quiet(); });
    EXPECT_FALSE(page->graphRec);
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_TRUE(Visible("btn_rec_view"));
    // Three more seconds give a timer that is still running the chance to touch the released
    // graph; that would appear as a changed state or an unhandled exception.
    for (int s = 0; s < 3; ++s) Second();
    EXPECT_EQ(page->RecState, eStop);
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingActions, ARecorderThatCannotBeBuiltAnyMoreReturnsToTheRecordViewWithTheDialog) {
    OpenForTest();
    ASSERT_TRUE(page->MicDeviceControl);
    // Injected after the opening probe has succeeded, so the failure hits the recorder that the
    // click builds and not the page's start.
    win32::fault::inject("AudioGraph.CreateAsync", 1, 3);  // UnknownFailure
    Press("btn_Mic_Test");
    EXPECT_NE(page->RecState, eRec);
    EXPECT_FALSE(page->MicDeviceControl);
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_off"));
    EXPECT_FALSE(Visible("btn_play_view"));
    ASSERT_EQ(Dialogs().size(), 1u);
    EXPECT_TRUE(Answer(impl::dialogs::Key::Escape));
    // The next click probes again, the recorder is usable, the recording starts.
    Press("btn_Mic_Test");
    // The injected failure is used up by the first click, so this recorder is built normally. The
    // earlier refusal must not have been remembered as final.
    EXPECT_EQ(page->RecState, eRec);
    EXPECT_TRUE(Dialogs().empty());
}

TEST_F(MeetingActions, ARecordingWithoutItsFilePlaysNothingAndStillEnds) {
    OpenForTest();
    // Only the file output fails while the graph itself is built, so the recording still starts
    // and its time runs without a file.
    win32::fault::inject("AudioGraph.CreateFileOutputNodeAsync", 1, 4);  // UnknownFailure
    Press("btn_Mic_Test");
    ASSERT_EQ(page->RecState, eRec);
    Second();
    Second();
    Half();
    Press("btn_Mic_Test");
    ASSERT_EQ(page->RecState, ePlay);
    Second();
    Second();
    // Two seconds were recorded before the click, so the playback ends after two. The end comes
    // from the page's own count and needs neither a file nor an input that runs out.
    EXPECT_EQ(page->RecState, eStop);
    Second();
    EXPECT_TRUE(Visible("btn_rec_on"));
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_TRUE(unhandled.empty());
}

}  // namespace
}  // namespace meeting_actions_test
