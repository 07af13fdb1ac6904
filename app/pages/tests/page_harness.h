// The page test harness: a settings page on the test's UI thread against the real control driver.
//
//   - a temporary machine root holding the factory notebook with the capability words a test
//     chooses (Start), the app's package with the pages' markup;
//   - the real control driver in-process under the driver framework, the real bridge request
//     handler behind the in-process app service, reached through the app's own tunnel;
//   - between them a test relay that logs every request (code, payload) and can answer a
//     chosen code itself: a short or long "bin", no key, a wrong type, chosen words, the
//     bridge's failure;
//   - the virtual clock (Tick = one 200 ms poll period, settled);
//   - input by element name (Click, Hover, Leave), the tree dump and a PNG written into the
//     test's output folder (test_output/<Suite>.<Test>/ in the test's work folder in the build
//     tree, build/<preset>/app/pages/, wherever the binary is started from);
//   - the errors that escape handler bodies (what the app's error dialog would show).
//
// A test derives from PageHarness, calls Start, navigates with Show<Page>, then drives ticks.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hosted_app.h"
#include "page_kit.h"
#include "win32/clock.h"
#include "xaml/render.h"

namespace umdf {
class Host;
}

namespace page_harness {

namespace xaml = soundry::xaml;

// The notebook's capability words (what the driver reads from the effect stores at start).
struct Capabilities {
    DWORD generation = 8;
    DWORD function = 0xA;
    DWORD micGeneration = 2;
    DWORD micFunction = 0xF;
};

// An answer the relay gives instead of the bridge's.
struct Reply {
    enum class Kind { Bin, NoKey, WrongType, Failure };
    Kind kind = Kind::Bin;
    std::vector<std::uint8_t> bin;
    static Reply Bytes(std::vector<std::uint8_t> bytes) { return {Kind::Bin, std::move(bytes)}; }
    static Reply Words(std::initializer_list<std::uint32_t> words);
    static Reply Missing() { return {Kind::NoKey, {}}; }      // a reply without "bin"
    static Reply WrongType() { return {Kind::WrongType, {}}; }  // "bin" as a text
    static Reply Failure() { return {Kind::Failure, {}}; }    // "status" = "error"
};

struct LoggedRequest {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> payload;  // empty without "payload"
    friend bool operator==(LoggedRequest const&, LoggedRequest const&) = default;
};

// The relay between the app's tunnel and the bridge's handler.
class TestRelay {
public:
    std::vector<LoggedRequest> Log() const;
    std::vector<std::uint32_t> Codes() const;
    void ClearLog();
    // Every later request of `code` gets `reply` (until cleared); the driver is not called.
    void Rewrite(std::uint32_t code, Reply reply);
    // The same for the requests of `code` with this payload only (before a rewrite of the code).
    void Rewrite(std::uint32_t code, std::vector<std::uint8_t> payload, Reply reply);
    void ClearRewrites();
    // Requests received and not yet answered.
    int InFlight() const { return in_flight_.load(); }
    // While held, requests wait in the relay (on the app service's thread) unanswered.
    void Hold(bool hold);
    // Requests waiting in the relay because it holds them.
    int Held() const { return held_.load(); }
    std::size_t Count(std::uint32_t code) const;

    // The app service's request handler.
    void OnRequest(winrt::Windows::ApplicationModel::AppService::AppServiceConnection const& sender,
                   winrt::Windows::ApplicationModel::AppService::AppServiceRequestReceivedEventArgs const& args);

private:
    mutable std::mutex lock_;
    std::vector<LoggedRequest> log_;
    std::map<std::uint32_t, Reply> rewrites_;
    std::map<std::pair<std::uint32_t, std::vector<std::uint8_t>>, Reply> payload_rewrites_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> held_{0};
    std::condition_variable released_;
    bool hold_ = false;
};

// The periods `graph` has completed; nullopt without a graph or once it has closed (what
// PageHarness::AdvanceKeepingGraph's `quanta` counts).
template <class Graph>
std::optional<std::uint64_t> GraphQuanta(Graph const& graph) {
    if (!graph) return std::nullopt;
    try {
        return graph.CompletedQuantumCount();
    } catch (...) {
        return std::nullopt;
    }
}

class PageHarness : public ::testing::Test {
protected:
    PageHarness();
    ~PageHarness() override;
    void TearDown() override;

    // The factory notebook with these words, `beforeDriver` (more machine set-up), the driver
    // started (unless `driver` is false: no control device); with `connect` the relay's
    // connection reaches the app and the pages get it. Call once, first.
    void Start(Capabilities caps = {}, bool connect = true, std::function<void()> beforeDriver = nullptr, bool driver = true);

    // Navigates the window's frame to the page with its NavigateParam filled from the words
    // (and the two endpoint lists), then runs until its start-up has looked for the driver.
    template <class Page>
    std::shared_ptr<Page> Show() {
        MarlowSyStore::NavigateFields fields = Fields();
        const auto* entry = MarlowSyStore::kit::FindPage(winrt::hstring(Page::kTypeName));
        EXPECT_NE(entry, nullptr) << "the page is not registered";
        if (!entry) return nullptr;
        EXPECT_TRUE(frame->Navigate({entry->typeName}, entry->boxParam(fields, false)));
        auto page = xaml::try_as<Page>(frame->Content());
        if (page) Settle([&] { return page->m_CreatedDeviceAccessInstance; });
        return page;
    }
    MarlowSyStore::NavigateFields Fields() const;

    // One poll period on the virtual clock, then runs until `done` (default: the page's tick
    // over, as `tickOver` tells) and nothing is under way: no request in the relay or awaiting
    // its reply, every reply's continuation run, the UI queue empty. Settle(nullptr) waits for
    // that alone.
    void Tick(std::function<bool()> done = nullptr);
    void Settle(std::function<bool()> done);
    // Moves the clock on by `step` and settles until `done`. A test's audio graph runs on its own
    // thread, paced by the relay's endpoints on the platform clock, and takes its device as lost
    // after two seconds without a period from it: two steps taken before that thread ran would
    // look like two seconds of silence to it. So while `quanta` counts the periods of a graph
    // that should go on running (nullopt when none runs, it closed or its phase ended), the
    // settle also waits until that graph has processed a period again.
    void AdvanceKeepingGraph(std::chrono::nanoseconds step, std::function<std::optional<std::uint64_t>()> const& quanta,
                             std::function<bool()> const& done);
    // How far Settle lets the clock run for sleeps: past Settle's start; and, while a request
    // is in the relay (the driver's fades), past the current time, but then never to the UI
    // thread's next timer (the page's next tick).
    std::chrono::milliseconds settleReach{150};
    // What Tick waits for by default.
    std::function<bool()> tickOver;

    // Input by name; false when the element is missing, collapsed or disabled.
    bool Click(std::string const& name);
    // A poll's read older than a click: `read()` starts a read of `code` while the relay holds
    // every request, the click on `control` sends its own, then both are let go; the read
    // answers the word `stale` from before the click, whichever request the driver takes
    // first. Returns once both are answered (false when the click was refused).
    template <class Read>
    bool ReadOlderThanClick(std::uint32_t code, std::uint32_t stale, Read read, std::string const& control) {
        relay.Rewrite(code, Reply::Words({stale}));
        relay.Hold(true);
        auto op = read();
        Settle([&] { return relay.Held() == 1; });
        if (!Click(control)) {
            relay.Hold(false);
            return false;
        }
        Settle([&] { return relay.Held() == 2; });
        relay.Hold(false);
        Settle([&] { return op.Status() != winrt::Windows::Foundation::AsyncStatus::Started && relay.InFlight() == 0; });
        return true;
    }
    bool Hover(std::string const& name);
    bool Leave(std::string const& name);
    std::shared_ptr<xaml::FrameworkElement> Find(std::string const& name) const;
    bool Visible(std::string const& name) const;

    // The window's tree, and the files of this test's output folder.
    std::string Tree() const;
    std::filesystem::path OutputFolder() const;
    std::filesystem::path SaveTree(std::string const& stem) const;
    xaml::Picture Render() const;
    std::filesystem::path SavePng(std::string const& stem) const;

    // The driver's answer to a request sent straight to it (no app, no bridge).
    std::vector<std::uint8_t> Direct(DWORD code, std::vector<std::uint8_t> const& in, DWORD out) const;

    // Errors that escaped a handler body, by message.
    std::vector<std::string> unhandled;

    win32::clock::VirtualClockScope virtual_time;
    hosted_app::HostedApp hosted;
    TestRelay relay;
    std::shared_ptr<xaml::Window> window;
    std::shared_ptr<xaml::Frame> frame;
    Capabilities caps;

private:
    std::unique_ptr<umdf::Host> host_;
    winrt::Windows::ApplicationModel::AppService::AppServiceConnection bridge_{nullptr};
    winrt::event_token unhandled_token_{};
    bool com_ = false;
};

}  // namespace page_harness
