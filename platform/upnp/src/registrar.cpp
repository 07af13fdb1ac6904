// The registrar object, its class, and the host's settings.
#include <string>

#include "com/com.h"
#include "host.h"
#include "upnp/upnp.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/unicode.h"

namespace soundry::upnp {
namespace {

// The key under HKEY_LOCAL_MACHINE that both read_settings and write_settings use, so the two must
// keep the same value names and types.
constexpr const char16_t* kParameters = u"SYSTEM\\CurrentControlSet\\Services\\upnphost\\Parameters";
constexpr DWORD kMaxPort = 65535;

// One client's view of the process's device host, which it keeps running while it lives.
class Registrar final : public win32::com::Object<IUPnPRegistrar, IUPnPHostEndpoints> {
public:
    // Takes over the host user that create_registrar got from acquire_host; it adds none itself,
    // and the destructor gives that one back.
    explicit Registrar(Host* host) : host_(host) {}

    HRESULT STDMETHODCALLTYPE RegisterDevice(BSTR, BSTR, BSTR, BSTR, BSTR, LONG, BSTR* id) override {
        if (id) *id = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterRunningDevice(BSTR description, IUnknown* control, BSTR init, BSTR resources,
                                                    LONG lifetime, BSTR* identifier) override {
        return host_register_running_device(host_, description, control, init, resources, lifetime, identifier);
    }
    HRESULT STDMETHODCALLTYPE RegisterDeviceProvider(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUniqueDeviceName(BSTR identifier, BSTR template_udn, BSTR* udn) override {
        return host_unique_device_name(host_, identifier, template_udn, udn);
    }
    HRESULT STDMETHODCALLTYPE UnregisterDevice(BSTR identifier, BOOL) override {
        return host_unregister_device(host_, identifier);
    }
    HRESULT STDMETHODCALLTYPE UnregisterDeviceProvider(BSTR) override { return E_NOTIMPL; }

    // The ports are written after the address has been allocated, so running out of memory leaves
    // them untouched. The caller owns the returned BSTR and frees it with SysFreeString.
    HRESULT STDMETHODCALLTYPE GetEndpoints(BSTR* address, USHORT* ssdp_port, USHORT* http_port) override {
        if (!address || !ssdp_port || !http_port) return E_POINTER;
        std::string text;
        std::uint16_t ssdp = 0, http = 0;
        host_endpoints(host_, &text, &ssdp, &http);
        *address = SysAllocString(win32::utf8_to_utf16(text).c_str());
        if (!*address) return E_OUTOFMEMORY;
        *ssdp_port = ssdp;
        *http_port = http;
        return S_OK;
    }

private:
    // Private, so that clients end the object through Release; this may stop the host if it was
    // the last user.
    ~Registrar() override { release_host(); }
    // The casts matter because the result travels as void*: each interface must be returned as the
    // address of its own base.
    void* query(REFIID riid) override {
        if (riid == IID_IUPnPRegistrar) return static_cast<IUPnPRegistrar*>(this);
        if (riid == IID_IUPnPHostEndpoints) return static_cast<IUPnPHostEndpoints*>(this);
        return nullptr;
    }
    Host* const host_;
};

// The class factory function. It checks the arguments and the service before it acquires a host,
// so those early returns have no user to give back. A service whose state cannot be read counts as
// stopped.
HRESULT create_registrar(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The registrar lives in the service "upnphost".
    if (win32::service_state(u"upnphost").value_or(SERVICE_STOPPED) != SERVICE_RUNNING) return CO_E_SERVER_EXEC_FAILURE;
    HRESULT hr = S_OK;
    Host* host = acquire_host(&hr);
    if (!host) return hr;
    auto* registrar = new Registrar(host);
    hr = registrar->QueryInterface(riid, ppv);
    // Drops the creation reference. If QueryInterface failed, this is the last one, and the
    // destructor then releases the host, so the failure path needs no cleanup of its own.
    registrar->Release();
    return hr;
}

// A value that is missing, unreadable or not a REG_DWORD gives the fallback.
DWORD read_dword(const char16_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return fallback;
    return value;
}

// Its initializer runs the registration during static initialization; the comma expression just
// supplies a value to store.
[[maybe_unused]] const bool g_registered = (register_registrar_class(), true);

}  // namespace

void register_registrar_class() { win32::com::register_class(CLSID_UPnPRegistrar, create_registrar); }

Settings read_settings() {
    Settings s;
    // Room for 63 characters and the terminator. A longer address makes the call fail, and the
    // default address stays.
    WCHAR text[64];
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, u"ListenAddress", RRF_RT_REG_SZ, nullptr, text, &size) ==
        ERROR_SUCCESS)
        s.listen_address = win32::utf16_to_utf8(text);
    const DWORD ssdp = read_dword(u"SsdpPort", kDefaultSsdpPort);
    const DWORD http = read_dword(u"HttpPort", 0);
    // Checked before narrowing: 70000 would otherwise wrap to port 4464. An out-of-range number
    // leaves the default of Settings in place.
    if (ssdp <= kMaxPort) s.ssdp_port = static_cast<std::uint16_t>(ssdp);
    if (http <= kMaxPort) s.http_port = static_cast<std::uint16_t>(http);
    return s;
}

// The values are written in turn and the first failure stops the rest, so false can mean that some
// of the new settings are already stored.
bool write_settings(const Settings& settings) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::u16string address = win32::utf8_to_utf16(settings.listen_address);
    // Widened to DWORD because REG_DWORD data is four bytes long.
    const DWORD ssdp = settings.ssdp_port, http = settings.http_port;
    const bool ok =
        RegSetValueExW(key, u"ListenAddress", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                       static_cast<DWORD>((address.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS &&
        RegSetValueExW(key, u"SsdpPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ssdp), sizeof ssdp) ==
            ERROR_SUCCESS &&
        RegSetValueExW(key, u"HttpPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&http), sizeof http) ==
            ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace soundry::upnp
