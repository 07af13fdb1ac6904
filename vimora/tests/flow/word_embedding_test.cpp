// The word embedding node: its table settings, words split into characters with the empty
// word's fallback, the two character sets, records, and the table in a shared-memory segment.
#include <boost/lexical_cast.hpp>

#include <stdexcept>

#include "flow_fixture.h"
#include "sm_segment.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/frontend/word_embedding.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;
using impl_host::SMWordEmbeddingNode;
using impl_host::WordEmbeddingNode;

// Three-byte characters in UTF-8: X and Y are in the table, Z is not.
const std::string X = "\xE3\x81\x82", Y = "\xE3\x81\x84", Z = "\xE3\x81\x86";

// The word is the text in front of the vec element: entry("a", "1 1") gives <entry>a<vec>1
// 1</vec></entry>. Nothing is escaped, so a word must not contain XML markup characters.
std::string entry(const std::string& word, const std::string& values) {
    return "<entry>" + word + "<vec>" + values + "</vec></entry>";
}

// The attributes are pasted in as written, which lets a test leave one out or misspell its value.
std::string mapping(const std::string& attributes, const std::string& entries) {
    return "<node><mapping " + attributes + ">" + entries + "</mapping></node>";
}

// The empty word is an entry like the others and counts towards entrysize, hence 3 for two
// characters.
const std::string with_empty_word = mapping(R"(entrysize="3" dim="2" charset="utf-8")",
                                            entry("", "0 0") + entry(X, "1 2") + entry(Y, "3 4"));
// No charset is given. X + Y still splits into two three-byte characters further down, so the
// default is UTF-8.
const std::string without_empty_word =
    mapping(R"(entrysize="2" dim="2")", entry(X, "1 2") + entry(Y, "3 4"));

// The vectors one word gives.
std::vector<std::vector<float>> embed(WordEmbeddingNode& node, const std::string& word) {
    Recorder sink;
    // Removes handlers left by earlier calls, so the vectors go to this sink alone.
    node.handlers.clear();
    node.add_handler("", sink.handler());
    feed(node, {FlowItem(word)});
    // sink ends with this function, so its handler must not stay on a node that is fed again
    // later.
    node.handlers.clear();
    // One feed gives one range, even when the word yields no vector, as the empty word does on a
    // table without an entry for it.
    EXPECT_EQ(sink.ranges.size(), 1u);
    return values_of(sink.items());
}

using Vectors = std::vector<std::vector<float>>;

TEST(WordEmbedding, WordsCharactersAndTheEmptyWord) {
    const Xml xml(with_empty_word);
    WordEmbeddingNode node("n", xml.root());
    EXPECT_EQ(node.word_map->size(), 3);
    struct Case {
        std::string word;
        Vectors vectors;
    };
    // An unknown three-byte character is replaced on its own: X + Z keeps the vector of X and adds
    // the empty word's. With a one-byte character or a broken sequence the whole word falls back
    // instead, so "abc" gives one vector, not three, and X + "a" loses the vector of X.
    const Case cases[] = {
        {X, {{1, 2}}},
        {X + Y, {{1, 2}, {3, 4}}},
        {X + Z, {{1, 2}, {0, 0}}},
        {"abc", {{0, 0}}},
        {X + "a", {{0, 0}}},
        {"", {{0, 0}}},
        {"\xE3\x81", {{0, 0}}},  // a character cut short
    };
    for (const Case& c : cases) EXPECT_EQ(embed(node, c.word), c.vectors) << c.word;

    const Xml plain(without_empty_word);
    WordEmbeddingNode strict("n", plain.root());
    EXPECT_EQ(embed(strict, X + Y), (Vectors{{1, 2}, {3, 4}}));
    EXPECT_TRUE(embed(strict, "").empty());
    // With no empty word in the table there is nothing to fall back to, so the lookup error
    // reaches the caller.
    EXPECT_THROW(feed(strict, {FlowItem(std::string("abc"))}), std::out_of_range);
    // The node takes its input as a string; an item holding a float vector fails in the variant
    // access.
    EXPECT_THROW(feed(strict, {vec({1})}), boost::bad_get);
}

TEST(WordEmbedding, RecordsAreCheckedButNeverPassedOn) {
    const Xml xml(with_empty_word);
    WordEmbeddingNode node("n", xml.root());
    Recorder sink;
    node.add_handler("", sink.handler());
    feed(node, {FlowItem(X)});  // no start record needed
    EXPECT_EQ(error_of([&] { info(node, start(0, 3)); }), "no error");
    EXPECT_EQ(error_of([&] { info(node, start(2, 1)); }),
              "Flow types are mismatched (expected=String, actual=FloatVector)");
    // The same 2 and 1 that were refused in a start record pass here, so the type is not checked
    // on every record.
    EXPECT_EQ(error_of([&] { info(node, PackInfo(2, 1, 0, 0)); }), "no error");
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(node.pack_info.event_kind, 0);
    // A copy shares the table.
    const auto copy = node.get_shared();
    // word_map is a pointer, so equality means one table in common, not two tables with equal
    // contents.
    EXPECT_EQ(dynamic_cast<WordEmbeddingNode&>(*copy).word_map, node.word_map);
    EXPECT_EQ(embed(dynamic_cast<WordEmbeddingNode&>(*copy), X + Y), (Vectors{{1, 2}, {3, 4}}));
}

TEST(WordEmbedding, Settings) {
    struct Case {
        std::string element;
        const char* error;
    };
    // Two valid entries that fit entrysize 2 and dim 2, so a case built on them fails through its
    // attributes or through what it adds.
    const std::string two = entry("a", "1 1") + entry("b", "2 2");
    // A missing attribute gives the same message as a bad one. The value " 2 5" is read as 2,
    // since the two-value vectors are accepted. Charset names are matched against fixed spellings:
    // UTF-8 passes, Utf-8 does not. In the last case three elements hold two distinct words, so
    // entrysize 3 is refused.
    const Case cases[] = {
        {"<node/>", "Required tag mapping is missing in WordEmbeddingNode node"},
        {mapping(R"(entrysize="2" dim="0")", two), "Incorrect format for attribute \"dim\"."},
        {mapping(R"(entrysize="2")", two), "Incorrect format for attribute \"dim\"."},
        {mapping(R"(entrysize="2" dim="-1")", two), "Incorrect format for attribute \"dim\"."},
        {mapping(R"(dim="2")", two), "Incorrect format for attribute \"entrysize\"."},
        {mapping(R"(entrysize="2" dim=" 2 5")", two), "no error"},
        {mapping(R"(entrysize="2" dim="2" charset="Utf-8")", two), "Incorrect format for attribute \"charset\"."},
        {mapping(R"(entrysize="2" dim="2" charset="UTF-8")", two), "no error"},
        {mapping(R"(entrysize="2" dim="2" charset="SJIS")", two), "no error"},
        {mapping(R"(entrysize="2" dim="2" charset="sjis")", two), "no error"},
        {mapping(R"(entrysize="2" dim="2" charset="shift-jis")", two), "no error"},
        {mapping(R"(entrysize="2" dim="2")", ""), "Required tag <mapping><entry> is missing in WordEmbeddingNode node"},
        {mapping(R"(entrysize="2" dim="2")", "<entry>a</entry>"), "Required tag <mapping><entry><vec> is missing in WordEmbeddingNode node"},
        {mapping(R"(entrysize="2" dim="2")", entry("a", "1 2 3")), "Dimensionalities are mismatched (dim vs vec;expected=2, actual=3)"},
        {mapping(R"(entrysize="3" dim="2")", two + entry("a", "5 5")), "\"entrysize\" does not match the number of entries actually registered."},
    };
    for (const Case& c : cases) {
        const Xml xml(c.element);
        EXPECT_EQ(error_of([&] { WordEmbeddingNode("n", xml.root()); }), c.error) << c.element;
    }
    // Text that is no number raises the conversion's own exception, so this case stands outside
    // the table of messages.
    const Xml bad_cast(mapping(R"(entrysize="2" dim="2x")", two));
    EXPECT_THROW(WordEmbeddingNode("n", bad_cast.root()), boost::bad_lexical_cast);
    // A repeated word counts once and keeps its first values.
    const Xml repeated(mapping(R"(entrysize="2" dim="2")", two + entry("a", "5 5")));
    // Three entry elements but two distinct words, which is why entrysize 2 is accepted.
    WordEmbeddingNode node("n", repeated.root());
    EXPECT_EQ(embed(node, "a"), (Vectors{{1, 1}}));
}

TEST(WordEmbedding, CharacterLengths) {
    // The expected byte length of the first character in each encoding, or -1 where the bytes do
    // not start with a complete, valid one.
    struct Case {
        const char* bytes;
        std::int32_t utf8, sjis;
    };
    // The same bytes can be valid in both encodings with different lengths: C3 A9 is one two-byte
    // character in UTF-8, while in Shift-JIS C3 is a character by itself, giving 1.
    const Case cases[] = {
        {"a", 1, 1},
        {"\x82\xA0", -1, 2},
        {"\x82", -1, -1},           // a lone lead byte at the end
        {"\x82\x3F", -1, -1},       // a byte that cannot trail
        {"\xE0\x40", -1, 2},
        {"\xA0", -1, 1},            // half-width katakana in Shift-JIS
        {"\xC3\xA9", 2, 1},
        {"\xE3\x81\x82", 3, 2},
        {"\xF0\x9F\x98\x80", 4, 2},
        {"\xC3", -1, 1},
        {"\xC3\x41", -1, 1},
        {"\xFE\x80\x80\x80\x80\x80\x80", -1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(impl_host::utf8_char_length(c.bytes), c.utf8) << c.bytes;
        EXPECT_EQ(impl_host::sjis_char_length(c.bytes), c.sjis) << c.bytes;
    }
    const std::string A = "\x82\xA0", I = "\x82\xA2";
    const Xml xml(mapping(R"(entrysize="3" dim="1" charset="sjis")",
                          entry("", "0") + entry(A, "1") + entry(I, "2")));
    WordEmbeddingNode node("n", xml.root());
    EXPECT_EQ(embed(node, I + A), (Vectors{{2}, {1}}));
    // A valid first character does not save the word: the lone lead byte after it makes the whole
    // word fall back to a single vector.
    EXPECT_EQ(embed(node, A + "\x82"), (Vectors{{0}}));
}

class SMWordEmbedding : public vimora_test::SegmentTest {};

TEST_F(SMWordEmbedding, BuildThenAttachGiveTheSameVectors) {
    regist_kinds();
    const Xml xml(with_empty_word);
    const auto built = Builder<SMNodeBuilder>::get_factory("WordEmbedding")("w", root(), xml.root());
    const auto found = Builder<SMNodeFinder>::get_factory("WordEmbedding")("w", root());
    const std::set<std::string> names = vimora_test::object_names(*segment_);
    // The set is compared whole, so the three entries must not show up as objects of their own;
    // they live inside the one map object.
    EXPECT_EQ(names, (std::set<std::string>{"M::w::entrysize", "M::w::dim", "M::w::charset",
                                            "M::w::word2vec::word2vec"}));
    auto& a = dynamic_cast<WordEmbeddingNode&>(*built);
    auto& b = dynamic_cast<SMWordEmbeddingNode&>(*found);
    EXPECT_EQ(b.dim, 2);
    EXPECT_EQ(b.entrysize, 3);
    EXPECT_EQ(b.charset, WordEmbeddingNode::UTF8);
    WordEmbeddingNode plain("w", xml.root());
    // The words cover a direct hit, a split, a replaced character and the fallbacks, each checked
    // against a node whose table is not in the segment.
    for (const std::string& word : {X, X + Y, X + Z, std::string("abc"), std::string()}) {
        EXPECT_EQ(embed(a, word), embed(plain, word));
        EXPECT_EQ(embed(b, word), embed(plain, word));
    }
    // A copy is a plain node on the same table.
    const auto copy = found->get_shared();
    // typeid compares the exact type; a dynamic_cast would also accept the derived shared-memory
    // node.
    EXPECT_EQ(typeid(*copy), typeid(WordEmbeddingNode));
    // The same name again fails on the existing map object.
    EXPECT_ANY_THROW(SMWordEmbeddingNode("w", root(), xml.root()));
}

TEST_F(SMWordEmbedding, AttachingChecksWhatTheSegmentHolds) {
    const SMManager manager = root("Q");
    // Has the prefix Q::w, where the constructor looks for the objects of a node named w under
    // manager. They are added one by one below, so each refusal shows the next check in order.
    const SMManager node = manager.child("w");
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode::entrysize data does not exist in shared memory.");
    node.construct<std::int32_t>("entrysize")(2);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode::dim data does not exist in shared memory.");
    // A dim of 0 is not refused yet: the constructor first requires all three settings to exist,
    // then checks their values.
    node.construct<std::int32_t>("dim")(0);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode::charset data does not exist in shared memory.");
    node.construct<WordEmbeddingNode::CharSet>("charset")(WordEmbeddingNode::SJIS);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode w holds dim 0 and charset 1");
    // A name cannot be constructed twice, so the old dim has to go before 3 is stored.
    segment_->destroy<std::int32_t>("Q::w::dim");
    node.construct<std::int32_t>("dim")(3);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordToVector::Wordmap data does not exist in shared memory.");
    // A table of one entry under a count of two, then a table whose values are too short.
    impl_host::SMWordToVector table("word2vec", node);
    table.create();
    table.dim = 3;
    const float values[] = {1, 2, 3};
    table.add_entry("a", values);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode w holds 1 entries, not entrysize 2");
    // With table.dim at 2, just the first two floats are stored for "b". The count now matches
    // entrysize 2, so the check moves on to the lengths and finds 2 values where dim says 3.
    table.dim = 2;
    table.add_entry("b", values);
    EXPECT_EQ(error_of([&] { SMWordEmbeddingNode("w", manager); }),
              "SMWordEmbeddingNode w holds an entry that is not a word with 3 values");
}

TEST_F(SMWordEmbedding, FullSegmentRaisesTheSegmentsAllocationError) {
    const std::string base = vimora_test::unique_segment_base("tiny");
    const vimora_test::SegmentRemover remover{base};
    const auto tiny = create_sm_segment(base, 4096);
    std::string entries;
    // Eight floats of four bytes for 200 words make 6400 bytes of values alone, more than the
    // 4096-byte segment can hold.
    for (int i = 0; i < 200; ++i) entries += entry("w" + std::to_string(i), "1 2 3 4 5 6 7 8");
    const Xml xml(mapping(R"(entrysize="200" dim="8")", entries));
    EXPECT_THROW(SMWordEmbeddingNode("w", SMManager("M", tiny), xml.root()),
                 boost::interprocess::bad_alloc);
}

}  // namespace
}  // namespace vimora_flow_test
