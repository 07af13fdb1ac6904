/*
 * Checks DRMatrix, a matrix that owns its element array, and E2EResult, a set of named variables
 * of differing types that can hold such matrices and further results. Pointer comparisons show
 * when an array or variable is shared, reused, copied or handed over, which equal values alone
 * could not reveal. E2EResult keeps its entries sorted by name, and both listing and comparison
 * rely on that order. Errors from get are compared by their full text.
 */
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "e2easr_model/result.h"
#include "error_text.h"

namespace result_test {

namespace {

// The vector is gone once this returns, so the helper relies on DRMatrix copying the values. The
// final 0 is the rowMajor flag.
DRMatrix<float> matrix(std::vector<float> values, std::size_t rows, std::size_t cols) {
    return DRMatrix<float>(values.data(), rows, cols, 0);
}

// Gives the elements in storage order, whatever the rowMajor flag says.
std::vector<float> elements(const DRMatrix<float>& m) {
    return std::vector<float>(m.data(), m.data() + m.size());
}

std::vector<std::string> names(const E2EResult& r) {
    std::vector<std::string> result;
    for (const auto& [name, variable] : r.entries()) result.push_back(name);
    return result;
}

}  // namespace

TEST(DRMatrix, BuildsItsOwnArrayFromASource) {
    const float source[] = {1.5f, -2.0f, 3.25f};
    const DRMatrix<float> m(source, 3, 1, 0);
    EXPECT_NE(m.data(), source);
    EXPECT_EQ(elements(m), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    EXPECT_EQ(m.rows(), 3u);
    EXPECT_EQ(m.cols(), 1u);
    EXPECT_EQ(m.rowMajor(), 0);

    const DRMatrix<float> copy(m);
    EXPECT_NE(copy.data(), m.data());
    EXPECT_EQ(elements(copy), elements(m));

    // A matrix without rows has no elements but still keeps its column count.
    const DRMatrix<float> empty(source, 0, 5, 1);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.cols(), 5u);
}

TEST(DRMatrix, CopyAssignmentReusesTheArrayOnlyForTheSameElementCount) {
    // The local array ends with the lambda, so the matrix can only be valid later because it holds
    // its own copy.
    const DRMatrix<float> source = [] {
        const float values[] = {1, 2, 3, 4, 5, 6};
        return DRMatrix<float>(values, 2, 3, 1);
    }();

    // 3 x 2 and 2 x 3 both have six elements, so the array stays in place while shape, flag and
    // values are taken from the source. A pointer obtained earlier therefore remains valid but
    // sees new values.
    DRMatrix<float> threeByTwo = matrix({0, 0, 0, 0, 0, 0}, 3, 2);
    const float* before = threeByTwo.data();
    threeByTwo = source;
    EXPECT_EQ(threeByTwo.data(), before);
    EXPECT_EQ(threeByTwo.rows(), 2u);
    EXPECT_EQ(threeByTwo.cols(), 3u);
    EXPECT_EQ(threeByTwo.rowMajor(), 1);
    EXPECT_EQ(elements(threeByTwo), elements(source));

    // One element against six forces a new array, which must not be the source's own.
    DRMatrix<float> oneByOne = matrix({9}, 1, 1);
    before = oneByOne.data();
    oneByOne = source;
    EXPECT_NE(oneByOne.data(), before);
    EXPECT_NE(oneByOne.data(), source.data());
    EXPECT_EQ(elements(oneByOne), elements(source));

    DRMatrix<float> emptied = source;
    emptied = DRMatrix<float>();
    EXPECT_EQ(emptied.size(), 0u);
    EXPECT_EQ(elements(source), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DRMatrix, MovesLeaveTheSourceEmpty) {
    DRMatrix<float> m = matrix({1, 2}, 1, 2);
    const float* array = m.data();
    DRMatrix<float> moved(std::move(m));
    EXPECT_EQ(moved.data(), array);
    EXPECT_EQ(m.size(), 0u);
    // The array changes hands without being copied, and the source is left with a null pointer and
    // size 0.
    EXPECT_EQ(m.data(), nullptr);
    m = matrix({7, 8}, 2, 1);  // the moved-from value is usable again
    EXPECT_EQ(elements(m), (std::vector<float>{7, 8}));
}

TEST(DRMatrix, AnElementCountBeyondEveryByteCountIsAnAllocationFailure) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const float one = 1;
    // With a 64-bit size_t, 2^32 * 2^32 wraps to 0 and would pass for an empty matrix. In the last
    // case the element count 2^62 still fits, but multiplied by 4 bytes it wraps to 0 too. The
    // source holds a single float, so the failure has to come before any copying.
    const struct {
        std::size_t rows, cols;
    } cases[] = {{kMax, 2},
                 {2, kMax},
                 {std::size_t{1} << 32, std::size_t{1} << 32},
                 {1, kMax / sizeof(float) + 1}};
    for (const auto& c : cases)
        EXPECT_THROW(DRMatrix<float>(&one, c.rows, c.cols, 0), std::bad_alloc);
}

TEST(E2EResult, GetReportsMissingNamesAndOtherTypes) {
    E2EResult r;
    const DRMatrix<float> m = matrix({1, 2, 3}, 1, 3);
    r.set("active", true);
    EXPECT_TRUE(r.get<bool>("active"));
    // Setting a name again replaces the entry even when the type changes, so the count stays 1 and
    // the old type can no longer be read.
    r.set("active", m);
    EXPECT_EQ(r.entries().size(), 1u);
    EXPECT_EQ(errorText([&] { r.get<bool>("active"); }),
              "変数\"active\"の型が取得値と一致しない. in result 58");
    EXPECT_TRUE(r.get<DRMatrix<float>>("active").equals(m));
    EXPECT_EQ(errorText([&] { r.get<DRMatrix<float>>("enhanced"); }),
              "変数\"enhanced\"は存在しない. in result 56");
    // The percent signs in the name must reach the message literally and not act as placeholders.
    EXPECT_EQ(errorText([&] { r.get<Eigen::MatrixXf>("%s%n"); }),
              "変数\"%s%n\"は存在しない. in result 56");
    EXPECT_TRUE(r.has("active"));
    EXPECT_FALSE(r.has("activ"));
}

TEST(E2EResult, SetStoresAWritableVariableUnderItsName) {
    E2EResult r;
    r.set("input", std::vector<short>{1, -1});
    const VariableBase& v = *r.entries().at("input");
    EXPECT_EQ(v.name(), "input");
    EXPECT_FALSE(v.readOnly());
    EXPECT_EQ(v.help(), "");
    EXPECT_EQ(r.get<std::vector<short>>("input"), (std::vector<short>{1, -1}));
}

TEST(E2EResult, EntriesFollowTheStandardStringOrder) {
    E2EResult r;
    for (const char* name : {"prob", "active", "b", "ab", "a", "B"}) r.set(name, true);
    // Comparison goes by character code: "B" precedes the small letters, "a" precedes the longer
    // names that begin with it, and "ab" precedes "active".
    EXPECT_EQ(names(r), (std::vector<std::string>{"B", "a", "ab", "active", "b", "prob"}));
}

TEST(E2EResult, CopiesAreIndependentAndMovesTakeTheEntries) {
    E2EResult inner;
    inner.set("prob", matrix({0.5f}, 1, 1));
    E2EResult original;
    original.set("embed", matrix({1, 2, 3}, 3, 1));
    original.set("se", inner);
    original.set("active", false);

    E2EResult copy = original;
    EXPECT_EQ(copy, original);
    // Each entry needs its own variable object, as a shared one would let a change to the copy
    // reach the original.
    for (const auto& [name, variable] : copy.entries())
        EXPECT_NE(variable.get(), original.entries().at(name).get()) << name;
    EXPECT_NE(copy.get<DRMatrix<float>>("embed").data(),
              original.get<DRMatrix<float>>("embed").data());

    // This alters the variables in place instead of calling set on the result, which would merely
    // swap the entry and not expose sharing. The reference casts throw if an entry has another
    // type.
    auto& embed = dynamic_cast<Variable<DRMatrix<float>>&>(*copy.entries().at("embed"));
    embed.set(matrix({4}, 1, 1));
    dynamic_cast<Variable<bool>&>(*copy.entries().at("active")).set(true);
    EXPECT_EQ(elements(original.get<DRMatrix<float>>("embed")), (std::vector<float>{1, 2, 3}));
    EXPECT_FALSE(original.get<bool>("active"));
    EXPECT_NE(copy, original);

    E2EResult assigned;
    // The entry "old" must be gone afterwards: assignment replaces the whole content and does not
    // merge.
    assigned.set("old", true);
    assigned = original;
    EXPECT_EQ(names(assigned), (std::vector<std::string>{"active", "embed", "se"}));
    EXPECT_EQ(assigned.get<E2EResult>("se"), inner);

    // The address is noted before the moves. Finding it again in both targets shows that the
    // variable itself travelled along and was not cloned.
    const VariableBase* embedVariable = original.entries().at("embed").get();
    E2EResult moved(std::move(original));
    EXPECT_EQ(moved.entries().at("embed").get(), embedVariable);
    EXPECT_TRUE(original.entries().empty());
    E2EResult moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned.entries().at("embed").get(), embedVariable);
    EXPECT_TRUE(moved.entries().empty());
}

TEST(E2EResult, EqualityWalksBothResultsInNameOrder) {
    const auto make = [](float last) {
        E2EResult r;
        r.set("active", true);
        r.set("enhanced", matrix({1, 2}, 1, 2));
        r.set("prob", matrix({last}, 1, 1));
        return r;
    };
    // Its first three entries equal those of the plain result, so a walk that stopped at the end
    // of the shorter one would wrongly report equality.
    E2EResult extra = make(0.5f);
    extra.set("se", E2EResult());
    // Same number of entries and same values; only the name "prop" instead of "prob" differs, so
    // names must be compared too.
    E2EResult renamed;
    renamed.set("active", true);
    renamed.set("enhanced", matrix({1, 2}, 1, 2));
    renamed.set("prop", matrix({0.5f}, 1, 1));
    const struct {
        const char* label;
        E2EResult a, b;
        bool equal;
    } cases[] = {
        {"same", make(0.5f), make(0.5f), true},
        {"extra entry", make(0.5f), extra, false},
        {"last value differs", make(0.5f), make(0.25f), false},
        {"other name", make(0.5f), renamed, false},
        {"two empty", E2EResult(), E2EResult(), true},
        {"empty against filled", E2EResult(), make(0.5f), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.label;
        // Swapping the sides matters for results of unequal length, where either one may run out
        // first.
        EXPECT_EQ(c.b == c.a, c.equal) << c.label;
    }
}

}  // namespace result_test
