// The frame window node: settings, edges, partition, shifts and the window count property.
#include <random>

#include <rapidxml_print.hpp>

#include "flow_fixture.h"
#include "vimora/error.h"
#include "vimora/frontend/frame_window.h"
#include "vimora/variable/script_env.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;
using Windows = std::vector<std::vector<float>>;

// Builds the node straight from its element, with no Flow around it, so errors arrive without the
// flow's wrapping message. The document is gone on return, so the node must take over all its
// settings during construction.
std::unique_ptr<FrameWindowNode> window(const std::string& children) {
    const Xml xml("<node type=\"FrameWindow\" id=\"w\">" + children + "</node>");
    return std::make_unique<FrameWindowNode>("w", xml.root());
}

// Feeds the frames in calls of `block` (0: all at once), then ends; returns the windows of
// each call and of the end.
std::vector<Windows> stream(FrameWindowNode& node, std::uint64_t dimension,
                            const FlowItemVector& frames, std::size_t block) {
    Recorder sink;
    // Tests stream through the same node repeatedly. A handler left from an earlier call would
    // refer to a recorder that no longer exists.
    node.handlers.clear();
    node.add_handler("", sink.handler());
    info(node, start(dimension));
    // The lower limit of 1 keeps the step above zero for an empty stream too.
    if (block == 0) block = std::max<std::size_t>(frames.size(), 1);
    std::vector<Windows> calls;
    for (std::size_t first = 0; first < frames.size(); first += block) {
        const std::size_t before = sink.ranges.size();
        feed(node, FlowItemVector(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                  frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), first + block))));
        // A feed that completes no window may pass no range at all, so the count is compared
        // before and after. Only the last range is read, which relies on a feed passing at most
        // one.
        calls.push_back(sink.ranges.size() > before ? values_of(sink.ranges.back()) : Windows{});
    }
    const std::size_t before = sink.ranges.size();
    info(node, end());
    EXPECT_EQ(sink.ranges.size(), before + 1);  // the end always passes one range
    calls.push_back(values_of(sink.ranges.back()));
    node.handlers.clear();  // the recorder goes now
    return calls;
}

// Joins the calls into one list, for tests where it does not matter which call delivered a window.
Windows all_windows(const std::vector<Windows>& calls) {
    Windows all;
    for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
    return all;
}

TEST(FrameWindow, EdgeCasesOfTheWindowing) {
    const auto a = vec({7}), b = vec({8}), c = vec({9}), d = vec({10});
    struct Case {
        const char* settings;
        FlowItemVector frames;
        std::size_t block;
        std::vector<Windows> calls;
    };
    // Each inner list is one feed, and the last one is the end record. In the first case the
    // frames are seen as 0 0 7 0 0: the feed can complete 0 0 7, and the other two windows wait
    // for the end. With repeat and drop 1, 7 8 9 is seen as 7 7 8 9 9, which gives three windows.
    // A shift larger than the length is where the split shows: frame by frame 7 8 and 9 10 come
    // out, all at once only 7 8.
    const Case cases[] = {
        {"<length>3</length><headedge type=\"zero\"/><tailedge type=\"zero\"/>", {a}, 0,
         {{{0, 0, 7}}, {{0, 7, 0}, {7, 0, 0}}}},
        {"<length>3</length>", {a, b}, 0, {{}, {}}},
        {"<length>3</length><headedge type=\"repeat\" drop=\"1\"/><tailedge type=\"repeat\" drop=\"1\"/>",
         {a, b, c}, 0, {{{7, 7, 8}}, {{7, 8, 9}, {8, 9, 9}}}},
        {"<length>2</length><shift>5</shift>", {a, b, c, d}, 1, {{}, {{7, 8}}, {}, {{9, 10}}, {}}},
        {"<length>2</length><shift>5</shift>", {a, b, c, d}, 0, {{{7, 8}}, {}}},
        {"<length>3</length>", {}, 0, {{}}},
    };
    for (const Case& c : cases) {
        auto node = window(c.settings);
        EXPECT_EQ(stream(*node, 1, c.frames, c.block), c.calls) << c.settings << " block " << c.block;
    }
}

// With two groups each frame of four values is cut in half. The window holds the first halves of
// both frames, 1 2 5 6, and then the second halves, 3 4 7 8.
TEST(FrameWindow, PartitionArrangesTheWindowGroupByGroup) {
    auto node = window("<length>2</length><partition>2</partition>");
    EXPECT_EQ(all_windows(stream(*node, 4, {vec({1, 2, 3, 4}), vec({5, 6, 7, 8})}, 0)),
              (Windows{{1, 2, 5, 6, 3, 4, 7, 8}}));
    // Five values cannot be cut into two equal groups. This shows only at the start record,
    // because the settings alone do not tell the dimension.
    EXPECT_EQ(error_of([&] { info(*node, start(5)); }),
              "vector length is not a multiple of number of groups");
    // The record is stored before the check, so the refused dimension can still be read from the
    // node.
    EXPECT_EQ(node->pack_info.dimension, 5u);
}

TEST(FrameWindow, SettingsTable) {
    // The environment is a single instance for the whole process, so this variable stays set for
    // tests that run later.
    ScriptEnv::get_instance()->set_var("window_length", std::string("4"));
    struct Case {
        const char* settings;
        const char* error;  // null: builds
        std::uint64_t length, shift;
    };
    // Two kinds of refusal are told apart. Text that is no plain number, such as a leading blank,
    // a minus sign, an empty tag or a number too big to hold, is "not well formed"; a number
    // outside the range, such as 0 or 65537 for the length, is "illegal". A plus sign is accepted.
    // A head drop of 3 is already too much for a length of 3, while the tail drop is refused here
    // only at 65537.
    const Case cases[] = {
        {"<length>${window_length}</length>", nullptr, 4, 1},
        {"<length>3</length><shift>+2</shift>", nullptr, 3, 2},
        {"<length>3</length><shift>0</shift>", "shift is illegal", 0, 0},
        {"<length>3</length><shift>x</shift>", "shift tag is not well formed", 0, 0},
        {"<length>3</length><shift>-1</shift>", "shift tag is not well formed", 0, 0},
        {"<length> 3</length>", "length tag is not well formed", 0, 0},
        {"<length></length>", "length tag is not well formed", 0, 0},
        {"<length>0</length>", "length is illegal", 0, 0},
        {"<length>65537</length>", "length is illegal", 0, 0},
        {"<length>99999999999999999999</length>", "length tag is not well formed", 0, 0},
        {"<shift>1</shift>", "Required tag length is missing in Window node", 0, 0},
        {"<length>3</length><headedge type=\"zero\" drop=\"3\"/>", "haed drop is illegal", 0, 0},
        {"<length>3</length><headedge type=\"zero\" drop=\"-1\"/>", "headedge tag is not well formed", 0, 0},
        {"<length>3</length><tailedge drop=\"a\"/>", "tailedge tag is not well formed", 0, 0},
        {"<length>3</length><tailedge drop=\"65537\"/>", "tailedge is illegal", 0, 0},
        {"<length>3</length><partition>0</partition>", "partition should be a positive integer", 0, 0},
        {"<length>3</length><partition>-2</partition>", "partition tag is not well formed", 0, 0},
    };
    for (const Case& c : cases) {
        if (c.error != nullptr) {
            EXPECT_EQ(error_of([&] { window(c.settings); }), c.error) << c.settings;
            continue;
        }
        const auto node = window(c.settings);
        EXPECT_EQ(node->length, c.length) << c.settings;
        EXPECT_EQ(node->shift, c.shift) << c.settings;
    }
    // A "not well formed" error carries the parse error as its cause.
    try {
        window("<length>x</length>");
        FAIL();
    } catch (const BaseRuntimeError& e) {
        EXPECT_TRUE(e.cause != nullptr);
    }
}

// Edge types are matched with their case, so "Zero" is not "zero". The node is still built, and a
// misspelt type shows only in the log and in the missing edge windows.
TEST(FrameWindow, UnknownEdgeTypeIsLoggedAndDrops) {
    std::unique_ptr<FrameWindowNode> node;
    const std::string log = log_of([&] { node = window("<length>2</length><headedge type=\"Zero\"/>"); });
    EXPECT_NE(log.find("Unknown edge handling type (Zero)"), std::string::npos);
    EXPECT_EQ(node->head_edge, drop);
}

TEST(FrameWindow, StartRecordRefusesHugeWindowsAndFedFramesMustFit) {
    auto node = window("<length>65536</length>");
    // The limit is on frames times values: 65536 * 257 = 16842752 is refused, and 65536 * 256 =
    // 16777216 still passes.
    EXPECT_EQ(error_of([&] { info(*node, start(257)); }), "window of 65536 frames of 257 values is too large");
    EXPECT_NO_THROW(info(*node, start(256)));
    auto small = window("<length>2</length>");
    info(*small, start(2));
    EXPECT_EQ(error_of([&] { feed(*small, {vec({1})}); }),
              "Dimensionalities are mismatched (pack_info.dimension vs input;expected=2, actual=1)");
    // The length is checked before the frame is stored, so a refused frame leaves nothing behind
    // and the session can go on, as the next feed shows.
    EXPECT_EQ(small->buffered(), 0u);
    // A frame of another kind fails only when a window takes it.
    feed(*small, {FlowItem(std::string("x"))});
    // The second frame completes the window, and only then is the string read as a vector. What
    // comes out is Boost's own exception, not a library error.
    EXPECT_THROW(feed(*small, {vec({1, 2})}), boost::bad_get);
}

TEST(FrameWindow, SessionAndDump) {
    auto node = window("<length>3</length><shift>2</shift><headedge type=\"repeat\" drop=\"1\"/>"
                       "<tailedge type=\"zero\" drop=\"7\"/><partition>1</partition>");
    // The session is checked even when there is nothing to feed.
    EXPECT_EQ(error_of([&] { feed(*node, {}); }), "is not in session");
    EXPECT_EQ(error_of([&] { info(*node, end()); }), "is not in session");
    XmlDocument document;
    XmlNode* flow = document.allocate_node(rapidxml::node_element, "flow");
    node->dump(flow, &document);
    std::string text;
    rapidxml::print(std::back_inserter(text), *flow, rapidxml::print_no_indenting);
    // All settings are written in a fixed order, also those equal to the default. The tail drop of
    // 7 is kept as given although it exceeds the length.
    EXPECT_EQ(text,
              "<flow><node type=\"FrameWindow\" id=\"w\"><length>3</length><shift>2</shift>"
              "<headedge type=\"repeat\" drop=\"1\"/><tailedge type=\"zero\" drop=\"7\"/>"
              "<partition>1</partition></node></flow>");
    const auto copy = node->get_shared();
    // The copy comes back by its base type, so the settings can be read only after a cast.
    const auto* same = dynamic_cast<const FrameWindowNode*>(copy.get());
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->tail_drop, 7u);
    EXPECT_EQ(same->head_edge, repeat);
}

// Odd length with drop (L - 1) / 2 on both edges, zero or repeat: exactly one window per frame,
// however the stream is split.
TEST(FrameWindow, CentredWindowsGiveOnePerFrameForAnySplit) {
    // The fixed seed makes the block sizes the same on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (const char* edge : {"zero", "repeat"}) {
        for (int length : {1, 3, 5, 7}) {
            // Each edge adds length - 1 frames and drops half of them. For length 5 and 9 frames
            // the drop is 2, so 2 frames stay on each side: 9 + 4 = 13 frames give 13 - 5 + 1 = 9
            // windows.
            const std::string drop = std::to_string((length - 1) / 2);
            auto node = window("<length>" + std::to_string(length) + "</length><headedge type=\"" +
                               edge + "\" drop=\"" + drop + "\"/><tailedge type=\"" + edge +
                               "\" drop=\"" + drop + "\"/>");
            // The short streams matter most: a single frame must still give one window of length
            // 7, made up almost wholly of edge frames.
            for (int t : {1, 2, 9, 20}) {
                FlowItemVector frames;
                // Frame i holds i and -i. With two values per frame, the centre frame (length - 1)
                // / 2 begins at value length - 1 of the window, the position checked below.
                for (int i = 0; i < t; ++i) frames.push_back(vec({float(i), float(-i)}));
                const Windows whole = all_windows(stream(*node, 2, frames, 0));
                ASSERT_EQ(whole.size(), static_cast<std::size_t>(t)) << edge << length;
                // The window of frame i has it at its centre.
                for (int i = 0; i < t; ++i)
                    EXPECT_EQ(whole[i][static_cast<std::size_t>(length - 1)], float(i));
                for (int trial = 0; trial < 3; ++trial) {
                    // The blocks are drawn from 1 to 5, so they can be shorter or longer than the
                    // window, and the last one is often cut short.
                    const std::size_t block = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
                    EXPECT_EQ(all_windows(stream(*node, 2, frames, block)), whole);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vimora_flow_test
