/*
 * Compares the boxes that layout gives to elements with boxes worked out by hand. Markup is
 * loaded, laid out either through the fixture's window or by a direct call to layout() with a
 * size, and then read back through box() as text. The window test also covers size handlers that
 * change the sizes of children while the window is being laid out. The last test adds hit testing,
 * which depends on the boxes and on the background.
 */
#include "fixture.h"

namespace {

using namespace xt;

// Gives "x,y widthxheight" in window coordinates. Rounding to a tenth absorbs floating point noise
// from scaling, and %g drops trailing zeros, so 212.50001 reads as 212.5 and 850.0 as 850.
std::string box(UIElement const& e) {
    const Rect r = e.window_box();
    char text[64];
    std::snprintf(text, sizeof text, "%g,%g %gx%g", std::round(r.X * 10) / 10, std::round(r.Y * 10) / 10,
                  std::round(r.Width * 10) / 10, std::round(r.Height * 10) / 10);
    return text;
}

// The page pattern: a background grid and a centring viewbox around an 850 x 678 canvas; the
// page's size handler sizes them from the new size.
constexpr const char* kScaledPage = R"X(<Page NS>
  <Grid x:Name="Top">
    <Grid x:Name="BackgroundGrid" VerticalAlignment="Top" Background="#FF000000"/>
    <Viewbox x:Name="CenteringVB">
      <Canvas x:Name="CenteringCanvas" Width="850" Height="678">
        <Border x:Name="Mark" Canvas.Left="425" Canvas.Top="339" Width="10" Height="10" Background="Red"/>
      </Canvas>
    </Viewbox>
  </Grid>
</Page>)X";

class Layout : public UiTest {};

TEST_F(Layout, ViewboxAndGridFollowTheWindow) {
    auto m = load(kScaledPage);
    auto page = std::dynamic_pointer_cast<Page>(m.root);
    auto vb = named<Viewbox>(m, "CenteringVB");
    auto bg = named<Grid>(m, "BackgroundGrid");
    int page_sizes = 0;
    page->SizeChanged([&](auto const&, SizeChangedEventArgs const& e) {
        ++page_sizes;
        const double w = e.NewSize().Width, h = e.NewSize().Height;
        // The handler resizes children of the page, never the page itself, so the layout that
        // follows must not raise the page's SizeChanged again.
        vb->Width(std::min(w, 850.0));
        vb->Height(std::min(h, 678.0));
        bg->Width(w);
        bg->Height(h);
        // This second value is the one that stays: the background keeps the 850 to 678 ratio up to
        // a height of 678. At a width of 425 it is 339 high, whatever the window's height.
        bg->Height(std::min(w * 678 / 850, 678.0));
    });
    window->Content(page);
    struct Case {
        Size window;
        const char* viewbox;
        const char* background;
        const char* mark;
    };
    // In the 425 x 678 window the viewbox scales by the smaller factor, 0.5, so the canvas becomes
    // 425 x 339 and is centred 169.5 down. The mark then lies at 169.5 + 339 * 0.5 = 339. At 1000
    // x 1000 the scale stays 1 and the viewbox is centred at (1000 - 850) / 2 = 75 and (1000 -
    // 678) / 2 = 161.
    const Case cases[] = {
        {{850, 678}, "0,0 850x678", "0,0 850x678", "425,339 10x10"},
        {{425, 339}, "0,0 425x339", "0,0 425x339", "212.5,169.5 5x5"},
        {{425, 678}, "0,0 425x678", "0,0 425x339", "212.5,339 5x5"},
        {{1700, 678}, "425,0 850x678", "0,0 1700x678", "850,339 10x10"},
        {{1000, 1000}, "75,161 850x678", "0,0 1000x678", "500,500 10x10"},
    };
    for (auto const& c : cases) {
        const int before = page_sizes;
        window->resize(c.window);
        settle();
        // Exactly one size event per case, the first included, where the page grows from no size
        // at all.
        EXPECT_EQ(page_sizes, before + 1);
        EXPECT_EQ(box(*vb), c.viewbox) << c.window.Width << "x" << c.window.Height;
        EXPECT_EQ(box(*bg), c.background) << c.window.Width << "x" << c.window.Height;
        EXPECT_EQ(box(*named<Border>(m, "Mark")), c.mark) << c.window.Width << "x" << c.window.Height;
    }
}

TEST(GridLayout, StarAutoAndPixelTracks) {
    struct Case {
        const char* columns;
        const char* expected;  // the boxes of the three cells
    };
    // The grid is 400 wide. Pixel and Auto columns are taken off first and the stars share the
    // rest by weight: 400 - 100 - 40 = 260 in the first case, and 360 split 1 to 3 into 90 and 270
    // in the second.
    const Case cases[] = {
        {"<ColumnDefinition Width=\"100\"/><ColumnDefinition Width=\"*\"/><ColumnDefinition Width=\"Auto\"/>",
         "0,0 100x50|100,0 260x50|360,0 40x50"},
        {"<ColumnDefinition Width=\"*\"/><ColumnDefinition Width=\"3*\"/><ColumnDefinition Width=\"Auto\"/>",
         "0,0 90x50|90,0 270x50|360,0 40x50"},
        {"<ColumnDefinition Width=\"Auto\"/><ColumnDefinition Width=\"Auto\"/><ColumnDefinition Width=\"*\"/>",
         "0,0 30x50|30,0 20x50|50,0 350x50"},
    };
    for (auto const& c : cases) {
        auto m = load(std::string("<Grid NS><Grid.ColumnDefinitions>") + c.columns +
                      "</Grid.ColumnDefinitions><Grid.RowDefinitions><RowDefinition Height=\"50\"/><RowDefinition/></Grid.RowDefinitions>"
                      "<Border x:Name=\"a\" Grid.Column=\"0\"><Border Width=\"30\"/></Border>"
                      "<Border x:Name=\"b\" Grid.Column=\"1\"><Border Width=\"20\"/></Border>"
                      "<Border x:Name=\"c\" Grid.Column=\"2\"><Border Width=\"40\"/></Border>"
                      "<Border x:Name=\"span\" Grid.Row=\"1\" Grid.ColumnSpan=\"2\"/></Grid>");
        layout(*m.root, {400, 300});
        const std::string got = box(*named<Border>(m, "a")) + "|" + box(*named<Border>(m, "b")) + "|" + box(*named<Border>(m, "c"));
        EXPECT_EQ(got, c.expected) << c.columns;
        // A RowDefinition without a height counts as one star, so the second row gets 300 - 50 =
        // 250.
        const Rect span = named<Border>(m, "span")->window_box();
        EXPECT_EQ(span.Y, 50);
        EXPECT_EQ(span.Height, 250);
    }
}

TEST(PanelLayout, StackMarginsAlignmentsAndTransforms) {
    auto m = load(R"X(<Grid NS>
  <StackPanel x:Name="s" Orientation="Horizontal" Margin="10,20,0,0" HorizontalAlignment="Left" VerticalAlignment="Top">
    <Border x:Name="one" Width="30" Height="40"/>
    <Border x:Name="two" Width="50" Height="10" VerticalAlignment="Bottom" Margin="5"/>
  </StackPanel>
  <Border x:Name="moved" Width="10" Height="10" HorizontalAlignment="Right" VerticalAlignment="Bottom">
    <Border.RenderTransform><TranslateTransform X="-5" Y="-6"/></Border.RenderTransform>
  </Border>
  <ScrollViewer x:Name="scroll" Height="50" VerticalAlignment="Top"><Border x:Name="long" Height="500"/></ScrollViewer>
  <TextBlock x:Name="wrapped" Width="60" TextWrapping="Wrap" Text="one two three four" HorizontalAlignment="Left"/>
</Grid>)X");
    layout(*m.root, {200, 100});
    EXPECT_EQ(box(*named<StackPanel>(m, "s")), "10,20 90x40");
    EXPECT_EQ(box(*named<Border>(m, "one")), "10,20 30x40");
    // The second child starts after the first plus its own margin, 10 + 30 + 5 = 45. Aligned to
    // the bottom of the 40 high panel it ends 5 above the edge, so its top is 20 + 40 - 5 - 10 =
    // 45.
    EXPECT_EQ(box(*named<Border>(m, "two")), "45,45 50x10");
    // Right and bottom alignment put it at 190,90 and the render transform then shifts the
    // reported box by -5,-6.
    EXPECT_EQ(box(*named<Border>(m, "moved")), "185,84 10x10");
    EXPECT_EQ(box(*named<ScrollViewer>(m, "scroll")), "0,0 200x50");
    // The content keeps its full 500 although the viewer shows 50 of it.
    EXPECT_EQ(box(*named<Border>(m, "long")), "0,0 200x500");
    EXPECT_GT(named<TextBlock>(m, "wrapped")->lines().size(), 1u);
    auto hits = VisualTreeHelper::FindElementsInHostCoordinates({190, 90}, m.root);
    EXPECT_TRUE(hits.empty());  // borders without a background take no pointer
    named<Border>(m, "moved")->Background(parse_color("Red"));
    layout(*m.root, {200, 100});
    // The point 190,90 lies inside the moved box, which spans 185 to 195 and 84 to 94, so the
    // background alone decides between the two results.
    hits = VisualTreeHelper::FindElementsInHostCoordinates({190, 90}, m.root);
    ASSERT_FALSE(hits.empty());
    EXPECT_TRUE(hits[0] == m.root->FindName("moved"));
}

}  // namespace
