// The render stream: what applications play to the relay's virtual speaker goes to the physical
// speaker, faded in each time playback starts.
#pragma once

#include <vector>

#include "soundry/audio/stream_interface.h"

class CRenderInterface : public CStreamInterface {
public:
    enum class StreamState : LONG { idle = 0, running = 1 };

    CRenderInterface();
    ~CRenderInterface() override;

    HRESULT PhysicalEndpointOpen() override;
    void PhysicalEndpointClose() override;
    BOOL StreamOnce() override;

    // The gain ramp over `frames` interleaved frames.
    void ApplyGain(float* samples, UINT32 frames, UINT32 channels);

    float GetCurrentGain() const { return m_currentGain; }
    float GetTargetGain() const { return m_targetGain; }

    // The ring must hold this long before playback starts.
    static constexpr UINT32 kStartFillMs = 30;

protected:
    // The two halves of a pass: a period from the relay into the ring, the ring to the speaker.
    BOOL ReceiveFromRelay();
    BOOL SendToSpeaker();

private:
    void TraceGain(unsigned long site);

    IAudioRenderClient* m_pRenderClient = nullptr;
    StreamState m_streamState = StreamState::idle;
    float m_targetGain = 0.0f;
    float m_currentGain = 0.0f;
    // The fade-in's buffers, sized at open for the endpoint buffer.
    std::vector<BYTE> m_fadeBytes;
    std::vector<float> m_fadeSamples;
};
