// The audio graph's capture-to-file path against a plain capture client feeding the same WAV
// writer: one second of a microphone (100 engine periods) per iteration, on a virtual clock.
#include <benchmark/benchmark.h>

#include <audioclient.h>

#include "audio/engine.h"
#include "wav_writer.h"
#include "win32/clock.h"
#include "win32/file.h"
#include "win32/synch.h"
#include "win32/test_support.h"
#include "winrt/devices.h"
#include "winrt/media.h"

namespace {

namespace engine = win32::audio::engine;
using namespace winrt::Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceClass;
using winrt::Windows::Devices::Enumeration::DeviceInformation;

// Each benchmark sets up a Machine with a single tone-fed microphone, then records kPeriods engine
// periods per iteration by stepping the virtual clock itself. One goes through an AudioGraph with
// a device input node and a file output node; the other drives IAudioClient3 by hand and passes
// each packet to WavWriter. Both build and tear down their audio objects inside the timed loop, so
// those costs count too.
constexpr GUID kMic{0x6E5C0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x01}};
constexpr int kPeriods = 100;

// The temporary root and the virtual clock are members declared first, so they are in place before
// the constructor body registers the endpoint, and they are destroyed last.
struct Machine {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    std::u16string mic;
    Machine() {
        win32::audio::add_endpoint({eCapture, kMic, u"Bench Microphone", u"Microphone", Microphone, DEVICE_STATE_ACTIVE}, &mic);
        engine::EndpointConfig config;
        config.source = *engine::parse_source("tone 1000 0.5");
        // The configuration is tied to the endpoint by the same GUID, so both calls must use kMic.
        engine::write_config(kMic, config);
    }
};

void GraphCaptureToFile(benchmark::State& state) {
    Machine machine;
    const auto device = DeviceInformation::FindAllAsync(DeviceClass::AudioCapture).get().at(0);
    auto folder = winrt::Windows::Storage::StorageFolder::GetFolderFromPathAsync(win32::to_windows_path(machine.root.path())).get();
    for (auto _ : state) {
        auto graph = AudioGraph::CreateAsync(AudioGraphSettings(winrt::Windows::Media::Render::AudioRenderCategory::Media)).get().Graph();
        auto input = graph.CreateDeviceInputNodeAsync(winrt::Windows::Media::Capture::MediaCategory::Other, graph.EncodingProperties(), device)
                         .get()
                         .DeviceInputNode();
        // Every iteration writes the same name, so from the second one on the file already exists
        // and has to be replaced.
        auto file = folder.CreateFileAsync(u"graph.wav", winrt::Windows::Storage::CreationCollisionOption::ReplaceExisting).get();
        auto output = graph.CreateFileOutputNodeAsync(file).get().FileOutputNode();
        input.AddOutgoingConnection(output);
        graph.Start();
        for (int i = 0; i < kPeriods; ++i) win32::clock::advance_when_blocked(2);
        // No further advance follows the last period, so this wait stands in for it before the
        // graph is stopped.
        win32::clock::wait_until_blocked(2);
        graph.Stop();
        output.FinalizeAsync().get();
        graph.Close();
    }
    state.SetItemsProcessed(state.iterations() * kPeriods * engine::kPeriodFrames);
}

void PlainClientToFile(benchmark::State& state) {
    Machine machine;
    const auto path = machine.root.path() / "plain.wav";
    for (auto _ : state) {
        void* p = nullptr;
        engine::activate_client(machine.mic, eCapture, IID_IAudioClient3, &p);
        auto* client = static_cast<IAudioClient3*>(p);
        // The capture format must stay stereo float, because the packets are cast to float and
        // written with a channel count of 2 below. The file itself is 16-bit PCM.
        const engine::SampleFormat mix{engine::SampleFormat::Type::ieee_float, 32, 2, 48000};
        const WAVEFORMATEXTENSIBLE wf = engine::to_waveformat(mix);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The buffer duration is in units of 100 ns, so 1'000'000 is 100 ms. Event-driven mode
        // requires SetEventHandle before Start.
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                           1'000'000, 0, &wf.Format, nullptr);
        client->SetEventHandle(event);
        IAudioCaptureClient* capture = nullptr;
        client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture));
        winrt::impl::WavWriter writer;
        writer.open(path, engine::SampleFormat{engine::SampleFormat::Type::pcm, 16, 2, 48000});
        client->Start();
        for (int i = 0; i < kPeriods; ++i) {
            win32::clock::advance_when_blocked(1);
            WaitForSingleObject(event, INFINITE);
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            // One wake-up may find several packets, so the queue is drained. An empty buffer is
            // reported with a success code other than S_OK, which is why the test is for S_OK
            // exactly. Each packet is released before the next is fetched.
            while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK && frames) {
                writer.write(reinterpret_cast<const float*>(data), frames, 2);
                capture->ReleaseBuffer(frames);
            }
        }
        client->Stop();
        writer.finish();
        capture->Release();
        client->Release();
        CloseHandle(event);
    }
    // Items are audio frames, counted the same way in both benchmarks. At 48000 Hz, a rate of
    // 4,800,000 items per second means 100 times real time.
    state.SetItemsProcessed(state.iterations() * kPeriods * engine::kPeriodFrames);
}

}  // namespace

BENCHMARK(GraphCaptureToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainClientToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
