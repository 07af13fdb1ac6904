// Helpers of the front end's tests: signals, tone measurement, environment and model files.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "least_models/least_models.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace soundry::ai::testing {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude, std::size_t start = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freq * static_cast<double>(start + i) / rate));
  return x;
}

// Amplitude and phase of the component at `freq` over samples [first, last) (an integer
// number of periods gives an exact reading).
struct Tone {
  double amplitude;
  double phase;
};
template <class T>
Tone measure(const std::vector<T>& x, double freq, double rate, std::size_t first, std::size_t last) {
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

inline void write_model_file(const std::filesystem::path& p, const least_models::ModelSpec& spec) {
  std::ofstream out(p, std::ios::binary);
  least_models::write_model(out, spec);
}

}  // namespace soundry::ai::testing
