// The relay driver's stand-in: its two virtual endpoints, its wave device and the meeting app
// that streams on the virtual endpoints.
//
// Endpoints (soundry-sim relay install): "スピーカー (Marlow Audio Relay)" (render) and
// "マイク (Marlow Audio Relay)" (capture), with volume, mute and the engine's audio clients.
//
// The wave device (RelayDriver) publishes two KSCATEGORY_AUDIO interfaces, "WaveMicIn" and
// "WaveSpeaker", on a device whose service is "MaRelay". A handle opened on an interface path, or
// on the path up to the reference followed by "\VADrv\WaveMicIn" / "\VADrv\WaveSpeaker", serves
// that side. Requests (common/outside_devices.h):
//   WAIT_FORMAT   pends until the app runs its stream on the side, then gives its 40-byte format
//   TRANSFER      microphone: takes one period of the client's sound (input); speaker: fills
//                 one period of the app's sound (output). Whole frames, at most one second. A
//                 side's transfers complete one after another at the app's pace: nAvgBytesPerSec
//                 on the platform clock, counted from the side's first transfer. A period that
//                 comes due with no transfer pending is starved: the app records silence (and
//                 the speaker's sound of that period is lost). The client has a period to answer
//                 the completions it is handed: periods that came due while the relay's own
//                 thread woke late are taken from the client's next transfers at once.
//   SET_FEEDBACK  -1, 0 or +1 (any other value or size: an error); recorded per side; with a
//                 drift of D ppm the side runs at (1 + (D + f * |D|) / 10^6) times the rate, so
//                 that -1 (slower) or +1 (faster) takes a drift back out
// Errors: STATUS_INVALID_PARAMETER for bad sizes or values, STATUS_INVALID_DEVICE_REQUEST for
// unknown codes, STATUS_DEVICE_NOT_READY for transfers while the app is not streaming. Pending
// requests complete with STATUS_CANCELLED when their handle closes; when the app stops, its
// pending transfers fail with STATUS_DEVICE_NOT_READY and WAIT_FORMAT pends again.
//
// The app (start_app) plays its far-end sound into the virtual speaker and records the virtual
// microphone, at the virtual endpoints' volume and mute. Playing and recording begin together
// once a client has served both sides (its first transfers): from then on the speaker side
// gives the far-end sound from its first frame (silence after its end) and the microphone side
// is recorded. The endpoints' volume and mute are read by a thread of their own whenever the
// machine's registry changes (the pacing thread never waits for the registry): a change applies
// from the periods completed after it has been read; refresh_volumes() reads them at once.
#pragma once

#include <mmdeviceapi.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine_format.h"
#include "audio/volume.h"
#include "sim/command.h"
#include "win32/clock.h"
#include "win32/device_server.h"

namespace sim {

// The relay's endpoints (GUIDs fixed).
std::u16string relay_endpoint_id(EDataFlow flow);
HRESULT install_relay_endpoints();
HRESULT uninstall_relay_endpoints();

class RelayDriver : public win32::device::Device, public std::enable_shared_from_this<RelayDriver> {
public:
    enum Side { kMic = 0, kSpeaker = 1 };

    struct Stats {
        std::uint64_t frames[2] = {};   // frames moved since playing began
        std::uint64_t starved[2] = {};  // periods starved since playing began
        int feedback[2] = {};           // the last feedback value
        std::uint64_t feedbacks[2] = {};
        double rate[2] = {};            // bytes per second now
    };

    RelayDriver();
    ~RelayDriver() override;

    // Publishes the wave device; false (last error set) when it cannot.
    bool publish();
    void withdraw();

    // The app starts its streams in `format`, playing `far` (frames in that format); stop ends
    // them. drift_ppm: the app's clock against the platform clock. record_frames: the length the
    // recording is expected to reach, made room for at once (the device's thread then records
    // without moving it).
    void start_app(const win32::audio::engine::SampleFormat& format, std::vector<std::uint8_t> far, bool record,
                   int drift_ppm, std::size_t record_frames = 0);
    void stop_app();

    // Whether playing and recording have begun; waits up to `deadline` (platform clock).
    bool wait_began(win32::clock::Nanos deadline);
    bool began() const;
    // Once begun: the platform-clock time of the recording's first frame (its period's start).
    win32::clock::Nanos recording_began() const;
    Stats stats() const;
    // The recording so far (the app's format).
    std::vector<std::uint8_t> recording() const;
    // Where the recording holds the silence of starved microphone periods: first frame and
    // frames of each stretch, in order (adjacent periods make one stretch).
    struct Stretch {
        std::uint64_t first = 0, frames = 0;
    };
    std::vector<Stretch> starved_stretches() const;
    // Reads the virtual endpoints' volume and mute now; returns once they apply.
    void refresh_volumes();

    // win32::device::Device
    NTSTATUS on_open(const win32::device::OpenInfo& info) override;
    void on_request(const win32::device::RequestPtr& request) override;
    void on_cancelled(const win32::device::RequestPtr& request) override;
    void on_close(std::uint64_t file_id) override;

private:
    struct SideState;
    struct Completion {
        win32::device::RequestPtr request;
        NTSTATUS status;
        std::size_t information;
    };
    static void deliver(std::vector<Completion>& done);
    void pace();
    void complete_locked(SideState& side, Side which, const win32::device::RequestPtr& request);
    void advance_locked(Side which, win32::clock::Nanos now, win32::clock::Nanos& next, std::vector<Completion>& done);
    double rate_locked(Side which) const;
    // When the side's byte position `pos` comes due (platform clock).
    win32::clock::Nanos due_locked(Side which, std::uint64_t pos) const;
    void watch_volumes();

    mutable std::mutex lock_;
    win32::clock::Condition wake_;
    win32::clock::Condition began_cv_;
    std::unique_ptr<SideState> sides_[2];
    std::map<std::uint64_t, Side> files_;
    bool running_ = false;
    bool quit_ = false;
    bool dirty_ = false;  // new work for the pacing thread
    bool began_ = false;
    win32::clock::Nanos recording_began_{};
    bool record_ = false;
    int drift_ppm_ = 0;
    win32::audio::engine::SampleFormat format_{};
    std::vector<std::uint8_t> far_;
    std::size_t far_pos_ = 0;
    std::vector<std::uint8_t> recording_;
    std::vector<Stretch> starved_stretches_;
    std::unique_ptr<win32::device::Publication> publication_;
    std::thread thread_;

    // The endpoints' volume as last read (none: the endpoint is not there, the sound passes).
    std::mutex read_lock_;  // one read at a time, so that the last one stored is the latest
    mutable std::mutex volume_lock_;
    std::optional<win32::audio::VolumeState> volumes_[2];
    HANDLE volume_quit_ = nullptr;
    std::thread volume_thread_;
};

}  // namespace sim

namespace sim {

// soundry-sim meeting [--format RATE/BITS/CH] [--play FAR.wav] [--record OUT.wav] [--seconds S]
//                     [--wait S] [--drift PPM]
// Runs the relay's wave device, the echo-cancel filter's control device and the meeting app
// until the app has streamed S seconds (see kMeetingHelp). Exit code 0, 1 when no client served
// the relay in time or a device cannot be published, 2 for a usage error or a bad WAV file.
int run_meeting(const Arguments& args, std::ostream& out, std::ostream& err);
extern const char* const kMeetingHelp;

// soundry-sim relay install|uninstall
int run_relay(const Arguments& args, std::ostream& out, std::ostream& err);
extern const char* const kRelayHelp;

}  // namespace sim
