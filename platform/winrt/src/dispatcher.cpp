// The UI thread's dispatcher, the main view, unhandled errors and the thread pool.
#include <atomic>
#include <cstdio>

#include "dispatcher_core.h"
#include "win32/thread.h"

namespace winrt::impl {

using Windows::UI::Core::CoreDispatcherPriority;

namespace {

// Runs work on a UI thread from four priority queues and a set of timers, and builds the window,
// dispatcher, unhandled error and thread pool calls on top. Any thread may post; the loop in run
// takes one item at a time, moves due timers into the Normal queue and sleeps until the next
// deadline or post. Shutting down refuses new work and tells the owners of dropped work through
// their dropped callbacks. Each core guards its queues with its own lock, while the main core is a
// global behind g_main_lock.
thread_local std::shared_ptr<DispatcherCore> t_current;
std::mutex g_main_lock;
std::shared_ptr<DispatcherCore> g_main;
std::atomic<bool> g_main_shut_down{false};  // the main view's queue has shut down

// Maps a priority to its queue; run_one scans from 0, so a lower index runs sooner.
int queue_index(CoreDispatcherPriority priority) {
    switch (priority) {
        case CoreDispatcherPriority::High: return 0;
        case CoreDispatcherPriority::Normal: return 1;
        case CoreDispatcherPriority::Low: return 2;
        case CoreDispatcherPriority::Idle: return 3;
    }
    // Reached when a number outside the enumeration was cast to the priority type.
    throw hresult_invalid_argument(u"The dispatcher priority is not one of Idle, Low, Normal, High.");
}

}  // namespace

DispatcherCore::DispatcherCore() : owner_(std::this_thread::get_id()) {}
DispatcherCore::~DispatcherCore() = default;

// Returns false once the core has shut down; then neither work nor dropped is called.
bool DispatcherCore::post(CoreDispatcherPriority priority, std::function<void()> work, std::function<void()> dropped) {
    // Worked out before locking, so a bad priority throws with nothing queued.
    const int index = queue_index(priority);
    {
        std::lock_guard lock(lock_);
        if (shut_down_) return false;
        queues_[index].push_back({std::move(work), std::move(dropped)});
        ++posts_;
    }
    // Two conditions are signalled because wait_for_post sleeps on posted_ and run on
    // clock_posted_.
    posted_.notify_all();
    clock_posted_.notify_all();
    return true;
}

// Returns the id that cancel_timer takes, or 0 when the core has shut down and the timer was not
// kept.
std::uint64_t DispatcherCore::add_timer(Nanos deadline, std::function<void()> work, std::function<void()> dropped) {
    std::uint64_t id;
    {
        std::lock_guard lock(lock_);
        if (shut_down_) return 0;
        id = next_timer_id_++;
        // The id in the key keeps timers with equal deadlines apart and in order of creation: of
        // (500, 7) and (500, 8), the first runs first. timer_deadlines_ leads from an id back to
        // this key, so both maps must change together.
        timers_.emplace(std::pair(deadline, id), Work{std::move(work), std::move(dropped)});
        timer_deadlines_.emplace(id, deadline);
        // Ends the sleep in run, which then works out its deadline again in case this timer is the
        // earliest.
        ++posts_;
    }
    clock_posted_.notify_all();
    return id;
}

// Does nothing for an unknown id or a timer already moved to the Normal queue, whose work will
// still run. The dropped callback of a canceled timer is not called.
void DispatcherCore::cancel_timer(std::uint64_t id) {
    std::lock_guard lock(lock_);
    auto it = timer_deadlines_.find(id);
    if (it == timer_deadlines_.end()) return;
    timers_.erase(std::pair(it->second, id));
    timer_deadlines_.erase(it);
}

DispatcherCore::Nanos DispatcherCore::next_timer() const {
    std::lock_guard lock(lock_);
    return timers_.empty() ? win32::clock::kInfinite : timers_.begin()->first.first;
}

// The caller must hold lock_. Due timers join the back of the Normal queue in deadline order,
// behind work already waiting there.
void DispatcherCore::post_due_timers_locked() {
    const Nanos now = win32::clock::monotonic();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        // Extracting the node lets the work be moved out and keeps the key readable after the
        // entry has left the map.
        auto node = timers_.extract(timers_.begin());
        timer_deadlines_.erase(node.key().second);
        queues_[queue_index(CoreDispatcherPriority::Normal)].push_back(std::move(node.mapped()));
    }
}

// Runs at most one item and returns whether it did.
bool DispatcherCore::run_one() {
    std::function<void()> work;
    {
        std::lock_guard lock(lock_);
        if (shut_down_) return false;
        post_due_timers_locked();
        // Each call scans again from High, so a High item posted by running work goes ahead of
        // Normal items that were waiting. A steady flow of higher work holds back the lower
        // queues.
        for (auto& queue : queues_) {
            if (queue.empty()) continue;
            work = std::move(queue.front().run);
            queue.pop_front();
            break;
        }
    }
    if (!work) return false;
    // Called without the lock, so the work can post, add timers or shut the core down.
    work();
    return true;
}

void DispatcherCore::run_until_idle() {
    while (run_one()) {
    }
}

void DispatcherCore::run() {
    for (;;) {
        run_until_idle();
        std::unique_lock lock(lock_);
        if (stopped_ || shut_down_) return;
        const std::uint64_t seen = posts_;
        const Nanos deadline = timers_.empty() ? win32::clock::kInfinite : timers_.begin()->first.first;
        // A timer may have fallen due since the queues were drained; going round again runs it
        // without sleeping.
        if (deadline <= win32::clock::monotonic()) continue;
        clock_posted_.wait_until(lock, deadline, [&] { return stopped_ || shut_down_ || posts_ != seen; });
    }
}

// Ends run only after its current pass has drained the queues, since run_one does not look at
// stopped_.
void DispatcherCore::stop() {
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
    }
    clock_posted_.notify_all();
    posted_.notify_all();
}

// Refuses further work and empties the queues and timers. Items are swapped out under the lock and
// their dropped callbacks called after it, because those may call back into this core, where post
// now returns false.
void DispatcherCore::shut_down() {
    std::deque<Work> dropped[4];
    decltype(timers_) timers;
    {
        std::lock_guard lock(lock_);
        shut_down_ = true;
        for (int i = 0; i < 4; ++i) dropped[i].swap(queues_[i]);
        timers.swap(timers_);
        timer_deadlines_.clear();
    }
    // The flag is set only while this core is still the main one, so shut down comes before
    // set_main(nullptr). raise_unhandled relies on it.
    if (main().get() == this) g_main_shut_down = true;
    clock_posted_.notify_all();
    posted_.notify_all();
    // What awaits the dropped work goes on now, while this thread is still there to run it.
    for (auto& queue : dropped)
        for (auto& work : queue)
            if (work.dropped) work.dropped();
    for (auto& [key, work] : timers)
        if (work.dropped) work.dropped();
}

// Returns true when a queue holds work or the core has shut down, and false when the bound passes.
// Pending timers do not count until they have been moved to a queue.
bool DispatcherCore::wait_for_post(std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    auto has_work = [&] {
        for (auto& q : queues_)
            if (!q.empty()) return true;
        return shut_down_;
    };
    return posted_.wait_for(lock, bound, has_work);
}

bool DispatcherCore::visible() const {
    std::lock_guard lock(lock_);
    return visible_;
}

void DispatcherCore::set_visible(bool visible) {
    {
        std::lock_guard lock(lock_);
        if (visible_ == visible) return;
        visible_ = visible;
    }
    // Raised outside the lock, so handlers may call visible(), and only on a real change.
    // shared_from_this needs the core to be owned by a shared_ptr.
    visibility_changed(Windows::UI::Core::CoreWindow(shared_from_this()),
                       Windows::UI::Core::VisibilityChangedEventArgs{visible});
}

std::shared_ptr<DispatcherCore> DispatcherCore::current() { return t_current; }
void DispatcherCore::set_current(std::shared_ptr<DispatcherCore> core) { t_current = std::move(core); }

std::shared_ptr<DispatcherCore> DispatcherCore::main() {
    std::lock_guard lock(g_main_lock);
    return g_main;
}

void DispatcherCore::set_main(std::shared_ptr<DispatcherCore> core) {
    std::lock_guard lock(g_main_lock);
    // Only a new main core clears the flag; setting null keeps it, so errors arriving after
    // shutdown are still recognised.
    if (core) g_main_shut_down = false;
    g_main = std::move(core);
}

// ---- Resumption ------------------------------------------------------------------------------

resume_context capture_context() { return {t_current}; }

// Resumes directly when no UI thread was captured or this is already that thread; otherwise the
// coroutine is queued there at Normal priority.
void resume_on(resume_context const& context, std::coroutine_handle<> coroutine) {
    if (!context.ui || context.ui->has_thread_access()) {
        coroutine.resume();
        return;
    }
    // A UI thread that has shut down never resumes its coroutines again (their frames stay).
    context.ui->post(CoreDispatcherPriority::Normal, [coroutine] { coroutine.resume(); });
}

}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel::Core {

// Shared by the event arguments and raise_unhandled, so a handler's Propagate call is seen once
// the event returns.
struct UnhandledErrorState {
    std::exception_ptr error;
    std::atomic<bool> handled{false};
};

namespace {

event<Foundation::IInspectable const&, UnhandledErrorDetectedEventArgs const&>& unhandled_event() {
    // Allocated once and not deleted, so the event stays usable while other statics are destroyed
    // at exit.
    static auto* e = new event<Foundation::IInspectable const&, UnhandledErrorDetectedEventArgs const&>;
    return *e;
}

[[noreturn]] void end_process(std::exception_ptr error) {
    const auto e = to_hresult_error(error);
    std::fprintf(stderr, "unhandled error 0x%08X: %s\n", static_cast<unsigned>(e.code()), e.what());
    std::fflush(stderr);
    std::terminate();
}

}  // namespace

bool UnhandledError::Handled() const { return state_->handled; }

void UnhandledError::Propagate() const {
    // Set before the rethrow, which leaves the function.
    state_->handled = true;
    std::rethrow_exception(state_->error);
}

CoreApplicationView CoreApplication::MainView() {
    auto main = impl::DispatcherCore::main();
    if (!main) throw hresult_illegal_method_call(u"The application has no main view.");
    return CoreApplicationView(main);
}

event_token CoreApplication::UnhandledErrorDetected(
    std::function<void(Foundation::IInspectable const&, UnhandledErrorDetectedEventArgs const&)> handler) {
    return unhandled_event().add(std::move(handler));
}

void CoreApplication::UnhandledErrorDetected(event_token token) { unhandled_event().remove(token); }

}  // namespace winrt::Windows::ApplicationModel::Core

namespace winrt::impl {

// Offers the error to the UnhandledErrorDetected handlers on the main view's thread. Unless one of
// them marks it handled through Propagate, the process ends. With no main view, or one that
// refuses the post, the handlers are skipped and the error is judged here.
void raise_unhandled(std::exception_ptr error) {
    using namespace Windows::ApplicationModel::Core;
    auto main = DispatcherCore::main();
    auto raise = [error] {
        auto state = std::make_shared<UnhandledErrorState>();
        state->error = error;
        UnhandledErrorDetectedEventArgs args{UnhandledError(state)};
        unhandled_event()(nullptr, args);
        if (!state->handled) end_process(error);
    };
    if (main && main->post(CoreDispatcherPriority::Normal, raise)) return;
    // Once the main view has shut down, the work its queue dropped ends as canceled and work
    // queued later is refused (closed): such an error unwinding a coroutine has no one left to
    // tell. Any other error ends the process.
    const HRESULT code = to_hresult_error(error).code();
    if (g_main_shut_down && (code == hresult_canceled().code() || code == hresult_closed().code())) return;
    end_process(error);
}

}  // namespace winrt::impl

namespace winrt::Windows::UI::Core {

bool CoreDispatcher::HasThreadAccess() const { return core_ && core_->has_thread_access(); }

// Queues the handler even when called on the UI thread, so it does not run before this returns. A
// null dispatcher or handler and a refused post throw from the call itself instead of failing the
// action.
Foundation::IAsyncAction CoreDispatcher::RunAsync(CoreDispatcherPriority priority, DispatchedHandler handler) const {
    if (!core_) throw hresult_argument_null(u"dispatcher");
    if (!handler) throw hresult_argument_null(u"agileCallback");
    impl::async_source<void> done;
    // Work the dispatcher drops as it shuts down never runs: its action ends as canceled.
    const bool queued = core_->post(
        priority,
        [done, handler = std::move(handler)] {
            try {
                handler();
                done.complete();
            } catch (...) {
                // The handler's exception goes to whoever awaits the action and does not reach the
                // dispatcher loop.
                done.fail(std::current_exception());
            }
        },
        [done] { done.cancel(); });
    if (!queued) throw hresult_closed(u"The dispatcher has shut down.");
    return done.operation();
}

bool CoreWindow::Visible() const { return core_ && core_->visible(); }
void CoreWindow::Activate() const {
    if (core_) core_->set_visible(true);
}
// Hides the window and raises VisibilityChanged if it was visible; the dispatcher keeps running.
void CoreWindow::Close() const {
    if (core_) core_->set_visible(false);
}

event_token CoreWindow::VisibilityChanged(
    std::function<void(CoreWindow const&, VisibilityChangedEventArgs const&)> handler) const {
    if (!core_) throw hresult_argument_null(u"window");
    return core_->visibility_changed.add(std::move(handler));
}

void CoreWindow::VisibilityChanged(event_token token) const {
    if (core_) core_->visibility_changed.remove(token);
}

// On a thread without a core this returns a window with a null core: Visible is false, and
// Activate and Close do nothing.
CoreWindow CoreWindow::GetForCurrentThread() {
    auto core = impl::DispatcherCore::current();
    return core ? CoreWindow(core) : CoreWindow(nullptr);
}

}  // namespace winrt::Windows::UI::Core

namespace winrt::Windows::System::Threading {

namespace {

struct PoolWork {
    WorkItemHandler handler;
    impl::async_source<void> done;
};

void CALLBACK run_pool_work(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
    // Takes back the ownership that RunAsync released, so the item is freed on every way out.
    std::unique_ptr<PoolWork> item(static_cast<PoolWork*>(context));
    try {
        // The handler receives its own operation, the same one the caller of RunAsync holds.
        item->handler(item->done.operation());
        item->done.complete();
    } catch (...) {
        item->done.fail(std::current_exception());
    }
    // Each work object is submitted once, so its callback closes it; the pool frees it after the
    // callback has ended.
    CloseThreadpoolWork(work);
}

}  // namespace

Foundation::IAsyncAction ThreadPool::RunAsync(WorkItemHandler handler) {
    return RunAsync(std::move(handler), WorkItemPriority::Normal);
}

// The priority is accepted but has no effect.
Foundation::IAsyncAction ThreadPool::RunAsync(WorkItemHandler handler, WorkItemPriority) {
    if (!handler) throw hresult_argument_null(u"handler");
    auto item = std::make_unique<PoolWork>();
    item->handler = std::move(handler);
    // Fetched before submitting, because the callback may finish and free the item before
    // SubmitThreadpoolWork returns.
    auto operation = item->done.operation();
    PTP_WORK work = CreateThreadpoolWork(run_pool_work, item.get(), nullptr);
    if (!work) throw hresult_error(HRESULT_FROM_WIN32(GetLastError()), u"No pool work could be created.");
    // Ownership passes to the callback only once the work object exists; if creating it fails, the
    // unique_ptr frees the item during the throw.
    item.release();
    SubmitThreadpoolWork(work);
    return operation;
}

}  // namespace winrt::Windows::System::Threading
