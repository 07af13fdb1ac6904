#include "soundry/audio/capture_interface.h"

#include "soundry/audio/audio_trace.h"

CCaptureInterface::CCaptureInterface() : CStreamInterface(TRUE) {}

CCaptureInterface::~CCaptureInterface() { Stop(); }

HRESULT CCaptureInterface::PhysicalEndpointOpen() { return E_NOTIMPL; }

void CCaptureInterface::PhysicalEndpointClose() {}

BOOL CCaptureInterface::StreamOnce() { return FALSE; }

void CCaptureInterface::SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic) {
    CStreamInterface::SetGenAndFunction(generation, function, generationMic, functionMic);
    AudioTrace(0, "[cap] SetGenAndFunction::m_Function(%d) m_dwGeneration(%d) \n", static_cast<int>(function),
               static_cast<int>(generation));
    AudioTrace(0, "[cap] SetGenAndFunction::m_FunctionMic(%d) m_dwGenerationMic(%d)\n", static_cast<int>(functionMic),
               static_cast<int>(generationMic));
}

HRESULT CCaptureInterface::CheckDeviceName(LPCWSTR) { return E_FAIL; }

HRESULT CCaptureInterface::SetMute(BOOL) { return S_OK; }
