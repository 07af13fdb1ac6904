/*
 * Three building blocks of the pulse path: an onset detector that compares each bin with its
 * recent past, a delay line for blocks of floats, and a comfort-noise generator. Each keeps its
 * settings in a record and its running state in a separate struct that points to buffers owned by
 * the caller. The calling order is the same for all three: bind the record and buffers, reset,
 * then update once per frame. The comfort noise has a further step, cng_add, which mixes the
 * spectrum made by the last update into a target.
 */
#include "soundry/dsp/pulse_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "par_access.h"

namespace soundry::dsp {

// ---- onset detector ----

int onset_read_counts(OnsetRecord& rec, const std::string& path, const std::string& prefix, int n) {
    rec.n = static_cast<std::uint32_t>(n);
    int failed = par_get_long_pre(path, "delay_frame", prefix, rec.delay_frame) +
                 par_get_long_pre(path, "window_len", prefix, rec.window_len);
    // Both counts must be at least 1, as onset_update copies one row before it looks at the
    // others. The failure is added to any read failure, so one bad key can count twice.
    if (rec.delay_frame < 1) {
        par_detail::say("error: %sdelay_frame is less than 1\n", prefix);
        ++failed;
    }
    if (rec.window_len < 1) {
        par_detail::say("error: %swindow_len is less than 1\n", prefix);
        ++failed;
    }
    return failed;
}

void onset_set_refs(Onset& s, const OnsetRecord* rec, const float* input, float* ratio,
                    float* window_max, float* history) {
    // The ring's place is state, kept when a copied channel binds its own buffers again.
    s = Onset{rec, input, ratio, window_max, history, s.oldest};
}

// Needs the record and buffers bound first. The history must hold delay_frame + window_len rows of
// n floats.
void onset_reset(Onset& s) {
    const std::size_t n = s.rec->n;
    std::fill_n(s.ratio, n, 0.0f);
    std::fill_n(s.window_max, n, 0.0f);
    std::fill_n(s.history, n * static_cast<std::size_t>(s.rec->delay_frame + s.rec->window_len),
                0.0f);
    s.oldest = 0;
}

// The window is the oldest window_len of the last delay_frame + window_len frames; the newest
// frame then takes the place of the oldest in the ring.
void onset_update(Onset& s) {
    const std::size_t n = s.rec->n;
    const int frames = s.rec->delay_frame + s.rec->window_len;
    // Finds a row by age, 0 being the oldest, and wraps at the end of the ring. With delay 2 and
    // window 3 there are 5 rows; if oldest is 4, ages 0, 1, 2 are slots 4, 0, 1. These are the
    // frames 5, 4 and 3 steps back, and the two latest stay out of the window.
    const auto row = [&](int age) {
        const int slot = s.oldest + age;
        return s.history + static_cast<std::size_t>(slot < frames ? slot : slot - frames) * n;
    };
    float* __restrict m = s.window_max;
    std::copy_n(row(0), n, m);
    for (int w = 1; w < s.rec->window_len; ++w) {
        const float* __restrict r = row(w);
        for (std::size_t k = 0; k < n; ++k) m[k] = std::max(m[k], r[k]);
    }
    // An all-zero past gives 0, not infinity, so nothing counts as an onset while the window is
    // empty. After a reset this holds for the first delay_frame + 1 updates.
    for (std::size_t k = 0; k < n; ++k) s.ratio[k] = m[k] == 0.0f ? 0.0f : s.input[k] / m[k];
    // Stored last: this overwrites the oldest row, which the window above still needed.
    std::copy_n(s.input, n, row(0));
    s.oldest = s.oldest + 1 == frames ? 0 : s.oldest + 1;
}

// ---- delay line ----

void delay_set_buffers(DelayLine& s, const DelayRecord* rec, const float* input, float* buffer,
                       float* output) {
    s.rec = rec;
    s.input = input;
    s.buffer = buffer;
    s.output = output;
}

// Must follow delay_set_buffers, which leaves pos alone. The buffer needs room for delay floats.
void delay_reset(DelayLine& s) {
    std::fill_n(s.buffer, std::max(s.rec->delay, 0), 0.0f);
    s.pos = 0;
}

// Puts out the input from delay floats ago, L floats per call. Input and output must not overlap,
// because the output is written before the last of the input has been read.
void delay_update(DelayLine& s) {
    const int L = static_cast<int>(s.rec->L);
    const int d = s.rec->delay;
    const float* in = s.input;
    float* out = s.output;
    float* buf = s.buffer;
    // A delay no longer than one block needs no ring: the buffer holds the last d inputs. With L =
    // 4 and d = 1, the output is the saved value and in[0..2], and in[3] is saved. With d = 0 the
    // input passes straight through.
    if (d <= L) {
        std::copy_n(buf, d, out);
        std::copy_n(in, L - d, out + d);
        std::copy_n(in + (L - d), d, buf);
        return;
    }
    const int p = s.pos;
    // The block crosses the end of the ring. With L = 4, d = 6, p = 4, two floats are swapped at
    // slots 4 and 5, two at 0 and 1, and pos becomes 2. Old values are copied out before new ones
    // replace them, and as L < d the wrapped part ends before p.
    if (p + L > d) {
        const int head = d - p;
        std::copy_n(buf + p, head, out);
        std::copy_n(in, head, buf + p);
        std::copy_n(buf, L - head, out + head);
        std::copy_n(in + head, L - head, buf);
        s.pos = p + L - d;
    } else {
        std::copy_n(buf + p, L, out);
        std::copy_n(in, L, buf + p);
        s.pos = p + L;
        if (s.pos == d) s.pos = 0;
    }
}

// ---- comfort noise ----

std::uint16_t noise_generate(int count, std::uint16_t reg, std::int16_t amplitude,
                             std::int16_t* out) {
    const std::int16_t neg = static_cast<std::int16_t>(-amplitude);
    // The feedback taps (15, 13, 2) are at least three steps back, so three steps are taken at
    // once: in r, bit j holds the bit shifted in j steps ago, and the three new bits of steps
    // i, i+1, i+2 come from taps (15, 13, 2), (14, 12, 1) and (13, 11, 0).
    // The bits are random, so each sample is picked from a two-entry table rather than branched
    // on (a branch would be mispredicted every other sample).
    const std::int16_t level[2] = {neg, amplitude};
    std::uint32_t r = reg;
    int i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t f = ((r >> 13) ^ (r >> 11) ^ ~r) & 7u;
        out[i] = level[f >> 2];
        out[i + 1] = level[(f >> 1) & 1u];
        out[i + 2] = level[f & 1u];
        r = ((r << 3) | f) & 0xFFFFu;
    }
    reg = static_cast<std::uint16_t>(r);
    // The one or two samples left over go bit by bit, with the same sequence as the steps of
    // three.
    for (; i < count; ++i) {
        const unsigned f = ((reg >> 15) ^ (reg >> 13) ^ ~(reg >> 2)) & 1u;
        out[i] = f ? amplitude : static_cast<std::int16_t>(-amplitude);
        reg = static_cast<std::uint16_t>(((reg << 1) | f) & 0xFFFFu);
    }
    return reg;
}

int cng_read(ComfortNoiseRecord& rec, const std::string& path, int n, int m) {
    const std::string p = "ngen_f_pulse.";
    rec.frame = kPulseFrame;
    rec.n = static_cast<std::uint16_t>(n);
    rec.m = static_cast<std::uint16_t>(m);
    // The clamps bound how many entries are read, while the record keeps the counts as given.
    const int bands = std::clamp(m, 0, 12);
    const int bins = std::clamp(n, 0, 60);
    return par_get_short_pre(path, "init_wait", p, as_short(rec.init_wait)) +
           par_get_db_gain_pre(path, "lvl", p, 1000.0f, rec.lvl) +
           par_get_db_gain_pre_array(path, "target_gn[%d]", p, 1.0f, rec.target_gn, bands) +
           par_get_db_gain_pre_array(path, "eq[%d]", p, 1.0f, rec.eq, bands) +
           par_get_db_gain_pre_array(path, "min_nl[%d]", p, 1000.0f, rec.min_nl, bins);
}

void cng_set_refs(ComfortNoise& s, const ComfortNoiseRecord* rec, cf32* spectrum,
                  const std::int16_t* pulse_bins, const std::int16_t* bands, const float* level,
                  const float* gain, const AnalysisRecord* analysis_rec, const fft_context* fft,
                  float* history) {
    s.rec = rec;
    s.spectrum = spectrum;
    s.pulse_bins = pulse_bins;
    s.bands = bands;
    s.level = level;
    s.gain = gain;
    std::fill(std::begin(s.scale), std::end(s.scale), 1.0f);
    // Bins outside the pulse bins point at one extra scale entry, index kNoiseBins. It stays at 1,
    // so the update can scale them without a branch.
    std::fill(std::begin(s.pulse_bin_of), std::end(s.pulse_bin_of), std::uint8_t{kNoiseBins});
    const int m = std::clamp<int>(rec->m, 0, 12);
    // The band edges and bin edges are read here, so both tables must be filled before this call,
    // and binding has to be repeated if they change.
    const int last = m > 0 ? std::clamp<int>(bands[m], 0, kNoiseBins) : 0;
    for (int g = 0; g < last; ++g) {
        const int end = std::min<int>(pulse_bins[g + 1], kPulseFrame);
        for (int k = std::max<int>(pulse_bins[g], 0); k < end; ++k) {
            s.pulse_bin_of[k] = static_cast<std::uint8_t>(g);
        }
    }
    analysis_bind(s.analysis, analysis_rec, fft, s.noise, nullptr, spectrum, nullptr, history,
                  nullptr);
}

void cng_reset(ComfortNoise& s) {
    s.reg = 1;
    s.frames = 0;
    analysis_clear(s.analysis);
}

void cng_update(ComfortNoise& s) {
    const ComfortNoiseRecord& r = *s.rec;
    // The first init_wait frames give a zero spectrum, so cng_add adds nothing. The noise register
    // does not advance meanwhile.
    if (s.frames < r.init_wait) {
        ++s.frames;
        std::fill_n(s.spectrum, kPulseFrame, cf32{0.0f, 0.0f});
        return;
    }
    // The level is clamped to the 16-bit range before its integer part is taken.
    const float lvl = std::isnan(r.lvl) ? 0.0f : std::clamp(r.lvl, -32768.0f, 32767.0f);
    s.reg = noise_generate(kPulseFrame, s.reg, static_cast<std::int16_t>(lvl), s.samples);
    for (int t = 0; t < kPulseFrame; ++t) s.noise[t] = s.samples[t];
    analysis_run(s.analysis);
    int g = 0;
    for (int b = 0; b < r.m; ++b) {
        for (const int end = std::min<int>(s.bands[b + 1], kNoiseBins); g < end; ++g) {
            // Noise fills what the gain falls short of the target. With target 0.5, gain 0.2,
            // level 1000 and eq 1, shaped is 300 and the scale 0.3. At a gain of 0.5 or more
            // shaped is 0 and min_nl sets the scale.
            const float shaped = std::max(0.0f, r.target_gn[b] - s.gain[g]) * s.level[g] * r.eq[b];
            s.scale[g] = std::max(r.min_nl[g], shaped) / 1000.0f;
        }
    }
    cf32* __restrict y = s.spectrum;
    for (int k = 0; k < kPulseFrame; ++k) {
        const float a = s.scale[s.pulse_bin_of[k]];
        y[k].re *= a;
        y[k].im *= a;
    }
}

// Leaves the noise spectrum unchanged, so one update can serve several targets. count must not
// exceed kPulseFrame, the number of bins the update fills.
void cng_add(const ComfortNoise& s, cf32* const* targets, int index, int count) {
    cf32* __restrict y = targets[index];
    for (int k = 0; k < count; ++k) {
        y[k].re += s.spectrum[k].re;
        y[k].im += s.spectrum[k].im;
    }
}

}  // namespace soundry::dsp
