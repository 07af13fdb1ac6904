#include "vimora/io/stream_read.h"

#include <algorithm>
#include <cstring>
#include <memory>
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
    // The data is held as it arrives, block by block (no block is moved or zero-filled), and
    // copied once into the destination when all of it is there.
    constexpr std::uint64_t block_size = std::uint64_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::uint64_t read = 0; read < size;) {
        const std::uint64_t step = std::min(block_size, size - read);
        blocks.push_back(std::make_unique_for_overwrite<char[]>(step));
        if (!stream_read_bytes(stream, blocks.back().get(), step)) return false;
        read += step;
    }
    if (size == 0) return true;
    char* into = destination();
    for (std::uint64_t at = 0, k = 0; at < size; at += block_size, ++k)
        std::memcpy(into + at, blocks[k].get(), std::min(block_size, size - at));
    return true;
}

}  // namespace vimora
