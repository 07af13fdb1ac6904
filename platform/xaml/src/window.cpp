// The window and its layout passes, frames and pages, content dialogs, the user's input.
#include <algorithm>

#include "util.h"
#include "winrt/async.h"

namespace soundry::xaml {

namespace app_commands {
// Keeps the current window, lays out its content and open dialog, and raises the events that
// follow from layout. Changes call invalidate, which queues one low-priority UpdateLayout on the
// dispatcher; that repeats layout and the Unloaded, SizeChanged and Loaded events until a pass is
// quiet or its limit is reached. Frames take a page from their cache or from the registry's
// factory and make it their content. Dialogs wait in the window's queue with the front one open,
// and closing one completes the operation ShowAsync returned. The functions in user act on
// elements as a pointer would, after checking that the element takes input.
void register_once();
}

using winrt::Windows::UI::Core::CoreDispatcher;
using winrt::Windows::UI::Core::CoreDispatcherPriority;
using winrt::Windows::UI::Core::CoreWindow;

// ---- Pointer arguments -------------------------------------------------------------------
PointerPoint PointerRoutedEventArgs::GetCurrentPoint(std::shared_ptr<UIElement> const& relative_to) const {
    PointerPoint p;
    p.position_ = window_position;
    if (relative_to) {
        const auto& pl = relative_to->placement();
        // Undoes the element's placement, offset first and then scale: a pointer at 150 over an
        // element placed at 50 with scale 2 is at 50 in the element's own units. Without an
        // element the point stays in window coordinates.
        p.position_ = {(window_position.X - pl.x) / pl.scale, (window_position.Y - pl.y) / pl.scale};
    }
    p.properties_.left_ = left_pressed;
    p.device_ = pointer_.device_;
    return p;
}
PointerPoint PointerRoutedEventArgs::GetCurrentPoint(IInspectable const& relative_to) const {
    return GetCurrentPoint(try_as<UIElement>(relative_to));
}

// ---- Window ------------------------------------------------------------------------------
namespace {
// One slot for the process, made at first use. Window::Current decides whether the window in it
// still fits.
std::shared_ptr<Window>& current_window() {
    static std::shared_ptr<Window> window;
    return window;
}
}  // namespace

Window::Window(CoreDispatcher dispatcher) : dispatcher_(std::move(dispatcher)) {}
Window::~Window() = default;

std::shared_ptr<Window> Window::Current() {
    const auto core = CoreWindow::GetForCurrentThread();
    const CoreDispatcher dispatcher = core ? core.Dispatcher() : CoreDispatcher(nullptr);
    auto& window = current_window();
    // A window belongs to one dispatcher. When the calling thread's dispatcher is another one, a
    // new empty window takes the slot, so layouts aren't queued on the former dispatcher. Without
    // a core window the dispatcher is null, and the window lays out only when UpdateLayout is
    // called directly.
    if (!window || !(window->dispatcher_ == dispatcher)) {
        window = std::make_shared<Window>(dispatcher);
        if (dispatcher) app_commands::register_once();
    }
    return window;
}

void Window::Content(std::shared_ptr<UIElement> content) {
    if (content == content_) return;
    // Checked before anything changes, so a refused element leaves the present content in place
    // and live. Null is allowed and empties the window.
    if (content && content->parent()) throw winrt::hresult_invalid_argument(u"Element is already the child of another element.");
    // The old tree stops being live before the new one starts, so the two are never live in this
    // window at once.
    if (content_) content_->set_live(false);
    content_ = std::move(content);
    if (content_) content_->set_live(true);
    invalidate();
}

void Window::Activate() {
    if (auto core = CoreWindow::GetForCurrentThread()) core.Activate();
    invalidate();
}

bool Window::Visible() const {
    auto core = CoreWindow::GetForCurrentThread();
    // Without a core window there is nothing that could hide the window, so it counts as visible.
    return core ? core.Visible() : true;
}

event_token Window::VisibilityChanged(std::function<void(IInspectable const&, VisibilityChangedEventArgs const&)> h) {
    // The core event is hooked once, when the first handler is added, and then serves all
    // handlers. If there is no core window yet, the handler is still kept and the next
    // registration tries again.
    if (!core_token_)
        if (auto core = CoreWindow::GetForCurrentThread()) {
            // A weak pointer, so that the handler held by the core window doesn't keep this window
            // alive.
            std::weak_ptr<Window> weak = weak_from_this();
            core_token_ = core.VisibilityChanged([weak](auto const&, auto const& e) {
                if (auto self = weak.lock()) self->visibility_changed_(nullptr, VisibilityChangedEventArgs{e.Visible()});
            });
        }
    return visibility_changed_.add(std::move(h));
}
void Window::VisibilityChanged(event_token t) { visibility_changed_.remove(t); }

void Window::resize(Size size) {
    // Written as a negated "greater than" so that NaN is refused along with zero and negative
    // sizes.
    if (!(size.Width > 0 && size.Height > 0)) throw winrt::hresult_invalid_argument(u"A window size must be positive.");
    size_ = size;
    invalidate();
}

void Window::invalidate() {
    if (in_layout_) {
        // A change made while layout runs is only noted; the loop in UpdateLayout sees the flag
        // and makes another pass, so no new run is queued.
        dirty_ = true;
        return;
    }
    // One queued run covers any number of changes made before it starts.
    if (scheduled_ || !dispatcher_) return;
    scheduled_ = true;
    std::weak_ptr<Window> weak = weak_from_this();
    try {
        // If UpdateLayout was called directly in the meantime, it has cleared scheduled_, and the
        // queued run then does nothing.
        dispatcher_.RunAsync(CoreDispatcherPriority::Low, [weak] {
            if (auto self = weak.lock(); self && self->scheduled_) self->UpdateLayout();
        });
    } catch (winrt::hresult_error const&) {
        // Nothing was queued, so the flag must go back; left set, it would make later calls return
        // early without scheduling a layout.
        scheduled_ = false;
    }
}

// Both lists hold weak pointers until the next UpdateLayout, so an element destroyed before then
// gets no event.
void Window::element_left(std::shared_ptr<FrameworkElement> element) { left_.push_back(element); }
void Window::element_entered(std::shared_ptr<FrameworkElement> element) { entered_.push_back(element); }

namespace {

// Gathers the changes instead of raising events on the way, because a handler may change the
// children this walk is iterating over. A collapsed element is skipped with all below it and keeps
// its last reported size.
void collect_sizes(UIElement& e, std::vector<std::pair<std::shared_ptr<FrameworkElement>, Size>>& changes) {
    if (e.Visibility() == Visibility::Collapsed) return;
    if (auto* fe = dynamic_cast<FrameworkElement*>(&e)) {
        const Size now = fe->RenderSize();
        if (!(now == fe->last_reported_size)) {
            // A negative width means that no size has been reported since the element was last
            // unloaded; handlers then get 0 x 0 as the previous size. As -1 equals no real size,
            // even an element of size 0 x 0 is reported.
            const Size before = fe->last_reported_size.Width < 0 ? Size{} : fe->last_reported_size;
            fe->last_reported_size = now;
            // The shared pointer keeps the element alive until its handler has run, even if an
            // earlier handler removes it from the tree.
            changes.emplace_back(std::static_pointer_cast<FrameworkElement>(fe->shared_from_this()), before);
        }
    }
    for (auto const& c : e.children()) collect_sizes(*c, changes);
}

// Centres a dialog in the window at its wished size (at most the window less a margin).
void layout_dialog(ContentDialog& dialog, Size window) {
    // Leaves at least 24 on each side: a window 1000 wide gives 952 of room, and a dialog that
    // wants 400 lands at x = 300. Windows under 48 are held at zero room, not a negative one.
    const Size room{std::max(0.0, window.Width - 48), std::max(0.0, window.Height - 48)};
    dialog.measure(room);
    const Size d = dialog.DesiredSize();
    dialog.arrange({(window.Width - d.Width) / 2, (window.Height - d.Height) / 2, d.Width, d.Height}, {});
}

}  // namespace

void Window::UpdateLayout() {
    scheduled_ = false;
    // A handler that calls UpdateLayout comes back here at once. The pass that raised its event is
    // followed by another, which picks up its changes.
    if (in_layout_) return;
    in_layout_ = true;
    // Clears the flag also when a handler throws. If it stayed set, invalidate would only mark the
    // window dirty and no layout would run again.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{in_layout_};
    // Handlers may change the tree again: lay it out until it holds still (a bounded number
    // of times, so that a handler that always changes something cannot hang the thread).
    for (int pass = 0; pass < 10; ++pass) {
        // Cleared before layout, so that a change made during layout or in a handler counts
        // towards another pass.
        dirty_ = false;
        if (content_) layout(*content_, size_);
        auto dialog = open_dialog();
        if (dialog) layout_dialog(*dialog, size_);
        bool raised = false;

        // Takes the whole list away first: elements that leave while handlers run go into a fresh
        // list for the next pass and don't disturb this loop. One that is back in the live tree by
        // now gets no Unloaded.
        for (auto const& weak : std::exchange(left_, {}))
            if (auto e = weak.lock(); e && !e->in_live_tree()) {
                // Forgets the size, so that the element reports it again after a return, even when
                // it is unchanged.
                e->last_reported_size = {-1, -1};
                RoutedEventArgs args;
                args.set_source(e->as_inspectable());
                e->unloaded_event(e->as_inspectable(), args);
                raised = true;
            }
        // Sizes of content and dialog are all collected before the first handler runs, so every
        // handler in this round follows the same layout.
        std::vector<std::pair<std::shared_ptr<FrameworkElement>, Size>> sizes;
        if (content_) collect_sizes(*content_, sizes);
        if (dialog) collect_sizes(*dialog, sizes);
        for (auto const& [e, before] : sizes) {
            SizeChangedEventArgs args(before, e->RenderSize());
            args.set_source(e->as_inspectable());
            e->size_changed_event(e->as_inspectable(), args);
            raised = true;
        }
        // Loaded comes after SizeChanged, so its handlers find the element laid out. Elements that
        // entered and left again before this point are skipped.
        for (auto const& weak : std::exchange(entered_, {}))
            if (auto e = weak.lock(); e && e->in_live_tree()) {
                RoutedEventArgs args;
                args.set_source(e->as_inspectable());
                e->loaded_event(e->as_inspectable(), args);
                raised = true;
            }
        // Any event costs one more pass, as its handler may have changed something. A first layout
        // usually takes two: one that raises SizeChanged and Loaded, and one that finds nothing
        // new.
        if (!raised && !dirty_) break;
    }
}

// Null also when the front dialog isn't marked open, as during the steps in which it is being
// closed.
std::shared_ptr<ContentDialog> Window::open_dialog() const {
    return !dialogs_.empty() && dialogs_.front()->open_ ? dialogs_.front() : nullptr;
}

void Window::show_dialog(std::shared_ptr<ContentDialog> dialog) {
    dialogs_.push_back(dialog);
    // Only a dialog that finds the queue empty opens now; others wait until dialog_closed reaches
    // them.
    if (dialogs_.size() == 1) {
        dialog->open_ = true;
        dialog->set_live(true);
        invalidate();
        dialog->opened_event(dialog->as_inspectable(), nullptr);
    }
}

void Window::dialog_closed(ContentDialog* dialog) {
    std::erase_if(dialogs_, [&](auto const& d) { return d.get() == dialog; });
    invalidate();
    // The test of open_ keeps a front dialog that is already showing from being opened a second
    // time.
    if (!dialogs_.empty() && !dialogs_.front()->open_) {
        // A copy of the pointer, because an Opened handler may close the dialog and so remove it
        // from the queue while it is still in use here.
        auto next = dialogs_.front();
        next->open_ = true;
        next->set_live(true);
        next->opened_event(next->as_inspectable(), nullptr);
    }
}

// For a dialog that was never shown: nothing on screen changes, so no layout is asked for and no
// other dialog is opened.
void Window::remove_queued(ContentDialog* dialog) {
    std::erase_if(dialogs_, [&](auto const& d) { return d.get() == dialog; });
}

// ---- Pages and frames --------------------------------------------------------------------
namespace {
// Made at the first call, so Register also works from the initialisers of static objects, whatever
// their order.
std::map<hstring, PageRegistry::Factory>& registry() {
    static std::map<hstring, PageRegistry::Factory> pages;
    return pages;
}
}  // namespace

// A second registration under the same name replaces the first.
void PageRegistry::Register(hstring full_name, Factory factory) { registry()[std::move(full_name)] = std::move(factory); }
// An unknown name gives an empty factory, which Navigate turns into a NavigationFailed event.
PageRegistry::Factory PageRegistry::find(hstring const& full_name) {
    auto it = registry().find(full_name);
    return it == registry().end() ? nullptr : it->second;
}

bool Page::set_property(std::string_view name, std::string_view value) {
    if (name == "NavigationCacheMode")
        cache_mode_ = detail::parse_enum<xaml::NavigationCacheMode>(value, {{"Disabled", NavigationCacheMode::Disabled},
                                                 {"Required", NavigationCacheMode::Required},
                                                 {"Enabled", NavigationCacheMode::Enabled}});
    else return UserControl::set_property(name, value);
    return true;
}

bool Frame::has_event(std::string_view name) const {
    return name == "Navigated" || name == "NavigationFailed" || name == "Navigating" || ContentControl::has_event(name);
}

bool Frame::Navigate(TypeName const& page_type, IInspectable const& parameter) {
    // The failures below are reported through the event and a return of false, before the old page
    // is told anything; it stays as the content.
    auto fail = [&](winrt::hresult_error error) {
        NavigationFailedEventArgs args;
        args.page_type = page_type.Name;
        args.error = std::move(error);
        navigation_failed_event(as_inspectable(), args);
        return false;
    };
    std::shared_ptr<Page> page;
    if (auto it = cache_.find(page_type.Name); it != cache_.end()) page = it->second;
    if (!page) {
        auto factory = PageRegistry::find(page_type.Name);
        if (!factory)
            return fail(winrt::hresult_error(E_FAIL, u"The page type " + page_type.Name + u" is not registered."));
        try {
            page = factory();
        } catch (...) {
            // An exception from the page's construction ends here as NavigationFailed and doesn't
            // leave Navigate.
            return fail(winrt::to_hresult_error(std::current_exception()));
        }
        if (!page) return fail(winrt::hresult_error(E_FAIL, u"The page type " + page_type.Name + u" made no page."));
        // The mode is read after the page is made, so its constructor can set it. Required and
        // Enabled are treated alike: the frame keeps the page and shows the same object next time.
        if (page->NavigationCacheMode() != NavigationCacheMode::Disabled) cache_[page_type.Name] = page;
    }
    NavigationEventArgs args;
    args.parameter = parameter;
    args.page_type = page_type.Name;
    args.content = page->as_inspectable();
    auto old = try_as<Page>(Content());
    // The old page gets the arguments of the new navigation, so it can see where it leads. When a
    // cached page is navigated to while it is showing, it gets both calls.
    if (old) old->OnNavigatedFrom(args);
    // Set before the page becomes content and before OnNavigatedTo, so that the page can already
    // reach its frame there.
    page->frame_ = std::static_pointer_cast<Frame>(shared_from_this());
    Content(std::static_pointer_cast<UIElement>(page));
    current_type_ = page_type.Name;
    page->OnNavigatedTo(args);
    navigated_event(as_inspectable(), args);
    return true;
}

// ---- ContentDialog -----------------------------------------------------------------------
ContentDialog::ContentDialog() {
    padding_ = {24, 18, 24, 24};
    border_thickness_ = {1, 1, 1, 1};
    background_ = {255, 255, 255, 255};
    background_set_ = true;
}

Thickness ContentDialog::chrome() const {
    const bool buttons = !PrimaryButtonText.empty() || !SecondaryButtonText.empty() || !CloseButtonText.empty();
    // The 1 on each side is the border width the constructor sets. With the default padding, a
    // title and a button, this gives 25 at left and right, 19 + kTitleHeight at the top and 25 +
    // kButtonRowHeight at the bottom.
    return {padding_.Left + 1, padding_.Top + 1 + (title_ ? kTitleHeight : 0), padding_.Right + 1,
            padding_.Bottom + 1 + (buttons ? kButtonRowHeight : 0)};
}

// No title gives an empty string, a boxed string is used as it is, and other objects are written
// through ToString.
std::string ContentDialog::title_text() const {
    if (!title_) return {};
    if (auto* s = winrt::try_unbox<hstring>(title_)) return winrt::to_string(*s);
    return winrt::to_string(title_.ToString());
}

bool ContentDialog::set_property(std::string_view name, std::string_view value) {
    if (name == "Title") title_ = winrt::box_value(winrt::to_hstring(value));
    else if (name == "PrimaryButtonText") PrimaryButtonText = winrt::to_hstring(value);
    else if (name == "SecondaryButtonText") SecondaryButtonText = winrt::to_hstring(value);
    else if (name == "CloseButtonText") CloseButtonText = winrt::to_hstring(value);
    else if (name == "DefaultButton" || name == "FullSizeDesired" || name == "IsPrimaryButtonEnabled" ||
             name == "IsSecondaryButtonEnabled") {
    } else return ContentControl::set_property(name, value);
    return true;
}
bool ContentDialog::has_event(std::string_view name) const {
    return name == "Opened" || name == "Closed" || name == "Closing" || name == "PrimaryButtonClick" ||
           name == "SecondaryButtonClick" || name == "CloseButtonClick" || ContentControl::has_event(name);
}

winrt::Windows::Foundation::IAsyncOperation<ContentDialogResult> ContentDialog::ShowAsync() {
    // An unfinished operation means this dialog is showing or waiting in the queue. Another dialog
    // isn't refused here; it joins the queue.
    if (pending_ && !pending_->done())
        throw winrt::hresult_invalid_operation(u"Only a single ContentDialog can be open at any time.");
    pending_ = std::make_shared<winrt::impl::async_source<ContentDialogResult>>();
    // Taken before the dialog is shown, because showing may raise Opened at once, and a handler
    // that hides the dialog there completes the operation before this method returns.
    auto operation = pending_->operation();
    Window::Current()->show_dialog(std::static_pointer_cast<ContentDialog>(shared_from_this()));
    return operation;
}

void ContentDialog::close(ContentDialogResult result) {
    // Makes a repeated close do nothing; the first result stands.
    if (!pending_ || pending_->done()) return;
    // The window's queue may hold the last reference to the dialog; this one keeps it alive to the
    // end of the method.
    auto self = std::static_pointer_cast<ContentDialog>(shared_from_this());
    auto pending = pending_;
    auto window = Window::Current();
    if (open_) {
        open_ = false;
        set_live(false);
        // Opens the next waiting dialog, if there is one, so that dialog's Opened comes before
        // this one's Closed.
        window->dialog_closed(this);
        closed_event(as_inspectable(), nullptr);
    } else {
        // A dialog still waiting leaves the queue without an Opened or Closed event, yet its
        // operation completes like the others.
        window->remove_queued(this);
    }
    // Completed last, so that whoever waits for the result finds the dialog out of the queue and
    // its Closed handlers done.
    pending->complete(result);
}

void ContentDialog::Hide() { close(ContentDialogResult::None); }

void ContentDialog::user_button(ContentDialogResult which) {
    if (!open_) return;
    if (which == ContentDialogResult::Primary) primary_click_event(as_inspectable(), nullptr);
    else if (which == ContentDialogResult::Secondary) secondary_click_event(as_inspectable(), nullptr);
    else close_click_event(as_inspectable(), nullptr);
    // If the click handler has already called Hide, this call finds the operation done and
    // returns, and the result stays None and not the button's.
    close(which);
}

// ---- The user's hand ---------------------------------------------------------------------
namespace user {
namespace {

bool takes_input(UIElement const& e) {
    // An element under a collapsed ancestor can't be seen, so the whole chain of parents is
    // checked, not just the element.
    for (const UIElement* p = &e; p; p = p->parent())
        if (p->Visibility() == Visibility::Collapsed) return false;
    return e.effectively_enabled();
}

bool raise(std::shared_ptr<UIElement> const& e, RoutedEvent event, bool left) {
    if (!e || !takes_input(*e)) return false;
    PointerRoutedEventArgs args;
    const Rect box = e->window_box();
    // The pointer is put in the middle of the element: a box at 10, 20 of size 100 x 40 gives 60,
    // 40.
    args.window_position = {box.X + box.Width / 2, box.Y + box.Height / 2};
    args.left_pressed = left;
    e->raise_pointer(event, args);
    return true;
}

}  // namespace

bool enter(std::shared_ptr<UIElement> const& e) { return raise(e, RoutedEvent::PointerEntered, false); }
bool leave(std::shared_ptr<UIElement> const& e) { return raise(e, RoutedEvent::PointerExited, false); }
bool press(std::shared_ptr<UIElement> const& e) { return raise(e, RoutedEvent::PointerPressed, true); }
bool release(std::shared_ptr<UIElement> const& e) { return raise(e, RoutedEvent::PointerReleased, false); }
// Each step checks again whether the element takes input, so a handler that disables it on
// entering stops the press and the release; the result is still true. No exit is raised, as the
// pointer stays over the element.
bool click(std::shared_ptr<UIElement> const& e) {
    if (!e || !takes_input(*e)) return false;
    enter(e);
    press(e);
    release(e);
    return true;
}

bool select(std::shared_ptr<ComboBox> const& combo, std::int32_t index) {
    if (!combo || !takes_input(*combo)) return false;
    // Checked before the list opens, so a bad index has no effect at all. -1 is allowed and stands
    // for no selection.
    if (index < -1 || index >= static_cast<std::int32_t>(combo->current_items().size())) return false;
    // Opens and closes the list around the choice, so that handlers see the same order of changes
    // as with a real user.
    combo->IsDropDownOpen(true);
    combo->SelectedIndex(index);
    combo->IsDropDownOpen(false);
    return true;
}

bool drag(std::shared_ptr<Slider> const& slider, double value) {
    if (!slider || !takes_input(*slider)) return false;
    enter(slider);
    press(slider);
    // Comes between press and release, so the slider's handlers see the value change while the
    // button is held.
    slider->user_drag(value);
    release(slider);
    return true;
}

}  // namespace user

std::shared_ptr<FrameworkElement> find_by_name(Window const& window, std::string_view name) {
    // The open dialog is searched first, so a name used in both the dialog and the page finds the
    // dialog's element. Dialogs still waiting in the queue aren't searched.
    if (auto d = window.open_dialog())
        if (auto found = find_in_tree(d, name)) return found;
    return find_in_tree(window.Content(), name);
}

}  // namespace soundry::xaml
