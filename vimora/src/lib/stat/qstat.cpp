/*
 * Gathers weighted sums of sample vectors (total weight, sum of x, sum of x times x) and turns
 * them into a mean and a covariance factor. Samples enter through accumulate, partial results are
 * merged with add and weighted with scale, and compute_parameter reads the sums without changing
 * them. The null flag marks sums that have no dimension yet; the first sample, or the first
 * non-null statistics merged in, fixes it. Second-order sums are d x d when full and d x 1 when
 * diagonal. The binary and XML traits store and restore this state.
 */
#include "vimora/stat/qstat.h"

#include <Eigen/Cholesky>

#include <typeinfo>

#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora {
namespace {

constexpr const char* qstat_source = "vimora/src/lib/stat/qstat";
constexpr const char* qstat_binary_load = "vimora::BinaryStreamTraits<class vimora::GaussianStat>::load";
constexpr const char* qstat_xml_load = "vimora::XmlStoreTraits<class vimora::GaussianStat>::load";
constexpr const char* qstat_magic = "VmGaStat";

Eigen::MatrixXd zero_acc2(bool full, Eigen::Index d) {
    return full ? Eigen::MatrixXd::Zero(d, d) : Eigen::MatrixXd::Zero(d, 1);
}

[[noreturn]] void dimension_mismatch(const char* function, const char* what,
                                     Eigen::Index expected, Eigen::Index actual) {
    throw_runtime_error(qstat_source, __LINE__, function, nullptr,
                        "dimension mismatch: the statistics have %lld dimensions, the %s %lld",
                        static_cast<long long>(expected), what, static_cast<long long>(actual));
}

// Refuses sums whose shapes disagree with each other or with the representation.
void check_shapes(const char* function, const Eigen::MatrixXd& acc1, const Eigen::MatrixXd& acc2,
                  bool full) {
    const Eigen::Index d = acc1.rows();
    if (acc1.cols() != 1)
        throw_runtime_error(qstat_source, __LINE__, function, nullptr,
                            "acc1 must have one column, not %lld",
                            static_cast<long long>(acc1.cols()));
    // With one dimension both shapes are 1 x 1, so such sums pass as full and as diagonal alike.
    const bool diagonal_shape = acc2.rows() == d && acc2.cols() == 1;
    const bool full_shape = acc2.rows() == d && acc2.cols() == d;
    if ((full && !full_shape) || (!full && !diagonal_shape))
        throw_runtime_error(qstat_source, __LINE__, function, nullptr,
                            "acc2 is %lld x %lld, but %s statistics of %lld dimensions need "
                            "%lld x %lld",
                            static_cast<long long>(acc2.rows()), static_cast<long long>(acc2.cols()),
                            full ? "full" : "diagonal", static_cast<long long>(d),
                            static_cast<long long>(d), static_cast<long long>(full ? d : 1));
}

// Takes one byte, and every nonzero value counts as true, not just the 0xff that write_flag puts
// out. A stream that has ended raises InvalidFormat.
bool read_flag(std::istream& stream) {
    char byte = 0;
    if (!stream.get(byte)) throw InvalidFormat(qstat_source, __LINE__, qstat_binary_load, "Gaussian statistics");
    return byte != 0;
}

void write_flag(std::ostream& stream, bool flag) { stream.put(flag ? '\xff' : '\0'); }

// The match is exact: a missing attribute, "True" and "1" all read as false. The text is built
// from value_size, so the value needs no terminating zero.
bool attribute_is_true(const XmlNode* element, const char* name) {
    const XmlAttribute* attribute = element->first_attribute(name);
    return attribute != nullptr &&
           std::string(attribute->value(), attribute->value_size()) == "true";
}

}  // namespace

GaussianStat::GaussianStat(bool full_covariance) : full(full_covariance) {}

// Statistics built with a dimension are not null even though they hold no weight, so samples of
// another length are refused from the start.
GaussianStat::GaussianStat(bool full_covariance, Eigen::Index d)
    : null(false), acc0(0.0), acc1(Eigen::VectorXd::Zero(d)), acc2(zero_acc2(full_covariance, d)),
      full(full_covariance) {}

GaussianStat::~GaussianStat() = default;

void GaussianStat::add(const BaseStat& other) {
    // The reference cast throws std::bad_cast when the other statistics are of another type.
    const auto& o = dynamic_cast<const GaussianStat&>(other);
    if (o.null) return;
    // Tested before the first sum is touched, so a mismatch leaves this object as it was.
    if (!null && o.acc1.size() != acc1.size())
        dimension_mismatch("vimora::GaussianStat::add", "statistics added", acc1.size(), o.acc1.size());
    // Null statistics take over the dimension of the other side but keep their own representation;
    // a difference in representation is settled below, on zero sums.
    if (null) {
        const Eigen::Index d = o.acc1.size();
        acc0 = 0.0;
        acc1 = Eigen::VectorXd::Zero(d);
        acc2 = zero_acc2(full, d);
        null = false;
    }
    acc0 += o.acc0;
    acc1 += o.acc1;
    if (full == o.full) {
        acc2 += o.acc2;
        return;
    }
    write_log(format_log(4, "Different variance representations are mixed. Converted to full."),
              4, qstat_source, __LINE__, "vimora::GaussianStat::add");
    if (o.full) {
        // Here this side is diagonal and the other full: the d x 1 sums move onto the diagonal of
        // a d x d matrix. For example (2, 3) becomes the rows (2, 0) and (0, 3) before the other
        // sums are added. The flag must change together with the shape.
        Eigen::MatrixXd widened = acc2.col(0).asDiagonal();
        widened += o.acc2;
        acc2.swap(widened);
        full = true;
    } else {
        // Here this side is already full. The diagonal sums carry no cross products, so the
        // off-diagonal entries stay as they are.
        acc2.diagonal() += o.acc2.col(0);
    }
}

// Scaling all three sums by one nonzero factor leaves mean and covariance unchanged apart from
// rounding; what changes is the weight these statistics carry in a later merge.
void GaussianStat::scale(double factor) {
    if (null) return;
    acc0 *= factor;
    acc1 *= factor;
    acc2 *= factor;
}

// Adds w, w x and w x x' to the three sums. With w = 2 and x = (1, 3), acc0 grows by 2 and acc1 by
// (2, 6); acc2 grows by the rows (2, 6) and (6, 18) when full, or by (2, 18) when diagonal.
void GaussianStat::accumulate(const Eigen::VectorXf& x, double w) {
    if (!null && x.size() != acc1.size())
        dimension_mismatch("vimora::GaussianStat::accumulate", "sample", acc1.size(), x.size());
    if (null) {
        const Eigen::Index d = x.size();
        acc0 = 0.0;
        acc1 = Eigen::VectorXd::Zero(d);
        acc2 = zero_acc2(full, d);
        null = false;
    }
    acc0 += w;
    const Eigen::VectorXd wx = x.cast<double>() * w;
    acc1 += wx;
    if (full) {
        acc2.noalias() += wx * x.cast<double>().transpose();
    } else {
        // The square is taken in single precision and widened afterwards, so reordering the casts
        // would change the low digits of the sums.
        acc2.col(0) += x.array().square().cast<double>().matrix() * w;
    }
}

std::shared_ptr<BaseStat<Eigen::VectorXf>> GaussianStat::clone() const {
    auto copy = std::make_shared<GaussianStat>(full);
    // Merging into a new object of the same representation copies the sums; null statistics make
    // add return at once, so the copy stays as constructed.
    copy->add(*this);
    return copy;
}

void GaussianStat::compute_parameter(Eigen::VectorXd& mean, Eigen::MatrixXd& factor) const {
    constexpr const char* function = "vimora::GaussianStat::compute_parameter";
    // Written as a negated comparison so that a NaN weight is refused as well as zero and negative
    // ones.
    if (null || !(acc0 > 0.0))
        throw_runtime_error(qstat_source, __LINE__, function, nullptr,
                            "the statistics hold no positive weight");
    mean = acc1 / acc0;
    // The column count decides, not the full flag, and the meaning of factor depends on it. More
    // than one column yields the lower Cholesky factor L, where L L' is the covariance; one column
    // yields inverse standard deviations. One-dimensional full statistics therefore take the
    // second branch.
    if (acc2.cols() > 1) {
        const Eigen::MatrixXd covariance = acc2 / acc0 - mean * mean.transpose();
        const Eigen::LLT<Eigen::MatrixXd> cholesky(covariance);
        // The factorization needs a positive definite covariance. By this point mean has already
        // been written, while factor has not.
        if (cholesky.info() != Eigen::Success)
            throw_runtime_error(qstat_source, __LINE__, function, nullptr,
                                "covariance matrix rank defficient");
        factor = cholesky.matrixL();
    } else {
        // With acc0 = 2, acc1 = 2 and acc2 = 10 the mean is 1, the variance 10 / 2 - 1 = 4 and the
        // factor 0.5.
        const Eigen::ArrayXd variance = acc2.col(0).array() / acc0 - mean.array().square();
        factor = (1.0 / variance).sqrt().matrix();
    }
}

void BinaryStreamTraits<GaussianStat>::load(GaussianStat& statistics, std::istream& stream) {
    if (!check_magic(stream, qstat_magic)) throw InvalidFormat(qstat_source, __LINE__, qstat_binary_load, "Gaussian statistics");
    const bool full = read_flag(stream);
    // A null record ends after its two flags. Sums already in the object stay in place but go
    // unused, because add and accumulate start from zeros when null is set.
    if (read_flag(stream)) {
        statistics.full = full;
        statistics.null = true;
        return;
    }
    const double acc0 = detail::read_stat_field<double>(stream, true, qstat_source, qstat_binary_load,
                                                        "Gaussian statistics");
    Eigen::MatrixXd acc1 = load_matrix_bin<double>(stream);
    Eigen::MatrixXd acc2 = load_matrix_bin<double>(stream);
    // Everything has been read into locals by now, so a short or misshapen record throws before
    // the object changes.
    check_shapes(qstat_binary_load, acc1, acc2, full && acc1.rows() > 1);
    statistics.full = full;
    statistics.acc0 = acc0;
    statistics.acc1 = acc1.col(0);
    statistics.acc2.swap(acc2);
    statistics.null = false;
}

void BinaryStreamTraits<GaussianStat>::dump(std::ostream& stream, const GaussianStat& statistics) {
    // Eight characters of magic without the terminating zero, then one byte per flag: a null
    // record is ten bytes long.
    stream.write(qstat_magic, 8);
    write_flag(stream, statistics.full);
    write_flag(stream, statistics.null);
    if (statistics.null) return;
    dump_scalar_bin<double>(stream, statistics.acc0, false);
    dump_matrix_bin(stream, statistics.acc1);
    dump_matrix_bin(stream, statistics.acc2);
}

void XmlStoreTraits<GaussianStat>::load(GaussianStat& statistics, const XmlNode* element) {
    if (element == nullptr)
        throw_runtime_error(qstat_source, __LINE__, qstat_xml_load, nullptr, "statistics element not found");
    // Full wins from either side: a full object stays full when it reads a diagonal record, and a
    // diagonal object becomes full when the record says so. The binary loader instead takes the
    // flag of the record.
    const bool full = statistics.full || attribute_is_true(element, "full");
    if (attribute_is_true(element, "null")) {
        statistics.full = full;
        statistics.null = true;
        return;
    }
    const auto env = ScriptEnv::get_instance();
    const Eigen::MatrixXd acc0 =
        load_matrix_xml<double>(detail::required_child(element, "acc0", qstat_source, qstat_xml_load), env);
    Eigen::MatrixXd acc1 =
        load_matrix_xml<double>(detail::required_child(element, "acc1", qstat_source, qstat_xml_load), env);
    Eigen::MatrixXd acc2 =
        load_matrix_xml<double>(detail::required_child(element, "acc2", qstat_source, qstat_xml_load), env);
    if (acc0.size() != 1)
        throw_runtime_error(qstat_source, __LINE__, qstat_xml_load, nullptr,
                            "acc0 must hold one value, not %lld", static_cast<long long>(acc0.size()));
    // A diagonal record read into full statistics is widened, as merging does.
    if (full && acc2.cols() == 1 && acc2.rows() == acc1.rows() && acc1.rows() > 1) {
        Eigen::MatrixXd widened = acc2.col(0).asDiagonal();
        acc2.swap(widened);
    }
    check_shapes(qstat_xml_load, acc1, acc2, full && acc1.rows() > 1);
    statistics.full = full;
    statistics.acc0 = acc0(0, 0);
    statistics.acc1 = acc1.col(0);
    statistics.acc2.swap(acc2);
    statistics.null = false;
}

void XmlStoreTraits<GaussianStat>::dump(XmlNode* element, const GaussianStat& statistics,
                                        XmlAllocator& document) {
    // Old attributes have to go as well, because a missing "full" or "null" has a meaning of its
    // own to the loader: a leftover one would turn diagonal sums into full ones or hide the sums.
    element->remove_all_nodes();
    element->remove_all_attributes();
    if (statistics.full) store_attribute(document, element, "full", "true");
    if (statistics.null) {
        store_attribute(document, element, "null", "true");
        return;
    }
    dump_matrix_xml(append_element(element, "acc0", document),
                    Eigen::MatrixXd::Constant(1, 1, statistics.acc0), document);
    dump_matrix_xml(append_element(element, "acc1", document), statistics.acc1, document);
    dump_matrix_xml(append_element(element, "acc2", document), statistics.acc2, document);
}

}  // namespace vimora
