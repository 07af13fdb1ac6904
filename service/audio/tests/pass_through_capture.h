// A capture stream for tests: the physical microphone's sound to the relay's virtual microphone
// unchanged (no effects), so that the meeting app on the relay starts playing and recording.
#pragma once

#include <audioclient.h>

#include <algorithm>
#include <cstring>

#include "soundry/audio/stream_interface.h"

namespace audio_fixture {

// Carries the microphone's bytes into the ring and from there into the relay's transfers, with no
// processing in between. PhysicalEndpointOpen starts an event-driven shared capture client,
// StreamOnce then serves one event per call, and PhysicalEndpointClose stops the client again. The
// ring joins the two sides, and StreamOnce answers FALSE for a stop or a failed transfer.
class PassThroughCapture : public CStreamInterface {
public:
    PassThroughCapture() : CStreamInterface(TRUE) {}
    ~PassThroughCapture() override {
        // Stopping here rather than in the base destructor keeps the overrides below callable
        // until the streaming has ended.
        Stop();
        if (m_pCaptureClient) m_pCaptureClient->Release();
    }

    HRESULT PhysicalEndpointOpen() override {
        if (fail_open) return E_FAIL;
        HRESULT hr = m_pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                                AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                                100000, 100000, &m_format.Format, nullptr);
        if (FAILED(hr)) return hr;
        hr = m_pAudioClient->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&m_pCaptureClient));
        if (FAILED(hr)) return hr;
        if (FAILED(hr = m_pAudioClient->SetEventHandle(m_hAudioEvent))) return hr;
        return m_pAudioClient->Start();
    }
    void PhysicalEndpointClose() override {
        if (m_pAudioClient) m_pAudioClient->Stop();
        if (m_pCaptureClient) m_pCaptureClient->Release();
        m_pCaptureClient = nullptr;
    }
    BOOL StreamOnce() override {
        const HANDLE events[3] = {m_IOBuffers[m_iIOBuffer].GetEvent(), m_hAudioEvent, m_hStopEvent};
        // With several events set the lowest index wins: a finished relay transfer goes before
        // microphone data, and both go before the stop.
        const DWORD which = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) {
            IOBuffer& request = m_IOBuffers[m_iIOBuffer];
            DWORD n = 0;
            if (!request.GetResult(TRUE, &n)) return FALSE;
            const UINT32 got = m_ringBuffer.Read(request.GetData(), request.GetSize());
            // When the ring runs short, the rest of the transfer becomes silence: 400 bytes read
            // for a 1920-byte request leave 1520 zeroed.
            std::memset(request.GetData() + got, 0, request.GetSize() - got);
            if (!ReleaseCurrentIOBuffer()) return FALSE;
            SendFeedback();
            return TRUE;
        }
        if (which == WAIT_OBJECT_0 + 1) {
            for (;;) {
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                // An empty client answers with a success code other than S_OK, so a SUCCEEDED test
                // would not end this loop.
                if (m_pCaptureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
                m_ringBuffer.Write(data, frames * m_format.Format.nBlockAlign);
                m_pCaptureClient->ReleaseBuffer(frames);
            }
            return TRUE;
        }
        return FALSE;
    }

    bool fail_open = false;

private:
    IAudioCaptureClient* m_pCaptureClient = nullptr;
};

}  // namespace audio_fixture
