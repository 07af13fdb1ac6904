// Placeholder bodies of the audio control: the values given are kept, the streams do not run.
#include "soundry/audio/audio_control.h"

#include <cstring>

namespace {

void CopyPath(char (&target)[260], const char* path) {
    if (!path) {
        target[0] = '\0';
        return;
    }
    std::strncpy(target, path, sizeof target - 1);
    target[sizeof target - 1] = '\0';
}

}  // namespace

CAudioControl::CAudioControl() = default;
CAudioControl::~CAudioControl() { Stop(); }

void CAudioControl::Start() {}
void CAudioControl::Stop() {}

void CAudioControl::SetGenAndFunction(DWORD dwGeneration, DWORD dwFunction, DWORD dwGenerationMic,
                                      DWORD dwFunctionMic) {
    m_dwGeneration = dwGeneration;
    m_Function = dwFunction;
    m_dwGenerationMic = dwGenerationMic;
    m_FunctionMic = dwFunctionMic;
}

void CAudioControl::SetMuteWindow(HWND hMuteWnd) { m_hMuteWnd = hMuteWnd; }
void CAudioControl::SetEndpointId(EDataFlow, LPCWSTR, BOOL) {}
void CAudioControl::DeviceChange(WPARAM, LPARAM) {}

void CAudioControl::ChangeKeyCancelState(bool state) { m_KeyCancelState = state; }
void CAudioControl::ChangeBeamFormingKeyCancelState(bool state) { m_BeamFormingkeyCancelState = state; }
void CAudioControl::ChangeBeamFormingState(bool state) { m_BeamFormingState = state; }
void CAudioControl::ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state) { m_AISpeechEnhanceKeyCancelState = state; }
void CAudioControl::ChangeAISpeechEnhanceBeamFormingState(bool state) { m_AISpeechEnhanceBeamFormingState = state; }
void CAudioControl::ChangeAISpeechEnhanceState(bool state) { m_AISpeechEnhanceState = state; }
void CAudioControl::ChangeAISpeechEnhanceSetAiModelState(bool state) { m_AISpeechEnhanceSetAiModelState = state; }

void CAudioControl::UpdateKeyCancelState(bool state) { m_KeyCancelState = state; }
void CAudioControl::UpdateBeamFormingKeyCancelState(bool state) { m_BeamFormingkeyCancelState = state; }
void CAudioControl::UpdateBeamFormingState(bool state) { m_BeamFormingState = state; }

HRESULT CAudioControl::CheckDeviceName(LPCWSTR) { return E_FAIL; }
HRESULT CAudioControl::SetMute(BOOL) { return S_OK; }

void CAudioControl::SetAISpeechEnhancePmodel(const char* path) { CopyPath(m_AISpeechEnhancePmodel, path); }
HRESULT CAudioControl::SetAISpeechEnhanceOpen() { return S_OK; }
HRESULT CAudioControl::SetAISpeechEnhanceClose() { return S_OK; }
void CAudioControl::SetAISpeechEnhanceModelNo(DWORD number) { m_AISpeechEnhanceModelNo = number; }
void CAudioControl::SetAISpeechEnhanceWavFile(const char* path) { CopyPath(m_AISpeechEnhanceWavFile, path); }
DWORD CAudioControl::MakeAISpeechEnhanceModel() { return 5; }
DWORD CAudioControl::QuitAISpeechEnhanceModel() { return 0; }
void CAudioControl::UpdateAISpeechEnhanceState(bool state) { m_AISpeechEnhanceState = state; }
BOOL CAudioControl::UpdateAISpeechEnhanceSetAiModelState(bool state) {
    m_AISpeechEnhanceSetAiModelState = state;
    return TRUE;
}
void CAudioControl::UpdateAISpeechEnhanceBeamFormingState(bool state) { m_AISpeechEnhanceBeamFormingState = state; }
void CAudioControl::UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state) { m_AISpeechEnhanceKeyCancelState = state; }

LONG GetFxCapturePropertiesValue(const PROPERTYKEY* pKey, void* lpData, const DWORD* lpcbData) {
    if (!lpcbData) return ERROR_BAD_ARGUMENTS;
    return ERROR_NOT_FOUND;
}
