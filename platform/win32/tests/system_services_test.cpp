// Event log, service-state table, computer names and debugger output.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_record.h"
#include "win32/fault.h"
#include "win32/machine_root.h"
#include "win32/test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks stored records, the event log, the service table, computer and user names and debugger
// output, by the results of the calls and, for the log, by the lines left on disk. Tests that
// touch stored state first make a TempMachineRoot, and build the paths they inspect or prepare
// from it. Log tests write through ReportEventW, then take the file apart with read_lines and,
// where the time is not fixed, without_time. Service tests go through query, which does a whole
// open, query and close round and returns the error.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The record after its time field, once the time field is checked to be "YYYY-MM-DD hh:mm:ss.mmm".
std::string without_time(const std::string& line) {
    // In the shape a d stands for a digit and every other character for itself, the closing tab
    // included: 24 characters in all.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd\t";
    // Must come before the loop, which indexes line up to the length of the shape. Failures come
    // back as text, so the caller's comparison fails and shows the offending line.
    if (line.size() < shape.size()) return "short: " + line;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return "bad time: " + line;
    }
    return line.substr(shape.size());
}

TEST(MachineRecords, ReadWhatTheFileHoldsUpToTheLargestSize) {
    win32::testing::TempMachineRoot root;
    const win32::detail::MachineRecord record{"records", "state", 40000};
    // A missing file reads as an empty string, which is distinct from the nullopt of an oversized
    // one below.
    EXPECT_EQ(win32::detail::read_record(record), std::string());  // none yet
    const auto store = [](std::size_t size) {
        std::string text(size, 'a');
        // A repeating alphabet rather than one letter, so a block that is misplaced or read twice
        // shows up as a difference, not only a wrong length.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file when store returns.
        std::ofstream(win32::machine_dir("records") / "state", std::ios::binary) << text;
        return text;
    };
    for (const std::size_t size : {std::size_t{1}, std::size_t{16 * 1024}, std::size_t{39999}, std::size_t{40000}})
        EXPECT_EQ(win32::detail::read_record(record), store(size)) << size << " bytes";
    // One byte over the record's limit of 40000: the read must refuse it whole, not return the
    // first 40000 bytes.
    store(40001);
    EXPECT_EQ(win32::detail::read_record(record), std::nullopt);
    // A change to a record grown too large starts from nothing rather than from a cut piece.
    win32::detail::update_record(record, [](std::string& text) { text += "kept"; });
    EXPECT_EQ(win32::detail::read_record(record), "kept");
}

TEST(EventLog, RecordLayoutIsOneEscapedLine) {
    // The third field of SYSTEMTIME is the day of the week: 2 is Tuesday and 15 the day of the
    // month. The one-digit hour, minute and second and the 67 milliseconds show the zero padding.
    const SYSTEMTIME t{2026, 12, 2, 15, 3, 4, 5, 67};
    EXPECT_EQ(win32::format_event_record(t, EVENTLOG_WARNING_TYPE, 0, 1, {u"UPnP Device Host service was not started."}),
              "2026-12-15 03:04:05.067\tWarning\t0\t1\tUPnP Device Host service was not started.\n");
    // Tabs part the fields and a newline ends the record, so both are escaped inside strings.
    // Backslashes are doubled to keep the escapes unambiguous, and other control characters become
    // hex, as the bell does with \x07.
    EXPECT_EQ(win32::format_event_record(t, EVENTLOG_INFORMATION_TYPE, 2, 24001,
                                         {u"[m_AISpeechEnhance] error\n", u"tab\there \\ back", u"bell\a"}),
              "2026-12-15 03:04:05.067\tInformation\t2\t24001\t[m_AISpeechEnhance] error\\n\t"
              "tab\\there \\\\ back\tbell\\x07\n");
    // The event id has its top bit set and must print as unsigned, 2147483649, not as a negative
    // number. Text outside ASCII passes through as UTF-8.
    EXPECT_EQ(win32::format_event_record(t, EVENTLOG_ERROR_TYPE, 0, 0x80000001u, {u"エラー"}),
              "2026-12-15 03:04:05.067\tError\t0\t2147483649\tエラー\n");
    // Event types are single bits: 3 would be error (1) and warning (2) together. The result is
    // empty, without even a newline.
    EXPECT_EQ(win32::format_event_record(t, 3, 0, 0, {}), "");  // no such type
}

TEST(EventLog, ReportEventAppendsToTheSourcesLog) {
    win32::testing::TempMachineRoot root;
    HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
    ASSERT_NE(source, nullptr);
    const WCHAR* warning[] = {u"Failed to get fxproperty."};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, warning, nullptr));
    const WCHAR* info[] = {u"line one\nline two\n"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 24001, nullptr, 1, 0, info, nullptr));
    // The refused type must also write nothing, which the count of lines below confirms.
    EXPECT_FALSE(ReportEventW(source, 0x3, 0, 0, nullptr, 1, 0, info, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(DeregisterEventSource(source));
    // The handle is dead once deregistered, although the same call succeeded with it before.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, warning, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A source name in another case writes to the same log.
    source = RegisterEventSourceW(nullptr, u"marlowsydriver");
    // With no strings the record ends at the event id, with no tab after it, as the third line
    // below shows.
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);

    const auto lines = read_lines(root.path() / "eventlog" / "MarlowSyDriver.log");
    // Two accepted reports from the first handle and one from the second. The two refused reports
    // left no line, and the lower-case name made no log of its own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(without_time(lines[0]), "Warning\t0\t0\tFailed to get fxproperty.");
    EXPECT_EQ(without_time(lines[1]), "Information\t0\t24001\tline one\\nline two\\n");
    EXPECT_EQ(without_time(lines[2]), "Error\t0\t7");
}

TEST(EventLog, RecordTimeIsTheClocksLocalTime) {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    // The odd 250 milliseconds make it visible below that the clock really was set and that the
    // record keeps the fraction.
    win32::clock::set_system_time(std::chrono::seconds(1797303845) + std::chrono::milliseconds(250));
    SYSTEMTIME now{};
    GetLocalTime(&now);  // the clock stands still: the time the record must carry
    HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
    const WCHAR* text[] = {u"UPnP Device Host service was not started."};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
    DeregisterEventSource(source);
    char time[48];
    // The expected time is built from GetLocalTime, not written out as fixed text, so the test
    // holds in any time zone.
    std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds);
    EXPECT_EQ(now.wMilliseconds, 250);
    EXPECT_EQ(read_lines(root.path() / "eventlog" / "MarlowSyDriver.log"),
              std::vector<std::string>{std::string(time) + "\tWarning\t0\t1\tUPnP Device Host service was not started."});
}

TEST(EventLog, ConcurrentWritersNeverMixWithinALine) {
    win32::testing::TempMachineRoot root;
    constexpr int kWriters = 4, kRecords = 50;
    const std::u16string text(2000, u'x');  // long records, far beyond one small write
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Each writer has a handle of its own, so the records meet only in the shared file.
            HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
            // Each record starts with its writer's one-digit number. The string must outlive the
            // loop, as strings holds only a pointer into it.
            const std::u16string mine = win32::utf8_to_utf16(std::to_string(w)) + text;
            const WCHAR* strings[] = {mine.c_str()};
            for (int i = 0; i < kRecords; ++i)
                EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
            DeregisterEventSource(source);
        });
    // The file is read only after every writer has finished.
    for (auto& t : writers) t.join();
    const auto lines = read_lines(root.path() / "eventlog" / "MarlowSyDriver.log");
    // 4 writers with 50 records each make 200 lines; a lost, joined or split record changes the
    // count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
    const std::string tail = std::string(2000, 'x');
    for (const auto& line : lines) {
        const std::string record = without_time(line);
        // The prefix has 17 characters, its last 0 standing in for any writer's digit, so each
        // record must be 2017 long. Only the first 40 characters are printed on failure.
        ASSERT_EQ(record.size(), std::string("Information\t0\t1\t0").size() + tail.size()) << record.substr(0, 40);
        // A piece of another record inside this one would bring a digit or a tab among the x
        // characters.
        EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
    }
}

TEST(EventLog, SourceNamesCannotNameOtherFiles) {
    win32::testing::TempMachineRoot root;
    // The source name becomes part of a file name, so an empty name, a parent directory, either
    // kind of slash and a control character are all refused.
    for (const WCHAR* name : {u"", u"..", u"..\\registry\\x", u"a/b", u"bad\nname"}) {
        EXPECT_EQ(RegisterEventSourceW(nullptr, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The name is valid here; it is the other machine that is refused, with an error of its own.
    EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"MarlowSyDriver"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

// Returns ERROR_SUCCESS or the first error met. The state is written only if the service could be
// opened, so for an unknown name the caller's value stays as it was.
DWORD query(const WCHAR* name, DWORD* state) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return GetLastError();
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    DWORD error = ERROR_SUCCESS;
    if (!service) {
        // Read at once, before the close calls below can change the last error.
        error = GetLastError();
    } else {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) error = GetLastError();
        *state = status.dwCurrentState;
        EXPECT_TRUE(CloseServiceHandle(service));
    }
    EXPECT_TRUE(CloseServiceHandle(manager));
    return error;
}

TEST(Services, RpcssRunsUntilStoppedAndUnknownNamesDoNotExist) {
    win32::testing::TempMachineRoot root;
    DWORD state = 0;
    // Nothing has been set under this root yet, so this is the state the service has by default.
    EXPECT_EQ(query(u"rpcss", &state), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(state, SERVICE_RUNNING);
    EXPECT_EQ(query(u"RpcSs", &state), static_cast<DWORD>(ERROR_SUCCESS));  // names ignore case
    EXPECT_EQ(query(u"NoSuchService", &state), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    ASSERT_TRUE(win32::set_service_state(u"rpcss", SERVICE_STOPPED));
    EXPECT_EQ(query(u"rpcss", &state), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_EQ(fs::path(root.path() / "system" / "services" / "rpcss").filename(), "rpcss");
    // Set under another case and queried in lower case: both must reach the same entry.
    ASSERT_TRUE(win32::set_service_state(u"RPCSS", SERVICE_RUNNING));
    EXPECT_EQ(query(u"rpcss", &state), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(state, SERVICE_RUNNING);

    ASSERT_TRUE(win32::set_service_state(u"upnphost", SERVICE_START_PENDING));  // a built-in one
    EXPECT_EQ(query(u"upnphost", &state), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(state, SERVICE_START_PENDING);
    EXPECT_FALSE(win32::set_service_state(u"..\\escape", SERVICE_RUNNING));
    // The name is acceptable here, but service states run from 1 to 7, so 99 is refused.
    EXPECT_FALSE(win32::set_service_state(u"x", 99));
}

TEST(Services, HandleAndAccessErrors) {
    win32::testing::TempMachineRoot root;
    win32::fault::Scope faults;
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    // Opening with only the start right succeeds; the missing query right shows only when the
    // status is asked for.
    SC_HANDLE service = OpenServiceW(manager, u"rpcss", SERVICE_START);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status;
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseServiceHandle(service));
    // The first close ended the handle, so a second one must fail and not be taken as done.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceW(nullptr, u"rpcss", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenSCManagerW(nullptr, u"OtherDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
    // The same open would otherwise succeed, so the null and the error below come from the
    // injected fault.
    win32::fault::inject("OpenServiceW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenServiceW(manager, u"rpcss", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST(ComputerName, FormsFromTheMachineSetting) {
    win32::testing::TempMachineRoot root;
    fs::create_directories(root.path() / "system");
    // The file ends in a newline, which must not turn up in any of the names.
    std::ofstream(root.path() / "system" / "computername") << "marlow-notebook-0001.example.local\n";
    // The NetBIOS form is upper case and cut to 15 characters, which drops -0001. The host name
    // ends at the first dot and the domain starts after it.
    const struct {
        COMPUTER_NAME_FORMAT format;
        std::u16string_view name;
    } cases[] = {
        {ComputerNameNetBIOS, u"MARLOW-NOTEBOOK"},
        {ComputerNameDnsHostname, u"marlow-notebook-0001"},
        {ComputerNameDnsDomain, u"example.local"},
        {ComputerNameDnsFullyQualified, u"marlow-notebook-0001.example.local"},
        {ComputerNamePhysicalDnsHostname, u"marlow-notebook-0001"},
    };
    for (const auto& c : cases) {
        WCHAR name[64];
        DWORD size = 64;
        ASSERT_TRUE(GetComputerNameExW(c.format, name, &size));
        EXPECT_EQ(std::u16string(name), c.name);
        // Going in, size is the room in the buffer; on success it comes back as the length without
        // the terminator.
        EXPECT_EQ(size, c.name.size());
    }
    WCHAR small[4];
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // On failure size is the room needed, terminator included: 20 characters and one more.
    EXPECT_EQ(size, 21u);
    // Set again because the failed call replaced it with 21, more than small can hold.
    size = 4;
    EXPECT_FALSE(GetComputerNameW(small, &size));
    // The older call reports a short buffer with a different error from the Ex form.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    WCHAR user[UNLEN + 1];
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(user, &size));
    EXPECT_EQ(std::u16string(user), win32::utf8_to_utf16(win32::machine_user()));
    // Unlike the computer name calls, GetUserNameW counts the terminator on success too.
    EXPECT_EQ(size, wcslen(user) + 1);
}

TEST(DebugOutput, GoesToStandardErrorOnlyWhenAsked) {
    ::unsetenv("SOUNDRY_DEBUG_OUTPUT");
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(u"hidden\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::setenv("SOUNDRY_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    // The variable was set after an earlier call in the same process, so the first call must not
    // fix the choice for good.
    OutputDebugStringW(u"OutputLevelDetecor version: 0x010203\n");
    OutputDebugStringA("ナロー\n");
    // The wide text arrives as UTF-8 and the narrow bytes arrive unchanged, in call order and with
    // nothing added.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OutputLevelDetecor version: 0x010203\nナロー\n");
    ::unsetenv("SOUNDRY_DEBUG_OUTPUT");
}

}  // namespace
