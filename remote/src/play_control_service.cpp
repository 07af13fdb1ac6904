/*
 * Keeps the mute, volume and player state and carries playback commands from the network to the
 * driver. A setter checks the range, then passes the value and a set of flags to a Change
 * function, which stores it and tells only those the flags name. Play, stop, pause and the like
 * hold no state: they raise an event and return what Raise returns. Changed mute and volume values
 * can go to both sides; the player's state goes to the network alone.
 */
#include "play_control_service.h"

namespace {

// ULONG has no negatives, so one upper bound is the whole check: a -1 from a caller arrives as
// 4294967295 and is refused.
constexpr ULONG kMaxMute = 1;
constexpr ULONG kMaxVolume = 100;
constexpr ULONG kMaxPlayer = 100;  // as the network may put it; the driver reports 0 or 1

}  // namespace

STDMETHODIMP CPlayControlService::get_PLYCTRL_Mute(ULONG* pVal) { return Read(m_mute, pVal); }
STDMETHODIMP CPlayControlService::get_PLYCTRL_Volume(ULONG* pVal) { return Read(m_volume, pVal); }
STDMETHODIMP CPlayControlService::get_PLYCTRL_Player(ULONG* pVal) { return Read(m_player, pVal); }

STDMETHODIMP CPlayControlService::put_PLYCTRL_Mute(ULONG newVal) {
    if (newVal > kMaxMute) return E_INVALIDARG;
    return ChangeMute(kBothEvents, newVal);
}
STDMETHODIMP CPlayControlService::put_PLYCTRL_Volume(ULONG newVal) {
    if (newVal > kMaxVolume) return E_INVALIDARG;
    return ChangeVolume(kBothEvents, newVal);
}
// The player's state is the driver's to report: a put only tells the network.
STDMETHODIMP CPlayControlService::put_PLYCTRL_Player(ULONG newVal) {
    if (newVal > kMaxPlayer) return E_INVALIDARG;
    return ChangePlayer(kNetworkEvent, newVal);
}

// The caller gets the event's outcome here, unlike the mute and volume setters, which answer S_OK
// once the range check has passed.
STDMETHODIMP CPlayControlService::PLYCTRL_Play() { return Fire_changedPlay(); }
STDMETHODIMP CPlayControlService::PLYCTRL_Stop() { return Fire_changedStop(); }
STDMETHODIMP CPlayControlService::PLYCTRL_Pause() { return Fire_changedPause(); }
STDMETHODIMP CPlayControlService::PLYCTRL_Next() { return Fire_changedNext(); }
STDMETHODIMP CPlayControlService::PLYCTRL_Prev() { return Fire_changedPrev(); }
STDMETHODIMP CPlayControlService::PLYCTRL_PlayerIsOn() { return Fire_changedPlayerIsOn(); }
STDMETHODIMP CPlayControlService::PLYCTRL_PlayerIsOff() { return Fire_changedPlayerIsOff(); }

STDMETHODIMP CPlayControlService::PLYCTRL_SetMute(ULONG Val) { return put_PLYCTRL_Mute(Val); }
STDMETHODIMP CPlayControlService::PLYCTRL_SetVolume(ULONG Val) { return put_PLYCTRL_Volume(Val); }

STDMETHODIMP CPlayControlService::PLYCTRL_SetMuteInt(ULONG Val) {
    if (Val > kMaxMute) return E_INVALIDARG;
    return ChangeMute(kNetworkEvent, Val);
}
STDMETHODIMP CPlayControlService::PLYCTRL_SetVolumeInt(ULONG Val) {
    if (Val > kMaxVolume) return E_INVALIDARG;
    return ChangeVolume(kNetworkEvent, Val);
}
STDMETHODIMP CPlayControlService::PLYCTRL_SetPlayerInt(ULONG Val) {
    if (Val > 1) return E_INVALIDARG;
    return ChangePlayer(kNetworkEvent, Val);
}

HRESULT CPlayControlService::ChangeMute(unsigned flags, ULONG value) {
    Change(m_mute, value, DISPID_PLYCTRL_MUTE, flags, [&] { return Fire_changedSetMute(value); });
    return S_OK;
}
// Drops what Change returns, so a failing sink does not fail the call and the new value stays
// stored. With volume 30 stored, setting 30 again raises nothing; setting 31 with both flags tells
// the network first, then the driver.
HRESULT CPlayControlService::ChangeVolume(unsigned flags, ULONG value) {
    Change(m_volume, value, DISPID_PLYCTRL_VOLUME, flags,
           [&] { return Fire_changedSetVolume(value); });
    return S_OK;
}
// No event callback is given, so this form of Change keeps just the network flag: even kBothEvents
// would not reach the driver.
HRESULT CPlayControlService::ChangePlayer(unsigned flags, ULONG value) {
    return Change(m_player, value, DISPID_PLYCTRL_PLAYER, flags);
}

HRESULT CPlayControlService::Fire_changedSetMute(ULONG Mute) {
    return Raise(DISPEVENTID_PLYCTRL_MUTE, {static_cast<LONG>(Mute)});
}
HRESULT CPlayControlService::Fire_changedSetVolume(ULONG Volume) {
    return Raise(DISPEVENTID_PLYCTRL_VOLUME, {static_cast<LONG>(Volume)});
}
HRESULT CPlayControlService::Fire_changedPlay() { return Raise(DISPEVENTID_PLYCTRL_PLAY); }
HRESULT CPlayControlService::Fire_changedStop() { return Raise(DISPEVENTID_PLYCTRL_STOP); }
HRESULT CPlayControlService::Fire_changedPause() { return Raise(DISPEVENTID_PLYCTRL_PAUSE); }
HRESULT CPlayControlService::Fire_changedNext() { return Raise(DISPEVENTID_PLYCTRL_NEXT); }
HRESULT CPlayControlService::Fire_changedPrev() { return Raise(DISPEVENTID_PLYCTRL_PREV); }
HRESULT CPlayControlService::Fire_changedPlayerIsOn() {
    return Raise(DISPEVENTID_PLYCTRL_PLAYERISON);
}
HRESULT CPlayControlService::Fire_changedPlayerIsOff() {
    return Raise(DISPEVENTID_PLYCTRL_PLAYERISOFF);
}
