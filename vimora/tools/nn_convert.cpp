/*
 * Converts a model by loading it into an NNParameter and dumping it again, with the format on each
 * side chosen by that file's name.
 */
#include "nn_convert.h"

#include <exception>

#include "nn_score.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"

namespace vimora::tools {

int run_nn_convert(const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() != 2 || args[0].empty() || args[1].empty()) {
        err << "usage: nn_convert IN.(xml|bin) OUT.(xml|bin)\n";
        return 2;
    }
    try {
        impl_host::NNParameter parameter(0);
        parameter.load_storage(args[0], model_content_type(args[0]));
        // Reached only after a complete load, so an input that cannot be read causes no write to
        // OUT. Two names of the same kind simply rewrite the model in the same format.
        parameter.dump_storage(args[1], model_content_type(args[1]));
        return 0;
    } catch (const BaseRuntimeError& e) {
        err << "nn_convert: " << e.get_message_chain() << '\n';
    } catch (const std::exception& e) {
        err << "nn_convert: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace vimora::tools
