// A least form of the speech models' handles, with the interface the AI front end uses of
// them: the library start-up and the model handles with their named, validated variables,
// over the speech models' own result value, matrix type and audio-source interface. Its models are tiny: an enhancement model multiplies each step
// of its input by a gain blended by "enhancement-strength"; a speaker encoder turns a
// recording into a deterministic embedding. Models live in a small binary container of their
// own (see write_model); a truncated or corrupted container is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2easr_model/drmatrix.h"
#include "e2easr_model/input.h"
#include "e2easr_model/result.h"

namespace least_models {

// Registers nothing here; the front end runs it once before its first model.
void initializeModelLibrary();

// What a container holds.
struct ModelSpec {
  enum class Kind : std::uint8_t { Enhancement = 1, SpeakerEncoder = 2 };
  Kind kind = Kind::Enhancement;
  std::string file_version = "least-1";
  float gain = 1.0f;                 // enhancement: output = input x blended gain
  float strength = 1.0f;             // default of "enhancement-strength"
  std::int32_t chunk_size = 5;
  float frame_shift = 10.0f;         // ms
  float sample_frequency = 16000.0f;
  float frame_length = 25.0f;        // speaker encoder, ms
  std::vector<float> prod1;          // enhancement: bias of the speaker layer (absent when empty)
  std::uint32_t embed_size = 8;      // speaker encoder
  std::uint32_t fail_after = 0;      // test aid: the enhancement step (from 1) that raises (0: none)
};

// Writes a container; throws std::runtime_error when the stream fails.
void write_model(std::ostream& os, const ModelSpec& spec);

struct ModelState;

// A model handle: load, unload, save and typed variables by name.
class EncoderModel {
 public:
  virtual ~EncoderModel();
  EncoderModel(const EncoderModel&) = delete;
  EncoderModel& operator=(const EncoderModel&) = delete;

  // Loads a container from a host path (flag unused). Throws when the file cannot be opened,
  // is not a container of this handle's kind, or is truncated or corrupted; the handle is then
  // unloaded.
  void load(const std::string& path, bool flag);
  void unload();
  bool isLoaded() const;
  void save(std::ostream& os) const;

  // get<int>, get<float>, get<bool>, get<std::string>; set<int>, set<float>, set<bool>.
  // Throw for an unknown name, another type, or a value the variable's validator refuses.
  template <class T>
  const T& get(const std::string& name) const;
  template <class T>
  void set(const std::string& name, const T& value);

  // Puts the embedding into the speaker layer "prod1" as its bias.
  void setSpeakerEmbedding(DRMatrix<float> embedding);

 protected:
  explicit EncoderModel(ModelSpec::Kind kind);
  std::shared_ptr<ModelState> impl_;
};

class SEModel : public EncoderModel {
 public:
  SEModel();
  void startEnhancement(std::shared_ptr<Input<short>> source);
  // One step of chunk-size x frame-shift ms read from the source; "enhanced" holds 1 row of
  // samples on the 16-bit scale. *state becomes 1 once the source delivered less than a step.
  E2EResult enhance(int* state);
  void stopEnhancement();
};

class SpkEncModel : public EncoderModel {
 public:
  SpkEncModel();
  // Reads the source to its end; "embed" is 1 x embed-size.
  E2EResult encode(std::shared_ptr<Input<short>> source);
};

// Test aid of the stand-in: the input samples of the latest enhancement step in this process.
std::vector<short> lastEnhanceInput();

}  // namespace least_models
