// What the meeting pages share: their capability bits, meeting modes and controls, and the rules
// by which they draw the meeting-mode buttons and tabs (power, active mode, display mode, hover).
// The rules are written over any meeting page P that has the meeting fields (m_bIsMeetingMode,
// m_bRC, m_uHeadphone, m_bIsSpOn, m_bIsHpOn, the locked Mode) and the drawing operations
// (SwitchImages, ActivateMode, setVisibilityRadioBtnHeadphone, the tab setters).
#pragma once

#include <cstdint>

#include "page_kit.h"
#include "settings_page.h"

namespace MarlowSyStore {

// What the driver's capability words switch on.
inline constexpr std::uint32_t ENABLE_REN_RC = 1, ENABLE_REN_ADV = 2, ENABLE_DEVSEL = 4;
inline constexpr std::uint32_t ENABLE_CAP_AUTOMUTE = 1, ENABLE_CAP_BEAMFORMING = 2, ENABLE_CAP_FEEDBACK_NSLEVEL = 4,
                               ENABLE_CAP_TARGETSPEAKER_EMPHASIS = 8;
inline constexpr std::uint32_t HEADPHONE_OFF = 0, HEADPHONE_ON = 1;

enum eMeetingMode : std::uint32_t { ePersonal = 0, eMulti = 1, eSingleRC = 2, eMultiRC = 3, eMeetingModeEnd = 4 };
// The meeting page's drawable controls after the frame's tabs.
enum eMtgCtrls : std::int32_t { eOffBtn = 4, ePersonalBtn = 5, eMultiBtn = 6, eHeadphoneBtn = 7 };

struct MtgRegAllParameters {
    std::uint32_t Mode = ePersonal;
};

namespace meeting {

// The mode as sent with room correction folded into its low byte (Personal 0 <-> 2, Multi 1 <-> 3).
inline std::uint32_t FoldRoomCorrection(std::uint32_t mode, bool rc) {
    const std::uint32_t low = mode & 0xFF;
    if (rc && (low == ePersonal || low == eMulti)) return (mode & ~0xFFu) | (low + 2);
    if (!rc && (low == eSingleRC || low == eMultiRC)) return (mode & ~0xFFu) | (low - 2);
    return mode;
}

// The button of a mode (Personal for 0 and 2, Multi for 1 and 3), eNon for any other.
inline std::int32_t ModeButton(std::uint32_t mode) {
    if (mode == ePersonal || mode == eSingleRC) return ePersonalBtn;
    if (mode == eMulti || mode == eMultiRC) return eMultiBtn;
    return eNon;
}

// While headphones are the output of an ADV page only the headphone button selects a mode.
template <class P>
bool HeadphonesActive(P const& p) {
    return p.IsAdvCapable() && p.m_uHeadphone != 0;
}

// Whether a tab shows its power-on set: the speaker and headphone effects while no meeting runs,
// the meeting tab while one does.
template <class P>
bool TabEffectRunning(P const& p, std::int32_t tab) {
    switch (tab) {
        case eSpeakerBtn: return p.m_bIsSpOn && !p.m_bIsMeetingMode;
        case eHeadphonesBtn: return p.m_bIsHpOn && !p.m_bIsMeetingMode;
        case eMeetingBtn: return p.m_bIsMeetingMode;
        default: return false;
    }
}

// The headphone button's layers: usable only while headphones are the output, else its off look
// is the disabled one.
template <class P>
void DrawHeadphoneLayers(P& p, bool on, bool off, bool hl) {
    kit::Show(p.btn_mtg_Headphone_on, on);
    kit::Show(p.btn_mtg_Headphone_hilight, hl);
    const bool usable = HeadphonesActive(p);
    kit::Show(p.btn_mtg_Headphone_off, usable && off);
    kit::Show(p.btn_mtg_Headphone_disable, !usable && off);
}

template <class P>
void DrawNotSelected(P& p, std::int32_t control) {
    p.SwitchImages(control, p.m_HighlightControl == control ? eOffHl : eOff, false);
}

template <class P>
void ActivateMode(P& p, std::uint32_t mode, bool enabled) {
    auto look = [&](std::int32_t button) { return enabled ? (p.m_HighlightControl == button ? eOnHl : eOn) : eOff; };
    const std::int32_t button = ModeButton(mode);
    if (button == eNon) {
        p.SwitchImages(ePersonalBtn, ePOff, false);
        p.SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    if (HeadphonesActive(p)) {
        p.SwitchImages(eHeadphoneBtn, look(eHeadphoneBtn), false);
        return;
    }
    p.SwitchImages(button, look(button), false);
    // The headphone button looks unavailable while headphones are not the output.
    if (p.IsAdvCapable() && !p.m_bIsFirstCall) p.setVisibilityRadioBtnHeadphone(false, true, false);
}

template <class P>
void DeactivateMode(P& p, std::uint32_t mode, bool enabled) {
    const std::int32_t button = ModeButton(mode);
    if (button == eNon) {
        p.SwitchImages(ePersonalBtn, ePOff, false);
        p.SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    p.SwitchImages(button, enabled && p.m_HighlightControl == button ? eOffHl : eOff, false);
}

template <class P>
void ChangePowerButtonEnabled(P& p, bool enabled) {
    DrawNotSelected(p, eSpeakerBtn);
    DrawNotSelected(p, eHeadphonesBtn);
    p.SwitchImages(eMeetingBtn, p.m_HighlightControl == eMeetingBtn ? eOnHl : eOn, false);
    if (enabled) {
        // The active button is drawn after the other drawing of the same button.
        std::uint32_t selected = p.m_LockedRegAllParams().Mode;
        if (selected == ePersonal) selected = eSingleRC;
        else if (selected == eMulti) selected = eMultiRC;
        for (std::uint32_t index = 0; index < 4; ++index) {
            if (index == selected) {
                if (p.m_bIsMeetingMode) p.ActivateMode(index, true);
            } else {
                DrawNotSelected(p, index % 2 == 0 ? ePersonalBtn : eMultiBtn);
            }
        }
        DrawNotSelected(p, eOffBtn);
    } else {
        DrawNotSelected(p, ePersonalBtn);
        DrawNotSelected(p, eMultiBtn);
        p.SwitchImages(eOffBtn, p.m_HighlightControl == eOffBtn ? eOnHl : eOn, false);
        DrawNotSelected(p, eHeadphoneBtn);
    }
}

template <class P>
void ChangeDisplayMode(P& p) {
    const std::uint32_t mode = p.m_LockedRegAllParams().Mode;
    auto notSelected = [&](std::int32_t button) {
        p.SwitchImages(button, p.m_bIsMeetingMode && p.m_HighlightControl == button ? eOffHl : eOff, false);
    };
    if (mode <= eMultiRC) {
        notSelected(ModeButton(mode) == ePersonalBtn ? eMultiBtn : ePersonalBtn);
        p.ActivateMode(mode, p.m_bIsMeetingMode);
    } else {
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
    }
    if (p.m_HighlightControl == eOffBtn) p.SwitchImages(eOffBtn, p.m_bIsMeetingMode ? eOffHl : eOnHl, false);
    else p.SwitchImages(eOffBtn, p.m_bIsMeetingMode ? eOff : eOn, false);
}

// ---- Hover over the mode buttons and the tabs ----------------------------------------------------

template <class P>
void HoverOff(P& p, bool entered) {
    p.m_HighlightControl = entered ? std::int32_t{eOffBtn} : std::int32_t{eNon};
    if (entered) p.SwitchImages(eOffBtn, p.m_bIsMeetingMode ? eOffHl : eOnHl, false);
    else p.SwitchImages(eOffBtn, p.m_bIsMeetingMode ? eOff : eOn, false);
}

// Personal (ePersonalBtn) or Multi (eMultiBtn).
template <class P>
void HoverMode(P& p, std::int32_t button, bool entered) {
    if (HeadphonesActive(p)) return;
    const std::uint32_t base = button == ePersonalBtn ? ePersonal : eMulti;
    const std::uint32_t mode = p.m_bRC ? base + 2 : base;
    const bool selected = p.m_LockedRegAllParams().Mode == mode;
    p.m_HighlightControl = entered ? button : std::int32_t{eNon};
    if (entered) p.SwitchImages(button, selected ? eOnHl : eOffHl, false);
    else p.SwitchImages(button, p.m_bIsMeetingMode && selected ? eOn : eOff, false);
}

template <class P>
void HoverHeadphone(P& p, bool entered) {
    if (p.IsAdvCapable() && p.m_uHeadphone != 1) return;
    p.m_HighlightControl = entered ? std::int32_t{eHeadphoneBtn} : std::int32_t{eNon};
    if (entered) p.SwitchImages(eHeadphoneBtn, p.m_LockedRegAllParams().Mode == 1 ? eOnHl : eOffHl, false);
    else p.SwitchImages(eHeadphoneBtn, p.m_bIsMeetingMode ? eOn : eOff, false);
}

// A tab entered shows its highlight; left, its off look (the meeting tab: its on look). The set
// drawn is the power-on one while the tab's effect runs.
template <class P>
void HoverTab(P& p, std::int32_t tab, bool entered) {
    p.m_HighlightControl = entered ? tab : std::int32_t{eNon};
    if (p.m_bIsFirstCall) return;
    const bool pon = TabEffectRunning(p, tab);
    bool set[6] = {};
    if (entered) set[2] = pon, set[5] = !pon;
    else if (tab == eMeetingBtn) set[0] = pon, set[3] = !pon;
    else set[1] = pon, set[4] = !pon;
    if (tab == eSpeakerBtn) p.setVisibilityTabBtnSpeaker(set[0], set[1], set[2], set[3], set[4], set[5]);
    else if (tab == eHeadphonesBtn) p.setVisibilityTabBtnHeadphones(set[0], set[1], set[2], set[3], set[4], set[5]);
    else p.setVisibilityTabBtnMeeting(set[0], set[1], set[2], set[3], set[4], set[5]);
}

}  // namespace meeting
}  // namespace MarlowSyStore
