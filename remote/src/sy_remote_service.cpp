/*
 * Holds the state of the speaker, headphones, internal speaker, sound presets and pairing, and
 * passes changes between the network's control points and the driver. Setters check ranges, then
 * call a Change function with flags that say who is told: both sides for network calls, the
 * network alone for setters ending in Int. Whole blocks go through the SetAll...Block functions,
 * which change power before mode and levels. Commands such as the resets store nothing and only
 * raise an event. Object state lies under the object's lock and pairing under a class-wide one;
 * neither is held while a sink is called.
 */
#include "sy_remote_service.h"

#include <algorithm>

namespace {

// The limits for device, mode, parameter and room also keep the indexes into the state arrays in
// bounds, so raising one means enlarging the arrays and the index formulas with it. As ULONG has
// no negatives, a -1 from a caller arrives as 4294967295 and fails the same single comparison.
constexpr ULONG kMaxDevice = 1;       // 0 speaker, 1 headphones
constexpr ULONG kMaxMode = 4;         // Music, TV, Cinema, Live, Sports
constexpr ULONG kMaxParam = 2;        // ADV, CLV, S3D
constexpr ULONG kMaxLevel = 8;
constexpr ULONG kMaxSwitch = 1;       // power, headphone selection and type, ISP mode, ...
constexpr ULONG kMaxIspRoom = 1;      // Proom, Lroom
constexpr ULONG kMaxIspParam = 1;     // ADV, VD
constexpr ULONG kMaxOutputDevice = 3;
constexpr ULONG kMaxSettingNo = 100;
constexpr ULONG kMaxEQFreqLow = 13;
constexpr ULONG kMaxEQFreqHigh = 4;

constexpr FLOAT kFloatDummy = 1.2345679f;
// Every target starts at this value and keeps it until the driver supplies its own set through
// SetSSOParamInt.
constexpr FLOAT kInitialTarget = -65.0f;
constexpr const char16_t* kInitialSettingText = u"SSO Off";

// Paired-device identifiers with a meaning of their own.
constexpr const char16_t* kNoDevice = u"02:00:00:00:00:00";   // nobody is paired
constexpr const char16_t* kAnyDevice = u"ff:ff:ff:ff:ff:ff";  // every control point is accepted

// A pairing request that the driver has not answered in this time no longer holds off others.
constexpr ULONGLONG kPairingTimeoutMs = 60'000;

// Integers go to the driver's sinks as VT_I4.
CComVariant I4(ULONG value) { return CComVariant(static_cast<LONG>(value)); }

// A text event argument: a fresh copy of the whole text (VT_ERROR when it cannot be made).
CComVariant TextArgument(BSTR text) {
    // The variant is filled by hand so that a failed allocation can be marked. InDispatchOrder
    // looks for VT_ERROR, and Raise and RaiseOn then return E_OUTOFMEMORY without calling a sink
    // for that event.
    CComVariant arg;
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(text, SysStringLen(text));
    if (!arg.bstrVal) {
        arg.vt = VT_ERROR;
        arg.scode = E_OUTOFMEMORY;
    }
    return arg;
}

// `text` is exactly `literal` (a null BSTR is the empty text).
bool TextIs(BSTR text, const char16_t* literal) {
    // The length comes from SysStringLen and not from a search for the terminator, so a text with
    // a null character inside is compared whole and cannot pass for a shorter literal.
    const std::u16string_view a(text ? text : u"", SysStringLen(text));
    return a == std::u16string_view(literal);
}
// Compares length and code units, so case counts. Two null texts, or a null and an empty one, are
// equal.
bool TextsEqual(BSTR a, BSTR b) {
    return std::u16string_view(a ? a : u"", SysStringLen(a)) ==
           std::u16string_view(b ? b : u"", SysStringLen(b));
}

// A fresh copy for a caller; a missing text reads as empty.
HRESULT CopyText(BSTR text, BSTR* pVal) {
    *pVal = SysAllocStringLen(text, SysStringLen(text));
    // SysAllocStringLen turns a null text of length 0 into an empty string, so a null result here
    // means that memory ran out.
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

// Lets a getter with many out pointers refuse the call before it has written through the first of
// them.
bool AllSet(std::initializer_list<const void*> pointers) {
    return std::all_of(pointers.begin(), pointers.end(), [](const void* p) { return p != nullptr; });
}
// Taking the array by reference lets the compiler deduce N, so the count cannot differ from the
// block being checked.
template <std::size_t N>
bool AllAtMost(const ULONG (&values)[N], ULONG limit) {
    return std::all_of(values, values + N, [limit](ULONG v) { return v <= limit; });
}

// The paired control point and the pending request, shared by every object of the class and
// guarded by one lock of the class.
struct ClassPairing {
    // Separate from the m_critsec of each object, which could not protect data that several
    // objects share.
    CComAutoCriticalSection lock;
    CComBSTR device;
    // 1 while a request is with the driver, otherwise 0. Set by RequestSyPairing; cleared by
    // SetSyPairedDeviceInt, by a refused request and by the constructor.
    ULONG pending = 0;        // Sy_Pairing
    ULONGLONG since = 0;      // when the pending request went to the driver (GetTickCount64)
    // Goes up by one with each request accepted, so that a late refusal can tell whether the
    // pending flag is still its own.
    unsigned request = 0;     // which request is pending
};
// A function-local static is built on first use, and the language makes that safe against two
// threads arriving at once, so the lock exists before anyone can take it.
ClassPairing& Pairing() {
    static ClassPairing pairing;
    return pairing;
}

}  // namespace

// Levels start at 1 and the targets at kInitialTarget. The pairing reset at the end reaches beyond
// this object: building another object of the class puts the shared device back to kNoDevice and
// drops a pending request for all of them.
CSyRemoteService::CSyRemoteService() {
    // Fills both rows, speaker and headphones, as one run of 2 * kLevels entries, which works
    // because the rows of a two-dimensional array lie next to each other.
    std::fill(&m_levels[0][0], &m_levels[0][0] + 2 * kLevels, ULONG{1});
    std::fill(m_ispLevels, m_ispLevels + kIspLevels, ULONG{1});
    std::fill(m_ssoParameters.targetFreqProp, m_ssoParameters.targetFreqProp + kTargets,
              kInitialTarget);
    m_ssoSettingString = kInitialSettingText;
    ClassPairing& pairing = Pairing();
    // Needed even in a constructor, since other objects may be using the shared pairing already.
    CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
    pairing.device = kNoDevice;
    pairing.pending = 0;
}

// --- State variables ---------------------------------------------------------------------------

STDMETHODIMP CSyRemoteService::get_Sy_Device(ULONG* pVal) { return Read(m_device, pVal); }
// In the arrays kept per device, index 0 is the speaker and index 1 the headphones.
STDMETHODIMP CSyRemoteService::get_Sy_SP_Mode(ULONG* pVal) { return Read(m_mode[0], pVal); }
// The value must be checked here, because ChangeSyMode checks only the device. The same split
// holds for the other puts: range first, then a Change function that trusts the value.
STDMETHODIMP CSyRemoteService::put_Sy_SP_Mode(ULONG newVal) {
    if (newVal > kMaxMode) return E_INVALIDARG;
    return ChangeSyMode(kBothEvents, 0, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_HP_Mode(ULONG* pVal) { return Read(m_mode[1], pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_HP_Mode(ULONG newVal) {
    if (newVal > kMaxMode) return E_INVALIDARG;
    return ChangeSyMode(kBothEvents, 1, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_HP_Sel(ULONG* pVal) { return Read(m_hpSel, pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_HP_Sel(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyHPSel(kBothEvents, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_ISP_Mode(ULONG* pVal) { return Read(m_ispMode, pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_ISP_Mode(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyISPMode(kBothEvents, newVal);
}

// The thirty level variables: Sy_<device>_<mode>_Level_<parameter>.
#define SY_LEVEL(device, Device, Mode, mode, Param, param)                                 \
    STDMETHODIMP CSyRemoteService::get_Sy_##Device##_##Mode##_Level_##Param(ULONG* pVal) { \
        return Read(m_levels[device][3 * (mode) + (param)], pVal);                         \
    }                                                                                      \
    STDMETHODIMP CSyRemoteService::put_Sy_##Device##_##Mode##_Level_##Param(ULONG newVal) { \
        return PutLevel(device, mode, param, newVal);                                      \
    }
// The last number is the parameter's place within its mode. It must agree with the order ADV, CLV,
// S3D used by the SetAll and GetAll calls.
#define SY_LEVEL_PARAMS(device, Device, Mode, mode) \
    SY_LEVEL(device, Device, Mode, mode, ADV, 0)    \
    SY_LEVEL(device, Device, Mode, mode, CLV, 1)    \
    SY_LEVEL(device, Device, Mode, mode, S3D, 2)
// The last number is the mode's place in the level array, three entries to a mode: TV CLV is 3 * 1
// + 1 = 4 and Sports S3D is 3 * 4 + 2 = 14, the last one.
#define SY_LEVEL_MODES(device, Device)            \
    SY_LEVEL_PARAMS(device, Device, Music, 0)     \
    SY_LEVEL_PARAMS(device, Device, TV, 1)        \
    SY_LEVEL_PARAMS(device, Device, Cinema, 2)    \
    SY_LEVEL_PARAMS(device, Device, Live, 3)      \
    SY_LEVEL_PARAMS(device, Device, Sports, 4)
// Each use expands to a getter and a put for the fifteen levels of one device, so a search for a
// full method name such as get_Sy_SP_TV_Level_CLV finds no definition in the text.
SY_LEVEL_MODES(0, SP)
SY_LEVEL_MODES(1, HP)
#undef SY_LEVEL_MODES
#undef SY_LEVEL_PARAMS
#undef SY_LEVEL

STDMETHODIMP CSyRemoteService::get_Sy_SP_Power(ULONG* pVal) { return Read(m_power[0], pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_SP_Power(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyPower(kBothEvents, 0, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_HP_Power(ULONG* pVal) { return Read(m_power[1], pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_HP_Power(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyPower(kBothEvents, 1, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_HPType(ULONG* pVal) { return Read(m_hpType, pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_HPType(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyHPType(kBothEvents, newVal);
}
// The plug states and the output device have no put here: the driver reports them through
// SetSy_SPHPPlugInt and SetSy_OutputDeviceInt.
STDMETHODIMP CSyRemoteService::get_Sy_SPPlug(ULONG* pVal) { return Read(m_plug[0], pVal); }
STDMETHODIMP CSyRemoteService::get_Sy_HPPlug(ULONG* pVal) { return Read(m_plug[1], pVal); }
STDMETHODIMP CSyRemoteService::get_Sy_OutputDevice(ULONG* pVal) {
    return Read(m_outputDevice, pVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_SP_SoundEffect(ULONG* pVal) {
    return Read(m_soundEffect[0], pVal);
}
STDMETHODIMP CSyRemoteService::put_Sy_SP_SoundEffect(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSySoundEffect(kBothEvents, 0, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_HP_SoundEffect(ULONG* pVal) {
    return Read(m_soundEffect[1], pVal);
}
STDMETHODIMP CSyRemoteService::put_Sy_HP_SoundEffect(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSySoundEffect(kBothEvents, 1, newVal);
}

// Defines the getter and put of one internal-speaker level. Entries are stored two to a room, at 2
// * room + param.
#define SY_ISP_LEVEL(Room, room, Param, param)                                        \
    STDMETHODIMP CSyRemoteService::get_Sy_ISP_##Room##_Level_##Param(ULONG* pVal) {   \
        return Read(m_ispLevels[2 * (room) + (param)], pVal);                         \
    }                                                                                 \
    STDMETHODIMP CSyRemoteService::put_Sy_ISP_##Room##_Level_##Param(ULONG newVal) { \
        return PutIspLevel(room, param, newVal);                                      \
    }
// Fills the indexes 0, 1, 2 and 3 in this order, the same order that SetAllISP and GetAllISP use
// for their level arrays.
SY_ISP_LEVEL(Proom, 0, ADV, 0)
SY_ISP_LEVEL(Proom, 0, VD, 1)
SY_ISP_LEVEL(Lroom, 1, ADV, 0)
SY_ISP_LEVEL(Lroom, 1, VD, 1)
#undef SY_ISP_LEVEL

STDMETHODIMP CSyRemoteService::get_Sy_SSO_Setting_Count(ULONG* pVal) {
    return Read(m_ssoSettingCount, pVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_SSO_Setting_No(ULONG* pVal) {
    return Read(m_ssoSettingNo, pVal);
}
// Uses ReadSettingText and not the frame's ReadText, which answers E_POINTER when no text is
// stored; here a missing text is returned as an empty one.
STDMETHODIMP CSyRemoteService::get_Sy_SSO_Setting_String(BSTR* pVal) {
    return ReadSettingText(pVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_SSO_Power(ULONG* pVal) { return Read(m_ssoPower, pVal); }
STDMETHODIMP CSyRemoteService::put_Sy_SSO_Power(ULONG newVal) {
    if (newVal > kMaxSwitch) return E_INVALIDARG;
    return ChangeSSOPower(kBothEvents, newVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_Module_Version(ULONG* pVal) {
    return Read(m_moduleVersion, pVal);
}
STDMETHODIMP CSyRemoteService::get_VelPlayer_Version(ULONG* pVal) {
    return Read(m_velPlayerVersion, pVal);
}
STDMETHODIMP CSyRemoteService::get_Sy_PairedDevice(BSTR* pVal) {
    if (!pVal) return E_INVALIDARG;
    ClassPairing& pairing = Pairing();
    // The copy is made under the lock because SetSyPairedDeviceInt may replace the stored text,
    // and free the old one, at any moment.
    CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
    return CopyText(pairing.device, pVal);
}
// Read cannot serve here: it takes the object's lock, while the pending flag belongs to the
// class-wide one.
STDMETHODIMP CSyRemoteService::get_Sy_Pairing(ULONG* pVal) {
    if (!pVal) return E_INVALIDARG;
    ClassPairing& pairing = Pairing();
    CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
    *pVal = pairing.pending;
    return S_OK;
}
// This and the float dummy below return constants, so no lock is needed.
STDMETHODIMP CSyRemoteService::get_Sy_Ulong_Dummy(ULONG* pVal) {
    if (!pVal) return E_INVALIDARG;
    *pVal = 0;
    return S_OK;
}
STDMETHODIMP CSyRemoteService::get_Sy_Float_Dummy(FLOAT* pVal) {
    if (!pVal) return E_INVALIDARG;
    *pVal = kFloatDummy;
    return S_OK;
}

// Reached from the level puts, whose device, mode and parameter are fixed by the macros, so only
// the value is left to check.
HRESULT CSyRemoteService::PutLevel(ULONG device, ULONG mode, ULONG param, ULONG value) {
    if (value > kMaxLevel) return E_INVALIDARG;
    return ChangeSyLevel(kBothEvents, device, mode, param, value);
}
// As with PutLevel, the room and parameter come from the macro and are in range already.
HRESULT CSyRemoteService::PutIspLevel(ULONG room, ULONG param, ULONG value) {
    if (value > kMaxLevel) return E_INVALIDARG;
    return ChangeSyISPLevel(kBothEvents, room, param, value);
}
HRESULT CSyRemoteService::ReadSettingText(BSTR* pVal) {
    if (!pVal) return E_INVALIDARG;
    // Held while copying, since SetSSOSettingStringInt may swap the text from another thread.
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    return CopyText(m_ssoSettingString, pVal);
}

// --- Change operations -------------------------------------------------------------------------

HRESULT CSyRemoteService::ChangeSyDevice(unsigned flags, ULONG value) {
    // The lambda runs only when the value really changed and the flags include kHostEvent. The
    // value is stored before that, so an error from the driver is returned to the caller but does
    // not bring the old value back.
    return Change(m_device, value, DISPID_SY_DEVICE, flags,
                  [&] { return Fire_changedSy_Device(value); });
}
HRESULT CSyRemoteService::ChangeSyMode(unsigned flags, ULONG device, ULONG value) {
    if (device > kMaxDevice) return E_INVALIDARG;
    // Adding the device to the speaker's identifier relies on the headphone identifier being the
    // next number. Power, plug and sound effect depend on the same layout.
    return Change(m_mode[device], value, DISPID_SY_SP_MODE + static_cast<DISPID>(device), flags,
                  [&] { return Fire_changedSy_Mode(device, value); });
}
// Only the device is checked here. The caller must have limited mode to 0..4 and param to 0..2, or
// the index would leave the row.
HRESULT CSyRemoteService::ChangeSyLevel(unsigned flags, ULONG device, ULONG mode, ULONG param,
                                        ULONG value) {
    if (device > kMaxDevice) return E_INVALIDARG;
    // The same offset selects the array entry and the variable's identifier. Headphones, Live, CLV
    // is device 1, mode 3, param 1: k = 3 * 3 + 1 = 10, so entry m_levels[1][10] changes and
    // DISPID_SY_HP_MUSIC_LEVEL_ADV + 10 is announced. The identifiers must therefore run in array
    // order.
    const ULONG k = 3 * mode + param;
    const DISPID first = device ? DISPID_SY_HP_MUSIC_LEVEL_ADV : DISPID_SY_SP_MUSIC_LEVEL_ADV;
    return Change(m_levels[device][k], value, first + static_cast<DISPID>(k), flags,
                  [&] { return Fire_changedSy_Level(device, mode, param, value); });
}
HRESULT CSyRemoteService::ChangeSyPower(unsigned flags, ULONG device, ULONG value) {
    if (device > kMaxDevice) return E_INVALIDARG;
    return Change(m_power[device], value, DISPID_SY_SP_POWER + static_cast<DISPID>(device), flags,
                  [&] { return Fire_changedSy_Power(device, value); });
}
HRESULT CSyRemoteService::ChangeSyHPSel(unsigned flags, ULONG value) {
    return Change(m_hpSel, value, DISPID_SY_HP_SEL, flags,
                  [&] { return Fire_changedSy_HP_Sel(value); });
}
HRESULT CSyRemoteService::ChangeSyHPType(unsigned flags, ULONG value) {
    return Change(m_hpType, value, DISPID_SY_HP_TYPE, flags,
                  [&] { return Fire_changedSy_HPType(value); });
}
HRESULT CSyRemoteService::ChangeSyISPMode(unsigned flags, ULONG value) {
    return Change(m_ispMode, value, DISPID_SY_ISP_MODE, flags,
                  [&] { return Fire_changedSy_ISP_Mode(value); });
}
// Neither room nor param is checked here; callers keep both at 0 or 1. Lroom VD gives k = 2 * 1 +
// 1 = 3, the last entry and the last of four consecutive identifiers.
HRESULT CSyRemoteService::ChangeSyISPLevel(unsigned flags, ULONG room, ULONG param, ULONG value) {
    const ULONG k = 2 * room + param;
    return Change(m_ispLevels[k], value, DISPID_SY_ISP_PROOM_LEVEL_ADV + static_cast<DISPID>(k),
                  flags, [&] { return Fire_changedSy_ISP_Level(room, param, value); });
}
// The driver is not told of a sound-effect switch.
HRESULT CSyRemoteService::ChangeSySoundEffect(unsigned flags, ULONG device, ULONG value) {
    if (device > kMaxDevice) return E_INVALIDARG;
    return Change(m_soundEffect[device], value,
                  DISPID_SY_SP_SOUND_EFFECT + static_cast<DISPID>(device), flags);
}
// Succeeds whatever the driver answers.
HRESULT CSyRemoteService::ChangeSSOPower(unsigned flags, ULONG value) {
    Change(m_ssoPower, value, DISPID_SY_SSO_POWER, flags,
           [&] { return Fire_changedSetSSOPower(value); });
    return S_OK;
}
// The limit is tested here because SetSSOSettingNo and SetSSOSettingNoInt hand their argument over
// unchecked.
HRESULT CSyRemoteService::ChangeSSOSettingNo(unsigned flags, ULONG value) {
    if (value > kMaxSettingNo) return E_INVALIDARG;
    return Change(m_ssoSettingNo, value, DISPID_SY_SSO_SETTING_NO, flags,
                  [&] { return Fire_changedSetSSOSettingNo(value); });
}

// Replaces the mode and all levels of a device in one step, then announces only what differs. The
// caller must have checked the mode and levels. The old values are copied under the same lock as
// the store, so the comparison below is made against exactly what was overwritten.
HRESULT CSyRemoteService::ChangeModeAndLevels(ULONG device, unsigned flags, ULONG mode,
                                              const ULONG (&levels)[kLevels]) {
    if (device > kMaxDevice) return E_INVALIDARG;
    ULONG oldMode = 0;
    ULONG old[kLevels];
    // One locked section for the whole block, so GetAllSP or GetAllHP sees either the old set or
    // the new one and no mixture. The announcements wait until after Unlock because a sink may
    // call back into the service.
    Lock();
    oldMode = m_mode[device];
    std::copy(m_levels[device], m_levels[device] + kLevels, old);
    m_mode[device] = mode;
    std::copy(levels, levels + kLevels, m_levels[device]);
    Unlock();

    // Each announcement overwrites the outcome, so the caller learns only the last one's: an error
    // from the mode event is lost if a level event after it succeeds. With nothing changed, the
    // answer is S_OK.
    HRESULT outcome = S_OK;
    if (mode != oldMode) {
        outcome = Announce(DISPID_SY_SP_MODE + static_cast<DISPID>(device), flags,
                           [&] { return Fire_changedSy_Mode(device, mode); });
    }
    const DISPID first = device ? DISPID_SY_HP_MUSIC_LEVEL_ADV : DISPID_SY_SP_MUSIC_LEVEL_ADV;
    // Turns the flat index back into mode and parameter for the event: k = 7 gives mode 7 / 3 = 2
    // (Cinema) and param 7 % 3 = 1 (CLV). The comparison uses the local copies, as the member may
    // have changed again since Unlock.
    for (ULONG k = 0; k < kLevels; ++k) {
        if (levels[k] == old[k]) continue;
        outcome = Announce(first + static_cast<DISPID>(k), flags,
                           [&] { return Fire_changedSy_Level(device, k / 3, k % 3, levels[k]); });
    }
    return outcome;
}

// The internal-speaker twin of ChangeModeAndLevels: swap the mode and four levels under one lock,
// then announce the differences, mode first, and return the last outcome.
HRESULT CSyRemoteService::ChangeAllISP(unsigned flags, ULONG mode,
                                       const ULONG (&levels)[kIspLevels]) {
    ULONG oldMode = 0;
    ULONG old[kIspLevels];
    Lock();
    oldMode = m_ispMode;
    std::copy(m_ispLevels, m_ispLevels + kIspLevels, old);
    m_ispMode = mode;
    std::copy(levels, levels + kIspLevels, m_ispLevels);
    Unlock();

    HRESULT outcome = S_OK;
    if (mode != oldMode) {
        outcome = Announce(DISPID_SY_ISP_MODE, flags, [&] { return Fire_changedSy_ISP_Mode(mode); });
    }
    // Two levels to a room: k = 2 gives room 2 / 2 = 1 (Lroom) and param 2 % 2 = 0 (ADV).
    for (ULONG k = 0; k < kIspLevels; ++k) {
        if (levels[k] == old[k]) continue;
        outcome = Announce(DISPID_SY_ISP_PROOM_LEVEL_ADV + static_cast<DISPID>(k), flags,
                           [&] { return Fire_changedSy_ISP_Level(k / 2, k % 2, levels[k]); });
    }
    return outcome;
}

// Shared by SetAllSP and SetAllSPInt, which differ only in their flags. Everything is validated
// before the first change, so an argument out of range leaves the whole block as it was.
HRESULT CSyRemoteService::SetAllSPBlock(unsigned flags, ULONG mode,
                                        const ULONG (&levels)[kLevels], ULONG power) {
    if (mode > kMaxMode || !AllAtMost(levels, kMaxLevel) || power > kMaxSwitch)
        return E_INVALIDARG;
    // Power goes first. If the driver answers its event with anything but S_OK, mode and levels
    // are left alone, but the new power value is already stored and announced to the network. An
    // unchanged power raises no event and lets the rest go on.
    const HRESULT hr = ChangeSyPower(flags, 0, power);
    if (hr != S_OK && (flags & kHostEvent)) return hr;
    return ChangeModeAndLevels(0, flags, mode, levels);
}
// Works like SetAllSPBlock with the headphone type as a further step between power and mode. A
// refusal at one step stops the later ones and leaves the earlier ones in place.
HRESULT CSyRemoteService::SetAllHPBlock(unsigned flags, ULONG mode,
                                        const ULONG (&levels)[kLevels], ULONG hpType,
                                        ULONG power) {
    if (mode > kMaxMode || !AllAtMost(levels, kMaxLevel) || hpType > kMaxSwitch ||
        power > kMaxSwitch)
        return E_INVALIDARG;
    HRESULT hr = ChangeSyPower(flags, 1, power);
    if (hr != S_OK && (flags & kHostEvent)) return hr;
    hr = ChangeSyHPType(flags, hpType);
    if (hr != S_OK && (flags & kHostEvent)) return hr;
    return ChangeModeAndLevels(1, flags, mode, levels);
}
// The internal speaker has no power value of its own: its Power argument goes to entry 1, the one
// that the headphones use, and is announced as a headphone power change. GetAllISP reads the same
// entry back.
HRESULT CSyRemoteService::SetAllISPBlock(unsigned flags, ULONG mode,
                                         const ULONG (&levels)[kIspLevels], ULONG power) {
    // The mode is a switch here, 0 or 1, and not one of the five sound modes.
    if (mode > kMaxSwitch || !AllAtMost(levels, kMaxLevel) || power > kMaxSwitch)
        return E_INVALIDARG;
    const HRESULT hr = ChangeSyPower(flags, 1, power);
    if (hr != S_OK && (flags & kHostEvent)) return hr;
    return ChangeAllISP(flags, mode, levels);
}

// --- Actions: speaker, headphones, internal speaker --------------------------------------------

STDMETHODIMP CSyRemoteService::SetAllSP(
    ULONG Mode, ULONG MusicADV, ULONG MusicCLV, ULONG MusicS3D, ULONG TVADV, ULONG TVCLV,
    ULONG TVS3D, ULONG CinemaADV, ULONG CinemaCLV, ULONG CinemaS3D, ULONG LiveADV, ULONG LiveCLV,
    ULONG LiveS3D, ULONG SportsADV, ULONG SportsCLV, ULONG SportsS3D, ULONG Power) {
    // The order must match the index 3 * mode + param: CinemaCLV stands at 3 * 2 + 1 = 7. A
    // swapped pair would still compile and would store levels under the wrong name.
    const ULONG levels[kLevels] = {MusicADV,  MusicCLV,  MusicS3D,  TVADV,   TVCLV,
                                   TVS3D,     CinemaADV, CinemaCLV, CinemaS3D, LiveADV,
                                   LiveCLV,   LiveS3D,   SportsADV, SportsCLV, SportsS3D};
    return SetAllSPBlock(kBothEvents, Mode, levels, Power);
}

STDMETHODIMP CSyRemoteService::GetAllSP(
    ULONG* pMode, ULONG* pMusicADV, ULONG* pMusicCLV, ULONG* pMusicS3D, ULONG* pTVADV,
    ULONG* pTVCLV, ULONG* pTVS3D, ULONG* pCinemaADV, ULONG* pCinemaCLV, ULONG* pCinemaS3D,
    ULONG* pLiveADV, ULONG* pLiveCLV, ULONG* pLiveS3D, ULONG* pSportsADV, ULONG* pSportsCLV,
    ULONG* pSportsS3D, ULONG* pPower) {
    // Lists the caller's pointers in the order of the level array, so that one loop can check and
    // another can fill them.
    ULONG* const levels[kLevels] = {pMusicADV,  pMusicCLV,  pMusicS3D,  pTVADV,   pTVCLV,
                                    pTVS3D,     pCinemaADV, pCinemaCLV, pCinemaS3D, pLiveADV,
                                    pLiveCLV,   pLiveS3D,   pSportsADV, pSportsCLV, pSportsS3D};
    // Every pointer is tested before the first write, so a refused call leaves the caller's
    // variables untouched.
    if (!AllSet({pMode, pPower}) ||
        !std::all_of(levels, levels + kLevels, [](ULONG* p) { return p != nullptr; }))
        return E_INVALIDARG;
    // One lock for the whole copy, so that mode and levels come from the same moment even while a
    // block is being set.
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    *pMode = m_mode[0];
    for (int k = 0; k < kLevels; ++k) *levels[k] = m_levels[0][k];
    *pPower = m_power[0];
    return S_OK;
}

// Changes no stored value: the request goes to the driver as an event, and the getters keep
// returning the old levels until a setter stores new ones. ResetHP and ResetISP work the same way.
STDMETHODIMP CSyRemoteService::ResetSP(ULONG Mode) {
    if (Mode > kMaxMode) return E_INVALIDARG;
    return Fire_changedResetSP(Mode);
}

STDMETHODIMP CSyRemoteService::SetAllHP(
    ULONG Mode, ULONG MusicADV, ULONG MusicCLV, ULONG MusicS3D, ULONG TVADV, ULONG TVCLV,
    ULONG TVS3D, ULONG CinemaADV, ULONG CinemaCLV, ULONG CinemaS3D, ULONG LiveADV, ULONG LiveCLV,
    ULONG LiveS3D, ULONG SportsADV, ULONG SportsCLV, ULONG SportsS3D, ULONG HPType, ULONG Power) {
    const ULONG levels[kLevels] = {MusicADV,  MusicCLV,  MusicS3D,  TVADV,   TVCLV,
                                   TVS3D,     CinemaADV, CinemaCLV, CinemaS3D, LiveADV,
                                   LiveCLV,   LiveS3D,   SportsADV, SportsCLV, SportsS3D};
    return SetAllHPBlock(kBothEvents, Mode, levels, HPType, Power);
}

STDMETHODIMP CSyRemoteService::GetAllHP(
    ULONG* pMode, ULONG* pMusicADV, ULONG* pMusicCLV, ULONG* pMusicS3D, ULONG* pTVADV,
    ULONG* pTVCLV, ULONG* pTVS3D, ULONG* pCinemaADV, ULONG* pCinemaCLV, ULONG* pCinemaS3D,
    ULONG* pLiveADV, ULONG* pLiveCLV, ULONG* pLiveS3D, ULONG* pSportsADV, ULONG* pSportsCLV,
    ULONG* pSportsS3D, ULONG* pHPType, ULONG* pPower) {
    ULONG* const levels[kLevels] = {pMusicADV,  pMusicCLV,  pMusicS3D,  pTVADV,   pTVCLV,
                                    pTVS3D,     pCinemaADV, pCinemaCLV, pCinemaS3D, pLiveADV,
                                    pLiveCLV,   pLiveS3D,   pSportsADV, pSportsCLV, pSportsS3D};
    // The headphone type is the one pointer that the speaker version lacks; again nothing is
    // written unless all are present.
    if (!AllSet({pMode, pHPType, pPower}) ||
        !std::all_of(levels, levels + kLevels, [](ULONG* p) { return p != nullptr; }))
        return E_INVALIDARG;
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    *pMode = m_mode[1];
    for (int k = 0; k < kLevels; ++k) *levels[k] = m_levels[1][k];
    *pHPType = m_hpType;
    *pPower = m_power[1];
    return S_OK;
}

STDMETHODIMP CSyRemoteService::ResetHP(ULONG Mode, ULONG HPType) {
    if (Mode > kMaxMode || HPType > kMaxSwitch) return E_INVALIDARG;
    return Fire_changedResetHP(Mode, HPType);
}

STDMETHODIMP CSyRemoteService::SetAllISP(ULONG ISP_Mode, ULONG ISP_ProomADV, ULONG ISP_ProomVD,
                                         ULONG ISP_LroomADV, ULONG ISP_LroomVD, ULONG Power) {
    // Two levels to a room, Proom first, to match the index 2 * room + param.
    const ULONG levels[kIspLevels] = {ISP_ProomADV, ISP_ProomVD, ISP_LroomADV, ISP_LroomVD};
    return SetAllISPBlock(kBothEvents, ISP_Mode, levels, Power);
}

STDMETHODIMP CSyRemoteService::GetAllISP(ULONG* pMode, ULONG* pISP_ProomADV, ULONG* pISP_ProomVD,
                                         ULONG* pISP_LroomADV, ULONG* pISP_LroomVD,
                                         ULONG* pPower) {
    ULONG* const levels[kIspLevels] = {pISP_ProomADV, pISP_ProomVD, pISP_LroomADV, pISP_LroomVD};
    if (!AllSet({pMode, pISP_ProomADV, pISP_ProomVD, pISP_LroomADV, pISP_LroomVD, pPower}))
        return E_INVALIDARG;
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    *pMode = m_ispMode;
    for (int k = 0; k < kIspLevels; ++k) *levels[k] = m_ispLevels[k];
    *pPower = m_power[1];
    return S_OK;
}

STDMETHODIMP CSyRemoteService::ResetISP(ULONG ISP_Mode) {
    if (ISP_Mode > kMaxSwitch) return E_INVALIDARG;
    return Fire_changedResetISP(ISP_Mode);
}

STDMETHODIMP CSyRemoteService::SetSyDevice(ULONG Val) {
    if (Val > kMaxDevice) return E_INVALIDARG;
    return ChangeSyDevice(kBothEvents, Val);
}
STDMETHODIMP CSyRemoteService::SetSyMode(ULONG Device, ULONG Val) {
    if (Device > kMaxDevice || Val > kMaxMode) return E_INVALIDARG;
    return ChangeSyMode(kBothEvents, Device, Val);
}
STDMETHODIMP CSyRemoteService::SetSyHPSel(ULONG Val) { return put_Sy_HP_Sel(Val); }

STDMETHODIMP CSyRemoteService::GetSyLevel(ULONG Device, ULONG Mode, ULONG Param, ULONG* pLevel) {
    // Mode and Param need their own limits, since a sum can hide a bad one: mode 0 with param 3
    // would give index 3, which is TV ADV.
    if (!pLevel || Device > kMaxDevice || Mode > kMaxMode || Param > kMaxParam)
        return E_INVALIDARG;
    return Read(m_levels[Device][3 * Mode + Param], pLevel);
}
STDMETHODIMP CSyRemoteService::SetSyLevel(ULONG Device, ULONG Mode, ULONG Param, ULONG Level) {
    if (Device > kMaxDevice || Mode > kMaxMode || Param > kMaxParam || Level > kMaxLevel)
        return E_INVALIDARG;
    return ChangeSyLevel(kBothEvents, Device, Mode, Param, Level);
}
// The argument called Mode is the room here, 0 for Proom and 1 for Lroom, and not the value of
// m_ispMode. SetSyISPLevel and SetSyISPLevelInt use it in the same way.
STDMETHODIMP CSyRemoteService::GetSyISPLevel(ULONG Mode, ULONG Param, ULONG* pLevel) {
    if (!pLevel || Mode > kMaxIspRoom || Param > kMaxIspParam) return E_INVALIDARG;
    return Read(m_ispLevels[2 * Mode + Param], pLevel);
}
STDMETHODIMP CSyRemoteService::SetSyISPLevel(ULONG Mode, ULONG Param, ULONG Level) {
    if (Mode > kMaxIspRoom || Param > kMaxIspParam || Level > kMaxLevel) return E_INVALIDARG;
    return ChangeSyISPLevel(kBothEvents, Mode, Param, Level);
}
// Goes through the property put, so that the action and the property share one range check and the
// same flags.
STDMETHODIMP CSyRemoteService::SetSyHPType(ULONG Val) { return put_Sy_HPType(Val); }
STDMETHODIMP CSyRemoteService::SetSyISPMode(ULONG Val) { return put_Sy_ISP_Mode(Val); }
STDMETHODIMP CSyRemoteService::SetSyPower(ULONG Device, ULONG Val) {
    if (Device > kMaxDevice || Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyPower(kBothEvents, Device, Val);
}

// --- Actions: sound presets and pairing --------------------------------------------------------

STDMETHODIMP CSyRemoteService::GetSSOSettingString(ULONG No, BSTR* SettingString) {
    if (!SettingString) return E_INVALIDARG;
    // Held through both the event and the read, so that a second caller cannot have the text
    // replaced by another setting's before this one has read it. The driver's answer takes only
    // m_critsec, a different lock, and so can come in from another thread meanwhile.
    CComCritSecLock<CComAutoCriticalSection> oneAtATime(m_settingTextRequests);
    // The driver answers through SetSSOSettingStringInt; whatever it leaves in the event's out
    // text is not the answer.
    BSTR unused = nullptr;
    const HRESULT outcome = Fire_changedGetSSOSettingString(No, &unused);
    SysFreeString(unused);
    // Any answer but S_OK ends the call with SettingString unwritten; otherwise the text stored
    // last, normally during the event, is copied out.
    if (outcome != S_OK) return outcome;
    return ReadSettingText(SettingString);
}

// Passes any number on, without the limit that ChangeSSOSettingNo applies, and leaves the stored
// setting count, number and text alone.
STDMETHODIMP CSyRemoteService::DeleteSSOSetting(ULONG No) {
    return Fire_changedDeleteSSOSetting(No);
}

// The 66 values go out in ten events of seven, sink by sink; the first event a sink refuses
// ends the upload for every sink. Events 0 to 8 carry runs of seven values counted down from
// the end of the list; event 9 the four dummies, the setting text and the first two values.
STDMETHODIMP CSyRemoteService::SetAllSSO(
    BSTR SettingString, FLOAT B0LFreq, FLOAT B0LGain, FLOAT B0LQ, FLOAT B1LFreq, FLOAT B1LGain,
    FLOAT B1LQ, FLOAT B2LFreq, FLOAT B2LGain, FLOAT B2LQ, FLOAT B3LFreq, FLOAT B3LGain, FLOAT B3LQ,
    FLOAT B4LFreq, FLOAT B4LGain, FLOAT B4LQ, FLOAT B5LFreq, FLOAT B5LGain, FLOAT B5LQ,
    FLOAT B6LFreq, FLOAT B6LGain, FLOAT B6LQ, FLOAT B7LFreq, FLOAT B7LGain, FLOAT B7LQ,
    FLOAT B8LFreq, FLOAT B8LGain, FLOAT B8LQ, FLOAT B9LFreq, FLOAT B9LGain, FLOAT B9LQ,
    FLOAT B0RFreq, FLOAT B0RGain, FLOAT B0RQ, FLOAT B1RFreq, FLOAT B1RGain, FLOAT B1RQ,
    FLOAT B2RFreq, FLOAT B2RGain, FLOAT B2RQ, FLOAT B3RFreq, FLOAT B3RGain, FLOAT B3RQ,
    FLOAT B4RFreq, FLOAT B4RGain, FLOAT B4RQ, FLOAT B5RFreq, FLOAT B5RGain, FLOAT B5RQ,
    FLOAT B6RFreq, FLOAT B6RGain, FLOAT B6RQ, FLOAT B7RFreq, FLOAT B7RGain, FLOAT B7RQ,
    FLOAT B8RFreq, FLOAT B8RGain, FLOAT B8RQ, FLOAT B9RFreq, FLOAT B9RGain, FLOAT B9RQ,
    FLOAT PreGain, FLOAT PostGainL, FLOAT PostGainR, FLOAT OutDelayL, FLOAT OutDelayR) {
    constexpr int kValues = 65;
    constexpr int kPerEvent = 7;
    const FLOAT values[kValues] = {
        B0LFreq, B0LGain, B0LQ, B1LFreq, B1LGain, B1LQ, B2LFreq, B2LGain, B2LQ, B3LFreq, B3LGain,
        B3LQ, B4LFreq, B4LGain, B4LQ, B5LFreq, B5LGain, B5LQ, B6LFreq, B6LGain, B6LQ, B7LFreq,
        B7LGain, B7LQ, B8LFreq, B8LGain, B8LQ, B9LFreq, B9LGain, B9LQ, B0RFreq, B0RGain, B0RQ,
        B1RFreq, B1RGain, B1RQ, B2RFreq, B2RGain, B2RQ, B3RFreq, B3RGain, B3RQ, B4RFreq, B4RGain,
        B4RQ, B5RFreq, B5RGain, B5RQ, B6RFreq, B6RGain, B6RQ, B7RFreq, B7RGain, B7RQ, B8RFreq,
        B8RGain, B8RQ, B9RFreq, B9RGain, B9RQ, PreGain, PostGainL, PostGainR, OutDelayL, OutDelayR};
    std::vector<CComVariant> events[10];
    for (int e = 0; e < 9; ++e) {
        // Event 0 starts at 65 - 7 = 58 and carries values 58 to 64, B9RGain to OutDelayR. Event 8
        // starts at 65 - 63 = 2 and carries values 2 to 8, which leaves values 0 and 1 for event
        // 9. Within an event the values keep their rising order.
        const int first = kValues - kPerEvent * (e + 1);
        for (int i = 0; i < kPerEvent; ++i) events[e].emplace_back(values[first + i]);
    }
    // Four dummies, one text and two values bring this event to seven arguments like the others.
    for (int dummy = 0; dummy < 4; ++dummy) events[9].emplace_back(ULONG{0});
    events[9].push_back(TextArgument(SettingString));
    events[9].emplace_back(values[0]);
    events[9].emplace_back(values[1]);

    // Keeps two uploads from mixing their events at a sink, which needs all ten to put one setting
    // together. It is a lock of its own, so the service's state stays readable during the upload.
    CComCritSecLock<CComAutoCriticalSection> oneAtATime(m_settingUploads);
    // The count is taken once: a sink that connects at a later position during the upload is not
    // served.
    const int positions = SinkPositions();
    for (int position = 0; position < positions; ++position) {
        // SinkAt returns a counted reference, so the sink stays alive through its ten events even
        // if it disconnects in between. Positions freed by a disconnect come back null and are
        // skipped.
        CComPtr<IDispatch> sink = SinkAt(position);
        if (!sink) continue;
        for (int e = 0; e < 10; ++e) {
            // The ten event identifiers must be consecutive, since each is found by adding to the
            // first.
            const HRESULT outcome = RaiseOn(sink, DISPEVENTID_SY_SETALLSSO0 + e, events[e]);
            // S_FALSE and other success codes also count as a refusal. Events already delivered
            // are not taken back.
            if (outcome != S_OK) return outcome;
        }
    }
    return S_OK;
}

// Hands the eight values straight to the driver: no range is checked and nothing is kept, so they
// cannot be read back from this object.
STDMETHODIMP CSyRemoteService::SetSSOConfig(FLOAT PEQGain, FLOAT LevTh, FLOAT ReleaseTime,
                                            FLOAT PreAttackTime, FLOAT LPF, FLOAT Delay,
                                            FLOAT PEQLev, FLOAT DEQLev) {
    return Fire_changedSetSSOConfig(PEQGain, LevTh, ReleaseTime, PreAttackTime, LPF, Delay, PEQLev,
                                    DEQLev);
}

STDMETHODIMP CSyRemoteService::GetSSOParam(
    FLOAT* pEQGainMin, FLOAT* pEQGainMax, ULONG* pEQFreqLow, ULONG* pEQFreqHigh,
    FLOAT* pAnalyzeFreqLow, FLOAT* pAnalyzeFreqHigh, ULONG* pReverveCut, FLOAT* pTargetFReqProp00,
    FLOAT* pTargetFReqProp01, FLOAT* pTargetFReqProp02, FLOAT* pTargetFReqProp03,
    FLOAT* pTargetFReqProp04, FLOAT* pTargetFReqProp05, FLOAT* pTargetFReqProp06,
    FLOAT* pTargetFReqProp07, FLOAT* pTargetFReqProp08, FLOAT* pTargetFReqProp09,
    FLOAT* pTargetFReqProp10, FLOAT* pTargetFReqProp11, FLOAT* pTargetFReqProp12,
    FLOAT* pTargetFReqProp13, FLOAT* pTargetFReqProp14, FLOAT* pTargetFReqProp15,
    FLOAT* pTargetFReqProp16, FLOAT* pTargetFReqProp17, FLOAT* pTargetFReqProp18,
    FLOAT* pTargetFReqProp19, FLOAT* pTargetFReqProp20, FLOAT* pTargetFReqProp21,
    FLOAT* pTargetFReqProp22, FLOAT* pTargetFReqProp23, FLOAT* pTargetFReqProp24,
    FLOAT* pTargetFReqProp25, FLOAT* pTargetFReqProp26, FLOAT* pTargetFReqProp27,
    FLOAT* pTargetFReqProp28, FLOAT* pTargetFReqProp29) {
    FLOAT* const targets[kTargets] = {
        pTargetFReqProp00, pTargetFReqProp01, pTargetFReqProp02, pTargetFReqProp03,
        pTargetFReqProp04, pTargetFReqProp05, pTargetFReqProp06, pTargetFReqProp07,
        pTargetFReqProp08, pTargetFReqProp09, pTargetFReqProp10, pTargetFReqProp11,
        pTargetFReqProp12, pTargetFReqProp13, pTargetFReqProp14, pTargetFReqProp15,
        pTargetFReqProp16, pTargetFReqProp17, pTargetFReqProp18, pTargetFReqProp19,
        pTargetFReqProp20, pTargetFReqProp21, pTargetFReqProp22, pTargetFReqProp23,
        pTargetFReqProp24, pTargetFReqProp25, pTargetFReqProp26, pTargetFReqProp27,
        pTargetFReqProp28, pTargetFReqProp29};
    // All thirty-seven pointers are required; a caller cannot pass null for a value it does not
    // want.
    if (!AllSet({pEQGainMin, pEQGainMax, pEQFreqLow, pEQFreqHigh, pAnalyzeFreqLow,
                 pAnalyzeFreqHigh, pReverveCut}) ||
        !std::all_of(targets, targets + kTargets, [](FLOAT* p) { return p != nullptr; }))
        return E_INVALIDARG;
    // Held for the whole copy, so a caller cannot get limits from one SetSSOParamInt call and
    // targets from another.
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    const SSOParameters& p = m_ssoParameters;
    *pEQGainMin = p.eqGainMin;
    *pEQGainMax = p.eqGainMax;
    *pEQFreqLow = p.eqFreqLow;
    *pEQFreqHigh = p.eqFreqHigh;
    *pAnalyzeFreqLow = p.analyzeFreqLow;
    *pAnalyzeFreqHigh = p.analyzeFreqHigh;
    *pReverveCut = p.reverveCut;
    for (int i = 0; i < kTargets; ++i) *targets[i] = p.targetFreqProp[i];
    return S_OK;
}

STDMETHODIMP CSyRemoteService::SetSSOSettingNo(ULONG No) {
    return ChangeSSOSettingNo(kBothEvents, No);
}
STDMETHODIMP CSyRemoteService::SetSSOPower(ULONG Power) { return put_Sy_SSO_Power(Power); }

// Both getters run whatever the first one answers. If both fail, the failure of the pairing flag
// is the one returned.
STDMETHODIMP CSyRemoteService::GetSyPairedDevice(ULONG* Pairing, BSTR* DeviceID) {
    const HRESULT pairing = get_Sy_Pairing(Pairing);
    const HRESULT device = get_Sy_PairedDevice(DeviceID);
    return FAILED(pairing) ? pairing : device;
}

// A control point asks to be paired; the driver decides, and completes a pairing through
// SetSyPairedDeviceInt. One request at a time is with the driver; one it has left unanswered
// for more than a minute gives way to the next.
STDMETHODIMP CSyRemoteService::RequestSyPairing(BSTR DeviceID, BSTR DeviceName) {
    // These two texts have a meaning of their own as stored devices, so no control point may claim
    // one as its identifier.
    if (TextIs(DeviceID, kAnyDevice) || TextIs(DeviceID, kNoDevice)) return E_INVALIDARG;
    ClassPairing& pairing = Pairing();
    unsigned request = 0;
    {
        CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
        // Nothing to ask when every control point is accepted or this one is paired already: the
        // call succeeds without an event to the driver and without touching a pending request.
        if (TextIs(pairing.device, kAnyDevice) || TextsEqual(pairing.device, DeviceID)) return S_OK;
        const ULONGLONG now = GetTickCount64();
        // At exactly 60,000 ms the old request still holds and the caller gets E_ABORT; from
        // 60,001 ms on, the new one replaces it. GetTickCount64 counts from system start, so
        // changes to the clock do not matter.
        if (pairing.pending && now - pairing.since <= kPairingTimeoutMs) return E_ABORT;
        pairing.pending = 1;
        pairing.since = now;
        // Remembered for the refusal below. Say request 5 goes unanswered and request 6 replaces
        // it: if 5 is refused afterwards, the stored number is 6 and the flag stays set.
        request = ++pairing.request;
    }
    // The class lock is released by now. The driver may complete the pairing from within the event
    // below, and SetSyPairedDeviceInt needs that lock, perhaps on another thread.
    Notify(DISPID_SY_PAIRING);
    const HRESULT outcome = Fire_changedRequestSyPairing(DeviceID, DeviceName);
    // S_OK means only that the driver took the request; the flag stays set until
    // SetSyPairedDeviceInt clears it. Any other answer ends the request here.
    if (outcome != S_OK) {
        {
            CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
            // A request that has taken this one's place stays pending.
            if (pairing.request == request) pairing.pending = 0;
        }
        // Announced after the lock is released, and also when a newer request has kept the flag at
        // 1; a reader then simply sees the current value.
        Notify(DISPID_SY_PAIRING);
    }
    return outcome;
}

// --- Host-side setters -------------------------------------------------------------------------

STDMETHODIMP CSyRemoteService::SetSyPowerInt(ULONG Device, ULONG Val) {
    if (Device > kMaxDevice || Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyPower(kNetworkEvent, Device, Val);
}
STDMETHODIMP CSyRemoteService::SetSyDeviceInt(ULONG Val) {
    if (Val > kMaxDevice) return E_INVALIDARG;
    return ChangeSyDevice(kNetworkEvent, Val);
}
STDMETHODIMP CSyRemoteService::SetSyModeInt(ULONG Device, ULONG Val) {
    if (Device > kMaxDevice || Val > kMaxMode) return E_INVALIDARG;
    return ChangeSyMode(kNetworkEvent, Device, Val);
}
STDMETHODIMP CSyRemoteService::SetSyHPSelInt(ULONG Val) {
    if (Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyHPSel(kNetworkEvent, Val);
}
STDMETHODIMP CSyRemoteService::SetSyHPTypeInt(ULONG Val) {
    if (Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyHPType(kNetworkEvent, Val);
}
STDMETHODIMP CSyRemoteService::SetSy_SPHPPlugInt(ULONG Device, ULONG Val) {
    // The device must be checked here, because Change is called directly and the index has no
    // other guard.
    if (Device > kMaxDevice || Val > kMaxSwitch) return E_INVALIDARG;
    return Change(m_plug[Device], Val, DISPID_SY_SP_PLUG + static_cast<DISPID>(Device),
                  kNetworkEvent);
}
STDMETHODIMP CSyRemoteService::SetSy_OutputDeviceInt(ULONG Val) {
    if (Val > kMaxOutputDevice) return E_INVALIDARG;
    return Change(m_outputDevice, Val, DISPID_SY_OUTPUT_DEVICE, kNetworkEvent);
}
STDMETHODIMP CSyRemoteService::SetSyISPModeInt(ULONG Val) {
    if (Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSyISPMode(kNetworkEvent, Val);
}
// The device is not tested here, as ChangeSySoundEffect does that before it uses the index.
STDMETHODIMP CSyRemoteService::SetSySoundEffectInt(ULONG Device, ULONG Val) {
    if (Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSySoundEffect(kNetworkEvent, Device, Val);
}

STDMETHODIMP CSyRemoteService::SetAllSPInt(
    ULONG Mode, ULONG MusicADV, ULONG MusicCLV, ULONG MusicS3D, ULONG TVADV, ULONG TVCLV,
    ULONG TVS3D, ULONG CinemaADV, ULONG CinemaCLV, ULONG CinemaS3D, ULONG LiveADV, ULONG LiveCLV,
    ULONG LiveS3D, ULONG SportsADV, ULONG SportsCLV, ULONG SportsS3D, ULONG Power) {
    const ULONG levels[kLevels] = {MusicADV,  MusicCLV,  MusicS3D,  TVADV,   TVCLV,
                                   TVS3D,     CinemaADV, CinemaCLV, CinemaS3D, LiveADV,
                                   LiveCLV,   LiveS3D,   SportsADV, SportsCLV, SportsS3D};
    // With the network flag alone no driver event is raised, so power cannot be refused and the
    // mode and levels are always reached once the ranges are good.
    return SetAllSPBlock(kNetworkEvent, Mode, levels, Power);
}
STDMETHODIMP CSyRemoteService::SetAllHPInt(
    ULONG Mode, ULONG MusicADV, ULONG MusicCLV, ULONG MusicS3D, ULONG TVADV, ULONG TVCLV,
    ULONG TVS3D, ULONG CinemaADV, ULONG CinemaCLV, ULONG CinemaS3D, ULONG LiveADV, ULONG LiveCLV,
    ULONG LiveS3D, ULONG SportsADV, ULONG SportsCLV, ULONG SportsS3D, ULONG HPType, ULONG Power) {
    const ULONG levels[kLevels] = {MusicADV,  MusicCLV,  MusicS3D,  TVADV,   TVCLV,
                                   TVS3D,     CinemaADV, CinemaCLV, CinemaS3D, LiveADV,
                                   LiveCLV,   LiveS3D,   SportsADV, SportsCLV, SportsS3D};
    return SetAllHPBlock(kNetworkEvent, Mode, levels, HPType, Power);
}
STDMETHODIMP CSyRemoteService::SetAllISPInt(ULONG ISP_Mode, ULONG ISP_ProomADV, ULONG ISP_ProomVD,
                                            ULONG ISP_LroomADV, ULONG ISP_LroomVD, ULONG Power) {
    const ULONG levels[kIspLevels] = {ISP_ProomADV, ISP_ProomVD, ISP_LroomADV, ISP_LroomVD};
    return SetAllISPBlock(kNetworkEvent, ISP_Mode, levels, Power);
}

// The measurement parameters are the driver's; control points read them on demand.
STDMETHODIMP CSyRemoteService::SetSSOParamInt(
    FLOAT EQGainMin, FLOAT EQGainMax, ULONG EQFreqLow, ULONG EQFreqHigh, FLOAT AnalyzeFreqLow,
    FLOAT AnalyzeFreqHigh, ULONG ReverveCut, FLOAT TargetFReqProp00, FLOAT TargetFReqProp01,
    FLOAT TargetFReqProp02, FLOAT TargetFReqProp03, FLOAT TargetFReqProp04, FLOAT TargetFReqProp05,
    FLOAT TargetFReqProp06, FLOAT TargetFReqProp07, FLOAT TargetFReqProp08, FLOAT TargetFReqProp09,
    FLOAT TargetFReqProp10, FLOAT TargetFReqProp11, FLOAT TargetFReqProp12, FLOAT TargetFReqProp13,
    FLOAT TargetFReqProp14, FLOAT TargetFReqProp15, FLOAT TargetFReqProp16, FLOAT TargetFReqProp17,
    FLOAT TargetFReqProp18, FLOAT TargetFReqProp19, FLOAT TargetFReqProp20, FLOAT TargetFReqProp21,
    FLOAT TargetFReqProp22, FLOAT TargetFReqProp23, FLOAT TargetFReqProp24, FLOAT TargetFReqProp25,
    FLOAT TargetFReqProp26, FLOAT TargetFReqProp27, FLOAT TargetFReqProp28, FLOAT TargetFReqProp29) {
    // Only the two frequency indexes and the switch have limits; the FLOAT arguments are stored as
    // they come.
    if (EQFreqLow > kMaxEQFreqLow || EQFreqHigh > kMaxEQFreqHigh || ReverveCut > kMaxSwitch)
        return E_INVALIDARG;
    const FLOAT targets[kTargets] = {
        TargetFReqProp00, TargetFReqProp01, TargetFReqProp02, TargetFReqProp03, TargetFReqProp04,
        TargetFReqProp05, TargetFReqProp06, TargetFReqProp07, TargetFReqProp08, TargetFReqProp09,
        TargetFReqProp10, TargetFReqProp11, TargetFReqProp12, TargetFReqProp13, TargetFReqProp14,
        TargetFReqProp15, TargetFReqProp16, TargetFReqProp17, TargetFReqProp18, TargetFReqProp19,
        TargetFReqProp20, TargetFReqProp21, TargetFReqProp22, TargetFReqProp23, TargetFReqProp24,
        TargetFReqProp25, TargetFReqProp26, TargetFReqProp27, TargetFReqProp28, TargetFReqProp29};
    // The whole set is replaced under one lock and no announcement follows, so control points get
    // the new values at their next GetSSOParam.
    CComCritSecLock<CComObjectRootEx::_CritSec> lock(m_critsec);
    SSOParameters& p = m_ssoParameters;
    p.eqGainMin = EQGainMin;
    p.eqGainMax = EQGainMax;
    p.eqFreqLow = EQFreqLow;
    p.eqFreqHigh = EQFreqHigh;
    p.analyzeFreqLow = AnalyzeFreqLow;
    p.analyzeFreqHigh = AnalyzeFreqHigh;
    p.reverveCut = ReverveCut;
    std::copy(targets, targets + kTargets, p.targetFreqProp);
    return S_OK;
}

// Control points see the number of settings change also when the count stays.
STDMETHODIMP CSyRemoteService::SetSSOSettingCountInt(ULONG No) {
    Lock();
    m_ssoSettingCount = No;
    Unlock();
    // Called after Unlock, since the sink may read the new count straight back.
    Notify(DISPID_SY_SSO_SETTING_COUNT);
    return S_OK;
}
STDMETHODIMP CSyRemoteService::SetSSOSettingNoInt(ULONG No) {
    return ChangeSSOSettingNo(kNetworkEvent, No);
}
// The driver's answer to GetSSOSettingString; not evented.
STDMETHODIMP CSyRemoteService::SetSSOSettingStringInt(BSTR SettingString) {
    CComBSTR copy;
    // The copy is made before the lock is taken, which keeps the allocation out of it. The setting
    // needs its own copy because the caller owns SettingString.
    copy.Attach(SysAllocStringLen(SettingString, SysStringLen(SettingString)));
    Lock();
    // Attach takes over the new text and frees the old one; under the lock, no reader can be
    // copying the old text at that moment.
    m_ssoSettingString.Attach(copy.Detach());
    Unlock();
    return S_OK;
}
STDMETHODIMP CSyRemoteService::SetSSOPowerInt(ULONG Val) {
    if (Val > kMaxSwitch) return E_INVALIDARG;
    return ChangeSSOPower(kNetworkEvent, Val);
}
// Not evented: control points read the version on demand.
STDMETHODIMP CSyRemoteService::SetSyModuleVersionInt(ULONG Value) {
    Lock();
    m_moduleVersion = Value;
    Unlock();
    return S_OK;
}
// Unlike the module version above, this one is announced to the network when it changes. Any value
// is accepted.
STDMETHODIMP CSyRemoteService::SetVelPlayerVersionInt(ULONG Value) {
    return Change(m_velPlayerVersion, Value, DISPID_SY_VELPLAYER_VERSION, kNetworkEvent);
}
STDMETHODIMP CSyRemoteService::SetSyLevelInt(ULONG Device, ULONG Mode, ULONG Param, ULONG Level) {
    // These checks must stay complete: ChangeSyLevel builds an array index from Mode and Param
    // without testing them.
    if (Device > kMaxDevice || Mode > kMaxMode || Param > kMaxParam || Level > kMaxLevel)
        return E_INVALIDARG;
    return ChangeSyLevel(kNetworkEvent, Device, Mode, Param, Level);
}
STDMETHODIMP CSyRemoteService::SetSyISPLevelInt(ULONG Mode, ULONG Param, ULONG Level) {
    if (Mode > kMaxIspRoom || Param > kMaxIspParam || Level > kMaxLevel) return E_INVALIDARG;
    return ChangeSyISPLevel(kNetworkEvent, Mode, Param, Level);
}
// Completes a pairing (or sets the paired device outright); both variables are announced
// every time.
STDMETHODIMP CSyRemoteService::SetSyPairedDeviceInt(BSTR DevID) {
    CComBSTR copy;
    copy.Attach(SysAllocStringLen(DevID, SysStringLen(DevID)));
    {
        ClassPairing& pairing = Pairing();
        CComCritSecLock<CComAutoCriticalSection> lock(pairing.lock);
        // Device and flag change in one locked section, so a new request cannot find the new
        // device together with the old pending flag. A null DevID is stored as an empty text.
        pairing.device.Attach(copy.Detach());
        pairing.pending = 0;
    }
    // Both calls come after the lock is released and reach only the sink held by this object,
    // although the pairing is shared by the class.
    Notify(DISPID_SY_PAIRED_DEVICE);
    Notify(DISPID_SY_PAIRING);
    return S_OK;
}

// --- Raise operations --------------------------------------------------------------------------

HRESULT CSyRemoteService::Fire_changedSy_Device(ULONG Device) {
    // The Fire functions list the arguments in declared order; Raise puts the service pointer in
    // front and reverses the list. Fire_changedSy_Mode(1, 3) thus reaches the sink as 3, 1,
    // service, the order in which IDispatch wants them.
    return Raise(DISPEVENTID_SY_DEVICE, {I4(Device)});
}
HRESULT CSyRemoteService::Fire_changedSy_Mode(ULONG Devince, ULONG Val) {
    return Raise(DISPEVENTID_SY_MODE, {I4(Devince), I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedSy_HP_Sel(ULONG Val) {
    return Raise(DISPEVENTID_SY_HP_SEL, {I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedSy_ISP_Mode(ULONG Val) {
    return Raise(DISPEVENTID_SY_ISP_MODE, {I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedSy_Level(ULONG Device, ULONG Mode, ULONG Param, ULONG Val) {
    return Raise(DISPEVENTID_SY_LEVEL, {I4(Device), I4(Mode), I4(Param), I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedSy_Power(ULONG Device, ULONG Val) {
    return Raise(DISPEVENTID_SY_POWER, {I4(Device), I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedSy_HPType(ULONG Val) {
    return Raise(DISPEVENTID_SY_HP_TYPE, {I4(Val)});
}
// ISPMode carries the room index, as in GetSyISPLevel.
HRESULT CSyRemoteService::Fire_changedSy_ISP_Level(ULONG ISPMode, ULONG Param, ULONG Val) {
    return Raise(DISPEVENTID_SY_ISP_LEVEL, {I4(ISPMode), I4(Param), I4(Val)});
}
HRESULT CSyRemoteService::Fire_changedResetSP(ULONG Mode) {
    return Raise(DISPEVENTID_SY_RESETSP, {I4(Mode)});
}
HRESULT CSyRemoteService::Fire_changedResetHP(ULONG Mode, ULONG Type) {
    return Raise(DISPEVENTID_SY_RESETHP, {I4(Mode), I4(Type)});
}
HRESULT CSyRemoteService::Fire_changedResetISP(ULONG Mode) {
    return Raise(DISPEVENTID_SY_RESETISP, {I4(Mode)});
}
HRESULT CSyRemoteService::Fire_changedSetSSOConfig(FLOAT PEQGain, FLOAT LevTh, FLOAT ReleaseTime,
                                                   FLOAT PreAttackTime, FLOAT LPF, FLOAT Delay,
                                                   FLOAT PEQLev, FLOAT DEQLev) {
    // Each FLOAT turns into a variant of its own here, so the order in the braces is the order the
    // driver sees.
    return Raise(DISPEVENTID_SY_SETSSOCONFIG,
                 {PEQGain, LevTh, ReleaseTime, PreAttackTime, LPF, Delay, PEQLev, DEQLev});
}
HRESULT CSyRemoteService::Fire_changedDeleteSSOSetting(ULONG No) {
    return Raise(DISPEVENTID_SY_DELETE_SSO_SETTING, {I4(No)});
}
// The setting's number goes as VT_UI4, and the out text as the library declares it.
HRESULT CSyRemoteService::Fire_changedGetSSOSettingString(ULONG No, BSTR* SettingString) {
    // A by-reference variant holds only the address of the caller's BSTR. Copying it in Raise
    // copies the address, so a sink writes into the caller's variable, and clearing the variant
    // frees no text; the caller has to free it.
    CComVariant out;
    out.vt = VT_BYREF | VT_BSTR;
    out.pbstrVal = SettingString;
    return Raise(DISPEVENTID_SY_GET_SSO_SETTING_STRING, {CComVariant(No), out});
}
HRESULT CSyRemoteService::Fire_changedSetSSOSettingNo(ULONG No) {
    return Raise(DISPEVENTID_SY_SET_SSO_SETTING_NO, {I4(No)});
}
HRESULT CSyRemoteService::Fire_changedSetSSOPower(ULONG Power) {
    return Raise(DISPEVENTID_SY_SET_SSOPOWER, {I4(Power)});
}
// Both texts are copied for the event. If either copy fails, Raise returns E_OUTOFMEMORY, and
// RequestSyPairing then withdraws the request as it would after a refusal.
HRESULT CSyRemoteService::Fire_changedRequestSyPairing(BSTR DeviceID, BSTR DeviceName) {
    return Raise(DISPEVENTID_SY_REQUEST_PAIRING,
                 {TextArgument(DeviceID), TextArgument(DeviceName)});
}
