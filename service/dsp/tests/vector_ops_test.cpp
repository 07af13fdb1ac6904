/*
 * Checks the element-wise vector helpers on a few values each, chosen at their edges: out-of-range
 * and NaN inputs, zero or negative divisors, and both directions of smoothing.
 */
#include "soundry/dsp/vector_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace soundry::dsp {
namespace vector_ops_test {

TEST(VectorOps, ConversionClampsAndTruncates) {
  const float in[] = {40000.0f, -40000.0f, 1.9f, -1.9f, NAN};
  std::int16_t out[5];
  vec::to_i16(out, in, 5);
  EXPECT_EQ((std::vector<int>(out, out + 5)), (std::vector<int>{32767, -32768, 1, -1, 0}));
}

TEST(VectorOps, GuardedDivisions) {
  const float a[] = {1.0f, 0.5f, 0.9f};
  const float b[] = {0.0f, 2.0f, -1.0f};
  float y[3];
  vec::safe_div(y, a, b, 3);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 0.25f);
  vec::wiener(y, a, b, 3);
  EXPECT_EQ(y[0], 0.0f);            // b = 0
  EXPECT_FLOAT_EQ(y[1], 0.75f);     // 1 - 0.5 / 2
  EXPECT_EQ(y[2], 0.0f);            // b < 0
}

TEST(VectorOps, MirrorsAndSmoothing) {
  const cf32 a[] = {{1, 2}, {3, 4}};
  cf32 y[2];
  vec::conj_reverse(y, a, 2);
  EXPECT_EQ(y[0].re, 3.0f);
  EXPECT_EQ(y[0].im, -4.0f);
  EXPECT_EQ(y[1].im, -2.0f);
  // The coefficient weighs the old value: 0.25 * 2 + 0.75 * 0 = 0.5.
  EXPECT_FLOAT_EQ(vec::attack_release(2.0f, 0.0f, 0.5f, 0.25f), 0.5f);  // falling: c1
  EXPECT_FLOAT_EQ(vec::attack_release(0.0f, 2.0f, 0.5f, 0.25f), 1.0f);  // rising: c0
  const float x[] = {-1.0f, 2.0f, -3.0f};
  // The first argument is a starting sum and the scale applies to the rest: 1 + 0.5 * (1 + 2 + 3)
  // = 4. The next call takes two elements at stride 2: 1 + 3 = 4.
  EXPECT_FLOAT_EQ(vec::abs_sum(1.0f, x, 3, 0.5f), 4.0f);
  EXPECT_FLOAT_EQ(vec::abs_sum(0.0f, x, 2, 1.0f, 2), 4.0f);
}

}  // namespace vector_ops_test
}  // namespace soundry::dsp
