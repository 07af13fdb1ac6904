// The engine's streams: pacing, the render path into the sink, the capture path from the
// endpoint's source.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

#include <audioclient.h>

#include "audio/engine_wav.h"
#include "engine_internal.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace win32::audio::engine {
namespace {

constexpr win32::clock::Nanos kPeriod = std::chrono::milliseconds(10);

SampleFormat mix_of(const EndpointConfig& config) {
    return SampleFormat{SampleFormat::Type::ieee_float, 32, config.channels, kMixRate};
}

void apply_volume(const GUID& endpoint, float* samples, std::size_t count, bool* silent) {
    const VolumeState volume = endpoint_volume(endpoint);
    if (volume.mute) {
        std::fill(samples, samples + count, 0.0f);
        *silent = true;
    } else if (volume.scalar != 1.0f) {
        const float gain = std::clamp(volume.scalar, 0.0f, 1.0f);
        for (std::size_t i = 0; i < count; ++i) samples[i] *= gain;
    }
}

// The table of a capture filter module, loaded once per process and kept loaded; null when the
// module cannot be loaded or is not a capture filter.
const SoundryCaptureFilterTable* load_filter(const std::filesystem::path& path) {
    static std::mutex lock;
    static auto* loaded = new std::map<std::filesystem::path, const SoundryCaptureFilterTable*>;
    std::lock_guard guard(lock);
    if (auto it = loaded->find(path); it != loaded->end()) return it->second;
    const SoundryCaptureFilterTable* table = nullptr;
    if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        auto entry = reinterpret_cast<SoundryCaptureFilterEntry>(::dlsym(module, kSoundryCaptureFilterEntry));
        table = entry ? entry() : nullptr;
        if (table && (table->version != kSoundryCaptureFilterVersion || !table->open || !table->process || !table->close))
            table = nullptr;
    }
    (*loaded)[path] = table;
    return table;
}

// Where each sound a microphone hears from a file stands: the wall-clock time its first frame
// was heard, by endpoint, file and samples (a file written anew is a new sound). The file plays
// as a live sound would: a stream opened later, such as a capture that restarts, hears it from
// where it has got to by now, not from its start again.
std::int64_t file_heard_from(const std::string& sound, std::int64_t now) {
    static std::mutex lock;
    static auto* heard = new std::map<std::string, std::int64_t>;
    std::lock_guard guard(lock);
    return heard->try_emplace(sound, now).first->second;
}

}  // namespace

Stream::Stream(const GUID& endpoint, EDataFlow flow, const SampleFormat& client, std::size_t buffer_frames)
    : endpoint_(endpoint), flow_(flow), client_(client), buffer_frames_(buffer_frames), resampler_(1, 1, 1) {}

Stream::~Stream() {
    {
        std::lock_guard lock(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

HRESULT Stream::open() {
    HRESULT hr = read_config(endpoint_, &config_);
    if (FAILED(hr)) return hr;
    mix_ = mix_of(config_);
    // The most client frames one period takes or gives (the resampler's remainder included).
    const std::size_t client_frames = (kPeriodFrames * client_.rate + mix_.rate - 1) / mix_.rate + 1;
    if (flow_ == eRender) {
        resampler_ = Resampler(client_.rate, mix_.rate, mix_.channels);
        render_queue_.reserve(buffer_frames_ * client_.block_align());
        decoded_.reserve(client_frames * client_.channels);
        remixed_.reserve(client_frames * mix_.channels);
        converted_.reserve(kPeriodFrames * mix_.channels);
        sink_frames_.reserve(kPeriodFrames * mix_.channels);
        sink_ = SinkFiles(endpoint_);
    } else {
        resampler_ = Resampler(mix_.rate, client_.rate, client_.channels);
        period_frames_ = client_frames;
        signal_.reserve(kPeriodFrames * mix_.channels);
        far_end_.reserve(kPeriodFrames);
        remixed_.reserve(kPeriodFrames * client_.channels);
        converted_.reserve(period_frames_ * client_.channels);
        // Room for a full buffer of the shortest packets a period gives (one frame short of the
        // period's share of the rate, at worst), and for the one the client holds.
        packets_.reserve(buffer_frames_ / std::max<std::size_t>(period_frames_ - 2, 1) + 2,
                         period_frames_ * client_.block_align());
        noise_state_ = config_.source.seed ? config_.source.seed : 1;
        if (config_.source.kind == Source::Kind::file) {
            std::filesystem::path path = config_.source.file;
            if (path.is_relative()) path = endpoint_dir(endpoint_) / path;
            WavFile file;
            hr = read_wav(path, &file);
            if (FAILED(hr)) return hr;
            file_ = frames_at(file, mix_.rate, mix_.channels);
            const std::string_view samples(reinterpret_cast<const char*>(file_.data()), file_.size() * sizeof(float));
            file_sound_.assign(reinterpret_cast<const char*>(&endpoint_), sizeof endpoint_);
            file_sound_ += std::to_string(std::hash<std::string_view>{}(samples)) + '|' +
                           std::filesystem::weakly_canonical(path).string();
        }
        if (config_.echo) {
            room_ = echo_response(config_.echo->tail_ms);
            const float gain = static_cast<float>(std::pow(10.0, config_.echo->gain_db / 20.0));
            for (float& h : room_) h *= gain;
            echo_delay_ = std::lround(config_.echo->delay_ms * kMixRate / 1000.0);
            sink_ = SinkFiles(config_.echo->speaker);
            speaker_channels_ = mix_format(config_.echo->speaker).Format.nChannels;
            const std::size_t reach = kPeriodFrames + static_cast<std::size_t>(echo_delay_) + room_.size() - 1;
            sink_frames_.reserve(reach * speaker_channels_);
            speaker_mono_.reserve(reach);
        }
        if (!config_.filter.empty()) filter_table_ = load_filter(config_.filter);
    }
    thread_ = std::thread([this] { run(); });
    return S_OK;
}

void Stream::set_event(HANDLE event) {
    std::lock_guard lock(lock_);
    event_ = event;
}

HANDLE Stream::event() const {
    std::lock_guard lock(lock_);
    return event_;
}

bool Stream::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

void Stream::start() {
    {
        std::lock_guard lock(lock_);
        running_ = true;
        origin_ = win32::clock::monotonic();
        origin_wall_ = win32::clock::system_time().count();
        periods_ = 0;
        if (!file_sound_.empty()) place_file();
    }
    wake_.notify_all();
}

// Puts a file source where the sound has got to at the time of Start.
void Stream::place_file() {
    const std::int64_t heard_from = file_heard_from(file_sound_, origin_wall_);
    const std::size_t total = file_.size() / mix_.channels;
    const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(origin_wall_ - heard_from, 0));
    const std::uint64_t frames = elapsed / 1000 * kMixRate / 1000000;  // microseconds, no overflow
    if (total == 0) {
        file_pos_ = 0;
    } else if (config_.source.loop) {
        file_pos_ = static_cast<std::size_t>(frames % total);
    } else {
        file_pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(frames, total));
    }
}

void Stream::stop() {
    {
        std::lock_guard lock(lock_);
        running_ = false;
    }
    wake_.notify_all();
}

HRESULT Stream::reset() {
    std::lock_guard lock(lock_);
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if (render_holding_ || capture_holding_) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    render_queue_.clear();
    render_frames_ = 0;
    packets_.clear();
    packet_frames_ = 0;
    capture_position_ = 0;
    resampler_.reset();
    return S_OK;
}

UINT32 Stream::padding() const {
    std::lock_guard lock(lock_);
    return static_cast<UINT32>(flow_ == eRender ? render_frames_ : packet_frames_);
}

// Under a virtual clock time moves in jumps, and a client gets to read only after the jump: a
// capture stream then loses nothing its client has not had the chance to take. It runs a due
// period only while its buffer has room for it (an empty buffer always has), and a read that
// finds the buffer empty waits until the engine thread has run the periods due by then. In real
// time a client that falls behind loses the oldest packets, as an endpoint's buffer does.
bool Stream::holds_back() const { return flow_ == eCapture && win32::clock::is_virtual(); }

bool Stream::period_due() const { return origin_ + kPeriod * (periods_ + 1) <= win32::clock::monotonic(); }

bool Stream::room_for_period() const { return packets_.empty() || packet_frames_ + period_frames_ <= buffer_frames_; }

void Stream::await_due_periods(std::unique_lock<std::mutex>& lock) {
    if (!holds_back() || !packets_.empty() || !running_ || !period_due()) return;
    wake_.notify_all();
    wake_.wait(lock, [&] { return quit_ || !running_ || !packets_.empty() || !period_due(); });
}

void Stream::run() {
    // The engine's periods are the endpoint's clock: they run in real time where they may.
    win32::run_in_real_time(win32::kMultimediaLevel);
    std::unique_lock lock(lock_);
    if (filter_table_) {
        const std::u16string id = endpoint_id(flow_, endpoint_);
        filter_ = filter_table_->open(id.c_str(), mix_.rate, mix_.channels);
    }
    while (!quit_) {
        if (!running_) {
            wake_.wait(lock, [&] { return quit_ || running_; });
            continue;
        }
        const auto due = origin_ + kPeriod * (periods_ + 1);
        if (win32::clock::monotonic() < due) {
            const auto origin = origin_;
            wake_.wait_until(lock, due, [&] {
                return quit_ || !running_ || origin_ != origin || win32::clock::monotonic() >= due;
            });
            continue;
        }
        if (holds_back() && !room_for_period()) {
            const auto origin = origin_;
            wake_.wait(lock, [&] { return quit_ || !running_ || origin_ != origin || room_for_period(); });
            continue;
        }
        // Every period that is due (several when the clock jumped).
        while (running_ && !quit_ && period_due() && (!holds_back() || room_for_period())) {
            if (flow_ == eRender) {
                render_period();
            } else {
                capture_period();
            }
            ++periods_;
            if (event_) SetEvent(event_);
        }
        if (holds_back()) wake_.notify_all();  // a read waiting for these periods
    }
    if (filter_) filter_table_->close(filter_);
    filter_ = nullptr;
}

// ---- Render -------------------------------------------------------------------------------
HRESULT Stream::render_get(UINT32 frames, BYTE** data) {
    std::lock_guard lock(lock_);
    if (render_holding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > buffer_frames_ - render_frames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
    render_out_.assign(static_cast<std::size_t>(frames) * client_.block_align(), 0);
    *data = frames ? render_out_.data() : nullptr;
    render_held_ = frames;
    render_holding_ = frames > 0;
    return S_OK;
}

HRESULT Stream::render_release(UINT32 frames, DWORD flags) {
    std::lock_guard lock(lock_);
    if (!render_holding_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    if (frames > render_held_) return AUDCLNT_E_INVALID_SIZE;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
        std::fill(render_out_.begin(), render_out_.begin() + frames * client_.block_align(), 0);
    render_holding_ = false;
    queue_render(render_out_.data(), frames);
    return S_OK;
}

void Stream::set_render_feeder(std::function<void(Stream&)> feeder) {
    std::lock_guard lock(lock_);
    feeder_ = std::move(feeder);
}

std::size_t Stream::queue_render(const std::uint8_t* data, std::size_t frames) {
    frames = std::min(frames, buffer_frames_ - render_frames_);
    render_queue_.insert(render_queue_.end(), data, data + frames * client_.block_align());
    render_frames_ += frames;
    return frames;
}

void Stream::render_period() {
    if (feeder_) feeder_(*this);
    if (render_frames_ == 0 && resampler_.available() == 0) return;  // nothing plays: the sink is not touched
    const std::size_t take = std::min(render_frames_, resampler_.input_needed(kPeriodFrames));
    if (take) {
        decoded_.resize(take * client_.channels);
        decode(render_queue_.data(), client_, take, decoded_.data());
        remixed_.resize(take * mix_.channels);
        remix(decoded_.data(), client_.channels, take, remixed_.data(), mix_.channels);
        resampler_.push(remixed_.data(), take);
        render_queue_.erase(render_queue_.begin(), render_queue_.begin() + static_cast<std::ptrdiff_t>(take * client_.block_align()));
        render_frames_ -= take;
    }
    std::vector<float>& out = converted_;
    out.assign(kPeriodFrames * mix_.channels, 0.0f);  // an underrun plays silence
    resampler_.pull(out.data(), kPeriodFrames);
    bool silent = false;
    apply_volume(endpoint_, out.data(), out.size(), &silent);
    const std::int64_t when = origin_wall_ + std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriod).count() * periods_;
    mix_into_sink(sink_, mix_.channels, when, out.data(), kPeriodFrames, sink_frames_);
}

// ---- Capture ------------------------------------------------------------------------------
void Stream::source_frames(float* out, std::size_t frames, bool* silent) {
    const Source& source = config_.source;
    const unsigned ch = mix_.channels;
    switch (source.kind) {
    case Source::Kind::silence:
        std::fill(out, out + frames * ch, 0.0f);
        *silent = true;
        break;
    case Source::Kind::tone:
        for (std::size_t f = 0; f < frames; ++f, ++source_pos_) {
            const double phase = std::fmod(static_cast<double>(source_pos_) * source.frequency / kMixRate, 1.0);
            const float v = static_cast<float>(source.amplitude * std::sin(2.0 * std::numbers::pi * phase));
            std::fill(out + f * ch, out + (f + 1) * ch, v);
        }
        break;
    case Source::Kind::noise:
        for (std::size_t i = 0; i < frames * ch; ++i) {
            noise_state_ ^= noise_state_ << 13;
            noise_state_ ^= noise_state_ >> 17;
            noise_state_ ^= noise_state_ << 5;
            const double u = static_cast<double>(noise_state_) / 4294967296.0 * 2.0 - 1.0;
            out[i] = static_cast<float>(source.amplitude * u);
        }
        break;
    case Source::Kind::file: {
        const std::size_t total = file_.size() / ch;
        std::size_t f = 0;
        while (f < frames && total) {
            if (file_pos_ >= total) {
                if (!source.loop) break;
                file_pos_ = 0;
            }
            const std::size_t n = std::min(frames - f, total - file_pos_);
            std::memcpy(out + f * ch, file_.data() + file_pos_ * ch, n * ch * sizeof(float));
            f += n;
            file_pos_ += n;
        }
        std::fill(out + f * ch, out + frames * ch, 0.0f);
        if (f == 0) *silent = true;  // the file has ended
        break;
    }
    }
}

// Adds the echo's speaker sound, heard through the room, to a period of the microphone, and
// gives the speaker's sound of the period itself (the far end, mono).
void Stream::add_echo(float* signal, float* far_end) {
    const std::int64_t when = origin_wall_ +
                              std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriod * periods_ - kEchoLag).count();
    const std::int64_t before = echo_delay_ + static_cast<std::int64_t>(room_.size()) - 1;
    std::vector<float>& speaker = sink_frames_;
    unsigned channels = 1;
    if (FAILED(read_sink_frames(sink_, speaker_channels_, when, -before, kPeriodFrames + static_cast<std::size_t>(before),
                                &speaker, &channels)))
        return;
    std::vector<float>& mono = speaker_mono_;
    mono.resize(speaker.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) sum += speaker[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    const std::size_t taps = room_.size();
    for (std::size_t n = 0; n < kPeriodFrames; ++n) {
        // mono[n + taps - 1 - k] is the speaker's sound delay + k frames before frame n.
        const float* x = mono.data() + n + taps - 1;
        float echo = 0;
        for (std::size_t k = 0; k < taps; ++k) echo += room_[k] * x[-static_cast<std::ptrdiff_t>(k)];
        for (unsigned c = 0; c < mix_.channels; ++c) signal[n * mix_.channels + c] += echo;
        far_end[n] = mono[n + static_cast<std::size_t>(before)];
    }
}

void Stream::capture_period() {
    std::vector<float>& signal = signal_;
    signal.resize(kPeriodFrames * mix_.channels);
    bool silent = false;
    source_frames(signal.data(), kPeriodFrames, &silent);
    std::vector<float>& far_end = far_end_;
    far_end.assign(kPeriodFrames, 0.0f);
    if (config_.echo) {
        add_echo(signal.data(), far_end.data());
        silent = false;
    }
    apply_volume(endpoint_, signal.data(), signal.size(), &silent);
    if (filter_) {
        filter_table_->process(filter_, signal.data(), far_end.data(), kPeriodFrames);
        silent = std::all_of(signal.begin(), signal.end(), [](float v) { return v == 0.0f; });
    }
    remixed_.resize(kPeriodFrames * client_.channels);
    remix(signal.data(), mix_.channels, kPeriodFrames, remixed_.data(), client_.channels);
    resampler_.push(remixed_.data(), kPeriodFrames);
    const std::size_t frames = resampler_.available();
    converted_.resize(frames * client_.channels);
    resampler_.pull(converted_.data(), frames);
    if (frames == 0) return;

    const UINT64 position = capture_position_;
    capture_position_ += frames;
    // A full buffer loses its oldest packets (never the one the client holds); the next
    // packet the client reads carries the discontinuity.
    while (packet_frames_ + frames > buffer_frames_ && packets_.size() > (capture_holding_ ? 1u : 0u)) {
        const std::size_t victim = capture_holding_ ? 1 : 0;
        packet_frames_ -= packets_.at(victim).frames;
        packets_.erase(victim);
        discontinuity_ = true;
    }
    if (packet_frames_ + frames > buffer_frames_) {
        discontinuity_ = true;
        return;
    }
    Packet& packet = packets_.back_slot();
    packet.frames = static_cast<UINT32>(frames);
    packet.flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    packet.position = position;
    packet.data.resize(frames * client_.block_align());
    encode(converted_.data(), frames, client_, packet.data.data());
    if (discontinuity_) {
        packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        discontinuity_ = false;
    }
    packet_frames_ += frames;
    packets_.push_back();
}

void Stream::PacketQueue::reserve(std::size_t packets, std::size_t bytes) {
    slots_.resize(std::max(slots_.size(), packets));
    for (Packet& slot : slots_) slot.data.reserve(bytes);
}

Stream::Packet& Stream::PacketQueue::back_slot() {
    if (count_ == slots_.size()) {
        std::vector<Packet> grown(std::max<std::size_t>(2 * slots_.size(), 4));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
        slots_ = std::move(grown);
        head_ = 0;
    }
    return at(count_);
}

void Stream::PacketQueue::pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

void Stream::PacketQueue::erase(std::size_t i) {
    // Each packet before `i` moves one slot on, and the dropped one's slot becomes the first.
    for (; i > 0; --i) std::swap(at(i), at(i - 1));
    pop_front();
}

HRESULT Stream::capture_get(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position) {
    std::unique_lock lock(lock_);
    if (capture_holding_) return AUDCLNT_E_OUT_OF_ORDER;
    await_due_periods(lock);
    if (packets_.empty()) {
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (position) *position = capture_position_;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    Packet& p = packets_.front();
    *data = p.data.data();
    *frames = p.frames;
    *flags = p.flags;
    if (position) *position = p.position;
    capture_holding_ = true;
    return S_OK;
}

HRESULT Stream::capture_release(UINT32 frames) {
    std::lock_guard lock(lock_);
    if (!capture_holding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != packets_.front().frames) return AUDCLNT_E_INVALID_SIZE;
    capture_holding_ = false;
    if (frames) {  // 0 keeps the packet for the next GetBuffer
        packet_frames_ -= frames;
        packets_.pop_front();
        if (holds_back()) wake_.notify_all();  // room for a period held back
    }
    return S_OK;
}

UINT32 Stream::next_packet() {
    std::unique_lock lock(lock_);
    await_due_periods(lock);
    return packets_.empty() ? 0 : packets_.front().frames;
}

}  // namespace win32::audio::engine
