// The audio control's endpoint choices and notifications, and the physical device's binding:
// identifiers in another letter case, forced changes, following the default endpoint, the relay's
// own endpoints, changes while a stream runs, and the change event of beamforming and AI machines.
#include "audio_fixture.h"
#include "soundry/audio/audio_control.h"

namespace control_test {

using namespace audio_fixture;

std::u16string Upper(const std::u16string& s) { return win32::to_upper(s); }

// CopyEndpointId hands its string to the caller, so it is freed here once copied. A null
// identifier becomes the empty string, which is what the tests compare with when a stream has no
// endpoint.
std::u16string IdOf(CStreamInterface& stream) {
    LPWSTR id = stream.CopyEndpointId();
    std::u16string out = id ? id : u"";
    CoTaskMemFree(id);
    return out;
}

// GetDevice gives the caller a reference of its own, so each path with a device ends in Release.
// No bound device reads as the empty string, and the tests use that for "nothing bound".
std::u16string BoundId(CPhysicalDevice& device) {
    IMMDevice* bound = device.GetDevice();
    if (!bound) return u"";
    LPWSTR id = nullptr;
    bound->GetId(&id);
    std::u16string out = id;
    CoTaskMemFree(id);
    bound->Release();
    return out;
}

struct Control : AudioFixture {
    std::u16string mic, jackMic, speaker, digital;
    std::unique_ptr<CAudioControl> control;

    void SetUp() override {
        AudioFixture::SetUp();
        mic = EndpointId("Realtek Microphone");
        jackMic = EndpointId("インテル");
        speaker = EndpointId("Realtek Speaker");
        digital = EndpointId("Digital Output");
        control = std::make_unique<CAudioControl>();
    }
    // The control goes first because its m_hEvent holds the same handles that are closed next. The
    // base fixture is taken down last.
    void TearDown() override {
        control.reset();
        for (HANDLE h : events)
            if (h) CloseHandle(h);
        AudioFixture::TearDown();
    }
    HANDLE events[2] = {};
    // The fixture owns both handles and the control only gets copies. They are manual-reset events
    // that start unsignalled: a wait does not clear them, so a test that looks more than once has
    // to reset them itself.
    void GiveEvents() {
        for (auto& h : events) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        control->m_hEvent[0] = events[0];
        control->m_hEvent[1] = events[1];
    }
};

TEST_F(Control, TheDriversIdentifierInAnotherCaseDoesNotRestartTheStreamForcedDoes) {
    control->SetEndpointId(eCapture, mic.c_str(), TRUE);
    EXPECT_EQ(traces.count_containing("[cap] change endpoint id"), 1u);
    EXPECT_EQ(BoundId(control->Capture().PhysicalDevice()), mic);

    // Not forced, and the same identifier apart from its case: both counts stay at 1, so neither
    // the stream nor the device below it binds again.
    control->SetEndpointId(eCapture, Upper(mic).c_str(), FALSE);
    EXPECT_EQ(traces.count_containing("[cap] change endpoint id"), 1u);
    EXPECT_EQ(traces.count("[cap] CPhysicalDevice::changeMMDevice\n"), 1u);

    // The third argument forces the change even for an equal identifier, so both counts go from 1
    // to 2. The bound endpoint still reports its identifier in its own spelling.
    control->SetEndpointId(eCapture, Upper(mic).c_str(), TRUE);
    EXPECT_EQ(traces.count_containing("[cap] change endpoint id"), 2u);
    EXPECT_EQ(traces.count("[cap] CPhysicalDevice::changeMMDevice\n"), 2u);
    EXPECT_EQ(BoundId(control->Capture().PhysicalDevice()), mic);  // the same endpoint, any case
    EXPECT_FALSE(control->CaptureFollowsDefault());

    control->SetEndpointId(eCapture, jackMic.c_str(), FALSE);
    EXPECT_EQ(BoundId(control->Capture().PhysicalDevice()), jackMic);
}

TEST_F(Control, NoIdentifierFollowsTheDefaultEndpointUnlessItIsTheRelays) {
    control->SetEndpointId(eRender, nullptr, FALSE);
    EXPECT_TRUE(control->RenderFollowsDefault());
    // The stream holds the resolved identifier of the default endpoint, not an empty one, although
    // none was given.
    EXPECT_EQ(IdOf(control->Render()), speaker);

    // With the relay's own endpoint as the default, following the default has to end with no
    // endpoint at all: the stream's identifier is empty and the device has nothing bound, rather
    // than keeping the speaker from before.
    ASSERT_EQ(win32::audio::set_default_endpoint(sim::relay_endpoint_id(eRender), eConsole), S_OK);
    control->SetEndpointId(eRender, nullptr, TRUE);
    EXPECT_EQ(IdOf(control->Render()), u"");
    EXPECT_EQ(BoundId(control->Render().PhysicalDevice()), u"");
}

TEST_F(Control, OnlyTheConsoleRoleMovesAStreamThatFollowsTheDefault) {
    control->SetEndpointId(eRender, nullptr, TRUE);
    control->SetEndpointId(eCapture, mic.c_str(), TRUE);
    // The stream follows the default, but these two roles must leave it on the speaker. The same
    // endpoint given for the console role further down does move it, so the role alone makes the
    // difference.
    control->OnDefaultDeviceChanged(eRender, eMultimedia, digital.c_str());
    control->OnDefaultDeviceChanged(eRender, eCommunications, digital.c_str());
    EXPECT_EQ(IdOf(control->Render()), speaker);
    control->OnDefaultDeviceChanged(eCapture, eConsole, jackMic.c_str());
    EXPECT_EQ(IdOf(control->Capture()), mic);  // it has an identifier of its own
    control->OnDefaultDeviceChanged(eRender, eConsole, digital.c_str());
    EXPECT_EQ(IdOf(control->Render()), digital);
    EXPECT_EQ(BoundId(control->Render().PhysicalDevice()), digital);
}

TEST_F(Control, ADefaultChangeOfTheMachineReachesTheStreams) {
    control->SetMuteWindow(window->hwnd());
    control->SetEndpointId(eRender, nullptr, TRUE);
    control->Start();
    // Here nobody calls OnDefaultDeviceChanged: the change is made on the machine and has to find
    // its own way to the control after Start. The test therefore waits for the result instead of
    // checking it at once.
    ASSERT_EQ(win32::audio::set_default_endpoint(digital, eConsole), S_OK);
    ASSERT_TRUE(RunUntil([&] { return IdOf(control->Render()) == digital; }));
    control->Stop();
    control->Stop();  // twice is harmless
}

TEST_F(Control, TheChangeEventIsSignalledOnBeamformingAndAIMachinesForAnyRole) {
    struct Case {
        const char* name;
        DWORD generationMic, functionMic;
        bool signalled;
    };
    // Bit 0x2 counts on generations 3 and 4: 0x7 on generation 4 contains it and signals, while
    // 0x2 on generation 2 does not. Bit 0x8 signals on generation 5 and not on generation 4.
    const Case cases[] = {
        {"keyboard cancel", 2, 0x1, false}, {"beamforming 3", 3, 0x2, true}, {"beamforming 4", 4, 0x7, true},
        {"bit 1 on generation 2", 2, 0x2, false}, {"AI", 5, 0x8, true}, {"AI bit on generation 4", 4, 0x8, false},
    };
    GiveEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The event stays signalled until it is reset. Without this line the signal of
        // "beamforming 4" would still be there for "bit 1 on generation 2", which expects none.
        ResetEvent(events[0]);
        control->SetGenAndFunction(8, 0xA, c.generationMic, c.functionMic);
        // Multimedia is a role that moves no stream following the default, yet it is enough for
        // the event. The event thus does not depend on a stream changing its endpoint.
        control->OnDefaultDeviceChanged(eCapture, eMultimedia, mic.c_str());
        EXPECT_EQ(WaitForSingleObject(events[0], 0) == WAIT_OBJECT_0, c.signalled);
        EXPECT_EQ(WaitForSingleObject(events[1], 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
}

TEST_F(Control, QueryInterfaceAnswersTheClientAndIUnknown) {
    void* p = nullptr;
    EXPECT_EQ(control->QueryInterface(IID_IMMNotificationClient, &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(control.get()));
    EXPECT_EQ(control->QueryInterface(IID_IUnknown, &p), S_OK);
    // A refused interface must also clear the output: p still holds the pointer of the successful
    // query before, so the null check proves that it was written.
    EXPECT_EQ(control->QueryInterface(IID_IAudioEndpointVolume, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(control->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    // The count starts at 1 and the two successful queries raise it to 3; the two failed ones add
    // nothing. These releases bring it to 2 and then 1, and the last reference stays with the
    // unique_ptr that destroys the control.
    EXPECT_EQ(control->Release(), 2u);
    EXPECT_EQ(control->Release(), 1u);
}

// ---- The physical device -------------------------------------------------------------------------

struct Owner : IMultiAudioEndpointVolumeCallback {
    std::vector<std::pair<LONG, BOOL>> seen;  // kind, muted
    HRESULT OnNotify(CAudioEndpointVolumeCallback* cb, PAUDIO_VOLUME_NOTIFICATION_DATA n) override {
        seen.emplace_back(cb->GetKind(), n->bMuted);
        return S_OK;
    }
};

TEST_F(Control, ThePhysicalDeviceSkipsTheRelayAndReportsTheMuteAtOnce) {
    // Declared before the devices, so it is destroyed after them and their callback pointer stays
    // valid throughout.
    Owner owner;
    {
        CPhysicalDevice device(TRUE, &owner);
        // The relay's endpoint is refused and the device stays unbound, so the mute below has
        // nothing to act on: it fails with ERROR_INVALID_STATE and the owner hears nothing.
        EXPECT_TRUE(FAILED(device.SetEndpointId(sim::relay_endpoint_id(eCapture).c_str())));
        EXPECT_EQ(BoundId(device), u"");
        EXPECT_EQ(device.SetMute(TRUE, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        EXPECT_TRUE(owner.seen.empty());

        ASSERT_EQ(device.SetEndpointId(mic.c_str()), S_OK);
        ASSERT_EQ(device.SetMute(TRUE, nullptr), S_OK);
    }
    // The first device is gone but has left the microphone muted. Any late notification of that
    // mute is let through before the list is cleared, so what is counted below comes from the
    // second device.
    Settle();
    owner.seen.clear();
    CPhysicalDevice device(TRUE, &owner);
    ASSERT_EQ(device.SetEndpointId(Upper(mic).c_str()), S_OK);
    EXPECT_EQ(BoundId(device), mic);
    // Binding alone reports the current state once, without any SetMute on this device: kind 0,
    // muted, as the first device left it.
    ASSERT_EQ(owner.seen.size(), 1u);
    EXPECT_EQ(owner.seen[0], std::make_pair(LONG{0}, BOOL{TRUE}));
}

TEST_F(Control, AChangeWhileStreamingWaitsForTheReleaseAndTheNewestWins) {
    Owner owner;
    CPhysicalDevice device(FALSE, &owner);
    ASSERT_EQ(device.SetEndpointId(speaker.c_str()), S_OK);
    device.Acquire();
    EXPECT_FALSE(device.IsChangePending());
    // The call succeeds although the change is only noted: while the device is acquired, the
    // endpoint stays and the request waits.
    EXPECT_EQ(device.SetEndpointId(digital.c_str()), S_OK);
    EXPECT_TRUE(device.IsChangePending());
    EXPECT_EQ(device.SetEndpointId(EndpointId("Audio Jack").c_str()), S_OK);
    EXPECT_EQ(BoundId(device), speaker);  // the stream keeps its endpoint meanwhile
    // The release applies the last request only. Had the digital output been applied, it would be
    // the bound endpoint here; instead the jack was tried, and the old speaker is not kept when
    // that fails.
    device.Release();
    EXPECT_FALSE(device.IsChangePending());
    EXPECT_EQ(BoundId(device), u"");  // the jack is unplugged: not active, nothing bound
    device.Acquire();
    device.SetEndpointId(digital.c_str());
    device.Release();
    EXPECT_EQ(BoundId(device), digital);
    device.Acquire();
    device.Release();  // nothing pending: no rebinding
    // The three changes are the speaker at the start, the jack at the first release and the
    // digital output at the second. The digital request that the jack replaced never ran, and the
    // last release had nothing to apply.
    EXPECT_EQ(traces.count("[ren] CPhysicalDevice::changeMMDevice\n"), 3u);
}

TEST(EndpointQueries, DefaultRateAndNameLookup) {
    win32::testing::TempMachineRoot root;
    Apartment apartment;
    sim::create_codec_notebook(true);
    UINT32 rate = 0;
    EXPECT_EQ(GetDefaultEndpointMixRate(eCapture, &rate), S_OK);
    EXPECT_EQ(rate, 48000u);
    LPWSTR id = nullptr;
    // The name is matched without regard to letter case. The identifier found belongs to the
    // caller, who frees it with CoTaskMemFree.
    ASSERT_EQ(FindEndpointIdByName(u"realtek SPEAKER", eRender, &id), S_OK);
    EXPECT_EQ(std::u16string(id), EndpointId("Realtek Speaker"));
    CoTaskMemFree(id);
    EXPECT_EQ(FindEndpointIdByName(u"nothing like it", eRender, &id), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

}  // namespace control_test
