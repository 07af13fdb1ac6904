// Controls: content controls, buttons, toggles, the slider, the combo box, the text box.
#include <algorithm>

#include "text.h"
#include "util.h"

namespace soundry::xaml {

using detail::format_number;

namespace {
constexpr Color kDefaultForeground{255, 0, 0, 0};
constexpr double kControlHeight = 32;
constexpr double kBox = 20;     // check box and radio dot
constexpr double kBoxGap = 8;   // between box and label
}  // namespace

// ---- Control -----------------------------------------------------------------------------
Control::Control() { style_.foreground = kDefaultForeground; }
// background_set_ records that a background was given, apart from its colour, so a colour equal to
// the initial one can still be told from no background.
void Control::Background(Color c) { background_ = c; background_set_ = true; changed(); }
void Control::BorderBrush(Color c) { border_brush_ = c; changed(); }
void Control::BorderThickness(Thickness t) { border_thickness_ = t; changed(); }
void Control::Padding(Thickness t) { padding_ = t; changed(); }
void Control::FontSize(double v) { style_.font_size = v; changed(); }
void Control::Foreground(Color c) { style_.foreground = c; changed(); }

// Returns true once a name is dealt with and hands unknown names to the base class. The names in
// the empty branch are accepted and dropped, so markup that uses them still loads. FontWeight
// knows two weights: SemiBold becomes Bold and Light becomes Normal.
bool Control::set_property(std::string_view name, std::string_view value) {
    if (name == "Background") Background(parse_color(value));
    else if (name == "BorderBrush") BorderBrush(parse_color(value));
    else if (name == "BorderThickness") BorderThickness(parse_thickness(value));
    else if (name == "Padding") Padding(parse_thickness(value));
    else if (name == "Foreground") Foreground(parse_color(value));
    else if (name == "FontSize") {
        const double v = parse_double(value);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(v > 0)) throw PropertyValueError("a font size must be positive");
        FontSize(v);
    } else if (name == "FontWeight")
        style_.weight = detail::parse_enum<xaml::FontWeight>(value, {{"Normal", FontWeight::Normal}, {"Bold", FontWeight::Bold},
                                                   {"SemiBold", FontWeight::Bold}, {"Light", FontWeight::Normal}});
    else if (name == "FontFamily" || name == "IsTabStop" || name == "TabIndex" || name == "UseSystemFocusVisuals" ||
             name == "HorizontalContentAlignment" || name == "VerticalContentAlignment" || name == "Style") {
    } else return FrameworkElement::set_property(name, value);
    return true;
}
// Reads back the stored fields in text form. Names that can be set but are not listed here, such
// as BorderBrush, go to the base class.
std::optional<std::string> Control::get_property(std::string_view name) const {
    if (name == "Background") return detail::format_color(background_);
    if (name == "Foreground") return detail::format_color(style_.foreground);
    if (name == "FontSize") return format_number(style_.font_size);
    if (name == "Padding") return detail::format_thickness(padding_);
    return FrameworkElement::get_property(name);
}
// Tracks hovering and nothing else. Other events return before changed(), so a press or release
// causes no extra update from here. Handled is left alone, which leaves the subclasses that call
// this first to decide it.
void Control::on_pointer(RoutedEvent event, PointerRoutedEventArgs&) {
    if (event == RoutedEvent::PointerEntered) pointer_over_ = true;
    else if (event == RoutedEvent::PointerExited) pointer_over_ = false;
    else return;
    changed();
}

// ---- ContentControl ----------------------------------------------------------------------
void ContentControl::Content(IInspectable content) {
    if (content == content_) return;
    // Must run while content_is_element_ still describes the old content. Text and other values
    // have no entry in children_, so there is nothing to detach for them.
    if (content_is_element_ && !children_.empty()) detach_child(0);
    content_ = std::move(content);
    auto e = try_as<UIElement>(content_);
    // Has to be worked out before the next line, because e is empty once it has been moved into
    // attach_child.
    content_is_element_ = e != nullptr;
    if (e) attach_child(std::move(e), 0);
    changed();
}
// Wraps the element and goes through the other overload, so attaching and detaching happen in one
// place. A null pointer becomes a null content, which clears the control.
void ContentControl::Content(std::shared_ptr<UIElement> content) {
    Content(content ? IInspectable(std::static_pointer_cast<winrt::impl::Object>(content)) : IInspectable(nullptr));
}
// Gives the text to draw, measure and dump. It is empty both for no content and for an element,
// since an element shows itself as a child. Strings are unboxed directly and other values go
// through ToString().
std::string ContentControl::content_text() const {
    if (!content_ || content_is_element_) return {};
    if (auto* s = winrt::try_unbox<hstring>(content_)) return winrt::to_string(*s);
    return winrt::to_string(content_.ToString());
}
bool ContentControl::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property.empty() || property == "Content") {
        // A second child is refused instead of replacing the first. Text set earlier through the
        // Content attribute counts as content too.
        if (content_) return false;
        Content(IInspectable(std::static_pointer_cast<winrt::impl::Object>(child)));
        return true;
    }
    return Control::add_child(property, std::move(child));
}
bool ContentControl::set_property(std::string_view name, std::string_view value) {
    // The text is boxed as an hstring, which is the type content_text() looks for first.
    if (name == "Content") Content(winrt::box_value(winrt::to_hstring(value)));
    else return Control::set_property(name, value);
    return true;
}
std::optional<std::string> ContentControl::get_property(std::string_view name) const {
    if (name == "Content") return content_text();
    return Control::get_property(name);
}
// Asks for the content plus the chrome around it. The child is offered what is left after the
// chrome, held at zero so that a tiny space does not turn negative. Text is measured on one line,
// without regard to the available width.
Size ContentControl::measure_override(Size available) {
    const Thickness c = chrome();
    const double ch = c.Left + c.Right, cv = c.Top + c.Bottom;
    Size d{};
    if (!children_.empty()) {
        auto const& child = children_[0];
        child->measure({std::max(0.0, available.Width - ch), std::max(0.0, available.Height - cv)});
        d = child->DesiredSize();
    } else if (auto text = content_text(); !text.empty()) {
        const bool bold = style_.weight == FontWeight::Bold;
        d = {detail::text_width(text, style_.font_size, bold), detail::line_height(style_.font_size)};
    }
    const Size m = children_.empty() ? minimum() : Size{};
    return {std::max(d.Width + ch, m.Width), std::max(d.Height + cv, m.Height)};
}
void ContentControl::arrange_override(Size size) {
    // Text content has no child element, so there is nothing to place.
    if (children_.empty()) return;
    const Thickness c = chrome();
    // The rectangle starts at the chrome's left and top edges and loses the chrome on both sides,
    // matching what measure_override took off. Held at zero when the control is smaller than its
    // chrome.
    children_[0]->arrange({c.Left, c.Top, std::max(0.0, size.Width - c.Left - c.Right), std::max(0.0, size.Height - c.Top - c.Bottom)},
                          placement_);
}

// ---- Buttons -----------------------------------------------------------------------------
ButtonBase::ButtonBase() {
    padding_ = {8, 4, 8, 5};
    border_thickness_ = {1, 1, 1, 1};
}
// Padding and border are added side by side. With the constructor's values the result is 9, 5, 9,
// 6: for example 8 + 1 on the left and 5 + 1 at the bottom.
Thickness ButtonBase::chrome() const {
    return {padding_.Left + border_thickness_.Left, padding_.Top + border_thickness_.Top,
            padding_.Right + border_thickness_.Right, padding_.Bottom + border_thickness_.Bottom};
}
Size ButtonBase::minimum() const { return {0, kControlHeight}; }
bool ButtonBase::set_property(std::string_view name, std::string_view value) {
    if (name == "ClickMode")
        click_mode_ = detail::parse_enum<xaml::ClickMode>(value, {{"Release", ClickMode::Release}, {"Press", ClickMode::Press}, {"Hover", ClickMode::Hover}});
    else return ContentControl::set_property(name, value);
    return true;
}
std::optional<std::string> ButtonBase::get_property(std::string_view name) const {
    if (name == "IsPressed") return pressed_ ? "True" : "False";
    return ContentControl::get_property(name);
}
// Adds the class's own event names and asks the base for the rest. The other has_event overrides
// here work the same way, so a new event has to be listed in its class to be found.
bool ButtonBase::has_event(std::string_view name) const { return name == "Click" || ContentControl::has_event(name); }

// Turns pointer events into clicks. ClickMode picks the moment: Hover clicks on entry, Press on
// the left button going down, Release on it coming up after a press on this button.
void ButtonBase::on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) {
    Control::on_pointer(event, args);
    // Comes after the base call so that hovering is still tracked on a disabled button, while
    // pressing and clicking are not.
    if (!effectively_enabled()) return;
    switch (event) {
    case RoutedEvent::PointerEntered:
        if (click_mode_ == ClickMode::Hover) user_click();
        break;
    case RoutedEvent::PointerPressed:
        // Presses without the left button are left unhandled.
        if (!args.left_pressed) break;
        pressed_ = true;
        changed();
        // Set before user_click(), so the event is already claimed and IsPressed already true
        // while Click handlers run.
        args.Handled(true);
        if (click_mode_ == ClickMode::Press) user_click();
        break;
    case RoutedEvent::PointerReleased:
        // A release without a press on this button is ignored, so a pointer pressed elsewhere and
        // let go here does not click. pressed_ is cleared before the click, and handlers then see
        // the button as up.
        if (!pressed_) break;
        pressed_ = false;
        changed();
        args.Handled(true);
        if (click_mode_ == ClickMode::Release) user_click();
        break;
    default:
        break;
    }
}

// The common path for pointer clicks and the automation peer. on_click() goes first, so a toggle
// has already changed state, and raised its Checked or Unchecked event, by the time a Click
// handler reads it.
void ButtonBase::user_click() {
    on_click();
    RoutedEventArgs args;
    args.set_source(as_inspectable());
    click_event(as_inspectable(), args);
}

// Clicks from code regardless of ClickMode and without touching the pressed state. Where a pointer
// click on a disabled button is silently ignored, this throws, so the caller learns that nothing
// happened.
void ButtonAutomationPeer::Invoke() const {
    if (!owner_) throw winrt::hresult_argument_null(u"owner");
    if (!owner_->effectively_enabled())
        throw winrt::hresult_error(static_cast<HRESULT>(0x80040200L), u"The element is not enabled.");
    owner_->user_click();
}

bool HyperlinkButton::set_property(std::string_view name, std::string_view value) {
    if (name == "NavigateUri") NavigateUri = winrt::to_hstring(value);
    else return ButtonBase::set_property(name, value);
    return true;
}

// ---- Toggles -----------------------------------------------------------------------------
void ToggleButton::IsChecked(NullableBool value) {
    // Setting the present value again raises no event. That also lets a handler write the same
    // value back without starting a loop.
    if (value == checked_) return;
    checked_ = value;
    changed();
    // Runs after the new state is stored but before the event. For a radio button this unchecks
    // the others first, so their Unchecked events come before this one's Checked event.
    if (checked_ == true) after_checked();
    RoutedEventArgs args;
    args.set_source(as_inspectable());
    // An empty value equals neither true nor false, so it falls through to the indeterminate
    // event.
    if (checked_ == true) checked_event(as_inspectable(), args);
    else if (checked_ == false) unchecked_event(as_inspectable(), args);
    else indeterminate_event(as_inspectable(), args);
}
void ToggleButton::on_click() { toggle(); }
// Two states go true, false, true. With three states the round is true, empty, false, true. An
// empty value goes to false in either mode, so a two-state button that was set to empty returns to
// the normal round at the next click.
void ToggleButton::toggle() {
    if (checked_ == true) IsChecked(three_state_ ? NullableBool(nullptr) : NullableBool(false));
    else if (checked_ == false) IsChecked(true);
    else IsChecked(false);
}
bool ToggleButton::set_property(std::string_view name, std::string_view value) {
    // Both spellings of null give the undetermined state, whether or not IsThreeState is set; that
    // flag affects what toggle() does, not what may be assigned.
    if (name == "IsChecked") IsChecked(value == "{x:Null}" || value == "Null" ? NullableBool(nullptr) : NullableBool(parse_bool(value)));
    else if (name == "IsThreeState") IsThreeState(parse_bool(value));
    else return ButtonBase::set_property(name, value);
    return true;
}
std::optional<std::string> ToggleButton::get_property(std::string_view name) const {
    // The empty state is written as {x:Null}, which set_property reads back as the same state.
    if (name == "IsChecked") return !checked_.HasValue() ? "{x:Null}" : checked_.Value() ? "True" : "False";
    return ButtonBase::get_property(name);
}
bool ToggleButton::has_event(std::string_view name) const {
    return name == "Checked" || name == "Unchecked" || name == "Indeterminate" || ButtonBase::has_event(name);
}

// The label starts after the box, the gap and the left padding: with a left padding of 8 that is
// 20 + 8 + 8 = 36. Top and bottom are fixed at 6, so vertical padding and border thickness play no
// part in the size.
Thickness CheckBox::chrome() const { return {kBox + kBoxGap + padding_.Left, 6, padding_.Right, 6}; }
Size CheckBox::minimum() const { return {kBox, kControlHeight}; }
Thickness RadioButton::chrome() const { return {kBox + kBoxGap + padding_.Left, 6, padding_.Right, 6}; }
Size RadioButton::minimum() const { return {kBox, kControlHeight}; }

bool RadioButton::set_property(std::string_view name, std::string_view value) {
    if (name == "GroupName") GroupName(winrt::to_hstring(value));
    else return ToggleButton::set_property(name, value);
    return true;
}
// Clicking a checked radio button leaves it checked; it is cleared by checking another of its
// group or by setting IsChecked from code.
void RadioButton::toggle() {
    if (IsChecked() != true) IsChecked(true);
}
namespace {
// Walks the tree depth first and gathers the radio buttons, including e itself. The shared
// pointers keep them alive after the walk.
void collect_radios(UIElement& e, std::vector<std::shared_ptr<RadioButton>>& out) {
    if (auto* r = dynamic_cast<RadioButton*>(&e)) out.push_back(std::static_pointer_cast<RadioButton>(r->shared_from_this()));
    for (auto const& c : e.children()) collect_radios(*c, out);
}
}  // namespace
// Clears the rest of the group. A named group reaches across the whole tree, up to the topmost
// parent. Without a name the group is the unnamed radio buttons directly under the same parent, so
// two panels with unnamed buttons stay independent. With neither name nor parent there is no
// group.
void RadioButton::after_checked() {
    std::vector<std::shared_ptr<RadioButton>> group;
    if (!group_.empty()) {
        UIElement* top = this;
        while (top->parent()) top = top->parent();
        collect_radios(*top, group);
        std::erase_if(group, [&](auto const& r) { return r->group_ != group_; });
    } else if (parent()) {
        for (auto const& c : parent()->children())
            if (auto r = std::dynamic_pointer_cast<RadioButton>(c); r && r->group_.empty()) group.push_back(r);
    }
    // Works on the collected copy, so an Unchecked handler may change the tree without upsetting
    // the loop. The button itself can be in the list and must be skipped. Setting false does not
    // call after_checked() on the others, which ends the chain here.
    for (auto const& r : group)
        if (r.get() != this && r->IsChecked() == true) r->IsChecked(false);
}

// ---- Slider ------------------------------------------------------------------------------
void Slider::apply(double requested) {
    // Keeps the value asked for, before clamping, so the order of Value, Minimum and Maximum does
    // not matter. With a Maximum of 10, a Value of 50 is held at 10; raising Maximum to 100 later
    // brings it to 50.
    requested_ = requested;
    const double v = std::clamp(requested, minimum_, maximum_);
    // Compares the clamped result, so asking for 60 and then 70 with a Maximum of 50 raises
    // ValueChanged at most once. requested_ has still been updated.
    if (v == value_) return;
    const double old = value_;
    value_ = v;
    changed();
    RangeBaseValueChangedEventArgs args(old, v);
    args.set_source(as_inspectable());
    value_changed_event(as_inspectable(), args);
}
void Slider::Minimum(double v) {
    minimum_ = v;
    // Pushes the maximum up with the minimum, because std::clamp needs its lower bound not to
    // exceed the upper one.
    if (maximum_ < v) maximum_ = v;
    // Applies the remembered request to the new range. The changed() after it is needed as well,
    // since the range can move while the value stays the same.
    apply(requested_);
    changed();
}
void Slider::Maximum(double v) {
    // A maximum below the minimum is raised to it; the minimum wins. With a Minimum of 20, setting
    // 5 stores 20.
    maximum_ = std::max(v, minimum_);
    apply(requested_);
    changed();
}
void Slider::StepFrequency(double v) {
    // Refuses zero, negative and NaN steps. user_drag divides by the step.
    if (!(v > 0)) throw winrt::hresult_invalid_argument(u"StepFrequency must be positive.");
    step_ = v;
}
void Slider::Value(double v) { apply(v); }
// Snaps to steps counted from the minimum, which setting Value does not do. With a minimum of 5
// and a step of 10, 17 becomes 5 + round(1.2) * 10 = 15. The clamp is needed because rounding can
// pass the end: from 0 to 8 in steps of 5, 8 snaps to 10 and is brought back to 8.
void Slider::user_drag(double v) {
    const double snapped = minimum_ + std::round((v - minimum_) / step_) * step_;
    apply(std::clamp(snapped, minimum_, maximum_));
}
// Sets a numeric property without going through text. set_property uses it after parsing, so both
// ways share the clamping and the event.
bool Slider::set_number(std::string_view p, double v) {
    if (p == "Value") Value(v);
    else if (p == "Minimum") Minimum(v);
    else if (p == "Maximum") Maximum(v);
    else return Control::set_number(p, v);
    return true;
}
std::optional<double> Slider::get_number(std::string_view p) const {
    if (p == "Value") return value_;
    if (p == "Minimum") return minimum_;
    if (p == "Maximum") return maximum_;
    return Control::get_number(p);
}
bool Slider::set_property(std::string_view name, std::string_view value) {
    if (name == "Value" || name == "Minimum" || name == "Maximum") {
        const double v = parse_double(value);
        // NaN compares false with both bounds, so the clamp in apply() would let it through into
        // value_.
        if (std::isnan(v)) throw PropertyValueError("\"" + std::string(value) + "\" is no number");
        set_number(name, v);
    } else if (name == "StepFrequency") {
        const double v = parse_double(value);
        // Same rule as the setter, but reported as a PropertyValueError like the other bad
        // property texts.
        if (!(v > 0)) throw PropertyValueError("StepFrequency must be positive");
        step_ = v;
    } else if (name == "Orientation")
        orientation_ = detail::parse_enum<xaml::Orientation>(value, {{"Vertical", Orientation::Vertical}, {"Horizontal", Orientation::Horizontal}});
    else if (name == "SmallChange" || name == "LargeChange" || name == "TickFrequency" || name == "TickPlacement" ||
             name == "IsThumbToolTipEnabled" || name == "SnapsTo") {
    } else return Control::set_property(name, value);
    return true;
}
std::optional<std::string> Slider::get_property(std::string_view name) const {
    // Asked first, so numeric properties known to the base class are also formatted here.
    if (auto v = get_number(name)) return format_number(*v);
    if (name == "StepFrequency") return format_number(step_);
    return Control::get_property(name);
}
bool Slider::has_event(std::string_view name) const { return name == "ValueChanged" || Control::has_event(name); }
// Ignores both the available space and the content: 100 by 32 lying down, 32 by 100 upright.
Size Slider::measure_override(Size) {
    return orientation_ == Orientation::Horizontal ? Size{100, kControlHeight} : Size{kControlHeight, 100};
}
// Claims the press and release but does not move the value; that is done through user_drag().
void Slider::on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) {
    Control::on_pointer(event, args);
    if (effectively_enabled() && (event == RoutedEvent::PointerPressed || event == RoutedEvent::PointerReleased)) args.Handled(true);
}

// ---- ComboBox ----------------------------------------------------------------------------
namespace {
// Two boxed strings with the same text count as the same item even when they are separate objects.
// Other kinds of item must compare equal as they are.
bool same_item(IInspectable const& a, IInspectable const& b) {
    if (a == b) return true;
    auto* sa = winrt::try_unbox<hstring>(a);
    auto* sb = winrt::try_unbox<hstring>(b);
    return sa && sb && *sa == *sb;
}
}  // namespace

// The collection holds no items of its own. Reads go to whatever current_items() gives, the bound
// source or the box's own list, while the writing methods below work on the own list.
std::uint32_t ItemCollection::Size() const { return static_cast<std::uint32_t>(owner_.current_items().size()); }
IInspectable ItemCollection::GetAt(std::uint32_t i) const {
    if (i >= Size()) throw winrt::hresult_out_of_bounds();
    return owner_.current_items()[i];
}
// Finds the first match, so of two equal strings the earlier one is reported. index is left
// untouched when nothing matches.
bool ItemCollection::IndexOf(IInspectable const& item, std::uint32_t& index) const {
    auto const& items = owner_.current_items();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (same_item(items[i], item)) {
            index = static_cast<std::uint32_t>(i);
            return true;
        }
    return false;
}
namespace {
// Guards the writing methods: while an ItemsSource is set the items can be read but not edited
// through the collection.
void writable(ComboBox const& box) {
    if (box.ItemsSource()) throw winrt::hresult_invalid_operation(u"Operation not supported on read-only collection.");
}
}  // namespace
void ItemCollection::Append(IInspectable item) { InsertAt(Size(), std::move(item)); }
// An index equal to the size is allowed and appends. items_changed() must follow the insertion,
// because it corrects the selected index for the new positions.
void ItemCollection::InsertAt(std::uint32_t i, IInspectable item) {
    writable(owner_);
    if (i > owner_.own_items_.size()) throw winrt::hresult_out_of_bounds();
    owner_.own_items_.insert(owner_.own_items_.begin() + i, std::move(item));
    owner_.items_changed(winrt::Windows::Foundation::Collections::CollectionChange::ItemInserted, i, nullptr);
}
// The index reported is the position the item had before it was erased, which is what
// items_changed() compares with the selection.
void ItemCollection::RemoveAt(std::uint32_t i) {
    writable(owner_);
    if (i >= owner_.own_items_.size()) throw winrt::hresult_out_of_bounds();
    owner_.own_items_.erase(owner_.own_items_.begin() + i);
    owner_.items_changed(winrt::Windows::Foundation::Collections::CollectionChange::ItemRemoved, i, nullptr);
}
void ItemCollection::Clear() {
    writable(owner_);
    owner_.own_items_.clear();
    owner_.items_changed(winrt::Windows::Foundation::Collections::CollectionChange::Reset, 0, nullptr);
}

ComboBox::ComboBox() {
    border_thickness_ = {1, 1, 1, 1};
    padding_ = {12, 5, 0, 7};
}
ComboBox::~ComboBox() {
    // The handler captures this, so it is taken off the source, which may outlive the box.
    if (source_) source_.VectorChanged(source_token_);
}

// The one place that chooses between the bound source and the own list. Selection, measuring and
// the item collection go through it.
std::vector<IInspectable> const& ComboBox::current_items() const { return source_ ? source_.items() : own_items_; }

void ComboBox::ItemsSource(winrt::Windows::Foundation::Collections::IObservableVector<IInspectable> source) {
    if (source == source_) return;
    // Own items and a source exclude each other; writable() keeps the other half of that rule.
    if (!own_items_.empty()) throw winrt::hresult_invalid_operation(u"Items must be empty before using ItemsSource.");
    // The old handler has to go before source_ and source_token_ are overwritten, as both are
    // needed to remove it.
    if (source_) source_.VectorChanged(source_token_);
    source_ = std::move(source);
    if (source_) {
        // Locking the weak pointer keeps the box alive while items_changed() runs. The box must
        // already be owned by a shared_ptr here; otherwise the lock fails and changes in the
        // source are not followed.
        std::weak_ptr<DependencyObject> weak = weak_from_this();
        source_token_ = source_.VectorChanged([this, weak](auto const&, auto const& e) {
            if (auto self = weak.lock()) items_changed(e.CollectionChange(), e.Index(), nullptr);
        });
    }
    // The old index means nothing in the new list. select() reports the old item from
    // selected_item_, so it does not matter that its list has been replaced.
    select(-1);
    changed();
}

void ComboBox::DisplayMemberPath(hstring path) {
    display_path_ = std::move(path);
    changed();
}

// Called after the list has changed, to keep the selection on the same item. With index 2
// selected, an insertion at 2 makes it 3, a removal at 0 makes it 1, and a removal at 2 clears it.
void ComboBox::items_changed(winrt::Windows::Foundation::Collections::CollectionChange change, std::uint32_t index,
                             IInspectable const&) {
    using winrt::Windows::Foundation::Collections::CollectionChange;
    // Comes before the early return because the box's width depends on its items even when none is
    // selected.
    changed();
    if (selected_ < 0) return;
    const auto sel = static_cast<std::uint32_t>(selected_);
    switch (change) {
    case CollectionChange::ItemInserted:
        // The index moves without a SelectionChanged event, since the selected item is still the
        // same one. An insertion at the selected position pushes that item down, hence the equal
        // case.
        if (index <= sel) ++selected_;
        break;
    case CollectionChange::ItemRemoved:
        if (index == sel) select(-1);
        else if (index < sel) --selected_;
        break;
    case CollectionChange::ItemChanged:
        // The selected position now holds another item, so the selection is dropped instead of
        // passing silently to the replacement.
        if (index == sel) select(-1);
        break;
    case CollectionChange::Reset:
        select(-1);
        break;
    }
}

// Expects -1 or a valid index into current_items() and does not check it; the callers do. State is
// stored before the event, so handlers see the new selection.
void ComboBox::select(std::int32_t index) {
    if (index == selected_) return;
    std::vector<IInspectable> removed, added;
    // Uses the stored item instead of looking it up, because it may already have gone from the
    // list.
    if (selected_ >= 0 && selected_item_) removed.push_back(selected_item_);
    selected_ = index;
    selected_item_ = index >= 0 ? current_items()[static_cast<std::size_t>(index)] : nullptr;
    if (selected_item_) added.push_back(selected_item_);
    changed();
    SelectionChangedEventArgs args(std::move(added), std::move(removed));
    args.set_source(as_inspectable());
    selection_changed_event(as_inspectable(), args);
}

void ComboBox::SelectedIndex(std::int32_t index) {
    if (index < -1 || index >= static_cast<std::int32_t>(current_items().size()))
        throw winrt::hresult_invalid_argument(u"The selected index is outside the items.");
    select(index);
}
IInspectable ComboBox::SelectedItem() const { return selected_item_; }
// Null clears the selection. An item that is not in the list leaves the selection as it was,
// without an error.
void ComboBox::SelectedItem(IInspectable const& item) {
    if (!item) return select(-1);
    std::uint32_t index = 0;
    if (items_.IndexOf(item, index)) select(static_cast<std::int32_t>(index));
}
// Without a value path the value is the item itself. With a path, an item that has no properties
// to read gives null.
IInspectable ComboBox::SelectedValue() const {
    if (value_path_.empty() || !selected_item_) return selected_item_;
    if (auto src = try_as<IPropertySource>(selected_item_)) return src->GetPropertyValue(value_path_);
    return nullptr;
}
void ComboBox::PlaceholderText(hstring text) {
    placeholder_ = std::move(text);
    changed();
}
void ComboBox::IsDropDownOpen(bool open) {
    if (open == open_) return;
    open_ = open;
    changed();
    (open ? drop_down_opened_event : drop_down_closed_event)(as_inspectable(), nullptr);
}

// Tries the display path first, then a plain string, then the text of a content control, and
// ToString() last. A path is passed over for items that are not property sources, so mixed lists
// still show something.
std::string ComboBox::display_text(IInspectable const& item) const {
    if (!item) return {};
    if (!display_path_.empty())
        if (auto src = try_as<IPropertySource>(item)) {
            auto v = src->GetPropertyValue(display_path_);
            if (auto* s = winrt::try_unbox<hstring>(v)) return winrt::to_string(*s);
            // A property without a value shows as empty text and does not fall back to the item
            // itself.
            return v ? winrt::to_string(v.ToString()) : std::string();
        }
    if (auto* s = winrt::try_unbox<hstring>(item)) return winrt::to_string(*s);
    if (auto c = try_as<ContentControl>(item)) return c->content_text();
    return winrt::to_string(item.ToString());
}

bool ComboBox::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property.empty() || property == "Items") {
        // Unlike a content control, the box takes any number of children. Append() throws if an
        // ItemsSource is set.
        items_.Append(IInspectable(std::static_pointer_cast<winrt::impl::Object>(child)));
        return true;
    }
    return Control::add_child(property, std::move(child));
}
bool ComboBox::set_property(std::string_view name, std::string_view value) {
    if (name == "PlaceholderText") PlaceholderText(winrt::to_hstring(value));
    else if (name == "DisplayMemberPath") DisplayMemberPath(winrt::to_hstring(value));
    else if (name == "SelectedValuePath") SelectedValuePath(winrt::to_hstring(value));
    else if (name == "SelectedIndex") {
        const double v = parse_double(value);
        // Refuses fractions such as 1.5, which the cast below would cut to 1.
        if (std::isnan(v) || v != std::floor(v)) throw PropertyValueError("\"" + std::string(value) + "\" is no index");
        // Compared as a double before the cast, because converting a value outside the integer's
        // range is undefined; infinity passes the whole-number test above and is caught here. The
        // items must already be there: in an empty box -1 is the one index accepted.
        if (v < -1 || v >= static_cast<double>(current_items().size()))
            throw PropertyValueError("index " + std::string(value) + " is outside the items");
        select(static_cast<std::int32_t>(v));
    } else if (name == "IsDropDownOpen") IsDropDownOpen(parse_bool(value));
    else if (name == "MaxDropDownHeight" || name == "IsEditable") {
    } else return Control::set_property(name, value);
    return true;
}
std::optional<std::string> ComboBox::get_property(std::string_view name) const {
    if (name == "SelectedIndex") return std::to_string(selected_);
    if (name == "PlaceholderText") return winrt::to_string(placeholder_);
    if (name == "IsDropDownOpen") return open_ ? "True" : "False";
    return Control::get_property(name);
}
bool ComboBox::has_event(std::string_view name) const {
    return name == "SelectionChanged" || name == "DropDownOpened" || name == "DropDownClosed" || Control::has_event(name);
}
// Takes the widest of the placeholder and the items, so the width does not jump when the selection
// changes. With the default left padding of 12, a text 50 wide gives 50 + 12 + 32 + 2 = 96, and
// texts up to 18 wide stay at 64.
Size ComboBox::measure_override(Size) {
    double w = detail::text_width(winrt::to_string(placeholder_), style_.font_size, false);
    for (auto const& item : current_items()) w = std::max(w, detail::text_width(display_text(item), style_.font_size, false));
    return {std::max(64.0, w + padding_.Left + 32 + 2), kControlHeight};
}
void ComboBox::on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) {
    Control::on_pointer(event, args);
    if (!effectively_enabled()) return;
    if (event == RoutedEvent::PointerPressed) args.Handled(true);
    // The list opens or closes on the release; the press is just claimed.
    if (event == RoutedEvent::PointerReleased) {
        args.Handled(true);
        IsDropDownOpen(!open_);
    }
}

// ---- TextBox -----------------------------------------------------------------------------
TextBox::TextBox() {
    border_thickness_ = {1, 1, 1, 1};
    padding_ = {10, 5, 6, 6};
}
void TextBox::Text(hstring text) {
    // Equal text raises no TextChanged, so a handler may write the same text back without looping.
    if (text == text_) return;
    text_ = std::move(text);
    changed();
    RoutedEventArgs args;
    args.set_source(as_inspectable());
    text_changed_event(as_inspectable(), args);
}
bool TextBox::set_property(std::string_view name, std::string_view value) {
    if (name == "Text") Text(winrt::to_hstring(value));
    else if (name == "PlaceholderText") placeholder_ = winrt::to_hstring(value);
    else if (name == "IsReadOnly") read_only_ = parse_bool(value);
    else if (name == "TextWrapping" || name == "AcceptsReturn" || name == "MaxLength") {
    } else return Control::set_property(name, value);
    // Needed for the fields written directly above; Text() has already called it. Names passed to
    // the base class return before this point.
    changed();
    return true;
}
std::optional<std::string> TextBox::get_property(std::string_view name) const {
    if (name == "Text") return winrt::to_string(text_);
    return Control::get_property(name);
}
bool TextBox::has_event(std::string_view name) const { return name == "TextChanged" || Control::has_event(name); }
// An empty box is measured by its placeholder. With the default padding, a text 100 wide gives 100
// + 10 + 6 + 2 = 118, and texts up to 46 wide stay at 64. The height is fixed.
Size TextBox::measure_override(Size) {
    const double w = detail::text_width(winrt::to_string(text_.empty() ? placeholder_ : text_), style_.font_size, false);
    return {std::max(64.0, w + padding_.Left + padding_.Right + 2), kControlHeight};
}

}  // namespace soundry::xaml
