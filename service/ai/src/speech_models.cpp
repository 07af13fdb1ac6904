/*
 * Initializes the model library on every call, but registers the test layers once per process,
 * whichever thread comes first.
 */
#include "soundry/ai/speech_models.h"

#include <mutex>

#include "e2easr_model/testlayers/speech_test_layers.h"

namespace soundry::ai {

void startSpeechModels() {
    initializeModelLibrary();
    static std::once_flag layers;
    std::call_once(layers, [] { speech_test_layers::registTestLayers(); });
}

}  // namespace soundry::ai
