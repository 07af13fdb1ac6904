/*
 * Keeps an endpoint's volume, mute flag, last change context and change serial in one fixed-size
 * registry value, and serves the endpoint volume interface from it. Getters reread the registry
 * through read_volume, so no volume is cached in the object. Setters end in change(), which reads
 * the record, edits it, writes it back and then hands the new state to the engine. Decibel and
 * per-channel calls are reduced to the one master scalar from 0 to 1. The object's own shared
 * state is the list of callbacks it registered, guarded by lock_.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/volume.h"
#include "notify.h"

namespace win32::audio {

namespace {

constexpr float kMinDb = -65.25f, kMaxDb = 0.0f, kStepDb = 0.03125f;
constexpr UINT kChannels = 2;
constexpr UINT kSteps = 100;
// Scalar, mute flag, context GUID and serial, 28 bytes in this order; read_volume and write_volume
// must use the same offsets.
constexpr std::size_t kRecordSize = 4 + 4 + 16 + 4;

// The zero test keeps log10 away from minus infinity, and max lifts very small scalars to the
// floor. A scalar of 0.5 gives about -6.02 dB.
float db_of(float scalar) { return scalar <= 0.0f ? kMinDb : std::max(kMinDb, 20.0f * std::log10(scalar)); }
// The floor maps to exactly 0, not to the tiny gain the formula would give. -20 dB gives 0.1.
float scalar_of(float db) { return db <= kMinDb ? 0.0f : std::pow(10.0f, std::min(db, kMaxDb) / 20.0f); }

}  // namespace

HRESULT read_volume(std::u16string_view id, VolumeState& out) {
    // Failures before the record is unpacked, and the never-set case, leave the caller with
    // default state.
    out = VolumeState{};
    const auto parsed = parse_endpoint_id(id);
    if (!parsed) return E_INVALIDARG;
    BYTE record[kRecordSize];
    DWORD cb = sizeof record;
    const LONG e = RegGetValueW(HKEY_LOCAL_MACHINE, endpoint_key(parsed->first, parsed->second).c_str(), u"Volume",
                                RRF_RT_REG_BINARY, nullptr, record, &cb);
    // This error means either the value or the whole endpoint key is absent. Opening the key tells
    // them apart: a known endpoint yields the defaults, an unknown one E_NOTFOUND.
    if (e == ERROR_FILE_NOT_FOUND) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint_key(parsed->first, parsed->second).c_str(), 0, KEY_READ, &key))
            return E_NOTFOUND;
        RegCloseKey(key);
        return S_OK;  // never set: full volume, not muted
    }
    if (e) return HRESULT_FROM_WIN32(e);
    // A longer record has already failed in RegGetValueW because the buffer is too small; this
    // catches a shorter one.
    if (cb != kRecordSize) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    DWORD mute;
    std::memcpy(&out.scalar, record, 4);
    std::memcpy(&mute, record + 4, 4);
    std::memcpy(&out.context, record + 8, 16);
    std::memcpy(&out.serial, record + 24, 4);
    out.muted = mute != 0;
    // clamp would pass a NaN through, so non-finite values become full volume first.
    if (!std::isfinite(out.scalar)) out.scalar = 1.0f;
    out.scalar = std::clamp(out.scalar, 0.0f, 1.0f);
    return S_OK;
}

namespace {

HRESULT write_volume(std::u16string_view id, const VolumeState& state) {
    const auto parsed = parse_endpoint_id(id);
    if (!parsed) return E_INVALIDARG;
    BYTE record[kRecordSize];
    const DWORD mute = state.muted ? 1 : 0;
    std::memcpy(record, &state.scalar, 4);
    std::memcpy(record + 4, &mute, 4);
    std::memcpy(record + 8, &state.context, 16);
    std::memcpy(record + 24, &state.serial, 4);
    HKEY key = nullptr;
    // Opens without creating, so writing to an unknown endpoint fails and leaves no stray key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint_key(parsed->first, parsed->second).c_str(), 0, KEY_SET_VALUE, &key))
        return E_NOTFOUND;
    const LONG e = RegSetValueExW(key, u"Volume", 0, REG_BINARY, record, sizeof record);
    RegCloseKey(key);
    return e ? HRESULT_FROM_WIN32(e) : S_OK;
}

}  // namespace

EndpointVolume::EndpointVolume(std::u16string id) : id_(std::move(id)) {}

EndpointVolume::~EndpointVolume() {
    for (auto* c : callbacks_) unregister_volume_callback(id_, c);
}

// The one path by which setters alter state. A null context is stored as GUID_NULL, and the serial
// rises on each call, even if the edit changed nothing. The engine is told only after the write
// succeeded, so it does not run at a volume that was not saved.
HRESULT EndpointVolume::change(LPCGUID context, const std::function<void(VolumeState&)>& edit) {
    VolumeState s;
    if (HRESULT hr = read_volume(id_, s); FAILED(hr)) return hr;
    edit(s);
    s.context = context ? *context : GUID_NULL;
    ++s.serial;
    const HRESULT hr = write_volume(id_, s);
    if (SUCCEEDED(hr)) apply_to_engine(id_, s);
    return hr;
}

HRESULT EndpointVolume::RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) {
    if (!cb) return E_POINTER;
    // A callback is listed only once registration succeeded, so the destructor unregisters just
    // what was registered here.
    if (HRESULT hr = register_volume_callback(id_, cb); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    callbacks_.push_back(cb);
    return S_OK;
}

HRESULT EndpointVolume::UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) {
    if (!cb) return E_POINTER;
    {
        std::lock_guard lock(lock_);
        auto it = std::find(callbacks_.begin(), callbacks_.end(), cb);
        // A callback not registered through this object is refused, even if another object
        // registered it. A callback added twice loses one entry per call.
        if (it == callbacks_.end()) return E_NOTFOUND;
        callbacks_.erase(it);
    }
    return unregister_volume_callback(id_, cb);
}

HRESULT EndpointVolume::GetChannelCount(UINT* n) {
    if (!n) return E_POINTER;
    *n = kChannels;
    return S_OK;
}

HRESULT EndpointVolume::SetMasterVolumeLevel(float db, LPCGUID context) {
    if (!std::isfinite(db) || db < kMinDb || db > kMaxDb) return E_INVALIDARG;
    return SetMasterVolumeLevelScalar(scalar_of(db), context);
}

HRESULT EndpointVolume::SetMasterVolumeLevelScalar(float level, LPCGUID context) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    return change(context, [&](VolumeState& s) { s.scalar = level; });
}

HRESULT EndpointVolume::GetMasterVolumeLevel(float* db) {
    if (!db) return E_POINTER;
    float scalar;
    if (HRESULT hr = GetMasterVolumeLevelScalar(&scalar); FAILED(hr)) return hr;
    *db = db_of(scalar);
    return S_OK;
}

HRESULT EndpointVolume::GetMasterVolumeLevelScalar(float* level) {
    if (!level) return E_POINTER;
    VolumeState s;
    if (HRESULT hr = read_volume(id_, s); FAILED(hr)) return hr;
    *level = s.scalar;
    return S_OK;
}

// The channels follow the master volume here.
HRESULT EndpointVolume::SetChannelVolumeLevel(UINT channel, float db, LPCGUID context) {
    // Channels 0 and 1 are valid, and setting either moves both.
    return channel < kChannels ? SetMasterVolumeLevel(db, context) : E_INVALIDARG;
}
HRESULT EndpointVolume::SetChannelVolumeLevelScalar(UINT channel, float level, LPCGUID context) {
    return channel < kChannels ? SetMasterVolumeLevelScalar(level, context) : E_INVALIDARG;
}
HRESULT EndpointVolume::GetChannelVolumeLevel(UINT channel, float* db) {
    return channel < kChannels ? GetMasterVolumeLevel(db) : E_INVALIDARG;
}
HRESULT EndpointVolume::GetChannelVolumeLevelScalar(UINT channel, float* level) {
    return channel < kChannels ? GetMasterVolumeLevelScalar(level) : E_INVALIDARG;
}

HRESULT EndpointVolume::SetMute(BOOL mute, LPCGUID context) {
    VolumeState s;
    if (HRESULT hr = read_volume(id_, s); FAILED(hr)) return hr;
    // Comparing with FALSE turns a nonzero BOOL such as 2 into true before it meets the stored
    // flag.
    if (s.muted == (mute != FALSE)) return S_FALSE;  // unchanged: no notification
    return change(context, [&](VolumeState& v) { v.muted = mute != FALSE; });
}

HRESULT EndpointVolume::GetMute(BOOL* mute) {
    if (!mute) return E_POINTER;
    VolumeState s;
    if (HRESULT hr = read_volume(id_, s); FAILED(hr)) return hr;
    *mute = s.muted ? TRUE : FALSE;
    return S_OK;
}

// Steps run from 0 to 100, hence a count of 101; a scalar of 0.5 is step 50.
HRESULT EndpointVolume::GetVolumeStepInfo(UINT* step, UINT* count) {
    if (!step || !count) return E_POINTER;
    float scalar;
    if (HRESULT hr = GetMasterVolumeLevelScalar(&scalar); FAILED(hr)) return hr;
    *count = kSteps + 1;
    *step = static_cast<UINT>(std::lround(scalar * kSteps));
    return S_OK;
}

HRESULT EndpointVolume::VolumeStepUp(LPCGUID context) {
    // A step is 0.01 of the scalar, not a fixed number of decibels; 0.995 goes to 1.0 and stays
    // there.
    return change(context, [](VolumeState& s) { s.scalar = std::min(1.0f, s.scalar + 1.0f / kSteps); });
}
HRESULT EndpointVolume::VolumeStepDown(LPCGUID context) {
    return change(context, [](VolumeState& s) { s.scalar = std::max(0.0f, s.scalar - 1.0f / kSteps); });
}

HRESULT EndpointVolume::QueryHardwareSupport(DWORD* mask) {
    if (!mask) return E_POINTER;
    *mask = 0;  // the simulated codec does it all in software
    return S_OK;
}

HRESULT EndpointVolume::GetVolumeRange(float* min, float* max, float* step) {
    if (!min || !max || !step) return E_POINTER;
    *min = kMinDb;
    *max = kMaxDb;
    *step = kStepDb;
    return S_OK;
}

void* EndpointVolume::query(REFIID iid) {
    // The cast selects the interface's own base pointer before it becomes void*.
    return iid == IID_IAudioEndpointVolume ? static_cast<IAudioEndpointVolume*>(this) : nullptr;
}

}  // namespace win32::audio
