// The capture stream: the physical microphone, processed, to the relay's virtual microphone.
// Its physical side and effects are not here yet: opening the physical endpoint fails, so the
// stream thread retries every 100 ms once an application streams on the virtual microphone.
#pragma once

#include "soundry/audio/stream_interface.h"

class CCaptureInterface : public CStreamInterface {
public:
    CCaptureInterface();
    ~CCaptureInterface() override;

    HRESULT PhysicalEndpointOpen() override;
    void PhysicalEndpointClose() override;
    BOOL StreamOnce() override;

    void SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic) override;

    // Requested effect states (start-up: stored without lock and without a changed mark).
    void ChangeKeyCancelState(bool state) { m_KeyCancelState = state; }
    void ChangeBeamFormingKeyCancelState(bool state) { m_BeamFormingKeyCancelState = state; }
    void ChangeBeamFormingState(bool state) { m_BeamFormingState = state; }
    void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state) { m_AISpeechEnhanceBeamFormingKeyCancelState = state; }
    void ChangeAISpeechEnhanceBeamFormingState(bool state) { m_AISpeechEnhanceBeamFormingState = state; }
    void ChangeAISpeechEnhanceState(bool state) { m_AISpeechEnhanceState = state; }
    void ChangeAISpeechEnhanceSetAiModelState(bool state) { m_AISpeechEnhanceSetAiModelState = state; }
    void UpdateKeyCancelState(bool state) { m_KeyCancelState = state; }
    void UpdateBeamFormingKeyCancelState(bool state) { m_BeamFormingKeyCancelState = state; }
    void UpdateBeamFormingState(bool state) { m_BeamFormingState = state; }

    HRESULT CheckDeviceName(LPCWSTR pwstrName);
    HRESULT SetMute(BOOL bMute);

private:
    bool m_KeyCancelState = false;
    bool m_BeamFormingKeyCancelState = false;
    bool m_BeamFormingState = false;
    bool m_AISpeechEnhanceBeamFormingKeyCancelState = false;
    bool m_AISpeechEnhanceBeamFormingState = false;
    bool m_AISpeechEnhanceState = false;
    bool m_AISpeechEnhanceSetAiModelState = false;
};
