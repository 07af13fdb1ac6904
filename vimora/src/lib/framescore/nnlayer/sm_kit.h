// Weights of a layer as named objects of a shared-memory segment: a matrix is its float array
// with "_rows" and "_cols", a vector its array with "_size", a scalar one object. Building goes
// through an SMBuild that removes, when the build fails, every object it made.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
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
    // One value: a float, a 32-bit integer or a bool.
    template <class T>
    void put_scalar(const std::string& field, T value) {
        static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t> ||
                      std::is_same_v<T, bool>);
        manager_.construct<T>(field)(value);
        made_.push_back({manager_.full_name(field), &destroy<T>});
    }
    // A matrix: "<field>", "<field>_rows", "<field>_cols"; a view into the segment.
    MatrixView put_matrix(const std::string& field, const Eigen::Ref<const RowMajorMatrixXf>& m);
    // A vector: "<field>", "<field>_size".
    VectorView put_vector(const std::string& field, const Eigen::Ref<const Eigen::VectorXf>& v);

    // Keeps everything made so far.
    void commit() { made_.clear(); }
    // Takes over what another build on the same segment made: this build now keeps or removes
    // it, and the other one holds nothing.
    void adopt(SMBuild& other);

private:
    template <class T>
    static void destroy(SMSegment& segment, const char* name) {
        segment.destroy<T>(name);
    }
    struct Made {
        std::string name;
        void (*destroy)(SMSegment&, const char*);
    };
    SMManager manager_;
    std::vector<Made> made_;
};

// The factories of a shared-memory layer class: new Layer(name, manager), then load_xml(element)
// when an element is given, else load_binary(stream); or load_shared_memory().
template <class Layer>
SMNNLayerBuilder::Factory sm_loading_factory() {
    return [](const std::string& name, SMManager manager, const XmlNode* element,
              std::istream& stream) {
        auto layer = std::make_unique<Layer>(name, manager);
        if (element != nullptr)
            layer->load_xml(element);
        else
            layer->load_binary(stream);
        return std::unique_ptr<NNLayer>(std::move(layer));
    };
}
template <class Layer>
SMNNLayerFinder::Factory sm_finding_factory() {
    return [](const std::string& name, SMManager manager) {
        auto layer = std::make_unique<Layer>(name, manager);
        layer->load_shared_memory();
        return std::unique_ptr<NNLayer>(std::move(layer));
    };
}

[[noreturn]] void missing_object(const std::string& field, const char* owner, const Where& where);

// Finding objects that another process built. A missing object raises "<owner>::<field> data
// does not exist in shared memory."; recorded sizes that are negative or disagree with the
// array's recorded length raise "<owner>::<field> holds <n> values, not <rows> x <cols>".
// `owner` is the class text of the messages ("SMLSTMLayer").
MatrixView find_matrix(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where);
VectorView find_vector(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where);
// One value (float, 32-bit integer or bool).
template <class T>
T find_scalar(const SMManager& manager, const std::string& field, const char* owner,
              const Where& where) {
    const auto found = manager.find<T>(field);
    if (found.first == nullptr) missing_object(field, owner, where);
    return *found.first;
}

}  // namespace vimora::impl_host::kit
