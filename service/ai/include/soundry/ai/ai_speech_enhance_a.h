// The enhancement engine behind the front end's facade. For every capture block it runs the
// live beamforming noise-cancel engine and then, while AI enhancement is on, hands the block's
// channel average to the model thread through the input queue and copies as many enhanced
// samples from the output queue back into every channel. The model thread (ThreadExec) waits
// in the input queue for one model step, enhances it and pushes the result; it takes no lock
// of the engine, and no other call on the model overlaps one of its steps: while it runs, a
// strength set is handed to it, and a model change ends and restarts the run.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "soundry/ai/ai_result.h"
#include "soundry/ai/fifo.h"
#include "soundry/ai/speech_models.h"
#include "soundry/dsp/engine.h"
#include "win32/types.h"

namespace soundry::ai {

class CAISpeechEnhance_A {
public:
    CAISpeechEnhance_A();
    ~CAISpeechEnhance_A();
    CAISpeechEnhance_A(const CAISpeechEnhance_A&) = delete;
    CAISpeechEnhance_A& operator=(const CAISpeechEnhance_A&) = delete;

    // `model_file` is a Windows path.
    std::int16_t Open(const std::uint16_t* bf_param, const char* model_file,
                      float sampling_rate_local, std::uint16_t channel_local,
                      std::uint16_t length_local, float add_buff_in_ms, float add_buff_out_ms);
    std::int16_t Close();
    std::int16_t Run();
    std::int16_t Stop();
    std::int16_t Execute(float* in_out);
    std::int16_t ResetBuffer();
    std::int16_t SetAIModel(const char* model_file);
    // Copies the model's version text, cut to `capacity` - 1 characters, with its terminator.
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

    // Personal model making, on the caller's thread under the front end's lock (Execute answers
    // busy meanwhile): checks the recording's speech, runs the speaker encoder over it and writes
    // `base_model_file` with the speaker's embedding to `out_model_file` (by a temporary file
    // beside it, renamed at the end). Every outcome but 0 leaves no file at `out_model_file`.
    // Paths are Windows paths; preprocess_on 1 runs the live beamforming engine over it first.
    std::int16_t MakeAIModel(const char* base_model_file, const char* enc_model_file,
                             const char* wave_file, const char* out_model_file, int preprocess_on);
    // Requests to a running making (while the recording is fed); they take no lock.
    std::int16_t PauseMakeAIModel();
    std::int16_t ResumeMakeAIModel();
    std::int16_t QuitMakeAIModel();
    // 0 idle or checking, 1 feeding the encoder, 2 writing.
    int MakeModelRunning() const { return make_model_running_.load(); }
    // The speech check of a making compares the slope of each filtered sample with that of its
    // noise-cancelled copy, lined up by the keyboard-noise engine's lag (the default). false
    // compares them at the same index, as the engine gives them, so that the copy trails by the
    // lag.
    void SetSpeechCheckAligned(bool aligned) { speech_check_aligned_ = aligned; }
    // The figures of the last making's speech check (ran false when that making ended before it).
    struct SpeechCheck {
        bool ran = false;
        double level = 0.0, peak = 0.0, speech = 0.0, noise = 0.0, active_rate = 0.0;
        std::size_t lag = 0;  // samples the noise-cancelled copy was moved by
    };
    SpeechCheck LastSpeechCheck() {
        std::lock_guard guard(lock_);
        return last_speech_check_;
    }

    // The recorder: 16-bit PCM WAVE of the blocks given (data length x channels floats each).
    std::int16_t OpenRecFile(const char* filename);
    std::int16_t Rec(const float* in);
    std::int16_t CloseRecFile();

    bool IsOpen() const { return open_flg_.load(); }
    // The Windows path of the live model, for diagnosis (empty before the first load).
    std::string ModelFile() {
        std::lock_guard guard(lock_);
        return model_file_;
    }
    bool IsRunning() const { return exec_state_.load() == 1; }

    // The queues of the current opening (nullptr before the first), for tools that pace
    // themselves on the model thread and for diagnosis.
    FifoInput* InputQueue() const { return fifo_in_.get(); }
    FifoOutput* OutputQueue() const { return fifo_out_.get(); }

private:
    static DWORD WINAPI ThreadExec(LPVOID front_end);
    void ModelLoop();
    std::int16_t StartRun(const char* caller);
    void EndRun();
    // Loads a model file (a Windows path) into a new model; throws the model's errors.
    std::shared_ptr<SEModel> LoadModel(const char* model_file);
    void TakeModel(std::shared_ptr<SEModel> model, const char* model_file);
    // A read of the live engine: open and pointer checks, the engine's result.
    struct SpeakerJob;
    static DWORD WINAPI set_spkenc(LPVOID job);
    std::int16_t MakeModelChecked(const char* base_model_file, const char* enc_model_file,
                                  const char* wave_file, const char* out_model_file,
                                  const char* temp_file, int preprocess_on);
    std::int16_t FeedEncoder(const char* base_model_file, const char* enc_model_file,
                             const float* mono, std::size_t frames, std::uint16_t block,
                             const char* temp_file);
    template <class T>
    std::int16_t ReadEngine(
        const char* op, const char* arg, T* out,
        std::uint32_t (dsp::CBeamFormingKeyCancel::*get)(std::type_identity_t<T>*));

    std::mutex lock_;
    std::atomic<bool> open_flg_{false};
    HANDLE exec_thread_ = nullptr;
    float sampling_rate_ = 0.0f;
    std::uint16_t data_length_ = 0;
    std::shared_ptr<FifoInput> fifo_in_;
    std::unique_ptr<FifoOutput> fifo_out_;
    std::vector<short> sdata_;
    std::shared_ptr<SEModel> se_model_;
    std::uint16_t AISpeechEnhanceActive_ = 0;
    dsp::CBeamFormingKeyCancel bf_;
    dsp::CBeamFormingKeyCancel bf_model_;
    dsp::CKeyCancel nr_model_;
    float pre_filter_state_[6] = {};
    std::atomic<bool> speech_check_aligned_{true};
    SpeechCheck last_speech_check_;
    std::atomic<std::uint32_t> exec_state_{0};
    std::atomic<std::uint32_t> busy_state_{0};

    // What the model thread needs besides the queues.
    std::atomic<bool> thread_failed_{false};  // a step raised an error; the thread has ended
    std::mutex strength_lock_;
    float strength_ = 1.0f;  // "enhancement-strength" of the model
    std::atomic<bool> strength_pending_{false};
    std::string file_version_;  // "file-version", read at load
    std::string model_file_;    // the live model's path

    std::atomic<int> make_model_running_{0};
    std::atomic<bool> make_model_pause_{false};
    std::atomic<bool> make_model_quit_{false};
    std::FILE* wav_rec_ = nullptr;
    std::vector<short> wav_rec_buff_;
    std::uint32_t wav_leng_ = 0;
};

}  // namespace soundry::ai
