// The bounded document readers: XML limits, descriptions, SCPDs, SOAP bodies, value texts and
// SSDP messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model.h"
#include "soap.h"
#include "ssdp.h"
#include "xml.h"

namespace up = soundry::upnp;

namespace {

// Builds `depth` elements, each inside the one before: 2 gives <a><a></a></a>, and 0 gives an
// empty string.
std::string nested(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<a>";
    for (std::size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// Runs each text through a fresh Document and compares only the verdict; the error text is there
// for the failure message. The NUL case passes its length, 3 + 1 + 4 = 8, because a plain literal
// would end at the NUL.
TEST(Xml, RefusesWhatCouldHurtTheParser) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(up::xml::kMaxDepth), true},
        {nested(up::xml::kMaxDepth + 1), false},
        {nested(100000), false},                                                  // no deep recursion
        {"<a><!-- <b><b><b> --><c x='/>'/></a>", true},                          // comment and quoted '/>'
        {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", false},                    // no document types
        {"<a><b></a>", false},
        {"<a></b>", false},                                                       // closing names are checked
        {std::string("<a>\0</a>", 8), false},
        {"", false},
        {"just text", false},
    };
    for (const Case& c : cases) {
        up::xml::Document doc;
        std::string error;
        // The limit is 1,048,576 bytes. The text with 100000 levels takes 700,000, so it gets past
        // the size check and is refused for its depth.
        EXPECT_EQ(doc.parse(c.text, 1 << 20, &error), c.ok) << c.text.substr(0, 60) << ": " << error;
    }
    up::xml::Document doc;
    // Leading spaces are harmless to the parser, so the size, 1025 + 4 = 1029 bytes against 1024,
    // is what refuses this text.
    EXPECT_FALSE(doc.parse(std::string(1025, ' ') + "<a/>", 1024));
}

// Covers the full round trip: single-quoted attributes come back in double quotes, the decoded &
// in the attribute is escaped again, and the empty element stays self-closed.
TEST(Xml, PrintsWhatItReadWithChangedTextsEscaped) {
    up::xml::Document doc;
    ASSERT_TRUE(doc.parse("<r xmlns='u'><x a='1&amp;2'>old</x><y/></r>", 1024));
    // The new text is given raw, and escaping happens in print().
    up::xml::set_text(doc, up::xml::child(doc.root(), "x"), "a<b&\"c\"");
    EXPECT_EQ(up::xml::print(doc.root()), "<r xmlns=\"u\"><x a=\"1&amp;2\">a&lt;b&amp;&quot;c&quot;</x><y/></r>");
}

// A small SCPD shared by the checks below. One action has an argument in each direction, each tied
// to its own variable; V switches eventing off while W omits the attribute, which exercises the
// default.
const char* kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><actionList>
<action><name>Set</name><argumentList>
<argument><name>A</name><direction>in</direction><relatedStateVariable>V</relatedStateVariable></argument>
<argument><name>B</name><direction>out</direction><relatedStateVariable>W</relatedStateVariable></argument>
</argumentList></action></actionList>
<serviceStateTable><stateVariable sendEvents="no"><name>V</name><dataType>ui4</dataType></stateVariable>
<stateVariable><name>W</name><dataType>string</dataType></stateVariable></serviceStateTable></scpd>)";

TEST(Documents, ScpdActionsArgumentsAndVariables) {
    up::Scpd scpd;
    std::string error;
    ASSERT_TRUE(up::parse_scpd(kScpd, scpd, &error)) << error;
    const up::Action* set = scpd.action("Set");
    // An ASSERT rather than an EXPECT, because the lines below dereference the pointer and index
    // the arguments.
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->arguments.size(), 2u);
    EXPECT_TRUE(set->arguments[0].in);
    EXPECT_FALSE(set->arguments[1].in);
    EXPECT_FALSE(scpd.variable("V")->evented);
    EXPECT_TRUE(scpd.variable("W")->evented);  // sendEvents defaults to yes

    std::string bad = kScpd;
    // The 24 characters replaced are the 22 of the opening tag plus "V<". Argument A then refers
    // to a variable Q that the state table does not declare, and the parse must fail.
    bad.replace(bad.find("<relatedStateVariable>V<"), 24, "<relatedStateVariable>Q<");
    EXPECT_FALSE(up::parse_scpd(bad, scpd, &error));
}

TEST(Documents, DescriptionHasOneRootDevice) {
    // A complete device, reused below so that each refusal comes from what surrounds it: two
    // devices, or a wrong root element.
    const std::string device =
        "<device><deviceType>urn:x:device:D:1</deviceType><UDN>uuid:T</UDN><serviceList><service>"
        "<serviceType>urn:x:service:S:1</serviceType><serviceId>urn:x:serviceId:S1</serviceId>"
        "<SCPDURL>/s.xml</SCPDURL></service></serviceList></device>";
    up::Description d;
    std::string error;
    ASSERT_TRUE(up::parse_description("<root>" + device + "</root>", d, &error)) << error;
    ASSERT_EQ(d.devices.size(), 1u);
    EXPECT_EQ(d.devices[0].template_udn, "uuid:T");
    EXPECT_EQ(d.devices[0].services[0].scpd_url, "/s.xml");
    EXPECT_FALSE(up::parse_description("<root>" + device + device + "</root>", d, &error));
    EXPECT_FALSE(up::parse_description("<root></root>", d, &error));
    EXPECT_FALSE(up::parse_description("<scpd>" + device + "</scpd>", d, &error));
    EXPECT_FALSE(up::parse_description(
        "<root><device><deviceType>t</deviceType><serviceList/></device></root>", d, &error));  // no UDN
}

TEST(Soap, RequestsFaultsAndResponsesReadBack) {
    // The '<' in the argument makes the round trip depend on the writer escaping it and the reader
    // decoding it.
    const std::string body = up::soap_request("urn:x:service:S:1", "Set", {{"A", "1<2"}});
    up::SoapRequest r;
    ASSERT_TRUE(up::parse_soap_request(body, r, nullptr));
    EXPECT_EQ(r.service_type, "urn:x:service:S:1");
    EXPECT_EQ(r.action, "Set");
    ASSERT_EQ(r.arguments.size(), 1u);
    EXPECT_EQ(r.arguments[0], (std::pair<std::string, std::string>{"A", "1<2"}));

    // In turn: no XML at all, an Envelope without a Body, a Body without an action, and a root
    // that is not an Envelope although its Body holds an action.
    for (const char* bad : {"not xml", "<Envelope/>", "<s:Envelope xmlns:s='x'><s:Body/></s:Envelope>",
                            "<s:Other xmlns:s='x'><s:Body><u:A xmlns:u='t'/></s:Body></s:Other>"})
        EXPECT_FALSE(up::parse_soap_request(bad, r, nullptr)) << bad;

    const auto fault = up::parse_soap_fault(up::soap_fault(402, "Invalid Args"));
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->first, 402);
    EXPECT_EQ(fault->second, "Invalid Args");
    const auto out = up::parse_soap_response(up::soap_response("urn:x", "Get", {{"R", "7"}}), "Get");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (up::NamedValues{{"R", "7"}}));

    std::string type, action;
    EXPECT_TRUE(up::parse_soap_action("\"urn:x:service:S:1#Set\"", type, action));
    EXPECT_EQ(type, "urn:x:service:S:1");
    EXPECT_EQ(action, "Set");
    // The first refusal lacks the '#' separator; the next has one but no service type before it.
    EXPECT_FALSE(up::parse_soap_action("\"urn:x\"", type, action));
    EXPECT_FALSE(up::parse_soap_action("\"#Set\"", type, action));
}

// Tests both sides of the range limits: 4294967295 is the largest ui4 and one more is refused, as
// are 256 for ui1 and 128 for i1. Narrow types still arrive in the wide variant, so ui2 gives
// VT_UI4. 1e39 is refused for r4 because a float ends near 3.4e38, though a double could hold it.
TEST(Values, TextsByUpnpType) {
    struct Case {
        const char* text;
        const char* type;
        VARTYPE vt;  // VT_EMPTY: refused
    } cases[] = {
        {"1", "ui4", VT_UI4},         {"4294967295", "ui4", VT_UI4}, {"4294967296", "ui4", VT_EMPTY},
        {"-1", "ui4", VT_EMPTY},      {"256", "ui1", VT_EMPTY},      {"65535", "ui2", VT_UI4},
        {"-128", "i1", VT_I4},        {"128", "i1", VT_EMPTY},       {"-2147483648", "i4", VT_I4},
        {"1.5", "ui4", VT_EMPTY},     {"", "i4", VT_EMPTY},          {" 1", "i4", VT_EMPTY},
        {"0.1", "r4", VT_R4},         {"1e39", "r4", VT_EMPTY},      {"nan", "r8", VT_EMPTY},
        {"inf", "r8", VT_EMPTY},      {"-2.5e-3", "number", VT_R8},  {"yes", "boolean", VT_BOOL},
        {"FALSE", "boolean", VT_BOOL}, {"2", "boolean", VT_EMPTY},   {"any text", "string", VT_BSTR},
    };
    for (const Case& c : cases) {
        VARIANT v;
        const bool ok = up::value_from_text(c.text, c.type, &v);
        EXPECT_EQ(ok, c.vt != VT_EMPTY) << c.text << " as " << c.type;
        if (ok) {
            EXPECT_EQ(v.vt, c.vt) << c.text << " as " << c.type;
        }
        // Also runs after a refusal, and v is not initialised above, so the test relies on
        // value_from_text setting v even when it returns false. For strings this frees the BSTR.
        VariantClear(&v);
    }
}

// One VARIANT is reused by overwriting its tag and member, which needs no VariantClear in between
// because none of these types owns memory.
TEST(Values, FloatsAreTheShortestTextThatReadsBack) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    // The text must be the shortest for a float; widened to double first, the same value would
    // print as 0.10000000149011612.
    v.fltVal = 0.1f;
    EXPECT_EQ(up::value_to_text(v), "0.1");
    v.vt = VT_R8;
    // This sum is not the double nearest to 0.3, so "0.3" would not read back as the same value
    // and all 17 digits are needed.
    v.dblVal = 0.1 + 0.2;
    EXPECT_EQ(up::value_to_text(v), "0.30000000000000004");
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(up::value_to_text(v), "1");
    v.vt = VT_UI4;
    v.ulVal = 4294967295u;
    EXPECT_EQ(up::value_to_text(v), "4294967295");
}

TEST(Ssdp, MessagesAreBounded) {
    const auto m = up::parse_ssdp("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX:  2 \r\n\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, "M-SEARCH * HTTP/1.1");
    // Looks the name up in another case, and expects the colon inside the value to survive.
    EXPECT_EQ(m->header("st"), "ssdp:all");
    EXPECT_EQ(m->header("MX"), "2");
    std::string many = "M-SEARCH * HTTP/1.1\r\n";
    // The <= adds 33 headers, one over the limit. The finished message is only 221 bytes, so the
    // header count refuses it and not the datagram size.
    for (std::size_t i = 0; i <= up::kMaxSsdpHeaders; ++i) many += "X: 1\r\n";
    for (const std::string& bad : {std::string("M-SEARCH * HTTP/1.1\r\nST: x\r\n"),  // no empty line
                                   many + "\r\n", std::string("M-SEARCH\r\nno colon\r\n\r\n"),
                                   std::string("M-SEARCH\r\nST: a\x01\r\n\r\n"),
                                   "M-SEARCH\r\nST: " + std::string(up::kMaxDatagram, 'x') + "\r\n\r\n"})
        EXPECT_FALSE(up::parse_ssdp(bad)) << bad.substr(0, 40);
}

}  // namespace
