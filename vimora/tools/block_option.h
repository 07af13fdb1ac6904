// The "--block N" option of the tools that feed frames in blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vimora::tools {

// When the arguments begin with "--block", takes it and its value off them and returns true
// with `block` set, or false when the value is not a whole number of 1 or more written in
// decimal digits. Other arguments are left alone (true, `block` unset).
inline bool take_block_option(std::vector<std::string>& args, std::optional<std::size_t>& block) {
    if (args.empty() || args.front() != "--block") return true;
    if (args.size() < 2) return false;
    const std::string& text = args[1];
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::size_t n = std::stoul(text);
    if (n == 0) return false;
    block = n;
    args.erase(args.begin(), args.begin() + 2);
    return true;
}

}  // namespace vimora::tools
