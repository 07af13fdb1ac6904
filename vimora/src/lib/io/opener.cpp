/*
 * Opens named resources as input or output streams, with "-" standing for standard input or
 * output. Input paths go through a descriptor-based open that also reports non-regular files, and
 * ref_input_open turns its failures into exceptions. The standard streams are handed out with a
 * deleter that does nothing, so dropping the last reference does not destroy them.
 */
#include "vimora/io/opener.h"

#include <ext/stdio_filebuf.h>

#include "common/regular_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "vimora/error.h"

namespace vimora {
namespace {

// An input stream over a descriptor it owns.
class DescriptorStream : public std::istream {
public:
    // The base starts with a null buffer because buffer_ is not constructed until after it; the
    // rdbuf call then attaches the buffer and clears the error state that the null one caused.
    explicit DescriptorStream(int fd) : std::istream(nullptr), buffer_(fd, std::ios::in | std::ios::binary) {
        rdbuf(&buffer_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

// A missing path or a failed status query gives false; a directory gives true.
bool is_non_regular_file(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

std::unique_ptr<std::istream> open_regular_file(const std::string& path, bool& not_regular) {
    const soundry::RegularFile file = soundry::open_regular_file_fd(path.c_str());
    not_regular = file.not_regular;
    if (file.fd < 0) return nullptr;
    // From here the stream owns the descriptor and closes it when destroyed.
    return std::make_unique<DescriptorStream>(file.fd);
}

std::shared_ptr<std::istream> ref_input_open(const std::string& resource) {
    if (resource == "-") return std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
    bool not_regular = false;
    std::shared_ptr<std::istream> stream = open_regular_file(resource, not_regular);
    // Tested before the null check so that a non-regular file gets its own message and not
    // "resource not found".
    if (not_regular)
        throw_runtime_error("vimora/src/lib/io/opener", 37, "vimora::ref_input_open", nullptr,
                            "resource is not a regular file: %s", resource.c_str());
    if (!stream)
        throw_runtime_error("vimora/src/lib/io/opener", 37, "vimora::ref_input_open", nullptr,
                            "resource not found: %s", resource.c_str());
    return stream;
}

std::shared_ptr<std::ostream> ref_output_open(const std::string& resource) {
    if (resource == "-") return std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {});
    // Opening truncates, so an existing file loses its contents even if nothing is written
    // afterwards.
    auto stream = std::make_shared<std::ofstream>(
        resource, std::ios::out | std::ios::binary | std::ios::trunc);
    if (stream->fail() || stream->bad())
        throw_runtime_error("vimora/src/lib/io/opener", 61, "vimora::ref_output_open", nullptr,
                            "resource cannot be opened: %s", resource.c_str());
    return stream;
}

void refuse_standard_input(const std::string& name, const char* what, const char* file, unsigned line,
                           const char* function) {
    if (name == "-")
        throw_runtime_error(file, line, function, nullptr, "%s resource \"-\" (standard input) is refused", what);
}

}  // namespace vimora
