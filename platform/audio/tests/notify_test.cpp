// Endpoint notifications reach a client in this process, for changes made by another process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/test_support.h"

namespace {

constexpr GUID kSpeaker{0x21111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr GUID kHeadset{0x21111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

class Recorder : public win32::com::Object<IMMNotificationClient> {
public:
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return note("state " + text(id) + " " + std::to_string(state));
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return note("added " + text(id)); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return note("removed " + text(id)); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        return note("default " + std::to_string(flow) + " " + std::to_string(role) + " " + text(id));
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    // Waits (bounded) until `line` has been reported; false when it never came.
    bool wait_for(const std::string& line) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    bool on_other_thread() {
        std::lock_guard lock(lock_);
        return !threads_.empty() && std::all_of(threads_.begin(), threads_.end(),
                                                [](std::thread::id t) { return t != std::this_thread::get_id(); });
    }

private:
    static std::string text(LPCWSTR id) { return id ? win32::utf16_to_utf8(id) : "(none)"; }
    HRESULT note(std::string line) {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        return S_OK;
    }
    void* query(REFIID iid) override {
        return iid == IID_IMMNotificationClient ? static_cast<IMMNotificationClient*>(this) : nullptr;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::thread::id> threads_;
};

TEST(AudioNotify, ChangesInAnotherProcessReachTheClient) {
    win32::testing::TempMachineRoot root;
    std::u16string speaker;
    ASSERT_EQ(win32::audio::add_endpoint({eRender, kSpeaker, u"Realtek Speaker", u"スピーカー", Speakers,
                                          DEVICE_STATE_ACTIVE},
                                         &speaker),
              S_OK);
    const std::string headset = win32::utf16_to_utf8(win32::audio::endpoint_id(eRender, kHeadset));

    // The other process is forked before this one starts a thread; it acts on each order.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) == 1) {
            HRESULT hr = S_OK;
            if (c == 'a')
                hr = win32::audio::add_endpoint({eRender, kHeadset, u"USB Headset", u"ヘッドセット", Headset,
                                                 DEVICE_STATE_ACTIVE});
            if (c == 'd') hr = win32::audio::set_default_endpoint(win32::audio::endpoint_id(eRender, kHeadset), eConsole);
            if (c == 'u') hr = win32::audio::set_endpoint_state(speaker, DEVICE_STATE_UNPLUGGED);
            if (c == 'r')
                hr = HRESULT_FROM_WIN32(RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                                                       win32::audio::endpoint_key(eRender, kHeadset).c_str()));
            if (FAILED(hr)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    auto order = [&](char c) { ASSERT_EQ(::write(gate[1], &c, 1), 1); };

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMMDeviceEnumerator* e = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    auto* client = new Recorder;
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(client), S_OK);

    order('a');
    EXPECT_TRUE(client->wait_for("added " + headset));
    order('d');
    EXPECT_TRUE(client->wait_for("default 0 0 " + headset));
    order('u');
    EXPECT_TRUE(client->wait_for("state " + win32::utf16_to_utf8(speaker) + " 8"));
    order('r');
    EXPECT_TRUE(client->wait_for("removed " + headset));
    EXPECT_TRUE(client->on_other_thread());

    ::close(gate[1]);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(client), S_OK);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(client), E_NOTFOUND);
    client->Release();
    e->Release();
    CoUninitialize();
}

}  // namespace
