/*
 * Runs the echo canceller over recorded WAV files and reports how much echo it removes. The
 * arguments and all input formats are checked before the canceller is initialised, so refused
 * input produces no output file. The signals then pass through block by block, with the slow path
 * after every fourth block, while energies gather into half-second windows that are printed as
 * they close. Canceller events arrive through a callback that shares the event list and the
 * current block index with run() through globals, so only one run can be active at a time. The
 * output file is written last, after the report.
 */
#include "offline.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>

#include "aec/canceller.h"
#include "state.h"
#include "soundry/wav.h"

namespace aec::offline {
namespace {

constexpr const char* kUsage =
    "usage: aec_offline [--echo echo.wav] far.wav near.wav out.wav\n"
    "       aec_offline --front-end [options] far.wav near.wav out.wav  (aec_offline --front-end --help)\n"
    "\n"
    "Runs the echo canceller over a recording in 192-sample blocks (4 ms at 48 kHz).\n"
    "  far.wav   far end (what the loudspeaker plays): mono, 48 kHz\n"
    "  near.wav  microphones: 48 kHz, 1 to 3 channels (microphones 0..2; missing ones silent)\n"
    "  out.wav   written: the canceller's mono output, 48 kHz, 32-bit float\n"
    "  --echo echo.wav  the true echo at microphone 0 (mono, 48 kHz): the linear ERLE is then\n"
    "                   measured against the true residual echo instead of the near end\n"
    "Input samples may be 16, 24 or 32-bit PCM or 32-bit float.\n"
    "\n"
    "Prints one line per half second: far, near and output levels (dBFS), the linear ERLE\n"
    "(the microphone mix 578 samples back against the full-rate error) and the output ERLE (near end\n"
    "against output), then the canceller's event lines ([AUDAEC], [AUDNR]) with their times and\n"
    "a summary line. Exit codes: 0 done, 2 refused input or usage, 1 output not written.\n";

// Mean power in dB, with energy summed over n samples: a total of 1.92 over 192 samples is 0.01,
// or -20 dB. Silence and an empty window give -200 instead of minus infinity.
double dbfs(double energy, long n) { return n > 0 && energy > 0 ? 10.0 * std::log10(energy / double(n)) : -200.0; }
// Limits of 200 and -200 dB stand in for infinite ratios, and two zero energies give 0 dB, so the
// means in the summary stay finite.
double ratioDb(double num, double den) {
    if (den <= 0) return num > 0 ? 200.0 : 0.0;
    return num > 0 ? 10.0 * std::log10(num / den) : -200.0;
}

// Points at the event list local to run() while a run is active and is null otherwise, in which
// case logEvent drops the text.
std::vector<std::pair<uint32_t, std::string>>* gEvents = nullptr;
uint32_t gCall = 0;
// The canceller's lock callbacks can do nothing here because run() calls both of its paths in turn
// from one thread.
int noLock() { return 0; }
int logEvent(unsigned char, const char* text) {
    if (gEvents) {
        // Copies the text and strips its line ending, since the report adds its own.
        std::string t(text);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        gEvents->emplace_back(gCall, t);
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> files;
    std::string echoPath;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            out << kUsage;
            return 0;
        }
        if (args[i] == "--echo") {
            if (i + 1 >= args.size()) {
                err << "aec_offline: --echo needs a file\n" << kUsage;
                return 2;
            }
            // Consumes the next argument whatever it looks like, so a file name starting with a
            // dash works here.
            echoPath = args[++i];
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 3) {
        err << "aec_offline: expected far.wav near.wav out.wav\n" << kUsage;
        return 2;
    }
    soundry::wav::Audio far, near, echo;
    std::string e;
    const auto readWav = [&e](const std::string& path, soundry::wav::Audio& wav) {
        return soundry::wav::read(path, wav, e, soundry::wav::NonFinite::zero);
    };
    // Evaluation stops at the first failure, so e describes that file. The echo is read only when
    // a path was given.
    if (!readWav(files[0], far) || !readWav(files[1], near) || (!echoPath.empty() && !readWav(echoPath, echo))) {
        err << "aec_offline: " << e << "\n";
        return 2;
    }
    if (far.rate != 48000 || far.channels != 1) {
        err << "aec_offline: " << files[0] << ": the far end must be mono at 48000 Hz (got " << far.channels
            << " channel(s) at " << far.rate << " Hz)\n";
        return 2;
    }
    if (near.rate != 48000 || near.channels < 1 || near.channels > 3) {
        err << "aec_offline: " << files[1] << ": the near end must have 1 to 3 channels at 48000 Hz (got "
            << near.channels << " channel(s) at " << near.rate << " Hz)\n";
        return 2;
    }
    if (!echoPath.empty() && (echo.rate != 48000 || echo.channels != 1)) {
        err << "aec_offline: " << echoPath << ": the echo must be mono at 48000 Hz (got " << echo.channels
            << " channel(s) at " << echo.rate << " Hz)\n";
        return 2;
    }

    std::vector<std::pair<uint32_t, std::string>> events;
    // Set before initialisation so that events raised there or in the first slow pass are kept
    // too; they carry block index 0.
    gEvents = &events;
    gCall = 0;
    qkmaec2Init(&noLock, &noLock, &logEvent, 1.0f);
    qkmaec2SlowProc();

    // Samples are interleaved, so this counts time steps per channel. The channel check above
    // rules out a division by zero.
    const size_t nearFrames = near.samples.size() / static_cast<size_t>(near.channels);
    // The shorter recording is continued with silence up to the length of the longer one.
    const size_t frames = std::max(far.samples.size(), nearFrames);
    // Rounds up so that a partial last block is processed: with 192-sample blocks, 48001 frames
    // take 251 calls.
    const size_t calls = (frames + kBlock - 1) / kBlock;
    soundry::wav::Audio result;
    result.rate = 48000;
    result.channels = 1;
    result.samples.reserve(calls * kBlock);

    float fe[kBlock], ne[kNearCh][kBlock], o[kBlock];
    const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
    std::vector<float> echoHist(1024, 0.0f);  // true echo delayed like the near-end history
    size_t echoPos = 0;
    const int window = 125;  // calls per half second
    double wFar = 0, wNear = 0, wOut = 0, wErr = 0, wRef = 0, wDelNear = 0;
    double sumLin = 0, sumOut = 0, lastLin = 0;
    int nWin = 0;
    out << std::fixed << std::setprecision(1);
    out << "time_s far_dB near_dB out_dB linear_erle_dB output_erle_dB\n";
    for (size_t call = 0; call < calls; ++call) {
        for (int i = 0; i < kBlock; ++i) {
            const size_t t = call * kBlock + static_cast<size_t>(i);
            fe[i] = t < far.samples.size() ? far.samples[t] : 0.0f;
            for (int c = 0; c < kNearCh; ++c)
                ne[c][i] = (c < near.channels && t < nearFrames) ? near.samples[t * static_cast<size_t>(near.channels) + static_cast<size_t>(c)] : 0.0f;
        }
        // Set before both paths run, so their events are stamped with this block.
        gCall = static_cast<uint32_t>(call);
        qkmaec2Proc(fe, nep, o);
        if (call % 4 == 3) qkmaec2SlowProc();
        result.samples.insert(result.samples.end(), o, o + kBlock);

        // Read after qkmaec2Proc, so the history, error and estimate belong to the block just
        // processed.
        const float* delNear = gBand.nearFull;
        for (int i = 0; i < kBlock; ++i) {
            const size_t t = call * kBlock + static_cast<size_t>(i);
            wFar += double(fe[i]) * fe[i];
            wNear += double(ne[0][i]) * ne[0][i];
            wOut += double(o[i]) * o[i];
            wDelNear += double(delNear[i]) * delNear[i];
            if (!echoPath.empty()) {
                echoHist[echoPos] = t < echo.samples.size() ? echo.samples[t] : 0.0f;
                // Adding 1024 keeps the index from going negative; the delay must be below 1024.
                // With a delay of 578, position 0 reads slot 446. Slots not yet written return the
                // initial zeros.
                const float ed = echoHist[(echoPos + 1024 - kNearHistDelay) % 1024];
                echoPos = (echoPos + 1) % 1024;
                // Compares the echo estimate with the true echo, so near-end speech and noise
                // don't count as residual. Without the echo file they remain in errFull and lower
                // the measured enhancement.
                const double r = double(ed) - gBand.estFull[i];
                wRef += double(ed) * ed;
                wErr += r * r;
            } else {
                wErr += double(gBand.errFull[i]) * gBand.errFull[i];
            }
        }
        // The last call also closes a window, however short: 300 calls give windows of 125, 125
        // and 50.
        if ((call + 1) % window == 0 || call + 1 == calls) {
            // Counts the samples actually gathered, so a short last window still gets correct
            // levels.
            const long n = static_cast<long>(((call % window) + 1) * kBlock);
            const double lin = echoPath.empty() ? ratioDb(wDelNear, wErr) : ratioDb(wRef, wErr);
            // Uses microphone 0 alone, even with several channels, and the output of the same
            // blocks.
            const double outErle = ratioDb(wNear, wOut);
            out << double(call + 1) * kBlock / 48000.0 << ' ' << dbfs(wFar, n) << ' ' << dbfs(wNear, n) << ' '
                << dbfs(wOut, n) << ' ' << lin << ' ' << outErle << '\n';
            // The summary averages the dB values themselves, so a short last window weighs as much
            // as a full one.
            sumLin += lin;
            sumOut += outErle;
            lastLin = lin;
            ++nWin;
            wFar = wNear = wOut = wErr = wRef = wDelNear = 0;
        }
    }
    // Times mark the end of the block that raised the event: index 124 with 192-sample blocks
    // prints 0.500 s.
    for (const auto& ev : events)
        out << "event " << std::setprecision(3) << double(ev.first + 1) * kBlock / 48000.0 << "s " << ev.second << '\n';
    out << std::setprecision(1) << "summary: " << double(calls * kBlock) / 48000.0 << " s, " << nWin
        << " windows, mean linear ERLE " << (nWin ? sumLin / nWin : 0.0) << " dB, last " << lastLin
        << " dB, mean output ERLE " << (nWin ? sumOut / nWin : 0.0) << " dB, " << events.size() << " event(s)\n";
    // Cleared before events goes out of scope, so a later callback can't write to a destroyed
    // list.
    gEvents = nullptr;
    // Cuts off the padding of the last block, giving the output the length of the longer input.
    result.samples.resize(frames);
    if (!soundry::wav::write(files[2], result)) {
        err << "aec_offline: cannot write " << files[2] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace aec::offline
