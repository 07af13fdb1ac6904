// Looking at the tree: the dump (a line per element) and the picture (cairo, PNG).
#pragma once

#include <filesystem>

#include "xaml/xaml.h"

namespace soundry::xaml {

struct DumpOptions {
    bool ids = false;      // show connection ids (#N)
    bool visible = false;  // leave out collapsed subtrees
};

// One line per element: indentation, class, #id, name, state (Collapsed, disabled,
// checked/unchecked/undetermined, pressed, value=, text="...", selected=, open) and the box
// "x,y wxh" in window units. Frames show their page; an open content dialog follows the tree.
std::string dump_tree(UIElement const& root, DumpOptions const& options = {});
std::string dump_window(Window const& window, DumpOptions const& options = {});

// An RGBA picture of the tree.
class Picture {
public:
    Picture(int width, int height);
    ~Picture();
    Picture(Picture&&) noexcept;
    Picture& operator=(Picture&&) noexcept;
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // The pixel at (x, y) as 0xAARRGGBB.
    std::uint32_t pixel(int x, int y) const;
    // Pixels in the box that differ from `background` (ink).
    int ink(Rect box, std::uint32_t background) const;
    void write_png(std::filesystem::path const& file) const;  // a failure: hresult_error naming it
    static Picture read_png(std::filesystem::path const& file);
    void* surface() const noexcept { return surface_; }

private:
    void* surface_ = nullptr;
    int width_ = 0, height_ = 0;
};

// Draws the tree laid out at its current boxes (the window's white background first), each
// window unit `zoom` pixels wide.
Picture render_tree(UIElement const& root, Size size, double zoom = 1);
// The zoom (1 or more, in quarter steps) at which the smallest text of the laid-out tree is
// drawn at least `min_text` pixels high, so that a person can read a picture of a small
// window whose viewbox shrank the page; bounded by the largest picture (16384 pixels).
double readable_zoom(UIElement const& root, Size size, double min_text = 10);
// The window: its content, then the open content dialog and the shown message dialog.
Picture render_window(Window const& window);

// The font every text is drawn in; a missing font is an error naming its package.
void check_font();

}  // namespace soundry::xaml

namespace soundry::xaml {
// "WxH" (whole positive numbers up to 16384), as the tools take a window size.
std::optional<Size> parse_window_size(std::string_view text);
}  // namespace soundry::xaml
