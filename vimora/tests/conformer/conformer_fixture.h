// What the conformer tests share: the sub-layers' XML elements, a recording stand-in for the
// attention, blocks built from those, the stacked input of a stream's next call and a reference
// of the block's steps written as plain loops over the sub-layers' own outputs.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lstm/lstm_fixture.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/conformer.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/testlayers/test_layers.h"

namespace vimora_test {

using vimora::impl_host::ConformerLayer;
using vimora::impl_host::ConformerLayerState;
using vimora::impl_host::CompressedConformerLayer;

// ---- Sub-layer elements ------------------------------------------------------------------------

// Numbers in steps of 1/16 within [-1, 1]: exact in text, in half precision and in sums.
inline Eigen::MatrixXf sixteenths(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_int_distribution<int> v(-16, 16);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = static_cast<float>(v(rng)) / 16.0f;
    return m;
}

inline std::string numbers(const Eigen::MatrixXf& m) {
    std::ostringstream text;
    text.precision(9);
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        for (Eigen::Index c = 0; c < m.cols(); ++c) text << m(r, c) << ' ';
        if (m.cols() > 1) text << ';';
    }
    return text.str();
}

inline std::string element(const std::string& type, const std::string& id,
                           const std::string& attributes = "", const std::string& children = "") {
    return "<layer type=\"" + type + "\" id=\"" + id + "\"" + attributes + ">" + children +
           "</layer>";
}

inline std::string layernorm(const std::string& id, Eigen::Index n, std::mt19937& rng) {
    const Eigen::MatrixXf w = sixteenths(rng, n, 1).array() + 1.0f, b = sixteenths(rng, n, 1);
    return element("LayerNorm", id, "",
                   "<weight>" + numbers(w.transpose()) + "</weight><bias>" +
                       numbers(b.transpose()) + "</bias>");
}

inline std::string batchnorm(const std::string& id, Eigen::Index n, std::mt19937& rng) {
    const Eigen::MatrixXf w = sixteenths(rng, 1, n).array() + 1.0f, b = sixteenths(rng, 1, n),
                          var = sixteenths(rng, 1, n).array().abs() + 0.5f,
                          mean = sixteenths(rng, 1, n);
    return element("BatchNorm", id, "",
                   "<weight>" + numbers(w) + "</weight><bias>" + numbers(b) + "</bias><var>" +
                       numbers(var) + "</var><mean>" + numbers(mean) + "</mean><eps>0.001</eps>");
}

// A time-delay layer of one tap: the projection W x + b.
inline std::string projection(const std::string& id, Eigen::Index in, Eigen::Index out,
                              std::mt19937& rng) {
    return element("TDNN", id,
                   " groups=\"false\" causal=\"false\" pad=\"0\" kernel=\"1\" dilation=\"1\" stride=\"1\"",
                   "<weight>" + numbers(sixteenths(rng, out, in)) + "</weight><bias>" +
                       numbers(sixteenths(rng, 1, out)) + "</bias>");
}

// A causal per-channel convolution of `taps` taps over the stream's frames.
inline std::string depthwise(const std::string& id, Eigen::Index channels, int taps,
                             std::mt19937& rng, bool causal = true) {
    const std::string pad = std::to_string(causal ? taps - 1 : (taps - 1) / 2);
    return element("TDNN", id,
                   std::string(" groups=\"true\" causal=\"") + (causal ? "true" : "false") +
                       "\" pad=\"" + pad + "\" kernel=\"" + std::to_string(taps) +
                       "\" dilation=\"1\" stride=\"1\"",
                   "<weight>" + numbers(sixteenths(rng, taps, channels)) + "</weight><bias>" +
                       numbers(sixteenths(rng, 1, channels)) + "</bias>");
}

// ---- The attention stand-in ----------------------------------------------------------------------

// "TestAttention": keeps every input it is handed. With mix="identity" it returns the query
// columns of the upper rows; with mix="short" one column fewer than the queries; otherwise each
// query column i mixes the query, the value and positional row r mod d of column i:
// tanh(P(r, i)) + P(r, 2L + i) / 4 + P(a + r mod d, i) / 8.
class RecordingAttention : public vimora::impl_host::NNLayer {
public:
    explicit RecordingAttention(std::string name) : NNLayer(std::move(name), "TestAttention") {}
    using NNLayer::forward;
    void load_binary(std::istream& stream) override {
        std::int32_t code = 0;
        stream.read(reinterpret_cast<char*>(&code), 4);
        if (stream.gcount() != 4) throw std::runtime_error("short TestAttention");
        mix = code == 1 ? "identity" : code == 2 ? "short" : "mix";
    }
    void dump_binary(std::ostream& stream) const override {
        const std::int32_t code = mix == "identity" ? 1 : mix == "short" ? 2 : 0;
        stream.write(reinterpret_cast<const char*>(&code), 4);
    }
    void load_xml(const vimora::XmlNode* e) override {
        mix = vimora::fetch_attribute_or_default(e, "mix", "mix");
    }
    void dump_xml(vimora::XmlNode* parent, vimora::XmlAllocator& document) const override {
        vimora::XmlNode* e = document.allocate_node(rapidxml::node_element, "layer");
        vimora::store_attribute(document, e, "type", get_type());
        vimora::store_attribute(document, e, "id", get_name());
        vimora::store_attribute(document, e, "mix", mix);
        parent->append_node(e);
    }
    // The packed input's upper rows are a = rows - d with d = a (the usual sub-layers).
    static Eigen::MatrixXf respond(const Eigen::MatrixXf& P, const std::string& mix) {
        const Eigen::Index a = P.rows() / 2, L = P.cols() / 3, d = P.rows() - a;
        if (mix == "identity") return P.topLeftCorner(a, L);
        if (mix == "short") return P.topLeftCorner(a, L - 1);
        Eigen::MatrixXf y(a, L);
        for (Eigen::Index r = 0; r < a; ++r)
            for (Eigen::Index i = 0; i < L; ++i)
                y(r, i) = std::tanh(P(r, i)) + P(r, 2 * L + i) / 4.0f + P(a + r % d, i) / 8.0f;
        return y;
    }
    std::shared_ptr<vimora::impl_host::Minibatch> forward(
        const vimora::impl_host::MinibatchList& inputs) const override {
        seen->push_back(inputs.at(0)->content);
        return std::make_shared<vimora::impl_host::Minibatch>(respond(inputs[0]->content, mix));
    }

    std::string mix = "mix";
    std::shared_ptr<std::vector<Eigen::MatrixXf>> seen =
        std::make_shared<std::vector<Eigen::MatrixXf>>();
};

inline void regist_test_attention() {
    vimora::Builder<vimora::NNLayerBuilder>::regist(
        "TestAttention", [](const std::string& name, const vimora::XmlNode* e, std::istream& s) {
            auto layer = std::make_unique<RecordingAttention>(name);
            if (e != nullptr)
                layer->load_xml(e);
            else
                layer->load_binary(s);
            return std::unique_ptr<vimora::impl_host::NNLayer>(std::move(layer));
        });
}

// The registrations every conformer test needs: the library's kinds, the test layers and the
// attention stand-in.
class ConformerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vimora::test_layers::regist_builders();
        vimora::regist_layer_kinds();
        regist_test_attention();
    }
};

// ---- Blocks --------------------------------------------------------------------------------------

// The 18 sub-layers of a block over d features with the usual kinds: layer normalisations,
// one-tap time-delay projections (feed-forward width 2d, the first convolution to 2d for the
// GLU), a causal depthwise convolution of 3 taps, a batch normalisation, Swish and GLU.
inline std::string usual_sublayers(Eigen::Index d, std::uint32_t seed,
                                   const std::string& attention, bool causal = true) {
    std::mt19937 rng(seed);
    return layernorm("norm1", d, rng) + projection("fc1", d, 2 * d, rng) +
           element("Swish", "act1") + projection("fc2", 2 * d, d, rng) + layernorm("norm2", d, rng) +
           attention + layernorm("norm3", d, rng) + projection("conv1", d, 2 * d, rng) +
           element("GLU", "act2") + depthwise("conv2", d, 3, rng, causal) +
           batchnorm("norm4", d, rng) + element("Swish", "act3") + projection("conv3", d, d, rng) +
           layernorm("norm5", d, rng) + projection("fc3", d, 2 * d, rng) +
           element("Swish", "act4") + projection("fc4", 2 * d, d, rng) + layernorm("norm6", d, rng);
}

inline std::string conformer_xml(int cache_frame, const std::string& last_layer,
                                 const std::string& sublayers, const std::string& type = "Conformer") {
    return "<layer type=\"" + type + "\" id=\"block\" cache_frame=\"" +
           std::to_string(cache_frame) + "\"" +
           (last_layer.empty() ? "" : " last_layer=\"" + last_layer + "\"") + "><sublayers>" +
           sublayers + "</sublayers></layer>";
}

inline std::shared_ptr<ConformerLayer> conformer_from_xml(const std::string& xml) {
    const Xml parsed(xml);
    return std::make_shared<ConformerLayer>("block", parsed.element());
}

inline RecordingAttention& attention_of(const ConformerLayer& block) {
    return dynamic_cast<RecordingAttention&>(*block.component(ConformerLayer::mha1));
}

// ---- Streams ---------------------------------------------------------------------------------------

// The stacked input of a stream's next call of T new frames: d feature rows whose first T
// columns are the frames (the rest noise that must not be read), d positional rows, and
// `extra_rows` rows of noise below.
inline Eigen::MatrixXf stacked_input(std::mt19937& rng, Eigen::Index d, Eigen::Index T,
                                     int cache_frame, bool first, Eigen::Index extra_rows = 0) {
    const Eigen::Index C = first ? 2 * T - 1 : 2 * (cache_frame + T) - 1;
    return sixteenths(rng, 2 * d + extra_rows, C);
}

// Equal shapes and equal values, empty matrices included.
inline ::testing::AssertionResult same(const Eigen::MatrixXf& got, const Eigen::MatrixXf& want) {
    if (got.rows() != want.rows() || got.cols() != want.cols())
        return ::testing::AssertionFailure() << got.rows() << " x " << got.cols() << " instead of "
                                             << want.rows() << " x " << want.cols();
    if (got.size() != 0 && got != want)
        return ::testing::AssertionFailure() << got << "\n\ninstead of\n\n" << want;
    return ::testing::AssertionSuccess();
}

inline Eigen::MatrixXf run_block(const NNLayer& block, const Eigen::MatrixXf& X,
                                 const std::shared_ptr<NNLayerState>& state) {
    return block.forward(MinibatchList{std::make_shared<Minibatch>(X)}, state)->content;
}

// The block's steps over its own sub-layers, each run with a state of the reference's own.
class ConformerReference {
public:
    explicit ConformerReference(const ConformerLayer& block) : block_(block) {
        for (const auto& layer : block.bound)
            if (states_.count(layer.get()) == 0) states_[layer.get()] = layer->create_state();
    }

    Eigen::MatrixXf next(const Eigen::MatrixXf& X) {
        const Eigen::Index D = X.rows(), C = X.cols(), d = D / 2, cf = block_.cache_frame;
        const Eigen::Index T = calls_ == 0 ? (C + 1) / 2 : (C - 2 * cf + 1) / 2;
        Eigen::MatrixXf x(d, T), pos(d, C);
        for (Eigen::Index i = 0; i < d; ++i) {
            for (Eigen::Index t = 0; t < T; ++t) x(i, t) = X(i, t);
            for (Eigen::Index c = 0; c < C; ++c) pos(i, c) = X(d + i, c);
        }
        const auto add = [&](const Eigen::MatrixXf& y, float weight, Eigen::Index from) {
            for (Eigen::Index i = 0; i < x.rows(); ++i)
                for (Eigen::Index t = 0; t < T; ++t) x(i, t) = x(i, t) + weight * y(i, from + t);
        };
        using B = ConformerLayer;
        add(chain({B::norm1, B::fc1, B::act1, B::fc2}, x), 0.5f, 0);

        const Eigen::MatrixXf n = chain({B::norm2}, x);
        const Eigen::Index a = n.rows(), old = cache.cols(), L = old + T;
        Eigen::MatrixXf A(a, L);
        for (Eigen::Index i = 0; i < a; ++i)
            for (Eigen::Index c = 0; c < L; ++c) A(i, c) = c < old ? cache(i, c) : n(i, c - old);
        Eigen::MatrixXf kept = Eigen::MatrixXf::Zero(a, cf);
        for (Eigen::Index c = 0; c < cf; ++c) {
            const Eigen::Index from = L - cf + c;
            if (from >= 0)
                for (Eigen::Index i = 0; i < a; ++i) kept(i, c) = A(i, from);
        }
        cache = kept;
        packed = Eigen::MatrixXf::Zero(a + d, 3 * L);
        for (Eigen::Index c = 0; c < 3 * L; ++c) {
            for (Eigen::Index i = 0; i < a; ++i) packed(i, c) = A(i, c % L);
            if (c < C)
                for (Eigen::Index i = 0; i < d; ++i) packed(a + i, c) = pos(i, c);
        }
        const Eigen::MatrixXf y = run(B::mha1, packed);
        add(y, 1.0f, y.cols() - T);

        add(chain({B::norm3, B::conv1, B::act2, B::conv2, B::norm4, B::act3, B::conv3}, x), 1.0f, 0);
        add(chain({B::norm5, B::fc3, B::act4, B::fc4}, x), 0.5f, 0);
        const Eigen::MatrixXf out = chain({B::norm6}, x);
        ++calls_;
        if (block_.last_layer) return out;
        Eigen::MatrixXf stacked = Eigen::MatrixXf::Zero(out.rows() + d, C);
        for (Eigen::Index c = 0; c < C; ++c) {
            for (Eigen::Index i = 0; i < out.rows() && c < T; ++i) stacked(i, c) = out(i, c);
            for (Eigen::Index i = 0; i < d; ++i) stacked(out.rows() + i, c) = pos(i, c);
        }
        return stacked;
    }

    Eigen::MatrixXf cache;   // the attention frames kept after the latest call
    Eigen::MatrixXf packed;  // the attention input of the latest call

private:
    Eigen::MatrixXf run(ConformerLayer::Component which, const Eigen::MatrixXf& in) {
        const auto& layer = block_.bound[which];
        return layer->forward(MinibatchList{std::make_shared<Minibatch>(in)}, states_.at(layer.get()))
            ->content;
    }
    Eigen::MatrixXf chain(std::initializer_list<ConformerLayer::Component> steps,
                          Eigen::MatrixXf value) {
        for (const auto step : steps) value = run(step, value);
        return value;
    }

    const ConformerLayer& block_;
    std::map<const NNLayer*, std::shared_ptr<NNLayerState>> states_;
    int calls_ = 0;
};

}  // namespace vimora_test
