// EndpointPick's save and restore on the codec notebook, inside the test process and as a
// program beside its INI file.
#include <windows.h>

#include <mmdeviceapi.h>
#include <objbase.h>
#include <policyconfig.h>

#include "endpointpick.h"
#include "sim/audio.h"
#include "tool_support.h"
#include "win32/fault.h"

namespace setup_tools {
namespace {

// This is the path the tool is given. ini() in the fixture names the same file below the machine
// root, so a test saves through one and checks through the other, and both must change together.
constexpr const WCHAR* kIni = u"C:\\Tools\\EndpointPick.ini";
// These are UTF-8 and are compared byte for byte with the INI file, so case, spacing and the ®
// sign all count.
const std::string kSpeaker = "スピーカー (Realtek Speaker)";
const std::string kArray = "マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)";

// The fixture provides a machine whose render default is the speaker and whose capture default is
// the microphone array; digital_ is the other render endpoint, which tests switch to when they
// need a changed default.
class EndpointPickTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // The tool runs on this thread and the helpers below create COM objects themselves, so COM
        // has to be up before any of them is called.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        sim::create_codec_notebook(true);
        fs::create_directories(root() / "drives" / "c" / "Tools");
        speaker_ = *sim::find_endpoint("Realtek Speaker");
        digital_ = *sim::find_endpoint("Digital Output");
        array_ = *sim::find_endpoint("マイク配列");
    }
    void TearDown() override {
        // The limit on which policy interface is answered outlives a test, so it is lifted here;
        // otherwise make_default() would fail in the tests that follow.
        win32::audio::answer_policy_config_only(nullptr);
        CoUninitialize();
    }

    fs::path ini() const { return root() / "drives" / "c" / "Tools" / "EndpointPick.ini"; }
    // The tool gets the raw command line with the program name in front, so finding the switches
    // in it is tested as well.
    static int pick(const WCHAR* line) { return endpointpick::RunEndpointPickWith(line, kIni); }

    // Returns the endpoint id for the console role, or an empty string when any step fails, since
    // each call runs only if the one before it succeeded.
    static std::u16string default_of(EDataFlow flow) {
        IMMDeviceEnumerator* e = nullptr;
        IMMDevice* d = nullptr;
        LPWSTR id = nullptr;
        std::u16string out;
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(&e))) &&
            SUCCEEDED(e->GetDefaultAudioEndpoint(flow, eConsole, &d)) && SUCCEEDED(d->GetId(&id)))
            out = id;
        // CoTaskMemFree accepts null, so a failed chain needs no test here; the id was already
        // copied into the result.
        CoTaskMemFree(id);
        if (d) d->Release();
        if (e) e->Release();
        return out;
    }
    // A failed assertion ends this helper but not the test that called it. It asks for
    // IID_IPolicyConfig, so it must run before a test limits the interfaces to another one.
    static void make_default(const std::u16string& id) {
        IPolicyConfig* policy = nullptr;
        ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                                               reinterpret_cast<void**>(&policy))));
        ASSERT_TRUE(SUCCEEDED(policy->SetDefaultEndpoint(id.c_str(), eConsole)));
        policy->Release();
    }

    // Built from the endpoints found in SetUp, not from the current defaults. After
    // make_default(digital_) it therefore still describes the earlier save, which is how tests
    // show that a restore leaves [GET_DEVICE] alone.
    std::string saved() const {
        return "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(speaker_) + "\r\nRender_Name=" + kSpeaker +
               "\r\nCapture_GUID=" + win32::utf16_to_utf8(array_) + "\r\nCapture_Name=" + kArray + "\r\n";
    }

    std::u16string speaker_, digital_, array_;
};

TEST_F(EndpointPickTest, SavesTheFourKeysInOrder) {
    EXPECT_EQ(pick(u"EndpointPick.exe -w"), 0);
    EXPECT_EQ(slurp(ini()), saved());
}

TEST_F(EndpointPickTest, SaveThenRestoreReplacesNothing) {
    // With both switches the save runs first, so the restore compares the defaults with values
    // written a moment before and finds nothing to change.
    EXPECT_EQ(pick(u"EndpointPick.exe -w -r"), 0);
    EXPECT_EQ(slurp(ini()), saved() + "[SET_DEVICE]\r\nRender=Not replace\r\nCapture=Not replace\r\n");
}

TEST_F(EndpointPickTest, AChangedDefaultIsReplacedByTheSavedOne) {
    ASSERT_EQ(pick(u"EndpointPick.exe -w"), 0);
    make_default(digital_);
    // "-rw" holds "-r" only: the saved defaults stay as they were.
    EXPECT_EQ(pick(u"EndpointPick.exe -rw"), 0);
    EXPECT_EQ(default_of(eRender), speaker_);
    EXPECT_EQ(default_of(eCapture), array_);
    EXPECT_EQ(slurp(ini()), saved() + "[SET_DEVICE]\r\nRender=Replaced\r\nCapture=Not replace\r\n");
}

TEST_F(EndpointPickTest, TheNameDecidesCaseSensitively) {
    // The saved name differs from the current speaker's only in letter case, while the saved id is
    // the digital output's. The default moves to the digital output, so the name is what is
    // compared and the id is what is set.
    write_file(ini(), "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(digital_) +
                          "\r\nRender_Name=スピーカー (realtek speaker)\r\n");
    EXPECT_EQ(pick(u"EndpointPick.exe -r"), 0);
    EXPECT_EQ(default_of(eRender), digital_);
    // No Capture_Name: the restore ends after the render flow.
    EXPECT_EQ(slurp(ini()), "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(digital_) +
                                "\r\nRender_Name=スピーカー (realtek speaker)\r\n[SET_DEVICE]\r\nRender=Replaced\r\n");
}

TEST_F(EndpointPickTest, NothingHappensWithoutSwitchesOrSavedNames) {
    // Here "-w" and "-r" occur within the program's own path, quoted or not, and must not count as
    // switches; "-x" is a switch the tool does not act on.
    for (const WCHAR* line : {u"EndpointPick.exe", u"\"C:\\my-w-r tools\\EndpointPick.exe\"", u"C:\\a-w\\EndpointPick.exe",
                              u"C:\\a-r\\EndpointPick.exe -x"}) {
        EXPECT_EQ(pick(line), 0);
        EXPECT_FALSE(fs::exists(ini()));
    }
    // Without Render_Name the restore stops before the capture flow. Capture_Name=x matches no
    // current name, so going on would have added a [SET_DEVICE] section, and the unchanged file
    // shows that it did not.
    const std::string no_render = "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(digital_) +
                                  "\r\nCapture_Name=x\r\nCapture_GUID=" + win32::utf16_to_utf8(array_) + "\r\n";
    write_file(ini(), no_render);
    EXPECT_EQ(pick(u"EndpointPick.exe -r"), 0);
    EXPECT_EQ(slurp(ini()), no_render);
    EXPECT_EQ(default_of(eCapture), array_);
}

// A save killed before its rename leaves its temporary file; the next start removes those of
// writers that no longer run, and only those.
TEST_F(EndpointPickTest, LeftoversOfAKilledSaveGoAtTheNextStart) {
    const fs::path folder = ini().parent_path();
    const std::string own = std::to_string(GetCurrentProcessId());
    // The names end in a process id and a counter. These ids lie just below 2^32 and stand for
    // processes that are not running.
    const std::vector<std::string> gone = {"EndpointPick.ini.tmp-4294967290-1", "EndpointPick.ini.tmp-4294967291-17"};
    // After the first, each name departs from the pattern in one way: a tail after the counter, no
    // counter, an empty or non-numeric id, another base name, another suffix.
    const std::vector<std::string> kept = {"EndpointPick.ini.tmp-" + own + "-1",  // a writer still running
                                           "EndpointPick.ini.tmp-4294967290-1-x", "EndpointPick.ini.tmp-4294967290",
                                           "EndpointPick.ini.tmp--1", "EndpointPick.ini.tmp-x-1",
                                           "Other.ini.tmp-4294967290-1", "EndpointPick.ini.old"};
    for (const auto& name : gone) write_file(folder / name, "[GET_DEVICE]\r\n");
    for (const auto& name : kept) write_file(folder / name, "[GET_DEVICE]\r\n");
    // A folder stays even though its name fits the pattern and its id belongs to no running
    // process.
    fs::create_directories(folder / "EndpointPick.ini.tmp-4294967292-1");
    // No switch is given, so the clean-up does not depend on saving or restoring.
    EXPECT_EQ(pick(u"EndpointPick.exe"), 0);
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "EndpointPick.ini.tmp-4294967292-1"));
}

TEST_F(EndpointPickTest, ThePolicyObjectIsAskedForItsThreeInterfaces) {
    ASSERT_EQ(pick(u"EndpointPick.exe -w"), 0);
    // The default is changed before the limit is set, because make_default() needs the first
    // interface itself.
    make_default(digital_);
    win32::audio::answer_policy_config_only(&IID_PolicyConfigAlt2);
    EXPECT_EQ(pick(u"EndpointPick.exe -r"), 0);
    EXPECT_EQ(default_of(eRender), speaker_);
    // None of them: nothing is set, and the tool says so.
    win32::audio::answer_policy_config_only(nullptr);
    make_default(digital_);
    // No interface has the null id, so every request to the policy object is refused.
    win32::audio::answer_policy_config_only(&GUID_NULL);
    EXPECT_EQ(pick(u"EndpointPick.exe -r"), 1);
    EXPECT_EQ(default_of(eRender), digital_);
    EXPECT_NE(slurp(ini()).find("Render=Failed\r\n"), std::string::npos);
}

TEST_F(EndpointPickTest, AFailedChangeIsReportedAsFailed) {
    ASSERT_EQ(pick(u"EndpointPick.exe -w"), 0);
    make_default(digital_);
    win32::fault::Scope faults;
    // Armed after make_default(), whose own SetDefaultEndpoint call would otherwise use up the
    // fault.
    win32::fault::inject("SetDefaultEndpoint", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(pick(u"EndpointPick.exe -r"), 1);
    EXPECT_EQ(default_of(eRender), digital_);
    EXPECT_EQ(slurp(ini()), saved() + "[SET_DEVICE]\r\nRender=Failed\r\nCapture=Not replace\r\n");
}

TEST_F(EndpointPickTest, AFailingWriteEndsTheProgram) {
    win32::fault::Scope faults;
    // The first two writes are Render_GUID and Render_Name, so the third, Capture_GUID, fails. The
    // file keeps the two finished keys and the restore asked for by "-r" does not start.
    win32::fault::inject("WritePrivateProfileStringW", 3, ERROR_ACCESS_DENIED);
    EXPECT_EQ(pick(u"EndpointPick.exe -w -r"), 1);
    EXPECT_EQ(slurp(ini()), "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(speaker_) + "\r\nRender_Name=" +
                                kSpeaker + "\r\n");
}

TEST_F(EndpointPickTest, AFlowWithoutADefaultIsSavedEmpty) {
    win32::fault::Scope faults;
    // The second enumerator (the capture flow's) cannot be created.
    win32::fault::inject("CoCreateInstance", 2, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(pick(u"EndpointPick.exe -w"), 0);
    // Both capture keys are still written, with empty values, and the exit code stays 0.
    EXPECT_EQ(slurp(ini()), "[GET_DEVICE]\r\nRender_GUID=" + win32::utf16_to_utf8(speaker_) + "\r\nRender_Name=" +
                                kSpeaker + "\r\nCapture_GUID=\r\nCapture_Name=\r\n");
}

TEST_F(EndpointPickTest, TheProgramWritesTheIniBesideItself) {
    const fs::path folder = root() / "drives" / "c" / "Program Files" / "Marlow-w";
    fs::create_directories(folder);
    // The program is copied because it places its INI file in the folder it runs from.
    fs::copy_file(ENDPOINTPICK_EXE, folder / "EndpointPick.exe");
    const ToolRun first = run((folder / "EndpointPick.exe").string(), {});  // "-w" in the folder's name only
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_FALSE(fs::exists(folder / "EndpointPick.ini"));
    const ToolRun save = run((folder / "EndpointPick.exe").string(), {"-w"});
    EXPECT_EQ(save.exit_code, 0) << save.err;
    EXPECT_EQ(slurp(folder / "EndpointPick.ini"), saved());
    EXPECT_EQ(save.out + save.err, "");
}

}  // namespace
}  // namespace setup_tools
