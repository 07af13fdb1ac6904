/*
 * Reads an exact number of bytes from a stream without allocating for a size that a seekable
 * stream cannot supply. read_exactly asks remaining_bytes first and falls back to growing chunks
 * when the length is unknown, with read_raw doing each transfer.
 */
#include "stream_bytes.h"

#include <algorithm>

namespace vimora::detail {

std::optional<std::uint64_t> remaining_bytes(std::istream& stream) {
    std::streambuf* buffer = stream.rdbuf();
    if (buffer == nullptr || !stream.good()) return std::nullopt;
    const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1)) return std::nullopt;
    const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    // Measuring moved the position to the end, so it is put back before any result is returned.
    buffer->pubseekpos(here, std::ios::in);
    if (end == std::streampos(-1) || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

bool read_raw(std::istream& stream, char* into, std::uint64_t size) {
    if (size == 0) return true;
    stream.read(into, static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(stream.gcount()) == size;
}

bool read_exactly(std::istream& stream, std::uint64_t size, std::string& into) {
    into.clear();
    if (const auto remaining = remaining_bytes(stream)) {
        if (*remaining < size) return false;
        into.resize(size);
        return read_raw(stream, into.data(), size);
    }
    constexpr std::uint64_t chunk = std::uint64_t{1} << 20;
    // A size of 2.5 MiB arrives in steps of 1, 1 and 0.5 MiB. On a short read, into keeps its
    // grown size, so its contents count only when the result is true.
    while (into.size() < size) {
        const std::uint64_t step = std::min(chunk, size - into.size());
        const std::size_t at = into.size();
        into.resize(at + step);
        if (!read_raw(stream, into.data() + at, step)) return false;
    }
    return true;
}

}  // namespace vimora::detail
