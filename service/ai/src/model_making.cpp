// Personal model making and the recorder of the enhancement engine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "pcm16.h"
#include "soundry/ai/ai_log.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/ai/file_path.h"
#include "soundry/ai/high_pass.h"
#include "soundry/ai/wave_dump.h"
#include "soundry/dsp/param_block.h"
#include "windows.h"

namespace soundry::ai {
namespace {

namespace fs = std::filesystem;

// The longest recording a making reads; a longer one is refused before anything is allocated.
constexpr std::uint32_t kMakingMaxSeconds = 60;
constexpr std::uint32_t kMakingSamplesPerMs = 48;  // the making's queue holds one model step
constexpr DWORD kMakingPauseWaitMs = 10;
constexpr DWORD kMakingFeedWaitMs = 1;
// FeedEncoder cuts this suffix off again to find the output's name, so MakeAIModel must append the
// same one.
constexpr const char* kMakingTempSuffix = ".part";

// The speech check's thresholds on the smoothed slopes.
constexpr double kSlopeSmoothing = 0.995;
// A slope here is the mean absolute step from one sample to the next; with smoothing of 0.995 it
// follows about the last 200 samples, some 4 ms at 48 kHz.
constexpr double kSpeechSlope = 0.0003;
constexpr double kQuietSlope = 0.0001;
constexpr double kLevelMin = 0.001;
constexpr double kNoiseToSpeech = 1.8;
constexpr double kActiveRateMin = 0.3;

std::int16_t making_code(std::uint32_t engine_result) {
    return static_cast<std::int16_t>(engine_result);
}

// Removes a regular file; a folder or nothing there is left alone.
void remove_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
}

}  // namespace

// What the speaker-encoder thread shares with the making; it lives until both are done.
struct CAISpeechEnhance_A::SpeakerJob {
    // Loaded by FeedEncoder, given its embedding by the thread, and saved by FeedEncoder once the
    // thread has ended.
    std::shared_ptr<SEModel> se_model;
    std::shared_ptr<FifoInput> queue;
    fs::path enc_model_file;
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
};

// Loads the encoder, lets it draw 16 kHz samples from the queue, and puts the resulting embedding
// into the new model. An exception must not leave a thread procedure, so a failure becomes a flag
// that FeedEncoder reads.
DWORD WINAPI CAISpeechEnhance_A::set_spkenc(LPVOID param) {
    auto& job = *static_cast<SpeakerJob*>(param);
    AiLogInfo2("set_spkenc:\n");
    try {
        SpkEncModel encoder;
        encoder.load(job.enc_model_file.string(), false);
        std::shared_ptr<Input<short>> source = job.queue;
        const E2EResult result = encoder.encode(source);
        job.se_model->setSpeakerEmbedding(result.get<DRMatrix<float>>("embed"));
        AiLogInfo2("set_spkenc: return\n");
    } catch (const std::exception& e) {
        // Carried back to the making, which fails with ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL.
        AiLogError("set_spkenc: %s\n", e.what());
        job.failed = true;
    }
    // Set on success and failure alike, or the feeder would keep retrying a full queue that has no
    // reader.
    job.ended = true;
    return 0;
}

// Checks the arguments, then lets MakeModelChecked do the work on a temporary file and cleans up
// by its result. lock_ is held for the whole making, so methods that need it wait until the end;
// pausing, resuming and quitting therefore go without it.
std::int16_t CAISpeechEnhance_A::MakeAIModel(const char* base_model_file,
                                             const char* enc_model_file, const char* wave_file,
                                             const char* out_model_file, int preprocess_on) {
    // Busy before the lock: a block that comes meanwhile is answered at once.
    busy_state_ = 2;
    std::lock_guard guard(lock_);
    busy_state_ = 2;  // again: a model change that held the lock cleared it on its way out
    // Clears the busy state on every return. It is declared after the lock guard, so it runs first
    // and the state is 0 before another caller can get the lock.
    struct NotBusy {
        std::atomic<std::uint32_t>& busy;
        ~NotBusy() { busy = 0; }
    } not_busy{busy_state_};
    if (!open_flg_) {
        AiLogError("MakeAIModel: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!base_model_file || !enc_model_file || !wave_file || !out_model_file) {
        AiLogError(
            "MakeAIModel: base_model_file=%p, enc_model_file=%p, wave_file=%p, out_model_file=%p, "
            "return "
            "ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n",
            static_cast<const void*>(base_model_file), static_cast<const void*>(enc_model_file),
            static_cast<const void*>(wave_file), static_cast<const void*>(out_model_file));
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    if (preprocess_on != 0 && preprocess_on != 1) {
        AiLogError("MakeAIModel: preprocess_on=%d, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n",
                   preprocess_on);
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    AiLogInfo0(
        "MakeAIModel: base_model_file=%s, enc_model_file=%s, wave_file=%s, out_model_file=%s\n",
        base_model_file, enc_model_file, wave_file, out_model_file);
    // An output of model.bin gives model.bin.part. A path with no host form gives an empty name,
    // which MakeModelChecked refuses as a file open error.
    const auto out_host = host_path_of(out_model_file);
    const std::string temp = out_host ? out_host->string() + kMakingTempSuffix : std::string();
    const std::int16_t result = MakeModelChecked(base_model_file, enc_model_file, wave_file,
                                                 out_model_file, temp.c_str(), preprocess_on);
    if (!temp.empty()) {
        remove_file(temp);
        // A failed or quit making leaves no personal model behind.
        if (result != 0) remove_file(*out_host);
    }
    AiLogInfo2("MakeAIModel: return (%d)\n", result);
    return result;
}

// Works in stages, cheapest checks first: files, WAV header, sizes, then reading, optional
// processing, mixing to mono and the speech check; only a recording that passes goes to
// FeedEncoder. The caller holds lock_ and has ruled out null pointers.
std::int16_t CAISpeechEnhance_A::MakeModelChecked(const char* base_model_file,
                                                  const char* enc_model_file, const char* wave_file,
                                                  const char* out_model_file, const char* temp_file,
                                                  int preprocess_on) {
    last_speech_check_ = SpeechCheck{};
    // The model is written beside the output first: this shows the folder writable without
    // touching a personal model that is there.
    {
        std::FILE* probe = *temp_file ? std::fopen(temp_file, "wb") : nullptr;
        if (!probe) {
            AiLogError(
                "MakeAIModel: file open error, out_model_file=%s, return "
                "ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n",
                out_model_file);
            return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
        }
        std::fclose(probe);
    }
    // Opened only to find a missing file now, before the long work; the thread loads the encoder
    // much later. A bad base model shows only in FeedEncoder, as an invalid model.
    if (std::FILE* enc = open_windows_file(enc_model_file, "rb")) {
        std::fclose(enc);
    } else {
        AiLogError(
            "MakeAIModel: file open error, enc_model_file=%s, return "
            "ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n",
            enc_model_file);
        return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
    }

    struct FileCloser {
        std::FILE* file;
        ~FileCloser() {
            if (file) std::fclose(file);
        }
    } wav{open_windows_file(wave_file, "rb")};
    if (!wav.file) {
        AiLogError(
            "MakeAIModel: file open error, wave_file=%s, return "
            "ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n",
            wave_file);
        return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
    }
    std::uint16_t format_tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0, data_offset = 0, data_size = 0;
    // A data offset of 0 cannot be real, since a header precedes the samples, so it counts as
    // unreadable too.
    if (wavRead(wav.file, &format_tag, &channels, &bits, &rate, &data_offset, &data_size) != 0 ||
        data_offset == 0) {
        AiLogError("MakeAIModel: wavRead error, %s, return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT\n",
                   wave_file);
        return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT;
    }
    const auto own_rate = static_cast<std::uint32_t>(sampling_rate_);
    // Format tag 1 is plain PCM. The rate must match the engine's own because nothing here
    // resamples before the models run.
    if (format_tag != 1 || bits != 16 || rate != own_rate) {
        AiLogError(
            "MakeAIModel: wav format error, format=%d, bits=%d, rate=%u, return "
            "ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT\n",
            format_tag, bits, rate);
        return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT;
    }
    // The header comes from a file a driver client names: it is checked before it sizes anything.
    long file_size = -1;
    // Stays negative when seeking or telling fails, and the test below then refuses the file.
    if (std::fseek(wav.file, 0, SEEK_END) == 0) file_size = std::ftell(wav.file);
    // Two bytes a sample, so a stereo frame has 4. At 48 kHz the limit is 60 * 48000 = 2,880,000
    // frames, or 11,520,000 bytes in stereo.
    const std::uint64_t frame_bytes = std::uint64_t{channels} * 2;
    // No channel at all would size nothing and divide by zero below.
    if (channels < 1 || file_size < 0 ||
        std::uint64_t{data_offset} + data_size > static_cast<std::uint64_t>(file_size) ||
        data_size / frame_bytes > std::uint64_t{kMakingMaxSeconds} * own_rate) {
        AiLogError(
            "MakeAIModel: wav format error, ch=%d, data_offset=%u, data_size=%u, file_size=%ld, "
            "return "
            "ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT\n",
            channels, data_offset, data_size, file_size);
        return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT;
    }
    if (preprocess_on == 1) {
        std::uint16_t bf_channels = 0;
        // The model takes interleaved blocks of its own channel count, so the recording must have
        // the same one. An engine code other than 0 is passed on as the result.
        if (const auto r = bf_model_.GetChannel(&bf_channels)) {
            AiLogError("MakeAIModel: bf.GetChannel error, return (%d)\n",
                       static_cast<int>(making_code(r)));
            return making_code(r);
        }
        if (bf_channels != channels) {
            AiLogError(
                "MakeAIModel: wav format error, ch=%d, return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT\n",
                channels);
            return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT;
        }
    }
    // From here on no old personal model exists under the output path.
    if (const auto out_host = host_path_of(out_model_file)) remove_file(*out_host);

    // Bytes that do not fill a frame are dropped: 10 bytes in stereo make 2 frames and 4 samples.
    const std::size_t frames = data_size / frame_bytes;
    const std::size_t count = frames * channels;
    std::vector<short> wav_dat;
    std::vector<float> f_wav_dat, p_dat, q_dat;
    try {
        wav_dat.resize(count);
        f_wav_dat.resize(count);
        p_dat.resize(frames);
        q_dat.resize(frames);
    } catch (const std::bad_alloc&) {
        // The three buffers as far as they were had (null for one not allocated).
        const auto held = [](const auto& buffer) {
            return buffer.empty() ? nullptr : static_cast<const void*>(buffer.data());
        };
        AiLogError(
            "MakeAIModel: memory allocation error, wav_dat=%p, f_wav_dat=%p, f_wav_dat_16k=%p, "
            "return "
            "ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n",
            held(wav_dat), held(f_wav_dat), held(p_dat));
        return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
    }
    if (std::fseek(wav.file, static_cast<long>(data_offset), SEEK_SET) != 0 ||
        std::fread(wav_dat.data(), sizeof(short), count, wav.file) != count) {
        AiLogError("MakeAIModel: file read, return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT\n");
        return ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT;
    }
    std::fclose(wav.file);
    // Null keeps FileCloser from closing the file a second time on return.
    wav.file = nullptr;
    for (std::size_t i = 0; i < count; ++i)
        f_wav_dat[i] = static_cast<float>(wav_dat[i]) / 32768.0f;

    std::uint16_t block = 0;
    if (const auto r = bf_model_.GetDataLength(&block)) {
        AiLogError("MakeAIModel: bf.GetDataLength error, return (%d)\n",
                   static_cast<int>(making_code(r)));
        return making_code(r);
    }
    // With blocks of 0 the loops below would never advance, and the rounding of q_dat would divide
    // by zero.
    if (block == 0) return ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH;
    AiLogInfo2("MakeAIModel: leng_ite=%d\n", block);

    if (preprocess_on == 1) {
        // `at` counts floats over all channels, not frames. With blocks of 480, 2 channels and
        // 1000 frames the step is 960: two blocks are processed, and the last 40 frames keep their
        // samples as read.
        const std::size_t step = std::size_t{block} * channels;
        for (std::size_t at = 0; frames - at / channels >= block; at += step)
            if (const auto r = bf_model_.Execute(f_wav_dat.data() + at)) return making_code(r);
    }
    // The mono signal over the start of the float recording.
    float* mono = f_wav_dat.data();
    if (channels > 1) {
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += f_wav_dat[i * channels + c];
            mono[i] = sum / static_cast<float>(channels);
        }
    }
    // The noise-cancelled copy lags the filtered one by the engine's framing and look-ahead. Lined
    // up, it runs over that many samples more (zeros after the recording, up to a whole block) and
    // is read from that far in, so each slope below faces the slope of the same sound; unaligned,
    // both are read at the same index and every onset counts as noise for the length of the lag.
    std::size_t lag = 0;
    if (speech_check_aligned_) {
        std::uint16_t key = 0, noise = 0;
        if (const auto r = nr_model_.GetKeyReductionActive(&key)) return making_code(r);
        if (const auto r = nr_model_.GetNoiseReductionActive(&noise)) return making_code(r);
        lag = static_cast<std::size_t>(
            dsp::knc_lag(dsp::builtin_block(), block, key == 1, noise == 1));
        try {
            // Rounded up to whole blocks: 1000 frames, a lag of 300 and blocks of 480 give 1440
            // samples, so q below can be read for all frames and the last part is processed too.
            q_dat.resize((frames + lag + block - 1) / block * block, 0.0f);
        } catch (const std::bad_alloc&) {
            AiLogError(
                "MakeAIModel: memory allocation error, wav_dat=%p, f_wav_dat=%p, f_wav_dat_16k=%p, "
                "return "
                "ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n",
                static_cast<const void*>(wav_dat.data()),
                static_cast<const void*>(f_wav_dat.data()), static_cast<const void*>(p_dat.data()));
            return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
        }
    }
    // Only the copies are filtered; mono stays as it is for the encoder.
    std::copy(mono, mono + frames, p_dat.begin());
    std::copy(mono, mono + frames, q_dat.begin());
    // Each pass starts from a cleared filter, so the check does not depend on what ran before.
    std::fill(std::begin(pre_filter_state_), std::end(pre_filter_state_), 0.0f);
    HighPassB(frames, p_dat.data(), pre_filter_state_);
    std::fill(std::begin(pre_filter_state_), std::end(pre_filter_state_), 0.0f);
    HighPassB(q_dat.size(), q_dat.data(), pre_filter_state_);
    for (std::size_t at = 0; q_dat.size() - at >= block; at += block)
        if (const auto r = nr_model_.Execute(q_dat.data() + at)) return making_code(r);
    const float* q = q_dat.data() + lag;

    // The speech check: frames whose noise-cancelled slope keeps up with the filtered one are
    // speech.
    double level_sum = 0.0, speech_sum = 0.0, noise_sum = 0.0, peak = 0.0;
    std::size_t speech_count = 0, noise_count = 0;
    // a is the smoothed slope of the noise-cancelled signal and b that of the filtered one; both
    // start at 0 and need some samples to rise.
    float a = 0.0f, b = 0.0f;
    // Written as i + 1 < frames so that 0 frames does not wrap around; with fewer than two frames
    // nothing is counted and the level check refuses the recording.
    for (std::size_t i = 0; i + 1 < frames; ++i) {
        a = static_cast<float>(kSlopeSmoothing * a +
                               (1.0 - kSlopeSmoothing) * std::fabs(double{q[i + 1]} - q[i]));
        b = static_cast<float>(kSlopeSmoothing * b +
                               (1.0 - kSlopeSmoothing) *
                                   std::fabs(double{p_dat[i + 1]} - p_dat[i]));
        // With b at 0.006, a at 0.004 is speech, as it exceeds 0.003; a at 0.001 is noise, as it
        // is below 0.0015; a at 0.002 falls between and counts as neither.
        if (a > kSpeechSlope && a > 0.5 * b) {
            level_sum += b;
            speech_sum += std::fabs(p_dat[i + 1]);
            peak = std::max(peak, double{b});
            ++speech_count;
        } else if (0.25 * b > a || a < kQuietSlope) {
            noise_sum += std::fabs(p_dat[i + 1]);
            ++noise_count;
        }
    }
    const double level = speech_count > 0 ? level_sum / static_cast<double>(speech_count) : 0.0;
    const double speech_amplitude =
        speech_count > 0 ? speech_sum / static_cast<double>(speech_count) : 0.0;
    const double noise_amplitude =
        noise_count > 0 ? noise_sum / static_cast<double>(noise_count) : 0.0;
    // Divided by all frames, including those counted as neither, so unclear passages lower the
    // rate.
    const double active_rate =
        frames > 0 ? static_cast<double>(speech_count) / static_cast<double>(frames) : 0.0;
    AiLogInfo2("MakeAIModel: level=%f, peak=%f, speech=%f, noise=%f, active_rate=%f\n", level, peak,
               speech_amplitude, noise_amplitude, active_rate);
    // Stored before the two tests, so the figures of a refused recording are kept as well.
    last_speech_check_ =
        SpeechCheck{true, level, peak, speech_amplitude, noise_amplitude, active_rate, lag};
    if (level < kLevelMin) {
        AiLogError("MakeAIModel: level error, return ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL\n");
        return ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL;
    }
    // Speech of 0.05 with noise of 0.03 is refused, since 0.03 * 1.8 = 0.054. A 10-second
    // recording also needs at least 3 seconds of speech.
    if (noise_amplitude * kNoiseToSpeech > speech_amplitude || active_rate < kActiveRateMin) {
        AiLogError("MakeAIModel: SNR error, return ERROR_AI_SPEECH_ENHANCE_LOW_SNR\n");
        return ERROR_AI_SPEECH_ENHANCE_LOW_SNR;
    }
    return FeedEncoder(base_model_file, enc_model_file, mono, frames, block, temp_file);
}

// Feeds the mono recording block by block into a queue that set_spkenc reads on a thread of its
// own, waits for that thread, then writes the finished model to temp_file and renames it.
// make_model_running_ is 1 while feeding, 2 while storing and 0 when idle; pause, resume and quit
// are accepted at 1 only.
std::int16_t CAISpeechEnhance_A::FeedEncoder(const char* base_model_file,
                                             const char* enc_model_file, const float* mono,
                                             std::size_t frames, std::uint16_t block,
                                             const char* temp_file) {
    const auto state_line = [this](const char* what) {
        AiLogInfo2("MakeAIModel: %s, make_model_running=%d, quit=%d, pause=%d\n", what,
                   make_model_running_.load(), make_model_quit_.load() ? 1 : 0,
                   make_model_pause_.load() ? 1 : 0);
    };
    make_model_running_ = 1;
    state_line("Running");
    // Puts all three flags back, so a pause or quit aimed at this making does not act on the next
    // one. It is called only before the thread starts or after it has ended, because the thread
    // uses job.
    const auto model_error = [this]() {
        make_model_running_ = 0;
        make_model_quit_ = false;
        make_model_pause_ = false;
        AiLogError("MakeAIModel: return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL;
    };

    SpeakerJob job;
    try {
        // The frame shift is in milliseconds and loses its fraction. A shift of 10 with a chunk
        // size of 16 gives a queue of 160 * 48 = 7680 samples, 160 ms at 48 kHz.
        const int frame_shift = static_cast<int>(se_model_->get<float>("frame-shift"));
        const int chunk_size = se_model_->get<int>("chunk-size");
        AiLogInfo2("MakeAIModel: frame_shift_ms=%d, chunk_size=%d\n", frame_shift, chunk_size);
        job.queue = std::make_shared<FifoInput>();
        // The last argument of 0 leaves out the chunk padding at the end of the stream.
        if (frame_shift <= 0 || chunk_size <= 0 ||
            !job.queue->BuffInit(
                static_cast<std::uint32_t>(chunk_size * frame_shift) * kMakingSamplesPerMs,
                static_cast<std::uint32_t>(sampling_rate_), 0))
            return model_error();
        startSpeechModels();
        const auto base = host_path_of(base_model_file);
        const auto enc = host_path_of(enc_model_file);
        if (!base || !enc) return model_error();
        // A second model object, loaded from the base file: the embedding goes into this one and
        // se_model_ is left alone.
        job.se_model = std::make_shared<SEModel>();
        job.se_model->load(base->string(), false);
        job.enc_model_file = *enc;
    } catch (const std::exception& e) {
        AiLogError("MakeAIModel: %s\n", e.what());
        return model_error();
    }
    job.queue->BuffClear();
    AiLogInfo2("MakeAIModel: leng=%zu, leng_ite=%d\n", frames, block);
    // job lives on this stack, so from here on the function may not return before the thread has
    // ended.
    HANDLE thread = CreateThread(nullptr, 0, &CAISpeechEnhance_A::set_spkenc, &job, 0, nullptr);
    if (!thread) return model_error();

    std::size_t at = 0;
    while (frames - at >= block) {
        while (make_model_pause_) Sleep(kMakingPauseWaitMs);
        // PushData returns 0 when the queue is full, which leaves `at` in place, and the same
        // block is tried again after the wait.
        at += job.queue->PushData(mono + at, block);
        if (make_model_quit_) {
            state_line("FifoInput quit");
            break;
        }
        if (job.ended) break;  // the encoder gave up: nothing reads the queue any more
        Sleep(kMakingFeedWaitMs);
    }
    AiLogInfo2("MakeAIModel: FifoInput end, remain=%zu\n", frames - at);
    state_line("FifoInput end");
    // data() stops reading the ring once End is called, so this wait gives the encoder time to
    // take the last blocks.
    Sleep(kMakingPauseWaitMs);
    job.queue->End();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    while (make_model_pause_) Sleep(kMakingPauseWaitMs);
    if (job.failed) return model_error();

    // From 2 on, a new pause or quit is answered as not running; a quit that came earlier still
    // counts.
    make_model_running_ = 2;
    state_line("Encode end");
    std::int16_t result = 0;
    if (!make_model_quit_) {
        state_line("File output");
        // Written to memory first, so an exception from save leaves no half-written file.
        std::ostringstream model;
        try {
            job.se_model->save(model);
        } catch (const std::exception& e) {
            AiLogError("MakeAIModel: %s\n", e.what());
            return model_error();
        }
        const std::string bytes = model.str();
        std::FILE* out = std::fopen(temp_file, "wb");
        bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // Closing writes out buffered bytes, so an error here means that the file is not whole.
        if (out && std::fclose(out) != 0) written = false;
        std::error_code ec;
        // The temporary file takes the output's place only once it is whole.
        const std::string temp(temp_file);
        // model.bin.part becomes model.bin. ec takes a rename failure, which would otherwise
        // throw.
        if (written)
            fs::rename(temp, temp.substr(0, temp.size() - std::strlen(kMakingTempSuffix)), ec);
        if (!written || ec) {
            AiLogError(
                "MakeAIModel: file write error, return ERROR_AI_SPEECH_ENHANCE_FILE_WRITE\n");
            result = ERROR_AI_SPEECH_ENHANCE_FILE_WRITE;
        }
    }
    make_model_running_ = 0;
    state_line("Idle");
    // Reads and clears the flag in one step, so the quit is not carried into the next making; it
    // takes precedence over a write result.
    if (make_model_quit_.exchange(false)) return WARNING_AI_SPEECH_ENHANCE_MAKEMODEL_QUIT;
    return result;
}

// ---- pause, resume, quit: no lock ---------------------------------------------------------

#define SOUNDRY_AI_MAKING_CHECK(name)                                                          \
    if (!open_flg_) {                                                                          \
        AiLogError(name ": return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");                         \
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;                                                \
    }                                                                                          \
    if (make_model_running_ != 1 || make_model_quit_) {                                        \
        AiLogError(                                                                            \
            name                                                                               \
            ": MakeAIModel is not running, make_model_running=%d, make_model_quit=%d, return " \
            "ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING\n",                                 \
            make_model_running_.load(), make_model_quit_.load() ? 1 : 0);                      \
        return ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING;                                  \
    }

// Sets a flag that the feeding loop polls before the next block; samples already queued still go
// to the encoder. Taking lock_ here would block until the making is over.
std::int16_t CAISpeechEnhance_A::PauseMakeAIModel() {
    SOUNDRY_AI_MAKING_CHECK("PauseMakeAIModel")
    make_model_pause_ = true;
    AiLogInfo2("PauseMakeAIModel: make_model_pause=%d, return (%d)\n", 1, 0);
    return 0;
}

std::int16_t CAISpeechEnhance_A::ResumeMakeAIModel() {
    SOUNDRY_AI_MAKING_CHECK("ResumeMakeAIModel")
    if (!make_model_pause_.exchange(false)) {
        AiLogError(
            "ResumeMakeAIModel: make_model_pause=%d, return "
            "ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_PAUSE\n",
            0);
        return ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_PAUSE;
    }
    AiLogInfo2("ResumeMakeAIModel: make_model_pause=%d, return (%d)\n", 0, 0);
    return 0;
}

// Clears the pause first, or a paused feeder would stay in its wait and not see the quit. The
// feeder notices the quit after its next push; while it is pending, a second call is refused as
// not running.
std::int16_t CAISpeechEnhance_A::QuitMakeAIModel() {
    SOUNDRY_AI_MAKING_CHECK("QuitMakeAIModel")
    make_model_pause_ = false;
    make_model_quit_ = true;
    AiLogInfo2("QuitMakeAIModel: make_model_quit=%d, make_model_pause=%d, return (%d)\n", 1, 0, 0);
    return 0;
}

#undef SOUNDRY_AI_MAKING_CHECK

// ---- the recorder -----------------------------------------------------------------------------

std::int16_t CAISpeechEnhance_A::OpenRecFile(const char* filename) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("OpenRecFile: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!filename) {
        AiLogError("OpenRecFile: filename=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    if (wav_rec_) {
        AiLogError(
            "OpenRecFile: rec file already open, %s, return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n",
            filename);
        return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
    }
    std::FILE* file = open_windows_file(filename, "wb");
    if (!file) {
        AiLogError("OpenRecFile: file open error, %s, return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN\n",
                   filename);
        return ERROR_AI_SPEECH_ENHANCE_FILE_OPEN;
    }
    std::uint16_t channels = 0;
    if (const auto r = bf_.GetChannel(&channels)) {
        std::fclose(file);
        return making_code(r);
    }
    try {
        wav_rec_buff_.assign(std::size_t{data_length_} * channels, 0);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
    }
    // Keeps the first 44 bytes free; the sizes are known only when CloseRecFile writes the real
    // header there.
    const unsigned char room[44] = {};
    if (std::fwrite(room, 1, sizeof room, file) != sizeof room) {
        std::vector<short>().swap(wav_rec_buff_);
        std::fclose(file);
        AiLogError(
            "OpenRecFile: file write error, wav_rec header, return "
            "ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY\n");
        return ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY;
    }
    // Set last, after all steps that can fail, because a non-null wav_rec_ is what tells Rec and
    // CloseRecFile that a recording is open.
    wav_rec_ = file;
    wav_leng_ = 0;
    AiLogInfo2("OpenRecFile: %s, return (0)\n", filename);
    return 0;
}

// Converts one interleaved block to 16 bits and appends it. The caller must supply data_length_
// samples for each channel.
std::int16_t CAISpeechEnhance_A::Rec(const float* in) {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("Rec: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!in) {
        AiLogError("Rec: in=null, return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG\n");
        return ERROR_AI_SPEECH_ENHANCE_INVARID_ARG;
    }
    if (!wav_rec_) {
        AiLogError("Rec: wav_rec=null, return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    std::uint16_t channels = 0;
    if (const auto r = bf_.GetChannel(&channels)) return making_code(r);
    // The block's size as the recorder was opened for: the buffer is never outgrown.
    const std::size_t count = std::min(std::size_t{data_length_} * channels, wav_rec_buff_.size());
    for (std::size_t i = 0; i < count; ++i) wav_rec_buff_[i] = to_sample(in[i]);
    const std::size_t written = std::fwrite(wav_rec_buff_.data(), sizeof(short), count, wav_rec_);
    // Counts samples over all channels, including those of a partial write, so the header matches
    // what is in the file.
    wav_leng_ += static_cast<std::uint32_t>(written);
    if (written < count) {
        AiLogError(
            "Rec: file write error, wav_rec_buff, return ERROR_AI_SPEECH_ENHANCE_FILE_WRITE\n");
        return ERROR_AI_SPEECH_ENHANCE_FILE_WRITE;
    }
    return 0;
}

// Completes the recording by writing the header over the reserved bytes, then releases the file
// and buffer so that OpenRecFile can start anew.
std::int16_t CAISpeechEnhance_A::CloseRecFile() {
    std::lock_guard guard(lock_);
    if (!open_flg_) {
        AiLogError("CloseRecFile: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    if (!wav_rec_) {
        AiLogError("CloseRecFile: wav_rec=null, return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n");
        return ERROR_AI_SPEECH_ENHANCE_NO_INIT;
    }
    std::uint16_t channels = 0;
    bf_.GetChannel(&channels);
    unsigned char header[44];
    // The data size is in bytes: 100 blocks of 480 stereo frames are 96,000 samples, hence 192,000
    // bytes.
    wavHeader(header, channels, static_cast<std::uint32_t>(sampling_rate_), wav_leng_ * 2);
    std::fseek(wav_rec_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, wav_rec_);
    std::vector<short>().swap(wav_rec_buff_);
    std::fclose(wav_rec_);
    wav_rec_ = nullptr;
    AiLogInfo2("CloseRecFile: return (0)\n");
    return 0;
}

}  // namespace soundry::ai
