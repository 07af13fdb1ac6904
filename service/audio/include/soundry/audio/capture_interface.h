// The capture stream: the physical microphone, through at most one keyboard-noise-cancel engine,
// to the relay's virtual microphone. The user's switches never reopen an engine: they move a
// cross-fade selector between the processed (wet) and the unprocessed (dry) signal, one sample
// frame at a time. A changed parameter block reaches the engines only through a new streaming.
#pragma once

#include <string>
#include <vector>

#include "soundry/ai/ai_speech_enhance.h"
#include "soundry/audio/stream_interface.h"
#include "soundry/dsp/engine.h"

// The capture side's volume operations, used by the service's mute paths.
class IVolumeControl {
public:
    virtual HRESULT SetMute(BOOL bMute) = 0;
    virtual HRESULT GetMute(BOOL* pbMute) = 0;
    // S_OK when the bound microphone's friendly name contains the text (case-sensitive).
    virtual HRESULT CheckDeviceName(LPCWSTR pwstrName) = 0;

protected:
    ~IVolumeControl() = default;
};

// Tells the echo-cancel filter the microphone's mute (1 muted, 0 not); TRUE when it accepted.
BOOL EchoCancelFilterMute(DWORD value);

class CCaptureInterface : public CStreamInterface, public IVolumeControl {
public:
    enum class StreamState : LONG { idle = 0, running = 1 };

    CCaptureInterface();
    ~CCaptureInterface() override;

    HRESULT PhysicalEndpointOpen() override;
    void PhysicalEndpointClose() override;
    BOOL StreamOnce() override;
    // Every whole 10 ms block of the PRE buffer through the engine to the stream's ring: 1 when
    // all went, 0 when the streaming must end, E_FAIL when a changed switch could not be applied
    // (that block is dropped, the streaming goes on).
    LONG Process();

    void SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic) override;

    // Start-up setters: the value without lock and without a changed mark.
    void ChangeKeyCancelState(bool state) { m_KeyCancelState = state; }
    void ChangeBeamFormingKeyCancelState(bool state) { m_BeamFormingkeyCancelState = state; }
    void ChangeBeamFormingState(bool state) { m_BeamFormingState = state; }
    void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state) { m_AISpeechEnhanceKeyCancelState = state; }
    void ChangeAISpeechEnhanceBeamFormingState(bool state) { m_AISpeechEnhanceBeamFormingState = state; }
    void ChangeAISpeechEnhanceState(bool state) { m_AISpeechEnhanceState = state; }
    void ChangeAISpeechEnhanceSetAiModelState(bool state) { m_AISpeechEnhanceSetAiModelState = state; }
    // Run-time setters: under the state's lock, marked changed only when the value differs.
    void UpdateKeyCancelState(bool state);
    void UpdateBeamFormingKeyCancelState(bool state);
    void UpdateBeamFormingState(bool state);

    // The AI front end. Paths are narrow, in the current code page, of at most 259 characters
    // (a longer one is refused with a trace).
    void SetAISpeechEnhancePmodel(const char* path);
    // 0, or E_FAIL when already open or the block or model cannot be had.
    HRESULT SetAISpeechEnhanceOpen();
    HRESULT SetAISpeechEnhanceClose();
    // 1 to 3; another number changes nothing. Takes effect at the next open, change or making.
    void SetAISpeechEnhanceModelNo(DWORD number);
    void SetAISpeechEnhanceWavFile(const char* path);
    // Makes the personal model from the recording; on success it becomes the live model.
    DWORD MakeAISpeechEnhanceModel();
    // Ends a making; with none running it removes the personal model.
    DWORD QuitAISpeechEnhanceModel();
    void UpdateAISpeechEnhanceState(bool state);
    // 1, or 0 when the personal model file is missing.
    BOOL UpdateAISpeechEnhanceSetAiModelState(bool state);
    void UpdateAISpeechEnhanceBeamFormingState(bool state);
    void UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state);

    // The built-in model of a row (1 to 3) and column (1 enhancement, 2 target speaker, 3
    // speaker encoder).
    static std::string BuiltInModel(DWORD number, int column);

    // IVolumeControl, on the bound physical microphone.
    HRESULT SetMute(BOOL bMute) override;
    HRESULT GetMute(BOOL* pbMute) override;
    HRESULT CheckDeviceName(LPCWSTR pwstrName) override;

    void InitMuteState() override;
    void RestoreMuteState() override;

    // Ends the current physical streaming; the next one opens the engines afresh.
    void RestartStreaming() { SetEvent(m_hStopEvent); }

    // Observers (diagnostics and tests).
    float GetKCSelCurrent() const { return m_KCSelCurrent; }
    float GetBeamFormingKCSelCurrent() const { return m_BeamFormingKCSelCurrent; }
    bool IsKeyCancelOpen() const { return m_KeyCancelIsOpen; }
    bool IsBeamFormingKeyCancelOpen() const { return m_BeamFormingKeyCancelIsOpen; }
    float GetAISpeechEnhanceKCSelCurrent() const { return m_AISpeechEnhanceBeamFormingKCSelCurrent; }
    bool IsAISpeechEnhanceOpen() const { return m_AISpeechEnhanceIsOpen; }
    bool IsAISpeechEnhanceRun() const { return m_AISpeechEnhanceIsRun; }
    std::string GetAISpeechEnhanceSetAiModelName();
    soundry::ai::CAISpeechEnhance& AISpeechEnhance() { return m_AISpeechEnhance; }

    // The engines' parameter blocks are read with this many leading bytes.
    static constexpr DWORD kKeyCancelLead = 2;
    static constexpr DWORD kBeamFormingLead = 3;

protected:
    bool IsKeyCancelMicrophone() const { return (m_FunctionMic & 0x1) && m_dwGenerationMic == 2; }
    bool IsBeamFormingMicrophone() const {
        return (m_FunctionMic & 0x2) && (m_dwGenerationMic == 3 || m_dwGenerationMic == 4);
    }
    // Sizes the block's buffers for m_format; the frames of a 10 ms block.
    UINT16 SizeBlockBuffers();
    HRESULT OpenKeyCancel(UINT16 frames);
    HRESULT OpenBeamFormingKeyCancel(UINT16 frames);
    // Raises the processing's errors (their text) for an engine that cannot take the block.
    void RunKeyCancel(BYTE* block);
    // FALSE: a changed switch could not be applied.
    BOOL RunBeamFormingKeyCancel(BYTE* block);
    // wet = wet * s + dry * (1 - s), s stepping 0.001 of the way to the target each frame.
    void CrossFade(float& selector, float target, UINT32 frames);
    // The block to wet and dry floats; false for a width that is not converted.
    bool BlockToFloats(const BYTE* block, UINT32 frames);
    // FALSE: a changed switch could not be applied. Never waits for the AI lock.
    BOOL RunAISpeechEnhance(BYTE* block);
    // Opens the front end with the beamforming block and `model`; the failing step's trace
    // text, or nullptr on success.
    const char* OpenAISpeechEnhance(const char* model, int* code);
    // Reads the strength (1.0 when it cannot be read; the trace names `caller`, "" or an
    // operation with a blank) and sets it on the front end.
    std::int16_t ApplyAISpeechEnhanceStrength(const char* caller = "");
    DWORD CurrentModelNo();
    // An existing file that is not a folder.
    static bool IsModelFile(const char* path);
    void ReceiveFromRelay(BOOL& result);
    void TakeFromMicrophone(BOOL& result);

    IAudioCaptureClient* m_pCaptureClient = nullptr;
    StreamState m_streamState = StreamState::idle;

    soundry::dsp::CKeyCancel m_KeyCancel;
    bool m_KeyCancelIsOpen = false;
    CRITICAL_SECTION m_csKeyCancel;
    bool m_KeyCancelChanged = false;
    bool m_KeyCancelState = true;
    float m_KCSel = 1.0f;
    float m_KCSelCurrent = 1.0f;

    soundry::dsp::CBeamFormingKeyCancel m_BeamFormingKeyCancel;
    bool m_BeamFormingKeyCancelIsOpen = false;
    CRITICAL_SECTION m_csBeamFormingKeyCancel;
    bool m_BeamFormingkeyCancelChanged = false;
    bool m_BeamFormingkeyCancelState = true;
    float m_BeamFormingKCSel = 1.0f;
    float m_BeamFormingKCSelCurrent = 1.0f;
    CRITICAL_SECTION m_csBeamForming;
    bool m_BeamFormingChanged = false;
    bool m_BeamFormingState = false;

    soundry::ai::CAISpeechEnhance m_AISpeechEnhance;
    bool m_AISpeechEnhanceIsOpen = false;
    bool m_AISpeechEnhanceIsRun = false;
    bool m_AISpeechEnhanceIsExecute = false;
    CRITICAL_SECTION m_csAISpeechEnhanceKeyCancel;
    bool m_AISpeechEnhanceKeyCancelChanged = false;
    bool m_AISpeechEnhanceKeyCancelState = false;
    float m_AISpeechEnhanceBeamFormingKCSel = 1.0f;
    float m_AISpeechEnhanceBeamFormingKCSelCurrent = 1.0f;
    CRITICAL_SECTION m_csAISpeechEnhanceBeamForming;
    bool m_AISpeechEnhanceBeamFormingChanged = false;
    bool m_AISpeechEnhanceBeamFormingState = false;
    CRITICAL_SECTION m_csAISpeechEnhance;
    bool m_AISpeechEnhanceChanged = false;
    bool m_AISpeechEnhanceState = false;
    CRITICAL_SECTION m_csAISpeechEnhanceModelNo;
    DWORD m_AISpeechEnhanceModelNo = 3;
    // Around every opening, closing, model change and making of the front end, and its Execute.
    CRITICAL_SECTION m_csAISpeechEnhanceLock;
    bool m_AISpeechEnhanceSetAiModelState = false;
    std::string m_AISpeechEnhanceSetAiModelName;
    CRITICAL_SECTION m_csAISpeechEnhanceWavFile;
    char m_AISpeechEnhanceWavFile[260] = {};
    CRITICAL_SECTION m_csAISpeechEnhancePmodel;
    char m_AISpeechEnhancePmodel[260] = {};

    CRingBuffer m_preBuffer;

    // Sized at open: the parameter blocks, one block's bytes and its wet and dry samples.
    std::vector<BYTE> m_paramBlock;
    std::vector<BYTE> m_block;
    std::vector<float> m_wet;
    std::vector<float> m_dry;
};
