/*
 * Speaks HTTP and SSDP to UPnP devices and hands the results back as plain structs. A search
 * yields a location, services() turns the description found there into control and event URLs, and
 * actions, queries and subscriptions are requests to those URLs. Requests and searches run an io
 * context on the calling thread and return when it has no work left, so their callbacks need no
 * lock. The event listener differs: it serves NOTIFY on its own thread and passes events to the
 * caller through a locked queue. It has to exist before subscribing, because the subscription
 * carries its callback URL.
 */
#include "upnp/control_point.h"

#include <charconv>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "model.h"
#include "net.h"
#include "soap.h"
#include "ssdp.h"
#include "win32/clock.h"
#include "xml.h"

namespace soundry::upnp::client {
namespace {

using namespace net;

constexpr std::size_t kMaxResponseBody = 512 * 1024;  // descriptions and SCPDs are at most 256 KiB
// Bounds the memory held when nobody calls next().
constexpr std::size_t kMaxListenerEvents = 256;

}  // namespace

std::optional<Url> parse_url(std::string_view text, const Url* base) {
    Url url;
    if (!text.starts_with("http://")) {
        // A relative path without a leading slash is refused even when there is a base.
        if (!base || text.empty() || text.front() != '/') return std::nullopt;
        url = *base;
        url.target = text;
        return url;
    }
    text.remove_prefix(7);
    const auto slash = text.find('/');
    // Without a slash the count is npos, so the authority is all the remaining text and the target
    // becomes "/".
    const std::string_view authority = text.substr(0, slash);
    url.target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view p = authority.substr(colon + 1);
        // An empty port, port 0 and one that does not fit 16 bits, such as 70000, are refused.
        // Without a colon the default of 80 stays.
        if (std::from_chars(p.data(), p.data() + p.size(), url.port).ec != std::errc() || url.port == 0)
            return std::nullopt;
    }
    url.host = authority.substr(0, colon);
    boost::system::error_code ec;
    // Parsed only to check the text; the Url keeps the host as a string.
    asio::ip::make_address_v4(url.host, ec);
    if (ec) return std::nullopt;
    return url;
}

// Names compare without regard to case, and the first match wins. An absent header and an empty
// one look the same to the caller.
std::string Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

// --- HTTP -------------------------------------------------------------------------------------

struct Connection::Impl {
    // Declared before the stream, which uses it and must therefore be destroyed first.
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    // Host and port of the last successful connect; request() compares them to decide whether the
    // stream can be reused.
    std::string host;
    std::uint16_t port = 0;
    // Keeps bytes read past the end of one response for the next exchange, and is cleared for a
    // new connection.
    beast::flat_buffer buffer;

    // Runs the io context until `done` or the stream's deadline ends every operation.
    void run() {
        // After run() has returned for lack of work the context counts as stopped, and without
        // restart() the next run() would return at once.
        io.restart();
        io.run();
    }
    bool connect(const Url& url, int timeout_ms) {
        stream.emplace(io);
        buffer.clear();
        // Starts as a failure, so the attempt counts as connected only when the handler has
        // reported success.
        boost::system::error_code result = asio::error::timed_out;
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(url.host, ec);
        if (ec) return false;
        stream->expires_after(std::chrono::milliseconds(timeout_ms));
        stream->async_connect(tcp::endpoint(address, url.port), [&](beast::error_code e) { result = e; });
        run();
        if (result) {
            stream.reset();
            return false;
        }
        host = url.host;
        port = url.port;
        return true;
    }
    // Sends one request on the open stream and reads its response. `sent_nothing` tells the caller
    // whether the exchange failed before any of the response came, which is the case where a retry
    // makes sense.
    std::optional<Response> exchange(const Url& url, std::string_view method, const NamedValues& headers,
                                     const std::string& body, int timeout_ms, bool* sent_nothing) {
        http::request<http::string_body> req{http::verb::unknown, url.target, 11};
        // Set as text, so a method outside the library's own list can be sent too.
        req.method_string(beast::string_view(method.data(), method.size()));
        req.set(http::field::host, url.host + ":" + std::to_string(url.port));
        // set() replaces a field of the same name, so the caller's headers can override Host, and
        // of two equal names the last one counts.
        for (const auto& [n, v] : headers) req.set(n, v);
        req.body() = body;
        // Derives Content-Length from the body, so it has to come after the body is assigned.
        req.prepare_payload();
        http::response_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxResponseBody);
        // The read begins as failed because it is started only after a successful write.
        beast::error_code write_ec, read_ec = asio::error::timed_out;
        bool wrote = false;
        // One deadline covers both the write and the read.
        stream->expires_after(std::chrono::milliseconds(timeout_ms));
        http::async_write(*stream, req, [&](beast::error_code e, std::size_t) {
            write_ec = e;
            if (e) return;
            wrote = true;
            http::async_read(*stream, buffer, parser, [&](beast::error_code e2, std::size_t) { read_ec = e2; });
        });
        run();
        *sent_nothing = !wrote || read_ec == http::error::end_of_stream;
        if (write_ec || read_ec) {
            // After a failure part of a response may still be on its way, and a later request
            // could take it for its own, so the connection is dropped.
            stream.reset();
            return std::nullopt;
        }
        auto& m = parser.get();
        Response r;
        r.status = static_cast<int>(m.result_int());
        // Copied, since the fields belong to the parser, which ends with this function.
        for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = std::move(m.body());
        // The server will close its side; without a stream the next request connects anew.
        if (!m.keep_alive()) stream.reset();
        return r;
    }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

std::optional<Response> Connection::request(const Url& url, std::string_view method, const NamedValues& headers,
                                            std::string body, int timeout_ms) {
    Impl& i = *impl_;
    const bool reused = i.stream && i.host == url.host && i.port == url.port;
    if (!reused && !i.connect(url, timeout_ms)) return std::nullopt;
    // Stays false when the request was written but the answer timed out. The server may still be
    // carrying it out, so an action is not sent a second time in that case.
    bool sent_nothing = false;
    auto r = i.exchange(url, method, headers, body, timeout_ms, &sent_nothing);
    // A kept-alive connection that the server had closed: once more on a new one.
    if (!r && reused && sent_nothing && i.connect(url, timeout_ms))
        r = i.exchange(url, method, headers, body, timeout_ms, &sent_nothing);
    return r;
}

std::optional<Response> request(const Url& url, std::string_view method, const NamedValues& headers, std::string body,
                                int timeout_ms) {
    Connection c;
    return c.request(url, method, headers, std::move(body), timeout_ms);
}

// --- SSDP -------------------------------------------------------------------------------------

std::vector<Found> discover(const SearchOptions& options, const std::function<void(const Found&)>& each) {
    // `each` and `enough` are called on the caller's thread from inside io.run(), before this
    // function returns.
    std::vector<Found> found;
    asio::io_context io;
    boost::system::error_code ec;
    const auto local = asio::ip::make_address_v4(options.interface_address, ec);
    if (ec) return found;
    udp::socket socket(io);
    socket.open(udp::v4(), ec);
    // Port 0 picks a free port. The search goes out from it, and the answers come back to it.
    if (!ec) socket.bind(udp::endpoint(local, 0), ec);
    if (ec) return found;
    udp::endpoint to;
    if (options.unicast) {
        const auto address = asio::ip::make_address_v4(options.unicast->first, ec);
        if (ec) return found;
        to = udp::endpoint(address, options.unicast->second);
    } else {
        socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
        // Lets devices on this same machine hear the multicast search.
        socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
        to = udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), options.multicast_port);
    }
    const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:" +
                               std::to_string(options.multicast_port) + "\r\nMAN: \"ssdp:discover\"\r\nMX: " +
                               std::to_string(options.mx) + "\r\nST: " + options.target + "\r\n\r\n";
    socket.send_to(asio::buffer(search), to, 0, ec);
    if (ec) return found;

    std::set<std::pair<std::string, std::string>> seen;
    // One byte longer than the largest accepted datagram, so an oversized one shows up as n >
    // kMaxDatagram and is skipped, not parsed with its end cut off.
    std::array<char, kMaxDatagram + 1> buffer;
    udp::endpoint sender;
    asio::steady_timer deadline(io, std::chrono::milliseconds(options.timeout_ms));
    bool finished = false;
    deadline.async_wait([&](boost::system::error_code e) {
        if (e) return;
        // cancel() cannot recall a receive that has already completed and only waits for its
        // handler, so the flag makes that handler ignore its datagram.
        finished = true;
        socket.cancel();
    });
    // Receives one datagram and then arms itself again. The captured locals stay valid because
    // io.run() returns only when no handler is left.
    std::function<void()> receive = [&] {
        socket.async_receive_from(asio::buffer(buffer), sender, [&](boost::system::error_code e, std::size_t n) {
            if (e || finished) return;
            const auto m = n <= kMaxDatagram ? parse_ssdp(std::string_view(buffer.data(), n)) : std::nullopt;
            if (m && m->start.starts_with("HTTP/1.1 200")) {
                Found f{std::string(m->header("LOCATION").value_or("")), std::string(m->header("USN").value_or("")),
                        std::string(m->header("ST").value_or(""))};
                // Incomplete answers never enter the set. A device that answers with one LOCATION
                // and three USNs gives three results, while a repeated pair gives none.
                if (!f.location.empty() && !f.usn.empty() && seen.emplace(f.location, f.usn).second) {
                    if (each) each(f);
                    found.push_back(f);
                    // Asked after the answer was stored, so the one that ends the search is part
                    // of the result. With the timer cancelled and no new receive, io.run() runs
                    // out of work and returns.
                    if (options.enough && options.enough(f)) {
                        finished = true;
                        deadline.cancel();
                        return;
                    }
                }
            }
            receive();
        });
    };
    receive();
    io.run();
    return found;
}

// --- Descriptions and control ---------------------------------------------------------------

std::optional<std::vector<ServiceInfo>> services(const std::string& location, std::string* error, int timeout_ms) {
    // Lets every failure leave through one expression; `error` may be null.
    auto fail = [&](std::string why) -> std::optional<std::vector<ServiceInfo>> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const auto url = parse_url(location);
    if (!url) return fail("not an http URL with an IPv4 host: " + location);
    const auto r = request(*url, "GET", {}, {}, timeout_ms);
    if (!r) return fail("no answer from " + location);
    if (r->status != 200) return fail("HTTP " + std::to_string(r->status) + " from " + location);
    Description d;
    std::string why;
    if (!parse_description(r->body, d, &why)) return fail("the description is not usable: " + why);
    std::vector<ServiceInfo> out;
    // Services of all devices go into one flat list, in document order, without a note of which
    // device each belongs to.
    for (const DeviceEntry& e : d.devices) {
        for (const ServiceEntry& s : e.services) {
            ServiceInfo info;
            info.type = s.type;
            info.id = s.id;
            const auto scpd = parse_url(s.scpd_url, &*url);
            const auto control = parse_url(xml::child_text(s.node, "controlURL"), &*url);
            const auto event = parse_url(xml::child_text(s.node, "eventSubURL"), &*url);
            // One service with a bad or empty URL makes the whole call fail, so callers never get
            // a partial list.
            if (!scpd || !control || !event) return fail("service " + s.id + " has unusable URLs");
            info.scpd = *scpd;
            info.control = *control;
            info.event = *event;
            out.push_back(std::move(info));
        }
    }
    return out;
}

// The pointer refers into `list` and is valid only as long as that vector lives unchanged.
const ServiceInfo* find_service(const std::vector<ServiceInfo>& list, std::string_view id) {
    for (const ServiceInfo& s : list) {
        if (s.id == id) return &s;
        const auto at = s.id.find(":serviceId:");
        // 11 is the length of ":serviceId:", so "SampleSwitch1.0" finds
        // "urn:soundry-sim:serviceId:SampleSwitch1.0".
        if (at != std::string::npos && std::string_view(s.id).substr(at + 11) == id) return &s;
    }
    return nullptr;
}

namespace {

// The SOAP exchange behind invoke() and query(). error_code is set only from a fault the service
// sent; with no answer, or one that cannot be read, it stays 0 and error_text tells what happened.
CallResult call(Connection& connection, const Url& control, const std::string& service_type,
                const std::string& action, const NamedValues& arguments, int timeout_ms) {
    CallResult result;
    const auto r = connection.request(
        control, "POST",
        {{"CONTENT-TYPE", "text/xml; charset=\"utf-8\""}, {"SOAPACTION", '"' + service_type + '#' + action + '"'}},
        soap_request(service_type, action, arguments), timeout_ms);
    if (!r) {
        result.error_text = "no answer from the service";
        return result;
    }
    if (r->status == 200) {
        // Status 200 alone is not success: the body must also parse as the response to this
        // action.
        if (auto out = parse_soap_response(r->body, action)) {
            result.ok = true;
            result.out = std::move(*out);
        } else {
            result.error_text = "the answer is not a response of " + action;
        }
        return result;
    }
    // Any other status is searched for a fault first, and the bare HTTP status is reported only
    // when there is none.
    if (auto fault = parse_soap_fault(r->body)) {
        result.error_code = fault->first;
        result.error_text = fault->second;
    } else {
        result.error_text = "HTTP " + std::to_string(r->status);
    }
    return result;
}

}  // namespace

CallResult invoke(Connection& connection, const ServiceInfo& service, const std::string& action,
                  const NamedValues& arguments, int timeout_ms) {
    return call(connection, service.control, service.type, action, arguments, timeout_ms);
}

// Uses the service's control URL, but names the control namespace instead of the service type. The
// answer's "return" value is filed under the variable's name, so a query for Status answered with
// 1 gives out = {Status: 1}.
CallResult query(Connection& connection, const ServiceInfo& service, const std::string& variable, int timeout_ms) {
    CallResult r = call(connection, service.control, std::string(kControlNamespace), "QueryStateVariable",
                        {{"varName", variable}}, timeout_ms);
    if (r.ok) {
        std::string value;
        for (const auto& [n, v] : r.out)
            if (n == "return") value = v;
        r.out = {{variable, value}};
    }
    return r;
}

// --- Eventing ---------------------------------------------------------------------------------

struct EventListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards `events` and `answer`, which the listener thread and the callers share. `url` needs
    // no lock, as it is written before the thread starts and only read afterwards.
    std::mutex lock;
    win32::clock::Condition arrived;
    std::deque<Event> events;
    int answer = 200;
    std::string url;

    // Keeps one accept pending at a time and arms the next as soon as a connection has been handed
    // to serve(), so a slow sender does not hold up others. An error ends the chain.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
            accept();
        });
    }
    // Handles one request on its connection. The stream, buffer and parser are shared pointers
    // held by the handler, because serve() returns long before the read finishes.
    void serve(std::shared_ptr<beast::tcp_stream> stream) {
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto parser = std::make_shared<http::request_parser<http::string_body>>();
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(kMaxBodyBytes);
        // A peer that connects and sends no full request is dropped after this time instead of
        // staying open.
        stream->expires_after(std::chrono::seconds(30));
        http::async_read(*stream, *buffer, *parser, [this, stream, buffer, parser](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto& req = parser->get();
            int status = 200;
            {
                std::lock_guard hold(lock);
                // Copied under the lock, since set_answer() may run on another thread at this
                // moment.
                status = answer;
            }
            if (req.method_string() == "NOTIFY") {
                Event e;
                e.sid = std::string(req["SID"]);
                const std::string seq(req["SEQ"]);
                // A missing or unreadable SEQ leaves the number at 0.
                std::from_chars(seq.data(), seq.data() + seq.size(), e.seq);
                // A body that is not a property set still gives an event, only without values.
                if (auto values = parse_property_set(req.body())) e.values = std::move(*values);
                {
                    std::lock_guard hold(lock);
                    // When the queue is full the new event is dropped and the older ones stay; the
                    // sender gets the same answer either way.
                    if (events.size() < kMaxListenerEvents) events.push_back(std::move(e));
                }
                arrived.notify_all();
            }
            auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
            // serve() reads a single request per connection, so the sender is told not to reuse
            // it.
            res->keep_alive(false);
            res->prepare_payload();
            http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
                beast::error_code ignored;
                stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }
};

// Any failure leaves `url` empty and no thread running, which is what listening() reports.
EventListener::EventListener(const std::string& address) : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    const auto local = asio::ip::make_address_v4(address, ec);
    if (ec) return;
    impl_->acceptor.open(tcp::v4(), ec);
    if (!ec) impl_->acceptor.bind(tcp::endpoint(local, 0), ec);
    if (!ec) impl_->acceptor.listen(8, ec);
    if (ec) {
        impl_->acceptor.close(ec);
        return;
    }
    // The bind asked for port 0, so the real port is known only from the bound socket.
    impl_->url = "http://" + address + ":" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/";
    // Must be queued before the thread starts: run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

EventListener::~EventListener() {
    if (impl_->thread.joinable()) {
        // Stops the loop even with operations pending. The join must finish before Impl goes away,
        // since the handlers use it. After a failed start there is no thread to stop.
        impl_->io.stop();
        impl_->thread.join();
    }
}

bool EventListener::listening() const { return !impl_->url.empty(); }
std::string EventListener::callback_url() const { return impl_->url; }

void EventListener::set_answer(int status) {
    // Applies to requests whose reading finishes after this call.
    std::lock_guard hold(impl_->lock);
    impl_->answer = status;
}

std::optional<Event> EventListener::next(int timeout_ms) {
    std::unique_lock hold(impl_->lock);
    // Returns at once when an event is already queued. The condition is checked again after each
    // wake-up, because a notification also comes when a full queue dropped its event.
    if (!impl_->arrived.wait_until(hold, win32::clock::deadline_after(static_cast<DWORD>(timeout_ms)),
                                   [&] { return !impl_->events.empty(); }))
        return std::nullopt;
    Event e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

namespace {

// Turns the answer to a SUBSCRIBE into a Subscription; without an answer the status stays 0.
Subscription answer_of(const std::optional<Response>& r) {
    Subscription s;
    if (!r) return s;
    s.status = r->status;
    s.sid = r->header("SID");
    const std::string timeout = r->header("TIMEOUT");
    // "Second-1800" gives 1800. Text that is not a number, such as "Second-infinite", leaves 0.
    if (timeout.starts_with("Second-"))
        std::from_chars(timeout.data() + 7, timeout.data() + timeout.size(), s.timeout_seconds);
    return s;
}

}  // namespace

// CALLBACK and NT mark a new subscription, and the URL has to stand in angle brackets. The device
// may grant another duration than the one asked for, so the result holds what it answered.
Subscription subscribe(const ServiceInfo& service, const std::string& callback_url, int timeout_seconds,
                       int timeout_ms) {
    return answer_of(request(service.event, "SUBSCRIBE",
                             {{"CALLBACK", '<' + callback_url + '>'},
                              {"NT", "upnp:event"},
                              {"TIMEOUT", "Second-" + std::to_string(timeout_seconds)}},
                             {}, timeout_ms));
}

// The same method as subscribe(), but SID takes the place of CALLBACK and NT, which makes it a
// renewal.
Subscription renew(const ServiceInfo& service, const std::string& sid, int timeout_seconds, int timeout_ms) {
    return answer_of(request(service.event, "SUBSCRIBE",
                             {{"SID", sid}, {"TIMEOUT", "Second-" + std::to_string(timeout_seconds)}}, {}, timeout_ms));
}

int unsubscribe(const ServiceInfo& service, const std::string& sid, int timeout_ms) {
    const auto r = request(service.event, "UNSUBSCRIBE", {{"SID", sid}}, {}, timeout_ms);
    // 0 means that no answer came, as with the status of a Subscription.
    return r ? r->status : 0;
}

}  // namespace soundry::upnp::client
