/*
 * Runs the stream between the relay driver's virtual endpoint and a physical endpoint, on one
 * thread per object. The thread is a state machine: open the relay device, wait for a stream
 * format, prepare the physical endpoint, then call StreamOnce until it returns FALSE or an
 * endpoint change is pending, clean up and start over. The capture and render parts supply the
 * opening, the closing and the single step. Beside it, volume notifications mirror the mute state
 * between the two endpoints of a capture stream. m_bStop ends the thread between states, and the
 * stop event cuts a retry delay short.
 */
#include "soundry/audio/stream_interface.h"

#include "audio_util.h"

#include <avrt.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "soundry/audio/audio_trace.h"
#include "common/outside_devices.h"

using soundry_audio::Locked;
using soundry_audio::SafeRelease;

namespace {



// Stream paths are at most this many characters with their terminator, as the relay's
// interface paths are kept in MAX_PATH buffers.
constexpr DWORD kRelayPathChars = MAX_PATH;

// Runs `visit` for each active endpoint of the flow whose friendly name holds the relay's name.
// A failure to reach an endpoint, its store or its name ends the walk with that failure.
template <class Visit>
HRESULT ForEachRelayEndpoint(int flow, Visit visit) {
    // `visit` returns false to end the walk and gets hr by reference, so a failure it stores there
    // ends the loop too. No match leaves S_OK, so callers must test what they collected and not
    // just the result. The device is released after the visit: a visitor that keeps it needs
    // AddRef.
    IMMDeviceEnumerator* pEnumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&pEnumerator));
    if (FAILED(hr)) return hr;
    IMMDeviceCollection* pCollection = nullptr;
    hr = pEnumerator->EnumAudioEndpoints(static_cast<EDataFlow>(flow), DEVICE_STATE_ACTIVE, &pCollection);
    pEnumerator->Release();
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = pCollection->GetCount(&count);
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
        IMMDevice* pDevice = nullptr;
        if (FAILED(hr = pCollection->Item(i, &pDevice))) break;
        LPWSTR name = nullptr;
        hr = GetFriendlyName(pDevice, &name);
        bool more = true;
        if (SUCCEEDED(hr) && IsRelayFriendlyName(name)) more = visit(pDevice, hr);
        CoTaskMemFree(name);
        pDevice->Release();
        if (!more) break;
    }
    pCollection->Release();
    return hr;
}

}  // namespace

CStreamInterface::CStreamInterface(BOOL bCapture)
    : m_bCapture(bCapture),
      m_VirtualVolumeCallback(CAudioEndpointVolumeCallback::kVirtual, this),
      m_PhysicalDevice(bCapture, this) {
    // The capture and render parts are destroyed before this one: their notifications come
    // here without the vtable (no part overrides OnNotify).
    m_pDispatch = [](IMultiAudioEndpointVolumeCallback* owner, CAudioEndpointVolumeCallback* callback,
                     PAUDIO_VOLUME_NOTIFICATION_DATA notify) {
        return static_cast<CStreamInterface*>(owner)->CStreamInterface::OnNotify(callback, notify);
    };
    m_hAudioEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Auto-reset, so the first wait that sees the signal consumes it; m_bStop is what stays set.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    InitializeCriticalSection(&m_csEndpointId);
    InitializeCriticalSection(&m_csDevice);
}

CStreamInterface::~CStreamInterface() {
    Stop();
    // No notification runs while the members it reads go.
    m_PhysicalDevice.Unbind();
    m_PhysicalDevice.GetVolumeCallback()->WaitUntilUnused();
    m_IOBuffers.reset();
    if (m_pVirtualVolume) m_pVirtualVolume->UnregisterControlChangeNotify(&m_VirtualVolumeCallback);
    SafeRelease(m_pVirtualVolume);
    // The callback object is a member, so the references to it must be gone before this destructor
    // returns.
    m_VirtualVolumeCallback.WaitUntilUnused();
    SafeRelease(m_pAudioClient);
    if (m_hAudioEvent) CloseHandle(m_hAudioEvent);
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    DeleteCriticalSection(&m_csDevice);
    DeleteCriticalSection(&m_csEndpointId);
}

void CStreamInterface::SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic) {
    m_dwGeneration = generation;
    m_Function = function;
    m_dwGenerationMic = generationMic;
    m_FunctionMic = functionMic;
}

// ---- Start, stop, device notifications -----------------------------------------------------------

HRESULT CStreamInterface::Start() {
    AudioTrace(0, "%s Start\n", Tag());
    // Stop is what clears m_hThread, so a restart goes through Stop first.
    if (m_hThread) return S_OK;  // one thread per stream object
    m_bStop = 0;
    // A signal left by a Stop that had no thread to take it would otherwise cut the new thread's
    // first wait short.
    ResetEvent(m_hStopEvent);
    m_hThread = CreateThread(nullptr, 0, StreamThread, this, 0, nullptr);
    if (!m_hThread) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

HRESULT CStreamInterface::Stop() {
    AudioTrace(0, "%s Stop\n", Tag());
    // The flag is set before the lock is taken. OpenRelayDevice tests it under the same lock, so
    // either it sees the flag and opens nothing, or its new handle is already there to be closed
    // below.
    m_bStop = 1;
    SetEvent(m_hStopEvent);
    {
        Locked lock(m_csDevice);
        UnregisterDevNotify();
        if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);  // a pending wait fails
        m_hDevice = INVALID_HANDLE_VALUE;
    }
    // The lock is free again here: the thread may need m_csDevice to get out of OpenRelayDevice,
    // and waiting with it held would deadlock. Do not call Stop on the stream thread, which would
    // wait for itself.
    if (m_hThread) {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    return S_OK;
}

void CStreamInterface::UnregisterDevNotify() {
    // Also called from the notification thread (DeviceChange): whoever takes the handle ends it.
    m_hNotifyingDevice = INVALID_HANDLE_VALUE;
    if (HDEVNOTIFY h = m_hDevNotify.exchange(nullptr)) UnregisterDeviceNotification(h);
}

void CStreamInterface::DeviceChange(WPARAM wParam, LPARAM lParam) {
    if (wParam != DBT_DEVICEQUERYREMOVE || !lParam) return;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype != DBT_DEVTYP_HANDLE) return;
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam);
    // No lock here: the stream thread may be ending this very registration under m_csDevice.
    const HANDLE watched = m_hNotifyingDevice.load();
    if (watched == INVALID_HANDLE_VALUE || broadcast->dbch_handle != watched) return;
    AudioTrace(0, "%s DBT_DEVICEQUERYREMOVE\n", Tag());
    // The registration is ended by the stream thread when it lets the handle go: ending it
    // here, inside the notification's own delivery, would wait for this very delivery.
    m_hNotifyingDevice = INVALID_HANDLE_VALUE;
    // m_bStop stays as it is: the render StreamOnce returns FALSE on this event, and the thread
    // goes back to eWaitVirtualDriver, where OpenRelayDevice closes the handle.
    SetEvent(m_hStopEvent);
}

// ---- Endpoint identifier -------------------------------------------------------------------------

void CStreamInterface::SetEndpointIdText(LPCWSTR pwstrId) {
    Locked lock(m_csEndpointId);
    // Null and empty text both clear the identifier. The stored length counts the terminator:
    // "abc" is kept as 4 characters.
    if (pwstrId && *pwstrId) {
        m_endpointIdLength = static_cast<UINT32>(wcslen(pwstrId) + 1);
        m_endpointId = std::make_unique<WCHAR[]>(m_endpointIdLength);
        std::memcpy(m_endpointId.get(), pwstrId, m_endpointIdLength * sizeof(WCHAR));
    } else {
        m_endpointId.reset();
        m_endpointIdLength = 0;
    }
}

// Copies under the lock, so that no caller holds a pointer into m_endpointId while it is replaced.
// The caller frees the copy with CoTaskMemFree; null means that no identifier is set or no memory
// was left.
LPWSTR CStreamInterface::CopyEndpointId() {
    Locked lock(m_csEndpointId);
    if (!m_endpointId) return nullptr;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(m_endpointIdLength * sizeof(WCHAR)));
    if (copy) std::memcpy(copy, m_endpointId.get(), m_endpointIdLength * sizeof(WCHAR));
    return copy;
}

// While a stream holds the physical device, this just stores the identifier and returns S_OK; the
// rebind follows in CPhysicalDevice::Release. Without an identifier the device is unbound.
HRESULT CStreamInterface::BindPhysicalEndpoint() {
    LPWSTR id = CopyEndpointId();
    const HRESULT hr = m_PhysicalDevice.SetEndpointId(id);
    CoTaskMemFree(id);
    return hr;
}

// ---- Relay lookup and opening --------------------------------------------------------------------

BOOL CStreamInterface::FindRelayDevicePath(LPCWSTR suffix, LPWSTR path, DWORD pathChars) {
    if (!suffix || !path || pathChars == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    const std::u16string lowerSuffix = win32::to_lower(suffix);
    const std::u16string infix = kRelayPathInfix;
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &itf); ++i) {
        // The detail's size first: a path of any length is read whole, never cut.
        DWORD required = 0;
        // This first call is expected to fail; its use is the size in bytes it leaves in
        // `required`.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // 64-bit units give the structure its alignment, and the extra one covers the rounding:
        // 200 bytes take 200 / 8 + 1 = 26 units, or 208 bytes.
        auto storage = std::make_unique<std::uint64_t[]>(required / sizeof(std::uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.get());
        // The API wants the size of the fixed structure here, not that of the storage.
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, &device)) continue;

        WCHAR service[64] = {};
        // One character less than the buffer is offered, so the zeroed last one ends the text. A
        // service name too long for it fails the call and the device is skipped.
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(service),
                                               sizeof service - sizeof(WCHAR), nullptr) ||
            lstrcmpW(service, kRelayServiceName) != 0)
            continue;

        const std::u16string lowerPath = win32::to_lower(detail->DevicePath);
        const std::size_t at = lowerPath.find(lowerSuffix);
        if (at == std::u16string::npos) continue;
        // For a path made of A, the suffix and a tail, the result is A in lower case, then the
        // infix, then the suffix as the caller wrote it; the tail is dropped.
        const std::u16string result = lowerPath.substr(0, at) + infix + suffix;
        // A path the stream's buffers cannot hold is not the relay's: skip it.
        if (result.size() + 1 > kRelayPathChars || result.size() + 1 > pathChars) continue;
        std::memcpy(path, result.c_str(), (result.size() + 1) * sizeof(WCHAR));

        // Only a test that the path opens; its outcome does not change the result.
        HANDLE probe = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        found = TRUE;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

HRESULT CStreamInterface::OpenRelayDevice() {
    WCHAR path[kRelayPathChars] = {};
    const BOOL found = FindRelayDevicePath(m_bCapture ? kRelayMicSuffix : kRelaySpeakerSuffix, path, kRelayPathChars);
    Locked lock(m_csDevice);
    if (!found) {
        UnregisterDevNotify();
        if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
        m_hDevice = INVALID_HANDLE_VALUE;
        return E_FAIL;
    }
    // The notification is ended before the handle it watches is closed.
    UnregisterDevNotify();
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    // Stop closes the handle to end the thread's waits: a handle opened after it would never be.
    if (m_bStop) return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    // Opened without sharing, so the previous handle and the probe of FindRelayDevicePath have to
    // be closed by now. Overlapped, since the stream buffers and the feedback record run their
    // requests on this one handle side by side.
    m_hDevice = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());

    std::memset(&m_devNotify, 0, sizeof m_devNotify);
    m_devNotify.dbch_size = sizeof m_devNotify;
    m_devNotify.dbch_devicetype = DBT_DEVTYP_HANDLE;
    m_devNotify.dbch_handle = m_hDevice;
    // Set before registering, so a notification that arrives at once already finds the handle it
    // must match.
    m_hNotifyingDevice = m_hDevice;
    m_hDevNotify = RegisterDeviceNotificationW(m_hWnd, &m_devNotify, DEVICE_NOTIFY_WINDOW_HANDLE);
    // The opened handle stays in m_hDevice on this failure; the next attempt or Stop closes it.
    if (!m_hDevNotify.load()) {
        m_hNotifyingDevice = INVALID_HANDLE_VALUE;
        AudioTrace(0, "[%s] RegisterDeviceNotification failed.\n", Tag());
        return E_FAIL;
    }
    return S_OK;
}

// ---- The virtual endpoint ------------------------------------------------------------------------

HRESULT CStreamInterface::GetVirtualEndpointVolume(int flow, IAudioEndpointVolume** ppVolume) {
    *ppVolume = nullptr;
    // S_OK with a null *ppVolume means that no active relay endpoint was found. The caller owns
    // the reference it gets.
    return ForEachRelayEndpoint(flow, [&](IMMDevice* pDevice, HRESULT& hr) {
        SafeRelease(*ppVolume);  // the last relay endpoint wins
        hr = pDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(ppVolume));
        if (FAILED(hr)) *ppVolume = nullptr;
        return true;
    });
}

HRESULT CStreamInterface::GetVirtualEndpointPeriod(UINT32* pFrames) {
    IMMDevice* pFound = nullptr;
    // Stops at the first relay endpoint, where the volume lookup goes on to the last. The
    // reference added here keeps the device after the walk has released its own.
    HRESULT hr = ForEachRelayEndpoint(m_bCapture ? eCapture : eRender, [&](IMMDevice* pDevice, HRESULT&) {
        pDevice->AddRef();
        pFound = pDevice;
        return false;
    });
    if (!pFound) return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    IAudioClient3* pClient = nullptr;
    hr = pFound->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&pClient));
    pFound->Release();
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* pFormat = nullptr;
    hr = pClient->GetCurrentSharedModeEnginePeriod(&pFormat, pFrames);
    CoTaskMemFree(pFormat);
    pClient->Release();
    return hr;
}

// The guard covers m_pVirtualVolume: 0 is free, 1 is taken for a rebind, 2 is set by a physical
// notification on entry, and 3 when it has finished mirroring. A 2 found here gives that
// notification 10 ms before the next try.
void CStreamInterface::TakeVolumeGuard() {
    while (m_volumeGuard.exchange(1) == 2) Sleep(10);
}

void CStreamInterface::ReleaseVolumeGuard() {
    // A 2 here means that a physical notification came while the guard was taken and left the
    // mirroring undone; the mute state it stored is applied now. m_pVirtualVolume must not be
    // null, which RebindVirtualVolume checks before the call.
    if (m_volumeGuard.exchange(0) == 2 && m_bCapture) m_pVirtualVolume->SetMute(m_bMuteToMirror.load(), nullptr);
}

HRESULT CStreamInterface::BindVirtualVolume() {
    if (m_pVirtualVolume) m_pVirtualVolume->UnregisterControlChangeNotify(&m_VirtualVolumeCallback);
    SafeRelease(m_pVirtualVolume);
    const HRESULT hr = GetVirtualEndpointVolume(m_bCapture ? eCapture : eRender, &m_pVirtualVolume);
    if (SUCCEEDED(hr) && m_pVirtualVolume) m_pVirtualVolume->RegisterControlChangeNotify(&m_VirtualVolumeCallback);
    return hr;
}

HRESULT CStreamInterface::RebindVirtualVolume() {
    TakeVolumeGuard();
    const HRESULT hr = BindVirtualVolume();
    if (FAILED(hr)) return hr;
    if (m_pVirtualVolume)
        ReleaseVolumeGuard();
    else
        AudioTrace(0, "〇〇〇〇%s GetVirtualEndpointVolume is null.\n", Tag());  // the guard stays taken
    return S_OK;
}

// ---- Relay requests ------------------------------------------------------------------------------

HRESULT CStreamInterface::WaitStream() {
    IOBuffer request;
    request.Init(m_hDevice);
    std::memset(&m_format, 0, sizeof m_format);
    DWORD reported = 0;
    if (!request.WaitFormat(&m_format, &reported)) {
        // Read before the trace call, which may change the last error.
        const DWORD error = GetLastError();
        AudioTrace(0, "%s IOBuffer::WaitStream failed. %lu\n", Tag(), static_cast<unsigned long>(error));
        return HRESULT_FROM_WIN32(error);
    }
    if (!IsUsableFormat(m_format, reported, Tag())) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    return S_OK;
}

bool CStreamInterface::IsUsableFormat(const WAVEFORMATEXTENSIBLE& format, DWORD reported, const char* tag) {
    const WAVEFORMATEX& f = format.Format;
    // Ring and request sizes are computed from these values, so they are bounded first. Two
    // channels of 16 bits need a block of 4; 12 bits fail the multiple of 8, and a depth of 0
    // makes a block of 0, which the last test refuses.
    const bool usable = reported >= sizeof(WAVEFORMATEXTENSIBLE) && f.nChannels >= 1 && f.nChannels <= 8 &&
                        f.nSamplesPerSec >= 1 && f.nSamplesPerSec <= 384000 && f.wBitsPerSample % 8 == 0 &&
                        f.nBlockAlign == f.nChannels * (f.wBitsPerSample / 8) && f.nBlockAlign != 0;
    if (!usable)
        AudioTrace(0, "%s unusable stream format: %lu bytes, %u channels, %lu Hz, block %u, %u bits\n", tag,
                   static_cast<unsigned long>(reported), f.nChannels, static_cast<unsigned long>(f.nSamplesPerSec),
                   f.nBlockAlign, f.wBitsPerSample);
    return usable;
}

HRESULT CStreamInterface::StartVirtualIO() {
    UINT32 period = 0;
    HRESULT hr = GetVirtualEndpointPeriod(&period);
    if (FAILED(hr)) return hr;
    AudioTrace(0, "%s virtual endpoint current period in frames:%u\n", Tag(), period);
    if (period == 0) return E_FAIL;
    // A block of 4 bytes and a period of 480 frames make 1920 bytes a period, times kRingPeriods.
    // A period of 0, refused above, would make a ring without room.
    m_ringBuffer.Init(m_format.Format.nBlockAlign * period * kRingPeriods);
    m_iIOBuffer = 0;
    m_IOBufferCount = GetIOBufferCount();
    m_IOBuffers.reset();  // the old requests end before their buffers go
    m_IOBuffers = std::make_unique<IOBuffer[]>(m_IOBufferCount);
    // The requests are put in flight up front, so the driver has further buffers while one is
    // handled here. Capture starts by writing silence, render by asking for data. After a failed
    // send the earlier requests are still out; they end when m_IOBuffers is next reset.
    for (UINT32 i = 0; i < m_IOBufferCount; ++i) {
        IOBuffer& buffer = m_IOBuffers[i];
        buffer.Init(m_hDevice);
        buffer.SetSize(m_format.Format.nBlockAlign * GetIOBufferFrames(period));
        BOOL sent;
        if (m_bCapture) {
            buffer.Fill(0);
            sent = buffer.Write();
        } else {
            sent = buffer.Read();
        }
        if (!sent) {
            AudioTrace(0, "%s I/O request error. (%#lx)\n", Tag(), static_cast<unsigned long>(GetLastError()));
            return E_FAIL;
        }
    }
    return S_OK;
}

// Sends the handled buffer out again and moves to the one that was sent longest ago: with 3
// buffers the index runs 0, 1, 2, 0. It moves on even if the send failed.
BOOL CStreamInterface::ReleaseCurrentIOBuffer() {
    IOBuffer& buffer = m_IOBuffers[m_iIOBuffer];
    const BOOL sent = m_bCapture ? buffer.Write() : buffer.Read();
    m_iIOBuffer = (m_iIOBuffer + 1) % m_IOBufferCount;
    return sent;
}

// Compares the ring's published minimum with two marks, with opposite signs for the two
// directions. With marks at 960 and 1920 bytes, a minimum of 500 gives 1 for render and -1 for
// capture, 1920 still gives 0, and 2000 gives -1 for render and 1 for capture. A request goes out
// just when the value changes.
void CStreamInterface::SendFeedback() {
    const UINT32 low = MsToBytes(GetFeedbackLowMs());
    const UINT32 high = MsToBytes(GetFeedbackHighMs());
    const UINT32 m = m_ringBuffer.GetPublishedMin();
    LONG value;
    if (m_bCapture)
        value = m < low ? -1 : (m <= high ? 0 : 1);
    else
        value = m < low ? 1 : (m <= high ? 0 : -1);
    if (value == m_feedback) return;
    m_feedback = value;
    AudioTrace(0, "%s feedback %ld\n", Tag(), static_cast<long>(value));
    // One record per device handle, kept: a change of feedback allocates nothing.
    if (m_feedbackRequest.GetDevice() != m_hDevice && !m_feedbackRequest.Init(m_hDevice)) return;
    // Waits for the end of the request, so the one record and its OVERLAPPED are free for the next
    // change.
    if (m_feedbackRequest.SendFeedback(value)) m_feedbackRequest.GetResult(TRUE, nullptr);
}

// ---- The physical endpoint -----------------------------------------------------------------------

HRESULT CStreamInterface::PreparePhysicalEndpoint() {
    IMMDevice* pDevice = m_PhysicalDevice.GetDevice();
    if (!pDevice) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    SafeRelease(m_pAudioClient);
    HRESULT hr = pDevice->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&m_pAudioClient));
    pDevice->Release();
    if (FAILED(hr)) {
        m_pAudioClient = nullptr;
        AudioTrace(0, "%s IMMDevice::Activate failed.\n", Tag());
        return hr;
    }
    // Render leaves the endpoint's volume alone: m_fSavedVolume stays at -1 and nothing is
    // restored later.
    if (!m_bCapture) return S_OK;
    if (FAILED(hr = m_PhysicalDevice.GetVolumeLevel(&m_fSavedVolume))) {
        m_fSavedVolume = -1.0f;
        AudioTrace(0, "%s CPhysicalDevice::GetVolumeLevel failed.\n", Tag());
        return hr;
    }
    // Capture sets its own level for the time of the stream; the level found before is saved above
    // and put back by RestorePhysicalEndpoint.
    const float level = IsAIMicrophone() ? 1.0f : 0.9f;
    if (FAILED(hr = m_PhysicalDevice.SetVolumeLevel(level, nullptr))) {
        AudioTrace(0, "%s CPhysicalDevice::SetVolumeLevel failed.\n", Tag());
        return hr;
    }
    return S_OK;
}

// Call it before CPhysicalDevice::Release, which may bind another endpoint: the saved level would
// then go to the wrong device. The -1 it leaves makes a second call change no volume.
void CStreamInterface::RestorePhysicalEndpoint() {
    if (m_fSavedVolume >= 0.0f) m_PhysicalDevice.SetVolumeLevel(m_fSavedVolume, nullptr);
    m_fSavedVolume = -1.0f;
    SafeRelease(m_pAudioClient);
}

// ---- Mute mirroring ------------------------------------------------------------------------------

HRESULT CStreamInterface::OnNotify(CAudioEndpointVolumeCallback* pCallback, PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) {
    // Changes made here carry MUTE_EVENT_CONTEXT, so their own notification is not mirrored back:
    // a mute on the physical microphone is set on the virtual one, and the virtual one's
    // notification stops at this test. The window still gets its message for both.
    const bool ownChange = IsEqualGUID(pNotify->guidEventContext, MUTE_EVENT_CONTEXT);
    if (pCallback->GetKind() == CAudioEndpointVolumeCallback::kPhysical) {
        // Stored before the guard is tried, so ReleaseVolumeGuard finds the newest state when the
        // mirroring is skipped here.
        m_bMuteToMirror = pNotify->bMuted;
        if (m_volumeGuard.exchange(2) != 1) {
            if (m_pVirtualVolume && m_bCapture && !ownChange) m_pVirtualVolume->SetMute(pNotify->bMuted, &MUTE_EVENT_CONTEXT);
            m_volumeGuard.exchange(3);
        }
    } else if (m_bCapture && !ownChange) {
        m_PhysicalDevice.SetMute(pNotify->bMuted, &MUTE_EVENT_CONTEXT);
    }
    if (!m_bCapture) return S_OK;
    if (m_hWnd) {
        AudioTrace(0, "[cap] PostMessage WM_MIC_MUTE_STATE\n");
        PostMessageW(m_hWnd, WM_MIC_MUTE_STATE, pNotify->bMuted ? 1 : 0, 0);
    } else {
        AudioTrace(0, "[cap] OnNotify FindWindow error!!\n");
    }
    return S_OK;
}

void CStreamInterface::PostToMuteWindow(UINT message, WPARAM wParam) {
    if (m_hWnd)
        PostMessageW(m_hWnd, message, wParam, 0);
    else
        AudioTrace(0, "%s eWaitVirtualDriver FindWindow error!!\n", Tag());
}

// ---- The stream thread ---------------------------------------------------------------------------

DWORD WINAPI CStreamInterface::StreamThread(LPVOID pParam) {
    return static_cast<CStreamInterface*>(pParam)->StreamThreadBody();
}

void CStreamInterface::Pause(DWORD milliseconds) {
    // Stop signals the event: the thread does not sit out a retry delay before it ends. A
    // query-remove signalled meanwhile has nothing left to stop and is taken with it.
    WaitForSingleObject(m_hStopEvent, milliseconds);
}

DWORD CStreamInterface::StreamThreadBody() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    LONG state = eWaitVirtualDriver;
    // The text goes to AudioTrace as a format with Tag() as its one argument, so it needs exactly
    // one %s. A null text changes the state without a trace.
    auto enter = [&](LONG next, const char* text) {
        state = next;
        m_streamThreadState = next;
        if (text) AudioTrace(0, text, Tag());
    };
    while (!m_bStop) {
        switch (state) {
        case eWaitVirtualDriver: {
            DWORD session = 0;
            if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
                AudioTrace(0, "%s ProcessIdToSessionId err.\n", Tag());
                Pause(1000);
                break;
            }
            // A process outside the active console session leaves the relay alone, as its unshared
            // handle could keep the active one out. It looks again after a second.
            if (session != WTSGetActiveConsoleSessionId()) {
                AudioTrace(0, "%s Not active session\n", Tag());
                Pause(1000);
                break;
            }
            if (FAILED(OpenRelayDevice())) {
                Pause(1000);
                break;
            }
            // This failure ends the thread, while the other failures of this state are retried, so
            // COM is closed down on this exit too.
            if (const HRESULT hr = RebindVirtualVolume(); FAILED(hr)) {
                AudioTrace(0, "%s GetVirtualEndpointVolume failed.\n", Tag());
                CoUninitialize();
                return static_cast<DWORD>(hr);
            }
            enter(eWaitVirtualStream, "%s eWaitVirtualStream\n");
            break;
        }
        case eWaitVirtualStream: {
            const HRESULT hr = WaitStream();
            if (SUCCEEDED(hr)) {
                enter(eVirtualStreaming, "%s eVirtualStreaming\n");
            } else {
                enter(eWaitVirtualDriver, nullptr);
                // A format no stream can run is offered again at once: do not spin on it.
                if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) Pause(1000);
            }
            break;
        }
        case eVirtualStreaming: {
            m_fSavedVolume = -1.0f;
            LPWSTR id = CopyEndpointId();
            const bool hasId = id != nullptr;
            CoTaskMemFree(id);
            if (!hasId) {
                AudioTrace(0, "%s eWaitVirtualDriver. no endpoint id\n", Tag());
                Pause(100);
                enter(eWaitVirtualDriver, nullptr);
                break;
            }
            // From here an endpoint change waits for Release. A path out of this streaming that
            // left Release out would keep new identifiers pending.
            m_PhysicalDevice.Acquire();
            if (FAILED(PreparePhysicalEndpoint())) {
                RestorePhysicalEndpoint();
                m_PhysicalDevice.Release();
                Pause(100);
                enter(eWaitVirtualDriver, "%s eWaitVirtualDriver\n");
                break;
            }
            if (FAILED(PhysicalEndpointOpen())) {
                // The open may have got part of the way before it failed, so the close runs here
                // too and must bear null pointers.
                PhysicalEndpointClose();
                RestorePhysicalEndpoint();
                m_PhysicalDevice.Release();
                Pause(100);
                enter(eWaitVirtualDriver, "%s eWaitVirtualDriver\n");
                break;
            }
            PostToMuteWindow(WM_MIC_REC_ON, 1);
            InitMuteState();
            enter(ePhysicalStreaming, "%s ePhysicalStreaming\n");
            break;
        }
        case ePhysicalStreaming: {
            DWORD taskIndex = 0;
            HANDLE hTask = AvSetMmThreadCharacteristicsW(u"Audio", &taskIndex);
            // The work is done in the loop's condition. A failed start skips the loop and goes
            // through the same clean-up as a stream that has run.
            if (SUCCEEDED(StartVirtualIO()))
                while (StreamOnce() && !m_PhysicalDevice.IsChangePending()) {
                }
            AudioTrace(0, "%s stream stopped\n", Tag());
            RestoreMuteState();
            PhysicalEndpointClose();
            RestorePhysicalEndpoint();
            // Comes after the volume restore, which still needs the old device: this call binds an
            // identifier that was set during the streaming.
            m_PhysicalDevice.Release();
            PostToMuteWindow(WM_MIC_REC_OFF, 0);
            if (hTask) AvRevertMmThreadCharacteristics(hTask);
            enter(eWaitVirtualDriver, "%s eWaitVirtualDriver\n");
            break;
        }
        default:
            enter(eWaitVirtualDriver, nullptr);
            break;
        }
    }
    CoUninitialize();
    return 0;
}

// Prints to standard output, not to the trace, and shows just the WAVEFORMATEX fields, without an
// extensible part.
void CStreamInterface::DumpWaveFormat(const WAVEFORMATEX* pFormat) {
    if (!pFormat) return;
    std::printf("     wFormatTag: %04x\n", pFormat->wFormatTag);
    std::printf("      nChannels: %u\n", pFormat->nChannels);
    std::printf(" nSamplesPerSec: %lu\n", static_cast<unsigned long>(pFormat->nSamplesPerSec));
    std::printf("nAvgBytesPerSec: %lu\n", static_cast<unsigned long>(pFormat->nAvgBytesPerSec));
    std::printf("    nBlockAlign: %u\n", pFormat->nBlockAlign);
    std::printf(" wBitsPerSample: %u\n", pFormat->wBitsPerSample);
}
