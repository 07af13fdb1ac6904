// Internals of app services shared by the connection, the application host and soundry-sim.
#pragma once

#include <atomic>
#include <map>
#include <optional>

#include "app_link.h"
#include "win32/clock.h"
#include "winrt/app_service.h"

namespace winrt::impl {

using namespace Windows::ApplicationModel::AppService;

// One end of an app-service connection.
class ConnectionCore : public LinkSink, public std::enable_shared_from_this<ConnectionCore> {
public:
    using Greeter = std::function<bool(std::shared_ptr<ConnectionCore> const&, std::vector<std::uint8_t> hello)>;

    ConnectionCore();  // a client, not yet open
    ~ConnectionCore() override;

    // The serving end of an accepted link; `greeter` answers its first frame (HELLO).
    static std::shared_ptr<ConnectionCore> accept(std::shared_ptr<Link> link, Greeter greeter);

    // Client side.
    hstring family() const;
    void set_family(hstring value);
    hstring service() const;
    void set_service(hstring value);
    Windows::Foundation::IAsyncOperation<AppServiceConnectionStatus> open();

    // Serving side: the answer to HELLO. Success opens the connection; messages that arrive
    // are held until release_held(); any other status closes it.
    void welcome(AppServiceConnectionStatus status);
    void release_held();
    // Sends a frame as it is (control replies).
    bool send_raw(std::uint32_t type, std::span<const std::uint8_t> payload);
    pid_t peer_pid() const;

    Windows::Foundation::IAsyncOperation<AppServiceResponse> send(Windows::Foundation::Collections::ValueSet const& message);
    void close();
    void drop_handlers();
    // Subscribes a request handler; on a client end, the requests that came before the first
    // one are raised now.
    event_token add_request_handler(
        std::function<void(AppServiceConnection const&, AppServiceRequestReceivedEventArgs const&)> handler);
    bool is_open() const;

    event<AppServiceConnection const&, AppServiceRequestReceivedEventArgs const&> request_received;
    event<AppServiceConnection const&, AppServiceClosedEventArgs const&> service_closed;
    // The host's own hook: the peer has gone (after every message it sent).
    std::function<void()> on_peer_gone;

    // LinkSink
    bool on_frame(std::uint32_t type, std::vector<std::uint8_t> payload) override;
    void on_closed() override;

    // A request's reply, or its completion without one.
    bool reply(std::uint64_t id, std::span<const std::uint8_t> value_set);
    bool no_reply(std::uint64_t id);

    // Messages sent from this end, and those of them whose response has not yet been handed
    // on (its awaiter resumed, or queued on the UI thread it awaited on).
    std::uint64_t sent_count() const { return sent_.load(); }
    std::size_t awaiting_count() const { return awaiting_.load(); }
    // Requests held until the app has activated (serving end) or subscribed (client end).
    std::size_t held_count() const;
    bool end_held() const;  // the peer's end came while requests were held or raised: told after them

private:
    enum class State { Created, Opening, Greeting, Open, Closed };
    struct Pending {
        async_source<AppServiceResponse> response;
        std::uint64_t timer = 0;
    };

    static void fail_all(std::map<std::uint64_t, Pending>& pending);  // every waiting response fails
    bool deliver(std::uint64_t id, std::vector<std::uint8_t> bytes);
    void finish_pending(std::uint64_t id, AppServiceResponseStatus status, Windows::Foundation::Collections::ValueSet message);
    void ended(AppServiceClosedStatus status, bool tell);
    void raised();  // a delivered request's handlers have run: a waiting end may now be told

    // What the link or a pool work item runs on this end's behalf (frames, the end of the link,
    // raised requests): close() waits for it, so that no handler runs on after the connection
    // (and what it serves) has been closed.
    class InFlight {
    public:
        explicit InFlight(ConnectionCore& core, bool counted = false);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        ConnectionCore& core_;
    };
    void wait_in_flight();

    std::mutex flight_lock_;
    win32::clock::Condition flight_done_;
    std::size_t in_flight_ = 0;

    mutable std::mutex lock_;
    State state_ = State::Created;
    hstring family_, service_;
    std::shared_ptr<Link> link_;
    Greeter greeter_;
    async_source<AppServiceConnectionStatus> opened_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_id_ = 1;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::size_t> awaiting_{0};
    bool held_ = false;
    bool client_ = false;       // opened from this end
    // The peer's end, come while its requests were held or still being raised: told after them.
    std::optional<AppServiceClosedStatus> end_after_held_;
    std::size_t raising_ = 0;   // delivered requests whose handlers have not yet returned
    bool has_handler_ = false;  // RequestReceived has been subscribed
    bool was_open_ = false;
    bool closed_here_ = false;  // Close() was called on this end
    std::shared_ptr<ConnectionCore> keep_alive_;  // a serving end lives until it closes
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> held_messages_;
};

struct RequestCore {
    std::weak_ptr<ConnectionCore> connection;
    std::uint64_t id = 0;
    Windows::Foundation::Collections::ValueSet message;
    std::mutex lock;
    int deferrals = 0;
    bool handler_returned = false;
    bool responded = false;
    bool finished = false;

    void deferral_done();
    void handlers_done();

private:
    void maybe_finish(std::unique_lock<std::mutex>& held);
};

// Work at a platform-clock deadline, run on one watcher thread (time-outs).
std::uint64_t at_deadline(win32::clock::Nanos deadline, std::function<void()> work);
void cancel_deadline(std::uint64_t id);

// Links to the running app of a package family: in this process first, else over the socket
// the app publishes in the machine root. Null when no such app runs.
std::shared_ptr<Link> connect_to_app(std::u16string_view family);

}  // namespace winrt::impl
