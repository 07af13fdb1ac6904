/*
 * Exercises visual states, storyboards and dialogs. One markup text serves the state and
 * storyboard tests: states change properties through setters and a short animation, and a
 * storyboard found among the resources moves a transform over time. The storyboard test advances
 * the fixture's virtual clock, so it samples exact moments without waiting. The dialog tests
 * follow the operations returned by ShowAsync from start to completion.
 */
#include "fixture.h"

namespace {

using namespace xt;
using namespace std::chrono_literals;

// Box starts with a width of 100 and no Canvas.Left, Badge starts visible and Shift starts at 0.
// These are the values that leaving a state or stopping the storyboard must bring back. The
// parentheses in Box.(Canvas.Left) mark an attached property.
constexpr const char* kStates = R"X(<Grid NS x:Name="Root">
  <Grid.Resources>
    <Storyboard x:Name="Slide">
      <DoubleAnimation Storyboard.TargetName="Shift" Storyboard.TargetProperty="X" From="0" To="100" Duration="0:0:1"/>
      <ObjectAnimationUsingKeyFrames Storyboard.TargetName="Badge" Storyboard.TargetProperty="Visibility">
        <DiscreteObjectKeyFrame KeyTime="0:0:0.5" Value="Collapsed"/>
      </ObjectAnimationUsingKeyFrames>
    </Storyboard>
  </Grid.Resources>
  <VisualStateManager.VisualStateGroups>
    <VisualStateGroup x:Name="Sizes">
      <VisualState x:Name="Wide">
        <VisualState.Setters>
          <Setter Target="Box.Width" Value="300"/>
          <Setter Target="Box.(Canvas.Left)" Value="20"/>
        </VisualState.Setters>
      </VisualState>
      <VisualState x:Name="Narrow">
        <VisualState.Setters><Setter Target="Badge.Visibility" Value="Collapsed"/></VisualState.Setters>
        <Storyboard><DoubleAnimation Storyboard.TargetName="Box" Storyboard.TargetProperty="Opacity" To="0.5" Duration="0:0:0"/></Storyboard>
      </VisualState>
    </VisualStateGroup>
  </VisualStateManager.VisualStateGroups>
  <Border x:Name="Box" Width="100"><Border.RenderTransform><TranslateTransform x:Name="Shift"/></Border.RenderTransform></Border>
  <TextBlock x:Name="Badge" Text="new"/>
</Grid>)X";

TEST(States, GoToStateAppliesSettersAndPutsThemBack) {
    auto m = load(kStates);
    auto box = named<Border>(m, "Box");
    auto badge = named<TextBlock>(m, "Badge");
    EXPECT_TRUE(VisualStateManager::GoToState(m.root, u"Wide", false));
    EXPECT_EQ(box->Width(), 300);
    EXPECT_EQ(box->canvas_left, 20);
    EXPECT_TRUE(VisualStateManager::GoToState(m.root, u"Narrow", true));
    // Narrow sets neither of these, so entering it has to undo what Wide set: 300 back to 100 and
    // 20 back to 0.
    EXPECT_EQ(box->Width(), 100);
    EXPECT_EQ(box->canvas_left, 0);
    EXPECT_EQ(badge->Visibility(), Visibility::Collapsed);
    // An animation of zero duration takes effect within GoToState; the test has no UI thread to
    // run it later.
    EXPECT_DOUBLE_EQ(box->Opacity(), 0.5);
    EXPECT_FALSE(VisualStateManager::GoToState(m.root, u"Tall", false));
    // An unknown state name returns false and leaves the current state as it was.
    EXPECT_EQ(VisualStateManager::GetVisualStateGroups(m.root).at(0)->CurrentState()->Name, u"Narrow");
    // A page finds the groups of its content root.
    auto page = std::make_shared<Page>();
    page->Content(m.root);
    EXPECT_TRUE(VisualStateManager::GoToState(page, u"Wide", false));
    EXPECT_EQ(box->Width(), 300);
}

class Storyboards : public UiTest {};

TEST_F(Storyboards, RunOnThePlatformClock) {
    auto m = load(kStates);
    auto story = std::dynamic_pointer_cast<Storyboard>(m.root->find_resource("Slide"));
    ASSERT_TRUE(story);
    auto shift = std::dynamic_pointer_cast<TranslateTransform>(m.root->FindName("Shift"));
    auto badge = named<TextBlock>(m, "Badge");
    int completed = 0;
    story->Completed([&](auto const&, auto const&) { ++completed; });
    EXPECT_EQ(story->GetCurrentState(), ClockState::Stopped);
    story->Begin();
    EXPECT_EQ(story->GetCurrentState(), ClockState::Active);
    ui.advance(250ms);
    // X covers 100 in one second, so 250 ms gives 25, and the tolerance of 2 allows for 20 ms of
    // lag between frames.
    EXPECT_NEAR(shift->X(), 25, 2);
    EXPECT_EQ(badge->Visibility(), Visibility::Visible);
    ui.advance(500ms);
    EXPECT_NEAR(shift->X(), 75, 2);
    // The total is now 750 ms, past the key frame at 500 ms that collapses the badge; the check at
    // 250 ms came before it.
    EXPECT_EQ(badge->Visibility(), Visibility::Collapsed);
    EXPECT_EQ(completed, 0);
    ui.advance(300ms);
    // At 1050 ms the animation is over and holds its end value, which is why 100 is compared
    // exactly.
    EXPECT_EQ(story->GetCurrentState(), ClockState::Filling);
    EXPECT_EQ(shift->X(), 100);
    EXPECT_EQ(completed, 1);
    ui.advance(2s);
    // Time that passes while the storyboard is filling must not raise Completed again.
    EXPECT_EQ(completed, 1);
    story->Stop();
    EXPECT_EQ(story->GetCurrentState(), ClockState::Stopped);
    // Stop gives up the held values, and both targets return to what they were before Begin.
    EXPECT_EQ(shift->X(), 0);
    EXPECT_EQ(badge->Visibility(), Visibility::Visible);
}

class Dialogs : public UiTest {};

// An empty subclass, to show that derived dialogs open and queue like the base type.
class TitledDialog : public ContentDialog {};

TEST_F(Dialogs, OneAtATimeTheSecondWaits) {
    auto first = std::make_shared<TitledDialog>();
    first->Title(winrt::box_value(u"First"));
    first->CloseButtonText = u"Close";
    auto second = std::make_shared<ContentDialog>();
    auto a = first->ShowAsync();
    auto b = second->ShowAsync();
    // A dialog that is already showing cannot be shown again, whereas a different one is queued
    // and its operation stays pending.
    EXPECT_THROW(first->ShowAsync(), winrt::hresult_invalid_operation);
    EXPECT_TRUE(first->is_open());
    EXPECT_FALSE(second->is_open());
    EXPECT_TRUE(window->open_dialog() == first);
    int closes = 0;
    first->CloseButtonClick([&](auto const&, auto const&) { ++closes; });
    // Pressing the close button raises its event, completes the operation with None and opens the
    // waiting dialog, all before the call returns.
    first->user_button(ContentDialogResult::None);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(a.Status(), winrt::Windows::Foundation::AsyncStatus::Completed);
    EXPECT_EQ(a.GetResults(), ContentDialogResult::None);
    EXPECT_TRUE(second->is_open());
    EXPECT_EQ(b.Status(), winrt::Windows::Foundation::AsyncStatus::Started);
    second->Hide();
    // Hide completes the operation with the same result as the close button.
    EXPECT_EQ(b.GetResults(), ContentDialogResult::None);
    EXPECT_FALSE(window->open_dialog());
}

TEST_F(Dialogs, ElementsInsideTheOpenDialogAreFoundAndClicked) {
    auto m = load(R"X(<ContentDialog NS Title="Register"><StackPanel><Button x:Name="btn_Close" Content="Close"/></StackPanel></ContentDialog>)X");
    auto dialog = std::dynamic_pointer_cast<ContentDialog>(m.root);
    auto shown = dialog->ShowAsync();
    // The handler hides the dialog from inside its own button's click, so the click must cope with
    // its dialog closing.
    named<Button>(m, "btn_Close")->Click([&](auto const&, auto const&) { dialog->Hide(); });
    settle();
    auto button = find_by_name(*window, "btn_Close");
    ASSERT_TRUE(button);
    EXPECT_NE(dump_window(*window).find("ContentDialog title=\"Register\" open"), std::string::npos);
    user::click(button);
    EXPECT_EQ(shown.Status(), winrt::Windows::Foundation::AsyncStatus::Completed);
    // The search covers the contents of a dialog only while it is open, so the same name is no
    // longer found.
    EXPECT_FALSE(find_by_name(*window, "btn_Close"));
}

}  // namespace
