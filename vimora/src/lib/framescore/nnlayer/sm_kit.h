// Weights of a layer as named objects of a shared-memory segment: a matrix is its float array
// with "_rows" and "_cols", a vector its array with "_size", a scalar one object. Building goes
// through an SMBuild that removes, when the build fails, every object it made.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "layer_kit.h"
#include "vimora/smmanager.h"

namespace vimora::impl_host::kit {

// The objects one build creates under one manager. Unless commit() is called, the destructor
// destroys them again, so a build that fails half-way (a name that exists, a full segment)
// leaves the segment as it found it.
class SMBuild {
public:
    explicit SMBuild(const SMManager& manager) : manager_(manager) {}
    SMBuild(const SMBuild&) = delete;
    SMBuild& operator=(const SMBuild&) = delete;
    ~SMBuild();

    // Creates the named array holding a copy of the values and returns it.
    const float* put_array(const std::string& field, const float* values, std::size_t count);
    void put_int(const std::string& field, std::int32_t value);
    // A matrix: "<field>", "<field>_rows", "<field>_cols"; a view into the segment.
    MatrixView put_matrix(const std::string& field, const Eigen::Ref<const RowMajorMatrixXf>& m);
    // A vector: "<field>", "<field>_size".
    VectorView put_vector(const std::string& field, const Eigen::Ref<const Eigen::VectorXf>& v);

    // Keeps everything made so far.
    void commit() { made_.clear(); }

private:
    SMManager manager_;
    std::vector<std::pair<std::string, bool>> made_;  // full name, whether a float array
};

// Finding objects that another process built. A missing object raises "<owner>::<field> data
// does not exist in shared memory."; recorded sizes that are negative or disagree with the
// array's recorded length raise "<owner>::<field> holds <n> values, not <rows> x <cols>".
// `owner` is the class text of the messages ("SMLSTMLayer").
MatrixView find_matrix(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where);
VectorView find_vector(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where);
std::int32_t find_int(const SMManager& manager, const std::string& field, const char* owner,
                      const Where& where);

}  // namespace vimora::impl_host::kit
