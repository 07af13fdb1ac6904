// ITypeLib and ITypeInfo over the C++ tables of com/typelib.h, the checks a table passes when
// it is loaded, and Invoke through the tables' stubs.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "com/typelib.h"
#include "typelib_internal.h"
#include "win32/module.h"
#include "win32/unicode.h"

namespace soundry::com::typelib {
namespace {

// {00020430-0000-0000-C000-000000000046}
constexpr GUID kStdole2{0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// A reference to a type of the standard OLE library rather than of the library itself.
constexpr HREFTYPE kStdoleReference = 0x80000000u;
// The member identifiers of an enumeration's constants.
constexpr MEMBERID kConstantBase = 0x40000000;

const Library& stdole2_table() {
    static const Library library = Library(kStdole2, 2, 0, 0, u"stdole", u"OLE Automation")
                                       .add(make_type(TKIND_INTERFACE, u"IUnknown", IID_IUnknown, TYPEFLAG_FHIDDEN, {}))
                                       .add(make_type(TKIND_INTERFACE, u"IDispatch", IID_IDispatch, 0, {}));
    return library;
}

BSTR copy_text(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

bool supported_vt(VARTYPE vt) {
    switch (vt & ~VT_BYREF) {
    case VT_I4: case VT_UI4: case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR: case VT_DISPATCH:
    case VT_UNKNOWN: case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

bool is_interface(const Type& t) { return t.kind == TKIND_DISPATCH || t.kind == TKIND_INTERFACE; }

// Whether a member's parameters make sense: counts, names, flags, types.
bool sound_member(const Type& type, const Member& m) {
    if (m.name.empty() || m.params.size() != m.arity || m.params.size() > SHRT_MAX) return false;
    const bool dual = type.flags & TYPEFLAG_FDUAL;
    if (dual != (m.stub != nullptr)) return false;  // dual members are called, events only described
    if (!dual && m.kind != INVOKE_FUNC) return false;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        const bool last = i + 1 == m.params.size();
        const bool put_value = m.kind == INVOKE_PROPERTYPUT && last;
        if (p.name.empty() && !put_value) return false;
        if (!supported_vt(p.vt)) return false;
        if ((p.flags & PARAMFLAG_FOUT) && !(p.vt & VT_BYREF)) return false;
        if ((p.flags & PARAMFLAG_FRETVAL) && (!last || !(p.flags & PARAMFLAG_FOUT))) return false;
        if ((p.flags & PARAMFLAG_FOPT) && p.vt != VT_VARIANT) return false;
        if (!(p.flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) return false;
    }
    const bool has_retval = !m.params.empty() && (m.params.back().flags & PARAMFLAG_FRETVAL);
    if (m.kind == INVOKE_PROPERTYGET && dual && !has_retval) return false;
    if (m.kind == INVOKE_PROPERTYPUT && (m.params.empty() || has_retval)) return false;
    // Optional parameters come last among the inputs.
    bool optional_seen = false;
    for (std::size_t i = 0; i + (has_retval ? 1 : 0) < m.params.size(); ++i) {
        const bool opt = m.params[i].flags & PARAMFLAG_FOPT;
        if (optional_seen && !opt) return false;
        optional_seen = optional_seen || opt;
    }
    return true;
}

// The checks a table passes before it is served.
HRESULT check(const Library& lib) {
    if (lib.layout != kLayoutVersion) return TYPE_E_INVALIDSTATE;
    if (lib.name.empty() || lib.types.size() > 0xFFFF) return TYPE_E_INVALIDSTATE;
    std::set<std::u16string, win32::IgnoreCaseLess> type_names;
    for (const Type& t : lib.types) {
        if (t.name.empty() || !type_names.insert(t.name).second) return TYPE_E_INVALIDSTATE;
        if (t.members.size() > 0xFFFF || t.constants.size() > 0xFFFF || t.implemented.size() > 0xFFFF)
            return TYPE_E_INVALIDSTATE;
        switch (t.kind) {
        case TKIND_ENUM: {
            if (!t.members.empty() || !t.implemented.empty()) return TYPE_E_INVALIDSTATE;
            std::set<std::u16string, win32::IgnoreCaseLess> names;
            for (const Constant& c : t.constants)
                if (c.name.empty() || !names.insert(c.name).second) return TYPE_E_INVALIDSTATE;
            break;
        }
        case TKIND_DISPATCH: {
            if (!t.constants.empty() || !t.implemented.empty() || t.guid == GUID_NULL) return TYPE_E_INVALIDSTATE;
            if (!lib.imports_stdole2) return TYPE_E_INVALIDSTATE;  // IDispatch comes from stdole2
            std::set<std::pair<DISPID, int>> kinds;
            std::map<std::u16string, DISPID, win32::IgnoreCaseLess> id_of_name;
            std::map<DISPID, std::u16string> name_of_id;
            for (const Member& m : t.members) {
                if (!sound_member(t, m)) return TYPE_E_INVALIDSTATE;
                if (!kinds.insert({m.id, m.kind}).second) return TYPE_E_INVALIDSTATE;
                auto [n, fresh_name] = id_of_name.emplace(m.name, m.id);
                if (!fresh_name && n->second != m.id) return TYPE_E_INVALIDSTATE;
                auto [d, fresh_id] = name_of_id.emplace(m.id, m.name);
                if (!fresh_id && !win32::equals_ignore_case(d->second, m.name)) return TYPE_E_INVALIDSTATE;
            }
            break;
        }
        case TKIND_COCLASS:
            if (!t.constants.empty() || !t.members.empty() || t.guid == GUID_NULL) return TYPE_E_INVALIDSTATE;
            break;
        default:
            return TYPE_E_INVALIDSTATE;
        }
    }
    return S_OK;
}

class TypeLibObject;

class TypeInfoObject final : public ITypeInfo {
public:
    TypeInfoObject(TypeLibObject& lib, UINT index, const Type& type, std::vector<HREFTYPE> refs)
        : lib_(lib), index_(index), type_(type), refs_(std::move(refs)) {}
    ~TypeInfoObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        return invoke(type_, pvInstance, memid, wFlags, pDispParams, pVarResult, puArgErr);
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override;
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* pBstrMops) override {
        if (pBstrMops) *pBstrMops = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { std::free(pFuncDesc); }
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override { std::free(pVarDesc); }

private:
    const Member* member_named(std::u16string_view name) const {
        for (const Member& m : type_.members)
            if (win32::equals_ignore_case(m.name, name)) return &m;
        return nullptr;
    }

    TypeLibObject& lib_;
    UINT index_;
    const Type& type_;
    std::vector<HREFTYPE> refs_;  // the implemented types
};

class TypeLibObject final : public win32::com::Object<ITypeLib> {
public:
    TypeLibObject(const Library& table, HMODULE module) : table_(table), module_(module) {}

    // Resolves the references between types; false when a coclass names a type that is not there.
    bool build(TypeLibObject* stdole) {
        for (UINT i = 0; i < table_.types.size(); ++i) {
            const Type& t = table_.types[i];
            std::vector<HREFTYPE> refs;
            if (is_interface(t) && stdole) refs.push_back(kStdoleReference | 1);  // IDispatch
            for (const Implemented& impl : t.implemented) {
                auto own = index_of(impl.iid);
                auto standard = stdole ? stdole->index_of(impl.iid) : std::nullopt;
                if (own && is_interface(table_.types[*own])) refs.push_back(*own);
                else if (standard) refs.push_back(kStdoleReference | *standard);
                else return false;
            }
            infos_.push_back(std::make_unique<TypeInfoObject>(*this, i, t, std::move(refs)));
        }
        stdole_ = stdole;
        return true;
    }
    std::optional<UINT> index_of(const GUID& guid) const {
        if (guid == GUID_NULL) return std::nullopt;
        for (UINT i = 0; i < table_.types.size(); ++i)
            if (table_.types[i].guid == guid) return i;
        return std::nullopt;
    }
    void keep_loaded(HMODULE module) { module_ = module; }
    TypeInfoObject* info(UINT index) { return index < infos_.size() ? infos_[index].get() : nullptr; }
    TypeLibObject* stdole() const { return stdole_; }
    const Library& table() const { return table_; }

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        TypeInfoObject* found = info(index);
        if (!found) return TYPE_E_ELEMENTNOTFOUND;
        found->AddRef();
        *ppTInfo = found;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (!pTKind) return E_INVALIDARG;
        if (index >= table_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = table_.types[index].kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
        if (!ppTinfo) return E_INVALIDARG;
        *ppTinfo = nullptr;
        auto index = index_of(guid);
        if (!index) return TYPE_E_ELEMENTNOTFOUND;
        return GetTypeInfo(*index, ppTinfo);
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr) return E_INVALIDARG;
        *ppTLibAttr = new TLIBATTR{table_.libid, table_.lcid, SYS_WIN64, table_.major, table_.minor, table_.flags};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        if (index == -1) return document(table_.name, table_.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
        if (index < 0 || static_cast<UINT>(index) >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        return infos_[index]->GetDocumentation(MEMBERID_NIL, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
        if (!szNameBuf || !pfName) return E_INVALIDARG;
        const std::u16string_view name = win32::wide_view(szNameBuf);
        *pfName = FALSE;
        for (const Type& t : table_.types) {
            bool found = win32::equals_ignore_case(t.name, name);
            for (const Member& m : t.members) found = found || win32::equals_ignore_case(m.name, name);
            for (const Constant& c : t.constants) found = found || win32::equals_ignore_case(c.name, name);
            if (found) {
                *pfName = TRUE;
                break;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

    static HRESULT document(const std::u16string& name, const std::u16string& help, BSTR* pName, BSTR* pDoc,
                            DWORD* pContext, BSTR* pFile) {
        if (pName) *pName = nullptr;
        if (pDoc) *pDoc = nullptr;
        if (pFile) *pFile = nullptr;
        if (pContext) *pContext = 0;
        if (pName && !(*pName = copy_text(name))) return E_OUTOFMEMORY;
        if (pDoc && !help.empty() && !(*pDoc = copy_text(help))) {
            if (pName) SysFreeString(*pName), *pName = nullptr;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    ~TypeLibObject() override {
        infos_.clear();
        if (module_) FreeLibrary(module_);
    }
    void* query(REFIID riid) override { return riid == IID_ITypeLib ? static_cast<ITypeLib*>(this) : nullptr; }

    const Library& table_;
    HMODULE module_;
    TypeLibObject* stdole_ = nullptr;
    std::vector<std::unique_ptr<TypeInfoObject>> infos_;
};

// The standard OLE library, for the IDispatch that dual interfaces and dispinterfaces derive
// from; it lives as long as the process.
TypeLibObject* stdole2() {
    static TypeLibObject* lib = [] {
        auto* l = new TypeLibObject(stdole2_table(), nullptr);
        l->build(nullptr);
        return l;
    }();
    return lib;
}

HRESULT TypeInfoObject::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
}
// A type information object lives as long as its library.
ULONG TypeInfoObject::AddRef() { return lib_.AddRef(); }
ULONG TypeInfoObject::Release() { return lib_.Release(); }

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_INVALIDARG;
    auto* attr = new TYPEATTR{};
    attr->guid = type_.guid;
    attr->lcid = lib_.table().lcid;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->cbSizeInstance = type_.kind == TKIND_ENUM ? sizeof(LONG) : sizeof(void*);
    attr->typekind = type_.kind;
    attr->cFuncs = static_cast<WORD>(type_.members.size());
    attr->cVars = static_cast<WORD>(type_.constants.size());
    attr->cImplTypes = static_cast<WORD>(refs_.size());
    attr->cbSizeVft = is_interface(type_) ? static_cast<WORD>(7 * sizeof(void*)) : 0;  // IDispatch's vtable
    attr->cbAlignment = type_.kind == TKIND_ENUM ? sizeof(LONG) : sizeof(void*);
    attr->wTypeFlags = type_.flags;
    attr->tdescAlias.vt = VT_EMPTY;
    *ppTypeAttr = attr;
    return S_OK;
}

void describe(TYPEDESC& desc, TYPEDESC& pointee, VARTYPE vt) {
    if (vt & VT_BYREF) {
        desc.vt = VT_PTR;
        pointee.vt = vt & ~VT_BYREF;
        desc.lptdesc = &pointee;
    } else {
        desc.vt = vt;
    }
}

HRESULT TypeInfoObject::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (index >= type_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Member& m = type_.members[index];
    const std::size_t n = m.params.size();
    // One block: the description, its parameters, and what pointer parameters point at.
    void* block = std::calloc(1, sizeof(FUNCDESC) + n * (sizeof(ELEMDESC) + sizeof(TYPEDESC)));
    if (!block) return E_OUTOFMEMORY;
    auto* desc = static_cast<FUNCDESC*>(block);
    auto* params = reinterpret_cast<ELEMDESC*>(desc + 1);
    auto* pointees = reinterpret_cast<TYPEDESC*>(params + n);
    desc->memid = m.id;
    desc->lprgelemdescParam = n ? params : nullptr;
    desc->funckind = FUNC_DISPATCH;
    desc->invkind = m.kind;
    desc->callconv = CC_STDCALL;
    desc->cParams = static_cast<SHORT>(n);
    desc->oVft = (type_.flags & TYPEFLAG_FDUAL) ? static_cast<SHORT>((7 + index) * sizeof(void*)) : 0;
    desc->elemdescFunc.tdesc.vt = VT_HRESULT;
    for (std::size_t i = 0; i < n; ++i) {
        describe(params[i].tdesc, pointees[i], m.params[i].vt);
        params[i].paramdesc.wParamFlags = m.params[i].flags;
        if (m.params[i].flags & PARAMFLAG_FOPT) ++desc->cParamsOpt;
    }
    *ppFuncDesc = desc;
    return S_OK;
}

HRESULT TypeInfoObject::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
    if (!ppVarDesc) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    if (index >= type_.constants.size()) return TYPE_E_ELEMENTNOTFOUND;
    void* block = std::calloc(1, sizeof(VARDESC) + sizeof(VARIANT));
    if (!block) return E_OUTOFMEMORY;
    auto* desc = static_cast<VARDESC*>(block);
    auto* value = reinterpret_cast<VARIANT*>(desc + 1);
    value->vt = VT_I4;
    value->lVal = type_.constants[index].value;
    desc->memid = kConstantBase + static_cast<MEMBERID>(index);
    desc->lpvarValue = value;
    desc->elemdescVar.tdesc.vt = VT_I4;
    desc->varkind = VAR_CONST;
    *ppVarDesc = desc;
    return S_OK;
}

HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (!rgBstrNames || !pcNames) return E_INVALIDARG;
    *pcNames = 0;
    std::vector<const std::u16string*> names;
    if (memid >= kConstantBase && static_cast<std::size_t>(memid - kConstantBase) < type_.constants.size()) {
        names.push_back(&type_.constants[memid - kConstantBase].name);
    } else {
        for (const Member& m : type_.members) {
            if (m.id != memid) continue;
            names.push_back(&m.name);
            for (const Param& p : m.params) names.push_back(&p.name);
            break;
        }
    }
    if (names.empty()) return TYPE_E_ELEMENTNOTFOUND;
    UINT count = 0;
    for (; count < cMaxNames && count < names.size(); ++count) {
        rgBstrNames[count] = copy_text(*names[count]);
        if (!rgBstrNames[count]) {
            while (count > 0) SysFreeString(rgBstrNames[--count]);
            return E_OUTOFMEMORY;
        }
    }
    *pcNames = count;
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_INVALIDARG;
    if (index >= refs_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = refs_[index];
    return S_OK;
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_INVALIDARG;
    if (index >= refs_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = type_.kind == TKIND_COCLASS ? type_.implemented[index].flags : 0;
    return S_OK;
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
    const std::u16string_view name = win32::wide_view(rgszNames[0]);
    const Member* member = member_named(name);
    if (!member) return DISP_E_UNKNOWNNAME;
    pMemId[0] = member->id;
    HRESULT hr = S_OK;
    // Parameter names are looked for in every member of that name (a property's get and put).
    for (UINT i = 1; i < cNames; ++i) {
        const std::u16string_view param = win32::wide_view(rgszNames[i]);
        for (const Member& m : type_.members) {
            if (m.id != member->id || pMemId[i] != DISPID_UNKNOWN) continue;
            for (std::size_t k = 0; k < m.params.size(); ++k)
                if (!m.params[k].name.empty() && win32::equals_ignore_case(m.params[k].name, param))
                    pMemId[i] = static_cast<MEMBERID>(k);
        }
        if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                         BSTR* pBstrHelpFile) {
    if (memid == MEMBERID_NIL)
        return TypeLibObject::document(type_.name, type_.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    if (memid >= kConstantBase && static_cast<std::size_t>(memid - kConstantBase) < type_.constants.size()) {
        const Constant& c = type_.constants[memid - kConstantBase];
        return TypeLibObject::document(c.name, c.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    }
    for (const Member& m : type_.members)
        if (m.id == memid)
            return TypeLibObject::document(m.name, m.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    TypeLibObject* lib = &lib_;
    if (hRefType & kStdoleReference) {
        lib = lib_.stdole() ? lib_.stdole() : (&lib_ == stdole2() ? &lib_ : nullptr);
        if (!lib) return TYPE_E_ELEMENTNOTFOUND;
        hRefType &= ~kStdoleReference;
    }
    TypeInfoObject* found = lib->info(hRefType);
    if (!found) return TYPE_E_ELEMENTNOTFOUND;
    found->AddRef();
    *ppTInfo = found;
    return S_OK;
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (pIndex) *pIndex = index_;
    if (ppTLib) {
        lib_.AddRef();
        *ppTLib = &lib_;
    }
    return S_OK;
}

}  // namespace

HRESULT create_type_lib(const Library& table, HMODULE module, ITypeLib** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT hr = check(table); FAILED(hr)) return hr;
    auto* lib = new TypeLibObject(table, nullptr);
    if (!lib->build(table.imports_stdole2 ? stdole2() : nullptr)) {
        lib->Release();
        return TYPE_E_INVALIDSTATE;
    }
    lib->keep_loaded(module);
    *out = lib;
    return S_OK;
}

// Invoke on a type's table: the member by DISPID and kind, its arguments checked and coerced
// by its stub, its result.
HRESULT invoke(const Type& type, void* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               UINT* arg_err) {
    if (!self || !params) return E_INVALIDARG;
    if ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    auto pick = [&](INVOKEKIND kind) -> const Member* {
        for (const Member& m : type.members)
            if (m.id == id && m.kind == kind) return &m;
        return nullptr;
    };
    const Member* member = nullptr;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        member = pick(INVOKE_PROPERTYPUT);
    } else {
        if (flags & DISPATCH_METHOD) member = pick(INVOKE_FUNC);
        if (!member && (flags & DISPATCH_PROPERTYGET)) member = pick(INVOKE_PROPERTYGET);
    }
    if (!member || !member->stub) return DISP_E_MEMBERNOTFOUND;

    const bool put = member->kind == INVOKE_PROPERTYPUT;
    if (put) {
        if (params->cNamedArgs == 0) return DISP_E_PARAMNOTFOUND;
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
    } else if (params->cNamedArgs) {
        return DISP_E_NONAMEDARGS;
    }
    const std::vector<Param>& declared = member->params;
    const std::size_t count = declared.size();
    const bool has_retval = count && (declared.back().flags & PARAMFLAG_FRETVAL);
    const std::size_t inputs = count - (has_retval ? 1 : 0);
    std::size_t required = inputs;
    while (required > 0 && (declared[required - 1].flags & PARAMFLAG_FOPT)) --required;
    if (params->cArgs > inputs || params->cArgs < required) return DISP_E_BADPARAMCOUNT;

    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    std::vector<VARIANT*> args(count, nullptr);
    std::vector<UINT> position(count, 0);  // index in rgvarg
    const UINT positional = params->cArgs - params->cNamedArgs;
    for (std::size_t i = 0; i < inputs; ++i) {
        if (put && i + 1 == inputs) {
            args[i] = &params->rgvarg[0];
        } else if (i < positional) {
            position[i] = params->cArgs - 1 - static_cast<UINT>(i);
            args[i] = &params->rgvarg[position[i]];
        } else {
            args[i] = &missing;
        }
        const bool omitted = args[i]->vt == VT_ERROR && args[i]->scode == DISP_E_PARAMNOTFOUND;
        if (omitted && !(declared[i].flags & PARAMFLAG_FOPT)) {
            if (arg_err) *arg_err = position[i];
            return DISP_E_PARAMNOTOPTIONAL;
        }
    }
    UINT bad = UINT_MAX;
    const HRESULT hr = member->stub(self, *member, args.data(), put ? nullptr : result, &bad);
    if (FAILED(hr) && bad < count && arg_err) *arg_err = position[bad];
    return hr;
}

}  // namespace soundry::com::typelib
