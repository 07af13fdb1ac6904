// Audio graphs on the endpoints and WAV files, media capture and the endpoint volume.
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "audio/engine.h"
#include "audio/engine_wav.h"
#include "audio/volume.h"
#include "media_fixture.h"
#include "win32/file.h"
#include "winrt/devices.h"
#include "winrt/media.h"

using namespace media_test;
using namespace winrt;
using namespace winrt::Windows::Media::Audio;
using namespace winrt::Windows::Media::MediaProperties;
using winrt::Windows::Devices::Enumeration::DeviceClass;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Media::Capture::MediaCapture;
using winrt::Windows::Media::Capture::MediaCaptureInitializationSettings;
using winrt::Windows::Media::Capture::MediaCategory;
using winrt::Windows::Media::Capture::StreamingCaptureMode;
using winrt::Windows::Media::Render::AudioRenderCategory;
using winrt::Windows::Media::Transcoding::TranscodeFailureReason;
using winrt::Windows::Storage::CreationCollisionOption;
using winrt::Windows::Storage::StorageFile;
using winrt::Windows::Storage::StorageFolder;
namespace engine = win32::audio::engine;

namespace {

// Zero crossings per second and RMS of channel 0 of interleaved frames.
struct Measure {
    double frequency, rms;
};
// Counts upward crossings and divides the periods between the first and the last by the time
// between them, so cut periods at either end do not skew the result. Crossings at frames 48, 96
// and 144 at 48000 Hz give 2 * 48000 / 96 = 1000 Hz. Needs at least one frame, since the energy is
// divided by their number.
Measure measure(const std::vector<float>& samples, unsigned channels, unsigned rate) {
    const std::size_t frames = samples.size() / channels;
    std::size_t first = 0, last = 0, crossings = 0;
    double energy = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = samples[f * channels];
        energy += double{v} * v;
        // Negative before and zero or above now: a sample of exactly zero counts once, so -0.1, 0,
        // 0.1 is one crossing, at the zero.
        if (f > 0 && samples[(f - 1) * channels] < 0 && v >= 0) {
            if (!crossings) first = f;
            last = f;
            ++crossings;
        }
    }
    // Fewer than two crossings span no period; the frequency is then 0, and a division by last -
    // first = 0 is avoided.
    return {crossings > 1 ? (crossings - 1) * double(rate) / double(last - first) : 0.0, std::sqrt(energy / double(frames))};
}

class Graphs : public MediaTest {
protected:
    // Starts as an empty handle because the directory behind it is made in SetUp.
    StorageFolder folder{nullptr};

    void SetUp() override {
        MediaTest::SetUp();
        // The directory is made through the host path first, since GetFolderFromPathAsync looks up
        // an existing folder by its Windows path.
        std::filesystem::create_directories(root.path() / "work");
        folder = StorageFolder::GetFolderFromPathAsync(win32::to_windows_path(root.path() / "work")).get();
        engine::EndpointConfig config;
        // The microphone delivers a 1 kHz sine with a peak of 0.5. The recordings below are
        // checked against it: 1000 Hz and an RMS of 0.5 / sqrt(2), about 0.354.
        config.source = *engine::parse_source("tone 1000 0.5");
        ASSERT_EQ(engine::write_config(endpoint_guid(1), config), S_OK);
    }

    // A null `primary` names no render device. The lowest-latency setting goes with the 480-sample
    // quantum on which the frame counts in these tests rest.
    static AudioGraph graph(DeviceInformation primary = nullptr) {
        AudioGraphSettings settings(AudioRenderCategory::Media);
        settings.QuantumSizeSelectionMode(QuantumSizeSelectionMode::LowestLatency);
        settings.PrimaryRenderDevice(primary);
        auto result = AudioGraph::CreateAsync(settings).get();
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(result.Status(), AudioGraphCreationStatus::Success);
        return result.Graph();
    }
    // Takes the first present endpoint, and at(0) throws when there is none. A test that unplugs
    // the device has to fetch its information beforehand.
    static DeviceInformation microphone() { return DeviceInformation::FindAllAsync(DeviceClass::AudioCapture).get().at(0); }
    static DeviceInformation speakers() { return DeviceInformation::FindAllAsync(DeviceClass::AudioRender).get().at(0); }

    // Runs `periods` engine periods with `threads` threads on the clock (the graph's and its
    // clients' streams), then waits for the graph to settle.
    static void run_periods(int periods, std::size_t threads = 2) {
        // The clock moves one period only once the given number of threads is waiting on it, so
        // the period before has been dealt with. That is why 100 calls give exactly 100 quanta.
        // With a wrong `threads` the clock would move too early or wait for a thread that does not
        // exist.
        for (int i = 0; i < periods; ++i) win32::clock::advance_when_blocked(threads);
        // Without this last wait the final period could still be in progress when the caller stops
        // the graph or reads its count.
        win32::clock::wait_until_blocked(threads);
    }

    // A graph recording the microphone into `name`.
    struct Recording {
        // The handles start empty so that a Recording can be built first and filled step by step
        // in recording().
        AudioGraph graph{nullptr};
        AudioDeviceInputNode input{nullptr};
        AudioFileOutputNode output{nullptr};
        StorageFile file{nullptr};
    };
    Recording recording(const char16_t* name) {
        Recording r;
        r.graph = graph();
        auto in = r.graph.CreateDeviceInputNodeAsync(MediaCategory::Other, r.graph.EncodingProperties(), microphone()).get();
        EXPECT_EQ(in.Status(), AudioDeviceNodeCreationStatus::Success);
        r.input = in.DeviceInputNode();
        // Replaces an existing file, because a test may record under the same name several times,
        // as the one with the clock jumps does in its loop.
        r.file = folder.CreateFileAsync(name, CreationCollisionOption::ReplaceExisting).get();
        auto out = r.graph.CreateFileOutputNodeAsync(r.file, MediaEncodingProfile::CreateWav(AudioEncodingQuality::High)).get();
        EXPECT_EQ(out.Status(), AudioFileNodeCreationStatus::Success);
        r.output = out.FileOutputNode();
        // The nodes are joined before the graph is handed out, so the caller has only to start it
        // and the first quantum already reaches the file.
        r.input.AddOutgoingConnection(r.output);
        return r;
    }

    // The storage file carries a Windows path, which is mapped to the host's before opening. A
    // file that cannot be opened gives an empty vector, so check the size before indexing.
    std::vector<std::uint8_t> bytes_of(StorageFile const& file) {
        std::ifstream in(*win32::to_host_path(file.Path()), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Reads four little-endian bytes; the caller makes sure that at + 3 is in range. 0x80 0x25 0 0
// gives 128 + 9472 = 9600. The top byte is widened to unsigned before the shift so that a value of
// 0x80 or more does not run into the sign bit of an int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST_F(Graphs, TheGraphMixesFloatAtFortyEightKilohertzInTenMillisecondQuanta) {
    auto g = graph();
    const auto p = g.EncodingProperties();
    EXPECT_EQ(p.Subtype(), u"Float");
    EXPECT_EQ(p.SampleRate(), 48000u);
    EXPECT_EQ(p.ChannelCount(), 2u);
    EXPECT_EQ(p.BitsPerSample(), 32u);
    // 480 frames at 48000 per second are 10 ms.
    EXPECT_EQ(g.SamplesPerQuantum(), 480);
    // The file profile is separate from the graph's format: the graph mixes 32-bit float, and the
    // file node writes 16-bit PCM, 4 bytes per stereo frame.
    const auto wav = MediaEncodingProfile::CreateWav(AudioEncodingQuality::High).Audio();
    EXPECT_EQ(wav.Subtype(), u"PCM");
    EXPECT_EQ(wav.SampleRate(), 48000u);
    EXPECT_EQ(wav.ChannelCount(), 2u);
    EXPECT_EQ(wav.BitsPerSample(), 16u);
    g.Close();
}

// One second of a 1 kHz tone: a 48 kHz 16-bit stereo RIFF/WAVE file whose header the
// finalisation completes, one second long within a quantum, carrying the tone at its level.
TEST_F(Graphs, AToneIsRecordedIntoAWavFile) {
    auto r = recording(u"tone.wav");
    r.graph.Start();
    run_periods(100);
    r.graph.Stop();
    // The header's sizes are filled in here, so the file is read only after finalisation has
    // succeeded.
    EXPECT_EQ(r.output.FinalizeAsync().get(), TranscodeFailureReason::None);
    EXPECT_EQ(r.graph.CompletedQuantumCount(), 100u);

    const auto bytes = bytes_of(r.file);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header. The data size at offset 40 leaves out
    // 44 bytes: 12 of RIFF and WAVE, 24 of the fmt chunk and 8 of the data chunk's header.
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);  // WAVE_FORMAT_PCM
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
    const auto wav = engine::parse_wav(bytes);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, (engine::SampleFormat{engine::SampleFormat::Type::pcm, 16, 2, 48000}));
    const std::size_t frames = wav->data.size() / 4;
    // The tolerance of 480 frames is one quantum, or 10 ms.
    EXPECT_NEAR(double(frames), 48000.0, 480.0);
    const auto samples = engine::frames_at(*wav, 48000, 2);
    const auto m = measure(samples, 2, 48000);
    EXPECT_NEAR(m.frequency, 1000.0, 2.0);
    EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.01);
    r.graph.Close();
}

// The clock moving in jumps, as a test's timers move it, without waiting for the graph's threads
// (also jumps longer than the graph's device-silence limit): the recording still holds every
// quantum up to the stop, and no device counts as lost.
TEST_F(Graphs, ARecordingKeepsEveryQuantumWhenTheClockJumps) {
    // Each jump divides 10000 ms evenly, into 50, 10 or 4 steps. The three rounds therefore cover
    // the same ten seconds and share the expected 1000 quanta and 480000 frames.
    for (const int jump_ms : {200, 1000, 2500}) {
        SCOPED_TRACE(jump_ms);
        auto r = recording(u"jumps.wav");
        Recorder errors;
        r.graph.UnrecoverableErrorOccurred([&](auto const&, auto const&) { errors.add("error"); });
        r.graph.Start();
        // Calls plain advance, unlike run_periods, so the graph may lag far behind the clock when
        // Stop is called. Stop has to process the outstanding quanta before the file is finalised.
        for (int elapsed = 0; elapsed < 10000; elapsed += jump_ms) win32::clock::advance(std::chrono::milliseconds(jump_ms));
        r.graph.Stop();
        ASSERT_EQ(r.output.FinalizeAsync().get(), TranscodeFailureReason::None);
        EXPECT_EQ(r.graph.CompletedQuantumCount(), 1000u);
        const auto wav = engine::parse_wav(bytes_of(r.file));
        ASSERT_TRUE(wav);
        // Exact, with no tolerance: 1000 quanta of 480 frames. The frequency and RMS checks after
        // it would show gaps filled with silence.
        EXPECT_EQ(wav->data.size() / 4, 480000u);
        const auto m = measure(engine::frames_at(*wav, 48000, 2), 2, 48000);
        EXPECT_NEAR(m.frequency, 1000.0, 2.0);
        EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.01);
        EXPECT_TRUE(errors.items().empty());
        r.graph.Close();
    }
}

// A file node stopped from QuantumStarted takes the quanta before it and nothing after, however
// far the graph runs on before it is stopped (and also from the quanta a stop catches up on).
TEST_F(Graphs, AFileNodeStoppedAtAQuantumHoldsExactlyTheQuantaBeforeIt) {
    auto r = recording(u"counted.wav");
    std::vector<std::uint64_t> seen;
    // The handler runs as a quantum begins, when the count covers only those before it, so it
    // records 0 to 399. `node` is a handle of the lambda's own; `seen` is a reference and is read
    // only after the graph has stopped.
    r.graph.QuantumStarted([&, node = r.output](AudioGraph const& g, auto const&) {
        seen.push_back(g.CompletedQuantumCount());
        // At a count of 250, quanta 0 to 249 are done. Stopping the node now has to shut out the
        // quantum that is just starting, which gives 250 * 480 = 120000 frames.
        if (g.CompletedQuantumCount() == 250) node.Stop();
    });
    r.graph.Start();
    // Four seconds in one step are 400 quanta. The node's stop at 250 falls inside the jump, so it
    // has to take effect by quantum and not by the time at which the handler happens to run.
    win32::clock::advance(std::chrono::seconds(4));
    r.graph.Stop();
    ASSERT_EQ(r.output.FinalizeAsync().get(), TranscodeFailureReason::None);
    ASSERT_EQ(seen.size(), 400u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 399u);
    const auto wav = engine::parse_wav(bytes_of(r.file));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->data.size() / 4, 250u * 480u);
    r.graph.Close();
}

// A graph of files alone keeps to the platform clock as well: a stop right after a jump has
// every quantum of the jump.
TEST_F(Graphs, AFileGraphStoppedRightAfterAJumpHasEveryQuantum) {
    const engine::SampleFormat source{engine::SampleFormat::Type::ieee_float, 32, 2, 48000};
    // 12000 stereo frames, a quarter of a second. The sine runs over the interleaved index, so the
    // channels differ slightly; the test compares lengths, not samples.
    std::vector<float> signal(2 * 12000);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    auto in_file = folder.CreateFileAsync(u"quarter.wav").get();
    std::vector<std::uint8_t> bytes(signal.size() * 4);
    std::memcpy(bytes.data(), signal.data(), bytes.size());
    ASSERT_EQ(engine::write_wav(*win32::to_host_path(in_file.Path()), source, bytes), S_OK);
    auto g = graph();
    auto in = g.CreateFileInputNodeAsync(in_file).get().FileInputNode();
    auto out_file = folder.CreateFileAsync(u"copy.wav").get();
    auto out = g.CreateFileOutputNodeAsync(out_file, MediaEncodingProfile::CreateWav(AudioEncodingQuality::High)).get().FileOutputNode();
    in.AddOutgoingConnection(out);
    g.Start();
    // No device stream paces this graph, so its quanta have to come from the clock alone.
    win32::clock::advance(std::chrono::seconds(1));
    g.Stop();
    ASSERT_EQ(out.FinalizeAsync().get(), TranscodeFailureReason::None);
    EXPECT_EQ(g.CompletedQuantumCount(), 100u);
    const auto wav = engine::parse_wav(bytes_of(out_file));
    ASSERT_TRUE(wav);
    // The input ends after 12000 frames, but the output keeps growing for the whole second: 100
    // quanta of 480 frames.
    EXPECT_EQ(wav->data.size() / 4, 48000u);
    g.Close();
}

// A file played into the speakers: the speakers' sink holds the file converted to the mix
// format, sample for sample, then silence; FileCompleted comes once.
TEST_F(Graphs, AFileIsPlayedIntoTheRenderEndpoint) {
    const engine::SampleFormat source{engine::SampleFormat::Type::pcm, 16, 1, 48000};
    // 12000 mono frames at 48000 per second are the 250 ms that Duration reports below.
    std::vector<float> signal(12000);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.4f * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0);
    std::vector<std::uint8_t> pcm(signal.size() * 2);
    engine::encode(signal.data(), signal.size(), source, pcm.data());
    auto file = folder.CreateFileAsync(u"in.wav").get();
    ASSERT_EQ(engine::write_wav(*win32::to_host_path(file.Path()), source, pcm), S_OK);

    auto g = graph(speakers());
    auto in = g.CreateFileInputNodeAsync(file).get();
    ASSERT_EQ(in.Status(), AudioFileNodeCreationStatus::Success);
    EXPECT_EQ(in.FileInputNode().Duration(), std::chrono::milliseconds(250));
    auto out = g.CreateDeviceOutputNodeAsync().get();
    ASSERT_EQ(out.Status(), AudioDeviceNodeCreationStatus::Success);
    // The output node is created without naming a device and takes the graph's primary render
    // device.
    EXPECT_EQ(out.DeviceOutputNode().Device().Id(), speakers().Id());
    in.FileInputNode().AddOutgoingConnection(out.DeviceOutputNode());
    Recorder completed;
    in.FileInputNode().FileCompleted([&](auto const&, auto const&) { completed.add("completed"); });
    g.Start();
    // 40 periods are 400 ms or 19200 frames, longer than the file, so the sink gets its end and
    // some silence after it.
    run_periods(40);
    g.Stop();
    ASSERT_TRUE(completed.wait_for(1));

    std::vector<float> sink;
    unsigned channels = 0;
    ASSERT_EQ(engine::read_sink(endpoint_guid(3), &sink, &channels), S_OK);
    ASSERT_EQ(channels, 2u);
    engine::WavFile wav;
    ASSERT_EQ(engine::read_wav(*win32::to_host_path(file.Path()), &wav), S_OK);
    // Expected samples come from the written file, not from `signal`, so they include the rounding
    // to 16 bits and the spread from mono to stereo. The 12000 frames become 24000 samples.
    const auto expected = engine::frames_at(wav, 48000, 2);
    ASSERT_GE(sink.size(), expected.size());
    // The comparison starts at index 0 of both, so a delay before the first sample would fail it.
    // ASSERT ends the test at the first mismatch instead of reporting thousands.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(sink[i], expected[i], 1e-6) << "sample " << i;
    // Compared with exactly 0: once the file has ended, not even a faint remainder may reach the
    // sink.
    EXPECT_TRUE(std::all_of(sink.begin() + static_cast<std::ptrdiff_t>(expected.size()), sink.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(completed.items().size(), 1u);
    g.Close();
}

TEST_F(Graphs, AClosedGraphFailsAsClosed) {
    auto r = recording(u"closed.wav");
    // Closed without having been started. The nodes made from the graph must fail as well, not
    // just the graph's own methods.
    r.graph.Close();
    EXPECT_THROW(r.graph.Start(), hresult_closed);
    EXPECT_THROW(r.graph.Stop(), hresult_closed);
    EXPECT_THROW(r.graph.ResetAllNodes(), hresult_closed);
    EXPECT_THROW(r.graph.EncodingProperties(), hresult_closed);
    EXPECT_THROW(r.graph.CreateDeviceInputNodeAsync(MediaCategory::Other).get(), hresult_closed);
    EXPECT_THROW(r.output.FinalizeAsync().get(), hresult_closed);
    EXPECT_THROW(r.input.AddOutgoingConnection(r.output), hresult_closed);
    r.graph.Close();  // a second close does nothing
}

// A finalisation that fails leaves the file open for another try.
TEST_F(Graphs, AFailedFinalisationReportsItsReason) {
    auto r = recording(u"fail.wav");
    r.graph.Start();
    run_periods(5);
    r.graph.Stop();
    // Makes the next finalisation return the given reason. The count of 1 is used up by that call,
    // so the second try goes through to the real work.
    win32::fault::inject("AudioFileOutputNode.FinalizeAsync", 1, static_cast<std::uint32_t>(TranscodeFailureReason::Unknown));
    EXPECT_EQ(r.output.FinalizeAsync().get(), TranscodeFailureReason::Unknown);
    EXPECT_EQ(le32(bytes_of(r.file), 40), 0u);  // the header is not completed
    EXPECT_EQ(r.output.FinalizeAsync().get(), TranscodeFailureReason::None);
    // Five quanta of 480 frames at 4 bytes are 9600 bytes: the audio written before the failed try
    // is still there.
    EXPECT_EQ(le32(bytes_of(r.file), 40), 5u * 480 * 4);
    r.graph.Close();
}

TEST_F(Graphs, TestHooksFailGraphAndNodeCreation) {
    win32::fault::inject("AudioGraph.CreateAsync", 1, static_cast<std::uint32_t>(AudioGraphCreationStatus::UnknownFailure));
    auto failed = AudioGraph::CreateAsync(AudioGraphSettings(AudioRenderCategory::Media)).get();
    EXPECT_EQ(failed.Status(), AudioGraphCreationStatus::UnknownFailure);
    // A failed result carries a null graph, so callers check the status before using it.
    EXPECT_FALSE(failed.Graph());

    auto g = graph();
    win32::fault::inject("AudioGraph.CreateDeviceInputNodeAsync", 1, static_cast<std::uint32_t>(AudioDeviceNodeCreationStatus::FormatNotSupported));
    EXPECT_EQ(g.CreateDeviceInputNodeAsync(MediaCategory::Other).get().Status(), AudioDeviceNodeCreationStatus::FormatNotSupported);
    // The same call without a fault succeeds, which shows that the injected failure leaves the
    // graph usable.
    EXPECT_EQ(g.CreateDeviceInputNodeAsync(MediaCategory::Other).get().Status(), AudioDeviceNodeCreationStatus::Success);
    win32::fault::inject("AudioGraph.CreateFileOutputNodeAsync", 1, static_cast<std::uint32_t>(AudioFileNodeCreationStatus::UnknownFailure));
    auto file = folder.CreateFileAsync(u"x.wav").get();
    EXPECT_EQ(g.CreateFileOutputNodeAsync(file).get().Status(), AudioFileNodeCreationStatus::UnknownFailure);
    g.Close();
}

TEST_F(Graphs, NodesRefuseWhatTheyCannotUse) {
    auto g = graph();
    auto status = [&](DeviceInformation const& d) {
        return g.CreateDeviceInputNodeAsync(MediaCategory::Other, g.EncodingProperties(), d).get().Status();
    };
    // Fetched while the microphone is active. Once it is unplugged the capture list is empty and
    // microphone() would throw, while this object can still be passed in to be refused.
    const auto mic_info = microphone();
    EXPECT_EQ(status(mic_info), AudioDeviceNodeCreationStatus::Success);
    // A render endpoint, and a microphone that is no longer active, are not available.
    EXPECT_EQ(status(speakers()), AudioDeviceNodeCreationStatus::DeviceNotAvailable);
    ASSERT_EQ(win32::audio::set_endpoint_state(mic, DEVICE_STATE_UNPLUGGED), S_OK);
    EXPECT_EQ(status(mic_info), AudioDeviceNodeCreationStatus::DeviceNotAvailable);
    // Without a device the node uses the default microphone, which is the one just unplugged.
    EXPECT_EQ(g.CreateDeviceInputNodeAsync(MediaCategory::Other).get().Status(), AudioDeviceNodeCreationStatus::DeviceNotAvailable);

    // Files: missing, empty or not WAV, and profiles this system cannot encode.
    auto missing = StorageFile(folder.Path() + u"\\missing.wav");
    EXPECT_EQ(g.CreateFileInputNodeAsync(missing).get().Status(), AudioFileNodeCreationStatus::FileNotFound);
    auto empty = folder.CreateFileAsync(u"empty.wav").get();
    EXPECT_EQ(g.CreateFileInputNodeAsync(empty).get().Status(), AudioFileNodeCreationStatus::InvalidFileType);
    auto text = folder.CreateFileAsync(u"text.wav").get();
    // Begins with the RIFF letters, so a check of the first four bytes alone would accept it.
    winrt::Windows::Storage::FileIO::WriteTextAsync(text, u"RIFF but not really").get();
    EXPECT_EQ(g.CreateFileInputNodeAsync(text).get().Status(), AudioFileNodeCreationStatus::InvalidFileType);
    auto mp3 = folder.CreateFileAsync(u"x.mp3").get();
    EXPECT_EQ(g.CreateFileOutputNodeAsync(mp3, MediaEncodingProfile::CreateMp3(AudioEncodingQuality::High)).get().Status(),
              AudioFileNodeCreationStatus::FormatNotSupported);
    EXPECT_EQ(g.CreateFileOutputNodeAsync(mp3, MediaEncodingProfile::CreateWma(AudioEncodingQuality::High)).get().Status(),
              AudioFileNodeCreationStatus::FormatNotSupported);
    g.Close();

    // A primary render device that is not active: no graph.
    auto head = DeviceInformation::FindAllAsync(DeviceClass::AudioRender).get().at(1);
    ASSERT_EQ(win32::audio::set_endpoint_state(headset, DEVICE_STATE_UNPLUGGED), S_OK);
    AudioGraphSettings settings(AudioRenderCategory::Media);
    settings.PrimaryRenderDevice(head);
    EXPECT_EQ(AudioGraph::CreateAsync(settings).get().Status(), AudioGraphCreationStatus::DeviceNotAvailable);
}

// The microphone switch: graph input and media capture are denied while it denies.
TEST_F(Graphs, TheMicrophoneSwitchDeniesGraphInputAndMediaCapture) {
    ASSERT_EQ(run_peer("microphone deny"), 0);
    // The graph itself is created while the switch denies; access is checked when the input node
    // is asked for. The same graph can therefore be used again after the switch allows.
    auto g = graph();
    EXPECT_EQ(g.CreateDeviceInputNodeAsync(MediaCategory::Other, g.EncodingProperties(), microphone()).get().Status(),
              AudioDeviceNodeCreationStatus::AccessDenied);
    MediaCapture capture;
    MediaCaptureInitializationSettings settings;
    settings.StreamingCaptureMode(StreamingCaptureMode::Audio);
    settings.AudioDeviceId(microphone().Id());
    EXPECT_THROW(capture.InitializeAsync(settings).get(), hresult_access_denied);
    // There is no controller until an initialisation has succeeded, and the refused one does not
    // count.
    EXPECT_THROW(capture.AudioDeviceController(), hresult_illegal_method_call);

    ASSERT_EQ(run_peer("microphone allow"), 0);
    EXPECT_EQ(g.CreateDeviceInputNodeAsync(MediaCategory::Other, g.EncodingProperties(), microphone()).get().Status(),
              AudioDeviceNodeCreationStatus::Success);
    // The same object is initialised again after its refusal. An exception here would fail the
    // test, so no separate check is needed.
    capture.InitializeAsync(settings).get();
    g.Close();
}

TEST_F(Graphs, MediaCaptureSetsTheEndpointVolume) {
    MediaCapture capture;
    MediaCaptureInitializationSettings settings;
    EXPECT_THROW(capture.InitializeAsync(settings).get(), hresult_error);  // video is asked for
    settings.StreamingCaptureMode(StreamingCaptureMode::Audio);
    capture.InitializeAsync(settings).get();  // the default microphone
    auto controller = capture.AudioDeviceController();
    EXPECT_FLOAT_EQ(controller.VolumePercent(), 100.0f);
    controller.VolumePercent(40.0f);
    EXPECT_NEAR(controller.VolumePercent(), 40.0f, 1e-4);
    win32::audio::VolumeState state;
    // Reads the volume back through the endpoint and not through the controller, so a value merely
    // kept in the controller would be noticed. 40 percent is a scalar of 0.4.
    ASSERT_EQ(win32::audio::read_volume(mic, state), S_OK);
    EXPECT_NEAR(state.scalar, 0.4f, 1e-6);
    EXPECT_THROW(controller.VolumePercent(101.0f), hresult_invalid_argument);

    MediaCapture other;
    // The id is put together by hand, because an unplugged jack is not in the enumerated list.
    settings.AudioDeviceId(u"\\\\?\\SWD#MMDEVAPI#" + jack + u"#{2eef81be-33fa-4800-9670-1cd474972c3f}");
    EXPECT_THROW(other.InitializeAsync(settings).get(), hresult_error);  // unplugged
}

// The microphone going away while the graph records: UnrecoverableErrorOccurred, on a platform
// thread, with AudioDeviceLost.
TEST_F(Graphs, AnEndpointRemovedWhileRecordingIsAnUnrecoverableError) {
    auto r = recording(u"lost.wav");
    Recorder errors;
    // Taken here so that the handler can tell whether it was called on the test's own thread.
    const auto test_thread = std::this_thread::get_id();
    r.graph.UnrecoverableErrorOccurred([&](AudioGraph const& sender, auto const& args) {
        EXPECT_TRUE(sender == r.graph);
        errors.add(std::string(std::this_thread::get_id() == test_thread ? "test thread " : "platform thread ") +
                   std::to_string(static_cast<int>(args.Error())));
    });
    r.graph.Start();
    // Ten quanta run first, so the endpoint disappears from a graph that is really recording and
    // not from one still starting.
    run_periods(10);
    ASSERT_EQ(win32::audio::set_endpoint_state(mic, DEVICE_STATE_NOTPRESENT), S_OK);
    ASSERT_TRUE(errors.wait_for(1));
    // The list must hold exactly one entry, with the error's number 1, AudioDeviceLost.
    EXPECT_EQ(errors.items(), std::vector<std::string>{"platform thread 1"});
    r.graph.Close();
}
