/*
 * Carries out the work the speaker and headphone pages hand over: packing words for the driver,
 * drawing button looks, and sending the reset and meeting requests. Drawing starts from a control
 * number or a name prefix and ends in the page's SwitchImages or in ShowNamed, which finds each
 * image by name. The coroutines write their results into variables passed by reference and hold
 * the page by a shared pointer while they wait. SwitchMeetingOff and ReadMeetingMode share one
 * WriteCount, so an answer overtaken by a switch-off is dropped.
 */
#include "effect_page.h"

#include <cmath>

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore::effect_page {

bool SliderWord(double value, std::uint32_t& word) {
    if (!std::isfinite(value)) return false;
    // Ties follow the current rounding mode, by default to the even neighbour: 2.5 gives 2 and 3.5
    // gives 4.
    const double rounded = std::nearbyint(value);
    // Tested before the cast, because converting a double outside the word's range is undefined. A
    // value of -0.4 has become negative zero here, which is not below 0, and is stored as 0.
    if (rounded < 0 || rounded > 4294967295.0) return false;
    word = static_cast<std::uint32_t>(rounded);
    return true;
}

// The lowest byte goes first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
Buffer WordsBuffer(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    for (const std::uint32_t w : words)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return Buffer::FromArray(bytes);
}

// `first` counts words, not bytes: first = 4 reads the words at bytes 16, 20 and 24.
stLevel LevelsAt(Buffer const& answer, std::uint32_t first) {
    return {ReadWord(answer, first * 4), ReadWord(answer, first * 4 + 4), ReadWord(answer, first * 4 + 8)};
}

namespace {

void ShowNamed(SettingsPageBase const& page, std::string const& name, bool visible) {
    Show(std::dynamic_pointer_cast<xaml::UIElement>(page.FindName(name)), visible);
}

}  // namespace

void DrawChoice(SettingsPageBase& page, std::int32_t first, std::uint32_t count, std::uint32_t choice, bool enabled, bool selected) {
    if (choice >= count) {
        for (std::uint32_t i = 0; i < count; ++i) page.SwitchImages(first + static_cast<std::int32_t>(i), ePOff, false);
        return;
    }
    // With first = 5 and choice = 2 this is control 7; the other buttons keep the look they had.
    const std::int32_t button = first + static_cast<std::int32_t>(choice);
    page.SwitchImages(button, enabled ? Look(page, button, selected) : ePOff, false);
}

void DrawModes(SettingsPageBase& page, std::int32_t first, std::uint32_t selected, bool enabled) {
    for (std::uint32_t mode = eMusic; mode < eAudioModeEnd; ++mode) {
        const std::int32_t button = first + static_cast<std::int32_t>(mode);
        page.SwitchImages(button, enabled ? Look(page, button, mode == selected) : ePOff, false);
    }
}

void DrawHalfPower(SettingsPageBase const& page, eCtrlState state) {
    ShowNamed(page, "btn_power_half_min_on", state == eOn);
    ShowNamed(page, "btn_power_half_min_off", state == eOff || state == ePOff);
    ShowNamed(page, "btn_power_half_min_hilight", state == eOnHl || state == eOffHl);
}

void ShowMeetingTab(SettingsPageBase& page, bool surround, bool a, bool b, bool c, bool d, bool e, bool f) {
    // The qualified name bypasses the virtual call. MainPage_SP's override calls this function, so
    // a plain call would come back here without end.
    page.SettingsPageBase::setVisibilityTabBtnMeeting(!surround && a, !surround && b, !surround && c, !surround && d, !surround && e,
                                                      !surround && f);
    ShowNamed(page, "btn_tab_srnd_pon_on", surround && a);
    ShowNamed(page, "btn_tab_srnd_pon_off", surround && b);
    ShowNamed(page, "btn_tab_srnd_pon_hilight", surround && c);
    ShowNamed(page, "btn_tab_srnd_poff_on", surround && d);
    ShowNamed(page, "btn_tab_srnd_poff_off", surround && e);
    ShowNamed(page, "btn_tab_srnd_poff_hilight", surround && f);
}

IAsyncAction SendReset(SettingsPageBase& page, Windows::Devices::Custom::IOControlCode code, Buffer input, Buffer& inputField,
                       AsyncStatus& status, bool markRunning) {
    // Keeps the page alive across the await. The two reference parameters must outlive the request
    // as well.
    auto self = page.shared_from_this();
    // One reset at a time; one that ended in failure does not block the next.
    if (!page.m_CustomDevice() || status == AsyncStatus::Started) co_return;
    try {
        auto sent = page.Request(code, input, 0, &inputField, nullptr);
        // Stored before the await, so that a second click during the request meets Started and is
        // turned away above.
        if (markRunning) status = sent.Status();
        co_await sent;
        status = markRunning ? sent.Status() : AsyncStatus::Completed;
    } catch (...) {
        if (markRunning) status = AsyncStatus::Error;
        page.SetAllControlState(false);
    }
}

IAsyncAction ReadMeetingMode(SettingsPageBase& page, Buffer& output, bool& meetingMode, kit::WriteCount const& switchOffs) {
    auto self = page.shared_from_this();
    // Marked before the request goes out, so a switch-off that begins while the answer is on its
    // way is noticed below.
    const std::uint32_t before = switchOffs.Mark();
    try {
        const bool answered = co_await page.Request(UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &output);
        if (answered && switchOffs.UnchangedSince(before)) meetingMode = ReadWord(output) == 1;
    } catch (...) {
        // the meeting state stays as it was
    }
}

void DrawSelectable(SettingsPageBase const& page, std::string const& prefix, std::string const& nameKey,
                    std::string const& borderKey, eCtrlState state) {
    // Each look shows three of the eight images: eOffHl, for example, shows the highlight, the
    // enabled name and the disabled border.
    const bool poff = state == ePOff, selected = state == eOn || state == eOnHl;
    ShowNamed(page, prefix + "_on", state == eOn);
    ShowNamed(page, prefix + "_off", state == eOff);
    ShowNamed(page, prefix + "_on_off_hilight", state == eOnHl || state == eOffHl);
    ShowNamed(page, prefix + "_poff", poff);
    ShowNamed(page, "img_name_" + nameKey + "_on", !poff);
    ShowNamed(page, "img_name_" + nameKey + "_poff", poff);
    ShowNamed(page, "border_enable_" + borderKey, selected);
    ShowNamed(page, "border_disable_" + borderKey, !selected);
}

IAsyncAction SwitchMeetingOff(SettingsPageBase& page, MeetingSwitchOff words, bool& meetingMode, kit::WriteCount& switchOffs) {
    auto self = page.shared_from_this();
    // Until the driver has the launched word (however this ends).
    const auto writing = switchOffs.Begin();
    // One request whose failure is not the page's: true when it was answered.
    auto send = [&page](Windows::Devices::Custom::IOControlCode code, std::uint32_t value) -> IAsyncOperation<bool> {
        // A failure becomes false, so one refused request does not keep the later ones from being
        // sent.
        try {
            co_return co_await page.Request(code, WordBuffer(value), 0, nullptr, nullptr);
        } catch (...) {
            co_return false;
        }
    };
    const bool keyCancel = (words.function & 7) == 7 && (words.functionMic & 1);
    if (keyCancel) {
        co_await send(UmdfDriverAccess::MSY_SET_KEYCANSEL_MTG, 0);
        co_await send(UmdfDriverAccess::MSY_SET_AUTO_MUTE_MTG, 0);
    }
    if ((words.functionMic & 2) && (words.micGen == 3 || words.micGen == 4))
        co_await send(UmdfDriverAccess::MSY_SET_BEAMFORMING_MTG, 0);
    // Cleared before the remaining awaits, so whatever draws the page meanwhile already sees the
    // meeting as off.
    meetingMode = false;
    if ((words.functionMic & 8) && words.micGen >= 5) {
        co_await send(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_MTG, 0);
        co_await send(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0);
    }
    // The device can go away during the awaits above, so it is checked again before the launched
    // words.
    if (!page.m_CustomDevice()) co_return;
    // With secondLaunchedBit 0x10, function 7 and micGen 5 send 0x10; function 3 lacks bit 2 and
    // sends 0.
    const std::uint32_t second = (words.function & 4) && words.micGen >= 2 ? words.secondLaunchedBit : 0;
    if (!co_await send(UmdfDriverAccess::MSY_SET_2ndLAUNCHED_MTG, second)) co_await send(UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, 0);
}

const char16_t* ChooseMeetingPage(std::uint32_t function, std::uint32_t functionMic, bool apo18WholeWord) {
    if (functionMic & 0x8) return u"MarlowSyStore.MainPage_MTG";
    if (functionMic & 0x4) return u"MarlowSyStore.MainPage_MTGAPO22";
    if (functionMic & 0x2) return u"MarlowSyStore.MainPage_MTGAPO20";
    // The two readings part when higher bits are set: with functionMic 0x11 and function 7, bit 0
    // leads to the APO18 page, while the whole word is not 1 and leads to the older page.
    const bool micOne = apo18WholeWord ? functionMic == 1 : (functionMic & 1) != 0;
    if ((function & 7) == 7 && micOne) return u"MarlowSyStore.MainPage_MTGAPO18";
    return u"MarlowSyStore.MainPage_MTGOld";
}

}  // namespace MarlowSyStore::effect_page
