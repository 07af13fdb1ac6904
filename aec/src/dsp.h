// Numeric kernels of the echo canceller: block copies, vector arithmetic, sample rings,
// biquad sections and their designer, FIR decimators and interpolators, polynomial
// trigonometry, the radix-4 complex FFT with its real-FFT front end, and test-tone generators.
//
// No kernel allocates, locks or reports an error; every buffer belongs to the caller.
// Kernels that work in fixed groups (pairs of outputs, pairs of taps, even phase counts) may
// touch one element past an odd count; the callers' buffers are padded for it (see each row).
#pragma once

#include <cstdint>

namespace aec {

// std::fmax and std::fmin without the library call: a quiet NaN argument yields the other one,
// otherwise the first argument wins only when strictly greater (smaller), as the library does.
inline float fmaxq(float x, float y) { return y != y ? x : (x > y ? x : y); }
inline float fminq(float x, float y) { return y != y ? x : (x < y ? x : y); }

// ---- Vector kernels (n < 1 is a no-op) --------------------------------------------------
void DSPF_sp_blk_move(const float* src, float* dst, int n);
void DSPF_sp_blk_copy(const float* src, float* dst, int n);
void DSPF_sp_vec_mul(const float* a, const float* b, float* dst, int n);
void DSPF_sp_vec_scale_add(const float* a, const float* b, float c, float* dst, int n);
float DSPF_sp_vec_dot(const float* a, const float* b, int n);
float DSPF_sp_vec_sumsq(const float* a, int n);
void DSPF_sp_vec_recip(const float* src, float* dst, int n);
void DSPF_sp_vec_sqrt(const float* src, float* dst, int n);
void DSPF_sp_vec_pow(const float* base, const float* expo, float* dst, int n);
// Within 3 ulp of the exact log10 (positive normal inputs, side by side); other inputs as std::log10.
void DSPF_sp_vec_log10(const float* src, float* dst, int n);
void DSPF_sp_vec_log2(const float* src, float* dst, int n);
void DSPF_sp_vec_exp2(const float* src, float* dst, int n);
float DSPF_sp_log2(float x);
float DSPF_sp_exp2(float x);
float DSPF_sp_pow(float x, float y);
float DSPF_sp_log10(float x);
float DSPF_sp_sqrt(float x);
// Complex kernels: k < n rounded down to a multiple of 4.
void DSPF_sp_cplx_mag2(const float* z, float* dst, int n);
void DSPF_sp_cplx_mul(const float* a, const float* b, float* dst, int n);
void DSPF_sp_cplx_scale(const float* z, const float* r, float* dst, int n);
void DSPF_sp_interleave(const float* a, const float* b, float* dst, int n);
void DSPF_sp_spec_pack(const float* A, const float* B, float* Z, int n);
void DSPF_sp_spec_unpack(const float* Z, float* A, float* B, int n);
// Peak-holding smoothing along the bins: f = fmaxq(f * c[k], x[k]), s[k] = f, from f = 0 at bin 0
// upwards (forward) or at bin n - 1 downwards; exactly the one chain's values. x and s must
// not overlap.
void Dsp_peakSmooth(const float* c, const float* x, float* s, int n, bool forward);

// ---- Sample ring buffers ------------------------------------------------------------------
struct RingBuf {
    float* pfBuf;
    int iLen;
    int iPos;
};

void Ring_init(RingBuf* ring, int n, float* storage);
void Ring_write(RingBuf* ring, const float* src, int n);
void Ring_writeBlk(RingBuf* ring, const float* src, int n);
// Reads the n samples that end `delay` samples before the write position.
void Ring_peek(const RingBuf* ring, float* dst, int n, int delay);
void Ring_peekBlk(const RingBuf* ring, float* dst, int n, int delay);
// The same n samples as Ring_peek, in place in the ring when they do not cross its end, else
// copied into scratch (n floats); the answer stays valid until the ring is next written.
const float* Ring_view(const RingBuf* ring, float* scratch, int n, int delay);
// The same n samples as Ring_peek times w, sample by sample, into dst.
void Ring_peekMul(const RingBuf* ring, const float* w, float* dst, int n, int delay);
void Ring_skip(RingBuf* ring, int n);
int Ring_setPos(RingBuf* ring, int pos);

// ---- Biquad sections ----------------------------------------------------------------------
// Coefficients a0, a1, a2, b1, b2 of y = a0 x + a1 x1 + a2 x2 + b1 y1 + b2 y2.
// History: x1, x2, y1, y2 (cascades: input x1, x2, then y1, y2 of each section).
// n is a multiple of 3 (samples are processed in groups of three).
void Biquad_run(const float* src, float* dst, const float* coefs, float* hist, int n);
void Biquad_run3(const float* src, float* dst, const float* coefs, float* hist, int n);
void Biquad_run4(const float* src, float* dst, const float* coefs, float* hist, int n);
// Two cascades of three sections in series, src through coefs0 then coefs1 into dst.
void Biquad_run3Serial(const float* src, float* dst, const float* coefs0, float* hist0, const float* coefs1,
                       float* hist1, int n);
// The same cascade of three sections on three channels, each with its history.
void Biquad_run3Channels(const float* const* src, float* const* dst, const float* coefs, float* const* hist,
                         int n);
float Biquad_mag(const float* coefs, float f, float fs);

struct BiquadSpec {
    float fFreq;
    float fFreq2;
    float fQ;
    float fGainDb;
    float fFs;
    int32_t iType;
};

void Biquad_design(float* coefs, float f, float f2, float Q, float gainDb, float fs, int type);
void Biquad_designSpec(float* coefs, const BiquadSpec* spec);

struct EqFitJob {
    float fFs;
    int iNum;
    const float* pfFreq;
    const float* pfTarget;
    int iCandNum;
    const float* pfCand;
    int iMaxFilt;
    float fStopDb;
    float* pfWork;
};

void Eq_fit(BiquadSpec* specs, const EqFitJob* job);

// ---- FIR kernels --------------------------------------------------------------------------
// y[j] = sum_{i<taps} h[i] x[j+i]; x holds n + taps - 1 samples.
void Fir_run(const float* x, const float* h, float* y, int taps, int n);
// y[m] = sum_{i<taps} h[i] x[D m + i]. Outputs are made in pairs (odd n writes y[n]) and
// taps in pairs (odd taps reads h[taps]).
void Fir_decim2(const float* x, float* y, const float* h, int n, int taps);
void Fir_decim3(const float* x, float* y, const float* h, int n, int taps);
void Fir_decim4(const float* x, float* y, const float* h, int n, int taps);
// Interpolators write D n outputs; the phase count taps/D is rounded up to even, so the
// table must hold D * that many coefficients and x must hold n + 2 * ceil_even(taps/D) / 2 + 1.
void Fir_interp2(const float* x, float* y, const float* h, int n, int taps);
void Fir_interp3(const float* x, float* y, const float* h, int n, int taps);
void Fir_interp4(const float* x, float* y, const float* h, int n, int taps);
void Fir_cplx(const float* x, float* y, const float* h, int n, int taps);

// ---- Trigonometry and FFT -----------------------------------------------------------------
float Dsp_cos(float x);
float Dsp_sin(float x);
float Dsp_tan(float x);

// Tables (built once at start-up from their rules).
const float* Dsp_twiddle(int n);          // complex FFT of n = 128, 256, 512
int Dsp_twiddleSize(int n);               // 252, 510, 1020
const float* Dsp_splitTable();            // 512 pairs (0.5 sin, 0.5 cos)
const unsigned char* Dsp_brevTable();     // 64 six-bit reversals

void Dsp_cfft(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix,
              int offset, int nmax);
void Dsp_cifft(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix,
               int offset, int nmax);
// Real FFT of N = 256, 512, 1024 samples. x is destroyed (used as workspace). X receives
// N + 8 floats (N/2 + 1 bins and six zeros); work holds N + 2 floats.
void Dsp_rfft(float* x, float* X, int N, float* work);
// Power spectrum: P holds N/2 + 4 floats (N/2 + 1 bins and three zeros).
void Dsp_rfft_pow(float* x, float* P, int N, float* work);
// Inverse real FFT: X (N/2 + 1 bins, kept) to N samples; work holds N + 2 floats.
void Dsp_rifft(const float* X, float* x, int N, float* work);
// Pass-through entries of the same kernels.
void Dsp_rfft_entry(float* x, float* X, int N, float* work);
void Dsp_rfft_pow_entry(float* x, float* P, int N, float* work);
void Dsp_rifft_entry(const float* X, float* x, int N, float* work);
void DSPF_sp_vec_sqrt_entry(const float* src, float* dst, int n);

// ---- Signal generators (48000 Hz) ---------------------------------------------------------
void Tone_sine(float* dst, float f, int n, float* phase);
void Tone_sweep(float* dst, float f1, float f2, float seconds, int n, int loop, float* fCur,
                float* phase);
void Tone_noise(float* dst, int n, uint32_t* seed);
void Tone_impulse(float* dst, int n);

}  // namespace aec
