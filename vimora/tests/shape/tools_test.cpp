// nn_score and nn_convert as processes on a committed model that uses every kind: two branches
// into Concat and Merge, both keep-pace layers, the slices, a Print and a Softmax.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shape_fixture.h"

using namespace vimora_test;

namespace {

// Runs the two programs through the shell and judges them by exit code, standard output and
// standard error. Tools::run sends both streams to files in the test's temporary directory and
// returns their text in an Outcome. The expected scores come from reference(), which reads the
// same frames.txt that nn_score is given and evaluates the model independently of the library. The
// conversion tests need no reference: they compare files and outputs with each other.
const std::string data_dir = VIMORA_SHAPE_DATA;

struct Outcome {
    // The exit code, or -1 when the process did not end by a normal exit.
    int code;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string and no error, so callers check the exit code
// before they compare contents.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Tools : public ::testing::Test {
protected:
    // The arguments are pasted into a shell command without quotes, so paths must not hold blanks
    // or shell characters. Each run overwrites the same two files, which is why their text is read
    // before returning.
    Outcome run(const std::string& program, const std::string& args) {
        const std::string out = dir.file("out"), err = dir.file("err");
        const int status =
            std::system((program + " " + args + " > " + out + " 2> " + err).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out), file_text(err)};
    }
    Outcome score(const std::string& model) {
        return run(VIMORA_NN_SCORE, model + " " + data_dir + "/frames.txt");
    }
    Outcome convert(const std::string& args) { return run(VIMORA_NN_CONVERT, args); }

    // Created anew for each test, because the test framework builds a fresh fixture object every
    // time.
    TempDir dir;
};

// Reads each line up to the first text that is not a number; a trailing blank adds no value.
std::vector<std::vector<double>> numbers(const std::vector<std::string>& lines) {
    std::vector<std::vector<double>> rows;
    for (const auto& line : lines) {
        std::istringstream values(line);
        rows.emplace_back(std::istream_iterator<double>(values), std::istream_iterator<double>());
    }
    return rows;
}

// The model computed in double precision from the layers' formulas: the printed matrix (8 x T)
// and the scores.
void reference(Eigen::MatrixXd& printed, Eigen::MatrixXd& scores) {
    std::ifstream frames(data_dir + "/frames.txt");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<double> values((std::istream_iterator<double>(frames)), std::istream_iterator<double>());
    const Eigen::Index T = static_cast<Eigen::Index>(values.size() / 4);
    // Eigen stores matrices by column, so each run of four values in the file becomes one column,
    // that is one frame. 20 values give T = 5.
    const Eigen::MatrixXd x = Eigen::Map<Eigen::MatrixXd>(values.data(), 4, T);
    const Eigen::ArrayXXd sig = 1 / (1 + (-(0.5 * x.array() - 0.1)).exp());
    const Eigen::ArrayXXd tanh_out = (1.5 * x.array() + 0.2).tanh();
    Eigen::ArrayXXd cat(8, T);
    // Stacks the branches: sigmoid in rows 0 to 3, tanh in rows 4 to 7.
    cat << sig, tanh_out;
    const Eigen::ArrayXXd relu = x.array().max(0.0);
    const Eigen::ArrayXXd prelu = (x.array() > 0).select(x.array(), 0.3 * x.array());
    const Eigen::ArrayXXd merged = relu + prelu;
    // Rows 2 to 5 of the stack, so the last two sigmoid rows and the first two tanh rows. On
    // arrays, * multiplies element by element.
    const Eigen::ArrayXXd paced_product = cat.middleRows(2, 4) * merged;
    printed.resize(8, T);
    printed << paced_product.matrix(), merged.matrix();
    scores.resize(8, T);
    for (Eigen::Index t = 0; t < T; ++t) {
        // Subtracting the column's maximum makes the largest exponent 0, so exp cannot overflow,
        // and the shares stay the same. For two values 3 and 1 this gives 1 and exp(-1) = 0.368,
        // thus shares of about 0.731 and 0.269.
        const Eigen::ArrayXd e = ((printed.col(t).array() - printed.col(t).maxCoeff()) / 2).exp();
        scores.col(t) = (e / e.sum()).matrix();
    }
}

TEST_F(Tools, NnScorePrintsTheReferenceScoresAndThePrintLayersLines) {
    const Outcome xml = score(data_dir + "/every_kind.xml");
    ASSERT_EQ(xml.code, 0) << xml.err;
    std::vector<std::string> lines;
    std::istringstream text(xml.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    Eigen::MatrixXd printed, scores;
    reference(printed, scores);
    const auto T = static_cast<std::size_t>(printed.cols());
    // One header line, T lines from the Print layer and T lines of scores: 11 lines for 5 frames.
    // It must stop the test on a mismatch, as the iterator ranges below rely on this count.
    ASSERT_EQ(lines.size(), 1 + 2 * T) << xml.out;
    EXPECT_EQ(lines[0], "Layer:probe [8,5]");
    const auto printed_rows = numbers({lines.begin() + 1, lines.begin() + 1 + T});
    const auto score_rows = numbers({lines.begin() + 1 + T, lines.end()});
    for (std::size_t t = 0; t < T; ++t) {
        ASSERT_EQ(printed_rows[t].size(), 8u);
        ASSERT_EQ(score_rows[t].size(), 8u);
        EXPECT_EQ(lines[1 + t].back(), ' ');  // every printed value is followed by a blank
        for (Eigen::Index d = 0; d < 8; ++d) {
            const auto td = static_cast<Eigen::Index>(t);
            // Float arithmetic and Eigen's float tanh and exp against double precision.
            EXPECT_NEAR(printed_rows[t][d], printed(d, td), 1e-6 * std::max(1.0, std::abs(printed(d, td))));
            // Scores are shares between 0 and 1, so an absolute bound is enough here, while the
            // printed values above 1 get a relative one.
            EXPECT_NEAR(score_rows[t][d], scores(d, td), 1e-6);
        }
    }
}

TEST_F(Tools, NnConvertKeepsTheOutputByteForByte) {
    const std::string xml_model = data_dir + "/every_kind.xml";
    const Outcome to_binary = convert(xml_model + " " + dir.file("model.bin"));
    ASSERT_EQ(to_binary.code, 0) << to_binary.err;
    EXPECT_EQ(file_text(dir.file("model.bin")).rfind("VimNNpar", 0), 0u);
    const Outcome from_xml = score(xml_model), from_binary = score(dir.file("model.bin"));
    ASSERT_EQ(from_binary.code, 0) << from_binary.err;
    EXPECT_EQ(from_binary.out, from_xml.out);

    // Binary to XML and back: the same bytes, and the XML scores the same.
    ASSERT_EQ(convert(dir.file("model.bin") + " " + dir.file("model.XML")).code, 0);
    // Both conversions are asserted to succeed first; otherwise two missing files would read as
    // empty strings and compare equal.
    ASSERT_EQ(convert(dir.file("model.XML") + " " + dir.file("again.bin")).code, 0);
    EXPECT_EQ(file_text(dir.file("again.bin")), file_text(dir.file("model.bin")));
    EXPECT_EQ(score(dir.file("model.XML")).out, from_xml.out);
}

TEST_F(Tools, NnConvertRefusals) {
    // No argument, one and three: only exactly two are accepted. Wrong usage ends with code 2, a
    // failed conversion with code 1.
    for (const std::string args : {"", "one.xml", "a.xml b.bin c.bin"}) {
        const Outcome r = convert(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_EQ(r.err, "usage: nn_convert IN.(xml|bin) OUT.(xml|bin)\n");
    }
    const Outcome missing = convert(dir.file("none.xml") + " " + dir.file("out.bin"));
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "nn_convert: resource not found: " + dir.file("none.xml") + "\n");
    // The output must not exist after a failed load, so a caller cannot mistake a leftover file
    // for a result.
    EXPECT_FALSE(std::ifstream(dir.file("out.bin")).good());
    // A damaged layer: the library's message, nothing written.
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before nn_convert opens it. Only the temperature text is unusable.
        std::ofstream(dir.file("bad.xml"))
            << R"(<NN magic="VimNNpar" ninput="1" noutput="1"><layers><layer type="Softmax" id="s">)"
               R"(<temperature>warm</temperature></layer></layers><links>)"
               R"(<link from_id="_input" to_id="s"/><link from_id="s" to_id="_output"/></links></NN>)";
    }
    const Outcome bad = convert(dir.file("bad.xml") + " " + dir.file("bad.bin"));
    EXPECT_EQ(bad.code, 1);
    // Checks just the program's prefix, leaving the wording of the conversion error open.
    EXPECT_EQ(bad.err.rfind("nn_convert: ", 0), 0u) << bad.err;
    EXPECT_FALSE(std::ifstream(dir.file("bad.bin")).good());
}

}  // namespace
