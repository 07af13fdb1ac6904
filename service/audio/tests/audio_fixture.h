// The audio path in-process on a temporary codec notebook with the relay driver's stand-in, on
// virtual time: a mute window on a thread of its own that records what the streams post, and
// the trace lines of the audio path.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/engine_format.h"
#include "sim/audio.h"
#include "sim/relay.h"
#include "soundry/audio/audio_trace.h"
#include "soundry/audio/stream_interface.h"
#include "win32/clock.h"
#include "win32/test_support.h"

namespace audio_fixture {

using win32::audio::engine::SampleFormat;

struct Posted {
    UINT message;
    WPARAM wParam;
};

// A hidden window pumped by its own thread. WM_DEVICECHANGE goes to `on_device_change`; the
// other messages of the streams are recorded.
class MuteWindow {
public:
    std::function<void(WPARAM, LPARAM)> on_device_change;

    MuteWindow() {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return created_; });
    }
    ~MuteWindow() {
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    std::vector<Posted> posted() {
        std::lock_guard lock(lock_);
        return posted_;
    }
    std::size_t count(UINT message, WPARAM wParam) {
        std::lock_guard lock(lock_);
        return std::count_if(posted_.begin(), posted_.end(),
                             [&](const Posted& p) { return p.message == message && p.wParam == wParam; });
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<MuteWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE) {
            if (self->on_device_change) self->on_device_change(wParam, lParam);
            return TRUE;
        }
        if (self && (message == WM_MIC_MUTE_STATE || message == WM_MIC_REC_ON)) {
            std::lock_guard lock(self->lock_);
            self->posted_.push_back({message, wParam});
            return 0;
        }
        if (message == WM_CLOSE) {
            DestroyWindow(hwnd);
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    void Run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = u"AudioTestMuteWindow";
        RegisterClassW(&wc);
        HWND hwnd = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard lock(lock_);
            hwnd_ = hwnd;
            created_ = true;
        }
        ready_.notify_all();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        UnregisterClassW(wc.lpszClassName, nullptr);
    }

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ready_;
    bool created_ = false;
    HWND hwnd_ = nullptr;
    std::vector<Posted> posted_;
};

// Collects the audio path's trace lines.
class Traces {
public:
    Traces() {
        SetAudioTraceSink([this](std::string_view text) {
            std::lock_guard lock(lock_);
            lines_.emplace_back(text);
            if (std::getenv("SERVICE_AUDIO_TEST_TRACE")) std::fprintf(stderr, "%s", lines_.back().c_str());
        });
    }
    ~Traces() { SetAudioTraceSink({}); }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(lock_);
        return std::count(lines_.begin(), lines_.end(), std::string(text));
    }
    std::size_t count_containing(std::string_view part) {
        std::lock_guard lock(lock_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~Apartment() { CoUninitialize(); }
};

// The endpoint of the codec notebook (or of the relay) whose friendly name holds `part`.
inline std::u16string EndpointId(const std::string& part) {
    const auto id = sim::find_endpoint(part);
    EXPECT_TRUE(id.has_value()) << part;
    return id.value_or(u"");
}

// Returns once every other thread of the process is blocked (none runnable or in the middle of
// file I/O), several looks in a row: the work that the last step of virtual time woke is done.
inline void Settle() {
    const long self = static_cast<long>(::gettid());
    int quiet = 0;
    for (long looks = 0; quiet < 3; ++looks) {
        if (looks > 20000000) throw std::runtime_error("threads do not settle");
        bool running = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const std::string tid = task.path().filename().string();
            if (std::stol(tid) == self) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'R' || line[close + 2] == 'D')) {
                running = true;
                break;
            }
        }
        quiet = running ? 0 : quiet + 1;
        std::this_thread::yield();
    }
}

// Moves virtual time on to each next deadline, the threads settled between steps, until `done`
// holds; false after `max_steps`.
inline bool RunUntil(const std::function<bool()>& done, int max_steps = 20000) {
    for (int i = 0; i < max_steps; ++i) {
        Settle();
        if (done()) return true;
        if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();  // nothing timed waits yet
    }
    return done();
}

// A stream whose physical side never opens; its inner parts reachable for the test.
struct StreamProbe : CStreamInterface {
    explicit StreamProbe(BOOL capture) : CStreamInterface(capture) {}
    ~StreamProbe() override { Stop(); }
    HRESULT PhysicalEndpointOpen() override { return E_FAIL; }
    void PhysicalEndpointClose() override {}
    BOOL StreamOnce() override { return FALSE; }

    using CStreamInterface::BindVirtualVolume;
    using CStreamInterface::m_format;
    using CStreamInterface::m_hDevice;
    using CStreamInterface::m_ringBuffer;
    using CStreamInterface::m_volumeGuard;
    using CStreamInterface::RebindVirtualVolume;
    using CStreamInterface::ReleaseVolumeGuard;
    using CStreamInterface::TakeVolumeGuard;

    void OpenOn(const std::u16string& path) {
        m_hDevice = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(m_hDevice, INVALID_HANDLE_VALUE) << GetLastError();
    }
};

struct AudioFixture : ::testing::Test {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    Apartment apartment;
    Traces traces;
    std::shared_ptr<sim::RelayDriver> relay;
    std::unique_ptr<MuteWindow> window;

    void SetUp() override {
        sim::create_codec_notebook(true);
        ASSERT_EQ(sim::install_relay_endpoints(), S_OK);
        window = std::make_unique<MuteWindow>();
    }
    void TearDown() override {
        if (relay) {
            relay->stop_app();
            relay->withdraw();
        }
    }
    void PublishRelay() {
        relay = std::make_shared<sim::RelayDriver>();
        ASSERT_TRUE(relay->publish()) << GetLastError();
    }
};

}  // namespace audio_fixture
