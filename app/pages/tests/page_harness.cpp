#include "page_harness.h"

#include <objbase.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "common/device_interface.h"
#include "common/ioctl.h"
#include "driver.h"
#include "main_page_mtg_apo18.h"
#include "main_page_mtg_apo20.h"
#include "main_page_mtg_apo22.h"
#include "main_page_mtg.h"
#include "sim/devices.h"
#include "sim/factory.h"
#include "umdf/host.h"
#include "winrt/dispatcher.h"
#include "winrt/package.h"
#include "xaml/render.h"

namespace page_harness {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;
namespace fs = std::filesystem;

Reply Reply::Words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t i = 0;
    for (std::uint32_t w : words)
        for (int b = 0; b < 4; ++b) bytes[i++] = static_cast<std::uint8_t>(w >> (8 * b));
    return Bytes(std::move(bytes));
}

// Moves the clock on to `deadline`, the earliest timed wait seen a moment ago. Not
// advance_to_next_deadline: the thread of that wait may have been woken since by other means
// (a stream's reader making room, a reply), and the earliest deadline left may then lie far
// beyond the reach the caller checked (another thread's half-minute timeout): one such step
// once moved a running recording's clock thirty seconds on.
void MoveClockTo(win32::clock::Nanos deadline) {
    const auto now = win32::clock::monotonic();
    if (deadline > now) win32::clock::advance(deadline - now);
}

// Whether a thread of this process other than the calling one is runnable or in an
// uninterruptible wait, as the kernel sees it. Unlike the clock's counts this also knows the
// threads that have ended, that wait for a lock another thread holds across a sleep, or that
// block outside the clock (a registry notification's read).
bool AnotherThreadRuns() {
    const long self = ::syscall(SYS_gettid);
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    bool runs = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || std::strtol(entry->d_name, nullptr, 10) == self) continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // it has just ended
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        // "tid (name) state ...": the name may hold anything, so the state follows the last ')'.
        const char* name_end = std::strrchr(text, ')');
        if (!name_end || name_end[1] != ' ') continue;
        if (name_end[2] == 'R' || name_end[2] == 'D') {
            runs = true;
            break;
        }
    }
    ::closedir(tasks);
    return runs;
}

// Returns once no thread but the calling one runs: each has come to a wait (on the clock, on a
// lock, outside the clock) or ended. The clock moves on only then. A running stream always has
// its next period a few milliseconds ahead, and a thread still at work when the clock moves (a
// driver's write between two of its fades, on registry and file work that takes real time) would
// otherwise find it already past the end of its next sleep. Woken as soon as a thread comes to a
// wait on the clock, else every millisecond; bounded in real time, for a thread that keeps
// running.
void LetOtherThreadsRun() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (AnotherThreadRuns() && std::chrono::steady_clock::now() < give_up) {
        try {
            win32::clock::wait_until_waiting(win32::clock::waiting_count() + 1, std::chrono::milliseconds(1));
        } catch (std::runtime_error const&) {
        }
    }
}

// ---- The relay --------------------------------------------------------------------------------------

std::vector<LoggedRequest> TestRelay::Log() const {
    std::lock_guard guard(lock_);
    return log_;
}

std::vector<std::uint32_t> TestRelay::Codes() const {
    std::lock_guard guard(lock_);
    std::vector<std::uint32_t> codes;
    for (auto const& r : log_) codes.push_back(r.code);
    return codes;
}

void TestRelay::ClearLog() {
    std::lock_guard guard(lock_);
    log_.clear();
}

void TestRelay::Rewrite(std::uint32_t code, Reply reply) {
    std::lock_guard guard(lock_);
    rewrites_.insert_or_assign(code, std::move(reply));
}

void TestRelay::Rewrite(std::uint32_t code, std::vector<std::uint8_t> payload, Reply reply) {
    std::lock_guard guard(lock_);
    payload_rewrites_.insert_or_assign(std::pair{code, std::move(payload)}, std::move(reply));
}

void TestRelay::ClearRewrites() {
    std::lock_guard guard(lock_);
    rewrites_.clear();
    payload_rewrites_.clear();
}

void TestRelay::Hold(bool hold) {
    std::lock_guard guard(lock_);
    hold_ = hold;
    released_.notify_all();
}

std::size_t TestRelay::Count(std::uint32_t code) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](auto const& r) { return r.code == code; }));
}

void TestRelay::OnRequest(AppServiceConnection const& sender, AppServiceRequestReceivedEventArgs const& args) {
    ++in_flight_;
    const ValueSet message = args.Request().Message();
    LoggedRequest logged;
    if (const auto* code = try_unbox<std::uint32_t>(message.TryLookup(u"request"))) logged.code = *code;
    if (const auto* payload = try_unbox<std::vector<std::uint8_t>>(message.TryLookup(u"payload"))) logged.payload = *payload;
    std::optional<Reply> rewrite;
    {
        std::unique_lock guard(lock_);
        log_.push_back(logged);
        if (hold_) {
            ++held_;
            released_.wait(guard, [&] { return !hold_; });
            --held_;
        }
        if (auto it = payload_rewrites_.find(std::pair{logged.code, logged.payload}); it != payload_rewrites_.end()) rewrite = it->second;
        else if (auto it = rewrites_.find(logged.code); it != rewrites_.end()) rewrite = it->second;
    }
    if (!rewrite) {
        // The bridge's own handler, against the real driver.
        ::OnRequestReceived(sender, args);
        --in_flight_;
        return;
    }
    auto deferral = args.GetDeferral();
    ValueSet reply;
    switch (rewrite->kind) {
        case Reply::Kind::Bin: reply.Insert(u"bin", box_value(rewrite->bin)); break;
        case Reply::Kind::NoKey: break;
        case Reply::Kind::WrongType: reply.Insert(u"bin", box_value(hstring(u"not bytes"))); break;
        case Reply::Kind::Failure: reply.Insert(u"status", box_value(hstring(u"error"))); break;
    }
    args.Request().SendResponseAsync(reply).get();
    deferral.Complete();
    --in_flight_;
}

// ---- The harness ----------------------------------------------------------------------------------

PageHarness::PageHarness() {
    // The pages' markup in the package, as the app's package holds it.
    const fs::path markup = hosted.root.path() / "package" / "MarlowSyStore";
    fs::create_directories(markup);
    for (auto const& file : fs::recursive_directory_iterator(SOUNDRY_PAGE_MARKUP_DIR))
        if (file.path().extension() == ".xaml") fs::copy_file(file.path(), markup / file.path().filename(), fs::copy_options::overwrite_existing);
    // The page registry is the process's: each test starts from the pages it registers itself.
    MarlowSyStore::kit::ForgetPages();
    MarlowSyStore::MainPage_MTG::Register();
    MarlowSyStore::MainPage_MTGAPO20::Register();
    MarlowSyStore::MainPage_MTGAPO18::Register();
    MarlowSyStore::MainPage_MTGAPO22::Register();
    unhandled_token_ = Windows::ApplicationModel::Core::CoreApplication::UnhandledErrorDetected(
        [this](IInspectable const&, Windows::ApplicationModel::Core::UnhandledErrorDetectedEventArgs const& e) {
            try {
                e.UnhandledError().Propagate();
            } catch (...) {
                unhandled.push_back(to_string(to_hresult_error(std::current_exception()).message()));
            }
        });
    tickOver = [] { return true; };
    window = xaml::Window::Current();
}

PageHarness::~PageHarness() { Windows::ApplicationModel::Core::CoreApplication::UnhandledErrorDetected(unhandled_token_); }

void PageHarness::TearDown() {
    relay.Hold(false);  // a test that ended while holding must not leave its requests waiting
    MarlowSyStore::App_Connection::SetAll(nullptr);
    MarlowSyStore::MeetingPageCurrent::Set(MarlowSyStore::MeetingPageClass::MainPage_MTG, nullptr);
    MarlowSyStore::MeetingPageCurrent::Set(MarlowSyStore::MeetingPageClass::MainPage_MTGAPO20, nullptr);
    MarlowSyStore::MeetingPageCurrent::Set(MarlowSyStore::MeetingPageClass::MainPage_MTGAPO18, nullptr);
    if (frame) window->Content(nullptr);
    frame.reset();
    hosted.ui.run_until_idle();
    // A test that failed while a request was still in the driver (a fade asleep on the clock)
    // lets it end, so that the bridge can be reset; bounded, for a driver that never answers.
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         relay.InFlight() > 0 && std::chrono::steady_clock::now() < give_up;) {
        const auto next = win32::clock::next_deadline();
        if (win32::clock::blocked_count() > 0 && next <= win32::clock::monotonic() + std::chrono::seconds(10)) MoveClockTo(next);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (bridge_) bridge_.Close();
    bridge_ = nullptr;
    bridge::testing::Reset();
    host_.reset();
    if (com_) CoUninitialize();
    com_ = false;
}

void PageHarness::Start(Capabilities words, bool connect, std::function<void()> beforeDriver, bool driver) {
    caps = words;
    relay.ClearLog();
    relay.ClearRewrites();
    unhandled.clear();
    if (!frame) {
        frame = std::make_shared<xaml::Frame>();
        window->Content(frame);
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(sim::create_factory_notebook(true), S_OK);
    ASSERT_EQ(sim::set_capability_words({caps.generation, caps.function, caps.micGeneration, caps.micFunction}), S_OK);
    if (beforeDriver) beforeDriver();
    bridge::testing::Reset();
    if (driver) {
        host_ = std::make_unique<umdf::Host>(DriverEntry);
        ASSERT_EQ(host_->start(), STATUS_SUCCESS);
        // Its settings come up on its own thread: wait until it reports its generation.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Direct(IOCTL_MSY_GET_SYDRV_GENERATION, {}, 4) == std::vector<std::uint8_t>{} ||
               Direct(IOCTL_MSY_GET_SYDRV_GENERATION, {}, 4) == std::vector<std::uint8_t>(4, 0)) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the driver did not come up";
            const auto next = win32::clock::next_deadline();
            if (win32::clock::blocked_count() > 0 && next <= win32::clock::monotonic() + std::chrono::seconds(1)) MoveClockTo(next);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!connect) return;
    bridge_ = AppServiceConnection();
    bridge_.PackageFamilyName(Windows::ApplicationModel::Package::Current().Id().FamilyName());
    bridge_.AppServiceName(u"CommunicationService");
    bridge_.RequestReceived([this](AppServiceConnection const& sender, AppServiceRequestReceivedEventArgs const& e) { relay.OnRequest(sender, e); });
    const auto before = hosted.app->Connection();
    ASSERT_EQ(bridge_.OpenAsync().get(), AppServiceConnectionStatus::Success);
    hosted.ui.run_until([&] { return hosted.app->Connection() && !(hosted.app->Connection() == before); });
    MarlowSyStore::BridgeConnection::SetApp_Connection(hosted.app->Connection());
}

MarlowSyStore::NavigateFields PageHarness::Fields() const {
    MarlowSyStore::NavigateFields fields;
    fields.iDrvGen = static_cast<std::int32_t>(caps.generation);
    fields.iMicGen = static_cast<std::int32_t>(caps.micGeneration);
    fields.uiFunction = caps.function;
    fields.uiFunctionMic = caps.micFunction;
    fields.resultCollectionMic = MarlowSyStore::kit::ListEndpoints(false).get();
    fields.resultCollectionSpeaker = MarlowSyStore::kit::ListEndpoints(true).get();
    return fields;
}

void PageHarness::Settle(std::function<bool()> done) {
    // Settled means: `done` holds, no request waits in the relay, every request the app sent
    // has had its reply's continuation run on this thread, and the UI queue is empty. The
    // app's connection counts what it has sent and what still awaits a reply, so a request
    // between the page and the relay, or a reply on its way back, keeps Settle waiting.
    //
    // The driver's writers sleep on the platform clock (their fades): while a thread sleeps
    // the clock moves to that sleep's end, up to settleReach past Settle's start (before the
    // page's next tick). Beyond that, while a request is in the relay, a step reaches
    // settleReach past the current time but never the UI thread's next timer, so a sequence
    // of writes sleeps as long as it needs and nothing of the page runs that the test did not
    // let run. The clock moves only while every other thread waits, so that each thread a step
    // woke has come to its next sleep before the next step is chosen.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto start = win32::clock::monotonic();
    const auto connection = hosted.app ? hosted.app->Connection() : nullptr;
    auto counts = [&] { return connection ? winrt::testing::message_counts(connection) : winrt::testing::MessageCounts{}; };
    // Requests the relay holds stay where the test parked them: they keep nothing waiting.
    auto moving = [&] { return relay.InFlight() - relay.Held(); };
    auto quiet = [&] { return moving() == 0 && counts().awaiting == static_cast<std::size_t>(relay.Held()) && (!done || done()); };
    for (;;) {
        hosted.ui.run_until_idle();
        const auto before = counts();
        const std::size_t waitingSeen = win32::clock::waiting_count();
        const int inFlightSeen = relay.InFlight();
        if (quiet()) {
            // Every reply's continuation is queued by now: run them, and settle when they sent
            // nothing more.
            hosted.ui.run_until_idle();
            if (counts().sent == before.sent && quiet()) return;
            continue;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            auto ms = [](win32::clock::Nanos d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
            std::ostringstream what;
            what << "Settle: the page did not settle in time (relay " << relay.InFlight() << " in flight, " << relay.Held() << " held, " << counts().awaiting
                 << " awaiting a reply, condition " << (!done || done() ? "met" : "not met") << "; clock "
                 << ms(win32::clock::monotonic() - start) << " ms on, next wait in " << ms(win32::clock::next_deadline() - win32::clock::monotonic())
                 << " ms, next UI timer in " << ms(hosted.ui.next_timer() - win32::clock::monotonic()) << " ms, " << win32::clock::blocked_count()
                 << " threads in timed waits of " << win32::clock::waiting_count() << " waiting; last requests";
            const auto codes = relay.Codes();
            for (std::size_t i = codes.size() > 8 ? codes.size() - 8 : 0; i < codes.size(); ++i) what << " 0x" << std::hex << codes[i] << std::dec;
            what << ")";
            throw std::runtime_error(what.str());
        }
        const auto next = win32::clock::next_deadline();
        const bool withinStart = next <= start + settleReach;
        const bool driverStep = moving() > 0 && next <= win32::clock::monotonic() + settleReach && next < hosted.ui.next_timer();
        if (win32::clock::blocked_count() > 0 && (withinStart || driverStep)) {
            // Only while no other thread runs and nothing changed since the UI queue last ran
            // (a thread that ran in between may have answered or come to a sleep that ends
            // sooner); otherwise let them come to their waits and look again.
            if (AnotherThreadRuns()) {
                LetOtherThreadsRun();
                continue;
            }
            const auto now = counts();
            if (win32::clock::waiting_count() != waitingSeen || relay.InFlight() != inFlightSeen || now.sent != before.sent ||
                now.awaiting != before.awaiting || win32::clock::next_deadline() != next)
                continue;
            MoveClockTo(next);
            continue;
        }
        // Work goes on on other threads: wait (boundedly) for what it queues here.
        try {
            hosted.ui.run_until(quiet, std::chrono::milliseconds(2));
        } catch (std::runtime_error const&) {
        }
    }
}

void PageHarness::AdvanceKeepingGraph(std::chrono::nanoseconds step, std::function<std::optional<std::uint64_t>()> const& quanta,
                                      std::function<bool()> const& done) {
    const std::optional<std::uint64_t> before = quanta();
    hosted.ui.advance(step);
    Settle([&] {
        if (done && !done()) return false;
        if (!before) return true;
        const auto now = quanta();
        return !now || *now > *before;
    });
}

void PageHarness::Tick(std::function<bool()> done) {
    hosted.ui.advance(MarlowSyStore::SettingsPageBase::kPollInterval);
    Settle(done ? done : tickOver);
}

std::shared_ptr<xaml::FrameworkElement> PageHarness::Find(std::string const& name) const {
    window->UpdateLayout();
    return xaml::find_by_name(*window, name);
}

bool PageHarness::Visible(std::string const& name) const {
    auto e = Find(name);
    return e && e->Visibility() == xaml::Visibility::Visible;
}

bool PageHarness::Click(std::string const& name) {
    auto e = Find(name);
    const bool done = e && xaml::user::click(e);
    hosted.ui.run_until_idle();
    return done;
}

bool PageHarness::Hover(std::string const& name) {
    auto e = Find(name);
    const bool done = e && xaml::user::enter(e);
    hosted.ui.run_until_idle();
    return done;
}

bool PageHarness::Leave(std::string const& name) {
    auto e = Find(name);
    const bool done = e && xaml::user::leave(e);
    hosted.ui.run_until_idle();
    return done;
}

std::string PageHarness::Tree() const {
    window->UpdateLayout();
    return xaml::dump_window(*window);
}

fs::path PageHarness::OutputFolder() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "harness";
    for (char& c : name)
        if (c == '/') c = '_';
    const fs::path folder = fs::path(SOUNDRY_PAGE_OUTPUT_DIR) / name;
    fs::create_directories(folder);
    return folder;
}

fs::path PageHarness::SaveTree(std::string const& stem) const {
    const fs::path file = OutputFolder() / (stem + ".txt");
    std::ofstream(file) << Tree();
    return file;
}

xaml::Picture PageHarness::Render() const {
    window->UpdateLayout();
    return xaml::render_window(*window);
}

fs::path PageHarness::SavePng(std::string const& stem) const {
    const fs::path file = OutputFolder() / (stem + ".png");
    Render().write_png(file);
    return file;
}

std::vector<std::uint8_t> PageHarness::Direct(DWORD code, std::vector<std::uint8_t> const& in, DWORD out) const {
    const auto path = sim::first_interface(GUID_DEVINTERFACE_MSY);
    if (!path) return {};
    HANDLE device = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return {};
    std::vector<std::uint8_t> output(out);
    DWORD bytes = 0;
    if (!DeviceIoControl(device, code, in.empty() ? nullptr : const_cast<std::uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                         output.data(), out, &bytes, nullptr))
        bytes = 0;
    CloseHandle(device);
    output.resize(bytes);
    return output;
}

}  // namespace page_harness
