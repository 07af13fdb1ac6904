// A steady-state forward allocates only its result: the result's matrix, the minibatch with its
// axis list, nothing that grows with the frames.
#include "alloc_cap.h"
#include "layers_fixture.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/prod.h"

namespace alloc_test {

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

TEST(DenseAllocations, AForwardAllocatesItsResultOnly) {
    std::mt19937 rng(4230);
    const RowMajorMatrixXf W = random_matrix(rng, 48, 40), b = random_matrix(rng, 48, 1);
    const RowMajorMatrixXf table = random_matrix(rng, 8, 20);
    const auto fc = from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) + float_record(b));
    const CompressedFullyConnectedLayer compressed(fc);
    const auto bias = from_binary<BiasLayer>("Bias" + float_record(b));
    const auto prod = from_binary<ProdLayer>("Prod" + float_record(b));
    const auto embedding = from_binary<EmbeddingLayer>("Embedding" + float_record(table));
    // The registry's classes, whose type texts are too long to be kept inside a string object.
    const CompressedProdLayer compressed_prod(prod);
    const CompressedEmbeddingLayer compressed_embedding(embedding);

    // The result of a forward: its matrix, the shared minibatch and its axis list.
    const auto result = [] { return std::make_shared<Minibatch>(Eigen::MatrixXf(3, 3)); };
    const std::uint64_t result_blocks = allocations_during([&] { result(); });

    struct Case {
        const char* name;
        const NNLayer* layer;
        Eigen::MatrixXf input;
    };
    const Case cases[] = {
        {"FullyConnected", &fc, random_matrix(rng, 40, 16)},
        {"CompressedFullyConnected", &compressed, random_matrix(rng, 40, 1)},
        {"Bias", &bias, random_matrix(rng, 48, 16)},
        {"Prod", &prod, random_matrix(rng, 96, 16)},
        {"Embedding", &embedding, Eigen::MatrixXf::Constant(1, 64, 3.0f)},
        {"CompressedProd", &compressed_prod, random_matrix(rng, 48, 1)},
        {"CompressedEmbedding", &compressed_embedding, Eigen::MatrixXf::Constant(1, 1, 3.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MinibatchList inputs{batch(c.input)};
        c.layer->forward(inputs);  // the stop-watch and the product's buffers exist from here on
        EXPECT_EQ(allocations_during([&] { c.layer->forward(inputs); }), result_blocks);
    }
}

}  // namespace

}  // namespace alloc_test
