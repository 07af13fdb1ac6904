/*
 * Checks how quantized matrices and vectors are written to and read from binary streams and XML
 * elements. The tests quantize small inputs and dump them, then load the dump as it is or with
 * something altered, such as a size field, an attribute or a child; some XML forms are written by
 * hand. Stored blocks are padded, so true sizes stand next to aligned ones, and many checks
 * concern whether these agree. Malformed content must raise BaseRuntimeError, while an absent name
 * in XML raises a plain std::runtime_error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vimora/error.h"
#include "vimora/io/quantized.h"
#include "test_util.h"

namespace quantized_storage_test {

using namespace vimora;
using vimora_test::random_matrix;

namespace {

// Neither size is aligned: 3 is padded to 4 and 20 to 32, so there is padding in both directions.
// The fixed seed gives the same matrix on each call.
QuantizedMatrix weights_3x20() {
    std::mt19937 rng(21);
    QuantizedMatrix q;
    quantize_matrix(q, random_matrix(rng, 3, 20, -1.0f, 2.0f), 'l');
    return q;
}

std::string binary_of(const QuantizedMatrix& q) {
    std::ostringstream out;
    dump_quantized_matrix_bin(out, q);
    return out.str();
}

// Padding bytes are compared too. The block sizes are asserted first, since memcmp() could
// otherwise read past the end of the shorter block.
void expect_same(const QuantizedMatrix& a, const QuantizedMatrix& b) {
    EXPECT_EQ(a.size_major, b.size_major);
    EXPECT_EQ(a.size_minor, b.size_minor);
    EXPECT_EQ(a.align_size_major, b.align_size_major);
    EXPECT_EQ(a.align_size_minor, b.align_size_minor);
    EXPECT_EQ(a.qvector, b.qvector);
    EXPECT_EQ(a.rqpmin, b.rqpmin);
    EXPECT_EQ(a.sumqp, b.sumqp);
    ASSERT_EQ(a.quantized_param.size(), b.quantized_param.size());
    EXPECT_EQ(0, std::memcmp(a.quantized_param.data(), b.quantized_param.data(),
                             a.quantized_param.size()));
}

// A document with one element to fill.
struct Element {
    // Appending the node matters: a dump called without an allocator needs a document above the
    // node.
    Element() {
        node = document.allocate_node(rapidxml::node_element, "qweight");
        document.append_node(node);
    }
    const XmlNode* child(const char* name) const { return node->first_node(name); }
    std::string text(const char* name) const { return fetch_text(child(name)); }
    XmlDocument document;
    // Owned by the memory pool of the document, so there is nothing to delete and it lives as long
    // as the Element.
    XmlNode* node;
};

// An element parsed from text, for hand-made forms.
struct Parsed {
    // Parsing works in place and the nodes point into the buffer, so the XML is first copied into
    // the object.
    explicit Parsed(const std::string& xml) : text(xml) {
        document.parse<rapidxml::parse_default>(text.data());
    }
    const XmlNode* root() const { return document.first_node(); }
    // Declared before document and therefore destroyed after it, so the nodes do not outlive their
    // characters.
    std::string text;
    XmlDocument document;
};

std::string missing_text(const std::function<void()>& load) {
    try {
        load();
    } catch (const BaseRuntimeError& e) {
        // The prefix keeps the two kinds apart: a test expecting the bare message fails if a
        // BaseRuntimeError is thrown. This handler stands first so that it is reached even if that
        // class derives from std::runtime_error.
        return std::string("library error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Overwrites sizeof(T) bytes and keeps the length, so the type of the argument decides how many
// bytes change. memcpy() allows offsets such as 44, which are not aligned for 8-byte values. The
// caller must keep the range inside bytes.
template <class T>
void put(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace

// ---- Binary ----------------------------------------------------------------------------------------

TEST(QuantizedMatrixBinary, A3x20MatrixTakes212BytesAndReadsBack) {
    const QuantizedMatrix q = weights_3x20();
    const std::string bytes = binary_of(q);
    // Four 4-byte sizes (16), two 8-byte counts and 3 scales (28), a count and 3 offsets (20), a
    // count and 3 sums (20), then 4 * 32 = 128 bytes: 212 in all.
    ASSERT_EQ(bytes.size(), 212u);
    std::int32_t sizes[4];
    std::memcpy(sizes, bytes.data(), sizeof sizes);
    EXPECT_EQ(sizes[0], 3);
    EXPECT_EQ(sizes[1], 20);
    EXPECT_EQ(sizes[2], 4);
    EXPECT_EQ(sizes[3], 32);
    // The scales are stored as a matrix of 3 rows and 1 column, hence two counts here but one
    // before each of the later vectors.
    std::int64_t counts[2];
    std::memcpy(counts, bytes.data() + 16, sizeof counts);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 1);

    // The extra text shows whether the loader stops right after its own 212 bytes.
    std::istringstream in(bytes + "tail");
    QuantizedMatrix back;
    quantize_matrix(back, Eigen::MatrixXf::Ones(7, 7), 'l');  // a block to be replaced
    load_quantized_matrix_bin(in, back);
    expect_same(back, q);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "tail");
}

TEST(QuantizedMatrixBinary, EveryTruncationIsRefused) {
    const std::string bytes = binary_of(weights_3x20());
    // Cuts at each length from 0 to 211, so the data ends inside fields as well as between them.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        std::istringstream in(bytes.substr(0, size));
        QuantizedMatrix q;
        EXPECT_THROW(load_quantized_matrix_bin(in, q), BaseRuntimeError) << size;
    }
}

TEST(QuantizedMatrixBinary, RefusesInconsistentSizesAndCounts) {
    const std::string good = binary_of(weights_3x20());
    // "at" is the byte offset in the dump, and "wide" tells an 8-byte count from a 4-byte size.
    struct Case {
        const char* what;
        std::size_t at;
        std::int64_t value;
        bool wide;
    };
    // The offsets follow from the layout: sizes at 0, 4, 8 and 12, scale counts at 16 and 24, then
    // 32 + 3 * 4 = 44 for the offset count and 44 + 8 + 3 * 4 = 64 for the sum count.
    const Case cases[] = {
        {"negative size_major", 0, -3, false},
        {"negative size_minor", 4, -20, false},
        {"align_size_major below size_major", 8, 2, false},
        {"align_size_major not a multiple of 4", 8, 5, false},
        {"align_size_minor not size_minor rounded to 16", 12, 48, false},
        {"align_size_minor not a multiple of 16", 12, 20, false},
        {"size_minor beyond 33025", 4, 40000, false},
        {"scale rows other than size_major", 16, 4, true},
        {"scale columns other than 1", 24, 2, true},
        {"offset count other than size_major", 44, 2, true},
        {"sum count other than size_major", 64, 4, true},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        // The width must match the field: 8 bytes written over a 4-byte size would change the next
        // size too.
        if (c.wide)
            put(bytes, c.at, c.value);
        else
            put(bytes, c.at, static_cast<std::int32_t>(c.value));
        std::istringstream in(bytes);
        QuantizedMatrix q;
        EXPECT_THROW(load_quantized_matrix_bin(in, q), BaseRuntimeError) << c.what;
    }
}

TEST(QuantizedMatrixBinary, HugeClaimsWithoutTheDataAllocateNothingLarge) {
    // 2^31 - 4 vectors of 33040 bytes claimed, a few bytes present: refused before any large
    // allocation (the test binary fails any allocation above its cap).
    std::string bytes(48, '\0');
    // These sizes agree with each other: 2^31 - 4 is a multiple of 4, and 33025 rounds up to
    // 33040, a multiple of 16. The refusal therefore has to come from the missing data.
    put(bytes, 0, std::int32_t{2147483644});
    put(bytes, 4, std::int32_t{33025});
    put(bytes, 8, std::int32_t{2147483644});
    put(bytes, 12, std::int32_t{33040});
    // The count matches size_major. The scales alone would take about 8.6 GB, of which 16 bytes
    // are present.
    put(bytes, 16, std::int64_t{2147483644});
    put(bytes, 24, std::int64_t{1});
    std::istringstream in(bytes);
    QuantizedMatrix q;
    EXPECT_THROW(load_quantized_matrix_bin(in, q), BaseRuntimeError);
}

TEST(QuantizedVectorBinary, RoundTripAndRefusals) {
    QuantizedVector v;
    quantize_vector(v, (Eigen::VectorXf(5) << -1, 3, 0, 2, 2.5f).finished());
    std::ostringstream out;
    dump_quantized_vector_bin(out, v);
    const std::string bytes = out.str();
    // Five 4-byte fields, then 5 values padded to 16 bytes.
    ASSERT_EQ(bytes.size(), 20u + 16u);

    std::istringstream in(bytes);
    QuantizedVector back;
    load_quantized_vector_bin(in, back);
    EXPECT_EQ(back.size_minor, 5);
    EXPECT_EQ(back.align_size_minor, 16);
    EXPECT_EQ(back.qparam, v.qparam);
    EXPECT_EQ(back.rqpmin, v.rqpmin);
    EXPECT_EQ(back.sumqp, v.sumqp);
    EXPECT_EQ(0, std::memcmp(back.quantized_param.data(), v.quantized_param.data(), 16));

    // 30 bytes end inside the padded block, after all five fields.
    std::istringstream short_stream(bytes.substr(0, 30));
    EXPECT_THROW(load_quantized_vector_bin(short_stream, back), BaseRuntimeError);
    std::string misaligned = bytes;
    // Offset 4 holds align_size_minor. 32 is a multiple of 16 but not the nearest one above 5.
    put(misaligned, 4, std::int32_t{32});
    std::istringstream misaligned_stream(misaligned);
    EXPECT_THROW(load_quantized_vector_bin(misaligned_stream, back), BaseRuntimeError);
}

// ---- XML -------------------------------------------------------------------------------------------

TEST(QuantizedMatrixXml, WritesSizesThenFourTabSeparatedChildren) {
    const QuantizedMatrix q = weights_3x20();
    Element e;
    // A child and an attribute are present before the dump: the child must go and the attribute
    // must stay.
    e.node->append_node(e.document.allocate_node(rapidxml::node_element, "stale"));
    e.node->append_attribute(e.document.allocate_attribute("keep", "1"));
    dump_quantized_matrix_xml(e.node, q);

    EXPECT_EQ(e.child("stale"), nullptr);
    std::vector<std::string> attributes;
    // rapidxml names need not end in a zero byte, so the strings are built with their size.
    for (const XmlAttribute* a = e.node->first_attribute(); a; a = a->next_attribute())
        attributes.emplace_back(a->name(), a->name_size());
    EXPECT_EQ(attributes, (std::vector<std::string>{"keep", "size_major", "size_minor",
                                                    "align_size_major", "align_size_minor"}));
    EXPECT_EQ(fetch_attribute(e.node, "align_size_minor"), "32");
    std::vector<std::string> children;
    for (const XmlNode* c = e.node->first_node(); c; c = c->next_sibling())
        children.emplace_back(c->name(), c->name_size());
    EXPECT_EQ(children, (std::vector<std::string>{"qvector", "rqpmin", "sumqp", "quantized_param"}));

    const std::string bytes = e.text("quantized_param");
    // 128 values need 127 separators, so no tab follows the last one.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\t'), 127);
    std::vector<int> values;
    std::istringstream fields(bytes);
    for (int v; fields >> v;) values.push_back(v);
    ASSERT_EQ(values.size(), 128u);
    for (int k = 0; k < 128; ++k) {
        // Values from 96 on are the fourth vector, which is all padding, and k % 32 >= 20 is the
        // tail of each vector: k = 52 is byte 20 of the second one.
        if (k >= 96 || k % 32 >= 20) {
            EXPECT_EQ(values[k], 0) << k;
        }
    }
}

TEST(QuantizedMatrixXml, ScalesAreWrittenAsShortestGeneralText) {
    Eigen::MatrixXf m(2, 2);
    m << 0, 1, -0.5f, 1.5f;
    QuantizedMatrix q;
    quantize_matrix(q, m, 'l');
    Element e;
    dump_quantized_matrix_xml(e.node, q, &e.document);
    // The scale is 255 divided by the range of the row: 255 / 1 = 255 and 255 / (1.5 + 0.5) =
    // 127.5.
    EXPECT_EQ(e.text("qvector"), "255\t127.5");
    // Lowest value times scale, rounded: -0.5 * 127.5 = -63.75 becomes -64.
    EXPECT_EQ(e.text("rqpmin"), "0\t-64");
    // In the second row -0.5 maps to -64 + 64 = 0 and 1.5 to 191 + 64 = 255, so both rows sum to
    // 255.
    EXPECT_EQ(e.text("sumqp"), "255\t255");
}

TEST(QuantizedMatrixXml, RoundTripKeepsEveryFieldAndEveryProduct) {
    std::mt19937 rng(5);
    QuantizedMatrix q;
    quantize_matrix(q, random_matrix(rng, 7, 29, -0.7f, 1.3f), 'l');
    Element e;
    dump_quantized_matrix_xml(e.node, q);
    QuantizedMatrix back;
    load_quantized_matrix_xml(e.node, back);
    expect_same(back, q);

    const Eigen::VectorXf x = random_matrix(rng, 29, 1, -0.7f, 1.3f);
    Eigen::VectorXf before, after;
    quantized_product_vector(q, x, before);
    quantized_product_vector(back, x, after);
    // Equal fields lead to the same arithmetic, so the floats can be compared exactly; a scale
    // that lost digits in the text could show here.
    EXPECT_EQ(before, after);
}

TEST(QuantizedMatrixXml, MissingNamesAreReportedInReadingOrder) {
    const QuantizedMatrix q = weights_3x20();
    for (const char* name : {"size_major", "size_minor", "align_size_major", "align_size_minor"}) {
        Element e;
        dump_quantized_matrix_xml(e.node, q);
        // One attribute is taken away per round, and the expected message includes the blank at
        // its end.
        e.node->remove_attribute(e.node->first_attribute(name));
        QuantizedMatrix back;
        EXPECT_EQ(missing_text([&] { load_quantized_matrix_xml(e.node, back); }),
                  "\"<" + std::string(name) + ">\" not found in \"QuantizedMatrix\" ");
    }
    Element e;
    dump_quantized_matrix_xml(e.node, q);
    // sumqp is read after qvector and rqpmin and before the bytes, so the checks below find the
    // earlier fields filled and the later ones empty. A failed load can thus leave a partly filled
    // matrix.
    e.node->remove_node(e.node->first_node("sumqp"));
    QuantizedMatrix back;
    EXPECT_EQ(missing_text([&] { load_quantized_matrix_xml(e.node, back); }),
              "\"<sumqp>\" not found in \"QuantizedMatrix\" ");
    // What was read before the missing child stays.
    EXPECT_EQ(back.size_major, 3);
    EXPECT_EQ(back.align_size_minor, 32);
    EXPECT_EQ(back.qvector, q.qvector);
    EXPECT_EQ(back.rqpmin, q.rqpmin);
    EXPECT_EQ(back.sumqp.size(), 0);
    EXPECT_FALSE(back.quantized_param);
}

TEST(QuantizedMatrixXml, FieldsAreCutAtRunsOfTabs) {
    // Two tabs in a row separate just two fields, and " 4x" reads as 4. An align_size_major equal
    // to size_major is accepted here, though 2 is no multiple of 4.
    Parsed two("<q size_major='2' size_minor='1' align_size_major='2' align_size_minor='16'>"
               "<qvector>1\t\t2</qvector><rqpmin>-3\t 4x</rqpmin><sumqp>5\t6</sumqp>"
               "<quantized_param>7\t\t300</quantized_param></q>");
    QuantizedMatrix q;
    load_quantized_matrix_xml(two.root(), q);
    EXPECT_EQ(q.qvector, Eigen::Vector2f(1, 2));
    EXPECT_EQ(q.rqpmin, (QuantizedIntVector(2) << -3, 4).finished());
    ASSERT_EQ(q.quantized_param.size(), 32u);
    EXPECT_EQ(q.quantized_param.data()[0], 7);
    // 300 does not fit in a byte, and its low eight bits stay: 300 - 256 = 44.
    EXPECT_EQ(q.quantized_param.data()[1], 300 & 0xFF);
    // Two values are given for 2 * 16 = 32 bytes; the rest must be zero.
    for (int k = 2; k < 32; ++k) EXPECT_EQ(q.quantized_param.data()[k], 0) << k;

    Parsed trailing("<q size_major='3' size_minor='1' align_size_major='3' align_size_minor='16'>"
                    "<qvector>1\t2\t</qvector><rqpmin>0\t0\t0</rqpmin><sumqp>0\t0\t0</sumqp>"
                    "<quantized_param></quantized_param></q>");
    load_quantized_matrix_xml(trailing.root(), q);
    // The tab after 2 opens a third, empty field that reads as 0, which makes up the count of 3.
    EXPECT_EQ(q.qvector, Eigen::Vector3f(1, 2, 0));
}

TEST(QuantizedMatrixXml, RefusesInconsistentForms) {
    const std::string head =
        "<q size_major='2' size_minor='3' align_size_major='4' align_size_minor='16'>";
    const std::string tail = "</q>";
    const std::string good_children =
        "<qvector>1\t2</qvector><rqpmin>0\t0</rqpmin><sumqp>0\t0</sumqp>"
        "<quantized_param>1\t2</quantized_param>";
    {
        // Shows that the shared parts load when left alone, so a refusal below comes from the
        // altered piece.
        Parsed good(head + good_children + tail);
        QuantizedMatrix q;
        EXPECT_NO_THROW(load_quantized_matrix_xml(good.root(), q));
    }
    // In order: align_size_minor 32 where 3 rounds to 16, align_size_major 3 for size 2, a
    // negative size, too few scales, too many offsets, no sums, and too many bytes. Too few bytes
    // are accepted, as the good form shows with 2 of 64.
    const std::string refused[] = {
        "<q size_major='2' size_minor='3' align_size_major='4' align_size_minor='32'>" +
            good_children + tail,
        "<q size_major='2' size_minor='3' align_size_major='3' align_size_minor='16'>" +
            good_children + tail,
        "<q size_major='-2' size_minor='3' align_size_major='0' align_size_minor='16'>" +
            good_children + tail,
        head + "<qvector>1</qvector><rqpmin>0\t0</rqpmin><sumqp>0\t0</sumqp>" +
            "<quantized_param/>" + tail,
        head + "<qvector>1\t2</qvector><rqpmin>0\t0\t0</rqpmin><sumqp>0\t0</sumqp>" +
            "<quantized_param/>" + tail,
        head + "<qvector>1\t2</qvector><rqpmin>0\t0</rqpmin><sumqp></sumqp>" +
            "<quantized_param/>" + tail,
        // 65 bytes for a block of 4 x 16
        head + "<qvector>1\t2</qvector><rqpmin>0\t0</rqpmin><sumqp>0\t0</sumqp><quantized_param>" +
            [] {
                // One 0 and then 64 more, which is one above the 4 * 16 bytes of the block.
                std::string t = "0";
                for (int k = 1; k < 65; ++k) t += "\t0";
                return t;
            }() +
            "</quantized_param>" + tail,
    };
    for (const std::string& text : refused) {
        Parsed form(text);
        QuantizedMatrix q;
        EXPECT_THROW(load_quantized_matrix_xml(form.root(), q), BaseRuntimeError) << text;
    }
}

TEST(QuantizedMatrixXml, AnElementOutsideADocumentNeedsAnAllocator) {
    XmlDocument document;
    // Allocated from the document but not appended, so no document can be found by walking up from
    // the node.
    XmlNode* loose = document.allocate_node(rapidxml::node_element, "qweight");
    EXPECT_THROW(dump_quantized_matrix_xml(loose, weights_3x20()), BaseRuntimeError);
    dump_quantized_matrix_xml(loose, weights_3x20(), &document);
    EXPECT_NE(loose->first_node("quantized_param"), nullptr);
}

TEST(QuantizedVectorXml, RoundTripAndMissingNames) {
    QuantizedVector v;
    quantize_vector(v, (Eigen::VectorXf(3) << 0.1f, 0.7f, -0.3f).finished());
    Element e;
    dump_quantized_vector_xml(e.node, v);
    std::vector<std::string> attributes;
    for (const XmlAttribute* a = e.node->first_attribute(); a; a = a->next_attribute())
        attributes.emplace_back(a->name(), a->name_size());
    // The scale, offset and sum of a vector are single numbers and stored as attributes, where the
    // matrix has children.
    EXPECT_EQ(attributes, (std::vector<std::string>{"size_minor", "align_size_minor", "qparam",
                                                    "rqpmin", "sumqp"}));
    QuantizedVector back;
    load_quantized_vector_xml(e.node, back);
    EXPECT_EQ(back.size_minor, 3);
    EXPECT_EQ(back.align_size_minor, 16);
    EXPECT_EQ(back.qparam, v.qparam);
    EXPECT_EQ(back.rqpmin, v.rqpmin);
    EXPECT_EQ(back.sumqp, v.sumqp);
    // All 16 bytes are compared, including the 13 of padding.
    EXPECT_EQ(0, std::memcmp(back.quantized_param.data(), v.quantized_param.data(), 16));

    e.node->remove_attribute(e.node->first_attribute("qparam"));
    EXPECT_EQ(missing_text([&] { load_quantized_vector_xml(e.node, back); }),
              "\"<qparam>\" not found in \"QuantizedVector\" ");
}

}  // namespace quantized_storage_test
