// What every meeting page does with its two device lists: following a change of the endpoint set
// or of the Windows default device (the pages differ only by the rows of one table), its own
// endpoint collections and their rebuild after an audio-graph failure, the beamforming decision
// for the chosen microphone, and the driver's level-detector block with its word converter.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "settings_page.h"

namespace winrt::Windows::Media::Audio {
class AudioGraph;
}

namespace MarlowSyStore {

using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
using Buffer = winrt::Windows::Storage::Streams::Buffer;

// ---- The difference table ---------------------------------------------------------------------

enum class MeetingPageKind : std::uint8_t { Mtg, Apo22, Apo20, Apo18 };

struct MeetingDeviceRow {
    MeetingPageKind kind;
    bool micFirstCallGuard;          // a microphone change only rebinds until the first tick has run
    bool speakerFirstCallGuard;      // the same for a speaker change
    bool deviceChangeFlags;          // the page keeps m_bMicDeviceChange / m_bSpeakerDeviceChange
    bool beamformingAfterFollowMic;  // following the default microphone runs the beamforming check
    bool refreshCollections;         // every notification past the empty-list test re-lists the endpoints
    bool secondRenderEnumeration;    // the render collection is enumerated a second time
};

inline constexpr MeetingDeviceRow kMeetingDeviceRows[] = {
    {MeetingPageKind::Mtg, true, true, true, false, true, false},
    {MeetingPageKind::Apo22, true, true, false, true, false, true},
    {MeetingPageKind::Apo20, false, true, false, true, false, false},
    {MeetingPageKind::Apo18, false, true, false, false, false, false},
};

constexpr MeetingDeviceRow const& DeviceRowOf(MeetingPageKind kind) {
    return kMeetingDeviceRows[static_cast<std::size_t>(kind)];
}

// ---- Device lists ------------------------------------------------------------------------------

// One side (capture or render) of a page's device choice.
struct MeetingDeviceSide {
    std::shared_ptr<soundry::xaml::ComboBox> combo;
    std::shared_ptr<soundry::xaml::ToggleButton> follow;  // checked: follow the Windows default
    DeviceCollection list{nullptr};
};

// What a change notification needs of its page. The coroutine holds the page while it runs.
struct MeetingDeviceView {
    MeetingPageKind kind = MeetingPageKind::Apo18;
    std::shared_ptr<SettingsPageBase> page;
    MeetingDeviceSide mic, speaker;
    bool* micChanged = nullptr;      // the rows with deviceChangeFlags
    bool* speakerChanged = nullptr;
    std::function<void()> beamformingCheck;              // the rows with beamformingAfterFollowMic
    std::function<IAsyncAction(bool render)> refresh;    // the rows with refreshCollections
};

// NotifyMic (render false) / NotifySpeaker (render true) of every meeting page.
winrt::Windows::Foundation::IAsyncAction NotifyDeviceChange(MeetingDeviceView view, bool render, NotifyStatus status);

// The entry's endpoint of a list or combo item, or null for anything else.
winrt::Windows::Devices::Enumeration::DeviceInformation EntryDevice(winrt::Windows::Foundation::IInspectable const& item);

// The combo box's selected value set as the platform does: the first item whose value (the item
// itself, or its SelectedValuePath property) equals `value` is selected, else none.
void SetSelectedValue(soundry::xaml::ComboBox& combo, winrt::hstring const& value);

// The Windows default endpoint id of a side (role Default; "" without one).
winrt::hstring DefaultEndpointId(bool render);

// Selects the first entry whose endpoint id is `id`: its name as the selected value, then its
// index; none when absent (value "", index -1). False when nothing matched.
bool SelectFirstById(soundry::xaml::ComboBox& combo, winrt::hstring const& id);

// ---- Own endpoint collections ------------------------------------------------------------------

using DeviceList = std::optional<std::vector<winrt::Windows::Devices::Enumeration::DeviceInformation>>;

// PopulateInputDeviceList (render false) / PopulateOutputDeviceList (render true): enumerates the
// side's endpoints and stores them in `field` on the caller's (UI) thread; the render side keeps
// its selector in `selector` and, with the row's secondRenderEnumeration, enumerates again from a
// pool task. `keep` holds the fields' owner while it runs.
winrt::Windows::Foundation::IAsyncAction PopulateDevices(std::shared_ptr<void> keep, MeetingPageKind kind, bool render,
                                                         DeviceList* field, winrt::hstring* selector);

// ---- Audio-graph failure ---------------------------------------------------------------------

// The released graph and what follows: `sender` is disposed, `field` (the page's field that held
// it, if any) no longer refers to it, then `relist` (the pages that keep endpoint collections:
// output, then input) is awaited.
winrt::Windows::Foundation::IAsyncAction ReleaseFailedGraph(std::shared_ptr<void> keep,
                                                            winrt::Windows::Media::Audio::AudioGraph const& sender,
                                                            winrt::Windows::Media::Audio::AudioGraph* field,
                                                            std::function<IAsyncAction()> relist);

// Graph_UnrecoverableErrorOccurredRec: runs `work` on the dispatcher at Normal priority (on the
// UI thread: there at once) and completes once it has run. The raising thread is not held: the
// graph raises its error on its own thread, and releasing the graph ends that thread. A failure
// goes to the app's unhandled-error handling.
winrt::Windows::Foundation::IAsyncAction RunOnDispatcher(winrt::Windows::UI::Core::CoreDispatcher dispatcher,
                                                         std::function<IAsyncAction()> work);

// ---- Beamforming -------------------------------------------------------------------------------

// The names of the PC's built-in microphone array (substring match).
inline constexpr std::u16string_view kBuiltInMicNames[] = {
    u"内蔵",
    u"マイク配列 (デジタルマイク向けインテル",
    u"Microphone Array (デジタルマイク向けインテル",
};
bool IsBuiltInMicName(std::u16string_view name);

// A beamforming microphone: microphone function bit 0x2 at microphone generation 3 or later.
constexpr bool IsBeamformingCapable(std::uint32_t functionMic, std::int32_t micGen) {
    return (functionMic & 0x2) != 0 && micGen >= 3;
}

// What CheckDeviceAndBeamformingSet decides from the microphone's name and the page's state.
struct BeamformingInputs {
    std::optional<std::u16string> name;  // none: no microphone (nothing happens)
    bool fromPlaceholder = false;        // the name is the combo box's placeholder (follow switch on)
    std::uint32_t mode = 0;
    std::uint32_t headphone = 0;
    bool keyCancel = false;              // the keyboard-noise-cancel switch is checked
};
struct BeamformingDecision {
    bool send = false;
    bool value = false;
    bool setPageFlag = false;  // m_bBeamforming = value before sending
};
BeamformingDecision DecideBeamforming(BeamformingInputs const& in);

// The inputs from a page's controls: the follow switch, the combo box's placeholder or selected
// entry, and the keyboard-noise-cancel switch.
BeamformingInputs ReadBeamformingInputs(MeetingDeviceSide const& mic, soundry::xaml::ToggleButton const* keyCancel,
                                        std::uint32_t mode, std::uint32_t headphone);

// SetBeamformingMtg: false without a request when the page has no beamforming microphone or no
// tunnel; else sends the word (into `inputField`), sets m_bBeamforming and reports the tunnel's
// result; every failure is false.
winrt::Windows::Foundation::IAsyncOperation<bool> SendBeamforming(std::shared_ptr<SettingsPageBase> page, bool on,
                                                                  Buffer* inputField);

// One request through the tunnel's reporting variant: a new zeroed output of `outputSize` (kept
// in `outputField`), the input kept in `inputField`; false without a tunnel or when the tunnel
// reports false.
winrt::Windows::Foundation::IAsyncOperation<bool> TryRequest(std::shared_ptr<SettingsPageBase> page,
                                                             winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                             std::uint32_t outputSize, Buffer* inputField, Buffer* outputField);

// ---- Level-detector block -------------------------------------------------------------------

// One 4-byte word (with a 64-bit view) read as any of its types; the pattern passes unchanged.
class Converter {
public:
#define MARLOW_CONVERTER_VIEW(name, type, offset)                                 \
    type name() const { type v; std::memcpy(&v, bytes_ + (offset), sizeof v); return v; } \
    void name(type v) { std::memcpy(bytes_ + (offset), &v, sizeof v); }
    MARLOW_CONVERTER_VIEW(F, float, 0)
    MARLOW_CONVERTER_VIEW(I, std::int32_t, 0)
    MARLOW_CONVERTER_VIEW(UI, std::uint32_t, 0)
    MARLOW_CONVERTER_VIEW(S1, std::int16_t, 0)
    MARLOW_CONVERTER_VIEW(S2, std::int16_t, 2)
    MARLOW_CONVERTER_VIEW(US1, std::uint16_t, 0)
    MARLOW_CONVERTER_VIEW(US2, std::uint16_t, 2)
    MARLOW_CONVERTER_VIEW(C1, std::int8_t, 0)
    MARLOW_CONVERTER_VIEW(C2, std::int8_t, 1)
    MARLOW_CONVERTER_VIEW(C3, std::int8_t, 2)
    MARLOW_CONVERTER_VIEW(C4, std::int8_t, 3)
    MARLOW_CONVERTER_VIEW(UC1, std::uint8_t, 0)
    MARLOW_CONVERTER_VIEW(UC2, std::uint8_t, 1)
    MARLOW_CONVERTER_VIEW(UC3, std::uint8_t, 2)
    MARLOW_CONVERTER_VIEW(UC4, std::uint8_t, 3)
    MARLOW_CONVERTER_VIEW(L, std::int64_t, 0)
    MARLOW_CONVERTER_VIEW(UL, std::uint64_t, 0)
#undef MARLOW_CONVERTER_VIEW

private:
    unsigned char bytes_[8] = {};
};

// The driver's 32-byte level-detector block: eight little-endian floats, the auto-mute time in
// milliseconds last.
struct LevDet {
    float m_fMainTrim = 0, m_fDetTrim = 0, m_fThruSel = 0, m_fAECSel = 0, m_fLPF_F = 0, m_fLPF_G = 0, m_fDetLev = 0,
          m_fDetTime = 0;
    static constexpr std::size_t kBytes = 32;
    // From the block's words, each taken as a float pattern; a shorter block: none.
    static std::optional<LevDet> FromBytes(std::span<const std::uint8_t> block, Converter& conv);
    std::array<std::uint8_t, kBytes> Bytes(Converter& conv) const;
};

}  // namespace MarlowSyStore
