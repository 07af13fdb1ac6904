// The event sinks of the remote-control services. Each sink receives one service's COM events
// and turns them into driver work: a control request on the driver's own device, a NET event
// record for the media player, the default render endpoint's volume or mute, or the test tone.
// Nearly every event first queues SERVICE command 3 (wake the display).
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "remote.h"

using namespace ATL;

// At most this many render endpoints get volume callbacks.
inline constexpr DWORD kMaxVolumeCallbacks = 8;

class CCallbackVolume;
class CNotificationClient;

// The driver's own control device as a sink opens it: an overlapped and a synchronous handle.
// Requests on the handles are counted while they run, and Close waits (a bounded time) until
// none runs, so a handler still running during an Exit never uses a closed handle.
struct ControlDevice {
    HANDLE overlapped = nullptr;
    HANDLE sync = nullptr;
    WCHAR path[MAX_PATH] = {};

    // Finds the first present control-device interface and opens it twice; false when none.
    bool Open();
    void Close();
    // A request with an event in its overlapped structure, waited for; the request's result.
    // `name` goes into the traces.
    bool Send(const char* name, DWORD code, const void* in, DWORD in_size);
    // A synchronous request; a failed one leaves `out` zeroed.
    bool SendSync(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size);

private:
    class Use;
    // Guards the handles and the count of running requests. (A timed exclusive lock on a
    // shared mutex would do the same, but the thread sanitizer cannot see that lock taken.)
    std::mutex lock_;
    std::condition_variable idle_;
    int running_ = 0;
};

// --- The effect-settings sink, owner of the notification thread -------------------------------------

class ATL_NO_VTABLE SyRemoteSinkSample
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<1, SyRemoteSinkSample, &DIID__ISyRemoteServiceEvents, &LIBID_SyRemoteLib, 1, 0> {
public:
    SyRemoteSinkSample();
    virtual ~SyRemoteSinkSample();

    BEGIN_SINK_MAP(SyRemoteSinkSample)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_DEVICE, EvtSy_Device)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_MODE, EvtSy_Mode)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_HP_SEL, EvtSy_HP_Sel)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_ISP_MODE, EvtSy_ISP_Mode)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_LEVEL, EvtSy_Level)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_POWER, EvtSy_Power)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_HP_TYPE, EvtSy_HPType)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_ISP_LEVEL, EvtSy_ISP_Level)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_RESETSP, EvtResetSP)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_RESETHP, EvtResetHP)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_RESETISP, EvtResetISP)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO0, OnSetAllSSO<0>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO1, OnSetAllSSO<1>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO2, OnSetAllSSO<2>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO3, OnSetAllSSO<3>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO4, OnSetAllSSO<4>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO5, OnSetAllSSO<5>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO6, OnSetAllSSO<6>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO7, OnSetAllSSO<7>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO8, OnSetAllSSO<8>)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO9, OnSetAllSSO9)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETSSOCONFIG, EvtSetSSOConfig)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_DELETE_SSO_SETTING, EvtDeleteSSOSetting)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_GET_SSO_SETTING_STRING, EvtGetSSOSettingString)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SET_SSO_SETTING_NO, EvtSetSSOSettingNo)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SET_SSOPOWER, EvtSetSSOPower)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_REQUEST_PAIRING, EvtRequestSyPairing)
    END_SINK_MAP()

    virtual HRESULT EvtSy_Device(IDispatch* pService, ULONG Device);
    virtual HRESULT EvtSy_Mode(IDispatch* pService, ULONG Device, ULONG Val);
    virtual HRESULT EvtSy_HP_Sel(IDispatch* pService, ULONG Val);
    virtual HRESULT EvtSy_ISP_Mode(IDispatch* pService, ULONG Val);
    virtual HRESULT EvtSy_Level(IDispatch* pService, ULONG Device, ULONG Mode, ULONG Param, ULONG Val);
    virtual HRESULT EvtSy_Power(IDispatch* pService, ULONG Device, ULONG Val);
    virtual HRESULT EvtSy_HPType(IDispatch* pService, ULONG Val);
    virtual HRESULT EvtSy_ISP_Level(IDispatch* pService, ULONG ISPMode, ULONG Param, ULONG Val);
    virtual HRESULT EvtResetSP(IDispatch* pService, ULONG Mode);
    virtual HRESULT EvtResetHP(IDispatch* pService, ULONG Mode, ULONG Type);
    virtual HRESULT EvtResetISP(IDispatch* pService, ULONG Mode);
    virtual HRESULT EvtSetAllSSO(BSTR SettingString, const float* values);
    virtual HRESULT EvtSetSSOConfig(IDispatch* pService, FLOAT PEQGain, FLOAT LevTh, FLOAT ReleaseTime,
                                    FLOAT PreAttackTime, FLOAT LPF, FLOAT Delay, FLOAT PEQLev, FLOAT DEQLev);
    virtual HRESULT EvtGetSSOSettingString(IDispatch* pService, ULONG No, BSTR* SettingString);
    virtual HRESULT EvtDeleteSSOSetting(IDispatch* pService, ULONG No);
    virtual HRESULT EvtSetSSOSettingNo(IDispatch* pService, ULONG No);
    virtual HRESULT EvtSetSSOPower(IDispatch* pService, ULONG Power);
    virtual HRESULT EvtRequestSyPairing(IDispatch* pService, BSTR DeviceID, BSTR DeviceName);

    // Event k of one SetAllSSO action (0 to 8): seven floats from index 58 - 7k on.
    template <int K>
    HRESULT OnSetAllSSO(IDispatch*, FLOAT a, FLOAT b, FLOAT c, FLOAT d, FLOAT e, FLOAT f, FLOAT g) {
        static_assert(K >= 0 && K <= 8);
        const FLOAT values[] = {a, b, c, d, e, f, g};
        for (int i = 0; i < 7; ++i) m_fAllSSO[58 - 7 * K + i] = values[i];
        return S_OK;
    }
    HRESULT OnSetAllSSO9(IDispatch* pService, ULONG DUMMY1, ULONG DUMMY2, ULONG DUMMY3, ULONG DUMMY4,
                         BSTR SettingString, FLOAT B0LFreq, FLOAT B0LGain);

    // The notification thread's work (its own file).
    static DWORD WINAPI NotificationThread(LPVOID sink);
    void SetAllInt();
    void GetSSOCount();
    void PushSSOParameters();
    void PushVolume();
    void RegisterEndpointCallbacks();
    void ReleaseEndpointCallbacks();
    void OpenWatchedKey(const char* who);

    void SyRemoteSinkSample_Exit();

    // A request of the request pattern with the input words; E_FAIL before the device is open
    // and when the request fails (the state variables then get the driver's values again).
    HRESULT Request(const char* name, DWORD code, const void* in, DWORD in_size);

    float m_fAllSSO[65] = {};
    std::atomic<DWORD> m_hDriver{0};
    ControlDevice m_device;
    HKEY m_hFxUserKey = nullptr;
    HANDLE m_hRegEvent = nullptr;
    HANDLE m_hNotifyThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
    HANDLE _hDefaultChange = nullptr;
    DWORD m_dwSSOCount = 0;

    // Endpoint state, owned by the notification thread.
    IMMDeviceEnumerator* m_pEnumerator = nullptr;
    IAudioEndpointVolume* m_pEndpointVolume = nullptr;
    IMMDeviceCollection* m_pCollection = nullptr;
    UINT m_dwDeviceCount = 0;
    IMMDevice* m_pDevice[kMaxVolumeCallbacks] = {};
    IAudioEndpointVolume* m_pVolume[kMaxVolumeCallbacks] = {};
    CCallbackVolume* m_pCallback[kMaxVolumeCallbacks] = {};
    CNotificationClient* m_pNotificationClient = nullptr;

    // The settings last pushed: the player's set (generation 8 or more with the player
    // launched) and the driver's own.
    struct Mirror {
        DWORD sp[17] = {};
        DWORD hp[18] = {};
        DWORD isp[6] = {};
    } m_mirror[2];
};

// --- The sound-preset measurement sink: the test tone -----------------------------------------------

class ATL_NO_VTABLE SSOControlSinkSample
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<2, SSOControlSinkSample, &DIID__ISSOControlServiceEvents, &LIBID_SyRemoteLib, 1, 0> {
public:
    SSOControlSinkSample();
    virtual ~SSOControlSinkSample();

    BEGIN_SINK_MAP(SSOControlSinkSample)
    SINK_ENTRY_EX(2, DIID__ISSOControlServiceEvents, DISPEVENTID_SSOCTRL_START_PROC, OnStartProc)
    SINK_ENTRY_EX(2, DIID__ISSOControlServiceEvents, DISPEVENTID_SSOCTRL_CANCEL_PROC, OnCancelProc)
    END_SINK_MAP()

    HRESULT OnStartProc(IDispatch* pService);
    HRESULT OnCancelProc(IDispatch*) { return EvtSSO_CancelProc(); }
    virtual HRESULT EvtSSO_StartProc(ISSOControlService* pService);
    virtual HRESULT EvtSSO_CancelProc();
    void SSOControlSinkSample_Exit();

    CRITICAL_SECTION m_csTone;
    DWORD m_allSP[17] = {};
    bool m_bDeviceOpen = false;
    ControlDevice m_device;
};

// --- The play-control sink ---------------------------------------------------------------------------

class ATL_NO_VTABLE PlayControlSinkSample
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<3, PlayControlSinkSample, &DIID__IPlayControlServiceEvents, &LIBID_SyRemoteLib, 1, 0> {
public:
    virtual ~PlayControlSinkSample() { PlayControlSinkSample_Exit(); }

    BEGIN_SINK_MAP(PlayControlSinkSample)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_MUTE, EvtPLYCTRL_Mute)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_VOLUME, EvtPLYCTRL_Volume)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_PLAY, EvtPLYCTRL_Play)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_STOP, EvtPLYCTRL_Stop)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_PAUSE, EvtPLYCTRL_Pause)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_NEXT, EvtPLYCTRL_Next)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_PREV, EvtPLYCTRL_Prev)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_PLAYERISON, EvtPLYCTRL_PlayerIsOn)
    SINK_ENTRY_EX(3, DIID__IPlayControlServiceEvents, DISPEVENTID_PLYCTRL_PLAYERISOFF, EvtPLYCTRL_PlayerIsOff)
    END_SINK_MAP()

    virtual HRESULT EvtPLYCTRL_Mute(IDispatch* pService, ULONG Mute);
    virtual HRESULT EvtPLYCTRL_Volume(IDispatch* pService, ULONG Volume);
    virtual HRESULT EvtPLYCTRL_Play(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_Stop(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_Pause(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_Next(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_Prev(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_PlayerIsOn(IDispatch* pService);
    virtual HRESULT EvtPLYCTRL_PlayerIsOff(IDispatch* pService);
    void PlayControlSinkSample_Exit();
};

// --- The content-directory sink: the browse ---------------------------------------------------------

class ATL_NO_VTABLE ContentDirectorySinkSample
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<4, ContentDirectorySinkSample, &DIID__IMsyContentDirectoryServiceEvents,
                            &LIBID_SyRemoteLib, 1, 0> {
public:
    ContentDirectorySinkSample();
    virtual ~ContentDirectorySinkSample() = default;

    BEGIN_SINK_MAP(ContentDirectorySinkSample)
    SINK_ENTRY_EX(4, DIID__IMsyContentDirectoryServiceEvents, DISPEVENTID_MSYCDS_BROWSE, EvtMsyCDS_Browse)
    END_SINK_MAP()

    virtual HRESULT EvtMsyCDS_Browse(IDispatch* pService, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                     LONG StartingIndex, LONG RequestedCount, BSTR SortCriteria,
                                     BSTR RequestIdentity);
};

// --- The AV-transport sink ---------------------------------------------------------------------------

class ATL_NO_VTABLE AVTransportSinkSample
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<5, AVTransportSinkSample, &DIID__IMsyAVTransportServiceEvents, &LIBID_SyRemoteLib, 1,
                            0> {
public:
    AVTransportSinkSample();
    virtual ~AVTransportSinkSample() = default;

    BEGIN_SINK_MAP(AVTransportSinkSample)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI,
                  EvtMsyAVT_SetAVTransportURI)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_SET_PLAY_MODE, EvtMsyAVT_SetPlayMode)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_STOP, EvtMsyAVT_Stop)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_PLAY, EvtMsyAVT_Play)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_PAUSE, EvtMsyAVT_Pause)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_NEXT, EvtMsyAVT_Next)
    SINK_ENTRY_EX(5, DIID__IMsyAVTransportServiceEvents, DISPEVENTID_MSYAVT_PREVIOUS, EvtMsyAVT_Previous)
    END_SINK_MAP()

    virtual HRESULT EvtMsyAVT_SetAVTransportURI(IDispatch* pService, ULONG InstanceID, BSTR CurrentURI,
                                                BSTR CurrentURIMetaData);
    virtual HRESULT EvtMsyAVT_SetPlayMode(IDispatch* pService, ULONG InstanceID, ULONG PlayMode);
    virtual HRESULT EvtMsyAVT_Stop(IDispatch* pService, ULONG InstanceID);
    virtual HRESULT EvtMsyAVT_Play(IDispatch* pService, ULONG InstanceID, ULONG Speed);
    virtual HRESULT EvtMsyAVT_Pause(IDispatch* pService, ULONG InstanceID);
    virtual HRESULT EvtMsyAVT_Next(IDispatch* pService, ULONG InstanceID);
    virtual HRESULT EvtMsyAVT_Previous(IDispatch* pService, ULONG InstanceID);
};

// The sinks as the registration holds them (null before the first registration).
extern CComObject<SyRemoteSinkSample>* sink;
extern CComObject<SSOControlSinkSample>* sink2;
extern CComObject<PlayControlSinkSample>* sink3;
extern CComObject<ContentDirectorySinkSample>* sink4;
extern CComObject<AVTransportSinkSample>* sink5;

// Creates the five sinks into their slots (each replacing and releasing the sink it held);
// false when one cannot be created.
bool CreateRemoteSinks();
// Advises sink `index` (0 to 4, the service table's order) on its service.
HRESULT AdviseRemoteSink(int index);
// Unadvises sink `index` from its service (which must still be set).
void UnadviseRemoteSink(int index);

// The test tone's endpoint operations on the default render endpoint of the console role.
HRESULT SetEndpointMute(BOOL mute);
HRESULT SetEndpointVolume(DWORD percent);
