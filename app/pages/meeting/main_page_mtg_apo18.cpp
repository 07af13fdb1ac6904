#include "main_page_mtg_apo18.h"

#include "meeting_apo_page.inl"

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore {

template class MeetingApoPage<MainPage_MTGAPO18>;

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGAPO18::MainPage_MTGAPO18() : MeetingApoPage(ConnectionSlot::MainPage_MTGAPO18) { m_bIsFirstCall = true; }

std::span<const kit::ConnectRow<MainPage_MTGAPO18>> MainPage_MTGAPO18::ConnectRows() {
    static const kit::ConnectRow<MainPage_MTGAPO18> rows[] = {
#include "main_page_mtg_apo18_rows.inc"
    };
    return rows;
}

// ---- Tabs ------------------------------------------------------------------------------------------------

void MainPage_MTGAPO18::ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_SP"); }
void MainPage_MTGAPO18::ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&) { NavigateTab(u"MarlowSyStore.MainPage_HP"); }

// ---- Bodies filled in beside this file --------------------------------------------------------------
// Each records its call (with its arguments) and does nothing else.

#define MARLOW_APO18_PLACEHOLDER_BODY(name) \
    IAsyncAction MainPage_MTGAPO18::name##_Body() { \
        Placeholder(#name);                         \
        co_return;                                  \
    }
MARLOW_APO18_HANDLERS(MARLOW_APO18_PLACEHOLDER_BODY)
#undef MARLOW_APO18_PLACEHOLDER_BODY

IAsyncAction MainPage_MTGAPO18::NotifyMic(NotifyStatus) {
    Placeholder("NotifyMic");
    co_return;
}
IAsyncAction MainPage_MTGAPO18::NotifySpeaker(NotifyStatus) {
    Placeholder("NotifySpeaker");
    co_return;
}
void MainPage_MTGAPO18::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    Placeholder(SwitchImagesCall(control, state, force));
}
void MainPage_MTGAPO18::ActivateMode(std::uint32_t mode, bool enabled) {
    Placeholder(ActivateModeCall(mode, enabled));
}
void MainPage_MTGAPO18::InitArrangeCtrls() { Placeholder("InitArrangeCtrls"); }
IAsyncAction MainPage_MTGAPO18::PollReads() {
    Placeholder("m_RegWatchTimer_Tick");
    co_return;
}

}  // namespace MarlowSyStore
