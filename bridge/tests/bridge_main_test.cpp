// BridgeMain as a process runs it: its connection, the notifications it registers for, and its
// two ways of ending.
#include <future>

#include "bridge_fixture.h"
#include "win32/power.h"
#include "win32/session.h"

namespace bridge_main_test {
namespace {

using namespace bridge_test;

// Spins until the condition holds (at most 30 s of real time, so a fault fails instead of
// hanging); the bridge's main thread acts on its own time.
template <class Pred>
bool Eventually(Pred pred) {
    // A steady clock, so a change of the system time neither shortens nor stretches the limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Asked once more after the loop, so a condition that came true right at the limit still
    // counts. The predicate therefore has to bear repeated calls.
    return pred();
}

// Whether the bridge's window class is registered (a registration of it fails); unregisters it.
bool ClassStillRegistered() {
    WNDCLASSW again{};
    again.lpfnWndProc = BridgeWndProc;
    again.hInstance = GetModuleHandleW(nullptr);
    again.lpszClassName = kBridgeWindowClass;
    // Zero means the registration failed, which is read as the name being taken. If it succeeds,
    // the probe has just created the class itself, so it is unregistered in either case and a
    // second call would answer false.
    const bool registered = RegisterClassW(&again) == 0;
    UnregisterClassW(kBridgeWindowClass, again.hInstance);
    return registered;
}

// Runs the whole of BridgeMain on a second thread while the test thread drives the app, so effects
// on the bridge's side have to be waited for.
class Main : public ::testing::Test, protected hosted_app::HostedApp {
protected:
    void SetUp() override {
        bridge::testing::Reset();
        publication = Publish(device);
        // The async policy matters: a deferred start would run BridgeMain inside main.get(), and
        // the run_until below would wait for a connection nobody makes.
        main = std::async(std::launch::async, BridgeMain);
        ui.run_until([&] { return static_cast<bool>(app->Connection()); });
    }
    void TearDown() override {
        // A future can be read once, so valid() is false when the test has already collected the
        // result, and there is nothing left to end.
        if (main.valid()) {
            // The zero wait is a poll. A bridge still running is asked to exit, as main.get()
            // would otherwise block forever; one that has ended is not sent a request.
            if (main.wait_for(std::chrono::seconds(0)) != std::future_status::ready) Send(Request(MSY_SET_APP_EXIT));
            main.get();
        }
        // Comes after main.get(), when the bridge's main thread no longer uses the state being
        // reset.
        bridge::testing::Reset();
    }
    AppServiceResponse Send(ValueSet const& message) { return app->Connection().SendMessageAsync(message).get(); }
    // A served read has "bin" in its reply, a refused one has "status" instead. Being served also
    // leaves the device open, which the handle checks rely on.
    bool Served() { return Send(Request(IOCTL_MSY_GET_FUNCTION)).Message().HasKey(u"bin"); }

    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::unique_ptr<win32::device::Publication> publication;
    // Destroying a future from std::async blocks until its function returns, which is one more
    // reason for TearDown to end the bridge.
    std::future<int> main;
};

TEST_F(Main, TheExitRequestEndsItWithZeroAndItsWindowGoes) {
    // Opens the device, so that zero handles at the end show a close and not a device that was
    // never opened.
    ASSERT_TRUE(Served());
    HWND window = FindWindowW(kBridgeWindowClass, nullptr);
    ASSERT_NE(window, nullptr);
    const auto reply = Send(Request(MSY_SET_APP_EXIT));
    EXPECT_EQ(unbox_value<hstring>(reply.Message().Lookup(u"response")), u"exit");
    // Waits for BridgeMain to return, so the checks after it see the finished shutdown and not a
    // step of it.
    EXPECT_EQ(main.get(), 0);
    EXPECT_EQ(publication->open_handles(), 0u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(BridgeConnection());  // released at shutdown
    EXPECT_FALSE(ClassStillRegistered());
}

// The events are raised on the system's side rather than by calling the bridge's handlers, so a
// notification the bridge had not registered for would leave g_Blocked at 0 and fail.
TEST_F(Main, TheNotificationsItRegistersForBlockAndUnblock) {
    struct Case {
        const char* what;
        std::function<void()> block, unblock;
    };
    const Case cases[] = {
        {"lock", [] { win32::session::lock(1); }, [] { win32::session::unlock(1); }},
        {"display off, then dimmed", [] { win32::power::set_display_state(win32::power::kDisplayOff); },
         [] { win32::power::set_display_state(win32::power::kDisplayDimmed); }},
        {"suspend", [] { win32::power::suspend(); }, [] { win32::power::resume(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Served());
        c.block();
        // The block and the close are separate steps on another thread, with the flag set first,
        // so each one gets its own wait.
        ASSERT_TRUE(Eventually([] { return g_Blocked.load() == 1; }));
        ASSERT_TRUE(Eventually([&] { return publication->open_handles() == 0; }));
        EXPECT_EQ(unbox_value<hstring>(Send(Request(IOCTL_MSY_GET_FUNCTION)).Message().Lookup(u"status")), u"error");
        c.unblock();
        ASSERT_TRUE(Eventually([] { return g_Blocked.load() == 0; }));
        EXPECT_TRUE(Served());
    }
}

// An ended session returns at once: the window is neither destroyed by the bridge nor its class
// unregistered (the window goes with its thread here, as on Windows).
TEST_F(Main, TheEndOfTheSessionReturnsZeroAndLeavesTheWindowAlone) {
    ASSERT_TRUE(Served());
    HWND window = FindWindowW(kBridgeWindowClass, nullptr);
    ASSERT_NE(window, nullptr);
    std::vector<win32::session::Verdict> verdicts;
    ASSERT_TRUE(win32::session::logoff(1, &verdicts));
    EXPECT_EQ(main.get(), 0);
    EXPECT_EQ(publication->open_handles(), 0u);
    // Looks for the bridge's window among the verdicts and checks that one alone, since other
    // windows' answers are not the subject here.
    for (const auto& v : verdicts) {
        if (v.hwnd == window) {
            EXPECT_TRUE(v.agreed);
        }
    }
    EXPECT_EQ(g_SessionEnding.load(), 1);
    // The check also takes the class out, which leaves the name free for a later test in this
    // process.
    EXPECT_TRUE(ClassStillRegistered());
}

// Calls ConnectAppService by itself, with neither BridgeMain nor a published device.
class Connect : public ::testing::Test, protected hosted_app::HostedApp {
protected:
    void TearDown() override {
        win32::fault::clear();
        // The environment belongs to the whole process; removing the variable here covers a test
        // that stops early too.
        unsetenv("SOUNDRY_DEBUG_OUTPUT");
        bridge::testing::Reset();
    }
};

TEST_F(Connect, ACOMFailureLeavesTheBridgeWithoutAConnection) {
    setenv("SOUNDRY_DEBUG_OUTPUT", "1", 1);
    win32::fault::inject("CoInitializeEx", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    ::testing::internal::CaptureStderr();
    // Joined before the captured text is read, so the text is complete.
    std::thread(ConnectAppService).join();
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("CoInitializeEx failed inside async task\n"), std::string::npos) << text;
    EXPECT_FALSE(BridgeConnection());
    // Lets the app handle whatever is queued, so the missing connection is not just one it has yet
    // to notice.
    ui.run_until_idle();
    EXPECT_FALSE(app->Connection());
}

TEST_F(Connect, AConnectionThatDoesNotOpenIsNotRetried) {
    winrt::testing::RunningApp* closing = &running;
    // With the app closed there is no host to connect to. The join below returns once the attempt
    // is given up; endless retries would hang it.
    ASSERT_EQ(closing->control({"close"}).exit_code, 0);
    std::thread(ConnectAppService).join();
    EXPECT_FALSE(BridgeConnection());
}

}  // namespace
}  // namespace bridge_main_test
