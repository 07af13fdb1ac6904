/*
 * Plays what the relay's virtual speaker receives on a physical speaker, through a ring buffer.
 * PhysicalEndpointOpen prepares the shared-mode client and must succeed before StreamOnce is
 * called. StreamOnce waits for one event and runs either ReceiveFromRelay, which fills the ring,
 * or SendToSpeaker, which drains it. Playing starts once the ring holds kStartFillMs of sound,
 * with a gain ramp from 0 towards 1; until then, and on an underrun, the speaker gets silence.
 * FALSE from StreamOnce ends the streaming.
 */
#include "soundry/audio/render_interface.h"

#include <cmath>
#include <cstring>

#include "soundry/audio/audio_trace.h"
#include "soundry/audio/sample_convert.h"

namespace {

constexpr REFERENCE_TIME kBufferDuration = 100000;  // 10 ms
constexpr DWORD kRenderStreamFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

}  // namespace

CRenderInterface::CRenderInterface() : CStreamInterface(FALSE) {}

CRenderInterface::~CRenderInterface() {
    Stop();  // the thread calls the slots of this object: end it while they exist
    if (m_pRenderClient) m_pRenderClient->Release();
}

// The first number is the target gain, the one in parentheses the current gain; `site` is the
// caller's source line.
void CRenderInterface::TraceGain(unsigned long site) {
    AudioTrace(0, "[ren] (%lu) m_currentGain: %lf (%lf)\n", site, static_cast<double>(m_targetGain),
               static_cast<double>(m_currentGain));
}

HRESULT CRenderInterface::PhysicalEndpointOpen() {
    m_streamState = StreamState::idle;
    m_currentGain = 0.0f;
    m_targetGain = 0.0f;
    TraceGain(__LINE__);
    if (!m_pAudioClient) return E_POINTER;
    HRESULT hr = m_pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, kRenderStreamFlags, kBufferDuration,
                                            kBufferDuration, &m_format.Format, nullptr);
    if (FAILED(hr)) return hr;
    if (m_pRenderClient) m_pRenderClient->Release();
    m_pRenderClient = nullptr;
    hr = m_pAudioClient->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&m_pRenderClient));
    if (FAILED(hr)) {
        m_pRenderClient = nullptr;
        return hr;
    }
    UINT32 frames = 0;
    if (FAILED(hr = m_pAudioClient->GetBufferSize(&frames))) return hr;
    BYTE* data = nullptr;
    // The whole buffer is handed over as silence before Start, so playback does not begin with
    // whatever it holds.
    if (FAILED(hr = m_pRenderClient->GetBuffer(frames, &data))) return hr;
    if (FAILED(hr = m_pRenderClient->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT))) return hr;
    // A request is never larger than the endpoint buffer: no allocation on the stream's way.
    m_fadeBytes.assign(static_cast<std::size_t>(frames) * m_format.Format.nBlockAlign, 0);
    m_fadeSamples.assign(static_cast<std::size_t>(frames) * m_format.Format.nChannels, 0.0f);
    if (FAILED(hr = m_pAudioClient->SetEventHandle(m_hAudioEvent))) return hr;
    return m_pAudioClient->Start();
}

// Also called after a failed open, so both pointers may be null here.
void CRenderInterface::PhysicalEndpointClose() {
    if (m_pAudioClient) m_pAudioClient->Stop();
    if (m_pRenderClient) m_pRenderClient->Release();
    m_pRenderClient = nullptr;
}

void CRenderInterface::ApplyGain(float* samples, UINT32 frames, UINT32 channels) {
    for (UINT32 f = 0; f < frames; ++f) {
        // Each frame closes a thousandth of the remaining distance: from 0 to 1 the gain is 0.001
        // after one frame, 0.001999 after two, and within 0.001 of the target after about 6905
        // frames, 144 ms at 48 kHz. The channels of a frame share one gain, which keeps their
        // balance.
        m_currentGain += 0.001f * (m_targetGain - m_currentGain);
        for (UINT32 c = 0; c < channels; ++c) samples[f * channels + c] *= m_currentGain;
    }
}

BOOL CRenderInterface::ReceiveFromRelay() {
    AudioTrace(0, "[ren] received data from virtual speaker\n");
    BOOL result = TRUE;
    IOBuffer& request = m_IOBuffers[m_iIOBuffer];
    DWORD transferred = 0;
    if (!request.GetResult(TRUE, &transferred)) {
        AudioTrace(0, "[ren] virtual stream error. %lu\n", static_cast<unsigned long>(GetLastError()));
        return FALSE;
    }
    // Only what the relay delivered: the rest of the buffer holds an older period.
    UINT32 n = std::min<UINT32>(transferred, request.GetSize());
    if (m_ringBuffer.GetFree() < n) {
        // A full ring takes what fits, and the FALSE ends the streaming after this request has
        // been sent out again.
        result = FALSE;
        n = m_ringBuffer.GetFree();
    }
    m_ringBuffer.Write(request.GetData(), n);
    // The read is sent again after the copy, not before, since the driver then writes into the
    // same buffer.
    if (!ReleaseCurrentIOBuffer()) {
        AudioTrace(0, "[ren] ReleaseCurrentIOBuffer failed.\n");
        result = FALSE;
    }
    if (m_streamState == StreamState::idle && m_ringBuffer.GetFill() >= MsToBytes(kStartFillMs)) {
        m_streamState = StreamState::running;
        m_targetGain = 1.0f;
        m_currentGain = 0.0f;
        TraceGain(__LINE__);
    }
    return result;
}

BOOL CRenderInterface::SendToSpeaker() {
    AudioTrace(0, "[ren] send data to physical speaker\n");
    BOOL result = TRUE;
    UINT32 size = 0, padding = 0;
    BYTE* destination = nullptr;
    if (FAILED(m_pAudioClient->GetBufferSize(&size)) || FAILED(m_pAudioClient->GetCurrentPadding(&padding)) ||
        padding > size)
        return FALSE;
    // The room left in the endpoint buffer: 960 frames with 480 still queued leave 480, or 1920
    // bytes at a block of 4.
    const UINT32 frames = size - padding;
    if (FAILED(m_pRenderClient->GetBuffer(frames, &destination))) return FALSE;
    DWORD flags = 0;
    const UINT32 block = m_format.Format.nBlockAlign;
    const UINT32 bytes = frames * block;
    if (m_streamState == StreamState::idle || bytes == 0) {
        flags = AUDCLNT_BUFFERFLAGS_SILENT;
    } else if (m_ringBuffer.GetFill() < bytes) {
        AudioTrace(0, "[ren] ring buffer valid size is too small\n");
        // An underrun ends the streaming, but silence is still released for the frames already
        // obtained: a GetBuffer needs its ReleaseBuffer on this path too.
        result = FALSE;
        AudioTrace(0, "[ren] StreamState::idle\n");
        m_streamState = StreamState::idle;
        flags = AUDCLNT_BUFFERFLAGS_SILENT;
    } else if (m_targetGain == 1.0f &&
               std::fabs(static_cast<double>(m_targetGain) - static_cast<double>(m_currentGain)) < 0.001) {
        // The ramp is close enough to its end: the bytes go out unscaled, even where the gain is
        // 0.9995 and not exactly 1.
        m_ringBuffer.Read(destination, bytes);
        TraceGain(__LINE__);
    } else {
        if (m_fadeBytes.size() < bytes) m_fadeBytes.resize(bytes);
        const std::size_t count = static_cast<std::size_t>(frames) * m_format.Format.nChannels;
        if (m_fadeSamples.size() < count) m_fadeSamples.resize(count);
        m_ringBuffer.Read(m_fadeBytes.data(), bytes);
        const WORD bits = m_format.Format.wBitsPerSample;
        if (SamplesToFloat(m_fadeBytes.data(), bits, count, m_fadeSamples.data())) {
            ApplyGain(m_fadeSamples.data(), frames, m_format.Format.nChannels);
            FloatToSamples(m_fadeSamples.data(), count, bits, m_fadeBytes.data());
        } else {
            // For a depth SamplesToFloat does not take, the bytes are played unscaled. These
            // scaled samples are thrown away, but m_currentGain still nears 1, so the direct path
            // above takes over in the end.
            ApplyGain(m_fadeSamples.data(), frames, m_format.Format.nChannels);  // the ramp goes on
        }
        std::memcpy(destination, m_fadeBytes.data(), bytes);
        TraceGain(__LINE__);
    }
    if (FAILED(m_pRenderClient->ReleaseBuffer(frames, flags))) result = FALSE;
    if (result) SendFeedback();
    return result;
}

BOOL CRenderInterface::StreamOnce() {
    const HANDLE events[3] = {m_IOBuffers[m_iIOBuffer].GetEvent(), m_hAudioEvent, m_hStopEvent};
    // With more than one event signalled the lowest index wins: relay data first, then the
    // speaker, then the stop. The stop event and a failed wait both return FALSE.
    switch (WaitForMultipleObjects(3, events, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
        return ReceiveFromRelay();
    case WAIT_OBJECT_0 + 1:
        return SendToSpeaker();
    default:
        return FALSE;
    }
}
