// IDispatch for a dual interface `I`, through the type information that describes it: names
// by ITypeInfo::GetIDsOfNames, calls by ITypeInfo::Invoke and so by the stubs generated from
// the interface's table (com/typelib.h).
//
//   class Sample : public win32::com::Object<soundry::com::Dispatch<ISample>> {
//   public:
//       explicit Sample(ITypeLib* library) { set_type_info(library, IID_ISample); }
//       ...
//   };
//
// Without type information every call answers E_UNEXPECTED.
#pragma once

#include "com/oleauto.h"

namespace soundry::com {

template <class I>
class Dispatch : public I {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = info_ ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        if (iTInfo != 0 || !info_) return DISP_E_BADINDEX;
        info_->AddRef();
        *ppTInfo = info_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                            DISPID* rgDispId) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!info_) return E_UNEXPECTED;
        return info_->GetIDsOfNames(rgszNames, cNames, rgDispId);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!info_) return E_UNEXPECTED;
        return info_->Invoke(static_cast<I*>(this), dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo,
                             puArgErr);
    }

protected:
    Dispatch() = default;
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;
    ~Dispatch() {
        if (info_) info_->Release();
    }

    // Takes a reference to `info`, which must describe I.
    void set_type_info(ITypeInfo* info) {
        if (info) info->AddRef();
        if (info_) info_->Release();
        info_ = info;
    }
    // I's type information from `library`, by I's interface identifier.
    HRESULT set_type_info(ITypeLib* library, REFIID iid) {
        if (!library) return E_INVALIDARG;
        ITypeInfo* info = nullptr;
        const HRESULT hr = library->GetTypeInfoOfGuid(iid, &info);
        if (FAILED(hr)) return hr;
        set_type_info(info);
        info->Release();
        return S_OK;
    }

private:
    ITypeInfo* info_ = nullptr;
};

}  // namespace soundry::com
