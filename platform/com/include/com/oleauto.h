// OLE Automation calls: VARIANT handling and coercion, and type libraries.
//
// Coercion (VariantChangeType) covers VT_EMPTY, VT_NULL, VT_I4, VT_UI4, VT_R4, VT_R8, VT_BOOL,
// VT_BSTR, VT_DISPATCH and VT_UNKNOWN; a VT_BYREF source converts the value it points at.
// Number texts are those of locale 0x409 whatever the locale asked for: optional blanks, sign,
// digits with optional "," group separators, "." and a fraction, an exponent. "nan", "inf"
// and hexadecimal texts ("&H1F", "0x1F") are not numbers here. A value out of the target's
// range fails with DISP_E_OVERFLOW, a value that has no meaning as the target with
// DISP_E_TYPEMISMATCH, an unknown variant type with DISP_E_BADVARTYPE. R4 and R8 become
// integers by rounding half to even, and texts with 7 and 15 significant digits. An object
// converts only to VT_DISPATCH and VT_UNKNOWN (its value property is not asked for); VT_BOOL
// is -1 or 0 as a number, and "True" or "False" as text only with VARIANT_ALPHABOOL.
//
// Type libraries are described in C++ tables (com/typelib.h) and loaded from a module's
// TYPELIB resource; there is no type library file form. A registered library is kept under
// HKEY_CLASSES_ROOT\TypeLib\{LIBID}\major.minor (hexadecimal), with the module's path under
// \lcid\win64, and each of its interfaces under HKEY_CLASSES_ROOT\Interface\{IID}.
#pragma once

#include "com/oaidl.h"

#ifndef DISP_E_NONAMEDARGS
#define DISP_E_NONAMEDARGS static_cast<HRESULT>(0x80020007L)
#endif
#ifndef TYPE_E_REGISTRYACCESS
#define TYPE_E_REGISTRYACCESS static_cast<HRESULT>(0x8002801CL)
#endif
#ifndef TYPE_E_INVALIDSTATE
#define TYPE_E_INVALIDSTATE static_cast<HRESULT>(0x80028029L)
#endif
#ifndef TYPE_E_CANTLOADLIBRARY
#define TYPE_E_CANTLOADLIBRARY static_cast<HRESULT>(0x80029C4AL)
#endif

// Invoke kinds of IDispatch::Invoke.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

// VariantChangeType(Ex) flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02    // VT_BOOL to text as "True" and "False" (else "-1" and "0")
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

void WINAPI VariantInit(VARIANTARG* pvarg);
HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                   VARTYPE vt);

enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER, REGKIND_NONE };

// szFile names a module (a Windows or host path, see LoadLibraryW); "path\N" takes its TYPELIB
// resource N, else resource 1. LoadTypeLib registers the library when szFile is a bare file
// name, as REGKIND_DEFAULT does.
HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
// The registered library of that major version with the highest minor version at least
// wVerMinor, in the locale asked for, else its primary language, else the neutral one, else
// the first locale it is registered in.
HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);

namespace soundry::com {

// "DISP_E_TYPEMISMATCH" and the like for the codes of COM and Automation, else null.
const char* hresult_name(HRESULT hr);

}  // namespace soundry::com
