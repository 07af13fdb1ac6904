// An NN parameter whose layers keep their data in a managed shared-memory segment: one process
// places the network there from the binary form, others rebuild it from the segment by name.
#pragma once

#include <cstdint>

#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/smmanager.h"

namespace vimora::impl_host {

// Objects under the prefix P of the manager: P::layer[i]::id and ::type with the layer's own
// objects under P::layer[i], P::link[j]::from and ::to, then P::ninput, P::noutput, P::nlayers
// and P::nlinks. The counts are written last, so a reader that finds them finds everything.
class SMNNParameter : public NNParameter {
public:
    SMNNParameter(std::uint32_t build_mode, SMManager manager);

    // Reads the binary form, making each layer through the SMNNLayerBuilder registry, and
    // places the parameter in the segment.
    void load_binary_stream(std::istream& stream) override;
    // Rebuilds the parameter from the segment, finding each layer through SMNNLayerFinder.
    void load_shared_memory();

    const SMManager& manager() const { return manager_; }

private:
    SMManager manager_;
};

}  // namespace vimora::impl_host
