// The type library SyRemoteLib: the five dual service interfaces with every member, their event
// dispinterfaces, the enumerations of their dispatch identifiers and the coclass, in the
// library's order.
//
// Event parameters are declared as the services send them: changedMsyCDS_Browse's BrowseFlag
// is a text, changedSetSSOConfig's PEQLev and DEQLev are single-precision values, and
// changedGetSSOSettingString's SettingString is an out text. The driver's sinks coerce every
// argument to these declarations.
#include "library.h"

#include "remote/msy_synet.h"

namespace tl = soundry::com::typelib;

namespace {

tl::Library make_library() {
    tl::Library lib(LIBID_SyRemoteLib, 1, 0, 0x409, u"SyRemoteLib",
                    u"UPnP Device for Soundry Remote Configurration Library");
    lib.import_stdole2();
    lib.add(
        tl::enumeration(u"MSY_CONTENT_DIRECTORY_SCPD_DISPIDS")
            .constant(u"DISPID_MSYCDS_SYSTEM_UPDATE_ID", DISPID_MSYCDS_SYSTEM_UPDATE_ID)
            .constant(u"DISPID_MSYCDS_CURRENT_SORT_CRITERIA", DISPID_MSYCDS_CURRENT_SORT_CRITERIA)
            .constant(u"DISPID_MSYCDS_BROWSE", DISPID_MSYCDS_BROWSE)
            .constant(u"DISPID_MSYCDS_BROWSE_RSP_INT", DISPID_MSYCDS_BROWSE_RSP_INT)
            .constant(u"DISPID_MSYCDS_SET_SYSTEM_UPDATE_ID_INT",
                      DISPID_MSYCDS_SET_SYSTEM_UPDATE_ID_INT)
            .constant(u"DISPID_MSYCDS_SET_CURRENT_SORT_CRITERIA_INT",
                      DISPID_MSYCDS_SET_CURRENT_SORT_CRITERIA_INT));
    lib.add(tl::dual(u"IMsyContentDirectoryService", IID_IMsyContentDirectoryService)
                .propget<&IMsyContentDirectoryService::get_MsyCDS_SystemUpdateID>(
                    DISPID_MSYCDS_SYSTEM_UPDATE_ID, u"MsyCDS_SystemUpdateID",
                    {{u"pVal", tl::out | tl::retval}}, u"Property MsyCDS_SystemUpdateID")
                .propget<&IMsyContentDirectoryService::get_MsyCDS_CurrentSortCriteria>(
                    DISPID_MSYCDS_CURRENT_SORT_CRITERIA, u"MsyCDS_CurrentSortCriteria",
                    {{u"pVal", tl::out | tl::retval}}, u"Property MsyCDS_CurrentSortCriteria")
                .method<&IMsyContentDirectoryService::MsyCDS_Browse>(DISPID_MSYCDS_BROWSE,
                                                                     u"MsyCDS_Browse",
                                                                     {{u"ObjectID"},
                                                                      {u"BrowseFlag"},
                                                                      {u"Filter"},
                                                                      {u"StartingIndex"},
                                                                      {u"RequestedCount"},
                                                                      {u"SortCriteria"},
                                                                      {u"Result", tl::out},
                                                                      {u"pNumberReturned", tl::out},
                                                                      {u"pTotalMatches", tl::out},
                                                                      {u"pUpdateID", tl::out}},
                                                                     u"Method MsyCDS_Browse")
                .method<&IMsyContentDirectoryService::MsyCDS_BrowseRspInt>(
                    DISPID_MSYCDS_BROWSE_RSP_INT, u"MsyCDS_BrowseRspInt",
                    {{u"RequestIdentity"},
                     {u"Result"},
                     {u"NuberReturned"},
                     {u"TotalMatches"},
                     {u"UpdateID"}},
                    u"Method MsyCDS_BrowseRspInt")
                .method<&IMsyContentDirectoryService::MsyCDS_SetSystemUpdateIDInt>(
                    DISPID_MSYCDS_SET_SYSTEM_UPDATE_ID_INT, u"MsyCDS_SetSystemUpdateIDInt",
                    {{u"Val"}}, u"Method MsyCDS_SetSystemUpdateIDInt")
                .method<&IMsyContentDirectoryService::MsyCDS_SetCurrentSortCriteriaInt>(
                    DISPID_MSYCDS_SET_CURRENT_SORT_CRITERIA_INT,
                    u"MsyCDS_SetCurrentSortCriteriaInt", {{u"Val"}},
                    u"Method MsyCDS_SetCurrentSortCriteriaInt"));
    lib.add(tl::enumeration(u"MSY_CONTENT_DIRECTORY_SCPD_DISPEVENTIDS")
                .constant(u"DISPEVENTID_MSYCDS_BROWSE", DISPEVENTID_MSYCDS_BROWSE));
    lib.add(tl::dispinterface(u"_IMsyContentDirectoryServiceEvents",
                              DIID__IMsyContentDirectoryServiceEvents)
                .event(DISPEVENTID_MSYCDS_BROWSE, u"changedMsyCDS_Browse",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"ObjectID", tl::in, VT_BSTR},
                        {u"BrowseFlag", tl::in, VT_BSTR},
                        {u"Filter", tl::in, VT_BSTR},
                        {u"StartingIndex", tl::in, VT_I4},
                        {u"RequestedCount", tl::in, VT_I4},
                        {u"SortCriteria", tl::in, VT_BSTR},
                        {u"RequestIdentity", tl::in, VT_BSTR}},
                       u"Method ChangedMsyCDS_Browse"));
    lib.add(
        tl::enumeration(u"MSY_AV_TRANSPORT_SCPD_DISPIDS")
            .constant(u"DISPID_MSYAVT_TRANSPORT_STATE", DISPID_MSYAVT_TRANSPORT_STATE)
            .constant(u"DISPID_MSYAVT_TRANSPORT_STATUS", DISPID_MSYAVT_TRANSPORT_STATUS)
            .constant(u"DISPID_MSYAVT_CURRENT_PLAY_MODE", DISPID_MSYAVT_CURRENT_PLAY_MODE)
            .constant(u"DISPID_MSYAVT_CURRENT_TRACK_DURATION", DISPID_MSYAVT_CURRENT_TRACK_DURATION)
            .constant(u"DISPID_MSYAVT_CURRENT_TRACK", DISPID_MSYAVT_CURRENT_TRACK)
            .constant(u"DISPID_MSYAVT_CURRENT_TRACK_URI", DISPID_MSYAVT_CURRENT_TRACK_URI)
            .constant(u"DISPID_MSYAVT_ABSOLUTE_TIME_POSITION", DISPID_MSYAVT_ABSOLUTE_TIME_POSITION)
            .constant(u"DISPID_MSYAVT_SET_AV_TRANSPORT_URI", DISPID_MSYAVT_SET_AV_TRANSPORT_URI)
            .constant(u"DISPID_MSYAVT_SET_PLAY_MODE", DISPID_MSYAVT_SET_PLAY_MODE)
            .constant(u"DISPID_MSYAVT_STOP", DISPID_MSYAVT_STOP)
            .constant(u"DISPID_MSYAVT_PLAY", DISPID_MSYAVT_PLAY)
            .constant(u"DISPID_MSYAVT_PAUSE", DISPID_MSYAVT_PAUSE)
            .constant(u"DISPID_MSYAVT_NEXT", DISPID_MSYAVT_NEXT)
            .constant(u"DISPID_MSYAVT_PREVIOUS", DISPID_MSYAVT_PREVIOUS)
            .constant(u"DISPID_MSYAVT_SET_TRANSPORT_STATE_INT",
                      DISPID_MSYAVT_SET_TRANSPORT_STATE_INT)
            .constant(u"DISPID_MSYAVT_SET_TRANSPORT_STATUS_INT",
                      DISPID_MSYAVT_SET_TRANSPORT_STATUS_INT)
            .constant(u"DISPID_MSYAVT_SET_CURRENT_PLAY_MODE_INT",
                      DISPID_MSYAVT_SET_CURRENT_PLAY_MODE_INT)
            .constant(u"DISPID_MSYAVT_SET_CURRENT_TRACK_DURATION_INT",
                      DISPID_MSYAVT_SET_CURRENT_TRACK_DURATION_INT)
            .constant(u"DISPID_MSYAVT_SET_CURRENT_TRACK_INT", DISPID_MSYAVT_SET_CURRENT_TRACK_INT)
            .constant(u"DISPID_MSYAVT_SET_CURRENT_TRACK_URI_INT",
                      DISPID_MSYAVT_SET_CURRENT_TRACK_URI_INT)
            .constant(u"DISPID_MSYAVT_SET_ABSOLUTE_TIME_POSITION_INT",
                      DISPID_MSYAVT_SET_ABSOLUTE_TIME_POSITION_INT));
    lib.add(
        tl::dual(u"IMsyAVTransportService", IID_IMsyAVTransportService)
            .propget<&IMsyAVTransportService::get_MsyAVT_TransportState>(
                DISPID_MSYAVT_TRANSPORT_STATE, u"MsyAVT_TransportState",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_TransportState")
            .propget<&IMsyAVTransportService::get_MsyAVT_TransportStatus>(
                DISPID_MSYAVT_TRANSPORT_STATUS, u"MsyAVT_TransportStatus",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_TransportStatus")
            .propget<&IMsyAVTransportService::get_MsyAVT_CurrentPlayMode>(
                DISPID_MSYAVT_CURRENT_PLAY_MODE, u"MsyAVT_CurrentPlayMode",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_CurrentPlayMode")
            .propget<&IMsyAVTransportService::get_MsyAVT_CurrentTrackDuration>(
                DISPID_MSYAVT_CURRENT_TRACK_DURATION, u"MsyAVT_CurrentTrackDuration",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_CurrentTrackDuration")
            .propget<&IMsyAVTransportService::get_MsyAVT_CurrentTrack>(
                DISPID_MSYAVT_CURRENT_TRACK, u"MsyAVT_CurrentTrack",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_CurrentTrack")
            .propget<&IMsyAVTransportService::get_MsyAVT_CurrentTrackURI>(
                DISPID_MSYAVT_CURRENT_TRACK_URI, u"MsyAVT_CurrentTrackURI",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_CurrentTrackURI")
            .propget<&IMsyAVTransportService::get_MsyAVT_AbsoluteTimePosition>(
                DISPID_MSYAVT_ABSOLUTE_TIME_POSITION, u"MsyAVT_AbsoluteTimePosition",
                {{u"pVal", tl::out | tl::retval}}, u"Property MsyAVT_AbsoluteTimePosition")
            .method<&IMsyAVTransportService::MsyAVT_SetAVTransportURI>(
                DISPID_MSYAVT_SET_AV_TRANSPORT_URI, u"MsyAVT_SetAVTransportURI",
                {{u"InstanceID"}, {u"CurrentURI"}, {u"CurrentURIMetaData"}},
                u"Method MsyAVT_SetAVTransportURI")
            .method<&IMsyAVTransportService::MsyAVT_SetPlayMode>(
                DISPID_MSYAVT_SET_PLAY_MODE, u"MsyAVT_SetPlayMode",
                {{u"InstanceID"}, {u"PlayMode"}}, u"Method MsyAVT_SetPlayMode")
            .method<&IMsyAVTransportService::MsyAVT_Stop>(DISPID_MSYAVT_STOP, u"MsyAVT_Stop",
                                                          {{u"InstanceID"}}, u"Method MsyAVT_Stop")
            .method<&IMsyAVTransportService::MsyAVT_Play>(DISPID_MSYAVT_PLAY, u"MsyAVT_Play",
                                                          {{u"InstanceID"}, {u"Speed"}},
                                                          u"Method MsyAVT_Play")
            .method<&IMsyAVTransportService::MsyAVT_Pause>(
                DISPID_MSYAVT_PAUSE, u"MsyAVT_Pause", {{u"InstanceID"}}, u"Method MsyAVT_Pause")
            .method<&IMsyAVTransportService::MsyAVT_Next>(DISPID_MSYAVT_NEXT, u"MsyAVT_Next",
                                                          {{u"InstanceID"}}, u"Method MsyAVT_Next")
            .method<&IMsyAVTransportService::MsyAVT_Previous>(DISPID_MSYAVT_PREVIOUS,
                                                              u"MsyAVT_Previous", {{u"InstanceID"}},
                                                              u"Method MsyAVT_Previous")
            .method<&IMsyAVTransportService::MsyAVT_SetTransportStateInt>(
                DISPID_MSYAVT_SET_TRANSPORT_STATE_INT, u"MsyAVT_SetTransportStateInt", {{u"Val"}},
                u"Method MsyAVT_SetTransportStateInt")
            .method<&IMsyAVTransportService::MsyAVT_SetTransportStatusInt>(
                DISPID_MSYAVT_SET_TRANSPORT_STATUS_INT, u"MsyAVT_SetTransportStatusInt", {{u"Val"}},
                u"Method MsyAVT_SetTransportStatusInt")
            .method<&IMsyAVTransportService::MsyAVT_SetCurrentPlayModeInt>(
                DISPID_MSYAVT_SET_CURRENT_PLAY_MODE_INT, u"MsyAVT_SetCurrentPlayModeInt",
                {{u"Val"}}, u"Method MsyAVT_SetCurrentPlayModeInt")
            .method<&IMsyAVTransportService::MsyAVT_SetCurrentTrackDurationInt>(
                DISPID_MSYAVT_SET_CURRENT_TRACK_DURATION_INT, u"MsyAVT_SetCurrentTrackDurationInt",
                {{u"Hour"}, {u"Min"}, {u"Sec"}}, u"Method MsyAVT_SetCurrentTrackDurationInt")
            .method<&IMsyAVTransportService::MsyAVT_SetCurrentTrackInt>(
                DISPID_MSYAVT_SET_CURRENT_TRACK_INT, u"MsyAVT_SetCurrentTrackInt", {{u"Val"}},
                u"Method MsyAVT_SetCurrentTrackInt")
            .method<&IMsyAVTransportService::MsyAVT_SetCurrentTrackURIInt>(
                DISPID_MSYAVT_SET_CURRENT_TRACK_URI_INT, u"MsyAVT_SetCurrentTrackURIInt",
                {{u"Val"}}, u"Method MsyAVT_SetCurrentTrackURIInt")
            .method<&IMsyAVTransportService::MsyAVT_SetAbsoluteTimePositionInt>(
                DISPID_MSYAVT_SET_ABSOLUTE_TIME_POSITION_INT, u"MsyAVT_SetAbsoluteTimePositionInt",
                {{u"Hour"}, {u"Min"}, {u"Sec"}}, u"Method MsyAVT_SetAbsoluteTimePositionInt"));
    lib.add(tl::enumeration(u"MSY_AV_TRANSPORT_SCPD_DISPEVENTIDS")
                .constant(u"DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI",
                          DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI)
                .constant(u"DISPEVENTID_MSYAVT_SET_PLAY_MODE", DISPEVENTID_MSYAVT_SET_PLAY_MODE)
                .constant(u"DISPEVENTID_MSYAVT_STOP", DISPEVENTID_MSYAVT_STOP)
                .constant(u"DISPEVENTID_MSYAVT_PLAY", DISPEVENTID_MSYAVT_PLAY)
                .constant(u"DISPEVENTID_MSYAVT_PAUSE", DISPEVENTID_MSYAVT_PAUSE)
                .constant(u"DISPEVENTID_MSYAVT_NEXT", DISPEVENTID_MSYAVT_NEXT)
                .constant(u"DISPEVENTID_MSYAVT_PREVIOUS", DISPEVENTID_MSYAVT_PREVIOUS));
    lib.add(tl::dispinterface(u"_IMsyAVTransportServiceEvents", DIID__IMsyAVTransportServiceEvents)
                .event(DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI, u"changedMsyAVT_SetAVTransportURI",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"InstanceID", tl::in, VT_UI4},
                        {u"CurrentURI", tl::in, VT_BSTR},
                        {u"CurrentURIMetaData", tl::in, VT_BSTR}},
                       u"Method ChangedMsyAVT_SetAVTransportURI")
                .event(DISPEVENTID_MSYAVT_SET_PLAY_MODE, u"changedMsyAVT_SetPlayMode",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"InstanceID", tl::in, VT_UI4},
                        {u"PlayMode", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_SetPlayMode")
                .event(DISPEVENTID_MSYAVT_STOP, u"changedMsyAVT_Stop",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"InstanceID", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_Stop")
                .event(DISPEVENTID_MSYAVT_PLAY, u"changedMsyAVT_Play",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"InstanceID", tl::in, VT_UI4},
                        {u"Speed", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_Play")
                .event(DISPEVENTID_MSYAVT_PAUSE, u"changedMsyAVT_Pause",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"InstanceID", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_Pause")
                .event(DISPEVENTID_MSYAVT_NEXT, u"changedMsyAVT_Next",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"InstanceID", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_Next")
                .event(DISPEVENTID_MSYAVT_PREVIOUS, u"changedMsyAVT_Previous",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"InstanceID", tl::in, VT_UI4}},
                       u"Method ChangedMsyAVT_Previous"));
    lib.add(
        tl::enumeration(u"SY_REMOTE_SERVICE_SCPD_DISPIDS")
            .constant(u"DISPID_SY_DEVICE", DISPID_SY_DEVICE)
            .constant(u"DISPID_SY_SP_MODE", DISPID_SY_SP_MODE)
            .constant(u"DISPID_SY_HP_MODE", DISPID_SY_HP_MODE)
            .constant(u"DISPID_SY_HP_SEL", DISPID_SY_HP_SEL)
            .constant(u"DISPID_SY_ISP_MODE", DISPID_SY_ISP_MODE)
            .constant(u"DISPID_SY_SP_MUSIC_LEVEL_ADV", DISPID_SY_SP_MUSIC_LEVEL_ADV)
            .constant(u"DISPID_SY_SP_MUSIC_LEVEL_CLV", DISPID_SY_SP_MUSIC_LEVEL_CLV)
            .constant(u"DISPID_SY_SP_MUSIC_LEVEL_S3D", DISPID_SY_SP_MUSIC_LEVEL_S3D)
            .constant(u"DISPID_SY_SP_TV_LEVEL_ADV", DISPID_SY_SP_TV_LEVEL_ADV)
            .constant(u"DISPID_SY_SP_TV_LEVEL_CLV", DISPID_SY_SP_TV_LEVEL_CLV)
            .constant(u"DISPID_SY_SP_TV_LEVEL_S3D", DISPID_SY_SP_TV_LEVEL_S3D)
            .constant(u"DISPID_SY_SP_CINEMA_LEVEL_ADV", DISPID_SY_SP_CINEMA_LEVEL_ADV)
            .constant(u"DISPID_SY_SP_CINEMA_LEVEL_CLV", DISPID_SY_SP_CINEMA_LEVEL_CLV)
            .constant(u"DISPID_SY_SP_CINEMA_LEVEL_S3D", DISPID_SY_SP_CINEMA_LEVEL_S3D)
            .constant(u"DISPID_SY_SP_LIVE_LEVEL_ADV", DISPID_SY_SP_LIVE_LEVEL_ADV)
            .constant(u"DISPID_SY_SP_LIVE_LEVEL_CLV", DISPID_SY_SP_LIVE_LEVEL_CLV)
            .constant(u"DISPID_SY_SP_LIVE_LEVEL_S3D", DISPID_SY_SP_LIVE_LEVEL_S3D)
            .constant(u"DISPID_SY_SP_SPORTS_LEVEL_ADV", DISPID_SY_SP_SPORTS_LEVEL_ADV)
            .constant(u"DISPID_SY_SP_SPORTS_LEVEL_CLV", DISPID_SY_SP_SPORTS_LEVEL_CLV)
            .constant(u"DISPID_SY_SP_SPORTS_LEVEL_S3D", DISPID_SY_SP_SPORTS_LEVEL_S3D)
            .constant(u"DISPID_SY_HP_MUSIC_LEVEL_ADV", DISPID_SY_HP_MUSIC_LEVEL_ADV)
            .constant(u"DISPID_SY_HP_MUSIC_LEVEL_CLV", DISPID_SY_HP_MUSIC_LEVEL_CLV)
            .constant(u"DISPID_SY_HP_MUSIC_LEVEL_S3D", DISPID_SY_HP_MUSIC_LEVEL_S3D)
            .constant(u"DISPID_SY_HP_TV_LEVEL_ADV", DISPID_SY_HP_TV_LEVEL_ADV)
            .constant(u"DISPID_SY_HP_TV_LEVEL_CLV", DISPID_SY_HP_TV_LEVEL_CLV)
            .constant(u"DISPID_SY_HP_TV_LEVEL_S3D", DISPID_SY_HP_TV_LEVEL_S3D)
            .constant(u"DISPID_SY_HP_CINEMA_LEVEL_ADV", DISPID_SY_HP_CINEMA_LEVEL_ADV)
            .constant(u"DISPID_SY_HP_CINEMA_LEVEL_CLV", DISPID_SY_HP_CINEMA_LEVEL_CLV)
            .constant(u"DISPID_SY_HP_CINEMA_LEVEL_S3D", DISPID_SY_HP_CINEMA_LEVEL_S3D)
            .constant(u"DISPID_SY_HP_LIVE_LEVEL_ADV", DISPID_SY_HP_LIVE_LEVEL_ADV)
            .constant(u"DISPID_SY_HP_LIVE_LEVEL_CLV", DISPID_SY_HP_LIVE_LEVEL_CLV)
            .constant(u"DISPID_SY_HP_LIVE_LEVEL_S3D", DISPID_SY_HP_LIVE_LEVEL_S3D)
            .constant(u"DISPID_SY_HP_SPORTS_LEVEL_ADV", DISPID_SY_HP_SPORTS_LEVEL_ADV)
            .constant(u"DISPID_SY_HP_SPORTS_LEVEL_CLV", DISPID_SY_HP_SPORTS_LEVEL_CLV)
            .constant(u"DISPID_SY_HP_SPORTS_LEVEL_S3D", DISPID_SY_HP_SPORTS_LEVEL_S3D)
            .constant(u"DISPID_SY_SP_POWER", DISPID_SY_SP_POWER)
            .constant(u"DISPID_SY_HP_POWER", DISPID_SY_HP_POWER)
            .constant(u"DISPID_SY_HP_TYPE", DISPID_SY_HP_TYPE)
            .constant(u"DISPID_SY_SP_PLUG", DISPID_SY_SP_PLUG)
            .constant(u"DISPID_SY_HP_PLUG", DISPID_SY_HP_PLUG)
            .constant(u"DISPID_SY_OUTPUT_DEVICE", DISPID_SY_OUTPUT_DEVICE)
            .constant(u"DISPID_SY_SP_SOUND_EFFECT", DISPID_SY_SP_SOUND_EFFECT)
            .constant(u"DISPID_SY_HP_SOUND_EFFECT", DISPID_SY_HP_SOUND_EFFECT)
            .constant(u"DISPID_SY_ISP_PROOM_LEVEL_ADV", DISPID_SY_ISP_PROOM_LEVEL_ADV)
            .constant(u"DISPID_SY_ISP_PROOM_LEVEL_VD", DISPID_SY_ISP_PROOM_LEVEL_VD)
            .constant(u"DISPID_SY_ISP_LROOM_LEVEL_ADV", DISPID_SY_ISP_LROOM_LEVEL_ADV)
            .constant(u"DISPID_SY_ISP_LROOM_LEVEL_VD", DISPID_SY_ISP_LROOM_LEVEL_VD)
            .constant(u"DISPID_SY_SSO_SETTING_COUNT", DISPID_SY_SSO_SETTING_COUNT)
            .constant(u"DISPID_SY_SSO_SETTING_NO", DISPID_SY_SSO_SETTING_NO)
            .constant(u"DISPID_SY_SSO_SETTING_STRING", DISPID_SY_SSO_SETTING_STRING)
            .constant(u"DISPID_SY_SSO_POWER", DISPID_SY_SSO_POWER)
            .constant(u"DISPID_SY_MODULE_VERSION", DISPID_SY_MODULE_VERSION)
            .constant(u"DISPID_SY_VELPLAYER_VERSION", DISPID_SY_VELPLAYER_VERSION)
            .constant(u"DISPID_SY_PAIRED_DEVICE", DISPID_SY_PAIRED_DEVICE)
            .constant(u"DISPID_SY_PAIRING", DISPID_SY_PAIRING)
            .constant(u"DISPID_SY_ULONG_DUMMY", DISPID_SY_ULONG_DUMMY)
            .constant(u"DISPID_SY_FLOAT_DUMMY", DISPID_SY_FLOAT_DUMMY)
            .constant(u"DISPID_SY_SETALLSP", DISPID_SY_SETALLSP)
            .constant(u"DISPID_SY_GETALLSP", DISPID_SY_GETALLSP)
            .constant(u"DISPID_SY_RESETSP", DISPID_SY_RESETSP)
            .constant(u"DISPID_SY_SETALLHP", DISPID_SY_SETALLHP)
            .constant(u"DISPID_SY_GETALLHP", DISPID_SY_GETALLHP)
            .constant(u"DISPID_SY_RESETHP", DISPID_SY_RESETHP)
            .constant(u"DISPID_SY_SETALLISP", DISPID_SY_SETALLISP)
            .constant(u"DISPID_SY_GETALLISP", DISPID_SY_GETALLISP)
            .constant(u"DISPID_SY_RESETISP", DISPID_SY_RESETISP)
            .constant(u"DISPID_SY_SET_DEVICE", DISPID_SY_SET_DEVICE)
            .constant(u"DISPID_SY_SET_MODE", DISPID_SY_SET_MODE)
            .constant(u"DISPID_SY_SET_HP_SEL", DISPID_SY_SET_HP_SEL)
            .constant(u"DISPID_SY_GET_LEVEL", DISPID_SY_GET_LEVEL)
            .constant(u"DISPID_SY_SET_LEVEL", DISPID_SY_SET_LEVEL)
            .constant(u"DISPID_SY_GET_ISP_LEVEL", DISPID_SY_GET_ISP_LEVEL)
            .constant(u"DISPID_SY_SET_ISP_LEVEL", DISPID_SY_SET_ISP_LEVEL)
            .constant(u"DISPID_SY_SET_HP_TYPE", DISPID_SY_SET_HP_TYPE)
            .constant(u"DISPID_SY_SET_ISP_MODE", DISPID_SY_SET_ISP_MODE)
            .constant(u"DISPID_SY_SET_POWER", DISPID_SY_SET_POWER)
            .constant(u"DISPID_SY_GETSSOSETTINGSTRING", DISPID_SY_GETSSOSETTINGSTRING)
            .constant(u"DISPID_SY_DELETESSOSETTING", DISPID_SY_DELETESSOSETTING)
            .constant(u"DISPID_SY_SETALLSSO", DISPID_SY_SETALLSSO)
            .constant(u"DISPID_SY_SETSSO_CONFIG", DISPID_SY_SETSSO_CONFIG)
            .constant(u"DISPID_SY_GETSSO_PARAM", DISPID_SY_GETSSO_PARAM)
            .constant(u"DISPID_SY_SET_SSOSETTING_NO", DISPID_SY_SET_SSOSETTING_NO)
            .constant(u"DISPID_SY_SET_SSO_POWER", DISPID_SY_SET_SSO_POWER)
            .constant(u"DISPID_SY_GET_MODULE_VERSION", DISPID_SY_GET_MODULE_VERSION)
            .constant(u"DISPID_SY_GET_PAIRED_DEVICE", DISPID_SY_GET_PAIRED_DEVICE)
            .constant(u"DISPID_SY_REQUEST_PAIRING", DISPID_SY_REQUEST_PAIRING)
            .constant(u"DISPID_SY_POWER_INT", DISPID_SY_POWER_INT)
            .constant(u"DISPID_SY_DEVICE_INT", DISPID_SY_DEVICE_INT)
            .constant(u"DISPID_SY_MODE_INT", DISPID_SY_MODE_INT)
            .constant(u"DISPID_SY_HP_SEL_INT", DISPID_SY_HP_SEL_INT)
            .constant(u"DISPID_SY_HP_TYPE_INT", DISPID_SY_HP_TYPE_INT)
            .constant(u"DISPID_SY_SET_SPHP_PLUG_INT", DISPID_SY_SET_SPHP_PLUG_INT)
            .constant(u"DISPID_SY_SET_OUTPUT_DEVICE_INT", DISPID_SY_SET_OUTPUT_DEVICE_INT)
            .constant(u"DISPID_SY_ISP_MODE_INT", DISPID_SY_ISP_MODE_INT)
            .constant(u"DISPID_SY_SOUND_EFFECT_INT", DISPID_SY_SOUND_EFFECT_INT)
            .constant(u"DISPID_SY_SETALLSP_INT", DISPID_SY_SETALLSP_INT)
            .constant(u"DISPID_SY_SETALLHP_INT", DISPID_SY_SETALLHP_INT)
            .constant(u"DISPID_SY_SETALLISP_INT", DISPID_SY_SETALLISP_INT)
            .constant(u"DISPID_SY_SET_SSOPARAM_INT", DISPID_SY_SET_SSOPARAM_INT)
            .constant(u"DISPID_SY_SET_SSOSETTING_COUNT_INT", DISPID_SY_SET_SSOSETTING_COUNT_INT)
            .constant(u"DISPID_SY_SET_SSOSETTING_NO_INT", DISPID_SY_SET_SSOSETTING_NO_INT)
            .constant(u"DISPID_SY_SET_SSOSETTING_STRING_INT", DISPID_SY_SET_SSOSETTING_STRING_INT)
            .constant(u"DISPID_SY_SET_SSO_POWER_INT", DISPID_SY_SET_SSO_POWER_INT)
            .constant(u"DISPID_SY_SET_MODULE_VERSION_INT", DISPID_SY_SET_MODULE_VERSION_INT)
            .constant(u"DISPID_SY_SET_VELPLAYER_VERSION_INT", DISPID_SY_SET_VELPLAYER_VERSION_INT)
            .constant(u"DISPID_SY_SET_LEVEL_INT", DISPID_SY_SET_LEVEL_INT)
            .constant(u"DISPID_SY_SET_ISP_LEVEL_INT", DISPID_SY_SET_ISP_LEVEL_INT)
            .constant(u"DISPID_SY_SET_PAIRED_DEVICE_INT", DISPID_SY_SET_PAIRED_DEVICE_INT));
    lib.add(
        tl::dual(u"ISyRemoteService", IID_ISyRemoteService)
            .propget<&ISyRemoteService::get_Sy_Device>(DISPID_SY_DEVICE, u"Sy_Device",
                                                       {{u"pVal", tl::out | tl::retval}},
                                                       u"Property Sy_Device")
            .propget<&ISyRemoteService::get_Sy_SP_Mode>(DISPID_SY_SP_MODE, u"Sy_SP_Mode",
                                                        {{u"pVal", tl::out | tl::retval}},
                                                        u"Property Sy_SP_Mode")
            .propput<&ISyRemoteService::put_Sy_SP_Mode>(DISPID_SY_SP_MODE, u"Sy_SP_Mode", {{u""}},
                                                        u"Property Sy_SP_Mode")
            .propget<&ISyRemoteService::get_Sy_HP_Mode>(DISPID_SY_HP_MODE, u"Sy_HP_Mode",
                                                        {{u"pVal", tl::out | tl::retval}},
                                                        u"Property Sy_HP_Mode")
            .propput<&ISyRemoteService::put_Sy_HP_Mode>(DISPID_SY_HP_MODE, u"Sy_HP_Mode", {{u""}},
                                                        u"Property Sy_HP_Mode")
            .propget<&ISyRemoteService::get_Sy_HP_Sel>(DISPID_SY_HP_SEL, u"Sy_HP_Sel",
                                                       {{u"pVal", tl::out | tl::retval}},
                                                       u"Property Sy_HPSel")
            .propput<&ISyRemoteService::put_Sy_HP_Sel>(DISPID_SY_HP_SEL, u"Sy_HP_Sel", {{u""}},
                                                       u"Property Sy_HPSel")
            .propget<&ISyRemoteService::get_Sy_ISP_Mode>(DISPID_SY_ISP_MODE, u"Sy_ISP_Mode",
                                                         {{u"pVal", tl::out | tl::retval}},
                                                         u"Property Sy_ISPMode")
            .propput<&ISyRemoteService::put_Sy_ISP_Mode>(DISPID_SY_ISP_MODE, u"Sy_ISP_Mode",
                                                         {{u""}}, u"Property Sy_ISPMode")
            .propget<&ISyRemoteService::get_Sy_SP_Music_Level_ADV>(
                DISPID_SY_SP_MUSIC_LEVEL_ADV, u"Sy_SP_Music_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Music_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_SP_Music_Level_ADV>(
                DISPID_SY_SP_MUSIC_LEVEL_ADV, u"Sy_SP_Music_Level_ADV", {{u""}},
                u"Property Sy_SP_Music_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_SP_Music_Level_CLV>(
                DISPID_SY_SP_MUSIC_LEVEL_CLV, u"Sy_SP_Music_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Music_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_SP_Music_Level_CLV>(
                DISPID_SY_SP_MUSIC_LEVEL_CLV, u"Sy_SP_Music_Level_CLV", {{u""}},
                u"Property Sy_SP_Music_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_SP_Music_Level_S3D>(
                DISPID_SY_SP_MUSIC_LEVEL_S3D, u"Sy_SP_Music_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Music_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_SP_Music_Level_S3D>(
                DISPID_SY_SP_MUSIC_LEVEL_S3D, u"Sy_SP_Music_Level_S3D", {{u""}},
                u"Property Sy_SP_Music_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_SP_TV_Level_ADV>(
                DISPID_SY_SP_TV_LEVEL_ADV, u"Sy_SP_TV_Level_ADV", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_SP_TV_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_SP_TV_Level_ADV>(DISPID_SY_SP_TV_LEVEL_ADV,
                                                                u"Sy_SP_TV_Level_ADV", {{u""}},
                                                                u"Property Sy_SP_TV_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_SP_TV_Level_CLV>(
                DISPID_SY_SP_TV_LEVEL_CLV, u"Sy_SP_TV_Level_CLV", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_SP_TV_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_SP_TV_Level_CLV>(DISPID_SY_SP_TV_LEVEL_CLV,
                                                                u"Sy_SP_TV_Level_CLV", {{u""}},
                                                                u"Property Sy_SP_TV_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_SP_TV_Level_S3D>(
                DISPID_SY_SP_TV_LEVEL_S3D, u"Sy_SP_TV_Level_S3D", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_SP_TV_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_SP_TV_Level_S3D>(DISPID_SY_SP_TV_LEVEL_S3D,
                                                                u"Sy_SP_TV_Level_S3D", {{u""}},
                                                                u"Property Sy_SP_TV_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_SP_Cinema_Level_ADV>(
                DISPID_SY_SP_CINEMA_LEVEL_ADV, u"Sy_SP_Cinema_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Cinema_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_SP_Cinema_Level_ADV>(
                DISPID_SY_SP_CINEMA_LEVEL_ADV, u"Sy_SP_Cinema_Level_ADV", {{u""}},
                u"Property Sy_SP_Cinema_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_SP_Cinema_Level_CLV>(
                DISPID_SY_SP_CINEMA_LEVEL_CLV, u"Sy_SP_Cinema_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Cinema_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_SP_Cinema_Level_CLV>(
                DISPID_SY_SP_CINEMA_LEVEL_CLV, u"Sy_SP_Cinema_Level_CLV", {{u""}},
                u"Property Sy_SP_Cinema_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_SP_Cinema_Level_S3D>(
                DISPID_SY_SP_CINEMA_LEVEL_S3D, u"Sy_SP_Cinema_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Cinema_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_SP_Cinema_Level_S3D>(
                DISPID_SY_SP_CINEMA_LEVEL_S3D, u"Sy_SP_Cinema_Level_S3D", {{u""}},
                u"Property Sy_SP_Cinema_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_SP_Live_Level_ADV>(
                DISPID_SY_SP_LIVE_LEVEL_ADV, u"Sy_SP_Live_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Live_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_SP_Live_Level_ADV>(DISPID_SY_SP_LIVE_LEVEL_ADV,
                                                                  u"Sy_SP_Live_Level_ADV", {{u""}},
                                                                  u"Property Sy_SP_Live_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_SP_Live_Level_CLV>(
                DISPID_SY_SP_LIVE_LEVEL_CLV, u"Sy_SP_Live_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Live_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_SP_Live_Level_CLV>(DISPID_SY_SP_LIVE_LEVEL_CLV,
                                                                  u"Sy_SP_Live_Level_CLV", {{u""}},
                                                                  u"Property Sy_SP_Live_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_SP_Live_Level_S3D>(
                DISPID_SY_SP_LIVE_LEVEL_S3D, u"Sy_SP_Live_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Live_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_SP_Live_Level_S3D>(DISPID_SY_SP_LIVE_LEVEL_S3D,
                                                                  u"Sy_SP_Live_Level_S3D", {{u""}},
                                                                  u"Property Sy_SP_Live_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_SP_Sports_Level_ADV>(
                DISPID_SY_SP_SPORTS_LEVEL_ADV, u"Sy_SP_Sports_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Sports_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_SP_Sports_Level_ADV>(
                DISPID_SY_SP_SPORTS_LEVEL_ADV, u"Sy_SP_Sports_Level_ADV", {{u""}},
                u"Property Sy_SP_Sports_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_SP_Sports_Level_CLV>(
                DISPID_SY_SP_SPORTS_LEVEL_CLV, u"Sy_SP_Sports_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Sports_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_SP_Sports_Level_CLV>(
                DISPID_SY_SP_SPORTS_LEVEL_CLV, u"Sy_SP_Sports_Level_CLV", {{u""}},
                u"Property Sy_SP_Sports_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_SP_Sports_Level_S3D>(
                DISPID_SY_SP_SPORTS_LEVEL_S3D, u"Sy_SP_Sports_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SP_Sports_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_SP_Sports_Level_S3D>(
                DISPID_SY_SP_SPORTS_LEVEL_S3D, u"Sy_SP_Sports_Level_S3D", {{u""}},
                u"Property Sy_SP_Sports_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_HP_Music_Level_ADV>(
                DISPID_SY_HP_MUSIC_LEVEL_ADV, u"Sy_HP_Music_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Music_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_HP_Music_Level_ADV>(
                DISPID_SY_HP_MUSIC_LEVEL_ADV, u"Sy_HP_Music_Level_ADV", {{u""}},
                u"Property Sy_HP_Music_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_HP_Music_Level_CLV>(
                DISPID_SY_HP_MUSIC_LEVEL_CLV, u"Sy_HP_Music_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Music_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_HP_Music_Level_CLV>(
                DISPID_SY_HP_MUSIC_LEVEL_CLV, u"Sy_HP_Music_Level_CLV", {{u""}},
                u"Property Sy_HP_Music_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_HP_Music_Level_S3D>(
                DISPID_SY_HP_MUSIC_LEVEL_S3D, u"Sy_HP_Music_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Music_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_HP_Music_Level_S3D>(
                DISPID_SY_HP_MUSIC_LEVEL_S3D, u"Sy_HP_Music_Level_S3D", {{u""}},
                u"Property Sy_HP_Music_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_HP_TV_Level_ADV>(
                DISPID_SY_HP_TV_LEVEL_ADV, u"Sy_HP_TV_Level_ADV", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_HP_TV_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_HP_TV_Level_ADV>(DISPID_SY_HP_TV_LEVEL_ADV,
                                                                u"Sy_HP_TV_Level_ADV", {{u""}},
                                                                u"Property Sy_HP_TV_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_HP_TV_Level_CLV>(
                DISPID_SY_HP_TV_LEVEL_CLV, u"Sy_HP_TV_Level_CLV", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_HP_TV_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_HP_TV_Level_CLV>(DISPID_SY_HP_TV_LEVEL_CLV,
                                                                u"Sy_HP_TV_Level_CLV", {{u""}},
                                                                u"Property Sy_HP_TV_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_HP_TV_Level_S3D>(
                DISPID_SY_HP_TV_LEVEL_S3D, u"Sy_HP_TV_Level_S3D", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_HP_TV_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_HP_TV_Level_S3D>(DISPID_SY_HP_TV_LEVEL_S3D,
                                                                u"Sy_HP_TV_Level_S3D", {{u""}},
                                                                u"Property Sy_HP_TV_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_HP_Cinema_Level_ADV>(
                DISPID_SY_HP_CINEMA_LEVEL_ADV, u"Sy_HP_Cinema_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Cinema_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_HP_Cinema_Level_ADV>(
                DISPID_SY_HP_CINEMA_LEVEL_ADV, u"Sy_HP_Cinema_Level_ADV", {{u""}},
                u"Property Sy_HP_Cinema_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_HP_Cinema_Level_CLV>(
                DISPID_SY_HP_CINEMA_LEVEL_CLV, u"Sy_HP_Cinema_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Cinema_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_HP_Cinema_Level_CLV>(
                DISPID_SY_HP_CINEMA_LEVEL_CLV, u"Sy_HP_Cinema_Level_CLV", {{u""}},
                u"Property Sy_HP_Cinema_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_HP_Cinema_Level_S3D>(
                DISPID_SY_HP_CINEMA_LEVEL_S3D, u"Sy_HP_Cinema_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Cinema_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_HP_Cinema_Level_S3D>(
                DISPID_SY_HP_CINEMA_LEVEL_S3D, u"Sy_HP_Cinema_Level_S3D", {{u""}},
                u"Property Sy_HP_Cinema_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_HP_Live_Level_ADV>(
                DISPID_SY_HP_LIVE_LEVEL_ADV, u"Sy_HP_Live_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Live_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_HP_Live_Level_ADV>(DISPID_SY_HP_LIVE_LEVEL_ADV,
                                                                  u"Sy_HP_Live_Level_ADV", {{u""}},
                                                                  u"Property Sy_HP_Live_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_HP_Live_Level_CLV>(
                DISPID_SY_HP_LIVE_LEVEL_CLV, u"Sy_HP_Live_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Live_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_HP_Live_Level_CLV>(DISPID_SY_HP_LIVE_LEVEL_CLV,
                                                                  u"Sy_HP_Live_Level_CLV", {{u""}},
                                                                  u"Property Sy_HP_Live_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_HP_Live_Level_S3D>(
                DISPID_SY_HP_LIVE_LEVEL_S3D, u"Sy_HP_Live_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Live_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_HP_Live_Level_S3D>(DISPID_SY_HP_LIVE_LEVEL_S3D,
                                                                  u"Sy_HP_Live_Level_S3D", {{u""}},
                                                                  u"Property Sy_HP_Live_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_HP_Sports_Level_ADV>(
                DISPID_SY_HP_SPORTS_LEVEL_ADV, u"Sy_HP_Sports_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Sports_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_HP_Sports_Level_ADV>(
                DISPID_SY_HP_SPORTS_LEVEL_ADV, u"Sy_HP_Sports_Level_ADV", {{u""}},
                u"Property Sy_HP_Sports_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_HP_Sports_Level_CLV>(
                DISPID_SY_HP_SPORTS_LEVEL_CLV, u"Sy_HP_Sports_Level_CLV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Sports_Level_CLV")
            .propput<&ISyRemoteService::put_Sy_HP_Sports_Level_CLV>(
                DISPID_SY_HP_SPORTS_LEVEL_CLV, u"Sy_HP_Sports_Level_CLV", {{u""}},
                u"Property Sy_HP_Sports_Level_CLV")
            .propget<&ISyRemoteService::get_Sy_HP_Sports_Level_S3D>(
                DISPID_SY_HP_SPORTS_LEVEL_S3D, u"Sy_HP_Sports_Level_S3D",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_HP_Sports_Level_S3D")
            .propput<&ISyRemoteService::put_Sy_HP_Sports_Level_S3D>(
                DISPID_SY_HP_SPORTS_LEVEL_S3D, u"Sy_HP_Sports_Level_S3D", {{u""}},
                u"Property Sy_HP_Sports_Level_S3D")
            .propget<&ISyRemoteService::get_Sy_SP_Power>(DISPID_SY_SP_POWER, u"Sy_SP_Power",
                                                         {{u"pVal", tl::out | tl::retval}},
                                                         u"Property Sy_SP_Power")
            .propput<&ISyRemoteService::put_Sy_SP_Power>(DISPID_SY_SP_POWER, u"Sy_SP_Power",
                                                         {{u""}}, u"Property Sy_SP_Power")
            .propget<&ISyRemoteService::get_Sy_HP_Power>(DISPID_SY_HP_POWER, u"Sy_HP_Power",
                                                         {{u"pVal", tl::out | tl::retval}},
                                                         u"Property Sy_HP_Power")
            .propput<&ISyRemoteService::put_Sy_HP_Power>(DISPID_SY_HP_POWER, u"Sy_HP_Power",
                                                         {{u""}}, u"Property Sy_HP_Power")
            .propget<&ISyRemoteService::get_Sy_HPType>(DISPID_SY_HP_TYPE, u"Sy_HPType",
                                                       {{u"pVal", tl::out | tl::retval}},
                                                       u"Property Sy_HPType")
            .propput<&ISyRemoteService::put_Sy_HPType>(DISPID_SY_HP_TYPE, u"Sy_HPType", {{u""}},
                                                       u"Property Sy_HPType")
            .propget<&ISyRemoteService::get_Sy_SPPlug>(DISPID_SY_SP_PLUG, u"Sy_SPPlug",
                                                       {{u"pVal", tl::out | tl::retval}},
                                                       u"Property Sy_SPPlug")
            .propget<&ISyRemoteService::get_Sy_HPPlug>(DISPID_SY_HP_PLUG, u"Sy_HPPlug",
                                                       {{u"pVal", tl::out | tl::retval}},
                                                       u"Property Sy_HPPlug")
            .propget<&ISyRemoteService::get_Sy_OutputDevice>(
                DISPID_SY_OUTPUT_DEVICE, u"Sy_OutputDevice", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_OutputDevice")
            .propget<&ISyRemoteService::get_Sy_SP_SoundEffect>(
                DISPID_SY_SP_SOUND_EFFECT, u"Sy_SP_SoundEffect", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_SP_SoundEffect")
            .propput<&ISyRemoteService::put_Sy_SP_SoundEffect>(DISPID_SY_SP_SOUND_EFFECT,
                                                               u"Sy_SP_SoundEffect", {{u""}},
                                                               u"Property Sy_SP_SoundEffect")
            .propget<&ISyRemoteService::get_Sy_HP_SoundEffect>(
                DISPID_SY_HP_SOUND_EFFECT, u"Sy_HP_SoundEffect", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_HP_SoundEffect")
            .propput<&ISyRemoteService::put_Sy_HP_SoundEffect>(DISPID_SY_HP_SOUND_EFFECT,
                                                               u"Sy_HP_SoundEffect", {{u""}},
                                                               u"Property Sy_HP_SoundEffect")
            .propget<&ISyRemoteService::get_Sy_ISP_Proom_Level_ADV>(
                DISPID_SY_ISP_PROOM_LEVEL_ADV, u"Sy_ISP_Proom_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_ISP_Proom_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_ISP_Proom_Level_ADV>(
                DISPID_SY_ISP_PROOM_LEVEL_ADV, u"Sy_ISP_Proom_Level_ADV", {{u""}},
                u"Property Sy_ISP_Proom_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_ISP_Proom_Level_VD>(
                DISPID_SY_ISP_PROOM_LEVEL_VD, u"Sy_ISP_Proom_Level_VD",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_ISP_Proom_Level_VD")
            .propput<&ISyRemoteService::put_Sy_ISP_Proom_Level_VD>(
                DISPID_SY_ISP_PROOM_LEVEL_VD, u"Sy_ISP_Proom_Level_VD", {{u""}},
                u"Property Sy_ISP_Proom_Level_VD")
            .propget<&ISyRemoteService::get_Sy_ISP_Lroom_Level_ADV>(
                DISPID_SY_ISP_LROOM_LEVEL_ADV, u"Sy_ISP_Lroom_Level_ADV",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_ISP_Lroom_Level_ADV")
            .propput<&ISyRemoteService::put_Sy_ISP_Lroom_Level_ADV>(
                DISPID_SY_ISP_LROOM_LEVEL_ADV, u"Sy_ISP_Lroom_Level_ADV", {{u""}},
                u"Property Sy_ISP_Lroom_Level_ADV")
            .propget<&ISyRemoteService::get_Sy_ISP_Lroom_Level_VD>(
                DISPID_SY_ISP_LROOM_LEVEL_VD, u"Sy_ISP_Lroom_Level_VD",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_ISP_Lroom_Level_VD")
            .propput<&ISyRemoteService::put_Sy_ISP_Lroom_Level_VD>(
                DISPID_SY_ISP_LROOM_LEVEL_VD, u"Sy_ISP_Lroom_Level_VD", {{u""}},
                u"Property Sy_ISP_Lroom_Level_VD")
            .propget<&ISyRemoteService::get_Sy_SSO_Setting_Count>(
                DISPID_SY_SSO_SETTING_COUNT, u"Sy_SSO_Setting_Count",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SSO_Setting_Count")
            .propget<&ISyRemoteService::get_Sy_SSO_Setting_No>(
                DISPID_SY_SSO_SETTING_NO, u"Sy_SSO_Setting_No", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_SSO_Setting_No")
            .propget<&ISyRemoteService::get_Sy_SSO_Setting_String>(
                DISPID_SY_SSO_SETTING_STRING, u"Sy_SSO_Setting_String",
                {{u"pVal", tl::out | tl::retval}}, u"Property Sy_SSO_Setting_String")
            .propget<&ISyRemoteService::get_Sy_SSO_Power>(DISPID_SY_SSO_POWER, u"Sy_SSO_Power",
                                                          {{u"pVal", tl::out | tl::retval}},
                                                          u"Property Sy_SSO_Power")
            .propput<&ISyRemoteService::put_Sy_SSO_Power>(DISPID_SY_SSO_POWER, u"Sy_SSO_Power",
                                                          {{u""}}, u"Property Sy_SSO_Power")
            .propget<&ISyRemoteService::get_Sy_Module_Version>(
                DISPID_SY_MODULE_VERSION, u"Sy_Module_Version", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_Module_Version")
            .propget<&ISyRemoteService::get_VelPlayer_Version>(
                DISPID_SY_VELPLAYER_VERSION, u"VelPlayer_Version",
                {{u"pVal", tl::out | tl::retval}}, u"Property VelPlayer_Version")
            .propget<&ISyRemoteService::get_Sy_PairedDevice>(
                DISPID_SY_PAIRED_DEVICE, u"Sy_PairedDevice", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_PairedDevice")
            .propget<&ISyRemoteService::get_Sy_Pairing>(DISPID_SY_PAIRING, u"Sy_Pairing",
                                                        {{u"pVal", tl::out | tl::retval}},
                                                        u"Property Sy_Pairing")
            .propget<&ISyRemoteService::get_Sy_Ulong_Dummy>(
                DISPID_SY_ULONG_DUMMY, u"Sy_Ulong_Dummy", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_Ulong_Dummy")
            .propget<&ISyRemoteService::get_Sy_Float_Dummy>(
                DISPID_SY_FLOAT_DUMMY, u"Sy_Float_Dummy", {{u"pVal", tl::out | tl::retval}},
                u"Property Sy_Float_Dummy")
            .method<&ISyRemoteService::SetAllSP>(DISPID_SY_SETALLSP, u"SetAllSP",
                                                 {{u"Mode"},
                                                  {u"MusicADV"},
                                                  {u"MusicCLV"},
                                                  {u"MusicS3D"},
                                                  {u"TVADV"},
                                                  {u"TVCLV"},
                                                  {u"TVS3D"},
                                                  {u"CinemaADV"},
                                                  {u"CinemaCLV"},
                                                  {u"CinemaS3D"},
                                                  {u"LiveADV"},
                                                  {u"LiveCLV"},
                                                  {u"LiveS3D"},
                                                  {u"SportsADV"},
                                                  {u"SportsCLV"},
                                                  {u"SportsS3D"},
                                                  {u"Power"}},
                                                 u"Method SetAllSP")
            .method<&ISyRemoteService::GetAllSP>(DISPID_SY_GETALLSP, u"GetAllSP",
                                                 {{u"pMode", tl::out},
                                                  {u"pMusicADV", tl::out},
                                                  {u"pMusicCLV", tl::out},
                                                  {u"pMusicS3D", tl::out},
                                                  {u"pTVADV", tl::out},
                                                  {u"pTVCLV", tl::out},
                                                  {u"pTVS3D", tl::out},
                                                  {u"pCinemaADV", tl::out},
                                                  {u"pCinemaCLV", tl::out},
                                                  {u"pCinemaS3D", tl::out},
                                                  {u"pLiveADV", tl::out},
                                                  {u"pLiveCLV", tl::out},
                                                  {u"pLiveS3D", tl::out},
                                                  {u"pSportsADV", tl::out},
                                                  {u"pSportsCLV", tl::out},
                                                  {u"pSportsS3D", tl::out},
                                                  {u"pPower", tl::out}},
                                                 u"Method GetAllSP")
            .method<&ISyRemoteService::ResetSP>(DISPID_SY_RESETSP, u"ResetSP", {{u"Mode"}},
                                                u"Method ResetSP")
            .method<&ISyRemoteService::SetAllHP>(DISPID_SY_SETALLHP, u"SetAllHP",
                                                 {{u"Mode"},
                                                  {u"MusicADV"},
                                                  {u"MusicCLV"},
                                                  {u"MusicS3D"},
                                                  {u"TVADV"},
                                                  {u"TVCLV"},
                                                  {u"TVS3D"},
                                                  {u"CinemaADV"},
                                                  {u"CinemaCLV"},
                                                  {u"CinemaS3D"},
                                                  {u"LiveADV"},
                                                  {u"LiveCLV"},
                                                  {u"LiveS3D"},
                                                  {u"SportsADV"},
                                                  {u"SportsCLV"},
                                                  {u"SportsS3D"},
                                                  {u"HPType"},
                                                  {u"Power"}},
                                                 u"Method SetAllHP")
            .method<&ISyRemoteService::GetAllHP>(DISPID_SY_GETALLHP, u"GetAllHP",
                                                 {{u"pMode", tl::out},
                                                  {u"pMusicADV", tl::out},
                                                  {u"pMusicCLV", tl::out},
                                                  {u"pMusicS3D", tl::out},
                                                  {u"pTVADV", tl::out},
                                                  {u"pTVCLV", tl::out},
                                                  {u"pTVS3D", tl::out},
                                                  {u"pCinemaADV", tl::out},
                                                  {u"pCinemaCLV", tl::out},
                                                  {u"pCinemaS3D", tl::out},
                                                  {u"pLiveADV", tl::out},
                                                  {u"pLiveCLV", tl::out},
                                                  {u"pLiveS3D", tl::out},
                                                  {u"pSportsADV", tl::out},
                                                  {u"pSportsCLV", tl::out},
                                                  {u"pSportsS3D", tl::out},
                                                  {u"pHPType", tl::out},
                                                  {u"pPower", tl::out}},
                                                 u"Method GetAllHP")
            .method<&ISyRemoteService::ResetHP>(DISPID_SY_RESETHP, u"ResetHP",
                                                {{u"Mode"}, {u"HPType"}}, u"Method ResetHP")
            .method<&ISyRemoteService::SetAllISP>(DISPID_SY_SETALLISP, u"SetAllISP",
                                                  {{u"ISP_Mode"},
                                                   {u"ISP_ProomADV"},
                                                   {u"ISP_ProomVD"},
                                                   {u"ISP_LroomADV"},
                                                   {u"ISP_LroomVD"},
                                                   {u"Power"}},
                                                  u"Method SetAllISP")
            .method<&ISyRemoteService::GetAllISP>(DISPID_SY_GETALLISP, u"GetAllISP",
                                                  {{u"pMode", tl::out},
                                                   {u"pISP_ProomADV", tl::out},
                                                   {u"pISP_ProomVD", tl::out},
                                                   {u"pISP_LroomADV", tl::out},
                                                   {u"pISP_LroomVD", tl::out},
                                                   {u"pPower", tl::out}},
                                                  u"Method GetAllISP")
            .method<&ISyRemoteService::ResetISP>(DISPID_SY_RESETISP, u"ResetISP", {{u"ISP_Mode"}},
                                                 u"Method ResetISP")
            .method<&ISyRemoteService::SetSyDevice>(DISPID_SY_SET_DEVICE, u"SetSyDevice",
                                                    {{u"Val"}}, u"Method SetSy_Device")
            .method<&ISyRemoteService::SetSyMode>(DISPID_SY_SET_MODE, u"SetSyMode",
                                                  {{u"Device"}, {u"Val"}}, u"Method SetSy_Mode")
            .method<&ISyRemoteService::SetSyHPSel>(DISPID_SY_SET_HP_SEL, u"SetSyHPSel", {{u"Val"}},
                                                   u"Method SetSy_HPSel")
            .method<&ISyRemoteService::GetSyLevel>(
                DISPID_SY_GET_LEVEL, u"GetSyLevel",
                {{u"Device"}, {u"Mode"}, {u"Param"}, {u"pLevel", tl::out}}, u"Method GetSyLevel")
            .method<&ISyRemoteService::SetSyLevel>(DISPID_SY_SET_LEVEL, u"SetSyLevel",
                                                   {{u"Device"}, {u"Mode"}, {u"Param"}, {u"Level"}},
                                                   u"Method SetSyLevel")
            .method<&ISyRemoteService::GetSyISPLevel>(DISPID_SY_GET_ISP_LEVEL, u"GetSyISPLevel",
                                                      {{u"Mode"}, {u"Param"}, {u"pLevel", tl::out}},
                                                      u"Method GetSyISPLevel")
            .method<&ISyRemoteService::SetSyISPLevel>(DISPID_SY_SET_ISP_LEVEL, u"SetSyISPLevel",
                                                      {{u"Mode"}, {u"Param"}, {u"Level"}},
                                                      u"Method SetSyISPLevel")
            .method<&ISyRemoteService::SetSyHPType>(DISPID_SY_SET_HP_TYPE, u"SetSyHPType",
                                                    {{u"Val"}}, u"Method SetSy_HPType")
            .method<&ISyRemoteService::SetSyISPMode>(DISPID_SY_SET_ISP_MODE, u"SetSyISPMode",
                                                     {{u"Val"}}, u"Method SetSy_ISPMode")
            .method<&ISyRemoteService::SetSyPower>(DISPID_SY_SET_POWER, u"SetSyPower",
                                                   {{u"Device"}, {u"Val"}}, u"Method SetSy_Power")
            .method<&ISyRemoteService::GetSSOSettingString>(
                DISPID_SY_GETSSOSETTINGSTRING, u"GetSSOSettingString",
                {{u"No"}, {u"SettingString", tl::out}}, u"Method GetSSOSettingString")
            .method<&ISyRemoteService::DeleteSSOSetting>(DISPID_SY_DELETESSOSETTING,
                                                         u"DeleteSSOSetting", {{u"No"}},
                                                         u"Method DeleteSSOSetting")
            .method<&ISyRemoteService::SetAllSSO>(
                DISPID_SY_SETALLSSO, u"SetAllSSO",
                {{u"SettingString"}, {u"B0LFreq"}, {u"B0LGain"},   {u"B0LQ"},      {u"B1LFreq"},
                 {u"B1LGain"},       {u"B1LQ"},    {u"B2LFreq"},   {u"B2LGain"},   {u"B2LQ"},
                 {u"B3LFreq"},       {u"B3LGain"}, {u"B3LQ"},      {u"B4LFreq"},   {u"B4LGain"},
                 {u"B4LQ"},          {u"B5LFreq"}, {u"B5LGain"},   {u"B5LQ"},      {u"B6LFreq"},
                 {u"B6LGain"},       {u"B6LQ"},    {u"B7LFreq"},   {u"B7LGain"},   {u"B7LQ"},
                 {u"B8LFreq"},       {u"B8LGain"}, {u"B8LQ"},      {u"B9LFreq"},   {u"B9LGain"},
                 {u"B9LQ"},          {u"B0RFreq"}, {u"B0RGain"},   {u"B0RQ"},      {u"B1RFreq"},
                 {u"B1RGain"},       {u"B1RQ"},    {u"B2RFreq"},   {u"B2RGain"},   {u"B2RQ"},
                 {u"B3RFreq"},       {u"B3RGain"}, {u"B3RQ"},      {u"B4RFreq"},   {u"B4RGain"},
                 {u"B4RQ"},          {u"B5RFreq"}, {u"B5RGain"},   {u"B5RQ"},      {u"B6RFreq"},
                 {u"B6RGain"},       {u"B6RQ"},    {u"B7RFreq"},   {u"B7RGain"},   {u"B7RQ"},
                 {u"B8RFreq"},       {u"B8RGain"}, {u"B8RQ"},      {u"B9RFreq"},   {u"B9RGain"},
                 {u"B9RQ"},          {u"PreGain"}, {u"PostGainL"}, {u"PostGainR"}, {u"OutDelayL"},
                 {u"OutDelayR"}},
                u"Method SetAllSSO")
            .method<&ISyRemoteService::SetSSOConfig>(DISPID_SY_SETSSO_CONFIG, u"SetSSOConfig",
                                                     {{u"PEQGain"},
                                                      {u"LevTh"},
                                                      {u"ReleaseTime"},
                                                      {u"PreAttackTime"},
                                                      {u"LPF"},
                                                      {u"Delay"},
                                                      {u"PEQLev"},
                                                      {u"DEQLev"}},
                                                     u"Method SetSSOConfig")
            .method<&ISyRemoteService::GetSSOParam>(
                DISPID_SY_GETSSO_PARAM, u"GetSSOParam",
                {{u"pEQGainMin", tl::out},        {u"pEQGainMax", tl::out},
                 {u"pEQFreqLow", tl::out},        {u"pEQFreqHigh", tl::out},
                 {u"pAnalyzeFreqLow", tl::out},   {u"pAnalyzeFreqHigh", tl::out},
                 {u"pReverveCut", tl::out},       {u"pTargetFReqProp00", tl::out},
                 {u"pTargetFReqProp01", tl::out}, {u"pTargetFReqProp02", tl::out},
                 {u"pTargetFReqProp03", tl::out}, {u"pTargetFReqProp04", tl::out},
                 {u"pTargetFReqProp05", tl::out}, {u"pTargetFReqProp06", tl::out},
                 {u"pTargetFReqProp07", tl::out}, {u"pTargetFReqProp08", tl::out},
                 {u"pTargetFReqProp09", tl::out}, {u"pTargetFReqProp10", tl::out},
                 {u"pTargetFReqProp11", tl::out}, {u"pTargetFReqProp12", tl::out},
                 {u"pTargetFReqProp13", tl::out}, {u"pTargetFReqProp14", tl::out},
                 {u"pTargetFReqProp15", tl::out}, {u"pTargetFReqProp16", tl::out},
                 {u"pTargetFReqProp17", tl::out}, {u"pTargetFReqProp18", tl::out},
                 {u"pTargetFReqProp19", tl::out}, {u"pTargetFReqProp20", tl::out},
                 {u"pTargetFReqProp21", tl::out}, {u"pTargetFReqProp22", tl::out},
                 {u"pTargetFReqProp23", tl::out}, {u"pTargetFReqProp24", tl::out},
                 {u"pTargetFReqProp25", tl::out}, {u"pTargetFReqProp26", tl::out},
                 {u"pTargetFReqProp27", tl::out}, {u"pTargetFReqProp28", tl::out},
                 {u"pTargetFReqProp29", tl::out}},
                u"Method GetSSOParam")
            .method<&ISyRemoteService::SetSSOSettingNo>(DISPID_SY_SET_SSOSETTING_NO,
                                                        u"SetSSOSettingNo", {{u"No"}},
                                                        u"Method SetSSOSettingNo")
            .method<&ISyRemoteService::SetSSOPower>(DISPID_SY_SET_SSO_POWER, u"SetSSOPower",
                                                    {{u"Power"}}, u"Method SetSSOPower")
            .method<&ISyRemoteService::GetSyPairedDevice>(
                DISPID_SY_GET_PAIRED_DEVICE, u"GetSyPairedDevice",
                {{u"Pairing", tl::out}, {u"DeviceID", tl::out}}, u"Method GetSyPairedDevice")
            .method<&ISyRemoteService::RequestSyPairing>(
                DISPID_SY_REQUEST_PAIRING, u"RequestSyPairing", {{u"DeviceID"}, {u"DeviceName"}},
                u"Method RequestSyPairing")
            .method<&ISyRemoteService::SetSyPowerInt>(DISPID_SY_POWER_INT, u"SetSyPowerInt",
                                                      {{u"Device"}, {u"Val"}},
                                                      u"Method SetSy_PowerInt")
            .method<&ISyRemoteService::SetSyDeviceInt>(DISPID_SY_DEVICE_INT, u"SetSyDeviceInt",
                                                       {{u"Val"}}, u"Method SetSy_DeviceInt")
            .method<&ISyRemoteService::SetSyModeInt>(DISPID_SY_MODE_INT, u"SetSyModeInt",
                                                     {{u"Device"}, {u"Val"}},
                                                     u"Method SetSy_ModeInt")
            .method<&ISyRemoteService::SetSyHPSelInt>(DISPID_SY_HP_SEL_INT, u"SetSyHPSelInt",
                                                      {{u"Val"}}, u"Method SetSy_HPSelInt")
            .method<&ISyRemoteService::SetSyHPTypeInt>(DISPID_SY_HP_TYPE_INT, u"SetSyHPTypeInt",
                                                       {{u"Val"}}, u"Method SetSy_HPTypeInt")
            .method<&ISyRemoteService::SetSy_SPHPPlugInt>(
                DISPID_SY_SET_SPHP_PLUG_INT, u"SetSy_SPHPPlugInt", {{u"Device"}, {u"Val"}},
                u"Method SetSy_SPHPPlugInt")
            .method<&ISyRemoteService::SetSy_OutputDeviceInt>(DISPID_SY_SET_OUTPUT_DEVICE_INT,
                                                              u"SetSy_OutputDeviceInt", {{u"Val"}},
                                                              u"Method SetSy_OutputDeivceInt")
            .method<&ISyRemoteService::SetSyISPModeInt>(DISPID_SY_ISP_MODE_INT, u"SetSyISPModeInt",
                                                        {{u"Val"}}, u"Method SetSy_ISPModeInt")
            .method<&ISyRemoteService::SetSySoundEffectInt>(
                DISPID_SY_SOUND_EFFECT_INT, u"SetSySoundEffectInt", {{u"Device"}, {u"Val"}},
                u"Method SetSy_SoundEffectInt")
            .method<&ISyRemoteService::SetAllSPInt>(DISPID_SY_SETALLSP_INT, u"SetAllSPInt",
                                                    {{u"Mode"},
                                                     {u"MusicADV"},
                                                     {u"MusicCLV"},
                                                     {u"MusicS3D"},
                                                     {u"TVADV"},
                                                     {u"TVCLV"},
                                                     {u"TVS3D"},
                                                     {u"CinemaADV"},
                                                     {u"CinemaCLV"},
                                                     {u"CinemaS3D"},
                                                     {u"LiveADV"},
                                                     {u"LiveCLV"},
                                                     {u"LiveS3D"},
                                                     {u"SportsADV"},
                                                     {u"SportsCLV"},
                                                     {u"SportsS3D"},
                                                     {u"Power"}},
                                                    u"Method SetAllSPInt")
            .method<&ISyRemoteService::SetAllHPInt>(DISPID_SY_SETALLHP_INT, u"SetAllHPInt",
                                                    {{u"Mode"},
                                                     {u"MusicADV"},
                                                     {u"MusicCLV"},
                                                     {u"MusicS3D"},
                                                     {u"TVADV"},
                                                     {u"TVCLV"},
                                                     {u"TVS3D"},
                                                     {u"CinemaADV"},
                                                     {u"CinemaCLV"},
                                                     {u"CinemaS3D"},
                                                     {u"LiveADV"},
                                                     {u"LiveCLV"},
                                                     {u"LiveS3D"},
                                                     {u"SportsADV"},
                                                     {u"SportsCLV"},
                                                     {u"SportsS3D"},
                                                     {u"HPType"},
                                                     {u"Power"}},
                                                    u"Method SetAllHPInt")
            .method<&ISyRemoteService::SetAllISPInt>(DISPID_SY_SETALLISP_INT, u"SetAllISPInt",
                                                     {{u"ISP_Mode"},
                                                      {u"ISP_ProomADV"},
                                                      {u"ISP_ProomVD"},
                                                      {u"ISP_LroomADV"},
                                                      {u"ISP_LroomVD"},
                                                      {u"Power"}},
                                                     u"Method SetAllISPInt")
            .method<&ISyRemoteService::SetSSOParamInt>(
                DISPID_SY_SET_SSOPARAM_INT, u"SetSSOParamInt",
                {{u"EQGainMin"},        {u"EQGainMax"},        {u"EQFreqLow"},
                 {u"EQFreqHigh"},       {u"AnalyzeFreqLow"},   {u"AnalyzeFreqHigh"},
                 {u"ReverveCut"},       {u"TargetFReqProp00"}, {u"TargetFReqProp01"},
                 {u"TargetFReqProp02"}, {u"TargetFReqProp03"}, {u"TargetFReqProp04"},
                 {u"TargetFReqProp05"}, {u"TargetFReqProp06"}, {u"TargetFReqProp07"},
                 {u"TargetFReqProp08"}, {u"TargetFReqProp09"}, {u"TargetFReqProp10"},
                 {u"TargetFReqProp11"}, {u"TargetFReqProp12"}, {u"TargetFReqProp13"},
                 {u"TargetFReqProp14"}, {u"TargetFReqProp15"}, {u"TargetFReqProp16"},
                 {u"TargetFReqProp17"}, {u"TargetFReqProp18"}, {u"TargetFReqProp19"},
                 {u"TargetFReqProp20"}, {u"TargetFReqProp21"}, {u"TargetFReqProp22"},
                 {u"TargetFReqProp23"}, {u"TargetFReqProp24"}, {u"TargetFReqProp25"},
                 {u"TargetFReqProp26"}, {u"TargetFReqProp27"}, {u"TargetFReqProp28"},
                 {u"TargetFReqProp29"}},
                u"Method SetSSOParamInt")
            .method<&ISyRemoteService::SetSSOSettingCountInt>(DISPID_SY_SET_SSOSETTING_COUNT_INT,
                                                              u"SetSSOSettingCountInt", {{u"No"}},
                                                              u"Method SetSSOSettingCountInt")
            .method<&ISyRemoteService::SetSSOSettingNoInt>(DISPID_SY_SET_SSOSETTING_NO_INT,
                                                           u"SetSSOSettingNoInt", {{u"No"}},
                                                           u"Method SetSSOSettingNoInt")
            .method<&ISyRemoteService::SetSSOSettingStringInt>(
                DISPID_SY_SET_SSOSETTING_STRING_INT, u"SetSSOSettingStringInt",
                {{u"SettingString"}}, u"Method SetSSOSettingStringInt")
            .method<&ISyRemoteService::SetSSOPowerInt>(DISPID_SY_SET_SSO_POWER_INT,
                                                       u"SetSSOPowerInt", {{u"Val"}},
                                                       u"Method SetSSOPowerInt")
            .method<&ISyRemoteService::SetSyModuleVersionInt>(
                DISPID_SY_SET_MODULE_VERSION_INT, u"SetSyModuleVersionInt", {{u"Value"}},
                u"Method SetSyModuleVersionInt")
            .method<&ISyRemoteService::SetVelPlayerVersionInt>(
                DISPID_SY_SET_VELPLAYER_VERSION_INT, u"SetVelPlayerVersionInt", {{u"Value"}},
                u"Method SetVelPlayerVersionInt")
            .method<&ISyRemoteService::SetSyLevelInt>(
                DISPID_SY_SET_LEVEL_INT, u"SetSyLevelInt",
                {{u"Device"}, {u"Mode"}, {u"Param"}, {u"Level"}}, u"Method SetSyLevelInt")
            .method<&ISyRemoteService::SetSyISPLevelInt>(
                DISPID_SY_SET_ISP_LEVEL_INT, u"SetSyISPLevelInt",
                {{u"Mode"}, {u"Param"}, {u"Level"}}, u"Method SetSyISPLevelInt")
            .method<&ISyRemoteService::SetSyPairedDeviceInt>(DISPID_SY_SET_PAIRED_DEVICE_INT,
                                                             u"SetSyPairedDeviceInt", {{u"DevID"}},
                                                             u"Method SetPairedDeviceInt"));
    lib.add(tl::enumeration(u"SY_REMOTE_SERVICE_SCPD_DISPEVENTIDS")
                .constant(u"DISPEVENTID_SY_DEVICE", DISPEVENTID_SY_DEVICE)
                .constant(u"DISPEVENTID_SY_MODE", DISPEVENTID_SY_MODE)
                .constant(u"DISPEVENTID_SY_HP_SEL", DISPEVENTID_SY_HP_SEL)
                .constant(u"DISPEVENTID_SY_ISP_MODE", DISPEVENTID_SY_ISP_MODE)
                .constant(u"DISPEVENTID_SY_LEVEL", DISPEVENTID_SY_LEVEL)
                .constant(u"DISPEVENTID_SY_POWER", DISPEVENTID_SY_POWER)
                .constant(u"DISPEVENTID_SY_HP_TYPE", DISPEVENTID_SY_HP_TYPE)
                .constant(u"DISPEVENTID_SY_ISP_LEVEL", DISPEVENTID_SY_ISP_LEVEL)
                .constant(u"DISPEVENTID_SY_RESETSP", DISPEVENTID_SY_RESETSP)
                .constant(u"DISPEVENTID_SY_RESETHP", DISPEVENTID_SY_RESETHP)
                .constant(u"DISPEVENTID_SY_RESETISP", DISPEVENTID_SY_RESETISP)
                .constant(u"DISPEVENTID_SY_SETALLSSO0", DISPEVENTID_SY_SETALLSSO0)
                .constant(u"DISPEVENTID_SY_SETALLSSO1", DISPEVENTID_SY_SETALLSSO1)
                .constant(u"DISPEVENTID_SY_SETALLSSO2", DISPEVENTID_SY_SETALLSSO2)
                .constant(u"DISPEVENTID_SY_SETALLSSO3", DISPEVENTID_SY_SETALLSSO3)
                .constant(u"DISPEVENTID_SY_SETALLSSO4", DISPEVENTID_SY_SETALLSSO4)
                .constant(u"DISPEVENTID_SY_SETALLSSO5", DISPEVENTID_SY_SETALLSSO5)
                .constant(u"DISPEVENTID_SY_SETALLSSO6", DISPEVENTID_SY_SETALLSSO6)
                .constant(u"DISPEVENTID_SY_SETALLSSO7", DISPEVENTID_SY_SETALLSSO7)
                .constant(u"DISPEVENTID_SY_SETALLSSO8", DISPEVENTID_SY_SETALLSSO8)
                .constant(u"DISPEVENTID_SY_SETALLSSO9", DISPEVENTID_SY_SETALLSSO9)
                .constant(u"DISPEVENTID_SY_SETSSOCONFIG", DISPEVENTID_SY_SETSSOCONFIG)
                .constant(u"DISPEVENTID_SY_DELETE_SSO_SETTING", DISPEVENTID_SY_DELETE_SSO_SETTING)
                .constant(u"DISPEVENTID_SY_GET_SSO_SETTING_STRING",
                          DISPEVENTID_SY_GET_SSO_SETTING_STRING)
                .constant(u"DISPEVENTID_SY_SET_SSO_SETTING_NO", DISPEVENTID_SY_SET_SSO_SETTING_NO)
                .constant(u"DISPEVENTID_SY_SET_SSOPOWER", DISPEVENTID_SY_SET_SSOPOWER)
                .constant(u"DISPEVENTID_SY_REQUEST_PAIRING", DISPEVENTID_SY_REQUEST_PAIRING));
    lib.add(tl::dispinterface(u"_ISyRemoteServiceEvents", DIID__ISyRemoteServiceEvents)
                .event(DISPEVENTID_SY_DEVICE, u"changedSy_Device",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Device", tl::in, VT_UI4}},
                       u"Method ChangedSy_Device")
                .event(DISPEVENTID_SY_MODE, u"changedSy_Mode",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"Devince", tl::in, VT_UI4},
                        {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_Mode")
                .event(DISPEVENTID_SY_HP_SEL, u"changedSy_HP_Sel",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_HP_Sel")
                .event(DISPEVENTID_SY_ISP_MODE, u"changedSy_ISP_Mode",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_ISP_Mode")
                .event(DISPEVENTID_SY_LEVEL, u"changedSy_Level",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"Device", tl::in, VT_UI4},
                        {u"Mode", tl::in, VT_UI4},
                        {u"Param", tl::in, VT_UI4},
                        {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_Level")
                .event(DISPEVENTID_SY_POWER, u"changedSy_Power",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"Device", tl::in, VT_UI4},
                        {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_Power")
                .event(DISPEVENTID_SY_HP_TYPE, u"changedSy_HPType",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_HPType")
                .event(DISPEVENTID_SY_ISP_LEVEL, u"changedSy_ISP_Level",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"ISPMode", tl::in, VT_UI4},
                        {u"Param", tl::in, VT_UI4},
                        {u"Val", tl::in, VT_UI4}},
                       u"Method ChangedSy_ISP_Level")
                .event(DISPEVENTID_SY_RESETSP, u"changedResetSP",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Mode", tl::in, VT_UI4}},
                       u"Method ChangedResetSP")
                .event(DISPEVENTID_SY_RESETHP, u"changedResetHP",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"Mode", tl::in, VT_UI4},
                        {u"Type", tl::in, VT_UI4}},
                       u"Method ChangedResetHP")
                .event(DISPEVENTID_SY_RESETISP, u"changedResetISP",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Mode", tl::in, VT_UI4}},
                       u"Method ChangedResetISP")
                .event(DISPEVENTID_SY_SETALLSSO0, u"changedSetAllSSO0",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B9RGain", tl::in, VT_R4},
                        {u"B9RQ", tl::in, VT_R4},
                        {u"PreGain", tl::in, VT_R4},
                        {u"PostGainL", tl::in, VT_R4},
                        {u"PostGainR", tl::in, VT_R4},
                        {u"OutDelayL", tl::in, VT_R4},
                        {u"OutDelayR", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO0")
                .event(DISPEVENTID_SY_SETALLSSO1, u"changedSetAllSSO1",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B7RFreq", tl::in, VT_R4},
                        {u"B7RGain", tl::in, VT_R4},
                        {u"B7RQ", tl::in, VT_R4},
                        {u"B8RFreq", tl::in, VT_R4},
                        {u"B8RGain", tl::in, VT_R4},
                        {u"B8RQ", tl::in, VT_R4},
                        {u"B9RFreq", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO1")
                .event(DISPEVENTID_SY_SETALLSSO2, u"changedSetAllSSO2",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B4RQ", tl::in, VT_R4},
                        {u"B5RFreq", tl::in, VT_R4},
                        {u"B5RGain", tl::in, VT_R4},
                        {u"B5RQ", tl::in, VT_R4},
                        {u"B6RFreq", tl::in, VT_R4},
                        {u"B6RGain", tl::in, VT_R4},
                        {u"B6RQ", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO2")
                .event(DISPEVENTID_SY_SETALLSSO3, u"changedSetAllSSO3",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B2RGain", tl::in, VT_R4},
                        {u"B2RQ", tl::in, VT_R4},
                        {u"B3RFreq", tl::in, VT_R4},
                        {u"B3RGain", tl::in, VT_R4},
                        {u"B3RQ", tl::in, VT_R4},
                        {u"B4RFreq", tl::in, VT_R4},
                        {u"B4RGain", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO3")
                .event(DISPEVENTID_SY_SETALLSSO4, u"changedSetAllSSO4",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B0RFreq", tl::in, VT_R4},
                        {u"B0RGain", tl::in, VT_R4},
                        {u"B0RQ", tl::in, VT_R4},
                        {u"B1RFreq", tl::in, VT_R4},
                        {u"B1RGain", tl::in, VT_R4},
                        {u"B1RQ", tl::in, VT_R4},
                        {u"B2RFreq", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO4")
                .event(DISPEVENTID_SY_SETALLSSO5, u"changedSetAllSSO5",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B7LQ", tl::in, VT_R4},
                        {u"B8LFreq", tl::in, VT_R4},
                        {u"B8LGain", tl::in, VT_R4},
                        {u"B8LQ", tl::in, VT_R4},
                        {u"B9LFreq", tl::in, VT_R4},
                        {u"B9LGain", tl::in, VT_R4},
                        {u"B9LQ", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO5")
                .event(DISPEVENTID_SY_SETALLSSO6, u"changedSetAllSSO6",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B5LGain", tl::in, VT_R4},
                        {u"B5LQ", tl::in, VT_R4},
                        {u"B6LFreq", tl::in, VT_R4},
                        {u"B6LGain", tl::in, VT_R4},
                        {u"B6LQ", tl::in, VT_R4},
                        {u"B7LFreq", tl::in, VT_R4},
                        {u"B7LGain", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO6")
                .event(DISPEVENTID_SY_SETALLSSO7, u"changedSetAllSSO7",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B3LFreq", tl::in, VT_R4},
                        {u"B3LGain", tl::in, VT_R4},
                        {u"B3LQ", tl::in, VT_R4},
                        {u"B4LFreq", tl::in, VT_R4},
                        {u"B4LGain", tl::in, VT_R4},
                        {u"B4LQ", tl::in, VT_R4},
                        {u"B5LFreq", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO7")
                .event(DISPEVENTID_SY_SETALLSSO8, u"changedSetAllSSO8",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"B0LQ", tl::in, VT_R4},
                        {u"B1LFreq", tl::in, VT_R4},
                        {u"B1LGain", tl::in, VT_R4},
                        {u"B1LQ", tl::in, VT_R4},
                        {u"B2LFreq", tl::in, VT_R4},
                        {u"B2LGain", tl::in, VT_R4},
                        {u"B2LQ", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO8")
                .event(DISPEVENTID_SY_SETALLSSO9, u"changedSetAllSSO9",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"DUMMY1", tl::in, VT_UI4},
                        {u"DUMMY2", tl::in, VT_UI4},
                        {u"DUMMY3", tl::in, VT_UI4},
                        {u"DUMMY4", tl::in, VT_UI4},
                        {u"SettingString", tl::in, VT_BSTR},
                        {u"B0LFreq", tl::in, VT_R4},
                        {u"B0LGain", tl::in, VT_R4}},
                       u"Method ChangedSetAllSSO9")
                .event(DISPEVENTID_SY_SETSSOCONFIG, u"changedSetSSOConfig",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"PEQGain", tl::in, VT_R4},
                        {u"LevTh", tl::in, VT_R4},
                        {u"ReleaseTime", tl::in, VT_R4},
                        {u"PreAttackTime", tl::in, VT_R4},
                        {u"LPF", tl::in, VT_R4},
                        {u"Delay", tl::in, VT_R4},
                        {u"PEQLev", tl::in, VT_R4},
                        {u"DEQLev", tl::in, VT_R4}},
                       u"Method ChangedSetSSOConfig")
                .event(DISPEVENTID_SY_DELETE_SSO_SETTING, u"changedDeleteSSOSetting",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"No", tl::in, VT_UI4}},
                       u"Method ChangedDeleteSSOSetting")
                .event(DISPEVENTID_SY_GET_SSO_SETTING_STRING, u"changedGetSSOSettingString",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"No", tl::in, VT_UI4},
                        {u"SettingString", tl::in | tl::out, VT_BYREF | VT_BSTR}},
                       u"Method ChangedGetSSOSettingString")
                .event(DISPEVENTID_SY_SET_SSO_SETTING_NO, u"changedSetSSOSettingNo",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"No", tl::in, VT_UI4}},
                       u"Method ChangedSetSSOSettingNo")
                .event(DISPEVENTID_SY_SET_SSOPOWER, u"changedSetSSOPower",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Power", tl::in, VT_UI4}},
                       u"Method ChangedSetSSOPower")
                .event(DISPEVENTID_SY_REQUEST_PAIRING, u"changedRequestSyPairing",
                       {{u"pService", tl::in, VT_DISPATCH},
                        {u"DeviceID", tl::in, VT_BSTR},
                        {u"DeviceName", tl::in, VT_BSTR}},
                       u"Method ChangedRequestSyPairing"));
    lib.add(tl::enumeration(u"SSO_CONTROL_SERVICE_SCPD_DISPIDS")
                .constant(u"DISPID_SSO_VERSION", DISPID_SSO_VERSION)
                .constant(u"DISPID_SSO_STATUS", DISPID_SSO_STATUS)
                .constant(u"DISPID_SSO_START_PROC", DISPID_SSO_START_PROC)
                .constant(u"DISPID_SSO_CANCEL_PROC", DISPID_SSO_CANCEL_PROC)
                .constant(u"DISPID_SSO_SET_VERSION_INT", DISPID_SSO_SET_VERSION_INT)
                .constant(u"DISPID_SSO_SET_STATUS_INT", DISPID_SSO_SET_STATUS_INT));
    lib.add(tl::dual(u"ISSOControlService", IID_ISSOControlService)
                .propget<&ISSOControlService::get_SSO_Version>(DISPID_SSO_VERSION, u"SSO_Version",
                                                               {{u"pVal", tl::out | tl::retval}},
                                                               u"Property SSO_Version")
                .propget<&ISSOControlService::get_SSO_Status>(DISPID_SSO_STATUS, u"SSO_Status",
                                                              {{u"pVal", tl::out | tl::retval}},
                                                              u"Property SSO_Status")
                .method<&ISSOControlService::SSO_StartProc>(DISPID_SSO_START_PROC, u"SSO_StartProc",
                                                            {}, u"Method SSO StartProc")
                .method<&ISSOControlService::SSO_CancelProc>(
                    DISPID_SSO_CANCEL_PROC, u"SSO_CancelProc", {}, u"Method SSO CancelProc")
                .method<&ISSOControlService::SSO_SetVersionInt>(DISPID_SSO_SET_VERSION_INT,
                                                                u"SSO_SetVersionInt", {{u"Val"}},
                                                                u"Method SSO SetVersionInt")
                .method<&ISSOControlService::SSO_SetStatusInt>(DISPID_SSO_SET_STATUS_INT,
                                                               u"SSO_SetStatusInt", {{u"Val"}},
                                                               u"Method SSO SetStatusInt"));
    lib.add(tl::enumeration(u"_SSOCTRL_SERVICE_SCPD_DISPEVENTIDS")
                .constant(u"DISPEVENTID_SSOCTRL_START_PROC", DISPEVENTID_SSOCTRL_START_PROC)
                .constant(u"DISPEVENTID_SSOCTRL_CANCEL_PROC", DISPEVENTID_SSOCTRL_CANCEL_PROC));
    lib.add(tl::dispinterface(u"_ISSOControlServiceEvents", DIID__ISSOControlServiceEvents)
                .event(DISPEVENTID_SSOCTRL_START_PROC, u"changedStartProc",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedStartProc")
                .event(DISPEVENTID_SSOCTRL_CANCEL_PROC, u"changedCancelProc",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedCancelProc"));
    lib.add(tl::enumeration(u"PLAY_CONTROL_SERVICE_SCPD_DISPIDS")
                .constant(u"DISPID_PLYCTRL_MUTE", DISPID_PLYCTRL_MUTE)
                .constant(u"DISPID_PLYCTRL_VOLUME", DISPID_PLYCTRL_VOLUME)
                .constant(u"DISPID_PLYCTRL_PLAYER", DISPID_PLYCTRL_PLAYER)
                .constant(u"DISPID_PLYCTRL_PLAY", DISPID_PLYCTRL_PLAY)
                .constant(u"DISPID_PLYCTRL_STOP", DISPID_PLYCTRL_STOP)
                .constant(u"DISPID_PLYCTRL_PAUSE", DISPID_PLYCTRL_PAUSE)
                .constant(u"DISPID_PLYCTRL_NEXT", DISPID_PLYCTRL_NEXT)
                .constant(u"DISPID_PLYCTRL_PREV", DISPID_PLYCTRL_PREV)
                .constant(u"DISPID_PLYCTRL_PLAYERISON", DISPID_PLYCTRL_PLAYERISON)
                .constant(u"DISPID_PLYCTRL_PLAYERISOFF", DISPID_PLYCTRL_PLAYERISOFF)
                .constant(u"DISPID_PLYCTRL_SET_MUTE", DISPID_PLYCTRL_SET_MUTE)
                .constant(u"DISPID_PLYCTRL_SET_VOLUME", DISPID_PLYCTRL_SET_VOLUME)
                .constant(u"DISPID_PLYCTRL_SET_MUTE_INT", DISPID_PLYCTRL_SET_MUTE_INT)
                .constant(u"DISPID_PLYCTRL_SET_VOLUME_INT", DISPID_PLYCTRL_SET_VOLUME_INT)
                .constant(u"DISPID_PLYCTRL_SET_PLAYER_INT", DISPID_PLYCTRL_SET_PLAYER_INT));
    lib.add(
        tl::dual(u"IPlayControlService", IID_IPlayControlService)
            .propget<&IPlayControlService::get_PLYCTRL_Mute>(DISPID_PLYCTRL_MUTE, u"PLYCTRL_Mute",
                                                             {{u"pVal", tl::out | tl::retval}},
                                                             u"Property PLYCTRL_Mute")
            .propput<&IPlayControlService::put_PLYCTRL_Mute>(DISPID_PLYCTRL_MUTE, u"PLYCTRL_Mute",
                                                             {{u""}}, u"Property PLYCTRL_Mute")
            .propget<&IPlayControlService::get_PLYCTRL_Volume>(
                DISPID_PLYCTRL_VOLUME, u"PLYCTRL_Volume", {{u"pVal", tl::out | tl::retval}},
                u"Property PLYCTRL_Volume")
            .propput<&IPlayControlService::put_PLYCTRL_Volume>(
                DISPID_PLYCTRL_VOLUME, u"PLYCTRL_Volume", {{u""}}, u"Property PLYCTRL_Volume")
            .propget<&IPlayControlService::get_PLYCTRL_Player>(
                DISPID_PLYCTRL_PLAYER, u"PLYCTRL_Player", {{u"pVal", tl::out | tl::retval}},
                u"Property PLYCTRL_Player")
            .propput<&IPlayControlService::put_PLYCTRL_Player>(
                DISPID_PLYCTRL_PLAYER, u"PLYCTRL_Player", {{u""}}, u"Property PLYCTRL_Player")
            .method<&IPlayControlService::PLYCTRL_Play>(DISPID_PLYCTRL_PLAY, u"PLYCTRL_Play", {},
                                                        u"Method PLYCTRL Play")
            .method<&IPlayControlService::PLYCTRL_Stop>(DISPID_PLYCTRL_STOP, u"PLYCTRL_Stop", {},
                                                        u"Method PLYCTRL Stop")
            .method<&IPlayControlService::PLYCTRL_Pause>(DISPID_PLYCTRL_PAUSE, u"PLYCTRL_Pause", {},
                                                         u"Method PLYCTRL Pause")
            .method<&IPlayControlService::PLYCTRL_Next>(DISPID_PLYCTRL_NEXT, u"PLYCTRL_Next", {},
                                                        u"Method PLYCTRL Next")
            .method<&IPlayControlService::PLYCTRL_Prev>(DISPID_PLYCTRL_PREV, u"PLYCTRL_Prev", {},
                                                        u"Method PLYCTRL Prev")
            .method<&IPlayControlService::PLYCTRL_PlayerIsOn>(
                DISPID_PLYCTRL_PLAYERISON, u"PLYCTRL_PlayerIsOn", {}, u"Method PLYCTRL PlayerIsOn")
            .method<&IPlayControlService::PLYCTRL_PlayerIsOff>(DISPID_PLYCTRL_PLAYERISOFF,
                                                               u"PLYCTRL_PlayerIsOff", {},
                                                               u"Method PLYCTRL PlayerIsOff")
            .method<&IPlayControlService::PLYCTRL_SetMute>(
                DISPID_PLYCTRL_SET_MUTE, u"PLYCTRL_SetMute", {{u"Val"}}, u"Method PLYCTRL SetMute")
            .method<&IPlayControlService::PLYCTRL_SetVolume>(DISPID_PLYCTRL_SET_VOLUME,
                                                             u"PLYCTRL_SetVolume", {{u"Val"}},
                                                             u"Method PLYCTRL SetVolume")
            .method<&IPlayControlService::PLYCTRL_SetMuteInt>(DISPID_PLYCTRL_SET_MUTE_INT,
                                                              u"PLYCTRL_SetMuteInt", {{u"Val"}},
                                                              u"Method PLYCTRL SetMuteInt")
            .method<&IPlayControlService::PLYCTRL_SetVolumeInt>(DISPID_PLYCTRL_SET_VOLUME_INT,
                                                                u"PLYCTRL_SetVolumeInt", {{u"Val"}},
                                                                u"Method PLYCTRL SetVolumeInt")
            .method<&IPlayControlService::PLYCTRL_SetPlayerInt>(DISPID_PLYCTRL_SET_PLAYER_INT,
                                                                u"PLYCTRL_SetPlayerInt", {{u"Val"}},
                                                                u"Method PLYCTRL SetPlayerInt"));
    lib.add(tl::enumeration(u"_PLYCTRL_SERVICE_SCPD_DISPEVENTIDS")
                .constant(u"DISPEVENTID_PLYCTRL_MUTE", DISPEVENTID_PLYCTRL_MUTE)
                .constant(u"DISPEVENTID_PLYCTRL_VOLUME", DISPEVENTID_PLYCTRL_VOLUME)
                .constant(u"DISPEVENTID_PLYCTRL_PLAY", DISPEVENTID_PLYCTRL_PLAY)
                .constant(u"DISPEVENTID_PLYCTRL_STOP", DISPEVENTID_PLYCTRL_STOP)
                .constant(u"DISPEVENTID_PLYCTRL_PAUSE", DISPEVENTID_PLYCTRL_PAUSE)
                .constant(u"DISPEVENTID_PLYCTRL_NEXT", DISPEVENTID_PLYCTRL_NEXT)
                .constant(u"DISPEVENTID_PLYCTRL_PREV", DISPEVENTID_PLYCTRL_PREV)
                .constant(u"DISPEVENTID_PLYCTRL_PLAYERISON", DISPEVENTID_PLYCTRL_PLAYERISON)
                .constant(u"DISPEVENTID_PLYCTRL_PLAYERISOFF", DISPEVENTID_PLYCTRL_PLAYERISOFF));
    lib.add(tl::dispinterface(u"_IPlayControlServiceEvents", DIID__IPlayControlServiceEvents)
                .event(DISPEVENTID_PLYCTRL_MUTE, u"changedSetMute",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Mute", tl::in, VT_UI4}},
                       u"Method ChangedSetMute")
                .event(DISPEVENTID_PLYCTRL_VOLUME, u"changedSetVolume",
                       {{u"pService", tl::in, VT_DISPATCH}, {u"Volume", tl::in, VT_UI4}},
                       u"Method ChangedSetVolume")
                .event(DISPEVENTID_PLYCTRL_PLAY, u"changedPlay",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedPlay")
                .event(DISPEVENTID_PLYCTRL_STOP, u"changedStop",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedStop")
                .event(DISPEVENTID_PLYCTRL_PAUSE, u"changedPause",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedPause")
                .event(DISPEVENTID_PLYCTRL_NEXT, u"changedNext",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedNext")
                .event(DISPEVENTID_PLYCTRL_PREV, u"changedPrev",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedPrev")
                .event(DISPEVENTID_PLYCTRL_PLAYERISON, u"changedPlayerIsOn",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedPlayerIsOn")
                .event(DISPEVENTID_PLYCTRL_PLAYERISOFF, u"changedPlayerIsOff",
                       {{u"pService", tl::in, VT_DISPATCH}}, u"Method ChangedPlayerIsOff"));
    lib.add(
        tl::coclass(u"SyRemoteConf", CLSID_SyRemoteConf,
                    u"UPNP Device for Soundry Remote Configuration")
            .implements(IID_ISyRemoteService, IMPLTYPEFLAG_FDEFAULT)
            .implements(DIID__ISyRemoteServiceEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
            .implements(IID_ISSOControlService)
            .implements(DIID__ISSOControlServiceEvents, IMPLTYPEFLAG_FSOURCE)
            .implements(IID_IPlayControlService)
            .implements(DIID__IPlayControlServiceEvents, IMPLTYPEFLAG_FSOURCE));
    return lib;
}

}  // namespace

const tl::Library& sy_remote_library() {
    static const tl::Library library = make_library();
    return library;
}
