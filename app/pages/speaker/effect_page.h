// What the speaker and headphone pages share beside the frame: the level triple of a surround
// mode, the slider value as a driver word, the look of a selectable button with its name and
// border layers, the meeting switch-off that turning an effect on begins with, and the choice
// of the meeting page the meeting tab opens.
#pragma once

#include <cstdint>
#include <string>

#include "page_kit.h"

namespace MarlowSyStore {

// The surround modes of both effect pages.
enum eAudioMode : std::uint32_t { eMusic = 0, eTv = 1, eCinema = 2, eLive = 3, eSports = 4, eAudioModeEnd = 5 };
enum eLevel : std::uint32_t { eADV = 0, eCLV = 1, eS3D = 2, eLevelEnd = 3 };

// The three levels of one surround mode.
struct stLevel {
    std::uint32_t ADV = 0, CLV = 0, S3D = 0;
    friend bool operator==(stLevel const&, stLevel const&) = default;
};

namespace effect_page {

using UIElementPtr = std::shared_ptr<soundry::xaml::UIElement>;

using kit::Show;

// A slider's value as the level the driver keeps: rounded to the nearest whole number; false
// (nothing to store) for a value that is not a number or lies outside 0 ... 4294967295.
bool SliderWord(double value, std::uint32_t& word);

// The images of a selectable button for one look: `prefix`_on, _off, _on_off_hilight, _poff,
// the name images img_name_`key`_on (every look but ePOff) and _poff, and the borders
// border_enable_`key` (eOn, eOnHl) and border_disable_`key` (the others).
void DrawSelectable(SettingsPageBase const& page, std::string const& prefix, std::string const& nameKey,
                    std::string const& borderKey, eCtrlState state);

// The meeting side switched off before an effect goes on while a meeting mode runs, in order:
// key cancel and auto mute, beamforming, the meeting flag, AI speech enhancement and its model,
// then the second-launched word (`secondLaunchedBit` added where the words allow it) and, only
// when that request failed, the launched word. Every request's failure is swallowed; nothing
// is sent without a device.
struct MeetingSwitchOff {
    std::uint32_t function = 0, functionMic = 0;
    std::int32_t micGen = 0;
    std::uint32_t secondLaunchedBit = 0;  // 0x10 from the speaker page, 0x20 from the headphone page
};
winrt::Windows::Foundation::IAsyncAction SwitchMeetingOff(SettingsPageBase& page, MeetingSwitchOff words, bool& meetingMode);

// The meeting page the meeting tab opens, by the capability words (the first rule that holds):
// microphone bit 3, bit 2, bit 1, then speaker bits 0 to 2 with microphone word 1 (speaker page:
// the whole word; headphone page: bit 0), else the older page.
const char16_t* ChooseMeetingPage(std::uint32_t function, std::uint32_t functionMic, bool apo18WholeWord);

}  // namespace effect_page
}  // namespace MarlowSyStore
