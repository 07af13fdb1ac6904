// The frame the five services share: interfaces, the device host's event source, the connection
// point, the raising of events and the change rule.
#include "synet_support.h"

namespace synet_test {
namespace {

// Each row ties a service's index on the device to its own interface, its event interface and the
// exact line it writes when a subscriber is refused. That text also serves as the trace label, so
// a failure inside a loop names the service it came from.
struct ServiceCase {
    remote::ServiceIndex index;
    const IID* iid;
    const IID* events;
    const char* advise_failure;
};
const ServiceCase kServiceCases[] = {
    {remote::kSyRemoteService, &IID_ISyRemoteService, &DIID__ISyRemoteServiceEvents,
     "SyRemoteService: Query Interface failed. Could not get pointer to IUPnPEventSink"},
    {remote::kSSOControlService, &IID_ISSOControlService, &DIID__ISSOControlServiceEvents,
     "SSOControlService: Query Interface failed. Could not get pointer to IUPnPEventSink"},
    {remote::kPlayControlService, &IID_IPlayControlService, &DIID__IPlayControlServiceEvents,
     "PlayControlService: Query Interface failed. Could not get pointer to IUPnPEventSink"},
    {remote::kContentDirectoryService, &IID_IMsyContentDirectoryService,
     &DIID__IMsyContentDirectoryServiceEvents,
     "MsyContentDirectoryService: Query Interface failed. Could not get pointer to IUPnPEventSink"},
    {remote::kAVTransportService, &IID_IMsyAVTransportService, &DIID__IMsyAVTransportServiceEvents,
     "MsyAVTransportService: Query Interface failed. Could not get pointer to IUPnPEventSink"},
};

// Reads the count without changing it: an object held by one pointer goes from 1 to 2 and back,
// and Release reports 1. The caller must already hold a reference, or this Release would be the
// last one.
ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

using Frame = SynetTest;

// Walks each service through COM identity, the interfaces it answers or refuses, and its
// connection point. Nothing is subscribed here, so the refusals at the end run against an empty
// list.
TEST_F(Frame, EveryServiceAnswersItsInterfacesAndOneConnectionPoint) {
    CComPtr<IUPnPDeviceControl> device = start_device();
    ASSERT_TRUE(device);
    for (const ServiceCase& c : kServiceCases) {
        SCOPED_TRACE(c.advise_failure);
        CComPtr<IDispatch> service = service_object(device, c.index);
        ASSERT_TRUE(service);
        void* own = nullptr;
        void* unknown = nullptr;
        // Raw pointers are used so that the addresses themselves can be compared. Each successful
        // query adds a reference, which the two Release calls below give back.
        ASSERT_EQ(service->QueryInterface(*c.iid, &own), S_OK);
        ASSERT_EQ(service->QueryInterface(IID_IUnknown, &unknown), S_OK);
        EXPECT_EQ(own, unknown);  // the first entry, the dual interface, is the identity
        EXPECT_EQ(own, static_cast<void*>(service.p));
        static_cast<IUnknown*>(own)->Release();
        static_cast<IUnknown*>(unknown)->Release();
        for (const IID* iid : {&IID_IUPnPEventSource, &IID_IConnectionPointContainer}) {
            CComPtr<IUnknown> part;
            EXPECT_EQ(service->QueryInterface(*iid, reinterpret_cast<void**>(&part)), S_OK);
        }
        // A service must refuse these three: device control belongs to the device object, the
        // connection point is reached through its container, and the event interface is what the
        // service calls on its sinks, not one it offers.
        for (const IID* iid : {&IID_IUPnPDeviceControl, &IID_IConnectionPoint, c.events}) {
            CComPtr<IUnknown> none;
            EXPECT_EQ(service->QueryInterface(*iid, reinterpret_cast<void**>(&none)),
                      E_NOINTERFACE);
        }

        CComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(service->QueryInterface(IID_IConnectionPointContainer,
                                          reinterpret_cast<void**>(&container)),
                  S_OK);
        CComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(*c.events, &point), S_OK);
        IID iid{};
        ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
        EXPECT_EQ(iid, *c.events);
        CComPtr<IConnectionPoint> other;
        // The lookup goes by the exact identifier. Event interfaces are dispatch interfaces, yet
        // asking for plain IDispatch must find nothing.
        EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &other), CONNECT_E_NOCONNECTION);
        CComPtr<IEnumConnectionPoints> points;
        ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
        IConnectionPoint* listed[2] = {};
        ULONG fetched = 0;
        // Asking for two is what proves there is only one: S_FALSE with a count of 1 means the
        // list ran out. A request for one would succeed and hide a second entry.
        EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
        EXPECT_EQ(fetched, 1u);
        if (listed[0]) listed[0]->Release();

        CComPtr<Stranger> stranger;
        // Attach stores the pointer without an AddRef, unlike an assignment.
        stranger.Attach(new Stranger);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(stranger, &cookie), CONNECT_E_CANNOTCONNECT);
        EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    }
}

// Subscribing is a replacement even when it fails: the refused object is not taken, the sink held
// before is released, and one debug line tells which service refused.
TEST_F(Frame, ASubscriberThatIsNoSinkIsRefusedAndLeavesNone) {
    CComPtr<IUPnPDeviceControl> device = start_device();
    ASSERT_TRUE(device);
    for (const ServiceCase& c : kServiceCases) {
        SCOPED_TRACE(c.advise_failure);
        CComPtr<IDispatch> service = service_object(device, c.index);
        ASSERT_TRUE(service);
        // An accepted sink comes first so that the refusal has something to drop; without it the
        // count at the end would prove nothing.
        CComPtr<HostSink> held = advise_host(service);
        CComPtr<IUPnPEventSource> source;
        ASSERT_EQ(service->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(&source)),
                  S_OK);
        CComPtr<Stranger> stranger;
        stranger.Attach(new Stranger);
        std::vector<std::string> lines;
        {
            // The capture lasts only for this block, so the lines are copied out before it ends
            // and compared afterwards.
            DebugOutput debug(root.path() / "debug.txt");
            EXPECT_EQ(source->Advise(stranger), E_NOINTERFACE);
            lines = debug.lines();
        }
        // Comparing the whole list checks the text and also that nothing else was written during
        // the call.
        EXPECT_EQ(lines, std::vector<std::string>{c.advise_failure});
        EXPECT_EQ(references(held), 1u);  // the held sink was let go
    }
}

// The device host's side has room for one sink, unlike the connection point, which keeps a list.
// Muting serves as the probe: whichever sink records the change is the one held.
TEST_F(Frame, TheDeviceHostsSinkIsReplacedAndDroppedWhoeverAsks) {
    CComPtr<IPlayControlService> play =
        service<IPlayControlService>(remote::kPlayControlService, IID_IPlayControlService);
    ASSERT_TRUE(play);
    CComPtr<HostSink> first = advise_host(play);
    CComPtr<HostSink> second = advise_host(play);
    EXPECT_EQ(references(first), 1u);  // released when the second came
    ASSERT_EQ(play->PLYCTRL_SetMuteInt(1), S_OK);
    EXPECT_TRUE(first->changes.empty());
    EXPECT_EQ(second->changes, std::vector<DISPID>{DISPID_PLYCTRL_MUTE});

    CComPtr<IUPnPEventSource> source;
    ASSERT_EQ(play->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(&source)), S_OK);
    CComPtr<Stranger> stranger;
    stranger.Attach(new Stranger);
    EXPECT_EQ(source->Unadvise(stranger), S_OK);  // not the subscriber, and still the sink goes
    EXPECT_EQ(references(second), 1u);
    // The value must really change, here from 1 to 0, because an equal value is silent anyway. The
    // second sink's list staying at one entry then shows that it is no longer called.
    ASSERT_EQ(play->PLYCTRL_SetMuteInt(0), S_OK);
    EXPECT_EQ(second->changes, std::vector<DISPID>{DISPID_PLYCTRL_MUTE});
    EXPECT_EQ(source->Unadvise(nullptr), S_OK);  // none held
}

// Follows one value through both setters. PLYCTRL_SetVolume tells driver and network,
// PLYCTRL_SetVolumeInt tells the network only, and either one is silent when the value equals the
// stored one.
TEST_F(Frame, AChangeIsAnnouncedOnceToEachSideAndAnEqualValueNotAtAll) {
    CComPtr<IPlayControlService> play =
        service<IPlayControlService>(remote::kPlayControlService, IID_IPlayControlService);
    ASSERT_TRUE(play);
    CComPtr<DriverSink> driver = connect_driver(play, DIID__IPlayControlServiceEvents);
    // No device host's sink yet: the driver still hears of it and the value is stored.
    ASSERT_EQ(play->PLYCTRL_SetVolume(30), S_OK);
    EXPECT_EQ(driver->texts(), std::vector<std::string>{"2(I4 30)"});
    ASSERT_EQ(driver->events.size(), 1u);
    EXPECT_TRUE(driver->events[0].as_expected);
    EXPECT_TRUE(same_object(driver->events[0].service, play));

    CComPtr<HostSink> host = advise_host(play);
    // The 30 was stored while no host sink was present, so repeating it is no change. A sink that
    // arrives late is not told of the earlier one.
    ASSERT_EQ(play->PLYCTRL_SetVolume(30), S_OK);
    EXPECT_TRUE(host->changes.empty());
    EXPECT_EQ(driver->events.size(), 1u);
    ASSERT_EQ(play->PLYCTRL_SetVolumeInt(30), S_OK);
    EXPECT_TRUE(host->changes.empty());

    ASSERT_EQ(play->PLYCTRL_SetVolumeInt(31),
              S_OK);  // the driver's own change goes to the network only
    EXPECT_EQ(host->changes, std::vector<DISPID>{DISPID_PLYCTRL_VOLUME});
    EXPECT_EQ(driver->events.size(), 1u);
    // Starts at 0 so that reading back 31 shows the Int setter stored its value and the getter
    // wrote it.
    ULONG volume = 0;
    ASSERT_EQ(play->get_PLYCTRL_Volume(&volume), S_OK);
    EXPECT_EQ(volume, 31u);
}

// The result of raising an event is that of the sink called last, in order of subscription.
// Earlier results are overwritten, and with no sink the answer is S_OK.
TEST_F(Frame, AnEventAnswersTheLastSinksOutcome) {
    CComPtr<ISSOControlService> sso =
        service<ISSOControlService>(remote::kSSOControlService, IID_ISSOControlService);
    ASSERT_TRUE(sso);
    EXPECT_EQ(sso->SSO_StartProc(), S_OK);  // no sink
    // Kept so that the first sink alone can be unsubscribed later on.
    DWORD first_cookie = 0;
    CComPtr<DriverSink> first = connect_driver(sso, DIID__ISSOControlServiceEvents, &first_cookie);
    CComPtr<DriverSink> second = connect_driver(sso, DIID__ISSOControlServiceEvents);
    struct Case {
        HRESULT first, second, expected;
    };
    // In the first row the first sink's E_FAIL is lost behind the second's S_OK; in the last row
    // both fail and only E_ABORT comes back.
    const Case cases[] = {
        {E_FAIL, S_OK, S_OK}, {S_OK, E_ACCESSDENIED, E_ACCESSDENIED}, {E_FAIL, E_ABORT, E_ABORT}};
    for (const Case& c : cases) {
        first->outcome = c.first;
        second->outcome = c.second;
        EXPECT_EQ(sso->SSO_StartProc(), c.expected);
    }
    // Three cases give three events each, so a failing first sink does not keep the second from
    // being called. The call made before either was connected is not counted.
    EXPECT_EQ(first->events.size(), 3u);
    EXPECT_EQ(second->events.size(), 3u);
    ASSERT_EQ(AtlUnadvise(sso, DIID__ISSOControlServiceEvents, first_cookie), S_OK);
    // S_FALSE is a success code other than S_OK; it must come through unchanged, not be folded
    // into S_OK.
    second->outcome = S_FALSE;
    EXPECT_EQ(sso->SSO_CancelProc(), S_FALSE);
    EXPECT_EQ(first->events.size(), 3u);
    EXPECT_EQ(second->texts().back(), "2()");
}

// Setting 60 makes the driver answer with 55 while the first call is still running. The nested
// call goes to the network only, so it does not raise the driver's event again and the recursion
// ends. The host hears two changes and 55 remains.
TEST_F(Frame, ASinkMayCallTheServiceFromInsideItsEvent) {
    CComPtr<IPlayControlService> play =
        service<IPlayControlService>(remote::kPlayControlService, IID_IPlayControlService);
    ASSERT_TRUE(play);
    CComPtr<HostSink> host = advise_host(play);
    CComPtr<DriverSink> driver = connect_driver(play, DIID__IPlayControlServiceEvents);
    // The driver carries the request out and reports what the system did.
    driver->on_event = [&](DISPID id, DISPPARAMS*) {
        if (id == DISPEVENTID_PLYCTRL_VOLUME) EXPECT_EQ(play->PLYCTRL_SetVolumeInt(55), S_OK);
    };
    host->on_change = [&](DISPID id) {
        ULONG value = 0;
        EXPECT_EQ(play->get_PLYCTRL_Volume(&value), S_OK);  // the device host reads it back at once
        // Either value is accepted, so the test does not fix whether the host or the driver is
        // told first. It does require that a new value is already stored when the host is told.
        EXPECT_TRUE(id == DISPID_PLYCTRL_VOLUME && (value == 60 || value == 55));
    };
    ASSERT_EQ(play->PLYCTRL_SetVolume(60), S_OK);
    EXPECT_EQ(host->changes, (std::vector<DISPID>{DISPID_PLYCTRL_VOLUME, DISPID_PLYCTRL_VOLUME}));
    ULONG volume = 0;
    ASSERT_EQ(play->get_PLYCTRL_Volume(&volume), S_OK);
    EXPECT_EQ(volume, 55u);
}

TEST_F(Frame, TheDeviceHostReachesActionsAndStateByName) {
    // Declared outside the block so that the service is still used after this test has let go of
    // its device pointer.
    CComPtr<IDispatch> play;
    {
        CComPtr<IUPnPDeviceControl> device = start_device();
        ASSERT_TRUE(device);
        play = service_object(device, remote::kPlayControlService);
    }
    ASSERT_TRUE(play);
    CComPtr<HostSink> host = advise_host(play);
    CComPtr<DriverSink> driver = connect_driver(play, DIID__IPlayControlServiceEvents);
    // The device host passes the control point's arguments as the texts of its request.
    EXPECT_EQ(call_by_name(play, u"PLYCTRL_SetVolume", DISPATCH_METHOD, {CComVariant(u"40")}),
              S_OK);
    EXPECT_EQ(driver->texts(), std::vector<std::string>{"2(I4 40)"});
    ASSERT_EQ(host->changes, std::vector<DISPID>{DISPID_PLYCTRL_VOLUME});
    CComVariant value;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The identifier from the change notice is used directly to read the property, so the number
    // announced must be the property's own and not the event's.
    ASSERT_EQ(play->Invoke(host->changes[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                           &none, &value, nullptr, nullptr),
              S_OK);
    // The property reads back as UI4, although the driver's event carried the same 40 as I4.
    EXPECT_EQ(describe(value), "UI4 40");
    // The text converts to a number, but 101 is refused before anything happens: the property
    // still reads 40 and the driver still has its one event.
    EXPECT_EQ(call_by_name(play, u"PLYCTRL_SetVolume", DISPATCH_METHOD, {CComVariant(u"101")}),
              E_INVALIDARG);
    // The lower-case spelling checks that names are looked up without regard to case.
    EXPECT_EQ(call_by_name(play, u"plyctrl_volume", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(describe(value), "UI4 40");
    EXPECT_EQ(driver->events.size(), 1u);
}

}  // namespace
}  // namespace synet_test
