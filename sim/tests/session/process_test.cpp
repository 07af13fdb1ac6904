// The process table, process handles, CreateProcessW with the launcher stand-in, and command
// lines.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/media_player.h"
#include "session_support.h"
#include "sim/machine.h"
#include "sim/packages.h"

// POSIX leaves this declaration to the program. It is passed on as it is to the sleep process and
// copied word by word in run_by_hand.
extern char** environ;

namespace {

using session_test::SessionTest;
using session_test::Standin;
using session_test::run;

// What the two process listings say about one pid. The session, parent and names mean something
// only when the flag of their listing is set; otherwise they keep their defaults.
struct Listed {
    bool wts = false, toolhelp = false;
    DWORD wts_session = 0, parent = 0;
    std::u16string wts_name, toolhelp_name;
};

// Looks the pid up in both the WTS list and a Toolhelp snapshot, so that a test can check that
// they agree. A pid found in neither is a normal result, not a failure.
Listed listed(DWORD pid) {
    Listed out;
    WTS_PROCESS_INFOW* info = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    for (DWORD i = 0; i < count; ++i)
        if (info[i].ProcessId == pid) {
            out.wts = true;
            out.wts_session = info[i].SessionId;
            out.wts_name = info[i].pProcessName;
        }
    // The names point into this buffer, which is why they were copied into strings before it is
    // freed.
    WTSFreeMemory(info);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W pe{};
    // Process32FirstW fails unless the size is filled in first.
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe))
        if (pe.th32ProcessID == pid) {
            out.toolhelp = true;
            out.parent = pe.th32ParentProcessID;
            out.toolhelp_name = pe.szExeFile;
        }
    // The loop does not stop at a match, so it runs until the snapshot is used up and this error
    // is the last one set. It has to be read before CloseHandle, which may change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snap);
    return out;
}

TEST_F(SessionTest, AStartedStandInIsListedAlikeUntilItIsKilled) {
    // Session 2 cannot be mistaken for the zero that Listed and the variable below start with.
    Standin app(u"MarlowApp.exe", 2);
    const Listed seen = listed(app.pid);
    EXPECT_TRUE(seen.wts);
    EXPECT_TRUE(seen.toolhelp);
    EXPECT_EQ(seen.wts_session, 2u);
    EXPECT_EQ(seen.wts_name, u"MarlowApp.exe");
    EXPECT_EQ(seen.toolhelp_name, u"MarlowApp.exe");
    EXPECT_EQ(seen.parent, GetCurrentProcessId());
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(app.pid, &session));
    EXPECT_EQ(session, 2u);

    ASSERT_TRUE(TerminateProcess(app.handle, 1));
    // Termination is only requested above; the listings are compared again once the handle says
    // that the process has ended.
    ASSERT_EQ(WaitForSingleObject(app.handle, INFINITE), WAIT_OBJECT_0);
    const Listed after = listed(app.pid);
    EXPECT_FALSE(after.wts);
    EXPECT_FALSE(after.toolhelp);
    EXPECT_FALSE(ProcessIdToSessionId(app.pid, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SessionTest, AReusedPidOrADamagedEntryIsNotTakenForAProcess) {
    // A live process that is no platform process (it never writes its own entry), and an entry
    // as a stand-in of the table has it.
    Standin app(u"MarlowApp.exe");
    std::ifstream in(root_.path() / "processes" / std::to_string(app.pid));
    const std::string entry((std::istreambuf_iterator<char>(in)), {});
    const auto real = win32::find_process(app.pid);
    ASSERT_TRUE(real);
    pid_t other = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(posix_spawn(&other, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::ifstream stat("/proc/" + std::to_string(other) + "/stat");
    std::string fields((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program name in parentheses and may itself hold blanks or
    // parentheses. Cutting after the last one, plus the blank behind it, lands on field 3.
    std::istringstream after(fields.substr(fields.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) after >> field;  // field 22 of /proc/<pid>/stat: the start time
    const std::string start = field;
    // Builds the template's entry for the sleep process, with a start time of the caller's choice.
    // If the template lacks either line, find gives npos and replace throws, so a changed format
    // cannot slip through as an unchanged entry.
    auto entry_for = [&](const std::string& start_text) {
        std::string text = entry;
        const std::string pid_line = "pid " + std::to_string(app.pid), start_line = "start " + std::to_string(real->start);
        text.replace(text.find(pid_line), pid_line.size(), "pid " + std::to_string(other));
        text.replace(text.find(start_line), start_line.size(), "start " + start_text);
        return text;
    };
    const auto file = root_.path() / "processes" / std::to_string(other);
    const std::string whole = entry_for(start);
    // An entry counts only if its start time matches that of the live process. One tick more means
    // that the pid was reused, and 0 is no wildcard. The last row is accepted, which shows that
    // the refusals before it come from the contents and not from the setup.
    const struct {
        const char* what;
        std::string content;
        bool listed;
    } cases[] = {
        {"reused pid", entry_for(std::to_string(std::stoull(start) + 1)), false},
        {"cut short", whole.substr(0, whole.size() / 2), false},
        {"garbage", "soundry-process 1\npid x\n", false},
        {"any start", entry_for("0"), false},
        {"whole and right", whole, true},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the entry is complete on
        // disk before the listings read it.
        std::ofstream(file, std::ios::trunc) << c.content;
        EXPECT_EQ(listed(static_cast<DWORD>(other)).wts, c.listed) << c.what;
        EXPECT_EQ(listed(static_cast<DWORD>(other)).toolhelp, c.listed) << c.what;
        // Opening has to follow the same rule as listing, or a caller could get a handle to a
        // process that no list shows.
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(other));
        EXPECT_EQ(h != nullptr, c.listed) << c.what;
        if (h) CloseHandle(h);
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(SessionTest, TerminateSetsTheExitCodeAndSignalsTheHandle) {
    win32::clock::VirtualClockScope virtual_time;
    Standin app(u"MsySdkTestV2.exe");
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, app.pid);
    ASSERT_NE(h, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A timeout of 0 only polls: the process is still running, so the handle is not signalled yet.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Rights belong to the handle, not to the process. This one was opened without
    // PROCESS_TERMINATE and is refused, while h can end the same process.
    HANDLE query_only = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, app.pid);
    EXPECT_FALSE(TerminateProcess(query_only, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // 0xC0DE does not fit the 8 bits of a POSIX exit status, so a code passed on that way would
    // come back as 0xDE.
    ASSERT_TRUE(TerminateProcess(h, 0xC0DE));
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(query_only, INFINITE), WAIT_OBJECT_0);  // every handle of it
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 0xC0DEu);
    ASSERT_EQ(WaitForSingleObject(app.handle, INFINITE), WAIT_OBJECT_0);  // the creator's too
    ASSERT_TRUE(GetExitCodeProcess(app.handle, &code));
    EXPECT_EQ(code, 0xC0DEu);
    EXPECT_FALSE(TerminateProcess(h, 1));  // ended: no longer in the table
    CloseHandle(query_only);
    CloseHandle(h);
}

TEST_F(SessionTest, OpenProcessRefusesAPidOutsideTheTable) {
    // A live process that never entered the table (it is not a platform process of this
    // machine), and one that does not exist.
    for (DWORD pid : {static_cast<DWORD>(1), static_cast<DWORD>(0x7FFFFFF0)}) {
        // Pid 1 is alive but not in the table, and 0x7FFFFFF0 lies above the highest pid Linux
        // gives out. Both must fail with the same error.
        EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, pid), nullptr) << pid;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << pid;
    }
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, WTSGetActiveConsoleSessionId());
}

TEST_F(SessionTest, TheLauncherStartsTheInstalledPlayerAndRefusesAnythingElse) {
    sim::init_machine();
    const std::u16string start = std::u16string(u"powershell start shell:AppsFolder\\") + kMediaPlayerFamilyName;
    DWORD launcher = 0;
    // Exit code 0 means that the launcher itself has ended. The player it started is looked up in
    // the process table afterwards.
    EXPECT_EQ(run(start + u"!App", &launcher), 0u);
    std::vector<win32::ProcessEntry> players;
    for (const auto& p : win32::process_table())
        if (p.image == kMediaPlayerImageName) players.push_back(p);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].session, WTSGetActiveConsoleSessionId());
    // The player keeps the launcher's pid as its parent although the launcher is gone.
    EXPECT_EQ(players[0].parent, launcher);
    HANDLE player = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, players[0].pid);
    // The player does not end with the launcher, so the test ends it and waits.
    ASSERT_TRUE(TerminateProcess(player, 0));
    WaitForSingleObject(player, INFINITE);
    CloseHandle(player);

    // The refused lines are an unknown application of the installed package, a start of something
    // that is no package, another command, and no command at all.
    for (const std::u16string& line : std::vector<std::u16string>{
             start + u"!Other", u"powershell start notepad", u"powershell -Command Get-Process", u"powershell"})
        EXPECT_EQ(run(line), 1u) << win32::utf16_to_utf8(line);
}

// A host program run from outside the machine, as from a shell on the machine root `root`: its
// exit code (-1 when it was still running after a minute and was killed) and what it wrote.
// `handed`: more variables, such as what a creator in the machine hands down.
struct HandRun {
    int code = -1;
    std::string out, err;
};

// Spawns the program with a hand-built environment, waits for it with a time limit, and reads its
// output back from files once it has ended. Files rather than pipes mean that the child cannot
// block on a full pipe while this side is only waiting.
HandRun run_by_hand(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& root, const std::vector<std::string>& handed = {}) {
    HandRun r;
    const std::filesystem::path& folder = root;
    std::vector<std::string> env_words{"SOUNDRY_ROOT=" + root.string()};
    env_words.insert(env_words.end(), handed.begin(), handed.end());
    // Inherited variables starting with these 12 characters are dropped, so the root set above is
    // the only one. The handed ones stand before the inherited ones.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 12) != "SOUNDRY_ROOT") env_words.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers lead into the strings of env_words, so that vector must not change from here
    // until the spawn; the same goes for words and argv below.
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const std::string out_file = (folder / "hand.out").string(), err_file = (folder / "hand.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Every run uses the same two files, so O_TRUNC is needed to clear what the previous run
    // wrote.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    if (spawned != 0) {
        ADD_FAILURE() << program << " cannot be started: " << spawned;
        return r;
    }
    // A pidfd becomes readable when its process ends, which lets poll wait with a time limit that
    // waitpid does not offer.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    // Without a pidfd, or when poll times out or fails, the child is killed, so the waitpid below
    // cannot hang.
    if (pidfd < 0 || ::poll(&ended, 1, 60000) != 1) ::kill(pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so code stays at -1.
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    auto slurp = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    r.out = slurp(out_file);
    r.err = slurp(err_file);
    return r;
}

TEST_F(SessionTest, StandInsRunByHandDoTheirJobOrRefuse) {
    sim::init_machine();
    const auto devcon = win32::to_host_path(u"C:\\Windows\\System32\\devcon.exe");
    const auto launcher = win32::to_host_path(u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const auto player_package = sim::find_package(kMediaPlayerFamilyName, kMediaPlayerApplicationId);
    // The table below dereferences these, so a missing one has to stop the test here.
    ASSERT_TRUE(devcon && launcher && player_package);
    const auto player = win32::to_host_path(player_package->image);
    ASSERT_TRUE(player);
    const std::string family = win32::utf16_to_utf8(kMediaPlayerFamilyName);
    const struct {
        std::filesystem::path program;
        std::vector<std::string> args;
        int code;
        std::string out, err;  // a part of what it writes
    } cases[] = {
        {*devcon, {"dp_enum"}, 0, "driver packages", ""},
        {*devcon, {"dp_delete", "oem9.inf"}, 1, "'oem9.inf' is not a published driver package", ""},
        {*devcon, {"dp_delete"}, 2, "", "usage: devcon"},
        {*devcon, {}, 2, "", "usage: devcon"},
        {*launcher, {"start", "shell:AppsFolder\\" + family + "!Other"}, 1, "", "is installed"},
        {*player, {}, 2, "", "usage:"},
        {sim::standin_program(), {}, 2, "", "usage:"},
        {sim::standin_program(), {"dp_enum"}, 2, "", "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.filename().string() + (c.args.empty() ? "" : " " + c.args[0]));
        const HandRun r = run_by_hand(c.program, c.args, root_.path());
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Each devcon run is on the record, by hand as well.
    std::ifstream log(root_.path() / "system" / "devcon.log");
    std::string line;
    int runs = 0;
    while (std::getline(log, line)) ++runs;
    EXPECT_EQ(runs, 4);
}

// A child looks itself up in the table at once, and may find no entry yet: its creator enters it
// only after the spawn. It then enters itself from what it was handed, creation flags and handle
// inheritance with the rest (the tools' tests read them from devcon's record).
TEST_F(SessionTest, AChildThatEntersItselfBeforeItsCreatorHasEntersWhatItWasHanded) {
    sim::init_machine();
    const auto devcon = win32::to_host_path(u"C:\\Windows\\System32\\devcon.exe");
    ASSERT_TRUE(devcon);
    const std::u16string line = win32::join_command_line({win32::utf8_to_utf16(devcon->string()), u"dp_enum"});
    // The flags are handed over in decimal and recorded in hex: 134217760 is 134217728 + 32, or
    // 0x08000020. The 1 for handle inheritance becomes the word "inherit".
    const HandRun r = run_by_hand(*devcon, {"dp_enum"}, root_.path(),
                                  {"SOUNDRY_IMAGE_NAME=devcon.exe", "SOUNDRY_IMAGE_PATH=C:\\Windows\\System32\\devcon.exe",
                                   "SOUNDRY_COMMAND_LINE=" + win32::utf16_to_utf8(line), "SOUNDRY_SHOW=0",
                                   "SOUNDRY_CREATION_FLAGS=134217760", "SOUNDRY_INHERIT_HANDLES=1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::ifstream log(root_.path() / "system" / "devcon.log");
    std::string record;
    // The root belongs to this test alone and devcon ran once, so the first line is the record of
    // that run.
    std::getline(log, record);
    EXPECT_NE(record.find("\tC:\\Windows\\System32\\devcon.exe\t0x08000020\tinherit"), std::string::npos) << record;
}

TEST_F(SessionTest, CreateProcessReportsAProgramThatIsNotThere) {
    sim::init_machine();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With no application name given, the program comes from the first word of the line: a bare
    // name, a full path with an argument, and a quoted path with a blank in it.
    for (const std::u16string& text :
         std::vector<std::u16string>{u"nosuchprogram", u"C:\\Windows\\nosuch.exe arg", u"\"C:\\No Such\\x.exe\""}) {
        // CreateProcessW may write to its command line, so it gets a copy it can change.
        std::u16string line = text;
        EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << win32::utf16_to_utf8(text);
    }
}

TEST(CommandLine, SplitsByTheWindowsRules) {
    // Source escapes double what the parser sees. The fifth row is really a, three backslashes, a
    // quote and b: three is 2*1+1, so one backslash and a literal quote remain.
    const struct {
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" -v", {u"C:\\Program Files\\x.exe", u"-v"}},
        {u"C:\\dir\\ \"a b\"\tc", {u"C:\\dir\\", u"a b", u"c"}},     // no escapes in the program name
        {u"p a\\\\b", {u"p", u"a\\\\b"}},                            // backslashes without a quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},                        // 2n+1 backslashes, quote: literal
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},                    // 2n backslashes, quote: delimiter
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},                          // a doubled quote inside quotes
        {u"p a\"b c\"d", {u"p", u"ab cd"}},                          // quotes inside an argument
        {u"p \"\"", {u"p", u""}},                                    // an empty argument
        {u"  p a", {u"", u"p", u"a"}},                               // leading blanks: empty program
        {u"p a   ", {u"p", u"a"}},                                   // trailing blanks ignored
    };
    for (const auto& c : cases) {
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(c.line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        // The strings are copied before LocalFree, which releases the array and its strings in one
        // block and returns null on success.
        std::vector<std::u16string> got(argv, argv + argc);
        EXPECT_EQ(got, c.args) << win32::utf16_to_utf8(c.line);
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(LocalFree(argv), nullptr);
        // Joining and splitting must give back the same arguments, not the same text, since one
        // argument can be quoted in several ways. The row with leading blanks is left out.
        if (c.line[0] != u' ') {
            EXPECT_EQ(win32::split_command_line(win32::join_command_line(c.args)), c.args)
                << win32::utf16_to_utf8(c.line);
        }
    }
    int argc = 0;
    LPWSTR* self = CommandLineToArgvW(u"", &argc);  // the program's own path
    ASSERT_EQ(argc, 1);
    EXPECT_NE(std::u16string(self[0]).find(u"session_tests"), std::u16string::npos);
    LocalFree(self);
}

TEST_F(SessionTest, WWinMainGetsTheTailAndTheShowSetting) {
    const std::u16string probe = win32::to_windows_path(SOUNDRY_WINMAIN_PROBE);
    // 0x1234 is also wider than 8 bits, so the full return value of the program has to come
    // through.
    EXPECT_EQ(run(win32::join_command_line({probe, u"first arg", u"x\\\"y"})), 0x1234u);
    std::ifstream in(root_.path() / "probe.txt");
    std::string tail, show, instance;
    std::getline(in, tail);
    std::getline(in, show);
    std::getline(in, instance);
    // The tail leaves out the program and keeps the quoting. The argument x\"y has its backslash
    // doubled and its quote escaped, which gives three backslashes before the quote.
    EXPECT_EQ(tail, "\"first arg\" \"x\\\\\\\"y\"");
    EXPECT_EQ(show, std::to_string(SW_HIDE));
    EXPECT_EQ(instance, "1");
}

}  // namespace
