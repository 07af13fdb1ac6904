/*
 * Turns each browse call into an event that carries a fresh identity, and hands back the answer
 * the driver stored under that identity while the event ran. MsyCDS_BrowseRspInt files answers in
 * m_answers and TakeAnswer removes them, both under the object's lock, which MsyCDS_Browse does
 * not hold while its event goes out. The two state variables are plain values that a setter
 * replaces under the lock and then announces.
 */
#include "content_directory_service.h"

#include <cstdio>
#include <new>
#include <utility>

namespace {

// A request's identity: its number as 64 lower-case hexadecimal digits.
CComBSTR request_identity(DWORD number) {
    // Sixty-four digits and the terminator fill the buffer exactly; number 26 gives 62 zeros and
    // then 1a.
    char narrow[65];
    std::snprintf(narrow, sizeof narrow, "%064x", static_cast<unsigned>(number));
    OLECHAR wide[65] = {};
    for (int i = 0; i < 64; ++i) wide[i] = static_cast<OLECHAR>(narrow[i]);
    return CComBSTR(wide);
}

}  // namespace

CMsyContentDirectoryService::CMsyContentDirectoryService() : m_sortCriteria(u"dc:title+") {}

STDMETHODIMP CMsyContentDirectoryService::get_MsyCDS_SystemUpdateID(LONG* pVal) {
    return Read(m_systemUpdateId, pVal);
}
STDMETHODIMP CMsyContentDirectoryService::get_MsyCDS_CurrentSortCriteria(BSTR* pVal) {
    return ReadText(m_sortCriteria, pVal);
}

STDMETHODIMP CMsyContentDirectoryService::MsyCDS_Browse(BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                                        LONG StartingIndex, LONG RequestedCount,
                                                        BSTR SortCriteria, BSTR* Result,
                                                        LONG* pNumberReturned, LONG* pTotalMatches,
                                                        LONG* pUpdateID) {
    if (!Result || !pNumberReturned || !pTotalMatches || !pUpdateID) return E_INVALIDARG;
    Lock();
    // Only the counter needs the lock. It is released before the event, since the driver's answer
    // takes the same lock and may come on another thread.
    const DWORD number = m_requests++;
    Unlock();
    const CComBSTR identity = request_identity(number);
    if (!identity) return E_OUTOFMEMORY;

    const HRESULT outcome = Fire_changedMsyCDS_Browse(ObjectID, BrowseFlag, Filter, StartingIndex,
                                                      RequestedCount, SortCriteria, identity);
    BrowseResponse answer;
    Lock();
    const bool answered =
        TakeAnswer(identity, answer);  // also after a failed event: nothing stays behind
    Unlock();
    if (outcome != S_OK) return outcome;
    // No answer is still a success: the caller gets an empty text and three zeros, the defaults of
    // BrowseResponse.
    if (!answered) answer.result = u"";
    if (!answer.result) return E_OUTOFMEMORY;
    *Result = answer.result.Detach();
    *pNumberReturned = answer.numberReturned;
    *pTotalMatches = answer.totalMatches;
    *pUpdateID = answer.updateId;
    return S_OK;
}

STDMETHODIMP CMsyContentDirectoryService::MsyCDS_BrowseRspInt(BSTR RequestIdentity, BSTR Result,
                                                              LONG NuberReturned, LONG TotalMatches,
                                                              LONG UpdateID) {
    // Null texts become empty ones, so a null member after this means that memory ran out.
    BrowseResponse answer{CComBSTR(RequestIdentity ? RequestIdentity : u""),
                          CComBSTR(Result ? Result : u""), NuberReturned, TotalMatches, UpdateID};
    if (!answer.identity || !answer.result) return E_OUTOFMEMORY;
    CComCritSecLock<_CritSec> lock(m_critsec);
    try {
        BrowseResponse replaced;
        // An answer already held for this identity goes first, so an identity occurs at most once
        // and a repeated answer pushes out no other request's.
        TakeAnswer(answer.identity, replaced);
        if (m_answers.size() == kMaxPendingAnswers) m_answers.pop_front();
        m_answers.push_back(std::move(answer));
    } catch (const std::bad_alloc&) {
        return E_ABORT;
    }
    return S_OK;
}

STDMETHODIMP CMsyContentDirectoryService::MsyCDS_SetSystemUpdateIDInt(LONG Val) {
    Lock();
    m_systemUpdateId = Val;
    Unlock();
    Notify(DISPID_MSYCDS_SYSTEM_UPDATE_ID);
    return S_OK;
}

STDMETHODIMP CMsyContentDirectoryService::MsyCDS_SetCurrentSortCriteriaInt(BSTR Val) {
    // Copied before the lock and swapped under it; the old text is freed with the local, after the
    // lock is gone.
    CComBSTR copy(Val ? Val : u"");
    if (!copy) return E_OUTOFMEMORY;
    Lock();
    std::swap(m_sortCriteria.m_str, copy.m_str);
    Unlock();
    Notify(DISPID_MSYCDS_CURRENT_SORT_CRITERIA);
    return S_OK;
}

bool CMsyContentDirectoryService::TakeAnswer(const CComBSTR& identity, BrowseResponse& answer) {
    for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
        if (it->identity == identity) {
            answer = std::move(*it);
            m_answers.erase(it);
            return true;
        }
    }
    return false;
}

HRESULT CMsyContentDirectoryService::Fire_changedMsyCDS_Browse(BSTR ObjectID, BSTR BrowseFlag,
                                                               BSTR Filter, LONG StartingIndex,
                                                               LONG RequestedCount,
                                                               BSTR SortCriteria,
                                                               BSTR RequestIdentity) {
    // The order is the one the type library declares for changedMsyCDS_Browse after pService.
    return Raise(DISPEVENTID_MSYCDS_BROWSE, {ObjectID, BrowseFlag, Filter, StartingIndex,
                                             RequestedCount, SortCriteria, RequestIdentity});
}
