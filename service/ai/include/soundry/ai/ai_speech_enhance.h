// CAISpeechEnhance: the engine service's one entry to AI speech enhancement. A thin facade
// over CAISpeechEnhance_A that writes one log line before and one after every call and passes
// each call and its result through unchanged. Construction starts the front-end log afresh,
// destruction stops and closes the engine when needed and ends the log.
//
// Order of use: construct; Open; optional setters; Run; Execute once per block; Stop; Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "soundry/ai/ai_result.h"

namespace soundry::ai {

class CAISpeechEnhance_A;

class CAISpeechEnhance {
public:
    CAISpeechEnhance();
    ~CAISpeechEnhance();
    CAISpeechEnhance(const CAISpeechEnhance&) = delete;
    CAISpeechEnhance& operator=(const CAISpeechEnhance&) = delete;

    // bf_param: the beamforming parameter block; model_file: a Windows path; length_local:
    // samples per channel and block.
    std::int16_t Open(const std::uint16_t* bf_param, const char* model_file,
                      float sampling_rate_local, std::uint16_t channel_local,
                      std::uint16_t length_local, float add_buff_in_ms, float add_buff_out_ms);
    std::int16_t Close();
    std::int16_t Run();
    std::int16_t Stop();
    // One block of interleaved float samples, processed in place.
    std::int16_t Execute(float* in_out);
    std::int16_t ResetBuffer();
    std::int16_t SetAIModel(const char* model_file);
    std::int16_t GetAIModelID(char* AIModel_id, std::size_t capacity);
    std::int16_t SetAISpeechEnhanceActive(std::uint16_t active);
    std::int16_t GetAISpeechEnhanceActive(std::uint16_t* active);
    std::int16_t SetAISpeechEnhanceStrength(float strength);
    std::int16_t GetAISpeechEnhanceStrength(float* strength);
    std::int16_t SetBeamFormingActive(std::uint16_t active);
    std::int16_t GetBeamFormingActive(std::uint16_t* active);
    std::int16_t SetKeyReductionActive(std::uint16_t active);
    std::int16_t GetKeyReductionActive(std::uint16_t* active);
    std::int16_t SetNoiseReductionActive(std::uint16_t active);
    std::int16_t GetNoiseReductionActive(std::uint16_t* active);
    std::int16_t SetChannel(std::uint16_t channel_local);
    std::int16_t GetChannel(std::uint16_t* channel_local);
    std::int16_t SetDataLength(std::uint16_t length_local);
    std::int16_t GetDataLength(std::uint16_t* length_local);
    std::int16_t SetSamplingRate(float sampling_rate_local);
    std::int16_t GetSamplingRate(float* sampling_rate_local);
    std::int16_t SetParam(const std::uint16_t* param);
    std::int16_t GetParamID(std::uint16_t* param_id);
    std::int16_t GetParamSize(std::uint32_t* param_size);
    std::int16_t GetVersion(std::uint16_t* major_version, std::uint16_t* minor_version);

    // Personal model making from a voice recording (Windows paths; preprocess_on 0 or 1) and its
    // pause, resume and quit from other threads.
    std::int16_t MakeAIModel(const char* base_model_file, const char* enc_model_file,
                             const char* wave_file, const char* out_model_file, int preprocess_on);
    std::int16_t PauseMakeAIModel();
    std::int16_t ResumeMakeAIModel();
    std::int16_t QuitMakeAIModel();
    // The recorder: a 16-bit PCM WAVE file of the blocks given (data length x channels floats).
    std::int16_t OpenRecFile(const char* filename);
    std::int16_t Rec(const float* in);
    std::int16_t CloseRecFile();

    // The engine behind the facade (tools and diagnosis; not logged).
    CAISpeechEnhance_A& Engine() { return *impl_; }

private:
    std::unique_ptr<CAISpeechEnhance_A> impl_;
};

}  // namespace soundry::ai
