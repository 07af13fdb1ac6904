/*
 * Subscribes to the events of a device's services and turns each call into a text line such as
 * "Name(a, b)". attach walks the devices and services of a description, asks the device control
 * for each service object, and advises a Sink on each connection point whose interface the
 * service's type library describes. The Sink formats calls as they arrive and hands the line to
 * the callback. The connections made are kept in Impl, and destroying the log ends them.
 */
#include <mutex>
#include <string>

#include "com/ocidl.h"
#include "model.h"
#include "soap.h"
#include "upnp/upnp.h"
#include "win32/unicode.h"

namespace soundry::upnp {
namespace {

// An event sink for one dispinterface, naming each call from its type information.
class Sink final : public win32::com::Object<IDispatch> {
public:
    // Takes its own reference on the type information, which the destructor gives back, so the
    // caller may release its one after construction.
    Sink(const IID& iid, ITypeInfo* info, std::function<void(const std::string&)> line)
        : iid_(iid), info_(info), line_(std::move(line)) {
        info_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        BSTR name = nullptr;
        UINT names = 0;
        std::string text = "event" + std::to_string(id);
        // When the type information has no name for the DISPID, the fallback text stays: id 7 is
        // logged as "event7".
        if (SUCCEEDED(info_->GetNames(id, &name, 1, &names)) && names == 1) text = utf8_of(name);
        SysFreeString(name);
        text += '(';
        const UINT count = params ? params->cArgs : 0;
        // The arguments come last first; the first one is the service.
        for (UINT i = 1; i < count; ++i) {
            VARIANT value;
            VariantInit(&value);
            // With cArgs 3, i = 1 reads rgvarg[1] and i = 2 reads rgvarg[0], so the service in
            // rgvarg[2] is left out. The copy also follows by-reference arguments to their values.
            VariantCopyInd(&value, &params->rgvarg[count - 1 - i]);
            if (i > 1) text += ", ";
            text += value_to_text(value).value_or("?");
            VariantClear(&value);
        }
        text += ')';
        {
            // Static, so one lock covers all sinks and lines from different services or threads do
            // not mix.
            static std::mutex output;
            std::lock_guard hold(output);
            line_(text);
        }
        if (result) {
            VariantInit(result);
            result->vt = VT_I4;
            result->lVal = S_OK;
        }
        return S_OK;
    }

private:
    ~Sink() override { info_->Release(); }
    void* query(REFIID riid) override {
        // The events interface is answered with the IDispatch pointer, since its calls arrive
        // through Invoke.
        return riid == IID_IDispatch || riid == iid_ ? static_cast<IDispatch*>(this) : nullptr;
    }
    const IID iid_;
    ITypeInfo* info_;
    std::function<void(const std::string&)> line_;
};

}  // namespace

struct EventLog::Impl {
    struct Connection {
        IConnectionPoint* point;
        DWORD cookie;
    };
    std::vector<Connection> connections;
    // Unadvise comes before Release: the cookie means something only to the connection point that
    // gave it.
    ~Impl() {
        for (Connection& c : connections) {
            c.point->Unadvise(c.cookie);
            c.point->Release();
        }
    }
};

EventLog::EventLog() : impl_(std::make_unique<Impl>()) {}
EventLog::~EventLog() = default;

// Stops at the first unique name or service object that cannot be had and returns that error.
// Connections made up to then stay until the log is destroyed.
HRESULT EventLog::attach(IUPnPRegistrar* registrar, IUnknown* device, BSTR identifier, const std::string& description,
                         std::function<void(const std::string&)> line) {
    Description d;
    if (!registrar || !device || !parse_description(description, d, nullptr)) return E_INVALIDARG;
    IUPnPDeviceControl* control = nullptr;
    HRESULT hr = device->QueryInterface(IID_IUPnPDeviceControl, reinterpret_cast<void**>(&control));
    if (FAILED(hr)) return hr;
    for (const DeviceEntry& e : d.devices) {
        const std::u16string templ = win32::utf8_to_utf16(e.template_udn);
        BSTR b_templ = SysAllocString(templ.c_str());
        BSTR udn = nullptr;
        hr = registrar->GetUniqueDeviceName(identifier, b_templ, &udn);
        SysFreeString(b_templ);
        if (FAILED(hr)) break;
        for (const ServiceEntry& s : e.services) {
            const std::u16string id = win32::utf8_to_utf16(s.id);
            BSTR b_id = SysAllocString(id.c_str());
            IDispatch* service = nullptr;
            hr = control->GetServiceObject(udn, b_id, &service);
            SysFreeString(b_id);
            if (FAILED(hr)) break;
            ITypeInfo* info = nullptr;
            ITypeLib* library = nullptr;
            UINT index = 0;
            IConnectionPointContainer* container = nullptr;
            IEnumConnectionPoints* points = nullptr;
            // A service without type information or connection points is passed over, and hr stays
            // a success. Pointers a failed step never set stay null, which the releases below
            // check.
            if (SUCCEEDED(service->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info)) &&
                SUCCEEDED(info->GetContainingTypeLib(&library, &index)) &&
                SUCCEEDED(service->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) &&
                SUCCEEDED(container->EnumConnectionPoints(&points))) {
                IConnectionPoint* point = nullptr;
                ULONG fetched = 0;
                while (points->Next(1, &point, &fetched) == S_OK && fetched == 1) {
                    IID iid;
                    ITypeInfo* events = nullptr;
                    DWORD cookie = 0;
                    if (SUCCEEDED(point->GetConnectionInterface(&iid)) &&
                        SUCCEEDED(library->GetTypeInfoOfGuid(iid, &events))) {
                        auto* sink = new Sink(iid, events, line);
                        if (SUCCEEDED(point->Advise(static_cast<IDispatch*>(sink), &cookie))) {
                            // The stored connection needs a reference of its own, because the one
                            // from Next is released at the end of each round.
                            point->AddRef();
                            impl_->connections.push_back({point, cookie});
                        }
                        // Drops the creator's reference. After a successful Advise the connection
                        // point holds the sink, and after a failed one this ends it.
                        sink->Release();
                        events->Release();
                    }
                    point->Release();
                }
            }
            if (points) points->Release();
            if (container) container->Release();
            if (library) library->Release();
            if (info) info->Release();
            service->Release();
        }
        SysFreeString(udn);
        // The break in the service loop leaves only that loop, so the failure is tested again
        // here, after udn is freed.
        if (FAILED(hr)) break;
    }
    control->Release();
    return hr;
}

}  // namespace soundry::upnp
