// The type library SyRemoteLib: the five dual service interfaces with every member, their event
// dispinterfaces, the enumerations of their dispatch identifiers and the coclass, in the
// library's order.
//
// Event parameters are declared as the services send them: changedMsyCDS_Browse's BrowseFlag
// is a text, changedSetSSOConfig's PEQLev and DEQLev are single-precision values, and
// changedGetSSOSettingString's SettingString is an out text. The driver's sinks coerce every
// argument to these declarations.
#include "library.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "remote/msy_synet.h"

namespace tl = soundry::com::typelib;

namespace {

using Params = std::vector<tl::Param>;
using Names = std::vector<std::u16string>;

// Makes one parameter per name, in the order given, all with the same flags. No VARTYPE is set
// here: these lists go to interface members, whose C++ signature reaches the builder as a member
// pointer in SY_METHOD. Events have no such member and use typed instead. The names must follow
// the signature in number and order, so change both together.
Params with_flags(const Names& names, USHORT flags) {
    Params params;
    for (const std::u16string& name : names) params.push_back({name, flags});
    return params;
}
Params inputs(const Names& names) { return with_flags(names, tl::in); }
// For results that a method writes through pointers. They carry out without retval, which is kept
// for the one result of a property get; GetAllSP returns seventeen values this way.
Params outputs(const Names& names) { return with_flags(names, tl::out); }
// Puts parameter lists one after another, for methods that mix directions. The fold over the comma
// operator inserts the parts from left to right, so the caller's order becomes the signature's
// order: GetSyLevel joins the inputs Device, Mode and Param with the output pLevel and gets four
// parameters with pLevel last, and MsyCDS_Browse gets six inputs and then four outputs.
template <class... Parts>
Params join(const Parts&... parts) {
    Params all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}
// A property get's one parameter, and a put's unnamed one.
Params retval() { return {{u"pVal", tl::out | tl::retval}}; }
Params put_value() { return {{u""}}; }

// The mode, the fifteen levels by mode (Music, TV, Cinema, Live, Sports) and parameter (ADV,
// CLV, S3D), then `tail`; `prefix` before the mode and each level.
Names levels_block(const std::u16string& prefix, const Names& tail) {
    // Serves SetAllSP, GetAllSP, SetAllHP, GetAllHP, SetAllSPInt and SetAllHPInt, so that these
    // six list the levels in one order. There are sixteen names before the tail: SetAllSP with a
    // tail of Power comes to seventeen, SetAllHP with HPType and Power to eighteen. A change here
    // changes all six and must go with their C++ signatures.
    Names names = {prefix + u"Mode"};
    // The mode is the outer loop and the parameter the inner one, so a level stands at 1 + 3 *
    // mode + parameter, counted from zero. CinemaCLV is 1 + 3 * 2 + 1 = 8, after Mode, three Music
    // levels, three TV levels and CinemaADV.
    for (const char16_t* mode : {u"Music", u"TV", u"Cinema", u"Live", u"Sports"})
        for (const char16_t* parameter : {u"ADV", u"CLV", u"S3D"})
            names.push_back(prefix + mode + parameter);
    // The tail is taken as it stands, without the prefix. That is why GetAllHP passes p as the
    // prefix and still spells out pHPType and pPower.
    names.insert(names.end(), tail.begin(), tail.end());
    return names;
}
// SetAllSSO: the setting's text, the ten left bands and the ten right bands (frequency, gain
// and Q each), the gains and the delays.
Names sso_setting_block() {
    // Sixty-six names in all: SettingString at place 0, sixty band values at 1 to 60, and five
    // gains and delays at 61 to 65. The ten changedSetAllSSO events declare the same values in the
    // same sequence, but written out by hand, so a name changed or moved here has to be changed
    // there too.
    Names names = {u"SettingString"};
    // Side is the outermost loop, then band, then part: B0LFreq, B0LGain, B0LQ, B1LFreq and so on
    // up to B9LQ, and only then B0RFreq. A band value stands at 1 + 30 * side + 3 * band + part;
    // B4RQ is 1 + 30 + 12 + 2 = 45. The u16string around the first letter is needed, since adding
    // a character to a bare literal would move a pointer and not join text.
    for (const char16_t* side : {u"L", u"R"})
        for (char16_t band = u'0'; band <= u'9'; ++band)
            for (const char16_t* part : {u"Freq", u"Gain", u"Q"})
                names.push_back(std::u16string(u"B") + band + side + part);
    for (const char16_t* name :
         {u"PreGain", u"PostGainL", u"PostGainR", u"OutDelayL", u"OutDelayR"})
        names.push_back(name);
    return names;
}
// The sound-preset measurement parameters, each after `prefix`.
Names sso_parameters(const std::u16string& prefix) {
    // Thirty-seven names: seven single ones at places 0 to 6, then thirty numbered ones from place
    // 7 on. GetSSOParam calls this with p and SetSSOParamInt with no prefix, so the getter and the
    // setter list the values in the same order.
    Names names;
    for (const char16_t* name : {u"EQGainMin", u"EQGainMax", u"EQFreqLow", u"EQFreqHigh",
                                 u"AnalyzeFreqLow", u"AnalyzeFreqHigh", u"ReverveCut"})
        names.push_back(prefix + name);
    for (int i = 0; i < 30; ++i) {
        // Two digits for each number, so the names have one length: i = 7 gives 07 and i = 29
        // gives 29. The closing zero is needed because the array is appended as a C string. The
        // scheme holds up to i = 99; from 100 on the first character would no longer be a decimal
        // digit.
        const char16_t digits[] = {static_cast<char16_t>(u'0' + i / 10),
                                   static_cast<char16_t>(u'0' + i % 10), 0};
        names.push_back(prefix + u"TargetFReqProp" + digits);
    }
    return names;
}

// Event parameters: the service pointer, then the parts.
Params typed(VARTYPE vt, const Names& names) {
    // Event parameters carry their VARTYPE here, since a dispinterface has no C++ method to take
    // types from. One call covers a run of parameters of one type. An event that mixes types
    // passes several runs in order, as changedMsyCDS_Browse does with three texts, two VT_I4
    // numbers and two more texts.
    Params params;
    for (const std::u16string& name : names) params.push_back({name, tl::in, vt});
    return params;
}
// A text that the sink fills in. VT_BYREF | VT_BSTR passes the address of a BSTR, so the handler
// can store a new text where the sender reads it; a parameter made by typed goes one way only.
// changedGetSSOSettingString is the one event that uses this: it sends No and offers SettingString
// for the answer.
Params out_text(const char16_t* name) { return {{name, tl::in | tl::out, VT_BYREF | VT_BSTR}}; }
// The parts keep their order behind pService: changedSy_Level lists Device, Mode, Param and Val
// and so gets five parameters. An empty list is valid and leaves the service pointer alone, as for
// changedPlay. The pointer is a VT_DISPATCH and not a certain interface, so one declaration fits
// the events of all five services.
Params event_params(std::initializer_list<Params> parts) {
    Params all = typed(VT_DISPATCH, {u"pService"});
    for (const Params& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
// "Method " and the event's name with its first letter in upper case.
std::u16string event_help(std::u16string name) {
    // The name is taken by value, so only the copy is changed. The sum holds for the letters a to
    // z alone: c gives c - a + A = C, and changedPlay becomes Method ChangedPlay. The event names
    // here all begin with changed, so they meet this; a new one has to begin with a lower-case
    // letter too.
    name[0] = static_cast<char16_t>(name[0] - u'a' + u'A');
    return u"Method " + name;
}

// Lets an enumeration and its constants be written as one expression inside lib.add. The calls in
// make_library leave out tl:: and so reach this function, not the one it calls. The constants keep
// the order of the list.
tl::Type enumeration(const char16_t* name, std::initializer_list<tl::Constant> constants) {
    tl::Type type = tl::enumeration(name);
    type.constants = constants;
    return type;
}

}  // namespace

// Makes one constant whose text and value come from the same word, so that the name in the library
// cannot differ from the identifier it stands for. #name gives the word as a plain literal, and
// the u literal before it makes the joined literal char16_t. The macros below build their texts in
// the same way.
#define SY_CONSTANT(name)   \
    tl::Constant {          \
        u"" #name, name, {} \
    }
// Adds a property get to the builder expression it follows. The expansion starts with a dot and
// has no semicolon, so these macros only work in a chain, after tl::dual for members and after
// tl::dispinterface for events. The member pointer is get_ plus the name, so an entry with no such
// method in the C++ interface does not compile.
#define SY_GET_HELP(itf, name, id, help) .propget<&itf::get_##name>(id, u"" #name, retval(), help)
// The help text is made from the name, as in Property Sy_Device. A property declared with this
// alone can only be read by a client; its value changes through a separate method where there is
// one, such as MsyCDS_SetSystemUpdateIDInt for MsyCDS_SystemUpdateID.
#define SY_GET(itf, name, id) SY_GET_HELP(itf, name, id, u"Property " #name)
// A property that can be read and written is two functions, a get and a put, which share one
// identifier and one help text. Automation tells them apart by the kind of call, not by the
// identifier. The C++ interface must have both get_ and put_ for the name.
#define SY_PROPERTY_HELP(itf, name, id, help) \
    SY_GET_HELP(itf, name, id, help).propput<&itf::put_##name>(id, u"" #name, put_value(), help)
// For help texts that repeat the name. Sy_HP_Sel and Sy_ISP_Mode use the form above, as their
// texts read Sy_HPSel and Sy_ISPMode.
#define SY_PROPERTY(itf, name, id) SY_PROPERTY_HELP(itf, name, id, u"Property " #name)
// Adds a method, tied to the C++ interface through its member pointer. The parameter list is one
// macro argument, so its commas must stand inside parentheses, as they do within inputs(...) or
// join(...): the preprocessor does not treat braces as grouping, and a bare braced list of two
// names would be split in two. An empty {} has no comma and passes.
#define SY_METHOD_HELP(itf, name, id, params, help) .method<&itf::name>(id, u"" #name, params, help)
// For methods whose help text repeats the name. Where the two differ, the entry uses
// SY_METHOD_HELP, as SetSyDevice does for Method SetSy_Device.
#define SY_METHOD(itf, name, id, params) SY_METHOD_HELP(itf, name, id, params, u"Method " #name)
// Adds an event. It takes no interface, since an event has no C++ member to point to, and so the
// compiler cannot check its parameters: they have to agree by hand with what the service sends, in
// number, order and type.
#define SY_EVENT(name, id, params) .event(id, u"" #name, params, event_help(u"" #name))

namespace {

// Fills the library service by service: content directory, AV transport, remote, SSO control and
// play control. Each service adds four types in the same sequence: the enumeration of its member
// identifiers, the dual interface, the enumeration of its event identifiers and the event
// dispinterface. With the coclass at the end that is 5 * 4 + 1 = 21 types. This order differs from
// the device order of the services in kCreators and does not depend on it.
tl::Library make_library() {
    tl::Library lib(LIBID_SyRemoteLib, 1, 0, 0x409, u"SyRemoteLib",
                    u"UPnP Device for Soundry Remote Configurration Library");
    // Comes before the types are added, because the dual interfaces and dispinterfaces rest on
    // IDispatch, which stdole2 describes.
    lib.import_stdole2();
    // clang-format off
    lib.add(enumeration(u"MSY_CONTENT_DIRECTORY_SCPD_DISPIDS", {
        SY_CONSTANT(DISPID_MSYCDS_SYSTEM_UPDATE_ID), SY_CONSTANT(DISPID_MSYCDS_CURRENT_SORT_CRITERIA),
        SY_CONSTANT(DISPID_MSYCDS_BROWSE), SY_CONSTANT(DISPID_MSYCDS_BROWSE_RSP_INT),
        SY_CONSTANT(DISPID_MSYCDS_SET_SYSTEM_UPDATE_ID_INT),
        SY_CONSTANT(DISPID_MSYCDS_SET_CURRENT_SORT_CRITERIA_INT)
    }));
    // MsyCDS_Browse has no identity among its ten parameters, as the service makes one itself. The
    // driver gets it as RequestIdentity in the event and passes it back as the first argument of
    // MsyCDS_BrowseRspInt, which is how an answer finds its request. The parameter names are those
    // of the C++ declaration, NuberReturned included.
    lib.add(tl::dual(u"IMsyContentDirectoryService", IID_IMsyContentDirectoryService)
                SY_GET(IMsyContentDirectoryService, MsyCDS_SystemUpdateID, DISPID_MSYCDS_SYSTEM_UPDATE_ID)
                SY_GET(IMsyContentDirectoryService, MsyCDS_CurrentSortCriteria, DISPID_MSYCDS_CURRENT_SORT_CRITERIA)
                SY_METHOD(IMsyContentDirectoryService, MsyCDS_Browse, DISPID_MSYCDS_BROWSE,
                    join(inputs({u"ObjectID", u"BrowseFlag", u"Filter", u"StartingIndex", u"RequestedCount",
                                 u"SortCriteria"}),
                         outputs({u"Result", u"pNumberReturned", u"pTotalMatches", u"pUpdateID"})))
                SY_METHOD(IMsyContentDirectoryService, MsyCDS_BrowseRspInt, DISPID_MSYCDS_BROWSE_RSP_INT,
                    inputs({u"RequestIdentity", u"Result", u"NuberReturned", u"TotalMatches", u"UpdateID"}))
                SY_METHOD(IMsyContentDirectoryService, MsyCDS_SetSystemUpdateIDInt, DISPID_MSYCDS_SET_SYSTEM_UPDATE_ID_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyContentDirectoryService, MsyCDS_SetCurrentSortCriteriaInt, DISPID_MSYCDS_SET_CURRENT_SORT_CRITERIA_INT,
                    inputs({u"Val"})));
    // Event identifiers have an enumeration of their own. DISPID_MSYCDS_BROWSE is the method that
    // a control point calls, DISPEVENTID_MSYCDS_BROWSE the event that the call sets off; the
    // service raises with the second, so the two must not be mixed up.
    lib.add(enumeration(u"MSY_CONTENT_DIRECTORY_SCPD_DISPEVENTIDS", {
        SY_CONSTANT(DISPEVENTID_MSYCDS_BROWSE)
    }));
    // Eight parameters: pService and then the seven that Fire_changedMsyCDS_Browse passes, in the
    // same order. StartingIndex and RequestedCount are VT_I4 because they are signed LONG values
    // in the service, while the numbers in the other services' events are VT_UI4 or VT_R4.
    lib.add(tl::dispinterface(u"_IMsyContentDirectoryServiceEvents", DIID__IMsyContentDirectoryServiceEvents)
                SY_EVENT(changedMsyCDS_Browse, DISPEVENTID_MSYCDS_BROWSE,
                    event_params({
                        typed(VT_BSTR, {u"ObjectID", u"BrowseFlag", u"Filter"}), typed(VT_I4, {u"StartingIndex",
                        u"RequestedCount"}), typed(VT_BSTR, {u"SortCriteria", u"RequestIdentity"})})));
    // Twenty-one identifiers in three runs of seven: the state variables, the requests from a
    // control point, and the Int methods that write the state variables. The third run follows the
    // order of the first, so each variable has its writer: DISPID_MSYAVT_CURRENT_TRACK and
    // DISPID_MSYAVT_SET_CURRENT_TRACK_INT are both fifth in their run.
    lib.add(enumeration(u"MSY_AV_TRANSPORT_SCPD_DISPIDS", {
        SY_CONSTANT(DISPID_MSYAVT_TRANSPORT_STATE), SY_CONSTANT(DISPID_MSYAVT_TRANSPORT_STATUS),
        SY_CONSTANT(DISPID_MSYAVT_CURRENT_PLAY_MODE), SY_CONSTANT(DISPID_MSYAVT_CURRENT_TRACK_DURATION),
        SY_CONSTANT(DISPID_MSYAVT_CURRENT_TRACK), SY_CONSTANT(DISPID_MSYAVT_CURRENT_TRACK_URI),
        SY_CONSTANT(DISPID_MSYAVT_ABSOLUTE_TIME_POSITION), SY_CONSTANT(DISPID_MSYAVT_SET_AV_TRANSPORT_URI),
        SY_CONSTANT(DISPID_MSYAVT_SET_PLAY_MODE), SY_CONSTANT(DISPID_MSYAVT_STOP), SY_CONSTANT(DISPID_MSYAVT_PLAY),
        SY_CONSTANT(DISPID_MSYAVT_PAUSE), SY_CONSTANT(DISPID_MSYAVT_NEXT), SY_CONSTANT(DISPID_MSYAVT_PREVIOUS),
        SY_CONSTANT(DISPID_MSYAVT_SET_TRANSPORT_STATE_INT), SY_CONSTANT(DISPID_MSYAVT_SET_TRANSPORT_STATUS_INT),
        SY_CONSTANT(DISPID_MSYAVT_SET_CURRENT_PLAY_MODE_INT),
        SY_CONSTANT(DISPID_MSYAVT_SET_CURRENT_TRACK_DURATION_INT), SY_CONSTANT(DISPID_MSYAVT_SET_CURRENT_TRACK_INT),
        SY_CONSTANT(DISPID_MSYAVT_SET_CURRENT_TRACK_URI_INT),
        SY_CONSTANT(DISPID_MSYAVT_SET_ABSOLUTE_TIME_POSITION_INT)
    }));
    // A client can only read the state variables; they are written through the seven Int methods.
    // Reading and writing do not always use the same types: TransportState is written as a ULONG
    // and read as a BSTR, and CurrentTrackDuration is written as Hour, Min and Sec and read as one
    // text. InstanceID comes first in each of the seven requests.
    lib.add(tl::dual(u"IMsyAVTransportService", IID_IMsyAVTransportService)
                SY_GET(IMsyAVTransportService, MsyAVT_TransportState, DISPID_MSYAVT_TRANSPORT_STATE)
                SY_GET(IMsyAVTransportService, MsyAVT_TransportStatus, DISPID_MSYAVT_TRANSPORT_STATUS)
                SY_GET(IMsyAVTransportService, MsyAVT_CurrentPlayMode, DISPID_MSYAVT_CURRENT_PLAY_MODE)
                SY_GET(IMsyAVTransportService, MsyAVT_CurrentTrackDuration, DISPID_MSYAVT_CURRENT_TRACK_DURATION)
                SY_GET(IMsyAVTransportService, MsyAVT_CurrentTrack, DISPID_MSYAVT_CURRENT_TRACK)
                SY_GET(IMsyAVTransportService, MsyAVT_CurrentTrackURI, DISPID_MSYAVT_CURRENT_TRACK_URI)
                SY_GET(IMsyAVTransportService, MsyAVT_AbsoluteTimePosition, DISPID_MSYAVT_ABSOLUTE_TIME_POSITION)
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetAVTransportURI, DISPID_MSYAVT_SET_AV_TRANSPORT_URI,
                    inputs({u"InstanceID", u"CurrentURI", u"CurrentURIMetaData"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetPlayMode, DISPID_MSYAVT_SET_PLAY_MODE,
                    inputs({u"InstanceID", u"PlayMode"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_Stop, DISPID_MSYAVT_STOP, inputs({u"InstanceID"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_Play, DISPID_MSYAVT_PLAY, inputs({u"InstanceID", u"Speed"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_Pause, DISPID_MSYAVT_PAUSE, inputs({u"InstanceID"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_Next, DISPID_MSYAVT_NEXT, inputs({u"InstanceID"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_Previous, DISPID_MSYAVT_PREVIOUS, inputs({u"InstanceID"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetTransportStateInt, DISPID_MSYAVT_SET_TRANSPORT_STATE_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetTransportStatusInt, DISPID_MSYAVT_SET_TRANSPORT_STATUS_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetCurrentPlayModeInt, DISPID_MSYAVT_SET_CURRENT_PLAY_MODE_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetCurrentTrackDurationInt, DISPID_MSYAVT_SET_CURRENT_TRACK_DURATION_INT,
                    inputs({u"Hour", u"Min", u"Sec"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetCurrentTrackInt, DISPID_MSYAVT_SET_CURRENT_TRACK_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetCurrentTrackURIInt, DISPID_MSYAVT_SET_CURRENT_TRACK_URI_INT,
                    inputs({u"Val"}))
                SY_METHOD(IMsyAVTransportService, MsyAVT_SetAbsoluteTimePositionInt, DISPID_MSYAVT_SET_ABSOLUTE_TIME_POSITION_INT,
                    inputs({u"Hour", u"Min", u"Sec"})));
    // One event for each of the seven requests and none for the Int methods: what a control point
    // asks for goes out to the driver, and what the driver writes back does not return to it this
    // way.
    lib.add(enumeration(u"MSY_AV_TRANSPORT_SCPD_DISPEVENTIDS", {
        SY_CONSTANT(DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI), SY_CONSTANT(DISPEVENTID_MSYAVT_SET_PLAY_MODE),
        SY_CONSTANT(DISPEVENTID_MSYAVT_STOP), SY_CONSTANT(DISPEVENTID_MSYAVT_PLAY),
        SY_CONSTANT(DISPEVENTID_MSYAVT_PAUSE), SY_CONSTANT(DISPEVENTID_MSYAVT_NEXT),
        SY_CONSTANT(DISPEVENTID_MSYAVT_PREVIOUS)
    }));
    // PlayMode and Speed are VT_UI4 here although MsyAVT_SetPlayMode and MsyAVT_Play take them as
    // texts: the event carries a code, as the ULONG parameters of the service's Fire_ methods
    // show. The URI and its metadata remain texts. With VT_BSTR declared for a code, the sink
    // would coerce the number to a text.
    lib.add(tl::dispinterface(u"_IMsyAVTransportServiceEvents", DIID__IMsyAVTransportServiceEvents)
                SY_EVENT(changedMsyAVT_SetAVTransportURI, DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI,
                    event_params({
                        typed(VT_UI4, {u"InstanceID"}), typed(VT_BSTR, {u"CurrentURI", u"CurrentURIMetaData"})}))
                SY_EVENT(changedMsyAVT_SetPlayMode, DISPEVENTID_MSYAVT_SET_PLAY_MODE,
                    event_params({typed(VT_UI4, {u"InstanceID", u"PlayMode"})}))
                SY_EVENT(changedMsyAVT_Stop, DISPEVENTID_MSYAVT_STOP, event_params({typed(VT_UI4, {u"InstanceID"})}))
                SY_EVENT(changedMsyAVT_Play, DISPEVENTID_MSYAVT_PLAY,
                    event_params({typed(VT_UI4, {u"InstanceID", u"Speed"})}))
                SY_EVENT(changedMsyAVT_Pause, DISPEVENTID_MSYAVT_PAUSE,
                    event_params({typed(VT_UI4, {u"InstanceID"})}))
                SY_EVENT(changedMsyAVT_Next, DISPEVENTID_MSYAVT_NEXT, event_params({typed(VT_UI4, {u"InstanceID"})}))
                SY_EVENT(changedMsyAVT_Previous, DISPEVENTID_MSYAVT_PREVIOUS,
                    event_params({typed(VT_UI4, {u"InstanceID"})})));
    // The state variables come first, then the commands, then the identifiers that end in _INT.
    // The level identifiers name each combination: five modes by three parameters, once for SP and
    // once for HP, make thirty, in the same mode and parameter order as levels_block. ISP has four
    // of its own, Proom and Lroom by ADV and VD.
    lib.add(enumeration(u"SY_REMOTE_SERVICE_SCPD_DISPIDS", {
        SY_CONSTANT(DISPID_SY_DEVICE), SY_CONSTANT(DISPID_SY_SP_MODE), SY_CONSTANT(DISPID_SY_HP_MODE),
        SY_CONSTANT(DISPID_SY_HP_SEL), SY_CONSTANT(DISPID_SY_ISP_MODE), SY_CONSTANT(DISPID_SY_SP_MUSIC_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_SP_MUSIC_LEVEL_CLV), SY_CONSTANT(DISPID_SY_SP_MUSIC_LEVEL_S3D),
        SY_CONSTANT(DISPID_SY_SP_TV_LEVEL_ADV), SY_CONSTANT(DISPID_SY_SP_TV_LEVEL_CLV),
        SY_CONSTANT(DISPID_SY_SP_TV_LEVEL_S3D), SY_CONSTANT(DISPID_SY_SP_CINEMA_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_SP_CINEMA_LEVEL_CLV), SY_CONSTANT(DISPID_SY_SP_CINEMA_LEVEL_S3D),
        SY_CONSTANT(DISPID_SY_SP_LIVE_LEVEL_ADV), SY_CONSTANT(DISPID_SY_SP_LIVE_LEVEL_CLV),
        SY_CONSTANT(DISPID_SY_SP_LIVE_LEVEL_S3D), SY_CONSTANT(DISPID_SY_SP_SPORTS_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_SP_SPORTS_LEVEL_CLV), SY_CONSTANT(DISPID_SY_SP_SPORTS_LEVEL_S3D),
        SY_CONSTANT(DISPID_SY_HP_MUSIC_LEVEL_ADV), SY_CONSTANT(DISPID_SY_HP_MUSIC_LEVEL_CLV),
        SY_CONSTANT(DISPID_SY_HP_MUSIC_LEVEL_S3D), SY_CONSTANT(DISPID_SY_HP_TV_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_HP_TV_LEVEL_CLV), SY_CONSTANT(DISPID_SY_HP_TV_LEVEL_S3D),
        SY_CONSTANT(DISPID_SY_HP_CINEMA_LEVEL_ADV), SY_CONSTANT(DISPID_SY_HP_CINEMA_LEVEL_CLV),
        SY_CONSTANT(DISPID_SY_HP_CINEMA_LEVEL_S3D), SY_CONSTANT(DISPID_SY_HP_LIVE_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_HP_LIVE_LEVEL_CLV), SY_CONSTANT(DISPID_SY_HP_LIVE_LEVEL_S3D),
        SY_CONSTANT(DISPID_SY_HP_SPORTS_LEVEL_ADV), SY_CONSTANT(DISPID_SY_HP_SPORTS_LEVEL_CLV),
        SY_CONSTANT(DISPID_SY_HP_SPORTS_LEVEL_S3D), SY_CONSTANT(DISPID_SY_SP_POWER), SY_CONSTANT(DISPID_SY_HP_POWER),
        SY_CONSTANT(DISPID_SY_HP_TYPE), SY_CONSTANT(DISPID_SY_SP_PLUG), SY_CONSTANT(DISPID_SY_HP_PLUG),
        SY_CONSTANT(DISPID_SY_OUTPUT_DEVICE), SY_CONSTANT(DISPID_SY_SP_SOUND_EFFECT),
        SY_CONSTANT(DISPID_SY_HP_SOUND_EFFECT), SY_CONSTANT(DISPID_SY_ISP_PROOM_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_ISP_PROOM_LEVEL_VD), SY_CONSTANT(DISPID_SY_ISP_LROOM_LEVEL_ADV),
        SY_CONSTANT(DISPID_SY_ISP_LROOM_LEVEL_VD), SY_CONSTANT(DISPID_SY_SSO_SETTING_COUNT),
        SY_CONSTANT(DISPID_SY_SSO_SETTING_NO), SY_CONSTANT(DISPID_SY_SSO_SETTING_STRING),
        SY_CONSTANT(DISPID_SY_SSO_POWER), SY_CONSTANT(DISPID_SY_MODULE_VERSION),
        SY_CONSTANT(DISPID_SY_VELPLAYER_VERSION), SY_CONSTANT(DISPID_SY_PAIRED_DEVICE),
        SY_CONSTANT(DISPID_SY_PAIRING), SY_CONSTANT(DISPID_SY_ULONG_DUMMY), SY_CONSTANT(DISPID_SY_FLOAT_DUMMY),
        SY_CONSTANT(DISPID_SY_SETALLSP), SY_CONSTANT(DISPID_SY_GETALLSP), SY_CONSTANT(DISPID_SY_RESETSP),
        SY_CONSTANT(DISPID_SY_SETALLHP), SY_CONSTANT(DISPID_SY_GETALLHP), SY_CONSTANT(DISPID_SY_RESETHP),
        SY_CONSTANT(DISPID_SY_SETALLISP), SY_CONSTANT(DISPID_SY_GETALLISP), SY_CONSTANT(DISPID_SY_RESETISP),
        SY_CONSTANT(DISPID_SY_SET_DEVICE), SY_CONSTANT(DISPID_SY_SET_MODE), SY_CONSTANT(DISPID_SY_SET_HP_SEL),
        SY_CONSTANT(DISPID_SY_GET_LEVEL), SY_CONSTANT(DISPID_SY_SET_LEVEL), SY_CONSTANT(DISPID_SY_GET_ISP_LEVEL),
        SY_CONSTANT(DISPID_SY_SET_ISP_LEVEL), SY_CONSTANT(DISPID_SY_SET_HP_TYPE),
        SY_CONSTANT(DISPID_SY_SET_ISP_MODE), SY_CONSTANT(DISPID_SY_SET_POWER),
        SY_CONSTANT(DISPID_SY_GETSSOSETTINGSTRING), SY_CONSTANT(DISPID_SY_DELETESSOSETTING),
        SY_CONSTANT(DISPID_SY_SETALLSSO), SY_CONSTANT(DISPID_SY_SETSSO_CONFIG), SY_CONSTANT(DISPID_SY_GETSSO_PARAM),
        SY_CONSTANT(DISPID_SY_SET_SSOSETTING_NO), SY_CONSTANT(DISPID_SY_SET_SSO_POWER),
        SY_CONSTANT(DISPID_SY_GET_MODULE_VERSION), SY_CONSTANT(DISPID_SY_GET_PAIRED_DEVICE),
        SY_CONSTANT(DISPID_SY_REQUEST_PAIRING), SY_CONSTANT(DISPID_SY_POWER_INT), SY_CONSTANT(DISPID_SY_DEVICE_INT),
        SY_CONSTANT(DISPID_SY_MODE_INT), SY_CONSTANT(DISPID_SY_HP_SEL_INT), SY_CONSTANT(DISPID_SY_HP_TYPE_INT),
        SY_CONSTANT(DISPID_SY_SET_SPHP_PLUG_INT), SY_CONSTANT(DISPID_SY_SET_OUTPUT_DEVICE_INT),
        SY_CONSTANT(DISPID_SY_ISP_MODE_INT), SY_CONSTANT(DISPID_SY_SOUND_EFFECT_INT),
        SY_CONSTANT(DISPID_SY_SETALLSP_INT), SY_CONSTANT(DISPID_SY_SETALLHP_INT),
        SY_CONSTANT(DISPID_SY_SETALLISP_INT), SY_CONSTANT(DISPID_SY_SET_SSOPARAM_INT),
        SY_CONSTANT(DISPID_SY_SET_SSOSETTING_COUNT_INT), SY_CONSTANT(DISPID_SY_SET_SSOSETTING_NO_INT),
        SY_CONSTANT(DISPID_SY_SET_SSOSETTING_STRING_INT), SY_CONSTANT(DISPID_SY_SET_SSO_POWER_INT),
        SY_CONSTANT(DISPID_SY_SET_MODULE_VERSION_INT), SY_CONSTANT(DISPID_SY_SET_VELPLAYER_VERSION_INT),
        SY_CONSTANT(DISPID_SY_SET_LEVEL_INT), SY_CONSTANT(DISPID_SY_SET_ISP_LEVEL_INT),
        SY_CONSTANT(DISPID_SY_SET_PAIRED_DEVICE_INT)
    }));
    // The thirty SP and HP levels are declared in three ways: as single properties, through
    // GetSyLevel and SetSyLevel with Device, Mode and Param, and as whole blocks in SetAllSP,
    // GetAllSP, SetAllHP and GetAllHP. The longest parameter lists come from levels_block,
    // sso_setting_block and sso_parameters, which keeps a getter and its setter in step. Many
    // commands have a twin ending in Int with the same parameters, such as SetSyLevel and
    // SetSyLevelInt, so a change to one list may call for the same change in the other.
    lib.add(tl::dual(u"ISyRemoteService", IID_ISyRemoteService)
                SY_GET(ISyRemoteService, Sy_Device, DISPID_SY_DEVICE)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Mode, DISPID_SY_SP_MODE)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Mode, DISPID_SY_HP_MODE)
                SY_PROPERTY_HELP(ISyRemoteService, Sy_HP_Sel, DISPID_SY_HP_SEL, u"Property Sy_HPSel")
                SY_PROPERTY_HELP(ISyRemoteService, Sy_ISP_Mode, DISPID_SY_ISP_MODE, u"Property Sy_ISPMode")
                SY_PROPERTY(ISyRemoteService, Sy_SP_Music_Level_ADV, DISPID_SY_SP_MUSIC_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Music_Level_CLV, DISPID_SY_SP_MUSIC_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Music_Level_S3D, DISPID_SY_SP_MUSIC_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_SP_TV_Level_ADV, DISPID_SY_SP_TV_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_TV_Level_CLV, DISPID_SY_SP_TV_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_TV_Level_S3D, DISPID_SY_SP_TV_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Cinema_Level_ADV, DISPID_SY_SP_CINEMA_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Cinema_Level_CLV, DISPID_SY_SP_CINEMA_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Cinema_Level_S3D, DISPID_SY_SP_CINEMA_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Live_Level_ADV, DISPID_SY_SP_LIVE_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Live_Level_CLV, DISPID_SY_SP_LIVE_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Live_Level_S3D, DISPID_SY_SP_LIVE_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Sports_Level_ADV, DISPID_SY_SP_SPORTS_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Sports_Level_CLV, DISPID_SY_SP_SPORTS_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Sports_Level_S3D, DISPID_SY_SP_SPORTS_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Music_Level_ADV, DISPID_SY_HP_MUSIC_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Music_Level_CLV, DISPID_SY_HP_MUSIC_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Music_Level_S3D, DISPID_SY_HP_MUSIC_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_HP_TV_Level_ADV, DISPID_SY_HP_TV_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_TV_Level_CLV, DISPID_SY_HP_TV_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_TV_Level_S3D, DISPID_SY_HP_TV_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Cinema_Level_ADV, DISPID_SY_HP_CINEMA_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Cinema_Level_CLV, DISPID_SY_HP_CINEMA_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Cinema_Level_S3D, DISPID_SY_HP_CINEMA_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Live_Level_ADV, DISPID_SY_HP_LIVE_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Live_Level_CLV, DISPID_SY_HP_LIVE_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Live_Level_S3D, DISPID_SY_HP_LIVE_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Sports_Level_ADV, DISPID_SY_HP_SPORTS_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Sports_Level_CLV, DISPID_SY_HP_SPORTS_LEVEL_CLV)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Sports_Level_S3D, DISPID_SY_HP_SPORTS_LEVEL_S3D)
                SY_PROPERTY(ISyRemoteService, Sy_SP_Power, DISPID_SY_SP_POWER)
                SY_PROPERTY(ISyRemoteService, Sy_HP_Power, DISPID_SY_HP_POWER)
                SY_PROPERTY(ISyRemoteService, Sy_HPType, DISPID_SY_HP_TYPE)
                SY_GET(ISyRemoteService, Sy_SPPlug, DISPID_SY_SP_PLUG)
                SY_GET(ISyRemoteService, Sy_HPPlug, DISPID_SY_HP_PLUG)
                SY_GET(ISyRemoteService, Sy_OutputDevice, DISPID_SY_OUTPUT_DEVICE)
                SY_PROPERTY(ISyRemoteService, Sy_SP_SoundEffect, DISPID_SY_SP_SOUND_EFFECT)
                SY_PROPERTY(ISyRemoteService, Sy_HP_SoundEffect, DISPID_SY_HP_SOUND_EFFECT)
                SY_PROPERTY(ISyRemoteService, Sy_ISP_Proom_Level_ADV, DISPID_SY_ISP_PROOM_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_ISP_Proom_Level_VD, DISPID_SY_ISP_PROOM_LEVEL_VD)
                SY_PROPERTY(ISyRemoteService, Sy_ISP_Lroom_Level_ADV, DISPID_SY_ISP_LROOM_LEVEL_ADV)
                SY_PROPERTY(ISyRemoteService, Sy_ISP_Lroom_Level_VD, DISPID_SY_ISP_LROOM_LEVEL_VD)
                SY_GET(ISyRemoteService, Sy_SSO_Setting_Count, DISPID_SY_SSO_SETTING_COUNT)
                SY_GET(ISyRemoteService, Sy_SSO_Setting_No, DISPID_SY_SSO_SETTING_NO)
                SY_GET(ISyRemoteService, Sy_SSO_Setting_String, DISPID_SY_SSO_SETTING_STRING)
                SY_PROPERTY(ISyRemoteService, Sy_SSO_Power, DISPID_SY_SSO_POWER)
                SY_GET(ISyRemoteService, Sy_Module_Version, DISPID_SY_MODULE_VERSION)
                SY_GET(ISyRemoteService, VelPlayer_Version, DISPID_SY_VELPLAYER_VERSION)
                SY_GET(ISyRemoteService, Sy_PairedDevice, DISPID_SY_PAIRED_DEVICE)
                SY_GET(ISyRemoteService, Sy_Pairing, DISPID_SY_PAIRING)
                SY_GET(ISyRemoteService, Sy_Ulong_Dummy, DISPID_SY_ULONG_DUMMY)
                SY_GET(ISyRemoteService, Sy_Float_Dummy, DISPID_SY_FLOAT_DUMMY)
                SY_METHOD(ISyRemoteService, SetAllSP, DISPID_SY_SETALLSP, inputs(levels_block(u"", {u"Power"})))
                SY_METHOD(ISyRemoteService, GetAllSP, DISPID_SY_GETALLSP, outputs(levels_block(u"p", {u"pPower"})))
                SY_METHOD(ISyRemoteService, ResetSP, DISPID_SY_RESETSP, inputs({u"Mode"}))
                SY_METHOD(ISyRemoteService, SetAllHP, DISPID_SY_SETALLHP,
                    inputs(levels_block(u"", {u"HPType", u"Power"})))
                SY_METHOD(ISyRemoteService, GetAllHP, DISPID_SY_GETALLHP,
                    outputs(levels_block(u"p", {u"pHPType", u"pPower"})))
                SY_METHOD(ISyRemoteService, ResetHP, DISPID_SY_RESETHP, inputs({u"Mode", u"HPType"}))
                SY_METHOD(ISyRemoteService, SetAllISP, DISPID_SY_SETALLISP,
                    inputs({u"ISP_Mode", u"ISP_ProomADV", u"ISP_ProomVD", u"ISP_LroomADV", u"ISP_LroomVD", u"Power"}))
                SY_METHOD(ISyRemoteService, GetAllISP, DISPID_SY_GETALLISP,
                    outputs({
                        u"pMode", u"pISP_ProomADV", u"pISP_ProomVD", u"pISP_LroomADV", u"pISP_LroomVD", u"pPower"}))
                SY_METHOD(ISyRemoteService, ResetISP, DISPID_SY_RESETISP, inputs({u"ISP_Mode"}))
                SY_METHOD_HELP(ISyRemoteService, SetSyDevice, DISPID_SY_SET_DEVICE,
                    inputs({u"Val"}), u"Method SetSy_Device")
                SY_METHOD_HELP(ISyRemoteService, SetSyMode, DISPID_SY_SET_MODE,
                    inputs({u"Device", u"Val"}), u"Method SetSy_Mode")
                SY_METHOD_HELP(ISyRemoteService, SetSyHPSel, DISPID_SY_SET_HP_SEL,
                    inputs({u"Val"}), u"Method SetSy_HPSel")
                SY_METHOD(ISyRemoteService, GetSyLevel, DISPID_SY_GET_LEVEL,
                    join(inputs({u"Device", u"Mode", u"Param"}), outputs({u"pLevel"})))
                SY_METHOD(ISyRemoteService, SetSyLevel, DISPID_SY_SET_LEVEL,
                    inputs({u"Device", u"Mode", u"Param", u"Level"}))
                SY_METHOD(ISyRemoteService, GetSyISPLevel, DISPID_SY_GET_ISP_LEVEL,
                    join(inputs({u"Mode", u"Param"}), outputs({u"pLevel"})))
                SY_METHOD(ISyRemoteService, SetSyISPLevel, DISPID_SY_SET_ISP_LEVEL,
                    inputs({u"Mode", u"Param", u"Level"}))
                SY_METHOD_HELP(ISyRemoteService, SetSyHPType, DISPID_SY_SET_HP_TYPE,
                    inputs({u"Val"}), u"Method SetSy_HPType")
                SY_METHOD_HELP(ISyRemoteService, SetSyISPMode, DISPID_SY_SET_ISP_MODE,
                    inputs({u"Val"}), u"Method SetSy_ISPMode")
                SY_METHOD_HELP(ISyRemoteService, SetSyPower, DISPID_SY_SET_POWER,
                    inputs({u"Device", u"Val"}), u"Method SetSy_Power")
                SY_METHOD(ISyRemoteService, GetSSOSettingString, DISPID_SY_GETSSOSETTINGSTRING,
                    join(inputs({u"No"}), outputs({u"SettingString"})))
                SY_METHOD(ISyRemoteService, DeleteSSOSetting, DISPID_SY_DELETESSOSETTING, inputs({u"No"}))
                SY_METHOD(ISyRemoteService, SetAllSSO, DISPID_SY_SETALLSSO, inputs(sso_setting_block()))
                SY_METHOD(ISyRemoteService, SetSSOConfig, DISPID_SY_SETSSO_CONFIG,
                    inputs({
                        u"PEQGain", u"LevTh", u"ReleaseTime", u"PreAttackTime", u"LPF", u"Delay", u"PEQLev",
                        u"DEQLev"}))
                SY_METHOD(ISyRemoteService, GetSSOParam, DISPID_SY_GETSSO_PARAM, outputs(sso_parameters(u"p")))
                SY_METHOD(ISyRemoteService, SetSSOSettingNo, DISPID_SY_SET_SSOSETTING_NO, inputs({u"No"}))
                SY_METHOD(ISyRemoteService, SetSSOPower, DISPID_SY_SET_SSO_POWER, inputs({u"Power"}))
                SY_METHOD(ISyRemoteService, GetSyPairedDevice, DISPID_SY_GET_PAIRED_DEVICE,
                    outputs({u"Pairing", u"DeviceID"}))
                SY_METHOD(ISyRemoteService, RequestSyPairing, DISPID_SY_REQUEST_PAIRING,
                    inputs({u"DeviceID", u"DeviceName"}))
                SY_METHOD_HELP(ISyRemoteService, SetSyPowerInt, DISPID_SY_POWER_INT,
                    inputs({u"Device", u"Val"}), u"Method SetSy_PowerInt")
                SY_METHOD_HELP(ISyRemoteService, SetSyDeviceInt, DISPID_SY_DEVICE_INT,
                    inputs({u"Val"}), u"Method SetSy_DeviceInt")
                SY_METHOD_HELP(ISyRemoteService, SetSyModeInt, DISPID_SY_MODE_INT,
                    inputs({u"Device", u"Val"}), u"Method SetSy_ModeInt")
                SY_METHOD_HELP(ISyRemoteService, SetSyHPSelInt, DISPID_SY_HP_SEL_INT,
                    inputs({u"Val"}), u"Method SetSy_HPSelInt")
                SY_METHOD_HELP(ISyRemoteService, SetSyHPTypeInt, DISPID_SY_HP_TYPE_INT,
                    inputs({u"Val"}), u"Method SetSy_HPTypeInt")
                SY_METHOD(ISyRemoteService, SetSy_SPHPPlugInt, DISPID_SY_SET_SPHP_PLUG_INT,
                    inputs({u"Device", u"Val"}))
                SY_METHOD_HELP(ISyRemoteService, SetSy_OutputDeviceInt, DISPID_SY_SET_OUTPUT_DEVICE_INT,
                    inputs({u"Val"}), u"Method SetSy_OutputDeivceInt")
                SY_METHOD_HELP(ISyRemoteService, SetSyISPModeInt, DISPID_SY_ISP_MODE_INT,
                    inputs({u"Val"}), u"Method SetSy_ISPModeInt")
                SY_METHOD_HELP(ISyRemoteService, SetSySoundEffectInt, DISPID_SY_SOUND_EFFECT_INT,
                    inputs({u"Device", u"Val"}), u"Method SetSy_SoundEffectInt")
                SY_METHOD(ISyRemoteService, SetAllSPInt, DISPID_SY_SETALLSP_INT,
                    inputs(levels_block(u"", {u"Power"})))
                SY_METHOD(ISyRemoteService, SetAllHPInt, DISPID_SY_SETALLHP_INT,
                    inputs(levels_block(u"", {u"HPType", u"Power"})))
                SY_METHOD(ISyRemoteService, SetAllISPInt, DISPID_SY_SETALLISP_INT,
                    inputs({u"ISP_Mode", u"ISP_ProomADV", u"ISP_ProomVD", u"ISP_LroomADV", u"ISP_LroomVD", u"Power"}))
                SY_METHOD(ISyRemoteService, SetSSOParamInt, DISPID_SY_SET_SSOPARAM_INT, inputs(sso_parameters(u"")))
                SY_METHOD(ISyRemoteService, SetSSOSettingCountInt, DISPID_SY_SET_SSOSETTING_COUNT_INT,
                    inputs({u"No"}))
                SY_METHOD(ISyRemoteService, SetSSOSettingNoInt, DISPID_SY_SET_SSOSETTING_NO_INT, inputs({u"No"}))
                SY_METHOD(ISyRemoteService, SetSSOSettingStringInt, DISPID_SY_SET_SSOSETTING_STRING_INT,
                    inputs({u"SettingString"}))
                SY_METHOD(ISyRemoteService, SetSSOPowerInt, DISPID_SY_SET_SSO_POWER_INT, inputs({u"Val"}))
                SY_METHOD(ISyRemoteService, SetSyModuleVersionInt, DISPID_SY_SET_MODULE_VERSION_INT,
                    inputs({u"Value"}))
                SY_METHOD(ISyRemoteService, SetVelPlayerVersionInt, DISPID_SY_SET_VELPLAYER_VERSION_INT,
                    inputs({u"Value"}))
                SY_METHOD(ISyRemoteService, SetSyLevelInt, DISPID_SY_SET_LEVEL_INT,
                    inputs({u"Device", u"Mode", u"Param", u"Level"}))
                SY_METHOD(ISyRemoteService, SetSyISPLevelInt, DISPID_SY_SET_ISP_LEVEL_INT,
                    inputs({u"Mode", u"Param", u"Level"}))
                SY_METHOD_HELP(ISyRemoteService, SetSyPairedDeviceInt, DISPID_SY_SET_PAIRED_DEVICE_INT,
                    inputs({u"DevID"}), u"Method SetPairedDeviceInt"));
    // SetAllSSO has ten event identifiers, 0 to 9, because its values are declared over ten
    // events. The levels need only two, DISPEVENTID_SY_LEVEL and DISPEVENTID_SY_ISP_LEVEL, since
    // those events say in their parameters which level is meant.
    lib.add(enumeration(u"SY_REMOTE_SERVICE_SCPD_DISPEVENTIDS", {
        SY_CONSTANT(DISPEVENTID_SY_DEVICE), SY_CONSTANT(DISPEVENTID_SY_MODE), SY_CONSTANT(DISPEVENTID_SY_HP_SEL),
        SY_CONSTANT(DISPEVENTID_SY_ISP_MODE), SY_CONSTANT(DISPEVENTID_SY_LEVEL), SY_CONSTANT(DISPEVENTID_SY_POWER),
        SY_CONSTANT(DISPEVENTID_SY_HP_TYPE), SY_CONSTANT(DISPEVENTID_SY_ISP_LEVEL),
        SY_CONSTANT(DISPEVENTID_SY_RESETSP), SY_CONSTANT(DISPEVENTID_SY_RESETHP),
        SY_CONSTANT(DISPEVENTID_SY_RESETISP), SY_CONSTANT(DISPEVENTID_SY_SETALLSSO0),
        SY_CONSTANT(DISPEVENTID_SY_SETALLSSO1), SY_CONSTANT(DISPEVENTID_SY_SETALLSSO2),
        SY_CONSTANT(DISPEVENTID_SY_SETALLSSO3), SY_CONSTANT(DISPEVENTID_SY_SETALLSSO4),
        SY_CONSTANT(DISPEVENTID_SY_SETALLSSO5), SY_CONSTANT(DISPEVENTID_SY_SETALLSSO6),
        SY_CONSTANT(DISPEVENTID_SY_SETALLSSO7), SY_CONSTANT(DISPEVENTID_SY_SETALLSSO8),
        SY_CONSTANT(DISPEVENTID_SY_SETALLSSO9), SY_CONSTANT(DISPEVENTID_SY_SETSSOCONFIG),
        SY_CONSTANT(DISPEVENTID_SY_DELETE_SSO_SETTING), SY_CONSTANT(DISPEVENTID_SY_GET_SSO_SETTING_STRING),
        SY_CONSTANT(DISPEVENTID_SY_SET_SSO_SETTING_NO), SY_CONSTANT(DISPEVENTID_SY_SET_SSOPOWER),
        SY_CONSTANT(DISPEVENTID_SY_REQUEST_PAIRING)
    }));
    // The sixty-six SetAllSSO values and four DUMMY fillers make seventy, seven for each of ten
    // events. The numbering runs backwards: changedSetAllSSO9 starts the sequence and
    // changedSetAllSSO0 ends it. The value at place p of sso_setting_block is in event 9 - (p + 4)
    // / 7, at place (p + 4) % 7 after pService. B4RQ at place 45 gives 49, so event 9 - 7 = 2 and
    // place 0, the first value of changedSetAllSSO2. A value added or moved shifts those after it
    // across the events.
    lib.add(tl::dispinterface(u"_ISyRemoteServiceEvents", DIID__ISyRemoteServiceEvents)
                SY_EVENT(changedSy_Device, DISPEVENTID_SY_DEVICE, event_params({typed(VT_UI4, {u"Device"})}))
                SY_EVENT(changedSy_Mode, DISPEVENTID_SY_MODE, event_params({typed(VT_UI4, {u"Devince", u"Val"})}))
                SY_EVENT(changedSy_HP_Sel, DISPEVENTID_SY_HP_SEL, event_params({typed(VT_UI4, {u"Val"})}))
                SY_EVENT(changedSy_ISP_Mode, DISPEVENTID_SY_ISP_MODE, event_params({typed(VT_UI4, {u"Val"})}))
                SY_EVENT(changedSy_Level, DISPEVENTID_SY_LEVEL,
                    event_params({typed(VT_UI4, {u"Device", u"Mode", u"Param", u"Val"})}))
                SY_EVENT(changedSy_Power, DISPEVENTID_SY_POWER, event_params({typed(VT_UI4, {u"Device", u"Val"})}))
                SY_EVENT(changedSy_HPType, DISPEVENTID_SY_HP_TYPE, event_params({typed(VT_UI4, {u"Val"})}))
                SY_EVENT(changedSy_ISP_Level, DISPEVENTID_SY_ISP_LEVEL,
                    event_params({typed(VT_UI4, {u"ISPMode", u"Param", u"Val"})}))
                SY_EVENT(changedResetSP, DISPEVENTID_SY_RESETSP, event_params({typed(VT_UI4, {u"Mode"})}))
                SY_EVENT(changedResetHP, DISPEVENTID_SY_RESETHP, event_params({typed(VT_UI4, {u"Mode", u"Type"})}))
                SY_EVENT(changedResetISP, DISPEVENTID_SY_RESETISP, event_params({typed(VT_UI4, {u"Mode"})}))
                SY_EVENT(changedSetAllSSO0, DISPEVENTID_SY_SETALLSSO0,
                    event_params({
                        typed(VT_R4, {u"B9RGain", u"B9RQ", u"PreGain", u"PostGainL", u"PostGainR", u"OutDelayL",
                        u"OutDelayR"})}))
                SY_EVENT(changedSetAllSSO1, DISPEVENTID_SY_SETALLSSO1,
                    event_params({
                        typed(VT_R4, {u"B7RFreq", u"B7RGain", u"B7RQ", u"B8RFreq", u"B8RGain", u"B8RQ",
                        u"B9RFreq"})}))
                SY_EVENT(changedSetAllSSO2, DISPEVENTID_SY_SETALLSSO2,
                    event_params({
                        typed(VT_R4, {u"B4RQ", u"B5RFreq", u"B5RGain", u"B5RQ", u"B6RFreq", u"B6RGain", u"B6RQ"})}))
                SY_EVENT(changedSetAllSSO3, DISPEVENTID_SY_SETALLSSO3,
                    event_params({
                        typed(VT_R4, {u"B2RGain", u"B2RQ", u"B3RFreq", u"B3RGain", u"B3RQ", u"B4RFreq",
                        u"B4RGain"})}))
                SY_EVENT(changedSetAllSSO4, DISPEVENTID_SY_SETALLSSO4,
                    event_params({
                        typed(VT_R4, {u"B0RFreq", u"B0RGain", u"B0RQ", u"B1RFreq", u"B1RGain", u"B1RQ",
                        u"B2RFreq"})}))
                SY_EVENT(changedSetAllSSO5, DISPEVENTID_SY_SETALLSSO5,
                    event_params({
                        typed(VT_R4, {u"B7LQ", u"B8LFreq", u"B8LGain", u"B8LQ", u"B9LFreq", u"B9LGain", u"B9LQ"})}))
                SY_EVENT(changedSetAllSSO6, DISPEVENTID_SY_SETALLSSO6,
                    event_params({
                        typed(VT_R4, {u"B5LGain", u"B5LQ", u"B6LFreq", u"B6LGain", u"B6LQ", u"B7LFreq",
                        u"B7LGain"})}))
                SY_EVENT(changedSetAllSSO7, DISPEVENTID_SY_SETALLSSO7,
                    event_params({
                        typed(VT_R4, {u"B3LFreq", u"B3LGain", u"B3LQ", u"B4LFreq", u"B4LGain", u"B4LQ",
                        u"B5LFreq"})}))
                SY_EVENT(changedSetAllSSO8, DISPEVENTID_SY_SETALLSSO8,
                    event_params({
                        typed(VT_R4, {u"B0LQ", u"B1LFreq", u"B1LGain", u"B1LQ", u"B2LFreq", u"B2LGain", u"B2LQ"})}))
                SY_EVENT(changedSetAllSSO9, DISPEVENTID_SY_SETALLSSO9,
                    event_params({
                        typed(VT_UI4, {u"DUMMY1", u"DUMMY2", u"DUMMY3", u"DUMMY4"}), typed(VT_BSTR,
                        {u"SettingString"}), typed(VT_R4, {u"B0LFreq", u"B0LGain"})}))
                SY_EVENT(changedSetSSOConfig, DISPEVENTID_SY_SETSSOCONFIG,
                    event_params({
                        typed(VT_R4, {u"PEQGain", u"LevTh", u"ReleaseTime", u"PreAttackTime", u"LPF", u"Delay",
                        u"PEQLev", u"DEQLev"})}))
                SY_EVENT(changedDeleteSSOSetting, DISPEVENTID_SY_DELETE_SSO_SETTING,
                    event_params({typed(VT_UI4, {u"No"})}))
                SY_EVENT(changedGetSSOSettingString, DISPEVENTID_SY_GET_SSO_SETTING_STRING,
                    event_params({typed(VT_UI4, {u"No"}), out_text(u"SettingString")}))
                SY_EVENT(changedSetSSOSettingNo, DISPEVENTID_SY_SET_SSO_SETTING_NO,
                    event_params({typed(VT_UI4, {u"No"})}))
                SY_EVENT(changedSetSSOPower, DISPEVENTID_SY_SET_SSOPOWER, event_params({typed(VT_UI4, {u"Power"})}))
                SY_EVENT(changedRequestSyPairing, DISPEVENTID_SY_REQUEST_PAIRING,
                    event_params({typed(VT_BSTR, {u"DeviceID", u"DeviceName"})})));
    // Six identifiers: the two state variables, the start and cancel commands, and two Int methods
    // whose names pair with the variables.
    lib.add(enumeration(u"SSO_CONTROL_SERVICE_SCPD_DISPIDS", {
        SY_CONSTANT(DISPID_SSO_VERSION), SY_CONSTANT(DISPID_SSO_STATUS), SY_CONSTANT(DISPID_SSO_START_PROC),
        SY_CONSTANT(DISPID_SSO_CANCEL_PROC), SY_CONSTANT(DISPID_SSO_SET_VERSION_INT),
        SY_CONSTANT(DISPID_SSO_SET_STATUS_INT)
    }));
    // Start and cancel take nothing, so {} stands for an empty parameter list. The help texts are
    // given by hand, as they put a space after SSO where the method name has an underscore:
    // SSO_StartProc is described as Method SSO StartProc.
    lib.add(tl::dual(u"ISSOControlService", IID_ISSOControlService)
                SY_GET(ISSOControlService, SSO_Version, DISPID_SSO_VERSION)
                SY_GET(ISSOControlService, SSO_Status, DISPID_SSO_STATUS)
                SY_METHOD_HELP(ISSOControlService, SSO_StartProc, DISPID_SSO_START_PROC, {}, u"Method SSO StartProc")
                SY_METHOD_HELP(ISSOControlService, SSO_CancelProc, DISPID_SSO_CANCEL_PROC,
                    {}, u"Method SSO CancelProc")
                SY_METHOD_HELP(ISSOControlService, SSO_SetVersionInt, DISPID_SSO_SET_VERSION_INT,
                    inputs({u"Val"}), u"Method SSO SetVersionInt")
                SY_METHOD_HELP(ISSOControlService, SSO_SetStatusInt, DISPID_SSO_SET_STATUS_INT,
                    inputs({u"Val"}), u"Method SSO SetStatusInt"));
    // This name begins with an underscore, as does that of the play control's event enumeration,
    // while the other three do not. The names go into the library as written here.
    lib.add(enumeration(u"_SSOCTRL_SERVICE_SCPD_DISPEVENTIDS", {
        SY_CONSTANT(DISPEVENTID_SSOCTRL_START_PROC), SY_CONSTANT(DISPEVENTID_SSOCTRL_CANCEL_PROC)
    }));
    // Both events carry pService and nothing else, since event_params adds it to an empty list
    // too. A sink tells start from cancel by the identifier alone.
    lib.add(tl::dispinterface(u"_ISSOControlServiceEvents", DIID__ISSOControlServiceEvents)
                SY_EVENT(changedStartProc, DISPEVENTID_SSOCTRL_START_PROC, event_params({}))
                SY_EVENT(changedCancelProc, DISPEVENTID_SSOCTRL_CANCEL_PROC, event_params({})));
    // Fifteen identifiers: three state variables, seven commands without a value, two methods that
    // set mute and volume, and three Int methods. Their order is that of the entries in
    // IPlayControlService below.
    lib.add(enumeration(u"PLAY_CONTROL_SERVICE_SCPD_DISPIDS", {
        SY_CONSTANT(DISPID_PLYCTRL_MUTE), SY_CONSTANT(DISPID_PLYCTRL_VOLUME), SY_CONSTANT(DISPID_PLYCTRL_PLAYER),
        SY_CONSTANT(DISPID_PLYCTRL_PLAY), SY_CONSTANT(DISPID_PLYCTRL_STOP), SY_CONSTANT(DISPID_PLYCTRL_PAUSE),
        SY_CONSTANT(DISPID_PLYCTRL_NEXT), SY_CONSTANT(DISPID_PLYCTRL_PREV), SY_CONSTANT(DISPID_PLYCTRL_PLAYERISON),
        SY_CONSTANT(DISPID_PLYCTRL_PLAYERISOFF), SY_CONSTANT(DISPID_PLYCTRL_SET_MUTE),
        SY_CONSTANT(DISPID_PLYCTRL_SET_VOLUME), SY_CONSTANT(DISPID_PLYCTRL_SET_MUTE_INT),
        SY_CONSTANT(DISPID_PLYCTRL_SET_VOLUME_INT), SY_CONSTANT(DISPID_PLYCTRL_SET_PLAYER_INT)
    }));
    // Unlike the state variables of the content directory and AV transport services, these three
    // have a put: each SY_PROPERTY gives two functions. The fifteen entries thus become 3 * 2 + 12
    // = 18 functions, all of which the C++ interface must declare. Mute and volume each have two
    // more methods that take a value, such as PLYCTRL_SetMute and PLYCTRL_SetMuteInt; the player
    // has only PLYCTRL_SetPlayerInt beside its put.
    lib.add(tl::dual(u"IPlayControlService", IID_IPlayControlService)
                SY_PROPERTY(IPlayControlService, PLYCTRL_Mute, DISPID_PLYCTRL_MUTE)
                SY_PROPERTY(IPlayControlService, PLYCTRL_Volume, DISPID_PLYCTRL_VOLUME)
                SY_PROPERTY(IPlayControlService, PLYCTRL_Player, DISPID_PLYCTRL_PLAYER)
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_Play, DISPID_PLYCTRL_PLAY, {}, u"Method PLYCTRL Play")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_Stop, DISPID_PLYCTRL_STOP, {}, u"Method PLYCTRL Stop")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_Pause, DISPID_PLYCTRL_PAUSE, {}, u"Method PLYCTRL Pause")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_Next, DISPID_PLYCTRL_NEXT, {}, u"Method PLYCTRL Next")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_Prev, DISPID_PLYCTRL_PREV, {}, u"Method PLYCTRL Prev")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_PlayerIsOn, DISPID_PLYCTRL_PLAYERISON,
                    {}, u"Method PLYCTRL PlayerIsOn")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_PlayerIsOff, DISPID_PLYCTRL_PLAYERISOFF,
                    {}, u"Method PLYCTRL PlayerIsOff")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_SetMute, DISPID_PLYCTRL_SET_MUTE,
                    inputs({u"Val"}), u"Method PLYCTRL SetMute")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_SetVolume, DISPID_PLYCTRL_SET_VOLUME,
                    inputs({u"Val"}), u"Method PLYCTRL SetVolume")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_SetMuteInt, DISPID_PLYCTRL_SET_MUTE_INT,
                    inputs({u"Val"}), u"Method PLYCTRL SetMuteInt")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_SetVolumeInt, DISPID_PLYCTRL_SET_VOLUME_INT,
                    inputs({u"Val"}), u"Method PLYCTRL SetVolumeInt")
                SY_METHOD_HELP(IPlayControlService, PLYCTRL_SetPlayerInt, DISPID_PLYCTRL_SET_PLAYER_INT,
                    inputs({u"Val"}), u"Method PLYCTRL SetPlayerInt"));
    // Nine events for nine commands: mute, volume and the seven without a value. The player state
    // has no event of its own, and neither have the Int methods.
    lib.add(enumeration(u"_PLYCTRL_SERVICE_SCPD_DISPEVENTIDS", {
        SY_CONSTANT(DISPEVENTID_PLYCTRL_MUTE), SY_CONSTANT(DISPEVENTID_PLYCTRL_VOLUME),
        SY_CONSTANT(DISPEVENTID_PLYCTRL_PLAY), SY_CONSTANT(DISPEVENTID_PLYCTRL_STOP),
        SY_CONSTANT(DISPEVENTID_PLYCTRL_PAUSE), SY_CONSTANT(DISPEVENTID_PLYCTRL_NEXT),
        SY_CONSTANT(DISPEVENTID_PLYCTRL_PREV), SY_CONSTANT(DISPEVENTID_PLYCTRL_PLAYERISON),
        SY_CONSTANT(DISPEVENTID_PLYCTRL_PLAYERISOFF)
    }));
    // Only changedSetMute and changedSetVolume carry a value; the other seven send pService alone.
    // An event's name and its identifier differ in wording, as with changedSetMute and
    // DISPEVENTID_PLYCTRL_MUTE, so match both when adding one.
    lib.add(tl::dispinterface(u"_IPlayControlServiceEvents", DIID__IPlayControlServiceEvents)
                SY_EVENT(changedSetMute, DISPEVENTID_PLYCTRL_MUTE, event_params({typed(VT_UI4, {u"Mute"})}))
                SY_EVENT(changedSetVolume, DISPEVENTID_PLYCTRL_VOLUME, event_params({typed(VT_UI4, {u"Volume"})}))
                SY_EVENT(changedPlay, DISPEVENTID_PLYCTRL_PLAY, event_params({}))
                SY_EVENT(changedStop, DISPEVENTID_PLYCTRL_STOP, event_params({}))
                SY_EVENT(changedPause, DISPEVENTID_PLYCTRL_PAUSE, event_params({}))
                SY_EVENT(changedNext, DISPEVENTID_PLYCTRL_NEXT, event_params({}))
                SY_EVENT(changedPrev, DISPEVENTID_PLYCTRL_PREV, event_params({}))
                SY_EVENT(changedPlayerIsOn, DISPEVENTID_PLYCTRL_PLAYERISON, event_params({}))
                SY_EVENT(changedPlayerIsOff, DISPEVENTID_PLYCTRL_PLAYERISOFF, event_params({})));
    // clang-format on
    lib.add(
        tl::coclass(u"SyRemoteConf", CLSID_SyRemoteConf,
                    u"UPNP Device for Soundry Remote Configuration")
            .implements(IID_ISyRemoteService, IMPLTYPEFLAG_FDEFAULT)
            .implements(DIID__ISyRemoteServiceEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
            .implements(IID_ISSOControlService)
            .implements(DIID__ISSOControlServiceEvents, IMPLTYPEFLAG_FSOURCE)
            .implements(IID_IPlayControlService)
            .implements(DIID__IPlayControlServiceEvents, IMPLTYPEFLAG_FSOURCE));
    // The coclass was added last, after the interfaces it lists. IMPLTYPEFLAG_FSOURCE marks the
    // event interfaces, which the object calls on its sinks and does not implement itself.
    // IMPLTYPEFLAG_FDEFAULT stands once among the incoming interfaces and once among the sources,
    // both times for the remote service, so a client that asks for the default gets
    // ISyRemoteService and its events.
    return lib;
}

}  // namespace

const tl::Library& sy_remote_library() {
    // Built on the first call and kept until the program ends, so callers may hold the reference
    // but must not free it. Threads that arrive during the build wait for it, as the language
    // requires for a local static, and so make_library completes only once; if it throws, the next
    // call tries again.
    static const tl::Library library = make_library();
    return library;
}
