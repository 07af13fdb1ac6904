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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "device_internal.h"
#include "win32/error.h"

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

constexpr std::size_t kMaxFrame = kMaxBuffer + 64;
constexpr std::size_t kMaxName = 32 * 1024;  // characters of the name a handle is opened with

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

// Reads one frame; nullopt at the end of the stream, on an error or for an oversized frame.
std::optional<Frame> read_frame(int fd) {
    BYTE header[8];
    if (!recv_all(fd, header, sizeof header)) return std::nullopt;
    Frame frame;
    std::uint32_t length;
    std::memcpy(&frame.type, header, 4);
    std::memcpy(&length, header + 4, 4);
    if (length > kMaxFrame) return std::nullopt;
    frame.payload.resize(length);
    if (length && !recv_all(fd, frame.payload.data(), length)) return std::nullopt;
    return frame;
}

class Builder {
public:
    explicit Builder(std::uint32_t type) { bytes_.resize(8); std::memcpy(bytes_.data(), &type, 4); }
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
    std::vector<BYTE> bytes_;
};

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

// Serialised writes to one socket; after close() nothing reaches the (released) descriptor.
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

// --- Device side --------------------------------------------------------------------------

class Connection final : public ClientLink {
public:
    explicit Connection(int fd) : fd(fd), writer(std::make_shared<Writer>(fd)) {}

    void completed(std::uint64_t client_id, NTSTATUS status, std::span<const BYTE> data) override {
        Builder frame(kComplete);
        frame.u64(client_id).u32(static_cast<std::uint32_t>(status)).raw(data.data(), data.size());
        writer->send(frame.finish());
    }

    DWORD notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) override {
        std::uint64_t seq;
        {
            std::lock_guard lock(ack_lock);
            if (ended) return ERROR_SUCCESS;
            seq = next_seq++;
            acks[seq] = std::nullopt;
        }
        Builder frame(kNotify);
        frame.u64(seq).u32(action).raw(&event_guid, sizeof event_guid).raw(data.data(), data.size());
        writer->send(frame.finish());
        std::unique_lock lock(ack_lock);
        ack_arrived.wait(lock, [&] { return ended || acks[seq].has_value(); });
        const DWORD verdict = acks[seq].value_or(ERROR_SUCCESS);
        acks.erase(seq);
        return verdict;
    }

    void acknowledge(std::uint64_t seq, DWORD verdict) {
        {
            std::lock_guard lock(ack_lock);
            auto it = acks.find(seq);
            if (it == acks.end()) return;
            it->second = verdict;
        }
        ack_arrived.notify_all();
    }

    void end() {
        {
            std::lock_guard lock(ack_lock);
            ended = true;
        }
        ack_arrived.notify_all();
    }

    const int fd;
    const std::shared_ptr<Writer> writer;

private:
    std::mutex ack_lock;
    std::condition_variable ack_arrived;
    std::map<std::uint64_t, std::optional<DWORD>> acks;
    std::uint64_t next_seq = 1;
    bool ended = false;
};

// Serves one connection until it ends or breaks the protocol.
void serve_connection(const std::shared_ptr<ServedDevice>& device, const std::shared_ptr<Connection>& connection) {
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(connection->fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid())
        return;  // only the machine's own user may open a device

    auto first = read_frame(connection->fd);
    if (!first || first->type != kOpen) return;
    Parser open(first->payload);
    std::uint32_t access, flags, name_length;
    if (!open.u32(access) || !open.u32(flags) || !open.u32(name_length) || name_length > kMaxName ||
        open.rest().size() != name_length * sizeof(WCHAR))
        return;
    std::u16string name(name_length, u'\0');
    open.raw(name.data(), name_length * sizeof(WCHAR));

    NTSTATUS status = STATUS_SUCCESS;
    auto file = device->open(std::move(name), access, (flags & FILE_FLAG_OVERLAPPED) != 0, connection, status);
    Builder opened(kOpened);
    opened.u32(static_cast<std::uint32_t>(status));
    if (!connection->writer->send(opened.finish()) || !file) {
        if (file) device->close(file);
        return;
    }

    for (;;) {
        auto frame = read_frame(connection->fd);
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

class UnixSocketServer final : public SocketServer {
public:
    UnixSocketServer(std::weak_ptr<ServedDevice> device, std::filesystem::path path, int listen_fd, int wake[2])
        : device_(std::move(device)), path_(std::move(path)), listen_fd_(listen_fd), wake_{wake[0], wake[1]} {
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~UnixSocketServer() override {
        close_connections();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void stop_listening() override {
        std::lock_guard stop(stop_lock_);
        if (!acceptor_.joinable()) return;
        const BYTE byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        acceptor_.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }

    void close_connections() override {
        stop_listening();
        std::unique_lock lock(lock_);
        for (const auto& connection : connections_) connection->writer->shut_down();
        all_ended_.wait(lock, [&] { return connections_.empty(); });
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto connection = std::make_shared<Connection>(fd);
            {
                std::lock_guard lock(lock_);
                connections_.push_back(connection);
            }
            std::thread([this, connection] { run(connection); }).detach();
        }
    }

    void run(const std::shared_ptr<Connection>& connection) {
        if (auto device = device_.lock()) serve_connection(device, connection);
        connection->end();
        connection->writer->close();
        std::lock_guard lock(lock_);
        std::erase(connections_, connection);
        all_ended_.notify_all();
    }

    const std::weak_ptr<ServedDevice> device_;
    const std::filesystem::path path_;
    const int listen_fd_;
    const int wake_[2];
    std::mutex stop_lock_;
    std::thread acceptor_;

    std::mutex lock_;
    std::condition_variable all_ended_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// --- Client side --------------------------------------------------------------------------

class SocketChannel final : public Channel {
public:
    SocketChannel(int fd, std::weak_ptr<ClientSink> sink)
        : fd_(fd), writer_(std::make_shared<Writer>(fd)), sink_(std::move(sink)) {
        reader_ = std::thread([this] { read_loop(); });
    }

    ~SocketChannel() override { close(); }

    void submit(std::uint64_t id, DWORD code, std::span<const BYTE> input, std::size_t output_length) override {
        Builder frame(kIoctl);
        frame.u64(id).u32(code).u32(static_cast<std::uint32_t>(output_length)).raw(input.data(), input.size());
        writer_->send(frame.finish());  // a broken connection fails the request through the reader
    }

    void cancel(std::uint64_t id) override {
        Builder frame(kCancel);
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
        for (;;) {
            auto frame = read_frame(fd_);
            if (!frame) break;
            Parser p(frame->payload);
            auto sink = sink_.lock();
            if (!sink) break;
            if (frame->type == kComplete) {
                std::uint64_t id;
                std::uint32_t status;
                if (!p.u64(id) || !p.u32(status)) break;
                sink->on_completed(id, static_cast<NTSTATUS>(status), p.rest());
            } else if (frame->type == kNotify) {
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
    int wake[2];
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::make_unique<UnixSocketServer>(device, path, fd, wake);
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
    std::optional<Frame> answer;
    if (send_all(fd, frame.data(), frame.size())) answer = read_frame(fd);
    std::uint32_t opened = 0;
    if (!answer || answer->type != kOpened || answer->payload.size() != 4) {
        ::close(fd);
        return nullptr;
    }
    std::memcpy(&opened, answer->payload.data(), 4);
    status = static_cast<NTSTATUS>(opened);
    if (!NT_SUCCESS(status)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketChannel>(fd, std::move(sink));
}

}  // namespace win32::device::detail
