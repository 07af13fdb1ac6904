// A feature stream: one input cut into frames, with the filter-bank extractor that turns each
// frame into features, or none ("none": the frames' new samples themselves). FEManager creates
// and drives it (fe_manager.h).
#pragma once

#include <memory>

#include "e2easr_model/fe_manager.h"
#include "e2easr_model/frame_data.h"
#include "e2easr_model/input.h"
#include "feature_extractor/fbank.h"

struct FEStream {
    std::shared_ptr<FeatureExtractor> extractor;  // empty for "none"
    std::shared_ptr<Input<short>> input;          // for "none" a recording wrapper
    std::shared_ptr<FrameData> frames;            // reads through `input`
};
