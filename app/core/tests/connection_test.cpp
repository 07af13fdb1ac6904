// The bridge connection on the app side: the slots, the start-up wait and its dialog on the
// virtual clock, and the exit request.
#include "app_connection.h"
#include "common/ioctl.h"
#include "service_fixture.h"
#include "winrt/dialogs.h"

namespace app_test {
namespace {

using namespace MarlowSyStore;
using namespace std::chrono_literals;

class Connection : public ServiceTest {
protected:
    // The slots are static and outlive the fixture; Wait's SetUp asserts that they are empty, so a
    // connection left here would fail a later test.
    void TearDown() override { App_Connection::SetAll(nullptr); }
};

// The virtual clock comes before the UI thread, so its timers are virtual.
class Wait : public ::testing::Test {
protected:
    void SetUp() override {
        // Empty at start and after every test.
        for (std::size_t i = 0; i < kConnectionSlots; ++i) ASSERT_FALSE(App_Connection::Get(static_cast<ConnectionSlot>(i)));
    }
    void TearDown() override { App_Connection::SetAll(nullptr); }
    // Members are destroyed in reverse order, so the hosted app and its timers are gone before the
    // real clock returns.
    win32::clock::VirtualClockScope virtual_time;
    hosted_app::HostedApp hosted;
    winrt::testing::UiThread& ui = hosted.ui;
};

// A connection that is not opened: these tests just compare it or ask whether a slot is filled,
// and send nothing through it.
AppServiceConnection SomeConnection() { return AppServiceConnection(); }

TEST(ConnectionSlots, AreSetAndClearedTogether) {
    const auto connection = SomeConnection();
    BridgeConnection::SetApp_Connection(connection);
    for (std::size_t i = 0; i < kConnectionSlots; ++i) EXPECT_EQ(App_Connection::Get(static_cast<ConnectionSlot>(i)), connection);
    App_Connection::SetAll(nullptr);
    for (std::size_t i = 0; i < kConnectionSlots; ++i) EXPECT_FALSE(App_Connection::Get(static_cast<ConnectionSlot>(i)));
}

TEST_F(Wait, AConnectionSetBeforeReturnsAtOnce) {
    BridgeConnection::SetApp_Connection(SomeConnection());
    auto wait = BridgeConnection::WaitForConnectionAsync();
    ui.run_until_idle();
    EXPECT_EQ(wait.Status(), AsyncStatus::Completed);
    EXPECT_TRUE(winrt::impl::dialogs::list().empty());
}

TEST_F(Wait, AConnectionAtNineSecondsIsFoundByTheNextTest) {
    auto wait = BridgeConnection::WaitForConnectionAsync();
    // Stops at 8999 ms, after the earlier checks have found the slots empty. Setting the
    // connection now does not wake the wait; the next check, one millisecond later, finds it.
    ui.advance(9000ms - 1ms);
    EXPECT_EQ(wait.Status(), AsyncStatus::Started);
    BridgeConnection::SetApp_Connection(SomeConnection());
    ui.advance(1ms);  // the test at 9 s
    EXPECT_EQ(wait.Status(), AsyncStatus::Completed);
    ui.advance(2000ms);
    EXPECT_TRUE(winrt::impl::dialogs::list().empty());
}

TEST_F(Wait, NoConnectionShowsOneDialogAtTenSeconds) {
    auto wait = BridgeConnection::WaitForConnectionAsync();
    // The two steps pin the limit to the millisecond: nothing at 9999 ms, the dialog at 10000 ms.
    ui.advance(10000ms - 1ms);
    EXPECT_TRUE(winrt::impl::dialogs::list().empty());
    ui.advance(1ms);
    auto dialogs = winrt::impl::dialogs::list();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, u"起動に時間がかかっています");
    EXPECT_EQ(dialogs[0].content, u"ただいま処理に時間がかかっている状態です。\nお手数ですが、しばらくしてから再度起動しください。");
    EXPECT_EQ(dialogs[0].labels.size(), 1u);
    ui.advance(30000ms);
    EXPECT_EQ(winrt::impl::dialogs::list().size(), 1u);  // one dialog, and the wait stays on it
    EXPECT_EQ(wait.Status(), AsyncStatus::Started);
    std::string reason;
    // The wait is suspended on the dialog, so answering it is what lets the operation complete,
    // even though there is still no connection.
    ASSERT_TRUE(winrt::impl::dialogs::answer(winrt::impl::dialogs::Key::Enter, {}, reason)) << reason;
    ui.run_until_idle();
    EXPECT_EQ(wait.Status(), AsyncStatus::Completed);
}

TEST_F(Connection, TheExitRequestIsOneUInt32AndAnyAnswerWillDo) {
    BridgeConnection::SetApp_Connection(app->Connection());
    ValueSet odd;
    // A string where a number would be expected, to show that the content of the answer does not
    // decide whether the exit completes.
    odd.Insert(u"response", box_value(u"no"));
    Reply(odd);
    auto exit = BridgeConnection::AppBridge_Exit();
    App_Connection::SetAll(nullptr);  // cleared at once after the start: the request still goes
    Finish(exit);
    EXPECT_EQ(exit.Status(), AsyncStatus::Completed);
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Size(), 1u);
    // unbox_value throws on a different boxed type, so this checks the type of the value as well
    // as the number.
    EXPECT_EQ(unbox_value<std::uint32_t>(received[0].Lookup(u"request")), ::MSY_SET_APP_EXIT);

    Reply(nullptr);  // no answer at all: accepted too
    BridgeConnection::SetApp_Connection(app->Connection());
    auto unanswered = BridgeConnection::AppBridge_Exit();
    Finish(unanswered);
    EXPECT_EQ(unanswered.Status(), AsyncStatus::Completed);
}

TEST_F(Connection, WithoutAConnectionNothingIsSent) {
    // The slots are empty here, so the operation has to complete by itself, with no answer to wait
    // for.
    auto exit = BridgeConnection::AppBridge_Exit();
    Finish(exit);
    EXPECT_EQ(exit.Status(), AsyncStatus::Completed);
    EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace app_test
