// The AV-transport service (serviceId Msy_AVTransport1.0), modelled on the standard UPnP AV
// transport: a control point plays the media player's music on this PC; the driver relays the
// requests to the player and writes the player's state back.
#pragma once

#include "service_frame.h"

class ATL_NO_VTABLE CMsyAVTransportService
    : public CServiceFrame<CMsyAVTransportService, IMsyAVTransportService,
                           &IID_IMsyAVTransportService, &DIID__IMsyAVTransportServiceEvents>,
      public CComCoClass<CMsyAVTransportService, &CLSID_SyRemoteConf> {
public:
    static constexpr const char16_t* kAdviseFailureText =
        u"MsyAVTransportService: Query Interface failed. Could not get pointer to IUPnPEventSink\n";

    DECLARE_REGISTRY_RESOURCEID(206)
    DECLARE_NOT_AGGREGATABLE(CMsyAVTransportService)

    CMsyAVTransportService();

    STDMETHOD(get_MsyAVT_TransportState)(BSTR* pVal) override;
    STDMETHOD(get_MsyAVT_TransportStatus)(BSTR* pVal) override;
    STDMETHOD(get_MsyAVT_CurrentPlayMode)(BSTR* pVal) override;
    STDMETHOD(get_MsyAVT_CurrentTrackDuration)(BSTR* pVal) override;
    STDMETHOD(get_MsyAVT_CurrentTrack)(ULONG* pVal) override;
    STDMETHOD(get_MsyAVT_CurrentTrackURI)(BSTR* pVal) override;
    STDMETHOD(get_MsyAVT_AbsoluteTimePosition)(BSTR* pVal) override;
    STDMETHOD(MsyAVT_SetAVTransportURI)
    (ULONG InstanceID, BSTR CurrentURI, BSTR CurrentURIMetaData) override;
    STDMETHOD(MsyAVT_SetPlayMode)(ULONG InstanceID, BSTR PlayMode) override;
    STDMETHOD(MsyAVT_Stop)(ULONG InstanceID) override;
    STDMETHOD(MsyAVT_Play)(ULONG InstanceID, BSTR Speed) override;
    STDMETHOD(MsyAVT_Pause)(ULONG InstanceID) override;
    STDMETHOD(MsyAVT_Next)(ULONG InstanceID) override;
    STDMETHOD(MsyAVT_Previous)(ULONG InstanceID) override;
    STDMETHOD(MsyAVT_SetTransportStateInt)(ULONG Val) override;
    STDMETHOD(MsyAVT_SetTransportStatusInt)(ULONG Val) override;
    STDMETHOD(MsyAVT_SetCurrentPlayModeInt)(ULONG Val) override;
    STDMETHOD(MsyAVT_SetCurrentTrackDurationInt)(ULONG Hour, ULONG Min, ULONG Sec) override;
    STDMETHOD(MsyAVT_SetCurrentTrackInt)(ULONG Val) override;
    STDMETHOD(MsyAVT_SetCurrentTrackURIInt)(BSTR Val) override;
    STDMETHOD(MsyAVT_SetAbsoluteTimePositionInt)(ULONG Hour, ULONG Min, ULONG Sec) override;

    HRESULT Fire_changedMsyAVT_SetAVTransportURI(ULONG InstanceID, BSTR CurrentURI,
                                                 BSTR CurrentURIMetaData);
    HRESULT Fire_changedMsyAVT_SetPlayMode(ULONG InstanceID, ULONG PlayMode);
    HRESULT Fire_changedMsyAVT_Stop(ULONG InstanceID);
    HRESULT Fire_changedMsyAVT_Play(ULONG InstanceID, ULONG Speed);
    HRESULT Fire_changedMsyAVT_Pause(ULONG InstanceID);
    HRESULT Fire_changedMsyAVT_Next(ULONG InstanceID);
    HRESULT Fire_changedMsyAVT_Previous(ULONG InstanceID);

    // A state variable kept as a code (or a time) and its text.
    struct CodedText {
        ULONG code = 0;
        CComBSTR text;
    };

private:
    HRESULT ChangeTransportURI(unsigned flags, ULONG InstanceID, CComBSTR uri);
    HRESULT ChangePlayMode(unsigned flags, ULONG InstanceID, ULONG code);
    // Stores a code of `table` (count texts) and its text; sends `dispid` when it changed.
    HRESULT SetCoded(CodedText& field, ULONG code, const char16_t* const* table, ULONG count,
                     DISPID dispid);
    // Stores a time of at most 9:59:59 and its text; sends `dispid` when it changed.
    HRESULT SetTime(CodedText& field, ULONG hour, ULONG minute, ULONG second, DISPID dispid);
    // Tests and stores a code with its text (taken) under the lock; whether it changed.
    bool StoreCoded(CodedText& field, ULONG code, CComBSTR& text);

    CodedText m_transportState;
    CodedText m_transportStatus;
    CodedText m_playMode;
    CodedText m_trackDuration;  // code: hour * 3600 + minute * 60 + second
    ULONG m_track = 0;          // read as m_track + 1
    CComBSTR m_trackUri;
    CodedText m_timePosition;
    const CComBSTR m_metaData;  // sent as the URI's metadata
};
