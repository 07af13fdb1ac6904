// Standard conversions and checked indexing whose failures carry the texts that the speech
// layer's nested messages quote ("invalid stoi argument", "invalid vector subscript", ...).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2easr_model/messages.h"

// Decimal text to int as std::stoi reads it: leading white space skipped, an optional sign,
// the characters after the digits ignored. No number: std::invalid_argument; outside the int
// range: std::out_of_range.
int textToInt(const std::string& text);

// Text to float as std::stof reads it (decimal, hexadecimal, "inf", "nan"; trailing characters
// ignored). No number: std::invalid_argument; outside the float range: std::out_of_range.
float textToFloat(const std::string& text);

[[noreturn]] void raiseInvalidSubscript();

// items[index], or std::out_of_range when `index` is outside `items`.
template <class T>
const T& elementAt(const std::vector<T>& items, std::size_t index) {
    if (index >= items.size()) raiseInvalidSubscript();
    return items[index];
}

template <class T>
T& elementAt(std::vector<T>& items, std::size_t index) {
    if (index >= items.size()) raiseInvalidSubscript();
    return items[index];
}
