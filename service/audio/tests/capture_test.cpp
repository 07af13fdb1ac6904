// The capture path: the engine choice at open, the block processing with its sample conversion
// and cross-fade, the errors of the processing, the stream against the relay's meeting app, and
// the capture mute with the echo-cancel filter.
#include <cmath>
#include <random>

#include "audio_fixture.h"
#include "common/effect_keys.h"
#include "common/outside_devices.h"
#include "scripted_relay.h"
#include "sim/factory.h"
#include "soundry/audio/capture_interface.h"
#include "soundry/audio/fx_properties.h"
#include "soundry/audio/render_interface.h"
#include "soundry/audio/sample_convert.h"

namespace capture_test {

using namespace audio_fixture;

// Other lengths in these tests hang on this rate as bare numbers: the 144 frames of delay are 3 ms
// only at 48000 Hz, so a new rate means changing every 144 too.
constexpr unsigned kRate = 48000;
// 480 frames, 10 ms: 1920 bytes in 16-bit stereo, 3840 bytes in 32-bit float stereo.
constexpr unsigned kBlockFrames = kRate / 100;

// 16-bit stereo: a 300 Hz sine at -20 dBFS with a keystroke-like click (a decaying noise burst)
// every 100 ms; both channels equal.
std::vector<BYTE> Speechlike(std::size_t frames, unsigned channels = 2) {
    // The generator's seed is fixed, so equal arguments give equal bytes on each call and a test
    // can compare runs made from separate calls.
    std::vector<BYTE> out(frames * channels * 2);
    std::mt19937 noise(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n = 0; n < frames; ++n) {
        double v = 0.1 * std::sin(2 * M_PI * 300.0 * n / kRate);
        // Position within the 4800-frame click period. The burst covers the first 240 frames (5
        // ms) and has decayed to exp(-6), about 0.0025 of its start, when it is cut off. Sine and
        // burst together stay below 0.4, so the cast to 16 bits cannot overflow.
        const std::size_t into = n % (kRate / 10);
        if (into < 240) v += 0.3 * u(noise) * std::exp(-double(into) / 40.0);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        for (unsigned c = 0; c < channels; ++c) std::memcpy(&out[(n * channels + c) * 2], &s, 2);
    }
    return out;
}

// The index counts interleaved samples, not frames: in stereo, frame n has its left sample at n *
// 2 and its right one at n * 2 + 1.
std::int16_t Sample16(const std::vector<BYTE>& bytes, std::size_t index) {
    std::int16_t v;
    std::memcpy(&v, &bytes[index * 2], 2);
    return v;
}

// The capture object with its inner parts reachable: it opens on the bound microphone in a
// given format and processes bytes straight through its PRE buffer and ring.
struct CaptureProbe : CCaptureInterface {
    using CCaptureInterface::m_BeamFormingKeyCancel;
    using CCaptureInterface::m_format;
    using CCaptureInterface::m_KeyCancel;
    using CCaptureInterface::m_preBuffer;
    using CCaptureInterface::m_ringBuffer;

    // Closes here so that a test which leaves early on a failed ASSERT still gives the endpoint
    // back; after an explicit Close this does nothing.
    ~CaptureProbe() override { Close(); }
    // Opens in the order the stream needs: capability words and format first, then prepare, then
    // open. The ring comes last and holds four seconds, far more than the one block that Run
    // leaves in it at a time.
    HRESULT OpenAs(DWORD generationMic, DWORD functionMic, const WAVEFORMATEXTENSIBLE& format) {
        SetGenAndFunction(8, 0xA, generationMic, functionMic);
        m_format = format;
        HRESULT hr = PreparePhysicalEndpoint();
        if (SUCCEEDED(hr)) hr = PhysicalEndpointOpen();
        m_ringBuffer.Init(format.Format.nAvgBytesPerSec * 4);
        // Set even when opening failed, so that Close still undoes the preparation in the cases
        // that expect E_FAIL.
        opened = true;
        return hr;
    }
    // Undoes OpenAs in reverse order. The flag lets a test close, open again and leave the final
    // Close to the destructor.
    void Close() {
        if (!opened) return;
        PhysicalEndpointClose();
        RestorePhysicalEndpoint();
        opened = false;
    }
    // The bytes through Process, 10 ms at a time; what came out of the ring.
    std::vector<BYTE> Run(const std::vector<BYTE>& input, std::vector<LONG>* results = nullptr) {
        // Taken from the format given to OpenAs, so the same loop feeds 16-bit and float streams.
        // A last piece shorter than a block is written as it is.
        const std::size_t block = std::size_t{m_format.Format.nBlockAlign} * kBlockFrames;
        std::vector<BYTE> out;
        for (std::size_t at = 0; at < input.size(); at += block) {
            const auto n = static_cast<UINT32>(std::min(block, input.size() - at));
            EXPECT_EQ(m_preBuffer.Write(input.data() + at, n), n);
            // Called on the test's own thread, with no streaming thread involved, so each block's
            // result and output can be tied to the input just written.
            const LONG r = Process();
            if (results) results->push_back(r);
            // The ring is emptied after every block and so cannot fill up here. A block that
            // Process drops adds nothing, which makes the output shorter than the input.
            std::vector<BYTE> got(m_ringBuffer.GetFill());
            m_ringBuffer.Read(got.data(), static_cast<UINT32>(got.size()));
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
    bool opened = false;
};

// Adds the factory notebook's set-up to the base fixture and keeps the id of the microphone that
// the tests bind.
struct CapturePath : AudioFixture {
    std::u16string mic;
    void SetUp() override {
        AudioFixture::SetUp();
        ASSERT_EQ(sim::create_factory_notebook(true), S_OK);
        mic = EndpointId("Realtek Microphone");
    }
    // An ASSERT in a helper leaves only the helper: if binding fails, the test is marked as failed
    // but carries on with its next line.
    void Bind(CStreamInterface& stream) {
        stream.SetEndpointIdText(mic.c_str());
        ASSERT_EQ(stream.BindPhysicalEndpoint(), S_OK);
    }
    // The keyboard-noise-cancel block as stored, with its two flag bytes.
    std::vector<BYTE> KeyCancelBlock() {
        // Byte 0 switches the key reduction and byte 1 the noise reduction; the 15808 bytes from
        // offset 2 on are what the engine is opened with.
        std::vector<BYTE> block(15808 + 2);
        const DWORD capacity = static_cast<DWORD>(block.size());
        EXPECT_EQ(GetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_KC_Param, block.data(), &capacity), 0);
        return block;
    }
    // Overwrites the key with an empty value on every capture effect endpoint, through both forms
    // of write_effect. Call it before OpenAs, because the block is read while opening.
    void RemoveEffect(const PROPERTYKEY& key) {
        PROPVARIANT empty;
        PropVariantInit(&empty);
        for (const auto& id : sim::codec_notebook_effect_endpoints(eCapture)) {
            ASSERT_EQ(win32::audio::write_effect(id, key, empty), S_OK);
            ASSERT_EQ(win32::audio::write_effect(id, key, empty, true), S_OK);
        }
    }
};

// ---- Engine choice ---------------------------------------------------------------------------

TEST_F(CapturePath, TheMicrophonesCapabilityWordsChooseTheEngine) {
    // Each row gives the two capability words, the result of opening and which engine must then be
    // open. A bit counts only together with its generation: 0x1 opens key cancel for generation 2
    // but nothing for 3, and 0x2 opens beam forming for 3 but nothing for 2.
    struct Case {
        DWORD generation, function;
        HRESULT open;
        bool key_cancel, beam_forming;
    } cases[] = {
        {2, 0x1, S_OK, true, false},  {2, 0x2, S_OK, false, false}, {3, 0x2, S_OK, false, true},
        {4, 0x3, S_OK, false, true},  {3, 0x1, S_OK, false, false}, {5, 0x8, E_FAIL, false, false},
        {6, 0xF, E_FAIL, false, false}, {1, 0xF, S_OK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "generation " << c.generation << " function " << c.function);
        // A new object for each row: its destructor closes the microphone before the next row
        // opens it.
        CaptureProbe capture;
        Bind(capture);
        EXPECT_EQ(capture.OpenAs(c.generation, c.function, PcmFormat()), c.open);
        EXPECT_EQ(capture.IsKeyCancelOpen(), c.key_cancel);
        EXPECT_EQ(capture.IsBeamFormingKeyCancelOpen(), c.beam_forming);
    }
    // Two, matching the two rows that expect E_FAIL, generations 5 and 6.
    EXPECT_EQ(traces.count("[cap] PhysicalEndpointOpen::m_AISpeechEnhanceIsOpen = false.\n"), 2u);
}

TEST_F(CapturePath, WithoutAnEngineTheMicrophonePassesThreeMillisecondsLate) {
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(1, 0, PcmFormat()), S_OK);
    // Five blocks of 1920 bytes, all zero apart from the impulse, so a sample out of place shows
    // up at its exact index.
    std::vector<BYTE> input(kBlockFrames * 4 * 5, 0);
    const std::int16_t one = 12345;
    std::memcpy(&input[0], &one, 2);  // an impulse at frame 0, left channel
    const std::vector<BYTE> out = capture.Run(input);
    // Each step adds 480 frames to the 144 already waiting and takes 480 out, so the sizes agree.
    // The impulse from frame 0 comes out at frame 144, which is sample 288 for the left channel.
    ASSERT_EQ(out.size(), input.size());  // whole blocks: the last 3 ms wait in the PRE buffer
    for (std::size_t i = 0; i < out.size() / 2; ++i)
        ASSERT_EQ(Sample16(out, i), i == 144 * 2 ? one : 0) << "sample " << i;
}

TEST_F(CapturePath, AFullRingLosesWhatItCannotHoldAndTheStreamingGoesOn) {
    // The relay side took no period for longer than the ring holds.
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(1, 0, PcmFormat()), S_OK);
    const UINT32 block = kBlockFrames * 4;
    // Shrinks the ring to 4800 bytes, two and a half blocks. Blocks one and two fit, the third
    // finds 960 bytes free and the fourth none, hence two trace lines below.
    capture.m_ringBuffer.Init(block * 5 / 2);
    const auto input = Speechlike(kBlockFrames * 4);
    std::vector<LONG> results;
    // Feeds the blocks by hand because Run would empty the ring after each one and it would never
    // fill.
    for (UINT32 at = 0; at < input.size(); at += block) {
        ASSERT_EQ(capture.m_preBuffer.Write(input.data() + at, block), block);
        results.push_back(capture.Process());
    }
    EXPECT_EQ(results, std::vector<LONG>(4, 1));  // no block ends the streaming
    EXPECT_EQ(traces.count("[cap] ring buffer no space for a processed block\n"), 2u);
    // The ring keeps what came first (3 ms late, as ever); the rest is lost.
    std::vector<BYTE> held(capture.m_ringBuffer.GetFill());
    // The full 4800 bytes: the part of the third block that fitted was stored, not thrown away
    // with the rest. The first 576 bytes are the delay's silence and the other 4224 are the start
    // of the input.
    ASSERT_EQ(held.size(), block * 5 / 2);
    capture.m_ringBuffer.Read(held.data(), static_cast<UINT32>(held.size()));
    EXPECT_TRUE(std::equal(held.begin() + 144 * 4, held.end(), input.begin()));
}

TEST_F(CapturePath, AMissingBlockKeyLeavesThatEngineOffAndTheStreamUnprocessed) {
    // Generation 2 with function 0x1 would otherwise open key cancel, as the engine table above
    // shows; only the missing key makes the difference.
    RemoveEffect(PKEY_KWT_MTGMIC_KC_Param);
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    EXPECT_FALSE(capture.IsKeyCancelOpen());
    // 1168 is ERROR_NOT_FOUND. Opening still returns S_OK, so a missing block costs the effect and
    // not the microphone.
    EXPECT_EQ(traces.count("[cap] GetFxCapturePropertiesValue failed. (1168)\n"), 1u);
    const auto input = Speechlike(kRate / 5);
    const auto out = capture.Run(input);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin() + 144 * 4, out.end(), input.begin()));
}

// ---- Processing errors -------------------------------------------------------------------------

TEST_F(CapturePath, ABlockSizeMismatchIsRaisedCaughtAndTheBlockGoesOnUnprocessed) {
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    // The engine now expects 240 frames while the stream goes on handing over 480, so every block
    // runs into the mismatch.
    ASSERT_EQ(capture.m_KeyCancel.SetDataLength(kBlockFrames / 2), 0u);
    const auto input = Speechlike(kRate / 10);
    std::vector<LONG> results;
    // 4800 frames make ten blocks, so ten results and ten trace lines are expected. Comparing with
    // results.size() keeps the check right if the input length changes.
    const auto out = capture.Run(input, &results);
    EXPECT_EQ(traces.count("[cap] Keyboard sound cancellation processing unit does not match the size of the "
                           "buffer to be extracted.\n"),
              results.size());
    for (LONG r : results) EXPECT_EQ(r, 1);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin() + 144 * 4, out.end(), input.begin()));
}

TEST_F(CapturePath, ARefusedSwitchDropsItsBlockAndTheStreamingGoesOn) {
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(3, 0x2, PcmFormat()), S_OK);
    const auto input = Speechlike(kBlockFrames * 4);
    std::vector<LONG> results;
    // Four blocks through the working engine first, so that the failure below comes from the
    // switch and not from opening.
    capture.Run(input, &results);
    capture.m_BeamFormingKeyCancel.Close();  // the engine refuses every switch from now on
    // Only asks for the switch; the engine call is made by the next Process, which is why the
    // error appears in results[0] and not here.
    capture.UpdateBeamFormingKeyCancelState(false);
    results.clear();
    const auto out = capture.Run(input, &results);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], E_FAIL);
    // Error 6 is ERROR_INVALID_HANDLE. One line for four blocks means that the refused switch is
    // not tried again; the three later blocks each report the closed engine instead.
    EXPECT_EQ(traces.count("[cap] CBeamFormingKeyCancel::SetKeyReductionActive failed. (6)\n"), 1u);
    // The dropped block is missing; the others go on unprocessed (the engine is gone).
    EXPECT_EQ(out.size(), input.size() - kBlockFrames * 4);
    EXPECT_EQ(traces.count("BeamFormingkcErr\n"), 3u);
}

// ---- Sample conversion ---------------------------------------------------------------------------

TEST(SampleConversion, SignExtensionClippingAndTruncationTowardZero) {
    // The scale is 32768, so 1.0 would give 32768 and is clipped to 32767, while -1.0 fits
    // exactly. The 1.9 rows tell truncation from rounding and from flooring: 1.9 gives 1 and -1.9
    // gives -1, not 2 or -2.
    struct To16 {
        float value;
        std::int16_t expected;
    } to16[] = {{0.5f, 16384},       {-0.5f, -16384},         {1.0f, 32767},        {-1.0f, -32768},
                {2.0f, 32767},       {-2.0f, -32768},         {1.9f / 32768, 1},    {-1.9f / 32768, -1},
                {32767.5f / 32768, 32767}, {-32768.5f / 32768, -32768}};
    for (const To16& c : to16) {
        BYTE bytes[2];
        ASSERT_TRUE(FloatToSamples(&c.value, 1, 16, bytes));
        std::int16_t v;
        std::memcpy(&v, bytes, 2);
        EXPECT_EQ(v, c.expected) << c.value;
    }
    // The same rules at a scale of 8388608: 0.25 gives 2097152, and 2.5 steps become 2 on either
    // side of zero.
    struct To24 {
        float value;
        std::int32_t expected;
    } to24[] = {{1.0f, 8388607},  {-1.0f, -8388608}, {3.0f, 8388607}, {-3.0f, -8388608},
                {2.5f / 8388608, 2}, {-2.5f / 8388608, -2}, {0.25f, 2097152}};
    for (const To24& c : to24) {
        BYTE bytes[3];
        ASSERT_TRUE(FloatToSamples(&c.value, 1, 24, bytes));
        // Puts the three little-endian bytes together and extends the sign from bit 23: 0x800000
        // is 8388608, less 16777216 gives -8388608.
        std::int32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
        if (v & 0x800000) v -= 0x1000000;
        EXPECT_EQ(v, c.expected) << c.value;
    }
    // 24-bit in: the top byte carries the sign.
    const BYTE negative[3] = {0x00, 0x00, 0x80}, small[3] = {0xFF, 0xFF, 0xFF}, positive[3] = {0xFF, 0xFF, 0x7F};
    float f = 0;
    ASSERT_TRUE(SamplesToFloat(negative, 24, 1, &f));
    EXPECT_EQ(f, -1.0f);
    // All bits set is -1, the smallest step below zero. Without sign extension it would read as
    // almost +2.0.
    ASSERT_TRUE(SamplesToFloat(small, 24, 1, &f));
    EXPECT_EQ(f, -1.0f / 8388608);
    ASSERT_TRUE(SamplesToFloat(positive, 24, 1, &f));
    EXPECT_EQ(f, 8388607.0f / 8388608);
    const BYTE minus16[2] = {0x00, 0x80};
    ASSERT_TRUE(SamplesToFloat(minus16, 16, 1, &f));
    EXPECT_EQ(f, -1.0f);
    // A 32-bit width is refused in both directions, and the null destination below requires the
    // refusal to come before anything is written.
    EXPECT_FALSE(SamplesToFloat(minus16, 32, 1, &f));
    EXPECT_FALSE(FloatToSamples(&f, 1, 32, nullptr));
}

TEST_F(CapturePath, FloatStreamsPassUnchanged) {
    CaptureProbe capture;
    Bind(capture);
    WAVEFORMATEXTENSIBLE format = PcmFormat(2, kRate, 32);
    // PcmFormat describes 32-bit integer samples; the subtype is what turns them into float
    // samples of the same size, 8 bytes a frame.
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    ASSERT_EQ(capture.OpenAs(2, 0x1, format), S_OK);
    ASSERT_TRUE(capture.IsKeyCancelOpen());
    std::vector<BYTE> input(kBlockFrames * 8 * 6);
    for (std::size_t i = 0; i < input.size() / 4; ++i) {
        const float v = 0.3f * std::sin(0.01f * i);
        std::memcpy(&input[i * 4], &v, 4);
    }
    // A fade cannot explain a dry output here: over these 2880 frames the selector would only fall
    // to 0.999^2880, about 0.056, yet the comparison below asks for equal bytes from the first
    // delayed frame on.
    capture.UpdateKeyCancelState(false);
    const auto out = capture.Run(input);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin() + 144 * 8, out.end(), input.begin()));
}

// ---- Cross-fade ----------------------------------------------------------------------------------

// The block processing of a keyboard-cancel microphone against the recurrence, worked out here
// with an engine of our own on the same block: s += 0.001 (target - s) each frame, then
// out = wet s + dry (1 - s) for every sample of the frame.
struct CrossFadeReference {
    soundry::dsp::CKeyCancel engine;
    // Starts fully wet, as the capture object must too: the test compares both selectors after the
    // very first block.
    float selector = 1.0f;
    std::vector<float> wet, dry;

    explicit CrossFadeReference(const std::vector<BYTE>& stored) {
        // Skips the two flag bytes, which the next two lines apply through the engine's switches.
        EXPECT_EQ(engine.Open(stored.data() + 2, float(kRate), 2, kBlockFrames), 0u);
        engine.SetKeyReductionActive(stored[0] != 0);
        engine.SetNoiseReductionActive(stored[1] != 0);
    }
    // One block of the input (already 3 ms late, as the capture object's PRE buffer has it).
    std::vector<BYTE> Block(const BYTE* block, float target) {
        wet.resize(kBlockFrames * 2);
        SamplesToFloat(block, 16, wet.size(), wet.data());
        // Copied before Execute, which works in place: afterwards the unprocessed samples would be
        // gone.
        dry = wet;
        EXPECT_EQ(engine.Execute(wet.data()), 0u);
        for (unsigned n = 0; n < kBlockFrames; ++n) {
            // The selector moves before it is used, so the first frame after switching off is
            // mixed at 0.999, not 1.0. Keep the arithmetic in float and in this form, since the
            // results are compared exactly.
            selector = selector + 0.001f * (target - selector);
            const float d = 1.0f - selector;
            // Both channels of a frame share one selector value; stepping it for each sample would
            // make the fade twice as fast.
            for (unsigned c = 0; c < 2; ++c) wet[n * 2 + c] = wet[n * 2 + c] * selector + dry[n * 2 + c] * d;
        }
        std::vector<BYTE> out(kBlockFrames * 4);
        FloatToSamples(wet.data(), wet.size(), 16, out.data());
        return out;
    }
};

TEST_F(CapturePath, TheCrossFadeFollowsItsRecurrenceOverBlocksAndStreamings) {
    CrossFadeReference reference(KeyCancelBlock());
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    // The capture object delays by itself but the reference does not, so the reference's input
    // gets the same 144 frames of silence in front. Block b then holds the same samples on both
    // sides.
    std::vector<BYTE> input(144 * 4, 0);  // the PRE buffer's 3 ms of silence
    const auto sound = Speechlike(kRate);
    input.insert(input.end(), sound.begin(), sound.end());

    // Off after 0.2 s, on again after 0.5 s: the output matches the reference bit for bit.
    std::vector<BYTE> expected;
    const std::size_t block = kBlockFrames * 4;
    std::vector<BYTE> fed(sound.begin(), sound.end());
    std::vector<BYTE> got;
    // The padded input has 48144 frames, so b runs from 0 to 99 and the 144 frames left over are
    // not used. The unpadded sound is exactly 100 blocks, so the slices of `fed` stay within it.
    for (std::size_t b = 0; (b + 1) * block <= input.size(); ++b) {
        if (b == 20) capture.UpdateKeyCancelState(false);
        if (b == 50) capture.UpdateKeyCancelState(true);
        // Has to follow the two switches above. Up to block 20 the selector stays at exactly 1.0;
        // one block after switching off it is 0.999^480, about 0.62.
        const float target = b >= 20 && b < 50 ? 0.0f : 1.0f;
        const auto e = reference.Block(&input[b * block], target);
        expected.insert(expected.end(), e.begin(), e.end());
        const auto out = capture.Run(std::vector<BYTE>(fed.begin() + b * block, fed.begin() + (b + 1) * block));
        got.insert(got.end(), out.begin(), out.end());
        // Checked after every block, so a divergence is reported where it begins and not as one
        // large mismatch at the end.
        ASSERT_EQ(capture.GetKCSelCurrent(), reference.selector) << "block " << b;
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    // A new streaming keeps the selector where it was.
    capture.UpdateKeyCancelState(false);
    // Read before closing and compared after opening again: a selector reset to 1.0 would be heard
    // as a jump when a new streaming starts.
    const float before = capture.GetKCSelCurrent();
    capture.Close();
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    EXPECT_EQ(capture.GetKCSelCurrent(), before);
    capture.Run(std::vector<BYTE>(fed.begin(), fed.begin() + block));
    // Off is the target now, so one block brings the selector to about 0.62 of its kept value,
    // worked out with the same float steps.
    float s = before;
    for (unsigned n = 0; n < kBlockFrames; ++n) s = s + 0.001f * (0.0f - s);
    EXPECT_EQ(capture.GetKCSelCurrent(), s);
}

TEST_F(CapturePath, KeyCancelOffConvergesToTheDrySignalWhileTheEngineRuns) {
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    const auto input = Speechlike(kRate);
    // Switched off before the first block, so the fade from 1.0 towards 0 starts at frame 0.
    capture.UpdateKeyCancelState(false);
    const auto out = capture.Run(input);
    EXPECT_TRUE(capture.IsKeyCancelOpen());
    std::uint16_t length = 0;
    EXPECT_EQ(capture.m_KeyCancel.GetDataLength(&length), 0u);  // still open
    // After 0.5 s the selector is below 1e-10: every sample is the dry one (3 ms late).
    for (std::size_t i = kRate; i < out.size() / 2; ++i)
        ASSERT_NEAR(Sample16(out, i), Sample16(input, i - 144 * 2), 1) << "sample " << i;
    // With key cancel on, the clicks are reduced: the output differs from the dry signal.
    CaptureProbe on;
    Bind(on);
    ASSERT_EQ(on.OpenAs(2, 0x1, PcmFormat()), S_OK);
    const auto wet = on.Run(input);
    double diff = 0;
    for (std::size_t i = kRate; i < wet.size() / 2; ++i)
        diff += std::abs(Sample16(wet, i) - Sample16(input, i - 144 * 2));
    // Asks only that the engine changed something, not by how much.
    EXPECT_GT(diff, 0.0);
}

TEST_F(CapturePath, TogglingStepsNoFurtherThanTheDrySignal) {
    CaptureProbe capture;
    Bind(capture);
    ASSERT_EQ(capture.OpenAs(2, 0x1, PcmFormat()), S_OK);
    // A steady sine (no clicks): every switch every 30 ms must be click-free.
    std::vector<BYTE> input(kRate * 4);
    for (std::size_t n = 0; n < kRate; ++n) {
        const auto v = static_cast<std::int16_t>(std::lround(3276.7 * std::sin(2 * M_PI * 300.0 * n / kRate)));
        std::memcpy(&input[n * 4], &v, 2);
        std::memcpy(&input[n * 4 + 2], &v, 2);
    }
    std::vector<BYTE> out;
    const std::size_t block = kBlockFrames * 4;
    for (std::size_t b = 0; b * block < input.size(); ++b) {
        // Off at block 0, on at 3, off at 6 and so on. In 30 ms a fade gets only to 0.999^1440,
        // about 0.24 of the way left, so each switch reverses one that is still moving.
        if (b % 3 == 0) capture.UpdateKeyCancelState(b % 6 != 0);
        const auto o = capture.Run(std::vector<BYTE>(input.begin() + b * block, input.begin() + (b + 1) * block));
        out.insert(out.end(), o.begin(), o.end());
    }
    // The largest difference between neighbouring left samples. For this sine it is about 3276.7 *
    // 2 * pi * 300 / 48000, or 129; a click would show up as a larger one.
    int dry_step = 0, out_step = 0;
    for (std::size_t n = 1; n < kRate; ++n)
        dry_step = std::max(dry_step, std::abs(Sample16(input, n * 2) - Sample16(input, (n - 1) * 2)));
    for (std::size_t n = kRate / 10; n < out.size() / 4; ++n)  // after the engine's own start
        out_step = std::max(out_step, std::abs(Sample16(out, n * 2) - Sample16(out, (n - 1) * 2)));
    EXPECT_LE(out_step, dry_step);
}

TEST_F(CapturePath, TheBeamformerSwitchAloneChangesTheEngineNotTheSelector) {

    CaptureProbe capture;
    Bind(capture);
    // Set before opening to choose the state the engine starts in; the Update call further down
    // changes it while streaming.
    capture.ChangeBeamFormingState(true);
    ASSERT_EQ(capture.OpenAs(3, 0x2, PcmFormat()), S_OK);
    std::uint16_t active = 0;
    ASSERT_EQ(capture.m_BeamFormingKeyCancel.GetBeamFormingActive(&active), 0u);
    EXPECT_EQ(active, 1);
    capture.UpdateBeamFormingState(false);
    // The switch reaches the engine while blocks are processed, so it is read back only after some
    // have run.
    capture.Run(Speechlike(kBlockFrames * 3));
    ASSERT_EQ(capture.m_BeamFormingKeyCancel.GetBeamFormingActive(&active), 0u);
    EXPECT_EQ(active, 0);
    // Exactly 1.0: with the target unchanged the recurrence adds nothing, so any other value would
    // mean that this switch had moved the fade.
    EXPECT_EQ(capture.GetBeamFormingKCSelCurrent(), 1.0f);
    // The keyboard-cancel switch moves both the engine and the selector.
    capture.UpdateBeamFormingKeyCancelState(false);
    capture.Run(Speechlike(kBlockFrames));
    ASSERT_EQ(capture.m_BeamFormingKeyCancel.GetKeyReductionActive(&active), 0u);
    EXPECT_EQ(active, 0);
    EXPECT_LT(capture.GetBeamFormingKCSelCurrent(), 1.0f);
}

// ---- The stream against the relay's meeting app ------------------------------------------------

struct CaptureStream : CapturePath {
    CCaptureInterface capture;
    CRenderInterface render;
    void SetUp() override {
        CapturePath::SetUp();
        capture.SetGenAndFunction(8, 0xA, 2, 0xF);
        capture.SetMuteWindow(window->hwnd());
        render.SetMuteWindow(window->hwnd());
        Bind(capture);
        render.SetEndpointIdText(EndpointId("Realtek Speaker").c_str());
        ASSERT_EQ(render.BindPhysicalEndpoint(), S_OK);
        // Published last, once both streams are bound to their physical endpoints.
        PublishRelay();
    }
    void TearDown() override {
        // Both streams stop before the base TearDown withdraws the relay they are streaming with.
        render.Stop();
        capture.Stop();
        CapturePath::TearDown();
    }
    void MicSource(const std::string& source) {
        const auto parsed = win32::audio::parse_endpoint_id(mic);
        win32::audio::engine::EndpointConfig config;
        // Reads the whole configuration and changes only the source, so the endpoint's other
        // settings survive the write.
        win32::audio::engine::read_config(parsed->second, &config);
        config.source = *win32::audio::engine::parse_source(source);
        ASSERT_EQ(win32::audio::engine::write_config(parsed->second, config), S_OK);
    }
    void Begin(int drift = 0) {
        render.Start();
        capture.Start();
        // The app plays one second of 16-bit stereo silence, so whatever sound is in its recording
        // came from the microphone.
        relay->start_app(SampleFormat{SampleFormat::Type::pcm, 16, 2, kRate}, std::vector<std::uint8_t>(kRate * 4, 0),
                         true, drift);
        ASSERT_TRUE(RunUntil([&] { return relay->began(); }));
    }
};

TEST_F(CaptureStream, TheFirstThirtyMillisecondsAreSilentThenTheMicrophoneIsRecorded) {
    MicSource("tone 1000 0.25");
    Begin();
    // 96000 bytes, half a second of recording.
    ASSERT_TRUE(RunUntil([&] { return relay->recording().size() > kRate * 4 / 2; }));
    const auto rec = relay->recording();
    std::size_t first = 0;
    while (first < rec.size() / 2 && Sample16(rec, first) == 0) ++first;
    // `first` counts samples, so half of it is the frame; 30 ms are 1440 frames.
    EXPECT_GE(first / 2, kRate * 30 / 1000);
    double sum = 0;
    // Skips 100 ms after the first sound, then measures 200 ms, which is 200 whole periods of the
    // tone. The sound must therefore start within the first 200 ms for the range to fit the half
    // second recorded.
    const std::size_t from = first + kRate / 10 * 2, count = kRate / 5 * 2;
    ASSERT_LT(from + count, rec.size() / 2);
    for (std::size_t i = from; i < from + count; ++i) sum += std::pow(Sample16(rec, i) / 32768.0, 2);
    // The keyboard-noise cancel leaves a steady tone as it is, at the stream's 0.9 level.
    EXPECT_NEAR(10 * std::log10(sum / count), 20 * std::log10(0.25 * 0.9) - 3.01, 1.5);
}

TEST_F(CaptureStream, AnUnderrunRestartsTheClientAndSendsSilenceUntilThirtyMilliseconds) {
    MicSource("tone 1000 0.25");
    Begin(300000);  // the app takes the microphone faster than it gives sound
    // Waits for a second underrun, which shows that the stream recovered from the first one and
    // carried on.
    ASSERT_TRUE(RunUntil(
        [&] { return traces.count("[cap] virtual mic: too small available data in ring buffer\n") >= 2; }));
    EXPECT_EQ(traces.count("[cap] stream stopped\n"), 0u);  // the streaming goes on
    EXPECT_EQ(traces.count_containing("[cap] virtual mic xfer error"), 0u);
}

// ---- Mute ----------------------------------------------------------------------------------------

// An echo-cancel filter's control device that answers with a chosen status and byte count.
struct ScriptedFilter : win32::device::Device {
    DWORD status = 0;
    std::size_t bytes = 4;
    std::vector<DWORD> received;
    void on_request(const win32::device::RequestPtr& request) override {
        // A request whose input is not 4 bytes long is recorded as 0xFFFFFFFF, so a malformed one
        // fails the comparison instead of going unnoticed.
        DWORD value = ~0u;
        if (request->input().size() == 4) std::memcpy(&value, request->input().data(), 4);
        // Recorded before the request completes, so the value is already there when the waiting
        // caller returns.
        received.push_back(value);
        if (request->output_length() >= 4) std::memcpy(request->output().data(), &status, 4);
        // The request itself always succeeds, and the byte count is reported separately from what
        // was written. That allows a reply with status 0 but only 3 bytes.
        request->complete(STATUS_SUCCESS, bytes);
    }
};

// The test keeps its own pointer to the filter and changes the answer between requests; it holds
// the returned publication for as long as the filter is to be found.
std::unique_ptr<win32::device::Publication> PublishFilter(std::shared_ptr<ScriptedFilter> filter) {
    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\SYSTEM\\KESTORECFILTER";
    spec.names = {u"KESTORECFILTER"};
    return win32::device::publish(std::move(filter), std::move(spec));
}

TEST_F(CapturePath, TheFilterCountsOnlyStatusZeroWithFourBytesAndNeverChangesTheMuteResult) {
    CCaptureInterface capture;
    Bind(capture);
    EXPECT_FALSE(EchoCancelFilterMute(1));  // no filter
    EXPECT_EQ(capture.SetMute(TRUE), S_OK);
    BOOL muted = FALSE;
    EXPECT_EQ(capture.GetMute(&muted), S_OK);
    EXPECT_TRUE(muted);

    struct Case {
        DWORD status;
        std::size_t bytes;
        BOOL accepted;
    } cases[] = {{0, 4, TRUE}, {1, 4, FALSE}, {0, 3, FALSE}, {0xFFFFFFFF, 4, FALSE}};
    auto filter = std::make_shared<ScriptedFilter>();
    auto published = PublishFilter(filter);
    ASSERT_TRUE(published);
    for (const Case& c : cases) {
        filter->status = c.status;
        filter->bytes = c.bytes;
        filter->received.clear();
        EXPECT_EQ(EchoCancelFilterMute(1), c.accepted) << c.status << " " << c.bytes;
        // SUCCEEDED and not S_OK: from the second row on the microphone is already unmuted, and
        // setting an unchanged mute state may return S_FALSE.
        EXPECT_TRUE(SUCCEEDED(capture.SetMute(FALSE)));
        EXPECT_EQ(capture.GetMute(&muted), S_OK);
        EXPECT_FALSE(muted);
        // The 1 comes from the direct call and the 0 from SetMute(FALSE), so SetMute passes its
        // state to the filter even after the filter refused the request before.
        EXPECT_EQ(filter->received, (std::vector<DWORD>{1, 0}));
    }
}

TEST_F(CapturePath, WithoutAMicrophoneGetMuteFailsAsMutedAndCheckDeviceNameFails) {
    CCaptureInterface capture;
    // Starts as FALSE, so the TRUE checked below must have been written by the failing GetMute.
    BOOL muted = FALSE;
    EXPECT_EQ(capture.GetMute(&muted), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    EXPECT_TRUE(muted);
    EXPECT_EQ(traces.count("[cap] GetMute failed.\n"), 1u);
    EXPECT_EQ(capture.SetMute(TRUE), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    EXPECT_EQ(capture.CheckDeviceName(u"Realtek"), E_FAIL);
}

TEST_F(CapturePath, CheckDeviceNameIsACaseSensitiveSubstringTest) {
    CCaptureInterface capture;
    Bind(capture);
    LPWSTR name = nullptr;
    IMMDevice* device = capture.PhysicalDevice().GetDevice();
    ASSERT_EQ(GetFriendlyName(device, &name), S_OK);
    // GetDevice hands out a reference that the caller has to release; the name is a separate
    // allocation, copied before it is freed.
    device->Release();
    const std::u16string friendly = name;
    CoTaskMemFree(name);
    EXPECT_EQ(capture.CheckDeviceName(u"Realtek Microphone"), S_OK) << win32::utf16_to_utf8(friendly);
    EXPECT_EQ(capture.CheckDeviceName(friendly.c_str()), S_OK);
    EXPECT_EQ(capture.CheckDeviceName(u"realtek microphone"), E_FAIL);
    EXPECT_EQ(capture.CheckDeviceName(u"Realtek Microphones!"), E_FAIL);
    // One line for the wrong case and one for the longer text; the two matches leave none.
    EXPECT_EQ(traces.count("[cap] CheckDeviceName failed.\n"), 2u);
}

TEST_F(CaptureStream, AStreamingStartsWithThePhysicalMuteCopiedToTheVirtualMicrophone) {
    // Muted before Begin, since the state is copied as the streaming starts.
    ASSERT_EQ(capture.PhysicalDevice().SetMute(TRUE, nullptr), S_OK);
    Begin();
    // The streaming thread does the copying, so the test waits for its trace line before it looks
    // at the virtual microphone.
    ASSERT_TRUE(RunUntil([&] { return traces.count("[cap] saved mute state: TRUE\n") == 1; }));
    IMMDevice* device = nullptr;
    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    // Reads the relay's endpoint through an enumerator of its own, so the result is what other
    // programs would see and not a state remembered by the stream.
    ASSERT_EQ(enumerator->GetDevice(sim::relay_endpoint_id(eCapture).c_str(), &device), S_OK);
    enumerator->Release();
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume)), S_OK);
    device->Release();
    BOOL muted = FALSE;
    volume->GetMute(&muted);
    volume->Release();
    EXPECT_TRUE(muted);
}

}  // namespace capture_test
