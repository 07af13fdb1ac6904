// The effect-settings service (serviceId SyRemoteService1.0): the speaker, headphone and
// internal-speaker settings, the sound presets and the pairing of one control point. The class
// stands on the service frame; its members answer E_NOTIMPL for now.
#pragma once

#include "service_frame.h"

class ATL_NO_VTABLE CSyRemoteService
    : public CServiceFrame<CSyRemoteService, ISyRemoteService, &IID_ISyRemoteService,
                           &DIID__ISyRemoteServiceEvents>,
      public CComCoClass<CSyRemoteService, &CLSID_SyRemoteConf> {
public:
    static constexpr const char16_t* kAdviseFailureText =
        u"SyRemoteService: Query Interface failed. Could not get pointer to IUPnPEventSink\n";

    DECLARE_REGISTRY_RESOURCEID(202)
    DECLARE_NOT_AGGREGATABLE(CSyRemoteService)

    STDMETHOD(get_Sy_Device)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Mode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Mode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Sel)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Sel)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Mode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Music_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Music_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Music_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Music_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Music_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Music_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_TV_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_TV_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_TV_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_TV_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_TV_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_TV_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Cinema_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Cinema_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Cinema_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Cinema_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Cinema_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Cinema_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Live_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Live_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Live_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Live_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Live_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Live_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Sports_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Sports_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Sports_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Sports_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Sports_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Sports_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Music_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Music_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Music_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Music_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Music_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Music_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_TV_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_TV_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_TV_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_TV_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_TV_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_TV_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Cinema_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Cinema_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Cinema_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Cinema_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Cinema_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Cinema_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Live_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Live_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Live_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Live_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Live_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Live_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Sports_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Sports_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Sports_Level_CLV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Sports_Level_CLV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Sports_Level_S3D)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Sports_Level_S3D)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_Power)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Power)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Power)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Power)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HPType)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HPType)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SPPlug)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HPPlug)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_OutputDevice)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SP_SoundEffect)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_SoundEffect)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_SoundEffect)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_SoundEffect)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Proom_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Proom_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Proom_Level_VD)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Proom_Level_VD)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Lroom_Level_ADV)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Lroom_Level_ADV)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Lroom_Level_VD)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Lroom_Level_VD)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SSO_Setting_Count)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SSO_Setting_No)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SSO_Setting_String)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SSO_Power)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SSO_Power)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Module_Version)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_VelPlayer_Version)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_PairedDevice)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Pairing)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Ulong_Dummy)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Float_Dummy)(FLOAT*) override { return E_NOTIMPL; }
    STDMETHOD(SetAllSP)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(GetAllSP)
    (ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*,
     ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(ResetSP)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllHP)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(GetAllHP)
    (ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*,
     ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(ResetHP)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllISP)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetAllISP)(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(ResetISP)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyDevice)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyMode)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPSel)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSyLevel)(ULONG, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetSyLevel)(ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSyISPLevel)(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPLevel)(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPType)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPMode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyPower)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSSOSettingString)(ULONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(DeleteSSOSetting)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllSSO)
    (BSTR, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT) override {
        return E_NOTIMPL;
    }
    STDMETHOD(SetSSOConfig)(FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override {
        return E_NOTIMPL;
    }
    STDMETHOD(GetSSOParam)
    (FLOAT*, FLOAT*, ULONG*, ULONG*, FLOAT*, FLOAT*, ULONG*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(SetSSOSettingNo)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOPower)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSyPairedDevice)(ULONG*, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(RequestSyPairing)(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(SetSyPowerInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyDeviceInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyModeInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPSelInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPTypeInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSy_SPHPPlugInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSy_OutputDeviceInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPModeInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSySoundEffectInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllSPInt)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(SetAllHPInt)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(SetAllISPInt)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOParamInt)
    (FLOAT, FLOAT, ULONG, ULONG, FLOAT, FLOAT, ULONG, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override {
        return E_NOTIMPL;
    }
    STDMETHOD(SetSSOSettingCountInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOSettingNoInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOSettingStringInt)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOPowerInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyModuleVersionInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetVelPlayerVersionInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyLevelInt)(ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPLevelInt)(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyPairedDeviceInt)(BSTR) override { return E_NOTIMPL; }
};
