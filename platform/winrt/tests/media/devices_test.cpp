// Device information and watchers, default devices, the custom selector and device access.
#include <algorithm>

#include "media_fixture.h"
#include "win32/device_server.h"
#include "win32/registry.h"
#include "winrt/devices.h"

using namespace media_test;
using namespace winrt;
using namespace winrt::Windows::Devices::Enumeration;
using winrt::Windows::Media::Devices::AudioDeviceRole;
using winrt::Windows::Media::Devices::MediaDevice;

namespace {

// The endpoint key a page cuts out of a device id: from the "{" after "#{" through the "}"
// before "}#".
std::u16string endpoint_key(std::u16string_view id) {
    // The first "#{" opens the endpoint key and the first "}#" closes it, because the interface
    // class GUID comes later in the id. For "A#{k}#{c}" start is 1 and end is 4, so substr(2, 3)
    // gives "{k}" with both braces.
    const auto start = id.find(u"#{");
    const auto end = id.find(u"}#");
    // An id without the two marks, such as the "" of a missing default, gives an empty key. The
    // order check keeps end - start from wrapping round as an unsigned length, as it would for
    // "}#{".
    if (start == std::u16string_view::npos || end == std::u16string_view::npos || end < start) return {};
    return std::u16string(id.substr(start + 1, end - start));
}

// A watcher whose events go to a recorder as "added NAME", "updated NAME", "removed KEY",
// "completed", "stopped".
struct WatchLog {
    // Declared before the recorder, so the watcher is destroyed after it. The handlers write to
    // the recorder through `this`, which is why the destructor has to stop the watcher first.
    DeviceWatcher watcher;
    Recorder log;
    event_token added, updated, removed, completed, stopped;
    // Only subscribes; the test calls Start itself once the handlers are in place, so the log has
    // the first event too. The lambdas hold `this`, so a WatchLog has to stay where it was built.
    explicit WatchLog(DeviceWatcher w) : watcher(std::move(w)) {
        added = watcher.Added([this](auto const&, DeviceInformation const& d) { log.add("added " + u8(d.Name())); });
        // An update need not carry a name; one without is logged as "?".
        updated = watcher.Updated([this](auto const&, DeviceInformationUpdate const& u) {
            log.add("updated " + u8(u.NewName().value_or(u"?")));
        });
        // A removal carries an id and no name, so the log holds the endpoint key, which tests
        // compare with the fixture's `mic` and `jack`.
        removed = watcher.Removed([this](auto const&, DeviceInformationUpdate const& u) { log.add("removed " + u8(endpoint_key(u.Id()))); });
        completed = watcher.EnumerationCompleted([this](auto const&, auto const&) { log.add("completed"); });
        stopped = watcher.Stopped([this](auto const&, auto const&) { log.add("stopped"); });
    }
    ~WatchLog() {
        // Stop throws on a watcher that is not running, for example one still in Created, so it is
        // called just in the two running states.
        const auto s = watcher.Status();
        if (s == DeviceWatcherStatus::Started || s == DeviceWatcherStatus::EnumerationCompleted) {
            // A restarted watcher already has a "stopped" from its earlier run. Waiting for the
            // count to exceed this one, instead of for the word, makes the destructor wait for the
            // event of its own Stop.
            const std::size_t before = log.count("stopped");
            watcher.Stop();
            log.wait([&](auto const& items) { return std::count(items.begin(), items.end(), "stopped") > static_cast<long>(before); });
        }
    }
};

// Adds nothing to MediaTest; it gives these tests a suite name of their own.
class Devices : public MediaTest {};

}  // namespace

TEST_F(Devices, EndpointsAreListedWithTheirInterfaceIdsAndNames) {
    auto capture = DeviceInformation::FindAllAsync(MediaDevice::GetAudioCaptureSelector()).get();
    ASSERT_EQ(capture.size(), 1u);  // the unplugged jack is not present
    // The id is a fixed prefix, the endpoint key and the GUID of the capture interface class.
    // Render ids end in a different class GUID, checked below, so the suffix tells the direction
    // of an endpoint.
    EXPECT_EQ(capture[0].Id(), u"\\\\?\\SWD#MMDEVAPI#" + mic + u"#{2eef81be-33fa-4800-9670-1cd474972c3f}");
    EXPECT_EQ(endpoint_key(capture[0].Id()), mic);
    EXPECT_EQ(capture[0].Name(), u"Microphone (Test Codec)");
    EXPECT_EQ(capture[0].Kind(), DeviceInformationKind::DeviceInterface);
    EXPECT_FALSE(capture[0].Pairing().CanPair());
    EXPECT_FALSE(capture[0].Pairing().IsPaired());

    auto render = DeviceInformation::FindAllAsync(DeviceClass::AudioRender).get();
    ASSERT_EQ(render.size(), 2u);
    EXPECT_EQ(render[0].Name(), u"Speakers (Test Codec)");
    EXPECT_EQ(render[1].Name(), u"Headset (USB)");
    EXPECT_TRUE(render[1].Id().ends_with(u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}"));

    // EXPECT_THROW spans the whole expression, so it holds whether FindAllAsync itself or get()
    // throws. CreateWatcher returns no operation and has to throw directly.
    EXPECT_THROW(DeviceInformation::FindAllAsync(u"System.Devices.Whatever:=1").get(), hresult_invalid_argument);
    EXPECT_THROW(DeviceInformation::CreateWatcher(u""), hresult_invalid_argument);
}

TEST_F(Devices, WatcherStatusFollowsItsTransitions) {
    WatchLog w(DeviceInformation::CreateWatcher(DeviceClass::AudioCapture));
    EXPECT_EQ(w.watcher.Status(), DeviceWatcherStatus::Created);
    EXPECT_THROW(w.watcher.Stop(), hresult_illegal_method_call);

    w.watcher.Start();
    // Refused both in Started and in EnumerationCompleted, so the check does not depend on how far
    // the watcher's thread has got.
    EXPECT_THROW(w.watcher.Start(), hresult_illegal_method_call);
    ASSERT_TRUE(w.log.wait_for("completed"));
    EXPECT_EQ(w.watcher.Status(), DeviceWatcherStatus::EnumerationCompleted);
    EXPECT_EQ(w.log.items(), (std::vector<std::string>{"added Microphone (Test Codec)", "completed"}));

    w.watcher.Stop();
    // Stop may return before the watcher has finished stopping, so either status is right here. A
    // second Stop is refused in both; only after the "stopped" event is the status certain.
    const auto s = w.watcher.Status();
    EXPECT_TRUE(s == DeviceWatcherStatus::Stopping || s == DeviceWatcherStatus::Stopped);
    EXPECT_THROW(w.watcher.Stop(), hresult_illegal_method_call);
    ASSERT_TRUE(w.log.wait_for("stopped"));
    EXPECT_EQ(w.watcher.Status(), DeviceWatcherStatus::Stopped);

    // A stopped watcher starts again and reports the present devices anew.
    w.watcher.Start();
    // The first run left three entries: added, completed and stopped. Waiting for a count of five
    // covers the second run, whose entries are at indices 3 and 4; waiting for "completed" by name
    // would be met by the old entry.
    ASSERT_TRUE(w.log.wait_for(5));
    EXPECT_EQ(w.log.items()[3], "added Microphone (Test Codec)");
    EXPECT_EQ(w.log.items()[4], "completed");
}

// A watcher stopped from its first Added handler adds nothing more, completes nothing and stops.
TEST_F(Devices, NothingIsAddedWhileTheWatcherStops) {
    // With the jack active and another endpoint added, three microphones are present at Start. The
    // stop after the first one therefore has two more devices and a completion to hold back.
    ASSERT_EQ(win32::audio::set_endpoint_state(jack, DEVICE_STATE_ACTIVE), S_OK);
    ASSERT_EQ(win32::audio::add_endpoint({eCapture, endpoint_guid(5), u"Array (Test Codec)", u"Array", Microphone}), S_OK);
    WatchLog w(DeviceInformation::CreateWatcher(MediaDevice::GetAudioCaptureSelector()));
    // Registered after the log's own Added handler, and the log still shows the first device. The
    // status check keeps a further Added event from calling Stop on a watcher that is already
    // stopping, which would throw.
    w.watcher.Added([&](DeviceWatcher const& sender, auto const&) {
        if (sender.Status() == DeviceWatcherStatus::Started) sender.Stop();
    });
    w.watcher.Start();
    ASSERT_TRUE(w.log.wait_for("stopped"));
    EXPECT_EQ(w.log.items(), (std::vector<std::string>{"added Microphone (Test Codec)", "stopped"}));
}

TEST_F(Devices, PlugRenameAndUnplugAreAddedUpdatedAndRemoved) {
    WatchLog w(DeviceInformation::CreateWatcher(DeviceClass::AudioCapture));
    Recorder second;
    // The handler is taken off before Start, so `second` must still be empty after the two
    // removals further down.
    const event_token gone = w.watcher.Removed([&](auto const&, auto const&) { second.add("removed"); });
    w.watcher.Removed(gone);  // a removed handler hears nothing
    w.watcher.Start();
    ASSERT_TRUE(w.log.wait_for("completed"));

    // Each change waits for its event before the next one is made. That fixes the order of the
    // log, so the whole list can be compared at the end.
    ASSERT_EQ(win32::audio::set_endpoint_state(jack, DEVICE_STATE_ACTIVE), S_OK);
    ASSERT_TRUE(w.log.wait_for("added Jack Microphone (Test Codec)"));
    // The guid is that of the jack, which is present by now, so adding the endpoint again under a
    // new name is reported as an update and not as a second device.
    ASSERT_EQ(win32::audio::add_endpoint({eCapture, endpoint_guid(2), u"Line In (Test Codec)", u"Line", Microphone}), S_OK);
    ASSERT_TRUE(w.log.wait_for("updated Line In (Test Codec)"));
    ASSERT_EQ(win32::audio::set_endpoint_state(jack, DEVICE_STATE_UNPLUGGED), S_OK);
    ASSERT_TRUE(w.log.wait_for("removed " + u8(jack)));
    // Render endpoints are not this watcher's.
    ASSERT_EQ(win32::audio::set_endpoint_state(headset, DEVICE_STATE_UNPLUGGED), S_OK);
    // Disabling counts as a removal just as unplugging does. It also comes after the headset's
    // change, so a stray headset entry would show up in the exact list below.
    ASSERT_EQ(win32::audio::set_endpoint_state(mic, DEVICE_STATE_DISABLED), S_OK);
    ASSERT_TRUE(w.log.wait_for("removed " + u8(mic)));
    EXPECT_EQ(w.log.items(), (std::vector<std::string>{"added Microphone (Test Codec)", "completed",
                                                       "added Jack Microphone (Test Codec)", "updated Line In (Test Codec)",
                                                       "removed " + u8(jack), "removed " + u8(mic)}));
    EXPECT_TRUE(second.items().empty());

    // An update applies to the device information it names.
    auto info = DeviceInformation::FindAllAsync(DeviceClass::AudioRender).get().at(0);
    info.Update(DeviceInformationUpdate(info.Id(), u"Renamed"));
    EXPECT_EQ(info.Name(), u"Renamed");
    // The id in the update has to match the object's own; a mismatch throws instead of being
    // ignored.
    EXPECT_THROW(info.Update(DeviceInformationUpdate(u"other")), hresult_invalid_argument);
}

TEST_F(Devices, DefaultIdsNameTheDefaultEndpointOrNothing) {
    EXPECT_EQ(endpoint_key(MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default)), mic);
    EXPECT_EQ(endpoint_key(MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Communications)), speaker);
    // The whole id has to match, not just the key, so that a default id can be looked up among the
    // enumerated devices.
    EXPECT_EQ(MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default),
              DeviceInformation::FindAllAsync(DeviceClass::AudioCapture).get().at(0).Id());
    // A default that is not active, or no default at all, is "".
    ASSERT_EQ(win32::audio::set_endpoint_state(mic, DEVICE_STATE_UNPLUGGED), S_OK);
    // The jack is unplugged as well, so with the microphone gone no capture endpoint is active.
    EXPECT_EQ(MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default), u"");
    // While this second root lives, lookups see a machine without endpoints. As a local it is
    // destroyed before the fixture's own root.
    win32::testing::TempMachineRoot empty;
    EXPECT_EQ(MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Default), u"");
}

TEST_F(Devices, DefaultChangesAreRaisedWithTheNewIdAlsoFromAnotherProcess) {
    // Captured by reference in handlers of MediaDevice's static events, which outlive this test.
    // The tokens are therefore handed back before the recorders go out of scope.
    Recorder render, capture;
    const auto r = MediaDevice::DefaultAudioRenderDeviceChanged([&](auto const&, auto const& args) {
        render.add((args.Role() == AudioDeviceRole::Default ? "default " : "communications ") + u8(endpoint_key(args.Id())));
    });
    const auto c = MediaDevice::DefaultAudioCaptureDeviceChanged([&](auto const&, auto const& args) { capture.add(u8(args.Id())); });

    ASSERT_EQ(win32::audio::set_default_endpoint(headset, eCommunications), S_OK);
    ASSERT_TRUE(render.wait_for("communications " + u8(headset)));
    ASSERT_EQ(run_peer("default " + u8(headset)), 0);
    ASSERT_TRUE(render.wait_for("default " + u8(headset)));
    EXPECT_TRUE(capture.items().empty());

    // An inactive default reads as "", so the jack is made active before the other process makes
    // it the default; otherwise there would be no id to wait for.
    ASSERT_EQ(win32::audio::set_endpoint_state(jack, DEVICE_STATE_ACTIVE), S_OK);
    ASSERT_EQ(run_peer("default " + u8(jack)), 0);
    ASSERT_TRUE(capture.wait_for(u8(MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default))));

    // A removed handler hears no more; another one still does.
    Recorder later;
    const auto l = MediaDevice::DefaultAudioRenderDeviceChanged([&](auto const&, auto const& args) { later.add(u8(endpoint_key(args.Id()))); });
    MediaDevice::DefaultAudioRenderDeviceChanged(r);
    MediaDevice::DefaultAudioCaptureDeviceChanged(c);
    // Taken once the handler is off. The speaker is a real change, since the other process made
    // the headset the default, and `later` was registered after `render`, so its entry shows that
    // the event has been raised.
    const std::size_t heard = render.items().size();
    ASSERT_EQ(win32::audio::set_default_endpoint(speaker, eConsole), S_OK);
    ASSERT_TRUE(later.wait_for(u8(speaker)));
    MediaDevice::DefaultAudioRenderDeviceChanged(l);
    EXPECT_EQ(render.items().size(), heard);
}

namespace {

// {5B2F1C74-0D6E-4E8A-9F3B-2C7D1E0A4B61}: a control interface class of the tests.
constexpr GUID kControlClass{0x5B2F1C74, 0x0D6E, 0x4E8A, {0x9F, 0x3B, 0x2C, 0x7D, 0x1E, 0x0A, 0x4B, 0x61}};

// Completes each request with success at once; the test needs a published device, not one that
// does anything.
struct NullDevice : win32::device::Device {
    void on_request(const win32::device::RequestPtr& request) override { request->complete(STATUS_SUCCESS); }
};

}  // namespace

TEST_F(Devices, TheCustomSelectorFindsTheControlInterfaceWhilePublished) {
    using winrt::Windows::Devices::Custom::CustomDevice;
    // The selector is built from the class GUID alone, so it is valid before a device exists and
    // then finds nothing.
    const hstring selector = CustomDevice::GetDeviceSelector(kControlClass);
    EXPECT_TRUE(DeviceInformation::FindAllAsync(selector).get().empty());

    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\SOUNDRY\\0000";
    spec.interfaces = {{kControlClass, {}}};
    spec.properties[SPDRP_FRIENDLYNAME] = win32::device::Property::string(u"Control Device");
    // The interface exists as long as this handle does; resetting it below withdraws the device.
    auto publication = win32::device::publish(std::make_shared<NullDevice>(), spec);
    ASSERT_TRUE(publication);
    auto found = DeviceInformation::FindAllAsync(selector).get();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Id(), win32::device::interface_path(spec.instance_id, kControlClass));
    EXPECT_EQ(found[0].Name(), u"Control Device");
    // The watcher looks again each second of the platform clock.
    WatchLog w(DeviceInformation::CreateWatcher(selector));
    w.watcher.Start();
    ASSERT_TRUE(w.log.wait_for("completed"));
    EXPECT_EQ(w.log.items().front(), "added Control Device");

    // A fresh enumeration sees the withdrawal at once, whereas the running watcher learns of it at
    // its next look.
    publication.reset();
    EXPECT_TRUE(DeviceInformation::FindAllAsync(selector).get().empty());
    auto removed = [](auto const& items) { return items.size() == 3 && items[2].starts_with("removed"); };
    // Each round gives the watcher 200 ms of real time, then waits until a thread is blocked on
    // the clock and moves it 1100 ms, just past the one-second interval. Ten rounds cover 11
    // seconds of platform time, and the loop ends early once the removal is logged.
    for (int i = 0; i < 10 && !w.log.wait(removed, std::chrono::milliseconds(200)); ++i) {
        win32::clock::wait_until_blocked(1);
        win32::clock::advance(std::chrono::milliseconds(1100));
    }
    ASSERT_TRUE(w.log.wait(removed));
}

TEST_F(Devices, AccessFollowsTheMicrophoneSwitchOfAnyProcess) {
    const hstring mic_id = MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default);
    auto access = DeviceAccessInformation::CreateFromId(mic_id);
    auto by_class = DeviceAccessInformation::CreateFromDeviceClass(DeviceClass::AudioCapture);
    EXPECT_EQ(access.CurrentStatus(), DeviceAccessStatus::Allowed);
    EXPECT_EQ(DeviceAccessInformation::CreateFromId(MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Default)).CurrentStatus(),
              DeviceAccessStatus::Allowed);
    // An id that names no device is neither allowed nor denied, and asking about it does not
    // throw.
    EXPECT_EQ(DeviceAccessInformation::CreateFromId(u"nothing").CurrentStatus(), DeviceAccessStatus::Unspecified);

    Recorder changes, class_changes;
    access.AccessChanged([&](auto const&, DeviceAccessChangedEventArgs const& args) {
        changes.add(std::to_string(static_cast<int>(args.Status())));
    });
    by_class.AccessChanged([&](auto const&, auto const& args) { class_changes.add(std::to_string(static_cast<int>(args.Status()))); });

    ASSERT_EQ(run_peer("microphone deny"), 0);
    ASSERT_TRUE(changes.wait_for("2"));  // DeniedByUser
    ASSERT_TRUE(class_changes.wait_for("2"));
    EXPECT_EQ(access.CurrentStatus(), DeviceAccessStatus::DeniedByUser);

    // The second argument addresses the system's switch, the first says whether it allows. The
    // user's denial from the other process stays in place underneath.
    ASSERT_EQ(winrt::impl::set_microphone_switch(false, true), S_OK);
    ASSERT_TRUE(changes.wait_for("3"));  // DeniedBySystem overrides the user's switch
    // Lifting the system's denial uncovers the user's, so the status goes back to 2 and not to 1.
    ASSERT_EQ(winrt::impl::set_microphone_switch(true, true), S_OK);
    // Waits by count, because a "2" is already in the log and waiting for that text would return
    // at once.
    ASSERT_TRUE(changes.wait_for(3));
    ASSERT_EQ(run_peer("microphone allow"), 0);
    ASSERT_TRUE(changes.wait_for("1"));
    EXPECT_EQ(changes.items(), (std::vector<std::string>{"2", "3", "2", "1"}));
}
