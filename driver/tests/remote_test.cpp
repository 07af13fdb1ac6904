// The remote-control device in the test process: the real module (a copy registered on the
// temporary machine root) hosted by the real device host on loopback, the driver under the
// framework, and a recording control device standing first among the control-device
// interfaces, so that every request the sinks and the notification thread send is seen here.
#include <atlbase.h>
#include <upnphost.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <functional>
#include <set>
#include <thread>

#include "audio/engine.h"
#include "bring_up.h"
#include "common/device_interface.h"
#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "driver_fixture.h"
#include "recording_store.h"
#include "remote_description.h"
#include "remote_sinks.h"
#include "service_stubs.h"
#include "sim/packages.h"
#include "test_tone.h"
#include "upnp/upnp.h"
#include "win32/clock.h"
#include "win32/device_server.h"
#include "win32/fault.h"
#include "win32/process.h"
#include "win32/service.h"
#include "win32/wstring.h"


namespace driver_test {
namespace {

namespace fs = std::filesystem;

// A control device that records each request and answers from a table of outputs.
class RecordingDevice : public win32::device::Device {
public:
    struct Seen {
        DWORD code;
        std::vector<BYTE> input;
    };
    void on_request(const win32::device::RequestPtr& r) override {
        NTSTATUS status = STATUS_SUCCESS;
        std::size_t information = 0;
        std::unique_lock lock(mutex);
        if (held_code == r->code()) {
            // Held in its sender's thread (a plain wait: the platform clock does not count it).
            held_code.reset();
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !holding; });
        }
        std::vector<BYTE> input(r->input().begin(), r->input().end());
        if (remembers)
            if (auto read = kReadBack.find(r->code()); read != kReadBack.end()) answers[read->second] = input;
        seen.push_back({r->code(), std::move(input)});
        if (failing.count(r->code())) status = STATUS_UNSUCCESSFUL;
        else if (auto it = answers.find(r->code()); it != answers.end()) {
            information = std::min(it->second.size(), r->output_length());
            std::memcpy(r->output().data(), it->second.data(), information);
        }
        lock.unlock();
        r->complete(status, information);
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    // The next request with `code` waits in its sender's thread until Release.
    void HoldNext(DWORD code) {
        std::lock_guard lock(mutex);
        held_code = code;
    }
    bool WaitUntilHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::vector<Seen> seen;
    std::map<DWORD, std::vector<BYTE>> answers;
    std::set<DWORD> failing;
    // As the driver does: a settings write is what the matching read answers from then on.
    bool remembers = false;

private:
    inline static const std::map<DWORD, DWORD> kReadBack{
        {IOCTL_MSY_SET_ALL_SP, IOCTL_MSY_GET_ALL_SP},
        {IOCTL_MSY_SY_SET_DEQ_EFFECT, IOCTL_MSY_SY_GET_DEQ_EFFECT},
        {IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE, IOCTL_MSY_SY_GET_DEQ_EFFECT}};
    std::condition_variable changed;
    std::optional<DWORD> held_code;
    bool holding = false;
};

std::vector<BYTE> Words(std::initializer_list<DWORD> words) {
    std::vector<BYTE> bytes(words.size() * 4);
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

std::u16string TextAt(const std::vector<BYTE>& bytes, std::size_t offset, std::size_t chars) {
    std::u16string text(chars, u'\0');
    std::memcpy(text.data(), bytes.data() + offset, chars * 2);
    return text.substr(0, text.find(u'\0'));
}

class RemoteTest : public DriverTest {
protected:
    void SetUp() override {
        recorder = std::make_shared<RecordingDevice>();
        publication = win32::device::publish(
            recorder, {u"ROOT\\RECORDER\\0000", {{GUID_DEVINTERFACE_MSY, {}}}, {}, {}, true, 256});
        ASSERT_TRUE(publication);
        DriverTest::SetUp();
        // The fixture's handle goes to the driver's own interface, the second of the class.
        CloseHandle(handle);
        handle = CreateFileW(DriverPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(soundry::upnp::write_settings({"127.0.0.1", 0, 0}));
        ASSERT_NO_FATAL_FAILURE(RegisterModule());
    }
    void TearDown() override {
        UPnPClean();
        driver_testing::ReleaseRemoteSinks();
        win32::fault::clear();
        for (HANDLE p : players) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        DriverTest::TearDown();
        publication.reset();
    }

    std::u16string DriverPath() {
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_MSY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA itf{sizeof itf};
        std::u16string path;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_MSY, 1, &itf)) {
            std::vector<BYTE> buffer(1024);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            detail->cbSize = sizeof *detail;
            if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, 1024, nullptr, nullptr)) path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    // A copy of the module of this test's own (a loaded module keeps its state), registered.
    void RegisterModule() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = root.path() / "system" / "MarlowSyDriver" / (std::string(info->test_suite_name()) + "." + info->name());
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(SYNET_FOLDER))
            fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
        HMODULE module = LoadLibraryW(win32::utf8_to_utf16((folder / "libMsy_Synet.so").string()).c_str());
        ASSERT_NE(module, nullptr);
        auto register_server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(register_server, nullptr);
        ASSERT_EQ(register_server(), S_OK);
    }
    // The Windows path of a file under the machine's system folder.
    std::u16string Windows(const fs::path& path) {
        WCHAR system[MAX_PATH] = {};
        GetSystemDirectoryW(system, MAX_PATH);
        std::u16string text = system;
        for (const auto& part : fs::relative(path, root.path() / "system")) text += u"\\" + win32::utf8_to_utf16(part.string());
        return text;
    }
    DWORD Init(const fs::path& description) {
        return UPnPInit(u"UPNP Device for Soundry Remote Configuration", Windows(description).c_str(),
                        Windows(folder).c_str(), 3200);
    }
    DWORD Init() { return Init(folder / "SyRemoteDevice-Desc.xml"); }

    // Registers the device and waits until the notification thread has opened the recorder,
    // pushed the settings and ended (it finds no watched key on this machine).
    void InitAndSettle() {
        ASSERT_EQ(Init(), 1u);
        ASSERT_NE(sink, nullptr);
        ASSERT_EQ(WaitForSingleObject(sink->m_hNotifyThread, 10000), WAIT_OBJECT_0);
        ASSERT_EQ(sink->m_hDriver.load(), 1u);
        recorder->Take();
        EmptyEventQueue(EventSlot::Service);
        EmptyEventQueue(EventSlot::Net);
    }

    static bool AllClear() {
        return !pSyService && !pSSOService && !pPlyService && !pCDSService && !pAVTService;
    }
    // What the last write of REGKEY_DEVID wrote.
    std::vector<BYTE> LastDeviceIdWrite() {
        for (auto it = store.writes.rbegin(); it != store.writes.rend(); ++it)
            if (!it->capture && it->key == REGKEY_DEVID) return it->bytes;
        return {};
    }
    std::u16string StoredDeviceId() {
        const auto bytes = LastDeviceIdWrite();
        return bytes.size() >= 2 ? TextAt(bytes, 0, bytes.size() / 2) : u"";
    }
    std::size_t StoredDeviceIdBytes() { return LastDeviceIdWrite().size(); }

    // The oldest record of a slot (its first `size` bytes), taken through a request; empty
    // when none waits.
    std::vector<BYTE> TakeRecord(EventSlot slot, std::size_t size) {
        if (!QueuedEventCount(slot)) return {};
        return Send(slot == EventSlot::Net ? IOCTL_MSY_NET_EVENT_NOTIFY : IOCTL_MSY_SERVICE_EVENT_NOTIFY, {}, size).out;
    }
    std::vector<DWORD> ServiceCommands() {
        std::vector<DWORD> commands;
        for (auto record = TakeRecord(EventSlot::Service, 4); record.size() == 4; record = TakeRecord(EventSlot::Service, 4))
            commands.push_back(*reinterpret_cast<const DWORD*>(record.data()));
        return commands;
    }

    void StartPlayer(std::optional<DWORD> session) {
        win32::StartOptions options;
        options.image_name = u"MarlowVelPlayer.exe";
        options.session = session;
        HANDLE p = win32::start_process(sim::standin_program(), options);
        ASSERT_NE(p, nullptr);
        players.push_back(p);
    }

    std::shared_ptr<RecordingDevice> recorder;
    std::unique_ptr<win32::device::Publication> publication;
    RecordingStore store;
    fs::path folder;
    std::vector<HANDLE> players;
};

// --- Registration -------------------------------------------------------------------------------------

TEST_F(RemoteTest, RegistrationSetsTheFiveServicesAdvisesTheSinksAndStoresTheIdentifier) {
    ASSERT_EQ(Init(), 1u);
    EXPECT_TRUE(pSyService && pSSOService && pPlyService && pCDSService && pAVTService);
    EXPECT_NE(sink->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_NE(sink2->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_NE(sink3->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_NE(sink4->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_NE(sink5->m_dwEventCookie, _AtlNotAdvised);
    // The identifier in 64 wide characters: enclosed in delimiters, the UDN's inner text.
    EXPECT_EQ(StoredDeviceIdBytes(), 128u);
    const std::u16string id = StoredDeviceId();
    ASSERT_GE(id.size(), 3u);
    BSTR udn = nullptr;
    ASSERT_EQ(MakeUdnFromDeviceId(id.c_str(), &udn), S_OK);
    EXPECT_EQ(std::u16string(udn), u"uuid:" + id.substr(1, id.size() - 2));
    SysFreeString(udn);
    // The services answer as the registered device's: the constructors' setter calls show.
    CComBSTR state;
    ASSERT_EQ(pAVTService->get_MsyAVT_CurrentTrackURI(&state), S_OK);
    EXPECT_EQ(std::u16string(state.m_str), u"Invalid");
    ULONG version = 0;
    ASSERT_EQ(pSSOService->get_SSO_Version(&version), S_OK);
    EXPECT_EQ(version, 0x01000000u);

    EXPECT_EQ(UPnPClean(), 1u);
    EXPECT_TRUE(AllClear());
    EXPECT_EQ(sink->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_EQ(sink5->m_dwEventCookie, _AtlNotAdvised);
    EXPECT_EQ(UPnPClean(), 1u);  // again: nothing changes
}

TEST_F(RemoteTest, EachFailingStepLeavesACleanStateAndTheNextCallSucceeds) {
    const fs::path empty = folder / "empty.xml";
    std::ofstream(empty).close();
    struct Case {
        const char* name;
        std::function<DWORD()> attempt;
    };
    const std::vector<Case> cases = {
        {"no description", [&] { return Init(folder / "missing.xml"); }},
        {"empty description", [&] { return Init(empty); }},
        {"upnphost stopped",
         [&] {
             win32::set_service_state(u"upnphost", SERVICE_STOPPED);
             const DWORD r = Init();
             win32::set_service_state(u"upnphost", SERVICE_RUNNING);
             return r;
         }},
        {"advise failure",
         [&] {
             win32::fault::inject("DispEventAdvise", 3, static_cast<DWORD>(E_FAIL));
             const DWORD r = Init();
             win32::fault::clear();
             return r;
         }},
        {"identifier write failure",
         [&] {
             store.fail_write = static_cast<int>(store.writes.size());
             const DWORD r = Init();
             store.fail_write = -1;
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.attempt(), 0u);
        EXPECT_TRUE(AllClear());
        EXPECT_EQ(LastDeviceIdWrite(), std::vector<BYTE>(128, 0));
        EXPECT_EQ(Init(), 1u);
        EXPECT_FALSE(AllClear());
        EXPECT_EQ(StoredDeviceId().size() >= 3, true);
        UPnPClean();
    }
}

// --- The event table -----------------------------------------------------------------------------------

TEST_F(RemoteTest, EveryRequestEventSendsItsRequestAfterTheWakeCommand) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    ISyRemoteService* s = pSyService;
    struct Case {
        const char* name;
        std::function<HRESULT()> action;
        DWORD code;
        std::vector<BYTE> input;
    };
    const std::vector<Case> cases = {
        {"mode", [&] { return s->SetSyMode(0, 2); }, IOCTL_MSY_SY_MODE, Words({0, 2})},
        {"hp sel", [&] { return s->SetSyHPSel(1); }, IOCTL_MSY_SY_HP_SEL, Words({1})},
        {"isp mode", [&] { return s->SetSyISPMode(1); }, IOCTL_MSY_SY_ISP_MODE, Words({1})},
        {"level", [&] { return s->SetSyLevel(0, 2, 1, 7); }, IOCTL_MSY_SY_LEVEL, Words({0, 2, 1, 7})},
        {"power", [&] { return s->SetSyPower(1, 1); }, IOCTL_MSY_SY_POWER, Words({1, 1})},
        {"hp type", [&] { return s->SetSyHPType(1); }, IOCTL_MSY_SY_HP_TYPE, Words({1})},
        {"isp level", [&] { return s->SetSyISPLevel(1, 0, 3); }, IOCTL_MSY_SY_ISP_LEVEL, Words({1, 0, 3})},
        {"reset sp", [&] { return s->ResetSP(3); }, IOCTL_MSY_RESET_SP, Words({3})},
        {"reset hp", [&] { return s->ResetHP(2, 1); }, IOCTL_MSY_RESET_HP, Words({2, 1})},
        {"reset isp", [&] { return s->ResetISP(1); }, IOCTL_MSY_RESET_ISP, Words({1})},
        {"delete preset", [&] { return s->DeleteSSOSetting(4); }, IOCTL_MSY_SY_DELETE_SSO_SETTING, Words({4})},
        {"preset number", [&] { return s->SetSSOSettingNo(2); }, IOCTL_MSY_SY_SET_SSO_SETTING_NO, Words({2})},
        {"preset power", [&] { return s->SetSSOPower(1); }, IOCTL_MSY_SY_SET_DEQ_EFFECT, Words({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.action(), S_OK);
        const auto seen = recorder->Take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, c.code);
        EXPECT_EQ(seen[0].input, c.input);
        EXPECT_EQ(ServiceCommands(), std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON});
    }
    // The configuration: eight values in their order.
    EXPECT_EQ(s->SetSSOConfig(1.5f, 2, 3, 4, 5, 6, 7.5f, 8), S_OK);
    auto seen = recorder->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, IOCTL_MSY_SY_SET_SSO_CONFG);
    ASSERT_EQ(seen[0].input.size(), 32u);
    float config[8];
    std::memcpy(config, seen[0].input.data(), 32);
    EXPECT_EQ(config[0], 1.5f);
    EXPECT_EQ(config[6], 7.5f);
    EXPECT_EQ(config[7], 8.0f);
    ServiceCommands();

    // The device event only traces.
    EXPECT_EQ(s->SetSyDevice(1), S_OK);
    EXPECT_TRUE(recorder->Take().empty());
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);

    // Before the device is open every request handler refuses, after the wake command.
    sink->m_hDriver = 0;
    EXPECT_EQ(sink->EvtSy_Mode(nullptr, 0, 2), E_FAIL);
    EXPECT_EQ(sink->EvtSetSSOPower(nullptr, 1), E_FAIL);
    EXPECT_EQ(sink->EvtRequestSyPairing(nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_TRUE(recorder->Take().empty());
    EXPECT_EQ(ServiceCommands(), (std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON, MSYDRV_CMD_MONITOR_ON, MSYDRV_CMD_MONITOR_ON}));
}

TEST_F(RemoteTest, AFailedRequestFailsTheActionAndPushesTheDriversValuesAgain) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    recorder->failing.insert(IOCTL_MSY_SY_MODE);
    recorder->answers[IOCTL_MSY_GET_ALL_SP] = Words({1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 1});
    EXPECT_EQ(sink->EvtSy_Mode(nullptr, 0, 3), E_FAIL);
    const auto seen = recorder->Take();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, IOCTL_MSY_SY_MODE);
    EXPECT_EQ(seen[1].code, IOCTL_MSY_GET_LAUNCHED_VELP);  // the state push follows
    ULONG mode = 9;
    ASSERT_EQ(pSyService->get_Sy_SP_Mode(&mode), S_OK);
    EXPECT_EQ(mode, 1u);
}

TEST_F(RemoteTest, PresetTextsAndBrowse) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    // A preset with a 100-character name: the 65 values in index order and 65 characters.
    std::array<FLOAT, 65> values;
    for (int i = 0; i < 65; ++i) values[i] = static_cast<FLOAT>(i) + 0.5f;
    const std::u16string long_name(100, u'n');
    const HRESULT hr = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return pSyService->SetAllSSO(CComBSTR(long_name.c_str()), values[I]...);
    }(std::make_index_sequence<65>{});
    EXPECT_EQ(hr, S_OK);
    auto seen = recorder->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, IOCTL_MSY_SY_SET_ALL_SSO);
    ASSERT_EQ(seen[0].input.size(), 392u);
    float sent[65];
    std::memcpy(sent, seen[0].input.data(), sizeof sent);
    for (int i = 0; i < 65; ++i) EXPECT_EQ(sent[i], values[i]) << i;
    EXPECT_EQ(TextAt(seen[0].input, 260, 66), std::u16string(65, u'n'));
    ServiceCommands();

    // Metadata longer than its field: the first 63 characters and a terminator.
    EXPECT_EQ(sink5->EvtMsyAVT_SetAVTransportURI(nullptr, 0, CComBSTR(u"http://host/a.mp3"),
                                                 CComBSTR(std::u16string(80, u'm').c_str())),
              S_OK);
    auto record = TakeRecord(EventSlot::Net, 4136);
    ASSERT_EQ(record.size(), 4136u);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(record.data()), MSYNET_CMD_AVT_SET_URI);
    EXPECT_EQ(TextAt(record, 8, 2000), u"http://host/a.mp3");
    EXPECT_EQ(TextAt(record, 4008, 64), std::u16string(63, u'm'));

    // A browse answered by the media player gives the player's result.
    {
        std::thread player([&] {
            Pending p;
            Start(p, IOCTL_MSY_NET_EVENT_NOTIFY, 532);
            Reply r = Finish(p);
            ASSERT_EQ(r.out.size(), 532u);
            const std::vector<BYTE>& payload = r.out;
            EXPECT_EQ(*reinterpret_cast<const DWORD*>(payload.data()), MSYNET_CMD_CDS_BROWSE);
            EXPECT_EQ(TextAt(payload, 4, 64), u"0");
            const std::u16string identity = TextAt(payload, 400, 66);
            std::vector<BYTE> answer(sizeof(msy::BrowseAnswerRecord));
            std::memcpy(answer.data() + offsetof(msy::BrowseAnswerRecord, RequestIdentity), identity.data(),
                        identity.size() * 2);
            const std::u16string result = u"<DIDL-Lite/>";
            std::memcpy(answer.data() + offsetof(msy::BrowseAnswerRecord, Result), result.data(), result.size() * 2);
            const DWORD one = 1;
            std::memcpy(answer.data() + offsetof(msy::BrowseAnswerRecord, NumberReturned), &one, 4);
            EXPECT_EQ(Send(IOCTL_MSY_CD_BROWSE, answer).error, 0u);
        });
        CComBSTR result;
        LONG returned = 0, total = 0, update = 0;
        EXPECT_EQ(pCDSService->MsyCDS_Browse(CComBSTR(u"0"), CComBSTR(u"BrowseDirectChildren"), CComBSTR(u"*"), 0, 10,
                                             CComBSTR(u""), &result, &returned, &total, &update),
                  S_OK);
        player.join();
        EXPECT_EQ(std::u16string(result.m_str ? result.m_str : u""), u"<DIDL-Lite/>");
        EXPECT_EQ(returned, 1);
    }
    // Unanswered: E_ABORT once 5000 ms have passed on the platform clock.
    {
        win32::clock::VirtualClockScope virtual_time;
        const auto start = win32::clock::monotonic();
        std::atomic<bool> done{false};
        HRESULT browse = S_OK;
        win32::clock::Nanos ended{};
        std::thread control_point([&] {
            browse = sink4->EvtMsyCDS_Browse(nullptr, CComBSTR(u"0"), nullptr, nullptr, 0, 1, nullptr,
                                             CComBSTR(u"unanswered-1"));
            ended = win32::clock::monotonic();
            done = true;
        });
        // Time moves on in steps until the handler gives up (every other timed wait of the
        // process just runs earlier).
        while (!done) {
            if (QueuedEventCount(EventSlot::Net)) win32::clock::advance(std::chrono::milliseconds(100));
            std::this_thread::yield();
        }
        control_point.join();
        EXPECT_GE(ended - start, std::chrono::milliseconds(5000));
        EXPECT_EQ(browse, E_ABORT);
    }
}

// --- Play control and the player check -------------------------------------------------------------

TEST_F(RemoteTest, PlayerChecksFollowTheConsoleSession) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    // Play, stop, pause, next and previous only trace.
    EXPECT_EQ(pPlyService->PLYCTRL_Play(), S_OK);
    EXPECT_EQ(pPlyService->PLYCTRL_Next(), S_OK);
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);

    // Without the player: pairing queues only the wake command.
    EXPECT_EQ(pSyService->RequestSyPairing(CComBSTR(u"aa:bb"), CComBSTR(u"phone")), S_OK);
    EXPECT_EQ(ServiceCommands(), std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON});
    EXPECT_EQ(QueuedEventCount(EventSlot::Net), 0u);
    // The player only in session 2: the player-on event asks the service to start it.
    ASSERT_NO_FATAL_FAILURE(StartPlayer(2));
    EXPECT_EQ(pPlyService->PLYCTRL_PlayerIsOn(), S_OK);
    EXPECT_EQ(ServiceCommands(), (std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON, MSYPLAY_CMD_PLAYER_ON}));
    // In the console session: only the wake command; pairing goes to the player.
    ASSERT_NO_FATAL_FAILURE(StartPlayer(WTSGetActiveConsoleSessionId()));
    EXPECT_EQ(pPlyService->PLYCTRL_PlayerIsOn(), S_OK);
    EXPECT_EQ(ServiceCommands(), std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON});
    EXPECT_EQ(sink->EvtRequestSyPairing(nullptr, CComBSTR(u"aa:bb"), CComBSTR(u"phone")), S_OK);
    ServiceCommands();
    const auto record = TakeRecord(EventSlot::Net, 1044);
    ASSERT_EQ(record.size(), 1044u);
    EXPECT_EQ(*reinterpret_cast<const DWORD*>(record.data()), MSYNET_CMD_PAIRING);
    EXPECT_EQ(TextAt(record, 4, 260), u"aa:bb");
    EXPECT_EQ(TextAt(record, 524, 260), u"phone");
    ULONG player = 0;
    ASSERT_EQ(pPlyService->get_PLYCTRL_Player(&player), S_OK);
    EXPECT_EQ(player, 1u);
}

TEST_F(RemoteTest, TransportEventsQueueTheirRecords) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    struct Case {
        const char* name;
        std::function<HRESULT()> action;
        std::vector<BYTE> payload;
    };
    IMsyAVTransportService* t = pAVTService;
    const std::vector<Case> cases = {
        {"play", [&] { return t->MsyAVT_Play(0, CComBSTR(u"1")); }, Words({MSYNET_CMD_AVT_PLAY, 0, 1})},
        {"pause", [&] { return t->MsyAVT_Pause(0); }, Words({MSYNET_CMD_AVT_PAUSE, 0})},
        {"stop", [&] { return t->MsyAVT_Stop(0); }, Words({MSYNET_CMD_AVT_STOP, 0})},
        {"previous", [&] { return t->MsyAVT_Previous(0); }, Words({MSYNET_CMD_AVT_PREVIOUS, 0})},
        {"next", [&] { return t->MsyAVT_Next(0); }, Words({MSYNET_CMD_AVT_NEXT, 0})},
        {"play mode", [&] { return t->MsyAVT_SetPlayMode(0, CComBSTR(u"SHUFFLE")); },
         Words({MSYNET_CMD_AVT_SET_PLAY_MODE, 0, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.action(), S_OK);
        EXPECT_EQ(ServiceCommands(), std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON});
        EXPECT_EQ(TakeRecord(EventSlot::Net, c.payload.size()), c.payload);
    }
    // An unknown play mode is refused by the service: nothing reaches the driver.
    EXPECT_EQ(t->MsyAVT_SetPlayMode(0, CComBSTR(u"SIDEWAYS")), E_INVALIDARG);
    EXPECT_EQ(QueuedEventCount(EventSlot::Net), 0u);
}

// --- State push ---------------------------------------------------------------------------------------------

// Records the effect-settings service's pushes in order.
struct PushRecorder : SyRemoteServiceStub {
    std::vector<std::string> calls;
    template <class... A>
    HRESULT add(const char* name, A... values) {
        std::string call = name;
        ((call += " " + std::to_string(values)), ...);
        calls.push_back(call);
        return S_OK;
    }
    HRESULT SetAllSPInt(ULONG m, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
                        ULONG, ULONG, ULONG s3d, ULONG p) override {
        return add("sp", m, s3d, p);
    }
    HRESULT SetSyHPSelInt(ULONG v) override { return add("hpsel", v); }
    HRESULT SetAllHPInt(ULONG m, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
                        ULONG, ULONG, ULONG, ULONG type, ULONG p) override {
        return add("hp", m, type, p);
    }
    HRESULT SetAllISPInt(ULONG m, ULONG, ULONG, ULONG, ULONG, ULONG p) override { return add("isp", m, p); }
    HRESULT SetSSOPowerInt(ULONG v) override { return add("deq", v); }
    HRESULT SetSy_SPHPPlugInt(ULONG d, ULONG v) override { return add("plug", d, v); }
    HRESULT SetSySoundEffectInt(ULONG d, ULONG v) override { return add("effect", d, v); }
    HRESULT SetSy_OutputDeviceInt(ULONG v) override { return add("output", v); }
};

TEST_F(RemoteTest, TheStatePushReadsTheDriverAndSetsTheVariablesInOrder) {
    ASSERT_NO_FATAL_FAILURE(InitAndSettle());
    PushRecorder pushes;
    ISyRemoteService* registered = pSyService;
    pSyService = &pushes;
    std::vector<DWORD> hp(18, 2), isp(6, 1);
    hp[0] = 3;
    hp[16] = 1;  // HPType
    hp[17] = 1;  // headphone power on
    isp[5] = 0;  // internal-speaker power off: both get 0
    recorder->answers[IOCTL_MSY_GET_ALL_SP] = Words({4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 1});
    recorder->answers[IOCTL_MSY_GET_ALL_HP].assign(reinterpret_cast<BYTE*>(hp.data()), reinterpret_cast<BYTE*>(hp.data() + 18));
    recorder->answers[IOCTL_MSY_GET_ALL_ISP].assign(reinterpret_cast<BYTE*>(isp.data()), reinterpret_cast<BYTE*>(isp.data() + 6));
    recorder->answers[IOCTL_MSY_GET_HP_MODE] = Words({1});
    recorder->answers[IOCTL_MSY_SY_GET_DEQ_EFFECT] = Words({1});
    recorder->answers[IOCTL_MSY_GET_RLTK_INFO] = Words({0, 1});
    struct Case {
        std::vector<BYTE> sphp;
        ULONG output;
    };
    // Both SPHP answers alike here: word 0 is the speaker's for input 0, word 1 the headphone's for input 1.
    for (const Case& c : {Case{Words({0, 0}), 0}, Case{Words({1, 0}), 1}, Case{Words({0, 1}), 2}, Case{Words({1, 1}), 3}}) {
        recorder->answers[IOCTL_MSY_GET_SPHP_INFO] = c.sphp;
        pushes.calls.clear();
        sink->SetAllInt();
        const ULONG plug0 = c.output & 1, plug1 = c.output >> 1;
        EXPECT_EQ(pushes.calls, (std::vector<std::string>{"sp 4 9 1", "hpsel 1", "hp 3 1 0", "isp 1 0", "deq 1",
                                                           "plug 0 " + std::to_string(plug0),
                                                           "plug 1 " + std::to_string(plug1), "effect 0 1",
                                                           "effect 1 1", "output " + std::to_string(c.output)}));
    }
    // The reads, in their order.
    std::vector<DWORD> codes;
    for (const auto& s : recorder->Take()) codes.push_back(s.code);
    const std::vector<DWORD> one_push = {IOCTL_MSY_GET_LAUNCHED_VELP, IOCTL_MSY_GET_SYDRV_GENERATION,
                                         IOCTL_MSY_GET_ALL_SP,        IOCTL_MSY_GET_ALL_HP,
                                         IOCTL_MSY_GET_ALL_ISP,       IOCTL_MSY_GET_HP_MODE,
                                         IOCTL_MSY_SY_GET_DEQ_EFFECT, IOCTL_MSY_GET_RLTK_INFO,
                                         IOCTL_MSY_GET_SPHP_INFO,     IOCTL_MSY_GET_RLTK_INFO,
                                         IOCTL_MSY_GET_SPHP_INFO};
    ASSERT_EQ(codes.size(), 4 * one_push.size());
    EXPECT_TRUE(std::equal(one_push.begin(), one_push.end(), codes.begin()));
    pSyService = registered;
}

// The play-control service's volume and mute pushes, in order; each one signals `pushed`.
struct VolumeRecorder : PlayControlServiceStub {
    std::mutex lock;
    std::vector<std::string> calls;
    HANDLE pushed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~VolumeRecorder() { CloseHandle(pushed); }
    HRESULT add(std::string call) {
        {
            std::lock_guard hold(lock);
            calls.push_back(std::move(call));
        }
        SetEvent(pushed);
        return S_OK;
    }
    HRESULT PLYCTRL_SetMuteInt(ULONG v) override { return add("mute " + std::to_string(v)); }
    HRESULT PLYCTRL_SetVolumeInt(ULONG v) override { return add("volume " + std::to_string(v)); }
    // Waits (bounded) until the last push is `last`, and takes the pushes.
    std::vector<std::string> TakeUntil(const std::string& last) {
        for (;;) {
            {
                std::lock_guard hold(lock);
                if (!calls.empty() && calls.back() == last) return std::exchange(calls, {});
            }
            if (WaitForSingleObject(pushed, 10000) != WAIT_OBJECT_0) {
                std::lock_guard hold(lock);
                return std::exchange(calls, {});
            }
        }
    }
};

TEST_F(RemoteTest, VolumeChangesAndTheDefaultEndpointArePushed) {
    // The built-in speaker (default) and a headset, each with an effect store key.
    const GUID speaker_guid = {0x5eed0000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 1}};
    const GUID headset_guid = {0x5eed0000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 2}};
    std::u16string speaker, headset;
    ASSERT_EQ(win32::audio::add_endpoint({eRender, speaker_guid, u"Speakers (Realtek High Definition Audio)", u"d"}, &speaker),
              S_OK);
    ASSERT_EQ(win32::audio::add_endpoint({eRender, headset_guid, u"Headset (USB Audio)", u"d"}, &headset), S_OK);
    ASSERT_EQ(win32::audio::set_default_endpoint(speaker, eConsole), S_OK);
    const auto fx_key = [](const GUID& g) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (win32::audio::endpoint_key(eRender, g) + u"\\FxProperties").c_str(),
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    };
    HKEY speaker_fx = fx_key(speaker_guid), headset_fx = fx_key(headset_guid);
    store.texts[0][PKEY_AudioEndpoint_GUID] = win32::guid_to_string(speaker_guid);

    ASSERT_EQ(Init(), 1u);
    // Until the thread has pushed the settings (it then waits for changes).
    const auto settled = [&](std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard hold(recorder->mutex);
                if (std::count_if(recorder->seen.begin(), recorder->seen.end(),
                                  [](const auto& s) { return s.code == IOCTL_MSY_GET_SPHP_INFO; }) >= 2)
                    return true;
            }
            std::this_thread::yield();
        }
        return false;
    };
    ASSERT_TRUE(settled());
    recorder->Take();
    VolumeRecorder pushes;
    struct Swap {
        IPlayControlService* registered = pPlyService;
        ~Swap() { pPlyService = registered; }
    } swap;
    pPlyService = &pushes;

    // The headset is not the default: its change is pushed all the same.
    const auto set_volume = [](const std::u16string& id, float level, BOOL mute) {
        CComPtr<IMMDeviceEnumerator> enumerator;
        CComPtr<IMMDevice> device;
        CComPtr<IAudioEndpointVolume> volume;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)),
                  S_OK);
        ASSERT_EQ(enumerator->GetDevice(id.c_str(), &device), S_OK);
        ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume)), S_OK);
        ASSERT_TRUE(SUCCEEDED(volume->SetMute(mute, nullptr)));  // S_FALSE: unchanged
        ASSERT_EQ(volume->SetMasterVolumeLevelScalar(level, nullptr), S_OK);
    };
    ASSERT_NO_FATAL_FAILURE(set_volume(headset, 0.4f, FALSE));
    auto calls = pushes.TakeUntil("volume 40");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "mute 0");
    EXPECT_EQ(calls.back(), "volume 40");
    ASSERT_NO_FATAL_FAILURE(set_volume(speaker, 0.25f, TRUE));
    calls = pushes.TakeUntil("volume 25");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "mute 1");

    // The headset becomes the default: the thread registers again, pushes the new default's
    // volume, and then watches the headset's effect store.
    store.texts[0][PKEY_AudioEndpoint_GUID] = win32::guid_to_string(headset_guid);
    ASSERT_EQ(win32::audio::set_default_endpoint(headset, eConsole), S_OK);
    calls = pushes.TakeUntil("volume 40");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "mute 0");
    ASSERT_TRUE(settled());
    recorder->Take();
    // A change of the headset's store is pushed again (written until the thread, which may not
    // have armed its watch yet, sees one).
    bool pushed_again = false;
    for (DWORD n = 1; n <= 40 && !pushed_again; ++n) {
        ASSERT_EQ(RegSetValueExW(headset_fx, u"changed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4),
                  ERROR_SUCCESS);
        pushed_again = settled(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(pushed_again);
    RegCloseKey(speaker_fx);
    RegCloseKey(headset_fx);
}

// --- Test tone -----------------------------------------------------------------------------------------------

namespace audio_engine = win32::audio::engine;

// Three waveOut devices; the tone belongs on the last whose name has "Realtek" in it.
class RemoteToneTest : public RemoteTest {
protected:
    static constexpr GUID kFirstRealtek{0x7043e000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 1}};
    static constexpr GUID kOther{0x7043e000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 2}};
    static constexpr GUID kLastRealtek{0x7043e000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 3}};

    void SetUp() override {
        RemoteTest::SetUp();
        audio_engine::EndpointConfig render;
        render.flow = eRender;
        for (const GUID& g : {kFirstRealtek, kOther, kLastRealtek}) ASSERT_EQ(audio_engine::write_config(g, render), S_OK);
        audio_engine::set_wave_out_devices(WaveOutDevices);
        ASSERT_NO_FATAL_FAILURE(InitAndSettle());
        // The bring-up thread would register the device again once the clock has moved on by
        // its phase limit.
        StopComThread();
        recorder->answers[IOCTL_MSY_GET_ALL_SP] = Words({2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 1, 9});
        recorder->answers[IOCTL_MSY_SY_GET_DEQ_EFFECT] = Words({1});
        virtual_time.emplace();
    }
    void TearDown() override {
        // A tone still playing is cancelled; its restore runs on a thread of its own and signals
        // the process-wide restore event when done. It is awaited here, or it would end in the
        // next test and its signal would stand for that test's restore.
        const bool playing = pSSOService && Status() == 1;
        if (pSSOService) pSSOService->SSO_CancelProc();
        virtual_time.reset();
        if (playing) EXPECT_EQ(WaitForSingleObject(driver_testing::ToneRestoredEvent(), 10000), WAIT_OBJECT_0);
        RemoteTest::TearDown();
        audio_engine::set_wave_out_devices(nullptr);
    }

    static std::vector<audio_engine::WaveOutDevice> WaveOutDevices() {
        return {{win32::audio::endpoint_id(eRender, kFirstRealtek), u"Realtek Digital Output"},
                {win32::audio::endpoint_id(eRender, kLastRealtek), u"Realtek Speaker"},
                {win32::audio::endpoint_id(eRender, kOther), u"USB Headset"}};
    }
    ULONG Status() {
        ULONG status = 9;
        EXPECT_EQ(pSSOService->get_SSO_Status(&status), S_OK);
        return status;
    }
    std::vector<std::pair<DWORD, std::vector<BYTE>>> Requests() {
        std::vector<std::pair<DWORD, std::vector<BYTE>>> out;
        for (auto& s : recorder->Take()) out.emplace_back(s.code, std::move(s.input));
        return out;
    }
    // The engine's periods go by until the restore after WOM_DONE has run (at most `periods`,
    // enough for WOM_DONE to have come). The restore runs on a worker in real time, which may
    // still be busy once the periods are over: the clock then stands still while it finishes.
    bool PlayUntilRestored(int periods) {
        for (int i = 0; i < periods; ++i) {
            if (WaitForSingleObject(driver_testing::ToneRestoredEvent(), 0) == WAIT_OBJECT_0) return true;
            win32::clock::advance_when_blocked(1);
        }
        return WaitForSingleObject(driver_testing::ToneRestoredEvent(), 10000) == WAIT_OBJECT_0;
    }
    // What the restore sends: the saved speaker record with its word 17 cleared, and the DEQ word.
    static std::vector<std::pair<DWORD, std::vector<BYTE>>> Restored() {
        return {{IOCTL_MSY_SET_ALL_SP, Words({2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0})},
                {IOCTL_MSY_SY_SET_DEQ_EFFECT, Words({1})}};
    }
    static std::vector<std::pair<DWORD, std::vector<BYTE>>> Started() {
        std::vector<DWORD> flat(18, 0);
        flat[16] = 1;  // the power word: the effect stays on, every level flat
        return {{IOCTL_MSY_GET_ALL_SP, {}},
                {IOCTL_MSY_SY_GET_DEQ_EFFECT, {}},
                {IOCTL_MSY_SET_ALL_SP, std::vector<BYTE>(reinterpret_cast<BYTE*>(flat.data()),
                                                         reinterpret_cast<BYTE*>(flat.data() + 18))},
                {IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE, Words({0})}};
    }

    std::optional<win32::clock::VirtualClockScope> virtual_time;
};

TEST_F(RemoteToneTest, PlaysTheSweepFlatOnTheLastRealtekDeviceAndRestoresAfterWomDone) {
    EXPECT_EQ(pSSOService->SSO_StartProc(), S_OK);
    EXPECT_EQ(Requests(), Started());
    EXPECT_EQ(ServiceCommands(), std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON});
    EXPECT_EQ(Status(), 1u);
    // A second start while the tone plays is refused and changes nothing.
    EXPECT_EQ(pSSOService->SSO_StartProc(), E_FAIL);
    EXPECT_TRUE(Requests().empty());
    ServiceCommands();

    ASSERT_TRUE(PlayUntilRestored(2000));  // eight passes of 43008 frames: 717 periods
    EXPECT_EQ(Requests(), Restored());
    EXPECT_EQ(Status(), 0u);

    std::vector<float> played;
    unsigned channels = 0;
    ASSERT_EQ(audio_engine::read_sink(kLastRealtek, &played, &channels), S_OK);
    ASSERT_EQ(channels, 2u);
    ASSERT_GE(played.size(), 2u * 8 * 43008);
    const auto sample = [&](std::size_t frame, unsigned channel) {
        return static_cast<int>(std::lround(played[2 * frame + channel] * 32768.0f));
    };
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sample(i, 0), 8) << i;
    EXPECT_EQ(sample(512, 0), 15865);
    EXPECT_EQ(sample(512, 1), 0);
    for (std::size_t i : {std::size_t{0}, std::size_t{512}, std::size_t{8191}})
        EXPECT_EQ(sample(14336 + i, 1), TestToneSamples[i]) << i;
    EXPECT_EQ(sample(43008 + 512, 0), 15865);  // the second pass
    std::vector<float> elsewhere;
    audio_engine::read_sink(kFirstRealtek, &elsewhere, nullptr);
    EXPECT_TRUE(std::all_of(elsewhere.begin(), elsewhere.end(), [](float v) { return v == 0; }));

    // The tone can be started again.
    EXPECT_EQ(pSSOService->SSO_StartProc(), S_OK);
    EXPECT_EQ(Requests(), Started());
}

TEST_F(RemoteToneTest, CancelMidToneRestoresAtOnceAndAllowsTheNextStart) {
    EXPECT_EQ(pSSOService->SSO_StartProc(), S_OK);
    EXPECT_EQ(Requests(), Started());
    for (int i = 0; i < 20; ++i) win32::clock::advance_when_blocked(1);
    EXPECT_EQ(pSSOService->SSO_CancelProc(), S_OK);
    ASSERT_EQ(WaitForSingleObject(driver_testing::ToneRestoredEvent(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Requests(), Restored());
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(ServiceCommands(), (std::vector<DWORD>{MSYDRV_CMD_MONITOR_ON, MSYDRV_CMD_MONITOR_ON}));
    // A cancel without a tone restores nothing.
    EXPECT_EQ(pSSOService->SSO_CancelProc(), S_OK);
    EXPECT_TRUE(Requests().empty());

    EXPECT_EQ(pSSOService->SSO_StartProc(), S_OK);
    EXPECT_EQ(Requests(), Started());
    EXPECT_EQ(Status(), 1u);
}

// A start that comes while the cancelled tone's restore is still on its way waits for it: it
// saves the user's settings (not the flat ones), and the restore cannot undo its flat settings
// or its status. The restore's first request is held at the device until the start has either
// gone on (it looks for its output) or waits.
TEST_F(RemoteToneTest, AStartRightAfterACancelWaitsForTheRestore) {
    recorder->remembers = true;
    ASSERT_EQ(pSSOService->SSO_StartProc(), S_OK);
    ASSERT_EQ(Requests(), Started());
    recorder->HoldNext(IOCTL_MSY_SET_ALL_SP);
    ASSERT_EQ(pSSOService->SSO_CancelProc(), S_OK);
    ASSERT_TRUE(recorder->WaitUntilHolding());

    std::atomic<bool> went_on{false};
    audio_engine::set_wave_out_devices([&] {
        went_on = true;
        return WaveOutDevices();
    });
    const std::size_t waiting = win32::clock::waiting_count();
    HRESULT second = E_PENDING;
    std::thread start([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // as the device host's workers run actions
        second = pSSOService->SSO_StartProc();
        CoUninitialize();
    });
    const auto give_up = std::chrono::steady_clock::now() + win32::clock::kSafetyTimeout;
    while (!went_on && win32::clock::waiting_count() <= waiting && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    if (went_on) start.join();  // the restore then lands after everything the start wrote
    recorder->Release();
    if (start.joinable()) start.join();
    ASSERT_EQ(WaitForSingleObject(driver_testing::ToneRestoredEvent(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(second, S_OK);
    auto expected = Restored();
    for (auto& request : Started()) expected.push_back(request);
    EXPECT_EQ(Requests(), expected);
    EXPECT_EQ(Status(), 1u);

    // The second tone's end brings the user's settings back.
    EXPECT_EQ(pSSOService->SSO_CancelProc(), S_OK);
    ASSERT_EQ(WaitForSingleObject(driver_testing::ToneRestoredEvent(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Requests(), Restored());
    EXPECT_EQ(Status(), 0u);
}

// A start whose save read fails ends with E_FAIL before anything is flattened, and does not
// keep later starts out.
TEST_F(RemoteToneTest, AFailedSaveReadFlattensNothing) {
    recorder->failing.insert(IOCTL_MSY_SY_GET_DEQ_EFFECT);
    EXPECT_EQ(pSSOService->SSO_StartProc(), E_FAIL);
    const auto seen = Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, IOCTL_MSY_SY_GET_DEQ_EFFECT);
    EXPECT_EQ(Status(), 0u);
    recorder->failing.clear();
    EXPECT_EQ(pSSOService->SSO_StartProc(), S_OK);
    EXPECT_EQ(Requests(), Started());
}

TEST(TestToneTable, TellingValues) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(TestToneSamples[i], 8) << i;
    EXPECT_EQ(TestToneSamples[512], 15865);
    EXPECT_EQ(TestToneSamples[kTestToneSampleCount - 1], 8);
}

}  // namespace
}  // namespace driver_test
