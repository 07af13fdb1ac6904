/*
 * Tracks, for each bin, a smoothed power and two estimates of the noise level. Each tracker is
 * driven in the same order: read the record, attach references and buffers, init, then one update
 * per frame. The noise trackers keep two running minima restarted at staggered times and take the
 * smaller, so the estimate can rise after a restart without losing its recent history. Both leave
 * the restarts to windows_step.
 */
#include "soundry/dsp/trackers.h"

#include <algorithm>

#include "par_access.h"

namespace soundry::dsp {
namespace {

std::int16_t inc(std::int16_t v) { return static_cast<std::int16_t>(v + 1); }

// The window rules after each minimum update: a voice change restarts the cycle; A restarts in
// the middle of each 2T-frame cycle and B at its end; the age rules stop either minimum from
// running on for more than about twice the voiced window.
void windows_step(NoiseWindows& w, std::int16_t voice, std::uint16_t cycle_noise,
                  std::uint16_t cycle_voice, float init, float* a, float* b, int n) {
    // Only the cycle restarts here; the ages run on. If voice flips every 10 frames with T = 50,
    // the cycle never gets to 50 and only the age rules can restart a minimum.
    if (voice != w.prev_voice) w.cycle = 0;
    const int T = static_cast<std::int16_t>(voice == 1 ? cycle_voice : cycle_noise);
    const int guard = static_cast<std::int16_t>(cycle_voice);
    w.cycle = inc(w.cycle);
    w.age_a = inc(w.age_a);
    w.age_b = inc(w.age_b);
    // With both windows at 50 frames and a steady voice flag, A restarts at frame 50 and B at
    // frame 100. Just after A restarts, B still covers 50 frames and carries the estimate. The
    // test on age_b asks for the same cover when age forces the restart.
    if (w.cycle == T || (w.age_a > 2 * guard && w.age_b > guard)) {
        std::fill_n(a, n, init);
        w.age_a = 0;
    }
    // A restart of A has just set age_a to 0, so the age rule cannot restart B in the same step.
    if (w.cycle >= 2 * T || (w.age_b > 2 * guard && w.age_a > guard)) {
        std::fill_n(b, n, init);
        w.age_b = 0;
        w.cycle = 0;
    }
    w.prev_voice = voice;
}

}  // namespace

// ---- power tracker ----

int pwr_read(PowerTrackerRecord& rec, const std::string& path, const std::string& prefix, int n,
             int frame, int fs) {
    rec.n = static_cast<std::uint16_t>(n);
    const auto rate = static_cast<float>(fs);
    return par_get_db_gain_pre(path, "Pin_init", prefix, 1000.0f, rec.Pin_init) +
           par_get_msec_coef_pre(path, "PWCup", prefix, frame, rate, rec.PWCup) +
           par_get_msec_coef_pre(path, "PWCdn", prefix, frame, rate, rec.PWCdn);
}

void pwr_set_refs(PowerTracker& s, const PowerTrackerRecord* rec, const float* input,
                  float* smoothed) {
    s.rec = rec;
    s.input = input;
    s.smoothed = smoothed;
}

void pwr_init(const PowerTracker& s) { std::fill_n(s.smoothed, s.rec->n, s.rec->Pin_init); }

void pwr_update(const PowerTracker& s) {
    const float up = s.rec->PWCup;
    const float dn = s.rec->PWCdn;
    const float* __restrict x = s.input;
    float* __restrict y = s.smoothed;
    for (int k = 0; k < s.rec->n; ++k) {
        // The coefficient is the share of the old value that is kept, chosen by direction. With
        // PWCdn = 0.9, an old value of 1 and an input of 0 give 0.9.
        const float c = y[k] > x[k] ? dn : up;
        y[k] = c * y[k] + (1.0f - c) * x[k];
    }
}

// Gives what pwr_update gives for an all-zero input while the smoothed power is positive, but
// without reading the input.
void pwr_decay(const PowerTracker& s) {
    for (int k = 0; k < s.rec->n; ++k) s.smoothed[k] *= s.rec->PWCdn;
}

// ---- noise-level tracker ----

int nl_read(NoiseLevelRecord& rec, const std::string& path, const std::string& prefix, int n,
            int frame, int fs) {
    rec.n = static_cast<std::uint16_t>(n);
    return par_get_msec_frames_short_pre(path, "init_wait", prefix, frame, fs,
                                         as_short(rec.init_wait)) +
           par_get_msec_frames_short_pre(path, "update_cycle_noise", prefix, frame, fs,
                                         as_short(rec.update_cycle_noise)) +
           par_get_msec_frames_short_pre(path, "update_cycle_voice", prefix, frame, fs,
                                         as_short(rec.update_cycle_voice)) +
           par_get_db_gain_pre(path, "Nin_init", prefix, 1000.0f, rec.Nin_init);
}

void nl_set_buffers(NoiseLevelTracker& s, float* output, float* min_a, float* min_b) {
    s.output = output;
    s.min_a = min_a;
    s.min_b = min_b;
}

void nl_set_refs(NoiseLevelTracker& s, const NoiseLevelRecord* rec, const float* input,
                 const std::int16_t* voice) {
    s.rec = rec;
    s.input = input;
    s.voice = voice;
    // Attaching references drops the hold source, so a caller that uses one must set it after this
    // call.
    s.hold = nullptr;
}

void nl_init(NoiseLevelTracker& s) {
    s.startup = static_cast<std::int16_t>(s.rec->init_wait);
    s.guard = 0;
    s.freeze = 0;
    s.win = NoiseWindows{};
    std::fill_n(s.min_a, s.rec->n, s.rec->Nin_init);
    std::fill_n(s.min_b, s.rec->n, s.rec->Nin_init);
}

void nl_update(NoiseLevelTracker& s) {
    const int n = s.rec->n;
    float* __restrict out = s.output;
    float* __restrict a = s.min_a;
    float* __restrict b = s.min_b;
    if (s.startup > 0) {
        --s.startup;
        std::fill_n(out, n, s.rec->Nin_init);
        // Set again on each startup frame, so the hold flag is ignored for the 100 updates after
        // startup. With init_wait at 0 this is not reached and hold counts from the first update.
        s.guard = 100;
        return;
    }
    if (s.guard > 0) {
        --s.guard;
    } else {
        // One frame of hold freezes 60 updates, this one included, and each further one starts the
        // count again. Frozen updates leave the minima, ages and cycle as they are.
        if (s.hold && *s.hold == 1) s.freeze = 60;
        if (s.freeze > 0) {
            for (int k = 0; k < n; ++k) out[k] = std::min(a[k], b[k]);
            --s.freeze;
            return;
        }
    }
    const float* __restrict x = s.input;
    for (int k = 0; k < n; ++k) {
        a[k] = std::min(a[k], x[k]);
        b[k] = std::min(b[k], x[k]);
        out[k] = std::min(a[k], b[k]);
    }
    // The restart comes after the output is formed, so a minimum refilled with Nin_init takes in
    // the next frame's input before it is used.
    windows_step(s.win, *s.voice, s.rec->update_cycle_noise, s.rec->update_cycle_voice,
                 s.rec->Nin_init, a, b, n);
}

// ---- second noise-level tracker ----

int nl2_read(Nl2Record& rec, const std::string& path, int n, int frame, int fs) {
    const std::string p = "nl2_bf.";
    rec.n = static_cast<std::uint16_t>(n);
    return par_get_msec_frames_short_pre(path, "init_wait", p, frame, fs, as_short(rec.init_wait)) +
           par_get_msec_frames_short_pre(path, "update_cycle_noise", p, frame, fs,
                                         as_short(rec.update_cycle_noise)) +
           par_get_msec_frames_short_pre(path, "update_cycle_voice", p, frame, fs,
                                         as_short(rec.update_cycle_voice)) +
           par_get_short_pre(path, "base_freq", p, as_short(rec.base_freq)) +
           par_get_db_gain_pre(path, "Nin_init", p, 1000.0f, rec.Nin_init) +
           par_get_float_pre(path, "freq_dh_pwc", p, rec.freq_dh_pwc) +
           par_get_db_gain_pre(path, "freq_dh_up_coef", p, 1.0f, rec.freq_dh_up_coef) +
           par_get_db_gain_pre(path, "freq_dh_dn_coef", p, 1.0f, rec.freq_dh_dn_coef);
}

void nl2_set_buffers(Nl2Tracker& s, float* min_a, float* min_b, float* smoothed) {
    s.min_a = min_a;
    s.min_b = min_b;
    s.smoothed = smoothed;
}

void nl2_set_refs(Nl2Tracker& s, const Nl2Record* rec, const float* input, float* output,
                  const std::int16_t* voice) {
    s.rec = rec;
    s.input = input;
    s.output = output;
    s.voice = voice;
    s.hold = nullptr;
}

void nl2_init(Nl2Tracker& s) {
    s.startup = static_cast<std::int16_t>(s.rec->init_wait);
    s.freeze = 0;
    s.win = NoiseWindows{};
    std::fill_n(s.min_a, s.rec->n, s.rec->Nin_init);
    std::fill_n(s.min_b, s.rec->n, s.rec->Nin_init);
}

void nl2_update(Nl2Tracker& s) {
    const Nl2Record& r = *s.rec;
    const int n = r.n;
    float* __restrict out = s.output;
    float* __restrict a = s.min_a;
    float* __restrict b = s.min_b;
    float* __restrict z = s.smoothed;
    if (s.startup > 0) {
        --s.startup;
        // The output stays as the caller filled it. Later updates only raise it, so it must hold a
        // valid value on entry.
        return;
    }
    if (s.hold && *s.hold == 1) s.freeze = 60;
    if (s.freeze > 0) {
        for (int k = 0; k < n; ++k) {
            z[k] = std::min(a[k], b[k]);
            out[k] = std::max(out[k], z[k]);
        }
        --s.freeze;
        return;
    }
    // Frequency smoothing: the running value follows the power down and falls at peaks, so
    // narrow peaks such as voice harmonics do not lift the estimate.
    const float* __restrict x = s.input;
    // base_freq is used as a bin index. Capping it at n means that a large value copies the whole
    // input, and x[base] is then not read.
    const int base = std::min<int>(r.base_freq, n);
    for (int k = 0; k < base; ++k) z[k] = x[k];
    if (base < n) {
        float run = x[base];
        z[base] = run;
        for (int k = base + 1; k < n; ++k) {
            const float v = x[k];
            // With freq_dh_pwc = 0.5 and run = 1, a bin of 0.6 moves run to 0.8. With
            // freq_dh_up_coef = 2, a bin of 1.5 passes through and leaves run at 1, while a bin of
            // 3 is replaced by run times freq_dh_dn_coef.
            if (run > v) {
                run = (1.0f - r.freq_dh_pwc) * v + r.freq_dh_pwc * run;
                z[k] = run;
            } else if (v >= run * r.freq_dh_up_coef) {
                run *= r.freq_dh_dn_coef;
                z[k] = run;
            } else {
                z[k] = v;
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        a[k] = std::min(a[k], z[k]);
        b[k] = std::min(b[k], z[k]);
        // From here smoothed holds the noise minimum instead of the smoothed input, as it does
        // after a frozen update.
        z[k] = std::min(a[k], b[k]);
        out[k] = std::max(out[k], z[k]);
    }
    windows_step(s.win, *s.voice, r.update_cycle_noise, r.update_cycle_voice, r.Nin_init, a, b, n);
}

}  // namespace soundry::dsp
