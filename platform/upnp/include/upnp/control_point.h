// A UPnP control point: SSDP search, descriptions, SOAP actions and GENA subscriptions with a
// listener of its own. Every call waits at most the time it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soundry::upnp::client {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct Url {
    std::string host;  // a literal IPv4 address
    std::uint16_t port = 80;
    std::string target = "/";
};
// An http URL with a literal IPv4 host; `base` resolves a path without scheme and host.
std::optional<Url> parse_url(std::string_view text, const Url* base = nullptr);

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;  // empty when absent
};

// One kept-alive connection, opened by the first request and again after the server closed it.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Nullopt when the server cannot be reached or does not answer within `timeout_ms`.
    std::optional<Response> request(const Url& url, std::string_view method, const NamedValues& headers,
                                    std::string body, int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
std::optional<Response> request(const Url& url, std::string_view method, const NamedValues& headers = {},
                                std::string body = {}, int timeout_ms = 5000);

struct Found {
    std::string location;
    std::string usn;
    std::string st;
};

struct SearchOptions {
    std::string target = "upnp:rootdevice";
    std::optional<std::pair<std::string, std::uint16_t>> unicast;  // else multicast
    std::uint16_t multicast_port = 1900;
    std::string interface_address = "127.0.0.1";  // the address searches are sent from
    int mx = 1;
    int timeout_ms = 3000;
    // Ends the search early when it answers true for an answer.
    std::function<bool(const Found&)> enough;
};

// Every distinct answer (by LOCATION and USN) that arrives before the timeout, as it arrives
// through `each` too.
std::vector<Found> discover(const SearchOptions& options, const std::function<void(const Found&)>& each = {});

struct ServiceInfo {
    std::string type;
    std::string id;
    Url scpd;
    Url control;
    Url event;
};

// The services of every device of the description at `location`.
std::optional<std::vector<ServiceInfo>> services(const std::string& location, std::string* error, int timeout_ms = 5000);
// A service by its whole serviceId or by the part after ":serviceId:".
const ServiceInfo* find_service(const std::vector<ServiceInfo>& list, std::string_view id);

struct CallResult {
    bool ok = false;
    int error_code = 0;      // the UPnPError, when the service answered one
    std::string error_text;  // its description, or what went wrong
    NamedValues out;
};

// A device has 30 seconds to answer a control request, as with the Windows control point; a
// request that changes many stored values can take several seconds.
constexpr int kActionTimeoutMs = 30000;

CallResult invoke(Connection& connection, const ServiceInfo& service, const std::string& action,
                  const NamedValues& arguments, int timeout_ms = kActionTimeoutMs);
CallResult query(Connection& connection, const ServiceInfo& service, const std::string& variable,
                 int timeout_ms = kActionTimeoutMs);

struct Event {
    std::string sid;
    std::uint32_t seq = 0;
    NamedValues values;
};

// An HTTP listener for NOTIFY requests on `address`:0, and the subscriptions that use it.
class EventListener {
public:
    explicit EventListener(const std::string& address = "127.0.0.1");
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    bool listening() const;
    std::string callback_url() const;  // "http://address:port/"
    // Answers NOTIFY with `status` from now on (200 by default), keeping each event it was
    // sent all the same: tests play a failing subscriber.
    void set_answer(int status);
    // The next event, or nullopt after `timeout_ms`.
    std::optional<Event> next(int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Subscription {
    int status = 0;  // the HTTP status of the answer (0 when none came)
    std::string sid;
    int timeout_seconds = 0;
};

Subscription subscribe(const ServiceInfo& service, const std::string& callback_url, int timeout_seconds,
                       int timeout_ms = 5000);
Subscription renew(const ServiceInfo& service, const std::string& sid, int timeout_seconds, int timeout_ms = 5000);
int unsubscribe(const ServiceInfo& service, const std::string& sid, int timeout_ms = 5000);

}  // namespace soundry::upnp::client
