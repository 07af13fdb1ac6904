// The device host against clients that misbehave on loopback: subscribers that never read
// their NOTIFYs, connections that stay idle or send a byte now and then, HEAD on a kept-alive
// connection. Time is virtual: nothing here waits for a deadline in real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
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
    std::uint32_t heard = 0;  // the good subscriber's last SEQ
    bool dropped = false;
    for (int round = 0; round < 20 && !dropped; ++round) {
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sample.sw->SetTargetInt(++changes % 2), S_OK);
        // The good subscriber takes its events before the next round: its queue never fills.
        const std::uint32_t target = heard + 10;
        while (heard < target)
            if (const auto e = next_event(good)) heard = e->seq;
            else break;
        dropped = all_dropped();
    }
    EXPECT_TRUE(dropped) << "after " << changes << " changes";
    // The host still serves, and the subscriber that reads hears the next change.
    EXPECT_EQ(cp::renew(s, kept.sid, 600, kWait).status, 200);
    std::uint32_t last = heard;
    while (const auto e = good.next(0)) last = std::max(last, e->seq);
    const int now = ++changes % 2;
    ASSERT_EQ(sample.sw->SetTargetInt(now), S_OK);
    std::optional<cp::Event> e;
    while ((e = next_event(good)) && (e->seq <= last || e->values != cp::NamedValues{{"Status", std::to_string(now)}})) {
    }
    EXPECT_TRUE(e) << "the change to " << now << " was not heard";
}

// --- Connections ---------------------------------------------------------------------------

TEST_F(HostileClients, HeadIsAnsweredWithTheHeaderAloneOnAKeptAliveConnection) {
    const HostedSample sample(*this);
    ASSERT_FALSE(sample.id.empty());
    const std::string target = "/upnp/" + key_of(sample.id) + "/description.xml";
    const std::string host = address + ":" + std::to_string(http_port);
    Socket c;
    ASSERT_TRUE(c.connect(address, http_port));
    ASSERT_TRUE(c.send(request_text("HEAD", target, host) + request_text("GET", target, host)));
    const std::string got = c.receive([](const std::string& t) {
        const auto head_end = t.find("\r\n\r\n");
        return head_end != std::string::npos && whole_response(t.substr(head_end + 4)) > 0;
    });
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    const std::string head = got.substr(0, head_end + 4), rest = got.substr(head_end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    ASSERT_TRUE(rest.starts_with("HTTP/1.1 200")) << "the HEAD answer carried a body: " << rest.substr(0, 80);
    // The same length as the body the GET brings.
    const auto length_of = [](const std::string& t) {
        const auto at = t.find("Content-Length: ");
        return at == std::string::npos ? std::string() : t.substr(at + 16, t.find("\r\n", at) - at - 16);
    };
    EXPECT_EQ(length_of(head), length_of(rest));
    EXPECT_NE(rest.find("<root"), std::string::npos);
}

TEST_F(HostileClients, IdleAndSlowConnectionsCloseAtTheirDeadlines) {
    Socket idle, slow, kept;
    ASSERT_TRUE(idle.connect(address, http_port));
    ASSERT_TRUE(slow.connect(address, http_port));
    ASSERT_TRUE(kept.connect(address, http_port));
    ASSERT_TRUE(slow.send("GET /upnp/ HT"));  // and never the rest
    // A kept-alive connection after an answer waits as long as an idle one.
    ASSERT_TRUE(kept.send(request_text("GET", "/upnp/none", address)));
    EXPECT_TRUE(kept.receive([](const std::string& t) { return whole_response(t) > 0; }).starts_with("HTTP/1.1 404"));
    // Answered after the host's network thread has dealt with all of the above.
    const auto sync = cp::request(*cp::parse_url("http://" + address + ":" + std::to_string(http_port) + "/upnp/none"),
                                  "GET", {}, {}, kWait);
    ASSERT_TRUE(sync);
    win32::clock::advance(6s);
    EXPECT_TRUE(slow.closed_by_peer()) << "a request is whole within a few seconds of its first byte";
    EXPECT_FALSE(idle.closed_by_peer(50));
    win32::clock::advance(25s);
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(kept.closed_by_peer());
}

// Connections that hold slots and send nothing, or a byte now and then, from one peer address
// or from many.
struct Crowd {
    const char* what;
    int connections;
    int addresses;  // 127.0.0.2 ... on
    bool trickle;   // a first byte and no more
};

class Crowds : public HostileClients, public ::testing::WithParamInterface<Crowd> {};

TEST_P(Crowds, AWellBehavedClientIsStillAnswered) {
    const Crowd crowd = GetParam();
    const HostedSample sample(*this);
    ASSERT_FALSE(sample.id.empty());
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < crowd.connections; ++i) {
        auto s = std::make_unique<Socket>();
        const std::string from = "127.0.0." + std::to_string(2 + i % crowd.addresses);
        ASSERT_TRUE(s->bind(from.c_str()));
        ASSERT_TRUE(s->connect(address, http_port)) << "connection " << i;  // the backlog takes it
        if (crowd.trickle) {
            ASSERT_TRUE(s->send("G"));
        }
        held.push_back(std::move(s));
    }
    // Through every connection the host has accepted by now: a description read answers only
    // once the host has read its request.
    for (int round = 0; round < 3; ++round) {
        const auto r = cp::request(*cp::parse_url(location(sample.id)), "GET", {}, {}, kWait);
        ASSERT_TRUE(r) << crowd.what << ": round " << round << " was not answered";
        EXPECT_EQ(r->status, 200);
    }
    cp::Connection c;
    const cp::CallResult status = cp::invoke(c, service(sample.id), "GetStatus", {}, kWait);
    EXPECT_TRUE(status.ok) << crowd.what << ": " << status.error_text;
}

INSTANTIATE_TEST_SUITE_P(HostileClients, Crowds,
                         ::testing::Values(Crowd{"40 idle from one address", 40, 1, false},
                                           Crowd{"40 trickling from one address", 40, 1, true},
                                           Crowd{"300 idle from 30 addresses", 300, 30, false},
                                           Crowd{"300 trickling from 30 addresses", 300, 30, true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace upnp_test
