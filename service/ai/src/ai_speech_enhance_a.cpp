/*
 * Passes blocks of live audio through a beam-forming engine and then, when switched on, through a
 * speech model that runs on its own thread. Execute pushes a mono mix of each block into fifo_in_
 * and takes enhanced audio from fifo_out_, while ModelLoop steps the model that links the two
 * queues. lock_ serialises the calls that use the open state; the model thread does not take it
 * and shares the strength setting through strength_lock_ instead. The order of calls is Open, Run,
 * Execute for each block, Stop, Close. Model exceptions are caught and turned into result codes or
 * a failure flag.
 */
#include "soundry/ai/ai_speech_enhance_a.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <type_traits>

#include "pcm16.h"
#include "soundry/ai/ai_log.h"
#include "soundry/ai/file_path.h"
#include "soundry/ai/wave_dump.h"
#include "soundry/dsp/param_block.h"
#include "windows.h"

namespace soundry::ai {
namespace {

constexpr std::uint32_t kSamplesPerMs = 48;  // the queues are sized in 48 samples per ms
// The longest extra queue reserve accepted by Open.
constexpr float kMaxReserveMs = 60000.0f;
// Together with the wait below, this bounds the drain in SetAIModel to about 60 x 50 = 3000 ms.
constexpr int kDrainTries = 60;
constexpr DWORD kDrainWaitMs = 50;

// Exact comparison works because both rates are whole numbers that a float holds exactly. NaN
// compares unequal to both and is refused.
bool supported_rate(float rate) { return rate == 48000.0f || rate == 44100.0f; }

// Keeps the low 16 bits of an engine result, so a value with bit 15 set turns negative: 0x8001
// becomes -32767. Callers should test for non-zero, not for greater than zero.
std::int16_t code(std::uint32_t engine_result) { return static_cast<std::int16_t>(engine_result); }

}  // namespace

CAISpeechEnhance_A::CAISpeechEnhance_A() = default;

// A run still active is ended before the queues and the model are released, because the model
// thread uses both until it is joined.
CAISpeechEnhance_A::~CAISpeechEnhance_A() {
    AiLogInfo2("CAISpeechEnhance_A::~CAISpeechEnhance_A(): open_flg=%d, exec_state=%d\n",
               open_flg_.load() ? 1 : 0, static_cast<int>(exec_state_.load()));
    std::lock_guard guard(lock_);
    if (exec_state_ == 1) EndRun();  // the facade stops first; this keeps a bare engine safe too
    if (wav_rec_) std::fclose(wav_rec_);  // a recording never closed keeps its blank header
    open_flg_ = false;
    fifo_out_.reset();
    bf_.Close();
    bf_model_.Close();
    nr_model_.Close();
    se_model_.reset();
    fifo_in_.reset();
}

// Loads and configures a model without touching any member, so a caller can prepare a new one
// while the old one still runs. Failures come out as exceptions, and both callers turn them into
// ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL. The chunk size set here is the one Open and StartRun read
// back to size their buffers.
std::shared_ptr<SEModel> CAISpeechEnhance_A::LoadModel(const char* model_file) {
    const auto host = host_path_of(model_file);
    if (!host) throw std::runtime_error(std::string("no such model path: ") + model_file);
    auto model = std::make_shared<SEModel>();
    model->load(host->string(), false);
    model->set<bool>("offline", false);
    model->set<int>("chunk-size", 5);
    return model;
}

// Makes `model` the live one and reads what is answered from it while the thread runs.
void CAISpeechEnhance_A::TakeModel(std::shared_ptr<SEModel> model, const char* model_file) {
    // Both values are read before any member changes, so a throw here leaves the previous model
    // live and still loaded. No run may be active when this is called, since the old model is
    // unloaded below.
    const std::string version = model->get<std::string>("file-version");
    const float strength = model->get<float>("enhancement-strength");
    if (se_model_) se_model_->unload();
    se_model_ = std::move(model);
    file_version_ = version;
    model_file_ = model_file;
    // The strength a caller set on the old model is not carried over. The new model's own value
    // becomes the reported one, and a change still waiting for the thread is dropped.
    std::lock_guard guard(strength_lock_);
    strength_ = strength;
    strength_pending_ = false;
}

// The arguments are checked before any state changes, so a refused call leaves the object as it
// was. After that come the engines, then the model, then the queues, and open_flg_ is set last,
// once everything the other methods rely on exists.
std::int16_t CAISpeechEnhance_A::Open(const std::uint16_t* bf_param, const char* model_file,
                                      float sampling_rate_local, std::uint16_t channel_local,
                                      std::uint16_t length_local, float add_buff_in_ms,
                                      float add_buff_out_ms) {
    std::lock_guard guard(lock_);
    if (open_flg_) {
        AiLogError("Open: return ERROR_AI_SPEECH_ENHANCE_ALREADY_OPEND\n");
        return ERROR_AI_SPEECH_ENHANCE_ALREADY_OPEND;
    }
    if (!bf_param || !model_file) {
        AiLogError("Open: bf_param=%p, model_file=%p, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n",
                   static_cast<const void*>(bf_param), static_cast<const void*>(model_file));
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    if (!supported_rate(sampling_rate_local)) {
        AiLogError("Open: sampling_rate_local=%f, return ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE\n",
                   sampling_rate_local);
        return ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE;
    }
    if (channel_local < 1 || channel_local > 4) {
        AiLogError(
            "Open: channel number error, channel_local=%d, return "
            "ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM\n",
            channel_local);
        return ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM;
    }
    if (length_local == 0) {
        AiLogError(
            "Open: length error, length_local=%d, return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH\n",
            length_local);
        return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH;
    }
    // Also refuses NaN and reserves too large to size a queue.
    if (!(add_buff_in_ms >= 0.0f && add_buff_in_ms <= kMaxReserveMs) ||
        !(add_buff_out_ms >= 0.0f && add_buff_out_ms <= kMaxReserveMs)) {
        AiLogError(
            "Open: add_buff error, add_buff_in_ms=%f, add_buff_out_ms=%f, return "
            "ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH\n",
            add_buff_in_ms, add_buff_out_ms);
        return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH;
    }
    AiLogInfo0(
        "Open: model_file=%s, sampling_rate_local=%f, channel_local=%d, length_local=%d, "
        "add_buff_in_ms=%f, "
        "add_buff_out_ms=%f\n",
        model_file, sampling_rate_local, channel_local, length_local, add_buff_in_ms,
        add_buff_out_ms);
    DumpOpen(sampling_rate_local, channel_local, length_local, add_buff_in_ms, add_buff_out_ms,
             AISpeechEnhanceActive_);
    sampling_rate_ = sampling_rate_local;
    data_length_ = length_local;

    // From here a failure leaves the engines opened so far open and the front end closed.
    const auto failed = [](std::int16_t result) {
        // DumpOpen has already run by now, so each failure path has to pair it with DumpClose, as
        // Close does on the normal path.
        DumpClose();
        return result;
    };
    // A non-zero engine result means failure and is handed to the caller through code().
    if (const auto r = bf_.Open(bf_param, sampling_rate_local, channel_local, length_local)) {
        AiLogError("Open: bf.Open error, ret (%d)\n", static_cast<int>(r));
        return failed(code(r));
    }
    if (const auto r = bf_model_.Open(bf_param, sampling_rate_local, channel_local, length_local)) {
        AiLogError("Open: bf_model.Open error, ret (%d)\n", static_cast<int>(r));
        return failed(code(r));
    }
    if (const auto r =
            nr_model_.Open(&dsp::builtin_block(), sampling_rate_local, 1, length_local)) {
        AiLogError("Open:nr_model.Open error, ret (%d)\n", static_cast<int>(r));
        return failed(code(r));
    }

    int frame_shift = 0, chunk_size = 0;
    // Exceptions from starting the model library, loading the file or reading its values all end
    // in the same invalid-model result.
    try {
        startSpeechModels();
        // After a Close the pointer still holds a model that was already unloaded. Dropping it
        // here keeps TakeModel from unloading that one a second time.
        se_model_.reset();
        TakeModel(LoadModel(model_file), model_file);
        frame_shift = static_cast<int>(se_model_->get<float>("frame-shift"));
        chunk_size = se_model_->get<int>("chunk-size");
    } catch (const std::exception& e) {
        AiLogError("Open: %s\n", e.what());
        AiLogError("Open: return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n");
        return failed(ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL);
    }
    AiLogInfo2("Open: frame-shift=%d, chunk-size=%d\n", frame_shift, chunk_size);

    // Length of one model step in milliseconds. With a chunk size of 5 and, for example, a frame
    // shift of 40, it is 200 ms. Each queue must hold at least one step on top of the caller's
    // reserve.
    const std::uint32_t step_ms =
        static_cast<std::uint32_t>(chunk_size) * static_cast<std::uint32_t>(frame_shift);
    const auto rate = static_cast<std::uint32_t>(sampling_rate_local);
    // Both queues are built as locals and moved into the members only when both succeeded, so a
    // failure leaves the members untouched. The input queue is shared because StartRun also hands
    // it to the model; the output queue has this object as its single owner.
    auto in = std::make_shared<FifoInput>();
    auto out = std::make_unique<FifoOutput>();
    // The reserve loses its fraction before it is added. With a 200 ms step, a reserve of 100.7 ms
    // counts as 100, giving (100 + 200) * 48 = 14400 samples. The 60000 ms limit on the reserve
    // keeps its share of the product at 2880000, well inside 32 bits.
    const bool in_ok =
        in->BuffInit((static_cast<std::uint32_t>(add_buff_in_ms) + step_ms) * kSamplesPerMs, rate,
                     static_cast<std::uint32_t>(chunk_size));
    const bool out_ok =
        out->BuffInit((static_cast<std::uint32_t>(add_buff_out_ms) + step_ms) * kSamplesPerMs,
                      step_ms * kSamplesPerMs, rate);
    if (!in_ok || !out_ok) {
        AiLogError("Open: queue set-up error, return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n");
        return failed(ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY);
    }
    fifo_in_ = std::move(in);
    fifo_out_ = std::move(out);
    busy_state_ = 0;
    open_flg_ = true;
    AiLogInfo2("Open: return (0)\n");
    return 0;
}

// Refuses while a run is active, so Stop has to come first; otherwise the model would be unloaded
// under the thread that is using it.
std::int16_t CAISpeechEnhance_A::Close() {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("Close: return ERROR_AI_SPEECH_ENHANCE_ALREADY_CLOSED\n");
        return ERROR_AI_SPEECH_ENHANCE_ALREADY_CLOSED;
    }
    if (exec_state_ != 0) {
        AiLogError("Close: return ERROR_AI_SPEECH_ENHANCE_RUNNING\n");
        return ERROR_AI_SPEECH_ENHANCE_RUNNING;
    }
    AiLogInfo2("Close: se_model->unload\n");
    if (se_model_) se_model_->unload();
    AiLogInfo2("Close: bf.Close\n");
    bf_.Close();
    bf_model_.Close();
    // The result of this engine becomes the return value. The object counts as closed whatever
    // that value is, so a non-zero return does not mean that Close should be called again.
    const auto r = nr_model_.Close();
    DumpClose();
    open_flg_ = false;
    AiLogInfo2("Close: return (%d)\n", static_cast<int>(r));
    return code(r);
}

// Sets up one run: the sample buffer, both queues, the model and then the thread. The caller holds
// lock_, the object is open and no run is active. On failure exec_state_ stays 0, so a later Run
// can try again. The caller argument only labels the log lines.
std::int16_t CAISpeechEnhance_A::StartRun(const char* caller) {
    std::size_t step = 0;
    try {
        const int rate = static_cast<int>(se_model_->get<float>("sample-frequency"));
        const int frame_shift = static_cast<int>(se_model_->get<float>("frame-shift"));
        const int chunk_size = se_model_->get<int>("chunk-size");
        AiLogInfo2("%s: sample-frequency=%d, frame-shift=%d, chunk-size=%d\n", caller, rate,
                   frame_shift, chunk_size);
        // Samples in one model step, computed as bytes of 16-bit audio and then divided back. With
        // chunk size 5, frame shift 40 and 16000 Hz: 5 * 40 * 16000 * 2 / 1000 = 6400 bytes, which
        // is 3200 samples. Multiplying before dividing keeps the precision.
        step = static_cast<std::size_t>(chunk_size) * static_cast<std::size_t>(frame_shift) *
               static_cast<std::size_t>(rate) * 2 / 1000 / sizeof(short);
    } catch (const std::exception& e) {
        AiLogError("%s: %s, return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n", caller, e.what());
        return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    }
    // The buffer gets its full size before the thread exists. ModelLoop then only writes into it
    // and never resizes it, which lets it use the size as a fixed limit.
    try {
        sdata_.assign(step, 0);
    } catch (const std::exception&) {
        AiLogInfo2("%s: memory allocation error, return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n",
                   caller);
        return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
    }
    // Audio left over from an earlier run must not reach the new one. EndRun finished the input
    // queue with End, so Start is called on it again before the model receives it.
    fifo_in_->BuffClear();
    fifo_in_->Start();
    fifo_out_->BuffClear();
    try {
        se_model_->startEnhancement(fifo_in_);
    } catch (const std::exception& e) {
        std::vector<short>().swap(sdata_);
        AiLogError("%s: %s, return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n", caller, e.what());
        return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    }
    // Cleared before the thread is created. Clearing it afterwards could wipe out a failure the
    // new thread had already reported.
    thread_failed_ = false;
    exec_thread_ = CreateThread(nullptr, 0, &CAISpeechEnhance_A::ThreadExec, this, 0, nullptr);
    // Without a thread nothing would step the model, so the enhancement just started is stopped
    // again and the buffer is freed. An exception from that stop is ignored because the thread
    // error is what gets reported.
    if (!exec_thread_) {
        try {
            se_model_->stopEnhancement();
        } catch (const std::exception&) {
        }
        std::vector<short>().swap(sdata_);
        AiLogError("%s: thread start error (%lu), return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n",
                   caller, static_cast<unsigned long>(GetLastError()));
        return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
    }
    exec_state_ = 1;
    return 0;
}

// Ends the active run and returns the object to the stopped state. The callers hold lock_ while
// this waits for the thread; ModelLoop takes only strength_lock_, so it cannot be blocked on lock_
// here.
void CAISpeechEnhance_A::EndRun() {
    AiLogInfo2("Stop: fifo_in->End\n");
    // Must come before the wait: ModelLoop leaves its loop only when a step reports a non-zero
    // state or throws, and ending the input is what leads the model to its last step.
    fifo_in_->End();
    AiLogInfo2("Stop: exec_thread.join()\n");
    WaitForSingleObject(exec_thread_, INFINITE);
    CloseHandle(exec_thread_);
    exec_thread_ = nullptr;
    // Runs only after the join, so these model calls cannot overlap an enhancement step. A failure
    // is logged and no more, so that the cleanup below still happens and the object is not left
    // marked as running.
    try {
        se_model_->stopEnhancement();
        // A strength set after the thread's last step reaches the model now.
        if (strength_pending_.exchange(false)) {
            std::lock_guard guard(strength_lock_);
            se_model_->set<float>("enhancement-strength", strength_);
        }
    } catch (const std::exception& e) {
        AiLogError("Stop: %s\n", e.what());
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do. It has to
    // wait until the thread that writes into the buffer has ended.
    std::vector<short>().swap(sdata_);
    exec_state_ = 0;
    thread_failed_ = false;
}

// Starts enhancement on an open, stopped object. A second Run without a Stop between them is
// refused, so there is at most one model thread per object.
std::int16_t CAISpeechEnhance_A::Run() {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("Run: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (exec_state_ != 0) {
        AiLogError("Run: return ERROR_AI_SPEECH_ENHANCE_RUNNING\n");
        return ERROR_AI_SPEECH_ENHANCE_RUNNING;
    }
    const std::int16_t r = StartRun("Run");
    AiLogInfo2("Run: return (%d)\n", r);
    return r;
}

// CreateThread needs a plain function, so the object travels through the thread argument. It stays
// valid because the destructor joins the thread before any member goes away.
DWORD WINAPI CAISpeechEnhance_A::ThreadExec(LPVOID front_end) {
    static_cast<CAISpeechEnhance_A*>(front_end)->ModelLoop();
    return 0;
}

// Body of the model thread. Each pass applies a waiting strength, asks the model for one step,
// converts the result to 16-bit samples and queues them for Execute. It ends on the model's final
// step or on an exception.
void CAISpeechEnhance_A::ModelLoop() {
    AiLogInfo2("ThreadExec:\n");
    // Execute expects a finished block at each call, so this thread asks for the highest level in
    // its priority class. Slow work added to the loop would hold up other threads as well.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    try {
        for (;;) {
            // The flag is cleared before the value is read. If a new strength arrives between the
            // two, the flag is set again and the next pass applies it, so no change is lost.
            if (strength_pending_.exchange(false)) {
                float strength;
                {
                    // The lock covers only the copy. The model call below runs outside it, so the
                    // strength getter and setter do not wait for the model.
                    std::lock_guard guard(strength_lock_);
                    strength = strength_;
                }
                se_model_->set<float>("enhancement-strength", strength);
            }
            int state = 0;
            const E2EResult result = se_model_->enhance(&state);
            const DRMatrix<float>& enhanced = result.get<DRMatrix<float>>("enhanced");
            const std::size_t n = enhanced.size();
            AiLogInfo2("ThreadExec: state=%d, enhanced.size %zu\n", state, n);
            // One model step fills sdata; anything beyond it is cut.
            const std::size_t count = std::min(n, sdata_.size());
            for (std::size_t i = 0; i < count; ++i) sdata_[i] = limit_to_sample(enhanced.data()[i]);
            fifo_out_->PushData(sdata_.data(), static_cast<std::uint32_t>(count));
            // Tested after the push, so the samples of the final step still reach the output
            // queue.
            if (state != 0) {
                AiLogInfo2("ThreadExec: FINISHED, state=%d, return\n", state);
                return;
            }
        }
    } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process. The flag tells
        // Execute that the model has gone; exec_state_ stays 1, so Stop is still needed to join
        // the thread and release its handle.
        AiLogError("ThreadExec: %s, return\n", e.what());
        thread_failed_ = true;
    }
}

// A run whose thread already ended on an error is stopped in the same way, because exec_state_ is
// still 1 then.
std::int16_t CAISpeechEnhance_A::Stop() {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("Stop: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (exec_state_ != 1) {
        AiLogError("Stop: return ERROR_AI_SPEECH_ENHANCE_STOPPED\n");
        return ERROR_AI_SPEECH_ENHANCE_STOPPED;
    }
    EndRun();
    AiLogInfo2("Stop: run_state=%d\n", static_cast<int>(exec_state_.load()));
    return 0;
}

// Processes one block in place. in_out holds data_length_ frames of interleaved samples for the
// engine's channel count. The beam former runs on each accepted block, while the model path
// depends on AISpeechEnhanceActive_. What comes back from the queue is audio enhanced from earlier
// blocks, not from this one.
std::int16_t CAISpeechEnhance_A::Execute(float* in_out) {
    // Checked before taking lock_, because SetAIModel holds that lock for the whole model change,
    // which can take seconds. The audio caller gets a warning at once instead of waiting, and its
    // block is left unprocessed.
    if (busy_state_ != 0 && open_flg_) {
        AiLogWarn("Execute: busy_state = %d, return WARNING_AI_SPEECH_ENHANCE_BUSY\n",
                  static_cast<int>(busy_state_.load()));
        return WARNING_AI_SPEECH_ENHANCE_BUSY;
    }
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("Execute: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (exec_state_ != 1) {
        AiLogError("Execute: return ERROR_AI_SPEECH_ENHANCE_STOPPED\n");
        return ERROR_AI_SPEECH_ENHANCE_STOPPED;
    }
    if (!in_out) {
        AiLogError("Execute: in_out=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    DumpBlock(0, "Execute: input", in_out, AISpeechEnhanceActive_);
    if (const auto r = bf_.Execute(in_out)) {
        AiLogError("Execute: bf.Execute error, return (%d)\n", static_cast<int>(r));
        return code(r);
    }
    AiLogInfo2("Execute: AISpeechEnhanceActive=%d\n", AISpeechEnhanceActive_);
    std::int16_t result = 0;
    if (AISpeechEnhanceActive_ == 1) {
        std::uint16_t channels = 0;
        // The channel count is read from the engine for each block, so a SetChannel between two
        // calls takes effect with the next one.
        if (const auto r = bf_.GetChannel(&channels)) return code(r);
        const std::size_t frames = data_length_;
        if (channels != 1) {
            // Averages each frame to mono in the same buffer. Going forward is correct because
            // slot i is never beyond the frame being read: stereo 0.2, 0.4, 0.6, 0.8 becomes 0.3,
            // 0.7 in the first two slots.
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) sum += in_out[i * channels + c];
                in_out[i] = sum / static_cast<float>(channels);
            }
        }
        // On this path in_out keeps the mono mix, so the caller hears beam-formed but unenhanced
        // audio until the run is stopped and started again.
        if (thread_failed_) {
            // The model thread has ended on an error: nothing reads the input any more.
            AiLogWarn("Execute: WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN\n");
            result = WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN;
        } else {
            // A short push means the queue was full and part of this block was lost. The block
            // still goes on to the pop below.
            if (fifo_in_->PushData(in_out, data_length_) < data_length_) {
                AiLogWarn("Execute: WARNING_AI_SPEECH_ENHANCE_BUFF_OVERFLOW\n");
                result = WARNING_AI_SPEECH_ENHANCE_BUFF_OVERFLOW;
            }
            // Overwrites an overflow warning from above, so when both happen in one call the
            // caller sees only the underrun.
            if (fifo_out_->PopData(in_out, data_length_) == 0) {
                AiLogWarn("Execute: WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN\n");
                result = WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN;
            }
        }
        if (channels != 1) {
            // Spreads the mono samples back over the channels from the last frame to the first. A
            // forward loop would overwrite samples not yet read. For stereo 0.3, 0.7, frame 1
            // fills slots 2 and 3 with 0.7, then frame 0 fills slots 0 and 1 with 0.3.
            for (std::size_t i = frames; i-- > 0;)
                for (std::size_t c = 0; c < channels; ++c) in_out[i * channels + c] = in_out[i];
        }
    } else {
        // With the model switched off the queues are kept empty, so that switching it on later
        // does not play audio from before the pause.
        fifo_in_->BuffClear();
        fifo_out_->BuffClear();
    }
    DumpBlock(1, "Execute: output", in_out, AISpeechEnhanceActive_);
    return result;
}

// Drops queued audio in both directions without ending the run. The next Execute calls may report
// an underrun until the model has filled the output queue again.
std::int16_t CAISpeechEnhance_A::ResetBuffer() {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("ResetBuffer: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    fifo_in_->BuffClear();
    fifo_out_->BuffClear();
    AiLogInfo2("ResetBuffer: return (0)\n");
    return 0;
}

// Replaces the model, restarting the run if one was active. The steps that can refuse the file
// come first, and the run is interrupted only once the new model has loaded. lock_ is held
// throughout, including the wait for the input queue.
std::int16_t CAISpeechEnhance_A::SetAIModel(const char* model_file) {
    std::lock_guard guard(lock_);
    busy_state_ = 1;
    // Clears the busy mark on each way out, including early returns. It is declared after the lock
    // guard and so destroyed before it, which means the mark is gone by the time another caller
    // gets the lock.
    struct NotBusy {
        std::atomic<std::uint32_t>& busy;
        ~NotBusy() { busy = 0; }
    } not_busy{busy_state_};
    if (!open_flg_) {
        AiLogError("SetAIModel: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!model_file) {
        AiLogError("SetAIModel: model_file=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    AiLogInfo2("SetAIModel: model_file=%s\n", model_file);
    std::FILE* file = open_windows_file(model_file, "rb");
    if (!file) {
        AiLogError("SetAIModel: model_file open error, return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n");
        return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
    }
    unsigned char head[4];
    // Reading four bytes shows that the file can be read and is not almost empty. Their content is
    // not examined; judging the format is left to the load.
    const bool readable = std::fread(head, 1, sizeof head, file) == sizeof head;
    std::fclose(file);
    if (!readable) {
        AiLogError(
            "SetAIModel: model_file read error, return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    }

    AiLogInfo2("SetAIModel: busy_state = %d, AISpeechEnhanceActive=%d\n",
               static_cast<int>(busy_state_.load()), AISpeechEnhanceActive_);
    const std::uint16_t active = AISpeechEnhanceActive_;
    AISpeechEnhanceActive_ = 0;
    fifo_in_->BuffClear();
    fifo_out_->BuffClear();
    // Puts the caller's setting back on each way out, timeout and load errors included. Without it
    // a failed change would leave enhancement switched off.
    struct RestoreActive {
        std::uint16_t& field;
        std::uint16_t value;
        ~RestoreActive() { field = value; }
    } restore{AISpeechEnhanceActive_, active};

    AiLogInfo2("SetAIModel: Waiting input fifo, length=%d\n", data_length_);
    bool drained = false;
    // Execute cannot add input while lock_ is held here, so the fill can only go down. Less than
    // one block counts as drained: with a block length of 480, a fill of 479 passes. The sleep
    // comes first, so even an empty queue costs one wait.
    for (int i = 0; i < kDrainTries && !drained; ++i) {
        Sleep(kDrainWaitMs);
        const std::uint32_t fill = fifo_in_->GetDataLength();
        AiLogInfo2("SetAIModel: Waiting input fifo, fifo_in->GetDataLength() = %u\n", fill);
        drained = fill < data_length_;
    }
    if (!drained) {
        AiLogError("SetAIModel: timeout error, return ERROR_AI_SPEECH_ENHANCE_TIMEOUT\n");
        return ERROR_AI_SPEECH_ENHANCE_TIMEOUT;
    }

    // The new model is loaded beside the old one: a file that does not load leaves the old
    // model and its run as they were.
    std::shared_ptr<SEModel> model;
    try {
        AiLogInfo2("SetAIModel: se_model->load(%s)\n", model_file);
        model = LoadModel(model_file);
    } catch (const std::exception& e) {
        AiLogError("SetAIModel: %s\n", e.what());
        AiLogError(
            "SetAIModel: model file load error, return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    }
    // No model call may overlap an enhancement step: a running thread is ended first.
    const bool running = exec_state_ == 1;
    // Remembering the running state first matters because EndRun sets exec_state_ to 0, and the
    // restart below depends on the earlier value.
    if (running) EndRun();
    std::int16_t result = 0;
    try {
        AiLogInfo2("SetAIModel: se_model->unload()\n");
        TakeModel(std::move(model), model_file);
    } catch (const std::exception& e) {
        AiLogError("SetAIModel: %s\n", e.what());
        result = ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    }
    // A stopped object stays stopped after the change. If the new model could not be taken over,
    // or the restart fails, the run also stays ended and Execute answers
    // ERROR_AI_SPEECH_ENHANCE_STOPPED until Run succeeds.
    if (running && result == 0) result = StartRun("SetAIModel");
    AiLogInfo2("SetAIModel: busy_state=%d, return (%d)\n", 0, result);
    return result;
}

// Answers from the copy TakeModel stored, so the model itself is not called while its thread may
// be inside a step.
std::int16_t CAISpeechEnhance_A::GetAIModelID(char* AIModel_id, std::size_t capacity) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("GetAIModelID: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!AIModel_id || capacity == 0) {
        AiLogError("GetAIModelID: AIModel_id=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    // A long version is cut to fit and is still terminated: "1.2.3" with capacity 4 gives "1.2"
    // and the closing zero. The check for zero capacity above keeps the subtraction from wrapping
    // around.
    const std::size_t n = std::min(file_version_.size(), capacity - 1);
    std::memcpy(AIModel_id, file_version_.data(), n);
    AIModel_id[n] = '\0';
    AiLogInfo2("GetAIModelID: AIModel_id=%s, return (0)\n", AIModel_id);
    return 0;
}

// Switches only the model path in Execute; the beam former and the model thread carry on.
// Switching off also empties the queues, so no stale audio is left for the next time it is
// switched on.
std::int16_t CAISpeechEnhance_A::SetAISpeechEnhanceActive(std::uint16_t active) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("SetAISpeechEnhanceActive: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (active > 1) {
        AiLogError(
            "SetAISpeechEnhanceActive: active=%d, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n",
            active);
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    AISpeechEnhanceActive_ = active;
    if (active == 0) {
        fifo_in_->BuffClear();
        fifo_out_->BuffClear();
    }
    AiLogInfo2("SetAISpeechEnhanceActive: active=%d, return (0)\n", active);
    return 0;
}

std::int16_t CAISpeechEnhance_A::GetAISpeechEnhanceActive(std::uint16_t* active) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("GetAISpeechEnhanceActive: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!active) {
        AiLogError(
            "GetAISpeechEnhanceActive: active=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    *active = AISpeechEnhanceActive_;
    AiLogInfo2("GetAISpeechEnhanceActive: active=%d, return (0)\n", *active);
    return 0;
}

// The path depends on whether the thread runs, because model calls must not overlap an enhancement
// step. During a run the value is only stored and flagged; otherwise it goes straight to the
// model.
std::int16_t CAISpeechEnhance_A::SetAISpeechEnhanceStrength(float strength) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("SetAISpeechEnhanceStrength: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(strength >= 0.0f && strength <= 1.0f)) {
        AiLogError(
            "SetAISpeechEnhanceStrength: strength=%f, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n",
            strength);
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    if (exec_state_ == 1) {
        // The model thread applies it before its next step.
        std::lock_guard strength_guard(strength_lock_);
        strength_ = strength;
        strength_pending_ = true;
    } else {
        try {
            se_model_->set<float>("enhancement-strength", strength);
        } catch (const std::exception& e) {
            AiLogError(
                "SetAISpeechEnhanceStrength: %s, return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n",
                e.what());
            return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
        }
        // Reached only when the model accepted the value, so a failed set leaves the reported
        // strength unchanged.
        std::lock_guard strength_guard(strength_lock_);
        strength_ = strength;
    }
    AiLogInfo2("SetAISpeechEnhanceStrength: strength=%f, return (0)\n", strength);
    return 0;
}

// Returns the last accepted strength. During a run the model may not have applied it yet.
std::int16_t CAISpeechEnhance_A::GetAISpeechEnhanceStrength(float* strength) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("GetAISpeechEnhanceStrength: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!strength) {
        AiLogError(
            "GetAISpeechEnhanceStrength: strength=null, return "
            "ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    {
        std::lock_guard strength_guard(strength_lock_);
        *strength = strength_;
    }
    AiLogInfo2("GetAISpeechEnhanceStrength: strength=%f, return (0)\n", *strength);
    return 0;
}

// ---- the live engine's settings -----------------------------------------------------------

#define SOUNDRY_AI_OPEN_CHECK(name)                                    \
    if (!open_flg_) {                                                  \
        AiLogError(name ": return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n"); \
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;                        \
    }

// Generates one setter that accepts 0 or 1 and forwards it to the live beam-forming engine. The
// open check joins its argument to other string literals, so it must be given a literal, here
// "Set" followed by the stringised name.
#define SOUNDRY_AI_SWITCH(Name)                                                                 \
    std::int16_t CAISpeechEnhance_A::Set##Name(std::uint16_t active) {                          \
        std::lock_guard guard(lock_);                                                           \
        SOUNDRY_AI_OPEN_CHECK("Set" #Name)                                                      \
        if (active >= 2) {                                                                      \
            AiLogError("Set" #Name ": active=%d, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n", \
                       active);                                                                 \
            return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;                                         \
        }                                                                                       \
        const auto r = code(bf_.Set##Name(active));                                             \
        AiLogInfo2("Set" #Name ": active=%d, return (%d)\n", active, r);                        \
        return r;                                                                               \
    }

SOUNDRY_AI_SWITCH(BeamFormingActive)
SOUNDRY_AI_SWITCH(KeyReductionActive)
SOUNDRY_AI_SWITCH(NoiseReductionActive)
#undef SOUNDRY_AI_SWITCH

template <class T>
std::int16_t CAISpeechEnhance_A::ReadEngine(
    const char* op, const char* arg, T* out,
    std::uint32_t (dsp::CBeamFormingKeyCancel::*get)(std::type_identity_t<T>*)) {
    // Shared body of the getters below. T is deduced from out alone, since type_identity_t keeps
    // the member pointer out of deduction; a float pointer therefore selects the float getter. The
    // result pointer is checked here, so the getters pass it on untested.
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("%s: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n", op);
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!out) {
        AiLogError("%s: %s=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n", op, arg);
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    const auto r = code((bf_.*get)(out));
    // Chosen at compile time so that the format matches the argument: %f for the sampling rate, %d
    // for the 16-bit values.
    if constexpr (std::is_floating_point_v<T>)
        AiLogInfo2("%s: %s=%f, return (%d)\n", op, arg, static_cast<double>(*out), r);
    else
        AiLogInfo2("%s: %s=%d, return (%d)\n", op, arg, static_cast<int>(*out), r);
    return r;
}

std::int16_t CAISpeechEnhance_A::GetBeamFormingActive(std::uint16_t* active) {
    return ReadEngine("GetBeamFormingActive", "active", active,
                      &dsp::CBeamFormingKeyCancel::GetBeamFormingActive);
}
std::int16_t CAISpeechEnhance_A::GetKeyReductionActive(std::uint16_t* active) {
    return ReadEngine("GetKeyReductionActive", "active", active,
                      &dsp::CBeamFormingKeyCancel::GetKeyReductionActive);
}
std::int16_t CAISpeechEnhance_A::GetNoiseReductionActive(std::uint16_t* active) {
    return ReadEngine("GetNoiseReductionActive", "active", active,
                      &dsp::CBeamFormingKeyCancel::GetNoiseReductionActive);
}
std::int16_t CAISpeechEnhance_A::GetChannel(std::uint16_t* channel_local) {
    return ReadEngine("GetChannel", "channel_local", channel_local,
                      &dsp::CBeamFormingKeyCancel::GetChannel);
}
std::int16_t CAISpeechEnhance_A::GetDataLength(std::uint16_t* length_local) {
    return ReadEngine("GetDataLength", "length_local", length_local,
                      &dsp::CBeamFormingKeyCancel::GetDataLength);
}
std::int16_t CAISpeechEnhance_A::GetSamplingRate(float* sampling_rate_local) {
    return ReadEngine("GetSamplingRate", "sampling_rate_local", sampling_rate_local,
                      &dsp::CBeamFormingKeyCancel::GetSamplingRate);
}
std::int16_t CAISpeechEnhance_A::GetParamID(std::uint16_t* param_id) {
    return ReadEngine("GetParamID", "param_id", param_id, &dsp::CBeamFormingKeyCancel::GetParamID);
}

// No copy of the count is kept here, because Execute asks the engine for it on each block. From
// the next call on, in_out must hold data_length_ frames of the new channel count.
std::int16_t CAISpeechEnhance_A::SetChannel(std::uint16_t channel_local) {
    std::lock_guard guard(lock_);
    SOUNDRY_AI_OPEN_CHECK("SetChannel")
    if (channel_local < 1 || channel_local > 4) {
        AiLogError("SetChannel: channel_local=%d, return ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM\n",
                   channel_local);
        return ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM;
    }
    const auto r = code(bf_.SetChannel(channel_local));
    AiLogInfo2("SetChannel: channel_local=%d, return (%d)\n", channel_local, r);
    return r;
}

std::int16_t CAISpeechEnhance_A::SetDataLength(std::uint16_t length_local) {
    std::lock_guard guard(lock_);
    SOUNDRY_AI_OPEN_CHECK("SetDataLength")
    if (length_local == 0) {
        AiLogError("SetDataLength: length_local=%d, return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH\n",
                   length_local);
        return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH;
    }
    // Execute takes its frame count from this field, and SetAIModel uses it as the drain limit. It
    // changes under the same lock as the engine's own length, so no block is processed between the
    // two updates.
    data_length_ = length_local;
    const auto r = code(bf_.SetDataLength(length_local));
    AiLogInfo2("SetDataLength: length_local=%d, return (%d)\n", length_local, r);
    return r;
}

// Can be called during a run: the engine and both queues change rate under one lock, so Execute
// never sees them half switched.
std::int16_t CAISpeechEnhance_A::SetSamplingRate(float sampling_rate_local) {
    std::lock_guard guard(lock_);
    SOUNDRY_AI_OPEN_CHECK("SetSamplingRate")
    if (!supported_rate(sampling_rate_local)) {
        AiLogError(
            "SetSamplingRate: sampling_rate_local=%f, return "
            "ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE\n",
            sampling_rate_local);
        return ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE;
    }
    sampling_rate_ = sampling_rate_local;
    const auto r = code(bf_.SetSamplingRate(sampling_rate_local));
    // The queues convert at the same rate, so the model hears the signal at its own pitch.
    const auto rate = static_cast<std::uint32_t>(sampling_rate_local);
    fifo_in_->ChangeRate(rate);
    fifo_out_->ChangeRate(rate);
    AiLogInfo2("SetSamplingRate: sampling_rate_local=%f, return (%d)\n", sampling_rate_local, r);
    return r;
}

// Hands the parameter block to the live engine after checking only for null; the size it must have
// is reported by GetParamSize.
std::int16_t CAISpeechEnhance_A::SetParam(const std::uint16_t* param) {
    std::lock_guard guard(lock_);
    SOUNDRY_AI_OPEN_CHECK("SetParam")
    if (!param) {
        AiLogError("SetParam: param=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    const auto r = code(bf_.SetParam(param));
    AiLogInfo2("SetParam: return (%d)\n", r);
    return r;
}

#undef SOUNDRY_AI_OPEN_CHECK

// Needs neither lock_ nor an open object, so a caller can ask for the size before preparing the
// block that Open takes.
std::int16_t CAISpeechEnhance_A::GetParamSize(std::uint32_t* param_size) {
    if (!param_size) {
        AiLogError("GetParamSize: param_size=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    const auto r = code(dsp::CBeamFormingKeyCancel::GetParamSize(param_size));
    AiLogInfo2("GetParamSize: param_size=%u, return (%d)\n", *param_size, r);
    return r;
}

// Works in any state because it answers with constants. Both pointers are required, and if either
// is null neither is written.
std::int16_t CAISpeechEnhance_A::GetVersion(std::uint16_t* major_version,
                                            std::uint16_t* minor_version) {
    if (!major_version || !minor_version) {
        AiLogError("GetVersion: return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    *major_version = 1;
    *minor_version = 7;
    AiLogInfo2("GetVersion: major_version=%d, minor_version=%d, return (0)\n", *major_version,
               *minor_version);
    return 0;
}

}  // namespace soundry::ai
