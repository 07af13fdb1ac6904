// The layer kit's own pieces: the optional data block, the 32-bit number readers, labels and
// the softmax.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "framescore/nnlayer/layer_kit.h"
#include "test_util.h"

using namespace vimora_test;
using vimora::impl_host::OptionalData;
namespace kit = vimora::impl_host::kit;

namespace {

void put_int(std::string& bytes, std::int32_t v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& bytes, const std::string& text) {
    put_int(bytes, static_cast<std::int32_t>(text.size()));
    bytes += text;
}

OptionalData four_tags() {
    OptionalData data;
    data.entries = {{"zeta", std::int32_t{-7}}, {"alpha", 1.5f}, {"al", true},
                    {"beta", std::string("text value")}};
    return data;
}

TEST(OptionalDataBlock, RoundTripsFourTagsInKeyOrder) {
    std::ostringstream out;
    four_tags().write(out);
    const std::string bytes = out.str();
    // Keys in byte order, the shorter prefix first.
    EXPECT_LT(bytes.find("al"), bytes.find("alpha"));
    EXPECT_LT(bytes.find("alpha"), bytes.find("beta"));
    EXPECT_LT(bytes.find("beta"), bytes.find("zeta"));
    std::istringstream in(bytes + "after");
    OptionalData back;
    back.read(in);
    EXPECT_EQ(back.entries, four_tags().entries);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "after");
}

TEST(OptionalDataBlock, KeepsTheFirstValueOfARepeatedKey) {
    std::string bytes;
    put_int(bytes, 2);
    for (std::int32_t v : {1, 2}) {
        put_text(bytes, "k");
        put_int(bytes, 0);
        put_int(bytes, v);
    }
    OptionalData data;
    data.entries["old"] = 9.0f;
    std::istringstream in(bytes);
    data.read(in);
    EXPECT_EQ(data.entries.at("k"), OptionalData::Value(std::int32_t{1}));
    EXPECT_EQ(data.entries.size(), 2u);
}

TEST(OptionalDataBlock, CountZeroReadsFourBytes) {
    std::istringstream in(std::string(4, '\0') + "x");
    OptionalData data;
    data.read(in);
    EXPECT_TRUE(data.entries.empty());
    EXPECT_EQ(in.tellg(), 4);
}

TEST(OptionalDataBlock, RefusesBadBlocksWithTheWrappedText) {
    std::string bad_tag;
    put_int(bad_tag, 1);
    put_text(bad_tag, "mode");
    put_int(bad_tag, 4);
    EXPECT_EQ(error_of([&] {
                  std::istringstream in(bad_tag);
                  OptionalData().read(in);
              }),
              "拡張データの読み込みに失敗(拡張データ領域に格納されている\"mode\"の型が不明)");

    // A negative length and a length beyond the stream are refused without allocating it.
    for (const std::int32_t length : {-1, 0x7fffffff}) {
        std::string bytes;
        put_int(bytes, 1);
        put_int(bytes, length);
        bytes += "abc";
        std::istringstream in(bytes);
        EXPECT_NE(error_of([&] { OptionalData().read(in); }).rfind("拡張データの読み込みに失敗(", 0),
                  std::string::npos);
    }

    // Every prefix of a four-tag block.
    std::ostringstream out;
    four_tags().write(out);
    const std::string whole = out.str();
    for (std::size_t n = 0; n < whole.size(); ++n) {
        std::istringstream in(whole.substr(0, n));
        OptionalData data;
        const std::string message = error_of([&] { data.read(in); });
        EXPECT_EQ(message.rfind("拡張データの読み込みに失敗(", 0), 0u) << n << ": " << message;
    }
}

// ---- Number readers ----------------------------------------------------------------------------

TEST(KitReaders, ReadLikeThirtyTwoBitLongs) {
    struct Case {
        const char* text;
        std::int32_t value;
        bool range;
    } signed_cases[] = {{"2147483648", 2147483647, true}, {"-2147483649", -2147483647 - 1, true},
                        {"12a", 12, false}, {" -42", -42, false}, {"0x1f", 0, false}};
    for (const Case& c : signed_cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        EXPECT_EQ(kit::strtol32(c.text, &end, 10), c.value);
        EXPECT_EQ(errno == ERANGE, c.range);
    }
    char* end = nullptr;
    EXPECT_EQ(kit::strtoul32("4294967296", &end, 10), 4294967295u);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(kit::strtoul32("-1", &end, 10), 4294967295u);
    EXPECT_EQ(kit::strtoul32("abc", &end, 10), 0u);
    EXPECT_STREQ(end, "abc");

    std::size_t used = 0;
    EXPECT_EQ(kit::stoi32("12a", &used), 12);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(kit::stoul32("12a"), 12u);
    const auto message = [](auto&& action) {
        try {
            action();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_THROW(kit::stoi32("abc"), std::invalid_argument);
    EXPECT_EQ(message([] { kit::stoi32("abc"); }), "invalid stoi argument");
    EXPECT_EQ(message([] { kit::stoi32("2147483648"); }), "stoi argument out of range");
    EXPECT_EQ(message([] { kit::stoul32("abc"); }), "invalid stoul argument");
    EXPECT_EQ(message([] { kit::stoul32("- 1"); }), "invalid stoul argument");
    EXPECT_EQ(message([] { kit::stoul32("4294967296"); }), "stoul argument out of range");
}

// ---- Labels and fields -------------------------------------------------------------------------

TEST(KitRecords, LabelsAndFieldsRefuseShortReads) {
    const kit::Where where("src", "vimora::test");
    for (const char* bytes : {"LST", "LSTX", ""}) {
        std::istringstream in(bytes);
        EXPECT_EQ(error_of([&] { kit::read_label(in, "LSTM", "LSTM Layer", where); }),
                  "invalid format (expected \"LSTM Layer\")");
    }
    std::istringstream fine("LSTMrest");
    EXPECT_NO_THROW(kit::read_label(fine, "LSTM", "LSTM Layer", where));
    std::istringstream three(std::string(3, '\1'));
    EXPECT_EQ(error_of([&] { kit::read_field<std::int32_t>(three, "count", where); }),
              "Failed to read count");
}

TEST(KitSoftmax, ShiftsByTheMaximum) {
    Eigen::VectorXf v(3);
    v << 1000.0f, 1001.0f, 1002.0f;  // exp would overflow unshifted
    kit::softmax(v);
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0), sum = 1 + e1 + e2;
    EXPECT_NEAR(v[2], 1 / sum, 1e-6);
    EXPECT_NEAR(v[0], e2 / sum, 1e-6);

    Eigen::MatrixXf m = Eigen::MatrixXf::Zero(4, 2);
    m(3, 1) = 5.0f;
    kit::softmax_segments(m, 1, 2);
    EXPECT_EQ(m(0, 0), 0.0f);
    EXPECT_EQ(m(3, 1), 5.0f);
    EXPECT_FLOAT_EQ(m(1, 0), 0.5f);
    EXPECT_FLOAT_EQ(m(2, 1), 0.5f);
}

}  // namespace
