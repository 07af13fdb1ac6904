/*
 * Runs nn_score on a small branching net, stored once as XML and once as binary, and expects
 * identical printed scores from both. It also checks the exit status for a missing argument and a
 * missing model.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "nn_fixture.h"
#include "nn_score.h"
#include "test_util.h"

using namespace vimora_test;

TEST_F(NNTest, NnScoreScoresAFixtureModel) {
    const TempDir dir;
    { std::ofstream(dir.file("model.xml")) << branch_net_xml; }
    { std::ofstream(dir.file("frames.txt")) << "# two frames\n1 2\n0.5,-1\n"; }
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    p.dump_storage(dir.file("model.bin"), "");

    for (const char* model : {"model.xml", "model.bin"}) {
        std::ostringstream out, err;
        EXPECT_EQ(vimora::tools::run_nn_score({dir.file(model), dir.file("frames.txt")}, out, err), 0) << err.str();
        // The branches add up to 2x + 3x = 5x, so 1 2 becomes 5 10.
        EXPECT_EQ(out.str(), "5 10\n2.5 -5\n") << model;
    }
    std::ostringstream out, err;
    EXPECT_EQ(vimora::tools::run_nn_score({dir.file("model.xml")}, out, err), 2);
    EXPECT_EQ(vimora::tools::run_nn_score({dir.file("none.xml"), dir.file("frames.txt")}, out, err), 1);
    EXPECT_NE(err.str().find("resource not found"), std::string::npos);
}
