// Stand-ins of the remote-control services for tests that record what the driver pushes:
// every member answers E_NOTIMPL unless a test overrides it.
#pragma once

#include "remote.h"

namespace driver_test {

// The IUnknown and IDispatch members every stub shares: a stub lives as long as its test.
template <class Interface>
struct DispatchStub : Interface {
    // Assignment binds tighter than the comma, so this clears *ppv first and then returns
    // E_NOINTERFACE. The IID is ignored: even a request for IUnknown or for the stub's own
    // interface is refused, so a test has to hand over the interface pointer directly. ppv is
    // written without a check and must not be null.
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override { return *ppv = nullptr, E_NOINTERFACE; }
    // The count is a constant, not a counter: two AddRef calls in a row both return 2. A test that
    // wants to check the balance of references has to override this and Release together and keep
    // its own count.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    // The result never reaches 0 and nothing is deleted, so a stub can be a local variable or a
    // member of a fixture. The other side of that is lifetime: its owner must keep it alive until
    // the last pointer handed out is no longer used, because an outstanding reference does not
    // hold it.
    STDMETHOD_(ULONG, Release)() override { return 1; }
    // The parameters stay unnamed because they are never touched. This and the next two members
    // leave their out parameters as the caller set them, so the HRESULT has to be tested before an
    // output is read.
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // With no name resolved to a DISPID, a late-bound caller stops here. Only calls made through
    // the vtable can reach the members a test overrides.
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Nothing is dispatched from here to the typed members. If code under test sets a property
    // through Invoke, an overridden put_ member does not see it; the test would have to override
    // Invoke and decode the DISPPARAMS itself.
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

// A test derives from this and overrides just the members it wants to record. The override keyword
// ties each signature to the interface: change a parameter there and the line here stops
// compiling. A pure virtual member added to the interface makes the stub abstract, so tests can no
// longer create one until a line for it is added here.
struct SyRemoteServiceStub : DispatchStub<ISyRemoteService> {
    // E_NOTIMPL is a failure code and the output is not written: a caller that starts with ULONG v
    // = 7 still has 7 after the call. An override that returns S_OK must also store a value
    // through the pointer.
    STDMETHOD(get_Sy_Device)(ULONG*) override { return E_NOTIMPL; }
    // The get_ and put_ of a property share no storage. Putting 3 and then getting does not yield
    // 3; a test that needs the round trip overrides both and keeps the value in a field of its
    // own.
    STDMETHOD(get_Sy_SP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SP_Mode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Mode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_HP_Sel)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_HP_Sel)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_ISP_Mode)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_ISP_Mode)(ULONG) override { return E_NOTIMPL; }
    // The SP levels form a grid of five groups (Music, TV, Cinema, Live, Sports) by three suffixes
    // (ADV, CLV, S3D), which gives 15 properties and 30 accessors. They are independent virtuals,
    // so a test that watches the whole grid through put_ needs 15 overrides.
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
    // Same 5 by 3 grid as for SP, with the same order of groups and suffixes. An override on the
    // SP side catches nothing here, since the two sets have no common function behind them.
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
    // This property and the next two can be read but have no put_ member. The writing members with
    // matching names are SetSy_SPHPPlugInt, which takes both plug values in one call, and
    // SetSy_OutputDeviceInt.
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
    // The BSTR pointer is left as it was, so a caller that frees it regardless must have set it to
    // null beforehand. An override that succeeds should return a new string from SysAllocString,
    // because by COM convention the caller frees it.
    STDMETHOD(get_Sy_SSO_Setting_String)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_SSO_Power)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_Sy_SSO_Power)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Module_Version)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_VelPlayer_Version)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_PairedDevice)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Pairing)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Ulong_Dummy)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_Sy_Float_Dummy)(FLOAT*) override { return E_NOTIMPL; }
    // The arguments are all ULONG, so the compiler cannot notice two of them swapped. An override
    // should record them by position and compare the whole sequence. The call is not broken up
    // into the single put_ members, so overriding those does not show what was set here.
    STDMETHOD(SetAllSP)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetAllSP)(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(ResetSP)(ULONG) override { return E_NOTIMPL; }
    // Takes 18 values where SetAllSP takes 17, so a recorder written for one list cannot be reused
    // unchanged for the other. ResetHP likewise takes one argument more than ResetSP.
    STDMETHOD(SetAllHP)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetAllHP)(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(ResetHP)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllISP)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetAllISP)(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(ResetISP)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyDevice)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyMode)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPSel)(ULONG) override { return E_NOTIMPL; }
    // Three ULONG inputs select the value and the fourth parameter receives it; SetSyLevel takes
    // the same three and then the value itself. This is another route beside the get_ and put_
    // accessors, and an override on one route does not see calls on the other.
    STDMETHOD(GetSyLevel)(ULONG, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetSyLevel)(ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSyISPLevel)(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPLevel)(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPType)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPMode)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyPower)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSSOSettingString)(ULONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(DeleteSSOSetting)(ULONG) override { return E_NOTIMPL; }
    // After the BSTR every argument is a FLOAT, so an integer passed in any of those places is
    // converted silently. An override has to repeat the list exactly; one FLOAT too many or too
    // few is a compile error.
    STDMETHOD(SetAllSSO)(BSTR, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOConfig)(FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override { return E_NOTIMPL; }
    // The list is not uniform: the third, fourth and seventh outputs are ULONG and the rest are
    // FLOAT. SetSSOParamInt takes the same types in the same order by value, so one record
    // structure can serve both.
    STDMETHOD(GetSSOParam)(FLOAT*, FLOAT*, ULONG*, ULONG*, FLOAT*, FLOAT*, ULONG*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*, FLOAT*) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOSettingNo)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOPower)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetSyPairedDevice)(ULONG*, BSTR*) override { return E_NOTIMPL; }
    // Input BSTRs belong to the caller, which may free them as soon as the call returns. A
    // recording override must copy the text, not keep the pointer.
    STDMETHOD(RequestSyPairing)(BSTR, BSTR) override { return E_NOTIMPL; }
    // The members ending in Int are separate virtuals even where the signature equals that of a
    // plain one. SetSyPowerInt(1, 0) does not reach an override of SetSyPower, so a test must
    // override the exact member that the driver calls.
    STDMETHOD(SetSyPowerInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyDeviceInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyModeInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPSelInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyHPTypeInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSy_SPHPPlugInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSy_OutputDeviceInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSyISPModeInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSySoundEffectInt)(ULONG, ULONG) override { return E_NOTIMPL; }
    // Returning failure matters for bulk calls too: a caller that gives up on the first failed
    // HRESULT would not go on to its next call. A test that records a sequence should return S_OK
    // from its overrides.
    STDMETHOD(SetAllSPInt)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllHPInt)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetAllISPInt)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SetSSOParamInt)(FLOAT, FLOAT, ULONG, ULONG, FLOAT, FLOAT, ULONG, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT) override { return E_NOTIMPL; }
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

// Unlike the SyRemoteServiceStub members, the numbers here are signed LONGs, so a recorder must
// not store them in ULONG fields if it is to keep negative values apart from large ones.
struct MsyContentDirectoryServiceStub : DispatchStub<IMsyContentDirectoryService> {
    STDMETHOD(get_MsyCDS_SystemUpdateID)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyCDS_CurrentSortCriteria)(BSTR*) override { return E_NOTIMPL; }
    // The first six parameters are inputs and the last four are outputs. An override that returns
    // S_OK has to fill in all four, with the BSTR newly allocated for the caller to free.
    STDMETHOD(MsyCDS_Browse)(BSTR, BSTR, BSTR, LONG, LONG, BSTR, BSTR*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    // Here the two strings and three numbers are all inputs. MsyCDS_Browse does not lead to this
    // call, so a test that follows a request and its response overrides both members.
    STDMETHOD(MsyCDS_BrowseRspInt)(BSTR, BSTR, LONG, LONG, LONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyCDS_SetSystemUpdateIDInt)(LONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyCDS_SetCurrentSortCriteriaInt)(BSTR) override { return E_NOTIMPL; }
};

// The readable side is mostly text while several setters ending in Int take numbers. A fake that
// gives back what was set therefore has to translate: transport state arrives as one ULONG but is
// read as a BSTR.
struct MsyAVTransportServiceStub : DispatchStub<IMsyAVTransportService> {
    STDMETHOD(get_MsyAVT_TransportState)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_TransportStatus)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_CurrentPlayMode)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_CurrentTrackDuration)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_CurrentTrack)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_CurrentTrackURI)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_MsyAVT_AbsoluteTimePosition)(BSTR*) override { return E_NOTIMPL; }
    // The commands from here to MsyAVT_Previous start with a ULONG, and Stop, Pause, Next and
    // Previous have no other argument. A recorder has to note which member was called, since the
    // argument alone does not tell them apart.
    STDMETHOD(MsyAVT_SetAVTransportURI)(ULONG, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetPlayMode)(ULONG, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_Stop)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_Play)(ULONG, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_Pause)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_Next)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_Previous)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetTransportStateInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetTransportStatusInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetCurrentPlayModeInt)(ULONG) override { return E_NOTIMPL; }
    // The duration comes in as three ULONGs but get_MsyAVT_CurrentTrackDuration returns one
    // string. MsyAVT_SetAbsoluteTimePositionInt has the same shape, so a recorder can share its
    // record type but should keep the two apart.
    STDMETHOD(MsyAVT_SetCurrentTrackDurationInt)(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetCurrentTrackInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetCurrentTrackURIInt)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(MsyAVT_SetAbsoluteTimePositionInt)(ULONG, ULONG, ULONG) override { return E_NOTIMPL; }
};

// Mute and volume can each be written in three ways: the put_ property, PLYCTRL_SetMute or
// PLYCTRL_SetVolume, and the variant ending in Int. The player value has only the property and
// PLYCTRL_SetPlayerInt. A test that must catch every write overrides all the routes for that
// value.
struct PlayControlServiceStub : DispatchStub<IPlayControlService> {
    STDMETHOD(get_PLYCTRL_Mute)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_PLYCTRL_Mute)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_PLYCTRL_Volume)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_PLYCTRL_Volume)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(get_PLYCTRL_Player)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(put_PLYCTRL_Player)(ULONG) override { return E_NOTIMPL; }
    // With no arguments, the only things to record for this and the next four members are that the
    // call came and in what order.
    STDMETHOD(PLYCTRL_Play)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_Stop)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_Pause)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_Next)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_Prev)() override { return E_NOTIMPL; }
    // There is no output parameter, so the HRESULT is the only thing a caller gets back. This
    // member and PLYCTRL_PlayerIsOff both return E_NOTIMPL, so neither result can be read as an
    // answer about the player.
    STDMETHOD(PLYCTRL_PlayerIsOn)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_PlayerIsOff)() override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_SetMute)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_SetVolume)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_SetMuteInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_SetVolumeInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(PLYCTRL_SetPlayerInt)(ULONG) override { return E_NOTIMPL; }
};

// Starting or cancelling does not alter what get_SSO_Status returns. A test of code that waits for
// a status has to override that getter and move the value on by itself.
struct SSOControlServiceStub : DispatchStub<ISSOControlService> {
    STDMETHOD(get_SSO_Version)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(get_SSO_Status)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SSO_StartProc)() override { return E_NOTIMPL; }
    STDMETHOD(SSO_CancelProc)() override { return E_NOTIMPL; }
    STDMETHOD(SSO_SetVersionInt)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(SSO_SetStatusInt)(ULONG) override { return E_NOTIMPL; }
};

}  // namespace driver_test
