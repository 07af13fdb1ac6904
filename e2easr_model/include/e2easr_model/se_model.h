// The speech-enhancement model: its option table, the waveform mappings on both sides of the
// network, the periodic reset of the network's stream state, the blending of its output
// channels, the run over an audio source in chunks and the optional voice-activity stage in
// front of it.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "e2easr_model/chunk.h"
#include "e2easr_model/encoder_model.h"
#include "e2easr_model/fe_manager.h"
#include "e2easr_model/input.h"

struct FEStream;
class VADModel;
class VADModelInt;
class VADModelImpl;

// A 16-bit sample (as float) to [-1, 1], and back, with the precision steps of the model files'
// training tools.
float normalizeWaveform(float x);
float denormalizeWaveform(float v);

// The samples a silent chunk keeps as left context for the next frame: the frame overlap,
// (frame-length - frame-shift) x sample-frequency / 1000, held to [0, one frame length].
std::uint64_t silenceContextSamples(float sampleFrequency, float frameLength, float frameShift);
// Leaves the most recent `keep` samples of the queue followed by the arriving ones.
void keepSilenceContext(BufferMemory& queue, const std::vector<short>& arriving, std::uint64_t keep);

class SEModelImpl : public EncoderModelImpl {
public:
    SEModelImpl();
    ~SEModelImpl() override;
    SEModelImpl(const SEModelImpl&) = delete;
    SEModelImpl& operator=(const SEModelImpl&) = delete;

    // One matrix of samples (waveform mode) or feature frames through the network; the result
    // holds "enhanced".
    E2EResult execute(const Eigen::MatrixXf& input) override;
    void clear() override;

    // Opens a run on the source (an empty source only resets the counters and the network).
    void startEnhancement(std::shared_ptr<Input<short>> source);
    // The next block of the run; `*state` becomes 1 once the input has ended.
    E2EResult enhance(int* state);
    void stopEnhancement();

    void setVADModel(std::shared_ptr<VADModel> vad);
    void clearVADModel();
    // Whether the attached voice-activity model is the one behind `vad`.
    bool holdsVADModel(const VADModelImpl* vad) const;

    std::shared_ptr<FEConditions> getFEConditions() const;
    std::shared_ptr<FEManager> getFEManager() const { return feManager; }
    std::int32_t getFramesSinceReset() const { return framesSinceReset; }
    // The queue between the voice-activity stage and the feature stream of the present run.
    std::shared_ptr<BufferMemory> getVADBuffer() const { return vadBuffer; }

private:
    bool waveformMode() const;
    // The run's input matrix from the items: a column per item (features) or one row of all
    // their values (waveform).
    Eigen::MatrixXf inputMatrix(const vimora::FlowItemVector& items, bool waveform) const;
    // The execute of `items` with its "enhanced" as a DRMatrix<float>, into `result`.
    void runChunk(const vimora::FlowItemVector& items, bool waveform, E2EResult& result);
    E2EResult enhanceOffline(int* state, bool waveform);

    std::shared_ptr<FEManager> feManager;
    std::shared_ptr<FEStream> inputStream;
    std::int32_t chunkCount = 0;
    std::int32_t framesSinceReset = 0;
    std::shared_ptr<Chunk> previousChunk;
    std::shared_ptr<VADModelInt> vadModel;
    std::shared_ptr<BufferMemory> vadBuffer;
    // The voice-activity model of the present run, as attached when it started.
    std::shared_ptr<VADModelInt> runVadModel;
    // Preprocessor output that did not fit into the chunk it arrived for.
    vimora::FlowItemVector carried;
};

class SEModel : public EncoderModel {
public:
    SEModel();
    ~SEModel() override;

    void startEnhancement(std::shared_ptr<Input<short>> source);
    E2EResult enhance(int* state);
    void stopEnhancement();
    E2EResult execute(const Eigen::MatrixXf& input);
    // A new network stream state; refused on a model that is not loaded.
    void reset();
    void setVADModel(std::shared_ptr<VADModel> vad);
    void clearVADModel();
    std::shared_ptr<FEConditions> getFEConditions() const;
    std::shared_ptr<Preprocessor> getPreprocessor() const;

protected:
    explicit SEModel(std::shared_ptr<EncoderModelImpl> impl);
    SEModelImpl& se() const;
};

// A second handle onto an enhancement model that another model holds.
class SEModelInt : public SEModel {
public:
    explicit SEModelInt(std::shared_ptr<SEModel> model);
    ~SEModelInt() override;
    SEModelImpl* implementation() const { return &se(); }
};
