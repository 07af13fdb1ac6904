// NN parameter texts and helpers for the parameter, scorer and tool tests, over the test layers.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/testlayers/test_layers.h"

namespace vimora_test {

using vimora::impl_host::NNParameter;

// A three-layer net with a branch: a = 2 x, b = 3 x, c = a + b.
inline const char* branch_net_xml = R"(<NN magic="VimNNpar" ninput="2" noutput="2">
  <layers>
    <layer type="TestScale" id="a" factor="2"/>
    <layer type="TestScale" id="b" factor="3"/>
    <layer type="TestScale" id="c" factor="1"/>
  </layers>
  <links>
    <link from_id="_input" to_id="a"/>
    <link from_id="_input" to_id="b"/>
    <link from_id="a" to_id="c"/>
    <link from_id="b" to_id="c"/>
    <link from_id="c" to_id="_output"/>
  </links>
</NN>)";

// A chain _input -> first -> ... -> last -> _output of the given layer elements (ids l0, l1...).
inline std::string chain_xml(const std::vector<std::string>& layers, int ninput = 2) {
    std::string xml = "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(ninput) +
                      "\" noutput=\"" + std::to_string(ninput) + "\"><layers>";
    for (std::size_t k = 0; k < layers.size(); ++k)
        xml += "<layer id=\"l" + std::to_string(k) + "\" " + layers[k] + "/>";
    xml += "</layers><links>";
    std::string previous = "_input";
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const std::string id = "l" + std::to_string(k);
        xml += "<link from_id=\"" + previous + "\" to_id=\"" + id + "\"/>";
        previous = id;
    }
    xml += "<link from_id=\"" + previous + "\" to_id=\"_output\"/></links></NN>";
    return xml;
}

inline void load_xml_text(NNParameter& parameter, const std::string& text) {
    std::istringstream in(text);
    parameter.load_xml_stream(in);
}

inline std::string binary_of(const NNParameter& parameter) {
    std::ostringstream out;
    parameter.dump_binary_stream(out);
    return out.str();
}

// Frames as a flow list, one column of the matrix a frame.
inline vimora::FrameList frames_of(const Eigen::MatrixXf& columns) {
    auto frames = std::make_shared<vimora::FlowItemVector>();
    for (Eigen::Index t = 0; t < columns.cols(); ++t)
        frames->push_back(Eigen::VectorXf(columns.col(t)));
    return frames;
}

class NNTest : public ::testing::Test {
protected:
    void SetUp() override { vimora::test_layers::regist_builders(); }
};

}  // namespace vimora_test
