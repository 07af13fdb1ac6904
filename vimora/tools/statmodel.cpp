#include "statmodel.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <limits>
#include <memory>
#include <sstream>

#include "vimora/error.h"
#include "vimora/framescore/multigmm.h"
#include "vimora/io/matrix.h"
#include "vimora/io/opener.h"
#include "vimora/stat/rbm.h"

namespace vimora::tools {
namespace {

constexpr const char* usage =
    "usage: statmodel gmm-score MODEL FRAMES\n"
    "       statmodel gmm-quantize MODEL FRAMES\n"
    "       statmodel rbm-infer [--mean] MODEL FRAMES\n"
    "       statmodel convert rbm|gmm IN OUT\n";

std::string content_type_of(const std::string& name) {
    return boost::algorithm::iends_with(name, ".xml") ? "text/xml" : "application/vimora-bin";
}

std::shared_ptr<FlowItemVector> read_frames(const std::string& name) {
    const Eigen::MatrixXf rows = load_matrix_text<float>(*ref_input_open(name));
    auto frames = std::make_shared<FlowItemVector>();
    frames->reserve(static_cast<std::size_t>(rows.rows()));
    for (Eigen::Index r = 0; r < rows.rows(); ++r)
        frames->push_back(Eigen::VectorXf(rows.row(r).transpose()));
    return frames;
}

// One line per column, the values separated by blanks.
void print_columns(std::ostream& out, const Eigen::MatrixXf& m) {
    out.precision(std::numeric_limits<float>::max_digits10);
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        for (Eigen::Index r = 0; r < m.rows(); ++r) out << (r > 0 ? " " : "") << m(r, c);
        out << '\n';
    }
}

template <class Model>
void convert(const std::string& in, const std::string& out) {
    Model model;
    model.load_storage(in, content_type_of(in));
    model.dump_storage(out, content_type_of(out));
}

void run(const std::string& command, const std::vector<std::string>& operands, bool mean,
         std::ostream& out) {
    if (command == "convert") {
        if (operands[0] == "rbm")
            convert<impl_host::RBMParameter>(operands[1], operands[2]);
        else
            convert<impl_host::MultiGMMParameter>(operands[1], operands[2]);
        return;
    }
    const std::string& model = operands[0];
    const auto frames = read_frames(operands[1]);
    std::ostringstream text;
    if (command == "rbm-infer") {
        impl_host::RBMParameter parameter;
        parameter.load_storage(model, content_type_of(model));
        impl_host::RBMSampler sampler(&parameter);
        sampler.infer_h(frames->cbegin(), frames->cend());
        print_columns(text, mean ? sampler.hid_mean : sampler.hid_sample);
    } else {
        impl_host::MultiGMMParameter parameter;
        parameter.load_storage(model, content_type_of(model));
        impl_host::MultiGMMScorer scorer(&parameter);
        scorer.set_data(frames);
        if (command == "gmm-score") {
            print_columns(text, scorer.get_scores());
        } else {
            for (std::uint64_t t = 0; t < frames->size(); ++t) {
                const Eigen::VectorXf scores = scorer.get_component_scores(0, t);
                Eigen::Index best = 0;
                for (Eigen::Index i = 1; i < scores.size(); ++i)
                    if (scores[i] > scores[best]) best = i;
                text << best << '\n';
            }
        }
    }
    out << text.str();
}

}  // namespace

int run_statmodel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> operands(args.begin() + (args.empty() ? 0 : 1), args.end());
    const std::string command = args.empty() ? "" : args[0];
    const bool mean = command == "rbm-infer" && !operands.empty() && operands[0] == "--mean";
    if (mean) operands.erase(operands.begin());
    const bool known = command == "gmm-score" || command == "gmm-quantize" ||
                       command == "rbm-infer" || command == "convert";
    const std::size_t wanted = command == "convert" ? 3 : 2;
    if (!known || operands.size() != wanted ||
        (command == "convert" && operands[0] != "rbm" && operands[0] != "gmm")) {
        err << usage;
        return 2;
    }
    try {
        run(command, operands, mean, out);
        return 0;
    } catch (const BaseRuntimeError& e) {
        err << "statmodel: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "statmodel: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace vimora::tools
