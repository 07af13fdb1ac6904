// Window surfaces as PNG files (8-bit RGB), through libpng.
#include <png.h>

#include <cstdio>
#include <memory>

#include "ui_internal.h"
#include "win32/error.h"

namespace win32::ui {
namespace {

// Closes the file whichever way a function returns; unique_ptr calls it only for a non-null
// pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// Writes row by row from s.rgb, which must hold exactly width * height * 3 bytes: a 2 x 2 surface
// needs 12. On failure it returns false with the reason in the last error; a file already opened
// stays on disk.
bool write_png(const Surface& s, const std::filesystem::path& file) {
    if (s.width <= 0 || s.height <= 0 || s.rgb.size() != static_cast<std::size_t>(s.width) * s.height * 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    File f(std::fopen(file.c_str(), "wb"));
    if (!f) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // libpng reports errors by jumping back here, so this must be set before the first call that
    // can fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (LONG y = 0; y < s.height; ++y)
        png_write_row(png, s.rgb.data() + static_cast<std::size_t>(y) * s.width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, and the closer ignores fclose's result, so a
    // full disk shows up here.
    if (std::fflush(f.get()) != 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

std::optional<Surface> read_png(const std::filesystem::path& file) {
    File f(std::fopen(file.c_str(), "rb"));
    if (!f) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    Surface s;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // Bounds the size before the pixel buffer is allocated: 16384 x 16384 x 3 bytes is about 805
    // MB at most.
    if (w == 0 || h == 0 || w > 16384 || h > 16384) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    // Reduces what libpng decodes to 8-bit RGB. png_read_update_info() must follow, so that the
    // row size below reflects these conversions.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_palette_to_rgb(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    // The rows are stored w * 3 bytes apart, so a longer decoded row would write past its slot.
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(w) * 3) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    s.width = static_cast<LONG>(w);
    s.height = static_cast<LONG>(h);
    s.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, s.rgb.data() + static_cast<std::size_t>(y) * w * 3, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return s;
}

}  // namespace win32::ui
