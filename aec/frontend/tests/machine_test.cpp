// The front end on a simulated machine: endpoint selection, Init and Close, pass-through, the
// registry-driven reload and the hand-over of parameters to the audio thread.
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include "frontend_internal.h"
#include "aec/output_level_detector.h"
#include "state.h"
#include "win32/fault.h"
#include "win32/registry.h"
#include "win32/test_support.h"

using namespace aec::frontend;

namespace {

// Bound to the front end's own key table, so a test writes to the very slots the detector reads.
const PROPERTYKEY& kGeneration = kKeys.generation;
const PROPERTYKEY& kFunction = kKeys.function;
const PROPERTYKEY& kAutoMute = kKeys.autoMute;
const PROPERTYKEY& kLevDet = kKeys.levDet;
const PROPERTYKEY& kParams = kKeys.parameters;

// Builds a distinct endpoint GUID from a small number: n goes into the first field and, cut to
// eight bits, into the last byte, so guidN(3) is {11110003-2222-3333-4444-000000000003}.
GUID guidN(unsigned n) { return GUID{0x11110000u + n, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, static_cast<BYTE>(n)}}; }

HRESULT writeDword(std::u16string_view id, const PROPERTYKEY& key, DWORD v) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = v;
    return win32::audio::write_effect(id, key, pv);
}

// The variant borrows the caller's memory. It must not go through PropVariantClear, which would
// hand that pointer to the COM allocator; the const_cast is needed because pBlobData is declared
// non-const.
HRESULT writeBlob(std::u16string_view id, const PROPERTYKEY& key, const void* data, ULONG bytes) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_BLOB;
    pv.blob.cbSize = bytes;
    pv.blob.pBlobData = static_cast<BYTE*>(const_cast<void*>(data));
    return win32::audio::write_effect(id, key, pv);
}

// Writes the microphone type into the endpoint's own property store.
void writeMicType(const GUID& g, const PROPVARIANT& pv) {
    HKEY key = nullptr;
    const std::u16string path = win32::audio::endpoint_key(eCapture, g) + u"\\Properties";
    // RegCreateKeyExW opens the key if it already exists and creates it otherwise, so the caller
    // need not know whether add_endpoint made it. A failing ASSERT leaves this helper, not the
    // calling test.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(win32::audio::write_property(key, kKeys.micType, pv), S_OK);
    RegCloseKey(key);
}
void writeMicType(const GUID& g, DWORD v) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = v;
    writeMicType(g, pv);
}

std::u16string addCapture(unsigned n, std::u16string name) {
    std::u16string id;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the id.
    EXPECT_EQ(win32::audio::add_endpoint({eCapture, guidN(n), std::move(name), u"Microphone", Microphone,
                                          DEVICE_STATE_ACTIVE},
                                         &id),
              S_OK);
    return id;
}

// A name that endpoint selection accepts as a candidate, unlike "USB Microphone" in the tests
// below.
const std::u16string kRealtek = u"Microphone Array (Realtek High Definition Audio)";

// Holds a temporary machine root for each test. The members are destroyed after TearDown and in
// reverse order, so the detector is closed while the simulated registry still exists.
struct Machine : ::testing::Test {
    win32::testing::TempMachineRoot root;
    win32::fault::Scope faults;
    std::u16string mic;

    // One candidate capture endpoint, generation 2, detector enabled.
    void standard() {
        // Has to run before OutputLevelDetectorInit, which looks for the endpoint and reads its
        // values. Tests that need other blocks call this first and then overwrite them.
        mic = addCapture(1, kRealtek);
        ASSERT_EQ(writeDword(mic, kGeneration, 2), S_OK);
        ASSERT_EQ(writeDword(mic, kFunction, 1), S_OK);
        // The defaults: dry path only, the canceller fed silence.
        const float levDet[8] = {1.0f, 0.0f, 1.0f, 0.0f, 1000.0f, 0.0f, 0.0f, 0.0f};
        ASSERT_EQ(writeBlob(mic, kLevDet, levDet, sizeof levDet), S_OK);
    }
    void TearDown() override {
        // The hook captures a counter local to a test body, so it is removed before the detector
        // is closed. TearDown also runs when an ASSERT ended the test early, and Close is accepted
        // without an earlier Init.
        aec::frontend::testing::setReloadHook(nullptr);
        OutputLevelDetectorClose();
    }
};

// Waits on the watch thread's reloads.
struct ReloadCounter {
    // Guards count, which the hook raises while the test thread waits on it.
    std::mutex m;
    std::condition_variable cv;
    unsigned count = 0;
    ReloadCounter() {
        // The lambda keeps a pointer to this object, so the counter must stay in place while
        // reloads can still arrive. The tests create it before Init in order not to miss one.
        aec::frontend::testing::setReloadHook([this] {
            std::lock_guard l(m);
            ++count;
            cv.notify_all();
        });
    }
    // n is the total since construction, not the number of further reloads: the second write waits
    // for 2. The >= test also covers a reload that finished before the wait began. There is no
    // timeout, so a reload that does not come hangs the test.
    void waitFor(unsigned n) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return count >= n; });
    }
};

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // Runs from -0.25 to 0.249 and starts again after 500 samples, so a cleared, shifted or scaled
    // output differs from the input.
    for (size_t i = 0; i < n; ++i) v[i] = 0.001f * static_cast<float>(i % 500) - 0.25f;
    return v;
}

TEST_F(Machine, EndpointSelectionAndErrorCodes) {
    // This test calls the property functions directly, without Init, so it has to bring up COM on
    // its own thread; CoUninitialize at the end balances it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    DWORD v = 0, size = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(kGeneration, &v, &size), E_NOINTERFACE) << "no capture endpoint";
    // With no endpoint present a null size still gives ERROR_BAD_ARGUMENTS rather than
    // E_NOINTERFACE, so the argument error takes precedence. The results mix HRESULTs and plain
    // Win32 codes.
    EXPECT_EQ(GetFxCapturePropertiesValue(kGeneration, &v, nullptr), ERROR_BAD_ARGUMENTS);
    WCHAR guid[130] = {};
    EXPECT_EQ(GetFxCaptureGUID(nullptr, nullptr, nullptr, guid, sizeof guid), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(GetFxCaptureGUID(nullptr, nullptr, &size, nullptr, 0), ERROR_BAD_ARGUMENTS);

    const auto other = addCapture(1, u"USB Microphone");  // not a candidate
    const auto wrongType = addCapture(2, kRealtek);       // candidate, MicType 2
    writeMicType(guidN(2), 2);
    const auto first = addCapture(3, kRealtek);           // candidate, MicType empty: counts as 1
    const auto second = addCapture(4, u"マイク配列 (デジタルマイク向けインテル® スマート・サウンド)");
    writeMicType(guidN(4), 1);
    // The two endpoints that must be skipped hold 9, so a wrong pick shows up as 9 instead of the
    // 5 or 3 expected below.
    for (const auto& id : {other, wrongType}) ASSERT_EQ(writeDword(id, kGeneration, 9), S_OK);

    // Not stored on the first taken endpoint: 1168 moves on to the next one.
    ASSERT_EQ(writeDword(second, kGeneration, 5), S_OK);
    // size is passed by pointer and the call may change it, so it is set again before each read.
    size = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(kGeneration, &v, &size), 0);
    EXPECT_EQ(v, 5u);
    // Once the first taken endpoint has a value of its own, it wins over the 5 stored on the
    // second.
    ASSERT_EQ(writeDword(first, kGeneration, 3), S_OK);
    size = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(kGeneration, &v, &size), 0);
    EXPECT_EQ(v, 3u);
    // Stored nowhere among the taken ones.
    size = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(kFunction, &v, &size), ERROR_NOT_FOUND);

    // A blob larger than the destination is refused and nothing is written.
    const float block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(writeBlob(first, kLevDet, block, sizeof block), S_OK);
    float small[4] = {};
    size = sizeof small;
    // The stored block has 32 bytes and the destination 16.
    EXPECT_EQ(GetFxCapturePropertiesValue(kLevDet, small, &size), ERROR_INVALID_DATA);
    EXPECT_EQ(small[0], 0.0f);
    // A text longer than 8 characters is refused; an unsupported type is invalid data.
    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    text.pwszVal = const_cast<LPWSTR>(u"far too long");
    ASSERT_EQ(win32::audio::write_effect(first, kAutoMute, text), S_OK);
    // Seeded with a non-zero character, so that the zero found after the refused read shows that
    // the call itself emptied the text.
    WCHAR out[8] = {u'x'};
    size = sizeof out;
    EXPECT_EQ(GetFxCapturePropertiesValue(kAutoMute, out, &size), ERROR_INVALID_DATA);
    EXPECT_EQ(out[0], 0);
    // Five characters and the terminator fit into the eight of the buffer.
    text.pwszVal = const_cast<LPWSTR>(u"short");
    ASSERT_EQ(win32::audio::write_effect(first, kAutoMute, text), S_OK);
    size = sizeof out;
    EXPECT_EQ(GetFxCapturePropertiesValue(kAutoMute, out, &size), 0);
    EXPECT_EQ(std::u16string(out), u"short");
    PROPVARIANT r4;
    PropVariantInit(&r4);
    r4.vt = VT_R4;
    r4.fltVal = 1.5f;
    ASSERT_EQ(win32::audio::write_effect(first, kAutoMute, r4), S_OK);
    size = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(kAutoMute, &v, &size), ERROR_INVALID_DATA);

    // The GUID of the first taken endpoint.
    size = 0;
    // size goes in as 0 and the call still succeeds: the room for the text is given by the last
    // argument, in bytes.
    EXPECT_EQ(GetFxCaptureGUID(nullptr, nullptr, &size, guid, sizeof guid), 0);
    // The id of a capture endpoint is a fixed data-flow prefix followed by the GUID in braces; the
    // function returns the GUID part alone.
    EXPECT_EQ(std::u16string(u"{0.0.1.00000000}.") + guid, first);
    WCHAR tiny[4] = {};
    // A GUID in braces takes 38 characters and a terminator, far more than the four available
    // here.
    EXPECT_EQ(GetFxCaptureGUID(nullptr, nullptr, &size, tiny, sizeof tiny), ERROR_INVALID_DATA);

    win32::fault::inject("CoCreateInstance", 1, static_cast<uint32_t>(E_OUTOFMEMORY));
    size = 4;
    // The failure of the COM call comes back unchanged, not turned into "not found".
    EXPECT_EQ(GetFxCapturePropertiesValue(kGeneration, &v, &size), E_OUTOFMEMORY);
    CoUninitialize();
}

TEST_F(Machine, NoCandidateMeansPluginNotInstalled) {
    addCapture(1, u"USB Microphone");
    try {
        OutputLevelDetectorInit();
        // FAIL returns from the test at once, so the checks after the catch block run only if Init
        // threw.
        FAIL() << "Init succeeded";
    } catch (const ApoException& e) {
        EXPECT_EQ(std::u16string(e.text()), u"Plugin not installed");
    }
    EXPECT_FALSE(gInitialised.load());
    std::vector<float> in = ramp(2 * 192), out(2 * 192), fe(192);
    float det = 0;
    // Without a successful Init the call reports 1 but still delivers the input, so the audio path
    // is not interrupted.
    EXPECT_EQ(OutputLevelDetector(in.data(), out.data(), fe.data(), 2, 48000, &det), 1);
    EXPECT_EQ(out, in);
}

TEST_F(Machine, PassThroughTable) {
    standard();
    // Sized for the widest case, four channels. The far end is a constant 0.1 rather than silence,
    // so that any of it leaking into the output breaks the comparison.
    std::vector<float> in = ramp(4 * 192), fe(192, 0.1f);
    struct Case {
        const char* name;
        bool init;
        bool close;
        bool nullIn;
        unsigned channels, rate;
        int result;
    } cases[] = {
        {"before Init", false, false, false, 2, 48000, 1},
        {"processing", true, false, false, 2, 48000, 0},
        {"four channels", true, false, false, 4, 48000, 0},
        {"44.1 kHz", true, false, false, 2, 44100, 0},
        {"32 kHz", true, false, false, 2, 32000, 1},
        {"three channels", true, false, false, 3, 48000, 1},
        {"null input", true, false, true, 2, 48000, 1},
        {"after Close", true, true, false, 2, 48000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.init) {
            ASSERT_EQ(OutputLevelDetectorInit(), 0);
        }
        // Closing after Init, unlike the "before Init" case, checks that a detector that has been
        // running falls back to pass-through as well.
        if (c.close) OutputLevelDetectorClose();
        // 9.0 lies outside the ramp, so a sample the call did not write is noticed.
        std::vector<float> out(4 * 192, 9.0f);
        // Starts at the opposite of the expected 1, so the check proves that the result was
        // written.
        float det = 0.0f;
        EXPECT_EQ(OutputLevelDetector(c.nullIn ? nullptr : in.data(), out.data(), fe.data(), c.channels, c.rate, &det),
                  c.result);
        EXPECT_EQ(det, 1.0f);
        const size_t n = static_cast<size_t>(c.channels) * 192;
        for (size_t i = 0; i < n; ++i) {
            // Defaults: thru 1, main trim 1, canceller select 0: out = in, whether processed or not.
            ASSERT_EQ(out[i], c.nullIn ? 0.0f : in[i]) << i;
        }
        // Gives each case a closed detector to start from. It also runs after the case without
        // Init and after the one already closed, so Close must accept being called with nothing
        // open.
        OutputLevelDetectorClose();
    }
    // A null output writes nothing and reports the error.
    ASSERT_EQ(OutputLevelDetectorInit(), 0);
    float det = 0.0f;
    EXPECT_EQ(OutputLevelDetector(in.data(), nullptr, fe.data(), 2, 48000, &det), 1);
    EXPECT_EQ(det, 1.0f);
}

TEST_F(Machine, AutoMuteDetectsSilence) {
    standard();
    // Detection trim 1 and level 0.01 make the detector listen to the input; with a detection time
    // of 0 the first silent block is enough to change the result.
    const float levDet[8] = {1.0f, 1.0f, 1.0f, 0.0f, 1000.0f, 0.0f, 0.01f, 0.0f};  // detection time 0
    ASSERT_EQ(writeBlob(mic, kLevDet, levDet, sizeof levDet), S_OK);
    ASSERT_EQ(writeDword(mic, kAutoMute, 1), S_OK);
    float params[84] = {};
    params[1] = 1.0f;  // canceller bypassed
    ASSERT_EQ(writeBlob(mic, kParams, params, sizeof params), S_OK);
    ASSERT_EQ(OutputLevelDetectorInit(), 0);
    std::vector<float> silence(2 * 192), out(2 * 192), fe(192);
    // Preset to "signal", so that the 0 expected below has to come from the call.
    float det = 1.0f;
    EXPECT_EQ(OutputLevelDetector(silence.data(), out.data(), fe.data(), 2, 48000, &det), 0);
    EXPECT_EQ(det, 0.0f);
    // At 0.5 the signal is well above the 0.01 level, and a single block brings the result back to
    // 1.
    std::vector<float> loud(2 * 192, 0.5f);
    EXPECT_EQ(OutputLevelDetector(loud.data(), out.data(), fe.data(), 2, 48000, &det), 0);
    EXPECT_EQ(det, 1.0f);
}

TEST_F(Machine, LevelBlockWithNonFiniteValuesIsRefused) {
    standard();
    // The NaN sits in the main trim. Had the block been accepted, the output would be NaN, which
    // compares unequal even to itself, so out == in could not hold.
    const float levDet[8] = {std::nanf(""), 0.0f, 1.0f, 0.0f, 1000.0f, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(writeBlob(mic, kLevDet, levDet, sizeof levDet), S_OK);
    ASSERT_EQ(OutputLevelDetectorInit(), 0);
    std::vector<float> in = ramp(2 * 192), out(2 * 192), fe(192);
    float det = 0.0f;
    EXPECT_EQ(OutputLevelDetector(in.data(), out.data(), fe.data(), 2, 48000, &det), 0);
    EXPECT_EQ(out, in) << "the defaults stay in force";
}

TEST_F(Machine, RegistryDrivenReload) {
    standard();
    float block[84] = {};
    // Element 1 non-zero bypasses the canceller; element 5 is the value changed later to make the
    // block differ.
    block[1] = 1.0f;
    block[5] = 24.0f;
    ASSERT_EQ(writeBlob(mic, kParams, block, sizeof block), S_OK);
    ReloadCounter reloads;
    ASSERT_EQ(OutputLevelDetectorInit(), 0);
    // Baselines for the comparisons below: seq moves when setters stage tables, forceReq when a
    // mode change is forced.
    const uint32_t seqAfterInit = aec::gStaged.seq.load();
    const uint32_t forcedAfterInit = aec::gStaged.forceReq.load();
    EXPECT_NE(seqAfterInit, 0u) << "Init applied the stored block";

    // A change elsewhere in the store, the block unchanged: no setter runs.
    ASSERT_EQ(writeDword(mic, kAutoMute, 1), S_OK);
    // The reload has to be seen first; otherwise the unchanged seq could just mean that the watch
    // thread had not run yet.
    reloads.waitFor(1);
    EXPECT_EQ(aec::gStaged.seq.load(), seqAfterInit);

    // Changed block: the setters run, no forced change.
    block[5] = 48.0f;
    ASSERT_EQ(writeBlob(mic, kParams, block, sizeof block), S_OK);
    reloads.waitFor(2);
    const uint32_t seqChanged = aec::gStaged.seq.load();
    EXPECT_GT(seqChanged, seqAfterInit);
    EXPECT_EQ(aec::gStaged.forceReq.load(), forcedAfterInit);

    // Element 0 = 1.0 forces the mode change.
    block[0] = 1.0f;
    ASSERT_EQ(writeBlob(mic, kParams, block, sizeof block), S_OK);
    reloads.waitFor(3);
    EXPECT_GT(aec::gStaged.seq.load(), seqChanged);
    // Exactly one more than after Init: the second reload, with element 0 still 0, added none.
    EXPECT_EQ(aec::gStaged.forceReq.load(), forcedAfterInit + 1);
    // Closed inside the test body, while the counter the hook points to is still alive.
    EXPECT_EQ(OutputLevelDetectorClose(), 0);
}

TEST_F(Machine, AudioThreadSeesWholeBlocks) {
    standard();
    // The blocks differ in every element, 100 to 183 against 200 to 283, so a mixture of the two
    // matches neither.
    float a[84], b[84];
    for (int i = 0; i < 84; ++i) {
        a[i] = 100.0f + static_cast<float>(i);  // element 1 non-zero: canceller bypassed
        b[i] = 200.0f + static_cast<float>(i);
    }
    ASSERT_EQ(writeBlob(mic, kParams, a, sizeof a), S_OK);
    ReloadCounter reloads;
    ASSERT_EQ(OutputLevelDetectorInit(), 0);

    std::atomic<bool> done{false};
    std::atomic<unsigned> torn{0}, calls{0};
    std::thread audio([&] {
        std::vector<float> in = ramp(2 * 192), out(2 * 192), fe(192);
        float det;
        while (!done.load()) {
            OutputLevelDetector(in.data(), out.data(), fe.data(), 2, 48000, &det);
            calls.fetch_add(1);
            // Read on the thread that has just processed a block, to look at the parameters that
            // call worked with.
            const float* p = aec::frontend::testing::appliedParameters();
            const bool isA = std::memcmp(p, a, sizeof a) == 0;
            const bool isB = std::memcmp(p, b, sizeof b) == 0;
            // Counted here and checked after the join, so the loop keeps running through all the
            // writes.
            if (!isA && !isB) torn.fetch_add(1);
        }
    });
    constexpr unsigned kWrites = 40;
    for (unsigned w = 1; w <= kWrites; ++w) {
        // Block a is already stored, so the odd writes bring b and the even ones a, and each write
        // is a real change.
        ASSERT_EQ(writeBlob(mic, kParams, (w % 2) ? b : a, sizeof a), S_OK);
        // Waiting after each write keeps two changes from merging into one reload.
        reloads.waitFor(w);
    }
    // The thread uses locals by reference, so it is stopped and joined before they are read for
    // the last time and go out of scope.
    done = true;
    audio.join();
    EXPECT_EQ(torn.load(), 0u);
    // Without a single audio call the zero torn blocks would prove nothing.
    EXPECT_GT(calls.load(), 0u);
}

TEST_F(Machine, InitRollsBackUnderInjectedFailures) {
    standard();
    // A failing CoInitializeEx is reported by the return value 1; the failures of the later steps
    // leave Init as an ApoException.
    struct Case {
        const char* call;
        uint32_t code;
        bool throws;
        int result;
    } cases[] = {
        {"CoInitializeEx", static_cast<uint32_t>(E_OUTOFMEMORY), false, 1},
        {"RegOpenKeyExW", ERROR_ACCESS_DENIED, true, 0},
        {"CreateThread", ERROR_NOT_ENOUGH_MEMORY, true, 0},
        {"CoCreateInstance", static_cast<uint32_t>(E_OUTOFMEMORY), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        win32::fault::inject(c.call, 1, c.code, 100);
        // A value Init is not expected to return, so a result left unset cannot pass for one.
        int r = -1;
        bool threw = false;
        try {
            r = OutputLevelDetectorInit();
        } catch (const ApoException&) {
            threw = true;
        }
        // The injected failure must be gone before the checks: the test calls CoInitializeEx
        // itself and then runs Init again.
        win32::fault::clear();
        EXPECT_EQ(threw, c.throws);
        if (!c.throws) {
            EXPECT_EQ(r, c.result);
        }
        EXPECT_FALSE(gInitialised.load());
        // COM was left: this thread can join the multithreaded apartment.
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_OK and not S_FALSE: COM answers S_FALSE when the thread is already initialised, which
        // would mean that Init left its own initialisation behind.
        EXPECT_EQ(hr, S_OK);
        if (SUCCEEDED(hr)) CoUninitialize();
        // And a later Init works.
        EXPECT_EQ(OutputLevelDetectorInit(), 0);
        EXPECT_EQ(OutputLevelDetectorClose(), 0);
        EXPECT_FALSE(gInitialised.load());
    }
}

}  // namespace
