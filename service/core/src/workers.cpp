// The settings-change workers of a change machine and the state refresh: ChangeThread follows
// default-device changes, ChangeRegistryThread and ChangeRegistryThread_Quit follow the capture
// endpoint's FxProperties key, which the driver writes whenever a meeting setting changes, and
// carry out the voice registration and its cancellation.
#include <cstdio>
#include <cwctype>

#include "service.h"

namespace {

constexpr DWORD kGateSleepMs = 200;
constexpr DWORD kRegistrationRequested = 20;
constexpr DWORD kRegistrationMaking = 30;
constexpr DWORD kRegistrationCancelled = 40;
constexpr DWORD kRegistrationPathRefused = 9;  // ERROR_AI_SPEECH_ENHANCE_FILE_OPEN
constexpr const WCHAR* kPersonalModelName = u"EnhanceModel.bin";

constexpr PROPERTYKEY kEndpointGuidKey{{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}},
                                       4};  // PKEY_AudioEndpoint_GUID
constexpr GUID kMsyFxStore{0x06B604E5, 0xC78E, 0x4283, {0xBC, 0x39, 0x7C, 0xB4, 0x4E, 0x72, 0x7F, 0xC3}};
constexpr DWORD kWatchFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                               REG_NOTIFY_CHANGE_SECURITY;

// The microphones that allow beamforming, tested in this order against the capture endpoint's
// friendly name.
constexpr const WCHAR* kBeamformingMicrophones[] = {
    u"内蔵マイク",
    u"マイク配列 (デジタルマイク向けインテル",
    u"Microphone Array (デジタルマイク向けインテル",
};

enum class Gate { open, unknown, closed };

// The workers act only while the own process's session is the active console session.
Gate SessionGate() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return Gate::unknown;
    return session == WTSGetActiveConsoleSessionId() ? Gate::open : Gate::closed;
}

bool StopRequested(HANDLE stop) { return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

// The capture endpoint's GUID text, as a registry key name: braces, hexadecimal digits and
// dashes only, so that it cannot lead the watch to another key.
bool ReadEndpointGuid(WCHAR (&guid)[MAX_PATH]) {
    const DWORD capacity = MAX_PATH;
    if (AudioControl().GetFxCapturePropertiesValue(&kEndpointGuidKey, guid, &capacity) != 0) return false;
    guid[MAX_PATH - 1] = 0;
    const size_t length = wcslen(guid);
    if (length < 3 || guid[0] != u'{' || guid[length - 1] != u'}') return false;
    for (size_t i = 1; i + 1 < length; ++i)
        if (!std::iswxdigit(static_cast<wint_t>(guid[i])) && guid[i] != u'-') return false;
    return true;
}

// Opens the watched key of the capture endpoint: the Windows 11 layout, else Windows 10.
// 0, or the worker's result: 3 when the endpoint GUID cannot be read, 1 when no key opens.
DWORD OpenWatchedKey(HKEY* key) {
    WCHAR guid[MAX_PATH]{};
    if (!ReadEndpointGuid(guid)) {
        DebugTrace(0, "[ChangeRegistryThread] GetFxCapturePropertiesValue failed\n");
        return 3;
    }
    const REGSAM access = KEY_NOTIFY | KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY;
    WCHAR path[2 * MAX_PATH]{};
    swprintf_s(path, 2 * MAX_PATH,
               u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\%s\\FxProperties\\"
               u"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\User",
               guid, kMsyFxStore.Data1, kMsyFxStore.Data2, kMsyFxStore.Data3, kMsyFxStore.Data4[0],
               kMsyFxStore.Data4[1], kMsyFxStore.Data4[2], kMsyFxStore.Data4[3], kMsyFxStore.Data4[4],
               kMsyFxStore.Data4[5], kMsyFxStore.Data4[6], kMsyFxStore.Data4[7]);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, key) == ERROR_SUCCESS) return 0;
    swprintf_s(path, 2 * MAX_PATH, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\%s\\FxProperties",
               guid);
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, key);
    if (status == ERROR_SUCCESS) return 0;
    DebugTrace(0, "Error in RegOpenKeyEx (%d).\n", static_cast<int>(status));
    return 1;
}

DWORD CloseWatchedKey(HKEY key) {
    const LSTATUS status = RegCloseKey(key);
    if (status == ERROR_SUCCESS) return 0;
    std::printf("Error in RegCloseKey (%d).\n", static_cast<int>(status));
    return 1;
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

bool StartsWithIgnoringCase(const WCHAR* text, const WCHAR* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (std::towlower(static_cast<wint_t>(*text)) != std::towlower(static_cast<wint_t>(*prefix))) return false;
    return true;
}

// A recording folder the service may read from and write into: an absolute folder at or below
// the user's profile, without "." or ".." parts.
bool IsAcceptedRecordingFolder(const WCHAR* folder) {
    WCHAR profile[MAX_PATH]{};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, profile)) || !profile[0]) return false;
    const bool drive = std::iswalpha(static_cast<wint_t>(folder[0])) && folder[1] == u':' && IsSeparator(folder[2]);
    if (!drive || !StartsWithIgnoringCase(folder, profile)) return false;
    const WCHAR after = folder[wcslen(profile)];
    if (after != 0 && !IsSeparator(after)) return false;
    for (const WCHAR* part = folder + 3; *part;) {
        const WCHAR* end = part;
        while (*end && !IsSeparator(*end)) ++end;
        const size_t length = static_cast<size_t>(end - part);
        if (length == 0 && *end) return false;  // an empty part in the middle
        if ((length == 1 && part[0] == u'.') || (length == 2 && part[0] == u'.' && part[1] == u'.')) return false;
        part = *end ? end + 1 : end;
    }
    return true;
}

// A recording's file name: one name, no folder, drive or stream part.
bool IsSingleFileName(const WCHAR* name) {
    const size_t length = wcslen(name);
    if (length == 0 || (length == 1 && name[0] == u'.') || (length == 2 && name[0] == u'.' && name[1] == u'.'))
        return false;
    for (const WCHAR* c = name; *c; ++c)
        if (IsSeparator(*c) || *c == u':' || *c < 0x20) return false;
    return true;
}

// folder\name into out (MAX_PATH characters); false when the joined path does not fit.
bool JoinPath(WCHAR (&out)[MAX_PATH], const WCHAR* folder, const WCHAR* name) {
    if (wcslen(folder) >= MAX_PATH) return false;
    wcscpy_s(out, MAX_PATH, folder);
    return PathAppendW(out, name) && wcslen(out) < MAX_PATH;
}

// The recording folder as the driver reports it, when it is one the service accepts.
bool ReadRecordingFolder(WCHAR (&folder)[MAX_PATH]) {
    folder[0] = 0;
    m_DriverAccess.GetAispeechenhanceWavFolderMTG(folder, MAX_PATH);
    return IsAcceptedRecordingFolder(folder);
}

// Registration requested (20): makes the personal model from the recording, places a copy of it
// in the recording folder (or removes a stale copy) and writes the outcome back.
void MakePersonalModel() {
    WCHAR folder[MAX_PATH]{}, file[MAX_PATH]{}, recording[MAX_PATH]{};
    const bool folderAccepted = ReadRecordingFolder(folder);
    m_DriverAccess.GetAispeechenhanceWavMTG(file, MAX_PATH);
    char recordingAnsi[MAX_PATH]{};
    if (!folderAccepted || !IsSingleFileName(file) || !JoinPath(recording, folder, file) ||
        WideCharToMultiByte(CP_ACP, 0, recording, -1, recordingAnsi, MAX_PATH, nullptr, nullptr) <= 0) {
        DebugTrace(0, "[ChangeRegistryThread] the recording's path is refused.\n");
        m_DriverAccess.SetAispeechenhanceRegistrationMTG(kRegistrationPathRefused);
        return;
    }
    AudioControl().SetAISpeechEnhanceWavFile(recordingAnsi);
    m_DriverAccess.SetAispeechenhanceRegistrationMTG(kRegistrationMaking);
    DWORD rc = AudioControl().MakeAISpeechEnhanceModel();

    WCHAR copy[MAX_PATH]{};
    if (!ReadRecordingFolder(folder) || !JoinPath(copy, folder, kPersonalModelName)) {
        // The folder changed into one the service does not write to: no copy, no personal model.
        if (rc == 0) rc = kRegistrationPathRefused;
        m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
        m_DriverAccess.SetAispeechenhanceSetAiModel_UI_MTG(0);
    } else if (rc != 0) {
        DeleteFileW(copy);
        m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
        m_DriverAccess.SetAispeechenhanceSetAiModel_UI_MTG(0);
    } else {
        WCHAR made[MAX_PATH]{};
        if (!JoinPath(made, m_szModelFolder, kPersonalModelName) || !CopyFileW(made, copy, FALSE))
            DebugTrace(0, "[ChangeRegistryThread] CopyFile failed. (%lu)\n", GetLastError());
        m_DriverAccess.SetAispeechenhanceSetAiModelMTG(1);
        m_DriverAccess.SetAispeechenhanceSetAiModel_UI_MTG(1);
    }
    DWORD s = kRegistrationRequested;
    m_DriverAccess.GetAispeechenhanceRegistrationMTG(&s);
    if (s == kRegistrationCancelled || s == 15 || s == 103) rc = s;
    m_DriverAccess.SetAispeechenhanceRegistrationMTG(rc);
}

// The state refresh after a change.
void RefreshStates() {
    SetHeadphoneState(headphoneUpdate());
    deviceNameChange();
}

// Model number: given to the audio control when it differs from the last one given; a failed
// read keeps the last number.
DWORD g_lastModelNo = 1;

void GiveModelNumber(bool always) {
    DWORD n = always ? 1 : g_lastModelNo;
    m_DriverAccess.GetAispeechenhanceModelNoMTG(&n);
    if (!always && n == g_lastModelNo) return;
    AudioControl().SetAISpeechEnhanceModelNo(n);
    g_lastModelNo = n;
}

}  // namespace

DWORD WINAPI ChangeThread(LPVOID) {
    HANDLE* events = AudioControl().ChangeEvents();
    if (!events || !events[0] || !events[1]) return 0;
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (StopRequested(events[1])) break;
        const Gate gate = SessionGate();
        if (gate != Gate::open) {
            // Also when the session cannot be told: a set change event would make this spin.
            Sleep(kGateSleepMs);
            continue;
        }
        if (woken != WAIT_OBJECT_0) {
            if (woken == WAIT_FAILED) DebugTrace(0, "ChangeThread ERROR.\n");
            break;
        }
        if (IsChangeMachine()) RefreshStates();
        ResetEvent(events[0]);
    }
    ResetEvent(events[1]);
    return 0;
}

// The loop both registry workers share: wait for a change of the watched key, arm the watch for
// the next one and hand the change to onChange. The watch is armed again before onChange reads
// the state, since an arming reports only the changes after it: armed after onChange, a change
// made while onChange runs (the registration asked while the last change was being handled)
// would wait for a later change that may never come. Closes the key; returns the worker's result.
DWORD WatchRegistry(HANDLE* events, HKEY key, const std::function<void()>& onChange) {
    if (RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, events[0], TRUE) == ERROR_SUCCESS) {
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            // A stop is seen on every wake, also while the session gate is closed.
            if (StopRequested(events[1])) break;
            if (SessionGate() != Gate::open) {
                Sleep(kGateSleepMs);
                continue;  // the change event stays set until the session returns
            }
            if (woken != WAIT_OBJECT_0) break;
            ResetEvent(events[0]);
            if (RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, events[0], TRUE) != ERROR_SUCCESS) break;
            onChange();
        }
    }
    const DWORD result = CloseWatchedKey(key);
    ResetEvent(events[1]);
    return result;
}

DWORD WINAPI ChangeRegistryThread(LPVOID) {
    HKEY key = nullptr;
    if (const DWORD failed = OpenWatchedKey(&key)) return failed;
    g_lastModelNo = 1;
    if (IsAIMachine()) GiveModelNumber(true);
    return WatchRegistry(m_hRegistryEvent, key, [] {
        DWORD s = 1;
        m_DriverAccess.GetAispeechenhanceRegistrationMTG(&s);
        if (s == kRegistrationRequested) MakePersonalModel();
        GiveModelNumber(false);
        RefreshStates();
    });
}

DWORD WINAPI ChangeRegistryThread_Quit(LPVOID) {
    HKEY key = nullptr;
    if (const DWORD failed = OpenWatchedKey(&key)) return failed;
    return WatchRegistry(m_hRegistryEvent_Quit, key, [] {
        DWORD s = 1;
        m_DriverAccess.GetAispeechenhanceRegistrationMTG(&s);
        if (s == kRegistrationCancelled)
            m_DriverAccess.SetAispeechenhanceRegistrationMTG(AudioControl().QuitAISpeechEnhanceModel());
    });
}

DWORD headphoneUpdate() {
    DWORD v = 0, h = 0;
    EnterCriticalSection(&m_csLock);
    m_DriverAccess.GetLaunchedMTG(&v);
    LeaveCriticalSection(&m_csLock);
    EnterCriticalSection(&m_csLock);
    m_DriverAccess.GetHeadphone(&h);
    LeaveCriticalSection(&m_csLock);
    if (h == m_dwHeadPhone) return h;
    if (v > 4) return h;  // not a meeting mode: nothing is sent

    const bool beamforming = IsBeamformingMachine();
    const bool ai = IsAIMachine();
    const bool off = v == 0;
    const bool multiWithoutHeadphones = h == 0 && (v == 2 || v == 4);
    if (beamforming)
        m_DriverAccess.SetBeamformingMTG(
            off || multiWithoutHeadphones ? 0 : ReadUi(&CSyDriverAccess::GetBeamforming_UI_MTG) == 1 ? 1 : 0);
    if (ai) {
        m_DriverAccess.SetAispeechenhanceMTG(off ? 0 : ReadUi(&CSyDriverAccess::GetAispeechenhance_UI_MTG));
        m_DriverAccess.SetAispeechenhanceSetAiModelMTG(
            off || multiWithoutHeadphones ? 0 : ReadUi(&CSyDriverAccess::GetAispeechenhanceSetAiModel_UI_MTG));
    }
    return h;
}

void SetHeadphoneState(DWORD state) {
    if (state == m_dwHeadPhone) return;
    m_dwHeadPhone = state;
    m_bRedraw = 1;
    if (HWND window = m_hWnd; window && IsWindowVisible(window)) InvalidateRect(window, nullptr, FALSE);
}

namespace {

void UpdatePersonalModelState(bool state) {
    if (AudioControl().UpdateAISpeechEnhanceSetAiModelState(state)) return;
    m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
    m_DriverAccess.SetAispeechenhanceSetAiModel_UI_MTG(0);
}

}  // namespace

void deviceNameChange() {
    const bool beamforming = IsBeamformingMachine();
    const bool ai = IsAIMachine();
    DWORD k = 1;
    m_DriverAccess.GetKeyboardCancelMTG(&k);
    if (beamforming) AudioControl().UpdateBeamFormingKeyCancelState(k != 0);
    DWORD aiState = 1, personal = 1;
    if (ai) {
        AudioControl().UpdateAISpeechEnhanceBeamFormingKeyCancelState(k != 0);
        m_DriverAccess.GetAispeechenhanceMTG(&aiState);
        m_DriverAccess.GetAispeechenhanceSetAiModelMTG(&personal);
    }

    int matched = -1;
    for (int i = 0; i < 3 && matched < 0; ++i)
        if (AudioControl().CheckDeviceName(kBeamformingMicrophones[i]) == S_OK) matched = i;

    if (matched >= 0) {
        DWORD b = 1;
        m_DriverAccess.GetBeamformingMTG(&b);
        if (beamforming) AudioControl().UpdateBeamFormingState(b != 0);
        if (ai) {
            AudioControl().UpdateAISpeechEnhanceBeamFormingState(b != 0);
            if (matched > 0) {
                UpdatePersonalModelState(personal != 0);
                AudioControl().UpdateAISpeechEnhanceState(aiState != 0);
            }
        }
        m_bRedraw = 0;
    } else {
        // An external or other microphone: no beamforming.
        if (beamforming) AudioControl().UpdateBeamFormingState(false);
        if (ai) AudioControl().UpdateAISpeechEnhanceBeamFormingState(false);
        if ((beamforming || ai) && m_bRedraw) {
            m_DriverAccess.SetBeamformingMTG(0);
            m_bRedraw = 0;
        }
    }
    if (ai) {
        AudioControl().UpdateAISpeechEnhanceState(aiState != 0);
        UpdatePersonalModelState(personal != 0);
    }
}
