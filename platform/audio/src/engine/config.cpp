// Endpoint configuration files and the per-endpoint volume state.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "audio/engine.h"
#include "audio/engine_format.h"
#include "win32/guid.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace win32::audio::engine {
namespace {

// Loads and saves the endpoint.conf of each endpoint and holds the process-wide volume table and
// waveOut device provider. read_config starts from defaults and hands the source and echo values
// to their parsers, while write_config produces the same keys through the matching formatters, so
// each pair has to change together. mix_format and the folder scan in wave_out_devices build on
// read_config and go to the disk whenever they run. The volumes and the provider have a mutex
// each.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// The classic locale makes "0.5" mean the same in every process, and the whole text must be used,
// so "1.5x" fails. The stream is tested before peek because peek sets the fail bit on a stream
// already at its end. On failure the output may have been overwritten.
bool parse_number(const std::string& text, double* out) {
    if (text.empty()) return false;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> *out;
    return in && in.peek() == std::char_traits<char>::eof() && std::isfinite(*out);
}

}  // namespace

// Words are split at white space and their number must fit the kind, so a file path has to be a
// single word and the only word allowed after it is "loop".
std::optional<Source> parse_source(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string kind;
    in >> kind;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    Source s;
    double a = 0, b = 0;
    if (kind == "silence" && args.empty()) {
        s.kind = Source::Kind::silence;
    } else if (kind == "tone" && args.size() == 2 && parse_number(args[0], &a) && parse_number(args[1], &b) &&
               a >= 0 && a <= kMixRate / 2 && b >= 0 && b <= 1) {
        s.kind = Source::Kind::tone;
        s.frequency = a;
        s.amplitude = b;
    } else if (kind == "noise" && (args.size() == 1 || args.size() == 2) && parse_number(args[0], &a) && a >= 0 &&
               a <= 1) {
        s.kind = Source::Kind::noise;
        s.amplitude = a;
        // Without a second word the seed keeps its default. With one, from_chars must consume it
        // entirely, so "12x" rejects the whole source.
        if (args.size() == 2) {
            auto [p, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), s.seed);
            if (ec != std::errc() || p != args[1].data() + args[1].size()) return std::nullopt;
        }
    } else if (kind == "file" && (args.size() == 1 || (args.size() == 2 && args[1] == "loop"))) {
        s.kind = Source::Kind::file;
        s.file = args[0];
        s.loop = args.size() == 2;
    } else {
        return std::nullopt;
    }
    return s;
}

std::optional<Echo> parse_echo(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    Echo e;
    // With any count but four the guid stays empty, and the test below stops at it, so args[1] to
    // args[3] are read only when they exist.
    const auto guid = args.size() == 4 ? guid_from_utf8(args[0], true) : std::nullopt;
    if (!guid || !parse_number(args[1], &e.delay_ms) || !parse_number(args[2], &e.gain_db) ||
        !parse_number(args[3], &e.tail_ms))
        return std::nullopt;
    if (e.delay_ms < 0 || e.delay_ms > 1000 || e.gain_db < -120 || e.gain_db > 20 || e.tail_ms < 0 || e.tail_ms > 500)
        return std::nullopt;
    e.speaker = *guid;
    return e;
}

std::string format_echo(const Echo& e) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << guid_to_utf8(e.speaker) << ' ' << e.delay_ms << ' ' << e.gain_db << ' ' << e.tail_ms;
    return out.str();
}

std::vector<float> echo_response(double tail_ms) {
    const auto length = static_cast<std::size_t>(std::lround(tail_ms * kMixRate / 1000.0));
    // A tail of one sample or less becomes a single unit tap: the echo is then a plain copy
    // without reverberation.
    if (length <= 1) return {1.0f};
    std::vector<double> h(length);
    // The fixed start value gives the same response on every call. It must not be zero, because
    // the shifts and exclusive ors below would then produce nothing but zeros.
    std::uint32_t state = 0x5EED1234u;
    double energy = 0;
    for (std::size_t n = 0; n < length; ++n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the 32-bit state to the range from -1 up to but not including 1; a state of
        // 2147483648 gives 0.
        const double noise = static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0;
        // 60 dB down at the end of the tail: an amplitude of exp(-6.9) there.
        h[n] = noise * std::exp(-6.9 * static_cast<double>(n) / static_cast<double>(length));
        energy += h[n] * h[n];
    }
    std::vector<float> out(length);
    // Scales the squares to a sum of 1, so a longer tail does not make the echo stronger. With an
    // energy of 4 the scale is 0.5, which divides each square by 4.
    const double scale = 1.0 / std::sqrt(energy);
    for (std::size_t n = 0; n < length; ++n) out[n] = static_cast<float>(h[n] * scale);
    return out;
}

// The words and their order are those parse_source expects. The seed is written out even when it
// is the default, so the same noise returns after a reload.
std::string format_source(const Source& s) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    switch (s.kind) {
    case Source::Kind::silence: out << "silence"; break;
    case Source::Kind::tone: out << "tone " << s.frequency << ' ' << s.amplitude; break;
    case Source::Kind::noise: out << "noise " << s.amplitude << ' ' << s.seed; break;
    case Source::Kind::file: out << "file " << s.file.string() << (s.loop ? " loop" : ""); break;
    }
    return out.str();
}

// The result is reset first, then filled as lines are read. After an error it holds whatever was
// set before the bad line, so callers must not use it. Unknown keys are skipped, and a repeated
// key takes its last value.
HRESULT read_config(const GUID& guid, EndpointConfig* config) {
    if (!config) return E_POINTER;
    *config = EndpointConfig{};
    std::ifstream in(endpoint_dir(guid) / "endpoint.conf");
    // A file that cannot be opened counts as an endpoint with default settings, not as a failure.
    if (!in) return S_OK;
    for (std::string line; std::getline(in, line);) {
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        // The first equals sign splits the line, so a value may contain more of them: "filter=a=b"
        // yields the value "a=b".
        const auto eq = text.find('=');
        if (eq == std::string::npos) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        const std::string key = trim(std::string_view(text).substr(0, eq));
        const std::string value = trim(std::string_view(text).substr(eq + 1));
        if (key == "flow") {
            if (value != "render" && value != "capture") return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            config->flow = value == "render" ? eRender : eCapture;
        } else if (key == "channels") {
            unsigned n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > 8)
                return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            config->channels = n;
        } else if (key == "source") {
            auto source = parse_source(value);
            if (!source) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            config->source = *source;
        } else if (key == "echo") {
            auto echo = parse_echo(value);
            if (!echo) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            config->echo = *echo;
        } else if (key == "filter") {
            if (value.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            config->filter = value;
        }
    }
    return S_OK;
}

HRESULT write_config(const GUID& guid, const EndpointConfig& config) {
    // The same range read_config accepts; a count outside it would make the saved file unreadable.
    if (config.channels < 1 || config.channels > 8) return E_INVALIDARG;
    const std::filesystem::path dir = endpoint_dir(guid);
    std::error_code ec;
    // The error is not tested here because a missing folder shows up when the temporary file is
    // opened.
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path tmp = dir / "endpoint.conf.tmp";
    {
        // The enclosing block closes this file before it is renamed.
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        if (config.flow) out << "flow=" << (*config.flow == eRender ? "render" : "capture") << "\n";
        out << "channels=" << config.channels << "\nsource=" << format_source(config.source) << "\n";
        if (config.echo) out << "echo=" << format_echo(*config.echo) << "\n";
        if (!config.filter.empty()) out << "filter=" << config.filter.string() << "\n";
        if (!out) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    std::filesystem::rename(tmp, dir / "endpoint.conf", ec);  // readers see the old or the new file
    return ec ? HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) : S_OK;
}

WAVEFORMATEXTENSIBLE mix_format(const GUID& guid) {
    EndpointConfig config;
    // A failed read may leave some settings changed, so the defaults are put back and callers get
    // a usable format in any case.
    if (FAILED(read_config(guid, &config))) config = EndpointConfig{};
    return to_waveformat(SampleFormat{SampleFormat::Type::ieee_float, 32, config.channels, kMixRate});
}

// ---- Volume -------------------------------------------------------------------------------
namespace {
// An arbitrary but consistent order over the raw bytes, which is all the map needs; a GUID has no
// padding that could differ between equal values.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
std::mutex volume_lock;
std::map<GUID, VolumeState, GuidLess>& volumes() {
    // Never destroyed: stream threads may still read it while the process exits.
    static auto* map = new std::map<GUID, VolumeState, GuidLess>;
    return *map;
}
}  // namespace

void set_endpoint_volume(const GUID& guid, VolumeState state) {
    std::lock_guard lock(volume_lock);
    volumes()[guid] = state;
}

VolumeState endpoint_volume(const GUID& guid) {
    std::lock_guard lock(volume_lock);
    // A lookup with find adds no entry; an endpoint whose volume was never set reads as the
    // default state.
    auto it = volumes().find(guid);
    return it == volumes().end() ? VolumeState{} : it->second;
}

// ---- waveOut devices ------------------------------------------------------------------------
namespace {
std::mutex devices_lock;
std::function<std::vector<WaveOutDevice>()>& device_provider() {
    static std::function<std::vector<WaveOutDevice>()> provider;
    return provider;
}
}  // namespace

void set_wave_out_devices(std::function<std::vector<WaveOutDevice>()> provider) {
    std::lock_guard lock(devices_lock);
    device_provider() = std::move(provider);
}

std::vector<WaveOutDevice> wave_out_devices() {
    std::function<std::vector<WaveOutDevice>()> provider;
    {
        std::lock_guard lock(devices_lock);
        // The provider is copied under the lock and called after its release, so it may itself
        // call set_wave_out_devices without a deadlock. An empty function selects the folder scan
        // below.
        provider = device_provider();
    }
    if (provider) return provider();
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(win32::machine_dir("audio"), ec))
        if (entry.is_directory(ec)) folders.push_back(entry.path());
    // Directory order is unspecified; sorting keeps the device order the same between calls while
    // the folders do not change.
    std::sort(folders.begin(), folders.end());
    std::vector<WaveOutDevice> devices;
    for (const auto& folder : folders) {
        const auto guid = guid_from_utf8(folder.filename().string());
        EndpointConfig config;
        // A folder is skipped when its name is not a GUID, its configuration is malformed, or its
        // flow is capture or not given at all.
        if (!guid || FAILED(read_config(*guid, &config)) || config.flow != eRender) continue;
        devices.push_back({endpoint_id(eRender, *guid), utf8_to_utf16(folder.filename().string())});
    }
    return devices;
}

}  // namespace win32::audio::engine
