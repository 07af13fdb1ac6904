#include "vimora/io/stream_read.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vimora {
namespace {

bool stream_read_bytes(std::istream& stream, char* into, std::uint64_t size) {
    stream.read(into, static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(stream.gcount()) == size;
}

}  // namespace

std::optional<std::uint64_t> remaining_bytes(std::istream& stream) {
    std::streambuf* buffer = stream.rdbuf();
    if (buffer == nullptr || !stream.good()) return std::nullopt;
    const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1)) return std::nullopt;
    std::streampos end = std::streampos(-1);
    try {
        end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    } catch (...) {
        // A buffer that refuses end-relative seeks by raising cannot tell either.
        return std::nullopt;
    }
    buffer->pubseekpos(here, std::ios::in);
    if (end == std::streampos(-1) || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

bool read_exact(std::istream& stream, std::uint64_t size,
                const std::function<char*()>& destination) {
    if (const auto remaining = remaining_bytes(stream)) {
        if (*remaining < size) return false;
        return stream_read_bytes(stream, destination(), size);
    }
    // The buffer grows only as the data arrives.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 20;
    std::vector<char> data;
    while (data.size() < size) {
        const std::uint64_t step = std::min(chunk, size - data.size());
        const std::size_t at = data.size();
        data.resize(at + step);
        if (!stream_read_bytes(stream, data.data() + at, step)) return false;
    }
    if (size > 0) std::memcpy(destination(), data.data(), size);
    return true;
}

}  // namespace vimora
