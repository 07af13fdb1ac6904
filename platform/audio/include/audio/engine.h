// The simulated audio engine: one engine per endpoint, keyed by the endpoint identifier
// ("{0.0.0.00000000}.{guid}" render, "{0.0.1.00000000}.{guid}" capture).
//
// Every endpoint mixes at 48000 frames per second in 32-bit float; its channel count comes from
// its configuration. An endpoint's state on the machine is the folder audio/{guid}/ of the
// machine root (the endpoint GUID in braces, lower case):
//
//   endpoint.conf   one "key=value" per line ('#' starts a comment line); unknown keys are
//                   ignored, a bad value is an error of the reading call:
//                     flow=render                 render or capture (the waveOut list
//                                                 falls back to the render folders)
//                     channels=2                  1 to 8, default 2
//                     source=silence              capture signal (default silence), one of
//                            tone <hz> <amplitude>       a sine, amplitude 0..1 of full scale
//                            noise <amplitude> [seed]    white noise, uniform in +-amplitude
//                            file <wav> [loop]           a WAV file (PCM 16/24/32, float;
//                                                        any rate and channel count), played
//                                                        once then silence, or looped; a
//                                                        relative path is below the folder
//                     echo=<guid> <delay ms> <gain dB> <tail ms>
//                                                 (capture) the microphone also hears the render
//                                                 endpoint {guid}'s sink <delay ms> later through
//                                                 a fixed synthetic room: a decaying noise
//                                                 response of <tail ms> (0: a plain delay; fixed
//                                                 seed, unit energy), at <gain dB>
//                     filter=<path>               (capture) a capture filter module
//                                                 (audio/capture_filter.h) that every period
//                                                 passes through
//   sink.wav        what a render endpoint played: 48 kHz float, the endpoint's channels.
//                   Frame n is the sound at n / 48000 s after the sink's epoch; render
//                   streams of every process on the endpoint add into it.
//   sink.lock       the sink's lock (flock) and epoch (wall-clock nanoseconds, text).
//
// Pacing: each started stream runs one 10 ms period per 10 ms of the platform clock (virtual
// in tests) and signals its client's event after each period.
//
// A capture stream's period: the source, plus the echo, at the endpoint's volume and mute,
// through the filter, converted to the client's format. A microphone with an echo runs
// kEchoLag behind the wall clock: the period delivered at wall time T holds the sound of
// [T - kEchoLag - 10 ms, T - kEchoLag), so that every process's render streams have written
// the speaker frames it hears (a render stream writes each period when it ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mmreg.h>

#include "audio/core.h"

#include "win32/error.h"
#include "win32/types.h"

namespace win32::audio::engine {

inline constexpr DWORD kMixRate = 48000;
inline constexpr DWORD kPeriodFrames = 480;            // 10 ms at the mix rate
inline constexpr std::int64_t kPeriod100ns = 100000;   // 10 ms in REFERENCE_TIME units

// audio/{guid}/ below the machine root (not created). Identifiers are made and parsed by
// win32::audio::endpoint_id / parse_endpoint_id (audio/core.h).
std::filesystem::path endpoint_dir(const GUID& guid);

// ---- Configuration --------------------------------------------------------------------------
struct Source {
    enum class Kind { silence, tone, noise, file };
    Kind kind = Kind::silence;
    double frequency = 0;       // tone
    double amplitude = 0;       // tone, noise
    std::uint32_t seed = 1;     // noise
    std::filesystem::path file; // file
    bool loop = false;          // file
};
struct Echo {
    GUID speaker{};          // a render endpoint
    double delay_ms = 0;     // 0 to 1000
    double gain_db = 0;      // -120 to +20
    double tail_ms = kDefaultEchoTailMs;  // 0 to 500
    static constexpr double kDefaultEchoTailMs = 10;
};
inline constexpr std::chrono::milliseconds kEchoLag{20};
struct EndpointConfig {
    std::optional<EDataFlow> flow;
    unsigned channels = 2;
    Source source;
    std::optional<Echo> echo;
    std::filesystem::path filter;  // empty: none
};
// Reads endpoint.conf (defaults when absent). Error: ERROR_INVALID_DATA for a bad line.
HRESULT read_config(const GUID& guid, EndpointConfig* config);
// Writes endpoint.conf (creating the folder). Streams opened afterwards use it.
HRESULT write_config(const GUID& guid, const EndpointConfig& config);
// Parses one "source=" value ("tone 1000 0.5", ...); nullopt when malformed.
std::optional<Source> parse_source(std::string_view text);
std::string format_source(const Source& source);
// Parses one "echo=" value ("{guid} 5 -6 10"); nullopt when malformed or out of range.
std::optional<Echo> parse_echo(std::string_view text);
std::string format_echo(const Echo& echo);

// The synthetic room of an echo at 48 kHz: white noise (fixed seed) decaying by 60 dB over the
// tail, scaled to unit energy; a single 1 for a tail of 0.
std::vector<float> echo_response(double tail_ms);

// The endpoint's mix format: WAVE_FORMAT_EXTENSIBLE, IEEE float, 48 kHz, 32 bits, the
// configured channel count and its usual speaker mask.
WAVEFORMATEXTENSIBLE mix_format(const GUID& guid);

// ---- Volume and mute (set by the endpoint-volume object, read by every stream) ---------------
struct VolumeState {
    float scalar = 1.0f;
    bool mute = false;
};
void set_endpoint_volume(const GUID& guid, VolumeState state);
VolumeState endpoint_volume(const GUID& guid);

// ---- Audio clients --------------------------------------------------------------------------
// Creates the audio client of an endpoint for IMMDevice::Activate: riid IID_IAudioClient,
// IID_IAudioClient2 or IID_IAudioClient3. E_NOINTERFACE for other interfaces, E_INVALIDARG for
// an identifier that is not an endpoint's, E_POINTER for a null out pointer.
HRESULT activate_client(std::u16string_view endpoint_id, EDataFlow flow, REFIID riid, void** out);

// ---- The sink -------------------------------------------------------------------------------
// The sink's frames (interleaved float, mix channels); empty when nothing played yet.
HRESULT read_sink(const GUID& guid, std::vector<float>* samples, unsigned* channels);
// `count` frames of the sink from the frame that `when` (wall-clock nanoseconds since the Unix
// epoch, rounded to a frame as the render streams place their periods) names, moved by
// `offset` frames; frames the sink does not hold are silence. Channels: the sink's (the
// endpoint's mix channels when there is no sink yet).
HRESULT read_sink_frames(const GUID& guid, std::int64_t when, std::int64_t offset, std::size_t count,
                         std::vector<float>* samples, unsigned* channels);
// Removes the sink (the next stream starts a new one with a new epoch).
void clear_sink(const GUID& guid);

// ---- waveOut devices ------------------------------------------------------------------------
struct WaveOutDevice {
    std::u16string endpoint_id;  // a render endpoint
    std::u16string name;         // product name (waveOutGetDevCapsW keeps 31 characters)
};
// The endpoint half supplies the waveOut device list (device 0 = the default render endpoint
// first is the usual order). Until a provider is set (or with an empty function), the list is
// the folders of audio/ whose configuration says flow=render, in folder-name order, named by
// their GUID text.
void set_wave_out_devices(std::function<std::vector<WaveOutDevice>()> provider);
std::vector<WaveOutDevice> wave_out_devices();

}  // namespace win32::audio::engine
