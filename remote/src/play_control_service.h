// The play-control service (serviceId PlayControlService1.0): a control point mutes, sets the
// volume and drives the sibling media player; the driver reports the resulting state back.
#pragma once

#include "service_frame.h"

// CServiceFrame supplies the COM plumbing, the lock, the sinks and the change rule; this class
// adds the interface's methods, three state values and the events. It passes itself as the first
// template argument so that the frame can cast to it and reach kAdviseFailureText.
class ATL_NO_VTABLE CPlayControlService
    : public CServiceFrame<CPlayControlService, IPlayControlService, &IID_IPlayControlService,
                           &DIID__IPlayControlServiceEvents>,
      public CComCoClass<CPlayControlService, &CLSID_SyRemoteConf> {
public:
    // CServiceFrame::Advise writes this text to the debug output when the subscriber is null or
    // has no IUPnPEventSink, so the constant must keep this name.
    static constexpr const char16_t* kAdviseFailureText =
        u"PlayControlService: Query Interface failed. Could not get pointer to IUPnPEventSink\n";

    DECLARE_REGISTRY_RESOURCEID(204)
    DECLARE_NOT_AGGREGATABLE(CPlayControlService)

    STDMETHOD(get_PLYCTRL_Mute)(ULONG* pVal) override;
    STDMETHOD(put_PLYCTRL_Mute)(ULONG newVal) override;
    STDMETHOD(get_PLYCTRL_Volume)(ULONG* pVal) override;
    STDMETHOD(put_PLYCTRL_Volume)(ULONG newVal) override;
    STDMETHOD(get_PLYCTRL_Player)(ULONG* pVal) override;
    STDMETHOD(put_PLYCTRL_Player)(ULONG newVal) override;
    STDMETHOD(PLYCTRL_Play)() override;
    STDMETHOD(PLYCTRL_Stop)() override;
    STDMETHOD(PLYCTRL_Pause)() override;
    STDMETHOD(PLYCTRL_Next)() override;
    STDMETHOD(PLYCTRL_Prev)() override;
    STDMETHOD(PLYCTRL_PlayerIsOn)() override;
    STDMETHOD(PLYCTRL_PlayerIsOff)() override;
    STDMETHOD(PLYCTRL_SetMute)(ULONG Val) override;
    STDMETHOD(PLYCTRL_SetVolume)(ULONG Val) override;
    STDMETHOD(PLYCTRL_SetMuteInt)(ULONG Val) override;
    STDMETHOD(PLYCTRL_SetVolumeInt)(ULONG Val) override;
    STDMETHOD(PLYCTRL_SetPlayerInt)(ULONG Val) override;

    // These raise a COM event through Raise. They test no range and store nothing, so calling one
    // directly leaves the state as it is.
    HRESULT Fire_changedSetMute(ULONG Mute);
    HRESULT Fire_changedSetVolume(ULONG Volume);
    HRESULT Fire_changedPlay();
    HRESULT Fire_changedStop();
    HRESULT Fire_changedPause();
    HRESULT Fire_changedNext();
    HRESULT Fire_changedPrev();
    HRESULT Fire_changedPlayerIsOn();
    HRESULT Fire_changedPlayerIsOff();

private:
    // Each returns S_OK, whatever the driver's sink answers.
    HRESULT ChangeMute(unsigned flags, ULONG value);
    HRESULT ChangeVolume(unsigned flags, ULONG value);
    HRESULT ChangePlayer(unsigned flags, ULONG value);

    // Written through Store and read through Read, both under the object's lock. As they start at
    // 0, a first report of 0 counts as no change and is not announced.
    ULONG m_mute = 0;
    ULONG m_volume = 0;
    ULONG m_player = 0;
};
