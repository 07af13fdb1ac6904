/*
 * Plays a recording through the output-level detector block by block, as an audio driver would,
 * and writes what comes out. The settings reach the detector by way of the registry: run stores
 * them on one endpoint of a temporary simulated machine, and OutputLevelDetectorInit picks them up
 * there, so everything must be written before Init. Close follows the last block, while that
 * machine still exists. Exit code 2 stands for bad arguments or input files, 1 for a failure of
 * the setup, the detector or the output file.
 */
#include "frontend_offline.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <mmdeviceapi.h>

#include "frontend_internal.h"
#include "aec/output_level_detector.h"
#include "soundry/wav.h"
#include "win32/test_support.h"

namespace aec::frontend::offline {
namespace {

// The defaults quoted in the text are the initial values of levDet, autoMute and params in run;
// change them together.
constexpr const char* kUsage =
    "usage: aec_offline --front-end [--levdet f0,..,f7] [--automute N] [--params block.bin]\n"
    "                   far.wav near.wav out.wav\n"
    "\n"
    "Runs near.wav through the output-level detector on a temporary simulated machine with one\n"
    "built-in capture endpoint.\n"
    "  far.wav   far end: mono, 48 kHz\n"
    "  near.wav  microphones: 2 channels (or 4, without far end), 48 kHz\n"
    "  out.wav   written: the detector's output with near.wav's channel count, 32-bit float\n"
    "  --levdet    the level-detector block: main trim, detection trim, thru select, canceller\n"
    "              select, filter cut-off (Hz), filter gain (dB), detection level, detection time (ms)\n"
    "              (default 1,0,1,0,10,0,0,0: the output is the input)\n"
    "  --automute  the auto-mute word (default 1)\n"
    "  --params    a file holding the canceller's 84-float parameter block (default all zero)\n"
    "Prints each change of the detection result with its time.\n";

constexpr GUID kEndpoint{0x6a1c5b2e, 0x3f04, 0x4d8e, {0x9b, 0x61, 0x2c, 0x7e, 0x40, 0x15, 0xd3, 0x88}};

// Only VT_UI4 uses word; any other type is stored as a blob from data and bytes. The blob pointer
// is borrowed from the caller for the call.
HRESULT writeEffect(const std::u16string& id, const PROPERTYKEY& key, VARTYPE vt, DWORD word, const void* data,
                    ULONG bytes) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = vt;
    if (vt == VT_UI4) {
        pv.ulVal = word;
    } else {
        pv.blob.cbSize = bytes;
        pv.blob.pBlobData = static_cast<BYTE*>(const_cast<void*>(data));
    }
    return win32::audio::write_effect(id, key, pv);
}

// Succeeds only with exactly count numbers: "1,2" for 8 fails at the final comparison, and a ninth
// item is refused before it is written past the array. On failure out may be partly filled.
bool parseFloats(const std::string& text, float* out, int count) {
    std::stringstream s(text);
    std::string item;
    int n = 0;
    while (std::getline(s, item, ',')) {
        if (n == count) return false;
        try {
            size_t used = 0;
            out[n++] = std::stof(item, &used);
            // stof stops at the first character it cannot use, so "1x" would count as 1 without
            // this check. Empty and out-of-range items throw instead.
            if (used != item.size()) return false;
        } catch (...) {
            return false;
        }
    }
    return n == count;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    float levDet[kLevDetCount] = {1.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f, 0.0f};
    float params[kParamCount] = {};
    DWORD autoMute = 1;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option given last, without its value, skips its own branch and ends up reported as
        // unknown.
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") {
            out << kUsage;
            return 0;
        } else if (a == "--levdet" && hasValue) {
            if (!parseFloats(args[++i], levDet, kLevDetCount)) {
                err << "aec_offline: --levdet needs 8 numbers separated by commas\n";
                return 2;
            }
        } else if (a == "--automute" && hasValue) {
            try {
                autoMute = static_cast<DWORD>(std::stoul(args[++i]));
            } catch (...) {
                err << "aec_offline: --automute needs a number\n";
                return 2;
            }
        } else if (a == "--params" && hasValue) {
            std::ifstream f(args[++i], std::ios::binary);
            f.read(reinterpret_cast<char*>(params), sizeof params);
            // A file that is too short makes the read fail; one that is too long still has a byte
            // to peek at. 84 floats are 336 bytes.
            if (!f || f.peek() != std::char_traits<char>::eof()) {
                err << "aec_offline: --params needs a file of exactly " << sizeof params << " bytes\n";
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            err << "aec_offline: unknown option " << a << "\n" << kUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 3) {
        err << kUsage;
        return 2;
    }

    soundry::wav::Audio far, near;
    std::string error;
    // The second file is read only if the first succeeded, so error describes the one that failed.
    if (!soundry::wav::read(files[0], far, error, soundry::wav::NonFinite::zero) ||
        !soundry::wav::read(files[1], near, error, soundry::wav::NonFinite::zero)) {
        err << "aec_offline: " << error << "\n";
        return 2;
    }
    if (far.channels != 1 || far.rate != 48000) {
        err << "aec_offline: far.wav must be mono at 48 kHz\n";
        return 2;
    }
    if ((near.channels != 2 && near.channels != 4) || near.rate != 48000) {
        err << "aec_offline: near.wav must have 2 or 4 channels at 48 kHz\n";
        return 2;
    }
    // Only a warning: the four-channel recording is still processed.
    if (near.channels == 4) err << "aec_offline: warning: with 4 channels the canceller gets no far end\n";

    // Must exist before the first endpoint or property is written, and lives until run returns, so
    // it outlasts Init, the blocks and Close.
    win32::testing::TempMachineRoot machine;
    std::u16string id;
    HRESULT hr = win32::audio::add_endpoint(
        {eCapture, kEndpoint, u"Microphone Array (Realtek High Definition Audio)", u"Microphone", Microphone,
         DEVICE_STATE_ACTIVE},
        &id);
    // Each step runs only if the ones before it succeeded, so the code printed below belongs to
    // the first failure.
    if (SUCCEEDED(hr)) hr = writeEffect(id, kKeys.generation, VT_UI4, 2, nullptr, 0);
    if (SUCCEEDED(hr)) hr = writeEffect(id, kKeys.function, VT_UI4, 1, nullptr, 0);
    if (SUCCEEDED(hr)) hr = writeEffect(id, kKeys.autoMute, VT_UI4, autoMute, nullptr, 0);
    if (SUCCEEDED(hr)) hr = writeEffect(id, kKeys.levDet, VT_BLOB, 0, levDet, sizeof levDet);
    if (SUCCEEDED(hr)) hr = writeEffect(id, kKeys.parameters, VT_BLOB, 0, params, sizeof params);
    if (FAILED(hr)) {
        err << "aec_offline: cannot set up the simulated machine: 0x" << std::hex << hr << "\n";
        return 1;
    }
    try {
        // Init reports a COM failure by its return value and others by exceptions; both ways end
        // in exit code 1.
        if (OutputLevelDetectorInit() != 0) {
            err << "aec_offline: the detector could not initialise COM\n";
            return 1;
        }
    } catch (const std::exception& e) {
        err << "aec_offline: " << e.what() << "\n";
        return 1;
    } catch (const ApoException&) {
        err << "aec_offline: the detector could not be constructed\n";
        return 1;
    }

    const size_t ch = static_cast<size_t>(near.channels);
    const size_t frames = near.samples.size() / ch;
    soundry::wav::Audio result{near.rate, near.channels, std::vector<float>(frames * ch)};
    std::vector<float> in(kFrames * ch), o(kFrames * ch), fe(kFrames);
    // Starts as "signal present", so a recording that begins with sound prints nothing until the
    // first silence.
    float previous = 1.0f;
    size_t passed = 0;
    for (size_t start = 0; start < frames; start += kFrames) {
        const size_t n = std::min<size_t>(kFrames, frames - start);
        // Cleared for each block, so that a short last block or a far end that has run out is
        // followed by silence and not by the previous block's samples.
        std::fill(in.begin(), in.end(), 0.0f);
        std::fill(fe.begin(), fe.end(), 0.0f);
        std::copy_n(near.samples.begin() + static_cast<long>(start * ch), n * ch, in.begin());
        // The far end may be shorter than the near end. Without this check the unsigned difference
        // below would wrap and the copy would read past the end.
        if (start < far.samples.size())
            std::copy_n(far.samples.begin() + static_cast<long>(start), std::min(n, far.samples.size() - start),
                        fe.begin());
        float detect = 1.0f;
        // A refused block is counted, and its output, the input handed through, is kept like any
        // other.
        if (OutputLevelDetector(in.data(), o.data(), fe.data(), near.channels, 48000, &detect) != 0) ++passed;
        // Only the n real frames are copied; the padding of the last block does not reach the
        // file.
        std::copy_n(o.begin(), n * ch, result.samples.begin() + static_cast<long>(start * ch));
        if (detect != previous) {
            // The time is the start of the block in which the result changed: a change in the
            // block at frame 768 prints 0.016 s.
            out << std::fixed << std::setprecision(3) << static_cast<double>(start) / 48000.0 << " s: "
                << (detect == 0.0f ? "silence detected" : "signal present") << "\n";
            previous = detect;
        }
    }
    OutputLevelDetectorClose();
    // Goes to the error stream only; the exit code stays 0.
    if (passed) err << "aec_offline: " << passed << " blocks were passed through unprocessed\n";
    if (!soundry::wav::write(files[2], result)) {
        err << "aec_offline: cannot write " << files[2] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace aec::frontend::offline
