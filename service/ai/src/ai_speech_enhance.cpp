/*
 * Puts a logging shell around the engine object: public calls write a line, pass their arguments
 * unchanged to the engine's operation of the same name, write the result and return it. The
 * object's lifetime also frames the log, which the constructor opens and the destructor closes
 * last. No result is interpreted here, so the meaning of the codes and the permitted order of
 * calls rest with the engine.
 */
#include "soundry/ai/ai_speech_enhance.h"

#include "soundry/ai/ai_log.h"
#include "soundry/ai/ai_speech_enhance_a.h"

namespace soundry::ai {

// The engine is built before the log is opened. The result of AiLogOpen is not used, so the object
// also works when no log file could be made.
CAISpeechEnhance::CAISpeechEnhance() : impl_(std::make_unique<CAISpeechEnhance_A>()) {
    AiLogOpen();
    AiLogInfo0("CAISpeechEnhance::CAISpeechEnhance()\n");
}

// Winds down in order: stop a running engine, close an open one, destroy it, then close the log.
// Stop and Close are this class's own calls, so they leave their usual lines, and their results do
// not hold up the rest.
CAISpeechEnhance::~CAISpeechEnhance() {
    AiLogInfo0("CAISpeechEnhance::~CAISpeechEnhance():\n");
    if (impl_->IsRunning()) {
        AiLogInfo0("CAISpeechEnhance::~CAISpeechEnhance(): Stop process\n");
        Stop();
    }
    if (impl_->IsOpen()) {
        AiLogInfo0("CAISpeechEnhance::~CAISpeechEnhance(): Close process\n");
        Close();
    }
    AiLogInfo0("CAISpeechEnhance::~CAISpeechEnhance(): delete impl\n");
    // Released by hand rather than left to the member's own destruction, which would come after
    // AiLogClose; this way the engine can still log while it is being destroyed.
    impl_.reset();
    AiLogClose();
}

// Each call: its name and a colon, the engine's operation, then its name and its result.
#define SOUNDRY_AI_FORWARD(log, name, params, args) \
    std::int16_t CAISpeechEnhance::name params {    \
        log(#name ":\n");                           \
        const std::int16_t r = impl_->name args;    \
        log(#name ": return (%d)\n", r);            \
        return r;                                   \
    }

// The first argument picks the writer and so the level at which a call shows up: Execute uses
// AiLogInfo1, Run uses AiLogInfo0. Run returning 0 logs "Run:" and then "Run: return (0)". The
// parameter and argument lists carry their own parentheses, so their commas do not split the
// macro's arguments. If the engine throws, the result line is not written and the exception
// reaches the caller.
SOUNDRY_AI_FORWARD(AiLogInfo0, Open,
                   (const std::uint16_t* bf_param, const char* model_file,
                    float sampling_rate_local, std::uint16_t channel_local,
                    std::uint16_t length_local, float add_buff_in_ms, float add_buff_out_ms),
                   (bf_param, model_file, sampling_rate_local, channel_local, length_local,
                    add_buff_in_ms, add_buff_out_ms))
SOUNDRY_AI_FORWARD(AiLogInfo0, Close, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo0, Run, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo0, Stop, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo1, Execute, (float* in_out), (in_out))
SOUNDRY_AI_FORWARD(AiLogInfo0, ResetBuffer, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo1, SetAIModel, (const char* model_file), (model_file))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetAIModelID, (char* AIModel_id, std::size_t capacity),
                   (AIModel_id, capacity))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetAISpeechEnhanceActive, (std::uint16_t active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetAISpeechEnhanceActive, (std::uint16_t * active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetAISpeechEnhanceStrength, (float strength), (strength))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetAISpeechEnhanceStrength, (float* strength), (strength))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetBeamFormingActive, (std::uint16_t active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetBeamFormingActive, (std::uint16_t * active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetKeyReductionActive, (std::uint16_t active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetKeyReductionActive, (std::uint16_t * active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetNoiseReductionActive, (std::uint16_t active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetNoiseReductionActive, (std::uint16_t * active), (active))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetChannel, (std::uint16_t channel_local), (channel_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetChannel, (std::uint16_t * channel_local), (channel_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetDataLength, (std::uint16_t length_local), (length_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetDataLength, (std::uint16_t * length_local), (length_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetSamplingRate, (float sampling_rate_local), (sampling_rate_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetSamplingRate, (float* sampling_rate_local), (sampling_rate_local))
SOUNDRY_AI_FORWARD(AiLogInfo1, SetParam, (const std::uint16_t* param), (param))
SOUNDRY_AI_FORWARD(AiLogInfo1, GetParamSize, (std::uint32_t * param_size), (param_size))
SOUNDRY_AI_FORWARD(AiLogInfo1, MakeAIModel,
                   (const char* base_model_file, const char* enc_model_file, const char* wave_file,
                    const char* out_model_file, int preprocess_on),
                   (base_model_file, enc_model_file, wave_file, out_model_file, preprocess_on))
SOUNDRY_AI_FORWARD(AiLogInfo1, PauseMakeAIModel, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo1, ResumeMakeAIModel, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo1, QuitMakeAIModel, (), ())
SOUNDRY_AI_FORWARD(AiLogInfo1, Rec, (const float* in), (in))
SOUNDRY_AI_FORWARD(AiLogInfo1, CloseRecFile, (), ())
#undef SOUNDRY_AI_FORWARD

// Three calls keep texts of their own.
std::int16_t CAISpeechEnhance::GetParamID(std::uint16_t* param_id) {
    // The space after the colon is the difference from the macro's text.
    AiLogInfo1("GetParamID: \n");
    const std::int16_t r = impl_->GetParamID(param_id);
    AiLogInfo1("GetParamID: return (%d)\n", r);
    return r;
}

// Written out because its result line has no colon after the name, which the macro would add; the
// call itself is forwarded in the same way.
std::int16_t CAISpeechEnhance::OpenRecFile(const char* filename) {
    AiLogInfo1("OpenRecFile:\n");
    const std::int16_t r = impl_->OpenRecFile(filename);
    AiLogInfo1("OpenRecFile return (%d)\n", r);
    return r;
}

// Both pointers go to the engine as they are; the returned code, not the version numbers, is what
// gets logged.
std::int16_t CAISpeechEnhance::GetVersion(std::uint16_t* major_version,
                                          std::uint16_t* minor_version) {
    AiLogInfo1("GetVersion:\n");
    const std::int16_t r = impl_->GetVersion(major_version, minor_version);
    AiLogInfo1("GetVersion: retrun (%d)\n", r);
    return r;
}

}  // namespace soundry::ai
