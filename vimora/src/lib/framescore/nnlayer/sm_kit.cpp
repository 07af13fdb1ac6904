#include "sm_kit.h"

namespace vimora::impl_host::kit {

SMBuild::~SMBuild() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if (it->second)
            manager_.segment()->destroy<float>(it->first.c_str());
        else
            manager_.segment()->destroy<std::int32_t>(it->first.c_str());
    }
}

const float* SMBuild::put_array(const std::string& field, const float* values,
                                std::size_t count) {
    float* array = manager_.construct<float>(field)[count](0.0f);
    made_.emplace_back(manager_.full_name(field), true);
    std::copy(values, values + count, array);
    return array;
}

void SMBuild::put_int(const std::string& field, std::int32_t value) {
    manager_.construct<std::int32_t>(field)(value);
    made_.emplace_back(manager_.full_name(field), false);
}

MatrixView SMBuild::put_matrix(const std::string& field,
                               const Eigen::Ref<const RowMajorMatrixXf>& m) {
    const RowMajorMatrixXf rows = m;  // contiguous row by row
    const float* data = put_array(field, rows.data(), static_cast<std::size_t>(rows.size()));
    put_int(field + "_rows", static_cast<std::int32_t>(rows.rows()));
    put_int(field + "_cols", static_cast<std::int32_t>(rows.cols()));
    return MatrixView{data, rows.rows(), rows.cols()};
}

VectorView SMBuild::put_vector(const std::string& field,
                               const Eigen::Ref<const Eigen::VectorXf>& v) {
    const Eigen::VectorXf values = v;
    const float* data = put_array(field, values.data(), static_cast<std::size_t>(values.size()));
    put_int(field + "_size", static_cast<std::int32_t>(values.size()));
    return VectorView{data, values.size()};
}

namespace {

[[noreturn]] void missing(const std::string& field, const char* owner, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "%s::%s data does not exist in shared memory.", owner, field.c_str());
}

std::pair<const float*, std::size_t> find_array(const SMManager& manager,
                                                const std::string& field, const char* owner,
                                                const Where& where) {
    const auto found = manager.find<float>(field);
    if (found.first == nullptr) missing(field, owner, where);
    return found;
}

void check_count(std::size_t stored, std::int64_t rows, std::int64_t cols,
                 const std::string& field, const char* owner, const Where& where) {
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows * cols) != stored)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "%s::%s holds %zu values, not %lld x %lld", owner, field.c_str(),
                            stored, static_cast<long long>(rows), static_cast<long long>(cols));
}

}  // namespace

std::int32_t find_int(const SMManager& manager, const std::string& field, const char* owner,
                      const Where& where) {
    const auto found = manager.find<std::int32_t>(field);
    if (found.first == nullptr) missing(field, owner, where);
    return *found.first;
}

MatrixView find_matrix(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where) {
    const auto array = find_array(manager, field, owner, where);
    const std::int64_t rows = find_int(manager, field + "_rows", owner, where);
    const std::int64_t cols = find_int(manager, field + "_cols", owner, where);
    check_count(array.second, rows, cols, field, owner, where);
    return MatrixView{array.first, rows, cols};
}

VectorView find_vector(const SMManager& manager, const std::string& field, const char* owner,
                       const Where& where) {
    const auto array = find_array(manager, field, owner, where);
    const std::int64_t size = find_int(manager, field + "_size", owner, where);
    check_count(array.second, size, 1, field, owner, where);
    return VectorView{array.first, size};
}

}  // namespace vimora::impl_host::kit
