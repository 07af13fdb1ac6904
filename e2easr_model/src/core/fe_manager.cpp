/*
 * Declares the feature extraction options, each with a default, a help text and a rule for
 * accepted values, and copies them into a plain FeatureOptions struct for the signal code. The
 * options are looked up by string name, so the constructor and getOptions have to agree on both
 * name and type. FEConditions takes its own clones of another component's variables.
 */
#include "e2easr_model/fe_manager.h"

#include <string>

// The compiler cannot match these names and types against the literals in getOptions. Renaming an
// option or changing its type means editing both places.
FEManager::FEManager() {
    // This rate turns the millisecond options into sample counts: at 16000 Hz one millisecond is
    // 16 samples.
    define<float>("sample-frequency", 16000.0f, false,
                "音声データのサンプリング周波数[Hz]",
                VariableGreaterEqual<float>(0.0f));
    // At the default rate 25 ms becomes 400 samples. frameLengthSamples drops any fraction of a
    // sample.
    define<float>("frame-length", 25.0f, false,
                "フレーム長[msec]",
                VariableGreaterEqual<float>(0.0f));
    // At the default rate 10 ms becomes 160 samples, so neighbouring frames of 400 samples share
    // 240 of them.
    define<float>("frame-shift", 10.0f, false,
                "フレームシフト[msec]",
                VariableGreaterEqual<float>(0.0f));
    // Dithering adds random noise, so features that must be identical from run to run call for
    // 0.0.
    define<float>("dither", 1.0f, false,
                "ディザリング定数、処理しない場合は0.0を指定する",
                VariableGreaterEqual<float>(0.0f));
    // Pre-emphasis subtracts this fraction of the previous sample from the current one, so 0.0
    // leaves the signal as it is.
    define<float>("preemphasis-coefficient", 0.97f, false,
                "プリエンファシスに利用する係数",
                VariableRange<float>(0.0f, 1.0f));
    define<bool>("remove-dc-offset", true, false,
                "DCオフセットのON/OFF",
                VariableAcceptAll{});
    // Each name accepted here needs a branch in makeAnalysisWindow, which raises on a type it does
    // not know. A new window has to be added in both places.
    define<std::string>("window-type", "povey", false,
                "分析窓の種類、\"hamming\",\"hanning\",\"povey\",\"rectangle\",\"sine\",\"blackman\"を指定可能",
                VariableAnyOf<std::string>{"hamming", "hanning", "povey", "rectangle", "sine", "blackman"});
    // With the default frame of 400 samples, fftLength returns 512 when this is true and 400 when
    // it is false.
    define<bool>("round-to-power-of-two", true, false,
                "trueの場合、FFTウィンドウサイズを0埋めして2の塁上にする",
                VariableAcceptAll{});
    // Read only for the "blackman" window. The default 0.42 gives the usual weights 0.42, 0.5 and
    // 0.08, the last being 0.5 minus this value.
    define<float>("blackman-coeff", 0.42f, false,
                "ブラックマン窓の定数係数",
                VariableRange<float>(0.0f, 1.0f));
    // FrameData::advance raises when this is false, so reading frames through that class needs
    // true. One second at the default settings, 16000 samples, then yields 98 frames: one from the
    // first 400 samples and 97 from full shifts of 160.
    define<bool>("snip-edges", true, false,
                "入力データ終端の処理方法、trueの場合frame-lengthがファイルに収まるフレームまでを出力する、falseの場合はframe-shiftにのみ依存し、ファイル終端のデータまで処理する",
                VariableAcceptAll{});
    define<bool>("allow-downsample", false, false,
                "trueの場合、入力音声がsample-freqencyで指定されたサンプリング周波数よりも高い事を許容する",
                VariableAcceptAll{});
    define<bool>("allow-upsample", false, false,
                "trueの場合、入力音声がsample-freqencyで指定されたサンプリング周波数よりも低い事を許容する",
                VariableAcceptAll{});
    // The limit applies only above 0, so the default of -1 keeps the whole history and the rule
    // has to let negative values through.
    define<int>("max-feature-vectors", -1, false,
                "メモリ最適化のための設定値、0より大きい値が設定された場合、指定された数の最新の特徴量ベクトルのみを保持し、古いものは定期的に削除される",
                VariableAcceptAll{});
    // The lower bound is 1 because a filter bank without bins would produce no features.
    define<int>("num-mel-bins", 23, false,
                "メル周波数のビンの数",
                VariableGreaterEqual<int>(1));
    // Together with the default high-freq the bins span 20 Hz to 8000 Hz at a 16000 Hz sampling
    // rate.
    define<float>("low-freq", 20.0f, false,
                "メル周波数ビン用のカットオフ周波数(低域)",
                VariableGreaterEqual<float>(0.0f));
    // Zero and negative values count from the Nyquist frequency, which is why they are accepted.
    // At 16000 Hz, 0 means 8000 Hz and -400 means 7600 Hz.
    define<float>("high-freq", 0.0f, false,
                "メル周波数ビン用のカットオフ周波数(広域)、0以下の値が指定された場合はナイキスト周波数からのオフセット",
                VariableAcceptAll{});
    define<float>("vtln-low", 100.0f, false,
                "区分線形VTLNワーピング関数の変曲点(Low)",
                VariableGreaterEqual<float>(0.0f));
    // Negative values count down from the upper mel limit: with that limit at 8000 Hz, the default
    // -500 puts the upper bend at 7500 Hz.
    define<float>("vtln-high", -500.0f, false,
                "区分線形VTLNワーピング関数の変曲点(High)、0以下の値が指定された場合はメル周波数上限からのオフセット",
                VariableAcceptAll{});
    define<bool>("debug-mel", false, false,
                "メル周波数ビン計算処理に関する情報表示(デバッグ用途)",
                VariableAcceptAll{});
    define<bool>("htk-mode", false, false,
                "特徴量抽出",
                VariableAcceptAll{});
    define<bool>("use-energy", false, false,
                "特徴量抽出におけるHTKとの互換性を上げる",
                VariableAcceptAll{});
    define<float>("energy-floor", 0.0f, false,
                "FBANK計算におけるenergyの下限の絶対値、use-energy=trueの場合のみ有効かつ、dither=0.0の時のみ必要",
                VariableGreaterEqual<float>(0.0f));
    define<bool>("raw-energy", true, false,
                "trueの場合、プリエンファシス、窓処理にenergy計算される",
                VariableAcceptAll{});
    define<bool>("htk-compat", false, false,
                "trueの場合、energy計算を最後に行う",
                VariableAcceptAll{});
    define<bool>("use-log-fbank", true, false,
                "trueの場合、logメルフィルタバンクを生成し、falseの場合はlinerとなる",
                VariableAcceptAll{});
    define<bool>("use-power", true, false,
                "trueの場合、パワースペクトラムを利用し、falseの場合は振幅スペクトラムを利用する",
                VariableAcceptAll{});
    define<float>("min-f0", 50.0f, false,
                "F0抽出の下限周波数",
                VariableGreaterEqual<float>(0.0f));
    // At the default resample-frequency of 4000 Hz, the range from 50 to 400 Hz corresponds to
    // pitch periods from 80 down to 10 samples.
    define<float>("max-f0", 400.0f, false,
                "F0抽出の上限周波数",
                VariableGreaterEqual<float>(0.0f));
    // The relation to min-f0 spans two options, while this rule looks at one value. The defaults,
    // 10 and 50, satisfy it, and a change to either should keep it.
    define<float>("soft-min-f0", 10.0f, false,
                "F0抽出の下限周波数(soft way)、min-f0より小さい値であること",
                VariableGreaterEqual<float>(0.0f));
    define<float>("penalty-factor", 0.1f, false,
                "F0変化に対するコストファクター",
                VariableGreaterEqual<float>(0.0f));
    define<float>("lowpass-cutoff", 1000.0f, false,
                "ローバスフィルタのカットオフ周波数[Hz]",
                VariableGreaterEqual<float>(0.0f));
    // The default cutoff of 1000 Hz needs at least 2000 Hz here, so 4000 leaves a margin. Raising
    // lowpass-cutoff above 2000 means raising this value as well.
    define<float>("resample-frequency", 4000.0f, false,
                "ダウンサンプリング時の周波数[Hz]、lowpass-cutoffの2倍以上であること",
                VariableGreaterEqual<float>(0.0f));
    define<float>("delta-pitch", 0.005f, false,
                "ピッチの相対変化の最小値",
                VariableGreaterEqual<float>(0.0f));
    define<float>("nccf-ballast", 7000.0f, false,
                "この値を大きくすると無音フレームに対するNCCFが減少する",
                VariableGreaterEqual<float>(0.0f));
    define<int>("lowpass-filter-width", 1, false,
                "ローパスフィルタのフィルタ幅",
                VariableGreaterEqual<int>(0));
    define<int>("upsample-filter-width", 5, false,
                "アップサンプルフィルタのフィルタ幅",
                VariableGreaterEqual<int>(0));
    define<int>("max-frames-latency", 0, false,
                "ピッチトラッキングに許容するレイテンシの最大フレーム数(frame-per-chunk > 0 かつ simulate-first-pass-online=trueの場合のみ有効)",
                VariableGreaterEqual<int>(0));
    // The default 0 also leaves max-frames-latency and simulate-first-pass-online without effect,
    // since both depend on a positive value here.
    define<int>("frames-per-chunk", 0, false,
                "オフラインのピッチ抽出処理にのみ関連し、オンラインデコードとの互換性を上げる事ができる",
                VariableGreaterEqual<int>(0));
    define<bool>("simulate-first-pass-online", false, false,
                "オンラインデコードでの1stパスに対応する特徴量を出力する、frames-per-chunk > 0の場合のみ有効",
                VariableAcceptAll{});
    define<int>("recompute-frame", 500, false,
                "信号エネルギーの推定値を修正した後、前方ポインタで再計算するフレーム数",
                VariableGreaterEqual<int>(0));
    define<bool>("nccf-ballast-online", false, false,
                "デバッグ用、ncff-ballastの計算に影響する",
                VariableAcceptAll{});
    define<bool>("subtract-mean", false, false,
                "trueの場合、平均値を差し引く",
                VariableAcceptAll{});
    // A factor of 1.0 leaves the frequency axis unwarped.
    define<float>("vtln-warp", 1.0f, false,
                "VTLNワーピングファクタ",
                VariableGreaterEqual<float>(0.0f));
    define<float>("min-duration", 0.0f, false,
                "処理する最小のセグメント継続長[sec]",
                VariableGreaterEqual<float>(0.0f));
    // getOptions does not copy this value into FeatureOptions, so code that needs it has to read
    // the option by name.
    define<std::string>("feature-extractor-type", "default", false,
                "特徴量抽出方式の指定、本バージョンではdefaultのみ実装",
                VariableAnyOf<std::string>{"none", "default", "lmfb"});
}

FEManager::~FEManager() = default;

// The struct holds the values as they are at the time of the call. Changing an option afterwards
// does not alter a struct already returned, so the caller has to fetch a new one.
FeatureOptions FEManager::getOptions() const {
    FeatureOptions o;
    o.sampleFrequency = get<float>("sample-frequency");
    o.frameShift = get<float>("frame-shift");
    o.frameLength = get<float>("frame-length");
    o.dither = get<float>("dither");
    o.preemphasisCoefficient = get<float>("preemphasis-coefficient");
    o.removeDcOffset = get<bool>("remove-dc-offset");
    o.windowType = get<std::string>("window-type");
    o.roundToPowerOfTwo = get<bool>("round-to-power-of-two");
    o.blackmanCoeff = get<float>("blackman-coeff");
    o.snipEdges = get<bool>("snip-edges");
    o.allowDownsample = get<bool>("allow-downsample");
    o.allowUpsample = get<bool>("allow-upsample");
    o.maxFeatureVectors = get<int>("max-feature-vectors");
    o.numMelBins = get<int>("num-mel-bins");
    o.lowFreq = get<float>("low-freq");
    o.highFreq = get<float>("high-freq");
    o.vtlnLow = get<float>("vtln-low");
    o.vtlnHigh = get<float>("vtln-high");
    o.debugMel = get<bool>("debug-mel");
    o.htkMode = get<bool>("htk-mode");
    o.useEnergy = get<bool>("use-energy");
    o.energyFloor = get<float>("energy-floor");
    o.rawEnergy = get<bool>("raw-energy");
    o.htkCompat = get<bool>("htk-compat");
    o.useLogFbank = get<bool>("use-log-fbank");
    o.usePower = get<bool>("use-power");
    o.minF0 = get<float>("min-f0");
    o.maxF0 = get<float>("max-f0");
    o.softMinF0 = get<float>("soft-min-f0");
    o.penaltyFactor = get<float>("penalty-factor");
    o.lowpassCutoff = get<float>("lowpass-cutoff");
    o.resampleFrequency = get<float>("resample-frequency");
    o.deltaPitch = get<float>("delta-pitch");
    o.nccfBallast = get<float>("nccf-ballast");
    o.lowpassFilterWidth = get<int>("lowpass-filter-width");
    o.upsampleFilterWidth = get<int>("upsample-filter-width");
    o.maxFramesLatency = get<int>("max-frames-latency");
    o.framesPerChunk = get<int>("frames-per-chunk");
    o.simulateFirstPassOnline = get<bool>("simulate-first-pass-online");
    o.recomputeFrame = get<int>("recompute-frame");
    o.nccfBallastOnline = get<bool>("nccf-ballast-online");
    o.subtractMean = get<bool>("subtract-mean");
    o.vtlnWarp = get<float>("vtln-warp");
    o.minDuration = get<float>("min-duration");
    return o;
}

// Cloning separates the two sides: a later change to an option in the source does not show up in
// these conditions, nor the other way round.
FEConditions::FEConditions(const Component& source) { add(source, true); }

FEConditions::~FEConditions() = default;
