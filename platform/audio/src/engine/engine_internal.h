// Inside the engine: the sink mixer and the stream that paces one client.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture_filter.h"
#include "audio/engine.h"
#include "audio/engine_format.h"
#include "win32/clock.h"

namespace win32::audio::engine {

// The files of an endpoint's sink. A stream that writes or reads the sink every period names
// them once and keeps them while the machine root stays the same.
class SinkFiles {
public:
    SinkFiles() = default;
    explicit SinkFiles(const GUID& endpoint);
    // Names the files again when the machine root may have changed since they were named.
    void follow_root();
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& lock() const { return lock_; }
    const std::filesystem::path& wav() const { return wav_; }

private:
    void name();
    GUID endpoint_{};
    unsigned generation_ = 0;
    std::filesystem::path dir_, lock_, wav_;
};

// Adds interleaved float frames into the endpoint's sink at the frame that `when` (wall-clock
// nanoseconds since the Unix epoch) names, under the sink's lock, so streams of every process
// mix. A missing or foreign sink starts afresh with its epoch at `when`.
HRESULT mix_into_sink(const GUID& endpoint, unsigned channels, std::int64_t when, const float* frames,
                      std::size_t count);
// The same with the sink's files named beforehand and `scratch` for the frames being added to
// (it keeps its capacity from one write to the next).
HRESULT mix_into_sink(SinkFiles& files, unsigned channels, std::int64_t when, const float* frames, std::size_t count,
                      std::vector<float>& scratch);
// read_sink_frames (audio/engine.h) with the sink's files named beforehand; with no sink the
// silence has `silence_channels`. `samples` keeps its capacity from one read to the next.
HRESULT read_sink_frames(SinkFiles& files, unsigned silence_channels, std::int64_t when, std::int64_t offset,
                         std::size_t count, std::vector<float>* samples, unsigned* channels);

// One client stream on one endpoint: its buffer, its conversion to and from the mix format, and
// the thread that runs one engine period per 10 ms of the platform clock while started.
class Stream {
public:
    Stream(const GUID& endpoint, EDataFlow flow, const SampleFormat& client, std::size_t buffer_frames);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    HRESULT open();  // reads the endpoint's configuration and source
    const SampleFormat& client_format() const { return client_; }
    std::size_t buffer_frames() const { return buffer_frames_; }

    void set_event(HANDLE event);
    HANDLE event() const;
    bool running() const;
    void start();
    void stop();
    HRESULT reset();  // AUDCLNT_E_NOT_STOPPED while running, ..._BUFFER_OPERATION_PENDING while held

    UINT32 padding() const;

    // Render side.
    HRESULT render_get(UINT32 frames, BYTE** data);
    HRESULT render_release(UINT32 frames, DWORD flags);
    // Called at the start of each render period with the stream's lock held; it may queue data
    // with queue_render (waveOut feeds the stream this way).
    void set_render_feeder(std::function<void(Stream&)> feeder);
    // Appends frames (client format) while the lock is held (inside a feeder); returns the
    // frames taken (limited by the free space).
    std::size_t queue_render(const std::uint8_t* data, std::size_t frames);
    std::size_t render_free() const { return buffer_frames_ - render_frames_; }

    // Capture side.
    HRESULT capture_get(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position);
    HRESULT capture_release(UINT32 frames);
    UINT32 next_packet();

private:
    struct Packet {
        std::vector<std::uint8_t> data;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
    };
    // The packets waiting for the client, oldest first: a ring whose slots keep their buffers,
    // so that a steady stream queues its packets without allocating.
    class PacketQueue {
    public:
        // Makes room for `packets` packets of up to `bytes` each.
        void reserve(std::size_t packets, std::size_t bytes);
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        Packet& at(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
        Packet& front() { return at(0); }
        // The slot after the last packet (the ring grows when it is full); push_back() queues it.
        Packet& back_slot();
        void push_back() { ++count_; }
        void pop_front();
        // Drops the packet at `i`, the others keeping their order (and their buffers).
        void erase(std::size_t i);
        void clear() { head_ = count_ = 0; }

    private:
        std::vector<Packet> slots_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    void run();
    // With the lock held.
    bool holds_back() const;
    bool period_due() const;
    bool room_for_period() const;
    void await_due_periods(std::unique_lock<std::mutex>& lock);  // in a read under a virtual clock
    void render_period();
    void capture_period();
    void source_frames(float* out, std::size_t frames, bool* silent);

    const GUID endpoint_;
    const EDataFlow flow_;
    const SampleFormat client_;
    const std::size_t buffer_frames_;
    EndpointConfig config_;
    SampleFormat mix_;
    Resampler resampler_;

    mutable std::mutex lock_;
    win32::clock::Condition wake_;
    bool quit_ = false;
    bool running_ = false;
    HANDLE event_ = nullptr;
    win32::clock::Nanos origin_{};   // monotonic time of Start
    std::int64_t origin_wall_ = 0;   // wall-clock nanoseconds of Start
    std::int64_t periods_ = 0;       // periods run since Start

    // Render: queued client frames, the buffer handed out by GetBuffer.
    std::vector<std::uint8_t> render_queue_;
    std::size_t render_frames_ = 0;
    std::vector<std::uint8_t> render_out_;
    UINT32 render_held_ = 0;
    bool render_holding_ = false;
    std::function<void(Stream&)> feeder_;

    // The scratch buffers of the periods, sized at open (a steady stream does not allocate).
    std::vector<float> decoded_;     // render: the client's frames decoded
    std::vector<float> remixed_;     // the frames at the other side's channel count
    std::vector<float> converted_;   // render: a period for the sink; capture: frames for the client
    std::vector<float> sink_frames_; // render: the sink's frames being added to; capture: the speaker's
    std::vector<float> signal_;      // capture: the endpoint's signal of the period
    std::vector<float> far_end_;     // capture: the speaker's sound of the period, mono
    std::vector<float> speaker_mono_; // capture: the speaker's sound the room reaches, mono
    SinkFiles sink_;                 // render: the endpoint's; capture: the echo's speaker's
    unsigned speaker_channels_ = 2;  // the speaker's mix channels (for the silence before its sink exists)

    // Capture: packets waiting for the client, the endpoint signal.
    PacketQueue packets_;
    std::size_t packet_frames_ = 0;
    bool capture_holding_ = false;
    bool discontinuity_ = false;
    std::size_t period_frames_ = 0;  // the most frames a period hands the client
    UINT64 capture_position_ = 0;
    std::vector<float> file_;        // a file source at the mix format
    std::size_t file_pos_ = 0;
    std::string file_sound_;         // which sound a file source is; empty for other sources
    void place_file();
    std::uint64_t source_pos_ = 0;   // frames of tone produced
    std::uint32_t noise_state_ = 1;
    // Capture: the echo's room and the filter.
    void add_echo(float* signal, float* far_end);
    std::vector<float> room_;        // the echo's response, gain included
    std::int64_t echo_delay_ = 0;    // frames
    const SoundryCaptureFilterTable* filter_table_ = nullptr;
    void* filter_ = nullptr;         // opened and closed on the engine thread

    std::thread thread_;
};

}  // namespace win32::audio::engine
