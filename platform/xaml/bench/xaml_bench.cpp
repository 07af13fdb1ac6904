// Loading and laying out a page of the app's size against parsing its markup alone, and
// drawing it whole.
#include <benchmark/benchmark.h>
#include <rapidxml.hpp>

#include <cstdlib>
#include <filesystem>

#include "xaml/markup.h"
#include "xaml/render.h"

namespace {

namespace xaml = soundry::xaml;

// A page on the app's pattern with 230 elements: a centring viewbox, a canvas of image
// layers (four per control), radio buttons, sliders, texts and tab buttons.
std::string page_markup() {
    std::string m =
        "<Page x:Class=\"Bench.Page\" xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\"\n"
        "      xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\">\n"
        "  <Page.Resources><Storyboard x:Name=\"aFade\"><DoubleAnimation Storyboard.TargetName=\"CenteringCanvas\" "
        "Storyboard.TargetProperty=\"Opacity\" To=\"1\" Duration=\"0:0:0.3\"/></Storyboard></Page.Resources>\n"
        "  <Grid x:Name=\"BackgroundGrid\" Background=\"#FF1E2A38\">\n"
        "    <Viewbox x:Name=\"CenteringVB\"><Canvas x:Name=\"CenteringCanvas\" Width=\"850\" Height=\"678\">\n";
    // Each control adds ten elements: its canvas, four look canvases, four images and the radio
    // button. From 5 the loop makes 22 controls and stops at 225, as another ten would pass 230;
    // the loop below fills the last five with texts.
    int elements = 5;
    for (int c = 0; elements + 10 <= 230; ++c) {
        const std::string n = std::to_string(c);
        // Six controls to a row: control 7 lands at x = 20 + 1 * 135 = 155, y = 40 + 1 * 90 = 130.
        const std::string x = std::to_string(20 + (c % 6) * 135), y = std::to_string(40 + (c / 6) * 90);
        m += "      <Canvas x:Name=\"btn_" + n + "\" Canvas.Left=\"" + x + "\" Canvas.Top=\"" + y + "\">\n";
        // Only the "on" look starts visible; the other three are still parsed and built, so they
        // count towards loading.
        for (const char* look : {"on", "off", "on_off_hilight", "poff"})
            m += std::string("        <Canvas x:Name=\"btn_") + n + "_" + look + "\"" + (std::string(look) == "on" ? "" : " Visibility=\"Collapsed\"") +
                 "><Image Source=\"ms-appx:///Assets/layer.png\" Width=\"120\" Height=\"40\"/></Canvas>\n";
        m += "        <RadioButton x:Name=\"Rbtn_" + n + "\" GroupName=\"Modes\" Width=\"120\" Content=\"モード " + n +
             "\" Click=\"Rbtn_Click\" PointerEntered=\"Rbtn_PointerEntered\" PointerExited=\"Rbtn_PointerExited\"/>\n"
             "      </Canvas>\n";
        elements += 10;
    }
    while (elements < 230) {
        // Counts 225 to 229 give tops of 620, 636, 652, 620 and 636, all inside the canvas height
        // of 678.
        m += "      <TextBlock Canvas.Left=\"20\" Canvas.Top=\"" + std::to_string(620 + (elements % 3) * 16) +
             "\" FontSize=\"12\" Text=\"説明 description " + std::to_string(elements) + "\"/>\n";
        ++elements;
    }
    m += "    </Canvas></Viewbox>\n  </Grid>\n</Page>\n";
    return m;
}

struct Package {
    std::filesystem::path dir;
    Package() {
        // The process id keeps benchmark processes running at the same time out of each other's
        // folder.
        dir = std::filesystem::temp_directory_path() / ("xaml_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "Assets");
        auto tile = xaml::load_markup("<Border xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\" Background=\"#FF3C78B4\"/>", "tile");
        // render_tree draws the boxes of the last layout, so the tile is laid out first, at the
        // 120 by 40 the page's images ask for.
        xaml::layout(*tile.root, {120, 40});
        xaml::render_tree(*tile.root, {120, 40}).write_png(dir / "Assets/layer.png");
        xaml::set_app_folder(dir);
    }
    ~Package() {
        // With an error_code a failed removal is ignored; a filesystem exception leaving a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
// The folder is made on the first call, shared by later ones and removed at normal exit.
Package& package() {
    static Package p;
    return p;
}

void BM_RapidXmlParseOnly(benchmark::State& state) {
    const std::string text = page_markup();
    std::vector<char> buffer;
    for (auto _ : state) {
        // RapidXml parses in place and its default flags write into the buffer, so every pass
        // needs a fresh copy. The copy is part of the measured time, but the vector's capacity is
        // reused.
        buffer.assign(text.begin(), text.end());
        // The parser stops at a terminating zero, which assign leaves out.
        buffer.push_back('\0');
        rapidxml::xml_document<> doc;
        doc.parse<rapidxml::parse_default>(buffer.data());
        benchmark::DoNotOptimize(doc.first_node());
    }
}
BENCHMARK(BM_RapidXmlParseOnly);

void BM_LoadAndFirstLayout(benchmark::State& state) {
    package();
    const std::string text = page_markup();
    for (auto _ : state) {
        // The tree is local to the pass, so releasing it is timed too.
        auto loaded = xaml::load_markup(text, "bench.xaml");
        xaml::layout(*loaded.root, {850, 678});
        benchmark::DoNotOptimize(loaded.root->RenderSize());
    }
    // This extra load runs after the timed loop and only counts the objects that got a connection
    // id.
    state.counters["connected"] = static_cast<double>(xaml::load_markup(text, "bench.xaml").connected.size());
}
BENCHMARK(BM_LoadAndFirstLayout);

// Loading and layout happen once before the loop, so only drawing is timed; both use the same
// size, as the picture is drawn from the boxes layout left.
void BM_RenderFullWindow(benchmark::State& state) {
    package();
    auto loaded = xaml::load_markup(page_markup(), "bench.xaml");
    xaml::layout(*loaded.root, {850, 678});
    for (auto _ : state) {
        auto picture = xaml::render_tree(*loaded.root, {850, 678});
        benchmark::DoNotOptimize(picture.surface());
    }
}
BENCHMARK(BM_RenderFullWindow)->Unit(benchmark::kMillisecond);

}  // namespace
