// Helpers of the front end's tests: signals, tone measurement, environment and model files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "soundry/ai/builtin_models.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace soundry::ai::testing {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude,
                               std::size_t start = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(
            amplitude * std::sin(2.0 * kPi * freq * static_cast<double>(start + i) / rate));
    return x;
}

// Amplitude and phase of the component at `freq` over samples [first, last) (an integer
// number of periods gives an exact reading).
struct Tone {
    double amplitude;
    double phase;
};
template <class T>
Tone measure(const std::vector<T>& x, double freq, double rate, std::size_t first,
             std::size_t last) {
    double i_sum = 0.0, q_sum = 0.0;
    for (std::size_t n = first; n < last; ++n) {
        const double w = 2.0 * kPi * freq * static_cast<double>(n) / rate;
        i_sum += static_cast<double>(x[n]) * std::sin(w);
        q_sum += static_cast<double>(x[n]) * std::cos(w);
    }
    const double count = static_cast<double>(last - first);
    return {2.0 * std::hypot(i_sum, q_sum) / count, std::atan2(q_sum, i_sum)};
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Sets (or, with nullopt, removes) an environment variable for the life of the scope.
class EnvScope {
public:
    EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string windows_path(const std::filesystem::path& host) {
    return win32::utf16_to_utf8(win32::to_windows_path(host));
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 16-bit PCM WAVE file of interleaved samples at full scale 1.0 (header fields as given).
inline void write_pcm_wav(const std::filesystem::path& p, const std::vector<float>& samples,
                          std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16) {
    std::ofstream out(p, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v));
        out.put(static_cast<char>(v >> 8));
    };
    const std::uint32_t width = bits / 8u;
    const auto bytes = static_cast<std::uint32_t>(samples.size() * width);
    out.write("RIFF", 4);
    u32(bytes + 36);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * width);
    u16(static_cast<std::uint16_t>(channels * width));
    u16(bits);
    out.write("data", 4);
    u32(bytes);
    for (const float v : samples) {
        const double scaled =
            std::max(-32768.0, std::min(32767.0, static_cast<double>(v) * 32768.0));
        if (width == 1)
            out.put(static_cast<char>(static_cast<int>(scaled / 256.0) + 128));
        else
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
    }
}

// Speech-like mono sound: syllables of `on` seconds in every `period`, each a voiced tone
// (150 Hz with a slow vibrato and 12 harmonics falling 6 dB per octave), over faint noise;
// deterministic.
inline std::vector<float> speechlike(double seconds, double rate, double amplitude = 0.3,
                                     double on = 0.25, double period = 0.4) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double in_syllable = std::fmod(t, period);
        const double ramp = std::min({in_syllable, on - in_syllable, 0.01}) / 0.01;
        const double envelope = in_syllable < on ? 0.5 - 0.5 * std::cos(kPi * ramp) : 0.0;
        const double f0 = 150.0 + 20.0 * std::sin(2.0 * kPi * 1.3 * t);
        double voiced = 0.0;
        for (int h = 1; h <= 12; ++h) voiced += std::sin(2.0 * kPi * f0 * h * t + h) / h;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * 0.001;
        x[i] = static_cast<float>(amplitude * envelope * voiced / 3.0 + noise);
    }
    return x;
}

// Stationary white noise of the given peak amplitude; deterministic.
inline std::vector<float> white_noise(double seconds, double rate, double amplitude) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    std::uint32_t seed = 777;
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>((static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * amplitude);
    }
    return x;
}

// A model container written by the speech models' maker, from `speech_model_make` arguments.
inline void write_model_file(const std::filesystem::path& p,
                             const std::vector<std::string>& arguments) {
    WriteModelFile(p, arguments);
}

// An enhancement model of two channels, the input and the input times `gain`, blended by the
// strength; its frames are the input queue's 10 ms blocks.
inline std::vector<std::string> gain_model(float gain) {
    char text[32];
    std::snprintf(text, sizeof text, "1,%g", static_cast<double>(gain));
    return {"se-gain", "--gains", text, "--set", "frame-length=10"};
}

}  // namespace soundry::ai::testing
