/*
 * Carries microphone audio from a shared-mode WASAPI capture client to a relay that collects it
 * through overlapped requests. Each StreamOnce pass waits for a finished relay request, a
 * microphone event or the stop event and serves one of them. Microphone packets enter m_preBuffer;
 * Process cuts them into 10 ms blocks, runs the engines that fit the microphone kind and are open,
 * and writes m_ringBuffer, from which the relay requests are filled. m_streamState joins the two
 * sides: the relay gets silence until the ring is filled far enough, and again after it runs
 * short. The run-time setters only leave a state and a changed flag under a lock for the next
 * block to pick up, and PhysicalEndpointOpen must have sized the block buffers before anything is
 * processed.
 */
#include "soundry/audio/capture_interface.h"

#include "audio_util.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/effect_keys.h"
#include "common/outside_devices.h"
#include "soundry/audio/audio_trace.h"
#include "soundry/audio/fx_properties.h"
#include "soundry/audio/sample_convert.h"

using soundry_audio::Locked;
using soundry_audio::SafeRelease;

namespace {

// REFERENCE_TIME counts units of 100 ns, so 100000 units make 0.01 s.
constexpr REFERENCE_TIME kCaptureBufferDuration = 100000;  // 10 ms
// The event flag obliges the open to call SetEventHandle before Start; the convert flag lets the
// client deliver m_format even where the shared mix format differs.
constexpr DWORD kCaptureStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
// Room for three blocks. The leading silence takes 3 ms of it, so the first packet finds 27 ms
// free; bytes of a packet that do not fit are lost and end the pass with FALSE.
constexpr UINT32 kPreBufferMs = 30;
constexpr UINT32 kPreBufferDelayMs = 3;
constexpr UINT32 kBlockMs = 10;
// The ring must hold this much, three blocks, before the relay is given audio instead of silence.
constexpr UINT32 kRunningFillMs = 30;
constexpr const char* kBlockSizeMismatch =
    "[cap] Keyboard sound cancellation processing unit does not match the size of the buffer to be extracted.";

// An engine's result as the traces print it.
int Code(std::uint32_t result) { return static_cast<int>(static_cast<std::int16_t>(result)); }

// The format must take exactly two unsigned values; text beyond 63 characters is cut off by
// snprintf.
void DebugLine(const char* format, unsigned first, unsigned second) {
    char line[64];
    std::snprintf(line, sizeof line, format, first, second);
    OutputDebugStringA(line);
}

// The value read counts when it was copied, also as far as the capacity went.
bool ReadCounts(LONG result) { return result == ERROR_SUCCESS || result == ERROR_MORE_DATA; }

// What a beamforming engine takes after its open, before its first block: the block's length,
// rate and channels, then its switches (noise reduction goes with key reduction). 0, or the
// failing call's result with its name in *step.
template <class Engine>
int SetUpBeamFormingEngine(Engine& engine, UINT16 frames, const WAVEFORMATEX& f, bool keyCancel, bool beamForming,
                           const char** step) {
    // Every later call is guarded by r == 0, so the first failure skips the rest and *step keeps
    // the name of the last call made.
    int r = Code(engine.SetDataLength(frames));
    *step = "SetDataLength";
    // The comma operator puts the call and its name under the same if, so the name changes only
    // when the call is really made.
    if (r == 0) r = Code(engine.SetSamplingRate(static_cast<float>(f.nSamplesPerSec))), *step = "SetSamplingRate";
    if (r == 0) r = Code(engine.SetChannel(f.nChannels)), *step = "SetChannel";
    if (r == 0) {
        // The switch is traced whether or not the engine accepted it; a failure shows in the
        // returned code.
        r = Code(engine.SetKeyReductionActive(keyCancel ? 1 : 0)), *step = "SetKeyReductionActive";
        AudioTrace(0, "[cap] SetKeyReductionActive: %d\n", keyCancel ? 1 : 0);
    }
    if (r == 0) {
        r = Code(engine.SetNoiseReductionActive(keyCancel ? 1 : 0)), *step = "SetNoiseReductionActive";
        AudioTrace(0, keyCancel ? "[cap] SetNoiseReductionActive: 1\n" : "[cap] SetNoiseReductionActive: 0\n");
    }
    if (r == 0) {
        r = Code(engine.SetBeamFormingActive(beamForming ? 1 : 0)), *step = "SetBeamFormingActive";
        AudioTrace(0, "[cap] SetBeamFormingActive: %d\n", beamForming ? 1 : 0);
    }
    return r;
}

}  // namespace

// The critical sections must exist before any setter or block processing enters them, so they are
// made before anything else here.
CCaptureInterface::CCaptureInterface() : CStreamInterface(TRUE) {
    InitializeCriticalSection(&m_csKeyCancel);
    InitializeCriticalSection(&m_csBeamFormingKeyCancel);
    InitializeCriticalSection(&m_csBeamForming);
    for (CRITICAL_SECTION* cs : {&m_csAISpeechEnhanceKeyCancel, &m_csAISpeechEnhanceBeamForming, &m_csAISpeechEnhance,
                                 &m_csAISpeechEnhanceModelNo, &m_csAISpeechEnhanceLock, &m_csAISpeechEnhanceWavFile,
                                 &m_csAISpeechEnhancePmodel})
        InitializeCriticalSection(cs);
    // The versions go to the debugger output only. An engine that does not report one is passed
    // over and construction goes on.
    std::uint16_t first = 0, second = 0;
    if (soundry::dsp::CKeyCancel::GetVersion(&first, &second) == 0)
        DebugLine("KeyCancel version: %u.%u\n", second, first);
    if (soundry::dsp::CBeamFormingKeyCancel::GetVersion(&first, &second) == 0)
        DebugLine("BeamformingKeyCancel version: %u.%u\n", first, second);
    if (m_AISpeechEnhance.GetVersion(&first, &second) == 0) DebugLine("AispeechEnhance version: %u.%u\n", first, second);
}

CCaptureInterface::~CCaptureInterface() {
    Stop();  // the thread calls the slots of this object: end it while they exist
    SafeRelease(m_pCaptureClient);
    for (CRITICAL_SECTION* cs : {&m_csAISpeechEnhanceKeyCancel, &m_csAISpeechEnhanceBeamForming, &m_csAISpeechEnhance,
                                 &m_csAISpeechEnhanceModelNo, &m_csAISpeechEnhanceLock, &m_csAISpeechEnhanceWavFile,
                                 &m_csAISpeechEnhancePmodel})
        DeleteCriticalSection(cs);
    // The sections are deleted last, because the close and the block processing enter them;
    // neither may run beyond this point.
    DeleteCriticalSection(&m_csBeamForming);
    DeleteCriticalSection(&m_csBeamFormingKeyCancel);
    DeleteCriticalSection(&m_csKeyCancel);
}

// The base class takes the values and this override adds the traces, in which a DWORD above
// 0x7FFFFFFF shows as a negative number.
void CCaptureInterface::SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic) {
    CStreamInterface::SetGenAndFunction(generation, function, generationMic, functionMic);
    AudioTrace(0, "[cap] SetGenAndFunction::m_Function(%d) m_dwGeneration(%d) \n", static_cast<int>(function),
               static_cast<int>(generation));
    AudioTrace(0, "[cap] SetGenAndFunction::m_FunctionMic(%d) m_dwGenerationMic(%d)\n", static_cast<int>(functionMic),
               static_cast<int>(generationMic));
}

// ---- Run-time setters ----------------------------------------------------------------------------

void CCaptureInterface::UpdateKeyCancelState(bool state) {
    // The engine is not called from here: RunKeyCancel consumes the flag at its next block and
    // moves the target of its fade. A repeated state leaves the flag alone.
    Locked lock(m_csKeyCancel);
    if (m_KeyCancelState == state) return;
    m_KeyCancelState = state;
    m_KeyCancelChanged = true;
}

// Stores the wish only; RunBeamFormingKeyCancel passes it to the engine between two blocks, so the
// engine is not switched while it executes one. An open reads the state directly without clearing
// the flag, so the first block may send the same value once more.
void CCaptureInterface::UpdateBeamFormingKeyCancelState(bool state) {
    Locked lock(m_csBeamFormingKeyCancel);
    if (m_BeamFormingkeyCancelState == state) return;
    m_BeamFormingkeyCancelState = state;
    m_BeamFormingkeyCancelChanged = true;
    AudioTrace(0, "[cap] BeamFormingkeyCancelState = %d.\n", state ? 1 : 0);
}

void CCaptureInterface::UpdateBeamFormingState(bool state) {
    // This state has its own lock, so changing it does not wait for a block that is switching key
    // reduction.
    Locked lock(m_csBeamForming);
    if (m_BeamFormingState == state) return;
    m_BeamFormingState = state;
    m_BeamFormingChanged = true;
    AudioTrace(0, "[cap] UpdateBeamFormingState = %d.\n", state ? 1 : 0);
}

// ---- Opening and closing the physical side -------------------------------------------------------

HRESULT CCaptureInterface::OpenKeyCancel(UINT16 frames) {
    using soundry::dsp::CKeyCancel;
    // Cleared first, so that every early return leaves the engine marked closed and Process passes
    // it by. An unreadable property still returns S_OK, while an engine that refuses a call
    // returns E_FAIL and fails the whole open.
    m_KeyCancelIsOpen = false;
    std::uint32_t size = 0;
    if (const auto r = CKeyCancel::GetParamSize(&size); r != 0) {
        AudioTrace(0, "[cap] CKeyCancel::GetParamSize failed. (%d)\n", Code(r));
        return E_FAIL;
    }
    // The property holds a lead in front of the engine's own parameters, so the buffer needs room
    // for both.
    const DWORD capacity = size + kKeyCancelLead;
    // Zero filling matters when the stored value is shorter than the capacity: bytes not supplied
    // then read as 0, which for the two switches in the lead means off.
    m_paramBlock.assign(capacity, 0);
    if (const LONG read = GetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_KC_Param, m_paramBlock.data(), &capacity);
        !ReadCounts(read)) {
        AudioTrace(0, "[cap] GetFxCapturePropertiesValue failed. (%d)\n", static_cast<int>(read));
        return S_OK;  // the stream runs without this engine
    }
    const WAVEFORMATEX& f = m_format.Format;
    const BYTE* flags = m_paramBlock.data();
    // The engine gets the block without its lead. From here on the variable failed names the call
    // that r belongs to, and a nonzero r skips all later calls.
    std::uint32_t r = m_KeyCancel.Open(flags + kKeyCancelLead, static_cast<float>(f.nSamplesPerSec), f.nChannels, frames);
    const char* failed = "[cap] CKeyCancel::Open failed. (%d)\n";
    if (r == 0) r = m_KeyCancel.SetDataLength(frames), failed = "[cap] CKeyCancel::SetDataLength failed. (%d)\n";
    if (r == 0)
        r = m_KeyCancel.SetSamplingRate(static_cast<float>(f.nSamplesPerSec)),
        failed = "[cap] CKeyCancel::SetSamplingRate failed. (%d)\n";
    if (r == 0) r = m_KeyCancel.SetChannel(f.nChannels), failed = "[cap] CKeyCancel::SetChannel failed. (%d)\n";
    // The first two lead bytes are the key and noise reduction switches; any nonzero byte is
    // passed as 1. The run-time state is not consulted here and acts only through the fade in
    // RunKeyCancel.
    if (r == 0)
        r = m_KeyCancel.SetKeyReductionActive(flags[0] != 0 ? 1 : 0),
        failed = "[cap] CKeyCancel::SetKeyReductionActive failed. (%d)\n";
    if (r == 0)
        r = m_KeyCancel.SetNoiseReductionActive(flags[1] != 0 ? 1 : 0),
        failed = "[cap] CKeyCancel::SetNoiseReductionActive failed. (%d)\n";
    if (r != 0) {
        AudioTrace(0, failed, Code(r));
        return E_FAIL;
    }
    // Set only after every call has succeeded, since Process and the close rely on this flag alone
    // to tell whether the engine may be used.
    m_KeyCancelIsOpen = true;
    return S_OK;
}

// Works like OpenKeyCancel, except that the switches come from the run-time states and not from
// the lead of the property.
HRESULT CCaptureInterface::OpenBeamFormingKeyCancel(UINT16 frames) {
    using soundry::dsp::CBeamFormingKeyCancel;
    m_BeamFormingKeyCancelIsOpen = false;
    std::uint32_t size = 0;
    if (const auto r = CBeamFormingKeyCancel::GetParamSize(&size); r != 0) {
        AudioTrace(0, "[cap] CBeamFormingKeyCancel::GetParamSize failed. (%d)\n", Code(r));
        return E_FAIL;
    }
    AudioTrace(0, "[cap] GetFxCapturePropertiesValue read PKEY_KWT_MTGMIC_BF_KC_Param.\n");
    const DWORD capacity = size + kBeamFormingLead;
    m_paramBlock.assign(capacity, 0);
    const LONG read = GetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_BF_KC_Param, m_paramBlock.data(), &capacity);
    if (!ReadCounts(read)) AudioTrace(0, "[cap] GetFxCapturePropertiesValue failed. (%d)\n", static_cast<int>(read));
    AudioTrace(0, "[cap] GetFxCapturePropertiesValue read PKEY_KWT_MTGMIC_BF_KC_Param.(%d)\n",
               static_cast<int>(m_paramBlock[kBeamFormingLead]));
    if (!ReadCounts(read)) return S_OK;  // the stream runs without this engine

    // The states are copied under their locks and the locks dropped before the engine is set up,
    // so a setter does not wait for the open.
    bool keyCancel, beamForming;
    {
        Locked lock(m_csBeamFormingKeyCancel);
        keyCancel = m_BeamFormingkeyCancelState;
    }
    {
        Locked lock(m_csBeamForming);
        beamForming = m_BeamFormingState;
    }
    const WAVEFORMATEX& f = m_format.Format;
    const char* step = "Open";
    int r = Code(m_BeamFormingKeyCancel.Open(m_paramBlock.data() + kBeamFormingLead,
                                             static_cast<float>(f.nSamplesPerSec), f.nChannels, frames));
    // step starts as "Open" and is overwritten by the setup, so the trace names the right call in
    // either case.
    if (r == 0) r = SetUpBeamFormingEngine(m_BeamFormingKeyCancel, frames, f, keyCancel, beamForming, &step);
    if (r != 0) {
        AudioTrace(0, "[cap] CBeamFormingKeyCancel::%s failed. (%d)\n", step, r);
        return E_FAIL;
    }
    m_BeamFormingKeyCancelIsOpen = true;
    return S_OK;
}

UINT16 CCaptureInterface::SizeBlockBuffers() {
    // One block's buffers, so that the processing allocates nothing.
    const WAVEFORMATEX& f = m_format.Format;
    // At 48000 Hz this gives 48000 * 10 / 1000 = 480 frames. The division truncates: 11025 Hz
    // gives 110 frames, not 110.25.
    const auto frames = static_cast<UINT16>(f.nSamplesPerSec * kBlockMs / 1000);
    // This size must equal frames times nBlockAlign, for example 480 * 4 = 1920 bytes for 16-bit
    // stereo. The engine passes compare the two and refuse the block if they differ.
    m_block.assign(MsToBytes(kBlockMs), 0);
    // One float per sample, not per frame: 480 frames of stereo need 960. The dry copy must have
    // the same length, because CrossFade walks both together.
    m_wet.assign(static_cast<std::size_t>(frames) * f.nChannels, 0.0f);
    m_dry.assign(m_wet.size(), 0.0f);
    return frames;
}

// The order matters: client, buffers, engines, and Start last. Any failure before Start returns
// with the client not started.
HRESULT CCaptureInterface::PhysicalEndpointOpen() {
    m_streamState = StreamState::idle;
    AudioTrace(0, "[cap] PhysicalEndpointOpen is call.\n");
    if (!m_pAudioClient) return E_POINTER;
    // WASAPI initializes a client object only once, so a reopen needs a fresh m_pAudioClient.
    HRESULT hr = m_pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, kCaptureStreamFlags, kCaptureBufferDuration,
                                            kCaptureBufferDuration, &m_format.Format, nullptr);
    if (FAILED(hr)) return hr;
    // GetService overwrites the pointer, so the reference from an earlier open has to be given up
    // first.
    SafeRelease(m_pCaptureClient);
    hr = m_pAudioClient->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&m_pCaptureClient));
    if (FAILED(hr)) {
        // Keeps later SafeRelease calls from meeting whatever the failed call left in the pointer.
        m_pCaptureClient = nullptr;
        AudioTrace(0, "[cap] PhysicalEndpointOpen::GetService failed. (%d)\n", static_cast<int>(hr));
        return hr;
    }
    // Start fails on an event-driven client that has no event handle, so this has to come first.
    if (FAILED(hr = m_pAudioClient->SetEventHandle(m_hAudioEvent))) {
        AudioTrace(0, "[cap] PhysicalEndpointOpen::SetEventHandle failed. (%d)\n", static_cast<int>(hr));
        return hr;
    }
    m_preBuffer.Init(MsToBytes(kPreBufferMs));
    // The silence absorbs short packets. At 48000 Hz it is 144 frames, so a packet of only 336
    // frames still completes a block of 480; with full packets the 144 frames stay behind as a
    // constant delay.
    m_preBuffer.WriteSilence(MsToBytes(kPreBufferDelayMs));

    // Needed before the engines, which are opened for exactly this block length.
    const UINT16 frames = SizeBlockBuffers();

    if (IsKeyCancelMicrophone() && FAILED(hr = OpenKeyCancel(frames))) return hr;
    if (IsBeamFormingMicrophone() && FAILED(hr = OpenBeamFormingKeyCancel(frames))) return hr;
    if (IsAIMicrophone()) {
        // Unlike the other two engines, the AI front end is not opened here: it must already be
        // open with its model loaded, which PhysicalEndpointClose arranges for the next streaming.
        if (!m_AISpeechEnhanceIsOpen) {
            AudioTrace(0, "[cap] PhysicalEndpointOpen::m_AISpeechEnhanceIsOpen = false.\n");
            return E_FAIL;
        }
        bool keyCancel, beamForming, enhance;
        {
            Locked lock(m_csAISpeechEnhanceKeyCancel);
            keyCancel = m_AISpeechEnhanceKeyCancelState;
        }
        {
            Locked lock(m_csAISpeechEnhanceBeamForming);
            beamForming = m_AISpeechEnhanceBeamFormingState;
        }
        {
            Locked lock(m_csAISpeechEnhance);
            enhance = m_AISpeechEnhanceState;
        }
        soundry::ai::CAISpeechEnhance& ai = m_AISpeechEnhance;
        const char* step = nullptr;
        int r = SetUpBeamFormingEngine(ai, frames, m_format.Format, keyCancel, beamForming, &step);
        if (r == 0) {
            r = ai.SetAISpeechEnhanceActive(enhance ? 1 : 0), step = "SetAISpeechEnhanceActive";
            AudioTrace(0, "[cap] SetAISpeechEnhanceActive: %d\n", enhance ? 1 : 0);
        }
        // Run comes after all the switches, so the front end starts with the chosen settings.
        if (r == 0) r = ai.Run(), step = "Run";
        if (r != 0) {
            AudioTrace(0, "[cap] CAISpeechEnhance::%s failed. (%d)\n", step, r);
            return E_FAIL;
        }
        // The two flags serve different readers: IsRun tells the close that a Stop is due,
        // IsExecute lets Process hand blocks to the front end.
        m_AISpeechEnhanceIsRun = true;
        m_AISpeechEnhanceIsExecute = true;
    }
    // Started last, so that no packet is captured before buffers and engines are ready. Its result
    // is the result of the open.
    return m_pAudioClient->Start();
}

void CCaptureInterface::PhysicalEndpointClose() {
    // Capture stops before the engines are closed. The client may be null if the open never got
    // that far.
    if (m_pAudioClient) m_pAudioClient->Stop();
    if (IsKeyCancelMicrophone() && m_KeyCancelIsOpen)
        if (const auto r = m_KeyCancel.Close(); r != 0) AudioTrace(0, "[cap] CKeyCancel::Close failed. (%d)", Code(r));
    if (IsBeamFormingMicrophone() && m_BeamFormingKeyCancelIsOpen)
        if (const auto r = m_BeamFormingKeyCancel.Close(); r != 0)
            AudioTrace(0, "[cap] CBeamFormingKeyCancel::Close failed. (%d)", Code(r));
    if (IsAIMicrophone()) {
        // Held over stop, close and reopen, so that other holders of this lock do not see the
        // front end halfway through.
        Locked lock(m_csAISpeechEnhanceLock);
        // A front end closed by the service's end stays closed.
        if (m_AISpeechEnhanceIsOpen) {
            std::int16_t r = 0;
            if (m_AISpeechEnhanceIsRun) {
                // On failure the flags stay as they are, so the front end still counts as open and
                // running; the capture client is released on this way out too.
                if ((r = m_AISpeechEnhance.Stop()) != 0) {
                    AudioTrace(0, "[cap] CCaptureInterface::PhysicalEndpointClose Stop failed. (%d)\n", int(r));
                    SafeRelease(m_pCaptureClient);
                    return;
                }
                m_AISpeechEnhanceIsRun = false;
            }
            if ((r = m_AISpeechEnhance.Close()) != 0) {
                AudioTrace(0, "[cap] CCaptureInterface::PhysicalEndpointClose Close failed. (%d)", int(r));
                SafeRelease(m_pCaptureClient);
                return;
            }
            // Stays false while the model is loaded and becomes true again only at the end, so a
            // failed reopen makes the next PhysicalEndpointOpen return E_FAIL.
            m_AISpeechEnhanceIsOpen = false;
            // Opened again at once with the model now chosen, so the next streaming finds it
            // ready; a personal model removed meanwhile gives way to the built-in one.
            if (!IsModelFile(m_AISpeechEnhanceSetAiModelName.c_str()))
                m_AISpeechEnhanceSetAiModelName = BuiltInModel(CurrentModelNo(), 1);
            AudioTrace(0, "[cap] PhysicalEndpointClose Open filename %s \n", m_AISpeechEnhanceSetAiModelName.c_str());
            int code = 0;
            // Null means success; otherwise the returned text is the trace format itself and code
            // is its argument.
            if (const char* failed = OpenAISpeechEnhance(m_AISpeechEnhanceSetAiModelName.c_str(), &code)) {
                AudioTrace(0, failed, code);
            } else {
                // Open only once the strength is taken as well.
                if ((r = ApplyAISpeechEnhanceStrength("PhysicalEndpointClose ")) != 0)
                    AudioTrace(0,
                               "[cap] CCaptureInterface::PhysicalEndpointClose "
                               "m_AISpeechEnhance.SetAISpeechEnhanceStrength failed. (%d)",
                               int(r));
                else
                    m_AISpeechEnhanceIsOpen = true;
            }
        }
    }
    SafeRelease(m_pCaptureClient);
}

// ---- The capture pass ----------------------------------------------------------------------------

void CCaptureInterface::ReceiveFromRelay(BOOL& result) {
    AudioTrace(0, "[cap] virtual mic\n");
    IOBuffer& request = m_IOBuffers[m_iIOBuffer];
    DWORD transferred = 0;
    // TRUE makes the call wait for completion. After an error the request is still filled and
    // released below, but the pass reports FALSE.
    if (!request.GetResult(TRUE, &transferred)) {
        AudioTrace(0, "[cap] virtual mic xfer error\n");
        result = FALSE;
    }
    if (m_streamState == StreamState::running) {
        const UINT32 got = m_ringBuffer.Read(request.GetData(), request.GetSize());
        // Example: a request of 1920 bytes that finds 1440 in the ring gets those and 480 bytes of
        // silence.
        if (got < request.GetSize()) {
            AudioTrace(0, "[cap] virtual mic: too small available data in ring buffer\n");
            // The rest of the period is silence, not the bytes of an older one.
            std::memset(request.GetData() + got, 0, request.GetSize() - got);
            // WASAPI allows Reset only on a stopped client, hence the order. It discards the
            // packets still pending, so capture begins afresh while the ring fills again.
            m_pAudioClient->Stop();
            m_pAudioClient->Reset();
            m_pAudioClient->Start();
            // Back to idle: the following requests get silence until TakeFromMicrophone finds 30
            // ms in the ring, rather than running short again at every period.
            m_streamState = StreamState::idle;
        }
    } else {
        request.Fill(0);
    }
    if (!ReleaseCurrentIOBuffer()) {
        AudioTrace(0, "[cap] ReleaseCurrentIOBuffer failed.\n");
        result = FALSE;
    }
    SendFeedback();
}

void CCaptureInterface::TakeFromMicrophone(BOOL& result) {
    AudioTrace(0, "[cap] physical mic\n");
    const WAVEFORMATEX& f = m_format.Format;
    // Every packet the event stands for: a packet left behind would delay the microphone for good.
    for (UINT32 next = 1; next != 0 && result;) {
        // next starts at 1, so the first GetBuffer is made without asking for a packet size; from
        // then on GetNextPacketSize decides whether to go round again.
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        const HRESULT hr = m_pCaptureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            AudioTrace(0, "[cap] IAudioCaptureClient::GetBuffer error %x\n", static_cast<unsigned>(hr));
            result = FALSE;
            return;
        }
        // An empty buffer is a success code in WASAPI, so the pass ends with result still TRUE.
        if (frames == 0) {
            m_pCaptureClient->ReleaseBuffer(0);
            AudioTrace(0, "[cap] IAudioCaptureClient::GetBuffer 0 frame\n");
            return;
        }
        if (flags) AudioTrace(0, "[cap] dwFlags: %#08lx\n", static_cast<unsigned long>(flags));
        if (frames < f.nSamplesPerSec * kBlockMs / 1000)
            AudioTrace(0, "[cap] framesAvailable < defaultLatency, %lu\n", static_cast<unsigned long>(frames));
        const UINT32 bytes = frames * f.nBlockAlign;
        // With the silent flag WASAPI wants the data ignored. Silence of the same length is
        // written instead, so that the timing of the stream is kept.
        const UINT32 written =
            (flags & AUDCLNT_BUFFERFLAGS_SILENT) ? m_preBuffer.WriteSilence(bytes) : m_preBuffer.Write(data, bytes);
        if (written < bytes) OutputDebugStringA("[cap] PRE buffer no space\n");
        // Only 0 counts as failure. The E_FAIL with which Process drops a block is nonzero and
        // becomes TRUE here, so the stream goes on.
        result = Process() != 0 ? TRUE : FALSE;
        // Must name the frame count GetBuffer gave and come before the next GetBuffer. It may
        // follow Process, because the packet was copied to m_preBuffer beforehand.
        m_pCaptureClient->ReleaseBuffer(frames);
        // Checked after each packet: with blocks of 10 ms the third one written to an empty ring
        // reaches the mark, and the next relay request gets audio.
        if (m_streamState == StreamState::idle && m_ringBuffer.GetFill() >= MsToBytes(kRunningFillMs))
            m_streamState = StreamState::running;
        if (written < bytes) {
            AudioTrace(0, "[cap] physical mic: too small valid space in ring buffer\n");
            result = FALSE;
        }
        // A failed query ends the loop without failing the pass; if the device is really gone, the
        // next GetBuffer reports it.
        if (FAILED(m_pCaptureClient->GetNextPacketSize(&next))) next = 0;
    }
}

BOOL CCaptureInterface::StreamOnce() {
    BOOL result = TRUE;
    // The order is a priority: of several signalled events the wait reports the lowest index, so a
    // relay request goes before the microphone and both before the stop. The first handle is
    // looked up on every pass, as it belongs to the current request.
    const HANDLE events[3] = {m_IOBuffers[m_iIOBuffer].GetEvent(), m_hAudioEvent, m_hStopEvent};
    const DWORD which = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    switch (which) {
    case WAIT_OBJECT_0:
        ReceiveFromRelay(result);
        break;
    case WAIT_OBJECT_0 + 1:
        TakeFromMicrophone(result);
        break;
    case WAIT_OBJECT_0 + 2:
        AudioTrace(0, "[cap] thread stop event\n");
        result = FALSE;
        break;
    case WAIT_FAILED:
        AudioTrace(0, "[cap] thread stop with error %lu\n", static_cast<unsigned long>(GetLastError()));
        result = FALSE;
        break;
    default:
        result = FALSE;
        break;
    }
    return result;
}

// ---- Block processing ----------------------------------------------------------------------------

bool CCaptureInterface::BlockToFloats(const BYTE* block, UINT32 frames) {
    const std::size_t count = static_cast<std::size_t>(frames) * m_format.Format.nChannels;
    if (!SamplesToFloat(block, m_format.Format.wBitsPerSample, count, m_wet.data())) return false;
    // The copy has to be taken before the engine runs, because Execute works in place on m_wet.
    // After a false return neither buffer may be taken for this block.
    std::memcpy(m_dry.data(), m_wet.data(), count * sizeof(float));
    return true;
}

// Blends engine output and original so that switching makes no click. The selector lives in the
// caller's member and carries on from block to block; at 1 only the wet samples are heard, at 0
// only the dry ones.
void CCaptureInterface::CrossFade(float& selector, float target, UINT32 frames) {
    const UINT32 channels = m_format.Format.nChannels;
    float s = selector;
    float* wet = m_wet.data();
    const float* dry = m_dry.data();
    for (UINT32 n = 0; n < frames; ++n) {
        // Each frame covers a thousandth of the remaining distance. From 0 towards 1 the first
        // frame gives 0.001, the second 0.001999, and after a block of 480 frames s is about 0.38.
        // All channels of a frame share one value.
        s = s + 0.001f * (target - s);
        const float d = 1.0f - s;
        for (UINT32 c = 0; c < channels; ++c, ++wet, ++dry) *wet = *wet * s + *dry * d;
    }
    selector = s;
}

// The engine runs on each block even when switched off; the state only decides which way the fade
// moves. The block is written back as the very last step, so an exception before that leaves it as
// it came.
void CCaptureInterface::RunKeyCancel(BYTE* block) {
    float target;
    {
        Locked lock(m_csKeyCancel);
        if (m_KeyCancelChanged) {
            m_KeyCancelChanged = false;
            m_KCSel = m_KeyCancelState ? 1.0f : 0.0f;
            AudioTrace(0, "[cap] KCSel: %f\n", static_cast<double>(m_KCSel));
        }
        target = m_KCSel;
    }
    std::uint16_t frames = 0;
    if (m_KeyCancel.GetDataLength(&frames) != 0) throw std::runtime_error("kcErr");
    // For 480 frames of 4 bytes both sides are 1920. A mismatch would let the conversion read or
    // write past the buffers, so the block is refused before they are touched.
    if (frames * m_format.Format.nBlockAlign != m_block.size()) throw std::runtime_error(kBlockSizeMismatch);
    const bool converted = BlockToFloats(block, frames);
    // A width that is not converted passes unchanged: the engine has nothing to take.
    if (converted && m_KeyCancel.Execute(m_wet.data()) != 0) throw std::runtime_error("CKeyCancel::Execute");
    // Also run for an unconverted block, so that the selector keeps moving; its output is then not
    // written back.
    CrossFade(m_KCSelCurrent, target, frames);
    if (converted)
        FloatToSamples(m_wet.data(), static_cast<std::size_t>(frames) * m_format.Format.nChannels,
                       m_format.Format.wBitsPerSample, block);
}

// FALSE makes Process drop the block, while an exception lets it through unprocessed. Unlike
// RunKeyCancel, a change of state is passed to the engine as well as to the fade.
BOOL CCaptureInterface::RunBeamFormingKeyCancel(BYTE* block) {
    float target;
    {
        Locked lock(m_csBeamFormingKeyCancel);
        const bool state = m_BeamFormingkeyCancelState;
        if (m_BeamFormingkeyCancelChanged) {
            // Cleared before the engine calls, so a refused switch costs one block and is not
            // repeated for each one after it.
            m_BeamFormingkeyCancelChanged = false;
            std::uint32_t r = m_BeamFormingKeyCancel.SetKeyReductionActive(state ? 1 : 0);
            AudioTrace(0, "[cap] SetKeyReductionActive: %d\n", state ? 1 : 0);
            if (r != 0) {
                AudioTrace(0, "[cap] CBeamFormingKeyCancel::SetKeyReductionActive failed. (%d)\n", Code(r));
                return FALSE;
            }
            r = m_BeamFormingKeyCancel.SetNoiseReductionActive(state ? 1 : 0);
            AudioTrace(0, state ? "[cap] SetNoiseReductionActive: 1\n" : "[cap] SetNoiseReductionActive: 0\n");
            if (r != 0) {
                AudioTrace(0, "[cap] CBeamFormingKeyCancel::SetNoiseReductionActive failed. (%d)\n", Code(r));
                return FALSE;
            }
        }
        m_BeamFormingKCSel = state ? 1.0f : 0.0f;
        target = m_BeamFormingKCSel;
    }
    {
        // Taken only after the other lock has been released; the two are not nested, so their
        // order cannot cause a deadlock.
        Locked lock(m_csBeamForming);
        if (m_BeamFormingChanged) {
            m_BeamFormingChanged = false;
            m_BeamFormingKeyCancel.SetBeamFormingActive(m_BeamFormingState ? 1 : 0);
            AudioTrace(0, "[cap] SetBeamFormingActive: %d\n", m_BeamFormingState ? 1 : 0);
        }
    }
    std::uint16_t frames = 0;
    if (m_BeamFormingKeyCancel.GetDataLength(&frames) != 0) throw std::runtime_error("BeamFormingkcErr");
    if (frames * m_format.Format.nBlockAlign != m_block.size()) throw std::runtime_error(kBlockSizeMismatch);
    const bool converted = BlockToFloats(block, frames);
    if (converted && m_BeamFormingKeyCancel.Execute(m_wet.data()) != 0)
        throw std::runtime_error("CBeamFormingKeyCancel::Execute");
    CrossFade(m_BeamFormingKCSelCurrent, target, frames);
    if (converted)
        FloatToSamples(m_wet.data(), static_cast<std::size_t>(frames) * m_format.Format.nChannels,
                       m_format.Format.wBitsPerSample, block);
    return TRUE;
}

// Returns 1 when all whole blocks were handled, 0 when the pre-buffer gave less than its fill
// promised, and E_FAIL when an engine had a block dropped. After E_FAIL any further blocks wait in
// m_preBuffer for the next packet.
LONG CCaptureInterface::Process() {
    LONG result = 1;
    const auto size = static_cast<UINT32>(m_block.size());
    // Before the first open the block is empty, and the loop below would never end, since any fill
    // is >= 0.
    if (size == 0) return result;
    BYTE* block = m_block.data();
    // A remainder stays for the next packet: with blocks of 1920 bytes, a fill of 2496 gives one
    // block and leaves 576.
    while (m_preBuffer.GetFill() >= size) {
        if (m_preBuffer.Read(block, size) < size) {
            AudioTrace(0, "[cap] There is not enough data in the PRE buffer.\n");
            return 0;
        }
        try {
            // The engines work in place on the same block, so each one takes what the one before
            // it left.
            if (IsKeyCancelMicrophone() && m_KeyCancelIsOpen) RunKeyCancel(block);
            if (IsBeamFormingMicrophone() && m_BeamFormingKeyCancelIsOpen && !RunBeamFormingKeyCancel(block))
                return E_FAIL;  // this block is dropped
            if (IsAIMicrophone() && m_AISpeechEnhanceIsExecute && !RunAISpeechEnhance(block)) return E_FAIL;
        } catch (const std::exception& error) {
            // An engine that cannot take the block: it goes on unprocessed.
            AudioTrace(0, "%s\n", error.what());
        }
        // A relay side that stopped taking periods for longer than the ring holds loses what
        // does not fit; the stream goes on. Ending it here would stop the microphone for the
        // whole restart of the stream (under load, half a second and more) over one late period.
        if (m_ringBuffer.Write(block, size) < size)
            AudioTrace(0, "[cap] ring buffer no space for a processed block\n");
    }
    return result;
}

// ---- Mute ----------------------------------------------------------------------------------------

BOOL EchoCancelFilterMute(DWORD value) {
    // The device is opened and closed for each call, so no handle is kept between calls; a filter
    // that is not there simply yields FALSE.
    HANDLE device = CreateFileW(kEchoFilterDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return FALSE;
    // Preset to a nonzero value, so that a driver that writes nothing back is not taken for a
    // success.
    DWORD status = 0xFFFFFFFFu;
    DWORD returned = 0;
    const BOOL sent = DeviceIoControl(device, IOCTL_KESTORECFILTER_SET_MUTE, &value, sizeof value, &status,
                                      sizeof status, &returned, nullptr);
    CloseHandle(device);
    // All three must hold: the request was carried out, a full status came back, and that status
    // is 0.
    return sent && returned == sizeof status && status == 0 ? TRUE : FALSE;
}

HRESULT CCaptureInterface::SetMute(BOOL bMute) {
    // The device decides: if it refuses, the filter is not told, so the two do not drift apart.
    const HRESULT hr = m_PhysicalDevice.SetMute(bMute, nullptr);
    if (FAILED(hr)) {
        AudioTrace(0, "[cap] mute failed.\n");
        return hr;
    }
    EchoCancelFilterMute(bMute ? 1 : 0);  // the filter may be absent: the mute stands
    return hr;
}

HRESULT CCaptureInterface::GetMute(BOOL* pbMute) {
    if (!pbMute) return E_POINTER;
    const HRESULT hr = m_PhysicalDevice.GetMute(pbMute);
    // On failure the output is set to muted, so a caller that looks only at the value does not
    // take the microphone for live.
    if (FAILED(hr)) {
        AudioTrace(0, "[cap] GetMute failed.\n");
        *pbMute = TRUE;
    }
    return hr;
}

HRESULT CCaptureInterface::CheckDeviceName(LPCWSTR pwstrName) {
    const HRESULT hr = m_PhysicalDevice.CheckFriendlyName(pwstrName);
    if (FAILED(hr)) AudioTrace(0, "[cap] CheckDeviceName failed.\n");
    return hr;
}

void CCaptureInterface::InitMuteState() {
    AudioTrace(0, "%s InitMuteState() -- enter\n", Tag());
    if (!m_pVirtualVolume) {
        AudioTrace(0, "%s invalid parameter\n", Tag());
        AudioTrace(0, "%s InitMuteState() -- leave\n", Tag());
        return;
    }
    // The physical device sets the starting state and the virtual volume follows it. Without an
    // answer from the device, the virtual volume's own state is saved instead.
    BOOL muted = FALSE;
    if (SUCCEEDED(m_PhysicalDevice.GetMute(&muted))) {
        m_bSavedMute = muted;
        m_pVirtualVolume->SetMute(muted, nullptr);
    } else {
        // Reset, because the failed call may have written to it; if the virtual volume fails as
        // well, the saved state is FALSE.
        muted = FALSE;
        m_pVirtualVolume->GetMute(&muted);
        m_bSavedMute = muted;
    }
    AudioTrace(0, "%s saved mute state: %s\n", Tag(), m_bSavedMute ? "TRUE" : "FALSE");
    AudioTrace(0, "%s InitMuteState() -- leave\n", Tag());
}

void CCaptureInterface::RestoreMuteState() {
    AudioTrace(0, "%s RestoreMuteState() -- enter\n", Tag());
    if (!m_pVirtualVolume) AudioTrace(0, "%s invalid parameter\n", Tag());
    AudioTrace(0, "%s RestoreMuteState() -- leave\n", Tag());
}
