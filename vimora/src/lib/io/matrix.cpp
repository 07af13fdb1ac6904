/*
 * Reads dense matrices from binary or text streams and moves single scalars to and from raw bytes.
 * load_matrix picks the reader by content type: the binary one takes its shape from two leading
 * 64-bit integers, the text one from its data rows. Both expect the elements row by row. Malformed
 * matrix input raises an exception, whereas the scalar functions leave a failed read or write in
 * the stream's state for the caller to check.
 */
#include "vimora/io/matrix.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "stream_read.h"
#include "vimora/error.h"

namespace vimora {
namespace {

constexpr const char* matrix_header = "vimora/include/vimora/io/matrix";

[[noreturn]] void binary_read_failed() {
    throw_runtime_error(matrix_header, 40, "vimora::load_matrix_bin", nullptr,
                        "Failed to read matrix binary");
}

// The match is exact: "text/plain; charset=utf-8" does not count as text, so load_matrix would
// read such a stream as binary.
bool is_text_content_type(const std::string& content_type) {
    return content_type == "text/plain" || content_type == "text/tab-separated-values";
}

}  // namespace

template <class T>
MatrixX<T> load_matrix_bin(std::istream& stream) {
    std::int64_t rows = 0, cols = 0;
    stream.read(reinterpret_cast<char*>(&rows), sizeof rows);
    stream.read(reinterpret_cast<char*>(&cols), sizeof cols);
    if (rows <= 0 || cols <= 0) binary_read_failed();
    // Dividing first avoids signed overflow in rows * cols; cols is known to be positive here.
    if (rows > std::numeric_limits<std::int64_t>::max() / cols) throw std::bad_alloc();
    const std::int64_t count = rows * cols;
    // The byte size can overflow even when the count fits: 2^61 doubles of 8 bytes would need 2^64
    // bytes.
    if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::uint64_t>::max() / sizeof(T))
        binary_read_failed();
    const std::uint64_t size = static_cast<std::uint64_t>(count) * sizeof(T);

    // The record holds the elements row by row: as raw bytes it is the cols x rows column-major
    // matrix, transposed on return.
    MatrixX<T> transposed;
    // The matrix is sized inside the callback, so memory is allocated when read_exact asks for the
    // destination and not up front from the sizes in the header.
    const bool complete = detail::read_exact(stream, size, [&] {
        transposed.resize(cols, rows);
        return reinterpret_cast<char*>(transposed.data());
    });
    if (!complete) binary_read_failed();
    // For a 2 x 3 record holding 1 2 3 4 5 6, transposed is 3 x 2 with 1 2 3 as its first column,
    // which becomes the first row of the result.
    return transposed.transpose();
}

template <class T>
MatrixX<T> load_matrix_text(std::istream& stream) {
    std::vector<T> values;
    std::optional<std::size_t> ncols;
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(stream, line)) {
        boost::algorithm::trim_if(line, boost::algorithm::is_any_of(" \t\n\v\f\r"));
        if (line.empty() || line.front() == '#') continue;
        // Adjacent separators are not merged: "1,,2" and "1, 2" both yield an empty middle field,
        // which the conversion below refuses.
        boost::algorithm::split(fields, line, boost::algorithm::is_any_of("\t\n ,"),
                                boost::algorithm::token_compress_off);
        // The first data row fixes the column count and later rows must match it, which is why the
        // division that gives the row count leaves no remainder.
        if (ncols && fields.size() != *ncols)
            throw_runtime_error(matrix_header, 81, "vimora::load_matrix_text", nullptr,
                                "Column-size error");
        for (const std::string& field : fields) {
            T value;
            if (!boost::conversion::try_lexical_convert(field, value))
                throw_runtime_error(matrix_header, 89, "vimora::load_matrix_text", nullptr,
                                    "Parse error in load_matrix_text");
            values.push_back(value);
        }
        if (!ncols) ncols = fields.size();
    }
    if (!ncols)
        throw_runtime_error(matrix_header, 100, "vimora::load_matrix_text", nullptr,
                            "Empty matrix (ncol == 0)");
    const auto cols = static_cast<Eigen::Index>(*ncols);
    const auto rows = static_cast<Eigen::Index>(values.size()) / cols;
    // The row-major view only refers to the local vector; the conversion to the return type copies
    // the elements before that vector is destroyed.
    return Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        values.data(), rows, cols);
}

template <class T>
MatrixX<T> load_matrix(std::istream& stream, const std::string& content_type) {
    return is_text_content_type(content_type) ? load_matrix_text<T>(stream)
                                              : load_matrix_bin<T>(stream);
}

template <class T>
T load_scalar_bin(std::istream& stream, bool native_order) {
    // Zero-filled so that a short read leaves zeros, not indeterminate bytes, in the part that did
    // not arrive.
    unsigned char bytes[sizeof(T)] = {};
    stream.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (!native_order) std::reverse(std::begin(bytes), std::end(bytes));
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The flag has the opposite sense to the one in load_scalar_bin: true swaps the bytes here, while
// true keeps them there. On a little-endian host, an std::int32_t of 1 with reverse set is written
// as 00 00 00 01.
template <class T>
void dump_scalar_bin(std::ostream& stream, T value, bool reverse) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof bytes);
    if (reverse) std::reverse(std::begin(bytes), std::end(bytes));
    stream.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated below; a new type needs its own line.
template MatrixX<float> load_matrix_bin<float>(std::istream&);
template MatrixX<std::int32_t> load_matrix_bin<std::int32_t>(std::istream&);
template MatrixX<double> load_matrix_bin<double>(std::istream&);
template MatrixX<std::uint16_t> load_matrix_bin<std::uint16_t>(std::istream&);
template MatrixX<float> load_matrix_text<float>(std::istream&);
template MatrixX<std::int32_t> load_matrix_text<std::int32_t>(std::istream&);
template MatrixX<double> load_matrix_text<double>(std::istream&);
template MatrixX<float> load_matrix<float>(std::istream&, const std::string&);
template MatrixX<std::int32_t> load_matrix<std::int32_t>(std::istream&, const std::string&);
template MatrixX<double> load_matrix<double>(std::istream&, const std::string&);
template std::int32_t load_scalar_bin<std::int32_t>(std::istream&, bool);
template std::int64_t load_scalar_bin<std::int64_t>(std::istream&, bool);
template double load_scalar_bin<double>(std::istream&, bool);
template void dump_scalar_bin<std::int32_t>(std::ostream&, std::int32_t, bool);
template void dump_scalar_bin<std::int64_t>(std::ostream&, std::int64_t, bool);
template void dump_scalar_bin<double>(std::ostream&, double, bool);

}  // namespace vimora
