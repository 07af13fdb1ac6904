// The voice-activity model: per chunk of feature frames the network's class probabilities, the
// decision whether voice is present and a hangover of a set number of chunks; optionally an
// enhancement model run on every chunk before the decision.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/fe_manager.h"
#include "e2easr_model/input.h"

struct FEStream;
class SEModel;
class SEModelInt;
class SEModelImpl;

// An enhanced value as a 16-bit sample: truncated toward zero and held to the 16-bit range; a
// NaN is silence.
short enhancedSample(float value);

class VADModelImpl : public EncoderModelImpl {
public:
    VADModelImpl();
    ~VADModelImpl() override;
    VADModelImpl(const VADModelImpl&) = delete;
    VADModelImpl& operator=(const VADModelImpl&) = delete;

    // One network run over a feature matrix and the chunk decision: "prob", "active",
    // "hangover".
    E2EResult execute(const Eigen::MatrixXf& features) override;
    void clear() override;
    // At least one frame whose silence probability (row 0) is not above "thr-vad".
    bool isActive(const Eigen::MatrixXf& prob) const;

    void startDetection(std::shared_ptr<Input<short>> source);
    E2EResult detect(int* state);
    void stopDetection();
    void setSEModel(std::shared_ptr<SEModel> se);
    void clearSEModel();
    // Whether the attached enhancement model is the one behind `se`.
    bool holdsSEModel(const SEModelImpl* se) const;
    std::shared_ptr<FEConditions> getFEConditions() const;

private:
    struct EnhancedPath {
        std::shared_ptr<FEStream> stream;
        std::shared_ptr<BufferMemory> buffer;
        std::shared_ptr<Preprocessor> preprocessor;
    };

    // The features of the enhanced signal (mode 1) and of the enhanced features (mode 2);
    // `enhancement` receives the attached model's result.
    Eigen::MatrixXf enhancedWaveformFeatures(bool flush, E2EResult& enhancement);
    Eigen::MatrixXf enhancedFeatures(const std::vector<std::vector<float>>& frames, bool flush,
                                     E2EResult& enhancement);
    // The attached model's preprocessor over `frames`, flushed when asked.
    Eigen::MatrixXf attachedPreprocess(const Eigen::MatrixXf& frames, bool flush) const;
    // The enhanced-signal path's features from the items its stream delivered.
    Eigen::MatrixXf enhancedPathFeatures(ItemList items, bool flush) const;

    std::shared_ptr<FEManager> feManager;
    std::shared_ptr<FEStream> inputStream;
    std::int32_t chunkCount = 0;
    std::int32_t hangoverCount = -1;
    std::shared_ptr<InputSampleWrapper> inputWrapper;
    std::shared_ptr<SEModelInt> seModel;
    EnhancedPath enhancedPath;
    int seMode = 0;
    // Preprocessor output that did not fit into the chunk it arrived for.
    std::vector<vimora::FlowItem> carried;
};

class VADModel : public EncoderModel {
public:
    VADModel();
    VADModel(const VADModel& other);
    ~VADModel() override;

    void startDetection(std::shared_ptr<Input<short>> source);
    E2EResult detect(int* state);
    void stopDetection();
    void setSEModel(std::shared_ptr<SEModel> se);
    void clearSEModel();
    E2EResult execute(const Eigen::MatrixXf& features);
    std::shared_ptr<FEConditions> getFEConditions() const;

protected:
    explicit VADModel(std::shared_ptr<EncoderModelImpl> impl);
    VADModelImpl& vad() const;
};

// A second handle onto a voice-activity model that another model holds.
class VADModelInt : public VADModel {
public:
    explicit VADModelInt(std::shared_ptr<VADModel> model);
    ~VADModelInt() override;
    VADModelImpl* implementation() const { return &vad(); }
};
