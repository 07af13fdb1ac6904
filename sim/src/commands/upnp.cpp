// soundry-sim upnp: the device host's settings, a control point, and a host for one device.
#include <objbase.h>
#include <windows.h>

#include <signal.h>

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "sim/command.h"
#include "sim/hresult.h"
#include "upnp/control_point.h"
#include "upnp/upnp.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace {

namespace up = soundry::upnp;
namespace cp = soundry::upnp::client;

// Printed to the error stream by usage() on a malformed command line. kUpnpHelp opens with the
// same synopsis, so a changed option has to be edited in both strings.
constexpr const char* kUpnpUsage =
    "usage: soundry-sim upnp config [--listen ADDR] [--ssdp-port N] [--http-port N]\n"
    "       soundry-sim upnp discover [--target ST] [--unicast HOST:PORT] [--timeout MS]\n"
    "       soundry-sim upnp invoke LOCATION SERVICEID ACTION [NAME=VALUE...]\n"
    "       soundry-sim upnp query LOCATION SERVICEID VARIABLE\n"
    "       soundry-sim upnp watch LOCATION SERVICEID [--count N] [--timeout MS]\n"
    "       soundry-sim upnp host --clsid CLSID --desc FILE --resources DIR [--lifetime S] [--log-events]\n";

constexpr const char* kUpnpHelp =
    "usage: soundry-sim upnp config [--listen ADDR] [--ssdp-port N] [--http-port N]\n"
    "       soundry-sim upnp discover [--target ST] [--unicast HOST:PORT] [--timeout MS]\n"
    "       soundry-sim upnp invoke LOCATION SERVICEID ACTION [NAME=VALUE...]\n"
    "       soundry-sim upnp query LOCATION SERVICEID VARIABLE\n"
    "       soundry-sim upnp watch LOCATION SERVICEID [--count N] [--timeout MS]\n"
    "       soundry-sim upnp host --clsid CLSID --desc FILE --resources DIR [--lifetime S] [--log-events]\n"
    "\n"
    "config     prints the device host's settings (ListenAddress, SsdpPort, HttpPort), or\n"
    "           changes those named; a port of 0 is a free port chosen when the host starts.\n"
    "discover   sends an M-SEARCH (default target upnp:rootdevice; multicast to the SsdpPort of\n"
    "           the settings, or unicast to HOST:PORT) and prints LOCATION<TAB>USN per answer\n"
    "           that arrives within the timeout (default 3000 ms); exits 1 when none came.\n"
    "invoke     calls a SOAP action of the service (its whole serviceId or the part after\n"
    "           \":serviceId:\") and prints NAME=VALUE per out-argument; a refusal prints\n"
    "           \"UPnPError CODE TEXT\" and exits 3.\n"
    "query      reads a state variable (QueryStateVariable) and prints NAME=VALUE.\n"
    "watch      subscribes with a listener of its own and prints \"SEQ n\" and NAME=VALUE per\n"
    "           event, until N events came (exit 1 when the timeout ends the watch first).\n"
    "host       creates the device object of CLSID, registers it with the description FILE and\n"
    "           the resource folder DIR (lifetime default 1800 s), prints \"ssdp PORT\" and\n"
    "           LOCATION<TAB>USN, and serves until SIGTERM; --log-events prints every COM event\n"
    "           of the services as one line \"eventName(args)\".\n";

// Exit code for a call that the device itself answered with a UPnP error. It differs from 1, so
// that a script can tell a refusal from a failed connection or an unknown service.
constexpr int kRefused = 3;

// The value after an option, advancing `i`.
std::optional<std::string> value_of(const sim::Arguments& args, std::size_t& i) {
    // With nothing after the option, `i` stays put and the caller prints the usage. The next
    // argument is taken as it is, even if it begins with "--": in "--desc --resources", the text
    // "--resources" becomes the value of --desc.
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

// Parses the whole text as a decimal number of at most `max`. from_chars takes no leading blank or
// plus sign, and no minus sign for an unsigned T. The `end` test refuses trailing characters, so
// "80x" yields nothing although 80 was read, and "70000" fails against a max of 65535.
template <class T>
std::optional<T> number(const std::string& text, T max) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

// Returns the exit code as well as printing, so that a parser can leave with `return usage(err)`.
int usage(std::ostream& err) {
    err << kUpnpUsage;
    return sim::kUsageError;
}

// Works on a copy of the settings: options change `s` alone, and the store is written once after
// the loop. An error in a later option therefore leaves the stored settings as they were, even
// when earlier options were good. Without options nothing is written and the current values are
// printed.
int run_config(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    up::Settings s = up::read_settings();
    bool changed = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // `a` is bound before value_of moves `i`, so it still names the option while `v` holds its
        // value. Each option here takes a value, which is why the lookup can come before the name
        // is checked.
        const auto v = value_of(args, i);
        if (!v) return usage(err);
        if (a == "--listen") {
            unsigned parts = 0, value = 0;
            for (const char c : *v + ".") {
                if (c == '.') {
                    ++parts;
                    // The limit is tested after each digit, so `value` cannot grow far enough to
                    // overflow. For "256" it goes 2, 25, 256 and fails on the last digit.
                    value = 0;
                } else if (c >= '0' && c <= '9' && (value = value * 10 + (c - '0')) <= 255) {
                } else {
                    // An impossible count, which makes the test after the loop fail whatever was
                    // counted before.
                    parts = 99;
                    break;
                }
            }
            // The count has to be tested first: an empty text counts one part and stops there, so
            // front() is not called on an empty string.
            if (parts != 4 || v->find("..") != std::string::npos || v->front() == '.') {
                err << "not an IPv4 address: " << *v << '\n';
                return 1;
            }
            s.listen_address = *v;
        } else if (a == "--ssdp-port" || a == "--http-port") {
            // Zero passes here, unlike in run_discover, because as a setting it asks for a free
            // port at host start.
            const auto port = number<unsigned>(*v, 65535);
            if (!port) {
                err << "not a port: " << *v << '\n';
                return 1;
            }
            (a == "--ssdp-port" ? s.ssdp_port : s.http_port) = static_cast<std::uint16_t>(*port);
        } else {
            return usage(err);
        }
        changed = true;
    }
    if (changed && !up::write_settings(s)) {
        err << "the settings cannot be written\n";
        return 1;
    }
    out << "ListenAddress " << s.listen_address << "\nSsdpPort " << s.ssdp_port << "\nHttpPort " << s.http_port
        << '\n';
    return 0;
}

// Starts from the host's stored settings, so that a search without options goes out on the same
// interface and SSDP port as the host uses. Options then override the search alone; nothing is
// written back.
int run_discover(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    const up::Settings settings = up::read_settings();
    cp::SearchOptions o;
    o.interface_address = settings.listen_address;
    // A stored 0 means a port picked when the host starts, which is no port a search can be sent
    // to, so the default port stands in for it.
    o.multicast_port = settings.ssdp_port ? settings.ssdp_port : up::kDefaultSsdpPort;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto v = value_of(args, i);
        if (!v) return usage(err);
        if (a == "--target") {
            o.target = *v;
        } else if (a == "--unicast") {
            // Splits at the last colon, so the port is what follows it and earlier colons stay in
            // the host part. Without a colon there is no port and the usage is printed.
            const auto colon = v->rfind(':');
            const auto port = colon == std::string::npos ? std::nullopt : number<unsigned>(v->substr(colon + 1), 65535);
            if (!port || *port == 0) return usage(err);
            o.unicast = std::make_pair(v->substr(0, colon), static_cast<std::uint16_t>(*port));
        } else if (a == "--timeout") {
            const auto ms = number<int>(*v, 600000);
            if (!ms) return usage(err);
            o.timeout_ms = *ms;
        } else {
            return usage(err);
        }
    }
    // The target becomes a header value in the M-SEARCH text, where a line break would end the
    // header early.
    if (o.target.empty() || o.target.find_first_of("\r\n") != std::string::npos) return usage(err);
    // Answers are printed from the callback and flushed one by one; the returned collection only
    // decides the exit code.
    const auto found = cp::discover(o, [&](const cp::Found& f) { out << f.location << '\t' << f.usn << std::endl; });
    return found.empty() ? 1 : 0;
}

// The service of LOCATION named by SERVICEID, or null with a message.
std::optional<cp::ServiceInfo> service_of(const std::string& location, const std::string& id, std::ostream& err) {
    std::string error;
    const auto list = cp::services(location, &error);
    if (!list) {
        err << error << '\n';
        return std::nullopt;
    }
    const cp::ServiceInfo* s = cp::find_service(*list, id);
    if (!s) {
        err << "no service " << id << " at " << location << '\n';
        return std::nullopt;
    }
    // Returned by value, because the list that was searched ends with this function.
    return *s;
}

// Maps the three outcomes of a call to exit codes: success gives 0, a UPnP error gives kRefused,
// and a failure without an error code gives 1. The UPnP error goes to `out` because it is the
// device's answer, while the last kind goes to `err`.
int print_result(const cp::CallResult& r, std::ostream& out, std::ostream& err) {
    if (r.ok) {
        for (const auto& [n, v] : r.out) out << n << '=' << v << '\n';
        return 0;
    }
    if (r.error_code) {
        out << "UPnPError " << r.error_code << ' ' << r.error_text << '\n';
        return kRefused;
    }
    err << r.error_text << '\n';
    return 1;
}

// args[0] is the word "invoke", followed by location, service and action, so the arguments of the
// action begin at index 4. They are all parsed before service_of is called, so a malformed pair
// ends the command before the location is looked up.
int run_invoke(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 4) return usage(err);
    cp::NamedValues in;
    for (std::size_t i = 4; i < args.size(); ++i) {
        // Splits at the first '=', so a value may contain more of them or be empty: "A=b=c" gives
        // A the value "b=c". An empty name is refused.
        const auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) return usage(err);
        in.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    const auto service = service_of(args[1], args[2], err);
    if (!service) return 1;
    cp::Connection c;
    return print_result(cp::invoke(c, *service, args[3], in), out, err);
}

int run_query(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 4) return usage(err);
    const auto service = service_of(args[1], args[2], err);
    if (!service) return 1;
    cp::Connection c;
    return print_result(cp::query(c, *service, args[3]), out, err);
}

// Prints events until the count is reached or the timeout runs out. With neither option the loop
// has no end of its own and runs until the process is stopped. A count of 0 subscribes, skips the
// loop and unsubscribes.
int run_watch(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 3) return usage(err);
    std::optional<unsigned> count;
    std::optional<int> timeout;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto v = value_of(args, i);
        if (!v) return usage(err);
        if (a == "--count") count = number<unsigned>(*v, 1000000);
        else if (a == "--timeout") timeout = number<int>(*v, 86400000);
        else return usage(err);
        if ((a == "--count" && !count) || (a == "--timeout" && !timeout)) return usage(err);
    }
    const auto service = service_of(args[1], args[2], err);
    if (!service) return 1;
    // The listener takes the address the host is reached at, so that events come back to it.
    cp::EventListener listener(service->event.host);
    if (!listener.listening()) {
        err << "cannot listen on " << service->event.host << '\n';
        return 1;
    }
    constexpr int kSeconds = 1800;
    // The listener has to be listening before this call, since its callback URL is part of the
    // subscription.
    const cp::Subscription sub = cp::subscribe(*service, listener.callback_url(), kSeconds);
    if (sub.status != 200) {
        err << "the subscription was refused (HTTP " << sub.status << ")\n";
        return 1;
    }
    const DWORD start = GetTickCount();
    DWORD renewed = start;
    unsigned seen = 0;
    int result = 0;
    while (!count || seen < *count) {
        const DWORD now = GetTickCount();
        // A quiet wait is cut at a minute, so that the renewal test below is reached regularly
        // even when no event comes.
        int wait = 60000;
        if (timeout) {
            // The unsigned subtraction stays right when GetTickCount wraps around to 0. The
            // timeout is at most 86400000 ms, which fits an int.
            const int left = *timeout - static_cast<int>(now - start);
            if (left <= 0) {
                // Running out of time is a failure only if a number of events was asked for;
                // otherwise the timeout is the normal end of the watch.
                result = count ? 1 : 0;
                break;
            }
            wait = std::min(wait, left);
        }
        // Renews at half the requested lifetime: 1800 / 2 * 1000 is 900000 ms, or 15 minutes. That
        // leaves the other half as a margin before the subscription would expire.
        if (now - renewed > static_cast<DWORD>(kSeconds / 2) * 1000) {
            cp::renew(*service, sub.sid, kSeconds);
            renewed = now;
        }
        const auto e = listener.next(wait);
        // Nothing arrived, or the event belongs to another subscription. Neither counts as seen,
        // and the loop goes back to check the time left.
        if (!e || e->sid != sub.sid) continue;
        out << "SEQ " << e->seq << '\n';
        for (const auto& [n, v] : e->values) out << n << '=' << v << '\n';
        out << std::flush;
        ++seen;
    }
    cp::unsubscribe(*service, sub.sid);
    return result;
}

// Reads everything from the command line and the files first, then blocks the signals, creates the
// COM objects, registers the device and waits. From CoInitializeEx on there is no early return:
// each failure falls through to the common cleanup, with `code` still 1.
int run_host(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    std::optional<GUID> clsid;
    std::string desc_path, resources;
    LONG lifetime = 1800;
    bool log_events = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Handled before value_of because this option has no value; otherwise it would swallow the
        // next argument.
        if (a == "--log-events") {
            log_events = true;
            continue;
        }
        const auto v = value_of(args, i);
        if (!v) return usage(err);
        // A text that is no GUID leaves `clsid` empty, which the check after the loop treats like
        // a missing option.
        if (a == "--clsid") clsid = win32::guid_from_utf8(*v, true);
        else if (a == "--desc") desc_path = *v;
        else if (a == "--resources") resources = *v;
        else if (a == "--lifetime") {
            const auto s = number<unsigned>(*v, 86400);
            if (!s) return usage(err);
            lifetime = static_cast<LONG>(*s);
        } else return usage(err);
    }
    if (!clsid || desc_path.empty() || resources.empty()) return usage(err);
    std::ifstream file(desc_path, std::ios::binary);
    std::string description((std::istreambuf_iterator<char>(file)), {});
    // The iterators read the stream buffer directly and leave the stream's own state alone, so
    // what shows here is a failed open.
    if (!file && !file.eof()) {
        err << desc_path << ": cannot be read\n";
        return 1;
    }
    // The registrar may run as a local server in another process, whose working directory need not
    // be this one, so a relative folder is made absolute. Paths with a leading slash or a colon,
    // such as a drive letter, are passed as given.
    if (resources.front() != '/' && resources.find(':') == std::string::npos)
        resources = std::filesystem::absolute(resources).string();

    // SIGTERM and SIGINT are waited for, not delivered.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Has to come before COM is started: threads created later inherit this mask, and sigwait
    // below needs the signals blocked. With one thread left unblocked, a signal could end the
    // process there and skip the unregistering.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = 1;
    IUnknown* device = nullptr;
    IUPnPRegistrar* registrar = nullptr;
    BSTR id = nullptr;
    HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&device));
    if (FAILED(hr)) {
        err << "the device object cannot be created: " << sim::hresult_text(hr) << '\n';
    } else if (FAILED(hr = CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                            IID_IUPnPRegistrar, reinterpret_cast<void**>(&registrar)))) {
        err << "the registrar cannot be created: " << sim::hresult_text(hr) << '\n';
    } else {
        const std::u16string wide_desc = win32::utf8_to_utf16(description);
        const std::u16string wide_res = win32::utf8_to_utf16(resources);
        BSTR b_desc = SysAllocString(wide_desc.c_str()), b_res = SysAllocString(wide_res.c_str()),
             b_init = SysAllocString(u"");
        hr = registrar->RegisterRunningDevice(b_desc, device, b_init, b_res, lifetime, &id);
        SysFreeString(b_desc);
        SysFreeString(b_res);
        SysFreeString(b_init);
        if (FAILED(hr)) err << "the device cannot be registered: " << sim::hresult_text(hr) << '\n';
    }
    // After a failure in any step above, `hr` still holds the error, so this block runs only for a
    // registered device.
    if (SUCCEEDED(hr) && id) {
        // Declared inside this block so that it is destroyed before the registrar and the device
        // are released and COM is shut down.
        up::EventLog log;
        if (log_events)
            log.attach(registrar, device, id, description, [&](const std::string& line) { out << line << std::endl; });
        // The endpoints are read after registration for the line printed below. If the interface
        // is not offered, the address stays null and is printed as empty, with both ports 0.
        IUPnPHostEndpoints* endpoints = nullptr;
        BSTR address = nullptr;
        USHORT ssdp = 0, http = 0;
        if (SUCCEEDED(registrar->QueryInterface(IID_IUPnPHostEndpoints, reinterpret_cast<void**>(&endpoints)))) {
            endpoints->GetEndpoints(&address, &ssdp, &http);
            endpoints->Release();
        }
        // Drops the first and the last character of the id, so that "{ab}" becomes "ab", the form
        // used in both the URL and the USN.
        const std::string key = win32::utf16_to_utf8(std::u16string_view(id + 1, SysStringLen(id) - 2));
        out << "ssdp " << ssdp << '\n'
            << "http://" << win32::utf16_to_utf8(address ? address : u"") << ':' << http << "/upnp/" << key
            << "/description.xml\tuuid:" << key << "::upnp:rootdevice" << std::endl;
        SysFreeString(address);
        int signal = 0;
        // Holds this thread until SIGTERM or SIGINT arrives; the device is served by other threads
        // meanwhile.
        sigwait(&stop, &signal);
        registrar->UnregisterDevice(id, TRUE);
        code = 0;
    }
    // Reached on success and failure alike. SysFreeString accepts null, the interface pointers are
    // tested, and both releases have to come before CoUninitialize.
    SysFreeString(id);
    if (registrar) registrar->Release();
    if (device) device->Release();
    CoUninitialize();
    return code;
}

// Passes the arguments on whole, so args[0] is still the subcommand's name in each run_ function
// and their own arguments start at index 1.
int run_upnp(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err);
    const std::string& what = args[0];
    if (what == "config") return run_config(args, out, err);
    if (what == "discover") return run_discover(args, out, err);
    if (what == "invoke") return run_invoke(args, out, err);
    if (what == "query") return run_query(args, out, err);
    if (what == "watch") return run_watch(args, out, err);
    if (what == "host") return run_host(args, out, err);
    return usage(err);
}

}  // namespace

SOUNDRY_SIM_COMMAND(upnp, {"upnp", "UPnP device host settings, control point and device host", kUpnpHelp, &run_upnp});
