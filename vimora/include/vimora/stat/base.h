// The accumulator interface of the statistical models and its keyed sets: statistics of one kind
// under unsigned keys, created on the first sample of a key, merged, scaled, cloned and stored
// in a binary form (magic "VmSttArr", keys big-endian) and an XML form (entry / key / val).
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "vimora/error.h"
#include "vimora/io/matrix.h"
#include "vimora/io/text.h"
#include "vimora/io/xml.h"

namespace vimora {

namespace detail {

// The sample type as it appears in the qualified names the statistics report.
template <class Sample>
struct StatSampleText;
template <>
struct StatSampleText<int> {
    static constexpr const char* text = "int";
};
template <>
struct StatSampleText<Eigen::VectorXf> {
    static constexpr const char* text = "class Eigen::Matrix<float,-1,1,0,-1,1> ";
};
template <>
struct StatSampleText<std::pair<unsigned int, int>> {
    static constexpr const char* text = "struct std::pair<unsigned int,int> ";
};
template <>
struct StatSampleText<std::pair<unsigned int, Eigen::VectorXf>> {
    static constexpr const char* text =
        "struct std::pair<unsigned int,class Eigen::Matrix<float,-1,1,0,-1,1> > ";
};
template <>
struct StatSampleText<std::tuple<int, int, int, Eigen::VectorXf>> {
    static constexpr const char* text =
        "class std::tuple<int,int,int,class Eigen::Matrix<float,-1,1,0,-1,1> > ";
};

// "vimora::StatSet<unsigned int,M,class std::allocator<M> >" for the member class text M.
std::string stat_set_name(const char* member);
// The same with the "class " prefix, as a template argument of the storage traits' names.
std::string stat_set_text(const char* member);

// Raises "Not implemented" from the named function (static text).
[[noreturn]] void stat_not_implemented(const char* function);

// A fixed-width field of a statistics record read in big-endian order (or native order when
// `native_order`); a stream that ends early raises InvalidFormat with `label`.
template <class T>
T read_stat_field(std::istream& stream, bool native_order, const char* file, const char* function,
                  const char* label) {
    const T value = load_scalar_bin<T>(stream, native_order);
    if (!stream) throw InvalidFormat(file, __LINE__, function, label);
    return value;
}

// The first child element named `name`; raises "<name> element not found" naming the reader.
const XmlNode* required_child(const XmlNode* element, const char* name, const char* file,
                              const char* function);

}  // namespace detail

// One kind of accumulator for samples of type Sample. The storage slots of kinds without a
// stored form of their own raise "Not implemented".
template <class Sample>
class BaseStat {
public:
    using sample_type = Sample;

    virtual void add(const BaseStat& other) = 0;
    virtual void scale(double factor) = 0;
    virtual void accumulate(const Sample& sample) { accumulate(sample, 1.0); }
    virtual void accumulate(const Sample& sample, double weight) = 0;
    virtual std::shared_ptr<BaseStat> clone() const = 0;
    virtual void load_storage(const std::string& /*resource*/, const std::string& /*content_type*/) {
        static const std::string name = function_name("load_storage");
        detail::stat_not_implemented(name.c_str());
    }
    virtual void dump_storage(const std::string& /*resource*/,
                              const std::string& /*content_type*/) const {
        static const std::string name = function_name("dump_storage");
        detail::stat_not_implemented(name.c_str());
    }

protected:
    BaseStat() = default;
    BaseStat(const BaseStat&) = default;
    BaseStat& operator=(const BaseStat&) = default;
    ~BaseStat() = default;

private:
    static std::string function_name(const char* operation) {
        return std::string("vimora::BaseStat<") + detail::StatSampleText<Sample>::text +
               ">::" + operation;
    }
};

// A function object that makes a new T from the value it holds.
template <class T, class A>
struct UnaryConstructor {
    A argument;

    explicit UnaryConstructor(A value) : argument(std::move(value)) {}
    T* operator()() const { return new T(argument); }
};

// The statistics of one kind T under keys. A member may belong to several sets at once: add
// adopts the members of keys this set lacks, and a copy shares every member; clone is the deep
// copy. Keys are walked in ascending order everywhere.
template <class Key, class T, class Alloc = std::allocator<T>>
class StatSet : public BaseStat<std::pair<Key, typename T::sample_type>>,
                public BinaryStreamableImpl<StatSet<Key, T, Alloc>>,
                public XmlStorableImpl<StatSet<Key, T, Alloc>> {
public:
    using member_sample = typename T::sample_type;
    using Sample = std::pair<Key, member_sample>;
    using Base = BaseStat<Sample>;
    using Creator = std::function<T*()>;
    using Deleter = std::function<void(T*)>;

    StatSet(Creator make, Deleter dispose) : creator(std::move(make)), deleter(std::move(dispose)) {}
    StatSet(const StatSet&) = default;
    StatSet& operator=(const StatSet&) = default;
    virtual ~StatSet() = default;

    using Base::accumulate;

    // Adopts the other set's members for keys this set lacks, merges the rest into its own.
    void add(const Base& other) override {
        const auto& that = dynamic_cast<const StatSet&>(other);
        for (const auto& [key, member] : that.members) {
            const auto found = members.find(key);
            if (found == members.end())
                members.emplace(key, member);
            else
                found->second->add(*member);
        }
    }

    void scale(double factor) override {
        for (auto& entry : members) entry.second->scale(factor);
    }

    void accumulate(const Sample& sample, double weight) override {
        const auto found = members.find(sample.first);
        if (found != members.end()) {
            found->second->accumulate(sample.second, weight);
            return;
        }
        std::shared_ptr<T> member = make_member();
        member->accumulate(sample.second, weight);
        members.emplace(sample.first, std::move(member));
    }

    std::shared_ptr<Base> clone() const override {
        auto copy = std::make_shared<StatSet>(creator, deleter);
        for (const auto& [key, member] : members)
            copy->members.emplace(key, std::dynamic_pointer_cast<T>(member->clone()));
        return copy;
    }

    // "text/xml" selects the XML form (root tag "StatSet"), any other content type the binary one.
    void load_storage(const std::string& resource, const std::string& content_type) override {
        vimora::load_storage(*this, *this, resource, content_type);
    }
    void dump_storage(const std::string& resource, const std::string& content_type) const override {
        vimora::dump_storage(*this, *this, resource, content_type, "StatSet");
    }

    bool has(const Key& key) const { return members.count(key) != 0; }

    // The member of a key; raises "Statistics is not found" when there is none.
    std::shared_ptr<T> get(const Key& key) const {
        const auto found = members.find(key);
        if (found == members.end())
            throw_runtime_error("vimora/include/vimora/stat/base", __LINE__, get_function(),
                                nullptr, "Statistics is not found");
        return found->second;
    }

    // A new member holding the sum of every member, owned by the caller alone.
    std::shared_ptr<T> total() const {
        std::shared_ptr<T> sum(creator());
        for (const auto& entry : members) sum->add(*entry.second);
        return sum;
    }

    // A new empty member, disposed of by this set's deleter.
    std::shared_ptr<T> make_member() const { return std::shared_ptr<T>(creator(), deleter); }

    Creator creator;
    Deleter deleter;
    std::map<Key, std::shared_ptr<T>> members;

private:
    static const char* get_function() {
        static const std::string name =
            detail::stat_set_name(T::stat_class_text) + "::get";
        return name.c_str();
    }
};

template <class Key, class T, class Alloc>
struct BinaryStreamTraits<StatSet<Key, T, Alloc>> {
    static constexpr const char* file = "vimora/include/vimora/stat/base";

    // Entries are read one at a time, so a count the stream does not hold allocates nothing. The
    // first entry of a key wins; a later one is read and dropped.
    static void load(StatSet<Key, T, Alloc>& set, std::istream& stream) {
        static const std::string name = "vimora::BinaryStreamTraits<" +
                                        detail::stat_set_text(T::stat_class_text) + " >::load";
        const char* function = name.c_str();
        set.members.clear();
        if (!check_magic(stream, "VmSttArr"))
            throw InvalidFormat(file, __LINE__, function, "Statistics array");
        const auto count = detail::read_stat_field<std::int32_t>(stream, true, file, function,
                                                                 "Statistics array");
        for (std::uint32_t k = static_cast<std::uint32_t>(count); k > 0; --k) {
            const auto key = static_cast<Key>(static_cast<std::uint32_t>(
                detail::read_stat_field<std::int32_t>(stream, false, file, function,
                                                      "Statistics array")));
            std::shared_ptr<T> member = set.make_member();
            BinaryStreamTraits<T>::load(*member, stream);
            set.members.emplace(key, std::move(member));
        }
    }

    // Keys are written big-endian, as the reader reads them.
    static void dump(std::ostream& stream, const StatSet<Key, T, Alloc>& set) {
        stream.write("VmSttArr", 8);
        dump_scalar_bin<std::int32_t>(stream, static_cast<std::int32_t>(set.members.size()), false);
        for (const auto& [key, member] : set.members) {
            dump_scalar_bin<std::int32_t>(stream, static_cast<std::int32_t>(key), true);
            BinaryStreamTraits<T>::dump(stream, *member);
        }
    }
};

template <class Key, class T, class Alloc>
struct XmlStoreTraits<StatSet<Key, T, Alloc>> {
    static constexpr const char* file = "vimora/include/vimora/stat/base";

    static void load(StatSet<Key, T, Alloc>& set, const XmlNode* element) {
        static const std::string name = "vimora::XmlStoreTraits<" +
                                        detail::stat_set_text(T::stat_class_text) + " >::load";
        const char* function = name.c_str();
        set.members.clear();
        if (element == nullptr)
            throw_runtime_error(file, __LINE__, function, nullptr, "StatSet element not found");
        for (const XmlNode* entry = element->first_node("entry"); entry != nullptr;
             entry = entry->next_sibling("entry")) {
            std::shared_ptr<T> member = set.make_member();
            XmlStoreTraits<T>::load(*member, detail::required_child(entry, "val", file, function));
            unsigned int key = 0;
            XmlStoreTraits<unsigned int>::load(key,
                                               detail::required_child(entry, "key", file, function));
            set.members.emplace(static_cast<Key>(key), std::move(member));
        }
    }

    static void dump(XmlNode* element, const StatSet<Key, T, Alloc>& set, XmlAllocator& document) {
        element->remove_all_nodes();
        for (const auto& [key, member] : set.members) {
            XmlNode* entry = document.allocate_node(rapidxml::node_element, "entry");
            element->append_node(entry);
            XmlNode* key_node = document.allocate_node(rapidxml::node_element, "key");
            entry->append_node(key_node);
            XmlStoreTraits<unsigned int>::dump(key_node, static_cast<unsigned int>(key), document);
            XmlNode* val = document.allocate_node(rapidxml::node_element, "val");
            entry->append_node(val);
            XmlStoreTraits<T>::dump(val, *member, document);
        }
    }
};

}  // namespace vimora
