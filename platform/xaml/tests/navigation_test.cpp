/*
 * Follows pages through a Frame: when they are built, cached, shown, loaded and unloaded. The
 * fixture registers factories for two page types with a chosen cache mode, and the frame builds
 * pages from them by name. The pages and the tests write into one shared log, so its order shows
 * how navigation callbacks and window events interleave. Navigation itself finishes inside
 * Navigate, while Loaded and Unloaded wait for settle().
 */
#include "fixture.h"

namespace {

using namespace xt;

// Pages are built inside factories that get no log, so they reach the current test's log through
// this pointer. SetUp sets it before a page is made.
std::vector<std::string>* g_log = nullptr;

// The number makes two distinct types, each with its own constructed counter.
template <int N>
class LoggedPage : public Page {
public:
    // The full name is needed because the inherited NavigationCacheMode method hides the enum of
    // the same name within the class.
    explicit LoggedPage(soundry::xaml::NavigationCacheMode mode) {
        ++constructed;
        NavigationCacheMode(mode);
        Loaded([this](auto const&, auto const&) { g_log->push_back(tag() + " Loaded"); });
        Unloaded([this](auto const&, auto const&) { g_log->push_back(tag() + " Unloaded"); });
        g_log->push_back(tag() + " constructed");
    }
    winrt::hstring runtime_class_name() const override { return N == 1 ? u"Tests.PageA" : u"Tests.PageB"; }
    void OnNavigatedTo(NavigationEventArgs const& e) override {
        // A parameter that is missing or no 32-bit integer is logged as -1. "framed" shows that
        // the page already knows its frame at this point.
        g_log->push_back(tag() + " OnNavigatedTo " + std::to_string(winrt::unbox_value_or<std::int32_t>(e.Parameter(), -1)) +
                         (e.NavigationMode() == NavigationMode::New ? " New" : "") + (Frame() ? " framed" : ""));
    }
    void OnNavigatedFrom(NavigationEventArgs const&) override { g_log->push_back(tag() + " OnNavigatedFrom"); }
    std::string tag() const { return N == 1 ? "A" : "B"; }
    static inline int constructed = 0;
};

class Navigation : public UiTest {
protected:
    void SetUp() override {
        g_log = &log;
        // The counters are static and would otherwise carry over from one test to the next.
        LoggedPage<1>::constructed = LoggedPage<2>::constructed = 0;
    }
    void register_pages(NavigationCacheMode mode) {
        PageRegistry::Register(u"Tests.PageA", [mode] { return std::make_shared<LoggedPage<1>>(mode); });
        PageRegistry::Register(u"Tests.PageB", [mode] { return std::make_shared<LoggedPage<2>>(mode); });
    }
    std::vector<std::string> log;
};

TEST_F(Navigation, RequiredKeepsOneInstancePerType) {
    register_pages(NavigationCacheMode::Required);
    auto frame = std::make_shared<Frame>();
    window->Content(frame);
    ASSERT_TRUE(frame->Navigate({u"Tests.PageA"}));
    auto first = frame->Content();
    ASSERT_TRUE(frame->Navigate({u"Tests.PageB"}));
    ASSERT_TRUE(frame->Navigate({u"Tests.PageA"}));
    // Going A, B, A must bring back the same object and not an equal new one.
    EXPECT_TRUE(frame->Content() == first);
    EXPECT_EQ(LoggedPage<1>::constructed, 1);
    EXPECT_EQ(LoggedPage<2>::constructed, 1);
    EXPECT_EQ(frame->CurrentSourcePageType().Name, u"Tests.PageA");

    // Registering the names again replaces the factories. With caching disabled both navigations
    // build a page, even to the type already shown, so the count goes from 1 to 1 + 2 = 3.
    register_pages(NavigationCacheMode::Disabled);
    auto other = std::make_shared<Frame>();
    other->Navigate({u"Tests.PageB"});
    other->Navigate({u"Tests.PageB"});
    EXPECT_EQ(LoggedPage<2>::constructed, 3);
}

TEST_F(Navigation, EventOrderOfOneNavigation) {
    register_pages(NavigationCacheMode::Required);
    auto frame = std::make_shared<Frame>();
    frame->Navigated([&](auto const&, NavigationEventArgs const& e) { log.push_back("Navigated " + winrt::to_string(e.SourcePageType())); });
    window->Content(frame);
    frame->Navigate({u"Tests.PageA"}, winrt::box_value(std::int32_t(7)));
    settle();
    // Drops the entries of the first navigation, so that the log holds just the step from A to B.
    log.clear();
    frame->Navigate({u"Tests.PageB"}, winrt::box_value(std::int32_t(8)));
    log.push_back("returned");
    settle();
    // The new page is built before the old one is told to leave. Everything up to Navigated
    // happens before Navigate returns, and the old page is unloaded before the new one is loaded.
    const std::vector<std::string> expected = {"B constructed", "A OnNavigatedFrom", "B OnNavigatedTo 8 New framed",
                                               "Navigated Tests.PageB", "returned", "A Unloaded", "B Loaded"};
    EXPECT_EQ(log, expected);
}

TEST_F(Navigation, UnknownTypeFailsWithItsFullName) {
    auto frame = std::make_shared<Frame>();
    std::vector<std::string> failed;
    frame->NavigationFailed([&](auto const&, NavigationFailedEventArgs const& e) {
        failed.push_back(winrt::to_string(e.SourcePageType().Name));
        e.Handled(true);
    });
    EXPECT_FALSE(frame->Navigate({u"MarlowSyStore.NoSuchPage"}));
    EXPECT_EQ(failed, std::vector<std::string>{"MarlowSyStore.NoSuchPage"});
    EXPECT_FALSE(frame->Content());
}

TEST_F(Navigation, HostedPageFollowsItsHost) {
    register_pages(NavigationCacheMode::Required);
    auto host = load(R"X(<Grid NS><Frame x:Name="PresetFrame"/></Grid>)X");
    auto inner = named<Frame>(host, "PresetFrame");
    inner->Navigate({u"Tests.PageA"});
    // Removes the entries for construction and navigation, which happen although the host is not
    // in a window yet. Loaded comes once the host enters the window.
    log.clear();
    window->Content(host.root);
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"A Loaded"});
    EXPECT_TRUE(find_by_name(*window, "PresetFrame"));
    EXPECT_NE(dump_window(*window).find("Page(Tests.PageA)"), std::string::npos);
    log.clear();
    window->Content(nullptr);
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"A Unloaded"});
}

}  // namespace
