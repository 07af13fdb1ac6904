// The audio endpoint watcher over the simulated machine's endpoints: the list without the relay
// device, changes on the UI thread, the page calls in their two orders behind the status gate,
// updates and removals of unlisted devices, the default-device change.
#include <gtest/gtest.h>

#include <audio/core.h>

#include <condition_variable>

#include "device_watcher_helper.h"
#include "win32/clock.h"
#include "win32/test_support.h"
#include "winrt/testing.h"

namespace watcher_test {
namespace {

using namespace MarlowSyStore;
using namespace winrt;
using namespace winrt::Windows::Devices::Enumeration;
using namespace winrt::Windows::Foundation;

// The argument varies both the first field and the last byte, so Guid(3) is 5EE00003 ending in 03
// and endpoints made with different arguments get different ids.
constexpr GUID Guid(BYTE n) { return GUID{0x5EE00000u + n, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, n}}; }

// Records what a meeting page is told, and on which thread.
class FakePage final : public IMeetingPageNotify {
public:
    // The log is held by reference and shared by the pages of one test, which is what lets a test
    // check the order of calls across pages. It must outlive the page.
    FakePage(std::string tag, std::vector<std::string>& log) : tag_(std::move(tag)), log_(log) {}
    IAsyncAction NotifySpeaker(NotifyStatus status) override { return Record("speaker", status); }
    IAsyncAction NotifyMic(NotifyStatus status) override { return Record("mic", status); }

private:
    // Writes one line per call, such as "APO18 speaker 0": tag, side, numeric status. A call from
    // another thread gets a suffix, so the tests' exact comparisons fail on a wrong thread without
    // a separate check.
    IAsyncAction Record(std::string side, NotifyStatus status) {
        const bool ui = Windows::ApplicationModel::Core::CoreApplication::MainView().Dispatcher().HasThreadAccess();
        log_.push_back(tag_ + " " + side + " " + std::to_string(static_cast<int>(status)) + (ui ? "" : " off the UI thread"));
        co_return;
    }
    std::string tag_;
    std::vector<std::string>& log_;
};

// A flag set on a platform thread, waited for in real time only as a safety bound.
class Signal {
public:
    void set() {
        std::lock_guard guard(lock_);
        set_ = true;
        changed_.notify_all();
    }
    // Returns false if a minute passes without set(). The predicate reads set_ under the lock, so
    // a set() that came before the wait is not lost.
    bool wait() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return set_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Fixture with three render endpoints, one of them the relay. Members are destroyed in reverse
// order, so the pages go before the log they refer to, and both go before the list and the UI
// thread.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(win32::audio::add_endpoint({eRender, Guid(1), u"Speakers (Test Codec)", u"Speakers", Speakers, DEVICE_STATE_ACTIVE},
                                             &speakers),
                  S_OK);
        ASSERT_EQ(win32::audio::add_endpoint({eRender, Guid(2), u"Speakers (Marlow Audio Relay)", u"Speakers", Speakers,
                                              DEVICE_STATE_ACTIVE}),
                  S_OK);
        ASSERT_EQ(win32::audio::add_endpoint({eRender, Guid(3), u"Headphones (Test Codec)", u"Headphones", Headphones,
                                              DEVICE_STATE_ACTIVE},
                                             &headphones),
                  S_OK);
        // The default starts on the speakers, so that moving it to the headphones later is a real
        // change.
        ASSERT_EQ(win32::audio::set_default_endpoint(speakers, eConsole), S_OK);
        // The handler runs on whichever thread alters the list, so one change made elsewhere
        // leaves the flag set for the test to find.
        list.VectorChanged([this](auto const&, auto const&) {
            if (!ui.dispatcher().HasThreadAccess()) changed_off_ui = true;
        });
    }
    void TearDown() override {
        // The page slots are static and outlive the fixture, so they are emptied here; otherwise
        // the next test would start with this one's pages.
        for (std::size_t i = 0; i < 4; ++i) MeetingPageCurrent::Set(static_cast<MeetingPageClass>(i), nullptr);
    }
    void SetPages(std::initializer_list<MeetingPageClass> classes) {
        // Indexed by the numeric value of MeetingPageClass, so the tags must stay in the
        // enumeration's order.
        static const char* names[] = {"APO18", "APO20", "APO22", "MTG"};
        for (auto c : classes) {
            pages.push_back(std::make_shared<FakePage>(names[static_cast<std::size_t>(c)], log));
            MeetingPageCurrent::Set(c, pages.back());
        }
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < list.Size(); ++i) names.push_back(to_string(DisplayAt(list, i)->Name()));
        return names;
    }
    template <class Async>
    void Finish(Async const& op) {
        // Pumps the UI thread instead of blocking, because the operation may need work run there
        // to finish. GetResults then rethrows a failure of the operation into the test.
        ui.run_until([&] { return op.Status() != AsyncStatus::Started; });
        op.GetResults();
    }
    // A started watcher whose enumeration has been reported to the helper's handlers.
    DeviceWatcher StartEnumerated(DeviceWatcherHelper& helper) {
        auto watcher = DeviceInformation::CreateWatcher(DeviceClass::AudioRender);
        // Shared with the handler, so the signal still exists if the platform thread raises the
        // event after this function has returned.
        auto completed = std::make_shared<Signal>();
        watcher.EnumerationCompleted([completed](auto const&, auto const&) { completed->set(); });
        helper.StartWatcher(watcher);
        // This blocks without pumping, so work the helper posted to the UI thread is still queued
        // on return. EXPECT is used because ASSERT cannot appear in a function that returns a
        // value.
        EXPECT_TRUE(completed->wait());
        return watcher;
    }
    // The helper's own EnumerationCompleted work is posted by the watcher's thread after the test's
    // handler ran: until the UI thread has raised it (DeviceChanged with no id), a page set up later
    // may still hear of the completion.
    void UntilCompletionRaised(DeviceWatcherHelper& helper) {
        bool raised = false;
        const auto token = helper.DeviceChanged([&](auto const&, hstring const& id) {
            if (id.empty()) raised = true;
        });
        ui.run_until([&] { return raised; });
        // The handler captures a local by reference and has to be removed before this function
        // returns.
        helper.DeviceChanged(token);
    }

    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    winrt::testing::UiThread ui;
    std::u16string speakers, headphones;
    DeviceCollection list = single_threaded_observable_vector<IInspectable>();
    bool changed_off_ui = false;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<FakePage>> pages;
};

TEST(WatcherStatusText, GatesByTheWatchersStatus) {
    using S = DeviceWatcherStatus;
    EXPECT_EQ(DeviceWatcherHelper::StatusText(S::Started, 2), "2 devices found.");
    EXPECT_EQ(DeviceWatcherHelper::StatusText(S::EnumerationCompleted, 1),
              "1 devices found. Enumeration completed. Watching for updates...");
    EXPECT_EQ(DeviceWatcherHelper::StatusText(S::Stopped, 0), "0 devices found. Watcher stopped.");
    EXPECT_EQ(DeviceWatcherHelper::StatusText(S::Aborted, 3), "3 devices found. Watcher aborted.");
    // Created and Stopping yield no text at all, whatever the count; the tests below rely on that
    // gate for page calls too.
    EXPECT_FALSE(DeviceWatcherHelper::StatusText(S::Created, 3));
    EXPECT_FALSE(DeviceWatcherHelper::StatusText(S::Stopping, 3));
    EXPECT_TRUE(DeviceWatcherHelper::IsRelay(u"Microphone (Marlow Audio Relay)"));
    EXPECT_FALSE(DeviceWatcherHelper::IsRelay(u"Marlow Audio"));
}

TEST_F(Watcher, ListsEndpointsWithoutTheRelayOnTheUiThreadAndTellsThePagesInOrder) {
    // Set in the reverse of the order expected below, which shows that the order of the calls
    // comes from the helper and not from the setup.
    SetPages({MeetingPageClass::MainPage_MTG, MeetingPageClass::MainPage_MTGAPO20, MeetingPageClass::MainPage_MTGAPO18});
    DeviceWatcherHelper helper(list, ui.dispatcher(), true);
    std::vector<std::string> changed;
    helper.DeviceChanged([&](auto const&, hstring const& id) { changed.push_back(to_string(id)); });
    StartEnumerated(helper);
    // Two listed endpoints and the completion make three; the relay raises nothing.
    ui.run_until([&] { return changed.size() == 3; });
    EXPECT_EQ(Names(), (std::vector<std::string>{"Speakers (Test Codec)", "Headphones (Test Codec)"}));
    EXPECT_FALSE(changed_off_ui);
    EXPECT_EQ(changed.back(), "");  // enumeration completed
    // The watcher's order, the null APO22 slot skipped: each change to every set page.
    const std::vector<std::string> added = {"APO18 speaker 0", "APO20 speaker 0", "MTG speaker 0"};
    // Three changes told to three pages give nine lines: 0 to 2 and 3 to 5 for the added devices,
    // 6 to 8 for the completion with status 3.
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3), added);
    EXPECT_EQ(log[6], "APO18 speaker 3");
    EXPECT_TRUE(helper.IsWatcherRunning());

    log.clear();
    helper.StopWatcher();
    ui.run_until([&] { return changed.size() == 4; });
    EXPECT_EQ(log, (std::vector<std::string>{"APO18 speaker 4", "APO20 speaker 4", "MTG speaker 4"}));
    EXPECT_FALSE(helper.IsWatcherRunning());
    // Stopping keeps the entries already listed.
    EXPECT_EQ(list.Size(), 2u);
}

TEST_F(Watcher, AnAddedDeviceReportedWhileStoppingIsNotListed) {
    DeviceWatcherHelper helper(list, ui.dispatcher(), true);
    StartEnumerated(helper);  // the Added work is queued on the UI thread, not yet run
    // The stop comes before the queued work runs. When that work runs it finds the watcher no
    // longer running and adds nothing, although the endpoints were reported earlier.
    helper.StopWatcher();
    ui.run_until_idle();
    EXPECT_EQ(list.Size(), 0u);
}

TEST_F(Watcher, UnlistedUpdateRaisesNothingUnlistedRemovalRaisesRemoved) {
    DeviceWatcherHelper helper(list, ui.dispatcher(), true);
    const auto watcher = StartEnumerated(helper);
    UntilCompletionRaised(helper);
    ASSERT_EQ(list.Size(), 2u);
    // The page is set only after the completion has been raised, so the log holds nothing but the
    // results of the direct handler calls below.
    SetPages({MeetingPageClass::MainPage_MTGAPO22});
    std::vector<std::string> changed;
    helper.DeviceChanged([&](auto const&, hstring const& id) { changed.push_back(to_string(id)); });

    Finish(helper.DeviceWatcher_Updated(watcher, DeviceInformationUpdate(u"\\\\?\\SWD#none", u"Renamed")));
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(log.empty());

    // Unlike the update, a removal with an unknown id still raises DeviceChanged with that id and
    // tells the page status 2, while the list keeps its two entries.
    Finish(helper.DeviceWatcher_Removed(watcher, DeviceInformationUpdate(u"\\\\?\\SWD#none")));
    EXPECT_EQ(changed, std::vector<std::string>{"\\\\?\\SWD#none"});
    EXPECT_EQ(log, std::vector<std::string>{"APO22 speaker 2"});
    EXPECT_EQ(list.Size(), 2u);

    // A listed device: renamed in place with its seven property notices, then removed.
    auto entry = DisplayAt(list, 0);
    std::vector<std::string> properties;
    entry->PropertyChanged([&](auto const&, auto const& e) { properties.push_back(to_string(e.PropertyName())); });
    // The id is taken from the entry itself, so the update and the removal below match a listed
    // device.
    const hstring id = entry->DeviceInformation().Id();
    Finish(helper.DeviceWatcher_Updated(watcher, DeviceInformationUpdate(id, u"Speakers (Renamed)")));
    EXPECT_EQ(to_string(entry->Name()), "Speakers (Renamed)");
    EXPECT_EQ(properties, (std::vector<std::string>{"Kind", "Id", "Name", "DeviceInformation", "CanPair", "IsPaired",
                                                    "GetPropertyForDisplay"}));
    Finish(helper.DeviceWatcher_Removed(watcher, DeviceInformationUpdate(id)));
    EXPECT_EQ(Names(), std::vector<std::string>{"Headphones (Test Codec)"});
    EXPECT_EQ(log.back(), "APO22 speaker 2");
    helper.Reset();
    EXPECT_FALSE(helper.Watcher());
}

TEST_F(Watcher, AWatcherNotStartedTellsNoPageButRaisesDeviceChanged) {
    SetPages({MeetingPageClass::MainPage_MTGAPO18});
    // The last argument picks the page call: true leads to NotifySpeaker, false to NotifyMic.
    DeviceWatcherHelper helper(list, ui.dispatcher(), false);
    int changed = 0;
    helper.DeviceChanged([&](auto const&, auto const&) { ++changed; });
    // This watcher stays in the Created state, for which there is no status text. The handler is
    // called directly, since no event would arrive.
    const auto created = DeviceInformation::CreateWatcher(DeviceClass::AudioCapture);
    Finish(helper.DeviceWatcher_EnumerationCompleted(created));
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(log.empty());
    // Without UpdateStatus no page hears even of a stopped watcher.
    helper.UpdateStatus(false);
    Finish(helper.DeviceWatcher_Stopped(created));
    EXPECT_EQ(changed, 2);
    EXPECT_TRUE(log.empty());
}

TEST_F(Watcher, ADefaultDeviceChangeTellsThePagesNonInItsOrderAndLeavesTheList) {
    SetPages({MeetingPageClass::MainPage_MTGAPO18, MeetingPageClass::MainPage_MTGAPO20, MeetingPageClass::MainPage_MTG});
    DeviceWatcherHelper speaker(list, ui.dispatcher(), true);
    auto mics = single_threaded_observable_vector<IInspectable>();
    DeviceWatcherHelper mic(mics, ui.dispatcher(), false);
    // Only the speaker helper reacts to a render endpoint, so three lines arrive and not six. The
    // order differs from that of the watcher's changes: APO20, MTG, APO18.
    ASSERT_EQ(win32::audio::set_default_endpoint(headphones, eConsole), S_OK);
    ui.run_until([&] { return log.size() == 3; });
    EXPECT_EQ(log, (std::vector<std::string>{"APO20 speaker 5", "MTG speaker 5", "APO18 speaker 5"}));
    // Neither helper was given a watcher, so nothing fills the list; a default change alone adds
    // no entries.
    EXPECT_EQ(list.Size(), 0u);
    log.clear();
    // The fixture has no capture endpoint whose default could change, so the handler is called
    // directly.
    Finish(mic.MediaDevice_DefaultDeviceChanged());
    EXPECT_EQ(log, (std::vector<std::string>{"APO20 mic 5", "MTG mic 5", "APO18 mic 5"}));
}

}  // namespace
}  // namespace watcher_test
