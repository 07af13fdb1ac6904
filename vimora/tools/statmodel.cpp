/*
 * Scores, quantizes, trains and converts statistical models: Gaussian mixture sets, their
 * statistics and RBMs. run_statmodel checks the command and the number of operands, then calls
 * train or run through guarded, which maps exceptions to exit code 1. Those two index their
 * operands without checking, so they depend on that order. Frames come from text matrices with one
 * frame a row, and the format of a model file follows from its name.
 */
#include "statmodel.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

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
    "       statmodel gmm-train [--iterations N] [--align FILE] [--min-occupancy X]\n"
    "                 [--weight-floor X] [--variance-floor X] [--stats OUT] MODEL FRAMES OUT\n"
    "       statmodel convert rbm|gmm|stats IN OUT\n";

// The ending is compared without regard to letter case, so "M.XML" is XML too; any other name
// selects the binary form, for reading and writing alike.
std::string content_type_of(const std::string& name) {
    return boost::algorithm::iends_with(name, ".xml") ? "text/xml" : "application/vimora-bin";
}

// The frames are returned in a shared pointer because that is what the scorers' set_data takes;
// train hands the same vector to a new scorer in each iteration.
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
    // Nine significant digits let a float be read back exactly. The precision stays set on the
    // stream passed in.
    out.precision(std::numeric_limits<float>::max_digits10);
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        for (Eigen::Index r = 0; r < m.rows(); ++r) out << (r > 0 ? " " : "") << m(r, c);
        out << '\n';
    }
}

template <class Model>
void convert(const std::string& in, const std::string& out) {
    // The load finishes before the dump starts, so an unreadable input throws before anything is
    // written.
    Model model;
    model.load_storage(in, content_type_of(in));
    model.dump_storage(out, content_type_of(out));
}

// The settings of gmm-train with their defaults: one iteration, a variance floor of 0.01 and the
// other limits at 0. An empty align puts every frame into mixture 0, and an empty stats writes no
// statistics.
struct TrainOptions {
    long iterations = 1;
    std::string align;
    float min_occupancy = 0.0f;
    float weight_floor = 0.0f;
    float variance_floor = 0.01f;
    std::string stats;
};

// The mixture of every frame: one index a line, as many lines as frames.
std::vector<int> read_alignment(const std::string& name, std::size_t frames) {
    std::vector<int> mixtures;
    const auto stream = ref_input_open(name);
    std::string line;
    while (std::getline(*stream, line)) {
        // Blank lines are skipped and do not count towards the number of frames.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Trimming removes a trailing carriage return that lexical_cast would refuse. Text that is
        // not an integer throws, which guarded reports with exit code 1.
        mixtures.push_back(boost::lexical_cast<int>(boost::algorithm::trim_copy(line)));
    }
    // train reads mixtures[t] for every frame, so a shorter list would be read past its end and a
    // longer one would not match the frames.
    if (mixtures.size() != frames)
        throw std::runtime_error("the alignment has " + std::to_string(mixtures.size()) +
                                 " lines for " + std::to_string(frames) + " frames");
    return mixtures;
}

// EM iterations: accumulate every frame into its mixture, report the average log likelihood
// the set gives the frames, update means, covariances and weights.
void train(const TrainOptions& options, const std::vector<std::string>& operands,
           std::ostream& out) {
    impl_host::MultiGMMParameter parameter;
    parameter.load_storage(operands[0], content_type_of(operands[0]));
    const auto frames = read_frames(operands[1]);
    const std::vector<int> mixtures = options.align.empty()
                                          ? std::vector<int>(frames->size(), 0)
                                          : read_alignment(options.align, frames->size());
    bool full = false;
    // One entry of chols with other than one column is enough to make the statistics full for the
    // whole set.
    for (const auto& chol : parameter.chols) full = full || chol.cols() != 1;
    // Lives outside the loop because the statistics of the last iteration may still be written
    // after it.
    impl_host::MultiGMMStat statistics(full);
    for (long iteration = 1; iteration <= options.iterations; ++iteration) {
        // Each iteration starts from empty statistics; otherwise frames scored with the older
        // parameters would be counted again.
        statistics = impl_host::MultiGMMStat(full);
        // A new scorer per iteration works on the parameters as the previous update left them.
        impl_host::MultiGMMScorer scorer(&parameter);
        scorer.set_data(frames);
        double likelihood = 0.0;
        for (std::size_t t = 0; t < frames->size(); ++t) {
            // The likelihood is measured before this iteration's update, so the first line
            // describes the model as loaded, and no line describes the model that is finally
            // written.
            likelihood += scorer.get_score(t, static_cast<std::uint64_t>(mixtures[t]));
            statistics.accumulate_frame(scorer, mixtures[t], static_cast<int>(t));
        }
        // A separate stream keeps the precision of 10 from changing the caller's stream.
        std::ostringstream line;
        line.precision(10);
        line << "iteration " << iteration << ": average log-likelihood "
             << likelihood / static_cast<double>(frames->size()) << '\n';
        out << line.str();
        parameter.update(statistics, options.min_occupancy, options.weight_floor,
                         options.variance_floor, true, true, true);
    }
    parameter.dump_storage(operands[2], content_type_of(operands[2]));
    // These are the statistics that produced the last update, gathered with the parameters from
    // before it.
    if (!options.stats.empty()) statistics.dump_storage(options.stats, content_type_of(options.stats));
}

// Expects a command and operands that run_statmodel has checked. That is why the last branches
// need no test: what is neither rbm nor stats is gmm, and what is neither rbm-infer nor gmm-score
// is gmm-quantize.
void run(const std::string& command, const std::vector<std::string>& operands, bool mean,
         std::ostream& out) {
    if (command == "convert") {
        if (operands[0] == "rbm")
            convert<impl_host::RBMParameter>(operands[1], operands[2]);
        else if (operands[0] == "stats")
            convert<impl_host::MultiGMMStat>(operands[1], operands[2]);
        else
            convert<impl_host::MultiGMMParameter>(operands[1], operands[2]);
        return;
    }
    const std::string& model = operands[0];
    const auto frames = read_frames(operands[1]);
    // Results are collected here and written at the end, so a command that fails halfway leaves
    // nothing in the output.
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
            // Prints for each frame the index of the best component of mixture 0. Only a strictly
            // greater score replaces the best, so ties go to the lowest index: scores of -3, -1,
            // -1 give 1.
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

// Runs a command: exit code 0, or 1 with the library's message.
template <class Command>
int guarded(std::ostream& err, Command command) {
    try {
        command();
        return 0;
    } catch (const BaseRuntimeError& e) {
        // Handled first so that a library error shows its whole message chain.
        err << "statmodel: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "statmodel: " << e.what() << '\n';
    }
    return 1;
}

// Takes the options of gmm-train off the front of `operands`; false for a usage error.
bool take_train_options(std::vector<std::string>& operands, TrainOptions& options) {
    std::size_t k = 0;
    try {
        // Options come in pairs of name and value, hence the step of 2. With "--iterations 3 M F
        // OUT" the loop stops at k = 2 and three operands remain. A repeated option keeps its last
        // value.
        for (; k < operands.size() && operands[k].rfind("--", 0) == 0; k += 2) {
            const std::string& name = operands[k];
            if (k + 1 >= operands.size()) return false;
            const std::string& value = operands[k + 1];
            if (name == "--iterations") {
                // lexical_cast accepts only a complete number, so "3x" throws and becomes a usage
                // error in the handler below.
                options.iterations = boost::lexical_cast<long>(value);
                if (options.iterations < 1) return false;
            } else if (name == "--align") {
                options.align = value;
            } else if (name == "--min-occupancy") {
                options.min_occupancy = boost::lexical_cast<float>(value);
            } else if (name == "--weight-floor") {
                options.weight_floor = boost::lexical_cast<float>(value);
            } else if (name == "--variance-floor") {
                options.variance_floor = boost::lexical_cast<float>(value);
            } else if (name == "--stats") {
                options.stats = value;
            } else {
                return false;
            }
        }
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    // Erasing waits until the loop is over, because name and value refer to elements of operands.
    // After a usage error operands is unchanged.
    operands.erase(operands.begin(), operands.begin() + static_cast<std::ptrdiff_t>(k));
    return true;
}

}  // namespace

int run_statmodel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Without arguments this stays an empty range, and the empty command below then leads to the
    // usage text.
    std::vector<std::string> operands(args.begin() + (args.empty() ? 0 : 1), args.end());
    const std::string command = args.empty() ? "" : args[0];
    // gmm-train goes its own way because its options must come off before the three operands can
    // be counted.
    if (command == "gmm-train") {
        TrainOptions options;
        if (!take_train_options(operands, options) || operands.size() != 3) {
            err << usage;
            return 2;
        }
        return guarded(err, [&] { train(options, operands, out); });
    }
    // --mean is recognised only for rbm-infer and only in front of the operands; it has to be
    // removed before they are counted.
    const bool mean = command == "rbm-infer" && !operands.empty() && operands[0] == "--mean";
    if (mean) operands.erase(operands.begin());
    const bool known = command == "gmm-score" || command == "gmm-quantize" ||
                       command == "rbm-infer" || command == "convert";
    const std::size_t wanted = command == "convert" ? 3 : 2;
    // The count is tested before operands[0] is read, so a convert without operands ends here and
    // not in an access to an empty vector.
    if (!known || operands.size() != wanted ||
        (command == "convert" && operands[0] != "rbm" && operands[0] != "gmm" &&
         operands[0] != "stats")) {
        err << usage;
        return 2;
    }
    return guarded(err, [&] { run(command, operands, mean, out); });
}

}  // namespace vimora::tools
