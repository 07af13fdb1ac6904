/*
 * Writes layer weights into named shared-memory objects and finds them again by the same names. On
 * the building side each created object is recorded together with the function that destroys it,
 * until commit or adopt empties the record. On the finding side the array comes first, then its
 * recorded sizes, and a view is returned once the two agree. The views point into the segment and
 * own nothing, so the objects must outlive them.
 */
#include "sm_kit.h"

namespace vimora::impl_host::kit {

SMBuild::~SMBuild() {
    // Objects go in reverse order of creation. After commit or adopt the list is empty and nothing
    // is destroyed.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        it->destroy(*manager_.segment(), it->name.c_str());
}

void SMBuild::adopt(SMBuild& other) {
    made_.insert(made_.end(), other.made_.begin(), other.made_.end());
    // Without this both builds would destroy the same objects.
    other.made_.clear();
}

const float* SMBuild::put_array(const std::string& field, const float* values,
                                std::size_t count) {
    float* array = manager_.construct<float>(field)[count](0.0f);
    // Recorded right after creation, so that a later failure in the same build removes the array
    // too.
    made_.push_back({manager_.full_name(field), &destroy<float>});
    std::copy(values, values + count, array);
    return array;
}

MatrixView SMBuild::put_matrix(const std::string& field,
                               const Eigen::Ref<const RowMajorMatrixXf>& m) {
    // The argument may be a block with gaps between its rows, while put_array copies one unbroken
    // run of values.
    const RowMajorMatrixXf rows = m;  // contiguous row by row
    const float* data = put_array(field, rows.data(), static_cast<std::size_t>(rows.size()));
    // The sizes are stored as 32-bit integers, and find_matrix looks them up with that same type.
    put_scalar(field + "_rows", static_cast<std::int32_t>(rows.rows()));
    put_scalar(field + "_cols", static_cast<std::int32_t>(rows.cols()));
    return MatrixView{data, rows.rows(), rows.cols()};
}

VectorView SMBuild::put_vector(const std::string& field,
                               const Eigen::Ref<const Eigen::VectorXf>& v) {
    const Eigen::VectorXf values = v;
    const float* data = put_array(field, values.data(), static_cast<std::size_t>(values.size()));
    put_scalar(field + "_size", static_cast<std::int32_t>(values.size()));
    return VectorView{data, values.size()};
}

void missing_object(const std::string& field, const char* owner, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "%s::%s data does not exist in shared memory.", owner, field.c_str());
}

namespace {

std::pair<const float*, std::size_t> find_array(const SMManager& manager,
                                                const std::string& field, const char* owner,
                                                const Where& where) {
    const auto found = manager.find<float>(field);
    if (found.first == nullptr) missing_object(field, owner, where);
    return found;
}

void check_count(std::size_t stored, std::int64_t rows, std::int64_t cols,
                 const std::string& field, const char* owner, const Where& where) {
    // The signs are tested first because -2 x -3 would otherwise match an array of 6 values. The
    // sizes come from 32-bit objects, so their product fits in 64 bits. An array of 6 passes as 2
    // x 3 and fails as 3 x 3.
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows * cols) != stored)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "%s::%s holds %zu values, not %lld x %lld", owner, field.c_str(),
                            stored, static_cast<long long>(rows), static_cast<long long>(cols));
}

}  // namespace

MatrixView find_matrix(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where) {
    const auto array = find_array(manager, field, owner, where);
    const std::int64_t rows =
        find_scalar<std::int32_t>(manager, field + "_rows", owner, where);
    const std::int64_t cols =
        find_scalar<std::int32_t>(manager, field + "_cols", owner, where);
    check_count(array.second, rows, cols, field, owner, where);
    return MatrixView{array.first, rows, cols};
}

VectorView find_vector(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where) {
    const auto array = find_array(manager, field, owner, where);
    const std::int64_t size =
        find_scalar<std::int32_t>(manager, field + "_size", owner, where);
    // A vector is checked as a matrix with a single column.
    check_count(array.second, size, 1, field, owner, where);
    return VectorView{array.first, size};
}

}  // namespace vimora::impl_host::kit
