// nn_score as a process on models of the dense and convolution layers written by the test.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "layers_fixture.h"

namespace nn_score_test {

using namespace vimora_test;

namespace {

// Each test writes a model and its frames into the temporary directory, runs the program through
// the shell and compares the exit code and both output streams.
class DenseTools : public ::testing::Test {
protected:
    struct Outcome {
        int code;
        std::string out, err;
    };
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program is started on it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Outcome score(const std::string& model, const std::string& frames) {
        const std::string out = dir.file("out"), err = dir.file("err");
        // The two write() calls run while the command is put together, so both input files exist
        // when it starts. The streams go to separate files so that a test can ask for an empty
        // standard output next to an error message.
        const std::string command = std::string(VIMORA_NN_SCORE) + " " + write("model.xml", model) + " " +
                                    write("frames.txt", frames) + " > " + out + " 2> " + err;
        const int status = std::system(command.c_str());
        // The status of system() is not the exit code itself and has to be unpacked. If the shell
        // did not exit normally the code is -1, which matches neither the 0 nor the 1 that the
        // tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
    }
    // The links connect layers by id; the ends of the chain are named _input and _output. The two
    // counts must fit the first and last layer: 2 and 3 for a 3 x 2 weight.
    static std::string model(int inputs, int outputs, const std::string& layers, const std::string& links) {
        return "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(inputs) + "\" noutput=\"" +
               std::to_string(outputs) + "\"><layers>" + layers + "</layers><links>" + links +
               "</links></NN>";
    }
    TempDir dir;
};

TEST_F(DenseTools, AFullyConnectedProductBiasChainPrintsTheHandComputedFrames) {
    const std::string layers =
        R"(<layer type="FullyConnected" id="fc"><weight>1 2; 3 4; 5 6</weight><bias>0.5 0 -1</bias></layer>)"
        R"(<layer type="Prod" id="prod1"><bias>2 0.5 -1</bias></layer>)"
        R"(<layer type="Bias" id="b"><bias>1 1 1</bias></layer>)";
    const std::string links = R"(<link from_id="_input" to_id="fc"/><link from_id="fc" to_id="prod1"/>)"
                              R"(<link from_id="prod1" to_id="b"/><link from_id="b" to_id="_output"/>)";
    // Frame (1, 1) becomes (3.5, 7, 10) after the weight and bias, (7, 3.5, -10) after the product
    // and (8, 4.5, -9) after adding 1. Each input line is one frame and gives one output line.
    const Outcome r = score(model(2, 3, layers, links), "1 1\n0 2\n-1 0.5\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "8 4.5 -9\n10 5 -10\n2 0.5 4\n");
}

TEST_F(DenseTools, AnEmbeddingModelPrintsTheTableColumns) {
    const std::string layers =
        R"(<layer type="Embedding" id="e"><weight>1 2 3; 10 20 30</weight></layer>)";
    const std::string links = R"(<link from_id="_input" to_id="e"/><link from_id="e" to_id="_output"/>)";
    // The entry 1.5 is cut to 1 and prints the middle column, 2 and 20.
    const Outcome r = score(model(1, 2, layers, links), "2\n0\n1.5\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "3 30\n1 10\n2 20\n");
}

TEST_F(DenseTools, ABiasOfAnotherLengthThanTheWeightRowsEndsTheRun) {
    const std::string layers =
        R"(<layer type="FullyConnected" id="fc"><weight>1 2; 3 4; 5 6</weight><bias>0.5 0</bias></layer>)";
    const std::string links = R"(<link from_id="_input" to_id="fc"/><link from_id="fc" to_id="_output"/>)";
    // The weight has 3 rows and the bias 2 values, the two numbers in the message. The run must
    // end before a frame is printed. The message is searched for, not compared whole, so other
    // text may surround it.
    const Outcome r = score(model(2, 3, layers, links), "1 1\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Bias size does not match. (3 , 2)"), std::string::npos) << r.err;
}

// y = 2 x + 1 for each of the two rows, then y0 + y1 + 0.5 over the two positions.
std::string convolution_layers(const char* stride) {
    // Only the kernel stride varies, so that the valid and the refused model differ in nothing
    // else.
    return std::string(R"(<layer type="Convolution2D" id="c2" input_size="1,2" output_channel="1" pad="0,0">)"
                       R"(<kernel size="1,1" stride=")") +
           stride +
           R"("/><weight>2</weight><bias>1</bias></layer>)"
           R"(<layer type="Convolution1D" id="c1" filter_size="2" input_size="1,2">)"
           R"(<weight>1 1</weight><bias>0.5</bias></layer>)";
}
const std::string convolution_links = R"(<link from_id="_input" to_id="c2"/><link from_id="c2" to_id="c1"/>)"
                                      R"(<link from_id="c1" to_id="_output"/>)";

TEST_F(DenseTools, AConvolution2DThen1DModelPrintsTheHandComputedFrames) {
    // For (1, 2) the first layer gives 3 and 5, the second 3 + 5 + 0.5 = 8.5. For (-1, 0.5) they
    // give -1 and 2, then 1.5.
    const Outcome r = score(model(2, 1, convolution_layers("1,1"), convolution_links), "1 2\n0 0\n-1 0.5\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "8.5\n2.5\n1.5\n");
}

TEST_F(DenseTools, AConvolutionStrideOfZeroEndsTheRun) {
    // The second number of the stride is the frame stride, the one that the message names.
    const Outcome r = score(model(2, 1, convolution_layers("1,0"), convolution_links), "1 2\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("The frame stride of layer Convolution2D must be at least 1, not 0"), std::string::npos)
        << r.err;
}

}  // namespace

}  // namespace nn_score_test
