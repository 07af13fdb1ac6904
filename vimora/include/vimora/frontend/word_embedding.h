// Turns a stream of words into float vectors through a table of (word, vector) entries; a word
// not in the table is split into characters of the table's character set, and what is still
// unknown gets the vector of the empty word. The shared-memory form keeps the table in a
// segment, where other processes attach to it.
#pragma once

#include <Eigen/Core>

#include <boost/interprocess/containers/map.hpp>
#include <boost/interprocess/offset_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"
#include "vimora/smmanager.h"

namespace vimora::impl_host {

// The byte length of the character that starts at `text` (0-terminated); -1 for an invalid
// byte sequence.
std::int32_t utf8_char_length(const char* text);
std::int32_t sjis_char_length(const char* text);

class WordToVectorBase {
public:
    virtual ~WordToVectorBase();
    virtual bool has_word(const std::string& word) const = 0;
    // Stores dim values under the word unless the word is there already (the first one wins).
    virtual void add_entry(const std::string& word, const float* values) = 0;
    // The word's values, else the empty word's; std::out_of_range when neither is stored.
    virtual Eigen::VectorXf get_vector(const std::string& word) const = 0;
    virtual std::int32_t size() const = 0;

    std::int32_t dim = 0;
};

class WordToVector : public WordToVectorBase {
public:
    bool has_word(const std::string& word) const override;
    void add_entry(const std::string& word, const float* values) override;
    Eigen::VectorXf get_vector(const std::string& word) const override;
    std::int32_t size() const override;

    // Ordered by unsigned bytes.
    std::map<std::string, Eigen::VectorXf> entries;
};

class SMWordToVector : public WordToVectorBase {
public:
    using WordPointer = boost::interprocess::offset_ptr<char>;
    using ValuesPointer = boost::interprocess::offset_ptr<float>;
    // strcmp order of the 0-terminated words.
    struct Compare {
        bool operator()(const WordPointer& a, const WordPointer& b) const;
    };
    using Map = boost::interprocess::map<WordPointer, ValuesPointer, Compare,
                                         SMAllocator<std::pair<const WordPointer, ValuesPointer>>>;

    // The table's objects live under manager::name.
    SMWordToVector(std::string name, const SMManager& manager);

    // Makes the empty map object; an existing name or a full segment raises the segment's error.
    void create();
    // Attaches to the map object; "SMWordToVector::Wordmap data does not exist in shared
    // memory." when there is none.
    void find();

    bool has_word(const std::string& word) const override;
    // The word (with a closing 0) and the values go to new unnamed objects of the segment.
    void add_entry(const std::string& word, const float* values) override;
    Eigen::VectorXf get_vector(const std::string& word) const override;
    std::int32_t size() const override;

    Map* map = nullptr;  // in the segment, never freed
    std::string name;
    SMManager manager;

private:
    const float* values_of(const std::string& word) const;
};

class WordEmbeddingNode : public FlowNodeKind<WordEmbeddingNode> {
public:
    enum CharSet : std::int32_t { UTF8 = 0, SJIS = 1, UNSET = 2 };

    // No table, charset UNSET.
    explicit WordEmbeddingNode(std::string name);
    // Reads the <mapping> table of the node element.
    WordEmbeddingNode(std::string name, const XmlNode* node);
    ~WordEmbeddingNode() override;

    // UTF8 selects the UTF-8 length function, any other value the Shift-JIS one.
    void set_charset(CharSet value);

    // Works at any time: the node keeps no session.
    void feed(FlowItemIterator first, FlowItemIterator last);
    // Refuses a non-end record whose kind is not String; passes no record on.
    void info(const PackInfo& record);

    // A plain node sharing the table.
    std::unique_ptr<FlowNode> get_shared() const override;

    // The characters of a word not in the table; a one-byte or invalid character anywhere
    // makes the list the empty word alone.
    std::vector<std::string> split(const std::string& word) const;

    static void regist_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    const XmlNode* settings_node = nullptr;
    std::int32_t entrysize = 0;
    std::int32_t dim = 0;
    CharSet charset = UNSET;
    std::function<std::int32_t(const char*)> char_length;
    std::shared_ptr<WordToVectorBase> word_map;

protected:
    // Reads entrysize, dim and charset from <mapping> and checks them; errors name `function`.
    const XmlNode* read_mapping(const XmlNode* node, const char* function);
    // Adds the <entry> elements of <mapping> to word_map and checks their number.
    void read_entries(const XmlNode* mapping, const char* function);

private:
    FlowItemVector items_;
};

class SMWordEmbeddingNode : public WordEmbeddingNode {
public:
    // Builds the table from the node element under manager::name in the segment.
    SMWordEmbeddingNode(std::string name, SMManager manager, const XmlNode* node);
    // Attaches to the table another process built under manager::name.
    SMWordEmbeddingNode(std::string name, SMManager manager);
    ~SMWordEmbeddingNode() override;

    SMManager manager;
};

}  // namespace vimora::impl_host
