// Encoding properties and profiles, audio-only media capture and the endpoint volume.
#include <endpointvolume.h>

#include "endpoints.h"
#include "now.h"
#include "winrt/media.h"

namespace winrt::Windows::Media::MediaProperties {

// Describes audio formats and encoding profiles, and opens an audio-only capture whose endpoint
// volume can be read and set. The profiles start from fixed PCM formats chosen by quality, and the
// compressed ones replace subtype, bit depth and bitrate. A capture records just an endpoint id:
// InitializeAsync must succeed before AudioDeviceController is asked for, and Close ends both for
// good. The controller works from that id and activates the endpoint's volume object anew for each
// call, so it keeps no COM pointer between calls.
AudioEncodingProperties AudioEncodingProperties::CreatePcm(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bits) {
    AudioEncodingProperties p;
    p.subtype_ = u"PCM";
    p.rate_ = sample_rate;
    p.channels_ = channels;
    p.bits_ = bits;
    // Uncompressed bitrate in bits per second: 48000 * 2 * 16 = 1536000.
    p.bitrate_ = sample_rate * channels * bits;
    return p;
}

// Goes through CreatePcm so that the bitrate follows from 32-bit samples: 48000 * 2 * 32 =
// 3072000.
AudioEncodingProperties AudioEncodingProperties::CreateFloat(std::uint32_t sample_rate, std::uint32_t channels) {
    AudioEncodingProperties p = CreatePcm(sample_rate, channels, 32);
    p.subtype_ = u"Float";
    return p;
}

MediaEncodingProfile MediaEncodingProfile::CreateWav(AudioEncodingQuality quality) {
    MediaEncodingProfile p;
    p.container_ = u"WAVE";
    switch (quality) {
        case AudioEncodingQuality::Medium: p.audio_ = AudioEncodingProperties::CreatePcm(44100, 2, 16); break;
        case AudioEncodingQuality::Low: p.audio_ = AudioEncodingProperties::CreatePcm(16000, 1, 16); break;
        // Qualities other than Medium and Low end up here.
        default: p.audio_ = AudioEncodingProperties::CreatePcm(48000, 2, 16); break;
    }
    return p;
}

namespace {

// Borrows sample rate and channel count from the WAV profile of the same quality, then overrides
// what differs for a compressed stream. Medium gives 44100 Hz stereo with bit depth 0 and 128000
// bits per second in place of the PCM product 1411200.
MediaEncodingProfile compressed(hstring subtype, AudioEncodingQuality quality) {
    MediaEncodingProfile p = MediaEncodingProfile::CreateWav(quality);
    AudioEncodingProperties audio = p.Audio();
    audio.Subtype(std::move(subtype));
    audio.BitsPerSample(0);
    audio.Bitrate(quality == AudioEncodingQuality::Low ? 64000 : quality == AudioEncodingQuality::Medium ? 128000 : 192000);
    p.Audio(audio);
    return p;
}

}  // namespace

MediaEncodingProfile MediaEncodingProfile::CreateMp3(AudioEncodingQuality quality) {
    MediaEncodingProfile p = compressed(u"MP3", quality);
    // Replaces the WAVE container left over from the profile that compressed() started from.
    p.container_ = u"MP3";
    return p;
}

MediaEncodingProfile MediaEncodingProfile::CreateWma(AudioEncodingQuality quality) {
    MediaEncodingProfile p = compressed(u"WMA8", quality);
    p.container_ = u"ASF";
    return p;
}

}  // namespace winrt::Windows::Media::MediaProperties

namespace winrt::impl {

// State shared through MediaCapture's core pointer, guarded by `lock`. An empty endpoint means not
// initialised; `closed` goes from false to true and is not set back.
class CaptureCore {
public:
    std::mutex lock;
    std::optional<std::u16string> endpoint;  // once initialised
    bool closed = false;
};

namespace {

// Used both for a request that includes video and for an audio device that is absent or inactive,
// so only the message tells the two apart.
constexpr HRESULT kNoCaptureDevices = static_cast<HRESULT>(0xC00DABE0L);

// Runs `f` on the endpoint's volume object.
template <class F>
auto with_volume(std::u16string const& endpoint, F&& f) {
    IAudioEndpointVolume* volume = nullptr;
    if (HRESULT hr = activate_endpoint(endpoint, IID_IAudioEndpointVolume, reinterpret_cast<void**>(&volume)); FAILED(hr))
        throw hresult_error(hr, u"The endpoint's volume is not available.");
    // Releases the volume object when `f` returns and also when it throws, which check() does
    // inside the callers' lambdas.
    struct Release {
        IAudioEndpointVolume* v;
        ~Release() { v->Release(); }
    } guard{volume};
    return f(volume);
}

void check(HRESULT hr) {
    // Success codes other than S_OK pass, such as the S_FALSE that SetMute gives when the mute
    // state was already as asked.
    if (FAILED(hr)) throw hresult_error(hr, u"The endpoint's volume call failed.");
}

}  // namespace
}  // namespace winrt::impl

namespace winrt::Windows::Media::Devices {

float AudioDeviceController::VolumePercent() const {
    return impl::with_volume(endpoint_id_, [](IAudioEndpointVolume* v) {
        float level = 0;
        impl::check(v->GetMasterVolumeLevelScalar(&level));
        // The endpoint's scalar runs from 0.0 to 1.0, so 0.25 is reported as 25.
        return level * 100.0f;
    });
}

void AudioDeviceController::VolumePercent(float percent) const {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(percent >= 0.0f && percent <= 100.0f)) throw hresult_invalid_argument(u"The volume is a percentage from 0 to 100.");
    impl::with_volume(endpoint_id_, [&](IAudioEndpointVolume* v) { impl::check(v->SetMasterVolumeLevelScalar(percent / 100.0f, nullptr)); });
}

bool AudioDeviceController::Muted() const {
    return impl::with_volume(endpoint_id_, [](IAudioEndpointVolume* v) {
        BOOL muted = FALSE;
        impl::check(v->GetMute(&muted));
        return muted != FALSE;
    });
}

void AudioDeviceController::Muted(bool muted) const {
    impl::with_volume(endpoint_id_, [&](IAudioEndpointVolume* v) { impl::check(v->SetMute(muted ? TRUE : FALSE, nullptr)); });
}

}  // namespace winrt::Windows::Media::Devices

namespace winrt::Windows::Media::Capture {

MediaCapture::MediaCapture() : core_(std::make_shared<impl::CaptureCore>()) {}

Foundation::IAsyncAction MediaCapture::InitializeAsync() { return InitializeAsync(MediaCaptureInitializationSettings()); }

// The checks run in a fixed order: closed, already initialised, mode, device, then microphone
// consent. The lock is held throughout, so a concurrent Close waits and then clears the endpoint.
Foundation::IAsyncAction MediaCapture::InitializeAsync(MediaCaptureInitializationSettings const& settings) {
    return impl::run_action_now([&] {
        std::lock_guard lock(core_->lock);
        if (core_->closed) throw hresult_closed();
        if (core_->endpoint) throw hresult_illegal_method_call(u"The capture is initialised already.");
        if (settings.StreamingCaptureMode() != StreamingCaptureMode::Audio)
            throw hresult_error(impl::kNoCaptureDevices, u"No video capture device is present.");
        std::optional<std::u16string> endpoint;
        if (!settings.AudioDeviceId().empty()) {
            const auto parsed = impl::endpoint_of(settings.AudioDeviceId());
            // An id that does not parse, or that names a render endpoint, leaves `endpoint` empty
            // and ends in the same error as a missing device.
            if (parsed && parsed->first == eCapture) endpoint = parsed->second;
        } else {
            endpoint = impl::default_endpoint(eCapture, eConsole);
        }
        const auto found = endpoint ? impl::find_endpoint(*endpoint) : std::nullopt;
        // find_endpoint also returns endpoints that are disabled or unplugged, so the state has to
        // be tested here.
        if (!found || found->state != DEVICE_STATE_ACTIVE)
            throw hresult_error(impl::kNoCaptureDevices, u"The audio capture device is not available.");
        if (impl::microphone_status() != winrt::Windows::Devices::Enumeration::DeviceAccessStatus::Allowed)
            throw hresult_access_denied(u"Access to the microphone is denied.");
        // Stored last, so a failed attempt leaves the capture uninitialised and it can be tried
        // again.
        core_->endpoint = endpoint;
    });
}

Devices::AudioDeviceController MediaCapture::AudioDeviceController() const {
    std::lock_guard lock(core_->lock);
    if (core_->closed) throw hresult_closed();
    if (!core_->endpoint) throw hresult_illegal_method_call(u"The capture is not initialised.");
    return Devices::AudioDeviceController(*core_->endpoint);
}

// May be called repeatedly. Afterwards both InitializeAsync and AudioDeviceController throw the
// closed error.
void MediaCapture::Close() {
    std::lock_guard lock(core_->lock);
    core_->closed = true;
    core_->endpoint.reset();
}

}  // namespace winrt::Windows::Media::Capture
