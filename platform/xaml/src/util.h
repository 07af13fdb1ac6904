// Helpers of the element tree's sources.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "xaml/xaml.h"

namespace soundry::xaml::detail {

// A number as the dump and GetValue write it (no trailing zeros).
std::string format_number(double v);
std::string format_color(Color c);
std::string format_thickness(Thickness t);

// The enum value whose name is `text`; PropertyValueError listing the names otherwise.
template <class E, class Names>
E parse_enum_in(std::string_view text, Names const& names) {
    for (auto const& [name, value] : names)
        if (name == text) return value;
    std::string known;
    for (auto const& n : names) known += (known.empty() ? "" : ", ") + std::string(n.first);
    throw PropertyValueError("\"" + std::string(text) + "\" is none of " + known);
}
template <class E>
E parse_enum(std::string_view text, std::initializer_list<std::pair<std::string_view, E>> names) {
    return parse_enum_in<E>(text, names);
}
template <class E, std::size_t N>
E parse_enum(std::string_view text, const std::pair<std::string_view, E> (&names)[N]) {
    return parse_enum_in<E>(text, names);
}
template <class E, std::size_t N>
std::string enum_name(E value, const std::pair<std::string_view, E> (&names)[N]) {
    for (auto const& [name, v] : names)
        if (v == value) return std::string(name);
    return std::to_string(static_cast<int>(value));
}

inline constexpr std::pair<std::string_view, Visibility> kVisibility[] = {
    {"Visible", Visibility::Visible}, {"Collapsed", Visibility::Collapsed}};
inline constexpr std::pair<std::string_view, HorizontalAlignment> kHorizontal[] = {
    {"Left", HorizontalAlignment::Left}, {"Center", HorizontalAlignment::Center},
    {"Right", HorizontalAlignment::Right}, {"Stretch", HorizontalAlignment::Stretch}};
inline constexpr std::pair<std::string_view, VerticalAlignment> kVertical[] = {
    {"Top", VerticalAlignment::Top}, {"Center", VerticalAlignment::Center},
    {"Bottom", VerticalAlignment::Bottom}, {"Stretch", VerticalAlignment::Stretch}};
inline constexpr std::pair<std::string_view, Stretch> kStretch[] = {
    {"None", Stretch::None}, {"Fill", Stretch::Fill}, {"Uniform", Stretch::Uniform},
    {"UniformToFill", Stretch::UniformToFill}};

}  // namespace soundry::xaml::detail
