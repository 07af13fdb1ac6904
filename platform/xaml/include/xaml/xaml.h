// The headless element tree: elements, panels, controls, routed events, the window, frames and
// pages, visual states and storyboards, content dialogs.
//
// Elements are reference objects held by std::shared_ptr; an IInspectable can hold any of them
// (xaml::as<T> casts one back, an invalid cast when it is not a T). Everything runs on the UI
// thread. Properties are settable in code (typed accessors) and by name with text values
// (SetValue, as markup and visual-state setters do).
//
// A layout pass (Window::UpdateLayout, queued on the dispatcher whenever a shown element
// changes) measures and arranges the window's tree, then raises, in tree order:
//   1. Unloaded of the elements that left the tree since the last pass,
//   2. SizeChanged of every element whose size changed (once per change),
//   3. Loaded of the elements that entered the tree (parents before children).
// Handlers that change the tree again get another pass before UpdateLayout returns.
//
// One navigation (Frame::Navigate) runs in this order:
//   1. the type is looked up in the page registry (unknown: NavigationFailed, result false);
//   2. the page is made, or with cache mode Required/Enabled the frame's earlier instance
//      of the type is taken;
//   3. the old page's OnNavigatedFrom;
//   4. the frame's Content becomes the new page (the old page leaves the tree);
//   5. the new page's OnNavigatedTo (Parameter, NavigationMode New);
//   6. the frame's Navigated event;
//   7. the next layout pass: old page Unloaded, SizeChanged, new page Loaded.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "winrt/dispatcher.h"
#include "winrt/values.h"

namespace soundry::xaml {

using winrt::event_token;
using winrt::hstring;
using IInspectable = winrt::Windows::Foundation::IInspectable;

class DependencyObject;
class UIElement;
class FrameworkElement;
class Frame;
class Window;
class VisualStateGroup;
class Storyboard;
class TranslateTransform;
namespace detail {
struct PackageImage;
}

// ---- Values ----------------------------------------------------------------------------
struct Color {
    std::uint8_t A = 0, R = 0, G = 0, B = 0;
    bool transparent() const noexcept { return A == 0; }
    friend bool operator==(Color, Color) = default;
};
struct Thickness {
    double Left = 0, Top = 0, Right = 0, Bottom = 0;
    friend bool operator==(Thickness, Thickness) = default;
};
struct Size {
    double Width = 0, Height = 0;
    friend bool operator==(Size, Size) = default;
};
struct Point {
    double X = 0, Y = 0;
};
struct Rect {
    double X = 0, Y = 0, Width = 0, Height = 0;
    bool contains(Point p) const noexcept { return p.X >= X && p.Y >= Y && p.X < X + Width && p.Y < Y + Height; }
};
struct CornerRadius {
    double TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;
};

enum class Visibility : std::int32_t { Visible = 0, Collapsed = 1 };
enum class HorizontalAlignment : std::int32_t { Left = 0, Center = 1, Right = 2, Stretch = 3 };
enum class VerticalAlignment : std::int32_t { Top = 0, Center = 1, Bottom = 2, Stretch = 3 };
enum class Orientation : std::int32_t { Vertical = 0, Horizontal = 1 };
enum class Stretch : std::int32_t { None = 0, Fill = 1, Uniform = 2, UniformToFill = 3 };
enum class TextWrapping : std::int32_t { NoWrap = 1, Wrap = 2 };
enum class TextAlignment : std::int32_t { Center = 0, Left = 1, Right = 2 };
enum class FontWeight : std::int32_t { Normal = 400, Bold = 700 };
enum class ClickMode : std::int32_t { Release = 0, Press = 1, Hover = 2 };
enum class NavigationCacheMode : std::int32_t { Disabled = 0, Required = 1, Enabled = 2 };
enum class NavigationMode : std::int32_t { New = 0, Back = 1, Forward = 2, Refresh = 3 };
enum class ClockState : std::int32_t { Active = 0, Filling = 1, Stopped = 2 };
enum class FillBehavior : std::int32_t { HoldEnd = 0, Stop = 1 };
enum class ContentDialogResult : std::int32_t { None = 0, Primary = 1, Secondary = 2 };
enum class ComponentResourceLocation : std::int32_t { Application = 0, Nested = 1 };
enum class PointerDeviceType : std::int32_t { Touch = 0, Pen = 1, Mouse = 2 };

inline constexpr double kAuto = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A nullable bool (IReference<bool>): a check box's IsChecked. Value() of an undetermined
// one is an invalid operation.
class NullableBool {
public:
    NullableBool() = default;
    NullableBool(std::nullptr_t) {}
    NullableBool(bool value) : value_(value) {}
    NullableBool(std::optional<bool> value) : value_(value) {}
    bool HasValue() const noexcept { return value_.has_value(); }
    bool Value() const;
    bool GetValueOrDefault(bool fallback = false) const noexcept { return value_.value_or(fallback); }
    std::optional<bool> const& optional() const noexcept { return value_; }
    friend bool operator==(NullableBool const&, NullableBool const&) = default;
    friend bool operator==(NullableBool const& a, bool b) noexcept { return a.value_ == b; }

private:
    std::optional<bool> value_;
};

// A bad text value for a property: what is wrong (the loader adds file and line).
class PropertyValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A property name the class does not have.
class UnknownPropertyError : public PropertyValueError {
public:
    using PropertyValueError::PropertyValueError;
};

// Text values as markup writes them.
Color parse_color(std::string_view text);  // "#RRGGBB", "#AARRGGBB", a colour name
double parse_double(std::string_view text);
Thickness parse_thickness(std::string_view text);  // "a", "h,v", "l,t,r,b"
bool parse_bool(std::string_view text);
winrt::Windows::Foundation::TimeSpan parse_time(std::string_view text);  // "h:m:s[.f]"

// ---- Objects ----------------------------------------------------------------------------
class DependencyObject : public winrt::impl::Object, public std::enable_shared_from_this<DependencyObject> {
public:
    // The class as markup names it ("Button").
    virtual std::string_view class_name() const = 0;
    // "Windows.UI.Xaml.Controls.Button"; an app's subclass returns its own full type name.
    hstring runtime_class_name() const override;

    // Sets a property by name from its text form ("Visibility", "Canvas.Left", ...); an
    // unknown name or a bad value: PropertyValueError.
    void SetValue(std::string_view property, std::string_view text);
    // The same, false for an unknown name.
    bool set_value_if_known(std::string_view property, std::string_view text) { return set_property(property, text); }
    // The property's text form; PropertyValueError for an unknown name.
    std::string GetValue(std::string_view property) const;
    // Numeric properties that animations move (Opacity, Width, X, Value, Canvas.Left, ...).
    virtual bool set_number(std::string_view property, double value);
    virtual std::optional<double> get_number(std::string_view property) const;

    IInspectable as_inspectable() { return IInspectable(shared_from_this()); }
    // This object as an element, or null (what a dynamic cast gives, for less).
    virtual UIElement* as_element() noexcept { return nullptr; }

    // Markup bookkeeping: the x:Name, the connection id (0 none) and the event attributes
    // (event, handler).
    std::string markup_name;
    std::int32_t connection_id = 0;
    std::vector<std::pair<std::string, std::string>> event_attributes;

    // The events this class can carry as markup attributes.
    virtual bool has_event(std::string_view name) const { return false; }
    // Takes a markup child (the content property) or a property element's object; false
    // when this class takes none.
    virtual bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child);

protected:
    // false: no such property; throws PropertyValueError on a bad value.
    virtual bool set_property(std::string_view name, std::string_view value);
    virtual std::optional<std::string> get_property(std::string_view name) const;
};

// Hashes std::string keys so that a string_view finds them without a copy.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// The objects of one markup file by x:Name.
using NameScope = std::unordered_map<std::string, std::weak_ptr<DependencyObject>, StringHash, std::equal_to<>>;

template <class T>
std::shared_ptr<T> try_as(IInspectable const& value) {
    return std::dynamic_pointer_cast<T>(value.object());
}
// The object as a T; invalid cast otherwise (a null object casts to null).
template <class T>
std::shared_ptr<T> as(IInspectable const& value) {
    if (!value) return nullptr;
    auto result = try_as<T>(value);
    if (!result) throw winrt::hresult_invalid_cast();
    return result;
}

class TranslateTransform final : public DependencyObject {
public:
    std::string_view class_name() const override { return "TranslateTransform"; }
    double X() const { return x_; }
    void X(double v);
    double Y() const { return y_; }
    void Y(double v);
    bool set_number(std::string_view property, double value) override;
    std::optional<double> get_number(std::string_view property) const override;
    std::weak_ptr<UIElement> owner;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;

private:
    double x_ = 0, y_ = 0;
};

// ---- Routed events ----------------------------------------------------------------------
// An element's event: a winrt::event made on the first handler, as most elements of a page
// never get one (the element's thread adds, removes and raises).
template <class... Args>
class element_event {
public:
    using handler_type = typename winrt::event<Args...>::handler_type;
    event_token add(handler_type handler) {
        if (!handlers_) handlers_ = std::make_unique<winrt::event<Args...>>();
        return handlers_->add(std::move(handler));
    }
    void remove(event_token token) {
        if (handlers_) handlers_->remove(token);
    }
    bool empty() const { return !handlers_ || handlers_->empty(); }
    void clear() {
        if (handlers_) handlers_->clear();
    }
    void operator()(Args... args) const {
        if (handlers_) (*handlers_)(args...);
    }

private:
    std::unique_ptr<winrt::event<Args...>> handlers_;
};

class RoutedEventArgs {
public:
    virtual ~RoutedEventArgs() = default;
    IInspectable OriginalSource() const { return source_; }
    void set_source(IInspectable s) { source_ = std::move(s); }

private:
    IInspectable source_;
};
using RoutedEventHandler = std::function<void(IInspectable const&, RoutedEventArgs const&)>;

class PointerPointProperties {
public:
    bool IsLeftButtonPressed() const noexcept { return left_; }
    bool left_ = false;
};
class PointerPoint {
public:
    Point Position() const noexcept { return position_; }
    PointerPointProperties Properties() const noexcept { return properties_; }
    xaml::PointerDeviceType PointerDeviceType() const noexcept { return device_; }
    Point position_;
    PointerPointProperties properties_;
    xaml::PointerDeviceType device_ = xaml::PointerDeviceType::Mouse;
};
class Pointer {
public:
    xaml::PointerDeviceType PointerDeviceType() const noexcept { return device_; }
    std::uint32_t PointerId() const noexcept { return 1; }
    xaml::PointerDeviceType device_ = xaml::PointerDeviceType::Mouse;
};

class PointerRoutedEventArgs : public RoutedEventArgs {
public:
    bool Handled() const noexcept { return *handled_; }
    void Handled(bool v) const noexcept { *handled_ = v; }
    class Pointer Pointer() const { return pointer_; }
    // Where the pointer is, relative to the element (null: the window).
    PointerPoint GetCurrentPoint(std::shared_ptr<UIElement> const& relative_to) const;
    PointerPoint GetCurrentPoint(IInspectable const& relative_to) const;
    PointerPoint GetCurrentPoint(std::nullptr_t) const { return GetCurrentPoint(std::shared_ptr<UIElement>()); }

    // Set by whoever raises it.
    Point window_position;
    bool left_pressed = false;
    class Pointer pointer_;

private:
    std::shared_ptr<bool> handled_ = std::make_shared<bool>(false);
};
using PointerEventHandler = std::function<void(IInspectable const&, PointerRoutedEventArgs const&)>;

class SizeChangedEventArgs : public RoutedEventArgs {
public:
    SizeChangedEventArgs(Size previous, Size next) : previous_(previous), new_(next) {}
    Size PreviousSize() const noexcept { return previous_; }
    Size NewSize() const noexcept { return new_; }

private:
    Size previous_, new_;
};
using SizeChangedEventHandler = std::function<void(IInspectable const&, SizeChangedEventArgs const&)>;

enum class RoutedEvent { PointerEntered, PointerExited, PointerPressed, PointerReleased };

// ---- Elements ---------------------------------------------------------------------------
// Where an element lies in the window: its top-left corner and its scale (Viewboxes).
struct Placement {
    double x = 0, y = 0, scale = 1;
};

class UIElement : public DependencyObject {
public:
    UIElement();
    ~UIElement() override;
    UIElement* as_element() noexcept final { return this; }

    xaml::Visibility Visibility() const noexcept { return visibility_; }
    void Visibility(xaml::Visibility v);
    bool IsEnabled() const noexcept { return enabled_; }
    void IsEnabled(bool v);
    // False when this element or one of its ancestors is disabled.
    bool effectively_enabled() const;
    double Opacity() const noexcept { return opacity_; }
    void Opacity(double v);
    bool IsHitTestVisible() const noexcept { return hit_test_visible_; }
    void IsHitTestVisible(bool v);
    std::shared_ptr<TranslateTransform> RenderTransform() const { return transform_; }
    void RenderTransform(std::shared_ptr<TranslateTransform> t);

    // Attached layout values (Grid.*, Canvas.*).
    std::int32_t grid_row = 0, grid_column = 0, grid_row_span = 1, grid_column_span = 1;
    double canvas_left = 0, canvas_top = 0;
    std::int32_t canvas_zindex = 0;

    // Routed pointer events. Handlers added with handledEventsToo also see handled events.
    event_token PointerEntered(PointerEventHandler h) { return AddHandler(RoutedEvent::PointerEntered, std::move(h), false); }
    void PointerEntered(event_token t) { RemoveHandler(t); }
    event_token PointerExited(PointerEventHandler h) { return AddHandler(RoutedEvent::PointerExited, std::move(h), false); }
    void PointerExited(event_token t) { RemoveHandler(t); }
    event_token PointerPressed(PointerEventHandler h) { return AddHandler(RoutedEvent::PointerPressed, std::move(h), false); }
    void PointerPressed(event_token t) { RemoveHandler(t); }
    event_token PointerReleased(PointerEventHandler h) { return AddHandler(RoutedEvent::PointerReleased, std::move(h), false); }
    void PointerReleased(event_token t) { RemoveHandler(t); }
    static RoutedEvent PointerEnteredEvent() { return RoutedEvent::PointerEntered; }
    static RoutedEvent PointerExitedEvent() { return RoutedEvent::PointerExited; }
    static RoutedEvent PointerPressedEvent() { return RoutedEvent::PointerPressed; }
    static RoutedEvent PointerReleasedEvent() { return RoutedEvent::PointerReleased; }
    event_token AddHandler(RoutedEvent event, PointerEventHandler handler, bool handled_events_too);
    void RemoveHandler(event_token token);
    // Raises a routed pointer event from this element up to the root: at each element its
    // class handling first, then its handlers.
    void raise_pointer(RoutedEvent event, PointerRoutedEventArgs& args);

    // The tree.
    UIElement* parent() const noexcept { return parent_; }
    std::vector<std::shared_ptr<UIElement>> const& children() const noexcept { return children_; }
    // The children in drawing order (Canvas: by ZIndex, then markup order).
    virtual std::vector<UIElement*> draw_order() const;
    bool in_live_tree() const noexcept { return live_; }

    // Layout.
    void measure(Size available);
    void arrange(Rect slot, Placement const& parent);
    Size DesiredSize() const noexcept { return desired_; }
    Size RenderSize() const noexcept { return render_size_; }
    Placement const& placement() const noexcept { return placement_; }
    // The box in window coordinates.
    Rect window_box() const;
    // The box its children are clipped to (window coordinates), when it clips.
    virtual bool clips() const { return false; }

    bool set_number(std::string_view property, double value) override;
    std::optional<double> get_number(std::string_view property) const override;

    // Internal: tree bookkeeping.
    void attach_child(std::shared_ptr<UIElement> child, std::size_t index);
    void reserve_children(std::size_t count) { children_.reserve(count); }
    void detach_child(std::size_t index);
    void detach_all_children();
    void set_live(bool live);
    void changed();  // something the layout or the picture depends on changed
    Size last_reported_size{-1, -1};

    // Class handling of pointer events (controls override).
    virtual void on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) {}

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;

    virtual Size measure_core(Size available) = 0;
    virtual void arrange_core(Rect slot, Placement const& parent) = 0;
    void arrange_children_default(Size size);  // every child over the whole box

    Size desired_{};
    Size render_size_{};
    Placement placement_{};
    std::vector<std::shared_ptr<UIElement>> children_;
    UIElement* parent_ = nullptr;

private:
    struct Handler {
        RoutedEvent event;
        PointerEventHandler handler;
        bool handled_too;
        event_token token;
    };
    std::vector<Handler> handlers_;
    std::int64_t next_token_ = 0;
    xaml::Visibility visibility_ = Visibility::Visible;
    bool enabled_ = true;
    bool hit_test_visible_ = true;
    bool live_ = false;
    double opacity_ = 1;
    std::shared_ptr<TranslateTransform> transform_;
};

class FrameworkElement : public UIElement {
public:
    hstring Name() const { return winrt::to_hstring(name_utf8_); }
    void Name(hstring const& name) { name_utf8_ = winrt::to_string(name); }
    std::string const& name_utf8() const noexcept { return name_utf8_; }
    void name_utf8(std::string_view name) { name_utf8_ = name; }

    double Width() const noexcept { return width_; }
    void Width(double v);
    double Height() const noexcept { return height_; }
    void Height(double v);
    double MinWidth() const noexcept { return min_width_; }
    void MinWidth(double v);
    double MinHeight() const noexcept { return min_height_; }
    void MinHeight(double v);
    double MaxWidth() const noexcept { return max_width_; }
    void MaxWidth(double v);
    double MaxHeight() const noexcept { return max_height_; }
    void MaxHeight(double v);
    double ActualWidth() const noexcept { return render_size_.Width; }
    double ActualHeight() const noexcept { return render_size_.Height; }
    Thickness Margin() const noexcept { return margin_; }
    void Margin(Thickness v);
    xaml::HorizontalAlignment HorizontalAlignment() const noexcept { return halign_; }
    void HorizontalAlignment(xaml::HorizontalAlignment v);
    xaml::VerticalAlignment VerticalAlignment() const noexcept { return valign_; }
    void VerticalAlignment(xaml::VerticalAlignment v);
    IInspectable Tag() const { return tag_; }
    void Tag(IInspectable v) { tag_ = std::move(v); }

    // The element of that name in this element's markup (its name scope), or null.
    std::shared_ptr<DependencyObject> FindName(std::string_view name) const;
    // Resources (storyboards) by key, in markup order.
    std::vector<std::pair<std::string, std::shared_ptr<DependencyObject>>>& Resources() { return resources_; }
    std::shared_ptr<DependencyObject> find_resource(std::string_view key) const;
    // The visual-state groups attached to this element.
    std::vector<std::shared_ptr<VisualStateGroup>>& visual_state_groups() { return groups_; }

    element_event<IInspectable const&, RoutedEventArgs const&> loaded_event, unloaded_event;
    element_event<IInspectable const&, SizeChangedEventArgs const&> size_changed_event;
    event_token Loaded(RoutedEventHandler h) { return loaded_event.add(std::move(h)); }
    void Loaded(event_token t) { loaded_event.remove(t); }
    event_token Unloaded(RoutedEventHandler h) { return unloaded_event.add(std::move(h)); }
    void Unloaded(event_token t) { unloaded_event.remove(t); }
    event_token SizeChanged(SizeChangedEventHandler h) { return size_changed_event.add(std::move(h)); }
    void SizeChanged(event_token t) { size_changed_event.remove(t); }

    winrt::Windows::UI::Core::CoreDispatcher Dispatcher() const;

    // The name scope of a markup root: name -> object.
    std::shared_ptr<NameScope> name_scope;

    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    bool set_number(std::string_view property, double value) override;
    std::optional<double> get_number(std::string_view property) const override;

    Size measure_core(Size available) final;
    void arrange_core(Rect slot, Placement const& parent) final;
    // The content's size wanted within `available` (margins and explicit sizes are handled).
    virtual Size measure_override(Size available);
    // Lays the children out in a box of `size` whose placement is placement_.
    virtual void arrange_override(Size size);

private:
    std::string name_utf8_;
    double width_ = kAuto, height_ = kAuto;
    double min_width_ = 0, min_height_ = 0, max_width_ = kInfinity, max_height_ = kInfinity;
    Thickness margin_{};
    xaml::HorizontalAlignment halign_ = HorizontalAlignment::Stretch;
    xaml::VerticalAlignment valign_ = VerticalAlignment::Stretch;
    Size unclipped_{};
    IInspectable tag_;
    std::vector<std::pair<std::string, std::shared_ptr<DependencyObject>>> resources_;
    std::vector<std::shared_ptr<VisualStateGroup>> groups_;
};

// Children of a panel.
class UIElementCollection {
public:
    explicit UIElementCollection(UIElement& owner) : owner_(owner) {}
    std::uint32_t Size() const;
    std::shared_ptr<UIElement> GetAt(std::uint32_t index) const;
    void Append(std::shared_ptr<UIElement> element);
    void InsertAt(std::uint32_t index, std::shared_ptr<UIElement> element);
    void RemoveAt(std::uint32_t index);
    void Clear();

private:
    UIElement& owner_;
};

class Panel : public FrameworkElement {
public:
    UIElementCollection& Children() { return collection_; }
    Color Background() const noexcept { return background_; }
    void Background(Color c);
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;

private:
    UIElementCollection collection_{*this};
    Color background_{};
};

struct GridLength {
    enum class Unit { Auto, Pixel, Star } unit = Unit::Star;
    double value = 1;
};
GridLength parse_grid_length(std::string_view text);

class RowDefinition final : public DependencyObject {
public:
    std::string_view class_name() const override { return "RowDefinition"; }
    GridLength Height;
    double MinHeight = 0, MaxHeight = kInfinity;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};
class ColumnDefinition final : public DependencyObject {
public:
    std::string_view class_name() const override { return "ColumnDefinition"; }
    GridLength Width;
    double MinWidth = 0, MaxWidth = kInfinity;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class Grid : public Panel {
public:
    std::string_view class_name() const override { return "Grid"; }
    std::vector<std::shared_ptr<RowDefinition>>& RowDefinitions() { return rows_; }
    std::vector<std::shared_ptr<ColumnDefinition>>& ColumnDefinitions() { return columns_; }
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;

private:
    std::vector<std::shared_ptr<RowDefinition>> rows_;
    std::vector<std::shared_ptr<ColumnDefinition>> columns_;
    std::vector<double> measured_cols_, measured_rows_;
};

class Canvas : public Panel {
public:
    std::string_view class_name() const override { return "Canvas"; }
    std::vector<UIElement*> draw_order() const override;

protected:
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;
};

class StackPanel : public Panel {
public:
    std::string_view class_name() const override { return "StackPanel"; }
    xaml::Orientation Orientation() const noexcept { return orientation_; }
    void Orientation(xaml::Orientation o);
    double Spacing() const noexcept { return spacing_; }
    void Spacing(double v);

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;

private:
    xaml::Orientation orientation_ = Orientation::Vertical;
    double spacing_ = 0;
};

// An element with at most one child element.
class Decorator : public FrameworkElement {
public:
    std::shared_ptr<UIElement> Child() const { return children_.empty() ? nullptr : children_[0]; }
    void Child(std::shared_ptr<UIElement> child);
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;
};

class Border : public Decorator {
public:
    std::string_view class_name() const override { return "Border"; }
    Color Background() const noexcept { return background_; }
    void Background(Color c);
    Color BorderBrush() const noexcept { return border_brush_; }
    void BorderBrush(Color c);
    Thickness BorderThickness() const noexcept { return border_thickness_; }
    void BorderThickness(Thickness t);
    Thickness Padding() const noexcept { return padding_; }
    void Padding(Thickness t);
    xaml::CornerRadius CornerRadius() const noexcept { return corner_; }

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;

private:
    Color background_{}, border_brush_{};
    Thickness border_thickness_{}, padding_{};
    xaml::CornerRadius corner_{};
};

class Viewbox : public Decorator {
public:
    std::string_view class_name() const override { return "Viewbox"; }
    xaml::Stretch Stretch() const noexcept { return stretch_; }
    void Stretch(xaml::Stretch s);

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;

private:
    Size scale_for(Size available, Size content) const;
    xaml::Stretch stretch_ = Stretch::Uniform;
};

class ScrollViewer : public Decorator {
public:
    std::string_view class_name() const override { return "ScrollViewer"; }
    std::shared_ptr<UIElement> Content() const { return Child(); }
    void Content(std::shared_ptr<UIElement> c) { Child(std::move(c)); }
    bool clips() const override { return true; }
    bool horizontal_scroll = false, vertical_scroll = true;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;
};

class Image : public FrameworkElement {
public:
    std::string_view class_name() const override { return "Image"; }
    hstring Source() const;
    void Source(hstring const& uri);
    xaml::Stretch Stretch() const noexcept { return stretch_; }
    void Stretch(xaml::Stretch s);
    // The file behind Source (empty when it does not resolve) and its pixel size (0 when the
    // file is missing or not a PNG).
    std::string const& file() const noexcept;
    Size natural_size() const noexcept;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    Size measure_override(Size available) override;

private:
    void source(std::string_view uri);
    std::shared_ptr<const detail::PackageImage> image_;
    xaml::Stretch stretch_ = Stretch::Uniform;
};

// Text properties shared by TextBlock and the controls.
struct TextStyle {
    double font_size = 14;
    Color foreground{255, 0, 0, 0};
    xaml::FontWeight weight = FontWeight::Normal;
};

class TextBlock : public FrameworkElement {
public:
    std::string_view class_name() const override { return "TextBlock"; }
    hstring Text() const { return text_; }
    void Text(hstring text);
    std::string const& text_utf8() const noexcept { return text_utf8_; }
    double FontSize() const noexcept { return style_.font_size; }
    void FontSize(double v);
    Color Foreground() const noexcept { return style_.foreground; }
    void Foreground(Color c);
    xaml::TextWrapping TextWrapping() const noexcept { return wrapping_; }
    void TextWrapping(xaml::TextWrapping w);
    xaml::TextAlignment TextAlignment() const noexcept { return alignment_; }
    TextStyle const& style() const noexcept { return style_; }
    // The lines as laid out.
    std::vector<std::string> const& lines() const noexcept { return lines_; }
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    Size measure_override(Size available) override;

private:
    hstring text_;
    std::string text_utf8_;
    TextStyle style_;
    xaml::TextWrapping wrapping_ = TextWrapping::NoWrap;
    xaml::TextAlignment alignment_ = TextAlignment::Left;
    std::vector<std::string> lines_;
};

// ---- Controls ---------------------------------------------------------------------------
class Control : public FrameworkElement {
public:
    Color Background() const noexcept { return background_; }
    void Background(Color c);
    Color BorderBrush() const noexcept { return border_brush_; }
    void BorderBrush(Color c);
    Thickness BorderThickness() const noexcept { return border_thickness_; }
    void BorderThickness(Thickness t);
    Thickness Padding() const noexcept { return padding_; }
    void Padding(Thickness t);
    double FontSize() const noexcept { return style_.font_size; }
    void FontSize(double v);
    Color Foreground() const noexcept { return style_.foreground; }
    void Foreground(Color c);
    TextStyle const& style() const noexcept { return style_; }
    bool has_background() const noexcept { return background_set_; }
    bool IsPointerOver() const noexcept { return pointer_over_; }
    void on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) override;

protected:
    Control();
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;

    Color background_{}, border_brush_{};
    bool background_set_ = false;
    Thickness border_thickness_{}, padding_{};
    TextStyle style_;
    bool pointer_over_ = false;
};

// A control whose Content is text (drawn as its label) or one element (its child).
class ContentControl : public Control {
public:
    IInspectable Content() const { return content_; }
    void Content(IInspectable content);
    void Content(std::shared_ptr<UIElement> content);
    // The content's text when it is not an element ("" for none).
    std::string content_text() const;
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    Size measure_override(Size available) override;
    void arrange_override(Size size) override;
    // The room the control's own chrome takes beside the content (left, top, right, bottom).
    virtual Thickness chrome() const { return padding_; }
    virtual Size minimum() const { return {}; }

private:
    IInspectable content_;
    bool content_is_element_ = false;
};

class UserControl : public ContentControl {
public:
    std::string_view class_name() const override { return "UserControl"; }
};

class ButtonBase : public ContentControl {
public:
    bool IsPressed() const noexcept { return pressed_; }
    xaml::ClickMode ClickMode() const noexcept { return click_mode_; }
    element_event<IInspectable const&, RoutedEventArgs const&> click_event;
    event_token Click(RoutedEventHandler h) { return click_event.add(std::move(h)); }
    void Click(event_token t) { click_event.remove(t); }
    void on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) override;
    // A click as the user makes it (toggles first where the control toggles), then Click.
    void user_click();

protected:
    ButtonBase();
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    Thickness chrome() const override;
    Size minimum() const override;
    virtual void on_click() {}

private:
    bool pressed_ = false;
    xaml::ClickMode click_mode_ = ClickMode::Release;
};

class Button : public ButtonBase {
public:
    std::string_view class_name() const override { return "Button"; }
};

class HyperlinkButton : public ButtonBase {
public:
    std::string_view class_name() const override { return "HyperlinkButton"; }
    hstring NavigateUri;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    Thickness chrome() const override { return padding_; }
};

class ToggleButton : public ButtonBase {
public:
    std::string_view class_name() const override { return "ToggleButton"; }
    NullableBool IsChecked() const noexcept { return checked_; }
    void IsChecked(NullableBool value);
    bool IsThreeState() const noexcept { return three_state_; }
    void IsThreeState(bool v) { three_state_ = v; }

    element_event<IInspectable const&, RoutedEventArgs const&> checked_event, unchecked_event, indeterminate_event;
    event_token Checked(RoutedEventHandler h) { return checked_event.add(std::move(h)); }
    void Checked(event_token t) { checked_event.remove(t); }
    event_token Unchecked(RoutedEventHandler h) { return unchecked_event.add(std::move(h)); }
    void Unchecked(event_token t) { unchecked_event.remove(t); }
    event_token Indeterminate(RoutedEventHandler h) { return indeterminate_event.add(std::move(h)); }
    void Indeterminate(event_token t) { indeterminate_event.remove(t); }

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    void on_click() override;
    virtual void toggle();
    virtual void after_checked() {}

private:
    NullableBool checked_ = false;
    bool three_state_ = false;
};

class CheckBox : public ToggleButton {
public:
    std::string_view class_name() const override { return "CheckBox"; }

protected:
    Thickness chrome() const override;
    Size minimum() const override;
};

class RadioButton : public ToggleButton {
public:
    std::string_view class_name() const override { return "RadioButton"; }
    hstring GroupName() const { return group_; }
    void GroupName(hstring g) { group_ = std::move(g); }

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    Thickness chrome() const override;
    Size minimum() const override;
    void toggle() override;
    void after_checked() override;

private:
    hstring group_;
};

class RangeBaseValueChangedEventArgs : public RoutedEventArgs {
public:
    RangeBaseValueChangedEventArgs(double old_value, double new_value) : old_(old_value), new_(new_value) {}
    double OldValue() const noexcept { return old_; }
    double NewValue() const noexcept { return new_; }

private:
    double old_, new_;
};

class Slider : public Control {
public:
    std::string_view class_name() const override { return "Slider"; }
    double Minimum() const noexcept { return minimum_; }
    void Minimum(double v);
    double Maximum() const noexcept { return maximum_; }
    void Maximum(double v);
    double StepFrequency() const noexcept { return step_; }
    void StepFrequency(double v);
    double Value() const noexcept { return value_; }
    // Coerced into [Minimum, Maximum]; ValueChanged on every change.
    void Value(double v);
    // A drag to v: snapped to StepFrequency from Minimum, then coerced.
    void user_drag(double v);
    xaml::Orientation Orientation() const noexcept { return orientation_; }

    element_event<IInspectable const&, RangeBaseValueChangedEventArgs const&> value_changed_event;
    event_token ValueChanged(std::function<void(IInspectable const&, RangeBaseValueChangedEventArgs const&)> h) {
        return value_changed_event.add(std::move(h));
    }
    void ValueChanged(event_token t) { value_changed_event.remove(t); }

    bool set_number(std::string_view property, double value) override;
    std::optional<double> get_number(std::string_view property) const override;
    void on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    Size measure_override(Size available) override;

private:
    void apply(double requested);
    double minimum_ = 0, maximum_ = 100, step_ = 1, value_ = 0, requested_ = 0;
    xaml::Orientation orientation_ = Orientation::Horizontal;
};

// Exposes named properties of an item (DisplayMemberPath, SelectedValuePath).
class IPropertySource {
public:
    virtual ~IPropertySource() = default;
    virtual IInspectable GetPropertyValue(hstring const& name) const = 0;
};

class ComboBoxItem : public ContentControl {
public:
    std::string_view class_name() const override { return "ComboBoxItem"; }
};

class SelectionChangedEventArgs : public RoutedEventArgs {
public:
    SelectionChangedEventArgs(std::vector<IInspectable> added, std::vector<IInspectable> removed)
        : added_(std::move(added)), removed_(std::move(removed)) {}
    std::vector<IInspectable> const& AddedItems() const noexcept { return added_; }
    std::vector<IInspectable> const& RemovedItems() const noexcept { return removed_; }

private:
    std::vector<IInspectable> added_, removed_;
};

class ComboBox;
// A combo box's own items (invalid operation to change them while ItemsSource is set).
class ItemCollection {
public:
    explicit ItemCollection(ComboBox& owner) : owner_(owner) {}
    std::uint32_t Size() const;
    std::uint32_t Count() const { return Size(); }
    IInspectable GetAt(std::uint32_t index) const;
    IInspectable operator[](std::uint32_t index) const { return GetAt(index); }
    bool IndexOf(IInspectable const& item, std::uint32_t& index) const;
    void Append(IInspectable item);
    void Add(IInspectable item) { Append(std::move(item)); }
    void InsertAt(std::uint32_t index, IInspectable item);
    void RemoveAt(std::uint32_t index);
    void Clear();

private:
    ComboBox& owner_;
};

class ComboBox : public Control {
public:
    ComboBox();
    ~ComboBox() override;
    std::string_view class_name() const override { return "ComboBox"; }
    ItemCollection& Items() { return items_; }
    winrt::Windows::Foundation::Collections::IObservableVector<IInspectable> ItemsSource() const { return source_; }
    void ItemsSource(winrt::Windows::Foundation::Collections::IObservableVector<IInspectable> source);
    hstring DisplayMemberPath() const { return display_path_; }
    void DisplayMemberPath(hstring path);
    hstring SelectedValuePath() const { return value_path_; }
    void SelectedValuePath(hstring path) { value_path_ = std::move(path); }
    std::int32_t SelectedIndex() const noexcept { return selected_; }
    // -1 clears; another index outside the items: invalid argument.
    void SelectedIndex(std::int32_t index);
    IInspectable SelectedItem() const;
    // An item that is not in the list leaves the selection as it is; null clears it.
    void SelectedItem(IInspectable const& item);
    IInspectable SelectedValue() const;
    hstring PlaceholderText() const { return placeholder_; }
    void PlaceholderText(hstring text);
    bool IsDropDownOpen() const noexcept { return open_; }
    void IsDropDownOpen(bool open);

    // The items as shown, and one item's display text.
    std::vector<IInspectable> const& current_items() const;
    std::string display_text(IInspectable const& item) const;

    element_event<IInspectable const&, SelectionChangedEventArgs const&> selection_changed_event;
    event_token SelectionChanged(std::function<void(IInspectable const&, SelectionChangedEventArgs const&)> h) {
        return selection_changed_event.add(std::move(h));
    }
    void SelectionChanged(event_token t) { selection_changed_event.remove(t); }
    element_event<IInspectable const&, IInspectable const&> drop_down_opened_event, drop_down_closed_event;
    event_token DropDownOpened(std::function<void(IInspectable const&, IInspectable const&)> h) { return drop_down_opened_event.add(std::move(h)); }
    void DropDownOpened(event_token t) { drop_down_opened_event.remove(t); }
    event_token DropDownClosed(std::function<void(IInspectable const&, IInspectable const&)> h) { return drop_down_closed_event.add(std::move(h)); }
    void DropDownClosed(event_token t) { drop_down_closed_event.remove(t); }

    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;
    void on_pointer(RoutedEvent event, PointerRoutedEventArgs& args) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    Size measure_override(Size available) override;

private:
    friend class ItemCollection;
    void select(std::int32_t index);
    void items_changed(winrt::Windows::Foundation::Collections::CollectionChange change, std::uint32_t index,
                       IInspectable const& removed);
    ItemCollection items_{*this};
    std::vector<IInspectable> own_items_;
    winrt::Windows::Foundation::Collections::IObservableVector<IInspectable> source_;
    event_token source_token_{};
    IInspectable selected_item_;
    std::int32_t selected_ = -1;
    hstring display_path_, value_path_, placeholder_;
    bool open_ = false;
};

class TextBox : public Control {
public:
    TextBox();
    std::string_view class_name() const override { return "TextBox"; }
    hstring Text() const { return text_; }
    void Text(hstring text);
    hstring PlaceholderText() const { return placeholder_; }
    bool IsReadOnly() const noexcept { return read_only_; }
    element_event<IInspectable const&, RoutedEventArgs const&> text_changed_event;
    event_token TextChanged(RoutedEventHandler h) { return text_changed_event.add(std::move(h)); }
    void TextChanged(event_token t) { text_changed_event.remove(t); }

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) const override;
    bool has_event(std::string_view name) const override;
    Size measure_override(Size available) override;

private:
    hstring text_, placeholder_;
    bool read_only_ = false;
};

// The button's automation peer: Invoke() raises Click at once (a disabled button: invalid
// operation, as the element is not enabled).
class ButtonAutomationPeer {
public:
    explicit ButtonAutomationPeer(std::shared_ptr<ButtonBase> owner) : owner_(std::move(owner)) {}
    void Invoke() const;

private:
    std::shared_ptr<ButtonBase> owner_;
};

// ---- Visual states and storyboards ------------------------------------------------------
class Timeline : public DependencyObject {
public:
    hstring TargetName;
    std::string TargetProperty;
    winrt::Windows::Foundation::TimeSpan BeginTime{};
    std::optional<winrt::Windows::Foundation::TimeSpan> Duration;
    xaml::FillBehavior FillBehavior = FillBehavior::HoldEnd;
    bool forever = false;  // RepeatBehavior="Forever"
    virtual winrt::Windows::Foundation::TimeSpan natural_duration() const = 0;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class DoubleAnimation final : public Timeline {
public:
    std::string_view class_name() const override { return "DoubleAnimation"; }
    std::optional<double> From, To, By;
    winrt::Windows::Foundation::TimeSpan natural_duration() const override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class DiscreteObjectKeyFrame final : public DependencyObject {
public:
    std::string_view class_name() const override { return "DiscreteObjectKeyFrame"; }
    winrt::Windows::Foundation::TimeSpan KeyTime{};
    std::string Value;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class ObjectAnimationUsingKeyFrames final : public Timeline {
public:
    std::string_view class_name() const override { return "ObjectAnimationUsingKeyFrames"; }
    std::vector<std::shared_ptr<DiscreteObjectKeyFrame>> KeyFrames;
    winrt::Windows::Foundation::TimeSpan natural_duration() const override;
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;
};

// Runs its animations on the platform clock (a dispatcher timer on the UI thread; without a
// UI thread Begin jumps to the end). Stop puts the animated values back.
class Storyboard final : public Timeline {
public:
    Storyboard();
    ~Storyboard() override;
    std::string_view class_name() const override { return "Storyboard"; }
    std::vector<std::shared_ptr<Timeline>>& Children() { return children_; }
    void Begin();
    void Stop();
    ClockState GetCurrentState() const noexcept { return state_; }
    winrt::Windows::Foundation::TimeSpan natural_duration() const override;

    element_event<IInspectable const&, IInspectable const&> completed_event;
    event_token Completed(std::function<void(IInspectable const&, IInspectable const&)> h) { return completed_event.add(std::move(h)); }
    void Completed(event_token t) { completed_event.remove(t); }

    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;
    bool has_event(std::string_view name) const override { return name == "Completed"; }
    // Where target names resolve (the markup root); set by the loader.
    std::weak_ptr<FrameworkElement> scope;

private:
    struct Target;
    void tick();
    void apply_at(winrt::Windows::Foundation::TimeSpan t);
    std::vector<std::shared_ptr<Timeline>> children_;
    std::vector<Target> targets_;
    ClockState state_ = ClockState::Stopped;
    std::int64_t started_ns_ = 0;
    std::shared_ptr<struct StoryboardClock> clock_;
};

class Setter final : public DependencyObject {
public:
    std::string_view class_name() const override { return "Setter"; }
    std::string Target;  // "ElementName.Property"
    std::string Value;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class VisualState final : public DependencyObject {
public:
    std::string_view class_name() const override { return "VisualState"; }
    hstring Name;
    std::vector<std::shared_ptr<Setter>> Setters;
    std::shared_ptr<xaml::Storyboard> Storyboard;
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
};

class VisualStateGroup final : public DependencyObject {
public:
    std::string_view class_name() const override { return "VisualStateGroup"; }
    hstring Name;
    std::vector<std::shared_ptr<VisualState>> States;
    std::shared_ptr<VisualState> CurrentState() const { return current_; }
    bool add_child(std::string_view property, std::shared_ptr<DependencyObject> child) override;
    bool has_event(std::string_view name) const override { return name == "CurrentStateChanged" || name == "CurrentStateChanging"; }

    std::weak_ptr<FrameworkElement> scope;
    void go_to(std::shared_ptr<VisualState> const& state);

protected:
    bool set_property(std::string_view name, std::string_view value) override;

private:
    std::shared_ptr<VisualState> current_;
    std::vector<std::pair<std::weak_ptr<DependencyObject>, std::pair<std::string, std::string>>> saved_;
};

class VisualStateManager {
public:
    // Goes to the named state of a group of the control (or of its content root); false when
    // no group has it.
    static bool GoToState(std::shared_ptr<FrameworkElement> const& control, hstring const& state, bool use_transitions);
    static std::vector<std::shared_ptr<VisualStateGroup>> GetVisualStateGroups(std::shared_ptr<FrameworkElement> const& element);
};

// ---- Window, pages and frames -----------------------------------------------------------
class NavigationEventArgs {
public:
    IInspectable Parameter() const { return parameter; }
    xaml::NavigationMode NavigationMode() const noexcept { return mode; }
    hstring SourcePageType() const { return page_type; }
    IInspectable Content() const { return content; }
    IInspectable parameter;
    xaml::NavigationMode mode = NavigationMode::New;
    hstring page_type;
    IInspectable content;
};

struct TypeName {
    hstring Name;
};

class NavigationFailedEventArgs {
public:
    TypeName SourcePageType() const { return {page_type}; }
    bool Handled() const noexcept { return *handled; }
    void Handled(bool v) const noexcept { *handled = v; }
    winrt::hresult_error Exception() const { return error; }
    hstring page_type;
    winrt::hresult_error error{E_FAIL, u"The page type is not registered."};
    std::shared_ptr<bool> handled = std::make_shared<bool>(false);
};

class Page : public UserControl {
public:
    std::string_view class_name() const override { return "Page"; }
    std::shared_ptr<xaml::Frame> Frame() const { return frame_.lock(); }
    xaml::NavigationCacheMode NavigationCacheMode() const noexcept { return cache_mode_; }
    void NavigationCacheMode(xaml::NavigationCacheMode m) { cache_mode_ = m; }

    virtual void OnNavigatedTo(NavigationEventArgs const& e) {}
    virtual void OnNavigatedFrom(NavigationEventArgs const& e) {}

protected:
    bool set_property(std::string_view name, std::string_view value) override;

private:
    friend class Frame;
    std::weak_ptr<xaml::Frame> frame_;
    xaml::NavigationCacheMode cache_mode_ = NavigationCacheMode::Disabled;
};

// Pages by full type name.
class PageRegistry {
public:
    using Factory = std::function<std::shared_ptr<Page>()>;
    static void Register(hstring full_name, Factory factory);
    static Factory find(hstring const& full_name);
};

class Frame : public ContentControl {
public:
    std::string_view class_name() const override { return "Frame"; }
    // Navigates to the page type registered under the name; false (and NavigationFailed)
    // when no page of that name exists or making it failed.
    bool Navigate(TypeName const& page_type, IInspectable const& parameter = nullptr);
    TypeName CurrentSourcePageType() const { return {current_type_}; }
    TypeName SourcePageType() const { return {current_type_}; }

    element_event<IInspectable const&, NavigationEventArgs const&> navigated_event;
    event_token Navigated(std::function<void(IInspectable const&, NavigationEventArgs const&)> h) { return navigated_event.add(std::move(h)); }
    void Navigated(event_token t) { navigated_event.remove(t); }
    element_event<IInspectable const&, NavigationFailedEventArgs const&> navigation_failed_event;
    event_token NavigationFailed(std::function<void(IInspectable const&, NavigationFailedEventArgs const&)> h) {
        return navigation_failed_event.add(std::move(h));
    }
    void NavigationFailed(event_token t) { navigation_failed_event.remove(t); }

protected:
    bool has_event(std::string_view name) const override;

private:
    hstring current_type_;
    std::map<hstring, std::shared_ptr<Page>> cache_;
};

class ContentDialog : public ContentControl {
public:
    ContentDialog();
    std::string_view class_name() const override { return "ContentDialog"; }
    IInspectable Title() const { return title_; }
    void Title(IInspectable t) { title_ = std::move(t); }
    hstring PrimaryButtonText, SecondaryButtonText, CloseButtonText;
    std::string title_text() const;

    // Shows the dialog over the window (or queues it behind the open one) and completes with
    // how it was closed.
    winrt::Windows::Foundation::IAsyncOperation<ContentDialogResult> ShowAsync();
    // Closes it with None (a queued one leaves the queue).
    void Hide();
    bool is_open() const noexcept { return open_; }
    // A press of one of its buttons (Close: None).
    void user_button(ContentDialogResult which);

    element_event<IInspectable const&, IInspectable const&> opened_event, closed_event;
    element_event<IInspectable const&, IInspectable const&> primary_click_event, secondary_click_event, close_click_event;
    event_token Opened(std::function<void(IInspectable const&, IInspectable const&)> h) { return opened_event.add(std::move(h)); }
    event_token Closed(std::function<void(IInspectable const&, IInspectable const&)> h) { return closed_event.add(std::move(h)); }
    event_token PrimaryButtonClick(std::function<void(IInspectable const&, IInspectable const&)> h) { return primary_click_event.add(std::move(h)); }
    event_token CloseButtonClick(std::function<void(IInspectable const&, IInspectable const&)> h) { return close_click_event.add(std::move(h)); }

    // Room of the title (top) and of the button row (bottom) beside the content.
    Thickness chrome() const override;
    Size minimum() const override { return {320, 0}; }
    static constexpr double kTitleHeight = 36, kButtonRowHeight = 56;

protected:
    bool set_property(std::string_view name, std::string_view value) override;
    bool has_event(std::string_view name) const override;

private:
    friend class Window;
    void close(ContentDialogResult result);
    IInspectable title_;
    bool open_ = false;
    std::shared_ptr<winrt::impl::async_source<ContentDialogResult>> pending_;
};

class VisibilityChangedEventArgs {
public:
    bool Visible() const noexcept { return visible; }
    bool visible = false;
};

class Window : public std::enable_shared_from_this<Window> {
public:
    // The window of the UI thread (made on first use).
    static std::shared_ptr<Window> Current();

    std::shared_ptr<UIElement> Content() const { return content_; }
    void Content(std::shared_ptr<UIElement> content);
    void Activate();
    bool Visible() const;
    winrt::Windows::UI::Core::CoreDispatcher Dispatcher() const { return dispatcher_; }
    event_token VisibilityChanged(std::function<void(IInspectable const&, VisibilityChangedEventArgs const&)> h);
    void VisibilityChanged(event_token t);

    Size size() const noexcept { return size_; }
    void resize(Size size);
    Rect Bounds() const { return {0, 0, size_.Width, size_.Height}; }

    // Runs a layout pass now (see the top of this file).
    void UpdateLayout();
    void invalidate();
    void element_left(std::shared_ptr<FrameworkElement> element);
    void element_entered(std::shared_ptr<FrameworkElement> element);

    // The open content dialog, or null; the queue behind it.
    std::shared_ptr<ContentDialog> open_dialog() const;
    void show_dialog(std::shared_ptr<ContentDialog> dialog);
    void dialog_closed(ContentDialog* dialog);
    void remove_queued(ContentDialog* dialog);

    explicit Window(winrt::Windows::UI::Core::CoreDispatcher dispatcher);
    ~Window();

private:
    winrt::Windows::UI::Core::CoreDispatcher dispatcher_;
    std::shared_ptr<UIElement> content_;
    Size size_{850, 678};
    bool scheduled_ = false, in_layout_ = false, dirty_ = false;
    std::vector<std::weak_ptr<FrameworkElement>> left_, entered_;
    std::vector<std::shared_ptr<ContentDialog>> dialogs_;
    winrt::event<IInspectable const&, VisibilityChangedEventArgs const&> visibility_changed_;
    event_token core_token_{};
};

// Lays a tree out at a size without a window (the markup viewer): measure, arrange, and the
// visual-tree walks below.
void layout(UIElement& root, Size size);

class VisualTreeHelper {
public:
    // The elements at a window point, topmost first (visible, hit-testable, not clipped away).
    static std::vector<std::shared_ptr<UIElement>> FindElementsInHostCoordinates(Point point, std::shared_ptr<UIElement> const& subtree);
};

// The user's hand: pointer and control input as a person gives it. A collapsed or disabled
// element takes none (false).
namespace user {
bool enter(std::shared_ptr<UIElement> const& element);
bool leave(std::shared_ptr<UIElement> const& element);
bool press(std::shared_ptr<UIElement> const& element);
bool release(std::shared_ptr<UIElement> const& element);
// enter, press, release (a button clicks on release).
bool click(std::shared_ptr<UIElement> const& element);
// Opens the drop-down, picks the item, closes it.
bool select(std::shared_ptr<ComboBox> const& combo, std::int32_t index);
// Presses the thumb, drags it to the value, releases it.
bool drag(std::shared_ptr<Slider> const& slider, double value);
}  // namespace user

// The element of that name in the window's tree, inside frames and the open dialog (the
// dialog first); null when none.
std::shared_ptr<FrameworkElement> find_by_name(Window const& window, std::string_view name);
std::shared_ptr<FrameworkElement> find_in_tree(std::shared_ptr<UIElement> const& root, std::string_view name);

}  // namespace soundry::xaml
