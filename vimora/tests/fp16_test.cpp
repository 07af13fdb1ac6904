/*
 * Checks the conversions between float and 16-bit half, which truncate when narrowing and are
 * exact when widening. Tables pin chosen values in both directions, a sweep over the 16-bit
 * patterns ties the two functions together, and the Eigen wrappers are then checked against the
 * same values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "vimora/base/fp16.h"

using namespace vimora;

// Excess mantissa bits are dropped, not rounded: 65520 lies halfway to 65536 yet stays 0x7BFF, and
// infinity starts only at 65536. Below 2^-24, the smallest subnormal, the result is zero.
TEST(Fp16, FloatToHalfTruncates) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        std::uint16_t half;
    } cases[] = {
        {1.0f, 0x3C00},      {-2.0f, 0xC000},       {0.1f, 0x2E66},
        {65504.0f, 0x7BFF},  {65519.0f, 0x7BFF},    {65520.0f, 0x7BFF},
        {65536.0f, 0x7C00},  {100000.0f, 0x7C00},   {-inf, 0xFC00},
        {inf, 0x7C00},       {-0.0f, 0x8000},       {0.0f, 0x0000},
        {std::ldexp(1.0f, -24), 0x0001},            {std::ldexp(1.0f, -25), 0x0000},
        {6.103515625e-05f, 0x0400},                 {1.0009f, 0x3C00},
        {std::ldexp(1.5f, -24), 0x0001},            {std::ldexp(1.0f, -149), 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_fp16(c.value), c.half) << c.value;
    EXPECT_EQ(float_to_fp16(std::bit_cast<float>(0x7F800001u)), 0x7E00);
    EXPECT_EQ(float_to_fp16(std::bit_cast<float>(0xFFC12345u)), 0xFE00);
}

TEST(Fp16, HalfToFloatIsExact) {
    const struct {
        std::uint16_t half;
        std::uint32_t bits;
    } cases[] = {
        {0x0001, 0x33800000u}, {0x03FF, 0x387FC000u}, {0x7BFF, 0x477FE000u},
        {0x7C01, 0x7FC00000u}, {0x7E00, 0x7FC00000u}, {0xFE00, 0xFFC00000u},
        {0x8000, 0x80000000u}, {0x3C00, 0x3F800000u}, {0xFC00, 0xFF800000u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fp16_to_float(c.half)), c.bits) << c.half;
}

TEST(Fp16, EveryHalfSurvivesTheRoundTrip) {
    // The counter is wider than the half, since a 16-bit one would wrap at 0xFFFF and never end
    // the loop.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto half = static_cast<std::uint16_t>(h);
        const bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0;
        // A NaN keeps its sign but loses its payload: 0x7C01 comes back as 0x7E00.
        const std::uint16_t expected = nan ? static_cast<std::uint16_t>((half & 0x8000) | 0x7E00) : half;
        ASSERT_EQ(float_to_fp16(fp16_to_float(half)), expected) << h;
    }
}

TEST(Fp16, Containers) {
    Eigen::MatrixXf m(2, 3);
    m << 1, -2, 0.1f, 65520, -0.0f, 1e9f;
    const MatrixXh h = float_to_fp16_matrix(m);
    ASSERT_EQ(h.rows(), 2);
    ASSERT_EQ(h.cols(), 3);
    EXPECT_EQ(h(0, 2), 0x2E66);
    EXPECT_EQ(h(1, 0), 0x7BFF);
    EXPECT_EQ(h(1, 1), 0x8000);
    EXPECT_EQ(h(1, 2), 0x7C00);
    const Eigen::MatrixXf back = fp16_to_float_matrix(h);
    EXPECT_EQ(back(1, 0), 65504.0f);
    EXPECT_EQ(back(0, 1), -2.0f);
    Eigen::VectorXf v(2);
    v << 1, 65504;
    EXPECT_EQ(fp16_to_float_vector(float_to_fp16_vector(v)), v);
    EXPECT_EQ(float_to_fp16_vector(Eigen::VectorXf()).size(), 0);
    EXPECT_EQ(fp16_to_float_matrix(MatrixXh()).size(), 0);
}
