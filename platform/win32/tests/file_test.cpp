/*
 * Runs the Win32 file, folder, path-text and environment calls against a temporary directory tree
 * that plays the part of a Windows machine. Windows paths are mapped to host paths, mostly inside
 * that tree, and several tests cross the boundary on purpose: they write a file through one side
 * and look at it through the other. The fixture supplies the tree, fault injection and small
 * host-side helpers, while the path-text test needs none of these. Where an error code matters,
 * GetLastError is read straight after the failing call, because a later call may replace the
 * value.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "win32/fault.h"
#include "win32/test_support.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own root and
// faults. Members are destroyed in reverse order, so faults ends before root does.
class Files : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    win32::fault::Scope faults;

    // Dereferences the mapping without checking it, so pass only paths that map. A device path or
    // an empty string gives an empty result here.
    fs::path host(std::u16string_view windows) { return *win32::to_host_path(windows); }

    // The parent folders come first because ofstream does not create them. The temporary stream
    // closes at the end of its statement, so the text is written out before the next Win32 call
    // looks at the file.
    static void write_host(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with "" would not tell a
    // missing file from an empty one.
    static std::string read_host(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// System32 and Users have their own folders under the root, other drive paths go under
// drives/<letter>, and Z: stands for the host's own root. The way back yields a normal spelling,
// not the input: c:/windows/SYSTEM32/drivers maps to system/drivers and returns as
// C:\Windows\System32\drivers.
TEST_F(Files, WindowsPathsMapIntoTheMachineRootAndBack) {
    const fs::path r = root.path();
    const struct {
        std::u16string_view windows;
        fs::path host;
        std::u16string_view back;  // the Windows path reported for that host path
    } cases[] = {
        {u"C:\\Windows\\System32\\MarlowSyDriver\\x", r / "system/MarlowSyDriver/x",
         u"C:\\Windows\\System32\\MarlowSyDriver\\x"},
        {u"c:/windows/SYSTEM32/drivers", r / "system/drivers", u"C:\\Windows\\System32\\drivers"},
        {u"C:\\Users\\user\\AppData\\Local\\MarlowSy", r / "users/user/AppData/Local/MarlowSy",
         u"C:\\Users\\user\\AppData\\Local\\MarlowSy"},
        {u"C:\\Windows\\INF\\oem1.inf", r / "drives/c/Windows/INF/oem1.inf", u"C:\\Windows\\INF\\oem1.inf"},
        {u"D:\\Music\\a.wav", r / "drives/d/Music/a.wav", u"D:\\Music\\a.wav"},
        {u"\\ProgramData\\x", r / "drives/c/ProgramData/x", u"C:\\ProgramData\\x"},
        {u"C:\\a\\.\\b\\..\\c", r / "drives/c/a/c", u"C:\\a\\c"},
        {u"C:\\..\\..\\escape", r / "drives/c/escape", u"C:\\escape"},  // never above the drive
        {u"Z:\\tmp\\host-file", "/tmp/host-file", u"Z:\\tmp\\host-file"},
    };
    for (const auto& c : cases) {
        // The ASSERT below stops the test before an empty result is dereferenced.
        const auto mapped = win32::to_host_path(c.windows);
        ASSERT_TRUE(mapped) << win32::utf16_to_utf8(c.windows);
        EXPECT_EQ(*mapped, c.host) << win32::utf16_to_utf8(c.windows);
        // Starts from the expected host path, not the mapped one, so a wrong forward mapping
        // cannot hide or cause a failure here.
        EXPECT_EQ(win32::to_windows_path(c.host), c.back);
    }
    // Device-namespace prefixes name no host file, and an empty string names nothing, so none of
    // them may produce a path.
    EXPECT_FALSE(win32::to_host_path(u"\\\\?\\ROOT#MEDIA#0000#{guid}"));
    EXPECT_FALSE(win32::to_host_path(u"\\\\.\\MarlowSy"));
    EXPECT_FALSE(win32::to_host_path(u""));
}

TEST_F(Files, ExistingComponentsMatchIgnoringCase) {
    // The file has to exist first: its stored spelling is what the differently cased lookup must
    // return, for the folder as well as for the file name.
    write_host(root.path() / "system/MarlowSyDriver/SyRemoteDevice-Desc.xml", "<root/>");
    EXPECT_EQ(host(u"C:\\WINDOWS\\system32\\marlowsydriver\\syremotedevice-desc.XML"),
              root.path() / "system/MarlowSyDriver/SyRemoteDevice-Desc.xml");
    // A missing component keeps its spelling.
    EXPECT_EQ(host(u"C:\\Windows\\System32\\marlowsydriver\\New.txt"), root.path() / "system/MarlowSyDriver/New.txt");
}

// Each folder must be reported in Windows form and also exist on the host without the test
// creating it. The last row adds CSIDL_FLAG_CREATE, which must not change which folder is found.
TEST_F(Files, StandardFoldersHaveWindowsFormAndExist) {
    const struct {
        int csidl;
        std::u16string_view path;
    } cases[] = {
        {CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local"},
        {CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming"},
        {CSIDL_SYSTEM, u"C:\\Windows\\System32"},
        {CSIDL_WINDOWS, u"C:\\Windows"},
        {CSIDL_PROGRAM_FILES, u"C:\\Program Files"},
        {CSIDL_COMMON_APPDATA, u"C:\\ProgramData"},
        {CSIDL_PROFILE, u"C:\\Users\\user"},
        {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, u"C:\\Users\\user\\AppData\\Local"},
    };
    for (const auto& c : cases) {
        WCHAR path[MAX_PATH];
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
        EXPECT_EQ(std::u16string(path), c.path);
        EXPECT_TRUE(fs::is_directory(host(path))) << win32::utf16_to_utf8(path);
    }
    WCHAR path[MAX_PATH];
    // A folder number that is not known fails with E_INVALIDARG through the HRESULT, so
    // GetLastError plays no part.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(host(u"C:\\Users\\user\\AppData\\Local"), root.path() / "users/user/AppData/Local");

    EXPECT_EQ(GetSystemDirectoryW(path, MAX_PATH), 19u);
    EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryW(path, 5), 20u);  // too small: the size needed with the NUL
    // The size comes before the buffer here, the reverse of GetSystemDirectoryW, and the returned
    // path ends in a backslash.
    ASSERT_GT(GetTempPathW(MAX_PATH, path), 0u);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\user\\AppData\\Local\\Temp\\");
}

TEST_F(Files, CreateReadWriteSeekAndSize) {
    // CreateFileW makes the file but not its folder, so the folder has to be there before
    // CREATE_NEW can succeed.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Windows\\System32\\MarlowSyDriver", nullptr));
    const WCHAR* name = u"C:\\Windows\\System32\\MarlowSyDriver\\state.bin";
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    // Starts at 1 so that the 0 checked below proves the call wrote the high half.
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);
    // Writing left the pointer at 11, the end of the file. Moving it to 6 skips "hello " and
    // leaves the 5 bytes of "world".
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buffer[16] = {};
    // Asks for 16 bytes when 5 remain. A short read still succeeds, so done, not the requested
    // size, gives the length of the text.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));  // end of file: success, 0 bytes
    EXPECT_EQ(done, 0u);
    LARGE_INTEGER to{}, at{};
    // Counted from the end of the 11-byte file, -5 lands on 6.
    to.QuadPart = -5;
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, 6);
    // From position 6 this would reach -94, and a position before the start of the file is
    // refused.
    to.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));
    // Read through the host after closing, which shows that the bytes reached the real file under
    // the mapped name.
    EXPECT_EQ(read_host(root.path() / "system/MarlowSyDriver/state.bin"), "hello world");

    EXPECT_EQ(CreateFileW(name, GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);  // truncates
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open succeeded, yet the last error tells the caller that an existing file was replaced.
    // It must be read before any other call.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0);
    EXPECT_FALSE(ReadFile(h, buffer, 1, &done, nullptr));  // opened for writing only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
    // Nothing has been opened since the close, so the old handle value cannot have been given out
    // again.
    EXPECT_FALSE(ReadFile(h, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The error depends on which part of the path is missing: a missing last component gives
// ERROR_FILE_NOT_FOUND, while a missing folder, or a file used as a folder, gives
// ERROR_PATH_NOT_FOUND.
TEST_F(Files, DispositionsReportMissingFilesAndFolders) {
    const struct {
        const WCHAR* name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {u"C:\\nofolder\\file.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"C:\\nofolder\\file.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\System32\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\Windows\\System32\\missing.txt", TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\Windows\\System32", OPEN_EXISTING, ERROR_ACCESS_DENIED},  // a folder
        {u"C:\\Windows\\System32\\x", 0, ERROR_INVALID_PARAMETER},
        // Names found only ignoring case, and paths through a file.
        {u"c:\\WINDOWS\\system32\\Missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\WINDOWS\\system32\\nofolder\\file.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\System32\\PLAIN.TXT", CREATE_NEW, ERROR_FILE_EXISTS},
        {u"C:\\Windows\\System32\\plain.txt\\x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"C:\\windows\\SYSTEM32\\Plain.txt\\x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    fs::create_directories(root.path() / "system");
    // The rows that spell this name in other ways need it on disk. PLAIN.TXT with CREATE_NEW must
    // collide with it, although the host name is in lower case.
    write_host(root.path() / "system" / "plain.txt", "plain");
    for (const auto& c : cases) {
        EXPECT_EQ(CreateFileW(c.name, GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << win32::utf16_to_utf8(c.name) << " " << c.disposition;
    }
    // OPEN_ALWAYS succeeds whether or not the file exists, so the last error is how a caller
    // learns which happened.
    HANDLE h = CreateFileW(u"C:\\Windows\\System32\\new.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // created
    CloseHandle(h);
    h = CreateFileW(u"C:\\WINDOWS\\SYSTEM32\\PLAIN.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);  // the file spelled otherwise
    char text[8] = {};
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(h, text, sizeof text, &done, nullptr));
    EXPECT_EQ(std::string(text, done), "plain");
    CloseHandle(h);
}

// Sharing is checked in both directions: a new open must permit the access already held, and the
// handles already open must permit the access now asked for.
TEST_F(Files, ShareModesAreEnforcedWithinTheProcess) {
    const WCHAR* name = u"C:\\shared.txt";
    HANDLE reader = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // Both open handles share reading only, so a request to write conflicts with them.
    EXPECT_EQ(CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Neither handle was opened with FILE_SHARE_DELETE, so deletion is refused as well.
    EXPECT_FALSE(DeleteFileW(name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Both handles must go, because either one alone would still block the exclusive open that
    // follows.
    CloseHandle(reader);
    CloseHandle(second);
    HANDLE writer = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_TRUE(DeleteFileW(name));
}

// The steps build on each other: each copy, move or delete leaves the folder in the state that the
// next check expects.
TEST_F(Files, CopyMoveDeleteAndAttributes) {
    write_host(root.path() / "users/user/AppData/Local/MarlowSy/EnhanceModel.bin", "model");
    const WCHAR* model = u"C:\\Users\\user\\AppData\\Local\\MarlowSy\\EnhanceModel.bin";
    const WCHAR* copy = u"C:\\Users\\user\\AppData\\Local\\MarlowSy\\Copy.bin";
    EXPECT_EQ(GetFileAttributesW(model), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\user\\AppData\\Local\\MarlowSy"),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\user\\nothing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"C:\\nowhere\\nothing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // With TRUE an existing target makes the copy fail, so the same call works once and then
    // reports ERROR_FILE_EXISTS.
    ASSERT_TRUE(CopyFileW(model, copy, TRUE));
    EXPECT_FALSE(CopyFileW(model, copy, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(CopyFileW(model, copy, FALSE));
    EXPECT_FALSE(CopyFileW(u"C:\\missing.bin", copy, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    const WCHAR* moved = u"C:\\Users\\user\\AppData\\Local\\MarlowSy\\Moved.bin";
    ASSERT_TRUE(MoveFileExW(copy, moved, 0));
    EXPECT_FALSE(PathFileExistsW(copy));
    // The move took copy away, so it is made again to have a source for a move onto an existing
    // target.
    ASSERT_TRUE(CopyFileW(model, copy, TRUE));
    EXPECT_FALSE(MoveFileExW(copy, moved, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(copy, moved, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_host(host(moved)), "model");

    // The folder still holds the model and the moved file. It can be removed further down only
    // after both are deleted.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\Users\\user\\AppData\\Local\\MarlowSy"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(DeleteFileW(u"C:\\Users\\user\\AppData\\Local\\MarlowSy"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(DeleteFileW(moved));
    EXPECT_TRUE(DeleteFileW(model));
    EXPECT_FALSE(DeleteFileW(model));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\Users\\user\\AppData\\Local\\MarlowSy"));
    // Only the last component is ever created, so this fails while C:\a and C:\a\b are missing.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b\\c", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\a", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(Files, FindListsMatchingEntries) {
    // The names differ in case on purpose: oem*.inf must match OEM2.INF as well as oem1.inf, and
    // leave out readme.txt.
    for (const char* f : {"oem1.inf", "OEM2.INF", "readme.txt"}) write_host(root.path() / "drives/c/Windows/INF" / f, "x");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\Windows\\INF\\oem*.inf", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // FindFirstFileW has already filled in the first match, so it is stored before the loop asks
    // for more. A set is used so that the test does not depend on the listing order.
    std::set<std::u16string> names{data.cFileName};
    while (FindNextFileW(find, &data)) names.insert(data.cFileName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    EXPECT_EQ(names, (std::set<std::u16string>{u"OEM2.INF", u"oem1.inf"}));
    // No match in an existing folder and a missing folder give different errors, as they do for
    // CreateFileW.
    EXPECT_EQ(FindFirstFileW(u"C:\\Windows\\INF\\*.sys", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(u"C:\\NoSuch\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, InjectedFailureAndDevicePaths) {
    // The number picks the call that fails, here the first CreateFileW. The second one below
    // reports its own error, not ERROR_DISK_FULL.
    win32::fault::inject("CreateFileW", 1, ERROR_DISK_FULL);
    EXPECT_EQ(CreateFileW(u"C:\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // "\\" paths go to the device namespace, which has no such device.
    EXPECT_EQ(CreateFileW(u"\\\\.\\NoDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// These calls edit text in a buffer, so no machine root is needed and the paths do not have to
// exist.
TEST(PathText, AppendRemoveCombine) {
    const struct {
        std::u16string_view base, more, result;
    } appends[] = {
        {u"C:\\Windows\\System32", u"MarlowSyDriver", u"C:\\Windows\\System32\\MarlowSyDriver"},
        {u"C:\\Windows\\System32\\", u"\\MarlowSyDriver", u"C:\\Windows\\System32\\MarlowSyDriver"},
        {u"C:\\a\\b", u"..\\c", u"C:\\a\\c"},
        {u"C:\\a", u"", u"C:\\a"},
    };
    for (const auto& c : appends) {
        WCHAR path[MAX_PATH];
        // The views are copied into strings because the C-style calls need a terminating NUL,
        // which a string_view does not promise.
        wcscpy_s(path, std::u16string(c.base).c_str());
        EXPECT_TRUE(PathAppendW(path, std::u16string(c.more).c_str()));
        EXPECT_EQ(std::u16string(path), c.result);
    }
    WCHAR path[MAX_PATH] = u"C:\\a";
    // MAX_PATH characters plus a NUL cannot fit in a buffer of MAX_PATH, so the append must fail
    // whatever the base is.
    const std::u16string too_long(MAX_PATH, u'x');
    EXPECT_FALSE(PathAppendW(path, too_long.c_str()));
    EXPECT_EQ(std::u16string(path), u"C:\\a");  // unchanged

    const struct {
        std::u16string_view in, out;
        BOOL removed;
    } removes[] = {
        {u"C:\\a\\b.txt", u"C:\\a", TRUE}, {u"C:\\a", u"C:\\", TRUE}, {u"C:\\", u"C:\\", FALSE},
        {u"file.txt", u"", TRUE},          {u"", u"", FALSE},
    };
    for (const auto& c : removes) {
        wcscpy_s(path, std::u16string(c.in).c_str());
        EXPECT_EQ(PathRemoveFileSpecW(path), c.removed) << win32::utf16_to_utf8(c.in);
        EXPECT_EQ(std::u16string(path), c.out);
    }
    EXPECT_EQ(std::u16string(PathCombineW(path, u"C:\\a\\b", u"c.txt")), u"C:\\a\\b\\c.txt");
    // A leading backslash makes the second part start at the root, so only the drive of the base
    // remains. PathAppendW above instead joins such a part to the base.
    EXPECT_EQ(std::u16string(PathCombineW(path, u"C:\\a\\b", u"\\c.txt")), u"C:\\c.txt");
    EXPECT_EQ(std::u16string(PathFindFileNameW(u"C:\\a\\b.txt")), u"b.txt");
}

// Variable names are found ignoring case, and their values are Windows paths rather than host
// paths.
TEST_F(Files, EnvironmentNamesTheSimulatedMachine) {
    WCHAR value[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(u"localappdata", value, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(value), u"C:\\Users\\user\\AppData\\Local");
    // C:\Windows has 10 characters, so 11 are needed with the NUL. Callers can tell this from
    // success because the result exceeds the size they passed.
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", value, 3), 11u);  // size needed with the NUL
    EXPECT_EQ(GetEnvironmentVariableW(u"SOUNDRY_NO_SUCH_VARIABLE", value, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    // An unknown name keeps its percent signs, and so does a single % with no partner. The
    // returned count includes the NUL, unlike that of a successful GetEnvironmentVariableW.
    const DWORD n = ExpandEnvironmentStringsW(u"%SystemRoot%\\System32\\%NoSuch%\\100%", value, MAX_PATH);
    EXPECT_EQ(std::u16string(value), u"C:\\Windows\\System32\\%NoSuch%\\100%");
    EXPECT_EQ(n, wcslen(value) + 1);
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", value, 4), 11u);
}

TEST_F(Files, ModuleFileNameIsTheExecutableAsWindowsPath) {
    WCHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    // Mapping the reported path back must give the running program's real file, so the check holds
    // wherever the test binary was built.
    EXPECT_EQ(*win32::to_host_path(path), fs::read_symlink("/proc/self/exe"));
    WCHAR small[4];
    // A buffer that is too small gets 3 characters and a NUL, and the result is the buffer size,
    // not the size needed. A caller therefore has to compare the result with the size it passed.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], 0);
}

}  // namespace
