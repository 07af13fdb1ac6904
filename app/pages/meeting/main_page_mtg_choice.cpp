// The meeting speaker and microphone: how the page shows the driver's stored endpoint, how a
// choice in a combo box or a turn of a follow-the-default switch is sent, and what the poll does
// when a list is empty or filled again. Speaker and microphone are twins: one body serves both.
// Nothing is sent unless the driver offers the device choice (ENABLE_DEVSEL).
#include "main_page_mtg.h"

#include "endpoint_keys.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Media::Devices::AudioDeviceRole;
using winrt::Windows::Media::Devices::MediaDevice;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_choice_detail {

template <class T>
T& Need(std::shared_ptr<T> const& element) {
    if (!element) throw hresult_error(E_POINTER, u"The page has no such element.");
    return *element;
}

using kit::Show;

DeviceInformationDisplay* AsDisplay(IInspectable const& item) { return item ? item.as_object<DeviceInformationDisplay>() : nullptr; }

// The Windows default endpoint of one side (the default role), "" when there is none.
hstring DefaultEndpointId(bool speaker) {
    return speaker ? MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Default)
                   : MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default);
}

// Names and selects, in the combo, the first item that is the Windows default endpoint.
void SelectDefaultEndpoint(xaml::ComboBox& combo, bool speaker) {
    const hstring id = DefaultEndpointId(speaker);
    if (id.empty()) return;
    const auto items = combo.current_items();
    for (std::size_t index = 0; index < items.size(); ++index) {
        const auto* display = AsDisplay(items[index]);
        if (display && display->DeviceInformation().Id() == id) {
            combo.PlaceholderText(display->Name());
            combo.SelectedIndex(static_cast<std::int32_t>(index));
            return;
        }
    }
}

}  // namespace main_page_mtg_choice_detail

using namespace main_page_mtg_choice_detail;

void MainPage_MTG::ShowDriverDevice(bool speaker, std::u16string const& stored) {
    auto& deviceSwitch = Need(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    auto& combo = Need(speaker ? comboBoxSpeaker : comboBoxMic);
    if (stored.empty() || stored.find(u'{') == std::u16string::npos) {
        // The driver follows the Windows default.
        deviceSwitch.IsChecked(true);
        combo.IsEnabled(false);
        SelectDefaultEndpoint(combo, speaker);
        return;
    }
    deviceSwitch.IsChecked(false);
    combo.IsEnabled(true);
    const auto key = DriverEndpointKey(stored);
    if (!key) return;  // a damaged text selects nothing
    // Selecting runs the selection handler, which writes the same identifier back.
    const auto items = combo.current_items();
    for (auto const& item : items) {
        const auto* display = AsDisplay(item);
        if (!display) continue;
        const hstring id = display->DeviceInformation().Id();
        if (PageEndpointKey(id) == *key) combo.SelectedItem(item);
    }
}

// Without the device-choice function the driver always follows the Windows default microphone:
// whenever the microphone list changes, the hidden combo names and selects it, as in the
// follow-default state, so that the registration dialog (which records from the combo's
// selection) records from the microphone in use. The selection handler sends nothing without
// that function.
void MainPage_MTG::ShowDefaultMicrophone() { SelectDefaultEndpoint(Need(comboBoxMic), false); }

IAsyncAction MainPage_MTG::ComboBox_SelectionChangedSpeaker_Body() { return DeviceSelectionChanged(true); }

IAsyncAction MainPage_MTG::ComboBox_SelectionChangedMic_Body() { return DeviceSelectionChanged(false); }

IAsyncAction MainPage_MTG::DeviceSelectionChanged(bool speaker) {
    auto self = shared_from_this();
    auto const& deviceSwitch = speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch;
    auto const& combo = speaker ? comboBoxSpeaker : comboBoxMic;
    // Only a manual choice (the switch explicitly off) is sent.
    if (!deviceSwitch || !(deviceSwitch->IsChecked() == false) || !(m_uFunction & ENABLE_DEVSEL) || !combo) co_return;
    const auto* display = AsDisplay(combo->SelectedItem());
    if (!display) co_return;
    const hstring id = display->DeviceInformation().Id();
    const auto key = PageEndpointKey(id);
    if (!key) co_return;  // not an endpoint's interface id: nothing to name
    const std::u16string value(*key);
    if (speaker) co_await SetDriverSpeakerMtg(value);
    else co_await SetDriverMicMtg(value);
}

IAsyncAction MainPage_MTG::mtg_deviceSP_term_switch_Click_Body() { return DeviceSwitchClicked(true); }

IAsyncAction MainPage_MTG::mtg_deviceMIC_term_switch_Click_Body() { return DeviceSwitchClicked(false); }

IAsyncAction MainPage_MTG::DeviceSwitchClicked(bool speaker) {
    auto self = shared_from_this();
    if (!(m_uFunction & ENABLE_DEVSEL)) co_return;
    auto& deviceSwitch = Need(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    auto& combo = Need(speaker ? comboBoxSpeaker : comboBoxMic);
    auto send = [&](std::u16string_view id) { return speaker ? SetDriverSpeakerMtg(id) : SetDriverMicMtg(id); };
    if (deviceSwitch.IsChecked() == false) {
        combo.IsEnabled(true);
        if (const auto* display = AsDisplay(combo.SelectedItem())) {
            const hstring id = display->DeviceInformation().Id();
            if (const auto key = PageEndpointKey(id)) {
                const std::u16string value(*key);
                co_await send(value);
            }
            co_return;
        }
        // Nothing selected: the item named like the placeholder, sent by the selection handler.
        const auto items = combo.current_items();
        for (std::size_t index = 0; index < items.size(); ++index) {
            const auto* display = AsDisplay(items[index]);
            if (display && display->Name() == combo.PlaceholderText()) {
                combo.SelectedIndex(static_cast<std::int32_t>(index));
                break;
            }
        }
    } else if (deviceSwitch.IsChecked() == true) {
        SelectDefaultEndpoint(combo, speaker);
        combo.IsEnabled(false);
        co_await send(u"");
    }
}

void MainPage_MTG::NonDefaultSpeakerDevice() {
    Need(mtg_RoomCorrection_switch).IsEnabled(false);
    Need(mtg_ADV_switch).IsEnabled(false);
}

void MainPage_MTG::NonDefaultMicDevice() {
    FeedbackIsEnabled = false;
    DrawTestButton(0, false);  // the record view, unavailable
    for (auto const& e : std::initializer_list<UIElementPtr>{Text_play, Text_slash, Text_record}) Show(e, false);
    Need(mtg_ai_noize_switch).IsEnabled(false);
    Need(mtg_reg_speech_switch).IsEnabled(false);
    if (!regSpeechbtnPointerEntered) {
        RegSpeechbtnIsEnabled = false;
        for (auto const& e : {btn_reg_hilight_Speechenhance, title_reg_hilight_Speechenhance, btn_reg_enable_Speechenhance,
                              title_reg_enable_Speechenhance})
            Show(e, false);
        Show(btn_reg_off_Speechenhance, true);
        Show(title_reg_off_Speechenhance, true);
    }
}

namespace main_page_mtg_choice_detail {

// The registration button shown usable when the personal model is there.
fire_and_forget ShowModelWhenPresent(std::shared_ptr<MainPage_MTG> page) {
    if (co_await page->CheckEnhanceFile()) page->RegSpeechVisible(eOn);
}

}  // namespace main_page_mtg_choice_detail

void MainPage_MTG::OnDefaultMicDevice() {
    // The test button is drawn usable only when its recorder is: without the relay's microphone
    // it keeps its unavailable look (hover included), and a click probes again.
    FeedbackIsEnabled = MicDeviceControl;
    if (MicDeviceControl) BtnActionRecOn();
    else BtnActionRecOff();
    for (auto const& e : std::initializer_list<UIElementPtr>{Text_play, Text_slash, Text_record}) Show(e, true);
    Need(mtg_ai_noize_switch).IsEnabled(true);
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (mtg_ai_noize_switch->IsChecked() == true && (mode == ePersonal || mode == eSingleRC)) {
        Need(mtg_reg_speech_switch).IsEnabled(true);
        if (mtg_reg_speech_switch->IsChecked() == true)
            ShowModelWhenPresent(std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this()));
    }
}

}  // namespace MarlowSyStore
