/*
 * Loads small binary model containers into handles and runs two kinds of model on 16-bit audio
 * pulled from a source. Loading parses and checks the file into a ModelSpec, then rebuilds the
 * named variables from it; enhancement reads the variables, so a set value counts from the next
 * step, and saving folds them into a copy of the spec. Enhancement goes load, startEnhancement,
 * repeated enhance, stopEnhancement, while encoding needs only a loaded model and drains its
 * source in one call. Failures found here are thrown through one helper, and the last step's input
 * is kept process-wide behind a mutex.
 */
#include "least_models/least_models.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <variant>

namespace least_models {

using Value = std::variant<int, float, bool, std::string>;

// The alternative held in value fixes the variable's type: set refuses any other before calling
// valid, whose std::get therefore meets the right one.
struct Variable {
  Value value;
  std::function<bool(const Value&)> valid;
};

// State behind a handle. kind is set by the constructor and survives unload; spec is what was
// loaded, and where both hold a value, variables wins over spec in enhance and save.
struct ModelState {
  ModelSpec::Kind kind;
  bool loaded = false;
  ModelSpec spec;
  std::map<std::string, Variable> variables;
  std::shared_ptr<Input<short>> source;
  std::uint32_t steps = 0;  // enhancement steps of the current run
};

namespace {

constexpr char kMagic[4] = {'L', 'S', 'M', 'C'};
constexpr std::uint8_t kFormat = 1;
// These limits are tested before a length from the file is used, so a damaged count cannot cause a
// huge allocation.
constexpr std::uint32_t kMaxPayload = 1u << 20;
constexpr std::uint32_t kMaxText = 256;
constexpr std::uint32_t kMaxVector = 4096;

std::mutex g_tap_lock;
std::vector<short> g_tap;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("least_models: " + what); }

// FNV-1a in wrapping 32-bit arithmetic. The bytes are taken as unsigned because a signed 0xFF
// would widen to 0xFFFFFFFF and give another sum.
std::uint32_t fnv1a(const std::string& bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

// ---- container writing and reading ----

void put_u32(std::string& s, std::uint32_t v) {
  // Lowest byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_f32(std::string& s, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  put_u32(s, v);
}

// A cursor over a string it only refers to, so the string must outlive it. Reads check the
// remaining length first and throw rather than run past the end.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : s_(bytes) {}
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  float f32() {
    const std::uint32_t v = u32();
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  std::string bytes(std::size_t n) {
    need(n);
    std::string out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  void need(std::size_t n) const {
    // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (s_.size() - pos_ < n) fail("model container truncated");
  }
  const std::string& s_;
  std::size_t pos_ = 0;
};

// The field order is the format: parse reads the same fields in the same order, so both must
// change together. The version text and the prod1 values each follow their own count.
std::string payload_of(const ModelSpec& spec) {
  std::string p;
  put_u32(p, static_cast<std::uint32_t>(spec.file_version.size()));
  p += spec.file_version;
  put_f32(p, spec.gain);
  put_f32(p, spec.strength);
  put_u32(p, static_cast<std::uint32_t>(spec.chunk_size));
  put_f32(p, spec.frame_shift);
  put_f32(p, spec.sample_frequency);
  put_f32(p, spec.frame_length);
  put_u32(p, spec.embed_size);
  put_u32(p, static_cast<std::uint32_t>(spec.prod1.size()));
  for (float f : spec.prod1) put_f32(p, f);
  put_u32(p, spec.fail_after);
  return p;
}

bool in_range(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Checks from the outside in: header, length, checksum, then the fields. The smallest file is 16
// bytes, 12 of header and 4 of checksum around an empty payload.
ModelSpec parse(const std::string& file, ModelSpec::Kind expected) {
  if (file.size() < 16 || std::memcmp(file.data(), kMagic, 4) != 0) fail("not a model container");
  const auto kind = static_cast<ModelSpec::Kind>(static_cast<unsigned char>(file[4]));
  if (static_cast<unsigned char>(file[5]) != kFormat) fail("unknown container format");
  if (kind != expected) fail("container holds another model kind");
  Reader head(file);
  head.bytes(8);
  const std::uint32_t size = head.u32();
  if (size > kMaxPayload) fail("model container corrupted");
  const std::string payload = head.bytes(size);
  const std::uint32_t sum = head.u32();
  // Bytes left after the checksum count as damage too; this is how a file longer than its stated
  // payload is refused.
  if (!head.done()) fail("model container corrupted");
  if (sum != fnv1a(payload)) fail("model container corrupted (checksum)");

  Reader r(payload);
  ModelSpec spec;
  spec.kind = kind;
  const std::uint32_t text = r.u32();
  if (text > kMaxText) fail("model container corrupted");
  spec.file_version = r.bytes(text);
  spec.gain = r.f32();
  spec.strength = r.f32();
  spec.chunk_size = static_cast<std::int32_t>(r.u32());
  spec.frame_shift = r.f32();
  spec.sample_frequency = r.f32();
  spec.frame_length = r.f32();
  spec.embed_size = r.u32();
  const std::uint32_t bias = r.u32();
  if (bias > kMaxVector) fail("model container corrupted");
  spec.prod1.resize(bias);
  for (float& f : spec.prod1) f = r.f32();
  spec.fail_after = r.u32();
  if (!r.done()) fail("model container corrupted");
  // A matching checksum only shows that the bytes are as written, and write_model does not check
  // values, so ranges are tested here. They agree with the validators in define_variables where a
  // variable exists.
  if (!in_range(spec.gain, -64.0f, 64.0f) || !in_range(spec.strength, 0.0f, 1.0f) || spec.chunk_size < 1 ||
      spec.chunk_size > 100 || !in_range(spec.frame_shift, 1.0f, 100.0f) ||
      !in_range(spec.sample_frequency, 8000.0f, 48000.0f) || !in_range(spec.frame_length, 1.0f, 100.0f) ||
      spec.embed_size < 1 || spec.embed_size > kMaxVector)
    fail("model container holds values out of range");
  return spec;
}

// ---- variables ----

template <class T>
std::function<bool(const Value&)> range(T lo, T hi) {
  return [lo, hi](const Value& v) {
    const T x = std::get<T>(v);
    if constexpr (std::is_floating_point_v<T>)
      if (!std::isfinite(x)) return false;
    return x >= lo && x <= hi;
  };
}
std::function<bool(const Value&)> any() {
  return [](const Value&) { return true; };
}

// Rebuilds the whole table from spec. Values changed through set are lost, and references returned
// earlier by get become invalid.
void define_variables(ModelState& m) {
  const ModelSpec& s = m.spec;
  m.variables.clear();
  m.variables["file-version"] = {Value(s.file_version), any()};
  m.variables["sample-frequency"] = {Value(s.sample_frequency), range(8000.0f, 48000.0f)};
  if (m.kind == ModelSpec::Kind::Enhancement) {
    // Not stored in the container, so it returns to true whenever the table is rebuilt.
    m.variables["offline"] = {Value(true), any()};
    m.variables["chunk-size"] = {Value(static_cast<int>(s.chunk_size)), range(1, 100)};
    m.variables["frame-shift"] = {Value(s.frame_shift), range(1.0f, 100.0f)};
    m.variables["enhancement-strength"] = {Value(s.strength), range(0.0f, 1.0f)};
  } else {
    m.variables["frame-length"] = {Value(s.frame_length), range(1.0f, 100.0f)};
  }
}

const Variable& find(const ModelState& m, const std::string& name) {
  const auto it = m.variables.find(name);
  if (it == m.variables.end()) fail("variable \"" + name + "\" does not exist");
  return it->second;
}

void check_loaded(const ModelState& m) {
  if (!m.loaded) fail("no model is loaded");
}

}  // namespace

void initializeModelLibrary() {}

// Layout: 4 bytes of magic, 1 of kind, 1 of format, 2 zero bytes, 4 of payload length, the
// payload, 4 of checksum.
void write_model(std::ostream& os, const ModelSpec& spec) {
  const std::string payload = payload_of(spec);
  std::string file(kMagic, 4);
  file.push_back(static_cast<char>(spec.kind));
  file.push_back(static_cast<char>(kFormat));
  file.append(2, '\0');
  put_u32(file, static_cast<std::uint32_t>(payload.size()));
  file += payload;
  put_u32(file, fnv1a(payload));
  os.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!os) fail("cannot write the model container");
}

EncoderModel::EncoderModel(ModelSpec::Kind kind) : impl_(std::make_shared<ModelState>()) {
  impl_->kind = kind;
  impl_->spec.kind = kind;
  // Gives an unloaded handle its variables with default values, so get and set work before load,
  // which then replaces them.
  define_variables(*impl_);
}

EncoderModel::~EncoderModel() = default;

void EncoderModel::load(const std::string& path, bool) {
  // Unloading first means that a throw further down leaves an empty handle, not the previous
  // model.
  unload();
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open the model file " + path);
  // Never more than the largest container (and a byte more, to notice a longer file).
  std::string bytes;
  char piece[4096];
  // The last read usually falls short and sets the stream's fail state, but its gcount bytes still
  // belong to the file; the read after it yields 0 and ends the loop.
  while (bytes.size() <= kMaxPayload + 16 && in.read(piece, sizeof piece).gcount() > 0)
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  impl_->spec = parse(bytes, impl_->kind);
  define_variables(*impl_);
  impl_->loaded = true;
}

void EncoderModel::unload() {
  impl_->loaded = false;
  impl_->source.reset();
  impl_->spec = ModelSpec{};
  impl_->spec.kind = impl_->kind;
  define_variables(*impl_);
}

bool EncoderModel::isLoaded() const { return impl_->loaded; }

void EncoderModel::save(std::ostream& os) const {
  check_loaded(*impl_);
  // Works on a copy. Fields without a variable, such as gain and prod1 with an embedding put into
  // it, are carried over as they stand.
  ModelSpec spec = impl_->spec;
  spec.file_version = get<std::string>("file-version");
  spec.sample_frequency = get<float>("sample-frequency");
  if (impl_->kind == ModelSpec::Kind::Enhancement) {
    spec.chunk_size = get<int>("chunk-size");
    spec.frame_shift = get<float>("frame-shift");
    spec.strength = get<float>("enhancement-strength");
  } else {
    spec.frame_length = get<float>("frame-length");
  }
  write_model(os, spec);
}

template <class T>
const T& EncoderModel::get(const std::string& name) const {
  // There is no conversion: get<int> on "frame-shift" throws. The reference points into the table
  // and lasts until the next load or unload.
  const T* value = std::get_if<T>(&find(*impl_, name).value);
  if (!value) fail("variable \"" + name + "\" has another type");
  return *value;
}

template <class T>
void EncoderModel::set(const std::string& name, const T& value) {
  Variable& v = const_cast<Variable&>(find(*impl_, name));
  if (!std::holds_alternative<T>(v.value)) fail("variable \"" + name + "\" has another type");
  if (!v.valid(Value(value))) fail("value of variable \"" + name + "\" out of range");
  v.value = value;
}

// The template bodies live in this file, so callers elsewhere can link only the types listed. set
// has no std::string form, which leaves "file-version" readable but not settable.
template const int& EncoderModel::get<int>(const std::string&) const;
template const float& EncoderModel::get<float>(const std::string&) const;
template const bool& EncoderModel::get<bool>(const std::string&) const;
template const std::string& EncoderModel::get<std::string>(const std::string&) const;
template void EncoderModel::set<int>(const std::string&, const int&);
template void EncoderModel::set<float>(const std::string&, const float&);
template void EncoderModel::set<bool>(const std::string&, const bool&);

void EncoderModel::setSpeakerEmbedding(DRMatrix<float> embedding) {
  check_loaded(*impl_);
  // Changes spec itself, so save writes the embedding, while load and unload discard it.
  std::vector<float>& bias = impl_->spec.prod1;
  if (impl_->kind != ModelSpec::Kind::Enhancement || bias.empty()) fail("the model has no layer \"prod1\"");
  if (embedding.size() != bias.size()) fail("embedding does not fit layer \"prod1\"");
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = embedding.data()[i];
}

SEModel::SEModel() : EncoderModel(ModelSpec::Kind::Enhancement) {}

void SEModel::startEnhancement(std::shared_ptr<Input<short>> source) {
  check_loaded(*impl_);
  // A null source is accepted here and makes the next enhance throw.
  impl_->source = std::move(source);
  impl_->steps = 0;
}

E2EResult SEModel::enhance(int* state) {
  check_loaded(*impl_);
  if (!impl_->source) fail("enhancement not started");
  // steps is counted only when fail_after is nonzero. With fail_after 3, two steps pass, then the
  // third and later ones throw until startEnhancement resets the count.
  if (impl_->spec.fail_after && ++impl_->steps >= impl_->spec.fail_after) fail("enhancement step failed");
  // Dividing last keeps the precision: 5 x 10 x 16000 / 1000 is 800 samples, and at 44100 Hz it is
  // 2205, where dividing the rate first would give 2200.
  const std::size_t step = static_cast<std::size_t>(get<int>("chunk-size")) *
                           static_cast<std::size_t>(get<float>("frame-shift")) *
                           static_cast<std::size_t>(get<float>("sample-frequency")) / 1000;
  std::vector<short> in;
  std::size_t got = impl_->source->data(in, step, 0);
  // Keeps the loops below inside the vector if the source reports more samples than it put there.
  got = std::min(got, in.size());
  const float s = get<float>("enhancement-strength");
  // Strength 0 passes the input through and 1 applies the full gain. Strength 0.4 with gain 0.5
  // gives 0.6 + 0.2 = 0.8, so a sample of 1000 becomes 800.
  const float gain = (1.0f - s) + s * impl_->spec.gain;
  std::vector<float> out(got);
  for (std::size_t i = 0; i < got; ++i) out[i] = static_cast<float>(in[i]) * gain;
  {
    std::lock_guard guard(g_tap_lock);
    g_tap.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got));
  }
  E2EResult result;
  result.set("enhanced", got ? DRMatrix<float>(out.data(), 1, got, 0) : DRMatrix<float>());
  // A source that ends exactly on a step boundary still reports 0 here; the next call finds no
  // samples, returns an empty matrix and reports 1.
  if (state && got < step) *state = 1;
  else if (state) *state = 0;
  return result;
}

void SEModel::stopEnhancement() {
  check_loaded(*impl_);
  impl_->source.reset();
}

SpkEncModel::SpkEncModel() : EncoderModel(ModelSpec::Kind::SpeakerEncoder) {}

E2EResult SpkEncModel::encode(std::shared_ptr<Input<short>> source) {
  check_loaded(*impl_);
  if (!source) fail("no audio source");
  std::vector<short> samples;
  constexpr std::size_t kPiece = 160;  // 10 ms: fits the smallest queue of one model step
  for (;;) {
    const std::size_t before = samples.size();
    const std::size_t got = source->data(samples, kPiece, 0);
    // Drops anything appended beyond the reported count, so that it cannot enter the averages.
    samples.resize(before + std::min(got, samples.size() - before));
    if (got < kPiece) break;
  }
  const std::size_t d = impl_->spec.embed_size;
  std::vector<float> embed(d, 0.0f);
  if (!samples.empty()) {
    // Cuts the recording into d nearly equal slices and stores each mean, scaled to -1..1. With d
    // = 8, 16000 samples give 2000 per slice; 3 samples leave some slices empty, and those stay 0.
    for (std::size_t k = 0; k < d; ++k) {
      const std::size_t first = samples.size() * k / d, last = samples.size() * (k + 1) / d;
      double sum = 0.0;
      for (std::size_t i = first; i < last; ++i) sum += samples[i];
      embed[k] = last > first ? static_cast<float>(sum / static_cast<double>(last - first) / 32768.0) : 0.0f;
    }
  }
  E2EResult result;
  result.set("embed", DRMatrix<float>(embed.data(), 1, d, 0));
  return result;
}

std::vector<short> lastEnhanceInput() {
  std::lock_guard guard(g_tap_lock);
  return g_tap;
}

}  // namespace least_models
