// App-service connections over either link: opening, messages, requests and their responses,
// deferrals, time-outs and closing.
#include <thread>

#include "app_internal.h"
#include "value_codec.h"
#include "winrt/dispatcher.h"

namespace winrt::impl {

using Windows::Foundation::IAsyncOperation;
using Windows::Foundation::Collections::ValueSet;

// ---- Deadlines ---------------------------------------------------------------------------------

namespace {

// Runs every deadline on one thread. due is sorted by time and then by id, so its first entry is
// the next to run and equal times keep their order of registration. when leads from an id back to
// its time, which cancel_deadline() needs to build the key in due.
struct Watcher {
    std::mutex lock;
    win32::clock::Condition changed;
    std::map<std::pair<win32::clock::Nanos, std::uint64_t>, std::function<void()>> due;
    std::map<std::uint64_t, win32::clock::Nanos> when;
    // Besides numbering the deadlines, this tells the waiting thread that one was added: both
    // waits in loop() end when it has moved.
    std::uint64_t next = 1;
    bool running = false;

    void loop() {
        std::unique_lock guard(lock);
        for (;;) {
            if (due.empty()) {
                const auto seen = next;
                changed.wait(guard, [&] { return next != seen; });
                continue;
            }
            // Copied rather than referenced, because the entry is erased below while id is still
            // needed.
            const auto [deadline, id] = due.begin()->first;
            if (deadline > win32::clock::monotonic()) {
                const auto seen = next;
                // Wakes at the deadline or when a new one is added, which may be earlier. A
                // cancellation does not wake it: the thread then comes up at the old time, finds a
                // later entry or none, and waits again.
                changed.wait_until(guard, deadline, [&] { return next != seen; });
                continue;
            }
            // Taken out of both maps before the lock is released, so a cancellation from now on
            // finds nothing and does not wait for the work.
            auto work = std::move(due.begin()->second);
            due.erase(due.begin());
            when.erase(id);
            // Unlocked, so the work may add or cancel deadlines itself, as finish_pending() does.
            // It still occupies the one thread, and long work delays the deadlines behind it.
            guard.unlock();
            work();
            guard.lock();
        }
    }
};

Watcher& watcher() {
    static auto* w = new Watcher;  // its thread outlives static destruction
    return *w;
}

}  // namespace

// A deadline already past is not run by the caller but by the watcher's thread on its next round.
// The returned id is for cancel_deadline().
std::uint64_t at_deadline(win32::clock::Nanos deadline, std::function<void()> work) {
    auto& w = watcher();
    std::uint64_t id;
    {
        std::lock_guard guard(w.lock);
        id = w.next++;
        w.due.emplace(std::pair(deadline, id), std::move(work));
        w.when.emplace(id, deadline);
        // Checked under the lock, so simultaneous first calls start one thread between them.
        if (!w.running) {
            w.running = true;
            std::thread([&w] { w.loop(); }).detach();
        }
    }
    w.changed.notify_all();
    return id;
}

void cancel_deadline(std::uint64_t id) {
    auto& w = watcher();
    std::lock_guard guard(w.lock);
    auto it = w.when.find(id);
    // An id that has run or was cancelled before is no longer in the map, and cancelling it does
    // nothing.
    if (it == w.when.end()) return;
    w.due.erase(std::pair(it->second, id));
    w.when.erase(it);
}

// ---- Requests ----------------------------------------------------------------------------------

void RequestCore::deferral_done() {
    std::unique_lock held(lock);
    // Each deferral must arrive here once; AppServiceDeferral::Complete() sees to that with its
    // flag.
    --deferrals;
    maybe_finish(held);
}

void RequestCore::handlers_done() {
    std::unique_lock held(lock);
    handler_returned = true;
    maybe_finish(held);
}

// Entered with the lock held, and may return with it released. With one deferral taken, the
// handler's return finds deferrals at 1 and stops here, and Complete() brings it to 0 and
// finishes. If Complete() comes first, handler_returned is still false and the handler's return
// finishes instead.
void RequestCore::maybe_finish(std::unique_lock<std::mutex>& held) {
    if (!handler_returned || deferrals > 0 || finished) return;
    finished = true;
    const bool answered = responded;
    // Released before no_reply(), which takes the connection's lock and may block on writing to
    // the link.
    held.unlock();
    if (!answered)
        if (auto c = connection.lock()) c->no_reply(id);
}

// ---- Connections -------------------------------------------------------------------------------

namespace {
// How many connections' handlers this thread is inside: a close() from there waits for nothing
// (what it would wait for may be the very handler that closes).
thread_local int t_handler_depth = 0;
}  // namespace

// counted means that deliver() has already raised in_flight_ when it queued the request. The
// thread's depth is raised either way, since it belongs to the thread that runs the handler.
ConnectionCore::InFlight::InFlight(ConnectionCore& core, bool counted) : core_(core) {
    if (!counted) {
        std::lock_guard guard(core_.flight_lock_);
        ++core_.in_flight_;
    }
    ++t_handler_depth;
}

ConnectionCore::InFlight::~InFlight() {
    --t_handler_depth;
    {
        std::lock_guard guard(core_.flight_lock_);
        --core_.in_flight_;
    }
    core_.flight_done_.notify_all();
}

void ConnectionCore::wait_in_flight() {
    // The depth belongs to the thread, not to a connection, so a handler of one connection that
    // closes another does not wait either.
    if (t_handler_depth > 0) return;
    std::unique_lock guard(flight_lock_);
    flight_done_.wait(guard, [&] { return in_flight_ == 0; });
}

ConnectionCore::ConnectionCore() = default;

// ended() and close() pass a map they have swapped out under lock_, so finish_pending() no longer
// finds these ids and no response is completed twice.
void ConnectionCore::fail_all(std::map<std::uint64_t, Pending>& pending) {
    for (auto& [id, p] : pending) {
        cancel_deadline(p.timer);
        p.response.complete(AppServiceResponse(AppServiceResponseStatus::Failure, ValueSet()));
    }
}

ConnectionCore::~ConnectionCore() {
    // The last reference went: what still waits on this end fails.
    if (link_) link_->close();
    fail_all(pending_);
    // A caller may still be waiting for open() when the last reference goes, so its operation is
    // completed here too.
    if (state_ == State::Opening) opened_.complete(AppServiceConnectionStatus::Unknown);
}

std::shared_ptr<ConnectionCore> ConnectionCore::accept(std::shared_ptr<Link> link, Greeter greeter) {
    auto core = std::make_shared<ConnectionCore>();
    core->state_ = State::Greeting;
    core->link_ = link;
    core->greeter_ = std::move(greeter);
    // The link holds its sink weakly, so a serving end holds itself until ended() or close() moves
    // this reference out. It is set before the link starts, because the first frame may arrive at
    // once.
    core->keep_alive_ = core;
    link->start(core);
    return core;
}

hstring ConnectionCore::family() const {
    std::lock_guard guard(lock_);
    return family_;
}
void ConnectionCore::set_family(hstring value) {
    std::lock_guard guard(lock_);
    if (state_ != State::Created) throw hresult_illegal_method_call(u"The connection has already been opened.");
    family_ = std::move(value);
}
hstring ConnectionCore::service() const {
    std::lock_guard guard(lock_);
    return service_;
}
void ConnectionCore::set_service(hstring value) {
    std::lock_guard guard(lock_);
    if (state_ != State::Created) throw hresult_illegal_method_call(u"The connection has already been opened.");
    service_ = std::move(value);
}

IAsyncOperation<AppServiceConnectionStatus> ConnectionCore::open() {
    hstring family, service;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::Created) throw hresult_illegal_method_call(u"OpenAsync has already been called.");
        state_ = State::Opening;
        client_ = true;
        family = family_;
        service = service_;
    }
    // Ends an attempt that got no link. was_open_ stays false, so a later send() reports that the
    // connection did not open.
    auto refuse = [&](AppServiceConnectionStatus status) {
        std::lock_guard guard(lock_);
        state_ = State::Closed;
        return completed_operation(status);
    };
    if (family.empty()) return refuse(AppServiceConnectionStatus::AppNotInstalled);
    if (service.empty() || service.size() > 256) return refuse(AppServiceConnectionStatus::AppServiceUnavailable);
    auto link = connect_to_app(family);
    if (!link) return refuse(AppServiceConnectionStatus::AppUnavailable);
    {
        std::lock_guard guard(lock_);
        link_ = link;
    }
    // Taken before the link starts, since the WELCOME may arrive on another thread before this
    // method returns.
    auto opened = opened_.operation();
    link->start(shared_from_this());
    PayloadWriter hello;
    hello.u32(kHelloService).text16(service);
    // The state is still Opening unless the link's end was told already, so ended() completes the
    // operation with AppUnavailable; otherwise it finds Closed and does nothing.
    if (!link->send(kHello, hello.data)) ended(AppServiceClosedStatus::Unknown, false);
    return opened;
}

void ConnectionCore::welcome(AppServiceConnectionStatus status) {
    PayloadWriter w;
    w.u32(static_cast<std::uint32_t>(status));
    {
        // The state changes before the WELCOME is sent, so a message the client sends on receiving
        // it already meets an open connection. held_ keeps such messages back until
        // release_held().
        std::lock_guard guard(lock_);
        if (state_ != State::Greeting) return;
        if (status == AppServiceConnectionStatus::Success) {
            state_ = State::Open;
            was_open_ = true;
            held_ = true;
        }
    }
    link_->send(kWelcome, w.data);
    // Closing after the send still lets the peer read the refusal, because a link delivers what
    // was sent before its end.
    if (status != AppServiceConnectionStatus::Success) close();
}

std::size_t ConnectionCore::held_count() const {
    std::lock_guard guard(lock_);
    return held_messages_.size();
}

bool ConnectionCore::end_held() const {
    std::lock_guard guard(lock_);
    return end_after_held_.has_value();
}

event_token ConnectionCore::add_request_handler(
    std::function<void(AppServiceConnection const&, AppServiceRequestReceivedEventArgs const&)> handler) {
    // Added before has_handler_ is set: a message that sees the flag and is raised at once finds
    // the handler in place.
    const event_token token = request_received.add(std::move(handler));
    bool release = false;
    {
        std::lock_guard guard(lock_);
        // True for the first handler of a client that has messages waiting. A serving end is not
        // released by a subscription.
        release = client_ && !has_handler_ && !held_messages_.empty();
        has_handler_ = true;
    }
    if (release) release_held();
    return token;
}

void ConnectionCore::release_held() {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> messages;
    {
        std::lock_guard guard(lock_);
        held_ = false;
        // Swapped out under the lock and delivered without it, because deliver() takes lock_
        // itself.
        messages.swap(held_messages_);
        ++raising_;  // the release itself: an end waits until every one of them is raised
    }
    for (auto& [id, bytes] : messages)
        if (!deliver(id, std::move(bytes))) {
            // A held message that cannot be decoded closes the link and drops the ones behind it.
            // The end is noted here and told by raised() once the requests already raised are
            // through.
            link_->close();
            std::lock_guard guard(lock_);
            end_after_held_ = AppServiceClosedStatus::Unknown;
            break;
        }
    raised();
}

// Balances the increments in deliver() and release_held(). Two held requests on the in-process
// link can bring the count to 3, one for the release and one for each request; whoever brings it
// to 0 with nothing held tells the end.
void ConnectionCore::raised() {
    std::optional<AppServiceClosedStatus> end;
    {
        std::lock_guard guard(lock_);
        if (--raising_ > 0 || !held_messages_.empty()) return;
        // The exchange hands the noted end to one caller alone, so it is not told twice.
        end = std::exchange(end_after_held_, std::nullopt);
    }
    if (end) ended(*end, true);
}

bool ConnectionCore::send_raw(std::uint32_t type, std::span<const std::uint8_t> payload) {
    return link_ && link_->send(type, payload);
}

pid_t ConnectionCore::peer_pid() const { return link_ ? link_->peer_pid() : 0; }

bool ConnectionCore::is_open() const {
    std::lock_guard guard(lock_);
    return state_ == State::Open;
}

IAsyncOperation<AppServiceResponse> ConnectionCore::send(ValueSet const& message) {
    if (!message) throw hresult_argument_null(u"message");
    const auto bytes = encode_value_set(message);
    // The 8 bytes are the id written before the value set, so the largest set accepted is 4194304
    // - 8 = 4194296 bytes.
    if (bytes.size() + 8 > kMaxFramePayload)
        return completed_operation(AppServiceResponse(AppServiceResponseStatus::MessageSizeTooLarge, ValueSet()));
    Pending pending;
    auto response = pending.response.operation();
    std::uint64_t id;
    {
        std::lock_guard guard(lock_);
        switch (state_) {
            case State::Created:
            case State::Opening:
            case State::Greeting: throw hresult_illegal_method_call(u"The connection is not open.");
            // Closed has three meanings here: after close() on this end the call throws, after an
            // opening that failed it throws another error, and after the peer went it returns
            // Failure.
            case State::Closed:
                if (closed_here_) throw hresult_closed(u"The connection has been closed.");
                if (!was_open_) throw hresult_illegal_method_call(u"The connection did not open.");
                return completed_operation(AppServiceResponse(AppServiceResponseStatus::Failure, ValueSet()));
            case State::Open: break;
        }
        id = next_id_++;
        // The weak pointer keeps a timer from holding the connection. Even a timer that fires at
        // once must wait for lock_ in finish_pending(), and by then the entry has been added.
        pending.timer = at_deadline(win32::clock::monotonic() + kResponseTimeout, [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->finish_pending(id, AppServiceResponseStatus::Failure, ValueSet());
        });
        // Entered before the frame is sent, as the reply may arrive on another thread before
        // send() on the link returns.
        pending_.emplace(id, std::move(pending));
        ++sent_;
        ++awaiting_;
    }
    PayloadWriter frame;
    frame.u64(id).bytes(bytes);
    // Fails the request now instead of at its time-out. If the connection ended meanwhile the
    // entry is gone and this does nothing.
    if (!link_->send(kMessage, frame.data)) finish_pending(id, AppServiceResponseStatus::Failure, ValueSet());
    return response;
}

// A reply, a NOREPLY, the timer and a failed send may all race for one id. The entry is removed
// under the lock, so the first one completes the response and the others find nothing.
void ConnectionCore::finish_pending(std::uint64_t id, AppServiceResponseStatus status, ValueSet message) {
    std::optional<Pending> pending;
    {
        std::lock_guard guard(lock_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        pending = std::move(it->second);
        pending_.erase(it);
    }
    cancel_deadline(pending->timer);
    pending->response.complete(AppServiceResponse(status, status == AppServiceResponseStatus::Success ? message : ValueSet()));
    --awaiting_;
}

bool ConnectionCore::reply(std::uint64_t id, std::span<const std::uint8_t> value_set) {
    {
        std::lock_guard guard(lock_);
        // The lock covers the state check alone. The send happens outside it, since a socket write
        // may block.
        if (state_ != State::Open) return false;
    }
    PayloadWriter w;
    w.u64(id).bytes(value_set);
    return link_->send(kReply, w.data);
}

bool ConnectionCore::no_reply(std::uint64_t id) {
    {
        std::lock_guard guard(lock_);
        if (state_ != State::Open) return false;
    }
    PayloadWriter w;
    w.u64(id);
    return link_->send(kNoReply, w.data);
}

bool ConnectionCore::deliver(std::uint64_t id, std::vector<std::uint8_t> bytes) {
    ValueSet message;
    try {
        // Decoded before anything is counted, so a refusal has no counters to undo.
        message = decode_value_set(bytes);
    } catch (hresult_error const&) {
        return false;
    }
    auto request = std::make_shared<RequestCore>();
    // Weak, so an application that keeps a request does not keep its connection open.
    request->connection = weak_from_this();
    request->id = id;
    request->message = std::move(message);
    {
        std::lock_guard guard(flight_lock_);
        // Raised here and not inside the pool work, so a close() that comes before the work has
        // begun already waits for it.
        ++in_flight_;  // until the handlers have run
    }
    {
        std::lock_guard guard(lock_);
        ++raising_;  // the peer's end is told after it
    }
    auto raise = [self = shared_from_this(), request] {
        const InFlight running(*self, true);
        try {
            self->request_received(AppServiceConnection(self), AppServiceRequestReceivedEventArgs(request));
        } catch (...) {
            // An error in a handler ends the request without a response.
        }
        // Reached after a throwing handler too: without a response or an open deferral the sender
        // then gets a NOREPLY instead of waiting for its time-out.
        request->handlers_done();
        self->raised();
    };
    if (link_->concurrent()) raise();  // the link goes on reading on another thread
    else Windows::System::Threading::ThreadPool::RunAsync([raise](auto&&) { raise(); });
    return true;
}

bool ConnectionCore::on_frame(std::uint32_t type, std::vector<std::uint8_t> payload) {
    // Makes a close() on another thread wait for this frame, and lets one called from inside it
    // return without waiting for itself.
    const InFlight running(*this);
    std::unique_lock guard(lock_);
    switch (state_) {
        case State::Greeting: {
            if (type != kHello) return false;
            // Moved out, as the greeting happens once, and called without lock_, so that it can
            // call welcome() or close(), which take that lock.
            auto greeter = std::move(greeter_);
            guard.unlock();
            return greeter && greeter(shared_from_this(), std::move(payload));
        }
        case State::Opening: {
            std::uint32_t status;
            PayloadReader r(payload);
            // The payload must be exactly one u32 from 0 to 4; a longer payload or a higher value
            // closes the link.
            if (type != kWelcome || !r.u32(status) || !r.done() || status > 4) return false;
            const auto result = static_cast<AppServiceConnectionStatus>(status);
            if (result == AppServiceConnectionStatus::Success) {
                state_ = State::Open;
                was_open_ = true;
                guard.unlock();
            } else {
                state_ = State::Closed;
                guard.unlock();
                link_->close();
            }
            // Completed after the state is set, so code that continues from the operation can send
            // at once.
            opened_.complete(result);
            return true;
        }
        case State::Open: {
            PayloadReader r(payload);
            std::uint64_t id;
            // In the open state the payload of each valid frame begins with a u64 id, so fewer
            // than 8 bytes are refused whatever the type.
            if (!r.u64(id)) return false;
            auto rest = r.rest();
            if (type == kMessage) {
                // A client subscribes once it is open: what the app sends at once waits for it.
                if (held_ || (client_ && !has_handler_ && held_messages_.size() < kMaxHeldRequests)) {
                    held_messages_.emplace_back(id, std::vector<std::uint8_t>(rest.begin(), rest.end()));
                    return true;
                }
                // A client without a handler holds 64 messages; the 65th comes here, is raised to
                // nobody and is answered with a NOREPLY.
                guard.unlock();
                return deliver(id, std::vector<std::uint8_t>(rest.begin(), rest.end()));
            }
            guard.unlock();
            if (type == kReply) {
                ValueSet message;
                try {
                    message = decode_value_set(rest);
                } catch (hresult_error const&) {
                    return false;
                }
                // A reply that comes after its time-out finds no entry and is dropped, yet the
                // frame is accepted and the link stays open.
                finish_pending(id, AppServiceResponseStatus::Success, std::move(message));
                return true;
            }
            if (type == kNoReply && r.done()) {
                finish_pending(id, AppServiceResponseStatus::Failure, ValueSet());
                return true;
            }
            return false;
        }
        case State::Created:
        // Frames that were under way when this end closed are dropped without being treated as a
        // refusal.
        case State::Closed: return true;
    }
    return false;
}

void ConnectionCore::on_closed() {
    // Lets a close() on another thread wait until the ServiceClosed handlers have run, while a
    // close() from within them returns at once.
    const InFlight running(*this);
    ended(AppServiceClosedStatus::Completed, true);
}

void ConnectionCore::ended(AppServiceClosedStatus status, bool tell) {
    std::shared_ptr<ConnectionCore> keep;  // released last
    std::map<std::uint64_t, Pending> pending;
    State was;
    bool told_later = false;
    {
        std::lock_guard guard(lock_);
        // Requests the peer sent before it went are still raised (those held, once the
        // activation is done on a serving end or RequestReceived subscribed on a client end),
        // and the end is told after them. What awaits the peer's answer fails now.
        told_later = state_ == State::Open && tell && (!held_messages_.empty() || raising_ > 0);
        // The connection stays Open for now. When the last request has been raised, raised() calls
        // ended() again, which then finds nothing held and goes through to the end.
        if (told_later) end_after_held_ = status;
        else keep = std::move(keep_alive_);
        was = state_;
        if (was == State::Closed) return;
        // Swapped out even when the end is told later: no more answers can come from the peer, so
        // its callers need not wait for the handlers.
        pending.swap(pending_);
        if (!told_later) {
            state_ = State::Closed;
            held_messages_.clear();
        }
    }
    fail_all(pending);
    // finish_pending() lowers this counter for the entries it removes itself; those swapped out
    // here are subtracted together.
    awaiting_ -= pending.size();
    if (told_later) return;
    if (was == State::Opening) opened_.complete(AppServiceConnectionStatus::AppUnavailable);
    // ServiceClosed is raised only for a connection that was open, and only when the caller asks
    // for it. A failed opening is reported through its operation.
    if (was != State::Open || !tell) {
        drop_handlers();
        return;
    }
    if (on_peer_gone) on_peer_gone();
    service_closed(AppServiceConnection(shared_from_this()), AppServiceClosedEventArgs(status));
    drop_handlers();
}

void ConnectionCore::drop_handlers() {
    // A closed connection raises nothing more; handlers that hold the connection would keep it.
    request_received.clear();
    service_closed.clear();
}

void ConnectionCore::close() {
    std::shared_ptr<ConnectionCore> keep;  // released last
    std::map<std::uint64_t, Pending> pending;
    State was;
    {
        std::lock_guard guard(lock_);
        // On a serving end this may be the last reference, so the local holds the object until the
        // method returns.
        keep = std::move(keep_alive_);
        was = state_;
        // Set even when the peer had ended the connection before: from then on send() throws
        // hresult_closed instead of returning Failure.
        closed_here_ = true;
        if (was != State::Closed) {
            state_ = State::Closed;
            pending.swap(pending_);
            held_messages_.clear();
        }
    }
    if (was == State::Closed) {
        wait_in_flight();  // the end of the link may still be being told
        return;
    }
    if (link_) link_->close();
    fail_all(pending);
    awaiting_ -= pending.size();
    // Closing during the opening gives Unknown, whereas a link lost at that stage gives
    // AppUnavailable through ended().
    if (was == State::Opening) opened_.complete(AppServiceConnectionStatus::Unknown);
    drop_handlers();
    // Frames being handled, and requests raised, finish before the connection counts as closed.
    wait_in_flight();
}

}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel::AppService {

using Foundation::IAsyncOperation;
using Foundation::Collections::ValueSet;

void AppServiceDeferral::Complete() {
    // The exchange lets the first Complete() count alone; a second one would cancel out another
    // deferral still open.
    if (request_ && !done_->exchange(true)) request_->deferral_done();
}

ValueSet AppServiceRequest::Message() const { return request_->message; }

IAsyncOperation<AppServiceResponseStatus> AppServiceRequest::SendResponseAsync(ValueSet const& message) const {
    if (!message) throw hresult_argument_null(u"message");
    const auto bytes = impl::encode_value_set(message);
    {
        std::lock_guard guard(request_->lock);
        // Checked and set under the request's lock, so of two simultaneous responses one is sent
        // and the other gets Failure.
        if (request_->responded || request_->finished) return impl::completed_operation(AppServiceResponseStatus::Failure);
        if (bytes.size() + 8 > impl::kMaxFramePayload)
            return impl::completed_operation(AppServiceResponseStatus::MessageSizeTooLarge);
        // Set after the size check, so a handler whose response was too large may send a smaller
        // one. It stays set when sending fails, and the request then sends no NOREPLY either.
        request_->responded = true;
    }
    auto connection = request_->connection.lock();
    const bool sent = connection && connection->reply(request_->id, bytes);
    return impl::completed_operation(sent ? AppServiceResponseStatus::Success : AppServiceResponseStatus::Failure);
}

AppServiceDeferral AppServiceRequestReceivedEventArgs::GetDeferral() const {
    std::lock_guard guard(request_->lock);
    // Taken while the handler runs, this keeps the request open past the handler's return. Taken
    // after the request has finished it delays nothing, as maybe_finish() stops at finished.
    ++request_->deferrals;
    return AppServiceDeferral(request_);
}

AppServiceConnection::AppServiceConnection() : core_(std::make_shared<impl::ConnectionCore>()) {}

impl::ConnectionCore& AppServiceConnection::checked() const {
    // A handle without a core throws here instead of dereferencing null.
    if (!core_) throw hresult_argument_null(u"connection");
    return *core_;
}

hstring AppServiceConnection::PackageFamilyName() const { return checked().family(); }
void AppServiceConnection::PackageFamilyName(hstring const& value) const { checked().set_family(value); }
hstring AppServiceConnection::AppServiceName() const { return checked().service(); }
void AppServiceConnection::AppServiceName(hstring const& value) const { checked().set_service(value); }

IAsyncOperation<AppServiceConnectionStatus> AppServiceConnection::OpenAsync() const { return checked().open(); }

IAsyncOperation<AppServiceResponse> AppServiceConnection::SendMessageAsync(ValueSet const& message) const {
    return checked().send(message);
}

event_token AppServiceConnection::RequestReceived(
    std::function<void(AppServiceConnection const&, AppServiceRequestReceivedEventArgs const&)> handler) const {
    // Goes through the core rather than straight to the event, because the first handler of a
    // client must also release the messages held for it.
    return checked().add_request_handler(std::move(handler));
}
// has_handler_ stays set, so once the last handler is removed, new messages are not held again but
// are raised to nobody and answered with a NOREPLY.
void AppServiceConnection::RequestReceived(event_token token) const { checked().request_received.remove(token); }

event_token AppServiceConnection::ServiceClosed(
    std::function<void(AppServiceConnection const&, AppServiceClosedEventArgs const&)> handler) const {
    return checked().service_closed.add(std::move(handler));
}
void AppServiceConnection::ServiceClosed(event_token token) const { checked().service_closed.remove(token); }

void AppServiceConnection::Close() const { checked().close(); }

}  // namespace winrt::Windows::ApplicationModel::AppService
