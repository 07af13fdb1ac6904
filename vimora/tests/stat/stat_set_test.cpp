// The statistics interface, keyed statistics sets, the text conversions and the multinomial
// statistics with their current and old stored forms.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "stat_fixture.h"
#include "vimora/io/text.h"
#include "vimora/stat/base.h"
#include "vimora/stat/multstat.h"
#include "vimora/stat/qstat.h"

namespace stat_set_test {

using namespace vimora_test;
using vimora::GaussianStat;
using vimora::StatSet;
using MultinomialStat = vimora::MultinomialStat<>;
using MultSet = StatSet<unsigned int, MultinomialStat>;
using GaussSet = StatSet<unsigned int, GaussianStat>;

namespace {

// Each member the set makes leaves one entry in `created`, so its size counts constructions. The
// lambda keeps the raw pointer, so a vector passed here must outlive the set's use of its creator.
MultSet multinomial_set(std::vector<unsigned int>* created = nullptr) {
    return MultSet(
        [created] {
            if (created != nullptr) created->push_back(0);
            return new MultinomialStat();
        },
        [](MultinomialStat* m) { delete m; });
}

GaussSet gaussian_set(bool full) {
    return GaussSet(vimora::UnaryConstructor<GaussianStat, bool>(full),
                    [](GaussianStat* g) { delete g; });
}

// Big-endian fields of the current multinomial form.
struct BigEndian {
    std::string bytes;
    template <class T>
    BigEndian& field(T value) {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof raw);
        // Copies the value's bytes last to first, which gives big-endian output on a little-endian
        // host: an int32 1, held as 01 00 00 00, is appended as 00 00 00 01. Counting k down to 1
        // and indexing k - 1 keeps the unsigned index from wrapping.
        for (std::size_t k = sizeof raw; k > 0; --k) bytes.push_back(raw[k - 1]);
        return *this;
    }
};

// Layout: eight magic bytes, a 64-bit entry count, an int32 class and a double per entry, then the
// total. Two entries take 8 + 8 + 24 + 8 = 48 bytes. Entries come as a vector and the total
// separately, so tests can write duplicate classes or a total that differs from the sum.
std::string current_form(const std::vector<std::pair<std::int32_t, double>>& counts, double total) {
    // BigEndian is an aggregate, so the braces set `bytes` directly and the magic goes in
    // unreversed.
    BigEndian b{"VmMNSta2"};
    b.field<std::uint64_t>(counts.size());
    for (const auto& [c, n] : counts) b.field(c).field(n);
    b.field(total);
    return b.bytes;
}

// Copies into an ordered map, so comparisons don't depend on the order in which `counts` is
// walked.
std::map<int, double> counts_of(const MultinomialStat& m) { return {m.counts.begin(), m.counts.end()}; }

}  // namespace

TEST(TextStore, LoadAndDumpNumbers) {
    // Reading takes the leading number and ignores what follows, so "12ab" gives 12 and "0.5" as
    // an int gives 0. A leading blank, an empty text, "nan" and "inf" all give 0.
    const struct {
        const char* text;
        int as_int;
        double as_double;
    } cases[] = {{"42", 42, 42.0},    {" 42", 0, 0.0},  {"12ab", 12, 12.0}, {"nan", 0, 0.0},
                 {"inf", 0, 0.0},     {"-7", -7, -7.0}, {"", 0, 0.0},       {"0.5", 0, 0.5}};
    for (const auto& c : cases) {
        // Starting from 99 shows that unreadable text really writes 0 and doesn't just leave the
        // target alone.
        int i = 99;
        double d = 99.0;
        vimora::TextStoreTraits<int>::load(i, c.text);
        vimora::TextStoreTraits<double>::load(d, c.text);
        EXPECT_EQ(i, c.as_int) << c.text;
        EXPECT_EQ(d, c.as_double) << c.text;
    }
    vimora::XmlDocument document;
    vimora::XmlNode* element = document.allocate_node(rapidxml::node_element, "v");
    // Doubles are written with six significant digits, so 12345678 loses its last digits and
    // becomes 1.23457e+07.
    const struct {
        double value;
        const char* text;
    } dumps[] = {{0.1, "0.1"}, {12345678.0, "1.23457e+07"}, {2.0, "2"}, {-0.25, "-0.25"}};
    for (const auto& d : dumps) {
        // All dumps go to the same element, so the text found must be that of the latest value,
        // with nothing left from the one before.
        vimora::TextStoreTraits<double>::dump(element, d.value, document);
        EXPECT_EQ(vimora::fetch_text(element), d.text);
    }
    // 4000000000 is above the largest 32-bit signed value, 2147483647, so a conversion through int
    // would show up as a negative number.
    vimora::TextStoreTraits<unsigned int>::dump(element, 4000000000u, document);
    EXPECT_EQ(vimora::fetch_text(element), "4000000000");
}

TEST(StatSet, MembersAreCreatedPerKeyAndWalkedInKeyOrder) {
    std::vector<unsigned int> created;
    MultSet set = multinomial_set(&created);
    // Key 7 comes before key 3 and is used twice: two members are created, not three, and 0.5 +
    // 0.25 gives 0.75. The call for key 3 passes no weight and counts as 1.
    set.accumulate({7u, 1}, 0.5);
    set.accumulate({3u, 2});
    set.accumulate({7u, 1}, 0.25);
    EXPECT_EQ(created.size(), 2u);
    ASSERT_EQ(set.members.size(), 2u);
    EXPECT_DOUBLE_EQ(set.get(7)->get_count(1), 0.75);
    EXPECT_DOUBLE_EQ(set.get(3)->total, 1.0);
    EXPECT_TRUE(set.has(3));
    EXPECT_FALSE(set.has(4));
    EXPECT_EQ(outcome_of([&] { set.get(4); }), "Statistics is not found");
    try {
        set.get(4);
    } catch (const BaseRuntimeError& e) {
        // The qualified name of the instance's get, as for any other member function.
        const std::string function = e.function;
        EXPECT_TRUE(function.starts_with("vimora::StatSet<unsigned int,class vimora::MultinomialStat<")) << function;
        EXPECT_TRUE(function.ends_with("> >::get")) << function;
    }

    const std::string xml = xml_text_of(set, "StatSet");
    EXPECT_LT(xml.find("<key>3</key>"), xml.find("<key>7</key>"));
    const std::string bytes = binary_of(set);
    // The 16 bytes are magic, member count and first key; substr would throw if it started beyond
    // the end of a shorter string.
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), "VmSttArr");
    // The member count is little-endian while the keys are big-endian. The explicit length is
    // needed because the literal contains null bytes.
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(bytes.substr(12, 4), std::string("\0\0\0\x03", 4));  // the first key, big-endian

    // Both forms read back to the same members.
    for (const bool as_xml : {false, true}) {
        MultSet back = multinomial_set();
        if (as_xml)
            load_xml_text(back, xml);
        else
            load_binary_text(back, bytes);
        ASSERT_EQ(back.members.size(), 2u) << as_xml;
        // Exact comparison works for the XML round too, because 0.75 has few enough digits to
        // survive being written as text.
        EXPECT_EQ(counts_of(*back.get(7)), counts_of(*set.get(7)));
        EXPECT_DOUBLE_EQ(back.get(3)->total, 1.0);
    }
}

TEST(StatSet, AddAdoptsMembersAndCloneIsDeep) {
    MultSet a = multinomial_set(), b = multinomial_set();
    a.accumulate({1u, 0}, 1.0);
    b.accumulate({1u, 0}, 2.0);
    b.accumulate({5u, 3}, 1.0);
    // Key 1 exists in both sets, so its counts are summed: 1 + 2 = 3. Key 5 exists only in b, so a
    // takes over b's pointer and not a copy.
    a.add(b);
    EXPECT_DOUBLE_EQ(a.get(1)->get_count(0), 3.0);
    EXPECT_DOUBLE_EQ(b.get(1)->get_count(0), 2.0);  // merged into a's own member
    a.accumulate({5u, 3}, 1.0);                    // b's member 5 is shared
    EXPECT_DOUBLE_EQ(b.get(5)->get_count(3), 2.0);

    // Copy construction copies the member pointers, so both sets see later changes to a member;
    // only clone gives members of its own, as the 12 against 2 below shows.
    const MultSet copy(b);
    EXPECT_EQ(copy.get(5), b.get(5));
    auto clone = std::dynamic_pointer_cast<MultSet>(b.clone());
    ASSERT_TRUE(clone);
    clone->accumulate({5u, 3}, 10.0);
    EXPECT_DOUBLE_EQ(b.get(5)->get_count(3), 2.0);
    EXPECT_DOUBLE_EQ(clone->get(5)->get_count(3), 12.0);

    a.scale(0.5);
    EXPECT_DOUBLE_EQ(a.get(1)->get_count(0), 1.5);

    // The expected value is read from the members, so it holds whatever the scaling above did to
    // them.
    std::shared_ptr<MultinomialStat> sum = a.total();
    EXPECT_DOUBLE_EQ(sum->total, a.get(1)->total + a.get(5)->total);

    // Shares the set's base class, so the call to add compiles, but it isn't a MultSet and add's
    // cast to one must throw.
    struct Other final : vimora::BaseStat<std::pair<unsigned int, int>> {
        void add(const BaseStat&) override {}
        void scale(double) override {}
        void accumulate(const std::pair<unsigned int, int>&, double) override {}
        std::shared_ptr<BaseStat> clone() const override { return nullptr; }
    } other;
    EXPECT_THROW(a.add(other), std::bad_cast);
    // An empty creator is accepted at construction and fails only when a new member is needed.
    // outcome_of doesn't catch this exception type, hence EXPECT_THROW.
    MultSet empty_creator(nullptr, [](MultinomialStat* m) { delete m; });
    EXPECT_THROW(empty_creator.accumulate({1u, 1}, 1.0), std::bad_function_call);
}

TEST(StatSet, ReadersKeepTheFirstEntryOfAKeyAndRequireTheirParts) {
    // The two members differ in count, 1 against 9, so the result shows which entry of the
    // repeated key was kept.
    const std::string member_a = current_form({{0, 1.0}}, 1.0);
    const std::string member_b = current_form({{0, 9.0}}, 9.0);
    Bytes twice("VmSttArr");
    twice.u32(2);
    // Keys are spelled out big-endian, unlike the count from u32, and each is followed by a whole
    // multinomial form with its own magic.
    twice.bytes += std::string("\0\0\0\x01", 4) + member_a + std::string("\0\0\0\x01", 4) + member_b;
    MultSet set = multinomial_set();
    load_binary_text(set, twice.bytes);
    ASSERT_EQ(set.members.size(), 1u);
    EXPECT_DOUBLE_EQ(set.get(1)->get_count(0), 1.0);

    // Unknown elements such as `other` are skipped, and an empty `numer` is valid. Key 2 appears
    // with totals 2 and 5, and the first must win.
    const std::string xml =
        "<StatSet><other/><entry><key>9</key><val><numer/><denom>1</denom></val></entry>"
        "<entry><key>2</key><val><numer/><denom>2</denom></val></entry>"
        "<entry><key>2</key><val><numer/><denom>5</denom></val></entry></StatSet>";
    // The set still holds key 1 from the binary load. Two members afterwards, 2 and 9, mean that
    // an XML load replaces the old members.
    load_xml_text(set, xml);
    ASSERT_EQ(set.members.size(), 2u);
    EXPECT_DOUBLE_EQ(set.get(2)->total, 2.0);
    EXPECT_LT(xml_text_of(set, "StatSet").find("<key>2</key>"),
              xml_text_of(set, "StatSet").find("<key>9</key>"));

    // Each row leaves out one required part, or breaks the markup, and the message must name
    // exactly that. The fifth lacks the key inside the statistic's own entry, not in the set's.
    const struct {
        const char* xml;
        const char* error;
    } broken[] = {
        {"<StatSet><entry><val><numer/><denom>1</denom></val></entry></StatSet>",
         "key element not found"},
        {"<StatSet><entry><key>1</key></entry></StatSet>", "val element not found"},
        {"<StatSet><entry><key>1</key><val><denom>1</denom></val></entry></StatSet>",
         "numer element not found"},
        {"<StatSet><entry><key>1</key><val><numer/></val></entry></StatSet>",
         "denom element not found"},
        {"<StatSet><entry><key>1</key><val><numer><entry><val>1</val></entry></numer>"
         "<denom>1</denom></val></entry></StatSet>",
         "key element not found"},
        {"<StatSet", "Failed to parse xml"},
    };
    for (const auto& b : broken) {
        MultSet target = multinomial_set();
        EXPECT_EQ(outcome_of([&] { load_xml_text(target, b.xml); }), b.error) << b.xml;
    }
    MultSet target = multinomial_set();
    // The expected text comes from the exception class itself, so this check follows its wording.
    EXPECT_EQ(outcome_of([&] { load_binary_text(target, "VmSttAr_\x01\0\0\0"); }),
              std::string(vimora::InvalidFormat(nullptr, 0, nullptr, "Statistics array").what()));
}

TEST(StatSet, StorageFollowsTheContentType) {
    const TempDir dir;
    MultSet set = multinomial_set();
    set.accumulate({4u, 2}, 3.0);
    const struct {
        const char* content_type;
        bool xml;
    } cases[] = {{"text/xml", true}, {"text/xml; charset=utf-8", true}, {"", false},
                 {"application/octet-stream", false}, {"TEXT/XML", false}};
    for (const auto& c : cases) {
        const std::string file = dir.file("set");
        set.dump_storage(file, c.content_type);
        std::ifstream in(file, std::ios::binary);
        std::string start(8, '\0');
        in.read(start.data(), 8);
        // The file must start with the magic exactly when the row is not XML, so a wrong choice
        // fails in either direction.
        EXPECT_EQ(start == "VmSttArr", !c.xml) << c.content_type;
        MultSet back = multinomial_set();
        back.load_storage(file, c.content_type);
        EXPECT_DOUBLE_EQ(back.get(4)->get_count(2), 3.0) << c.content_type;
    }
    GaussianStat g(false);
    // No file "x" was written, so this message shows that the refusal comes before any attempt to
    // open it.
    const std::string not_implemented = outcome_of([&] { g.load_storage(dir.file("x"), ""); });
    EXPECT_EQ(not_implemented, "Not implemented");
    // outcome_of returns only the message, so the exception is caught here to reach `function`. It
    // names the base class because GaussianStat inherits these storage methods.
    try {
        g.dump_storage(dir.file("x"), "text/xml");
        FAIL();
    } catch (const vimora::BaseRuntimeError& e) {
        EXPECT_STREQ(e.function,
                     "vimora::BaseStat<class Eigen::Matrix<float,-1,1,0,-1,1> >::dump_storage");
    }
}

TEST(MultinomialStat, AccumulateAddScaleClone) {
    MultinomialStat m;
    m.accumulate(3, 0.5);
    m.accumulate(3, 0.5);
    m.accumulate(1);
    EXPECT_EQ(counts_of(m), (std::map<int, double>{{1, 1.0}, {3, 1.0}}));
    EXPECT_DOUBLE_EQ(m.total, 2.0);
    const std::string xml = xml_text_of(m, "MultStat");
    EXPECT_LT(xml.find("<key>1</key>"), xml.find("<key>3</key>"));

    // A statistic without classes adds nothing: its total of 5 is ignored by add and is not
    // carried over by clone either.
    MultinomialStat no_classes;
    no_classes.total = 5.0;
    m.add(no_classes);
    EXPECT_DOUBLE_EQ(m.total, 2.0);
    EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<MultinomialStat>(no_classes.clone())->total, 0.0);

    m.scale(0.5);
    EXPECT_EQ(counts_of(m), (std::map<int, double>{{1, 0.5}, {3, 0.5}}));
    EXPECT_DOUBLE_EQ(m.total, 1.0);
    // Scaling by zero keeps the classes, with zero counts, and brings the total to 0.
    m.scale(0);
    EXPECT_EQ(m.counts.size(), 2u);

    // set_count doesn't touch the total, which stays 0 from the scaling, and reading an absent
    // class gives 0.
    m.set_count(9, 4.0);
    EXPECT_DOUBLE_EQ(m.get_count(9), 4.0);
    EXPECT_DOUBLE_EQ(m.get_count(8), 0.0);
    EXPECT_DOUBLE_EQ(m.total, 0.0);
}

TEST(MultinomialStat, BinaryForms) {
    // The current form: big-endian, a class present before the load keeps its count.
    MultinomialStat m;
    m.set_count(2, 7.0);
    // Class 2 stays at 7, and of the two entries for class 5 the first is kept. The total is
    // always taken from the form, here 3, though the counts add up to 9.
    load_binary_text(m, current_form({{2, 1.0}, {5, 2.0}, {5, 8.0}}, 3.0));
    EXPECT_EQ(counts_of(m), (std::map<int, double>{{2, 7.0}, {5, 2.0}}));
    EXPECT_DOUBLE_EQ(m.total, 3.0);
    load_binary_text(m, current_form({}, 11.0));
    EXPECT_EQ(m.counts.size(), 2u);
    EXPECT_DOUBLE_EQ(m.total, 11.0);

    // The writer writes what the reader reads.
    EXPECT_EQ(binary_of(m), current_form({{2, 7.0}, {5, 2.0}}, 11.0));

    // The old form: a null flag consumes 9 bytes; nclass 3 with (1, 2, 3) replaces counts.
    std::istringstream null_old(std::string("VmMNStat\x01rest", 13));
    MultinomialStat old;
    old.set_count(0, 5.0);
    // Calls the trait directly because load_binary_text hides its stream, and the read position is
    // needed: eight magic bytes plus the flag make 9, leaving "rest" unread.
    vimora::BinaryStreamTraits<MultinomialStat>::load(old, null_old);
    EXPECT_EQ(null_old.tellg(), 9);
    EXPECT_EQ(counts_of(old), (std::map<int, double>{{0, 5.0}}));
    Bytes three("VmMNStat");
    // After the flag come nclass, the total and a 3x1 matrix of doubles, in host byte order, 61
    // bytes in all. The position in the matrix becomes the class number, so class 0 goes from 5 to
    // 1.
    three.scalar<char>(0).scalar<std::int32_t>(3).scalar(6.0).record(Eigen::Vector3d(1, 2, 3));
    load_binary_text(old, three.bytes);
    EXPECT_EQ(counts_of(old), (std::map<int, double>{{0, 1.0}, {1, 2.0}, {2, 3.0}}));
    EXPECT_DOUBLE_EQ(old.total, 6.0);

    // Refusals leave the statistic as it was.
    Bytes too_many("VmMNStat");
    // The nines differ from the counts already held, so a load that stored them before checking
    // nclass would be noticed.
    too_many.scalar<char>(0).scalar<std::int32_t>(4).scalar(6.0).record(Eigen::Vector3d(9, 9, 9));
    // The last row claims a matrix of 0 rows and 1 column, which is refused although no elements
    // are missing.
    const struct {
        std::string bytes;
        const char* error;
    } refused[] = {
        {"VmMNSta3" + std::string(16, '\0'), "multinomial statistics"},
        {too_many.bytes, "nclass 4 exceeds the 3 stored counts"},
        {Bytes("VmMNStat").scalar<char>(0).scalar<std::int32_t>(1).scalar(1.0).scalar<std::int64_t>(0).scalar<std::int64_t>(1).bytes,
         "Failed to read matrix binary"},
    };
    // All rows load into the same `old`, so its counts and total must survive every refusal in
    // turn.
    for (const auto& r : refused) {
        const std::string result = outcome_of([&] { load_binary_text(old, r.bytes); });
        EXPECT_NE(result.find(r.error), std::string::npos) << result;
        EXPECT_EQ(counts_of(old), (std::map<int, double>{{0, 1.0}, {1, 2.0}, {2, 3.0}}));
        EXPECT_DOUBLE_EQ(old.total, 6.0);
    }

    // Every prefix is refused; damaged copies load or fail cleanly.
    const std::string good = current_form({{1, 0.5}, {4, 2.5}}, 3.0);
    // Each attempt gets a fresh target, so no earlier load can affect the next, and the fixed seed
    // makes the damage repeatable. The target is local to the lambda, which leaves `use` with
    // nothing to do.
    damage_loop(good, good.size(), [](const std::string& bytes) {
        MultinomialStat target;
        load_binary_text(target, bytes);
    }, [] {}, 300, 11);
    damage_loop(three.bytes, three.bytes.size(), [](const std::string& bytes) {
        MultinomialStat target;
        load_binary_text(target, bytes);
    }, [] {}, 300, 12);
}

TEST(MultinomialStat, XmlForms) {
    MultinomialStat m;
    m.accumulate(1, 0.1);
    m.accumulate(4, 2.0);
    MultinomialStat back;
    load_xml_text(back, xml_text_of(m, "MultStat"));
    // Exact equality is possible because 0.1 is written as "0.1" and reads back as the same
    // double; a count with more significant digits might not survive the text.
    EXPECT_EQ(counts_of(back), counts_of(m));
    EXPECT_DOUBLE_EQ(back.total, 2.1);

    // An element with "nclass" is the old form, even with a "numer" child.
    MultinomialStat old;
    // Values separated by semicolons become classes 0 and 1 by position, and class 7 from `numer`
    // must not appear. "inf" is accepted as a total here, whereas TextStoreTraits reads it as 0.
    load_xml_text(old, "<MultStat nclass=\"2\" total=\"inf\"><numer><entry><key>7</key><val>1</val>"
                       "</entry></numer><count>4 ; 5 ;</count></MultStat>");
    EXPECT_EQ(counts_of(old), (std::map<int, double>{{0, 4.0}, {1, 5.0}}));
    EXPECT_EQ(old.total, std::numeric_limits<double>::infinity());
    // The null attribute is honoured before nclass is parsed, so "x" raises no error and the two
    // counts stay.
    load_xml_text(old, "<MultStat null=\"true\" nclass=\"x\"/>");
    EXPECT_EQ(old.counts.size(), 2u);

    // The first four rows carry nclass and fail in the old form: no total, no count element, 3
    // classes for 2 values, an unreadable number. The last has no nclass, so it is read as the
    // current form, which requires `numer`.
    const struct {
        const char* xml;
        const char* error;
    } refused[] = {
        {"<MultStat nclass=\"2\"><count>1 ; 2 ;</count></MultStat>", "\"total\""},
        {"<MultStat nclass=\"2\" total=\"1\"/>", "count element not found"},
        {"<MultStat nclass=\"3\" total=\"1\"><count>1 ; 2 ;</count></MultStat>", "nclass 3 exceeds"},
        {"<MultStat nclass=\"two\" total=\"1\"><count>1 ; 2 ;</count></MultStat>",
         "attribute nclass cannot be parsed"},
        {"<MultStat><denom>1</denom></MultStat>", "numer element not found"},
    };
    for (const auto& r : refused) {
        const std::string result = outcome_of([&] { load_xml_text(old, r.xml); });
        EXPECT_NE(result.find(r.error), std::string::npos) << r.xml << " -> " << result;
        EXPECT_EQ(counts_of(old), (std::map<int, double>{{0, 4.0}, {1, 5.0}}));
    }
}

}  // namespace stat_set_test
