/*
 * Starts a small XAML application inside the test process under a package identity and drives its
 * window with command lines such as tree, click, select, set, resize and snapshot. The test passes
 * argument lists to the running app and checks the exit code, the printed text and, for clicks, a
 * counter in the app object. The commands act on one live window in sequence, so a step sees what
 * earlier steps left behind: the final picture has the size set by the resize before it.
 */
#include "fixture.h"
#include "win32/test_support.h"
#include "winrt/package.h"

namespace {

using namespace xt;

class SettingsApp : public winrt::Windows::UI::Xaml::Application {
public:
    void OnLaunched(winrt::Windows::ApplicationModel::Activation::LaunchActivatedEventArgs const&) override {
        page = load_markup_file(XAML_TEST_DATA "/page.xaml");
        // The cast result is dereferenced at once, so page.xaml must hold a Button named ResetBtn.
        // The handler captures this and counts into the object the test reads.
        std::dynamic_pointer_cast<Button>(page.root->FindName("ResetBtn"))->Click([this](auto const&, auto const&) { ++resets; });
        Window::Current()->Content(page.root);
        Window::Current()->Activate();
    }
    LoadedMarkup page;
    int resets = 0;
};

class AppCommands : public UiTest {
protected:
    // The app gave this process its package identity; the other tests run without one.
    void TearDown() override { winrt::impl::testing_hooks::use_manifest({}); }
    win32::testing::TempMachineRoot root;
    std::filesystem::path manifest() {
        // The temporary stream closes at the end of the statement, so this empty file exists
        // before the manifest naming it as Executable is used.
        std::ofstream(package.dir() / "app") << "";
        std::ofstream(package.dir() / "package.xml") << "<Package>\n"
                                                         "  <Identity Name=\"Soundry.XamlTest\" Publisher=\"CN=Soundry Test\"/>\n"
                                                         "  <Application Id=\"App\" Executable=\"app\"/>\n"
                                                         "</Package>\n";
        return package.dir() / "package.xml";
    }
};

TEST_F(AppCommands, DriveTheRunningAppByElementName) {
    std::shared_ptr<SettingsApp> app;
    // The factory keeps the pointer it returns, which lets the test read resets from the very
    // object that is running.
    winrt::testing::RunningApp running(ui, manifest(), [&] { return app = std::make_shared<SettingsApp>(); });
    auto run = [&](std::vector<std::string> args) { return running.control(args); };

    auto tree = run({"tree", "--ids"});
    ASSERT_EQ(tree.exit_code, 0) << tree.err;
    EXPECT_NE(tree.out.find("Button #18 ResetBtn text=\"初期値に戻す\" box 40,420 160x32\n"), std::string::npos) << tree.out;

    EXPECT_EQ(run({"click", "ResetBtn"}).exit_code, 0);
    EXPECT_EQ(app->resets, 1);
    auto disabled = run({"click", "ToHpBtn"});
    EXPECT_EQ(disabled.exit_code, 1);
    EXPECT_NE(disabled.err.find("ToHpBtn is disabled"), std::string::npos);
    auto unknown = run({"hover", "NoSuchButton"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "no element named \"NoSuchButton\" in the window\n");

    EXPECT_EQ(run({"click", "TvRbtn"}).exit_code, 0);
    tree = run({"tree"});
    EXPECT_NE(tree.out.find("RadioButton TvRbtn checked"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("RadioButton MusicRbtn unchecked"), std::string::npos);

    auto selected = run({"select", "comboBoxSpeaker", "ヘッドホン (USB Audio)"});
    EXPECT_EQ(selected.exit_code, 0) << selected.err;
    // An entry can be chosen by its text or by its index: "0" picks the first entry and the reply
    // gives its text. Index 7 and a slider as target both end with exit code 1.
    EXPECT_EQ(run({"select", "comboBoxSpeaker", "0"}).out, "selected スピーカー (Realtek Audio) in comboBoxSpeaker\n");
    EXPECT_EQ(run({"select", "comboBoxSpeaker", "7"}).exit_code, 1);
    EXPECT_EQ(run({"select", "AdvSlider", "0"}).exit_code, 1);

    EXPECT_EQ(run({"set", "AdvSlider", "3.4"}).exit_code, 0);
    // The slider turns 3.4 into 3. The space after the 3 keeps a value such as 3.4 from matching.
    EXPECT_NE(run({"tree"}).out.find("Slider AdvSlider value=3 "), std::string::npos);
    // An argument that cannot be parsed gives 2, while a well-formed command the window cannot
    // carry out gives 1.
    EXPECT_EQ(run({"set", "AdvSlider", "x"}).exit_code, 2);

    EXPECT_EQ(run({"resize", "425x339"}).exit_code, 0);
    // 425x339 is half of 850x678, so the box 40,420 160x32 from the first tree becomes 20,210
    // 80x16.
    EXPECT_NE(run({"tree", "--visible"}).out.find("Button ResetBtn text=\"初期値に戻す\" box 20,210 80x16\n"), std::string::npos);
    EXPECT_EQ(run({"resize", "0x5"}).exit_code, 2);

    const auto shot = package.dir() / "shot.png";
    auto snapshot = run({"snapshot", shot.string()});
    ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;
    auto picture = Picture::read_png(shot);
    EXPECT_EQ(picture.width(), 425);
    EXPECT_EQ(picture.height(), 339);
    EXPECT_EQ(picture.pixel(200, 5), 0xFF0063B1u);  // the banner
}

}  // namespace
