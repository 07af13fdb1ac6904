// The device host end to end on loopback: the registrar, discovery, descriptions, SOAP control
// and GENA eventing, with the sample switch hosted in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "com/ocidl.h"
#include "win32/clock.h"

#include "host_fixture.h"
#include "model.h"
#include "soap.h"
#include "win32/service.h"

namespace upnp_test {
namespace {

// --- Helpers -----------------------------------------------------------------------------------

// A socket that hears the SSDP group on loopback at `port`.
class GroupListener {
public:
    // Socket, bind and join failures all collapse into ok(), so a test must check it before
    // trusting a silent await().
    explicit GroupListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Address reuse lets this socket share the port with the host's own group socket, which is
        // bound to the same group address and port.
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // Binding to the group address instead of the wildcard keeps unicast SSDP traffic for the
        // same port out of this socket.
        a.sin_addr.s_addr = inet_addr("239.255.255.250");
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        // The membership is on the loopback interface, so announcements sent on a real network
        // interface are not what the tests hear.
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~GroupListener() { ::close(fd_); }
    bool ok() const { return ok_; }
    // The next datagram that holds every text of `parts`, or empty after the deadline.
    std::string await(const std::vector<std::string>& parts) {
        // Datagrams that do not match are consumed and lost, so successive calls must ask for
        // messages in the order in which they are sent.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kWait) <= 0) return {};
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            const std::string d(buffer, static_cast<std::size_t>(n));
            // Every text must be in the same datagram. The host announces several USNs, so
            // matching NTS alone could pick the wrong one.
            if (std::all_of(parts.begin(), parts.end(), [&](const std::string& s) { return d.find(s) != d.npos; }))
                return d;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Posts a body exactly as given, so that tests can send envelopes and headers that a well-behaved
// control point would not build. The result is empty when no response arrives.
std::optional<cp::Response> post_control(const cp::ServiceInfo& s, const std::string& soapaction,
                                         const std::string& body) {
    cp::NamedValues headers{{"CONTENT-TYPE", "text/xml; charset=\"utf-8\""}};
    // An empty soapaction leaves the header out altogether instead of sending it blank; the "no
    // SOAPACTION" case depends on this.
    if (!soapaction.empty()) headers.emplace_back("SOAPACTION", soapaction);
    return cp::request(s.control, "POST", headers, body, kWait);
}

// Reads the counter straight from the in-process object, so checking it sends no control request
// of its own. The result stays 0 if the getter writes nothing.
ULONG calls_of(ISampleSwitch* sw) {
    ULONG n = 0;
    sw->get_Calls(&n);
    return n;
}

// Reads the status past the network in the same way, which shows the real state even when the
// control path under test refuses everything.
ULONG status_of(ISampleSwitch* sw) {
    ULONG n = 0;
    sw->get_Status(&n);
    return n;
}

// --- Control -----------------------------------------------------------------------------------

TEST_F(HostTest, BadControlRequestsInvokeNothing) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const std::string& id = sample.id;
    ISampleSwitch* sw = sample.sw;
    const cp::ServiceInfo s = service(id);
    const std::string type = s.type;
    // The quotes are part of the header value: the form is "type#action" inside double quotes.
    const std::string set_action = '"' + type + "#SetTarget\"";
    // Wraps raw argument XML in a valid envelope. Because args is not checked or escaped, a case
    // can omit, repeat or add argument elements while the rest of the request stays correct.
    auto call = [&](const std::string& action, const std::string& args) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<u:" + action + " xmlns:u=\"" + type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    };
    // The expected outcome has three independent parts: the HTTP status, the UPnP error inside the
    // fault, and whether the call got as far as the sample object.
    struct Case {
        const char* what;
        std::string soapaction;
        std::string body;
        int http;
        int upnp;       // 0: no UPnPError expected
        bool invoked;   // the member was called (and refused)
    };
    // The cases go from the outside in. A body without a usable envelope and action element gets a
    // bare 400; a wrong or mismatched action gets 500 with 401; bad arguments get 402, or 605 when
    // too long (2049 characters is one over the limit). The last case passes all of these checks
    // and is refused by the member itself, with 600.
    const std::vector<Case> cases = {
        {"not XML", set_action, "not xml at all", 400, 0, false},
        {"no Envelope", set_action, "<x><y/></x>", 400, 0, false},
        {"no Body", set_action, "<s:Envelope xmlns:s=\"e\"><s:Header/></s:Envelope>", 400, 0, false},
        {"no action element", set_action, "<s:Envelope xmlns:s=\"e\"><s:Body/></s:Envelope>", 400, 0, false},
        {"unknown action", '"' + type + "#Toggle\"", call("Toggle", ""), 500, 401, false},
        {"host-side setter", '"' + type + "#SetTargetInt\"", call("SetTargetInt", "<NewTarget>1</NewTarget>"), 500,
         401, false},
        {"property put", '"' + type + "#Status\"", call("Status", "<Val>1</Val>"), 500, 401, false},
        {"SOAPACTION of another action", '"' + type + "#GetStatus\"", call("SetTarget", "<NewTarget>1</NewTarget>"),
         500, 401, false},
        {"SOAPACTION of another service", "\"urn:x:service:Other:1#SetTarget\"",
         call("SetTarget", "<NewTarget>1</NewTarget>"), 500, 401, false},
        {"no SOAPACTION", "", call("SetTarget", "<NewTarget>1</NewTarget>"), 500, 401, false},
        {"argument missing", set_action, call("SetTarget", ""), 500, 402, false},
        {"argument repeated", set_action, call("SetTarget", "<NewTarget>1</NewTarget><NewTarget>1</NewTarget>"), 500,
         402, false},
        {"argument extra", set_action, call("SetTarget", "<NewTarget>1</NewTarget><Other>1</Other>"), 500, 402, false},
        {"argument not a ui4", set_action, call("SetTarget", "<NewTarget>one</NewTarget>"), 500, 402, false},
        {"argument negative", set_action, call("SetTarget", "<NewTarget>-1</NewTarget>"), 500, 402, false},
        {"argument over 2048 characters", set_action,
         call("SetTarget", "<NewTarget>" + std::string(2049, '1') + "</NewTarget>"), 500, 605, false},
        {"member refuses the value", set_action, call("SetTarget", "<NewTarget>2</NewTarget>"), 500, 600, true},
    };
    for (const Case& c : cases) {
        // The counter is sampled afresh for each case and only the difference is checked, so one
        // case that does reach the member cannot upset the ones after it.
        const ULONG before = calls_of(sw);
        const auto r = post_control(s, c.soapaction, c.body);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.http) << c.what;
        // A 400 must carry no SOAP fault at all, so the absence of one is checked as strictly as
        // its code.
        const auto fault = up::parse_soap_fault(r->body);
        if (c.upnp) {
            ASSERT_TRUE(fault) << c.what << ": " << r->body;
            EXPECT_EQ(fault->first, c.upnp) << c.what;
        } else {
            EXPECT_FALSE(fault) << c.what;
        }
        EXPECT_EQ(calls_of(sw), before + (c.invoked ? 1 : 0)) << c.what;
        // The status must stay at its initial 0 even where the member was called, so a refused
        // value must not be stored.
        EXPECT_EQ(status_of(sw), 0u) << c.what;
    }
}

TEST_F(HostTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
    const std::string id = register_sample();
    const cp::ServiceInfo s = service(id);
    // The body is 65,537 bytes, one over the limit. The filler header value is 8,192 bytes on its
    // own, so its name and the other header text take the block past 8 KiB.
    struct Case {
        const char* what;
        cp::NamedValues headers;
        std::string body;
        int status;
    } cases[] = {
        {"body over 64 KiB", {{"SOAPACTION", "\"x#y\""}}, std::string(64 * 1024 + 1, 'x'), 413},
        {"headers over 8 KiB", {{"X-Filler", std::string(8 * 1024, 'h')}}, "", 431},
    };
    for (const Case& c : cases) {
        // Each case needs a new connection, because the host is expected to close the previous one
        // after refusing the request.
        cp::Connection connection;
        const auto r = connection.request(s.control, "POST", c.headers, c.body, kWait);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->header("Connection"), "close") << c.what;
    }
}

// The steps build on each other: the action sets the status to 1, and the two reads that follow
// must both see that value.
TEST_F(HostTest, ActionsRunAndAnswerTheirOutArguments) {
    const std::string id = register_sample();
    const cp::ServiceInfo s = service(id);
    cp::Connection c;
    cp::CallResult r = cp::invoke(c, s, "SetTarget", {{"NewTarget", "1"}}, kWait);
    ASSERT_TRUE(r.ok) << r.error_text;
    // SetTarget has no out arguments, so success is an empty list and not a missing answer.
    EXPECT_TRUE(r.out.empty());
    r = cp::invoke(c, s, "GetStatus", {}, kWait);
    ASSERT_TRUE(r.ok) << r.error_text;
    EXPECT_EQ(r.out, (cp::NamedValues{{"ResultStatus", "1"}}));
    // The same value is read as a state variable this time, so it comes back under the variable's
    // name, Status, and not the out argument's name, ResultStatus.
    r = cp::query(c, s, "Status", kWait);
    ASSERT_TRUE(r.ok) << r.error_text;
    EXPECT_EQ(r.out, (cp::NamedValues{{"Status", "1"}}));
    // This 404 is the UPnP error code for an invalid variable, not an HTTP "not found".
    r = cp::query(c, s, "NoSuchVariable", kWait);
    EXPECT_EQ(r.error_code, 404);
}

// --- Discovery and description ------------------------------------------------------------------

TEST_F(HostTest, MulticastAndUnicastSearchesFindTheDevice) {
    // The listener must join the group before the device is registered, or the first announcement
    // could pass unheard.
    GroupListener group(ssdp_port);
    ASSERT_TRUE(group.ok());
    const std::string id = register_sample();
    const std::string key = key_of(id);
    EXPECT_FALSE(group.await({"NTS: ssdp:alive", "USN: uuid:" + key + "::upnp:rootdevice"}).empty());

    // Runs one search and returns the location given for the wanted USN. An empty string means
    // that nobody answered with it, which can never equal a real location.
    auto found = [&](cp::SearchOptions o, const std::string& usn) {
        // Ends the search as soon as the wanted answer arrives, so a passing test does not sit out
        // the whole timeout. The results are still filtered below, since other answers may have
        // come in first.
        o.enough = [&](const cp::Found& f) { return f.usn == usn; };
        for (const cp::Found& f : cp::discover(o))
            if (f.usn == usn) return f.location;
        return std::string();
    };
    cp::SearchOptions multicast;
    multicast.multicast_port = ssdp_port;
    multicast.timeout_ms = kWait;
    EXPECT_EQ(found(multicast, "uuid:" + key + "::upnp:rootdevice"), location(id));

    cp::SearchOptions unicast;
    // Sends the search straight to the host's address instead of the group, which exercises its
    // unicast SSDP socket.
    unicast.unicast = std::make_pair(std::string("127.0.0.1"), ssdp_port);
    unicast.timeout_ms = kWait;
    // Each pair is a search target and a USN that must be among the answers. A uuid target is
    // answered with the bare uuid, types are appended after "::", and ssdp:all draws several
    // answers, of which the service's is checked.
    const std::pair<std::string, std::string> targets[] = {
        {"ssdp:all", "uuid:" + key + "::urn:soundry-sim:service:SampleSwitch:1"},
        {"uuid:" + key, "uuid:" + key},
        {"urn:soundry-sim:device:SampleSwitch:1", "uuid:" + key + "::urn:soundry-sim:device:SampleSwitch:1"},
        {"urn:soundry-sim:service:SampleSwitch:1", "uuid:" + key + "::urn:soundry-sim:service:SampleSwitch:1"},
    };
    for (const auto& [st, usn] : targets) {
        unicast.target = st;
        EXPECT_EQ(found(unicast, usn), location(id)) << st;
    }

    ASSERT_EQ(unregister(id), S_OK);
    EXPECT_FALSE(group.await({"NTS: ssdp:byebye", "USN: uuid:" + key + "::upnp:rootdevice"}).empty());
    // The old location must answer 404, not refuse the connection: the HTTP server keeps running
    // after the device has gone.
    const auto r = cp::request(*cp::parse_url(location(id)), "GET", {}, {}, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// Checks the description as served, not as supplied: the host has to put in its own unique name
// and URLs while leaving other content, such as the friendly name, alone.
TEST_F(HostTest, DescriptionCarriesTheUniqueNameAndTheHostsUrls) {
    const std::string id = register_sample();
    const std::string key = key_of(id);
    const auto r = cp::request(*cp::parse_url(location(id)), "GET", {}, {}, kWait);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // No trace of the template's UDN may remain anywhere in the text, not just in the UDN element.
    EXPECT_EQ(r->body.find("uuid:SampleSwitch-Root"), std::string::npos);
    up::Description d;
    std::string error;
    ASSERT_TRUE(up::parse_description(r->body, d, &error)) << error;
    EXPECT_EQ(d.devices[0].template_udn, "uuid:" + key);
    // Stops the test here if the count is wrong, because the next line indexes the first service.
    ASSERT_EQ(d.devices[0].services.size(), 1u);
    const up::ServiceEntry& s = d.devices[0].services[0];
    const std::string base = "/upnp/" + key + "/0/";
    EXPECT_EQ(s.scpd_url, base + "scpd.xml");
    EXPECT_EQ(up::xml::child_text(s.node, "controlURL"), base + "control");
    EXPECT_EQ(up::xml::child_text(s.node, "eventSubURL"), base + "event");
    EXPECT_EQ(up::xml::child_text(d.devices[0].node, "friendlyName"), "Sample Switch");

    // The service URLs are paths without a host, so they are resolved against the description's
    // own location, as a control point would do.
    const cp::Url description_url = *cp::parse_url(location(id));
    const auto scpd = cp::request(*cp::parse_url(base + "scpd.xml", &description_url), "GET", {}, {}, kWait);
    ASSERT_TRUE(scpd);
    EXPECT_EQ(scpd->status, 200);
    // Unlike the device description, the service description must be served byte for byte as it is
    // on disk.
    EXPECT_EQ(scpd->body, read_file(SOUNDRY_UPNP_SAMPLE_DIR "/SampleSwitch-SCPD.xml"));
}

// --- Eventing --------------------------------------------------------------------------------

TEST_F(HostTest, SubscribersGetTheInitialEventAndOneNotifyPerChange) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const std::string& id = sample.id;
    ISampleSwitch* sw = sample.sw;
    const cp::ServiceInfo s = service(id);
    cp::EventListener listener;
    ASSERT_TRUE(listener.listening());
    // Subscribing triggers an event of its own: sequence 0, with the current values, before
    // anything has changed.
    const cp::Subscription sub = cp::subscribe(s, listener.callback_url(), 600, kWait);
    ASSERT_EQ(sub.status, 200);
    EXPECT_EQ(sub.timeout_seconds, 600);
    auto e = listener.next(kWait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sid, sub.sid);
    EXPECT_EQ(e->seq, 0u);
    EXPECT_EQ(e->values, (cp::NamedValues{{"Status", "0"}}));

    // From the network, and from the host side (any thread).
    cp::Connection c;
    // Goes through SOAP, while SetTargetInt below changes the status directly on the COM object.
    // Both routes must end in the same kind of NOTIFY.
    ASSERT_TRUE(cp::invoke(c, s, "SetTarget", {{"NewTarget", "1"}}, kWait).ok);
    e = listener.next(kWait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, 1u);
    EXPECT_EQ(e->values, (cp::NamedValues{{"Status", "1"}}));
    ASSERT_TRUE(cp::invoke(c, s, "SetTarget", {{"NewTarget", "1"}}, kWait).ok);  // unchanged: no event
    ASSERT_EQ(sw->SetTargetInt(0), S_OK);
    e = listener.next(kWait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, 2u);  // so the unchanged value sent nothing
    EXPECT_EQ(e->values, (cp::NamedValues{{"Status", "0"}}));

    EXPECT_EQ(cp::unsubscribe(s, sub.sid, kWait), 200);
    // The first call removed the subscription, so the same SID is now unknown and fails the
    // precondition.
    EXPECT_EQ(cp::unsubscribe(s, sub.sid, kWait), 412);
}

TEST_F(HostTest, SubscriptionRulesCallbackTimeoutRenewalAndLimit) {
    const std::string id = register_sample();
    const cp::ServiceInfo s = service(id);
    cp::EventListener listener;

    // Events go to the subscriber's own address only.
    std::string other = listener.callback_url();
    other.replace(other.find("127.0.0.1"), 9, "127.0.0.2");
    EXPECT_EQ(cp::subscribe(s, other, 600, kWait).status, 412);
    // Sends SUBSCRIBE with exactly the given headers. No response becomes 0, which matches no
    // expected status and so fails the check.
    auto raw = [&](const cp::NamedValues& headers) {
        const auto r = cp::request(s.event, "SUBSCRIBE", headers, {}, kWait);
        return r ? r->status : 0;
    };
    EXPECT_EQ(raw({{"CALLBACK", '<' + listener.callback_url() + '>'}}), 412);  // no NT
    EXPECT_EQ(raw({{"NT", "upnp:event"}, {"CALLBACK", "http://127.0.0.1:1/"}}), 412);  // not in brackets
    // The brackets and NT are right here; the host name is what differs. It is refused even though
    // it normally resolves to loopback.
    EXPECT_EQ(raw({{"NT", "upnp:event"}, {"CALLBACK", "<http://localhost:1/>"}}), 412);

    // Pairs of requested and granted seconds: 10 is raised to 300, 1000 lies within the range and
    // is kept, and 99999 is cut to 1800.
    const std::pair<int, int> clamps[] = {{10, 300}, {1000, 1000}, {99999, 1800}};
    std::vector<std::string> sids;
    for (const auto& [asked, granted] : clamps) {
        const cp::Subscription sub = cp::subscribe(s, listener.callback_url(), asked, kWait);
        ASSERT_EQ(sub.status, 200);
        EXPECT_EQ(sub.timeout_seconds, granted) << asked;
        sids.push_back(sub.sid);
    }
    // Renewal keeps the SID and applies the new timeout: this subscription was granted 300 seconds
    // and now has 900.
    const cp::Subscription renewed = cp::renew(s, sids[0], 900, kWait);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.sid, sids[0]);
    EXPECT_EQ(renewed.timeout_seconds, 900);
    EXPECT_EQ(cp::renew(s, "uuid:00000000-0000-0000-0000-000000000000", 900, kWait).status, 412);

    // The three subscriptions above count toward the limit, so this adds thirteen. If a refused
    // SUBSCRIBE had taken a slot, one of these would fail before reaching 16.
    while (sids.size() < 16) {
        const cp::Subscription sub = cp::subscribe(s, listener.callback_url(), 600, kWait);
        ASSERT_EQ(sub.status, 200);
        sids.push_back(sub.sid);
    }
    EXPECT_EQ(cp::subscribe(s, listener.callback_url(), 600, kWait).status, 503);
    // Sixteen entries in a set mean that no SID was handed out twice.
    EXPECT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(), 16u);
    // Giving up one subscription must free its slot at once, so the next SUBSCRIBE succeeds where
    // the last was refused.
    EXPECT_EQ(cp::unsubscribe(s, sids.back(), kWait), 200);
    EXPECT_EQ(cp::subscribe(s, listener.callback_url(), 600, kWait).status, 200);
}

TEST_F(HostTest, ASubscriberThatFailsThreeDeliveriesIsDropped) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const std::string& id = sample.id;
    ISampleSwitch* sw = sample.sw;
    const cp::ServiceInfo s = service(id);
    cp::EventListener dead;
    // Must be set before subscribing, so that the initial event is already refused and counts as
    // the first of the three failures.
    dead.set_answer(500);
    const cp::Subscription sub = cp::subscribe(s, dead.callback_url(), 600, kWait);
    ASSERT_EQ(sub.status, 200);
    ASSERT_TRUE(dead.next(kWait));  // the initial event, refused
    // The two calls use different values, 1 and then 0, because setting an unchanged value would
    // send no event and so produce no failure.
    ASSERT_EQ(sw->SetTargetInt(1), S_OK);
    ASSERT_TRUE(dead.next(kWait));
    ASSERT_EQ(sw->SetTargetInt(0), S_OK);
    ASSERT_TRUE(dead.next(kWait));
    // The third refusal drops the subscription once the host has read the answer.
    int status = 200;
    // The listener sees the request before the host has handled the reply, so the drop is polled
    // for by renewing until the SID is unknown. Unsigned subtraction keeps the elapsed time right
    // if the tick count wraps.
    const DWORD start = GetTickCount();
    while (status == 200 && GetTickCount() - start < static_cast<DWORD>(kWait))
        status = cp::renew(s, sub.sid, 600, kWait).status;
    EXPECT_EQ(status, 412);
}

// --- Registrar --------------------------------------------------------------------------------

// A device whose Initialize or service lookup fails, as a test chooses.
class FailingDevice final : public win32::com::Object<IUPnPDeviceControl> {
public:
    // By default Initialize succeeds and the lookup fails; tests set both before registering the
    // device.
    HRESULT initialize = S_OK;
    HRESULT lookup = E_FAIL;
    // The identifier the host passed to Initialize. A failed registration gives the caller no id
    // to use, so this is how a test can ask about the device afterwards.
    std::string identifier;
    int lookups = 0;

    HRESULT STDMETHODCALLTYPE Initialize(BSTR, BSTR id, BSTR) override {
        identifier = text_of(id);
        return initialize;
    }
    HRESULT STDMETHODCALLTYPE GetServiceObject(BSTR, BSTR, IDispatch** out) override {
        ++lookups;
        *out = nullptr;
        return lookup;
    }

private:
    void* query(REFIID riid) override {
        return riid == IID_IUPnPDeviceControl ? static_cast<IUPnPDeviceControl*>(this) : nullptr;
    }
};

// Fails registration at each of its two stages. The host must return the device's own error, and
// must leave neither a description nor a unique name behind.
TEST_F(HostTest, AFailedRegistrationReturnsItsErrorAndServesNothing) {
    struct Case {
        HRESULT initialize;
        HRESULT lookup;
        // The lookup count shows where registration stopped: 0 when Initialize fails, 1 when it
        // succeeds and the service lookup then fails.
        int lookups;
    } cases[] = {{E_ACCESSDENIED, S_OK, 0}, {S_OK, E_FAIL, 1}};
    for (const Case& c : cases) {
        // The test holds its own reference until the end of the loop body, since it reads the
        // device's fields after the host has given up on it.
        auto* device = new FailingDevice;
        device->initialize = c.initialize;
        device->lookup = c.lookup;
        std::string id;
        EXPECT_EQ(register_device(device, &id), FAILED(c.initialize) ? c.initialize : c.lookup);
        EXPECT_EQ(device->lookups, c.lookups);
        // A braced GUID string has 38 characters: 32 hex digits, 4 hyphens and 2 braces.
        ASSERT_EQ(device->identifier.size(), 38u);
        const auto r = cp::request(*cp::parse_url(location(device->identifier)), "GET", {}, {}, kWait);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        BSTR b_id = bstr(device->identifier), templ = SysAllocString(kSampleTemplateUdn), udn = nullptr;
        // The BSTRs are created outside the check so that they can be freed whatever it returns.
        EXPECT_TRUE(FAILED(registrar->GetUniqueDeviceName(b_id, templ, &udn)));
        SysFreeString(b_id);
        SysFreeString(templ);
        device->Release();
    }
}

TEST_F(HostTest, RegistrationRefusesBadDocuments) {
    IUnknown* device = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SampleSwitchDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&device)),
              S_OK);
    std::string desc = sample_description();
    // Each bad document is the good one with a single change, so a refusal can be put down to that
    // change. The text in from must occur in the description, because replace throws when find
    // returns npos.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string out = desc;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // This SCPD path climbs out of the resource directory, and must be refused even though the
    // file it leads to may exist.
    const std::string outside = replaced("/SampleSwitch-SCPD.xml", "../../../etc/passwd");
    const std::string two_roots = replaced("</root>", "<device/></root>");
    const std::string missing = replaced("SampleSwitch-SCPD", "NoSuch-SCPD");
    // The last two are a root with no content and 300 KiB of blanks, which is neither a usable
    // document nor a small one.
    for (const std::string& bad : {outside, two_roots, missing, std::string("<root/>"), std::string(300 * 1024, ' ')})
        EXPECT_EQ(register_device(device, nullptr, bad), E_INVALIDARG) << bad.substr(0, 80);
    // The description is the good one here; only the resource directory differs, so the refusal
    // must come from there.
    EXPECT_EQ(register_device(device, nullptr, desc, (root.path() / "empty").string()), E_INVALIDARG);
    device->Release();
}

TEST_F(HostTest, TheRegistrarNeedsTheUpnpHostService) {
    // The fixture's registrar is closed first, so that the activation below has to start from a
    // stopped service and not find one already open.
    close_registrar();
    ASSERT_TRUE(win32::set_service_state(u"upnphost", SERVICE_STOPPED));
    IUPnPRegistrar* r = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER, IID_IUPnPRegistrar,
                               reinterpret_cast<void**>(&r)),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(r, nullptr);
    // The service has to run again before the registrar is reopened, since the calls below need a
    // live one.
    ASSERT_TRUE(win32::set_service_state(u"upnphost", SERVICE_RUNNING));
    ASSERT_NO_FATAL_FAILURE(open_registrar());
    BSTR id = nullptr;
    EXPECT_EQ(registrar->RegisterDevice(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &id), E_NOTIMPL);
    EXPECT_EQ(registrar->RegisterDeviceProvider(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(registrar->UnregisterDeviceProvider(nullptr), E_NOTIMPL);
    // The id is well formed but was never registered, so the refusal is about the lookup and not
    // the syntax.
    BSTR unknown = bstr("{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(registrar->UnregisterDevice(unknown, TRUE), E_INVALIDARG);
    SysFreeString(unknown);
}

// --- Listen address ------------------------------------------------------------------------------

// The local addresses of this process's sockets (from /proc), by port.
std::multimap<std::uint16_t, std::string> own_sockets() {
    // Inode numbers link the two sources: the descriptors show which sockets belong to this
    // process, and the network tables show where each one is bound.
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor that closes between listing and reading yields an empty
        // path, which fails the prefix test, instead of throwing.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // For "socket:[12345]", 14 characters long, this skips the 8-character prefix and keeps 14
        // - 9 = 5 characters, which also drops the closing bracket.
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::multimap<std::uint16_t, std::string> out;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/udp"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The inode is the tenth column; the ones before it are read only to get there, apart
            // from the local address.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // The tables list the sockets of the whole network namespace, so those of other
            // processes are dropped here.
            if (!inodes.count(inode)) continue;
            const unsigned long addr = std::stoul(local.substr(0, 8), nullptr, 16);
            const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
            in_addr a{static_cast<in_addr_t>(addr)};
            // inet_ntoa returns a static buffer that the next call overwrites; building the string
            // in emplace copies it in time.
            out.emplace(port, inet_ntoa(a));
        }
    }
    return out;
}

TEST_F(HostTest, EverySocketIsBoundToLoopbackByDefault) {
    register_sample();
    EXPECT_EQ(address, "127.0.0.1");
    const auto sockets = own_sockets();
    // Multisets keep duplicates, so an extra socket on an expected address fails the comparison
    // instead of merging into it.
    std::multiset<std::string> ssdp, http;
    for (auto [it, end] = sockets.equal_range(ssdp_port); it != end; ++it) ssdp.insert(it->second);
    for (auto [it, end] = sockets.equal_range(http_port); it != end; ++it) http.insert(it->second);
    // The group socket is bound to the group address, joined on loopback only.
    EXPECT_EQ(ssdp, (std::multiset<std::string>{"127.0.0.1", "239.255.255.250"}));
    EXPECT_EQ(http, (std::multiset<std::string>{"127.0.0.1"}));
}

TEST_F(HostTest, AListenAddressThatIsNotOneOfThisMachineMeansLoopback) {
    // The wildcard address must not open the host to every interface: like a foreign, multicast or
    // malformed address, it falls back to loopback.
    for (const char* setting : {"0.0.0.0", "10.255.255.254", "239.255.255.250", "not an address", ""}) {
        // The registrar is closed before the setting is written and then opened again, so that the
        // new host instance starts with it.
        close_registrar();
        ASSERT_TRUE(up::write_settings({setting, 0, 0}));
        ASSERT_NO_FATAL_FAILURE(open_registrar());
        EXPECT_EQ(address, "127.0.0.1") << setting;
    }
}

}  // namespace
}  // namespace upnp_test

namespace upnp_test {
namespace {

// A COM event sink for the sample's events that answers `outcome`, and can hold each caller
// until released.
class SwitchSink final : public win32::com::Object<IDispatch> {
public:
    // Handed back in the event's VARIANT result; Invoke itself still succeeds.
    HRESULT outcome = S_OK;
    // Set this before connecting the sink. Once callers may be inside, it must be cleared through
    // release(), which takes the lock and wakes them.
    bool hold = false;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        // The wait below gives up the mutex, so several callers can be held in here at the same
        // time.
        std::unique_lock lock(mutex_);
        ++entered_;
        // Wakes await_entered(), which shares this condition with the held callers; each side
        // rechecks its own predicate.
        changed_.notify_all();
        // Returns at once when hold is false. The deadline keeps a test that fails before
        // release() from blocking the host's threads forever.
        changed_.wait_until(lock, win32::clock::deadline_after(static_cast<DWORD>(kWait)), [&] { return !hold; });
        if (result) {
            result->vt = VT_I4;
            result->lVal = outcome;
        }
        return S_OK;
    }
    // Waits for the total number of entries since the sink was made, not for the number of callers
    // now inside. False means that the deadline passed first.
    bool await_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, win32::clock::deadline_after(static_cast<DWORD>(kWait)),
                                   [&] { return entered_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold = false;
        changed_.notify_all();
    }

private:
    void* query(REFIID riid) override {
        // The event interface is a dispinterface, called entirely through IDispatch, so both ids
        // can return the same pointer.
        return riid == IID_IDispatch || riid == DIID__ISampleSwitchEvents ? static_cast<IDispatch*>(this) : nullptr;
    }
    std::mutex mutex_;
    win32::clock::Condition changed_;
    int entered_ = 0;
};

// Connects `sink` to the sample service's events; the cookie.
DWORD connect(ISampleSwitch* sw, IDispatch* sink) {
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    EXPECT_EQ(sw->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID__ISampleSwitchEvents, &point), S_OK);
    // The caller keeps its own reference to the sink and still has to release it.
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
    point->Release();
    container->Release();
    return cookie;
}

// A sink's refusal is neither a bad argument nor a refused value, so it comes out as the general
// 501, with the HRESULT in the text for diagnosis.
TEST_F(HostTest, OtherFailuresAnswer501WithTheHresult) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const std::string& id = sample.id;
    ISampleSwitch* sw = sample.sw;
    auto* sink = new SwitchSink;
    sink->outcome = E_ACCESSDENIED;  // the host's sink refuses the request
    connect(sw, sink);
    cp::Connection c;
    const cp::CallResult r = cp::invoke(c, service(id), "SetTarget", {{"NewTarget", "1"}}, kWait);
    EXPECT_EQ(r.error_code, 501);
    EXPECT_NE(r.error_text.find("0x80070005"), std::string::npos) << r.error_text;
    sink->Release();
}

TEST_F(HostTest, AFullWorkQueueAnswers501) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const std::string& id = sample.id;
    ISampleSwitch* sw = sample.sw;
    const cp::ServiceInfo s = service(id);
    auto* sink = new SwitchSink;
    sink->hold = true;
    connect(sw, sink);

    // Four actions hold the four workers inside the event sink; each changes the status. No one
    // subscribes yet: a change's read for a subscriber would keep a worker busy for a moment,
    // and an action that found every worker busy then would get a fifth, free one.
    std::vector<std::thread> callers;
    // Sized up front so that each thread writes its own element and the vector never reallocates
    // under them.
    std::vector<cp::CallResult> results(4);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop moves on while the thread is still
        // running.
        callers.emplace_back([&, i] {
            cp::Connection c;
            results[i] = cp::invoke(c, s, "SetTarget", {{"NewTarget", i % 2 ? "0" : "1"}}, kWait);
        });
        // Waiting for each action to get inside before starting the next keeps the order 1, 0, 1,
        // 0, so every one is a real change and reaches the sink.
        ASSERT_TRUE(sink->await_entered(i + 1));
    }
    cp::EventListener listener;
    ASSERT_EQ(cp::subscribe(s, listener.callback_url(), 600, kWait).status, 200);
    // Host-side changes queue one read each for the subscriber, more than the queue holds.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(sw->SetTargetInt(i % 2), S_OK);
    cp::Connection c;
    // The workers are all held and the queue is full, so the host must answer at once that it is
    // busy instead of leaving the request to wait.
    const cp::CallResult busy = cp::invoke(c, s, "GetStatus", {}, kWait);
    EXPECT_EQ(busy.error_code, 501);
    EXPECT_NE(busy.error_text.find("busy"), std::string::npos) << busy.error_text;
    // Must come before the joins, as the callers cannot finish while the sink holds their actions.
    sink->release();
    for (auto& t : callers) t.join();
    // The held actions had been accepted before the queue filled, so they must still succeed.
    for (const cp::CallResult& r : results) EXPECT_TRUE(r.ok) << r.error_text;
    EXPECT_TRUE(cp::invoke(c, s, "GetStatus", {}, kWait).ok);  // served again
    sink->Release();
}

// The counterpart to the full queue: here nothing is queued, so waiting workers alone must not
// stop the host from serving another request.
TEST_F(HostTest, AControlRequestIsServedWhileEveryWorkerWaitsInAService) {
    const HostedSample sample(*this);
    ASSERT_NE(sample.sw, nullptr);
    const cp::ServiceInfo s = service(sample.id);
    auto* sink = new SwitchSink;
    sink->hold = true;
    connect(sample.sw, sink);
    // Actions that wait inside the service, one more than the host starts workers with.
    std::vector<std::thread> callers;
    std::vector<cp::CallResult> results(5);
    for (int i = 0; i < 5; ++i) {
        callers.emplace_back([&, i] {
            cp::Connection c;
            results[i] = cp::invoke(c, s, "SetTarget", {{"NewTarget", i % 2 ? "0" : "1"}}, kWait);
        });
        // For the fifth action, getting inside the sink proves that the host added a worker, since
        // the first four are all still held.
        ASSERT_TRUE(sink->await_entered(i + 1)) << "action " << i << " waits for a worker";
    }
    cp::Connection c;
    // A sixth request, made with five actions still waiting, must be answered before release() is
    // called.
    const cp::CallResult status = cp::invoke(c, s, "GetStatus", {}, kWait);
    EXPECT_TRUE(status.ok) << status.error_text;
    sink->release();
    for (auto& t : callers) t.join();
    for (const cp::CallResult& r : results) EXPECT_TRUE(r.ok) << r.error_text;
    sink->Release();
}

}  // namespace
}  // namespace upnp_test
