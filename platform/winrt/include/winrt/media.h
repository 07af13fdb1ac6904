// Media of the Windows Runtime stand-in: encoding properties and profiles, audio graphs on the
// audio endpoints and WAV files, and audio-only media capture with the endpoint's volume.
//
// An audio graph mixes 32-bit float at 48 kHz with the channel count of its primary render
// endpoint (the default render endpoint when none is chosen; stereo without any), in quanta of
// 10 ms (480 frames) whatever quantum mode is asked for. Once started, the graph runs one
// quantum per 10 ms of the platform clock: a graph with a device input runs when its capture
// client delivers a period, a graph with a device output (and no input) when its render client
// asks for one, any other graph on the clock alone. Nodes:
//
//   device input   a Core Audio capture client on a capture endpoint: AccessDenied while the
//                  microphone switch denies, DeviceNotAvailable for an absent or inactive one
//   device output  a render client on the primary (else default) render endpoint
//   file input     a WAV file (PCM 16/24/32 or float, any rate and channels; converted to the
//                  graph's format when the node is made): empty or not WAV → InvalidFileType,
//                  missing → FileNotFound. After its end it is silent and raises FileCompleted.
//   file output    writes a RIFF/WAVE PCM file of the profile's format while the graph runs;
//                  FinalizeAsync completes its header. MP3 and WMA profiles: FormatNotSupported.
//
// The graph raises UnrecoverableErrorOccurred (AudioDeviceLost) on a platform thread when an
// endpoint of its device nodes goes away or stops being active, and stops running. After
// Close() every call fails with hresult_closed.
//
// Test hooks (win32/fault.h): "AudioGraph.CreateAsync", "AudioGraph.CreateDeviceInputNodeAsync",
// "AudioGraph.CreateDeviceOutputNodeAsync", "AudioGraph.CreateFileInputNodeAsync" and
// "AudioGraph.CreateFileOutputNodeAsync" give the status numbered by the injected code;
// "AudioFileOutputNode.FinalizeAsync" gives the TranscodeFailureReason numbered by it;
// "AudioFileOutputNode.FinalizeAsync.OnPool" finishes the file on a pool thread instead of at once.
//
// The WAV profile of High (and Auto) quality is 16-bit PCM, 48 kHz, stereo: the format of the
// recordings the settings app makes (such as "EnhanceAudioTrack.wav"), which the engine service
// reads. Medium is 16-bit, 44.1 kHz, stereo; Low 16-bit, 16 kHz, mono.
#pragma once

#include <memory>
#include <vector>

#include "winrt/devices.h"
#include "winrt/storage.h"

namespace winrt::impl {
class GraphCore;
class NodeCore;
class CaptureCore;
}  // namespace winrt::impl

namespace winrt::Windows::Media::MediaProperties {

enum class AudioEncodingQuality : std::int32_t { Auto = 0, High = 1, Medium = 2, Low = 3 };

class AudioEncodingProperties {
public:
    AudioEncodingProperties() = default;
    static AudioEncodingProperties CreatePcm(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bits);
    static AudioEncodingProperties CreateFloat(std::uint32_t sample_rate, std::uint32_t channels);

    hstring Subtype() const { return subtype_; }  // "PCM", "Float", "MP3", "WMA8"
    void Subtype(hstring value) { subtype_ = std::move(value); }
    std::uint32_t SampleRate() const noexcept { return rate_; }
    void SampleRate(std::uint32_t value) noexcept { rate_ = value; }
    std::uint32_t ChannelCount() const noexcept { return channels_; }
    void ChannelCount(std::uint32_t value) noexcept { channels_ = value; }
    std::uint32_t BitsPerSample() const noexcept { return bits_; }
    void BitsPerSample(std::uint32_t value) noexcept { bits_ = value; }
    std::uint32_t Bitrate() const noexcept { return bitrate_; }
    void Bitrate(std::uint32_t value) noexcept { bitrate_ = value; }

    bool operator==(AudioEncodingProperties const&) const = default;

private:
    hstring subtype_ = u"Float";
    std::uint32_t rate_ = 48000, channels_ = 2, bits_ = 32, bitrate_ = 48000 * 2 * 32;
};

class MediaEncodingProfile {
public:
    static MediaEncodingProfile CreateWav(AudioEncodingQuality quality);
    static MediaEncodingProfile CreateMp3(AudioEncodingQuality quality);
    static MediaEncodingProfile CreateWma(AudioEncodingQuality quality);
    AudioEncodingProperties Audio() const { return audio_; }
    void Audio(AudioEncodingProperties value) { audio_ = std::move(value); }
    hstring Container() const { return container_; }  // "WAVE", "MP3", "ASF"

private:
    AudioEncodingProperties audio_;
    hstring container_;
};

}  // namespace winrt::Windows::Media::MediaProperties

namespace winrt::Windows::Media::Render {
enum class AudioRenderCategory : std::int32_t {
    Other = 0, ForegroundOnlyMedia = 1, BackgroundCapableMedia = 2, Communications = 3, Alerts = 4,
    SoundEffects = 5, GameEffects = 6, GameMedia = 7, GameChat = 8, Speech = 9, Movie = 10, Media = 11,
};
}  // namespace winrt::Windows::Media::Render

namespace winrt::Windows::Media::Capture {
enum class MediaCategory : std::int32_t { Other = 0, Communications = 1, Media = 2, GameChat = 3, Speech = 4 };
}  // namespace winrt::Windows::Media::Capture

namespace winrt::Windows::Media::Transcoding {
enum class TranscodeFailureReason : std::int32_t { None = 0, Unknown = 1, InvalidProfile = 2, CodecNotFound = 3 };
}  // namespace winrt::Windows::Media::Transcoding

namespace winrt::Windows::Media::Audio {

enum class QuantumSizeSelectionMode : std::int32_t { SystemDefault = 0, LowestLatency = 1, ClosestToDesired = 2 };
enum class AudioGraphCreationStatus : std::int32_t {
    Success = 0, DeviceNotAvailable = 1, FormatNotSupported = 2, UnknownFailure = 3,
};
enum class AudioDeviceNodeCreationStatus : std::int32_t {
    Success = 0, DeviceNotAvailable = 1, FormatNotSupported = 2, UnknownFailure = 3, AccessDenied = 4,
};
enum class AudioFileNodeCreationStatus : std::int32_t {
    Success = 0, FileNotFound = 1, InvalidFileType = 2, FormatNotSupported = 3, UnknownFailure = 4,
};
enum class AudioGraphUnrecoverableError : std::int32_t {
    None = 0, AudioDeviceLost = 1, AudioSessionDisconnected = 2, UnknownFailure = 3,
};

class AudioGraphSettings {
public:
    explicit AudioGraphSettings(Render::AudioRenderCategory category) : category_(category) {}
    Render::AudioRenderCategory AudioRenderCategory() const noexcept { return category_; }
    void AudioRenderCategory(Render::AudioRenderCategory value) noexcept { category_ = value; }
    Audio::QuantumSizeSelectionMode QuantumSizeSelectionMode() const noexcept { return quantum_; }
    void QuantumSizeSelectionMode(Audio::QuantumSizeSelectionMode value) noexcept { quantum_ = value; }
    std::int32_t DesiredSamplesPerQuantum() const noexcept { return desired_; }
    void DesiredSamplesPerQuantum(std::int32_t value) noexcept { desired_ = value; }
    winrt::Windows::Devices::Enumeration::DeviceInformation PrimaryRenderDevice() const { return primary_; }
    void PrimaryRenderDevice(winrt::Windows::Devices::Enumeration::DeviceInformation value) { primary_ = std::move(value); }

private:
    Render::AudioRenderCategory category_;
    Audio::QuantumSizeSelectionMode quantum_ = Audio::QuantumSizeSelectionMode::SystemDefault;
    std::int32_t desired_ = 0;
    winrt::Windows::Devices::Enumeration::DeviceInformation primary_{nullptr};
};

// Any node of a graph.
class IAudioNode {
public:
    IAudioNode(std::nullptr_t) {}
    explicit IAudioNode(std::shared_ptr<impl::NodeCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    MediaProperties::AudioEncodingProperties EncodingProperties() const;
    double OutgoingGain() const;
    void OutgoingGain(double gain) const;
    void Start() const;   // a stopped node gives (or takes) nothing
    void Stop() const;
    void Reset() const;

    std::shared_ptr<impl::NodeCore> const& core() const noexcept { return core_; }
    friend bool operator==(IAudioNode const& a, IAudioNode const& b) { return a.core_ == b.core_; }

protected:
    std::shared_ptr<impl::NodeCore> core_;
};

// A node whose output can go to other nodes.
class IAudioInputNode : public IAudioNode {
public:
    using IAudioNode::IAudioNode;
    // Sends this node's output to `destination` (an output node of the same graph, else invalid
    // argument); a second connection to the same node is ignored.
    void AddOutgoingConnection(IAudioNode const& destination) const;
    void AddOutgoingConnection(IAudioNode const& destination, double gain) const;
    void RemoveOutgoingConnection(IAudioNode const& destination) const;
    std::vector<IAudioNode> OutgoingConnections() const;
};

class AudioDeviceInputNode : public IAudioInputNode {
public:
    using IAudioInputNode::IAudioInputNode;
    winrt::Windows::Devices::Enumeration::DeviceInformation Device() const;
};

class AudioDeviceOutputNode : public IAudioNode {
public:
    using IAudioNode::IAudioNode;
    winrt::Windows::Devices::Enumeration::DeviceInformation Device() const;
};

class AudioFileInputNode : public IAudioInputNode {
public:
    using IAudioInputNode::IAudioInputNode;
    Storage::StorageFile SourceFile() const;
    Foundation::TimeSpan Duration() const;
    Foundation::TimeSpan Position() const;
    event_token FileCompleted(std::function<void(AudioFileInputNode const&, Foundation::IInspectable const&)> handler) const;
    void FileCompleted(event_token token) const;
};

class AudioFileOutputNode : public IAudioNode {
public:
    using IAudioNode::IAudioNode;
    Storage::StorageFile File() const;
    MediaProperties::MediaEncodingProfile FileEncodingProfile() const;
    // Writes what is still buffered and completes the file's header; the node writes nothing
    // afterwards.
    Foundation::IAsyncOperation<Transcoding::TranscodeFailureReason> FinalizeAsync() const;
};

template <class Node, class S>
class CreateNodeResult {
public:
    CreateNodeResult(S status, Node node, HRESULT error = S_OK) : status_(status), node_(std::move(node)), error_(error) {}
    S Status() const noexcept { return status_; }
    HRESULT ExtendedError() const noexcept { return error_; }

protected:
    S status_;
    Node node_;
    HRESULT error_;
};

class CreateAudioDeviceInputNodeResult : public CreateNodeResult<AudioDeviceInputNode, AudioDeviceNodeCreationStatus> {
public:
    using CreateNodeResult::CreateNodeResult;
    AudioDeviceInputNode DeviceInputNode() const { return node_; }
};
class CreateAudioDeviceOutputNodeResult : public CreateNodeResult<AudioDeviceOutputNode, AudioDeviceNodeCreationStatus> {
public:
    using CreateNodeResult::CreateNodeResult;
    AudioDeviceOutputNode DeviceOutputNode() const { return node_; }
};
class CreateAudioFileInputNodeResult : public CreateNodeResult<AudioFileInputNode, AudioFileNodeCreationStatus> {
public:
    using CreateNodeResult::CreateNodeResult;
    AudioFileInputNode FileInputNode() const { return node_; }
};
class CreateAudioFileOutputNodeResult : public CreateNodeResult<AudioFileOutputNode, AudioFileNodeCreationStatus> {
public:
    using CreateNodeResult::CreateNodeResult;
    AudioFileOutputNode FileOutputNode() const { return node_; }
};

class AudioGraphUnrecoverableErrorOccurredEventArgs {
public:
    explicit AudioGraphUnrecoverableErrorOccurredEventArgs(AudioGraphUnrecoverableError error) : error_(error) {}
    AudioGraphUnrecoverableError Error() const noexcept { return error_; }

private:
    AudioGraphUnrecoverableError error_;
};

class CreateAudioGraphResult;

class AudioGraph {
public:
    AudioGraph(std::nullptr_t) {}
    explicit AudioGraph(std::shared_ptr<impl::GraphCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    static Foundation::IAsyncOperation<CreateAudioGraphResult> CreateAsync(AudioGraphSettings const& settings);

    MediaProperties::AudioEncodingProperties EncodingProperties() const;
    std::int32_t SamplesPerQuantum() const;
    std::uint64_t CompletedQuantumCount() const;
    winrt::Windows::Devices::Enumeration::DeviceInformation PrimaryRenderDevice() const;

    // Without a device: the default capture endpoint of the category's role.
    Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(Capture::MediaCategory category) const;
    Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(
        Capture::MediaCategory category, MediaProperties::AudioEncodingProperties const& properties) const;
    Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(
        Capture::MediaCategory category, MediaProperties::AudioEncodingProperties const& properties,
        winrt::Windows::Devices::Enumeration::DeviceInformation const& device) const;
    Foundation::IAsyncOperation<CreateAudioDeviceOutputNodeResult> CreateDeviceOutputNodeAsync() const;
    Foundation::IAsyncOperation<CreateAudioFileInputNodeResult> CreateFileInputNodeAsync(Storage::StorageFile const& file) const;
    Foundation::IAsyncOperation<CreateAudioFileOutputNodeResult> CreateFileOutputNodeAsync(Storage::StorageFile const& file) const;
    Foundation::IAsyncOperation<CreateAudioFileOutputNodeResult> CreateFileOutputNodeAsync(
        Storage::StorageFile const& file, MediaProperties::MediaEncodingProfile const& profile) const;

    void Start() const;
    void Stop() const;
    void ResetAllNodes() const;
    // Stops the graph and releases its endpoints and files (Dispose); later calls fail as closed.
    void Close() const;
    void Dispose() const { Close(); }

    event_token UnrecoverableErrorOccurred(
        std::function<void(AudioGraph const&, AudioGraphUnrecoverableErrorOccurredEventArgs const&)> handler) const;
    void UnrecoverableErrorOccurred(event_token token) const;
    // Raised on the thread that runs a quantum, before it runs (CompletedQuantumCount() counts
    // the quanta before it). A handler may start and stop nodes and read the count: a file output
    // node stopped there takes nothing of this quantum. It must not stop or close the graph.
    event_token QuantumStarted(std::function<void(AudioGraph const&, Foundation::IInspectable const&)> handler) const;
    void QuantumStarted(event_token token) const;

    std::shared_ptr<impl::GraphCore> const& core() const noexcept { return core_; }
    friend bool operator==(AudioGraph const& a, AudioGraph const& b) { return a.core_ == b.core_; }

private:
    std::shared_ptr<impl::GraphCore> core_;
};

class CreateAudioGraphResult {
public:
    CreateAudioGraphResult(AudioGraphCreationStatus status, AudioGraph graph, HRESULT error = S_OK)
        : status_(status), graph_(std::move(graph)), error_(error) {}
    AudioGraphCreationStatus Status() const noexcept { return status_; }
    AudioGraph Graph() const { return graph_; }
    HRESULT ExtendedError() const noexcept { return error_; }

private:
    AudioGraphCreationStatus status_;
    AudioGraph graph_;
    HRESULT error_;
};

}  // namespace winrt::Windows::Media::Audio

namespace winrt::Windows::Media::Devices {

// The volume of a capture endpoint, as a percentage of full scale (0 to 100).
class AudioDeviceController {
public:
    explicit AudioDeviceController(std::u16string endpoint_id) : endpoint_id_(std::move(endpoint_id)) {}
    float VolumePercent() const;
    void VolumePercent(float percent) const;  // outside 0..100: invalid argument
    bool Muted() const;
    void Muted(bool muted) const;

private:
    std::u16string endpoint_id_;
};

}  // namespace winrt::Windows::Media::Devices

namespace winrt::Windows::Media::Capture {

enum class StreamingCaptureMode : std::int32_t { AudioAndVideo = 0, Audio = 1, Video = 2 };

class MediaCaptureInitializationSettings {
public:
    Capture::StreamingCaptureMode StreamingCaptureMode() const noexcept { return mode_; }
    void StreamingCaptureMode(Capture::StreamingCaptureMode value) noexcept { mode_ = value; }
    hstring AudioDeviceId() const { return audio_device_id_; }
    void AudioDeviceId(hstring value) { audio_device_id_ = std::move(value); }

private:
    Capture::StreamingCaptureMode mode_ = Capture::StreamingCaptureMode::AudioAndVideo;
    hstring audio_device_id_;
};

// Audio-only capture: InitializeAsync takes the chosen (else the default) capture endpoint.
// It fails with access denied while the microphone switch denies, and with
// MF_E_NO_CAPTURE_DEVICES_AVAILABLE (0xC00DABE0) when no such active endpoint exists or video
// is asked for (this machine has no cameras).
class MediaCapture {
public:
    MediaCapture();
    Foundation::IAsyncAction InitializeAsync();
    Foundation::IAsyncAction InitializeAsync(MediaCaptureInitializationSettings const& settings);
    // The endpoint's controller; illegal method call before a successful initialisation.
    Devices::AudioDeviceController AudioDeviceController() const;
    void Close();

private:
    std::shared_ptr<impl::CaptureCore> core_;
};

}  // namespace winrt::Windows::Media::Capture
