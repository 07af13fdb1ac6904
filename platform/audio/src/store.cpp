// Property values and endpoints in the registry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/core.h"
#include "internal.h"
#include "win32/guid.h"
#include "win32/unicode.h"

// Keeps audio endpoints and their properties as registry values below kAudioKey and converts
// between PROPVARIANT and registry data. Endpoint functions turn an id into a flow and GUID,
// derive key paths from those, open the key, and leave typed values to read_property and
// write_property, which mirror each other. Effect properties take the same route, but layout()
// decides which keys hold them. No state is kept in memory, so each call sees what the registry
// holds at that moment. An endpoint has to be added before its state, default role or effects can
// be set.
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar) {
    if (!pvar) return E_INVALIDARG;
    switch (pvar->vt) {
        // Both string kinds share one union slot, so freeing through pwszVal releases a VT_LPSTR
        // as well.
        case VT_LPWSTR:
        case VT_LPSTR: CoTaskMemFree(pvar->pwszVal); break;
        case VT_BLOB: CoTaskMemFree(pvar->blob.pBlobData); break;
        case VT_CLSID: CoTaskMemFree(pvar->puuid); break;
        case VT_BSTR: SysFreeString(pvar->bstrVal); break;
        default: break;
    }
    // Resetting to VT_EMPTY drops the stale pointer, so a second clear of the same variant frees
    // nothing.
    PropVariantInit(pvar);
    return S_OK;
}

// Makes a deep copy whose memory the caller releases with PropVariantClear. The result is built in
// a local and stored last, so an allocation failure leaves dst as it was. What dst held before is
// overwritten, not freed: clear it first if it owns memory.
HRESULT WINAPI PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
    if (!dst || !src) return E_INVALIDARG;
    PROPVARIANT copy = *src;
    auto dup = [](const void* p, std::size_t n) -> void* {
        void* q = CoTaskMemAlloc(n);
        if (q && n) std::memcpy(q, p, n);
        return q;
    };
    switch (src->vt) {
        case VT_LPWSTR:
            // The + 1 copies the terminator too: "abc" takes (3 + 1) * 2 = 8 bytes.
            copy.pwszVal = static_cast<LPWSTR>(dup(src->pwszVal, (win32::wide_length(src->pwszVal) + 1) * sizeof(WCHAR)));
            if (!copy.pwszVal) return E_OUTOFMEMORY;
            break;
        case VT_LPSTR:
            copy.pszVal = static_cast<LPSTR>(dup(src->pszVal, std::strlen(src->pszVal) + 1));
            if (!copy.pszVal) return E_OUTOFMEMORY;
            break;
        case VT_BLOB:
            copy.blob.pBlobData = static_cast<BYTE*>(dup(src->blob.pBlobData, src->blob.cbSize));
            if (!copy.blob.pBlobData) return E_OUTOFMEMORY;
            break;
        case VT_CLSID:
            copy.puuid = static_cast<CLSID*>(dup(src->puuid, sizeof(CLSID)));
            if (!copy.puuid) return E_OUTOFMEMORY;
            break;
        case VT_BSTR:
            copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            break;
        // Scalars sit in the union itself and already came over with the struct copy.
        default: break;
    }
    *dst = copy;
    return S_OK;
}

namespace win32::audio {
namespace {

constexpr const char16_t* kVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// VT_BOOL is 11, for example, so a boolean is stored with registry type 0x4000000B. The variant
// type thus survives a round trip that the standard registry types could not express.
constexpr DWORD kTypedValue = 0x40000000u;  // registry type of other variant types: + vt

// One spelling for key names, value names and ids. The ids are compared as plain strings by the
// watcher, so letter case has to stay uniform.
std::u16string lower_guid(const GUID& g) { return to_lower(guid_to_string(g)); }


// Size of the fixed-size variant types stored as their bytes.
std::size_t scalar_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_FILETIME: return 8;
        // Zero means "not a scalar": write_property refuses such a type, and read_property goes on
        // to its CLSID and blob branches.
        default: return 0;
    }
}

// Returns null on failure with the reason in hr; otherwise the caller must close the key. With
// `create` set, a missing key is made instead of reported.
HKEY open(const std::u16string& path, REGSAM sam, bool create, HRESULT& hr) {
    HKEY key = nullptr;
    const LONG e = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, sam, nullptr, &key, nullptr)
                          : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key);
    hr = e ? HRESULT_FROM_WIN32(e) : S_OK;
    return e ? nullptr : key;
}

}  // namespace

// Any flow other than eCapture maps to Render, so callers have to reject values such as eAll
// beforehand, as add_endpoint does.
std::u16string flow_key(EDataFlow flow) {
    return std::u16string(kAudioKey) + (flow == eCapture ? u"\\Capture" : u"\\Render");
}

// Read from the registry at each call, so a change by set_layout takes effect at once. A value
// that is missing, not a string or too long for the buffer means windows10.
Layout layout() {
    WCHAR build[32];
    DWORD cb = sizeof build;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kVersion, u"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, build, &cb))
        return Layout::windows10;
    // 22631 gives windows11 and 19045 gives windows10; text without leading digits becomes 0 and
    // so windows10.
    return std::atoi(utf16_to_utf8(build).c_str()) >= 22000 ? Layout::windows11 : Layout::windows10;
}

// Writes a build number from the matching side of layout()'s 22000 threshold. Nothing is reported
// to the caller if the key cannot be opened.
void set_layout(Layout l) {
    HRESULT hr;
    HKEY key = open(kVersion, KEY_WRITE, true, hr);
    if (!key) return;
    const std::u16string build = l == Layout::windows11 ? u"22631" : u"19045";
    RegSetValueExW(key, u"CurrentBuildNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(build.c_str()),
                   static_cast<DWORD>((build.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

std::u16string endpoint_key(EDataFlow flow, const GUID& endpoint) {
    return flow_key(flow) + u"\\" + lower_guid(endpoint);
}

// The third number in the prefix carries the flow, 0 for render and 1 for capture.
// parse_endpoint_id holds the same two prefixes, so both must change together.
std::u16string endpoint_id(EDataFlow flow, const GUID& endpoint) {
    return std::u16string(flow == eCapture ? u"{0.0.1.00000000}." : u"{0.0.0.00000000}.") + lower_guid(endpoint);
}

std::optional<std::pair<EDataFlow, GUID>> parse_endpoint_id(std::u16string_view id) {
    constexpr std::u16string_view render = u"{0.0.0.00000000}.", capture = u"{0.0.1.00000000}.";
    // Both prefixes have 17 characters and a braced GUID has 38, so only ids of exactly 55 pass.
    // This also keeps the substr calls below within range.
    if (id.size() != render.size() + 38) return std::nullopt;
    EDataFlow flow;
    if (id.substr(0, render.size()) == render) flow = eRender;
    else if (id.substr(0, capture.size()) == capture) flow = eCapture;
    else return std::nullopt;
    const auto guid = guid_from_string(id.substr(render.size()));
    if (!guid) return std::nullopt;
    return std::make_pair(flow, *guid);
}

// Gives "{fmtid},pid", for example "{...},14" for pid 14. The watcher looks up friendly names by
// this same name, so the format is shared with it.
std::u16string property_value_name(REFPROPERTYKEY key) {
    return lower_guid(key.fmtid) + u"," + utf8_to_utf16(std::to_string(key.pid));
}

// The caller keeps ownership of `key` and must clear pv. In each branch that allocates, vt is set
// only after the allocation succeeded, so a failure leaves VT_EMPTY and nothing to free.
HRESULT read_property(HKEY key, REFPROPERTYKEY pkey, PROPVARIANT* pv) {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    const std::u16string name = property_value_name(pkey);
    DWORD type = 0, size = 0;
    // The first query only asks for the size; the second fetches the data into a buffer of that
    // size.
    LONG e = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (e == ERROR_FILE_NOT_FOUND) return S_OK;  // an absent value is VT_EMPTY
    std::vector<BYTE> data(size);
    if (!e) e = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (e) return HRESULT_FROM_WIN32(e);
    // The value may have become shorter between the two queries; size now tells what was really
    // copied.
    data.resize(size);
    if (type == REG_DWORD && size == 4) {
        pv->vt = VT_UI4;
        std::memcpy(&pv->ulVal, data.data(), 4);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Registry strings need not be terminated or even in length. An odd last byte is dropped
        // (7 bytes give 3 characters), and the string's own terminator bounds the c_str() below.
        std::u16string text(size / 2, u'\0');
        std::memcpy(text.data(), data.data(), text.size() * 2);
        text = std::u16string(text.c_str());  // up to the terminator
        pv->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
        if (!pv->pwszVal) return E_OUTOFMEMORY;
        std::memcpy(pv->pwszVal, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        pv->vt = VT_LPWSTR;
    } else if (type > kTypedValue && size != 0 && scalar_size(static_cast<VARTYPE>(type - kTypedValue)) == size) {
        // A scalar kept in the variant itself (scalar_size is 0 for every other type).
        pv->vt = static_cast<VARTYPE>(type - kTypedValue);
        // The union members share their start and a scalar has at most 8 bytes, so copying to
        // uhVal fills whichever member vt names.
        std::memcpy(&pv->uhVal, data.data(), size);
    } else if (type == kTypedValue + VT_CLSID && size == sizeof(CLSID)) {
        // A CLSID is held by pointer, not in the union, so it needs its own allocation and cannot
        // take the scalar branch.
        pv->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!pv->puuid) return E_OUTOFMEMORY;
        std::memcpy(pv->puuid, data.data(), sizeof(CLSID));
        pv->vt = VT_CLSID;
    } else {
        // REG_BINARY, and whatever else is there, is a byte block.
        pv->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(size ? size : 1));
        // An empty value still asks for one byte, so null here can only mean that memory ran out.
        if (!pv->blob.pBlobData) return E_OUTOFMEMORY;
        if (size) std::memcpy(pv->blob.pBlobData, data.data(), size);
        pv->blob.cbSize = size;
        pv->vt = VT_BLOB;
    }
    return S_OK;
}

// Each type is stored so that read_property returns the same vt. VT_UI4 alone uses plain
// REG_DWORD; VT_I4 goes through the typed form and therefore comes back signed. VT_LPSTR and
// VT_BSTR are refused.
HRESULT write_property(HKEY key, REFPROPERTYKEY pkey, const PROPVARIANT& pv) {
    const std::u16string name = property_value_name(pkey);
    DWORD type;
    const BYTE* data;
    DWORD size;
    // Declared outside the switch because `data` points into it until RegSetValueExW has run.
    std::u16string text;
    switch (pv.vt) {
        case VT_EMPTY: {
            // Writing VT_EMPTY removes the value, matching the read side where absence is
            // VT_EMPTY. Removing a value that is already absent succeeds.
            const LONG e = RegDeleteValueW(key, name.c_str());
            return e && e != ERROR_FILE_NOT_FOUND ? HRESULT_FROM_WIN32(e) : S_OK;
        }
        case VT_UI4:
            type = REG_DWORD;
            data = reinterpret_cast<const BYTE*>(&pv.ulVal);
            size = 4;
            break;
        case VT_LPWSTR:
            if (!pv.pwszVal) return E_INVALIDARG;
            text = pv.pwszVal;
            type = REG_SZ;
            data = reinterpret_cast<const BYTE*>(text.c_str());
            size = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
            break;
        case VT_BLOB:
            // A null pointer with size 0 is a valid empty blob; only a null with a nonzero size is
            // refused.
            if (!pv.blob.pBlobData && pv.blob.cbSize) return E_INVALIDARG;
            type = REG_BINARY;
            data = pv.blob.pBlobData;
            size = pv.blob.cbSize;
            break;
        case VT_CLSID:
            if (!pv.puuid) return E_INVALIDARG;
            type = kTypedValue + VT_CLSID;
            data = reinterpret_cast<const BYTE*>(pv.puuid);
            size = sizeof(CLSID);
            break;
        default:
            size = static_cast<DWORD>(scalar_size(pv.vt));
            if (!size) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);  // not a type kept here
            type = kTypedValue + pv.vt;
            data = reinterpret_cast<const BYTE*>(&pv.uhVal);
            break;
    }
    const LONG e = RegSetValueExW(key, name.c_str(), 0, type, data, size);
    return e ? HRESULT_FROM_WIN32(e) : S_OK;
}

namespace {

HRESULT set_string(HKEY key, REFPROPERTYKEY pkey, const std::u16string& text) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    // The variant only borrows the text, and write_property does not modify it, so the cast holds
    // and pv must not be cleared.
    pv.pwszVal = const_cast<LPWSTR>(text.c_str());
    return write_property(key, pkey, pv);
}

HRESULT set_word(HKEY key, REFPROPERTYKEY pkey, DWORD value) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = value;
    return write_property(key, pkey, pv);
}

// The FxProperties keys to read, in order, and the one to write.
std::vector<std::u16string> effect_keys(EDataFlow flow, const GUID& guid, bool for_write, bool factory) {
    const std::u16string fx = endpoint_key(flow, guid) + u"\\FxProperties";
    // This layout has a single store, so for_write and factory make no difference.
    if (layout() == Layout::windows10) return {fx};
    const std::u16string user = fx + u"\\" + lower_guid(GUID_MSY_FX_STORE) + u"\\User";
    const std::u16string defaults = fx + u"\\" + lower_guid(GUID_FX_DEFAULT_STORE) + u"\\Default";
    if (for_write) return {factory ? defaults : user};
    // The user store comes first, so its value hides a default of the same name.
    return {user, defaults};
}

}  // namespace

// The flow and GUID of an endpoint that exists.
HRESULT existing_endpoint(std::u16string_view id, std::pair<EDataFlow, GUID>& out) {
    const auto parsed = parse_endpoint_id(id);
    if (!parsed) return E_INVALIDARG;
    HRESULT hr;
    HKEY key = open(endpoint_key(parsed->first, parsed->second), KEY_READ, false, hr);
    // Any failure to open the key counts as not found, whatever the registry error was.
    if (!key) return E_NOTFOUND;
    RegCloseKey(key);
    out = *parsed;
    return S_OK;
}

// Adding an endpoint that already exists rewrites its state and properties but keeps its Order. A
// failure midway leaves what was written so far in place.
HRESULT add_endpoint(const EndpointSpec& spec, std::u16string* id) {
    if (spec.flow != eRender && spec.flow != eCapture) return E_INVALIDARG;
    HRESULT hr;
    HKEY flow = open(flow_key(spec.flow), KEY_ALL_ACCESS, true, hr);
    if (!flow) return hr;
    DWORD count = 0;
    // Counted before the endpoint's own key is created: with two endpoints present, a new third
    // one gets Order 2.
    RegQueryInfoKeyW(flow, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(flow);
    const std::u16string path = endpoint_key(spec.flow, spec.guid);
    HKEY key = open(path, KEY_ALL_ACCESS, true, hr);
    if (!key) return hr;
    DWORD order = count, cb = sizeof order;
    if (RegGetValueW(key, nullptr, u"Order", RRF_RT_DWORD, nullptr, &order, &cb)) {
        // Set again because the failed read may have changed `order`.
        order = count;
        RegSetValueExW(key, u"Order", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&order), 4);
    }
    // take_snapshot skips keys without DeviceState, so the watcher counts the endpoint only from
    // this write on.
    RegSetValueExW(key, u"DeviceState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&spec.state), 4);
    HKEY props = nullptr;
    LONG e = RegCreateKeyExW(key, u"Properties", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &props, nullptr);
    HKEY fx = nullptr;
    if (!e) e = RegCreateKeyExW(key, u"FxProperties", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fx, nullptr);
    RegCloseKey(key);
    if (e) {
        // Properties may have been opened before creating FxProperties failed.
        if (props) RegCloseKey(props);
        return HRESULT_FROM_WIN32(e);
    }
    // The key only has to exist here; write_effect fills it later.
    RegCloseKey(fx);
    hr = set_string(props, PKEY_Device_FriendlyName, spec.friendly_name);
    if (SUCCEEDED(hr)) hr = set_string(props, PKEY_Device_DeviceDesc, spec.description);
    if (SUCCEEDED(hr)) hr = set_word(props, PKEY_AudioEndpoint_FormFactor, spec.form_factor);
    if (SUCCEEDED(hr)) hr = set_string(props, PKEY_AudioEndpoint_GUID, guid_to_string(spec.guid));
    RegCloseKey(props);
    if (SUCCEEDED(hr) && id) *id = endpoint_id(spec.flow, spec.guid);
    return hr;
}

HRESULT set_endpoint_state(std::u16string_view id, DWORD state) {
    const auto parsed = parse_endpoint_id(id);
    // The state must be nonzero and contain no bits outside DEVICE_STATEMASK_ALL.
    if (!parsed || (state & ~DEVICE_STATEMASK_ALL) || !state) return E_INVALIDARG;
    HRESULT hr;
    HKEY key = open(endpoint_key(parsed->first, parsed->second), KEY_SET_VALUE, false, hr);
    // Only a missing key becomes E_NOTFOUND; other errors, such as denied access, reach the caller
    // unchanged.
    if (!key) return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? E_NOTFOUND : hr;
    const LONG e = RegSetValueExW(key, u"DeviceState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&state), 4);
    RegCloseKey(key);
    return e ? HRESULT_FROM_WIN32(e) : S_OK;
}

HRESULT set_default_endpoint(std::u16string_view id, ERole role) {
    const auto parsed = parse_endpoint_id(id);
    if (!parsed || role < eConsole || role > eCommunications) return E_INVALIDARG;
    HRESULT hr;
    // Opened only to prove that the endpoint exists, so a role is not pointed at an unknown GUID.
    HKEY key = open(endpoint_key(parsed->first, parsed->second), KEY_READ, false, hr);
    if (!key) return E_NOTFOUND;
    RegCloseKey(key);
    HKEY flow = open(flow_key(parsed->first), KEY_SET_VALUE, false, hr);
    if (!flow) return hr;
    // The value sits in the flow's key, so render and capture have separate defaults. eConsole
    // gives "Role:0", the name take_snapshot reads back.
    const std::u16string name = u"Role:" + utf8_to_utf16(std::to_string(role));
    const std::u16string guid = lower_guid(parsed->second);
    const LONG e = RegSetValueExW(flow, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(guid.c_str()),
                                  static_cast<DWORD>((guid.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(flow);
    return e ? HRESULT_FROM_WIN32(e) : S_OK;
}

HRESULT read_effect(std::u16string_view id, REFPROPERTYKEY pkey, PROPVARIANT* pv) {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    std::pair<EDataFlow, GUID> endpoint;
    HRESULT hr = existing_endpoint(id, endpoint);
    if (FAILED(hr)) return hr;
    const auto* parsed = &endpoint;
    for (const auto& path : effect_keys(parsed->first, parsed->second, false, false)) {
        HKEY key = open(path, KEY_READ, false, hr);
        // A store that was never written has no key; that is no error, and the next one is tried.
        if (!key) continue;
        hr = read_property(key, pkey, pv);
        RegCloseKey(key);
        // An error or a found value ends the search; VT_EMPTY moves on. A property missing under
        // User is thus looked up under Default.
        if (FAILED(hr) || pv->vt != VT_EMPTY) return hr;
    }
    return S_OK;  // VT_EMPTY: the map has no such value
}

// Changes one store only and creates its key if needed. Writing VT_EMPTY to the user store
// therefore makes read_effect fall back to the default value in the two-store layout.
HRESULT write_effect(std::u16string_view id, REFPROPERTYKEY pkey, const PROPVARIANT& pv, bool factory) {
    std::pair<EDataFlow, GUID> endpoint;
    HRESULT hr = existing_endpoint(id, endpoint);
    if (FAILED(hr)) return hr;
    const auto* parsed = &endpoint;
    HKEY key = open(effect_keys(parsed->first, parsed->second, true, factory).front(), KEY_ALL_ACCESS, true, hr);
    if (!key) return hr;
    hr = write_property(key, pkey, pv);
    RegCloseKey(key);
    return hr;
}

}  // namespace win32::audio
