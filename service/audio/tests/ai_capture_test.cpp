// The capture side's AI control on an AI notebook with its built-in models: the model choice, the
// personal-model state, the making of the personal model, and the AI path of the block
// processing.
#include <cmath>
#include <future>

#include "ai_test_support.h"
#include "audio_fixture.h"
#include "common/effect_keys.h"
#include "scripted_relay.h"
#include "sim/factory.h"
#include "win32/fault.h"
#include "soundry/ai/ai_result.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/audio/capture_interface.h"
#include "soundry/audio/render_interface.h"

namespace ai_capture_test {

using namespace audio_fixture;
namespace fs = std::filesystem;
namespace support = soundry::ai::testing;

// Prepare hands these two words to SetGenAndFunction. The beamformer test near the end reads the
// words stored on the microphone instead.
constexpr DWORD kAiGeneration = 5;
constexpr DWORD kAiFunction = 0xF;
// 480 frames at 48 kHz are 10 ms. As 16-bit stereo that is 960 samples or 1920 bytes a block.
constexpr std::size_t kFrames = 480;

// The capture object with its processing reachable.
struct AiCaptureProbe : CCaptureInterface {
    using CCaptureInterface::m_format;
    using CCaptureInterface::m_preBuffer;
    using CCaptureInterface::m_ringBuffer;

    // A failed ASSERT leaves the test body early, so the destructor closes a stream that is still
    // open. CloseStream clears the flag, which keeps the close from running twice.
    ~AiCaptureProbe() override {
        if (opened) PhysicalEndpointClose(), RestorePhysicalEndpoint();
    }
    // Opens the endpoint without starting a capture thread, so a test decides when each block is
    // processed. The format comes first because the ring size is taken from it: four seconds of
    // audio. The flag is set even when a step failed, so the close still runs then.
    HRESULT OpenStream() {
        m_format = PcmFormat();
        HRESULT hr = PreparePhysicalEndpoint();
        if (SUCCEEDED(hr)) hr = PhysicalEndpointOpen();
        m_ringBuffer.Init(m_format.Format.nAvgBytesPerSec * 4);
        opened = true;
        return hr;
    }
    void CloseStream() {
        PhysicalEndpointClose();
        RestorePhysicalEndpoint();
        opened = false;
    }
    // One 10 ms stereo block of 16-bit samples through Process.
    std::vector<std::int16_t> Block(const std::vector<std::int16_t>& in, LONG* result = nullptr) {
        // Two bytes a sample: 960 samples make 1920 bytes.
        const auto bytes = static_cast<UINT32>(in.size() * 2);
        EXPECT_EQ(m_preBuffer.Write(reinterpret_cast<const BYTE*>(in.data()), bytes), bytes);
        // Process runs on the calling thread, so its output is already in the ring when it
        // returns.
        const LONG r = Process();
        if (result) *result = r;
        // Takes everything the ring holds, not a fixed block, so nothing is left over for the next
        // call. The size of the result is itself something tests check.
        std::vector<std::int16_t> out(m_ringBuffer.GetFill() / 2);
        m_ringBuffer.Read(reinterpret_cast<BYTE*>(out.data()), static_cast<UINT32>(out.size() * 2));
        return out;
    }
    bool opened = false;
};

// Each test gets a fresh simulated notebook, the microphone's id and a folder for the personal
// model and the recording. Tests put files there directly and compare paths in their Windows form,
// which is what the capture object is given.
struct AiCapture : AudioFixture {
    std::u16string mic;
    fs::path models;
    fs::path folder;
    std::string pmodel;

    void SetUp() override {
        AudioFixture::SetUp();
        // The notebook has to exist before the endpoint is looked up by name and the model folder
        // is counted.
        ASSERT_EQ(sim::create_factory_notebook(true, sim::MicMachine::ai), S_OK);
        mic = EndpointId("Realtek Microphone");
        models = root.path() / "system" / "MarlowSyDriver";
        // The AI microphone's notebook comes with the nine built-in models.
        ASSERT_EQ(support::files_in(models).size(), 9u);
        folder = root.path() / "users" / "me" / "MarlowSy";
        // The folder is made but EnhanceModel.bin is not, so a test starts without a personal
        // model unless it writes one.
        fs::create_directories(folder);
        pmodel = support::windows_path(folder / "EnhanceModel.bin");
    }
    // Brings a capture object to the point where the front end can be opened, but does not open
    // it. Tests choose the model number, states and recording around that call themselves.
    void Prepare(CCaptureInterface& capture) {
        capture.SetGenAndFunction(8, 0xA, kAiGeneration, kAiFunction);
        capture.SetEndpointIdText(mic.c_str());
        ASSERT_EQ(capture.BindPhysicalEndpoint(), S_OK);
        capture.SetAISpeechEnhancePmodel(pmodel.c_str());
    }
    // The live model's file name without its extension.
    static std::string ModelId(CCaptureInterface& capture) {
        // Asks the engine for the file it has loaded, which can differ from the name the capture
        // object reports. The last dot is searched for because the names contain others:
        // model_se_streaming_RTF0.10_v2.bin must give model_se_streaming_RTF0.10_v2, not
        // model_se_streaming_RTF0.
        const std::string file = capture.AISpeechEnhance().Engine().ModelFile();
        const std::string name = file.substr(file.rfind('\\') + 1);
        return name.substr(0, name.rfind('.'));
    }
    // Puts the same samples on both channels and returns the path in Windows form. The file name
    // is fixed, so a second recording in one test takes the place of the first.
    std::string Recording(const std::vector<float>& mono) {
        std::vector<float> stereo(mono.size() * 2);
        for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
        support::write_pcm_wav(folder / "voice.wav", stereo, 2, 48000);
        return support::windows_path(folder / "voice.wav");
    }
    // Stores the strength as a blob holding the four bytes of the float. It goes to every capture
    // effect endpoint of the notebook, in both forms of write_effect, so a reader finds the same
    // value whichever it asks.
    void SetStrength(float strength) {
        std::vector<BYTE> bytes(sizeof strength);
        std::memcpy(bytes.data(), &strength, sizeof strength);
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_BLOB;
        pv.blob.cbSize = static_cast<ULONG>(bytes.size());
        // The blob points into the local vector, which owns the memory. PropVariantClear must not
        // be called on it, as that would free memory COM did not allocate.
        pv.blob.pBlobData = bytes.data();
        for (const auto& id : sim::codec_notebook_effect_endpoints(eCapture)) {
            ASSERT_EQ(win32::audio::write_effect(id, PKEY_MSY_Aispeechenhance_Strength, pv), S_OK);
            ASSERT_EQ(win32::audio::write_effect(id, PKEY_MSY_Aispeechenhance_Strength, pv, true), S_OK);
        }
    }
    // A making on a thread of its own, virtual time moving on until it returns; `during` runs
    // on this thread while the recording is fed.
    DWORD Make(CCaptureInterface& capture, const std::function<void()>& during = {}) {
        // The async policy is needed: a deferred future never reports ready from wait_for, so the
        // loop below would not end.
        auto done = std::async(std::launch::async, [&] { return capture.MakeAISpeechEnhanceModel(); });
        // Without a callback this starts true and the check for a running making is skipped.
        bool called = !during;
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The callback runs at most once, and not at all if the making ends before it is seen
            // running. Tests that pass one therefore also check something it must have set.
            if (!called && capture.AISpeechEnhance().Engine().MakeModelRunning() == 1) {
                during();
                called = true;
            }
            // With no deadline to move to, the making is computing rather than waiting, so this
            // thread gives way and looks again.
            if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();
        }
        return done.get();
    }
    // A call that waits on virtual time (a model change drains the queue in 50 ms steps).
    template <class F>
    static auto Driven(F call) {
        // The call may capture locals by reference, since this function does not return before the
        // thread has finished.
        auto done = std::async(std::launch::async, call);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();
        return done.get();
    }
    static BOOL Personal(CCaptureInterface& capture, bool state) {
        return Driven([&] { return capture.UpdateAISpeechEnhanceSetAiModelState(state); });
    }
    // Looks at the disk alone. Which model is live is a separate question, answered by ModelId.
    bool PersonalModel() const { return fs::exists(folder / "EnhanceModel.bin"); }
};

// A 1 kHz stereo tone block at amplitude 0.25.
std::vector<std::int16_t> ToneBlock(std::size_t index) {
    std::vector<std::int16_t> block(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(index * kFrames + i) / 48000.0;
        block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(8192.0 * std::sin(2.0 * M_PI * 1000.0 * t));
    }
    return block;
}

TEST_F(AiCapture, ModelNumbersOutsideOneToThreeChangeNothingAndTheFirstOpenLoadsNumberThree) {
    CCaptureInterface capture;
    Prepare(capture);
    // Both numbers lie just outside the range 1 to 3. Had either been taken, the open below could
    // not be relied on to load number three.
    capture.SetAISpeechEnhanceModelNo(0);
    capture.SetAISpeechEnhanceModelNo(4);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(),
              "C:\\Windows\\System32\\MarlowSyDriver\\model_se_streaming_RTF0.10_v2.bin");
    // The line above checks the reported path; this one checks what the engine really loaded.
    EXPECT_EQ(ModelId(capture), "model_se_streaming_RTF0.10_v2");
    // A second open is refused and leaves the open front end as it was.
    capture.SetAISpeechEnhanceModelNo(1);
    EXPECT_EQ(capture.SetAISpeechEnhanceOpen(), E_FAIL);
    EXPECT_TRUE(capture.IsAISpeechEnhanceOpen());
    EXPECT_EQ(ModelId(capture), "model_se_streaming_RTF0.10_v2");
    EXPECT_EQ(traces.count("[cap] SetAISpeechEnhanceOpen::m_AISpeechEnhanceIsOpen Already Open.\n"), 1u);
    // Number 1, chosen while the front end was open, was kept although the live model did not
    // change. It takes effect at this reopen.
    ASSERT_EQ(capture.SetAISpeechEnhanceClose(), S_OK);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    EXPECT_EQ(ModelId(capture), "model_se_streaming_RTF0.5_v2");
}

TEST_F(AiCapture, PersonalStateWithoutAFileFallsBackAndWhileClosedIsOnlyRecorded) {
    CCaptureInterface capture;
    Prepare(capture);
    // Closed: recorded only; the next open loads column 1 whatever was chosen.
    std::ofstream(folder / "EnhanceModel.bin") << "x";
    // The file holds a single letter and is no usable model, yet the answer is TRUE: while closed,
    // the request is recorded without loading anything.
    EXPECT_EQ(Personal(capture, true), TRUE);
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(), pmodel);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    // The reported name was the personal path, but the engine has the built-in model.
    EXPECT_EQ(ModelId(capture), "model_se_streaming_RTF0.10_v2");
    // Puts the state back to false, so that the next request for true is a real change and not a
    // repeat.
    EXPECT_EQ(Personal(capture, false), TRUE);
    fs::remove(folder / "EnhanceModel.bin");

    // Open, no personal file: 0 and the built-in model; asked again, nothing happens.
    EXPECT_EQ(Personal(capture, true), FALSE);
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(),
              "C:\\Windows\\System32\\MarlowSyDriver\\model_se_streaming_RTF0.10_v2.bin");
    // TRUE here means there was nothing to do, not that a personal model is live; the built-in one
    // still is.
    EXPECT_EQ(Personal(capture, true), TRUE);
    // True was requested three times: while closed, while open without a file, and once more. The
    // repeat leaves no trace line, hence two.
    EXPECT_EQ(traces.count("[cap] UpdateAISpeechEnhanceSetAiModelState = 1.\n"), 2u);
}

TEST_F(AiCapture, AMadeModelBecomesLiveWithTheConfiguredStrength) {
    // The strength is stored before the capture object exists, so the value read back at the end
    // has come from the endpoint's settings.
    SetStrength(0.5f);
    CCaptureInterface capture;
    Prepare(capture);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    capture.SetAISpeechEnhanceWavFile(Recording(support::speechlike(3.0, 48000.0)).c_str());
    EXPECT_EQ(Make(capture), 0u);
    EXPECT_TRUE(PersonalModel());
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(), pmodel);
    EXPECT_EQ(ModelId(capture), "EnhanceModel");
    float strength = 0.0f;
    // Read from the front end after the change of model, which shows that the strength was given
    // to the new model too. A return of 0 is success.
    ASSERT_EQ(capture.AISpeechEnhance().GetAISpeechEnhanceStrength(&strength), 0);
    EXPECT_FLOAT_EQ(strength, 0.5f);
}

TEST_F(AiCapture, AFailedOrQuitMakingLeavesNoPersonalModelAndTheBuiltInOneLive) {
    CCaptureInterface capture;
    Prepare(capture);
    // Called directly and not through Make, since a refused making returns without waiting on
    // virtual time.
    EXPECT_EQ(capture.MakeAISpeechEnhanceModel(), static_cast<DWORD>(E_FAIL));  // not open
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    // An older file is put in place so that its removal by the failed making can be seen.
    std::ofstream(folder / "EnhanceModel.bin") << "an older model";
    // 96000 zero samples are two seconds of silence at 48 kHz, which the making rejects for its
    // level.
    capture.SetAISpeechEnhanceWavFile(Recording(std::vector<float>(96000, 0.0f)).c_str());
    EXPECT_EQ(Make(capture), DWORD{soundry::ai::ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL});
    EXPECT_FALSE(PersonalModel());
    EXPECT_EQ(ModelId(capture), "model_se_streaming_RTF0.10_v2");

    capture.SetAISpeechEnhanceWavFile(Recording(support::speechlike(3.0, 48000.0)).c_str());
    // Success is 0, so the start value must be something else; 99 left in place would show that
    // the callback never ran.
    DWORD quit = 99;
    // The quit comes from this thread while the making runs on the other. Quit itself answers 0,
    // and the making returns the quit warning as its own result.
    EXPECT_EQ(Make(capture, [&] { quit = capture.QuitAISpeechEnhanceModel(); }),
              DWORD{soundry::ai::WARNING_AI_SPEECH_ENHANCE_MAKEMODEL_QUIT});
    EXPECT_EQ(quit, 0u);
    EXPECT_FALSE(PersonalModel());
    // The making has returned by now, so a second quit finds nothing running.
    EXPECT_EQ(capture.QuitAISpeechEnhanceModel(), DWORD{soundry::ai::ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING});

    // Quit with nothing running removes the personal model.
    std::ofstream(folder / "EnhanceModel.bin") << "a model";
    EXPECT_EQ(capture.QuitAISpeechEnhanceModel(), DWORD{soundry::ai::ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING});
    EXPECT_FALSE(PersonalModel());
}

TEST_F(AiCapture, OverLongPathsAreRefused) {
    CCaptureInterface capture;
    Prepare(capture);
    const std::string longer(260, 'a');
    capture.SetAISpeechEnhancePmodel(longer.c_str());
    capture.SetAISpeechEnhanceWavFile(longer.c_str());
    // One trace line from each of the two setters.
    EXPECT_EQ(traces.count_containing("path of 260 characters refused"), 2u);
    // The personal path is the one set before.
    std::ofstream(folder / "EnhanceModel.bin") << "x";
    // No Driven is needed here: the front end is closed, so the state is recorded without a model
    // change that would wait on virtual time.
    EXPECT_EQ(capture.UpdateAISpeechEnhanceSetAiModelState(true), TRUE);
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(), pmodel);
}

// Follows the selector that blends between the processed and the untouched signal: 1 is fully
// processed, 0 is the input. Processing must keep returning 1 in all phases, including after the
// front end is closed under a running stream.
TEST_F(AiCapture, TheStreamRunsBehindTheFrontEndAndFadesToDryWhenSwitchedOffOrClosed) {
    AiCaptureProbe capture;
    Prepare(capture);
    capture.ChangeAISpeechEnhanceState(true);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    ASSERT_EQ(capture.OpenStream(), S_OK);
    EXPECT_TRUE(capture.IsAISpeechEnhanceRun());

    std::size_t index = 0;
    LONG result = 0;
    // Twenty blocks are 200 ms of audio, by which time the selector has reached 1.
    for (int i = 0; i < 20; ++i) {
        capture.Block(ToneBlock(index++), &result);
        EXPECT_EQ(result, 1);
    }
    EXPECT_FLOAT_EQ(capture.GetAISpeechEnhanceKCSelCurrent(), 1.0f);

    // Off: the selector falls to 0 and the output becomes the input.
    capture.UpdateAISpeechEnhanceState(false);
    std::vector<std::int16_t> out;
    // Thirty blocks give the fade 300 ms to finish. Each pass overwrites the output, so the
    // comparison below uses the last block, after the fade.
    for (int i = 0; i < 30; ++i) out = capture.Block(ToneBlock(index++));
    EXPECT_LT(capture.GetAISpeechEnhanceKCSelCurrent(), 1e-4f);
    // The index has already moved past the last block sent, hence the minus one.
    const auto dry = ToneBlock(index - 1);
    ASSERT_EQ(out.size(), dry.size());
    // Two steps of the 16-bit scale leave room for rounding and for what remains of the fade.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], dry[i], 2) << i;

    // On again, then the front end closed while streaming: target 0.
    capture.UpdateAISpeechEnhanceState(true);
    for (int i = 0; i < 30; ++i) capture.Block(ToneBlock(index++));
    EXPECT_GT(capture.GetAISpeechEnhanceKCSelCurrent(), 0.99f);
    // The front end goes away but the endpoint stays open, so the blocks below must still come
    // through.
    ASSERT_EQ(capture.SetAISpeechEnhanceClose(), S_OK);
    for (int i = 0; i < 30; ++i) out = capture.Block(ToneBlock(index++), &result);
    EXPECT_EQ(result, 1);
    EXPECT_LT(capture.GetAISpeechEnhanceKCSelCurrent(), 1e-4f);
    const auto dry2 = ToneBlock(index - 1);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], dry2[i], 2) << i;
}

TEST_F(AiCapture, DuringAMakingNoBlockWaitsForTheLock) {
    AiCaptureProbe capture;
    Prepare(capture);
    capture.ChangeAISpeechEnhanceState(true);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    ASSERT_EQ(capture.OpenStream(), S_OK);
    capture.SetAISpeechEnhanceWavFile(Recording(support::speechlike(3.0, 48000.0)).c_str());
    std::size_t index = 0, blocks = 0;
    bool untouched = true;
    // These blocks run on the thread that also moves virtual time. A block that waited for the
    // lock would hold up the clock the making depends on.
    const DWORD made = Make(capture, [&] {
        // The making holds the AI lock; each block goes on at once, as the input.
        for (int i = 0; i < 10; ++i, ++blocks) {
            const auto in = ToneBlock(index++);
            LONG result = 0;
            const auto out = capture.Block(in, &result);
            // Collected in one flag: every block must return 1 and give as many samples as went
            // in.
            untouched = untouched && result == 1 && out.size() == in.size();
        }
    });
    EXPECT_EQ(made, 0u);
    // The flag starts true and would stay so if the callback never ran. The count of ten proves
    // that it did.
    EXPECT_EQ(blocks, 10u);
    EXPECT_TRUE(untouched);
    // Afterwards the personal model runs on the stream.
    LONG result = 0;
    capture.Block(ToneBlock(index++), &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(capture.GetAISpeechEnhanceSetAiModelName(), pmodel);
}

// A built-in model that is damaged, cut short or of another kind: the front end stays closed
// (the AI path unavailable) and the service goes on; the file put right opens it again.
TEST_F(AiCapture, ADamagedBuiltInModelLeavesTheFrontEndClosed) {
    // This is model number three, the one loaded when no number was chosen.
    const fs::path file = models / "model_se_streaming_RTF0.10_v2.bin";
    const std::string good = support::read_text(file);
    // A well-formed model file, but of a kind the front end cannot use in this place.
    const std::string encoder = support::read_text(models / "model_spkenc_rtf0.10_v2.bin");
    std::string damaged = good;
    // The first eight bytes are left alone, then every seventh byte is changed. XOR with a value
    // other than zero always alters the byte, so no position is left as it was by chance.
    for (std::size_t i = 8; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    // The first entry spells out the pair type and the bare braces after it take the same type.
    // The label is printed with a failure to tell the cases apart.
    for (const auto& [what, bytes] : {std::pair<const char*, std::string>{"damaged", damaged},
                                      {"truncated", good.substr(0, good.size() / 2)},
                                      {"a speaker encoder", encoder},
                                      {"empty", ""}}) {
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
        CCaptureInterface capture;
        Prepare(capture);
        EXPECT_EQ(capture.SetAISpeechEnhanceOpen(), E_FAIL) << what;
        EXPECT_FALSE(capture.IsAISpeechEnhanceOpen()) << what;
        // Closing a front end that never opened is accepted and reports success.
        EXPECT_EQ(capture.SetAISpeechEnhanceClose(), S_OK) << what;
    }
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << good; }
    CCaptureInterface capture;
    Prepare(capture);
    EXPECT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
}

TEST_F(AiCapture, AMakingLeavesTheStagesItSwitchedOffUntilAStateChanges) {
    AiCaptureProbe capture;
    Prepare(capture);
    capture.ChangeAISpeechEnhanceState(true);
    // Both stages are requested before the open. These requests stay true through the making,
    // which matters for the last step of the test.
    capture.UpdateAISpeechEnhanceBeamFormingState(true);
    capture.UpdateAISpeechEnhanceBeamFormingKeyCancelState(true);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    ASSERT_EQ(capture.OpenStream(), S_OK);
    std::size_t index = 0;
    capture.Block(ToneBlock(index++));
    std::uint16_t bf = 0, kc = 0;
    ASSERT_EQ(capture.AISpeechEnhance().GetBeamFormingActive(&bf), 0);
    ASSERT_EQ(capture.AISpeechEnhance().GetKeyReductionActive(&kc), 0);
    // Each flag is 0 or 1, so a sum of 2 means both stages are active. Without this the zeros
    // below would prove nothing about the making.
    ASSERT_EQ(bf + kc, 2);
    capture.SetAISpeechEnhanceWavFile(Recording(support::speechlike(3.0, 48000.0)).c_str());
    ASSERT_EQ(Make(capture), 0u);
    // Several blocks pass to show that streaming on does not by itself bring the stages back.
    for (int i = 0; i < 3; ++i) capture.Block(ToneBlock(index++));
    ASSERT_EQ(capture.AISpeechEnhance().GetBeamFormingActive(&bf), 0);
    ASSERT_EQ(capture.AISpeechEnhance().GetKeyReductionActive(&kc), 0);
    EXPECT_EQ(bf, 0);
    EXPECT_EQ(kc, 0);
    // A changed request brings its stage back.
    capture.UpdateAISpeechEnhanceBeamFormingState(false);
    capture.UpdateAISpeechEnhanceBeamFormingState(true);
    capture.Block(ToneBlock(index++));
    ASSERT_EQ(capture.AISpeechEnhance().GetBeamFormingActive(&bf), 0);
    // The beamformer's request alone was changed, so it is the one stage checked here.
    EXPECT_EQ(bf, 1);
}

TEST_F(AiCapture, TheReopenAtTheEndpointsCloseNeedsTheStrengthTaken) {
    {
        // The strength cannot be read (the endpoint enumerator of its read, the third in the
        // close, is refused): the reopen takes 1.0 and names itself in the trace.
        AiCaptureProbe capture;
        Prepare(capture);
        ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
        ASSERT_EQ(capture.OpenStream(), S_OK);
        // The scope is declared after the capture object and so ends before it, and well before
        // the second half of the test runs.
        win32::fault::Scope faults;
        // Set after the open, so that the creations counted are those made by the close. Another
        // enumerator created earlier in the close would shift the count, and the refusal would hit
        // a different step.
        win32::fault::inject("CoCreateInstance", 3, 0x80070005u /* E_ACCESSDENIED */);
        capture.CloseStream();
        EXPECT_TRUE(capture.IsAISpeechEnhanceOpen());
        EXPECT_EQ(traces.count_containing("[cap] CCaptureInterface::PhysicalEndpointClose GetFxCapturePropertiesValue failed. (0x"),
                  1u);
    }
    // A strength the front end refuses: reopened, but not counted as open.
    SetStrength(2.0f);
    AiCaptureProbe capture;
    Prepare(capture);
    // The first open succeeds even with the stored strength of 2.0; the refusal shows at the
    // reopen during the close.
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    ASSERT_EQ(capture.OpenStream(), S_OK);
    capture.CloseStream();
    // The reopen itself worked, but the refused strength keeps the front end from being counted as
    // open. The trace carries the refusal's code, 6.
    EXPECT_FALSE(capture.IsAISpeechEnhanceOpen());
    EXPECT_EQ(traces.count_containing("PhysicalEndpointClose m_AISpeechEnhance.SetAISpeechEnhanceStrength failed. (6)"), 1u);
}

// The capability words the AI notebook stores on its microphone, as the service reads them.
DWORD StoredWord(const std::u16string& mic, const PROPERTYKEY& key) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    EXPECT_EQ(win32::audio::read_effect(mic, key, &pv), S_OK);
    // ulVal is the valid member of the union for VT_UI4 alone, so the type is checked before the
    // value is used.
    EXPECT_EQ(pv.vt, VT_UI4);
    return pv.ulVal;
}

TEST_F(AiCapture, OnTheAiNotebookTheStreamRunsThroughTheFrontEndBehindItsBeamformer) {
    AiCaptureProbe capture;
    // The words come from the microphone's stored properties rather than the constants above. That
    // is why Prepare is not used and its other steps are repeated here.
    capture.SetGenAndFunction(8, 0xA, StoredWord(mic, PKEY_MSY_Generation), StoredWord(mic, PKEY_MSY_Function));
    capture.SetEndpointIdText(mic.c_str());
    ASSERT_EQ(capture.BindPhysicalEndpoint(), S_OK);
    capture.SetAISpeechEnhancePmodel(pmodel.c_str());
    capture.ChangeAISpeechEnhanceState(true);
    capture.UpdateAISpeechEnhanceBeamFormingState(true);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    ASSERT_EQ(capture.OpenStream(), S_OK);
    ASSERT_TRUE(capture.IsAISpeechEnhanceRun());
    std::uint16_t active = 0;
    // Asked before the first block, so the stages are already active once the stream is open.
    ASSERT_EQ(capture.AISpeechEnhance().GetBeamFormingActive(&active), 0);
    EXPECT_EQ(active, 1);
    ASSERT_EQ(capture.AISpeechEnhance().GetAISpeechEnhanceActive(&active), 0);
    EXPECT_EQ(active, 1);
    LONG result = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        const auto out = capture.Block(ToneBlock(i), &result);
        ASSERT_EQ(result, 1);
        // Every block gives back its full 960 samples, the first one included.
        ASSERT_EQ(out.size(), kFrames * 2);
    }
    EXPECT_FLOAT_EQ(capture.GetAISpeechEnhanceKCSelCurrent(), 1.0f);
}

// Runs the real capture and render threads against the simulated relay, unlike the tests that call
// Process by hand. Figures taken before the making are compared with those after it.
TEST_F(AiCapture, DuringAMakingTheRelaysMeetingAppIsNeverStarved) {
    CCaptureInterface capture;
    CRenderInterface render;
    Prepare(capture);
    capture.SetMuteWindow(window->hwnd());
    render.SetMuteWindow(window->hwnd());
    render.SetEndpointIdText(EndpointId("Realtek Speaker").c_str());
    ASSERT_EQ(render.BindPhysicalEndpoint(), S_OK);
    capture.ChangeAISpeechEnhanceState(true);
    ASSERT_EQ(capture.SetAISpeechEnhanceOpen(), S_OK);
    capture.SetAISpeechEnhanceWavFile(Recording(support::speechlike(3.0, 48000.0)).c_str());
    PublishRelay();
    render.Start();
    capture.Start();
    using SampleFormat = win32::audio::engine::SampleFormat;
    // One second of 16-bit stereo silence at 48 kHz: 48000 frames of 4 bytes.
    relay->start_app(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, std::vector<std::uint8_t>(48000 * 4, 0), true,
                     0);
    // Waits until the app has recorded more than 38400 bytes, a fifth of a second. The figures
    // below are taken after that, so shortages during start-up do not count against the making.
    ASSERT_TRUE(RunUntil([&] { return relay->began() && relay->recording().size() > 48000 * 4 / 5; }));
    const auto before = relay->stats();
    const std::size_t short_before = traces.count("[cap] virtual mic: too small available data in ring buffer\n");

    // Make is not used, because RunUntil moves the simulation on here while the making has its own
    // thread.
    auto making = std::async(std::launch::async, [&] { return capture.MakeAISpeechEnhanceModel(); });
    bool running = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            // The running flag falls again when the making ends, so having seen it once is
            // remembered.
            running = running || capture.AISpeechEnhance().Engine().MakeModelRunning() == 1;
            return making.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        200000));
    EXPECT_EQ(making.get(), 0u);
    EXPECT_TRUE(running);
    const auto after = relay->stats();
    // The microphone side moved on through the making, every period served.
    EXPECT_GT(after.frames[sim::RelayDriver::kMic], before.frames[sim::RelayDriver::kMic] + 4800);
    EXPECT_EQ(after.starved[sim::RelayDriver::kMic], before.starved[sim::RelayDriver::kMic]);
    // Compared with the earlier count, since start-up may have left such lines. The stream must
    // not have stopped at any time, so the next count is checked against zero.
    EXPECT_EQ(traces.count("[cap] virtual mic: too small available data in ring buffer\n"), short_before);
    EXPECT_EQ(traces.count("[cap] stream stopped\n"), 0u);
    EXPECT_TRUE(PersonalModel());
    render.Stop();
    capture.Stop();
}

}  // namespace ai_capture_test
