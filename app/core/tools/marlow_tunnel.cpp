// marlow_tunnel: sends control requests through the bridge as the settings app does.
//
//   marlow_tunnel [--package DIR] REQUEST...      REQUEST = NAME|CODE [--in HEX] [--out N]
//
// Hosts the package's service "CommunicationService" as the package's app, starts the bridge
// (the package's full-trust process), waits for its connection as the speaker page does, sends
// each request through the tunnel and prints
//   NAME status Success|UnspecifiedError length N
//   output HEX
// then asks the bridge to exit, waits for it (bounded) and prints "bridge exited N".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_connection.h"
#include "app_service_custom_device.h"
#include "common/ioctl.h"
#include "winrt/application.h"
#include "winrt/dialogs.h"
#include "winrt/package.h"
#include "winrt/timing.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace MarlowSyStore;

namespace {

constexpr const char* kUsage =
    "usage: marlow_tunnel [--package DIR] REQUEST...\n"
    "  REQUEST = NAME|CODE [--in HEX] [--out N]\n"
    "  NAME: a control request (IOCTL_MSY_GET_ALL_SP, MSY_SET_APP_EXIT); CODE: decimal or 0x hex;\n"
    "  HEX: the input bytes, two hex digits each; N: the output buffer's capacity (at most 65536)\n";
// Bounds the input as well: ParseHex accepts at most twice this many digits.
constexpr std::uint32_t kMaxOutput = 65536;
constexpr auto kBridgeExitBound = std::chrono::seconds(10);

// The optionals keep "not given" apart from "empty": without --in or --out a null buffer is sent,
// while --out 0 sends a real buffer of capacity 0.
struct Request {
    std::string name;
    std::uint32_t code = 0;
    std::optional<std::vector<std::uint8_t>> input;
    std::optional<std::uint32_t> output;
};

// Appends one byte per digit pair, so "1f" gives 1 * 16 + 15 = 31. Empty text succeeds with no
// bytes. On failure the bytes before the bad pair remain in the vector, so the caller must discard
// it.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    if (text.size() % 2 || text.size() > 2 * kMaxOutput) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                          : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t max) {
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // A character left over, as in "12x", makes the whole text invalid.
    if (*end || errno || value > max) return std::nullopt;
    return value;
}

// Known names are tried before numbers. A number needs no matching name, only to fit in 32 bits.
std::optional<std::uint32_t> ParseCode(const std::string& text) {
    if (const auto* info = msy::find_ioctl(text)) return info->code;
    if (text == "MSY_SET_APP_EXIT") return ::MSY_SET_APP_EXIT;
    if (const auto value = ParseNumber(text, 0xFFFFFFFFull)) return static_cast<std::uint32_t>(*value);
    return std::nullopt;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    // Two digits and the terminating null.
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Filled by main before the application starts and only read afterwards, so the coroutine can hold
// references into it across its suspensions.
std::vector<Request> g_Requests;
// Starts as failure, so leaving early, when the bridge does not start or connect, needs no
// assignment.
int g_ExitCode = 1;

class TunnelApp final : public Windows::UI::Xaml::Application {
public:
    void OnLaunched(Activation::LaunchActivatedEventArgs const&) override { Run(); }

    void OnBackgroundActivated(Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        const auto details = task.AppServiceTriggerDetails();
        // Only the package's own full-trust process is the bridge; another caller is not served.
        if (!details || !IsOwnPackageCaller(*details)) return;
        // The Canceled handler owns a share of the deferral, which keeps the background task open
        // after this method returns, until cancellation completes it.
        auto deferral = std::make_shared<Background::BackgroundTaskDeferral>(task.GetDeferral());
        task.Canceled([deferral](auto const&, Background::BackgroundTaskCancellationReason) {
            // Clears the connection slots before the task is completed, so they do not go on
            // offering a connection whose task has ended.
            App_Connection::SetAll(nullptr);
            deferral->Complete();
        });
        BridgeConnection::SetApp_Connection(details->AppServiceConnection());
    }

private:
    // Answers the time-out dialog as its user would, after printing it; stopped once the wait ends.
    Windows::UI::Xaml::DispatcherTimer TimeoutDialogCloser() {
        Windows::UI::Xaml::DispatcherTimer timer;
        // One poll longer than the wait's own limit, so the first tick falls after the point where
        // the wait can have timed out.
        timer.Interval(std::chrono::milliseconds(BridgeConnection::kWaitTimeoutMs + BridgeConnection::kWaitPollMs));
        timer.Tick([](auto const&, auto const&) {
            for (const auto& shown : impl::dialogs::list()) {
                std::fprintf(stderr, "marlow_tunnel: dialog \"%s\": %s\n", to_string(shown.title).c_str(),
                             to_string(shown.content).c_str());
                std::string reason;
                impl::dialogs::answer(impl::dialogs::Key::Enter, {}, reason);
            }
        });
        timer.Start();
        return timer;
    }

    // Runs as a coroutine on the UI thread: launch, wait for the connection, send the requests in
    // order, ask the bridge to exit. Both ways out call Exit(), without which the application
    // would keep running.
    fire_and_forget Run() {
        try {
            co_await FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync();
        } catch (hresult_error const& e) {
            std::fprintf(stderr, "marlow_tunnel: the bridge did not start: %s\n", e.what());
            Exit();
            co_return;
        }
        const auto closer = TimeoutDialogCloser();
        co_await BridgeConnection::WaitForConnectionAsync();
        closer.Stop();
        const auto connection = App_Connection::Get(ConnectionSlot::MainPage_SP);
        if (!connection) {
            std::fprintf(stderr, "marlow_tunnel: the bridge did not connect\n");
        } else {
            bool all = true;
            for (const Request& r : g_Requests) {
                AppServiceCustomDevice device(connection);
                const Windows::Storage::Streams::Buffer input =
                    r.input ? Windows::Storage::Streams::Buffer::FromArray(*r.input) : Windows::Storage::Streams::Buffer(nullptr);
                const Windows::Storage::Streams::Buffer output =
                    r.output ? Windows::Storage::Streams::Buffer(*r.output) : Windows::Storage::Streams::Buffer(nullptr);
                // Splits the code into its standard fields: device type in bits 16 to 31, access
                // in 14 and 15, function in 2 to 13, method in 0 and 1. 0x222004 gives device
                // 0x22, access 0, function 0x801, method 0.
                const auto code = Windows::Devices::Custom::IOControlCode(
                    static_cast<std::uint16_t>(r.code >> 16), static_cast<std::uint16_t>((r.code >> 2) & 0xFFF),
                    static_cast<Windows::Devices::Custom::IOControlAccessMode>((r.code >> 14) & 3),
                    static_cast<Windows::Devices::Custom::IOControlBufferingMethod>(r.code & 3));
                bool success = true;
                // A failed request is reported and remembered in the exit code, but the remaining
                // requests are still sent.
                try {
                    co_await device.SendIOControlAsync(code, input, output);
                } catch (hresult_error const& e) {
                    std::fprintf(stderr, "marlow_tunnel: %s: %s\n", r.name.c_str(), e.what());
                    success = false;
                }
                all = all && success;
                const std::uint32_t length = output ? output.Length() : 0;
                std::printf("%s status %s length %u\noutput %s\n", r.name.c_str(), success ? "Success" : "UnspecifiedError",
                            length, output ? Hex(output.data(), length).c_str() : "");
                // Makes each result visible at once when the output goes to a pipe or a file, even
                // if a later request takes long.
                std::fflush(stdout);
            }
            co_await BridgeConnection::AppBridge_Exit();
            const auto launched = impl::launched_processes();
            std::optional<int> code;
            if (!launched.empty()) {
                // The last launched process is the bridge started above.
                const pid_t pid = launched.back().pid;
                // The wait blocks, so it runs on a pool thread and leaves the UI thread free.
                // Capturing locals by reference works because the coroutine stays suspended until
                // the wait is over.
                co_await winrt::Windows::System::Threading::ThreadPool::RunAsync(
                    [&](auto const&) { code = impl::wait_for_launched_exit(pid, kBridgeExitBound); });
            }
            if (code) std::printf("bridge exited %d\n", *code);
            else std::printf("bridge exited timeout\n");
            // An empty code compares unequal to 0, so a timeout counts as failure, as does a
            // nonzero bridge exit or a failed request.
            g_ExitCode = all && code == 0 ? 0 : 1;
        }
        Exit();
    }
};

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path package = SOUNDRY_APP_PACKAGE_DEFAULT;
    std::size_t i = 0;
    if (i < args.size() && args[i] == "--package") {
        if (i + 1 >= args.size()) return Usage();
        package = args[i + 1];
        i += 2;
    }
    // The body advances the index: by one for the request and by two for each option with its
    // value.
    for (; i < args.size();) {
        Request r;
        r.name = args[i];
        const auto code = ParseCode(args[i]);
        if (!code || args[i].rfind("--", 0) == 0) return Usage();
        r.code = *code;
        ++i;
        // The options may come in either order, but each at most once per request; a repeat ends
        // in the usage text.
        while (i < args.size() && (args[i] == "--in" || args[i] == "--out")) {
            if (i + 1 >= args.size()) return Usage();
            if (args[i] == "--in") {
                std::vector<std::uint8_t> bytes;
                if (r.input || !ParseHex(args[i + 1], bytes)) return Usage();
                r.input = std::move(bytes);
            } else {
                const auto n = ParseNumber(args[i + 1], kMaxOutput);
                if (r.output || !n) return Usage();
                r.output = static_cast<std::uint32_t>(*n);
            }
            i += 2;
        }
        g_Requests.push_back(std::move(r));
    }
    if (g_Requests.empty()) return Usage();
    const auto manifest = package / "package.xml";
    try {
        // Checked before the application starts, so a package without the service or the bridge is
        // reported at once and not after a connection time-out.
        const auto m = impl::read_manifest(manifest);
        if (std::find(m.app_services.begin(), m.app_services.end(), hstring(u"CommunicationService")) == m.app_services.end() ||
            !m.full_trust_executable)
            throw hresult_invalid_argument(u"the package has no bridge or no service \"CommunicationService\"");
    } catch (hresult_error const& e) {
        std::fprintf(stderr, "marlow_tunnel: %s\n", e.what());
        return Usage();
    }
    ::setenv("SOUNDRY_PACKAGE", std::filesystem::absolute(manifest).c_str(), 1);
    try {
        Windows::UI::Xaml::Application::Start([] { return std::make_shared<TunnelApp>(); });
    } catch (hresult_error const& e) {
        std::fprintf(stderr, "marlow_tunnel: %s\n", e.what());
        return 1;
    }
    // Read after Start has returned, when Run has stored its result.
    return g_ExitCode;
}
