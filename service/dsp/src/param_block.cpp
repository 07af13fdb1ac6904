/*
 * Fills KncBlock and BfKncBlock from a text parameter file, checks them, and moves them to and
 * from disk as raw bytes. build_block zeroes the block, then reads the head first, because its two
 * band counts size the main and noise-reduction parts, and adds up the failure counts of the
 * readers. validate_block goes from version to head to the parts measured against the head, so a
 * later check can rely on the earlier ones. Neither building nor reading a raw file validates, so
 * a caller has to run validate_block itself.
 */
#include "soundry/dsp/param_block.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "par_access.h"

namespace soundry::dsp {
namespace {

// Sample rate in Hz, passed to the readers next to the frame length; pulse_read, for one, needs
// both to turn times in milliseconds into per-frame coefficients.
constexpr int kRate = 48000;

using par_detail::say;

// ---- validation ----

// A band table whose edges start at 0, rise strictly and end at last.
bool valid_table(const BandTable& t, int max_bands, int last) {
    // The range of nbin is tested first because t.f[t.nbin] is read in the same expression; the
    // short circuit keeps an oversized count from indexing past the table.
    if (t.nbin < 1 || t.nbin > max_bands || t.f[0] != 0 || t.f[t.nbin] != last) return false;
    for (int b = 0; b < t.nbin; ++b) {
        if (t.f[b + 1] <= t.f[b]) return false;
    }
    return true;
}

// An index table of count + 1 strictly rising entries from 0 to last.
bool valid_index_table(const std::uint16_t* t, int count, int last) {
    // The table carries no count of its own, so the caller must have bounded count before this
    // reads t[count].
    if (t[0] != 0 || t[count] != last) return false;
    for (int b = 0; b < count; ++b) {
        if (t[b + 1] <= t[b]) return false;
    }
    return true;
}

// The accepted range is 0 up to but not including 1. Such a coefficient weighs the old value in c
// * old + (1 - c) * new, so at 1 the new value would never get in. NaN fails both comparisons and
// is refused too.
bool coef(float c) { return c >= 0.0f && c < 1.0f; }

bool coefs(const float* c, int n) {
    for (int i = 0; i < n; ++i) {
        if (!coef(c[i])) return false;
    }
    return true;
}

// The frame M and transform length N must match what the caller expects in both records, and the
// output bins must lie in the lower half of the transform. With N = 128, a base of 16 and 48 bins
// just fit (64), while 49 bins are refused.
bool valid_analysis(const AnalysisRecord& a, const SynthesisRecord& s, int M, int N) {
    return a.M == M && a.N == N && s.M == M && s.N == N && a.fnum_base_out >= 0 &&
           a.fnum_out >= 1 && a.fnum_base_out + a.fnum_out <= N / 2;
}

// Has to pass before valid_main and valid_ns, which take their band counts from here. Inside, m <=
// 12 comes before the index table is looked at, since that table has 13 entries, and stage_num is
// bounded before the lambda walks the section types.
bool valid_head(const BlockHead& h) {
    const int m = h.syk1.nbin;
    const int n = h.syk2.nbin;
    return h.frame == kMainFrame && h.bins == kMainBins &&
           valid_table(h.syk1, kNsBands, kMainBins) && valid_table(h.syk2, kMaxBands, kMainBins) &&
           m <= 12 && valid_index_table(h.nbin_param_tbl, m, n) &&
           h.ain.stage_num <= kMaxSections && [&] {
               for (int i = 0; i < h.ain.stage_num; ++i) {
                   if (h.ain.type[i] > kMaxSectionType) return false;
               }
               return true;
           }();
}

// The parts were sized from the head when the block was built, so each count must still agree with
// it: m is the band count of syk1, n that of syk2. A mismatch would let a loop over one part run
// past arrays sized for another.
bool valid_main(const BlockMain& x, const BlockHead& h) {
    const int m = h.syk1.nbin;
    const int n = h.syk2.nbin;
    return valid_analysis(x.ana, x.syn, kMainFrame, 1024) && x.pwr_snd.n == m &&
           x.pwr_snd_vd.n == n && x.nl_snd.n == m && x.vds.m == m && x.pwr_bf.n == n &&
           x.pwr_bf_nl.n == n && x.nl_bf.n == n && x.nl2_bf.n == n && coef(x.pwr_snd.PWCup) &&
           coef(x.pwr_snd.PWCdn) && coef(x.pwr_snd_vd.PWCup) && coef(x.pwr_snd_vd.PWCdn) &&
           coef(x.pwr_bf.PWCup) && coef(x.pwr_bf.PWCdn) && coef(x.pwr_bf_nl.PWCup) &&
           coef(x.pwr_bf_nl.PWCdn);
}

bool valid_ns(const NsParams& p, const BlockHead& h) {
    const int m = h.syk1.nbin;
    const int n = h.syk2.nbin;
    if (p.K != kMainBins || p.n != n || p.m != m || p.dly_frame > kMaxNsDelayFrames) return false;
    // The detection band must not be empty, and its upper edge may equal n but not pass it.
    if (!(p.nw_det_band_min < p.nw_det_band_max && p.nw_det_band_max <= n)) return false;
    for (int i = 0; i < kNwLevels; ++i) {
        if (p.nw_end_nbin_param[i] > m || p.nw_start_nbin[i] >= n) return false;
    }
    return coefs(p.pwc_g_up_voice, m) && coefs(p.pwc_g_up_noise, m) && coefs(p.pwc_g_dn_voice, m) &&
           coefs(p.pwc_g_dn_noise, m) && coef(p.comp_pwc_up) && coef(p.comp_pwc_dn);
}

bool valid_pulse(const BlockPulse& x) {
    const int n = x.syk_pulse.nbin;
    const int prm = x.syk_pulse_prm.nbin;
    const int ui = x.syk_pulse_prm_ui.nbin;
    const PulseSuppressRecord& ps = x.pulse_sup;
    // Tables come first: the band counts read above are still unchecked, and valid_table bounds
    // prm and ui before valid_index_table uses them as indexes.
    if (x.frame != kPulseFrame || x.bins != kPulseBins ||
        !valid_analysis(x.ana_pulse, x.syn_pulse, kPulseFrame, 128) ||
        !valid_table(x.syk_pulse, kMaxPulseBins, kPulseBins) ||
        !valid_table(x.syk_pulse_prm, kPulseBands, kPulseBins) ||
        !valid_table(x.syk_pulse_prm_ui, kPulseBands, kPulseBins) ||
        !valid_index_table(x.nbin_pulse_param_tbl, prm, n) ||
        !valid_index_table(x.nbin_pulse_param_ui_tbl, ui, n)) {
        return false;
    }
    const OnsetRecord& d = x.diff_power;
    // The onset ring holds delay_frame + window_len rows of n values, so that product must fit the
    // history buffer. Both counts are bounded on their own first, which keeps the sum and product
    // from being formed from huge values.
    if (d.n != static_cast<std::uint32_t>(n) || d.delay_frame < 1 || d.window_len < 1 ||
        d.delay_frame > kMaxOnsetHistory || d.window_len > kMaxOnsetHistory ||
        (d.delay_frame + d.window_len) * n > kMaxOnsetHistory) {
        return false;
    }
    if (ps.n != n || ps.prm != prm || ps.ui != ui || ps.npm_num > kNpmGroups) return false;
    // pulse_update uses these entries directly as indexes into the onset ratios, so each listed
    // bin must be below n. The group count and the group sizes are bounded before the lists are
    // read.
    for (int i = 0; i < ps.npm_num; ++i) {
        if (ps.npm_band_num[i] > kNpmGroupBins) return false;
        for (int j = 0; j < ps.npm_band_num[i]; ++j) {
            if (ps.npm_band[i][j] >= n) return false;
        }
    }
    if (!coefs(ps.pwc_g_up, ui) || !coefs(ps.pwc_g_up_tail, ui) || !coefs(ps.pwc_g_dn, ui) ||
        !coefs(ps.pwc_np_dn, prm) || !coefs(ps.pwc_npm_dn, prm)) {
        return false;
    }
    const DelayRecord& a = x.pulse_sup_delay;
    const DelayRecord& b = x.pulse_sup_add_delay;
    // L and delay are both counted in floats, as delay_update copies them. The two lines have
    // different capacities, so each delay is held against its own.
    if (a.L != 2 * kPulseBins || b.L != 2 * kPulseBins || a.delay < 0 || b.delay < 0 ||
        a.delay > kFirstDelayCapacity || b.delay > kSecondDelayCapacity) {
        return false;
    }
    // The comfort noise must have the same bins and parameter bands as the pulse tables, since
    // cng_update walks its band edges by m.
    return x.pwr_pulse.n == n && x.nl_pulse.n == n && coef(x.pwr_pulse.PWCup) &&
           coef(x.pwr_pulse.PWCdn) && x.ngen_f_pulse.n == n && x.ngen_f_pulse.m == prm;
}

// ---- building from text ----

int read_analysis(AnalysisRecord& a, SynthesisRecord& s, const std::string& path,
                  const std::string& prefix, int M, int N) {
    // M and N are fixed by the caller, not read from the file. They must be stored before the
    // analysis window is made, because that call gets nothing but the record.
    a.M = M;
    a.N = N;
    make_analysis_window(a);
    make_synthesis_window(s, M, N);
    return par_get_long_pre(path, "fnum_base_out", prefix, a.fnum_base_out) +
           par_get_long_pre(path, "fnum_out", prefix, a.fnum_out);
}

// Reads count + 1 entries of an index table, refusing a count beyond its capacity.
int read_index_table(std::uint16_t* table, int capacity, const std::string& path,
                     const std::string& pattern, int count) {
    // One more entry than there are bands is read, for the closing edge. With a capacity of 13, 12
    // bands are read and 13 bands are refused. The refusal counts as one failure, and the table is
    // left as it was.
    if (count + 1 > capacity) {
        say("%s is bad value\n", par_detail::format_index(pattern, count));
        return 1;
    }
    return par_get_short_array(path, pattern, as_short(table), count + 1);
}

// A failed read doesn't stop the rest; failures are summed so that one run can report several bad
// keys. syk1 must be read before nbin_param_tbl, whose length is its band count.
int build_head(BlockHead& h, const std::string& path) {
    h.frame = kMainFrame;
    h.bins = kMainBins;
    int f = par_get_short(path, "all_bypass", as_short(h.all_bypass));
    f += band_table_read(h.syk1, path, "syk1.");
    f += band_table_read(h.syk2, path, "syk2.");
    f += read_index_table(h.nbin_param_tbl, 13, path, "nbin_param_tbl[%d]", h.syk1.nbin);
    f += ain_read(h.ain, path, kMainFrame, kRate);
    return f;
}

int build_main(BlockMain& x, const BlockHead& h, const std::string& path) {
    const int m = h.syk1.nbin;
    const int n = h.syk2.nbin;
    int f = read_analysis(x.ana, x.syn, path, "ana.", kMainFrame, 1024);
    f += pwr_read(x.pwr_snd, path, "pwr_snd.", m, kMainFrame, kRate);
    f += nl_read(x.nl_snd, path, "nl_snd.", m, kMainFrame, kRate);
    f += pwr_read(x.pwr_snd_vd, path, "pwr_snd_vd.", n, kMainFrame, kRate);
    f += vds_read(x.vds, path, m, kMainFrame, kRate);
    f += pwr_read(x.pwr_bf, path, "pwr_bf.", n, kMainFrame, kRate);
    f += pwr_read(x.pwr_bf_nl, path, "pwr_bf_nl.", n, kMainFrame, kRate);
    f += nl_read(x.nl_bf, path, "nl_bf.", n, kMainFrame, kRate);
    f += nl2_read(x.nl2_bf, path, n, kMainFrame, kRate);
    // The count is capped here because n comes straight from the file and has not been validated
    // at this point.
    f += par_get_db_gain_pre_array(path, "eq[%d]", "ns_nr.", 1.0f, x.ns_eq, std::min(n, kMaxBands));
    return f;
}

// paramID is stored in the tail of the block, not in the pulse part, which is why it comes in as a
// separate reference.
int build_pulse(BlockPulse& x, std::uint16_t& paramID, const std::string& path) {
    x.frame = kPulseFrame;
    x.bins = kPulseBins;
    int f = par_get_short(path, "paramID", as_short(paramID));
    f += read_analysis(x.ana_pulse, x.syn_pulse, path, "ana_pulse.", kPulseFrame, 128);
    f += band_table_read(x.syk_pulse, path, "syk_pulse.");
    f += band_table_read(x.syk_pulse_prm, path, "syk_pulse_prm.");
    f += band_table_read(x.syk_pulse_prm_ui, path, "syk_pulse_prm_ui.");
    // These counts exist once the three band tables have been read; the readers below take their
    // sizes from them.
    const int n = x.syk_pulse.nbin;
    const int prm = x.syk_pulse_prm.nbin;
    const int ui = x.syk_pulse_prm_ui.nbin;
    f += read_index_table(x.nbin_pulse_param_tbl, 6, path, "nbin_pulse_param_tbl[%d]", prm);
    f += read_index_table(x.nbin_pulse_param_ui_tbl, 6, path, "nbin_pulse_param_ui_tbl[%d]", ui);
    f += onset_read(x.diff_power, path, n);
    f += pulse_read(x.pulse_sup, path, kPulseFrame, kPulseFrame, n, prm, ui, kRate);
    x.pulse_sup_delay.L = 2 * kPulseBins;
    x.pulse_sup_add_delay.L = 2 * kPulseBins;
    f += par_get_long_pre(path, "delay", "pulse_sup_delay.", x.pulse_sup_delay.delay);
    f += par_get_long_pre(path, "delay", "pulse_sup_add_delay.", x.pulse_sup_add_delay.delay);
    f += par_get_db_gain_pre(path, "gn_th", "pulse_sup_add.", 1.0f, x.gn_th);
    f += pwr_read(x.pwr_pulse, path, "pwr_pulse.", n, kPulseFrame, kRate);
    f += nl_read(x.nl_pulse, path, "nl_pulse.", n, kPulseFrame, kRate);
    f += cng_read(x.ngen_f_pulse, path, n, prm);
    return f;
}

// The four beamformer filters: 384 double taps per table file, turned into partition spectra.
int build_filters(BfKncBlock& block, const std::string& path) {
    std::vector<std::int32_t> bitrev(kBfTransform);
    std::vector<cf32> twiddle(kBfTransform), data(kBfTransform);
    fft_context fft;
    // The transform works in these three vectors, so they must be bound before fft_init and
    // outlive the bf_prepare_spectra call. They are released on return, when the spectra are
    // already in the block.
    fft_bind(fft, bitrev.data(), twiddle.data(), data.data());
    fft_init(fft, kBfTransform);
    auto taps = std::make_unique<float[][kBfTaps]>(kBfFilters);
    int f = 0;
    for (int t = 0; t < kBfFilters; ++t) {
        // Zeroed for each filter, so taps from the previous table can't leak into one that fails
        // to load. The alignment suits the doubles the bytes stand for.
        alignas(double) std::byte raw[kParTableBytes] = {};
        // The running number splits into two indexes: t = 0, 1, 2, 3 gives [0][0], [0][1], [1][0],
        // [1][1].
        const std::string key =
            "fd_fbf_ain_flt[" + std::to_string(t / 2) + "][" + std::to_string(t % 2) + "]";
        f += par_load_table(std::span<std::byte, kParTableBytes>(raw), path, key);
        double values[kBfTaps];
        // Copying is the defined way to read raw bytes as doubles; the taps are then narrowed to
        // float.
        std::memcpy(values, raw, sizeof values);
        for (int j = 0; j < kBfTaps; ++j) taps[t][j] = static_cast<float>(values[j]);
    }
    bf_prepare_spectra(taps.get(), block.bf_spectra, fft);
    return f;
}

}  // namespace

// Just the major number decides; a block with a different minor version is still accepted.
bool version_mismatch(const KncBlock& block) {
    return block.tail.version_major != kKncVersionMajor;
}
bool version_mismatch(const BfKncBlock& block) {
    return block.tail.version_major != kBfKncVersionMajor;
}

// The order matters: the version says whether the layout can be read as expected, and the head
// supplies the counts that valid_main and valid_ns compare against.
bool validate_block(const KncBlock& b) {
    return !version_mismatch(b) && valid_head(b.head) && valid_main(b.main, b.head) &&
           valid_ns(b.ns_nr.p, b.head) && valid_pulse(b.pulse);
}

bool validate_block(const BfKncBlock& b) {
    // Read before the head is checked, but not used until valid_head has passed.
    const int n = b.head.syk2.nbin;
    return !version_mismatch(b) && valid_head(b.head) && bf_config_is_default(b.bf_config) &&
           valid_main(b.main, b.head) && valid_ns(b.ns_nr.p, b.head) && b.ns_nr.inputs == 2 &&
           b.ns_nr.nbin_avg_g_L < b.ns_nr.nbin_avg_g_H && b.ns_nr.nbin_avg_g_H <= n &&
           valid_pulse(b.pulse);
}

int build_block(KncBlock& block, const std::string& path) {
    // Clears what no reader sets, so fields of skipped or failed reads start at zero instead of
    // leftover memory.
    std::memset(&block, 0, sizeof block);
    int f = build_head(block.head, path);
    f += build_main(block.main, block.head, path);
    f += ns_read(block.ns_nr, path, kMainBins, kMainFrame, block.head.syk2.nbin,
                 block.head.syk1.nbin, kRate);
    f += build_pulse(block.pulse, block.tail.paramID, path);
    // The version is stamped even when reads failed, so a matching version doesn't show that the
    // block is complete; the returned failure count has to be looked at as well.
    block.tail.version_major = kKncVersionMajor;
    block.tail.version_minor = 4;
    return f;
}

int build_block(BfKncBlock& block, const std::string& path) {
    std::memset(&block, 0, sizeof block);
    int f = build_head(block.head, path);
    // The beamformer configuration isn't read from the text; it is set to defaults, and
    // validate_block refuses a block whose configuration differs from them.
    bf_config_init(block.bf_config);
    f += build_filters(block, path);
    f += build_main(block.main, block.head, path);
    f += ns2_read(block.ns_nr, path, kMainBins, kMainFrame, block.head.syk2.nbin,
                  block.head.syk1.nbin, kRate);
    f += build_pulse(block.pulse, block.tail.paramID, path);
    block.tail.version_major = kBfKncVersionMajor;
    block.tail.version_minor = 0;
    return f;
}

// Returns 0 when exactly size bytes were read. A shorter file fails and may leave the block partly
// overwritten; bytes beyond size are not looked at. The contents are not checked here.
int read_raw_block(void* block, std::size_t size, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 1;
    const std::size_t got = std::fread(block, 1, size, file);
    std::fclose(file);
    return got == size ? 0 : 1;
}

int save_raw_block(const void* block, std::size_t size, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 1;
    const std::size_t put = std::fwrite(block, 1, size, file);
    // Closing flushes buffered data, so a full disk may not show until here. The result is taken
    // before the return expression so that the file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    return put == size && closed ? 0 : 1;
}

}  // namespace soundry::dsp
