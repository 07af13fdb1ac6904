// Init and Close of the front end, the parameter readers and the registry watch thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <objbase.h>
#include <windows.h>

#include "frontend_internal.h"
#include "aec/output_level_detector.h"
#include "common/effect_keys.h"

namespace aec::frontend {

extern const Keys kKeys = {PKEY_MSY_Generation,      PKEY_MSY_Function,      PKEY_MSY_Debug,
                           PKEY_KWT_MTGMIC_AutoMute, PKEY_KWT_MTGMIC_LevDet, PKEY_KWT_Parameters_AEC,
                           PKEY_MSY_MicType};

namespace {


constexpr const WCHAR* kCaptureKeyPrefix = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\";
constexpr DWORD kGuidBufferBytes = 260;

// What Init acquired, released by Close in reverse order.
struct Resources {
    bool locks = false;
    bool com = false;
    HKEY key = nullptr;
    HANDLE stopEvent = nullptr;
    HANDLE thread = nullptr;
    float* current = nullptr;  // m_pflParams
    float* pending = nullptr;  // the block as last read from the store
};
Resources gRes;
CRITICAL_SECTION gParamLock;
CRITICAL_SECTION gAecLock;

// The parameters as read on Init's thread or the watch thread (under the parameter lock).
Parameters gStaged;

std::mutex gHookMutex;
std::function<void()> gReloadHook;

int enterAecLock() {
    EnterCriticalSection(&gAecLock);
    return 0;
}
int leaveAecLock() {
    LeaveCriticalSection(&gAecLock);
    return 0;
}
int discardSysLog(unsigned char, const char*) { return 0; }

template <class T>
LONG readValue(const PROPERTYKEY& key, T* dest, DWORD bytes = sizeof(T)) {
    DWORD size = bytes;
    const LONG r = GetFxCapturePropertiesValue(key, dest, &size);
    return r == 0 && size != bytes ? ERROR_INVALID_DATA : r;
}

// Reads debug word, auto-mute word, level-detector block and (from generation 1 on) the
// canceller block into gStaged and the pending block. 1 when a canceller block may have been
// read, 0 otherwise.
int getPersistentParameters() {
    gStaged.debug = 0;
    uint32_t word = 0;
    if (readValue(PKEY_MSY_Debug, &word) == 0) gStaged.debug = word;
    else trace(1, "getPersistentParameters: m_dwDebug error");

    gStaged.autoMute = 0;
    word = 0;
    const LONG autoMute = readValue(PKEY_KWT_MTGMIC_AutoMute, &word);
    if (autoMute < 0) {
        trace(1, "getPersistentParameters: m_dwAutoMute error");
        return 1;
    }
    if (autoMute == 0) gStaged.autoMute = word;

    float levDet[kLevDetCount];
    if (readValue(PKEY_KWT_MTGMIC_LevDet, &levDet, kLevDetBytes) != 0 ||
        !std::all_of(levDet, levDet + kLevDetCount, [](float v) { return std::isfinite(v); })) {
        trace(1, "getPersistentParameters: fParam error");
        return 1;
    }
    gStaged.hasLevDet = true;
    std::memcpy(gStaged.levDet, levDet, sizeof levDet);

    if (gStaged.generation == 0) {
        trace(1, "getPersistentParameters: Generatio ID error");
        return 0;
    }
    float block[kParamCount];
    const LONG r = readValue(PKEY_KWT_Parameters_AEC, &block, kParamBytes);
    if (r < 0) {
        trace(1, "getPersistentParameters: PKEY_KWT_Parameters_AEC error");
        return 0;
    }
    if (r == 0) std::memcpy(gRes.pending, block, kParamBytes);
    trace(0, "getPersistentParameters: PKEY_KWT_Parameters_AEC SUCCESS");
    return 1;
}

// Takes the pending block over and applies it to the canceller's tables when it changed.
void updateParameters() {
    if (gStaged.generation == 0) return;
    bool changed = false;
    for (int i = 0; i < kParamCount; ++i) {
        if (!(gRes.current[i] == gRes.pending[i])) {  // a NaN always differs
            gRes.current[i] = gRes.pending[i];
            changed = true;
        }
    }
    if (!changed) return;
    aec::SoundrySetKwtMode(gRes.current);
    aec::SoundrySetAecMode(gRes.current);
    aec::SoundrySetNrMode(gRes.current);
    aec::SoundrySetTailMode(gRes.current);
    aec::SoundrySetEcvMode(gRes.current);
    if (gRes.current[0] == 1.0f) aec::qkmaec2ForceModeChange();
}

// Hands the staged parameters and the current block over to the audio thread (parameter lock held).
void publish() {
    std::memcpy(gStaged.aec, gRes.current, kParamBytes);
    exchange().publish(gStaged);
}

// One reload on the watch thread.
void reload() {
    EnterCriticalSection(&gParamLock);
    if (getPersistentParameters())
        updateParameters();
    else
        trace(1, "getPersistentParameters error.");
    publish();
    LeaveCriticalSection(&gParamLock);
}

// `ready` (an event) is signalled once the first watch is armed, or when the thread gives up.
DWORD WINAPI notificationThreadAEC(LPVOID ready) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    DWORD result = 0;
    HANDLE change = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!change) {
        trace(1, "CreateEvent failed : % ld", GetLastError());
        SetEvent(static_cast<HANDLE>(ready));
        if (com) CoUninitialize();
        return static_cast<DWORD>(-1);
    }
    // The watch is armed again before each reload, so a change made while reloading is not lost.
    auto arm = [&] {
        ResetEvent(change);
        const LSTATUS s = RegNotifyChangeKeyValue(gRes.key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, change, TRUE);
        if (s != ERROR_SUCCESS) trace(1, "RegNotifyChangeKeyValue failed: %ld", s);
        return s == ERROR_SUCCESS;
    };
    const bool armed = arm();
    SetEvent(static_cast<HANDLE>(ready));
    if (armed) {
        const HANDLE handles[2] = {gRes.stopEvent, change};
        for (;;) {
            const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0) break;
            if (w != WAIT_OBJECT_0 + 1) {
                trace(1, "Abnormal thread termination : % ld", w);
                result = static_cast<DWORD>(-1);
                break;
            }
            trace(0, "Registry update notification received.");
            const bool armed = arm();
            reload();
            {
                std::lock_guard lock(gHookMutex);
                if (gReloadHook) gReloadHook();
            }
            if (!armed) {
                result = static_cast<DWORD>(-1);
                break;
            }
        }
    } else {
        result = static_cast<DWORD>(-1);
    }
    CloseHandle(change);
    if (com) CoUninitialize();
    return result;
}

// Init's parameter step; throws ApoException when the detector cannot be set up.
void applyDefaultParameters() {
    gStaged = Parameters{};
    levelState() = LevelState{};

    uint32_t word = 0;
    if (readValue(PKEY_MSY_Generation, &word) < 0) {
        gInitFailed = 1;
        trace(1, "applyDefaultParameters: m_dwGeneration error");
    }
    gStaged.generation = word;
    word = 0;
    if (readValue(PKEY_MSY_Function, &word) < 0) {
        gInitFailed = 1;
        trace(1, "applyDefaultParameters: m_dwFunction error");
    }
    gStaged.function = word;

    // Without the endpoint's GUID there is nothing to read or watch.
    WCHAR guid[kGuidBufferBytes / sizeof(WCHAR)] = {};
    DWORD size = 0;
    if (GetFxCaptureGUID(nullptr, nullptr, &size, guid, sizeof guid) != 0 || guid[0] == 0) {
        gInitFailed = 1;
        trace(1, "applyDefaultParameters : strId error.");
        throw ApoException(kApoPluginNotInstalled);
    }
    const std::u16string path = std::u16string(kCaptureKeyPrefix) + guid + u"\\FxProperties";
    const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &gRes.key);
    if (s != ERROR_SUCCESS) {
        gRes.key = nullptr;
        gInitFailed = 1;
        trace(1, "applyDefaultParameters : Failed to open registry(%s): %ld", "", s);
        throw ApoException(kApoPluginNotInstalled);
    }

    EnterCriticalSection(&gParamLock);
    if (getPersistentParameters()) {
        updateParameters();
    } else {
        gInitFailed = 1;
        trace(1, "Persistent parameters reset to defaults");
    }
    publish();
    LeaveCriticalSection(&gParamLock);

    gRes.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!gRes.stopEvent) {
        trace(1, "CreateEvent failed: %ld", GetLastError());
        throw ApoException(kApoConstructionError);
    }
    // Init returns once the watch is armed, so no change made after it is missed.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) {
        trace(1, "CreateEvent failed: %ld", GetLastError());
        throw ApoException(kApoConstructionError);
    }
    gRes.thread = CreateThread(nullptr, 0, notificationThreadAEC, ready, 0, nullptr);
    if (!gRes.thread) {
        CloseHandle(ready);
        trace(1, "CreateEvent failed: %ld", GetLastError());
        throw ApoException(kApoThreadCreationFailed);
    }
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
}

// Releases everything Init acquired; the library is then not initialised.
void release() {
    gInitialised.store(false, std::memory_order_release);
    if (gRes.stopEvent) {
        if (gRes.thread) {
            SetEvent(gRes.stopEvent);
            WaitForSingleObject(gRes.thread, INFINITE);
            CloseHandle(gRes.thread);
        }
        CloseHandle(gRes.stopEvent);
    }
    if (gRes.key) RegCloseKey(gRes.key);
    delete[] gRes.current;
    delete[] gRes.pending;
    if (gRes.locks) {
        DeleteCriticalSection(&gParamLock);
        DeleteCriticalSection(&gAecLock);
    }
    if (gRes.com) CoUninitialize();
    gRes = Resources{};
    gInitFailed = 0;
}

}  // namespace

namespace testing {
void setReloadHook(std::function<void()> hook) {
    std::lock_guard lock(gHookMutex);
    gReloadHook = std::move(hook);
}
}  // namespace testing

}  // namespace aec::frontend

using namespace aec::frontend;

int OutputLevelDetectorInit() {
    if (gRes.locks) release();  // a second Init starts over

    resetProcessing();
    InitializeCriticalSection(&gParamLock);
    InitializeCriticalSection(&gAecLock);
    gRes.locks = true;

    aec::qkmaec2Init(enterAecLock, leaveAecLock, discardSysLog, 1.0f);
    aec::qkmaec2SlowProc();

    gInitFailed = 0;
    gRes.current = new (std::nothrow) float[aec::kParamCount]();
    gRes.pending = new (std::nothrow) float[aec::kParamCount]();
    if (!gRes.current || !gRes.pending) {
        trace(1, "Failed to allocate memory");
        release();
        throw std::bad_alloc();
    }

    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        trace(1, "CoInitialize() error: hr=%08x", static_cast<unsigned>(hr));
        release();
        return 1;
    }
    gRes.com = true;

    try {
        applyDefaultParameters();
    } catch (const ApoException& e) {
        trace(1, "Construction failed: %s", "");
        release();
        throw ApoException(e.text());
    } catch (...) {
        release();
        throw;
    }
    gInitialised.store(true, std::memory_order_release);
    return 0;
}

int OutputLevelDetectorClose() {
    release();
    return 0;
}
