// The test module libtypelib_sample.so: its interfaces and identifiers.
#pragma once

#include <oaidl.h>

// {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}
inline constexpr GUID LIBID_SampleLib{0x7C1D5E60, 0x2B4A, 0x4F3E, {0x9A, 0x61, 0x3E, 0x0B, 0x5D, 0x2C, 0x8F, 0x10}};
// {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F11}
inline constexpr IID IID_ISample{0x7C1D5E60, 0x2B4A, 0x4F3E, {0x9A, 0x61, 0x3E, 0x0B, 0x5D, 0x2C, 0x8F, 0x11}};
// {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F12}
inline constexpr IID DIID__ISampleEvents{0x7C1D5E60, 0x2B4A, 0x4F3E, {0x9A, 0x61, 0x3E, 0x0B, 0x5D, 0x2C, 0x8F, 0x12}};
// {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F13}
inline constexpr CLSID CLSID_Sample{0x7C1D5E60, 0x2B4A, 0x4F3E, {0x9A, 0x61, 0x3E, 0x0B, 0x5D, 0x2C, 0x8F, 0x13}};
// {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F14}
inline constexpr IID IID_ISampleState{0x7C1D5E60, 0x2B4A, 0x4F3E, {0x9A, 0x61, 0x3E, 0x0B, 0x5D, 0x2C, 0x8F, 0x14}};

enum SAMPLE_DISPIDS { DISPID_SAMPLE_LEVEL = 1, DISPID_SAMPLE_SETALL = 2 };
enum SAMPLE_DISPEVENTIDS { DISPEVENTID_SAMPLE_LEVEL_CHANGED = 1 };

interface ISample : IDispatch {
    STDMETHOD(get_Level)(ULONG* pVal) PURE;
    // 0 to 100, else E_INVALIDARG.
    STDMETHOD(put_Level)(ULONG Val) PURE;
    // Keeps the three values and returns the name kept before.
    STDMETHOD(SetAll)(ULONG Mode, FLOAT Gain, BSTR Name, BSTR* pOld) PURE;

protected:
    ~ISample() = default;
};

// What a test reads back of the object (not an automation interface).
interface ISampleState : IUnknown {
    STDMETHOD(GetState)(ULONG* mode, FLOAT* gain, ULONG* calls) PURE;

protected:
    ~ISampleState() = default;
};
