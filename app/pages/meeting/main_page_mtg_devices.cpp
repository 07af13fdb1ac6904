// MainPage_MTG's device lists: its row of the meeting pages' table and its own endpoint
// collections.
#include "main_page_mtg.h"
#include "meeting_devices.h"
#include "winrt/media.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore {

namespace main_page_mtg_devices_detail {

// Builds a fresh view on each call. Its flag pointers and `refresh` point into the page without
// owning it, so they hold good only while `view.page`, the owning pointer, is kept; the page must
// already be held by a shared_ptr.
MeetingDeviceView DeviceView(MainPage_MTG& page) {
    MeetingDeviceView view;
    view.kind = MeetingPageKind::Mtg;
    view.page = std::static_pointer_cast<SettingsPageBase>(page.shared_from_this());
    view.mic = {page.comboBoxMic, page.mtg_deviceMIC_term_switch, page.resultCollectionMic};
    view.speaker = {page.comboBoxSpeaker, page.mtg_deviceSP_term_switch, page.resultCollectionSpeaker};
    view.micChanged = &page.m_bMicDeviceChange;
    view.speakerChanged = &page.m_bSpeakerDeviceChange;
    MainPage_MTG* self = &page;
    // True lists the outputs again and false the inputs, the same sense as the flag NotifySpeaker
    // and NotifyMic pass.
    view.refresh = [self](bool render) { return render ? self->PopulateOutputDeviceList() : self->PopulateInputDeviceList(); };
    return view;
}

}  // namespace main_page_mtg_devices_detail

IAsyncAction MainPage_MTG::NotifyMic(NotifyStatus status) {
    return NotifyDeviceChange(main_page_mtg_devices_detail::DeviceView(*this), false, status);
}

IAsyncAction MainPage_MTG::NotifySpeaker(NotifyStatus status) {
    return NotifyDeviceChange(main_page_mtg_devices_detail::DeviceView(*this), true, status);
}

IAsyncAction MainPage_MTG::PopulateInputDeviceList() {
    return PopulateDevices(shared_from_this(), MeetingPageKind::Mtg, false, &inputDevices, nullptr);
}

// The page's own shared pointer goes along with the addresses of its fields, which are valid only
// as long as the page is.
IAsyncAction MainPage_MTG::PopulateOutputDeviceList() {
    return PopulateDevices(shared_from_this(), MeetingPageKind::Mtg, true, &outputDevices, &str);
}

IAsyncAction MainPage_MTG::UnrecoverableGraphAction(winrt::Windows::Media::Audio::AudioGraph const& sender,
                                                    winrt::Windows::Media::Audio::AudioGraph* field) {
    auto self = shared_from_this();
    // `self` in the closure keeps the page alive for the relisting. The coroutine reads its
    // captures from the closure, so that must outlive the action.
    return ReleaseFailedGraph(self, sender, field, [this, self]() -> IAsyncAction {
        // One after the other: a failure thrown here leaves the inputs unlisted.
        co_await PopulateOutputDeviceList();
        co_await PopulateInputDeviceList();
    });
}

}  // namespace MarlowSyStore
