// The buffer in which a model collects the frames of one chunk: `size` frames of its own and
// `overlap` context frames on each side. The first chunk of a run (index 0) starts with
// `overlap` zero frames as its left context.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vimora/base/flow_item.h"

class Chunk {
public:
    using Items = std::vector<vimora::FlowItem>;

    // size −1 with overlap 0 makes a chunk without limit.
    Chunk(std::int64_t index, std::int64_t size, std::int64_t overlap);

    // Appends a copy of the frame; false (nothing changes) when the chunk is full.
    bool push(const Eigen::VectorXf& frame);
    bool pushVector(const std::vector<float>& frame);

    // Appends every frame of the list, or none when they do not all fit (the zero frames the
    // first chunk starts with count too). An item that is no float vector raises boost::bad_get;
    // the frames before it stay.
    bool pushItems(const Items& frames);
    bool pushVectors(const std::vector<std::vector<float>>& frames);

    std::size_t count() const { return items_->size(); }
    bool empty() const { return items_->empty(); }
    // Capacity size + 2·overlap, in wrapping 64-bit arithmetic.
    bool full() const { return count() == capacity(); }
    std::uint64_t room() const { return capacity() - count(); }

    std::shared_ptr<Items> getItems() const { return items_; }

    // The leading and the trailing `overlap` frames, padded with zero frames of the first
    // frame's length (after, resp. before, the frames) when the chunk holds fewer.
    Items head() const;
    Items tail() const;

    std::int64_t index() const { return index_; }
    std::int64_t size() const { return size_; }
    std::int64_t overlap() const { return overlap_; }

    // Pushes the items one by one as far as the chunk has room and appends the rest, in order,
    // to `carried` (also every item once `carried` holds any), so that nothing is dropped.
    void pushCarrying(const Items& items, Items& carried);

private:
    std::uint64_t capacity() const {
        return static_cast<std::uint64_t>(size_) + 2u * static_cast<std::uint64_t>(overlap_);
    }
    // The zero frames a push onto an empty first chunk puts in front.
    std::uint64_t leadingZeros() const;
    std::size_t contextCount() const;
    bool pushFrame(Eigen::VectorXf frame);

    std::int64_t index_;
    std::shared_ptr<Items> items_;
    std::int64_t size_;
    std::int64_t overlap_;
};
