// The bridge in one process: a test app hosting "CommunicationService", the bridge connected
// to it through its own ConnectAppService, and a scripted control device that records the
// calls it gets.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge.h"
#include "common/device_interface.h"
#include "common/ioctl.h"
#include "win32/clock.h"
#include "win32/device_server.h"
#include "win32/fault.h"
#include "win32/test_support.h"
#include "hosted_app.h"

namespace bridge_test {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

using hosted_app::HostApp;

// One call as the device saw it.
struct Call {
    DWORD code;
    std::vector<BYTE> input;
    // Length of the output buffer the caller offered, not the number of bytes written to it.
    std::size_t output;
};

// The control device: fills each output with 0x41 bytes (or `answer` when set, as far as it
// goes) and completes with `status`.
class FakeDevice final : public win32::device::Device {
public:
    // Records the call under the lock, fills the output without it, then takes the lock again to
    // complete. The gap in the middle lets a second request enter, which is how an overlap becomes
    // visible in max_in_flight.
    void on_request(const win32::device::RequestPtr& request) override {
        {
            std::unique_lock guard(lock);
            // The input is copied because tests read the record after the request has completed.
            calls.push_back({request->code(), std::vector<BYTE>(request->input().begin(), request->input().end()),
                             request->output_length()});
            // The counter rises before the maximum is taken, so a lone call gives 1 and a second
            // one entering before the first is done gives 2.
            max_in_flight = std::max(max_in_flight, ++in_flight);
            events.push_back("call");
            entered.notify_all();
            // Waiting gives up the lock, so Calls, Hold and WaitEntered still work while a request
            // is held here.
            released.wait(guard, [&] { return !hold; });
        }
        for (int i = 0; i < spin; ++i) std::this_thread::yield();  // room for an overlap to show
        std::size_t n = request->output_length();
        auto out = request->output();
        if (answer) {
            // A longer answer is cut to the buffer, and a shorter one lowers the reported count: 2
            // bytes for a 4-byte output complete with 2.
            n = std::min(n, answer->size());
            std::copy_n(answer->begin(), n, out.begin());
        } else {
            std::fill(out.begin(), out.end(), BYTE{0x41});
        }
        std::lock_guard guard(lock);
        --in_flight;
        // Recorded before the completion below, so a caller that has its answer finds "done"
        // already in the list.
        events.push_back("done");
        // A failing status reports 0 bytes even though the output was filled.
        request->complete(status, NT_SUCCESS(status) ? n : 0);
    }
    void on_close(std::uint64_t) override {
        std::lock_guard guard(lock);
        events.push_back("close");
    }
    std::vector<Call> Calls() {
        std::lock_guard guard(lock);
        return calls;
    }
    // Hold(true) stops requests that arrive afterwards; Hold(false) lets the waiting ones go on.
    void Hold(bool on) {
        std::lock_guard guard(lock);
        hold = on;
        released.notify_all();
    }
    // Counts calls since the device was made, not those inside it now: after one finished call,
    // waiting for the next takes a count of 2.
    void WaitEntered(std::size_t count) {
        std::unique_lock guard(lock);
        entered.wait(guard, [&] { return calls.size() >= count; });
    }

    // Guards the lists, the counters and hold. The request path reads spin and answer without it,
    // so set those before sending.
    std::mutex lock;
    std::condition_variable entered, released;
    std::vector<Call> calls;
    std::vector<std::string> events;
    int in_flight = 0, max_in_flight = 0, spin = 0;
    bool hold = false;
    std::optional<std::vector<BYTE>> answer;
    NTSTATUS status = STATUS_SUCCESS;
};

// The caller keeps its own share of the device, so the recorded calls can still be read after the
// publication is dropped.
inline std::unique_ptr<win32::device::Publication> Publish(std::shared_ptr<FakeDevice> device,
                                                           std::u16string instance = u"ROOT\\MARLOW\\0000") {
    win32::device::DeviceSpec spec;
    spec.instance_id = std::move(instance);
    spec.interfaces.push_back({GUID_DEVINTERFACE_MSY, u""});
    return win32::device::publish(std::move(device), std::move(spec));
}

// The code comes boxed, so a request can carry a type other than UInt32. Without a payload the key
// is absent rather than present with an empty value.
inline ValueSet Request(IInspectable code, std::optional<IInspectable> payload = std::nullopt) {
    ValueSet set;
    set.Insert(u"request", code);
    if (payload) set.Insert(u"payload", *payload);
    return set;
}
inline ValueSet Request(DWORD code) { return Request(box_value(std::uint32_t{code})); }
inline ValueSet Request(DWORD code, std::vector<std::uint8_t> const& payload) {
    return Request(box_value(std::uint32_t{code}), box_value(payload));
}

class BridgeTest : public ::testing::Test, protected hosted_app::HostedApp {
protected:
    void SetUp() override {
        bridge::testing::Reset();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue, for the quit message
        // Drops quit messages left over from before, so that a later QuitPosted reports one from
        // this test.
        while (QuitPosted()) {
        }
        // Both ids name the test thread, so a quit message meant for the bridge's main thread
        // arrives in the queue that QuitPosted reads.
        g_MainThreadId = GetCurrentThreadId();
        g_DriverAccess.m_MainThreadId = GetCurrentThreadId();
        publication = Publish(device);
        ASSERT_TRUE(publication);
        // The join ends the connection attempt before its result is checked; the app's side
        // appears once its own queued work has run, hence the run_until below.
        std::thread(ConnectAppService).join();
        ASSERT_TRUE(BridgeConnection());
        ui.run_until([&] { return static_cast<bool>(app->Connection()); });
    }
    void TearDown() override {
        // Cleared first, so an injected failure that no call used up cannot hit the reset or the
        // next test.
        win32::fault::clear();
        bridge::testing::Reset();
    }

    // Sends a message from the app and waits for the bridge's answer.
    AppServiceResponse Send(ValueSet const& message) { return app->Connection().SendMessageAsync(message).get(); }
    // A failed status is recorded but does not stop the test, and the message is returned all the
    // same.
    ValueSet Reply(ValueSet const& message) {
        const auto response = Send(message);
        EXPECT_EQ(response.Status(), AppServiceResponseStatus::Success);
        return response.Message();
    }
    // Whether a quit message waits for this thread (and takes it).
    static bool QuitPosted() {
        MSG msg;
        // Other messages stay in the queue. A quit message is reported once, because looking also
        // removes it.
        return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    }
    static bool DeviceOpen() {
        // Tells what the bridge believes it holds, under the lock since other threads can change
        // it; publication->open_handles() gives the device's view, and the two can differ.
        std::lock_guard lock(g_DeviceLock);
        return g_DriverAccess.m_hDriverSync != INVALID_HANDLE_VALUE;
    }

    // Declared before the publication, so the publication is destroyed first.
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::unique_ptr<win32::device::Publication> publication;
};

}  // namespace bridge_test
