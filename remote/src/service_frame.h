// The frame the five services of the remote-control device share.
//
// A service is one COM object (not aggregatable) with its dual interface over the registered
// type library, IUPnPEventSource for the device host, and a connection point container with one
// point for its event dispinterface. QueryInterface answers, in this order, the service
// interface, IDispatch, IUPnPEventSource, IConnectionPointContainer and IUnknown.
//
// State changes follow one rule: check the range (E_INVALIDARG), then test and store under the
// service's lock (an equal value changes nothing and announces nothing); a changed value is
// announced to the device host (OnStateChanged) when the change carries the network flag, and
// to the driver (the COM event) when it carries the host flag. Network actions and property puts
// carry both; the host-side setters (names ending in Int) the network flag only. No sink is ever
// called under the lock, so a sink may call back into the service.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <upnphost.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "remote/msy_synet.h"

// Which announcements a change makes.
enum ChangeFlags : unsigned {
    kNetworkEvent = 1,  // OnStateChanged to the device host's sink
    kHostEvent = 2,     // the COM event to the driver's sinks
    kBothEvents = kNetworkEvent | kHostEvent,
};

// T: the service class (with kAdviseFailureText); Itf: its dual interface; piid, pdiid: the
// identifiers of the interface and of its event dispinterface.
template <class T, class Itf, const IID* piid, const IID* pdiid>
class ATL_NO_VTABLE CServiceFrame : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IDispatchImpl<Itf, piid, &LIBID_SyRemoteLib, 1, 0>,
                                    public IUPnPEventSource,
                                    public IConnectionPointContainerImpl<T>,
                                    public IConnectionPointImpl<T, pdiid> {
public:
    IUnknown* GetUnknown() { return static_cast<Itf*>(static_cast<T*>(this)); }
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {
        return InternalQueryInterface(static_cast<T*>(this), _GetEntries(), iid, ppv);
    }
    static const _ATL_INTMAP_ENTRY* _GetEntries() {
        static const _ATL_INTMAP_ENTRY entries[] = {
            {piid, &_AtlCastTo<T, Itf>},
            {&IID_IDispatch, &_AtlCastTo<T, IDispatch>},
            {&IID_IUPnPEventSource, &_AtlCastTo<T, IUPnPEventSource>},
            {&IID_IConnectionPointContainer, &_AtlCastTo<T, IConnectionPointContainer>},
            {nullptr, nullptr},
        };
        return entries;
    }
    static const _ATL_CONNMAP_ENTRY* GetConnMap(int* pnEntries) {
        static const _ATL_CONNMAP_ENTRY entries[] = {
            {pdiid, &_AtlConnectionPointOf<T, pdiid>},
            {nullptr, nullptr},
        };
        if (pnEntries) *pnEntries = 1;
        return entries;
    }

    // IUPnPEventSource. The device host's sink replaces any held one, which is released.
    STDMETHOD(Advise)(IUnknown* pesSubscriber) override {
        CComPtr<IUPnPEventSink> sink;
        HRESULT hr = pesSubscriber ? pesSubscriber->QueryInterface(IID_IUPnPEventSink,
                                                                   reinterpret_cast<void**>(&sink))
                                   : E_POINTER;
        if (SUCCEEDED(hr) && !sink) hr = E_NOINTERFACE;
        if (FAILED(hr)) {
            OutputDebugStringW(T::kAdviseFailureText);
            sink.Release();
        }
        CComPtr<IUPnPEventSink> old;
        Lock();
        old.Attach(m_upnpSink.Detach());
        m_upnpSink.Attach(sink.Detach());
        Unlock();
        return hr;  // the old sink goes outside the lock
    }
    // Drops the held sink, whichever subscriber is named.
    STDMETHOD(Unadvise)(IUnknown*) override {
        CComPtr<IUPnPEventSink> old;
        Lock();
        old.Attach(m_upnpSink.Detach());
        Unlock();
        return S_OK;
    }

protected:
    // The service's own dual-interface pointer, the first argument of every event.
    IDispatch* Self() { return static_cast<Itf*>(static_cast<T*>(this)); }

    // Tells the device host's sink, if one is held, that the variable `dispid` changed. The sink
    // is referenced under the lock and called outside it.
    void Notify(DISPID dispid) {
        CComPtr<IUPnPEventSink> sink;
        Lock();
        sink = m_upnpSink;
        Unlock();
        if (sink) sink->OnStateChanged(1, &dispid);
    }

    // Stores `value` into `field` unless they are equal, testing and storing under the lock;
    // whether the value changed.
    template <class V>
    bool Store(V& field, const V& value) {
        CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
        if (field == value) return false;
        field = value;
        return true;
    }

    // A property get: a copy of `field` under the lock.
    template <class V>
    HRESULT Read(const V& field, V* pVal) {
        if (!pVal) return E_INVALIDARG;
        Lock();
        *pVal = field;
        Unlock();
        return S_OK;
    }
    // A text property get: a fresh copy for the caller; E_POINTER when no text is stored.
    HRESULT ReadText(const CComBSTR& field, BSTR* pVal) {
        if (!pVal) return E_INVALIDARG;
        *pVal = nullptr;
        CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
        if (!field) return E_POINTER;
        *pVal = field.Copy();
        return *pVal ? S_OK : E_OUTOFMEMORY;
    }

    // Raises the event `dispid` on every connected sink with the service pointer and `args`
    // (in declared order; a text argument as a fresh copy); the last sink's outcome.
    HRESULT Raise(DISPID dispid, std::initializer_list<CComVariant> args = {}) {
        std::vector<CComVariant> all;
        if (!InDispatchOrder(args.begin(), args.size(), all)) return E_OUTOFMEMORY;
        return this->FireEvent(dispid, all.data(), static_cast<UINT>(all.size()));
    }

    // For raising a series of events sink by sink: the number of positions in the sink list,
    // and the sink at a position (null for an empty one or one beyond the list), held.
    int SinkPositions() {
        Lock();
        const int count = this->m_vec.GetSize();
        Unlock();
        return count;
    }
    CComPtr<IDispatch> SinkAt(int position) {
        CComPtr<IDispatch> sink;
        Lock();
        // The sink answered the event dispinterface: its pointer is an IDispatch.
        sink = reinterpret_cast<IDispatch*>(this->m_vec.GetAt(position));
        Unlock();
        return sink;
    }
    // Raises the event `dispid` on `sink` alone, as Raise does on each; the sink's outcome.
    HRESULT RaiseOn(IDispatch* sink, DISPID dispid, const std::vector<CComVariant>& args) {
        std::vector<CComVariant> all;
        if (!InDispatchOrder(args.data(), args.size(), all)) return E_OUTOFMEMORY;
        DISPPARAMS params{all.data(), nullptr, static_cast<UINT>(all.size()), 0};
        CComVariant result;
        const HRESULT hr = sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                        &params, &result, nullptr, nullptr);
        if (FAILED(hr)) return hr;
        switch (result.vt) {
            case VT_ERROR:
            case VT_I4:
            case VT_UI4:
            case VT_INT:
            case VT_UINT:
            case VT_HRESULT:
                return static_cast<HRESULT>(result.lVal);
            default:
                return hr;
        }
    }

    // Announces a change of the variable `dispid` as `flags` ask: to the device host, then to
    // the driver through `raise`. S_OK, or the driver's outcome when the host event is asked for.
    template <class RaiseEvent>
    HRESULT Announce(DISPID dispid, unsigned flags, RaiseEvent&& raise) {
        if (flags & kNetworkEvent) Notify(dispid);
        return flags & kHostEvent ? raise() : S_OK;
    }

    // The change rule for one state variable: store `value` unless equal, then announce it as
    // `flags` ask (the host event through `raise`). S_OK when nothing changed or no host event
    // is asked for, else the event's outcome.
    template <class V, class RaiseEvent>
    HRESULT Change(V& field, const V& value, DISPID dispid, unsigned flags, RaiseEvent&& raise) {
        if (!Store(field, value)) return S_OK;
        return Announce(dispid, flags, raise);
    }
    template <class V>
    HRESULT Change(V& field, const V& value, DISPID dispid, unsigned flags) {
        return Change(field, value, dispid, flags & kNetworkEvent, [] { return HRESULT{S_OK}; });
    }

private:
    // The service pointer and `args` (declared order) as IDispatch wants them, the last first;
    // false when an argument could not be copied.
    bool InDispatchOrder(const CComVariant* args, std::size_t count, std::vector<CComVariant>& all) {
        all.clear();
        all.reserve(count + 1);
        all.emplace_back(Self());
        for (std::size_t i = 0; i < count; ++i) {
            const CComVariant& arg = args[i];
            if (arg.vt == VT_ERROR) return false;  // a text copy that could not be made
            all.push_back(arg);
            if (all.back().vt != arg.vt) return false;
        }
        std::reverse(all.begin(), all.end());  // IDispatch order: the last argument first
        return true;
    }

    CComPtr<IUPnPEventSink> m_upnpSink;  // the device host's sink, at most one
};
