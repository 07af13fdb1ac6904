/*
 * Runs a UPnP device host: it announces registered devices over SSDP, serves their descriptions
 * over HTTP, turns SOAP control requests into IDispatch calls and sends state changes to
 * subscribers. One network thread runs all socket work on io_, while Workers threads make the
 * calls that requests and events need and post their results back. The devices map and what hangs
 * from it are shared under Host::lock_, which is not held while a service is called. A process has
 * one host, counted by its users: acquire_host starts it and the last release_host deletes it.
 */
#include "host.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "com/oleauto.h"
#include "model.h"
#include "net.h"
#include "soap.h"
#include "ssdp.h"
#include "win32/clock.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace soundry::upnp {
// The host's parts (named, as the host class holds them).
namespace hosting {

using namespace net;
using namespace std::chrono_literals;

// The platform's clock (virtual in tests) behind every deadline of the host.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(win32::clock::monotonic()); }
};

// A virtual clock wakes nobody when a test moves it on: under one, the network thread looks at
// the time again every few milliseconds while a deadline is pending.
struct ClockWaitTraits {
    // Under a virtual clock a 30 s deadline is waited for in steps of at most 5 ms of real time,
    // and the timer compares Clock::now() with its expiry after each step. Otherwise the full
    // duration is waited.
    static Clock::duration to_wait_duration(const Clock::duration& d) {
        return win32::clock::is_virtual() ? std::min<Clock::duration>(d, 5ms) : d;
    }
    static Clock::duration to_wait_duration(const Clock::time_point& t) { return to_wait_duration(t - Clock::now()); }
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

constexpr std::size_t kMaxPendingSearchAnswers = 64;
constexpr std::size_t kMaxConnections = 32;
// With 32 slots in all, at least four peers must fill their share before the whole table is taken.
constexpr std::size_t kMaxConnectionsPerPeer = 8;
constexpr auto kIdleTimeout = 30s;     // for the next request, and for a response to be taken
constexpr auto kRequestDeadline = 5s;  // from a request's first byte to its last
constexpr std::size_t kWorkers = 4;
// Each connection has at most one control request in flight, so control requests never wait
// for each other.
constexpr std::size_t kMaxWorkers = kWorkers + kMaxConnections;
constexpr std::size_t kWorkQueue = 64;
constexpr std::size_t kMaxSubscriptions = 16;
constexpr std::size_t kMaxQueuedEvents = 32;
// Counts refused queue entries as well as failed deliveries, see Subscription::failures.
constexpr int kMaxDeliveryFailures = 3;
// A subscriber that asks for less gets this anyway, and the granted time is told to it in the
// TIMEOUT header.
constexpr int kMinSubscriptionSeconds = 300;
constexpr int kMaxSubscriptionSeconds = 1800;
constexpr auto kDeliveryTimeout = 5s;
constexpr const char* kServerHeader = "Linux/6 UPnP/1.0 Soundry-UPnP-Host/1.0";

void trace(const std::string& text) { OutputDebugStringA(("upnphost: " + text + "\n").c_str()); }

// A COM reference.
template <class T>
class Ref {
public:
    Ref() = default;
    // With add false the pointer's existing reference is taken over, as for an object fresh from
    // new. With add true the Ref takes one more.
    explicit Ref(T* p, bool add = true) : p_(p) {
        if (p_ && add) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    // The parameter is a copy, so after the swap the old pointer is released when it goes out of
    // scope. Assigning a Ref to itself therefore never drops the last reference too early.
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For calls that store an already counted pointer. What was held is released first, since the
    // callee overwrites the pointer without looking at it.
    T** out() {
        *this = Ref();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// Owns the variants it holds.
struct Variants {
    std::vector<VARIANT> items;
    explicit Variants(std::size_t n = 0) : items(n) {
        for (auto& v : items) VariantInit(&v);
    }
    // A copy would hold the same BSTRs and interface pointers and clear them a second time.
    Variants(const Variants&) = delete;
    Variants& operator=(const Variants&) = delete;
    ~Variants() {
        for (auto& v : items) VariantClear(&v);
    }
};

// A known code gives its name and number, as in "E_INVALIDARG (0x80070057)", and an unknown one
// the number alone.
std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    const char* name = soundry::com::hresult_name(hr);
    return name ? std::string(name) + " (" + code + ")" : std::string(code);
}

// Returns 38 characters with the braces, so callers take substr(1, 36) for the bare GUID. The
// generator is shared by all threads and has no locking of its own, hence the static mutex.
std::string new_guid_text() {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    GUID g;
    {
        std::lock_guard hold(lock);
        const std::uint64_t a = random(), b = random();
        std::memcpy(&g, &a, 8);
        std::memcpy(reinterpret_cast<char*>(&g) + 8, &b, 8);
    }
    // Keeps 12 random bits and sets the top four to the version: 0xABCD becomes 0x4BCD. The next
    // line fixes the top two bits of Data4[0] in the same way, so 0xFF becomes 0xBF.
    g.Data3 = static_cast<unsigned short>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
    g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3F) | 0x80);
    return win32::guid_to_utf8(g);  // braced
}

// --- Addresses -----------------------------------------------------------------------------

struct LocalAddress {
    asio::ip::address_v4 address;
    asio::ip::address_v4 mask;
};

std::vector<LocalAddress> local_addresses() {
    std::vector<LocalAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces can be listed with no address at all, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        // A missing netmask counts as all ones, which makes the subnet the address itself. Both
        // values are turned to host byte order because address_v4 takes its integer that way.
        out.push_back({asio::ip::address_v4(ntohl(a->sin_addr.s_addr)),
                       asio::ip::address_v4(m ? ntohl(m->sin_addr.s_addr) : 0xFFFFFFFFu)});
    }
    freeifaddrs(list);
    return out;
}

// The listen address the settings name when it is an address of this machine, else loopback.
LocalAddress choose_listen_address(const std::string& wanted) {
    const LocalAddress loopback{asio::ip::address_v4::loopback(), asio::ip::address_v4(0xFF000000u)};
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(wanted, ec);
    // Text that does not parse, an empty setting included, ends here too. The unspecified address
    // is refused because the host puts its listen address into the URLs it hands out.
    if (ec || address.is_unspecified() || address.is_multicast()) return loopback;
    for (const LocalAddress& local : local_addresses())
        if (local.address == address) return local;
    return loopback;
}

// --- Workers -------------------------------------------------------------------------------

// Threads in the multithreaded apartment calling the hosted services, fed by a bounded queue:
// the network thread never waits for a service. Four serve everything; a control request that
// finds them all busy gets one more (up to kMaxWorkers), so that a service that takes its time
// answering one client holds up no other.
class Workers {
public:
    Workers() {
        // Held while the first threads are added, so a thread that starts early waits in run()
        // until the vector is complete.
        std::lock_guard hold(lock_);
        for (std::size_t i = 0; i < kWorkers; ++i) add_thread();
    }
    ~Workers() { stop(); }
    // Lets the queued jobs finish and the threads end; submit refuses from then on.
    void stop() {
        {
            std::lock_guard hold(lock_);
            // Only the first caller joins. A later call, such as the destructor's after Host has
            // stopped the workers, returns at once. A job must not call this, as its thread would
            // then join itself.
            if (stop_) return;
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();  // no thread is added once stop_ is set
    }
    // False when the queue is full.
    bool submit(std::function<void()> job, bool may_grow = false) {
        {
            std::lock_guard hold(lock_);
            // A refused job is destroyed without running, so a caller that owes someone an answer
            // must give it itself.
            if (stop_ || jobs_.size() >= kWorkQueue) return false;
            jobs_.push_back(std::move(job));
            // More jobs wait than threads are free (running no job): one more thread.
            if (may_grow && jobs_.size() > threads_.size() - running_ && threads_.size() < kMaxWorkers) add_thread();
        }
        // One thread is enough for one job, and a thread just added finds the job through the
        // wait's predicate even if it misses this call.
        wake_.notify_one();
        return true;
    }

private:
    void add_thread() { threads_.emplace_back([this] { run(); }); }

    void run() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [&] { return stop_ || !jobs_.empty(); });
                // An empty queue after the wait means stop_ is set. Testing the queue rather than
                // stop_ lets jobs queued before the stop still run.
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++running_;
            }
            job();
            job = nullptr;  // what it holds goes before it counts as done
            std::lock_guard hold(lock_);
            --running_;
        }
        CoUninitialize();
    }

    std::mutex lock_;
    std::condition_variable wake_;  // never a timed wait: no clock governs it
    std::deque<std::function<void()>> jobs_;
    // Never above threads_.size(), so the subtraction in submit cannot wrap. With 4 threads and 4
    // running, one waiting job is more than 0 free threads and adds a fifth.
    std::size_t running_ = 0;  // threads inside a job
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// --- Devices and services -------------------------------------------------------------------

struct Subscription {
    std::string sid;
    asio::ip::address_v4 address;
    std::uint16_t port = 0;
    std::string path;
    // Nothing fires when this passes. Expired entries are erased at the next SUBSCRIBE to the
    // service or when a state change is handed out.
    Clock::time_point expires;
    // Starts at 0 and goes on to 1 after 0xFFFFFFFF, so 0 is used once in a subscription's life.
    std::uint32_t next_seq = 0;
    // Failures since the last successful delivery: an event refused by a full queue and a failed
    // NOTIFY both add one, and a 200 answer sets it back to 0.
    int failures = 0;
    bool ready = false;    // the SUBSCRIBE answer went out
    bool sending = false;  // a NOTIFY is on its way
    // The front entry stays while its NOTIFY is on its way and is removed when that ends, so it
    // counts towards kMaxQueuedEvents.
    std::deque<std::pair<std::uint32_t, std::string>> queue;  // SEQ, body
};

struct Method {
    std::vector<VARTYPE> in;   // declared types of the in-parameters, in order
    // An in/out parameter is listed here only, because read_type_info tests the out flag first.
    std::vector<VARTYPE> out;  // and of the out-parameters (the retval last)
    bool retval = false;
};

struct Service {
    // Position in Device::services, counted across all embedded devices. It is also the N in the
    // service's URLs, so the two must stay the same.
    std::size_t index = 0;
    std::string type;
    std::string id;
    Scpd scpd;
    std::string scpd_text;
    // Jobs copy this reference under the lock, so a call in progress keeps the service object even
    // when undo empties this field meanwhile.
    Ref<IDispatch> dispatch;
    Ref<IUPnPEventSource> source;
    Ref<IUnknown> sink;
    // Tells undo whether there is an Advise to take back when registration stops halfway.
    bool advised = false;
    std::map<std::string, Method> methods;   // by action name, from the type information
    // Keyed by the DISPID a service reports in OnStateChanged, with the name that goes into the
    // NOTIFY body.
    std::map<DISPID, std::string> evented;    // evented state variables with a property get
    std::map<std::string, std::shared_ptr<Subscription>> subscriptions;  // by SID
};

struct Device {
    std::string identifier;  // "{GUID}"
    std::string key;         // GUID, the path segment of its URLs
    // Seconds, sent as max-age. Half of it is the time between renewals.
    LONG lifetime = 1800;
    Description description;
    std::string document;    // the description as served
    std::vector<std::unique_ptr<Service>> services;
    Ref<IUPnPDeviceControl> control;
    // False while the device is being set up and again once it is unregistered. find_device passes
    // over such devices, so requests get 404 although the entry is in the map.
    bool active = false;
    // Runs on real time and not on Clock, so moving a virtual clock does not bring a renewal
    // forward.
    std::unique_ptr<asio::steady_timer> renewal;
};

// Looks through one pointer level: an out-parameter declared as BSTR* is VT_PTR to VT_BSTR and
// gives VT_BSTR, the type of the storage a call needs.
VARTYPE declared_type(const ELEMDESC& e) {
    const TYPEDESC& t = e.tdesc.vt == VT_PTR && e.tdesc.lptdesc ? *e.tdesc.lptdesc : e.tdesc;
    return static_cast<VARTYPE>(t.vt & ~VT_BYREF);
}

// The service's methods and property gets by name, from its type information.
void read_type_info(IDispatch* dispatch, std::map<std::string, Method>& methods, std::map<std::string, DISPID>& gets) {
    Ref<ITypeInfo> info;
    // On failure the maps stay empty. Control requests for the service are then answered with 401,
    // as no method is found.
    if (FAILED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.out())) || !info) return;
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return;
    const WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        BSTR name = nullptr;
        UINT names = 0;
        if (SUCCEEDED(info->GetNames(f->memid, &name, 1, &names)) && names == 1) {
            const std::string n = utf8_of(name);
            if (f->invkind == INVOKE_FUNC) {
                Method m;
                for (SHORT p = 0; p < f->cParams; ++p) {
                    const ELEMDESC& e = f->lprgelemdescParam[p];
                    const USHORT flags = e.paramdesc.wParamFlags;
                    // Splits parameters by the out flag and keeps their order within each group.
                    // handle_control relies on that order when it lays out the arguments.
                    if (flags & PARAMFLAG_FOUT) {
                        m.out.push_back(declared_type(e));
                        if (flags & PARAMFLAG_FRETVAL) m.retval = true;
                    } else {
                        m.in.push_back(declared_type(e));
                    }
                }
                // emplace keeps the first entry when a name comes up again.
                methods.emplace(n, std::move(m));
            } else if (f->invkind == INVOKE_PROPERTYGET) {
                gets.emplace(n, f->memid);
            }
        }
        SysFreeString(name);
        info->ReleaseFuncDesc(f);
    }
}

// Reads a property by DISPID; nullopt when it fails.
std::optional<std::string> read_property(IDispatch* dispatch, DISPID id) {
    // A property get takes no arguments, so the parameter block is empty. The result is owned by
    // Variants and cleared on each way out.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variants result(1);
    if (FAILED(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result.items[0],
                                nullptr, nullptr)))
        return std::nullopt;
    return value_to_text(result.items[0]);
}

std::optional<std::filesystem::path> host_folder(const std::string& folder) {
    // A path that starts with '/' is used as it stands, and other text is converted as a Windows
    // path.
    if (folder.empty()) return std::nullopt;
    if (folder.front() == '/') return std::filesystem::path(folder);
    return win32::to_host_path(win32::utf8_to_utf16(folder));
}

// The SCPD that `url` names inside `folder`; false when it lies outside, is missing or too big.
bool load_scpd(const std::filesystem::path& folder, std::string url, std::string& text, std::string* error) {
    namespace fs = std::filesystem;
    // "/a\b.xml?x" becomes "a/b.xml". Leading slashes must go, because joining a folder with an
    // absolute path yields that path alone and loses the folder.
    if (const auto q = url.find_first_of("?#"); q != std::string::npos) url.resize(q);
    while (!url.empty() && (url.front() == '/' || url.front() == '\\')) url.erase(0, 1);
    std::replace(url.begin(), url.end(), '\\', '/');
    std::error_code ec;
    // Links and ".." are resolved in both paths before they are compared, so the test below is on
    // real locations and not on how the URL was spelled.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) {
        *error = "the resource folder does not exist";
        return false;
    }
    const fs::path file = fs::weakly_canonical(base / url, ec);
    // Compares whole path components: the file is inside when the walk reaches the end of base.
    // With base /res, the file /res2/x differs at the second component and is refused, which a
    // plain text prefix test would let through.
    const auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (ec || url.empty() || end != base.end() || file == base) {
        *error = "SCPD " + url + " lies outside the resource folder";
        return false;
    }
    const auto size = fs::file_size(file, ec);
    if (ec || !fs::is_regular_file(file, ec)) {
        *error = "SCPD " + url + " cannot be read";
        return false;
    }
    // Checked before the file is read into memory.
    if (size > kMaxDocument) {
        *error = "SCPD " + url + " is too large";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        *error = "SCPD " + url + " cannot be read";
        return false;
    }
    return true;
}

}  // namespace hosting

using namespace hosting;

// --- The host ---------------------------------------------------------------------------------

class Host {
public:
    Host(const LocalAddress& listen, const Settings& settings);
    ~Host();
    // Returns false with the reason when a socket cannot be set up. No thread has been started at
    // that point.
    bool start(std::string* error);

    // This and the next two run on the caller's thread and may call into the device, so they are
    // entered without lock_ held.
    HRESULT register_device(BSTR description, IUnknown* control, BSTR init, BSTR resources, LONG lifetime,
                            BSTR* identifier);
    HRESULT unique_name(BSTR identifier, BSTR template_udn, BSTR* udn);
    HRESULT unregister_device(BSTR identifier);
    // Comes in on whatever thread the service raises its event from, with g_lock held by the sink.
    void state_changed(const std::string& key, std::size_t service, std::vector<DISPID> ids);

    std::string address() const { return listen_.address.to_string(); }
    std::uint16_t ssdp_port() const { return ssdp_port_; }
    std::uint16_t http_port() const { return http_port_; }

private:
    class Session;
    friend class Session;
    class EventSink;

    // Network thread.
    void receive_ssdp(udp::socket& socket, std::shared_ptr<std::array<char, kMaxDatagram + 1>> buffer,
                      std::shared_ptr<udp::endpoint> sender, bool multicast);
    void on_datagram(std::string_view data, const udp::endpoint& sender, bool multicast);
    void answer_search(const std::string& st, const udp::endpoint& to);
    void send_notify(const Device& device, bool alive);
    void schedule_renewal(const std::shared_ptr<Device>& device);
    void accept();
    void admit(tcp::socket socket);
    bool in_subnet(const asio::ip::address& peer) const;
    std::string location(const Device& d) const;
    std::string base_url() const;

    using Response = http::response<http::string_body>;
    using Request = http::request<http::string_body>;
    using Reply = std::function<void(Response)>;
    // Each path through the handlers calls reply once, from the network thread or a worker. The
    // function given here only posts the write, so it may be called while lock_ is held.
    void handle(const Request& request, const asio::ip::address& peer, Reply reply);
    void handle_control(const std::shared_ptr<Device>& device, Service& service, const Request& request, Reply reply);
    void handle_subscribe(Device& device, Service& service, const Request& request, const asio::ip::address& peer,
                          Reply reply);
    void handle_unsubscribe(Service& service, const Request& request, Reply reply);
    void send_initial_event(const std::shared_ptr<Device>& device, Service& service, const std::string& sid);
    bool queue_event(const std::string& key, Service& service, const std::shared_ptr<Subscription>& sub,
                     const NamedValues& values);
    void deliver(const std::string& key, std::size_t service, std::shared_ptr<Subscription> sub);

    // Needs lock_ held. Returns null for a device that is listed but not active.
    std::shared_ptr<Device> find_device(std::string_view key);
    // Takes lock_ itself and calls into the services, so the caller must not hold it.
    void undo(Device& device);

    const LocalAddress listen_;
    const Settings settings_;
    asio::io_context io_;
    // Keeps io_.run() from returning while nothing is pending. The destructor resets it to let the
    // thread end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    udp::socket ssdp_{io_};   // ListenAddress:SsdpPort: unicast searches in, everything out
    udp::socket group_{io_};  // 239.255.255.250:SsdpPort joined on ListenAddress only
    tcp::acceptor acceptor_{io_};
    std::uint16_t ssdp_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::vector<std::weak_ptr<Session>> sessions_;                     // network thread: the open ones
    std::set<std::shared_ptr<asio::steady_timer>> search_timers_;     // network thread
    // Used without a lock, on the network thread only.
    std::mt19937 random_{std::random_device{}()};
    std::thread thread_;
    std::unique_ptr<Workers> workers_;

    std::mutex lock_;  // guards devices_ and everything inside them
    std::map<std::string, std::shared_ptr<Device>> devices_;
};

// The device host's IUPnPEventSink for one service.
class Host::EventSink final : public win32::com::Object<IUPnPEventSink> {
public:
    // Holds the key and index instead of a pointer, so a service that keeps the sink too long
    // finds no device rather than a dead one.
    EventSink(std::string key, std::size_t service) : key_(std::move(key)), service_(service) {}
    HRESULT STDMETHODCALLTYPE OnStateChanged(DWORD count, DISPID ids[]) override;
    HRESULT STDMETHODCALLTYPE OnStateChangedSafe(VARIANT) override { return E_NOTIMPL; }

private:
    void* query(REFIID riid) override {
        return riid == IID_IUPnPEventSink ? static_cast<IUPnPEventSink*>(this) : nullptr;
    }
    const std::string key_;
    const std::size_t service_;
};

namespace {

// The order is g_lock, then Host::lock_, then the lock inside Workers. OnStateChanged goes through
// all three on one thread.
std::mutex g_lock;  // guards g_host and g_users; never taken while a host's own lock is held
Host* g_host = nullptr;
std::size_t g_users = 0;

}  // namespace

HRESULT STDMETHODCALLTYPE Host::EventSink::OnStateChanged(DWORD count, DISPID ids[]) {
    if (count == 0) return S_OK;
    if (!ids || count > 1024) return E_INVALIDARG;
    // Copied because the array belongs to the caller, while the reading is done later on a worker.
    std::vector<DISPID> changed(ids, ids + count);
    // Held across the call so that release_host cannot delete the host meanwhile. Once it has set
    // g_host to null, late events are ignored.
    std::lock_guard hold(g_lock);
    if (g_host) g_host->state_changed(key_, service_, std::move(changed));
    return S_OK;
}

// One HTTP connection. It waits at most kIdleTimeout for a request to begin, and the request
// must be whole within kRequestDeadline of its first byte; a response not taken within
// kIdleTimeout ends it too. Network thread only.
class Host::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Host& host, tcp::socket socket) : host_(host), stream_(std::move(socket)), deadline_(host.io_) {
        // Bounds what one connection can hold: a full header, a full body and some room for bytes
        // of a following request.
        buffer_.max_size(kMaxHeaderBytes + kMaxBodyBytes + 4096);
        boost::system::error_code ec;
        // Kept from the start, because the remote address cannot be asked for once the connection
        // has gone.
        peer_ = stream_.socket().remote_endpoint(ec).address();
    }

    const asio::ip::address& peer() const { return peer_; }
    bool open() const { return !closed_; }
    // Waiting for (the rest of) a request, so not working for its client.
    bool waiting() const { return !closed_ && !busy_; }
    Clock::time_point waiting_since() const { return since_; }

    // Starts the wait for the next request. It waits for the socket to become readable without
    // reading, so the idle time ends and the shorter request deadline starts at the first byte.
    void read() {
        busy_ = false;
        since_ = Clock::now();
        arm(kIdleTimeout);
        // Those bytes have left the socket already, so waiting for it to become readable could
        // last until the idle timeout.
        if (buffer_.size() > 0) return read_request();  // the next request came with the last
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return self->close();
            self->read_request();
        });
    }

    // May be called more than once. Operations still pending end with an error, and their handlers
    // see closed_ and come back here.
    void close() {
        closed_ = true;
        deadline_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void read_request() {
        arm(kRequestDeadline);
        // A parser serves one message, so each request gets a fresh one. The buffer stays and
        // carries over what was read beyond the last request.
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // Closes the connection when `delay` passes before the next arm() or close().
    void arm(Clock::duration delay) {
        // Cancelling cannot call back a handler that is already queued with success. Its number
        // tells: after a second arm() the counter is 2, and a late handler holding 1 does nothing.
        const std::uint64_t generation = ++generation_;
        deadline_.expires_after(delay);
        // Holds the session weakly, so a waiting deadline does not keep a finished connection
        // alive.
        deadline_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->generation_ != generation) return;
            self->close();
        });
    }
    void disarm() {
        ++generation_;
        deadline_.cancel();
    }

    void on_read(beast::error_code ec) {
        if (closed_) return close();
        busy_ = true;
        // No deadline runs while the request is being worked on, so a slow service does not cost
        // the client its connection.
        disarm();
        if (ec == http::error::header_limit) return fail(http::status::request_header_fields_too_large);
        // The buffer can fill up in either part of the message, so whether the header was complete
        // decides between 413 and 431.
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
            return fail(ec == http::error::body_limit || parser_->is_header_done()
                            ? http::status::payload_too_large
                            : http::status::request_header_fields_too_large);
        // The client has gone or the connection was cut, so there is nobody to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof) {
            close();
            return;
        }
        if (ec) return fail(http::status::bad_request);
        // Kept as a member because handle takes it by reference, and write needs its version,
        // method and keep-alive later.
        request_ = parser_->release();
        // The answer may come from a worker: it is sent on the network thread.
        auto self = shared_from_this();
        // The function holds the session, so it lives until its answer is written even when a
        // worker takes long.
        host_.handle(request_, peer_, [self](Response response) {
            asio::post(self->host_.io_, [self, r = std::move(response)]() mutable { self->write(std::move(r)); });
        });
    }

    // The rest of the request may still be unread, and the next one could not be found behind it.
    // The connection is therefore closed after this answer.
    void fail(http::status status) {
        Response r{status, 11};
        r.set(http::field::server, kServerHeader);
        r.set(http::field::connection, "close");
        r.keep_alive(false);
        r.prepare_payload();
        write(std::move(r));
    }

    void write(Response response) {
        // The connection may have been closed while a worker was still preparing the answer.
        if (closed_) return;
        response.set(http::field::server, kServerHeader);
        if (request_.version() == 10 || !request_.keep_alive()) response.keep_alive(false);
        // A HEAD answer is a GET answer's header alone (its Content-Length included).
        if (request_.method() == http::verb::head) response.body().clear();
        // The write works on the message in place, so the handler shares it and keeps it until the
        // write has ended.
        auto held = std::make_shared<Response>(std::move(response));
        arm(kIdleTimeout);
        http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
            if (ec || !held->keep_alive() || self->closed_) return self->close();
            self->read();
        });
    }

    Host& host_;
    beast::tcp_stream stream_;  // no deadline of its own: deadline_ governs it
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    asio::ip::address peer_;
    Timer deadline_;
    // Raised by each arm() and disarm(), which makes earlier deadline handlers stale.
    std::uint64_t generation_ = 0;
    Clock::time_point since_{};
    // True from the start, so admit does not take a connection for a waiting one before read() has
    // set since_.
    bool busy_ = true;
    bool closed_ = false;
};

Host::Host(const LocalAddress& listen, const Settings& settings) : listen_(listen), settings_(settings) {}

Host::~Host() {
    // The workers finish first (their answers are queued on the network thread; the network
    // thread may still hand them work, which they refuse), then the network thread closes
    // everything and runs out of work.
    if (workers_) workers_->stop();
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        ssdp_.close(ignored);
        group_.close(ignored);
        for (auto& weak : sessions_)
            if (auto session = weak.lock()) session->close();
        for (auto& timer : search_timers_) timer->cancel();
    });
    // Without the guard run() returns when the last pending operation ends. A NOTIFY still on its
    // way is waited for, at most until its delivery deadline.
    work_.reset();
    if (thread_.joinable()) thread_.join();
}

bool Host::start(std::string* error) {
    try {
        const asio::ip::address address(listen_.address);
        ssdp_.open(udp::v4());
        ssdp_.set_option(asio::socket_base::reuse_address(true));
        ssdp_.bind(udp::endpoint(address, settings_.ssdp_port));
        // Asked back because port 0 in the settings lets the system choose. The group socket and
        // the HOST header then use the real number.
        ssdp_port_ = ssdp_.local_endpoint().port();
        ssdp_.set_option(asio::ip::multicast::outbound_interface(listen_.address));
        // Lets control points on this same machine hear the announcements.
        ssdp_.set_option(asio::ip::multicast::enable_loopback(true));
        ssdp_.set_option(asio::ip::multicast::hops(4));
        const auto group = asio::ip::make_address_v4(kMulticastAddress);
        group_.open(udp::v4());
        group_.set_option(asio::socket_base::reuse_address(true));
        // Bound to the group address, so on Linux this socket gets only datagrams sent to the
        // group. Those sent to the listen address arrive on ssdp_, and the two can be told apart.
        group_.bind(udp::endpoint(group, ssdp_port_));
        group_.set_option(asio::ip::multicast::join_group(group, listen_.address));

        acceptor_.open(tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(tcp::endpoint(address, settings_.http_port));
        // A deep backlog: connections beyond the slots are taken and sorted out by admit(), not
        // left to the kernel to refuse (a refused SYN costs its client a second or more).
        acceptor_.listen(asio::socket_base::max_listen_connections);
        http_port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        if (error) *error = e.what();
        return false;
    }
    workers_ = std::make_unique<Workers>();
    // The first receives and the accept are set up before the thread starts, so no handler runs
    // beside this code. Each socket gets a buffer and a sender of its own.
    receive_ssdp(ssdp_, std::make_shared<std::array<char, kMaxDatagram + 1>>(), std::make_shared<udp::endpoint>(), false);
    receive_ssdp(group_, std::make_shared<std::array<char, kMaxDatagram + 1>>(), std::make_shared<udp::endpoint>(), true);
    accept();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

// Keeps the network part of both addresses and compares them: with mask 0xFFFFFF00 the first three
// bytes must agree. An IPv4 address wrapped in IPv6 is unwrapped first, and other IPv6 peers are
// outside.
bool Host::in_subnet(const asio::ip::address& peer) const {
    asio::ip::address_v4 v4;
    if (peer.is_v4()) v4 = peer.to_v4();
    else if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    else return false;
    const auto mask = listen_.mask.to_uint();
    return (v4.to_uint() & mask) == (listen_.address.to_uint() & mask);
}

std::string Host::base_url() const {
    return "http://" + listen_.address.to_string() + ":" + std::to_string(http_port_);
}

std::string Host::location(const Device& d) const { return base_url() + "/upnp/" + d.key + "/description.xml"; }

// --- SSDP ---------------------------------------------------------------------------------

void Host::receive_ssdp(udp::socket& socket, std::shared_ptr<std::array<char, kMaxDatagram + 1>> buffer,
                        std::shared_ptr<udp::endpoint> sender, bool multicast) {
    // The handler shares the buffer and the sender with the pending receive, as both must stay in
    // place until it ends.
    socket.async_receive_from(asio::buffer(*buffer), *sender,
                              [this, &socket, buffer, sender, multicast](boost::system::error_code ec, std::size_t n) {
                                  if (ec == asio::error::operation_aborted || !socket.is_open()) return;
                                  // Over 2 KiB (the buffer holds one byte more): dropped.
                                  if (!ec && n <= kMaxDatagram)
                                      on_datagram(std::string_view(buffer->data(), n), *sender, multicast);
                                  // Errors other than a cancelled receive or a closed socket do
                                  // not end the loop, so one bad datagram does not silence the
                                  // host.
                                  receive_ssdp(socket, buffer, sender, multicast);
                              });
}

void Host::on_datagram(std::string_view data, const udp::endpoint& sender, bool multicast) {
    // Port 0 is no address an answer could be sent to.
    if (!in_subnet(sender.address()) || sender.port() == 0) return;
    const auto message = parse_ssdp(data);
    if (!message || message->start != "M-SEARCH * HTTP/1.1") return;
    const auto man = message->header("MAN");
    const auto st = message->header("ST");
    if (!man || *man != "\"ssdp:discover\"" || !st || st->empty()) return;
    // A unicast search has one receiver and is answered at once. A multicast one reaches many
    // hosts, so the answers are spread over the MX time.
    if (!multicast) {
        answer_search(std::string(*st), sender);
        return;
    }
    const auto mx_text = message->header("MX");
    int mx = 0;
    if (!mx_text || std::from_chars(mx_text->data(), mx_text->data() + mx_text->size(), mx).ec != std::errc() || mx < 1)
        return;  // a multicast search names its MX
    // Beyond this many waiting answers a search is ignored, which bounds the timers a flood of
    // searches can create.
    if (search_timers_.size() >= kMaxPendingSearchAnswers) return;
    // MX 3 gives a delay between 0 and 3000 ms, and MX 120 is cut to 5 and gives at most 5000 ms.
    const int window_ms = std::min(mx, 5) * 1000;
    const int delay = std::uniform_int_distribution<int>(0, window_ms)(random_);
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay));
    search_timers_.insert(timer);
    // The handler holds its own timer, and the set holds it too so that the destructor can cancel
    // it. Cancelling only queues the handlers, so the erase here does not disturb the destructor's
    // walk over the set.
    timer->async_wait([this, timer, st = std::string(*st), sender](boost::system::error_code ec) {
        search_timers_.erase(timer);
        if (!ec) answer_search(st, sender);
    });
}

namespace {

struct Announcement {
    std::string nt;
    std::string usn;
};

// What a device announces: the root device, each device's UDN and type, each service type.
std::vector<Announcement> announcements(const Device& d) {
    // A single device with two service types gives five entries: three for the root device and one
    // for each type. Each embedded device adds its UDN, its type and its service types.
    std::vector<Announcement> out;
    for (std::size_t i = 0; i < d.description.devices.size(); ++i) {
        const DeviceEntry& e = d.description.devices[i];
        if (i == 0) out.push_back({"upnp:rootdevice", e.udn + "::upnp:rootdevice"});
        out.push_back({e.udn, e.udn});
        out.push_back({e.type, e.udn + "::" + e.type});
        for (const ServiceEntry& s : e.services) {
            const std::string usn = e.udn + "::" + s.type;
            // Two services of one type in the same device share a USN and are announced once.
            if (std::none_of(out.begin(), out.end(), [&](const Announcement& a) { return a.usn == usn; }))
                out.push_back({s.type, usn});
        }
    }
    return out;
}

}  // namespace

void Host::answer_search(const std::string& st, const udp::endpoint& to) {
    std::vector<std::string> answers;
    {
        // The texts are built under the lock and sent after it is released, so sending does not
        // hold up other threads.
        std::lock_guard hold(lock_);
        for (const auto& [key, device] : devices_) {
            if (!device->active) continue;
            for (const Announcement& a : announcements(*device)) {
                // "ssdp:all" gets one answer for each announcement, and another search target only
                // those whose NT equals it without regard to case.
                if (st != "ssdp:all" && !iequals(st, a.nt)) continue;
                answers.push_back("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(device->lifetime) +
                                  "\r\nEXT:\r\nLOCATION: " + location(*device) + "\r\nSERVER: " + kServerHeader +
                                  "\r\nST: " + a.nt + "\r\nUSN: " + a.usn + "\r\n\r\n");
            }
        }
    }
    for (const std::string& a : answers) {
        boost::system::error_code ec;
        ssdp_.send_to(asio::buffer(a), to, 0, ec);
    }
}

// Runs on the network thread, as ssdp_ is used there. It reads the description without lock_,
// which works because the description no longer changes once the device is active.
void Host::send_notify(const Device& device, bool alive) {
    const udp::endpoint group(asio::ip::make_address_v4(kMulticastAddress), ssdp_port_);
    for (const Announcement& a : announcements(device)) {
        std::string m = "NOTIFY * HTTP/1.1\r\nHOST: " + std::string(kMulticastAddress) + ":" +
                        std::to_string(ssdp_port_) + "\r\n";
        // A byebye carries neither lifetime nor location, as the device can no longer be reached.
        if (alive)
            m += "CACHE-CONTROL: max-age=" + std::to_string(device.lifetime) + "\r\nLOCATION: " + location(device) +
                 "\r\nSERVER: " + kServerHeader + "\r\n";
        m += "NT: " + a.nt + "\r\nNTS: " + (alive ? "ssdp:alive" : "ssdp:byebye") + "\r\nUSN: " + a.usn + "\r\n\r\n";
        boost::system::error_code ec;
        ssdp_.send_to(asio::buffer(m), group, 0, ec);
    }
}

void Host::schedule_renewal(const std::shared_ptr<Device>& device) {
    // A lifetime of 1800 s is renewed every 900 s, so one lost announcement does not let the
    // device expire at its listeners.
    device->renewal->expires_after(std::chrono::seconds(std::max<LONG>(device->lifetime / 2, 1)));
    // The device owns the timer, so a shared pointer in the handler would keep both alive for
    // good.
    device->renewal->async_wait([this, weak = std::weak_ptr<Device>(device)](boost::system::error_code ec) {
        auto d = weak.lock();
        if (ec || !d) return;
        {
            std::lock_guard hold(lock_);
            // Ends the chain of renewals when the device was unregistered after this handler had
            // been queued.
            if (!d->active) return;
        }
        send_notify(*d, true);
        schedule_renewal(d);
    });
}

// --- HTTP ---------------------------------------------------------------------------------

void Host::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) admit(std::move(socket));
        // Closed by the host's end: no new wait (it would fail at once, again and again).
        if (!acceptor_.is_open()) return;
        accept();
    });
}

// A new connection takes one of kMaxConnections slots, at most kMaxConnectionsPerPeer of them
// for one peer address. When its peer's share (or every slot) is taken, the connection that
// has waited longest for a request of that peer (or of the peer holding the most slots) makes
// room: idle and slow clients cannot keep others out. A connection working for its client is
// never closed for another; when none is waiting, the new one is refused.
void Host::admit(tcp::socket socket) {
    boost::system::error_code ec;
    const asio::ip::address peer = socket.remote_endpoint(ec).address();
    // The peer can be gone before it is admitted. Returning closes the socket, as it is still
    // owned here.
    if (ec) return;
    std::vector<std::shared_ptr<Session>> open;
    for (const auto& weak : sessions_)
        if (auto s = weak.lock(); s && s->open()) open.push_back(std::move(s));
    // Counts open connections by peer. The lookup below adds a count of 0 for a new peer.
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& s : open) ++held[s->peer()];
    const bool peer_full = held[peer] >= kMaxConnectionsPerPeer;
    std::shared_ptr<Session> room;
    if (peer_full || open.size() >= kMaxConnections) {
        for (const auto& s : open) {
            // Connections busy for their client are no candidates. When the peer has used up its
            // own share, only its own connections are.
            if (!s->waiting() || (peer_full && s->peer() != peer)) continue;
            if (!room) {
                room = s;
                continue;
            }
            const std::size_t mine = held[s->peer()], theirs = held[room->peer()];
            // With one peer holding 8 and another 3, a waiting connection of the first is chosen.
            // Between equal counts the one waiting longer goes.
            if (mine > theirs || (mine == theirs && s->waiting_since() < room->waiting_since())) room = s;
        }
        if (!room) {
            socket.close(ec);
            sessions_.assign(open.begin(), open.end());
            return;
        }
        // Closed and taken off the list before the new one is added, so the number of open
        // connections stays within kMaxConnections.
        room->close();
        std::erase(open, room);
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    open.push_back(session);
    // Rewriting the list also drops the entries of connections that have ended, so it does not
    // grow.
    sessions_.assign(open.begin(), open.end());
    session->read();
}

std::shared_ptr<Device> Host::find_device(std::string_view key) {
    auto it = devices_.find(std::string(key));
    if (it == devices_.end() || !it->second->active) return nullptr;
    return it->second;
}

void Host::handle(const Request& request, const asio::ip::address& peer, Reply reply) {
    auto simple = [&](http::status status, std::string body = {}, std::string type = "text/xml; charset=\"utf-8\"") {
        Response r{status, request.version()};
        if (!body.empty()) r.set(http::field::content_type, type);
        r.body() = std::move(body);
        r.prepare_payload();
        return r;
    };
    // Checked before the path, so a peer outside the subnet learns nothing about which devices
    // exist.
    if (!in_subnet(peer)) return reply(simple(http::status::forbidden));

    // /upnp/KEY/description.xml, /upnp/KEY/N/scpd.xml, /upnp/KEY/N/control, /upnp/KEY/N/event
    std::string_view target(request.target().data(), request.target().size());
    std::vector<std::string_view> parts;
    if (!target.starts_with("/upnp/")) return reply(simple(http::status::not_found));
    target.remove_prefix(6);
    // "/upnp/K/0/control" gives K, 0 and control. Splitting stops at four parts, which is enough
    // to tell a path that is too deep, as no route has four.
    while (!target.empty() && parts.size() < 4) {
        const auto slash = target.find('/');
        parts.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    // Held until the handler returns, since it uses references into the device. Nothing below
    // waits for a service: slow work is put in the queue and its answer comes later.
    std::unique_lock hold(lock_);
    std::shared_ptr<Device> device = parts.empty() ? nullptr : find_device(parts[0]);
    if (!device) return reply(simple(http::status::not_found));
    const http::verb verb = request.method();
    if (parts.size() == 2 && parts[1] == "description.xml") {
        if (verb != http::verb::get && verb != http::verb::head) return reply(simple(http::status::method_not_allowed));
        return reply(simple(http::status::ok, device->document));
    }
    if (parts.size() != 3) return reply(simple(http::status::not_found));
    std::size_t index = 0;
    // A number too large for the type fails to parse and is answered like an index beyond the last
    // service.
    if (std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), index).ec != std::errc() ||
        index >= device->services.size())
        return reply(simple(http::status::not_found));
    Service& service = *device->services[index];
    if (parts[2] == "scpd.xml") {
        if (verb != http::verb::get && verb != http::verb::head) return reply(simple(http::status::method_not_allowed));
        return reply(simple(http::status::ok, service.scpd_text));
    }
    if (parts[2] == "control") {
        if (verb != http::verb::post) return reply(simple(http::status::method_not_allowed));
        return handle_control(device, service, request, std::move(reply));
    }
    if (parts[2] == "event") {
        const std::string_view method(request.method_string().data(), request.method_string().size());
        if (method == "SUBSCRIBE") return handle_subscribe(*device, service, request, peer, std::move(reply));
        if (method == "UNSUBSCRIBE") return handle_unsubscribe(service, request, std::move(reply));
        return reply(simple(http::status::method_not_allowed));
    }
    return reply(simple(http::status::not_found));
}

// --- SOAP control ------------------------------------------------------------------------------

void Host::handle_control(const std::shared_ptr<Device>& device, Service& service, const Request& request, Reply reply) {
    const unsigned version = request.version();
    // Copies the HTTP version by value, because the workers call this after the request reference
    // has gone out of use.
    auto fault = [version](int code, std::string description = {}) {
        http::response<http::string_body> r{http::status::internal_server_error, version};
        r.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        r.set(http::field::ext, "");
        r.body() = soap_fault(code, description.empty() ? std::string(upnp_error_text(code)) : description);
        r.prepare_payload();
        return r;
    };
    auto ok = [version](std::string body) {
        http::response<http::string_body> r{http::status::ok, version};
        r.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        r.set(http::field::ext, "");
        r.body() = std::move(body);
        r.prepare_payload();
        return r;
    };
    SoapRequest call;
    std::string error;
    if (!parse_soap_request(request.body(), call, &error)) {
        http::response<http::string_body> r{http::status::bad_request, version};
        r.prepare_payload();
        return reply(std::move(r));
    }
    std::string header_type, header_action;
    // The header must name the same service type and action as the body. A request where they
    // differ is refused before anything is looked up.
    const auto soapaction = request.find("SOAPACTION");
    if (soapaction == request.end() ||
        !parse_soap_action(std::string_view(soapaction->value().data(), soapaction->value().size()), header_type,
                           header_action) ||
        header_type != call.service_type || header_action != call.action)
        return reply(fault(401));

    // QueryStateVariable: reads a declared state variable's property.
    if (call.service_type == kControlNamespace) {
        if (call.action != "QueryStateVariable") return reply(fault(401));
        if (call.arguments.size() != 1 || call.arguments[0].first != "varName") return reply(fault(402));
        const std::string name = call.arguments[0].second;
        if (!service.scpd.variable(name)) return reply(fault(404));
        // The job takes copies of the reference and the name, as it runs without lock_ and must
        // not read the service's fields.
        Ref<IDispatch> dispatch = service.dispatch;
        const bool queued = workers_->submit([dispatch, name, reply, fault, ok, device] {
            std::u16string wide = win32::utf8_to_utf16(name);
            LPOLESTR names[] = {wide.data()};
            DISPID id = 0;
            if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return reply(fault(404));
            const auto value = read_property(dispatch.get(), id);
            if (!value) return reply(fault(501));
            reply(ok(soap_response(kControlNamespace, "QueryStateVariable", {{"return", *value}})));
        }, true);
        // The refused job never ran, so the answer it would have given is given here.
        if (!queued) reply(fault(501, "Action Failed: the device host is busy"));
        return;
    }

    if (call.service_type != service.type) return reply(fault(401));
    // The action must be in the service description and in the type information too. Either one
    // missing gives 401.
    const Action* action = service.scpd.action(call.action);
    const auto method = service.methods.find(call.action);
    if (!action || method == service.methods.end()) return reply(fault(401));

    // Each declared in-argument exactly once, nothing else.
    std::vector<const Argument*> ins, outs;
    for (const Argument& a : action->arguments) (a.in ? ins : outs).push_back(&a);
    // One place for each declared in-argument, null until it is seen. For A and B, a request with
    // A twice finds the first place taken and gets 402, and one with A alone leaves B null and
    // gets 402 below.
    std::vector<const std::string*> texts(ins.size(), nullptr);
    for (const auto& [name, value] : call.arguments) {
        const auto at = std::find_if(ins.begin(), ins.end(), [&](const Argument* a) { return a->name == name; });
        if (at == ins.end() || texts[at - ins.begin()]) return reply(fault(402));
        texts[at - ins.begin()] = &value;
    }
    if (std::find(texts.begin(), texts.end(), nullptr) != texts.end()) return reply(fault(402));
    for (const std::string* t : texts)
        if (character_count(*t) > kMaxArgumentCharacters) return reply(fault(605));
    // Argument names come from the service description and the order of types from the type
    // library. The counts must agree, because the two are matched by position.
    const Method& declared = method->second;
    if (declared.in.size() != ins.size() || declared.out.size() != outs.size())
        return reply(fault(501, "Action Failed: the method does not match the service description"));

    // Shared so that the converted values live until the job has made its call. They are cleared
    // when the last holder lets go.
    auto values = std::make_shared<Variants>(ins.size());
    for (std::size_t i = 0; i < ins.size(); ++i) {
        const StateVariable* var = service.scpd.variable(ins[i]->related);
        Variants typed(1);
        // The text is read first as the type the service description declares, then converted to
        // the type the method takes. A value that fits neither step gives 402 and the service is
        // not called.
        if (!value_from_text(*texts[i], var->type, &typed.items[0])) return reply(fault(402));
        const VARTYPE to = declared.in[i];
        // A method taking a VARIANT gets the value with its declared type, without a conversion.
        if (to == VT_VARIANT) {
            if (FAILED(VariantCopy(&values->items[i], &typed.items[0]))) return reply(fault(402));
        } else if (FAILED(VariantChangeType(&values->items[i], &typed.items[0], 0, to))) {
            return reply(fault(402));
        }
    }
    std::vector<std::string> out_names;
    for (const Argument* a : outs) out_names.push_back(a->name);
    // Copied for the job: the original lies in the service's map, which is protected by lock_.
    const Method shape = declared;
    Ref<IDispatch> dispatch = service.dispatch;
    const std::string service_type = service.type, action_name = call.action;
    const bool queued = workers_->submit([=] {
        std::u16string wide = win32::utf8_to_utf16(action_name);
        LPOLESTR names[] = {wide.data()};
        DISPID id = 0;
        if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return reply(fault(401));
        // The return value is passed through Invoke's result and not as an argument, so it is not
        // counted here.
        const std::size_t by_ref = shape.out.size() - (shape.retval ? 1 : 0);
        // Holds the out-values and frees them when the job ends. The argument array only points
        // into it, or holds plain copies of the in-values, so it must not be cleared as well.
        Variants storage(shape.out.size());
        std::vector<VARIANT> args(values->items.size() + by_ref);
        // Arguments go last first: the in-values, then the out-pointers.
        for (std::size_t i = 0; i < values->items.size(); ++i) args[args.size() - 1 - i] = values->items[i];
        for (std::size_t i = 0; i < by_ref; ++i) {
            VARIANT& slot = storage.items[i];
            // All eight bytes are zeroed, so a BSTR the method never sets is null when it is read
            // and freed.
            slot.llVal = 0;
            slot.vt = shape.out[i];
            VARIANT& a = args[by_ref - 1 - i];
            VariantInit(&a);
            // A VARIANT out-parameter points to the whole slot, which starts empty. Other types
            // point to the value inside the slot, whose type is already set.
            if (shape.out[i] == VT_VARIANT) {
                slot.vt = VT_EMPTY;
                a.vt = VT_BYREF | VT_VARIANT;
                a.pvarVal = &slot;
            } else {
                a.vt = static_cast<VARTYPE>(VT_BYREF | shape.out[i]);
                a.byref = &slot.llVal;
            }
        }
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        // The return value is the last out-argument, so it lands in the last slot and the loop
        // below finds it in its place.
        VARIANT* result = shape.retval ? &storage.items.back() : nullptr;
        EXCEPINFO excep{};
        UINT bad = 0;
        HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &excep, &bad);
        // Uses the error inside the exception before the codes are compared, so a service that
        // raises E_INVALIDARG that way also gets 600.
        if (hr == DISP_E_EXCEPTION && FAILED(excep.scode)) hr = excep.scode;
        // Invoke's caller owns these strings. SysFreeString accepts null, so the ones not set need
        // no test.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        if (hr == E_INVALIDARG) return reply(fault(600));
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL)
            return reply(fault(402));
        if (FAILED(hr)) return reply(fault(501, "Action Failed: " + hresult_text(hr)));
        NamedValues outputs;
        // Slot i belongs to name i, as both follow the declared order of the out-arguments.
        for (std::size_t i = 0; i < out_names.size(); ++i) {
            auto text = value_to_text(storage.items[i]);
            if (!text) return reply(fault(501, "Action Failed: an out-argument has no text"));
            outputs.emplace_back(out_names[i], std::move(*text));
        }
        reply(ok(soap_response(service_type, action_name, outputs)));
    }, true);
    if (!queued) reply(fault(501, "Action Failed: the device host is busy"));
}

// --- GENA -----------------------------------------------------------------------------------

namespace {

// "<http://host:port/path>" (the first of the URLs): host, port and path; nullopt when it is not
// an http URL with a literal IPv4 host.
std::optional<std::tuple<asio::ip::address_v4, std::uint16_t, std::string>> parse_callback(std::string_view text) {
    const auto open = text.find('<');
    const auto close = text.find('>', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    std::string_view url = text.substr(open + 1, close - open - 1);
    if (!url.starts_with("http://")) return std::nullopt;
    url.remove_prefix(7);
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const auto colon = authority.rfind(':');
    std::uint16_t port = 80;
    if (colon != std::string_view::npos) {
        const std::string_view p = authority.substr(colon + 1);
        // The 16-bit type makes a number such as 70000 fail as out of range.
        if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port == 0) return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(authority.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    // The path goes into the request line of each NOTIFY, where a space or a control character
    // would break the line.
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
    return std::make_tuple(address, port, path);
}

int clamp_timeout(std::string_view text) {
    // "Second-60" becomes 300, "Second-3600" becomes 1800 and "Second-900" stays. A missing
    // header, "Second-infinite" or a number too large for int gives the maximum.
    int seconds = kMaxSubscriptionSeconds;
    if (text.starts_with("Second-")) {
        const std::string_view n = text.substr(7);
        if (std::from_chars(n.data(), n.data() + n.size(), seconds).ec != std::errc()) seconds = kMaxSubscriptionSeconds;
    }
    return std::clamp(seconds, kMinSubscriptionSeconds, kMaxSubscriptionSeconds);
}

std::string header_of(const http::request<http::string_body>& r, std::string_view name) {
    const auto it = r.find(beast::string_view(name.data(), name.size()));
    return it == r.end() ? std::string() : std::string(it->value());
}

}  // namespace

void Host::handle_subscribe(Device& device, Service& service, const Request& request, const asio::ip::address& peer,
                            Reply reply) {
    auto answer = [&](http::status status) {
        Response r{status, request.version()};
        r.prepare_payload();
        return r;
    };
    const std::string sid = header_of(request, "SID");
    const std::string nt = header_of(request, "NT");
    const std::string callback = header_of(request, "CALLBACK");
    const int seconds = clamp_timeout(header_of(request, "TIMEOUT"));
    const auto now = Clock::now();
    // Done before the SID is looked up and the places are counted, so an expired subscription
    // cannot be renewed and does not take up a place.
    std::erase_if(service.subscriptions, [&](const auto& s) { return s.second->expires <= now; });

    auto granted = [&](const std::string& id) {
        Response r{http::status::ok, request.version()};
        r.set("SID", id);
        r.set("TIMEOUT", "Second-" + std::to_string(seconds));
        r.prepare_payload();
        return r;
    };
    if (!sid.empty()) {  // renewal
        // A renewal is known by its SID. NT or CALLBACK beside it would mean a new subscription,
        // so the mix is refused.
        if (!nt.empty() || !callback.empty()) return reply(answer(http::status::bad_request));
        const auto it = service.subscriptions.find(sid);
        // An unknown SID gets 412, on which the subscriber has to subscribe afresh.
        if (it == service.subscriptions.end()) return reply(answer(http::status::precondition_failed));
        // Counted from now and not from the old expiry, so early renewals do not add up.
        it->second->expires = now + std::chrono::seconds(seconds);
        return reply(granted(sid));
    }
    const auto target = parse_callback(callback);
    // Events go only to the subscriber's own address.
    if (nt != "upnp:event" || !target || !peer.is_v4() || std::get<0>(*target) != peer.to_v4())
        return reply(answer(http::status::precondition_failed));
    // Renewals have returned above, so a full service still lets its present subscribers go on.
    if (service.subscriptions.size() >= kMaxSubscriptions) return reply(answer(http::status::service_unavailable));
    auto sub = std::make_shared<Subscription>();
    sub->sid = "uuid:" + new_guid_text().substr(1, 36);
    std::tie(sub->address, sub->port, sub->path) = *target;
    sub->expires = now + std::chrono::seconds(seconds);
    service.subscriptions.emplace(sub->sid, sub);
    const std::string key = device.key;
    const std::size_t index = service.index;
    // The initial event follows the answer.
    Response r = granted(sub->sid);
    reply(std::move(r));
    // Posted after reply() has posted the answer, so the network thread starts writing the answer
    // first. It carries the key and SID instead of pointers, as the device may be gone by then.
    asio::post(io_, [this, key, index, id = sub->sid] {
        std::lock_guard hold(lock_);
        auto d = find_device(key);
        if (!d) return;
        send_initial_event(d, *d->services[index], id);
    });
}

void Host::send_initial_event(const std::shared_ptr<Device>& device, Service& service, const std::string& sid) {
    auto it = service.subscriptions.find(sid);
    if (it == service.subscriptions.end()) return;
    std::shared_ptr<Subscription> sub = it->second;
    // From here on state changes are queued for this subscriber too; before, they pass it by.
    sub->ready = true;
    std::vector<std::pair<DISPID, std::string>> vars(service.evented.begin(), service.evented.end());
    Ref<IDispatch> dispatch = service.dispatch;
    const std::string key = device->key;
    const std::size_t index = service.index;
    // Reading the properties calls the service, so it is done on a worker without lock_.
    const bool queued = workers_->submit([this, vars, dispatch, key, index, sub] {
        NamedValues values;
        for (const auto& [id, name] : vars)
            if (auto v = read_property(dispatch.get(), id)) values.emplace_back(name, std::move(*v));
        asio::post(io_, [this, key, index, sub, values] {
            std::lock_guard hold(lock_);
            auto d = find_device(key);
            // The subscription may have ended while the values were read, so it is looked up again
            // before anything is queued.
            if (!d || !d->services[index]->subscriptions.count(sub->sid)) return;
            if (!queue_event(key, *d->services[index], sub, values)) d->services[index]->subscriptions.erase(sub->sid);
        });
    });
    if (!queued) trace("the initial event of " + sid + " was dropped: the workers are busy");
}

void Host::handle_unsubscribe(Service& service, const Request& request, Reply reply) {
    const std::string sid = header_of(request, "SID");
    Response r{http::status::ok, request.version()};
    // NT or CALLBACK beside the SID, or no SID, gives 400. An unknown SID gives 412.
    if (sid.empty() || !header_of(request, "NT").empty() || !header_of(request, "CALLBACK").empty())
        r.result(http::status::bad_request);
    else if (!service.subscriptions.erase(sid))
        r.result(http::status::precondition_failed);
    r.prepare_payload();
    reply(std::move(r));
}

// Does not read the values here: the service is still inside its own call, and lock_ is held. A
// worker reads them and posts them to the network thread.
void Host::state_changed(const std::string& key, std::size_t index, std::vector<DISPID> ids) {
    std::lock_guard hold(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end() || index >= it->second->services.size()) return;
    Service& service = *it->second->services[index];
    if (service.subscriptions.empty()) return;
    std::vector<std::pair<DISPID, std::string>> vars;
    // Keeps evented variables, once each: ids 3, 3 and 7, with 3 and 7 evented, give two entries.
    // Ids that are not evented are skipped.
    for (const DISPID id : ids) {
        const auto v = service.evented.find(id);
        if (v != service.evented.end() &&
            std::none_of(vars.begin(), vars.end(), [&](const auto& p) { return p.first == id; }))
            vars.push_back(*v);
    }
    if (vars.empty()) return;
    Ref<IDispatch> dispatch = service.dispatch;
    // The values are those at the time the job runs, so two quick changes of one variable may both
    // report the later value.
    const bool queued = workers_->submit([this, vars, dispatch, key, index] {
        NamedValues values;
        for (const auto& [id, name] : vars)
            if (auto v = read_property(dispatch.get(), id)) values.emplace_back(name, std::move(*v));
        if (values.empty()) return;
        asio::post(io_, [this, key, index, values] {
            std::lock_guard hold(lock_);
            auto d = find_device(key);
            if (!d) return;
            Service& s = *d->services[index];
            const auto now = Clock::now();
            std::erase_if(s.subscriptions, [&](const auto& e) { return e.second->expires <= now; });
            // Subscribers to drop go after the walk: it must not change what it walks.
            std::vector<std::string> dropped;
            for (auto& [sid, sub] : s.subscriptions)
                if (sub->ready && !queue_event(key, s, sub, values)) dropped.push_back(sid);
            for (const std::string& sid : dropped) s.subscriptions.erase(sid);
        });
    });
    if (!queued) trace("a state change of " + service.id + " was dropped: the workers are busy");
}

// Network thread, with lock_ held. False when the subscriber is to be dropped: its queue was
// full for the third time. The caller drops it (the subscriptions may be being walked).
bool Host::queue_event(const std::string& key, Service& service, const std::shared_ptr<Subscription>& sub,
                       const NamedValues& values) {
    if (sub->queue.size() >= kMaxQueuedEvents) {
        // The event is not queued, and the first two times the subscriber stays. A successful
        // delivery in between starts the count again.
        if (++sub->failures < kMaxDeliveryFailures) return true;
        trace("subscription " + sub->sid + " dropped: it takes no events");
        return false;
    }
    const std::uint32_t seq = sub->next_seq;
    sub->next_seq = sub->next_seq == 0xFFFFFFFFu ? 1 : sub->next_seq + 1;
    sub->queue.emplace_back(seq, property_set(values));
    // One NOTIFY at a time for each subscriber, which keeps the events in order. When one is on
    // its way, its end starts the next.
    if (!sub->sending) deliver(key, service.index, sub);
    return true;
}

// Sends the subscriber's next queued NOTIFY (network thread, lock_ held).
void Host::deliver(const std::string& key, std::size_t index, std::shared_ptr<Subscription> sub) {
    // Marks the subscriber idle, so that the next queue_event starts sending again.
    if (sub->queue.empty()) {
        sub->sending = false;
        return;
    }
    sub->sending = true;
    auto request = std::make_shared<http::request<http::string_body>>(http::verb::unknown, sub->path, 11);
    request->method_string("NOTIFY");
    request->set(http::field::host, sub->address.to_string() + ":" + std::to_string(sub->port));
    request->set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    request->set("NT", "upnp:event");
    request->set("NTS", "upnp:propchange");
    request->set("SID", sub->sid);
    request->set("SEQ", std::to_string(sub->queue.front().first));
    request->set(http::field::connection, "close");
    // Body and SEQ are copied, as the queue can grow under the lock while this request is being
    // written.
    request->body() = sub->queue.front().second;
    request->prepare_payload();
    auto stream = std::make_shared<beast::tcp_stream>(io_);
    auto buffer = std::make_shared<beast::flat_buffer>();
    buffer->max_size(kMaxHeaderBytes + kMaxBodyBytes);
    auto response = std::make_shared<http::response_parser<http::string_body>>();
    response->header_limit(kMaxHeaderBytes);
    response->body_limit(kMaxBodyBytes);
    auto deadline = std::make_shared<Timer>(io_);
    // Runs once for each NOTIFY, at the step that ended it. It closes the connection first and
    // then takes lock_, which deliver's callers hold but the handlers that call this do not.
    auto done = [this, key, index, sub, stream, deadline](bool delivered) {
        deadline->cancel();
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->close();
        std::lock_guard hold(lock_);
        // Removed after a failure as well: the event is not sent again, and the subscriber can
        // tell from the gap in SEQ.
        if (!sub->queue.empty()) sub->queue.pop_front();
        sub->failures = delivered ? 0 : sub->failures + 1;
        auto d = find_device(key);
        if (!d) return;
        Service& s = *d->services[index];
        // The subscription may have been cancelled meanwhile. The entries left in its queue are
        // then not sent.
        if (!s.subscriptions.count(sub->sid)) return;
        if (sub->failures >= kMaxDeliveryFailures) {
            trace("subscription " + sub->sid + " dropped after three failed deliveries");
            s.subscriptions.erase(sub->sid);
            return;
        }
        // Goes on with the next entry or marks the subscriber idle. It only starts operations, so
        // holding the lock here blocks nobody for long.
        deliver(key, index, sub);
    };
    deadline->expires_after(kDeliveryTimeout);
    // One deadline covers connecting, writing and reading the answer together. Closing the stream
    // makes the pending step fail, and that step reports the failed delivery.
    deadline->async_wait([stream](beast::error_code ec) {
        if (!ec) stream->close();  // the step on its way ends with an error
    });
    // Each step's handler holds what the next step uses.
    stream->async_connect(tcp::endpoint(sub->address, sub->port), [=](beast::error_code ec) {
        if (ec) return done(false);
        http::async_write(*stream, *request, [=](beast::error_code ec, std::size_t) {
            (void)request;
            if (ec) return done(false);
            http::async_read(*stream, *buffer, *response, [=](beast::error_code ec, std::size_t) {
                (void)buffer;
                // Any other status counts as a failure, even if the subscriber took the event.
                done(!ec && response->get().result() == http::status::ok);
            });
        });
    });
}

// --- Registration ----------------------------------------------------------------------------

HRESULT Host::register_device(BSTR description, IUnknown* control, BSTR init, BSTR resources, LONG lifetime,
                              BSTR* identifier) {
    if (!identifier) return E_POINTER;
    *identifier = nullptr;
    if (!description || !control) return E_INVALIDARG;
    const std::string text = utf8_of(description);
    auto device = std::make_shared<Device>();
    std::string error;
    if (!parse_description(text, device->description, &error)) {
        trace("the description was refused: " + error);
        return E_INVALIDARG;
    }
    const auto folder = host_folder(utf8_of(resources));
    if (!folder) {
        trace("the resource folder is missing");
        return E_INVALIDARG;
    }
    Ref<IUPnPDeviceControl> device_control;
    HRESULT hr = control->QueryInterface(IID_IUPnPDeviceControl, reinterpret_cast<void**>(device_control.out()));
    if (FAILED(hr)) return hr;

    // The unique names, and the SCPDs, before anything is called.
    device->identifier = new_guid_text();
    // Cuts the braces off, as the key goes into URLs. The root device's UDN uses the same GUID.
    device->key = device->identifier.substr(1, 36);
    // A lifetime of 10 is raised to 60 s, and one over a day is cut to 86400 s.
    device->lifetime = std::clamp<LONG>(lifetime, 60, 86400);
    device->control = device_control;
    std::size_t index = 0;
    for (std::size_t i = 0; i < device->description.devices.size(); ++i) {
        DeviceEntry& e = device->description.devices[i];
        e.udn = "uuid:" + (i == 0 ? device->key : new_guid_text().substr(1, 36));
        for (ServiceEntry& s : e.services) {
            auto service = std::make_unique<Service>();
            // Counts on across embedded devices: with two services in the first and one in the
            // second, they get 0, 1 and 2. The two later walks must keep this order, as they count
            // again to match services with URLs and objects.
            service->index = index++;
            service->type = s.type;
            service->id = s.id;
            // Any SCPD that cannot be loaded or parsed ends the registration. Nothing needs
            // undoing yet, as the device is not listed and has not been called.
            if (!load_scpd(*folder, s.scpd_url, service->scpd_text, &error) ||
                !parse_scpd(service->scpd_text, service->scpd, &error)) {
                trace("service " + s.id + ": " + error);
                return E_INVALIDARG;
            }
            device->services.push_back(std::move(service));
        }
    }
    // The served description: unique UDNs and this host's URLs.
    Description& d = device->description;
    // The URLs written below are paths, and a URLBase would make clients resolve them against the
    // template's address instead of the one they got the description from.
    if (xml::Node* base = xml::child(d.doc.root(), "URLBase")) d.doc.root()->remove_node(base);
    index = 0;
    for (DeviceEntry& e : d.devices) {
        xml::set_text(d.doc, xml::child(e.node, "UDN"), e.udn);
        for (ServiceEntry& s : e.services) {
            const std::string path = "/upnp/" + device->key + "/" + std::to_string(index++) + "/";
            for (const auto& [name, leaf] : {std::pair<const char*, const char*>{"SCPDURL", "scpd.xml"},
                                              {"controlURL", "control"},
                                              {"eventSubURL", "event"}}) {
                xml::Node* node = xml::child(s.node, name);
                // An element the template lacks is added, so each service ends up with all three
                // URLs.
                if (!node) {
                    node = d.doc.new_element(name);
                    s.node->append_node(node);
                }
                xml::set_text(d.doc, node, path + leaf);
            }
        }
    }
    device->document = "<?xml version=\"1.0\"?>\r\n" + xml::print(d.doc.root()) + "\r\n";

    // Listed (not served) while the device control object initialises: it may ask for its
    // unique name.
    {
        std::lock_guard hold(lock_);
        devices_.emplace(device->key, device);
    }
    const std::u16string wide_id = win32::utf8_to_utf16(device->identifier);
    BSTR id = SysAllocString(wide_id.c_str());
    // Called without lock_, because a call for the unique name from inside it takes that lock.
    hr = device_control->Initialize(description, id, init);
    SysFreeString(id);
    if (FAILED(hr)) {
        trace("Initialize failed: " + hresult_text(hr));
        undo(*device);
        return hr;
    }
    index = 0;
    for (const DeviceEntry& e : d.devices) {
        for (const ServiceEntry& s : e.services) {
            Service& service = *device->services[index++];
            const std::u16string udn = win32::utf8_to_utf16(e.udn), sid = win32::utf8_to_utf16(s.id);
            BSTR b_udn = SysAllocString(udn.c_str()), b_sid = SysAllocString(sid.c_str());
            hr = device_control->GetServiceObject(b_udn, b_sid, service.dispatch.out());
            SysFreeString(b_udn);
            SysFreeString(b_sid);
            // A success without an object is treated as a failure, since the next step calls
            // through the pointer.
            if (SUCCEEDED(hr) && !service.dispatch) hr = E_POINTER;
            if (SUCCEEDED(hr))
                hr = service.dispatch->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(service.source.out()));
            if (FAILED(hr)) {
                trace("service " + s.id + ": " + hresult_text(hr));
                undo(*device);
                return hr;
            }
            std::map<std::string, DISPID> gets;
            read_type_info(service.dispatch.get(), service.methods, gets);
            // A variable is sent in events only when the description marks it evented and the type
            // library has a property of that name to read it from.
            for (const StateVariable& v : service.scpd.variables) {
                const auto g = gets.find(v.name);
                if (v.evented && g != gets.end()) service.evented.emplace(g->second, v.name);
            }
            auto* sink = new EventSink(device->key, service.index);
            // Takes over the reference the object was created with, so nothing has to release sink
            // separately.
            service.sink = Ref<IUnknown>(static_cast<IUnknown*>(sink), false);
            hr = service.source->Advise(service.sink.get());
            if (FAILED(hr)) {
                trace("service " + s.id + ": Advise failed: " + hresult_text(hr));
                undo(*device);
                return hr;
            }
            // Set after Advise succeeded, so undo takes back only the connections that were made.
            service.advised = true;
        }
    }
    *identifier = SysAllocString(wide_id.c_str());
    // The device must not stay registered when its caller gets no identifier to unregister it
    // with.
    if (!*identifier) {
        undo(*device);
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard hold(lock_);
        // From here on requests and searches find the device, whose services are all connected by
        // now.
        device->active = true;
    }
    device->renewal = std::make_unique<asio::steady_timer>(io_);
    asio::post(io_, [this, device] {
        // Unregistered before the network thread got here: no announcement, and no renewal
        // timer that would keep the network thread (and the host's end) waiting.
        {
            std::lock_guard hold(lock_);
            if (!device->active) return;
        }
        send_notify(*device, true);
        schedule_renewal(device);
    });
    return S_OK;
}

void Host::undo(Device& device) {
    // Events are cut off first, before the device leaves the map. Done without lock_, as the
    // service may be raising an event that waits for it.
    for (auto& s : device.services) {
        if (s->advised) s->source->Unadvise(s->sink.get());
        s->advised = false;
    }
    // Holds the device past the lock, so that if the map had the last reference its destructor
    // does not run with lock_ held.
    std::shared_ptr<Device> keep;
    {
        std::lock_guard hold(lock_);
        device.active = false;
        auto it = devices_.find(device.key);
        if (it != devices_.end()) {
            keep = it->second;
            devices_.erase(it);
        }
        for (auto& s : device.services) s->subscriptions.clear();
    }
    // The references go outside the lock: a service may call back while it is released.
    for (auto& s : device.services) {
        s->sink = Ref<IUnknown>();
        s->source = Ref<IUPnPEventSource>();
        s->dispatch = Ref<IDispatch>();
    }
    device.control = Ref<IUPnPDeviceControl>();
}

HRESULT Host::unique_name(BSTR identifier, BSTR template_udn, BSTR* udn) {
    if (!udn) return E_POINTER;
    *udn = nullptr;
    if (!identifier || !template_udn) return E_INVALIDARG;
    const std::string id = utf8_of(identifier), wanted = utf8_of(template_udn);
    std::lock_guard hold(lock_);
    // Goes through inactive devices too, because a device may ask for its names while Initialize
    // is still running.
    for (const auto& [key, device] : devices_) {
        if (!iequals(device->identifier, id)) continue;
        for (const DeviceEntry& e : device->description.devices) {
            if (e.template_udn != wanted) continue;
            *udn = SysAllocString(win32::utf8_to_utf16(e.udn).c_str());
            return *udn ? S_OK : E_OUTOFMEMORY;
        }
        // The device was found but has no such template UDN, so the other devices need not be
        // searched.
        return E_INVALIDARG;
    }
    return E_INVALIDARG;
}

HRESULT Host::unregister_device(BSTR identifier) {
    if (!identifier) return E_INVALIDARG;
    const std::string id = utf8_of(identifier);
    std::shared_ptr<Device> device;
    {
        std::lock_guard hold(lock_);
        for (const auto& [key, d] : devices_)
            if (d->active && iequals(d->identifier, id)) device = d;
        if (!device) return E_INVALIDARG;
        // Requests get 404 from now on, and a second call for the same identifier finds no active
        // device and fails.
        device->active = false;  // no longer served
    }
    // The byebyes go out before the call returns.
    std::promise<void> sent;
    // Runs on the network thread, which uses the timer and the socket. Taking sent by reference
    // works because this function does not leave before it is set.
    asio::post(io_, [this, device, &sent] {
        if (device->renewal) device->renewal->cancel();
        send_notify(*device, false);
        sent.set_value();
    });
    // Must not be called on the network thread, which would wait here for its own next handler.
    sent.get_future().wait();
    // After the byebyes, and with the device inactive, so no handler picks up the services while
    // they are let go.
    undo(*device);
    return S_OK;
}

// --- The process's host ---------------------------------------------------------------------

Host* acquire_host(HRESULT* hr) {
    std::lock_guard hold(g_lock);
    if (!g_host) {
        // The settings are read when a host is started, so a change takes effect once the last
        // user has gone and a new one comes.
        const Settings settings = read_settings();
        auto host = std::make_unique<Host>(choose_listen_address(settings.listen_address), settings);
        std::string error;
        if (!host->start(&error)) {
            trace("the device host cannot start: " + error);
            if (hr) *hr = CO_E_SERVER_EXEC_FAILURE;
            return nullptr;
        }
        g_host = host.release();
    }
    // Counted only after a start that succeeded, so a caller that got null has nothing to release.
    ++g_users;
    if (hr) *hr = S_OK;
    return g_host;
}

void release_host() {
    Host* stopping = nullptr;
    {
        std::lock_guard hold(g_lock);
        // Returns while others still use the host. A call too many, with the count at 0, changes
        // nothing.
        if (g_users == 0 || --g_users > 0) return;
        stopping = g_host;
        g_host = nullptr;
    }
    // Deleted outside g_lock: the destructor waits for the workers, and a service called by one of
    // them may raise an event that needs that lock.
    delete stopping;
}

HRESULT host_register_running_device(Host* host, BSTR description, IUnknown* control, BSTR init, BSTR resources,
                                     LONG lifetime, BSTR* identifier) {
    HRESULT hr = S_OK;
    // Each registered device counts as a user of its own, so the host is not deleted while a
    // device is registered, even if the one who registered it has let go.
    if (!acquire_host(&hr)) return hr;  // the device is a user while it is registered
    hr = host->register_device(description, control, init, resources, lifetime, identifier);
    // A failed registration gives back the use taken above.
    if (FAILED(hr)) release_host();
    return hr;
}

HRESULT host_unique_device_name(Host* host, BSTR identifier, BSTR template_udn, BSTR* udn) {
    return host->unique_name(identifier, template_udn, udn);
}

HRESULT host_unregister_device(Host* host, BSTR identifier) {
    const HRESULT hr = host->unregister_device(identifier);
    // Gives back the use taken at registration. If it was the last one the host is deleted, and
    // the pointer must not be used again.
    if (SUCCEEDED(hr)) release_host();
    return hr;
}

// The pointers are written without a test and must not be null. The ports are the ones really
// bound, also when the settings asked for 0.
void host_endpoints(Host* host, std::string* address, std::uint16_t* ssdp_port, std::uint16_t* http_port) {
    *address = host->address();
    *ssdp_port = host->ssdp_port();
    *http_port = host->http_port();
}

}  // namespace soundry::upnp
