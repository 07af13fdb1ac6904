// Access to the effect (FX) property stores of the built-in codec's endpoints. The endpoints
// are chosen by their friendly names; every call enumerates them afresh and releases what it
// opened. Results are Win32 codes (0 success; ERROR_BAD_ARGUMENTS, ERROR_NOT_FOUND,
// ERROR_INVALID_DATA, ERROR_INSUFFICIENT_BUFFER) or the failed HRESULT of a COM call. The
// calling thread must have initialised COM.
//
// Sizes: for words and blobs `*size` is in bytes; for strings it is the caller's buffer length
// in wide characters (a stored string that does not fit with its terminator is refused). A word
// or blob read delivers at most `*size` bytes and sets `*size` to the number delivered.
// Write types are REG_SZ, REG_BINARY or REG_DWORD; an existing value keeps its own type.
#pragma once

#include <mmdeviceapi.h>
#include <windows.h>

#include <string_view>

// Which endpoints a friendly name qualifies.
bool IsBuiltInRenderName(std::u16string_view name);
bool IsBuiltInCaptureName(std::u16string_view name);

// Render reads: the first qualifying endpoint (active or disabled) that holds the key. The
// plain form first completes a held service event request that its sender cancelled; the
// `_normal` form is for callers outside the request path.
DWORD GetFxPropertiesValue(const PROPERTYKEY* key, void* data, DWORD* size);
DWORD GetFxPropertiesValue_normal(const PROPERTYKEY* key, void* data, DWORD* size);
// Capture read: the first qualifying endpoint (active, disabled or not present) with the key.
DWORD GetFxCapturePropertiesValue(const PROPERTYKEY* key, void* data, DWORD* size);
// The read on one endpoint.
DWORD GetFxPropertiesValueEx2(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, void* data, DWORD* size);
DWORD GetFxPropertiesValueEx2_normal(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, void* data,
                                     DWORD* size);

// Writes to every qualifying render endpoint (active, disabled or unplugged) or capture endpoint
// (any state). Not transactional; ERROR_NOT_FOUND when no endpoint qualifies.
DWORD SetFxPropertiesValue(const PROPERTYKEY* key, const void* data, DWORD cbData, DWORD dwType);
DWORD SetFxCapturePropertiesValue(const PROPERTYKEY* key, const void* data, DWORD cbData, DWORD dwType);
// The write on one endpoint.
DWORD SetFxPropertiesValueEx2(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, const void* data,
                              DWORD cbData, DWORD dwType);

// Typed helpers over the render and capture stores.
DWORD ReadWord(const PROPERTYKEY& key, DWORD* value);  // clears *value first
DWORD WriteWord(const PROPERTYKEY& key, DWORD value);
DWORD ReadCaptureWord(const PROPERTYKEY& key, DWORD* value);
DWORD WriteCaptureWord(const PROPERTYKEY& key, DWORD value);
DWORD ReadBlob(const PROPERTYKEY& key, void* data, DWORD size);
DWORD WriteBlob(const PROPERTYKEY& key, const void* data, DWORD size);
DWORD ReadCaptureBlob(const PROPERTYKEY& key, void* data, DWORD size);
DWORD WriteCaptureBlob(const PROPERTYKEY& key, const void* data, DWORD size);

// The FxProperties registry values of a render endpoint, read straight from HKLM.
enum class FxRegistryStore { Windows10, Windows11Default, Windows11User };
enum class FxRegistryValue { HeadphoneMode, RedirectHeadphoneEnable, InternalSpeaker, DisableSysFx };
// The value for the endpoint GUID string ("{...}"); 0 when it cannot be read (traced).
DWORD ReadFxRegistryWord(LPCWSTR endpoint_guid, FxRegistryStore store, FxRegistryValue value);
// Whether the store's key opens for reading (0) or the registry's error.
LSTATUS OpenFxRegistryStore(LPCWSTR endpoint_guid, FxRegistryStore store);

namespace driver_testing {

// Stands in for the endpoints behind the four top-level reads and writes while installed
// (null: the endpoints again). A test records and fails writes through it.
struct EffectStore {
    virtual DWORD Read(bool capture, const PROPERTYKEY& key, void* data, DWORD* size) = 0;
    virtual DWORD Write(bool capture, const PROPERTYKEY& key, const void* data, DWORD cbData, DWORD dwType) = 0;

protected:
    ~EffectStore() = default;
};
void SetEffectStore(EffectStore* store);

}  // namespace driver_testing
