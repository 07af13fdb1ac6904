// The running app: publication, background activations, lifecycle, the commands that drive it.
#include "app_host.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "package_internal.h"
#include "value_codec.h"
#include "winrt/dialogs.h"
#include "winrt/testing.h"
#include "winrt/timing.h"

// Hosts one app in its process and lets other processes find and drive it. AppHost::start makes
// the application, publishes a socket, a record and a state file in the apps directory, and queues
// OnLaunched. Incoming links pass through accept to greet, which turns a service hello into a
// background task on a pool thread and a control hello into a command on the UI thread. close asks
// the app to wind down and waits a bounded time for tasks and deferrals; finish then withdraws the
// publication and stops the UI queue. running_apps, connect_to_app and send_app_command are the
// calling side and read the same directory.
template <>
struct winrt::impl::record_name<winrt::Windows::ApplicationModel::AppService::AppServiceTriggerDetails> {
    // Having this name makes the details type a boxable_record, which the box_value call in
    // TriggerDetails needs; the specialisation has to stand before that use.
    static constexpr std::u16string_view value = u"Windows.ApplicationModel.AppService.AppServiceTriggerDetails";
};

namespace winrt::impl {

using Windows::Foundation::IAsyncAction;
using Windows::Foundation::IAsyncOperation;
using Windows::UI::Core::CoreDispatcherPriority;
using namespace Windows::ApplicationModel;
using namespace Windows::ApplicationModel::Activation;

namespace {

// Guards g_hosts, which start appends to, local searches and finish prunes.
std::mutex g_hosts_lock;
// Weak, so that being listed does not keep a host alive; readers must lock an entry and skip it
// when it has expired.
std::vector<std::weak_ptr<AppHost>> g_hosts;
std::weak_ptr<Application> g_current_app;
// While true, connect_to_app links directly to a host in this process; when false even such a host
// is reached through its socket.
std::atomic<bool> g_local_transport{true};

std::mutex g_commands_lock;
// The map is built on the first call, so a command registered during static initialisation finds
// it ready. Callers hold g_commands_lock while they use the reference.
std::map<std::string, ControlHandler>& commands() {
    static std::map<std::string, ControlHandler> c;
    return c;
}

// The file name carries the pid: running_apps parses it back out of the stem, so "4211.app" stands
// for process 4211.
std::filesystem::path record_path(pid_t pid) { return apps_dir() / (std::to_string(pid) + ".app"); }
// Keyed by family and not by pid, so the state outlives the process and the next start of the same
// package can read how the last run ended.
std::filesystem::path state_path(std::u16string_view family) { return apps_dir() / (to_string(family) + ".state"); }

// A missing or unreadable file gives an empty string, which start treats like an app that was not
// running.
std::string read_state(std::u16string_view family) {
    std::ifstream in(state_path(family));
    std::string state;
    std::getline(in, state);
    return state;
}

// The "dialogs" command prints one dialog per line with tabs between the fields, so a line break
// or tab inside a title, text or label must not appear raw. A title of two lines, "Save" and
// "now", comes out as Save\nnow on one line.
std::string escaped(std::u16string_view text) {
    std::string out;
    for (char c : to_string(text)) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

}  // namespace

namespace testing_hooks {
void set_local_app_transport(bool enabled) { g_local_transport = enabled; }
}  // namespace testing_hooks

// Derived from the pid alone, so a client that has found an app's record knows its socket without
// further data.
std::filesystem::path app_socket_path(pid_t pid) { return apps_dir() / (std::to_string(pid) + ".sock"); }

// The first registration of a name wins; a second one leaves it in place and returns false. A
// built-in command with its proper argument count is matched before this table is searched.
bool register_app_command(std::string name, ControlHandler handler) {
    std::lock_guard guard(g_commands_lock);
    return commands().emplace(std::move(name), std::move(handler)).second;
}

// ---- Background tasks and suspension --------------------------------------------------------

void TaskCore::deferral_taken() {
    // A deferral taken before OnBackgroundActivated returns keeps the task open past that return,
    // because maybe_done wants the count back at zero.
    std::lock_guard guard(lock);
    ++deferrals;
}

void TaskCore::deferral_done() {
    std::unique_lock held(lock);
    --deferrals;
    maybe_done(held);
}

// Called by activate once the app's activation code is through, whether it returned or threw.
// Without a deferral outstanding this ends the task on the spot.
void TaskCore::activation_returned() {
    std::unique_lock held(lock);
    returned = true;
    maybe_done(held);
}

// Ends the task once the activation has returned and no deferral is left, whichever comes last.
// With one deferral, activation_returned finds deferrals at 1 and leaves; the later deferral_done
// brings it to 0 and goes on. The caller passes the lock held and may get it back released, so it
// must not touch guarded fields afterwards.
void TaskCore::maybe_done(std::unique_lock<std::mutex>& held) {
    if (!returned || deferrals > 0 || done) return;
    // Set under the lock, so two threads arriving together cannot both run the ending below.
    done = true;
    // What follows runs code of other objects, which may come back to this task and take its lock;
    // the mutex is not recursive.
    held.unlock();
    if (connection) connection->close();
    // A finished task is never cancelled: its handlers (which often hold a deferral, and so
    // the task) go now.
    canceled_event.clear();
    // The host drops its reference before ended completes, so whoever awaits the task finds it
    // already off the list. The caller's own reference keeps this object alive for the next line.
    if (auto h = host.lock()) h->task_done(this);
    ended.complete();
}

// Raises Canceled at most once, and not for a task that has ended. Both a lost peer and a closing
// app may call it; the first reason is the one the handlers see.
void TaskCore::cancel(BackgroundTaskCancellationReason reason) {
    {
        std::lock_guard guard(lock);
        if (canceled || done) return;
        canceled = true;
    }
    // Raised outside the lock because a handler commonly completes its deferral, which locks the
    // same mutex in deferral_done.
    canceled_event(IBackgroundTaskInstance(shared_from_this()), reason);
}

// Until raised is set, a count of zero proves nothing: a first handler may take and complete its
// deferral (0, 1, 0) while a second handler has yet to run and take its own. Called with the lock
// held, which is released before waiters are resumed.
void SuspendCore::check(std::unique_lock<std::mutex>& held) {
    if (!raised || deferrals > 0) return;
    held.unlock();
    done.complete();
}

// ---- The host --------------------------------------------------------------------------------

std::shared_ptr<AppHost> AppHost::start(std::shared_ptr<DispatcherCore> ui, std::shared_ptr<const Manifest> manifest,
                                        std::function<std::shared_ptr<Application>()> const& factory, hstring arguments) {
    std::shared_ptr<AppHost> host(new AppHost);
    host->ui_ = std::move(ui);
    host->manifest_ = std::move(manifest);
    // Must be read before write_state("running") below overwrites the previous run's word.
    const std::string previous_text = read_state(host->manifest_->family_name);
    // A run that stopped after being suspended, without a close, counts as terminated by the
    // system. A leftover "running" or no file at all gives NotRunning.
    const auto previous = previous_text == "closed"      ? ApplicationExecutionState::ClosedByUser
                          : previous_text == "suspended" ? ApplicationExecutionState::Terminated
                                                         : ApplicationExecutionState::NotRunning;
    // The factory runs before anything is published, so a failure here leaves no socket or record
    // behind.
    host->app_ = factory ? factory() : nullptr;
    if (!host->app_) throw hresult_invalid_argument(u"The application factory made no application.");
    host->app_->host_ = host;
    g_current_app = host->app_;

    const pid_t pid = ::getpid();
    // The host owns the listener, so a strong capture would form a cycle and the host would not be
    // freed. A link that arrives after the host has gone is closed.
    host->listener_ = SocketListener::listen(app_socket_path(pid), [weak = std::weak_ptr<AppHost>(host)](std::shared_ptr<Link> link) {
        if (auto h = weak.lock()) h->accept(std::move(link));
        else link->close();
    });
    if (!host->listener_) throw hresult_access_denied(u"The app cannot publish its socket in the machine root.");
    // Written after the socket listens, so a client that finds the record can already connect.
    host->record_ = record_path(pid);
    {
        // The start time lets running_apps tell this process from a later one that got the same
        // pid. The inner block closes the stream, so the record is on file before the host goes
        // on.
        std::ofstream record(host->record_, std::ios::trunc);
        record << "family=" << to_string(host->manifest_->family_name) << "\napp=" << to_string(host->manifest_->app_id)
               << "\nstart=" << process_start_time(pid) << '\n';
    }
    host->write_state("running");
    {
        std::lock_guard guard(g_hosts_lock);
        g_hosts.push_back(host);
    }
    // Queued, not called: start returns first and the launch happens when the caller runs the UI
    // queue, through run in Application::Start or run_until_idle in RunningApp. The closure holds
    // the host until then.
    host->ui_->post(CoreDispatcherPriority::Normal, [host, previous, arguments = std::move(arguments)] {
        try {
            host->app_->OnLaunched(LaunchActivatedEventArgs(previous, arguments));
        } catch (...) {
            raise_unhandled(std::current_exception());
        }
    });
    return host;
}

AppHost::~AppHost() = default;

// Replaces the whole file with one word and a line break, the form read_state reads back.
void AppHost::write_state(const char* state) {
    std::ofstream out(state_path(manifest_->family_name), std::ios::trunc);
    out << state << '\n';
}

// Finds a host of this process that has not finished; expired entries and other families are
// passed over, and null means there is none.
std::shared_ptr<AppHost> AppHost::local(std::u16string_view family) {
    std::lock_guard guard(g_hosts_lock);
    for (auto const& weak : g_hosts)
        if (auto h = weak.lock(); h && !h->finished_ && h->manifest_->family_name == family) return h;
    return nullptr;
}

// The server end takes the same accept path as a socket link, so greet applies its checks to local
// callers too.
std::shared_ptr<Link> AppHost::connect_local() {
    auto [client, server] = make_local_link_pair();
    accept(server);
    return client;
}

void AppHost::accept(std::shared_ptr<Link> link) {
    ConnectionCore::accept(std::move(link), [weak = weak_from_this()](auto const& connection, std::vector<std::uint8_t> hello) {
        auto host = weak.lock();
        return host && host->greet(connection, std::move(hello));
    });
}

// True means the connection has been dealt with, which includes a polite refusal through welcome;
// false means the hello was malformed or of an unknown kind.
bool AppHost::greet(std::shared_ptr<ConnectionCore> const& connection, std::vector<std::uint8_t> hello) {
    PayloadReader r(hello);
    std::uint32_t kind;
    if (!r.u32(kind)) return false;
    if (kind == kHelloService) {
        hstring name;
        // The name is limited to 256, must be well-formed UTF-16 and must end the payload;
        // trailing bytes reject the hello.
        if (!r.text16(name, 256) || !r.done() || !well_formed_utf16(name)) return false;
        auto task = std::make_shared<TaskCore>();
        {
            // The closing check and the insertion into tasks_ share one lock. close sets closing_
            // under it before copying the list, so a task admitted here is in that copy unless it
            // has already ended.
            std::lock_guard guard(lock_);
            if (closing_ || finished_) {
                connection->welcome(AppServiceConnectionStatus::AppUnavailable);
                return true;
            }
            const auto& services = manifest_->app_services;
            if (std::find(services.begin(), services.end(), name) == services.end()) {
                connection->welcome(AppServiceConnectionStatus::AppServiceUnavailable);
                return true;
            }
            task->host = weak_from_this();
            task->connection = connection;
            task->name = name;
            // Empty when no package launch is known for the peer's process.
            task->caller = launching_family(connection->peer_pid());
            tasks_.push_back(task);
        }
        // The task holds the connection, so a strong capture in the connection's callback would
        // keep both alive. It is set before the welcome, so a peer that leaves right after being
        // accepted still cancels the task.
        connection->on_peer_gone = [weak = std::weak_ptr<TaskCore>(task)] {
            if (auto t = weak.lock()) t->cancel(BackgroundTaskCancellationReason::Abort);
        };
        connection->welcome(AppServiceConnectionStatus::Success);
        activate(task);
        return true;
    }
    if (kind == kHelloControl) {
        std::uint32_t count;
        // The count is checked before the vector is sized by it, so a bogus number cannot ask for
        // a huge allocation.
        if (!r.u32(count) || count > 64) return false;
        std::vector<std::string> args(count);
        for (auto& arg : args)
            if (!r.text8(arg, 64 * 1024)) return false;
        if (!r.done()) return false;
        // Sends code, output and error text in the order ResultSink reads them, then closes, as a
        // control link carries one command. An exit code of -1 travels as 4294967295 and is cast
        // back to -1 there.
        auto reply = [connection](ControlResult const& result) {
            PayloadWriter w;
            w.u32(static_cast<std::uint32_t>(result.exit_code)).text8(result.out).text8(result.err);
            connection->send_raw(kResult, w.data);
            connection->close();
        };
        // Commands touch the application and its dialogs, so they run on the UI thread. The
        // captured self keeps the host alive until the reply has gone out.
        const bool queued = ui_->post(CoreDispatcherPriority::Normal, [self = shared_from_this(), args, reply] {
            auto op = self->control(args);
            op.Completed([self, args, reply](auto const& done, auto status) {
                ControlResult result;
                if (status == Windows::Foundation::AsyncStatus::Completed) result = done.GetResults();
                else result = {1, "", to_string(to_hresult_error(std::make_exception_ptr(hresult_error(done.ErrorCode(), u""))).message()) + "the command failed\n"};
                reply(result);
                // A successful close ends the app after the reply is sent, and at Low priority, so
                // Normal work already queued runs before finish stops the queue.
                if (args[0] == "close" && result.exit_code == 0)
                    self->ui_->post(CoreDispatcherPriority::Low, [self] { self->finish(); });
            });
        });
        // A queue that takes no more work would leave the client waiting, so it is answered here
        // instead.
        if (!queued) reply({1, "", "the app is closing\n"});
        return true;
    }
    return false;
}

// Runs the app's activation on a pool thread, so it neither blocks the UI thread nor the thread
// that delivered the hello.
void AppHost::activate(std::shared_ptr<TaskCore> const& task) {
    Windows::System::Threading::ThreadPool::RunAsync([self = shared_from_this(), task](auto&&) {
        try {
            self->app_->OnBackgroundActivated(BackgroundActivatedEventArgs(IBackgroundTaskInstance(task)));
        } catch (...) {
            // What escapes the activation ends it; the task then completes as usual.
        }
        // Requests that came in early are handed on now that the activation has had its chance to
        // set a handler. This must precede activation_returned, which closes the connection when
        // no deferral is held.
        if (task->connection) task->connection->release_held();
        task->activation_returned();
    });
}

// The task has no connection, so its TriggerDetails is null and no peer can cancel it; it shares
// activation, deferrals and closing with service tasks.
IAsyncAction AppHost::start_background_task() {
    auto task = std::make_shared<TaskCore>();
    {
        std::lock_guard guard(lock_);
        if (closing_ || finished_) throw hresult_illegal_method_call(u"The app is closing.");
        task->host = weak_from_this();
        tasks_.push_back(task);
    }
    activate(task);
    return task->ended.operation();
}

// The pointer serves for comparison alone. The lock is released before check_closing, which takes
// it again.
void AppHost::task_done(TaskCore* task) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(tasks_, [&](auto const& t) { return t.get() == task; });
    }
    check_closing();
}

// Releases the wait in close once close has reached its last step, no task is left and the
// Suspending deferrals are done. It is called after each of these events, and whichever comes last
// completes the wait: if the last task ends while a suspend deferral is open, this returns, and
// the call after that deferral finishes the job.
void AppHost::check_closing() {
    std::optional<async_source<void>> wait;
    {
        std::lock_guard guard(lock_);
        if (!closing_wait_ || !tasks_.empty()) return;
        // close_suspend_ is null when the app was already suspended; then the tasks alone decide.
        if (close_suspend_ && !close_suspend_->done.done()) return;
        wait = closing_wait_;
    }
    // Completed outside the lock, since what resumes here may enter the host again.
    wait->complete();
}

namespace {

// Raises Suspending and completes once its deferrals are done.
IAsyncAction raise_suspending(Application& app, std::shared_ptr<SuspendCore> const& core,
                              event<Windows::Foundation::IInspectable const&, SuspendingEventArgs const&> const& suspending) {
    // A handler that throws is reported, but the sequence goes on, so the suspension can still
    // complete.
    try {
        suspending(nullptr, SuspendingEventArgs(core));
    } catch (...) {
        raise_unhandled(std::current_exception());
    }
    // Setting raised after the handlers have run opens the gate in check; without deferrals the
    // action is complete before it is returned.
    std::unique_lock held(core->lock);
    core->raised = true;
    core->check(held);
    return core->done.operation();
}

// Completes when `action` does or `bound` of platform time has passed.
IAsyncAction bounded(std::shared_ptr<DispatcherCore> const& ui, IAsyncAction action, std::chrono::nanoseconds bound) {
    // The result does not tell which of the two came first, and a failed action also counts as
    // finished. When time runs out the action is not cancelled; its caller merely stops waiting.
    async_source<void> either;
    // The timer is made before Completed is attached, because an action that is already done may
    // call back at once and needs the timer to cancel.
    const auto timer = ui->add_timer(win32::clock::monotonic() + bound, [either] { either.complete(); });
    action.Completed([either, ui, timer](auto&&, auto) {
        either.complete();
        ui->cancel_timer(timer);
    });
    return either.operation();
}

}  // namespace

// Does nothing when the app is suspended or closing. The flag and the state file change after the
// deferrals are done or the bound has passed, so a run that dies earlier is not taken for a
// suspended one.
IAsyncAction AppHost::suspend() {
    auto self = shared_from_this();
    if (suspended_ || closing_) co_return;
    auto core = std::make_shared<SuspendCore>();
    co_await bounded(ui_, raise_suspending(*app_, core, app_->suspending_), Windows::UI::Xaml::kCloseBound);
    suspended_ = true;
    write_state("suspended");
}

// Undoes a completed suspend and is otherwise without effect. The file says "running" again before
// the handlers run.
IAsyncAction AppHost::resume() {
    auto self = shared_from_this();
    if (!suspended_ || closing_) co_return;
    suspended_ = false;
    write_state("running");
    try {
        app_->resuming_(nullptr, nullptr);
    } catch (...) {
        raise_unhandled(std::current_exception());
    }
}

// Winds the app down in five steps but leaves it published; callers must follow with finish. A
// second call returns at once without waiting for the first.
IAsyncAction AppHost::close() {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<TaskCore>> tasks;
    {
        std::lock_guard guard(lock_);
        if (closing_) co_return;
        // From here on greet answers services with AppUnavailable and start_background_task
        // throws, so the task list can only shrink.
        closing_ = true;
    }
    ui_->set_visible(false);                                   // 1
    std::shared_ptr<SuspendCore> suspend;
    // A suspended app has had its Suspending event and is not told twice.
    if (!suspended_) {                                         // 2
        suspend = std::make_shared<SuspendCore>();
        {
            std::lock_guard guard(lock_);
            close_suspend_ = suspend;
        }
        // The last deferral may be completed on another thread, so the check is queued to the UI
        // thread.
        raise_suspending(*app_, suspend, app_->suspending_).Completed([self](auto&&, auto) {
            self->ui_->post(CoreDispatcherPriority::Normal, [self] { self->check_closing(); });
        });
    }
    {
        std::lock_guard guard(lock_);
        // A copy, because task_done erases from tasks_ while the loop below is awaiting; it also
        // keeps the tasks alive until they have been told.
        tasks = tasks_;
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {           // 3 (each on a platform thread)
        // Made before the await, not as a temporary of the co_await expression: GCC 12
        // destroys such a lambda twice, which let go of its task once too often (the task was
        // freed while `tasks` still held it, when the app had completed its deferral).
        auto cancel = Windows::System::Threading::ThreadPool::RunAsync(
            [task = tasks[i]](auto&&) { task->cancel(BackgroundTaskCancellationReason::Terminating); });
        // Waits for the cancellation handlers of this task to return before the next is told, not
        // for the task to end; that is left to step 5.
        co_await cancel;
    }
    dialogs::cancel_all();                                     // 4
    async_source<void> wait;                                   // 5
    {
        std::lock_guard guard(lock_);
        // Until this is set, check_closing ignores tasks that end. The direct call below covers
        // the case where the last one ended during the steps above and nobody else would complete
        // the wait.
        closing_wait_ = wait;
    }
    check_closing();
    co_await bounded(ui_, wait.operation(), Windows::UI::Xaml::kCloseBound);
}

// Takes effect once, however often it is called, and does not need close before it; then the app
// simply gets no Suspending event or cancellation.
void AppHost::finish() {
    if (finished_.exchange(true)) return;
    std::vector<std::shared_ptr<TaskCore>> tasks;
    std::shared_ptr<SuspendCore> suspend;
    std::optional<async_source<void>> wait;
    {
        // The members are moved out under the lock and completed after it, since completing them
        // can run code that locks the host.
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
        suspend = std::move(close_suspend_);
        wait = std::move(closing_wait_);
        closing_wait_.reset();
    }
    if (suspend) suspend->done.complete();  // what still waited on them lets go of the host
    if (wait) wait->complete();
    for (auto const& task : tasks)
        if (task->connection) task->connection->close();
    dialogs::cancel_all();
    // New connections stop first, then the record goes, so that clients no longer find the app.
    // The error code keeps an already missing file from throwing.
    listener_.reset();
    std::error_code ec;
    std::filesystem::remove(record_, ec);
    write_state("closed");
    {
        std::lock_guard guard(g_hosts_lock);
        // Drops this host and sweeps out entries whose hosts have gone.
        std::erase_if(g_hosts, [&](auto const& w) { return w.expired() || w.lock().get() == this; });
    }
    // Last, because it makes run return in Application::Start, which then calls finish again to no
    // effect.
    ui_->stop();
}

// Name and argument count are matched together, so a built-in name with the wrong count falls
// through to the registered commands and then to exit code 2; code 1 means a known command failed.
// The arguments are taken by value because the coroutine uses them across awaits.
IAsyncOperation<ControlResult> AppHost::control(std::vector<std::string> args) {
    auto self = shared_from_this();
    ControlResult result;
    const std::string command = args.empty() ? "" : args[0];
    const std::size_t n = args.size();
    if (command == "suspend" && n == 1) {
        co_await suspend();
        result.out = "suspended\n";
    } else if (command == "resume" && n == 1) {
        co_await resume();
        result.out = "resumed\n";
    } else if (command == "close" && n == 1) {
        co_await close();
        result.out = "closed\n";
    } else if (command == "dialogs" && n == 1) {
        for (auto const& d : dialogs::list()) {
            result.out += std::string(d.shown ? "shown" : "waiting") + "\t" + escaped(d.title) + "\t" + escaped(d.content) + "\t";
            // Labels share the last field, parted by "|": a dialog with two buttons ends in
            // Yes|No.
            for (std::size_t i = 0; i < d.labels.size(); ++i) result.out += (i ? "|" : "") + escaped(d.labels[i]);
            result.out += "\n";
        }
    } else if (command == "answer" && n == 2) {
        std::string reason;
        const auto key = args[1] == "--enter" ? dialogs::Key::Enter : args[1] == "--escape" ? dialogs::Key::Escape : dialogs::Key::Label;
        if (dialogs::answer(key, to_hstring(args[1]), reason)) result.out = "answered\n";
        else result = {1, "", reason + "\n"};
    } else if (command == "launched" && n == 1) {
        for (auto const& uri : launched_uris()) result.out += "uri " + to_string(uri) + "\n";
        for (auto const& p : launched_processes()) {
            // Gives lines such as "fulltrust 4211 winrt_pingpong exited 0", or "running" while no
            // exit code is recorded.
            result.out += "fulltrust " + std::to_string(p.pid) + " " + p.executable.filename().string() + " ";
            result.out += p.exit_code ? "exited " + std::to_string(*p.exit_code) + "\n" : std::string("running\n");
        }
    } else {
        ControlHandler handler;
        {
            // The handler is copied under the lock and run after it, so it may await, or register
            // commands itself, without blocking the table.
            std::lock_guard guard(g_commands_lock);
            if (auto it = commands().find(command); it != commands().end()) handler = it->second;
        }
        if (handler) co_return co_await handler(args);
        result = {2, "", "unknown app command \"" + command + "\" (or wrong arguments)\n"};
    }
    co_return result;
}

// ---- Finding apps -------------------------------------------------------------------------------

std::vector<RunningAppRecord> running_apps() {
    std::vector<RunningAppRecord> apps;
    std::error_code ec;
    // With an error code a missing directory yields no entries, so no apps, instead of an
    // exception.
    for (auto const& entry : std::filesystem::directory_iterator(apps_dir(), ec)) {
        if (entry.path().extension() != ".app") continue;
        RunningAppRecord app;
        try {
            // A stem that does not start with a number throws and the file is skipped.
            app.pid = static_cast<pid_t>(std::stol(entry.path().stem().string()));
        } catch (...) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string start;
        for (std::string line; std::getline(in, line);) {
            // Splits at the first "=", so a value may contain further ones; a line without one is
            // ignored.
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const auto key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "family") app.family = value;
            else if (key == "app") app.app_id = value;
            else if (key == "start") start = value;
        }
        // A crashed process leaves its record behind. If pid 4211 is now free or belongs to a
        // process with another start time, the times differ and the record is passed over.
        if (app.family.empty() || start.empty() || process_start_time(app.pid) != start) continue;  // gone
        app.state = read_state(to_hstring(app.family));
        apps.push_back(app);
    }
    // Directory order is unspecified; sorting makes the list, and the order in which
    // connect_to_app tries apps, repeatable.
    std::sort(apps.begin(), apps.end(), [](auto const& a, auto const& b) { return a.pid < b.pid; });
    return apps;
}

// Tries a host in this process first, then the published apps of the family by rising pid, moving
// on when a socket does not answer. Null means nobody could be reached.
std::shared_ptr<Link> connect_to_app(std::u16string_view family) {
    if (g_local_transport)
        if (auto host = AppHost::local(family)) return host->connect_local();
    for (auto const& app : running_apps())
        if (to_hstring(app.family) == family)
            if (auto link = connect_socket_link(app_socket_path(app.pid))) return link;
    return nullptr;
}

namespace {

// Receives the answer to one command and wakes the thread waiting in send_app_command; lock guards
// both result and closed.
class ResultSink final : public LinkSink {
public:
    bool on_frame(std::uint32_t type, std::vector<std::uint8_t> payload) override {
        PayloadReader r(payload);
        std::uint32_t code;
        ControlResult result;
        // The frame must be a result and be read to its last byte, else it is refused and the
        // waiter is not woken by it.
        if (type != kResult || !r.u32(code) || !r.text8(result.out, kMaxFramePayload) ||
            !r.text8(result.err, kMaxFramePayload) || !r.done())
            return false;
        result.exit_code = static_cast<int>(code);
        std::lock_guard guard(lock);
        this->result = result;
        arrived.notify_all();
        return true;
    }
    // Wakes the waiter even without a result, so an app that goes away mid-command does not leave
    // it blocked.
    void on_closed() override {
        std::lock_guard guard(lock);
        closed = true;
        arrived.notify_all();
    }
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<ControlResult> result;
    bool closed = false;
};

}  // namespace

// An empty name matches every running app, otherwise the family or the pid as text; exactly one
// must remain. With pids 100 and 200 running, "" is ambiguous and "200" picks the second.
ControlResult send_app_command(std::string const& app, std::vector<std::string> const& args) {
    const auto apps = running_apps();
    std::vector<RunningAppRecord> matches;
    for (auto const& a : apps)
        if (app.empty() || a.family == app || std::to_string(a.pid) == app) matches.push_back(a);
    if (matches.empty()) return {1, "", app.empty() ? "no app is running\n" : "no running app is " + app + "\n"};
    if (matches.size() > 1) return {1, "", "several apps run; name one with --app FAMILY|PID\n"};
    auto link = connect_socket_link(app_socket_path(matches[0].pid));
    if (!link) return {1, "", "the app does not answer\n"};
    auto sink = std::make_shared<ResultSink>();
    // The sink is attached before the hello is sent, so a quick answer has somewhere to arrive.
    link->start(sink);
    PayloadWriter hello;
    // Kind, count, then the arguments: the order greet reads them in.
    hello.u32(kHelloControl).u32(static_cast<std::uint32_t>(args.size()));
    for (auto const& a : args) hello.text8(a);
    if (!link->send(kHello, hello.data)) return {1, "", "the app does not answer\n"};
    std::unique_lock guard(sink->lock);
    // There is no time limit: the wait lasts until an answer or the end of the link. If both have
    // happened, the answer is used.
    sink->arrived.wait(guard, [&] { return sink->result || sink->closed; });
    auto result = sink->result;
    guard.unlock();
    link->close();
    if (!result) return {1, "", "the app closed the connection without an answer\n"};
    return *result;
}

}  // namespace winrt::impl

// ---- The public faces ---------------------------------------------------------------------------

namespace winrt::Windows::ApplicationModel::Background {

// The exchange makes a repeated Complete harmless, so one deferral lowers the count once.
void BackgroundTaskDeferral::Complete() {
    if (task_ && !done_->exchange(true)) task_->deferral_done();
}

Foundation::IInspectable IBackgroundTaskInstance::TriggerDetails() const {
    const auto details = AppServiceTriggerDetails();
    return details ? box_value(*details) : Foundation::IInspectable(nullptr);
}

std::optional<AppService::AppServiceTriggerDetails> IBackgroundTaskInstance::AppServiceTriggerDetails() const {
    if (!task_->connection) return std::nullopt;
    return AppService::AppServiceTriggerDetails(AppService::AppServiceConnection(task_->connection), task_->name, task_->caller);
}

// The count goes up before the deferral object exists, so the task cannot end in between.
BackgroundTaskDeferral IBackgroundTaskInstance::GetDeferral() const {
    task_->deferral_taken();
    return BackgroundTaskDeferral(task_);
}

// Handlers stay attached until the task ends, when maybe_done clears them; the event is raised
// once at most.
event_token IBackgroundTaskInstance::Canceled(
    std::function<void(IBackgroundTaskInstance const&, BackgroundTaskCancellationReason)> handler) const {
    return task_->canceled_event.add(std::move(handler));
}

void IBackgroundTaskInstance::Canceled(event_token token) const { task_->canceled_event.remove(token); }

}  // namespace winrt::Windows::ApplicationModel::Background

namespace winrt::Windows::ApplicationModel {

// Like the task's deferral, it counts down once; check may then complete the suspension and
// release the lock.
void SuspendingDeferral::Complete() {
    if (!core_ || done_->exchange(true)) return;
    std::unique_lock held(core_->lock);
    --core_->deferrals;
    core_->check(held);
}

SuspendingDeferral SuspendingOperation::GetDeferral() const {
    std::lock_guard guard(core_->lock);
    ++core_->deferrals;
    return SuspendingDeferral(core_);
}

}  // namespace winrt::Windows::ApplicationModel

namespace winrt::Windows::UI::Xaml {

Application::Application() = default;
Application::~Application() = default;

// Blocks until the app has ended. The dispatcher is made current and main before the host starts,
// because the factory runs inside start and may already use the UI thread.
void Application::Start(std::function<std::shared_ptr<Application>()> factory) {
    auto manifest = impl::current_manifest();
    if (!manifest) throw hresult_error(static_cast<HRESULT>(0x80073D54L), u"The process has no package identity.");
    auto ui = std::make_shared<impl::DispatcherCore>();
    impl::DispatcherCore::set_current(ui);
    impl::DispatcherCore::set_main(ui);
    auto host = impl::AppHost::start(ui, manifest, factory, {});
    ui->run();
    // Does the clean-up when the queue stopped by some way other than finish, and nothing
    // otherwise.
    host->finish();
    ui->shut_down();
    impl::DispatcherCore::set_main(nullptr);
    impl::DispatcherCore::set_current(nullptr);
}

// Null before an app is started and after it has been destroyed, as the global holds a weak
// reference.
std::shared_ptr<Application> Application::Current() { return impl::g_current_app.lock(); }

// Returns at once: the closing is queued, so the calling handler can end first. finish follows at
// Low priority when close is done, as for the "close" command.
void Application::Exit() {
    auto host = host_.lock();
    if (!host) return;
    host->ui()->post(Core::CoreDispatcherPriority::Normal, [host] {
        host->close().Completed([host](auto&&, auto) {
            host->ui()->post(Core::CoreDispatcherPriority::Low, [host] { host->finish(); });
        });
    });
}

event_token Application::Suspending(
    std::function<void(Foundation::IInspectable const&, ApplicationModel::SuspendingEventArgs const&)> handler) {
    return suspending_.add(std::move(handler));
}
void Application::Suspending(event_token token) { suspending_.remove(token); }
event_token Application::Resuming(std::function<void(Foundation::IInspectable const&, Foundation::IInspectable const&)> handler) {
    return resuming_.add(std::move(handler));
}
void Application::Resuming(event_token token) { resuming_.remove(token); }

void Application::OnLaunched(ApplicationModel::Activation::LaunchActivatedEventArgs const&) {}
void Application::OnActivated(ApplicationModel::Activation::IActivatedEventArgs const&) {}
// An app that does not override this takes no deferral, so its background tasks end, and their
// connections close, as soon as they are activated.
void Application::OnBackgroundActivated(ApplicationModel::Activation::BackgroundActivatedEventArgs const&) {}

}  // namespace winrt::Windows::UI::Xaml

// ---- Tests -------------------------------------------------------------------------------------

namespace winrt::testing {

RunningApp::RunningApp(UiThread& ui, std::filesystem::path const& manifest,
                       std::function<std::shared_ptr<Windows::UI::Xaml::Application>()> factory, hstring arguments)
    : ui_(ui) {
    // The identity must be in place before current_manifest is read on the next line.
    impl::testing_hooks::use_manifest(manifest);
    host_ = impl::AppHost::start(impl::DispatcherCore::main(), impl::current_manifest(), factory, std::move(arguments));
    // Runs the OnLaunched call that start queued.
    ui_.run_until_idle();
}

// Ends an app the test left open without the steps of close, so no Suspending event is raised.
RunningApp::~RunningApp() {
    if (!host_->finished()) host_->finish();
}

std::shared_ptr<Windows::UI::Xaml::Application> RunningApp::app() const { return host_->app(); }

impl::ControlResult RunningApp::control(std::vector<std::string> const& args) {
    auto op = host_->control(args);
    // The command needs the UI thread, which is the calling one, so its queue is run here until
    // the operation is no longer pending.
    ui_.run_until([&] { return op.Status() != Windows::Foundation::AsyncStatus::Started; });
    auto result = op.GetResults();
    // Called directly after a successful close, where a control link would queue it.
    if (!args.empty() && args[0] == "close" && result.exit_code == 0) host_->finish();
    return result;
}

bool RunningApp::finished() const { return host_->finished(); }

Windows::Foundation::IAsyncAction RunningApp::start_background_task() { return host_->start_background_task(); }

}  // namespace winrt::testing
