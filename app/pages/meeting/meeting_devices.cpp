/*
 * Keeps a meeting page's microphone and speaker combo boxes in step with the endpoints, works out
 * beamforming, and carries requests and settings blocks to the driver. A device notification
 * enters at NotifyDeviceChange, which rebinds the list and then selects the system default or
 * keeps the manual choice; for a microphone it can also call the view's beamforming check.
 * ReadBeamformingInputs collects the state of the controls for DecideBeamforming, which touches no
 * control itself, and SendBeamforming passes an on or off to TryRequest. Requests and enumerations
 * hold a shared pointer across their awaits, because they use the owner's fields after resuming.
 */
#include "meeting_devices.h"

#include "main_page_mtg.h"
#include "page_kit.h"
#include "winrt/media.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Media::Devices::AudioDeviceRole;
using winrt::Windows::Media::Devices::MediaDevice;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace meeting_devices_detail {

constexpr std::chrono::milliseconds kDefaultDeviceWait{200};

xaml::ComboBox& ComboOf(MeetingDeviceSide const& side) {
    if (!side.combo) throw hresult_error(E_POINTER, u"The page has no device combo box.");
    return *side.combo;
}

// A missing toggle and an undetermined one both count as unchecked.
bool IsChecked(std::shared_ptr<xaml::ToggleButton> const& toggle) { return toggle && toggle->IsChecked() == true; }

hstring EntryId(IInspectable const& item) {
    const auto device = EntryDevice(item);
    return device ? device.Id() : hstring();
}

// Selects every index whose entry has `id` (in item order: the last one stays selected).
bool SelectEveryIndexOf(xaml::ComboBox& combo, hstring const& id) {
    // This is a copy, so each index is checked against the live item count before it is selected.
    const std::vector<IInspectable> items = combo.current_items();
    bool matched = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (EntryId(items[i]) != id) continue;
        if (i < combo.current_items().size()) combo.SelectedIndex(static_cast<std::int32_t>(i));
        matched = true;
    }
    return matched;
}

}  // namespace meeting_devices_detail

using namespace meeting_devices_detail;

DeviceInformation EntryDevice(IInspectable const& item) {
    if (!item) return nullptr;
    if (auto entry = std::dynamic_pointer_cast<DeviceInformationDisplay>(item.object())) return entry->DeviceInformation();
    return nullptr;
}

// Selects the first entry whose value equals the text and clears the selection when there is none.
// The value is the property named by SelectedValuePath, or the entry itself when no path is set;
// an entry whose value is not a string is passed over.
void SetSelectedValue(xaml::ComboBox& combo, hstring const& value) {
    const std::vector<IInspectable> items = combo.current_items();
    const hstring path = combo.SelectedValuePath();
    for (std::size_t i = 0; i < items.size(); ++i) {
        IInspectable itemValue = items[i];
        if (!path.empty()) {
            auto source = xaml::try_as<xaml::IPropertySource>(items[i]);
            itemValue = source ? source->GetPropertyValue(path) : nullptr;
        }
        const auto* text = itemValue ? winrt::try_unbox<hstring>(itemValue) : nullptr;
        if (text && *text == value) {
            combo.SelectedIndex(static_cast<std::int32_t>(i));
            return;
        }
    }
    if (combo.SelectedIndex() != -1) combo.SelectedIndex(-1);
}

hstring DefaultEndpointId(bool render) {
    return render ? MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole::Default)
                  : MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default);
}

// Returns false, with nothing selected, when no entry has the id.
bool SelectFirstById(xaml::ComboBox& combo, hstring const& id) {
    const std::vector<IInspectable> items = combo.current_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto device = EntryDevice(items[i]);
        if (!device || device.Id() != id) continue;
        // Names need not be unique, so the index set next has the last word. With two entries
        // named alike and the second one's id wanted, a value path giving the name selects index 0
        // here, then the next line moves to index 1.
        SetSelectedValue(combo, device.Name());
        if (i < combo.current_items().size()) combo.SelectedIndex(static_cast<std::int32_t>(i));
        return true;
    }
    SetSelectedValue(combo, u"");
    // Undoes whatever the value search may have selected, so a miss ends at -1.
    if (combo.SelectedIndex() != -1) combo.SelectedIndex(-1);
    return false;
}

IAsyncAction NotifyDeviceChange(MeetingDeviceView view, bool render, NotifyStatus status) {
    MeetingDeviceRow const& row = DeviceRowOf(view.kind);
    // A copy in the coroutine frame: it keeps the combo box behind the reference below alive
    // across the awaits.
    MeetingDeviceSide const side = render ? view.speaker : view.mic;
    xaml::ComboBox& combo = ComboOf(side);

    if (status == NotifyStatus::Added || status == NotifyStatus::Removed) combo.ItemsSource(side.list);
    // Tested after the rebinding, so a first call still gets the new list but changes no flag or
    // selection.
    if ((render ? row.speakerFirstCallGuard : row.micFirstCallGuard) && view.page && view.page->m_bIsFirstCall) co_return;
    if (row.deviceChangeFlags)
        if (bool* changed = render ? view.speakerChanged : view.micChanged) *changed = true;
    if (!side.list || side.list.Size() == 0) {
        SetSelectedValue(combo, u"");
        co_return;
    }

    if (IsChecked(side.follow)) {
        // The default is read only after the wait, so a switch of default made within those 200 ms
        // is still picked up.
        co_await winrt::System::Threading::Tasks::Task::Delay(kDefaultDeviceWait);
        const hstring id = DefaultEndpointId(render);
        if (!id.empty()) {
            SelectFirstById(combo, id);
            if (!render && row.beamformingAfterFollowMic && view.beamformingCheck) view.beamformingCheck();
        }
    } else {
        // Taken from the selected entry after any rebinding. A manual choice that is still listed
        // is selected again without a wait; otherwise the default device takes its place.
        const hstring chosen = EntryId(combo.SelectedItem());
        if (chosen.empty() || !SelectEveryIndexOf(combo, chosen)) {
            co_await winrt::System::Threading::Tasks::Task::Delay(kDefaultDeviceWait);
            SelectEveryIndexOf(combo, DefaultEndpointId(render));
        }
    }

    if (row.refreshCollections && view.refresh) co_await view.refresh(render);
}

// `field` is written after an await, so it must point into something `keep` holds alive.
// `selector` is filled for the render side only.
IAsyncAction PopulateDevices(std::shared_ptr<void> keep, MeetingPageKind kind, bool render, DeviceList* field, hstring* selector) {
    if (!render) {
        auto found = co_await DeviceInformation::FindAllAsync(MediaDevice::GetAudioCaptureSelector());
        if (field) *field = std::move(found);
        co_return;
    }
    const hstring renderSelector = MediaDevice::GetAudioRenderSelector();
    if (selector) *selector = renderSelector;
    auto found = co_await DeviceInformation::FindAllAsync(renderSelector);
    if (field) *field = std::move(found);
    if (!DeviceRowOf(kind).secondRenderEnumeration) co_return;
    // Enumerated again from the pool; stored here, on the caller's thread, like the first.
    std::vector<DeviceInformation> again;
    // The pool's action is made before it is awaited: a lambda temporary inside the awaited
    // expression was destroyed twice on resumption (a compiler fault with coroutine temporaries).
    const IAsyncAction enumerated = winrt::Windows::System::Threading::ThreadPool::RunAsync(
        [&again, renderSelector](IAsyncAction const&) { again = DeviceInformation::FindAllAsync(renderSelector).get(); });
    // The lambda writes to `again` by reference, so the list may be moved out only once this await
    // has finished. The blocking get() runs on the pool thread, not on the caller's.
    co_await enumerated;
    if (field) *field = std::move(again);
}

IAsyncAction ReleaseFailedGraph(std::shared_ptr<void> keep, winrt::Windows::Media::Audio::AudioGraph const& sender,
                                winrt::Windows::Media::Audio::AudioGraph* field, std::function<IAsyncAction()> relist) {
    // `sender` is a reference and may be the page's own field; the copy still holds the graph for
    // Close() after the field is set to null. The field is cleared only if it holds this same
    // graph, so a newer one stays.
    const winrt::Windows::Media::Audio::AudioGraph graph = sender;
    // Nothing later may reach the disposed graph through the page.
    if (field && graph && *field == graph) *field = nullptr;
    if (graph) graph.Close();
    if (relist) co_await relist();
}

IAsyncAction RunOnDispatcher(winrt::Windows::UI::Core::CoreDispatcher dispatcher, std::function<IAsyncAction()> work) {
    if (!dispatcher || !work) co_return;
    try {
        IAsyncAction started{nullptr};
        if (dispatcher.HasThreadAccess()) {
            started = work();
        } else {
            // Named, not a temporary of the co_await expression: the compiler destroys such
            // temporaries twice.
            const auto queued = dispatcher.RunAsync(winrt::Windows::UI::Core::CoreDispatcherPriority::Normal,
                                                    [&started, &work] { started = work(); });
            co_await queued;
        }
        // The queued call finishes as soon as `work` returns its action, which may be at its first
        // suspension. Awaiting that action here waits for the real end and brings its failure into
        // the catch below.
        if (started) co_await started;
    } catch (...) {
        // A platform thread has nobody to tell: the app's unhandled-error handling does.
        winrt::impl::raise_unhandled(std::current_exception());
    }
}

// A case-sensitive substring search, so extra text around a built-in name does not matter.
bool IsBuiltInMicName(std::u16string_view name) {
    for (auto const& builtIn : kBuiltInMicNames)
        if (name.find(builtIn) != std::u16string_view::npos) return true;
    return false;
}

// The order of the tests decides. Without a name there is no decision, and a microphone that is
// not built in gets off whatever the mode. Headphone state 1 comes before the mode: in eMulti with
// key cancel on it gives on, while the same inputs with another headphone state give off.
// ePersonal and eSingleRC follow key cancel.
BeamformingDecision DecideBeamforming(BeamformingInputs const& in) {
    if (!in.name) return {};
    if (!IsBuiltInMicName(*in.name)) return {true, false, false};
    if (in.headphone == 1) return {true, in.keyCancel, in.fromPlaceholder};
    if (in.mode == eMulti || in.mode == eMultiRC) return {true, false, false};
    if (in.mode == ePersonal || in.mode == eSingleRC) return {true, in.keyCancel, false};
    return {};
}

// While the follow switch is checked, the name comes from the combo box's placeholder text, not
// from its selection. With neither a follow nor a selected device the name stays unset, and
// DecideBeamforming then decides nothing. A null `keyCancel` counts as off.
BeamformingInputs ReadBeamformingInputs(MeetingDeviceSide const& mic, xaml::ToggleButton const* keyCancel, std::uint32_t mode,
                                        std::uint32_t headphone) {
    BeamformingInputs in;
    in.mode = mode;
    in.headphone = headphone;
    in.keyCancel = keyCancel && keyCancel->IsChecked() == true;
    xaml::ComboBox& combo = ComboOf(mic);
    if (IsChecked(mic.follow)) {
        in.name = std::u16string(combo.PlaceholderText());
        in.fromPlaceholder = true;
    } else if (const auto device = EntryDevice(combo.SelectedItem())) {
        in.name = std::u16string(device.Name());
    }
    return in;
}

// Returns false without a device and leaves both fields as they were. Exceptions from the send
// pass through to the caller.
IAsyncOperation<bool> TryRequest(std::shared_ptr<SettingsPageBase> page, winrt::Windows::Devices::Custom::IOControlCode code,
                                 Buffer input, std::uint32_t outputSize, Buffer* inputField, Buffer* outputField) {
    const auto device = page ? page->m_CustomDevice() : nullptr;
    if (!device) co_return false;
    Buffer output = outputSize ? Buffer(outputSize) : Buffer(nullptr);
    // Zeroed first, so bytes the driver does not fill read as 0.
    if (output) std::memset(output.data(), 0, outputSize);
    if (inputField) *inputField = input;
    // Stored before the send, so the page's fields already refer to this request's buffers while
    // it is pending; an `outputSize` of 0 stores a null buffer.
    if (outputField) *outputField = output;
    co_return co_await device->TrySendIOControlAsync(code, input, output);
}

IAsyncOperation<bool> SendBeamforming(std::shared_ptr<SettingsPageBase> page, bool on, Buffer* inputField) {
    if (!page || !IsBeamformingCapable(page->m_uFunctionMic, page->m_MicGen)) co_return false;
    const auto device = page->m_CustomDevice();
    if (!device) co_return false;
    try {
        const bool sent = co_await TryRequest(page, UmdfDriverAccess::MSY_SET_BEAMFORMING_MTG, WordBuffer(on ? 1 : 0), 0, inputField, nullptr);
        // Written once the request has completed, whichever answer it gave; an exception skips it
        // and the old value stays.
        page->m_bBeamforming = on;
        co_return sent;
    } catch (...) {
        co_return false;
    }
}

// Reads eight little-endian words, so m_fThruSel, at index 2, comes from bytes 8 to 11. The order
// of `fields` is the block's layout and must match the list in Bytes(). A block that is too short
// gives nullopt; bytes past kBytes are ignored.
std::optional<LevDet> LevDet::FromBytes(std::span<const std::uint8_t> block, Converter& conv) {
    if (block.size() < kBytes) return std::nullopt;
    LevDet det;
    float* fields[] = {&det.m_fMainTrim, &det.m_fDetTrim, &det.m_fThruSel, &det.m_fAECSel,
                       &det.m_fLPF_F,    &det.m_fLPF_G,   &det.m_fDetLev,  &det.m_fDetTime};
    for (std::size_t i = 0; i < 8; ++i) {
        // Lowest byte first: 00 00 80 3F becomes the word 0x3F800000. `conv` carries the value
        // from UI() to F(), so the two calls must stay paired.
        const std::uint8_t* b = block.data() + 4 * i;
        conv.UI(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
        *fields[i] = conv.F();
    }
    return det;
}

// The inverse of FromBytes: each float goes through `conv` to a word, written lowest byte first. A
// field moved here but not there would change places on a round trip.
std::array<std::uint8_t, LevDet::kBytes> LevDet::Bytes(Converter& conv) const {
    const float fields[] = {m_fMainTrim, m_fDetTrim, m_fThruSel, m_fAECSel, m_fLPF_F, m_fLPF_G, m_fDetLev, m_fDetTime};
    std::array<std::uint8_t, kBytes> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        conv.F(fields[i]);
        const std::uint32_t word = conv.UI();
        for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return out;
}

}  // namespace MarlowSyStore
