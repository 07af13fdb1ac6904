#include "nn_score.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <limits>

#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/io/matrix.h"
#include "vimora/io/opener.h"

namespace vimora::tools {

int run_nn_score(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << "usage: nn_score MODEL.(xml|bin) FRAMES.txt\n";
        return 2;
    }
    try {
        const std::string& model = args[0];
        impl_host::NNParameter parameter(0);
        parameter.load_storage(model, boost::algorithm::iends_with(model, ".xml") ? "text/xml"
                                                                                : "application/vimora-bin");
        const Eigen::MatrixXf rows = load_matrix_text<float>(*ref_input_open(args[1]));
        auto frames = std::make_shared<FlowItemVector>();
        for (Eigen::Index r = 0; r < rows.rows(); ++r)
            frames->push_back(Eigen::VectorXf(rows.row(r).transpose()));
        const auto scorer = parameter.create_scorer();
        scorer->set_data(frames);
        const Eigen::MatrixXf scores = scorer->get_scores();
        out.precision(std::numeric_limits<float>::max_digits10);
        for (Eigen::Index t = 0; t < scores.cols(); ++t) {
            for (Eigen::Index d = 0; d < scores.rows(); ++d) out << (d > 0 ? " " : "") << scores(d, t);
            out << '\n';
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
