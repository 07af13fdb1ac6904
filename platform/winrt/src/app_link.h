// The two transports of an app-service connection, with one contract: frames arrive in the
// order they were sent (a concurrent link may hand them over side by side); a frame sent before its sender closed (or exited) is still delivered,
// and only then is the receiver told that the link closed; a frame its receiver refuses
// closes that link alone.
//
// Frames are a type and a payload length (u32 each, little-endian) and the payload:
//   HELLO    u32 kind (1 app service, 2 control); service: name text | control: u32 count, texts
//   WELCOME  u32 AppServiceConnectionStatus
//   MESSAGE  u64 id, value set          REPLY  u64 id, value set          NOREPLY  u64 id
//   RESULT   u32 exit code, text output, text errors (control)
// Texts are u32 length and the units (UTF-16) or bytes (UTF-8, control). The cross-process
// link is a Unix socket in the machine root (0600, the peer's uid must be ours).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace winrt::impl {

enum FrameType : std::uint32_t { kHello = 1, kWelcome = 2, kMessage = 3, kReply = 4, kNoReply = 5, kResult = 6 };
enum HelloKind : std::uint32_t { kHelloService = 1, kHelloControl = 2 };

// Largest payload of one frame; a larger value set is refused before it is sent.
inline constexpr std::size_t kMaxFramePayload = 4u * 1024u * 1024u;
// Most requests a connection holds for a handler still to come; later ones are raised at once.
inline constexpr std::size_t kMaxHeldRequests = 64;
// Most links a listener keeps open at a time; a connection beyond them is closed at once.
inline constexpr std::size_t kMaxAcceptedLinks = 32;

class LinkSink {
public:
    virtual ~LinkSink() = default;
    // False refuses the frame: the link closes (and on_closed follows).
    virtual bool on_frame(std::uint32_t type, std::vector<std::uint8_t> payload) = 0;
    // The peer closed, exited or broke the protocol; after every frame it sent before.
    virtual void on_closed() = 0;
};

class Link {
public:
    virtual ~Link() = default;
    // Starts delivery to the sink (frames that came before wait for it).
    virtual void start(std::weak_ptr<LinkSink> sink) = 0;
    // False when the link is closed or broken.
    virtual bool send(std::uint32_t type, std::span<const std::uint8_t> payload) = 0;
    // Closes this end; the sink hears nothing more. The peer gets what was sent, then on_closed.
    virtual void close() = 0;
    // The process at the other end.
    virtual pid_t peer_pid() const = 0;
    // True when frames may be handed to the sink on several threads at once (the sink may
    // then handle a frame at length without holding back the next).
    virtual bool concurrent() const = 0;
};

// Two linked ends in this process.
std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> make_local_link_pair();

// Connects to a listening socket; null when nobody listens there or the listener is not ours.
std::shared_ptr<Link> connect_socket_link(const std::filesystem::path& path);

// Listens on a socket (mode 0600) and hands every accepted connection of our own user to
// `accepted`, on the acceptor's thread.
class SocketListener {
public:
    static std::unique_ptr<SocketListener> listen(const std::filesystem::path& path,
                                                  std::function<void(std::shared_ptr<Link>)> accepted);
    virtual ~SocketListener() = default;  // stops listening and removes the socket file
};

// Frame payload helpers.
class PayloadWriter {
public:
    PayloadWriter& u32(std::uint32_t v);
    PayloadWriter& u64(std::uint64_t v);
    PayloadWriter& bytes(std::span<const std::uint8_t> b);
    PayloadWriter& text16(std::u16string_view t);
    PayloadWriter& text8(std::string_view t);
    std::vector<std::uint8_t> data;
};

class PayloadReader {
public:
    explicit PayloadReader(std::span<const std::uint8_t> data) : data_(data) {}
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    // A text of at most `max` units; false when it runs past the end or is longer.
    bool text16(std::u16string& t, std::size_t max);
    bool text8(std::string& t, std::size_t max);
    std::span<const std::uint8_t> rest() const { return data_.subspan(at_); }
    bool done() const { return at_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

}  // namespace winrt::impl
