/*
 * Runs one overlapped device request at a time over a reusable buffer. Init binds a device handle
 * and creates the event, SetSize allocates the data, and the sending methods go through Send,
 * which just starts the request. GetResult then collects the outcome, with or without waiting;
 * WaitFormat does both steps in one call. The OVERLAPPED and the data must stay in place until the
 * request completes, so a new send needs the previous one to be finished.
 */
#include "soundry/audio/io_buffer.h"

#include <cstring>

#include "common/outside_devices.h"

IOBuffer::IOBuffer() = default;

IOBuffer::~IOBuffer() {
    if (m_overlapped.hEvent) {
        // A request still pending would complete into freed memory: end it first.
        if (m_hDevice != INVALID_HANDLE_VALUE && !HasOverlappedIoCompleted(&m_overlapped)) {
            CancelIoEx(m_hDevice, &m_overlapped);
            DWORD n = 0;
            // CancelIoEx only asks for the end; this call waits until the request is really over.
            GetOverlappedResult(m_hDevice, &m_overlapped, &n, TRUE);
        }
        CloseHandle(m_overlapped.hEvent);
    }
}

BOOL IOBuffer::Init(HANDLE hDevice) {
    m_hDevice = hDevice;
    if (m_overlapped.hEvent) CloseHandle(m_overlapped.hEvent);
    std::memset(&m_overlapped, 0, sizeof m_overlapped);
    // Manual reset: the event stays signalled after a completion, so that both a multiple wait and
    // GetResult see it. Send resets it.
    m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return m_overlapped.hEvent != nullptr;
}

void IOBuffer::SetSize(UINT32 size) {
    m_data = std::make_unique<BYTE[]>(size);
    m_size = size;
}

void IOBuffer::Fill(BYTE value) {
    if (m_data) std::memset(m_data.get(), value, m_size);
}

BOOL IOBuffer::Send(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    if (m_overlapped.hEvent) ResetEvent(m_overlapped.hEvent);
    m_overlapped.Internal = 0;
    m_overlapped.InternalHigh = 0;
    m_transferred = 0;
    DWORD returned = 0;
    if (DeviceIoControl(m_hDevice, code, const_cast<void*>(in), inSize, out, outSize, &returned, &m_overlapped))
        return TRUE;
    // A pending request is a success here: its outcome comes from GetResult.
    return GetLastError() == ERROR_IO_PENDING;
}

BOOL IOBuffer::Write() { return Send(IOCTL_VADRV_TRANSFER, m_data.get(), m_size, nullptr, 0); }

BOOL IOBuffer::Read() { return Send(IOCTL_VADRV_TRANSFER, nullptr, 0, m_data.get(), m_size); }

BOOL IOBuffer::SendFeedback(LONG value) {
    // The value lives in the member because the driver may read it after this call has returned.
    m_feedback = value;
    return Send(IOCTL_VADRV_SET_FEEDBACK, &m_feedback, sizeof m_feedback, nullptr, 0);
}

BOOL IOBuffer::WaitFormat(WAVEFORMATEXTENSIBLE* format, DWORD* reported) {
    *reported = 0;
    if (!Send(IOCTL_VADRV_WAIT_FORMAT, nullptr, 0, format, sizeof *format)) return FALSE;
    return GetResult(TRUE, reported);
}

BOOL IOBuffer::GetResult(BOOL bWait, DWORD* transferred) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(m_hDevice, &m_overlapped, &n, bWait);
    m_transferred = ok ? n : 0;
    if (transferred) *transferred = m_transferred;
    return ok;
}
