// Storyboards on the platform clock, visual states and their setters.
#include <algorithm>

#include "util.h"
#include "win32/clock.h"
#include "winrt/timing.h"

namespace soundry::xaml {

using winrt::Windows::Foundation::TimeSpan;

namespace {

// Runs storyboards and visual states over elements found by name. Begin resolves each child
// timeline to an object and a property and records the base value; a timer then calls tick, which
// turns monotonic time into an offset for apply_at, and Stop writes the bases back. state_ steers
// this: targets are resolved only from Stopped, and tick works only while Active. Switching a
// visual state undoes the previous setters, applies the new ones and then begins the new
// storyboard. Names resolve through scope, which has to hold a live element by then.
constexpr auto kFrame = std::chrono::microseconds(16'667);

// "(UIElement.RenderTransform).(TranslateTransform.X)" -> the transform and "X";
// "(Canvas.Left)" -> the element and "Canvas.Left"; "Opacity" -> the element and "Opacity".
std::pair<std::shared_ptr<DependencyObject>, std::string> resolve_path(std::shared_ptr<DependencyObject> object,
                                                                       std::string_view path) {
    // Split at the dots between parenthesised segments.
    std::vector<std::string> segments;
    std::string piece;
    // Only dots at depth 0 split, since a dot inside parentheses belongs to an owner-qualified
    // name. A bare "Canvas.Left" would therefore become two segments and throw in the loop below.
    int depth = 0;
    for (char c : path) {
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == '.' && depth == 0) {
            segments.push_back(piece);
            piece.clear();
        } else if (c != ' ') piece += c;
    }
    segments.push_back(piece);
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto element = std::dynamic_pointer_cast<UIElement>(object);
        if (!element || segments[i].find("RenderTransform") == std::string::npos || !element->RenderTransform())
            throw winrt::hresult_invalid_argument(winrt::to_hstring("Cannot resolve TargetProperty " + std::string(path)));
        object = element->RenderTransform();
    }
    std::string last = segments.back();
    if (const auto dot = last.find('.'); dot != std::string::npos) {
        const std::string owner = last.substr(0, dot);
        if (owner != "Canvas" && owner != "Grid") last = last.substr(dot + 1);
    }
    return {object, last};
}

// Null covers both an expired scope and an unknown name, and the callers turn it into an
// exception. The root's own name is tried before its name scope.
std::shared_ptr<DependencyObject> find_target(std::weak_ptr<FrameworkElement> const& scope, hstring const& name) {
    auto root = scope.lock();
    if (!root) return nullptr;
    const auto utf8 = winrt::to_string(name);
    if (root->markup_name == utf8) return root;
    if (root->name_scope)
        if (auto it = root->name_scope->find(utf8); it != root->name_scope->end()) return it->second.lock();
    return nullptr;
}

}  // namespace

// ---- Timelines ---------------------------------------------------------------------------
bool Timeline::set_property(std::string_view name, std::string_view value) {
    if (name == "Storyboard.TargetName") TargetName = winrt::to_hstring(value);
    else if (name == "Storyboard.TargetProperty") TargetProperty = std::string(value);
    else if (name == "BeginTime") BeginTime = parse_time(value);
    else if (name == "Duration") {
        // Forever sets the same flag as RepeatBehavior does and leaves Duration alone, while
        // Automatic clears Duration so that natural_duration works it out.
        if (value == "Forever") forever = true;
        else if (value == "Automatic") Duration.reset();
        else Duration = parse_time(value);
    } else if (name == "FillBehavior")
        FillBehavior = detail::parse_enum<xaml::FillBehavior>(value, {{"HoldEnd", FillBehavior::HoldEnd}, {"Stop", FillBehavior::Stop}});
    else if (name == "RepeatBehavior") {
        if (value == "Forever") forever = true;
        else if (value != "1x") throw PropertyValueError("RepeatBehavior is Forever or 1x here");
    } else if (name == "AutoReverse") {
        if (parse_bool(value)) throw PropertyValueError("AutoReverse is not supported");
    } else if (name == "EnableDependentAnimation" || name == "SpeedRatio") {
    } else return false;
    return true;
}

bool DoubleAnimation::set_property(std::string_view name, std::string_view value) {
    auto number = [&] {
        const double v = parse_double(value);
        if (std::isnan(v)) throw PropertyValueError("\"" + std::string(value) + "\" is no number");
        return v;
    };
    if (name == "From") From = number();
    else if (name == "To") To = number();
    else if (name == "By") By = number();
    else return Timeline::set_property(name, value);
    return true;
}
// Unset means one second. An explicit zero is kept, and apply_at then shows the end value at once.
TimeSpan DoubleAnimation::natural_duration() const { return Duration.value_or(std::chrono::seconds(1)); }

bool DiscreteObjectKeyFrame::set_property(std::string_view name, std::string_view value) {
    if (name == "KeyTime") KeyTime = parse_time(value);
    else if (name == "Value") Value = std::string(value);
    else return false;
    return true;
}

// An explicit Duration wins even when key frames lie beyond it. Otherwise the latest KeyTime
// counts in whatever order the frames stand: 0, 500 and 200 ms give 500 ms, and no frames give
// zero.
TimeSpan ObjectAnimationUsingKeyFrames::natural_duration() const {
    if (Duration) return *Duration;
    TimeSpan end{};
    for (auto const& k : KeyFrames) end = std::max(end, k->KeyTime);
    return end;
}
bool ObjectAnimationUsingKeyFrames::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    auto frame = std::dynamic_pointer_cast<DiscreteObjectKeyFrame>(child);
    if (!frame || !(property.empty() || property == "KeyFrames")) return false;
    KeyFrames.push_back(std::move(frame));
    return true;
}

// ---- Storyboard --------------------------------------------------------------------------
struct Storyboard::Target {
    // Weak, so a storyboard does not keep its elements alive; apply_at and Stop skip the ones that
    // are gone.
    std::weak_ptr<DependencyObject> object;
    std::string property;
    std::shared_ptr<Timeline> timeline;
    // A DoubleAnimation fills the number and other timelines fill the text, which tells Stop how
    // to write the value back.
    std::optional<double> base_number;
    std::optional<std::string> base_text;
};

struct StoryboardClock {
    winrt::Windows::UI::Xaml::DispatcherTimer timer;
    event_token token{};
};

Storyboard::Storyboard() = default;
Storyboard::~Storyboard() {
    // clock_ stays null until a Begin needs the timer. Passing the token to Tick removes the
    // handler that Begin registered.
    if (clock_) {
        clock_->timer.Stop();
        clock_->timer.Tick(clock_->token);
    }
}

bool Storyboard::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    auto timeline = std::dynamic_pointer_cast<Timeline>(child);
    if (!timeline || !(property.empty() || property == "Children")) return false;
    children_.push_back(std::move(timeline));
    return true;
}

// The child that ends last decides, BeginTime included: 300 ms at 0 and 200 ms at 250 ms give 450
// ms. An explicit Duration replaces this and can cut children short.
TimeSpan Storyboard::natural_duration() const {
    if (Duration) return *Duration;
    TimeSpan end{};
    for (auto const& c : children_) end = std::max(end, c->BeginTime + c->natural_duration());
    return end;
}

void Storyboard::apply_at(TimeSpan t) {
    for (auto& target : targets_) {
        auto object = target.object.lock();
        if (!object) continue;
        auto const& timeline = *target.timeline;
        const TimeSpan local = t - timeline.BeginTime;
        // Before its BeginTime a child writes nothing. In a repeating storyboard the property then
        // keeps the value left by the previous round.
        if (local < TimeSpan::zero()) continue;
        if (auto* d = dynamic_cast<DoubleAnimation const*>(&timeline)) {
            const double duration = static_cast<double>(d->natural_duration().count());
            // Clamping holds a child at its end value while longer siblings run, and a zero
            // duration counts as finished instead of dividing by zero. With BeginTime 200 ms,
            // duration 400 ms, From 0 and To 80, t = 300 ms gives progress 0.25 and the value 20.
            const double progress = duration > 0 ? std::clamp(static_cast<double>(local.count()) / duration, 0.0, 1.0) : 1.0;
            const double base = target.base_number.value_or(0);
            const double from = d->From.value_or(base);
            // To takes precedence over By. With neither, the animation runs from From to the base
            // value.
            const double to = d->To ? *d->To : d->By ? from + *d->By : base;
            object->set_number(target.property, from + (to - from) * progress);
        } else if (auto* o = dynamic_cast<ObjectAnimationUsingKeyFrames const*>(&timeline)) {
            std::shared_ptr<DiscreteObjectKeyFrame> frame;
            // Picks the latest frame already reached, so the list needs no sorting; on equal times
            // >= lets the later entry win. Before the first KeyTime nothing is written.
            for (auto const& k : o->KeyFrames)
                if (k->KeyTime <= local && (!frame || k->KeyTime >= frame->KeyTime)) frame = k;
            if (frame) object->SetValue(target.property, frame->Value);
        }
    }
}

void Storyboard::Begin() {
    // A restart from Active or Filling keeps the resolved targets. Reading the bases again there
    // would record animated values as the ones Stop has to restore.
    if (state_ == ClockState::Stopped) {
        targets_.clear();
        // All bases are read before apply_at writes, so two children on one property save the same
        // original. A throw in this loop leaves state_ at Stopped, and the next Begin starts with
        // an empty list.
        for (auto const& child : children_) {
            const hstring name = child->TargetName.empty() ? TargetName : child->TargetName;
            const std::string property = child->TargetProperty.empty() ? TargetProperty : child->TargetProperty;
            auto object = find_target(scope, name);
            if (!object)
                throw winrt::hresult_invalid_argument(u"Cannot resolve TargetName " + name + u".");
            auto [target, prop] = resolve_path(object, property);
            Target t{target, prop, child, std::nullopt, std::nullopt};
            if (dynamic_cast<DoubleAnimation*>(child.get())) {
                t.base_number = target->get_number(prop);
                if (!t.base_number)
                    throw winrt::hresult_invalid_argument(winrt::to_hstring("Cannot animate " + property + " as a number."));
                // A NaN base would spread through the interpolation wherever From or To falls back
                // to it.
                if (std::isnan(*t.base_number)) t.base_number = 0;
            } else {
                t.base_text = target->GetValue(prop);
            }
            targets_.push_back(std::move(t));
        }
    }
    started_ns_ = win32::clock::monotonic().count();
    state_ = ClockState::Active;
    apply_at(TimeSpan::zero());
    const TimeSpan total = natural_duration();
    const auto core = winrt::Windows::UI::Core::CoreWindow::GetForCurrentThread();
    // With nothing to time, or no core window on this thread, the end values are applied at once
    // and no timer is started.
    if (total <= TimeSpan::zero() || !core) {
        apply_at(total);
        state_ = FillBehavior == FillBehavior::Stop ? ClockState::Stopped : ClockState::Filling;
        if (core) {
            // The event is queued so that handlers run after Begin has returned. If the storyboard
            // is destroyed in the meantime, the event is dropped.
            std::weak_ptr<DependencyObject> weak = weak_from_this();
            core.Dispatcher().RunAsync(winrt::Windows::UI::Core::CoreDispatcherPriority::Normal, [weak] {
                if (auto self = std::static_pointer_cast<Storyboard>(weak.lock())) self->completed_event(self->as_inspectable(), nullptr);
            });
        }
        return;
    }
    if (!clock_) {
        clock_ = std::make_shared<StoryboardClock>();
        // The storyboard owns the clock, so a strong pointer in the handler would form a cycle and
        // the destructor would not run. Locking it keeps the storyboard alive for the length of
        // one tick, even if a completion handler lets go of it.
        std::weak_ptr<DependencyObject> weak = weak_from_this();
        clock_->token = clock_->timer.Tick([weak](auto const&, auto const&) {
            if (auto self = std::static_pointer_cast<Storyboard>(weak.lock())) self->tick();
        });
    }
    // A storyboard shorter than a frame waits only its own length: with a total of 10 ms the first
    // tick is due after 10 ms, not 16.667 ms.
    clock_->timer.Interval(std::min<TimeSpan>(std::chrono::duration_cast<TimeSpan>(kFrame), total));
    clock_->timer.Start();
}

void Storyboard::tick() {
    if (state_ != ClockState::Active) return;
    const TimeSpan elapsed = std::chrono::duration_cast<TimeSpan>(
        std::chrono::nanoseconds(win32::clock::monotonic().count() - started_ns_));
    const TimeSpan total = natural_duration();
    // Repeating wraps the time and does not reach completed_event: at 1000 ms with a total of 400
    // ms, apply_at gets 200 ms. The zero check protects the modulo.
    if (forever) {
        apply_at(total > TimeSpan::zero() ? elapsed % total : TimeSpan::zero());
        return;
    }
    if (elapsed < total) {
        apply_at(elapsed);
        clock_->timer.Interval(std::min<TimeSpan>(std::chrono::duration_cast<TimeSpan>(kFrame), total - elapsed));
        return;
    }
    clock_->timer.Stop();
    // elapsed may already lie past the end, so total is passed to land on the exact final values.
    apply_at(total);
    // The state is settled before the event goes out, so a handler can call Begin again without
    // this method overwriting state_ afterwards.
    if (FillBehavior == FillBehavior::Stop) Stop();
    else state_ = ClockState::Filling;
    completed_event(as_inspectable(), nullptr);
}

void Storyboard::Stop() {
    if (clock_) clock_->timer.Stop();
    // Filling passes this check, so stopping a finished storyboard also restores the bases. Stop
    // itself raises no completed_event.
    if (state_ == ClockState::Stopped) return;
    for (auto const& t : targets_) {
        auto object = t.object.lock();
        if (!object) continue;
        if (t.base_number) object->set_number(t.property, *t.base_number);
        else if (t.base_text) object->SetValue(t.property, *t.base_text);
    }
    targets_.clear();
    state_ = ClockState::Stopped;
}

// ---- Visual states -----------------------------------------------------------------------
bool Setter::set_property(std::string_view name, std::string_view value) {
    if (name == "Target") Target = std::string(value);
    else if (name == "Value") Value = std::string(value);
    else return false;
    return true;
}

bool VisualState::set_property(std::string_view name, std::string_view value) {
    if (name == "Name") Name = winrt::to_hstring(value);
    else return false;
    return true;
}
bool VisualState::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property == "Setters") {
        auto s = std::dynamic_pointer_cast<Setter>(child);
        if (!s) return false;
        Setters.push_back(std::move(s));
        return true;
    }
    if (property.empty() || property == "Storyboard") {
        auto s = std::dynamic_pointer_cast<xaml::Storyboard>(child);
        if (!s || Storyboard) return false;
        Storyboard = std::move(s);
        return true;
    }
    return false;
}

bool VisualStateGroup::set_property(std::string_view name, std::string_view value) {
    if (name == "Name") Name = winrt::to_hstring(value);
    else return false;
    return true;
}
bool VisualStateGroup::add_child(std::string_view property, std::shared_ptr<DependencyObject> child) {
    if (property.empty() || property == "States") {
        auto s = std::dynamic_pointer_cast<VisualState>(child);
        if (!s) return false;
        States.push_back(std::move(s));
        return true;
    }
    return property == "Transitions";
}

void VisualStateGroup::go_to(std::shared_ptr<VisualState> const& state) {
    // Entering the current state again does nothing, so its storyboard is not restarted.
    if (state == current_) return;
    // Undone backwards because setters may share a property. If Opacity is 1 and two setters write
    // 0.5 and 0.2, the saved values are 1 and 0.5; the reverse order writes 0.5 and then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        if (auto object = it->first.lock()) object->SetValue(it->second.first, it->second.second);
    saved_.clear();
    if (current_ && current_->Storyboard) current_->Storyboard->Stop();
    current_ = state;
    for (auto const& setter : state->Setters) {
        // The element name ends at the first dot, so "Box.(Canvas.Left)" becomes Box and, once the
        // parentheses are stripped, Canvas.Left.
        const auto dot = setter->Target.find('.');
        if (dot == std::string::npos)
            throw winrt::hresult_invalid_argument(winrt::to_hstring("Setter target " + setter->Target + " names no property."));
        auto object = find_target(scope, winrt::to_hstring(setter->Target.substr(0, dot)));
        if (!object) throw winrt::hresult_invalid_argument(winrt::to_hstring("Setter target " + setter->Target + " is not found."));
        std::string property;
        for (char c : setter->Target.substr(dot + 1))
            if (c != '(' && c != ')') property += c;
        saved_.push_back({object, {property, object->GetValue(property)}});
        object->SetValue(property, setter->Value);
    }
    if (state->Storyboard) {
        // Begin looks names up through the storyboard's own scope, so the group's scope has to be
        // handed over first.
        state->Storyboard->scope = scope;
        state->Storyboard->Begin();
    }
}

std::vector<std::shared_ptr<VisualStateGroup>> VisualStateManager::GetVisualStateGroups(std::shared_ptr<FrameworkElement> const& e) {
    return e ? e->visual_state_groups() : std::vector<std::shared_ptr<VisualStateGroup>>{};
}

bool VisualStateManager::GoToState(std::shared_ptr<FrameworkElement> const& control, hstring const& state, bool) {
    if (!control) throw winrt::hresult_argument_null(u"control");
    std::vector<std::shared_ptr<VisualStateGroup>> groups = control->visual_state_groups();
    // A control without groups of its own uses those of its first child; further children are not
    // searched.
    if (groups.empty() && !control->children().empty())
        if (auto root = std::dynamic_pointer_cast<FrameworkElement>(control->children()[0])) groups = root->visual_state_groups();
    // Groups are searched in order and the first state with this name wins. The result is true
    // even when that state was already current.
    for (auto const& g : groups)
        for (auto const& s : g->States)
            if (s->Name == state) {
                g->go_to(s);
                return true;
            }
    return false;
}

}  // namespace soundry::xaml
