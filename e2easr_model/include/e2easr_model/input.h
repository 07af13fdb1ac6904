// Audio sources that the models pull 16-bit samples from.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <class T>
class Input {
public:
    virtual ~Input() = default;

    // Appends at most `require` samples to `out` (whatever it held stays) and returns how many
    // it stands for; fewer than `require` means the source has no more. A source may first drop
    // `trancate` samples.
    virtual std::size_t data(std::vector<T>& out, std::size_t require, std::size_t trancate) = 0;

    // True once no further samples will come.
    virtual bool end() = 0;
};

// A plain queue of samples, oldest first. Its owner appends to `samples` directly.
class BufferMemory : public Input<short> {
public:
    // Drops the first `trancate` samples (all when fewer are queued), then moves up to `require`
    // samples from the front of the queue to the end of `out`.
    std::size_t data(std::vector<short>& out, std::size_t require, std::size_t trancate) override;

    // True exactly while the queue is empty.
    bool end() override;

    std::vector<short> samples;
};

// Passes another source through and records every sample delivered, in delivery order, until
// its owner clears `samples`.
class InputSampleWrapper : public Input<short> {
public:
    explicit InputSampleWrapper(std::shared_ptr<Input<short>> source);

    std::size_t data(std::vector<short>& out, std::size_t require, std::size_t trancate) override;
    bool end() override;

    std::vector<short> samples;

private:
    std::shared_ptr<Input<short>> source_;
};
