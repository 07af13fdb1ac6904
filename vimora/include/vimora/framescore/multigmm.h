// Sets of Gaussian mixtures that share their means, factors and Gaussians: the parameter set
// with its binary form (magic "VmGMMpar") and XML form, and the scorer that gives every mixture's
// log likelihood and every Gaussian's log density per frame, each computed at most once.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vimora/framescore/framescorer.h"
#include "vimora/io/xml.h"
#include "vimora/stat/base.h"
#include "vimora/stat/multstat.h"
#include "vimora/stat/qstat.h"

namespace vimora::impl_host {

class MultiGMMParameter;
class MultiGMMStat;

}  // namespace vimora::impl_host

namespace vimora {

template <>
struct BinaryStreamTraits<impl_host::MultiGMMParameter> {
    static void load(impl_host::MultiGMMParameter& parameter, std::istream& stream);
    static void dump(std::ostream& stream, const impl_host::MultiGMMParameter& parameter);
};

template <>
struct XmlStoreTraits<impl_host::MultiGMMParameter> {
    // Also called directly with an inline "MultiGMM" element of a flow description.
    static void load(impl_host::MultiGMMParameter& parameter, const XmlNode* element);
    static void dump(XmlNode* element, const impl_host::MultiGMMParameter& parameter,
                     XmlAllocator& document);
};

template <>
struct BinaryStreamTraits<impl_host::MultiGMMStat> {
    static void load(impl_host::MultiGMMStat& statistics, std::istream& stream);
    static void dump(std::ostream& stream, const impl_host::MultiGMMStat& statistics);
};

template <>
struct XmlStoreTraits<impl_host::MultiGMMStat> {
    static void load(impl_host::MultiGMMStat& statistics, const XmlNode* element);
    static void dump(XmlNode* element, const impl_host::MultiGMMStat& statistics,
                     XmlAllocator& document);
};

}  // namespace vimora

namespace vimora::impl_host {

// The log density of Gaussian g at x is Z - |C (x - m)|^2 / 2, with m its mean and C its factor:
// a D x 1 factor holds reciprocal standard deviations (applied element by element), any other
// factor has D columns and is applied as a matrix (a triangular C with C'C the inverse
// covariance). A loaded set is always valid (see validate); it is only read after loading.
class MultiGMMParameter : public FrameScoreParameter,
                          public XmlStorableImpl<MultiGMMParameter>,
                          public BinaryStreamableImpl<MultiGMMParameter> {
public:
    struct Gaussian {
        std::uint64_t mean = 0;  // index into means
        std::uint64_t chol = 0;  // index into chols
        float Z = 0.0f;          // log normaliser
    };
    struct Mixture {
        Eigen::VectorXf logweight;  // natural log of each member's weight
        Eigen::VectorXi gaussians;  // Gaussian id of each member, in member order
    };

    MultiGMMParameter() = default;
    ~MultiGMMParameter() override;

    std::string get_type() const override;
    // A MultiGMMScorer on this set, which must outlive it.
    std::shared_ptr<FrameScorer> create_scorer() const override;

    // The feature dimension: the length of the first mean (0 without means).
    std::int64_t get_ndim() const { return means.empty() ? 0 : means.front().size(); }
    std::uint64_t get_nmean() const { return means.size(); }
    std::uint64_t get_ngauss() const { return gaussians.size(); }
    std::uint64_t get_nstate() const { return mixtures.size(); }
    const Mixture& get_mixture(std::uint64_t state) const { return mixtures[state]; }
    const Eigen::VectorXf& get_mean(std::uint64_t g) const { return means[gaussians[g].mean]; }
    const Eigen::MatrixXf& get_chol(std::uint64_t g) const { return chols[gaussians[g].chol]; }
    float get_Z(std::uint64_t g) const { return gaussians[g].Z; }

    // For a one-column factor the sum of the logs of its elements, otherwise the sum of the logs
    // of its diagonal, minus rows x 0.5 x ln(2 pi); in single precision.
    static float compute_log_normalizer(const Eigen::MatrixXf& chol);

    // Refuses (naming `function`) a set whose means differ in length or are empty, whose factors
    // are neither D x 1 nor have D columns, whose Gaussians point outside the pools, or whose
    // mixtures are empty, have log weights and ids of different lengths, or name a Gaussian
    // that does not exist.
    void validate(const char* function) const;

    // "text/xml" selects the XML form (root tag "MultiGMM"), any other content type the binary
    // form.
    void load_storage(const std::string& resource, const std::string& content_type);
    void dump_storage(const std::string& resource, const std::string& content_type) const;

    // Re-estimates the set from statistics, each step on its flag, in the order means,
    // covariances (with every Z), weights. Gaussians and mixtures without usable statistics
    // (absent, null, or pools of no positive weight) keep their values; statistics of another
    // dimension are refused. A D x 1 factor gets reciprocal standard deviations, a full one the
    // inverse of the Cholesky factor of the covariance (C'C its inverse), the variances floored
    // at variance_floor times the global variance; member counts are floored at weight_floor.
    // The new values replace the old only when every step has succeeded.
    void update(const MultiGMMStat& statistics, float min_occupancy, float weight_floor,
                float variance_floor, bool update_weights, bool update_means,
                bool update_covariances);

    // A new set loaded from the resource (the registry's factory).
    static std::unique_ptr<FrameScoreParameter> from_storage(const std::string& resource,
                                                             const std::string& content_type);
    // Registers from_storage under "VmGMMpar"; returns the registry's size.
    static std::int32_t regist_builder();

    std::vector<Eigen::VectorXf> means;
    std::vector<Eigen::MatrixXf> chols;
    std::vector<Gaussian> gaussians;
    std::vector<Mixture> mixtures;
};

// Scores the frames of one block against a parameter set: get_score(t, s) is the log likelihood
// of mixture s at frame t, get_component_scores(s, t) the log densities of its members. Values
// are computed when first asked for and kept until the next set_data. Indices outside the
// frames or the mixtures raise std::out_of_range ("invalid vector subscript").
class MultiGMMScorer : public FrameScorer {
public:
    // Validates the set, which must outlive the scorer and keep its size.
    explicit MultiGMMScorer(const MultiGMMParameter* param);

    // Every frame must be a float vector of the set's dimension; a block that breaks this is
    // refused and the scorer keeps its previous frames and values.
    void set_data(FrameList frames) override;
    float get_score(std::uint64_t frame, std::uint64_t mixture) override;
    std::uint64_t get_score_dim() const override { return static_cast<std::uint64_t>(nstate_); }
    // Mixtures in rows, frames in columns.
    Eigen::MatrixXf get_scores() override;
    // The log densities of the mixture's members at the frame, in member order, without their
    // log weights.
    Eigen::VectorXf get_component_scores(std::uint64_t mixture, std::uint64_t frame);
    const Eigen::VectorXf& get_frame(std::uint64_t frame) const;
    const MultiGMMParameter& get_parameter() const { return *param_; }

private:
    float component(std::uint64_t g, std::uint64_t frame);
    float compute_component(std::uint64_t g, std::uint64_t frame);
    float compute_score(std::uint64_t mixture, std::uint64_t frame);
    void check_indices(std::uint64_t mixture, std::uint64_t frame) const;

    const MultiGMMParameter* param_;
    std::int64_t ngauss_;
    std::int64_t nstate_;
    Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic> component_done_;
    Eigen::MatrixXf component_score_;
    Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic> score_done_;
    Eigen::MatrixXf score_;
    FrameList data_;
    std::vector<const float*> frame_values_;  // the values of each frame of data_
    float (*distance_)(const float*, const float*, const float*, Eigen::Index);
    // Work vectors kept between computations.
    Eigen::VectorXf difference_;
    Eigen::VectorXf applied_;
    Eigen::VectorXf member_scores_;
};

// e^(v(i) - max v) / sum, in single precision; an empty vector is refused.
Eigen::VectorXf softmax(const Eigen::VectorXf& v);

// The statistics a MultiGMMParameter is re-estimated from: one GaussianStat per Gaussian id and
// one MultinomialStat per mixture, counting the chosen member positions. An observation is
// (mixture, position in the mixture, Gaussian id, frame). A copy (and a clone) shares the member
// statistics with its source.
class MultiGMMStat final : public BaseStat<std::tuple<int, int, int, Eigen::VectorXf>>,
                           public XmlStorableImpl<MultiGMMStat>,
                           public BinaryStreamableImpl<MultiGMMStat> {
public:
    using GaussianSet = StatSet<unsigned int, GaussianStat>;
    using MixtureSet = StatSet<unsigned int, MultinomialStat<>>;

    // Every Gaussian statistic it creates is full or diagonal as `full` says.
    explicit MultiGMMStat(bool full = false);
    MultiGMMStat(const MultiGMMStat&) = default;
    MultiGMMStat& operator=(const MultiGMMStat&) = default;

    using BaseStat::accumulate;

    void add(const BaseStat& other) override;
    void scale(double factor) override;
    void accumulate(const sample_type& observation, double weight) override;
    std::shared_ptr<BaseStat> clone() const override;
    // "text/xml" selects the XML form (root tag "StatSet"), any other content type the binary
    // form (magic "VmGMMsta").
    void load_storage(const std::string& resource, const std::string& content_type) override;
    void dump_storage(const std::string& resource, const std::string& content_type) const override;

    // Soft-assigns frame t of the scorer's block to the members of mixture s by their posterior
    // probabilities; returns the expected log density, which is added to `score` while `total`
    // counts the frame.
    float accumulate_frame(MultiGMMScorer& scorer, int s, int t);

    double score = 0.0;
    double total = 0.0;
    GaussianSet gaussian;
    MixtureSet mixture;
};

}  // namespace vimora::impl_host
