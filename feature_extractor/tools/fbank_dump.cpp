/*
 * Implements a command that prints the feature frames of a WAV file as text. Arguments are handled
 * in order, and each --set changes the feature manager at once. The file is then read, checked
 * against the resulting options and converted to 16-bit samples, which a stream turns into frames
 * that are printed as they come. Output and diagnostics go to the streams passed in, and the
 * return value is the exit code.
 */
#include "fbank_dump.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "e2easr_model/fe_manager.h"
#include "e2easr_model/fe_stream.h"
#include "e2easr_model/input.h"
#include "soundry/wav.h"

namespace fbank_dump {
namespace {

constexpr const char* kUsage =
    "usage: fbank_dump [--set KEY=VALUE]... in.wav\n"
    "\n"
    "Runs the speech models' feature front end over a WAV file and prints one frame per line:\n"
    "its values separated by single spaces, each as %.9g. With the default options a frame is\n"
    "23 log mel filter-bank energies of a 25 ms window every 10 ms.\n"
    "  in.wav            mono, 16-bit PCM or 32-bit float, at the sample-frequency option's\n"
    "                    rate (16000 Hz unless set); float samples are scaled by 32768 and\n"
    "                    rounded to 16 bits\n"
    "  --set KEY=VALUE   sets a front-end option before the stream starts (repeatable), e.g.\n"
    "                    --set dither=0 --set num-mel-bins=40 --set feature-extractor-type=none;\n"
    "                    booleans are true or false\n"
    "  --help            this text\n"
    "Diagnostics go to stderr. Exit codes: 0 done, 2 refused file, option or usage.\n";

// Accepts the text only if strtof consumes all of it, so "1.5x" is refused. errno is cleared first
// because strtof sets it on a range error such as 1e50 but does not reset it on success. The
// output may be overwritten even when the result is false.
bool parseFloat(const std::string& text, float& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtof(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0;
}

bool parseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // Where long has 64 bits, 3000000000 parses without a range error, so the 32-bit limits need
    // their own check. Where long has 32 bits, errno catches it.
    if (end != text.c_str() + text.size() || errno != 0 || parsed < INT32_MIN ||
        parsed > INT32_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Sets one option through the manager; false with a message when the value is no value of the
// option's type. A refusal of the manager (unknown key, validator) propagates.
bool setOption(FEManager& manager, const std::string& key, const std::string& text,
               std::string& error) {
    // The manager's own type name for the key decides how the text is parsed, and the set<T> call
    // then uses the matching type.
    const std::string type = manager.typeName(key);
    if (type == "float") {
        float value;
        if (!parseFloat(text, value)) {
            error = "not a number";
            return false;
        }
        manager.set<float>(key, value);
    } else if (type == "int") {
        int value;
        if (!parseInt(text, value)) {
            error = "not a 32-bit integer";
            return false;
        }
        manager.set<int>(key, value);
    } else if (type == "bool") {
        if (text != "true" && text != "false") {
            error = "not true or false";
            return false;
        }
        manager.set<bool>(key, text == "true");
    } else {
        // Any other type name is treated as a string and passed on unparsed, so an empty value
        // gets this far too and is left to the manager.
        manager.set<std::string>(key, text);
    }
    return true;
}

// Scales to the 16-bit range, rounding halves away from zero: 0.5 becomes 16384. Clamping comes
// before the cast because converting an out-of-range float to short is undefined; 1.0 scales to
// 32768 and is limited to 32767. The value must not be NaN, which would pass both comparisons.
short toSample(float value) {
    const float scaled = std::round(value * 32768.0f);
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<short>(scaled);
}

void printFrame(const std::vector<float>& values, std::ostream& out) {
    std::string line;
    char number[32];
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Nine significant digits are enough to recover any float exactly, and the longest such
        // text fits easily in 32 characters.
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(values[i]));
        if (i != 0) line += ' ';
        line += number;
    }
    line += '\n';
    out << line;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto manager = std::make_shared<FEManager>();
    std::string path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes effect when reached: a bad argument before it still returns 2, while anything
        // after it is ignored.
        if (arg == "--help" || arg == "-h") {
            out << kUsage;
            return 0;
        }
        if (arg == "--set") {
            if (i + 1 == args.size()) {
                err << "fbank_dump: --set needs KEY=VALUE\n" << kUsage;
                return 2;
            }
            // Consuming the next argument here keeps an assignment from being examined as an
            // option or a path.
            const std::string& assignment = args[++i];
            // Only the first equals sign splits, so a value may contain more of them. "dither="
            // gives an empty value, which the number parsers refuse, while "=0" has no key and is
            // refused below.
            const std::size_t equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0) {
                err << "fbank_dump: --set " << assignment << ": expected KEY=VALUE\n";
                return 2;
            }
            const std::string key = assignment.substr(0, equals);
            const std::string value = assignment.substr(equals + 1);
            try {
                std::string error;
                if (!setOption(*manager, key, value, error)) {
                    err << "fbank_dump: --set " << assignment << ": " << error << "\n";
                    return 2;
                }
            } catch (const std::exception& e) {
                // Refusals thrown by the manager are reported in the same form as the parse errors
                // above.
                err << "fbank_dump: --set " << assignment << ": " << e.what() << "\n";
                return 2;
            }
            continue;
        }
        // A lone "-" is not taken for an option and falls through to be used as the path.
        if (arg.size() > 1 && arg[0] == '-') {
            err << "fbank_dump: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!path.empty()) {
            err << "fbank_dump: one input file only\n" << kUsage;
            return 2;
        }
        path = arg;
    }
    if (path.empty()) {
        err << kUsage;
        return 2;
    }

    soundry::wav::Audio wav;
    std::string error;
    // The non-finite mode matters later, as the clamps in toSample do not catch NaN.
    if (!soundry::wav::read(path, wav, error, soundry::wav::NonFinite::zero)) {
        err << "fbank_dump: " << error << "\n";
        return 2;
    }
    if (wav.channels != 1) {
        err << "fbank_dump: " << path << ": " << wav.channels
            << " channels; the front end takes mono audio\n";
        return 2;
    }
    // Read only after all arguments are processed, so a --set of the sample frequency counts even
    // when it follows the file name.
    const float rate = manager->get<float>("sample-frequency");
    // Exact comparison works because usual whole rates such as 16000 or 44100 are represented
    // exactly in a float. Nothing is resampled.
    if (static_cast<float>(wav.rate) != rate) {
        err << "fbank_dump: " << path << ": " << wav.rate << " Hz; sample-frequency is " << rate
            << " Hz\n";
        return 2;
    }

    // The whole file is converted and buffered before the stream is created, so the loop below
    // pulls frames from complete input.
    auto input = std::make_shared<BufferMemory>();
    input->samples.reserve(wav.samples.size());
    for (const float value : wav.samples) input->samples.push_back(toSample(value));

    // A failure part way through returns 2, but the frames already printed stay in the output.
    try {
        auto stream = manager->createStream(input);
        while (manager->nextFrame(stream)) printFrame(manager->getFeature(stream), out);
    } catch (const std::exception& e) {
        err << "fbank_dump: " << e.what() << "\n";
        return 2;
    }
    // Flushing first lets a late write error show in the stream state, which then yields exit code
    // 1 instead of 0.
    out.flush();
    return out ? 0 : 1;
}

}  // namespace fbank_dump
