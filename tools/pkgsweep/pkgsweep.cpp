// PkgSweep's command line, scan and package deletion.
#include "pkgsweep.h"

#include "win32/setupapi.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "win32/crt.h"

namespace pkgsweep {
namespace {

// The highest package number looked at. PublishedPackages also sizes its bitset by it and accepts
// at most three digits, so a limit above 999 needs that digit check changed too.
constexpr int kLastInf = 998;
constexpr int kLineChars = 256;  // a line is read in pieces of at most 255 characters
constexpr int kLocaleBytes = MAX_PATH;

const WCHAR* const kUsageLines[] = {
    u"PkgSweepDrvPkg -e  or -r [-l<locale>]\n",
    u"                -e        : enumerate owned Msydriver/Marelay/APO infs\n",
    u"                -r        : Remove Msydriver/Marelay driver package.\n",
    u"                -r1       : Remove Msydriver driver package.\n",
    u"                -r2       : Remove Marelay driver package.\n",
    u"                -r3       : Remove MSYAPO/KWTAPO package.\n",
    u"                -l<locale>: setlocale.\n",
};

void PrintUsage(std::FILE* out) {
    // Each line goes through "%s", so a percent sign in the text would not be read as a format.
    for (const WCHAR* line : kUsageLines) crt::fwprintf(out, u"%s", line);
}

// What a matched model belongs to; Selected maps each group to the switch in the Selection that
// permits its removal.
enum class Group { control, relay, effects };

enum class InfClass { none, system, softwareComponent, extension, media, audioProcessingObject };

// One row of a search table. When one piece of a file holds several texts, the row standing first
// wins.
struct ModelText {
    const WCHAR* text;      // searched in the line
    const WCHAR* reported;  // the model text written and kept
    Group group;
};

// FindSystemModel compares this with a driver node's whole description, whereas the tables below
// are searched for as parts of a line.
constexpr const WCHAR* kSettings = u"MARLOW Soundry Settings";

constexpr ModelText kSoftwareComponentTexts[] = {
    {u"MARLOW Soundry Settings", u"MARLOW Soundry Settings", Group::control},
    {u"Marlow Soundry Driver Component", u"Marlow Soundry Driver Component", Group::control},
    {u"Marlow Audio Effects Component", u"Marlow Audio Effects Component", Group::effects},
    {u"Marlow KWT Audio Effects Component", u"Marlow KWT Audio Effects Component", Group::effects},
};
constexpr ModelText kExtensionWideTexts[] = {
    {u"Marlow Soundry Driver Extension", u"Marlow Soundry Driver Extension", Group::control},
    {u"Marlow Device Extension", u"Marlow Device Extension", Group::effects},
};
// The "DerU" row is the one whose searched and reported texts differ: a file with the older name
// is reported as "Marlow Device Extension".
constexpr ModelText kExtensionByteTexts[] = {
    {u"Marlow Soundry Driver Extension", u"Marlow Soundry Driver Extension", Group::control},
    {u"DerU Device Extension", u"Marlow Device Extension", Group::effects},
    {u"Marlow Device Extension", u"Marlow Device Extension", Group::effects},
};
constexpr ModelText kMediaTexts[] = {
    {u"Marlow Audio Relay", u"Marlow Audio Relay", Group::relay},
};
constexpr ModelText kApoTexts[] = {
    {u"Marlow Audio Effects Component", u"Marlow Audio Effects Component", Group::effects},
    {u"Marlow KWT Audio Effects Component", u"Marlow KWT Audio Effects Component", Group::effects},
};

// One past the last row, with the length taken from the array type, so a table can grow without
// any change at its callers.
template <std::size_t N>
constexpr const ModelText* End(const ModelText (&texts)[N]) {
    return texts + N;
}

bool Selected(const Selection& s, Group g) {
    switch (g) {
    case Group::control: return s.control;
    case Group::relay: return s.relay;
    case Group::effects: return s.effects;
    }
    return false;
}

// Compares whole names without regard to case. Any other name, the empty one included, gives
// `none`, and Scan then skips the package.
InfClass ClassOf(const WCHAR* name) {
    if (!_wcsicmp(name, u"System")) return InfClass::system;
    if (!_wcsicmp(name, u"SoftwareComponent")) return InfClass::softwareComponent;
    if (!_wcsicmp(name, u"Extension")) return InfClass::extension;
    if (!_wcsicmp(name, u"MEDIA")) return InfClass::media;
    if (!_wcsicmp(name, u"AudioProcessingObject")) return InfClass::audioProcessingObject;
    return InfClass::none;
}

// What the model search found for one INF.
struct Finding {
    WCHAR model[MAX_PATH] = {};
    // `remove` and `list` are separate because a match is recorded even when its group is not
    // selected; with both false, Scan prints and removes nothing.
    bool remove = false;
    bool list = false;
};

// Tells a file that could not be opened from one that was read without a hit; FindExtensionModel
// gives up after the first kind but goes on to its byte pass after the second.
enum class Pass { opened, notOpened };

// Reads the file piece by piece (binary: UTF-16; text: byte-wise) and stops at the first piece
// that holds one of the texts, in table order.
Pass SearchFile(const WCHAR* path, bool binary, const ModelText* first, const ModelText* last, const ModelText** hit) {
    *hit = nullptr;
    crt::File* file = crt::wfopen(path, binary ? u"rb" : u"r");
    if (!file) return Pass::notOpened;
    WCHAR piece[kLineChars];
    // A piece ends at a line end or after 255 characters. Position in the file counts before table
    // order: a later row found in an earlier piece beats the first row found further down.
    while (!*hit && crt::fgetws(piece, kLineChars, file)) {
        for (const ModelText* t = first; t != last; ++t) {
            if (wcsstr(piece, t->text)) {
                *hit = t;
                break;
            }
        }
    }
    crt::fclose(file);
    return Pass::opened;
}

// Overwrites all three fields, so it suits the first hit for a package; the second pass of
// FindExtensionModel sets them itself to keep an earlier `remove`.
void Take(Finding& f, const ModelText& hit, const Selection& s) {
    wcscpy_s(f.model, hit.reported);
    f.remove = Selected(s, hit.group);
    f.list = s.list;
}

// The "System" test: the INF's first class-driver node must be the settings component.
void FindSystemModel(HDEVINFO set, const Selection& s, Finding& f) {
    // Reads the node at index 0 of the list Scan built from this one INF. If building it failed
    // there is no node, and the finding stays empty. The structure's size must be set before the
    // call.
    SP_DRVINFO_DATA_W node{};
    node.cbSize = sizeof node;
    if (!SetupDiEnumDriverInfoW(set, nullptr, SPDIT_CLASSDRIVER, 0, &node)) return;
    if (_wcsicmp(node.Description, kSettings) != 0) return;
    wcscpy_s(f.model, kSettings);
    f.remove = s.control;
    f.list = s.list;
}

// Searches the file twice, as UTF-16 and then as bytes, and merges the hits. The byte hit replaces
// the model, but `remove` is only ever raised. With -r1, a wide hit in `control` followed by a
// byte hit in `effects` leaves `remove` true and reports the effects model.
void FindExtensionModel(const WCHAR* path, const Selection& s, Finding& f) {
    const ModelText* hit = nullptr;
    if (SearchFile(path, true, kExtensionWideTexts, End(kExtensionWideTexts), &hit) == Pass::notOpened) return;
    if (hit) Take(f, *hit, s);
    // The byte pass: ANSI text, where the older model name also counts.
    if (SearchFile(path, false, kExtensionByteTexts, End(kExtensionByteTexts), &hit) == Pass::notOpened || !hit) return;
    wcscpy_s(f.model, hit->reported);
    if (Selected(s, hit->group)) f.remove = true;
    f.list = s.list;
}

void FindLineModel(const WCHAR* path, const ModelText* first, const ModelText* last, const Selection& s, Finding& f) {
    const ModelText* hit = nullptr;
    if (SearchFile(path, true, first, last, &hit) == Pass::opened && hit) Take(f, *hit, s);
}

// Turns a Win32 code into a failure HRESULT: 2 becomes 0x80070002. A value with the top bit set is
// taken as an HRESULT already and passes unchanged, and 0 stays S_OK. Call it before anything else
// can change the last error.
HRESULT HResultFromLastError() {
    const DWORD error = GetLastError();
    const auto code = static_cast<LONG>(error);
    return code <= 0 ? static_cast<HRESULT>(code) : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

// A folder that happens to be named devcon.exe does not count.
bool IsFile(const WCHAR* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsAbsolute(const WCHAR* path) {
    // "C:tools" is refused because it depends on the drive's current folder. The checks run left
    // to right and stop at the first mismatch, so a short string is not read past its terminator.
    return (path[0] && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) || path[0] == u'\\' || path[0] == u'/';
}

// Where devcon is: beside this program, in the system folder, then in the absolute folders of
// PATH; never the current folder, whose copy would run with the caller's rights.
bool FindDevcon(WCHAR (&devcon)[MAX_PATH]) {
    WCHAR folder[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    // A return of MAX_PATH means the path was cut, so it is not used and the search goes on with
    // the system folder.
    if (n > 0 && n < MAX_PATH) {
        if (WCHAR* slash = wcsrchr(folder, u'\\')) {
            *slash = 0;
            if (swprintf_s(devcon, u"%s\\devcon.exe", folder) > 0 && IsFile(devcon)) return true;
        }
    }
    const UINT system = GetSystemDirectoryW(folder, MAX_PATH);
    if (system > 0 && system < MAX_PATH && swprintf_s(devcon, u"%s\\devcon.exe", folder) > 0 && IsFile(devcon))
        return true;
    // Static because 32768 wide characters are 64 KB, a lot for the stack. Each call overwrites
    // it, so the function must not run on two threads at once.
    static WCHAR path[32768];
    const DWORD length = GetEnvironmentVariableW(u"PATH", path, sizeof path / sizeof path[0]);
    // A length at or above the buffer size means PATH did not fit; nothing of it is searched then.
    if (length == 0 || length >= sizeof path / sizeof path[0]) return false;
    for (WCHAR* entry = path; *entry;) {
        WCHAR* end = entry;
        while (*end && *end != u';') ++end;
        // Must be read before the separator is overwritten with 0; afterwards every entry would
        // look like the last and the search would stop at the first one.
        const bool last = *end == 0;
        *end = 0;
        // Trailing slashes go so that "C:\tools\" gives "C:\tools\devcon.exe" with a single
        // separator. An empty entry, as between two semicolons, has length 0 and is skipped below.
        std::size_t len = wcslen(entry);
        while (len > 0 && (entry[len - 1] == u'\\' || entry[len - 1] == u'/')) entry[--len] = 0;
        if (len > 0 && IsAbsolute(entry) && swprintf_s(devcon, u"%s\\devcon.exe", entry) > 0 && IsFile(devcon))
            return true;
        if (last) break;
        entry = end + 1;
    }
    return false;
}

// Runs "devcon dp_delete oemN.INF" in the INF folder and waits for it. S_OK with its exit code,
// or the HRESULT of why it could not be started.
HRESULT RunDevcon(int number, const WCHAR* infFolder, DWORD* exitCode) {
    WCHAR devcon[MAX_PATH];
    if (!FindDevcon(devcon)) {
        // Sets a definite error, so the caller gets 0x80070002 and not whatever the last file
        // check left behind.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return HResultFromLastError();
    }
    // A writable array, not a literal, because CreateProcessW may modify the command line it is
    // given.
    WCHAR commandLine[MAX_PATH];
    swprintf_s(commandLine, u"devcon dp_delete oem%d.INF", number);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The full path found above is passed as the program, so Windows does no search of its own;
    // "devcon" in the command line is merely the child's first argument.
    if (!CreateProcessW(devcon, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr,
                        infFolder, &startup, &process))
        return HResultFromLastError();
    // There is no time limit: the scan stands still until devcon ends.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // An exit code that cannot be read counts as 1, so Scan reports the package as not removed.
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    *exitCode = code;
    return S_OK;
}

// A published package of the INF folder: its number and its name as the folder spells it.
struct Published {
    int number;
    // Room to spare: the longest name kept, "oem998.INF", has 10 characters and a terminator.
    WCHAR name[16];
};

// The published packages "oemN.INF" (N from 0 to 998) of the INF folder in ascending order,
// from one listing of the folder. Names that differ from that form other than in case (such as
// "oem07.inf") are not packages the scan looks at.
std::vector<Published> PublishedPackages(const WCHAR* infFolder) {
    std::vector<Published> found;
    WCHAR pattern[MAX_PATH];
    if (swprintf_s(pattern, u"%s\\oem*", infFolder) < 0) return found;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE) return found;
    // One bit per number from 0 to 998, so that no number is returned twice.
    std::bitset<kLastInf + 1> seen;
    do {
        const WCHAR* digits = entry.cFileName + 3;
        // Reads up to four digits, though three is the most allowed: the fourth shows that
        // "oem1234.inf" is too long, and the limit keeps a long run of digits from overflowing the
        // number.
        int number = 0, count = 0;
        while (count < 4 && digits[count] >= u'0' && digits[count] <= u'9') number = number * 10 + (digits[count++] - u'0');
        // The range check stands before seen.test because the bitset throws for a position it does
        // not have, such as 999.
        if (count == 0 || count > 3 || number > kLastInf || seen.test(static_cast<std::size_t>(number))) continue;
        Published p{number, {}};
        swprintf_s(p.name, u"oem%d.INF", number);
        // Comparing with the name rebuilt from the number drops leading zeros and other endings:
        // "oem07.inf" gives 7 and is compared with "oem7.INF". "oem7.inf.bak" fails in the same
        // way.
        if (_wcsicmp(entry.cFileName, p.name) != 0) continue;
        wcscpy_s(p.name, entry.cFileName);
        // Marked only after the name is accepted, so a rejected "oem7.pnf" does not hide
        // "oem7.inf".
        seen.set(static_cast<std::size_t>(number));
        found.push_back(p);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    // By number, not by text, which would put oem10 before oem2; the folder listing promises no
    // order of its own.
    std::sort(found.begin(), found.end(), [](const Published& a, const Published& b) { return a.number < b.number; });
    return found;
}

}  // namespace

// Goes through the packages one by one: class, model search, report, then removal if selected. The
// folder listing is complete before the loop starts, so deleting packages on the way does not
// disturb it.
int Scan(const Selection& selection, const WCHAR* infFolder, const char* locale, std::FILE* out) {
    bool anyNotRemoved = false;
    for (const Published& package : PublishedPackages(infFolder)) {
        const int n = package.number;
        // `path` as the report and devcon name it; `source` as the folder spells it, for reading.
        WCHAR path[MAX_PATH];
        WCHAR source[MAX_PATH];
        if (swprintf_s(path, u"%s\\oem%d.INF", infFolder, n) < 0 ||
            swprintf_s(source, u"%s\\%s", infFolder, package.name) < 0)
            continue;  // a path too long names no file
        // A trial open that leaves out packages that have gone or cannot be read. It shares
        // reading and writing, so it does not fail merely because another program has the file
        // open for writing.
        HANDLE file = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        CloseHandle(file);

        WCHAR className[MAX_CLASS_NAME_LEN];
        // The result of SetupDiGetINFClassW is not checked; a name left empty falls to
        // InfClass::none and the package is skipped.
        std::memset(className, 0, sizeof className);
        GUID classGuid = GUID_NULL;
        DWORD required = 0;
        SetupDiGetINFClassW(source, &classGuid, className, MAX_CLASS_NAME_LEN, &required);
        const InfClass infClass = ClassOf(className);
        if (infClass == InfClass::none) continue;

        // Only the "System" test reads the class-driver list, so only that class has it built.
        HDEVINFO set = infClass == InfClass::system ? SetupDiCreateDeviceInfoList(&classGuid, nullptr) : INVALID_HANDLE_VALUE;
        if (set != INVALID_HANDLE_VALUE) {
            SP_DEVINSTALL_PARAMS_W params{};
            params.cbSize = sizeof params;
            // The parameters are read first so that adding one flag keeps the others. If any step
            // here fails, the driver list stays empty and FindSystemModel matches nothing.
            if (SetupDiGetDeviceInstallParamsW(set, nullptr, &params)) {
                // Makes DriverPath name a single INF file instead of a folder to search, so that
                // the first node comes from this package.
                params.Flags |= DI_ENUMSINGLEINF;
                wcscpy_s(params.DriverPath, source);
                if (SetupDiSetDeviceInstallParamsW(set, nullptr, &params))
                    SetupDiBuildDriverInfoList(set, nullptr, SPDIT_CLASSDRIVER);
            }
        }

        // Fresh for each package, so no model or flag carries over from the one before.
        Finding found;
        switch (infClass) {
        case InfClass::system:
            if (set != INVALID_HANDLE_VALUE) FindSystemModel(set, selection, found);
            break;
        case InfClass::softwareComponent:
            FindLineModel(source, kSoftwareComponentTexts, End(kSoftwareComponentTexts), selection, found);
            break;
        case InfClass::media:
            FindLineModel(source, kMediaTexts, End(kMediaTexts), selection, found);
            break;
        case InfClass::audioProcessingObject:
            FindLineModel(source, kApoTexts, End(kApoTexts), selection, found);
            break;
        case InfClass::extension:
            FindExtensionModel(source, selection, found);
            break;
        case InfClass::none:
            break;
        }

        // With a removal switch, a package whose model is known but whose group is not selected is
        // passed over without output.
        if (found.remove || found.list) {
            crt::setlocale(crt::kLcAll, locale);
            crt::fwprintf(out, u"INF File     : %s\n", path);
            crt::fwprintf(out, u"Class Name   : %s\n", className);
            crt::fwprintf(out, u"Model        : %s\n\n", found.model);
        }
        // The device information set is released before devcon runs, and the `return` further down
        // cannot leak it.
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);

        if (selection.removes() && found.remove) {
            // Writes out the buffered report before devcon starts, so that the package is named
            // ahead of anything devcon prints.
            std::fflush(out);
            DWORD exitCode = 0;
            const HRESULT hr = RunDevcon(n, infFolder, &exitCode);
            if (FAILED(hr)) {
                std::fprintf(stderr, "PkgSweep: devcon cannot be started (0x%08X)\n", static_cast<unsigned>(hr));
                // Failing to start devcon ends the whole scan, and the failure HRESULT becomes the
                // result; the remaining packages are not looked at.
                return hr;
            }
            if (exitCode == 0) {
                crt::fwprintf(out, u"%s was removed.\n\n", path);
            } else {
                crt::fwprintf(out, u"%s was not removed (devcon exit code %d).\n\n", path, static_cast<int>(exitCode));
                // A nonzero exit code does not stop the loop; it is remembered and turns the final
                // result into kNotRemoved.
                anyNotRemoved = true;
            }
        }
    }
    return anyNotRemoved ? kNotRemoved : kScanDone;
}

// Checks the argument count, then the locale, then the mode, and scans only when all three pass.
// The mode is argv[1]; the locale switch and its value are separate arguments, as in "-e -l
// Japanese".
int Run(int argc, WCHAR** argv) {
    std::FILE* out = stdout;
    if (argc > 4) {
        PrintUsage(out);
        return kUsage;
    }
    char locale[kLocaleBytes];
    // The default, replaced below when a locale is given. The length of -1 makes the conversion
    // include the terminating zero.
    WideCharToMultiByte(CP_ACP, 0, u"Japanese", -1, locale, kLocaleBytes, nullptr, nullptr);
    if (argc > 2 && (!_wcsicmp(argv[2], u"-l") || !_wcsicmp(argv[2], u"/l")) && argc > 3) {
        // The locale text holds at most 259 bytes; a longer one is refused.
        const int bytes = WideCharToMultiByte(CP_ACP, 0, argv[3], -1, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0 || bytes > kLocaleBytes) {
            crt::fwprintf(out, u"Invalid parameter\n");
            PrintUsage(out);
            return kUsage;
        }
        WideCharToMultiByte(CP_ACP, 0, argv[3], -1, locale, kLocaleBytes, nullptr, nullptr);
    }

    struct Mode {
        const WCHAR* option;
        Selection selection;
    };
    // "-r" sets the flags of "-r1" and "-r2" together but not that of "-r3", so effects packages
    // go only when asked for by "-r3".
    static const Mode kModes[] = {
        {u"-e", {true, false, false, false}},  {u"/e", {true, false, false, false}},
        {u"-r", {false, true, true, false}},   {u"/r", {false, true, true, false}},
        {u"-r1", {false, true, false, false}}, {u"/r1", {false, true, false, false}},
        {u"-r2", {false, false, true, false}}, {u"/r2", {false, false, true, false}},
        {u"-r3", {false, false, false, true}}, {u"/r3", {false, false, false, true}},
    };
    const Mode* mode = nullptr;
    // Whole strings are compared, so "-r" does not match "-r1"; without an argument the mode stays
    // null and the usage is printed.
    if (argc > 1)
        for (const Mode& m : kModes)
            if (!_wcsicmp(argv[1], m.option)) {
                mode = &m;
                break;
            }
    if (!mode) {
        crt::fwprintf(out, u"Invalid parameter\n");
        PrintUsage(out);
        return kUsage;
    }

    WCHAR windows[MAX_PATH];
    WCHAR infFolder[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || swprintf_s(infFolder, u"%s\\INF", windows) < 0) return kScanDone;  // no INF folder: nothing to scan
    return Scan(mode->selection, infFolder, locale, out);
}

}  // namespace pkgsweep
