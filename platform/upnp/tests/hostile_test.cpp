// The device host against clients that misbehave on loopback: subscribers that never read
// their NOTIFYs, connections that stay idle or send a byte now and then, HEAD on a kept-alive
// connection. Time is virtual: nothing here waits for a deadline in real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"

#include "host_fixture.h"

namespace upnp_test {
namespace {

using namespace std::chrono_literals;

// A TCP socket of this test on 127.0.0.x.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    bool bind(const char* address, std::uint16_t port = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(address);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }
    bool connect(const std::string& address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(address.c_str());
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What arrives until `enough` holds for it, the peer closes or `timeout_ms` of quiet pass.
    std::string receive(const std::function<bool(const std::string&)>& enough, int timeout_ms = kWait) {
        std::string got;
        while (!enough(got)) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True once the host has closed this connection (within `timeout_ms` of real time).
    bool closed_by_peer(int timeout_ms = kWait) {
        receive([](const std::string&) { return false; }, timeout_ms);
        return closed_;
    }

private:
    int fd_;
    bool closed_ = false;
};

// A subscriber's callback that takes connections into its backlog and never reads from them.
class DeafSubscriber {
public:
    DeafSubscriber() {
        ok_ = socket_.bind("127.0.0.1") && ::listen(socket_.fd(), 4) == 0;
    }
    bool ok() const { return ok_; }
    std::string callback_url() const { return "http://127.0.0.1:" + std::to_string(socket_.port()) + "/"; }

private:
    Socket socket_;
    bool ok_ = false;
};

std::string request_text(const std::string& method, const std::string& target, const std::string& host) {
    return method + " " + target + " HTTP/1.1\r\nHOST: " + host + "\r\n\r\n";
}

// The byte count of a whole HTTP response at the start of `text` (headers and Content-Length
// body), or 0 while it is incomplete.
std::size_t whole_response(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t length = 0;
    const auto at = text.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(text.substr(at + 16));
    return text.size() >= end + 4 + length ? end + 4 + length : 0;
}

// The next event of `listener`. Its own wait follows the platform clock, which stands still
// here: this one polls it, bounded in real time.
std::optional<cp::Event> next_event(cp::EventListener& listener) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    for (;;) {
        if (auto e = listener.next(0)) return e;
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::yield();
    }
}

class HostileClients : public HostTest {
protected:
    win32::clock::VirtualClockScope virtual_time;
};

// --- Subscribers ---------------------------------------------------------------------------

TEST_F(HostileClients, SubscribersThatNeverReadAreDroppedAndTheOthersStayServed) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const cp::ServiceInfo s = service(sample.id);
    // Several at once: each is dropped while the host walks the service's subscriptions.
    std::vector<std::unique_ptr<DeafSubscriber>> deaf;
    std::vector<std::string> sids;
    for (int i = 0; i < 3; ++i) {
        deaf.push_back(std::make_unique<DeafSubscriber>());
        ASSERT_TRUE(deaf.back()->ok());
        const cp::Subscription sub = cp::subscribe(s, deaf.back()->callback_url(), 600, kWait);
        ASSERT_EQ(sub.status, 200);
        sids.push_back(sub.sid);
    }
    cp::EventListener good;
    const cp::Subscription kept = cp::subscribe(s, good.callback_url(), 600, kWait);
    ASSERT_EQ(kept.status, 200);
    ASSERT_TRUE(next_event(good));  // the initial event

    // Each change queues one event for every subscriber; a deaf one overflows its queue.
    auto all_dropped = [&] {
        for (const std::string& sid : sids)
            if (cp::renew(s, sid, 600, kWait).status != 412) return false;
        return true;
    };
    int changes = 0;
    bool dropped = false;
    for (int round = 0; round < 20 && !dropped; ++round) {
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sample.sw->SetTargetInt(++changes % 2), S_OK);
        dropped = all_dropped();
    }
    EXPECT_TRUE(dropped) << "after " << changes << " changes";
    // The host still serves, and the subscriber that reads still hears every change.
    EXPECT_EQ(cp::renew(s, kept.sid, 600, kWait).status, 200);
    std::optional<cp::Event> e;
    for (int i = 0; i < changes && (e = next_event(good)); ++i) {
        if (e->seq == static_cast<std::uint32_t>(changes)) break;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, static_cast<std::uint32_t>(changes));
}

}  // namespace
}  // namespace upnp_test
