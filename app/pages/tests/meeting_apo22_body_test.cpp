// The APO22 meeting page on the harness (virtual clock, the real driver behind the test relay, the
// relay's endpoints): the poll's requests per tick, the microphone test's preparation, the slider
// and beamforming steps, the mode buttons, the switches and device choice, the microphone test
// with a 1 kHz tone on the relay's microphone, access and leaving, bad replies and the rendered
// page during a playback.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/core.h"
#include "audio/engine.h"
#include "audio/engine_wav.h"
#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_apo22.h"
#include "meeting_apo_fixture.h"
#include "mic_test_fixture.h"
#include "page_harness.h"
#include "sim/relay.h"
#include "win32/fault.h"
#include "winrt/package.h"
#include "xaml/render.h"

namespace meeting_apo22_body_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using mic_test_fixture::RelayGuid;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace fs = std::filesystem;
namespace engine = win32::audio::engine;

using meeting_apo_fixture::Field;
using meeting_apo_fixture::Word;

// The share of a signal's energy at `hz` (48 kHz; Goertzel over the whole signal).
double ToneShare(std::vector<float> const& x, double hz) {
    // An empty signal would make the final division 0 by 0, so it counts as having no tone.
    if (x.empty()) return 0;
    // acos(-1) is pi, so w is the phase step of the tone per sample. For 1000 Hz at 48 kHz that is
    // about 0.1309, which makes the filter's coefficient c about 1.983.
    const double w = 2 * std::acos(-1.0) * hz / 48000, c = 2 * std::cos(w);
    // s1 and s2 are the filter's last two outputs, and energy sums the squares of the samples for
    // the comparison at the end.
    double s1 = 0, s2 = 0, energy = 0;
    for (float v : x) {
        const double s = v + c * s1 - s2;
        // The older output must be shifted before s1 is overwritten, or both would hold the newest
        // value.
        s2 = s1;
        s1 = s;
        energy += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // Scaled so that a pure tone gives about 1. A sine of amplitude A over N samples has the power
    // (A·N/2)² at its frequency and the energy A²·N/2, so 2·power / (energy·N) comes to 1 for any
    // loudness or length. Silence gives 0 without a division.
    return energy > 0 ? 2 * power / (energy * x.size()) : 0;
}

// A stand-in for the speaker page: keeps the parameter it was shown with.
class SpeakerStandIn final : public soundry::xaml::Page {
public:
    // The same name that the speaker tab test registers, so the page's navigation arrives here
    // instead of at the real speaker page.
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_SP";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_SP+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override {
        // A parameter of another type unboxes to nothing and leaves param empty, which the test
        // then reports. The assignment keeps the NavigateFields part of the parameter and drops
        // the rest.
        if (const auto* p = try_unbox<NavigateParam<SpeakerStandIn>>(e.Parameter())) param = *p;
    }
    std::optional<NavigateFields> param;
};

// Combines the meeting page's fixture with the steps of the microphone test, such as Press, Half
// and Second. Open shows a running page for tests of the poll itself. Ready goes on until the
// microphone test is prepared and stops the poll, so the other tests see just the requests they
// cause and can set fields that no tick overwrites. After Ready, a test that needs one tick calls
// Poll.
class PageApo22 : public mic_test_fixture::MicTestSteps<meeting_apo_fixture::MeetingApoFixture<MainPage_MTGAPO22>> {
protected:
    // The page on the factory notebook with these words (relay endpoints unless told, a 1 kHz
    // tone on the relay's microphone), started.
    std::shared_ptr<MainPage_MTGAPO22> Open(Capabilities words = {8, 0x7, 4, 0x7}, bool relayEndpoints = true) {
        // The callback runs while the program starts and before Show makes the page, so the
        // relay's endpoints are already there when the page collects its devices.
        Start(words, true, [&] {
            if (relayEndpoints) mic_test_fixture::InstallRelayWithTone();
        });
        page = Show<MainPage_MTGAPO22>();
        // Tells the fixture when a tick has ended: the page holds m_IsTimerCalled while a tick is
        // at work. The member is read on every call, so the condition follows whatever page is
        // current.
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    // Past the test's preparation, the poll stopped, the log empty.
    void Ready(Capabilities words = {8, 0x7, 4, 0x7}, bool relayEndpoints = true) {
        Open(words, relayEndpoints);
        // The preparation is done by the poll and tried again on each tick while a device
        // collection is missing, with m_bIsSecondCall set until it succeeds. Five ticks bound the
        // wait, and the assertion below ends the step if they were not enough.
        for (int i = 0; i < 5 && page->m_bIsSecondCall; ++i) Tick();
        ASSERT_FALSE(page->m_bIsSecondCall);
        page->m_RegWatchTimer.Stop();
        // Requests already on their way have to finish before the log is emptied, or they would
        // turn up in the first comparison of the test.
        Settle([this] { return Quiet(); });
        relay.ClearLog();
    }
    // One poll tick while the timer is otherwise stopped.
    void Poll() {
        // Tick moves the clock on for the page's timer, so the timer has to run for exactly that
        // long and stop again before the test looks at the log.
        page->m_RegWatchTimer.Start();
        Tick();
        page->m_RegWatchTimer.Stop();
    }
    // The codes of the log with their first payload byte (none for an empty payload).
    std::vector<std::pair<std::uint32_t, int>> Sent() const {
        std::vector<std::pair<std::uint32_t, int>> sent;
        // An empty payload becomes -1, which no byte can equal. Flags and modes sent as words have
        // their low byte first, so for values under 256 this byte is the whole value.
        for (auto const& r : relay.Log()) sent.emplace_back(r.code, r.payload.empty() ? -1 : r.payload[0]);
        return sent;
    }
};

using Codes = std::vector<std::uint32_t>;

// ---- The poll ------------------------------------------------------------------------------------------

TEST_F(PageApo22, TheFirstAndLaterTicksReadInTheirOrder) {
    // The first tick must send 11 one-time reads and then the 9 of every tick, 20 in all; the
    // second tick sends the 9 alone.
    Open();
    relay.ClearLog();
    Tick();
    // The nine reads of every tick. Unlike the one-time part, they begin with the two headphone
    // readings, before the speaker block.
    const Codes every = {IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_GET_ALL_SP, IOCTL_MSY_GET_ALL_HP,
                         IOCTL_MSY_GET_HP_MODE,   IOCTL_MSY_GET_LAUNCHED_MTG, IOCTL_MSY_GET_ALL_SP_MTG, IOCTL_MSY_GET_AUTO_EXIT_MTG,
                         IOCTL_MSY_GET_AUTO_MUTE_MTG};
    Codes first = {IOCTL_MSY_GET_VOL_UNIFORM_MTG, IOCTL_MSY_GET_DEV_SPK_MTG,      IOCTL_MSY_GET_DEV_MIC_MTG,
                   IOCTL_MSY_GET_AUTO_MUTE_MTG,   IOCTL_MSY_GET_LEVDET_MTG,       IOCTL_MSY_GET_KEYCANSEL_MTG,
                   IOCTL_MSY_GET_KEYCANSEL_UI_MTG, IOCTL_MSY_GET_BEAMFORMING_MTG, IOCTL_MSY_GET_RLTK_INFO,
                   IOCTL_MSY_GET_RLTK_INFO,       IOCTL_MSY_GET_NS_LEVEL_MTG};
    first.insert(first.end(), every.begin(), every.end());
    EXPECT_EQ(relay.Codes(), first);
    // The headphone readings ask for info 0, then 1.
    const auto log = relay.Log();
    // The eight reads before them take the indexes 0 to 7, so the one-time headphone readings are
    // entries 8 and 9. They have the same code and can be told apart by their payload alone.
    ASSERT_GE(log.size(), 10u);
    EXPECT_EQ(log[8].payload, Word(0));
    EXPECT_EQ(log[9].payload, Word(1));
    relay.ClearLog();
    Tick();
    EXPECT_EQ(relay.Codes(), every);
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo22, ThePreparationWaitsForBothCollectionsAndThenShowsTheRecordButtonReady) {
    Open();
    // The collections arrive asynchronously, and one has to be there before the test can take it
    // away.
    Settle([&] { return page->inputDevices && page->outputDevices; });
    auto held = page->inputDevices;
    // With the input collection gone the preparation cannot finish, so two ticks in a row must
    // leave it pending and the record button drawn disabled.
    page->inputDevices.reset();
    Tick();
    Tick();
    EXPECT_TRUE(page->m_bIsSecondCall) << "retried while a collection is missing";
    EXPECT_TRUE(Visible("btn_rec_disable"));
    EXPECT_FALSE(Visible("icon_rec") || Visible("icon_play"));
    // Putting the same collection back is all that changes, so the preparation done by the next
    // tick is due to it.
    page->inputDevices = held;
    Tick();
    EXPECT_FALSE(page->m_bIsSecondCall);
    EXPECT_TRUE(page->MicDeviceControl);
    EXPECT_TRUE(page->FeedbackIsEnabled);
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_on"));
    EXPECT_FALSE(Visible("btn_rec_disable") || Visible("btn_rec_off"));
    EXPECT_FALSE(fs::exists(TestFile())) << "the probe leaves no file";
    EXPECT_FALSE(page->graphRec) << "nor a graph";
    EXPECT_TRUE(page->m_RecAndPlayTimer && !page->m_RecAndPlayTimer.IsEnabled()) << "the timer made, not started";
}

TEST_F(PageApo22, WithoutRelayEndpointsThePreparedButtonIsDisabled) {
    // The preparation also completes here, since Ready insists on that, but it ends with no usable
    // device: both flags stay false and the record button is drawn disabled instead of on.
    Ready({8, 0x7, 4, 0x7}, false);
    EXPECT_FALSE(page->MicDeviceControl);
    EXPECT_FALSE(page->FeedbackIsEnabled);
    EXPECT_TRUE(Visible("btn_rec_view") && Visible("btn_rec_disable"));
    EXPECT_FALSE(Visible("btn_rec_on") || Visible("btn_rec_off"));
}

TEST_F(PageApo22, TheSliderIsEnabledOnlyInAMeetingWithKeyCancelChecked) {
    Ready();
    struct Case {
        std::uint32_t launched;
        bool keyCancel;
        bool enabled;
    };
    // All four combinations of meeting and check mark, of which just the first enables the slider.
    // The switch itself depends on the meeting alone, so with {1, false} it is enabled while the
    // slider is not.
    const Case cases[] = {{1, true, true}, {1, false, false}, {0, true, false}, {0, false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.launched) + "/" + std::to_string(c.keyCancel));
        // The driver's answer is replaced and not the page's field, because the tick reads the
        // launched flag again and would overwrite the field.
        relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({c.launched}));
        page->mtg_KeyCancel_term_switch->IsChecked(c.keyCancel);
        Poll();
        EXPECT_EQ(page->NsLevelSlider->IsEnabled(), c.enabled);
        EXPECT_EQ(Visible("img_NsLevel_slider_base_enable"), c.enabled);
        EXPECT_EQ(Visible("img_NsLevel_slider_base_disable"), !c.enabled);
        EXPECT_EQ(page->mtg_KeyCancel_term_switch->IsEnabled(), c.launched == 1);
    }
}

TEST_F(PageApo22, BeamformingIsSwitchedOffOnceAfterTheMeetingEnds) {
    // The decision is made when the state changes and not on every poll. Going to multi sends one
    // off write and leaves m_uTempMode at eMulti, and the second poll sends none. After the
    // launched flag drops to 0, two polls together send one more off write and m_uTempMode becomes
    // eMeetingModeEnd.
    Ready();
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({1}));
    relay.Rewrite(IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({eMulti}));
    Poll();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_BEAMFORMING_MTG), 1u) << "multi: beamforming off, decided once";
    EXPECT_EQ(page->m_uTempMode, static_cast<std::uint32_t>(eMulti));
    relay.ClearLog();
    Poll();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SET_BEAMFORMING_MTG), 0u) << "nothing while unchanged";
    // Multi has already switched beamforming off, so it is marked as on again to give the end of
    // the meeting something to switch off.
    page->m_bBeamforming = true;
    relay.Rewrite(IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Words({0}));
    Poll();
    Poll();
    // Gathers the payloads of both polls, so a write repeated by the second one would show up as a
    // second element.
    std::vector<std::vector<std::uint8_t>> offs;
    for (auto const& r : relay.Log())
        if (r.code == IOCTL_MSY_SET_BEAMFORMING_MTG) offs.push_back(r.payload);
    EXPECT_EQ(offs, std::vector<std::vector<std::uint8_t>>{Word(0)});
    EXPECT_EQ(page->m_uTempMode, static_cast<std::uint32_t>(eMeetingModeEnd));
}

// ---- Mode buttons ---------------------------------------------------------------------------------------

TEST_F(PageApo22, ModeClicksSendTheirRequestsInOrder) {
    struct Case {
        const char* name;
        bool meeting;
        std::uint32_t headphone;
        const char* button;
        std::vector<std::pair<std::uint32_t, int>> sent;  // beamforming of the personal family left out
    };
    // Key cancel is written first with 0, as the switch is unchecked. Multi and off then write
    // beamforming 0 before anything about the mode or the launch. Starting sends the mode and
    // launch 1, while a change during a meeting sends speaker mode 1 and headphone mode 0 with no
    // launch. The two rows in which the button does not fit the headphone state send nothing.
    const Case cases[] = {
        {"personal starts", false, 0, "PersonalRbtn",
         {{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}},
        {"multi starts with beamforming off", false, 0, "MultiRbtn",
         {{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_BEAMFORMING_MTG, 0}, {IOCTL_MSY_SET_MODE_MTG, 1}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}},
        {"headphone unplugged", false, 0, "HeadphoneRbtn", {}},
        {"personal with headphones", false, 1, "PersonalRbtn", {}},
        {"headphone plugged", false, 1, "HeadphoneRbtn",
         {{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}},
        {"off in order", true, 0, "PowerOffRbtn",
         {{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_BEAMFORMING_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 0}}},
        {"multi while personal runs", true, 0, "MultiRbtn",
         {{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_BEAMFORMING_MTG, 0}, {IOCTL_MSY_SET_ALL_SP_MTG, 1}, {IOCTL_MSY_SET_ALL_HP_MTG, 0}}},
    };
    Ready();
    settleReach = std::chrono::seconds(5);  // the launch and mode writes fade in the driver; the poll is stopped
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        page->m_bIsMeetingMode = c.meeting;
        page->m_uHeadphone = c.headphone;
        // Earlier rows leave their own mode behind, so every row starts again from Personal;
        // otherwise a later Multi click could count as the running mode.
        page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
        page->mtg_KeyCancel_term_switch->IsChecked(false);
        relay.ClearLog();
        ASSERT_TRUE(Click(c.button));
        Settle([&] { return Quiet(); });
        auto sent = Sent();
        // Multi and off always switch beamforming off at a fixed place, so for them the write
        // stays in the comparison. For the personal family it is removed, wherever it stands.
        if (std::string_view(c.button) != "MultiRbtn" && std::string_view(c.button) != "PowerOffRbtn")
            std::erase_if(sent, [](auto const& s) { return s.first == IOCTL_MSY_SET_BEAMFORMING_MTG; });
        EXPECT_EQ(sent, c.sent);
    }
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo22, OffWhileOffTakesNoSemaphoreAndAHeldSemaphoreDelaysAModeClick) {
    Ready();
    settleReach = std::chrono::seconds(5);
    page->m_bIsMeetingMode = false;
    // Takes the page's one permit, as a mode change still at work would, so the count is 0 until
    // the test releases it.
    auto held = page->m_SemaphoreUI.WaitAsync();
    Settle(nullptr);
    ASSERT_EQ(page->m_SemaphoreUI.CurrentCount(), 0);
    ASSERT_TRUE(Click("PowerOffRbtn"));
    Settle(nullptr);
    EXPECT_TRUE(relay.Log().empty());
    ASSERT_TRUE(Click("PersonalRbtn"));
    Settle(nullptr);
    EXPECT_TRUE(relay.Log().empty()) << "waits for the semaphore";
    page->m_SemaphoreUI.Release();
    // After the release the waiting click must run once and hand its permit back, so the wait asks
    // for one launch write together with a count of 1.
    Settle([&] { return relay.Count(IOCTL_MSY_SET_LAUNCHED_MTG) == 1 && page->m_SemaphoreUI.CurrentCount() == 1; });
    EXPECT_TRUE(page->m_bIsMeetingMode);
}

// ---- Switches, slider and devices ----------------------------------------------------------------------

TEST_F(PageApo22, KeyCancelSendsItsChoiceRunsTheCheckAndSetsTheSlider) {
    Ready();
    page->m_bIsMeetingMode = true;
    // With the poll stopped no tick enables the switch for the meeting, and a disabled switch
    // would not take the click.
    page->mtg_KeyCancel_term_switch->IsEnabled(true);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // The click toggles the switch, so it starts from the opposite of the wanted state.
        page->mtg_KeyCancel_term_switch->IsChecked(!on);
        relay.ClearLog();
        ASSERT_TRUE(Click("mtg_KeyCancel_term_switch"));
        Settle([&] { return Quiet(); });
        const auto sent = Sent();
        ASSERT_FALSE(sent.empty());
        // The first request alone is compared, as the check that runs after it may send requests
        // of its own.
        EXPECT_EQ(sent.front(), std::make_pair(IOCTL_MSY_SET_KEYCANSEL_UI_MTG, on ? 1 : 0));
        EXPECT_EQ(page->m_bKeyboard, on);
        EXPECT_EQ(page->NsLevelSlider->IsEnabled(), on);
        EXPECT_EQ(Visible("img_NsLevel_slider_base_enable"), on);
    }
}

TEST_F(PageApo22, TheSliderSendsTheNearestLevelAndNothingOfWhatThePageDraws) {
    Ready();
    // The poll that would enable the slider is stopped, so this is done by hand.
    page->NsLevelSlider->IsEnabled(true);
    // Picks the level writes out of the log, so other requests of the page do not disturb the
    // comparison.
    const auto levels = [&] {
        std::vector<std::vector<std::uint8_t>> sent;
        for (auto const& r : relay.Log())
            if (r.code == IOCTL_MSY_SET_NS_LEVEL_MTG) sent.push_back(r.payload);
        return sent;
    };
    struct Case {
        std::uint32_t mode;
        bool sends;
    };
    // Personal and multi with room correction let the level through. 4 and 9 belong to no mode,
    // and a drag in them must send nothing even though the slider moves.
    for (auto const& c : {Case{ePersonal, true}, Case{eMultiRC, true}, Case{4, false}, Case{9, false}}) {
        SCOPED_TRACE(c.mode);
        // Every row starts at 0, so the drag always is a change. The reset can send a level
        // itself, which is why the page settles and the log is emptied before the drag.
        page->NsLevelSlider->Value(0);
        page->m_LockedRegAllParams(MtgRegAllParameters{c.mode});
        Settle([&] { return Quiet(); });
        relay.ClearLog();
        // 1.6 lies nearer to 2 than to 1, so the request carries 2.
        page->NsLevelSlider->user_drag(1.6);
        Settle([&] { return Quiet(); });
        EXPECT_EQ(levels(), c.sends ? std::vector<std::vector<std::uint8_t>>{Word(2)} : std::vector<std::vector<std::uint8_t>>{});
    }
    // The driver's level, also one beyond the slider's range, is drawn and not sent back.
    page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    page->NsLevelSlider->Value(0);
    Settle([&] { return Quiet(); });
    // The driver's 1 is shown as it is, and 7 stops at the slider's top of 2. 0xFFFFFFFF must stop
    // there too; taken as a signed number it would be -1 and end up at the bottom.
    for (auto const& [driver, shown] : {std::pair{1u, 1.0}, std::pair{7u, 2.0}, std::pair{0xFFFFFFFFu, 2.0}}) {
        SCOPED_TRACE(driver);
        relay.Rewrite(IOCTL_MSY_GET_NS_LEVEL_MTG, Reply::Words({driver}));
        relay.ClearLog();
        // The level belongs to the one-time readings, so the poll asks for it only when this flag
        // is set again.
        page->m_bIsFirstCall = true;
        Poll();
        EXPECT_DOUBLE_EQ(page->NsLevelSlider->Value(), shown);
        EXPECT_TRUE(levels().empty());
        page->m_LockedRegAllParams(MtgRegAllParameters{9});  // reset without a request
        page->NsLevelSlider->Value(0);
        page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
        Settle([&] { return Quiet(); });
    }
}

TEST_F(PageApo22, TheDeviceChoiceSendsWhatItsCaseNeeds) {
    Ready();
    ASSERT_GE(page->resultCollectionMic.Size(), 1u);
    ASSERT_GE(page->resultCollectionSpeaker.Size(), 1u);
    // The speaker follow switch turned on: 520 zero bytes, the list disabled.
    page->mtg_deviceSP_term_switch->IsChecked(false);
    page->comboBoxSpeaker->IsEnabled(true);
    relay.ClearLog();
    Press("mtg_deviceSP_term_switch", 1);
    // A field of zeros names no device, which is the stored form of following the default.
    EXPECT_EQ(relay.Log(), (std::vector<LoggedRequest>{{IOCTL_MSY_SET_DEV_SPK_MTG, std::vector<std::uint8_t>(520, 0)}}));
    EXPECT_FALSE(page->comboBoxSpeaker->IsEnabled());

    // A microphone chosen: an external one sends the choice, then beamforming off; the built-in
    // array in personal mode sends the choice only.
    const auto entryNamed = [&](bool builtIn) -> std::optional<std::uint32_t> {
        // Takes the first entry of the wanted kind that also has an endpoint key, since the choice
        // is sent as that key. Without such an entry the result is empty.
        for (std::uint32_t i = 0; i < page->resultCollectionMic.Size(); ++i)
            if (const auto d = EntryDevice(page->resultCollectionMic.GetAt(i)))
                if (IsBuiltInMicName(std::u16string(d.Name())) == builtIn && PageEndpointKey(d.Id())) return i;
        return std::nullopt;
    };
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    page->m_bIsMeetingMode = true;
    page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    for (bool builtIn : {false, true}) {
        SCOPED_TRACE(builtIn ? "built-in" : "external");
        const auto index = entryNamed(builtIn);
        if (!index) {
            // Recorded as a failure without leaving the test, so the other kind of microphone is
            // still tried.
            ADD_FAILURE() << "the notebook has no such microphone";
            continue;
        }
        // Deselecting first makes the next selection a real change, even if that entry was already
        // chosen. Whatever this step sends is cleared from the log below.
        page->comboBoxMic->SelectedIndex(-1);
        Settle([&] { return Quiet(); });
        relay.ClearLog();
        page->m_bBeamforming = false;
        page->comboBoxMic->SelectedIndex(static_cast<std::int32_t>(*index));
        Settle([&] { return Quiet(); });
        const auto codes = relay.Codes();
        if (builtIn) {
            EXPECT_EQ(codes, Codes{IOCTL_MSY_SET_DEV_MIC_MTG});
            EXPECT_TRUE(page->m_bBeamforming);
        } else {
            EXPECT_EQ(codes, (Codes{IOCTL_MSY_SET_DEV_MIC_MTG, IOCTL_MSY_SET_BEAMFORMING_MTG}));
        }
    }
}

// ---- The microphone test ------------------------------------------------------------------------------

TEST_F(PageApo22, TheTestRecordsTheRelayToneTenSecondsPlaysItBackAndResets) {
    Ready();
    engine::clear_sink(RelayGuid(eRender));
    Press("btn_Feedback");
    ASSERT_EQ(page->RecState, eRec);
    EXPECT_TRUE(fs::exists(TestFile()));
    EXPECT_TRUE(Visible("btn_play_view") && Visible("btn_play_disable")) << "play view off in the first second";
    Half();
    // Half a second after the start the click must have no effect, so a double click cannot end a
    // recording at once. The second half then brings the label to 00:01.
    Press("btn_Feedback");  // the first second: ignored
    EXPECT_EQ(page->RecState, eRec);
    Half();
    // The lists begin with the labels after one second, and the loop adds 20 more, so index i
    // shows second i + 1. Recording reaches 00:10 at index 9, playback counts from index 10 to 19,
    // and at index 20, the 21st second, both labels are reset.
    std::vector<std::string> record{Text(page->Text_record)}, play{Text(page->Text_play)};
    std::optional<engine::WavFile> recorded;
    for (int s = 0; s < 20; ++s) {
        Second();
        record.push_back(Text(page->Text_record));
        play.push_back(Text(page->Text_play));
        // Twelve seconds after the start, with the play label at 00:02. By now the recording is
        // closed and readable, and the file still exists; once the playback ends it is deleted.
        if (s == 10) {  // playing: the finished recording
            engine::WavFile file;
            if (engine::read_wav(TestFile(), &file) == S_OK) recorded = file;
        }
    }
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
    // The recording holds the relay microphone's tone.
    ASSERT_TRUE(recorded) << "the recording was readable during the playback";
    // Brought to 48 kHz and one channel, the form that ToneShare expects.
    const auto mono = engine::frames_at(*recorded, 48000, 1);
    // Nine seconds are 432000 samples. The bound lies a second below the nominal ten, so a little
    // lost at the start or the end does not fail the test.
    EXPECT_GT(mono.size(), 48000u * 9) << "about ten seconds recorded";
    EXPECT_GT(ToneShare(mono, 1000), 0.8);
    EXPECT_TRUE(unhandled.empty());
}

// The relay's speaker carries the recorded tone back. The playing graph keeps two quanta queued
// on the speaker, as a real one does, so a longer step of the clock would play the rest of the
// step as an underrun: the playback is stepped by those two quanta.
TEST_F(PageApo22, ThePlaybackReachesTheRelaySpeakersSink) {
    Ready();
    // Emptied before the test begins, so the first sound found in the sink belongs to this
    // playback.
    engine::clear_sink(RelayGuid(eRender));
    Press("btn_Feedback");
    for (int s = 0; s < 10 && page->RecState == eRec; ++s) Second();
    ASSERT_EQ(page->RecState, ePlay);
    settleReach = std::chrono::milliseconds(0);  // no settle may run the speaker ahead of the graph
    // 1100 steps of 10 ms are 11 seconds, one more than the recording lasts. The loop normally
    // ends earlier through the state, and the bound keeps a playback that never stops from hanging
    // the test.
    for (int step = 0; step < 1100 && page->RecState == ePlay; ++step) Step(std::chrono::milliseconds(10));
    ASSERT_EQ(page->RecState, eStop);
    std::vector<float> sink;
    unsigned channels = 0;
    ASSERT_EQ(engine::read_sink(RelayGuid(eRender), &sink, &channels), S_OK);
    ASSERT_GT(channels, 0u);
    // The left channel's sound, from its first to its last sample that is not silent.
    std::vector<float> left;
    // The sink holds the channels interleaved, so every step of the channel count is the next left
    // sample. The condition leaves out an incomplete last frame.
    for (std::size_t i = 0; i + channels <= sink.size(); i += channels) left.push_back(sink[i]);
    const auto loud = [](float v) { return v != 0; };
    const auto first = std::find_if(left.begin(), left.end(), loud);
    // The base of a reverse iterator points one past the element found, so the range up to last
    // still includes the final loud sample.
    const auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
    // In pure silence first is the end and last the beginning, so this also keeps the vector below
    // from being built from a reversed range.
    ASSERT_LT(first, last) << "nothing reached the relay's speaker";
    const std::vector<float> sound(first, last);
    // 48000 · 19 / 2 is 456000 samples, or nine and a half of the ten seconds.
    EXPECT_GT(sound.size(), 48000u * 19 / 2) << "the ten seconds recorded reached the relay's speaker";
    EXPECT_GT(ToneShare(sound, 1000), 0.8);
    // No underrun within it: the only silent samples are the tone's own zero crossings.
    std::size_t run = 0, longest = 0;
    // Counts zeros in a row and keeps the longest run. A 1 kHz tone crosses zero every 24 samples,
    // but just for a single sample, so a run of 48, one millisecond of silence, can only be a gap.
    for (float v : sound) longest = std::max(longest, run = v == 0 ? run + 1 : 0);
    EXPECT_LT(longest, 48u) << "a gap in the playback";
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo22, AClickDuringThePlaybackStopsItAndTheLabelsClearATickLater) {
    Ready();
    Press("btn_Feedback");
    // Three and a half seconds of recording, well past the first second in which a click is
    // ignored, so the next press goes on to the playback.
    Second();
    Second();
    Second();
    Half();
    Press("btn_Feedback");
    ASSERT_EQ(page->RecState, ePlay);
    Half();
    Second();
    Press("btn_Feedback");
    EXPECT_EQ(page->RecState, eStop);
    EXPECT_FALSE(page->graphPlay);
    EXPECT_FALSE(fs::exists(TestFile()));
    EXPECT_TRUE(Visible("btn_rec_disable")) << "record off until the next tick";
    // Stopping leaves the played time on the page. The tick after it resets both labels and
    // enables the record button again.
    EXPECT_NE(Text(page->Text_play), "--:--");
    Second();
    EXPECT_EQ(Text(page->Text_play), "--:--");
    EXPECT_EQ(Text(page->Text_record), "--:--");
    EXPECT_TRUE(Visible("btn_rec_on"));
    Press("btn_Feedback");
    EXPECT_EQ(page->RecState, eRec) << "the next click records again";
}

// ---- Access and leaving ------------------------------------------------------------------------------------

TEST_F(PageApo22, ADeniedMicrophoneOpensThePrivacyPageShowsTheDialogAndProbesAgain) {
    Ready();
    ASSERT_EQ(impl::set_microphone_switch(false), S_OK);
    Settle([&] { return Quiet(); });
    // The list of launched addresses may already have entries, so the test looks for one more than
    // before.
    const auto launched = impl::launched_uris().size();
    ASSERT_TRUE(Click("btn_Feedback"));
    // The click is not finished while the dialog is open, so the wait is for the dialog and not
    // for the page to become quiet.
    Settle([&] { return !Dialogs().empty(); });
    ASSERT_EQ(Dialogs().size(), 1u);
    EXPECT_EQ(Dialogs()[0].title, u"アクセスできません");
    // A first click finds the button enabled: the recording cannot start, the content has no "。".
    EXPECT_EQ(Dialogs()[0].content, u"マイクアクセス許可をオンにしてください");
    ASSERT_EQ(impl::launched_uris().size(), launched + 1);
    EXPECT_EQ(impl::launched_uris().back(), u"ms-settings:privacy-microphone");
    EXPECT_TRUE(Answer(impl::dialogs::Key::Escape));
    EXPECT_NE(page->RecState, eRec);
    // The first refusal also turns the button's flag off, and that sends the next click down the
    // probing path with its different text.
    EXPECT_FALSE(page->FeedbackIsEnabled);
    EXPECT_TRUE(Visible("btn_rec_disable"));
    // The next click probes first and shows the other text; allowed meanwhile, that click records.
    ASSERT_TRUE(Click("btn_Feedback"));
    Settle([&] { return !Dialogs().empty(); });
    ASSERT_EQ(Dialogs().size(), 1u);
    EXPECT_EQ(Dialogs()[0].content, u"マイクアクセス許可をオンにしてください。");
    // Access is granted while the second dialog is still open, so what the page finds after the
    // answer is the new setting.
    ASSERT_EQ(impl::set_microphone_switch(true), S_OK);
    EXPECT_TRUE(Answer(impl::dialogs::Key::Escape));
    Settle([&] { return page->RecState == eRec && Quiet(); });
    EXPECT_EQ(page->RecState, eRec);
    EXPECT_TRUE(Dialogs().empty());
}

TEST_F(PageApo22, WithoutARelayDeviceEveryClickShowsTheDialog) {
    Ready({8, 0x7, 4, 0x7}, false);
    // The second round shows that an answered dialog leaves the page able to ask again, and that
    // repeating the click does not start a recording without a device.
    for (int click = 0; click < 2; ++click) {
        SCOPED_TRACE(click);
        ASSERT_TRUE(Click("btn_Feedback"));
        Settle([&] { return !Dialogs().empty(); });
        ASSERT_EQ(Dialogs().size(), 1u);
        EXPECT_TRUE(Answer(impl::dialogs::Key::Escape));
        EXPECT_NE(page->RecState, eRec);
    }
}

TEST_F(PageApo22, ASuspensionWhileRecordingOrPlayingLeavesTheTestIdle) {
    Ready();
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "recording");
        // Both rounds use the same page, so this press also proves that the suspension before it
        // left the test ready to record again.
        Press("btn_Feedback");
        ASSERT_EQ(page->RecState, eRec);
        if (playing) {
            Second();
            Second();
            Half();
            Press("btn_Feedback");
            ASSERT_EQ(page->RecState, ePlay);
        }
        EXPECT_EQ(hosted.running.control({"suspend"}).exit_code, 0);
        // The suspension ends the test asynchronously; the checks wait until the state is stopped
        // and no work is left.
        Settle([&] { return page->RecState == eStop && Quiet(); });
        EXPECT_EQ(page->RecState, eStop);
        EXPECT_FALSE(page->graphPlay);
        EXPECT_FALSE(fs::exists(TestFile()));
        EXPECT_EQ(Text(page->Text_record), "--:--");
        EXPECT_TRUE(Visible("btn_rec_on"));
        EXPECT_FALSE(Visible("icon_rec") || Visible("icon_play"));
        EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
        EXPECT_TRUE(page->FeedbackIsEnabled);
        // The program has to run again before the next round can press the button.
        EXPECT_EQ(hosted.running.control({"resume"}).exit_code, 0);
        Settle([&] { return Quiet(); });
    }
}

TEST_F(PageApo22, TheSpeakerTabDuringARecordingLeavesAfterTheFileIsDeleted) {
    Ready();
    std::shared_ptr<SpeakerStandIn> target;
    kit::RegisterPage({u"MarlowSyStore.MainPage_SP", [](NavigateFields const& fields, bool) {
                           NavigateParam<SpeakerStandIn> p;
                           static_cast<NavigateFields&>(p) = fields;
                           return box_value(p);
                       }},
                      [&target] { return target = std::make_shared<SpeakerStandIn>(); });
    Press("btn_Feedback");
    Second();
    ASSERT_EQ(page->RecState, eRec);
    ASSERT_TRUE(fs::exists(TestFile()));
    ASSERT_TRUE(Click("ToSpBtn"));
    // The new page exists only once the navigation runs, so a file already gone at this moment was
    // deleted before it.
    Settle([&] { return target != nullptr; });
    ASSERT_TRUE(target);
    EXPECT_FALSE(fs::exists(TestFile())) << "deleted before the page went";
    ASSERT_TRUE(target->param);
    // The generation 4 and the function word 0x7 come from the words that Ready opened the page
    // with, so the capabilities travel along to the next page.
    EXPECT_EQ(target->param->iMicGen, 4);
    EXPECT_EQ(target->param->uiFunction, 0x7u);
    EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
}

// ---- Bad replies ------------------------------------------------------------------------------------------

TEST_F(PageApo22, BadRepliesTakeTheirFallbackAndNothingCrashes) {
    struct Case {
        const char* name;
        std::uint32_t code;
        Reply reply;
        bool firstTick;  // a one-time reading
        bool latch;      // the controls disabled
    };
    // A short speaker block, a failed headphone block and a missing auto-exit value disable the
    // controls. A failed headphone info or launched flag does not, and mode 7 is kept as it is.
    // The one-time readings at the end must all leave the tick unlatched, whether they are short,
    // malformed or of the wrong type.
    const Case cases[] = {
        {"short speaker block", IOCTL_MSY_GET_ALL_SP, Reply::Bytes({1, 0, 0, 0}), false, true},
        {"headphone block fails", IOCTL_MSY_GET_ALL_HP, Reply::Failure(), false, true},
        {"headphone info fails", IOCTL_MSY_GET_RLTK_INFO, Reply::Failure(), false, false},
        {"mode beyond the modes", IOCTL_MSY_GET_ALL_SP_MTG, Reply::Words({7}), false, false},
        {"launched flag fails", IOCTL_MSY_GET_LAUNCHED_MTG, Reply::Failure(), false, false},
        {"no bin for auto-exit", IOCTL_MSY_GET_AUTO_EXIT_MTG, Reply::Missing(), false, true},
        {"short level block", IOCTL_MSY_GET_LEVDET_MTG, Reply::Bytes(std::vector<std::uint8_t>(12, 0)), true, false},
        {"stored microphone without braces", IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(Field(u"no braces")), true, false},
        {"stored microphone without its closing brace", IOCTL_MSY_GET_DEV_MIC_MTG, Reply::Bytes(Field(u"{0.0.1.00000000}.{abc")), true, false},
        {"short stored speaker", IOCTL_MSY_GET_DEV_SPK_MTG, Reply::Bytes({0x7B, 0}), true, false},
        {"wrong type for the level", IOCTL_MSY_GET_NS_LEVEL_MTG, Reply::WrongType(), true, false},
    };
    Ready();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        relay.ClearRewrites();
        Poll();  // a good tick: the latch cleared
        ASSERT_FALSE(page->m_bIsFailed);
        relay.Rewrite(c.code, c.reply);
        // Rows about one-time readings need the flag set again, or the poll would not send the
        // request whose reply was replaced.
        page->m_bIsFirstCall = c.firstTick;
        Poll();
        EXPECT_EQ(page->m_bIsFailed, c.latch);
        EXPECT_EQ(page->PersonalRbtn->IsEnabled(), !c.latch);
        EXPECT_FALSE(page->m_IsTimerCalled) << "the poll goes on";
        if (c.code == IOCTL_MSY_GET_ALL_SP_MTG) EXPECT_EQ(page->m_LockedRegAllParams().Mode, 7u) << "kept as it came";
    }
    relay.ClearRewrites();
    Poll();
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageApo22, AGraphErrorWhileRecordingReleasesTheGraphAndTheTestEndsAfterItsSteps) {
    Ready();
    Press("btn_Feedback");
    Second();
    ASSERT_EQ(page->RecState, eRec);
    // Keeps the graph alive after the page has dropped it, so the test can show that it was closed
    // and not merely forgotten.
    auto graph = page->graphRec;
    ASSERT_TRUE(graph);
    // Calls the page's error handler directly, in place of a real failure of the audio device.
    page->Graph_UnrecoverableErrorOccurredRec(
        graph, Windows::Media::Audio::AudioGraphUnrecoverableErrorOccurredEventArgs(Windows::Media::Audio::AudioGraphUnrecoverableError::UnknownFailure));
    Settle([&] { return !page->graphRec && Quiet(); });
    EXPECT_FALSE(page->graphRec);
    EXPECT_FALSE(page->deviceInputNodeRec || page->fileOutputNodeRec);
    EXPECT_THROW(graph.Start(), hresult_error) << "the failed graph was disposed";
    EXPECT_EQ(page->RecState, eRec) << "the test goes on";
    // One second has passed already, so nine more make the ten at which recording ends. The timer
    // drives the steps, so they go on without the graph.
    for (int s = 0; s < 9; ++s) Second();
    EXPECT_EQ(page->RecState, ePlay) << "ten seconds: the playback of what was recorded";
    // Ten seconds of playback and one more tick that resets the labels.
    for (int s = 0; s < 11; ++s) Second();
    EXPECT_EQ(page->RecState, eStop);
    EXPECT_EQ(Text(page->Text_play), "--:--");
    EXPECT_TRUE(Visible("btn_rec_on"));
    EXPECT_TRUE(unhandled.empty());
}

// ---- The rendered page ------------------------------------------------------------------------------------

TEST_F(PageApo22, DuringThePlaybackTheTreeAndThePictureShowTheStopButtonAndThePlayedTime) {
    Ready();
    window->resize({1700, 1356});
    window->UpdateLayout();
    Press("btn_Feedback");
    // Four and a half seconds are recorded, enough for the three seconds of playback that the
    // picture needs.
    for (int s = 0; s < 4; ++s) Second();
    Half();
    Press("btn_Feedback");
    ASSERT_EQ(page->RecState, ePlay);
    // Half a second and three more put the moment between two ticks of the playback, so the label
    // reads 00:03 and is not about to change.
    Half();
    Second();
    Second();
    Second();
    ASSERT_EQ(Text(page->Text_play), "00:03");
    // Layout and pending work are finished first, so the tree and the picture show the same state.
    window->UpdateLayout();
    hosted.ui.run_until_idle();
    const std::string tree = Tree();
    SaveTree("playback");
    const fs::path png = SavePng("playback");
    ASSERT_TRUE(fs::exists(png));
    auto line = [&](std::string const& name) {
        // The spaces around the name keep it from matching inside a longer one. The result runs to
        // the end of that line, and an element that is not in the tree gives an empty string.
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    for (auto const* shown : {"btn_stop_view", "btn_stop_on", "icon_play"}) {
        // Checked before the visibility, because an empty line contains no "Collapsed" either and
        // would pass the next check.
        EXPECT_FALSE(line(shown).empty()) << shown;
        EXPECT_EQ(line(shown).find("Collapsed"), std::string::npos) << line(shown);
    }
    for (auto const* hidden : {"btn_rec_view", "btn_play_view", "icon_rec"}) EXPECT_NE(line(hidden).find("Collapsed"), std::string::npos) << hidden;
    EXPECT_NE(tree.find("00:03"), std::string::npos);
    const auto picture = soundry::xaml::Picture::read_png(png);
    const auto box = page->btn_stop_on->window_box();
    // The middle of the stop button, taken from its box in the window. It must differ from the
    // pixel near the window's corner, so a button that is in the tree but not painted is noticed.
    const auto at = picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height / 2));
    const auto background = picture.pixel(2, 2);
    EXPECT_NE(at, background) << "the stop button is drawn";
}

}  // namespace
}  // namespace meeting_apo22_body_test
