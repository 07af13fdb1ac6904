// The meeting pages' device lists on a probe page of each kind (and on MainPage_MTG itself): the
// change notifications by kind, status, follow switch and default device; the endpoint
// collections and their rebuild after a graph failure; the beamforming decision and its request
// gate; the level-detector block through the word converter.
#include <bit>
#include <cmath>
#include <sstream>
#include <thread>

#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "device_watcher_helper.h"
#include "main_page_mtg.h"
#include "main_page_mtg_apo22.h"
#include "meeting_devices.h"
#include "page_harness.h"
#include "sim/audio.h"
#include "sim/relay.h"
#include "winrt/media.h"

namespace meeting_devices_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

// A meeting page of any kind with only what the device lists use.
class ProbePage final : public SettingsPage<ProbePage, MtgRegAllParameters> {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.ProbeMeetingPage";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.ProbeMeetingPage+NavigateParam";
    static constexpr bool kNavigateBeamforming = true;

    // Every probe takes the same connection slot whatever its kind, so kind alone makes the
    // device-list code treat one probe differently from another.
    explicit ProbePage(MeetingPageKind kind) : SettingsPage(ConnectionSlot::MainPage_MTGAPO22), kind(kind) {}
    winrt::hstring runtime_class_name() const override { return kTypeName; }

    // Wires the view to this probe's own controls, flags and counters, so a test reads the effects
    // straight from the probe. The view holds raw pointers and lambdas over this; its page member
    // is the shared pointer that goes with them. shared_from_this needs a probe owned by a
    // shared_ptr, which is why the probes come from make_shared.
    MeetingDeviceView View() {
        MeetingDeviceView view;
        view.kind = kind;
        view.page = std::static_pointer_cast<SettingsPageBase>(shared_from_this());
        view.mic = {comboMic, followMic, resultCollectionMic};
        view.speaker = {comboSpeaker, followSpeaker, resultCollectionSpeaker};
        view.micChanged = &micChanged;
        view.speakerChanged = &speakerChanged;
        view.beamformingCheck = [this] { ++beamformingChecks; };
        // Only records the call and completes at once, so a refresh adds no waiting of its own to
        // the notification being timed.
        view.refresh = [this](bool render) -> IAsyncAction {
            refreshed.push_back(render);
            co_return;
        };
        return view;
    }

    MeetingPageKind kind;
    std::shared_ptr<xaml::ComboBox> comboMic = std::make_shared<xaml::ComboBox>(),
                                    comboSpeaker = std::make_shared<xaml::ComboBox>();
    std::shared_ptr<xaml::CheckBox> followMic = std::make_shared<xaml::CheckBox>(),
                                    followSpeaker = std::make_shared<xaml::CheckBox>(),
                                    keyCancel = std::make_shared<xaml::CheckBox>();
    bool micChanged = false, speakerChanged = false;
    int beamformingChecks = 0;
    // One entry per refresh call, holding the side asked for. Comparing the whole vector therefore
    // checks the number of calls and the side together.
    std::vector<bool> refreshed;
    Buffer beamformingInput{nullptr};
};

const char* KindName(MeetingPageKind kind) {
    switch (kind) {
        case MeetingPageKind::Mtg: return "Mtg";
        case MeetingPageKind::Apo22: return "Apo22";
        case MeetingPageKind::Apo20: return "Apo20";
        case MeetingPageKind::Apo18: return "Apo18";
    }
    return "?";
}

// Gives an empty id for a negative index and for an entry without a device, so SelectedIndex() can
// be passed in directly even when it is -1. An index past the end throws from at().
hstring IdAt(xaml::ComboBox const& combo, std::int32_t index) {
    if (index < 0) return {};
    const auto device = EntryDevice(combo.current_items().at(static_cast<std::size_t>(index)));
    return device ? device.Id() : hstring();
}

// Returns the lowest matching index, or -1 when no entry has the id. Callers use the -1 as well:
// "is the default at 0?" is then simply false.
std::int32_t FirstIndexOf(xaml::ComboBox const& combo, hstring const& id) {
    const auto& items = combo.current_items();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (EntryDevice(items[i]) && EntryDevice(items[i]).Id() == id) return static_cast<std::int32_t>(i);
    return -1;
}

// The endpoint's identifier as `soundry-sim audio` takes it: the interface id's key.
std::string EndpointArgument(hstring const& interfaceId) {
    // An id without a key becomes an empty string instead of dereferencing an empty result.
    const auto key = PageEndpointKey(interfaceId);
    return key ? winrt::to_string(hstring(*key)) : std::string();
}

class ProbeHarness : public PageHarness {
protected:
    // Fills only the side under test. The result collection and the combo box get the same list,
    // so an entry a test later removes from that list also disappears from the combo box.
    std::shared_ptr<ProbePage> Probe(MeetingPageKind kind, bool render, DeviceCollection list) {
        auto probe = std::make_shared<ProbePage>(kind);
        (render ? probe->resultCollectionSpeaker : probe->resultCollectionMic) = list;
        (render ? probe->comboSpeaker : probe->comboMic)->ItemsSource(list);
        return probe;
    }
    // Runs a notification: the queue first (what needs no wait), then the 200 ms wait.
    IAsyncAction Notify(std::shared_ptr<ProbePage> const& probe, bool render, NotifyStatus status) {
        // The view is built anew for each notification, so flags, selections and collections that
        // a test changed on the probe beforehand are the ones used.
        return NotifyDeviceChange(probe->View(), render, status);
    }
    // Drives a notification to its end. The clock moves 200 ms only if the action is still running
    // once the queue is empty, so a path without a wait ends without any time passing. The closing
    // get() does not block, as the action is over by then, but it rethrows an exception the action
    // ended with.
    void Finish(IAsyncAction const& action) {
        hosted.ui.run_until_idle();
        if (action.Status() == AsyncStatus::Started) hosted.ui.advance(std::chrono::milliseconds(200));
        Settle([&] { return action.Status() != AsyncStatus::Started; });
        action.get();
    }
    // A copy of a side's endpoint list, without the entries of `skip`.
    static DeviceCollection ListWithout(DeviceCollection const& from, hstring const& skip) {
        // Builds a new vector over the same entry objects and leaves the source list alone.
        // Positions after the skipped entry move down by one, and an entry that DisplayAt cannot
        // resolve is dropped too.
        auto list = winrt::single_threaded_observable_vector<IInspectable>();
        for (std::uint32_t i = 0; i < from.Size(); ++i)
            if (auto entry = DisplayAt(from, i); entry && entry->DeviceInformation().Id() != skip) list.Append(from.GetAt(i));
        return list;
    }
    // Takes every endpoint of a side out of the machine: no default device any more.
    void NoEndpoints(bool render) {
        // Taking out the default endpoint can make another one the default, so the loop asks for
        // the default again each time until there is none. The limit of 16 keeps a default that
        // will not go away from looping forever; the assertion after the loop then reports it.
        std::ostringstream out, err;
        for (int guard = 0; guard < 16 && !DefaultEndpointId(render).empty(); ++guard)
            ASSERT_EQ(sim::run_audio({"state", EndpointArgument(DefaultEndpointId(render)), "notpresent"}, out, err), 0) << err.str();
        ASSERT_TRUE(DefaultEndpointId(render).empty());
    }
};

// ---- The change notifications, by kind and side ------------------------------------------------

struct TableParam {
    // Kind and side together select the expected behaviour; each pair runs as a test of its own.
    MeetingPageKind kind;
    bool render;
};
// GoogleTest finds this overload by argument lookup and prints, for example, Apo22/mic in a
// failure message instead of the raw bytes of the struct.
void PrintTo(TableParam const& p, std::ostream* os) { *os << KindName(p.kind) << (p.render ? "/speaker" : "/mic"); }

class PageApo20DeviceTable : public ProbeHarness, public ::testing::WithParamInterface<TableParam> {};

// Listed: the default device is in the page's list. Absent: the machine has a default, but the
// list lacks it. Empty: the machine has no default device at all, while the list still has
// entries.
enum class Default { Listed, Absent, Empty };

// Runs 3 default states, 6 statuses, 2 follow settings and 2 first-call settings, 72 combinations
// for each kind and side. The expected results are worked out from the few flags below, so a
// change in how one kind behaves belongs in those flags.
TEST_P(PageApo20DeviceTable, StatusFollowSwitchAndDefaultDecideTheSelection) {
    const auto [kind, render] = GetParam();
    // What each kind does, as the pages are meant to differ.
    const bool guardThisSide = render || kind == MeetingPageKind::Mtg || kind == MeetingPageKind::Apo22;
    // Only the microphone side of these two kinds asks for the beamforming check after the
    // selection step.
    const bool followUpCheck = !render && (kind == MeetingPageKind::Apo20 || kind == MeetingPageKind::Apo22);
    const bool mtg = kind == MeetingPageKind::Mtg;

    Start();
    const DeviceCollection full = kit::ListEndpoints(render).get();
    const hstring defaultId = DefaultEndpointId(render);
    ASSERT_FALSE(defaultId.empty());
    // Two entries are the minimum: one that is not the default has to be selectable, and the list
    // made without the default must still hold an entry.
    ASSERT_GE(full.Size(), 2u);

    // Empty has to come last, because NoEndpoints changes the simulated machine and nothing here
    // puts the endpoints back. The full list and the default id were read before that.
    for (Default def : {Default::Listed, Default::Absent, Default::Empty}) {
        if (def == Default::Empty) NoEndpoints(render);
        const DeviceCollection list = def == Default::Absent ? ListWithout(full, defaultId) : full;
        for (int status = 0; status <= 5; ++status)
            for (bool follow : {true, false})
                for (bool firstCall : {true, false}) {
                    SCOPED_TRACE(::testing::Message() << "default " << static_cast<int>(def) << " status " << status << " follow "
                                                    << follow << " first call " << firstCall);
                    // A new probe for each combination starts the counters, flags and refresh
                    // record from zero, so the exact comparisons below cover one notification
                    // only.
                    auto probe = Probe(kind, render, list);
                    auto& combo = render ? *probe->comboSpeaker : *probe->comboMic;
                    (render ? probe->followSpeaker : probe->followMic)->IsChecked(follow);
                    probe->m_bIsFirstCall = firstCall;
                    // A chosen entry other than the default.
                    const std::int32_t chosen = FirstIndexOf(combo, defaultId) == 0 ? 1 : 0;
                    // With the default at index 0 the choice is 1. With the default further down,
                    // or missing from the list (index -1), it is 0. Either way the selection
                    // starts on something the notification would have to move away from.
                    combo.SelectedIndex(chosen);
                    // The id is kept rather than the index, since it still identifies the entry if
                    // the list is bound again.
                    const hstring chosenId = IdAt(combo, chosen);

                    auto action = Notify(probe, render, static_cast<NotifyStatus>(status));
                    hosted.ui.run_until_idle();
                    // The first-call guard ends the whole notification: no selection change, no
                    // refresh and no change flag, whatever the follow switch says.
                    const bool guarded = firstCall && guardThisSide;
                    if (guarded || !follow) {
                        EXPECT_NE(action.Status(), AsyncStatus::Started) << "no wait";
                    }
                    Finish(action);

                    if (guarded || !follow || def == Default::Empty) {
                        EXPECT_EQ(IdAt(combo, combo.SelectedIndex()), chosenId) << "selection kept";
                    } else if (def == Default::Listed) {
                        EXPECT_EQ(combo.SelectedIndex(), FirstIndexOf(combo, defaultId));
                    } else {
                        // Following a default that is not in the list clears the selection instead
                        // of leaving the old device chosen.
                        EXPECT_EQ(combo.SelectedIndex(), -1);
                        EXPECT_FALSE(combo.SelectedItem());
                    }
                    // The check also runs when the default is missing from the list and the
                    // selection was cleared. It is left out only when the machine has no default
                    // to follow.
                    const bool checkRan = !guarded && follow && def != Default::Empty && followUpCheck;
                    EXPECT_EQ(probe->beamformingChecks, checkRan ? 1 : 0);
                    // The refresh and the change flag depend on neither the status, the follow
                    // switch nor the default device, only on the kind and the first-call guard.
                    EXPECT_EQ(probe->refreshed, (mtg && !guarded) ? std::vector<bool>{render} : std::vector<bool>{});
                    EXPECT_EQ(render ? probe->speakerChanged : probe->micChanged, mtg && !guarded);
                    // The other side's flag has to stay clear, which catches a mix-up of the two
                    // pointers in the view.
                    EXPECT_FALSE(render ? probe->micChanged : probe->speakerChanged);
                }
    }
}

INSTANTIATE_TEST_SUITE_P(PageApo20, PageApo20DeviceTable,
                         ::testing::Values(TableParam{MeetingPageKind::Mtg, false}, TableParam{MeetingPageKind::Mtg, true},
                                           TableParam{MeetingPageKind::Apo22, false}, TableParam{MeetingPageKind::Apo22, true},
                                           TableParam{MeetingPageKind::Apo20, false}, TableParam{MeetingPageKind::Apo20, true},
                                           TableParam{MeetingPageKind::Apo18, false}, TableParam{MeetingPageKind::Apo18, true}),
                         [](auto const& info) { return std::string(KindName(info.param.kind)) + (info.param.render ? "Speaker" : "Mic"); });

// ---- Edge cases of the lists ----------------------------------------------------------------------

class PageApo20Devices : public ProbeHarness {};

// Apo18 with the microphone side is used because that pair has no first-call guard, so a new probe
// goes through to the binding step as it is.
TEST_F(PageApo20Devices, OnlyAddedAndRemovedBindTheComboBoxAgain) {
    Start();
    const DeviceCollection list = kit::ListEndpoints(false).get();
    for (int status = 0; status <= 5; ++status) {
        auto probe = Probe(MeetingPageKind::Apo18, false, list);
        // Unbinds the combo box first; finding the list there afterwards can then only be the
        // notification's work.
        probe->comboMic->ItemsSource(nullptr);
        Finish(Notify(probe, false, static_cast<NotifyStatus>(status)));
        EXPECT_EQ(probe->comboMic->ItemsSource() == list, status == 0 || status == 2) << status;
    }
}

TEST_F(PageApo20Devices, AnEmptyListClearsTheSelectionAndDoesNothingMore) {
    Start();
    auto probe = Probe(MeetingPageKind::Mtg, false, kit::ListEndpoints(false).get());
    // The microphone side of Mtg is guarded on the first call, so without this the notification
    // would end before it looked at the list.
    probe->m_bIsFirstCall = false;
    probe->followMic->IsChecked(true);
    probe->comboMic->SelectedIndex(0);
    // Only the page's collection is swapped here. The combo box still shows the old list with
    // entry 0 selected, so the -1 below must come from the notification.
    probe->resultCollectionMic = winrt::single_threaded_observable_vector<IInspectable>();
    auto action = Notify(probe, false, NotifyStatus::Removed);
    hosted.ui.run_until_idle();
    EXPECT_NE(action.Status(), AsyncStatus::Started) << "no 200 ms wait";
    action.get();
    EXPECT_EQ(probe->comboMic->SelectedIndex(), -1);
    // The flag is set although the list is empty, while the refresh and the beamforming check are
    // not reached.
    EXPECT_TRUE(probe->micChanged);
    EXPECT_TRUE(probe->refreshed.empty()) << "no collection refresh";
    EXPECT_EQ(probe->beamformingChecks, 0);
}

TEST_F(PageApo20Devices, AChosenDeviceThatWentIsReplacedByTheDefaultAfterTheWait) {
    Start();
    const DeviceCollection full = kit::ListEndpoints(false).get();
    const hstring defaultId = DefaultEndpointId(false);
    auto probe = Probe(MeetingPageKind::Apo20, false, full);
    // Picks an entry other than the default, so that removing it leaves the default in the list to
    // fall back on.
    const std::int32_t other = FirstIndexOf(*probe->comboMic, defaultId) == 0 ? 1 : 0;
    probe->comboMic->SelectedIndex(other);
    full.RemoveAt(static_cast<std::uint32_t>(other));  // the chosen endpoint went away
    ASSERT_FALSE(probe->comboMic->SelectedItem());
    auto action = Notify(probe, false, NotifyStatus::Removed);
    hosted.ui.run_until_idle();
    EXPECT_EQ(action.Status(), AsyncStatus::Started) << "waits 200 ms";
    Finish(action);
    // Compared by id because removing the chosen entry can move the default: if it was at 1 and
    // entry 0 was removed, it is now at 0.
    EXPECT_EQ(IdAt(*probe->comboMic, probe->comboMic->SelectedIndex()), defaultId);
    EXPECT_EQ(probe->beamformingChecks, 0) << "not on this path";
}

TEST_F(PageApo20Devices, TheSameIdTwiceEndsOnTheLaterEntry) {
    Start();
    const DeviceCollection list = kit::ListEndpoints(true).get();
    // Repeats the first entry at the end: a list of A, B becomes A, B, A. With entry 0 selected,
    // the id matches at 0 and at 2, and the selection has to end on 2.
    list.Append(list.GetAt(0));
    auto probe = Probe(MeetingPageKind::Apo18, true, list);
    // Speakers are guarded on the first call for every kind, so the flag must be cleared for the
    // selection step to run.
    probe->m_bIsFirstCall = false;
    probe->comboSpeaker->SelectedIndex(0);
    Finish(Notify(probe, true, NotifyStatus::Updated));
    EXPECT_EQ(probe->comboSpeaker->SelectedIndex(), static_cast<std::int32_t>(list.Size() - 1));
}

TEST_F(PageApo20Devices, MeetingPageNotesTheChangeAndListsItsCollectionAgain) {
    Start();
    auto page = Show<MainPage_MTG>();
    ASSERT_TRUE(page);
    // Defines when a poll tick counts as finished. The lambda holds its own reference to the page,
    // so the page stays alive as long as the predicate does.
    tickOver = [page] { return !page->m_IsTimerCalled; };
    // Before the first tick: the combo box only.
    page->inputDevices.reset();
    // The page is still in its first call here, so the notification must neither set the change
    // flag nor fill the list that was just reset.
    auto early = page->NotifyMic(NotifyStatus::Added);
    Settle([&] { return early.Status() != AsyncStatus::Started; });
    EXPECT_FALSE(page->m_bMicDeviceChange);
    EXPECT_FALSE(page->inputDevices.has_value());
    Tick();
    // Stopped before the lists are reset again, so that no later poll tick gets in the way of what
    // the notification alone does.
    page->m_RegWatchTimer.Stop();
    page->outputDevices.reset();
    page->mtg_deviceSP_term_switch->IsChecked(true);
    // Even the status Non counts as a change on this page: the flag is set, the collection is
    // listed again and the default is selected.
    auto action = page->NotifySpeaker(NotifyStatus::Non);
    Finish(action);
    EXPECT_TRUE(page->m_bSpeakerDeviceChange);
    EXPECT_FALSE(page->m_bMicDeviceChange);
    ASSERT_TRUE(page->outputDevices.has_value());
    // Counts against a direct enumeration with the same selector instead of a fixed number, so the
    // test does not depend on how many endpoints the simulated machine has.
    EXPECT_EQ(page->outputDevices->size(), winrt::Windows::Devices::Enumeration::DeviceInformation::FindAllAsync(
                                               winrt::Windows::Media::Devices::MediaDevice::GetAudioRenderSelector())
                                               .get()
                                               .size());
    EXPECT_EQ(page->str, winrt::Windows::Media::Devices::MediaDevice::GetAudioRenderSelector());
    EXPECT_EQ(IdAt(*page->comboBoxSpeaker, page->comboBoxSpeaker->SelectedIndex()), DefaultEndpointId(true));
}

TEST_F(PageApo20Devices, AGraphFailureReleasesTheGraphClearsItsFieldAndListsAgain) {
    Start();
    auto page = Show<MainPage_MTG>();
    ASSERT_TRUE(page);
    page->m_RegWatchTimer.Stop();
    using winrt::Windows::Media::Audio::AudioGraph;
    auto created = AudioGraph::CreateAsync(winrt::Windows::Media::Audio::AudioGraphSettings(
        winrt::Windows::Media::Render::AudioRenderCategory::Media));
    Settle([&] { return created.Status() != AsyncStatus::Started; });
    AudioGraph graph = created.GetResults().Graph();
    ASSERT_TRUE(graph);
    // A second reference to the same graph stands in for the page's field. The action must clear
    // this one, while the local graph stays usable for checking what state the object was left in.
    AudioGraph field = graph;
    // Both lists are emptied so that finding them filled afterwards shows that the failure
    // handling listed the devices again.
    page->inputDevices.reset();
    page->outputDevices.reset();

    // Raised on a platform thread, as the graph does.
    bool done = false;
    std::thread raiser([&] {
        auto dispatcher = hosted.ui.dispatcher();
        RunOnDispatcher(dispatcher, [&] { return page->UnrecoverableGraphAction(graph, &field); }).get();
        done = true;
    });
    // The worker blocks in get() until the action has run on the UI dispatcher, so this thread has
    // to pump the queue first. Joining before that would leave both threads waiting for each
    // other.
    hosted.ui.run_until([&] { return done; });
    raiser.join();
    EXPECT_FALSE(field) << "no later step reaches the disposed graph";
    EXPECT_TRUE(page->outputDevices.has_value());
    EXPECT_TRUE(page->inputDevices.has_value());
    // Dropping a reference would leave the graph working through this copy. The closed error shows
    // that it was really closed.
    EXPECT_THROW(graph.Start(), hresult_closed);
    EXPECT_TRUE(unhandled.empty());
}

// ---- Graph failure during a microphone test, on each page that records ----------------------------

// How each recording page gets to its test and what its test does once the graph failed.
template <class Page>
struct RecordingForm;
// The primary template is only declared, so a page added to the typed suite without a
// specialization of its own fails to compile.
template <>
struct RecordingForm<MainPage_MTG> {
    static constexpr Capabilities kWords{8, 0xF, 5, 0xF};
    static constexpr const char* kButton = "btn_Mic_Test";
    static constexpr bool kTestGoesOn = false;  // the test on the failed graph ends at once
};
template <>
struct RecordingForm<MainPage_MTGAPO22> {
    static constexpr Capabilities kWords{8, 0x7, 4, 0x7};
    static constexpr const char* kButton = "btn_Feedback";
    static constexpr bool kTestGoesOn = true;  // the test goes on without its graph
};

// Holds the steps shared by the recording pages. OpenForTest brings the page to a state where its
// test button works, Second moves the test on by one second, and Quiet tells when nothing is
// pending between those steps.
template <class Page>
class PageApo20GraphFailure : public PageHarness {
protected:
    // The page on a notebook with the relay's endpoints, past the step that makes its test usable,
    // its poll stopped.
    void OpenForTest() {
        // The relay's endpoints are installed through the start-up callback, so they can be
        // uninstalled in the middle of a recording to make the graph fail.
        Start(RecordingForm<Page>::kWords, true, [] { ASSERT_EQ(sim::install_relay_endpoints(), S_OK); });
        page = Show<Page>();
        ASSERT_TRUE(page);
        Settle([this] { return page->inputDevices && page->outputDevices; });  // the start-up lists both sides
        tickOver = [this] { return !page->m_IsTimerCalled; };
        // The page needs some poll ticks before m_bIsSecondCall clears. Five is an upper limit,
        // and the assertion after the loop catches a page that never gets there.
        for (int i = 0; i < 5 && page->m_bIsSecondCall; ++i) Tick();
        ASSERT_FALSE(page->m_bIsSecondCall);
        page->m_RegWatchTimer.Stop();
        Settle([this] { return Quiet(); });
    }
    // Quiet means that no relay request is in flight and both semaphores are back at 1, so no step
    // is still holding one of them.
    bool Quiet() const {
        return relay.InFlight() == 0 && page->m_SemaphoreUI.CurrentCount() == 1 && page->m_SemaphoreRec.CurrentCount() == 1;
    }
    // One second of the test's timer, the running phase's graph kept fed.
    void Second() {
        // The phase and its graph are taken at the start of the second, so a change during that
        // second can be told apart from the graph simply falling behind.
        const std::int32_t phase = page->RecState;
        auto running = [this, phase] {
            return phase == eRec ? page->graphRec : phase == ePlay ? page->graphPlay : winrt::Windows::Media::Audio::AudioGraph{nullptr};
        };
        const auto graph = running();
        AdvanceKeepingGraph(
            std::chrono::seconds(1),
            [&]() -> std::optional<std::uint64_t> {
                // Gives no count once the phase has changed or the page holds another graph,
                // because the graph captured above is then no longer the running one.
                if (page->RecState != phase || !(running() == graph)) return std::nullopt;
                return GraphQuanta(graph);
            },
            [this] { return Quiet(); });
    }
    // A list that was not filled counts as empty and gives false, the same answer as a list
    // without relay endpoints. The test therefore asserts has_value() before relying on it.
    static bool ListsRelay(DeviceList const& list) {
        for (auto const& d : list.value_or(std::vector<winrt::Windows::Devices::Enumeration::DeviceInformation>{}))
            if (DeviceWatcherHelper::IsRelay(d.Name())) return true;
        return false;
    }
    std::shared_ptr<Page> page;
};

using RecordingPages = ::testing::Types<MainPage_MTG, MainPage_MTGAPO22>;
class RecordingPageNames {
public:
    template <class Page>
    static std::string GetName(int) {
        // Any type other than MainPage_MTG is named Apo22, so a third page in the suite needs a
        // branch here.
        return std::is_same_v<Page, MainPage_MTG> ? "Mtg" : "Apo22";
    }
};
TYPED_TEST_SUITE(PageApo20GraphFailure, RecordingPages, RecordingPageNames);

// Members are reached through this-> because the fixture's base depends on the type parameter and
// plain names would not be looked up there.
TYPED_TEST(PageApo20GraphFailure, TheLostMicrophoneReleasesTheGraphClearsItsFieldAndListsBothSidesAgain) {
    using Form = RecordingForm<TypeParam>;
    this->OpenForTest();
    auto& page = this->page;
    ASSERT_TRUE(this->Click(Form::kButton));
    this->Settle([this] { return this->Quiet(); });
    // Gives the graph a second to process quanta, so the failure hits a recording that is really
    // running.
    this->Second();
    ASSERT_EQ(page->RecState, eRec);
    // This copy keeps the graph object reachable after the page clears its field, for the closed
    // check further down.
    const auto graph = page->graphRec;
    ASSERT_TRUE(graph);
    ASSERT_TRUE(GraphQuanta(graph).value_or(0) > 0) << "the graph records";
    page->inputDevices.reset();
    page->outputDevices.reset();

    // The relay's endpoints go away: the graph raises its error on a platform thread.
    ASSERT_EQ(sim::uninstall_relay_endpoints(), S_OK);
    // Waits for the field to clear, both lists to come back and the page to be quiet, since the
    // error arrives from another thread at no fixed moment.
    this->Settle([&] { return !page->graphRec && page->outputDevices && page->inputDevices && this->Quiet(); });
    EXPECT_FALSE(page->graphRec) << "the field no longer holds the failed graph";
    EXPECT_FALSE(page->deviceInputNodeRec || page->fileOutputNodeRec);
    EXPECT_THROW(graph.Start(), hresult_closed) << "the failed graph was released";
    ASSERT_TRUE(page->outputDevices.has_value());
    ASSERT_TRUE(page->inputDevices.has_value());
    EXPECT_FALSE(this->ListsRelay(page->outputDevices)) << "listed again after the endpoints went";
    EXPECT_FALSE(this->ListsRelay(page->inputDevices));
    // Here the pages differ: MainPage_MTG is already stopped, while MainPage_MTGAPO22 stays in
    // eRec with no graph and runs on to its normal end.
    EXPECT_EQ(page->RecState, Form::kTestGoesOn ? eRec : eStop);

    // The test's later steps (its end, a playback of what there is, its stop) reach no released graph.
    for (int s = 0; s < 22 && page->RecState != eStop; ++s) this->Second();
    EXPECT_EQ(page->RecState, eStop);
    // Two more seconds after the stop would show a late timer step that creates a graph again or
    // throws.
    for (int s = 0; s < 2; ++s) this->Second();
    EXPECT_FALSE(page->graphRec);
    EXPECT_TRUE(this->unhandled.empty()) << (this->unhandled.empty() ? "" : this->unhandled.front());
}

// ---- Beamforming -------------------------------------------------------------------------------

TEST(PageApo20Beamforming, DecisionByNameHeadphonesModeAndKeyCancel) {
    // The expected triple is in the order send, value, setPageFlag.
    struct Case {
        const char16_t* name;
        std::uint32_t headphone, mode;
        bool keyCancel, placeholder;
        BeamformingDecision expected;
    };
    const char16_t* builtIn = u"マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)";
    const char16_t* english = u"Microphone Array (デジタルマイク向けインテル® Smart Sound)";
    const char16_t* internal = u"内蔵マイク";
    const char16_t* external = u"マイク (USB Headset)";
    // With the external name the value stays false even with key cancel on. With headphones at 1
    // the other names take the value of key cancel, and the page flag is set only if the name came
    // from the placeholder. With headphones at 0, eMulti and eMultiRC give false despite key
    // cancel, ePersonal gives true with it, and eMeetingModeEnd and 7 send nothing.
    const Case cases[] = {
        {external, 0, ePersonal, true, false, {true, false, false}},
        {external, 1, ePersonal, true, true, {true, false, false}},
        {builtIn, 1, eMulti, true, false, {true, true, false}},
        {builtIn, 1, eMulti, true, true, {true, true, true}},
        {internal, 1, eMultiRC, false, true, {true, false, true}},
        {builtIn, 0, eMulti, true, false, {true, false, false}},
        {english, 0, eMultiRC, true, false, {true, false, false}},
        {builtIn, 0, ePersonal, true, true, {true, true, false}},
        {internal, 0, eSingleRC, false, false, {true, false, false}},
        {builtIn, 0, eMeetingModeEnd, true, false, {false, false, false}},
        {builtIn, 0, 7, true, false, {false, false, false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(winrt::to_string(c.name) + " headphone " + std::to_string(c.headphone) + " mode " + std::to_string(c.mode));
        // The input takes mode before headphone, the reverse of the Case fields. Both are 32-bit
        // numbers, so swapping them would compile without an error.
        const auto d = DecideBeamforming({std::u16string(c.name), c.placeholder, c.mode, c.headphone, c.keyCancel});
        EXPECT_EQ(d.send, c.expected.send);
        EXPECT_EQ(d.value, c.expected.value);
        EXPECT_EQ(d.setPageFlag, c.expected.setPageFlag);
    }
    EXPECT_FALSE(DecideBeamforming({std::nullopt, false, ePersonal, 0, true}).send) << "no microphone: nothing";
}

TEST_F(PageApo20Devices, TheNameComesFromThePlaceholderWhileFollowingElseFromTheEntry) {
    Start();
    auto probe = Probe(MeetingPageKind::Apo20, false, kit::ListEndpoints(false).get());
    probe->comboMic->PlaceholderText(u"内蔵マイク");
    probe->followMic->IsChecked(true);
    auto in = ReadBeamformingInputs(probe->View().mic, probe->keyCancel.get(), ePersonal, 0);
    EXPECT_EQ(in.name, std::u16string(u"内蔵マイク"));
    EXPECT_TRUE(in.fromPlaceholder);
    probe->followMic->IsChecked(false);
    // Nothing is selected yet and the page is not following, so there is no name at all; the
    // placeholder text is not used as a substitute. A null key-cancel box is accepted here.
    EXPECT_FALSE(ReadBeamformingInputs(probe->View().mic, nullptr, ePersonal, 0).name) << "no selected entry";
    probe->comboMic->SelectedIndex(0);
    probe->keyCancel->IsChecked(true);
    in = ReadBeamformingInputs(probe->View().mic, probe->keyCancel.get(), eMulti, 1);
    EXPECT_EQ(in.name, std::u16string(EntryDevice(probe->comboMic->SelectedItem()).Name()));
    EXPECT_FALSE(in.fromPlaceholder);
    EXPECT_TRUE(in.keyCancel);
}

TEST_F(PageApo20Devices, SetBeamformingIsGatedByTheMicrophoneAndSendsOneWord) {
    Start();
    struct Case {
        std::uint32_t functionMic;
        std::int32_t micGen;
        bool sends;
    };
    // The rows fit a gate that needs bit 0x2 in m_uFunctionMic and m_MicGen of at least 3: 0x1
    // lacks the bit, 2 is too low, and 0x3 with 3 or 0x2 with 5 pass.
    for (auto const& c : {Case{0x1, 3, false}, Case{0x2, 2, false}, Case{0x3, 3, true}, Case{0x2, 5, true}}) {
        SCOPED_TRACE(std::to_string(c.functionMic) + "/" + std::to_string(c.micGen));
        auto probe = Probe(MeetingPageKind::Apo20, false, kit::ListEndpoints(false).get());
        // The device is opened for the refused cases too, so a false result there comes from the
        // gate and not from a missing connection.
        auto found = probe->CreateDeviceAccessInstance();
        Settle([&] { return found.Status() != AsyncStatus::Started; });
        ASSERT_TRUE(probe->m_CustomDevice());
        probe->m_uFunctionMic = c.functionMic;
        probe->m_MicGen = c.micGen;
        // Cleared after connecting, so the exact comparison below sees only the two sends.
        relay.ClearLog();
        for (bool on : {true, false}) {
            auto sent = SendBeamforming(probe, on, &probe->beamformingInput);
            Settle([&] { return sent.Status() != AsyncStatus::Started; });
            EXPECT_EQ(sent.GetResults(), c.sends);
            if (c.sends) EXPECT_EQ(probe->m_bBeamforming, on);
        }
        // The switch travels as one 32-bit little-endian word: on is 1, 0, 0, 0 and off is four
        // zero bytes. A refused case must leave the log empty, not send an off.
        const std::vector<LoggedRequest> expected =
            c.sends ? std::vector<LoggedRequest>{{IOCTL_MSY_SET_BEAMFORMING_MTG, {1, 0, 0, 0}}, {IOCTL_MSY_SET_BEAMFORMING_MTG, {0, 0, 0, 0}}}
                    : std::vector<LoggedRequest>{};
        EXPECT_EQ(relay.Log(), expected);
        if (c.sends) {
            relay.Rewrite(IOCTL_MSY_SET_BEAMFORMING_MTG, Reply::Failure());
            auto failed = SendBeamforming(probe, true, nullptr);
            Settle([&] { return failed.Status() != AsyncStatus::Started; });
            EXPECT_FALSE(failed.GetResults()) << "a failing tunnel is false";
            // The relay serves the later cases too; a failure reply left in place would make the
            // next passing case fail.
            relay.ClearRewrites();
        }
    }
    // This probe passes the gate with 0x2 and 3 but was never connected, so false with an empty
    // log comes from the missing device alone.
    auto noTunnel = std::make_shared<ProbePage>(MeetingPageKind::Apo20);
    noTunnel->m_uFunctionMic = 0x2;
    noTunnel->m_MicGen = 3;
    relay.ClearLog();
    EXPECT_FALSE(SendBeamforming(noTunnel, true, nullptr).get());
    EXPECT_TRUE(relay.Log().empty());
}

// ---- Level detector ----------------------------------------------------------------------------

TEST(PageApo20LevDet, BlockRoundTripsEveryPatternBitExact) {
    std::vector<std::uint8_t> block(LevDet::kBytes);
    const std::uint32_t patterns[] = {0x7FA00001u /* signalling NaN */, 0xFFC12345u /* quiet NaN, payload */, 0x00000001u,
                                      0x80000000u /* -0 */,             0x7F800000u /* inf */,               0x3F800000u,
                                      0xC2C80000u,                      0x476A6000u /* 60000 */};
    // Writes each word with its lowest byte first: 0x476A6000 becomes 00 60 6A 47. The eight words
    // fill bytes 0 to 31.
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t k = 0; k < 4; ++k) block[4 * i + k] = static_cast<std::uint8_t>(patterns[i] >> (8 * k));
    Converter conv;
    const auto det = LevDet::FromBytes(block, conv);
    ASSERT_TRUE(det);
    // The last word, bytes 28 to 31, is the only one holding 60000, so this ties m_fDetTime to the
    // end of the block.
    EXPECT_EQ(det->m_fDetTime, 60000.0f);
    EXPECT_TRUE(std::isnan(det->m_fMainTrim));
    const auto bytes = det->Bytes(conv);
    // Compared as bytes because a NaN is not equal even to itself, and because a signalling NaN
    // that turned quiet on the way would still pass an isnan check.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block.begin()));
    EXPECT_FALSE(LevDet::FromBytes(std::span(block).first(31), conv)) << "a short block is refused";
}

TEST(PageApo20LevDet, ConverterViewsOverlayOneWord) {
    Converter conv;
    // The numbered views count from the low end of the word: 0x3F800102 has low half 0x0102, high
    // half 0x3F80, lowest byte 0x02 and highest byte 0x3F.
    conv.UI(0x3F80'0102u);
    EXPECT_EQ(conv.F(), std::bit_cast<float>(0x3F80'0102u));
    EXPECT_EQ(conv.US1(), 0x0102);
    EXPECT_EQ(conv.US2(), 0x3F80);
    EXPECT_EQ(conv.UC1(), 0x02);
    EXPECT_EQ(conv.UC4(), 0x3F);
    EXPECT_EQ(conv.C4(), 0x3F);
    // As a word, -2 is 0xFFFFFFFE: the low half 0xFFFE reads as -2 and the high half 0xFFFF as -1.
    conv.I(-2);
    EXPECT_EQ(conv.S1(), -2);
    EXPECT_EQ(conv.S2(), -1);
    // unsigned long is 64 bits wide on some platforms, so the mask limits the comparison to the 32
    // bits that were written.
    EXPECT_EQ(conv.UL() & 0xFFFF'FFFFu, 0xFFFF'FFFEu);
}

}  // namespace
}  // namespace meeting_devices_test
