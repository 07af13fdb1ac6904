// The running app's side of soundry-sim app: the tree, a snapshot, and input by element name.
#include <charconv>
#include <mutex>

#include "winrt/app_control.h"
#include "xaml/render.h"

namespace soundry::xaml {

// Carries out text commands against the current window and answers each with an exit code, output
// text and error text. register_once hooks one handler to every command name; the handler passes
// its arguments to run, which picks the branch by args[0]. Commands that act on an element find it
// through named and, once the input is accepted, finish in settle, so layout is up to date before
// the lookup and after the change. Sizes for resize are parsed here: "1280x720" is accepted, while
// a missing x, trailing characters or a side outside 1 to 16384 gives nullopt.
std::optional<Size> parse_window_size(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<int> {
        int v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0 || v > 16384) return std::nullopt;
        return v;
    };
    auto w = number(text.substr(0, x)), h = number(text.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return Size{static_cast<double>(*w), static_cast<double>(*h)};
}

namespace app_commands {
namespace {

using winrt::impl::ControlResult;
using Args = std::vector<std::string>;

// Code 2 marks a wrongly formed command, while failed uses code 1 for a well-formed one that could
// not be carried out.
ControlResult usage(std::string const& text) { return {2, "", "usage: soundry-sim app " + text + "\n"}; }
ControlResult failed(std::string const& text) { return {1, "", text + "\n"}; }

// error is written only when the result is null, so callers test the pointer and then return error
// as it is.
std::shared_ptr<FrameworkElement> named(Window& window, std::string const& name, ControlResult& error) {
    window.UpdateLayout();
    auto e = find_by_name(window, name);
    if (!e) error = failed("no element named \"" + name + "\" in the window");
    return e;
}

ControlResult settle(Window& window, std::string text) {
    window.UpdateLayout();
    return {0, std::move(text) + "\n", ""};
}

// args[0] is read without a size check, so the caller has to pass the command name as the first
// entry.
ControlResult run(Args const& args) {
    auto window = Window::Current();
    const std::string& command = args[0];
    const std::size_t n = args.size();
    ControlResult error;
    if (command == "tree") {
        DumpOptions options;
        for (std::size_t i = 1; i < n; ++i) {
            if (args[i] == "--visible") options.visible = true;
            else if (args[i] == "--ids") options.ids = true;
            else return usage("tree [--visible] [--ids]");
        }
        window->UpdateLayout();
        return {0, dump_window(*window, options), ""};
    }
    if (command == "snapshot") {
        if (n != 2) return usage("snapshot OUT.png");
        window->UpdateLayout();
        render_window(*window).write_png(args[1]);
        return {0, "wrote " + args[1] + "\n", ""};
    }
    if (command == "resize") {
        // A wrong argument count and an unreadable size both end up as nullopt and share the usage
        // answer.
        auto size = n == 2 ? parse_window_size(args[1]) : std::nullopt;
        if (!size) return usage("resize WxH");
        window->resize(*size);
        return settle(*window, "resized to " + args[1]);
    }
    if (command == "click" || command == "hover" || command == "leave") {
        if (n != 2) return usage(command + " NAME");
        auto e = named(*window, args[1], error);
        if (!e) return error;
        const bool done = command == "click" ? user::click(e) : command == "hover" ? user::enter(e) : user::leave(e);
        if (!done) return failed(args[1] + " is disabled or collapsed: it takes no input");
        return settle(*window, (command == "click" ? "clicked " : command == "hover" ? "hovered " : "left ") + args[1]);
    }
    if (command == "select") {
        if (n != 3) return usage("select NAME ITEM");
        auto e = named(*window, args[1], error);
        if (!e) return error;
        auto combo = std::dynamic_pointer_cast<ComboBox>(e);
        if (!combo) return failed(args[1] + " is a " + std::string(e->class_name()) + ", not a ComboBox");
        // ITEM is tried as a zero-based index first, so "2" means the third item even if some item
        // displays the text 2. Text that is not wholly a number, a negative number or one too
        // large for 32 bits is compared with the display texts instead, and the first match wins.
        std::int32_t index = -1;
        auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), index);
        if (ec != std::errc() || end != args[2].data() + args[2].size() || index < 0) {
            // A partial parse may have stored a number, as "3rd" leaves 3, and the check after the
            // search would take that for a match.
            index = -1;
            auto const& items = combo->current_items();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (combo->display_text(items[i]) == args[2]) {
                    index = static_cast<std::int32_t>(i);
                    break;
                }
            if (index < 0) return failed(args[1] + " has no item \"" + args[2] + "\"");
        } else if (index >= static_cast<std::int32_t>(combo->current_items().size())) {
            return failed(args[1] + " has " + std::to_string(combo->current_items().size()) + " items; there is no item " + args[2]);
        }
        if (!user::select(combo, index)) return failed(args[1] + " is disabled or collapsed: it takes no input");
        // The answer is built from the combo's selection after the input, not from the argument,
        // so choosing by index still reports the item's text.
        return settle(*window, "selected " + combo->display_text(combo->SelectedItem()) + " in " + args[1]);
    }
    if (command == "set") {
        if (n != 3) return usage("set NAME VALUE");
        auto e = named(*window, args[1], error);
        if (!e) return error;
        auto slider = std::dynamic_pointer_cast<Slider>(e);
        if (!slider) return failed(args[1] + " is a " + std::string(e->class_name()) + ", not a Slider");
        double value = 0;
        auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), value);
        // from_chars also reads "inf" and "nan", which are turned away here before they reach the
        // slider.
        if (ec != std::errc() || end != args[2].data() + args[2].size() || !std::isfinite(value))
            return usage("set NAME VALUE (a number)");
        if (!user::drag(slider, value)) return failed(args[1] + " is disabled or collapsed: it takes no input");
        // Reads the value back from the slider, so the answer shows what it now holds.
        // std::to_string prints six decimals, as in 3.000000.
        return settle(*window, args[1] + " is " + std::to_string(slider->Value()));
    }
    return usage("tree|snapshot|click|hover|leave|select|set|resize ...");
}

}  // namespace

void register_once() {
    // Later calls do nothing, so register_once can be called from several places or threads
    // without registering the handlers twice.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"tree", "snapshot", "click", "hover", "leave", "select", "set", "resize"})
            winrt::impl::register_app_command(name, [](Args const& args) {
                ControlResult result;
                // A std::exception thrown by a command becomes a code 1 result carrying its
                // message, so the caller still receives a completed operation.
                try {
                    result = run(args);
                } catch (std::exception const& e) {
                    result = failed(e.what());
                }
                return winrt::impl::completed_operation(std::move(result));
            });
    });
}

}  // namespace app_commands
}  // namespace soundry::xaml
