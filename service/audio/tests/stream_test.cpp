// The relay side of a stream: the relay lookup, the formats a stream refuses, the rate feedback,
// short transfers, and the stream thread's states with and without the relay.
#include "audio_fixture.h"
#include "pass_through_capture.h"
#include "scripted_relay.h"
#include "soundry/audio/render_interface.h"
#include "win32/session.h"

namespace stream_test {

using namespace audio_fixture;

// Exercises the relay side of a stream at two levels. Some tests call single steps (lookup, format
// check, feedback, transfer) directly on a probe, with no stream thread, against a ScriptedRelay
// whose answers they choose. Others start the thread and judge it by its state, its traces, the
// window's messages and the platform clock's next deadline. A relay exists only while its
// publication object lives, so publishing and resetting one stands for a device arriving and
// leaving. The removal test uses the simulated relay driver instead, because it needs real
// streaming.
struct RenderProbe : CRenderInterface {
    using CRenderInterface::ReceiveFromRelay;
    using CStreamInterface::m_format;
    using CStreamInterface::m_hDevice;
    using CStreamInterface::m_ringBuffer;
};

// Builds the path a stream should open for one side of a published relay. The matching interface
// path loses its reference and the backslash before it (12 characters for WaveSpeaker), is
// lowered, and gets the infix and the reference as the caller spelled it. Without a match the
// result is empty.
std::u16string SidePath(const win32::device::Publication& publication, std::u16string_view reference) {
    for (const auto& p : publication.interface_paths())
        if (win32::to_lower(p).ends_with(win32::to_lower(reference))) {
            const auto cut = p.size() - reference.size() - 1;
            return win32::to_lower(p.substr(0, cut)) + kRelayPathInfix + u"\\" + std::u16string(reference);
        }
    return {};
}

// `publication` is a member so that the relay stays present until the test object is destroyed;
// the script object is shared with it and can be changed or read at any time during a test.
struct Stream : AudioFixture {
    std::shared_ptr<ScriptedRelay> scripted = std::make_shared<ScriptedRelay>();
    std::unique_ptr<win32::device::Publication> publication;

    // A failed ASSERT in a helper returns from the helper only, so the test itself would run on
    // with a null publication.
    void PublishScripted() {
        publication = PublishRelayLike(scripted, u"ROOT\\MEDIA\\MARELAY", u"MaRelay");
        ASSERT_TRUE(publication) << GetLastError();
    }
};

// ---- Lookup --------------------------------------------------------------------------------------

TEST_F(Stream, TheSuffixIsFoundInAnyCaseAndOpenedAsSpelled) {
    // The references are published in capitals, while the expected path ends in the stream's own
    // spelling and has its device part in lower case.
    auto upper = PublishRelayLike(scripted, u"ROOT\\MEDIA\\RELAY1", u"MaRelay", {u"WAVEMICIN", u"WAVESPEAKER"});
    ASSERT_TRUE(upper);
    StreamProbe capture(TRUE);
    WCHAR path[MAX_PATH] = {};
    ASSERT_TRUE(capture.FindRelayDevicePath(kRelayMicSuffix, path, MAX_PATH));
    const std::u16string found = path;
    EXPECT_TRUE(found.ends_with(u"\\VADrv\\WaveMicIn")) << win32::utf16_to_utf8(found);
    EXPECT_TRUE(found.starts_with(u"\\\\?\\root#media#relay1#")) << win32::utf16_to_utf8(found);
}

TEST_F(Stream, TheServiceNameMustMatchInItsCase) {
    // Only the case differs from the real service name. Unlike the suffix, which matches in any
    // case, this is enough to hide the relay.
    auto other = PublishRelayLike(scripted, u"ROOT\\MEDIA\\RELAY2", u"marelay");
    ASSERT_TRUE(other);
    StreamProbe render(FALSE);
    WCHAR path[MAX_PATH] = {};
    EXPECT_FALSE(render.FindRelayDevicePath(kRelaySpeakerSuffix, path, MAX_PATH));
}

TEST_F(Stream, AnInterfacePathTooLongForTheStreamIsSkipped) {
    // The instance name alone has 11 + 250 = 261 characters, already more than the MAX_PATH (260)
    // buffer holds.
    auto long_one = PublishRelayLike(scripted, u"ROOT\\MEDIA\\" + std::u16string(250, u'L'), u"MaRelay");
    ASSERT_TRUE(long_one);
    auto normal = PublishRelayLike(scripted, u"ROOT\\MEDIA\\SHORT", u"MaRelay");
    ASSERT_TRUE(normal);
    StreamProbe render(FALSE);
    WCHAR path[MAX_PATH] = {};
    ASSERT_TRUE(render.FindRelayDevicePath(kRelaySpeakerSuffix, path, MAX_PATH));
    EXPECT_EQ(std::u16string(path), SidePath(*normal, u"WaveSpeaker"));
    // With only the long path left the lookup has to fail, not hand back a shortened path.
    normal.reset();
    EXPECT_FALSE(render.FindRelayDevicePath(kRelaySpeakerSuffix, path, MAX_PATH));
}

TEST_F(Stream, ANullSuffixIsAnInvalidParameter) {
    StreamProbe render(FALSE);
    WCHAR path[MAX_PATH] = {};
    // Clearing the error first makes sure that the value checked below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(render.FindRelayDevicePath(nullptr, path, MAX_PATH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- Formats -------------------------------------------------------------------------------------

TEST_F(Stream, FormatsNoStreamCanRunAreRefused) {
    PublishScripted();
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        DWORD bytes;
        bool usable;
    };
    // Each edit starts from a valid format, so a case is refused for the one thing it changes. The
    // channel cases adjust the block align too (9 * 16 / 8 = 18), or they could be refused for
    // that mismatch instead.
    auto with = [](auto edit) {
        WAVEFORMATEXTENSIBLE f = PcmFormat();
        edit(f.Format);
        return f;
    };
    const Case cases[] = {
        {"whole", PcmFormat(), 40, true},
        {"24-bit mono 44.1 kHz", PcmFormat(1, 44100, 24), 40, true},
        {"39 bytes", PcmFormat(), 39, false},
        {"no channels", with([](WAVEFORMATEX& f) { f.nChannels = 0; f.nBlockAlign = 0; }), 40, false},
        {"9 channels", with([](WAVEFORMATEX& f) { f.nChannels = 9; f.nBlockAlign = 18; }), 40, false},
        {"rate 0", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 0; }), 40, false},
        {"rate 384001", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 384001; }), 40, false},
        {"block align", with([](WAVEFORMATEX& f) { f.nBlockAlign = 3; }), 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->format = c.format;
        scripted->format_bytes = c.bytes;
        // A new stream for each case keeps the state of one format from reaching the next; the
        // relay itself stays published and only its script changes.
        StreamProbe render(FALSE);
        render.OpenOn(SidePath(*publication, u"WaveSpeaker"));
        // Traces add up over the cases, so only the difference from this count belongs to the
        // current one.
        const std::size_t before = traces.count_containing("[ren] unusable stream format");
        EXPECT_EQ(SUCCEEDED(render.WaitStream()), c.usable);
        EXPECT_EQ(traces.count_containing("[ren] unusable stream format") - before, c.usable ? 0u : 1u);
    }
}

TEST_F(Stream, ARefusedFormatSendsTheThreadBackWithNothingOpened) {
    // The script is set before publishing, so the relay never reports any other format.
    scripted->format = PcmFormat();
    scripted->format.Format.nChannels = 0;
    PublishScripted();
    StreamProbe render(FALSE);
    render.SetMuteWindow(window->hwnd());
    const std::u16string speaker = EndpointId("Realtek Speaker");
    render.SetEndpointIdText(speaker.c_str());
    render.BindPhysicalEndpoint();
    render.Start();
    // A second refusal shows that the thread went back and came round again after the first.
    ASSERT_TRUE(RunUntil([&] { return traces.count_containing("[ren] unusable stream format") >= 2; }));
    // The thread is stopped before counting, so the exact numbers below can no longer change.
    render.Stop();
    EXPECT_EQ(traces.count("[ren] eVirtualStreaming\n"), 0u);
    EXPECT_EQ(traces.count("[ren] eWaitVirtualStream\n"), 2u);
    EXPECT_EQ(window->count(WM_MIC_REC_ON, 1), 0u);
}

// ---- Feedback ------------------------------------------------------------------------------------

TEST_F(Stream, FeedbackFollowsThePublishedMinimumAndIsSentOnChange) {
    PublishScripted();
    // 48000/16/2: 10 ms = 1920 bytes, 20 ms = 3840 bytes.
    struct Case {
        UINT32 min;
        LONG capture;
    };
    // Both limits belong to the middle range: 1919 gives -1, 1920 and 3840 give 0, 3841 gives 1.
    // The last case drops straight from 1 to -1.
    const Case cases[] = {{0, -1}, {1919, -1}, {1920, 0}, {3840, 0}, {3841, 1}, {100000, 1}, {10, -1}};
    for (BOOL capture : {TRUE, FALSE}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        // Each direction gets a relay of its own, so its feedback list holds nothing from the
        // other pass.
        auto relay_side = std::make_shared<ScriptedRelay>();
        auto side = PublishRelayLike(relay_side, capture ? u"ROOT\\MEDIA\\FBC" : u"ROOT\\MEDIA\\FBR", u"MaRelay");
        StreamProbe stream(capture);
        stream.OpenOn(SidePath(*side, capture ? u"WaveMicIn" : u"WaveSpeaker"));
        // WaitStream is not called here, so the format that the 10 and 20 ms limits depend on is
        // set by hand.
        stream.m_format = PcmFormat();
        std::vector<LONG> expected;
        LONG last = 0;
        std::vector<BYTE> bytes(200000);
        for (const auto& c : cases) {
            // Init opens a fresh window. Without it, later cases would keep the old minimum until
            // a second had passed on the clock.
            stream.m_ringBuffer.Init(200000);
            stream.m_ringBuffer.Write(bytes.data(), c.min + 1);
            stream.m_ringBuffer.Read(bytes.data(), 1);  // the first read of a window publishes
            ASSERT_EQ(stream.m_ringBuffer.GetPublishedMin(), c.min);
            stream.SendFeedback();
            // Render mirrors the sign: a nearly empty ring gives -1 for capture and 1 for render.
            const LONG value = capture ? c.capture : -c.capture;
            EXPECT_EQ(stream.GetFeedback(), value) << c.min;
            // `last` starts at 0, so a first value of 0 would not count as a change. The seven
            // cases come down to four sends: -1, 0, 1, -1 for capture and 1, 0, -1, 1 for render.
            if (value != last) expected.push_back(value);
            last = value;
            stream.SendFeedback();  // unchanged: not sent again
        }
        EXPECT_EQ(relay_side->feedback(), expected);
    }
}

// ---- Transfers -----------------------------------------------------------------------------------

TEST_F(Stream, AShortTransferAddsOnlyItsBytes) {
    scripted->transfer_bytes = 100;
    PublishScripted();
    RenderProbe render;
    // The handle is opened directly, past the lookup and the thread, and is overlapped because the
    // transfers are.
    render.m_hDevice = CreateFileW(SidePath(*publication, u"WaveSpeaker").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(render.m_hDevice, INVALID_HANDLE_VALUE);
    render.m_format = PcmFormat();
    ASSERT_EQ(render.StartVirtualIO(), S_OK);
    // The scripted relay fills the whole buffer but reports 100 bytes. The fill must grow by the
    // reported count, 100 and then 200, or stale bytes would be played.
    EXPECT_TRUE(render.ReceiveFromRelay());
    EXPECT_EQ(render.m_ringBuffer.GetFill(), 100u);
    EXPECT_TRUE(render.ReceiveFromRelay());
    EXPECT_EQ(render.m_ringBuffer.GetFill(), 200u);
}

// ---- States --------------------------------------------------------------------------------------

TEST_F(Stream, WithoutTheRelayTheThreadOnlyRetriesEachSecond) {
    StreamProbe render(FALSE);
    render.SetMuteWindow(window->hwnd());
    render.Start();
    const auto start = win32::clock::monotonic();
    for (int i = 0; i < 3; ++i) {
        // Settle lets the thread reach its wait first; before that, the next deadline would not
        // yet be the thread's own.
        Settle();
        EXPECT_EQ(win32::clock::next_deadline() - win32::clock::monotonic(), std::chrono::milliseconds(1000));
        win32::clock::advance_to_next_deadline();
    }
    Settle();
    // Three steps adding up to exactly 3000 ms show that no shorter wait came in between.
    EXPECT_EQ(win32::clock::monotonic() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(render.GetStreamState(), CStreamInterface::eWaitVirtualDriver);
    EXPECT_EQ(traces.count("[ren] eWaitVirtualStream\n"), 0u);
    render.Stop();
}

TEST_F(Stream, OutsideTheConsoleSessionTheThreadWaits) {
    // A format request that stays pending holds the thread in eWaitVirtualStream, where the last
    // wait of the test can find it.
    scripted->format_pends = true;
    PublishScripted();
    ASSERT_TRUE(win32::session::switch_console(2));
    StreamProbe render(FALSE);
    render.SetMuteWindow(window->hwnd());
    render.Start();
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] Not active session\n") >= 2; }));
    // Not even the lookup's test open may reach the relay while another session has the console.
    EXPECT_TRUE(scripted->opened().empty());
    ASSERT_TRUE(win32::session::switch_console(1));
    ASSERT_TRUE(RunUntil([&] { return render.GetStreamState() == CStreamInterface::eWaitVirtualStream; }));
    render.Stop();
}

TEST_F(Stream, MissingRelayEndpointsLeaveTheGuardSetAndTheThreadGoesOn) {
    ASSERT_EQ(sim::uninstall_relay_endpoints(), S_OK);
    scripted->format_pends = true;
    PublishScripted();
    StreamProbe capture(TRUE);
    capture.SetMuteWindow(window->hwnd());
    capture.Start();
    ASSERT_TRUE(RunUntil([&] { return capture.GetStreamState() == CStreamInterface::eWaitVirtualStream; }));
    EXPECT_EQ(traces.count("〇〇〇〇[cap] GetVirtualEndpointVolume is null.\n"), 1u);
    // 1 is the guard taken with no notification waiting; a notification arriving meanwhile would
    // make it 2.
    EXPECT_EQ(capture.m_volumeGuard.load(), 1);
    // The lookup's test open, then the stream's own.
    EXPECT_EQ(scripted->opened(), (std::vector<std::u16string>{u"\\VADrv\\WaveMicIn", u"\\VADrv\\WaveMicIn"}));
    capture.Stop();
}

TEST_F(Stream, AStreamWithoutAnEndpointFallsBackEvery100Ms) {
    // The relay answers with a usable format, so the thread gets past the format check and fails
    // only for want of an endpoint.
    scripted->format = PcmFormat();
    PublishScripted();
    StreamProbe render(FALSE);
    render.SetMuteWindow(window->hwnd());
    render.Start();
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] eWaitVirtualDriver. no endpoint id\n") == 1; }));
    Settle();
    // This wait is 100 ms, against the 1000 ms of a missing relay.
    EXPECT_EQ(win32::clock::next_deadline() - win32::clock::monotonic(), std::chrono::milliseconds(100));
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] eWaitVirtualDriver. no endpoint id\n") == 3; }));
    render.Stop();
    EXPECT_EQ(window->count(WM_MIC_REC_ON, 1), 0u);
}

// A relay published by the test, so that it can remove it as Plug and Play does.
struct RelayRemoval : AudioFixture {
    // The driver is held apart from its publication, so the same one can be published again after
    // its removal.
    std::shared_ptr<sim::RelayDriver> driver = std::make_shared<sim::RelayDriver>();
    std::unique_ptr<win32::device::Publication> publication;
    PassThroughCapture capture;
    CRenderInterface render;

    void Publish() {
        win32::device::DeviceSpec spec;
        spec.instance_id = u"ROOT\\MEDIA\\MARELAY";
        spec.interfaces = {{KSCATEGORY_AUDIO, u"WaveMicIn"}, {KSCATEGORY_AUDIO, u"WaveSpeaker"}};
        spec.properties[SPDRP_SERVICE] = win32::device::Property::string(kRelayServiceName);
        publication = win32::device::publish(driver, std::move(spec));
        ASSERT_TRUE(publication);
    }
    // The streams stop first, then the app, and only then does the relay go away, so no thread is
    // still using the device when it is unpublished.
    void TearDown() override {
        render.Stop();
        capture.Stop();
        driver->stop_app();
        publication.reset();
        AudioFixture::TearDown();
    }
};

TEST_F(RelayRemoval, AQueryRemoveEndsTheStreamingAndTheRelayIsReopenedWhenBack) {
    // The window passes device changes on to both streams; without this, neither would hear of the
    // query before the removal.
    window->on_device_change = [&](WPARAM w, LPARAM l) {
        capture.DeviceChange(w, l);
        render.DeviceChange(w, l);
    };
    for (CStreamInterface* s : {static_cast<CStreamInterface*>(&capture), static_cast<CStreamInterface*>(&render)})
        s->SetMuteWindow(window->hwnd());
    const std::u16string mic = EndpointId("Realtek Microphone"), speaker = EndpointId("Realtek Speaker");
    capture.SetEndpointIdText(mic.c_str());
    render.SetEndpointIdText(speaker.c_str());
    capture.BindPhysicalEndpoint();
    render.BindPhysicalEndpoint();
    Publish();
    driver->start_app(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, {}, false, 0);
    render.Start();
    capture.Start();
    ASSERT_TRUE(RunUntil([&] { return driver->began(); }));
    ASSERT_EQ(render.GetStreamState(), CStreamInterface::ePhysicalStreaming);

    ASSERT_TRUE(publication->remove());
    // These counts are read straight after remove() returns, with no wait, so both streams must
    // have handled the query during that call.
    EXPECT_EQ(traces.count("[ren] DBT_DEVICEQUERYREMOVE\n"), 1u);
    EXPECT_EQ(traces.count("[cap] DBT_DEVICEQUERYREMOVE\n"), 1u);
    // The streaming ends at once (a pass may still find the relay during its removal).
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] stream stopped\n") >= 1; }));
    // Gone: the threads look for it each second.
    const auto gone = win32::clock::monotonic();
    ASSERT_TRUE(RunUntil([&] { return win32::clock::monotonic() - gone >= std::chrono::seconds(3); }));
    EXPECT_EQ(render.GetStreamState(), CStreamInterface::eWaitVirtualDriver);
    EXPECT_EQ(window->count(WM_MIC_REC_ON, 0), window->count(WM_MIC_REC_ON, 1));  // every streaming ended

    // A pass during the removal may have added a streaming, so the count is taken now and the
    // return is measured as exactly one more.
    const std::size_t streamings = traces.count("[ren] ePhysicalStreaming\n");
    EXPECT_EQ(traces.count("[ren] eWaitVirtualStream\n"), streamings);
    Publish();
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] ePhysicalStreaming\n") == streamings + 1; }));
    EXPECT_EQ(render.GetStreamState(), CStreamInterface::ePhysicalStreaming);
}

}  // namespace stream_test
