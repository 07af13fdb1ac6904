// The limits of the speaker, headphone and internal-speaker levels, and the copies between a
// record's levels (mode by mode in one run) and the settings model's table that keep every level
// within its column's limit.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "common/records.h"

inline constexpr DWORD kLevelLimit = 8;
inline constexpr DWORD kLevelLimits[msy::kLevelsPerMode] = {kLevelLimit, kLevelLimit, kLevelLimit};
inline constexpr DWORD kIspLevelLimits[msy::kIspLevelsPerMode] = {kLevelLimit, 4};  // ADV, VD

// One mode's levels, each limited to its column's limit; `in` may be `out`.
template <std::size_t PerMode>
void LimitLevels(const DWORD* in, const DWORD (&limits)[PerMode], DWORD* out) {
    for (std::size_t level = 0; level < PerMode; ++level) out[level] = std::min(in[level], limits[level]);
}

// A record's levels into the model's table.
template <std::size_t Modes, std::size_t PerMode>
void StoreLevels(const DWORD* record, const DWORD (&limits)[PerMode], DWORD (&table)[Modes][PerMode]) {
    for (std::size_t mode = 0; mode < Modes; ++mode) LimitLevels(record + mode * PerMode, limits, table[mode]);
}

// The model's table into a record's levels.
template <std::size_t Modes, std::size_t PerMode>
void CopyLevels(const DWORD (&table)[Modes][PerMode], const DWORD (&limits)[PerMode], DWORD* record) {
    for (std::size_t mode = 0; mode < Modes; ++mode) LimitLevels(table[mode], limits, record + mode * PerMode);
}
