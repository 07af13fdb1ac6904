/*
 * Checks how matrices and vectors are read from the text of an XML element, or from a resource it
 * refers to, and how they are written back. A test parses a literal with Element, hands its node
 * to a loader and compares the result with values built by hand. The matrix loader expands
 * placeholders from the ScriptEnv it is given, while the vector and row-major loaders are given
 * none and see variables of the process-wide instance. The writer tests go the other way: they
 * dump into a parsed element, then check its text or load it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "vimora/error.h"
#include "vimora/io/xml_matrix.h"

namespace xml_matrix_test {

using namespace vimora;

namespace {

// One parsed element, kept alive with its document.
class Element {
public:
    // The parser works in place: it needs a terminating NUL, writes into the buffer and leaves
    // nodes pointing at it. The text is therefore copied into a buffer of its own, and the object
    // must outlive each node taken from it.
    explicit Element(const std::string& xml) : buffer_(xml.begin(), xml.end()) {
        buffer_.push_back('\0');
        document_.parse<0>(buffer_.data());
    }
    XmlNode* get() { return document_.first_node(); }
    XmlDocument& document() { return document_; }

private:
    // Declared before the document so that it is destroyed after it, as the document's nodes point
    // into these characters.
    std::vector<char> buffer_;
    XmlDocument document_;
};

// The element dies on return, so this suits only results that own their values, such as the matrix
// returned here.
MatrixX<float> floats(const std::string& xml, std::shared_ptr<ScriptEnv> env) {
    Element e(xml);
    return load_matrix_xml<float>(e.get(), std::move(env));
}

// The first row sets the width, so there must be at least one row and the others must be just as
// long. For example, {{1, 2}, {3, 4}} gives a 2 x 2 matrix with 3 at (1, 0).
MatrixX<float> matrix(std::initializer_list<std::initializer_list<float>> rows) {
    MatrixX<float> m(static_cast<Eigen::Index>(rows.size()),
                     static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index r = 0;
    for (const auto& row : rows) {
        Eigen::Index c = 0;
        for (float v : row) m(r, c++) = v;
        ++r;
    }
    return m;
}

// Catches any std::exception, not just the library's own error type, and returns its message. The
// text "no error" means that the call returned normally.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class XmlMatrix : public ::testing::Test {
protected:
    // Each test gets a new environment, so variables set in one do not reach another. The folder
    // is shared, though, and files written there stay behind.
    void SetUp() override {
        env_ = std::make_shared<ScriptEnv>();
        dir_ = ::testing::TempDir();
        env_->set_var("model_dir", dir_);
    }
    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes can be read as
        // soon as the method returns. Binary mode keeps newlines and the binary matrix form
        // unchanged.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    std::shared_ptr<ScriptEnv> env_;
    std::string dir_;
};

TEST_F(XmlMatrix, InlineTextForms) {
    const MatrixX<float> expected = matrix({{1, 2}, {3, 4}});
    EXPECT_EQ(floats("<m>1 2;3 4</m>", env_), expected);
    EXPECT_EQ(floats("<m type=\"text/tab-separated-values\">1\t2;3\t4</m>", env_), expected);
    // The CDATA section and the plain text after it are joined before rows are split, giving "1
    // 2;3 4"; the comment adds nothing.
    EXPECT_EQ(floats("<m><![CDATA[1 2]]>;3 4<!-- c --></m>", env_), expected);
    // Blank lines and the line starting with # yield no rows, and a comma separates values as a
    // space does.
    EXPECT_EQ(floats("<m>\n  # weights\n  1,2\n  3,4\n</m>", env_), expected);
    // Any other content type reads the expanded text's bytes as the binary form.
    EXPECT_EQ(error_of([&] { floats("<m type=\"application/octet-stream\">1 2;3 4</m>", env_); }),
              "Failed to read matrix binary");
    EXPECT_EQ(error_of([&] { floats("<m TYPE=\"text/csv\">1 2</m>", env_); }), "no error");
}

TEST_F(XmlMatrix, PlaceholdersInText) {
    env_->set_var("n", std::string("3"));
    EXPECT_EQ(floats("<m>${n} 1;2 ${n}</m>", env_), matrix({{3, 1}, {2, 3}}));
    // A ";" that a placeholder produces ends a row too.
    EXPECT_EQ(floats("<m>${'1 2;3 4'}</m>", env_), matrix({{1, 2}, {3, 4}}));
    // An unknown name raises the script error itself rather than expanding to nothing.
    EXPECT_THROW(floats("<m>${nope}</m>", env_), script::ScriptError);
}

TEST_F(XmlMatrix, ReferencedResources) {
    write("w.txt", "5 6 7\n8 9 10\n");
    std::ostringstream bin;
    // The binary file comes from the library's own writer, so this part checks that the binary
    // writer and reader agree.
    dump_matrix_bin(bin, matrix({{1.5f}, {-2.5f}}));
    write("w.bin", bin.str());
    // The text of an element with a ref is ignored, valid matrix or not.
    EXPECT_EQ(floats("<m ref=\"${model_dir}/w.txt\">1 2;3 4</m>", env_),
              matrix({{5, 6, 7}, {8, 9, 10}}));
    EXPECT_EQ(floats("<m type=\"application/octet-stream\" ref=\"${model_dir}/w.bin\"/>", env_),
              matrix({{1.5f}, {-2.5f}}));
    Element ints("<m ref=\"${model_dir}/w.txt\"/>");
    // Row 1, column 2 is the last value of the second line, 10.
    EXPECT_EQ(load_matrix_xml<std::int32_t>(ints.get(), env_)(1, 2), 10);
    EXPECT_EQ(error_of([&] { floats("<m ref=\"${model_dir}/none.txt\"/>", env_); }),
              "resource not found: " + dir_ + "/none.txt");
}

// A ref of "-" is refused both when written out and when a placeholder produces it, so the check
// has to follow expansion. The second element also has valid text, which must not be used instead.
TEST_F(XmlMatrix, StandardInputIsRefused) {
    for (const char* xml : {"<m ref=\"-\"/>", "<m ref=\"${'-'}\">1</m>"}) {
        try {
            floats(xml, env_);
            FAIL() << xml;
        } catch (const BaseRuntimeError& e) {
            EXPECT_STREQ(e.function, "vimora::load_matrix_xml");
        }
    }
}

TEST_F(XmlMatrix, ElementTypes) {
    Element ints("<m>1 -2;+3 2147483647</m>");
    const MatrixX<std::int32_t> i = load_matrix_xml<std::int32_t>(ints.get(), env_);
    EXPECT_EQ(i(0, 1), -2);
    // The largest 32-bit signed value must come through exactly; a detour through float would
    // round it to 2147483648.
    EXPECT_EQ(i(1, 1), 2147483647);
    Element bad_int("<m>1.5</m>");
    EXPECT_EQ(error_of([&] { load_matrix_xml<std::int32_t>(bad_int.get(), env_); }),
              "Parse error in load_matrix_text");
    // Both values need real double parsing: 0.1 read as a float differs from the double 0.1, and
    // 1e300 is beyond the range of float.
    Element doubles("<m>0.1;1e300</m>");
    const MatrixX<double> d = load_matrix_xml<double>(doubles.get(), env_);
    EXPECT_EQ(d(0, 0), 0.1);
    EXPECT_EQ(d(1, 0), 1e300);
}

TEST(XmlMatrixProcessWide, VectorAndRowMajorReaders) {
    // A single row is taken whole, while several rows give their first column: the 3 x 2 case
    // yields 1, 2, 3 and drops 10, 20, 30.
    const struct {
        const char* xml;
        std::vector<float> values;
    } vectors[] = {
        {"<v>1 2 3 4</v>", {1, 2, 3, 4}},
        {"<v>1;2;3;4</v>", {1, 2, 3, 4}},
        {"<v>1 10;2 20;3 30</v>", {1, 2, 3}},
    };
    for (const auto& c : vectors) {
        Element e(c.xml);
        const Eigen::VectorXf v = load_vector_xml(e.get());
        EXPECT_EQ(std::vector<float>(v.data(), v.data() + v.size()), c.values) << c.xml;
    }
    Element e("<m>1 2 3;4 5 6</m>");
    RowMajorMatrixXf m;
    load_row_major_matrix_xml(m, e.get());
    ASSERT_EQ(m.rows(), 2);
    ASSERT_EQ(m.cols(), 3);
    // Compares the raw storage, because the order is the point: column-major storage would hold 1,
    // 4, 2, 5, 3, 6.
    EXPECT_EQ(std::vector<float>(m.data(), m.data() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // This variable stays set for the rest of the process, so its name must not clash with one
    // that another test relies on.
    ScriptEnv::get_instance()->set_var("xml_matrix_test_width", std::string("7"));
    Element placeholder("<v>${xml_matrix_test_width} 8</v>");
    EXPECT_EQ(load_vector_xml(placeholder.get())(0), 7.0f);
}

TEST(ReadAttribute, Integers) {
    Element e("<e a=\"12\" b=\"+12\" c=\"-2147483648\"/>");
    EXPECT_EQ(read_attribute<std::int32_t>(e.get(), "a"), 12);
    EXPECT_EQ(read_attribute<std::int32_t>(e.get(), "b"), 12);
    EXPECT_EQ(read_attribute<std::int32_t>(e.get(), "c"), std::numeric_limits<std::int32_t>::min());
    // The whole attribute must be one decimal integer in range: spaces on either side, a fraction,
    // an exponent, a hex prefix or a doubled sign are refused, as is 2147483648, one above the
    // maximum.
    for (const char* text : {"12.0", "", " 12", "12 ", "2147483648", "0x10", "1e3", "--1"}) {
        Element bad(std::string("<e n=\"") + text + "\"/>");
        try {
            read_attribute<std::int32_t>(bad.get(), "n");
            FAIL() << text;
        } catch (const BaseRuntimeError& err) {
            EXPECT_STREQ(err.what(), "attribute n cannot be parsed") << text;
            // The error's recorded position and function are compared as fixed values, so changing
            // them fails the test even if the message stays the same.
            EXPECT_STREQ(err.file, "vimora/include/vimora/io/xml");
            EXPECT_EQ(err.line, 79u);
            EXPECT_STREQ(err.function, "vimora::read_attribute");
            EXPECT_FALSE(err.cause);
        }
    }
    EXPECT_EQ(error_of([&] { read_attribute<std::int32_t>(e.get(), "missing"); }),
              "\"missing\" i mandatory in e");
}

TEST(ReadAttribute, Doubles) {
    // The name a occurs twice; the first one, "inf", must win over "7".
    Element e("<e a=\"inf\" b=\"-Infinity\" c=\"NaN\" d=\"1.5e3\" f=\"+.5\" a=\"7\"/>");
    EXPECT_EQ(read_attribute<double>(e.get(), "a"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(read_attribute<double>(e.get(), "b"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(read_attribute<double>(e.get(), "c")));
    EXPECT_EQ(read_attribute<double>(e.get(), "d"), 1500.0);
    EXPECT_EQ(read_attribute<double>(e.get(), "f"), 0.5);
    for (const char* text : {"1e", "1e+", "1.5-", "", " 1", "1,5", "abc"}) {
        Element bad(std::string("<e x=\"") + text + "\"/>");
        EXPECT_EQ(error_of([&] { read_attribute<double>(bad.get(), "x"); }),
                  "attribute x cannot be parsed")
            << text;
    }
}

// Expects the element to have exactly one child before reading its text, so a writer that leaves
// old nodes behind fails even if the joined text looks right.
std::string text_of(XmlNode* element) {
    EXPECT_NE(element->first_node(), nullptr);
    EXPECT_EQ(element->first_node()->next_sibling(), nullptr);
    return fetch_text(element);
}

TEST(XmlMatrixWriters, TextFormByteForByte) {
    // The old text and child element are there to be replaced by the dump.
    Element e("<m type=\"x\">old<child/>text</m>");
    const MatrixX<float> m = matrix({{1, 2.5f, -3}, {1e-7f, 123456789.f, 0.1f}});
    dump_matrix_xml(e.get(), m, e.document());
    // Each value is followed by a tab and each row by a newline. Six significant digits are kept,
    // so 123456789 becomes 1.23457e+08.
    EXPECT_EQ(text_of(e.get()), "1\t2.5\t-3\t\n1e-07\t1.23457e+08\t0.1\t\n");

    Element column("<m/>");
    dump_matrix_xml(column.get(), matrix({{1}, {2}, {3}}), column.document());
    // With a single column, each row ends in " ; " instead of a newline, the last one included.
    EXPECT_EQ(text_of(column.get()), "1\t ; 2\t ; 3\t ; ");

    Element vector("<v/>");
    Eigen::VectorXf v(2);
    v << 0.5f, -1.0f;
    dump_vector_xml(vector.get(), v, vector.document());
    EXPECT_EQ(text_of(vector.get()), "0.5\t ; -1\t ; ");

    Element doubles("<m/>");
    MatrixX<double> d(1, 2);
    d << 0.123456789, 1e300;
    dump_matrix_xml(doubles.get(), d, doubles.document());
    EXPECT_EQ(text_of(doubles.get()), "0.123457\t1e+300\t\n");
}

TEST(XmlMatrixWriters, ReadBack) {
    auto env = std::make_shared<ScriptEnv>();
    // Six digits are enough for each of these values, so the comparisons after reading back can be
    // exact. The trailing tabs and row ends must not add empty columns or rows.
    const MatrixX<float> m = matrix({{1, 2.5f, -3}, {0.25f, 1e6f, 7}});
    Element e("<m/>");
    dump_matrix_xml(e.get(), m, e.document());
    EXPECT_EQ(load_matrix_xml<float>(e.get(), env), m);
    RowMajorMatrixXf rm = load_row_major_matrix_xml(e.get());
    EXPECT_EQ(MatrixX<float>(rm), m);

    Element column("<m/>");
    dump_matrix_xml(column.get(), MatrixX<float>(m.col(1)), column.document());
    EXPECT_EQ(load_matrix_xml<float>(column.get(), env), MatrixX<float>(m.col(1)));

    Element vector("<v/>");
    const Eigen::VectorXf v = m.row(0).transpose();
    dump_vector_xml(vector.get(), v, vector.document());
    EXPECT_EQ(load_vector_xml(vector.get()), v);

    Element doubles("<m/>");
    MatrixX<double> d(2, 2);
    d << 0.5, -1, 1e-300, 4;
    dump_matrix_xml(doubles.get(), d, doubles.document());
    EXPECT_EQ(load_matrix_xml<double>(doubles.get(), env), d);
}

}  // namespace

}  // namespace xml_matrix_test
