// Sufficient statistics of one Gaussian from weighted float vectors: the total weight, the
// weighted sum and the weighted sum of squares, per dimension (diagonal) or as outer products
// (full), accumulated in double precision. Binary record "VmGaStat" and an XML form.
#pragma once

#include <Eigen/Core>

#include <memory>

#include "vimora/stat/base.h"

namespace vimora {

class GaussianStat;

template <>
struct BinaryStreamTraits<GaussianStat> {
    static void load(GaussianStat& statistics, std::istream& stream);
    static void dump(std::ostream& stream, const GaussianStat& statistics);
};

template <>
struct XmlStoreTraits<GaussianStat> {
    static void load(GaussianStat& statistics, const XmlNode* element);
    static void dump(XmlNode* element, const GaussianStat& statistics, XmlAllocator& document);
};

// While not null, acc1 has the samples' dimension d and acc2 is d x 1 (diagonal) or d x d
// (full); every load either keeps that or fails and leaves the statistics as they were. Samples
// and merged statistics of another dimension are refused.
class GaussianStat : public BaseStat<Eigen::VectorXf> {
public:
    static constexpr const char* stat_class_text = "class vimora::GaussianStat";

    // Null statistics; the dimension comes with the first sample or merge.
    explicit GaussianStat(bool full_covariance);
    // Zero statistics of dimension d.
    GaussianStat(bool full_covariance, Eigen::Index d);
    virtual ~GaussianStat();

    using BaseStat::accumulate;

    // Merges another GaussianStat (std::bad_cast for another kind). Mixed representations are
    // logged and give a full result.
    void add(const BaseStat& other) override;
    void scale(double factor) override;
    void accumulate(const Eigen::VectorXf& x, double weight) override;
    std::shared_ptr<BaseStat> clone() const override;

    // The mean acc1 / acc0 and the variance factor: for a one-column acc2 the reciprocal
    // standard deviations (d x 1), otherwise the lower Cholesky factor of the covariance (raises
    // "covariance matrix rank defficient" when it is not positive definite). Null statistics
    // and a total weight of 0 or less are refused.
    void compute_parameter(Eigen::VectorXd& mean, Eigen::MatrixXd& factor) const;

    Eigen::Index dimension() const { return acc1.size(); }

    bool null = true;
    double acc0 = 0.0;
    Eigen::VectorXd acc1;
    Eigen::MatrixXd acc2;
    bool full = false;
};

}  // namespace vimora
