// CSyDriverAccess: the engine service's client of the control driver. It finds the driver's
// device interface, keeps two handles to it (overlapped and synchronous), watches the handle for
// removal, keeps the service's held event request and wraps every control request the service
// sends. A wrapper returns non-zero on success; 32-bit reads on the synchronous handle set their
// output to 0 on failure, reads on the overlapped handle leave it as it was.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

class CSyDriverAccess {
public:
    static constexpr DWORD kPathChars = 260;
    static constexpr DWORD kTextChars = 260;

    CSyDriverAccess();
    virtual ~CSyDriverAccess();
    CSyDriverAccess(const CSyDriverAccess&) = delete;
    CSyDriverAccess& operator=(const CSyDriverAccess&) = delete;

    // --- Connection ---------------------------------------------------------------------------
    BOOL InitDriverInfo(const GUID& interfaceClass);
    HANDLE GetDriverHandle() const { return m_hDriver.load(); }
    HANDLE GetDriverHandleSync() const { return m_hDriverSync.load(); }
    void CloseDriverHandles();
    // Releases a held event request that is outstanding (its I/O is cancelled).
    void CloseOverlappedHandle();
    // Ends the settings app of the console session; 1 when a process was ended.
    BOOL SyStoreIsOff();

    static DWORD CALLBACK DeviceCallback(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                         PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);

    // --- Held event request -------------------------------------------------------------------
    // buffer: 1044 bytes; its first 32-bit word is the command when a record arrived.
    BOOL SetEventIoControl(BYTE* buffer);
    BOOL SetEventIoControl_Cancel();

    // --- Reads ----------------------------------------------------------------------------------
    BOOL GetSydrvGeneration(DWORD* v);
    BOOL GetFunction(DWORD* v);
    BOOL GetGenerationMic(DWORD* v);
    BOOL GetFunctionMic(DWORD* v);
    BOOL GetAutoExit(DWORD* v);
    BOOL GetAutoMuteMTG(DWORD* v);
    BOOL GetBeamforming_UI_MTG(DWORD* v);
    BOOL GetKeyboardCancel_UI_MTG(DWORD* v);
    BOOL GetHeadphone(DWORD* v);
    BOOL GetLaunchedMTG(DWORD* v);
    BOOL GetLaunchedMTGMode(DWORD* v);
    BOOL GetAispeechenhanceMTG(DWORD* v);
    BOOL GetAispeechenhance_UI_MTG(DWORD* v);
    BOOL GetAispeechenhanceSetAiModelMTG(DWORD* v);
    BOOL GetAispeechenhanceSetAiModel_UI_MTG(DWORD* v);
    BOOL GetAispeechenhanceModelNoMTG(DWORD* v);
    BOOL GetAispeechenhanceRegistrationMTG(DWORD* v);
    BOOL GetAispeechenhanceRegDialog_Open_MTG(DWORD* v);
    BOOL GetBeamformingMTG(DWORD* v);
    BOOL GetKeyboardCancelMTG(DWORD* v);
    // Texts: at most cch characters, always terminated; *pcbLength (optional) in bytes.
    BOOL GetDevMicMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);
    BOOL GetDevSpkMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);
    BOOL GetAispeechenhanceWavFolderMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);
    BOOL GetAispeechenhanceWavMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);
    BOOL GetAispeechenhancePModelFolderMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);
    BOOL GetAispeechenhancePModelMTG(LPWSTR text, DWORD cch, DWORD* pcbLength = nullptr);

    // --- Writes ---------------------------------------------------------------------------------
    BOOL SetAispeechenhanceMTG(DWORD v);
    BOOL SetAispeechenhanceSetAiModelMTG(DWORD v);
    BOOL SetAispeechenhanceSetAiModel_UI_MTG(DWORD v);
    BOOL SetAispeechenhanceRegistrationMTG(DWORD v);
    BOOL SetAispeechenhanceModelNoMTG(DWORD v);
    BOOL SetAutoMuteMTG(DWORD v);
    BOOL SetBeamformingMTG(DWORD v);
    BOOL SetBeamforming_UI_MTG(DWORD v);
    BOOL SetKeyboardCancelMTG(DWORD v);
    BOOL SetAispeechenhanceWavFolderMTG(LPCWSTR text);
    BOOL SetAispeechenhanceWavMTG(LPCWSTR text);
    BOOL SetAispeechenhancePModelFolderMTG(LPCWSTR text);
    BOOL SetAispeechenhancePModelMTG(LPCWSTR text);
    BOOL SetDevMicMTG(LPCWSTR text);
    BOOL SetDevSpkMTG(LPCWSTR text);

    // --- Launched (meeting) mode, in the driver's numbering -------------------------------------
    BOOL SetLaunchedMTG(DWORD mode);
    BOOL SetLaunchedMTGOff(DWORD roomCorrection);
    BOOL SetLaunchedMTGOff2();

    DWORD LaunchedMode() const { return m_dwLaunchedMode; }
    DWORD Launched() const { return m_blaunched; }
    const WCHAR* DevicePath() const { return m_szDevicePath; }

private:
    enum class Via { Sync, Overlapped };

    BOOL GetDeviceInterfacePath(const GUID& interfaceClass);
    void Set_CM_Register_Notification();
    void ReleaseDeviceNotification();
    static void CALLBACK UnregisterNotificationWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work);

    // One request; FALSE when the handle is invalid or the request fails.
    BOOL Send(Via via, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned);
    BOOL Read32(Via via, DWORD code, DWORD* v);
    BOOL ReadText(Via via, DWORD code, LPWSTR text, DWORD cch, DWORD* pcbLength);
    BOOL Write32(DWORD code, DWORD v);
    BOOL WriteText(Via via, DWORD code, LPCWSTR text);

    WCHAR m_szDevicePath[kPathChars]{};
    std::atomic<HANDLE> m_hDriver;
    std::atomic<HANDLE> m_hDriverSync;
    OVERLAPPED m_Overlapped{};
    DWORD m_dwLaunchedMode = 0;
    DWORD m_blaunched = 0;
    std::atomic<HCMNOTIFICATION> m_hNotify{nullptr};

    // Guards the held request's outstanding state against its release from another thread.
    std::mutex m_heldLock;
    bool m_bHeldOutstanding = false;
};

namespace service_testing {
// Told, on the thread that ran it, of each device-notification unregistration.
extern void (*g_onNotificationUnregistered)(DWORD threadId);
}  // namespace service_testing
