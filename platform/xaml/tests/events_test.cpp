/*
 * Checks which handlers see pointer, click, load and size events, and in what order. Handlers
 * append short texts to a local log or count their calls, and the tests compare the result with
 * the exact sequence expected. The first three tests use elements without a window and raise
 * events through the user helpers or an automation peer, so the events arrive during the call. The
 * window test needs the fixture's UI thread, because its events follow from layout.
 */
#include "fixture.h"

namespace {

using namespace xt;

TEST(Events, ButtonsHandlePressAndReleaseUnlessHandledEventsToo) {
    auto m = load(R"X(<Grid NS x:Name="root"><Button x:Name="b" Content="Go"/></Grid>)X");
    auto b = named<Button>(m, "b");
    auto root = std::dynamic_pointer_cast<Grid>(m.root);
    std::vector<std::string> log;
    b->PointerEntered([&](auto const&, PointerRoutedEventArgs const& e) {
        log.push_back(std::string("entered ") + (e.Pointer().PointerDeviceType() == PointerDeviceType::Mouse ? "mouse" : "?"));
    });
    b->PointerPressed([&](auto const&, auto const&) { log.push_back("pressed"); });
    b->PointerReleased([&](auto const&, auto const&) { log.push_back("released"); });
    // The last argument true asks for events already marked handled. The button handles its own
    // press, so the plain PointerPressed handler above stays silent while this one logs, with
    // IsPressed already set.
    b->AddHandler(UIElement::PointerPressedEvent(), [&](IInspectable const& sender, PointerRoutedEventArgs const& e) {
        log.push_back(std::string("pressed too ") + (e.GetCurrentPoint(sender).Properties().IsLeftButtonPressed() ? "left" : "none") +
                      (b->IsPressed() ? " IsPressed" : "") + (e.Handled() ? " handled" : ""));
    }, true);
    b->AddHandler(UIElement::PointerReleasedEvent(), [&](IInspectable const&, PointerRoutedEventArgs const& e) {
        log.push_back(std::string("released too ") + (e.GetCurrentPoint(nullptr).Properties().IsLeftButtonPressed() ? "left" : "none"));
    }, true);
    b->Click([&](auto const&, auto const&) { log.push_back("click"); });
    root->PointerPressed([&](auto const&, auto const&) { log.push_back("root pressed"); });
    root->AddHandler(UIElement::PointerReleasedEvent(), [&](auto const&, auto const&) { log.push_back("root released too"); }, true);
    root->PointerEntered([&](IInspectable const& sender, auto const&) {
        log.push_back(sender == root->as_inspectable() ? "root entered" : "?");
    });

    ASSERT_TRUE(user::click(b));
    // The texts "pressed", "released" and "root pressed" must be absent. The order also fixes that
    // Click comes before the handlers added with true see the release, whose point no longer shows
    // the left button down.
    const std::vector<std::string> expected = {"entered mouse", "root entered", "pressed too left IsPressed handled",
                                               "click", "released too none", "root released too"};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(b->IsPressed());
}

TEST(Events, HandlersOnPlainElementsSeeEveryEvent) {
    auto canvas = std::make_shared<Canvas>();
    int pressed = 0;
    auto token = canvas->PointerPressed([&](auto const&, PointerRoutedEventArgs const& e) {
        ++pressed;
        EXPECT_TRUE(e.GetCurrentPoint(nullptr).Properties().IsLeftButtonPressed());
        EXPECT_FALSE(e.Handled());
    });
    user::press(canvas);
    // Passing the token back removes the handler, so the second press leaves the count at 1.
    canvas->PointerPressed(token);
    user::press(canvas);
    EXPECT_EQ(pressed, 1);
}

TEST(Events, AutomationPeerInvokeClicksAtOnce) {
    auto b = std::make_shared<Button>();
    int clicks = 0;
    b->Click([&](auto const&, RoutedEventArgs const& e) {
        ++clicks;
        EXPECT_TRUE(e.OriginalSource() == b->as_inspectable());
    });
    // Click is raised before Invoke returns: no dispatcher run stands between the call and the
    // check.
    ButtonAutomationPeer(b).Invoke();
    EXPECT_EQ(clicks, 1);
    auto t = std::make_shared<ToggleButton>();
    ButtonAutomationPeer(t).Invoke();
    EXPECT_EQ(t->IsChecked(), true);
}

class WindowEvents : public UiTest {};

TEST_F(WindowEvents, LoadedUnloadedAndSizeChangedFollowTheWindowTree) {
    auto m = load(R"X(<Grid NS><Border x:Name="child" Height="40"/></Grid>)X");
    auto root = std::dynamic_pointer_cast<Grid>(m.root);
    auto child = named<Border>(m, "child");
    std::vector<std::string> log;
    root->Loaded([&](auto const&, auto const&) { log.push_back("root loaded"); });
    child->Loaded([&](auto const&, auto const&) { log.push_back("child loaded"); });
    root->Unloaded([&](auto const&, auto const&) { log.push_back("root unloaded"); });
    child->SizeChanged([&](auto const&, SizeChangedEventArgs const& e) {
        log.push_back("child size " + std::to_string(int(e.PreviousSize().Width)) + "->" + std::to_string(int(e.NewSize().Width)) +
                      "x" + std::to_string(int(e.NewSize().Height)));
    });
    window->Content(root);
    EXPECT_TRUE(log.empty());  // layout runs on the dispatcher
    ui.run_until_idle();
    // The width grows from 0 to the window's 850, and 40 is the Border's own height. The size
    // event precedes Loaded, and the root is loaded before its child.
    EXPECT_EQ(log, (std::vector<std::string>{"child size 0->850x40", "root loaded", "child loaded"}));
    log.clear();
    settle();
    EXPECT_TRUE(log.empty());
    window->resize({400, 300});
    settle();
    // Repeating the same size must add no entry: two calls, one logged change.
    window->resize({400, 300});
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"child size 850->400x40"}));
    log.clear();
    window->Content(nullptr);
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"root unloaded"}));
}

}  // namespace
