// Automation's interfaces and structures: VARIANT, DISPPARAMS, IDispatch, and the type
// information interfaces ITypeLib and ITypeInfo with their descriptions.
#pragma once

#include "com/com.h"
#include "com/wtypes.h"

// Declares the structures and abstract interfaces for calling an object by member identifier and
// for describing its types at run time. A caller turns names into DISPIDs with
// IDispatch::GetIDsOfNames, packs its arguments into DISPPARAMS and calls Invoke, which answers
// through a VARIANT and, on an exception, an EXCEPINFO. ITypeLib hands out ITypeInfo objects,
// whose attribute, function and variable descriptions go back through the matching Release method.
// Field order and method order are a binary contract between caller and object, so neither may be
// rearranged.
interface IDispatch;
interface ITypeInfo;
interface ITypeLib;
interface ITypeComp;

// A VARIANT owns what it holds (a BSTR, an interface reference) unless VT_BYREF is set, when
// it points at a value owned by someone else.
struct VARIANT {
    // Selects the union member that holds the value: VT_I4 means lVal, while VT_BYREF | VT_I4
    // means plVal. Changing it without replacing the value makes later readers, VariantClear
    // included, misread the same bytes.
    VARTYPE vt;
    // With vt these three words fill 8 bytes, so the union starts at offset 8, aligned for
    // pointers and 64-bit values.
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    // The members share storage, so assigning over an owned BSTR or interface pointer loses it
    // unless VariantClear runs first.
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        LONG* plVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        ULONG* pulVal;
        PVOID byref;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

#define V_VT(v) ((v)->vt)
// Tests the one flag bit and ignores the base type: VT_BYREF | VT_I4 is 0x4003 and gives true,
// plain VT_I4 is 0x0003 and gives false.
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
// Like the accessors after it, this takes a pointer and yields an assignable member without
// looking at vt. Check vt before reading, and set it separately when writing.
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_ERROR(v) ((v)->scode)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)

struct DISPPARAMS {
    // For positional arguments (a, b, c), rgvarg[0] is c and rgvarg[2] is a; declared position i
    // is at cArgs - 1 - i.
    VARIANTARG* rgvarg;          // the arguments, last first; named ones ahead of the others
    // Entry i belongs to rgvarg[i], which works because the named arguments come first.
    DISPID* rgdispidNamedArgs;   // the identifiers of the named ones
    // Counts named and positional arguments together. With cArgs 3 and cNamedArgs 1, rgvarg[0] is
    // named and rgvarg[1] and rgvarg[2] are positional.
    UINT cArgs;
    UINT cNamedArgs;
};

// Filled when Invoke returns DISP_E_EXCEPTION; the caller then frees the three strings with
// SysFreeString. The error is in either wCode or scode, and the other is zero.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When not null, the caller calls this with the structure before reading the strings, so the
    // object can put off building them.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// --- Type descriptions -------------------------------------------------------------------------
enum TYPEKIND { TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS,
                TKIND_ALIAS, TKIND_UNION, TKIND_MAX };
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };
enum FUNCKIND { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
// The values are separate bits equal to the DISPATCH_ flags of Invoke, so a wFlags of 0x3 can
// match either a method or a property getter.
enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
// CC_PASCAL repeats the value 2 of CC_MSCPASCAL, so counting resumes at 3 for CC_MACPASCAL and
// CC_STDCALL is 4.
enum CALLCONV { CC_FASTCALL = 0, CC_CDECL = 1, CC_MSCPASCAL, CC_PASCAL = CC_MSCPASCAL, CC_MACPASCAL, CC_STDCALL,
                CC_FPFASTCALL, CC_SYSCALL, CC_MPWCDECL, CC_MPWPASCAL, CC_MAX };
enum VARKIND { VAR_PERINSTANCE = 0, VAR_STATIC, VAR_CONST, VAR_DISPATCH };
enum DESCKIND { DESCKIND_NONE = 0, DESCKIND_FUNCDESC, DESCKIND_VARDESC, DESCKIND_TYPECOMP, DESCKIND_IMPLICITAPPOBJ,
                DESCKIND_MAX };

// Bits to be combined in TYPEATTR::wTypeFlags. The defaults of typelib::dual give 0x40 | 0x100 |
// 0x1000 = 0x1140.
enum TYPEFLAGS : WORD {
    TYPEFLAG_FAPPOBJECT = 0x1, TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FLICENSED = 0x4, TYPEFLAG_FPREDECLID = 0x8,
    TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FCONTROL = 0x20, TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FNONEXTENSIBLE = 0x80,
    TYPEFLAG_FOLEAUTOMATION = 0x100, TYPEFLAG_FRESTRICTED = 0x200, TYPEFLAG_FAGGREGATABLE = 0x400,
    TYPEFLAG_FREPLACEABLE = 0x800, TYPEFLAG_FDISPATCHABLE = 0x1000,
};
// Describes one interface of a coclass, as GetImplTypeFlags reports it. The bits combine: the
// default outgoing interface has 0x3.
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// Bits of PARAMDESC::wParamFlags; a return value declared out and retval has 0x02 | 0x08 = 0x0A.
#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20

enum LIBFLAGS : WORD { LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4,
                       LIBFLAG_FHASDISKIMAGE = 0x8 };

struct ARRAYDESC;
// vt picks the union member, and descriptions nest: a LONG* is VT_PTR whose lptdesc points at a
// TYPEDESC with VT_I4. A simple type such as VT_I4 uses no union member.
struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;  // VT_PTR: what it points to
        ARRAYDESC* lpadesc;
        // Has meaning only to the ITypeInfo that supplied it; pass it to that object's
        // GetRefTypeInfo to reach the type.
        HREFTYPE hreftype;  // VT_USERDEFINED
    };
    VARTYPE vt;
};
struct PARAMDESCEX {
    ULONG cBytes;
    VARIANTARG varDefaultValue;
};
struct PARAMDESC {
    // Valid only when wParamFlags has PARAMFLAG_FHASDEFAULT, so test the flag before following the
    // pointer.
    PARAMDESCEX* pparamdescex;
    USHORT wParamFlags;
};
struct IDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
};
struct ELEMDESC {
    TYPEDESC tdesc;
    // Both views begin with a pointer-sized field followed by a USHORT, so wIDLFlags and
    // wParamFlags occupy the same place.
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
};

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    // This and the next two counts bound the indexes of GetFuncDesc, GetVarDesc and
    // GetRefTypeOfImplType, which run from 0 to the count less one.
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    // Meaningful only for TKIND_ALIAS, where it describes the aliased type.
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
};

struct FUNCDESC {
    // Not unique by itself: a property's getter and setter share it and differ in invkind.
    MEMBERID memid;
    SCODE* lprgscode;
    // An array of cParams entries in declared order, the reverse of DISPPARAMS::rgvarg.
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    // A byte offset into the vtable, not a slot number. The first member after IDispatch's seven
    // slots is at 7 * 8 = 56 with 8-byte pointers.
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};

struct VARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    // varkind decides which is valid; reading lpvarValue for another kind would treat an instance
    // offset as a pointer.
    union {
        ULONG oInst;
        VARIANT* lpvarValue;  // VAR_CONST
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
};

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020401-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020402-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeLib{0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020403-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeComp{0x00020403, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The value required for the reserved riid argument of GetIDsOfNames and Invoke; Dispatch answers
// DISP_E_UNKNOWNINTERFACE to others.
inline constexpr IID IID_NULL = GUID_NULL;

// The protected, non-virtual destructor prevents deletion through the interface pointer and adds
// no vtable slot, so lifetime stays with Release. The other interfaces here do the same.
interface IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;

protected:
    ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;

// Invoke calls through pvInstance, which must point at the very interface described; Dispatch
// therefore casts itself to I* before passing it. In GetIDsOfNames the first name is the member
// and the rest are its parameters.
interface ITypeInfo : IUnknown {
    STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) PURE;
    STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** ppFuncDesc) PURE;
    STDMETHOD(GetVarDesc)(UINT index, VARDESC** ppVarDesc) PURE;
    STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) PURE;
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) PURE;
    STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) PURE;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) PURE;
    STDMETHOD(Invoke)(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
    STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) PURE;
    STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                           WORD* pwOrdinal) PURE;
    STDMETHOD(GetRefTypeInfo)(HREFTYPE hRefType, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) PURE;
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) PURE;
    STDMETHOD(GetMops)(MEMBERID memid, BSTR* pBstrMops) PURE;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) PURE;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) PURE;
    STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* pFuncDesc) PURE;
    STDMETHOD_(void, ReleaseVarDesc)(VARDESC* pVarDesc) PURE;

protected:
    ~ITypeInfo() = default;
};

// GetTypeInfoCount returns the number itself, not an HRESULT, and type indexes run below it. An
// ITypeInfo handed out carries a reference for the caller, which is why Dispatch::set_type_info
// releases it after taking its own.
interface ITypeLib : IUnknown {
    STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) PURE;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) PURE;
    STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) PURE;
    STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) PURE;
    STDMETHOD(IsName)(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) PURE;
    STDMETHOD(FindName)(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                        USHORT* pcFound) PURE;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) PURE;

protected:
    ~ITypeLib() = default;
};
