// The two queues between the capture thread and the model thread, with the rate change on the
// way: FifoInput takes mono float blocks at the device rate (48 or 44.1 kHz, range -1 to 1)
// and hands 16 kHz 16-bit samples to a model as its audio source; FifoOutput takes the
// model's 16 kHz 16-bit samples and hands float blocks at the device rate back. Each FIFO has
// one mutex that every operation but FifoInput::end holds for its whole work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "soundry/ai/high_pass.h"
#include "soundry/ai/resample.h"
#include "soundry/ai/speech_models.h"
#include "win32/clock.h"

namespace soundry::ai {

class FifoInput : public Input<short> {
public:
    FifoInput();
    ~FifoInput() override;
    FifoInput(const FifoInput&) = delete;
    FifoInput& operator=(const FifoInput&) = delete;

    // A ring of `size` device samples, both down-converters designed, the rate's block lengths
    // and the chunk bookkeeping (chunk x 160 samples per model chunk; 0 switches it off). False
    // for a rate other than 48000 or 44100, or when the ring or a design cannot be had; such a
    // FIFO holds no data.
    bool BuffInit(std::uint32_t size, std::uint32_t rate, std::uint32_t chunk);
    // Takes all `size` floats, or none (0) when they do not fit.
    std::uint32_t PushData(const float* data, std::uint32_t size);

    // Appends whole 160-sample blocks of 16 kHz samples, up to `require`, waiting in 1 ms steps
    // until the device samples for them are queued or the input has ended; returns the number
    // appended (End ends a wait at once). After End it pads the current model chunk with silence as
    // needed, then gives 0.
    std::size_t data(std::vector<short>& out, std::size_t require, std::size_t trancate) override;
    bool end() override { return data_end_.load(); }

    bool Start();
    void End();
    std::uint32_t GetDataLength();
    bool BuffClear();
    // 48000 or 44100: the rate and block lengths change, buffers and tables stay.
    bool ChangeRate(std::uint32_t rate);

private:
    std::mutex lock_;
    win32::clock::Condition ended_;  // the 1 ms waits of data, cut short by End
    std::atomic<bool> data_end_{false};
    std::uint8_t run_ = 0;
    std::vector<float> ring_;
    std::uint32_t r_pointer_ = 0, w_pointer_ = 0;
    std::uint32_t buff_size_ = 0;
    std::uint32_t data_leng_ = 0;
    std::uint32_t data_per_chunk_ = 0;
    std::uint32_t chunk_size_ = 0;
    std::uint32_t chunk_samples_ = 0;
    std::uint32_t rate_ = 48000;
    std::uint32_t dns_in_fsl_ = kRs48Block;
    std::uint32_t dns_out_fsl_ = kRs16kBlock;
    RsState down48_, down441_;
    float coef48_[kRs16kBlock * kRsTaps] = {};
    std::int32_t offset48_[kRs16kBlock] = {};
    float history48_[kRsDown48History] = {};
    float coef441_[kRs16kBlock * kRsTaps] = {};
    std::int32_t offset441_[kRs16kBlock] = {};
    float history441_[kRsDown441History] = {};
    float in_block_[kRs48Block] = {};
    float out_block_[kRs16kBlock] = {};
    float filter_state_[kHighPassAState] = {};
};

class FifoOutput {
public:
    FifoOutput();
    ~FifoOutput();
    FifoOutput(const FifoOutput&) = delete;
    FifoOutput& operator=(const FifoOutput&) = delete;

    // A ring of size + exec_leng device samples, full of silence; false for a rate other than
    // 48000 or 44100, or when the ring or a design cannot be had.
    bool BuffInit(std::uint32_t size, std::uint32_t exec_leng, std::uint32_t rate);
    // Takes `size` 16 kHz samples (whole 160-sample blocks are converted, the rest dropped) and
    // returns size, or 0 without taking any when the converted samples do not fit.
    std::uint32_t PushData(const short* data, std::uint32_t size);
    // Copies `size` device-rate floats; 0 with `data` untouched when fewer are queued.
    std::uint32_t PopData(float* data, std::uint32_t size);
    bool BuffClear();
    bool ChangeRate(std::uint32_t rate);
    std::uint32_t GetDataLength();

private:
    std::mutex lock_;
    std::vector<float> ring_;
    std::uint32_t r_pointer_ = 0, w_pointer_ = 0;
    std::uint32_t buff_size_ = 0;
    std::uint32_t data_leng_ = 0;
    std::uint32_t rate_ = 48000;
    std::uint32_t ups_in_fsl_ = kRs16kBlock;
    std::uint32_t ups_out_fsl_ = kRs48Block;
    RsState up48_, up441_;
    float coef48_[kRs48Block * kRsTaps] = {};
    std::int32_t offset48_[kRs48Block] = {};
    float history48_[kRsUpHistory] = {};
    float coef441_[kRs441Block * kRsTaps] = {};
    std::int32_t offset441_[kRs441Block] = {};
    float history441_[kRsUpHistory] = {};
    float in_block_[kRs16kBlock] = {};
    float out_block_[kRs48Block] = {};
};

}  // namespace soundry::ai
