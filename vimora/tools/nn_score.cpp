/*
 * Scores a text matrix of frames with a neural network model and prints one line of scores per
 * frame. The frames are read completely first, then go to a single scorer, either all at once or
 * in blocks. Usage errors give 2 before any file is opened; exceptions from loading or scoring
 * give 1.
 */
#include "nn_score.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/io/matrix.h"
#include "vimora/io/opener.h"

namespace vimora::tools {
namespace {

constexpr const char* usage = "usage: nn_score [--block N] MODEL.(xml|bin) FRAMES.txt\n";

// A block size of 1 or more, written in decimal digits only.
std::optional<std::size_t> block_size(const std::string& text) {
    // Nine digits at most means a value up to 999999999, which fits an unsigned long even where
    // that has 32 bits. Leading zeros are accepted, so "007" is 7.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::size_t n = std::stoul(text);
    if (n == 0) return std::nullopt;
    return n;
}

// Each column of the matrix is a frame and each row a score. The precision is the one run_nn_score
// has set on the stream.
void print_scores(std::ostream& out, const Eigen::MatrixXf& scores) {
    for (Eigen::Index t = 0; t < scores.cols(); ++t) {
        for (Eigen::Index d = 0; d < scores.rows(); ++d) out << (d > 0 ? " " : "") << scores(d, t);
        out << '\n';
    }
}

}  // namespace

std::string model_content_type(const std::string& path) {
    return boost::algorithm::iends_with(path, ".xml") ? "text/xml" : "application/vimora-bin";
}

int run_nn_score(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<std::size_t> block;
    std::vector<std::string> files = args;
    if (!files.empty() && files.front() == "--block") {
        // A missing value and a malformed one both end up as an empty optional and share the
        // message below.
        block = files.size() >= 2 ? block_size(files[1]) : std::nullopt;
        if (!block) {
            err << "nn_score: --block needs a whole number of frames of 1 or more\n" << usage;
            return 2;
        }
        files.erase(files.begin(), files.begin() + 2);
    }
    if (files.size() != 2) {
        err << usage;
        return 2;
    }
    try {
        const std::string& model = files[0];
        impl_host::NNParameter parameter(0);
        parameter.load_storage(model, model_content_type(model));
        const Eigen::MatrixXf rows = load_matrix_text<float>(*ref_input_open(files[1]));
        FlowItemVector frames;
        for (Eigen::Index r = 0; r < rows.rows(); ++r)
            frames.push_back(Eigen::VectorXf(rows.row(r).transpose()));
        // Nine significant digits for float, enough to read the same value back. The setting stays
        // on the caller's stream.
        out.precision(std::numeric_limits<float>::max_digits10);
        // Declared after parameter, so it is destroyed before the model it was created from.
        const auto scorer = parameter.create_scorer();
        if (!block) {
            scorer->set_data(std::make_shared<FlowItemVector>(std::move(frames)));
            print_scores(out, scorer->get_scores());
            return 0;
        }
        // The same scorer serves all blocks, which lets the layer states carry over. With 5 frames
        // and blocks of 2 it gets 2, 2 and 1 frames. Scores already printed remain when a later
        // block fails.
        for (std::size_t first = 0; first < frames.size(); first += *block) {
            const std::size_t last = std::min(frames.size(), first + *block);
            scorer->set_data(std::make_shared<FlowItemVector>(
                frames.begin() + static_cast<std::ptrdiff_t>(first),
                frames.begin() + static_cast<std::ptrdiff_t>(last)));
            print_scores(out, scorer->get_scores());
        }
        // Only models with such a layer get the empty block; for others the last block of frames
        // ends the run.
        if (parameter.has_lcblstm_layer()) {
            scorer->set_data(std::make_shared<FlowItemVector>());
            print_scores(out, scorer->get_scores());
        }
        return 0;
    } catch (const BaseRuntimeError& e) {
        err << "nn_score: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "nn_score: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace vimora::tools
