/*
 * Exercises the typed variables of the model library through their common base: type names,
 * validation, assignment, equality and cloning. Small helpers wrap plain values and matrices into
 * variables behind a `VariableBase` pointer, so tables can mix value types and loop over them with
 * the same virtual calls. Refusals are checked either by the exception type or by the message text
 * that `errorText` captures from a lambda.
 */
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "e2easr_model/result.h"
#include "error_text.h"

namespace variable_test {

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns the base pointer so that variables of different value types fit into one table. The
// result is not read-only and has no help text.
template <class T>
std::shared_ptr<VariableBase> variable(const T& value) {
    return std::make_shared<Variable<T>>("v", value, false, "");
}

// `values` must hold rows times cols elements. The vector ends with the call, so callers rely on
// `DRMatrix` having its own copy of them.
DRMatrix<float> matrix(std::vector<float> values, std::size_t rows, std::size_t cols,
                       std::int32_t rowMajor = 0) {
    return DRMatrix<float>(values.data(), rows, cols, rowMajor);
}

Eigen::MatrixXf eigen(int rows, int cols, float value) {
    return Eigen::MatrixXf::Constant(rows, cols, value);
}

}  // namespace

// The name has to survive `clone()` as well, which shows that a clone made through the base
// pointer keeps the value type.
TEST(Variable, EachValueTypeHasOneFixedTypeName) {
    E2EResult nested;
    const struct {
        std::shared_ptr<VariableBase> variable;
        const char* name;
    } cases[] = {
        {variable(1), "int"},
        {variable(1.0f), "float"},
        {variable(true), "bool"},
        {variable(std::string("x")), "std::string"},
        {variable(Eigen::MatrixXf(2, 2)), "Eigen::MatrixXf"},
        {variable(matrix({1}, 1, 1)), "DRMatrix<float>"},
        {variable(nested), "E2EResult"},
        {variable(std::vector<short>{1}), "std::vector<short>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.variable->typeName(), c.name);
        EXPECT_EQ(c.variable->clone()->typeName(), c.name);
    }
}

// With a lower bound of 1, the value 3 is accepted and 0 is refused, although both variables are
// to be read-only.
TEST(Variable, ConstructorRunsTheValidatorBeforeMarkingReadOnly) {
    const Variable<int> fixed("hop", 3, true, "", VariableGreaterEqual<int>(1));
    EXPECT_TRUE(fixed.readOnly());
    EXPECT_EQ(fixed.get(), 3);
    EXPECT_EQ(errorText([] { Variable<int>("hop", 0, true, "", VariableGreaterEqual<int>(1)); }),
              "変数\"hop\"の設定値が有効範囲外. in variable 93");
    // A null validator is not skipped: it is called and raises `std::bad_function_call`, even
    // though no bound speaks against the value 1.
    EXPECT_THROW(Variable<int>("hop", 1, false, "", nullptr), std::bad_function_call);
}

// The target starts read-only with a validator that accepts everything, so what changes after
// `assign` must come from the source. The read-only mark does not block `assign`.
TEST(Variable, AssignTakesValueAndValidatorButKeepsNameMarkAndHelp) {
    Variable<float> target("target", 0.5f, true, "target help", VariableAcceptAll{});
    const Variable<float> source("source", 0.25f, false, "source help",
                                 VariableRange<float>(0.0f, 1.0f));
    target.assign(source);
    EXPECT_EQ(target.get(), 0.25f);
    EXPECT_EQ(target.name(), "target");
    EXPECT_TRUE(target.readOnly());
    EXPECT_EQ(target.help(), "target help");
    // The range 0 to 1 came over with the source, so 2.0 is now refused. The message is the
    // validator's, not one about the read-only mark.
    EXPECT_EQ(errorText([&] { target.overwrite(2.0f); }),
              "変数\"target\"の設定値が有効範囲外. in variable 93");

    // The value types must match exactly: an int is not converted to float. The failed call leaves
    // the earlier 0.25 in place.
    EXPECT_THROW(target.assign(Variable<int>("source", 1, false, "")), std::bad_cast);
    EXPECT_EQ(target.get(), 0.25f);
}

// Equality needs the same value type and the same shape before elements count: 2x3 and 3x2
// matrices over the same six numbers differ. Floats and Eigen matrices compare by value, so NaN is
// unequal to NaN, while `DRMatrix` compares bytes, so equal NaN bytes match and 0.0 differs from
// -0.0.
TEST(Variable, EqualsComparesValuesOfTheSameTypeOnly) {
    E2EResult a, b;
    a.set("x", true);
    b.set("x", false);
    const DRMatrix<float> twoByThree = matrix({1, 2, 3, 4, 5, 6}, 2, 3);
    const struct {
        const char* label;
        std::shared_ptr<VariableBase> left, right;
        bool equal;
    } cases[] = {
        {"int", variable(3), variable(3), true},
        {"int differs", variable(3), variable(4), false},
        {"int against float", variable(1), variable(1.0f), false},
        {"bool", variable(true), variable(true), true},
        {"float signed zeros", variable(0.0f), variable(-0.0f), true},
        {"float NaN", variable(kNaN), variable(kNaN), false},
        {"string", variable(std::string("ab")), variable(std::string("ab")), true},
        {"string prefix", variable(std::string("ab")), variable(std::string("abc")), false},
        {"Eigen equal", variable(eigen(2, 3, 1.5f)), variable(eigen(2, 3, 1.5f)), true},
        {"Eigen NaN", variable(eigen(2, 3, kNaN)), variable(eigen(2, 3, kNaN)), false},
        {"Eigen 2x3 against 1x1", variable(eigen(2, 3, 1)), variable(eigen(1, 1, 1)), false},
        {"Eigen 1x1 against 2x3", variable(eigen(1, 1, 1)), variable(eigen(2, 3, 1)), false},
        {"Eigen 2x3 against 3x2", variable(eigen(2, 3, 1)), variable(eigen(3, 2, 1)), false},
        {"Eigen empty", variable(Eigen::MatrixXf()), variable(Eigen::MatrixXf()), true},
        {"DRMatrix equal", variable(twoByThree), variable(twoByThree), true},
        {"DRMatrix layout flag ignored", variable(twoByThree),
         variable(matrix({1, 2, 3, 4, 5, 6}, 2, 3, 1)), true},
        {"DRMatrix last element", variable(twoByThree), variable(matrix({1, 2, 3, 4, 5, 7}, 2, 3)),
         false},
        {"DRMatrix 2x3 against 1x1", variable(twoByThree), variable(matrix({1}, 1, 1)), false},
        {"DRMatrix 1x1 against 2x3", variable(matrix({1}, 1, 1)), variable(twoByThree), false},
        {"DRMatrix 2x3 against 3x2", variable(twoByThree),
         variable(matrix({1, 2, 3, 4, 5, 6}, 3, 2)), false},
        {"DRMatrix bytes, not values", variable(matrix({0.0f}, 1, 1)),
         variable(matrix({-0.0f}, 1, 1)), false},
        {"DRMatrix same NaN bytes", variable(matrix({kNaN}, 1, 1)), variable(matrix({kNaN}, 1, 1)),
         true},
        {"results", variable(a), variable(E2EResult(a)), true},
        {"results differ", variable(a), variable(b), false},
        {"samples", variable(std::vector<short>{1, -2}), variable(std::vector<short>{1, -2}), true},
        {"samples length", variable(std::vector<short>{1}), variable(std::vector<short>{1, 0}),
         false},
    };
    // Both directions are checked because equality must be symmetric, also where the two sides
    // differ in type or shape.
    for (const auto& c : cases) {
        EXPECT_EQ(c.left->equals(*c.right), c.equal) << c.label;
        EXPECT_EQ(c.right->equals(*c.left), c.equal) << c.label;
    }
}

// Two separate float variables holding NaN are unequal in the table above; here one matrix
// variable is compared with itself.
TEST(Variable, AVariableEqualsItselfEvenHoldingNaN) {
    const auto m = variable(matrix({kNaN, 1}, 1, 2));
    EXPECT_TRUE(m->equals(*m));
}

TEST(Variable, CloneCopiesTheValueDeeply) {
    const DRMatrix<float> m = matrix({1, 2, 3}, 3, 1);
    Variable<DRMatrix<float>> original("embed", m, true, "help");
    // The static cast is valid because the clone has the same value type as the original.
    const auto copy = std::static_pointer_cast<Variable<DRMatrix<float>>>(original.clone());
    EXPECT_NE(copy->get().data(), original.get().data());
    EXPECT_TRUE(copy->equals(original));
    EXPECT_EQ(copy->name(), "embed");
    EXPECT_TRUE(copy->readOnly());
    EXPECT_EQ(copy->help(), "help");

    // The copy carries the read-only mark, yet `overwrite` goes through. The original still holds
    // 3 at index 2, so the two share no storage.
    copy->overwrite(matrix({1, 2, 4}, 3, 1));
    EXPECT_EQ(original.get().data()[2], 3.0f);
}

}  // namespace variable_test
