/*
 * Collects feature frames into a chunk of limited size and hands out the context at either end.
 * The push methods all end in pushFrame, which refuses a frame when the chunk is full and pads the
 * start of the very first chunk. The batch versions check the room beforehand, so a batch is
 * refused as a whole.
 */
#include "e2easr_model/chunk.h"

#include <algorithm>
#include <utility>

#include <boost/variant/get.hpp>

namespace {

const Eigen::VectorXf& frameOf(const vimora::FlowItem& item) {
    return boost::get<Eigen::VectorXf>(item);
}

vimora::FlowItem zeroFrame(Eigen::Index length) {
    // Zero yields a lazy expression; eval turns it into a real vector that the item can hold.
    return vimora::FlowItem(Eigen::VectorXf::Zero(length).eval());
}

}  // namespace

Chunk::Chunk(std::int64_t index, std::int64_t size, std::int64_t overlap)
    : index_(index), items_(std::make_shared<Items>()), size_(size), overlap_(overlap) {}

// Chunk 0 has no predecessor to supply context, so zero frames stand in for it. Once anything is
// stored the answer is 0.
std::uint64_t Chunk::leadingZeros() const {
    return index_ == 0 && items_->empty() ? contextCount() : 0;
}

std::size_t Chunk::contextCount() const {
    return static_cast<std::size_t>(std::max<std::int64_t>(overlap_, 0));
}

bool Chunk::pushFrame(Eigen::VectorXf frame) {
    if (full()) return false;
    // Read before anything is stored, because the first push changes the answer. With an overlap
    // of 2, the first frame of chunk 0 leaves three items behind.
    const std::uint64_t zeros = leadingZeros();
    for (std::uint64_t i = 0; i < zeros; ++i) items_->push_back(zeroFrame(frame.size()));
    items_->emplace_back(std::move(frame));
    return true;
}

bool Chunk::push(const Eigen::VectorXf& frame) { return pushFrame(frame); }

bool Chunk::pushVector(const std::vector<float>& frame) {
    // The map only views the vector's memory; conversion to the by-value parameter makes the copy
    // that is kept.
    return pushFrame(Eigen::Map<const Eigen::VectorXf>(frame.data(),
                                                       static_cast<Eigen::Index>(frame.size())));
}

bool Chunk::pushItems(const Items& frames) {
    if (frames.empty()) return true;
    // The padding takes room too: 4 frames pushed into an empty chunk 0 with an overlap of 2 need
    // 6 places.
    if (room() < frames.size() + leadingZeros()) return false;
    for (const auto& item : frames) push(frameOf(item));
    return true;
}

bool Chunk::pushVectors(const std::vector<std::vector<float>>& frames) {
    if (frames.empty()) return true;
    if (room() < frames.size() + leadingZeros()) return false;
    for (const auto& frame : frames) pushVector(frame);
    return true;
}

// Once one item is carried, those after it are carried too, even if they would fit, which
// preserves their order. If carried already has items on entry, nothing is pushed.
void Chunk::pushCarrying(const Items& items, Items& carried) {
    for (const auto& item : items)
        if (!carried.empty() || !pushItems(Items{item})) carried.push_back(item);
}

// Missing frames are added behind the real ones: with an overlap of 3 and frames a and b, the
// result is a, b, zero. An empty chunk gives an empty list, since no frame length is known.
Chunk::Items Chunk::head() const {
    if (items_->empty()) return {};
    const std::size_t wanted = contextCount();
    if (items_->size() >= wanted) return Items(items_->begin(), items_->begin() + wanted);
    Items result(*items_);
    const Eigen::Index length = frameOf(items_->front()).size();
    while (result.size() < wanted) result.push_back(zeroFrame(length));
    return result;
}

// Mirror image of head, with the zeros in front: an overlap of 3 and frames a and b give zero, a,
// b.
Chunk::Items Chunk::tail() const {
    if (items_->empty()) return {};
    const std::size_t wanted = contextCount();
    if (items_->size() >= wanted) return Items(items_->end() - wanted, items_->end());
    const Eigen::Index length = frameOf(items_->front()).size();
    Items result;
    while (result.size() + items_->size() < wanted) result.push_back(zeroFrame(length));
    result.insert(result.end(), items_->begin(), items_->end());
    return result;
}
