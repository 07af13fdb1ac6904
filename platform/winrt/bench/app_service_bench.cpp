// The cross-process app-service round trip against a raw Unix-socket echo of the same bytes.
// The benchmark starts itself as the echo app (winrt_bench --echo-app, package.xml beside it),
// which serves the app service "Echo" and a raw echo socket, and closes it at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "../src/app_link.h"
#include "../src/value_codec.h"
#include "winrt/app_control.h"
#include "winrt/application.h"
#include "winrt/package.h"
#include "win32/machine_root.h"

// Running with --echo-app makes the process the peer; otherwise main creates a temporary machine
// root, spawns that peer from its own executable and waits for it to come up. Both roles find the
// raw socket through raw_path, so they have to agree on the machine root. The parent then opens
// one app-service connection, publishes it in g_connection and runs both benchmarks, which send
// the value set built by request(). Afterwards it closes the connection, asks the app to close,
// waits for the child and deletes the root.
extern char** environ;

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation::Collections;

namespace {

std::filesystem::path raw_path() { return win32::machine_root() / "raw-echo.sock"; }

// A stream socket may move fewer bytes than asked, so this loops until the whole block is through.
// An error or a closed peer gives false; a size of 0 gives true without a call. MSG_NOSIGNAL turns
// a write to a closed peer into an error instead of a SIGPIPE that would end the process.
bool io_all(int fd, std::uint8_t* data, std::size_t size, bool write) {
    while (size) {
        const ssize_t n = write ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Echoes length-prefixed frames back as they came.
void raw_echo_server() {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, raw_path().c_str(), sizeof address.sun_path - 1);
    ::unlink(address.sun_path);
    // bind creates the socket file that main polls for, and it fails if the path already exists,
    // hence the unlink before it.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) return;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        // Each connection gets its own thread, which owns fd and closes it once a read or write
        // fails, as happens when the client disconnects.
        std::thread([fd] {
            std::vector<std::uint8_t> frame;
            for (;;) {
                std::uint8_t header[8];
                if (!io_all(fd, header, 8, false)) break;
                std::uint32_t length;
                std::memcpy(&length, header + 4, 4);
                // The length at bytes 4 to 7 counts the payload only: a length of 20 gives a
                // 28-byte frame, with 20 bytes read at offset 8 and all 28 sent back.
                frame.resize(8 + length);
                std::memcpy(frame.data(), header, 8);
                if (!io_all(fd, frame.data() + 8, length, false) || !io_all(fd, frame.data(), frame.size(), true)) break;
            }
            ::close(fd);
        }).detach();
    }
}

class EchoApp : public Windows::UI::Xaml::Application {
public:
    void OnBackgroundActivated(Windows::ApplicationModel::Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        // A background task counts as finished when its activation returns unless a deferral is
        // held, so the deferral is kept for as long as the app object lives.
        deferrals.push_back(task.GetDeferral());
        task.AppServiceTriggerDetails()->AppServiceConnection().RequestReceived(
            [](auto const&, AppServiceRequestReceivedEventArgs const& e) { e.Request().SendResponseAsync(e.Request().Message()); });
    }
    std::vector<Windows::ApplicationModel::Background::BackgroundTaskDeferral> deferrals;
};

ValueSet request() {
    ValueSet set;
    set.Insert(u"request", box_value(0x8000E024u));
    // The parentheses matter: this is 68 bytes of value 7, while braces would make a two-byte
    // vector.
    set.Insert(u"payload", box_value(std::vector<std::uint8_t>(68, 7)));
    set.Insert(u"WCHAR", box_value(u"Realtek Speaker (Realtek High Definition Audio)"));
    return set;
}

// Points at a local of main, which sets it after a successful open and before the benchmarks run.
AppServiceConnection* g_connection;

void BM_AppServiceRoundTrip(benchmark::State& state) {
    // Built outside the loop, so an iteration times only the send and the wait for the response.
    const auto set = request();
    for (auto _ : state) {
        auto response = g_connection->SendMessageAsync(set).get();
        if (response.Status() != AppServiceResponseStatus::Success) state.SkipWithError("no response");
    }
}
// Most of a round trip is spent waiting for another process, which this thread's CPU time would
// not show.
BENCHMARK(BM_AppServiceRoundTrip)->UseRealTime();

void BM_RawSocketEchoOfTheSameBytes(benchmark::State& state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, raw_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no raw echo");
        return;
    }
    // The same frame as the app service writes: header, id, encoded value set.
    impl::PayloadWriter payload;
    payload.u64(1).bytes(impl::encode_value_set(request()));
    // The first 8 bytes are left free for type and length, which are filled in once the payload
    // size is known.
    std::vector<std::uint8_t> frame(8);
    const std::uint32_t type = impl::kMessage, length = static_cast<std::uint32_t>(payload.data.size());
    std::memcpy(frame.data(), &type, 4);
    std::memcpy(frame.data() + 4, &length, 4);
    frame.insert(frame.end(), payload.data.begin(), payload.data.end());
    std::vector<std::uint8_t> back(frame.size());
    for (auto _ : state) {
        // The server answers only after reading a whole frame, so writing everything before
        // reading cannot block both ends. Decoding starts at byte 16, past the 8-byte header and
        // the 8-byte id. Encoding happened once before the loop and is not timed.
        if (!io_all(fd, frame.data(), frame.size(), true) || !io_all(fd, back.data(), back.size(), false))
            state.SkipWithError("echo broke");
        else benchmark::DoNotOptimize(impl::decode_value_set(std::span(back).subspan(16)));
    }
    ::close(fd);
}
BENCHMARK(BM_RawSocketEchoOfTheSameBytes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--echo-app") == 0) {
        std::thread(raw_echo_server).detach();
        Windows::UI::Xaml::Application::Start([] { return std::make_shared<EchoApp>(); });
        return 0;
    }
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
    // copied only afterwards.
    std::string root_template = (std::filesystem::temp_directory_path() / "soundry-bench-XXXXXX").string();
    if (!::mkdtemp(root_template.data())) return 1;
    const std::filesystem::path root = root_template;
    win32::set_machine_root(root);
    char self[] = "--echo-app";
    char* child_argv[] = {argv[0], self, nullptr};
    pid_t child;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 1;
    // Waits up to 500 times 10 ms, about 5 seconds, until the app is registered and the raw socket
    // file exists. Only a missing app ends the run below.
    for (int i = 0; i < 500 && (impl::running_apps().empty() || !std::filesystem::exists(raw_path())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto apps = impl::running_apps();
    if (apps.empty()) return 1;
    AppServiceConnection connection;
    connection.PackageFamilyName(to_hstring(apps[0].family));
    connection.AppServiceName(u"Echo");
    if (connection.OpenAsync().get() != AppServiceConnectionStatus::Success) return 1;
    g_connection = &connection;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    connection.Close();
    impl::send_app_command("", {"close"});
    // The child is reaped before its machine root is deleted, because its socket file lives there.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove_all(root);
    return 0;
}
