/*
 * Checks that endpoint id strings built from a flow and a GUID parse back to the same pair, and
 * that malformed strings are refused.
 */
#include <gtest/gtest.h>

#include "audio/engine.h"
#include "win32/test_support.h"

namespace engine = win32::audio::engine;

TEST(EngineEndpointId, ParsesBothFlowsAndRoundTrips) {
    // The small values make leading zeros matter in the text: 0x0001 must appear as 0001 and the
    // byte 1 as 01.
    const GUID guid{0x12AB34CD, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (auto flow : {engine::Flow::render, engine::Flow::capture}) {
        const std::u16string id = engine::make_endpoint_id(flow, guid);
        auto ref = engine::parse_endpoint_id(id);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->flow, flow);
        EXPECT_EQ(ref->guid, guid);
    }
    EXPECT_EQ(engine::make_endpoint_id(engine::Flow::capture, guid),
              u"{0.0.1.00000000}.{12ab34cd-0001-0002-0102-030405060708}");
}

TEST(EngineEndpointId, RejectsOtherText) {
    // In turn: empty text, an unknown flow digit (2), a missing GUID and a GUID cut short.
    for (std::u16string_view bad : {u"", u"{0.0.2.00000000}.{12ab34cd-0001-0002-0102-030405060708}",
                                    u"{0.0.0.00000000}.", u"{0.0.0.00000000}.{12ab34cd}"})
        EXPECT_FALSE(engine::parse_endpoint_id(bad)) << std::string(bad.begin(), bad.end());
}
