/*
 * Supplies what the shared meeting page base needs from this page: its connection slot, its table
 * of markup elements, and the two tab clicks, which pass a page type name to NavigateTab.
 */
#include "main_page_mtg_apo18.h"

#include "meeting_apo_page_detail.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore {

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGAPO18::MainPage_MTGAPO18() : MeetingApoPage(ConnectionSlot::MainPage_MTGAPO18) { m_bIsFirstCall = true; }

std::span<const kit::ConnectRow<MainPage_MTGAPO18>> MainPage_MTGAPO18::ConnectRows() {
    // The same element list expands to fields in the header, so rows and fields share one order.
    // The table is static, so the returned span stays valid.
    static const kit::ConnectRow<MainPage_MTGAPO18> rows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_mtg_apo18_elements.def"
    };
    return rows;
}

// ---- Tabs ------------------------------------------------------------------------------------------------

void MainPage_MTGAPO18::ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_SP"); }
void MainPage_MTGAPO18::ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_HP"); }

}  // namespace MarlowSyStore
