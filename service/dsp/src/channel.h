// Channel instances of the two engine forms: one turns a 192-sample frame of one capture
// channel into an output frame (input equaliser, keystroke path, main path); the beamforming
// form takes the frames of microphones 0 and 1 and puts a fixed beamformer in front.
//
// An instance holds all its buffers itself (allocated once, zeroed) and works from a parameter
// block: its own copy, or the caller's after rebind. Processing allocates nothing.
#pragma once

#include <cstdint>
#include <string>

#include "soundry/dsp/param_block.h"

namespace soundry::dsp {

struct KncChannel;
struct BfKncChannel;

// ---- keyboard-noise-cancel form ----

// Allocates an instance working from its own copy of block (which must pass validate_block).
KncChannel* knc_channel_new(const KncBlock& block);
// Single-instance constructors; none (after "parametre error\n" for a .par file with failed
// items) when the block cannot be built, read whole or validated.
KncChannel* knc_channel_from_par(const std::string& path);
KncChannel* knc_channel_from_raw(const std::string& path);
KncChannel* knc_channel_from_memory(const KncBlock& block);
void knc_channel_free(KncChannel* ch);
int knc_channel_save(const KncChannel* ch, const std::string& path);
// Records block (allocated with new) as the instance's own copy, freed with it; binds nothing.
void knc_channel_attach_copy(KncChannel* ch, KncBlock* block);
// Binds to the caller's block (kept valid by the caller) and resets; 1 without an instance.
int knc_channel_rebind(KncChannel* ch, const KncBlock* block);
// Binds to the own copy and resets; 1 without an instance.
int knc_channel_reset_own(KncChannel* ch);
void knc_channel_reset(KncChannel* ch);
void knc_channel_process(KncChannel* ch, const float* in, float* out);
const KncBlock* knc_channel_block(const KncChannel* ch);
// The off flags (1 means off).
void knc_channel_set_key_off(KncChannel* ch, std::uint16_t off);
std::uint16_t knc_channel_key_off(const KncChannel* ch);
void knc_channel_set_noise_off(KncChannel* ch, std::uint16_t off);
std::uint16_t knc_channel_noise_off(const KncChannel* ch);
// npm_num of the block's pulse suppression, and per npm group the maximum npm product and the
// detection counter of the last frame that ran the keystroke path; 1 without an instance.
int knc_channel_statistics(const KncChannel* ch, std::uint16_t* count, float* maxima,
                           std::uint16_t* counters);

// ---- beamforming form ----

BfKncChannel* bfknc_channel_new(const BfKncBlock& block);
BfKncChannel* bfknc_channel_from_par(const std::string& path);
BfKncChannel* bfknc_channel_from_raw(const std::string& path);
BfKncChannel* bfknc_channel_from_memory(const BfKncBlock& block);
void bfknc_channel_free(BfKncChannel* ch);
int bfknc_channel_save(const BfKncChannel* ch, const std::string& path);
void bfknc_channel_attach_copy(BfKncChannel* ch, BfKncBlock* block);
int bfknc_channel_rebind(BfKncChannel* ch, const BfKncBlock* block);
int bfknc_channel_reset_own(BfKncChannel* ch);
void bfknc_channel_reset(BfKncChannel* ch);
// inputs: the four input-frame references; entries 0 and 1 (microphones 0 and 1) are read.
void bfknc_channel_process(BfKncChannel* ch, const float* const* inputs, float* out);
const BfKncBlock* bfknc_channel_block(const BfKncChannel* ch);
void bfknc_channel_set_bf_off(BfKncChannel* ch, std::uint16_t off);
std::uint16_t bfknc_channel_bf_off(const BfKncChannel* ch);
void bfknc_channel_set_key_off(BfKncChannel* ch, std::uint16_t off);
std::uint16_t bfknc_channel_key_off(const BfKncChannel* ch);
void bfknc_channel_set_noise_off(BfKncChannel* ch, std::uint16_t off);
std::uint16_t bfknc_channel_noise_off(const BfKncChannel* ch);
// Makes `to` continue exactly as `from` would (every filter state, switch and counter), keeping
// its own block copy and the block it works from, whose contents must equal from's.
void bfknc_channel_copy_state(BfKncChannel* to, const BfKncChannel* from);
// The pulse-statistics getter.
int bfknc_channel_statistics(const BfKncChannel* ch, std::uint16_t* count, float* maxima,
                             std::uint16_t* counters);

}  // namespace soundry::dsp
