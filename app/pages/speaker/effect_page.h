// What the speaker and headphone pages share beside the frame: the level triple of a surround
// mode, the slider value as a driver word, the look of a selectable button with its name and
// border layers, the five mode buttons with their three sliders, the effect's availability
// backup, the reset request, the meeting tab's two image families, the meeting switch-off that
// turning an effect on begins with, and the choice of the meeting page the meeting tab opens.
// The templates work on either page through the members both declare under the same names.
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
using winrt::Windows::Storage::Streams::Buffer;

using kit::Show;

// The levels of a surround mode in a record that holds the five triples; null for a mode
// outside 0 to 4.
template <class Record>
auto ModeLevels(Record& r, std::uint32_t mode) -> decltype(&r.MusicLevel) {
    switch (mode) {
        case eMusic: return &r.MusicLevel;
        case eTv: return &r.TvLevel;
        case eCinema: return &r.CinemaLevel;
        case eLive: return &r.LiveLevel;
        case eSports: return &r.SportsLevel;
        default: return nullptr;
    }
}

// Little-endian words as a request's input; the three level words at word `first` of an answer
// (zeros where it is short).
Buffer WordsBuffer(std::initializer_list<std::uint32_t> words);
stLevel LevelsAt(Buffer const& answer, std::uint32_t first);

// A slider's value as the level the driver keeps: rounded to the nearest whole number; false
// (nothing to store) for a value that is not a number or lies outside 0 ... 4294967295.
bool SliderWord(double value, std::uint32_t& word);

// The look of a control, selected or not, highlighted while it is under the pointer.
inline eCtrlState Look(SettingsPageBase const& page, std::int32_t control, bool selected) {
    const bool highlighted = page.m_HighlightControl == control;
    return selected ? (highlighted ? eOnHl : eOn) : (highlighted ? eOffHl : eOff);
}

// One of `count` exclusive buttons from `first`: drawn selected or not while `enabled`, ePOff
// when not; a choice outside the range draws all of them ePOff.
void DrawChoice(SettingsPageBase& page, std::int32_t first, std::uint32_t count, std::uint32_t choice, bool enabled, bool selected);

// The five mode buttons from `first`: the one of `selected` active, the others inactive, all
// ePOff when not `enabled`.
void DrawModes(SettingsPageBase& page, std::int32_t first, std::uint32_t selected, bool enabled);

// The half-size power toggle's three images (it has no power-off image: ePOff shows off).
void DrawHalfPower(SettingsPageBase const& page, eCtrlState state);

// The meeting tab's six looks: the meeting family, or the surround family when `surround`; the
// other family's images collapsed.
void ShowMeetingTab(SettingsPageBase& page, bool surround, bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl);

// ---- The modes and their sliders -------------------------------------------------------------

// A slider's move stored as that level of the record's current mode, then written with fade 0
// when `apply` (the user moved it, not the page).
template <class Page>
void StoreModeLevel(Page& page, std::shared_ptr<soundry::xaml::Slider> const& slider, std::uint32_t stLevel::*level, bool apply) {
    std::uint32_t value = 0;
    if (!slider || !SliderWord(slider->Value(), value)) return;
    auto record = page.m_LockedRegAllParams();
    stLevel* levels = record.Level(record.Mode);
    if (!levels) return;
    levels->*level = value;
    page.m_LockedRegAllParams(record);
    if (apply) page.SetAllParameters(0);
}

// The three sliders moved to the levels of the record's mode (Music's for a mode outside the
// five), their apply flags cleared meanwhile so that nothing is sent.
template <class Page, class Record>
void ShowModeLevels(Page& page, Record const& record) {
    const stLevel* levels = record.Level(record.Mode);
    if (!levels) levels = &record.MusicLevel;
    page.m_bApplyAdv = page.m_bApplyClv = page.m_bApplyS3d = false;
    if (page.AdvSlider) page.AdvSlider->Value(levels->ADV);
    if (page.ClvSlider) page.ClvSlider->Value(levels->CLV);
    if (page.S3dSlider) page.S3dSlider->Value(levels->S3D);
    page.m_bApplyAdv = page.m_bApplyClv = page.m_bApplyS3d = true;
}

// The radio button of `mode` checked (none for a mode outside the five).
template <class Page>
void CheckModeButton(Page& page, std::uint32_t mode) {
    const std::shared_ptr<soundry::xaml::RadioButton> buttons[] = {page.MusicRbtn, page.TvRbtn, page.CinemaRbtn, page.LiveRbtn,
                                                                   page.SportsRbtn};
    if (mode < eAudioModeEnd && buttons[mode]) buttons[mode]->IsChecked(true);
}

// A record read from the driver shown: the radio button of its mode checked, the mode's levels
// on the sliders.
template <class Page, class Record>
void ShowMode(Page& page, Record const& record) {
    CheckModeButton(page, record.Mode);
    ShowModeLevels(page, record);
}

// A mode button clicked: the record's mode set; when it changed, both buttons redrawn, the
// sliders moved to its levels and the record written with fade 2. The clicked button is checked
// again here: a poll's read that was answered between the click and this body showed its own
// record and checked that record's mode, and the poll shows nothing again once the driver
// holds the record this writes.
template <class Page>
void ChooseMode(Page& page, std::uint32_t mode) {
    auto record = page.m_LockedRegAllParams();
    const std::uint32_t old = record.Mode;
    record.Mode = mode;
    page.m_LockedRegAllParams(record);
    CheckModeButton(page, mode);
    if (old == mode) return;
    page.ActivateMode(mode, true);
    page.DeactivateMode(old, true);
    ShowModeLevels(page, record);
    page.SetAllParameters(2);
}

// After a size change: the mode buttons and the power toggle by the record's power word and the
// meeting mode.
template <class Page>
void ChangeDisplayMode(Page& page) {
    const auto record = page.m_LockedRegAllParams();
    const bool on = !page.m_bIsMeetingMode && record.IsPowerOn != 0;
    DrawModes(page, Page::eMusicBtn, record.Mode, on);
    page.SwitchImages(Page::ePowerBtn, Look(page, Page::ePowerBtn, on), false);
}

// ---- Availability, reset, meeting state --------------------------------------------------------

// A visit's start, once the stored record is the empty one: the page drawn and enabled for the
// effect off, and the power toggle taking no input until the first info read has enabled it by
// the availability (FollowAvailability), when the record read before it is the driver's. Before
// that a click would be drawn but not written (nothing is written before the first tick) and
// the first read would undo it.
template <class Page>
void AwaitFirstRecord(Page& page) {
    page.ChangePowerButtonEnabled(false);
    if (page.PowerChkbx) page.PowerChkbx->IsEnabled(false);
}

// The codec's effect availability as an info read found it, with the page's power as drawn
// (`power`). Unchanged: the page drawn. Changed: the first change saves the record's power word
// in Backup_IsPowerOn and forces it to the availability, the next one restores the saved word;
// the record is stored, the page drawn and the record written with fade 1 (once the read has
// released the write semaphore). The power toggle is enabled by the availability.
template <class Page>
void FollowAvailability(Page& page, bool available, bool power) {
    if (available == page.OldEffect) {
        page.ChangePowerButtonEnabled(power && available);
    } else {
        auto record = page.m_LockedRegAllParams();
        if (!page.SetBackup) {
            page.Backup_IsPowerOn = record.IsPowerOn;
            page.SetBackup = true;
            record.IsPowerOn = available ? 1 : 0;
        } else {
            record.IsPowerOn = page.Backup_IsPowerOn;
            page.SetBackup = false;
        }
        page.m_LockedRegAllParams(record);
        page.ChangePowerButtonEnabled(power && available);
        page.SetAllParameters(1);
        page.OldEffect = available;
    }
    if (page.PowerChkbx) page.PowerChkbx->IsEnabled(available);
}

// A reset request, sent only with a device and while no earlier reset runs (`status` not
// Started). With `markRunning` the status is Started while it runs and then its final one;
// without, it only becomes Completed once the request has completed. A failure disables the page.
winrt::Windows::Foundation::IAsyncAction SendReset(SettingsPageBase& page, winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                   Buffer& inputField, winrt::Windows::Foundation::AsyncStatus& status, bool markRunning);

// The launched word: the meeting mode runs while it is 1; a failed read leaves it as it was.
// `switchOffs` counts the page's meeting switch-offs: an answer to a read sent before or while
// the page switched the meeting off is older than the switch-off and leaves the mode as the
// switch-off made it.
winrt::Windows::Foundation::IAsyncAction ReadMeetingMode(SettingsPageBase& page, Buffer& output, bool& meetingMode,
                                                         kit::WriteCount const& switchOffs);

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
winrt::Windows::Foundation::IAsyncAction SwitchMeetingOff(SettingsPageBase& page, MeetingSwitchOff words, bool& meetingMode,
                                                          kit::WriteCount& switchOffs);

// The meeting page the meeting tab opens, by the capability words (the first rule that holds):
// microphone bit 3, bit 2, bit 1, then speaker bits 0 to 2 with microphone word 1 (speaker page:
// the whole word; headphone page: bit 0), else the older page.
const char16_t* ChooseMeetingPage(std::uint32_t function, std::uint32_t functionMic, bool apo18WholeWord);

}  // namespace effect_page
}  // namespace MarlowSyStore
