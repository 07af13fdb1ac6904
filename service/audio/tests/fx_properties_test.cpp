// The effect-property readers of the capture endpoint and the parameter watch.
#include <signal.h>
#include <sys/wait.h>

#include "audio_fixture.h"
#include "common/device_interface.h"
#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "sim/devices.h"
#include "sim/factory.h"
#include "soundry/audio/audio_control.h"
#include "soundry/audio/fx_properties.h"
#include "umdf/test_host.h"

namespace fx_properties_test {

using namespace audio_fixture;

// Blob and Word store under this key, and most Readers tests ask for it, so a test decides alone
// whether an endpoint has the value.
constexpr PROPERTYKEY kKey{{0x5C85275F, 0x6B4E, 0x4094, {0xB5, 0x8F, 0x2C, 0xEE, 0x42, 0x7F, 0x91, 0xF1}}, 900};

// The number goes into the first field and the last byte, so endpoints added with different
// numbers get different GUIDs: 2 gives 0x11110002 in front and 2 at the end.
GUID Guid(unsigned n) { return GUID{0x11110000u + n, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, static_cast<BYTE>(n)}}; }

// Unlike the control tests, this fixture brings no endpoints of its own; each test adds those it
// needs. The members are destroyed in reverse order, so the machine root outlives the others.
struct Readers : ::testing::Test {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    Apartment apartment;
    Traces traces;

    std::u16string Add(EDataFlow flow, unsigned n, const std::u16string& name) {
        std::u16string id;
        win32::audio::EndpointSpec spec;
        spec.flow = flow;
        spec.guid = Guid(n);
        spec.friendly_name = name;
        spec.description = name;
        EXPECT_EQ(win32::audio::add_endpoint(spec, &id), S_OK);
        return id;
    }
    // The variant only borrows the vector's memory, so it must not be passed to PropVariantClear,
    // which would try to free it. The vector is taken by value because the blob needs a pointer to
    // writable bytes.
    void Blob(const std::u16string& id, std::vector<BYTE> bytes) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_BLOB;
        pv.blob = {static_cast<ULONG>(bytes.size()), bytes.data()};
        ASSERT_EQ(win32::audio::write_effect(id, kKey, pv), S_OK);
    }
    // The value goes through ulVal whatever the type says. The members of the union share their
    // storage, so VT_I4 carries the same bits as VT_UI4 and only the type differs; with VT_EMPTY
    // the value means nothing.
    void Word(const std::u16string& id, VARTYPE vt, ULONG value) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = vt;
        pv.ulVal = value;
        ASSERT_EQ(win32::audio::write_effect(id, kKey, pv), S_OK);
    }
    // Counts the trace left by the read of a single endpoint, which lets a test see how many
    // endpoints were tried and not just what came back.
    std::size_t PerEndpointReads() { return traces.count_containing("GetFxPropertiesValueEx2 bRegType"); }
};

TEST_F(Readers, NoCaptureEndpointGivesNotFoundWithoutReadingAnyEndpoint) {
    Add(eRender, 1, u"Realtek Speaker");
    BYTE buffer[4] = {};
    const DWORD capacity = sizeof buffer;
    // The only endpoint is a render one. The reader has to report that nothing was found without
    // trying it, which the count of 0 confirms.
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer, &capacity), ERROR_NOT_FOUND);
    EXPECT_EQ(PerEndpointReads(), 0u);
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer, nullptr), ERROR_BAD_ARGUMENTS);
}

TEST_F(Readers, TheExternalFormIsNotBuiltInButStillReadAsACodecMicrophone) {
    const auto external = Add(eCapture, 1, u"マイク (外付け Realtek High Definition Audio)");
    // This name carries the external mark too, but it also contains "Realtek Microphone", and that
    // is enough for the reader to accept it.
    const auto both = Add(eCapture, 2, u"Realtek Microphone (外付け Realtek High Definition Audio)");
    Blob(external, {1, 2, 3});
    Blob(both, {4, 5, 6});
    EXPECT_FALSE(IsBuiltInMicrophoneName(u"マイク (外付け Realtek High Definition Audio)"));
    EXPECT_TRUE(IsBuiltInMicrophoneName(u"マイク (Realtek High Definition Audio)"));
    EXPECT_TRUE(IsBuiltInMicrophoneName(u"マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)"));
    BYTE buffer[3] = {};
    const DWORD capacity = sizeof buffer;
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer, &capacity), 0);
    // The external endpoint was added first and has a value as well, so getting 4, 5, 6 shows that
    // it was passed over and not merely empty.
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 3), (std::vector<BYTE>{4, 5, 6}));
    EXPECT_EQ(PerEndpointReads(), 1u);  // the external one was not read
}

TEST_F(Readers, AMatchingEndpointWithoutTheValueHandsOnToTheNext) {
    Add(eCapture, 1, u"Realtek Microphone (one)");
    Add(eCapture, 2, u"Other microphone");
    const auto jack = Add(eCapture, 3, u"Realtek Audio Jack Microphone");
    Word(jack, VT_UI4, 300);
    DWORD value = 0;
    const DWORD capacity = sizeof value;
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, &value, &capacity), 0);
    EXPECT_EQ(value, 300u);
    // The first Realtek microphone matches by name but has no value, so the search goes on to the
    // jack and stops there. "Other microphone" does not match and adds no read.
    EXPECT_EQ(PerEndpointReads(), 2u);
}

TEST_F(Readers, TheValueTypesAndTheCapacity) {
    const auto mic = Add(eCapture, 1, u"Realtek Microphone");
    // Each case stores its value on the same endpoint, replacing that of the case before. A block
    // that is too long is cut to the capacity, whereas a word is written whole or not at all. 300
    // is 1 * 256 + 44, so its bytes in memory are 44, 1, 0, 0.
    struct Case {
        const char* what;
        std::function<void()> store;
        DWORD capacity;
        LONG result;
        std::vector<BYTE> buffer;  // after the read, from a buffer of 0xEE bytes
    } cases[] = {
        {"a longer block", [&] { Blob(mic, {1, 2, 3, 4, 5, 6}); }, 4, ERROR_MORE_DATA, {1, 2, 3, 4, 0xEE, 0xEE}},
        {"a block that fits", [&] { Blob(mic, {7, 8}); }, 4, 0, {7, 8, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"a word", [&] { Word(mic, VT_UI4, 300); }, 4, 0, {44, 1, 0, 0, 0xEE, 0xEE}},
        {"a word into three bytes", [&] { Word(mic, VT_UI4, 300); }, 3, ERROR_MORE_DATA,
         {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"a signed word", [&] { Word(mic, VT_I4, 300); }, 4, ERROR_INVALID_DATA, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"an empty value", [&] { Word(mic, VT_EMPTY, 0); }, 4, ERROR_NOT_FOUND, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        c.store();
        // The buffer is larger than any capacity passed, and filled with a known byte, so a write
        // past the capacity shows up as a changed byte instead of damaging memory.
        std::vector<BYTE> buffer(6, 0xEE);
        const DWORD capacity = c.capacity;
        EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer.data(), &capacity), c.result) << c.what;
        // The reader does not report the needed size through the capacity, not even with
        // ERROR_MORE_DATA, so a caller cannot learn from it how much to allocate.
        EXPECT_EQ(capacity, c.capacity) << c.what;
        EXPECT_EQ(buffer, c.buffer) << c.what;
    }
}

TEST_F(Readers, StringsCountCharactersAndALongerOneIsNotCopied) {
    const auto mic = Add(eCapture, 1, u"Realtek Microphone");
    std::u16string text = u"abc";
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    // The variant points into text, which must stay alive and unchanged until write_effect has
    // returned.
    pv.pwszVal = text.data();
    ASSERT_EQ(win32::audio::write_effect(mic, kKey, pv), S_OK);
    WCHAR buffer[6];
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    // The capacity is in characters and includes the terminator: "abc" needs 3 + 1 = 4 and just
    // fits.
    DWORD capacity = 4;
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer, &capacity), 0);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    // One character short. Unlike a block, a string is not cut: the buffer becomes an empty
    // string, and the second character still holds the filler.
    capacity = 3;
    EXPECT_EQ(GetFxCapturePropertiesValue(&kKey, buffer, &capacity), ERROR_MORE_DATA);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], u'x');
}

TEST_F(Readers, TheEndpointGuidIsReadThroughThePolicyConfigObject) {
    sim::create_codec_notebook(true);
    WCHAR guid[260] = {};
    // Again characters, not bytes: it is the length of the array, where sizeof would give twice as
    // much.
    const DWORD capacity = 260;
    EXPECT_EQ(GetFxCapturePropertiesValue(&PKEY_AudioEndpoint_GUID, guid, &capacity), 0);
    EXPECT_EQ(guid[0], u'{');
    EXPECT_EQ(traces.count("GetFxPropertiesValueEx2 bRegType = 0\n"), 1u);
    BYTE block[8];
    const DWORD blockCapacity = sizeof block;
    // The result is left unchecked because the small buffer may well not fit the block. What
    // counts is the trace with bRegType = 1, while the GUID above was read with 0.
    GetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_KC_Param, block, &blockCapacity);
    EXPECT_GE(traces.count("GetFxPropertiesValueEx2 bRegType = 1\n"), 1u);  // the user store opens
}

// ---- The parameter watch ---------------------------------------------------------------------

struct Watch : AudioFixture {
    std::unique_ptr<CAudioControl> control;
    // A member rather than a constant, so that a derived fixture can choose another machine before
    // it calls SetUp here.
    sim::MicMachine machine = sim::MicMachine::kc;
    void SetUp() override {
        AudioFixture::SetUp();
        ASSERT_EQ(sim::create_factory_notebook(true, machine), S_OK);
        control = std::make_unique<CAudioControl>();
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, and the control may not exist
        // then. Stopping comes before destroying it, so that the watch thread has ended by then; a
        // second Stop after the test's own does no harm.
        if (control) control->Stop();
        control.reset();
        AudioFixture::TearDown();
    }
    void Store(const PROPERTYKEY& key, std::vector<BYTE> bytes) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_BLOB;
        pv.blob = {static_cast<ULONG>(bytes.size()), bytes.data()};
        // The value goes to every capture endpoint with effects, so the reader finds the same
        // block whichever of them it picks.
        for (const auto& id : sim::codec_notebook_effect_endpoints(eCapture))
            ASSERT_EQ(win32::audio::write_effect(id, key, pv), S_OK);
    }
    // Reads through the same function the watch uses. The size must cover the whole block, since a
    // longer one would come back as ERROR_MORE_DATA and fail the expectation.
    std::vector<BYTE> Stored(const PROPERTYKEY& key, std::size_t size) {
        std::vector<BYTE> bytes(size);
        const DWORD capacity = static_cast<DWORD>(size);
        EXPECT_EQ(GetFxCapturePropertiesValue(&key, bytes.data(), &capacity), 0);
        return bytes;
    }
    void StoreWord(EDataFlow flow, const PROPERTYKEY& key, DWORD value) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_UI4;
        pv.ulVal = value;
        for (const auto& id : sim::codec_notebook_effect_endpoints(flow)) ASSERT_EQ(win32::audio::write_effect(id, key, pv), S_OK);
    }
    // The watch runs on its own thread, so the tests follow it by its traces. A rise in reads
    // shows that it woke; only a rise in restarts shows that it found a different block. Telling
    // the two apart needs both counts.
    std::size_t Reads() { return traces.count("GetFxCapturePropertiesValue OK.\n"); }
    std::size_t Restarts() { return traces.count("[CAudioControl::RegNotifyThread] The registry changed.\n"); }
};

TEST_F(Watch, OnlyADifferentEngineBlockRestartsTheCapture) {
    const auto block = Stored(PKEY_KWT_MTGMIC_KC_Param, 15810);
    // Generation and function come before Start, because they decide which block is watched, or
    // whether there is one at all.
    control->SetGenAndFunction(8, 0xA, 2, 0x1);
    control->Start();
    ASSERT_TRUE(RunUntil([&] { return Reads() >= 2; }));  // the block and the endpoint's GUID
    Settle();

    const std::size_t before = Reads();
    Store(PKEY_KWT_MTGMIC_LevDet, {1, 2, 3, 4});  // another value: a wake, no restart
    ASSERT_TRUE(RunUntil([&] { return Reads() > before; }));
    EXPECT_EQ(Restarts(), 0u);

    auto changed = block;
    // Exclusive or with a value other than zero changes the byte whatever it held, so the new
    // block is sure to differ from the old one.
    changed[100] ^= 0x5A;
    Store(PKEY_KWT_MTGMIC_KC_Param, changed);
    ASSERT_TRUE(RunUntil([&] { return Restarts() == 1; }));
    const std::size_t now = Reads();
    Store(PKEY_KWT_MTGMIC_KC_Param, changed);  // the same block again
    ASSERT_TRUE(RunUntil([&] { return Reads() > now; }));
    // The wake is already proven by the extra read. Settling gives a mistaken second restart time
    // to appear before the count is checked. The comparison has to be with the block last seen, as
    // the one from the start would still differ.
    Settle();
    EXPECT_EQ(Restarts(), 1u);

    control->Stop();  // ends the watch within its wait
    EXPECT_EQ(control->GetRegNotifyThread(), nullptr);
}

TEST_F(Watch, WithoutAnEngineTheWatchEndsAtOnce) {
    control->SetGenAndFunction(8, 0xA, 2, 0x0);
    control->Start();
    // The thread is still created, but ends by itself. Its handle has to be looked at before Stop,
    // after which GetRegNotifyThread gives null.
    ASSERT_TRUE(RunUntil([&] { return WaitForSingleObject(control->GetRegNotifyThread(), 0) == WAIT_OBJECT_0; }));
    control->Stop();
    EXPECT_EQ(Reads(), 0u);
    EXPECT_EQ(traces.count("[CAudioControl::RegNotifyThread] no parameter block to watch.\n"), 1u);
}

TEST_F(Watch, OnAnAIMachineTheBeamFormingBlockIsWatched) {
    const auto block = Stored(PKEY_KWT_MTGMIC_BF_KC_Param, 32639);
    // With generation 5 and function 0x8 the watch looks at the beamforming block, where
    // generation 2 with 0x1 above looked at the other one. Changing a byte of the wrong block
    // would bring no restart, and the wait below would fail.
    control->SetGenAndFunction(8, 0xA, 5, 0x8);
    control->Start();
    ASSERT_TRUE(RunUntil([&] { return Reads() >= 2; }));
    Settle();
    auto changed = block;
    changed[200] ^= 0x5A;
    Store(PKEY_KWT_MTGMIC_BF_KC_Param, changed);
    ASSERT_TRUE(RunUntil([&] { return Restarts() == 1; }));
}

TEST_F(Watch, StopEndsTheWatchAlsoWhenNoChangeCame) {
    control->SetGenAndFunction(8, 0xA, 3, 0x2);
    control->Start();
    // Waiting for the first reads makes sure that the watch is under way, so Stop has to end a
    // running thread and not one that has barely begun.
    ASSERT_TRUE(RunUntil([&] { return Reads() >= 2; }));
    control->Stop();
    EXPECT_EQ(control->GetRegNotifyThread(), nullptr);
    EXPECT_EQ(Restarts(), 0u);
}

// The real control driver in its host process, on this machine: a beamforming notebook in a
// single-talker meeting.
struct DriverWatch : Watch {
    // Stays at -1 until a host has been started; TearDown relies on that to know whether there is
    // a process to end.
    pid_t host = -1;
    void SetUp() override {
        // Has to come before Watch::SetUp, which builds the notebook from this member.
        machine = sim::MicMachine::bf;
        Watch::SetUp();
        // The meeting state is stored on the render endpoints, while the blocks are on the capture
        // side. It is in place before the driver host starts, so the driver can find it from the
        // beginning.
        StoreWord(eRender, PKEY_MSY_LaunchedMeeting, 1);
        StoreWord(eRender, PKEY_MSY_MTGSP_Mode, 2);
        host = umdf::testing::start_driver_host(SOUNDRY_DRIVER_HOST, SOUNDRY_DRIVER_LIBRARY);
        ASSERT_GT(host, 0);
    }
    void TearDown() override {
        Watch::TearDown();
        // This guard matters: kill with -1 would signal every process the user may signal, and
        // with 0 the test's own process group.
        if (host <= 0) return;
        ::kill(host, SIGTERM);
        int status = 0;
        // Waiting for the child collects its exit state, so no zombie process is left behind and
        // the host is gone before the next test starts its own.
        EXPECT_EQ(::waitpid(host, &status, 0), host);
    }
    DWORD SetNsLevel(DWORD level) {
        const auto path = sim::first_interface(GUID_DEVINTERFACE_MSY);
        if (!path) return ERROR_FILE_NOT_FOUND;
        HANDLE driver = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (driver == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD bytes = 0;
        const BOOL ok = DeviceIoControl(driver, IOCTL_MSY_SET_NS_LEVEL_MTG, &level, sizeof level, nullptr, 0, &bytes, nullptr);
        // The error code is taken before CloseHandle, which could overwrite it. The function
        // returns a Win32 code on each path, with ERROR_SUCCESS when the request went through.
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(driver);
        return error;
    }
};

TEST_F(DriverWatch, TheDriversNoiseLevelRequestRestartsTheCaptureOnce) {
    const auto middle = Stored(PKEY_KWT_MTGMIC_BF_KC_Param, 32639);
    control->SetGenAndFunction(8, 0xA, 3, 0x7);
    control->Start();
    ASSERT_TRUE(RunUntil([&] { return Reads() >= 2; }));
    Settle();

    // The high level: the driver stores the level and its preset as the block in force.
    ASSERT_EQ(SetNsLevel(2), static_cast<DWORD>(ERROR_SUCCESS));
    // Read straight after the request with no wait in between, so the driver must have stored the
    // new block by the time DeviceIoControl returns. Only the restart comes later, through the
    // watch.
    EXPECT_NE(Stored(PKEY_KWT_MTGMIC_BF_KC_Param, 32639), middle);
    ASSERT_TRUE(RunUntil([&] { return Restarts() == 1; }));

    // The same level again writes the same block: the watch wakes and restarts nothing.
    const std::size_t now = Reads();
    ASSERT_EQ(SetNsLevel(2), static_cast<DWORD>(ERROR_SUCCESS));
    // An unchanged restart count means something only once the watch has woken, so the extra read
    // is awaited first.
    ASSERT_TRUE(RunUntil([&] { return Reads() > now; }));
    Settle();
    EXPECT_EQ(Restarts(), 1u);
}

}  // namespace fx_properties_test
