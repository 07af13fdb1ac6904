/*
 * Checks how VARIANT values are converted, copied and cleared. A table of coercions sends each
 * source through VariantChangeType and compares the result with the expected value as text made by
 * show, so one comparison covers type tag and value. The other tests cover conversion in place,
 * sources passed by reference, and who owns a string after a copy. The small builder functions
 * return an owning wrapper whose destructor clears the value, so table rows and locals release
 * their strings themselves.
 */
#include <gtest/gtest.h>

#include <oleauto.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace variant_test {

namespace {

// An owning VARIANT for the tables below.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    // Building the table's vector copies its rows. A memberwise copy would leave two wrappers
    // holding one BSTR, freed twice. VariantInit must come first because VariantCopy clears its
    // destination before writing to it.
    Var(const Var& other) {
        VariantInit(&v);
        EXPECT_EQ(VariantCopy(&v, &other.v), S_OK);
    }
    ~Var() { VariantClear(&v); }
};
Var i4(LONG x) { Var r; r.v.vt = VT_I4; r.v.lVal = x; return r; }
Var ui4(ULONG x) { Var r; r.v.vt = VT_UI4; r.v.ulVal = x; return r; }
Var r4(FLOAT x) { Var r; r.v.vt = VT_R4; r.v.fltVal = x; return r; }
Var r8(DOUBLE x) { Var r; r.v.vt = VT_R8; r.v.dblVal = x; return r; }
// VARIANT_TRUE is -1, not 1, so show prints a true value as "BOOL -1".
Var boolean(bool x) { Var r; r.v.vt = VT_BOOL; r.v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return r; }
Var text(const char16_t* s) { Var r; r.v.vt = VT_BSTR; r.v.bstrVal = SysAllocString(s); return r; }
// Sets the tag alone, which suffices for types without a payload, such as VT_EMPTY and VT_NULL.
Var typed(VARTYPE vt) { Var r; r.v.vt = vt; return r; }

// The tag is part of the text, so an I4 7 and a UI4 7 compare as different. Floating-point values
// are printed with six decimals: r4(0.25f) gives "R4 0.250000".
std::string show(const VARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: return "I4 " + std::to_string(v.lVal);
    case VT_UI4: return "UI4 " + std::to_string(v.ulVal);
    case VT_R4: return "R4 " + std::to_string(v.fltVal);
    case VT_R8: return "R8 " + std::to_string(v.dblVal);
    case VT_BOOL: return "BOOL " + std::to_string(v.boolVal);
    case VT_BSTR: {
        std::string s = "BSTR \"";
        // Runs to the counted length, which is 0 for a null BSTR. The narrowing cast keeps only
        // ASCII intact, which is enough for the strings used here.
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
        return s + "\"";
    }
    default: return "vt " + std::to_string(v.vt);
    }
}

struct Coercion {
    const char* name;
    Var from;
    VARTYPE to;
    HRESULT hr;
    Var expected;  // when hr is S_OK
    USHORT flags = 0;
};

TEST(Variant, CoercionTable) {
    // Fractions round to the nearest integer, ties to even: 2.5 gives 2, 3.5 gives 4 and -2.5
    // gives -2. Rounding comes before the range check, so -0.4 becomes a valid UI4 0 while -1
    // overflows. The text 4294967296 is 2^32, one above the largest UI4, and 1e39 exceeds the
    // largest float, about 3.4e38.
    const std::vector<Coercion> cases = {
        {"text to UI4", text(u"12"), VT_UI4, S_OK, ui4(12)},
        {"negative text to UI4", text(u"-1"), VT_UI4, DISP_E_OVERFLOW, {}},
        {"letters to I4", text(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"nan to R4", text(u"nan"), VT_R4, DISP_E_TYPEMISMATCH, {}},
        {"inf to R8", text(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"basic hexadecimal to I4", text(u"&H1F"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"C hexadecimal to I4", text(u"0x1F"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"empty text to I4", text(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"grouped, padded text to I4", text(u" -1,234 "), VT_I4, S_OK, i4(-1234)},
        {"exponent text to UI4", text(u"1e3"), VT_UI4, S_OK, ui4(1000)},
        {"text above UI4", text(u"4294967296"), VT_UI4, DISP_E_OVERFLOW, {}},
        {"huge exponent to R8", text(u"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
        {"half text to I4 rounds to even", text(u"2.5"), VT_I4, S_OK, i4(2)},
        {"text to R4", text(u"0.25"), VT_R4, S_OK, r4(0.25f)},
        {"I4 -1 to UI4", i4(-1), VT_UI4, DISP_E_OVERFLOW, {}},
        {"UI4 above I4", ui4(0x80000000u), VT_I4, DISP_E_OVERFLOW, {}},
        {"R4 2.5 to I4", r4(2.5f), VT_I4, S_OK, i4(2)},
        {"R8 3.5 to I4", r8(3.5), VT_I4, S_OK, i4(4)},
        {"R8 -2.5 to I4", r8(-2.5), VT_I4, S_OK, i4(-2)},
        {"R8 -0.4 to UI4", r8(-0.4), VT_UI4, S_OK, ui4(0)},
        {"R8 above R4", r8(1e39), VT_R4, DISP_E_OVERFLOW, {}},
        {"UI4 7 to text", ui4(7), VT_BSTR, S_OK, text(u"7")},
        {"R4 1.5 to text", r4(1.5f), VT_BSTR, S_OK, text(u"1.5")},
        {"R4 0.1 to text, 7 digits", r4(0.1f), VT_BSTR, S_OK, text(u"0.1")},
        {"R8 1/3 to text, 15 digits", r8(1.0 / 3), VT_BSTR, S_OK, text(u"0.333333333333333")},
        {"R8 large to text", r8(1.5e20), VT_BSTR, S_OK, text(u"1.5E+20")},
        {"BOOL to I4", boolean(true), VT_I4, S_OK, i4(-1)},
        {"BOOL to text", boolean(true), VT_BSTR, S_OK, text(u"-1")},
        {"BOOL to text, alphabetic", boolean(false), VT_BSTR, S_OK, text(u"False"), VARIANT_ALPHABOOL},
        {"text to BOOL", text(u"true"), VT_BOOL, S_OK, boolean(true)},
        {"number text to BOOL", text(u"0"), VT_BOOL, S_OK, boolean(false)},
        {"EMPTY to I4", typed(VT_EMPTY), VT_I4, S_OK, i4(0)},
        {"EMPTY to text", typed(VT_EMPTY), VT_BSTR, S_OK, text(u"")},
        {"NULL to I4", typed(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"I4 to NULL", i4(1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
        {"text to DISPATCH", text(u"x"), VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},
        {"I4 to an unknown type", i4(1), 0x7F, DISP_E_BADVARTYPE, {}},
        {"I4 to a reference", i4(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
    };
    for (const Coercion& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as VT_EMPTY for every row, so the failure branch can tell whether the call wrote
        // to it.
        Var out;
        EXPECT_EQ(VariantChangeType(&out.v, &c.from.v, c.flags, c.to), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(show(out.v), show(c.expected.v));
        } else {
            EXPECT_EQ(out.v.vt, VT_EMPTY);  // a failure leaves the destination alone
        }
    }
}

TEST(Variant, ChangeTypeInPlaceAndThroughReferences) {
    Var v = text(u"42");
    ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);  // the text is freed, not leaked
    EXPECT_EQ(show(v.v), "I4 42");

    LONG target = 7;
    // A plain VARIANT rather than Var, since it only points at the local LONG and has nothing to
    // release.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    Var out;
    ASSERT_EQ(VariantChangeTypeEx(&out.v, &ref, 0x409, 0, VT_R8), S_OK);
    EXPECT_EQ(show(out.v), show(r8(7).v));

    Var inner = text(u"3");
    VARIANT ref_to_variant;
    VariantInit(&ref_to_variant);
    ref_to_variant.vt = VT_BYREF | VT_VARIANT;
    ref_to_variant.pvarVal = &inner.v;
    // The source is followed through the reference to the inner text "3", which is then parsed.
    // The destination still holds the R8 from the previous conversion and is overwritten.
    ASSERT_EQ(VariantChangeType(&out.v, &ref_to_variant, 0, VT_UI4), S_OK);
    EXPECT_EQ(show(out.v), "UI4 3");
    EXPECT_EQ(VariantClear(&ref_to_variant), S_OK);  // a reference owns nothing
    EXPECT_EQ(show(inner.v), "BSTR \"3\"");
}

TEST(Variant, CopiesOwnWhatTheyHold) {
    Var original = text(u"Realtek Speaker");
    Var copy;
    ASSERT_EQ(VariantCopy(&copy.v, &original.v), S_OK);
    // Both wrappers free their string at scope end, so the copy needs an allocation of its own.
    ASSERT_NE(copy.v.bstrVal, original.v.bstrVal);
    EXPECT_EQ(show(copy.v), "BSTR \"Realtek Speaker\"");

    BSTR held = SysAllocString(u"held");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &held;
    Var plain;
    ASSERT_EQ(VariantCopy(&plain.v, &ref), S_OK);  // a copy of the reference
    EXPECT_EQ(plain.v.vt, VT_BYREF | VT_BSTR);
    ASSERT_EQ(VariantCopyInd(&plain.v, &ref), S_OK);  // a copy of the text
    EXPECT_EQ(show(plain.v), "BSTR \"held\"");
    EXPECT_NE(plain.v.bstrVal, held);
    // Freed by hand because ref merely points at this string, and by now plain holds a separate
    // copy.
    SysFreeString(held);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_VARIANT;  // only by reference
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&copy.v, &bad), DISP_E_BADVARTYPE);
    // The rejected copy must leave the destination's earlier text in place, so the source type has
    // to be checked before the destination is cleared.
    EXPECT_EQ(show(copy.v), "BSTR \"Realtek Speaker\"");
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace variant_test
