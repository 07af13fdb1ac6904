// Table writers: put converted .par values into a flat table of 16-bit words. Unlike the
// accessors, a writer that computes a value outside its word's range prints "over flow" and
// stores nothing. Every writer returns 0 when it stored the value and 1 when it did not; the
// indexed writers and the grid return the number of elements not stored. A word index outside
// the table is never written (the element counts as not stored).
//
// One-word values go to table[index]; two-word values are 32-bit values stored high word first
// at table[index] and table[index + 1]; shift counts (0..32) take one word.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace soundry::dsp {

using ParTable = std::span<std::int16_t>;

int par_put_short(const std::string& path, ParTable table, int index, const std::string& key,
                  float scale);
int par_put_long(const std::string& path, ParTable table, int index, const std::string& key,
                 float scale);
int par_put_fixed(const std::string& path, ParTable table, int index, const std::string& key,
                  float scale, int shift);
int par_put_fixed_long(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale, int shift);
int par_put_pow2_long(const std::string& path, ParTable table, int index, const std::string& key,
                      float scale, int shift);
int par_put_msec_samples(const std::string& path, ParTable table, int index, const std::string& key,
                         float rate);
int par_put_msec_frames(const std::string& path, ParTable table, int index, const std::string& key,
                        int n, float rate);
int par_put_db_fixed(const std::string& path, ParTable table, int index, const std::string& key,
                     float scale, int shift);
int par_put_db_fixed_long(const std::string& path, ParTable table, int index,
                          const std::string& key, float scale, int shift);
int par_put_db_power_long(const std::string& path, ParTable table, int index,
                          const std::string& key, float scale, int shift);
int par_put_db_rate_fixed(const std::string& path, ParTable table, int index,
                          const std::string& key, int n, float rate, int shift);
int par_put_msec_coef_fixed(const std::string& path, ParTable table, int index,
                            const std::string& key, int n, float rate, int shift);
int par_put_leak_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale);
int par_put_pow2_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale);
int par_put_msec_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       int n, float rate);
int par_put_db_rate_shift(const std::string& path, ParTable table, int index,
                          const std::string& key, int n, float rate);
int par_put_db_rate_step_shift(const std::string& path, ParTable table, int index,
                               const std::string& key, int n, float rate);

int par_put_short_array(const std::string& path, ParTable table, int index,
                        const std::string& pattern, float scale, int count, int start);
int par_put_fixed_array(const std::string& path, ParTable table, int index,
                        const std::string& pattern, float scale, int shift, int count, int start);
int par_put_fixed_long_array(const std::string& path, ParTable table, int index,
                             const std::string& pattern, float scale, int shift, int count,
                             int start);
int par_put_msec_frames_array(const std::string& path, ParTable table, int index,
                              const std::string& pattern, int n, float rate, int count, int start);
int par_put_db_fixed_array(const std::string& path, ParTable table, int index,
                           const std::string& pattern, float scale, int shift, int count,
                           int start);
int par_put_db_fixed_long_array(const std::string& path, ParTable table, int index,
                                const std::string& pattern, float scale, int shift, int count,
                                int start);
int par_put_db_power_long_array(const std::string& path, ParTable table, int index,
                                const std::string& pattern, float scale, int shift, int count,
                                int start);
int par_put_pow2_shift_array(const std::string& path, ParTable table, int index,
                             const std::string& pattern, float scale, int count, int start);

// Pattern with two integer conversions (row, column); columns run fastest and element (r, c)
// goes to table[index + r * columns + c].
int par_put_fixed_grid(const std::string& path, ParTable table, int index,
                       const std::string& pattern, float scale, int shift, int rows, int columns,
                       int first_row, int first_column);

// Shift-count rules, exposed for checking: the leak rule gives the k for which 1 - 2^-k is
// nearest to x, the power rule the k for which 2^-k is nearest to x (0..32 each).
std::uint16_t leak_shift(float x);
std::uint16_t pow2_shift(float x);

}  // namespace soundry::dsp
