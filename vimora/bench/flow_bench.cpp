// The feature flow beside its budgets, timed in the same run:
// - the chain affine -> frame window -> scalar function -> softmax on 10-frame blocks of 40
//   values, driven as the speech models drive a flow (counter "budget_share": the block's time
//   over the 10 ms of audio it stands for);
// - the affine node on a 100-frame range against one Eigen product of the same frames
//   (counter "ratio": node over product);
// - a VornTimeGuard against two bare reads of its clock (counter "ratio");
// - a context window of 5 frames merged with a 40-unit Bernoulli RBM's samples, on the same
//   blocks (counter "budget_share").
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <sstream>

#include "bench_ratio.h"
#include "vimora/base/vorn_time.h"
#include "vimora/frontend/affine_transform.h"
#include "vimora/frontend/flow.h"
#include "vimora/frontend/node_kinds.h"

namespace {

using Clock = std::chrono::steady_clock;
using vimora::FlowItemVector;
using vimora::PackInfo;

// Measures the feature flow and its parts against a real-time budget or a bare equivalent. Two
// benchmarks write a flow as XML with random parameters, load it and pass it to drive_blocks,
// which times a 10-frame block from feed to collected output. The other two time a node or a guard
// and its plain counterpart back to back inside one loop. Format information has to be sent
// through info before the first feed. All frames have dim = 40 values, and the matrices, links and
// PackInfo calls must agree on that.
constexpr int dim = 40;

Eigen::MatrixXf uniform(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

std::string matrix_text(const Eigen::MatrixXf& m) {
    std::ostringstream text;
    // Nine significant digits are enough to bring any float back exactly from decimal text, so the
    // parsed weights can equal the generated ones.
    text.precision(9);
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        // Eigen stores this matrix by columns, but the text goes row by row with a semicolon after
        // each row.
        for (Eigen::Index c = 0; c < m.cols(); ++c) text << m(r, c) << ' ';
        text << ";";
    }
    return text.str();
}

FlowItemVector frames_of(const Eigen::MatrixXf& columns) {
    FlowItemVector frames;
    // Each column is copied into a vector of its own, so a 40 x 10 matrix becomes 10 separate
    // frames.
    for (Eigen::Index t = 0; t < columns.cols(); ++t) frames.emplace_back(Eigen::VectorXf(columns.col(t)));
    return frames;
}

// Feeds 10-frame blocks to the flow's empty port and reports the block's share of its 10 ms.
void drive_blocks(benchmark::State& state, vimora::Flow& flow, const FlowItemVector& block) {
    vimora::OutputBuffer* buffer = flow.get_output_buffer("");
    // Announces the frame size once, outside the timing; the loop then feeds the same block again
    // and again as one continuing stream.
    flow.info(PackInfo(1, 1, dim, 0), "");
    FlowItemVector features;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        flow.feed(block.cbegin(), block.cend(), "");
        // The output is copied out before the buffer gets its next info call, and both steps count
        // towards the block's time.
        features = buffer->items;
        buffer->info(PackInfo(1, 0, 0, 0));
        benchmark::DoNotOptimize(features.data());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double per_block = seconds / static_cast<double>(state.iterations());
    state.counters["block_us"] = 1e6 * per_block;
    // The budget is in seconds: a block that takes 25 us uses 0.000025 / 0.010 = 0.0025 of it.
    state.counters["budget_share"] = per_block / 0.010;
}

void flow_chain(benchmark::State& state) {
    // The comma expression registers the node kinds and yields true, once for this function.
    // merge_branches has a static of its own, so running both benchmarks registers twice.
    static const bool registered = (vimora::regist_node_kinds(), true);
    (void)registered;
    std::mt19937 rng(1);
    const std::string text =
        "<flow><node type=\"AffineTransform\" id=\"a\"><matrix>" + matrix_text(uniform(rng, dim, dim)) +
        "</matrix><ibias>" + matrix_text(uniform(rng, 1, dim)) + "</ibias></node>"
        "<node type=\"FrameWindow\" id=\"b\"><length>5</length><headedge type=\"zero\" drop=\"2\"/>"
        "<tailedge type=\"zero\" drop=\"2\"/></node>"
        "<node type=\"ScalarFunc\" id=\"c\" func=\"mul\" alpha=\"0.5\"/>"
        "<node type=\"Softmax\" id=\"d\"/>"
        "<link from_node=\"_input\" to_node=\"a\"/><link from_node=\"a\" to_node=\"b\"/>"
        "<link from_node=\"b\" to_node=\"c\"/><link from_node=\"c\" to_node=\"d\"/>"
        "<link from_node=\"d\" to_node=\"_output\"/></flow>";
    std::istringstream in(text);
    vimora::Flow flow("", in);
    // The generator has already supplied the matrix and bias, so the frames continue the same
    // fixed sequence and repeat from run to run.
    drive_blocks(state, flow, frames_of(uniform(rng, dim, 10)));
}
BENCHMARK(flow_chain);

void merge_branches(benchmark::State& state) {
    static const bool registered = (vimora::regist_node_kinds(), true);
    (void)registered;
    std::mt19937 rng(3);
    // The input is linked to both w and r, and num="2" on the merge node matches the two links
    // that lead into it.
    const std::string text =
        "<flow><node type=\"FrameWindow\" id=\"w\"><length>5</length>"
        "<headedge type=\"zero\" drop=\"2\"/><tailedge type=\"zero\" drop=\"2\"/></node>"
        "<node type=\"RBMSample\" id=\"r\"><parameter><RBM vtype=\"gaussian\" htype=\"bernoulli\">"
        "<weight>" + matrix_text(uniform(rng, dim, dim)) + "</weight><hbias>" +
        matrix_text(uniform(rng, dim, 1)) + "</hbias><vbias>" + matrix_text(uniform(rng, dim, 1)) +
        "</vbias></RBM></parameter></node>"
        "<node type=\"Merge\" id=\"m\" num=\"2\"/>"
        "<link from_node=\"_input\" to_node=\"w\"/><link from_node=\"_input\" to_node=\"r\"/>"
        "<link from_node=\"w\" to_node=\"m\"/><link from_node=\"r\" to_node=\"m\"/>"
        "<link from_node=\"m\" to_node=\"_output\"/></flow>";
    std::istringstream in(text);
    vimora::Flow flow("", in);
    drive_blocks(state, flow, frames_of(uniform(rng, dim, 10)));
}
BENCHMARK(merge_branches);

void affine_range(benchmark::State& state) {
    std::mt19937 rng(2);
    const Eigen::MatrixXf m = uniform(rng, dim, dim);
    const std::string element = "<node><matrix>" + matrix_text(m) + "</matrix></node>";
    // parse needs writable text, so it gets a copy, which stays alive together with the document
    // for as long as the node does.
    std::string copy = element;
    vimora::XmlDocument document;
    document.parse<0>(copy.data());
    vimora::impl_host::AffineTransformNode node("a", document.first_node());
    std::size_t emitted = 0;
    // The handler just counts the emitted frames, which gives the node a receiver at almost no
    // cost. The counter is captured by reference and has to outlive the node's feeds.
    node.add_handler("", vimora::HandlerPair(
                             [&](vimora::FlowItemIterator first, vimora::FlowItemIterator last) {
                                 emitted += static_cast<std::size_t>(last - first);
                             },
                             [](const PackInfo&) {}));
    node.info(PackInfo(1, 1, dim, 0));
    const Eigen::MatrixXf columns = uniform(rng, dim, 100);
    const FlowItemVector frames = frames_of(columns);
    // Maps the node's own weight storage as row-major, so both sides multiply by the very same
    // memory. The element has no bias, which leaves one matrix product as the arithmetic to
    // compare.
    const Eigen::Map<const vimora::impl_host::RowMajorMatrixXf> weights(node.matrix->data, dim, dim);
    Eigen::MatrixXf product(dim, 100);
    double node_seconds = 0, product_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The node receives 100 separate vectors while the product reads one contiguous matrix, so
        // the ratio includes the cost of handling frames one by one.
        node.feed(frames.cbegin(), frames.cend());
        const auto t1 = Clock::now();
        // noalias writes straight into the ready matrix; without it Eigen would evaluate into a
        // temporary first and burden the reference side.
        product.noalias() = weights * columns;
        benchmark::DoNotOptimize(product.data());
        const auto t2 = Clock::now();
        node_seconds += std::chrono::duration<double>(t1 - t0).count();
        product_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(emitted);
    set_ratio(state, node_seconds, product_seconds);
}
BENCHMARK(affine_range);

void time_guard(benchmark::State& state) {
    // Asks the registry for the name before the loop, so that whatever a first lookup costs stays
    // out of the timed rounds.
    VornTimeRegistry::instance().get_real_time("vimora::FullyConnectedLayer::forward");
    constexpr int rounds = 1000;
    double guard_seconds = 0, clock_seconds = 0;
    std::int64_t sink = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            // The guard's scope is the loop body, so each round includes its construction and its
            // destruction.
            VornTimeGuard guard("vimora::FullyConnectedLayer::forward");
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            // Using both readings keeps them from being optimized away. Adding one and subtracting
            // the next keeps sink small: with nanosecond ticks since 1970, near 1.7e18, a handful
            // of plain additions would overflow 64 bits.
            sink += std::chrono::system_clock::now().time_since_epoch().count();
            sink -= std::chrono::system_clock::now().time_since_epoch().count();
        }
        const auto t2 = Clock::now();
        guard_seconds += std::chrono::duration<double>(t1 - t0).count() / rounds;
        clock_seconds += std::chrono::duration<double>(t2 - t1).count() / rounds;
    }
    benchmark::DoNotOptimize(sink);
    set_ratio(state, guard_seconds, clock_seconds);
}
BENCHMARK(time_guard);

}  // namespace
