/*
 * Draws element trees into pictures and checks pixels, and checks the text dump of a tree. The
 * usual path is to load markup, lay it out at a size, render it at the same size and then compare
 * single pixels or the amount of ink in a rectangle, located through the elements' window boxes.
 * Those boxes come from the layout, so it has to run before both rendering and measuring. Other
 * tests cover image files, FIFOs in their place, the zoom for tiny windows and dialogs over a live
 * window.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <set>

#include "fixture.h"

namespace {

using namespace xt;

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Layout and rendering get the same size, so window units equal picture pixels and a box read
// afterwards can index the picture directly.
Picture draw(LoadedMarkup const& m, Size size) {
    layout(*m.root, size);
    return render_tree(*m.root, size);
}

TEST(Drawing, BordersTextAndCollapse) {
    auto m = load(R"X(<Canvas NS>
  <Border x:Name="red" Canvas.Left="10" Canvas.Top="10" Width="40" Height="30" Background="Red"/>
  <Border x:Name="gone" Canvas.Left="60" Canvas.Top="10" Width="40" Height="30" Background="#FF00FF00" Visibility="Collapsed"/>
  <Border Canvas.Left="110" Canvas.Top="10" Width="40" Height="30" Background="#800000FF"/>
  <TextBlock x:Name="text" Canvas.Left="10" Canvas.Top="60" FontSize="20" Text="音量 Volume"/>
</Canvas>)X");
    auto p = draw(m, {200, 100});
    EXPECT_EQ(p.pixel(30, 25), 0xFFFF0000u);
    EXPECT_EQ(p.pixel(80, 25), kWhite);
    // Alpha 0x80 is 128 of 255, so over white the red and green channels keep 255 - 128 = 127,
    // which is 0x7F, and blue stays at 0xFF.
    EXPECT_EQ(p.pixel(130, 25), 0xFF7F7FFFu & 0xFFFFFFFF) << std::hex << p.pixel(130, 25);
    const Rect text = named<TextBlock>(m, "text")->window_box();
    EXPECT_GT(p.ink(text, kWhite), 60);
    // The strips right of and below the text box must stay empty: the glyphs may not spill out of
    // the box that layout gave them.
    EXPECT_EQ(p.ink({text.X + text.Width + 1, text.Y, 200 - text.X - text.Width - 1, text.Height}, kWhite), 0);
    EXPECT_EQ(p.ink({0, text.Y + text.Height + 1, 200, 100 - text.Y - text.Height - 1}, kWhite), 0);
}

TEST(Drawing, PackageImagesComeThroughAndMissingOnesAreGrey) {
    PackageFolder package;
    {
        // The source is 8 by 4 pixels with a 2 by 2 yellow corner, so that scaling and orientation
        // can be seen in the result.
        auto source = load(R"X(<Grid NS><Border Background="#FF2040C0"/><Border Width="2" Height="2" HorizontalAlignment="Left" VerticalAlignment="Top" Background="Yellow"/></Grid>)X");
        std::filesystem::create_directories(package.dir() / "Assets");
        draw(source, {8, 4}).write_png(package.dir() / "Assets/blue.png");
    }
    auto m = load(R"X(<Canvas NS>
  <Image x:Name="blue" Source="ms-appx:///Assets/blue.png" Stretch="Fill" Width="80" Height="40"/>
  <Image x:Name="natural" Canvas.Top="50" Source="ms-appx:///Assets/blue.png"/>
  <Image x:Name="missing" Canvas.Left="100" Source="ms-appx:///Assets/none.png" Width="60" Height="40"/>
</Canvas>)X");
    auto p = draw(m, {200, 100});
    EXPECT_EQ(p.pixel(60, 30), 0xFF2040C0u);
    // Filling 80x40 enlarges the picture ten times, so the yellow corner covers 20x20 pixels. This
    // point lies inside it, while (60, 30) lies in the blue.
    EXPECT_EQ(p.pixel(9, 9), 0xFFFFFF00u);
    // Without a Width the image takes the 8 pixels of its file.
    EXPECT_EQ(named<Image>(m, "natural")->window_box().Width, 8);
    // This point is low in the 60x40 box at x 100, below the file name that is written at its top.
    EXPECT_EQ(p.pixel(150, 35), 0xFFC0C0C0u);
    EXPECT_GT(p.ink({100, 0, 60, 16}, 0xFFC0C0C0u), 10);  // its file name
    const auto file = package.dir() / "shot.png";
    p.write_png(file);
    EXPECT_EQ(Picture::read_png(file).pixel(60, 30), 0xFF2040C0u);
    EXPECT_THROW(Picture::read_png(package.dir() / "none.png"), winrt::hresult_error);
}

// Only a regular file is a picture or a page: a FIFO under the name, even one with a whole
// picture waiting in it, is taken as a missing file, never read or waited on.
TEST(Drawing, FifosAreNeitherPicturesNorPages) {
    PackageFolder package;
    std::filesystem::create_directories(package.dir() / "Assets");
    auto source = load(R"X(<Border NS Background="#FF2040C0"/>)X");
    draw(source, {8, 4}).write_png(package.dir() / "Assets/blue.png");
    std::ifstream png(package.dir() / "Assets/blue.png", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    int writers[2];
    for (int i = 0; i < 2; ++i) {
        const auto fifo = package.dir() / (i == 0 ? "Assets/fifo.png" : "fifo.xaml");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // On Linux, opening a FIFO for reading and writing does not wait for a partner. It also
        // keeps a writer present, so a blocking reader would get the stored bytes and then hang,
        // never seeing an end of file.
        writers[i] = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writers[i], 0);
        const std::string held = i == 0 ? bytes : markup("<Grid NS/>");
        // Nobody reads yet, so the whole content has to fit into the pipe buffer in one write; a
        // short write ends the test.
        ASSERT_EQ(::write(writers[i], held.data(), held.size()), static_cast<ssize_t>(held.size()));
    }
    auto m = load(R"X(<Canvas NS>
  <Image x:Name="fifo" Source="ms-appx:///Assets/fifo.png"/>
  <Image x:Name="missing" Canvas.Top="50" Source="ms-appx:///Assets/none.png"/>
  <Image x:Name="fixed" Canvas.Left="100" Source="ms-appx:///Assets/fifo.png" Width="60" Height="40"/>
</Canvas>)X");
    auto p = draw(m, {200, 100});
    // Neither image has a set size, so the equal widths show that the FIFO's picture was not used
    // to size its element.
    EXPECT_EQ(named<Image>(m, "fifo")->window_box().Width, named<Image>(m, "missing")->window_box().Width);
    EXPECT_EQ(p.pixel(150, 35), 0xFFC0C0C0u);  // drawn as a missing picture
    EXPECT_THROW(load_markup_file(package.dir() / "fifo.xaml"), winrt::hresult_error);
    // The descriptors stay open until drawing and loading are over, because closing them would
    // discard the waiting bytes.
    for (int fd : writers) ::close(fd);
}

// A picture of a window whose viewbox shrank the page below reading size is drawn enlarged,
// with the same layout; a window that shows its text at full size is drawn as it is.
TEST(Drawing, SmallWindowsAreDrawnLargeEnoughToRead) {
    const struct {
        const char* file;
        Size window;
        double zoom;
    } cases[] = {
        {"/page.xaml", {200, 100}, 5},      // scale 100/678: 14-unit text is 2.06 px
        {"/page.xaml", {500, 320}, 1.75},   // scale 320/678: 6.6 px
        {"/page.xaml", {850, 678}, 1},
        {"/page.xaml", {1700, 1356}, 1},
        {"/controls.xaml", {200, 100}, 1},  // no viewbox: the window shows a part at full size
    };
    for (auto const& c : cases) {
        auto m = load_markup_file(std::string(XAML_TEST_DATA) + c.file);
        layout(*m.root, c.window);
        // The zoom brings the text to at least 10 px. At 6.6 px that takes a factor of 1.51 and
        // the table expects 1.75; at 2.06 px it takes 4.85 and the table expects 5. Both fit
        // rounding up to a quarter step.
        const double zoom = readable_zoom(*m.root, c.window);
        EXPECT_EQ(zoom, c.zoom) << c.file << " " << c.window.Width;
        auto p = render_tree(*m.root, c.window, zoom);
        EXPECT_EQ(p.width(), static_cast<int>(c.window.Width * zoom));
        EXPECT_EQ(p.height(), static_cast<int>(c.window.Height * zoom));
        // The checks below look up elements of page.xaml by name, so the controls.xaml row must
        // not get past this point.
        if (c.zoom == 1) continue;
        // The layout is the window's; its boxes are drawn zoom times as large.
        auto const banner = named<Border>(m, "Banner")->window_box();
        // The point is chosen in window units, the middle of the banner and one unit below its
        // top, and only then multiplied by the zoom.
        EXPECT_EQ(p.pixel(static_cast<int>((banner.X + banner.Width / 2) * zoom), static_cast<int>((banner.Y + 1) * zoom)), 0xFF0063B1u);
        auto const text = named<TextBlock>(m, "text_description");
        // The drawn size is the font size times the viewbox scale times the zoom: 14 * 100/678 * 5
        // is about 10.3 for the first row.
        EXPECT_GE(text->FontSize() * text->placement().scale * zoom, 10);
        auto const box = text->window_box();
        EXPECT_GT(p.ink({box.X * zoom, box.Y * zoom, box.Width * zoom, box.Height * zoom}, 0xFF24344Au), 200);
    }
    // The largest picture bounds the zoom.
    auto tiny = load(R"X(<Viewbox NS><Canvas Width="10000" Height="100"><TextBlock FontSize="10" Text="x"/></Canvas></Viewbox>)X");
    layout(*tiny.root, {8000, 1});  // scale 0.01: 0.1 px text would want 100x
    // A zoom of 2 already makes the picture 16000 pixels wide, so the limit on its size wins over
    // the text, which stays far below reading size.
    EXPECT_EQ(readable_zoom(*tiny.root, {8000, 1}), 2);
    // A zoom of 0 is refused with an exception.
    EXPECT_THROW(render_tree(*tiny.root, {8000, 1}, 0), winrt::hresult_error);
}

// The pixels of an element's box, as a fingerprint.
std::vector<std::uint32_t> look(Picture const& p, UIElement const& e) {
    const Rect b = e.window_box();
    std::vector<std::uint32_t> out;
    for (int y = static_cast<int>(b.Y); y < static_cast<int>(b.Y + b.Height); ++y)
        for (int x = static_cast<int>(b.X); x < static_cast<int>(b.X + b.Width); ++x) out.push_back(p.pixel(x, y));
    return out;
}

TEST(Drawing, EveryControlStateLooksDifferent) {
    auto m = load_markup_file(XAML_TEST_DATA "/controls.xaml");
    layout(*m.root, {850, 678});
    // The press has to come before rendering, since the pressed look is taken from the state the
    // input leaves.
    user::press(named<Button>(m, "ButtonPressed"));
    auto p = render_tree(*m.root, {850, 678});
    // Looks are compared only within a row, so two kinds of control may look alike. Each name must
    // exist in controls.xaml, or the test stops there.
    const std::vector<std::vector<std::string>> kinds = {
        {"ButtonNormal", "ButtonPressed", "ButtonDisabled"},
        {"LinkNormal", "LinkDisabled"},
        {"ToggleOff", "ToggleOn", "ToggleDisabled"},
        {"CheckUnchecked", "CheckChecked", "CheckUndetermined", "CheckDisabled"},
        {"RadioUnchecked", "RadioChecked", "RadioDisabled"},
        {"SliderLow", "SliderHigh", "SliderDisabled"},
        {"ComboPlaceholder", "ComboSelected", "ComboDisabled", "ComboOpen"},
        {"TextEmpty", "TextFilled", "TextDisabled"},
    };
    for (auto const& states : kinds) {
        std::set<std::vector<std::uint32_t>> looks;
        for (auto const& name : states) {
            auto e = std::dynamic_pointer_cast<UIElement>(m.root->FindName(name));
            ASSERT_TRUE(e) << name;
            EXPECT_GT(p.ink(e->window_box(), kWhite), 20) << name << " draws nothing";
            // The set refuses a fingerprint it already holds, so the insert fails at the first
            // state that looks like an earlier one, and the message names it.
            EXPECT_TRUE(looks.insert(look(p, *e)).second) << name << " looks like another state";
        }
        EXPECT_EQ(looks.size(), states.size()) << states[0] << " and its states look alike";
    }
    // The open list lies below its box, with both items.
    const Rect open = named<ComboBox>(m, "ComboOpen")->window_box();
    // The strip starts 2 px under the closed box, so what is counted there belongs to the opened
    // list.
    EXPECT_GT(p.ink({open.X, open.Y + open.Height + 2, open.Width, 60}, kWhite), 100);
}

TEST(Drawing, AComboTextTooLongForItsBoxEndsInAnEllipsisClearOfTheChevron) {
    auto m = load(R"X(<Canvas NS>
  <ComboBox x:Name="mic" Canvas.Left="10" Canvas.Top="10" Width="300" Height="28">
    <ComboBoxItem Content="マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)"/>
    <ComboBox.SelectedIndex>0</ComboBox.SelectedIndex>
  </ComboBox>
  <ComboBox x:Name="short" Canvas.Left="10" Canvas.Top="50" Width="300" Height="28">
    <ComboBoxItem Content="内蔵マイク"/>
    <ComboBox.SelectedIndex>0</ComboBox.SelectedIndex>
  </ComboBox>
</Canvas>)X");
    auto p = draw(m, {320, 90});
    const Rect box = named<ComboBox>(m, "mic")->window_box();
    // Leaves out 4 px at the top and bottom, so the frame's horizontal edges do not count as ink
    // in strips that must be empty.
    const double inner = box.Y + 4, high = box.Height - 8;
    // Text over most of the box, then nothing in the 12 px before the chevron, then the chevron.
    EXPECT_GT(p.ink({box.X + 12, inner, box.Width - 60, high}, kWhite), 200);
    // With the box at x 10 and 300 wide, the gap covers x 275 to 286 and the chevron is looked for
    // from 288.
    EXPECT_EQ(p.ink({box.X + box.Width - 35, inner, 12, high}, kWhite), 0);
    EXPECT_GT(p.ink({box.X + box.Width - 22, inner, 10, high}, kWhite), 5);
    // The cut text (its ellipsis) reaches close to the gap: the box is used, not emptied.
    int last = -1;
    // Walks left from the gap one pixel column at a time and stops at the first column with ink,
    // which is the right end of the text. Here it starts at x 274 and must find ink to the right
    // of 250; -1 means the box held no text.
    for (int x = static_cast<int>(box.X + box.Width - 36); x > static_cast<int>(box.X) && last < 0; --x)
        if (p.ink({static_cast<double>(x), inner, 1, high}, kWhite) > 0) last = x;
    ASSERT_GT(last, 0);
    EXPECT_GT(last, static_cast<int>(box.X + box.Width - 60)) << "the text stops far short of the chevron";
    // A short name is drawn whole and leaves the same gap.
    const Rect shortBox = named<ComboBox>(m, "short")->window_box();
    // The strip runs from 90 to 275 px inside the box, so it covers the space after the short name
    // and ends just before the chevron.
    EXPECT_EQ(p.ink({shortBox.X + 90, shortBox.Y + 4, shortBox.Width - 115, shortBox.Height - 8}, kWhite), 0);
}

class WindowDrawing : public UiTest {};

TEST_F(WindowDrawing, DialogsLieOverTheWindow) {
    auto m = load(R"X(<Grid NS Background="#FF00FF00"/>)X");
    window->Content(m.root);
    window->resize({400, 300});
    settle();
    // The plain green corner is recorded before the dialog opens, as the reference for the dimmed
    // and the restored picture.
    EXPECT_EQ(render_window(*window).pixel(5, 5), 0xFF00FF00u);
    auto dialog = std::make_shared<ContentDialog>();
    dialog->Title(winrt::box_value(u"確認"));
    dialog->CloseButtonText = u"閉じる";
    auto shown = dialog->ShowAsync();
    settle();
    auto p = render_window(*window);
    EXPECT_NE(p.pixel(5, 5), 0xFF00FF00u);  // dimmed
    const Rect box = dialog->window_box();
    EXPECT_GT(box.Width, 300);
    // The middle of the dialog is white, so the dimming applies to the page behind it and not to
    // the dialog.
    EXPECT_EQ(p.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height / 2)), kWhite);
    EXPECT_GT(p.ink(box, kWhite), 100);
    dialog->Hide();
    settle();
    // Hiding the dialog must also take the dimming away, so the corner is pure green again.
    EXPECT_EQ(render_window(*window).pixel(5, 5), 0xFF00FF00u);
}

TEST(Dump, LinesShowClassIdNameStateAndBox) {
    auto m = load(R"X(<StackPanel NS x:Name="root">
  <CheckBox x:Name="c" IsThreeState="True" IsChecked="{x:Null}" Content="x"/>
  <Slider x:Name="s" Value="30" IsEnabled="False"/>
  <StackPanel Visibility="Collapsed"><TextBlock x:Name="hidden" Text="a &quot;b&quot;"/></StackPanel>
  <ComboBox x:Name="combo" PlaceholderText="Choose"><ComboBoxItem Content="One"/></ComboBox>
</StackPanel>)X");
    layout(*m.root, {200, 200});
    DumpOptions ids;
    ids.ids = true;
    const std::string all = dump_tree(*m.root, ids);
    // Depth shows as two spaces per level. The numbers follow tree order, and the unnamed panel
    // takes none between Slider #3 and TextBlock #4.
    EXPECT_NE(all.find("StackPanel #1 root box 0,0 200x200\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  CheckBox #2 c undetermined text=\"x\" box 0,0 200x32\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  Slider #3 s disabled value=30 box 0,32 200x32\n"), std::string::npos) << all;
    // Quotes inside a text are written with a backslash. Without the visible option, elements
    // under a collapsed parent are listed as well.
    EXPECT_NE(all.find("    TextBlock #4 hidden text=\"a \\\"b\\\"\""), std::string::npos) << all;
    EXPECT_NE(all.find("  ComboBox #5 combo placeholder=\"Choose\" items=1"), std::string::npos) << all;
    DumpOptions visible;
    visible.visible = true;
    const std::string shown = dump_tree(*m.root, visible);
    // The visible option drops the collapsed panel together with its child, and with ids left off
    // no number sign appears.
    EXPECT_EQ(shown.find("hidden"), std::string::npos);
    EXPECT_EQ(shown.find("#"), std::string::npos);
}

}  // namespace
