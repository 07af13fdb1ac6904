// The front end's one door to the speech models. Everything the front end uses of them is
// named here, unqualified: the library start-up, the model handles, the result value, the
// matrix type and the audio-source interface. Errors of the models are std::runtime_error.
//
// The result value, the matrix and the audio source are the speech models' own (global names);
// until their model handles land, the small stand-in in least_models/ provides those.
#pragma once

#include "e2easr_model/drmatrix.h"
#include "e2easr_model/input.h"
#include "e2easr_model/result.h"
#include "least_models/least_models.h"

namespace soundry::ai {

using least_models::EncoderModel;
using least_models::initializeModelLibrary;
using least_models::SEModel;
using least_models::SpkEncModel;

}  // namespace soundry::ai
