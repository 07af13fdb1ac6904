/*
 * Builds parameter blocks from the shipped .par texts and compares them with the built-in block by
 * field, by byte and at fixed offsets. Blocks then go through raw files, the validator, the open
 * calls and the channel constructors. The refusal cases start from a block that validates and
 * change a fresh copy of it, so a refusal can be put down to that one change. Readers and writers
 * answer 0 for success, and what they print is captured and compared where a test depends on it.
 * Files that a test makes itself live in a ParFolder and go away with it.
 */
#include "soundry/dsp/param_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "channel.h"
#include "par_test_support.h"
#include "soundry/dsp/engine.h"

namespace soundry::dsp {
namespace param_block_test {

// The folder comes from the build as a macro that expands to a string, without a trailing slash:
// the tests append names such as "/knc.par".
const std::string kData = SOUNDRY_DSP_DATA_DIR;

// A return of 0 means that the reader counted no failure. The blocks are made on the heap because
// they are large: the version words of the second one sit beyond byte 32000.
TEST(ParamBlock, ShippedParFilesBuildCompleteBlocks) {
    auto a = std::make_unique<KncBlock>();
    EXPECT_EQ(build_block(*a, kData + "/knc.par"), 0);
    EXPECT_EQ(a->tail.version_major, 0);
    EXPECT_EQ(a->tail.version_minor, 4);
    EXPECT_TRUE(validate_block(*a));
    auto b = std::make_unique<BfKncBlock>();
    EXPECT_EQ(build_block(*b, kData + "/bf_knc.par"), 0);
    EXPECT_EQ(b->tail.version_major, 1);
    EXPECT_EQ(b->tail.version_minor, 0);
    EXPECT_TRUE(validate_block(*b));
}

// knc.par holds the built-in block's values (make_par.py writes it from them). The block it
// builds is the built-in one byte for byte, but for what the text does not say alike: three
// levels given in dB, which the reader turns into linear values in single precision (one unit
// in the last place from the built-in ones, worked out in double); the five equaliser gains
// past the 55 bands of the working table (the built-in block fills them with 1, the file leaves
// them 0); and the version's minor word (the built-in block is 0.8, the file's block 0.4).
TEST(ParamBlock, ShippedParFileIsTheBuiltInBlock) {
    auto a = std::make_unique<KncBlock>();
    ASSERT_EQ(build_block(*a, kData + "/knc.par"), 0);
    const KncBlock& b = builtin_block();
    // Reads a float's bits as an integer, so that neighbouring floats of the same sign differ by
    // exactly 1: 1.0f is 0x3F800000 and the next float up is 0x3F800001. The result is widened to
    // 64 bits so that the subtraction below cannot overflow, whatever the two values are.
    const auto bits = [](float v) {
        std::int32_t i;
        std::memcpy(&i, &v, sizeof i);
        return static_cast<std::int64_t>(i);
    };
    const std::pair<float*, const float*> levels[] = {
        {&a->main.nl_snd.Nin_init, &b.main.nl_snd.Nin_init},
        {&a->main.pwr_bf.Pin_init, &b.main.pwr_bf.Pin_init},
        {&a->main.pwr_bf_nl.Pin_init, &b.main.pwr_bf_nl.Pin_init}};
    // Each known difference is first checked and then overwritten with the built-in value. What is
    // left for the byte comparison at the end must be equal without exception, so a new difference
    // has to be handled here before that loop.
    for (const auto& [read, builtin] : levels) {
        EXPECT_LE(std::abs(bits(*read) - bits(*builtin)), 1) << *read << " " << *builtin;
        *read = *builtin;
    }
    // Indexes 55 to 59 are the five gains past the working bands. Both sides are pinned, so a
    // change in either the reader's zero or the built-in 1 shows up here and not as an unexplained
    // byte offset.
    for (int i = 55; i < 60; ++i) {
        EXPECT_EQ(a->main.ns_eq[i], 0.0f);
        EXPECT_EQ(b.main.ns_eq[i], 1.0f);
        a->main.ns_eq[i] = b.main.ns_eq[i];
    }
    EXPECT_EQ(a->tail.version_minor, 4);
    EXPECT_EQ(b.tail.version_minor, 8);
    a->tail.version_minor = b.tail.version_minor;
    // The comparison runs over the raw bytes and not over fields, so it also covers fields that no
    // test names. The offsets it collects can be matched against the ones in
    // BuiltInBlockIdentityAndOffsets.
    const auto* built = reinterpret_cast<const unsigned char*>(a.get());
    const auto* builtin = reinterpret_cast<const unsigned char*>(&b);
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < sizeof(KncBlock); ++i)
        if (built[i] != builtin[i]) differ.push_back(i);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(differ.empty()) << differ.size() << " more bytes differ, the first at offset "
                                << differ.front();
}

// Copies two bytes out with memcpy, which needs neither an aligned offset nor a uint16_t object at
// that place. The offset counts bytes from the start of the block, and the caller must keep offset
// + 2 within it.
std::uint16_t word_at(const void* block, std::size_t offset) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const char*>(block) + offset, sizeof v);
    return v;
}

// Raw files hold the block's bytes as they lie in memory, so the layout is part of the format. The
// offsets are written as plain numbers on purpose: a field inserted, removed or resized moves the
// ones after it and fails here, where offsetof would move along with the change.
TEST(ParamBlock, BuiltInBlockIdentityAndOffsets) {
    const KncBlock& b = builtin_block();
    EXPECT_FALSE(version_mismatch(b));
    EXPECT_TRUE(validate_block(b));
    EXPECT_EQ(word_at(&b, 15800), 2);
    EXPECT_EQ(word_at(&b, 15802), 0);
    EXPECT_EQ(word_at(&b, 15804), 8);
    EXPECT_EQ(word_at(&b, 0), 192);
    EXPECT_EQ(word_at(&b, 2), 512);
    EXPECT_EQ(word_at(&b, 8192), 64);
    EXPECT_EQ(word_at(&b, 32), 12);          // syk1.nbin
    EXPECT_EQ(word_at(&b, 396), 55);         // syk2.nbin
    EXPECT_EQ(word_at(&b, 13872), 24);       // syk_pulse.nbin
    EXPECT_EQ(word_at(&b, 14976 + 384), 2);  // pulse_sup.npm_num

    auto bf = std::make_unique<BfKncBlock>();
    ASSERT_EQ(build_block(*bf, kData + "/bf_knc.par"), 0);
    EXPECT_EQ(word_at(bf.get(), 32630), 1);
    EXPECT_EQ(word_at(bf.get(), 32632), 0);
    EXPECT_EQ(word_at(bf.get(), 968), 2);
    EXPECT_EQ(word_at(bf.get(), 968 + 8), 512);
    EXPECT_EQ(word_at(bf.get(), 8572), 64);
    // The identity filter of beam 0 from channel 0: slot 1 (taps 0 to 191) is all ones.
    cf32 bin;
    // 2056 bytes are 257 bins of 8 bytes, which steps over slot 0, and 8 * 100 goes on to bin 100.
    // A single tap of 1 at time 0 has the spectrum 1 + 0i in every bin, so one bin from the middle
    // will do.
    std::memcpy(&bin, reinterpret_cast<const char*>(bf.get()) + 16180 + 2056 + 8 * 100, sizeof bin);
    EXPECT_EQ(bin.re, 1.0f);
    EXPECT_EQ(bin.im, 0.0f);
}

TEST(ParamBlock, WorkingBandsNestInParameterBands) {
    // A table of nbin bands has nbin + 1 edges, hence the <=. For each edge of syk1,
    // nbin_param_tbl gives the index of the syk2 edge at the same bin, so a parameter band is a
    // whole number of working bands.
    const BlockHead& h = builtin_block().head;
    for (int b = 0; b <= h.syk1.nbin; ++b)
        EXPECT_EQ(h.syk2.f[h.nbin_param_tbl[b]], h.syk1.f[b]) << b;
    EXPECT_EQ(h.syk2.f[h.syk2.nbin], 512);
}

TEST(ParamBlock, MissingParamIdCountsOne) {
    testing::ParFolder dir;
    std::ifstream in(kData + "/knc.par");
    std::string text, line;
    // rfind with position 0 only matches at the start of the line, so just the lines that begin
    // with paramID are dropped and the rest of the shipped file stays as it is.
    while (std::getline(in, line)) {
        if (line.rfind("paramID", 0) != 0) text += line + "\n";
    }
    const std::string par = dir.write("no_id.par", text);
    auto b = std::make_unique<KncBlock>();
    // The inner expectation runs while output is captured, so a single call gives both the failure
    // count and the exact message.
    EXPECT_EQ(testing::captured([&] { EXPECT_EQ(build_block(*b, par), 1); }),
              "paramID is not include par file\n");
    EXPECT_EQ(b->tail.paramID, 0);  // the cleared block's word
    EXPECT_TRUE(validate_block(*b));
}

TEST(ParamBlock, RawFiles) {
    testing::ParFolder dir;
    const KncBlock& b = builtin_block();
    const std::string full = dir.path("full.bin");
    EXPECT_EQ(save_raw_block(&b, sizeof b, full), 0);
    auto back = std::make_unique<KncBlock>();
    EXPECT_EQ(read_raw_block(back.get(), sizeof(KncBlock), full), 0);
    EXPECT_EQ(std::memcmp(back.get(), &b, sizeof b), 0);
    // One byte less than the block is already too short: the reader wants the full size and does
    // not accept a partial block.
    const std::string shorter = dir.write(
        "short.bin", std::string(reinterpret_cast<const char*>(&b), sizeof(KncBlock) - 1));
    EXPECT_EQ(read_raw_block(back.get(), sizeof(KncBlock), shorter), 1);
    EXPECT_EQ(read_raw_block(back.get(), sizeof(KncBlock), dir.path("none.bin")), 1);
    // The parent folders do not exist, so the file cannot be created and the writer has to report
    // it.
    EXPECT_EQ(save_raw_block(&b, sizeof b, dir.path("no/such/dir.bin")), 1);
}

TEST(ParamBlock, ValidatorRefusesEachCorruptedField) {
    using Edit = std::function<void(KncBlock&)>;
    // Each entry breaks one rule by a small step where it can: 13 for syk1's 12 bands, or an edge
    // equal to the one before it, which leaves an empty band. The NaN entry matters because NaN
    // compares false with every number, so a check written as "below 0 or at least 1" would let it
    // through.
    const std::vector<std::pair<const char*, Edit>> cases = {
        {"version", [](KncBlock& b) { b.tail.version_major = 1; }},
        {"syk1 count", [](KncBlock& b) { b.head.syk1.nbin = 13; }},
        {"syk2 count", [](KncBlock& b) { b.head.syk2.nbin = 61; }},
        {"syk2 order", [](KncBlock& b) { b.head.syk2.f[10] = b.head.syk2.f[9]; }},
        {"syk2 end", [](KncBlock& b) { b.head.syk2.f[55] = 511; }},
        {"syk1 start", [](KncBlock& b) { b.head.syk1.f[0] = 1; }},
        {"param table end", [](KncBlock& b) { b.head.nbin_param_tbl[12] = 54; }},
        {"pulse bins", [](KncBlock& b) { b.pulse.syk_pulse.nbin = 31; }},
        {"pulse end", [](KncBlock& b) { b.pulse.syk_pulse.f[24] = 65; }},
        {"prm bands", [](KncBlock& b) { b.pulse.syk_pulse_prm.nbin = 6; }},
        {"prm table", [](KncBlock& b) { b.pulse.nbin_pulse_param_tbl[3] = 25; }},
        {"ui table", [](KncBlock& b) { b.pulse.nbin_pulse_param_ui_tbl[1] = 0; }},
        {"npm_num", [](KncBlock& b) { b.pulse.pulse_sup.npm_num = 4; }},
        {"npm band count", [](KncBlock& b) { b.pulse.pulse_sup.npm_band_num[0] = 4; }},
        {"npm band", [](KncBlock& b) { b.pulse.pulse_sup.npm_band[1][1] = 24; }},
        {"stages", [](KncBlock& b) { b.head.ain.stage_num = 7; }},
        {"section type", [](KncBlock& b) { b.head.ain.type[1] = 8; }},
        {"first delay", [](KncBlock& b) { b.pulse.pulse_sup_delay.delay = 5121; }},
        {"second delay", [](KncBlock& b) { b.pulse.pulse_sup_add_delay.delay = 10241; }},
        {"negative delay", [](KncBlock& b) { b.pulse.pulse_sup_delay.delay = -1; }},
        {"delay stride", [](KncBlock& b) { b.pulse.pulse_sup_delay.L = 64; }},
        {"ns delay", [](KncBlock& b) { b.ns_nr.p.dly_frame = 8; }},
        {"nw range", [](KncBlock& b) { b.ns_nr.p.nw_det_band_max = 56; }},
        {"nw empty", [](KncBlock& b) { b.ns_nr.p.nw_det_band_min = 4; }},
        {"nw end band", [](KncBlock& b) { b.ns_nr.p.nw_end_nbin_param[2] = 13; }},
        {"nw start", [](KncBlock& b) { b.ns_nr.p.nw_start_nbin[0] = 55; }},
        {"ns bins", [](KncBlock& b) { b.ns_nr.p.K = 513; }},
        {"onset delay", [](KncBlock& b) { b.pulse.diff_power.delay_frame = 0; }},
        {"onset window", [](KncBlock& b) { b.pulse.diff_power.window_len = 0; }},
        {"onset history", [](KncBlock& b) { b.pulse.diff_power.window_len = 100; }},
        {"coefficient 1", [](KncBlock& b) { b.main.pwr_snd.PWCup = 1.0f; }},
        {"coefficient NaN", [](KncBlock& b) { b.ns_nr.p.pwc_g_dn_noise[3] = NAN; }},
        {"negative coefficient", [](KncBlock& b) { b.pulse.pulse_sup.pwc_np_dn[0] = -0.1f; }},
        {"tracker bins", [](KncBlock& b) { b.main.pwr_bf.n = 56; }},
        {"voice bands", [](KncBlock& b) { b.main.vds.m = 13; }},
        {"analysis bins", [](KncBlock& b) { b.main.ana.fnum_out = 513; }},
        {"analysis size", [](KncBlock& b) { b.main.ana.N = 2048; }},
        {"synthesis hop", [](KncBlock& b) { b.pulse.syn_pulse.M = 128; }},
        {"noise bands", [](KncBlock& b) { b.pulse.ngen_f_pulse.m = 5; }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        // A new copy for each case keeps the edits from piling up; SCOPED_TRACE puts the case's
        // name into any failure message.
        auto b = std::make_unique<KncBlock>(builtin_block());
        edit(*b);
        EXPECT_FALSE(validate_block(*b));
        KncHandle* h = nullptr;
        // The open call must run the same check itself and leave the handle null, so that a caller
        // cannot go on with a half-made one.
        EXPECT_EQ(knc_open(&h, b.get(), 48000, 1, 480), kKncBadParam);
        EXPECT_EQ(h, nullptr);
    }

    using BfEdit = std::function<void(BfKncBlock&)>;
    // The base block comes from the shipped file and has to build without a failure first;
    // otherwise every case below would be refused for the wrong reason.
    auto base = std::make_unique<BfKncBlock>();
    ASSERT_EQ(build_block(*base, kData + "/bf_knc.par"), 0);
    const std::vector<std::pair<const char*, BfEdit>> bf_cases = {
        {"version", [](BfKncBlock& b) { b.tail.version_major = 0; }},
        {"beams", [](BfKncBlock& b) { b.bf_config.beams = 3; }},
        {"transform", [](BfKncBlock& b) { b.bf_config.transform = 1024; }},
        {"inputs", [](BfKncBlock& b) { b.ns_nr.inputs = 5; }},
        {"mean range", [](BfKncBlock& b) { b.ns_nr.nbin_avg_g_H = b.ns_nr.nbin_avg_g_L; }},
        {"mean end", [](BfKncBlock& b) { b.ns_nr.nbin_avg_g_H = 56; }},
    };
    for (const auto& [name, edit] : bf_cases) {
        SCOPED_TRACE(name);
        auto b = std::make_unique<BfKncBlock>(*base);
        edit(*b);
        EXPECT_FALSE(validate_block(*b));
        BfKncHandle* h = nullptr;
        EXPECT_EQ(bfknc_open(&h, b.get(), 48000, 2, 480), kKncBadParam);
    }
}

TEST(ParamBlock, ChannelConstructors) {
    testing::ParFolder dir;
    KncChannel* a = knc_channel_from_par(kData + "/knc.par");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(knc_channel_save(a, dir.path("a.bin")), 0);
    KncChannel* b = knc_channel_from_raw(dir.path("a.bin"));
    ASSERT_NE(b, nullptr);
    // Saving and loading must give back the whole block. The pointers are compared only while both
    // channels are alive, and each channel is freed once.
    EXPECT_EQ(std::memcmp(knc_channel_block(a), knc_channel_block(b), sizeof(KncBlock)), 0);
    knc_channel_free(a);
    knc_channel_free(b);
    // A file with a single key lacks nearly everything the reader wants, so the constructor
    // returns null. The expectation searches for its final message, since the reader may print
    // others before it.
    const std::string bad = dir.write("bad.par", "syk1.nbin = 3\n");
    EXPECT_NE(testing::captured([&] {
                  EXPECT_EQ(knc_channel_from_par(bad), nullptr);
              }).find("parametre error\n"),
              std::string::npos);
    BfKncChannel* c = bfknc_channel_from_par(kData + "/bf_knc.par");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bfknc_channel_reset_own(c), 0);
    EXPECT_EQ(bfknc_channel_rebind(nullptr, nullptr), 1);
    bfknc_channel_free(c);
}

}  // namespace param_block_test
}  // namespace soundry::dsp
