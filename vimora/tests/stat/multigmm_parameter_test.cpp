/*
 * Checks how a set of Gaussian mixtures is stored, loaded and dumped, in a binary and an XML form.
 * Small forms are built by hand from their parts, loaded into a set, and then compared by dumped
 * bytes, by text or by the scores a scorer made from the set gives. Malformed variants go through
 * the same loads, and the exact error text is compared, with "ok" standing for success. Both
 * loaders share the rules that means agree in dimension and that references stay inside their
 * pools. One test registers a factory in a process-wide registry, so its first check depends on
 * nothing having registered the tag earlier.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "multigmm_fixture.h"
#include "vimora/builder.h"

using namespace vimora;
using namespace vimora_test;
using impl_host::MultiGMMScorer;

namespace {

// The log of a zero weight, and also the log normalizer of a factor with a zero on its diagonal.
constexpr float minus_inf = -std::numeric_limits<float>::infinity();

// Weights are linear here, as the binary form stores them, while a loaded set holds their logs:
// 0.25 on disk becomes ln 0.25 in memory.
struct BinaryMixture {
    Eigen::VectorXf weights;
    Eigen::VectorXi ids;
};

// The binary form written by hand, from the pools and the linear weights.
std::string gmm_binary(const std::vector<Eigen::MatrixXf>& means, const std::vector<Eigen::MatrixXf>& chols,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& gaussians,
                       const std::vector<BinaryMixture>& mixtures) {
    // After the eight-byte tag come four blocks in fixed order, each a 32-bit count followed by
    // its entries. A Gaussian is written as two indices without a Z, so a load has to compute Z
    // from the factor.
    Bytes b("VmGMMpar");
    b.u32(static_cast<std::uint32_t>(means.size()));
    for (const auto& m : means) b.record(m);
    b.u32(static_cast<std::uint32_t>(chols.size()));
    for (const auto& c : chols) b.record(c);
    b.u32(static_cast<std::uint32_t>(gaussians.size()));
    for (const auto& [mean, chol] : gaussians) b.u32(mean).u32(chol);
    b.u32(static_cast<std::uint32_t>(mixtures.size()));
    for (const auto& m : mixtures) b.record(m.weights).record(m.ids);
    return b.bytes;
}

// A small valid binary form (D = 2) and the parts it is made of, to be spoilt one at a time.
struct SmallBinary {
    std::vector<Eigen::MatrixXf> means{Eigen::Vector2f(0, 1), Eigen::Vector2f(1, 2)};
    // One diagonal factor stored as a column and one upper triangular factor. Both diagonals are 1
    // and 2, so both Gaussians get the same Z, ln 2 - ln(2 pi).
    std::vector<Eigen::MatrixXf> chols{Eigen::Vector2f(1, 2), (Eigen::MatrixXf(2, 2) << 1, 0.5f, 0, 2).finished()};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gaussians{{0, 0}, {1, 1}};
    // The first weights sum to 0.75 and are not rescaled by a load, which the byte-exact round
    // trip relies on. The second mixture has a zero weight and lists its members in reverse order,
    // so a member's position and its Gaussian index differ.
    std::vector<BinaryMixture> mixtures{{Eigen::Vector2f(0.5f, 0.25f), Eigen::Vector2i(0, 1)},
                                        {Eigen::Vector2f(1.0f, 0.0f), Eigen::Vector2i(1, 0)}};
    // The bytes are built anew at each call, so a test can change a part first and then get a form
    // that is consistent apart from that change.
    std::string bytes() const { return gmm_binary(means, chols, gaussians, mixtures); }
};

// A small valid XML form (D = 2), by its four groups.
struct SmallXml {
    // Rows end with a semicolon, and one after the last row is allowed, so "0 ; 1 ; " is a column
    // of two.
    std::string gmm = "<GMM><v><logweight>-0.5 ; -1 ; </logweight><gaussians>0 ; 1 ; </gaussians></v></GMM>";
    // Gaussian 0 leaves Z out and Gaussian 1 gives it, so a plain load goes through both ways of
    // obtaining it.
    std::string gaussian = "<gaussian><v mean=\"0\" chol=\"0\"/><v mean=\"1\" chol=\"1\" Z=\"-2.5\"/></gaussian>";
    // The first mean is written as a row and the second as a column; both count as two dimensions.
    std::string mean = "<mean><v>0 1</v><v>1 ; 2 ; </v></mean>";
    std::string chol = "<chol><v>1 ; 2 ; </v><v>1 0.5; 0 2</v></chol>";
    // The magic attribute is deliberately not the binary tag: the load succeeds all the same, so
    // its value is not checked.
    std::string text() const { return "<MultiGMM magic=\"x\">" + gmm + gaussian + mean + chol + "</MultiGMM>"; }
};

// Each call loads into a fresh set, so nothing left by one case can influence the next.
std::string binary_outcome(const std::string& bytes) {
    MultiGMMParameter p;
    return outcome_of([&] { load_binary_text(p, bytes); });
}

std::string xml_outcome(const std::string& text) {
    MultiGMMParameter p;
    return outcome_of([&] { load_xml_text(p, text); });
}

// Gives one row per mixture and one column per frame. Comparing two sets by these scores covers
// means, factors, Z and weights at once.
Eigen::MatrixXf scores_of(const MultiGMMParameter& p, const Eigen::MatrixXf& frames) {
    const auto scorer = p.create_scorer();
    scorer->set_data(frames_of(frames));
    return scorer->get_scores();
}

}  // namespace

TEST(MultiGMMParameter, KindScorerAndLogNormalizer) {
    const MultiGMMParameter p = mixed_set(3, 31);
    EXPECT_EQ(p.get_type(), "MultiGMM");
    EXPECT_NE(std::dynamic_pointer_cast<MultiGMMScorer>(p.create_scorer()), nullptr);
    EXPECT_EQ(p.get_ndim(), 3);
    EXPECT_EQ(p.get_nmean(), 2u);
    EXPECT_EQ(p.get_nstate(), 3u);
    // The argument is a Gaussian index, not a pool index: Gaussian 3 is mean 1 with factor 0, and
    // Gaussian 2 is mean 0 with factor 2. Comparing addresses shows that the pool entry itself is
    // returned, not a copy.
    EXPECT_EQ(&p.get_mean(3), &p.means[1]);
    EXPECT_EQ(&p.get_chol(2), &p.chols[2]);
    EXPECT_EQ(p.get_Z(1), p.gaussians[1].Z);
    EXPECT_EQ(p.get_mixture(1).gaussians, Eigen::Vector3i(1, 2, 3));

    const double l2pi = std::log(2 * std::numbers::pi);
    // The expected value is the sum of the logs of the diagonal minus half ln(2 pi) per row. For
    // the diagonal 2 and 0.5 the logs cancel and two rows leave -ln(2 pi); for the triangular
    // factor 4 x 0.5 gives ln 2, and the 9 above the diagonal does not count.
    const struct {
        Eigen::MatrixXf chol;
        double expected;
    } cases[] = {
        {Eigen::Vector3f(1, 1, 1), -1.5 * l2pi},
        {Eigen::Vector2f(2, 0.5f), -l2pi},
        {(Eigen::MatrixXf(2, 2) << 4, 9, 0, 0.5f).finished(), std::log(2.0) - l2pi},
        // One row: the sum has one term, and one row counts.
        {(Eigen::MatrixXf(1, 3) << 2, -5, 0).finished(), std::log(2.0) - 0.5 * l2pi},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(MultiGMMParameter::compute_log_normalizer(c.chol), c.expected, 1e-5) << c.chol;
    // Bad diagonals are not refused here: the log of 0 gives minus infinity and the log of a
    // negative entry gives NaN, and both reach the caller as values.
    EXPECT_EQ(MultiGMMParameter::compute_log_normalizer(Eigen::Vector2f(0, 1)), minus_inf);
    EXPECT_TRUE(std::isnan(MultiGMMParameter::compute_log_normalizer(Eigen::Vector2f(-1, 1))));
}

TEST(MultiGMMParameter, BinaryFormRoundTripIsBitExact) {
    const SmallBinary small;
    const std::string bytes = small.bytes();
    MultiGMMParameter p;
    load_binary_text(p, bytes);
    // Weights go through a log on loading and must come back as the same linear floats, the zero
    // included, for the bytes to match.
    EXPECT_EQ(binary_of(p), bytes);
    ASSERT_EQ(p.mixtures.size(), 2u);
    EXPECT_EQ(p.mixtures[0].logweight, Eigen::Vector2f(std::log(0.5f), std::log(0.25f)));
    EXPECT_EQ(p.mixtures[1].logweight, Eigen::Vector2f(0.0f, minus_inf));
    EXPECT_EQ(p.mixtures[1].gaussians, Eigen::Vector2i(1, 0));
    EXPECT_NEAR(p.gaussians[0].Z, std::log(2.0) - std::log(2 * std::numbers::pi), 1e-6);
    EXPECT_NEAR(p.gaussians[1].Z, std::log(2.0) - std::log(2 * std::numbers::pi), 1e-6);

    // The member of weight 0 adds nothing to its mixture.
    const auto scorer = p.create_scorer();
    scorer->set_data(frames_of(Eigen::Vector2f(0.5f, 0.5f)));
    // Mixture 1 lists Gaussian 1 first with weight 1, whose log is 0, so the score must equal that
    // member's density exactly. Mind the argument order: get_score takes the frame first,
    // get_component_scores the mixture first.
    EXPECT_EQ(scorer->get_score(0, 1), std::dynamic_pointer_cast<MultiGMMScorer>(scorer)->get_component_scores(1, 0)[0]);

    // Reading starts from empty lists.
    MultiGMMParameter filled = mixed_set(2, 32);
    // The set held three factors, four Gaussians and three mixtures before, so entries left over
    // from it would change the counts in the dump.
    load_binary_text(filled, bytes);
    EXPECT_EQ(binary_of(filled), bytes);

    // A form whose counts are all 0 is an empty set.
    MultiGMMParameter empty;
    load_binary_text(empty, gmm_binary({}, {}, {}, {}));
    EXPECT_EQ(empty.get_nmean() + empty.get_ngauss() + empty.get_nstate() + empty.chols.size(), 0u);
    // Without means there is no dimension to take, so the set reports 0 and its scorer refuses
    // two-dimensional frames.
    EXPECT_EQ(empty.get_ndim(), 0);
    EXPECT_EQ(outcome_of([&] { empty.create_scorer()->set_data(frames_of(Eigen::Vector2f(1, 2))); }),
              "number of dimentions of input data does not accord");
}

TEST(MultiGMMParameter, XmlFormRoundTrip) {
    const MultiGMMParameter p = mixed_set(3, 33);
    const std::string text = xml_text_of(p, "MultiGMM");
    EXPECT_NE(text.find("<MultiGMM magic=\"VmGMMpar\">"), std::string::npos) << text;
    EXPECT_LT(text.find("<GMM>"), text.find("<gaussian>"));
    EXPECT_LT(text.find("<gaussian>"), text.find("<mean>"));
    EXPECT_LT(text.find("<mean>"), text.find("<chol>"));
    EXPECT_NE(text.find("<gaussians>1\t ; 2\t ; 3\t ; </gaussians>"), std::string::npos) << text;
    // Z is printed with enough digits to read back as the same float, which the exact comparison
    // of the four values below depends on.
    EXPECT_NE(text.find("<v mean=\"1\" chol=\"0\" Z=\"" + boost::lexical_cast<std::string>(p.gaussians[3].Z) + "\"/>"),
              std::string::npos)
        << text;

    MultiGMMParameter back;
    load_xml_text(back, text);
    ASSERT_EQ(back.gaussians.size(), 4u);
    for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(back.gaussians[g].Z, p.gaussians[g].Z) << g;
    ASSERT_EQ(back.chols.size(), 3u);
    // A one-row factor must stay 1 x 3. Turned into a column it would be taken for a diagonal and
    // give other scores.
    EXPECT_EQ(back.chols[2].rows(), 1);
    EXPECT_EQ(back.chols[1].cols(), 3);
    std::mt19937 rng(34);
    const Eigen::MatrixXf frames = random_matrix(rng, 3, 3);
    // The other numbers may lose digits in the text, hence the tolerance. The text itself must be
    // stable: dumping the loaded set repeats it character for character.
    EXPECT_TRUE(scores_of(back, frames).isApprox(scores_of(p, frames), 1e-5f));
    EXPECT_EQ(xml_text_of(back, "MultiGMM"), text);
}

TEST(MultiGMMParameter, ZRules) {
    const float computed = MultiGMMParameter::compute_log_normalizer(Eigen::Vector2f(1, 2));
    // A finite Z is taken as given, even 1.5 where the factor yields about -1.14. A missing,
    // infinite or NaN value is replaced by the computed one, and so is the largest float in either
    // spelling, while its negative is kept.
    const struct {
        const char* attribute;
        float expected;
    } cases[] = {{"", computed},
                 {" Z=\"inf\"", computed},
                 {" Z=\"-inf\"", computed},
                 {" Z=\"nan\"", computed},
                 {" Z=\"3.4028235e38\"", computed},
                 {" Z=\"3.40282347e+38\"", computed},
                 {" Z=\"1.5\"", 1.5f},
                 {" Z=\"-3.4028235e38\"", -std::numeric_limits<float>::max()}};
    for (const auto& c : cases) {
        SmallXml xml;
        xml.gaussian = std::string("<gaussian><v mean=\"0\" chol=\"0\"") + c.attribute +
                       "/><v mean=\"1\" chol=\"1\"/></gaussian>";
        MultiGMMParameter p;
        load_xml_text(p, xml.text());
        EXPECT_EQ(p.gaussians[0].Z, c.expected) << c.attribute;
    }
}

TEST(MultiGMMParameter, XmlGaussiansRowGivesItsFirstId) {
    SmallXml xml;
    // The ids stand in one row instead of a column, and just the first is read, giving {1}. That
    // matches the single log weight, so the size check passes. The unknown element after the
    // mixture is skipped.
    xml.gmm = "<GMM><v><logweight>0</logweight><gaussians>1 0</gaussians></v><other/></GMM>";
    MultiGMMParameter p;
    load_xml_text(p, xml.text());
    ASSERT_EQ(p.mixtures.size(), 1u);
    EXPECT_EQ(p.mixtures[0].gaussians, Eigen::VectorXi::Constant(1, 1));
}

TEST(MultiGMMParameter, ContentTypeChoosesTheForm) {
    const MultiGMMParameter p = mixed_set(2, 35);
    const Eigen::MatrixXf frames = Eigen::MatrixXf::Ones(2, 2);
    check_content_types<MultiGMMParameter>(p, "VmGMMpar", [&](const MultiGMMParameter& back, const std::string& type) {
        EXPECT_TRUE(scores_of(back, frames).isApprox(scores_of(p, frames), 1e-5f)) << type;
    });
}

TEST(MultiGMMParameter, RegisteredFactoryLoadsLikeLoadStorage) {
    const TempDir dir;
    const MultiGMMParameter p = mixed_set(2, 36);
    p.dump_storage(dir.file("set.bin"), "");
    p.dump_storage(dir.file("set.xml"), "text/xml");
    // Holds only while nothing in this process has registered the tag, so it has to come before
    // the registration below.
    EXPECT_FALSE(Builder<FrameScoreParameterBuilder>::has_factory("VmGMMpar"));
    // The returned number is the count of registered factories once this one is in.
    const std::int32_t registered = MultiGMMParameter::regist_builder();
    EXPECT_EQ(registered, static_cast<std::int32_t>(Builder<FrameScoreParameterBuilder>::size()));
    const auto factory = Builder<FrameScoreParameterBuilder>::get_factory("VmGMMpar");
    for (const auto& [file, type] : {std::pair<std::string, std::string>{"set.bin", ""}, {"set.xml", "text/xml"}}) {
        const auto loaded = factory(dir.file(file), type);
        EXPECT_EQ(loaded->get_type(), "MultiGMM");
        // Sizes are compared, not bytes, because the XML file may round values. Equal sizes still
        // show that the pools kept their counts and shapes.
        EXPECT_EQ(binary_of(dynamic_cast<const MultiGMMParameter&>(*loaded)).size(), binary_of(p).size()) << file;
    }
}

TEST(MultiGMMParameter, BinaryLoadsAreValidated) {
    // Starts from a valid form and applies one change, so the reported error can come from that
    // change alone.
    const auto spoilt = [](auto change) {
        SmallBinary b;
        change(b);
        return b.bytes();
    };
    const std::string invalid = "invalid format (expected \"GMM parameter\")";
    // Sizes that cannot be real must end in the format error, not in a huge allocation: 2^40 x
    // 2^20 floats would be 2^62 bytes, and 2^62 x 2^62 does not fit in 64 bits at all. Of a mean,
    // the row count alone is its dimension, so 2 x 2 passes. A factor needs as many columns as
    // there are dimensions, or one column with that many rows.
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {SmallBinary().bytes(), "ok"},
        {"VmGMMpaR" + SmallBinary().bytes().substr(8), invalid},
        {"VmGMMpar\x02", invalid},
        {SmallBinary().bytes().substr(0, SmallBinary().bytes().size() - 1), invalid},
        {SmallBinary().bytes().substr(0, 8 + 4 + 10), invalid},
        {Bytes("VmGMMpar").u32(1).scalar<std::int64_t>(1LL << 40).scalar<std::int64_t>(1LL << 20).bytes, invalid},
        {Bytes("VmGMMpar").u32(1).scalar<std::int64_t>(1LL << 62).scalar<std::int64_t>(1LL << 62).bytes, invalid},
        {Bytes("VmGMMpar").u32(0xFFFFFFFFu).bytes, invalid},
        {spoilt([](SmallBinary& b) { b.means[0] = Eigen::MatrixXf::Zero(2, 0); }), "Failed to read matrix binary"},
        {spoilt([](SmallBinary& b) { b.means[1] = Eigen::Vector3f(1, 2, 3); }), "mean 1 has 3 dimensions, but mean 0 has 2"},
        {spoilt([](SmallBinary& b) { b.means[1] = Eigen::MatrixXf::Ones(2, 2); }), "ok"},
        {spoilt([](SmallBinary& b) { b.chols[0] = Eigen::Vector3f(1, 2, 3); }), "factor 0 is 3 x 1, but the means have 2 dimensions"},
        {spoilt([](SmallBinary& b) { b.chols[1] = Eigen::MatrixXf::Ones(2, 3); }), "factor 1 is 2 x 3, but the means have 2 dimensions"},
        {spoilt([](SmallBinary& b) { b.chols[1] = Eigen::MatrixXf::Ones(1, 2); }), "ok"},
        {spoilt([](SmallBinary& b) { b.gaussians[1].first = 2; }), "gaussian 1 refers to mean 2, but there are 2 means"},
        {spoilt([](SmallBinary& b) { b.gaussians[0].second = 0xFFFFFFFFu; }),
         "gaussian 0 refers to factor 4294967295, but there are 2 factors"},
        {spoilt([](SmallBinary& b) { b.mixtures[1].ids = Eigen::VectorXi::Zero(1); }),
         "mixture 1 has 2 logweight values and 1 gaussians"},
        {spoilt([](SmallBinary& b) { b.mixtures[0].ids[1] = 2; }), "mixture 0 refers to gaussian 2, but there are 2 gaussians"},
        {spoilt([](SmallBinary& b) { b.mixtures[1].ids[0] = -1; }), "mixture 1 refers to gaussian -1, but there are 2 gaussians"},
        {spoilt([](SmallBinary& b) { b.mixtures[0].weights = Eigen::VectorXf(); }), "Failed to read matrix binary"},
    };
    for (const auto& c : cases) EXPECT_EQ(binary_outcome(c.bytes), c.error);

    // A refused load leaves the set as it was.
    MultiGMMParameter kept = mixed_set(2, 37);
    const std::string before = binary_of(kept);
    // Case 4 breaks off inside the header of the first mean, after the tag and a count were read.
    // It is picked by position, so a row inserted above it in the table changes what is tested
    // here.
    EXPECT_NE(outcome_of([&] { load_binary_text(kept, cases[4].bytes); }), "ok");
    EXPECT_NE(outcome_of([&] { load_xml_text(kept, "<MultiGMM/>"); }), "ok");
    EXPECT_EQ(binary_of(kept), before);
}

TEST(MultiGMMParameter, XmlLoadsAreValidated) {
    const auto spoilt = [](auto change) {
        SmallXml x;
        change(x);
        return x.text();
    };
    // Indices beyond 32 bits, such as 4294967296, fail in the conversion. A -1 converts, becomes
    // 2^64 - 1 as an unsigned index and is caught by the range check. A factor of 3 x 2 is
    // accepted for two dimensions, since the number of columns is what has to match. An empty GMM
    // element is a valid set without mixtures.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {SmallXml().text(), "ok"},
        {spoilt([](SmallXml& x) { x.gmm = ""; }), "GMM element not found"},
        {spoilt([](SmallXml& x) { x.gaussian = ""; }), "gaussian element not found"},
        {spoilt([](SmallXml& x) { x.mean = ""; }), "mean element not found"},
        {spoilt([](SmallXml& x) { x.chol = "<Chol/>"; }), "chol element not found"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM/>"; }), "ok"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM><v><gaussians>0</gaussians></v></GMM>"; }), "logweight element not found"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM><v><logweight>0</logweight></v></GMM>"; }), "gaussians element not found"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM><v><logweight>0</logweight><gaussians></gaussians></v></GMM>"; }),
         "Empty matrix (ncol == 0)"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM><v><logweight>0</logweight><gaussians>0 ; 1</gaussians></v></GMM>"; }),
         "mixture 0 has 1 logweight values and 2 gaussians"},
        {spoilt([](SmallXml& x) { x.gmm = "<GMM><v><logweight>0</logweight><gaussians>2</gaussians></v></GMM>"; }),
         "mixture 0 refers to gaussian 2, but there are 2 gaussians"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v chol=\"0\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "\"mean\" i mandatory in v"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"0\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "\"chol\" i mandatory in v"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"x\" chol=\"0\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "bad_lexical_cast"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"4294967296\" chol=\"0\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "bad_lexical_cast"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"0\" chol=\"0\" Z=\"abc\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "bad_lexical_cast"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"-1\" chol=\"0\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "gaussian 0 refers to mean 18446744073709551615, but there are 2 means"},
        {spoilt([](SmallXml& x) { x.gaussian = "<gaussian><v mean=\"+1\" chol=\"7\"/><v mean=\"1\" chol=\"1\"/></gaussian>"; }),
         "gaussian 0 refers to factor 7, but there are 2 factors"},
        {spoilt([](SmallXml& x) { x.mean = "<mean><v>0 1</v><v>1 ; 2 ; 3 ; </v></mean>"; }), "mean 1 has 3 dimensions, but mean 0 has 2"},
        {spoilt([](SmallXml& x) { x.chol = "<chol><v>1 ; 2 ; 3</v><v>1 0.5; 0 2</v></chol>"; }),
         "factor 0 is 3 x 1, but the means have 2 dimensions"},
        {spoilt([](SmallXml& x) { x.chol = "<chol><v>1 ; 2</v><v>1 0.5; 0 2; 1 1</v></chol>"; }), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_outcome(c.text), c.error) << c.text;
    // An unclosed element fails in the parser, whereas empty text parses to a document without a
    // root and fails at the lookup.
    EXPECT_EQ(xml_outcome("<MultiGMM>"), "Failed to parse xml");
    EXPECT_EQ(xml_outcome(""), "MultiGMM element not found");
}

TEST(MultiGMMParameter, DamagedFormsEndInErrors) {
    const MultiGMMParameter good = mixed_set(3, 38);
    MultiGMMParameter loaded;
    // Frames take their dimension from the set as it currently is, so set_data fits whatever a
    // damaged form has left in it, and scoring then follows every stored reference.
    const auto use = [&] {
        const auto scorer = loaded.create_scorer();
        scorer->set_data(frames_of(Eigen::MatrixXf::Ones(loaded.get_ndim(), 2)));
        scorer->get_scores();
    };
    const std::string bytes = binary_of(good);
    damage_loop(bytes, bytes.size(), [&](const std::string& b) { load_binary_text(loaded, b); }, use, 4000, 39);
    const std::string text = xml_text_of(good, "MultiGMM");
    damage_loop(text, text.rfind('>'), [&](const std::string& t) { load_xml_text(loaded, t); }, use, 1500, 40);
}
