// Mute mirroring between the physical microphone and the relay's virtual one, the mute message to
// the mute window, and the microphone level that the capture stream holds while it streams.
#include "audio_fixture.h"
#include "audio/volume.h"
#include "pass_through_capture.h"

namespace mute_level_test {

using namespace audio_fixture;

// An endpoint's volume control of the test's own (changes made "by the user").
IAudioEndpointVolume* VolumeOf(const std::u16string& id) {
    IMMDeviceEnumerator* enumerator = nullptr;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                     reinterpret_cast<void**>(&enumerator));
    IMMDevice* device = nullptr;
    enumerator->GetDevice(id.c_str(), &device);
    enumerator->Release();
    IAudioEndpointVolume* volume = nullptr;
    if (device) device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    if (device) device->Release();
    return volume;
}

win32::audio::VolumeState StateOf(const std::u16string& id) {
    win32::audio::VolumeState s;
    win32::audio::read_volume(id, s);
    return s;
}

struct Mute : AudioFixture {
    std::u16string mic, relayMic;
    StreamProbe capture{TRUE};
    IAudioEndpointVolume* physical = nullptr;
    IAudioEndpointVolume* virtualMic = nullptr;

    void SetUp() override {
        AudioFixture::SetUp();
        mic = EndpointId("Realtek Microphone");
        relayMic = sim::relay_endpoint_id(eCapture);
        physical = VolumeOf(mic);
        virtualMic = VolumeOf(relayMic);
        ASSERT_TRUE(physical && virtualMic);
        capture.SetMuteWindow(window->hwnd());
        capture.SetEndpointIdText(mic.c_str());
        ASSERT_EQ(capture.BindPhysicalEndpoint(), S_OK);
    }
    void TearDown() override {
        physical->Release();
        virtualMic->Release();
        AudioFixture::TearDown();
    }
};

TEST_F(Mute, MirroredBothWaysAndTheServicesOwnChangesNotBack) {
    ASSERT_EQ(capture.RebindVirtualVolume(), S_OK);
    // The binding reports the microphone's state (not muted) once; the window counts a message
    // when its thread has handled it, so the count is taken once it is there.
    ASSERT_TRUE(RunUntil([&] { return window->count(WM_MIC_MUTE_STATE, 0) == 1; }));
    const std::size_t posted = 1;

    ASSERT_EQ(physical->SetMute(TRUE, nullptr), S_OK);
    ASSERT_TRUE(RunUntil([&] { return StateOf(relayMic).muted; }));
    EXPECT_TRUE(IsEqualGUID(StateOf(relayMic).context, MUTE_EVENT_CONTEXT));
    ASSERT_TRUE(RunUntil([&] { return window->count(WM_MIC_MUTE_STATE, 1) == 2; }));  // both sides' notices
    EXPECT_TRUE(IsEqualGUID(StateOf(mic).context, GUID_NULL)) << "the service's change came back";

    ASSERT_EQ(virtualMic->SetMute(FALSE, nullptr), S_OK);
    ASSERT_TRUE(RunUntil([&] { return !StateOf(mic).muted; }));
    EXPECT_TRUE(IsEqualGUID(StateOf(mic).context, MUTE_EVENT_CONTEXT));
    ASSERT_TRUE(RunUntil([&] { return window->count(WM_MIC_MUTE_STATE, 0) == posted + 2; }));
    EXPECT_TRUE(IsEqualGUID(StateOf(relayMic).context, GUID_NULL));
    EXPECT_FALSE(StateOf(relayMic).muted);
}

TEST_F(Mute, ANotificationDuringTheRebindingIsAppliedAfterIt) {
    capture.TakeVolumeGuard();
    AUDIO_VOLUME_NOTIFICATION_DATA data{};
    data.bMuted = TRUE;
    capture.OnNotify(capture.PhysicalDevice().GetVolumeCallback(), &data);
    EXPECT_EQ(capture.m_volumeGuard.load(), 2);
    EXPECT_FALSE(StateOf(relayMic).muted);
    ASSERT_EQ(capture.BindVirtualVolume(), S_OK);
    capture.ReleaseVolumeGuard();
    // Free again: 0, or 3 once a notification of the microphone's own (the binding's, on the
    // platform's thread) has been applied outside the guard in the meantime.
    const int guard = capture.m_volumeGuard.load();
    EXPECT_TRUE(guard == 0 || guard == 3) << guard;
    EXPECT_TRUE(StateOf(relayMic).muted);
    Settle();
}

// ---- The level while streaming -------------------------------------------------------------------

struct Level : AudioFixture {
    PassThroughCapture capture;
    std::u16string mic;
    IAudioEndpointVolume* physical = nullptr;

    void SetUp() override {
        AudioFixture::SetUp();
        mic = EndpointId("Realtek Microphone");
        physical = VolumeOf(mic);
        ASSERT_EQ(physical->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
        capture.SetMuteWindow(window->hwnd());
        capture.SetEndpointIdText(mic.c_str());
        ASSERT_EQ(capture.BindPhysicalEndpoint(), S_OK);
        PublishRelay();
    }
    void TearDown() override {
        capture.Stop();
        physical->Release();
        AudioFixture::TearDown();
    }
};

TEST_F(Level, FullOnAIMicrophonesNineTenthsOtherwiseAndTheOldLevelAfter) {
    struct Case {
        const char* name;
        DWORD generationMic, functionMic;
        float level;
    };
    const Case cases[] = {{"AI", 5, 0xF, 1.0f}, {"keyboard cancel", 2, 0x1, 0.9f}, {"beamforming", 3, 0x2, 0.9f}};
    capture.Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.SetGenAndFunction(8, 0xA, c.generationMic, c.functionMic);
        relay->start_app(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, {}, false, 0);
        ASSERT_TRUE(RunUntil([&] { return capture.GetStreamState() == CStreamInterface::ePhysicalStreaming; }));
        EXPECT_EQ(StateOf(mic).scalar, c.level);
        relay->stop_app();  // its transfers fail: the streaming ends
        ASSERT_TRUE(RunUntil([&] { return capture.GetStreamState() == CStreamInterface::eWaitVirtualStream; }));
        EXPECT_EQ(StateOf(mic).scalar, 0.5f);
    }
}

TEST_F(Level, AFailedOpenPutsTheOldLevelBack) {
    capture.fail_open = true;
    capture.SetGenAndFunction(8, 0xA, 5, 0xF);
    capture.Start();
    relay->start_app(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, {}, false, 0);
    ASSERT_TRUE(RunUntil([&] { return traces.count("[cap] eWaitVirtualDriver\n") >= 2; }));
    EXPECT_EQ(StateOf(mic).scalar, 0.5f);
    EXPECT_EQ(traces.count("[cap] ePhysicalStreaming\n"), 0u);
    EXPECT_EQ(window->count(WM_MIC_REC_ON, 1), 0u);
}

}  // namespace mute_level_test
