/*
 * Stores stream bytes in a circular buffer and reports how low its fill falls. Put and Read copy
 * in one or two runs around the end, and m_fill, not the two positions, tells full from empty.
 * Besides copying, Read keeps the smallest fill of a time window and publishes it when the window
 * ends. Put takes no lock itself: Write and WriteSilence hold it for the call.
 */
#include "soundry/audio/ring_buffer.h"

#include "audio_util.h"

#include <algorithm>
#include <cstring>

using soundry_audio::Locked;
using soundry_audio::SafeRelease;

namespace {


}  // namespace

CRingBuffer::CRingBuffer() { InitializeCriticalSection(&m_cs); }

CRingBuffer::~CRingBuffer() { DeleteCriticalSection(&m_cs); }

void CRingBuffer::Init(UINT32 size) {
    Locked lock(m_cs);
    m_data = std::make_unique<BYTE[]>(size);
    m_size = size;
    m_read = m_write = m_fill = 0;
    // Each streaming judges the relay by its own fill: a minimum of the previous streaming
    // would steer the new one's feedback for up to a second.
    m_windowMin = 0xFFFFFFFFu;
    m_windowFresh = true;
}

UINT32 CRingBuffer::Put(const BYTE* source, UINT32 count) {
    // A count beyond the free room is cut, so unread bytes are not overwritten. With a size of 0
    // the count becomes 0 and the modulo below is not reached.
    count = std::min(count, m_size - m_fill);
    UINT32 done = 0;
    while (done < count) {
        // With size 1000, m_write at 900 and 300 bytes to store, the first run is 100 and the
        // second puts 200 at the start.
        const UINT32 run = std::min(count - done, m_size - m_write);
        if (source)
            std::memcpy(m_data.get() + m_write, source + done, run);
        else
            std::memset(m_data.get() + m_write, 0, run);
        m_write = (m_write + run) % m_size;
        done += run;
    }
    m_fill += count;
    return count;
}

UINT32 CRingBuffer::Write(const BYTE* source, UINT32 count) {
    Locked lock(m_cs);
    return source ? Put(source, count) : 0;
}

UINT32 CRingBuffer::WriteSilence(UINT32 count) {
    Locked lock(m_cs);
    return Put(nullptr, count);
}

UINT32 CRingBuffer::Read(BYTE* destination, UINT32 count) {
    Locked lock(m_cs);
    count = std::min(count, m_fill);
    UINT32 done = 0;
    while (done < count) {
        const UINT32 run = std::min(count - done, m_size - m_read);
        // A null destination drops the bytes.
        if (destination) std::memcpy(destination + done, m_data.get() + m_read, run);
        m_read = (m_read + run) % m_size;
        done += run;
    }
    m_fill -= count;

    // Taken after the bytes have left, when the fill is at its lowest: fills of 300, 120 and 250
    // in one window publish 120. The first read after Init publishes at once, as m_windowFresh is
    // set.
    m_windowMin = std::min(m_windowMin, m_fill);
    const ULONGLONG now = GetTickCount64();
    if (m_windowFresh || now - m_windowStart >= kWindowMs) {
        m_publishedMin = m_windowMin;
        m_windowMin = 0xFFFFFFFFu;
        m_windowStart = now;
        m_windowFresh = false;
    }
    return count;
}

UINT32 CRingBuffer::GetFill() {
    Locked lock(m_cs);
    return m_fill;
}

UINT32 CRingBuffer::GetFree() {
    Locked lock(m_cs);
    return m_size - m_fill;
}

UINT32 CRingBuffer::GetPublishedMin() {
    Locked lock(m_cs);
    return m_publishedMin;
}
