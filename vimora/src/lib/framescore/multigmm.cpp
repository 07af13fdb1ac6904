/*
 * Scores frames against Gaussian mixtures whose members share pools of means and factors, gathers
 * statistics from those scores, re-estimates the parameters from them, and reads and writes both
 * in binary and XML. Parameters refer to each other by index, so validate runs before scoring and
 * updating and after loading. A scorer needs set_data first; it then computes scores on demand and
 * caches them per frame. accumulate_frame feeds a scorer's results into the statistics that update
 * consumes. Loading and updating work on copies and swap them in at the end, so a failure leaves
 * the target unchanged.
 */
#include "vimora/framescore/multigmm.h"

#include <boost/lexical_cast.hpp>
#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "../io/stream_read.h"
#include "../math/float_product.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/matrix.h"
#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora::impl_host {
namespace {

constexpr const char* multigmm_source = "vimora/src/lib/framescore/multigmm";
constexpr const char* multigmm_binary_load =
    "vimora::BinaryStreamTraits<class vimora::impl_host::MultiGMMParameter>::load";
constexpr const char* multigmm_xml_load =
    "vimora::XmlStoreTraits<class vimora::impl_host::MultiGMMParameter>::load";
constexpr const char* multigmm_magic = "VmGMMpar";
// Marks a Gaussian whose XML element gives no Z. The XML loader replaces it once the factor index
// is known to be valid.
constexpr float unset_Z = std::numeric_limits<float>::max();

[[noreturn]] void out_of_range() { throw std::out_of_range("invalid vector subscript"); }

[[noreturn]] void short_stream();

// Uses the machine's own byte order, as write_u32 does. The byte count is tested, so a value cut
// off after two bytes is refused instead of being used half filled.
std::uint32_t read_u32(std::istream& stream) {
    std::uint32_t value = 0;
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value)) short_stream();
    return value;
}

void write_u32(std::ostream& stream, std::uint64_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    stream.write(reinterpret_cast<const char*>(&word), sizeof word);
}

std::uint32_t read_count(std::istream& stream, const char* name) {
    const std::uint32_t count = read_u32(stream);
    write_log(format_log(1, "%s = %d", name, static_cast<std::int32_t>(count)), 1, multigmm_source,
              __LINE__, multigmm_binary_load);
    return count;
}

[[noreturn]] void short_stream() { throw InvalidFormat(multigmm_source, __LINE__, multigmm_binary_load, "GMM parameter"); }

// One binary matrix record. A record with a count of 0 fails as the library's matrix reader
// fails; one that the stream does not hold to its end is a short stream, found before its
// elements are allocated.
template <class T>
MatrixX<T> read_record(std::istream& stream) {
    std::int64_t counts[2] = {0, 0};
    if (!detail::read_exact(stream, sizeof counts, [&] { return reinterpret_cast<char*>(counts); }))
        short_stream();
    const std::int64_t rows = counts[0], cols = counts[1];
    if (rows <= 0 || cols <= 0)
        throw_runtime_error("vimora/include/vimora/io/matrix", 40, "vimora::load_matrix_bin",
                            nullptr, "Failed to read matrix binary");
    // Divides instead of multiplying, so the test itself cannot overflow. With 4-byte elements and
    // 2^31 columns the limit is 2^31 - 1 rows; one more row would need 2^64 bytes, which wraps to
    // 0 in 64 bits.
    if (static_cast<std::uint64_t>(rows) > std::numeric_limits<std::uint64_t>::max() / sizeof(T) /
                                               static_cast<std::uint64_t>(cols))
        short_stream();
    MatrixX<T> transposed;  // the elements are stored row after row
    const std::uint64_t size = static_cast<std::uint64_t>(rows * cols) * sizeof(T);
    // Sizing the matrix inside the callback puts the allocation off until read_exact asks for the
    // destination. A 2 x 3 record fills a 3 x 2 matrix, and the transpose on return restores its
    // rows.
    if (!detail::read_exact(stream, size, [&] {
            transposed.resize(cols, rows);
            return reinterpret_cast<char*>(transposed.data());
        }))
        short_stream();
    return transposed.transpose();
}

template <class T>
Eigen::Matrix<T, Eigen::Dynamic, 1> first_column(const MatrixX<T>& record) {
    return record.col(0);
}

// Both indices must lie inside their pools before they are used. The binary loader calls this per
// Gaussian because it needs the factor at once; validate covers the whole set.
void check_gaussian(const MultiGMMParameter& p, std::size_t g, const char* function) {
    const auto& gaussian = p.gaussians[g];
    if (gaussian.mean >= p.means.size())
        throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                            "gaussian %zu refers to mean %llu, but there are %zu means", g,
                            static_cast<unsigned long long>(gaussian.mean), p.means.size());
    if (gaussian.chol >= p.chols.size())
        throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                            "gaussian %zu refers to factor %llu, but there are %zu factors", g,
                            static_cast<unsigned long long>(gaussian.chol), p.chols.size());
}

const XmlNode* child(const XmlNode* element, const char* name) {
    const XmlNode* node = element->first_node(name);
    if (node == nullptr)
        throw_runtime_error(multigmm_source, __LINE__, multigmm_xml_load, nullptr, "%s element not found", name);
    return node;
}

// Visits in document order, so the position of a v element becomes its index in the list it fills.
template <class Visit>
void for_each_v(const XmlNode* group, Visit visit) {
    for (const XmlNode* v = group->first_node("v"); v != nullptr; v = v->next_sibling("v"))
        visit(v);
}

// A signed 32-bit decimal attribute, widened with its sign (a negative index then lies beyond
// every pool).
std::uint64_t read_index(const XmlNode* element, const char* name) {
    // The text "-1" becomes 2^64 - 1, which check_gaussian finds too large; a text that is not a
    // 32-bit integer makes lexical_cast throw.
    const auto value = boost::lexical_cast<std::int32_t>(fetch_attribute(element, name));
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

}  // namespace

MultiGMMParameter::~MultiGMMParameter() = default;

std::string MultiGMMParameter::get_type() const { return "MultiGMM"; }

// The scorer gets a bare pointer, which conveys no ownership, so this parameter set must outlive
// it. Scores cached before an update are those of the old parameters until set_data clears them.
std::shared_ptr<FrameScorer> MultiGMMParameter::create_scorer() const {
    return std::make_shared<MultiGMMScorer>(this);
}

// Gives the part of a Gaussian's log density that does not depend on the frame: the summed logs of
// the factor's diagonal, less 1.837877 / 2 per row. A single column holds the diagonal itself, so
// (2, 0.5) gives log 2 + log 0.5 - 1.837877 = -1.837877. A zero entry gives minus infinity.
float MultiGMMParameter::compute_log_normalizer(const Eigen::MatrixXf& chol) {
    float sum = 0.0f;
    if (chol.cols() == 1) {
        for (Eigen::Index i = 0; i < chol.rows(); ++i) sum += std::log(chol(i, 0));
    } else {
        const Eigen::Index n = std::min(chol.rows(), chol.cols());
        for (Eigen::Index i = 0; i < n; ++i) sum += std::log(chol(i, i));
    }
    return sum - static_cast<float>(chol.rows()) * 0.5f * 1.837877f;
}

// Establishes what scoring and update rely on without testing again: means of one common length,
// factors that fit it, and indices inside their pools. Pools are checked before what refers to
// them. The first violation throws, with the caller's name as its location.
void MultiGMMParameter::validate(const char* function) const {
    const std::int64_t ndim = get_ndim();
    for (std::size_t k = 0; k < means.size(); ++k)
        if (means[k].size() != ndim || ndim < 1)
            throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                                "mean %zu has %lld dimensions, but mean 0 has %lld", k,
                                static_cast<long long>(means[k].size()),
                                static_cast<long long>(ndim));
    for (std::size_t k = 0; k < chols.size(); ++k) {
        const Eigen::MatrixXf& c = chols[k];
        // With 3 dimensions a factor is either a 3 x 1 diagonal or a matrix with 3 columns, as the
        // product with the difference vector requires; the number of rows of that matrix may
        // differ from 3.
        const bool diagonal = c.cols() == 1 && c.rows() == ndim;
        const bool full = c.cols() == ndim && c.rows() >= 1;
        if (!diagonal && !full)
            throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                                "factor %zu is %lld x %lld, but the means have %lld dimensions",
                                k, static_cast<long long>(c.rows()),
                                static_cast<long long>(c.cols()), static_cast<long long>(ndim));
    }
    for (std::size_t g = 0; g < gaussians.size(); ++g) check_gaussian(*this, g, function);
    for (std::size_t s = 0; s < mixtures.size(); ++s) {
        const Mixture& m = mixtures[s];
        if (m.gaussians.size() == 0)
            throw_runtime_error(multigmm_source, __LINE__, function, nullptr, "mixture %zu has no member", s);
        if (m.logweight.size() != m.gaussians.size())
            throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                                "mixture %zu has %lld logweight values and %lld gaussians", s,
                                static_cast<long long>(m.logweight.size()),
                                static_cast<long long>(m.gaussians.size()));
        for (Eigen::Index i = 0; i < m.gaussians.size(); ++i)
            if (m.gaussians[i] < 0 || static_cast<std::size_t>(m.gaussians[i]) >= gaussians.size())
                throw_runtime_error(multigmm_source, __LINE__, function, nullptr,
                                    "mixture %zu refers to gaussian %d, but there are %zu "
                                    "gaussians",
                                    s, m.gaussians[i], gaussians.size());
    }
}

void MultiGMMParameter::load_storage(const std::string& resource,
                                     const std::string& content_type) {
    vimora::load_storage(*this, *this, resource, content_type);
}

void MultiGMMParameter::dump_storage(const std::string& resource,
                                     const std::string& content_type) const {
    vimora::dump_storage(*this, *this, resource, content_type, "MultiGMM");
}

std::unique_ptr<FrameScoreParameter> MultiGMMParameter::from_storage(
    const std::string& resource, const std::string& content_type) {
    auto parameter = std::make_unique<MultiGMMParameter>();
    parameter->load_storage(resource, content_type);
    return parameter;
}

std::int32_t MultiGMMParameter::regist_builder() {
    return Builder<FrameScoreParameterBuilder>::regist(multigmm_magic, &MultiGMMParameter::from_storage);
}

// ---- MultiGMMScorer ---------------------------------------------------------------------------

MultiGMMScorer::MultiGMMScorer(const MultiGMMParameter* param)
    : param_(param),
      ngauss_(static_cast<std::int64_t>(param->gaussians.size())),
      nstate_(static_cast<std::int64_t>(param->mixtures.size())),
      component_done_(ngauss_, 0),
      component_score_(ngauss_, 0),
      score_done_(nstate_, 0),
      score_(nstate_, 0),
      distance_(detail::weighted_squared_distance()) {
    // The caches still have zero columns here, and set_data refuses an empty list, so its first
    // call takes the allocating path.
    param->validate("vimora::impl_host::MultiGMMScorer::MultiGMMScorer");
}

// Checks the whole list before touching the scorer, so a refused one leaves the old data and
// caches in place. An item of another type makes boost::get throw; a frame of another length is
// refused because scoring reads as many values as the mean has.
void MultiGMMScorer::set_data(FrameList frames) {
    if (!frames || frames->empty()) out_of_range();
    const std::int64_t ndim = param_->get_ndim();
    std::vector<const float*> values;
    values.reserve(frames->size());
    for (const FlowItem& item : *frames) {
        const Eigen::VectorXf& frame = boost::get<Eigen::VectorXf>(item);
        if (frame.size() != ndim)
            throw_runtime_error(multigmm_source, __LINE__, "vimora::impl_host::MultiGMMScorer::set_data",
                                nullptr, "number of dimentions of input data does not accord");
        // These raw pointers spare the variant lookup during scoring. They stay valid because
        // data_ holds on to the same frames, so the two must be replaced together.
        values.push_back(frame.data());
    }
    const auto n = static_cast<Eigen::Index>(frames->size());
    if (component_done_.cols() == n) {
        // Same size: the storage is kept and only the flags are cleared.
        data_ = std::move(frames);
        frame_values_.swap(values);
        component_done_.setZero();
        score_done_.setZero();
        return;
    }
    // The new caches are complete before anything is replaced. A score is read only once its
    // flag is set, so the scores themselves need no clearing.
    Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic> component_done, score_done;
    Eigen::MatrixXf component_score(ngauss_, n), score(nstate_, n);
    component_done.setZero(ngauss_, n);
    score_done.setZero(nstate_, n);
    data_ = std::move(frames);
    frame_values_.swap(values);
    component_done_.swap(component_done);
    component_score_.swap(component_score);
    score_done_.swap(score_done);
    score_.swap(score);
}

// Takes the mixture first, as the caches are indexed, while get_score takes the frame first.
// Without data the call fails like an index past the end.
void MultiGMMScorer::check_indices(std::uint64_t mixture, std::uint64_t frame) const {
    if (!data_ || frame >= data_->size() || mixture >= static_cast<std::uint64_t>(nstate_))
        out_of_range();
}

float MultiGMMScorer::get_score(std::uint64_t frame, std::uint64_t mixture) {
    check_indices(mixture, frame);
    if (score_done_(mixture, frame) == 0) return compute_score(mixture, frame);
    return score_(mixture, frame);
}

// Fills just the gaps and returns a copy with one row per mixture and one column per frame; before
// set_data it has no columns.
Eigen::MatrixXf MultiGMMScorer::get_scores() {
    const std::uint64_t frames = data_ ? data_->size() : 0;
    for (std::uint64_t s = 0; s < static_cast<std::uint64_t>(nstate_); ++s)
        for (std::uint64_t t = 0; t < frames; ++t)
            if (score_done_(s, t) == 0) compute_score(s, t);
    return score_;
}

// Gives the members' log densities without the mixture weights, in member order. They come through
// the component cache, so a later get_score for the same frame reuses them.
Eigen::VectorXf MultiGMMScorer::get_component_scores(std::uint64_t mixture, std::uint64_t frame) {
    check_indices(mixture, frame);
    const Eigen::VectorXi& ids = param_->mixtures[mixture].gaussians;
    Eigen::VectorXf scores(ids.size());
    for (Eigen::Index i = 0; i < ids.size(); ++i)
        scores[i] = component(static_cast<std::uint64_t>(ids[i]), frame);
    return scores;
}

const Eigen::VectorXf& MultiGMMScorer::get_frame(std::uint64_t frame) const {
    if (!data_ || frame >= data_->size()) out_of_range();
    return boost::get<Eigen::VectorXf>((*data_)[frame]);
}

// The indices are not tested here: callers stay in range through check_indices or their loop
// bounds. The cache is keyed by Gaussian, so mixtures that share one compute it once per frame.
float MultiGMMScorer::component(std::uint64_t g, std::uint64_t frame) {
    if (component_done_(g, frame) == 0) return compute_component(g, frame);
    return component_score_(g, frame);
}

// Computes Z - q / 2; for a full factor, q is the squared length of factor times difference. With
// the 2 x 2 identity as factor and Z = -1.837877, a difference of (3, 4) gives q = 25 and the
// result -14.337877. A one-column factor goes to the distance routine chosen at construction
// instead.
float MultiGMMScorer::compute_component(std::uint64_t g, std::uint64_t frame) {
    // The frame and the Gaussian are known to exist, and every frame has the means' length.
    const float* x = frame_values_[frame];
    const MultiGMMParameter::Gaussian& gaussian = param_->gaussians[g];
    const Eigen::VectorXf& mean = param_->means[gaussian.mean];
    const Eigen::MatrixXf& chol = param_->chols[gaussian.chol];
    float q;
    if (chol.cols() == 1) {
        q = distance_(x, mean.data(), chol.data(), mean.size());
    } else {
        // The scratch vectors are members, so repeated calls reuse their storage. Together with
        // the caches this means that one scorer must not serve several threads at once without
        // locking.
        difference_ = Eigen::Map<const Eigen::VectorXf>(x, mean.size()) - mean;
        applied_.noalias() = chol * difference_;
        q = applied_.squaredNorm();
    }
    const float value = gaussian.Z - static_cast<float>(static_cast<double>(q) * 0.5);
    component_score_(g, frame) = value;
    component_done_(g, frame) = 1;
    return value;
}

// Takes the log of a sum of weighted densities in a form that survives underflow. Two members at
// -1000 would both have exp = 0 in float; after subtracting top the sum is 1 + 1, and the result
// is log 2 - 1000, about -999.307.
float MultiGMMScorer::compute_score(std::uint64_t mixture, std::uint64_t frame) {
    const MultiGMMParameter::Mixture& m = param_->mixtures[mixture];
    const Eigen::Index members = m.gaussians.size();
    member_scores_.resize(members);
    float top = -std::numeric_limits<float>::infinity();
    for (Eigen::Index i = 0; i < members; ++i) {
        const float a = component(static_cast<std::uint64_t>(m.gaussians[i]), frame) + m.logweight[i];
        member_scores_[i] = a;
        top = std::max(top, a);
    }
    // When no member weighs anything the sum of the densities is 0, not a difference of
    // infinities.
    float value = top;
    if (top != -std::numeric_limits<float>::infinity()) {
        float sum = 0.0f;
        for (Eigen::Index i = 0; i < members; ++i) sum += std::exp(member_scores_[i] - top);
        value = std::log(sum) + top;
    }
    score_(mixture, frame) = value;
    score_done_(mixture, frame) = 1;
    return value;
}

// Subtracting the maximum keeps exp from overflowing and cancels in the quotient: (0, log 3)
// becomes (1/3, 1), and division by 4/3 gives (0.25, 0.75). An entry of minus infinity beside a
// finite one gets weight 0. The empty vector is refused first because it has no maximum.
Eigen::VectorXf softmax(const Eigen::VectorXf& v) {
    if (v.size() == 0)
        throw_runtime_error(multigmm_source, __LINE__, "vimora::impl_host::softmax", nullptr,
                            "softmax of an empty vector");
    const Eigen::ArrayXf e = (v.array() - v.maxCoeff()).exp();
    return (e / e.sum()).matrix();
}

// ---- Re-estimation ----------------------------------------------------------------------------

namespace {

constexpr const char* update_function = "vimora::impl_host::MultiGMMParameter::update";

// The statistics of every Gaussian that can take part: present, not null, of dimension d.
std::vector<const GaussianStat*> usable_statistics(const MultiGMMStat& statistics,
                                                   std::size_t ngauss, Eigen::Index d) {
    // A null entry means that this Gaussian keeps out of the pools. The entries point into the
    // statistics, which must stay alive while they are used.
    std::vector<const GaussianStat*> usable(ngauss, nullptr);
    for (std::size_t g = 0; g < ngauss; ++g) {
        const auto key = static_cast<unsigned int>(g);
        if (!statistics.gaussian.has(key)) continue;
        const GaussianStat* stat = statistics.gaussian.members.at(key).get();
        if (stat->null) continue;
        if (stat->dimension() != d)
            throw_runtime_error(multigmm_source, __LINE__, update_function, nullptr,
                                "the statistics of gaussian %zu have %lld dimensions, the set %lld",
                                g, static_cast<long long>(stat->dimension()),
                                static_cast<long long>(d));
        usable[g] = stat;
    }
    return usable;
}

// The per-dimension variance of all Gaussian statistics together.
Eigen::VectorXd global_variance(const MultiGMMStat& statistics) {
    const std::shared_ptr<GaussianStat> all = statistics.gaussian.total();
    if (all->null || !(all->acc0 > 0.0))
        throw_runtime_error(multigmm_source, __LINE__, update_function, nullptr,
                            "the statistics hold no positive total weight");
    const Eigen::VectorXd mean = all->acc1 / all->acc0;
    const Eigen::VectorXd squares =
        all->acc2.cols() == 1 ? Eigen::VectorXd(all->acc2.col(0)) : Eigen::VectorXd(all->acc2.diagonal());
    // Mean of the squares less the square of the mean. With weight 2, sum 4 and squares 10 the
    // mean is 2 and the variance 10 / 2 - 4 = 1.
    return (squares.array() / all->acc0 - mean.array().square()).matrix();
}

// Sums over the Gaussians that share one factor, so the factor is estimated from their joint data.
struct CovariancePool {
    Eigen::MatrixXd sum;  // D x 1, or D x D for a full factor
    double occupancy = 0.0;
};

}  // namespace

// Works in an order that matters: means first, because the covariance sums use the new means; then
// factors, then the normalizers that depend on them. Weights are independent of both. A pool
// without positive weight, or a mixture without counts, keeps its present values.
void MultiGMMParameter::update(const MultiGMMStat& statistics, float min_occupancy,
                               float weight_floor, float variance_floor, bool update_weights,
                               bool update_means, bool update_covariances) {
    validate(update_function);
    const Eigen::Index d = get_ndim();
    const std::vector<const GaussianStat*> usable =
        usable_statistics(statistics, gaussians.size(), d);
    std::vector<Eigen::VectorXf> new_means = means;
    std::vector<Eigen::MatrixXf> new_chols = chols;
    std::vector<Gaussian> new_gaussians = gaussians;
    std::vector<Mixture> new_mixtures = mixtures;

    if (update_means) {
        // Keyed by mean index, so Gaussians that share a mean are averaged together: weights 1 and
        // 3 with sums 2 and 10 give 12 / 4 = 3.
        std::map<std::uint64_t, std::pair<Eigen::VectorXd, double>> pools;
        for (std::size_t g = 0; g < gaussians.size(); ++g) {
            if (usable[g] == nullptr) continue;
            auto& pool =
                pools.try_emplace(gaussians[g].mean, Eigen::VectorXd::Zero(d), 0.0).first->second;
            pool.first += usable[g]->acc1;
            pool.second += usable[g]->acc0;
        }
        for (const auto& [m, pool] : pools)
            if (pool.second > 0.0) new_means[m] = (pool.first / pool.second).cast<float>();
    }

    if (update_covariances) {
        std::map<std::uint64_t, CovariancePool> pools;
        for (std::size_t g = 0; g < gaussians.size(); ++g) {
            const GaussianStat* stat = usable[g];
            if (stat == nullptr) continue;
            const std::uint64_t c = gaussians[g].chol;
            const bool full_factor = chols[c].cols() != 1;
            // Diagonal statistics lack the products between dimensions that a full factor needs.
            // The reverse is accepted: a diagonal factor takes the diagonal of full statistics.
            if (full_factor && stat->acc2.cols() != d)
                throw_runtime_error(multigmm_source, __LINE__, update_function, nullptr,
                                    "factor %llu is full, but the statistics of gaussian %zu are "
                                    "diagonal",
                                    static_cast<unsigned long long>(c), g);
            auto& pool = pools.try_emplace(c).first->second;
            if (pool.sum.size() == 0) pool.sum = Eigen::MatrixXd::Zero(d, full_factor ? d : 1);
            const Eigen::VectorXd mu = new_means[gaussians[g].mean].cast<double>();
            pool.occupancy += stat->acc0;
            if (full_factor) {
                pool.sum += stat->acc2 - stat->acc0 * mu * mu.transpose();
            } else {
                const Eigen::VectorXd squares = stat->acc2.cols() == 1
                                                    ? Eigen::VectorXd(stat->acc2.col(0))
                                                    : Eigen::VectorXd(stat->acc2.diagonal());
                // Weight times the squared mean comes off the sum of squares: 10 - 2 * 2^2 = 2 for
                // weight 2 and mean 2, which the division by the occupancy below turns into a
                // variance of 1.
                pool.sum.col(0) += squares - stat->acc0 * mu.cwiseProduct(mu);
            }
        }
        Eigen::VectorXd floor;  // computed when the first pool is re-estimated
        for (const auto& [c, pool] : pools) {
            const double n = pool.occupancy;
            // The second test still catches an occupancy of zero or NaN when the first lets it
            // pass. A skipped pool keeps its factor.
            if (static_cast<double>(min_occupancy) > n || !(n > 0.0)) continue;
            // global_variance throws without a positive total weight, so it is called just when
            // some pool passes the occupancy test. The result is a minimum per dimension,
            // variance_floor times the overall variance.
            if (floor.size() == 0) floor = static_cast<double>(variance_floor) * global_variance(statistics);
            if (pool.sum.cols() == 1) {
                // The factor holds inverse standard deviations: a variance of 0.25 becomes 2. The
                // floor is applied first, which limits how large the factor of a nearly constant
                // dimension can grow.
                const Eigen::ArrayXd variance = (pool.sum.col(0).array() / n).max(floor.array());
                new_chols[c] = (1.0 / variance).sqrt().cast<float>().matrix();
                continue;
            }
            Eigen::MatrixXd covariance = pool.sum / n;
            // Raising the diagonal leaves the other entries as they are, so the matrix may still
            // fail to be positive definite; the Cholesky result below decides that.
            covariance.diagonal() = covariance.diagonal().cwiseMax(floor);
            const Eigen::LLT<Eigen::MatrixXd> cholesky(covariance);
            if (cholesky.info() != Eigen::Success)
                throw_runtime_error(multigmm_source, __LINE__, update_function, nullptr,
                                    "covariance matrix rank defficient");
            // C = L^-1 is lower triangular with C'C = (L L')^-1, the inverse covariance.
            const Eigen::MatrixXd inverse =
                cholesky.matrixL().solve(Eigen::MatrixXd::Identity(d, d));
            // The triangular view writes zeros above the diagonal. For a covariance diag(4, 0.25),
            // L is diag(2, 0.5) and the factor diag(0.5, 2), whose log diagonal is what
            // compute_log_normalizer sums.
            new_chols[c] = inverse.triangularView<Eigen::Lower>().toDenseMatrix().cast<float>();
        }
        // Runs over the whole set because several Gaussians may share a changed factor. A Z that
        // the XML loader took from its attribute is replaced here as well, even where the factor
        // stayed.
        for (Gaussian& gaussian : new_gaussians)
            gaussian.Z = compute_log_normalizer(new_chols[gaussian.chol]);
    }

    if (update_weights) {
        for (std::size_t s = 0; s < mixtures.size(); ++s) {
            const auto key = static_cast<unsigned int>(s);
            if (!statistics.mixture.has(key)) continue;
            const MultinomialStat<>& counts = *statistics.mixture.members.at(key);
            Mixture& mixture = new_mixtures[s];
            const Eigen::Index n = mixture.logweight.size();
            Eigen::VectorXd w(n);
            // The floor applies to raw counts, before normalising: counts 8 and 0 with a floor of
            // 2 give weights 0.8 and 0.2. With a floor of 0 an unseen member gets log 0, minus
            // infinity, which compute_score can handle.
            for (Eigen::Index i = 0; i < n; ++i)
                w[i] = std::max(static_cast<double>(weight_floor),
                                counts.get_count(static_cast<int>(i)));
            const double sum = w.sum();
            if (!(sum > 0.0)) continue;  // nothing to normalise by: the weights stay
            mixture.logweight = (w.array() / sum).log().cast<float>().matrix();
        }
    }

    // Swapping lists exchanges their storage without copying, so the four change together. Their
    // lengths are the same as before, so an existing scorer still indexes within range.
    means.swap(new_means);
    chols.swap(new_chols);
    gaussians.swap(new_gaussians);
    mixtures.swap(new_mixtures);
}

// ---- MultiGMMStat -----------------------------------------------------------------------------

namespace {

template <class T>
void delete_member(T* member) {
    delete member;
}

MultinomialStat<>* new_multinomial() { return new MultinomialStat<>(); }

constexpr const char* stat_binary_load =
    "vimora::BinaryStreamTraits<class vimora::impl_host::MultiGMMStat>::load";
constexpr const char* stat_xml_load =
    "vimora::XmlStoreTraits<class vimora::impl_host::MultiGMMStat>::load";
constexpr const char* stat_magic = "VmGMMsta";

}  // namespace

MultiGMMStat::MultiGMMStat(bool full)
    : gaussian(UnaryConstructor<GaussianStat, bool>(full), &delete_member<GaussianStat>),
      mixture(&new_multinomial, &delete_member<MultinomialStat<>>) {}

// The cast to a reference throws std::bad_cast for another kind of statistics, before anything has
// been added.
void MultiGMMStat::add(const BaseStat& other) {
    const auto& o = dynamic_cast<const MultiGMMStat&>(other);
    gaussian.add(o.gaussian);
    mixture.add(o.mixture);
    score += o.score;
    total += o.total;
}

// score and total are scaled alike, so their ratio, the mean per frame, keeps its value for a
// nonzero factor.
void MultiGMMStat::scale(double factor) {
    gaussian.scale(factor);
    mixture.scale(factor);
    score *= factor;
    total *= factor;
}

// The third field selects the Gaussian that takes the vector; the first selects the mixture in
// which the member given by the second is counted. score and total stay as they are;
// accumulate_frame advances those.
void MultiGMMStat::accumulate(const sample_type& observation, double weight) {
    const auto& [m, k, g, x] = observation;
    gaussian.accumulate({static_cast<unsigned int>(g), x}, weight);
    mixture.accumulate({static_cast<unsigned int>(m), k}, weight);
}

std::shared_ptr<MultiGMMStat::BaseStat> MultiGMMStat::clone() const {
    return std::make_shared<MultiGMMStat>(*this);
}

void MultiGMMStat::load_storage(const std::string& resource, const std::string& content_type) {
    vimora::load_storage(*this, *this, resource, content_type);
}

void MultiGMMStat::dump_storage(const std::string& resource,
                                const std::string& content_type) const {
    vimora::dump_storage(*this, *this, resource, content_type, "StatSet");
}

// Spreads one frame over the members of mixture s in proportion to their posterior weights. The
// returned value, also added to score, is the weighted mean of the members' log densities without
// the mixture weights, so it is not the value get_score gives.
float MultiGMMStat::accumulate_frame(MultiGMMScorer& scorer, int s, int t) {
    // Both indices are checked here (a negative one lies beyond every mixture and frame).
    const Eigen::VectorXf c =
        scorer.get_component_scores(static_cast<std::uint64_t>(static_cast<std::int64_t>(s)),
                                    static_cast<std::uint64_t>(static_cast<std::int64_t>(t)));
    const MultiGMMParameter::Mixture& members =
        scorer.get_parameter().get_mixture(static_cast<std::uint64_t>(s));
    // Log densities -1 and -3 with equal mixture weights give p of about 0.881 and 0.119, and ll
    // becomes 0.881 * -1 + 0.119 * -3, about -1.238.
    const Eigen::VectorXf p = softmax(c + members.logweight);
    float ll = 0.0f;
    for (Eigen::Index i = 0; i < c.size(); ++i)
        if (p[i] != 0.0f) ll += p[i] * c[i];  // a member of no weight adds nothing, even at -inf
    const Eigen::VectorXf& frame = scorer.get_frame(static_cast<std::uint64_t>(t));
    for (Eigen::Index i = 0; i < c.size(); ++i) {
        const double weight = p[i];
        gaussian.accumulate({static_cast<unsigned int>(members.gaussians[i]), frame}, weight);
        // The count is keyed by position in the mixture, not by Gaussian id; update reads it back
        // by the same position.
        mixture.accumulate({static_cast<unsigned int>(s), static_cast<int>(i)}, weight);
    }
    score += ll;
    total += 1.0;
    return ll;
}

}  // namespace vimora::impl_host

namespace vimora {

using impl_host::MultiGMMParameter;

// The stream holds the magic, then means, factors, Gaussians and mixtures, each list behind a
// 32-bit count. Means and factors have to come first because a Gaussian is checked against them as
// it is read.
void BinaryStreamTraits<MultiGMMParameter>::load(MultiGMMParameter& parameter,
                                                 std::istream& stream) {
    using namespace impl_host;
    if (!check_magic(stream, multigmm_magic)) throw InvalidFormat(multigmm_source, __LINE__, multigmm_binary_load, "GMM parameter");
    // Every list grows one record at a time, so a count the stream does not hold allocates
    // nothing beyond what was read.
    MultiGMMParameter loaded;
    for (std::uint32_t k = read_count(stream, "nmean"); k > 0; --k)
        loaded.means.push_back(first_column(read_record<float>(stream)));
    for (std::uint32_t k = read_count(stream, "nchol"); k > 0; --k)
        loaded.chols.push_back(read_record<float>(stream));
    for (std::uint32_t k = read_count(stream, "ngauss"); k > 0; --k) {
        MultiGMMParameter::Gaussian gaussian;
        gaussian.mean = read_u32(stream);
        gaussian.chol = read_u32(stream);
        loaded.gaussians.push_back(gaussian);
        // Must precede the next statement, which uses the factor index. Z is not in the stream and
        // is derived from the factor.
        check_gaussian(loaded, loaded.gaussians.size() - 1, multigmm_binary_load);
        loaded.gaussians.back().Z =
            MultiGMMParameter::compute_log_normalizer(loaded.chols[gaussian.chol]);
    }
    for (std::uint32_t k = read_count(stream, "nstate"); k > 0; --k) {
        MultiGMMParameter::Mixture mixture;
        // The stream holds plain weights: 0.25 becomes about -1.386, and 0 becomes minus infinity.
        mixture.logweight = first_column(read_record<float>(stream)).array().log();
        mixture.gaussians = first_column(read_record<std::int32_t>(stream));
        loaded.mixtures.push_back(std::move(mixture));
    }
    loaded.validate(multigmm_binary_load);
    parameter.means.swap(loaded.means);
    parameter.chols.swap(loaded.chols);
    parameter.gaussians.swap(loaded.gaussians);
    parameter.mixtures.swap(loaded.mixtures);
}

// Writes in the order load expects. Z is left out, and the weights go back through exp, so a round
// trip can change them by rounding.
void BinaryStreamTraits<MultiGMMParameter>::dump(std::ostream& stream,
                                                 const MultiGMMParameter& parameter) {
    using impl_host::write_u32;
    stream.write(impl_host::multigmm_magic, 8);
    write_u32(stream, parameter.means.size());
    for (const auto& mean : parameter.means) dump_matrix_bin(stream, mean);
    write_u32(stream, parameter.chols.size());
    for (const auto& chol : parameter.chols) dump_matrix_bin(stream, chol);
    write_u32(stream, parameter.gaussians.size());
    for (const auto& gaussian : parameter.gaussians) {
        write_u32(stream, gaussian.mean);
        write_u32(stream, gaussian.chol);
    }
    write_u32(stream, parameter.mixtures.size());
    for (const auto& mixture : parameter.mixtures) {
        dump_matrix_bin(stream, Eigen::VectorXf(mixture.logweight.array().exp()));
        dump_matrix_bin(stream, mixture.gaussians);
    }
}

// Children are found by name, so their order in the document is free, and indices can be tested
// only once the lists are complete. Unlike the binary form, weights are stored here as logs.
void XmlStoreTraits<MultiGMMParameter>::load(MultiGMMParameter& parameter,
                                             const XmlNode* element) {
    using namespace impl_host;
    if (element == nullptr)
        throw_runtime_error(multigmm_source, __LINE__, multigmm_xml_load, nullptr, "MultiGMM element not found");
    const auto env = ScriptEnv::get_instance();
    MultiGMMParameter loaded;
    for_each_v(child(element, "GMM"), [&](const XmlNode* v) {
        MultiGMMParameter::Mixture mixture;
        load_vector_xml(mixture.logweight, child(v, "logweight"));
        mixture.gaussians = first_column(load_matrix_xml<std::int32_t>(child(v, "gaussians"), env));
        loaded.mixtures.push_back(std::move(mixture));
    });
    for_each_v(child(element, "mean"), [&](const XmlNode* v) {
        const Eigen::MatrixXf mean = load_matrix_xml<float>(v, env);
        loaded.means.push_back(mean.rows() == 1 ? Eigen::VectorXf(mean.row(0).transpose())
                                                : Eigen::VectorXf(mean.col(0)));
    });
    for_each_v(child(element, "chol"),
               [&](const XmlNode* v) { loaded.chols.push_back(load_matrix_xml<float>(v, env)); });
    for_each_v(child(element, "gaussian"), [&](const XmlNode* v) {
        MultiGMMParameter::Gaussian gaussian;
        gaussian.mean = read_index(v, "mean");
        gaussian.chol = read_index(v, "chol");
        const XmlAttribute* z = v->first_attribute("Z");
        gaussian.Z = z == nullptr ? unset_Z
                                  : boost::lexical_cast<float>(std::string(z->value(), z->value_size()));
        loaded.gaussians.push_back(gaussian);
    });
    loaded.validate(multigmm_xml_load);
    // Comes after validate because it indexes chols. A missing or non-finite Z is derived from the
    // factor, while a finite one from the document is kept even if it differs.
    for (auto& gaussian : loaded.gaussians)
        if (!std::isfinite(gaussian.Z) || gaussian.Z == unset_Z)
            gaussian.Z = MultiGMMParameter::compute_log_normalizer(loaded.chols[gaussian.chol]);
    parameter.means.swap(loaded.means);
    parameter.chols.swap(loaded.chols);
    parameter.gaussians.swap(loaded.gaussians);
    parameter.mixtures.swap(loaded.mixtures);
}

void XmlStoreTraits<MultiGMMParameter>::dump(XmlNode* element, const MultiGMMParameter& parameter,
                                             XmlAllocator& document) {
    // Old children must go: load takes the first child of a given name, so a second dump into the
    // same element would otherwise be hidden by the first.
    element->remove_all_nodes();
    store_attribute(document, element, "magic", impl_host::multigmm_magic);
    XmlNode* gmm = append_element(element, "GMM", document);
    for (const auto& mixture : parameter.mixtures) {
        XmlNode* v = append_element(gmm, "v", document);
        dump_vector_xml(append_element(v, "logweight", document), mixture.logweight, document);
        std::string ids;
        // Puts a tab and a semicolon after each id, the last one included; load keeps the first
        // column of the matrix it reads from this text.
        for (Eigen::Index i = 0; i < mixture.gaussians.size(); ++i)
            ids += std::to_string(mixture.gaussians[i]) + "\t ; ";
        detail::set_element_text(append_element(v, "gaussians", document), ids, document);
    }
    XmlNode* gaussians = append_element(element, "gaussian", document);
    for (const auto& gaussian : parameter.gaussians) {
        XmlNode* v = append_element(gaussians, "v", document);
        store_attribute(document, v, "mean", std::to_string(gaussian.mean));
        store_attribute(document, v, "chol", std::to_string(gaussian.chol));
        store_attribute(document, v, "Z", boost::lexical_cast<std::string>(gaussian.Z));
    }
    XmlNode* means = append_element(element, "mean", document);
    for (const auto& mean : parameter.means)
        dump_vector_xml(append_element(means, "v", document), mean, document);
    XmlNode* chols = append_element(element, "chol", document);
    for (const auto& chol : parameter.chols)
        dump_matrix_xml(append_element(chols, "v", document), chol, document);
}

}  // namespace vimora

namespace vimora {

using impl_host::MultiGMMStat;

void BinaryStreamTraits<MultiGMMStat>::load(MultiGMMStat& statistics, std::istream& stream) {
    using namespace impl_host;
    if (!check_magic(stream, stat_magic))
        throw InvalidFormat(multigmm_source, __LINE__, stat_binary_load, "GMM statistics");
    const double score =
        detail::read_stat_field<double>(stream, true, multigmm_source, stat_binary_load, "GMM statistics");
    const double total =
        detail::read_stat_field<double>(stream, true, multigmm_source, stat_binary_load, "GMM statistics");
    // Read aside, so a failure leaves the statistics as they were.
    MultiGMMStat::GaussianSet gaussian(statistics.gaussian.creator, statistics.gaussian.deleter);
    // The new sets get the target's creators and deleters, so the members they make fit the set
    // they are swapped into.
    MultiGMMStat::MixtureSet mixture(statistics.mixture.creator, statistics.mixture.deleter);
    BinaryStreamTraits<MultiGMMStat::GaussianSet>::load(gaussian, stream);
    BinaryStreamTraits<MultiGMMStat::MixtureSet>::load(mixture, stream);
    statistics.score = score;
    statistics.total = total;
    statistics.gaussian.members.swap(gaussian.members);
    statistics.mixture.members.swap(mixture.members);
}

void BinaryStreamTraits<MultiGMMStat>::dump(std::ostream& stream, const MultiGMMStat& statistics) {
    stream.write(impl_host::stat_magic, 8);
    dump_scalar_bin<double>(stream, statistics.score, false);
    dump_scalar_bin<double>(stream, statistics.total, false);
    BinaryStreamTraits<MultiGMMStat::GaussianSet>::dump(stream, statistics.gaussian);
    BinaryStreamTraits<MultiGMMStat::MixtureSet>::dump(stream, statistics.mixture);
}

void XmlStoreTraits<MultiGMMStat>::load(MultiGMMStat& statistics, const XmlNode* element) {
    using namespace impl_host;
    if (element == nullptr)
        throw_runtime_error(multigmm_source, __LINE__, stat_xml_load, nullptr, "StatSet element not found");
    MultiGMMStat::GaussianSet gaussian(statistics.gaussian.creator, statistics.gaussian.deleter);
    MultiGMMStat::MixtureSet mixture(statistics.mixture.creator, statistics.mixture.deleter);
    XmlStoreTraits<MultiGMMStat::GaussianSet>::load(
        gaussian, detail::required_child(element, "gaussian", multigmm_source, stat_xml_load));
    XmlStoreTraits<MultiGMMStat::MixtureSet>::load(
        mixture, detail::required_child(element, "mixture", multigmm_source, stat_xml_load));
    // Both numbers are parsed before the first assignment, so a bad attribute text throws with the
    // statistics still untouched.
    const auto score = boost::lexical_cast<double>(fetch_attribute(element, "score"));
    const auto total = boost::lexical_cast<double>(fetch_attribute(element, "total"));
    statistics.score = score;
    statistics.total = total;
    statistics.gaussian.members.swap(gaussian.members);
    statistics.mixture.members.swap(mixture.members);
}

void XmlStoreTraits<MultiGMMStat>::dump(XmlNode* element, const MultiGMMStat& statistics,
                                        XmlAllocator& document) {
    element->remove_all_nodes();
    // Clearing the attributes as well keeps earlier values of magic, score and total from staying
    // beside the new ones.
    element->remove_all_attributes();
    store_attribute(document, element, "magic", impl_host::stat_magic);
    XmlStoreTraits<MultiGMMStat::GaussianSet>::dump(append_element(element, "gaussian", document),
                                                    statistics.gaussian, document);
    XmlStoreTraits<MultiGMMStat::MixtureSet>::dump(append_element(element, "mixture", document),
                                                   statistics.mixture, document);
    // Seventeen significant digits, "nan" and "inf" with their signs.
    store_attribute(document, element, "score", boost::lexical_cast<std::string>(statistics.score));
    store_attribute(document, element, "total", boost::lexical_cast<std::string>(statistics.total));
}

}  // namespace vimora
