// The four fixed-ratio rate converters between the device rates and the models' 16 kHz:
// 48 kHz -> 16 kHz (480 -> 160 samples per 10 ms), 44.1 kHz -> 16 kHz (441 -> 160) and the
// reverse ones (160 -> 480, 160 -> 441). Each output sample is a 31-tap weighted sum of the
// input; the weights come from a Kaiser-windowed sinc prototype interpolated 1024-fold through
// the FFT when a FIFO is set up. A converter delays by 16 input samples.
//
// A converter state refers to tables and a history that its owner keeps: coefficients
// (31 per output sample), offsets (one start index per output sample) and a history of 31
// samples plus one input block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace soundry::ai {

inline constexpr int kRsTaps = 31;
inline constexpr std::size_t kRs48Block = 480;
inline constexpr std::size_t kRs441Block = 441;
inline constexpr std::size_t kRs16kBlock = 160;
inline constexpr std::size_t kRsDown48History = kRs48Block + kRsTaps;    // 511
inline constexpr std::size_t kRsDown441History = kRs441Block + kRsTaps;  // 472
inline constexpr std::size_t kRsUpHistory = kRs16kBlock + kRsTaps;       // 191

struct RsState {
    const float* coef = nullptr;
    const std::int32_t* offset = nullptr;
    float* history = nullptr;
};

// The prototype's taps p[0..15] (p[-m] = p[m]) for the cut-off fc (a fraction of the input
// rate): 0.14 for the down-converters, 0.40 for the up-converters.
void rs_prototype(double fc, float (&taps)[16]);

// open binds the three references and clears the history; reset clears the history.
void rs_down48_open(RsState& s, const float* coef, const std::int32_t* offset, float* history);
void rs_down48_reset(RsState& s);
void rs_down48_process(RsState& s, const float* in, float* out);  // 480 in, 160 out
void rs_down441_open(RsState& s, const float* coef, const std::int32_t* offset, float* history);
void rs_down441_reset(RsState& s);
void rs_down441_process(RsState& s, const float* in, float* out);  // 441 in, 160 out
void rs_up_open(RsState& s, const float* coef, const std::int32_t* offset, float* history);
void rs_up_reset(RsState& s);
void rs_up48_process(RsState& s, const float* in, float* out);   // 160 in, 480 out
void rs_up441_process(RsState& s, const float* in, float* out);  // 160 in, 441 out

// Fill the coefficient table (31 x outputs floats) and the offset table (outputs entries).
// 1 on success; 0 when the scratch memory cannot be had, with the tables untouched.
int rs_down48_design(float* coef, std::int32_t* offset);
int rs_down441_design(float* coef, std::int32_t* offset);
int rs_up48_design(float* coef, std::int32_t* offset);
int rs_up441_design(float* coef, std::int32_t* offset);

}  // namespace soundry::ai
