// The settings page frame through a probe page built on it, on the virtual clock: the present
// control device, a scripted bridge over the app-service connection, the 200 ms poll and its
// guard, the failure latch and its recovery, drawing before the first tick, the timer's one
// subscription and the capability reads of every visit.
#include <gtest/gtest.h>

#include <fstream>

#include "common/device_interface.h"
#include "hosted_app.h"
#include "settings_page.h"
#include "win32/clock.h"
#include "win32/device_server.h"
#include "winrt/package.h"
#include "xaml/markup.h"

namespace frame_test {
namespace {

using namespace MarlowSyStore;
using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;
using namespace std::chrono_literals;
namespace xaml = soundry::xaml;

struct ProbeRecord {
    std::uint32_t value = 0;
};

// Continues the frame's control list, which ends at eMeetingBtn = 3. A value from 0 to 3 would
// collide with a tab or with eNon.
enum eProbeCtrls : std::int32_t { ePowerBtn = 4 };

// A page on the frame: reads the generation on its first tick and one word on every tick.
class ProbePage final : public SettingsPage<ProbePage, ProbeRecord>, public xaml::IComponentConnector {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.ProbePage";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.ProbePage+NavigateParam";
    // Selects the NavigateParam specialisation that ends with bBeamforming, so the tests can
    // follow that field through a move as well.
    static constexpr bool kNavigateBeamforming = true;

    // The slot chosen here makes no difference to the tests, because ConnectBridge fills them all.
    // The tunnel is the page's own, not a static, so a new page starts without one.
    ProbePage() : SettingsPage(ConnectionSlot::MainPage_HP) {}
    hstring runtime_class_name() const override { return kTypeName; }
    void Connect(std::int32_t id, IInspectable const&) override {
        if (id == 1) ConnectRoot();
    }

    // A failure that escapes the tick instead of being caught by the reader.
    bool escape = false;
    bool tabRunning = false;
    // The first two count calls as they start, not as they finish; the third counts how often the
    // latch really changed the controls.
    int capabilityReads = 0, polls = 0, powerRedraws = 0;
    Buffer m_IBufferOutputDrvGen{nullptr}, m_IBufferOutputValue{nullptr};

    // Gives 0 both when the request reports false and when it throws, so a failed capability read
    // does not end the tick: the poll that follows still runs.
    IAsyncOperation<std::int32_t> GetDrvGen() {
        try {
            if (!co_await Request(UmdfDriverAccess::MSY_GET_SYDRV_GENERATION, nullptr, 4, nullptr, &m_IBufferOutputDrvGen))
                co_return 0;
            co_return static_cast<std::int32_t>(ReadWord(m_IBufferOutputDrvGen));
        } catch (hresult_error const&) {
            co_return 0;
        }
    }

    // Takes one of three ways: without a tunnel it disables the page and sends nothing; with
    // escape set it lets a failure leave the tick; otherwise it catches the failure and sets the
    // latch, and a later good read clears it again.
    IAsyncAction GetValue() {
        if (!m_CustomDevice()) {
            SetAllControlState(false);
            co_return;
        }
        if (escape) {
            co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 4, nullptr, &m_IBufferOutputValue);
            co_return;
        }
        try {
            co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 4, nullptr, &m_IBufferOutputValue);
            if (m_bIsFailed) RecoverControls();
            // Copy, change, store: the lock is taken twice for a moment and is not held across the
            // co_await above. No update is lost between the two because the page's work runs on
            // the UI thread.
            auto record = m_LockedRegAllParams();
            record.value = ReadWord(m_IBufferOutputValue);
            m_LockedRegAllParams(record);
        } catch (hresult_error const&) {
            SetAllControlState(false);
        }
    }

protected:
    IAsyncAction ReadCapabilities() override {
        ++capabilityReads;
        m_DrvGen = co_await GetDrvGen();
    }
    IAsyncAction PollReads() override {
        // Counted before the await, so a poll that fails or is still waiting is included. Tests
        // that need a finished tick also check m_IsTimerCalled.
        ++polls;
        co_await GetValue();
    }
    void ChangePowerButtonEnabled(bool) override { ++powerRedraws; }
    std::vector<UIElementPtr> InputControls() override { return {Named("PowerChkbx")}; }
    std::string ImagePrefix(std::int32_t control) const override { return control == ePowerBtn ? "btn_power" : ""; }
    bool TabEffectRunning(std::int32_t tab) const override { return tab == eSpeakerBtn && tabRunning; }
};

// Another page to move to and back from.
class OtherPage final : public xaml::Page {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.OtherPage";
    OtherPage() { NavigationCacheMode(xaml::NavigationCacheMode::Required); }
    hstring runtime_class_name() const override { return kTypeName; }
};

constexpr const char* kProbeMarkup = R"X(<Page x:Class="MarlowSyStore.ProbePage"
    xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation"
    xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml">
  <Grid x:Name="BackgroundGrid">
    <CheckBox x:Name="PowerChkbx"/>
    <Image x:Name="btn_power_on"/>
    <Image x:Name="btn_power_off"/>
    <Image x:Name="btn_power_on_off_hilight"/>
    <Image x:Name="btn_power_poff"/>
    <Image x:Name="btn_tab_speaker_pon_on"/>
    <Image x:Name="btn_tab_speaker_pon_off"/>
    <Image x:Name="btn_tab_speaker_pon_hilight"/>
    <Image x:Name="btn_tab_speaker_poff_on"/>
    <Image x:Name="btn_tab_speaker_poff_off"/>
    <Image x:Name="btn_tab_speaker_poff_hilight"/>
  </Grid>
</Page>)X";

// Answers every control request (the bridge's part), or holds the answers back.
class AnsweringDevice final : public win32::device::Device {
public:
    // Completes at once with no data. The words the page reads come from the scripted bridge; this
    // device exists so that the page's search has something to find.
    void on_request(const win32::device::RequestPtr& request) override { request->complete(STATUS_SUCCESS, 0); }
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(hosted.root.path() / "package" / "Probe.xaml") << kProbeMarkup;
        xaml::PageRegistry::Register(ProbePage::kTypeName, [] {
            auto page = std::make_shared<ProbePage>();
            xaml::LoadComponent(page, Uri(u"ms-appx:///Probe.xaml"));
            return page;
        });
        xaml::PageRegistry::Register(OtherPage::kTypeName, [] { return std::make_shared<OtherPage>(); });
        window = xaml::Window::Current();
        window->Content(frame);
    }
    void TearDown() override {
        // The slots are emptied first so that the page cannot pick up a closing connection. The
        // bridge is closed here because its handler uses the lock and the lists, which are
        // declared after it and so destroyed before it.
        App_Connection::SetAll(nullptr);
        bridge.Close();
    }

    void PublishDevice() {
        win32::device::DeviceSpec spec;
        spec.instance_id = u"ROOT\\MARLOW\\0000";
        spec.interfaces.push_back({GUID_DEVINTERFACE_MSY, u""});
        // Kept in a member, because a discarded unique_ptr would destroy the publication as soon
        // as this function returned.
        publication = win32::device::publish(std::make_shared<AnsweringDevice>(), std::move(spec));
    }
    // The scripted bridge connects; its connection (the app's end) goes to every slot.
    void ConnectBridge() {
        bridge.PackageFamilyName(winrt::Windows::ApplicationModel::Package::Current().Id().FamilyName());
        bridge.AppServiceName(u"CommunicationService");
        bridge.RequestReceived([this](auto const&, AppServiceRequestReceivedEventArgs const& e) {
            // Without a deferral the request would count as finished when the handler returns, and
            // a held one could not be answered later. It is shared so that it can stay in the
            // pending list.
            auto deferral = std::make_shared<AppServiceDeferral>(e.GetDeferral());
            std::lock_guard guard(lock);
            const auto code = unbox_value<std::uint32_t>(e.Request().Message().Lookup(u"request"));
            // Recorded before the answer is decided, so Count sees a request that is being held
            // back.
            codes.push_back(code);
            pending.push_back({e.Request(), deferral, code});
            if (!hold) AnswerLocked();
        });
        ASSERT_EQ(bridge.OpenAsync().get(), AppServiceConnectionStatus::Success);
        // The bridge's end may be open before the app has taken its own end, so the UI thread runs
        // until the app's connection is there to hand to the slots.
        hosted.ui.run_until([&] { return static_cast<bool>(hosted.app->Connection()); });
        BridgeConnection::SetApp_Connection(hosted.app->Connection());
    }
    // Answers what waits: the generation 9, the value 5, or "status" = "error" while failing.
    void AnswerLocked() {
        // The caller must hold the lock, which is not recursive and so cannot be taken again here.
        // The bytes are the word in little-endian order: 9, 0, 0, 0 is read back by ReadWord as 9.
        for (auto& p : pending) {
            ValueSet reply;
            if (fail) reply.Insert(u"status", box_value(hstring(u"error")));
            else reply.Insert(u"bin", box_value(std::vector<std::uint8_t>{p.code == IOCTL_MSY_GET_SYDRV_GENERATION ? std::uint8_t{9}
                                                                                                                       : std::uint8_t{5},
                                                                           0, 0, 0}));
            p.request.SendResponseAsync(reply).get();
            p.deferral->Complete();
        }
        // Emptied so that the next call does not respond a second time to a request whose deferral
        // is already complete.
        pending.clear();
    }
    void Release() {
        std::lock_guard guard(lock);
        // Changed under the same lock as the handler's test: a request either is in the list and
        // is answered below, or arrives later and sees hold as false. None is left waiting.
        hold = false;
        AnswerLocked();
    }
    std::size_t Count(std::uint32_t code) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
    }

    std::shared_ptr<ProbePage> Show(IInspectable const& parameter = nullptr) {
        // EXPECT instead of ASSERT, because an ASSERT macro returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(frame->Navigate({ProbePage::kTypeName}, parameter));
        auto page = xaml::try_as<ProbePage>(frame->Content());
        // The flag is set even when no device or connection was found, so this ends for the pages
        // without a tunnel too.
        hosted.ui.run_until([&] { return page->m_CreatedDeviceAccessInstance; });
        return page;
    }
    // One poll period, with what the tick awaits from the bridge.
    void Tick(std::size_t requests_before_settled = 0) {
        hosted.ui.advance(SettingsPageBase::kPollInterval);
        hosted.ui.run_until_idle();
    }
    void TickUntil(std::function<bool()> done) {
        // Moves the clock by one period and then waits on a condition instead of on an idle queue,
        // because the bridge's answer may arrive after the queue has run empty. The condition has
        // to come true from this one tick.
        hosted.ui.advance(SettingsPageBase::kPollInterval);
        hosted.ui.run_until(done);
    }
    bool Visible(ProbePage& page, std::string const& name) {
        return page.FindName(name)->as_element()->Visibility() == xaml::Visibility::Visible;
    }

    win32::clock::VirtualClockScope virtual_time;
    hosted_app::HostedApp hosted;
    std::shared_ptr<xaml::Window> window;
    std::shared_ptr<xaml::Frame> frame = std::make_shared<xaml::Frame>();
    std::unique_ptr<win32::device::Publication> publication;
    AppServiceConnection bridge;
    struct Pending {
        AppServiceRequest request;
        std::shared_ptr<AppServiceDeferral> deferral;
        std::uint32_t code;
    };
    std::mutex lock;
    std::vector<std::uint32_t> codes;
    std::vector<Pending> pending;
    bool hold = false, fail = false;
};

TEST_F(Frame, NoConnectionSetsTheCreatedFlagAndLeavesNoDeviceWhichDisablesThePageOnce) {
    PublishDevice();
    auto page = Show();
    EXPECT_TRUE(page->m_CreatedDeviceAccessInstance);
    EXPECT_FALSE(page->m_CustomDevice());
    EXPECT_EQ(page->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    // Without a tunnel the three polls call SetAllControlState(false) three times; the latch lets
    // the first through, hence one redraw.
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(page->polls, 3);
    EXPECT_TRUE(page->m_bIsFailed);
    EXPECT_EQ(page->powerRedraws, 1) << "disabled once";
    EXPECT_FALSE(page->FindName("PowerChkbx")->as_element()->IsEnabled());
}

TEST_F(Frame, NoControlDeviceLeavesNoDeviceEvenWithAConnection) {
    ConnectBridge();
    // No device was published, so the search ends with an empty id although the connection is
    // present.
    auto page = Show();
    EXPECT_FALSE(page->m_CustomDevice());
    EXPECT_TRUE(page->m_CustomDeviceId.empty());
}

TEST_F(Frame, ATickDuringASlowRequestIsDroppedAndAGoodReadReEnables) {
    PublishDevice();
    ConnectBridge();
    auto page = Show();
    ASSERT_TRUE(page->m_CustomDevice());
    EXPECT_FALSE(page->m_CustomDeviceId.empty());
    {
        std::lock_guard guard(lock);
        hold = true;
    }
    // The first tick reads the capabilities before it polls. With that answer held back it stops
    // at the generation request, so polls is still 0 after the three dropped ticks.
    hosted.ui.advance(SettingsPageBase::kPollInterval);
    hosted.ui.run_until([&] { return Count(IOCTL_MSY_GET_SYDRV_GENERATION) == 1; });
    for (int i = 0; i < 3; ++i) Tick();  // these return at the guard
    EXPECT_TRUE(page->m_IsTimerCalled);
    EXPECT_EQ(page->capabilityReads, 1);
    EXPECT_EQ(page->polls, 0);
    Release();
    hosted.ui.run_until([&] { return !page->m_IsTimerCalled; });
    EXPECT_EQ(page->m_DrvGen, 9);
    EXPECT_EQ(page->m_LockedRegAllParams().value, 5u);

    // A failed read disables the page once; the next good one enables it again.
    fail = true;
    // The error reply makes Request throw, and GetValue catches it and sets the latch. This is the
    // second poll; the third fails as well, but powerRedraws stays at 1 because the page is
    // already disabled.
    TickUntil([&] { return page->m_bIsFailed && !page->m_IsTimerCalled; });
    EXPECT_FALSE(page->FindName("PowerChkbx")->as_element()->IsEnabled());
    TickUntil([&] { return page->polls == 3 && !page->m_IsTimerCalled; });
    EXPECT_EQ(page->powerRedraws, 1);
    fail = false;
    // The fourth poll succeeds and goes through RecoverControls, which is the second redraw.
    TickUntil([&] { return !page->m_bIsFailed && !page->m_IsTimerCalled; });
    EXPECT_TRUE(page->FindName("PowerChkbx")->as_element()->IsEnabled());
    EXPECT_EQ(page->powerRedraws, 2);
}

TEST_F(Frame, AFailureEscapingATickStopsPollingUntilThePageIsShownAgain) {
    PublishDevice();
    ConnectBridge();
    auto page = Show();
    page->escape = true;
    fail = true;
    // The generation read fails first, but GetDrvGen turns that into 0, so the tick goes on to its
    // poll and the failure escapes from there. The re-entry guard then stays set and the ticks
    // below return at it.
    TickUntil([&] { return page->m_bIsFailed; });
    EXPECT_TRUE(page->m_IsTimerCalled) << "left set, as written";
    const std::size_t sent = Count(IOCTL_MSY_GET_ALL_SP);
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(Count(IOCTL_MSY_GET_ALL_SP), sent);
    EXPECT_EQ(page->polls, 1);

    // Away and back with a NavigateParam: the flags are reset, the capability words read again.
    fail = false;
    page->escape = false;
    ASSERT_TRUE(frame->Navigate({OtherPage::kTypeName}));
    NavigateParam<ProbePage> param;
    // Differs from the 9 that the bridge reports: a 7 after arrival shows that the parameter was
    // taken, and the 9 at the end shows that the first tick read the generation again.
    param.iDrvGen = 7;
    param.iMicGen = 3;
    param.uiFunction = 0x7;
    param.uiFunctionMic = 0x2;
    param.bKeyboard = true;
    param.bBeamforming = true;
    const IInspectable boxed = box_value(param);
    EXPECT_EQ(boxed.GetRuntimeClassName(), u"MarlowSyStore.ProbePage+NavigateParam");
    auto again = Show(boxed);
    EXPECT_EQ(again, page);
    EXPECT_FALSE(page->m_IsTimerCalled);
    EXPECT_FALSE(page->m_bIsFailed);
    EXPECT_TRUE(page->m_bIsFirstCall);
    EXPECT_EQ(page->m_DrvGen, 7);
    EXPECT_EQ(page->m_MicGen, 3);
    EXPECT_EQ(page->m_uFunctionMic, 0x2u);
    EXPECT_TRUE(page->m_bKeyboard && page->m_bBeamforming);
    const std::size_t generations = Count(IOCTL_MSY_GET_SYDRV_GENERATION);
    // The guard is already clear before this tick, so the poll count is needed to keep the wait
    // from ending at once. The escaped poll was the first, which makes this one the second.
    TickUntil([&] { return !page->m_IsTimerCalled && page->polls == 2; });
    EXPECT_EQ(Count(IOCTL_MSY_GET_SYDRV_GENERATION), generations + 1);
    EXPECT_EQ(page->m_DrvGen, 9);
}

TEST_F(Frame, NothingIsDrawnUnforcedBeforeTheFirstTickAndTabsUseTheirSet) {
    auto page = Show();
    hosted.ui.run_until_idle();
    const bool before = Visible(*page, "btn_power_off");
    page->SwitchImages(ePowerBtn, eOff);
    page->SwitchImages(ePowerBtn, eOnHl);
    EXPECT_EQ(Visible(*page, "btn_power_off"), before);
    // The markup sets no visibility, and XAML elements start visible, so an image that should be
    // hidden but still shows proves that nothing was drawn.
    EXPECT_TRUE(Visible(*page, "btn_power_poff"));
    page->HighlightEntered(ePowerBtn, true);
    // The control under the pointer is remembered even though its drawing is still held back.
    EXPECT_EQ(page->m_HighlightControl, ePowerBtn);
    EXPECT_TRUE(Visible(*page, "btn_power_poff")) << "still nothing drawn";

    page->SwitchImages(ePowerBtn, eOffHl, true);
    EXPECT_TRUE(Visible(*page, "btn_power_on_off_hilight"));
    for (auto name : {"btn_power_on", "btn_power_off", "btn_power_poff"}) EXPECT_FALSE(Visible(*page, name)) << name;

    page->tabRunning = true;
    // TabEffectRunning picks the set and the look picks the image within it, so one of the six
    // images stays visible. Switching the effect off below has to hide the image of the other set
    // as well.
    page->SwitchImages(eSpeakerBtn, eOnHl, true);
    for (auto name : {"btn_tab_speaker_pon_on", "btn_tab_speaker_pon_off", "btn_tab_speaker_poff_on",
                      "btn_tab_speaker_poff_off", "btn_tab_speaker_poff_hilight"})
        EXPECT_FALSE(Visible(*page, name)) << name;
    EXPECT_TRUE(Visible(*page, "btn_tab_speaker_pon_hilight"));
    page->tabRunning = false;
    page->SwitchImages(eSpeakerBtn, eOff, true);
    EXPECT_TRUE(Visible(*page, "btn_tab_speaker_poff_off"));
    EXPECT_FALSE(Visible(*page, "btn_tab_speaker_pon_hilight"));
}

TEST_F(Frame, RepeatedLoadsKeepOneTickSubscription) {
    auto page = Show();
    hosted.ui.run_until_idle();  // Loaded: the timer starts
    // Without a device a tick waits for no answer and ends quickly, so the guard would not hide a
    // second subscription: polls would rise by more than one in a period.
    for (int i = 0; i < 3; ++i) page->Page_Loaded(nullptr, {});
    page->Page_Unloaded(nullptr, {});
    EXPECT_FALSE(page->m_RegWatchTimer.IsEnabled());
    page->Page_Loaded(nullptr, {});
    Tick();
    EXPECT_EQ(page->polls, 1);
    Tick();
    EXPECT_EQ(page->polls, 2);
}

TEST_F(Frame, ATabMoveCarriesThePagesMembersAndActivatesTheWindow) {
    auto page = Show();
    page->m_DrvGen = 8;
    page->m_MicGen = 5;
    page->m_uFunctionMic = 0x8;
    page->m_bMute = true;
    page->m_bBeamforming = true;
    const auto speakers = page->resultCollectionSpeaker;
    // Set by hand so that the check below can tell a real arrival, which clears it, from a move
    // that did nothing.
    page->m_IsTimerCalled = true;
    // To a page of the same type (the cached instance): its NavigateParam from the members.
    EXPECT_TRUE(page->NavigateToPage<ProbePage>());
    EXPECT_TRUE(window->Visible());
    EXPECT_FALSE(page->m_IsTimerCalled) << "arrived again";
    // No tick runs after the move, so these are the values carried by the parameter, not ones read
    // from a device.
    EXPECT_EQ(page->m_DrvGen, 8);
    EXPECT_EQ(page->m_MicGen, 5);
    EXPECT_EQ(page->m_uFunctionMic, 0x8u);
    EXPECT_TRUE(page->m_bMute && page->m_bBeamforming);
    // Compares the collections themselves: the page must hold the same one after the move, not a
    // new one with equal content.
    EXPECT_EQ(page->resultCollectionSpeaker, speakers);
}

TEST(FrameWords, AreLittleEndian) {
    const auto buffer = WordBuffer(0x0A0B0C0D);
    EXPECT_EQ(buffer.ToArray(), (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(ReadWord(buffer), 0x0A0B0C0Du);
    // From offset 1 just three of the four bytes are left, too few for a word.
    EXPECT_EQ(ReadWord(buffer, 1), 0u) << "short: 0";
}

TEST(FrameSemaphore, IsReleasedByItsGuard) {
    winrt::System::Threading::SemaphoreSlim semaphore(1, 1);
    {
        semaphore.WaitAsync().get();
        SemaphoreGuard guard(semaphore);
        // Tells the guard that the slot was really taken; without this call its destructor
        // releases nothing and the count would stay at 0.
        guard.Held();
        EXPECT_EQ(semaphore.CurrentCount(), 0u);
    }
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
    try {
        semaphore.WaitAsync().get();
        SemaphoreGuard guard(semaphore);
        guard.Held();
        // Unwinding destroys the guard before the handler runs, so the slot is free again by the
        // final check.
        throw hresult_error(E_FAIL, u"x");
    } catch (hresult_error const&) {
    }
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

}  // namespace
}  // namespace frame_test
