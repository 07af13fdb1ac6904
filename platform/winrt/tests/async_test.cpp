// Tasks, the UI dispatcher and time on the virtual clock.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "winrt/testing.h"
#include "winrt/timing.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::UI::Core;
using namespace std::chrono_literals;
using winrt::Windows::ApplicationModel::Core::CoreApplication;
using winrt::Windows::ApplicationModel::Core::UnhandledErrorDetectedEventArgs;
using winrt::Windows::System::Threading::ThreadPool;
using winrt::Windows::UI::Xaml::DispatcherTimer;
using winrt::System::Threading::SemaphoreSlim;
using winrt::System::Threading::Tasks::Task;

namespace {

// Members are built in the order declared, so the virtual clock is in force before the UI thread
// is made and is still there when that thread is torn down. The test body itself runs on the UI
// thread.
class Tasks : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    winrt::testing::UiThread ui;
};

// The log is held by reference across the suspension, so the caller's vector must outlive the
// operation; the gate is taken by value and lives in the coroutine frame.
IAsyncOperation<int> TwoStepsAsync(std::vector<std::string>& log, IAsyncAction gate) {
    log.push_back("before");
    co_await gate;
    log.push_back("after");
    co_return 7;
}

TEST_F(Tasks, StartsEagerlyAndRunsToItsFirstIncompleteAwait) {
    std::vector<std::string> log;
    impl::async_source<void> gate;
    auto op = TwoStepsAsync(log, gate.operation());
    EXPECT_EQ(log, (std::vector<std::string>{"before"}));
    EXPECT_EQ(op.Status(), AsyncStatus::Started);
    // GetResults throws while the operation is still running; it does not wait as get() does.
    EXPECT_THROW(op.GetResults(), hresult_illegal_method_call);

    gate.complete();  // completed on the UI thread itself: the body goes on at once
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(op.Status(), AsyncStatus::Completed);
    EXPECT_EQ(op.GetResults(), 7);
}

TEST_F(Tasks, AnAwaitOnTheUiThreadResumesThereAfterPoolWork) {
    std::thread::id pool_thread, resumed_thread;
    bool had_access = false, done = false;
    // The closure needs a name: a coroutine lambda's captures live in the closure object, not in
    // the frame, so a temporary one would be gone by the time the body resumes.
    auto body = [&]() -> IAsyncAction {
        co_await ThreadPool::RunAsync([&](auto&&) { pool_thread = std::this_thread::get_id(); });
        resumed_thread = std::this_thread::get_id();
        had_access = ui.dispatcher().HasThreadAccess();
        done = true;
    };
    auto op = body();
    // The body can only resume here if this thread runs its queue. done is written last, so once
    // it is true the other results are set too.
    ui.run_until([&] { return done; });
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
    EXPECT_TRUE(had_access);
    EXPECT_EQ(op.Status(), AsyncStatus::Completed);
}

TEST_F(Tasks, GetOfPoolWorkBlocksTheUiThreadUntilItEnds) {
    int value = 0;
    // get() also orders the accesses: the pool thread's write to the plain int is finished before
    // this thread reads it.
    ThreadPool::RunAsync([&](auto&&) { value = 5; }).get();
    EXPECT_EQ(value, 5);

    // An exception thrown on the pool is kept in the action. get() rethrows it here with its own
    // type, and the status and error code can still be read afterwards.
    auto failing = ThreadPool::RunAsync([](auto&&) { throw hresult_access_denied(u"no"); });
    EXPECT_THROW(failing.get(), hresult_access_denied);
    EXPECT_EQ(failing.Status(), AsyncStatus::Error);
    EXPECT_EQ(failing.ErrorCode(), E_ACCESSDENIED);
}

TEST_F(Tasks, TheCompletionHandlerRunsOnceAndASecondIsRefused) {
    impl::async_source<int> source;
    auto op = source.operation();
    std::vector<AsyncStatus> seen;
    op.Completed([&](auto const& sender, AsyncStatus status) {
        EXPECT_EQ(sender, op);
        seen.push_back(status);
    });
    // The first handler has not run yet at this point, so it is the registration that is limited
    // to one, not the call.
    EXPECT_THROW(op.Completed([](auto&&, auto) {}), hresult_illegal_method_call);
    source.complete(3);
    // The first completion wins: this one neither calls the handler again nor changes the result
    // from 3 to 4.
    source.complete(4);
    EXPECT_EQ(seen, (std::vector<AsyncStatus>{AsyncStatus::Completed}));
    EXPECT_EQ(op.get(), 3);
}

// The caller gets no action back, so an exception thrown here can be seen only through
// UnhandledErrorDetected. Both parameters are by value because the body goes on after the call has
// returned.
fire_and_forget FailLater(IAsyncAction gate, hstring message) {
    co_await gate;
    throw hresult_invalid_argument(message);
}

TEST_F(Tasks, AnErrorEscapingAFireAndForgetBodyIsRaisedOnceOnTheUiThread) {
    std::vector<hstring> messages;
    std::vector<bool> on_ui;
    const auto token = CoreApplication::UnhandledErrorDetected([&](auto&&, UnhandledErrorDetectedEventArgs const& args) {
        on_ui.push_back(ui.dispatcher().HasThreadAccess());
        try {
            // Propagate rethrows the stored error, which is how the handler gets at the message;
            // after that Handled() is true.
            args.UnhandledError().Propagate();
        } catch (hresult_error const& e) {
            messages.push_back(e.message());
        }
        EXPECT_TRUE(args.UnhandledError().Handled());
    });
    // One body fails on the UI thread, one after resuming on a pool thread.
    impl::async_source<void> gate;
    FailLater(gate.operation(), u"ui");
    FailLater(ThreadPool::RunAsync([](auto&&) {}), u"pool");
    gate.complete();
    ui.run_until([&] { return messages.size() == 2; });
    // Draining the queue gives a repeated report the chance to arrive while the handler is still
    // registered, so a count of two really means once for each body.
    ui.run_until_idle();
    // The event belongs to the process, not to this test, and the handler refers to locals; it has
    // to be removed before they go out of scope.
    CoreApplication::UnhandledErrorDetected(token);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), u"ui"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), u"pool"), 1);
    EXPECT_EQ(on_ui, (std::vector<bool>{true, true}));
}

TEST_F(Tasks, DispatcherRunsByPriorityThenInOrderOfArrival) {
    struct Case {
        std::vector<std::pair<CoreDispatcherPriority, char>> posts;
        std::string order;
    };
    using P = CoreDispatcherPriority;
    // In the last row High runs b then d, Low runs e and Idle runs a then c, which gives "bdeac":
    // arrival order counts only within one priority.
    const Case cases[] = {
        {{{P::Normal, 'a'}, {P::Normal, 'b'}, {P::Normal, 'c'}}, "abc"},
        {{{P::Low, 'a'}, {P::Normal, 'b'}, {P::High, 'c'}, {P::Idle, 'd'}}, "cbad"},
        {{{P::Idle, 'a'}, {P::High, 'b'}, {P::Idle, 'c'}, {P::High, 'd'}, {P::Low, 'e'}}, "bdeac"},
    };
    for (const auto& c : cases) {
        std::string order;
        // Everything is queued before anything runs, since this thread does not run its queue
        // inside the loop. The label is copied into the closure because the loop variable is gone
        // when the handler runs; order outlives it and is taken by reference.
        for (auto [priority, label] : c.posts) ui.dispatcher().RunAsync(priority, [&, label = label] { order += label; });
        ui.run_until_idle();
        EXPECT_EQ(order, c.order);
    }
}

TEST_F(Tasks, RunAsyncFromAnotherThreadIsAwaitableThere) {
    bool ran_on_ui = false;
    auto dispatcher = ui.dispatcher();
    std::thread other([&] {
        EXPECT_FALSE(dispatcher.HasThreadAccess());
        // get() blocks the other thread until the UI thread has run the handler, so the test must
        // run the queue before it joins; joining first would deadlock.
        dispatcher.RunAsync(CoreDispatcherPriority::Normal, [&] { ran_on_ui = dispatcher.HasThreadAccess(); }).get();
    });
    ui.run_until([&] { return ran_on_ui; });
    other.join();
    EXPECT_TRUE(ran_on_ui);
    EXPECT_EQ(CoreApplication::MainView().CoreWindow().Dispatcher(), dispatcher);
}

TEST_F(Tasks, ATwoHundredMillisecondTimerTicksFiveTimesASecond) {
    DispatcherTimer timer;
    timer.Interval(200ms);
    int ticks = 0;
    timer.Tick([&](auto&&, auto&&) { ++ticks; });
    timer.Start();
    EXPECT_TRUE(timer.IsEnabled());
    // Ticks fall at 200, 400, 600, 800 and 1000 ms; the one due exactly at the end of the step
    // counts.
    ui.advance(1s);
    EXPECT_EQ(ticks, 5);
    ui.advance(1s);
    EXPECT_EQ(ticks, 10);
    timer.Stop();
    EXPECT_FALSE(timer.IsEnabled());
    ui.advance(1s);
    EXPECT_EQ(ticks, 10);
}

TEST_F(Tasks, ATickWhoseHandlerStillAwaitsDoesNotHoldBackTheNext) {
    DispatcherTimer timer;
    timer.Interval(200ms);
    // A count of zero makes each tick's body suspend at its wait, and the maximum of five leaves
    // room for the five releases below.
    SemaphoreSlim held(0, 5);
    int started = 0, finished = 0;
    auto body = [&]() -> fire_and_forget {
        ++started;
        co_await held.WaitAsync();
        ++finished;
    };
    timer.Tick([&](auto&&, auto&&) { body(); });
    timer.Start();
    ui.advance(1s);
    EXPECT_EQ(started, 5);
    EXPECT_EQ(finished, 0);
    timer.Stop();
    // Nothing runs the queue between these releases and the check, so each Release on the UI
    // thread must resume its waiter before the check is reached.
    for (int i = 0; i < 5; ++i) held.Release();
    EXPECT_EQ(finished, 5);
}

TEST_F(Tasks, StartOnARunningTimerStartsItOver) {
    DispatcherTimer timer;
    timer.Interval(200ms);
    int ticks = 0;
    timer.Tick([&](auto&&, auto&&) { ++ticks; });
    timer.Start();
    ui.advance(150ms);
    // The first Start was due at 200 ms; starting again at 150 ms moves that to 350 ms. Hence no
    // tick at 300 ms and one at 350 ms.
    timer.Start();
    ui.advance(150ms);
    EXPECT_EQ(ticks, 0);
    ui.advance(50ms);
    EXPECT_EQ(ticks, 1);
    timer.Stop();
}

TEST_F(Tasks, DelayCompletesOnThePlatformClock) {
    bool ui_done = false;
    auto body = [&]() -> IAsyncAction {
        co_await Task::Delay(300ms);
        ui_done = true;
    };
    auto on_ui = body();
    ui.advance(299ms);
    EXPECT_FALSE(ui_done);
    ui.advance(1ms);
    EXPECT_TRUE(ui_done);

    IAsyncAction off_ui;  // made off the UI thread: a pool wait whose deadline is set at once
    // get() makes sure off_ui has been assigned, and its deadline set, before this thread reads it
    // and moves the clock.
    ThreadPool::RunAsync([&](auto&&) { off_ui = Task::Delay(500ms); }).get();
    win32::clock::advance(499ms);
    EXPECT_EQ(off_ui.Status(), AsyncStatus::Started);
    win32::clock::advance(1ms);
    // Waits instead of reading the status at once, because the completion need not happen on this
    // thread.
    off_ui.get();
    // The negative delay is refused by the call itself; no action has to be awaited to see the
    // error.
    EXPECT_THROW(Task::Delay(-1ms), hresult_invalid_argument);
}

TEST_F(Tasks, SemaphoreGrantsItsWaitersInOrder) {
    SemaphoreSlim gate(1, 1);
    std::string order;
    auto worker = [&](char name) -> IAsyncAction {
        co_await gate.WaitAsync();
        order += name;
    };
    auto a = worker('a');  // takes the count
    auto b = worker('b');
    auto c = worker('c');
    EXPECT_EQ(order, "a");
    EXPECT_EQ(gate.CurrentCount(), 0u);
    // With a waiter queued, a release goes to that waiter and does not raise the count: b runs
    // now, c on the next release.
    gate.Release();
    EXPECT_EQ(order, "ab");
    gate.Release();
    EXPECT_EQ(order, "abc");
    // Release returns the count from before the call, here 0. The count then stands at its maximum
    // of 1, so one more release throws.
    EXPECT_EQ(gate.Release(), 0u);
    EXPECT_EQ(gate.CurrentCount(), 1u);
    EXPECT_THROW(gate.Release(), hresult_illegal_method_call);
}

// Marks the end of the coroutine frame that holds it.
struct FrameEnd {
    // Refers to the caller's flag, which must outlive the coroutine frame.
    bool& ended;
    ~FrameEnd() { ended = true; }
};

fire_and_forget AwaitAndForget(IAsyncAction action, bool& ended) {
    // The destructor runs whether the await returns or throws, so the flag shows that the body
    // ended and was not left suspended.
    FrameEnd end{ended};
    co_await action;
}

// Work still queued when the UI thread shuts down never runs: its action ends as canceled,
// and every coroutine awaiting it goes on, on the UI thread, and ends; none is left behind.
TEST(DispatcherShutDown, DroppedWorkEndsCanceledAndItsAwaitersGoOn) {
    win32::clock::VirtualClockScope virtual_time;
    // Held in an optional so that the test can shut the UI thread down midway and then look at
    // what is left.
    std::optional<winrt::testing::UiThread> ui(std::in_place);
    const auto dispatcher = ui->dispatcher();
    const auto ui_thread = std::this_thread::get_id();
    int unhandled = 0;
    const auto token = CoreApplication::UnhandledErrorDetected([&](auto&&, auto&&) { ++unhandled; });

    int ran = 0;
    std::vector<std::string> log;
    // The body catches the cancellation, so its own action ends as Completed although the one it
    // awaited was canceled. The arguments are copied into the frame; the log and the flags are
    // references.
    auto awaiting = [&](std::string who, IAsyncAction action, bool& ended) -> IAsyncAction {
        FrameEnd end{ended};
        try {
            co_await action;
            log.push_back(who + " ran");
        } catch (hresult_canceled const&) {
            log.push_back(who + " canceled" + (std::this_thread::get_id() == ui_thread ? " on the UI thread" : ""));
        }
    };
    // Awaited on the UI thread, on a thread without one, and by a body nobody awaits; one more
    // handler waits in a timer.
    const auto queued = dispatcher.RunAsync(CoreDispatcherPriority::Normal, [&] { ++ran; });
    bool ui_ended = false, other_ended = false, forgotten_ended = false, delay_ended = false;
    const auto on_ui = awaiting("ui", queued, ui_ended);
    IAsyncAction on_other;
    // The thread only queues the work and suspends at the await, so it can be joined at once. It
    // no longer exists when its awaiter has to go on.
    std::thread([&] {
        on_other = awaiting("other", dispatcher.RunAsync(CoreDispatcherPriority::Low, [&] { ++ran; }), other_ended);
    }).join();
    AwaitAndForget(dispatcher.RunAsync(CoreDispatcherPriority::Idle, [&] { ++ran; }), forgotten_ended);
    // The virtual clock is not moved in this test, so the delay is still pending at shutdown.
    const auto delayed = awaiting("delay", Task::Delay(1s), delay_ended);
    EXPECT_TRUE(log.empty());

    // The queue has not been run since the work was posted. Destroying the UI thread cancels that
    // work, and the awaiters have resumed and written their log entries by the time this returns.
    ui.reset();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queued.Status(), AsyncStatus::Canceled);
    EXPECT_EQ(log, (std::vector<std::string>{"ui canceled on the UI thread", "other canceled on the UI thread",
                                             "delay canceled on the UI thread"}));
    EXPECT_TRUE(ui_ended && other_ended && forgotten_ended && delay_ended);
    EXPECT_EQ(on_ui.Status(), AsyncStatus::Completed);
    EXPECT_EQ(on_other.Status(), AsyncStatus::Completed);
    EXPECT_EQ(delayed.Status(), AsyncStatus::Completed);
    // The forgotten body's cancellation had no UI thread left to reach: it ended nothing.
    EXPECT_EQ(unhandled, 0);
    CoreApplication::UnhandledErrorDetected(token);
    // The copied dispatcher outlives its UI thread, but queuing on it now throws at the call.
    EXPECT_THROW(dispatcher.RunAsync(CoreDispatcherPriority::Normal, [] {}), hresult_closed);
    // Nor does a body that queues on the closed queue once the main view has gone.
    [](CoreDispatcher closed) -> fire_and_forget { co_await closed.RunAsync(CoreDispatcherPriority::Normal, [] {}); }(dispatcher);
}

}  // namespace
