/*
 * Checks the front-end option manager against a hand-written table, then the records, snapshots
 * and sample counts that build on it. The first test walks the table in step with the manager's
 * own list, so row order matters. Helpers turn a row's type text into the matching typed get or
 * set, and refusals are compared by their full text. Later tests change options through a manager
 * and compare records and snapshots taken before and after. The frame geometry test works on plain
 * numbers and needs no manager.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "e2easr_model/fe_manager.h"
#include "error_text.h"

namespace fe_manager_test {

namespace {

// No limit is expected: a bool row is set to both values, and a numeric row must take a large
// negative number.
struct Any {};
// The bound itself is accepted; the next value below it is refused.
struct AtLeast {
    double bound;
};
// Both ends belong to the accepted range.
struct Between {
    double low, high;
};
// Every listed string must be accepted, and strings outside the list are refused, including one
// that differs only in case.
struct OneOf {
    std::vector<std::string> values;
};

// The default is kept as text so that one table can hold all four types; expectDefault converts it
// according to the type column. The variant decides which set of checks a row goes through.
struct Row {
    const char* name;
    const char* type;
    const char* value;  // the default
    std::variant<Any, AtLeast, Between, OneOf> accepts;
};

// Built once on the first call and shared by reference afterwards. Rows must follow the order of
// the manager's list, so an option added there needs its row at the same position here.
const std::vector<Row>& optionTable() {
    static const std::vector<Row> rows = {
        {"sample-frequency", "float", "16000", AtLeast{0}},
        {"frame-length", "float", "25", AtLeast{0}},
        {"frame-shift", "float", "10", AtLeast{0}},
        {"dither", "float", "1.0", AtLeast{0}},
        {"preemphasis-coefficient", "float", "0.97", Between{0, 1}},
        {"remove-dc-offset", "bool", "true", Any{}},
        {"window-type", "std::string", "povey", OneOf{{"hamming", "hanning", "povey", "rectangle", "sine", "blackman"}}},
        {"round-to-power-of-two", "bool", "true", Any{}},
        {"blackman-coeff", "float", "0.42", Between{0, 1}},
        {"snip-edges", "bool", "true", Any{}},
        {"allow-downsample", "bool", "false", Any{}},
        {"allow-upsample", "bool", "false", Any{}},
        {"max-feature-vectors", "int", "-1", Any{}},
        {"num-mel-bins", "int", "23", AtLeast{1}},
        {"low-freq", "float", "20", AtLeast{0}},
        {"high-freq", "float", "0", Any{}},
        {"vtln-low", "float", "100", AtLeast{0}},
        {"vtln-high", "float", "-500", Any{}},
        {"debug-mel", "bool", "false", Any{}},
        {"htk-mode", "bool", "false", Any{}},
        {"use-energy", "bool", "false", Any{}},
        {"energy-floor", "float", "0", AtLeast{0}},
        {"raw-energy", "bool", "true", Any{}},
        {"htk-compat", "bool", "false", Any{}},
        {"use-log-fbank", "bool", "true", Any{}},
        {"use-power", "bool", "true", Any{}},
        {"min-f0", "float", "50", AtLeast{0}},
        {"max-f0", "float", "400", AtLeast{0}},
        {"soft-min-f0", "float", "10", AtLeast{0}},
        {"penalty-factor", "float", "0.1", AtLeast{0}},
        {"lowpass-cutoff", "float", "1000", AtLeast{0}},
        {"resample-frequency", "float", "4000", AtLeast{0}},
        {"delta-pitch", "float", "0.005", AtLeast{0}},
        {"nccf-ballast", "float", "7000", AtLeast{0}},
        {"lowpass-filter-width", "int", "1", AtLeast{0}},
        {"upsample-filter-width", "int", "5", AtLeast{0}},
        {"max-frames-latency", "int", "0", AtLeast{0}},
        {"frames-per-chunk", "int", "0", AtLeast{0}},
        {"simulate-first-pass-online", "bool", "false", Any{}},
        {"recompute-frame", "int", "500", AtLeast{0}},
        {"nccf-ballast-online", "bool", "false", Any{}},
        {"subtract-mean", "bool", "false", Any{}},
        {"vtln-warp", "float", "1.0", AtLeast{0}},
        {"min-duration", "float", "0", AtLeast{0}},
        {"feature-extractor-type", "std::string", "default", OneOf{{"none", "default", "lmfb"}}},
    };
    return rows;
}

std::string refusal(const std::string& name) {
    return "変数\"" + name + "\"の設定値が有効範囲外. in variable 93";
}

// The typed get must match the option's type, hence the branches. Exact comparison of floats works
// because the table text is converted to float as well. Type texts other than the first three are
// read as strings.
void expectDefault(const FEManager& manager, const Row& row) {
    const std::string type = row.type;
    if (type == "float")
        EXPECT_EQ(manager.get<float>(row.name), std::stof(row.value)) << row.name;
    else if (type == "int")
        EXPECT_EQ(manager.get<int>(row.name), std::stoi(row.value)) << row.name;
    else if (type == "bool")
        EXPECT_EQ(manager.get<bool>(row.name), std::string(row.value) == "true") << row.name;
    else
        EXPECT_EQ(manager.get<std::string>(row.name), row.value) << row.name;
}

// Sets `value` converted to the row's type; the text of the refusal, or empty.
std::string trySet(FEManager& manager, const Row& row, double value) {
    // Callers pass numeric rows only, because everything that is not a float is set as an int
    // here.
    const std::string type = row.type;
    try {
        if (type == "float")
            manager.set<float>(row.name, static_cast<float>(value));
        else
            manager.set<int>(row.name, static_cast<int>(value));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(FrontEndOptions, NamesOrderTypesDefaultsAndValidators) {
    const FEManager reference;
    const auto list = reference.list();
    // Ends the test on a mismatch, because the loop uses positions in the list to index the table.
    ASSERT_EQ(list.size(), optionTable().size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Row& row = optionTable()[i];
        EXPECT_EQ(list[i].name, row.name) << i;
        EXPECT_EQ(list[i].typeName, row.type) << row.name;
        EXPECT_FALSE(list[i].readOnly) << row.name;
        expectDefault(reference, row);

        // A new manager for each row keeps values set for one option from influencing the checks
        // of the next.
        FEManager manager;
        const std::string type = row.type;
        if (const auto* atLeast = std::get_if<AtLeast>(&row.accepts)) {
            EXPECT_EQ(trySet(manager, row, atLeast->bound), "") << row.name;
            // An int bound of 1 is probed with 0. A float bound of 0 is probed with the negative
            // float closest to zero, so even the slightest step below is caught. Stepping towards
            // -1 goes downwards only for bounds above -1, which holds for the table.
            const double below = type == "int" ? atLeast->bound - 1
                                               : std::nextafter(static_cast<float>(atLeast->bound),
                                                                -1.0f);
            EXPECT_EQ(trySet(manager, row, below), refusal(row.name));
        } else if (const auto* between = std::get_if<Between>(&row.accepts)) {
            EXPECT_EQ(trySet(manager, row, between->low), "") << row.name;
            EXPECT_EQ(trySet(manager, row, between->high), "") << row.name;
            // For the range 0 to 1 this tries -0.001, and the next line tries 1.001.
            EXPECT_EQ(trySet(manager, row, between->low - 0.001), refusal(row.name));
            EXPECT_EQ(trySet(manager, row, between->high + 0.001), refusal(row.name));
            // The upper end was the last value accepted, so finding it here shows that the two
            // refused values changed nothing.
            EXPECT_EQ(manager.get<float>(row.name), static_cast<float>(between->high));
        } else if (const auto* oneOf = std::get_if<OneOf>(&row.accepts)) {
            for (const auto& value : oneOf->values) manager.set<std::string>(row.name, value);
            // Near misses: a longer form of a listed word and a listed word with a capital letter
            // show that only an exact match counts.
            for (const std::string other : {"rectangular", "Default", ""})
                EXPECT_EQ(errorText([&] { manager.set<std::string>(row.name, other); }),
                          refusal(row.name));
        } else if (type == "bool") {
            manager.set<bool>(row.name, true);
            manager.set<bool>(row.name, false);
        } else {
            // A whole number that float and int both hold exactly, far enough below zero to reveal
            // a hidden lower limit.
            EXPECT_EQ(trySet(manager, row, -123456.0), "") << row.name;
        }
    }
}

TEST(FrontEndOptions, HelpTextsAreTheSystemsOwn) {
    const FEManager manager;
    // Help texts are compared in full, so any change in wording has to be repeated here.
    EXPECT_EQ(manager.help("window-type"),
              "分析窓の種類、\"hamming\",\"hanning\",\"povey\",\"rectangle\",\"sine\",\"blackman\""
              "を指定可能");
    EXPECT_EQ(manager.help("htk-mode"), "特徴量抽出");
    EXPECT_EQ(manager.help("use-energy"), "特徴量抽出におけるHTKとの互換性を上げる");
    EXPECT_EQ(manager.help("energy-floor"),
              "FBANK計算におけるenergyの下限の絶対値、use-energy=trueの場合のみ有効かつ、"
              "dither=0.0の時のみ必要");
    EXPECT_EQ(manager.help("raw-energy"), "trueの場合、プリエンファシス、窓処理にenergy計算される");
    EXPECT_EQ(manager.help("htk-compat"), "trueの場合、energy計算を最後に行う");
    EXPECT_EQ(manager.help("feature-extractor-type"),
              "特徴量抽出方式の指定、本バージョンではdefaultのみ実装");
}

TEST(FrontEndOptions, RecordTakesEveryValueOfItsMoment) {
    FEManager manager;
    // Taken before any change; the end of the test reads it again to show that a record is a copy
    // and not a view of the manager.
    const FeatureOptions defaults = manager.getOptions();
    EXPECT_EQ(defaults.windowType, "povey");
    EXPECT_FLOAT_EQ(defaults.preemphasisCoefficient, 0.97f);

    // Distinct values for the fields that sit next to each other in the record.
    manager.set<float>("frame-length", 32.0f);
    manager.set<float>("frame-shift", 8.0f);
    manager.set<std::string>("window-type", "hanning");
    manager.set<int>("num-mel-bins", 40);
    manager.set<float>("vtln-warp", 1.25f);
    manager.set<bool>("subtract-mean", true);
    manager.set<float>("min-duration", 0.5f);
    manager.set<int>("recompute-frame", 7);
    manager.set<bool>("nccf-ballast-online", true);
    const FeatureOptions set = manager.getOptions();
    // The float values chosen, such as 1.25 and 0.5, are exact in binary, so plain equality is
    // enough. Each also differs from its default, so a field that was not filled in would show.
    EXPECT_EQ(set.frameLength, 32.0f);
    EXPECT_EQ(set.frameShift, 8.0f);
    EXPECT_EQ(set.windowType, "hanning");
    EXPECT_EQ(set.numMelBins, 40);
    EXPECT_EQ(set.vtlnWarp, 1.25f);
    EXPECT_TRUE(set.subtractMean);
    EXPECT_EQ(set.minDuration, 0.5f);
    EXPECT_EQ(set.recomputeFrame, 7);
    EXPECT_TRUE(set.nccfBallastOnline);
    // A record taken before keeps its values.
    EXPECT_EQ(defaults.windowType, "povey");
    EXPECT_EQ(defaults.frameLength, 25.0f);
}

TEST(FrontEndConditions, SnapshotsAreIndependentAndCompareEveryOption) {
    FEManager first, second;
    // Taken while both managers hold their defaults. It must keep matching the untouched second
    // manager after the first one changes.
    const FEConditions before(first);
    EXPECT_TRUE(FEConditions(first) == FEConditions(second));

    first.set<float>("penalty-factor", 0.2f);  // a pitch option nothing computes with
    EXPECT_TRUE(FEConditions(first) != FEConditions(second));
    EXPECT_TRUE(before == FEConditions(second));
    EXPECT_EQ(before.get<float>("penalty-factor"), 0.1f);

    // Equality depends on the values alone: two separate managers given the same change compare
    // equal again.
    second.set<float>("penalty-factor", 0.2f);
    EXPECT_TRUE(FEConditions(first) == FEConditions(second));
}

TEST(FrameGeometry, SamplesOfFrameLengthAndShift) {
    struct Case {
        float rate, milliseconds;
        int samples;
    };
    // The count is rate times milliseconds divided by 1000, with a fraction dropped: 44100 and 25
    // give 1102.5, expected as 1102, and 22050 and 10 give 220.5, expected as 220.
    for (const Case& c : {Case{16000, 25, 400}, Case{16000, 10, 160}, Case{44100, 25, 1102},
                          Case{22050, 10, 220}, Case{8000, 0, 0}})
        EXPECT_EQ(samplesFor(c.rate, c.milliseconds), c.samples) << c.rate << " " << c.milliseconds;
    // This would be 10,000,000,000 samples, more than a 32-bit integer holds, so the result is
    // empty.
    EXPECT_FALSE(samplesFor(1e9f, 1e4f));
    // Infinity times zero is not a number, which must also give an empty result and not reach the
    // integer conversion.
    EXPECT_FALSE(samplesFor(std::numeric_limits<float>::infinity(), 0.0f));

    FeatureOptions options;
    options.frameLength = 1e30f;
    // Where samplesFor reports an unusable count by an empty result, this function raises an error
    // that names the option.
    EXPECT_EQ(errorText([&] { frameLengthSamples(options); }),
              "Error: frame-lengthのサンプル数が32ビット整数の範囲を超える.");
    // The result is the smallest power of two not below the input: 400 becomes 512 and 512 stays.
    // Zero stays zero, and 1 << 30 is the largest power of two that a 32-bit int can hold.
    for (const auto& [n, power] : std::vector<std::pair<int, int>>{
             {0, 0}, {1, 1}, {3, 4}, {400, 512}, {512, 512}, {1 << 30, 1 << 30}})
        EXPECT_EQ(nextPowerOfTwo(n), power) << n;
}

}  // namespace

}  // namespace fe_manager_test
