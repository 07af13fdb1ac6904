/*
 * Runs the statmodel command line, mostly in-process and once as a child process, and compares its
 * exit code, output and error text with expected values. The models and frames under data_dir are
 * repeated here as literals, so the reference scores do not pass through the loaders under test; a
 * change to a data file must be made in its literal too. Scores are checked against
 * double-precision references, while converted models are checked by scoring them again and
 * comparing the printed text. The training test runs its own EM steps beside the tool, rounding to
 * floats after each one as the stored set does.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "multigmm_fixture.h"
#include "statmodel.h"

using namespace vimora_test;

namespace {

const std::string data_dir = VIMORA_STAT_DATA;

// The frames of data/frames.txt, one a column.
Eigen::MatrixXf committed_frames() {
    // The comma initialiser fills row by row while a frame is a column, so the four frames are (0,
    // 0), (1, -1), (0.5, 2) and (-1.5, 0.25).
    Eigen::MatrixXf frames(2, 4);
    frames << 0, 1, 0.5f, -1.5f, 0, -1, 2, 0.25f;
    return frames;
}

// data/gmm.xml, written out again.
MultiGMMParameter committed_gmm() {
    MultiGMMParameter p;
    p.means = {Eigen::Vector2f(0, 0), Eigen::Vector2f(1, -1)};
    // One factor is a column of two values and the other a 2 x 2 matrix, so both shapes go through
    // the tool.
    p.chols = {Eigen::Vector2f(1, 2), (Eigen::MatrixXf(2, 2) << 1, 0.5f, 0, 2).finished()};
    p.gaussians = {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The weights of mixture 0 add up to about 1.11 (0.37 + 0.61 + 0.14), so its scores are not
    // those of a normalised density. Mixture 1 has Gaussian 2 alone with log weight 0, which makes
    // its score the plain log density.
    p.mixtures = {{Eigen::Vector3f(-1, -0.5f, -2), Eigen::Vector3i(0, 1, 2)},
                  {Eigen::VectorXf::Zero(1), Eigen::VectorXi::Constant(1, 2)}};
    return p;
}

// The hidden probabilities of data/rbm.xml for one frame.
Eigen::Vector3d rbm_means(const Eigen::VectorXf& x) {
    // One activation per hidden unit, then the logistic function of each. Frame (1, -1) gives
    // activations (2, -1, 2.5) and probabilities of about (0.881, 0.269, 0.924).
    const Eigen::Vector3d a(x[0] - x[1], 0.5 * x[0] + 0.5 * x[1] - 1.0, 2.0 * x[0] + 0.5);
    return (1.0 / (1.0 + (-a.array()).exp())).matrix();
}

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// The arguments start at the subcommand, without a program name. Both streams are captured as
// strings, so a test can check that nothing leaked into the other one.
ToolRun statmodel(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = vimora::tools::run_statmodel(args, out, err);
    return {code, out.str(), err.str()};
}

// Gives one row per line, an empty line giving an empty row. Reading a row stops at the first
// field that is not a number, so callers check the row length before they index.
std::vector<std::vector<double>> rows_of(const std::string& text) {
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        rows.emplace_back();
        for (double v; fields >> v;) rows.back().push_back(v);
    }
    return rows;
}

}  // namespace

// gmm-score prints a line per frame with a column per mixture, and gmm-quantize prints the index
// of the densest Gaussian for each frame.
TEST(Statmodel, GmmScoreAndQuantizeOnTheCommittedModel) {
    const MultiGMMParameter reference = committed_gmm();
    const Eigen::MatrixXf frames = committed_frames();
    const ToolRun score = statmodel({"gmm-score", data_dir + "/gmm.xml", data_dir + "/frames.txt"});
    ASSERT_EQ(score.code, 0) << score.err;
    const auto rows = rows_of(score.out);
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_EQ(rows[t].size(), 2u);
        for (std::size_t s = 0; s < 2; ++s)
            EXPECT_NEAR(rows[t][s], mixture_reference(reference, s, frames.col(t)), 1e-5) << t << s;
    }

    const ToolRun quantize = statmodel({"gmm-quantize", data_dir + "/gmm.xml", data_dir + "/frames.txt"});
    ASSERT_EQ(quantize.code, 0) << quantize.err;
    std::string expected;
    for (Eigen::Index t = 0; t < 4; ++t) {
        // The comparison is strict, so on a tie the lowest index stays.
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (density_reference(reference, i, frames.col(t)) > density_reference(reference, best, frames.col(t)))
                best = i;
        expected += std::to_string(best) + "\n";
    }
    EXPECT_EQ(quantize.out, expected);
    // Guards the reference itself: if Gaussian 0 won every frame, a tool that printed only zeros
    // would pass the check above.
    EXPECT_NE(expected, "0\n0\n0\n0\n");
}

TEST(Statmodel, RbmInferOnTheCommittedModel) {
    const Eigen::MatrixXf frames = committed_frames();
    const ToolRun mean = statmodel({"rbm-infer", "--mean", data_dir + "/rbm.xml", data_dir + "/frames.txt"});
    ASSERT_EQ(mean.code, 0) << mean.err;
    const auto rows = rows_of(mean.out);
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_EQ(rows[t].size(), 3u);
        const Eigen::Vector3d expected = rbm_means(frames.col(t));
        for (int h = 0; h < 3; ++h) EXPECT_NEAR(rows[t][h], expected[h], 1e-6) << t << h;
    }

    // The sample: one draw of the seed-0 sequence per unit, frames outer.
    const ToolRun sample = statmodel({"rbm-infer", data_dir + "/rbm.xml", data_dir + "/frames.txt"});
    ASSERT_EQ(sample.code, 0) << sample.err;
    // One engine serves all twelve draws (4 frames of 3 units) and is not seeded again per frame,
    // so the loop order below is part of the expected result.
    std::mt19937 engine(0);
    std::string expected;
    for (Eigen::Index t = 0; t < 4; ++t) {
        const Eigen::Vector3d p = rbm_means(frames.col(t));
        // A draw is the 32-bit output scaled by 2^-32, and the unit is 1 only when its probability
        // is strictly larger: an output of 2^31 gives 0.5, which leaves a unit of probability 0.5
        // at 0. The cast to float comes before the scaling and rounds the draw, so it belongs to
        // the sequence being compared.
        for (int h = 0; h < 3; ++h)
            expected += std::string(h > 0 ? " " : "") +
                        (p[h] > static_cast<float>(engine()) * 0x1p-32f ? "1" : "0");
        expected += "\n";
    }
    EXPECT_EQ(sample.out, expected);
}

// Goes from XML to binary and back to XML, and scores each result with the tool. The printed text
// must be identical, with no tolerance.
TEST(Statmodel, ConvertToTheOtherFormAndBack) {
    const TempDir dir;
    const std::string frames = data_dir + "/frames.txt";
    const struct {
        const char* kind;
        std::string model;
        // The subcommand and its options; output_of adds the model and the frames. The RBM is
        // compared by its means because sampled zeros and ones could hide a small change in a
        // parameter.
        std::vector<std::string> score;
    } cases[] = {{"gmm", "gmm", {"gmm-score"}}, {"rbm", "rbm", {"rbm-infer", "--mean"}}};
    for (const auto& c : cases) {
        const auto output_of = [&](const std::string& model) {
            std::vector<std::string> args = c.score;
            args.push_back(model);
            args.push_back(frames);
            const ToolRun run = statmodel(args);
            // EXPECT is needed here: ASSERT returns without a value, which does not compile in a
            // lambda that returns a string.
            EXPECT_EQ(run.code, 0) << run.err;
            return run.out;
        };
        const std::string original = data_dir + "/" + c.model + ".xml";
        const std::string binary = dir.file(c.model + ".bin");
        // The extension differs from the usual one only in its case.
        const std::string xml = dir.file(c.model + ".XML");
        EXPECT_EQ(statmodel({"convert", c.kind, original, binary}).code, 0);
        EXPECT_EQ(statmodel({"convert", c.kind, binary, xml}).code, 0);
        std::ifstream in(binary, std::ios::binary);
        // The string is sized before the read because the bytes go straight into its buffer; a
        // shorter file leaves zero bytes behind and fails the comparison.
        std::string magic(8, '\0');
        in.read(magic.data(), 8);
        EXPECT_EQ(magic, c.model == "gmm" ? "VmGMMpar" : "VmRBMpar");
        EXPECT_EQ(output_of(binary), output_of(original)) << c.kind;
        EXPECT_EQ(output_of(xml), output_of(original)) << c.kind;
    }
}

// A malformed command line must exit with 2 and the usage text, a well-formed one that fails while
// running with 1 and a single message. Standard output stays empty in both cases.
TEST(Statmodel, UsageAndFailures) {
    const std::string gmm = data_dir + "/gmm.xml";
    const std::string frames = data_dir + "/frames.txt";
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"gmm-score", gmm},
        {"gmm-score", gmm, frames, frames},
        {"score", gmm, frames},
        {"rbm-infer", "--mean", gmm},
        {"rbm-infer", "--means", gmm, frames},
        {"convert", "hmm", gmm, gmm},
        {"convert", "gmm", gmm},
    };
    for (const auto& args : usage_errors) {
        const ToolRun run = statmodel(args);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(run.err.find("usage: statmodel"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    const TempDir dir;
    { std::ofstream(dir.file("three.txt")) << "1 2 3\n"; }
    // The messages are compared byte for byte, so a change of wording in the library must be
    // repeated here. The rows cover a model that does not exist, a three-value frame for a
    // two-dimensional model, a GMM file read as an RBM, and a frames file read as a model.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } failures[] = {
        {{"gmm-score", dir.file("none.xml"), frames}, "statmodel: resource not found: " + dir.file("none.xml") + "\n"},
        {{"gmm-score", gmm, dir.file("three.txt")}, "statmodel: number of dimentions of input data does not accord\n"},
        {{"rbm-infer", gmm, frames}, "statmodel: vtype attribute not found\n"},
        {{"gmm-quantize", frames, frames}, "statmodel: invalid format (expected \"GMM parameter\")\n"},
    };
    for (const auto& f : failures) {
        const ToolRun run = statmodel(f.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, f.error);
        EXPECT_EQ(run.out, "");
    }
}

TEST(Statmodel, RunsAsAProcess) {
    const TempDir dir;
    const std::string program = VIMORA_STATMODEL;
    const auto run = [&](const std::string& args) {
        // The command goes through the shell unquoted, so the program, data and temporary paths
        // must hold no spaces or shell characters. Each call overwrites the same two capture
        // files.
        const int status = std::system((program + " " + args + " > " + dir.file("out") + " 2> " + dir.file("err")).c_str());
        std::ifstream out(dir.file("out"));
        // std::system returns a wait status, from which WEXITSTATUS takes the exit code. The child
        // has ended by then, so its output file is complete.
        return std::make_pair(WEXITSTATUS(status), std::string(std::istreambuf_iterator<char>(out), {}));
    };
    const auto [code, text] = run("gmm-quantize " + data_dir + "/gmm.xml " + data_dir + "/frames.txt");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, statmodel({"gmm-quantize", data_dir + "/gmm.xml", data_dir + "/frames.txt"}).out);
    EXPECT_EQ(run("gmm-quantize").first, 2);
    EXPECT_EQ(run("gmm-quantize " + dir.file("none.xml") + " " + data_dir + "/frames.txt").first, 1);
}

namespace {

// `step` applied to a copy of `p` as the set stores it (floats, Z from the factors).
MultiGMMParameter apply_step(MultiGMMParameter p, const EmStep& step) {
    // Assumes the layout of two_gaussian_start: two Gaussians, each with the mean and factor of
    // its own index, and mixture 0 over both.
    for (std::size_t i = 0; i < 2; ++i) {
        p.means[i] = step.means[i].cast<float>();
        p.chols[i] = step.chols[i].cast<float>();
        // Must follow the assignment of the factor: Z is computed from the rounded floats, not
        // from the double result of the step.
        p.gaussians[i].Z = MultiGMMParameter::compute_log_normalizer(p.chols[i]);
        p.mixtures[0].logweight[static_cast<Eigen::Index>(i)] =
            static_cast<float>(std::log(step.weights[static_cast<Eigen::Index>(i)]));
    }
    return p;
}

}  // namespace

TEST(Statmodel, GmmTrainFollowsEm) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "diagonal");
        const TempDir dir;
        const Eigen::MatrixXf frames = two_gaussian_frames(2, 500, full ? 51 : 52);
        {
            std::ofstream text(dir.file("frames.txt"));
            // Nine significant digits bring a float back exactly; with the default six the tool
            // would train on slightly different frames than the reference.
            text.precision(9);
            for (Eigen::Index t = 0; t < frames.cols(); ++t) text << frames(0, t) << ' ' << frames(1, t) << '\n';
        }
        MultiGMMParameter p = two_gaussian_start(2, full);
        p.dump_storage(dir.file("start.bin"), "");
        const ToolRun run = statmodel({"gmm-train", "--iterations", "5", "--stats", dir.file("stats.xml"),
                                       dir.file("start.bin"), dir.file("frames.txt"), dir.file("out.xml")});
        ASSERT_EQ(run.code, 0) << run.err;

        // The reference: five double EM steps from the same start.
        std::vector<double> expected_ll;
        MultiGMMParameter reference = p;
        for (int k = 0; k < 5; ++k) {
            const EmStep step = em_step(reference, frames, 0.01);
            expected_ll.push_back(step.average_ll);
            // Each step starts from the float-rounded result of the one before, so rounding builds
            // up as it does in a stored set.
            reference = apply_step(reference, step);
        }
        std::istringstream lines(run.out);
        std::string line;
        std::vector<double> printed;
        // Iterations are numbered from 1, and rfind with position 0 tests for a prefix, so a
        // missing, repeated or reordered line fails here.
        for (int k = 1; std::getline(lines, line); ++k) {
            const std::string head = "iteration " + std::to_string(k) + ": average log-likelihood ";
            ASSERT_EQ(line.rfind(head, 0), 0u) << line;
            printed.push_back(std::stod(line.substr(head.size())));
        }
        ASSERT_EQ(printed.size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_NEAR(printed[k], expected_ll[k], 1e-4 * std::abs(expected_ll[k])) << k;
            // In exact arithmetic an EM step does not lower the likelihood; the small slack is for
            // rounding.
            if (k > 0) EXPECT_GE(printed[k], printed[k - 1] - 1e-5 * std::abs(printed[k - 1])) << k;
        }

        MultiGMMParameter trained;
        trained.load_storage(dir.file("out.xml"), "text/xml");
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_LE((trained.means[i] - reference.means[i]).cwiseAbs().maxCoeff(), 2e-3) << i;
            EXPECT_LE((trained.chols[i] - reference.chols[i]).cwiseAbs().maxCoeff(), 2e-3) << i;
            // Weights are compared rather than their logs, so the tolerance is an absolute
            // difference in probability.
            EXPECT_NEAR(std::exp(trained.mixtures[0].logweight[static_cast<Eigen::Index>(i)]),
                        std::exp(reference.mixtures[0].logweight[static_cast<Eigen::Index>(i)]), 2e-3);
        }
        // After five iterations the means are close to the two sources.
        EXPECT_NEAR(trained.means[0][0], -1.0f, 0.3f);
        EXPECT_NEAR(trained.means[1][0], 1.5f, 0.3f);

        // The last statistics: one frame each, and they convert to the binary form and back.
        vimora::impl_host::MultiGMMStat stats;
        stats.load_storage(dir.file("stats.xml"), "text/xml");
        EXPECT_EQ(stats.total, 500.0);
        EXPECT_EQ(statmodel({"convert", "stats", dir.file("stats.xml"), dir.file("stats.bin")}).code, 0);
        vimora::impl_host::MultiGMMStat binary;
        binary.load_storage(dir.file("stats.bin"), "");
        EXPECT_EQ(binary.total, 500.0);
        EXPECT_EQ(binary.gaussian.get(1)->full, full);
    }
}

TEST(Statmodel, GmmTrainOptionsAndAlignment) {
    const TempDir dir;
    const std::string gmm = data_dir + "/gmm.xml";
    const std::string frames = data_dir + "/frames.txt";
    // The rows are a missing output, a zero and a non-numeric count, --weight-floor taking the
    // model path as its value, an unknown option, and the kind "stat" where "stats" is expected.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"gmm-train", gmm, frames},
        {"gmm-train", "--iterations", "0", gmm, frames, dir.file("o.xml")},
        {"gmm-train", "--iterations", "x", gmm, frames, dir.file("o.xml")},
        {"gmm-train", "--weight-floor", gmm, frames, dir.file("o.xml")},
        {"gmm-train", "--speed", "1", gmm, frames, dir.file("o.xml")},
        {"convert", "stat", gmm, gmm},
    };
    for (const auto& args : usage_errors) {
        const ToolRun run = statmodel(args);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(run.err.find("usage: statmodel"), std::string::npos);
    }
    // The committed set has two mixtures; an alignment sends frames to mixture 1.
    { std::ofstream(dir.file("align.txt")) << "1\n0\n1\n1\n"; }
    { std::ofstream(dir.file("short.txt")) << "1\n0\n"; }
    const ToolRun aligned = statmodel({"gmm-train", "--align", dir.file("align.txt"), "--variance-floor", "0.5",
                                       gmm, frames, dir.file("o.xml")});
    EXPECT_EQ(aligned.code, 0) << aligned.err;
    const MultiGMMParameter start = committed_gmm();
    const Eigen::MatrixXf f = committed_frames();
    double ll = 0;
    // Repeats align.txt, one mixture index per frame, and must change with it.
    const int mixtures[] = {1, 0, 1, 1};
    for (int t = 0; t < 4; ++t) ll += mixture_reference(start, static_cast<std::uint64_t>(mixtures[t]), f.col(t));
    // The text after the last space is the last printed average. It equals the average under the
    // starting set because an iteration reports the likelihood of the parameters it begins with.
    EXPECT_NEAR(std::stod(aligned.out.substr(aligned.out.rfind(' '))), ll / 4, 1e-5);
    // Two lines for four frames is a failure of the data, hence exit code 1 and not the usage
    // code.
    const ToolRun short_alignment = statmodel({"gmm-train", "--align", dir.file("short.txt"), gmm, frames, dir.file("o.xml")});
    EXPECT_EQ(short_alignment.code, 1);
    EXPECT_EQ(short_alignment.err, "statmodel: the alignment has 2 lines for 4 frames\n");
}
