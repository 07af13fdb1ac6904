// Gaussian sufficient statistics: accumulation, merging across representations, parameters and
// the stored forms with their consistency checks.
#include <gtest/gtest.h>

#include <iostream>

#include "stat_fixture.h"
#include "vimora/stat/qstat.h"

using namespace vimora_test;
using vimora::GaussianStat;

namespace {

// Accumulates the samples in the order given; an empty list would return statistics that are still
// null.
GaussianStat with(bool full, const std::vector<std::pair<Eigen::VectorXf, double>>& samples) {
    GaussianStat g(full);
    for (const auto& [x, w] : samples) g.accumulate(x, w);
    return g;
}

// Captures standard output (the log) while alive.
struct StdoutCapture {
    std::ostringstream text;
    // Must stay below text: members are initialized in order, and this initializer redirects
    // std::cout into the buffer of text while keeping the old one.
    std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
    // Runs before text is destroyed, so std::cout is not left pointing at a dead buffer, even when
    // the test body leaves early.
    ~StdoutCapture() { std::cout.rdbuf(saved); }
};

std::string binary_of_record(const GaussianStat& g) {
    std::ostringstream out;
    vimora::BinaryStreamTraits<GaussianStat>::dump(out, g);
    return out.str();
}

void load_record(GaussianStat& g, const std::string& bytes) {
    std::istringstream in(bytes);
    vimora::BinaryStreamTraits<GaussianStat>::load(g, in);
}

// Another kind of statistics with the same base, used to make the cast in GaussianStat::add fail.
// Its methods are placeholders with no effect.
struct OtherKind final : vimora::BaseStat<Eigen::VectorXf> {
    void add(const BaseStat&) override {}
    void scale(double) override {}
    void accumulate(const Eigen::VectorXf&, double) override {}
    std::shared_ptr<BaseStat> clone() const override { return nullptr; }
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(GaussianStat, AccumulateBothRepresentations) {
    const Eigen::VectorXf x = Eigen::Vector2f(1, 2);
    const GaussianStat diagonal = with(false, {{x, 0.5}});
    EXPECT_FALSE(diagonal.null);
    EXPECT_EQ(diagonal.acc0, 0.5);
    // acc1 is the weighted sum, 0.5 * (1, 2). The diagonal acc2 is a d x 1 column of weighted
    // squares, 0.5 * (1, 4) = (0.5, 2).
    EXPECT_EQ(diagonal.acc1, Eigen::Vector2d(0.5, 1.0));
    EXPECT_EQ(diagonal.acc2, Eigen::MatrixXd(Eigen::Vector2d(0.5, 2.0)));
    const GaussianStat full = with(true, {{x, 0.5}});
    // The full form keeps the whole outer product, so the cross term 0.5 * 1 * 2 = 1 appears on
    // both sides of the diagonal.
    EXPECT_EQ(full.acc2, (Eigen::MatrixXd(2, 2) << 0.5, 1.0, 1.0, 2.0).finished());

    GaussianStat same(false);
    same.accumulate(x);
    GaussianStat weighted(false);
    weighted.accumulate(x, 1.0);
    EXPECT_EQ(same.acc2, weighted.acc2);

    // Against double sums over seeded frames.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> weight(0.0, 2.0);
    for (const bool f : {false, true}) {
        GaussianStat g(f);
        double w0 = 0;
        Eigen::VectorXd w1 = Eigen::VectorXd::Zero(3);
        Eigen::MatrixXd w2 = Eigen::MatrixXd::Zero(3, 3);
        // The entries lie between -4 and 4 in steps of 1/64, so a square is a multiple of 1/4096
        // no larger than 16 and needs at most 17 bits, well within the 24 of a float.
        for (int k = 0; k < 1000; ++k) {
            // Multiples of 1/64: their squares are exact in single precision, where the
            // diagonal form squares before widening.
            const Eigen::VectorXf frame =
                (random_matrix(rng, 3, 1, -256.0f, 256.0f).array().round() / 64.0f).matrix();
            const double w = weight(rng);
            g.accumulate(frame, w);
            const Eigen::VectorXd xd = frame.cast<double>();
            w0 += w;
            w1 += w * xd;
            w2 += w * xd * xd.transpose();
        }
        EXPECT_NEAR(g.acc0, w0, 1e-12 * w0);
        EXPECT_LE((g.acc1 - w1).cwiseAbs().maxCoeff(), 1e-12 * w1.cwiseAbs().maxCoeff());
        // The reference is summed in full for both forms; the diagonal form is held against its
        // diagonal alone.
        const Eigen::MatrixXd expected = f ? w2 : Eigen::MatrixXd(w2.diagonal());
        EXPECT_LE((g.acc2 - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
    }
}

TEST(GaussianStat, MergeScaleClone) {
    const Eigen::VectorXf x = Eigen::Vector2f(1, 2), y = Eigen::Vector2f(-1, 3);
    GaussianStat diagonal = with(false, {{x, 1.0}});
    const GaussianStat full = with(true, {{y, 2.0}});
    {
        StdoutCapture log;
        // The full source turns the diagonal receiver into a full one, and the log must say so
        // exactly once.
        diagonal.add(full);
        EXPECT_EQ(count_of(log.text.str(),
                           "Different variance representations are mixed. Converted to full."),
                  1u);
    }
    EXPECT_TRUE(diagonal.full);
    // x adds (1, 4) on the diagonal only, because its cross term 1 * 2 was not kept by the
    // diagonal form. y adds 2 * (1, 9) there and 2 * (-1 * 3) = -6 beside it.
    EXPECT_EQ(diagonal.acc2, (Eigen::MatrixXd(2, 2) << 1 + 2, -6, -6, 4 + 18).finished());

    GaussianStat into_full = with(true, {{y, 2.0}});
    // The other direction: a diagonal source is added to the diagonal of a full receiver, with the
    // same sums as a result.
    into_full.add(with(false, {{x, 1.0}}));
    EXPECT_EQ(into_full.acc2, diagonal.acc2);

    GaussianStat null_receiver(false);
    null_receiver.add(GaussianStat(true));
    EXPECT_TRUE(null_receiver.null);
    for (const GaussianStat& source : {with(false, {{x, 0.5}}), with(true, {{x, 0.5}})}) {
        // clone returns a pointer to the base, so the cast also checks that the copy has the right
        // type.
        const auto copy = std::dynamic_pointer_cast<GaussianStat>(source.clone());
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->full, source.full);
        EXPECT_EQ(copy->acc1, source.acc1);
        EXPECT_EQ(copy->acc2, source.acc2);
    }

    GaussianStat halved = with(false, {{x, 1.0}});
    halved.scale(0.5);
    EXPECT_EQ(halved.acc0, 0.5);
    EXPECT_EQ(halved.acc2, Eigen::MatrixXd(Eigen::Vector2d(0.5, 2.0)));
    GaussianStat nothing(false);
    // Scaling null statistics is allowed and leaves them null.
    nothing.scale(0.5);
    EXPECT_TRUE(nothing.null);

    // Another dimension is refused and changes nothing.
    GaussianStat two = with(false, {{x, 1.0}});
    EXPECT_NE(outcome_of([&] { two.accumulate(Eigen::Vector3f(1, 2, 3), 1.0); }).find("dimension"),
              std::string::npos);
    EXPECT_NE(outcome_of([&] { two.add(with(false, {{Eigen::Vector3f(1, 2, 3), 1.0}})); }).find("dimension"),
              std::string::npos);
    // The weight is still that of the first sample, so the dimension is checked before any sum is
    // touched.
    EXPECT_EQ(two.acc0, 1.0);
    EXPECT_THROW(two.add(OtherKind()), std::bad_cast);
}

TEST(GaussianStat, ComputeParameter) {
    GaussianStat diagonal(false, 2);
    diagonal.acc0 = 2;
    diagonal.acc1 = Eigen::Vector2d(2, 4);
    diagonal.acc2 = Eigen::Vector2d(4, 16);
    Eigen::VectorXd mean;
    Eigen::MatrixXd factor;
    diagonal.compute_parameter(mean, factor);
    EXPECT_EQ(mean, Eigen::Vector2d(1, 2));
    // The mean is acc1 / acc0 = (1, 2) and the variance acc2 / acc0 - mean^2 = (2, 8) - (1, 4) =
    // (1, 4). The diagonal form returns inverse standard deviations, hence (1, 1/2).
    EXPECT_EQ(factor, Eigen::MatrixXd(Eigen::Vector2d(1, 0.5)));

    const Eigen::VectorXf x = Eigen::Vector2f(1, 2), y = Eigen::Vector2f(3, 1);
    const GaussianStat full = with(true, {{x, 1.0}, {y, 1.0}, {Eigen::Vector2f(0, 0), 2.0}});
    full.compute_parameter(mean, factor);
    const Eigen::MatrixXd covariance = full.acc2 / full.acc0 - mean * mean.transpose();
    // The full form returns something else than the diagonal one: a lower triangular factor of the
    // covariance itself, not of its inverse. Here the weight is 4, the mean (1, 0.75) and the
    // covariance (1.5, 0.5; 0.5, 0.6875).
    EXPECT_LE((factor * factor.transpose() - covariance).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(factor(0, 1), 0.0);

    // Two equal samples have no spread, so their covariance cannot be factored. The other two
    // cases hold no weight, one without a dimension and one with it.
    const struct {
        GaussianStat stat;
        const char* error;
    } refused[] = {
        {with(true, {{x, 1.0}, {x, 1.0}}), "covariance matrix rank defficient"},
        {GaussianStat(false), "the statistics hold no positive weight"},
        {GaussianStat(false, 2), "the statistics hold no positive weight"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(outcome_of([&] { r.stat.compute_parameter(mean, factor); }), r.error);
}

TEST(GaussianStat, BinaryRecord) {
    // A null record is the magic, the full byte and 0xFF.
    GaussianStat null_full(true);
    EXPECT_EQ(binary_of_record(null_full), std::string("VmGaStat\xff\xff", 10));

    for (const bool f : {false, true}) {
        const GaussianStat g = with(f, {{Eigen::Vector3f(1, -2, 0.5f), 0.75}, {Eigen::Vector3f(0, 1, 2), 1.5}});
        const std::string bytes = binary_of_record(g);
        // Starts in the opposite form, so the flag has to come from the record.
        GaussianStat back(!f);
        load_record(back, bytes);
        EXPECT_EQ(back.full, f);
        EXPECT_EQ(back.acc0, g.acc0);
        EXPECT_EQ(back.acc1, g.acc1);
        EXPECT_EQ(back.acc2, g.acc2);
        damage_loop(bytes, bytes.size(), [](const std::string& b) {
            GaussianStat target(false);
            load_record(target, b);
            // Whatever loads is consistent: accumulating must stay inside the sums.
            if (!target.null) target.accumulate(Eigen::VectorXf::Ones(target.dimension()), 1.0);
        }, [] {}, 300, f ? 21 : 22);
    }

    // Flag bytes of 0x01 read as true.
    Bytes ones("VmGaStat");
    ones.scalar<char>(1).scalar<char>(1);
    GaussianStat g(false);
    load_record(g, ones.bytes);
    EXPECT_TRUE(g.full);
    EXPECT_TRUE(g.null);

    // A full flag over a d x 1 acc2 (or the reverse) is refused and the statistics stay.
    GaussianStat kept = with(false, {{Eigen::Vector2f(1, 1), 1.0}});
    for (const bool f : {true, false}) {
        Bytes b("VmGaStat");
        // The record runs: magic, full flag, null flag, acc0, acc1, acc2. Only the shape of acc2
        // contradicts the full flag here.
        b.scalar<char>(f ? '\xff' : 0).scalar<char>(0).scalar(1.0).record(Eigen::Vector2d(1, 1));
        if (f)
            b.record(Eigen::Vector2d(1, 1));
        else
            b.record(Eigen::Matrix2d::Identity());
        EXPECT_NE(outcome_of([&] { load_record(kept, b.bytes); }).find("acc2 is"), std::string::npos);
        EXPECT_FALSE(kept.full);
        EXPECT_EQ(kept.acc0, 1.0);
    }
    // Only the last letter of the magic is wrong. The expected text is taken from an exception
    // built here, so the wording is not repeated.
    EXPECT_EQ(outcome_of([&] { load_record(kept, "VmGaStaX\0\0"); }),
              std::string(vimora::InvalidFormat(nullptr, 0, nullptr, "Gaussian statistics").what()));
}

TEST(GaussianStat, XmlForm) {
    for (const bool f : {false, true}) {
        const GaussianStat g = with(f, {{Eigen::Vector2f(1, -2), 0.5}});
        vimora::XmlDocument document;
        // The node belongs to the document, which must outlive each use of element.
        vimora::XmlNode* element = document.allocate_node(rapidxml::node_element, "val");
        vimora::XmlStoreTraits<GaussianStat>::dump(element, g, document);
        // The attribute is written for the full form alone; its absence stands for diagonal.
        EXPECT_EQ(element->first_attribute("full") != nullptr, f);
        GaussianStat back(false);
        vimora::XmlStoreTraits<GaussianStat>::load(back, element);
        EXPECT_EQ(back.full, f);
        EXPECT_EQ(back.acc1, g.acc1);
        EXPECT_EQ(back.acc2, g.acc2);
    }
    // A diagonal record read into full statistics is widened; other shapes are refused.
    const auto load_text = [](GaussianStat& g, const std::string& text) {
        vimora::XmlDocument document;
        // The parser works in place and changes the text, so it needs a writable copy. The nodes
        // point into that copy, which therefore has to live until the load returns.
        std::string copy = text;
        document.parse<0>(copy.data());
        vimora::XmlStoreTraits<GaussianStat>::load(g, document.first_node());
    };
    GaussianStat full(true);
    load_text(full, "<val><acc0>1</acc0><acc1>1 ; 2 ;</acc1><acc2>3 ; 4 ;</acc2></val>");
    EXPECT_TRUE(full.full);
    // The text has no full attribute, yet the receiver stays full and its 2 x 1 acc2 becomes the
    // diagonal, with zeros beside it.
    EXPECT_EQ(full.acc2, (Eigen::MatrixXd(2, 2) << 3, 0, 0, 4).finished());
    full.accumulate(Eigen::Vector2f(1, 1), 1.0);
    // The sample (1, 1) adds its cross term to the zero put there by the widening, which shows
    // that acc2 now takes full updates.
    EXPECT_EQ(full.acc2(0, 1), 1.0);

    // The same object goes through all the refusals and must still be null after each, so a failed
    // load may not leave parts behind.
    GaussianStat diagonal(false);
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"<val><acc0>1</acc0><acc1>1 ; 2 ;</acc1><acc2>1 0\n0 1\n</acc2></val>", "acc2 is 2 x 2"},
        {"<val><acc0>1</acc0><acc1>1 ; 2 ;</acc1></val>", "acc2 element not found"},
        {"<val><acc1>1 ; 2 ;</acc1><acc2>1 ; 2 ;</acc2></val>", "acc0 element not found"},
        {"<val><acc0>1</acc0><acc1>1 ; 2 ;</acc1><acc2>1 ; 2 ; 3 ;</acc2></val>", "acc2 is 3 x 1"},
    };
    for (const auto& r : refused) {
        const std::string result = outcome_of([&] { load_text(diagonal, r.text); });
        EXPECT_NE(result.find(r.error), std::string::npos) << r.text << " -> " << result;
        EXPECT_TRUE(diagonal.null);
    }
    // The value "yes" does not switch the full form on, while null="true" lets the element do
    // without acc0, acc1 and acc2.
    load_text(diagonal, "<val full=\"yes\" null=\"true\"/>");
    EXPECT_FALSE(diagonal.full);
    EXPECT_TRUE(diagonal.null);
}
