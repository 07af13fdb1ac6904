// One call of a conformer block (d = 256, 4 heads, feed-forward width 1024, a depthwise kernel
// of 15) on a steady stream, cache_frame 16 and 64, blocks of 1, 4 and 16 frames, beside the
// block's matrix products done as single-threaded cblas_sgemm calls in the same run; and the
// allocations of a call, counted by the binary's allocation hook, for every block length and
// after 10 and 100 calls.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "allocation_hook.h"
#include "bench_ratio.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/batchnorm.h"
#include "vimora/framescore/nnlayer/conformer.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/layernorm.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/swish.h"
#include "vimora/framescore/nnlayer/tdnn.h"

namespace conformer_bench {

using namespace vimora::impl_host;
using Clock = std::chrono::steady_clock;

// Builds a conformer block from generated XML and measures two things: its time beside bare matrix
// products, and its allocations per call. make_block writes seeded random weights as text, turns
// every element into a layer through the registered factories and assembles the layers in order. A
// Stream makes the first call and keeps the state and input that the later calls reuse.
// conformer_forward alternates such a call with Peer's products, while conformer_allocations
// counts after a warm-up. heads must divide d, since the attention products cut the d rows into
// slices of 256 / 4 = 64.
constexpr int d = 256, heads = 4, ff = 1024, taps = 15;

class Text {
public:
    explicit Text(std::uint32_t seed) : rng_(seed) {}
    // Draws advance the shared generator, so the order of calls decides which values a matrix
    // gets. Values lie around plus: with plus = 1 they run from about 0.95 to 1.05, and stay
    // positive.
    std::string numbers(int rows, int cols, float plus = 0.0f) {
        std::uniform_real_distribution<float> value(-0.05f, 0.05f);
        std::ostringstream text;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) text << value(rng_) + plus << ' ';
            if (cols > 1) text << ";\n";
        }
        return text.str();
    }

private:
    std::mt19937 rng_;
};

// Nothing is escaped, and attributes is pasted straight after the id, so a non-empty one must
// begin with a space.
std::string element(const std::string& type, const std::string& id, const std::string& attributes,
                    const std::string& children) {
    return "<layer type=\"" + type + "\" id=\"" + id + "\"" + attributes + ">" + children + "</layer>";
}
std::string child(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

std::unique_ptr<NNLayer> build(const std::string& text) {
    // parse takes a mutable character pointer, so it works on a private copy. The nodes live no
    // longer than this call, as document and buffer are both locals.
    std::string buffer = text;
    vimora::XmlDocument document;
    document.parse<0>(buffer.data());
    std::istringstream none;
    const vimora::XmlNode* e = document.first_node();
    // The factory is looked up by the element's type, so that type must be registered first;
    // make_block does so before it builds anything. The stream argument is empty because the
    // parameters are in the XML.
    return vimora::Builder<vimora::NNLayerBuilder>::get_factory(vimora::fetch_attribute(e, "type"))(
        vimora::fetch_attribute(e, "id"), e, none);
}

std::shared_ptr<ConformerLayer> make_block(int cache_frame) {
    // A static initializer runs once per process, however many blocks the benchmarks make.
    static const bool registered = [] {
        LayerNormLayer::regist_builder();
        BatchNormLayer::regist_builder();
        TDNNLayer::regist_builder();
        FullyConnectedLayer::regist_builder();
        SwishLayer::regist_builder();
        GLULayer::regist_builder();
        RelMHALayer::regist_builder();
        return true;
    }();
    (void)registered;
    // The fixed seed gives blocks with different cache_frame the same weights, so their timings
    // differ by the cache length and not by the data.
    Text t(49);
    const auto norm = [&](const char* id, const char* type = "LayerNorm") {
        // Scales and variances are drawn around 1 rather than 0, which keeps the variance positive
        // for the normalization.
        std::string c = child("weight", t.numbers(1, d, 1.0f)) + child("bias", t.numbers(1, d));
        if (std::string(type) == "BatchNorm")
            c += child("var", t.numbers(1, d, 1.0f)) + child("mean", t.numbers(1, d)) + child("eps", "0.001");
        return element(type, id, "", c);
    };
    // The weight is written with one row per output: fc1 has 1024 rows of 256 numbers.
    const auto projection = [&](const char* id, int in, int out) {
        return element("FullyConnected", id, "",
                       child("weight", t.numbers(out, in)) + child("bias", t.numbers(1, out)));
    };
    std::string mha;
    for (const char* w : {"linear_q_weight", "linear_k_weight", "linear_v_weight", "linear_pos_weight",
                          "linear_out_weight"})
        mha += child(w, t.numbers(d, d));
    for (const char* v : {"linear_q_bias", "linear_k_bias", "linear_v_bias", "linear_out_bias",
                          "pos_bias_u", "pos_bias_v"})
        mha += child(v, t.numbers(1, d));
    auto block = std::make_shared<ConformerLayer>("block");
    block->cache_frame = cache_frame;
    block->last_layer = false;
    // The 18 sublayers are pushed in processing order, and neighbouring widths must agree: conv1
    // widens 256 to 512, GLU halves that again, and the depthwise conv2 works on 256 channels. Its
    // pad of 15 - 1 = 14 is the context a causal kernel of 15 needs to give one output per input
    // frame.
    for (const std::string& text :
         {norm("norm1"), projection("fc1", d, ff), element("Swish", "act1", "", ""),
          projection("fc2", ff, d), norm("norm2"),
          element("RelMHA", "mha1", " nhead=\"" + std::to_string(heads) + "\"", mha), norm("norm3"),
          projection("conv1", d, 2 * d), element("GLU", "act2", "", ""),
          element("TDNN", "conv2",
                  " groups=\"true\" causal=\"true\" pad=\"" + std::to_string(taps - 1) +
                      "\" kernel=\"" + std::to_string(taps) + "\" dilation=\"1\" stride=\"1\"",
                  child("weight", t.numbers(taps, d)) + child("bias", t.numbers(1, d))),
          norm("norm4", "BatchNorm"), element("Swish", "act3", "", ""), projection("conv3", d, d),
          norm("norm5"), projection("fc3", d, ff), element("Swish", "act4", "", ""),
          projection("fc4", ff, d), norm("norm6")})
        block->sublayers.push_back(build(text));
    // Called only once the list of sublayers is complete.
    block->set_component();
    return block;
}

// A steady stream of blocks of T frames: one first call done, then inputs of 2 (cf + T) - 1
// columns.
struct Stream {
    Stream(const ConformerLayer& block, int T) : state(block.create_state()) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        // Inputs have 2 * d = 512 rows, filled from one generator, so the first input and the
        // steady one hold different values.
        const auto input = [&](int columns) {
            Eigen::MatrixXf m(2 * d, columns);
            for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
            return MinibatchList{std::make_shared<Minibatch>(m)};
        };
        // The first call has no past frames and passes 2T - 1 columns; later ones count the cache
        // as well. With cache_frame 16 and T = 4 that is 7 columns, then 2 * 20 - 1 = 39.
        block.forward(input(2 * T - 1), state);
        next = input(2 * (block.cache_frame + T) - 1);
    }
    std::shared_ptr<NNLayerState> state;
    MinibatchList next;
};

// The block's products for T new frames attending over L = cf + T: the four feed-forward
// projections, the two point-wise convolutions, and the attention's query, key, value, position
// and output projections with the per-head content, position and value products.
class Peer {
public:
    // Allocates and fills everything up front, so run() times the products alone. L must be at
    // least T, because the T-frame products read their input from x_.
    Peer(int T, int L) : T_(T), L_(L) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> value(-0.05f, 0.05f);
        const auto fill = [&](Eigen::MatrixXf& m, int rows, int cols) {
            m.resize(rows, cols);
            for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
        };
        fill(w_up_, ff, d);
        fill(w_down_, d, ff);
        fill(w_conv1_, 2 * d, d);
        fill(w_square_, d, d);
        fill(x_, d, 3 * L);
        fill(pos_, d, 2 * L);
        hidden_.resize(ff, T);
        // One output serves several products, so it takes the largest need of each side: 2d rows
        // for the first point-wise convolution and 2L columns for the position projection. Smaller
        // results fill its upper left part.
        out_.resize(2 * d, 2 * L);
        scores_.resize(L, 2 * L);
        attended_.resize(d, L);
    }
    void run() {
        // Computes c = a * b for the first n columns of b. Beta is 0, so c is overwritten, and its
        // own row count is the leading dimension, which lets a d-row result go into the 2d-row
        // out_.
        const auto gemm = [](const Eigen::MatrixXf& a, const float* b, int n, Eigen::MatrixXf& c) {
            cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, int(a.rows()), n, int(a.cols()),
                        1.0f, a.data(), int(a.rows()), b, int(a.cols()), 0.0f, c.data(), int(c.rows()));
        };
        for (int module = 0; module < 2; ++module) {
            gemm(w_up_, x_.data(), T_, hidden_);
            gemm(w_down_, hidden_.data(), T_, out_);
        }
        gemm(w_conv1_, x_.data(), T_, out_);
        gemm(w_square_, x_.data(), T_, out_);
        for (int p = 0; p < 4; ++p) gemm(w_square_, x_.data(), L_, out_);  // q, k, v, out
        gemm(w_square_, pos_.data(), 2 * L_, out_);
        const int dk = d / heads;
        // A head is a band of dk rows: head 2 starts at row 128. The leading dimension stays d, so
        // each step still moves by a whole column.
        for (int h = 0; h < heads; ++h) {
            // Content and position scores, then the weighted values.
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, L_, L_, dk, 1.0f, x_.data() + h * dk,
                        d, x_.data() + h * dk, d, 0.0f, scores_.data(), L_);
            // This 2L x L result fills the same 2 * L * L floats that were allocated as L x 2L,
            // overwriting the content scores. The value product then reads the first L * L of
            // them; the work depends on the shapes, not on the numbers.
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, 2 * L_, L_, dk, 1.0f,
                        pos_.data() + h * dk, d, x_.data() + h * dk, d, 0.0f, scores_.data(), 2 * L_);
            cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, dk, L_, L_, 1.0f,
                        x_.data() + h * dk, d, scores_.data(), L_, 0.0f, attended_.data() + h * dk, d);
        }
        benchmark::DoNotOptimize(out_.data());
        benchmark::DoNotOptimize(attended_.data());
    }

private:
    int T_, L_;
    Eigen::MatrixXf w_up_, w_down_, w_conv1_, w_square_, x_, pos_, hidden_, out_, scores_, attended_;
};

void conformer_forward(benchmark::State& state) {
    const int cf = int(state.range(0)), T = int(state.range(1));
    // Set before either side runs, so the block and the plain products both get one BLAS thread.
    openblas_set_num_threads(1);
    const auto block = make_block(cf);
    Stream stream(*block, T);
    Peer peer(T, cf + T);
    double model_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(block->forward(stream.next, stream.state));
        // t1 ends the block's time and starts the peer's, so the two intervals adjoin and no work
        // falls between them.
        const auto t1 = Clock::now();
        peer.run();
        const auto t2 = Clock::now();
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, plain_seconds);
    // Time is divided by calls and by new frames: 0.8 s over 1000 calls with T = 4 is 800 us per
    // call and 200 us per frame.
    state.counters["us_per_frame"] = 1e6 * model_seconds / double(state.iterations()) / T;
}
BENCHMARK(conformer_forward)->ArgNames({"cache_frame", "T"})->ArgsProduct({{16, 64}, {1, 4, 16}});

// Allocations of one call on a steady stream: the same for every block length, and the same
// after 10 calls as after 100.
void conformer_allocations(benchmark::State& state) {
    const auto block = make_block(16);
    // Every measurement starts a fresh Stream, and its setup and the warm-up calls come before the
    // counter is read. The result is a mean over 5 calls: 60 allocations give 12, and a single
    // extra one gives 12.2.
    const auto per_call = [&](int T, int warm) {
        Stream stream(*block, T);
        for (int call = 0; call < warm; ++call) block->forward(stream.next, stream.state);
        const long before = vimora_bench::allocation_count();
        constexpr int calls = 5;
        for (int call = 0; call < calls; ++call)
            benchmark::DoNotOptimize(block->forward(stream.next, stream.state));
        return double(vimora_bench::allocation_count() - before) / calls;
    };
    double t1 = 0, t4 = 0, t16 = 0, late = 0;
    for (auto _ : state) {
        t1 = per_call(1, 10);
        t4 = per_call(4, 10);
        t16 = per_call(16, 10);
        late = per_call(4, 100);
    }
    state.counters["allocs_T1"] = t1;
    state.counters["allocs_T4"] = t4;
    state.counters["allocs_T16"] = t16;
    state.counters["allocs_T4_after_100"] = late;
    // Exact comparison of doubles is sound here, since equal whole counts divided by the same 5
    // give identical values.
    state.counters["equal"] = (t1 == t4 && t4 == t16 && t4 == late) ? 1 : 0;
}
// One iteration is enough because the result is a count, not a time.
BENCHMARK(conformer_allocations)->Iterations(1);

}  // namespace conformer_bench
