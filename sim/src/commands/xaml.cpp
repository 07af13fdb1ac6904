// soundry-sim xaml: prints and draws any markup file, without code-behind.
#include <ostream>

#include "sim/command.h"
#include "xaml/markup.h"
#include "xaml/render.h"

namespace {

namespace xaml = soundry::xaml;

constexpr const char* kXamlUsage =
    "usage: soundry-sim xaml tree FILE.xaml [--ids] [--visible] [--size WxH] [--state NAME]\n"
    "       soundry-sim xaml render FILE.xaml OUT.png [--size WxH] [--state NAME]\n";

// Both subcommands share one path: parse the options, load the markup, enter the visual state, lay
// out the tree. Only then do they part, into a picture or a text dump. Malformed arguments return
// the usage code before any file is touched; a failure while loading or drawing returns 1.
int run_xaml(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2 || (args[0] != "tree" && args[0] != "render")) {
        err << kXamlUsage;
        return sim::kUsageError;
    }
    const bool render = args[0] == "render";
    if (render && args.size() < 3) {
        err << kXamlUsage;
        return sim::kUsageError;
    }
    const std::filesystem::path file = args[1];
    std::filesystem::path picture;
    xaml::DumpOptions options;
    // The window size used when --size is not given.
    xaml::Size size{850, 678};
    std::string state;
    // Options start after the file for "tree", and one place later for "render", where args[2] is
    // the picture's path.
    for (std::size_t i = render ? 3 : 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Both flags affect only the text dump. With "render" they match no branch and end in the
        // usage.
        if (a == "--ids" && !render) options.ids = true;
        else if (a == "--visible" && !render) options.visible = true;
        else if (a == "--size" && i + 1 < args.size()) {
            // `i` has moved on to the value here, so the message below quotes the value and not
            // the option.
            auto parsed = xaml::parse_window_size(args[++i]);
            if (!parsed) {
                err << "soundry-sim: --size wants WxH (for example 850x678), not \"" << args[i] << "\"\n";
                return sim::kUsageError;
            }
            size = *parsed;
        } else if (a == "--state" && i + 1 < args.size()) {
            state = args[++i];
        } else {
            err << kXamlUsage;
            return sim::kUsageError;
        }
    }
    if (render) picture = args[2];
    // Covers everything from resolving the path to writing the picture, so that a standard
    // exception from any step becomes one message and exit code 1.
    try {
        // Package URIs (ms-appx:///...) resolve beside the markup file.
        xaml::set_app_folder(std::filesystem::absolute(file).parent_path());
        auto loaded = xaml::load_markup_file(file);
        // Comes before the layout, because a state can change properties that affect size and
        // position. The false argument turns transitions off, so the state's final values apply at
        // once.
        if (!state.empty() && !xaml::VisualStateManager::GoToState(loaded.root, winrt::to_hstring(state), false)) {
            err << "soundry-sim: " << file.string() << " has no visual state \"" << state << "\"\n";
            return 1;
        }
        // Needed by both branches: the dump prints each element's box, and the zoom is worked out
        // from the tree at this size.
        xaml::layout(*loaded.root, size);
        if (render) {
            // A window small enough for its viewbox to shrink the text below reading size is
            // drawn enlarged, as a high-resolution screenshot of that window.
            const double zoom = xaml::readable_zoom(*loaded.root, size);
            auto drawn = xaml::render_tree(*loaded.root, size, zoom);
            drawn.write_png(picture);
            out << "wrote " << picture.string() << " (" << drawn.width() << "x" << drawn.height();
            // The size printed before this is that of the picture. When it was enlarged, the size
            // of the window is added, so that the two are not confused.
            if (zoom != 1) out << ": the " << size.Width << "x" << size.Height << " window at " << zoom << "x, so that its text is readable";
            out << ")\n";
        } else {
            out << xaml::dump_tree(*loaded.root, options);
        }
    } catch (std::exception const& e) {
        err << "soundry-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// run_xaml has internal linkage, so the pointer given here is how the rest of the program reaches
// it. The help repeats the synopsis of kXamlUsage and the default size, which have to be kept in
// step with the code above.
SOUNDRY_SIM_COMMAND(xaml, {"xaml", "print or draw a markup file (the element tree, without code-behind)",
                           "usage: soundry-sim xaml tree FILE.xaml [--ids] [--visible] [--size WxH] [--state NAME]\n"
                           "       soundry-sim xaml render FILE.xaml OUT.png [--size WxH] [--state NAME]\n"
                           "\n"
                           "Loads the markup as the app does (ms-appx:/// images beside the file), lays it\n"
                           "out in a window of WxH (default 850x678) and\n"
                           "\n"
                           "  tree     prints a line per element: class, #id (with --ids: the connection\n"
                           "           ids code-behind gets, in document order), name, state and box\n"
                           "           x,y wxh; --visible leaves out collapsed subtrees\n"
                           "  render   draws it to a PNG file; a window so small that its text would\n"
                           "           be under 10 pixels is drawn enlarged (the same layout, in\n"
                           "           quarter steps of zoom) so that the picture stays readable\n"
                           "\n"
                           "--state NAME first goes to that visual state of the root (no transitions).\n"
                           "A bad file is reported with its line; the exit code is then 1.\n",
                           &run_xaml});
