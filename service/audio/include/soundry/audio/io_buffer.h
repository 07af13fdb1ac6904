// One overlapped request to the relay's wave device with its data and completion record.
#pragma once

#include <windows.h>

#include <mmreg.h>

#include <memory>

class IOBuffer {
public:
    IOBuffer();
    virtual ~IOBuffer();
    IOBuffer(const IOBuffer&) = delete;
    IOBuffer& operator=(const IOBuffer&) = delete;

    // Binds the device and gives the record a new manual-reset event; FALSE without one.
    BOOL Init(HANDLE hDevice);
    void SetSize(UINT32 size);
    void Fill(BYTE value);

    // Each sends its request; TRUE when it completed or is pending, else FALSE with the
    // request's error as the thread's last error.
    BOOL Write();  // IOCTL_VADRV_TRANSFER, the data as input
    BOOL Read();   // IOCTL_VADRV_TRANSFER, the data as output
    BOOL SendFeedback(LONG value);
    // IOCTL_VADRV_WAIT_FORMAT into `format` (40 bytes), waiting while it pends; the bytes the
    // relay reported land in *reported.
    BOOL WaitFormat(WAVEFORMATEXTENSIBLE* format, DWORD* reported);
    // GetOverlappedResult on the record; the transferred count is kept as well.
    BOOL GetResult(BOOL bWait, DWORD* transferred);

    HANDLE GetDevice() const { return m_hDevice; }
    HANDLE GetEvent() const { return m_overlapped.hEvent; }
    BYTE* GetData() const { return m_data.get(); }
    UINT32 GetSize() const { return m_size; }
    DWORD GetTransferred() const { return m_transferred; }

private:
    BOOL Send(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize);

    std::unique_ptr<BYTE[]> m_data;
    UINT32 m_size = 0;
    OVERLAPPED m_overlapped{};
    DWORD m_transferred = 0;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    LONG m_feedback = 0;  // the input of a feedback request, alive while it pends
};
