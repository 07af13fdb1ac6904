/*
 * Checks the state rules of check boxes, radio buttons, sliders and combo boxes, mostly through
 * tables of steps with the expected state and events. Controls are either built directly or loaded
 * from markup, then changed through their properties or through the user helpers, which act as
 * input does. The difference matters: input raises Click and respects disabled or collapsed
 * elements, while setting a property raises only the state events. In the radio button and combo
 * box tables the steps share one set of controls, so their order is part of the test.
 */
#include "fixture.h"

namespace {

using namespace xt;
using winrt::box_value;
using winrt::hstring;

// HasValue is asked first because Value throws on a null state.
std::string state(NullableBool b) { return !b.HasValue() ? "null" : b.Value() ? "true" : "false"; }

TEST(Controls, CheckBoxClicksToggleBeforeClick) {
    struct Case {
        bool three_state;
        std::vector<std::string> after_each_click;
    };
    // Two states alternate from the initial false. With three states the cycle is false, true,
    // null, false, so the fourth click is needed to show that it starts over at true.
    const Case cases[] = {
        {false, {"true", "false", "true"}},
        {true, {"true", "null", "false", "true"}},
    };
    for (auto const& c : cases) {
        auto box = std::make_shared<CheckBox>();
        box->IsThreeState(c.three_state);
        std::vector<std::string> seen_in_click;
        // The state is read inside the handler, so a control that raised Click before toggling
        // would record the old value and fail the comparison.
        box->Click([&](auto const&, auto const&) { seen_in_click.push_back(state(box->IsChecked())); });
        int checked = 0, unchecked = 0, indeterminate = 0;
        box->Checked([&](auto const&, auto const&) { ++checked; });
        box->Unchecked([&](auto const&, auto const&) { ++unchecked; });
        box->Indeterminate([&](auto const&, auto const&) { ++indeterminate; });
        for (std::size_t i = 0; i < c.after_each_click.size(); ++i) ASSERT_TRUE(user::click(box));
        EXPECT_EQ(seen_in_click, c.after_each_click);
        // Each click must raise exactly one of the three state events: 3 in total for the first
        // case, 4 for the second.
        EXPECT_EQ(checked + unchecked + indeterminate, static_cast<int>(c.after_each_click.size()));
    }
}

TEST(Controls, ProgrammaticCheckRaisesNoClickAndUndeterminedIsNoBool) {
    auto box = std::make_shared<CheckBox>();
    int clicks = 0, checked = 0;
    box->Click([&](auto const&, auto const&) { ++clicks; });
    box->Checked([&](auto const&, auto const&) { ++checked; });
    box->IsChecked(true);
    // Setting the value it already has raises no second Checked event.
    box->IsChecked(true);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(checked, 1);
    box->IsChecked(nullptr);
    EXPECT_FALSE(box->IsChecked().HasValue());
    EXPECT_THROW(box->IsChecked().Value(), winrt::hresult_invalid_operation);
    // Comparing a null state with true gives false and does not throw, unlike reading Value.
    EXPECT_FALSE(box->IsChecked() == true);
}

// Buttons without a GroupName exclude each other only within their own parent, while those sharing
// a name do so across parents. So a and b form one group, c stands alone, and g1 and g2 form a
// group although they sit in different panels.
TEST(Controls, RadioButtonsGroupByNameElseParent) {
    auto m = load(R"X(<StackPanel NS>
  <StackPanel><RadioButton x:Name="a"/><RadioButton x:Name="b"/><RadioButton x:Name="g1" GroupName="G"/></StackPanel>
  <StackPanel><RadioButton x:Name="c"/><RadioButton x:Name="g2" GroupName="G"/></StackPanel>
</StackPanel>)X");
    auto a = named<RadioButton>(m, "a"), b = named<RadioButton>(m, "b"), c = named<RadioButton>(m, "c");
    auto g1 = named<RadioButton>(m, "g1"), g2 = named<RadioButton>(m, "g2");
    int b_unchecked = 0, clicks = 0;
    b->Unchecked([&](auto const&, auto const&) { ++b_unchecked; });
    a->Click([&](auto const&, auto const&) { ++clicks; });
    struct Step {
        std::shared_ptr<RadioButton> target;
        bool user;
        std::string expected;  // a b c g1 g2
    };
    // Checking b clears a, but clicking c leaves b set because c has another parent: 01100.
    // Setting g2 from code clears g1 in the other panel, and clicking a then clears b, giving
    // 10101. The last click on a changes nothing.
    const std::vector<Step> steps = {
        {a, true, "10000"}, {b, false, "01000"}, {c, true, "01100"}, {g1, true, "01110"},
        {g2, false, "01101"}, {a, true, "10101"}, {a, true, "10101"},
    };
    for (auto const& s : steps) {
        if (s.user) user::click(s.target);
        else s.target->IsChecked(true);
        std::string now;
        for (auto const& r : {a, b, c, g1, g2}) now += r->IsChecked() == true ? '1' : '0';
        EXPECT_EQ(now, s.expected);
    }
    // b is cleared once, by the second-last step; the first click on a finds it unchecked already
    // and raises nothing.
    EXPECT_EQ(b_unchecked, 1);
    EXPECT_EQ(clicks, 3);  // a click on a checked radio button still clicks
}

TEST(Controls, SliderCoercesAndReportsEveryChange) {
    struct Case {
        const char* what;
        std::function<void(Slider&)> act;
        double value;
        int changes;
    };
    // A new slider runs from 0 to 100 and starts at 0, so setting 0 or -5 leaves it unchanged and
    // raises no event. For "max below min" the one change is the minimum lifting 0 to 10; the
    // maximum of 5 does not pull the value under the minimum. For "range restores wish" 150 is
    // first held at 100, then comes back once the maximum allows it: two changes. A drag rounds to
    // the step, 12.4 to 10 with step 5, but its upper end is 100 even though that is no multiple
    // of 30.
    const Case cases[] = {
        {"inside", [](Slider& s) { s.Value(40); }, 40, 1},
        {"same value", [](Slider& s) { s.Value(0); }, 0, 0},
        {"above", [](Slider& s) { s.Value(150); }, 100, 1},
        {"below", [](Slider& s) { s.Value(-5); }, 0, 0},
        {"max lowered", [](Slider& s) { s.Value(80); s.Maximum(50); }, 50, 2},
        {"max below min", [](Slider& s) { s.Minimum(10); s.Maximum(5); }, 10, 1},
        {"range restores wish", [](Slider& s) { s.Value(150); s.Maximum(200); }, 150, 2},
        {"drag snaps", [](Slider& s) { s.StepFrequency(5); user::drag(std::static_pointer_cast<Slider>(s.shared_from_this()), 12.4); }, 10, 1},
        {"drag snaps down", [](Slider& s) { s.StepFrequency(30); user::drag(std::static_pointer_cast<Slider>(s.shared_from_this()), 99); }, 90, 1},
        {"drag clamps", [](Slider& s) { s.StepFrequency(30); user::drag(std::static_pointer_cast<Slider>(s.shared_from_this()), 140); }, 100, 1},
    };
    for (auto const& c : cases) {
        auto s = std::make_shared<Slider>();
        int changes = 0;
        double last_new = 0;
        s->ValueChanged([&](auto const&, RangeBaseValueChangedEventArgs const& e) {
            ++changes;
            last_new = e.NewValue();
        });
        c.act(*s);
        EXPECT_EQ(s->Value(), c.value) << c.what;
        EXPECT_EQ(changes, c.changes) << c.what;
        // Rows without a change have no event value to compare, so last_new counts only when the
        // handler ran.
        if (changes) EXPECT_EQ(last_new, c.value) << c.what;
    }
}

// A list entry with a display name, as the device lists hold them.
class Entry : public winrt::impl::Object, public IPropertySource {
public:
    explicit Entry(hstring name, hstring id) : name_(std::move(name)), id_(std::move(id)) {}
    hstring runtime_class_name() const override { return u"Tests.Entry"; }
    // The combo box reads entries through this lookup by property name: Name supplies the display
    // text, Id the selected value. Other names give a null object.
    IInspectable GetPropertyValue(hstring const& property) const override {
        return property == u"Name" ? box_value(name_) : property == u"Id" ? box_value(id_) : nullptr;
    }

private:
    hstring name_, id_;
};
// The id is derived from the name, "id-Mic" for "Mic", and each call makes a new object, so two
// entries with equal names are still different items.
IInspectable entry(hstring name) { return IInspectable(std::make_shared<Entry>(name, u"id-" + name)); }

// Joins the display texts with commas. An empty list gives an empty string, which is why a first
// selection reads "+Headphones -" in the table.
std::string names(ComboBox const& c, std::vector<IInspectable> const& items) {
    std::string out;
    for (auto const& i : items) out += (out.empty() ? "" : ",") + c.display_text(i);
    return out;
}

TEST(Controls, ComboBoxSelectionTable) {
    auto combo = std::make_shared<ComboBox>();
    std::vector<std::string> events;
    combo->SelectionChanged([&](auto const&, SelectionChangedEventArgs const& e) {
        events.push_back("+" + names(*combo, e.AddedItems()) + " -" + names(*combo, e.RemovedItems()));
    });
    auto list = winrt::single_threaded_observable_vector<IInspectable>({entry(u"Speakers"), entry(u"Headphones")});
    combo->DisplayMemberPath(u"Name");
    combo->SelectedValuePath(u"Id");
    struct Step {
        const char* what;
        std::function<void()> act;
        int index;
        const char* event;  // "" none
    };
    // Each step starts from the list and selection the previous one left. Inserting HDMI at 0
    // moves the selected Headphones from index 1 to 2 without an event, since the item is the
    // same. An item that is not in the list leaves the selection alone. Removing the selected
    // item, clearing the list or replacing the source drops the index to -1 and reports only a
    // removed item.
    const std::vector<Step> steps = {
        {"source set", [&] { combo->ItemsSource(list); }, -1, ""},
        {"select 1", [&] { combo->SelectedIndex(1); }, 1, "+Headphones -"},
        {"same again", [&] { combo->SelectedIndex(1); }, 1, ""},
        {"insert before", [&] { list.InsertAt(0, entry(u"HDMI")); }, 2, ""},
        {"by item", [&] { combo->SelectedItem(list.GetAt(0)); }, 0, "+HDMI -Headphones"},
        {"foreign item", [&] { combo->SelectedItem(entry(u"Other")); }, 0, ""},
        {"remove other", [&] { list.RemoveAt(2); }, 0, ""},
        {"remove selected", [&] { list.RemoveAt(0); }, -1, "+ -HDMI"},
        {"select 0", [&] { combo->SelectedIndex(0); }, 0, "+Speakers -"},
        {"clear list", [&] { list.Clear(); }, -1, "+ -Speakers"},
        {"refill, select", [&] { list.Append(entry(u"Mic")); combo->SelectedIndex(0); }, 0, "+Mic -"},
        {"new source", [&] { combo->ItemsSource(winrt::single_threaded_observable_vector<IInspectable>()); }, -1, "+ -Mic"},
    };
    for (auto const& s : steps) {
        // Cleared per step, so an event left from an earlier step cannot satisfy this one.
        events.clear();
        s.act();
        EXPECT_EQ(combo->SelectedIndex(), s.index) << s.what;
        EXPECT_EQ(events.empty() ? std::string() : events.back(), s.event) << s.what;
        EXPECT_LE(events.size(), 1u) << s.what;
    }
    // The source is now an empty vector, so even index 0 is out of range. While a source is set,
    // the combo box's own Items refuse changes.
    EXPECT_THROW(combo->SelectedIndex(0), winrt::hresult_invalid_argument);
    EXPECT_THROW(combo->Items().Append(box_value(u"x")), winrt::hresult_invalid_operation);
}

TEST(Controls, ComboBoxOwnItemsValueAndDropDown) {
    auto combo = std::make_shared<ComboBox>();
    combo->Items().Append(box_value(u"10 min"));
    combo->Items().Append(box_value(u"20 min"));
    EXPECT_EQ(combo->Items().Count(), 2u);
    EXPECT_FALSE(combo->SelectedItem());
    combo->SelectedItem(box_value(u"20 min"));  // an equal string counts as the item
    EXPECT_EQ(combo->SelectedIndex(), 1);
    EXPECT_EQ(winrt::unbox_value<hstring>(combo->SelectedValue()), u"20 min");
    int opened = 0, closed = 0, changes = 0;
    combo->DropDownOpened([&](auto const&, auto const&) { ++opened; });
    combo->DropDownClosed([&](auto const&, auto const&) { ++closed; });
    combo->SelectionChanged([&](auto const&, auto const&) { ++changes; });
    // Selecting as a user opens the list, picks and closes it again. Index 1 was selected before,
    // so picking 0 is a real change and each counter reaches 1.
    EXPECT_TRUE(user::select(combo, 0));
    EXPECT_EQ(std::tie(opened, closed, changes), std::make_tuple(1, 1, 1));
    EXPECT_FALSE(combo->IsDropDownOpen());
    // This removes the selected item, which clears the selection and raises the second change.
    combo->Items().RemoveAt(0);
    EXPECT_EQ(combo->SelectedIndex(), -1);
    EXPECT_EQ(changes, 2);
    EXPECT_THROW(combo->SelectedIndex(5), winrt::hresult_invalid_argument);
    // -1 stands for no selection, so -2 is the first negative index that is refused.
    EXPECT_THROW(combo->SelectedIndex(-2), winrt::hresult_invalid_argument);
}

TEST(Controls, DisabledControlsTakeNoInput) {
    auto m = load(R"X(<StackPanel NS>
  <Button x:Name="off" IsEnabled="False"/>
  <StackPanel IsEnabled="False"><CheckBox x:Name="inner"/><Slider x:Name="s"/><ComboBox x:Name="c"/></StackPanel>
  <Button x:Name="hidden" Visibility="Collapsed"/>
</StackPanel>)X");
    auto off = named<Button>(m, "off"), hidden = named<Button>(m, "hidden");
    auto inner = named<CheckBox>(m, "inner");
    int clicks = 0;
    off->Click([&](auto const&, auto const&) { ++clicks; });
    hidden->Click([&](auto const&, auto const&) { ++clicks; });
    EXPECT_FALSE(user::click(off));
    EXPECT_FALSE(user::click(hidden));
    // The check box has no IsEnabled of its own; it is off because its parent panel is, and the
    // same holds for the slider.
    EXPECT_FALSE(user::click(inner));
    EXPECT_FALSE(user::drag(named<Slider>(m, "s"), 50));
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(inner->IsChecked(), false);
    EXPECT_EQ(named<Slider>(m, "s")->Value(), 0);
    // Input on a disabled control just returns false, but invoking it through automation throws.
    EXPECT_THROW(ButtonAutomationPeer(off).Invoke(), winrt::hresult_error);
}

}  // namespace
