/*
 * Holds two mutex-guarded float rings that carry audio between a device running at 48 or 44.1 kHz
 * and models running at 16 kHz. In the input ring, PushData stores device samples as they come,
 * and data() takes whole blocks out, converts them down, high-passes them and appends 16-bit
 * samples. In the output ring, PushData converts 16-bit blocks up before storing them, and PopData
 * copies device samples out. BuffInit must succeed before samples move, because a failed one
 * leaves an empty ring that pushes and pops refuse. A reader waiting in data() leaves on enough
 * samples or on End.
 */
#include "soundry/ai/fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/mmsystem.h"
#include "pcm16.h"
#include "soundry/ai/ai_log.h"
#include "windows.h"

namespace soundry::ai {
namespace {

bool supported_rate(std::uint32_t rate) { return rate == 48000 || rate == 44100; }
// Any rate but 48000 gets the 44.1 kHz block, so callers test supported_rate first.
std::uint32_t device_block(std::uint32_t rate) { return rate == 48000 ? kRs48Block : kRs441Block; }

// Makes a ring of `size` zeroed floats; false when it cannot be had.
bool make_ring(std::vector<float>& ring, std::uint32_t size) {
    try {
        std::vector<float>(size, 0.0f).swap(ring);
        return true;
    } catch (const std::exception&) {
        // A failed allocation drops the old ring too, so nothing goes on with a ring of the wrong
        // size.
        std::vector<float>().swap(ring);
        return false;
    }
}

// The timer resolution of 1 ms for the life of the guard.
struct TimerPeriod {
    TimerPeriod() { timeBeginPeriod(1); }
    ~TimerPeriod() { timeEndPeriod(1); }
};

}  // namespace

// ---- FifoInput --------------------------------------------------------------------------

FifoInput::FifoInput() {
    rs_down48_open(down48_, coef48_, offset48_, history48_);
    rs_down441_open(down441_, coef441_, offset441_, history441_);
}

FifoInput::~FifoInput() = default;

bool FifoInput::BuffInit(std::uint32_t size, std::uint32_t rate, std::uint32_t chunk) {
    AiLogInfo3("FifoInput::BuffInit: size=%u, rate=%u, chunk=%u\n", size, rate, chunk);
    std::lock_guard guard(lock_);
    // run_ at 0 makes data() answer an end of stream with silence once before it returns 0.
    run_ = 0;
    // A new ring starts empty: positions into the old one mean nothing in it.
    r_pointer_ = w_pointer_ = 0;
    data_leng_ = 0;
    buff_size_ = 0;
    if (!make_ring(ring_, size)) {
        AiLogError("FifoInput::BuffInit: ring_buff=NULL, return (false)\n");
        return false;
    }
    if (!rs_down48_design(coef48_, offset48_) || !rs_down441_design(coef441_, offset441_)) {
        std::vector<float>().swap(ring_);
        AiLogError("FifoInput::BuffInit: design failed, return (false)\n");
        return false;
    }
    rs_down48_open(down48_, coef48_, offset48_, history48_);
    rs_down441_open(down441_, coef441_, offset441_, history441_);
    std::fill(std::begin(filter_state_), std::end(filter_state_), 0.0f);
    if (!supported_rate(rate)) {
        std::vector<float>().swap(ring_);
        AiLogError("FifoInput::BuffInit: rate=%d, return (false)\n", static_cast<int>(rate));
        return false;
    }
    buff_size_ = size;
    rate_ = rate;
    dns_in_fsl_ = device_block(rate);
    dns_out_fsl_ = kRs16kBlock;
    chunk_size_ = chunk;
    // In 16 kHz samples: a chunk of 10 blocks is 1600. A chunk of 0 turns the chunk accounting in
    // data() off.
    chunk_samples_ = chunk * kRs16kBlock;
    data_per_chunk_ = 0;
    AiLogInfo3("FifoInput::BuffInit: return (true)\n");
    return true;
}

std::uint32_t FifoInput::PushData(const float* data, std::uint32_t size) {
    std::lock_guard guard(lock_);
    AiLogDebug("FifoInput::PushData: size=%u, data_leng=%u\n", size, data_leng_);
    // All or nothing: a push that does not fit stores no samples and returns 0. The sum is taken
    // in 64 bits because two large 32-bit counts could wrap and pass the test.
    if (ring_.empty() || !data || static_cast<std::uint64_t>(data_leng_) + size > buff_size_)
        return 0;
    // The copy is split at the end of the ring: with buff_size_ 1000, w_pointer_ 900 and size 160,
    // 100 samples go to the end, 60 to the start, and w_pointer_ becomes 60.
    const std::uint32_t first = std::min(size, buff_size_ - w_pointer_);
    std::memcpy(ring_.data() + w_pointer_, data, first * sizeof(float));
    std::memcpy(ring_.data(), data + first, (size - first) * sizeof(float));
    w_pointer_ = (w_pointer_ + size) % buff_size_;
    data_leng_ += size;
    return size;
}

std::size_t FifoInput::data(std::vector<short>& out, std::size_t require, std::size_t trancate) {
    // The wait below is very short; at the usual Windows timer resolution it could last many times
    // longer.
    TimerPeriod period;
    AiLogInfo3("FifoInput::data: require=%zu, trancate=%zu\n", require, trancate);
    // Once data_end_ is set the ring is no longer read, so samples still in it are not delivered.
    if (!data_end_) {
        for (;;) {
            std::unique_lock guard(lock_);
            // Whole blocks only: a request that is not a multiple of 160 gets the blocks it holds.
            const std::size_t blocks = require / dns_out_fsl_;
            const std::size_t in_require = blocks * dns_in_fsl_;
            if (!ring_.empty() && data_leng_ >= in_require) {
                out.reserve(out.size() + blocks * dns_out_fsl_);
                for (std::size_t b = 0; b < blocks; ++b) {
                    const std::uint32_t first = std::min(dns_in_fsl_, buff_size_ - r_pointer_);
                    std::memcpy(in_block_, ring_.data() + r_pointer_, first * sizeof(float));
                    std::memcpy(in_block_ + first, ring_.data(),
                                (dns_in_fsl_ - first) * sizeof(float));
                    r_pointer_ = (r_pointer_ + dns_in_fsl_) % buff_size_;
                    if (rate_ == 48000)
                        rs_down48_process(down48_, in_block_, out_block_);
                    else
                        rs_down441_process(down441_, in_block_, out_block_);
                    HighPassA(dns_out_fsl_, out_block_, filter_state_);
                    for (std::uint32_t i = 0; i < dns_out_fsl_; ++i)
                        out.push_back(to_sample(out_block_[i]));
                    data_leng_ -= dns_in_fsl_;
                    AiLogDebug("FifoInput::data: block %zu, data_leng=%u\n", b, data_leng_);
                }
                const std::size_t delivered = blocks * dns_out_fsl_;
                run_ = 1;
                if (chunk_samples_ != 0) {
                    data_per_chunk_ += static_cast<std::uint32_t>(delivered);
                    // Kept at chunk_samples_ when a chunk is exactly full, so that 0 means nothing
                    // has gone out: with chunks of 1600, 1600 stays and 1920 becomes 320.
                    if (data_per_chunk_ > chunk_samples_) data_per_chunk_ -= chunk_samples_;
                }
                AiLogInfo3("FifoInput::data: return (%zu)\n", delivered);
                return delivered;
            }
            // PushData does not signal, so new samples are found when this wait times out; End
            // wakes it early. A true predicate leaves the loop for the end-of-stream part.
            if (ended_.wait_for(guard, 1, [this] { return data_end_.load(); })) break;
        }
    }
    // End of stream: a chunk of which fewer than 3 blocks went out is padded with silence.
    std::lock_guard guard(lock_);
    if (chunk_samples_ != 0 && data_per_chunk_ != 0) {
        // run_ at 0 asks for silence below. With requests of 160 and 160 samples gone out, two
        // silent replies bring the count to 480, and the next call returns 0.
        if (data_per_chunk_ < 3 * kRs16kBlock) run_ = 0;
        data_per_chunk_ += static_cast<std::uint32_t>(require);
        if (data_per_chunk_ >= chunk_samples_) data_per_chunk_ -= chunk_samples_;
    }
    if (run_) {
        AiLogInfo3("FifoInput::data: end, return (0)\n");
        return 0;
    }
    out.insert(out.end(), require, 0);
    run_ = 1;
    AiLogInfo3("FifoInput::data: end, return (%zu)\n", require);
    return require;
}

bool FifoInput::Start() {
    AiLogInfo3("FifoInput::Start:\n");
    std::lock_guard guard(lock_);
    // Needed after End, or data() would go on answering with the end of stream.
    data_end_ = false;
    run_ = 0;
    return true;
}

void FifoInput::End() {
    AiLogInfo3("FifoInput::End:\n");
    std::lock_guard guard(lock_);
    // Set under the lock so that a reader cannot miss the signal between testing data_end_ and
    // going to sleep.
    data_end_ = true;
    ended_.notify_all();
}

std::uint32_t FifoInput::GetDataLength() {
    std::lock_guard guard(lock_);
    return data_leng_;
}

bool FifoInput::BuffClear() {
    AiLogInfo3("FifoInput::BuffClear:\n");
    std::lock_guard guard(lock_);
    r_pointer_ = w_pointer_ = 0;
    data_leng_ = 0;
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    // The filter and converter histories go with the samples, or the tail of the old sound would
    // leak into the next block.
    std::fill(std::begin(filter_state_), std::end(filter_state_), 0.0f);
    rs_down48_reset(down48_);
    rs_down441_reset(down441_);
    return true;
}

bool FifoInput::ChangeRate(std::uint32_t rate) {
    AiLogInfo3("FifoInput::ChangeRate: rate=%u\n", rate);
    std::lock_guard guard(lock_);
    if (!supported_rate(rate)) {
        AiLogError("FifoInput::ChangeRate: rate=%d, return (false)\n", static_cast<int>(rate));
        return false;
    }
    rate_ = rate;
    dns_in_fsl_ = device_block(rate);
    dns_out_fsl_ = kRs16kBlock;
    return true;
}

// ---- FifoOutput -------------------------------------------------------------------------

FifoOutput::FifoOutput() {
    rs_up_open(up48_, coef48_, offset48_, history48_);
    rs_up_open(up441_, coef441_, offset441_, history441_);
}

FifoOutput::~FifoOutput() = default;

bool FifoOutput::BuffInit(std::uint32_t size, std::uint32_t exec_leng, std::uint32_t rate) {
    AiLogInfo3("FifoOutput::BuffInit: size=%u, exec_leng=%u, rate=%u\n", size, exec_leng, rate);
    std::lock_guard guard(lock_);
    r_pointer_ = w_pointer_ = 0;
    data_leng_ = buff_size_ = 0;
    // Added in 64 bits so that an oversized request is refused instead of wrapping to a small
    // ring.
    const std::uint64_t capacity = static_cast<std::uint64_t>(size) + exec_leng;
    if (capacity > UINT32_MAX || !make_ring(ring_, static_cast<std::uint32_t>(capacity))) {
        std::vector<float>().swap(ring_);
        AiLogError("FifoOutput::BuffInit: ring_buff=NULL, return (false)\n");
        return false;
    }
    if (!supported_rate(rate)) {
        std::vector<float>().swap(ring_);
        AiLogError("FifoOutput::BuffInit: rate=%d, return (false)\n", static_cast<int>(rate));
        return false;
    }
    if (!rs_up48_design(coef48_, offset48_) || !rs_up441_design(coef441_, offset441_)) {
        std::vector<float>().swap(ring_);
        AiLogError("FifoOutput::BuffInit: design failed, return (false)\n");
        return false;
    }
    rs_up_open(up48_, coef48_, offset48_, history48_);
    rs_up_open(up441_, coef441_, offset441_, history441_);
    buff_size_ = static_cast<std::uint32_t>(capacity);
    // PopData can deliver from the first call, while PushData finds no room until samples have
    // been popped. With both positions at 0, new audio lands behind the silence still to be
    // played.
    data_leng_ = buff_size_;  // starts full of silence
    rate_ = rate;
    ups_in_fsl_ = kRs16kBlock;
    ups_out_fsl_ = device_block(rate);
    AiLogInfo3("FifoOutput::BuffInit: return (true)\n");
    return true;
}

std::uint32_t FifoOutput::PushData(const short* data, std::uint32_t size) {
    std::lock_guard guard(lock_);
    AiLogDebug("FifoOutput::PushData: size=%u, data_leng=%u\n", size, data_leng_);
    const std::uint64_t converted = static_cast<std::uint64_t>(size) * ups_out_fsl_ / ups_in_fsl_;
    if (ring_.empty() || !data || converted + data_leng_ > buff_size_) return 0;
    // Whole blocks only, so no more than `converted` samples are written and unread ones are not
    // overwritten.
    for (std::uint32_t block = 0; block + ups_in_fsl_ <= size; block += ups_in_fsl_) {
        for (std::uint32_t i = 0; i < ups_in_fsl_; ++i)
            in_block_[i] = static_cast<float>(data[block + i]);
        if (rate_ == 48000)
            rs_up48_process(up48_, in_block_, out_block_);
        else
            rs_up441_process(up441_, in_block_, out_block_);
        for (std::uint32_t i = 0; i < ups_out_fsl_; ++i) {
            // Brings the 16-bit scale back to floats of about -1 to 1; the position wraps per
            // sample because a block may straddle the end of the ring.
            ring_[w_pointer_] = out_block_[i] * (1.0f / 32768.0f);
            if (++w_pointer_ == buff_size_) w_pointer_ = 0;
        }
        data_leng_ += ups_out_fsl_;
    }
    return size;
}

std::uint32_t FifoOutput::PopData(float* data, std::uint32_t size) {
    std::lock_guard guard(lock_);
    AiLogDebug("FifoOutput::PopData: size=%u, data_leng=%u\n", size, data_leng_);
    // Too few samples gives 0 and leaves `data` untouched, so the caller never gets a partial
    // block.
    if (ring_.empty() || !data || data_leng_ < size) return 0;
    const std::uint32_t first = std::min(size, buff_size_ - r_pointer_);
    std::memcpy(data, ring_.data() + r_pointer_, first * sizeof(float));
    std::memcpy(data + first, ring_.data(), (size - first) * sizeof(float));
    r_pointer_ = (r_pointer_ + size) % buff_size_;
    data_leng_ -= size;
    return size;
}

bool FifoOutput::BuffClear() {
    AiLogInfo3("FifoOutput::BuffClear:\n");
    std::lock_guard guard(lock_);
    r_pointer_ = w_pointer_ = 0;
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    // Full of silence again, as after BuffInit, so the playback lead is restored.
    data_leng_ = buff_size_;
    rs_up_reset(up48_);
    rs_up_reset(up441_);
    return true;
}

bool FifoOutput::ChangeRate(std::uint32_t rate) {
    AiLogInfo3("FifoOutput::ChangeRate: rate=%u\n", rate);
    std::lock_guard guard(lock_);
    if (!supported_rate(rate)) {
        AiLogError("FifoOutput::ChangeRate: rate=%d, return (false)\n", static_cast<int>(rate));
        return false;
    }
    rate_ = rate;
    ups_in_fsl_ = kRs16kBlock;
    ups_out_fsl_ = device_block(rate);
    return true;
}

std::uint32_t FifoOutput::GetDataLength() {
    std::lock_guard guard(lock_);
    return data_leng_;
}

}  // namespace soundry::ai
