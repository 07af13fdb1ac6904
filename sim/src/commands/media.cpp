// soundry-sim media: records an endpoint into a WAV file and plays a WAV file, through the
// apps' audio graph.
#include <objbase.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include "audio/engine_wav.h"
#include "sim/audio.h"
#include "sim/command.h"
#include "win32/clock.h"
#include "win32/file.h"
#include "win32/synch.h"
#include "win32/unicode.h"
#include "winrt/devices.h"
#include "winrt/media.h"

namespace {

using namespace winrt::Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceClass;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Storage::CreationCollisionOption;
using winrt::Windows::Storage::StorageFile;
using winrt::Windows::Storage::StorageFolder;
namespace engine = win32::audio::engine;

// Builds a small audio graph for one of two jobs: from a capture device into a WAV file, or from a
// WAV file into a render device. In both, the nodes are created and connected first, then the
// graph starts and the command's thread waits on an event that the graph's callbacks set. Those
// callbacks refer to local variables, so the graph is stopped and closed before the event handle
// is. After recording, the file is read back to report its length and level.
constexpr const char* kMediaHelp =
    "usage: soundry-sim media record ENDPOINT OUT.wav [--seconds S]\n"
    "       soundry-sim media play IN.wav [ENDPOINT]\n"
    "\n"
    "record  an audio graph from the capture endpoint ENDPOINT into OUT.wav (16-bit PCM, 48 kHz,\n"
    "        stereo: the high-quality WAV profile) for S seconds (default 5, at most 3600), then\n"
    "        prints the file's duration and level; fails with the node's status (AccessDenied\n"
    "        while the microphone switch denies, DeviceNotAvailable for an endpoint that is not\n"
    "        active)\n"
    "play    an audio graph from IN.wav into the render endpoint ENDPOINT (default: the default\n"
    "        render endpoint) until the file has played\n"
    "ENDPOINT an endpoint identifier, or a part of a friendly name (the first endpoint whose\n"
    "        name holds it)\n";

const char* status_name(AudioDeviceNodeCreationStatus s) {
    switch (s) {
        case AudioDeviceNodeCreationStatus::Success: return "Success";
        case AudioDeviceNodeCreationStatus::DeviceNotAvailable: return "DeviceNotAvailable";
        case AudioDeviceNodeCreationStatus::FormatNotSupported: return "FormatNotSupported";
        case AudioDeviceNodeCreationStatus::AccessDenied: return "AccessDenied";
        default: return "UnknownFailure";
    }
}
const char* status_name(AudioFileNodeCreationStatus s) {
    switch (s) {
        case AudioFileNodeCreationStatus::Success: return "Success";
        case AudioFileNodeCreationStatus::FileNotFound: return "FileNotFound";
        case AudioFileNodeCreationStatus::InvalidFileType: return "InvalidFileType";
        case AudioFileNodeCreationStatus::FormatNotSupported: return "FormatNotSupported";
        default: return "UnknownFailure";
    }
}
const char* status_name(AudioGraphCreationStatus s) {
    switch (s) {
        case AudioGraphCreationStatus::Success: return "Success";
        case AudioGraphCreationStatus::DeviceNotAvailable: return "DeviceNotAvailable";
        case AudioGraphCreationStatus::FormatNotSupported: return "FormatNotSupported";
        default: return "UnknownFailure";
    }
}

// The listed (active) device of an endpoint found by identifier or name.
std::optional<DeviceInformation> device_of(const std::string& what, DeviceClass cls, std::optional<std::u16string>* id) {
    // COM is needed for the endpoint lookup. The uninitialize call is made if this one succeeded,
    // since a failed CoInitializeEx must not be balanced by it.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    *id = sim::find_endpoint(what);
    if (SUCCEEDED(hr)) CoUninitialize();
    // The two results tell two cases apart: no id means that nothing matches the text, while an id
    // without a device means that the endpoint exists but is not listed for this class.
    if (!*id) return std::nullopt;
    for (auto const& d : DeviceInformation::FindAllAsync(cls).get())
        if (d.Id().find(u"#" + **id + u"#") != std::u16string::npos) return d;
    return std::nullopt;
}

std::string db(double level) {
    char text[32];
    // Silence is handled apart because the logarithm of 0 has no finite value. A level of 0.5
    // gives 20 * log10(0.5), printed as -6.0 dBFS.
    if (level <= 0) return "-inf dBFS";
    std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(level));
    return text;
}

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// A file by host path, for the graph's file nodes (Windows path text of the host path).
StorageFile file_at(const std::filesystem::path& path, bool create) {
    // The parent folder is needed for creating, and a bare file name has none until it is made
    // absolute.
    const auto absolute = std::filesystem::absolute(path);
    if (!create) return StorageFile::GetFileFromPathAsync(win32::to_windows_path(absolute)).get();
    auto folder = StorageFolder::GetFolderFromPathAsync(win32::to_windows_path(absolute.parent_path())).get();
    // An existing file of that name is replaced.
    return folder.CreateFileAsync(win32::utf8_to_utf16(absolute.filename().string()), CreationCollisionOption::ReplaceExisting).get();
}

int record(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    double seconds = 5;
    if (args.size() == 5 && args[3] == "--seconds") {
        try {
            seconds = std::stod(args[4]);
        } catch (...) {
            // A value outside the range sends unreadable text into the same usage error as a bad
            // number; the negated test below also refuses NaN.
            seconds = -1;
        }
        if (!(seconds > 0 && seconds <= 3600)) {
            err << kMediaHelp;
            return sim::kUsageError;
        }
    } else if (args.size() != 3) {
        err << kMediaHelp;
        return sim::kUsageError;
    }
    std::optional<std::u16string> id;
    const auto device = device_of(args[1], DeviceClass::AudioCapture, &id);
    if (!id) {
        err << "soundry-sim media: no endpoint " << args[1] << "\n";
        return 1;
    }
    auto created = AudioGraph::CreateAsync(AudioGraphSettings(winrt::Windows::Media::Render::AudioRenderCategory::Media)).get();
    if (created.Status() != AudioGraphCreationStatus::Success) {
        err << "soundry-sim media: the audio graph failed: " << status_name(created.Status()) << "\n";
        return 1;
    }
    AudioGraph graph = created.Graph();
    // Without a listed device a result with DeviceNotAvailable is made up, so that an inactive
    // endpoint is reported by the same check as a failure of the real call.
    auto input = device ? graph.CreateDeviceInputNodeAsync(winrt::Windows::Media::Capture::MediaCategory::Other,
                                                           graph.EncodingProperties(), *device)
                              .get()
                        : CreateAudioDeviceInputNodeResult(AudioDeviceNodeCreationStatus::DeviceNotAvailable, nullptr);
    if (input.Status() != AudioDeviceNodeCreationStatus::Success) {
        err << "soundry-sim media: the microphone node failed: " << status_name(input.Status()) << "\n";
        graph.Close();
        return 1;
    }
    // The file is created after the microphone node has succeeded, so a refused microphone does
    // not cost the user an existing recording.
    const auto file = file_at(args[2], true);
    auto output = graph.CreateFileOutputNodeAsync(
                           file, winrt::Windows::Media::MediaProperties::MediaEncodingProfile::CreateWav(
                                     winrt::Windows::Media::MediaProperties::AudioEncodingQuality::High))
                      .get();
    if (output.Status() != AudioFileNodeCreationStatus::Success) {
        err << "soundry-sim media: the file node failed: " << status_name(output.Status()) << "\n";
        graph.Close();
        return 1;
    }
    input.DeviceInputNode().AddOutgoingConnection(output.FileOutputNode());
    // The file takes S seconds of the endpoint's periods: its node stops at the quantum after
    // them, however late this thread gets to stop the graph.
    const auto quanta = static_cast<std::uint64_t>(std::llround(seconds * 48000 / graph.SamplesPerQuantum()));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Atomic because the graph's callback may set it on another thread while this one waits.
    std::atomic<bool> failed = false;
    // Sets the same event as the normal end, since the wait below has no timeout; the flag tells
    // the two apart afterwards.
    graph.UnrecoverableErrorOccurred([&](auto const&, auto const&) {
        failed = true;
        SetEvent(done);
    });
    graph.QuantumStarted([&, node = output.FileOutputNode()](AudioGraph const& g, auto const&) {
        // The test for equality lets the stop happen at one quantum, not again at each later one.
        // The file node is stopped here in the callback, so the length of the recording does not
        // depend on when the waiting thread wakes.
        if (g.CompletedQuantumCount() != quanta) return;
        node.Stop();
        SetEvent(done);
    });
    graph.Start();
    WaitForSingleObject(done, INFINITE);
    graph.Stop();
    // Finalizing completes the file and has to come before it is read back. It also runs after a
    // device error, so that graph and handle are released on one path before the failure is
    // reported.
    const auto reason = output.FileOutputNode().FinalizeAsync().get();
    graph.Close();
    CloseHandle(done);
    if (failed) {
        err << "soundry-sim media: the endpoint went away while recording\n";
        return 1;
    }
    // The figures come from the file on disk rather than from the graph, so an unreadable result
    // is noticed as well.
    engine::WavFile wav;
    if (reason != winrt::Windows::Media::Transcoding::TranscodeFailureReason::None ||
        FAILED(engine::read_wav(*win32::to_host_path(file.Path()), &wav))) {
        err << "soundry-sim media: the file could not be finished\n";
        return 1;
    }
    // A frame is one sample for each channel: 16-bit stereo takes 4 bytes, so 960000 bytes are
    // 240000 frames, or 5 s at 48 kHz.
    const std::size_t frames = wav.data.size() / wav.format.block_align();
    std::vector<float> samples(frames * wav.format.channels);
    engine::decode(wav.data.data(), wav.format, frames, samples.data());
    // Peak and RMS run over the samples of all channels together. Samples of 0.5 and -0.5 give a
    // peak of 0.5, an energy of 0.5 and an RMS of sqrt(0.5 / 2) = 0.5.
    double peak = 0, energy = 0;
    for (float s : samples) {
        peak = std::max(peak, double(std::fabs(s)));
        energy += double(s) * s;
    }
    // A file without samples would divide by zero, so its RMS is set to 0 and prints as -inf dBFS.
    const double rms = samples.empty() ? 0 : std::sqrt(energy / double(samples.size()));
    out << "recorded " << args[2] << ": " << fixed(double(frames) / wav.format.rate, 2) << " s, " << wav.format.rate
        << " Hz, " << wav.format.bits << "-bit, " << wav.format.channels << " channels, peak " << db(peak) << ", RMS "
        << db(rms) << "\n";
    return 0;
}

int play(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 && args.size() != 3) {
        err << kMediaHelp;
        return sim::kUsageError;
    }
    AudioGraphSettings settings(winrt::Windows::Media::Render::AudioRenderCategory::Media);
    if (args.size() == 3) {
        std::optional<std::u16string> id;
        const auto device = device_of(args[2], DeviceClass::AudioRender, &id);
        // Unlike record, an unknown endpoint and an inactive one get the same message here.
        if (!device) {
            err << "soundry-sim media: no active render endpoint " << args[2] << "\n";
            return 1;
        }
        // The render device is part of the graph's settings, so it must be chosen before the graph
        // is created; left unset, the default endpoint is used.
        settings.PrimaryRenderDevice(*device);
    }
    auto created = AudioGraph::CreateAsync(settings).get();
    if (created.Status() != AudioGraphCreationStatus::Success) {
        err << "soundry-sim media: the audio graph failed: " << status_name(created.Status()) << "\n";
        return 1;
    }
    AudioGraph graph = created.Graph();
    // Starts as a null handle because the real one is assigned inside the try block and used after
    // it.
    StorageFile file{nullptr};
    try {
        file = file_at(args[1], false);
    } catch (winrt::hresult_error const&) {
        err << "soundry-sim media: no file " << args[1] << "\n";
        graph.Close();
        return 1;
    }
    auto input = graph.CreateFileInputNodeAsync(file).get();
    auto output = graph.CreateDeviceOutputNodeAsync().get();
    // Both nodes are created before either is checked; if both failed, the message names the file
    // node.
    if (input.Status() != AudioFileNodeCreationStatus::Success || output.Status() != AudioDeviceNodeCreationStatus::Success) {
        err << "soundry-sim media: "
            << (input.Status() != AudioFileNodeCreationStatus::Success ? std::string("the file node failed: ") + status_name(input.Status())
                                                                       : std::string("the speaker node failed: ") + status_name(output.Status()))
            << "\n";
        graph.Close();
        return 1;
    }
    auto node = input.FileInputNode();
    node.AddOutgoingConnection(output.DeviceOutputNode());
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Handlers are attached before the graph starts, so even a very short file cannot complete
    // unnoticed.
    node.FileCompleted([&](auto const&, auto const&) { SetEvent(done); });
    // Losing the device must end the wait too, because the file might then never complete.
    graph.UnrecoverableErrorOccurred([&](auto const&, auto const&) { SetEvent(done); });
    graph.Start();
    WaitForSingleObject(done, INFINITE);
    Sleep(30);  // what the render client still holds plays out
    graph.Stop();
    graph.Close();
    CloseHandle(done);
    // This is the length of the file as its node reports it, not the time that passed while
    // playing.
    const double duration = std::chrono::duration<double>(node.Duration()).count();
    // The name is taken from the output node, so it also shows which endpoint was used when none
    // was given.
    out << "played " << args[1] << ": " << fixed(duration, 2) << " s into " << winrt::to_string(output.DeviceOutputNode().Device().Name())
        << "\n";
    return 0;
}

int run_media(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // The check for empty arguments comes first because args[0] does not exist without them. The
    // subcommands receive the whole list, so their own arguments start at index 1.
    if (!args.empty() && args[0] == "record") return record(args, out, err);
    if (!args.empty() && args[0] == "play") return play(args, out, err);
    err << kMediaHelp;
    return sim::kUsageError;
}

}  // namespace

SOUNDRY_SIM_COMMAND(media, {"media", "record an endpoint into a WAV file, play a WAV file", kMediaHelp, &run_media});
