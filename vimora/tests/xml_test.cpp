/*
 * Checks the XML helpers: fetching text and attributes, storing and copying nodes, reading
 * streams, parsing content types, and saving and loading whole objects. The node tests share a
 * fixture that keeps one document and its text. The storage tests use Probe, whose traits record
 * what the library passes them, so a test can tell whether the XML or the binary reader ran and
 * whether it got a root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "test_util.h"
#include "vimora/io/xml.h"

using namespace vimora;

namespace {

// Parses a text into a document held by the fixture.
class Xml : public ::testing::Test {
protected:
    // Nodes point into the buffer, which the parser modifies in place. Each call replaces the text
    // and clears the document, so nodes from an earlier call must not be used afterwards.
    XmlNode* parse(const std::string& text) {
        buffer_ = text;
        document_.clear();
        document_.parse<0>(buffer_.data());
        return document_.first_node();
    }
    std::string buffer_;
    XmlDocument document_;
};

}  // namespace

// A stored object whose traits keep what they were handed.
struct Probe : vimora::BinaryStreamableImpl<Probe>, vimora::XmlStorableImpl<Probe> {
    // Set only by the XML reader, so false after a load shows that the binary reader was chosen.
    // It is separate from had_root because the XML reader also runs for an empty document.
    bool loaded = false;
    bool had_root = false;
    std::string root_name;
    std::string value = "v1";
    std::string binary;
};

namespace vimora {
// Both traits specialisations must be declared before any code that would instantiate them for
// Probe, so they come ahead of the tests.
template <>
struct XmlStoreTraits<Probe> {
    static void load(Probe& p, const XmlNode* root) {
        // The root is null for a document without elements, in which case value keeps what it had.
        // Otherwise the root needs an item child with a value attribute.
        p.loaded = true;
        p.had_root = root != nullptr;
        if (root != nullptr) {
            p.root_name.assign(root->name(), root->name_size());
            p.value = fetch_attribute(root->first_node("item"), "value");
        }
    }
    static void dump(XmlNode* root, const Probe& p, XmlAllocator& document) {
        // The node keeps a pointer to its name instead of copying it, which works here because a
        // string literal lives as long as the program.
        XmlNode* item = document.allocate_node(rapidxml::node_element, "item");
        store_attribute(document, item, "value", p.value);
        root->append_node(item);
    }
};
template <>
struct BinaryStreamTraits<Probe> {
    static void load(Probe& p, std::istream& s) { p.binary = read_stream(s); }
    static void dump(std::ostream& s, const Probe& p) { s << p.binary; }
};
}  // namespace vimora

TEST_F(Xml, FetchTextJoinsDataAndCdataOnly) {
    // Text inside the child element is left out, while the CDATA content is joined without a gap
    // and the space before "three" is kept.
    XmlNode* e = parse("<a>one<b>child</b><![CDATA[two]]> three</a>");
    EXPECT_EQ(fetch_text(e), "onetwo three");
    EXPECT_EQ(fetch_text(parse("<a/>")), "");
}

TEST_F(Xml, FetchAttribute) {
    // Names are case-sensitive and the first match wins, so "type" gives A, not C, and "Type"
    // gives B. A null name gives the first attribute, whatever it is called.
    XmlNode* e = parse(R"(<layer type="A" id="x" Type="B" type="C" empty=""/>)");
    EXPECT_EQ(fetch_attribute(e, "type"), "A");
    EXPECT_EQ(fetch_attribute(e, "Type"), "B");
    EXPECT_EQ(fetch_attribute(e, "empty"), "");
    EXPECT_EQ(fetch_attribute(e, nullptr), "A");
    EXPECT_EQ(fetch_attribute_or_default(e, "id", "d"), "x");
    EXPECT_EQ(fetch_attribute_or_default(e, "ID", "d"), "d");
    try {
        fetch_attribute(e, "size");
        FAIL();
    } catch (const BaseRuntimeError& error) {
        EXPECT_STREQ(error.what(), "\"size\" i mandatory in layer");
        EXPECT_STREQ(error.function, "vimora::fetch_attribute");
        EXPECT_EQ(error.line, 26u);
    }
}

TEST_F(Xml, FetchAttributeList) {
    struct Case {
        const char* xml;
        const char* separators;
        const char* default_text;
        std::vector<std::string> expected;
    };
    // Each character of the separators splits on its own and empty pieces are kept, so "3, 4"
    // split at comma and space gives "3", "", "4". A value equal to the default text stays one
    // piece, whether it was absent or written out: "1,2" is not split. An attribute that is
    // present but empty gives one empty piece, not the default.
    const Case cases[] = {
        {R"(<e dims="3,,4"/>)", ",", "", {"3", "", "4"}},
        {R"(<e dims="3, 4"/>)", ", ", "", {"3", "", "4"}},
        {R"(<e/>)", ",", "", {""}},
        {R"(<e/>)", ",", "1,2", {"1,2"}},
        {R"(<e dims="1,2"/>)", ",", "1,2", {"1,2"}},
        {R"(<e dims=""/>)", ",", "x", {""}},
        {R"(<e dims="a;b,c"/>)", ",;", "", {"a", "b", "c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetch_attribute_list(parse(c.xml), "dims", c.separators, c.default_text),
                  c.expected)
            << c.xml;
}

TEST_F(Xml, StoreAndCopyNodes) {
    XmlNode* e = parse(R"(<a k="1"><b>t</b></a>)");
    // The string passed in is a temporary that is gone by the next line, so the attribute must
    // hold its own copy of "v".
    store_attribute(document_, e, "k2", std::string("v\0w", 3).substr(0, 1));
    EXPECT_EQ(fetch_attribute(e, "k2"), "v");
    XmlDocument other;
    XmlNode* copy = copy_node(other, e);
    other.append_node(copy);
    buffer_.assign(buffer_.size(), ' ');  // the copy owns its texts
    // Clearing the source frees its nodes too, so the checks below can pass only if the copy
    // depends on neither the old text nor the old document.
    document_.clear();
    EXPECT_EQ(fetch_attribute(copy, "k"), "1");
    EXPECT_EQ(fetch_attribute(copy, "k2"), "v");
    EXPECT_EQ(fetch_text(copy->first_node("b")), "t");
    // The angle brackets are stored as they are, since CDATA needs no escaping for them.
    XmlNode* cdata = make_cdata(other, "<raw>");
    EXPECT_EQ(cdata->type(), rapidxml::node_cdata);
    EXPECT_EQ(std::string(cdata->value(), cdata->value_size()), "<raw>");
}

TEST(XmlStreams, ReadStream) {
    std::istringstream in(std::string(10000, 'a'));
    EXPECT_EQ(read_stream(in).size(), 10000u);
    EXPECT_EQ(read_stream(in), "");  // at its end
    std::istringstream failed("abc");
    // A stream that has already failed reads as empty text instead of raising an error.
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(read_stream(failed), "");
    // The explicit length of 8 keeps the NUL in the string; a NUL inside the text raises an error.
    std::istringstream with_nul(std::string("<a>\0</a>", 8));
    EXPECT_THROW(read_stream(with_nul), BaseRuntimeError);
    std::istringstream big(std::string(5000, 'b'));
    // The second argument caps the size: 5000 bytes exceed 4096, and the call raises rather than
    // cutting the text short.
    EXPECT_THROW(read_stream(big, 4096), BaseRuntimeError);
}

TEST(XmlStreams, CheckMagic) {
    // Only the leading bytes have to match, so text after the magic is fine, but a stream that
    // ends too early does not match.
    std::istringstream exact("VimNNparrest");
    EXPECT_TRUE(check_magic(exact, "VimNNpar"));
    std::istringstream wrong("VimNNpaX");
    EXPECT_FALSE(check_magic(wrong, "VimNNpar"));
    std::istringstream shorter("VimNN");
    EXPECT_FALSE(check_magic(shorter, "VimNNpar"));
    std::istringstream empty("");
    EXPECT_FALSE(check_magic(empty, "VimNNpar"));
}

TEST(XmlStreams, ParseContentType) {
    struct Case {
        const char* text;
        const char* type;
        std::map<std::string, std::string> params;
    };
    // Spaces around names and values are trimmed, and a later parameter replaces an earlier one,
    // so a ends up as 2. An empty piece is stored under an empty name, and only the first equals
    // sign splits, giving x the value "y=z".
    const Case cases[] = {
        {"text/xml", "text/xml", {}},
        {"  text/xml \t", "text/xml", {}},
        {"text/xml; charset=utf-8", "text/xml", {{"charset", "utf-8"}}},
        {"text/xml;a = 1;;b;a=2", "text/xml", {{"a", "2"}, {"", ""}, {"b", ""}}},
        {"TEXT/XML", "TEXT/XML", {}},
        {"", "", {}},
        {"application/octet-stream;x=y=z", "application/octet-stream", {{"x", "y=z"}}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> params;
        EXPECT_EQ(parse_content_type(c.text, params), c.type) << c.text;
        EXPECT_EQ(params, c.params) << c.text;
    }
    EXPECT_TRUE(is_xml_content_type("text/xml; charset=utf-8"));
    EXPECT_FALSE(is_xml_content_type("Text/Xml"));
    EXPECT_FALSE(is_xml_content_type(""));
}

TEST(XmlStorage, DumpAndLoadRoundTrip) {
    Probe out;
    // These characters have special meaning in markup, so the value survives only if writing
    // escapes them and reading restores them.
    out.value = "a<&\"b";
    std::ostringstream text;
    out.dump_xml_stream(text, "NN");
    // Searching backwards from position 0 tests for a prefix. It stops before the value, so the
    // way the value is quoted and escaped is left open.
    EXPECT_EQ(text.str().rfind("<?xml version=\"1.0\"?>\n<NN>\n\t<item value=", 0), 0u) << text.str();

    Probe in;
    std::istringstream back(text.str());
    in.load_xml_stream(back);
    EXPECT_TRUE(in.had_root);
    EXPECT_EQ(in.root_name, "NN");
    EXPECT_EQ(in.value, "a<&\"b");
}

TEST(XmlStorage, EmptyDocumentHandsNoRootAndBadTextRaises) {
    Probe p;
    std::istringstream empty("");
    // An empty stream is not an error: the traits are still called, with a null root.
    p.load_xml_stream(empty);
    EXPECT_TRUE(p.loaded);
    EXPECT_FALSE(p.had_root);

    for (const std::string& bad : {std::string("<a><b></a>"), std::string("<a"), std::string(3000, '<') + "x"}) {
        std::istringstream in(bad);
        try {
            p.load_xml_stream(in);
            FAIL() << bad;
        } catch (const BaseRuntimeError& e) {
            EXPECT_STREQ(e.what(), "Failed to parse xml");
            EXPECT_STREQ(e.file, "vimora/include/vimora/io/xml");
            EXPECT_EQ(e.line, 178u);
            EXPECT_STREQ(e.function, "vimora::XmlStorableImpl<class Probe>::load_xml_stream");
        }
    }
}

TEST(XmlStorage, DeepNestingIsRefusedBeforeParsing) {
    std::string deep;
    // The quoted > in each start tag must not be taken for the end of the tag. The elements are
    // never closed, so the depth reaches 200000, which could exhaust the stack of a recursive
    // parser.
    for (int k = 0; k < 200000; ++k) deep += "<a x='>'>";
    Probe p;
    std::istringstream in(deep);
    EXPECT_THROW(p.load_xml_stream(in), BaseRuntimeError);
    std::string fine = "<r>";
    // None of these pieces adds lasting depth: the elements close themselves, and the tags inside
    // comments and CDATA are just text. A check that counted them would refuse this valid
    // document.
    for (int k = 0; k < 100; ++k) fine += "<a/><!-- <b> --><![CDATA[<c>]]>";
    fine += "<item value='ok'/></r>";
    std::istringstream ok(fine);
    p.load_xml_stream(ok);
    EXPECT_EQ(p.value, "ok");
}

TEST(XmlStorage, ContentTypeChoosesTheForm) {
    const vimora_test::TempDir temp;
    const std::string path = temp.file("probe");
    Probe p;
    p.value = "xml form";
    // Probe is passed twice because it provides both the binary and the XML interface; the content
    // type decides which one is used.
    dump_storage(p, p, path, "text/xml; charset=utf-8", "Probe");
    Probe q;
    load_storage(q, q, path, " text/xml");
    EXPECT_EQ(q.value, "xml form");
    EXPECT_EQ(q.root_name, "Probe");

    Probe r;
    // An empty content type selects the binary form, even though the file holds XML.
    load_storage(r, r, path, "");
    EXPECT_EQ(r.binary.rfind("<?xml", 0), 0u);  // the binary face read the same bytes
    EXPECT_FALSE(r.loaded);
}
