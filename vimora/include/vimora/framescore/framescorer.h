// Frame scorers (frames in, one column of scores per frame out) and the parameters that make
// them.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/base/flow_item.h"

namespace vimora {

// The frames of one block: one item per frame, each holding a float vector of one length.
using FrameList = std::shared_ptr<const FlowItemVector>;

class FrameScorer {
public:
    virtual ~FrameScorer();

    // Hands over the next block of frames; the scores are computed when first read.
    virtual void set_data(FrameList frames) = 0;
    // No scorer reads auxiliary data.
    virtual void set_aux_data(std::shared_ptr<const void> data);
    // Scores every k-th frame only and repeats each score k times; the base ignores it.
    virtual void set_frame_skip(std::int32_t k);
    // Starts a new stream; the base keeps nothing.
    virtual void reset();
    virtual std::int64_t get_delay() const;
    virtual float get_score(std::uint64_t frame, std::uint64_t dimension) = 0;
    virtual std::uint64_t get_score_dim() const = 0;
    // One row per score dimension, one column per frame.
    virtual Eigen::MatrixXf get_scores() = 0;
};

class FrameScoreParameter {
public:
    // The kind of parameter ("NN", "MultiGMM").
    virtual std::string get_type() const = 0;
    // A new scorer that refers to this parameter, which must outlive it.
    virtual std::shared_ptr<FrameScorer> create_scorer() const = 0;
    virtual ~FrameScoreParameter();
};

}  // namespace vimora
