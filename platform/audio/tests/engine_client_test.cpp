/*
 * Drives the audio engine through its client interfaces and compares what comes out with what went
 * in. Capture tests give the microphone a file or tone source, run engine periods and drain the
 * packets; render tests write frames and then read the endpoint's sink. A period is 10 ms, or 480
 * frames at 48 kHz, and most expected sizes follow from that. The order is open, fetch the
 * service, start, run periods, then drain or read, and release. Further tests cover call order
 * errors, buffer sizes, source parsing and activation through the device enumerator.
 */
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <objbase.h>

#include <fstream>

#include "engine_support.h"

namespace engine_client_test {

using namespace engine_test;

namespace {

// An auto-reset event that starts unsignalled, so one wait uses up one signal. Declare it before
// the client that is given its handle, and release that client before the scope ends.
struct Event {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
};

// The cast from void* is unchecked, so iid must be the interface id of T. The caller owns the
// returned reference and must release it.
template <class T>
T* service(IAudioClient3* client, REFIID iid) {
    void* p = nullptr;
    EXPECT_EQ(client->GetService(iid, &p), S_OK);
    return static_cast<T*>(p);
}

// Writes `data` (whole frames of `block` bytes) through the render client as the buffer allows.
std::size_t write_render(IAudioClient3* client, IAudioRenderClient* render, const std::vector<std::uint8_t>& data,
                         std::size_t at, unsigned block) {
    // `at` is a byte offset into data, and the return value is the offset for the next call.
    // Padding is what the engine has not yet played, so size minus padding is the room left.
    UINT32 size = 0, padding = 0;
    EXPECT_EQ(client->GetBufferSize(&size), S_OK);
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    const std::size_t frames = std::min<std::size_t>(size - padding, (data.size() - at) / block);
    // A full buffer or exhausted data leaves the offset as it was, so callers can keep calling
    // after the last frame.
    if (frames == 0) return at;
    BYTE* out = nullptr;
    EXPECT_EQ(render->GetBuffer(static_cast<UINT32>(frames), &out), S_OK);
    std::memcpy(out, data.data() + at, frames * block);
    EXPECT_EQ(render->ReleaseBuffer(static_cast<UINT32>(frames), 0), S_OK);
    return at + frames * block;
}

// Writes `data` before Start and then after each of `periods` engine periods; returns the bytes
// written.
std::size_t play(IAudioClient3* client, IAudioRenderClient* render, const std::vector<std::uint8_t>& data, int periods,
                 unsigned block) {
    // Filling the buffer before Start gives the first period something to play.
    std::size_t at = write_render(client, render, data, 0, block);
    EXPECT_EQ(client->Start(), S_OK);
    for (int i = 0; i < periods; ++i) {
        EngineTest::run_periods(1);
        // A period has just freed room, so the refill goes in before the next one runs. With the
        // initial write this makes periods + 1 chances to write.
        at = write_render(client, render, data, at, block);
    }
    return at;
}

}  // namespace

// A WAV source in the client's own format arrives sample for sample; the end of a file played
// once is reported as silence.
TEST_F(EngineTest, CaptureDeliversTheFileBitExactWhenTheFormatsMatch) {
    // The formats cover 16-bit, float and packed 24-bit samples, whose stereo frames are 4, 8 and
    // 6 bytes.
    for (const SampleFormat format : {pcm(16, 2, 48000), ieee(2, 48000), pcm(24, 2, 48000)}) {
        const auto file = noise(format, 4800);  // 100 ms
        use_wav(format, file);
        Event event;
        IAudioClient3* client = open(capture_id(), eCapture, format, event.handle);
        auto* capture = service<IAudioCaptureClient>(client, IID_IAudioCaptureClient);
        ASSERT_EQ(client->Start(), S_OK);
        // The file lasts 10 periods, so the last two of these 12 run past its end.
        run_periods(12);
        std::vector<DWORD> flags;
        const auto got = drain(capture, format.block_align(), &flags);
        // The stream is drained once, after all periods, so it has to hold 5760 frames without
        // loss. The size is checked first because the comparison below reads as many bytes as the
        // file has.
        ASSERT_EQ(got.size(), 12u * 480 * format.block_align());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin())) << format.bits;
        EXPECT_EQ(flags[0] & AUDCLNT_BUFFERFLAGS_SILENT, 0u);
        // There is one flags entry per packet, so index 11 is the twelfth period, wholly past the
        // end of the file.
        EXPECT_EQ(flags[11] & AUDCLNT_BUFFERFLAGS_SILENT, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(file.size()), got.end(), [](auto b) { return b == 0; }));
        EXPECT_EQ(client->Stop(), S_OK);
        capture->Release();
        client->Release();
    }
}

// A tone keeps its frequency and level through rate, sample format and channel conversion.
TEST_F(EngineTest, CaptureConvertsAToneToTheClientFormat) {
    // The pairs mix rates going up and down, mono to stereo and back, and integer with float
    // samples.
    struct Case {
        SampleFormat file, client;
    } cases[] = {
        {pcm(16, 1, 44100), pcm(24, 2, 16000)},
        {pcm(24, 2, 48000), pcm(16, 1, 44100)},
        {ieee(1, 96000), pcm(32, 2, 48000)},
        {pcm(16, 2, 22050), ieee(1, 48000)},
    };
    for (const auto& c : cases) {
        // One second of tone, well beyond the 0.3 s that is captured.
        use_wav(c.file, tone(c.file, 1000, 0.5, c.file.rate), true);
        Event event;
        IAudioClient3* client = open(capture_id(), eCapture, c.client, event.handle);
        auto* capture = service<IAudioCaptureClient>(client, IID_IAudioCaptureClient);
        ASSERT_EQ(client->Start(), S_OK);
        run_periods(30);
        const auto got = decoded(c.client, drain(capture, c.client.block_align()));
        const std::size_t frames = got.size() / c.client.channels;
        // 30 periods are 0.3 s, so a 16000 Hz client gets about 4800 frames; the tolerance allows
        // for the resampler's rounding and delay.
        EXPECT_NEAR(static_cast<double>(frames), 0.3 * c.client.rate, 2.0);
        for (unsigned ch = 0; ch < c.client.channels; ++ch) {
            // The first tenth is skipped, so the start of the conversion does not weigh on the
            // measurement.
            const auto m = measure(got, c.client.channels, ch, c.client.rate, frames / 10, frames);
            EXPECT_NEAR(m.frequency, 1000.0, 2.0) << c.file.rate << "->" << c.client.rate;
            // A sine's RMS is its peak over the square root of two, here about 0.354. Each channel
            // is checked, so one left silent or at half level would fail.
            EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.004) << c.file.rate << "->" << c.client.rate;
        }
        capture->Release();
        client->Release();
    }
}

// Endpoint volume and mute act on the captured signal; a muted packet carries the silent flag.
TEST_F(EngineTest, CaptureFollowsEndpointVolumeAndMute) {
    engine::EndpointConfig config;
    // The source is a generated tone with a peak of 0.8, so the expected levels follow from the
    // volume alone.
    config.source = *engine::parse_source("tone 1000 0.8");
    ASSERT_EQ(engine::write_config(kMic, config), S_OK);
    const SampleFormat format = ieee(2, 48000);
    Event event;
    IAudioClient3* client = open(capture_id(), eCapture, format, event.handle);
    auto* capture = service<IAudioCaptureClient>(client, IID_IAudioCaptureClient);
    ASSERT_EQ(client->Start(), S_OK);

    engine::set_endpoint_volume(kMic, {0.5f, false});
    run_periods(10);
    auto got = decoded(format, drain(capture, format.block_align()));
    // 0.8 at volume 0.5 leaves a peak of 0.4 and an RMS of about 0.283.
    EXPECT_NEAR(measure(got, 2, 0, 48000, 0, got.size() / 2).rms, 0.4 / std::sqrt(2.0), 0.002);

    // The scalar stays at 0.5, so the silence that follows is due to the mute flag alone.
    engine::set_endpoint_volume(kMic, {0.5f, true});
    run_periods(2);
    std::vector<DWORD> flags;
    got = decoded(format, drain(capture, format.block_align(), &flags));
    // The earlier drain emptied the buffer, so just the two muted periods are left, one packet
    // each.
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }));
    // Puts the default back, so that the mute is not left behind for a later test in the same
    // process.
    engine::set_endpoint_volume(kMic, {});
    capture->Release();
    client->Release();
}

// What a render client writes is what the endpoint's sink holds.
TEST_F(EngineTest, RenderSinkEqualsWhatWasWritten) {
    const SampleFormat format = ieee(2, 48000);
    const auto data = noise(format, 4800);
    Event event;
    // Durations are in units of 100 ns, so this asks for 100 ms, or 4800 frames: the whole of data
    // fits in the first write.
    IAudioClient3* client = open(render_id(), eRender, format, event.handle, 1'000'000);
    auto* render = service<IAudioRenderClient>(client, IID_IAudioRenderClient);
    ASSERT_EQ(play(client, render, data, 12, format.block_align()), data.size());
    std::vector<float> sink;
    unsigned channels = 0;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
    EXPECT_EQ(channels, 2u);
    // Comparing whole vectors also checks the length: the two periods run after the data ended
    // must add nothing to the sink.
    EXPECT_EQ(sink, decoded(format, data));
    render->Release();
    client->Release();
}

// A 16-bit 44.1 kHz mono client plays through conversion into the 48 kHz float stereo sink.
TEST_F(EngineTest, RenderConvertsToTheMixFormat) {
    const SampleFormat format = pcm(16, 1, 44100);
    // 44100 / 5 is 8820 frames, or 200 ms, which matches the 20 periods played below.
    const auto data = tone(format, 1000, 0.25, 44100 / 5);
    Event event;
    // The buffer holds only 10 ms, so play() has to refill it after each period.
    IAudioClient3* client = open(render_id(), eRender, format, event.handle, 100'000);
    auto* render = service<IAudioRenderClient>(client, IID_IAudioRenderClient);
    ASSERT_EQ(play(client, render, data, 20, format.block_align()), data.size());
    std::vector<float> sink;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, nullptr), S_OK);
    // 20 periods are at most 9600 frames at 48 kHz; asking for 9000 leaves room for resampler
    // delay and covers the range measured below.
    ASSERT_GE(sink.size() / 2, 9000u);
    for (unsigned ch = 0; ch < 2; ++ch) {
        // Measures both channels, since the mono input has to reach each of them at full level.
        // The window starts at frame 1000, past the beginning of the conversion.
        const auto m = measure(sink, 2, ch, 48000, 1000, 9000);
        EXPECT_NEAR(m.frequency, 1000.0, 2.0);
        EXPECT_NEAR(m.rms, 0.25 / std::sqrt(2.0), 0.002);
    }
    render->Release();
    client->Release();
}

// Two render clients on one endpoint add into its one sink.
TEST_F(EngineTest, TwoRenderClientsMix) {
    const SampleFormat format = ieee(2, 48000);
    // Different last arguments give two different signals, so a sink holding one of them twice
    // would not pass.
    const auto a = noise(format, 2400, 1), b = noise(format, 2400, 2);
    Event event;
    IAudioClient3* first = open(render_id(), eRender, format, event.handle);
    IAudioClient3* second = open(render_id(), eRender, format, event.handle);
    auto* ra = service<IAudioRenderClient>(first, IID_IAudioRenderClient);
    auto* rb = service<IAudioRenderClient>(second, IID_IAudioRenderClient);
    write_render(first, ra, a, 0, format.block_align());
    write_render(second, rb, b, 0, format.block_align());
    ASSERT_EQ(first->Start(), S_OK);
    ASSERT_EQ(second->Start(), S_OK);
    run_periods(6, 2);
    std::vector<float> sink;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, nullptr), S_OK);
    const auto fa = decoded(format, a), fb = decoded(format, b);
    // Both streams start together and have equal length, so the mix must be as long as one of
    // them, not as two played in turn.
    ASSERT_EQ(sink.size(), fa.size());
    // Exact equality holds because the formats match and the expected value is the same single
    // float addition.
    for (std::size_t i = 0; i < sink.size(); ++i) ASSERT_EQ(sink[i], fa[i] + fb[i]) << i;
    ra->Release();
    rb->Release();
    first->Release();
    second->Release();
}

// Walks one client through its states and checks that each call made too early, twice or with a
// wrong size gets its own error. The order of the steps matters, since each block relies on the
// state left by the one before.
TEST_F(EngineTest, ClientCallsCheckTheirState) {
    void* p = nullptr;
    EXPECT_EQ(engine::activate_client(u"not an endpoint", eRender, IID_IAudioClient, &p), E_INVALIDARG);
    // The id names a render endpoint, so asking for it as capture is a bad argument.
    EXPECT_EQ(engine::activate_client(render_id(), eCapture, IID_IAudioClient, &p), E_INVALIDARG);
    // The render interface comes from GetService on an initialized client, not from activation.
    EXPECT_EQ(engine::activate_client(render_id(), eRender, IID_IAudioRenderClient, &p), E_NOINTERFACE);
    ASSERT_EQ(engine::activate_client(render_id(), eRender, IID_IAudioClient, &p), S_OK);
    auto* client = static_cast<IAudioClient3*>(p);

    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 48000u);
    EXPECT_EQ(mix->wBitsPerSample, 32);
    EXPECT_EQ(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    UINT32 frames = 0;
    // Before Initialize there is no stream to start and no buffer to measure.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 100000, 100000, mix, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
    const WAVEFORMATEXTENSIBLE other = engine::to_waveformat(pcm(16, 2, 44100));
    // This format differs from the mix and no conversion flag is given, so it is refused. The
    // client stays uninitialized, which lets the next call succeed.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000, 0, &other.Format, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000, 100000, mix, nullptr), S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000, 100000, mix, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    // 100000 units of 100 ns are 10 ms, or 480 frames at 48 kHz.
    EXPECT_EQ(frames, 480u);
    UINT32 period = 0;
    WAVEFORMATEX* current = nullptr;
    ASSERT_EQ(client->GetCurrentSharedModeEnginePeriod(&current, &period), S_OK);
    EXPECT_EQ(period, 480u);
    CoTaskMemFree(current);
    CoTaskMemFree(mix);
    // The stream was set up as event driven, so it cannot start until it has a handle.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(client->GetService(IID_IAudioCaptureClient, &p), AUDCLNT_E_WRONG_ENDPOINT_TYPE);

    auto* render = service<IAudioRenderClient>(client, IID_IAudioRenderClient);
    BYTE* data = nullptr;
    // One frame more than the whole buffer.
    EXPECT_EQ(render->GetBuffer(481, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER);
    // More frames than were handed out. The refusal leaves the buffer outstanding, so the correct
    // release that follows still works.
    EXPECT_EQ(render->ReleaseBuffer(481, 0), AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(render->ReleaseBuffer(480, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    EXPECT_EQ(client->GetCurrentPadding(&frames), S_OK);
    // Frames released as silent count as queued, like written ones.
    EXPECT_EQ(frames, 480u);
    // Allowed because the failed Start left the stream stopped; it discards the queued frames.
    EXPECT_EQ(client->Reset(), S_OK);
    EXPECT_EQ(client->GetCurrentPadding(&frames), S_OK);
    EXPECT_EQ(frames, 0u);
    Event event;
    ASSERT_EQ(client->SetEventHandle(event.handle), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Stop(), S_OK);
    // Stopping a stopped stream is no error, but S_FALSE tells the caller that nothing changed.
    EXPECT_EQ(client->Stop(), S_FALSE);
    render->Release();
    client->Release();
}

// A capture buffer has room for two engine periods at least: the client holds a packet while it
// works on it, and an engine pass that ran late is followed by the next one at once; with room
// for one period only, either would lose the period that comes. A render buffer holds what was
// asked, since its size is how far ahead a client that fills it plays.
TEST_F(EngineTest, ACaptureBufferHasRoomForTwoEnginePeriods) {
    // Duration is in units of 100 ns and frames are at the client's rate. The 44.1 kHz case is 2 *
    // (441 + 1) = 884.
    struct Case {
        EDataFlow flow;
        SampleFormat format;
        REFERENCE_TIME duration;
        UINT32 frames;
    } cases[] = {
        {eCapture, ieee(2, 48000), 100000, 960},     // one period asked
        {eCapture, ieee(2, 48000), 0, 960},          // the engine's least
        {eCapture, pcm(16, 1, 44100), 100000, 884},  // 441 frames a period, one more for the resampler
        {eCapture, ieee(2, 48000), 500000, 2400},    // more than two periods: as asked
        {eRender, ieee(2, 48000), 100000, 480},
    };
    for (const auto& c : cases) {
        Event event;
        IAudioClient3* client = open(c.flow == eCapture ? capture_id() : render_id(), c.flow, c.format, event.handle, c.duration);
        UINT32 frames = 0;
        EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, c.frames) << (c.flow == eCapture ? "capture " : "render ") << c.format.rate << " " << c.duration;
        client->Release();
    }
}

// Needs no audio stream: it checks the text form of sources and the configuration file under a
// temporary root.
TEST(EngineConfig, SourcesParseAndBadLinesAreErrors) {
    win32::testing::TempMachineRoot root;
    for (const char* text : {"silence", "tone 440 0.5", "noise 0.25 9", "file a.wav loop"}) {
        auto source = engine::parse_source(text);
        ASSERT_TRUE(source) << text;
        // The texts are already in the form format_source writes, so parsing and formatting must
        // give back the same string.
        EXPECT_EQ(engine::format_source(*source), text);
    }
    // These cover empty text, missing or surplus words, a level above 1, text in place of a
    // number, a negative level and an unknown kind.
    for (const char* text : {"", "tone", "tone 440 2", "tone x 0.5", "noise -1", "file", "file a b", "hum 50"})
        EXPECT_FALSE(engine::parse_source(text)) << text;

    engine::EndpointConfig config;
    config.channels = 6;
    ASSERT_EQ(engine::write_config(kSpeaker, config), S_OK);
    // The configured channel count has to show in the format that clients are offered.
    EXPECT_EQ(engine::mix_format(kSpeaker).Format.nChannels, 6);
    std::filesystem::create_directories(engine::endpoint_dir(kMic));
    // Written by hand to get a value the reader must reject. The temporary stream closes at the
    // end of the statement, so the line is in the file before read_config opens it.
    std::ofstream(engine::endpoint_dir(kMic) / "endpoint.conf") << "channels=9\n";
    EXPECT_EQ(engine::read_config(kMic, &config), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// The audio client an endpoint's IMMDevice activates is the engine's, on that endpoint.
// The microphone hears its file as a live sound: a capture opened again later, as after a
// restart, hears the file from where it has got to, not from its start; rewriting the file
// starts a new sound.
TEST_F(EngineTest, AReopenedCaptureHearsTheFileWhereTimeHasTakenIt) {
    const SampleFormat format = pcm(16, 2, 48000);
    const unsigned block = format.block_align();
    const auto file = noise(format, 4800);  // 100 ms
    use_wav(format, file);
    // Opens, runs and fully releases a stream each time, so whatever position carries over is kept
    // outside the client.
    const auto capture_for = [&](int periods) {
        Event event;
        IAudioClient3* client = open(capture_id(), eCapture, format, event.handle);
        auto* capture = service<IAudioCaptureClient>(client, IID_IAudioCaptureClient);
        EXPECT_EQ(client->Start(), S_OK);
        run_periods(periods);
        const auto got = drain(capture, block);
        EXPECT_EQ(client->Stop(), S_OK);
        capture->Release();
        client->Release();
        return got;
    };
    const auto first = capture_for(3);
    ASSERT_EQ(first.size(), 3u * 480 * block);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin()));
    win32::clock::advance(std::chrono::milliseconds(20));  // no stream is open
    const auto again = capture_for(5);
    ASSERT_EQ(again.size(), 5u * 480 * block);
    // 3 periods were captured and 20 ms passed with no stream, so the file has moved on 5 periods:
    // 5 * 480 * 4 = 9600 bytes.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), file.begin() + 5 * 480 * block));
    // The second capture ended at period 10, the end of the file, so only silence is left.
    const auto ended = capture_for(2);
    EXPECT_TRUE(std::all_of(ended.begin(), ended.end(), [](auto b) { return b == 0; }));

    const auto other = noise(format, 4800, 11);
    // Without the rewrite there would be silence here; the new file has to be heard from its first
    // frame.
    use_wav(format, other);
    const auto fresh = capture_for(2);
    ASSERT_EQ(fresh.size(), 2u * 480 * block);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), other.begin()));
}

// Reaches the engine the way an application does, through the enumerator and IMMDevice::Activate,
// instead of the fixture's open().
TEST_F(EngineTest, DeviceActivationReachesTheEngine) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::u16string id;
    ASSERT_EQ(win32::audio::add_endpoint({eCapture, kMic, u"Mic (Realtek Microphone)", u"Mic", Microphone, DEVICE_STATE_ACTIVE}, &id),
              S_OK);
    const SampleFormat format = ieee(2, 48000);
    // 960 frames are two periods, one for each pass of the loop below.
    const auto file = noise(format, 960);
    use_wav(format, file);
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &p), S_OK);
    auto* enumerator = static_cast<IMMDeviceEnumerator*>(p);
    IMMDevice* device = nullptr;
    ASSERT_EQ(enumerator->GetDevice(id.c_str(), &device), S_OK);
    ASSERT_EQ(device->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, &p), S_OK);
    auto* client = static_cast<IAudioClient3*>(p);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    // Passes the engine's own mix format, which matches the file's, so the bytes can be compared
    // without conversion.
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000, 100000, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, &p), S_OK);
    auto* capture = static_cast<IAudioCaptureClient*>(p);
    ASSERT_EQ(client->Start(), S_OK);
    // The endpoint watcher waits on the clock too: move time on by periods and wait for the
    // stream's event after each; the 10 ms buffer holds one period.
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 2; ++i) {
        win32::clock::advance(std::chrono::milliseconds(10));
        // The signal shows that the engine has delivered the period, so the drain must come after
        // the wait.
        ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        const auto packet = drain(capture, format.block_align());
        got.insert(got.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(got, file);
    capture->Release();
    // The interfaces are released before CoUninitialize, and the event is closed only once the
    // client that signals it is gone.
    client->Release();
    device->Release();
    enumerator->Release();
    CloseHandle(event);
    CoUninitialize();
}

}  // namespace engine_client_test
