// The stored parameter blocks of the two engine forms: a flat sequence of fixed-offset
// sub-records, one per signal block. The first form's block is 15808 bytes, the beamforming
// form's 32636. Blocks come from the capture endpoint's effect properties, from raw files or
// from .par text, and are checked by validate_block before an engine uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "soundry/dsp/beamformer.h"
#include "soundry/dsp/engine.h"
#include "soundry/dsp/equaliser.h"
#include "soundry/dsp/filter_bank.h"
#include "soundry/dsp/noise_suppress.h"
#include "soundry/dsp/pulse_blocks.h"
#include "soundry/dsp/pulse_suppress.h"
#include "soundry/dsp/trackers.h"
#include "soundry/dsp/voice_detect.h"

namespace soundry::dsp {

inline constexpr std::size_t kKncBlockSize = 15808;
inline constexpr std::size_t kBfKncBlockSize = 32636;
inline constexpr int kMainFrame = 192;
inline constexpr int kMainBins = 512;
inline constexpr int kPulseBins = 64;
inline constexpr int kFirstDelayCapacity = 5120;
inline constexpr int kSecondDelayCapacity = 10240;
// Work-area bounds of the channel chains that a block must respect: the noise suppressor's
// spectrum delay (dly_frame) and the onset detector's history ((D + W) * pulse bins).
inline constexpr int kMaxNsDelayFrames = 7;
inline constexpr int kMaxOnsetHistory = 64 * 30;

// Items from the start of the block up to the input equaliser (both forms).
struct BlockHead {
    std::uint16_t frame;  // 192
    std::uint16_t bins;   // 512
    std::uint16_t all_bypass;
    std::uint16_t nbin_param_tbl[13];  // per syk1 band its first syk2 band
    BandTable syk1;
    BandTable syk2;
    EqualiserRecord ain;
};
static_assert(sizeof(BlockHead) == 968);

// The main-path trackers, voice detection and the suppressor's equaliser (both forms).
struct BlockMain {
    AnalysisRecord ana;
    SynthesisRecord syn;
    PowerTrackerRecord pwr_snd;
    PowerTrackerRecord pwr_snd_vd;
    NoiseLevelRecord nl_snd;
    VoiceDetectRecord vds;
    PowerTrackerRecord pwr_bf;
    PowerTrackerRecord pwr_bf_nl;
    NoiseLevelRecord nl_bf;
    Nl2Record nl2_bf;
    float ns_eq[60];
};
static_assert(sizeof(BlockMain) == 6120);

// The keystroke path (both forms).
struct BlockPulse {
    std::uint16_t frame;  // 64
    std::uint16_t bins;   // 64
    std::uint16_t nbin_pulse_param_tbl[6];
    std::uint16_t nbin_pulse_param_ui_tbl[6];
    AnalysisRecord ana_pulse;
    SynthesisRecord syn_pulse;
    BandTable syk_pulse;
    BandTable syk_pulse_prm;
    BandTable syk_pulse_prm_ui;
    OnsetRecord diff_power;
    PulseSuppressRecord pulse_sup;
    DelayRecord pulse_sup_delay;
    DelayRecord pulse_sup_add_delay;
    float gn_th;  // comfort-noise threshold, linear
    PowerTrackerRecord pwr_pulse;
    NoiseLevelRecord nl_pulse;
    ComfortNoiseRecord ngen_f_pulse;
};
static_assert(sizeof(BlockPulse) == 7608);

// The identity words at the end of both forms.
struct BlockTail {
    std::uint16_t paramID;
    std::uint16_t version_major;
    std::uint16_t version_minor;
    std::uint16_t reserved;
};

struct KncBlock {
    BlockHead head;
    BlockMain main;
    NsRecord ns_nr;
    BlockPulse pulse;
    BlockTail tail;
};
static_assert(sizeof(KncBlock) == kKncBlockSize);
static_assert(offsetof(KncBlock, head.syk1) == 32);
static_assert(offsetof(KncBlock, head.syk2) == 396);
static_assert(offsetof(KncBlock, head.ain) == 760);
static_assert(offsetof(KncBlock, main.ana) == 968);
static_assert(offsetof(KncBlock, main.syn) == 5080);
static_assert(offsetof(KncBlock, main.pwr_snd) == 6620);
static_assert(offsetof(KncBlock, main.pwr_snd_vd) == 6636);
static_assert(offsetof(KncBlock, main.nl_snd) == 6652);
static_assert(offsetof(KncBlock, main.vds) == 6664);
static_assert(offsetof(KncBlock, main.pwr_bf) == 6776);
static_assert(offsetof(KncBlock, main.pwr_bf_nl) == 6792);
static_assert(offsetof(KncBlock, main.nl_bf) == 6808);
static_assert(offsetof(KncBlock, main.nl2_bf) == 6820);
static_assert(offsetof(KncBlock, main.ns_eq) == 6848);
static_assert(offsetof(KncBlock, ns_nr) == 7088);
static_assert(offsetof(KncBlock, pulse.frame) == 8192);
static_assert(offsetof(KncBlock, pulse.nbin_pulse_param_tbl) == 8196);
static_assert(offsetof(KncBlock, pulse.nbin_pulse_param_ui_tbl) == 8208);
static_assert(offsetof(KncBlock, pulse.ana_pulse) == 8220);
static_assert(offsetof(KncBlock, pulse.syn_pulse) == 12332);
static_assert(offsetof(KncBlock, pulse.syk_pulse) == 13872);
static_assert(offsetof(KncBlock, pulse.syk_pulse_prm) == 14236);
static_assert(offsetof(KncBlock, pulse.syk_pulse_prm_ui) == 14600);
static_assert(offsetof(KncBlock, pulse.diff_power) == 14964);
static_assert(offsetof(KncBlock, pulse.pulse_sup) == 14976);
static_assert(offsetof(KncBlock, pulse.pulse_sup_delay) == 15404);
static_assert(offsetof(KncBlock, pulse.pulse_sup_add_delay) == 15412);
static_assert(offsetof(KncBlock, pulse.gn_th) == 15420);
static_assert(offsetof(KncBlock, pulse.pwr_pulse) == 15424);
static_assert(offsetof(KncBlock, pulse.nl_pulse) == 15440);
static_assert(offsetof(KncBlock, pulse.ngen_f_pulse) == 15452);
static_assert(offsetof(KncBlock, tail.paramID) == 15800);
static_assert(offsetof(KncBlock, tail.version_major) == 15802);
static_assert(offsetof(KncBlock, tail.version_minor) == 15804);

struct BfKncBlock {
    BlockHead head;
    BeamformerConfig bf_config;
    BlockMain main;
    Ns2Record ns_nr;
    BlockPulse pulse;
    BeamformerSpectra bf_spectra;
    BlockTail tail;
};
static_assert(sizeof(BfKncBlock) == kBfKncBlockSize);
static_assert(offsetof(BfKncBlock, bf_config) == 968);
static_assert(offsetof(BfKncBlock, main.ana) == 980);
static_assert(offsetof(BfKncBlock, main.syn) == 5092);
static_assert(offsetof(BfKncBlock, main.pwr_snd) == 6632);
static_assert(offsetof(BfKncBlock, main.vds) == 6676);
static_assert(offsetof(BfKncBlock, main.nl2_bf) == 6832);
static_assert(offsetof(BfKncBlock, main.ns_eq) == 6860);
static_assert(offsetof(BfKncBlock, ns_nr) == 7100);
static_assert(offsetof(BfKncBlock, pulse.frame) == 8572);
static_assert(offsetof(BfKncBlock, pulse.nbin_pulse_param_tbl) == 8576);
static_assert(offsetof(BfKncBlock, pulse.ana_pulse) == 8600);
static_assert(offsetof(BfKncBlock, pulse.syn_pulse) == 12712);
static_assert(offsetof(BfKncBlock, pulse.syk_pulse) == 14252);
static_assert(offsetof(BfKncBlock, pulse.diff_power) == 15344);
static_assert(offsetof(BfKncBlock, pulse.pulse_sup) == 15356);
static_assert(offsetof(BfKncBlock, pulse.pulse_sup_delay) == 15784);
static_assert(offsetof(BfKncBlock, pulse.gn_th) == 15800);
static_assert(offsetof(BfKncBlock, pulse.pwr_pulse) == 15804);
static_assert(offsetof(BfKncBlock, pulse.nl_pulse) == 15820);
static_assert(offsetof(BfKncBlock, pulse.ngen_f_pulse) == 15832);
static_assert(offsetof(BfKncBlock, bf_spectra) == 16180);
static_assert(offsetof(BfKncBlock, tail.paramID) == 32628);
static_assert(offsetof(BfKncBlock, tail.version_major) == 32630);
static_assert(offsetof(BfKncBlock, tail.version_minor) == 32632);

// Version-major words the two forms accept.
inline constexpr std::uint16_t kKncVersionMajor = 0;
inline constexpr std::uint16_t kBfKncVersionMajor = 1;

// True when the block's version-major word is not the one the form accepts.
bool version_mismatch(const KncBlock& block);
bool version_mismatch(const BfKncBlock& block);

// Checks that every count, band table, index and delay of the block stays inside the records
// and work areas it describes, so a block from outside cannot make the chain read or write out
// of bounds. Returns true for a usable block.
bool validate_block(const KncBlock& block);
bool validate_block(const BfKncBlock& block);

// Builds a block from a .par file; returns the number of items that failed (0 for a complete
// block). The block is cleared first.
int build_block(KncBlock& block, const std::string& par_path);
int build_block(BfKncBlock& block, const std::string& par_path);

// Reads a block-size binary file: 0 when exactly the block size was read, else 1.
int read_raw_block(void* block, std::size_t size, const std::string& path);
// Writes size bytes in one piece: 0, or 1 when the file cannot be opened or the write is short.
int save_raw_block(const void* block, std::size_t size, const std::string& path);

// The block built into the program for the first form (paramID 2, version 0.8).
const KncBlock& builtin_block();

// How many samples an engine's output lags its input, for block length L and the paths that
// are on: the output FIFO's pre-fill, the keystroke path's look-ahead (a pulse frame and half
// its first delay line, whose length counts two floats a sample) and the noise
// suppression's frame. Output sample i + lag is the processed input sample i.
template <class Block>
long knc_lag(const Block& block, std::uint16_t length, bool key, bool noise) {
    return long{knc_prefill(length)} +
           (key ? kPulseFrame + block.pulse.pulse_sup_delay.delay / 2 : 0) +
           (noise ? kMainFrame : 0);
}

}  // namespace soundry::dsp
