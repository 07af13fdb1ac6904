// The front end's one door to the speech models. Everything the front end uses of them is
// named here, unqualified: the library start-up, the model handles, the result value, the
// matrix type and the audio-source interface. Errors of the models are std::runtime_error.
#pragma once

#include "e2easr_model/drmatrix.h"
#include "e2easr_model/encoder_model.h"
#include "e2easr_model/input.h"
#include "e2easr_model/result.h"
#include "e2easr_model/se_model.h"
#include "e2easr_model/spkenc_model.h"

namespace soundry::ai {

using ::EncoderModel;
using ::initializeModelLibrary;
using ::SEModel;
using ::SpkEncModel;

// The library's start-up followed, once per process, by the registration of the fixed-arithmetic
// layers that the built-in model files are made of (a gain over the waveform, a per-row product
// as the speaker layer). Every model load of the front end comes after it.
void startSpeechModels();

// The driver package's folder of the built-in model files, and their names: row = model number
// - 1; column 0 the enhancement model of the live path, 1 the target-speaker model and 2 the
// speaker encoder of the personal model making.
inline constexpr const char* kBuiltInModelFolder = "C:\\Windows\\System32\\MarlowSyDriver\\";
inline constexpr const char* kBuiltInModelNames[3][3] = {
    {"model_se_streaming_RTF0.5_v2.bin", "model_tsse_streaming_rtf0.5_v2.bin",
     "model_spkenc_rtf0.5_v2.bin"},
    {"model_se_streaming_RTF0.25_v2.bin", "model_tsse_streaming_rtf0.25_v2.bin",
     "model_spkenc_rtf0.25_v2.bin"},
    {"model_se_streaming_RTF0.10_v2.bin", "model_tsse_streaming_rtf0.10_v2.bin",
     "model_spkenc_rtf0.10_v2.bin"},
};

}  // namespace soundry::ai
