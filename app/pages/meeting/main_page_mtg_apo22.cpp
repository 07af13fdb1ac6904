#include "main_page_mtg_apo22.h"

#include <cmath>

#include "meeting_apo_page_detail.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

std::optional<std::uint32_t> NsLevelOfSliderValue(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double rounded = std::nearbyint(value);
    if (rounded < 0 || rounded > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(rounded);
}

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGAPO22::MainPage_MTGAPO22() : BeamformingMeetingPage(ConnectionSlot::MainPage_MTGAPO22) {
    m_bIsFirstCall = true;
    m_uTempMode = eMeetingModeEnd;
}

std::span<const kit::ConnectRow<MainPage_MTGAPO22>> MainPage_MTGAPO22::ConnectRows() {
    static const kit::ConnectRow<MainPage_MTGAPO22> rows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_mtg_apo22_elements.def"
    };
    return rows;
}

// ---- Visits ----------------------------------------------------------------------------------------------

void MainPage_MTGAPO22::ResetVisit() {
    m_bIsSecondCall = true;
    OutDeviceCount = 0;
    m_uTempHeadphone = 0;
    m_uTempMode = eMeetingModeEnd;
    RecState = eRecStateEnd;
    MicDeviceControl = FeedbackPointerEntered = false;
    FeedbackIsEnabled = m_IsEffectSp = m_IsEffectHp = true;
    RecCount = RecTime = PlayCount = PlayTime = 0;
    if (Text_record) Text_record->Text(u"--:--");
    if (Text_play) Text_play->Text(u"--:--");
}

void MainPage_MTGAPO22::InitializeUIMore() {
    if ((m_uFunction & ENABLE_DEVSEL) && m_MicGen >= 4) BtnActionRecOn();
}

void MainPage_MTGAPO22::AfterNavigatedTo() {
    // Subscribed once however often the page is entered, and only while it is shown.
    auto* self = this;
    m_LifetimeHooks.Attach(
        [self](IInspectable const& s, Windows::ApplicationModel::SuspendingEventArgs const& a) { self->App_Suspending(s, a); });
}

void MainPage_MTGAPO22::Page_Unloaded(IInspectable const&, RoutedEventArgs const&) {
    if (m_RegWatchTimer && m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Stop();
    if (m_RecAndPlayTimer && m_RecAndPlayTimer.IsEnabled()) m_RecAndPlayTimer.Stop();
    m_LifetimeHooks.Detach();
}

// ---- The noise-suppressor slider -------------------------------------------------------------------------
// A level the page itself draws into the slider (the driver's, also one the slider coerced) is
// not sent back.

IAsyncAction MainPage_MTGAPO22::ChangeNsLevelSliderValueAsync() {
    auto self = shared_from_this();
    if (m_bDrawingNsLevel) co_return;
    const auto level = NsLevelOfSliderValue(meeting_apo_page_detail::Need(NsLevelSlider).Value());
    if (!level) co_return;
    if (m_LockedRegAllParams().Mode <= eMultiRC) co_await SetNoiseSuppressorLevel(*level);
}

// ---- Hover of the microphone-test button -------------------------------------------------------------------
// Only the groups whose view is shown are touched, in the order record, play back, stop.

void MainPage_MTGAPO22::Feedbackbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { FeedbackHover(true); }
void MainPage_MTGAPO22::Feedbackbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { FeedbackHover(false); }

void MainPage_MTGAPO22::FeedbackHover(bool entered) {
    using meeting_apo_page_detail::Show;
    struct TestButtonGroup {
        std::shared_ptr<xaml::UIElement> view, on, hl, disable;
    };
    if (m_bIsSecondCall) return;
    FeedbackPointerEntered = entered;
    for (auto const& g : {TestButtonGroup{btn_rec_view, btn_rec_on, btn_rec_hilight, btn_rec_disable},
                          TestButtonGroup{btn_play_view, btn_play_on, btn_play_hilight, btn_play_disable},
                          TestButtonGroup{btn_stop_view, btn_stop_on, btn_stop_hilight, btn_stop_disable}}) {
        if (!g.view || g.view->Visibility() != xaml::Visibility::Visible) continue;
        // A disabled test shows its disable layer whether or not the pointer is over it.
        Show(entered ? g.on : g.hl, false);
        Show(!FeedbackIsEnabled ? g.disable : entered ? g.hl : g.on, true);
    }
}

}  // namespace MarlowSyStore
