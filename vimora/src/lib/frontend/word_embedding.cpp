/*
 * Maps words to float vectors through a table read from XML or found in shared memory. A node asks
 * the table for the whole word first, then for its characters, and falls back on the vector stored
 * for the empty word. The table sits behind a common base, one form holding its entries in process
 * memory and the other in a segment, so feeding is the same for both. Mapping attributes are read
 * before the entries, because the table needs dim to know how many floats to copy.
 */
#include "vimora/frontend/word_embedding.h"

#include <boost/lexical_cast.hpp>
#include <boost/variant/get.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "node_settings.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora::impl_host {

namespace {

constexpr const char* wordembed_source = "vimora/src/lib/frontend/wordembed";
constexpr const char* plain_constructor = "vimora::impl_host::WordEmbeddingNode::WordEmbeddingNode";
constexpr const char* sm_constructor =
    "vimora::impl_host::SMWordEmbeddingNode::SMWordEmbeddingNode";

// Throws the same exception type as the at() call in WordToVector, so both tables fail alike when
// there is no fallback entry.
[[noreturn]] void no_word() { throw std::out_of_range("map::at"); }

// The first blank-separated word of the text as a 32-bit integer (boost::bad_lexical_cast
// for anything else).
std::int32_t read_int(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    // Leading blanks and anything after the first word are skipped: "  200 x" yields 200. A blank
    // text leaves the word empty, which the cast refuses.
    words >> word;
    return boost::lexical_cast<std::int32_t>(word);
}

[[noreturn]] void missing_in_segment(const char* what, const char* function) {
    throw_runtime_error(wordembed_source, __LINE__, function, nullptr,
                        "%s data does not exist in shared memory.", what);
}

}  // namespace

// Returns the byte count of the character at text, or -1 if it is malformed. The leading one bits
// of the first byte give the count: 0xE3 is 1110 0011, so n is 3 and two continuation bytes must
// follow. A lone continuation byte gives n = 1, and 0xFE or 0xFF gives 7 or 8; these are refused.
// Forms of five and six bytes are accepted.
std::int32_t utf8_char_length(const char* text) {
    // Plain char may be signed, and a byte such as 0xE3 would then compare as negative.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::int32_t n = 0;
    while (n < 8 && (b0 & (0x80u >> n)) != 0) ++n;
    if (n == 1 || n > 6) return -1;
    for (std::int32_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 || b > 0xBF) return -1;  // the closing 0 stops here too
    }
    return n;
}

// Returns 1 for any byte outside the two lead ranges, and 2 for a lead byte with a valid trail:
// 0x82 0xA0 gives 2. A lead byte at the end of the text meets the closing 0 as its trail and gives
// -1, so nothing beyond the terminator is read.
std::int32_t sjis_char_length(const char* text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    const bool lead = (b0 >= 0x81 && b0 <= 0x9F) || (b0 >= 0xE0 && b0 <= 0xFC);
    if (!lead) return 1;
    const auto b1 = static_cast<unsigned char>(text[1]);
    const bool trail = (b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFC);
    return trail ? 2 : -1;
}

// ---- Tables -----------------------------------------------------------------------------------

WordToVectorBase::~WordToVectorBase() = default;

bool WordToVector::has_word(const std::string& word) const { return entries.count(word) != 0; }

// Copies dim floats, so dim must be set before the first call and values must hold that many. A
// repeated word keeps its first vector.
void WordToVector::add_entry(const std::string& word, const float* values) {
    entries.try_emplace(word, Eigen::Map<const Eigen::VectorXf>(values, dim));
}

Eigen::VectorXf WordToVector::get_vector(const std::string& word) const {
    if (const auto found = entries.find(word); found != entries.end()) return found->second;
    // The empty word's entry serves as the vector for unknown words; without one, at() throws
    // std::out_of_range.
    return entries.at(std::string());
}

std::int32_t WordToVector::size() const { return static_cast<std::int32_t>(entries.size()); }

// Orders the keys by their text, not by address, so a lookup with a temporary string finds the
// stored word. Neither pointer may be null, and both texts must end in 0.
bool SMWordToVector::Compare::operator()(const WordPointer& a, const WordPointer& b) const {
    return std::strcmp(a.get(), b.get()) < 0;
}

// The parameter has been moved from by the time the child scope is made, hence this->name; the
// name member must be initialized before manager.
SMWordToVector::SMWordToVector(std::string name, const SMManager& manager)
    : name(std::move(name)), manager(manager.child(this->name)) {}

// Either create() or find() has to run before any lookup, since the other methods use map without
// testing it.
void SMWordToVector::create() {
    map = manager.construct<Map>(name)(Compare(), Map::allocator_type(
                                                      manager.segment()->get_segment_manager()));
}

void SMWordToVector::find() {
    map = manager.find<Map>(name).first;
    if (map == nullptr)
        missing_in_segment("SMWordToVector::Wordmap", "vimora::impl_host::SMWordToVector::find");
}

const float* SMWordToVector::values_of(const std::string& word) const {
    // The key only points at the text for the lookup.
    const auto found = map->find(WordPointer(const_cast<char*>(word.c_str())));
    return found == map->end() ? nullptr : found->second.get();
}

bool SMWordToVector::has_word(const std::string& word) const { return values_of(word) != nullptr; }

void SMWordToVector::add_entry(const std::string& word, const float* values) {
    // Checked before anything is allocated, because emplace would refuse a duplicate key and leave
    // the new text and values in the segment with no entry pointing at them.
    if (has_word(word)) return;
    const std::size_t length = std::strlen(word.c_str());
    // One extra character for the terminator: "abc" takes 4. The block starts as zeros, so copying
    // the 3 letters leaves the closing 0 in place.
    char* text = manager.construct_anonymous<char>()[length + 1]('\0');
    std::memcpy(text, word.c_str(), length);
    float* stored = manager.construct_anonymous<float>()[static_cast<std::uint64_t>(dim)](0.0f);
    std::copy(values, values + dim, stored);
    map->emplace(WordPointer(text), ValuesPointer(stored));
}

Eigen::VectorXf SMWordToVector::get_vector(const std::string& word) const {
    const float* values = values_of(word);
    // Same fallback as WordToVector: the empty word's vector, or std::out_of_range if that is
    // missing as well.
    if (values == nullptr) values = values_of(std::string());
    if (values == nullptr) no_word();
    return Eigen::Map<const Eigen::VectorXf>(values, dim);
}

std::int32_t SMWordToVector::size() const { return static_cast<std::int32_t>(map->size()); }

// ---- Nodes ------------------------------------------------------------------------------------

WordEmbeddingNode::WordEmbeddingNode(std::string name)
    : FlowNodeKind(std::move(name), "WordEmbeddingNode") {}

WordEmbeddingNode::WordEmbeddingNode(std::string name, const XmlNode* node)
    : WordEmbeddingNode(std::move(name)) {
    settings_node = node;
    // Sets dim as a side effect, so it has to come before the table is given its dim and the
    // entries are read.
    const XmlNode* mapping = read_mapping(node, plain_constructor);
    auto table = std::make_shared<WordToVector>();
    table->dim = dim;
    word_map = table;
    read_entries(mapping, plain_constructor);
}

WordEmbeddingNode::~WordEmbeddingNode() = default;

// Fills entrysize, dim and charset from the mapping element and returns that element for
// read_entries. Missing counts default to 0 and are therefore refused by the range checks, while a
// missing charset means utf-8.
const XmlNode* WordEmbeddingNode::read_mapping(const XmlNode* node, const char* function) {
    const XmlNode* mapping = frontend_detail::child_element(node, "mapping");
    if (mapping == nullptr)
        throw MissingTagError(wordembed_source, __LINE__, function, "WordEmbeddingNode", "mapping");
    entrysize = read_int(fetch_attribute_or_default(mapping, "entrysize", "0"));
    dim = read_int(fetch_attribute_or_default(mapping, "dim", "0"));
    const std::string set = fetch_attribute_or_default(mapping, "charset", "utf-8");
    // A name not listed here leaves charset as it was, which the UNSET test below turns into an
    // error.
    if (set == "utf-8" || set == "UTF-8")
        set_charset(UTF8);
    else if (set == "sjis" || set == "SJIS" || set == "shift-jis")
        set_charset(SJIS);
    if (entrysize < 1)
        throw_runtime_error(wordembed_source, __LINE__, function, nullptr,
                            "Incorrect format for attribute \"entrysize\".");
    if (dim < 1)
        throw_runtime_error(wordembed_source, __LINE__, function, nullptr,
                            "Incorrect format for attribute \"dim\".");
    if (charset == UNSET)
        throw_runtime_error(wordembed_source, __LINE__, function, nullptr,
                            "Incorrect format for attribute \"charset\".");
    return mapping;
}

// Needs word_map and dim in place. At least one entry is required, and each must carry a vec of
// exactly dim values.
void WordEmbeddingNode::read_entries(const XmlNode* mapping, const char* function) {
    const XmlNode* entry = mapping->first_node("entry");
    if (entry == nullptr)
        throw MissingTagError(wordembed_source, __LINE__, function, "WordEmbeddingNode", "<mapping><entry>");
    for (; entry != nullptr; entry = entry->next_sibling("entry")) {
        const XmlNode* vec = entry->first_node("vec");
        if (vec == nullptr)
            throw MissingTagError(wordembed_source, __LINE__, function, "WordEmbeddingNode",
                                  "<mapping><entry><vec>");
        const std::string word = script_env->expand(fetch_text(entry));
        const Eigen::VectorXf values = load_vector_xml(vec);
        if (values.size() != dim)
            throw DimensionMismatchError(wordembed_source, __LINE__, function, "dim", "vec", dim,
                                         values.size());
        word_map->add_entry(word, values.data());
    }
    // A repeated word also fails here: with entrysize 3 and three entries of which two share a
    // word, the table holds 2.
    if (word_map->size() != entrysize)
        throw_runtime_error(wordembed_source, __LINE__, function, nullptr,
                            "\"entrysize\" does not match the number of entries actually "
                            "registered.");
}

// Keeps charset and the length function in step; setting charset alone would leave split with the
// wrong function.
void WordEmbeddingNode::set_charset(CharSet value) {
    charset = value;
    char_length = value == UTF8 ? utf8_char_length : sjis_char_length;
}

// Cuts a word into its multibyte characters. One single-byte or malformed character makes the
// whole result a single empty string, so two 3-byte characters give two pieces, but the same text
// with an "a" in it gives just the empty word. An empty input gives no pieces at all.
std::vector<std::string> WordEmbeddingNode::split(const std::string& word) const {
    std::vector<std::string> characters;
    for (const char* at = word.c_str(); *at != '\0';) {
        const std::int32_t n = char_length(at);
        if (n < 2) return {std::string()};
        // The length function has seen all n bytes, none of them 0.
        characters.emplace_back(at, static_cast<std::size_t>(n));
        at += n;
    }
    return characters;
}

// The output can be longer than the input: a word the table lacks yields one vector per character.
// An empty word without an entry of its own yields none.
void WordEmbeddingNode::feed(FlowItemIterator first, FlowItemIterator last) {
    items_.clear();
    try {
        for (auto it = first; it != last; ++it) {
            const std::string& word = boost::get<std::string>(*it);
            if (word_map->has_word(word)) {
                items_.emplace_back(word_map->get_vector(word));
                continue;
            }
            for (const std::string& character : split(word))
                items_.emplace_back(word_map->get_vector(
                    word_map->has_word(character) ? character : std::string()));
        }
    } catch (...) {
        // Sending happens after the loop, so on an error nothing has gone out, and the vectors
        // gathered so far are discarded.
        items_.clear();
        throw;
    }
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

void WordEmbeddingNode::info(const PackInfo& record) {
    // The end record passes whatever its data kind; any other event must announce String.
    if (record.event_kind == event_end || record.data_kind == String) return;
    throw TypeMismatchError(wordembed_source, __LINE__, "vimora::impl_host::WordEmbeddingNode::info",
                            data_kind_names[String], data_kind_name(record.data_kind));
}

std::unique_ptr<FlowNode> WordEmbeddingNode::get_shared() const {
    auto copy = std::make_unique<WordEmbeddingNode>(name);
    copy->entrysize = entrysize;
    copy->dim = dim;
    copy->charset = charset;
    copy->char_length = char_length;
    // The copy shares the table instead of duplicating it, so entries must not be changed once
    // copies exist.
    copy->word_map = word_map;
    return copy;
}

void WordEmbeddingNode::regist_builder() { regist_node_builder("WordEmbedding"); }

void WordEmbeddingNode::regist_sm_builder() {
    Builder<SMNodeBuilder>::regist(
        "WordEmbedding", [](const std::string& name, SMManager manager, const XmlNode* node) {
            return std::unique_ptr<FlowNode>(
                std::make_unique<SMWordEmbeddingNode>(name, std::move(manager), node));
        });
}

// Registered under the builder's name, because SMFlow looks up the finder by the type text stored
// when the flow was built.
void WordEmbeddingNode::regist_sm_finder() {
    Builder<SMNodeFinder>::regist("WordEmbedding", [](const std::string& name, SMManager manager) {
        return std::unique_ptr<FlowNode>(
            std::make_unique<SMWordEmbeddingNode>(name, std::move(manager)));
    });
}

// Builds the table directly in the segment. The three settings are stored after the entries, so if
// reading the entries fails they are absent, and the finding constructor refuses a node without
// them. The scope name and "word2vec" must match that constructor.
SMWordEmbeddingNode::SMWordEmbeddingNode(std::string name, SMManager manager, const XmlNode* node)
    : WordEmbeddingNode(name), manager(manager.child(name)) {
    const XmlNode* mapping = read_mapping(node, sm_constructor);
    auto table = std::make_shared<SMWordToVector>("word2vec", this->manager);
    table->create();
    table->dim = dim;
    word_map = table;
    read_entries(mapping, sm_constructor);
    this->manager.construct<std::int32_t>("entrysize")(entrysize);
    this->manager.construct<std::int32_t>("dim")(dim);
    this->manager.construct<CharSet>("charset")(charset);
}

SMWordEmbeddingNode::SMWordEmbeddingNode(std::string name, SMManager manager)
    : WordEmbeddingNode(name), manager(manager.child(name)) {
    const auto found_entrysize = this->manager.find<std::int32_t>("entrysize").first;
    const auto found_dim = this->manager.find<std::int32_t>("dim").first;
    const auto found_charset = this->manager.find<CharSet>("charset").first;
    if (found_entrysize == nullptr)
        missing_in_segment("SMWordEmbeddingNode::entrysize", sm_constructor);
    if (found_dim == nullptr) missing_in_segment("SMWordEmbeddingNode::dim", sm_constructor);
    if (found_charset == nullptr)
        missing_in_segment("SMWordEmbeddingNode::charset", sm_constructor);
    entrysize = *found_entrysize;
    dim = *found_dim;
    // The charset is tested before set_charset, which would treat any value other than UTF8 as
    // SJIS.
    if (dim < 1 || (*found_charset != UTF8 && *found_charset != SJIS))
        throw_runtime_error(wordembed_source, __LINE__, sm_constructor, nullptr,
                            "SMWordEmbeddingNode %s holds dim %d and charset %d", this->name.c_str(),
                            static_cast<int>(dim), static_cast<int>(*found_charset));
    set_charset(*found_charset);
    auto table = std::make_shared<SMWordToVector>("word2vec", this->manager);
    table->find();
    // The table does not store its dim, so it has to be handed over again here; get_vector reads
    // that many floats.
    table->dim = dim;
    // The table another process left must be what its counts say before it is read.
    const SMSegment& segment = *this->manager.segment();
    if (table->size() != entrysize)
        throw_runtime_error(wordembed_source, __LINE__, sm_constructor, nullptr,
                            "SMWordEmbeddingNode %s holds %d entries, not entrysize %d",
                            this->name.c_str(), static_cast<int>(table->size()),
                            static_cast<int>(entrysize));
    for (const auto& [word, values] : *table->map) {
        const char* text = word.get();
        const float* stored = values.get();
        // Order matters: the pointer is tested for null and for lying in the segment before its
        // block length is asked for. The search for the closing 0 is limited to that length, so a
        // word without one is refused instead of being read past its block by strcmp.
        const bool word_ok = text != nullptr && segment.belongs_to_segment(text) &&
                             std::memchr(text, '\0', SMSegment::get_instance_length(text)) != nullptr;
        // The block must hold exactly dim floats: with dim 200, a block of 199 would let
        // get_vector read beyond it.
        const bool values_ok = stored != nullptr && segment.belongs_to_segment(stored) &&
                               SMSegment::get_instance_length(stored) ==
                                   static_cast<std::size_t>(dim);
        if (!word_ok || !values_ok)
            throw_runtime_error(wordembed_source, __LINE__, sm_constructor, nullptr,
                                "SMWordEmbeddingNode %s holds an entry that is not a word with "
                                "%d values",
                                this->name.c_str(), static_cast<int>(dim));
    }
    word_map = table;
}

SMWordEmbeddingNode::~SMWordEmbeddingNode() = default;

}  // namespace vimora::impl_host
