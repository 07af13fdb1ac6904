// The test binary replaces the global allocation functions: any request above the cap fails the
// running test and throws std::bad_alloc instead of allocating. Builds with AddressSanitizer
// also refuse larger malloc calls (Eigen's allocator), which aborts the binary with a report.
#pragma once

#include <cstddef>

namespace vimora_test {
inline constexpr std::size_t allocation_cap = std::size_t{64} << 20;
}
