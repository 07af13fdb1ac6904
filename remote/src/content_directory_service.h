// The content-directory service (serviceId Msy_ContentDirectory1.0), modelled on the standard
// UPnP content directory: a control point browses the media player's library. A browse request
// goes to the driver as an event with an identity of its own; the driver answers it through
// MsyCDS_BrowseRspInt before the event returns, and the request takes its own answer.
#pragma once

#include <deque>

#include "service_frame.h"

class ATL_NO_VTABLE CMsyContentDirectoryService
    : public CServiceFrame<CMsyContentDirectoryService, IMsyContentDirectoryService,
                           &IID_IMsyContentDirectoryService,
                           &DIID__IMsyContentDirectoryServiceEvents>,
      public CComCoClass<CMsyContentDirectoryService, &CLSID_SyRemoteConf> {
public:
    static constexpr const char16_t* kAdviseFailureText =
        u"MsyContentDirectoryService: Query Interface failed. Could not get pointer to "
        u"IUPnPEventSink\n";
    // The most answers kept; an older one is dropped for a newer one, so answers that no request
    // takes cannot pile up.
    static constexpr std::size_t kMaxPendingAnswers = 32;

    DECLARE_REGISTRY_RESOURCEID(205)
    DECLARE_NOT_AGGREGATABLE(CMsyContentDirectoryService)

    CMsyContentDirectoryService();

    STDMETHOD(get_MsyCDS_SystemUpdateID)(LONG* pVal) override;
    STDMETHOD(get_MsyCDS_CurrentSortCriteria)(BSTR* pVal) override;
    STDMETHOD(MsyCDS_Browse)
    (BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, LONG StartingIndex, LONG RequestedCount,
     BSTR SortCriteria, BSTR* Result, LONG* pNumberReturned, LONG* pTotalMatches,
     LONG* pUpdateID) override;
    STDMETHOD(MsyCDS_BrowseRspInt)
    (BSTR RequestIdentity, BSTR Result, LONG NuberReturned, LONG TotalMatches,
     LONG UpdateID) override;
    STDMETHOD(MsyCDS_SetSystemUpdateIDInt)(LONG Val) override;
    STDMETHOD(MsyCDS_SetCurrentSortCriteriaInt)(BSTR Val) override;

    HRESULT Fire_changedMsyCDS_Browse(BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                      LONG StartingIndex, LONG RequestedCount, BSTR SortCriteria,
                                      BSTR RequestIdentity);

private:
    struct BrowseResponse {
        CComBSTR identity;
        CComBSTR result;
        LONG numberReturned = 0;
        LONG totalMatches = 0;
        LONG updateId = 0;
    };
    // The answer stored for `identity`, taken out of the table (the lock held); false when none.
    bool TakeAnswer(const CComBSTR& identity, BrowseResponse& answer);

    LONG m_systemUpdateId = -1;
    CComBSTR m_sortCriteria;
    DWORD m_requests = 0;                  // the next request's number
    std::deque<BrowseResponse> m_answers;  // oldest first
};
