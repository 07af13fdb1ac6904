// VARIANT lifetime, copies and coercion.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "com/oleauto.h"
#include "win32/unicode.h"

namespace soundry::com {
namespace {

// The types a variant may hold by value. Array and vector flags make the number match no case, so
// such types are refused.
bool simple_type(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Whether a variant of this type may exist (VT_VARIANT only by reference).
bool valid_type(VARTYPE vt) {
    if (vt & VT_BYREF) {
        const VARTYPE base = vt & ~VT_BYREF;
        // Empty and null have no stored value that a reference could point at.
        return base != VT_EMPTY && base != VT_NULL && (simple_type(base) || base == VT_VARIANT);
    }
    return simple_type(vt);
}

// Sizes for the plain values that dereference copies as raw bytes. Strings, interface pointers and
// decimals give 0 here, and dereference deals with them before asking.
std::size_t value_size(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return 0;
    }
}

// A copy of a non-reference variant's value in `out` (a fresh BSTR, an added reference).
HRESULT copy_value(const VARIANT& src, VARIANT& out) {
    // The bitwise copy carries over the type and plain values; only strings and interface pointers
    // then need work to give `out` its own share.
    out = src;
    if (src.vt == VT_BSTR && src.bstrVal) {
        // Copied by byte length, not by characters up to a zero, so embedded zeros and an odd last
        // byte survive. If allocation fails, `out` holds a null string, which may still be
        // cleared.
        out.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
        if (!out.bstrVal) return E_OUTOFMEMORY;
    } else if ((src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) && src.punkVal) {
        src.punkVal->AddRef();
    }
    return S_OK;
}

// The value a reference variant points at, as a variant of its own (not yet owning it).
HRESULT dereference(const VARIANT& src, VARIANT& out) {
    // `out` only borrows the string or interface it ends up with. Callers must go through
    // copy_value or convert for a value they own, and must never clear this one.
    VariantInit(&out);
    const VARTYPE base = src.vt & ~VT_BYREF;
    if (!src.byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        // Only one level of reference is followed; a reference to a variant that is itself a
        // reference is refused.
        if (src.pvarVal->vt & VT_BYREF) return E_INVALIDARG;
        out = *src.pvarVal;
        return S_OK;
    }
    out.vt = base;
    switch (base) {
    case VT_BSTR: out.bstrVal = *src.pbstrVal; break;
    case VT_DISPATCH: out.pdispVal = *src.ppdispVal; break;
    case VT_UNKNOWN: out.punkVal = *src.ppunkVal; break;
    case VT_DECIMAL: return DISP_E_BADVARTYPE;
    // Copies just as many bytes as the type has, because the storage behind the pointer may be no
    // larger. VariantInit has zeroed the rest of the field.
    default: std::memcpy(&out.llVal, src.byref, value_size(base)); break;
    }
    return S_OK;
}

// --- Numbers ---------------------------------------------------------------------------------

struct Number {
    // Selects the field in use: `value` when set, otherwise `integer`. Keeping integers apart
    // preserves 64-bit values that a double could not hold exactly.
    bool real = false;
    long long integer = 0;
    double value = 0;
    bool single = false;  // came from an R4 (its text has 7 digits)
    double as_double() const { return real ? value : static_cast<double>(integer); }
};

// Parses a number text of locale 0x409; nullopt when it is none, `overflow` when too large.
std::optional<Number> parse_number(std::u16string_view text, bool& overflow) {
    overflow = false;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Gathers the text in the form from_chars accepts: no group separators and no leading plus
    // sign, which from_chars refuses. A minus is kept.
    std::string clean;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-') clean += '-';
        ++i;
    }
    bool digits = false, fraction = false, exponent = false;
    auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= u'0' && text[k] <= u'9'; };
    for (; i < text.size(); ++i) {
        if (digit(i)) {
            clean += static_cast<char>(text[i]);
            digits = true;
        } else if (text[i] == u',' && digits && digit(i + 1)) {
            continue;  // a group separator between digits
        } else {
            break;
        }
    }
    if (i < text.size() && text[i] == u'.') {
        clean += '.';
        fraction = true;
        for (++i; digit(i); ++i) {
            clean += static_cast<char>(text[i]);
            digits = true;
        }
    }
    // At least one digit is needed before the exponent, on either side of the point, so ".5"
    // passes this test and "." does not.
    if (!digits) return std::nullopt;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        clean += 'e';
        exponent = true;
        ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) clean += static_cast<char>(text[i++]);
        if (!digit(i)) return std::nullopt;
        for (; digit(i); ++i) clean += static_cast<char>(text[i]);
    }
    // Whatever is left over, such as the letters in "12abc", makes the whole text no number.
    if (i != text.size()) return std::nullopt;
    Number n;
    const char* first = clean.data();
    const char* last = clean.data() + clean.size();
    // Plain integers are parsed exactly. One too large for 64 bits, such as 9223372036854775808,
    // falls through and is read as a double.
    if (!fraction && !exponent) {
        auto [end, ec] = std::from_chars(first, last, n.integer);
        if (ec == std::errc() && end == last) return n;
    }
    n.real = true;
    auto [end, ec] = std::from_chars(first, last, n.value);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(n.value))) {
        overflow = true;
        return std::nullopt;
    }
    if (ec != std::errc() || end != last) return std::nullopt;
    return n;
}

// Zero is written separately so that negative zero does not come out as "-0". A single gets 7
// digits because more would show its rounding: 0.1 held as an R4 prints as 0.1, but with 15 digits
// as 0.100000001490116.
std::u16string number_text(const Number& n) {
    char buffer[64];
    if (!n.real) {
        std::snprintf(buffer, sizeof buffer, "%lld", n.integer);
    } else if (n.value == 0) {
        std::snprintf(buffer, sizeof buffer, "0");
    } else {
        std::snprintf(buffer, sizeof buffer, n.single ? "%.7G" : "%.15G", n.value);
    }
    return win32::utf8_to_utf16(buffer);
}

// What a variant holds, reduced to what coercion needs.
struct Value {
    enum Kind { Empty, Null, Numeric, Boolean, Text, Object, Error } kind = Empty;
    Number number;
    bool boolean = false;
    std::u16string_view text;
    IUnknown* object = nullptr;
    bool dispatch = false;
};

std::optional<Value> read(const VARIANT& v) {
    Value out;
    switch (v.vt) {
    case VT_EMPTY: out.kind = Value::Empty; break;
    case VT_NULL: out.kind = Value::Null; break;
    case VT_I1: out.kind = Value::Numeric, out.number.integer = v.cVal; break;
    case VT_UI1: out.kind = Value::Numeric, out.number.integer = v.bVal; break;
    case VT_I2: out.kind = Value::Numeric, out.number.integer = v.iVal; break;
    case VT_UI2: out.kind = Value::Numeric, out.number.integer = v.uiVal; break;
    case VT_I4: case VT_INT: out.kind = Value::Numeric, out.number.integer = v.lVal; break;
    case VT_UI4: case VT_UINT: out.kind = Value::Numeric, out.number.integer = v.ulVal; break;
    case VT_I8: out.kind = Value::Numeric, out.number.integer = v.llVal; break;
    case VT_UI8:
        out.kind = Value::Numeric;
        // Values up to the signed maximum stay exact integers; larger ones do not fit that field
        // and are held as a double.
        if (v.ullVal <= static_cast<ULONGLONG>(std::numeric_limits<long long>::max()))
            out.number.integer = static_cast<long long>(v.ullVal);
        else
            out.number.real = true, out.number.value = static_cast<double>(v.ullVal);
        break;
    case VT_R4: out.kind = Value::Numeric, out.number.real = true, out.number.single = true,
                out.number.value = v.fltVal; break;
    case VT_R8: out.kind = Value::Numeric, out.number.real = true, out.number.value = v.dblVal; break;
    case VT_BOOL: out.kind = Value::Boolean, out.boolean = v.boolVal != VARIANT_FALSE; break;
    // A null BSTR counts as empty text, for which SysStringLen gives 0.
    case VT_BSTR: out.kind = Value::Text, out.text = std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)); break;
    case VT_DISPATCH: out.kind = Value::Object, out.object = v.pdispVal, out.dispatch = true; break;
    case VT_UNKNOWN: out.kind = Value::Object, out.object = v.punkVal; break;
    case VT_ERROR: out.kind = Value::Error; break;
    // Types without a case, VT_DECIMAL among them, give nullopt, which convert reports as
    // DISP_E_BADVARTYPE.
    default: return std::nullopt;
    }
    return out;
}

// The number a value stands for, for numeric targets.
HRESULT numeric(const Value& v, Number& out) {
    switch (v.kind) {
    // An empty variant counts as 0, whereas empty text holds no digits and is a type mismatch.
    case Value::Empty: out = Number{}; return S_OK;
    case Value::Numeric: out = v.number; return S_OK;
    // True is -1, the numeric value of VARIANT_TRUE.
    case Value::Boolean: out = Number{}; out.integer = v.boolean ? -1 : 0; return S_OK;
    case Value::Text: {
        bool overflow = false;
        auto n = parse_number(v.text, overflow);
        // Tested before the missing number, since parse_number returns nullopt in both cases and
        // only this flag tells too large from not a number.
        if (overflow) return DISP_E_OVERFLOW;
        if (!n) return DISP_E_TYPEMISMATCH;
        out = *n;
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT to_integer(const Number& n, long long min, long long max, long long& out) {
    if (!n.real) {
        if (n.integer < min || n.integer > max) return DISP_E_OVERFLOW;
        out = n.integer;
        return S_OK;
    }
    if (!std::isfinite(n.value)) return DISP_E_OVERFLOW;
    const double rounded = std::nearbyint(n.value);  // to nearest, ties to even
    // The range is tested after rounding. For a maximum of 2147483647, the value 2147483647.4
    // rounds down and fits, while 2147483647.5 rounds to 2147483648 and overflows. By ties to
    // even, 2.5 becomes 2 and 3.5 becomes 4.
    if (rounded < static_cast<double>(min) || rounded > static_cast<double>(max)) return DISP_E_OVERFLOW;
    out = static_cast<long long>(rounded);
    return S_OK;
}

HRESULT convert(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT& out) {
    // Comes before any return, because VariantChangeTypeEx clears the result when conversion fails
    // and needs a valid variant for that.
    VariantInit(&out);
    auto value = read(src);
    if (!value) return DISP_E_BADVARTYPE;
    const Value& v = *value;
    // The same type is a plain copy, made before the rules below. That is how null, error and
    // small integer types such as VT_I2 convert to themselves.
    if (vt == src.vt) return copy_value(src, out);
    // Any readable value converts to empty, null and error included, so this has to come before
    // the checks that refuse those two.
    if (vt == VT_EMPTY) return S_OK;
    if (v.kind == Value::Null) return vt == VT_NULL ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) return v.kind == Value::Empty ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    if (v.kind == Value::Error) return DISP_E_TYPEMISMATCH;
    switch (vt) {
    case VT_I4: case VT_INT: case VT_UI4: case VT_UINT: {
        Number n;
        if (HRESULT hr = numeric(v, n); FAILED(hr)) return hr;
        long long i = 0;
        const bool is_signed = vt == VT_I4 || vt == VT_INT;
        // `min` and `max` carry the limits of the target, so the narrowing casts below cannot lose
        // anything.
        if (HRESULT hr = to_integer(n, is_signed ? std::numeric_limits<LONG>::min() : 0,
                                    is_signed ? std::numeric_limits<LONG>::max() : std::numeric_limits<ULONG>::max(), i);
            FAILED(hr))
            return hr;
        out.vt = vt;
        if (is_signed) out.lVal = static_cast<LONG>(i);
        else out.ulVal = static_cast<ULONG>(i);
        return S_OK;
    }
    case VT_R4: case VT_R8: {
        Number n;
        if (HRESULT hr = numeric(v, n); FAILED(hr)) return hr;
        const double d = n.as_double();
        if (vt == VT_R4) {
            // Only finite values are checked against the range: 1e39 overflows, while infinity and
            // NaN pass into the float as they are.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
            out.vt = VT_R4;
            out.fltVal = static_cast<FLOAT>(d);
        } else {
            out.vt = VT_R8;
            out.dblVal = d;
        }
        return S_OK;
    }
    case VT_BOOL: {
        bool b = false;
        if (v.kind == Value::Text) {
            // The words are matched first, in any letter case. Other text must be a number, so
            // "0.5" is true, "0" is false and "yes" is a type mismatch.
            if (win32::equals_ignore_case(v.text, u"True")) b = true;
            else if (win32::equals_ignore_case(v.text, u"False")) b = false;
            else {
                Number n;
                if (HRESULT hr = numeric(v, n); FAILED(hr)) return hr;
                b = n.as_double() != 0;
            }
        } else {
            Number n;
            if (HRESULT hr = numeric(v, n); FAILED(hr)) return hr;
            b = n.real ? n.value != 0 : n.integer != 0;
        }
        out.vt = VT_BOOL;
        out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case VT_BSTR: {
        std::u16string text;
        switch (v.kind) {
        case Value::Empty: break;
        case Value::Numeric: text = number_text(v.number); break;
        case Value::Boolean:
            // VARIANT_ALPHABOOL selects the words; without it true is written as "-1", matching
            // its numeric value.
            text = (flags & VARIANT_ALPHABOOL) ? (v.boolean ? u"True" : u"False") : (v.boolean ? u"-1" : u"0");
            break;
        default: return DISP_E_TYPEMISMATCH;
        }
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!out.bstrVal) return E_OUTOFMEMORY;
        // The type is set only after the allocation has succeeded, so on failure `out` is still an
        // empty variant.
        out.vt = VT_BSTR;
        return S_OK;
    }
    case VT_DISPATCH: case VT_UNKNOWN: {
        if (v.kind == Value::Empty) {
            out.vt = vt;
            out.punkVal = nullptr;
            return S_OK;
        }
        if (v.kind != Value::Object) return DISP_E_TYPEMISMATCH;
        // A null interface pointer stays null under the new type; VariantInit has already zeroed
        // the pointer.
        if (!v.object) {
            out.vt = vt;
            return S_OK;
        }
        void* p = nullptr;
        // QueryInterface adds the reference that `out` then owns. An object without the wanted
        // interface passes its own error code on to the caller.
        if (HRESULT hr = v.object->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p); FAILED(hr))
            return hr;
        out.vt = vt;
        out.punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    default:
        return DISP_E_BADVARTYPE;
    }
}

}  // namespace
}  // namespace soundry::com

namespace sc = soundry::com;

// Overwrites without releasing anything, so a variant that owns a string or interface needs
// VariantClear instead.
void WINAPI VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->llVal = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    // Refuses unknown types and leaves the variant as it is. A variant must therefore be
    // initialised before it is cleared or used as a destination, since leftover memory could also
    // look like a valid type.
    if (!sc::valid_type(pvarg->vt)) return DISP_E_BADVARTYPE;
    // A by-reference type matches no case here, because its flag is part of the number. It is only
    // reset, and the data it points at stays with its owner.
    switch (pvarg->vt) {
    case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
    default: break;
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    // Copying onto itself must stop here, as there is nothing to copy and the value would
    // otherwise be duplicated and released for no gain.
    if (pvargDest == pvargSrc) return S_OK;
    if (!sc::valid_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    // A reference is copied as a reference, so both variants then point at the same storage.
    // VariantCopyInd is the one that follows it.
    if (pvargSrc->vt & VT_BYREF) copy = *pvargSrc;
    else if (HRESULT hr = sc::copy_value(*pvargSrc, copy); FAILED(hr)) return hr;
    // The copy is complete before the destination is cleared, since that may release the last
    // reference to something the source depends on. If clearing fails, the copy is given up and
    // the destination keeps its value.
    if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!sc::valid_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    VARIANT target;
    // `target` is borrowed and becomes an owned value only in copy_value. A VT_BYREF | VT_I4
    // variant pointing at 7 thus ends up as a VT_I4 holding 7.
    if (HRESULT hr = sc::dereference(*pvargSrc, target); FAILED(hr)) return hr;
    VARIANT copy;
    if (HRESULT hr = sc::copy_value(target, copy); FAILED(hr)) return hr;
    if (HRESULT hr = VariantClear(pvarDest); FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvarDest = copy;
    return S_OK;
}

// The locale is accepted but not used: number text is read and written in one fixed form, with a
// point for decimals and commas for groups.
HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!sc::valid_type(pvarSrc->vt) || (vt & (VT_BYREF | VT_ARRAY | VT_VECTOR))) return DISP_E_BADVARTYPE;
    // A shallow copy that owns nothing, so it is never cleared. For a reference it is replaced by
    // the value pointed at.
    VARIANT source = *pvarSrc;
    if (pvarSrc->vt & VT_BYREF)
        if (HRESULT hr = sc::dereference(*pvarSrc, source); FAILED(hr)) return hr;
    VARIANT result;
    if (HRESULT hr = sc::convert(source, vt, wFlags, result); FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // The result is finished before the destination is cleared, so source and destination may be
    // the same variant. When conversion fails, the destination is untouched.
    if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

// Returns a string literal that the caller must not free, or null for a code not listed, so
// callers have to check before printing.
const char* soundry::com::hresult_name(HRESULT hr) {
    switch (hr) {
// Builds the case and its text from one token, so the two cannot drift apart. Two names with the
// same value would be duplicate cases and fail to compile.
#define SOUNDRY_HRESULT_NAME(code) case code: return #code;
        SOUNDRY_HRESULT_NAME(S_OK)
        SOUNDRY_HRESULT_NAME(S_FALSE)
        SOUNDRY_HRESULT_NAME(E_UNEXPECTED)
        SOUNDRY_HRESULT_NAME(E_NOTIMPL)
        SOUNDRY_HRESULT_NAME(E_OUTOFMEMORY)
        SOUNDRY_HRESULT_NAME(E_INVALIDARG)
        SOUNDRY_HRESULT_NAME(E_NOINTERFACE)
        SOUNDRY_HRESULT_NAME(E_POINTER)
        SOUNDRY_HRESULT_NAME(E_ABORT)
        SOUNDRY_HRESULT_NAME(E_FAIL)
        SOUNDRY_HRESULT_NAME(E_ACCESSDENIED)
        SOUNDRY_HRESULT_NAME(CLASS_E_NOAGGREGATION)
        SOUNDRY_HRESULT_NAME(CLASS_E_CLASSNOTAVAILABLE)
        SOUNDRY_HRESULT_NAME(REGDB_E_CLASSNOTREG)
        SOUNDRY_HRESULT_NAME(CO_E_NOTINITIALIZED)
        SOUNDRY_HRESULT_NAME(CO_E_ERRORINDLL)
        SOUNDRY_HRESULT_NAME(DISP_E_UNKNOWNINTERFACE)
        SOUNDRY_HRESULT_NAME(DISP_E_MEMBERNOTFOUND)
        SOUNDRY_HRESULT_NAME(DISP_E_PARAMNOTFOUND)
        SOUNDRY_HRESULT_NAME(DISP_E_TYPEMISMATCH)
        SOUNDRY_HRESULT_NAME(DISP_E_UNKNOWNNAME)
        SOUNDRY_HRESULT_NAME(DISP_E_NONAMEDARGS)
        SOUNDRY_HRESULT_NAME(DISP_E_BADVARTYPE)
        SOUNDRY_HRESULT_NAME(DISP_E_EXCEPTION)
        SOUNDRY_HRESULT_NAME(DISP_E_OVERFLOW)
        SOUNDRY_HRESULT_NAME(DISP_E_BADINDEX)
        SOUNDRY_HRESULT_NAME(DISP_E_BADPARAMCOUNT)
        SOUNDRY_HRESULT_NAME(DISP_E_PARAMNOTOPTIONAL)
        SOUNDRY_HRESULT_NAME(TYPE_E_ELEMENTNOTFOUND)
        SOUNDRY_HRESULT_NAME(TYPE_E_LIBNOTREGISTERED)
        SOUNDRY_HRESULT_NAME(TYPE_E_REGISTRYACCESS)
        SOUNDRY_HRESULT_NAME(TYPE_E_INVALIDSTATE)
        SOUNDRY_HRESULT_NAME(TYPE_E_CANTLOADLIBRARY)
#undef SOUNDRY_HRESULT_NAME
    default: return nullptr;
    }
}
