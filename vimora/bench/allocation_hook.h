// The benchmark binary's count of blocks taken through the global allocation functions.
#pragma once

namespace vimora_bench {
long allocation_count();
}
