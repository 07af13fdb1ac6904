// The audio driver's processing blocks on the factory notebook: the engines open with them as
// the capture stream hands them over, and the microphone machines carry their capability words.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "audio/core.h"
#include "common/effect_keys.h"
#include "sim/audio.h"
#include "sim/factory.h"
#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "win32/test_support.h"

namespace {

// Checks that the factory table's capture blocks can be used by the signal engines: each parameter
// block is fetched with Seeded() and handed to an engine's Open at the offset where its engine
// part begins. The last test goes through the command instead and reads the capability words back
// from the built-in array's store. Seeded() returns an empty block for a missing or differently
// typed value, so the size checks come before any indexing.
std::vector<BYTE> Seeded(const PROPERTYKEY& key) {
    const sim::FactoryValue* v = sim::find_factory_value(eCapture, key);
    if (!v || !std::holds_alternative<std::vector<BYTE>>(v->value)) return {};
    return std::get<std::vector<BYTE>>(v->value);
}

// Unlike an element index, the offset counts bytes, as the words in these blocks can start at odd
// addresses; memcpy copes with that.
std::uint16_t WordAt(const std::vector<BYTE>& bytes, std::size_t offset) {
    std::uint16_t w = 0xFFFF;
    if (offset + 2 <= bytes.size()) std::memcpy(&w, bytes.data() + offset, 2);
    return w;
}

TEST(Blocks, KeyCancelOpensWithTheSeededBlockAtOffsetTwo) {
    const std::vector<BYTE> value = Seeded(PKEY_KWT_MTGMIC_KC_Param);
    ASSERT_EQ(value.size(), 15810u);
    EXPECT_EQ(value[0], 1) << "keystroke reduction on";
    EXPECT_EQ(value[1], 0) << "noise reduction off";
    soundry::dsp::CKeyCancel engine;
    for (float rate : {48000.0f, 44100.0f})
        for (std::uint16_t channels : {1, 2, 4}) {
            // Ten milliseconds of frames: 480 at 48 kHz and 441 at 44.1 kHz. The same engine
            // object is opened again for each combination.
            const auto frames = static_cast<std::uint16_t>(rate / 100);
            EXPECT_EQ(engine.Open(value.data() + 2, rate, channels, frames), soundry::dsp::kKncOk) << rate << " " << channels;
        }
    // The engine's own block, unchanged.
    EXPECT_EQ(std::memcmp(value.data() + 2, &soundry::dsp::builtin_block(), soundry::dsp::kKncBlockSize), 0);
}

TEST(Blocks, BeamformingPresetsOpenAtOffsetThreeWithTheirIdentifiers) {
    // The order matters, because the loop expects preset i to carry identifier i + 1: 1 to 3 for
    // the S presets and 4 to 6 for the M ones.
    const PROPERTYKEY presets[] = {PKEY_KWT_MTGMIC_Preset_BF_KC_S_L, PKEY_KWT_MTGMIC_Preset_BF_KC_S_M,
                                   PKEY_KWT_MTGMIC_Preset_BF_KC_S_H, PKEY_KWT_MTGMIC_Preset_BF_KC_M_L,
                                   PKEY_KWT_MTGMIC_Preset_BF_KC_M_M, PKEY_KWT_MTGMIC_Preset_BF_KC_M_H};
    soundry::dsp::CBeamFormingKeyCancel engine;
    for (std::size_t i = 0; i < std::size(presets); ++i) {
        SCOPED_TRACE(presets[i].pid);
        const std::vector<BYTE> value = Seeded(presets[i]);
        ASSERT_EQ(value.size(), 32639u);
        // The identifier is 16-bit word 16314 of the engine's part, which begins at byte 3, so it
        // lies at byte 32631 of 32639.
        EXPECT_EQ(WordAt(value, 3 + 16314 * 2), i + 1);
        ASSERT_EQ(engine.Open(value.data() + 3, 48000.0f, 2, 480), soundry::dsp::kKncOk);
        // The engine must report the identifier it took from the block just opened, not one kept
        // from the previous round.
        std::uint16_t id = 0;
        ASSERT_EQ(engine.GetParamID(&id), soundry::dsp::kKncOk);
        EXPECT_EQ(id, i + 1);
    }
    // The current block is the single-talker middle preset.
    EXPECT_EQ(Seeded(PKEY_KWT_MTGMIC_BF_KC_Param), Seeded(PKEY_KWT_MTGMIC_Preset_BF_KC_S_M));
}

TEST(Blocks, CancellerOnAndStrengthOne) {
    const std::vector<BYTE> aec = Seeded(PKEY_KWT_Parameters_AEC);
    ASSERT_EQ(aec.size(), 336u);
    // 84 floats are exactly the 336 bytes checked above.
    float element[84];
    std::memcpy(element, aec.data(), sizeof element);
    EXPECT_EQ(element[1], 0.0f) << "not bypassed";
    const std::vector<BYTE> strength = Seeded(PKEY_MSY_Aispeechenhance_Strength);
    ASSERT_EQ(strength.size(), 4u);
    float s = 0;
    std::memcpy(&s, strength.data(), 4);
    EXPECT_EQ(s, 1.0f);
}

// The microphone machine chosen on the command line reaches the built-in array's store (one
// machine here: seeding the notebook takes a while).
TEST(Blocks, TheChosenMicrophoneMachineIsSeeded) {
    win32::testing::TempMachineRoot root;
    std::ostringstream out, err;
    // The refused commands come first, so the one create that has to succeed also shows that they
    // left nothing in its way.
    EXPECT_EQ(sim::run_audio({"create", "--mic", "kc"}, out, err), 2) << "only the factory notebook";
    EXPECT_EQ(sim::run_audio({"create", "factory", "--mic", "xx"}, out, err), 2);
    EXPECT_EQ(sim::run_audio({"create", "factory", "--mic"}, out, err), 2);
    EXPECT_EQ(sim::run_audio({"create", "factory", "--mic", "bf", "--mic", "ai"}, out, err), 2);
    ASSERT_EQ(sim::run_audio({"create", "factory", "--mic", "bf", "10"}, out, err), 0) << err.str();
    // The test relies on the built-in array being the last of the capture endpoints.
    const std::u16string array = sim::codec_notebook_effect_endpoints(eCapture).back();
    for (auto [key, want] : {std::pair{PKEY_MSY_Generation, DWORD{3}}, std::pair{PKEY_MSY_Function, DWORD{0x7}}}) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        ASSERT_EQ(win32::audio::read_effect(array, key, &pv), S_OK);
        EXPECT_EQ(pv.vt, VT_UI4);
        EXPECT_EQ(pv.ulVal, want) << key.pid;
        PropVariantClear(&pv);
    }
    // The other machine is looked up in the capability table only, which avoids seeding a second
    // notebook.
    EXPECT_EQ(sim::mic_capabilities(sim::MicMachine::ai).generation, 5u);
}

}  // namespace
