// The test harness's UI thread.
#include "winrt/testing.h"

#include "app_internal.h"
#include "dispatcher_core.h"

namespace winrt::testing {

// Gives a test a dispatcher core that is both the current and the main one, and drives it by hand.
// advance() moves the win32 clock from timer to timer, while run_until() waits in real time for
// work posted from elsewhere. Construction fails while another main core is set; the destructor
// clears both roles.
UiThread::UiThread() : core_(std::make_shared<impl::DispatcherCore>()) {
    if (impl::DispatcherCore::main()) throw std::logic_error("a main view already exists");
    impl::DispatcherCore::set_current(core_);
    impl::DispatcherCore::set_main(core_);
}

UiThread::~UiThread() {
    core_->shut_down();
    impl::DispatcherCore::set_main(nullptr);
    impl::DispatcherCore::set_current(nullptr);
}

Windows::UI::Core::CoreDispatcher UiThread::dispatcher() const { return Windows::UI::Core::CoreDispatcher(core_); }

void UiThread::run_until_idle() { core_->run_until_idle(); }

// Stops at each timer on the way, so a callback sees its own due time: with timers at 10 and 20
// ms, advancing by 25 ms halts at 10, 20 and 25.
void UiThread::advance(std::chrono::nanoseconds delta) {
    const auto target = win32::clock::monotonic() + delta;
    for (;;) {
        core_->run_until_idle();
        const auto next = core_->next_timer();
        if (next > target) break;
        const auto now = win32::clock::monotonic();
        if (next > now) win32::clock::advance(next - now);
    }
    const auto now = win32::clock::monotonic();
    if (target > now) win32::clock::advance(target - now);
    core_->run_until_idle();
}

void UiThread::run_until(const std::function<bool()>& done, std::chrono::milliseconds safety) {
    const auto give_up = std::chrono::steady_clock::now() + safety;
    for (;;) {
        core_->run_until_idle();
        if (done()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("run_until: the condition did not come true in time");
        // Waits in slices of at most 50 ms, so a condition that turns true without a post is
        // noticed too.
        core_->wait_for_post(std::min(left, std::chrono::milliseconds(50)));
    }
}

std::chrono::nanoseconds UiThread::next_timer() const { return core_->next_timer(); }

MessageCounts message_counts(Windows::ApplicationModel::AppService::AppServiceConnection const& connection) {
    if (!connection.core()) return {};
    auto const& core = *connection.core();
    return {core.sent_count(), core.awaiting_count(), core.held_count(), core.end_held()};
}

}  // namespace winrt::testing
