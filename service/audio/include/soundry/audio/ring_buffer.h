// The byte ring between a stream's relay side and its physical side, with the fill statistics
// behind the rate feedback: the smallest fill seen by reads over windows of at least 1000 ms.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

class CRingBuffer {
public:
    CRingBuffer();
    ~CRingBuffer();
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // New storage of `size` bytes, empty; the statistics start a fresh window.
    void Init(UINT32 size);
    // Each returns the bytes moved: writes are cut to the free space, reads to the fill.
    UINT32 Write(const BYTE* source, UINT32 count);
    UINT32 WriteSilence(UINT32 count);
    UINT32 Read(BYTE* destination, UINT32 count);
    UINT32 GetFill();
    UINT32 GetFree();
    // The smallest fill of the last completed window (all ones before the first).
    UINT32 GetPublishedMin();

    static constexpr ULONGLONG kWindowMs = 1000;

private:
    UINT32 Put(const BYTE* source, UINT32 count);  // under m_cs; null source: zero bytes

    std::unique_ptr<BYTE[]> m_data;
    UINT32 m_size = 0;
    UINT32 m_read = 0;
    UINT32 m_write = 0;
    UINT32 m_fill = 0;
    CRITICAL_SECTION m_cs;
    ULONGLONG m_windowStart = 0;
    UINT32 m_windowMin = 0xFFFFFFFFu;
    UINT32 m_publishedMin = 0xFFFFFFFFu;
    bool m_windowFresh = true;  // the next read publishes at once
};
