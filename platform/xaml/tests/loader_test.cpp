/*
 * Covers turning markup into objects: which objects are reported to a page and in what order, and
 * which errors bad markup gives. Tests of LoadComponent write a page into a temporary package
 * folder, load it by its ms-appx URI into a RecordingPage and examine the calls that page
 * received. The other markup tests pass text straight to load(), which reports errors under the
 * name test.xaml. Failed loads are checked for the message and its line, or for leaving the page
 * empty.
 */
#include "fixture.h"

namespace {

using namespace xt;

// A page that stores the Connect calls it gets. Its class name is a constructor argument, so a
// test can make it differ from the x:Class of the markup.
class RecordingPage : public Page, public IComponentConnector {
public:
    explicit RecordingPage(std::u16string name = u"Tests.RecordingPage") : name_(std::move(name)) {}
    winrt::hstring runtime_class_name() const override { return name_; }
    void Connect(std::int32_t id, IInspectable const& target) override {
        calls.emplace_back(id, target.as_object<DependencyObject>());
        // Imitates a page that casts its target to the wrong type. The call is recorded first, so
        // the failing id is in calls too; as<Button> throws when the target is no Button.
        if (id == cast_id) as<Button>(target);
    }
    // These pointers own nothing and are good only while the loaded objects live.
    std::vector<std::pair<std::int32_t, DependencyObject*>> calls;
    std::int32_t cast_id = -1;

private:
    std::u16string name_;
};

// The class attribute stands on the first line of the text, which the mismatch test relies on. The
// d: prefix is listed as ignorable, so d:DesignWidth must not count as an unknown attribute.
constexpr const char* kPage = R"X(<Page NS x:Class="Tests.RecordingPage"
    xmlns:d="http://schemas.microsoft.com/expression/blend/2008"
    xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="d" d:DesignWidth="850">
  <Page.Resources>
    <Storyboard x:Name="aHp">
      <DoubleAnimation Storyboard.TargetName="Shift" Storyboard.TargetProperty="X" To="10" Duration="0:0:1"/>
    </Storyboard>
  </Page.Resources>
  <Grid x:Name="BackgroundGrid" Background="#FF102030">
    <VisualStateManager.VisualStateGroups>
      <VisualStateGroup x:Name="ApplicationViewStates">
        <VisualState x:Name="HalfScreen"/>
        <VisualState x:Name="Snap"/>
      </VisualStateGroup>
    </VisualStateManager.VisualStateGroups>
    <Border Grid.Row="0">
      <Border.RenderTransform><TranslateTransform x:Name="Shift" X="2"/></Border.RenderTransform>
    </Border>
    <TextBlock Text="plain"/>
    <Canvas PointerEntered="Canvas_PointerEntered"/>
    <Button x:Name="ToSpBtn" Click="ToSpBtn_Click" Content="Speaker"/>
  </Grid>
</Page>)X";

TEST(Loader, ConnectsNamedAndEventObjectsInDocumentOrder) {
    // The folder must exist before LoadComponent runs, since its constructor sets the app folder
    // that ms-appx URIs resolve against.
    PackageFolder package;
    package.write("Pages/Page.xaml", markup(kPage));
    auto page = std::make_shared<RecordingPage>();
    LoadComponent(page, winrt::Windows::Foundation::Uri(u"ms-appx:///Pages/Page.xaml"));

    std::vector<std::pair<int, std::string>> seen;
    for (auto const& [id, o] : page->calls) {
        seen.emplace_back(id, std::string(o->class_name()) + ":" + o->markup_name);
    }
    // Ids count from 1 at the root, in document order, and go to objects with a name or an event
    // attribute. The unnamed animation, the plain Border and the TextBlock get none, while the
    // unnamed Canvas gets 8 for its PointerEntered.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Page:"},
        {2, "Storyboard:aHp"},
        {3, "Grid:BackgroundGrid"},
        {4, "VisualStateGroup:ApplicationViewStates"},
        {5, "VisualState:HalfScreen"},
        {6, "VisualState:Snap"},
        {7, "TranslateTransform:Shift"},
        {8, "Canvas:"},
        {9, "Button:ToSpBtn"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(page->calls[0].first, 1);
    EXPECT_EQ(page->calls[0].second, page.get());
    EXPECT_FALSE(page->GetBindingConnector(1, page->as_inspectable()));
    auto button = as<Button>(page->FindName("ToSpBtn")->as_inspectable());
    ASSERT_EQ(button->event_attributes.size(), 1u);
    // The loader keeps the handler's name as text on the button.
    EXPECT_EQ(button->event_attributes[0].second, "ToSpBtn_Click");
    EXPECT_TRUE(page->find_resource("aHp"));
    EXPECT_EQ(page->Content().as_object<Grid>()->name_utf8(), "BackgroundGrid");
}

TEST(Loader, ClassMismatchNamesFileAndLine) {
    PackageFolder package;
    package.write("Page.xaml", markup(kPage));
    auto page = std::make_shared<RecordingPage>(u"Tests.OtherPage");
    try {
        LoadComponent(page, winrt::Windows::Foundation::Uri(u"ms-appx:///Page.xaml"));
        FAIL() << "loaded";
    } catch (MarkupError const& e) {
        EXPECT_EQ(e.line(), 1);
        EXPECT_NE(std::string(e.what()).find("ms-appx:///Page.xaml:1: x:Class Tests.RecordingPage does not match"), std::string::npos)
            << e.what();
    }
    // The mismatch is found before the page is touched: no content is set and no object is
    // connected.
    EXPECT_FALSE(page->Content());
    EXPECT_TRUE(page->calls.empty());
}

TEST(Loader, BadMarkupIsAnErrorWithItsLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"<Grid NS>\n  <Gird/>\n</Grid>", "test.xaml:2: unknown element Gird"},
        {"<Grid NS>\n\n  <Border Colour=\"Red\"/>\n</Grid>", "test.xaml:3: Border has no property Colour"},
        {"<Grid NS>\n  <Border\n    Background=\"#12\"/>\n</Grid>", "test.xaml:3: Border.Background: \"#12\" is no colour"},
        {"<Grid NS>\n  <TextBlock Visibility=\"Hidden\"/>\n</Grid>", "test.xaml:2: TextBlock.Visibility: \"Hidden\" is none of Visible, Collapsed"},
        {"<Grid NS>\n  <Grid.Rows/>\n</Grid>", "test.xaml:2: unknown property element Grid.Rows"},
        {"<Grid NS>\n  <Button x:Nmae=\"b\"/>\n</Grid>", "test.xaml:2: unknown attribute x:Nmae"},
        {"<Grid NS>\n  <Border x:Name=\"a\"/>\n  <Border x:Name=\"a\"/>\n</Grid>", "test.xaml:3: the name a is used twice"},
        {"<Grid NS>\n  <Border><Border/><Border/></Border>\n</Grid>", "test.xaml:2: Border cannot hold a Border"},
        {"<Grid NS>\n  <Border>\n</Grid>", "test.xaml:3: malformed markup"},
        {"<Grid xmlns=\"urn:other\"/>", "test.xaml:1: the default namespace must be"},
    };
    for (auto const& c : cases) {
        try {
            load(c.text);
            ADD_FAILURE() << "loaded: " << c.text;
        } catch (MarkupError const& e) {
            // A match on part of the message is enough, so an entry may leave out its tail, as the
            // last one does.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwanted: " << c.message;
        }
    }
}

// Elements nest at most 256 levels deep: deeper markup is an error naming the line of the
// first element too deep, found before anything is parsed or built.
TEST(Loader, DeepNestingIsRefusedWithItsLine) {
    auto nested = [](std::size_t depth) {
        std::string text = "<Grid NS>\n";
        for (std::size_t i = 1; i < depth; ++i) text += "<Border>\n";
        for (std::size_t i = 1; i < depth; ++i) text += "</Border>";
        return text + "</Grid>";
    };
    EXPECT_NO_THROW(load(nested(256)));
    // The reported line stays 257 however deep the text goes, because the first element past the
    // limit is the one named.
    for (const std::size_t depth : {257u, 2'000u, 200'000u}) {
        try {
            load(nested(depth));
            ADD_FAILURE() << "loaded " << depth;
        } catch (MarkupError const& e) {
            EXPECT_EQ(e.line(), 257) << depth;
            EXPECT_NE(std::string(e.what()).find("test.xaml:257: elements nest deeper than 256 levels"), std::string::npos)
                << e.what();
        }
    }
}

TEST(Loader, FailedCastInConnectLeavesNothingBuilt) {
    PackageFolder package;
    package.write("Page.xaml", markup(kPage));
    auto page = std::make_shared<RecordingPage>();
    page->cast_id = 3;  // the Grid, cast to a Button
    EXPECT_THROW(LoadComponent(page, winrt::Windows::Foundation::Uri(u"ms-appx:///Page.xaml")), winrt::hresult_invalid_cast);
    // The exception leaves LoadComponent in the middle of connecting, with ids 1 and 2 already
    // handed over, yet the page must show neither content nor names.
    EXPECT_FALSE(page->Content());
    EXPECT_FALSE(page->FindName("ToSpBtn"));
}

TEST(Loader, MissingMarkupAndEscapingUrisAreRefused) {
    PackageFolder package;
    auto page = std::make_shared<RecordingPage>();
    EXPECT_THROW(LoadComponent(page, winrt::Windows::Foundation::Uri(u"ms-appx:///Nope.xaml")), winrt::hresult_error);
    EXPECT_TRUE(resolve_app_uri("ms-appx:///../../etc/passwd").empty());
    // The first ".." only cancels "a"; the second would leave the package folder, so the result is
    // an empty path.
    EXPECT_TRUE(resolve_app_uri("ms-appx:///a/../../x.png").empty());
    // Nothing was written to this folder, so resolving a path does not require the file to exist.
    EXPECT_EQ(resolve_app_uri("ms-appx:///Assets/a.png"), package.dir() / "Assets/a.png");
}

TEST(Loader, PropertyElementsAttachedPropertiesAndText) {
    auto m = load(R"X(<Grid NS>
  <Grid.RowDefinitions><RowDefinition Height="Auto"/><RowDefinition Height="2*"/></Grid.RowDefinitions>
  <TextBlock x:Name="t" Grid.Row="1" Canvas.ZIndex="3">Hello</TextBlock>
  <Button x:Name="b"><Button.Content><Border x:Name="inner"/></Button.Content></Button>
  <ComboBox x:Name="c"><ComboBoxItem Content="one"/><ComboBoxItem>two</ComboBoxItem></ComboBox>
</Grid>)X");
    auto grid = std::dynamic_pointer_cast<Grid>(m.root);
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->RowDefinitions().size(), 2u);
    auto t = named<TextBlock>(m, "t");
    // Attached properties are stored on the child itself, whatever its parent: ZIndex is kept
    // although a Grid holds the text block.
    EXPECT_EQ(t->grid_row, 1);
    EXPECT_EQ(t->canvas_zindex, 3);
    EXPECT_EQ(t->text_utf8(), "Hello");
    EXPECT_EQ(named<Button>(m, "b")->children().at(0), m.root->FindName("inner"));
    auto c = named<ComboBox>(m, "c");
    ASSERT_EQ(c->Items().Size(), 2u);
    // Text inside an item becomes its content, the same as a Content attribute would.
    EXPECT_EQ(c->display_text(c->Items()[1]), "two");
}

}  // namespace
