// The picture: the tree drawn with cairo in one flat style.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "text.h"
#include "util.h"
#include "winrt/dialogs.h"
#include "xaml/render.h"

namespace soundry::xaml {

namespace {

// Channels run from 0 to 1, as cairo takes them, and are not multiplied by alpha. Leaving out the
// fourth value gives an opaque colour.
struct Rgb {
    double r, g, b, a = 1;
};
// Splits 0xRRGGBB and scales each byte by 255, so 0x7A7A7A becomes 122 / 255, about 0.478, in each
// channel. Alpha keeps its default of 1.
constexpr Rgb rgb(std::uint32_t v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}
Rgb from(Color c) { return {c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0}; }

// The flat style.
constexpr Rgb kFace = rgb(0xE1E1E1), kFaceHover = rgb(0xD4D4D4), kFacePressed = rgb(0xA6A6A6), kFaceDisabled = rgb(0xF2F2F2);
constexpr Rgb kEdge = rgb(0x7A7A7A), kEdgeDisabled = rgb(0xC8C8C8);
constexpr Rgb kText = rgb(0x000000), kTextDisabled = rgb(0x9A9A9A), kPlaceholder = rgb(0x767676);
constexpr Rgb kAccent = rgb(0x0063B1), kAccentPressed = rgb(0x003E73), kAccentDisabled = rgb(0xB5C7D6);
constexpr Rgb kWhite = rgb(0xFFFFFF), kMissing = rgb(0xC0C0C0), kSelection = rgb(0xCCE4F7);
// A combo box's text ends this far left of the box's right edge: 14 px short of its chevron.
constexpr double kComboChevronGap = 36;

void set(cairo_t* cr, Rgb c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }
void fill_rect(cairo_t* cr, double x, double y, double w, double h, Rgb c) {
    set(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}
// Cairo centres a line on its path, so the path is moved in by half the line width to keep the
// frame inside the box. With w = 10 and width = 2 the path runs from 1 to 9 and the ink covers 0
// to 10.
void stroke_rect(cairo_t* cr, double x, double y, double w, double h, double width, Rgb c) {
    if (width <= 0 || w <= 0 || h <= 0) return;
    set(cr, c);
    cairo_set_line_width(cr, width);
    cairo_rectangle(cr, x + width / 2, y + width / 2, std::max(0.0, w - width), std::max(0.0, h - width));
    cairo_stroke(cr);
}

// Hinted metrics are turned off here as they are in Metrics, so advances grow in proportion to the
// size and drawn text agrees with the widths text_width adds up. Cairo copies the options, so they
// can be destroyed at once.
void use_font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, detail::kFontFamily, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

// One line of text with its top-left corner at (x, y).
void text_at(cairo_t* cr, std::string const& text, double x, double y, double size, bool bold, Rgb c) {
    if (text.empty()) return;
    use_font(cr, size, bold);
    set(cr, c);
    // cairo_show_text starts at the baseline, not at the top of the line, so the ascent is added
    // to y.
    cairo_move_to(cr, x, y + detail::ascent(size));
    cairo_show_text(cr, text.c_str());
}
// A line centred in a box.
void text_centred(cairo_t* cr, std::string const& text, double x, double y, double w, double h, double size, bool bold, Rgb c) {
    // A line wider than the box gets a negative offset and sticks out equally on both sides, since
    // nothing is clipped here.
    const double tw = detail::text_width(text, size, bold), th = detail::line_height(size);
    text_at(cr, text, x + (w - tw) / 2, y + (h - th) / 2, size, bold, c);
}

// Guards both the cache pointer and the map behind it.
std::mutex g_png_lock;
// Owns the surfaces. A null value records a file that could not be used as a picture. The map
// lives on the heap so that the exit callback, not a static destructor, decides when the surfaces
// go.
std::unordered_map<std::string, cairo_surface_t*>* g_png_cache = nullptr;

// Returns a surface that still belongs to the cache, so callers must not destroy it, or null when
// there is no usable picture. A file is read once per process; a later change on disk is not seen.
cairo_surface_t* png_surface(std::string const& file) {
    std::lock_guard guard(g_png_lock);
    if (!g_png_cache) {
        g_png_cache = new std::unordered_map<std::string, cairo_surface_t*>;
        // The surfaces have to be released before cairo's own static data is reset, which
        // at_cairo_exit arranges. It is registered together with the creation of the map, so the
        // callback finds a map to empty.
        detail::at_cairo_exit([] {
            std::lock_guard inner(g_png_lock);
            for (auto& [name, s] : *g_png_cache)
                if (s) cairo_surface_destroy(s);
            delete std::exchange(g_png_cache, nullptr);
        });
    }
    auto& cache = *g_png_cache;
    if (auto it = cache.find(file); it != cache.end()) return it->second;
    // Only a regular file is a picture: a FIFO or a device under the name is not waited on.
    cairo_surface_t* s = nullptr;
    if (auto bytes = file.empty() ? std::nullopt : detail::read_regular_file(file)) {
        // A view of the bytes still to be read, which the callback shortens as it goes. Cairo
        // decodes the whole stream inside the call below, so the view and the bytes need not
        // outlive this block.
        std::string_view rest = *bytes;
        s = cairo_image_surface_create_from_png_stream(
            [](void* closure, unsigned char* data, unsigned int length) {
                auto& left = *static_cast<std::string_view*>(closure);
                // Cairo asks for exact amounts. A file that ends early yields an error status, and
                // the surface is then dropped below.
                if (left.size() < length) return CAIRO_STATUS_READ_ERROR;
                std::memcpy(data, left.data(), length);
                left.remove_prefix(length);
                return CAIRO_STATUS_SUCCESS;
            },
            &rest);
    }
    // On failure cairo returns a surface in an error state rather than null. It is turned into
    // null here so that callers have a single case to test.
    if (s && cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        s = nullptr;
    }
    // Failures are stored too, so a missing or broken picture is not read again on each drawing.
    cache.emplace(file, s);
    return s;
}

// Draws a tree in two passes. element paints an element and then its descendants, and notes each
// open combo box on the way; overlays then paints the noted lists on top. The context is borrowed
// and must outlive the painter, and the noted elements must stay alive until overlays has run.
class Painter {
public:
    explicit Painter(cairo_t* cr) : cr_(cr) {}

    // Placements are in window coordinates, not relative to the parent. That is why the
    // translation and scale are undone before the children are visited; otherwise the offsets of
    // nested elements would add up.
    void element(UIElement const& e) {
        if (e.Visibility() == Visibility::Collapsed || e.Opacity() <= 0) return;
        // A translucent element is first drawn with its subtree into a group and then blended
        // once. At opacity 0.5, a child covering another still hides it completely, and only the
        // finished image is faded.
        const bool group = e.Opacity() < 1;
        cairo_save(cr_);
        if (group) cairo_push_group(cr_);
        // This inner pair of save and restore holds just the element's own transform. The outer
        // pair also covers the clip, which has to last until the children are drawn.
        cairo_save(cr_);
        auto const& p = e.placement();
        cairo_translate(cr_, p.x, p.y);
        cairo_scale(cr_, p.scale, p.scale);
        const Size s = e.RenderSize();
        draw_self(e, s.Width, s.Height);
        cairo_restore(cr_);
        // The clip is set after draw_self and in window units, so it limits the descendants and
        // not the element's own drawing.
        if (e.clips()) {
            const Rect box = e.window_box();
            cairo_rectangle(cr_, box.X, box.Y, box.Width, box.Height);
            cairo_clip(cr_);
        }
        for (auto* c : e.draw_order()) element(*c);
        if (group) {
            // Popping also restores the state from before the push, including the clip set inside
            // the group.
            cairo_pop_group_to_source(cr_);
            cairo_paint_with_alpha(cr_, e.Opacity());
        }
        cairo_restore(cr_);
    }

    // Open drop-down lists, over everything drawn before.
    void overlays() {
        for (auto* combo : open_combos_) drop_down(*combo);
        // Emptied so that the same painter can go on with another tree: render_window calls this
        // once for the content and once more for the dialog, whose lists must not bring back those
        // of the content.
        open_combos_.clear();
    }

private:
    // Works in the element's own units with its top-left corner at the origin. The first matching
    // type wins, so a derived type has to be tested before its base; plain Control therefore
    // stands last. An element that matches nothing draws nothing itself, though its children still
    // follow.
    void draw_self(UIElement const& e, double w, double h) {
        const bool enabled = e.effectively_enabled();
        if (auto* panel = dynamic_cast<Panel const*>(&e)) {
            if (!panel->Background().transparent()) fill_rect(cr_, 0, 0, w, h, from(panel->Background()));
        } else if (auto* b = dynamic_cast<Border const*>(&e)) {
            if (!b->Background().transparent()) fill_rect(cr_, 0, 0, w, h, from(b->Background()));
            const auto t = b->BorderThickness();
            // The frame is one uniform line whose width is the mean of the four sides: 2, 2, 2, 2
            // gives 2, while 0, 0, 0, 2 gives 0.5 all round.
            const double width = (t.Left + t.Top + t.Right + t.Bottom) / 4;
            if (!b->BorderBrush().transparent()) stroke_rect(cr_, 0, 0, w, h, width, from(b->BorderBrush()));
        } else if (auto* image = dynamic_cast<Image const*>(&e)) {
            draw_image(*image, w, h);
        } else if (auto* text = dynamic_cast<TextBlock const*>(&e)) {
            draw_text_block(*text, w);
        } else if (auto* dialog = dynamic_cast<ContentDialog const*>(&e)) {
            draw_dialog(*dialog, w, h);
        } else if (auto* check = dynamic_cast<CheckBox const*>(&e)) {
            draw_check(*check, h, enabled, false);
        } else if (auto* radio = dynamic_cast<RadioButton const*>(&e)) {
            draw_check(*radio, h, enabled, true);
        } else if (auto* link = dynamic_cast<HyperlinkButton const*>(&e)) {
            const auto label = link->content_text();
            const Rgb c = enabled ? (link->IsPressed() ? kAccentPressed : kAccent) : kTextDisabled;
            const double size = link->FontSize(), tw = detail::text_width(label, size, false);
            // The text position is worked out here rather than in text_centred because the
            // underline below needs the same x and width.
            const double x = (w - tw) / 2, y = (h - detail::line_height(size)) / 2;
            text_at(cr_, label, x, y, size, false, c);
            fill_rect(cr_, x, y + detail::line_height(size), tw, 1, c);
        } else if (auto* button = dynamic_cast<ButtonBase const*>(&e)) {
            draw_button(*button, w, h, enabled);
        } else if (auto* slider = dynamic_cast<Slider const*>(&e)) {
            draw_slider(*slider, w, h, enabled);
        } else if (auto* combo = dynamic_cast<ComboBox const*>(&e)) {
            draw_combo(*combo, w, h, enabled);
        } else if (auto* box = dynamic_cast<TextBox const*>(&e)) {
            fill_rect(cr_, 0, 0, w, h, enabled ? kWhite : kFaceDisabled);
            stroke_rect(cr_, 0, 0, w, h, 1, enabled ? kEdge : kEdgeDisabled);
            const bool empty = box->Text().empty();
            const auto shown = winrt::to_string(empty ? box->PlaceholderText() : box->Text());
            const double size = box->FontSize();
            cairo_save(cr_);
            // Clipping one unit inside the box keeps long text from painting over the border. The
            // limits at zero cover boxes smaller than two units.
            cairo_rectangle(cr_, 1, 1, std::max(0.0, w - 2), std::max(0.0, h - 2));
            cairo_clip(cr_);
            // Disabled outranks empty: a disabled box shows its placeholder in the disabled
            // colour.
            text_at(cr_, shown, box->Padding().Left, (h - detail::line_height(size)) / 2, size, false,
                    !enabled ? kTextDisabled : empty ? kPlaceholder : from(box->Foreground()));
            cairo_restore(cr_);
        } else if (auto* control = dynamic_cast<Control const*>(&e)) {
            // Other controls have no look of their own here; they show a background only when one
            // was set.
            if (control->has_background() && !control->Background().transparent()) fill_rect(cr_, 0, 0, w, h, from(control->Background()));
        }
    }

    void draw_image(Image const& image, double w, double h) {
        cairo_surface_t* s = png_surface(image.file());
        // A picture that cannot be loaded leaves a grey box with its file name, so the gap can be
        // identified in the result. "Assets/logo.png" is shown as "logo.png", cut off at the edge
        // of the box.
        if (!s) {
            fill_rect(cr_, 0, 0, w, h, kMissing);
            std::string name = winrt::to_string(image.Source());
            if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
            cairo_save(cr_);
            cairo_rectangle(cr_, 0, 0, w, h);
            cairo_clip(cr_);
            text_at(cr_, name, 2, 2, 10, false, rgb(0x404040));
            cairo_restore(cr_);
            return;
        }
        const double iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
        // Besides having nothing to draw, a zero size would lead to a division by zero or a zero
        // scale. Cairo answers a zero scale with an error that sticks to the context and stops all
        // later drawing.
        if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0) return;
        // For a 200 x 100 picture in a 100 x 100 box, sx is 0.5 and sy is 1. Uniform takes 0.5 and
        // leaves bands above and below; UniformToFill takes 1 and loses 50 units on the left and
        // on the right; Fill keeps both factors and distorts.
        double sx = w / iw, sy = h / ih;
        switch (image.Stretch()) {
        case Stretch::None: sx = sy = 1; break;
        case Stretch::Uniform: sx = sy = std::min(sx, sy); break;
        case Stretch::UniformToFill: sx = sy = std::max(sx, sy); break;
        case Stretch::Fill: break;
        }
        cairo_save(cr_);
        cairo_rectangle(cr_, 0, 0, w, h);
        cairo_clip(cr_);
        // The offset is in element units, so it has to come before the scale. It is negative when
        // the scaled picture is larger than the box, and the clip then trims the overhang evenly.
        cairo_translate(cr_, (w - iw * sx) / 2, (h - ih * sy) / 2);
        cairo_scale(cr_, sx, sy);
        cairo_set_source_surface(cr_, s, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    // Draws the lines as the element has already broken them and wraps nothing itself. The width
    // serves only the alignment.
    void draw_text_block(TextBlock const& t, double w) {
        const auto& style = t.style();
        const bool bold = style.weight == FontWeight::Bold;
        const double lh = detail::line_height(style.font_size);
        double y = 0;
        for (auto const& line : t.lines()) {
            double x = 0;
            if (t.TextAlignment() != TextAlignment::Left) {
                // In a width of 100, a line of 60 leaves 40 free: centred text starts at 20, and
                // any other alignment but Left starts at 40.
                const double free = w - detail::text_width(line, style.font_size, bold);
                x = t.TextAlignment() == TextAlignment::Center ? free / 2 : free;
            }
            text_at(cr_, line, x, y, style.font_size, bold, from(style.foreground));
            y += lh;
        }
    }

    void draw_button(ButtonBase const& b, double w, double h, bool enabled) {
        auto* toggle = dynamic_cast<ToggleButton const*>(&b);
        // The checked state can also be null. Here that counts as not checked; only draw_check
        // shows it in its own way.
        const bool checked = toggle && toggle->IsChecked() == true;
        const bool own_background = b.has_background();
        Rgb face = !enabled ? kFaceDisabled : b.IsPressed() ? kFacePressed : b.IsPointerOver() ? kFaceHover : kFace;
        // Checked replaces the whole choice above, so a checked button does not react to the
        // pointer being over it.
        if (checked) face = !enabled ? kAccentDisabled : b.IsPressed() ? kAccentPressed : kAccent;
        // A button with its own background gets no frame and no hover colour; pressing it lays a
        // quarter-strength black over whatever colour it has. Once checked, the accent face is
        // used instead of that background.
        if (own_background && !checked) {
            if (!b.Background().transparent()) fill_rect(cr_, 0, 0, w, h, from(b.Background()));
            if (b.IsPressed()) fill_rect(cr_, 0, 0, w, h, {0, 0, 0, 0.25});
        } else {
            fill_rect(cr_, 0, 0, w, h, face);
            stroke_rect(cr_, 0, 0, w, h, 1, enabled ? kEdge : kEdgeDisabled);
        }
        const auto label = b.content_text();
        if (!label.empty())
            text_centred(cr_, label, 0, 0, w, h, b.FontSize(), b.style().weight == FontWeight::Bold,
                         !enabled ? kTextDisabled : checked ? kWhite : from(b.Foreground()));
    }

    // Shared by check boxes and radio buttons: a 20 unit mark centred in the height, then the
    // label. The third, null state gets a bar in the square form, while the round form shows it as
    // off.
    void draw_check(ToggleButton const& t, double h, bool enabled, bool round) {
        constexpr double kBox = 20;
        const double y = (h - kBox) / 2;
        const auto state = t.IsChecked();
        const bool on = state == true, unknown = !state.HasValue();
        const Rgb accent = !enabled ? kAccentDisabled : t.IsPressed() ? kAccentPressed : kAccent;
        const Rgb empty = !enabled ? kFaceDisabled : t.IsPressed() ? kFacePressed : t.IsPointerOver() ? kFaceHover : kWhite;
        const Rgb edge = enabled ? rgb(0x333333) : kEdgeDisabled;
        // The current path is not part of what cairo_save keeps, and cairo_show_text leaves a
        // current point behind. Without a fresh path, cairo_arc would add a line from that point
        // to the circle.
        cairo_new_path(cr_);
        if (round) {
            // The radius is 9 because the outline is 2 wide and reaches 1 further out, which fills
            // the 20 unit box exactly.
            cairo_arc(cr_, kBox / 2, y + kBox / 2, kBox / 2 - 1, 0, 2 * 3.14159265358979);
            set(cr_, on ? accent : empty);
            // Keeps the path so that the outline below can follow the same circle.
            cairo_fill_preserve(cr_);
            set(cr_, on ? accent : edge);
            cairo_set_line_width(cr_, 2);
            cairo_stroke(cr_);
            if (on) {
                cairo_new_path(cr_);
                cairo_arc(cr_, kBox / 2, y + kBox / 2, 4.5, 0, 2 * 3.14159265358979);
                set(cr_, kWhite);
                cairo_fill(cr_);
            }
        } else {
            fill_rect(cr_, 0, y, kBox, kBox, on || unknown ? accent : empty);
            if (!on && !unknown) stroke_rect(cr_, 0, y, kBox, kBox, 2, edge);
            set(cr_, kWhite);
            cairo_set_line_width(cr_, 2.5);
            if (on) {
                cairo_new_path(cr_);
                cairo_move_to(cr_, 4.5, y + 10.5);
                cairo_line_to(cr_, 8.5, y + 14.5);
                cairo_line_to(cr_, 15.5, y + 5.5);
                cairo_stroke(cr_);
            } else if (unknown) {
                // The bar is centred in the box: 5 to 15 across and 8.5 to 11.5 down, around the
                // middle at 10.
                fill_rect(cr_, 5, y + 8.5, 10, 3, kWhite);
            }
        }
        const auto label = t.content_text();
        if (!label.empty())
            text_at(cr_, label, kBox + 8, (h - detail::line_height(t.FontSize())) / 2, t.FontSize(), false,
                    enabled ? from(t.Foreground()) : kTextDisabled);
    }

    void draw_slider(Slider const& s, double w, double h, bool enabled) {
        constexpr double kThumb = 8, kThumbHeight = 24, kTrack = 4;
        const double range = s.Maximum() - s.Minimum();
        // An empty or reversed range puts the thumb at the left end instead of dividing by zero.
        const double fraction = range > 0 ? (s.Value() - s.Minimum()) / range : 0;
        // This is the thumb's left edge, so its travel is the width less the thumb. With w = 108,
        // a range of 0 to 100 and a value of 25, the thumb starts at 25 and the accent track ends
        // at 29, under its middle.
        const double thumb = fraction * std::max(0.0, w - kThumb);
        const double mid = h / 2;
        fill_rect(cr_, 0, mid - kTrack / 2, w, kTrack, enabled ? rgb(0x999999) : kEdgeDisabled);
        fill_rect(cr_, 0, mid - kTrack / 2, thumb + kThumb / 2, kTrack, enabled ? kAccent : kAccentDisabled);
        fill_rect(cr_, thumb, mid - kThumbHeight / 2, kThumb, kThumbHeight,
                  !enabled ? kEdgeDisabled : s.IsPointerOver() ? kAccentPressed : kAccent);
    }

    void draw_combo(ComboBox const& c, double w, double h, bool enabled) {
        fill_rect(cr_, 0, 0, w, h, !enabled ? kFaceDisabled : c.IsPointerOver() ? kFaceHover : kWhite);
        stroke_rect(cr_, 0, 0, w, h, c.IsDropDownOpen() ? 2 : 1, !enabled ? kEdgeDisabled : c.IsDropDownOpen() ? kAccent : kEdge);
        // A negative index means that nothing is selected, and the placeholder takes the place of
        // an item.
        const bool none = c.SelectedIndex() < 0;
        const std::string shown = none ? winrt::to_string(c.PlaceholderText()) : c.display_text(c.SelectedItem());
        // A text too long for the box ends in an ellipsis well clear of the chevron (w - 22 .. w - 12).
        const double text_right = w - kComboChevronGap;
        cairo_save(cr_);
        // Starts at 1 and ends at text_right. For a box 120 wide, text stops at 84 and the chevron
        // runs from 98 to 108.
        cairo_rectangle(cr_, 1, 1, std::max(0.0, text_right - 1), std::max(0.0, h - 2));
        cairo_clip(cr_);
        text_at(cr_, detail::trim_to_width(shown, c.FontSize(), false, std::max(0.0, text_right - c.Padding().Left)),
                c.Padding().Left, (h - detail::line_height(c.FontSize())) / 2, c.FontSize(), false,
                !enabled ? kTextDisabled : none ? kPlaceholder : from(c.Foreground()));
        cairo_restore(cr_);
        cairo_new_path(cr_);
        set(cr_, enabled ? rgb(0x333333) : kTextDisabled);
        cairo_set_line_width(cr_, 1.5);
        const double turn = c.IsDropDownOpen() ? -1 : 1;  // the chevron points up while the list is open
        // y grows downwards, so with turn at 1 the middle point lies 5 units below the two ends
        // and the chevron points down; -1 mirrors it.
        cairo_move_to(cr_, w - 22, h / 2 - 2.5 * turn);
        cairo_line_to(cr_, w - 17, h / 2 + 2.5 * turn);
        cairo_line_to(cr_, w - 12, h / 2 - 2.5 * turn);
        cairo_stroke(cr_);
        // Only noted here, because elements drawn later would cover a list painted now.
        if (c.IsDropDownOpen()) open_combos_.push_back(&c);
    }

    // Called after the tree is done, when no element transform is active, so the position and
    // scale are set up again from the window box. Clips and opacities of the ancestors do not
    // apply to the list.
    void drop_down(ComboBox const& c) {
        constexpr double kRow = 32;
        const Rect box = c.window_box();
        const double s = c.placement().scale;
        const auto& items = c.current_items();
        cairo_save(cr_);
        cairo_translate(cr_, box.X, box.Y + box.Height);
        cairo_scale(cr_, s, s);
        // An empty list still gets one blank row. The extra 2 are the border lines at top and
        // bottom, so three items give 3 * 32 + 2 = 98.
        const double w = c.RenderSize().Width, h = std::max<double>(1, static_cast<double>(items.size())) * kRow + 2;
        fill_rect(cr_, 0, 0, w, h, kWhite);
        stroke_rect(cr_, 0, 0, w, h, 1, kEdge);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const double y = 1 + static_cast<double>(i) * kRow;
            // With nothing selected the index is negative and matches no row.
            if (static_cast<std::int32_t>(i) == c.SelectedIndex()) fill_rect(cr_, 1, y, w - 2, kRow, kSelection);
            text_at(cr_, c.display_text(items[i]), c.Padding().Left, y + (kRow - detail::line_height(c.FontSize())) / 2,
                    c.FontSize(), false, kText);
        }
        cairo_restore(cr_);
    }

    // Paints the frame, title and buttons only. The dialog's content consists of ordinary
    // children, which element draws afterwards on top of this.
    void draw_dialog(ContentDialog const& d, double w, double h) {
        fill_rect(cr_, 0, 0, w, h, d.has_background() ? from(d.Background()) : kWhite);
        stroke_rect(cr_, 0, 0, w, h, 1, rgb(0x888888));
        const auto title = d.title_text();
        if (!title.empty()) text_at(cr_, title, d.Padding().Left + 1, d.Padding().Top + 1, 20, true, kText);
        std::vector<std::string> labels;
        for (auto const* t : {&d.PrimaryButtonText, &d.SecondaryButtonText, &d.CloseButtonText})
            if (!t->empty()) labels.push_back(winrt::to_string(*t));
        // Leaves before the label count is used as a divisor.
        if (labels.empty()) return;
        // Buttons share the width between the 24 unit margins but grow no wider than 120. With w =
        // 448 and three labels, 384 / 3 = 128 is cut to 120; the row then starts at 48 and ends at
        // 424, which is 24 short of the right edge.
        const double gap = 8, bw = std::min(120.0, (w - 48 - gap * static_cast<double>(labels.size() - 1)) / static_cast<double>(labels.size()));
        double x = w - 24 - bw * static_cast<double>(labels.size()) - gap * static_cast<double>(labels.size() - 1);
        for (auto const& label : labels) {
            fill_rect(cr_, x, h - 24 - 32, bw, 32, kFace);
            stroke_rect(cr_, x, h - 24 - 32, bw, 32, 1, kEdge);
            text_centred(cr_, label, x, h - 24 - 32, bw, 32, 14, false, kText);
            x += bw + gap;
        }
    }

    cairo_t* cr_;
    std::vector<ComboBox const*> open_combos_;
};

// Darkens whatever is already in the picture, so it has to run after the content and before the
// dialog.
void dim(cairo_t* cr, Size size) { fill_rect(cr, 0, 0, size.Width, size.Height, {0, 0, 0, 0.35}); }

// Paints the message dialog at the front of the list, and only if it is marked as shown; later
// entries are not looked at. It is laid out here by hand in window units, without an element tree.
void message_dialog(cairo_t* cr, Size size) {
    const auto dialogs = winrt::impl::dialogs::list();
    if (dialogs.empty() || !dialogs.front().shown) return;
    auto const& d = dialogs.front();
    dim(cr, size);
    // At most 448 wide, and narrower in a small window to keep 24 units free on each side.
    const double w = std::min(448.0, size.Width - 48);
    const auto title = winrt::to_string(d.title), content = winrt::to_string(d.content);
    const auto lines = detail::wrap_text(content, 14, false, w - 48);
    // From top to bottom: margin 24, title 36 if there is one, the wrapped lines, gap 24, buttons
    // 32, margin 24. The buttons are placed from the bottom at h - 56, so a change to the last two
    // numbers must be made there as well.
    const double h = 24 + (title.empty() ? 0 : 36) + static_cast<double>(lines.size()) * detail::line_height(14) + 24 + 32 + 24;
    const double x = (size.Width - w) / 2, y = (size.Height - h) / 2;
    fill_rect(cr, x, y, w, h, kWhite);
    stroke_rect(cr, x, y, w, h, 1, rgb(0x888888));
    double at = y + 24;
    if (!title.empty()) {
        text_at(cr, title, x + 24, at, 20, true, kText);
        at += 36;
    }
    for (auto const& l : lines) {
        text_at(cr, l, x + 24, at, 14, false, kText);
        at += detail::line_height(14);
    }
    std::vector<std::string> labels;
    for (auto const& l : d.labels) labels.push_back(winrt::to_string(l));
    // A dialog without labels still shows one button. This also keeps the divisor below from being
    // zero.
    if (labels.empty()) labels.push_back("閉じる");
    const double gap = 8, bw = std::min(120.0, (w - 48 - gap * static_cast<double>(labels.size() - 1)) / static_cast<double>(labels.size()));
    double bx = x + w - 24 - bw * static_cast<double>(labels.size()) - gap * static_cast<double>(labels.size() - 1);
    for (auto const& label : labels) {
        fill_rect(cr, bx, y + h - 56, bw, 32, kFace);
        stroke_rect(cr, bx, y + h - 56, bw, 32, 1, kEdge);
        text_centred(cr, label, bx, y + h - 56, bw, 32, 14, false, kText);
        bx += bw + gap;
    }
}

cairo_surface_t* as_surface(void* p) { return static_cast<cairo_surface_t*>(p); }

}  // namespace

// ---- Picture -----------------------------------------------------------------------------
Picture::Picture(int width, int height) : width_(width), height_(height) {
    // Both limits are inclusive. The check comes before the surface is created, so a refused size
    // leaves nothing to free.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw winrt::hresult_invalid_argument(u"A picture is 1 to 16384 pixels wide and high.");
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
}
Picture::~Picture() {
    // A picture that was moved from holds no surface.
    if (surface_) cairo_surface_destroy(as_surface(surface_));
}
Picture::Picture(Picture&& o) noexcept : surface_(std::exchange(o.surface_, nullptr)), width_(o.width_), height_(o.height_) {}
Picture& Picture::operator=(Picture&& o) noexcept {
    // The old surface passes to the other object, whose destructor frees it. Assigning a picture
    // to itself changes nothing.
    std::swap(surface_, o.surface_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
    return *this;
}

// The result is 0xAARRGGBB with the colours multiplied by alpha, as cairo stores them; opaque
// white is 0xFFFFFFFF.
std::uint32_t Picture::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) throw winrt::hresult_out_of_bounds();
    auto* s = as_surface(surface_);
    // Pending drawing must reach the memory before it is read directly.
    cairo_surface_flush(s);
    const auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Rows are addressed by the stride, which is in bytes and may exceed four times the width.
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride + x * 4);
    // In this format the top byte is undefined; setting it to opaque makes the values comparable.
    if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24) v |= 0xFF000000u;
    return v;
}

// Counts the pixels that differ from the background in all 32 bits, so the background must include
// its alpha. The part of the box outside the picture is ignored, and an empty overlap gives 0.
int Picture::ink(Rect box, std::uint32_t background) const {
    int count = 0;
    // Edges are cut down to whole pixels and the far edge is excluded: X = 10.6 with a width of 5
    // covers columns 10 to 14.
    const int x0 = std::max(0, static_cast<int>(box.X)), y0 = std::max(0, static_cast<int>(box.Y));
    const int x1 = std::min(width_, static_cast<int>(box.X + box.Width)), y1 = std::min(height_, static_cast<int>(box.Y + box.Height));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (pixel(x, y) != background) ++count;
    return count;
}

void Picture::write_png(std::filesystem::path const& file) const {
    const auto status = cairo_surface_write_to_png(as_surface(surface_), file.c_str());
    if (status != CAIRO_STATUS_SUCCESS)
        throw winrt::hresult_error(E_FAIL, winrt::to_hstring("cannot write " + file.string() + ": " + cairo_status_to_string(status)));
}

Picture Picture::read_png(std::filesystem::path const& file) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        // The text is fetched while the surface still exists, since its status is what names the
        // reason.
        const std::string reason = cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        throw winrt::hresult_error(E_FAIL, winrt::to_hstring("cannot read " + file.string() + ": " + reason));
    }
    // The image is copied into a new ARGB32 picture, so the result has the same pixel format
    // whatever the file used.
    Picture p(cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(as_surface(p.surface_));
    cairo_set_source_surface(cr, s, 0, 0);
    // Replaces the target pixels, alpha included, instead of blending the image over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return p;
}

// ---- Drawing -----------------------------------------------------------------------------
Picture render_tree(UIElement const& root, Size size, double zoom) {
    // Checked first, because cairo would otherwise quietly draw with a substitute font and the
    // picture would differ from the layout.
    check_font();
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(zoom > 0) || !std::isfinite(zoom)) throw winrt::hresult_invalid_argument(u"A zoom is a positive number.");
    // Rounded up so that a partly covered last row or column is kept: 100.5 * 1.5 = 150.75 gives
    // 151 pixels.
    Picture p(static_cast<int>(std::ceil(size.Width * zoom)), static_cast<int>(std::ceil(size.Height * zoom)));
    cairo_t* cr = cairo_create(as_surface(p.surface()));
    cairo_scale(cr, zoom, zoom);
    fill_rect(cr, 0, 0, size.Width, size.Height, kWhite);
    Painter painter(cr);
    painter.element(root);
    painter.overlays();
    cairo_destroy(cr);
    return p;
}

namespace {
// The smallest text height drawn of the visible subtree, in window units (infinity: none).
double smallest_text(UIElement const& e) {
    // The same test as in Painter::element: what is not drawn does not count, nor does anything
    // below it.
    if (e.Visibility() == Visibility::Collapsed || e.Opacity() <= 0) return kInfinity;
    double size = kInfinity;
    if (auto* t = dynamic_cast<TextBlock const*>(&e); t && !t->text_utf8().empty()) size = t->FontSize();
    else if (auto* c = dynamic_cast<ContentControl const*>(&e); c && !c->content_text().empty()) size = c->FontSize();
    else if (auto* combo = dynamic_cast<ComboBox const*>(&e)) size = combo->FontSize();
    else if (auto* box = dynamic_cast<TextBox const*>(&e)) size = box->FontSize();
    size *= e.placement().scale;
    // An element without an area contributes no text of its own, but its children are still
    // searched.
    if (e.RenderSize().Width <= 0 || e.RenderSize().Height <= 0) size = kInfinity;
    for (auto const& c : e.children()) size = std::min(size, smallest_text(*c));
    return size;
}
}  // namespace

// Returns 1 when there is no text or it is large enough already; otherwise the needed factor is
// rounded up to a quarter. Text of 9 with a minimum of 12 needs 1.33, gets 1.5 and comes out at
// 13.5.
double readable_zoom(UIElement const& root, Size size, double min_text) {
    const double smallest = smallest_text(root);
    if (!std::isfinite(smallest) || smallest <= 0 || smallest >= min_text) return 1;
    // Keeps the zoomed picture within the 16384 pixel limit, rounded down to a quarter but never
    // below 1: a side of 5000 allows 3.25. Where this cap applies, the text may stay smaller than
    // asked for.
    const double largest = std::max(1.0, std::floor(16384 / std::max({size.Width, size.Height, 1.0}) * 4) / 4);
    return std::min(std::ceil(min_text / smallest * 4) / 4, largest);
}

Picture render_window(Window const& window) {
    check_font();
    const Size size = window.size();
    Picture p(static_cast<int>(std::ceil(size.Width)), static_cast<int>(std::ceil(size.Height)));
    cairo_t* cr = cairo_create(as_surface(p.surface()));
    fill_rect(cr, 0, 0, size.Width, size.Height, kWhite);
    Painter painter(cr);
    if (auto c = window.Content()) painter.element(*c);
    painter.overlays();
    // The order here is the stacking order: content, its open lists, the veil, the dialog, the
    // dialog's lists, and last the message dialog, which dims everything beneath it again.
    if (auto d = window.open_dialog()) {
        dim(cr, size);
        painter.element(*d);
        painter.overlays();
    }
    message_dialog(cr, size);
    cairo_destroy(cr);
    return p;
}

}  // namespace soundry::xaml
