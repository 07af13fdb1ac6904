#include "flow_run.h"

#include "block_option.h"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "vimora/error.h"
#include "vimora/frontend/flow.h"
#include "vimora/io/matrix.h"
#include "vimora/io/opener.h"

namespace vimora::tools {
namespace {

constexpr const char* usage =
    "usage: vimora_flow_run [--block N] FLOW.xml FRAMES.txt\n"
    "       vimora_flow_run --dump FLOW.xml\n";

std::unique_ptr<Flow> load_flow(const std::string& resource) {
    auto stream = ref_input_open(resource);
    return std::make_unique<Flow>("", *stream);
}

struct ItemPrinter : boost::static_visitor<void> {
    explicit ItemPrinter(std::ostream& out) : out(out) {}
    void operator()(unknown*) const {}
    void operator()(const Eigen::VectorXf& values) const {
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

int run(const std::vector<std::string>& files, std::optional<std::size_t> block, std::ostream& out) {
    const auto flow = load_flow(files[0]);
    const Eigen::MatrixXf rows = load_matrix_text<float>(*ref_input_open(files[1]));
    FlowItemVector frames;
    frames.reserve(static_cast<std::size_t>(rows.rows()));
    for (Eigen::Index r = 0; r < rows.rows(); ++r)
        frames.emplace_back(Eigen::VectorXf(rows.row(r).transpose()));

    OutputBuffer* buffer = flow->get_output_buffer("");
    const std::size_t step = block.value_or(std::max<std::size_t>(frames.size(), 1));
    flow->info(PackInfo(1, 1, static_cast<std::uint64_t>(rows.cols()), 0), "");
    for (std::size_t first = 0; first < frames.size(); first += step) {
        const std::size_t last = std::min(frames.size(), first + step);
        flow->feed(frames.cbegin() + static_cast<std::ptrdiff_t>(first),
                   frames.cbegin() + static_cast<std::ptrdiff_t>(last), "");
        print_items(out, buffer->items);
        buffer->info(PackInfo(1, 0, 0, 0));
    }
    flow->info(PackInfo(2, 0, 0, 0), "");
    print_items(out, flow->get_output_buffer("")->items);
    return 0;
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
    std::vector<std::string> files = args;
    bool dump = false;
    std::optional<std::size_t> block;
    if (!files.empty() && files.front() == "--dump") {
        dump = true;
        files.erase(files.begin());
        if (files.size() != 1) {
            err << usage;
            return 2;
        }
    } else {
        if (!take_block_option(files, block)) {
            err << "vimora_flow_run: --block needs a whole number of frames of 1 or more\n"
                << usage;
            return 2;
        }
        if (files.size() != 2) {
            err << usage;
            return 2;
        }
    }
    try {
        if (dump) {
            load_flow(files[0])->dump_xml(out);
            return 0;
        }
        return run(files, block, out);
    } catch (const BaseRuntimeError& e) {
        err << "vimora_flow_run: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "vimora_flow_run: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace vimora::tools
