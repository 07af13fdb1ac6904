// aec_room_compare: echo removed and near-end speech kept, for the echo canceller beside two
// packaged echo cancellers (WebRTC audio processing with its extended filter, SpeexDSP with a
// 250 ms tail and its preprocessor), on generated reverberant rooms, in one run.
//
// usage: aec_room_compare [--far far.wav] [--trace] [RT_ms ...]   (default rooms: 100 250 400)
//
// Each room (see tests/reverb_room.h): 16 s of far-end talk at -25 dBFS, an 8 ms bulk delay, an
// exponentially decaying response of the given reverberation time, echo 6 dB below the far end,
// three microphones with noise at -65 dBFS. Two runs per canceller: far end only (echo removed
// over 0-2 s and over the second half) and a near talker at -30 dBFS over the far end from 8 s on
// (speech kept over 10-16 s: the gain of the near talk through the canceller). --far takes the
// far end from a 48 kHz mono WAV file instead of the generated talker. --trace prints our
// canceller's state per second (per band: linear ERLE, step gain, double talk; delay; voice
// activity; suppressor gain) and every canceller's echo removed per second.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec/canceller.h"
#include "peer_setup.h"
#include "state.h"
#include "reverb_room.h"
#include "soundry/wav.h"

namespace {

using aec::testing::RoomSignals;
using aec::testing::RoomSpec;

// The sample rate of the whole comparison. A --far file at another rate is refused, not resampled.
constexpr int kRate = 48000;
// The peers work in 10 ms blocks: 48000 / 100 = 480 samples. A tail shorter than one block is
// dropped by runWebRtc and runSpeex; 16 s is 768000 samples, exactly 1600 blocks, so it loses
// nothing.
constexpr int kBlock10 = 480;

// Builds a new canceller for each run, so nothing adapted in one room carries into the next. Only
// the first microphone is used. Each far-end block goes in before the microphone block of the same
// time, since the canceller needs the reference before the echo it has to remove.
std::vector<float> runWebRtc(const RoomSignals& r) {
    std::unique_ptr<webrtc::AudioProcessing> apm = peer_setup::webrtcEchoCanceller();
    const webrtc::StreamConfig mono(kRate, 1);
    const size_t blocks = r.far.size() / kBlock10;
    std::vector<float> out(blocks * kBlock10), farOut(kBlock10);
    for (size_t b = 0; b < blocks; ++b) {
        const float* far = r.far.data() + b * kBlock10;
        float* farDst = farOut.data();
        apm->ProcessReverseStream(&far, mono, mono, &farDst);
        // WebRTC expects the delay to be set before each ProcessStream call while its echo
        // canceller is on, so this stays inside the loop.
        apm->set_stream_delay_ms(10);
        const float* near = r.mic[0].data() + b * kBlock10;
        float* dst = out.data() + b * kBlock10;
        apm->ProcessStream(&near, mono, mono, &dst);
    }
    return out;
}

// Scales to 16 bits and truncates: 0.5 becomes 16383. The clamp comes before the cast because
// converting an out-of-range float to an integer is undefined; 1.2 would scale to 39320 and is
// held at 32767.
std::vector<spx_int16_t> pcm(const std::vector<float>& x) {
    std::vector<spx_int16_t> p(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        p[i] = static_cast<spx_int16_t>(std::clamp(x[i] * 32767.0f, -32768.0f, 32767.0f));
    return p;
}

// Runs SpeexDSP on the first microphone: the echo canceller writes o, then the preprocessor works
// on o in place. That order matters, because the preprocessor takes its residual echo estimate
// from the echo state it was linked to.
std::vector<float> runSpeex(const RoomSignals& r) {
    SpeexEchoState* echo = speex_echo_state_init(kBlock10, kRate / 4);
    int rate = kRate;
    // The echo state starts out at 8 kHz, so the real rate has to be set before the first block.
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kBlock10, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    const std::vector<spx_int16_t> far = pcm(r.far), near = pcm(r.mic[0]);
    const size_t blocks = r.far.size() / kBlock10;
    std::vector<float> out(blocks * kBlock10);
    std::vector<spx_int16_t> o(kBlock10);
    for (size_t b = 0; b < blocks; ++b) {
        speex_echo_cancellation(echo, near.data() + b * kBlock10, far.data() + b * kBlock10, o.data());
        speex_preprocess_run(pre, o.data());
        for (int i = 0; i < kBlock10; ++i) out[b * kBlock10 + i] = o[i] / 32768.0f;
    }
    // The preprocessor holds a pointer to the echo state, so it is destroyed first.
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return out;
}

// Decibels of an energy ratio: 100 gives 20 dB. Zero, negative values and NaN (0/0 from a silent
// band) give -200, so that silence still prints as a number.
double db10(double x) { return x > 0 ? 10.0 * std::log10(x) : -200.0; }

// Our canceller's state, printed once a second.
struct Trace {
    // The one field carried over when the sums are cleared after each printed second.
    const RoomSignals* r = nullptr;
    // Energy per band of the first microphone before (nearE) and after (errE) the linear filter;
    // their ratio is the printed ERLE.
    double nearE[aec::kBands] = {}, errE[aec::kBands] = {};
    double nlpY[aec::kBands] = {}, nlpOut[aec::kBands] = {}, nlpEst[aec::kBands] = {};
    double erl[aec::kBands] = {}, erlNeg[aec::kBands] = {}, bB[aec::kBands] = {}, bA[aec::kBands] = {};
    int argBand[5] = {};
    double argVal = 0;
    int argBin[8] = {};
    int peaky[aec::kBands] = {}, act[aec::kBands] = {};
    double gainSum = 0.0;
    int gainN = 0, loud = 0, dt = 0, vad = 0, speech = 0, calls = 0;
    // Called after each 192-sample call with its index. It reads the canceller's global state
    // directly, so it has to run before the next call overwrites that state. The sums grow over
    // 250 calls (250 * 192 = 48000 samples, one second), then one report is printed and they start
    // again.
    void operator()(size_t call) {
        using namespace aec;
        for (int b = 0; b < kBands; ++b) {
            const float* e = gBuf.res[0][b];
            const float* y = gBuf.est[0][b];
            for (int i = 0; i < kBandLen[b]; ++i) {
                // Residual plus echo estimate gives back the microphone band signal. With e = 0.1
                // and y = 0.9 the near energy is 1.0 and the error energy 0.01, an ERLE of 20 dB.
                nearE[b] += double(e[i] + y[i]) * (e[i] + y[i]);
                errE[b] += double(e[i]) * e[i];
            }
        }
        for (int k = 0; k < 512; ++k) {
            const int b = gNlp.piBandTbl[k];
            const float v = gAdf.fErl[0][k];
            // Negative entries are counted rather than added, so they cannot cancel the positive
            // sum.
            if (v >= 0) erl[b] += v; else erlNeg[b] += 1;
        }
        for (int b = 0; b < kBands; ++b) {
            peaky[b] += gAdf.band[b].iPeaky;
            act[b] += gAdf.band[b].iPartAct[gAdf.band[b].iCurPart];
            // Averages 40 entries from index 20 on; the division by 250 at the printout then makes
            // it a mean over the second.
            for (int k = 0; k < 40; ++k) bB[b] += gAdf.ch[b][0].B[20 + k] / 40, bA[b] += gAdf.ch[b][0].A[20 + k] / 40;
        }
        {
            // Finds the bin where the residual stands highest above the weighted echo estimate
            // plus noise floor, and notes its band, its bin range and its level in dB.
            float best = 0; int bk = 0;
            for (int k = 0; k <= 512; ++k) {
                const float U = gNlp.nr.fNrVadLev * gNlp.pfNoiseFloor[k];
                const float V = gNlp.fEsVadLev * gNlp.pfEchoEst[k] + U;
                // A denominator no larger than the smallest normal float gives a ratio of 1
                // instead of a division by almost zero.
                const float rv = V > 1.1754944e-38f ? gNlp.pfResMag[k] / V : 1.0f;
                if (rv > best) best = rv, bk = k;
            }
            argBand[gNlp.piBandTbl[bk]]++;
            // The limits are exclusive: bin 2 falls in slot 0, bin 3 in slot 1, bin 50 in slot 3.
            argBin[bk < 3 ? 0 : bk < 11 ? 1 : bk < 43 ? 2 : bk < 129 ? 3 : bk < 400 ? 4 : 5]++;
            // The 1e-30 keeps the logarithm finite when every ratio is 0; such a call adds -600 dB
            // to the sum.
            argVal += 20 * std::log10(best + 1e-30);
        }
        double g = 0.0;
        for (int k = 0; k < 512; ++k) g += gNlp.pfGainPrev[k];
        for (int k = 0; k < 512; ++k) {
            const int b = gNlp.piBandTbl[k];
            nlpY[b] += double(gNlp.pfResMag[k]) * gNlp.pfResMag[k];
            nlpOut[b] += double(gNlp.pfClean[k]) * gNlp.pfClean[k];
            // The echo estimate scaled by the overall and the band level, squared below so that it
            // compares with the residual energy in nlpY.
            const double l = double(gNlp.fEsLev) * gNlp.band[b].fEsLev * gNlp.pfEchoEst[k];
            nlpEst[b] += l * l;
        }
        gainSum += g / 512.0;
        ++gainN;
        // Both double-talk counts come from band 1 of the first microphone only. Like vad and
        // speech, they print as the number of calls out of 250 with the flag set.
        dt += gAdf.ch[1][0].iDtFlg;
        loud += gAdf.ch[1][0].iLoudDt;
        vad += gHvad.iVoiceFlg;
        speech += gNlp.iSpeechFlg;
        ++calls;
        // Call 249 is the first to get past this line and prints t = 1.0. A last part of a second
        // is not printed.
        if ((call + 1) % 250 != 0) return;
        std::printf("  t=%5.1f", double(call + 1) * kBlock / 48000.0);
        for (int b = 0; b < kBands; ++b) std::printf(" b%d erle %5.1f step %.2f", b, db10(nearE[b] / errE[b]), gAdf.ch[b][0].fStepGain[0]);
        std::printf("\n        nlp:");
        for (int b = 0; b < kBands; ++b)
            std::printf(" b%d res %5.1f att %5.1f est/res %5.1f", b, db10(nlpY[b] / 250), db10(nlpY[b] / nlpOut[b]), db10(nlpEst[b] / nlpY[b]));
        std::printf("\n        adf:");
        for (int b = 0; b < kBands; ++b)
            std::printf(" b%d erl+ %.3g neg %.0f peaky %d act %d B %.3g A %.3g", b, erl[b], erlNeg[b], peaky[b], act[b], bB[b] / 250, bA[b] / 250);
        std::printf("\n        speech argmax bands %d %d %d %d bins(<3,<11,<43,<129,<400,rest) %d %d %d %d %d %d mean peak %.1f dB", argBand[0], argBand[1], argBand[2], argBand[3], argBin[0], argBin[1], argBin[2], argBin[3], argBin[4], argBin[5], argVal / 250);
        std::printf(" | delay %d cur %d | dt %3d loud %3d vad %3d sp %3d | gain %.3f (%.1f dB) w %.2f %.2f %.2f\n", gAdf.iDelayBase,
                    gAdf.iDelayCur, dt, loud, vad, speech, gainSum / gainN, 20 * std::log10(gainSum / gainN), gTail.fChWeight[0],
                    gTail.fChWeight[1], gTail.fChWeight[2]);
        *this = Trace{r};
    }
};

}  // namespace

// Checks all arguments before any room is made, so a bad one exits with 2 before the table starts.
// Then each room is run through each canceller, one table row per pair.
int main(int argc, char** argv) {
    std::vector<double> rooms;
    std::vector<float> farFile;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A --far with no file after it fails this test and ends in the last branch, where it is
        // refused as a reverberation time.
        if (a == "--far" && i + 1 < argc) {
            soundry::wav::Audio w;
            std::string e;
            // The index moves on inside the condition, so the error message below names the file.
            // An empty error text means the file was read but has the wrong format.
            if (!soundry::wav::read(argv[++i], w, e, soundry::wav::NonFinite::zero) || w.rate != kRate ||
                w.channels != 1) {
                std::fprintf(stderr, "aec_room_compare: %s: %s\n", argv[i], e.empty() ? "not mono 48 kHz" : e.c_str());
                return 2;
            }
            farFile = w.samples;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: aec_room_compare [--far far.wav] [--trace] [RT_ms ...]\n");
            return 0;
        } else {
            char* end = nullptr;
            const double rt = std::strtod(a.c_str(), &end);
            // The whole argument must be a number: "250ms" leaves "ms" unread and is refused.
            if (!end || *end || rt < 20 || rt > 2000) {
                std::fprintf(stderr, "aec_room_compare: not a reverberation time in ms (20..2000): %s\n", a.c_str());
                return 2;
            }
            rooms.push_back(rt);
        }
    }
    if (rooms.empty()) rooms = {100, 250, 400};
    std::printf("room_RT_ms canceller echo_removed_0_2s_dB echo_removed_8_16s_dB near_speech_change_dT_dB lag\n");
    for (double rt : rooms) {
        RoomSpec s;
        s.rtMs = rt;
        // Made before nearFrom is set, so it holds the far end only. The second signal uses the
        // same spec with the talker added, which keeps the two runs comparable.
        const RoomSignals single = aec::testing::makeRoom(s, farFile.empty() ? nullptr : &farFile);
        s.nearFrom = 8.0;
        const RoomSignals dt = aec::testing::makeRoom(s, farFile.empty() ? nullptr : &farFile);
        struct Case {
            const char* name;
            std::vector<float> (*run)(const RoomSignals&);
        };
        // runCanceller also accepts a trace object, so a lambda without captures fits it to the
        // one-argument function pointer.
        const Case cases[] = {
            {"ours", [](const RoomSignals& r) { return aec::testing::runCanceller(r); }},
            {"webrtc", runWebRtc},
            {"speexdsp", runSpeex},
        };
        for (const Case& c : cases) {
            std::vector<float> o1;
            if (trace && std::strcmp(c.name, "ours") == 0) {
                std::printf("trace of ours, room %.0f ms, far end only:\n", rt);
                o1 = aec::testing::runCanceller(single, Trace{&single});
            } else {
                o1 = c.run(single);
            }
            // The double-talk run is made before anything is measured, because its near talk
            // yields the lag. That lag then also aligns the far-end-only output when its echo
            // removal is computed.
            const std::vector<float> o2 = c.run(dt);
            const aec::testing::SpeechKept k = aec::testing::speechKept(dt, o2, 10.0, 16.0);
            if (trace) {
                std::printf("%s per second:", c.name);
                for (int t = 0; t < 16; ++t) std::printf(" %.1f", aec::testing::echoRemovedDb(single, o1, k.lag, t, t + 1));
                std::printf("\n");
            }
            std::printf("%.0f %s %.1f %.1f %.1f %d\n", rt, c.name, aec::testing::echoRemovedDb(single, o1, k.lag, 0.0, 2.0),
                        aec::testing::echoRemovedDb(single, o1, k.lag, 8.0, 16.0), k.gainDb, k.lag);
            // Shows each row as soon as it is ready, also when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
        }
    }
    return 0;
}
