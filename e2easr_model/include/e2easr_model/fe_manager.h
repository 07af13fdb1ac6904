// The feature front end's options as a Component, the snapshot that compares two front ends,
// and the operations that run feature streams.
#pragma once

#include <memory>
#include <vector>

#include "e2easr_model/base.h"
#include "e2easr_model/feature_options.h"
#include "e2easr_model/input.h"

struct FEStream;

class FEManager : public Component {
public:
    // Defines the 45 front-end options in their fixed order, each with its default, help text
    // and validator.
    FEManager();
    ~FEManager() override;

    // The options' current values as a record; later sets do not reach a record already taken.
    FeatureOptions getOptions() const;

    // Streams over an input, with the settings of this moment. These three live in the models
    // library (fe_stream.h), above the filter-bank extractor.
    std::shared_ptr<FEStream> createStream(std::shared_ptr<Input<short>> input) const;
    bool nextFrame(std::shared_ptr<FEStream> stream) const;
    std::vector<float> getFeature(std::shared_ptr<FEStream> stream) const;
};

// Clones of another Component's variables, taken at construction; two snapshots compare
// position by position.
class FEConditions : public Component {
public:
    explicit FEConditions(const Component& source);
    ~FEConditions() override;
};
