// Audio graphs: nodes on the endpoints' audio clients and on WAV files, mixed quantum by quantum
// on the graph's own thread.
#include <audioclient.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "audio/engine.h"
#include "audio/engine_format.h"
#include "audio/engine_wav.h"
#include "endpoints.h"
#include "now.h"
#include "wav_writer.h"
#include "win32/clock.h"
#include "win32/fault.h"
#include "win32/synch.h"
#include "win32/thread.h"
#include "winrt/dispatcher.h"
#include "winrt/media.h"

namespace winrt::impl {

namespace engine = win32::audio::engine;
using namespace Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using Windows::Media::MediaProperties::AudioEncodingProperties;
using Windows::Media::MediaProperties::MediaEncodingProfile;
using Windows::Media::Transcoding::TranscodeFailureReason;

namespace {

// Node buffers, the fifo threshold and the room in a render client are all counted in this unit.
// At the stated rate it is 480 frames, so a stereo node's buffer holds 960 floats.
constexpr std::size_t kQuantum = engine::kPeriodFrames;  // 10 ms at 48 kHz
// Both device waits in run() use this as their timeout. It also bounds how long the thread stays
// blocked when quit_ was set without signalling a device event, as fail() does.
constexpr DWORD kDeviceSilenceMs = 2000;                 // a device that delivers nothing this long is lost

// Takes the pointer by reference and nulls it, so a second release of the same member does
// nothing. DeviceClient::close() depends on that after a partial open.
template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The status a test hook asks for, if any.
template <class Status>
std::optional<Status> hooked(std::string_view call) {
    // The hook's number is cast straight to the enum named at the call site, with no range check,
    // so the hook has to supply a value of that enum.
    if (auto code = win32::fault::check(call)) return static_cast<Status>(*code);
    return std::nullopt;
}

}  // namespace

class GraphCore;

// One node. Input nodes produce a quantum, output nodes consume the mix of their inputs.
class NodeCore {
public:
    // The kind is passed to make() beside the class, and the two must agree: process() goes by the
    // kind, begin() and halt() find devices by dynamic_cast, and the projected getters static_cast
    // to the class.
    enum class Kind { device_input, device_output, file_input, file_output };
    NodeCore(Kind kind, std::weak_ptr<GraphCore> graph, AudioEncodingProperties properties)
        : kind(kind), graph(std::move(graph)), properties(std::move(properties)) {}
    virtual ~NodeCore() = default;

    bool is_input() const { return kind == Kind::device_input || kind == Kind::file_input; }
    // Gives a strong reference, so the graph outlives the call made through it. Throws the closed
    // error both when the graph is gone and when it has been closed.
    std::shared_ptr<GraphCore> checked_graph() const;

    // With the graph's lock held.
    virtual void produce(float* out, std::size_t frames) { std::fill(out, out + frames * channels, 0.0f); }
    // process() calls produce() on input kinds and consume() on output kinds, so a node class
    // overrides one of the two and leaves the other at its default.
    virtual void consume(const float*, std::size_t) {}
    // Overridden by the device and file inputs. The output nodes keep this empty body, so a reset
    // leaves alone what they have already queued or written.
    virtual void reset() {}
    virtual void close() {}

    const Kind kind;
    // Weak because the graph owns its nodes through nodes_; a strong reference back would be a
    // cycle that keeps both alive.
    const std::weak_ptr<GraphCore> graph;
    // This is what EncodingProperties() reports. It does not describe the samples in `buffer`,
    // which are interleaved floats at the engine's mix rate with the graph's channel count.
    const AudioEncodingProperties properties;
    // make() sets this along with the size of `buffer` before the node is shared. Changing one
    // without the other would break the index arithmetic in produce(), consume() and the mix.
    unsigned channels = 2;  // the graph's
    // While false, an input is not asked to produce, so a file input holds its position; an output
    // is still mixed but its consume() is skipped.
    bool started = true;
    // Multiplied with the gain of each connection when process() mixes, so it scales this input
    // towards all its destinations at once.
    double outgoing_gain = 1.0;
    // Destination and connection gain. connect() keeps at most one entry for a destination, and
    // the weak reference means a connection does not keep its output node alive.
    std::vector<std::pair<std::weak_ptr<NodeCore>, double>> outgoing;
    std::vector<float> buffer;  // this quantum's output (inputs) or mix (outputs)
};

namespace {

// A capture or render client on an endpoint, event driven, in the graph's format.
struct DeviceClient {
    // Kept after opening, since endpoint_changed() compares it with the id in a notification to
    // tell whether the lost device belongs to this graph.
    std::u16string endpoint_id;
    IAudioClient3* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    IAudioRenderClient* render = nullptr;
    HANDLE event = nullptr;
    UINT32 buffer_frames = 0;

    // Each step runs only if the ones before it succeeded, so `hr` ends as the first failure. On
    // failure everything acquired so far is given back here, and the caller can drop the node
    // without closing it.
    HRESULT open(std::u16string id, EDataFlow flow, unsigned channels) {
        endpoint_id = std::move(id);
        HRESULT hr = activate_endpoint(endpoint_id, IID_IAudioClient3, reinterpret_cast<void**>(&client));
        // Float at the mix rate with the graph's channels, whatever the device itself uses. The
        // conversion flags passed to Initialize make WASAPI bridge the difference, which lets the
        // nodes copy samples without converting them.
        const engine::SampleFormat format{engine::SampleFormat::Type::ieee_float, 32, channels, engine::kMixRate};
        const WAVEFORMATEXTENSIBLE wf = engine::to_waveformat(format);
        if (SUCCEEDED(hr))
            hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                    1'000'000, 0, &wf.Format, nullptr);  // 100 ms
        // Auto-reset and initially unsignalled: one signal releases one wait. A stream initialized
        // with the event-callback flag needs its handle set before it can start.
        if (SUCCEEDED(hr)) hr = (event = CreateEventW(nullptr, FALSE, FALSE, nullptr)) ? S_OK : E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) hr = client->SetEventHandle(event);
        if (SUCCEEDED(hr)) hr = client->GetBufferSize(&buffer_frames);
        if (SUCCEEDED(hr))
            hr = flow == eCapture ? client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture))
                                  : client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render));
        if (FAILED(hr)) close();
        return hr;
    }
    // Works on a client that is open, partly open or already closed, because each member is tested
    // and then nulled. The stream is stopped before its services and the client are released, and
    // the event goes last because the stream signals it.
    void close() {
        if (client) client->Stop();
        release(capture);
        release(render);
        release(client);
        if (event) CloseHandle(event);
        event = nullptr;
    }
};

class DeviceInputNode final : public NodeCore {
public:
    using NodeCore::NodeCore;
    DeviceInformation device{nullptr};
    DeviceClient io;
    // Interleaved samples captured but not yet mixed. Capture packets need not match a quantum:
    // after a packet of 448 frames nothing is ready, and after a second one 896 frames are held,
    // which gives one quantum and leaves 416.
    std::vector<float> fifo;

    // Moves what the capture client holds into the fifo, counting the frames in `taken`; false
    // when the device is gone.
    bool drain(std::size_t& taken) {
        taken = 0;
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            const HRESULT hr = io.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) return false;
            // An empty capture buffer is reported with a success code other than S_OK, so it
            // passes the FAILED test above and ends the loop here as the normal case.
            if (hr != S_OK || frames == 0) return true;
            taken += frames;
            const auto* samples = reinterpret_cast<const float*>(data);
            // With the silent flag set the packet's bytes are to be ignored, so zeros of the same
            // length go in. Skipping the packet instead would shorten the recording.
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) fifo.insert(fifo.end(), std::size_t{frames} * channels, 0.0f);
            else fifo.insert(fifo.end(), samples, samples + std::size_t{frames} * channels);
            // The whole packet is handed back once its samples are copied; `data` must not be used
            // after this, and the next GetBuffer depends on it.
            io.capture->ReleaseBuffer(frames);
        }
    }
    std::size_t frames_ready() const { return fifo.size() / channels; }
    void produce(float* out, std::size_t frames) override {
        // Takes what is there and pads the rest with silence, so the output is a full quantum even
        // from a short fifo. With 300 frames held and 480 asked for, 300 are copied and 180 are
        // zero.
        const std::size_t have = std::min(frames, frames_ready()) * channels;
        std::copy(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(have), out);
        std::fill(out + have, out + frames * channels, 0.0f);
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(have));
    }
    void reset() override {
        fifo.clear();
        if (io.client) {
            io.client->Stop();
            io.client->Reset();
        }
    }
    void close() override { io.close(); }
};

class DeviceOutputNode final : public NodeCore {
public:
    using NodeCore::NodeCore;
    DeviceInformation device{nullptr};
    DeviceClient io;

    // Frames queued in the render client and not yet played. If the query fails, `p` keeps its
    // zero and the queue counts as empty.
    UINT32 padding() const {
        UINT32 p = 0;
        io.client->GetCurrentPadding(&p);
        return p;
    }
    void consume(const float* mix, std::size_t frames) override {
        // GetBuffer refuses a request larger than the free space, so the room is checked first.
        // With a buffer of 4800 frames and 4500 queued, 300 are free and a quantum of 480 is not
        // written.
        if (io.buffer_frames - padding() < frames) return;  // no room: the quantum is dropped
        BYTE* data = nullptr;
        if (FAILED(io.render->GetBuffer(static_cast<UINT32>(frames), &data))) return;
        // A plain byte copy is enough because open() initialized the stream with the same float
        // layout and channel count as the mix.
        std::memcpy(data, mix, frames * channels * sizeof(float));
        io.render->ReleaseBuffer(static_cast<UINT32>(frames), 0);
    }
    void close() override { io.close(); }
};

class FileInputNode final : public NodeCore {
public:
    using NodeCore::NodeCore;
    Windows::Storage::StorageFile file{nullptr};
    std::vector<float> frames;  // the whole file in the graph's format
    std::size_t position = 0;   // frames played
    // `completed` latches the end of the file so that it is noticed once until a reset.
    // `completion_due` is the one-time signal that process() clears when it queues the event.
    bool completed = false;
    bool completion_due = false;
    event<AudioFileInputNode const&, Windows::Foundation::IInspectable const&> file_completed;

    std::size_t length() const { return frames.size() / channels; }
    void produce(float* out, std::size_t count) override {
        // `position` never passes length(), so the unsigned subtraction cannot wrap. A file of
        // 1000 frames is played as 480, 480 and then 40 frames followed by 440 of silence.
        const std::size_t take = std::min(count, length() - position);
        std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(position * channels), take * channels, out);
        std::fill(out + take * channels, out + count * channels, 0.0f);
        position += take;
        // The end is noticed in the quantum that takes the last frame, not in the one after it: a
        // file of 960 frames completes in its second quantum. An empty file completes in its
        // first.
        if (position == length() && !completed) completed = completion_due = true;
    }
    // Clearing both flags lets the file play again from the start and raise its completion event
    // again.
    void reset() override {
        position = 0;
        completed = completion_due = false;
    }
};

class FileOutputNode final : public NodeCore {
public:
    using NodeCore::NodeCore;
    Windows::Storage::StorageFile file{nullptr};
    MediaEncodingProfile profile = MediaEncodingProfile::CreateWav(Windows::Media::MediaProperties::AudioEncodingQuality::High);
    WavWriter writer;
    bool finalized = false;

    void consume(const float* mix, std::size_t frames) override {
        // Once the file has been finished, later quanta are ignored, so the graph may keep running
        // after a finalisation.
        if (!finalized) writer.write(mix, frames, channels);
    }
    TranscodeFailureReason finish() {
        // A second call after success returns None without touching the writer. After a failure
        // `finalized` stays false, so a later call tries again.
        if (finalized) return TranscodeFailureReason::None;
        if (auto hook = hooked<TranscodeFailureReason>("AudioFileOutputNode.FinalizeAsync")) return *hook;
        if (!writer.finish()) return TranscodeFailureReason::Unknown;
        finalized = true;
        return TranscodeFailureReason::None;
    }
    void close() override { writer.close(); }
};

}  // namespace

// Owns the nodes and the thread that runs them. start() chooses what paces the graph, run() waits
// for that source and calls process() for each quantum due, and halt() and shut() undo this in
// order. Mutable graph and node state is guarded by lock_; events other than QuantumStarted are
// raised after this class has released it.
class GraphCore : public std::enable_shared_from_this<GraphCore> {
public:
    GraphCore(unsigned channels, DeviceInformation primary, std::optional<std::u16string> primary_endpoint)
        : channels(channels), primary(std::move(primary)), primary_endpoint(std::move(primary_endpoint)) {}
    ~GraphCore() { shut(); }

    // Fixed for the graph's life, since node buffers, device streams and converted files are all
    // laid out for it.
    const unsigned channels;
    // Null when the settings named no device; primary_endpoint then holds the default endpoint, if
    // there was one.
    const DeviceInformation primary;
    const std::optional<std::u16string> primary_endpoint;
    event<AudioGraph const&, AudioGraphUnrecoverableErrorOccurredEventArgs const&> unrecoverable;
    event<AudioGraph const&, Windows::Foundation::IInspectable const&> quantum_started;

    AudioEncodingProperties encoding() const { return AudioEncodingProperties::CreateFloat(engine::kMixRate, channels); }

    void check_open() const {
        std::lock_guard lock(lock_);
        if (closed_) throw hresult_closed();
    }
    std::uint64_t quanta() const {
        std::lock_guard lock(lock_);
        return quanta_;
    }

    template <class Node>
    std::shared_ptr<Node> make(NodeCore::Kind kind, AudioEncodingProperties properties) {
        // The node starts with a silent buffer of one quantum. It is not part of the graph until
        // add(), so a caller can fill in its device or file first and drop it on failure.
        auto node = std::make_shared<Node>(kind, weak_from_this(), std::move(properties));
        node->channels = channels;
        node->buffer.assign(kQuantum * channels, 0.0f);
        return node;
    }

    // Takes over the node for the graph's life: nodes_ is emptied only by shut(). The first device
    // node also creates the endpoint listener, so graphs made of files alone register none.
    void add(std::shared_ptr<NodeCore> node) {
        const bool device = node->kind == NodeCore::Kind::device_input || node->kind == NodeCore::Kind::device_output;
        std::unique_lock lock(lock_);
        // The graph may have been closed while the node was being opened. The node is then closed
        // here, because shut() has already taken the list and would not see it.
        if (closed_) {
            lock.unlock();
            node->close();
            throw hresult_closed();
        }
        nodes_.push_back(std::move(node));
        if (device && !watch_) {
            // The listener is registered without the lock, since its handler takes the same lock
            // on another thread. The weak capture keeps a notification from holding the graph
            // alive.
            lock.unlock();
            auto watch = std::make_unique<EndpointEvents>(
                [weak = weak_from_this()](EndpointEvents::Event const& e) {
                    if (auto self = weak.lock()) self->endpoint_changed(e);
                });
            lock.lock();
            // Tested again because another caller may have stored a listener while the lock was
            // free; the first one stays.
            if (!watch_) watch_ = std::move(watch);
        }
    }

    // Serves both directions: `add` true makes the connection, false removes it and ignores the
    // gain. The caller reaches this through the source's own checked_graph(), so only the
    // destination has to be checked for belonging here.
    void connect(NodeCore& from, std::shared_ptr<NodeCore> const& to, double gain, bool add) {
        std::lock_guard lock(lock_);
        if (closed_) throw hresult_closed();
        if (to->graph.lock().get() != this || to->is_input())
            throw hresult_invalid_argument(u"The destination is not an output node of this graph.");
        // Adding a connection that exists changes nothing: after 1.0, adding the same destination
        // with 0.5 leaves 1.0. Removing one that does not exist is silently accepted.
        auto it = std::find_if(from.outgoing.begin(), from.outgoing.end(), [&](auto const& c) { return c.first.lock() == to; });
        if (add && it == from.outgoing.end()) from.outgoing.emplace_back(to, gain);
        if (!add && it != from.outgoing.end()) from.outgoing.erase(it);
    }

    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(lock_);
        if (closed_) throw hresult_closed();
        return f();
    }

    // The clients start here, not on the graph's thread: the recording begins at the call, on
    // the platform clock, however late the thread gets to run.
    void start() {
        // Collects file inputs that end during the quanta begin() may run; their events are raised
        // below, once the lock is free.
        std::vector<std::shared_ptr<FileInputNode>> ended;
        {
            std::lock_guard lock(lock_);
            if (closed_) throw hresult_closed();
            // Starting a running graph does nothing. It also guards the assignment to thread_,
            // which would terminate the process if the old thread were still joinable.
            if (running_) return;
            running_ = true;
            quit_ = false;
            begin(ended);
            // The thread holds a strong reference, so the graph cannot be destroyed under it. It
            // blocks on the lock until start() has finished its setup.
            thread_ = std::thread([self = shared_from_this()] { self->run(); });
        }
        completed(ended);
    }

    void stop() {
        check_open();
        halt();
    }

    void reset_all() {
        std::lock_guard lock(lock_);
        if (closed_) throw hresult_closed();
        for (auto& n : nodes_) n->reset();
    }

    void close() {
        {
            std::lock_guard lock(lock_);
            // A second close returns quietly, whereas the other calls throw once closed_ is set.
            if (closed_) return;
        }
        shut();
    }

    TranscodeFailureReason finalize(FileOutputNode& node) {
        std::vector<std::shared_ptr<FileInputNode>> ended;
        TranscodeFailureReason reason;
        {
            std::lock_guard lock(lock_);
            if (closed_) throw hresult_closed();
            // Runs first so that the audio due up to this call is in the file. Finishing before it
            // would cut off the tail, as consume() ignores what comes afterwards.
            catch_up(ended);
            reason = node.finish();
        }
        completed(ended);
        return reason;
    }

private:
    // Ends the graph's thread (from any thread but its own, which only asks it to end).
    void halt() {
        std::thread thread;
        std::vector<std::shared_ptr<FileInputNode>> ended;
        {
            std::lock_guard lock(lock_);
            if (!running_) return;
            catch_up(ended);  // what is due by now goes through before the stop
            running_ = false;
            quit_ = true;
            // A device-paced thread sleeps on its client's event and not on wake_, so the events
            // are signalled too. Without that a stop could last until the next device period or
            // the wait's timeout.
            for (auto& n : nodes_)
                if (auto* d = dynamic_cast<DeviceInputNode*>(n.get()); d && d->io.event) SetEvent(d->io.event);
                else if (auto* o = dynamic_cast<DeviceOutputNode*>(n.get()); o && o->io.event) SetEvent(o->io.event);
            // Moved out under the same lock that clears running_, so just one caller gets the
            // thread to join and a later start() finds thread_ empty.
            thread = std::move(thread_);
        }
        wake_.notify_all();
        // A handler may stop the graph from its own thread, and joining there would wait for
        // itself, so the thread is let go and leaves when it sees quit_. From elsewhere the join
        // happens without the lock, which the thread needs in order to finish.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else if (thread.joinable()) thread.join();
        completed(ended);
    }

    void shut() {
        // The thread is ended before the nodes are taken away, because it uses input_, output_ and
        // clients_ as plain pointers into them.
        halt();
        std::vector<std::shared_ptr<NodeCore>> nodes;
        std::unique_ptr<EndpointEvents> watch;
        {
            // closed_ is set in the same step that empties the list, so an add() that gets the
            // lock afterwards sees a closed graph. Nodes and listener are moved to locals so that
            // they are closed with the lock free.
            std::lock_guard lock(lock_);
            closed_ = true;
            nodes.swap(nodes_);
            watch = std::move(watch_);
        }
        quantum_started.clear();  // its handlers may hold the graph
        // Done without the lock, which endpoint_changed() needs if a notification is just
        // arriving.
        watch.reset();
        for (auto& n : nodes) n->close();
    }

    void endpoint_changed(EndpointEvents::Event const& e) {
        using Kind = EndpointEvents::Event::Kind;
        // Runs on the notification thread. Only a removal, or a change to a state other than
        // active, means a loss; additions, property changes and a new default device are ignored.
        if (!(e.kind == Kind::removed || (e.kind == Kind::state && e.state != DEVICE_STATE_ACTIVE))) return;
        bool ours = false;
        {
            std::lock_guard lock(lock_);
            // A stopped graph ignores the loss of its device. failed_ is tested and set under the
            // lock, so this path and run() cannot both report the same loss.
            if (!running_ || failed_) return;
            for (auto& n : nodes_) {
                if (auto* d = dynamic_cast<DeviceInputNode*>(n.get()); d && d->io.endpoint_id == e.id) ours = true;
                if (auto* o = dynamic_cast<DeviceOutputNode*>(n.get()); o && o->io.endpoint_id == e.id) ours = true;
            }
            if (ours) failed_ = true;
        }
        if (ours) fail(AudioGraphUnrecoverableError::AudioDeviceLost);
    }

    // Stops processing and tells the subscribers (on the calling platform thread).
    void fail(AudioGraphUnrecoverableError error) {
        {
            std::lock_guard lock(lock_);
            // Only asks the thread to end. running_ stays set, so a later stop or close still goes
            // through halt() and joins the thread.
            quit_ = true;
        }
        wake_.notify_all();
        unrecoverable(AudioGraph(shared_from_this()), AudioGraphUnrecoverableErrorOccurredEventArgs(error));
    }

    // One quantum through every node; with the lock held. Returns the file inputs that ended.
    void process(std::vector<std::shared_ptr<FileInputNode>>& ended) {
        if (!quantum_started.empty()) {
            // The handlers run with the lock held (it is recursive): what they change on the
            // nodes holds from this quantum on.
            in_quantum_ = true;
            quantum_started(AudioGraph(shared_from_this()), nullptr);
            in_quantum_ = false;
        }
        // All inputs produce before any output is mixed, so an input connected to two outputs
        // advances once and both receive the same samples.
        for (auto& n : nodes_)
            if (n->is_input()) {
                // A stopped input's buffer is cleared, so samples from its last quantum do not
                // linger in it.
                if (n->started) n->produce(n->buffer.data(), kQuantum);
                else std::fill(n->buffer.begin(), n->buffer.end(), 0.0f);
                // The event is only noted here. The caller raises it through completed() after
                // releasing the lock, when the file's last frames have already gone to the
                // outputs.
                if (auto f = std::dynamic_pointer_cast<FileInputNode>(n); f && f->completion_due) {
                    f->completion_due = false;
                    ended.push_back(f);
                }
            }
        // Each output's mix starts from silence, so an output without connections still consumes a
        // full quantum of zeros, and a file being recorded keeps its length in step.
        for (auto& out : nodes_) {
            if (out->is_input()) continue;
            std::fill(out->buffer.begin(), out->buffer.end(), 0.0f);
            for (auto& in : nodes_) {
                if (!in->is_input() || !in->started) continue;
                for (auto const& [to, gain] : in->outgoing)
                    if (to.lock() == out) {
                        // With a connection gain of 0.5 and a node gain of 0.5, a sample of 0.8
                        // adds 0.2 to the mix. Sums are not clipped here, so several loud inputs
                        // can go beyond 1.0.
                        const float g = static_cast<float>(gain * in->outgoing_gain);
                        // One index serves both buffers because make() gives all of a graph's
                        // nodes the same size.
                        for (std::size_t i = 0; i < out->buffer.size(); ++i) out->buffer[i] += in->buffer[i] * g;
                    }
            }
            if (out->started) out->consume(out->buffer.data(), kQuantum);
        }
        ++quanta_;
    }

    // Must be called without the lock: the handlers are application code and may wait for another
    // thread that is itself calling into the graph.
    static void completed(std::vector<std::shared_ptr<FileInputNode>> const& ended) {
        for (auto& f : ended) f->file_completed(AudioFileInputNode(f), nullptr);
    }

    bool quitting() const {
        std::lock_guard lock(lock_);
        return quit_;
    }

    // With the lock held, at the start: the graph is paced by its first device input, else its
    // first device output, else the platform clock; a render client starts with what it plays
    // first (two quanta when it paces the graph, one quantum of silence as a cushion otherwise).
    void begin(std::vector<std::shared_ptr<FileInputNode>>& ended) {
        // Chosen afresh at each start, because nodes may have been added since the last one.
        input_ = nullptr;
        output_ = nullptr;
        clients_.clear();
        for (auto& n : nodes_) {
            if (auto* d = dynamic_cast<DeviceInputNode*>(n.get())) {
                if (!input_) input_ = d;
                clients_.push_back(d->io.client);
            } else if (auto* o = dynamic_cast<DeviceOutputNode*>(n.get())) {
                if (!output_) output_ = o;
                clients_.push_back(o->io.client);
            }
        }
        // Render clients that do not pace the graph get one silent quantum, written straight
        // through consume() so that it neither counts as a quantum nor advances any input.
        for (auto& n : nodes_)
            if (auto* o = dynamic_cast<DeviceOutputNode*>(n.get()); o && (input_ || o != output_)) {
                std::vector<float> silence(kQuantum * channels, 0.0f);
                o->consume(silence.data(), kQuantum);
            }
        // These two quanta are real ones: QuantumStarted runs on the thread that called start(),
        // with the lock held, and file inputs advance. They have to be queued before Start so that
        // the device has data at once.
        if (!input_ && output_)
            for (int i = 0; i < 2; ++i) process(ended);
        for (auto* c : clients_) c->Start();
        // Taken after the clients have started. The first clock-paced quantum is due one period
        // later, not immediately.
        origin_ = win32::clock::monotonic();
        ticks_ = 0;
    }

    // With the lock held: every quantum the pacing input has delivered; false when it is gone.
    // `taken` counts the frames that came.
    bool pump_input(std::vector<std::shared_ptr<FileInputNode>>& ended, std::size_t& taken) {
        if (!input_->drain(taken)) return false;
        while (input_->frames_ready() >= kQuantum) process(ended);
        return true;
    }

    // With the lock held: the quanta of a clock-paced graph that are due by now.
    void pump_clock(std::vector<std::shared_ptr<FileInputNode>>& ended) {
        const auto now = win32::clock::monotonic();
        // Due times are computed from the origin and a count, so lateness does not add up. With no
        // ticks run and 35 ms gone, the quanta due at 10, 20 and 30 ms run now and the next waits
        // for 40 ms.
        while (origin_ + (ticks_ + 1) * std::chrono::milliseconds(10) <= now) {
            ++ticks_;
            process(ended);
        }
    }

    // With the lock held, before a stop or a finalisation: what is due by now goes through (the
    // graph's thread may not have run since the clock last moved). An output-paced graph runs
    // ahead of its device already.
    void catch_up(std::vector<std::shared_ptr<FileInputNode>>& ended) {
        // Nothing is due when the graph is stopped or ending. The in_quantum_ test stops a
        // QuantumStarted handler that calls Stop or FinalizeAsync from starting a quantum inside
        // the current one; the recursive lock alone would let it in.
        if (!running_ || quit_ || in_quantum_) return;
        std::size_t taken = 0;
        if (input_) pump_input(ended, taken);
        else if (!output_) pump_clock(ended);
    }

    // The graph's thread: an audio thread, as the engine's own streams are, so that a busy
    // machine does not keep it from the capture client for longer than the client's buffer.
    void run() {
        win32::run_in_real_time(win32::kMultimediaLevel);
        bool lost = false;
        while (!quitting()) {
            std::vector<std::shared_ptr<FileInputNode>> ended;
            if (input_) {
                // Waits without the lock, which would otherwise shut out every other call for up
                // to the whole timeout.
                const bool signalled = WaitForSingleObject(input_->io.event, kDeviceSilenceMs) == WAIT_OBJECT_0;
                std::lock_guard lock(lock_);
                // halt() signals the same event to wake this thread, so a wake-up need not mean
                // that audio has arrived.
                if (quit_) break;
                std::size_t taken = 0;
                // A device is lost when it fails, or delivers nothing for the whole wait.
                if (!pump_input(ended, taken) || (!signalled && taken == 0)) {
                    lost = true;
                    break;
                }
            } else if (output_) {
                // quitting() is asked again after a timeout, so a stop requested during the wait
                // is not mistaken for a lost device.
                if (WaitForSingleObject(output_->io.event, kDeviceSilenceMs) != WAIT_OBJECT_0 && !quitting()) {
                    lost = true;
                    break;
                }
                std::lock_guard lock(lock_);
                if (quit_) break;
                // Keeps about two quanta queued. With 480 frames queued, 480 are missing and one
                // quantum runs; with 500 queued, 460 are missing and none runs; with an empty
                // queue two run. The comparison comes first because the unsigned subtraction would
                // wrap once more than two quanta are queued.
                const UINT32 padding = output_->padding();
                const std::size_t room = padding < 2 * kQuantum ? (2 * kQuantum - padding) / kQuantum : 0;
                for (std::size_t i = 0; i < room; ++i) process(ended);
            } else {
                std::unique_lock lock(lock_);
                const auto due = origin_ + (ticks_ + 1) * std::chrono::milliseconds(10);
                // Returns true only when quit_ is set. halt() and fail() change quit_ under this
                // lock before they notify, so the request cannot slip in between the test and the
                // wait.
                if (wake_.wait_until(lock, due, [&] { return quit_; })) break;
                pump_clock(ended);
            }
            completed(ended);
        }
        std::vector<IAudioClient3*> clients;
        {
            std::lock_guard lock(lock_);
            clients = clients_;
        }
        // The clients are only stopped, not released, so a later start() can run them again. This
        // comes before the loss is reported, because a handler may close the graph, which releases
        // them.
        for (auto* c : clients) c->Stop();
        if (lost) {
            bool first;
            {
                std::lock_guard lock(lock_);
                // endpoint_changed() may have reported the loss already; whichever sets failed_
                // first raises the event.
                first = !failed_;
                failed_ = true;
            }
            if (first) fail(AudioGraphUnrecoverableError::AudioDeviceLost);
        }
    }

    mutable std::recursive_mutex lock_;  // recursive for the QuantumStarted handlers
    // Used by the clock-paced wait. Device-paced waits are woken through their clients' events
    // instead.
    win32::clock::Condition wake_;
    std::vector<std::shared_ptr<NodeCore>> nodes_;
    std::unique_ptr<EndpointEvents> watch_;
    // Holds a thread exactly while running_ is set; start() and halt() change the two under one
    // lock.
    std::thread thread_;
    // Means started and not yet stopped. It stays true after a lost device has ended the thread,
    // until halt() has joined it.
    bool running_ = false;
    // Cleared by start(), set by halt() and fail(); run() tests it after each wait.
    bool quit_ = false;
    bool closed_ = false;
    // Never cleared, so a graph raises its unrecoverable error at most once.
    bool failed_ = false;
    bool in_quantum_ = false;  // QuantumStarted handlers are running
    // Counts over the graph's whole life, including the quanta that begin() runs, and is not
    // cleared by a stop or restart, unlike ticks_.
    std::uint64_t quanta_ = 0;
    // Pacing, chosen at the start.
    DeviceInputNode* input_ = nullptr;
    DeviceOutputNode* output_ = nullptr;
    // Borrowed from the nodes without a reference of their own, so they are valid only until the
    // nodes are closed.
    std::vector<IAudioClient3*> clients_;
    win32::clock::Nanos origin_{};
    std::uint64_t ticks_ = 0;  // clock-paced quanta run since the start
};

std::shared_ptr<GraphCore> NodeCore::checked_graph() const {
    // Locking the weak reference first covers a node object that outlived its graph.
    auto g = graph.lock();
    if (!g) throw hresult_closed();
    g->check_open();
    return g;
}

namespace {

std::shared_ptr<GraphCore> make_graph(AudioGraphSettings const& settings, AudioGraphCreationStatus& status) {
    status = AudioGraphCreationStatus::Success;
    if (auto hook = hooked<AudioGraphCreationStatus>("AudioGraph.CreateAsync")) {
        status = *hook;
        return nullptr;
    }
    std::optional<std::u16string> endpoint;
    DeviceInformation primary = settings.PrimaryRenderDevice();
    if (primary) {
        // A device named in the settings must parse as a render endpoint, exist and be active.
        // Otherwise creation fails; it does not fall back to the default device.
        const auto parsed = endpoint_of(primary.Id());
        const auto found = parsed && parsed->first == eRender ? find_endpoint(parsed->second) : std::nullopt;
        if (!found || found->state != DEVICE_STATE_ACTIVE) {
            status = AudioGraphCreationStatus::DeviceNotAvailable;
            return nullptr;
        }
        endpoint = parsed->second;
    } else {
        // A missing default endpoint is not an error here. The graph is still made, and file nodes
        // work on it, but CreateDeviceOutputNodeAsync will report that no device is available.
        endpoint = default_endpoint(eRender, settings.AudioRenderCategory() == Windows::Media::Render::AudioRenderCategory::Communications
                                                 ? eCommunications
                                                 : eConsole);
    }
    // Stereo unless the endpoint's mix format can be looked up, in which case the graph takes that
    // channel count.
    unsigned channels = 2;
    if (endpoint)
        if (const auto parsed = win32::audio::parse_endpoint_id(*endpoint))
            channels = engine::mix_format(parsed->second).Format.nChannels;
    return std::make_shared<GraphCore>(channels, primary, endpoint);
}

}  // namespace
}  // namespace winrt::impl

namespace winrt::Windows::Media::Audio {

using impl::GraphCore;
using impl::NodeCore;
using impl::run_now;
using MediaProperties::AudioEncodingProperties;

// ---- Nodes ------------------------------------------------------------------------------------

AudioEncodingProperties IAudioNode::EncodingProperties() const { return core_->properties; }
double IAudioNode::OutgoingGain() const {
    // The getters and setters for gain and started go through the lock, because the graph's thread
    // reads these fields in process().
    return core_->checked_graph()->locked([&] { return core_->outgoing_gain; });
}
void IAudioNode::OutgoingGain(double gain) const {
    core_->checked_graph()->locked([&] { core_->outgoing_gain = gain; });
}
void IAudioNode::Start() const {
    core_->checked_graph()->locked([&] { core_->started = true; });
}
void IAudioNode::Stop() const {
    core_->checked_graph()->locked([&] { core_->started = false; });
}
void IAudioNode::Reset() const {
    core_->checked_graph()->locked([&] { core_->reset(); });
}

void IAudioInputNode::AddOutgoingConnection(IAudioNode const& destination) const { AddOutgoingConnection(destination, 1.0); }
void IAudioInputNode::AddOutgoingConnection(IAudioNode const& destination, double gain) const {
    if (!destination) throw hresult_argument_null(u"destination");
    core_->checked_graph()->connect(*core_, destination.core(), gain, true);
}
void IAudioInputNode::RemoveOutgoingConnection(IAudioNode const& destination) const {
    if (!destination) throw hresult_argument_null(u"destination");
    // The gain is only a placeholder here, as a removal does not look at it.
    core_->checked_graph()->connect(*core_, destination.core(), 1.0, false);
}
std::vector<IAudioNode> IAudioInputNode::OutgoingConnections() const {
    return core_->checked_graph()->locked([&] {
        std::vector<IAudioNode> out;
        // Destinations that no longer exist are left out of the list.
        for (auto const& [to, gain] : core_->outgoing)
            if (auto node = to.lock()) out.emplace_back(node);
        return out;
    });
}

Windows::Devices::Enumeration::DeviceInformation AudioDeviceInputNode::Device() const {
    // The cast is unchecked and rests on this wrapper being built around a node of that class, as
    // CreateDeviceInputNodeAsync does.
    return static_cast<impl::DeviceInputNode&>(*core_).device;
}
Windows::Devices::Enumeration::DeviceInformation AudioDeviceOutputNode::Device() const {
    return static_cast<impl::DeviceOutputNode&>(*core_).device;
}

Storage::StorageFile AudioFileInputNode::SourceFile() const { return static_cast<impl::FileInputNode&>(*core_).file; }
Foundation::TimeSpan AudioFileInputNode::Duration() const {
    auto& n = static_cast<impl::FileInputNode&>(*core_);
    // Converts frames to units of 100 ns, multiplying first in 64 bits to keep precision: 480
    // frames at 48 kHz give 100,000 units, or 10 ms. No lock is needed because the samples are set
    // before the node joins the graph and are not changed later.
    return Foundation::TimeSpan(static_cast<std::int64_t>(n.length()) * 10'000'000 / impl::engine::kMixRate);
}
Foundation::TimeSpan AudioFileInputNode::Position() const {
    auto& n = static_cast<impl::FileInputNode&>(*core_);
    // Read under the lock, unlike the length, because the graph's thread advances it. It counts
    // frames handed to the mix, which may be ahead of what the device has played.
    const std::size_t at = n.checked_graph()->locked([&] { return n.position; });
    return Foundation::TimeSpan(static_cast<std::int64_t>(at) * 10'000'000 / impl::engine::kMixRate);
}
event_token AudioFileInputNode::FileCompleted(
    std::function<void(AudioFileInputNode const&, Foundation::IInspectable const&)> handler) const {
    return static_cast<impl::FileInputNode&>(*core_).file_completed.add(std::move(handler));
}
void AudioFileInputNode::FileCompleted(event_token token) const {
    static_cast<impl::FileInputNode&>(*core_).file_completed.remove(token);
}

Storage::StorageFile AudioFileOutputNode::File() const { return static_cast<impl::FileOutputNode&>(*core_).file; }
MediaProperties::MediaEncodingProfile AudioFileOutputNode::FileEncodingProfile() const {
    return static_cast<impl::FileOutputNode&>(*core_).profile;
}
Foundation::IAsyncOperation<Transcoding::TranscodeFailureReason> AudioFileOutputNode::FinalizeAsync() const {
    // Captures the node by value, so it stays alive until the pool thread has run even if the
    // caller lets go of its own reference.
    const auto finalize = [core = core_] {
        return core->checked_graph()->finalize(static_cast<impl::FileOutputNode&>(*core));
    };
    // Test hook: the file is finished on a pool thread, as a transcoder may finish it, so that a
    // caller that does not await the operation finds the file unfinished.
    if (win32::fault::check("AudioFileOutputNode.FinalizeAsync.OnPool")) {
        impl::async_source<Transcoding::TranscodeFailureReason> source;
        System::Threading::ThreadPool::RunAsync([source, finalize](Foundation::IAsyncAction const&) {
            try {
                source.complete(finalize());
            } catch (...) {
                // An exception on the pool thread, such as the closed error from checked_graph(),
                // is passed into the operation.
                source.fail(std::current_exception());
            }
        });
        return source.operation();
    }
    return run_now<Transcoding::TranscodeFailureReason>(finalize);
}

// ---- The graph ----------------------------------------------------------------------------------

Foundation::IAsyncOperation<CreateAudioGraphResult> AudioGraph::CreateAsync(AudioGraphSettings const& settings) {
    return run_now<CreateAudioGraphResult>([&] {
        AudioGraphCreationStatus status;
        auto core = impl::make_graph(settings, status);
        // A failed creation still yields a result: the status tells why, and the graph in it is
        // null.
        return CreateAudioGraphResult(status, core ? AudioGraph(core) : AudioGraph(nullptr));
    });
}

AudioEncodingProperties AudioGraph::EncodingProperties() const {
    core_->check_open();
    return core_->encoding();
}
std::int32_t AudioGraph::SamplesPerQuantum() const {
    core_->check_open();
    // Counts frames, not single samples: a stereo quantum of 480 frames holds 960 values but
    // reports 480.
    return static_cast<std::int32_t>(impl::kQuantum);
}
std::uint64_t AudioGraph::CompletedQuantumCount() const {
    core_->check_open();
    return core_->quanta();
}
Windows::Devices::Enumeration::DeviceInformation AudioGraph::PrimaryRenderDevice() const {
    core_->check_open();
    return core_->primary;
}

Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> AudioGraph::CreateDeviceInputNodeAsync(
    Capture::MediaCategory category) const {
    return CreateDeviceInputNodeAsync(category, EncodingProperties(), nullptr);
}
Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> AudioGraph::CreateDeviceInputNodeAsync(
    Capture::MediaCategory category, AudioEncodingProperties const& properties) const {
    return CreateDeviceInputNodeAsync(category, properties, nullptr);
}
Foundation::IAsyncOperation<CreateAudioDeviceInputNodeResult> AudioGraph::CreateDeviceInputNodeAsync(
    Capture::MediaCategory category, AudioEncodingProperties const& properties,
    winrt::Windows::Devices::Enumeration::DeviceInformation const& device) const {
    // Failures found by the checks come back as a status in the result. The node joins the graph
    // as the last step, so a failure on the way leaves the graph unchanged.
    return run_now<CreateAudioDeviceInputNodeResult>([&] {
        core_->check_open();
        using S = AudioDeviceNodeCreationStatus;
        auto failed = [](S s, HRESULT hr = S_OK) { return CreateAudioDeviceInputNodeResult(s, nullptr, hr); };
        if (auto hook = impl::hooked<S>("AudioGraph.CreateDeviceInputNodeAsync")) return failed(*hook);
        std::u16string endpoint;
        winrt::Windows::Devices::Enumeration::DeviceInformation info = device;
        if (device) {
            // A render device is refused here even if it exists, since its id parses to the wrong
            // flow.
            const auto parsed = impl::endpoint_of(device.Id());
            if (!parsed || parsed->first != eCapture) return failed(S::DeviceNotAvailable);
            endpoint = parsed->second;
        } else {
            const auto id = impl::default_endpoint(eCapture, category == Capture::MediaCategory::Communications ? eCommunications : eConsole);
            if (!id) return failed(S::DeviceNotAvailable);
            endpoint = *id;
        }
        const auto found = impl::find_endpoint(endpoint);
        if (!found || found->state != DEVICE_STATE_ACTIVE) return failed(S::DeviceNotAvailable);
        if (!info) info = impl::make_device({impl::interface_id(eCapture, endpoint), found->name});
        // Anything but Allowed ends in AccessDenied, and this comes before the client is opened,
        // so no capture stream exists without that status.
        if (impl::microphone_status() != winrt::Windows::Devices::Enumeration::DeviceAccessStatus::Allowed) return failed(S::AccessDenied);
        auto node = core_->make<impl::DeviceInputNode>(NodeCore::Kind::device_input, properties);
        node->device = info;
        // The stream is opened with the graph's channel count. The requested properties are only
        // recorded on the node and do not shape the stream.
        if (HRESULT hr = node->io.open(endpoint, eCapture, core_->channels); FAILED(hr)) return failed(S::UnknownFailure, hr);
        core_->add(node);
        return CreateAudioDeviceInputNodeResult(S::Success, AudioDeviceInputNode(node));
    });
}

Foundation::IAsyncOperation<CreateAudioDeviceOutputNodeResult> AudioGraph::CreateDeviceOutputNodeAsync() const {
    return run_now<CreateAudioDeviceOutputNodeResult>([&] {
        core_->check_open();
        using S = AudioDeviceNodeCreationStatus;
        auto failed = [](S s, HRESULT hr = S_OK) { return CreateAudioDeviceOutputNodeResult(s, nullptr, hr); };
        if (auto hook = impl::hooked<S>("AudioGraph.CreateDeviceOutputNodeAsync")) return failed(*hook);
        if (!core_->primary_endpoint) return failed(S::DeviceNotAvailable);
        // Looked up again because the endpoint may have gone away since the graph was created.
        const auto found = impl::find_endpoint(*core_->primary_endpoint);
        if (!found || found->state != DEVICE_STATE_ACTIVE) return failed(S::DeviceNotAvailable);
        auto node = core_->make<impl::DeviceOutputNode>(NodeCore::Kind::device_output, core_->encoding());
        // A graph on the default endpoint has no device object of its own, so one is built from
        // the endpoint's id and name.
        node->device = core_->primary ? core_->primary
                                      : impl::make_device({impl::interface_id(eRender, *core_->primary_endpoint), found->name});
        if (HRESULT hr = node->io.open(*core_->primary_endpoint, eRender, core_->channels); FAILED(hr))
            return failed(S::UnknownFailure, hr);
        core_->add(node);
        return CreateAudioDeviceOutputNodeResult(S::Success, AudioDeviceOutputNode(node));
    });
}

Foundation::IAsyncOperation<CreateAudioFileInputNodeResult> AudioGraph::CreateFileInputNodeAsync(Storage::StorageFile const& file) const {
    return run_now<CreateAudioFileInputNodeResult>([&] {
        core_->check_open();
        using S = AudioFileNodeCreationStatus;
        auto failed = [](S s, HRESULT hr = S_OK) { return CreateAudioFileInputNodeResult(s, nullptr, hr); };
        // A null file throws, whereas a missing or unreadable one is reported as a status with its
        // HRESULT.
        if (!file) throw hresult_argument_null(u"file");
        if (auto hook = impl::hooked<S>("AudioGraph.CreateFileInputNodeAsync")) return failed(*hook);
        impl::engine::WavFile wav;
        const HRESULT hr = impl::engine::read_wav(impl::host_path(file), &wav);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return failed(S::FileNotFound, hr);
        if (FAILED(hr)) return failed(S::InvalidFileType, hr);
        const auto& f = wav.format;
        // These describe the file as it is stored, for EncodingProperties(); the samples kept in
        // the node are converted below.
        auto properties = f.type == impl::engine::SampleFormat::Type::ieee_float
                              ? AudioEncodingProperties::CreateFloat(f.rate, f.channels)
                              : AudioEncodingProperties::CreatePcm(f.rate, f.channels, f.bits);
        auto node = core_->make<impl::FileInputNode>(NodeCore::Kind::file_input, properties);
        node->file = file;
        // The whole file is converted to the mix rate and the graph's channels up front, so the
        // graph's thread neither reads from disk nor resamples while playing. The cost is memory
        // in proportion to the file's length.
        node->frames = impl::engine::frames_at(wav, impl::engine::kMixRate, core_->channels);
        core_->add(node);
        return CreateAudioFileInputNodeResult(S::Success, AudioFileInputNode(node));
    });
}

Foundation::IAsyncOperation<CreateAudioFileOutputNodeResult> AudioGraph::CreateFileOutputNodeAsync(Storage::StorageFile const& file) const {
    return CreateFileOutputNodeAsync(file, MediaProperties::MediaEncodingProfile::CreateWav(MediaProperties::AudioEncodingQuality::High));
}

Foundation::IAsyncOperation<CreateAudioFileOutputNodeResult> AudioGraph::CreateFileOutputNodeAsync(
    Storage::StorageFile const& file, MediaProperties::MediaEncodingProfile const& profile) const {
    return run_now<CreateAudioFileOutputNodeResult>([&] {
        core_->check_open();
        using S = AudioFileNodeCreationStatus;
        auto failed = [](S s, HRESULT hr = S_OK) { return CreateAudioFileOutputNodeResult(s, nullptr, hr); };
        if (!file) throw hresult_argument_null(u"file");
        if (auto hook = impl::hooked<S>("AudioGraph.CreateFileOutputNodeAsync")) return failed(*hook);
        const auto audio = profile.Audio();
        // Only PCM in a WAVE container is accepted, so even a float WAVE profile is refused.
        if (profile.Container() != u"WAVE" || audio.Subtype() != u"PCM") return failed(S::FormatNotSupported);
        const impl::engine::SampleFormat format{impl::engine::SampleFormat::Type::pcm, audio.BitsPerSample(), audio.ChannelCount(),
                                                audio.SampleRate()};
        const WAVEFORMATEXTENSIBLE wf = impl::engine::to_waveformat(format);
        // Builds a wave format from the profile's numbers and asks the engine to read it back,
        // which turns away combinations of bits, channels and rate that the engine does not
        // support.
        if (!impl::engine::sample_format(&wf.Format, sizeof wf)) return failed(S::FormatNotSupported);
        auto node = core_->make<impl::FileOutputNode>(NodeCore::Kind::file_output, audio);
        node->file = file;
        node->profile = profile;
        // The file is opened before the node is added, so process() cannot reach a writer that has
        // no file.
        if (!node->writer.open(impl::host_path(file), format)) {
            node->close();
            return failed(S::UnknownFailure, HRESULT_FROM_WIN32(win32::win32_error_from_errno(errno)));
        }
        core_->add(node);
        return CreateAudioFileOutputNodeResult(S::Success, AudioFileOutputNode(node));
    });
}

void AudioGraph::Start() const { core_->start(); }
void AudioGraph::Stop() const { core_->stop(); }
void AudioGraph::ResetAllNodes() const { core_->reset_all(); }
void AudioGraph::Close() const {
    // The null test lets an empty wrapper, like the one in a failed creation result, be closed
    // without effect.
    if (core_) core_->close();
}

event_token AudioGraph::UnrecoverableErrorOccurred(
    std::function<void(AudioGraph const&, AudioGraphUnrecoverableErrorOccurredEventArgs const&)> handler) const {
    return core_->unrecoverable.add(std::move(handler));
}
void AudioGraph::UnrecoverableErrorOccurred(event_token token) const { core_->unrecoverable.remove(token); }

event_token AudioGraph::QuantumStarted(std::function<void(AudioGraph const&, Foundation::IInspectable const&)> handler) const {
    return core_->quantum_started.add(std::move(handler));
}
void AudioGraph::QuantumStarted(event_token token) const { core_->quantum_started.remove(token); }

}  // namespace winrt::Windows::Media::Audio
