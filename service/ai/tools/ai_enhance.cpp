// ai_enhance: runs a WAV file through the AI front end, or writes the built-in model files.
//
//   ai_enhance run --model FILE [--strength S] [--off] [--realtime] [--bf] [--kc] [--nr]
//                  in.wav out.wav
//   ai_enhance install-models [DIR]
//   ai_enhance make-model --base FILE --encoder FILE --voice rec.wav --out FILE [--model SE]
//                         [--preprocess] [--unaligned]
//
// run: 16-bit or float WAV files of 1 to 4 channels at 44100 or 48000 Hz (anything else:
// exit 2) go through the front end in 10 ms blocks with the beamforming engine's block of
// bf_knc.par; its stages stay off unless --bf, --kc or --nr switch them on. Between blocks
// it waits for the model thread to take its input, so no block is lost; --realtime paces
// the blocks at 10 ms instead and counts the overflow and underrun warnings. The output is
// the input's length plus the front end's latency (printed), in the input's format. FILE is
// a host path; a bare name that does not exist here is looked up in the driver folder.
//
// make-model: opens a front end as the capture side does (the beamforming block of bf_knc.par,
// the --model enhancement model, by default --base; the recording's rate, 2 channels, 10 ms
// blocks), makes the personal model from the recording into --out and prints the figures of its
// speech check and the result code with its name; exit 0 only for 0. --unaligned compares the
// noise-cancelled copy in the speech check at the same index instead of lined up by its lag.
//
// install-models: writes the nine built-in model files, containers of the speech models, into
// DIR (a host folder; by default the machine's driver folder
// "C:\Windows\System32\MarlowSyDriver\"): the enhancement models halve the input at strength 1 (the
// input as it is at 0), the target-speaker models add the speaker layer, the speaker encoders
// follow the voice's spectrum (see soundry/ai/builtin_models.h). Prints each file's path.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "soundry/ai/ai_speech_enhance.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/ai/builtin_models.h"
#include "soundry/ai/wave_dump.h"
#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "soundry/wav.h"
#include "win32/file.h"
#include "win32/unicode.h"
#include "windows.h"

namespace {

using namespace soundry;
namespace fs = std::filesystem;

constexpr const char* kDriverFolder = ai::kBuiltInModelFolder;
constexpr float kReserveMs = 20.0f;  // the capture side's extra queue time

int usage() {
    std::fprintf(stderr,
                 "usage: ai_enhance run --model FILE [--strength S] [--off] [--realtime] [--bf] "
                 "[--kc] [--nr] "
                 "in.wav out.wav\n"
                 "       ai_enhance install-models [DIR]\n"
                 "       ai_enhance make-model --base FILE --encoder FILE --voice rec.wav --out "
                 "FILE [--model SE] "
                 "[--preprocess] [--unaligned]\n");
    return 2;
}

using soundry::wav::Audio;
using soundry::wav::Encoding;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<Audio> read_wav(const fs::path& path, std::string& error) {
    Audio w;
    if (!soundry::wav::read(path.string(), w, error)) return std::nullopt;
    if (w.encoding != Encoding::pcm16 && w.encoding != Encoding::float32) {
        error = path.string() + ": only 16-bit and float samples are supported";
        return std::nullopt;
    }
    if (w.channels < 1 || w.channels > 4 || (w.rate != 48000 && w.rate != 44100)) {
        error = path.string() + ": 1 to 4 channels at 44100 or 48000 Hz are supported";
        return std::nullopt;
    }
    return w;
}

std::string windows_path(const fs::path& host) {
    return win32::utf16_to_utf8(win32::to_windows_path(fs::absolute(host)));
}

// The model file: as given, or a bare name in the driver folder.
std::optional<fs::path> find_model(const std::string& given) {
    const fs::path p(given);
    if (fs::exists(p)) return p;
    if (p.has_parent_path()) return std::nullopt;
    const auto in_driver =
        win32::to_host_path(win32::utf8_to_utf16(std::string(kDriverFolder) + given));
    if (in_driver && fs::exists(*in_driver)) return *in_driver;
    return std::nullopt;
}

// The beamforming block the front end is opened with, or null (with the reason on stderr).
std::unique_ptr<dsp::BfKncBlock> beamforming_block() {
    auto block = std::make_unique<dsp::BfKncBlock>();
    if (dsp::build_block(*block, SOUNDRY_DSP_DATA_DIR "/bf_knc.par") != 0 ||
        !dsp::validate_block(*block)) {
        std::fprintf(stderr, "ai_enhance: the beamforming block of bf_knc.par is not usable\n");
        return nullptr;
    }
    return block;
}

int install_models_command(int argc, char** argv) {
    if (argc > 3) return usage();
    fs::path dir;
    if (argc == 3) {
        dir = argv[2];
    } else {
        const auto host = win32::to_host_path(win32::utf8_to_utf16(kDriverFolder));
        if (!host) return 1;
        dir = *host;
    }
    try {
        for (const auto& file : ai::WriteBuiltInModels(dir)) std::printf("%s\n", file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ai_enhance: %s\n", e.what());
        return 1;
    }
    return 0;
}

struct RunOptions {
    std::string model;
    std::optional<float> strength;
    bool off = false, realtime = false, bf = false, kc = false, nr = false;
    std::string in, out;
};

int run_command(const RunOptions& o) {
    std::string error;
    auto wav = read_wav(o.in, error);
    if (!wav) {
        std::fprintf(stderr, "ai_enhance: %s\n", error.c_str());
        return 2;
    }
    const auto model = find_model(o.model);
    if (!model) {
        std::fprintf(stderr, "ai_enhance: no model file %s\n", o.model.c_str());
        return 2;
    }
    const auto block = beamforming_block();
    if (!block) return 1;

    ai::CAISpeechEnhance front_end;
    const auto L = static_cast<std::uint16_t>(wav->rate / 100);
    const std::uint16_t channels = wav->channels;
    const std::string model_path = windows_path(*model);
    std::int16_t r =
        front_end.Open(reinterpret_cast<const std::uint16_t*>(block.get()), model_path.c_str(),
                       static_cast<float>(wav->rate), channels, L, kReserveMs, kReserveMs);
    if (r == 0) r = front_end.SetBeamFormingActive(o.bf);
    if (r == 0) r = front_end.SetKeyReductionActive(o.kc);
    if (r == 0) r = front_end.SetNoiseReductionActive(o.nr);
    if (r == 0) r = front_end.SetAISpeechEnhanceActive(o.off ? 0 : 1);
    if (r == 0 && o.strength) r = front_end.SetAISpeechEnhanceStrength(*o.strength);
    if (r == 0) r = front_end.Run();
    if (r != 0) {
        const char* name = ai::AiResultName(r);
        std::fprintf(stderr, "ai_enhance: the front end refused to start: %d (%s)\n", r,
                     name ? name : "?");
        return 1;
    }

    // Latency: the beamforming engine's framing, and with enhancement the output queue's
    // silence plus both converters (16 samples each side of 16 kHz).
    auto& engine = front_end.Engine();
    long latency = dsp::knc_prefill(L);
    if (!o.off)
        latency += static_cast<long>(engine.OutputQueue()->GetDataLength()) + 16 +
                   16L * static_cast<long>(wav->rate) / 16000;
    const std::size_t frames = wav->samples.size() / channels;
    const std::size_t total = frames + static_cast<std::size_t>(latency);
    const std::size_t blocks = (total + L - 1) / L;
    const std::uint32_t step = 5 * 10 * wav->rate / 1000;  // one model step in device samples

    std::vector<float> out(blocks * L * channels, 0.0f);
    std::vector<float> buffer(static_cast<std::size_t>(L) * channels);
    long overflows = 0, underruns = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b * L * channels;
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        if (first < wav->samples.size())
            std::copy_n(wav->samples.begin() + static_cast<std::ptrdiff_t>(first),
                        std::min(buffer.size(), wav->samples.size() - first), buffer.begin());
        if (o.realtime) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(10) * b);
        } else if (!o.off) {
            // Wait until the model thread has taken every whole step and given back enough.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((engine.InputQueue()->GetDataLength() >= step ||
                    engine.OutputQueue()->GetDataLength() < L) &&
                   std::chrono::steady_clock::now() < limit)
                Sleep(1);
        }
        r = front_end.Execute(buffer.data());
        if (r == ai::WARNING_AI_SPEECH_ENHANCE_BUFF_OVERFLOW)
            ++overflows;
        else if (r == ai::WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN)
            ++underruns;
        else if (r != 0) {
            std::fprintf(stderr, "ai_enhance: Execute failed at block %zu: %d\n", b, r);
            return 1;
        }
        std::copy(buffer.begin(), buffer.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
    }
    front_end.Stop();
    front_end.Close();
    out.resize(total * channels);
    wav->samples = std::move(out);
    if (!soundry::wav::write(o.out, *wav)) {
        std::fprintf(stderr, "ai_enhance: cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("latency %ld samples (%.2f ms); %zu blocks", latency, 1000.0 * latency / wav->rate,
                blocks);
    if (o.realtime) std::printf("; %ld overflow and %ld underrun warnings", overflows, underruns);
    std::printf("\n");
    return 0;
}

int make_model_command(int argc, char** argv) {
    std::string base, encoder, voice, out, model;
    bool preprocess = false, aligned = true;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        std::string* value = a == "--base"      ? &base
                             : a == "--encoder" ? &encoder
                             : a == "--voice"   ? &voice
                             : a == "--out"     ? &out
                             : a == "--model"   ? &model
                                                : nullptr;
        if (value && i + 1 < argc) {
            *value = argv[++i];
        } else if (a == "--preprocess") {
            preprocess = true;
        } else if (a == "--unaligned") {
            aligned = false;
        } else {
            return usage();
        }
    }
    if (base.empty() || encoder.empty() || voice.empty() || out.empty()) return usage();
    if (model.empty()) model = base;
    const auto se = find_model(model), base_file = find_model(base),
               encoder_file = find_model(encoder);
    if (!se || !base_file || !encoder_file) {
        std::fprintf(stderr, "ai_enhance: no model file %s\n",
                     (!se          ? model
                      : !base_file ? base
                                   : encoder)
                         .c_str());
        return 2;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0, offset = 0, size = 0;
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(voice.c_str(), "rb"));
        if (!f ||
            soundry::ai::wavRead(f.get(), &format, &channels, &bits, &rate, &offset, &size) != 0) {
            std::fprintf(stderr, "ai_enhance: %s is not a WAVE file\n", voice.c_str());
            return 2;
        }
    }
    const auto block = beamforming_block();
    if (!block) return 1;
    ai::CAISpeechEnhance front_end;
    std::int16_t r = front_end.Open(reinterpret_cast<const std::uint16_t*>(block.get()),
                                    windows_path(*se).c_str(), static_cast<float>(rate), 2,
                                    static_cast<std::uint16_t>(rate / 100), kReserveMs, kReserveMs);
    front_end.Engine().SetSpeechCheckAligned(aligned);
    if (r == 0)
        r = front_end.MakeAIModel(windows_path(*base_file).c_str(),
                                  windows_path(*encoder_file).c_str(), windows_path(voice).c_str(),
                                  windows_path(out).c_str(), preprocess ? 1 : 0);
    const auto check = front_end.Engine().LastSpeechCheck();
    if (check.ran)
        std::printf(
            "speech check: level %.4f, speech %.4f, noise %.4f (x 1.8 %.4f), active rate %.3f, "
            "lag %zu samples\n",
            check.level, check.speech, check.noise, 1.8 * check.noise, check.active_rate,
            check.lag);
    const char* name = ai::AiResultName(r);
    std::printf("%d %s\n", r, r == 0 ? "success" : name ? name : "?");
    return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "install-models") return install_models_command(argc, argv);
    if (command == "make-model") return make_model_command(argc, argv);
    if (command != "run") return usage();
    RunOptions o;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            o.model = argv[++i];
        } else if (a == "--strength" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            const float s = std::strtof(argv[++i], &end);
            if (errno != 0 || !end || *end != '\0' || !(s >= 0.0f && s <= 1.0f)) {
                std::fprintf(stderr, "ai_enhance: --strength takes a number from 0 to 1\n");
                return 2;
            }
            o.strength = s;
        } else if (a == "--off") {
            o.off = true;
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--bf") {
            o.bf = true;
        } else if (a == "--kc") {
            o.kc = true;
        } else if (a == "--nr") {
            o.nr = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (o.model.empty() || files.size() != 2) return usage();
    o.in = files[0];
    o.out = files[1];
    return run_command(o);
}
