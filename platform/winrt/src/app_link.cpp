// The in-process and the Unix-socket links of app-service connections.
#include "app_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "win32/thread.h"

namespace winrt::impl {

// ---- Payloads --------------------------------------------------------------------------------

PayloadWriter& PayloadWriter::u32(std::uint32_t v) {
    // The bytes are copied in host order, so the little-endian frame format relies on a
    // little-endian machine. PayloadReader::u32 copies them back the same way.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    data.insert(data.end(), p, p + 4);
    return *this;
}
PayloadWriter& PayloadWriter::u64(std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    data.insert(data.end(), p, p + 8);
    return *this;
}
PayloadWriter& PayloadWriter::bytes(std::span<const std::uint8_t> b) {
    data.insert(data.end(), b.begin(), b.end());
    return *this;
}
// The length counts UTF-16 units, not bytes: u"ab" is written as the number 2 followed by 4 bytes
// of text, 8 bytes in all.
PayloadWriter& PayloadWriter::text16(std::u16string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    return bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size() * 2});
}
PayloadWriter& PayloadWriter::text8(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    return bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

bool PayloadReader::u32(std::uint32_t& v) {
    // at_ stays at or below the size, so the subtraction cannot wrap. On false neither v nor the
    // position has changed.
    if (data_.size() - at_ < 4) return false;
    std::memcpy(&v, data_.data() + at_, 4);
    at_ += 4;
    return true;
}
bool PayloadReader::u64(std::uint64_t& v) {
    if (data_.size() - at_ < 8) return false;
    std::memcpy(&v, data_.data() + at_, 8);
    at_ += 8;
    return true;
}
bool PayloadReader::text16(std::u16string& t, std::size_t max) {
    std::uint32_t units;
    // Halving what is left, rather than doubling the declared count, avoids overflow: with 5 bytes
    // left, 2 units pass and 3 are refused. After a refused length at_ already stands behind the
    // length field, so a failed reader cannot simply be tried again.
    if (!u32(units) || units > max || (data_.size() - at_) / 2 < units) return false;
    t.resize(units);
    std::memcpy(t.data(), data_.data() + at_, units * 2u);
    at_ += units * 2u;
    return true;
}
bool PayloadReader::text8(std::string& t, std::size_t max) {
    std::uint32_t size;
    if (!u32(size) || size > max || data_.size() - at_ < size) return false;
    t.assign(reinterpret_cast<const char*>(data_.data() + at_), size);
    at_ += size;
    return true;
}

namespace {

struct Frame {
    std::uint32_t type;
    std::vector<std::uint8_t> payload;
};

// ---- In-process link ---------------------------------------------------------------------------

// What one end receives, delivered in order by at most one pool work item at a time.
struct Inbox : std::enable_shared_from_this<Inbox> {
    std::mutex lock;
    std::deque<std::optional<Frame>> items;  // nullopt: the peer closed
    // Weak, so the link does not keep its receiver alive. drain() drops the items of a sink that
    // has gone.
    std::weak_ptr<LinkSink> sink;
    bool started = false;
    // True from the moment a work item is submitted until drain() finds nothing more to do. This
    // is what keeps deliveries in order and one at a time.
    bool pumping = false;
    bool finished = false;  // closed here, or on_closed delivered
    std::function<void()> refuse;  // closes the owning end after a refused frame

    void push(std::optional<Frame> item) {
        {
            std::lock_guard guard(lock);
            if (finished) return;
            items.push_back(std::move(item));
        }
        // Called after the guard is released, because pump() takes the same non-recursive mutex.
        pump();
    }

    // Both push() and LocalLink::start() come here, so frames queued before the start are
    // delivered once a sink is set, whichever of the two happens last.
    void pump() {
        {
            std::lock_guard guard(lock);
            if (!started || pumping || finished || items.empty()) return;
            pumping = true;
        }
        // The work item owns a reference of its own, so the inbox outlives a LocalLink destroyed
        // before the callback runs. The unique_ptr in the callback frees it.
        auto* self = new std::shared_ptr<Inbox>(shared_from_this());
        PTP_WORK work = CreateThreadpoolWork(
            [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
                std::unique_ptr<std::shared_ptr<Inbox>> inbox(static_cast<std::shared_ptr<Inbox>*>(context));
                (*inbox)->drain();
                CloseThreadpoolWork(work);
            },
            self, nullptr);
        SubmitThreadpoolWork(work);
    }

    // Takes one item a round under the lock and calls the sink without it, so the sink may send or
    // close from its callback. pumping is cleared under the same lock as the check for an empty
    // queue: a concurrent push is either seen here or submits new work.
    void drain() {
        for (;;) {
            std::optional<Frame> item;
            std::shared_ptr<LinkSink> target;
            {
                std::lock_guard guard(lock);
                if (finished || items.empty()) {
                    pumping = false;
                    return;
                }
                item = std::move(items.front());
                items.pop_front();
                target = sink.lock();
                // Marked before on_closed() is called, so that later pushes are dropped and the
                // next round ends the loop.
                if (!item) finished = true;
            }
            if (!target) continue;
            if (!item) {
                target->on_closed();
                continue;
            }
            if (!target->on_frame(item->type, std::move(item->payload))) {
                // refuse() closes the owning end, which empties this inbox and queues the close
                // for the peer. Link::close() tells its own sink nothing, so on_closed() is called
                // here.
                refuse();
                target->on_closed();
            }
        }
    }
};

class LocalLink final : public Link {
public:
    LocalLink() : inbox_(std::make_shared<Inbox>()) {}

    void start(std::weak_ptr<LinkSink> sink) override {
        {
            std::lock_guard guard(inbox_->lock);
            inbox_->sink = std::move(sink);
            inbox_->started = true;
        }
        inbox_->pump();
    }

    bool send(std::uint32_t type, std::span<const std::uint8_t> payload) override {
        // The ends hold each other's inbox weakly, so neither keeps the other alive, and sending
        // to a destroyed end returns false.
        auto peer = peer_.lock();
        if (closed_ || !peer) return false;
        {
            std::lock_guard guard(peer->lock);
            if (peer->finished) return false;
        }
        peer->push(Frame{type, std::vector<std::uint8_t>(payload.begin(), payload.end())});
        return true;
    }

    void close() override {
        // The exchange lets the first caller do the work alone; the owner and a refused frame may
        // both close this end.
        if (closed_.exchange(true)) return;
        {
            std::lock_guard guard(inbox_->lock);
            inbox_->finished = true;
            // What this end has not yet handled is dropped, while the peer's nullopt is queued
            // behind the frames already sent to it.
            inbox_->items.clear();
        }
        if (auto peer = peer_.lock()) peer->push(std::nullopt);
    }

    pid_t peer_pid() const override { return ::getpid(); }
    // One work item drains an inbox, so a sink that stays long in on_frame() holds back the frames
    // behind it. ConnectionCore::deliver() reads this to decide where handlers run.
    bool concurrent() const override { return false; }

    std::shared_ptr<Inbox> inbox_;
    std::weak_ptr<Inbox> peer_;
    std::atomic<bool> closed_{false};
};

// ---- Socket link -------------------------------------------------------------------------------

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which
        // would by default end the process. A stream socket may take fewer bytes than offered,
        // hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the peer shut its side down. An end in the middle of a frame is reported
        // like one between frames.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One frame; nullopt at the end of the stream, on an error or for an oversized frame. The
// buffer grows as the bytes arrive (4 KiB, then doubling up to 256 KiB a step), so a declared
// length alone costs nothing.
std::optional<Frame> read_frame(int fd) {
    std::uint8_t header[8];
    if (!recv_all(fd, header, sizeof header)) return std::nullopt;
    Frame frame;
    std::uint32_t length;
    std::memcpy(&frame.type, header, 4);
    std::memcpy(&length, header + 4, 4);
    if (length > kMaxFramePayload + 64) return std::nullopt;  // refused before reading it
    while (frame.payload.size() < length) {
        const std::size_t at = frame.payload.size();
        // A 10000-byte payload is read in steps of 4096, 4096 and 1808 bytes: the step equals what
        // has arrived, within the bounds, and is cut to what is missing.
        const std::size_t step = std::clamp<std::size_t>(at, 4096, 256 * 1024);
        frame.payload.resize(at + std::min<std::size_t>(step, length - at));
        if (!recv_all(fd, frame.payload.data() + at, frame.payload.size() - at)) return std::nullopt;
    }
    return frame;
}

bool peer_is_us(int fd, pid_t* pid) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, not the peer's messages. *pid is written on success
    // alone.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return false;
    if (pid) *pid = peer.pid;
    return true;
}

// The open links a listener has accepted: it takes no more than kMaxAcceptedLinks at a time.
struct LinkCount {
    // Shared by the listener and its links, so a link that outlives the listener can still give
    // its slot back.
    std::atomic<std::size_t> open{0};
};

// Owns the descriptor and closes it in the destructor alone. Until then an end is made with
// shutdown, so a thread still reading or writing cannot meet a descriptor number that has been
// reused.
class SocketLink final : public Link, public std::enable_shared_from_this<SocketLink> {
public:
    SocketLink(int fd, pid_t peer, std::shared_ptr<LinkCount> count = nullptr)
        : fd_(fd), peer_(peer), count_(std::move(count)) {}
    ~SocketLink() override {
        release_slot();
        ::close(fd_);
    }

    void start(std::weak_ptr<LinkSink> sink) override {
        // Set before the first reader thread exists, so the readers may use it without a lock.
        sink_ = std::move(sink);
        add_reader();
    }

    bool send(std::uint32_t type, std::span<const std::uint8_t> payload) override {
        std::uint8_t header[8];
        const auto length = static_cast<std::uint32_t>(payload.size());
        std::memcpy(header, &type, 4);
        std::memcpy(header + 4, &length, 4);
        // Keeps the header and payload of a frame together when several threads send at once.
        std::lock_guard guard(write_lock_);
        if (closed_) return false;
        // A failed write may have left half a frame in the stream, after which the peer could not
        // find the next header. The link is therefore ended rather than retried.
        if (send_all(fd_, header, 8) && send_all(fd_, payload.data(), payload.size())) return true;
        ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end
        return false;
    }

    void close() override {
        // Taking the write lock lets a frame that is being sent go out whole before the shutdown.
        std::lock_guard guard(write_lock_);
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
    }

    pid_t peer_pid() const override { return peer_; }

    bool concurrent() const override { return true; }

private:
    void add_reader() {
        // The thread's reference keeps a started link alive while it reads, even when its users
        // have let go. The end of the stream or close() is what releases it.
        std::thread([self = shared_from_this()] { self->read_loop(); }).detach();
    }

    // Leader and followers: one thread reads; once it has a frame it hands the reading to an
    // idle thread (or a new one) and handles the frame itself, so a request's handler starts
    // without a thread switch and requests still run side by side.
    void read_loop() {
        // This lock guards reading_, ended_ and the two counters. It is released while a frame is
        // read and while one is handled.
        std::unique_lock guard(read_lock_);
        for (;;) {
            ++idle_;
            read_turn_.wait(guard, [&] { return !reading_ || ended_; });
            --idle_;
            if (ended_) return;
            reading_ = true;
            guard.unlock();
            auto frame = read_frame(fd_);
            guard.lock();
            reading_ = false;
            if (!frame || closed_) break;
            // Counted before the lock is released, so a follower that meets the end of the stream
            // cannot find the count at zero while this frame is still being handled.
            ++in_frame_;
            // The first frame finds no idle thread and starts a second one, which reads while this
            // one handles the frame. Once this thread is back waiting, a later frame merely wakes
            // it.
            if (idle_ == 0) add_reader();
            else read_turn_.notify_one();
            guard.unlock();
            auto sink = sink_.lock();
            const bool accepted = sink && sink->on_frame(frame->type, std::move(frame->payload));
            if (!accepted) {
                std::lock_guard write(write_lock_);
                ::shutdown(fd_, SHUT_RDWR);  // the next read ends the link
            }
            guard.lock();
            --in_frame_;
            frames_done_.notify_all();
            // With one thread waiting this one stays and makes two; with two waiting it leaves, so
            // a burst of requests does not leave its threads behind.
            if (idle_ >= 2) return;  // enough followers wait already
        }
        // The end: after every frame read before it has been handled.
        ended_ = true;
        read_turn_.notify_all();
        frames_done_.wait(guard, [&] { return in_frame_ == 0; });
        guard.unlock();
        // Tells whether close() was called on this end, in which case the sink must hear nothing
        // more.
        const bool closed_here = closed_.exchange(true);
        {
            std::lock_guard write(write_lock_);
            ::shutdown(fd_, SHUT_RDWR);
        }
        release_slot();  // ended: another client may take its place
        if (!closed_here)
            if (auto sink = sink_.lock()) sink->on_closed();
    }

    void release_slot() {
        // Runs at the end of the stream and again in the destructor. Without the flag the unsigned
        // count would be lowered twice for one link.
        if (count_ && !slot_released_.exchange(true)) --count_->open;
    }

    const int fd_;
    const pid_t peer_;
    const std::shared_ptr<LinkCount> count_;
    std::atomic<bool> slot_released_{false};
    std::weak_ptr<LinkSink> sink_;
    std::mutex write_lock_;
    std::atomic<bool> closed_{false};
    std::mutex read_lock_;
    std::condition_variable read_turn_, frames_done_;
    bool reading_ = false;
    bool ended_ = false;
    int idle_ = 0;
    int in_frame_ = 0;
};

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero must fit too: Linux gives sun_path 108 bytes, so 107 is the longest
    // path accepted.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

class UnixListener final : public SocketListener {
public:
    UnixListener(std::filesystem::path path, int fd, int wake[2], std::function<void(std::shared_ptr<Link>)> accepted)
        : path_(std::move(path)), fd_(fd), wake_{wake[0], wake[1]}, accepted_(std::move(accepted)) {
        // Started in the body, when the members that accept_loop() uses have been initialised.
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~UnixListener() override {
        const std::uint8_t byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        // The thread is joined before the descriptors are closed, so the loop cannot poll or
        // accept on a number that is already reused.
        thread_.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is looked at first, so a stop wins over clients still waiting.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            pid_t pid = 0;
            if (!peer_is_us(client, &pid)) {
                ::close(client);  // only the machine's own user may connect
                continue;
            }
            if (count_->open.load() >= kMaxAcceptedLinks) {
                ::close(client);  // the client sees the link end before any answer
                continue;
            }
            // This thread alone raises the count and the links lower it, so the check above cannot
            // be overtaken and the limit holds.
            ++count_->open;
            // Runs on the accepting thread: a slow callback holds back further clients and the
            // join in the destructor.
            accepted_(std::make_shared<SocketLink>(client, pid, count_));
        }
    }

    const std::filesystem::path path_;
    const int fd_;
    const int wake_[2];
    const std::function<void(std::shared_ptr<Link>)> accepted_;
    const std::shared_ptr<LinkCount> count_ = std::make_shared<LinkCount>();
    std::thread thread_;
};

}  // namespace

std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> make_local_link_pair() {
    auto a = std::make_shared<LocalLink>(), b = std::make_shared<LocalLink>();
    a->peer_ = b->inbox_;
    b->peer_ = a->inbox_;
    // A strong pointer here would form a cycle, from the link to its inbox to this function and
    // back, and neither would be freed.
    a->inbox_->refuse = [weak = std::weak_ptr<LocalLink>(a)] {
        if (auto self = weak.lock()) self->close();
    };
    b->inbox_->refuse = [weak = std::weak_ptr<LocalLink>(b)] {
        if (auto self = weak.lock()) self->close();
    };
    return {a, b};
}

std::shared_ptr<Link> connect_socket_link(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!make_address(path, address)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !peer_is_us(fd, &pid)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<SocketLink>(fd, pid);
}

std::unique_ptr<SocketListener> SocketListener::listen(const std::filesystem::path& path,
                                                       std::function<void(std::shared_ptr<Link>)> accepted) {
    sockaddr_un address;
    if (!make_address(path, address)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    ::unlink(path.c_str());
    // The pipe is made last in the chain below, so whichever step fails, no pipe ends are left to
    // close.
    int wake[2];
    // The folder of the socket is the owner's alone (0700), so nobody reaches it before chmod.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<UnixListener>(path, fd, wake, std::move(accepted));
}

}  // namespace winrt::impl
