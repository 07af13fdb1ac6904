// The effect-settings service (serviceId SyRemoteService1.0): the speaker, headphone and
// internal-speaker settings, the sound presets and the pairing of one control point.
//
// The network's requests (actions and property puts) store what they set, tell the device host
// and hand the request to the driver as a COM event; the driver's host-side setters (names
// ending in Int) store and tell the device host only. The paired control point and the pending
// flag of a pairing request belong to the class, not to one object.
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

    // Resets the class-wide pairing: no paired device, no request pending.
    CSyRemoteService();

    STDMETHOD(get_Sy_Device)(ULONG*) override;
    STDMETHOD(get_Sy_SP_Mode)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Mode)(ULONG) override;
    STDMETHOD(get_Sy_HP_Mode)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Mode)(ULONG) override;
    STDMETHOD(get_Sy_HP_Sel)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Sel)(ULONG) override;
    STDMETHOD(get_Sy_ISP_Mode)(ULONG*) override;
    STDMETHOD(put_Sy_ISP_Mode)(ULONG) override;
    STDMETHOD(get_Sy_SP_Music_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Music_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Music_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Music_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Music_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Music_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_SP_TV_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_TV_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_SP_TV_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_TV_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_SP_TV_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_SP_TV_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_SP_Cinema_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Cinema_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Cinema_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Cinema_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Cinema_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Cinema_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_SP_Live_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Live_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Live_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Live_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Live_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Live_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_SP_Sports_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Sports_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Sports_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Sports_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_SP_Sports_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Sports_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_HP_Music_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Music_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Music_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Music_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Music_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Music_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_HP_TV_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_TV_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_HP_TV_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_TV_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_HP_TV_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_HP_TV_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_HP_Cinema_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Cinema_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Cinema_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Cinema_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Cinema_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Cinema_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_HP_Live_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Live_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Live_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Live_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Live_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Live_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_HP_Sports_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Sports_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Sports_Level_CLV)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Sports_Level_CLV)(ULONG) override;
    STDMETHOD(get_Sy_HP_Sports_Level_S3D)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Sports_Level_S3D)(ULONG) override;
    STDMETHOD(get_Sy_SP_Power)(ULONG*) override;
    STDMETHOD(put_Sy_SP_Power)(ULONG) override;
    STDMETHOD(get_Sy_HP_Power)(ULONG*) override;
    STDMETHOD(put_Sy_HP_Power)(ULONG) override;
    STDMETHOD(get_Sy_HPType)(ULONG*) override;
    STDMETHOD(put_Sy_HPType)(ULONG) override;
    STDMETHOD(get_Sy_SPPlug)(ULONG*) override;
    STDMETHOD(get_Sy_HPPlug)(ULONG*) override;
    STDMETHOD(get_Sy_OutputDevice)(ULONG*) override;
    STDMETHOD(get_Sy_SP_SoundEffect)(ULONG*) override;
    STDMETHOD(put_Sy_SP_SoundEffect)(ULONG) override;
    STDMETHOD(get_Sy_HP_SoundEffect)(ULONG*) override;
    STDMETHOD(put_Sy_HP_SoundEffect)(ULONG) override;
    STDMETHOD(get_Sy_ISP_Proom_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_ISP_Proom_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_ISP_Proom_Level_VD)(ULONG*) override;
    STDMETHOD(put_Sy_ISP_Proom_Level_VD)(ULONG) override;
    STDMETHOD(get_Sy_ISP_Lroom_Level_ADV)(ULONG*) override;
    STDMETHOD(put_Sy_ISP_Lroom_Level_ADV)(ULONG) override;
    STDMETHOD(get_Sy_ISP_Lroom_Level_VD)(ULONG*) override;
    STDMETHOD(put_Sy_ISP_Lroom_Level_VD)(ULONG) override;
    STDMETHOD(get_Sy_SSO_Setting_Count)(ULONG*) override;
    STDMETHOD(get_Sy_SSO_Setting_No)(ULONG*) override;
    STDMETHOD(get_Sy_SSO_Setting_String)(BSTR*) override;
    STDMETHOD(get_Sy_SSO_Power)(ULONG*) override;
    STDMETHOD(put_Sy_SSO_Power)(ULONG) override;
    STDMETHOD(get_Sy_Module_Version)(ULONG*) override;
    STDMETHOD(get_VelPlayer_Version)(ULONG*) override;
    STDMETHOD(get_Sy_PairedDevice)(BSTR*) override;
    STDMETHOD(get_Sy_Pairing)(ULONG*) override;
    STDMETHOD(get_Sy_Ulong_Dummy)(ULONG*) override;
    STDMETHOD(get_Sy_Float_Dummy)(FLOAT*) override;
    STDMETHOD(SetAllSP)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(GetAllSP)
    (ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*,
     ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override;
    STDMETHOD(ResetSP)(ULONG) override;
    STDMETHOD(SetAllHP)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(GetAllHP)
    (ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*,
     ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override;
    STDMETHOD(ResetHP)(ULONG, ULONG) override;
    STDMETHOD(SetAllISP)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(GetAllISP)(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override;
    STDMETHOD(ResetISP)(ULONG) override;
    STDMETHOD(SetSyDevice)(ULONG) override;
    STDMETHOD(SetSyMode)(ULONG, ULONG) override;
    STDMETHOD(SetSyHPSel)(ULONG) override;
    STDMETHOD(GetSyLevel)(ULONG, ULONG, ULONG, ULONG*) override;
    STDMETHOD(SetSyLevel)(ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(GetSyISPLevel)(ULONG, ULONG, ULONG*) override;
    STDMETHOD(SetSyISPLevel)(ULONG, ULONG, ULONG) override;
    STDMETHOD(SetSyHPType)(ULONG) override;
    STDMETHOD(SetSyISPMode)(ULONG) override;
    STDMETHOD(SetSyPower)(ULONG, ULONG) override;
    STDMETHOD(GetSSOSettingString)(ULONG, BSTR*) override;
    STDMETHOD(DeleteSSOSetting)(ULONG) override;
    STDMETHOD(SetAllSSO)
    (BSTR, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT) override;
    STDMETHOD(SetSSOConfig)(FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override;
    STDMETHOD(GetSSOParam)
    (FLOAT*, FLOAT*, ULONG*, ULONG*, FLOAT*, FLOAT*, ULONG*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*,
     FLOAT*) override;
    STDMETHOD(SetSSOSettingNo)(ULONG) override;
    STDMETHOD(SetSSOPower)(ULONG) override;
    STDMETHOD(GetSyPairedDevice)(ULONG*, BSTR*) override;
    STDMETHOD(RequestSyPairing)(BSTR, BSTR) override;
    STDMETHOD(SetSyPowerInt)(ULONG, ULONG) override;
    STDMETHOD(SetSyDeviceInt)(ULONG) override;
    STDMETHOD(SetSyModeInt)(ULONG, ULONG) override;
    STDMETHOD(SetSyHPSelInt)(ULONG) override;
    STDMETHOD(SetSyHPTypeInt)(ULONG) override;
    STDMETHOD(SetSy_SPHPPlugInt)(ULONG, ULONG) override;
    STDMETHOD(SetSy_OutputDeviceInt)(ULONG) override;
    STDMETHOD(SetSyISPModeInt)(ULONG) override;
    STDMETHOD(SetSySoundEffectInt)(ULONG, ULONG) override;
    STDMETHOD(SetAllSPInt)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(SetAllHPInt)
    (ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
     ULONG, ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(SetAllISPInt)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(SetSSOParamInt)
    (FLOAT, FLOAT, ULONG, ULONG, FLOAT, FLOAT, ULONG, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT,
     FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override;
    STDMETHOD(SetSSOSettingCountInt)(ULONG) override;
    STDMETHOD(SetSSOSettingNoInt)(ULONG) override;
    STDMETHOD(SetSSOSettingStringInt)(BSTR) override;
    STDMETHOD(SetSSOPowerInt)(ULONG) override;
    STDMETHOD(SetSyModuleVersionInt)(ULONG) override;
    STDMETHOD(SetVelPlayerVersionInt)(ULONG) override;
    STDMETHOD(SetSyLevelInt)(ULONG, ULONG, ULONG, ULONG) override;
    STDMETHOD(SetSyISPLevelInt)(ULONG, ULONG, ULONG) override;
    STDMETHOD(SetSyPairedDeviceInt)(BSTR) override;

    // The raise operations, one per event (the ten events of SetAllSSO are raised sink by sink,
    // by SetAllSSO itself).
    HRESULT Fire_changedSy_Device(ULONG Device);
    HRESULT Fire_changedSy_Mode(ULONG Devince, ULONG Val);
    HRESULT Fire_changedSy_HP_Sel(ULONG Val);
    HRESULT Fire_changedSy_ISP_Mode(ULONG Val);
    HRESULT Fire_changedSy_Level(ULONG Device, ULONG Mode, ULONG Param, ULONG Val);
    HRESULT Fire_changedSy_Power(ULONG Device, ULONG Val);
    HRESULT Fire_changedSy_HPType(ULONG Val);
    HRESULT Fire_changedSy_ISP_Level(ULONG ISPMode, ULONG Param, ULONG Val);
    HRESULT Fire_changedResetSP(ULONG Mode);
    HRESULT Fire_changedResetHP(ULONG Mode, ULONG Type);
    HRESULT Fire_changedResetISP(ULONG Mode);
    HRESULT Fire_changedSetSSOConfig(FLOAT PEQGain, FLOAT LevTh, FLOAT ReleaseTime,
                                     FLOAT PreAttackTime, FLOAT LPF, FLOAT Delay, FLOAT PEQLev,
                                     FLOAT DEQLev);
    HRESULT Fire_changedDeleteSSOSetting(ULONG No);
    HRESULT Fire_changedGetSSOSettingString(ULONG No, BSTR* SettingString);
    HRESULT Fire_changedSetSSOSettingNo(ULONG No);
    HRESULT Fire_changedSetSSOPower(ULONG Power);
    HRESULT Fire_changedRequestSyPairing(BSTR DeviceID, BSTR DeviceName);

    static constexpr int kLevels = 15;    // per device: five modes, three parameters each
    static constexpr int kIspLevels = 4;  // two rooms, two parameters each
    static constexpr int kTargets = 30;   // target frequency properties of the measurement

private:
    // The change operations that puts, actions and setters share (flags: ChangeFlags).
    HRESULT ChangeSyDevice(unsigned flags, ULONG value);
    HRESULT ChangeSyMode(unsigned flags, ULONG device, ULONG value);
    HRESULT ChangeSyLevel(unsigned flags, ULONG device, ULONG mode, ULONG param, ULONG value);
    HRESULT ChangeSyPower(unsigned flags, ULONG device, ULONG value);
    HRESULT ChangeSyHPSel(unsigned flags, ULONG value);
    HRESULT ChangeSyHPType(unsigned flags, ULONG value);
    HRESULT ChangeSyISPMode(unsigned flags, ULONG value);
    HRESULT ChangeSyISPLevel(unsigned flags, ULONG room, ULONG param, ULONG value);
    HRESULT ChangeSySoundEffect(unsigned flags, ULONG device, ULONG value);
    HRESULT ChangeSSOPower(unsigned flags, ULONG value);
    HRESULT ChangeSSOSettingNo(unsigned flags, ULONG value);
    // Store a whole block at once and announce only what differs: the mode first, then the
    // levels in level order.
    HRESULT ChangeModeAndLevels(ULONG device, unsigned flags, ULONG mode,
                                const ULONG (&levels)[kLevels]);
    HRESULT ChangeAllISP(unsigned flags, ULONG mode, const ULONG (&levels)[kIspLevels]);

    // SetAllSP, SetAllHP and SetAllISP and their host-side forms: every value checked first,
    // then the steps in order (power, headphone type, the block). With the host event a step the
    // driver refuses ends the operation with its outcome; without it every step runs and the
    // result is S_OK.
    HRESULT SetAllSPBlock(unsigned flags, ULONG mode, const ULONG (&levels)[kLevels], ULONG power);
    HRESULT SetAllHPBlock(unsigned flags, ULONG mode, const ULONG (&levels)[kLevels],
                          ULONG hpType, ULONG power);
    HRESULT SetAllISPBlock(unsigned flags, ULONG mode, const ULONG (&levels)[kIspLevels],
                           ULONG power);

    HRESULT PutLevel(ULONG device, ULONG mode, ULONG param, ULONG value);
    HRESULT PutIspLevel(ULONG room, ULONG param, ULONG value);
    // A copy of a text for a caller, under the lock; a missing text reads as empty.
    HRESULT ReadSettingText(BSTR* pVal);

    ULONG m_device = 0;
    ULONG m_mode[2] = {0, 0};  // by device: 0 speaker, 1 headphones
    ULONG m_levels[2][kLevels];  // by device, then 3 x mode + parameter
    ULONG m_hpSel = 0;
    ULONG m_ispMode = 0;
    ULONG m_ispLevels[kIspLevels];  // 2 x room + parameter
    ULONG m_power[2] = {0, 0};    // the headphone power is also the power of the ISP block
    ULONG m_hpType = 0;
    ULONG m_plug[2] = {0, 0};
    ULONG m_outputDevice = 1;
    ULONG m_soundEffect[2] = {0, 0};
    ULONG m_ssoSettingCount = 0;
    ULONG m_ssoSettingNo = 0;
    CComBSTR m_ssoSettingString;
    ULONG m_ssoPower = 0;
    ULONG m_moduleVersion = 0;
    ULONG m_velPlayerVersion = 0;

    // The sound-preset measurement parameters.
    struct SSOParameters {
        FLOAT eqGainMin = -4.0f;
        FLOAT eqGainMax = 3.0f;
        ULONG eqFreqLow = 8;
        ULONG eqFreqHigh = 0;
        FLOAT analyzeFreqLow = 300.0f;
        FLOAT analyzeFreqHigh = 1000.0f;
        ULONG reverveCut = 1;
        FLOAT targetFreqProp[kTargets];
    };
    SSOParameters m_ssoParameters;

    // GetSSOSettingString answers with the one setting text the driver writes inside the event,
    // so its requests run one at a time; so do the SetAllSSO uploads, whose ten events belong
    // together. The sinks called meanwhile need only the state lock.
    CComAutoCriticalSection m_settingTextRequests;
    CComAutoCriticalSection m_settingUploads;
};
