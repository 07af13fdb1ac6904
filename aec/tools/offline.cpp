#include "offline.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "aec/canceller.h"
#include "state.h"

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

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

double dbfs(double energy, long n) { return n > 0 && energy > 0 ? 10.0 * std::log10(energy / double(n)) : -200.0; }
double ratioDb(double num, double den) {
    if (den <= 0) return num > 0 ? 200.0 : 0.0;
    return num > 0 ? 10.0 * std::log10(num / den) : -200.0;
}

std::vector<std::pair<uint32_t, std::string>>* gEvents = nullptr;
uint32_t gCall = 0;
int noLock() { return 0; }
int logEvent(unsigned char, const char* text) {
    if (gEvents) {
        std::string t(text);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        gEvents->emplace_back(gCall, t);
    }
    return 0;
}

}  // namespace

bool readWav(const std::string& path, Wav& wav, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a RIFF/WAVE file";
        return false;
    }
    int format = 0, bits = 0;
    size_t pos = 12;
    const unsigned char* data = nullptr;
    size_t dataLen = 0;
    while (pos + 8 <= d.size()) {
        const uint32_t len = le32(d.data() + pos + 4);
        const size_t body = pos + 8;
        if (len > d.size() - body) {
            if (std::memcmp(d.data() + pos, "data", 4) == 0) {  // a truncated data chunk: take what is there
                data = d.data() + body;
                dataLen = d.size() - body;
            }
            break;
        }
        if (std::memcmp(d.data() + pos, "fmt ", 4) == 0) {
            if (len < 16) {
                error = path + ": short fmt chunk";
                return false;
            }
            format = le16(d.data() + body);
            wav.channels = le16(d.data() + body + 2);
            wav.rate = static_cast<int>(le32(d.data() + body + 4));
            bits = le16(d.data() + body + 14);
            if (format == 0xFFFE && len >= 40) format = le16(d.data() + body + 24);
        } else if (std::memcmp(d.data() + pos, "data", 4) == 0) {
            data = d.data() + body;
            dataLen = len;
        }
        pos = body + len + (len & 1u);
    }
    if (format == 0 || !data) {
        error = path + ": missing fmt or data chunk";
        return false;
    }
    const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && bits == 32;
    if (!pcm && !flt) {
        error = path + ": unsupported sample format (16, 24, 32-bit PCM or 32-bit float only)";
        return false;
    }
    if (wav.channels < 1) {
        error = path + ": no channels";
        return false;
    }
    const size_t bytes = static_cast<size_t>(bits / 8);
    const size_t frames = dataLen / (bytes * static_cast<size_t>(wav.channels));
    wav.samples.resize(frames * static_cast<size_t>(wav.channels));
    for (size_t i = 0; i < wav.samples.size(); ++i) {
        const unsigned char* p = data + i * bytes;
        float v = 0.0f;
        if (flt) {
            uint32_t u = le32(p);
            std::memcpy(&v, &u, 4);
            if (!std::isfinite(v)) v = 0.0f;
        } else if (bits == 16) {
            v = static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
        } else if (bits == 24) {
            int32_t s = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            if (s & 0x800000) s -= 0x1000000;
            v = static_cast<float>(s) / 8388608.0f;
        } else {
            v = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
        }
        wav.samples[i] = v;
    }
    return true;
}

bool writeWav(const std::string& path, const Wav& wav) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    const uint32_t dataLen = static_cast<uint32_t>(wav.samples.size() * 4);
    auto put32 = [&](uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        f.write(b, 4);
    };
    auto put16 = [&](uint16_t v) {
        const char b[2] = {char(v), char(v >> 8)};
        f.write(b, 2);
    };
    f.write("RIFF", 4);
    put32(36 + dataLen);
    f.write("WAVEfmt ", 8);
    put32(16);
    put16(3);
    put16(static_cast<uint16_t>(wav.channels));
    put32(static_cast<uint32_t>(wav.rate));
    put32(static_cast<uint32_t>(wav.rate * wav.channels * 4));
    put16(static_cast<uint16_t>(wav.channels * 4));
    put16(32);
    f.write("data", 4);
    put32(dataLen);
    for (float v : wav.samples) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        put32(u);
    }
    return static_cast<bool>(f);
}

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
            echoPath = args[++i];
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 3) {
        err << "aec_offline: expected far.wav near.wav out.wav\n" << kUsage;
        return 2;
    }
    Wav far, near, echo;
    std::string e;
    if (!readWav(files[0], far, e) || !readWav(files[1], near, e) || (!echoPath.empty() && !readWav(echoPath, echo, e))) {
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
    gEvents = &events;
    gCall = 0;
    qkmaec2Init(&noLock, &noLock, &logEvent, 1.0f);
    qkmaec2SlowProc();

    const size_t nearFrames = near.samples.size() / static_cast<size_t>(near.channels);
    const size_t frames = std::max(far.samples.size(), nearFrames);
    const size_t calls = (frames + kBlock - 1) / kBlock;
    Wav result;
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
        gCall = static_cast<uint32_t>(call);
        qkmaec2Proc(fe, nep, o);
        if (call % 4 == 3) qkmaec2SlowProc();
        result.samples.insert(result.samples.end(), o, o + kBlock);

        const float* delNear = gBand.nearFull;
        for (int i = 0; i < kBlock; ++i) {
            const size_t t = call * kBlock + static_cast<size_t>(i);
            wFar += double(fe[i]) * fe[i];
            wNear += double(ne[0][i]) * ne[0][i];
            wOut += double(o[i]) * o[i];
            wDelNear += double(delNear[i]) * delNear[i];
            if (!echoPath.empty()) {
                echoHist[echoPos] = t < echo.samples.size() ? echo.samples[t] : 0.0f;
                const float ed = echoHist[(echoPos + 1024 - kNearHistDelay) % 1024];
                echoPos = (echoPos + 1) % 1024;
                const double r = double(ed) - gBand.estFull[i];
                wRef += double(ed) * ed;
                wErr += r * r;
            } else {
                wErr += double(gBand.errFull[i]) * gBand.errFull[i];
            }
        }
        if ((call + 1) % window == 0 || call + 1 == calls) {
            const long n = static_cast<long>(((call % window) + 1) * kBlock);
            const double lin = echoPath.empty() ? ratioDb(wDelNear, wErr) : ratioDb(wRef, wErr);
            const double outErle = ratioDb(wNear, wOut);
            out << double(call + 1) * kBlock / 48000.0 << ' ' << dbfs(wFar, n) << ' ' << dbfs(wNear, n) << ' '
                << dbfs(wOut, n) << ' ' << lin << ' ' << outErle << '\n';
            sumLin += lin;
            sumOut += outErle;
            lastLin = lin;
            ++nWin;
            wFar = wNear = wOut = wErr = wRef = wDelNear = 0;
        }
    }
    for (const auto& ev : events)
        out << "event " << std::setprecision(3) << double(ev.first + 1) * kBlock / 48000.0 << "s " << ev.second << '\n';
    out << std::setprecision(1) << "summary: " << double(calls * kBlock) / 48000.0 << " s, " << nWin
        << " windows, mean linear ERLE " << (nWin ? sumLin / nWin : 0.0) << " dB, last " << lastLin
        << " dB, mean output ERLE " << (nWin ? sumOut / nWin : 0.0) << " dB, " << events.size() << " event(s)\n";
    gEvents = nullptr;
    result.samples.resize(frames);
    if (!writeWav(files[2], result)) {
        err << "aec_offline: cannot write " << files[2] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace aec::offline
