/*
 * Checks how an RBM parameter set is built, written, read and refused. The binary form must bring
 * back every bit, while the XML form keeps six digits and one type name for each layer. Error
 * cases go through small helpers that load into a fresh parameter and return the outcome as text,
 * with "ok" for success, so tables of input and message can be compared directly. The loads share
 * two rules: the weight has a row for each hidden bias and a column for each visible bias, and a
 * refused load leaves its target as it was.
 */
#include <gtest/gtest.h>

#include <limits>

#include "rbm_fixture.h"

using namespace vimora;
using namespace vimora_test;
using impl_host::RBMParameter;
using impl_host::RBMSampler;

namespace {

// The type word keeps the visible type in its lowest four bits and the hidden type in the next
// four, so one flag of each group is combined with OR; this word is 0x22.
constexpr std::uint32_t bernoulli_both = RBMParameter::visible_bernoulli | RBMParameter::hidden_bernoulli;


std::string rbm_xml(const std::string& attributes, const std::string& children) {
    return "<RBM " + attributes + ">" + children + "</RBM>";
}

// The weight has two rows and three columns. The hidden bias is written as rows with a closing
// separator and the visible bias as a single row, so each use also checks that a bias is accepted
// in either direction.
const std::string two_by_three =
    "<weight>1 2 3; 4 5 6</weight><hbias>0.5 ; -1 ; </hbias><vbias>1 2 3</vbias>";

std::string xml_error(const std::string& text) {
    RBMParameter p;
    return outcome_of([&] { load_xml_text(p, text); });
}

std::string binary_error(const std::string& bytes) {
    RBMParameter p;
    return outcome_of([&] { load_binary_text(p, bytes); });
}

}  // namespace

// The constructor takes the visible size first, but the weight is stored with hidden units as
// rows: sizes (3, 2) give a 2 x 3 matrix.
TEST(RBMParameter, SizedConstructorZeroFills) {
    const RBMParameter p(3, 2, bernoulli_both);
    EXPECT_EQ(p.get_nvisible(), 3);
    EXPECT_EQ(p.get_nhidden(), 2);
    EXPECT_EQ(p.get_type_word(), bernoulli_both);
    EXPECT_EQ(p.weight, Eigen::MatrixXf::Zero(2, 3));
    EXPECT_EQ(p.vbias, Eigen::VectorXf::Zero(3));
    EXPECT_EQ(p.hbias, Eigen::VectorXf::Zero(2));
    EXPECT_EQ(RBMParameter().get_nvisible(), 0);
}

TEST(RBMParameter, BinaryFormLayoutAndBitExactRoundTrip) {
    // Bits that no reader uses are kept; so are a NaN payload and a negative zero.
    RBMParameter p = random_rbm(3, 2, 0xA5A50F22u, 1);
    // These bits are a quiet NaN with extra payload bits. They are copied with memcpy because
    // assigning a float value would not let the test choose the payload.
    std::uint32_t nan_bits = 0x7FC01234u;
    std::memcpy(&p.weight(1, 2), &nan_bits, 4);
    p.vbias[0] = -0.0f;
    const std::string bytes = binary_of(p);
    const std::string expected = Bytes("VmRBMpar")
                                     .u32(0xA5A50F22u)
                                     .record(p.weight)
                                     .record(p.hbias)
                                     .record(p.vbias)
                                     .bytes;
    // The layout is the eight magic bytes, the 32-bit type word, then the weight, the hidden bias
    // and the visible bias. The hidden bias comes first although the constructor names the visible
    // size first.
    EXPECT_EQ(bytes, expected);

    RBMParameter back;
    load_binary_text(back, bytes);
    EXPECT_EQ(back.type_word, 0xA5A50F22u);
    // Bits are compared, not values: the NaN would differ from itself under ==, and a negative
    // zero turned into a positive one would go unnoticed.
    EXPECT_TRUE(same_bits(back.weight, p.weight));
    EXPECT_TRUE(same_bits(back.hbias, p.hbias));
    EXPECT_TRUE(same_bits(back.vbias, p.vbias));
    EXPECT_EQ(binary_of(back), bytes);
}

TEST(RBMParameter, BinaryBiasRecordGivesItsFirstColumn) {
    Eigen::MatrixXf hbias(3, 2);
    // The comma form fills row by row, so the first column is 1, 2, 3 and the second 10, 20, 30.
    // Three rows match the three hidden units, so the extra column does not cause a refusal.
    hbias << 1, 10, 2, 20, 3, 30;
    const std::string bytes = Bytes("VmRBMpar")
                                  .u32(bernoulli_both)
                                  .record(Eigen::MatrixXf::Ones(3, 2))
                                  .record(hbias)
                                  .record(Eigen::VectorXf::Constant(2, 7.0f))
                                  .bytes;
    RBMParameter p;
    load_binary_text(p, bytes);
    EXPECT_EQ(p.hbias, Eigen::Vector3f(1, 2, 3));
    EXPECT_EQ(p.vbias, Eigen::Vector2f(7, 7));
}

TEST(RBMParameter, XmlFormRoundTripKeepsSixDigits) {
    // Each layer has exactly one type bit set here. That is why the type word can be compared
    // whole after going through names, while the numbers need a tolerance.
    const RBMParameter p = random_rbm(4, 3, RBMParameter::visible_softmax | RBMParameter::hidden_gaussian, 2);
    const std::string text = xml_text_of(p, "RBM");
    EXPECT_NE(text.find("<RBM magic=\"VmRBMpar\" vtype=\"softmax\" htype=\"gaussian\">"), std::string::npos) << text;
    EXPECT_LT(text.find("<weight>"), text.find("<hbias>"));
    EXPECT_LT(text.find("<hbias>"), text.find("<vbias>"));
    RBMParameter back;
    load_xml_text(back, text);
    EXPECT_EQ(back.type_word, p.type_word);
    // The sizes are asserted first, because isApprox must not be given matrices of different
    // shapes.
    ASSERT_EQ(back.weight.rows(), 3);
    ASSERT_EQ(back.weight.cols(), 4);
    EXPECT_TRUE(back.weight.isApprox(p.weight, 1e-5f));
    EXPECT_TRUE(back.hbias.isApprox(p.hbias, 1e-5f));
    EXPECT_TRUE(back.vbias.isApprox(p.vbias, 1e-5f));

    // One visible unit: a one-column weight written with " ; " between its rows.
    RBMParameter one(1, 3, bernoulli_both);
    one.weight << 0.5f, 1.5f, -2.0f;
    one.vbias << 1.0f;
    const std::string one_text = xml_text_of(one, "RBM");
    EXPECT_NE(one_text.find("<weight>0.5\t ; 1.5\t ; -2\t ; </weight>"), std::string::npos) << one_text;
    RBMParameter one_back;
    load_xml_text(one_back, one_text);
    // 0.5, 1.5 and -2 need fewer than six digits, so this round trip is exact.
    EXPECT_EQ(one_back.weight, one.weight);
}

TEST(RBMParameter, UnitTypeNamesBothWays) {
    struct Case {
        std::uint32_t word;
        const char* vtype;
        const char* htype;
    };
    // When a layer has several bits set, the lowest named one decides: 0x03 is gaussian, 0x06 is
    // bernoulli. In 0x0C the bit 0x08 names nothing and 0x04 gives softmax; in 0xD0 the bit 0x10
    // gives gaussian. Bits above the low byte, as in 0xFFFFFF16, do not matter.
    const Case cases[] = {
        {0x01 | 0x10, "gaussian", "gaussian"},   {0x02 | 0x20, "bernoulli", "bernoulli"},
        {0x04 | 0x40, "softmax", "softmax"},     {0x03 | 0x30, "gaussian", "gaussian"},
        {0x06 | 0x60, "bernoulli", "bernoulli"}, {0x0C | 0xD0, "softmax", "gaussian"},
        {0xFFFFFF16, "bernoulli", "gaussian"},
    };
    for (const Case& c : cases) {
        RBMParameter p(2, 2, c.word);
        const std::string text = xml_text_of(p, "RBM");
        EXPECT_NE(text.find(std::string("vtype=\"") + c.vtype + "\" htype=\"" + c.htype + "\""),
                  std::string::npos)
            << std::hex << c.word << text;
        RBMParameter back;
        load_xml_text(back, text);
        // The texts are compared and not the words, because reading sets a single bit for each
        // layer: 0x33 is written as two gaussian names, and these read back as 0x11.
        EXPECT_EQ(xml_text_of(back, "RBM"), text);
    }
    const struct {
        const char* vtype;
        const char* htype;
        std::uint32_t word;
    } names[] = {{"gaussian", "softmax", 0x41}, {"bernoulli", "gaussian", 0x12}, {"softmax", "bernoulli", 0x24}};
    for (const auto& n : names) {
        RBMParameter p;
        load_xml_text(p, rbm_xml(std::string("vtype=\"") + n.vtype + "\" htype=\"" + n.htype + "\"", two_by_three));
        EXPECT_EQ(p.type_word, n.word) << n.vtype << " " << n.htype;
    }
    // A word that names no type of a layer cannot be written, and the element is left alone.
    for (const std::uint32_t word : {0x00u, 0x20u, 0x02u, 0x88u}) {
        // The words cover no type at all, a missing visible type, a missing hidden type, and bits
        // set in both groups that name nothing.
        const RBMParameter p(2, 2, word);
        EXPECT_NE(outcome_of([&] { xml_text_of(p, "RBM"); }).find("names no"), std::string::npos) << word;
    }
}

TEST(RBMParameter, XmlAttributeErrors) {
    // Names are case sensitive, and an empty name is unknown rather than missing. The visible type
    // is looked up first, so an element with neither attribute reports vtype. A foreign magic or
    // an extra attribute does not stop the load.
    const struct {
        const char* attributes;
        const char* error;
    } cases[] = {
        {"vtype=\"Gaussian\" htype=\"gaussian\"", "unknown vtype (Gaussian)"},
        {"vtype=\"gaussian\" htype=\"BERNOULLI\"", "unknown htype (BERNOULLI)"},
        {"vtype=\"\" htype=\"gaussian\"", "unknown vtype ()"},
        {"htype=\"gaussian\"", "vtype attribute not found"},
        {"", "vtype attribute not found"},
        {"vtype=\"gaussian\"", "htype attribute not found"},
        {"magic=\"other\" vtype=\"gaussian\" htype=\"softmax\" extra=\"1\"", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_error(rbm_xml(c.attributes, two_by_three)), c.error) << c.attributes;
}

TEST(RBMParameter, ContentTypeChoosesTheForm) {
    const RBMParameter p = random_rbm(2, 3, bernoulli_both, 3);
    check_content_types<RBMParameter>(p, "VmRBMpar", [&](const RBMParameter& back, const std::string& type) {
        // The callback runs for text and binary forms alike, so the weight is compared with the
        // tolerance that the six digits of XML need.
        EXPECT_EQ(back.weight.rows(), 3) << type;
        EXPECT_TRUE(back.weight.isApprox(p.weight, 1e-5f)) << type;
    });
    const TempDir dir;
    RBMParameter missing;
    // The temporary directory is empty, so the file cannot exist, and the message must name the
    // path that was asked for.
    EXPECT_EQ(outcome_of([&] { missing.load_storage(dir.file("none"), "text/xml"); }),
              "resource not found: " + dir.file("none"));
}

TEST(RBMParameter, LoadsAreValidated) {
    const RBMParameter good = random_rbm(3, 2, bernoulli_both, 4);
    // Puts a valid magic and type word before the tail, so each case fails only because of the
    // matrices it appends.
    const auto binary = [&](const std::string& tail) { return Bytes("VmRBMpar").u32(bernoulli_both).bytes + tail; };
    const std::string shape_error = "weight size (2 x 3) does not accord with hbias (3) and vbias (3)";
    const struct {
        std::string bytes;
        std::string error;
    } binary_cases[] = {
        {binary_of(good), "ok"},
        {"VmRBMpa", "invalid format (expected \"RBM parameter\")"},
        {"VmRBMpar\x01\x02", "invalid format (expected \"RBM parameter\")"},
        {binary(Bytes().record(good.weight).record(Eigen::VectorXf::Zero(3)).record(good.vbias).bytes), shape_error},
        {binary(Bytes().record(Eigen::MatrixXf::Zero(3, 3)).record(good.hbias).record(good.vbias).bytes),
         "weight size (3 x 3) does not accord with hbias (2) and vbias (3)"},
        {binary(Bytes().record(good.weight).record(good.hbias).record(Eigen::VectorXf::Zero(2)).bytes),
         "weight size (2 x 3) does not accord with hbias (2) and vbias (2)"},
        {binary(Bytes().scalar<std::int64_t>(0).scalar<std::int64_t>(3).bytes), "Failed to read matrix binary"},
        {binary(Bytes().record(good.weight).record(good.hbias).bytes), "Failed to read matrix binary"},
    };
    // The short inputs stop inside the magic and inside the type word, and give the same message.
    // Later cases have one size that disagrees with the other two, a matrix of zero rows, or a
    // visible bias that is missing altogether.
    for (const auto& c : binary_cases) EXPECT_EQ(binary_error(c.bytes), c.error);
    // Any changed byte of the magic is refused before anything else is read.
    for (int k = 0; k < 8; ++k) {
        std::string bytes = binary_of(good);
        // The XOR flips one bit of byte k, which for a letter changes its case: V becomes v.
        bytes[k] ^= 0x20;
        EXPECT_EQ(binary_error(bytes), "invalid format (expected \"RBM parameter\")") << k;
    }

    const std::string types = "vtype=\"bernoulli\" htype=\"bernoulli\"";
    const struct {
        std::string children;
        std::string error;
    } xml_cases[] = {
        {two_by_three, "ok"},
        {"<hbias>1 2</hbias><vbias>1 2 3</vbias>", "weight element not found"},
        {"<weight>1 2 3; 4 5 6</weight><vbias>1 2 3</vbias>", "hbias element not found"},
        {"<weight>1 2 3; 4 5 6</weight><hbias>1 2</hbias>", "vbias element not found"},
        {"<weight>1 2 3; 4 5 6</weight><hbias>1 2 3</hbias><vbias>1 2 3</vbias>",
         "weight size (2 x 3) does not accord with hbias (3) and vbias (3)"},
        {"<weight>1 2 3; 4 5</weight><hbias>1 2</hbias><vbias>1 2 3</vbias>", "Column-size error"},
        {"<weight>1 2 3; 4 5 6</weight><hbias></hbias><vbias>1 2 3</vbias>", "Empty matrix (ncol == 0)"},
    };
    for (const auto& c : xml_cases) EXPECT_EQ(xml_error(rbm_xml(types, c.children)), c.error) << c.children;
    EXPECT_EQ(xml_error("<RBM vtype=\"gaussian\" htype=\"gaussian\">"), "Failed to parse xml");

    // A refused load leaves the parameter as it was.
    RBMParameter kept = good;
    // The weight here can be read, and the load fails afterwards on the absent hidden bias. A load
    // that stored the weight at once would leave a 1 x 1 matrix in `kept`.
    EXPECT_NE(outcome_of([&] { load_xml_text(kept, rbm_xml(types, "<weight>1</weight>")); }), "ok");
    EXPECT_EQ(binary_of(kept), binary_of(good));
}

TEST(RBMParameter, DamagedFormsEndInErrors) {
    const RBMParameter good = random_rbm(3, 4, bernoulli_both, 5);
    // Sampling multiplies the weight with two frames and adds the bias, so a parameter that loaded
    // with sizes that do not fit together would show here.
    const auto sample = [](const RBMParameter& p) {
        RBMSampler sampler(&p);
        Eigen::MatrixXf frames = Eigen::MatrixXf::Ones(p.get_nvisible(), 2);
        sampler.sample_h(frames, sampler.hid_sample, sampler.hid_mean);
        EXPECT_EQ(sampler.hid_mean.rows(), p.get_nhidden());
    };
    RBMParameter loaded;
    const auto use = [&] {
        // Damage can clear all hidden type bits and still load. sample_h refuses such a word, so
        // it is not sampled.
        if ((loaded.type_word & 0x70) != 0) sample(loaded);
    };
    damage_loop(binary_of(good), binary_of(good).size(),
                [&](const std::string& bytes) { load_binary_text(loaded, bytes); }, use, 3000, 11);
    const std::string text = xml_text_of(good, "RBM");
    // Cutting stops at the last '>'. A prefix that includes it would hold the complete element and
    // load without an error, so it is not counted among the prefixes to refuse.
    damage_loop(text, text.rfind('>'), [&](const std::string& t) { load_xml_text(loaded, t); }, use,
                1000, 12);
}
