// Named, typed variables with a read-only mark, a help text and a validator, and the validators
// of the option tables.
#pragma once

#include <Eigen/Core>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2easr_model/drmatrix.h"
#include "e2easr_model/messages.h"

class E2EResult;

// A copy of an Eigen matrix as the layer's matrix value, in Eigen's column order.
inline DRMatrix<float> toDRMatrix(const Eigen::MatrixXf& m) {
    return DRMatrix<float>(m.data(), static_cast<std::size_t>(m.rows()),
                           static_cast<std::size_t>(m.cols()), 0);
}

// The value types a variable can hold, each with the one type-name text that typed accesses
// compare and that `info` and `list` show.
template <class T>
struct VariableType;
template <>
struct VariableType<int> {
    static constexpr std::string_view name = "int";
};
template <>
struct VariableType<float> {
    static constexpr std::string_view name = "float";
};
template <>
struct VariableType<bool> {
    static constexpr std::string_view name = "bool";
};
template <>
struct VariableType<std::string> {
    static constexpr std::string_view name = "std::string";
};
template <>
struct VariableType<Eigen::MatrixXf> {
    static constexpr std::string_view name = "Eigen::MatrixXf";
};
template <>
struct VariableType<DRMatrix<float>> {
    static constexpr std::string_view name = "DRMatrix<float>";
};
template <>
struct VariableType<E2EResult> {
    static constexpr std::string_view name = "E2EResult";
};
template <>
struct VariableType<std::vector<short>> {
    static constexpr std::string_view name = "std::vector<short>";
};

template <class T>
concept VariableValue = requires {
    { VariableType<T>::name } -> std::convertible_to<std::string_view>;
};

class VariableBase {
public:
    VariableBase(std::string name, bool readOnly, std::string help)
        : name_(std::move(name)), readOnly_(readOnly), help_(std::move(help)) {}
    VariableBase(const VariableBase&) = default;
    virtual ~VariableBase() = default;

    // Copies name, read-only mark and help. Variable<T> copies its value and validator instead.
    virtual VariableBase& assign(const VariableBase& other);
    virtual bool equals(const VariableBase& other) const = 0;
    virtual std::shared_ptr<VariableBase> clone() const = 0;
    virtual std::string typeName() const = 0;

    const std::string& name() const { return name_; }
    bool readOnly() const { return readOnly_; }
    const std::string& help() const { return help_; }

    // Fails with the read-only text when the mark is set.
    void checkWritable() const;

protected:
    VariableBase& operator=(const VariableBase&) = default;
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }

private:
    std::string name_;
    bool readOnly_;
    std::string help_;
};

// The validator every option without a real check carries.
struct VariableAcceptAll {
    template <class T>
    bool operator()(const T&) const {
        return true;
    }
};

// value >= bound; a NaN is refused.
template <class T>
struct VariableGreaterEqual {
    explicit VariableGreaterEqual(T bound) : bound(bound) {}
    bool operator()(const T& value) const { return value >= bound; }
    T bound;
};

// low <= value <= high, both ends inclusive; a NaN is refused.
template <class T>
struct VariableRange {
    VariableRange(T low, T high) : low(low), high(high) {}
    bool operator()(const T& value) const { return low <= value && value <= high; }
    T low;
    T high;
};

// One of the texts given at construction, compared exactly.
template <class T>
struct VariableAnyOf {
    VariableAnyOf(std::initializer_list<T> allowed) : allowed(allowed) {}
    bool operator()(const T& value) const { return allowed.count(value) != 0; }
    std::set<T> allowed;
};

namespace variable_detail {

inline bool valuesEqual(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
    // Matrices of different shapes are unequal; nothing outside either one is read.
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    return (a.array() == b.array()).all();
}

inline bool valuesEqual(const DRMatrix<float>& a, const DRMatrix<float>& b) { return a.equals(b); }

template <class T>
bool valuesEqual(const T& a, const T& b) {
    return a == b;
}

}  // namespace variable_detail

template <VariableValue T>
class Variable final : public VariableBase {
public:
    using Validator = std::function<bool(const T&)>;

    // The initial value must pass the validator (else the out-of-range text); the read-only
    // mark is set only after it has been stored.
    Variable(std::string name, const T& initial, bool readOnly, std::string help,
             Validator validator)
        : VariableBase(std::move(name), false, std::move(help)), validator_(std::move(validator)) {
        set(initial);
        setReadOnly(readOnly);
    }

    // A variable that accepts every value.
    Variable(std::string name, const T& initial, bool readOnly, const char* help)
        : Variable(std::move(name), initial, readOnly, std::string(help), VariableAcceptAll{}) {}

    Variable(const Variable&) = default;

    // `other` must be a Variable<T> (else std::bad_cast); takes its value and validator and
    // keeps this variable's name, mark and help.
    VariableBase& assign(const VariableBase& other) override {
        const auto& source = dynamic_cast<const Variable&>(other);
        if (&source != this) {
            value_ = source.value_;
            validator_ = source.validator_;
        }
        return *this;
    }

    bool equals(const VariableBase& other) const override {
        const auto* source = dynamic_cast<const Variable*>(&other);
        if (source == nullptr) return false;
        if (source == this) return true;
        return variable_detail::valuesEqual(value_, source->value_);
    }

    std::shared_ptr<VariableBase> clone() const override {
        return std::make_shared<Variable>(*this);
    }

    std::string typeName() const override { return std::string(VariableType<T>::name); }

    // The guarded store: read-only mark, then validator. A failure leaves the old value.
    void set(const T& value) {
        checkWritable();
        overwrite(value);
    }

    // The store with the read-only mark lifted: only the validator guards it.
    void overwrite(const T& value) {
        if (!validator_(value)) raiseSpeechError(speech_messages::kOutOfRange, {name()});
        if (&value != &value_) value_ = value;
    }

    const T& get() const { return value_; }

private:
    T value_{};
    Validator validator_;
};
