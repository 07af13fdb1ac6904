// The level filter, the silence detector, the version and processing without a set-up library.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "frontend_internal.h"
#include "aec/output_level_detector.h"

using namespace aec::frontend;

namespace {

// Checks the level filter, the silence detector, the derived limit, the version call and the
// parameter exchange without calling Init. The detector and filter tests work on the shared
// levelState(), so each resets it before use; the limit and exchange tests use local objects.
// Expected values come from tables or from a reference calculation beside the call.
struct DetectorCase {
    const char* name;
    uint32_t autoMute;
    float detLevel;
    int32_t limit;
    std::vector<float> levels;
    std::vector<int> detect;  // after each level
};

TEST(LevelDetector, DetectorTable) {
    // detect is 0 while silence is detected. In the second row 0.1 starts a run, 0.5 clears it,
    // and two more quiet frames reach the limit of 2, giving 0 only at the end.
    const DetectorCase cases[] = {
        {"limit 0 becomes 1: one quiet frame detects", 1, 0.5f, 0, {0.1f, 0.6f}, {0, 1}},
        {"a level equal to the threshold resets the run", 1, 0.5f, 2, {0.1f, 0.5f, 0.1f, 0.1f}, {1, 1, 1, 0}},
        {"the run is held at the limit", 1, 0.5f, 2, {0.1f, 0.1f, 0.1f, 0.9f}, {1, 0, 0, 1}},
        {"auto-mute 0 never detects", 0, 0.5f, 1, {0.0f, 0.0f, 0.0f}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelState& s = levelState();
        s = LevelState{};
        s.autoMute = c.autoMute;
        s.detLevel = c.detLevel;
        s.detLimit = c.limit;
        for (size_t i = 0; i < c.levels.size(); ++i) {
            Detector(c.levels[i]);
            EXPECT_EQ(s.detect, c.detect[i]) << "frame " << i;
            // The run counter must not pass the limit, however long the silence lasts.
            EXPECT_LE(s.timeCnt, std::max(s.detLimit, 1));
        }
        if (c.limit == 0) {
            EXPECT_EQ(s.detLimit, 1);
        }
    }
}

TEST(LevelDetector, RmsIsTheRootOfTheSmoothedPower) {
    struct Case {
        float b0, b1, a1;
        std::vector<float> samples;
    } cases[] = {
        {1.0f, 0.0f, 0.0f, {0.5f, -0.25f, 1.0f}},
        {0.1f, 0.1f, 0.8f, {0.3f, 0.3f, -0.7f, 0.0f}},
    };
    for (const auto& c : cases) {
        LevelState& s = levelState();
        s = LevelState{};
        s.filter[0] = c.b0;
        s.filter[1] = c.b1;
        s.filter[2] = c.a1;
        // Zero history matches filter[3] and filter[4] after the reset above.
        double prevP = 0, prevY = 0;
        for (float x : c.samples) {
            const double p = double(x) * x;
            // Second row: 0.3 squared is 0.09, so y is 0.009, then 0.009 + 0.009 + 0.0072 =
            // 0.0252.
            const double y = c.b0 * p + c.b1 * prevP + c.a1 * prevY;
            prevP = p;
            prevY = y;
            EXPECT_NEAR(RMS_Detector(x), std::sqrt(y), 1e-5 * std::max(1.0, std::sqrt(y)));
        }
    }
}

TEST(LevelDetector, ZeroEnergyGivesTwoToTheMinusEight) {
    levelState() = LevelState{};
    // Silence yields 0.00390625 instead of 0, compared exactly.
    EXPECT_EQ(RMS_Detector(0.0f), std::exp2(-8.0f));
}

TEST(LevelDetector, DerivedLimitFollowsTheRate) {
    Parameters p;
    p.hasLevDet = true;
    p.levDet[kDetTime] = 10.0f;
    p.levDet[kLpfF] = 100.0f;
    LevelState s;
    deriveLevelState(p, 48000, s);
    EXPECT_EQ(s.detLimit, 480);
    deriveLevelState(p, 44100, s);
    // 440 is 44 * 10; the unrounded product 44.1 * 10 would be 441.
    EXPECT_EQ(s.detLimit, 440);
    p.levDet[kDetTime] = std::nanf("");
    deriveLevelState(p, 48000, s);
    // NaN and negative times both give limit 0, which the detector raises to 1 when it runs.
    EXPECT_EQ(s.detLimit, 0);
    p.levDet[kDetTime] = -5.0f;
    deriveLevelState(p, 48000, s);
    EXPECT_EQ(s.detLimit, 0);
}

TEST(LevelDetector, VersionNeedsNoInit) {
    uint32_t v = 0;
    OutputLevelDetectorGetVersion(&v);
    EXPECT_EQ(v, 0x01000000u);
    // A null destination must be tolerated.
    OutputLevelDetectorGetVersion(nullptr);
}

TEST(LevelDetector, ExchangeHandsOverWholeSets) {
    ParameterExchange x;
    Parameters a, b;
    for (int i = 0; i < aec::kParamCount; ++i) {
        a.aec[i] = 1.0f;
        b.aec[i] = 2.0f;
    }
    x.reset(Parameters{});
    EXPECT_FALSE(x.update());
    x.publish(a);
    x.publish(b);
    // Two publishes without an update between them leave one fresh set, the later one; a second
    // update then finds nothing new.
    EXPECT_TRUE(x.update());
    EXPECT_EQ(x.current().aec[83], 2.0f);
    EXPECT_FALSE(x.update());
    x.publish(a);
    EXPECT_TRUE(x.update());
    EXPECT_EQ(x.current().aec[0], 1.0f);
}

}  // namespace
