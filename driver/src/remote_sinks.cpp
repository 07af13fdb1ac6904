// The event sinks of the remote-control services: the request pattern on the driver's own
// device, the NET records for the media player, the player check, the preset accumulation and
// the browse.
#include "remote_sinks.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "browse.h"
#include "common/device_interface.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "events.h"
#include "testing.h"
#include "win32/fault.h"
#include "trace.h"
#include "win32/setupapi.h"
#include "win32/wstring.h"

// Borrowed pointers for typed access; g_slots holds the references. Null until CreateRemoteSinks
// has run and again after ReleaseRemoteSinks.
CComObject<SyRemoteSinkSample>* sink = nullptr;
CComObject<SSOControlSinkSample>* sink2 = nullptr;
CComObject<PlayControlSinkSample>* sink3 = nullptr;
CComObject<ContentDirectorySinkSample>* sink4 = nullptr;
CComObject<AVTransportSinkSample>* sink5 = nullptr;

namespace {

constexpr DWORD kBrowseWaitMs = 5000;
constexpr auto kCloseWait = std::chrono::seconds(10);  // how long an Exit waits for a running handler

// The slots keep one reference to their sink; storing a new sink releases the one held, and the
// module's unload releases the last.
struct SinkSlots {
    CComPtr<IUnknown> held[5];
} g_slots;

// CreateInstance yields a CComObject with a reference count of zero, so `hold` takes the first
// reference and the slot the one that lasts. The typed pointer is switched before the old sink is
// released, so it does not point to a freed one.
template <class T>
bool CreateInto(int index, CComObject<T>*& typed) {
    CComObject<T>* created = nullptr;
    if (FAILED(CComObject<T>::CreateInstance(&created)) || !created) return false;
    CComPtr<IUnknown> hold(created->GetUnknown());
    typed = created;
    g_slots.held[index] = hold;  // releases the sink the slot held
    return true;
}

// A NET record: a zero-filled payload of the record's size, built by `fill`.
class NetRecord {
public:
    NetRecord(const char* handler, std::size_t size) : handler_(handler), payload_(UserWdfRequestRetrieveOutputBuffer(size)), size_(size) {}
    explicit operator bool() const { return payload_ != nullptr; }
    // Offsets are in bytes and are not checked here: offset + 4 must lie within the size given to
    // the constructor. memcpy allows any alignment.
    void word(std::size_t offset, DWORD value) { std::memcpy(payload_.get() + offset, &value, 4); }
    // The text, cut so that the field of `chars` characters ends with a terminator.
    void text(std::size_t offset, std::size_t chars, BSTR value) {
        // A field of 64 characters takes at most 63; the zero fill of the payload supplies the
        // terminator and clears the rest. A null text leaves the field empty.
        const std::size_t n = value ? std::min<std::size_t>(SysStringLen(value), chars - 1) : 0;
        if (n) std::memcpy(payload_.get() + offset, value, n * sizeof(WCHAR));
    }
    // Queues the record; the held NET request (or SERVICE request) receives the oldest record.
    HRESULT Queue(EventSlot slot = EventSlot::Net) {
        if (!payload_) {
            Trace("!!![%s] Do nothing because [pOutputBuff == NULL].", handler_);
            return E_FAIL;
        }
        return QueueEventRecord(slot, {payload_.get(), size_}) ? S_OK : E_FAIL;
    }

private:
    const char* handler_;
    std::unique_ptr<BYTE[]> payload_;
    std::size_t size_;
};

HRESULT QueueCommandRecord(const char* handler, DWORD command, EventSlot slot) {
    NetRecord record(handler, 4);
    if (record) record.word(0, command);
    return record.Queue(slot);
}

// Unknown means that the process list could not be read. The handlers then act anyway: the pairing
// request, the on command and the off command are all queued in that case.
enum class Player { Running, NotRunning, Unknown };

// Whether the media player runs in the active console session.
Player CheckPlayer() {
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return Player::Unknown;
    const DWORD console = WTSGetActiveConsoleSessionId();
    bool found = false;
    // Stops at the first match. The session test keeps a player in another user's session from
    // counting, and the name is tested for null before it is compared without regard to case.
    for (DWORD i = 0; i < count && !found; ++i)
        found = info[i].SessionId == console && info[i].pProcessName &&
                _wcsicmp(info[i].pProcessName, u"MarlowVelPlayer.exe") == 0;
    WTSFreeMemory(info);
    return found ? Player::Running : Player::NotRunning;
}

// Traces the entry on construction and the exit on destruction, so every return path of a handler
// is covered. Keeps only the pointer to the name, which must outlive it.
struct HandlerTrace {
    explicit HandlerTrace(const char* name) : name_(name) { Trace("!!![%s] Called.", name_); }
    ~HandlerTrace() { Trace("!!![%s] Completed.", name_); }
    const char* name_;
};

// N is deduced from the braced list, so sizeof gives the exact payload: {Device, Val} sends 8
// bytes, Device at offset 0 and Val at offset 4.
template <std::size_t N>
HRESULT WordsRequest(SyRemoteSinkSample* s, const char* name, DWORD code, const DWORD (&words)[N]) {
    return s->Request(name, code, words, sizeof words);
}

}  // namespace

// --- The control device -----------------------------------------------------------------------------

// One request on the handles: counted while it runs; the handles as they were when it began.
class ControlDevice::Use {
public:
    // Copies the handles and counts itself in one locked step, so the request can then run without
    // the lock while Close still sees it.
    explicit Use(ControlDevice& device) : device_(device) {
        std::lock_guard guard(device_.lock_);
        ++device_.running_;
        overlapped = device_.overlapped;
        sync = device_.sync;
    }
    ~Use() {
        {
            std::lock_guard guard(device_.lock_);
            --device_.running_;
        }
        device_.idle_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    HANDLE overlapped = nullptr;
    HANDLE sync = nullptr;

private:
    ControlDevice& device_;
};

// Takes the first present interface of the driver's own class. True means that the interface was
// found; a handle that could not be opened is null.
bool ControlDevice::Open() {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_MSY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    bool found = false;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_MSY, 0, &itf)) {
        DWORD size = 0;
        // The first call only asks for the size and is expected to fail; if it leaves size 0, the
        // buffer still holds the fixed structure.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr);
        std::vector<BYTE> buffer(std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // Must be the size of the fixed structure, not of the buffer, or the call below is
        // rejected.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, static_cast<DWORD>(buffer.size()), nullptr, nullptr)) {
            wcsncpy_s(path, MAX_PATH, detail->DevicePath, MAX_PATH - 1);
            found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!found) return false;
    std::lock_guard guard(lock_);
    // Two handles on one path: Send needs the overlapped one, while SendSync passes no OVERLAPPED
    // and needs the plain one.
    overlapped = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    sync = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (overlapped == INVALID_HANDLE_VALUE) overlapped = nullptr;
    if (sync == INVALID_HANDLE_VALUE) sync = nullptr;
    return true;
}

void ControlDevice::Close() {
    std::unique_lock guard(lock_);
    // wait_for gives up the lock while it waits, so that a finishing Use can count down. After 10
    // seconds with a request still running the handles are left open, since closing them would
    // pull them from under it. A handler calling Close while its own Use is alive would wait the
    // full time.
    if (!idle_.wait_for(guard, kCloseWait, [this] { return running_ == 0; })) {
        Trace("ControlDevice: a handler is still running; the handles stay open.");
        return;
    }
    if (overlapped) CloseHandle(overlapped);
    if (sync) CloseHandle(sync);
    overlapped = sync = nullptr;
}

bool ControlDevice::Send(const char* name, DWORD code, const void* in, DWORD in_size) {
    const Use use(*this);
    // One event per call, so that concurrent requests cannot take each other's completion.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        Trace("!!![%s] Failed to create event.", name);
        return false;
    }
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD bytes = 0;
    bool ok;
    if (DeviceIoControl(use.overlapped, code, const_cast<void*>(in), in_size, nullptr, 0, nullptr, &ov)) {
        Trace("!!![%s] Notify error: unexpected DeviceIoControl error %x.", name, 0u);
        ok = GetOverlappedResult(use.overlapped, &ov, &bytes, TRUE) != FALSE;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        Trace("!!![%s] ERROR_IO_PENDING.", name);
        // TRUE waits without a limit. Returning earlier would leave the system writing to ov, a
        // local of this function, and signaling a closed event.
        ok = GetOverlappedResult(use.overlapped, &ov, &bytes, TRUE) != FALSE;
    } else {
        Trace("!!![%s] Notify error: unexpected DeviceIoControl error %x.", name, static_cast<unsigned>(GetLastError()));
        ok = false;
    }
    CloseHandle(event);
    return ok;
}

bool ControlDevice::SendSync(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    const Use use(*this);
    DWORD bytes = 0;
    if (DeviceIoControl(use.sync, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr)) return true;
    // After a failure the caller finds zeros instead of partial data; EvtGetSSOSettingString then
    // pushes an empty string.
    if (out) std::memset(out, 0, out_size);
    return false;
}

// --- Creation and advising --------------------------------------------------------------------------

void driver_testing::ReleaseRemoteSinks() {
    for (auto& held : g_slots.held) held.Release();
    sink = nullptr;
    sink2 = nullptr;
    sink3 = nullptr;
    sink4 = nullptr;
    sink5 = nullptr;
}

// Stops at the first failure, leaving the sinks created so far in their slots. The indexes must
// match the service table's order, as AdviseRemoteSink uses the same numbers.
bool CreateRemoteSinks() {
    return CreateInto(0, sink) && CreateInto(1, sink2) && CreateInto(2, sink3) && CreateInto(3, sink4) &&
           CreateInto(4, sink5);
}

HRESULT AdviseRemoteSink(int index) {
    if (auto e = win32::fault::check("DispEventAdvise")) return static_cast<HRESULT>(*e);
    // The sinks are not tested for null, so CreateRemoteSinks must have succeeded before.
    switch (index) {
        case 0: return sink->DispEventAdvise(pSyService);
        case 1: return sink2->DispEventAdvise(pSSOService);
        case 2: return sink3->DispEventAdvise(pPlyService);
        case 3: return sink4->DispEventAdvise(pCDSService);
        case 4: return sink5->DispEventAdvise(pAVTService);
    }
    return E_INVALIDARG;
}

// Sinks may be null here: UPnPInit can fail after some services are in their slots but before its
// first CreateRemoteSinks, and its clean-up comes through this function.
void UnadviseRemoteSink(int index) {
    switch (index) {
        case 0: if (sink) sink->DispEventUnadvise(pSyService); break;
        case 1: if (sink2) sink2->DispEventUnadvise(pSSOService); break;
        case 2: if (sink3) sink3->DispEventUnadvise(pPlyService); break;
        case 3: if (sink4) sink4->DispEventUnadvise(pCDSService); break;
        case 4: if (sink5) sink5->DispEventUnadvise(pAVTService); break;
    }
}

// --- The effect-settings sink -------------------------------------------------------------------------

HRESULT SyRemoteSinkSample::Request(const char* name, DWORD code, const void* in, DWORD in_size) {
    if (!m_hDriver) {
        Trace("!!![%s] Do nothing because [m_hDriver == NULL].", name);
        return E_FAIL;
    }
    if (m_device.Send(name, code, in, in_size)) return S_OK;
    // The control point was told the change happened: show it the driver's values again.
    SetAllInt();
    return E_FAIL;
}

// Only traced; nothing goes to the driver and no monitor event is pushed.
HRESULT SyRemoteSinkSample::EvtSy_Device(IDispatch*, ULONG Device) {
    HandlerTrace t("EvtSy_Device");
    Trace("!!![EvtSy_Device] Device = %u.", Device);
    return S_OK;
}

// Pattern of the handlers built on WordsRequest: trace, push the monitor event, then send the
// arguments as consecutive DWORDs in parameter order. The outcome becomes the handler's HRESULT,
// so a refused change reaches the caller as E_FAIL.
HRESULT SyRemoteSinkSample::EvtSy_Mode(IDispatch*, ULONG Device, ULONG Val) {
    HandlerTrace t("EvtSy_Mode");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSy_Mode", IOCTL_MSY_SY_MODE, {Device, Val});
}

HRESULT SyRemoteSinkSample::EvtSy_HP_Sel(IDispatch*, ULONG Val) {
    HandlerTrace t("EvtSy_HP_Sel");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSy_HP_Sel", IOCTL_MSY_SY_HP_SEL, {Val});
}

HRESULT SyRemoteSinkSample::EvtSy_ISP_Mode(IDispatch*, ULONG Val) {
    HandlerTrace t("EvtSy_ISP_Mode");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSy_ISP_Mode", IOCTL_MSY_SY_ISP_MODE, {Val});
}

HRESULT SyRemoteSinkSample::EvtSy_Level(IDispatch*, ULONG Device, ULONG Mode, ULONG Param, ULONG Val) {
    HandlerTrace t("EvtSy_Level");
    PushMonitorOnEvent();
    return WordsRequest(this, "MSY_SY_LEVEL", IOCTL_MSY_SY_LEVEL, {Device, Mode, Param, Val});
}

HRESULT SyRemoteSinkSample::EvtSy_Power(IDispatch*, ULONG Device, ULONG Val) {
    HandlerTrace t("EvtSy_Power");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSy_Power", IOCTL_MSY_SY_POWER, {Device, Val});
}

HRESULT SyRemoteSinkSample::EvtSy_HPType(IDispatch*, ULONG Val) {
    HandlerTrace t("EvtSy_HPType");
    PushMonitorOnEvent();
    return WordsRequest(this, "MSY_SY_HP_TYPE", IOCTL_MSY_SY_HP_TYPE, {Val});
}

HRESULT SyRemoteSinkSample::EvtSy_ISP_Level(IDispatch*, ULONG ISPMode, ULONG Param, ULONG Val) {
    HandlerTrace t("EvtSy_ISP_Level");
    PushMonitorOnEvent();
    return WordsRequest(this, "MSY_SY_ISP_LEVEL", IOCTL_MSY_SY_ISP_LEVEL, {ISPMode, Param, Val});
}

HRESULT SyRemoteSinkSample::EvtResetSP(IDispatch*, ULONG Mode) {
    HandlerTrace t("EvtResetSP");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtResetSP", IOCTL_MSY_RESET_SP, {Mode});
}

HRESULT SyRemoteSinkSample::EvtResetHP(IDispatch*, ULONG Mode, ULONG Type) {
    HandlerTrace t("EvtResetHP");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtResetHP", IOCTL_MSY_RESET_HP, {Mode, Type});
}

HRESULT SyRemoteSinkSample::EvtResetISP(IDispatch*, ULONG Mode) {
    HandlerTrace t("EvtResetISP");
    PushMonitorOnEvent();
    return WordsRequest(this, "MSY_RESET_ISP", IOCTL_MSY_RESET_ISP, {Mode});
}

HRESULT SyRemoteSinkSample::OnSetAllSSO9(IDispatch*, ULONG, ULONG, ULONG, ULONG, BSTR SettingString, FLOAT B0LFreq,
                                         FLOAT B0LGain) {
    // Only entries 0 and 1 arrive in this call; the other 63 of the 65 values are sent as
    // m_fAllSSO holds them, so they must be stored before this event.
    m_fAllSSO[0] = B0LFreq;
    m_fAllSSO[1] = B0LGain;
    CComBSTR copy(SettingString ? SettingString : u"");
    if (!copy.m_str) return E_OUTOFMEMORY;
    return EvtSetAllSSO(copy, m_fAllSSO);
}

// `values` must point to 65 floats, as all of them are copied whatever the caller filled.
HRESULT SyRemoteSinkSample::EvtSetAllSSO(BSTR SettingString, const float* values) {
    HandlerTrace t("EvtSetAllSSO");
    PushMonitorOnEvent();
    constexpr std::size_t kNameChars = 66;
    // 65 floats take bytes 0 to 259 and the name the 132 bytes after them, 392 in all. The name is
    // cut to 65 characters, so the last character of its field stays zero.
    BYTE record[65 * 4 + kNameChars * 2] = {};
    std::memcpy(record, values, 65 * 4);
    const std::size_t n = std::min<std::size_t>(SettingString ? SysStringLen(SettingString) : 0, kNameChars - 1);
    if (n) std::memcpy(record + 65 * 4, SettingString, n * sizeof(WCHAR));
    return Request("EvtSetAllSSO", IOCTL_MSY_SY_SET_ALL_SSO, record, sizeof record);
}

HRESULT SyRemoteSinkSample::EvtSetSSOConfig(IDispatch*, FLOAT PEQGain, FLOAT LevTh, FLOAT ReleaseTime,
                                            FLOAT PreAttackTime, FLOAT LPF, FLOAT Delay, FLOAT PEQLev, FLOAT DEQLev) {
    HandlerTrace t("EvtSetSSOConfig");
    PushMonitorOnEvent();
    const FLOAT values[] = {PEQGain, LevTh, ReleaseTime, PreAttackTime, LPF, Delay, PEQLev, DEQLev};
    return Request("EvtSetSSOConfig", IOCTL_MSY_SY_SET_SSO_CONFG, values, sizeof values);
}

// The text is not returned through the BSTR* parameter but pushed to the service with
// SetSSOSettingStringInt.
HRESULT SyRemoteSinkSample::EvtGetSSOSettingString(IDispatch*, ULONG No, BSTR*) {
    HandlerTrace t("EvtGetSSOSettingString");
    PushMonitorOnEvent();
    if (!m_hDriver) {
        Trace("!!![EvtGetSSOSettingString] Do nothing because [m_hDriver == NULL].");
        return E_FAIL;
    }
    WCHAR name[65 + 1] = {};
    // Asks for 65 characters into a buffer of 66, so the last one stays zero and the name is
    // terminated even if the driver fills all 65.
    m_device.SendSync(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, &No, sizeof No, name, 65 * sizeof(WCHAR));
    CComBSTR text(name);
    if (!text.m_str) {
        Trace("!!![EvtGetSSOSettingString] failed(E_OUTOFMEMORY).");
        return E_OUTOFMEMORY;
    }
    // Without the service the push is skipped and the request still succeeds.
    if (auto sy = RemoteService(pSyService)) sy->SetSSOSettingStringInt(text);
    return S_OK;
}

HRESULT SyRemoteSinkSample::EvtDeleteSSOSetting(IDispatch*, ULONG No) {
    HandlerTrace t("EvtDeleteSSOSetting");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtDeleteSSOSetting", IOCTL_MSY_SY_DELETE_SSO_SETTING, {No});
}

HRESULT SyRemoteSinkSample::EvtSetSSOSettingNo(IDispatch*, ULONG No) {
    HandlerTrace t("EvtSetSSOSettingNo");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSetSSOSettingNo", IOCTL_MSY_SY_SET_SSO_SETTING_NO, {No});
}

HRESULT SyRemoteSinkSample::EvtSetSSOPower(IDispatch*, ULONG Power) {
    HandlerTrace t("EvtSetSSOPower");
    PushMonitorOnEvent();
    return WordsRequest(this, "EvtSetSSOPower", IOCTL_MSY_SY_SET_DEQ_EFFECT, {Power});
}

HRESULT SyRemoteSinkSample::EvtRequestSyPairing(IDispatch*, BSTR DeviceID, BSTR DeviceName) {
    HandlerTrace t("EvtRequestSyPairing");
    PushMonitorOnEvent();
    if (!m_hDriver) {
        Trace("!!![EvtRequestSyPairing] Do nothing because [m_hDriver == NULL].");
        return E_FAIL;
    }
    // With no player running the request ends with S_OK and queues nothing. When the check itself
    // fails, the record is still queued but PLYCTRL_SetPlayerInt is not called.
    const Player player = CheckPlayer();
    if (player == Player::NotRunning) {
        Trace("!!![EvtRequestSyPairing] VelPlayer: OFF");
        return S_OK;
    }
    if (player == Player::Running) {
        if (auto ply = RemoteService(pPlyService)) ply->PLYCTRL_SetPlayerInt(1);
        Trace("!!![EvtRequestSyPairing] VelPlayer: ON");
    }
    Trace("!!![EvtRequestSyPairing] Pairing.");
    // 1044 bytes: the command at 0, then two fields of 260 characters (520 bytes each) at 4 and
    // 524.
    NetRecord record("EvtRequestSyPairing", 1044);
    if (record) {
        record.word(0, MSYNET_CMD_PAIRING);
        record.text(4, 260, DeviceID);
        record.text(524, 260, DeviceName);
    }
    return record.Queue();
}

// --- The play-control sink ------------------------------------------------------------------------------

HRESULT PlayControlSinkSample::EvtPLYCTRL_Mute(IDispatch*, ULONG Mute) {
    HandlerTrace t("EvtPLYCTRL_Mute");
    PushMonitorOnEvent();
    SetEndpointMute(Mute != 0);
    return S_OK;
}

HRESULT PlayControlSinkSample::EvtPLYCTRL_Volume(IDispatch*, ULONG Volume) {
    HandlerTrace t("EvtPLYCTRL_Volume");
    PushMonitorOnEvent();
    // Values above 100 are cut to 100. Volume 0 also mutes, and any other value unmutes, so a
    // volume change ends an earlier mute.
    const DWORD v = std::min<ULONG>(Volume, 100);
    SetEndpointVolume(v);
    SetEndpointMute(v == 0);
    return S_OK;
}

// The temporary lives until the end of the full expression, so both trace lines appear before the
// handler returns S_OK; these five requests do nothing else.
HRESULT PlayControlSinkSample::EvtPLYCTRL_Play(IDispatch*) { return HandlerTrace("EvtPLYCTRL_Play"), S_OK; }
HRESULT PlayControlSinkSample::EvtPLYCTRL_Stop(IDispatch*) { return HandlerTrace("EvtPLYCTRL_Stop"), S_OK; }
HRESULT PlayControlSinkSample::EvtPLYCTRL_Pause(IDispatch*) { return HandlerTrace("EvtPLYCTRL_Pause"), S_OK; }
HRESULT PlayControlSinkSample::EvtPLYCTRL_Next(IDispatch*) { return HandlerTrace("EvtPLYCTRL_Next"), S_OK; }
HRESULT PlayControlSinkSample::EvtPLYCTRL_Prev(IDispatch*) { return HandlerTrace("EvtPLYCTRL_Prev"), S_OK; }

// A running player needs no command. Otherwise, also when the check fails, the record goes to the
// SERVICE slot, not to the NET slot that the off command uses.
HRESULT PlayControlSinkSample::EvtPLYCTRL_PlayerIsOn(IDispatch*) {
    HandlerTrace t("EvtPLYCTRL_PlayerIsOn");
    PushMonitorOnEvent();
    if (CheckPlayer() == Player::Running) return S_OK;
    return QueueCommandRecord("EvtPLYCTRL_PlayerIsOn", MSYPLAY_CMD_PLAYER_ON, EventSlot::Service);
}

HRESULT PlayControlSinkSample::EvtPLYCTRL_PlayerIsOff(IDispatch*) {
    HandlerTrace t("EvtPLYCTRL_PlayerIsOff");
    PushMonitorOnEvent();
    if (CheckPlayer() == Player::NotRunning) return S_OK;
    return QueueCommandRecord("EvtPLYCTRL_PlayerIsOff", MSYNET_CMD_PLAYER_OFF, EventSlot::Net);
}

void PlayControlSinkSample::PlayControlSinkSample_Exit() { Trace("!!![PlayControlSinkSample_Exit] Called."); }

// --- The content-directory sink ----------------------------------------------------------------------

ContentDirectorySinkSample::ContentDirectorySinkSample() {
    // Runs while CreateRemoteSinks builds the sink; UPnPInit has filled the slot by then. With no
    // service the initial values are skipped.
    if (auto cds = RemoteService(pCDSService)) {
        cds->MsyCDS_SetSystemUpdateIDInt(0);
        cds->MsyCDS_SetCurrentSortCriteriaInt(CComBSTR(u"dc:title+"));
    }
}

HRESULT ContentDirectorySinkSample::EvtMsyCDS_Browse(IDispatch*, BSTR ObjectID, BSTR, BSTR Filter,
                                                     LONG StartingIndex, LONG RequestedCount, BSTR SortCriteria,
                                                     BSTR RequestIdentity) {
    HandlerTrace t("EvtMsyCDS_Browse");
    PushMonitorOnEvent();
    const std::u16string_view identity(RequestIdentity ? RequestIdentity : u"",
                                       RequestIdentity ? SysStringLen(RequestIdentity) : 0);
    // The wait is set up before the record is queued; an answer arriving right after the queueing
    // would otherwise find nothing to signal.
    HANDLE wait = BeginBrowseWait(identity);
    if (!wait) {
        Trace("!!![EvtMsyCDS_Browse] CreateEvent Failed.");
        return E_FAIL;
    }
    // 532 bytes: words at 0, 132, 264 and 268, texts of 64 characters (128 bytes) at 4, 136 and
    // 272, and the identity of 66 characters at 400.
    NetRecord record("EvtMsyCDS_Browse", 532);
    if (record) {
        record.word(0, MSYNET_CMD_CDS_BROWSE);
        record.text(4, 64, ObjectID);
        record.word(132, 0);
        record.text(136, 64, Filter);
        record.word(264, static_cast<DWORD>(StartingIndex));
        record.word(268, static_cast<DWORD>(RequestedCount));
        record.text(272, 64, SortCriteria);
        record.text(400, 66, RequestIdentity);
    }
    if (FAILED(record.Queue())) {
        // Every path after a successful BeginBrowseWait must end the wait, this one included.
        EndBrowseWait(identity);
        return E_FAIL;
    }
    // Blocks the handler for up to five seconds. S_OK means only that the wait was signaled; a
    // timeout or failed wait gives E_ABORT.
    const DWORD waited = WaitForSingleObject(wait, kBrowseWaitMs);
    EndBrowseWait(identity);
    if (waited != WAIT_OBJECT_0) {
        Trace("!!![EvtMsyCDS_Browse] WaitForSingleObject Timeout. event=%d", static_cast<int>(waited));
        return E_ABORT;
    }
    return S_OK;
}

// --- The AV-transport sink -----------------------------------------------------------------------------

AVTransportSinkSample::AVTransportSinkSample() {
    // Like the content-directory sink, pushes its starting values while being created and skips
    // them without a service; one reference covers all seven calls.
    if (auto avt = RemoteService(pAVTService)) {
        avt->MsyAVT_SetTransportStateInt(4);
        avt->MsyAVT_SetTransportStatusInt(0);
        avt->MsyAVT_SetCurrentPlayModeInt(0);
        avt->MsyAVT_SetCurrentTrackInt(1);
        avt->MsyAVT_SetCurrentTrackDurationInt(0, 0, 0);
        avt->MsyAVT_SetCurrentTrackURIInt(CComBSTR(u"Invalid"));
        avt->MsyAVT_SetAbsoluteTimePositionInt(0, 0, 0);
    }
}

namespace {
// Traces, pushes the monitor event and queues 8 bytes, the command at 0 and the instance at 4.
// S_OK says that the record was queued, not that the player obeyed.
HRESULT InstanceRecord(const char* handler, DWORD command, ULONG instance) {
    HandlerTrace t(handler);
    PushMonitorOnEvent();
    NetRecord record(handler, 8);
    if (record) {
        record.word(0, command);
        record.word(4, instance);
    }
    return record.Queue();
}
// Same as InstanceRecord with a third word at offset 8: the play mode for SetPlayMode, the speed
// for Play.
HRESULT InstanceValueRecord(const char* handler, DWORD command, ULONG instance, ULONG value) {
    HandlerTrace t(handler);
    PushMonitorOnEvent();
    NetRecord record(handler, 12);
    if (record) {
        record.word(0, command);
        record.word(4, instance);
        record.word(8, value);
    }
    return record.Queue();
}
}  // namespace

HRESULT AVTransportSinkSample::EvtMsyAVT_SetAVTransportURI(IDispatch*, ULONG InstanceID, BSTR CurrentURI,
                                                           BSTR CurrentURIMetaData) {
    HandlerTrace t("EvtMsyAVT_SetAVTransportURI");
    PushMonitorOnEvent();
    // 4136 bytes: two words, the URI of 2000 characters (4000 bytes) at 8, and the metadata of 64
    // characters at 4008. A URI longer than 1999 characters is cut without an error.
    NetRecord record("EvtMsyAVT_SetAVTransportURI", 4136);
    if (record) {
        record.word(0, MSYNET_CMD_AVT_SET_URI);
        record.word(4, InstanceID);
        record.text(8, 2000, CurrentURI);
        record.text(4008, 64, CurrentURIMetaData);
    }
    return record.Queue();
}

HRESULT AVTransportSinkSample::EvtMsyAVT_SetPlayMode(IDispatch*, ULONG InstanceID, ULONG PlayMode) {
    return InstanceValueRecord("EvtMsyAVT_SetPlayMode", MSYNET_CMD_AVT_SET_PLAY_MODE, InstanceID, PlayMode);
}
HRESULT AVTransportSinkSample::EvtMsyAVT_Stop(IDispatch*, ULONG InstanceID) {
    return InstanceRecord("EvtMsyAVT_Stop", MSYNET_CMD_AVT_STOP, InstanceID);
}
HRESULT AVTransportSinkSample::EvtMsyAVT_Play(IDispatch*, ULONG InstanceID, ULONG Speed) {
    return InstanceValueRecord("EvtMsyAVT_Play", MSYNET_CMD_AVT_PLAY, InstanceID, Speed);
}
HRESULT AVTransportSinkSample::EvtMsyAVT_Pause(IDispatch*, ULONG InstanceID) {
    return InstanceRecord("EvtMsyAVT_Pause", MSYNET_CMD_AVT_PAUSE, InstanceID);
}
HRESULT AVTransportSinkSample::EvtMsyAVT_Next(IDispatch*, ULONG InstanceID) {
    return InstanceRecord("EvtMsyAVT_Next", MSYNET_CMD_AVT_NEXT, InstanceID);
}
HRESULT AVTransportSinkSample::EvtMsyAVT_Previous(IDispatch*, ULONG InstanceID) {
    return InstanceRecord("EvtMsyAVT_Previous", MSYNET_CMD_AVT_PREVIOUS, InstanceID);
}
