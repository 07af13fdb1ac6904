// Helpers of the media tests: a temporary machine root under virtual time with a few audio
// endpoints, another process, and a recorder for events that arrive on platform threads.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <audio/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "win32/clock.h"
#include "win32/fault.h"
#include "win32/test_support.h"
#include "win32/unicode.h"
#include "winrt/base.h"

namespace media_test {

// Collects texts from any thread; waits (in real time, as a safety bound only) for them.
class Recorder {
public:
    // Notifies under the lock, so that a waiter that then destroys the recorder waits for it.
    void add(std::string text) {
        std::lock_guard lock(lock_);
        items_.push_back(std::move(text));
        changed_.notify_all();
    }
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(lock_);
        return static_cast<std::size_t>(std::count(items_.begin(), items_.end(), text));
    }
    // Waits until `done(items)` holds; false after `safety` (real time) without it.
    bool wait(const std::function<bool(const std::vector<std::string>&)>& done,
              std::chrono::milliseconds safety = std::chrono::minutes(1)) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, safety, [&] { return done(items_); });
    }
    bool wait_for(std::size_t count) {
        return wait([&](auto const& items) { return items.size() >= count; });
    }
    bool wait_for(const std::string& text) {
        return wait([&](auto const& items) { return std::find(items.begin(), items.end(), text) != items.end(); });
    }
    std::vector<std::string> items() const {
        std::lock_guard lock(lock_);
        return items_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

inline std::string u8(std::u16string_view text) { return win32::utf16_to_utf8(text); }

constexpr GUID endpoint_guid(BYTE n) { return GUID{0x7A110000u + n, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, n}}; }

// Runs a command line as another process; its exit code, its output in `out`.
inline int run_process(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (out) out->append(buffer, got);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the test peer; its exit code, its output in `out`.
inline int run_peer(const std::string& args, std::string* out = nullptr) {
    return run_process(std::string(MEDIA_TEST_PEER) + " " + args, out);
}

class MediaTest : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    win32::fault::Scope faults;

    // Two microphones (the second unplugged) and two speakers; the first of each is the default.
    std::u16string mic, jack, speaker, headset;

    void SetUp() override {
        ASSERT_EQ(win32::audio::add_endpoint({eCapture, endpoint_guid(1), u"Microphone (Test Codec)", u"Microphone", Microphone,
                                              DEVICE_STATE_ACTIVE},
                                             &mic),
                  S_OK);
        ASSERT_EQ(win32::audio::add_endpoint({eCapture, endpoint_guid(2), u"Jack Microphone (Test Codec)", u"Microphone",
                                              Microphone, DEVICE_STATE_UNPLUGGED},
                                             &jack),
                  S_OK);
        ASSERT_EQ(win32::audio::add_endpoint({eRender, endpoint_guid(3), u"Speakers (Test Codec)", u"Speakers", Speakers,
                                              DEVICE_STATE_ACTIVE},
                                             &speaker),
                  S_OK);
        ASSERT_EQ(win32::audio::add_endpoint({eRender, endpoint_guid(4), u"Headset (USB)", u"Headset", Headset,
                                              DEVICE_STATE_ACTIVE},
                                             &headset),
                  S_OK);
        for (ERole role : {eConsole, eMultimedia, eCommunications}) {
            ASSERT_EQ(win32::audio::set_default_endpoint(mic, role), S_OK);
            ASSERT_EQ(win32::audio::set_default_endpoint(speaker, role), S_OK);
        }
    }
};

}  // namespace media_test
