/*
 * Holds the state of a media transport as texts for COM clients and passes their requests on to
 * the host. Requests such as play or stop raise a host event and store nothing. Setters ending in
 * Int store a value and notify readers of the changed property, while setting the URI or the play
 * mode by request does both. Values are checked and their strings allocated before the lock is
 * taken, and events are sent after it is released. A failed call therefore leaves the old value in
 * place, and a sink is not called under the lock.
 */
#include "av_transport_service.h"

#include <cstdio>
#include <utility>

namespace {

// The index is the numeric code that the setters accept, so the order matters: the constants below
// name positions in these tables.
constexpr const char16_t* kTransportStates[] = {u"STOPPED", u"PLAYING", u"PAUSED_PLAYBACK",
                                                u"TRANSITIONING", u"NO_MEDIA_PRESENT"};
constexpr const char16_t* kTransportStatuses[] = {u"OK", u"ERROR_OCCURRED"};
constexpr const char16_t* kPlayModes[] = {u"NORMAL", u"SHUFFLE", u"RANDOM", u"REPEAT_ONE",
                                          u"REPEAT_ALL"};
constexpr ULONG kNoMediaPresent = 4;
constexpr ULONG kErrorOccurred = 1;
constexpr ULONG kSpeedNormal = 1;

// Takes the array by reference, so passing a bare pointer does not compile instead of giving a
// wrong count.
template <std::size_t N>
constexpr ULONG count_of(const char16_t* const (&)[N]) {
    return static_cast<ULONG>(N);
}

// Exact comparison, case included; a null b matches nothing. The loop stops at the first
// difference or at the end of a, and the last test then demands that both end together: "NORMAL"
// against "NORMALX" stops at the X and gives false.
bool same_text(const char16_t* a, BSTR b) {
    if (!b) return false;
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// "%d:%02d:%02d"; the caller keeps hour at most 9, so the text has at most seven characters.
CComBSTR time_text(ULONG hour, ULONG minute, ULONG second) {
    char narrow[16];
    std::snprintf(narrow, sizeof narrow, "%u:%02u:%02u", static_cast<unsigned>(hour),
                  static_cast<unsigned>(minute), static_cast<unsigned>(second));
    OLECHAR wide[16] = {};
    // Widening one character at a time is enough for digits and colons. The loop leaves out the
    // terminator, which the zeroed array supplies; 3, 5, 9 becomes "3:05:09".
    for (int i = 0; narrow[i]; ++i) wide[i] = static_cast<OLECHAR>(narrow[i]);
    return CComBSTR(wide);
}

}  // namespace

CMsyAVTransportService::CMsyAVTransportService()
    : m_trackUri(u"Invalid URI"), m_metaData(u"NOT IMPLEMENTED") {
    // Codes and texts are set as matching pairs, because StoreCoded compares the code alone to
    // decide whether a value has changed.
    m_transportState = {kNoMediaPresent, CComBSTR(kTransportStates[kNoMediaPresent])};
    m_transportStatus = {kErrorOccurred, CComBSTR(kTransportStatuses[kErrorOccurred])};
    m_playMode = {0, CComBSTR(kPlayModes[0])};
    m_trackDuration = {0, time_text(0, 0, 0)};
    m_timePosition = {0, time_text(0, 0, 0)};
}

STDMETHODIMP CMsyAVTransportService::get_MsyAVT_TransportState(BSTR* pVal) {
    return ReadText(m_transportState.text, pVal);
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_TransportStatus(BSTR* pVal) {
    return ReadText(m_transportStatus.text, pVal);
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_CurrentPlayMode(BSTR* pVal) {
    return ReadText(m_playMode.text, pVal);
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_CurrentTrackDuration(BSTR* pVal) {
    return ReadText(m_trackDuration.text, pVal);
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_CurrentTrack(ULONG* pVal) {
    const HRESULT hr = Read(m_track, pVal);
    // Track numbers are stored from 0 and read from 1, so a stored 4 is returned as 5. The
    // caller's copy is raised, not the member, and after a failed Read nothing is touched.
    if (SUCCEEDED(hr)) ++*pVal;
    return hr;
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_CurrentTrackURI(BSTR* pVal) {
    return ReadText(m_trackUri, pVal);
}
STDMETHODIMP CMsyAVTransportService::get_MsyAVT_AbsoluteTimePosition(BSTR* pVal) {
    return ReadText(m_timePosition.text, pVal);
}

// The driver's sink may refuse the event; the new URI stands all the same.
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetAVTransportURI(ULONG InstanceID, BSTR CurrentURI,
                                                              BSTR) {
    if (!CurrentURI) return E_INVALIDARG;
    // ChangeTransportURI keeps the string it is given, so it gets a copy and the caller's BSTR
    // stays the caller's.
    CComBSTR copy(CurrentURI);
    if (!copy) return E_OUTOFMEMORY;
    ChangeTransportURI(kBothEvents, InstanceID, std::move(copy));
    return S_OK;
}

STDMETHODIMP CMsyAVTransportService::MsyAVT_SetPlayMode(ULONG InstanceID, BSTR PlayMode) {
    // Turns the text into its table index, "REPEAT_ONE" into 3 for example. Unknown or null text
    // matches no entry and ends in E_INVALIDARG.
    for (ULONG code = 0; code < count_of(kPlayModes); ++code)
        if (same_text(kPlayModes[code], PlayMode))
            return ChangePlayMode(kBothEvents, InstanceID, code);
    return E_INVALIDARG;
}

STDMETHODIMP CMsyAVTransportService::MsyAVT_Stop(ULONG InstanceID) {
    // The stored transport state does not change here; it follows when MsyAVT_SetTransportStateInt
    // is called. The result of raising the event goes back to the caller.
    return Fire_changedMsyAVT_Stop(InstanceID);
}
// The player knows one speed.
STDMETHODIMP CMsyAVTransportService::MsyAVT_Play(ULONG InstanceID, BSTR) {
    return Fire_changedMsyAVT_Play(InstanceID, kSpeedNormal);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_Pause(ULONG InstanceID) {
    return Fire_changedMsyAVT_Pause(InstanceID);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_Next(ULONG InstanceID) {
    return Fire_changedMsyAVT_Next(InstanceID);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_Previous(ULONG InstanceID) {
    return Fire_changedMsyAVT_Previous(InstanceID);
}

STDMETHODIMP CMsyAVTransportService::MsyAVT_SetTransportStateInt(ULONG Val) {
    return SetCoded(m_transportState, Val, kTransportStates, count_of(kTransportStates),
                    DISPID_MSYAVT_TRANSPORT_STATE);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetTransportStatusInt(ULONG Val) {
    return SetCoded(m_transportStatus, Val, kTransportStatuses, count_of(kTransportStatuses),
                    DISPID_MSYAVT_TRANSPORT_STATUS);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetCurrentPlayModeInt(ULONG Val) {
    // Without the host flag no host event is raised for this change. The 0 stands in the instance
    // argument, which only that event would use.
    return ChangePlayMode(kNetworkEvent, 0, Val);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetCurrentTrackDurationInt(ULONG Hour, ULONG Min,
                                                                       ULONG Sec) {
    return SetTime(m_trackDuration, Hour, Min, Sec, DISPID_MSYAVT_CURRENT_TRACK_DURATION);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetCurrentTrackInt(ULONG Val) {
    return Change(m_track, Val, DISPID_MSYAVT_CURRENT_TRACK, kNetworkEvent);
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetCurrentTrackURIInt(BSTR Val) {
    // A null Val is accepted here, unlike in MsyAVT_SetAVTransportURI, which refuses it.
    CComBSTR copy(Val ? Val : u"");
    if (!copy) return E_OUTOFMEMORY;
    Lock();
    // Swapping the pointers allocates nothing under the lock. The old string ends up in copy and
    // is freed when the method returns, after the unlock.
    std::swap(m_trackUri.m_str, copy.m_str);
    Unlock();
    Notify(DISPID_MSYAVT_CURRENT_TRACK_URI);
    return S_OK;
}
STDMETHODIMP CMsyAVTransportService::MsyAVT_SetAbsoluteTimePositionInt(ULONG Hour, ULONG Min,
                                                                       ULONG Sec) {
    return SetTime(m_timePosition, Hour, Min, Sec, DISPID_MSYAVT_ABSOLUTE_TIME_POSITION);
}

// Every request sets the URI again and is announced, also when the URI is the one stored.
HRESULT CMsyAVTransportService::ChangeTransportURI(unsigned flags, ULONG InstanceID, CComBSTR uri) {
    if (!uri) return E_INVALIDARG;
    // A separate copy is needed because uri holds the previous string after the swap, and another
    // thread may replace the member as soon as the lock is released. A failed copy shows as a type
    // other than VT_BSTR.
    const CComVariant sent(uri);  // what the event carries: the URI as stored
    if (sent.vt != VT_BSTR) return E_OUTOFMEMORY;
    Lock();
    std::swap(m_trackUri.m_str, uri.m_str);
    Unlock();
    if (flags & kNetworkEvent) Notify(DISPID_MSYAVT_CURRENT_TRACK_URI);
    // The result is that of the host event alone, or S_OK when none is asked for.
    return flags & kHostEvent
               ? Fire_changedMsyAVT_SetAVTransportURI(InstanceID, sent.bstrVal, m_metaData)
               : S_OK;
}

HRESULT CMsyAVTransportService::ChangePlayMode(unsigned flags, ULONG InstanceID, ULONG code) {
    // The check belongs here because MsyAVT_SetCurrentPlayModeInt passes its number on unchecked;
    // a code found by MsyAVT_SetPlayMode is always in range.
    if (code >= count_of(kPlayModes)) return E_INVALIDARG;
    CComBSTR text(kPlayModes[code]);
    if (!text) return E_OUTOFMEMORY;
    // Setting the mode already stored succeeds without either event. On a new object, asking for
    // "NORMAL" therefore announces nothing.
    if (!StoreCoded(m_playMode, code, text)) return S_OK;
    if (flags & kNetworkEvent) Notify(DISPID_MSYAVT_CURRENT_PLAY_MODE);
    return flags & kHostEvent ? Fire_changedMsyAVT_SetPlayMode(InstanceID, code) : S_OK;
}

HRESULT CMsyAVTransportService::SetCoded(CodedText& field, ULONG code, const char16_t* const* table,
                                         ULONG count, DISPID dispid) {
    // The code is used as an index on the next line, so count must be the length of this very
    // table.
    if (code >= count) return E_INVALIDARG;
    CComBSTR text(table[code]);
    if (!text) return E_OUTOFMEMORY;
    if (StoreCoded(field, code, text)) Notify(dispid);
    return S_OK;
}

HRESULT CMsyAVTransportService::SetTime(CodedText& field, ULONG hour, ULONG minute, ULONG second,
                                        DISPID dispid) {
    // The limit on hours keeps the text to one hour digit, and the other two limits make the
    // number of seconds below unique to its text.
    if (hour > 9 || minute > 59 || second > 59) return E_INVALIDARG;
    CComBSTR text = time_text(hour, minute, second);
    if (!text) return E_OUTOFMEMORY;
    // The code is the time in seconds, 1:02:03 giving 3600 + 120 + 3 = 3723, so a repeated
    // position is recognised and not announced again.
    if (StoreCoded(field, hour * 3600 + minute * 60 + second, text)) Notify(dispid);
    return S_OK;
}

// Returns true if the field changed, which callers use to decide whether to send events. On true,
// text holds the old string, and the caller frees it after the lock is gone.
bool CMsyAVTransportService::StoreCoded(CodedText& field, ULONG code, CComBSTR& text) {
    CComCritSecLock<_CritSec> lock(m_critsec);
    // A field without text is filled even when the code is equal, so a string that could not be
    // allocated earlier can still be set.
    if (field.code == code && field.text) return false;
    field.code = code;
    std::swap(field.text.m_str, text.m_str);
    return true;
}

HRESULT CMsyAVTransportService::Fire_changedMsyAVT_SetAVTransportURI(ULONG InstanceID,
                                                                     BSTR CurrentURI,
                                                                     BSTR CurrentURIMetaData) {
    // The braces list the arguments in the order of the method's own parameters, as the other Fire
    // methods below do.
    return Raise(DISPEVENTID_MSYAVT_SET_AV_TRANSPORT_URI,
                 {InstanceID, CurrentURI, CurrentURIMetaData});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_SetPlayMode(ULONG InstanceID, ULONG PlayMode) {
    return Raise(DISPEVENTID_MSYAVT_SET_PLAY_MODE, {InstanceID, PlayMode});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_Stop(ULONG InstanceID) {
    return Raise(DISPEVENTID_MSYAVT_STOP, {InstanceID});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_Play(ULONG InstanceID, ULONG Speed) {
    return Raise(DISPEVENTID_MSYAVT_PLAY, {InstanceID, Speed});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_Pause(ULONG InstanceID) {
    return Raise(DISPEVENTID_MSYAVT_PAUSE, {InstanceID});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_Next(ULONG InstanceID) {
    return Raise(DISPEVENTID_MSYAVT_NEXT, {InstanceID});
}
HRESULT CMsyAVTransportService::Fire_changedMsyAVT_Previous(ULONG InstanceID) {
    return Raise(DISPEVENTID_MSYAVT_PREVIOUS, {InstanceID});
}
