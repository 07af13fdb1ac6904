#include "main_page_mtg_apo20.h"

#include "endpoint_keys.h"
#include "meeting_apo_page.inl"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

template class MeetingApoPage<MainPage_MTGAPO20>;

namespace main_page_mtg_apo20_detail {

// A switch's position as the handlers read it: only a checked switch is on (an undetermined one
// counts as off instead of ending the handler with an error).
bool SwitchOn(std::shared_ptr<xaml::CheckBox> const& sw) { return meeting_apo_page_detail::Need(sw).IsChecked() == true; }

}  // namespace main_page_mtg_apo20_detail

using main_page_mtg_apo20_detail::SwitchOn;
using meeting_apo_page_detail::Need;

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGAPO20::MainPage_MTGAPO20() : MeetingApoPage(ConnectionSlot::MainPage_MTGAPO20) {
    m_bIsFirstCall = true;
    m_uTempMode = eMeetingModeEnd;
}

std::shared_ptr<MainPage_MTGAPO20> MainPage_MTGAPO20::Current() {
    return std::dynamic_pointer_cast<MainPage_MTGAPO20>(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO20));
}

std::span<const kit::ConnectRow<MainPage_MTGAPO20>> MainPage_MTGAPO20::ConnectRows() {
    static const kit::ConnectRow<MainPage_MTGAPO20> rows[] = {
#include "main_page_mtg_apo20_rows.inc"
    };
    return rows;
}

// ---- Navigation and tabs ---------------------------------------------------------------------------

void MainPage_MTGAPO20::ResetVisit() {
    m_uTempHeadphone = 0;
    m_uTempMode = eMeetingModeEnd;
}

void MainPage_MTGAPO20::ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_SP"); }
void MainPage_MTGAPO20::ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_HP"); }

// ---- The switches ------------------------------------------------------------------------------------
// None takes the page semaphore: the tick reads the driver's values back and redraws them.

IAsyncAction MainPage_MTGAPO20::mtg_deviceSP_term_switch_Click_Body() {
    auto self = shared_from_this();
    if (m_uFunction & ENABLE_DEVSEL) co_await FollowDefaultSwitchTurned(true);
}

IAsyncAction MainPage_MTGAPO20::mtg_deviceMIC_term_switch_Click_Body() {
    auto self = shared_from_this();
    if (m_uFunction & ENABLE_DEVSEL) co_await FollowDefaultSwitchTurned(false);
}

IAsyncAction MainPage_MTGAPO20::mtg_auto_term_switch_Click_Body() {
    auto self = shared_from_this();
    co_await SetAutoExitMtg(SwitchOn(mtg_auto_term_switch));
}

IAsyncAction MainPage_MTGAPO20::mtg_RoomCorrection_switch_Click_Body() {
    auto self = shared_from_this();
    if (!(m_uFunction & ENABLE_REN_RC)) co_return;
    m_bRC = SwitchOn(mtg_RoomCorrection_switch);
    co_await SetAllSpMtg();
    if (m_MicGen >= 2) co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGAPO20::mtg_KeyCancel_term_switch_Click_Body() {
    auto self = shared_from_this();
    const bool on = SwitchOn(mtg_KeyCancel_term_switch);
    if ((m_uFunctionMic & ENABLE_CAP_AUTOMUTE) && m_MicGen >= 2) {
        m_bKeyboard = on;
        co_await SetKeyCancel_UI_Mtg(on);
    }
    // Key cancel takes part in the beamforming decision, whether or not it was sent above.
    if ((m_uFunctionMic & ENABLE_CAP_BEAMFORMING) && m_MicGen >= 3) CheckDeviceAndBeamformingSet();
}

IAsyncAction MainPage_MTGAPO20::mtg_ADV_switch_Click_Body() {
    auto self = shared_from_this();
    if (!IsHeadphoneCapable()) co_return;
    m_bAdv = SwitchOn(mtg_ADV_switch);
    co_await SetAdvMtg();
    co_await SetAllSpMtg();
    co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGAPO20::FollowDefaultSwitchTurned(bool speaker) {
    auto self = shared_from_this();
    auto& combo = Need(speaker ? comboBoxSpeaker : comboBoxMic);
    auto& sw = Need(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    const auto send = [this, speaker](std::u16string id) { return speaker ? SetDriverSpeakerMtg(std::move(id)) : SetDriverMicMtg(std::move(id)); };
    if (sw.IsChecked() == false) {
        // A manual choice: the chosen endpoint, or the one the box names, is sent.
        combo.IsEnabled(true);
        if (const auto item = std::dynamic_pointer_cast<DeviceInformationDisplay>(combo.SelectedItem().object())) {
            // An entry whose id has no endpoint key names no endpoint the driver could take.
            const hstring itemId = item->DeviceInformation().Id();
            if (const auto key = PageEndpointKey(itemId)) co_await send(std::u16string(*key));
            co_return;
        }
        const auto items = combo.current_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto entry = std::dynamic_pointer_cast<DeviceInformationDisplay>(items[i].object());
            if (entry && entry->Name() == combo.PlaceholderText()) {
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        }
        co_return;
    }
    // Following the Windows default: it is shown, and the driver's choice is cleared.
    using winrt::Windows::Media::Devices::AudioDeviceRole;
    using winrt::Windows::Media::Devices::MediaDevice;
    const hstring id = speaker ? MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Default)
                               : MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default);
    const auto items = combo.current_items();
    if (!id.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto entry = std::dynamic_pointer_cast<DeviceInformationDisplay>(items[i].object());
            if (entry && entry->DeviceInformation().Id() == id) {
                combo.PlaceholderText(entry->Name());
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        }
    }
    combo.IsEnabled(false);
    co_await send(u"");
}

}  // namespace MarlowSyStore
