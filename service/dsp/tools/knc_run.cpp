// knc_run: runs a WAV file through one of the keyboard-noise-cancel engines.
//
//   knc_run --form 1|2 [--block builtin|FILE.par|FILE.bin] [--key on|off] [--noise on|off]
//           [--bf on|off] in.wav out.wav
//
// Takes 16-bit, 24-bit or float WAV files of 1 to 4 channels at 44100 or 48000 Hz and writes
// the result in the input's format. The output is aligned with the input: the engine's delay
// (framing and the paths that are on) is taken off its start.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "soundry/wav.h"

namespace {

using namespace soundry::dsp;

using soundry::wav::Audio;
using soundry::wav::Encoding;

// The engines take 16-bit, 24-bit and float samples; the result is written in the input's form.
std::optional<Audio> read_wav(const std::string& path, std::string& error) {
    Audio w;
    if (!soundry::wav::read(path, w, error)) return std::nullopt;
    // 32-bit integer files are turned away here even when the reader accepts them, so no engine
    // ever sees one and the message can name the path.
    if (w.encoding == Encoding::pcm32) {
        error = path + ": only 16-bit, 24-bit and float samples are supported";
        return std::nullopt;
    }
    return w;
}

int usage() {
    std::fprintf(stderr,
                 "usage: knc_run --form 1|2 [--block builtin|FILE.par|FILE.bin] [--key on|off]\n"
                 "               [--noise on|off] [--bf on|off] in.wav out.wav\n");
    return 2;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first: with a string shorter than the tail the subtraction would wrap
    // round to a huge position and compare would throw. The match is case-sensitive, so FILE.PAR
    // is read as a raw block.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Loads the block of the form: built in, from .par text or from a raw file.
template <class Block>
bool load_block(Block& block, const std::string& source, std::string& error) {
    // The error text doubles as the success flag, so it must be empty on entry: a leftover message
    // would skip the validation and make a good load count as failed.
    if (ends_with(source, ".par")) {
        const int failed = build_block(block, source);
        if (failed != 0) error = source + ": " + std::to_string(failed) + " items failed";
    } else if (read_raw_block(&block, sizeof(Block), source) != 0) {
        error = source + ": cannot read a block of " + std::to_string(sizeof(Block)) + " bytes";
    }
    // Validation runs only after a clean load, which keeps the first and more exact message. A raw
    // file of the right size can still be refused here.
    if (error.empty() && !validate_block(block)) error = source + ": parameter block refused";
    return error.empty();
}

// Processes the whole recording and puts the result back into wav. The channel count must be at
// least 1, as the frame count is divided by it; main checks that and the rate beforehand. When
// Open refuses, wav stays as it was and the result is 1.
template <class Engine, class Block>
int run(Engine& engine, const Block& block, Audio& wav, std::uint16_t key, std::uint16_t noise,
        std::optional<std::uint16_t> bf) {
    // A block is 10 ms long: 441 frames at 44100 Hz, 480 at 48000 Hz.
    const auto L = static_cast<std::uint16_t>(wav.rate / 100);
    const std::uint32_t r = engine.Open(&block, static_cast<float>(wav.rate), wav.channels, L);
    if (r != kKncOk) {
        std::fprintf(stderr, "knc_run: the engine refused to open (code %u)\n", r);
        return 1;
    }
    engine.SetKeyReductionActive(key);
    engine.SetNoiseReductionActive(noise);
    // Decided at compile time, so that one template serves engines with and without this switch;
    // for an engine without it, --bf is accepted and has no effect. Without --bf on the command
    // line the switch is not touched.
    if constexpr (requires { engine.SetBeamFormingActive(std::uint16_t{}); }) {
        if (bf) engine.SetBeamFormingActive(*bf);
    }
    // The delay depends on which paths are on, so it must be asked for with the same key and noise
    // values the engine was given; otherwise the cut below would shift the output.
    const long delay = knc_lag(block, L, key != 0, noise != 0);
    const std::size_t C = wav.channels;
    const std::size_t frames = wav.samples.size() / C;
    std::vector<float> in = wav.samples;
    // Silence is added to push the last input frames out through the delay, plus one block because
    // the loop takes whole blocks only. With 1000 frames at 48000 Hz and a delay of 480, for
    // example, 1960 frames make 4 blocks and 1920 output frames, enough for the 1480 needed.
    in.resize((frames + static_cast<std::size_t>(delay) + L) * C, 0.0f);
    std::vector<float> out;
    out.reserve(in.size());
    std::vector<float> buf(static_cast<std::size_t>(L) * C);
    // Positions here count frames and are multiplied by C to reach interleaved samples. Execute
    // works in place, hence the copy into buf before it and the copy out after it. An incomplete
    // last block is dropped, which the padding makes harmless.
    for (std::size_t start = 0; start + L <= in.size() / C; start += L) {
        std::copy_n(in.begin() + static_cast<long>(start * C), buf.size(), buf.begin());
        engine.Execute(buf.data());
        out.insert(out.end(), buf.begin(), buf.end());
    }
    // Drops the first delay frames and keeps as many as the input had: with 1000 frames and a
    // delay of 480, output frames 480 to 1479. Only the samples are replaced, so rate, channels
    // and encoding stay the input's.
    wav.samples.assign(out.begin() + delay * static_cast<long>(C),
                       out.begin() + (delay + static_cast<long>(frames)) * static_cast<long>(C));
    std::printf("knc_run: %zu frames, %d channels, %d Hz, delay %ld samples removed\n", frames,
                wav.channels, wav.rate, delay);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int form = 0;
    std::string block_source;
    std::uint16_t key = 1, noise = 1;
    std::optional<std::uint16_t> bf;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it. At the end of the
        // line it gives an empty string, which on_off and --form refuse and --block treats as the
        // default.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        auto on_off = [&](std::uint16_t& out) {
            const std::string v = value();
            if (v != "on" && v != "off") return false;
            out = v == "on" ? 1 : 0;
            return true;
        };
        if (a == "--form") {
            const std::string v = value();
            // A missing or unknown form becomes -1 and is refused after the loop.
            form = v == "1" ? 1 : v == "2" ? 2 : -1;
        } else if (a == "--block") {
            block_source = value();
        } else if (a == "--key") {
            if (!on_off(key)) return usage();
        } else if (a == "--noise") {
            if (!on_off(noise)) return usage();
        } else if (a == "--bf") {
            std::uint16_t v = 1;
            if (!on_off(v)) return usage();
            // Set only when the option appears, so that "--bf off" differs from leaving it out.
            bf = v;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    // Checked after the loop, so options and file names may come in any order.
    if ((form != 1 && form != 2) || files.size() != 2) return usage();

    std::string error;
    std::optional<Audio> wav = read_wav(files[0], error);
    if (!wav) {
        std::fprintf(stderr, "knc_run: %s\n", error.c_str());
        return 1;
    }
    if (wav->rate != 44100 && wav->rate != 48000) {
        std::fprintf(stderr,
                     "knc_run: %s: %d Hz is not supported (the engine takes 44100 or 48000 Hz)\n",
                     files[0].c_str(), wav->rate);
        return 1;
    }
    if (wav->channels < 1 || wav->channels > 4) {
        std::fprintf(stderr, "knc_run: %s: %d channels (the engine takes 1 to 4)\n",
                     files[0].c_str(), wav->channels);
        return 1;
    }

    int result = 1;
    if (form == 1) {
        auto block = std::make_unique<KncBlock>(builtin_block());
        if (!block_source.empty() && block_source != "builtin" &&
            !load_block(*block, block_source, error)) {
            std::fprintf(stderr, "knc_run: %s\n", error.c_str());
            return 1;
        }
        CKeyCancel engine;
        result = run(engine, *block, *wav, key, noise, bf);
    } else {
        if (block_source == "builtin") {
            std::fprintf(stderr, "knc_run: the beamforming form has no built-in block\n");
            return 1;
        }
        // Without --block this form reads the .par file from the data folder, since it has no
        // block in code.
        const std::string source =
            block_source.empty() ? std::string(SOUNDRY_DSP_DATA_DIR) + "/bf_knc.par" : block_source;
        auto block = std::make_unique<BfKncBlock>();
        if (!load_block(*block, source, error)) {
            std::fprintf(stderr, "knc_run: %s\n", error.c_str());
            return 1;
        }
        CBeamFormingKeyCancel engine;
        result = run(engine, *block, *wav, key, noise, bf);
    }
    // The output file is not touched until the engine has run through, so a failure up to here
    // leaves an earlier result in place.
    if (result != 0) return result;
    if (!soundry::wav::write(files[1], *wav)) {
        std::fprintf(stderr, "knc_run: cannot write %s\n", files[1].c_str());
        return 1;
    }
    return 0;
}
