/*
 * Loads small networks from XML text, binary streams and files, and compares what comes back with
 * what was written. Round trips take one path: fill an NNParameter, dump it, load the dump into
 * another one, then compare layer names, links, bytes and the scores of a freshly made scorer.
 * Many error checks compare the whole message, so a reworded message fails them. Damaged or
 * unusual binary input is built by hand with BinaryWriter, whose calls must follow the order in
 * which the loader reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <fstream>
#include <random>

#include "nn_fixture.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnscorer.h"

using namespace vimora;
using namespace vimora_test;

namespace {

// Joins name and type as "a:TestScale" in the order of layers(), so comparing two results checks
// the layer order as well.
std::vector<std::string> layer_names(const NNParameter& p) {
    std::vector<std::string> names;
    for (const auto& layer : p.layers()) names.push_back(layer->get_name() + ":" + layer->get_type());
    return names;
}

// Makes a new scorer for each call, so no stream state passes from one call to the next.
Eigen::MatrixXf scores_of(const NNParameter& p, const Eigen::MatrixXf& frames) {
    const auto scorer = p.create_scorer();
    scorer->set_data(frames_of(frames));
    return scorer->get_scores();
}

std::string xml_error(const std::string& text) {
    NNParameter p(0);
    return error_of([&] { load_xml_text(p, text); });
}

// A binary record layout: the magic, the counts, then raw records.
struct BinaryWriter {
    // Starts with the eight magic bytes, so the first u64() lands at offset 8.
    std::string bytes = "VimNNpar";
    // Appends the value in the byte order of the machine running the test. Returning *this lets a
    // record be written as one chain in reading order.
    BinaryWriter& u64(std::uint64_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    // A string is its length as eight bytes, then its characters without a terminator: "a" takes 9
    // bytes.
    BinaryWriter& text(const std::string& t) {
        u64(t.size());
        bytes += t;
        return *this;
    }
    // Adds no length, for data stored without one, such as the factor of a TestScale layer.
    BinaryWriter& raw(const std::string& r) {
        bytes += r;
        return *this;
    }
};

std::string float_bytes(float f) { return std::string(reinterpret_cast<const char*>(&f), 4); }

}  // namespace

using NNParameterTest = NNTest;

// The readers are made with build modes 1 and 2 while the source has 0, so neither form may depend
// on the mode.
TEST_F(NNParameterTest, BranchNetRoundTrips) {
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    EXPECT_EQ(p.ninput(), 2u);
    EXPECT_EQ(p.get_type(), "NN");
    EXPECT_EQ(layer_names(p), (std::vector<std::string>{"a:TestScale", "b:TestScale", "c:TestScale"}));
    EXPECT_EQ(p.forward_path().size(), 4u);
    Eigen::MatrixXf frames(2, 3);
    frames << 1, 2, 3, 4, 5, 6;
    // Rows are input dimensions and columns are frames: three frames, the first being (1, 4). The
    // products are small whole numbers that float holds exactly, so they can be compared for
    // equality.
    const Eigen::MatrixXf expected = 5 * frames;
    EXPECT_EQ(scores_of(p, frames), expected);

    NNParameter from_binary(1);
    std::istringstream binary(binary_of(p));
    from_binary.load_binary_stream(binary);
    EXPECT_EQ(layer_names(from_binary), layer_names(p));
    EXPECT_EQ(from_binary.links(), p.links());
    EXPECT_EQ(from_binary.noutput(), 2u);
    EXPECT_EQ(scores_of(from_binary, frames), expected);
    // Equal bytes cover whatever the binary form stores: a field that the loader dropped or
    // reordered would show here.
    EXPECT_EQ(binary_of(from_binary), binary_of(p));

    std::ostringstream xml;
    p.dump_xml_stream(xml, "NN");
    // Without ref and format attributes the layer data stands inside the document, so the text
    // loads with no other file present.
    EXPECT_EQ(xml.str().find("ref="), std::string::npos);
    EXPECT_EQ(xml.str().find("format="), std::string::npos);
    NNParameter from_xml(2);
    load_xml_text(from_xml, xml.str());
    EXPECT_EQ(layer_names(from_xml), layer_names(p));
    EXPECT_EQ(from_xml.links(), p.links());
    EXPECT_EQ(scores_of(from_xml, frames), expected);

    EXPECT_EQ(p.get_layer("b")->get_name(), "b");
    // "_input" can be named in links but is no layer. An unknown name gives a null pointer rather
    // than an exception, and case counts.
    EXPECT_EQ(p.get_layer("_input"), nullptr);
    EXPECT_EQ(p.get_layer("B"), nullptr);
}

TEST_F(NNParameterTest, XmlErrors) {
    struct Case {
        std::string xml;
        std::string error;
    };
    const auto net = [](const std::string& attributes, const std::string& body) {
        return "<NN " + attributes + ">" + body + "</NN>";
    };
    const std::string dims = R"(magic="VimNNpar" ninput="2" noutput="2")";
    const std::string one_layer = R"(<layers><layer type="TestScale" id="a" factor="1"/></layers>)";
    // Sets the last node only. Rows using it lack a link from "_input", which goes unreported
    // because loading stops at an earlier fault.
    const std::string out_link = R"(<links><link from_id="a" to_id="_output"/></links>)";
    const std::string link_a = R"(<link from_id="_input" to_id="a"/>)";
    // Where a document has several faults, its row also fixes which check comes first: a wrong
    // magic is reported although there are no layers, and missing layers are reported before the
    // incomplete links. A second layers element without a layer is refused even when the first one
    // is good.
    const Case cases[] = {
        {"", "couldn't find \"NN\" tag"},
        {net(R"(magic="VimNNpaR" ninput="2" noutput="2")", ""), "illegal magic number \"VimNNpaR\""},
        {net(R"(ninput="2" noutput="2")", ""), "\"magic\" i mandatory in NN"},
        {net(R"(magic="VimNNpar" noutput="2")", ""), "\"ninput\" i mandatory in NN"},
        {net(dims, out_link), "couldn't find \"layers\" tag"},
        {net(dims, "<layers/>" + out_link), "couldn't find \"layer\" tag"},
        {net(dims, one_layer + "<layers><other/></layers>" + out_link), "couldn't find \"layer\" tag"},
        {net(dims, one_layer), "couldn't find \"links\" tag"},
        {net(dims, one_layer + "<links/>"), "couldn't find \"link\" tag"},
        {net(dims, one_layer + R"(<links><link from_id="" to_id="a"/></links>)"), "attribute \"from_id\" is empty"},
        {net(dims, one_layer + R"(<links><link from_id="_output" to_id="a"/></links>)"),
         "couldn't set \"_output\" to attribute \"from_id\""},
        {net(dims, one_layer + R"(<links><link from_id="a" to_id=""/></links>)"), "attribute \"to_id\" is empty"},
        {net(dims, one_layer + R"(<links><link from_id="a" to_id="_input"/></links>)"),
         "couldn't set \"_input\" to attribute \"to_id\""},
        {net(dims, one_layer + "<links>" + link_a + R"(<link from_id="a" to_id="_output"/><link from_id="_input" to_id="_output"/></links>)"),
         "duplicate attribute \"_output\""},
        {net(dims, one_layer + "<links>" + link_a + "</links>"), "Starting or terminal node has not been set"},
        {net(dims, R"(<layers><layer type="Nope" id="a"/></layers>)" + out_link), "Nope is not registered in the builder"},
        {net(dims, R"(<layers><layer type="TestScale" id="a" factor="1"/><layer type="TestScale" id="a" factor="1"/></layers>)" + out_link),
         "Id [a] is duplicated"},
        {net(dims, R"(<layers><layer type="TestScale" id="a" ref="x.xml" format="text/XML"/></layers>)" + out_link),
         "\"text/XML\" format does not support"},
        {net(dims, R"(<layers><layer type="TestScale" id="a" ref="-"/></layers>)" + out_link), "couldn't open \"-\""},
        {net(dims, one_layer + R"(<links><link from_id="x" to_id="a"/></links>)"), "Invalid node id [x]"},
        {"<NN", "Failed to parse xml"},
    };
    // All rows share this statement, so the printed document is what identifies a failing row.
    for (const Case& c : cases) EXPECT_EQ(xml_error(c.xml), c.error) << c.xml;

    // Non-numeric and negative dimensions fail with the conversion error.
    for (const char* bad : {"x", "-1", "2.5", ""}) {
        NNParameter p(0);
        const std::string text = net(std::string(R"(magic="VimNNpar" noutput="2" ninput=")") + bad + "\"",
                                     one_layer + out_link);
        // A bare lexical_cast to an unsigned type would turn "-1" into a huge number, so refusing
        // it takes more than that cast.
        EXPECT_THROW(load_xml_text(p, text), boost::bad_lexical_cast) << bad;
    }
    NNParameter plus(0);
    load_xml_text(plus, net(R"(magic="VimNNpar" ninput="+2" noutput="2")",
                            one_layer + "<links>" + link_a + R"(<link from_id="a" to_id="_output"/></links>)"));
    EXPECT_EQ(plus.ninput(), 2u);
}

TEST_F(NNParameterTest, XmlShapes) {
    // Another root name, two layers and two links elements, foreign children skipped.
    const std::string text = R"(<Model magic="VimNNpar" ninput="1" noutput="1"><comment/>
        <layers><skip/><layer type="TestScale" id="a" factor="2"/></layers>
        <layers><layer type="TestScale" id="b" factor="3"/><note/></layers>
        <links><link from_id="_input" to_id="a"/><x/></links>
        <links><link from_id="a" to_id="b"/><link from_id="b" to_id="_output"/></links></Model>)";
    NNParameter p(0);
    load_xml_text(p, text);
    EXPECT_EQ(layer_names(p), (std::vector<std::string>{"a:TestScale", "b:TestScale"}));
    // Both layers run, 1 * 2 * 3 = 6, so the second layers and links elements add to the first
    // ones and do not replace them.
    EXPECT_EQ(scores_of(p, Eigen::MatrixXf::Ones(1, 2)), Eigen::MatrixXf::Constant(1, 2, 6));
}

TEST_F(NNParameterTest, ReferencedLayers) {
    // The directory must outlive the loads below. Each ofstream is a temporary destroyed at the
    // end of its statement, so its file is flushed and closed before a load opens it.
    const TempDir dir;
    { std::ofstream(dir.file("a.xml")) << R"(<layer type="TestScale" id="ignored" factor="4"/>)"; }
    { std::ofstream(dir.file("b.bin"), std::ios::binary) << float_bytes(0.5f); }
    { std::ofstream(dir.file("bad.xml")) << "<layer"; }
    // Only the file of layer a varies. It is read as XML without a format attribute, while b
    // states the binary type.
    const auto text = [&](const std::string& a_ref) {
        return "<NN magic=\"VimNNpar\" ninput=\"1\" noutput=\"1\"><layers>"
               "<layer type=\"TestScale\" id=\"a\" ref=\"" + a_ref + "\"/>"
               "<layer type=\"TestScale\" id=\"b\" ref=\"" + dir.file("b.bin") +
               "\" format=\"application/vimora-bin\"/></layers><links>"
               "<link from_id=\"_input\" to_id=\"a\"/><link from_id=\"a\" to_id=\"b\"/>"
               "<link from_id=\"b\" to_id=\"_output\"/></links></NN>";
    };
    NNParameter p(0);
    load_xml_text(p, text(dir.file("a.xml")));
    // Input 1 times 4 from a.xml times 0.5 from b.bin gives 2.
    EXPECT_EQ(scores_of(p, Eigen::MatrixXf::Ones(1, 1))(0, 0), 2.0f);
    // The id in the network counts; the one in the referenced file has no effect.
    EXPECT_EQ(p.get_layer("a")->get_name(), "a");
    EXPECT_EQ(xml_error(text(dir.file("missing.xml"))), "couldn't open \"" + dir.file("missing.xml") + "\"");
    EXPECT_EQ(xml_error(text(dir.file("bad.xml"))), "Failed to parse xml");
    // A FIFO is refused before it is opened: the load would otherwise wait for a writer.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(xml_error(text(dir.file("fifo"))), "couldn't open \"" + dir.file("fifo") + "\": not a regular file");
}

TEST_F(NNParameterTest, ContentTypesAndStorage) {
    const TempDir dir;
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    // The type text chooses the form: a parameter after text/xml is accepted, and an empty type
    // writes the binary form.
    p.dump_storage(dir.file("net.xml"), "text/xml; charset=utf-8");
    p.dump_storage(dir.file("net.bin"), "");
    std::ifstream written(dir.file("net.xml"));
    std::string first, second;
    std::getline(written, first);
    std::getline(written, second);
    EXPECT_EQ(first, "<?xml version=\"1.0\"?>");
    // rfind() with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(second.rfind("<NN magic=\"VimNNpar\" ninput=\"2\" noutput=\"2\">", 0), 0u);

    // Case counts: "TEXT/XML" is not taken as XML, and net.bin loads with it as binary. The format
    // attribute of a layer is stricter, since "text/XML" is an error there.
    for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
             {"net.xml", "text/xml;charset=utf-8"}, {"net.bin", "application/vimora-bin"},
             {"net.bin", "TEXT/XML"}, {"net.bin", ""}}) {
        NNParameter q(0);
        q.load_storage(dir.file(file), type);
        EXPECT_EQ(layer_names(q), layer_names(p)) << file << " " << type;
    }
    EXPECT_EQ(error_of([&] { NNParameter(0).load_storage(dir.file("none"), ""); }),
              "resource not found: " + dir.file("none"));

    NNParameter::regist_builder();
    // This is the second call, and its result must still equal the size of the registry.
    EXPECT_EQ(NNParameter::regist_builder(), static_cast<std::int32_t>(Builder<FrameScoreParameterBuilder>::size()));
    EXPECT_TRUE(Builder<FrameScoreParameterBuilder>::has_factory("VimNNpar"));
    const auto loaded = Builder<FrameScoreParameterBuilder>::get_factory("VimNNpar")(dir.file("net.bin"), "");
    EXPECT_EQ(loaded->get_type(), "NN");
    // The cast to a reference throws std::bad_cast if the factory made another class, so that
    // would fail the test too.
    EXPECT_EQ(dynamic_cast<NNParameter&>(*loaded).build_mode(), 0u);
    // An empty type means binary, so the XML file is refused; its content is not used to pick the
    // form.
    EXPECT_THROW(NNParameter::from_storage(dir.file("net.xml"), ""), InvalidFormat);
}

TEST_F(NNParameterTest, FailedLoadsLeaveTheParameterAsItWas) {
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    const std::string before = binary_of(p);
    // Changes one letter so that the link to "_output" starts at the unknown node "x". The layers
    // stay valid, so only the links can make the load fail.
    const std::string broken = std::string(branch_net_xml).replace(
        std::string(branch_net_xml).find("c\" to_id=\"_output"), 1, "x");
    EXPECT_THROW(load_xml_text(p, broken), BaseRuntimeError);
    EXPECT_EQ(binary_of(p), before);

    XmlDocument document;
    // rapidxml parses in place and its nodes point into the buffer, so it needs a writable copy
    // that stays alive while the document is used.
    std::string text = broken;
    document.parse<0>(text.data());
    EXPECT_THROW(XmlStoreTraits<NNParameter>::load(p, document.first_node()), BaseRuntimeError);
    EXPECT_EQ(binary_of(p), before);

    // Three bytes short, so nearly the whole network can be read before the data runs out.
    std::istringstream cut(before.substr(0, before.size() - 3));
    EXPECT_THROW(p.load_binary_stream(cut), BaseRuntimeError);
    EXPECT_EQ(binary_of(p), before);
    EXPECT_EQ(scores_of(p, Eigen::MatrixXf::Ones(2, 1)), Eigen::MatrixXf::Constant(2, 1, 5));

    // A second successful load replaces the network instead of appending to it.
    load_xml_text(p, chain_xml({R"(type="TestScale" factor="7")"}));
    // Appending would give 3 + 1 = 4 layers.
    EXPECT_EQ(p.layers().size(), 1u);
}

TEST_F(NNParameterTest, BinaryInsideAContainerStopsAfterItsBytes) {
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    std::istringstream container("HEAD" + binary_of(p) + "TAIL");
    container.ignore(4);
    NNParameter q(0);
    q.load_binary_stream(container);
    std::string rest;
    // Yields exactly "TAIL" if the loader took neither a byte too many nor too few and left the
    // stream usable.
    container >> rest;
    EXPECT_EQ(rest, "TAIL");
    EXPECT_EQ(layer_names(q), layer_names(p));
}

TEST_F(NNParameterTest, BinaryErrors) {
    const auto error = [](const std::string& bytes) {
        NNParameter p(0);
        std::istringstream in(bytes);
        return error_of([&] { p.load_binary_stream(in); });
    };
    const std::string invalid = "invalid format (expected \"NN parameter\")";
    EXPECT_EQ(error("VimNNpaX"), invalid);
    EXPECT_EQ(error("VimNN"), invalid);
    // After the magic come the two dimensions, the layer count and the link count, then the layers
    // (name, type, own data) and the links (from, to). Here the data ends before the counts.
    EXPECT_EQ(error(BinaryWriter().u64(1).u64(1).bytes), invalid);
    // Counts and lengths beyond the data are refused before anything of that size exists.
    EXPECT_EQ(error(BinaryWriter().u64(1).u64(1).u64(std::uint64_t{1} << 60).u64(0).bytes), invalid);
    // One layer whose name claims 2^62 bytes while 40 follow.
    EXPECT_EQ(error(BinaryWriter().u64(1).u64(1).u64(1).u64(0).u64(std::uint64_t{1} << 62).raw(std::string(40, 'a')).bytes), invalid);
    // Name and type are complete but the factor is missing, so the message names the layer type
    // and not the network.
    EXPECT_EQ(error(BinaryWriter().u64(1).u64(1).u64(1).u64(0).text("a").text("TestScale").bytes), "invalid format (expected \"TestScale\")");
    // Three links: _input to a, a to _output, and _input to _output. The last one gives "_output"
    // a second source.
    const std::string two_outputs = BinaryWriter().u64(1).u64(1).u64(1).u64(3).text("a").text("TestScale")
                                        .raw(float_bytes(1)).text("_input").text("a").text("a").text("_output")
                                        .text("_input").text("_output").bytes;
    EXPECT_EQ(error(two_outputs), "duplicate attribute \"_output\"");

    // The binary form leaves "_input" targets and "_output" sources to the graph.
    const std::string to_input = BinaryWriter().u64(1).u64(1).u64(1).u64(3).text("a").text("TestScale")
                                     .raw(float_bytes(1)).text("_input").text("a").text("a").text("_input")
                                     .text("a").text("_output").bytes;
    EXPECT_EQ(error(to_input), "no error");

    // A layer whose input comes from a layer that never runs is refused at load.
    const std::string dangling = BinaryWriter().u64(1).u64(1).u64(2).u64(3).text("a").text("TestScale")
                                     .raw(float_bytes(1)).text("d").text("TestScale").raw(float_bytes(1))
                                     .text("_input").text("a").text("d").text("a").text("a").text("_output").bytes;
    EXPECT_EQ(error(dangling), "Layer a takes input from d, which does not run before it");

    // No layers: the network is the input itself.
    NNParameter empty(0);
    std::istringstream in(BinaryWriter().u64(1).u64(1).u64(0).u64(1).text("_input").text("_output").bytes);
    empty.load_binary_stream(in);
    EXPECT_EQ(scores_of(empty, Eigen::MatrixXf::Constant(1, 2, 3)), Eigen::MatrixXf::Constant(1, 2, 3));
}

TEST_F(NNParameterTest, MutatedBinariesEndInErrorsOnly) {
    NNParameter p(0);
    load_xml_text(p, branch_net_xml);
    const std::string good = binary_of(p);
    // A fixed seed gives the same 2000 inputs on each run, so a failing round can be repeated.
    std::mt19937 random(99);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = good;
        // Even rounds cut the data to a length from 0 to size - 1; odd rounds keep the length and
        // overwrite bytes.
        if (round % 2 == 0) {
            bytes.resize(random() % bytes.size());
        } else {
            // The limit is drawn anew before each pass: the first pass runs in any case, and three
            // passes are the most.
            for (int k = 0; k < 1 + static_cast<int>(random() % 3); ++k)
                bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        NNParameter q(0);
        std::istringstream in(bytes);
        // A load may also succeed, for example when only a factor changed. Only BaseRuntimeError
        // is caught, so std::bad_alloc or another exception fails the test.
        try {
            q.load_binary_stream(in);
        } catch (const BaseRuntimeError&) {
        }
    }
}

TEST_F(NNParameterTest, BuildModesLoadTheSameLayers) {
    NNParameter p0(0), p1(1), p2(2);
    for (NNParameter* p : {&p0, &p1, &p2}) load_xml_text(*p, branch_net_xml);
    EXPECT_FALSE(p0.has_build_mode());
    EXPECT_TRUE(p2.has_build_mode());
    // The build mode leaves no trace in the stored bytes.
    EXPECT_EQ(binary_of(p1), binary_of(p0));
    EXPECT_EQ(binary_of(p2), binary_of(p0));

    const NNParameter copy(p1);
    EXPECT_EQ(copy.build_mode(), 1u);
    // The copy holds the same layer objects and not clones, so both parameters share them.
    EXPECT_EQ(copy.layers().front(), p1.layers().front());
    EXPECT_EQ(scores_of(copy, Eigen::MatrixXf::Ones(2, 1)), Eigen::MatrixXf::Constant(2, 1, 5));
}
