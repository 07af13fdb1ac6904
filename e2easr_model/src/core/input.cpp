/*
 * Delivers samples from a memory buffer, and wraps another source so that whatever it delivers is
 * also recorded. Both append to the caller's vector and return a count, which may be lower than
 * requested.
 */
#include "e2easr_model/input.h"

#include <algorithm>
#include <utility>

// Dropping comes before reading. With 10 samples buffered, trancate 3 and require 5, the first 3
// are lost, the next 5 are delivered and 2 remain.
std::size_t BufferMemory::data(std::vector<short>& out, std::size_t require, std::size_t trancate) {
    if (trancate != 0) {
        if (trancate <= samples.size())
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(trancate));
        else
            samples.clear();
    }
    const std::size_t count = std::min(require, samples.size());
    const auto first = samples.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    out.insert(out.end(), first, last);
    samples.erase(first, last);
    return count;
}

bool BufferMemory::end() { return samples.empty(); }

InputSampleWrapper::InputSampleWrapper(std::shared_ptr<Input<short>> source)
    : source_(std::move(source)) {}

std::size_t InputSampleWrapper::data(std::vector<short>& out, std::size_t require,
                                     std::size_t trancate) {
    // The caller's vector may already hold samples, so a separate one isolates the new ones for
    // the record.
    std::vector<short> got;
    const std::size_t count = source_->data(got, require, trancate);
    out.insert(out.end(), got.begin(), got.end());
    samples.insert(samples.end(), got.begin(), got.end());
    return count;
}

bool InputSampleWrapper::end() { return source_->end(); }
