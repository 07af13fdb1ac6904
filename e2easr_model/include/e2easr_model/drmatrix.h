// The speech layer's own matrix value: an array of its own with its dimensions and a layout
// flag. Model results that leave the library ("enhanced", "embed", "prob") are DRMatrix<float>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class DRMatrix {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // An empty matrix: 0 x 0, no array.
    DRMatrix() = default;

    // Copies rows x cols elements from `source` into an array of its own. `rowMajor` 0 means
    // element (i, j) at i + j * rows (the order of Eigen's default matrices), non-zero means
    // i * cols + j. Rows or cols 0 give an empty matrix.
    DRMatrix(const T* source, std::size_t rows, std::size_t cols, std::int32_t rowMajor)
        : data_(allocate(elementCount(rows, cols))), rows_(rows), cols_(cols), rowMajor_(rowMajor) {
        copyFrom(source);
    }

    DRMatrix(const DRMatrix& other)
        : data_(allocate(other.size())),
          rows_(other.rows_),
          cols_(other.cols_),
          rowMajor_(other.rowMajor_) {
        copyFrom(other.data());
    }

    // Keeps the present array when the element count stays the same and overwrites it in
    // place; otherwise takes a new array (the old one goes with its last owner).
    DRMatrix& operator=(const DRMatrix& other) {
        if (this == &other) return *this;
        const std::size_t count = other.size();
        if (count != size()) data_ = allocate(count);
        rows_ = other.rows_;
        cols_ = other.cols_;
        rowMajor_ = other.rowMajor_;
        copyFrom(other.data());
        return *this;
    }

    // Moves take the array; the source is left empty.
    DRMatrix(DRMatrix&& other) noexcept
        : data_(std::move(other.data_)),
          rows_(std::exchange(other.rows_, 0)),
          cols_(std::exchange(other.cols_, 0)),
          rowMajor_(std::exchange(other.rowMajor_, 0)) {}

    DRMatrix& operator=(DRMatrix&& other) noexcept {
        if (this == &other) return *this;
        data_ = std::move(other.data_);
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        rowMajor_ = std::exchange(other.rowMajor_, 0);
        return *this;
    }

    const T* data() const { return data_.get(); }
    T* data() { return data_.get(); }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::int32_t rowMajor() const { return rowMajor_; }
    std::size_t size() const { return rows_ * cols_; }

    // Same dimensions and the same element bytes. The layout flags are not compared.
    bool equals(const DRMatrix& other) const {
        if (rows_ != other.rows_ || cols_ != other.cols_) return false;
        const std::size_t count = size();
        return count == 0 || std::memcmp(data(), other.data(), count * sizeof(T)) == 0;
    }

private:
    // rows x cols, refused with std::bad_alloc when the byte count would not fit 64 bits.
    static std::size_t elementCount(std::size_t rows, std::size_t cols) {
        constexpr std::size_t kMaxElements = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (rows != 0 && cols > kMaxElements / rows) throw std::bad_alloc();
        return rows * cols;
    }

    static std::shared_ptr<T[]> allocate(std::size_t count) {
        if (count == 0) return nullptr;
        return std::shared_ptr<T[]>(new T[count]);
    }

    void copyFrom(const T* source) {
        const std::size_t count = size();
        if (count != 0) std::memcpy(data_.get(), source, count * sizeof(T));
    }

    std::shared_ptr<T[]> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::int32_t rowMajor_ = 0;
};
