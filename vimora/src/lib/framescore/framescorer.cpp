/*
 * Supplies defaults for scorers that ignore auxiliary data, frame skipping and reset; the default
 * delay is -1.
 */
#include "vimora/framescore/framescorer.h"

namespace vimora {

FrameScorer::~FrameScorer() = default;
void FrameScorer::set_aux_data(std::shared_ptr<const void>) {}
void FrameScorer::set_frame_skip(std::int32_t) {}
void FrameScorer::reset() {}
std::int64_t FrameScorer::get_delay() const { return -1; }

FrameScoreParameter::~FrameScoreParameter() = default;

}  // namespace vimora
