// The helpers the APO meeting pages' wiring (meeting_apo_page.inl) and the pages' own sources
// share: the elements the wiring needs, the answer words, the mode buttons' layers, the
// requests of one word or one endpoint field.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "endpoint_keys.h"
#include "meeting_apo_page.h"
#include "winrt/media.h"

namespace MarlowSyStore {

namespace meeting_apo_page_detail {

using kit::Show;

// An element the wiring needs; a markup without it fails the caller instead of crashing.
template <class T>
T& Need(std::shared_ptr<T> const& element) {
    if (!element) throw winrt::hresult_error(E_POINTER, u"The page has no such element.");
    return *element;
}

// The little-endian word at `offset` of an answer; an answer too short to hold it fails.
inline std::uint32_t AnswerWord(winrt::Windows::Storage::Streams::Buffer const& answer, std::uint32_t offset = 0) {
    if (!answer || answer.Length() < offset + 4) throw winrt::hresult_error(E_BOUNDS, u"The answer is too short.");
    const std::uint8_t* b = answer.data() + offset;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// A switch's position as the handlers read it: only a checked switch is on (an undetermined one
// counts as off).
template <class T>
bool SwitchOn(std::shared_ptr<T> const& toggle) { return Need(toggle).IsChecked() == true; }

inline bool IsPersonalMode(std::uint32_t mode) { return mode == ePersonal || mode == eSingleRC; }
inline bool IsMultiMode(std::uint32_t mode) { return mode == eMulti || mode == eMultiRC; }

// One mode button's layers; a page without a layer leaves it null.
struct ModeLayers {
    std::shared_ptr<soundry::xaml::UIElement> on, off, hl, poff, disable, nameOn, namePoff;
};

inline void HideLayers(ModeLayers const& l) {
    for (auto const& e : {l.on, l.off, l.hl, l.poff, l.disable, l.nameOn, l.namePoff}) Show(e, false);
}

// One mode button's layers for a look; `disabled` shows the disable layer in place of "off".
// A null `disable` layer is left as it is.
inline void DrawLayers(ModeLayers const& l, eCtrlState state, bool disabled) {
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    Show(l.on, on);
    Show(l.off, off && !(disabled && l.disable));
    if (l.disable) Show(l.disable, off && disabled);
    Show(l.hl, hl);
    Show(l.poff, poff);
    Show(l.nameOn, !poff);
    Show(l.namePoff, poff);
}

inline std::shared_ptr<SettingsPageBase> PageOf(SettingsPageBase& page) {
    return std::static_pointer_cast<SettingsPageBase>(page.shared_from_this());
}

inline winrt::Windows::Foundation::IAsyncOperation<bool> SendWord(std::shared_ptr<SettingsPageBase> page,
                                                                  winrt::Windows::Devices::Custom::IOControlCode code,
                                                                  std::uint32_t value, winrt::Windows::Storage::Streams::Buffer* field) {
    try {
        co_return co_await TryRequest(page, code, WordBuffer(value), 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

inline winrt::Windows::Foundation::IAsyncOperation<bool> SendEndpoint(std::shared_ptr<SettingsPageBase> page,
                                                                      winrt::Windows::Devices::Custom::IOControlCode code,
                                                                      std::u16string id, winrt::Windows::Storage::Streams::Buffer* field) {
    try {
        // A text longer than the driver's 260 units is refused, never cut into another endpoint's.
        if (id.size() > kEndpointIdUnits) co_return false;
        winrt::Windows::Storage::Streams::Buffer buffer(kEndpointIdBytes);
        if (!EncodeEndpointField(id, std::span<std::uint8_t, kEndpointIdBytes>(buffer.data(), kEndpointIdBytes))) co_return false;
        buffer.Length(kEndpointIdBytes);
        co_return co_await TryRequest(page, code, buffer, 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

inline constexpr const char16_t* kMuteTimeLabels[kMuteTimeChoices] = {
    u" 30秒", u" 40秒", u" 50秒", u" 1 分", u" 2 分", u" 3 分", u" 4 分", u" 5 分", u" 6 分", u" 7 分", u" 8 分", u" 9 分", u" 10 分"};
inline constexpr std::uint32_t kMuteTimeMs[kMuteTimeChoices] = {30000,  40000,  50000,  60000,  120000, 180000, 240000,
                                                                300000, 360000, 420000, 480000, 540000, 600000};

// A request operation that sends nothing: false.
inline winrt::Windows::Foundation::IAsyncOperation<bool> NothingSent() { co_return false; }
}  // namespace meeting_apo_page_detail

}  // namespace MarlowSyStore
