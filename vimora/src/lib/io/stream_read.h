// The library's own sources reach the bounded reader under its older, internal name.
#pragma once

#include "vimora/io/stream_read.h"

namespace vimora::detail {

using vimora::read_exact;
using vimora::remaining_bytes;

}  // namespace vimora::detail
