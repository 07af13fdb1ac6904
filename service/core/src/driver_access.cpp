// The control-driver client: connection, device notification, held event request, wrappers.
#include "driver_access.h"

#include <cstring>
#include <vector>

#include "common/events.h"
#include "common/ioctl.h"
#include "service.h"

namespace service_testing {
// Stays null unless something sets it; both places that end a registration test it before the
// call.
void (*g_onNotificationUnregistered)(DWORD threadId) = nullptr;
}  // namespace service_testing

namespace {

// Set while DeviceCallback runs on this thread: the configuration manager does not allow a
// registration to be ended from inside its own callback.
thread_local bool t_inDeviceCallback = false;

// Both values have to be tested: CreateFileW reports failure as INVALID_HANDLE_VALUE, while other
// handle calls report it as null.
bool IsUsable(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }

}  // namespace

// Makes one attempt on the first process that matches both session and name, then stops. With two
// matching processes running, one call ends at most the first. The result is true only when
// TerminateProcess itself succeeded.
bool TerminateConsoleProcess(std::initializer_list<const WCHAR*> names, const char* who) {
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
        DebugTrace(0, "[%s] WTSEnumerateProcesses failed. (%lu)\n", who, GetLastError());
        return false;
    }
    // With no session attached to the console this is 0xFFFFFFFF, which no listed process carries,
    // so the loop then ends nothing.
    const DWORD console = WTSGetActiveConsoleSessionId();
    bool ended = false;
    for (DWORD i = 0; i < count; ++i) {
        const WTS_PROCESS_INFOW& p = info[i];
        // The name can be null for some system processes, so it is tested before the comparison.
        if (!p.pProcessName || p.SessionId != console) continue;
        bool match = false;
        for (const WCHAR* name : names) match = match || lstrcmpiW(p.pProcessName, name) == 0;
        if (!match) continue;
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, p.ProcessId);
        if (!process) {
            DebugTrace(0, "[%s] OpenProcess failed. (%lu)\n", who, GetLastError());
            // Leaves the loop instead of returning, so that the process list is still freed below.
            break;
        }
        ended = TerminateProcess(process, 0) != FALSE;
        if (!ended) DebugTrace(0, "[%s] TerminateProcess failed. (%lu)\n", who, GetLastError());
        CloseHandle(process);
        break;
    }
    WTSFreeMemory(info);
    return ended;
}

CSyDriverAccess::CSyDriverAccess() : m_hDriver(INVALID_HANDLE_VALUE), m_hDriverSync(INVALID_HANDLE_VALUE) {}

CSyDriverAccess::~CSyDriverAccess() { CloseDriverHandles(); }

// ---- Connection ----------------------------------------------------------------------------------

BOOL CSyDriverAccess::GetDeviceInterfacePath(const GUID& interfaceClass) {
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data)) {
        DWORD required = 0;
        // This first call is meant to fail for lack of a buffer. It is made only for the size it
        // puts in `required`, which stays 0 if even that could not be found.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        const DWORD header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
        // A path that does not fit the 260-character field counts as absent.
        if (required > header && required - header <= kPathChars * sizeof(WCHAR)) {
            // The extra zeroed character guarantees that wcslen below finds an end inside the
            // buffer.
            std::vector<BYTE> buffer(required + sizeof(WCHAR), 0);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and
            // refuses the call otherwise.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
                const size_t length = wcslen(detail->DevicePath);
                // Leaves room for the terminator: a path of 259 characters is copied as 260, one
                // of 260 is refused.
                if (length < kPathChars) {
                    std::memcpy(m_szDevicePath, detail->DevicePath, (length + 1) * sizeof(WCHAR));
                    found = TRUE;
                }
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// TRUE means only that a device path was found. Either open may still have failed and left
// INVALID_HANDLE_VALUE, which every request tests for before it uses the handle. Handles from an
// earlier connection are overwritten here, not closed, so call CloseDriverHandles first.
BOOL CSyDriverAccess::InitDriverInfo(const GUID& interfaceClass) {
    if (!GetDeviceInterfacePath(interfaceClass)) return FALSE;
    // The overlapped handle lets the held event request stay pending while other requests pass on
    // the same handle. On the synchronous handle each request blocks its caller until it is done.
    m_hDriver = CreateFileW(m_szDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    m_hDriverSync = CreateFileW(m_szDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Set_CM_Register_Notification();
    return TRUE;
}

// Asks for removal events on the overlapped handle. The registration keeps `this` as its context,
// so the object must outlive it. If registering fails, the connection stays usable but m_hNotify
// stays as it was and no callback arrives.
void CSyDriverAccess::Set_CM_Register_Notification() {
    const HANDLE driver = m_hDriver;
    if (!IsUsable(driver)) return;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.Flags = 0;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = driver;
    HCMNOTIFICATION notify = nullptr;
    const CONFIGRET cr = CM_Register_Notification(&filter, this, DeviceCallback, &notify);
    if (cr != CR_SUCCESS) {
        DebugTrace(0, "[Set_CM_Register_Notification] CM_Register_Notification failed. (%lu)\n", cr);
        return;
    }
    m_hNotify = notify;
}

void CSyDriverAccess::CloseDriverHandles() {
    // A stored handle is forgotten also when it is no longer open, so that the connection is
    // made again.
    for (std::atomic<HANDLE>* slot : {&m_hDriver, &m_hDriverSync}) {
        // The exchange hands the old value to one caller only, so two threads closing at the same
        // time cannot close the same handle twice.
        const HANDLE h = slot->exchange(INVALID_HANDLE_VALUE);
        if (IsUsable(h)) CloseHandle(h);
    }
    ReleaseDeviceNotification();
}

// Runs on a thread-pool thread, outside the device callback, where CM_Unregister_Notification may
// wait for a callback that is still running.
void CALLBACK CSyDriverAccess::UnregisterNotificationWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
    CM_Unregister_Notification(static_cast<HCMNOTIFICATION>(context));
    if (service_testing::g_onNotificationUnregistered)
        service_testing::g_onNotificationUnregistered(GetCurrentThreadId());
    // Allowed from inside the work's own callback: the pool frees the object once the callback has
    // returned.
    CloseThreadpoolWork(work);
}

// Ends the registration on a pool thread, because the caller may be DeviceCallback itself.
// Unregistering there would wait for the very callback that is making the call. The exchange
// ensures that one registration is released once, and a call with none stored does nothing.
void CSyDriverAccess::ReleaseDeviceNotification() {
    HCMNOTIFICATION notify = m_hNotify.exchange(nullptr);
    if (!notify) return;
    PTP_WORK work = CreateThreadpoolWork(UnregisterNotificationWork, notify, nullptr);
    if (!work) {
        DebugTrace(0, "[SubmitThreadpoolWork_job] CreateThreadpoolWork failed.\n");
        if (t_inDeviceCallback) {
            m_hNotify = notify;  // a later release outside the callback ends it
        } else {
            // Outside the callback there is nothing to deadlock on in this thread, so the
            // registration can be ended directly when no work object could be made.
            CM_Unregister_Notification(notify);
            if (service_testing::g_onNotificationUnregistered)
                service_testing::g_onNotificationUnregistered(GetCurrentThreadId());
        }
        return;
    }
    SubmitThreadpoolWork(work);
}

// Closes nothing itself. It only asks for the cancel and does not wait; the thread blocked in
// SetEventIoControl then wakes with ERROR_OPERATION_ABORTED and cleans up its own event. The lock
// keeps that thread from retiring m_Overlapped while it is being used here.
void CSyDriverAccess::CloseOverlappedHandle() {
    std::lock_guard lock(m_heldLock);
    if (m_bHeldOutstanding) CancelIoEx(m_hDriver, &m_Overlapped);
}

BOOL CSyDriverAccess::SyStoreIsOff() {
    return TerminateConsoleProcess({u"MarlowApp.exe", u"MsySdkTestV2.exe"}, "SyStoreIsOff") ? TRUE : FALSE;
}

// Drops the connection when the device is about to go, since an open handle would block a removal
// query. Query, failed query and custom events also end the settings app first; a pending removal
// only closes the handles. Other actions leave the connection alone. The answer is ERROR_SUCCESS
// in every case, so a removal is never vetoed here.
DWORD CALLBACK CSyDriverAccess::DeviceCallback(HCMNOTIFICATION, PVOID Context, CM_NOTIFY_ACTION Action,
                                               PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto* self = static_cast<CSyDriverAccess*>(Context);
    if (!self) return ERROR_SUCCESS;
    bool end_app = false;
    switch (Action) {
    case CM_NOTIFY_ACTION_DEVICEQUERYREMOVE:
    case CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED:
    case CM_NOTIFY_ACTION_DEVICECUSTOMEVENT:
        end_app = true;
        break;
    case CM_NOTIFY_ACTION_DEVICEREMOVEPENDING:
        break;
    default:
        return ERROR_SUCCESS;
    }
    // Must be set before CloseDriverHandles, which reaches ReleaseDeviceNotification, and be
    // cleared afterwards, because the system may reuse this thread for other work.
    t_inDeviceCallback = true;
    if (end_app) self->SyStoreIsOff();
    // The lock is taken after SyStoreIsOff, so other users of m_csLock do not wait while processes
    // are listed and ended.
    EnterCriticalSection(&m_csLock);
    self->CloseDriverHandles();
    LeaveCriticalSection(&m_csLock);
    t_inDeviceCallback = false;
    return ERROR_SUCCESS;
}

// ---- Held event request --------------------------------------------------------------------------

BOOL CSyDriverAccess::SetEventIoControl(BYTE* buffer) {
    const HANDLE driver = m_hDriver;
    if (!buffer || !IsUsable(driver)) return FALSE;
    // Manual reset: the event stays signalled after GetOverlappedResult has waited on it, so the
    // second wait below returns at once instead of hanging.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return FALSE;
    {
        std::lock_guard lock(m_heldLock);
        std::memset(&m_Overlapped, 0, sizeof m_Overlapped);
        m_Overlapped.hEvent = event;
        m_bHeldOutstanding = true;
    }
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(driver, IOCTL_MSY_SERVICE_EVENT_NOTIFY, nullptr, 0, buffer,
                              static_cast<DWORD>(MSY_SERVICE_EVENT_BYTES), &bytes, &m_Overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(driver, &m_Overlapped, &bytes, TRUE);
    // Saved now, because the calls that follow can overwrite the thread's last error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok) WaitForSingleObject(event, INFINITE);
    {
        // The request is marked as over before its event is closed, so CloseOverlappedHandle no
        // longer tries to cancel it.
        std::lock_guard lock(m_heldLock);
        m_bHeldOutstanding = false;
        m_Overlapped.hEvent = nullptr;
    }
    CloseHandle(event);
    // An answer of, say, 2 bytes cannot hold the 32-bit command and counts as a failure. `error`
    // is still ERROR_SUCCESS then, so nothing is traced.
    if (ok && bytes < sizeof(DWORD)) {
        ok = FALSE;  // no command in the answer
    }
    if (!ok) {
        // Clears the command word, so that a caller reusing the buffer does not act on the
        // previous command.
        std::memset(buffer, 0, sizeof(DWORD));
        if (error == ERROR_OPERATION_ABORTED) DebugTrace(0, "[SetEventIoControl] Notify received exit signal\n");
        else if (error != ERROR_SUCCESS) DebugTrace(0, "[SetEventIoControl] unexpected error. (%lu)\n", error);
        return FALSE;
    }
    return TRUE;
}

// Sends the driver's own cancel request, where CloseOverlappedHandle cancels through Windows. It
// uses a local OVERLAPPED and event, so it can run while another thread is blocked in
// SetEventIoControl.
BOOL CSyDriverAccess::SetEventIoControl_Cancel() {
    const HANDLE driver = m_hDriver;
    if (!IsUsable(driver)) return FALSE;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return FALSE;
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(driver, IOCTL_MSY_SERVICE_EVENT_CANCEL, nullptr, 0, nullptr, 0, &bytes, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(driver, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
}

// ---- Requests ------------------------------------------------------------------------------------

BOOL CSyDriverAccess::Send(Via via, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                           DWORD* returned) {
    DWORD bytes = 0;
    if (via == Via::Sync) {
        const HANDLE h = m_hDriverSync;
        if (!IsUsable(h)) return FALSE;
        const BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inBytes, out, outBytes, &bytes, nullptr);
        if (returned) *returned = bytes;
        return ok;
    }
    const HANDLE h = m_hDriver;
    if (!IsUsable(h)) return FALSE;
    // Each call has its own OVERLAPPED and event, so requests from several threads on the shared
    // handle cannot take each other's completion.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) return FALSE;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inBytes, out, outBytes, &bytes, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    if (returned) *returned = bytes;
    return ok;
}

// Reads into a local first, so a short answer never reaches the caller: 2 bytes returned for a
// 4-byte value is a failure even if the request itself succeeded.
BOOL CSyDriverAccess::Read32(Via via, DWORD code, DWORD* v) {
    if (!v) return FALSE;
    DWORD value = 0, bytes = 0;
    const BOOL ok = Send(via, code, nullptr, 0, &value, sizeof value, &bytes) && bytes >= sizeof value;
    if (ok) *v = value;
    else if (via == Via::Sync) *v = 0;
    return ok;
}

// Reads into a full-size local field and copies what fits. An answer of 10 characters with cch 8
// gives 7 characters and a terminator, and *pcbLength is 14, without the terminator. On failure
// neither output is touched.
BOOL CSyDriverAccess::ReadText(Via via, DWORD code, LPWSTR text, DWORD cch, DWORD* pcbLength) {
    if (!text || cch == 0) return FALSE;
    WCHAR answer[kTextChars]{};
    DWORD bytes = 0;
    if (!Send(via, code, nullptr, 0, answer, sizeof answer, &bytes)) return FALSE;
    // Forces an end in case the driver filled the whole field.
    answer[kTextChars - 1] = 0;
    size_t length = 0;
    while (length < kTextChars && answer[length]) ++length;
    if (length >= cch) length = cch - 1;
    std::memcpy(text, answer, length * sizeof(WCHAR));
    text[length] = 0;
    if (pcbLength) *pcbLength = static_cast<DWORD>(length * sizeof(WCHAR));
    return TRUE;
}

BOOL CSyDriverAccess::Write32(DWORD code, DWORD v) { return Send(Via::Sync, code, &v, sizeof v, nullptr, 0, nullptr); }

// Sends the whole 520-byte field whatever the text's length, padded with zeros. Null is sent as an
// empty text, and anything beyond 259 characters is cut off.
BOOL CSyDriverAccess::WriteText(Via via, DWORD code, LPCWSTR text) {
    WCHAR field[kTextChars]{};
    if (text) {
        size_t length = 0;
        while (length < kTextChars - 1 && text[length]) ++length;
        std::memcpy(field, text, length * sizeof(WCHAR));
    }
    return Send(via, code, field, sizeof field, nullptr, 0, nullptr);
}

BOOL CSyDriverAccess::GetSydrvGeneration(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_SYDRV_GENERATION, v); }
BOOL CSyDriverAccess::GetFunction(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_FUNCTION, v); }
BOOL CSyDriverAccess::GetGenerationMic(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_GENERATION_MIC, v); }
BOOL CSyDriverAccess::GetFunctionMic(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_FUNCTION_MIC, v); }
BOOL CSyDriverAccess::GetAutoExit(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_AUTO_EXIT_MTG, v); }
BOOL CSyDriverAccess::GetAutoMuteMTG(DWORD* v) { return Read32(Via::Sync, IOCTL_MSY_GET_AUTO_MUTE_MTG, v); }
BOOL CSyDriverAccess::GetBeamforming_UI_MTG(DWORD* v) {
    return Read32(Via::Sync, IOCTL_MSY_GET_BEAMFORMING_UI_MTG, v);
}
BOOL CSyDriverAccess::GetKeyboardCancel_UI_MTG(DWORD* v) {
    return Read32(Via::Sync, IOCTL_MSY_GET_KEYCANSEL_UI_MTG, v);
}

// Unlike the other reads this one sends an input word (0) and offers room for two words. Only the
// first is needed and used.
BOOL CSyDriverAccess::GetHeadphone(DWORD* v) {
    if (!v) return FALSE;
    const DWORD in = 0;
    DWORD out[2]{};
    DWORD bytes = 0;
    const BOOL ok = Send(Via::Sync, IOCTL_MSY_GET_RLTK_INFO, &in, sizeof in, out, sizeof out, &bytes) &&
                    bytes >= sizeof(DWORD);
    *v = ok ? out[0] : 0;
    return ok;
}

// Gives 0 for off, else the driver's mode + 1: launched with mode 2 gives 3. It also refreshes the
// cached pair that SetLaunchedMTG and SetLaunchedMTGOff decide by. If either read fails, output
// and cache all fall back to 0.
BOOL CSyDriverAccess::GetLaunchedMTG(DWORD* v) {
    if (!v) return FALSE;
    DWORD launched = 0, mode = 0;
    BOOL last = Read32(Via::Sync, IOCTL_MSY_GET_LAUNCHED_MTG, &launched);
    *v = 0;
    if (last && launched != 0) {
        last = Read32(Via::Sync, IOCTL_MSY_GET_ALL_SP_MTG, &mode);
        *v = mode + 1;
    }
    if (last) {
        m_blaunched = launched;
        m_dwLaunchedMode = mode;
    } else {
        *v = 0;
        m_blaunched = 0;
        m_dwLaunchedMode = 0;
    }
    return last;
}

// Reads the mode without asking whether it is launched, and leaves the cache alone. Mode 0 gives
// 1, so it can be told from a failed read, which gives 0.
BOOL CSyDriverAccess::GetLaunchedMTGMode(DWORD* v) {
    if (!v) return FALSE;
    DWORD mode = 0;
    const BOOL ok = Read32(Via::Sync, IOCTL_MSY_GET_ALL_SP_MTG, &mode);
    *v = ok ? mode + 1 : 0;
    return ok;
}

// Reads on the overlapped handle do not write *v when they fail, so a caller that ignores the
// result must preset it.
BOOL CSyDriverAccess::GetAispeechenhanceMTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_MTG, v);
}
BOOL CSyDriverAccess::GetAispeechenhance_UI_MTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, v);
}
BOOL CSyDriverAccess::GetAispeechenhanceSetAiModelMTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, v);
}
BOOL CSyDriverAccess::GetAispeechenhanceSetAiModel_UI_MTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, v);
}
BOOL CSyDriverAccess::GetAispeechenhanceModelNoMTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, v);
}
BOOL CSyDriverAccess::GetAispeechenhanceRegistrationMTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, v);
}
BOOL CSyDriverAccess::GetAispeechenhanceRegDialog_Open_MTG(DWORD* v) {
    return Read32(Via::Overlapped, IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, v);
}
BOOL CSyDriverAccess::GetBeamformingMTG(DWORD* v) { return Read32(Via::Overlapped, IOCTL_MSY_GET_BEAMFORMING_MTG, v); }
BOOL CSyDriverAccess::GetKeyboardCancelMTG(DWORD* v) { return Read32(Via::Overlapped, IOCTL_MSY_GET_KEYCANSEL_MTG, v); }

BOOL CSyDriverAccess::GetDevMicMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Overlapped, IOCTL_MSY_GET_DEV_MIC_MTG, text, cch, pcbLength);
}
BOOL CSyDriverAccess::GetDevSpkMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Overlapped, IOCTL_MSY_GET_DEV_SPK_MTG, text, cch, pcbLength);
}
BOOL CSyDriverAccess::GetAispeechenhanceWavFolderMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Sync, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, text, cch, pcbLength);
}
BOOL CSyDriverAccess::GetAispeechenhanceWavMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Sync, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, text, cch, pcbLength);
}
BOOL CSyDriverAccess::GetAispeechenhancePModelFolderMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Sync, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, text, cch, pcbLength);
}
BOOL CSyDriverAccess::GetAispeechenhancePModelMTG(LPWSTR text, DWORD cch, DWORD* pcbLength) {
    return ReadText(Via::Sync, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG, text, cch, pcbLength);
}

BOOL CSyDriverAccess::SetAispeechenhanceMTG(DWORD v) { return Write32(IOCTL_MSY_SET_AISPEECHENHANCE_MTG, v); }
BOOL CSyDriverAccess::SetAispeechenhanceSetAiModelMTG(DWORD v) {
    return Write32(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, v);
}
BOOL CSyDriverAccess::SetAispeechenhanceSetAiModel_UI_MTG(DWORD v) {
    return Write32(IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, v);
}
BOOL CSyDriverAccess::SetAispeechenhanceRegistrationMTG(DWORD v) {
    return Write32(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, v);
}
BOOL CSyDriverAccess::SetAispeechenhanceModelNoMTG(DWORD v) { return Write32(IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO, v); }
BOOL CSyDriverAccess::SetAutoMuteMTG(DWORD v) { return Write32(IOCTL_MSY_SET_AUTO_MUTE_MTG, v); }
BOOL CSyDriverAccess::SetBeamformingMTG(DWORD v) { return Write32(IOCTL_MSY_SET_BEAMFORMING_MTG, v); }
BOOL CSyDriverAccess::SetBeamforming_UI_MTG(DWORD v) { return Write32(IOCTL_MSY_SET_BEAMFORMING_UI_MTG, v); }
BOOL CSyDriverAccess::SetKeyboardCancelMTG(DWORD v) { return Write32(IOCTL_MSY_SET_KEYCANSEL_MTG, v); }

BOOL CSyDriverAccess::SetAispeechenhanceWavFolderMTG(LPCWSTR text) {
    return WriteText(Via::Sync, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, text);
}
BOOL CSyDriverAccess::SetAispeechenhanceWavMTG(LPCWSTR text) {
    return WriteText(Via::Sync, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, text);
}
BOOL CSyDriverAccess::SetAispeechenhancePModelFolderMTG(LPCWSTR text) {
    return WriteText(Via::Sync, IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, text);
}
BOOL CSyDriverAccess::SetAispeechenhancePModelMTG(LPCWSTR text) {
    return WriteText(Via::Sync, IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG, text);
}
// These two are the only text writes sent on the overlapped handle, the same route their matching
// reads take.
BOOL CSyDriverAccess::SetDevMicMTG(LPCWSTR text) { return WriteText(Via::Overlapped, IOCTL_MSY_SET_DEV_MIC_MTG, text); }
BOOL CSyDriverAccess::SetDevSpkMTG(LPCWSTR text) { return WriteText(Via::Overlapped, IOCTL_MSY_SET_DEV_SPK_MTG, text); }

// ---- Launched (meeting) mode ---------------------------------------------------------------------

BOOL CSyDriverAccess::SetLaunchedMTG(DWORD mode) {
    BOOL ok;
    if (m_blaunched == 0) {
        Write32(IOCTL_MSY_SET_MODE_MTG, mode);
        ok = Write32(IOCTL_MSY_SET_LAUNCHED_MTG, 1);
    } else if (m_dwLaunchedMode != mode) {
        Write32(IOCTL_MSY_SET_ALL_SP_MTG, mode);
        ok = Write32(IOCTL_MSY_SET_ALL_HP_MTG, mode);
    } else {
        ok = TRUE;
    }
    if (ok) {
        m_blaunched = 1;
        m_dwLaunchedMode = mode;
    }
    return ok;
}

// Does nothing and succeeds when the cache already says off. Otherwise the mode to fall back to, 2
// with room correction and 0 without, is written before the flag is cleared. The cache changes
// only if clearing the flag succeeded.
BOOL CSyDriverAccess::SetLaunchedMTGOff(DWORD roomCorrection) {
    if (m_blaunched == 0) return TRUE;
    Write32(IOCTL_MSY_SET_MODE_MTG, roomCorrection ? 2 : 0);
    const BOOL ok = Write32(IOCTL_MSY_SET_LAUNCHED_MTG, 0);
    if (ok) {
        m_blaunched = 0;
        m_dwLaunchedMode = 0;
    }
    return ok;
}

// Clears the flag without consulting the cache, so it reaches the driver even when the cache says
// off. The cache is not updated either: Launched() and LaunchedMode() keep their earlier values.
BOOL CSyDriverAccess::SetLaunchedMTGOff2() { return Write32(IOCTL_MSY_SET_LAUNCHED_MTG, 0); }
