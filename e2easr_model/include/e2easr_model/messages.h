// Every message text of the speech layer, with the tag and line of its raise point, and the one
// function that raises them.
//
// A message is a printf-style format. Formats that end in " in %s %d" name their raise point:
// the tag (the base name of the raising source, without extension) and the line are part of the
// text and are fixed here, never taken from __FILE__ or __LINE__. Every other conversion of a
// format takes a caller's text (a name, a path, a caught what() text) as it is, so a '%' inside
// it comes out unchanged.
//
// The texts are UTF-8; the engine's logs print them as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

struct SpeechMessage {
    std::string_view format;  // conversions %s, %d and %u take the next argument as text
    std::string_view source;  // tag of the raise point; empty for a text without location
    int line;                 // line of the raise point; unused when `source` is empty
};

namespace speech_messages {

// Components (base).
inline constexpr SpeechMessage kSetNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 16};
inline constexpr SpeechMessage kSetTypeMismatch{"変数\"%s\"の型が設定値と一致しない. in %s %d",
                                                "base", 18};
inline constexpr SpeechMessage kGetNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 27};
inline constexpr SpeechMessage kGetTypeMismatch{"変数\"%s\"の型が取得値と一致しない. in %s %d",
                                                "base", 29};
inline constexpr SpeechMessage kTypeNameNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 37};
inline constexpr SpeechMessage kHelpNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 44};
inline constexpr SpeechMessage kInfoNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 51};
inline constexpr SpeechMessage kDefineExists{"同名の変数\"%s\"は定義できない. in %s %d", "base",
                                             82};
inline constexpr SpeechMessage kAddExists{"同名の変数\"%s\"は追加できない. in %s %d", "base", 90};
inline constexpr SpeechMessage kOverwriteNotFound{"変数\"%s\"は存在しない. in %s %d", "base", 116};

// Variables (variable).
inline constexpr SpeechMessage kReadOnly{"変数\"%s\"は読み取り専用. in %s %d", "variable", 38};
inline constexpr SpeechMessage kOutOfRange{"変数\"%s\"の設定値が有効範囲外. in %s %d", "variable",
                                           93};

// Results (result).
inline constexpr SpeechMessage kResultNotFound{"変数\"%s\"は存在しない. in %s %d", "result", 56};
inline constexpr SpeechMessage kResultTypeMismatch{"変数\"%s\"の型が取得値と一致しない. in %s %d",
                                                   "result", 58};

// Model input streams.
inline constexpr SpeechMessage kBadSeekDirection{"不正な引数が指定された", {}, 0};
inline constexpr SpeechMessage kStreamNoFile{"ファイルポインタが不正です", {}, 0};
inline constexpr SpeechMessage kStreamUntellable{
    "ファイルの読み込み位置と大きさが取得できない", {}, 0};
inline constexpr SpeechMessage kStreamFileTooLarge{"2GiB以上のファイルは読み込めない", {}, 0};
inline constexpr SpeechMessage kStreamNullBlock{"メモリ領域の先頭が指定されていない", {}, 0};
inline constexpr SpeechMessage kStreamBlockTooLarge{"2GiB以上のメモリ領域は読み込めない", {}, 0};

// Feature front end: frame data, FFT, mel bank and filter-bank extractor. These carry no
// location.
inline constexpr SpeechMessage kWindowTypeUnknown{"Error: window_typeの設定値が不正(%s).", {}, 0};
inline constexpr SpeechMessage kSnipEdgesFalse{"Error: 未実装 snip_edged=false.", {}, 0};
inline constexpr SpeechMessage kFrameNotRead{"Error: 入力データが正しく読み込めていない.", {}, 0};
inline constexpr SpeechMessage kFrameSizeMismatch{
    "Error: 入力データサイズ(%s)が窓幅(%s)に適合しない.", {}, 0};
inline constexpr SpeechMessage kPaddedFrameSizeMismatch{
    "Error: 入力データサイズ(%s)がFFT長(%s)に適合しない.", {}, 0};
inline constexpr SpeechMessage kSamplesOutOfRange{
    "Error: %sのサンプル数が32ビット整数の範囲を超える.", {}, 0};
inline constexpr SpeechMessage kFftInvalidPoints{
    "SplitRadixComplexFft called with invalid number of points %s", {}, 0};
inline constexpr SpeechMessage kFftLevelOutOfBounds{"Error: logn is out of bounds in SRFFT", {}, 0};
inline constexpr SpeechMessage kFftOddLength{"Error: %s called with an odd number of values (%s)",
                                             {}, 0};
inline constexpr SpeechMessage kMelTooFewBins{"Error: Must have at least 3 mel bins", {}, 0};
inline constexpr SpeechMessage kMelBadLowHigh{
    "Bad values in options: low-freq %s and high-freq %s vs. nyquist %s", {}, 0};
inline constexpr SpeechMessage kMelBadVtln{
    "Bad values in options: vtln-low %s and vtln-high %s, versus low-freq %s and high-freq %s",
    {}, 0};
inline constexpr SpeechMessage kMelEmptyBin{
    "Error: mel bin %s holds no FFT bin (too many mel bins for the FFT length or the "
    "frequency range)",
    {}, 0};
inline constexpr SpeechMessage kMelEnergiesSize{
    "Error: computeEnergies needs %s spectrum values and room for %s energies (given %s and %s)",
    {}, 0};

// Feature streams (fe_stream).
inline constexpr SpeechMessage kUnknownFeatureType{"特徴量分析方式\"%s\"は未実装. in %s %d",
                                                   "fe_stream", 29};
inline constexpr SpeechMessage kWindowBelowTwoSamples{
    "%sの設定値では分析窓が2サンプル未満になる. in %s %d", "fe_stream", 18};
inline constexpr SpeechMessage kShiftBelowOneSample{
    "%sの設定値ではフレームシフトが1サンプル未満になる. in %s %d", "fe_stream", 19};
inline constexpr SpeechMessage kStreamSamplesOutOfRange{
    "%sの設定値ではサンプル数が32ビット整数の範囲を超える. in %s %d", "fe_stream", 16};
inline constexpr SpeechMessage kStreamWithoutRecord{
    "特徴量ストリームに入力の記録がない. in %s %d", "fe_stream", 49};

// Model handle (encoder_model).
inline constexpr SpeechMessage kModelFileNotOpen{"ファイル(%s)が開けない. in %s %d", "encoder_model",
                                                 75};
inline constexpr SpeechMessage kModelMemoryInvalid{
    "指定したメモリ領域が不正です(%s). in %s %d", "encoder_model", 85};
inline constexpr SpeechMessage kModelFileNull{"ファイルポインタが不正です. in %s %d", "encoder_model",
                                              91};
inline constexpr SpeechMessage kSaveFileNotOpen{"ファイル(%s)が開けない. in %s %d", "encoder_model",
                                                104};
// A save that could not be completed; the file that was there stays as it was.
inline constexpr SpeechMessage kSaveFailed{"ファイル(%s)に保存できない(%s). in %s %d",
                                           "encoder_model", 106};
inline constexpr SpeechMessage kHandleNotLoaded{"モデルが読み込まれていない. in %s %d",
                                                "encoder_model", 120};
inline constexpr SpeechMessage kNoSpeakerLayer{
    "話者埋め込みに対応したモデルではない. in %s %d", "encoder_model", 124};
inline constexpr SpeechMessage kSpeakerEmbeddingFailed{"話者埋め込みに失敗した(%s). in %s %d",
                                                       "encoder_model", 136};
inline constexpr SpeechMessage kLibraryNotInitialized{"初期化処理が実行されていない. in %s %d",
                                                      "encoder_model", 142};

// Model implementation and container (encoder_model_impl).
inline constexpr SpeechMessage kAlreadyLoaded{"モデルが既に読み込まれている. in %s %d",
                                              "encoder_model_impl", 25};
inline constexpr SpeechMessage kNotE2EModel{"E2E用モデルではない(%s). in %s %d",
                                            "encoder_model_impl", 36};
inline constexpr SpeechMessage kLoadOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl", 42};
inline constexpr SpeechMessage kLoadFailed{"%s. in %s %d", "encoder_model_impl", 45};
inline constexpr SpeechMessage kNotLoaded{"モデルが読み込まれていない. in %s %d",
                                          "encoder_model_impl", 108};
inline constexpr SpeechMessage kBinaryOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl", 124};
inline constexpr SpeechMessage kBinaryLoadFailed{"モデルの読み込みに失敗した(%s). in %s %d",
                                                 "encoder_model_impl", 126};
// A field of the binary form that the stream does not hold completely: the field's name and
// the byte offset at which it starts.
inline constexpr SpeechMessage kShortRead{
    "モデルファイルが途中で終わっている(%s, オフセット%s). in %s %d", "encoder_model_impl", 128};
inline constexpr SpeechMessage kNoRootElement{
    "不正なモデルファイルを読み込もうとした. in %s %d", "encoder_model_impl", 134};
inline constexpr SpeechMessage kNoVersion{"モデルフォーマットが不正. in %s %d", "encoder_model_impl",
                                          139};
// A "ref" in "preproc" whose file does not open.
inline constexpr SpeechMessage kFlowFileNotOpen{"Flowファイル(%s)が開けない. in %s %d",
                                                "encoder_model_impl", 150};
inline constexpr SpeechMessage kPreprocWithoutFlow{"モデルフォーマットが不正. in %s %d",
                                                   "encoder_model_impl", 156};
inline constexpr SpeechMessage kNoEncoder{"モデルフォーマットが不正. in %s %d", "encoder_model_impl",
                                          167};
inline constexpr SpeechMessage kEncoderRefWithoutFormat{"モデルフォーマットが不正. in %s %d",
                                                        "encoder_model_impl", 173};
inline constexpr SpeechMessage kEncoderWithoutNetwork{"モデルフォーマットが不正. in %s %d",
                                                      "encoder_model_impl", 180};
inline constexpr SpeechMessage kXmlOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl", 196};
inline constexpr SpeechMessage kXmlLoadFailed{"モデルの読み込みに失敗した.(%s) in %s %d",
                                              "encoder_model_impl", 198};
inline constexpr SpeechMessage kUnknownFlowComponent{
    "モデルに不明な構成要素(%u)が格納されている. in %s %d", "encoder_model_impl", 227};
inline constexpr SpeechMessage kFlowOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl", 238};
inline constexpr SpeechMessage kFlowLoadFailed{
    "Flowノード読み込み中にエラーが発生した(%s). in %s %d", "encoder_model_impl", 240};
inline constexpr SpeechMessage kOptionsOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl", 278};
inline constexpr SpeechMessage kOptionsLoadFailed{
    "シンボルテーブル読み込み中にエラーが発生した(%s). in %s %d", "encoder_model_impl", 280};
inline constexpr SpeechMessage kOptionUnknown{"変数\"%s\"は存在しない. in %s %d",
                                              "encoder_model_impl", 320};
// An option naming one of the variables that identify a model's files.
inline constexpr SpeechMessage kOptionIdentity{
    "変数\"%s\"はモデルファイルから設定できない. in %s %d", "encoder_model_impl", 322};
inline constexpr SpeechMessage kOptionBadBool{"変数\"%s\"の設定値\"%s\"が不正. in %s %d",
                                              "encoder_model_impl", 345};
inline constexpr SpeechMessage kOptionTypeUnsupported{"変数型\"%s\"は未実装. in %s %d",
                                                      "encoder_model_impl", 347};
inline constexpr SpeechMessage kUnknownEncoderComponent{
    "モデルに不明な構成要素が格納されている. in %s %d", "encoder_model_impl", 365};
inline constexpr SpeechMessage kEncoderOutOfMemory{"メモリ不足 in %s %d", "encoder_model_impl",
                                                   376};
inline constexpr SpeechMessage kUnsupportedLayerBinary{
    "現バージョンでは対応していないレイヤを含むモデルはロードできない(%s). in %s %d",
    "encoder_model_impl", 378};
inline constexpr SpeechMessage kVimoraLoadFailed{
    "vimoraモデル読み込み中にエラーが発生した(%s). in %s %d", "encoder_model_impl", 380};
// The NN parameter set did not take exactly the bytes its component stores.
inline constexpr SpeechMessage kEncoderLengthMismatch{
    "NNパラメータの大きさ(%s)が格納された長さ(%s)と一致しない. in %s %d", "encoder_model_impl",
    382};
inline constexpr SpeechMessage kFlowFormatUnsupported{"Flowのファイル形式が未対応.(%s)", {}, 0};
inline constexpr SpeechMessage kFlowReadFailed{"Flowの読み込み中にエラーが発生した.(%s)", {}, 0};
inline constexpr SpeechMessage kStreamReadError{"error reading stream", {}, 0};

// Processing nodes (node).
// An empty list of feature streams.
inline constexpr SpeechMessage kNoFeatureStreams{"特徴系列が一つもない. in %s %d", "node", 250};
inline constexpr SpeechMessage kStreamColumnsDiffer{
    " 各特徴系列の出力データ形式が一致しない. in %s %d", "node", 254};
inline constexpr SpeechMessage kUnsupportedLayerXml{
    "現バージョンでは対応していないレイヤを含むモデルはロードできない(%s). in %s %d", "node",
    321};
inline constexpr SpeechMessage kNNReadFailed{"NNの読み込み中にエラーが発生した.(%s)", {}, 0};

// Speech enhancement (se_model).
inline constexpr SpeechMessage kSwitchingChannels{
    "音声強調モデルの出力チャネル数が不正. in %s %d", "se_model", 164};
inline constexpr SpeechMessage kOutputChannels{"音声強調モデルの出力チャネル数が不正. in %s %d",
                                               "se_model", 176};
// Output blocks of one call that do not share their row count.
inline constexpr SpeechMessage kOutputRowsDiffer{
    "音声強調モデルの出力ブロックの行数が一致しない. in %s %d", "se_model", 186};
// A waveform output whose value count is no multiple of the input's rows.
inline constexpr SpeechMessage kOutputNotReshapable{
    "音声強調モデルの出力サンプル数(%s)が入力の行数(%s)で割り切れない. in %s %d", "se_model",
    190};
inline constexpr SpeechMessage kVadNotLoaded{"設定するVADモデルが読み込まれていない. in %s %d",
                                             "se_model", 207};
// A voice-activity model that already holds this enhancement model.
inline constexpr SpeechMessage kVadHoldsThisModel{
    "このSEモデルを保持しているVADモデルは設定できない. in %s %d", "se_model", 212};
inline constexpr SpeechMessage kSeNullState{"状態の格納先が指定されていない. in %s %d", "se_model",
                                            248};
inline constexpr SpeechMessage kEnhanceNotStarted{
    "音声強調開始処理が実行されていない. in %s %d", "se_model", 252};
inline constexpr SpeechMessage kOfflineNoData{"音声強調に必要なデータが取得できない. in %s %d",
                                              "se_model", 263};
inline constexpr SpeechMessage kStreamingNoData{"音声強調に必要なデータが取得できない. in %s %d",
                                                "se_model", 345};

// Speaker encoder (spkenc_model).
inline constexpr SpeechMessage kSpkNullSource{"入力クラスのインスタンスが不正. in %s %d",
                                              "spkenc_model", 50};
inline constexpr SpeechMessage kSpkNoFeatures{"特徴量が取得できない. in %s %d", "spkenc_model", 60};
inline constexpr SpeechMessage kSpkNoPreprocessed{
    "前処理に必要な特徴量が取得できない. in %s %d", "spkenc_model", 74};
// An encoder output without columns: no mean exists.
inline constexpr SpeechMessage kSpkEmptyOutput{"話者エンコーダの出力が空. in %s %d",
                                               "spkenc_model", 88};

// Voice activity (vad_model).
inline constexpr SpeechMessage kSeNotLoaded{"設定するSEモデルが読み込まれていない. in %s %d",
                                            "vad_model", 126};
inline constexpr SpeechMessage kSeConditionsDiffer{
    "分析条件が適合しないモデルを設定することはできない. in %s %d", "vad_model", 132};
inline constexpr SpeechMessage kSeOverlap{
    "overlapが1以上のSEモデルをセットすることはできない. in %s %d", "vad_model", 135};
// An enhancement model that already holds this voice-activity model.
inline constexpr SpeechMessage kSeHoldsThisModel{
    "このVADモデルを保持しているSEモデルは設定できない. in %s %d", "vad_model", 138};
inline constexpr SpeechMessage kDetectNotStarted{
    "音声区間検出開始処理が実行されていない. in %s %d", "vad_model", 192};
inline constexpr SpeechMessage kVadNullState{"状態の格納先が指定されていない. in %s %d", "vad_model",
                                             196};
// A network without output classes.
inline constexpr SpeechMessage kVadNoClasses{"VADモデルの出力クラス数が不正. in %s %d",
                                             "vad_model", 160};
inline constexpr SpeechMessage kVadNoFeatures{"VADに必要な特徴量が取得できない. in %s %d",
                                              "vad_model", 223};

// Standard-library texts that end up inside nested messages, worded as the model files' users
// see them.
inline constexpr SpeechMessage kInvalidStoi{"invalid stoi argument", {}, 0};
inline constexpr SpeechMessage kStoiOutOfRange{"stoi argument out of range", {}, 0};
inline constexpr SpeechMessage kInvalidStof{"invalid stof argument", {}, 0};
inline constexpr SpeechMessage kStofOutOfRange{"stof argument out of range", {}, 0};
inline constexpr SpeechMessage kInvalidSubscript{"invalid vector subscript", {}, 0};

}  // namespace speech_messages

// The text of `message`: its conversions take `details` in order, then the tag and the line.
// A missing argument gives an empty text; "%%" gives "%".
std::string speechMessageText(const SpeechMessage& message,
                              std::initializer_list<std::string_view> details = {});

// Raises the speech layer's error: a std::runtime_error carrying speechMessageText(...).
[[noreturn]] void raiseSpeechError(const SpeechMessage& message,
                                   std::initializer_list<std::string_view> details = {});
