// MainPage_MTGAPO20's bodies: its one-time readings and the poll, the device choice, the mode
// buttons and its headphone button's look; the steps it shares with MainPage_MTGAPO22 (the page
// semaphore around the tick, beamforming, the mode buttons' drawing) are BeamformingMeetingPage's.
#include "endpoint_keys.h"
#include "main_page_mtg_apo20.h"
#include "meeting_apo_page_detail.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace MarlowSyStore {

using namespace meeting_apo_page_detail;

// ---- The poll ------------------------------------------------------------------------------------------
// The frame runs the tick: the guard, TickEnter (the semaphore), the first tick's reads, the
// reads of every tick, and TickLeave however the tick ended (a failing tick never keeps the
// semaphore from the mode buttons); a failure ends it through SetAllControlState(false).

IAsyncAction MainPage_MTGAPO20::ReadCapabilities() {
    auto self = PageOf(*this);
    co_await ReadOneTimeSettings();
    if (IsBeamformingPage()) {
        co_await GetBeamformingMtg();
        if (IsHeadphoneCapable()) {
            co_await GetHeadphoneMtg();
            m_uTempHeadphone = m_uHeadphone;
        }
    }
}

IAsyncAction MainPage_MTGAPO20::PollReads() {
    auto self = PageOf(*this);
    co_await ReadEveryTickSettings();
    co_await BeamformingAfterTick();
}

// ---- Device choice -----------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedMic_Body() { return MicChosen(); }
IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedSpeaker_Body() { return SendSelectedDevice(true); }

// ---- Mode buttons ------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO20::PowerOffRbtn_Click_Body() { return PowerOffClicked(); }

IAsyncAction MainPage_MTGAPO20::PersonalRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, false);
}

IAsyncAction MainPage_MTGAPO20::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, true, false); }

IAsyncAction MainPage_MTGAPO20::HeadphoneRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, true);
}

IAsyncOperation<bool> MainPage_MTGAPO20::mtg_Beamforming_term_switch_Click(bool enable) {
    auto self = PageOf(*this);
    if (!IsBeamformingPage()) co_return false;
    m_bBeamforming = enable;
    co_return co_await SetBeamforming_UI_Mtg(enable);
}

// ---- Drawing -------------------------------------------------------------------------------------------------

void MainPage_MTGAPO20::DrawHeadphoneButton(eCtrlState state) {
    DrawLayers({btn_mtg_Headphone_on, btn_mtg_Headphone_off, btn_mtg_Headphone_hilight, btn_mtg_Headphone_poff, btn_mtg_Headphone_disable,
                img_name_Headphone_off_on, nullptr},
               state, IsHeadphoneCapable() && m_uHeadphone == HEADPHONE_OFF);
}

IAsyncAction MainPage_MTGAPO20::ChanegeSurroundModeUI_Body() { return ShowMeetingOrSurround(); }

}  // namespace MarlowSyStore
