// Records of the conformer block over "TestScale" sub-layers (the test layers registered): the
// entries of named sub-layers and the block's fields around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/conformer.h"

namespace vimora_test {

using vimora::impl_host::ConformerLayer;

template <class T>
std::string bytes_of(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
inline std::string text_field(const std::string& text) {
    return bytes_of<std::uint64_t>(text.size()) + text;
}

// A "TestScale" entry of the given name and factor.
inline std::string scale_entry(const std::string& name, float factor) {
    return text_field(name) + text_field("TestScale") + bytes_of(factor);
}
inline std::string all_names(const std::vector<std::string>& names) {
    std::string entries;
    float factor = 1;
    for (const auto& name : names) entries += scale_entry(name, factor++);
    return entries;
}
inline std::vector<std::string> the_names() {
    return {ConformerLayer::component_names.begin(), ConformerLayer::component_names.end()};
}
inline const std::string empty_block(4, '\0');

inline std::string record(const std::string& label, std::int32_t cache_frame, std::int32_t last,
                          std::uint64_t count, const std::string& entries,
                          const std::string& optional = empty_block) {
    return label + bytes_of(cache_frame) + bytes_of(last) + bytes_of(count) + entries + optional;
}
inline std::string record_of(const std::vector<std::string>& names, const char* label = "Conformer") {
    return record(label, 16, 1, names.size(), all_names(names));
}

}  // namespace vimora_test
