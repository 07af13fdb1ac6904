// Helpers of the element tree's sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "xaml/xaml.h"

namespace soundry::xaml::detail {

// The bytes of a regular file, at most `limit` of them. The name is opened without waiting and
// checked on what was opened, so a FIFO, a device or a directory under it (also one put there
// after an earlier look) is refused at once, never waited on. Empty when it is none or does not open.
std::optional<std::string> read_regular_file(std::filesystem::path const& file, std::size_t limit = SIZE_MAX);

// Memory for the objects markup makes: a page makes and drops hundreds of objects of a few
// sizes at once, which the general heap serves slowly; freed blocks wait, per thread and
// size, for the next page.
void* element_block(std::size_t size);
void free_element_block(void* block, std::size_t size) noexcept;

template <class T>
struct ElementAllocator {
    using value_type = T;
    ElementAllocator() = default;
    template <class U>
    ElementAllocator(ElementAllocator<U> const&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(element_block(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_element_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(ElementAllocator<U> const&) const noexcept { return true; }
};

// A new object of markup, its memory from element_block.
template <class T>
std::shared_ptr<T> make_object() {
    return std::allocate_shared<T>(ElementAllocator<T>{});
}

// The object as an element, sharing its ownership; null when it is none.
inline std::shared_ptr<UIElement> element_of(std::shared_ptr<DependencyObject> const& object) {
    auto* element = object ? object->as_element() : nullptr;
    return element ? std::shared_ptr<UIElement>(object, element) : nullptr;
}

// What an image's Source names: the URI, the package file (empty when the URI names none)
// and the file's pixel size (0 x 0 when it is missing or no PNG).
struct PackageImage {
    std::string uri, file;
    Size size{};
};
// Remembered per URI while the package folder stays the same.
std::shared_ptr<const PackageImage> package_image(std::string_view uri);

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
