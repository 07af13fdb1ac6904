// The service's way to its audio control. The program binds it to the one CAudioControl
// (program/audio_control_link.cpp); a test binds a recorder instead, so that the service's
// threads and windows can be run without the audio path.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

class IServiceAudio {
public:
    virtual ~IServiceAudio() = default;

    // The two events of ChangeThread: [0] change, [1] stop.
    virtual HANDLE* ChangeEvents() = 0;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetGenAndFunction(DWORD dwGeneration, DWORD dwFunction, DWORD dwGenerationMic,
                                   DWORD dwFunctionMic) = 0;
    virtual void SetMuteWindow(HWND hMuteWnd) = 0;
    virtual void SetEndpointId(EDataFlow flow, LPCWSTR pwstrId, BOOL bForce) = 0;
    virtual void DeviceChange(WPARAM wParam, LPARAM lParam) = 0;

    virtual void ChangeKeyCancelState(bool state) = 0;
    virtual void ChangeBeamFormingKeyCancelState(bool state) = 0;
    virtual void ChangeBeamFormingState(bool state) = 0;
    virtual void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state) = 0;
    virtual void ChangeAISpeechEnhanceBeamFormingState(bool state) = 0;
    virtual void ChangeAISpeechEnhanceState(bool state) = 0;
    virtual void ChangeAISpeechEnhanceSetAiModelState(bool state) = 0;

    virtual void UpdateKeyCancelState(bool state) = 0;
    virtual void UpdateBeamFormingKeyCancelState(bool state) = 0;
    virtual void UpdateBeamFormingState(bool state) = 0;

    virtual HRESULT CheckDeviceName(LPCWSTR pwstrName) = 0;
    // One effect property of the built-in capture endpoint (GetFxCapturePropertiesValue):
    // *lpcbData is the capacity (bytes for a block, 16-bit characters for a text); 0 on success.
    virtual LONG GetFxCapturePropertiesValue(const PROPERTYKEY* pKey, void* lpData, const DWORD* lpcbData) = 0;
    virtual HRESULT SetMute(BOOL bMute) = 0;

    virtual void SetAISpeechEnhancePmodel(const char* path) = 0;
    virtual HRESULT SetAISpeechEnhanceOpen() = 0;
    virtual HRESULT SetAISpeechEnhanceClose() = 0;
    virtual void SetAISpeechEnhanceModelNo(DWORD number) = 0;
    virtual void SetAISpeechEnhanceWavFile(const char* path) = 0;
    virtual DWORD MakeAISpeechEnhanceModel() = 0;
    virtual DWORD QuitAISpeechEnhanceModel() = 0;
    virtual void UpdateAISpeechEnhanceState(bool state) = 0;
    virtual BOOL UpdateAISpeechEnhanceSetAiModelState(bool state) = 0;
    virtual void UpdateAISpeechEnhanceBeamFormingState(bool state) = 0;
    virtual void UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state) = 0;
};

// The audio control the service talks to; bound before wWinMain runs.
IServiceAudio& AudioControl();
void BindAudioControl(IServiceAudio* audio);
