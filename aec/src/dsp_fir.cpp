// FIR filters of the echo canceller: plain, decimating, interpolating and complex (see dsp.h).
#include "dsp.h"

#include "dsp_isa.h"

namespace aec {

#if AEC_X86
namespace {
// The leftover taps and the final sums of one output from its four running sums.
inline float finishDot(__m128 acc, const float* h, const float* x, int body, int taps) {
    alignas(16) float s[4];
    _mm_store_ps(s, acc);
    for (int i = body; i < taps; ++i) s[0] += h[i] * x[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Sixteen outputs at a time, two groups of eight as firEights makes them (eight chains of
// additions side by side instead of four). Returns the first output left.
AEC_AVX2 int firSixteens(const float* x, const float* h, float* y, int taps, int n) {
    const int body = taps & ~3;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        __m256 acc[8];
        for (__m256& a : acc) a = _mm256_setzero_ps();
        for (int i = 0; i < body; i += 4) {
            const __m256 hv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(h + i));
            for (int o = 0; o < 4; ++o) {
                acc[o] = _mm256_add_ps(acc[o], _mm256_mul_ps(hv, _mm256_loadu_ps(x + j + o + i)));
                acc[4 + o] = _mm256_add_ps(acc[4 + o], _mm256_mul_ps(hv, _mm256_loadu_ps(x + j + 8 + o + i)));
            }
        }
        for (int g = 0; g < 2; ++g)
            for (int o = 0; o < 4; ++o) {
                const int at = j + 8 * g + o;
                y[at] = finishDot(_mm256_castps256_ps128(acc[4 * g + o]), h, x + at, body, taps);
                y[at + 4] = finishDot(_mm256_extractf128_ps(acc[4 * g + o], 1), h, x + at + 4, body, taps);
            }
    }
    return j;
}

// Eight outputs at a time, outputs o and o + 4 in the two halves of a register: each half the
// four running sums of the SSE2 form below. Returns the first output left.
AEC_AVX2 int firEights(const float* x, const float* h, float* y, int taps, int n) {
    const int body = taps & ~3;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = 0; i < body; i += 4) {
            const __m256 hv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(h + i));
            for (int o = 0; o < 4; ++o) {
                const float* at = x + j + o + i;
                const __m256 xv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at)), _mm_loadu_ps(at + 4), 1);
                acc[o] = _mm256_add_ps(acc[o], _mm256_mul_ps(hv, xv));
            }
        }
        for (int o = 0; o < 4; ++o) {
            y[j + o] = finishDot(_mm256_castps256_ps128(acc[o]), h, x + j + o, body, taps);
            y[j + o + 4] = finishDot(_mm256_extractf128_ps(acc[o], 1), h, x + j + o + 4, body, taps);
        }
    }
    return j;
}
}  // namespace
#endif

void Fir_run(const float* x, const float* h, float* y, int taps, int n) {
    int j = 0;
#if AEC_X86
    if (bestIsa() == Isa::avx2) {
        j = firSixteens(x, h, y, taps, n);
        j += firEights(x + j, h, y + j, taps, n - j);
    }
    // Four outputs at a time, each summed exactly as DSPF_sp_vec_dot sums it (four running
    // sums of every fourth product, the leftover taps into the first), so that four chains of
    // additions run side by side.
    const int body = taps & ~3;
    for (; j + 4 <= n; j += 4) {
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (int i = 0; i < body; i += 4) {
            const __m128 hv = _mm_loadu_ps(h + i);
            for (int o = 0; o < 4; ++o) acc[o] = _mm_add_ps(acc[o], _mm_mul_ps(hv, _mm_loadu_ps(x + j + o + i)));
        }
        for (int o = 0; o < 4; ++o) y[j + o] = finishDot(acc[o], h, x + j + o, body, taps);
    }
#endif
    for (; j < n; ++j) y[j] = DSPF_sp_vec_dot(h, x + j, taps);
}

namespace {
template <int D>
void decim(const float* x, float* y, const float* h, int n, int taps) {
    const int tp = (taps + 1) & ~1;
    int m = 0;
#if AEC_X86
    // Four outputs a register, one per lane: four taps of the four outputs are read as four
    // rows and turned into columns, and each lane adds its pairs into its sum as below.
    for (; m + 4 <= n; m += 4) {
        const float* x0 = x + D * m;
        __m128 s = _mm_setzero_ps();
        int i = 0;
        for (; i + 4 <= tp; i += 4) {
            __m128 r0 = _mm_loadu_ps(x0 + i), r1 = _mm_loadu_ps(x0 + D + i);
            __m128 r2 = _mm_loadu_ps(x0 + 2 * D + i), r3 = _mm_loadu_ps(x0 + 3 * D + i);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i]), r0), _mm_mul_ps(_mm_set1_ps(h[i + 1]), r1)));
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i + 2]), r2), _mm_mul_ps(_mm_set1_ps(h[i + 3]), r3)));
        }
        for (; i < tp; i += 2) {
            const __m128 a = _mm_set_ps(x0[3 * D + i], x0[2 * D + i], x0[D + i], x0[i]);
            const __m128 b = _mm_set_ps(x0[3 * D + i + 1], x0[2 * D + i + 1], x0[D + i + 1], x0[i + 1]);
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i]), a), _mm_mul_ps(_mm_set1_ps(h[i + 1]), b)));
        }
        _mm_storeu_ps(y + m, s);
    }
#endif
    // Four outputs at a time (four chains of additions side by side), each summed as below.
    for (; m + 4 <= n; m += 4) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const float* x0 = x + D * m;
        for (int i = 0; i < tp; i += 2) {
            const float h0 = h[i], h1 = h[i + 1];
            s0 += h0 * x0[i] + h1 * x0[i + 1];
            s1 += h0 * x0[D + i] + h1 * x0[D + i + 1];
            s2 += h0 * x0[2 * D + i] + h1 * x0[2 * D + i + 1];
            s3 += h0 * x0[3 * D + i] + h1 * x0[3 * D + i + 1];
        }
        y[m] = s0;
        y[m + 1] = s1;
        y[m + 2] = s2;
        y[m + 3] = s3;
    }
    for (; m < n; m += 2) {
        float s0 = 0.0f, s1 = 0.0f;
        const float* x0 = x + D * m;
        const float* x1 = x0 + D;
        for (int i = 0; i < tp; i += 2) {
            s0 += h[i] * x0[i] + h[i + 1] * x0[i + 1];
            s1 += h[i] * x1[i] + h[i + 1] * x1[i + 1];
        }
        y[m] = s0;
        y[m + 1] = s1;
    }
}
}  // namespace

void Fir_decim2(const float* x, float* y, const float* h, int n, int taps) { decim<2>(x, y, h, n, taps); }
void Fir_decim3(const float* x, float* y, const float* h, int n, int taps) { decim<3>(x, y, h, n, taps); }
void Fir_decim4(const float* x, float* y, const float* h, int n, int taps) { decim<4>(x, y, h, n, taps); }

void Fir_interp2(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 2) + 1) & ~1;
    for (int j = 0; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[2 * i + 1];
            s1 += x[j + i] * h[2 * i];
        }
        y[2 * j] = s0;
        y[2 * j + 1] = s1;
    }
}

void Fir_interp3(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 3) + 1) & ~1;
    int j = 0;
#if AEC_X86
    // Four inputs a register, one per lane, each lane the sums below in their order.
    for (; j + 4 <= n; j += 4) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps();
        for (int i = 0; i < ph; ++i) {
            const __m128 a = _mm_loadu_ps(x + j + i), b = _mm_loadu_ps(x + j + i + 1);
            s0 = _mm_add_ps(s0, _mm_mul_ps(a, _mm_set1_ps(h[3 * i + 1])));
            s1 = _mm_add_ps(s1, _mm_mul_ps(a, _mm_set1_ps(h[3 * i])));
            s2 = _mm_add_ps(s2, _mm_mul_ps(b, _mm_set1_ps(h[3 * i + 2])));
        }
        const __m128 three = _mm_set1_ps(3.0f);
        alignas(16) float v[3][4];
        _mm_store_ps(v[0], _mm_mul_ps(three, s0));
        _mm_store_ps(v[1], _mm_mul_ps(three, s1));
        _mm_store_ps(v[2], _mm_mul_ps(three, s2));
        for (int l = 0; l < 4; ++l) {
            y[3 * (j + l)] = v[0][l];
            y[3 * (j + l) + 1] = v[1][l];
            y[3 * (j + l) + 2] = v[2][l];
        }
    }
#endif
    for (; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[3 * i + 1];
            s1 += x[j + i] * h[3 * i];
            s2 += x[j + i + 1] * h[3 * i + 2];
        }
        y[3 * j] = 3.0f * s0;
        y[3 * j + 1] = 3.0f * s1;
        y[3 * j + 2] = 3.0f * s2;
    }
}

void Fir_interp4(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 4) + 1) & ~1;
    int j = 0;
#if AEC_X86
    // Four inputs a register, one per lane, each lane the sums below in their order; the four
    // sums of four inputs turned from columns into the rows of sixteen outputs.
    for (; j + 4 <= n; j += 4) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
        for (int i = 0; i < ph; ++i) {
            const __m128 a = _mm_loadu_ps(x + j + i), b = _mm_loadu_ps(x + j + i + 1);
            s0 = _mm_add_ps(s0, _mm_mul_ps(a, _mm_set1_ps(h[4 * i + 2])));
            s1 = _mm_add_ps(s1, _mm_mul_ps(a, _mm_set1_ps(h[4 * i + 1])));
            s2 = _mm_add_ps(s2, _mm_mul_ps(a, _mm_set1_ps(h[4 * i])));
            s3 = _mm_add_ps(s3, _mm_mul_ps(b, _mm_set1_ps(h[4 * i + 3])));
        }
        const __m128 four = _mm_set1_ps(4.0f);
        s0 = _mm_mul_ps(four, s0), s1 = _mm_mul_ps(four, s1), s2 = _mm_mul_ps(four, s2), s3 = _mm_mul_ps(four, s3);
        _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
        _mm_storeu_ps(y + 4 * j, s0);
        _mm_storeu_ps(y + 4 * j + 4, s1);
        _mm_storeu_ps(y + 4 * j + 8, s2);
        _mm_storeu_ps(y + 4 * j + 12, s3);
    }
#endif
    for (; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[4 * i + 2];
            s1 += x[j + i] * h[4 * i + 1];
            s2 += x[j + i] * h[4 * i];
            s3 += x[j + i + 1] * h[4 * i + 3];
        }
        y[4 * j] = 4.0f * s0;
        y[4 * j + 1] = 4.0f * s1;
        y[4 * j + 2] = 4.0f * s2;
        y[4 * j + 3] = 4.0f * s3;
    }
}

void Fir_cplx(const float* x, float* y, const float* h, int n, int taps) {
    const int mEnd = (n / 2) & ~1;
    const int K = (taps - 1) & ~7;
    for (int m = 0; m < mEnd; ++m) {
        float re = 0.0f, im = 0.0f;
        for (int k = 0; k < K; ++k) {
            re += h[k] * x[2 * (m + k)];
            im += h[k] * x[2 * (m + k) + 1];
        }
        re += h[taps - 1] * x[taps - 2 + 2 * m];
        im += h[taps - 1] * x[taps - 1 + 2 * m];
        y[2 * m] = re;
        y[2 * m + 1] = im;
    }
}

}  // namespace aec
