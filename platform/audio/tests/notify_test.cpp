// Endpoint notifications reach a client in this process, for changes made by another process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "win32/test_support.h"

namespace notify_test {

namespace {

// The ids differ only in their last byte, so the two endpoints get separate ids and registry keys.
constexpr GUID kSpeaker{0x21111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr GUID kHeadset{0x21111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// Turns each endpoint notification into one line of text, which a test can wait for by its exact
// wording. Callbacks arrive on a thread other than the test's, so the lines and thread ids are
// guarded by one mutex and announced through a condition variable.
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
    // Property changes are accepted but leave no line, so a test cannot wait for one.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    // Waits (bounded) until `line` has been reported; false when it never came.
    bool wait_for(const std::string& line) {
        std::unique_lock lock(lock_);
        // The condition is tested before the first wait and again after each wake-up, so a line
        // that arrived before this call counts too. Lines are not removed: waiting twice for the
        // same text succeeds at once the second time.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // True only if something was reported and no report came on the calling thread. Without the
    // check for an empty list, all_of would answer true when nothing had arrived.
    bool on_other_thread() {
        std::lock_guard lock(lock_);
        return !threads_.empty() && std::all_of(threads_.begin(), threads_.end(),
                                                [](std::thread::id t) { return t != std::this_thread::get_id(); });
    }

private:
    // An id may be null, as when a flow has no default device left; it is then written as
    // "(none)".
    static std::string text(LPCWSTR id) { return id ? win32::utf16_to_utf8(id) : "(none)"; }
    HRESULT note(std::string line) {
        // The line and its thread id are added under one lock, so the two lists stay the same
        // length.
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

// A machine with one speaker, and another process that carries out orders (one character
// each) from this one. It is forked before this process starts a thread.
class AudioNotify : public ::testing::Test {
protected:
    // Created before the fork, so both processes work on the same machine root.
    win32::testing::TempMachineRoot root;
    std::u16string speaker;
    // The write end of the pipe that carries orders. It is -1 until start_other has run.
    int gate = -1;
    pid_t other = -1;

    void SetUp() override {
        ASSERT_EQ(win32::audio::add_endpoint({eRender, kSpeaker, u"Realtek Speaker", u"スピーカー", Speakers,
                                              DEVICE_STATE_ACTIVE},
                                             &speaker),
                  S_OK);
    }
    // Call this before COM is initialised or a callback registered, since fork copies only the
    // calling thread. `act` runs in the child on the child's copy of memory: it sees values set
    // before the fork, but what it assigns does not come back.
    void start_other(const std::function<HRESULT(char)>& act) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        other = ::fork();
        // The child closes its copy of the write end first. If it kept it, the pipe would stay
        // open after the parent closed its own end, and the read loop would wait forever.
        if (other == 0) {
            ::close(fds[1]);
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            char c;
            // Each byte is one order, and the end of the pipe ends the loop. The child leaves
            // through _exit, which skips destructors and exit handlers, so it does not tear down
            // the fixture it shares with the parent. Exit code 1 records a failed order.
            while (::read(fds[0], &c, 1) == 1)
                if (FAILED(act(c))) ::_exit(1);
            ::_exit(0);
        }
        ::close(fds[0]);
        gate = fds[1];
    }
    // Returns as soon as the byte is in the pipe, not when the order is done. A test has to wait
    // for the notification or for finish_other.
    void order(char c) { ASSERT_EQ(::write(gate, &c, 1), 1); }
    // Ends the other process; true when it did everything it was told.
    bool finish_other() {
        ::close(gate);
        // Bytes already in the pipe are still read before the child sees its end, so after this
        // wait every order was carried out or one has failed.
        int status = 0;
        ::waitpid(other, &status, 0);
        // Death by a signal is not a normal exit and counts as failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(AudioNotify, ChangesInAnotherProcessReachTheClient) {
    const std::string headset = win32::utf16_to_utf8(win32::audio::endpoint_id(eRender, kHeadset));
    // Here 'a' adds the headset, 'd' makes it the console default and 'u' unplugs the speaker. Any
    // other character, 'r' in this test, deletes the headset's registry key.
    start_other([&](char c) -> HRESULT {
        if (c == 'a')
            return win32::audio::add_endpoint({eRender, kHeadset, u"USB Headset", u"ヘッドセット", Headset,
                                               DEVICE_STATE_ACTIVE});
        if (c == 'd') return win32::audio::set_default_endpoint(win32::audio::endpoint_id(eRender, kHeadset), eConsole);
        if (c == 'u') return win32::audio::set_endpoint_state(speaker, DEVICE_STATE_UNPLUGGED);
        // The endpoint is removed by deleting its key directly, so the watching process has to
        // notice a plain registry change.
        return HRESULT_FROM_WIN32(RegDeleteTreeW(HKEY_LOCAL_MACHINE, win32::audio::endpoint_key(eRender, kHeadset).c_str()));
    });

    // COM starts only after the fork, which keeps this process without extra threads until then.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMMDeviceEnumerator* e = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    // The test keeps its own reference until the Release at the end, so the recorder can still be
    // questioned whatever the enumerator does with it.
    auto* client = new Recorder;
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(client), S_OK);

    // Each order is followed by a wait for its line, so the steps cannot overtake each other: the
    // headset must exist before it can become the default.
    order('a');
    EXPECT_TRUE(client->wait_for("added " + headset));
    order('d');
    // The two zeros are eRender and eConsole, printed as numbers.
    EXPECT_TRUE(client->wait_for("default 0 0 " + headset));
    order('u');
    // 8 is the value of DEVICE_STATE_UNPLUGGED.
    EXPECT_TRUE(client->wait_for("state " + win32::utf16_to_utf8(speaker) + " 8"));
    order('r');
    EXPECT_TRUE(client->wait_for("removed " + headset));
    EXPECT_TRUE(client->on_other_thread());

    EXPECT_TRUE(finish_other());
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(client), S_OK);
    // The first call removed the registration, so there is nothing left to find.
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(client), E_NOTFOUND);
    client->Release();
    e->Release();
    CoUninitialize();
}

// Keeps a copy of every volume notification. Tests pick theirs by the event context, the GUID that
// the caller of the change passed in.
class VolumeRecorder : public win32::com::Object<IAudioEndpointVolumeCallback> {
public:
    HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
        std::lock_guard lock(lock_);
        // The data belongs to the caller and is valid only during the callback, so it is copied
        // and the pointer is not kept.
        seen_.push_back(*data);
        changed_.notify_all();
        return S_OK;
    }
    // Waits (bounded) for a notification with this context (and muted, when asked); returns it.
    std::optional<AUDIO_VOLUME_NOTIFICATION_DATA> wait_for(const GUID& context, bool muted = false) {
        std::unique_lock lock(lock_);
        std::optional<AUDIO_VOLUME_NOTIFICATION_DATA> found;
        // The scan does not stop at the first match, so the latest matching notification is
        // returned. If none comes within ten seconds the result stays empty.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& d : seen_)
                if (d.guidEventContext == context && (!muted || d.bMuted)) found = d;
            return found.has_value();
        });
        return found;
    }

private:
    void* query(REFIID iid) override {
        return iid == IID_IAudioEndpointVolumeCallback ? static_cast<IAudioEndpointVolumeCallback*>(this) : nullptr;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<AUDIO_VOLUME_NOTIFICATION_DATA> seen_;
};

TEST_F(AudioNotify, VolumeAndMuteReachCallbacksWithTheCallersContext) {
    constexpr GUID kTheirs{0xABCDEF01, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    constexpr GUID kOurs{0xABCDEF02, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Shared by both processes, each of which creates its own objects through it. A failed step
    // skips the later ones, and the enumerator and device are released on every path. The volume
    // interface is then the caller's to release.
    auto volume_of = [&](IAudioEndpointVolume** out) {
        IMMDeviceEnumerator* e = nullptr;
        IMMDevice* d = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&e));
        if (SUCCEEDED(hr)) hr = e->GetDevice(speaker.c_str(), &d);
        if (SUCCEEDED(hr)) hr = d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(out));
        if (d) d->Release();
        if (e) e->Release();
        return hr;
    };

    // The character is ignored, since this child has just one thing to do.
    start_other([&](char) -> HRESULT {
        IAudioEndpointVolume* v = nullptr;
        HRESULT hr = volume_of(&v);
        if (FAILED(hr)) return hr;
        hr = v->SetMute(TRUE, &kTheirs);
        v->Release();
        // SetMute answers S_FALSE when the state was already set, and that passes a SUCCEEDED
        // test. Requiring S_OK makes the child fail unless it really changed the mute.
        return hr == S_OK ? S_OK : E_FAIL;
    });

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(volume_of(&volume), S_OK);
    auto* callback = new VolumeRecorder;
    ASSERT_EQ(volume->RegisterControlChangeNotify(callback), S_OK);

    order('m');
    // The context was passed only by the child, so a match shows that the notification stems from
    // its change.
    const auto muted = callback->wait_for(kTheirs);
    ASSERT_TRUE(muted.has_value());
    EXPECT_TRUE(muted->bMuted);
    EXPECT_TRUE(finish_other());
    BOOL mute = FALSE;
    EXPECT_EQ(volume->GetMute(&mute), S_OK);
    EXPECT_TRUE(mute);
    // The child has already muted the endpoint, so asking again succeeds without changing it.
    EXPECT_EQ(volume->SetMute(TRUE, &kOurs), S_FALSE);  // no change

    ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.25f, &kOurs), S_OK);
    const auto ours = callback->wait_for(kOurs);
    ASSERT_TRUE(ours.has_value());
    EXPECT_FLOAT_EQ(ours->fMasterVolume, 0.25f);
    float db = 0;
    EXPECT_EQ(volume->GetMasterVolumeLevel(&db), S_OK);
    // The scalar is an amplitude ratio: 20 * log10(0.25) is about -12.04 dB.
    EXPECT_NEAR(db, -12.04f, 0.01f);
    // Scalars run from 0 to 1, so 1.5 is refused.
    EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, &kOurs), E_INVALIDARG);

    EXPECT_EQ(volume->UnregisterControlChangeNotify(callback), S_OK);
    EXPECT_EQ(volume->UnregisterControlChangeNotify(callback), E_NOTFOUND);
    callback->Release();
    volume->Release();
    CoUninitialize();
}

TEST_F(AudioNotify, AudioClientsPlayAtTheVolumeAnotherProcessSets) {
    constexpr GUID kTheirs{0xABCDEF03, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Like the helper in the test above, but it also hands out the device, from which this test
    // activates an audio client. The caller releases both.
    auto volume_of = [&](IMMDevice** device, IAudioEndpointVolume** out) {
        IMMDeviceEnumerator* e = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&e));
        if (SUCCEEDED(hr)) hr = e->GetDevice(speaker.c_str(), device);
        if (SUCCEEDED(hr)) hr = (*device)->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(out));
        if (e) e->Release();
        return hr;
    };
    start_other([&](char) -> HRESULT {
        IMMDevice* d = nullptr;
        IAudioEndpointVolume* v = nullptr;
        HRESULT hr = volume_of(&d, &v);
        // Both changes carry the same context and so give two notifications, the first of them not
        // yet muted.
        if (SUCCEEDED(hr)) hr = v->SetMasterVolumeLevelScalar(0.5f, &kTheirs);
        if (SUCCEEDED(hr)) hr = v->SetMute(TRUE, &kTheirs);
        if (v) v->Release();
        if (d) d->Release();
        return hr;
    });
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(volume_of(&device, &volume), S_OK);
    IUnknown* client = nullptr;
    // An IUnknown pointer is enough here, because the client is only held and released.
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
    void* none = nullptr;
    // A device does not offer the enumerator interface through Activate, so the request must fail.
    EXPECT_EQ(device->Activate(IID_IMMDeviceEnumerator, CLSCTX_ALL, nullptr, &none), E_NOINTERFACE);

    // The engine hears of the change before the callbacks do.
    auto* callback = new VolumeRecorder;
    ASSERT_EQ(volume->RegisterControlChangeNotify(callback), S_OK);
    order('v');
    EXPECT_TRUE(finish_other());
    // Asking for a muted notification skips the one for the volume change. When it arrives, both
    // of the child's changes have been reported.
    ASSERT_TRUE(callback->wait_for(kTheirs, true).has_value());
    // Read without another wait, which relies on the order stated above: by the time the callback
    // has run, the engine must already hold 0.5 and the mute.
    const auto state = win32::audio::engine::endpoint_volume(kSpeaker);
    EXPECT_FLOAT_EQ(state.scalar, 0.5f);
    EXPECT_TRUE(state.mute);
    volume->UnregisterControlChangeNotify(callback);
    callback->Release();
    volume->Release();
    client->Release();
    device->Release();
    CoUninitialize();
}

}  // namespace

}  // namespace notify_test
