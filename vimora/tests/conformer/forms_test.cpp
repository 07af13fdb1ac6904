// The conformer block's stored forms: binding the named sub-layers, the binary and XML readers
// and writers, the registrations and damaged records.
#include "conformer_fixture.h"
#include "conformer/conformer_records.h"

#include <cstring>


namespace forms_test {

using namespace vimora_test;

// Checks that a block survives a trip through each stored form and that bad input is refused with
// an exact message. Tests assemble records or XML by hand, load them, then compare the block's
// fields, its sub-layer list and the text or bytes it writes back. The sub-layers are mostly
// TestScale, whose factor shows which entry ended up bound to a name. The builder registry is
// shared by the tests, so one that changes a registration has to set it again before it ends.
const std::string wrong_label = "invalid format (expected \"Conformer Layer\")";

// Loads through the class's own reader, not the builder, so Layer alone decides which label is
// accepted. The bytes start at the label, and the name "block" comes from here because the record
// has no field for it.
template <class Layer = ConformerLayer>
std::shared_ptr<Layer> from_binary(const std::string& bytes) {
    auto layer = std::make_shared<Layer>("block");
    std::istringstream in(bytes);
    layer->load_binary(in);
    return layer;
}
// The cast is to a reference, so a component bound to anything but a ScaleLayer throws
// std::bad_cast instead of giving a wrong factor.
float factor_of(const ConformerLayer& block, ConformerLayer::Component which) {
    return dynamic_cast<const vimora::test_layers::ScaleLayer&>(*block.component(which)).factor();
}

// The 18 names as TestScale elements (mha1 too: the forms do not run the block).
std::string scale_elements() {
    std::string out;
    for (const auto& name : the_names()) out += element("TestScale", name, " factor=\"2\"");
    return out;
}

using ConformerForms = ConformerTest;

// Binding looks names up exactly, case included, and needs all 18. The first one missing, in
// component order, is the one reported. Duplicates, empty names and unknown names do not stop a
// load.
TEST_F(ConformerForms, BindingTheNamedSubLayers) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        const char* error;  // empty: binds
    };
    std::vector<std::string> no_norm6 = the_names();
    no_norm6.pop_back();
    std::vector<std::string> two_fc1 = the_names();
    two_fc1.push_back("fc1");
    std::vector<std::string> other_case = the_names();
    // Index 6 is where "norm3" stands, so this record has an entry in every position yet still
    // lacks that name.
    other_case[6] = "Norm3";
    std::vector<std::string> extras = the_names();
    extras.insert(extras.begin() + 3, "");
    extras.push_back("extra");
    const std::vector<Case> cases = {
        {"no entry", {}, "\"norm1\" sublayer not found in ConformerLayer"},
        {"only norm6 missing", no_norm6, "\"norm6\" sublayer not found in ConformerLayer"},
        {"a name in another case", other_case, "\"norm3\" sublayer not found in ConformerLayer"},
        {"two fc1", two_fc1, ""},
        {"unbound extras", extras, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = record_of(c.names);
        if (*c.error != '\0') {
            EXPECT_EQ(error_of([&] { from_binary(bytes); }), c.error);
            continue;
        }
        const auto block = from_binary(bytes);
        // An assertion that ends the test here, because the loop below indexes sublayers by the
        // positions of c.names.
        ASSERT_EQ(block->sublayers.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(block->sublayers[i]->get_name(), c.names[i]);
        // The first fc1 in list order binds; every listed sub-layer is written again.
        EXPECT_EQ(factor_of(*block, ConformerLayer::fc1), 2.0f);
        EXPECT_EQ(binary(*block), bytes);
        const auto state = std::dynamic_pointer_cast<ConformerLayerState>(block->create_state());
        // The states are keyed by sub-layer object, not by name, so two entries called fc1 still
        // count as two.
        EXPECT_EQ(state->sublayer_states.size(), c.names.size());
    }
}

// The trailing data is read and then forgotten: 19 bytes go in after the entries, and the writer
// puts the four zero bytes of empty_block in their place. The literal 18 has to equal the number
// of names in the_names().
TEST_F(ConformerForms, BinaryRoundTripDropsTheOptionalData) {
    const std::string optional = bytes_of<std::int32_t>(1) + bytes_of<std::int32_t>(3) + "abc" +
                                 bytes_of<std::int32_t>(0) + bytes_of<std::int32_t>(7);
    const std::string entries = all_names(the_names());
    const auto block = from_binary(record("Conformer", 5, 0, 18, entries, optional));
    EXPECT_EQ(block->cache_frame, 5);
    EXPECT_FALSE(block->last_layer);
    EXPECT_EQ(binary(*block), record("Conformer", 5, 0, 18, entries));
    // Any value other than zero is true, written back as 1.
    EXPECT_EQ(binary(*from_binary(record("Conformer", 5, 42, 18, entries))),
              record("Conformer", 5, 1, 18, entries));

    const auto compressed = from_binary<CompressedConformerLayer>(
        record("CompressedConformer", 2, 1, 18, entries, optional));
    EXPECT_EQ(compressed->get_type(), "CompressedConformer");
    EXPECT_EQ(binary(*compressed), record("CompressedConformer", 2, 1, 18, entries));
}

TEST_F(ConformerForms, BinaryRecordsRefused) {
    const std::string entries = all_names(the_names());
    struct Case {
        const char* name;
        std::function<void()> load;
        std::string error;
    };
    // Each reader accepts its own label only, and a stream that runs out gives the same message as
    // a wrong label. With a count of 2^60 the stream holds just 18 entries and four more bytes.
    // With a name length of 1000 only nine bytes follow it.
    const std::vector<Case> cases = {
        {"compressed label to the plain reader",
         [&] { from_binary(record("CompressedConformer", 1, 0, 18, entries)); }, wrong_label},
        {"plain label to the compressed reader",
         [&] { from_binary<CompressedConformerLayer>(record("Conformer", 1, 0, 18, entries)); },
         wrong_label},
        {"negative cache_frame", [&] { from_binary(record("Conformer", -1, 0, 18, entries)); },
         "Layer Conformer cannot keep a negative cache_frame (-1)"},
        {"more entries than the stream holds",
         [&] { from_binary(record("Conformer", 1, 0, std::uint64_t{1} << 60, entries)); },
         wrong_label},
        {"a name longer than the stream",
         [&] { from_binary(record("Conformer", 1, 0, 1, bytes_of<std::uint64_t>(1000) + "norm1")); },
         wrong_label},
        {"an unregistered kind",
         [&] { from_binary(record("Conformer", 1, 0, 1, text_field("norm1") + text_field("Nope"))); },
         "Nope is not registered in the builder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.load), c.error);
    }
    // A stream that ends inside the fields after the label.
    const std::string whole = record("Conformer", 1, 0, 18, entries);
    // The bound is 9 bytes of label, 16 of cache_frame, last and count, and 8 for the length of
    // the first name. The longest prefix, 32 bytes, therefore stops one byte short of that length.
    for (std::size_t n = 0; n < 9 + 16 + 8; ++n)
        EXPECT_EQ(error_of([&] { from_binary(whole.substr(0, n)); }), wrong_label) << n;
}

TEST_F(ConformerForms, TruncatedAndMutatedRecordsUnderTheAllocationCap) {
    const auto block = from_binary(record_of(the_names()));
    const std::string bytes = binary(*block);
    const auto factory = vimora::Builder<vimora::NNLayerBuilder>::get_factory("CompressedConformer");
    const auto compressed = std::make_shared<CompressedConformerLayer>(*block);
    const std::string stored = binary(*compressed);
    expect_prefixes_refused(stored, [&](std::istream& in) { factory("block", nullptr, in); });
    // Each byte in turn is set to three values, which makes lengths and counts huge, negative or
    // zero. A damaged record may still load, for instance when the byte belongs to a factor, so
    // both a result and a std::exception are accepted. Any other exception or a crash fails the
    // test.
    for (std::size_t at = 0; at < stored.size(); ++at)
        for (const char value : {'\xff', '\x7f', '\x00'}) {
            std::string damaged = stored;
            damaged[at] = value;
            std::istringstream in(damaged);
            try {
                factory("block", nullptr, in);
            } catch (const std::exception&) {
            }
        }
    EXPECT_EQ(bytes.substr(0, 9), "Conformer");
}

TEST_F(ConformerForms, XmlAttributes) {
    struct LastLayer {
        const char* text;  // nullptr: absent
        bool value;
    };
    for (const LastLayer c : std::vector<LastLayer>{
             {"FALSE", false}, {"0", false}, {"", true}, {"x", true}, {nullptr, false}, {"True", true}}) {
        // An absent attribute has to be handled apart, since a std::string must not be built from
        // a null pointer. Absent means false, whereas present but empty means true.
        const std::string attr = c.text == nullptr ? "" : std::string(" last_layer=\"") + c.text + "\"";
        const auto block = conformer_from_xml("<layer type=\"Conformer\" id=\"b\" cache_frame=\"3\"" +
                                              attr + "><sublayers>" + scale_elements() +
                                              "</sublayers></layer>");
        EXPECT_EQ(block->last_layer, c.value) << (c.text ? c.text : "absent");
    }
    const auto with_cache = [](const std::string& text) {
        return "<layer type=\"Conformer\" id=\"b\" cache_frame=\"" + text + "\"><sublayers>" +
               scale_elements() + "</sublayers></layer>";
    };
    // The number is parsed as std::stoi does it: leading blanks and a sign are accepted, and
    // parsing stops at the first character that is not a digit.
    EXPECT_EQ(conformer_from_xml(with_cache("16ab"))->cache_frame, 16);
    EXPECT_EQ(conformer_from_xml(with_cache(" +7"))->cache_frame, 7);
    // Caught by type instead of through error_of, so the exception class is checked too. The
    // expected words are those of the MSVC library; with another standard library they match only
    // if the loader supplies them itself.
    try {
        conformer_from_xml(with_cache("ab"));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    try {
        // Eleven digits do not fit a 32-bit int, which is a different exception from text without
        // digits.
        conformer_from_xml(with_cache("99999999999"));
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
    EXPECT_EQ(error_of([&] { conformer_from_xml(with_cache("-1")); }),
              "Layer Conformer cannot keep a negative cache_frame (-1)");
}

TEST_F(ConformerForms, XmlStructureAndRoundTrip) {
    // Two sublayers groups read in document order into one list; "format" is read and ignored.
    const std::vector<std::string> names = the_names();
    std::string first, second;
    // Seven elements go into the first group and eleven into the second, which also gets the extra
    // counter, hence 19 sub-layers. The factor is the index, so norm6, the last of the 18, must
    // carry 17.
    for (std::size_t i = 0; i < names.size(); ++i)
        (i < 7 ? first : second) +=
            element("TestScale", names[i], " format=\"application/binary\" factor=\"" + std::to_string(i) + "\"");
    const std::string source = "<layer type=\"Conformer\" id=\"b\" cache_frame=\"-0\" last_layer=\"TRUE\"><sublayers>" +
                            first + "</sublayers><other/><sublayers>" + second +
                            element("TestCounter", "extra") + "</sublayers></layer>";
    const auto block = conformer_from_xml(source);
    ASSERT_EQ(block->sublayers.size(), 19u);
    EXPECT_EQ(factor_of(*block, ConformerLayer::norm6), 17.0f);
    const std::string written = xml(*block);
    // Values are normalised on writing: "-0" becomes "0" and "TRUE" becomes "true". The id is the
    // name the layer was built with, not the "b" of the source.
    EXPECT_EQ(written.substr(0, written.find("<sublayers>")),
              "<layer type=\"Conformer\" id=\"block\" cache_frame=\"0\" last_layer=\"true\">");
    EXPECT_EQ(xml(*conformer_from_xml(written)), written);

    // A compressed block writes the type "Conformer".
    EXPECT_EQ(xml(CompressedConformerLayer(*block)), written);

    struct Case {
        const char* name;
        std::string xml;
        const char* error;
    };
    // Emptiness is judged for each group, so a second, empty sublayers is refused although the
    // first already holds all 18 names. In the "no cache_frame" case the group is empty as well,
    // which shows that the attribute is checked first.
    const std::vector<Case> cases = {
        {"no sublayers", "<layer type=\"Conformer\" id=\"b\" cache_frame=\"1\"><layer type=\"TestScale\" id=\"norm1\" factor=\"1\"/></layer>",
         "couldn't find \"layers\" tag"},
        {"an empty sublayers", "<layer type=\"Conformer\" id=\"b\" cache_frame=\"1\"><sublayers>" + scale_elements() +
                                   "</sublayers><sublayers/></layer>",
         "couldn't find \"layer\" tag"},
        {"no cache_frame", "<layer type=\"Conformer\" id=\"b\"><sublayers/></layer>",
         "\"cache_frame\" i mandatory in layer"},
        {"a sub-layer without id", "<layer type=\"Conformer\" id=\"b\" cache_frame=\"1\"><sublayers><layer type=\"TestScale\"/></sublayers></layer>",
         "\"id\" i mandatory in layer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { conformer_from_xml(c.xml); }), c.error);
    }
}

TEST_F(ConformerForms, RegistrationsAndSharing) {
    const std::string text = conformer_xml(4, "false", scale_elements());
    const std::string compressed_xml = conformer_xml(4, "false", scale_elements(), "CompressedConformer");
    const char* wrong_type =
        "ConformerLayer::load_xml() has been called for a wrong layer type - indicating an implementation error";
    // Both keys build the compressed class, but its XML must still say type "Conformer", the type
    // it also writes. Only the binary form carries the label "CompressedConformer", 19 characters
    // long.
    for (const char* key : {"Conformer", "CompressedConformer"}) {
        SCOPED_TRACE(key);
        const auto layer = build<vimora::NNLayerBuilder>(key, text);
        ASSERT_NE(dynamic_cast<CompressedConformerLayer*>(layer.get()), nullptr);
        EXPECT_EQ(layer->get_type(), "CompressedConformer");
        EXPECT_TRUE(layer->is_variable_length());
        EXPECT_EQ(error_of([&] { build<vimora::NNLayerBuilder>(key, compressed_xml); }), wrong_type);
        // Through the binary form and back.
        const std::string bytes = binary(*layer);
        EXPECT_EQ(bytes.substr(0, 19), "CompressedConformer");
        EXPECT_EQ(binary(*build_binary<vimora::NNLayerBuilder>("CompressedConformer", bytes)), bytes);
    }
    // The plain registration alone makes a plain block.
    vimora::impl_host::ConformerLayer::regist_builder();
    EXPECT_EQ(build<vimora::NNLayerBuilder>("Conformer", text)->get_type(), "Conformer");
    // The call above changed what the key "Conformer" makes for the whole process, so the
    // compressed builder is registered again for the tests that run later.
    vimora::impl_host::ConformerLayer::regist_compressed_builder();

    // Copies share their sub-layers, which outlive the source.
    auto source = conformer_from_xml(text);
    // A weak pointer does not keep fc1 alive, so once source is reset only the copy can be holding
    // it.
    const std::weak_ptr<NNLayer> fc1 = source->component(ConformerLayer::fc1);
    const CompressedConformerLayer copy(*source);
    EXPECT_EQ(copy.component(ConformerLayer::fc1), source->component(ConformerLayer::fc1));
    EXPECT_EQ(copy.sublayers, source->sublayers);
    source.reset();
    EXPECT_FALSE(fc1.expired());
}

// Blocks inside blocks, each with the 18 names, the innermost of depth `levels`.
std::string nested(int levels) {
    std::string inner;
    for (int level = levels; level >= 1; --level)
        inner = "<layer type=\"Conformer\" id=\"" + std::string(level == 1 ? "block" : "inner") +
                "\" cache_frame=\"1\"><sublayers>" + scale_elements() + inner + "</sublayers></layer>";
    return inner;
}

TEST_F(ConformerForms, NestingIsBounded) {
    const auto four = conformer_from_xml(nested(4));
    EXPECT_EQ(four->sublayers.size(), 19u);
    const std::string too_deep = "Conformer blocks nest more than 4 deep";
    EXPECT_EQ(error_of([] { conformer_from_xml(nested(5)); }), too_deep);
    // The binary reader counts the same way.
    const std::string stored = binary(*four);
    EXPECT_NO_THROW(from_binary(stored));
    // The four-deep record becomes the 19th entry of a fifth block. An entry is a name, a kind and
    // then the layer's own record, so "Conformer" appears twice in a row: once as the kind and
    // once as the label.
    const std::string deeper =
        record("Conformer", 1, 0, 19, all_names(the_names()) + text_field("inner") + text_field("Conformer") + stored);
    EXPECT_EQ(error_of([&] { from_binary(deeper); }), too_deep);
}

}  // namespace forms_test
