// The cross-process transport: one Unix socket per published device, one connection per
// open handle. Frames are a type and a length (both u32) followed by the payload; every frame
// is checked against its type's layout and kMaxFrame, and a malformed one ends its connection.
//
//   client → device                       device → client
//   OPEN   access, flags, name length, name   OPENED   status
//   IOCTL  id u64, code, output length, input  COMPLETE id u64, status, output bytes
//   CANCEL id u64 (0: all)                     NOTIFY   seq u64, action, event GUID, data
//   ACK    seq u64, verdict
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "device_internal.h"
#include "win32/clock.h"
#include "win32/debug.h"
#include "win32/error.h"
#include "win32/thread.h"

namespace win32::device::detail {
namespace {

enum FrameType : std::uint32_t {
    kOpen = 1,
    kIoctl = 2,
    kCancel = 3,
    kAck = 4,
    kOpened = 101,
    kComplete = 102,
    kNotify = 103,
};

// The open answer's flags (after its status).
constexpr std::uint32_t kOpenedTimed = 1;  // the device's requests are timed: see DeviceSpec

constexpr std::size_t kMaxFrame = kMaxBuffer + 64;
constexpr std::size_t kMaxName = 32 * 1024;  // characters of the name a handle is opened with
constexpr std::size_t kMaxOpenFrame = 12 + kMaxName * sizeof(WCHAR);
constexpr std::size_t kKeptFrame = 64 * 1024;  // the most of its last frame a reader keeps for the next

// A frame's buffer grows by at most this much per read, as its bytes arrive.
constexpr std::size_t kReadChunk = 64 * 1024;
// What one device holds of partly received frames, over all its connections.
constexpr std::size_t kInputBudget = 32u * 1024 * 1024;
// What may wait for a client that does not read; past either bound its connection is closed.
constexpr std::size_t kOutboundBytesLimit = 4u * 1024 * 1024;
constexpr std::size_t kOutboundFramesLimit = 1024;
// Platform-clock bounds: for the open frame of a new connection, and for a client's
// acknowledgement of a device notification (after which it counts as acknowledged).
constexpr DWORD kOpenTimeoutMs = 5000;

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// Bytes of partly received frames, shared by a device's connections.
class InputBudget {
public:
    bool take(std::size_t n) {
        std::size_t used = used_.load();
        do {
            if (n > kInputBudget - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(std::size_t n) { used_ -= n; }

private:
    std::atomic<std::size_t> used_{0};
};

struct Frame {
    std::uint32_t type = 0;
    std::vector<BYTE> payload;
};

bool send_all(int fd, const BYTE* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_all(int fd, BYTE* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame of at most `max_length` payload bytes; nullopt at the end of the stream, on
// an error, for an oversized frame, or when the budget cannot hold its bytes. The buffer grows
// as the bytes arrive, so a declared length alone costs nothing.
// read_frame_into reads into `frame`, whose payload keeps its capacity: a reader that reuses one
// frame takes frame after frame without allocating.
bool read_frame_into(int fd, Frame& frame, std::size_t max_length = kMaxFrame, InputBudget* budget = nullptr) {
    BYTE header[8];
    if (!recv_all(fd, header, sizeof header)) return false;
    frame.payload.clear();
    std::uint32_t length;
    std::memcpy(&frame.type, header, 4);
    std::memcpy(&length, header + 4, 4);
    if (length > max_length) return false;
    std::size_t held = 0;
    bool ok = true;
    while (ok && frame.payload.size() < length) {
        // 4 KiB first, then doubling up to kReadChunk: a frame costs about what has arrived.
        const std::size_t grow = std::clamp<std::size_t>(frame.payload.size(), 4096, kReadChunk);
        const std::size_t chunk = std::min<std::size_t>(grow, length - frame.payload.size());
        if (budget && !budget->take(chunk)) {
            trace("device: input budget exhausted; a connection is closed\n");
            ok = false;
            break;
        }
        held += chunk;
        const std::size_t at = frame.payload.size();
        frame.payload.resize(at + chunk);
        ok = recv_all(fd, frame.payload.data() + at, chunk);
    }
    if (budget) budget->give(held);
    return ok;
}

std::optional<Frame> read_frame(int fd, std::size_t max_length = kMaxFrame, InputBudget* budget = nullptr) {
    Frame frame;
    if (!read_frame_into(fd, frame, max_length, budget)) return std::nullopt;
    return frame;
}

class Builder {
public:
    explicit Builder(std::uint32_t type) : Builder(type, own_) {}
    // Builds into `storage`, which keeps its capacity: a thread that reuses one sends without
    // allocating.
    Builder(std::uint32_t type, std::vector<BYTE>& storage) : bytes_(storage) {
        bytes_.resize(8);
        std::memcpy(bytes_.data(), &type, 4);
    }
    Builder& u32(std::uint32_t v) { return raw(&v, 4); }
    Builder& u64(std::uint64_t v) { return raw(&v, 8); }
    Builder& raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const BYTE*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    std::vector<BYTE>& finish() {
        const auto length = static_cast<std::uint32_t>(bytes_.size() - 8);
        std::memcpy(bytes_.data() + 4, &length, 4);
        return bytes_;
    }

private:
    std::vector<BYTE> own_;
    std::vector<BYTE>& bytes_;
};

// The frame buffer of the calling thread, for a frame sent (or copied) before the thread builds
// another: a thread that sends request after request, or completes them, allocates nothing.
std::vector<BYTE>& thread_frame() {
    thread_local std::vector<BYTE> bytes;
    bytes.clear();
    return bytes;
}

class Parser {
public:
    explicit Parser(std::span<const BYTE> data) : data_(data) {}
    bool u32(std::uint32_t& v) { return raw(&v, 4); }
    bool u64(std::uint64_t& v) { return raw(&v, 8); }
    bool raw(void* out, std::size_t size) {
        if (data_.size() - offset_ < size) return false;
        std::memcpy(out, data_.data() + offset_, size);
        offset_ += size;
        return true;
    }
    std::span<const BYTE> rest() const { return data_.subspan(offset_); }
    bool done() const { return offset_ == data_.size(); }

private:
    std::span<const BYTE> data_;
    std::size_t offset_ = 0;
};

// Serialised blocking writes to one socket (the client side); after close() nothing reaches
// the (released) descriptor.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    bool send(std::vector<BYTE>& frame) {
        std::lock_guard lock(lock_);
        if (fd_ < 0) return false;
        if (send_all(fd_, frame.data(), frame.size())) return true;
        ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and cleans up
        return false;
    }
    void shut_down() {
        std::lock_guard lock(lock_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void close() {
        std::lock_guard lock(lock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::mutex lock_;
    int fd_;
};

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

void write_byte(int fd) {
    const BYTE byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void drain(int fd) {
    BYTE bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// --- Device side --------------------------------------------------------------------------

// One client connection. Nothing the device sends ever blocks on the client: frames go out at
// once as far as the socket takes them, the rest waits in the connection's outbound queue
// for the server's I/O thread. A client that lets the queue pass its bounds is disconnected,
// which cancels its requests as a closed handle does.
class Connection final : public ClientLink {
public:
    Connection(int fd, pid_t peer, int wake_fd)
        : fd_(fd), peer_(peer), wake_fd_(wake_fd), open_deadline_(clock::deadline_after(kOpenTimeoutMs)) {}

    int fd() const { return fd_; }
    pid_t peer() const { return peer_; }
    clock::Nanos open_deadline() const { return open_deadline_; }

    void completed(std::uint64_t client_id, NTSTATUS status, std::span<const BYTE> data) override {
        Builder frame(kComplete, thread_frame());
        frame.u64(client_id).u32(static_cast<std::uint32_t>(status)).raw(data.data(), data.size());
        enqueue(frame.finish());
    }

    AckWait notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) override {
        std::uint64_t seq;
        {
            std::lock_guard lock(ack_lock_);
            if (ended_) return [](clock::Nanos) -> DWORD { return ERROR_SUCCESS; };
            seq = next_seq_++;
            acks_[seq] = std::nullopt;
        }
        Builder frame(kNotify, thread_frame());
        frame.u64(seq).u32(action).raw(&event_guid, sizeof event_guid).raw(data.data(), data.size());
        enqueue(frame.finish());
        return [this, seq](clock::Nanos deadline) -> DWORD {
            std::unique_lock lock(ack_lock_);
            const bool answered =
                ack_arrived_.wait_until(lock, deadline, [&] { return ended_ || acks_[seq].has_value(); });
            const DWORD verdict = acks_[seq].value_or(ERROR_SUCCESS);
            acks_.erase(seq);
            if (!answered)
                trace("device: process %d did not acknowledge a device event in time; taken as acknowledged\n",
                      static_cast<int>(peer_));
            return verdict;
        };
    }

    void acknowledge(std::uint64_t seq, DWORD verdict) {
        {
            std::lock_guard lock(ack_lock_);
            auto it = acks_.find(seq);
            if (it == acks_.end()) return;
            it->second = verdict;
        }
        ack_arrived_.notify_all();
    }

    void mark_opened() { opened_ = true; }
    bool opened() const { return opened_; }

    // Sends a frame as far as the socket takes it now and queues the rest (a copy: the caller
    // keeps its buffer). False when the connection has ended or was closed for its queue.
    bool enqueue(std::span<const BYTE> frame) {
        std::lock_guard lock(out_lock_);
        if (closed_) return false;
        if (outbound_.empty()) {
            std::size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) {
                    shut_down_locked();
                    return false;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (sent == frame.size()) return true;
            outbound_.emplace_back(frame.begin(), frame.end());
            outbound_bytes_ = frame.size();
            sent_ = sent;
            write_byte(wake_fd_);  // the I/O thread takes the rest
            return true;
        }
        if (outbound_.size() >= kOutboundFramesLimit || frame.size() > kOutboundBytesLimit - outbound_bytes_) {
            trace("device: process %d does not read its completions; its connection is closed\n",
                  static_cast<int>(peer_));
            shut_down_locked();
            return false;
        }
        outbound_bytes_ += frame.size();
        outbound_.emplace_back(frame.begin(), frame.end());
        return true;
    }

    bool has_output() {
        std::lock_guard lock(out_lock_);
        return !closed_ && !outbound_.empty();
    }

    // Sends what the socket takes without blocking (the I/O thread, when it is writable).
    void flush() {
        std::lock_guard lock(out_lock_);
        if (!closed_) flush_locked();
    }

    void shut_down() {
        std::lock_guard lock(out_lock_);
        shut_down_locked();
    }

    // The reader is done: no more frames go out, acknowledgements stop being awaited.
    void end() {
        {
            std::lock_guard lock(out_lock_);
            shut_down_locked();
            outbound_.clear();
            outbound_bytes_ = 0;
        }
        {
            std::lock_guard lock(ack_lock_);
            ended_ = true;
        }
        ack_arrived_.notify_all();
    }

    bool ended() {
        std::lock_guard lock(ack_lock_);
        return ended_;
    }

    void close_descriptor() {
        std::lock_guard lock(out_lock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Under out_lock_. False when the connection broke.
    bool flush_locked() {
        while (!outbound_.empty()) {
            const auto& front = outbound_.front();
            const ssize_t n = ::send(fd_, front.data() + sent_, front.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                shut_down_locked();
                return false;
            }
            sent_ += static_cast<std::size_t>(n);
            if (sent_ == front.size()) {
                outbound_bytes_ -= front.size();
                outbound_.pop_front();
                sent_ = 0;
            }
        }
        return true;
    }

    void shut_down_locked() {
        if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end
        closed_ = true;
    }

    int fd_;
    const pid_t peer_;
    const int wake_fd_;
    const clock::Nanos open_deadline_;
    std::atomic<bool> opened_{false};

    std::mutex out_lock_;
    std::deque<std::vector<BYTE>> outbound_;
    std::size_t outbound_bytes_ = 0;
    std::size_t sent_ = 0;  // bytes of the front frame already sent
    bool closed_ = false;

    std::mutex ack_lock_;
    clock::Condition ack_arrived_;
    std::map<std::uint64_t, std::optional<DWORD>> acks_;
    std::uint64_t next_seq_ = 1;
    bool ended_ = false;
};

// Serves one connection until it ends or breaks the protocol.
void serve_connection(const std::shared_ptr<ServedDevice>& device, const std::shared_ptr<Connection>& connection,
                      InputBudget& budget) {
    if (device->spec().timed_requests) run_in_real_time(kDeviceLevel);
    auto first = read_frame(connection->fd(), kMaxOpenFrame, &budget);
    if (!first || first->type != kOpen) return;
    Parser open(first->payload);
    std::uint32_t access, flags, name_length;
    if (!open.u32(access) || !open.u32(flags) || !open.u32(name_length) || name_length > kMaxName ||
        open.rest().size() != name_length * sizeof(WCHAR))
        return;
    connection->mark_opened();
    std::u16string name(name_length, u'\0');
    open.raw(name.data(), name_length * sizeof(WCHAR));

    NTSTATUS status = STATUS_SUCCESS;
    auto file = device->open(std::move(name), access, (flags & FILE_FLAG_OVERLAPPED) != 0, connection, status);
    Builder opened(kOpened);
    opened.u32(static_cast<std::uint32_t>(status)).u32(device->spec().timed_requests ? kOpenedTimed : 0);
    if (!connection->enqueue(opened.finish()) || !file) {
        if (file) device->close(file);
        return;
    }

    for (;;) {
        auto frame = read_frame(connection->fd(), kMaxFrame, &budget);
        if (!frame) break;
        Parser p(frame->payload);
        if (frame->type == kIoctl) {
            std::uint64_t id;
            std::uint32_t code, output_length;
            if (!p.u64(id) || !p.u32(code) || !p.u32(output_length) || output_length > kMaxBuffer ||
                p.rest().size() > kMaxBuffer || id == 0)
                break;
            auto input = p.rest();
            device->submit(file, id, code, std::vector<BYTE>(input.begin(), input.end()), output_length);
        } else if (frame->type == kCancel) {
            std::uint64_t id;
            if (!p.u64(id) || !p.done()) break;
            device->cancel(file, id);
        } else if (frame->type == kAck) {
            std::uint64_t seq;
            std::uint32_t verdict;
            if (!p.u64(seq) || !p.u32(verdict) || !p.done()) break;
            connection->acknowledge(seq, verdict);
        } else {
            break;
        }
    }
    connection->end();
    device->close(file);
}

// Serves a device's socket: the I/O thread accepts connections and writes what their clients
// did not take at once; each connection has a reader thread; a watchdog closes connections
// that do not open within their bound on the platform clock.
class UnixSocketServer final : public SocketServer {
public:
    UnixSocketServer(std::weak_ptr<ServedDevice> device, std::filesystem::path path, std::size_t max_connections,
                     std::size_t max_connections_per_process, int listen_fd, int stop[2], int wake[2])
        : device_(std::move(device)),
          path_(std::move(path)),
          max_connections_(max_connections),
          max_connections_per_process_(max_connections_per_process),
          stop_{stop[0], stop[1]},
          wake_{wake[0], wake[1]},
          reserve_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
          listen_fd_(listen_fd) {
        io_ = std::thread([this] { io_loop(); });
        watchdog_ = std::thread([this] { watch_loop(); });
    }

    ~UnixSocketServer() override {
        close_connections();
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        write_byte(wake_[1]);
        watch_.notify_all();
        io_.join();
        watchdog_.join();
        for (int fd : {stop_[0], stop_[1], wake_[0], wake_[1], reserve_fd_})
            if (fd >= 0) ::close(fd);
    }

    void stop_listening() override {
        std::lock_guard stop(stop_lock_);
        if (listening_stopped_) return;
        listening_stopped_ = true;
        write_byte(stop_[1]);
        std::unique_lock lock(lock_);
        listener_closed_.wait(lock, [&] { return listen_fd_ < 0; });
        lock.unlock();
        ::unlink(path_.c_str());
    }

    void close_connections() override {
        stop_listening();
        std::unique_lock lock(lock_);
        for (const auto& connection : connections_) connection->shut_down();
        all_ended_.wait(lock, [&] { return connections_.empty(); });
    }

private:
    void io_loop() {
        pthread_setname_np(pthread_self(), "device-io");
        bool backing_off = false;
        for (;;) {
            std::vector<std::shared_ptr<Connection>> writers;
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
            {
                std::lock_guard lock(lock_);
                if (stopping_) return;
                if (listen_fd_ >= 0 && !backing_off) fds.push_back({listen_fd_, POLLIN, 0});
                for (const auto& c : connections_)
                    if (c->has_output()) {
                        writers.push_back(c);
                        fds.push_back({c->fd(), POLLOUT, 0});
                    }
            }
            const std::size_t first_writer = fds.size() - writers.size();
            // While descriptors are exhausted, look at the listener again only after a pause.
            if (::poll(fds.data(), fds.size(), backing_off ? 100 : -1) < 0 && errno != EINTR) return;
            backing_off = false;
            if (fds[0].revents) drain(wake_[0]);
            if (fds[1].revents) {
                drain(stop_[0]);
                close_listener();
            }
            if (first_writer > 2 && (fds[2].revents & POLLIN)) backing_off = !accept_one();
            for (std::size_t i = 0; i < writers.size(); ++i)
                if (fds[first_writer + i].revents) writers[i]->flush();
        }
    }

    void close_listener() {
        std::lock_guard lock(lock_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        listener_closed_.notify_all();
    }

    // Accepts one connection; false when descriptors ran out (the caller backs off).
    bool accept_one() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
            // No descriptor for it: give up the reserve to take the connection and close it, so
            // the client learns at once and the listener does not stay readable.
            trace("device: out of descriptors; a connection is refused\n");
            if (reserve_fd_ < 0) return false;
            ::close(reserve_fd_);
            fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return fd >= 0;
        }
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid()) {
            ::close(fd);  // only the machine's own user may open a device
            return true;
        }
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(lock_);
            // A connection whose reader has ended holds no place: the device may already have
            // been told of its close, and its client may open again at once.
            std::size_t live = 0, from_peer = 0;
            for (const auto& c : connections_)
                if (!c->ended()) {
                    ++live;
                    if (c->peer() == peer.pid) ++from_peer;
                }
            if (live >= max_connections_ ||
                from_peer >= max_connections_per_process_) {
                refuse(fd, peer.pid);
                return true;
            }
            connection = std::make_shared<Connection>(fd, peer.pid, wake_[1]);
            connections_.push_back(connection);
        }
        watch_.notify_all();
        std::thread([this, connection] { run(connection); }).detach();
        return true;
    }

    static void refuse(int fd, pid_t peer) {
        trace("device: process %d refused: too many connections\n", static_cast<int>(peer));
        Builder opened(kOpened);
        opened.u32(static_cast<std::uint32_t>(STATUS_TOO_MANY_OPENED_FILES)).u32(0);
        auto& bytes = opened.finish();
        [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }

    void run(const std::shared_ptr<Connection>& connection) {
        if (auto device = device_.lock()) serve_connection(device, connection, budget_);
        connection->end();
        std::lock_guard lock(lock_);
        connection->close_descriptor();
        std::erase(connections_, connection);
        all_ended_.notify_all();
    }

    // Closes connections whose open frame has not come by their deadline.
    void watch_loop() {
        std::unique_lock lock(lock_);
        while (!stopping_) {
            clock::Nanos next = clock::kInfinite;
            const clock::Nanos now = clock::monotonic();
            for (const auto& c : connections_) {
                if (c->opened()) continue;
                if (c->open_deadline() <= now) {
                    trace("device: process %d sent no open request in time; its connection is closed\n",
                          static_cast<int>(c->peer()));
                    c->shut_down();
                    c->mark_opened();  // handled
                } else {
                    next = std::min(next, c->open_deadline());
                }
            }
            watch_.wait_until(lock, next);
        }
    }

    const std::weak_ptr<ServedDevice> device_;
    const std::filesystem::path path_;
    const std::size_t max_connections_;
    const std::size_t max_connections_per_process_;
    const int stop_[2];  // ends listening
    const int wake_[2];  // output is waiting, or the server stops
    int reserve_fd_;
    InputBudget budget_;
    std::mutex stop_lock_;
    bool listening_stopped_ = false;

    std::mutex lock_;
    int listen_fd_;
    bool stopping_ = false;
    std::condition_variable listener_closed_;
    std::condition_variable all_ended_;
    clock::Condition watch_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::thread io_;
    std::thread watchdog_;
};

// --- Client side --------------------------------------------------------------------------

class SocketChannel final : public Channel {
public:
    // timed: the device's requests are timed, and their completions reach a waiting thread at
    // once (the reader runs in real time where the system allows it), as the system's own
    // delivery would. Other devices' completions keep their order with the notifications the
    // process handles on its notification thread.
    SocketChannel(int fd, std::weak_ptr<ClientSink> sink, bool timed)
        : fd_(fd), writer_(std::make_shared<Writer>(fd)), sink_(std::move(sink)) {
        reader_ = std::thread([this, timed] {
            if (timed) run_in_real_time(kDeviceLevel);
            read_loop();
        });
    }

    ~SocketChannel() override { close(); }

    void submit(std::uint64_t id, DWORD code, std::span<const BYTE> input, std::size_t output_length) override {
        Builder frame(kIoctl, thread_frame());
        frame.u64(id).u32(code).u32(static_cast<std::uint32_t>(output_length)).raw(input.data(), input.size());
        writer_->send(frame.finish());  // a broken connection fails the request through the reader
    }

    void cancel(std::uint64_t id) override {
        Builder frame(kCancel, thread_frame());
        frame.u64(id);
        writer_->send(frame.finish());
    }

    void close() override {
        std::lock_guard lock(close_lock_);
        if (closing_.exchange(true) && !reader_.joinable()) return;
        writer_->shut_down();
        if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) {
            reader_owns_descriptor_ = true;  // released when the reader leaves its loop
            reader_.detach();
            return;
        }
        if (reader_.joinable()) reader_.join();
        writer_->close();
    }

private:
    void read_loop() {
        Frame frame;  // reused: a steady stream of completions allocates nothing here
        for (;;) {
            if (frame.payload.capacity() > kKeptFrame) frame.payload = {};  // a rare large frame is not kept
            if (!read_frame_into(fd_, frame)) break;
            Parser p(frame.payload);
            auto sink = sink_.lock();
            if (!sink) break;
            if (frame.type == kComplete) {
                std::uint64_t id;
                std::uint32_t status;
                if (!p.u64(id) || !p.u32(status)) break;
                sink->on_completed(id, static_cast<NTSTATUS>(status), p.rest());
            } else if (frame.type == kNotify) {
                std::uint64_t seq;
                std::uint32_t action;
                GUID event_guid;
                if (!p.u64(seq) || !p.u32(action) || !p.raw(&event_guid, sizeof event_guid) ||
                    action >= CM_NOTIFY_ACTION_MAX)
                    break;
                auto rest = p.rest();
                sink->on_notify(static_cast<CM_NOTIFY_ACTION>(action), event_guid,
                                std::vector<BYTE>(rest.begin(), rest.end()), [writer = writer_, seq](DWORD verdict) {
                                    Builder ack(kAck);
                                    ack.u64(seq).u32(verdict);
                                    writer->send(ack.finish());
                                });
            } else {
                break;
            }
        }
        if (!closing_) {
            writer_->shut_down();
            if (auto sink = sink_.lock()) sink->on_disconnected();
        }
        if (reader_owns_descriptor_) writer_->close();
    }

    const int fd_;
    const std::shared_ptr<Writer> writer_;
    const std::weak_ptr<ClientSink> sink_;
    std::mutex close_lock_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> reader_owns_descriptor_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<SocketServer> start_socket_server(const std::shared_ptr<ServedDevice>& device,
                                                  const std::filesystem::path& path) {
    sockaddr_un address;
    if (!make_address(path, address)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    ::unlink(path.c_str());
    int stop[2] = {-1, -1}, wake[2] = {-1, -1};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0 || ::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int p : {stop[0], stop[1], wake[0], wake[1]})
            if (p >= 0) ::close(p);
        ::close(fd);
        ::unlink(path.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::make_unique<UnixSocketServer>(device, path, device->spec().max_connections,
                                              device->spec().max_connections_per_process, fd, stop, wake);
}

std::unique_ptr<Channel> connect_socket_channel(const std::string& record_id, std::u16string_view file_name,
                                                DWORD access, bool overlapped, std::weak_ptr<ClientSink> sink,
                                                NTSTATUS& status) {
    status = STATUS_NO_SUCH_DEVICE;
    sockaddr_un address;
    if (file_name.size() > kMaxName || !make_address(socket_path(record_id), address)) {
        status = STATUS_OBJECT_NAME_INVALID;
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    Builder open(kOpen);
    open.u32(access)
        .u32(overlapped ? FILE_FLAG_OVERLAPPED : 0)
        .u32(static_cast<std::uint32_t>(file_name.size()))
        .raw(file_name.data(), file_name.size() * sizeof(WCHAR));
    auto& frame = open.finish();
    // The answer is read even when the open frame could not be sent whole: a device refusing the
    // connection answers at once and closes it.
    send_all(fd, frame.data(), frame.size());
    const std::optional<Frame> answer = read_frame(fd);
    std::uint32_t opened = 0, flags = 0;
    if (!answer || answer->type != kOpened || answer->payload.size() != 8) {
        ::close(fd);
        return nullptr;
    }
    std::memcpy(&opened, answer->payload.data(), 4);
    std::memcpy(&flags, answer->payload.data() + 4, 4);
    status = static_cast<NTSTATUS>(opened);
    if (!NT_SUCCESS(status)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketChannel>(fd, std::move(sink), (flags & kOpenedTimed) != 0);
}

}  // namespace win32::device::detail
