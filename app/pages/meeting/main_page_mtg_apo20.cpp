/*
 * Wires the APO20 meeting page to its markup and to the shared meeting steps. The connect table
 * ties markup elements to the page, and the header's stubs start the _Body methods through
 * kit::StartBody. The switch bodies here only hand on the action of a shared step, so the control
 * flow itself lies in the base classes.
 */
#include "main_page_mtg_apo20.h"

#include "endpoint_keys.h"
#include "meeting_apo_page_detail.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGAPO20::MainPage_MTGAPO20() : BeamformingMeetingPage(ConnectionSlot::MainPage_MTGAPO20) {
    m_bIsFirstCall = true;
    m_uTempMode = eMeetingModeEnd;
}

std::shared_ptr<MainPage_MTGAPO20> MainPage_MTGAPO20::Current() {
    // The cast gives an empty pointer when the slot holds nothing or another type, so callers must
    // test the result.
    return std::dynamic_pointer_cast<MainPage_MTGAPO20>(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO20));
}

std::span<const kit::ConnectRow<MainPage_MTGAPO20>> MainPage_MTGAPO20::ConnectRows() {
    // Built on the first call and kept for the whole run, so the returned span stays valid. Row
    // order follows the .def file and fixes the connection ids; the first row is id 2.
    static const kit::ConnectRow<MainPage_MTGAPO20> rows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_mtg_apo20_elements.def"
    };
    return rows;
}

// ---- Navigation and tabs ---------------------------------------------------------------------------

void MainPage_MTGAPO20::ResetVisit() {
    // ReadCapabilities replaces this zero with m_uHeadphone, but only on a headphone-capable
    // beamforming page.
    m_uTempHeadphone = 0;
    m_uTempMode = eMeetingModeEnd;
}

void MainPage_MTGAPO20::ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_SP"); }
void MainPage_MTGAPO20::ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_HP"); }

// ---- The switches ------------------------------------------------------------------------------------
// None takes the page semaphore: the tick reads the driver's values back and redraws them.

IAsyncAction MainPage_MTGAPO20::mtg_deviceSP_term_switch_Click_Body() { return FollowDefaultSwitchTurned(true); }
IAsyncAction MainPage_MTGAPO20::mtg_deviceMIC_term_switch_Click_Body() { return FollowDefaultSwitchTurned(false); }
IAsyncAction MainPage_MTGAPO20::mtg_auto_term_switch_Click_Body() { return AutoExitSwitchClicked(); }
IAsyncAction MainPage_MTGAPO20::mtg_RoomCorrection_switch_Click_Body() { return RoomCorrectionSwitchClicked(); }
IAsyncAction MainPage_MTGAPO20::mtg_ADV_switch_Click_Body() { return AdvSwitchClicked(); }

IAsyncAction MainPage_MTGAPO20::mtg_KeyCancel_term_switch_Click_Body() { return KeyCancelSwitchClicked(); }

}  // namespace MarlowSyStore
