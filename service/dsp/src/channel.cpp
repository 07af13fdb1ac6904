/*
 * Turns 192-sample capture frames into noise-suppressed output, for one channel or for two
 * microphones with a beamformer in front. A channel struct owns the buffers, and its bind function
 * links the stages by pointers into that struct: each stage writes what the next one reads, and
 * the run functions fix the order. A frame goes through the equaliser, the beamformer if there is
 * one, the keystroke path in three 64-sample steps, and the main path of analysis, trackers, voice
 * detection, gain and synthesis. Bind comes before reset, and both before the first frame.
 */
#include "channel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace soundry::dsp {
namespace {

// Past samples kept per signal in the main path: 1024 - 192 = 832, which with one new frame fill
// the 1024-point transform.
constexpr int kHistory = 1024 - kMainFrame;

// Views an unsigned table as signed without copying it. The language allows reading an object
// through the signed form of its type, but an entry above 32767 would come out negative.
const std::int16_t* table16(const std::uint16_t* t) {
    return reinterpret_cast<const std::int16_t*>(t);
}

// Tables and work array of one fixed transform size. ctx gets pointers to the arrays beside it, so
// bind must run before init, and again after the object is copied elsewhere; no new init is needed
// then, since the array contents come along.
template <int N>
struct Fft {
    std::int32_t bitrev[N];
    cf32 twiddle[N];
    cf32 data[N];
    fft_context ctx;
    void bind() { fft_bind(ctx, bitrev, twiddle, data); }
    void init() { fft_init(ctx, N); }
};

// Whether the sum of |x| is 0, that is, every sample is +0 or -0 (a NaN or an infinity makes
// the sum non-zero, and so does any other value: adding magnitudes never cancels). The bits are
// or-ed without the sign instead of summing, which vectorises.
bool silent(const float* x, int n) {
    std::uint32_t any = 0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        // Without the top bit -0.0f (0x80000000) counts as zero, while the smallest denormal
        // (0x00000001) still counts as signal.
        any |= bits & 0x7fffffffu;
    }
    return any == 0;
}

// ---- keystroke path: one detection over one or two signals ----

struct PulsePath {
    Fft<128> fft;
    float sub_in[2][kPulseFrame];
    float sub_out[2][kPulseFrame];
    float hist[2][kPulseFrame];
    cf32 spec[2][kPulseBins];
    float overlap[2][kPulseFrame];
    Analysis ana;
    Synthesis syn;
    float bp[kMaxPulseBins];
    PowerTracker pwr;
    float pwr_state[kMaxPulseBins];
    NoiseLevelTracker nl;
    float nl_out[kMaxPulseBins], nl_a[kMaxPulseBins], nl_b[kMaxPulseBins];
    Onset onset;
    float ratio[kMaxPulseBins], wmax[kMaxPulseBins], onset_hist[kMaxOnsetHistory];
    PulseSuppressor ps;
    float P[kMaxPulseBins], Gs[kMaxPulseBins], S[kMaxPulseBins], M[kMaxPulseBins],
        PN[kMaxPulseBins], T[kMaxPulseBins];
    float gain[kPulseBins];
    DelayLine d1[2];
    cf32 gained[2][kPulseBins];  // first delay lines' outputs, then gained
    float d1_line[2][kFirstDelayCapacity];
    DelayLine d2;
    cf32 d2_out[kPulseBins];
    float d2_line[kSecondDelayCapacity];
    ComfortNoise cng;
    cf32 noise[kPulseBins];
    float cng_hist[kPulseFrame];
    std::uint8_t pulse_bin_of[kPulseBins];  // the pulse bin of each transform bin
    std::uint16_t counters[kNpmGroups];
    float maxima[kNpmGroups];
    // Sets the signal count of pulse_run, so it must match the pointers given in pulse_bind.
    bool two = false;
};

// Points the stages at each other's buffers inside p. With one signal the second slots of analysis
// and synthesis are null; detection, noise level and gain exist once and serve both signals. b and
// voice must outlive the binding.
void pulse_bind(PulsePath& p, const BlockPulse& b, const std::int16_t* voice, bool two) {
    p.two = two;
    p.fft.bind();
    analysis_bind(p.ana, &b.ana_pulse, &p.fft.ctx, p.sub_in[0], two ? p.sub_in[1] : nullptr,
                  p.spec[0], two ? p.spec[1] : nullptr, p.hist[0], two ? p.hist[1] : nullptr);
    synthesis_bind(p.syn, &b.syn_pulse, &p.fft.ctx, p.gained[0], two ? p.gained[1] : nullptr,
                   p.sub_out[0], two ? p.sub_out[1] : nullptr, p.overlap[0],
                   two ? p.overlap[1] : nullptr);
    pwr_set_refs(p.pwr, &b.pwr_pulse, p.bp, p.pwr_state);
    nl_set_buffers(p.nl, p.nl_out, p.nl_a, p.nl_b);
    nl_set_refs(p.nl, &b.nl_pulse, p.pwr_state, voice);
    onset_set_refs(p.onset, &b.diff_power, p.bp, p.ratio, p.wmax, p.onset_hist);
    pulse_set_refs(p.ps, &b.pulse_sup, table16(b.nbin_pulse_param_tbl),
                   table16(b.nbin_pulse_param_ui_tbl), p.bp, p.ratio);
    pulse_set_work(p.ps, p.P, p.Gs, p.S, p.M, p.PN, p.T);
    for (int k = 0; k < 2; ++k) {
        delay_set_buffers(p.d1[k], &b.pulse_sup_delay, reinterpret_cast<const float*>(p.spec[k]),
                          p.d1_line[k], reinterpret_cast<float*>(p.gained[k]));
    }
    delay_set_buffers(p.d2, &b.pulse_sup_add_delay, reinterpret_cast<const float*>(p.gained[0]),
                      p.d2_line, reinterpret_cast<float*>(p.d2_out));
    // Transform bins outside the table (a validated block has none) take pulse bin 0's gain.
    std::fill(std::begin(p.pulse_bin_of), std::end(p.pulse_bin_of), std::uint8_t{0});
    // k carries on from group to group, so each bin is written once. With edges f = 0, 2, 5, bins
    // 0 and 1 get pulse bin 0 and bins 2 to 4 get pulse bin 1. The two limits keep g and k inside
    // the arrays.
    for (int g = 0, k = 0; g < std::min<int>(b.syk_pulse.nbin, kMaxPulseBins); ++g) {
        for (; k < std::min<int>(b.syk_pulse.f[g + 1], kPulseBins); ++k) {
            p.pulse_bin_of[k] = static_cast<std::uint8_t>(g);
        }
    }
    cng_set_refs(p.cng, &b.ngen_f_pulse, p.noise, table16(b.syk_pulse.f),
                 table16(b.nbin_pulse_param_tbl), p.nl_out, p.Gs, &b.ana_pulse, &p.fft.ctx,
                 p.cng_hist);
}

// Needs bound pointers, because the calls reach the buffers through them. The band power is zeroed
// before the trackers start, so none can pick up power of the old signal.
void pulse_reset_state(PulsePath& p) {
    p.fft.init();
    analysis_clear(p.ana);
    synthesis_clear(p.syn);
    std::fill(std::begin(p.bp), std::end(p.bp), 0.0f);
    std::fill(std::begin(p.P), std::end(p.P), 0.0f);
    pwr_init(p.pwr);
    nl_init(p.nl);
    onset_reset(p.onset);
    pulse_reset(p.ps);
    delay_reset(p.d1[0]);
    delay_reset(p.d1[1]);
    delay_reset(p.d2);
    cng_reset(p.cng);
    std::fill(std::begin(p.counters), std::end(p.counters), std::uint16_t{0});
    std::fill(std::begin(p.maxima), std::end(p.maxima), 0.0f);
}

// Runs the three 64-sample sub-frames of in[k] (one or two signals) into out[k].
void pulse_run(PulsePath& p, const BlockPulse& b, const float* const* in, float* const* out) {
    const int signals = p.two ? 2 : 1;
    const PulseSuppressRecord& ps = b.pulse_sup;
    // Cleared per frame, not per sub-frame: the statistics cover all three sub-frames and stay
    // readable after a frame that skips this path.
    std::fill(std::begin(p.counters), std::end(p.counters), std::uint16_t{0});
    std::fill(std::begin(p.maxima), std::end(p.maxima), 0.0f);
    for (int s = 0; s < kMainFrame / kPulseFrame; ++s) {
        for (int k = 0; k < signals; ++k)
            std::copy_n(in[k] + s * kPulseFrame, kPulseFrame, p.sub_in[k]);
        analysis_run(p.ana);
        // Detection listens to signal 0 alone. The order follows the data: band power feeds the
        // power tracker, its state the noise level; onset makes ratio from the band power, and the
        // suppressor uses both to make Gs.
        band_power(b.syk_pulse, p.spec[0], p.bp);
        pwr_update(p.pwr);
        nl_update(p.nl);
        onset_update(p.onset);
        pulse_update(p.ps);
        for (int i = 0; i < ps.npm_num; ++i) {
            // With a threshold of 0.4, products of 0.2, 0.7 and 0.5 over the three sub-frames give
            // a count of 2 and a maximum of 0.7. As the maxima start at 0, a negative product
            // never becomes one.
            if (p.ps.npm_product[i] > ps.min_npm_det[i]) ++p.counters[i];
            if (p.ps.npm_product[i] > p.maxima[i]) p.maxima[i] = p.ps.npm_product[i];
        }
        for (int k = 0; k < kPulseBins; ++k) p.gain[k] = p.Gs[p.pulse_bin_of[k]];
        for (int k = 0; k < signals; ++k) {
            // This fills gained from the delay line, so the newest gain acts on the spectrum
            // leaving the line, not on the one just analysed.
            delay_update(p.d1[k]);
            for (int j = 0; j < kPulseBins; ++j) {
                p.gained[k][j].re *= p.gain[j];
                p.gained[k][j].im *= p.gain[j];
            }
        }
        // Has to sit between the gain and the fill-in: it reads gained[0], which the next loop
        // changes. Moved below that loop, the line would feed its own output back into itself.
        delay_update(p.d2);
        // Bins gained at or above the threshold take none of the second delay line (a zero weight
        // adds nothing but the sign of a zero, which the synthesis does not tell apart).
        for (int k = 0; k < signals; ++k) {
            cf32* __restrict y = p.gained[k];
            for (int j = 0; j < kPulseBins; ++j) {
                // The fill-in grows as the gain falls: with gn_th 0.3, a gain of 0.1 gives a
                // weight of 0.2 and a gain of 0.5 gives 0.
                const float t = b.gn_th - p.gain[j];
                const float w = t <= 0.0f ? 0.0f : t;
                y[j].re += w * p.d2_out[j].re;
                y[j].im += w * p.d2_out[j].im;
            }
        }
        cng_update(p.cng);
        cf32* targets[2] = {p.gained[0], p.gained[1]};
        for (int k = 0; k < signals; ++k) cng_add(p.cng, targets, k, kPulseBins);
        synthesis_run(p.syn);
        for (int k = 0; k < signals; ++k)
            std::copy_n(p.sub_out[k], kPulseFrame, out[k] + s * kPulseFrame);
    }
}

// ---- main path ----

// Analysis of one processed signal (A) with its reference (B), and the trackers that follow.
struct MainBeam {
    float hist_a[kHistory], hist_b[kHistory];
    cf32 spec_a[kMainBins], spec_b[kMainBins];
    Analysis ana;
    float bp2_a[kMaxBands], bp2_b[kMaxBands];
    PowerTracker pwr_bf, pwr_bf_nl;
    float pwr_bf_state[kMaxBands], pwr_bf_nl_state[kMaxBands];
    NoiseLevelTracker nl_bf;
    float noise[kMaxBands], nl_a[kMaxBands], nl_b[kMaxBands];
    Nl2Tracker nl2;
    float nl2_a[kMaxBands], nl2_b[kMaxBands], nl2_z[kMaxBands];
};

// Wires one beam so that a gives the power to be cleaned and ref gives the noise: pwr_bf follows
// the bands of a, while pwr_bf_nl follows those of ref and drives both noise trackers. Both frames
// are read again on each beam_run, so they must last as long as the channel.
void beam_bind(MainBeam& m, const BlockMain& b, const fft_context* fft, const float* a,
               const float* ref, const std::int16_t* voice) {
    analysis_bind(m.ana, &b.ana, fft, a, ref, m.spec_a, m.spec_b, m.hist_a, m.hist_b);
    pwr_set_refs(m.pwr_bf, &b.pwr_bf, m.bp2_a, m.pwr_bf_state);
    pwr_set_refs(m.pwr_bf_nl, &b.pwr_bf_nl, m.bp2_b, m.pwr_bf_nl_state);
    nl_set_buffers(m.nl_bf, m.noise, m.nl_a, m.nl_b);
    nl_set_refs(m.nl_bf, &b.nl_bf, m.pwr_bf_nl_state, voice);
    nl2_set_buffers(m.nl2, m.nl2_a, m.nl2_b, m.nl2_z);
    nl2_set_refs(m.nl2, &b.nl2_bf, m.pwr_bf_nl_state, m.noise, voice);
}

void beam_reset(MainBeam& m) {
    analysis_clear(m.ana);
    std::fill(std::begin(m.bp2_a), std::end(m.bp2_a), 0.0f);
    std::fill(std::begin(m.bp2_b), std::end(m.bp2_b), 0.0f);
    pwr_init(m.pwr_bf);
    pwr_init(m.pwr_bf_nl);
    nl_init(m.nl_bf);
    nl2_init(m.nl2);
}

// Each step reads what an earlier one wrote: spectra, band powers, power states, noise level. nl2
// takes m.noise as well, so it has to come after nl_update.
void beam_run(MainBeam& m, const BlockHead& h) {
    analysis_run(m.ana);
    band_power_two(h.syk2, m.spec_a, m.spec_b, m.bp2_a, m.bp2_b);
    pwr_update(m.pwr_bf);
    pwr_update(m.pwr_bf_nl);
    nl_update(m.nl_bf);
    nl2_update(m.nl2);
}

// The voice path: syk1 power, its noise level and voice detection.
struct MainVoice {
    float bp1[kNsBands];
    PowerTracker pwr_snd, pwr_snd_vd;
    float snd[kNsBands], snd_vd[kMaxBands];
    NoiseLevelTracker nl_snd;
    float nl_out[kNsBands], nl_a[kNsBands], nl_b[kNsBands];
    VoiceDetector vds;
};

// syk2_power is the bp2_a of a beam, which beam_run refreshes, so that beam has to run before
// voice_run in each frame.
void voice_bind(MainVoice& v, const BlockHead& h, const BlockMain& b, const float* syk2_power,
                const std::int16_t* voice) {
    pwr_set_refs(v.pwr_snd, &b.pwr_snd, v.bp1, v.snd);
    // The second voice tracker is configured for the working (syk2) bands and voice detection
    // reads it per working band: it follows the syk2 band power of the processed spectrum.
    pwr_set_refs(v.pwr_snd_vd, &b.pwr_snd_vd, syk2_power, v.snd_vd);
    nl_set_buffers(v.nl_snd, v.nl_out, v.nl_a, v.nl_b);
    nl_set_refs(v.nl_snd, &b.nl_snd, v.snd, voice);
    vds_set_refs(v.vds, &b.vds, table16(h.nbin_param_tbl), v.snd_vd, v.nl_out);
}

void voice_reset(MainVoice& v) {
    std::fill(std::begin(v.bp1), std::end(v.bp1), 0.0f);
    pwr_init(v.pwr_snd);
    pwr_init(v.pwr_snd_vd);
    nl_init(v.nl_snd);
    vds_reset(v.vds);
}

// flag is the variable the noise trackers read through their voice pointers. It is written last,
// so nl_update here, like the trackers that ran earlier in the frame, works with the previous
// decision.
void voice_run(MainVoice& v, const BlockHead& h, const cf32* spectrum, std::int16_t& flag) {
    band_power(h.syk1, spectrum, v.bp1);
    pwr_update(v.pwr_snd);
    pwr_update(v.pwr_snd_vd);
    nl_update(v.nl_snd);
    vds_update(v.vds);
    flag = v.vds.flag;
}

struct NsBuffers {
    NoiseSuppressor s;
    float Gs[kMaxBands], S[kMaxBands], M[kMaxBands], NM[kMaxBands], D[kMaxBands], W[kMaxBands],
        ON[kMaxBands], gbin[kMainBins];
    cf32 delay[(kMaxNsDelayFrames + 1) * kMainBins];
    cf32 out[kMainBins];
};

// X and N hold one power and one noise pointer per input, but the gain is applied to the single
// spectrum in. Both arrays are locals of the callers, so ns_set_gain_refs has to take the pointers
// out of them before it returns.
void ns_bind(NsBuffers& n, const BlockHead& h, const BlockMain& b, const float* const* X,
             const float* const* N, int inputs, const cf32* in) {
    ns_set_gain_refs(n.s, table16(h.nbin_param_tbl), X, N, inputs);
    ns_set_apply_refs(n.s, b.ns_eq, table16(h.syk2.f), in, n.out);
    n.s.Gs = n.Gs;
    n.s.S = n.S;
    n.s.M = n.M;
    n.s.NM = n.NM;
    n.s.D = n.D;
    n.s.W = n.W;
    n.s.ON = n.ON;
    n.s.gbin = n.gbin;
    n.s.delay = n.delay;
}

}  // namespace

// ---- keyboard-noise-cancel form ----

struct KncChannel {
    const KncBlock* block = nullptr;
    // Deleted with the channel, even while block points to the caller's.
    KncBlock* own = nullptr;
    // The off switches survive a reset, so new parameters do not turn a path back on.
    std::uint16_t key_off = 0;
    std::uint16_t noise_off = 0;
    std::int16_t voice = 0;
    float chain_out[kMainFrame];
    float key_out[kMainFrame];
    // The equalised frame, kept apart from key_out because the main path uses it as the noise
    // reference.
    float eq_frame[kMainFrame];
    float eq_state[kMaxSections][2];
    PulsePath pulse;
    Fft<1024> fft;
    MainBeam beam;
    MainVoice vp;
    NsBuffers ns;
    Synthesis syn;
    float overlap[kMainFrame];
};

namespace {

// The beam gets key_out as signal and eq_frame as reference, so the noise is estimated from the
// sound before keystroke suppression.
void knc_bind(KncChannel* ch, const KncBlock* block) {
    ch->block = block;
    const KncBlock& b = *block;
    ch->fft.bind();
    pulse_bind(ch->pulse, b.pulse, &ch->voice, false);
    beam_bind(ch->beam, b.main, &ch->fft.ctx, ch->key_out, ch->eq_frame, &ch->voice);
    voice_bind(ch->vp, b.head, b.main, ch->beam.bp2_a, &ch->voice);
    const float* X[] = {ch->beam.pwr_bf_state};
    const float* N[] = {ch->beam.noise};
    ns_bind(ch->ns, b.head, b.main, X, N, 1, ch->beam.spec_a);
    synthesis_bind(ch->syn, &b.main.syn, &ch->fft.ctx, ch->ns.out, nullptr, ch->chain_out, nullptr,
                   ch->overlap, nullptr);
}

}  // namespace

void knc_channel_reset(KncChannel* ch) {
    const KncBlock& b = *ch->block;
    std::memset(ch->eq_state, 0, sizeof ch->eq_state);
    ch->fft.init();
    beam_reset(ch->beam);
    voice_reset(ch->vp);
    ch->voice = 0;
    ns_reset(ch->ns.s, b.ns_nr);
    synthesis_clear(ch->syn);
    pulse_reset_state(ch->pulse);
}

void knc_channel_process(KncChannel* ch, const float* in, float* out) {
    const KncBlock& b = *ch->block;
    // A silent frame is passed on and moves no state: filters, trackers and overlap wait for the
    // next sounding frame, and the voice flag and statistics keep their values.
    if (silent(in, kMainFrame)) {
        std::copy_n(in, kMainFrame, out);
        return;
    }
    std::copy_n(in, kMainFrame, ch->eq_frame);
    // The equaliser is left out only when both paths are off; the frame then leaves exactly as it
    // came in.
    if (ch->key_off == 0 || ch->noise_off == 0) {
        biquad_filter(kMainFrame, b.head.ain.stage_num, ch->eq_frame, ch->eq_frame, ch->eq_state,
                      b.head.ain.coef);
    }
    if (ch->key_off) {
        std::copy_n(ch->eq_frame, kMainFrame, ch->key_out);
    } else {
        const float* ins[1] = {ch->eq_frame};
        float* outs[1] = {ch->key_out};
        pulse_run(ch->pulse, b.pulse, ins, outs);
    }
    if (ch->noise_off) {
        std::copy_n(ch->key_out, kMainFrame, ch->chain_out);
    } else {
        // beam_run comes first because voice detection uses spec_a and its band power. ns_gain
        // then finds the gains from beam power and noise, ns_apply takes spec_a to ns.out, and the
        // synthesis turns that into chain_out.
        beam_run(ch->beam, b.head);
        voice_run(ch->vp, b.head, ch->beam.spec_a, ch->voice);
        ns_gain(ch->ns.s, b.ns_nr);
        ns_apply(ch->ns.s, b.ns_nr);
        synthesis_run(ch->syn);
    }
    std::copy_n(ch->chain_out, kMainFrame, out);
}

// ---- beamforming form ----

struct BfKncChannel {
    const BfKncBlock* block = nullptr;
    BfKncBlock* own = nullptr;
    std::uint16_t bf_off = 0;
    std::uint16_t key_off = 0;
    std::uint16_t noise_off = 0;
    std::int16_t voice = 0;
    float chain_out[kMainFrame];
    float signal[2][kMainFrame];
    float mic[2][kMainFrame];
    float eq_state[2][kMaxSections][2];
    Fft<512> bf_fft;
    Beamformer bf;
    cf32 bf_history[kBfChannels][kBfPartitions][kBfBins];
    cf32 bf_accum[kBfBeams * kBfBins];
    float bf_overlap[kBfBeams][kBfFrame];
    float beam[2][kMainFrame];
    PulsePath pulse;
    Fft<1024> fft;
    MainBeam beams[2];
    MainVoice vp;
    NsBuffers ns;
    Synthesis syn;
    float overlap[kMainFrame];
};

namespace {

// bfknc_channel_copy_state calls this on a running state without a reset, so it may set pointers
// and values derived from the block but must not clear anything that carries over between frames.
void bf_bind(BfKncChannel* ch, const BfKncBlock* block) {
    ch->block = block;
    const BfKncBlock& b = *block;
    ch->fft.bind();
    ch->bf_fft.bind();
    bf_set_config(ch->bf, &b.bf_config, &b.bf_spectra);
    const float* ins[] = {ch->mic[0], ch->mic[1]};
    float* outs[] = {ch->beam[0], ch->beam[1]};
    bf_set_io(ch->bf, ins, outs);
    bf_set_work(ch->bf, ch->bf_history, &ch->bf_fft.ctx, ch->bf_accum, ch->bf_overlap);
    pulse_bind(ch->pulse, b.pulse, &ch->voice, true);
    for (int k = 0; k < 2; ++k) {
        beam_bind(ch->beams[k], b.main, &ch->fft.ctx, ch->signal[k], ch->beam[k], &ch->voice);
    }
    voice_bind(ch->vp, b.head, b.main, ch->beams[0].bp2_a, &ch->voice);
    // Both beams give power and noise to the gain, but only the spectrum of beam 0 is gained and
    // heard.
    const float* X[] = {ch->beams[0].pwr_bf_state, ch->beams[1].pwr_bf_state};
    const float* N[] = {ch->beams[0].noise, ch->beams[1].noise};
    ns_bind(ch->ns, b.head, b.main, X, N, 2, ch->beams[0].spec_a);
    synthesis_bind(ch->syn, &b.main.syn, &ch->fft.ctx, ch->ns.out, nullptr, ch->chain_out, nullptr,
                   ch->overlap, nullptr);
}

}  // namespace

void bfknc_channel_reset(BfKncChannel* ch) {
    const BfKncBlock& b = *ch->block;
    std::memset(ch->eq_state, 0, sizeof ch->eq_state);
    ch->bf_fft.init();
    bf_reset(ch->bf);
    ch->fft.init();
    beam_reset(ch->beams[0]);
    beam_reset(ch->beams[1]);
    voice_reset(ch->vp);
    ch->voice = 0;
    ns_reset(ch->ns.s, b.ns_nr);
    synthesis_clear(ch->syn);
    pulse_reset_state(ch->pulse);
}

void bfknc_channel_process(BfKncChannel* ch, const float* const* inputs, float* out) {
    const BfKncBlock& b = *ch->block;
    const float* m0 = inputs[0];
    const float* m1 = inputs[1];
    if (silent(m0, kMainFrame) && silent(m1, kMainFrame)) {
        std::copy_n(m0, kMainFrame, out);
        return;
    }
    std::copy_n(m0, kMainFrame, ch->mic[0]);
    std::copy_n(m1, kMainFrame, ch->mic[1]);
    // With both later paths off, the beamformer gets the microphones without the equaliser.
    if (ch->key_off == 0 || ch->noise_off == 0) {
        biquad_filter_two(kMainFrame, b.head.ain.stage_num, ch->mic[0], ch->mic[0], ch->eq_state[0],
                          ch->mic[1], ch->mic[1], ch->eq_state[1], b.head.ain.coef);
    }
    if (ch->bf_off) {
        // Beam 0 is microphone 0 as it arrived, before the equaliser.
        std::copy_n(m0, kMainFrame, ch->beam[0]);
        // Beam 1 still has to be written, or later stages would go on reading the last beamformed
        // frame.
        std::fill_n(ch->beam[1], kMainFrame, 0.0f);
    } else {
        bf_process(ch->bf);
    }
    if (ch->key_off) {
        std::copy_n(ch->beam[0], kMainFrame, ch->signal[0]);
        std::copy_n(ch->beam[1], kMainFrame, ch->signal[1]);
    } else {
        const float* ins[2] = {ch->beam[0], ch->beam[1]};
        float* outs[2] = {ch->signal[0], ch->signal[1]};
        pulse_run(ch->pulse, b.pulse, ins, outs);
    }
    if (ch->noise_off) {
        std::copy_n(ch->signal[0], kMainFrame, ch->chain_out);
    } else {
        // Both beams must be up to date before ns_gain, which reads the power and noise of each.
        beam_run(ch->beams[0], b.head);
        beam_run(ch->beams[1], b.head);
        voice_run(ch->vp, b.head, ch->beams[0].spec_a, ch->voice);
        ns_gain(ch->ns.s, b.ns_nr);
        ns_apply(ch->ns.s, b.ns_nr);
        synthesis_run(ch->syn);
    }
    std::copy_n(ch->chain_out, kMainFrame, out);
}

// ---- the single-instance interface, alike for both forms ----

namespace {

// Maps a channel type to its block type, bind and reset. The primary template has no body, so
// another channel type fails to compile until it gets a specialisation.
template <class Channel>
struct Form;

template <>
struct Form<KncChannel> {
    using Block = KncBlock;
    static void bind(KncChannel* ch, const KncBlock* b) { knc_bind(ch, b); }
    static void reset(KncChannel* ch) { knc_channel_reset(ch); }
};

template <>
struct Form<BfKncChannel> {
    using Block = BfKncBlock;
    static void bind(BfKncChannel* ch, const BfKncBlock* b) { bf_bind(ch, b); }
    static void reset(BfKncChannel* ch) { bfknc_channel_reset(ch); }
};

template <class Channel, class Block = typename Form<Channel>::Block>
Channel* make_channel(const Block& block) {
    // The empty parentheses matter: they zero the whole object before the member initialisers run.
    // Without them the sample arrays would start with whatever was in memory.
    std::unique_ptr<Channel> ch(new (std::nothrow) Channel());
    std::unique_ptr<Block> own(new (std::nothrow) Block(block));
    if (!ch || !own) return nullptr;
    // From here the channel owns the copy; the bind stores pointers into it.
    ch->own = own.release();
    Form<Channel>::bind(ch.get(), ch->own);
    Form<Channel>::reset(ch.get());
    return ch.release();
}

template <class Channel, class Block = typename Form<Channel>::Block>
Channel* channel_from_par(const std::string& path) {
    auto block = std::make_unique<Block>();
    if (build_block(*block, path) != 0 || !validate_block(*block)) {
        std::printf("parametre error\n");
        std::fflush(stdout);
        return nullptr;
    }
    return make_channel<Channel>(*block);
}

template <class Channel, class Block = typename Form<Channel>::Block>
Channel* channel_from_raw(const std::string& path) {
    auto block = std::make_unique<Block>();
    // The file holds the bytes of Block as they lie in memory, so changing the struct's layout
    // changes the file format.
    if (read_raw_block(block.get(), sizeof(Block), path) != 0 || !validate_block(*block)) {
        return nullptr;
    }
    return make_channel<Channel>(*block);
}

template <class Channel, class Block = typename Form<Channel>::Block>
Channel* channel_from_memory(const Block& block) {
    return validate_block(block) ? make_channel<Channel>(block) : nullptr;
}

template <class Channel>
void free_channel(Channel* ch) {
    if (!ch) return;
    delete ch->own;
    delete ch;
}

template <class Channel, class Block = typename Form<Channel>::Block>
int save_channel(const Channel* ch, const std::string& path) {
    // Writes the block in use, which after a rebind is the caller's and not own.
    return ch ? save_raw_block(ch->block, sizeof(Block), path) : 1;
}

template <class Channel, class Block = typename Form<Channel>::Block>
void attach_copy(Channel* ch, Block* block) {
    // Attaching the block already owned must do nothing, or it would be deleted and then kept.
    // After any other call ch->block still has its former value, so rebind or reset to the own
    // copy before the next frame.
    if (!ch || ch->own == block) return;
    delete ch->own;
    ch->own = block;
}

// Leaves own alone, so the channel can return to it later. Reset follows bind because it works
// through the new block and pointers.
template <class Channel, class Block = typename Form<Channel>::Block>
int rebind(Channel* ch, const Block* block) {
    if (!ch || !block) return 1;
    Form<Channel>::bind(ch, block);
    Form<Channel>::reset(ch);
    return 0;
}

template <class Channel>
int channel_statistics(const Channel* ch, std::uint16_t* count, float* maxima,
                       std::uint16_t* counters) {
    if (!ch) return 1;
    const PulseSuppressRecord& r = ch->block->pulse.pulse_sup;
    // Limited to the size of the statistics arrays; the caller's arrays need room for this many
    // entries, or may be null.
    const int n = std::min<int>(r.npm_num, kNpmGroups);
    if (count) *count = static_cast<std::uint16_t>(n);
    for (int i = 0; i < n; ++i) {
        if (maxima) maxima[i] = ch->pulse.maxima[i];
        if (counters) counters[i] = ch->pulse.counters[i];
    }
    return 0;
}

}  // namespace

KncChannel* knc_channel_new(const KncBlock& block) { return make_channel<KncChannel>(block); }
KncChannel* knc_channel_from_par(const std::string& path) {
    return channel_from_par<KncChannel>(path);
}
KncChannel* knc_channel_from_raw(const std::string& path) {
    return channel_from_raw<KncChannel>(path);
}
KncChannel* knc_channel_from_memory(const KncBlock& block) {
    return channel_from_memory<KncChannel>(block);
}
void knc_channel_free(KncChannel* ch) { free_channel(ch); }
int knc_channel_save(const KncChannel* ch, const std::string& path) {
    return save_channel(ch, path);
}
void knc_channel_attach_copy(KncChannel* ch, KncBlock* block) { attach_copy(ch, block); }
int knc_channel_rebind(KncChannel* ch, const KncBlock* block) { return rebind(ch, block); }
int knc_channel_reset_own(KncChannel* ch) { return ch ? rebind(ch, ch->own) : 1; }
const KncBlock* knc_channel_block(const KncChannel* ch) { return ch->block; }
// Takes effect with the next frame. Nothing is reset, so a path switched on again goes on from the
// state it stopped in.
void knc_channel_set_key_off(KncChannel* ch, std::uint16_t off) { ch->key_off = off; }
std::uint16_t knc_channel_key_off(const KncChannel* ch) { return ch->key_off; }
void knc_channel_set_noise_off(KncChannel* ch, std::uint16_t off) { ch->noise_off = off; }
std::uint16_t knc_channel_noise_off(const KncChannel* ch) { return ch->noise_off; }
int knc_channel_statistics(const KncChannel* ch, std::uint16_t* count, float* maxima,
                           std::uint16_t* counters) {
    return channel_statistics(ch, count, maxima, counters);
}

BfKncChannel* bfknc_channel_new(const BfKncBlock& block) {
    return make_channel<BfKncChannel>(block);
}
BfKncChannel* bfknc_channel_from_par(const std::string& path) {
    return channel_from_par<BfKncChannel>(path);
}
BfKncChannel* bfknc_channel_from_raw(const std::string& path) {
    return channel_from_raw<BfKncChannel>(path);
}
BfKncChannel* bfknc_channel_from_memory(const BfKncBlock& block) {
    return channel_from_memory<BfKncChannel>(block);
}
void bfknc_channel_free(BfKncChannel* ch) { free_channel(ch); }
int bfknc_channel_save(const BfKncChannel* ch, const std::string& path) {
    return save_channel(ch, path);
}
void bfknc_channel_attach_copy(BfKncChannel* ch, BfKncBlock* block) { attach_copy(ch, block); }
int bfknc_channel_rebind(BfKncChannel* ch, const BfKncBlock* block) { return rebind(ch, block); }
int bfknc_channel_reset_own(BfKncChannel* ch) { return ch ? rebind(ch, ch->own) : 1; }
const BfKncBlock* bfknc_channel_block(const BfKncChannel* ch) { return ch->block; }
void bfknc_channel_copy_state(BfKncChannel* to, const BfKncChannel* from) {
    if (!to || !from || to == from) return;
    // The assignment below overwrites the whole struct, so the two pointers that must stay are
    // saved first. Losing own would leak this copy and have the other channel's copy deleted
    // twice.
    const BfKncBlock* block = to->block;
    BfKncBlock* own = to->own;
    *to = *from;
    to->own = own;
    // The copy's pointers lead into from's buffers: bind them to to's own again.
    bf_bind(to, block);
}
void bfknc_channel_set_bf_off(BfKncChannel* ch, std::uint16_t off) { ch->bf_off = off; }
std::uint16_t bfknc_channel_bf_off(const BfKncChannel* ch) { return ch->bf_off; }
void bfknc_channel_set_key_off(BfKncChannel* ch, std::uint16_t off) { ch->key_off = off; }
std::uint16_t bfknc_channel_key_off(const BfKncChannel* ch) { return ch->key_off; }
void bfknc_channel_set_noise_off(BfKncChannel* ch, std::uint16_t off) { ch->noise_off = off; }
std::uint16_t bfknc_channel_noise_off(const BfKncChannel* ch) { return ch->noise_off; }
int bfknc_channel_statistics(const BfKncChannel* ch, std::uint16_t* count, float* maxima,
                             std::uint16_t* counters) {
    return channel_statistics(ch, count, maxima, counters);
}

}  // namespace soundry::dsp
