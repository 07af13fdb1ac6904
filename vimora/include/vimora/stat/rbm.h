// Restricted Boltzmann machines: the parameter set with its binary form (magic "VmRBMpar") and
// XML form, the sampler that draws hidden units from visible frames and back, and the gradient
// of contrastive-divergence training.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vimora/base/flow_item.h"
#include "vimora/io/xml.h"

namespace vimora::impl_host {

class RBMParameter;

}  // namespace vimora::impl_host

namespace vimora {

template <>
struct BinaryStreamTraits<impl_host::RBMParameter> {
    static void load(impl_host::RBMParameter& parameter, std::istream& stream);
    static void dump(std::ostream& stream, const impl_host::RBMParameter& parameter);
};

template <>
struct XmlStoreTraits<impl_host::RBMParameter> {
    // Also called directly with an inline "RBM" element of a flow description.
    static void load(impl_host::RBMParameter& parameter, const XmlNode* element);
    static void dump(XmlNode* element, const impl_host::RBMParameter& parameter,
                     XmlAllocator& document);
};

}  // namespace vimora

namespace vimora::impl_host {

// Weights between H hidden and V visible units, the biases of both layers and their unit types.
// A loaded set always has H, V >= 1 and an H x V weight; it is only read after loading.
class RBMParameter : public BinaryStreamableImpl<RBMParameter>,
                     public XmlStorableImpl<RBMParameter> {
public:
    // Bits of the unit-type word. A layer's bits are tested in the order Gaussian, Bernoulli,
    // softmax and the first one set counts; the other bits are kept as they are.
    static constexpr std::uint32_t visible_gaussian = 1;
    static constexpr std::uint32_t visible_bernoulli = 2;
    static constexpr std::uint32_t visible_softmax = 4;
    static constexpr std::uint32_t hidden_gaussian = 16;
    static constexpr std::uint32_t hidden_bernoulli = 32;
    static constexpr std::uint32_t hidden_softmax = 64;

    RBMParameter() = default;
    // H x V zero weights and zero biases.
    RBMParameter(std::int64_t nvisible, std::int64_t nhidden, std::uint32_t type_word);

    std::int64_t get_nvisible() const { return vbias.size(); }
    std::int64_t get_nhidden() const { return hbias.size(); }
    std::uint32_t get_type_word() const { return type_word; }

    // "text/xml" selects the XML form (root tag "RBM"), any other content type the binary form.
    void load_storage(const std::string& resource, const std::string& content_type);
    void dump_storage(const std::string& resource, const std::string& content_type) const;

    Eigen::MatrixXf weight;  // H x V: row h, column v
    Eigen::VectorXf vbias;   // V
    Eigen::VectorXf hbias;   // H
    std::uint32_t type_word = 0;
};

// The 32-bit Mersenne Twister MT19937 with its published parameters and seeding rule: the same
// sequence as std::mt19937 from the same seed, with a bulk fill for the sampler's draws.
class MersenneTwister {
public:
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }

    explicit MersenneTwister(result_type seed = 5489u);

    result_type operator()() {
        if (next_ == size) twist();
        return temper(state_[next_++]);
    }
    // The next n outputs.
    void fill(result_type* out, std::size_t n);
    void discard(unsigned long long n);

    friend bool operator==(const MersenneTwister& a, const MersenneTwister& b);

private:
    static constexpr std::size_t size = 624;
    static result_type temper(result_type y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        return y ^ (y >> 18);
    }
    void twist();

    result_type state_[size];
    std::size_t next_;
};

// The sampler's uniform number in [a, b]: c = y * 2^-32 rounded to float (so c = 1 exactly for
// y >= 4294967168), then u = (b - a) * c + a in single precision.
struct UniformDraw {
    float a = 0.0f;
    float b = 1.0f;

    float operator()(std::uint32_t y) const {
        const float c = static_cast<float>(y) * 0x1p-32f;
        return (b - a) * c + a;
    }
    float operator()(MersenneTwister& engine) const { return (*this)(engine()); }
};

using FrameIterator = FlowItemVector::const_iterator;

// Draws hidden units from visible frames and visible units from hidden frames, one column a
// frame, and leaves every result in its work matrices. The random sequence starts at seed 0 and
// runs on across all calls. A call that raises has consumed no random number and leaves the
// sampler usable.
class RBMSampler {
public:
    // `param` must outlive the sampler.
    explicit RBMSampler(const RBMParameter* param);
    static std::shared_ptr<RBMSampler> create(const RBMParameter* param);

    // Copies the frames into `destination`, one column a frame, as long as the first frame. An
    // empty range or an item without a float vector raises boost::bad_get; a frame shorter than
    // the first is refused before `destination` changes.
    static void gather_frames(FrameIterator first, FrameIterator last,
                              Eigen::MatrixXf& destination);

    // `visible` has V rows; both outputs become H x N.
    void sample_h(const Eigen::MatrixXf& visible, Eigen::MatrixXf& sample, Eigen::MatrixXf& mean);
    // `hidden` has H rows; both outputs become V x N.
    void sample_v(const Eigen::MatrixXf& hidden, Eigen::MatrixXf& sample, Eigen::MatrixXf& mean);

    // vis_data <- frames; hid_sample, hid_mean <- sample_h(vis_data).
    void infer_h(FrameIterator first, FrameIterator last);
    // infer_h, then vis_sample, vis_mean <- sample_v(hid_sample) and hid_sample2, hid_mean2 <-
    // sample_h(vis_sample).
    void gibbs_step(FrameIterator first, FrameIterator last);
    // vis_data <- visible frames, hid_sample <- hidden frames (hid_mean zero), then
    // vis_sample, vis_mean <- sample_v(hid_sample) and hid_sample2, hid_mean2 <-
    // sample_h(vis_data).
    void sample_given(FrameIterator first_visible, FrameIterator last_visible,
                      FrameIterator first_hidden, FrameIterator last_hidden);

    const Eigen::MatrixXf& get_vis_data() const { return vis_data; }
    const Eigen::MatrixXf& get_vis_sample() const { return vis_sample; }
    const Eigen::MatrixXf& get_vis_mean() const { return vis_mean; }
    const Eigen::MatrixXf& get_hid_mean2() const { return hid_mean2; }

    const RBMParameter* param;
    MersenneTwister engine{0};
    UniformDraw uniform;
    Eigen::MatrixXf vis_data;
    Eigen::MatrixXf hid_sample;
    Eigen::MatrixXf hid_mean;
    Eigen::MatrixXf vis_sample;
    Eigen::MatrixXf vis_mean;
    Eigen::MatrixXf hid_sample2;
    Eigen::MatrixXf hid_mean2;
};

// Contrastive-divergence statistics summed over Gibbs steps.
class RBMGradient {
public:
    explicit RBMGradient(const RBMParameter* param);
    // Zero statistics shaped by the parameter set, which must outlive the gradient.
    static std::shared_ptr<RBMGradient> create(const RBMParameter* param);

    // Adds the statistics of the sampler's last gibbs_step and returns the squared
    // reconstruction error; a sampler whose matrices do not have the shapes of that step (of
    // this parameter set) is refused.
    float accumulate(std::shared_ptr<RBMSampler> sampler);
    // Multiplies dvbias, dhbias and dweight by the factor.
    void scale(float factor);

    const RBMParameter* param;
    Eigen::MatrixXf dweight;  // H x V
    Eigen::VectorXf dvbias;   // V
    Eigen::VectorXf dhbias;   // H
};

}  // namespace vimora::impl_host
