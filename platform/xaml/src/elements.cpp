// The element base classes, the panels and their layout, images and text blocks.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "text.h"
#include "util.h"
#include "xaml/markup.h"

namespace soundry::xaml {

using detail::format_number;

// ---- UIElement ---------------------------------------------------------------------------
UIElement::UIElement() = default;
// Children are held by shared_ptr and can outlive their parent, while parent_ is a plain pointer.
// Clearing it here keeps later walks up the tree, such as effectively_enabled or raise_pointer,
// from following a dangling pointer.
UIElement::~UIElement() {
    for (auto& c : children_) c->parent_ = nullptr;
}

// Asks the window for a new pass only when the element is in the live tree and a current window
// exists. Properties can therefore be set on a detached tree, as happens while it is being built,
// without any redraw being requested.
void UIElement::changed() {
    if (live_)
        if (auto w = Window::Current()) w->invalidate();
}

void UIElement::Visibility(xaml::Visibility v) {
    // Setting the value already held returns early and does not invalidate the window.
    if (v == visibility_) return;
    visibility_ = v;
    changed();
}
void UIElement::IsEnabled(bool v) {
    if (v == enabled_) return;
    enabled_ = v;
    changed();
}
// Walks from this element to the root, and one disabled ancestor is enough to make the answer
// false. The children's own flags are left alone, so they take effect again once the ancestor is
// re-enabled.
bool UIElement::effectively_enabled() const {
    for (const UIElement* e = this; e; e = e->parent_)
        if (!e->enabled_) return false;
    return true;
}
void UIElement::Opacity(double v) {
    // Values outside the range are pulled in rather than refused: 1.5 is stored as 1 and -0.2 as
    // 0.
    opacity_ = std::clamp(v, 0.0, 1.0);
    changed();
}
void UIElement::IsHitTestVisible(bool v) { hit_test_visible_ = v; }
void UIElement::RenderTransform(std::shared_ptr<TranslateTransform> t) {
    transform_ = std::move(t);
    // The transform gets a link back to the element it moves. shared_from_this needs the element
    // to be owned by a shared_ptr already, so this setter cannot be called with a transform from a
    // constructor.
    if (transform_) transform_->owner = std::static_pointer_cast<UIElement>(shared_from_this());
    changed();
}

// Sets a property from markup text. An unknown name returns false, which travels back through the
// derived overrides that ended up here, while a known name with a bad value throws. Callers have
// to tell these two outcomes apart.
bool UIElement::set_property(std::string_view name, std::string_view value) {
    using namespace detail;
    // Parses as a double and then insists on a whole number: "2" gives 2, while "1.5" throws
    // PropertyValueError instead of being rounded.
    auto integer = [&] {
        const double v = parse_double(value);
        if (std::isnan(v) || v != std::floor(v)) throw PropertyValueError("\"" + std::string(value) + "\" is no whole number");
        return static_cast<std::int32_t>(v);
    };
    // Grid positions are raised to at least 0 and spans to at least 1, so "-1" as a row becomes 0
    // and "0" as a span becomes 1. Grid converts these fields to unsigned indexes, where a
    // negative value would turn into a huge one.
    if (name == "Visibility") Visibility(parse_enum(value, kVisibility));
    else if (name == "IsEnabled") IsEnabled(parse_bool(value));
    else if (name == "IsHitTestVisible") IsHitTestVisible(parse_bool(value));
    else if (name == "Opacity") Opacity(parse_double(value));
    else if (name == "Grid.Row") grid_row = std::max(0, integer());
    else if (name == "Grid.Column") grid_column = std::max(0, integer());
    else if (name == "Grid.RowSpan") grid_row_span = std::max(1, integer());
    else if (name == "Grid.ColumnSpan") grid_column_span = std::max(1, integer());
    else if (name == "Canvas.Left" || name == "Canvas.Top") set_number(name, parse_double(value));
    else if (name == "Canvas.ZIndex") canvas_zindex = integer();
    else return false;
    // The attached Grid and Canvas values are written straight into fields, so the redraw has to
    // be requested here. For properties with a setter of their own this is a harmless second
    // request.
    changed();
    return true;
}

std::optional<std::string> UIElement::get_property(std::string_view name) const {
    if (name == "Visibility") return detail::enum_name(visibility_, detail::kVisibility);
    if (name == "IsEnabled") return enabled_ ? "True" : "False";
    if (name == "IsHitTestVisible") return hit_test_visible_ ? "True" : "False";
    if (name == "Grid.Row") return std::to_string(grid_row);
    if (name == "Grid.Column") return std::to_string(grid_column);
    if (name == "Grid.RowSpan") return std::to_string(grid_row_span);
    if (name == "Grid.ColumnSpan") return std::to_string(grid_column_span);
    if (name == "Canvas.ZIndex") return std::to_string(canvas_zindex);
    // Numeric properties without a line above, such as Opacity and Canvas.Left, are fetched as a
    // double and formatted here. A name unknown there as well yields nullopt, which is different
    // from an empty string value.
    if (auto v = get_number(name)) return format_number(*v);
    return std::nullopt;
}

// The numeric counterpart of set_property, which needs no text parsing. It has the same contract:
// false means that the name is not a numeric property of this class.
bool UIElement::set_number(std::string_view p, double v) {
    if (p == "Opacity") Opacity(v);
    else if (p == "Canvas.Left") canvas_left = v;
    else if (p == "Canvas.Top") canvas_top = v;
    else return false;
    changed();
    return true;
}
std::optional<double> UIElement::get_number(std::string_view p) const {
    if (p == "Opacity") return opacity_;
    if (p == "Canvas.Left") return canvas_left;
    if (p == "Canvas.Top") return canvas_top;
    return std::nullopt;
}

bool UIElement::has_event(std::string_view name) const {
    return name == "PointerEntered" || name == "PointerExited" || name == "PointerPressed" || name == "PointerReleased" ||
           name == "Tapped" || name == "PointerMoved" || name == "PointerCanceled" || name == "PointerCaptureLost";
}

// The returned token is the sole key for removing the handler again, so callers must keep it. With
// handled_events_too the handler also runs after another one has marked the event as handled.
event_token UIElement::AddHandler(RoutedEvent event, PointerEventHandler handler, bool handled_events_too) {
    if (!handler) throw winrt::hresult_argument_null(u"handler");
    const event_token token{++next_token_};
    handlers_.push_back({event, std::move(handler), handled_events_too, token});
    return token;
}
void UIElement::RemoveHandler(event_token token) {
    // A token that matches nothing removes nothing and raises no error, so removing the same
    // handler twice does no damage.
    std::erase_if(handlers_, [&](Handler const& h) { return h.token == token; });
}

// Bubbles a pointer event from this element up to the root. The source is set once, to the element
// where the event starts, while the sender passed to each handler is the element currently being
// visited.
void UIElement::raise_pointer(RoutedEvent event, PointerRoutedEventArgs& args) {
    args.set_source(as_inspectable());
    // The route is collected up front and holds owning pointers. A handler may detach or release
    // elements, and they must stay alive until the walk is over. Such changes do not alter the
    // route of the event under way.
    std::vector<std::shared_ptr<UIElement>> route;
    for (UIElement* e = this; e; e = e->parent_) route.push_back(std::static_pointer_cast<UIElement>(e->shared_from_this()));
    for (auto const& e : route) {
        // The element's own reaction comes before its registered handlers. It is called even when
        // args is already marked as handled, so an on_pointer override that cares has to check
        // that itself.
        e->on_pointer(event, args);
        // Handlers may add or remove handlers while running, which would invalidate iteration over
        // the live list. Working on a copy means that a handler removed during this loop can still
        // be called once more, and one added waits for the next event.
        const auto snapshot = e->handlers_;
        for (auto const& h : snapshot)
            if (h.event == event && (!args.Handled() || h.handled_too)) h.handler(e->as_inspectable(), args);
    }
}

// Back to front: a later child is drawn over an earlier one. The hit test walks this list in
// reverse. The pointers do not own the children, so the list must not be kept across changes to
// them.
std::vector<UIElement*> UIElement::draw_order() const {
    std::vector<UIElement*> order;
    order.reserve(children_.size());
    for (auto const& c : children_) order.push_back(c.get());
    return order;
}

// Every way of adding a child leads here. All checks run before anything is modified, so a refused
// child leaves both trees as they were.
void UIElement::attach_child(std::shared_ptr<UIElement> child, std::size_t index) {
    if (!child) throw winrt::hresult_argument_null(u"element");
    if (child->parent_) throw winrt::hresult_invalid_argument(u"Element is already the child of another element.");
    // The walk starts at this element itself, so attaching an element to itself is refused along
    // with attaching one of its ancestors. A cycle would make the upward walks endless and the
    // shared_ptrs would keep each other alive.
    for (UIElement* e = this; e; e = e->parent_)
        if (e == child.get()) throw winrt::hresult_invalid_argument(u"An element cannot be its own ancestor.");
    child->parent_ = this;
    // The plain pointer is taken before child is moved into the list, because set_live needs it
    // afterwards. An index past the end is reduced to the end: index 9 with three children
    // appends.
    auto* raw = child.get();
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(std::min(index, children_.size())), std::move(child));
    // The child goes live only once it is linked in both directions, so that the window's entry
    // callback finds it in its place in the tree.
    if (live_) raw->set_live(true);
    changed();
}

void UIElement::detach_child(std::size_t index) {
    if (index >= children_.size()) throw winrt::hresult_out_of_bounds();
    // This copy keeps the child alive after erase, which may drop the last other owner. The lines
    // below still use it.
    auto child = children_[index];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
    // The parent link is cut before set_live(false), so when the window is told that the child
    // left, the child no longer has a parent.
    child->parent_ = nullptr;
    if (child->live_) child->set_live(false);
    changed();
}

// Removes from the end, so no remaining children have to be shifted. Going through detach_child
// gives each child the same unlinking and leave notice as a single removal.
void UIElement::detach_all_children() {
    while (!children_.empty()) detach_child(children_.size() - 1);
}

// Switches a whole subtree in or out of the live state, parents before children. An element
// already in the wanted state ends the walk for its branch, so its window callback is not
// repeated.
void UIElement::set_live(bool live) {
    if (live_ == live) return;
    live_ = live;
    // Only FrameworkElements are reported to the window, but the flag and the recursion apply to
    // all elements. live_ is already updated when the callback runs.
    if (auto* fe = dynamic_cast<FrameworkElement*>(this)) {
        auto self = std::static_pointer_cast<FrameworkElement>(fe->shared_from_this());
        if (auto w = Window::Current()) live ? w->element_entered(self) : w->element_left(self);
    }
    for (auto const& c : children_) c->set_live(live);
}

void UIElement::measure(Size available) {
    // A collapsed element wants no space, and its children are not measured at all. Their desired
    // sizes stay as they were after the previous pass.
    if (visibility_ == Visibility::Collapsed) {
        desired_ = {};
        return;
    }
    desired_ = measure_core(available);
}

void UIElement::arrange(Rect slot, Placement const& parent) {
    // Just this element's size and position are reset. The children are not arranged and keep
    // their old placements, so code that walks the tree has to stop at collapsed elements, as hit
    // does.
    if (visibility_ == Visibility::Collapsed) {
        render_size_ = {};
        placement_ = {parent.x + slot.X * parent.scale, parent.y + slot.Y * parent.scale, parent.scale};
        return;
    }
    arrange_core(slot, parent);
}

// placement_ holds the origin in window coordinates and the scale gathered from the ancestors,
// while render_size_ is in the element's own units. A 100 by 40 element at 10,10 with scale 2
// covers 200 by 80 from 10,10.
Rect UIElement::window_box() const {
    return {placement_.x, placement_.y, render_size_.Width * placement_.scale, render_size_.Height * placement_.scale};
}

// Each child gets the full area as its slot, starting at this element's origin. placement_ must
// already hold the value for this pass, because the children's positions are computed from it.
void UIElement::arrange_children_default(Size size) {
    for (auto const& c : children_) c->arrange({0, 0, size.Width, size.Height}, placement_);
}

// ---- FrameworkElement --------------------------------------------------------------------
void FrameworkElement::Width(double v) { width_ = v; changed(); }
void FrameworkElement::Height(double v) { height_ = v; changed(); }
void FrameworkElement::MinWidth(double v) { min_width_ = v; changed(); }
void FrameworkElement::MinHeight(double v) { min_height_ = v; changed(); }
void FrameworkElement::MaxWidth(double v) { max_width_ = v; changed(); }
void FrameworkElement::MaxHeight(double v) { max_height_ = v; changed(); }
void FrameworkElement::Margin(Thickness v) { margin_ = v; changed(); }
void FrameworkElement::HorizontalAlignment(xaml::HorizontalAlignment v) { halign_ = v; changed(); }
void FrameworkElement::VerticalAlignment(xaml::VerticalAlignment v) { valign_ = v; changed(); }

bool FrameworkElement::set_property(std::string_view name, std::string_view value) {
    using namespace detail;
    // Refuses negative sizes from markup. NaN passes, since NaN < 0 is false, and in Width and
    // Height it means that no explicit size is set.
    auto size = [&](std::string_view v) {
        const double d = parse_double(v);
        if (d < 0) throw PropertyValueError("a size cannot be negative");
        return d;
    };
    // Name and Tag do not affect layout and therefore request no redraw. UseLayoutRounding,
    // RequestedTheme and FlowDirection are accepted with an empty branch, so markup using them
    // loads but the values have no effect.
    if (name == "Name") name_utf8_ = value;
    else if (name == "Width") Width(size(value));
    else if (name == "Height") Height(size(value));
    else if (name == "MinWidth") MinWidth(size(value));
    else if (name == "MinHeight") MinHeight(size(value));
    else if (name == "MaxWidth") MaxWidth(size(value));
    else if (name == "MaxHeight") MaxHeight(size(value));
    else if (name == "Margin") Margin(parse_thickness(value));
    else if (name == "HorizontalAlignment") HorizontalAlignment(parse_enum(value, kHorizontal));
    else if (name == "VerticalAlignment") VerticalAlignment(parse_enum(value, kVertical));
    else if (name == "Tag") tag_ = winrt::box_value(winrt::to_hstring(value));
    else if (name == "UseLayoutRounding" || name == "RequestedTheme" || name == "FlowDirection") {
    } else return UIElement::set_property(name, value);
    return true;
}

std::optional<std::string> FrameworkElement::get_property(std::string_view name) const {
    if (name == "Name") return name_utf8_;
    if (name == "Margin") return detail::format_thickness(margin_);
    if (name == "HorizontalAlignment") return detail::enum_name(halign_, detail::kHorizontal);
    if (name == "VerticalAlignment") return detail::enum_name(valign_, detail::kVertical);
    return UIElement::get_property(name);
}

bool FrameworkElement::set_number(std::string_view p, double v) {
    if (p == "Width") Width(v);
    else if (p == "Height") Height(v);
    else if (p == "MinWidth") MinWidth(v);
    else if (p == "MinHeight") MinHeight(v);
    else if (p == "MaxWidth") MaxWidth(v);
    else if (p == "MaxHeight") MaxHeight(v);
    else return UIElement::set_number(p, v);
    return true;
}
std::optional<double> FrameworkElement::get_number(std::string_view p) const {
    if (p == "Width") return width_;
    if (p == "Height") return height_;
    if (p == "MinWidth") return min_width_;
    if (p == "MinHeight") return min_height_;
    if (p == "MaxWidth") return max_width_;
    if (p == "MaxHeight") return max_height_;
    // ActualWidth and ActualHeight report the size from the last arrange, in the element's own
    // units before any scaling. They can be read here but have no counterpart in set_number.
    if (p == "ActualWidth") return render_size_.Width;
    if (p == "ActualHeight") return render_size_.Height;
    return UIElement::get_number(p);
}

bool FrameworkElement::has_event(std::string_view name) const {
    return name == "Loaded" || name == "Unloaded" || name == "SizeChanged" || UIElement::has_event(name);
}

// Returning false means that this class does not take the child under that property. Derived
// classes try their own properties first and fall back to this one.
bool FrameworkElement::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property == "Resources") {
        // Keyed by the loader (x:Key or x:Name) before it gets here.
        return false;
    }
    if (property == "RenderTransform") {
        // Only a TranslateTransform is supported. Any other object yields false and leaves the
        // current transform in place.
        auto t = std::dynamic_pointer_cast<TranslateTransform>(child);
        if (!t) return false;
        RenderTransform(std::move(t));
        return true;
    }
    return false;
}

// The nearest element that carries a name scope, starting with this one, decides the result. If
// the name is missing there, the search ends with null and does not go on to outer scopes, so
// equal names in different scopes do not mix.
std::shared_ptr<DependencyObject> FrameworkElement::FindName(std::string_view name) const {
    for (const UIElement* e = this; e; e = e->parent()) {
        auto* fe = dynamic_cast<const FrameworkElement*>(e);
        if (fe && fe->name_scope) {
            auto it = fe->name_scope->find(name);
            // The scope holds weak references, so a name whose element has since been destroyed
            // also gives null.
            return it == fe->name_scope->end() ? nullptr : it->second.lock();
        }
    }
    return nullptr;
}

// Searches this element's own resources and no ancestor's. With a duplicate key the first entry
// wins.
std::shared_ptr<DependencyObject> FrameworkElement::find_resource(std::string_view key) const {
    for (auto const& [k, v] : resources_)
        if (k == key) return v;
    return nullptr;
}

winrt::Windows::UI::Core::CoreDispatcher FrameworkElement::Dispatcher() const {
    // The dispatcher belongs to the thread making the call and is not remembered by the element.
    // Called from another thread, this does not lead to the thread the element was created on.
    return winrt::Windows::UI::Core::CoreWindow::GetForCurrentThread().Dispatcher();
}

namespace {
// The minimum is applied last and so wins over the maximum: with lo 50 and hi 30 the result is 50.
// std::clamp would be undefined for such limits.
double clamp_size(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }
double nonneg(double v) { return v < 0 ? 0 : v; }
}  // namespace

// Takes the margin off the offered space, lets measure_override size the content within the rest,
// applies the explicit size and limits, and adds the margin back for the parent.
Size FrameworkElement::measure_core(Size available) {
    const double mh = margin_.Left + margin_.Right, mv = margin_.Top + margin_.Bottom;
    Size inner{nonneg(available.Width - mh), nonneg(available.Height - mv)};
    // NaN means no explicit size: the content is offered the inner space, capped by the maximum.
    // An explicit size replaces the offered space even when it is larger, and is held within the
    // minimum and maximum.
    Size constraint{std::isnan(width_) ? std::min(inner.Width, max_width_) : clamp_size(width_, min_width_, max_width_),
                    std::isnan(height_) ? std::min(inner.Height, max_height_) : clamp_size(height_, min_height_, max_height_)};
    const Size content = measure_override(constraint);
    const double w = std::isnan(width_) ? clamp_size(content.Width, min_width_, max_width_) : constraint.Width;
    const double h = std::isnan(height_) ? clamp_size(content.Height, min_height_, max_height_) : constraint.Height;
    // The full size is kept for arrange_core, because the value returned is cut to the available
    // space. With Width 200, margins of 10 on both sides and 150 available, unclipped_ is 200 wide
    // while the desired width is min(220, 150) = 150.
    unclipped_ = {w, h};
    return {nonneg(std::min(w + mh, available.Width)), nonneg(std::min(h + mv, available.Height))};
}

// Turns the slot given by the parent into a final size and a window position. It relies on
// unclipped_ from measure_core, so a measure has to come first.
void FrameworkElement::arrange_core(Rect slot, Placement const& parent) {
    Rect inner{slot.X + margin_.Left, slot.Y + margin_.Top, nonneg(slot.Width - margin_.Left - margin_.Right),
               nonneg(slot.Height - margin_.Top - margin_.Bottom)};
    // Stretch fills the slot only when no explicit size is set, and still respects the minimum and
    // maximum. In the other cases the measured size is used, even if it is larger than the slot.
    double w = (halign_ == HorizontalAlignment::Stretch && std::isnan(width_)) ? clamp_size(inner.Width, min_width_, max_width_)
                                                                              : unclipped_.Width;
    double h = (valign_ == VerticalAlignment::Stretch && std::isnan(height_)) ? clamp_size(inner.Height, min_height_, max_height_)
                                                                             : unclipped_.Height;
    double x = inner.X, y = inner.Y;
    // Center and Stretch share the centring branch. A stretched element limited to 100 in a slot
    // of 300 moves by (300 - 100) / 2 = 100. If the element is wider than the slot the shift is
    // negative and it sticks out equally on both sides.
    if (halign_ == HorizontalAlignment::Right) x += inner.Width - w;
    else if (halign_ != HorizontalAlignment::Left) x += (inner.Width - w) / 2;
    if (valign_ == VerticalAlignment::Bottom) y += inner.Height - h;
    else if (valign_ != VerticalAlignment::Top) y += (inner.Height - h) / 2;
    // The transform is added after size and alignment are settled. It moves the element, its
    // children and its hit box, but neighbours are laid out as if it were not there.
    if (auto const& t = RenderTransform()) {
        x += t->X();
        y += t->Y();
    }
    // Local offsets are multiplied by the parent's scale to get window coordinates. This must be
    // stored before arrange_override, which passes placement_ on to the children.
    placement_ = {parent.x + x * parent.scale, parent.y + y * parent.scale, parent.scale};
    render_size_ = {w, h};
    arrange_override(render_size_);
}

// By default children lie on top of each other: each is offered the whole space, and the wish is
// the largest width and the largest height, which may come from different children.
Size FrameworkElement::measure_override(Size available) {
    Size d{};
    for (auto const& c : children_) {
        c->measure(available);
        d.Width = std::max(d.Width, c->DesiredSize().Width);
        d.Height = std::max(d.Height, c->DesiredSize().Height);
    }
    return d;
}

void FrameworkElement::arrange_override(Size size) { arrange_children_default(size); }

// ---- Panels ------------------------------------------------------------------------------
std::uint32_t UIElementCollection::Size() const { return static_cast<std::uint32_t>(owner_.children().size()); }
std::shared_ptr<UIElement> UIElementCollection::GetAt(std::uint32_t i) const {
    // The check is needed because indexing the vector does no bounds checking of its own.
    if (i >= Size()) throw winrt::hresult_out_of_bounds();
    return owner_.children()[i];
}
void UIElementCollection::Append(std::shared_ptr<UIElement> e) { owner_.attach_child(std::move(e), Size()); }
void UIElementCollection::InsertAt(std::uint32_t i, std::shared_ptr<UIElement> e) {
    // An index equal to the size is allowed and appends. Larger ones are refused here, since
    // attach_child would quietly reduce them to the end.
    if (i > Size()) throw winrt::hresult_out_of_bounds();
    owner_.attach_child(std::move(e), i);
}
void UIElementCollection::RemoveAt(std::uint32_t i) { owner_.detach_child(i); }
void UIElementCollection::Clear() { owner_.detach_all_children(); }

void Panel::Background(Color c) {
    background_ = c;
    changed();
}
bool Panel::set_property(std::string_view name, std::string_view value) {
    if (name == "Background") Background(parse_color(value));
    else return FrameworkElement::set_property(name, value);
    return true;
}
std::optional<std::string> Panel::get_property(std::string_view name) const {
    if (name == "Background") return detail::format_color(background_);
    return FrameworkElement::get_property(name);
}
bool Panel::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    // An empty property name stands for children written directly inside the panel's tag. An
    // object from which no element can be obtained is refused with false.
    if (property.empty() || property == "Children") {
        auto e = detail::element_of(child);
        if (!e) return false;
        Children().Append(std::move(e));
        return true;
    }
    return FrameworkElement::add_child(property, std::move(child));
}

// A definition requests no redraw when it is changed. The grid reads its definitions afresh in
// every measure and arrange, so a later change shows up with the next layout pass.
bool RowDefinition::set_property(std::string_view name, std::string_view value) {
    if (name == "Height") Height = parse_grid_length(value);
    else if (name == "MinHeight") MinHeight = parse_double(value);
    else if (name == "MaxHeight") MaxHeight = parse_double(value);
    else return false;
    return true;
}
bool ColumnDefinition::set_property(std::string_view name, std::string_view value) {
    if (name == "Width") Width = parse_grid_length(value);
    else if (name == "MinWidth") MinWidth = parse_double(value);
    else if (name == "MaxWidth") MaxWidth = parse_double(value);
    else return false;
    return true;
}

bool Grid::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property == "RowDefinitions") {
        auto r = std::dynamic_pointer_cast<RowDefinition>(child);
        if (!r) return false;
        rows_.push_back(std::move(r));
        changed();
        return true;
    }
    if (property == "ColumnDefinitions") {
        auto c = std::dynamic_pointer_cast<ColumnDefinition>(child);
        if (!c) return false;
        columns_.push_back(std::move(c));
        changed();
        return true;
    }
    return Panel::add_child(property, std::move(child));
}

namespace {

// One common form for rows and columns, so that span_constraint and resolve can handle either
// direction with the same code.
struct Track {
    GridLength length;
    double min = 0, max = kInfinity;
};

std::vector<Track> tracks_of(std::vector<std::shared_ptr<RowDefinition>> const& rows) {
    std::vector<Track> t;
    for (auto const& r : rows) t.push_back({r->Height, r->MinHeight, r->MaxHeight});
    // A grid without definitions behaves as one default track. Grid depends on the list not being
    // empty, since size() - 1 would otherwise wrap around.
    if (t.empty()) t.push_back({});
    return t;
}
std::vector<Track> tracks_of(std::vector<std::shared_ptr<ColumnDefinition>> const& columns) {
    std::vector<Track> t;
    for (auto const& c : columns) t.push_back({c->Width, c->MinWidth, c->MaxWidth});
    if (t.empty()) t.push_back({});
    return t;
}

// The constraint a child gets in one dimension before sizes are known.
double span_constraint(std::vector<Track> const& tracks, std::size_t first, std::size_t span, double available) {
    // fixed and stars are summed over all tracks, not just the spanned ones. With 400 available
    // and tracks of 100 pixels, 1 star and 2 stars, 300 is left to share: the 1 star track offers
    // 100, and a span over both star tracks offers 300.
    double fixed = 0, stars = 0;
    for (auto const& t : tracks) {
        if (t.length.unit == GridLength::Unit::Pixel) fixed += t.length.value;
        if (t.length.unit == GridLength::Unit::Star) stars += t.length.value;
    }
    double total = 0;
    for (std::size_t i = first; i < std::min(first + span, tracks.size()); ++i) {
        auto const& t = tracks[i];
        if (t.length.unit == GridLength::Unit::Pixel) total += t.length.value;
        else if (t.length.unit == GridLength::Unit::Auto || !std::isfinite(available)) return kInfinity;
        else total += nonneg(available - fixed) * t.length.value / stars;
    }
    return total;
}

// Sizes of the tracks: pixel as given, auto and star (content mode) from the children's
// wishes; with a final extent, stars share what pixel and auto tracks leave.
std::vector<double> resolve(std::vector<Track> const& tracks, std::vector<double> const& wishes, double extent) {
    // The first pass settles pixel and auto tracks and adds up the stars. The second can then size
    // the star tracks, which need both totals.
    std::vector<double> sizes(tracks.size());
    double used = 0, stars = 0, content_unit = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        auto const& t = tracks[i];
        if (t.length.unit == GridLength::Unit::Pixel) sizes[i] = t.length.value;
        else if (t.length.unit == GridLength::Unit::Auto) sizes[i] = wishes[i];
        else {
            stars += t.length.value;
            // In content mode one star must be large enough for the most demanding track. Wishes
            // of 60 on 1 star and 200 on 2 stars give max(60, 100) = 100, so the tracks become 100
            // and 200. The test avoids dividing by a zero star value.
            if (t.length.value > 0) content_unit = std::max(content_unit, wishes[i] / t.length.value);
            continue;
        }
        sizes[i] = clamp_size(sizes[i], t.min, t.max);
        used += sizes[i];
    }
    // With an extent of 400, 100 already used and 3 stars in total, one star is worth 100. If the
    // fixed tracks need more than the extent, nonneg makes it 0 instead of negative.
    const double unit = std::isfinite(extent) ? (stars > 0 ? nonneg(extent - used) / stars : 0) : content_unit;
    // Limits are applied to each star track after the share is set, and what one track gains or
    // loses is not handed to the others. The sum can therefore differ from the extent.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].length.unit == GridLength::Unit::Star)
            sizes[i] = clamp_size(unit * tracks[i].length.value, tracks[i].min, tracks[i].max);
    return sizes;
}

}  // namespace

// Measures every child against the tracks it covers, collects the largest wish for each track, and
// reports the sum of the tracks sized by their content.
Size Grid::measure_override(Size available) {
    const auto cols = tracks_of(columns_), rows = tracks_of(rows_);
    std::vector<double> col_wish(cols.size()), row_wish(rows.size());
    for (auto const& c : children_) {
        // A position beyond the last track falls into the last one: column 5 in a grid of three
        // columns becomes index 2.
        const std::size_t col = std::min<std::size_t>(c->grid_column, cols.size() - 1);
        const std::size_t row = std::min<std::size_t>(c->grid_row, rows.size() - 1);
        c->measure({span_constraint(cols, col, c->grid_column_span, available.Width),
                    span_constraint(rows, row, c->grid_row_span, available.Height)});
        // Only children covering a single track raise its wish. A spanning child is measured, but
        // its size is not divided among the tracks it covers.
        if (c->grid_column_span == 1) col_wish[col] = std::max(col_wish[col], c->DesiredSize().Width);
        if (c->grid_row_span == 1) row_wish[row] = std::max(row_wish[row], c->DesiredSize().Height);
    }
    // Kept for arrange_override, which needs the same wishes for its auto tracks but does not
    // measure the children again.
    measured_cols_ = col_wish;
    measured_rows_ = row_wish;
    // The infinite extent selects content mode, so the grid asks for what its content needs rather
    // than for the available space. Star tracks get their share of the real extent during arrange.
    const auto w = resolve(cols, col_wish, kInfinity), h = resolve(rows, row_wish, kInfinity);
    Size d{};
    for (double v : w) d.Width += v;
    for (double v : h) d.Height += v;
    return d;
}

void Grid::arrange_override(Size size) {
    const auto cols = tracks_of(columns_), rows = tracks_of(rows_);
    // The counts can differ if definitions were added after the last measure. Zero wishes keep the
    // indexes in resolve valid, and auto tracks then stay at their minimum until the next measure.
    if (measured_cols_.size() != cols.size()) measured_cols_.assign(cols.size(), 0);
    if (measured_rows_.size() != rows.size()) measured_rows_.assign(rows.size(), 0);
    const auto w = resolve(cols, measured_cols_, size.Width), h = resolve(rows, measured_rows_, size.Height);
    // Running sums of the track sizes, with one entry more than there are tracks. Widths of 100,
    // 50 and 200 give 0, 100, 150, 350, so a child in column 1 spanning two columns starts at 100
    // and is 350 - 100 = 250 wide.
    std::vector<double> x(w.size() + 1), y(h.size() + 1);
    for (std::size_t i = 0; i < w.size(); ++i) x[i + 1] = x[i] + w[i];
    for (std::size_t i = 0; i < h.size(); ++i) y[i + 1] = y[i] + h[i];
    for (auto const& c : children_) {
        const std::size_t col = std::min<std::size_t>(c->grid_column, w.size() - 1);
        const std::size_t row = std::min<std::size_t>(c->grid_row, h.size() - 1);
        // A span reaching past the last track ends at the last edge, which keeps the index within
        // the running sums.
        const std::size_t col_end = std::min<std::size_t>(col + c->grid_column_span, w.size());
        const std::size_t row_end = std::min<std::size_t>(row + c->grid_row_span, h.size());
        c->arrange({x[col], y[row], x[col_end] - x[col], y[row_end] - y[row]}, placement_);
    }
}

Size Canvas::measure_override(Size) {
    // Children may be as large as they like, and the canvas itself asks for no space. It needs an
    // explicit size or a stretching slot to get an area of its own.
    for (auto const& c : children_) c->measure({kInfinity, kInfinity});
    return {};
}
// Each child gets its desired size at its own left and top. The canvas size plays no part, so
// children may lie outside it.
void Canvas::arrange_override(Size) {
    for (auto const& c : children_)
        c->arrange({c->canvas_left, c->canvas_top, c->DesiredSize().Width, c->DesiredSize().Height}, placement_);
}
std::vector<UIElement*> Canvas::draw_order() const {
    auto order = UIElement::draw_order();
    // The sort must be stable: children with equal ZIndex keep their order in the list, so the
    // later one is still drawn on top.
    std::stable_sort(order.begin(), order.end(), [](UIElement* a, UIElement* b) { return a->canvas_zindex < b->canvas_zindex; });
    return order;
}

void StackPanel::Orientation(xaml::Orientation o) {
    orientation_ = o;
    changed();
}
void StackPanel::Spacing(double v) {
    spacing_ = v;
    changed();
}
bool StackPanel::set_property(std::string_view name, std::string_view value) {
    if (name == "Orientation")
        Orientation(detail::parse_enum<xaml::Orientation>(value, {{"Vertical", Orientation::Vertical}, {"Horizontal", Orientation::Horizontal}}));
    else if (name == "Spacing") Spacing(parse_double(value));
    else return Panel::set_property(name, value);
    return true;
}
std::optional<std::string> StackPanel::get_property(std::string_view name) const {
    if (name == "Orientation") return orientation_ == Orientation::Vertical ? "Vertical" : "Horizontal";
    return Panel::get_property(name);
}
Size StackPanel::measure_override(Size available) {
    const bool vertical = orientation_ == Orientation::Vertical;
    Size d{};
    int shown = 0;
    for (auto const& c : children_) {
        // Along the stacking direction each child gets unlimited room and takes its natural
        // length. Across it, the panel's own limit applies.
        c->measure(vertical ? Size{available.Width, kInfinity} : Size{kInfinity, available.Height});
        const Size s = c->DesiredSize();
        // Collapsed children are not counted, so they leave no gap behind.
        if (c->Visibility() == Visibility::Visible) ++shown;
        if (vertical) {
            d.Width = std::max(d.Width, s.Width);
            d.Height += s.Height;
        } else {
            d.Height = std::max(d.Height, s.Height);
            d.Width += s.Width;
        }
    }
    // Spacing goes between children only: three visible children with a spacing of 10 add 20. The
    // test keeps an empty panel from subtracting one spacing.
    if (shown > 1) (vertical ? d.Height : d.Width) += spacing_ * (shown - 1);
    return d;
}
void StackPanel::arrange_override(Size size) {
    const bool vertical = orientation_ == Orientation::Vertical;
    double at = 0;
    for (auto const& c : children_) {
        const Size s = c->DesiredSize();
        if (vertical) c->arrange({0, at, size.Width, s.Height}, placement_);
        else c->arrange({at, 0, s.Width, size.Height}, placement_);
        // Advances past the child and one gap. Heights of 30 and 20 with a spacing of 10 put the
        // children at 0 and 40. A collapsed child does not move the position, in line with the
        // count in measure_override.
        if (c->Visibility() == Visibility::Visible) at += (vertical ? s.Height : s.Width) + spacing_;
    }
}

// ---- Decorators --------------------------------------------------------------------------
void Decorator::Child(std::shared_ptr<UIElement> child) {
    // The old child goes first, so passing null just empties the decorator. Passing the current
    // child again also works, because detaching clears the parent that attach_child would object
    // to.
    if (!children_.empty()) detach_child(0);
    if (child) attach_child(std::move(child), 0);
}
bool Decorator::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property.empty() || property == "Child" || property == "Content") {
        auto e = detail::element_of(child);
        // In markup a second child is refused rather than replacing the first, unlike a call to
        // Child.
        if (!e || !children_.empty()) return false;
        Child(std::move(e));
        return true;
    }
    return FrameworkElement::add_child(property, std::move(child));
}

void Border::Background(Color c) { background_ = c; changed(); }
void Border::BorderBrush(Color c) { border_brush_ = c; changed(); }
void Border::BorderThickness(Thickness t) { border_thickness_ = t; changed(); }
void Border::Padding(Thickness t) { padding_ = t; changed(); }
bool Border::set_property(std::string_view name, std::string_view value) {
    if (name == "Background") Background(parse_color(value));
    else if (name == "BorderBrush") BorderBrush(parse_color(value));
    else if (name == "BorderThickness") BorderThickness(parse_thickness(value));
    else if (name == "Padding") Padding(parse_thickness(value));
    else if (name == "CornerRadius") {
        // The corners reuse the thickness parser, and its four values are taken over in the order
        // left, top, right, bottom.
        const auto t = parse_thickness(value);
        corner_ = {t.Left, t.Top, t.Right, t.Bottom};
    } else return Decorator::set_property(name, value);
    return true;
}
std::optional<std::string> Border::get_property(std::string_view name) const {
    if (name == "Background") return detail::format_color(background_);
    if (name == "BorderBrush") return detail::format_color(border_brush_);
    if (name == "BorderThickness") return detail::format_thickness(border_thickness_);
    if (name == "Padding") return detail::format_thickness(padding_);
    return Decorator::get_property(name);
}
Size Border::measure_override(Size available) {
    // Border and padding of both sides are taken off before the child is measured and added back
    // to its wish. A border of 1 and a padding of 8 make 18, so 100 available leaves 82 for the
    // child. Without a child the frame alone is the wish.
    const double ch = border_thickness_.Left + border_thickness_.Right + padding_.Left + padding_.Right;
    const double cv = border_thickness_.Top + border_thickness_.Bottom + padding_.Top + padding_.Bottom;
    Size d{ch, cv};
    if (auto c = Child()) {
        c->measure({nonneg(available.Width - ch), nonneg(available.Height - cv)});
        d.Width += c->DesiredSize().Width;
        d.Height += c->DesiredSize().Height;
    }
    return d;
}
void Border::arrange_override(Size size) {
    if (auto c = Child()) {
        // The child's slot starts inside the left and top frame and ends before the right and
        // bottom one. If the frame is larger than the border element, the slot shrinks to zero
        // instead of turning negative.
        const double l = border_thickness_.Left + padding_.Left, t = border_thickness_.Top + padding_.Top;
        c->arrange({l, t, nonneg(size.Width - l - border_thickness_.Right - padding_.Right),
                    nonneg(size.Height - t - border_thickness_.Bottom - padding_.Bottom)},
                   placement_);
    }
}

void Viewbox::Stretch(xaml::Stretch s) { stretch_ = s; changed(); }
bool Viewbox::set_property(std::string_view name, std::string_view value) {
    if (name == "Stretch") Stretch(detail::parse_enum(value, detail::kStretch));
    else if (name == "StretchDirection") {
    } else return Decorator::set_property(name, value);
    return true;
}
// The uniform scale (Width holds it; Fill and UniformToFill scale uniformly too).
Size Viewbox::scale_for(Size available, Size content) const {
    // Content without a size is left unscaled, which also avoids the divisions by zero below.
    if (stretch_ == Stretch::None || content.Width <= 0 || content.Height <= 0) return {1, 1};
    const double sx = available.Width / content.Width, sy = available.Height / content.Height;
    // Content of 100 by 50 in 300 by 100 gives factors of 3 and 2. The smaller one, 2, keeps all
    // of it visible, while UniformToFill takes 3 and overflows vertically.
    double s = stretch_ == Stretch::UniformToFill ? std::max(sx, sy) : std::min(sx, sy);
    // An unlimited direction yields an infinite factor. The finite one is used instead, or 1 if
    // both directions are unlimited.
    if (!std::isfinite(s)) s = std::isfinite(sx) ? sx : std::isfinite(sy) ? sy : 1;
    return {s, s};
}
Size Viewbox::measure_override(Size available) {
    auto c = Child();
    if (!c) return {};
    // The child is measured without limits to find its natural size. The Viewbox fits it by
    // scaling and not by making it wrap or shrink.
    c->measure({kInfinity, kInfinity});
    const Size d = c->DesiredSize();
    const double s = scale_for(available, d).Width;
    return {d.Width * s, d.Height * s};
}
void Viewbox::arrange_override(Size size) {
    auto c = Child();
    if (!c) return;
    const Size d = c->DesiredSize();
    const double s = scale_for(size, d).Width;
    // Centres the scaled content and multiplies its scale into the placement, so nested Viewboxes
    // combine. With a width of 300, content 100 wide and a scale of 2, the offset is (300 - 200) /
    // 2 = 50. The child is arranged in its own unscaled units.
    const Placement inner{placement_.x + (size.Width - d.Width * s) / 2 * placement_.scale,
                          placement_.y + (size.Height - d.Height * s) / 2 * placement_.scale, placement_.scale * s};
    c->arrange({0, 0, d.Width, d.Height}, inner);
}

bool ScrollViewer::set_property(std::string_view name, std::string_view value) {
    // Reduces the four names to a yes or no: everything but Disabled allows scrolling, including
    // Hidden. The exact name is not kept, and an unlisted one is handed to parse_enum to deal
    // with.
    auto mode = [&] {
        return detail::parse_enum<int>(value, {{"Disabled", 0}, {"Auto", 1}, {"Hidden", 2}, {"Visible", 3}}) != 0;
    };
    if (name == "HorizontalScrollBarVisibility") horizontal_scroll = mode();
    else if (name == "VerticalScrollBarVisibility") vertical_scroll = mode();
    else if (name == "HorizontalScrollMode" || name == "VerticalScrollMode" || name == "ZoomMode") {
    } else return Decorator::set_property(name, value);
    changed();
    return true;
}
Size ScrollViewer::measure_override(Size available) {
    auto c = Child();
    if (!c) return {};
    // A direction that scrolls offers unlimited room, so the content can report its full extent.
    // The other direction confines it to the viewport.
    c->measure({horizontal_scroll ? kInfinity : available.Width, vertical_scroll ? kInfinity : available.Height});
    // The viewer never asks for more than it was offered, however long its content is.
    return {std::min(c->DesiredSize().Width, available.Width), std::min(c->DesiredSize().Height, available.Height)};
}
void ScrollViewer::arrange_override(Size size) {
    if (auto c = Child())
        c->arrange({0, 0, horizontal_scroll ? std::max(size.Width, c->DesiredSize().Width) : size.Width,
                    vertical_scroll ? std::max(size.Height, c->DesiredSize().Height) : size.Height},
                   placement_);
}

// ---- Image -------------------------------------------------------------------------------
namespace {
// Size used for layout when an image has no usable dimensions, so that it still takes up space.
constexpr Size kMissingImage{64, 64};
}  // namespace

hstring Image::Source() const { return image_ ? winrt::to_hstring(image_->uri) : hstring(); }
void Image::Source(hstring const& uri) { source(winrt::to_string(uri)); }
void Image::source(std::string_view uri) {
    // image_ may end up empty, which is why each reader tests it before use.
    image_ = detail::package_image(uri);
    changed();
}
std::string const& Image::file() const noexcept {
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::string none;
    return image_ ? image_->file : none;
}
Size Image::natural_size() const noexcept { return image_ ? image_->size : Size{}; }
void Image::Stretch(xaml::Stretch s) { stretch_ = s; changed(); }
bool Image::set_property(std::string_view name, std::string_view value) {
    if (name == "Source") source(value);
    else if (name == "Stretch") Stretch(detail::parse_enum(value, detail::kStretch));
    else return FrameworkElement::set_property(name, value);
    return true;
}
std::optional<std::string> Image::get_property(std::string_view name) const {
    if (name == "Source") return image_ ? image_->uri : std::string();
    return FrameworkElement::get_property(name);
}
Size Image::measure_override(Size available) {
    const Size natural = natural_size();
    // The fallback also applies if just one dimension is zero, since both are used as divisors
    // below.
    const Size n = natural.Width > 0 && natural.Height > 0 ? natural : kMissingImage;
    if (stretch_ == Stretch::None) return n;
    const bool wf = std::isfinite(available.Width), hf = std::isfinite(available.Height);
    if (!wf && !hf) return n;
    // Fill treats the directions separately and does not keep the proportions. An unlimited
    // direction uses the image's own size.
    if (stretch_ == Stretch::Fill) return {wf ? available.Width : n.Width, hf ? available.Height : n.Height};
    // An unlimited direction gets an infinite factor, so min picks the limited one: an image of
    // 200 by 100 with 100 available across and no limit down scales by 0.5 to 100 by 50.
    // UniformToFill may use max only when both are finite, or the size would be infinite.
    const double sx = wf ? available.Width / n.Width : kInfinity, sy = hf ? available.Height / n.Height : kInfinity;
    const double s = stretch_ == Stretch::UniformToFill && wf && hf ? std::max(sx, sy) : std::min(sx, sy);
    return {n.Width * s, n.Height * s};
}

// ---- TextBlock ---------------------------------------------------------------------------
void TextBlock::Text(hstring text) {
    if (text == text_) return;
    text_ = std::move(text);
    // The UTF-8 copy is what gets wrapped, measured and returned by get_property, so it must be
    // updated together with text_.
    text_utf8_ = winrt::to_string(text_);
    changed();
}
void TextBlock::FontSize(double v) { style_.font_size = v; changed(); }
void TextBlock::Foreground(Color c) { style_.foreground = c; changed(); }
void TextBlock::TextWrapping(xaml::TextWrapping w) { wrapping_ = w; changed(); }
// Some values share one result: WrapWholeWords becomes Wrap, SemiBold becomes Bold and Light
// becomes Normal, so the original name cannot be recovered. FontFamily, LineHeight, TextTrimming
// and CharacterSpacing are accepted without effect.
bool TextBlock::set_property(std::string_view name, std::string_view value) {
    if (name == "Text") Text(winrt::to_hstring(value));
    else if (name == "FontSize") {
        const double v = parse_double(value);
        // Written as a negation so that NaN is refused along with zero and negative sizes, as
        // comparing NaN with 0 gives false.
        if (!(v > 0)) throw PropertyValueError("a font size must be positive");
        FontSize(v);
    } else if (name == "Foreground") Foreground(parse_color(value));
    else if (name == "TextWrapping")
        TextWrapping(detail::parse_enum<xaml::TextWrapping>(value, {{"NoWrap", TextWrapping::NoWrap}, {"Wrap", TextWrapping::Wrap},
                                                 {"WrapWholeWords", TextWrapping::Wrap}}));
    else if (name == "TextAlignment" || name == "HorizontalTextAlignment")
        alignment_ = detail::parse_enum<xaml::TextAlignment>(value, {{"Left", TextAlignment::Left}, {"Center", TextAlignment::Center},
                                                {"Right", TextAlignment::Right}});
    else if (name == "FontWeight")
        style_.weight = detail::parse_enum<xaml::FontWeight>(value, {{"Normal", FontWeight::Normal}, {"Bold", FontWeight::Bold},
                                                   {"SemiBold", FontWeight::Bold}, {"Light", FontWeight::Normal}});
    else if (name == "FontFamily" || name == "LineHeight" || name == "TextTrimming" || name == "CharacterSpacing") {
    } else return FrameworkElement::set_property(name, value);
    // Alignment and weight are written directly to their fields, so this call is what requests the
    // redraw for them.
    changed();
    return true;
}
std::optional<std::string> TextBlock::get_property(std::string_view name) const {
    if (name == "Text") return text_utf8_;
    if (name == "FontSize") return format_number(style_.font_size);
    if (name == "Foreground") return detail::format_color(style_.foreground);
    return FrameworkElement::get_property(name);
}
bool TextBlock::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) { return false; }
// Splits the text into lines and stores them in lines_ as a side effect. The wish is the widest
// line by the line height times the number of lines, so the lines always match the width of the
// latest measure.
Size TextBlock::measure_override(Size available) {
    const bool bold = style_.weight == FontWeight::Bold;
    // Wrapping needs a finite width. Inside a horizontal StackPanel or a Viewbox, for example, the
    // offered width is unlimited and the text is laid out as if it did not wrap.
    if (wrapping_ == TextWrapping::Wrap && std::isfinite(available.Width)) lines_ = detail::wrap_text(text_utf8_, style_.font_size, bold, available.Width);
    else lines_ = detail::wrap_text(text_utf8_, style_.font_size, bold, kInfinity);
    double w = 0;
    for (auto const& l : lines_) w = std::max(w, detail::text_width(l, style_.font_size, bold));
    return {w, detail::line_height(style_.font_size) * static_cast<double>(lines_.size())};
}

// ---- Tree walks --------------------------------------------------------------------------
void layout(UIElement& root, Size size) {
    // Measure has to come first, because arrange relies on the desired sizes, track wishes and
    // unclipped sizes it leaves behind.
    root.measure(size);
    root.arrange({0, 0, size.Width, size.Height}, {});
}

namespace {
// Tells whether an element itself catches a pointer within its box. A panel with a transparent
// background lets the point through to what lies behind it, though its children are still tested
// on their own.
bool hit_surface(UIElement const& e) {
    if (auto* p = dynamic_cast<Panel const*>(&e)) return !p->Background().transparent();
    // Either a visible background or a visible border brush is enough, and then the whole box
    // counts, including the area inside the border line.
    if (auto* b = dynamic_cast<Border const*>(&e)) return !b->Background().transparent() || !b->BorderBrush().transparent();
    if (auto* c = dynamic_cast<Control const*>(&e)) {
        (void)c;
        return true;
    }
    // Images and text catch the point anywhere in their box, not just on drawn pixels. Types not
    // named in this function are not hit themselves.
    return dynamic_cast<Image const*>(&e) || dynamic_cast<TextBlock const*>(&e);
}
void hit(UIElement& e, Point p, std::vector<std::shared_ptr<UIElement>>& out) {
    // Both conditions remove the whole subtree, not just the element, so a child cannot be hit
    // through a parent that is excluded from hit testing.
    if (e.Visibility() == Visibility::Collapsed || !e.IsHitTestVisible()) return;
    const Rect box = e.window_box();
    // Only a clipping element can rule out its children by its own box. Others must go on, because
    // a child may be drawn outside its parent, for instance in a Canvas.
    if (e.clips() && !box.contains(p)) return;
    auto order = e.draw_order();
    // Reverse draw order visits the topmost child first, and the element itself is added after its
    // children because it is drawn beneath them. The list therefore runs from front to back.
    for (auto it = order.rbegin(); it != order.rend(); ++it) hit(**it, p, out);
    if (box.contains(p) && hit_surface(e)) out.push_back(std::static_pointer_cast<UIElement>(e.shared_from_this()));
}
}  // namespace

// The point is compared with window_box, so it has to be in window coordinates even when subtree
// is not the root. A null subtree gives an empty list.
std::vector<std::shared_ptr<UIElement>> VisualTreeHelper::FindElementsInHostCoordinates(Point point, std::shared_ptr<UIElement> const& subtree) {
    std::vector<std::shared_ptr<UIElement>> out;
    if (subtree) hit(*subtree, point, out);
    return out;
}

// Searches depth first, the root before its children, and returns the first match. Unlike FindName
// it goes downwards and pays no attention to name scopes, so with duplicate names the earliest in
// tree order wins.
std::shared_ptr<FrameworkElement> find_in_tree(std::shared_ptr<UIElement> const& root, std::string_view name) {
    if (!root) return nullptr;
    if (auto fe = std::dynamic_pointer_cast<FrameworkElement>(root); fe && fe->name_utf8() == name) return fe;
    for (auto const& c : root->children())
        if (auto found = find_in_tree(c, name)) return found;
    return nullptr;
}

}  // namespace soundry::xaml
