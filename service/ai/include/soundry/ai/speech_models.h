// The front end's one door to the speech models. Everything the front end uses of them is
// named here, unqualified: the library start-up, the model handles, the result value, the
// matrix type and the audio-source interface. Errors of the models are std::runtime_error.
//
// Until the speech models' library is linked, the small stand-in in least_models/ serves.
#pragma once

#include "least_models/least_models.h"

namespace soundry::ai {

using least_models::DRMatrix;
using least_models::E2EResult;
using least_models::EncoderModel;
using least_models::initializeModelLibrary;
using least_models::Input;
using least_models::SEModel;
using least_models::SpkEncModel;

}  // namespace soundry::ai
