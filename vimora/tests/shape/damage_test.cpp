// Damaged binary records: every prefix, every byte changed, lengths made huge or negative. Each
// ends in a library error or a layer that runs (or refuses to run) with library errors, under
// the test binary's allocation cap.
#include <limits>

#include "shape_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;
using vimora::NNLayerBuilder;

namespace {

struct Record {
    const char* key;
    std::string bytes;
    std::size_t inputs;  // how many inputs a forward call gets
};

std::vector<Record> records() {
    const auto f = [](float v) { return raw_bytes(v); };
    const auto u = [](std::uint64_t v) { return raw_bytes(v); };
    const auto i = [](std::int32_t v) { return raw_bytes(v); };
    return {
        {"Sigmoid", "Sigmoid" + f(1.5f) + f(-0.5f), 1},
        {"Tanh", "Tanh" + f(2.0f) + f(1.0f), 1},
        {"ReLU", "ReLU", 1},
        {"PReLU", "PReLU" + f(0.1f), 1},
        {"Softmax", "Softmax" + f(0.5f), 1},
        {"Print", "Print" + u(4) + "name", 1},
        {"Slice", "Slice" + u(0) + u(1) + u(2) + u(1), 1},
        {"SliceAlongTime", "SliceAlongTime" + i(-2) + i(0), 1},
        {"Concat", "Concat" + u(0), 2},
        {"Merge", "Merge" + u(7) + "product", 2},
        {"KeepPaceConcat", "KeepPaceConcat" + u(0), 2},
        {"KeepPaceMerge", "KeepPaceMerge" + u(3) + "add", 2},
    };
}

// Loads the bytes; a layer that loads is run once (its printing swallowed). Returns "" or the
// library error's text; any other exception fails the test.
std::string load_and_run(const Record& r, const std::string& bytes) {
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        std::istringstream in(bytes);
        const auto layer = Builder<NNLayerBuilder>::get_factory(r.key)("n", nullptr, in);
        const MinibatchList inputs(r.inputs, batch(Eigen::MatrixXf::Constant(4, 3, 0.5f)));
        layer->forward(inputs, layer->create_state());
    } catch (const vimora::BaseRuntimeError& e) {
        error = e.what();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    ::testing::internal::GetCapturedStdout();
    return error;
}

class Damage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }
};

TEST_F(Damage, IntactRecordsLoadAndRun) {
    for (const Record& r : records()) EXPECT_EQ(load_and_run(r, r.bytes), "") << r.key;
}

TEST_F(Damage, EveryPrefixAndEveryChangedByteEndsInALibraryError) {
    for (const Record& r : records()) {
        SCOPED_TRACE(r.key);
        for (std::size_t n = 0; n < r.bytes.size(); ++n)
            EXPECT_NE(load_and_run(r, r.bytes.substr(0, n)), "") << n << " bytes";
        for (std::size_t at = 0; at < r.bytes.size(); ++at) {
            for (const unsigned char value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
                std::string changed = r.bytes;
                changed[at] = static_cast<char>(value);
                EXPECT_NO_THROW(load_and_run(r, changed)) << at << " = " << int(value);
            }
        }
    }
}

TEST_F(Damage, HugeAndNegativeLengthsAreRefusedBeforeAllocating) {
    const std::uint64_t lengths[] = {(std::uint64_t{64} << 10) + 1, std::uint64_t{1} << 31,
                                     (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63,
                                     std::numeric_limits<std::uint64_t>::max(),
                                     static_cast<std::uint64_t>(-5)};
    for (const char* key : {"Print", "Merge", "KeepPaceMerge"}) {
        for (const std::uint64_t length : lengths) {
            // The stream holds more than the cap allows, though far less than the length.
            const std::string bytes = key + raw_bytes(length) + std::string((64 << 10) + 8, 'x');
            EXPECT_EQ(load_and_run({key, "", 1}, bytes),
                      std::string("invalid format (expected \"") + key + " Layer\")")
                << key << " " << length;
        }
        // A length the stream does not hold, though below the cap.
        EXPECT_EQ(load_and_run({key, "", 1}, key + raw_bytes(std::uint64_t{100}) + "abc"),
                  std::string("invalid format (expected \"") + key + " Layer\")");
    }
}

}  // namespace
