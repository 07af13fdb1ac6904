// The layer kit's own pieces: the optional data block, the 32-bit number readers, labels and
// the softmax.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "framescore/nnlayer/layer_kit.h"
#include "test_util.h"

using namespace vimora_test;
using vimora::impl_host::OptionalData;
namespace kit = vimora::impl_host::kit;

namespace {

// Appends the raw bytes of v in the host's byte order, so a hand-made block fits the reader only
// as long as the reader takes its integers in that same order.
void put_int(std::string& bytes, std::int32_t v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// A text is its byte count as a 32-bit integer followed by the bytes, with no terminator: "k"
// takes 4 + 1 = 5 bytes.
void put_text(std::string& bytes, const std::string& text) {
    put_int(bytes, static_cast<std::int32_t>(text.size()));
    bytes += text;
}

// One entry for each value type. The keys "al" and "alpha" are there because one is a prefix of
// the other. The types are spelled out since a bare string literal is a pointer, which converts to
// bool.
OptionalData four_tags() {
    OptionalData data;
    data.entries = {{"zeta", std::int32_t{-7}}, {"alpha", 1.5f}, {"al", true},
                    {"beta", std::string("text value")}};
    return data;
}

TEST(OptionalDataBlock, RoundTripsFourTagsInKeyOrder) {
    std::ostringstream out;
    four_tags().write(out);
    // find gives the first hit, and "al" also occurs inside "alpha". Were "alpha" written first,
    // both searches would return the same offset and the strict comparison would fail.
    const std::string bytes = out.str();
    // Keys in byte order, the shorter prefix first.
    EXPECT_LT(bytes.find("al"), bytes.find("alpha"));
    EXPECT_LT(bytes.find("alpha"), bytes.find("beta"));
    EXPECT_LT(bytes.find("beta"), bytes.find("zeta"));
    // The trailing word shows where the reader stops: one byte too many taken would leave "fter",
    // one too few would put a stray byte in front.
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
    // Two entries with the same key "k", each with tag 0 for a 32-bit integer, holding 1 and then
    // 2. The later one must be parsed but not stored.
    put_int(bytes, 2);
    for (std::int32_t v : {1, 2}) {
        put_text(bytes, "k");
        put_int(bytes, 0);
        put_int(bytes, v);
    }
    OptionalData data;
    // Present before the read. The final size of 2 is "old" plus "k", so read adds to the map and
    // does not clear it.
    data.entries["old"] = 9.0f;
    std::istringstream in(bytes);
    data.read(in);
    EXPECT_EQ(data.entries.at("k"), OptionalData::Value(std::int32_t{1}));
    EXPECT_EQ(data.entries.size(), 2u);
}

TEST(OptionalDataBlock, CountZeroReadsFourBytes) {
    // Four zero bytes are a count of 0. The extra "x" gives a reader that goes too far something
    // to consume, which would move the position past 4.
    std::istringstream in(std::string(4, '\0') + "x");
    OptionalData data;
    data.read(in);
    EXPECT_TRUE(data.entries.empty());
    EXPECT_EQ(in.tellg(), 4);
}

TEST(OptionalDataBlock, RefusesBadBlocksWithTheWrappedText) {
    std::string bad_tag;
    // The block ends right after the tag. The message about an unknown type, naming the key,
    // therefore has to come before any attempt to read a value.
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
        // This is the length of the first key. As an unsigned size -1 would become enormous, and
        // 0x7fffffff claims about 2 GiB where three bytes follow.
        put_int(bytes, length);
        bytes += "abc";
        std::istringstream in(bytes);
        // rfind from position 0 can match only at the start of the message, so it gives 0 when the
        // prefix is there and npos when it is not.
        EXPECT_NE(error_of([&] { OptionalData().read(in); }).rfind("拡張データの読み込みに失敗(", 0),
                  std::string::npos);
    }

    // Every prefix of a four-tag block.
    std::ostringstream out;
    four_tags().write(out);
    const std::string whole = out.str();
    // n stops one short of the full size, so the cuts fall inside the count, the keys, the tags
    // and the values. Even n = 0 is an error: an empty stream is not an empty block.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        std::istringstream in(whole.substr(0, n));
        OptionalData data;
        const std::string message = error_of([&] { data.read(in); });
        EXPECT_EQ(message.rfind("拡張データの読み込みに失敗(", 0), 0u) << n << ": " << message;
    }
}

// ---- Number readers ----------------------------------------------------------------------------

TEST(KitReaders, ReadLikeThirtyTwoBitLongs) {
    // Out-of-range texts clamp to the nearest limit and set ERANGE. Parsing stops at the first
    // character that is no decimal digit, so "12a" gives 12 and "0x1f" gives 0. The lowest value
    // is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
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
        // The test never clears errno, and the in-range cases come after two that set ERANGE. They
        // pass only if the reader resets errno itself.
        EXPECT_EQ(errno == ERANGE, c.range);
    }
    char* end = nullptr;
    // 4294967296 is 2^32, one above the largest value, so it clamps. The "-1" below gives the same
    // number by another way: it is negated modulo 2^32, as strtoul does.
    EXPECT_EQ(kit::strtoul32("4294967296", &end, 10), 4294967295u);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(kit::strtoul32("-1", &end, 10), 4294967295u);
    // With no digits the value is 0, just as for the text "0". Only the end pointer, still at the
    // start of the text, tells the two apart.
    EXPECT_EQ(kit::strtoul32("abc", &end, 10), 0u);
    EXPECT_STREQ(end, "abc");

    std::size_t used = 0;
    EXPECT_EQ(kit::stoi32("12a", &used), 12);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(kit::stoul32("12a"), 12u);
    // Returns the exception's text, because EXPECT_THROW checks only the type. An action that
    // returns normally gives "no error".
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
    // The space after the sign ends the number before any digit, so this is an invalid argument,
    // while "-1" without the space is accepted by strtoul32 above.
    EXPECT_EQ(message([] { kit::stoul32("- 1"); }), "invalid stoul argument");
    EXPECT_EQ(message([] { kit::stoul32("4294967296"); }), "stoul argument out of range");
}

// ---- Labels and fields -------------------------------------------------------------------------

TEST(KitRecords, LabelsAndFieldsRefuseShortReads) {
    const kit::Where where("src", "vimora::test");
    // One byte short, right length with a wrong last byte, and empty: all three give the same
    // message. It shows the long name, not the four bytes compared.
    for (const char* bytes : {"LST", "LSTX", ""}) {
        std::istringstream in(bytes);
        EXPECT_EQ(error_of([&] { kit::read_label(in, "LSTM", "LSTM Layer", where); }),
                  "invalid format (expected \"LSTM Layer\")");
    }
    std::istringstream fine("LSTMrest");
    EXPECT_NO_THROW(kit::read_label(fine, "LSTM", "LSTM Layer", where));
    // Three bytes where the field needs four. The message carries the field's name, so a caller
    // should pass one that helps to find the spot.
    std::istringstream three(std::string(3, '\1'));
    EXPECT_EQ(error_of([&] { kit::read_field<std::int32_t>(three, "count", where); }),
              "Failed to read count");
}

TEST(KitRecords, LabelTestsLeaveTheJudgementToTheCaller) {
    for (const auto& [bytes, matches] : {std::pair{"PReLUrest", true}, std::pair{"PReLX", false},
                                         std::pair{"PRe", false}}) {
        std::istringstream in(bytes);
        // A mismatch or a short stream comes back as false and not as an exception. The position
        // is pinned down only for a match, where exactly the five label bytes are consumed.
        EXPECT_EQ(kit::label_matches(in, "PReLU"), matches) << bytes;
        if (matches) {
            EXPECT_EQ(in.tellg(), 5);
        }
    }
    const kit::Where where("src", "vimora::test");
    const auto one = std::make_shared<vimora::impl_host::Minibatch>();
    // The same minibatch twice is accepted. What is refused is an empty list, or a null entry even
    // when it stands beside a good one.
    EXPECT_EQ(error_of([&] { kit::require_inputs({one, one}, "Merge", where); }), "no error");
    for (const vimora::impl_host::MinibatchList& inputs :
         {vimora::impl_host::MinibatchList{}, vimora::impl_host::MinibatchList{one, nullptr}})
        EXPECT_EQ(error_of([&] { kit::require_inputs(inputs, "Merge", where); }),
                  "No data is being provided to layer Merge");
}

TEST(KitRecords, TextsAreCutAtTheFirstNulAndBoundedBeforeAllocation) {
    const kit::Where where("src", "vimora::test");
    // An 8-byte length in host order, then the bytes. The length is given apart from the bytes so
    // that a case can claim more than it holds.
    const auto stored = [](std::uint64_t length, const std::string& bytes) {
        std::string out(reinterpret_cast<const char*>(&length), sizeof length);
        return out + bytes;
    };
    std::ostringstream written;
    kit::write_text(written, "add");
    EXPECT_EQ(written.str(), stored(3, "add"));

    // The text one past the limit has all its bytes present, so only the limit can refuse it. 2^63
    // turns negative in a signed 64-bit type, and the largest value wraps to 0 when 1 is added.
    // The string with a NUL needs its explicit length 5, or it would be cut while building the
    // case.
    struct Case {
        std::string bytes;
        const char* text;  // null: refused
    } cases[] = {
        {stored(3, "addX"), "add"},
        {stored(0, ""), ""},
        {stored(5, std::string("ab\0cd", 5)), "ab"},
        {stored(4, "abc"), nullptr},                       // ends inside the text
        {stored(3, "").substr(0, 5), nullptr},             // ends inside the length
        {stored(kit::text_limit + 1, std::string(kit::text_limit + 1, 'x')), nullptr},
        {stored(std::uint64_t{1} << 63, "abc"), nullptr},
        {stored(std::numeric_limits<std::uint64_t>::max(), "abc"), nullptr},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.bytes);
        std::string text;
        const std::string error = error_of([&] { text = kit::read_text(in, "Merge Layer", where); });
        if (c.text == nullptr) {
            EXPECT_EQ(error, "invalid format (expected \"Merge Layer\")") << c.bytes.size();
        } else {
            EXPECT_EQ(error, "no error");
            EXPECT_EQ(text, c.text);
        }
    }
    // The longest text is read whole; past it the stream position is the text's end.
    std::istringstream longest(stored(kit::text_limit, std::string(kit::text_limit, 'y')) + "z");
    EXPECT_EQ(kit::read_text(longest, "Print Layer", where).size(), kit::text_limit);
    EXPECT_EQ(longest.get(), 'z');

    std::istringstream three(std::string(3, '\1'));
    // A short read here names the layer, as a wrong label does, whereas read_field above names the
    // field.
    EXPECT_EQ(error_of([&] { kit::read_labelled_field<std::int32_t>(three, "Slice Layer", where); }),
              "invalid format (expected \"Slice Layer\")");
}

TEST(KitXml, ScalarChildrenTakeDefaultsAndRoundTripExactly) {
    vimora::XmlDocument document;
    vimora::XmlNode* layer = document.allocate_node(rapidxml::node_element, "layer");
    document.append_node(layer);
    const float values[] = {0.1f,
                            -1.0f / 3.0f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            -0.0f};
    const char* texts[] = {"0.100000001", "-0.333333343", "1.40129846e-45", "3.40282347e+38",
                           "inf",         "-inf",         "nan",            "-nan",
                           "-0"};
    // values and texts are parallel arrays: entry k of one is the expected text of entry k of the
    // other, so they must be changed together.
    for (std::size_t k = 0; k < std::size(values); ++k) {
        SCOPED_TRACE(texts[k]);
        EXPECT_EQ(kit::float_text(values[k]), texts[k]);
        vimora::XmlNode* child = kit::append_scalar_child(layer, document, "v", values[k]);
        EXPECT_EQ(vimora::fetch_text(child), texts[k]);
        // The default 7 is none of the tested values, so a child that was not found would show up
        // as a wrong result.
        const float back = kit::read_scalar_child(layer, "v", 7.0f);
        std::uint32_t want = 0, got = 0;
        // The bits are compared because -0.0f == 0.0f is true and would hide a lost sign. NaNs are
        // compared by kind and sign only, since their text carries no payload.
        std::memcpy(&want, &values[k], 4);
        std::memcpy(&got, &back, 4);
        if (std::isnan(values[k])) {
            EXPECT_TRUE(std::isnan(back));
            EXPECT_EQ(std::signbit(back), std::signbit(values[k]));
        } else {
            EXPECT_EQ(got, want);
        }
        // The reader takes the first child called "v". Without this, every later round would read
        // 0.1 again.
        layer->remove_all_nodes();
    }

    // Missing children give the defaults; integers in decimal; the casts' own rules hold.
    EXPECT_EQ(kit::read_scalar_child(layer, "slope", 1.0f), 1.0f);
    EXPECT_EQ(kit::read_scalar_child<std::uint64_t>(layer, "step", 1), 1u);
    kit::append_scalar_child<std::int32_t>(layer, document, "start", -3);
    // This is 2^64 - 1, the largest 64-bit value, which a detour through a signed type or a double
    // would spoil.
    kit::append_scalar_child<std::uint64_t>(layer, document, "axis", 18446744073709551615u);
    EXPECT_EQ(vimora::fetch_text(layer->first_node("start")), "-3");
    EXPECT_EQ(vimora::fetch_text(layer->first_node("axis")), "18446744073709551615");
    EXPECT_EQ(kit::read_scalar_child<std::int32_t>(layer, "start", 0), -3);
    // Only the first child of the exact name counts.
    kit::append_scalar_child<std::int32_t>(layer, document, "start", 9);
    EXPECT_EQ(kit::read_scalar_child<std::int32_t>(layer, "start", 0), -3);
    EXPECT_EQ(kit::read_scalar_child<std::int32_t>(layer, "START", 5), 5);

    struct Bad {
        const char* text;
        int type;  // 0 float, 1 int32, 2 uint64
    } bad[] = {{"", 0}, {"abc", 0}, {"1.5x", 0}, {" 1", 0}, {"2147483648", 1},
               {"1.5", 1}, {"", 2}, {"1e3", 2}, {"18446744073709551616", 2}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        layer->remove_all_nodes();
        // The text is attached by hand because append_scalar_child writes only well-formed
        // numbers. The empty texts show that a child that is present but empty throws and does not
        // fall back to the default.
        vimora::XmlNode* child = kit::append_child(layer, document, "v");
        // rapidxml stores the pointer without copying the text, which works here because string
        // literals outlive the document.
        child->append_node(document.allocate_node(rapidxml::node_data, nullptr, b.text));
        const auto read = [&] {
            switch (b.type) {
                case 0: kit::read_scalar_child(layer, "v", 0.0f); break;
                case 1: kit::read_scalar_child<std::int32_t>(layer, "v", 0); break;
                default: kit::read_scalar_child<std::uint64_t>(layer, "v", 0); break;
            }
        };
        EXPECT_THROW(read(), boost::bad_lexical_cast);
    }
    layer->remove_all_nodes();
    vimora::XmlNode* minus = kit::append_child(layer, document, "start");
    minus->append_node(document.allocate_node(rapidxml::node_data, nullptr, "-1"));
    // A minus sign is no error for the unsigned cast: -1 wraps to 2^64 - 1, and a caller who minds
    // has to check for it.
    EXPECT_EQ(kit::read_scalar_child<std::uint64_t>(layer, "start", 0), 18446744073709551615u);
}

TEST(KitSoftmax, ShiftsByTheMaximum) {
    Eigen::VectorXf v(3);
    v << 1000.0f, 1001.0f, 1002.0f;  // exp would overflow unshifted
    kit::softmax(v);
    // With the maximum 1002 subtracted, the exponents are -2, -1 and 0. The sum is about 1.503,
    // giving about 0.665 for the last entry and 0.090 for the first.
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0), sum = 1 + e1 + e2;
    EXPECT_NEAR(v[2], 1 / sum, 1e-6);
    EXPECT_NEAR(v[0], e2 / sum, 1e-6);

    Eigen::MatrixXf m = Eigen::MatrixXf::Zero(4, 2);
    m(3, 1) = 5.0f;
    // Only rows 1 and 2 of each column are normalised, and two equal zeros give 0.5 each. The 5 in
    // row 3 would upset both its own value and the 0.5 above it if the range reached one row too
    // far.
    kit::softmax_segments(m, 1, 2);
    EXPECT_EQ(m(0, 0), 0.0f);
    EXPECT_EQ(m(3, 1), 5.0f);
    EXPECT_FLOAT_EQ(m(1, 0), 0.5f);
    EXPECT_FLOAT_EQ(m(2, 1), 0.5f);
}

}  // namespace
