// Type libraries described in C++ tables, and the stubs through which IDispatch calls reach
// the members they describe.
//
// A module declares its library once, in a function that builds it on first use:
//
//   namespace tl = soundry::com::typelib;
//   const tl::Library& sample_library() {
//       static const tl::Library library =
//           tl::Library(LIBID_SampleLib, 1, 0, 0x409, u"SampleLib", u"Sample 1.0 Type Library")
//               .import_stdole2()
//               .add(tl::enumeration(u"SAMPLE_DISPIDS").constant(u"DISPID_SAMPLE_LEVEL", 1))
//               .add(tl::dual(u"ISample", IID_ISample)
//                        .propget<&ISample::get_Level>(1, u"Level", {{u"pVal", tl::out | tl::retval}},
//                                                      u"Property Level")
//                        .method<&ISample::SetAll>(2, u"SetAll", {{u"Mode"}, {u"pOld", tl::out | tl::retval}},
//                                                  u"Method SetAll"))
//               .add(tl::dispinterface(u"_ISampleEvents", DIID__ISampleEvents)
//                        .event(1, u"LevelChanged", {{u"pService", tl::in, VT_DISPATCH}}, u"Method LevelChanged"))
//               .add(tl::coclass(u"Sample", CLSID_Sample).implements(IID_ISample, IMPLTYPEFLAG_FDEFAULT));
//       return library;
//   }
//   SOUNDRY_TYPELIB(1, 0x0409, sample_library);   // its TYPELIB resource 1
//
// A member of a dual interface is declared from its C++ member pointer: the types of its
// parameters are deduced from the signature (LONG: VT_I4, ULONG: VT_UI4, FLOAT: VT_R4, DOUBLE:
// VT_R8, VARIANT_BOOL: VT_BOOL, BSTR: VT_BSTR, IDispatch*: VT_DISPATCH, IUnknown*: VT_UNKNOWN,
// VARIANT: VT_VARIANT, and pointers to these), and a stub generated from the same pointer
// makes the call, so the description and the call cannot disagree. Event methods of
// dispinterfaces are only described and give their types (VT_BYREF | t for a pointer).
//
// As Windows serves them, a dual interface's type information is TKIND_DISPATCH with
// TYPEFLAG_FDUAL and implements IDispatch from the standard OLE library (stdole2, which a
// library with interfaces must import). Its functions are described as declared: every
// parameter with its flags, the retval included, and an HRESULT result.
//
// Everything here is inline, so a module uses it without linking to the platform; the
// platform checks a table when it is loaded (TYPE_E_INVALIDSTATE when it is not sound) and
// serves ITypeLib and ITypeInfo over it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/oleauto.h"
#include "win32/resource_table.h"

namespace soundry::com::typelib {

// Changes whenever the structures below change, so that a module and a platform built apart
// never misread each other's tables.
inline constexpr UINT kLayoutVersion = 1;

inline constexpr USHORT in = PARAMFLAG_FIN;
inline constexpr USHORT out = PARAMFLAG_FOUT;
inline constexpr USHORT retval = PARAMFLAG_FRETVAL;
inline constexpr USHORT optional = PARAMFLAG_FOPT;

struct Param {
    std::u16string name;
    USHORT flags = PARAMFLAG_FIN;
    VARTYPE vt = VT_EMPTY;  // deduced for interface members, given for event methods
};

struct Member;
// Calls a member through the interface pointer `self` with its arguments in declared order
// (null in the retval's place); the position of an argument that cannot be coerced goes to
// *bad. Generated for each member from its member pointer.
using Stub = HRESULT (*)(void* self, const Member& member, VARIANT* const* args, VARIANT* result, UINT* bad);

struct Member {
    DISPID id = 0;
    INVOKEKIND kind = INVOKE_FUNC;
    std::u16string name;
    std::vector<Param> params;
    std::u16string help;
    Stub stub = nullptr;      // null for an event method, which is only described
    std::size_t arity = 0;    // parameters of the C++ signature
};

struct Constant {
    std::u16string name;
    LONG value = 0;
    std::u16string help;
};

struct Implemented {
    IID iid;
    INT flags = 0;  // IMPLTYPEFLAG_...
};

struct Type {
    TYPEKIND kind = TKIND_ENUM;
    std::u16string name;
    GUID guid = GUID_NULL;
    WORD flags = 0;
    std::u16string help;
    std::vector<Constant> constants;      // enumerations
    std::vector<Member> members;          // interfaces and dispinterfaces
    std::vector<Implemented> implemented; // coclasses

    Type& constant(std::u16string constant_name, LONG value, std::u16string constant_help = {}) {
        constants.push_back({std::move(constant_name), value, std::move(constant_help)});
        return *this;
    }
    template <auto M>
    Type& method(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help = {});
    template <auto M>
    Type& propget(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help = {});
    template <auto M>
    Type& propput(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help = {});
    Type& event(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help = {}) {
        Member m;
        m.id = id;
        m.name = std::move(member_name);
        m.params = std::move(params);
        m.help = std::move(member_help);
        m.arity = m.params.size();
        members.push_back(std::move(m));
        return *this;
    }
    Type& implements(const IID& iid, INT impl_flags = 0) {
        implemented.push_back({iid, impl_flags});
        return *this;
    }

private:
    template <auto M>
    Type& add_member(INVOKEKIND kind, DISPID id, std::u16string member_name, std::vector<Param> params,
                     std::u16string member_help);
};

struct Library {
    UINT layout = kLayoutVersion;
    GUID libid = GUID_NULL;
    WORD major = 0;
    WORD minor = 0;
    LCID lcid = 0;
    std::u16string name;
    std::u16string help;
    WORD flags = 0;  // LIBFLAG_...
    bool imports_stdole2 = false;
    std::vector<Type> types;  // in declared order

    Library() = default;
    Library(const GUID& id, WORD major_version, WORD minor_version, LCID locale, std::u16string library_name,
            std::u16string library_help = {})
        : libid(id), major(major_version), minor(minor_version), lcid(locale), name(std::move(library_name)),
          help(std::move(library_help)) {}
    Library& import_stdole2() {
        imports_stdole2 = true;
        return *this;
    }
    Library& add(Type type) {
        types.push_back(std::move(type));
        return *this;
    }
};

// A type of any kind, without members yet.
inline Type make_type(TYPEKIND kind, std::u16string name, const GUID& guid, WORD flags, std::u16string help) {
    Type t;
    t.kind = kind;
    t.name = std::move(name);
    t.guid = guid;
    t.flags = flags;
    t.help = std::move(help);
    return t;
}
inline Type enumeration(std::u16string name, std::u16string help = {}) {
    return make_type(TKIND_ENUM, std::move(name), GUID_NULL, 0, std::move(help));
}
// A dual interface: its members are called through the vtable and through IDispatch.
inline Type dual(std::u16string name, const IID& iid, std::u16string help = {},
                 WORD flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION) {
    return make_type(TKIND_DISPATCH, std::move(name), iid, flags | TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE,
                     std::move(help));
}
inline Type dispinterface(std::u16string name, const IID& iid, std::u16string help = {}, WORD flags = 0) {
    return make_type(TKIND_DISPATCH, std::move(name), iid, flags, std::move(help));
}
inline Type coclass(std::u16string name, const CLSID& clsid, std::u16string help = {},
                    WORD flags = TYPEFLAG_FCANCREATE) {
    return make_type(TKIND_COCLASS, std::move(name), clsid, flags, std::move(help));
}

// --- Deduced types and generated stubs ---------------------------------------------------------
namespace detail {

template <class T>
struct Arg {
    static constexpr bool supported = false;
    static constexpr bool by_value = true;
    static constexpr VARTYPE vt = VT_EMPTY;
};
#define SOUNDRY_AUTOMATION_ARG(type, variant_type, member)       \
    template <>                                                  \
    struct Arg<type> {                                           \
        static constexpr bool supported = true;                  \
        static constexpr bool by_value = true;                   \
        static constexpr VARTYPE vt = variant_type;              \
        static type& field(VARIANT& v) { return v.member; }      \
    };
SOUNDRY_AUTOMATION_ARG(LONG, VT_I4, lVal)
SOUNDRY_AUTOMATION_ARG(ULONG, VT_UI4, ulVal)
SOUNDRY_AUTOMATION_ARG(FLOAT, VT_R4, fltVal)
SOUNDRY_AUTOMATION_ARG(DOUBLE, VT_R8, dblVal)
SOUNDRY_AUTOMATION_ARG(VARIANT_BOOL, VT_BOOL, boolVal)
SOUNDRY_AUTOMATION_ARG(BSTR, VT_BSTR, bstrVal)
SOUNDRY_AUTOMATION_ARG(IDispatch*, VT_DISPATCH, pdispVal)
SOUNDRY_AUTOMATION_ARG(IUnknown*, VT_UNKNOWN, punkVal)
#undef SOUNDRY_AUTOMATION_ARG
template <>
struct Arg<VARIANT> {
    static constexpr bool supported = true;
    static constexpr bool by_value = true;
    static constexpr VARTYPE vt = VT_VARIANT;
    static VARIANT& field(VARIANT& v) { return v; }
};
template <class T>
struct Arg<T*> {
    static constexpr bool supported = Arg<T>::supported && Arg<T>::by_value;
    static constexpr bool by_value = false;
    static constexpr VARTYPE vt = VT_BYREF | Arg<T>::vt;
};

template <class F>
struct Signature;
template <class C, class... A>
struct Signature<HRESULT (C::*)(A...)> {
    using Class = C;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr VARTYPE types[sizeof...(A) + 1] = {Arg<A>::vt..., VT_EMPTY};
    static constexpr bool supported = (Arg<A>::supported && ...);
};

template <class T>
HRESULT load_value(VARIANT& into, VARIANT* arg) {
    if constexpr (std::is_same_v<T, VARIANT>) return VariantCopyInd(&into, arg);
    else return VariantChangeType(&into, arg, 0, Arg<T>::vt);
}

// One argument of a call. A value is coerced into a VARIANT the stub owns; a pointer is the
// caller's reference (out), a coerced value (in only), or the retval, kept until the call
// succeeds.
template <class T, bool Value = Arg<T>::by_value>
struct Slot;

template <class T>
struct Slot<T, true> {
    VARIANT value;
    Slot() { VariantInit(&value); }
    ~Slot() { VariantClear(&value); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    HRESULT load(VARIANT* arg, const Param&) { return load_value<T>(value, arg); }
    T get() { return Arg<T>::field(value); }
    void finish(VARIANT*) {}
};

template <class T>
struct Slot<T, false> {
    using P = std::remove_pointer_t<T>;
    VARIANT value;
    T pointer = nullptr;
    bool is_retval = false;
    Slot() { VariantInit(&value); }
    ~Slot() { VariantClear(&value); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    HRESULT load(VARIANT* arg, const Param& param) {
        if (!arg) {
            is_retval = true;
            if constexpr (!std::is_same_v<P, VARIANT>) value.vt = Arg<P>::vt;
            pointer = &Arg<P>::field(value);
            return S_OK;
        }
        if (arg->vt == (VT_BYREF | Arg<P>::vt) && arg->byref) {
            pointer = static_cast<T>(arg->byref);
            return S_OK;
        }
        if (param.flags & PARAMFLAG_FOUT) return DISP_E_TYPEMISMATCH;  // an out needs the caller's storage
        if (HRESULT hr = load_value<P>(value, arg); FAILED(hr)) return hr;
        pointer = &Arg<P>::field(value);
        return S_OK;
    }
    T get() { return pointer; }
    void finish(VARIANT* result) {
        if (!is_retval || !result) return;
        VariantClear(result);
        *result = value;  // the result owns it now
        VariantInit(&value);
    }
};

template <auto M, class C, class... A, std::size_t... I>
HRESULT call(void* self, const Member& member, VARIANT* const* args, VARIANT* result, UINT* bad,
             std::index_sequence<I...>) {
    std::tuple<Slot<A>...> slots;
    HRESULT hr = S_OK;
    (void)((SUCCEEDED(hr = std::get<I>(slots).load(args[I], member.params[I])) || (*bad = I, false)) && ...);
    if (FAILED(hr)) return hr;
    hr = (static_cast<C*>(self)->*M)(std::get<I>(slots).get()...);
    if (SUCCEEDED(hr)) (std::get<I>(slots).finish(result), ...);
    return hr;
}

template <class F, auto M>
struct StubOf;
template <class C, class... A, auto M>
struct StubOf<HRESULT (C::*)(A...), M> {
    static HRESULT invoke(void* self, const Member& member, VARIANT* const* args, VARIANT* result, UINT* bad) {
        return call<M, C, A...>(self, member, args, result, bad, std::index_sequence_for<A...>{});
    }
};

}  // namespace detail

template <auto M>
Type& Type::add_member(INVOKEKIND kind, DISPID id, std::u16string member_name, std::vector<Param> params,
                       std::u16string member_help) {
    using S = detail::Signature<decltype(M)>;
    static_assert(S::supported,
                  "a parameter type has no automation type: use LONG, ULONG, FLOAT, DOUBLE, VARIANT_BOOL, BSTR, "
                  "IDispatch*, IUnknown*, VARIANT or pointers to them");
    Member m;
    m.id = id;
    m.kind = kind;
    m.name = std::move(member_name);
    m.params = std::move(params);
    m.help = std::move(member_help);
    m.arity = S::arity;
    for (std::size_t i = 0; i < m.params.size() && i < S::arity; ++i) m.params[i].vt = S::types[i];
    m.stub = &detail::StubOf<decltype(M), M>::invoke;
    members.push_back(std::move(m));
    return *this;
}
template <auto M>
Type& Type::method(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help) {
    return add_member<M>(INVOKE_FUNC, id, std::move(member_name), std::move(params), std::move(member_help));
}
template <auto M>
Type& Type::propget(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help) {
    return add_member<M>(INVOKE_PROPERTYGET, id, std::move(member_name), std::move(params), std::move(member_help));
}
template <auto M>
Type& Type::propput(DISPID id, std::u16string member_name, std::vector<Param> params, std::u16string member_help) {
    return add_member<M>(INVOKE_PROPERTYPUT, id, std::move(member_name), std::move(params), std::move(member_help));
}

// --- The TYPELIB resource ----------------------------------------------------------------------
inline constexpr std::uint32_t kResourceMagic = 0x42494C54;  // "TLIB"

struct Resource {
    std::uint32_t magic;
    std::uint32_t layout;
    const Library& (*library)();
};

// --- Served by the platform ----------------------------------------------------------------------

// An ITypeLib over `table`, checked first (TYPE_E_INVALIDSTATE). On success the library owns
// one load of `module` (may be null), freed with FreeLibrary when its last reference goes.
HRESULT create_type_lib(const Library& table, HMODULE module, ITypeLib** out);

}  // namespace soundry::com::typelib

// Declares `function` (returning const Library&) as the module's TYPELIB resource `id`.
#define SOUNDRY_TYPELIB(id, language, function)                                                           \
    static const ::soundry::com::typelib::Resource SOUNDRY_RESOURCE_CAT(soundry_typelib_, __LINE__){      \
        ::soundry::com::typelib::kResourceMagic, ::soundry::com::typelib::kLayoutVersion, &function};     \
    SOUNDRY_RESOURCE(u"TYPELIB", id, language, &SOUNDRY_RESOURCE_CAT(soundry_typelib_, __LINE__),         \
                     sizeof(::soundry::com::typelib::Resource))
