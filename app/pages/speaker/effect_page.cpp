#include "effect_page.h"

#include <cmath>

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore::effect_page {

bool SliderWord(double value, std::uint32_t& word) {
    if (!std::isfinite(value)) return false;
    const double rounded = std::nearbyint(value);
    if (rounded < 0 || rounded > 4294967295.0) return false;
    word = static_cast<std::uint32_t>(rounded);
    return true;
}

namespace {

void ShowNamed(SettingsPageBase const& page, std::string const& name, bool visible) {
    Show(std::dynamic_pointer_cast<xaml::UIElement>(page.FindName(name)), visible);
}

}  // namespace

void DrawSelectable(SettingsPageBase const& page, std::string const& prefix, std::string const& nameKey,
                    std::string const& borderKey, eCtrlState state) {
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

IAsyncAction SwitchMeetingOff(SettingsPageBase& page, MeetingSwitchOff words, bool& meetingMode) {
    auto self = page.shared_from_this();
    // One request whose failure is not the page's: true when it was answered.
    auto send = [&page](Windows::Devices::Custom::IOControlCode code, std::uint32_t value) -> IAsyncOperation<bool> {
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
    meetingMode = false;
    if ((words.functionMic & 8) && words.micGen >= 5) {
        co_await send(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_MTG, 0);
        co_await send(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0);
    }
    if (!page.m_CustomDevice()) co_return;
    const std::uint32_t second = (words.function & 4) && words.micGen >= 2 ? words.secondLaunchedBit : 0;
    if (!co_await send(UmdfDriverAccess::MSY_SET_2ndLAUNCHED_MTG, second)) co_await send(UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, 0);
}

const char16_t* ChooseMeetingPage(std::uint32_t function, std::uint32_t functionMic, bool apo18WholeWord) {
    if (functionMic & 0x8) return u"MarlowSyStore.MainPage_MTG";
    if (functionMic & 0x4) return u"MarlowSyStore.MainPage_MTGAPO22";
    if (functionMic & 0x2) return u"MarlowSyStore.MainPage_MTGAPO20";
    const bool micOne = apo18WholeWord ? functionMic == 1 : (functionMic & 1) != 0;
    if ((function & 7) == 7 && micOne) return u"MarlowSyStore.MainPage_MTGAPO18";
    return u"MarlowSyStore.MainPage_MTGOld";
}

}  // namespace MarlowSyStore::effect_page
