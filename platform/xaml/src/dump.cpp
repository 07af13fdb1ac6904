// The tree dump: a line per element.
#include <sstream>

#include "util.h"
#include "xaml/render.h"

namespace soundry::xaml {

using detail::format_number;

namespace {

// Escapes quotes and backslashes and writes a line break as a backslash and n, so text with
// several lines still takes one line of the dump.
std::string quoted(std::string const& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// Writes the indent, two spaces a level, and the names, without ending the line; the callers add
// the details and the line break.
void line_start(std::ostringstream& out, int depth, DependencyObject const& o, DumpOptions const& options) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << o.class_name();
    const auto full = o.runtime_class_name();
    // The full class name is added for types outside Windows.UI.Xaml, such as an application's own
    // classes.
    if (full.find(u"Windows.UI.Xaml.") != 0) out << '(' << winrt::to_string(full) << ')';
    // A connection id of zero means none and is not printed.
    if (options.ids && o.connection_id) out << " #" << o.connection_id;
    if (!o.markup_name.empty()) out << ' ' << o.markup_name;
}

// Prints objects that are not elements, such as storyboards and transforms. Those with neither a
// name nor a printed id are left out, as nothing would identify them.
void dump_attached(std::ostringstream& out, int depth, DependencyObject const& o, DumpOptions const& options) {
    if (o.markup_name.empty() && !(options.ids && o.connection_id)) return;
    line_start(out, depth, o, options);
    if (auto* s = dynamic_cast<Storyboard const*>(&o)) {
        const ClockState state = s->GetCurrentState();
        out << (state == ClockState::Active ? " Active" : state == ClockState::Filling ? " Filling" : " Stopped");
    } else if (auto* t = dynamic_cast<TranslateTransform const*>(&o)) {
        out << " x=" << format_number(t->X()) << " y=" << format_number(t->Y());
    } else if (auto* g = dynamic_cast<VisualStateGroup const*>(&o)) {
        if (auto c = g->CurrentState()) out << " state=" << winrt::to_string(c->Name);
    }
    out << '\n';
}

void dump(std::ostringstream& out, UIElement const& e, int depth, DumpOptions const& options) {
    const bool collapsed = e.Visibility() == Visibility::Collapsed;
    // Skips the whole subtree. Without this option a collapsed element is marked and its children
    // are still listed.
    if (collapsed && options.visible) return;
    line_start(out, depth, e, options);
    if (collapsed) out << " Collapsed";
    if (!e.IsEnabled()) out << " disabled";
    // The type tests from here on are separate, not a chain, because one element can match
    // several: a toggle button is also a button and a content control, and gets the details of
    // each.
    if (auto* t = dynamic_cast<ToggleButton const*>(&e)) {
        const auto c = t->IsChecked();
        out << (!c.HasValue() ? " undetermined" : c.Value() ? " checked" : " unchecked");
    }
    if (auto* b = dynamic_cast<ButtonBase const*>(&e); b && b->IsPressed()) out << " pressed";
    if (auto* s = dynamic_cast<Slider const*>(&e)) out << " value=" << format_number(s->Value());
    if (auto* t = dynamic_cast<TextBlock const*>(&e)) out << " text=" << quoted(t->text_utf8());
    if (auto* t = dynamic_cast<TextBox const*>(&e)) out << " text=" << quoted(winrt::to_string(t->Text()));
    if (auto* c = dynamic_cast<ContentControl const*>(&e)) {
        // Empty when the content is an element, which then has a line of its own among the
        // children.
        if (auto text = c->content_text(); !text.empty()) out << " text=" << quoted(text);
    }
    if (auto* d = dynamic_cast<ContentDialog const*>(&e)) {
        if (auto title = d->title_text(); !title.empty()) out << " title=" << quoted(title);
        if (d->is_open()) out << " open";
    }
    if (auto* c = dynamic_cast<ComboBox const*>(&e)) {
        // The placeholder is printed when nothing is selected, as it would not be showing
        // otherwise.
        if (c->SelectedIndex() >= 0) out << " selected=" << quoted(c->display_text(c->SelectedItem()));
        else if (!c->PlaceholderText().empty()) out << " placeholder=" << quoted(winrt::to_string(c->PlaceholderText()));
        out << " items=" << c->current_items().size();
        if (c->IsDropDownOpen()) out << " open";
    }
    if (auto* i = dynamic_cast<Image const*>(&e)) {
        out << " source=" << quoted(winrt::to_string(i->Source()));
        // A natural width of zero is taken to mean that no picture was loaded.
        if (i->natural_size().Width == 0) out << " missing";
    }
    const Rect box = e.window_box();
    out << " box " << format_number(box.X) << ',' << format_number(box.Y) << ' ' << format_number(box.Width) << 'x'
        << format_number(box.Height) << '\n';
    if (auto* fe = dynamic_cast<FrameworkElement const*>(&e)) {
        // Resources() and visual_state_groups() are called on a non-const element; the loops below
        // just read from them.
        auto& mutable_fe = const_cast<FrameworkElement&>(*fe);
        for (auto const& [key, r] : mutable_fe.Resources()) dump_attached(out, depth + 1, *r, options);
        if (auto t = fe->RenderTransform()) dump_attached(out, depth + 1, *t, options);
        for (auto const& g : mutable_fe.visual_state_groups()) {
            // Depth is fixed by position, not by what was printed, so a named state inside an
            // unnamed group appears two levels in with no line for the group.
            dump_attached(out, depth + 1, *g, options);
            for (auto const& s : g->States) {
                dump_attached(out, depth + 2, *s, options);
                if (s->Storyboard) dump_attached(out, depth + 3, *s->Storyboard, options);
            }
        }
    }
    for (auto const& c : e.children()) dump(out, *c, depth + 1, options);
}

}  // namespace

std::string dump_tree(UIElement const& root, DumpOptions const& options) {
    std::ostringstream out;
    dump(out, root, 0, options);
    return out.str();
}

// The content comes first and an open dialog after it, both at the left margin. With neither, the
// result is an empty string.
std::string dump_window(Window const& window, DumpOptions const& options) {
    std::ostringstream out;
    if (auto c = window.Content()) dump(out, *c, 0, options);
    if (auto d = window.open_dialog()) dump(out, *d, 0, options);
    return out.str();
}

}  // namespace soundry::xaml
