// The speaker-encoder model: one voice recording in, its speaker embedding ("embed", the mean
// of the network's output columns) out.
#pragma once

#include <memory>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/fe_manager.h"
#include "e2easr_model/input.h"

class SpkEncModelImpl : public EncoderModelImpl {
public:
    SpkEncModelImpl();
    ~SpkEncModelImpl() override;

    void clear() override;
    // Reads the whole source. The network's layer states carry over from the previous encode.
    E2EResult encode(std::shared_ptr<Input<short>> source);

private:
    std::shared_ptr<FEManager> feManager;
};

class SpkEncModel : public EncoderModel {
public:
    SpkEncModel();
    E2EResult encode(std::shared_ptr<Input<short>> source);
};
