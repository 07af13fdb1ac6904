// The settings-change workers against a scripted device, with the recorder as the audio control:
// the state refresh's writes and checks, the voice registration and its cancellation, the watched
// key and the session gate.
#include "service_support.h"

#include <fstream>
#include <sstream>

#include "win32/session.h"

namespace workers_test {

using namespace service_test;

constexpr char16_t kGuid[] = u"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";
const std::u16string kCaptureKey = std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\") +
                                   kGuid + u"\\FxProperties";
// The key below the endpoint's properties that the workers prefer to watch. Creating it also
// creates kCaptureKey above it, so a test of the fallback has to create only the upper key.
const std::u16string kUserKey = kCaptureKey + u"\\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User";

// The two kinds of machine differ in the microphone words alone; those decide whether changes go
// to the beamforming calls or to the speech-enhancement ones.
enum class Machine { beamforming, ai };

void SetMachine(Machine machine) {
    m_dwGeneration = 8;
    m_Function = 0xA;
    m_dwGenerationMic = machine == Machine::ai ? 5 : 3;
    m_FunctionMic = machine == Machine::ai ? 0xF : 0x7;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails a comparison with real content.
std::string HostText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lets the workers run on virtual time for about `d` (nothing beyond it).
void RunFor(std::chrono::milliseconds d) {
    // Ends when the clock reaches the limit or as soon as the next pending deadline lies beyond
    // it. It is meant for showing that something does not happen in that time, so it has no result
    // to check.
    const auto limit = win32::clock::monotonic() + d;
    PumpUntil([&] { return win32::clock::next_deadline() > limit; }, limit);
}

// Runs the worker functions directly on the test thread against an open driver connection; the
// derived fixtures start the real threads.
class WorkerTest : public ServicePartsTest {
protected:
    PublishedDevice device;

    WorkerTest() { EXPECT_TRUE(m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY)); }

    void Launched(DWORD v) {  // as GetLaunchedMTG returns it
        // Splits the mode into the two driver answers: v = 3 gives flag 1 and speaker setting 2,
        // and v = 0 gives 0 for both.
        device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, v ? 1u : 0u);
        device->answer(IOCTL_MSY_GET_ALL_SP_MTG, v ? v - 1 : 0u);
    }
    // The headphone state is the first DWORD of an 8 byte answer; the rest stays zero.
    void Headphone(DWORD h) {
        std::vector<BYTE> out(8, 0);
        std::memcpy(out.data(), &h, sizeof h);
        device->answer(IOCTL_MSY_GET_RLTK_INFO, Answer{STATUS_SUCCESS, out});
    }
};

// ---- headphoneUpdate -----------------------------------------------------------------------------

struct HeadphoneCase {
    // For headphone state h and launched mode v, writes lists the driver writes that must follow,
    // in this order and with nothing in between.
    Machine machine;
    DWORD h, v;
    std::vector<std::pair<DWORD, DWORD>> writes;
};

TEST_F(WorkerTest, HeadphoneUpdateWritesTheEffectiveStates) {
    const DWORD bf = IOCTL_MSY_SET_BEAMFORMING_MTG, ai = IOCTL_MSY_SET_AISPEECHENHANCE_MTG,
                pm = IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG;
    // Without headphones beamforming is on for modes 1 and 3 and off for 2, 4 and 0; with
    // headphones mode 2 turns it on as well, and the unknown mode 9 writes nothing. On the other
    // machine speech enhancement is on for each launched mode listed, and the personal model
    // follows the same split: mode 4 gives 1 and 0 without headphones, but 1 and 1 with them.
    const HeadphoneCase cases[] = {
        {Machine::beamforming, 0, 1, {{bf, 1}}},  {Machine::beamforming, 0, 3, {{bf, 1}}},
        {Machine::beamforming, 0, 2, {{bf, 0}}},  {Machine::beamforming, 0, 4, {{bf, 0}}},
        {Machine::beamforming, 0, 0, {{bf, 0}}},  {Machine::beamforming, 1, 2, {{bf, 1}}},
        {Machine::beamforming, 1, 0, {{bf, 0}}},  {Machine::beamforming, 1, 9, {}},
        {Machine::ai, 0, 1, {{ai, 1}, {pm, 1}}},  {Machine::ai, 0, 3, {{ai, 1}, {pm, 1}}},
        {Machine::ai, 0, 2, {{ai, 1}, {pm, 0}}},  {Machine::ai, 0, 4, {{ai, 1}, {pm, 0}}},
        {Machine::ai, 0, 0, {{ai, 0}, {pm, 0}}},  {Machine::ai, 1, 4, {{ai, 1}, {pm, 1}}},
        {Machine::ai, 1, 0, {{ai, 0}, {pm, 0}}},
    };
    // The user's own switches are all on, so the expected values depend only on the mode and the
    // headphones.
    device->answer(IOCTL_MSY_GET_BEAMFORMING_UI_MTG, 1);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, 1);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ai " << (c.machine == Machine::ai) << " h " << c.h << " v " << c.v);
        SetMachine(c.machine);
        Launched(c.v);
        Headphone(c.h);
        // The remembered state is made the opposite of h, because an unchanged headphone state
        // sends nothing.
        m_dwHeadPhone = c.h ? 0 : 1;  // a change
        device->clear_sent();
        EXPECT_EQ(headphoneUpdate(), c.h);
        EXPECT_EQ(device->writes(), c.writes);
    }
}

// With readable switches this same situation, mode 1 without headphones, writes 1 and 1. A switch
// that cannot be read counts as off, and the zeros are still written instead of being left out.
TEST_F(WorkerTest, FailedSwitchReadsOfTheAIPathWriteOff) {
    SetMachine(Machine::ai);
    Launched(1);
    Headphone(0);
    m_dwHeadPhone = 1;
    device->fail(IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG);
    device->fail(IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG);
    headphoneUpdate();
    const std::vector<std::pair<DWORD, DWORD>> expected{{IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 0},
                                                        {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0}};
    EXPECT_EQ(device->writes(), expected);
}

// ---- deviceNameChange ----------------------------------------------------------------------------

struct NameCase {
    std::u16string name;
    Machine machine;
    DWORD beamforming;           // the driver's setting
    std::string beamformingCall;  // the engine call that must follow
    int aiStateCalls;             // UpdateAISpeechEnhanceState calls (names 2 and 3: twice)
    bool offWritten;              // SetBeamformingMTG 0 (with m_bRedraw set before)
};

TEST_F(WorkerTest, BeamformingFollowsTheDriverOnlyOnTheBuiltInArray) {
    // The first four names are built-in microphones, and there the engine gets the value the
    // driver answers. The last two are external: the driver says 1, but the engine is told 0 and
    // the driver is set to 0. Two spellings of the array name are covered, with and without the
    // trademark sign, and both lead to two state calls.
    const NameCase cases[] = {
        {u"内蔵マイク (Realtek High Definition Audio)", Machine::beamforming, 1, "UpdateBeamFormingState(1)", 0, false},
        {u"内蔵マイク (Realtek High Definition Audio)", Machine::ai, 0, "UpdateAISpeechEnhanceBeamFormingState(0)", 1,
         false},
        {u"マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)", Machine::ai, 1,
         "UpdateAISpeechEnhanceBeamFormingState(1)", 2, false},
        {u"Microphone Array (デジタルマイク向けインテル スマート・サウンド・テクノロジー)", Machine::ai, 0,
         "UpdateAISpeechEnhanceBeamFormingState(0)", 2, false},
        {u"外付けマイク (Realtek USB Audio)", Machine::beamforming, 1, "UpdateBeamFormingState(0)", 0, true},
        {u"ヘッドセット マイク (USB Headset)", Machine::ai, 1, "UpdateAISpeechEnhanceBeamFormingState(0)", 1, true},
    };
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MTG, 1);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(win32::utf16_to_utf8(c.name));
        SetMachine(c.machine);
        device->answer(IOCTL_MSY_GET_BEAMFORMING_MTG, c.beamforming);
        audio.capture_name = c.name;
        // The recorded calls are counted below, so those of the case before have to go.
        audio.clear();
        device->clear_sent();
        // Raised before each call, because deviceNameChange must leave it at 0 whether or not it
        // writes to the driver.
        m_bRedraw = 1;
        deviceNameChange();
        EXPECT_TRUE(audio.has(c.beamformingCall));
        // The two speech-enhancement calls come in equal number, and not at all on the beamforming
        // machine.
        EXPECT_EQ(audio.count("UpdateAISpeechEnhanceState(1)"), c.aiStateCalls);
        EXPECT_EQ(audio.count("UpdateAISpeechEnhanceSetAiModelState(1)"), c.aiStateCalls);
        const auto writes = device->writes();
        EXPECT_EQ(writes.size(), c.offWritten ? 1u : 0u);
        if (c.offWritten && !writes.empty()) { EXPECT_EQ(writes[0], std::pair(IOCTL_MSY_SET_BEAMFORMING_MTG, 0u)); }
        EXPECT_EQ(m_bRedraw, 0);
    }
}

TEST_F(WorkerTest, AMissingPersonalModelSwitchesItOffInTheDriver) {
    SetMachine(Machine::ai);
    // The engine reports that the personal model could not be set. Both the effective state and
    // the user's switch are then turned off, so that the driver does not go on showing a model
    // that is not in use.
    audio.ai_model_state_result = FALSE;
    deviceNameChange();
    const std::vector<std::pair<DWORD, DWORD>> expected{{IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0},
                                                        {IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0}};
    EXPECT_EQ(device->writes(), expected);
}

// ---- ChangeThread ---------------------------------------------------------------------------------

class ChangeThreadTest : public WorkerTest {
protected:
    HANDLE thread = nullptr;
    // The machine words and the events have to be ready before the thread starts, since it waits
    // on the events. They are manual-reset: a change stays signalled until the worker resets it,
    // and a stop stays signalled for good.
    ChangeThreadTest() {
        SetMachine(Machine::beamforming);
        for (HANDLE& e : audio.events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, ChangeThread, nullptr, 0, nullptr);
    }
    ~ChangeThreadTest() override {
        // events[1] is the stop. The thread must be over before the events are closed and before
        // the base class takes the scripted device away. After a test that has already stopped it,
        // setting the event again does no harm and the wait succeeds at once.
        SetEvent(audio.events[1]);
        EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
        CloseHandle(thread);
        for (HANDLE e : audio.events) CloseHandle(e);
    }
};

TEST_F(ChangeThreadTest, AnUnchangedHeadphoneSendsNothingButTheNamesAreChecked) {
    Headphone(0);
    SetEvent(audio.events[0]);
    // This call comes from the name check, so seeing it shows that the pass went on after the
    // unchanged headphone state.
    ASSERT_TRUE(PumpUntil([&] { return audio.has("UpdateBeamFormingState(0)"); }));
    EXPECT_TRUE(device->writes().empty());
    // The worker itself has to reset the manual-reset event, or it would run the same change again
    // and again.
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(audio.events[0], 0) == WAIT_TIMEOUT; }));
}

TEST_F(ChangeThreadTest, OutsideTheConsoleSessionAChangeWaitsAndAStopStillEnds) {
    // The session is switched before the change is signalled; otherwise the worker could take it
    // up while the gate is still open.
    ASSERT_TRUE(win32::session::switch_console(2));
    SetEvent(audio.events[0]);
    RunFor(std::chrono::seconds(2));
    // No engine call after two seconds means that the change is held back. The stop must then get
    // through although the change is still pending.
    EXPECT_EQ(audio.count("UpdateBeamFormingKeyCancelState"), 0);
    SetEvent(audio.events[1]);
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
    // Preset to a value the thread does not return, so a failed query is not taken for exit code
    // 0.
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
}

// ---- The registry workers -------------------------------------------------------------------------

class RegistryWorkerTest : public WorkerTest {
protected:
    // Both stay null until a test starts them, and the destructor passes over a null handle. A
    // test that closes a worker's handle itself must therefore set it back to null.
    HANDLE worker = nullptr;
    HANDLE quitWorker = nullptr;
    std::u16string recordings;  // the recording folder, under the user's profile

    // Prepares a user's profile for the registration: the made model in the service's local
    // folder, a recording folder under Documents, and driver answers that name a recording there.
    // No worker is started and no registry key exists yet, so a test can choose what the workers
    // find.
    RegistryWorkerTest() {
        SetMachine(Machine::ai);
        audio.endpoint_guid = kGuid;
        // In both pairs index 0 is the change event and index 1 the stop. The change events are
        // manual-reset, which lets Change look at them without using them up.
        for (HANDLE* pair : {m_hRegistryEvent, m_hRegistryEvent_Quit})
            for (int i = 0; i < 2; ++i) pair[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WCHAR path[MAX_PATH]{};
        SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path);
        PathAppendW(path, u"MarlowSy");
        CreateDirectoryW(path, nullptr);
        // Copied before the file name is appended to the same buffer, since the service keeps only
        // the folder.
        wcscpy_s(m_szModelFolder, MAX_PATH, path);
        PathAppendW(path, u"EnhanceModel.bin");
        WriteFileText(path, "made model");
        SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path);
        PathAppendW(path, u"Documents");
        CreateDirectoryW(path, nullptr);
        recordings = path;
        Recording(recordings, u"voice.wav");
        // Start recognises a running worker by this number arriving at the engine.
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, 3);
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MTG, 1);
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, 1);
    }
    ~RegistryWorkerTest() override {
        // Both workers are told to stop before either is waited for, and the events are closed
        // only after both have ended.
        for (HANDLE* pair : {m_hRegistryEvent, m_hRegistryEvent_Quit}) SetEvent(pair[1]);
        for (HANDLE t : {worker, quitWorker}) {
            if (!t) continue;
            EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(t, 0) == WAIT_OBJECT_0; }));
            CloseHandle(t);
        }
        for (HANDLE* pair : {m_hRegistryEvent, m_hRegistryEvent_Quit})
            for (int i = 0; i < 2; ++i) CloseHandle(pair[i]);
    }

    static void WriteFileText(const WCHAR* path, const std::string& text) {
        // Replaces an existing file completely. The handle is opened without sharing, so it has to
        // be closed before a worker can copy or delete the file.
        HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(f);
    }
    static std::u16string Join(const std::u16string& folder, const std::u16string& name) {
        return folder + u"\\" + name;
    }
    // Turns a Windows path into the place where the file lies on the host, so that the results can
    // be checked without the calls under test. The path must be one that can be mapped, because
    // the result is used unchecked.
    std::filesystem::path Host(const std::u16string& path) const { return *win32::to_host_path(path); }

    // The driver keeps folder and file name as two separate texts, and the worker has to join and
    // check them itself.
    void Recording(const std::u16string& folder, const std::u16string& file) {
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, Answer{STATUS_SUCCESS, Text(folder)});
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, Answer{STATUS_SUCCESS, Text(file)});
    }
    static void CreateKey(const std::u16string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // A value written below the key, as the driver writes a meeting setting.
    static void Touch(const std::u16string& path) {
        // Counts up over all tests, so that no write repeats the value before it.
        static DWORD n = 0;
        ++n;
        HKEY key = nullptr;
        // Opens the key and does not create it: a missing key is an error of the test, not
        // something to put right here.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, u"{1315accc-3d6d-499d-a5b8-0fa46b4df6a0},7", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&n), sizeof n),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // A change of the key that `workers` workers take up. A watch may not be armed yet, so the
    // change is written again until enough watches have seen it, but never once one has: a
    // write is signalled before it returns, and a worker's change event stays set until it has
    // read the state. A write after that could reach the watch the worker arms again after its
    // pass, and it would take the change up twice.
    void Change(const std::u16string& key = kUserKey, std::size_t workers = 1) {
        // A pass that takes up a change reads the registration state, so the number of these reads
        // tells how many passes have started.
        const auto reads = [&] { return device->sent(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG).size(); };
        const std::size_t before = reads();
        struct Watcher {
            HANDLE event;
            bool idle = false;  // seen with its event reset: not inside a pass
            bool took = false;  // then seen with its event set
        };
        std::vector<Watcher> watchers;
        if (worker) watchers.push_back({m_hRegistryEvent[0]});
        if (quitWorker) watchers.push_back({m_hRegistryEvent_Quit[0]});
        ASSERT_TRUE(PumpUntil([&] {
            std::size_t took = 0;
            for (Watcher& w : watchers) {  // the events before the reads: a pass reads before it resets
                // A wait of zero only looks at the event; being manual-reset, it stays set for the
                // worker.
                const bool set = WaitForSingleObject(w.event, 0) == WAIT_OBJECT_0;
                // Uses idle as it was in an earlier round, so a set event counts only after it has
                // been seen reset. An event still set from the previous pass is therefore not
                // taken for this change.
                w.took = w.took || (set && w.idle);
                w.idle = w.idle || !set;
                took += w.took;
            }
            // The read count catches a worker that set and reset its event between two looks. With
            // workers = 2 and 5 reads before, the loop ends when both events were seen set or when
            // 7 reads are reached.
            if (took >= workers || reads() >= before + workers) return true;
            Touch(key);
            return false;
        }));
        // On return the state has been read, but the pass may still be running; a test has to wait
        // for the result it needs.
        ASSERT_TRUE(PumpUntil([&] { return reads() >= before + workers; }));
    }
    // A change while the session gate is closed: written until the change event is set.
    void ChangeWhileClosed() {
        // Change cannot be used here: it ends by waiting for a read of the state, which does not
        // come while the gate is closed.
        ASSERT_TRUE(PumpUntil([&] {
            if (WaitForSingleObject(m_hRegistryEvent[0], 0) == WAIT_OBJECT_0) return true;
            Touch(kUserKey);
            return false;
        }));
    }
    void Start(bool withQuit = false) {
        worker = CreateThread(nullptr, 0, ChangeRegistryThread, nullptr, 0, nullptr);
        if (withQuit) quitWorker = CreateThread(nullptr, 0, ChangeRegistryThread_Quit, nullptr, 0, nullptr);
        // Waits for the first worker alone, so that clearing the records after Start does not race
        // with its opening calls. The Quit worker may still be on its way to its watch, which
        // Change makes up for by repeating its write.
        ASSERT_TRUE(WaitUntil([&] { return audio.has("SetAISpeechEnhanceModelNo(3)"); }));
    }
    // The registration states written to the driver, oldest first, as the settings program would
    // see them follow each other.
    std::vector<DWORD> RegistrationWrites() const {
        std::vector<DWORD> out;
        for (const Sent& s : device->sent(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG)) out.push_back(s.value());
        return out;
    }
    // Waits until the registration state was written `n` times.
    bool Registered(std::size_t n) {
        // The last write alone is not enough, since the pass still brings the engine up to date;
        // that call is awaited too. It carries 1 because the driver answers 1 for the enhancement
        // state.
        return PumpUntil([&] { return RegistrationWrites().size() >= n && audio.has("UpdateAISpeechEnhanceState(1)"); });
    }
    DWORD ExitCode(HANDLE t) {
        EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(t, 0) == WAIT_OBJECT_0; }));
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        return code;
    }
};

TEST_F(RegistryWorkerTest, AMadeModelIsCopiedAndSwitchedOn) {
    // The key must exist before the start: a worker that finds none ends instead of waiting for
    // it.
    CreateKey(kUserKey);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 20);
    audio.make = [] { return DWORD{0}; };
    Start();
    // After Start, so that the exact list below holds only the writes of this one registration.
    device->clear_sent();
    Change();
    ASSERT_TRUE(Registered(2));
    EXPECT_EQ(RegistrationWrites(), (std::vector<DWORD>{30, 0}));
    const std::string expectedWav =
        win32::utf16_to_utf8(Join(recordings, u"voice.wav"));
    EXPECT_TRUE(audio.has("SetAISpeechEnhanceWavFile(" + expectedWav + ")"));
    EXPECT_EQ(HostText(Host(Join(recordings, u"EnhanceModel.bin"))), "made model");
    // State 20 asks for a registration. The worker writes 30, has the model made, copies it beside
    // the recording and turns on both switches. The final 0 must come last, because whoever waits
    // for it may rely on the switches.
    const std::vector<std::pair<DWORD, DWORD>> expected{
        {IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 30},
        {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 1},
        {IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 1},
        {IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 0},
    };
    EXPECT_EQ(device->writes(), expected);
}

TEST_F(RegistryWorkerTest, AFailedMakingDeletesTheCopyAndSwitchesOff) {
    CreateKey(kUserKey);
    // A copy from an earlier registration. After a failure it must not stay behind, as it would
    // not belong to the new recording.
    WriteFileText(Join(recordings, u"EnhanceModel.bin").c_str(), "stale");
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 20);
    audio.make = [] { return DWORD{11}; };
    Start();
    device->clear_sent();
    Change();
    ASSERT_TRUE(Registered(2));
    // The code returned by the making, 11, is passed on as the final state.
    EXPECT_EQ(RegistrationWrites(), (std::vector<DWORD>{30, 11}));
    EXPECT_FALSE(std::filesystem::exists(Host(Join(recordings, u"EnhanceModel.bin"))));
    const auto writes = device->writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair{IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0u}),
              writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair{IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0u}),
              writes.end());
}

TEST_F(RegistryWorkerTest, AStateLeftDuringTheMakingIsKept) {
    CreateKey(kUserKey);
    Start();
    for (DWORD left : {15u, 103u}) {
        SCOPED_TRACE(left);
        device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 20);
        // Changes the driver's answer from inside the making, which places the change between the
        // 30 and the final write. The making succeeds, yet the state found afterwards is written
        // and not 0.
        audio.make = [this, left] {
            device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, left);
            return DWORD{0};
        };
        device->clear_sent();
        audio.clear();
        Change();
        ASSERT_TRUE(Registered(2));
        EXPECT_EQ(RegistrationWrites(), (std::vector<DWORD>{30, left}));
    }
}

TEST_F(RegistryWorkerTest, ACancellationThroughTheQuitWorkerReachesTheMaking) {
    CreateKey(kUserKey);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 20);
    // The making ends once the cancellation has been written.
    audio.make = [this] {
        // Runs on the registry worker and keeps the making open until the second write, the 0 of
        // the cancellation, has been made. This fixes the order of the two threads.
        WaitUntil([&] { return RegistrationWrites().size() >= 2; });
        return DWORD{10};
    };
    Start(true);
    device->clear_sent();
    Change(kUserKey, 2);  // both workers; the Quit worker leaves a requested registration alone
    ASSERT_TRUE(WaitUntil([&] { return audio.has("MakeAISpeechEnhanceModel"); }));
    // The settings app asks for the cancellation; the driver's write wakes the Quit worker.
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 40);
    // One worker is enough here: the registry worker is still inside the making, so only the Quit
    // worker can take this change up.
    Change();
    ASSERT_TRUE(Registered(3));
    EXPECT_TRUE(audio.has("QuitAISpeechEnhanceModel"));
    // 30 by the making, 0 by the cancellation, then the state the cancellation left.
    EXPECT_EQ(RegistrationWrites(), (std::vector<DWORD>{30, 0, 40}));
}

TEST_F(RegistryWorkerTest, ARefusedRecordingPathTouchesNothing) {
    CreateKey(kUserKey);
    const std::u16string stale = Join(recordings, u"EnhanceModel.bin");
    WriteFileText(stale.c_str(), "stale");
    Start();
    // A real folder that exists but lies outside the user's profile, so the refusal is not due to
    // a missing folder.
    WCHAR system[MAX_PATH]{};
    GetSystemDirectoryW(system, MAX_PATH);
    struct Refused {
        std::u16string folder, file;
    };
    const Refused cases[] = {
        {system, u"voice.wav"},                                   // outside the profile
        {recordings + u"\\..\\..\\..\\Windows", u"voice.wav"},    // climbing out
        {recordings + u"\\.\\x", u"voice.wav"},                   // a "." part
        {u"Documents", u"voice.wav"},                             // relative
        {u"", u"voice.wav"},                                      // none
        {recordings, u"..\\..\\secret.wav"},                      // the file with a folder
        {recordings, u"a:stream"},                                // a stream part
        {recordings, u""},                                        // no file
        {recordings + u"\\" + std::u16string(230, u'd'), u"voice.wav"},  // too long together
    };
    // The same request as in a good registration, so that the path decides the outcome.
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(win32::utf16_to_utf8(c.folder + u" | " + c.file));
        Recording(c.folder, c.file);
        device->clear_sent();
        audio.clear();
        Change();
        ASSERT_TRUE(Registered(1));
        // A single write of 9, without the 30 before it, shows that the path is refused before the
        // making is announced.
        EXPECT_EQ(RegistrationWrites(), (std::vector<DWORD>{9}));
        EXPECT_FALSE(audio.has("MakeAISpeechEnhanceModel"));
        EXPECT_EQ(audio.count("SetAISpeechEnhanceWavFile"), 0);
        EXPECT_EQ(device->sent(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG).size(), 0u);
        // A failed making deletes the copy, but a refused path must leave it: nothing in that
        // folder may be changed because of a path that was not accepted.
        EXPECT_EQ(HostText(Host(stale)), "stale");
    }
}

TEST_F(RegistryWorkerTest, TheWindows10KeyIsWatchedWhenThereIsNoUserKey) {
    // Only the endpoint's property key is created, without the one below it. The change is written
    // into this key as well, so the worker must be watching it directly.
    CreateKey(kCaptureKey);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 1);
    Start();
    audio.clear();
    Change(kCaptureKey);
    EXPECT_TRUE(PumpUntil([&] { return audio.has("UpdateAISpeechEnhanceState(1)"); }));
}

TEST_F(RegistryWorkerTest, WithoutTheGuidOrTheKeyTheWorkersEnd) {
    audio.endpoint_guid.clear();
    // Exit code 3 means that there is no usable GUID, and 1 that its key does not exist.
    EXPECT_EQ(ExitCode(worker = CreateThread(nullptr, 0, ChangeRegistryThread, nullptr, 0, nullptr)), 3u);
    EXPECT_EQ(ExitCode(quitWorker = CreateThread(nullptr, 0, ChangeRegistryThread_Quit, nullptr, 0, nullptr)), 3u);
    // Closed here because the variables are used again for the next threads.
    CloseHandle(worker);
    CloseHandle(quitWorker);
    // Begins with a proper GUID and ends with a brace, so a check of the start or of the ends
    // alone would let it through and it would be joined into the registry path.
    audio.endpoint_guid = u"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\..\\{x}";  // not a GUID
    EXPECT_EQ(ExitCode(worker = CreateThread(nullptr, 0, ChangeRegistryThread, nullptr, 0, nullptr)), 3u);
    CloseHandle(worker);
    audio.endpoint_guid = kGuid;  // no such endpoint key
    EXPECT_EQ(ExitCode(worker = CreateThread(nullptr, 0, ChangeRegistryThread, nullptr, 0, nullptr)), 1u);
    CloseHandle(worker);
    // Tells the destructor that there is nothing left to wait for or close.
    worker = quitWorker = nullptr;
}

TEST_F(RegistryWorkerTest, OutsideTheConsoleSessionTheChangeWaitsForTheReturn) {
    CreateKey(kUserKey);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 1);
    Start();
    // Reads from the start of the worker would otherwise be counted as reads made while the gate
    // is closed.
    device->clear_sent();
    ASSERT_TRUE(win32::session::switch_console(2));
    ChangeWhileClosed();
    RunFor(std::chrono::seconds(2));
    EXPECT_TRUE(device->sent(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG).empty());
    ASSERT_TRUE(win32::session::switch_console(1));
    // No further write is made after the return: the change that was held back must be enough to
    // start the pass.
    EXPECT_TRUE(PumpUntil([&] { return !device->sent(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG).empty(); }));
}

TEST_F(RegistryWorkerTest, AStopEndsTheWorkerWhileTheGateIsClosed) {
    CreateKey(kUserKey);
    Start();
    ASSERT_TRUE(win32::session::switch_console(2));
    // Leaves the worker waiting at the gate with its change event set, so the stop has to get
    // through in spite of the pending change.
    ChangeWhileClosed();
    RunFor(std::chrono::seconds(1));
    SetEvent(m_hRegistryEvent[1]);
    EXPECT_EQ(ExitCode(worker), 0u);
}

TEST_F(RegistryWorkerTest, TheModelNumberIsGivenWhenItChangesAndKeptWhenItCannotBeRead) {
    CreateKey(kUserKey);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 1);
    Start();
    // One complete pass with records of its own: clearing before the change makes sure that the
    // awaited call belongs to this pass, and only then can the absence of a call be counted.
    auto change = [&] {
        audio.clear();
        Change();
        ASSERT_TRUE(PumpUntil([&] { return audio.has("UpdateAISpeechEnhanceState(1)"); }));
    };
    change();
    // The engine already got 3 at the start and the driver still answers 3, so it is not given
    // again.
    EXPECT_EQ(audio.count("SetAISpeechEnhanceModelNo"), 0);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, 4);
    change();
    EXPECT_TRUE(audio.has("SetAISpeechEnhanceModelNo(4)"));
    // A failed read must not reach the engine as some other number; the 4 given before stays in
    // force.
    device->fail(IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO);
    change();
    EXPECT_EQ(audio.count("SetAISpeechEnhanceModelNo"), 0);
}

}  // namespace workers_test
