#include "vimora/io/opener.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "vimora/error.h"

namespace vimora {

bool is_non_regular_file(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

std::shared_ptr<std::istream> ref_input_open(const std::string& resource) {
    if (resource == "-") return std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
    if (is_non_regular_file(resource))
        throw_runtime_error("vimora/src/lib/io/opener", 37, "vimora::ref_input_open", nullptr,
                            "resource is not a regular file: %s", resource.c_str());
    auto stream = std::make_shared<std::ifstream>(resource, std::ios::in | std::ios::binary);
    if (stream->fail() || stream->bad())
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
