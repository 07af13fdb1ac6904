// Runs the real soundry-sim program on a temporary machine root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/command.h"
#include "win32/test_support.h"

// Starts the soundry-sim executable as a separate process for each command and checks its exit
// status and what it printed. Each test has its own temporary machine root, which the program
// finds through the inherited environment, so what one command leaves there is met by the next
// command and by Win32 calls made in the test process. Several tests use that in both directions:
// they change a service through the program and query it here, or write an event or a registry
// value here and read it back through the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The exit code stays -1 when the program could not be started or was ended by a signal. A normal
// exit gives 0 to 255, so -1 can't be mistaken for one.
struct SimRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Gives an empty string for a file that can't be opened. Bytes are taken as they are, zeros
// included, so it also serves for the PNG.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SimProgram : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;  // also exported as SOUNDRY_ROOT to the program

    // Runs the program to its end with the given arguments. Output goes to two files instead of
    // pipes, so a child that prints a lot can't block while the test waits for it. Both files are
    // truncated by each run, so runs must follow one another, and a result has to be read into the
    // returned value before the next one starts.
    SimRun sim(std::vector<std::string> args) {
        const fs::path out = root.path() / ".sim-out";
        const fs::path err = root.path() / ".sim-err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), SOUNDRY_SIM_EXE);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, which must not be changed or resized from
        // here until the spawn. The list starts with the program's own path and must end with a
        // null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        SimRun run;
        // The current environment is passed on, so a variable that a test sets with setenv just
        // before the call reaches the program. The result is an error number, not -1 with errno.
        const int spawned = posix_spawn(&pid, SOUNDRY_SIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            // A fatal ASSERT can't be used in a function that returns a value, so the failure is
            // recorded and the caller gets the exit code -1.
            ADD_FAILURE() << "cannot start " << SOUNDRY_SIM_EXE;
            return run;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = slurp(out);
        run.err = slurp(err);
        return run;
    }

    // Asks for the state through the service API in the test process, independent of the text the
    // program prints. Returns 0 if the service can't be opened or queried, which is no valid
    // state, since SERVICE_STOPPED is already 1.
    static DWORD query_in_process(const WCHAR* name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        const BOOL ok = service && QueryServiceStatus(service, &status);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return ok ? status.dwCurrentState : 0;
    }
};

TEST_F(SimProgram, InitSetsUpTheMachineRoot) {
    const SimRun run = sim({"init"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char* folder : {"registry", "devices", "audio", "eventlog", "system/services",
                               "users/user/AppData/Local/Temp", "users/user/AppData/Roaming", "drives/c/Windows"})
        EXPECT_TRUE(fs::is_directory(root.path() / folder)) << folder;
    EXPECT_EQ(sim({"init"}).exit_code, 0);  // again: keeps what is there
}

TEST_F(SimProgram, ServiceStateIsSharedWithTheSystemsQueries) {
    SimRun run = sim({"service", "query", "rpcss"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "rpcss RUNNING\n");

    run = sim({"service", "stop", "rpcss"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "rpcss STOPPED\n");
    EXPECT_EQ(query_in_process(u"rpcss"), SERVICE_STOPPED);

    EXPECT_EQ(sim({"service", "start", "rpcss"}).out, "rpcss RUNNING\n");
    EXPECT_EQ(query_in_process(u"rpcss"), SERVICE_RUNNING);

    run = sim({"service", "query", "NoSuchService"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("does not exist"), std::string::npos);
    // A verb the command doesn't know is a usage error, while a well-formed query for a missing
    // service, as above, fails with 1.
    EXPECT_EQ(sim({"service", "restart", "rpcss"}).exit_code, sim::kUsageError);
}

TEST_F(SimProgram, EventlogShowPrintsTheRecords) {
    EXPECT_EQ(sim({"eventlog", "show", "MarlowSyDriver"}).out, "");  // none yet
    HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
    const WCHAR* text[] = {u"Remote Procedure Call service was not started.\n"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, text, nullptr));
    DeregisterEventSource(source);
    const SimRun run = sim({"eventlog", "show", "MarlowSyDriver"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The line break inside the message is printed as a backslash and an n, so a record stays on
    // one line; the last character here is the real end of that line.
    const std::string record = "\tWarning\t0\t0\tRemote Procedure Call service was not started.\\n\n";
    // Stops the test before the subtraction below can wrap around on short output. Only the end of
    // the output is compared; the text ahead of the tab is merely required to exist.
    ASSERT_GT(run.out.size(), record.size());
    EXPECT_EQ(run.out.substr(run.out.size() - record.size()), record);
    EXPECT_EQ(sim({"eventlog", "show", "../registry"}).exit_code, sim::kUsageError);
}

TEST_F(SimProgram, HelpListsTheRegisteredCommands) {
    SimRun run = sim({"help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* name : {"init", "service", "eventlog"}) EXPECT_NE(run.out.find(name), std::string::npos) << name;
    run = sim({"help", "eventlog"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("<event ID>"), std::string::npos);
    EXPECT_EQ(sim({"frobnicate"}).exit_code, sim::kUsageError);
    EXPECT_EQ(sim({}).exit_code, sim::kUsageError);

    // The option must win over the root in the environment, so the folders have to appear under
    // this other path.
    const fs::path other = root.path() / "other-root";
    EXPECT_EQ(sim({"--root", other.string(), "init"}).exit_code, 0);
    EXPECT_TRUE(fs::is_directory(other / "eventlog"));
}

// A command for the app sent at a time: a time that has passed sends it at once; what is not
// a time, or a time with no command after it, is a usage error.
TEST_F(SimProgram, AppCommandAtATime) {
    ASSERT_EQ(sim({"init"}).exit_code, 0);
    EXPECT_EQ(sim({"app", "--at", "1.5", "list"}).exit_code, 0);
    // A word, a negative number, a number with text after it, and two values that common number
    // parsers accept although they are no usable time: one is not a number, the other far too
    // large.
    for (const char* bad : {"soon", "-3", "12x", "nan", "1e300"})
        EXPECT_EQ(sim({"app", "--at", bad, "tree"}).exit_code, sim::kUsageError) << bad;
    EXPECT_EQ(sim({"app", "--at", "1"}).exit_code, sim::kUsageError);
    EXPECT_EQ(sim({"app", "--at", "1", "--at", "2", "tree"}).exit_code, sim::kUsageError);
}

}  // namespace

namespace {

TEST_F(SimProgram, TypelibShowsAModulesLibraryInOrder) {
    // The library is built by the module's code: not run for a module nobody registered.
    SimRun run = sim({"typelib", "show", SOUNDRY_TYPELIB_SAMPLE});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("not the module of a registered type library"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = {
        "enum SAMPLE_DISPIDS {00000000-0000-0000-0000-000000000000}",
        "    1 const DISPID_SAMPLE_LEVEL",
        "    2 const DISPID_SAMPLE_SETALL",
        "interface ISample {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F11}",
        "    1 propget Level(out,retval UI4* pVal) \"Property Level\"",
        "    1 propput Level(in UI4) \"Property Level\"",
        "    2 method SetAll(in UI4 Mode, in R4 Gain, in BSTR Name, out,retval BSTR* pOld) \"Method SetAll\"",
        "dispinterface _ISampleEvents {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F12}",
        "    1 method LevelChanged(in DISPATCH pService, in UI4 Level) \"Method LevelChanged\"",
        "coclass Sample {7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F13}",
        "    default ISample",
        "    default,source _ISampleEvents",
    };
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";

    // By identifier once registered, to the same text.
    HKEY key = nullptr;
    // The registry layout for type libraries is identifier, version, language in hexadecimal (409
    // is US English) and platform; the module's path is the default value of the last key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"TypeLib\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}\\1.0\\409\\win64", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = win32::utf8_to_utf16(SOUNDRY_TYPELIB_SAMPLE);
    // The size is in bytes and includes the terminating zero: a path of 10 UTF-16 units is stored
    // as 22 bytes.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    run = sim({"typelib", "show", SOUNDRY_TYPELIB_SAMPLE});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    // The identifier is in lower case here and in upper case in the key, so the lookup must ignore
    // case.
    run = sim({"typelib", "show", "{7c1d5e60-2b4a-4f3e-9a61-3e0b5d2c8f10}"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

TEST_F(SimProgram, TypelibNeverRunsTheCodeOfAnUnregisteredFile) {
    const fs::path mark = root.path() / "probe-ran";
    ::setenv("SOUNDRY_PROBE_MARK", mark.c_str(), 1);
    SimRun run = sim({"typelib", "show", SOUNDRY_INITIALISER_PROBE});
    ::unsetenv("SOUNDRY_PROBE_MARK");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("not the module of a registered type library"), std::string::npos) << run.err;
    // The refusal message alone would not show that nothing ran; the missing file is the evidence
    // for that.
    EXPECT_FALSE(fs::exists(mark));
    // A FIFO is looked at without waiting for a writer.
    const fs::path fifo = root.path() / "fifo";
    // Nobody opens the other end, so a plain blocking open in the program would never return, and
    // the test would hang in waitpid.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    run = sim({"typelib", "show", fifo.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("TYPE_E_CANTLOADLIBRARY (0x80029C4A)"), std::string::npos) << run.err;
}

TEST_F(SimProgram, TypelibOfAFileWithoutOneFails) {
    const fs::path readme = root.path() / "README.md";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the program looks at it.
    std::ofstream(readme) << "# Soundry\n";
    SimRun run = sim({"typelib", "show", readme.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("TYPE_E_CANTLOADLIBRARY (0x80029C4A)"), std::string::npos) << run.err;
    // A well-formed identifier with no registration gets a different error from a file that holds
    // no library.
    run = sim({"typelib", "show", "{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F99}"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("TYPE_E_LIBNOTREGISTERED"), std::string::npos) << run.err;
    EXPECT_EQ(sim({"typelib", "show"}).exit_code, sim::kUsageError);
}

}  // namespace

namespace {

TEST_F(SimProgram, RegsvrRegistersAndUnregistersAServer) {
    const std::string classes = "HKCR\\CLSID\\{3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E901}";
    SimRun run = sim({"regsvr", SOUNDRY_COMKIT_SAMPLE});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("DllRegisterServer in"), std::string::npos);
    run = sim({"reg", "query", "HKCR\\CLSID", "/s"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("{3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E901}\\InprocServer32"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ThreadingModel    REG_SZ    Both"), std::string::npos) << run.out;

    run = sim({"regsvr", "/u", SOUNDRY_COMKIT_SAMPLE});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = sim({"reg", "query", "HKCR\\CLSID", "/s"});
    EXPECT_EQ(run.out.find("{3E8A61C0"), std::string::npos) << run.out;

    // Per user through DllInstall only.
    run = sim({"regsvr", "/n", "/i:user", SOUNDRY_COMKIT_SAMPLE});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.find("DllRegisterServer"), std::string::npos);
    EXPECT_NE(sim({"reg", "query", "HKCU\\Software\\Classes\\CLSID", "/s"}).out.find("{3E8A61C0"), std::string::npos);
    // HKCR shows the machine's and the user's classes merged, so the two places are queried
    // separately to prove that only the user's was written.
    EXPECT_EQ(sim({"reg", "query", "HKLM\\SOFTWARE\\Classes\\CLSID", "/s"}).out.find("{3E8A61C0"), std::string::npos);
}

TEST_F(SimProgram, RegsvrFailuresPrintTheHresult) {
    SimRun run = sim({"regsvr", SOUNDRY_TYPELIB_SAMPLE});  // no DllRegisterServer
    EXPECT_EQ(run.exit_code, 1);
    // The code wraps a Win32 error: 0x7F is 127, ERROR_PROC_NOT_FOUND, for the missing entry
    // point. The missing file below gives 0x7E, 126, ERROR_MOD_NOT_FOUND.
    EXPECT_NE(run.err.find("0x8007007F"), std::string::npos) << run.err;
    run = sim({"regsvr", (root.path() / "missing.so").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("0x8007007E"), std::string::npos) << run.err;
    // With /n and no /i there is no entry point left to call, so the combination is refused as a
    // usage error.
    EXPECT_EQ(sim({"regsvr", "/n", SOUNDRY_COMKIT_SAMPLE}).exit_code, sim::kUsageError);
    EXPECT_EQ(sim({"regsvr"}).exit_code, sim::kUsageError);
    EXPECT_EQ(sim({"regsvr", "a.so", "b.so"}).exit_code, sim::kUsageError);
}

}  // namespace

namespace {

// A mono 16-bit WAV file of `seconds` of a 440 Hz tone at `amplitude`.
void WritePlotTone(const fs::path& path, double seconds, double amplitude) {
    // One second gives 48000 frames of 2 bytes, so the data chunk is 96000 bytes and the RIFF size
    // 96036.
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    std::ofstream f(path, std::ios::binary);
    // Both helpers write the bytes as they lie in memory; WAV fields are little-endian, so this
    // needs a little-endian host.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4), u32(36 + frames * 2), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(48000), u32(96000),
        u16(2), u16(16), f.write("data", 4), u32(frames * 2);
    // The amplitude must stay within 1 for the sample to fit 16 bits; 0.5 peaks at about 16383.
    for (std::uint32_t n = 0; n < frames; ++n)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(amplitude * 32767 * std::sin(n * 2 * 3.14159265 * 440 / 48000))));
}

}  // namespace

TEST_F(SimProgram, AudioPlotDrawsTheInputAgainstTheRecording) {
    const fs::path in = root.path() / "in.wav", out = root.path() / "out.wav", png = root.path() / "plot.png";
    WritePlotTone(in, 1.0, 0.5);
    WritePlotTone(out, 0.5, 0.1);
    // Covers what a marks file may hold: a comment, a blank line, a key without text and a click
    // with a label.
    std::ofstream(root.path() / "marks.txt") << "# keystrokes and clicks\nkey 0.25\n\nclick 0.5 switch off\n";
    std::ofstream(root.path() / "bad_time.txt") << "key 0.25\nclick -1 x\n";
    std::ofstream(root.path() / "bad_kind.txt") << "tap 0.5\n";
    std::ofstream(root.path() / "bad_key.txt") << "key 0.5 with text\n";
    std::ofstream(root.path() / "not_wav.wav") << "RIFF but not a wave";
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* err;  // a part of the error text
    } cases[] = {
        {{"audio", "plot", in, out, "--marks", (root.path() / "marks.txt").string(), png}, 0, ""},
        {{"audio", "plot", in, out, png}, 0, ""},
        {{"audio", "plot", in, out}, 2, "usage"},
        {{"audio", "plot", in, out, "--marks", (root.path() / "bad_time.txt").string(), png}, 1, "bad_time.txt:2:"},
        {{"audio", "plot", in, out, "--marks", (root.path() / "bad_kind.txt").string(), png}, 1, "bad_kind.txt:1:"},
        {{"audio", "plot", in, out, "--marks", (root.path() / "bad_key.txt").string(), png}, 1, "takes no text"},
        {{"audio", "plot", in, out, "--marks", (root.path() / "none.txt").string(), png}, 1, "cannot be read"},
        {{"audio", "plot", (root.path() / "not_wav.wav").string(), out, png}, 1, "not a readable WAV file"},
        {{"audio", "plot", in, out, (root.path() / "no/such/folder/p.png").string()}, 1, "cannot be written"},
    };
    for (const auto& c : cases) {
        // Removes the picture of the previous case, so that a run which writes nothing can't pass
        // on an old file.
        fs::remove(png);
        const SimRun run = sim(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back() << ": " << run.err;
        // An empty expected text is found in any string, so the successful cases check nothing
        // here.
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (c.exit_code != 0) continue;
        // A PNG of 1600 x 900: the signature, then the header chunk's width and height.
        const std::string image = slurp(png);
        // Width and height end at byte 24: 8 of signature, 4 of chunk length, 4 of chunk type,
        // then 4 for each.
        ASSERT_GT(image.size(), 24u);
        EXPECT_EQ(image.substr(1, 3), "PNG");
        // The numbers are big-endian: 0x0640 is 1600 and 0x0384 is 900. The length 8 is given
        // because the string would otherwise end at its first zero byte.
        EXPECT_EQ(image.substr(16, 8), std::string("\0\0\x06\x40\0\0\x03\x84", 8));
    }
}
