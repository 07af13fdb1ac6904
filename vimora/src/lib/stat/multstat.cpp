/*
 * Keeps a weighted count per class together with a total, and reads and writes both as binary or
 * XML. Writing uses the current layout only, while reading also accepts an older one, told apart
 * by the magic bytes or by the nclass attribute. The loaders read everything before they change
 * the statistic, so input that fails part way leaves it as it was. Loading merges into the classes
 * already present, but the total is replaced by the stored one, so it need not equal the sum of
 * the counts afterwards.
 */
#include "vimora/stat/multstat.h"

#include <typeinfo>

#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora {
namespace {

constexpr const char* multstat_source = "vimora/include/vimora/stat/multstat";
constexpr const char* multstat_binary_load =
    "vimora::BinaryStreamTraits<class vimora::MultinomialStat<int,struct "
    "vimora::DefaultMultinomialStatConf<int>,struct std::hash<int>,double> >::load";
constexpr const char* multstat_xml_load =
    "vimora::XmlStoreTraits<class vimora::MultinomialStat<int,struct "
    "vimora::DefaultMultinomialStatConf<int>,struct std::hash<int>,double> >::load";
constexpr const char* label = "multinomial statistics";

template <class T>
T read_field(std::istream& stream, bool native_order) {
    return detail::read_stat_field<T>(stream, native_order, multstat_source, multstat_binary_load, label);
}

// The old forms: the counts of classes 0 .. nclass - 1 are the matrix's elements in column
// order, replacing those present.
void apply_old_counts(MultinomialStat<>& statistic, std::int32_t nclass, double total,
                      const Eigen::MatrixXd& counts, const char* function) {
    // Checked before anything is written. A zero or negative nclass skips both the check and the
    // loop, so only the total is set. With nclass 3 and a 2 x 2 matrix, the classes 0, 1 and 2
    // take the elements (0,0), (1,0) and (0,1).
    if (nclass > 0 && static_cast<Eigen::Index>(nclass) > counts.size())
        throw_runtime_error(multstat_source, __LINE__, function, nullptr,
                            "nclass %d exceeds the %lld stored counts", nclass,
                            static_cast<long long>(counts.size()));
    statistic.total = total;
    for (std::int32_t c = 0; c < nclass; ++c) statistic.counts[c] = counts.data()[c];
}

}  // namespace

template <class Class, class Conf, class Hash, class Count>
void MultinomialStat<Class, Conf, Hash, Count>::add(const Base& other) {
    // Throws std::bad_cast if other is a different kind of statistic.
    const auto& o = dynamic_cast<const MultinomialStat&>(other);
    // Without classes in other nothing changes, and its total is not added either.
    if (o.counts.empty()) return;
    for (const auto& [c, count] : o.counts) counts[c] += count;
    total += o.total;
}

template <class Class, class Conf, class Hash, class Count>
void MultinomialStat<Class, Conf, Hash, Count>::scale(double factor) {
    // Counts and total are scaled together, which keeps their ratios. A factor of 0 leaves the
    // classes in place with zero counts.
    for (auto& entry : counts) entry.second *= factor;
    total *= factor;
}

template <class Class, class Conf, class Hash, class Count>
void MultinomialStat<Class, Conf, Hash, Count>::accumulate(const Class& c, double weight) {
    // A class not seen before is created with a zero count first.
    counts[c] += weight;
    total += weight;
}

template <class Class, class Conf, class Hash, class Count>
std::shared_ptr<typename MultinomialStat<Class, Conf, Hash, Count>::Base>
MultinomialStat<Class, Conf, Hash, Count>::clone() const {
    // Copies by adding to a fresh object, so the rule for empty counts in add applies to clones
    // too.
    auto copy = std::make_shared<MultinomialStat>();
    copy->add(*this);
    return copy;
}

template <class Class, class Conf, class Hash, class Count>
void MultinomialStat<Class, Conf, Hash, Count>::load_storage(const std::string& resource,
                                                             const std::string& content_type) {
    vimora::load_storage(*this, *this, resource, content_type);
}

template <class Class, class Conf, class Hash, class Count>
void MultinomialStat<Class, Conf, Hash, Count>::dump_storage(
    const std::string& resource, const std::string& content_type) const {
    vimora::dump_storage(*this, *this, resource, content_type, "MultStat");
}

// The member templates are defined in this file, so only the instantiations named here can be
// linked from elsewhere; another class type needs its own line.
template class MultinomialStat<>;

void BinaryStreamTraits<MultinomialStat<>>::load(MultinomialStat<>& statistic,
                                                 std::istream& stream) {
    char magic[8] = {};
    if (!stream.read(magic, sizeof magic)) throw InvalidFormat(multstat_source, __LINE__, multstat_binary_load, label);
    // The length is given because the eight bytes have no terminator.
    const std::string text(magic, sizeof magic);
    // The old reader goes on from the byte after the magic.
    if (text == "VmMNStat") return load_old(statistic, stream);
    if (text != "VmMNSta2") throw InvalidFormat(multstat_source, __LINE__, multstat_binary_load, label);
    // Entries are read one at a time, so a count the stream does not hold allocates little.
    const auto n = static_cast<std::uint64_t>(read_field<std::int64_t>(stream, false));
    std::map<int, double> read;
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto c = read_field<std::int32_t>(stream, false);
        const double count = read_field<double>(stream, false);
        read.emplace(c, count);  // the first entry of a class wins
    }
    const double total = read_field<double>(stream, false);
    // insert keeps a class that is already there: with 1: 2.0 present and 1: 5.0, 3: 4.0 read, the
    // result is 1: 2.0, 3: 4.0. The old forms overwrite instead.
    for (const auto& entry : read) statistic.counts.insert(entry);
    statistic.total = total;
}

void BinaryStreamTraits<MultinomialStat<>>::load_old(MultinomialStat<>& statistic,
                                                     std::istream& stream) {
    char null_flag = 0;
    if (!stream.get(null_flag)) throw InvalidFormat(multstat_source, __LINE__, multstat_binary_load, label);
    // A set flag marks a stored null: nothing more is read and the statistic keeps its contents.
    if (null_flag != 0) return;
    const auto nclass = read_field<std::int32_t>(stream, true);
    const double total = read_field<double>(stream, true);
    const Eigen::MatrixXd counts = load_matrix_bin<double>(stream);
    apply_old_counts(statistic, nclass, total, counts, multstat_binary_load);
}

void BinaryStreamTraits<MultinomialStat<>>::dump(std::ostream& stream,
                                                 const MultinomialStat<>& statistic) {
    // Writes the magic without a terminator, then the number of entries, the class and count
    // pairs, and the total. load reads in this same order, so the two must be changed together,
    // under a new magic if older data is to stay readable.
    stream.write("VmMNSta2", 8);
    dump_scalar_bin<std::int64_t>(stream, static_cast<std::int64_t>(statistic.counts.size()), true);
    for (const auto& [c, count] : statistic.counts) {
        dump_scalar_bin<std::int32_t>(stream, c, true);
        dump_scalar_bin<double>(stream, count, true);
    }
    dump_scalar_bin<double>(stream, statistic.total, true);
}

void XmlStoreTraits<MultinomialStat<>>::load(MultinomialStat<>& statistic,
                                             const XmlNode* element) {
    if (element == nullptr)
        throw_runtime_error(multstat_source, __LINE__, multstat_xml_load, nullptr, "MultStat element not found");
    // Only the old form has this attribute, so its presence selects the branch.
    if (element->first_attribute("nclass") != nullptr) {
        const XmlAttribute* null_attribute = element->first_attribute("null");
        if (null_attribute != nullptr &&
            std::string(null_attribute->value(), null_attribute->value_size()) == "true")
            return;
        const auto nclass = read_attribute<std::int32_t>(element, "nclass");
        const auto total = read_attribute<double>(element, "total");
        // Both attributes and the matrix are read before apply_old_counts touches the statistic.
        const Eigen::MatrixXd counts = load_matrix_xml<double>(
            detail::required_child(element, "count", multstat_source, multstat_xml_load), ScriptEnv::get_instance());
        apply_old_counts(statistic, nclass, total, counts, multstat_xml_load);
        return;
    }
    const XmlNode* numer = detail::required_child(element, "numer", multstat_source, multstat_xml_load);
    std::map<int, double> read;
    for (const XmlNode* entry = numer->first_node("entry"); entry != nullptr;
         entry = entry->next_sibling("entry")) {
        int c = 0;
        double count = 0.0;
        XmlStoreTraits<int>::load(c, detail::required_child(entry, "key", multstat_source, multstat_xml_load));
        XmlStoreTraits<double>::load(count, detail::required_child(entry, "val", multstat_source, multstat_xml_load));
        // As in the binary form, a repeated key keeps its first value.
        read.emplace(c, count);
    }
    double total = 0.0;
    // Read before the merge below, so a missing denom throws while the statistic is still
    // unchanged.
    XmlStoreTraits<double>::load(total, detail::required_child(element, "denom", multstat_source, multstat_xml_load));
    for (const auto& entry : read) statistic.counts.insert(entry);
    statistic.total = total;
}

void XmlStoreTraits<MultinomialStat<>>::dump(XmlNode* element, const MultinomialStat<>& statistic,
                                             XmlAllocator& document) {
    // Builds a numer element with one entry per class, each holding a key and a val, followed by
    // denom for the total. These names are the ones load looks up.
    XmlNode* numer = append_element(element, "numer", document);
    for (const auto& [c, count] : statistic.counts) {
        XmlNode* entry = append_element(numer, "entry", document);
        XmlStoreTraits<int>::dump(append_element(entry, "key", document), c, document);
        XmlStoreTraits<double>::dump(append_element(entry, "val", document), count, document);
    }
    XmlStoreTraits<double>::dump(append_element(element, "denom", document), statistic.total,
                                 document);
}

}  // namespace vimora
