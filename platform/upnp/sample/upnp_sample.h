// The test device libupnp_sample.so: a switch with one service, hosted by the device host.
#pragma once

#include <oaidl.h>

// {5A3C1E00-7D2B-4F6A-9B1E-0C5D2E7F8A00}
inline constexpr GUID LIBID_SampleSwitchLib{0x5A3C1E00, 0x7D2B, 0x4F6A, {0x9B, 0x1E, 0x0C, 0x5D, 0x2E, 0x7F, 0x8A, 0x00}};
// {5A3C1E00-7D2B-4F6A-9B1E-0C5D2E7F8A01}
inline constexpr CLSID CLSID_SampleSwitchDevice{
    0x5A3C1E00, 0x7D2B, 0x4F6A, {0x9B, 0x1E, 0x0C, 0x5D, 0x2E, 0x7F, 0x8A, 0x01}};
// {5A3C1E00-7D2B-4F6A-9B1E-0C5D2E7F8A02}
inline constexpr IID IID_ISampleSwitch{0x5A3C1E00, 0x7D2B, 0x4F6A, {0x9B, 0x1E, 0x0C, 0x5D, 0x2E, 0x7F, 0x8A, 0x02}};
// {5A3C1E00-7D2B-4F6A-9B1E-0C5D2E7F8A03}
inline constexpr IID DIID__ISampleSwitchEvents{
    0x5A3C1E00, 0x7D2B, 0x4F6A, {0x9B, 0x1E, 0x0C, 0x5D, 0x2E, 0x7F, 0x8A, 0x03}};

inline constexpr const char16_t* kSampleServiceId = u"urn:soundry-sim:serviceId:SampleSwitch1.0";
inline constexpr const char16_t* kSampleTemplateUdn = u"uuid:SampleSwitch-Root";

enum SAMPLE_SWITCH_DISPIDS {
    DISPID_SAMPLE_STATUS = 1,
    DISPID_SAMPLE_TARGET = 2,
    DISPID_SAMPLE_SET_TARGET = 3,
    DISPID_SAMPLE_GET_STATUS = 4,
    DISPID_SAMPLE_SET_TARGET_INT = 5,
    DISPID_SAMPLE_CALLS = 6,
};
enum SAMPLE_SWITCH_EVENT_DISPIDS { DISPEVENTID_SAMPLE_STATUS_CHANGED = 1 };

// The switch service: Status follows the target that SetTarget (0 or 1) sets.
interface ISampleSwitch : IDispatch {
    STDMETHOD(get_Status)(ULONG* pVal) PURE;
    // A property put that no network action reaches.
    STDMETHOD(put_Status)(ULONG Val) PURE;
    STDMETHOD(get_Target)(ULONG* pVal) PURE;
    // Sets target and status; announces Status to the device host and raises StatusChanged.
    STDMETHOD(SetTarget)(ULONG NewTarget) PURE;
    STDMETHOD(GetStatus)(ULONG* ResultStatus) PURE;
    // The host-side setter: announces to the device host only.
    STDMETHOD(SetTargetInt)(ULONG NewTarget) PURE;
    // How many members other than this one were called.
    STDMETHOD(get_Calls)(ULONG* pVal) PURE;

protected:
    ~ISampleSwitch() = default;
};
