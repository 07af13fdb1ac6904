// App services: the same contract over the in-process and the socket transport, and what only
// another process can show.
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "app_host.h"
#include "winrt/timing.h"

// Tests app service connections end to end: opening, requests in both directions, responses,
// time-outs, cancellation and closing. The first group runs each test over both transports under a
// virtual clock; the second starts real child processes and writes raw frames to the app's socket.
// The test's own thread is the UI thread, so queued work runs there only while a test turns it.
// Tests hold a handler inside the app with futures, latches or deferrals, check the state in
// between, then let it go. Loops that yield instead of turning the UI thread carry a real-time
// limit.
extern char** environ;

namespace {

using namespace fixture;
using winrt::Windows::Foundation::AsyncStatus;

// The parameter is true for the in-process transport and false for the socket.
class AppServices : public ::testing::TestWithParam<bool> {
protected:
    // The members are built before this body runs, so the app is already up; the choice applies to
    // the connections a test opens afterwards.
    AppServices() { impl::testing_hooks::set_local_app_transport(GetParam()); }
    // The choice lives outside the fixture, so it is put back to in-process for whichever test
    // comes next.
    ~AppServices() override { impl::testing_hooks::set_local_app_transport(true); }

    // Returns once the app has recorded an activation, so a test may then read activations[0]. On
    // a second call in the same test the first activation already satisfies the wait.
    AppServiceConnection open(hstring service = u"PingPong") {
        AppServiceConnection connection;
        connection.PackageFamilyName(family());
        connection.AppServiceName(service);
        EXPECT_EQ(connection.OpenAsync().get(), AppServiceConnectionStatus::Success);
        ui.run_until([&] { return app->count_activations() > 0; });
        return connection;
    }
    hstring family() const { return Package::Current().Id().FamilyName(); }

    // Order matters: members are built from here down and destroyed in reverse, so the running app
    // ends before the app object, the UI thread, the clock and the root go away.
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    winrt::testing::UiThread ui;
    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running{ui, write_package(root.path()), [this] { return app; }};
};

// Boxed as a UInt32, so it has to be unboxed as std::uint32_t; another integer type would not
// match.
ValueSet numbered(std::uint32_t n) {
    ValueSet set;
    set.Insert(u"n", box_value(n));
    return set;
}

TEST_P(AppServices, ConcurrentRequestsAreEachAnswered) {
    constexpr int kRequests = 4;
    // Opens only when all four handlers are inside together. A transport that ran them one after
    // another would hang here.
    std::latch all_inside(kRequests);
    app->answer = [&](AppServiceRequestReceivedEventArgs const& e) {
        all_inside.arrive_and_wait();  // every handler runs at the same time
        const auto n = unbox_value<std::uint32_t>(e.Request().Message().Lookup(u"n"));
        EXPECT_EQ(e.Request().SendResponseAsync(numbered(n * 10)).get(), AppServiceResponseStatus::Success);
    };
    auto connection = open();
    std::vector<winrt::Windows::Foundation::IAsyncOperation<AppServiceResponse>> sent;
    // All four are sent before any result is awaited; waiting for the first right away would leave
    // the latch short of three arrivals.
    for (std::uint32_t n = 1; n <= kRequests; ++n) sent.push_back(connection.SendMessageAsync(numbered(n)));
    for (std::uint32_t n = 1; n <= kRequests; ++n) {
        const auto response = sent[n - 1].get();
        ASSERT_EQ(response.Status(), AppServiceResponseStatus::Success);
        // Ties each response to its own request whatever order the handlers finish in: request 3
        // must bring 30.
        EXPECT_EQ(unbox_value<std::uint32_t>(response.Message().Lookup(u"n")), n * 10);
    }
}

// A test that waits for a quiet app counts what a connection still awaits: a reply counts until
// its awaiter's resumption is queued on the UI thread, never only until it left the other end.
TEST_P(AppServices, AResponseIsAwaitedUntilItsContinuationIsQueuedOnTheUiThread) {
    std::promise<void> release;
    // A shared future can be copied, as a lambda stored in a std::function must be.
    std::shared_future<void> released = release.get_future().share();
    app->answer = [released](AppServiceRequestReceivedEventArgs const& e) {
        released.wait();
        e.Request().SendResponseAsync(numbered(7)).get();
    };
    auto connection = open();
    bool resumed = false;
    auto send = [&]() -> winrt::Windows::Foundation::IAsyncAction {
        co_await connection.SendMessageAsync(numbered(1));
        resumed = true;
    };
    // Runs on this thread as far as the co_await, so the message is already counted below. The
    // handler is blocked on the promise, so the reply can't have come.
    const auto action = send();
    auto counts = winrt::testing::message_counts(connection);
    EXPECT_EQ(counts.sent, 1u);
    EXPECT_EQ(counts.awaiting, 1u);
    release.set_value();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Yields and doesn't turn the UI thread. The continuation can be queued but not run, which
    // gives the check of `resumed` after the loop its meaning.
    while (winrt::testing::message_counts(connection).awaiting != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the reply did not come";
        std::this_thread::yield();
    }
    EXPECT_FALSE(resumed) << "queued on the UI thread, not yet run there";
    ui.run_until_idle();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(action.Status(), AsyncStatus::Completed);
    // A connection closed with a message still unanswered awaits nothing more.
    app->answer = [](AppServiceRequestReceivedEventArgs const&) {};
    // A fresh connection with its own counts, which is why sent is 1 below although the test has
    // sent two messages.
    auto open_again = open();
    const auto unanswered = open_again.SendMessageAsync(numbered(2));
    open_again.Close();
    EXPECT_EQ(winrt::testing::message_counts(open_again).awaiting, 0u);
    EXPECT_EQ(winrt::testing::message_counts(open_again).sent, 1u);
}

TEST_P(AppServices, ClosingAConnectionWaitsForTheHandlerRunningOnItsBehalf) {
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    // Atomic, because the handler, the closing thread and this thread all touch them.
    std::atomic<bool> inside{false}, handler_done{false};
    app->answer = [&, going](AppServiceRequestReceivedEventArgs const&) {
        inside = true;
        going.wait();
        handler_done = true;
    };
    auto connection = open();
    // An empty handle, not a new connection. It is filled under the lock and used after the lock
    // is released, so that closing it doesn't hold up handlers that need the lock.
    AppServiceConnection serving{nullptr};
    {
        std::lock_guard guard(app->lock);
        serving = app->activations.at(0).connection;
    }
    const auto unanswered = connection.SendMessageAsync(numbered(1));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!inside) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the request did not arrive";
        std::this_thread::yield();
    }
    // The serving end closes (as the app does when it ends) while the handler runs.
    const std::size_t waiting = win32::clock::waiting_count();
    std::atomic<bool> closed{false}, done_when_closed{false};
    // Close() is expected to block until `go` is set, and this thread is the one that sets it, so
    // the call needs a thread of its own.
    std::thread closer([&] {
        serving.Close();
        // Read right after Close() returns and stored before `closed`, so it shows whether the
        // handler had finished by then.
        done_when_closed = handler_done.load();
        closed = true;
    });
    // Goes on when Close() has returned, or when one more thread waits on the virtual clock than
    // before, the sign that it is blocked. Without this the check below could pass merely because
    // the closer had not started.
    while (!closed && win32::clock::waiting_count() <= waiting) {
        // Breaks out instead of asserting: returning from the test here would destroy a thread
        // that is still joinable, which ends the program.
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(closed) << "Close returned while the handler still ran";
    // Has to come before the join: Close() waits for the handler, and the handler waits for this.
    go.set_value();
    closer.join();
    EXPECT_TRUE(done_when_closed);
}

TEST_P(AppServices, ARequestToAClientWaitsForItsFirstHandler) {
    auto connection = open();
    AppServiceConnection serving{nullptr};
    {
        std::lock_guard guard(app->lock);
        serving = app->activations.at(0).connection;
    }
    // The app sends at once; the client subscribes only after OpenAsync has returned.
    auto response = serving.SendMessageAsync(numbered(3));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A request that finds no handler at the client shows up as held. Polling for that proves it
    // has arrived before the client subscribes.
    while (winrt::testing::message_counts(connection).held == 0) {
        ASSERT_NE(response.Status(), AsyncStatus::Completed) << "answered before the client had a handler";
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the request did not arrive";
        std::this_thread::yield();
    }
    // Attaching the first handler lets the held request through. It echoes the message, so the 3
    // that was sent comes back.
    connection.RequestReceived([](auto const&, AppServiceRequestReceivedEventArgs const& e) {
        e.Request().SendResponseAsync(e.Request().Message());
    });
    const auto answer = response.get();
    ASSERT_EQ(answer.Status(), AppServiceResponseStatus::Success);
    EXPECT_EQ(unbox_value<std::uint32_t>(answer.Message().Lookup(u"n")), 3u);
    EXPECT_EQ(winrt::testing::message_counts(connection).held, 0u);
}

// The app's last request (the bridge's exit) followed by its end, both before the client has
// subscribed: the request is still raised once it does, and the end is told after it.
TEST_P(AppServices, ARequestHeldForAClientOutlivesItsSendersEnd) {
    auto connection = open();
    AppServiceConnection serving{nullptr};
    {
        std::lock_guard guard(app->lock);
        serving = app->activations.at(0).connection;
    }
    // The -1 means the end has not been told. A 0 would mean it was told before the request was
    // raised, so the two failures can be told apart.
    std::atomic<int> raised{0}, raised_when_closed{-1};
    // Subscribed before the sender closes, so a premature end would be noticed. RequestReceived is
    // left without a handler on purpose, to keep the request held.
    connection.ServiceClosed([&](auto const&, auto const&) { raised_when_closed = raised.load(); });
    const auto unanswered = serving.SendMessageAsync(numbered(4));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (winrt::testing::message_counts(connection).held == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the request did not arrive";
        std::this_thread::yield();
    }
    serving.Close();
    for (;;) {
        const auto counts = winrt::testing::message_counts(connection);
        // Leaves on either outcome, the end being held or the request being dropped, so a dropped
        // request fails at the assertion below instead of after 30 seconds.
        if (counts.end_held || counts.held == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the end did not arrive";
        std::this_thread::yield();
    }
    ASSERT_TRUE(winrt::testing::message_counts(connection).end_held) << "the end dropped the held request";
    EXPECT_EQ(raised_when_closed, -1) << "the end was told before the held request";
    connection.RequestReceived([&](auto const&, AppServiceRequestReceivedEventArgs const& e) {
        if (unbox_value<std::uint32_t>(e.Request().Message().Lookup(u"n")) == 4u) ++raised;
    });
    while (raised_when_closed < 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the end was never told";
        std::this_thread::yield();
    }
    // Exactly 1: the held request was raised once, and before the end was told.
    EXPECT_EQ(raised_when_closed, 1);
    EXPECT_EQ(winrt::testing::message_counts(connection).held, 0u);
}

TEST_P(AppServices, ASecondResponseIsRefused) {
    // Needs no lock: one handler fills it, and this thread reads it only after seeing `answered`,
    // which is set last.
    std::vector<AppServiceResponseStatus> statuses;
    std::atomic<bool> answered{false};
    app->answer = [&](AppServiceRequestReceivedEventArgs const& e) {
        statuses.push_back(e.Request().SendResponseAsync(numbered(1)).get());
        statuses.push_back(e.Request().SendResponseAsync(numbered(2)).get());
        answered = true;
    };
    auto connection = open();
    const auto response = connection.SendMessageAsync(numbered(0)).get();
    // The client can have its response while the handler is still making its second attempt, so
    // the statuses are complete only after this wait.
    ui.run_until([&] { return answered.load(); });
    EXPECT_EQ(response.Status(), AppServiceResponseStatus::Success);
    // The value of the first response, 1, and not the 2 of the refused one.
    EXPECT_EQ(unbox_value<std::uint32_t>(response.Message().Lookup(u"n")), 1u);
    EXPECT_EQ(statuses, (std::vector{AppServiceResponseStatus::Success, AppServiceResponseStatus::Failure}));
}

TEST_P(AppServices, ARequestCompletedWithoutAResponseFailsAtOnce) {
    app->answer = [](auto const&) {};  // returns, takes no deferral
    auto connection = open();
    // Nothing here moves the virtual clock, so a failure that depended on the time-out would not
    // come and this would block.
    const auto response = connection.SendMessageAsync(numbered(0)).get();
    EXPECT_EQ(response.Status(), AppServiceResponseStatus::Failure);
    EXPECT_EQ(response.Message().Size(), 0u);
}

TEST_P(AppServices, ARequestNeverAnsweredFailsAfterTheTimeOut) {
    std::mutex lock;
    std::optional<AppServiceDeferral> held;
    std::optional<AppServiceRequest> request;
    app->answer = [&](AppServiceRequestReceivedEventArgs const& e) {
        std::lock_guard guard(lock);
        // The deferral keeps the request open after the handler returns. Without it the request
        // would fail at once, as in the test above, and not through the time-out.
        held = e.GetDeferral();
        request = e.Request();
    };
    auto connection = open();
    auto pending = connection.SendMessageAsync(numbered(0));
    ui.run_until([&] {
        std::lock_guard guard(lock);
        return held.has_value();
    });
    // Has to precede the advance: a watcher that began waiting afterwards would measure from the
    // moved clock and miss the deadline.
    win32::clock::wait_until_blocked(1);  // the time-out's watcher
    // Stops one second short to show that the request is still pending; the second advance then
    // reaches the limit exactly.
    win32::clock::advance(kResponseTimeout - std::chrono::seconds(1));
    EXPECT_EQ(pending.Status(), AsyncStatus::Started);
    win32::clock::advance(std::chrono::seconds(1));
    EXPECT_EQ(pending.get().Status(), AppServiceResponseStatus::Failure);
    // A late response reaches nobody and does not fail.
    EXPECT_EQ(request->SendResponseAsync(numbered(1)).get(), AppServiceResponseStatus::Success);
    held->Complete();
}

TEST_P(AppServices, OpeningSaysWhatIsMissing) {
    struct Case {
        hstring family, service;
        AppServiceConnectionStatus status;
    };
    // An unknown family and an empty one give different statuses, while an unknown and an empty
    // service name give the same.
    const Case cases[] = {
        {family(), u"NoSuchService", AppServiceConnectionStatus::AppServiceUnavailable},
        {u"Soundry.Nobody_0000000000000", u"PingPong", AppServiceConnectionStatus::AppUnavailable},
        {u"", u"PingPong", AppServiceConnectionStatus::AppNotInstalled},
        {family(), u"", AppServiceConnectionStatus::AppServiceUnavailable},
    };
    for (auto const& c : cases) {
        AppServiceConnection connection;
        connection.PackageFamilyName(c.family);
        connection.AppServiceName(c.service);
        EXPECT_EQ(connection.OpenAsync().get(), c.status) << to_string(c.family) << " " << to_string(c.service);
        // A connection that didn't open throws on sending; it doesn't hand back a failed response.
        EXPECT_THROW(connection.SendMessageAsync(numbered(0)), hresult_illegal_method_call);
    }
    // None of the four attempts may wake the app, not even the two that name its real family.
    EXPECT_EQ(app->count_activations(), 0u);
}

TEST_P(AppServices, CompletingTheActivationDeferralClosesTheConnection) {
    auto connection = open();
    std::atomic<int> closed{0};
    connection.ServiceClosed([&](auto const&, AppServiceClosedEventArgs const&) { ++closed; });
    {
        std::lock_guard guard(app->lock);
        ASSERT_EQ(app->activations[0].name, u"PingPong");
        // Relies on the fixture's default of taking a deferral. Completing it ends the background
        // task, and the client sees that as the service closing.
        app->activations[0].deferral->Complete();
    }
    ui.run_until([&] { return closed == 1; });
    // When the other end has closed, sending gives a Failure response. After closing one's own end
    // it throws hresult_closed, as the next test shows.
    EXPECT_EQ(connection.SendMessageAsync(numbered(0)).get().Status(), AppServiceResponseStatus::Failure);
}

TEST_P(AppServices, AClientThatClosesCancelsTheTaskAndAResponseThenFails) {
    std::mutex lock;
    std::optional<AppServiceDeferral> held;
    std::optional<AppServiceRequest> request;
    app->answer = [&](AppServiceRequestReceivedEventArgs const& e) {
        std::lock_guard guard(lock);
        // Holds the request open, so the Failure below comes from the client's Close() and not
        // from a handler that returned without answering.
        held = e.GetDeferral();
        request = e.Request();
    };
    auto connection = open();
    auto pending = connection.SendMessageAsync(numbered(0));
    // The client must not close before the app has the request, or there would be nothing to
    // answer late.
    ui.run_until([&] {
        std::lock_guard guard(lock);
        return request.has_value();
    });
    connection.Close();
    EXPECT_EQ(pending.get().Status(), AppServiceResponseStatus::Failure);
    EXPECT_THROW(connection.SendMessageAsync(numbered(1)), hresult_closed);
    // The cancellation is recorded by a handler of the app, so it may arrive some time after
    // Close() returns. The predicate takes the lock because that handler writes under it.
    ui.run_until([&] {
        std::lock_guard guard(app->lock);
        return !app->cancellations.empty();
    });
    EXPECT_EQ(app->cancellations, (std::vector{BackgroundTaskCancellationReason::Abort}));
    // Differs from a late answer after a time-out, which reports Success: there the connection is
    // still open, here it is gone.
    EXPECT_EQ(request->SendResponseAsync(numbered(1)).get(), AppServiceResponseStatus::Failure);
    held->Complete();
}

TEST_P(AppServices, TheAppCanAlsoAskTheClient) {
    auto connection = open();
    // Attached before the app sends. The two ends are alike once open, and either may send
    // requests or answer them.
    connection.RequestReceived([](auto const&, AppServiceRequestReceivedEventArgs const& e) {
        e.Request().SendResponseAsync(numbered(99));
    });
    AppServiceConnection app_side{nullptr};
    {
        std::lock_guard guard(app->lock);
        app_side = app->activations[0].connection;
        EXPECT_EQ(app->activations[0].caller, u"");  // this process was not launched by a package
    }
    const auto response = app_side.SendMessageAsync(numbered(1)).get();
    ASSERT_EQ(response.Status(), AppServiceResponseStatus::Success);
    EXPECT_EQ(unbox_value<std::uint32_t>(response.Message().Lookup(u"n")), 99u);
}

// The suffix names the transport in the test's name, so a failure on one of them can be told from
// the other.
INSTANTIATE_TEST_SUITE_P(Transports, AppServices, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "InProcess" : "Socket"; });

// ---- Across processes ----------------------------------------------------------------------------

class OtherProcesses : public ::testing::Test {
protected:
    hstring family() const { return Package::Current().Id().FamilyName(); }

    // A connection to the app over its socket (the transport stays the socket); the app echoes
    // every request.
    AppServiceConnection open_echo_over_socket() {
        impl::testing_hooks::set_local_app_transport(false);
        AppServiceConnection connection;
        connection.PackageFamilyName(family());
        connection.AppServiceName(u"PingPong");
        EXPECT_EQ(connection.OpenAsync().get(), AppServiceConnectionStatus::Success);
        // Set after opening, which is soon enough because opening itself sends no request.
        app->answer = [](AppServiceRequestReceivedEventArgs const& e) { e.Request().SendResponseAsync(e.Request().Message()); };
        return connection;
    }

    // This group has no virtual clock, since child processes run in real time. The order again
    // makes the running app end first.
    win32::testing::TempMachineRoot root;
    winrt::testing::UiThread ui;
    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running{ui, write_package(root.path()), [this] { return app; }};
};

// Runs the peer and blocks until it ends. Returns its exit code, or -1 when it could not be
// started or was ended by a signal.
int run_peer_by_hand(std::vector<std::string> args) {
    args.insert(args.begin(), WINRT_TEST_PEER);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change until the spawn. The
    // list needs the null pointer added after it.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // Passing environ gives the child this process's environment.
    if (posix_spawn(&pid, WINRT_TEST_PEER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OtherProcesses, AMessageSentJustBeforeTheSenderExitsArrives) {
    // The peer has exited by the time this returns, and the UI thread was not turned meanwhile.
    // The message must therefore survive its sender to be counted below.
    ASSERT_EQ(run_peer_by_hand({"send", to_string(family()), "PingPong"}), 0);
    ui.run_until([&] { return app->count_received() == 1; });
    std::lock_guard guard(app->lock);
    EXPECT_EQ(unbox_value<hstring>(app->received[0].Lookup(u"last")), u"bye");
    EXPECT_EQ(app->activations[0].caller, u"");  // started by hand, not by a package
}

TEST_F(OtherProcesses, ALaunchedProcessCarriesItsPackagesFamilyName) {
    FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync().get();
    const auto launched = impl::launched_processes();
    // Exactly one, so that launched[0] below is the process this test started.
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].family_name, family());
    ui.run_until([&] { return app->count_received() == 1; });
    // A safety bound only: a sanitized child on a loaded machine can take several seconds.
    EXPECT_EQ(impl::wait_for_launched_exit(launched[0].pid, std::chrono::seconds(60)), 0);
    {
        std::lock_guard guard(app->lock);
        EXPECT_EQ(app->activations[0].caller, family());
    }
    // Its end cancels the task. The lock is free meanwhile: the cancel handler takes it.
    ui.run_until([&] {
        std::lock_guard guard(app->lock);
        return !app->cancellations.empty();
    });
}

// The socket's answers to bad frames: each closes its own connection only.
std::vector<std::uint8_t> frame(std::uint32_t type, std::vector<std::uint8_t> payload, std::optional<std::uint32_t> length = {}) {
    std::vector<std::uint8_t> out(8);
    // The header is the type and the length, 4 bytes each. `length` overrides the true size so
    // that a frame can lie about it; without it, a payload of 1, 2, 3 gives 11 bytes with a length
    // of 3.
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
    std::memcpy(out.data(), &type, 4);
    std::memcpy(out.data() + 4, &n, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A correct opening frame for a service, used to bring a raw connection to the point where the
// next frame is judged.
std::vector<std::uint8_t> hello(std::u16string_view service) {
    impl::PayloadWriter w;
    w.u32(impl::kHelloService).text16(service);
    return frame(impl::kHello, w.data);
}

// Returns a descriptor the caller has to close, or -1 when the connection is refused.
int raw_connect(std::filesystem::path const& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// Reads until the peer closes; the bytes read.
std::vector<std::uint8_t> read_to_end(int fd) {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    // An error ends the loop just as an orderly close does, so a connection that is reset counts
    // as closed too.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

TEST_F(OtherProcesses, ABadFrameClosesOnlyItsConnection) {
    AppServiceConnection good = open_echo_over_socket();
    impl::testing_hooks::set_local_app_transport(true);

    // Read as a value set, the first four bytes give a count of 0xEEEEEEEE, far above the 12 / 6 =
    // 2 entries that decode_value_set would allow.
    std::vector<std::uint8_t> bad_set(12, 0xEE);
    impl::PayloadWriter message;
    message.u64(1).bytes(bad_set);
    impl::PayloadWriter control_bad;
    control_bad.u32(impl::kHelloControl).u32(1000);
    // Some frames fail by their length alone: one declares 0x7FFFFFFF and sends no payload, and
    // the cut name declares 50 but brings two bytes.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"a message before hello", frame(impl::kMessage, message.data)},
        {"a frame longer than allowed", frame(impl::kHello, {}, 0x7FFFFFFF)},
        {"hello with a cut name", frame(impl::kHello, {1, 0, 0, 0, 50, 0, 0, 0, 'P', 0})},
        {"hello of an unknown kind", frame(impl::kHello, {9, 0, 0, 0})},
        {"control with too many arguments", frame(impl::kHello, control_bad.data)},
        {"a malformed value set", [&] {
             // A valid hello goes first, so that the refusal is due to the value set and not to a
             // missing hello.
             auto bytes = hello(u"PingPong");
             auto m = frame(impl::kMessage, message.data);
             bytes.insert(bytes.end(), m.begin(), m.end());
             return bytes;
         }()},
        {"an unknown frame type", [&] {
             auto bytes = hello(u"PingPong");
             auto m = frame(77, {1, 2, 3});
             bytes.insert(bytes.end(), m.begin(), m.end());
             return bytes;
         }()},
    };
    for (auto const& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // The app runs inside this very process, so its socket is found under the test's own
        // process id.
        const int fd = raw_connect(impl::app_socket_path(::getpid()));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        read_to_end(fd);  // returns once the app has closed this connection
        ::close(fd);
        // Sent after each bad case, to show that the earlier connection still works and the app is
        // still reading.
        const auto response = good.SendMessageAsync(numbered(5)).get();
        ASSERT_EQ(response.Status(), AppServiceResponseStatus::Success);
        EXPECT_EQ(unbox_value<std::uint32_t>(response.Message().Lookup(u"n")), 5u);
    }
}

// Heap bytes in use (allocated and not freed, mapped blocks included). The sanitizers' own
// allocators report none: there it checks nothing.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    // Large blocks are mapped separately and missing from the first figure; without the second a
    // big frame buffer would go unnoticed.
    return m.uordblks + m.hblkhd;
}

// True once the app has closed `fd` (bounded in real time).
bool closed_by_app(int fd) {
    // A close by the other end also wakes poll, and recv then returns 0. Data, an error or ten
    // seconds of silence all give false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(OtherProcesses, StalledFramesCostWhatArrivedAndConnectionsAreCapped) {
    AppServiceConnection good = open_echo_over_socket();
    auto round_trip = [&] {
        const auto response = good.SendMessageAsync(numbered(5)).get();
        return response.Status() == AppServiceResponseStatus::Success;
    };
    // One full exchange before measuring, so that what the first message allocates belongs to the
    // baseline.
    ASSERT_TRUE(round_trip());

    // Every other slot: a frame that declares nearly the most a frame may hold, and sends a
    // few bytes of it.
    const std::size_t before = heap_in_use();
    std::vector<int> stalled;
    // Starts at 1 because the good connection already takes one slot; the loop fills exactly the
    // rest.
    for (std::size_t i = 1; i < impl::kMaxAcceptedLinks; ++i) {
        const int fd = raw_connect(impl::app_socket_path(::getpid()));
        ASSERT_GE(fd, 0);
        // Four bytes follow a header that promises kMaxFramePayload, so the app's reader stays
        // waiting for the remainder.
        const auto bytes = frame(impl::kHello, {1, 0, 0, 0}, static_cast<std::uint32_t>(impl::kMaxFramePayload));
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        stalled.push_back(fd);
    }
    ASSERT_TRUE(round_trip());  // the readers have had their turn
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping when the heap has
    // shrunk; growth is then 0.
    const std::size_t after = heap_in_use(), grown = after - std::min(before, after);
    // The limit is 2 MiB for all stalled connections together, so reserving the declared size for
    // each would show.
    EXPECT_LT(grown, 2u << 20) << "the stalled frames hold " << (grown >> 10) << " KiB";

    // One more is closed at once; the others and the good connection stay.
    const int extra = raw_connect(impl::app_socket_path(::getpid()));
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closed_by_app(extra)) << "a connection beyond the cap was kept";
    ::close(extra);
    EXPECT_TRUE(round_trip());

    // Ended links give their slots back, once the app's readers have seen them end: until then
    // (and until a closed connection's reader has seen its end) an open finds the cap reached
    // and is refused, so each open is tried again until a slot is free (bounded).
    for (const int fd : stalled) ::close(fd);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Eight more rounds than there are slots. If closed connections kept theirs, the later rounds
    // could not succeed.
    for (int i = 0; i < static_cast<int>(impl::kMaxAcceptedLinks) + 8; ++i) {
        for (;;) {
            AppServiceConnection next;
            next.PackageFamilyName(family());
            next.AppServiceName(u"PingPong");
            const AppServiceConnectionStatus status = next.OpenAsync().get();
            // Closed before the status is looked at, so a successful open gives its slot back for
            // the next round.
            next.Close();
            if (status == AppServiceConnectionStatus::Success) break;
            // AppUnavailable is how a full app refuses and is the one status worth another try;
            // anything else fails the test at once.
            ASSERT_EQ(status, AppServiceConnectionStatus::AppUnavailable) << "connection " << i;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "connection " << i << ": no slot was given back";
            std::this_thread::yield();
        }
    }
    // This fixture has no destructor to put the transport back, so the test does it itself.
    impl::testing_hooks::set_local_app_transport(true);
}

}  // namespace
