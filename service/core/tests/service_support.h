// Test support of the engine service's core: a scripted control device that records every
// request and answers from a table, a recorder in place of the audio control, and a harness
// that runs wWinMain on a thread of its own under the virtual clock.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/device_interface.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "service.h"
#include "win32/clock.h"
#include "win32/device_server.h"
#include "win32/fault.h"
#include "win32/test_support.h"

namespace service_test {

inline constexpr auto kSafety = std::chrono::seconds(20);

// Waits in real time (bounded) for a condition that another thread brings about, moving the
// virtual clock on whenever every thread that could bring it about is blocked on it.
// With a limit, virtual time is not moved past that time point.
inline bool PumpUntil(const std::function<bool()>& done, win32::clock::Nanos limit = win32::clock::kInfinite) {
    const auto end = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (win32::clock::blocked_count() > 0 && win32::clock::next_deadline() <= limit)
            win32::clock::advance_to_next_deadline();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

// Waits in real time (bounded) for a condition without moving the clock.
inline bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

inline std::vector<BYTE> Word(DWORD v) {
    std::vector<BYTE> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    return bytes;
}

inline std::vector<BYTE> Text(std::u16string_view text) {
    std::vector<BYTE> bytes(MSY_STRING_BYTES, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size() * 2, bytes.size()));
    return bytes;
}

// A hidden window of this thread, standing in for one of the service's windows.
inline HWND TestWindow(int width, int height) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"ServiceCoreTestWindow";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr,
                           nullptr);
}

// One request as the device saw it.
struct Sent {
    DWORD code;
    std::vector<BYTE> input;
    DWORD value() const {
        DWORD v = 0;
        if (input.size() >= sizeof v) std::memcpy(&v, input.data(), sizeof v);
        return v;
    }
};

struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<BYTE> data;
};

// The control device as a script: answers from a table (a code without an entry succeeds with
// zeroed output), holds the service's event request and completes it on demand.
class ScriptedDevice : public win32::device::Device {
public:
    void answer(DWORD code, Answer a) {
        std::lock_guard lock(lock_);
        table_[code] = std::move(a);
    }
    void answer(DWORD code, DWORD value) { answer(code, Answer{STATUS_SUCCESS, Word(value)}); }
    void fail(DWORD code) { answer(code, Answer{STATUS_UNSUCCESSFUL, {}}); }
    // false: cancellation and SERVICE_EVENT_CANCEL leave a held request held.
    void honour_cancel(bool honour) {
        std::lock_guard lock(lock_);
        honour_cancel_ = honour;
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(lock_);
        return sent_;
    }
    void clear_sent() {
        std::lock_guard lock(lock_);
        sent_.clear();
    }
    // The requests of one code, in order.
    std::vector<Sent> sent(DWORD code) const {
        std::vector<Sent> out;
        for (const Sent& s : sent())
            if (s.code == code) out.push_back(s);
        return out;
    }
    // The writes (requests with input, the event requests left out), as (code, value).
    std::vector<std::pair<DWORD, DWORD>> writes() const {
        std::vector<std::pair<DWORD, DWORD>> out;
        for (const Sent& s : sent())
            if (s.code != IOCTL_MSY_GET_RLTK_INFO && !s.input.empty()) out.emplace_back(s.code, s.value());
        return out;
    }
    int opens() const {
        std::lock_guard lock(lock_);
        return opens_;
    }
    int held_count() const {
        std::lock_guard lock(lock_);
        return held_count_;
    }
    bool holding() const {
        std::lock_guard lock(lock_);
        return held_ != nullptr;
    }
    // Completes the held request with these bytes; false when none is held.
    bool complete_held(std::vector<BYTE> payload) {
        win32::device::RequestPtr r;
        {
            std::lock_guard lock(lock_);
            r.swap(held_);
        }
        if (!r) return false;
        const std::size_t n = std::min(payload.size(), r->output_length());
        std::memcpy(r->output().data(), payload.data(), n);
        return r->complete(STATUS_SUCCESS, n);
    }
    bool send_command(DWORD command) { return complete_held(Word(command)); }

    NTSTATUS on_open(const win32::device::OpenInfo&) override {
        std::lock_guard lock(lock_);
        ++opens_;
        return STATUS_SUCCESS;
    }

    void on_request(const win32::device::RequestPtr& r) override {
        std::unique_lock lock(lock_);
        sent_.push_back(Sent{r->code(), std::vector<BYTE>(r->input().begin(), r->input().end())});
        if (r->code() == IOCTL_MSY_SERVICE_EVENT_NOTIFY) {
            if (held_) {
                lock.unlock();
                r->complete(STATUS_INVALID_DEVICE_REQUEST);
                return;
            }
            held_ = r;
            ++held_count_;
            return;
        }
        if (r->code() == IOCTL_MSY_SERVICE_EVENT_CANCEL) {
            win32::device::RequestPtr held;
            if (honour_cancel_) held.swap(held_);
            lock.unlock();
            if (held) held->complete(STATUS_SUCCESS, 0);
            r->complete(STATUS_SUCCESS);
            return;
        }
        auto it = table_.find(r->code());
        const Answer a = it == table_.end() ? Answer{STATUS_SUCCESS, std::vector<BYTE>(r->output_length(), 0)}
                                            : it->second;
        lock.unlock();
        const std::size_t n = std::min(a.data.size(), r->output_length());
        if (n) std::memcpy(r->output().data(), a.data.data(), n);
        r->complete(a.status, NT_SUCCESS(a.status) ? n : 0);
    }

    void on_cancelled(const win32::device::RequestPtr& r) override {
        std::unique_lock lock(lock_);
        if (!honour_cancel_ || held_ != r) return;
        held_.reset();
        lock.unlock();
        r->complete(STATUS_CANCELLED);
    }

private:
    mutable std::mutex lock_;
    std::map<DWORD, Answer> table_;
    std::vector<Sent> sent_;
    win32::device::RequestPtr held_;
    int held_count_ = 0;
    int opens_ = 0;
    bool honour_cancel_ = true;
};

// Publishes a scripted control device.
struct PublishedDevice {
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    std::unique_ptr<win32::device::Publication> publication;

    explicit PublishedDevice(std::u16string instance = u"ROOT\\MARLOWSY\\0000") {
        win32::device::DeviceSpec spec;
        spec.instance_id = std::move(instance);
        spec.interfaces.push_back({GUID_DEVINTERFACE_MSY, {}});
        publication = win32::device::publish(device, spec);
    }
    ScriptedDevice* operator->() const { return device.get(); }
};

// The audio control as a recorder of the calls it receives.
class AudioRecorder final : public IServiceAudio {
public:
    std::vector<std::string> calls() const {
        std::lock_guard lock(lock_);
        return calls_;
    }
    bool has(const std::string& call) const {
        for (const auto& c : calls())
            if (c == call) return true;
        return false;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(lock_);
        calls_.clear();
    }
    BOOL ai_model_state_result = TRUE;
    HANDLE events[2]{};
    // The capture endpoint's friendly name: CheckDeviceName matches a text it contains.
    std::u16string capture_name;
    // The capture endpoint's GUID text; empty: the effect-property read fails.
    std::u16string endpoint_guid;
    // The personal-model making and its cancellation (set before the workers run).
    std::function<DWORD()> make = [] { return DWORD{5}; };
    std::function<DWORD()> quit = [] { return DWORD{0}; };

    HANDLE* ChangeEvents() override { return events; }
    void Start() override { add("Start"); }
    void Stop() override { add("Stop"); }
    void SetGenAndFunction(DWORD g, DWORD f, DWORD gm, DWORD fm) override {
        add("SetGenAndFunction(" + std::to_string(g) + "," + std::to_string(f) + "," + std::to_string(gm) + "," +
            std::to_string(fm) + ")");
    }
    void SetMuteWindow(HWND) override { add("SetMuteWindow"); }
    void SetEndpointId(EDataFlow flow, LPCWSTR id, BOOL force) override {
        add("SetEndpointId(" + std::to_string(flow) + "," + (id ? win32::utf16_to_utf8(id) : "null") + "," +
            std::to_string(force) + ")");
    }
    void DeviceChange(WPARAM, LPARAM) override { add("DeviceChange"); }
    void ChangeKeyCancelState(bool s) override { add("ChangeKeyCancelState", s); }
    void ChangeBeamFormingKeyCancelState(bool s) override { add("ChangeBeamFormingKeyCancelState", s); }
    void ChangeBeamFormingState(bool s) override { add("ChangeBeamFormingState", s); }
    void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool s) override {
        add("ChangeAISpeechEnhanceBeamFormingKeyCancelState", s);
    }
    void ChangeAISpeechEnhanceBeamFormingState(bool s) override { add("ChangeAISpeechEnhanceBeamFormingState", s); }
    void ChangeAISpeechEnhanceState(bool s) override { add("ChangeAISpeechEnhanceState", s); }
    void ChangeAISpeechEnhanceSetAiModelState(bool s) override { add("ChangeAISpeechEnhanceSetAiModelState", s); }
    void UpdateKeyCancelState(bool s) override { add("UpdateKeyCancelState", s); }
    void UpdateBeamFormingKeyCancelState(bool s) override { add("UpdateBeamFormingKeyCancelState", s); }
    void UpdateBeamFormingState(bool s) override { add("UpdateBeamFormingState", s); }
    HRESULT CheckDeviceName(LPCWSTR name) override {
        return name && !capture_name.empty() && capture_name.find(name) != std::u16string::npos ? S_OK : E_FAIL;
    }
    LONG GetFxCapturePropertiesValue(const PROPERTYKEY*, void* data, const DWORD* size) override {
        if (endpoint_guid.empty() || !data || !size || *size <= endpoint_guid.size()) return ERROR_NOT_FOUND;
        std::memcpy(data, endpoint_guid.c_str(), (endpoint_guid.size() + 1) * sizeof(char16_t));
        return 0;
    }
    HRESULT SetMute(BOOL mute) override {
        add("SetMute", mute != 0);
        return S_OK;
    }
    void SetAISpeechEnhancePmodel(const char* path) override {
        add(std::string("SetAISpeechEnhancePmodel(") + (path ? path : "null") + ")");
    }
    HRESULT SetAISpeechEnhanceOpen() override {
        add("SetAISpeechEnhanceOpen");
        return S_OK;
    }
    HRESULT SetAISpeechEnhanceClose() override {
        add("SetAISpeechEnhanceClose");
        return S_OK;
    }
    void SetAISpeechEnhanceModelNo(DWORD n) override { add("SetAISpeechEnhanceModelNo(" + std::to_string(n) + ")"); }
    void SetAISpeechEnhanceWavFile(const char* path) override {
        add(std::string("SetAISpeechEnhanceWavFile(") + (path ? path : "null") + ")");
    }
    DWORD MakeAISpeechEnhanceModel() override {
        add("MakeAISpeechEnhanceModel");
        return make();
    }
    DWORD QuitAISpeechEnhanceModel() override {
        add("QuitAISpeechEnhanceModel");
        return quit();
    }
    void UpdateAISpeechEnhanceState(bool s) override { add("UpdateAISpeechEnhanceState", s); }
    BOOL UpdateAISpeechEnhanceSetAiModelState(bool s) override {
        add("UpdateAISpeechEnhanceSetAiModelState", s);
        return ai_model_state_result;
    }
    void UpdateAISpeechEnhanceBeamFormingState(bool s) override { add("UpdateAISpeechEnhanceBeamFormingState", s); }
    void UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool s) override {
        add("UpdateAISpeechEnhanceBeamFormingKeyCancelState", s);
    }

private:
    void add(std::string call) {
        std::lock_guard lock(lock_);
        calls_.push_back(std::move(call));
    }
    void add(const char* name, bool state) { add(std::string(name) + "(" + (state ? "1" : "0") + ")"); }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// A temporary machine, the virtual clock, cleared failures, a reset service state and the
// recorder bound as the audio control.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        service_testing::ResetServiceState();
        BindAudioControl(&audio);
    }
    ~ServiceTest() override {
        m_DriverAccess.CloseDriverHandles();
        BindAudioControl(nullptr);
    }

    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    win32::fault::Scope faults;
    AudioRecorder audio;
};

// A test that works with the lock and threads of the service but without wWinMain.
class ServicePartsTest : public ServiceTest {
protected:
    ServicePartsTest() { InitializeCriticalSection(&m_csLock); }
    ~ServicePartsTest() override {
        m_DriverAccess.CloseDriverHandles();
        DeleteCriticalSection(&m_csLock);
    }
};

// wWinMain on a thread of its own, which also owns the service's windows.
class ServiceRun {
public:
    ServiceRun() {
        thread_ = std::thread([this] {
            const int code = wWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(u""), SW_HIDE);
            // The windows outlive the service in this process: they go with their thread.
            for (HWND w : {m_hWnd.load(), m_hMuteWnd.load()}) {
                if (!w) continue;
                SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
                DestroyWindow(w);
            }
            exit_.set_value(code);
        });
        result_ = exit_.get_future();
    }
    ~ServiceRun() {
        if (thread_.joinable()) {
            Stop();
        }
    }
    bool ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Ends the service as the end of a session does, and its exit code.
    int Stop() {
        if (!ended()) {
            if (HWND w = m_hWnd) SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 0, 60000, nullptr);
        }
        return Join();
    }
    int Join() {
        EXPECT_TRUE(PumpUntil([&] { return ended(); }));
        if (thread_.joinable()) thread_.join();
        return result_.get();
    }

private:
    std::promise<int> exit_;
    std::future<int> result_;
    std::thread thread_;
};

}  // namespace service_test
