/*
 * Runs speech model files from the command line: it describes them, enhances audio, computes
 * speaker embeddings, detects voice, or stores an embedding in an enhancement model. `run` checks
 * the command, starts the library and calls one function per subcommand, which reads its
 * arguments, loads its model and then reads mono audio at the rate that model asks for. Audio
 * reaches the models through pull sources: a buffer holding all samples, or, for streaming
 * enhancement, a `BlockingSource` filled by a second thread. Failures travel as exceptions up to
 * `run`, which turns them into messages and exit codes.
 */
#include "speech_model_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/se_model.h"
#include "e2easr_model/spkenc_model.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "e2easr_model/vad_model.h"
#include "model_kinds.h"
#include "soundry/wav.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/testlayers/test_layers.h"

namespace speech_model_run {
namespace {

constexpr const char* kUsage =
    "usage: speech_model_run info MODEL [--save OUT]\n"
    "       speech_model_run se --model M [--offline] [--set KEY=VALUE]... in.wav [out.wav]\n"
    "       speech_model_run spk --model M in.wav\n"
    "       speech_model_run vad --model M in.wav\n"
    "       speech_model_run personalise --se SE --spk SPK voice.wav OUT\n"
    "\n"
    "info     the model's kind, version, stored options and layers; --save writes its binary form\n"
    "se       enhances in.wav, streaming in 10 ms blocks from a second thread unless --offline;\n"
    "         a waveform model writes 16-bit out.wav, a feature model prints one output frame a\n"
    "         line\n"
    "spk      prints the speaker embedding of in.wav on one line\n"
    "vad      prints one line per chunk: INDEX ACTIVE HANGOVER (0 or 1)\n"
    "personalise  writes the enhancement model SE with the embedding of voice.wav as OUT\n"
    "WAV input: mono, 16-bit PCM or 32-bit float, at the model's sample-frequency.\n";

// A wrong command line: `run` prints the usage text after the message and returns 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Audio input that cannot be used: also exit code 2, but without the usage text.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Has to run before a model is loaded, so that the test layers a file may name are known by then.
void startLibrary() {
    initializeModelLibrary();
    vimora::test_layers::regist_builders();
    speech_test_layers::registTestLayers();
}

// A source that waits for samples another thread appends, as the engine's capture buffer does.
class BlockingSource : public Input<short> {
public:
    // Skips `trancate` samples, then appends up to `require` to `out`, which keeps what it already
    // held. It blocks until both amounts are queued or `finish` was called, so a short count
    // occurs only at the end. With 100 unread samples, `require` 80 and `trancate` 20, 20 are
    // dropped, 80 are copied and none remain.
    std::size_t data(std::vector<short>& out, std::size_t require, std::size_t trancate) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested again at each wake-up, so an append that brings too little, or a
        // spurious wake-up, keeps the caller waiting.
        changed_.wait(lock, [&] { return ended_ || queued_.size() - head_ >= require + trancate; });
        // After the end fewer samples than `trancate` may be left; the limit keeps `head_` within
        // the queue, so the unsigned subtractions cannot wrap.
        head_ = std::min(queued_.size(), head_ + trancate);
        const std::size_t count = std::min(require, queued_.size() - head_);
        out.insert(out.end(), queued_.begin() + static_cast<std::ptrdiff_t>(head_),
                   queued_.begin() + static_cast<std::ptrdiff_t>(head_ + count));
        head_ += count;
        return count;
    }
    // Does not wait. An empty queue before `finish` is not the end, so a later `data` call can
    // still return 0 samples after this returned false.
    bool end() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_ && head_ == queued_.size();
    }
    void append(const short* samples, std::size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_.insert(queued_.end(), samples, samples + count);
        }
        // Notified after the lock is released, so the woken reader does not run straight into a
        // held mutex.
        changed_.notify_all();
    }
    // Must follow the last `append`. Without it a reader asking for more than is queued would wait
    // forever.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Samples already read stay in the vector; `head_` marks the next unread one and never exceeds
    // the size. Both, like `ended_`, are used under `mutex_`.
    std::vector<short> queued_;
    std::size_t head_ = 0;
    bool ended_ = false;
};

short toSample(double value) {
    const double rounded = std::nearbyint(value);
    // NaN is the one value unequal to itself. It must be caught before the cast, whose result
    // would be undefined, and becomes silence.
    if (!(rounded == rounded)) return 0;
    // Limits large values and infinities instead of letting them wrap: 32768 becomes 32767.
    if (rounded >= 32767.0) return 32767;
    if (rounded <= -32768.0) return -32768;
    return static_cast<short>(rounded);
}

std::vector<short> readMono(const std::string& path, float rate) {
    soundry::wav::Audio wav;
    std::string error;
    if (!soundry::wav::read(path, wav, error, soundry::wav::NonFinite::zero)) throw InputError(error);
    if (wav.channels != 1)
        throw InputError(path + ": " + std::to_string(wav.channels) + " channels; the models take mono audio");
    // There is no resampling, so the file's rate must equal the model's exactly.
    if (static_cast<float>(wav.rate) != rate)
        throw InputError(path + ": " + std::to_string(wav.rate) + " Hz; sample-frequency is " +
                         std::to_string(rate) + " Hz");
    std::vector<short> samples;
    samples.reserve(wav.samples.size());
    // Maps a full scale of 1.0 to 16-bit units: 0.5 becomes 16384, while 1.0 gives 32768 and is
    // limited to 32767.
    for (const float value : wav.samples) samples.push_back(toSample(static_cast<double>(value) * 32768.0));
    return samples;
}

void writeWav16(const std::string& path, const std::vector<short>& samples, std::uint32_t rate) {
    // A WAV file stores its length in 32 bits, counting 36 header bytes besides the two bytes of
    // each sample.
    if (samples.size() * 2 > 0xffffffffu - 36) throw std::runtime_error(path + ": too long for a WAV file");
    if (!soundry::wav::write(path, soundry::wav::fromPcm16(samples, static_cast<int>(rate)))) throw std::runtime_error("cannot write " + path);
}

// Nine digits let a reader recover the same floats. A count of zero still prints an empty line.
void printValues(std::ostream& out, const float* values, std::size_t count) {
    std::string line;
    char number[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(values[i]));
        if (i != 0) line += ' ';
        line += number;
    }
    out << line << '\n';
}

// KEY=VALUE through the typed set of the variable's type (the model's guards apply).
void setOption(EncoderModel& model, const EncoderModelImpl& impl, const std::string& assignment) {
    // Splits at the first equals sign, so the value may contain others.
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
        throw UsageError("--set " + assignment + ": expected KEY=VALUE");
    const std::string key = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    const std::string type = impl.typeName(key);
    char* end = nullptr;
    // The conversions set `errno` on failure but do not clear it, so an old error would make a
    // good number look bad.
    errno = 0;
    if (type == "int") {
        const long value = std::strtol(text.c_str(), &end, 10);
        // An empty text must be tested by itself, because `strtol` then stops at the terminator
        // and returns 0 like a clean parse. The explicit limits matter where `long` has 64 bits:
        // 2147483648 parses without an error but does not fit an int.
        if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
            throw UsageError("--set " + assignment + ": not a 32-bit integer");
        model.set<int>(key, static_cast<int>(value));
    } else if (type == "float") {
        // The whole text must be a number, and one too large for a float, such as 1e99, is refused
        // through `errno`.
        const float value = std::strtof(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno != 0)
            throw UsageError("--set " + assignment + ": not a number");
        model.set<float>(key, value);
    } else if (type == "bool") {
        if (text != "true" && text != "false")
            throw UsageError("--set " + assignment + ": not true or false");
        model.set<bool>(key, text == "true");
    } else {
        model.set<std::string>(key, text);
    }
}

// Returns fewer than four characters for a short file and none for one that cannot be opened.
// Neither matches a kind, so the error is left to the model's `load`.
std::string magicOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    file.read(magic, sizeof magic);
    return std::string(magic, static_cast<std::size_t>(file.gcount()));
}

// The model of the file's kind; a file of no kind is read as an enhancement model, which reports
// its magic.
std::shared_ptr<EncoderModel> modelForFile(const std::string& path) {
    const auto kind = kindOfMagic(magicOf(path));
    // Kinds are told apart by their file type, as `ModelKind` defines no comparison.
    if (kind && kind->fileType == kSpeakerEncoderKind.fileType) return std::make_shared<SpkEncModel>();
    if (kind && kind->fileType == kVoiceActivityKind.fileType) return std::make_shared<VADModel>();
    return std::make_shared<SEModel>();
}

int info(const std::vector<std::string>& args, std::ostream& out) {
    // `args[0]` is the command itself, so two arguments mean a plain listing and four add --save
    // with its path.
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--save")) throw UsageError("info");
    const auto model = modelForFile(args[1]);
    model->load(args[1], false);
    const EncoderModelImpl& impl = *model->sharedImpl();
    out << "kind " << model->get<std::string>("file-type") << '\n';
    out << "version " << model->get<std::string>("file-version") << '\n';
    for (const auto& [name, value] : impl.getOptions()) out << "option " << name << '=' << value << '\n';
    const auto node = std::dynamic_pointer_cast<VimoraNNNode>(impl.getEncoder());
    for (const auto& layer : node->parameter->layers())
        out << "layer " << layer->get_type() << ' ' << layer->get_name() << '\n';
    if (args.size() == 4) model->save(args[3]);
    return 0;
}

// The options of one subcommand: flags with a value, switches, then positional arguments.
struct Arguments {
    // Keyed by the flag with its dashes, for example "--model". A flag given twice keeps its last
    // value, while `sets` keeps all assignments in order.
    std::map<std::string, std::string> values;
    std::vector<std::string> sets;
    bool offline = false;
    std::vector<std::string> positional;
};

// Flags and positional arguments may be mixed in any order. Each of `valueFlags` is mandatory, so
// callers can read them with `at`. `allowSets` admits --offline as well as --set.
Arguments parse(const std::vector<std::string>& args, const std::vector<std::string>& valueFlags,
                bool allowSets) {
    Arguments parsed;
    for (std::size_t k = 1; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (allowSets && arg == "--offline") {
            parsed.offline = true;
        } else if (allowSets && arg == "--set") {
            // Moves on to the value before testing, so a flag at the very end is reported as
            // lacking one.
            if (++k == args.size()) throw UsageError("--set needs KEY=VALUE");
            parsed.sets.push_back(args[k]);
        } else if (std::find(valueFlags.begin(), valueFlags.end(), arg) != valueFlags.end()) {
            if (++k == args.size()) throw UsageError(arg + " needs a value");
            parsed.values[arg] = args[k];
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            parsed.positional.push_back(arg);
        }
    }
    for (const auto& flag : valueFlags)
        if (parsed.values.count(flag) == 0) throw UsageError(flag + " is required");
    return parsed;
}

// Loads and configures the model, then feeds it the whole recording at once or in blocks from a
// second thread. Both ways collect their results through `take`.
int enhance(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const Arguments parsed = parse(args, {"--model"}, true);
    if (parsed.positional.empty() || parsed.positional.size() > 2) throw UsageError("se");
    SEModel model;
    model.load(parsed.values.at("--model"), false);
    model.set<bool>("offline", parsed.offline);
    for (const auto& assignment : parsed.sets) setOption(model, *model.sharedImpl(), assignment);
    // Read after the assignments, so a sample-frequency given with --set also decides which WAV
    // rate is accepted.
    const float rate = model.get<float>("sample-frequency");
    const std::vector<short> samples = readMono(parsed.positional[0], rate);
    const bool waveform = model.get<std::string>("feature-extractor-type") == "none";

    std::vector<short> enhanced;
    const auto take = [&](const E2EResult& result) {
        // A call may yield no enhanced block; it then adds nothing to the output.
        if (!result.has("enhanced")) return;
        const auto& block = result.get<DRMatrix<float>>("enhanced");
        if (waveform) {
            // The network's samples are already in 16-bit units, so they are only rounded and
            // limited, without the factor 32768 used on input.
            for (std::size_t k = 0; k < block.size(); ++k)
                enhanced.push_back(toSample(static_cast<double>(block.data()[k])));
        } else {
            // Each column is one frame and its values lie next to each other: with 23 rows, the
            // frame at index 2 starts at element 46.
            for (std::size_t j = 0; j < block.cols(); ++j) printValues(out, block.data() + j * block.rows(), block.rows());
        }
    };

    int state = 0;
    if (parsed.offline) {
        auto source = std::make_shared<BufferMemory>();
        source->samples = samples;
        model.startEnhancement(source);
        take(model.enhance(&state));
    } else {
        auto source = std::make_shared<BlockingSource>();
        // 10 ms a block, as the capture stream hands them over.
        const auto block = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 100.0f));
        // At 16000 Hz a block has 160 samples; the last may be shorter. The lower limit of 1
        // matters for rates under 100 Hz, where a block of 0 would keep the loop from advancing.
        // The lambda refers to locals of this function, so the thread must be joined before they
        // go out of scope.
        std::thread feeder([&] {
            for (std::size_t at = 0; at < samples.size(); at += block)
                source->append(samples.data() + at, std::min(block, samples.size() - at));
            source->finish();
        });
        try {
            model.startEnhancement(source);
            while (state != 1) take(model.enhance(&state));
        } catch (...) {
            // Destroying a thread that was not joined ends the program, so the error path joins
            // before passing the exception on. The join cannot hang on the failed reader, because
            // `append` never waits for samples to be taken.
            feeder.join();
            throw;
        }
        feeder.join();
    }
    model.stopEnhancement();
    if (waveform) {
        if (parsed.positional.size() == 2)
            writeWav16(parsed.positional[1], enhanced, static_cast<std::uint32_t>(rate));
        // Goes to `err`, which keeps `out` free for results. Without an out.wav this count is the
        // only trace of a waveform run.
        err << "speech_model_run: " << enhanced.size() << " enhanced samples\n";
    }
    // Flushing first brings out pending write errors, so the exit code below reflects them.
    out.flush();
    return out ? 0 : 1;
}

int speaker(const std::vector<std::string>& args, std::ostream& out) {
    const Arguments parsed = parse(args, {"--model"}, false);
    if (parsed.positional.size() != 1) throw UsageError("spk");
    SpkEncModel model;
    model.load(parsed.values.at("--model"), false);
    auto source = std::make_shared<BufferMemory>();
    // The model is loaded before the audio is read because it supplies the rate to check against.
    source->samples = readMono(parsed.positional[0], model.get<float>("sample-frequency"));
    // Plain `auto` makes a copy, so the matrix does not depend on the lifetime of the result it
    // was taken from.
    const auto embed = model.encode(source).get<DRMatrix<float>>("embed");
    printValues(out, embed.data(), embed.size());
    return out ? 0 : 1;
}

int voiceActivity(const std::vector<std::string>& args, std::ostream& out) {
    const Arguments parsed = parse(args, {"--model"}, false);
    if (parsed.positional.size() != 1) throw UsageError("vad");
    VADModel model;
    model.load(parsed.values.at("--model"), false);
    auto source = std::make_shared<BufferMemory>();
    source->samples = readMono(parsed.positional[0], model.get<float>("sample-frequency"));
    model.startDetection(source);
    int state = 0;
    // `detect` reports through `state`, and 1 ends the loop. `index` advances only on printed
    // lines, so a skipped result leaves no gap, and `continue` still reaches the test of `state`.
    for (int index = 0; state != 1;) {
        const E2EResult decision = model.detect(&state);
        // The call after the last chunk finds no frame and decides nothing.
        if (decision.get<DRMatrix<float>>("prob").cols() == 0) continue;
        out << index++ << ' ' << (decision.get<bool>("active") ? 1 : 0) << ' '
            << (decision.get<bool>("hangover") ? 1 : 0) << '\n';
    }
    model.stopDetection();
    return out ? 0 : 1;
}

// Computes the embedding with the speaker model, puts it into the enhancement model and saves that
// one under the new path. The positional arguments are the voice recording, then OUT.
int personalise(const std::vector<std::string>& args) {
    const Arguments parsed = parse(args, {"--se", "--spk"}, false);
    if (parsed.positional.size() != 2) throw UsageError("personalise");
    SpkEncModel encoder;
    encoder.load(parsed.values.at("--spk"), false);
    auto source = std::make_shared<BufferMemory>();
    // The recording has to match the rate of the speaker encoder; that of the enhancement model
    // plays no part here.
    source->samples = readMono(parsed.positional[0], encoder.get<float>("sample-frequency"));
    const DRMatrix<float> embed = encoder.encode(source).get<DRMatrix<float>>("embed");
    SEModel model;
    model.load(parsed.values.at("--se"), false);
    model.setSpeakerEmbedding(embed);
    // The last step, so an error in reading, encoding or setting the embedding leaves OUT
    // unwritten.
    model.save(parsed.positional[1]);
    return 0;
}

}  // namespace

// Returns the exit code: 0 for success, 2 for a wrong command line or unusable audio, 1 for other
// failures. Standard exceptions do not leave this function.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string command = args.empty() ? "" : args.front();
    try {
        if (command == "--help" || command == "-h") {
            out << kUsage;
            return 0;
        }
        // Checked before the library starts, so a mistyped command gets its answer without that
        // work. The final return below relies on this list: a new command must be added here and
        // be given its own branch.
        if (command != "info" && command != "se" && command != "spk" && command != "vad" &&
            command != "personalise")
            throw UsageError(command.empty() ? "no command" : "unknown command " + command);
        startLibrary();
        if (command == "info") return info(args, out);
        if (command == "se") return enhance(args, out, err);
        if (command == "spk") return speaker(args, out);
        if (command == "vad") return voiceActivity(args, out);
        return personalise(args);
    } catch (const UsageError& e) {
        err << "speech_model_run: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const InputError& e) {
        err << "speech_model_run: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        // The general handler must stay last. Usage and input errors also derive from
        // `std::exception`, and placed first it would catch them and return 1 instead of 2.
        err << "speech_model_run: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace speech_model_run
