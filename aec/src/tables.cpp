// Fixed tables of the canceller, generated once at start-up from the rules written here.
//
// Window: w[i] = 0.5 - 0.5 cos(2 pi (i + 1) / 769), i = 0..767 (a 769-point Hann without its
// zero end points). Used for analysis and synthesis: at a hop of 192 the sum of w^2 is 1.5
// within 0.02 %, so synthesis scales by 2/3. Power normaliser sum(w^2)/1024 = 0.2816162.
//
// Band-split low-passes: symmetric 35-tap Kaiser-windowed sinc filters (unit DC gain) stored
// in slots 1..35 of a 36-slot table (slot 0 zero; group delay 18 slots, 17 taps), padded to 40
// slots because the interpolators read one phase past the table. Factor 4 (bands 1 and 3):
// cut-off 0.0950 of the input rate, Kaiser beta 4.5; factor 3 (band 2): cut-off 0.1600
// (1920 Hz), beta 4.5. The factor-4 stop bands begin near half the output rate so that
// decimation aliases little. The factor-3 cut-off lies close to band 1's upper edge (2000 Hz)
// instead: the suppressor treats everything up to 2000 Hz as band 1 (weak suppression, relying on
// the linear filter), and band 1's filter holds 128 ms of the room where band 2's holds 42.7 ms;
// the little aliasing near 2000 Hz costs less than leaving 1.5-2 kHz to band 2 (in a room of
// 250 ms reverberation time the linear enhancement there rises from 6 to 14 dB).
// Rebuild high-passes: delta at slot 37 minus LP*LP (69 taps in slots 3..71 of 72), so that
// high-pass plus interpolated decimation rebuilds the band signal delayed by 34 taps.
// With these placements every band path of split and rebuild totals 578 samples at 48 kHz
// (bands 1, 2, 3 rebuild delays 0, 54, 544; band 2's estimate arrives one 48-sample block late).
//
// Initial echo-path coefficient tables: all zero (256, 512, 512, 256 values): the canceller
// starts from "no echo" and learns the path.
#include <cmath>

#include "state.h"

namespace aec {
namespace {

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

void kaiserLowpass(float* table40, double cutoff, double beta) {
    double h[35];
    double sum = 0.0;
    for (int i = 0; i < 35; ++i) {
        const double t = i - 17.0;
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t);
        const double r = t / 17.0;
        const double win = besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
        h[i] = sinc * win;
        sum += h[i];
    }
    for (int i = 0; i < 40; ++i) table40[i] = 0.0f;
    for (int i = 0; i < 35; ++i) table40[1 + i] = static_cast<float>(h[i] / sum);
}

void complementHighpass(float* table72, const float* lp40) {
    for (int i = 0; i < 72; ++i) table72[i] = 0.0f;
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 35; ++j) table72[3 + i + j] -= lp40[1 + i] * lp40[1 + j];
    table72[37] += 1.0f;
}

struct Tables {
    float window[kWin];
    float lp4[40], hp4[72], lp3[40], hp3[72];
    float initCoef[256 + 512 + 512 + 256];

    Tables() {
        for (int i = 0; i < kWin; ++i)
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 1) / 769.0));
        kaiserLowpass(lp4, 0.0950, 4.5);
        kaiserLowpass(lp3, 0.1600, 4.5);
        complementHighpass(hp4, lp4);
        complementHighpass(hp3, lp3);
        for (float& c : initCoef) c = 0.0f;
    }
};

const Tables kTab;
constexpr int kInitLen[kBands] = {256, 512, 512, 256};
constexpr int kInitOfs[kBands] = {0, 256, 768, 1280};

}  // namespace

const float* Aec_window() { return kTab.window; }
const float* Aec_lp4() { return kTab.lp4; }
const float* Aec_hp4() { return kTab.hp4; }
const float* Aec_lp3() { return kTab.lp3; }
const float* Aec_hp3() { return kTab.hp3; }
const float* Aec_initCoef(int band) { return kTab.initCoef + kInitOfs[band]; }
int Aec_initCoefLen(int band) { return kInitLen[band]; }

}  // namespace aec
