// Ring buffers of the echo canceller (see dsp.h).
#include "dsp.h"

#include <cstring>

namespace aec {

// The ring keeps the caller's storage pointer, so at least n floats must stay alive while the ring
// is in use. Zeroing them makes samples not yet written read as silence.
void Ring_init(RingBuf* ring, int n, float* storage) {
    std::memset(storage, 0, sizeof(float) * static_cast<size_t>(n));
    ring->pfBuf = storage;
    ring->iPos = 0;
    ring->iLen = n;
}

namespace {
// Copies in at most two pieces, up to the buffer's end and then from its start, so n must not
// exceed iLen. With iLen 8, iPos 6 and n 5, slots 6 and 7 are filled, then 0 to 2, and iPos ends
// at 3.
template <bool Blk>
void ringWrite(RingBuf* r, const float* src, int n) {
    if (n < 1) return;
    const int first = n < r->iLen - r->iPos ? n : r->iLen - r->iPos;
    if (Blk) DSPF_sp_blk_copy(src, r->pfBuf + r->iPos, first);
    else std::memcpy(r->pfBuf + r->iPos, src, sizeof(float) * static_cast<size_t>(first));
    r->iPos += first;
    if (r->iPos == r->iLen) r->iPos = 0;
    const int rest = n - first;
    if (rest > 0) {
        if (Blk) DSPF_sp_blk_copy(src + first, r->pfBuf, rest);
        else std::memcpy(r->pfBuf, src + first, sizeof(float) * static_cast<size_t>(rest));
        r->iPos = rest == r->iLen ? 0 : rest;
    }
}

// Reads n samples, oldest first, ending delay samples before the write position; n + delay must
// fit in iLen. With iLen 8, iPos 3, n 4 and delay 1, start is -2, wrapped to 6, so slots 6, 7, 0
// and 1 are read.
template <bool Blk>
void ringPeek(const RingBuf* r, float* dst, int n, int delay) {
    if (n < 1) return;
    int start = r->iPos - n - delay;
    while (start < 0) start += r->iLen;
    const int first = n < r->iLen - start ? n : r->iLen - start;
    if (Blk) DSPF_sp_blk_copy(r->pfBuf + start, dst, first);
    else std::memcpy(dst, r->pfBuf + start, sizeof(float) * static_cast<size_t>(first));
    if (n > first) {
        if (Blk) DSPF_sp_blk_copy(r->pfBuf, dst + first, n - first);
        else std::memcpy(dst + first, r->pfBuf, sizeof(float) * static_cast<size_t>(n - first));
    }
}
}  // namespace

void Ring_write(RingBuf* ring, const float* src, int n) { ringWrite<false>(ring, src, n); }
void Ring_writeBlk(RingBuf* ring, const float* src, int n) { ringWrite<true>(ring, src, n); }
void Ring_peek(const RingBuf* ring, float* dst, int n, int delay) { ringPeek<false>(ring, dst, n, delay); }
void Ring_peekBlk(const RingBuf* ring, float* dst, int n, int delay) { ringPeek<true>(ring, dst, n, delay); }

// Copies only when the span wraps; otherwise the result points into the ring itself and later
// writes can change it.
const float* Ring_view(const RingBuf* ring, float* scratch, int n, int delay) {
    if (n < 1) return scratch;
    int start = ring->iPos - n - delay;
    while (start < 0) start += ring->iLen;
    if (n <= ring->iLen - start) return ring->pfBuf + start;
    ringPeek<true>(ring, scratch, n, delay);
    return scratch;
}

void Ring_peekMul(const RingBuf* ring, const float* w, float* dst, int n, int delay) {
    if (n < 1) return;
    int start = ring->iPos - n - delay;
    while (start < 0) start += ring->iLen;
    const int first = n < ring->iLen - start ? n : ring->iLen - start;
    DSPF_sp_vec_mul(ring->pfBuf + start, w, dst, first);
    if (n > first) DSPF_sp_vec_mul(ring->pfBuf, w + first, dst + first, n - first);
}

// A single subtraction does the wrap, so n must lie between 0 and iLen.
void Ring_skip(RingBuf* ring, int n) {
    ring->iPos += n;
    if (ring->iPos >= ring->iLen) ring->iPos -= ring->iLen;
}

int Ring_setPos(RingBuf* ring, int pos) {
    ring->iPos = (pos >= 0 && pos < ring->iLen) ? pos : 0;
    return ring->iPos;
}

}  // namespace aec
