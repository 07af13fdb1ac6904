/*
 * Holds the parameters of a restricted Boltzmann machine, samples either layer given the other,
 * and gathers the gradient for training it. A matrix of units has one column per sample, and the
 * weight is hidden x visible. The sampler keeps its intermediate matrices as members: a sampling
 * step fills them, and the gradient's accumulate reads them afterwards, so the two must run in
 * that order. The sampler reaches the parameters through a plain pointer, so they must outlive it.
 * Random draws come from a Mersenne Twister that produces its outputs in blocks, and the traits at
 * the end store parameters in binary or XML.
 */
#include "vimora/stat/rbm.h"

#include <algorithm>

#include "../math/float_product.h"
#include "vimora/error.h"
#include "vimora/io/matrix.h"
#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora::impl_host {
namespace {

constexpr const char* rbm_source = "vimora/src/lib/stat/rbm";
constexpr const char* rbm_binary_load =
    "vimora::BinaryStreamTraits<class vimora::impl_host::RBMParameter>::load";
constexpr const char* rbm_xml_load =
    "vimora::XmlStoreTraits<class vimora::impl_host::RBMParameter>::load";
constexpr const char* xml_dump =
    "vimora::XmlStoreTraits<class vimora::impl_host::RBMParameter>::dump";
constexpr const char* rbm_magic = "VmRBMpar";

// Ties a bit of the type word to the name used for it in XML, so that lookups in both directions
// share one table.
struct UnitName {
    std::uint32_t bit;
    const char* name;
};
// Order matters here and in the hidden table: when a word carries several bits of a layer, the
// first entry wins, so gaussian goes before bernoulli and bernoulli before softmax.
constexpr UnitName visible_units[] = {{RBMParameter::visible_gaussian, "gaussian"},
                                      {RBMParameter::visible_bernoulli, "bernoulli"},
                                      {RBMParameter::visible_softmax, "softmax"}};
constexpr UnitName hidden_units[] = {{RBMParameter::hidden_gaussian, "gaussian"},
                                     {RBMParameter::hidden_bernoulli, "bernoulli"},
                                     {RBMParameter::hidden_softmax, "softmax"}};

// The first unit type of the layer that the word names; 0 when it names none.
template <std::size_t N>
std::uint32_t unit_type(std::uint32_t word, const UnitName (&units)[N]) {
    for (const auto& unit : units)
        if ((word & unit.bit) != 0) return unit.bit;
    return 0;
}

// Gives a null pointer when the word has no bit of the layer, which the XML dump reports as an
// error.
template <std::size_t N>
const char* unit_name(std::uint32_t word, const UnitName (&units)[N]) {
    for (const auto& unit : units)
        if ((word & unit.bit) != 0) return unit.name;
    return nullptr;
}

// The bit of a unit type name; 0 for a name that is none of them (letter case counts).
template <std::size_t N>
std::uint32_t unit_bit(const std::string& name, const UnitName (&units)[N]) {
    for (const auto& unit : units)
        if (name == unit.name) return unit.bit;
    return 0;
}

// A usable set: at least one unit in each layer and an H x V weight.
void check_shapes(const RBMParameter& p, const char* function) {
    // Rows follow the hidden layer and columns the visible one: 3 visible and 2 hidden units need
    // a 2 x 3 weight, an hbias of 2 and a vbias of 3.
    if (p.hbias.size() < 1 || p.vbias.size() < 1 || p.weight.rows() != p.hbias.size() ||
        p.weight.cols() != p.vbias.size())
        throw_runtime_error(rbm_source, __LINE__, function, nullptr,
                            "weight size (%lld x %lld) does not accord with hbias (%lld) and "
                            "vbias (%lld)",
                            static_cast<long long>(p.weight.rows()),
                            static_cast<long long>(p.weight.cols()),
                            static_cast<long long>(p.hbias.size()),
                            static_cast<long long>(p.vbias.size()));
}

// A usable set, and an input of one row per unit of the layer it feeds from.
void check_input(const RBMParameter& p, const Eigen::MatrixXf& input, bool visible,
                 const char* function) {
    // Comes first, since the unit counts used below mean something only for a consistent set.
    check_shapes(p, function);
    const Eigen::Index units = visible ? p.vbias.size() : p.hbias.size();
    const char* layer = visible ? "visible" : "hidden";
    if (input.rows() != units)
        throw_runtime_error(rbm_source, __LINE__, function, nullptr,
                            "%s input has %lld rows, but the RBM has %lld %s units", layer,
                            static_cast<long long>(input.rows()), static_cast<long long>(units),
                            layer);
}

const XmlNode* xml_child(const XmlNode* element, const char* name) {
    const XmlNode* node = element->first_node(name);
    if (node == nullptr)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "%s element not found", name);
    return node;
}

// Bias vectors are stored as matrices in binary records; columns after the first are dropped.
Eigen::VectorXf first_column(const Eigen::MatrixXf& record) { return record.col(0); }

// out <- bias added to every column of op(weight) x input, op the transpose when asked: one
// single-precision product.
void affine(const Eigen::MatrixXf& weight, bool transpose, const Eigen::VectorXf& bias,
            const Eigen::MatrixXf& input, Eigen::MatrixXf& out) {
    // Resizing and filling out destroys its old contents before input is read, so the two must be
    // different matrices. The samplers copy their input first when it is also an output.
    out.resize(bias.size(), input.cols());
    // Starting from the bias lets the product be added in place, without a temporary for it.
    out.colwise() = bias;
    if (transpose)
        out.noalias() += weight.transpose() * input;
    else
        detail::add_product(weight, input, out);
}

void logistic(Eigen::MatrixXf& m) { m.array() = 1.0f / (1.0f + (-m.array()).exp()); }

void draw_bernoulli(const Eigen::MatrixXf& p, Eigen::MatrixXf& sample, MersenneTwister& engine,
                    const UniformDraw& uniform) {
    sample.resize(p.rows(), p.cols());
    const float* probability = p.data();
    float* out = sample.data();
    const UniformDraw draw = uniform;
    // Columns outer, units inner: the storage order. The draws of a stretch come first, so that
    // the comparisons run without branches.
    constexpr Eigen::Index stretch = 256;
    std::uint32_t y[stretch];
    float u[stretch];
    // The last stretch may be shorter: 600 probabilities are handled as 256, 256 and 88.
    for (Eigen::Index start = 0; start < p.size(); start += stretch) {
        const Eigen::Index n = std::min(stretch, p.size() - start);
        // One engine output is used per element whatever its probability, so the engine advances
        // by exactly p.size() and a seeded run repeats as long as the shapes stay the same.
        engine.fill(y, static_cast<std::size_t>(n));
        for (Eigen::Index k = 0; k < n; ++k) u[k] = draw(y[k]);
        // The comparison is strict: a draw equal to the probability gives 0, and so does a NaN
        // probability.
        for (Eigen::Index k = 0; k < n; ++k)
            out[start + k] = probability[start + k] > u[k] ? 1.0f : 0.0f;
    }
}

}  // namespace

// ---- MersenneTwister --------------------------------------------------------------------------

MersenneTwister::MersenneTwister(result_type seed) : next_(size) {
    // Only the seed state is prepared here. Since next_ starts at size, the block counts as used
    // up and the first fill or discard twists it before any output. Each word depends on the one
    // before, so the loop must run upwards.
    state_[0] = seed;
    for (std::size_t i = 1; i < size; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<result_type>(i);
}

// Replaces the whole state in place with the next block and moves the position back to its start.
// Callers do this only once the block is used up; an earlier call would skip the outputs still
// left in it.
void MersenneTwister::twist() {
    constexpr std::size_t shift = 397;
    // Joins the top bit of one word to the low 31 bits of the next and shifts right by one. The
    // subtraction makes a mask of all ones for an odd y and zero for an even one, replacing a
    // branch: y = 2 gives 1, while y = 3 gives 1 ^ 0x9908B0DF = 0x9908B0DE.
    const auto mixed = [](result_type upper, result_type lower) {
        const result_type y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
        return (y >> 1) ^ ((0u - (y & 1u)) & 0x9908B0DFu);
    };
    // Written in three runs without carried dependencies within a stretch of 227, so that each
    // run can go through vector registers.
    std::size_t i = 0;
    for (; i < size - shift; ++i) state_[i] = state_[i + shift] ^ mixed(state_[i], state_[i + 1]);
    // From here on the partner word lies 227 places back and has already been renewed by this
    // twist, so the runs can't be reordered.
    for (; i < size - 1; ++i) state_[i] = state_[i + shift - size] ^ mixed(state_[i], state_[i + 1]);
    // The last word wraps around and pairs with state_[0], which already holds its new value.
    state_[size - 1] = state_[shift - 1] ^ mixed(state_[size - 1], state_[0]);
    next_ = 0;
}

// Hands out tempered words in runs that stop at the end of a block. With next_ at 600 of 624 and n
// = 100, the first run gives 24 words, then a twist follows and the second run gives 76. The twist
// waits until another word is wanted, so next_ may rest at size between calls.
void MersenneTwister::fill(result_type* out, std::size_t n) {
    while (n > 0) {
        if (next_ == size) twist();
        const std::size_t run = std::min(n, size - next_);
        const result_type* from = state_ + next_;
        for (std::size_t k = 0; k < run; ++k) out[k] = temper(from[k]);
        next_ += run;
        out += run;
        n -= run;
    }
}

// Ends in the same position as drawing n numbers and dropping them, but without tempering. Blocks
// can't be jumped over, because each twist works on the state left by the previous one, so the
// time still grows with n.
void MersenneTwister::discard(unsigned long long n) {
    while (n > 0) {
        if (next_ == size) twist();
        // The minimum is taken in the wider type, so a large n isn't cut down before the
        // comparison.
        const auto run = std::min<unsigned long long>(n, size - next_);
        next_ += static_cast<std::size_t>(run);
        n -= run;
    }
}

bool operator==(const MersenneTwister& a, const MersenneTwister& b) {
    // Equal when the remaining outputs are equal: compare the states at the same position.
    MersenneTwister x = a, y = b;
    // An engine resting at the end of a block and one that has just twisted to position 0 give the
    // same outputs. Twisting the copies brings both to one form and leaves the operands alone.
    if (x.next_ == MersenneTwister::size) x.twist();
    if (y.next_ == MersenneTwister::size) y.twist();
    return x.next_ == y.next_ && std::equal(x.state_, x.state_ + MersenneTwister::size, y.state_);
}

// The visible count comes first among the arguments, although the weight has hidden rows and
// visible columns. Zero units are accepted here, but check_shapes refuses such a set when it is
// sampled from or loaded.
RBMParameter::RBMParameter(std::int64_t nvisible, std::int64_t nhidden, std::uint32_t type_word)
    : type_word(type_word) {
    if (nvisible < 0 || nhidden < 0)
        throw_runtime_error(rbm_source, __LINE__, "vimora::impl_host::RBMParameter::RBMParameter",
                            nullptr, "negative number of units (%lld visible, %lld hidden)",
                            static_cast<long long>(nvisible), static_cast<long long>(nhidden));
    weight = Eigen::MatrixXf::Zero(nhidden, nvisible);
    vbias = Eigen::VectorXf::Zero(nvisible);
    hbias = Eigen::VectorXf::Zero(nhidden);
}

void RBMParameter::load_storage(const std::string& resource, const std::string& content_type) {
    // The qualified name is needed: without it, lookup would stop at the member function of the
    // same name.
    vimora::load_storage(*this, *this, resource, content_type);
}

void RBMParameter::dump_storage(const std::string& resource,
                                const std::string& content_type) const {
    vimora::dump_storage(*this, *this, resource, content_type, "RBM");
}

// ---- RBMSampler -------------------------------------------------------------------------------

RBMSampler::RBMSampler(const RBMParameter* param) : param(param) {}

std::shared_ptr<RBMSampler> RBMSampler::create(const RBMParameter* param) {
    return std::make_shared<RBMSampler>(param);
}

// Lays frames side by side as columns, with the length of the first frame as the row count. Longer
// frames are cut to that length and shorter ones refused: lengths 3 and 5 give a 3 x 2 matrix,
// lengths 3 and 2 an error.
void RBMSampler::gather_frames(FrameIterator first, FrameIterator last,
                               Eigen::MatrixXf& destination) {
    // An empty range fails with the same exception that boost::get throws for an item that isn't a
    // float vector.
    if (first == last) throw boost::bad_get();
    const Eigen::Index rows = boost::get<Eigen::VectorXf>(*first).size();
    const Eigen::Index count = last - first;
    // All lengths are tested before the resize, so a bad frame leaves the destination unchanged.
    for (Eigen::Index j = 0; j < count; ++j) {
        const Eigen::Index length = boost::get<Eigen::VectorXf>(first[j]).size();
        if (length < rows)
            throw_runtime_error(rbm_source, __LINE__, "vimora::impl_host::RBMSampler::gather_frames",
                                nullptr, "frame %lld has %lld values, fewer than the %lld of "
                                "the first frame",
                                static_cast<long long>(j), static_cast<long long>(length),
                                static_cast<long long>(rows));
    }
    destination.resize(rows, count);
    for (Eigen::Index j = 0; j < count; ++j)
        destination.col(j) = boost::get<Eigen::VectorXf>(first[j]).head(rows);
}

// Fills mean with the activation or probability of each hidden unit and sample with a state drawn
// from it, one column per input column.
void RBMSampler::sample_h(const Eigen::MatrixXf& visible, Eigen::MatrixXf& sample,
                          Eigen::MatrixXf& mean) {
    constexpr const char* function = "vimora::impl_host::RBMSampler::sample_h";
    const std::uint32_t type = unit_type(param->type_word, hidden_units);
    if (type == 0) throw_runtime_error(rbm_source, __LINE__, function, nullptr, "Unknown hidden type");
    check_input(*param, visible, true, function);
    // The product writes into mean while it still needs the input, so an input that is also an
    // output is copied first. The inner call gets a matrix of its own and therefore doesn't come
    // back here.
    if (&visible == &sample || &visible == &mean) {
        const Eigen::MatrixXf input = visible;
        sample_h(input, sample, mean);
        return;
    }

    affine(param->weight, false, param->hbias, visible, mean);
    // Gaussian units pass their mean on as the sample; no noise is added and the engine doesn't
    // advance.
    if (type == RBMParameter::hidden_gaussian) {
        sample = mean;
    } else if (type == RBMParameter::hidden_bernoulli) {
        logistic(mean);
        draw_bernoulli(mean, sample, engine, uniform);
    } else {
        const Eigen::Index units = mean.rows();
        sample.setZero(units, mean.cols());
        for (Eigen::Index c = 0; c < mean.cols(); ++c) {
            auto column = mean.col(c);
            // Taking out the maximum leaves the normalized values the same but keeps the
            // exponentials at 1 or below. Activations (1000, 1000) become (1, 1) and then (0.5,
            // 0.5), where exponentials taken directly would overflow to infinity and divide into
            // NaN.
            const float top = column.maxCoeff();
            column.array() = (column.array() - top).exp();
            column /= column.sum();
            // One draw picks the unit by walking down the cumulative sum. With probabilities (0.2,
            // 0.5, 0.3) and a draw of 0.6, the residual goes to 0.4 and then to -0.1, so unit 1 is
            // chosen.
            double residual = uniform(engine);
            // The last unit is the fallback for rounding: the probabilities may add up to slightly
            // less than the draw, and the column must still get its single 1.
            Eigen::Index picked = units - 1;
            for (Eigen::Index i = 0; i < units; ++i) {
                residual -= column(i);
                if (residual <= 0.0) {
                    picked = i;
                    break;
                }
            }
            sample(picked, c) = 1.0f;
        }
    }
}

// Mirrors sample_h for the other direction, with the transposed weight and the visible bias. The
// softmax branch differs in detail, so the two can't simply share it without changing results.
void RBMSampler::sample_v(const Eigen::MatrixXf& hidden, Eigen::MatrixXf& sample,
                          Eigen::MatrixXf& mean) {
    constexpr const char* function = "vimora::impl_host::RBMSampler::sample_v";
    const std::uint32_t type = unit_type(param->type_word, visible_units);
    if (type == 0)
        throw_runtime_error(rbm_source, __LINE__, function, nullptr, "Unknown visible type");
    check_input(*param, hidden, false, function);
    if (&hidden == &sample || &hidden == &mean) {
        const Eigen::MatrixXf input = hidden;
        sample_v(input, sample, mean);
        return;
    }

    affine(param->weight, true, param->vbias, hidden, mean);
    if (type == RBMParameter::visible_gaussian) {
        sample = mean;
    } else if (type == RBMParameter::visible_bernoulli) {
        logistic(mean);
        draw_bernoulli(mean, sample, engine, uniform);
    } else {
        // No column maximum is taken out here, and a column whose probabilities add up to less
        // than the draw stays all zero.
        mean.array() = mean.array().exp();
        sample.setZero(mean.rows(), mean.cols());
        for (Eigen::Index c = 0; c < mean.cols(); ++c) {
            auto column = mean.col(c);
            column /= column.sum();
            double residual = uniform(engine);
            for (Eigen::Index i = 0; i < column.size(); ++i) {
                residual -= column(i);
                // The test is strict here, unlike in sample_h. With probabilities (0.5, 0.5) and a
                // draw of exactly 0.5, the residual reaches 0 at unit 0 and the walk goes on to
                // unit 1, where sample_h would stop at unit 0.
                if (residual < 0.0) {
                    sample(i, c) = 1.0f;
                    break;
                }
            }
        }
    }
}

// Renews only the data and the first hidden pair. The reconstruction matrices keep what an earlier
// step left there, so a gradient should not be accumulated after this call alone.
void RBMSampler::infer_h(FrameIterator first, FrameIterator last) {
    gather_frames(first, last, vis_data);
    sample_h(vis_data, hid_sample, hid_mean);
}

// Goes from data to hidden, back to visible and to hidden again. The reconstruction starts from
// the drawn hidden states rather than from their means, and each pass needs the result of the one
// before.
void RBMSampler::gibbs_step(FrameIterator first, FrameIterator last) {
    gather_frames(first, last, vis_data);
    sample_h(vis_data, hid_sample, hid_mean);
    sample_v(hid_sample, vis_sample, vis_mean);
    sample_h(vis_sample, hid_sample2, hid_mean2);
}

// Takes the hidden states from the caller in place of drawing them. Both ranges should hold the
// same number of frames: nothing here compares them, but accumulate refuses matrices whose column
// counts differ.
void RBMSampler::sample_given(FrameIterator first_visible, FrameIterator last_visible,
                              FrameIterator first_hidden, FrameIterator last_hidden) {
    gather_frames(first_visible, last_visible, vis_data);
    gather_frames(first_hidden, last_hidden, hid_sample);
    // No hidden mean was computed for the given states, so the matrix is zeroed in the matching
    // shape to keep no values from an earlier step.
    hid_mean.setZero(param->hbias.size(), hid_sample.cols());
    sample_v(hid_sample, vis_sample, vis_mean);
    // The second hidden pass is driven by the given visible data, not by the reconstruction as in
    // gibbs_step.
    sample_h(vis_data, hid_sample2, hid_mean2);
}

// ---- RBMGradient ------------------------------------------------------------------------------

RBMGradient::RBMGradient(const RBMParameter* param)
    : param(param),
      dweight(Eigen::MatrixXf::Zero(param->hbias.size(), param->vbias.size())),
      dvbias(Eigen::VectorXf::Zero(param->vbias.size())),
      dhbias(Eigen::VectorXf::Zero(param->hbias.size())) {}

std::shared_ptr<RBMGradient> RBMGradient::create(const RBMParameter* param) {
    return std::make_shared<RBMGradient>(param);
}

// Adds the statistics of the sampler's latest step to the running sums and returns the squared
// reconstruction error. Only shapes are tested, so the caller must have run a complete step
// beforehand.
float RBMGradient::accumulate(std::shared_ptr<RBMSampler> sampler) {
    constexpr const char* function = "vimora::impl_host::RBMGradient::accumulate";
    if (!sampler) throw_runtime_error(rbm_source, __LINE__, function, nullptr, "no sampler given");
    const RBMSampler& s = *sampler;
    const Eigen::Index nv = dvbias.size(), nh = dhbias.size(), n = s.vis_data.cols();
    const auto shaped = [n](const Eigen::MatrixXf& m, Eigen::Index rows) {
        return m.rows() == rows && m.cols() == n;
    };
    // Covers the matrices that are read below; hid_mean and hid_sample2 play no part in the
    // gradient and aren't tested.
    if (!shaped(s.vis_data, nv) || !shaped(s.vis_sample, nv) || !shaped(s.vis_mean, nv) ||
        !shaped(s.hid_sample, nh) || !shaped(s.hid_mean2, nh) || dweight.rows() != nh ||
        dweight.cols() != nv)
        throw_runtime_error(rbm_source, __LINE__, function, nullptr,
                            "the sampler holds no Gibbs step of a %lld x %lld RBM",
                            static_cast<long long>(nh), static_cast<long long>(nv));
    // Sums run over all samples without dividing by their number, and they keep growing from call
    // to call; averaging is left to scale.
    dvbias += (s.vis_data - s.vis_sample).rowwise().sum();
    dhbias += (s.hid_sample - s.hid_mean2).rowwise().sum();
    // Correlation under the data minus correlation under the reconstruction, with drawn states in
    // the first term and means in the second. For one unit per layer with data 1, hidden sample 1,
    // reconstruction 0 and second mean 0.3, dweight and dvbias grow by 1 and dhbias by 0.7.
    dweight += s.hid_sample * s.vis_data.transpose() - s.hid_mean2 * s.vis_sample.transpose();
    // The error is measured against the mean of the reconstruction, not its sample, and summed
    // over units and samples: data 1 with mean 0.8 contributes 0.04.
    return (s.vis_data - s.vis_mean).squaredNorm();
}

void RBMGradient::scale(float factor) {
    dvbias *= factor;
    dhbias *= factor;
    dweight *= factor;
}

}  // namespace vimora::impl_host

namespace vimora {

using impl_host::RBMParameter;

void BinaryStreamTraits<RBMParameter>::load(RBMParameter& parameter, std::istream& stream) {
    using namespace impl_host;
    if (!check_magic(stream, rbm_magic)) throw InvalidFormat(rbm_source, __LINE__, rbm_binary_load, "RBM parameter");
    // Filled and checked apart from the argument, which is assigned only at the end, so a failed
    // load leaves the caller's parameters as they were.
    RBMParameter loaded;
    stream.read(reinterpret_cast<char*>(&loaded.type_word), sizeof loaded.type_word);
    // A stream that ends inside the type word is caught here by the byte count.
    if (stream.gcount() != static_cast<std::streamsize>(sizeof loaded.type_word))
        throw InvalidFormat(rbm_source, __LINE__, rbm_binary_load, "RBM parameter");
    loaded.weight = load_matrix_bin<float>(stream);
    loaded.hbias = first_column(load_matrix_bin<float>(stream));
    loaded.vbias = first_column(load_matrix_bin<float>(stream));
    check_shapes(loaded, rbm_binary_load);
    parameter = std::move(loaded);
}

void BinaryStreamTraits<RBMParameter>::dump(std::ostream& stream, const RBMParameter& parameter) {
    stream.write(impl_host::rbm_magic, 8);
    // The word goes out in the byte order of the machine, and load reads it back the same way.
    stream.write(reinterpret_cast<const char*>(&parameter.type_word), sizeof parameter.type_word);
    dump_matrix_bin(stream, parameter.weight);
    // The hidden bias precedes the visible one, as load expects. Were the order changed on one
    // side only, the shape check would miss it whenever both layers have the same size.
    dump_matrix_bin(stream, parameter.hbias);
    dump_matrix_bin(stream, parameter.vbias);
}

void XmlStoreTraits<RBMParameter>::load(RBMParameter& parameter, const XmlNode* element) {
    using namespace impl_host;
    if (element == nullptr)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "RBM element not found");
    RBMParameter loaded;
    const XmlAttribute* vtype = element->first_attribute("vtype");
    if (vtype == nullptr)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "vtype attribute not found");
    const std::string vname(vtype->value(), vtype->value_size());
    const std::uint32_t vbit = unit_bit(vname, visible_units);
    if (vbit == 0)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "unknown vtype (%s)", vname.c_str());
    const XmlAttribute* htype = element->first_attribute("htype");
    if (htype == nullptr)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "htype attribute not found");
    const std::string hname(htype->value(), htype->value_size());
    const std::uint32_t hbit = unit_bit(hname, hidden_units);
    if (hbit == 0)
        throw_runtime_error(rbm_source, __LINE__, rbm_xml_load, nullptr, "unknown htype (%s)", hname.c_str());
    // The word is rebuilt from one bit per layer, so other bits don't survive a round trip through
    // XML; the binary form keeps the whole word.
    loaded.type_word = vbit | hbit;
    loaded.weight = load_matrix_xml<float>(xml_child(element, "weight"), ScriptEnv::get_instance());
    load_vector_xml(loaded.hbias, xml_child(element, "hbias"));
    load_vector_xml(loaded.vbias, xml_child(element, "vbias"));
    check_shapes(loaded, rbm_xml_load);
    parameter = std::move(loaded);
}

void XmlStoreTraits<RBMParameter>::dump(XmlNode* element, const RBMParameter& parameter,
                                        XmlAllocator& document) {
    using namespace impl_host;
    // Both names are looked up before the element is emptied, so a word without a known unit type
    // leaves the element intact.
    const char* vname = unit_name(parameter.type_word, visible_units);
    const char* hname = unit_name(parameter.type_word, hidden_units);
    if (vname == nullptr || hname == nullptr)
        throw_runtime_error(rbm_source, __LINE__, xml_dump, nullptr,
                            "type word 0x%x names no %s unit type", parameter.type_word,
                            vname == nullptr ? "visible" : "hidden");
    element->remove_all_nodes();
    store_attribute(document, element, "magic", rbm_magic);
    store_attribute(document, element, "vtype", vname);
    store_attribute(document, element, "htype", hname);
    // rapidxml keeps the pointer to a node name instead of copying the text, so names passed here
    // must live as long as the document, as string literals do.
    const auto append = [&](const char* name) {
        XmlNode* node = document.allocate_node(rapidxml::node_element, name);
        element->append_node(node);
        return node;
    };
    dump_matrix_xml(append("weight"), parameter.weight, document);
    dump_vector_xml(append("hbias"), parameter.hbias, document);
    dump_vector_xml(append("vbias"), parameter.vbias, document);
}

}  // namespace vimora
