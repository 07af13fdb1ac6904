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
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"

namespace {

using namespace soundry::dsp;

struct Wav {
  std::uint16_t format = 1;  // 1 PCM, 3 float
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::vector<float> samples;  // interleaved, full scale 1.0
};

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::optional<Wav> read_wav(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return std::nullopt;
  }
  Wav w;
  bool have_fmt = false;
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::uint32_t size = le32(chunk + 4);
    const std::size_t body = pos + 8;
    if (size > bytes.size() - body) {
      error = path + ": truncated chunk";
      return std::nullopt;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      w.format = le16(chunk + 8);
      w.channels = le16(chunk + 10);
      w.rate = le32(chunk + 12);
      w.bits = le16(chunk + 22);
      if (w.format == 0xFFFE && size >= 40) w.format = le16(chunk + 8 + 24);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) break;
      const bool pcm16 = w.format == 1 && w.bits == 16;
      const bool pcm24 = w.format == 1 && w.bits == 24;
      const bool f32 = w.format == 3 && w.bits == 32;
      if (!pcm16 && !pcm24 && !f32) {
        error = path + ": only 16-bit, 24-bit and float samples are supported";
        return std::nullopt;
      }
      const std::size_t width = w.bits / 8;
      const std::size_t count = size / width;
      w.samples.resize(count);
      const unsigned char* p = bytes.data() + body;
      for (std::size_t i = 0; i < count; ++i, p += width) {
        if (pcm16) {
          w.samples[i] = static_cast<std::int16_t>(le16(p)) / 32768.0f;
        } else if (pcm24) {
          std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
          if (v & 0x800000) v -= 0x1000000;
          w.samples[i] = v / 8388608.0f;
        } else {
          std::uint32_t u = le32(p);
          float f;
          std::memcpy(&f, &u, sizeof f);
          w.samples[i] = f;
        }
      }
      return w;
    }
    pos = body + size + (size & 1);
  }
  error = path + ": no format or data chunk";
  return std::nullopt;
}

bool write_wav(const std::string& path, const Wav& w) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  const std::uint32_t width = w.bits / 8;
  const std::uint32_t data = static_cast<std::uint32_t>(w.samples.size() * width);
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i))); };
  auto put16 = [&](std::uint16_t v) { out.put(static_cast<char>(v)); out.put(static_cast<char>(v >> 8)); };
  out.write("RIFF", 4);
  put32(36 + data);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(w.format);
  put16(w.channels);
  put32(w.rate);
  put32(w.rate * w.channels * width);
  put16(static_cast<std::uint16_t>(w.channels * width));
  put16(w.bits);
  out.write("data", 4);
  put32(data);
  for (float s : w.samples) {
    if (w.format == 3) {
      std::uint32_t u;
      std::memcpy(&u, &s, sizeof u);
      put32(u);
      continue;
    }
    const double full = w.bits == 16 ? 32768.0 : 8388608.0;
    double v = s * full;
    v = v < -full ? -full : (v > full - 1 ? full - 1 : v);
    const auto q = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    if (w.bits == 16) {
      put16(static_cast<std::uint16_t>(q));
    } else {
      out.put(static_cast<char>(q));
      out.put(static_cast<char>(q >> 8));
      out.put(static_cast<char>(q >> 16));
    }
  }
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr,
               "usage: knc_run --form 1|2 [--block builtin|FILE.par|FILE.bin] [--key on|off]\n"
               "               [--noise on|off] [--bf on|off] in.wav out.wav\n");
  return 2;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Loads the block of the form: built in, from .par text or from a raw file.
template <class Block>
bool load_block(Block& block, const std::string& source, std::string& error) {
  if (ends_with(source, ".par")) {
    const int failed = build_block(block, source);
    if (failed != 0) error = source + ": " + std::to_string(failed) + " items failed";
  } else if (read_raw_block(&block, sizeof(Block), source) != 0) {
    error = source + ": cannot read a block of " + std::to_string(sizeof(Block)) + " bytes";
  }
  if (error.empty() && !validate_block(block)) error = source + ": parameter block refused";
  return error.empty();
}

template <class Engine, class Block>
int run(Engine& engine, const Block& block, Wav& wav, std::uint16_t key, std::uint16_t noise,
        std::optional<std::uint16_t> bf) {
  const auto L = static_cast<std::uint16_t>(wav.rate / 100);
  const std::uint32_t r = engine.Open(&block, static_cast<float>(wav.rate), wav.channels, L);
  if (r != kKncOk) {
    std::fprintf(stderr, "knc_run: the engine refused to open (code %u)\n", r);
    return 1;
  }
  engine.SetKeyReductionActive(key);
  engine.SetNoiseReductionActive(noise);
  if constexpr (requires { engine.SetBeamFormingActive(std::uint16_t{}); }) {
    if (bf) engine.SetBeamFormingActive(*bf);
  }
  const long delay = knc_lag(block, L, key != 0, noise != 0);
  const std::size_t C = wav.channels;
  const std::size_t frames = wav.samples.size() / C;
  std::vector<float> in = wav.samples;
  in.resize((frames + static_cast<std::size_t>(delay) + L) * C, 0.0f);
  std::vector<float> out;
  out.reserve(in.size());
  std::vector<float> buf(static_cast<std::size_t>(L) * C);
  for (std::size_t start = 0; start + L <= in.size() / C; start += L) {
    std::copy_n(in.begin() + static_cast<long>(start * C), buf.size(), buf.begin());
    engine.Execute(buf.data());
    out.insert(out.end(), buf.begin(), buf.end());
  }
  wav.samples.assign(out.begin() + delay * static_cast<long>(C),
                     out.begin() + (delay + static_cast<long>(frames)) * static_cast<long>(C));
  std::printf("knc_run: %zu frames, %u channels, %u Hz, delay %ld samples removed\n", frames,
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
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto on_off = [&](std::uint16_t& out) {
      const std::string v = value();
      if (v != "on" && v != "off") return false;
      out = v == "on" ? 1 : 0;
      return true;
    };
    if (a == "--form") {
      const std::string v = value();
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
      bf = v;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if ((form != 1 && form != 2) || files.size() != 2) return usage();

  std::string error;
  std::optional<Wav> wav = read_wav(files[0], error);
  if (!wav) {
    std::fprintf(stderr, "knc_run: %s\n", error.c_str());
    return 1;
  }
  if (wav->rate != 44100 && wav->rate != 48000) {
    std::fprintf(stderr, "knc_run: %s: %u Hz is not supported (the engine takes 44100 or 48000 Hz)\n",
                 files[0].c_str(), wav->rate);
    return 1;
  }
  if (wav->channels < 1 || wav->channels > 4) {
    std::fprintf(stderr, "knc_run: %s: %u channels (the engine takes 1 to 4)\n", files[0].c_str(),
                 wav->channels);
    return 1;
  }

  int result = 1;
  if (form == 1) {
    auto block = std::make_unique<KncBlock>(builtin_block());
    if (!block_source.empty() && block_source != "builtin" && !load_block(*block, block_source, error)) {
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
  if (result != 0) return result;
  if (!write_wav(files[1], *wav)) {
    std::fprintf(stderr, "knc_run: cannot write %s\n", files[1].c_str());
    return 1;
  }
  return 0;
}
