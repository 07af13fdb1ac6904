/*
 * Plays the part of a virtual audio device with a microphone and a speaker side, whose transfers
 * complete at the pace of a simulated, possibly drifting clock. A client's requests are queued per
 * side by on_request; the pacing thread finishes them when their last byte is due, moving sound
 * out of far_ and into recording_. Transfers are refused until start_app supplies a format, and
 * sound counts only once both sides have begun transferring. lock_ guards the stream state, while
 * a second thread keeps the endpoint volumes current under volume_lock_. Requests are gathered
 * under lock_ and completed after it is released.
 */
#include "sim/relay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>

#include "audio/core.h"
#include "audio/engine.h"
#include "audio/volume.h"
#include "common/outside_devices.h"
#include "win32/thread.h"
#include "win32/unicode.h"

namespace sim {
namespace {

using win32::audio::engine::SampleFormat;
using win32::device::RequestPtr;

// The two identifiers differ only in their last byte. Installing, removing and reading the volume
// all go through them, so endpoints installed under other values would no longer be found.
constexpr GUID kRelayRender{0x4D617252, 0x6C61, 0x7900, {0x8A, 0x11, 0x52, 0x45, 0x4C, 0x41, 0x59, 0x00}};
constexpr GUID kRelayCapture{0x4D617252, 0x6C61, 0x7900, {0x8A, 0x11, 0x52, 0x45, 0x4C, 0x41, 0x59, 0x01}};

// The virtual endpoint's volume and mute applied to a period in the app's format.
void apply_volume(std::uint8_t* data, std::size_t bytes, const SampleFormat& format,
                  const std::optional<win32::audio::VolumeState>& state) {
    if (!state) return;  // no endpoint: as played
    const win32::audio::VolumeState& volume = *state;
    if (volume.muted) {
        std::memset(data, 0, bytes);
        return;
    }
    if (volume.scalar >= 1.0f) return;  // full volume passes the data unchanged
    // The data has to hold whole frames, which on_request ensures by its check against the block
    // size. With 16-bit stereo, 1920 bytes are 480 frames and decode to 960 floats.
    const std::size_t frames = bytes / format.block_align();
    std::vector<float> samples(frames * format.channels);
    win32::audio::engine::decode(data, format, frames, samples.data());
    for (float& s : samples) s *= volume.scalar;
    win32::audio::engine::encode(samples.data(), frames, format, data);
}

}  // namespace

// Any flow other than eCapture gives the render endpoint's id.
std::u16string relay_endpoint_id(EDataFlow flow) {
    return win32::audio::endpoint_id(flow, flow == eCapture ? kRelayCapture : kRelayRender);
}

// Adds the render endpoint first and stops at the first failure. A render endpoint added before
// the capture one failed stays in place; uninstall_relay_endpoints can deal with that
// half-installed state.
HRESULT install_relay_endpoints() {
    const win32::audio::EndpointSpec specs[] = {
        {eRender, kRelayRender, u"スピーカー (Marlow Audio Relay)", u"スピーカー", Speakers, DEVICE_STATE_ACTIVE},
        {eCapture, kRelayCapture, u"マイク (Marlow Audio Relay)", u"マイク", Microphone, DEVICE_STATE_ACTIVE},
    };
    for (const auto& spec : specs)
        if (HRESULT hr = win32::audio::add_endpoint(spec); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT uninstall_relay_endpoints() {
    for (auto [flow, guid] : {std::pair{eRender, kRelayRender}, std::pair{eCapture, kRelayCapture}}) {
        const LSTATUS e = RegDeleteTreeW(HKEY_LOCAL_MACHINE, win32::audio::endpoint_key(flow, guid).c_str());
        // An absent key counts as removed, so uninstalling twice, or after a partial install,
        // still succeeds.
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(e);
        // The error code keeps remove_all from throwing for file system errors; its value is
        // ignored, so a directory that stays behind does not fail the uninstall.
        std::error_code ec;
        std::filesystem::remove_all(win32::audio::engine::endpoint_dir(guid), ec);
    }
    return S_OK;
}

// ---- The wave device ------------------------------------------------------------------------

// Completions are delivered once the driver's lock is released.
void RelayDriver::deliver(std::vector<Completion>& done) {
    for (auto& c : done) c.request->complete(c.status, c.information);
    // The pacing thread uses the same vector again on its next turn, so a request left in it would
    // be completed twice.
    done.clear();
}

// The state of one side, microphone or speaker, guarded by the driver's lock_. Positions and sizes
// are in bytes, frames in sample frames, and starved in whole periods.
struct RelayDriver::SideState {
    // Requests that came while no app was running; start_app answers them with the format, and
    // stop_app leaves them waiting.
    std::vector<RequestPtr> waiters;     // WAIT_FORMAT
    std::deque<RequestPtr> transfers;    // TRANSFER, in arrival order
    bool started = false;                // the side's clock runs (from its first transfer)
    // Due times are worked out from this pair, so a change of rate only has to move the anchor.
    win32::clock::Nanos anchor_time{};   // the clock: position anchor_pos was due at anchor_time
    std::uint64_t anchor_pos = 0;
    // Starved periods move it on too, so it follows the clock even when the client sends nothing.
    std::uint64_t pos = 0;               // bytes the app has moved on this side
    std::size_t last_size = 0;           // the last transfer's size: a starved period's
    win32::clock::Nanos answered{};      // when the client was last handed completions
    // -1, 0 or 1: lowers, keeps or raises the rate by the size of the drift, see rate_locked.
    int feedback = 0;
    std::uint64_t feedbacks = 0;
    std::uint64_t frames = 0;            // since playing began
    std::uint64_t starved = 0;

    // Resets the clock and the counters but not the two queues: start_app answers the waiters
    // itself, and stop_app empties the transfers.
    void restart() {
        started = false;
        anchor_time = {};
        anchor_pos = pos = 0;
        last_size = 0;
        answered = {};
        feedback = 0;
        feedbacks = 0;
        frames = starved = 0;
    }
};

RelayDriver::RelayDriver() {
    for (auto& s : sides_) s = std::make_unique<SideState>();
    // Read once here, before the pacing thread exists, so that the first periods already have the
    // volume.
    refresh_volumes();
    // Manual-reset, so once set it stays set for the volume thread, even if that thread is still
    // busy reading. Without the event no watcher is started and the volumes just read remain in
    // force.
    volume_quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (volume_quit_) volume_thread_ = std::thread([this] { watch_volumes(); });
    thread_ = std::thread([this] { pace(); });
}

RelayDriver::~RelayDriver() {
    {
        std::lock_guard lock(lock_);
        // Set under the lock so that the pacing thread cannot miss it between testing its wait
        // condition and going to sleep.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (volume_quit_) SetEvent(volume_quit_);
    // The thread waits on volume_quit_, so it has to be gone before the handle is closed.
    if (volume_thread_.joinable()) volume_thread_.join();
    if (volume_quit_) CloseHandle(volume_quit_);
}

void RelayDriver::refresh_volumes() {
    // Held for the whole read, so that two overlapping refreshes cannot store an older result over
    // a newer one.
    std::lock_guard reading(read_lock_);
    std::optional<win32::audio::VolumeState> read[2];
    for (auto [side, flow] : {std::pair{kMic, eCapture}, std::pair{kSpeaker, eRender}}) {
        win32::audio::VolumeState volume;
        // A failed read leaves the side empty, and apply_volume then passes the sound as it is.
        if (SUCCEEDED(win32::audio::read_volume(relay_endpoint_id(flow), volume))) read[side] = volume;
    }
    // Taken only for the copy: complete_locked needs this lock on the pacing thread and must not
    // wait for the registry.
    std::lock_guard lock(volume_lock_);
    for (int i = 0; i < 2; ++i) volumes_[i] = read[i];
}

// Reading the registry may mean loading a hive another process has just written, which takes
// long: it happens here, never on the pacing thread. Any change of the machine's registry (the
// endpoints may be installed or removed meanwhile) leads to a new read.
void RelayDriver::watch_volumes() {
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!changed) return;
    const HANDLE events[2] = {volume_quit_, changed};
    for (;;) {
        // A registration signals once, so it is renewed on each turn. It comes before the read: a
        // change made during the read then sets the event and causes another read, where the
        // reverse order could lose it.
        const bool armed = RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE,
                                                   REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed,
                                                   TRUE) == ERROR_SUCCESS;
        refresh_volumes();
        if (!armed) break;  // the volume read at start stays
        // Index 0 is the quit event, which also wins when both are set. A failed wait ends the
        // loop as well.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    }
    CloseHandle(changed);
}

bool RelayDriver::publish() {
    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\MEDIA\\MARELAY";
    // The interface names go without the suffix's first character, while on_open compares with the
    // whole suffix.
    spec.interfaces = {{KSCATEGORY_AUDIO, kRelayMicSuffix + 1}, {KSCATEGORY_AUDIO, kRelaySpeakerSuffix + 1}};
    spec.properties[SPDRP_SERVICE] = win32::device::Property::string(kRelayServiceName);
    spec.properties[SPDRP_FRIENDLYNAME] = win32::device::Property::string(kRelayEndpointName);
    spec.timed_requests = true;  // the transfers' clock
    // shared_from_this needs the driver to be owned by a shared_ptr already. The call is made
    // without lock_, which is taken only to store the result.
    auto publication = win32::device::publish(shared_from_this(), std::move(spec));
    if (!publication) return false;
    std::lock_guard lock(lock_);
    publication_ = std::move(publication);
    return true;
}

void RelayDriver::withdraw() {
    std::unique_ptr<win32::device::Publication> publication;
    {
        std::lock_guard lock(lock_);
        // Moving the pointer out leaves the member empty, so a second withdraw does nothing.
        publication = std::move(publication_);
    }
    publication.reset();  // outside the lock: cancellations of open handles call back in
}

// Begins a new run: the stream data is replaced, both clocks are reset and the clients waiting for
// a format get it. Playing itself starts later, when each side has sent its first transfer.
void RelayDriver::start_app(const SampleFormat& format, std::vector<std::uint8_t> far, bool record, int drift_ppm,
                            std::size_t record_frames) {
    std::vector<Completion> done;
    {
        std::lock_guard lock(lock_);
        format_ = format;
        far_ = std::move(far);
        far_pos_ = 0;
        record_ = record;
        drift_ppm_ = drift_ppm;
        recording_.clear();
        starved_stretches_.clear();
        // Room is made ahead so that appending on the pacing thread need not reallocate until
        // record_frames is exceeded.
        if (record) recording_.reserve(record_frames * format.block_align());
        began_ = false;
        running_ = true;
        // Makes the pacing thread's wait condition true, so it works out its next due time afresh.
        dirty_ = true;
        const WAVEFORMATEXTENSIBLE wfx = win32::audio::engine::to_waveformat(format_);
        for (auto& side : sides_) {
            side->restart();
            for (auto& waiter : side->waiters) {
                // The copy fits because on_request queues a waiter only if its output can hold the
                // structure.
                std::memcpy(waiter->output().data(), &wfx, sizeof wfx);
                done.push_back({waiter, STATUS_SUCCESS, sizeof wfx});
            }
            side->waiters.clear();
        }
    }
    wake_.notify_all();
    deliver(done);
}

// Ends the run by failing the pending transfers with the status that on_request gives to later
// ones. The recording, the counters and began_ are kept, so results can be read after the stop.
void RelayDriver::stop_app() {
    std::vector<Completion> done;
    {
        std::lock_guard lock(lock_);
        running_ = false;
        for (auto& side : sides_) {
            for (auto& transfer : side->transfers) done.push_back({transfer, STATUS_DEVICE_NOT_READY, 0});
            side->transfers.clear();
            side->started = false;
        }
    }
    wake_.notify_all();
    began_cv_.notify_all();
    deliver(done);
}

// Gives false if the deadline passes first. began_ stays set after stop_app until the next
// start_app, so a late caller gets true at once.
bool RelayDriver::wait_began(win32::clock::Nanos deadline) {
    std::unique_lock lock(lock_);
    return began_cv_.wait_until(lock, deadline, [&] { return began_; });
}

bool RelayDriver::began() const {
    std::lock_guard lock(lock_);
    return began_;
}

// Belongs to the current run only once began() is true, since start_app does not clear the former
// value.
win32::clock::Nanos RelayDriver::recording_began() const {
    std::lock_guard lock(lock_);
    return recording_began_;
}

// One lock over both sides gives figures of the same moment. The rates are in bytes per second and
// include drift and feedback.
RelayDriver::Stats RelayDriver::stats() const {
    std::lock_guard lock(lock_);
    Stats s;
    for (int i = 0; i < 2; ++i) {
        const SideState& side = *sides_[i];
        s.frames[i] = side.frames;
        s.starved[i] = side.starved;
        s.feedback[i] = side.feedback;
        s.feedbacks[i] = side.feedbacks;
        s.rate[i] = rate_locked(static_cast<Side>(i));
    }
    return s;
}

std::vector<std::uint8_t> RelayDriver::recording() const {
    std::lock_guard lock(lock_);
    return recording_;
}

std::vector<RelayDriver::Stretch> RelayDriver::starved_stretches() const {
    std::lock_guard lock(lock_);
    return starved_stretches_;
}

NTSTATUS RelayDriver::on_open(const win32::device::OpenInfo& info) {
    // A side can be opened by its suffix alone or with the infix before it, in either case without
    // regard to letter case.
    const std::u16string mic = kRelayMicSuffix, speaker = kRelaySpeakerSuffix;
    const std::u16string infix = kRelayPathInfix;
    std::optional<Side> side;
    for (auto [name, s] : {std::pair{mic, kMic}, std::pair{speaker, kSpeaker}})
        if (win32::equals_ignore_case(info.file_name, name) || win32::equals_ignore_case(info.file_name, infix + name))
            side = s;
    if (!side) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::lock_guard lock(lock_);
    // on_request finds the side by this entry and answers STATUS_INVALID_HANDLE when there is
    // none.
    files_[info.file_id] = *side;
    return STATUS_SUCCESS;
}

void RelayDriver::on_close(std::uint64_t file_id) {
    std::lock_guard lock(lock_);
    files_.erase(file_id);
}

// Completes the request only if it was still in a queue. One that is in neither has been taken by
// another path, which completes it itself, so the check prevents a second completion.
void RelayDriver::on_cancelled(const RequestPtr& request) {
    bool ours = false;
    {
        std::lock_guard lock(lock_);
        for (auto& side : sides_) {
            ours |= std::erase(side->waiters, request) > 0;
            const auto it = std::find(side->transfers.begin(), side->transfers.end(), request);
            if (it != side->transfers.end()) {
                side->transfers.erase(it);
                ours = true;
            }
        }
    }
    if (ours) request->complete(STATUS_CANCELLED);
}

void RelayDriver::on_request(const RequestPtr& request) {
    std::vector<Completion> done;
    // A queued request is completed later by the pacing thread, start_app, stop_app or
    // on_cancelled; the others are answered at the end of this call.
    bool queued = false;
    {
        std::lock_guard lock(lock_);
        const auto file = files_.find(request->file_id());
        const std::size_t in = request->input().size(), out = request->output_length();
        NTSTATUS status = STATUS_SUCCESS;
        std::size_t information = 0;
        if (file == files_.end()) {
            status = STATUS_INVALID_HANDLE;
        } else if (request->code() == IOCTL_VADRV_WAIT_FORMAT) {
            SideState& side = *sides_[file->second];
            if (in != 0 || out < sizeof(WAVEFORMATEXTENSIBLE)) {
                status = STATUS_INVALID_PARAMETER;
            } else if (running_) {
                const WAVEFORMATEXTENSIBLE wfx = win32::audio::engine::to_waveformat(format_);
                std::memcpy(request->output().data(), &wfx, sizeof wfx);
                information = sizeof wfx;
            } else {
                side.waiters.push_back(request);
                queued = true;
            }
        } else if (request->code() == IOCTL_VADRV_TRANSFER) {
            const Side which = file->second;
            SideState& side = *sides_[which];
            // The microphone's sound arrives in the input buffer and the speaker's leaves in the
            // output buffer; the opposite buffer must be empty. A transfer is whole frames and at
            // most one second: at 48000 Hz with 4-byte frames, up to 192000 bytes.
            const std::size_t size = which == kMic ? in : out;
            const std::size_t other = which == kMic ? out : in;
            if (!running_) {
                status = STATUS_DEVICE_NOT_READY;
            } else if (size == 0 || other != 0 || size % format_.block_align() != 0 ||
                       size > std::size_t{format_.rate} * format_.block_align()) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                if (!side.started) {
                    side.started = true;
                    // Position 0 is due now, so the first transfer comes due one period from now
                    // rather than at once.
                    side.anchor_time = win32::clock::monotonic();
                    side.anchor_pos = side.pos = 0;
                    // Set already here because a cancellation may empty the queue before anything
                    // completes, and advance_locked then divides by this size.
                    side.last_size = size;
                    if (!began_ && sides_[kMic]->started && sides_[kSpeaker]->started) {
                        began_ = true;
                        // The recording takes the microphone's periods from its position now on.
                        recording_began_ = due_locked(kMic, sides_[kMic]->pos);
                        for (auto& s : sides_) s->frames = s->starved = 0;
                        began_cv_.notify_all();
                    }
                }
                side.transfers.push_back(request);
                // The pacing thread may be asleep with no due time at all; the flag makes it look
                // at the new transfer.
                dirty_ = true;
                queued = true;
            }
        } else if (request->code() == IOCTL_VADRV_SET_FEEDBACK) {
            std::int32_t value = 0;
            if (in == 4) std::memcpy(&value, request->input().data(), 4);
            if (in != 4 || out != 0 || value < -1 || value > 1) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                SideState& side = *sides_[file->second];
                // The clock goes on from the last position at the new rate.
                if (side.started) {
                    // Taken before feedback changes, because the bytes since the anchor passed at
                    // the old rate. At 192000 bytes per second, 19200 bytes move the anchor on by
                    // 100 ms. Without the new anchor, the new rate would apply to past bytes too
                    // and the due times would jump.
                    const double rate = rate_locked(file->second);
                    side.anchor_time += win32::clock::Nanos(
                        std::llround(static_cast<double>(side.pos - side.anchor_pos) * 1e9 / rate));
                    side.anchor_pos = side.pos;
                }
                side.feedback = value;
                ++side.feedbacks;
            }
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
        if (!queued) done.push_back({request, status, information});
    }
    if (queued) wake_.notify_all();
    deliver(done);
}

// Bytes per second with the drift applied. For a drift of 200 ppm, feedback -1, 0 and 1 give 0,
// 200 and 400 ppm; for -200 they give -400, -200 and 0. At 192000 nominal bytes per second, 200
// ppm makes 192038.4.
double RelayDriver::rate_locked(Side which) const {
    const double nominal = static_cast<double>(format_.rate) * format_.block_align();
    const double ppm = drift_ppm_ + sides_[which]->feedback * std::abs(drift_ppm_);
    return nominal * (1.0 + ppm / 1e6);
}

// Counts from the anchor each time, so rounding to nanoseconds does not add up over the periods.
// pos must not lie before anchor_pos, as the difference is unsigned. 1920 bytes at 192000 bytes
// per second are due 10 ms after the anchor.
win32::clock::Nanos RelayDriver::due_locked(Side which, std::uint64_t pos) const {
    const SideState& side = *sides_[which];
    return side.anchor_time +
           win32::clock::Nanos(std::llround(static_cast<double>(pos - side.anchor_pos) * 1e9 / rate_locked(which)));
}

// Moves one period's sound. Until both sides have begun, microphone data is dropped and the
// speaker gets silence, and neither is counted.
void RelayDriver::complete_locked(SideState& side, Side which, const RequestPtr& request) {
    const std::size_t block = format_.block_align();
    auto volume = [this](Side s) {
        // volume_lock_ is taken inside lock_ here; refresh_volumes does not take lock_, so the two
        // cannot block each other.
        std::lock_guard lock(volume_lock_);
        return volumes_[s];
    };
    if (which == kMic) {
        const auto data = request->input();
        if (began_) {
            side.frames += data.size() / block;
            if (record_) {
                const std::size_t at = recording_.size();
                recording_.insert(recording_.end(), data.begin(), data.end());
                // Applied only to the part just appended, as the earlier periods have had their
                // volume.
                apply_volume(recording_.data() + at, data.size(), format_, volume(kMic));
            }
        }
        return;
    }
    const auto data = request->output();
    // Clearing first leaves silence wherever far_ does not reach. With 5000 bytes in far_ and
    // far_pos_ at 3840, a 1920-byte period gets 1160 bytes of sound and 760 of zeros.
    std::fill(data.begin(), data.end(), 0);
    if (!began_) return;
    if (far_pos_ < far_.size()) {
        const std::size_t n = std::min(data.size(), far_.size() - far_pos_);
        std::memcpy(data.data(), far_.data() + far_pos_, n);
    }
    // Goes on by the whole period even past the end of far_; the comparison above keeps the
    // subtraction from wrapping then.
    far_pos_ += data.size();
    side.frames += data.size() / block;
    apply_volume(data.data(), data.size(), format_, volume(kSpeaker));
}

// Completes the side's transfers that have come due by `now`, counts starved periods, and
// lowers `next` to the side's next due time.
void RelayDriver::advance_locked(Side which, win32::clock::Nanos now, win32::clock::Nanos& next,
                                 std::vector<Completion>& done) {
    SideState& side = *sides_[which];
    if (!running_ || !side.started) return;
    const double rate = rate_locked(which);
    for (;;) {
        if (!side.transfers.empty()) {
            const RequestPtr request = side.transfers.front();
            const std::size_t size = which == kMic ? request->input().size() : request->output_length();
            // A transfer is due when its last byte is, hence the position after it.
            const auto due = due_locked(which, side.pos + size);
            if (due > now) {
                next = std::min(next, due);
                return;
            }
            side.transfers.pop_front();
            complete_locked(side, which, request);
            done.push_back({request, STATUS_SUCCESS, which == kMic ? 0 : size});
            side.pos += size;
            side.last_size = size;
            // Starts the client's time to respond, which the starvation test below grants in full.
            side.answered = now;
            continue;
        }
        // No transfer pending: the periods that came due are starved, all at once. The client
        // has a period to answer the completions it was handed: when this thread itself woke
        // late, the periods that came due meanwhile wait for the client's next transfers.
        const std::size_t size = side.last_size;
        const auto period = win32::clock::Nanos(std::llround(static_cast<double>(size) * 1e9 / rate));
        const auto due = due_locked(which, side.pos + size);
        if (std::max(due, side.answered + period) > now) {
            next = std::min(next, std::max(due, side.answered + period));
            return;
        }
        const double late = static_cast<double>((now - due).count()) * rate / 1e9;
        // The period at `due` counts as one, plus those that fit in the time since. With 10 ms
        // periods of 1920 bytes and `due` 25 ms ago, late is 4800 bytes, so 1 + 2 = 3 periods:
        // those due 25, 15 and 5 ms ago.
        const std::uint64_t periods = 1 + static_cast<std::uint64_t>(late / static_cast<double>(size));
        if (began_) {
            side.starved += periods;
            if (which == kMic && record_) {
                const std::uint64_t block = format_.block_align();
                // Position and length in frames, taken before the recording grows. A gap that
                // starts where the last one ended extends it: 480 frames at 480 followed by 480 at
                // 960 become 960 at 480.
                const Stretch silence{recording_.size() / block, periods * size / block};
                if (!starved_stretches_.empty() && starved_stretches_.back().first + starved_stretches_.back().frames == silence.first)
                    starved_stretches_.back().frames += silence.frames;
                else
                    starved_stretches_.push_back(silence);
                // Silence fills the gap so that later periods keep their place in time within the
                // recording.
                recording_.resize(recording_.size() + periods * size, 0);
            }
            if (which == kSpeaker) far_pos_ += periods * size;  // the app's sound of those periods is lost
        }
        side.pos += periods * size;
    }
}

void RelayDriver::pace() {
    // The device's clock: its completions come due on time, not when the machine gets round to them.
    win32::run_in_real_time(win32::kDeviceLevel);
    // Held throughout except while waiting and delivering, so both sides are advanced against the
    // same state and time.
    std::unique_lock lock(lock_);
    std::vector<Completion> done;
    while (!quit_) {
        const auto now = win32::clock::monotonic();
        // Stays infinite if neither side has anything to come due; the thread then sleeps until it
        // is woken.
        auto next = win32::clock::kInfinite;
        advance_locked(kMic, now, next, done);
        advance_locked(kSpeaker, now, next, done);
        if (!done.empty()) {
            lock.unlock();
            deliver(done);
            lock.lock();
            continue;  // requests may have come meanwhile
        }
        // Cleared under the same hold of the lock in which both sides were examined, so a request
        // that sets it afterwards still ends the wait.
        dirty_ = false;
        wake_.wait_until(lock, next, [&] { return quit_ || dirty_ || win32::clock::monotonic() >= next; });
    }
}

}  // namespace sim
