/*
 * Checks construction, joining, slicing and linear transformation of Minibatch, which holds a
 * matrix with one frame per column and a list of axes describing the rows. The product of the axes
 * has to equal the row count, and minibatch_size follows the column count. Two helpers supply
 * inputs, one with numbered elements and one with chosen axes. Error tests compare exact messages,
 * which also fixes the order in which bad arguments are noticed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_util.h"
#include "vimora/error.h"
#include "vimora/variable/minibatch.h"

using namespace vimora;
using vimora_test::error_of;
using vimora::impl_host::Minibatch;

namespace {

// Elements are numbered in memory order, down the columns: with 10 rows and first 0, row 2 of
// column 1 holds 12. That makes a misplaced row or column visible in a comparison.
std::shared_ptr<Minibatch> frames(Eigen::Index rows, Eigen::Index cols, float first = 0) {
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = first + static_cast<float>(k);
    return std::make_shared<Minibatch>(m);
}

// The row count is the product of the axes, so the constructor accepts the pair: {4, 3} gives 12
// rows, and an empty list gives 1.
std::shared_ptr<Minibatch> with_axes(Minibatch::Axes axes, Eigen::Index cols) {
    Eigen::Index rows = 1;
    for (auto a : axes) rows *= static_cast<Eigen::Index>(a);
    return std::make_shared<Minibatch>(Eigen::MatrixXf::Zero(rows, cols), axes);
}

}  // namespace

TEST(Minibatch, Constructors) {
    const Minibatch one;
    EXPECT_EQ(one.content, Eigen::MatrixXf::Zero(1, 1));
    EXPECT_EQ(one.axes, Minibatch::Axes{1});
    EXPECT_EQ(one.minibatch_size, 1u);

    const Minibatch m(Eigen::MatrixXf::Ones(4, 7));
    EXPECT_EQ(m.axes, Minibatch::Axes{4});
    EXPECT_EQ(m.minibatch_size, 7u);

    EXPECT_NO_THROW(Minibatch(Eigen::MatrixXf::Zero(6, 2), {2, 3}));
    EXPECT_EQ(error_of([] { Minibatch(Eigen::MatrixXf::Zero(5, 2), {2, 3}); }),
              "Specified dimensionlity does not match the size of the given minibatch content");
    // An empty axis list has the product 1, so it fits one row and not two.
    EXPECT_NO_THROW(Minibatch(Eigen::MatrixXf::Zero(1, 3), {}));
    EXPECT_THROW(Minibatch(Eigen::MatrixXf::Zero(2, 3), {}), BaseRuntimeError);
}

TEST(Minibatch, FromAColumnBlock) {
    Eigen::MatrixXf source(3, 5);
    source.setRandom();
    // middleCols gives a block expression rather than a matrix, so this covers construction from
    // part of a larger matrix.
    const Minibatch m(source.middleCols(1, 3));
    EXPECT_EQ(m.content, source.middleCols(1, 3));
    EXPECT_EQ(m.axes, Minibatch::Axes{3});
    EXPECT_EQ(m.minibatch_size, 3u);
}

TEST(Minibatch, FromFlowFrames) {
    auto items = std::make_shared<FlowItemVector>();
    // Constant yields an Eigen expression; the conversion turns it into the vector type that the
    // flow item stores.
    for (int i = 0; i < 3; ++i) items->push_back(Eigen::VectorXf(Eigen::VectorXf::Constant(40, static_cast<float>(i))));
    const Minibatch m(items);
    EXPECT_EQ(m.content.rows(), 40);
    EXPECT_EQ(m.content.cols(), 3);
    EXPECT_EQ(m.axes, Minibatch::Axes{40});
    EXPECT_EQ(m.minibatch_size, 3u);
    // Item 2 has become column 2.
    EXPECT_EQ(m.content(5, 2), 2.0f);

    (*items)[1] = Eigen::VectorXf(Eigen::VectorXf::Zero(39));
    EXPECT_EQ(error_of([&] { Minibatch{std::shared_ptr<const FlowItemVector>(items)}; }),
              "number of dimentions of input data does not accord");
    (*items)[1] = std::string("text");
    // A flow item holding text is not skipped or converted; extracting the vector throws.
    EXPECT_THROW(Minibatch{std::shared_ptr<const FlowItemVector>(items)}, boost::bad_get);
    items->clear();
    // An empty list and a null pointer end in the same exception, since there is no first frame to
    // take the dimension from.
    EXPECT_THROW(Minibatch{std::shared_ptr<const FlowItemVector>(items)}, std::out_of_range);
    EXPECT_THROW(Minibatch{std::shared_ptr<const FlowItemVector>()}, std::out_of_range);
}

TEST(Minibatch, Join) {
    const auto a = frames(10, 5, 0), b = frames(6, 5, 100);
    // Joining along axis 0 stacks rows in input order, 10 + 6 = 16, and leaves the 5 frames alone.
    const Minibatch joined({a, b}, 0);
    EXPECT_EQ(joined.axes, Minibatch::Axes{16});
    EXPECT_EQ(joined.minibatch_size, 5u);
    EXPECT_EQ(joined.content.topRows(10), a->content);
    EXPECT_EQ(joined.content.bottomRows(6), b->content);

    const Minibatch single({a}, 0);
    EXPECT_EQ(single.content, a->content);

    struct Case {
        std::vector<std::shared_ptr<Minibatch>> inputs;
        std::uint64_t axis;
        const char* error;
    };
    // Join along axis 1 of {4, 3} and {4, 5} agrees on the other axis and gets as far as "Not
    // implemented", whereas {4, 3} and {5, 3} already fail on axis 0. Axis 1 is invalid for a and
    // b because they have one axis.
    const Case cases[] = {
        {{a, b}, 1, "Invalid axis is specified"},
        {{a, frames(6, 4)}, 0, "Minibatch size of input minibatches does not accord"},
        {{a, with_axes({6, 2}, 5)}, 0, "Number of axes of input minibatches does not accord"},
        {{with_axes({4, 3}, 2), with_axes({4, 5}, 2)}, 1, "Not implemented"},
        {{with_axes({4, 3}, 2), with_axes({5, 3}, 2)}, 1, "Dimension of 0-th axis does not match"},
        {{}, 0, "Not implemented"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { Minibatch(c.inputs, c.axis); }), c.error) << c.error;
}

TEST(Minibatch, Slice) {
    const auto m = frames(10, 3);
    // The end index is inclusive: 2 to 4 selects three rows, and 9 to 9 selects one.
    const auto s = m->slice(0, 2, 4, 1);
    EXPECT_EQ(s->content, m->content.middleRows(2, 3));
    EXPECT_EQ(s->axes, Minibatch::Axes{3});
    EXPECT_EQ(s->minibatch_size, 3u);
    EXPECT_EQ(m->content.rows(), 10);  // the source is unchanged
    EXPECT_EQ(m->slice(0, 9, 9, 1)->content, m->content.bottomRows(1));

    struct Case {
        std::uint64_t axis, start, end, step;
        const char* error;
    };
    // The third case has a bad axis, start and end as well as step 2, yet reports "Not
    // implemented", so the step is examined first. Both 11 to 12 and 10 to 10 lie outside 10 rows,
    // but only a start above the size is blamed on the start.
    const Case cases[] = {
        {0, 4, 2, 1, "Invalid end is specified"},
        {0, 11, 12, 1, "Invalid start is specified"},
        {5, 11, 2, 2, "Not implemented"},
        {1, 0, 0, 1, "Invalid axis is specified"},
        {0, 8, 10, 1, "Invalid end is specified"},   // reaches past the axis
        {0, 10, 10, 1, "Invalid end is specified"},  // start at the size passes, end does not
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { m->slice(c.axis, c.start, c.end, c.step); }), c.error);
    // The range is valid here; having more than one axis is what gets refused.
    EXPECT_EQ(error_of([] { with_axes({4, 3}, 2)->slice(0, 0, 1, 1); }), "Not implemented");
}

TEST(Minibatch, LinearTransform) {
    const auto m = frames(4, 7);
    Eigen::MatrixXf w(3, 4);
    w.setRandom();
    Eigen::VectorXf b(3);
    b << 1, 2, 3;
    Minibatch out;
    m->linear_xform(w, b, out);
    EXPECT_EQ(out.axes, Minibatch::Axes{3});
    EXPECT_EQ(out.minibatch_size, 7u);
    // A 3 by 4 matrix on 4 by 7 frames gives 3 by 7, with the bias added to every column.
    const Eigen::MatrixXf expected = (w * m->content).colwise() + b;
    EXPECT_TRUE(out.content.isApprox(expected));

    Minibatch out2;
    // Row-major weights must give the same result as column-major ones holding equal values.
    m->linear_xform(Minibatch::RowMajorMatrixXf(w), b, out2);
    EXPECT_TRUE(out2.content.isApprox(expected));

    // The three mismatches are 5 weight columns for 4 rows, a bias of 2 for 3 outputs, and a
    // minibatch whose axes {2, 2} multiply to 4 but are not a single axis.
    const char* mismatch = "Linear transformation size does not match the feature vector size.";
    EXPECT_EQ(error_of([&] { m->linear_xform(Eigen::MatrixXf(Eigen::MatrixXf::Zero(3, 5)), b, out); }), mismatch);
    EXPECT_EQ(error_of([&] { m->linear_xform(w, Eigen::VectorXf::Zero(2), out); }), mismatch);
    EXPECT_EQ(error_of([&] { with_axes({2, 2}, 1)->linear_xform(w, b, out); }), mismatch);
    EXPECT_EQ(error_of([&] { m->reshape({2, 2}); }), "Not implemented");
}
