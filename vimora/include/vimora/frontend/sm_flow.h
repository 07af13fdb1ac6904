// A flow whose description lives in a managed shared-memory segment: the building constructor
// reads the XML, builds the network with the shared-memory node factories and writes the
// description as named objects; the finding constructor builds the same network from those
// objects, in this or another process.
#pragma once

#include <istream>
#include <string>

#include "vimora/frontend/flow.h"
#include "vimora/smmanager.h"

namespace vimora {

class SMFlow : public Flow {
public:
    // Builds from the description in `in` under manager::name. A full segment raises the
    // segment's bad_alloc; any other failure "Failed to construct Flow object" with the failure
    // as its cause. Objects written before a failure stay in the segment.
    SMFlow(std::string name, SMManager manager, std::istream& in);
    // Finds the description another build left under manager::name; failures as above.
    SMFlow(std::string name, SMManager manager);
    ~SMFlow() override;

    SMManager manager;

private:
    void build_in_segment(std::istream& in);
    void find_in_segment();
};

}  // namespace vimora
