// The capture object's AI control: opening and closing the front end, the built-in and the
// personal model, the requested AI states, and the making of the personal model.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio_util.h"
#include "common/effect_keys.h"
#include "soundry/audio/audio_trace.h"
#include "soundry/audio/capture_interface.h"
#include "soundry/audio/fx_properties.h"
#include "soundry/audio/sample_convert.h"
#include "soundry/ai/speech_models.h"

using soundry_audio::Locked;
using soundry_audio::SafeRelease;

namespace {

constexpr const char* kAiModelFolder = soundry::ai::kBuiltInModelFolder;
constexpr std::size_t kAiPathMax = 259;
// 480 frames at 48000 Hz are one block of 10 ms. OpenAISpeechEnhance opens the engine with these
// values, and MakeAISpeechEnhanceModel falls back on them where m_format holds zero.
constexpr float kAiRate = 48000.0f;
constexpr std::uint16_t kAiChannels = 2;
constexpr std::uint16_t kAiFrames = 480;
constexpr float kAiReserveMs = 20.0f;
constexpr const char* kAiBlockSizeMismatch =
    "[cap] Keyboard sound cancellation processing unit does not match the size of the buffer to be extracted.";

// Copies a path into a 260-character field; a longer one is refused and leaves the field.
bool StoreAiPath(char (&field)[260], const char* path, const char* name) {
    const std::size_t length = path ? std::strlen(path) : 0;
    // A path of 259 bytes fits the field with its terminator, and one of 260 is refused. A null
    // path counts as length 0 and empties the field.
    if (length > kAiPathMax) {
        AudioTrace(0, "[cap] %s: path of %zu characters refused.\n", name, length);
        return false;
    }
    std::memset(field, 0, sizeof field);
    if (length) std::memcpy(field, path, length);
    return true;
}

// The shared-mode mix rate of the default capture endpoint; 0 when it cannot be read.
DWORD DefaultCaptureMixRate() {
    IMMDeviceEnumerator* pEnumerator = nullptr;
    IMMDevice* pDevice = nullptr;
    IAudioClient* pClient = nullptr;
    DWORD rate = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&pEnumerator))) &&
        SUCCEEDED(pEnumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &pDevice)) &&
        SUCCEEDED(pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&pClient)))) {
        WAVEFORMATEX* pFormat = nullptr;
        if (SUCCEEDED(pClient->GetMixFormat(&pFormat))) {
            rate = pFormat ? pFormat->nSamplesPerSec : 48000;
            CoTaskMemFree(pFormat);
        }
    }
    SafeRelease(pClient);
    SafeRelease(pDevice);
    SafeRelease(pEnumerator);
    return rate;
}

}  // namespace

std::string CCaptureInterface::BuiltInModel(DWORD number, int column) {
    // A bad number or column replaces both: (2, 2) picks kBuiltInModelNames[1][1], while (0, 2)
    // falls back to number 3, column 1, that is [2][0]. Column 1 is the model the live path loads;
    // MakeAISpeechEnhanceModel passes columns 2 and 3 as base and encoder.
    if (number < 1 || number > 3 || column < 1 || column > 3) number = 3, column = 1;
    return std::string(kAiModelFolder) + soundry::ai::kBuiltInModelNames[number - 1][column - 1];
}

bool CCaptureInterface::IsModelFile(const char* path) {
    if (!path || !*path) return false;
    WCHAR wide[260] = {};
    // The -1 converts the terminator too, so a path that does not fit into 260 characters makes
    // the call return 0 and counts as no model file.
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 260) == 0) return false;
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Takes only its own lock, and is also called with the AI lock already held; code that holds
// m_csAISpeechEnhanceModelNo must therefore not ask for the AI lock, or two threads could block
// each other.
DWORD CCaptureInterface::CurrentModelNo() {
    Locked lock(m_csAISpeechEnhanceModelNo);
    return m_AISpeechEnhanceModelNo;
}

std::string CCaptureInterface::GetAISpeechEnhanceSetAiModelName() {
    Locked lock(m_csAISpeechEnhanceLock);
    return m_AISpeechEnhanceSetAiModelName;
}

// Returns null on success, otherwise a format text for the failed step with its argument in *code.
// The caller holds the AI lock and sets m_AISpeechEnhanceIsOpen itself.
const char* CCaptureInterface::OpenAISpeechEnhance(const char* model, int* code) {
    std::uint32_t size = 0;
    if (const auto r = m_AISpeechEnhance.GetParamSize(&size); r != 0) {
        *code = r;
        return "[cap] CCaptureInterface::PhysicalEndpointClose SetAISpeechEnhanceOpen GetParamSize failed. (%d)\n";
    }
    const DWORD capacity = size + kBeamFormingLead;
    std::vector<BYTE> block(capacity, 0);
    if (const LONG read = GetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_BF_KC_Param, block.data(), &capacity);
        read != 0) {
        *code = static_cast<int>(read);
        return "[cap] CCaptureInterface::PhysicalEndpointClose GetFxCapturePropertiesValue failed. (%d)\n";
    }
    // The engine block follows three bytes; it is copied to an aligned buffer of words.
    std::vector<std::uint16_t> words((size + 1) / 2, 0);
    // With a size of 101, 104 bytes are read, the first three are skipped and 101 are copied into
    // 51 words, whose last byte stays zero.
    std::memcpy(words.data(), block.data() + kBeamFormingLead, size);
    // The engine is opened with the fixed format and not with m_format; RunAISpeechEnhance checks
    // later that its block length matches the stream's.
    if (const auto r = m_AISpeechEnhance.Open(words.data(), model, kAiRate, kAiChannels, kAiFrames, kAiReserveMs,
                                              kAiReserveMs);
        r != 0) {
        *code = r;
        return "[cap] CCaptureInterface::PhysicalEndpointClose m_AISpeechEnhance.Open failed. (%d)\n";
    }
    return nullptr;
}

std::int16_t CCaptureInterface::ApplyAISpeechEnhanceStrength(const char* caller) {
    float strength = 1.0f;
    const DWORD capacity = sizeof strength;
    if (const LONG read = GetFxCapturePropertiesValue(&PKEY_MSY_Aispeechenhance_Strength, &strength, &capacity);
        read != 0) {
        strength = 1.0f;
        AudioTrace(0, "[cap] CCaptureInterface::%sGetFxCapturePropertiesValue failed. (0x%08x)\n", caller,
                   static_cast<unsigned>(read));
    }
    return m_AISpeechEnhance.SetAISpeechEnhanceStrength(strength);
}

// ---- Open and close ------------------------------------------------------------------------------

HRESULT CCaptureInterface::SetAISpeechEnhanceOpen() {
    Locked lock(m_csAISpeechEnhanceLock);
    if (m_AISpeechEnhanceIsOpen) {
        AudioTrace(0, "[cap] SetAISpeechEnhanceOpen::m_AISpeechEnhanceIsOpen Already Open.\n");
        return E_FAIL;
    }
    m_AISpeechEnhanceSetAiModelName = BuiltInModel(CurrentModelNo(), 1);
    AudioTrace(0, "[cap] SetAISpeechEnhanceOpen Open filename %s \n", m_AISpeechEnhanceSetAiModelName.c_str());
    int code = 0;
    if (OpenAISpeechEnhance(m_AISpeechEnhanceSetAiModelName.c_str(), &code)) return E_FAIL;
    m_AISpeechEnhanceIsOpen = true;
    AudioTrace(0, "[cap] CCaptureInterface::SetAISpeechEnhanceOpen success.\n");
    return S_OK;
}

HRESULT CCaptureInterface::SetAISpeechEnhanceClose() {
    // Under the AI lock, so that no block is inside Execute while the front end closes.
    Locked lock(m_csAISpeechEnhanceLock);
    if (!m_AISpeechEnhanceIsOpen) return S_OK;
    // A running engine is stopped before it is closed. Each flag falls only after its own step
    // succeeded: if Close fails after Stop, the next call skips Stop and tries Close again.
    if (m_AISpeechEnhanceIsRun) {
        if (const auto r = m_AISpeechEnhance.Stop(); r != 0) {
            AudioTrace(0, "[cap] CCaptureInterface::SetAISpeechEnhanceClose Stop failed. (%d)", int(r));
            return E_FAIL;
        }
        m_AISpeechEnhanceIsRun = false;
    }
    if (m_AISpeechEnhance.Close() != 0) return E_FAIL;
    m_AISpeechEnhanceIsOpen = false;
    return S_OK;
}

// ---- Paths, number and requested states ----------------------------------------------------------

void CCaptureInterface::SetAISpeechEnhanceModelNo(DWORD number) {
    Locked lock(m_csAISpeechEnhanceModelNo);
    // A number outside 1 to 3 leaves the old one in place, though the trace below still shows it.
    // The new number does not touch the loaded model; it counts the next time a built-in name is
    // chosen.
    if (number >= 1 && number <= 3) m_AISpeechEnhanceModelNo = number;
    AudioTrace(0, "[cap] SetAISpeechEnhanceModelNo = %d.\n", static_cast<int>(number));
}

void CCaptureInterface::SetAISpeechEnhancePmodel(const char* path) {
    Locked lock(m_csAISpeechEnhancePmodel);
    // A refused path keeps the previous one, and an empty or null path clears it. The engine is
    // not told here; UpdateAISpeechEnhanceSetAiModelState and MakeAISpeechEnhanceModel pick the
    // path up.
    if (!StoreAiPath(m_AISpeechEnhancePmodel, path, "SetAISpeechEnhancePmodel")) return;
    AudioTrace(0, "[cap] SetAISpeechEnhancePmodel = %s.\n", *m_AISpeechEnhancePmodel ? m_AISpeechEnhancePmodel : "No filename");
}

void CCaptureInterface::SetAISpeechEnhanceWavFile(const char* path) {
    Locked lock(m_csAISpeechEnhanceWavFile);
    if (!StoreAiPath(m_AISpeechEnhanceWavFile, path, "SetAISpeechEnhanceWavFile")) return;
    AudioTrace(0, "[cap] SetAISpeechEnhanceWavFile = %s.\n", m_AISpeechEnhanceWavFile);
}

void CCaptureInterface::UpdateAISpeechEnhanceState(bool state) {
    Locked lock(m_csAISpeechEnhance);
    // An unchanged state raises no flag, so the engine is not called again for it. If true and
    // then false arrive between two blocks, the next block able to reach the engine passes on just
    // the final false.
    if (m_AISpeechEnhanceState == state) return;
    m_AISpeechEnhanceState = state;
    m_AISpeechEnhanceChanged = true;
    AudioTrace(0, "[cap] UpdateAISpeechEnhanceState = %d.\n", state ? 1 : 0);
}

void CCaptureInterface::UpdateAISpeechEnhanceBeamFormingState(bool state) {
    Locked lock(m_csAISpeechEnhanceBeamForming);
    if (m_AISpeechEnhanceBeamFormingState == state) return;
    m_AISpeechEnhanceBeamFormingState = state;
    m_AISpeechEnhanceBeamFormingChanged = true;
    AudioTrace(0, "[cap] UpdateAISpeechEnhanceBeamFormingState = %d.\n", state ? 1 : 0);
}

void CCaptureInterface::UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state) {
    Locked lock(m_csAISpeechEnhanceKeyCancel);
    if (m_AISpeechEnhanceKeyCancelState == state) return;
    m_AISpeechEnhanceKeyCancelState = state;
    m_AISpeechEnhanceKeyCancelChanged = true;
    AudioTrace(0, "[cap] AISpeechEnhanceBeamFormingkeyCancelState = %d.\n", state ? 1 : 0);
}

// An unchanged state returns TRUE at once, whether or not a personal model exists, so FALSE comes
// only from a call that changes the state. The AI lock is held throughout, which keeps
// RunAISpeechEnhance out of the engine while the model is swapped.
BOOL CCaptureInterface::UpdateAISpeechEnhanceSetAiModelState(bool state) {
    Locked lock(m_csAISpeechEnhanceLock);
    if (state == m_AISpeechEnhanceSetAiModelState) return TRUE;
    m_AISpeechEnhanceSetAiModelState = state;
    std::string personal;
    {
        Locked pmodel(m_csAISpeechEnhancePmodel);
        personal = m_AISpeechEnhancePmodel;
    }
    WCHAR wide[260] = {};
    AudioTrace(0, MultiByteToWideChar(CP_ACP, 0, personal.c_str(), -1, wide, 260) != 0 ? "[cap] mbstowcs SUCCESS.\n"
                                                                                        : "[cap] mbstowcs ERROR.\n");
    BOOL result = TRUE;
    // With a personal file present, true picks it and false picks the built-in model, both
    // returning TRUE. Without one, the built-in model is used either way and the result is FALSE.
    if (IsModelFile(personal.c_str())) {
        m_AISpeechEnhanceSetAiModelName = state ? personal : BuiltInModel(CurrentModelNo(), 1);
    } else {
        m_AISpeechEnhanceSetAiModelName = BuiltInModel(CurrentModelNo(), 1);
        result = FALSE;
    }
    AudioTrace(0, "[cap] m_AISpeechEnhanceSetAiModelName = %s.\n", m_AISpeechEnhanceSetAiModelName.c_str());
    AudioTrace(0, "[cap] UpdateAISpeechEnhanceSetAiModelState = %d.\n", state ? 1 : 0);
    // While the front end is closed, only the name is stored. When it is open, the model is loaded
    // and the strength set again; failures there are traced and do not alter the result.
    if (m_AISpeechEnhanceIsOpen) {
        if (IsModelFile(m_AISpeechEnhanceSetAiModelName.c_str()))
            if (const auto r = m_AISpeechEnhance.SetAIModel(m_AISpeechEnhanceSetAiModelName.c_str()); r != 0)
                AudioTrace(0, "[cap] CCaptureInterface::SetAIModel failed. (%d)", int(r));
        if (const auto r = ApplyAISpeechEnhanceStrength(); r != 0)
            AudioTrace(0, "[cap] CCaptureInterface::SetAISpeechEnhanceStrength failed. (%d)", int(r));
    }
    return result;
}

// ---- The personal model ------------------------------------------------------------------------

DWORD CCaptureInterface::MakeAISpeechEnhanceModel() {
    if (!m_AISpeechEnhanceIsOpen) {
        AudioTrace(0, "[cap] MakeAISpeechEnhanceModel::m_AISpeechEnhanceIsOpen = false.\n");
        return static_cast<DWORD>(E_FAIL);
    }
    const DWORD number = CurrentModelNo();
    {
        // The personal model file is about to be replaced: the live path goes back to the built-in one.
        Locked lock(m_csAISpeechEnhanceLock);
        if (const auto r = m_AISpeechEnhance.SetAIModel(BuiltInModel(number, 1).c_str()); r != 0) {
            AudioTrace(0, "[cap] MakeAISpeechEnhanceModel::SetAIModel failed. (%d)\n", int(r));
            return static_cast<DWORD>(E_FAIL);
        }
    }
    const WAVEFORMATEX& f = m_format.Format;
    const DWORD rate = f.nSamplesPerSec;
    soundry::ai::CAISpeechEnhance& ai = m_AISpeechEnhance;
    std::int16_t r = ai.SetAISpeechEnhanceStrength(1.0f);
    // Each step below runs only while r is 0 and then sets the text that goes with it, so after a
    // failure the text names the step that failed.
    const char* failed = "[cap] MakeAISpeechEnhanceModel::SetAISpeechEnhanceStrength failed. (%d)\n";
    // The length is 10 ms of frames: 44100 Hz gives 441, 16000 Hz gives 160, and a rate of 0 takes
    // kAiFrames.
    if (r == 0)
        r = ai.SetDataLength(rate ? static_cast<std::uint16_t>(rate * 10 / 1000) : kAiFrames),
        failed = "[cap] MakeAISpeechEnhanceModel::SetDataLength failed. (%d)\n";
    if (r == 0)
        r = ai.SetSamplingRate(rate ? static_cast<float>(rate) : kAiRate),
        failed = "[cap] MakeAISpeechEnhanceModel::SetSamplingRate failed. (%d)\n";
    if (r == 0) {
        // The recording is made at the endpoint's own rate; a rate the front end refuses ends
        // the making with the recording's format check.
        if (const DWORD mix = DefaultCaptureMixRate(); mix != 0 && mix != rate)
            ai.SetSamplingRate(static_cast<float>(mix));
    }
    if (r == 0)
        r = ai.SetChannel(f.nChannels ? f.nChannels : kAiChannels),
        failed = "[cap] MakeAISpeechEnhanceModel::SetChannel failed. (%d)\n";
    if (r == 0) r = ai.SetKeyReductionActive(0), failed = "[cap] MakeAISpeechEnhanceModel::SetKeyReductionActive failed. (%d)\n";
    if (r == 0)
        r = ai.SetNoiseReductionActive(0), failed = "[cap] MakeAISpeechEnhanceModel::SetNoiseReductionActive failed. (%d)\n";
    if (r == 0) r = ai.SetBeamFormingActive(0), failed = "[cap] MakeAISpeechEnhanceModel::SetBeamFormingActive failed. (%d)\n";
    if (r != 0) {
        AudioTrace(0, failed, int(r));
        return static_cast<DWORD>(E_FAIL);
    }

    std::string recording, personal;
    {
        Locked wav(m_csAISpeechEnhanceWavFile);
        recording = m_AISpeechEnhanceWavFile;
    }
    {
        Locked pmodel(m_csAISpeechEnhancePmodel);
        personal = m_AISpeechEnhancePmodel;
    }
    const std::string base = BuiltInModel(number, 2), encoder = BuiltInModel(number, 3);
    AudioTrace(0, "[cap] MakeAISpeechEnhanceModel base=%s enc=%s wav=%s out=%s\n", base.c_str(), encoder.c_str(),
               recording.c_str(), personal.c_str());
    {
        // Held for the whole making: opening, closing and model changes wait, while
        // RunAISpeechEnhance only tries the lock and lets the stream go on.
        // QuitAISpeechEnhanceModel works without it.
        Locked lock(m_csAISpeechEnhanceLock);
        r = ai.MakeAIModel(base.c_str(), encoder.c_str(), recording.c_str(), personal.c_str(), 0);
    }
    // The switched-off stages stay off until a requested state changes again.
    if (r != 0) {
        AudioTrace(0, "[cap] MakeAISpeechEnhanceModel::MakeAIModel failed. (%d)\n", int(r));
        // Whatever lies at the personal path is removed, even a model from an earlier making, so
        // that IsModelFile cannot later take an unfinished file for a usable one.
        if (IsModelFile(personal.c_str())) {
            WCHAR wide[260] = {};
            if (MultiByteToWideChar(CP_ACP, 0, personal.c_str(), -1, wide, 260) != 0) DeleteFileW(wide);
        }
        // Going through 16 bits avoids sign extension: an engine code of -5 comes back as 0xFFFB
        // and not as 0xFFFFFFFB.
        return static_cast<DWORD>(static_cast<std::uint16_t>(r));
    }
    // If the personal model was already requested, this returns at once without loading anything,
    // while the engine still has the built-in model set above. In that case the explicit
    // SetAIModel below is what brings in the new file.
    UpdateAISpeechEnhanceSetAiModelState(true);
    Locked lock(m_csAISpeechEnhanceLock);
    if (IsModelFile(m_AISpeechEnhanceSetAiModelName.c_str())) {
        if ((r = ai.SetAIModel(m_AISpeechEnhanceSetAiModelName.c_str())) != 0) {
            AudioTrace(0, "[cap] CCaptureInterface::SetAIModel failed. (%d)", int(r));
            return static_cast<DWORD>(static_cast<std::uint16_t>(r));
        }
        if ((r = ApplyAISpeechEnhanceStrength()) != 0) {
            AudioTrace(0, "[cap] CCaptureInterface::SetAISpeechEnhanceStrength failed. (%d)", int(r));
            return static_cast<DWORD>(static_cast<std::uint16_t>(r));
        }
    }
    return 0;
}

DWORD CCaptureInterface::QuitAISpeechEnhanceModel() {
    // No AI lock: the making holds it.
    AudioTrace(0, "[cap] QuitAISpeechEnhanceModel call.\n");
    // Can run beside a MakeAIModel on another thread. After a result of 0 nothing is deleted here;
    // if MakeAIModel then ends with an error, MakeAISpeechEnhanceModel removes the file itself.
    const std::int16_t r = m_AISpeechEnhance.QuitMakeAIModel();
    if (r != 0) {
        AudioTrace(0, "[cap] CCaptureInterface::QuitMakeAIModel failed. (%d)\n", int(r));
        std::string personal;
        {
            Locked pmodel(m_csAISpeechEnhancePmodel);
            personal = m_AISpeechEnhancePmodel;
        }
        if (IsModelFile(personal.c_str())) {
            WCHAR wide[260] = {};
            if (MultiByteToWideChar(CP_ACP, 0, personal.c_str(), -1, wide, 260) != 0) DeleteFileW(wide);
        }
    }
    AudioTrace(0, "[cap] QuitAISpeechEnhanceModel end.\n");
    return static_cast<DWORD>(static_cast<std::uint16_t>(r));
}

// ---- The block processing ------------------------------------------------------------------------

BOOL CCaptureInterface::RunAISpeechEnhance(BYTE* block) {
    // The capture stream never waits for the AI lock: while an open, close, model change or
    // making holds it, the block goes on as the front end would leave it when busy.
    struct TryLocked {
        CRITICAL_SECTION& cs;
        const bool held;
        // Does not block; held remembers the outcome, because leaving a critical section that this
        // thread did not enter would corrupt it. The destructor also frees the lock when one of
        // the exceptions below is thrown.
        explicit TryLocked(CRITICAL_SECTION& c) : cs(c), held(TryEnterCriticalSection(&c) != FALSE) {}
        ~TryLocked() {
            if (held) LeaveCriticalSection(&cs);
        }
    } ai(m_csAISpeechEnhanceLock);
    float target;
    {
        Locked lock(m_csAISpeechEnhanceKeyCancel);
        const bool state = m_AISpeechEnhanceKeyCancelState;
        // Without the AI lock the flag stays up and the change waits for a later block. Once
        // taken, the flag falls before the engine is called, so a refused setting is not tried
        // again until the state next changes; FALSE then returns before the samples are converted.
        if (m_AISpeechEnhanceKeyCancelChanged && ai.held) {
            m_AISpeechEnhanceKeyCancelChanged = false;
            std::int16_t r = m_AISpeechEnhance.SetKeyReductionActive(state ? 1 : 0);
            AudioTrace(0, "[cap] SetKeyReductionActive: %d\n", state ? 1 : 0);
            if (r != 0) {
                AudioTrace(0, "[cap] CAISpeechEnhanceBeamFormingKeyCancel::SetKeyReductionActive failed. (%d)\n", int(r));
                return FALSE;
            }
            r = m_AISpeechEnhance.SetNoiseReductionActive(state ? 1 : 0);
            AudioTrace(0, state ? "[cap] SetNoiseReductionActive: 1\n" : "[cap] SetNoiseReductionActive: 0\n");
            if (r != 0) {
                AudioTrace(0, "[cap] CAISpeechEnhanceBeamFormingKeyCancel::SetNoiseReductionActive failed. (%d)\n",
                           int(r));
                return FALSE;
            }
        }
        m_AISpeechEnhanceBeamFormingKCSel = m_AISpeechEnhanceState ? 1.0f : 0.0f;
        target = m_AISpeechEnhanceBeamFormingKCSel;
    }
    if (ai.held) {
        Locked lock(m_csAISpeechEnhanceBeamForming);
        if (m_AISpeechEnhanceBeamFormingChanged) {
            m_AISpeechEnhanceBeamFormingChanged = false;
            m_AISpeechEnhance.SetBeamFormingActive(m_AISpeechEnhanceBeamFormingState ? 1 : 0);
            AudioTrace(0, "[cap] SetBeamFormingActive: %d\n", m_AISpeechEnhanceBeamFormingState ? 1 : 0);
        }
    }
    const bool open = m_AISpeechEnhanceIsOpen;
    // With the front end closed there is no processed signal, so the fade aims at 0.0 whatever
    // state was requested.
    if (!open) target = 0.0f;
    // Unlike the settings above, this one also needs an open front end: a request made while it is
    // closed keeps its flag and reaches the engine with the first block that gets the lock after
    // opening.
    if (ai.held && open) {
        Locked lock(m_csAISpeechEnhance);
        if (m_AISpeechEnhanceChanged) {
            m_AISpeechEnhanceChanged = false;
            m_AISpeechEnhance.SetAISpeechEnhanceActive(m_AISpeechEnhanceState ? 1 : 0);
            AudioTrace(0, "[cap] SetAISpeechEnhanceActive: %d\n", m_AISpeechEnhanceState ? 1 : 0);
        }
    }
    const auto frames = static_cast<std::uint16_t>(m_block.size() / m_format.Format.nBlockAlign);
    if (ai.held && open) {
        std::uint16_t length = 0;
        if (m_AISpeechEnhance.GetDataLength(&length) != 0) throw std::runtime_error("AISpeechEnhanceBeamFormingkcErr");
        // Execute is given no length, so the engine's own must fit: with an nBlockAlign of 4, 480
        // frames match a block of 1920 bytes, whereas 441 frames (1764 bytes) throw.
        if (length * m_format.Format.nBlockAlign != m_block.size()) throw std::runtime_error(kAiBlockSizeMismatch);
    }
    const bool converted = BlockToFloats(block, frames);
    if (converted && ai.held && open) {
        const std::int16_t r = m_AISpeechEnhance.Execute(m_wet.data());
        // Codes 101 to 105 are let through and the block goes on; 100 or 106, like any other
        // non-zero code, throws.
        if (r != 0 && (r < 101 || r > 105)) throw std::runtime_error("CAISpeechEnhance::Execute");
    }
    CrossFade(m_AISpeechEnhanceBeamFormingKCSelCurrent, target, frames);
    // If the samples could not be converted, nothing is written back here, and the result is still
    // TRUE.
    if (converted)
        FloatToSamples(m_wet.data(), static_cast<std::size_t>(frames) * m_format.Format.nChannels,
                       m_format.Format.wBitsPerSample, block);
    return TRUE;
}
