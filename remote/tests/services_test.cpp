// The sound-preset, play-control, AV-transport and content-directory services, each driven as
// the device host and the driver drive them.
#include "synet_support.h"

namespace synet_test {
namespace {

// --- Sound-preset measurement ------------------------------------------------------------------

class SSOControl : public ServiceTest<ISSOControlService> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start(remote::kSSOControlService, IID_ISSOControlService, DIID__ISSOControlServiceEvents);
    }
};

TEST_F(SSOControl, PassesRequestsOnAndTellsTheNetworkOnlyOfTheStatus) {
    using S = ISSOControlService;
    EXPECT_EQ(number(&S::get_SSO_Version), 0u);
    EXPECT_EQ(number(&S::get_SSO_Status), 0u);
    run({
        {"start",
         [](S* s) { return s->SSO_StartProc(); },
         E_ACCESSDENIED,
         {},
         {"1()"},
         E_ACCESSDENIED},
        {"cancel", [](S* s) { return s->SSO_CancelProc(); }, S_OK, {}, {"2()"}},
        {"version", [](S* s) { return s->SSO_SetVersionInt(0x01000000); }, S_OK, {}, {}},
        {"same version", [](S* s) { return s->SSO_SetVersionInt(0x01000000); }, S_OK, {}, {}},
        {"status 2", [](S* s) { return s->SSO_SetStatusInt(2); }, E_INVALIDARG, {}, {}},
        {"status 1", [](S* s) { return s->SSO_SetStatusInt(1); }, S_OK, {DISPID_SSO_STATUS}, {}},
        {"status 1 again", [](S* s) { return s->SSO_SetStatusInt(1); }, S_OK, {}, {}},
        {"null get", [](S* s) { return s->get_SSO_Status(nullptr); }, E_INVALIDARG, {}, {}},
    });
    EXPECT_EQ(number(&S::get_SSO_Version), 0x01000000u);
    EXPECT_EQ(number(&S::get_SSO_Status), 1u);
}

// --- Play control
// ----------------------------------------------------------------------------------

class PlayControl : public ServiceTest<IPlayControlService> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start(remote::kPlayControlService, IID_IPlayControlService,
              DIID__IPlayControlServiceEvents);
    }
};

TEST_F(PlayControl, ChangesVolumeMuteAndPlayerByTheRule) {
    using S = IPlayControlService;
    run({
        {"volume 40", [](S* s) { return s->PLYCTRL_SetVolume(40); }, S_OK, {2}, {"2(I4 40)"}},
        {"volume 101", [](S* s) { return s->PLYCTRL_SetVolume(101); }, E_INVALIDARG, {}, {}},
        // The driver refusing the request does not fail the action.
        {"volume 100",
         [](S* s) { return s->PLYCTRL_SetVolume(100); },
         S_OK,
         {2},
         {"2(I4 100)"},
         E_FAIL},
        {"put volume 100", [](S* s) { return s->put_PLYCTRL_Volume(100); }, S_OK, {}, {}},
        {"mute", [](S* s) { return s->PLYCTRL_SetMute(1); }, S_OK, {1}, {"1(I4 1)"}},
        {"mute again", [](S* s) { return s->PLYCTRL_SetMute(1); }, S_OK, {}, {}},
        {"mute 2", [](S* s) { return s->put_PLYCTRL_Mute(2); }, E_INVALIDARG, {}, {}},
        {"unmute put", [](S* s) { return s->put_PLYCTRL_Mute(0); }, S_OK, {1}, {"1(I4 0)"}},
        {"player put 50", [](S* s) { return s->put_PLYCTRL_Player(50); }, S_OK, {3}, {}},
        {"player put 101", [](S* s) { return s->put_PLYCTRL_Player(101); }, E_INVALIDARG, {}, {}},
        {"player int 50", [](S* s) { return s->PLYCTRL_SetPlayerInt(50); }, E_INVALIDARG, {}, {}},
        {"player int 1", [](S* s) { return s->PLYCTRL_SetPlayerInt(1); }, S_OK, {3}, {}},
        {"mute int 2", [](S* s) { return s->PLYCTRL_SetMuteInt(2); }, E_INVALIDARG, {}, {}},
        {"mute int 1", [](S* s) { return s->PLYCTRL_SetMuteInt(1); }, S_OK, {1}, {}},
        {"volume int 101", [](S* s) { return s->PLYCTRL_SetVolumeInt(101); }, E_INVALIDARG, {}, {}},
        {"volume int 7", [](S* s) { return s->PLYCTRL_SetVolumeInt(7); }, S_OK, {2}, {}},
        {"null get", [](S* s) { return s->get_PLYCTRL_Player(nullptr); }, E_INVALIDARG, {}, {}},
    });
    EXPECT_EQ(number(&S::get_PLYCTRL_Volume), 7u);
    EXPECT_EQ(number(&S::get_PLYCTRL_Mute), 1u);
    EXPECT_EQ(number(&S::get_PLYCTRL_Player), 1u);
}

TEST_F(PlayControl, PlayerRequestsOnlyRaiseTheirEvents) {
    using S = IPlayControlService;
    run({
        {"play", [](S* s) { return s->PLYCTRL_Play(); }, S_OK, {}, {"3()"}},
        {"stop", [](S* s) { return s->PLYCTRL_Stop(); }, E_FAIL, {}, {"4()"}, E_FAIL},
        {"pause", [](S* s) { return s->PLYCTRL_Pause(); }, S_OK, {}, {"5()"}},
        {"next", [](S* s) { return s->PLYCTRL_Next(); }, S_OK, {}, {"6()"}},
        {"previous", [](S* s) { return s->PLYCTRL_Prev(); }, S_OK, {}, {"7()"}},
        {"on", [](S* s) { return s->PLYCTRL_PlayerIsOn(); }, S_OK, {}, {"8()"}},
        {"off", [](S* s) { return s->PLYCTRL_PlayerIsOff(); }, S_OK, {}, {"9()"}},
    });
    EXPECT_EQ(number(&IPlayControlService::get_PLYCTRL_Player), 0u);
}

TEST_F(PlayControl, WithNoDriverSinkARequestSucceeds) {
    CComPtr<IPlayControlService> alone =
        service<IPlayControlService>(remote::kPlayControlService, IID_IPlayControlService);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->PLYCTRL_PlayerIsOn(), S_OK);
    ULONG player = 9;
    ASSERT_EQ(alone->get_PLYCTRL_Player(&player), S_OK);
    EXPECT_EQ(player, 0u);
}

// A sink made as the driver makes its sinks: its handlers take the types the registered
// library declares.
class DriverStyleSink
    : public IDispEventImpl<1, DriverStyleSink, &DIID__IPlayControlServiceEvents,
                            &LIBID_SyRemoteLib, 1, 0>,
      public IDispEventImpl<2, DriverStyleSink, &DIID__IMsyContentDirectoryServiceEvents,
                            &LIBID_SyRemoteLib, 1, 0> {
public:
    using Play = IDispEventImpl<1, DriverStyleSink, &DIID__IPlayControlServiceEvents,
                                &LIBID_SyRemoteLib, 1, 0>;
    using Browse = IDispEventImpl<2, DriverStyleSink, &DIID__IMsyContentDirectoryServiceEvents,
                                  &LIBID_SyRemoteLib, 1, 0>;
    BEGIN_SINK_MAP(DriverStyleSink)
    SINK_ENTRY_EX(1, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_VOLUME, OnSetVolume)
    SINK_ENTRY_EX(2, DIID__IMsyContentDirectoryServiceEvents, DISPEVENTID_MSYCDS_BROWSE, OnBrowse)
    END_SINK_MAP()

    std::vector<std::string> seen;
    HRESULT OnSetVolume(IDispatch*, ULONG volume) {
        seen.push_back("volume " + std::to_string(volume));
        return S_OK;
    }
    HRESULT OnBrowse(IDispatch* service, BSTR object, BSTR flag, BSTR, LONG start, LONG count, BSTR,
                     BSTR identity) {
        seen.push_back("browse " + narrow(object) + " " + narrow(flag) + " " +
                       std::to_string(start) + " " + std::to_string(count));
        CComQIPtr<IMsyContentDirectoryService, &IID_IMsyContentDirectoryService> directory(service);
        return directory->MsyCDS_BrowseRspInt(identity, CComBSTR(u"<DIDL-Lite/>"), 1, 1, 0);
    }
};

TEST_F(PlayControl, TheDriversSinksTakeTheEventsAsTheLibraryDeclaresThem) {
    DriverStyleSink sink;
    ASSERT_EQ(sink.Play::DispEventAdvise(target), S_OK);
    ASSERT_EQ(target->PLYCTRL_SetVolume(40), S_OK);
    CComPtr<IDispatch> directory;
    {
        CComPtr<IUPnPDeviceControl> device = start_device();
        ASSERT_TRUE(device);
        directory = service_object(device, remote::kContentDirectoryService);
    }
    ASSERT_EQ(sink.Browse::DispEventAdvise(directory), S_OK);
    CComQIPtr<IMsyContentDirectoryService, &IID_IMsyContentDirectoryService> cds(directory);
    CComBSTR result;
    LONG returned = 0, total = 0, update = 0;
    ASSERT_EQ(cds->MsyCDS_Browse(CComBSTR(u"0"), CComBSTR(u"BrowseDirectChildren"), CComBSTR(u"*"),
                                 0, 10, CComBSTR(u""), &result, &returned, &total, &update),
              S_OK);
    EXPECT_EQ(narrow(result.m_str), "<DIDL-Lite/>");
    EXPECT_EQ(sink.seen,
              (std::vector<std::string>{"volume 40", "browse 0 BrowseDirectChildren 0 10"}));
    EXPECT_EQ(sink.Play::DispEventUnadvise(target), S_OK);
    EXPECT_EQ(sink.Browse::DispEventUnadvise(directory), S_OK);
}

// --- AV transport
// ------------------------------------------------------------------------------------

class AVTransport : public ServiceTest<IMsyAVTransportService> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start(remote::kAVTransportService, IID_IMsyAVTransportService,
              DIID__IMsyAVTransportServiceEvents);
    }
};

TEST_F(AVTransport, StartsWithNoMedia) {
    using S = IMsyAVTransportService;
    EXPECT_EQ(text(&S::get_MsyAVT_TransportState), "NO_MEDIA_PRESENT");
    EXPECT_EQ(text(&S::get_MsyAVT_TransportStatus), "ERROR_OCCURRED");
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentPlayMode), "NORMAL");
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentTrackDuration), "0:00:00");
    EXPECT_EQ(number(&S::get_MsyAVT_CurrentTrack), 1u);
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentTrackURI), "Invalid URI");
    EXPECT_EQ(text(&S::get_MsyAVT_AbsoluteTimePosition), "0:00:00");
    EXPECT_EQ(target->get_MsyAVT_TransportState(nullptr), E_INVALIDARG);
    EXPECT_EQ(target->get_MsyAVT_CurrentTrack(nullptr), E_INVALIDARG);
}

TEST_F(AVTransport, PassesTheControlPointsRequestsOn) {
    using S = IMsyAVTransportService;
    const CComBSTR uri(u"http://192.0.2.7/track.mp3");
    run({
        {"play mode shuffle, lower case",
         [](S* s) { return s->MsyAVT_SetPlayMode(0, CComBSTR(u"shuffle")); },
         E_INVALIDARG,
         {},
         {}},
        {"play mode null",
         [](S* s) { return s->MsyAVT_SetPlayMode(0, nullptr); },
         E_INVALIDARG,
         {},
         {}},
        {"play mode SHUFFLE",
         [](S* s) { return s->MsyAVT_SetPlayMode(0, CComBSTR(u"SHUFFLE")); },
         S_OK,
         {3},
         {"2(UI4 0, UI4 1)"}},
        {"play mode SHUFFLE again",
         [](S* s) { return s->MsyAVT_SetPlayMode(0, CComBSTR(u"SHUFFLE")); },
         S_OK,
         {},
         {}},
        {"play mode refused",
         [](S* s) { return s->MsyAVT_SetPlayMode(3, CComBSTR(u"REPEAT_ALL")); },
         E_FAIL,
         {3},
         {"2(UI4 3, UI4 4)"},
         E_FAIL},
        {"play at speed 2",
         [](S* s) { return s->MsyAVT_Play(0, CComBSTR(u"2")); },
         S_OK,
         {},
         {"4(UI4 0, UI4 1)"}},
        {"stop", [](S* s) { return s->MsyAVT_Stop(5); }, E_ABORT, {}, {"3(UI4 5)"}, E_ABORT},
        {"pause", [](S* s) { return s->MsyAVT_Pause(1); }, S_OK, {}, {"5(UI4 1)"}},
        {"next", [](S* s) { return s->MsyAVT_Next(2); }, S_OK, {}, {"6(UI4 2)"}},
        {"previous", [](S* s) { return s->MsyAVT_Previous(3); }, S_OK, {}, {"7(UI4 3)"}},
        {"uri",
         [&](S* s) { return s->MsyAVT_SetAVTransportURI(0, uri, CComBSTR(u"<meta/>")); },
         S_OK,
         {6},
         {"1(UI4 0, BSTR http://192.0.2.7/track.mp3, BSTR NOT IMPLEMENTED)"}},
        {"the same uri, refused",
         [&](S* s) { return s->MsyAVT_SetAVTransportURI(0, uri, nullptr); },
         S_OK,
         {6},
         {"1(UI4 0, BSTR http://192.0.2.7/track.mp3, BSTR NOT IMPLEMENTED)"},
         E_FAIL},
        {"null uri",
         [](S* s) { return s->MsyAVT_SetAVTransportURI(0, nullptr, nullptr); },
         E_INVALIDARG,
         {},
         {}},
    });
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentPlayMode), "REPEAT_ALL");
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentTrackURI), "http://192.0.2.7/track.mp3");
}

TEST_F(AVTransport, TakesThePlayersStateFromTheDriver) {
    using S = IMsyAVTransportService;
    run({
        {"state 5", [](S* s) { return s->MsyAVT_SetTransportStateInt(5); }, E_INVALIDARG, {}, {}},
        {"state playing", [](S* s) { return s->MsyAVT_SetTransportStateInt(1); }, S_OK, {1}, {}},
        {"state playing again",
         [](S* s) { return s->MsyAVT_SetTransportStateInt(1); },
         S_OK,
         {},
         {}},
        {"status 2", [](S* s) { return s->MsyAVT_SetTransportStatusInt(2); }, E_INVALIDARG, {}, {}},
        {"status ok", [](S* s) { return s->MsyAVT_SetTransportStatusInt(0); }, S_OK, {2}, {}},
        {"play mode 5",
         [](S* s) { return s->MsyAVT_SetCurrentPlayModeInt(5); },
         E_INVALIDARG,
         {},
         {}},
        {"play mode random",
         [](S* s) { return s->MsyAVT_SetCurrentPlayModeInt(2); },
         S_OK,
         {3},
         {}},
        {"duration 9:59:59",
         [](S* s) { return s->MsyAVT_SetCurrentTrackDurationInt(9, 59, 59); },
         S_OK,
         {4},
         {}},
        {"duration 10:00:00",
         [](S* s) { return s->MsyAVT_SetCurrentTrackDurationInt(10, 0, 0); },
         E_INVALIDARG,
         {},
         {}},
        {"duration 0:60:00",
         [](S* s) { return s->MsyAVT_SetCurrentTrackDurationInt(0, 60, 0); },
         E_INVALIDARG,
         {},
         {}},
        {"duration 9:59:59 again",
         [](S* s) { return s->MsyAVT_SetCurrentTrackDurationInt(9, 59, 59); },
         S_OK,
         {},
         {}},
        {"position 1:02:03",
         [](S* s) { return s->MsyAVT_SetAbsoluteTimePositionInt(1, 2, 3); },
         S_OK,
         {7},
         {}},
        {"position 0:00:60",
         [](S* s) { return s->MsyAVT_SetAbsoluteTimePositionInt(0, 0, 60); },
         E_INVALIDARG,
         {},
         {}},
        {"track 4", [](S* s) { return s->MsyAVT_SetCurrentTrackInt(4); }, S_OK, {5}, {}},
        {"track 4 again", [](S* s) { return s->MsyAVT_SetCurrentTrackInt(4); }, S_OK, {}, {}},
        {"track uri",
         [](S* s) { return s->MsyAVT_SetCurrentTrackURIInt(CComBSTR(u"file:a")); },
         S_OK,
         {6},
         {}},
        {"the same track uri",
         [](S* s) { return s->MsyAVT_SetCurrentTrackURIInt(CComBSTR(u"file:a")); },
         S_OK,
         {6},
         {}},
    });
    EXPECT_EQ(text(&S::get_MsyAVT_TransportState), "PLAYING");
    EXPECT_EQ(text(&S::get_MsyAVT_TransportStatus), "OK");
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentPlayMode), "RANDOM");
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentTrackDuration), "9:59:59");
    EXPECT_EQ(text(&S::get_MsyAVT_AbsoluteTimePosition), "1:02:03");
    EXPECT_EQ(number(&S::get_MsyAVT_CurrentTrack), 5u);
    EXPECT_EQ(text(&S::get_MsyAVT_CurrentTrackURI), "file:a");
}

// --- Content directory
// -----------------------------------------------------------------------------

// What a browse request answered.
struct Answer {
    HRESULT hr = E_UNEXPECTED;
    std::string result;
    LONG returned = -9, total = -9, update = -9;
    bool operator==(const Answer& o) const {
        return hr == o.hr && result == o.result && returned == o.returned && total == o.total &&
               update == o.update;
    }
};
std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << std::hex << a.hr << std::dec << " '" << a.result << "' " << a.returned << ' '
               << a.total << ' ' << a.update;
}

class ContentDirectory : public ServiceTest<IMsyContentDirectoryService> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start(remote::kContentDirectoryService, IID_IMsyContentDirectoryService,
              DIID__IMsyContentDirectoryServiceEvents);
    }
    Answer browse(const char16_t* object = u"0") {
        Answer a;
        CComBSTR result;
        a.hr = target->MsyCDS_Browse(CComBSTR(object), CComBSTR(u"BrowseDirectChildren"),
                                     CComBSTR(u"*"), 0, 20, CComBSTR(u"+dc:title"), &result,
                                     &a.returned, &a.total, &a.update);
        if (SUCCEEDED(a.hr)) a.result = narrow(result.m_str);
        return a;
    }
    // The identity of request `n`.
    static std::u16string identity(unsigned n) {
        char hex[65];
        std::snprintf(hex, sizeof hex, "%064x", n);
        return win32::utf8_to_utf16(hex);
    }
    HRESULT answer(unsigned n, const char16_t* result, LONG number) {
        return target->MsyCDS_BrowseRspInt(CComBSTR(identity(n).c_str()), CComBSTR(result), number,
                                           number * 2, number * 3);
    }
    // The identity the request in `params` came with.
    static std::u16string identity_of(DISPPARAMS* params) {
        return std::u16string(params->rgvarg[0].bstrVal, SysStringLen(params->rgvarg[0].bstrVal));
    }
};

TEST_F(ContentDirectory, StartsWithItsDefaultsAndTakesTheDriversValues) {
    LONG id = 0;
    ASSERT_EQ(target->get_MsyCDS_SystemUpdateID(&id), S_OK);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(text(&IMsyContentDirectoryService::get_MsyCDS_CurrentSortCriteria), "dc:title+");
    using S = IMsyContentDirectoryService;
    run({
        {"update id -1, as stored",
         [](S* s) { return s->MsyCDS_SetSystemUpdateIDInt(-1); },
         S_OK,
         {1},
         {}},
        {"update id 8", [](S* s) { return s->MsyCDS_SetSystemUpdateIDInt(8); }, S_OK, {1}, {}},
        {"sort",
         [](S* s) { return s->MsyCDS_SetCurrentSortCriteriaInt(CComBSTR(u"dc:date-")); },
         S_OK,
         {2},
         {}},
        {"same sort",
         [](S* s) { return s->MsyCDS_SetCurrentSortCriteriaInt(CComBSTR(u"dc:date-")); },
         S_OK,
         {2},
         {}},
        {"null get",
         [](S* s) { return s->get_MsyCDS_SystemUpdateID(nullptr); },
         E_INVALIDARG,
         {},
         {}},
    });
    ASSERT_EQ(target->get_MsyCDS_SystemUpdateID(&id), S_OK);
    EXPECT_EQ(id, 8);
    EXPECT_EQ(text(&IMsyContentDirectoryService::get_MsyCDS_CurrentSortCriteria), "dc:date-");
}

TEST_F(ContentDirectory, ABrowseTakesTheAnswerTheDriverGivesInsideTheEvent) {
    driver->on_event = [&](DISPID, DISPPARAMS* params) {
        EXPECT_EQ(target->MsyCDS_BrowseRspInt(CComBSTR(identity_of(params).c_str()),
                                              CComBSTR(u"<DIDL-Lite/>"), 2, 10, 7),
                  S_OK);
    };
    EXPECT_EQ(browse(), (Answer{S_OK, "<DIDL-Lite/>", 2, 10, 7}));
    const std::string zeros(64, '0');
    EXPECT_EQ(
        driver->texts(),
        std::vector<std::string>{
            "1(BSTR 0, BSTR BrowseDirectChildren, BSTR *, I4 0, I4 20, BSTR +dc:title, BSTR " +
            zeros + ")"});
    Answer none;
    CComBSTR result;
    EXPECT_EQ(target->MsyCDS_Browse(nullptr, nullptr, nullptr, 0, 0, nullptr, &result, nullptr,
                                    &none.total, &none.update),
              E_INVALIDARG);
}

TEST_F(ContentDirectory, WithoutAnAnswerABrowseIsEmptyAndTheNextHasTheNextIdentity) {
    disconnect_driver();
    EXPECT_EQ(browse(), (Answer{S_OK, "", 0, 0, 0}));
    driver = connect_driver(target, DIID__IMsyContentDirectoryServiceEvents);
    std::vector<std::u16string> identities;
    driver->on_event = [&](DISPID, DISPPARAMS* params) {
        identities.push_back(identity_of(params));
    };
    EXPECT_EQ(browse(), (Answer{S_OK, "", 0, 0, 0}));
    EXPECT_EQ(browse(), (Answer{S_OK, "", 0, 0, 0}));
    EXPECT_EQ(identities, (std::vector<std::u16string>{identity(1), identity(2)}));
}

TEST_F(ContentDirectory, OverlappingBrowsesTakeTheirOwnAnswers) {
    // The driver's sink starts a second browse before it answers the first.
    int depth = 0;
    Answer inner;
    driver->on_event = [&](DISPID, DISPPARAMS* params) {
        const std::u16string mine = identity_of(params);
        if (depth++ == 0) inner = browse(u"inner");
        EXPECT_EQ(target->MsyCDS_BrowseRspInt(CComBSTR(mine.c_str()),
                                              CComBSTR(mine == identity(0) ? u"outer" : u"inner"),
                                              mine == identity(0) ? 1 : 2, 0, 0),
                  S_OK);
    };
    EXPECT_EQ(browse(u"outer"), (Answer{S_OK, "outer", 1, 0, 0}));
    EXPECT_EQ(inner, (Answer{S_OK, "inner", 2, 0, 0}));
}

TEST_F(ContentDirectory, AFailedBrowseLeavesNoAnswerBehind) {
    // Request 0 fails after its answer was stored; 31 answers wait for requests 1 to 31.
    for (unsigned n = 1; n <= 31; ++n) ASSERT_EQ(answer(n, u"late", static_cast<LONG>(n)), S_OK);
    driver->on_event = [&](DISPID, DISPPARAMS* params) {
        target->MsyCDS_BrowseRspInt(CComBSTR(identity_of(params).c_str()), CComBSTR(u"lost"), 9, 9,
                                    9);
    };
    driver->outcome = E_FAIL;
    EXPECT_EQ(browse().hr, E_FAIL);
    // With the failed request's answer gone, a 32nd waiting answer drops nothing.
    ASSERT_EQ(answer(32, u"late", 32), S_OK);
    disconnect_driver();
    EXPECT_EQ(browse(), (Answer{S_OK, "late", 1, 2, 3}));
}

TEST_F(ContentDirectory, KeepsAtMostThirtyTwoAnswers) {
    for (unsigned n = 0; n < 40; ++n) ASSERT_EQ(answer(n, u"late", static_cast<LONG>(n)), S_OK);
    ASSERT_EQ(answer(39, u"again", 39), S_OK);  // replaces, adds nothing
    // Requests 0 to 7 find their answers dropped; 8 to 39 take theirs.
    for (unsigned n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        const LONG k = static_cast<LONG>(n);
        const Answer expected = n < 8 ? Answer{S_OK, "", 0, 0, 0}
                                      : Answer{S_OK, n == 39 ? "again" : "late", k, 2 * k, 3 * k};
        EXPECT_EQ(browse(), expected);
    }
}

}  // namespace
}  // namespace synet_test
