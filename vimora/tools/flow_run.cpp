/*
 * Turns a command line into one of five jobs: remove a segment, dump a flow, build a flow in a
 * segment, or run a flow from a file or from a segment. run_flow_run parses the arguments into
 * Options, and run picks the job, relying on the checks of parse_options for which fields are set
 * and how many files there are. Both running forms read the whole input into memory first and meet
 * in drive, which pushes it through the flow and prints what gathers in the output buffer. Errors
 * travel as exceptions up to run_flow_run, which turns them into a message and exit status 1.
 */
#include "flow_run.h"

#include "block_option.h"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "vimora/error.h"
#include "vimora/frontend/flow.h"
#include "vimora/frontend/sm_flow.h"
#include "vimora/io/matrix.h"
#include "vimora/io/opener.h"
#include "vimora/smmanager.h"

namespace vimora::tools {
namespace {

constexpr const char* usage =
    "usage: vimora_flow_run [--block N] [--words] FLOW.xml INPUT\n"
    "       vimora_flow_run --dump FLOW.xml\n"
    "       vimora_flow_run --segment NAME [--size BYTES] --build FLOW.xml\n"
    "       vimora_flow_run --segment NAME [--block N] [--words] INPUT\n"
    "       vimora_flow_run --remove-segment NAME\n";

// Where the flow lives in a segment: the manager's prefix and the flow's name.
constexpr const char* segment_prefix = "vimora_flow_run";
// build_in_segment and the segment branch of run must use the same prefix and flow name, since the
// second looks up what the first has built.
constexpr const char* segment_flow = "flow";
// 8 << 20 is 8388608 bytes, used when --build comes without --size.
constexpr std::size_t default_segment_size = std::size_t{8} << 20;
// 1 << 36 is 68719476736 bytes, a number of 11 digits, so the 12-digit limit in parse_size lets it
// through.
constexpr std::size_t largest_segment_size = std::size_t{1} << 36;

// What parse_options found. The optional fields also record whether the option was given at all,
// which the check of the forms needs; build_in_segment and run dereference segment and index files
// without checking again.
struct Options {
    std::optional<std::size_t> block;
    bool words = false;
    bool dump = false;
    bool build = false;
    std::optional<std::string> segment;
    std::optional<std::size_t> size;
    std::optional<std::string> remove;
    std::vector<std::string> files;
};

// A whole number of bytes in decimal digits, from 4096 up to largest_segment_size.
std::optional<std::size_t> parse_size(const std::string& text) {
    // At most 12 digits keeps std::stoull from overflowing, and the digit test keeps out signs,
    // blanks and suffixes, so "8M" and "-1" are refused before any conversion.
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::size_t n = std::stoull(text);
    if (n < 4096 || n > largest_segment_size) return std::nullopt;
    return n;
}

// The options in front of the files; false with a message for a usage error.
bool parse_options(std::vector<std::string> args, Options& options, std::string& problem) {
    // Expects the option at args[0] and its value at args[1], and removes both. A missing or empty
    // value leaves args as it was. The value is taken whatever it looks like, so in "--segment
    // --words" the segment is named "--words".
    const auto take_value = [&](std::optional<std::string>& value) {
        if (args.size() < 2 || args[1].empty()) return false;
        value = args[1];
        args.erase(args.begin(), args.begin() + 2);
        return true;
    };
    // Options are read only up to the first argument that does not begin with "--"; from there on
    // everything counts as a file. A repeated option overwrites its earlier value.
    while (!args.empty() && args.front().rfind("--", 0) == 0) {
        // This has to be a copy: the branches erase the front of args, and the messages still need
        // the name afterwards.
        const std::string option = args.front();
        if (option == "--block") {
            if (!take_block_option(args, options.block)) {
                problem = "--block needs a whole number of frames of 1 or more";
                return false;
            }
        } else if (option == "--words" || option == "--dump" || option == "--build") {
            (option == "--words" ? options.words : option == "--dump" ? options.dump : options.build) = true;
            args.erase(args.begin());
        } else if (option == "--segment" || option == "--remove-segment") {
            if (!take_value(option == "--segment" ? options.segment : options.remove)) {
                problem = option + " needs a segment name";
                return false;
            }
        } else if (option == "--size") {
            std::optional<std::string> text;
            // The inner assignment stores the parsed size and is tested in the same step; a
            // refused number leaves options.size unset and ends the parsing.
            if (!take_value(text) || !(options.size = parse_size(*text))) {
                problem = "--size needs a whole number of bytes from 4096 to " +
                          std::to_string(largest_segment_size);
                return false;
            }
        } else {
            problem = "unknown option " + option;
            return false;
        }
    }
    options.files = std::move(args);
    // The order of the arms matters: remove is looked at first, then dump, then build. So "--dump
    // --build F" is judged as a dump and refused because build is set, while a run needs one file
    // with --segment and two without.
    const bool running = !options.dump && !options.build && !options.remove;
    const std::size_t files = options.files.size();
    // Each form takes its own options only.
    const bool fits =
        options.remove ? (files == 0 && !options.segment && !options.block && !options.words &&
                          !options.dump && !options.build && !options.size)
        : options.dump ? (files == 1 && !options.segment && !options.block && !options.words &&
                          !options.build && !options.size)
        : options.build ? (files == 1 && options.segment && !options.block && !options.words)
        : (running && !options.size && files == (options.segment ? 1u : 2u));
    // An empty problem with a false result tells run_flow_run to print the usage text alone.
    if (!fits) problem.clear();
    return fits;
}

// The stream is needed only while the constructor reads the description; the caller owns the flow
// that comes back.
std::unique_ptr<Flow> load_flow(const std::string& resource) {
    auto stream = ref_input_open(resource);
    return std::make_unique<Flow>("", *stream);
}

// A whole input held in memory, with the start record that announces its item type and width to
// the flow; drive sends start before any of the items.
struct Input {
    FlowItemVector items;
    PackInfo start;
};

// One frame a line, as float vectors of the file's width.
Input read_frames(const std::string& resource) {
    // The matrix has one row per frame, so its column count is the width put into the start
    // record.
    const Eigen::MatrixXf rows = load_matrix_text<float>(*ref_input_open(resource));
    Input input{{}, PackInfo(1, FloatVector, static_cast<std::uint64_t>(rows.cols()), 0)};
    input.items.reserve(static_cast<std::size_t>(rows.rows()));
    for (Eigen::Index r = 0; r < rows.rows(); ++r)
        input.items.emplace_back(Eigen::VectorXf(rows.row(r).transpose()));
    return input;
}

// One word a line, as texts.
Input read_words(const std::string& resource) {
    const auto stream = ref_input_open(resource);
    Input input{{}, PackInfo(1, String, 0, 0)};
    // Lines are kept as they are: an empty line becomes an empty text and still counts as an item
    // when the blocks are cut.
    for (std::string line; std::getline(*stream, line);) input.items.emplace_back(line);
    return input;
}

// Writes one flow item without a line end; print_items adds that. The operators are const because
// the visitor is passed to apply_visitor as a const object.
struct ItemPrinter : boost::static_visitor<void> {
    explicit ItemPrinter(std::ostream& out) : out(out) {}
    void operator()(unknown*) const {}
    void operator()(const Eigen::VectorXf& values) const {
        // The longest finite %.9g result, such as -1.23456789e-38, takes 15 characters, so 32
        // leave ample room. Nine significant digits are enough to read the same float back, and
        // 0.1f appears as 0.100000001 whatever precision the stream has.
        char text[32];
        for (Eigen::Index i = 0; i < values.size(); ++i) {
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(values[i]));
            out << (i > 0 ? " " : "") << text;
        }
    }
    void operator()(const Eigen::VectorXi& values) const {
        for (Eigen::Index i = 0; i < values.size(); ++i) out << (i > 0 ? " " : "") << values[i];
    }
    void operator()(const std::string& text) const { out << text; }
    std::ostream& out;
};

// One start record, the items block by block (printing and emptying the output after each),
// then the end record and what it flushed.
int drive(Flow& flow, const Input& input, std::optional<std::size_t> block, std::ostream& out) {
    const FlowItemVector& items = input.items;
    OutputBuffer* buffer = flow.get_output_buffer("");
    // Without --block everything goes in one step. The step must not be 0 or the loop would never
    // advance, hence the 1 for an empty input; take_block_option already refuses a block of 0.
    const std::size_t step = block.value_or(std::max<std::size_t>(items.size(), 1));
    flow.info(input.start, "");
    // With 5 items and a step of 2 the ranges are [0,2), [2,4) and [4,5); the last one is cut at
    // the end of the input. An empty input skips the loop, but the flow still gets its start and
    // end records.
    for (std::size_t first = 0; first < items.size(); first += step) {
        const std::size_t last = std::min(items.size(), first + step);
        flow.feed(items.cbegin() + static_cast<std::ptrdiff_t>(first),
                  items.cbegin() + static_cast<std::ptrdiff_t>(last), "");
        print_items(out, buffer->items);
        // Without this reset the next print_items would print the items of the earlier blocks
        // again.
        buffer->info(PackInfo(1, 0, 0, 0));
    }
    // The end record lets nodes hand out what they still hold back, so the buffer is printed once
    // more after it.
    flow.info(PackInfo(2, 0, 0, 0), "");
    print_items(out, buffer->items);
    return 0;
}

int build_in_segment(const Options& options) {
    const std::string& name = *options.segment;
    // Creation stands outside the try block, so when it fails nothing is removed under that name;
    // only a segment created here is taken away again.
    const auto segment = create_sm_segment(name, options.size.value_or(default_segment_size));
    try {
        auto stream = ref_input_open(options.files[0]);
        SMFlow flow(segment_flow, SMManager(segment_prefix, segment), *stream);
    } catch (...) {
        remove_sm_segment(name);  // a half-built description is of no use to anyone
        throw;
    }
    return 0;
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
    if (options.remove) {
        if (remove_sm_segment(*options.remove)) return 0;
        err << "vimora_flow_run: no segment " << *options.remove << '\n';
        return 1;
    }
    if (options.dump) {
        load_flow(options.files[0])->dump_xml(out);
        return 0;
    }
    if (options.build) return build_in_segment(options);
    // INPUT is the last file in both running forms, whether or not FLOW.xml stands in front of it.
    const std::string& input_file = options.files.back();
    const Input input = options.words ? read_words(input_file) : read_frames(input_file);
    if (options.segment) {
        std::shared_ptr<SMSegment> segment;
        try {
            // Only the opening is wrapped, so that its failure names the segment; the interprocess
            // exception is passed along as the cause. Errors from the flow itself pass through
            // unchanged.
            segment = open_sm_segment(*options.segment, true);
        } catch (const boost::interprocess::interprocess_exception& error) {
            throw_runtime_error("vimora/tools/flow_run", __LINE__, "vimora::tools::run", &error,
                                "segment %s cannot be opened", options.segment->c_str());
        }
        SMFlow flow(segment_flow, SMManager(segment_prefix, segment, true));
        return drive(flow, input, options.block, out);
    }
    // The temporary pointer lives until the end of the full expression, so the flow outlasts the
    // call to drive.
    return drive(*load_flow(options.files[0]), input, options.block, out);
}

}  // namespace

void print_items(std::ostream& out, const FlowItemVector& items) {
    const ItemPrinter printer(out);
    for (const FlowItem& item : items) {
        boost::apply_visitor(printer, item);
        out << '\n';
    }
}

int run_flow_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    std::string problem;
    if (!parse_options(args, options, problem)) {
        // An empty problem means that the options were readable but fit no form; then the usage
        // text says it all.
        if (!problem.empty()) err << "vimora_flow_run: " << problem << '\n';
        err << usage;
        return 2;
    }
    try {
        return run(options, out, err);
    } catch (const BaseRuntimeError& e) {
        // This handler comes first so that a library error is reported with its whole chain rather
        // than a single message. Blocks printed before the error stay in the output.
        err << "vimora_flow_run: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "vimora_flow_run: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace vimora::tools
