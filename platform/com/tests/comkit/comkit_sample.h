// The test server libcomkit_sample.so: its identifiers and interfaces.
#pragma once

#include <oaidl.h>

// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E900}
inline constexpr GUID LIBID_KitLib{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0x00}};
// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E901}
inline constexpr CLSID CLSID_KitSample{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0x01}};
// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E902}
inline constexpr IID IID_IKitDevice{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0x02}};
// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E903}
inline constexpr IID IID_IKitService{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0x03}};
// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E904}
inline constexpr IID DIID__IKitServiceEvents{
    0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0x04}};

enum KIT_DISPIDS { DISPID_KIT_LEVEL = 1, DISPID_KIT_RAISE = 2 };
enum KIT_DISPEVENTIDS { DISPEVENTID_KIT_LEVEL_CHANGED = 1, DISPEVENTID_KIT_NAMED = 2 };

interface IKitService;

// The class factory's object (explicit class table entry, aggregatable).
interface IKitDevice : IUnknown {
    // A new service object; with an outer object the service refuses (CLASS_E_NOAGGREGATION).
    STDMETHOD(CreateService)(IUnknown* outer, IKitService** service) PURE;

protected:
    ~IKitDevice() = default;
};

// The service (automatic class table entry, not aggregatable): a dual interface with one
// connection point for _IKitServiceEvents.
interface IKitService : IDispatch {
    STDMETHOD(get_Level)(ULONG* pVal) PURE;
    // Stores the level and raises LevelChanged(this, Val), answering the event's outcome.
    STDMETHOD(put_Level)(ULONG Val) PURE;
    // Raises Named(this, Name, &text) and answers the event's outcome; *pResult gets the text the
    // sinks left in the out argument.
    STDMETHOD(Raise)(BSTR Name, BSTR* pResult) PURE;

protected:
    ~IKitService() = default;
};
