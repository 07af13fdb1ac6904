#include "vimora/io/opener.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "vimora/error.h"

namespace vimora {

std::shared_ptr<std::istream> ref_input_open(const std::string& resource) {
    if (resource == "-") return std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
    auto stream = std::make_shared<std::ifstream>(resource, std::ios::in | std::ios::binary);
    std::error_code ignored;
    // A directory opens as a file here but is no resource.
    if (stream->fail() || stream->bad() || std::filesystem::is_directory(resource, ignored))
        throw_runtime_error("vimora/src/lib/io/opener", 37, "vimora::ref_input_open", nullptr,
                            "resource not found: %s", resource.c_str());
    return stream;
}

std::shared_ptr<std::ostream> ref_output_open(const std::string& resource) {
    if (resource == "-") return std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {});
    auto stream = std::make_shared<std::ofstream>(
        resource, std::ios::out | std::ios::binary | std::ios::trunc);
    if (stream->fail() || stream->bad())
        throw_runtime_error("vimora/src/lib/io/opener", 61, "vimora::ref_output_open", nullptr,
                            "resource cannot be opened: %s", resource.c_str());
    return stream;
}

}  // namespace vimora
