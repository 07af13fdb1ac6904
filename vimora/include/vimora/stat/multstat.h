// Weighted counts of discrete classes and their total: the current binary form "VmMNSta2"
// (big-endian), the old form "VmMNStat" and the old XML form (both read only), and the current
// XML form (numer / denom).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "vimora/stat/base.h"

namespace vimora {

template <class Class>
struct DefaultMultinomialStatConf {};

// The one instance is MultinomialStat<> (int classes, double counts). `total` is a field of its
// own: a load sets it to what the stored form says.
template <class Class = int, class Conf = DefaultMultinomialStatConf<Class>,
          class Hash = std::hash<Class>, class Count = double>
class MultinomialStat : public BaseStat<Class>,
                        public XmlStorableImpl<MultinomialStat<Class, Conf, Hash, Count>>,
                        public BinaryStreamableImpl<MultinomialStat<Class, Conf, Hash, Count>> {
public:
    static constexpr const char* stat_class_text =
        "class vimora::MultinomialStat<int,struct vimora::DefaultMultinomialStatConf<int>,"
        "struct std::hash<int>,double>";
    using Base = BaseStat<Class>;
    using Base::accumulate;

    MultinomialStat() = default;
    virtual ~MultinomialStat() = default;

    // Adds every count and the total of another MultinomialStat (std::bad_cast for another
    // kind); one without classes changes nothing.
    void add(const Base& other) override;
    void scale(double factor) override;
    void accumulate(const Class& c, double weight) override;
    std::shared_ptr<Base> clone() const override;

    // "text/xml" selects the XML form (root tag "MultStat"), any other content type the binary
    // form.
    void load_storage(const std::string& resource, const std::string& content_type) override;
    void dump_storage(const std::string& resource, const std::string& content_type) const override;

    // Sets a class's count, creating it; the total does not change.
    void set_count(const Class& c, Count value) { counts[c] = value; }
    // A class's count, 0 when it is absent.
    Count get_count(const Class& c) const {
        const auto found = counts.find(c);
        return found == counts.end() ? Count{0} : found->second;
    }

    std::map<Class, Count> counts;
    Count total = 0;
};

extern template class MultinomialStat<>;

// Every reader checks the whole record before changing the statistic, which then keeps its
// classes (a stored class already present keeps its count, except in the old forms, which
// replace the counts they carry) and takes the stored total.
template <>
struct BinaryStreamTraits<MultinomialStat<>> {
    static void load(MultinomialStat<>& statistic, std::istream& stream);
    // The old form after its magic.
    static void load_old(MultinomialStat<>& statistic, std::istream& stream);
    // The current form, "VmMNSta2" and big-endian fields.
    static void dump(std::ostream& stream, const MultinomialStat<>& statistic);
};

template <>
struct XmlStoreTraits<MultinomialStat<>> {
    static void load(MultinomialStat<>& statistic, const XmlNode* element);
    static void dump(XmlNode* element, const MultinomialStat<>& statistic, XmlAllocator& document);
};

}  // namespace vimora
