// winrt_pingpong: the app launches itself as its full-trust process, which connects to the
// app's service "PingPong" and sends 100 value sets (a UInt32, a Japanese string, 0 to 520
// bytes) that the app answers with the same values; the child checks every answer and prints
//   pingpong: 100 round trips, median N us
// The app exits with the child's exit code once the child has ended.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "winrt/application.h"
#include "winrt/package.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::ApplicationModel::Background;
using namespace winrt::Windows::Foundation::Collections;

namespace {

// The same executable plays both ends, and main picks the role from --child. In the app, a
// background activation installs an echo handler and a cancellation handler; in the child,
// run_child sends the messages, times them and compares the answers. When the task is cancelled,
// the app collects the child's exit code in g_exit_code and calls Exit, after which Start returns
// and main passes the code on.
constexpr std::uint32_t kRoundTrips = 100;

ValueSet message(std::uint32_t n) {
    ValueSet set;
    set.Insert(u"n", box_value(n));
    set.Insert(u"text", box_value(u"往復テスト " + to_hstring(std::to_string(n)) + u" 回目"));
    // The size grows with n and reaches 520 at the last message: n = 0 gives 0 bytes, n = 50 gives
    // 26000 / 99 = 262, and n = 99 gives 520.
    std::vector<std::uint8_t> bytes(n * 520 / (kRoundTrips - 1));
    // The cast keeps the value modulo 256, so the content differs between messages: n = 99 and i =
    // 10 give 409, stored as 153.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n + i * 31);
    set.Insert(u"bytes", box_value(bytes));
    return set;
}

bool same(ValueSet const& a, ValueSet const& b) {
    // Comparing the counts first catches an extra key, which the three lookups below would not
    // notice.
    if (a.Size() != b.Size()) return false;
    return unbox_value<std::uint32_t>(a.Lookup(u"n")) == unbox_value<std::uint32_t>(b.Lookup(u"n")) &&
           unbox_value<hstring>(a.Lookup(u"text")) == unbox_value<hstring>(b.Lookup(u"text")) &&
           unbox_value<std::vector<std::uint8_t>>(a.Lookup(u"bytes")) == unbox_value<std::vector<std::uint8_t>>(b.Lookup(u"bytes"));
}

int run_child() {
    AppServiceConnection connection;
    connection.PackageFamilyName(Package::Current().Id().FamilyName());
    connection.AppServiceName(u"PingPong");
    const auto status = connection.OpenAsync().get();
    if (status != AppServiceConnectionStatus::Success) {
        std::fprintf(stderr, "pingpong: the service did not open (status %d)\n", static_cast<int>(status));
        return 1;
    }
    std::vector<double> micros;
    for (std::uint32_t n = 0; n < kRoundTrips; ++n) {
        const auto sent = message(n);
        // The clock starts after the message is built and is read again before the answer is
        // checked, so neither step is in the sample.
        const auto start = std::chrono::steady_clock::now();
        const auto response = connection.SendMessageAsync(sent).get();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // The first bad answer ends the run with 1, and no median is printed.
        if (response.Status() != AppServiceResponseStatus::Success || !same(sent, response.Message())) {
            std::fprintf(stderr, "pingpong: round trip %u came back wrong (status %d)\n", n, static_cast<int>(response.Status()));
            return 1;
        }
    }
    connection.Close();
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With
    // 100 samples that is index 50, the upper of the two middle values.
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    std::printf("pingpong: %u round trips, median %.0f us\n", kRoundTrips, micros[micros.size() / 2]);
    return 0;
}

// Starts as failure, so the app reports success only if the cancellation handler has obtained a 0
// from the child.
int g_exit_code = 1;

class PingPongApp : public Windows::UI::Xaml::Application {
public:
    void OnLaunched(Activation::LaunchActivatedEventArgs const&) override {
        [this]() -> fire_and_forget {
            try {
                co_await FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync();
            } catch (hresult_error const& e) {
                std::fprintf(stderr, "pingpong: the child did not start: %s\n", e.what());
                Exit();
            }
        }();
    }

    void OnBackgroundActivated(Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        // Held by the cancellation handler, so the task stays open after this method returns and
        // the echo handler can go on answering.
        auto deferral = task.GetDeferral();
        auto connection = task.AppServiceTriggerDetails()->AppServiceConnection();
        connection.RequestReceived([](auto const&, AppServiceRequestReceivedEventArgs const& e) {
            e.Request().SendResponseAsync(e.Request().Message());
        });
        task.Canceled([this, deferral](auto const&, BackgroundTaskCancellationReason) mutable {
            deferral.Complete();
            // The most recently launched process is taken as the child. Its exit is awaited for up
            // to 10 seconds, and no exit code in that time counts as 1. Exit comes last because
            // main returns g_exit_code as soon as Start ends.
            const auto launched = impl::launched_processes();
            if (!launched.empty())
                g_exit_code = impl::wait_for_launched_exit(launched.back().pid, std::chrono::seconds(10)).value_or(1);
            Exit();
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    try {
        // Checked before the argument count, which would otherwise reject the child's own option
        // as a usage error.
        if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return run_child();
        if (argc != 1) {
            std::fprintf(stderr, "usage: winrt_pingpong\n");
            return 2;
        }
        Windows::UI::Xaml::Application::Start([] { return std::make_shared<PingPongApp>(); });
        return g_exit_code;
    } catch (hresult_error const& e) {
        std::fprintf(stderr, "pingpong: %s\n", e.what());
        return 1;
    }
}
