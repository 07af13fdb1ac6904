/*
 * Exercises the Win32 module and resource calls against a sample shared library and against the
 * test program itself: loading, reference counts, names, error codes, resources, the version block
 * and the resource compiler. The fixture gives a test its own temporary machine root and zeroed
 * attach and detach counters, which the loaded sample raises through an exported callback. A test
 * copies the sample under a file name of its own, loads it, checks it, and frees it as often as it
 * was loaded, because counts and handles belong to the whole process.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/test_support.h"

namespace module_test {

namespace fs = std::filesystem;

// The test module reports its DllMain calls here (looked up in the program by name).
int g_sample_attaches = 0;
int g_sample_detaches = 0;
// C linkage keeps the symbol name unmangled and default visibility exports it, and the lookup by
// name needs both. Reasons other than process attach and detach are ignored, so thread
// notifications cannot disturb the counts.
extern "C" __attribute__((visibility("default"))) void typelib_sample_watch(HINSTANCE, DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) ++g_sample_attaches;
    if (reason == DLL_PROCESS_DETACH) ++g_sample_detaches;
}

namespace {

class Modules : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // The counters are globals that outlive a test, so they start from zero here before the test
    // body loads anything.
    void SetUp() override { g_sample_attaches = g_sample_detaches = 0; }

    // A copy of the test module of its own (a module loaded by an earlier test stays loaded).
    fs::path copy_of_sample(const fs::path& folder, const std::string& name) {
        // The folder has to exist first, since copy_file does not create missing parents.
        fs::create_directories(folder);
        const fs::path target = folder / name;
        fs::copy_file(SOUNDRY_TYPELIB_SAMPLE, target, fs::copy_options::overwrite_existing);
        return target;
    }
    static std::u16string u16(const fs::path& p) { return win32::utf8_to_utf16(p.string()); }
};

TEST_F(Modules, DllMainAttachesOnceForTwoLoadsAndDetachesAtTheLastFree) {
    const std::u16string path = u16(copy_of_sample(root.path() / "lib", "libsample_twice.so"));
    HMODULE first = LoadLibraryW(path.c_str());
    ASSERT_NE(first, nullptr);
    // A second load of the same path adds a reference and returns the same handle. DllMain does
    // not run again, so the attach count stays at 1 and two frees are due.
    HMODULE second = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(second, first);
    EXPECT_EQ(g_sample_attaches, 1);
    EXPECT_EQ(GetModuleHandleW(u"LIBSAMPLE_TWICE.SO"), first);  // by file name, ignoring case
    EXPECT_NE(GetProcAddress(first, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(first, "typelib_sample_watch"), nullptr);  // the program's, not the module's
    // The error is read right after the failing lookup, before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    // An address inside the module leads to it.
    HMODULE by_address = nullptr;
    // With the unchanged-refcount flag the lookup takes no reference. Without it the module would
    // hold three, and the second FreeLibrary below would not bring the detach.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(GetProcAddress(first, "DllMain")), &by_address));
    EXPECT_EQ(by_address, first);

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(g_sample_detaches, 0);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(g_sample_detaches, 1);
    EXPECT_EQ(GetModuleHandleW(u"libsample_twice.so"), nullptr);
    // The handle is stale after the last free and serves only as a value to look up. A further
    // free has to fail with an error, not count below zero.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, NamesAndFileNames) {
    // Under the system folder the module is known by its Windows path.
    copy_of_sample(root.path() / "system", "libsample_sys.so");
    HMODULE system = LoadLibraryW(u"C:\\Windows\\System32\\libsample_sys.so");
    ASSERT_NE(system, nullptr);
    WCHAR name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(system, name, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(name), u"C:\\Windows\\System32\\libsample_sys.so");
    EXPECT_EQ(LoadLibraryW(u"libsample_sys.so"), system);  // a bare name: found in the system folder
    // Two frees, one for the load by full path and one for the load by bare name.
    FreeLibrary(system);
    FreeLibrary(system);

    // Elsewhere by its host path in Windows form, which loads it again.
    const fs::path host = copy_of_sample(root.path() / "elsewhere", "libsample_host.so");
    HMODULE module = LoadLibraryW(u16(host).c_str());
    ASSERT_NE(module, nullptr);
    ASSERT_GT(GetModuleFileNameW(module, name, MAX_PATH), 0u);
    // The host path comes back on drive Z. Loading that name below gives the same handle, which
    // shows that the reported name can be used again as a path, and it adds the second reference
    // freed after it.
    EXPECT_EQ(name[0], u'Z');
    EXPECT_EQ(LoadLibraryW(name), module);
    FreeLibrary(module);
    FreeLibrary(module);

    // The program.
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    HMODULE from_address = nullptr;
    // Here the flag that leaves the count alone is absent, unlike in the first test, so the lookup
    // may take a reference. That does no harm for the program, which stays loaded whatever is
    // freed.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&typelib_sample_watch), &from_address));
    EXPECT_EQ(from_address, program);
    ASSERT_GT(GetModuleFileNameW(program, name, MAX_PATH), 0u);
    // On Linux this link names the running executable, so the Windows name must convert back to
    // exactly that host path.
    EXPECT_EQ(*win32::to_host_path(name), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(LoadLibraryW(name), program);
    EXPECT_TRUE(FreeLibrary(program));  // the program stays

    // Nothing of that name.
    EXPECT_EQ(LoadLibraryW(u"libno_such_module.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the load reads it.
    std::ofstream(root.path() / "plain.so") << "not a library";
    EXPECT_EQ(LoadLibraryW(u16(root.path() / "plain.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // An invented handle value has to be refused without being dereferenced. The error is the one
    // for a module not found, while FreeLibrary reports an invalid handle.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x10), name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, ResourcesByTypeNumberAndLanguage) {
    const std::u16string path = u16(copy_of_sample(root.path() / "lib", "libsample_res.so"));
    HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    HMODULE program = GetModuleHandleW(nullptr);

    // One lookup and whether it should succeed. Language 0 is the neutral one. For RT_STRING the
    // id is a block number: a block holds 16 strings and string n lies in block n / 16 + 1, so
    // block 7 covers strings 96 to 111.
    struct Case {
        const char* name;
        HMODULE module;
        LPCWSTR type;
        WORD id;
        WORD language;
        bool found;
    };
    const Case cases[] = {
        {"library string block, English", library, RT_STRING, 7, 0x0409, true},
        {"library string block, Japanese", library, RT_STRING, 7, 0x0411, true},
        {"library string block, other language: the first", library, RT_STRING, 7, 0x0407, true},
        {"library registry script by named type", library, u"REGISTRY", 101, 0x0409, true},
        {"library registry script, type in any case, number as text", library, u"registry", 101, 0, true},
        {"library type library", library, u"TYPELIB", 1, 0x0409, true},
        {"library: no bitmap", library, RT_BITMAP, 200, 0, false},
        {"library: no registry script 102", library, u"REGISTRY", 102, 0, false},
        {"program bitmap", program, RT_BITMAP, 200, 0x0409, true},
        {"program registry script", program, u"REGISTRY", 1, 0, true},
        {"program type library", program, u"TYPELIB", 1, 0, true},
        {"program: no manifest 2", program, RT_MANIFEST, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRSRC found = FindResourceExW(c.module, c.type, MAKEINTRESOURCEW(c.id), c.language);
        EXPECT_EQ(found != nullptr, c.found);
        if (found) {
            EXPECT_NE(LockResource(LoadResource(c.module, found)), nullptr);
            EXPECT_GT(SizeofResource(c.module, found), 0u);
            // A resource handle is valid only with the module it was found in, so loading it
            // through the other of the two must give null.
            EXPECT_EQ(LoadResource(c.module == program ? library : program, found), nullptr);  // not that module's
        } else {
            // Either error passes, because a case may miss on the type as a whole or only on the
            // number within a type that exists.
            EXPECT_TRUE(GetLastError() == ERROR_RESOURCE_NAME_NOT_FOUND ||
                        GetLastError() == ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
    }

    // The registry script is the file's bytes.
    HRSRC script = FindResourceW(library, u"#101", u"REGISTRY");
    ASSERT_NE(script, nullptr);
    // Resource bytes carry no terminator, so the length has to come from SizeofResource.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(library, script))),
                           SizeofResource(library, script));
    EXPECT_NE(text.find("InprocServer32 = s '%MODULE%'"), std::string::npos);

    // The bitmap keeps its information header and pixels, not the file header.
    HRSRC bitmap = FindResourceW(program, MAKEINTRESOURCEW(200), RT_BITMAP);
    ASSERT_NE(bitmap, nullptr);
    const auto* dib = static_cast<const BYTE*>(LockResource(LoadResource(program, bitmap)));
    // A row of 3 pixels at 3 bytes is 9 bytes, padded to a multiple of 4, so 12. Two rows make 24,
    // and with the 40-byte header the resource is 64 bytes.
    EXPECT_EQ(SizeofResource(program, bitmap), 40u + 2 * 12);  // 3 x 2 pixels, rows of 12 bytes
    // The header fields are little-endian, so for values this small the first byte of a field is
    // enough to check it.
    EXPECT_EQ(dib[0], 40);   // biSize
    EXPECT_EQ(dib[4], 3);    // biWidth
    EXPECT_EQ(dib[14], 24);  // biBitCount

    // Strings: the neutral call takes the module's first language.
    WCHAR buffer[64];
    EXPECT_EQ(LoadStringW(library, 100, buffer, 64), 6);
    EXPECT_EQ(std::u16string(buffer), u"Sample");
    // The size of 7 counts the terminator, which leaves room for 6 of the 13 characters of "Sample
    // module".
    EXPECT_EQ(LoadStringW(library, 101, buffer, 7), 6);  // cut to the buffer
    EXPECT_EQ(std::u16string(buffer), u"Sample");
    const WCHAR* in_module = nullptr;
    // A buffer size of 0 makes the call store a pointer to the string inside the resource instead
    // of copying it. That text is not terminated, so the returned 13 is needed to read it.
    EXPECT_EQ(LoadStringW(library, 101, reinterpret_cast<LPWSTR>(&in_module), 0), 13);
    EXPECT_EQ(std::u16string(in_module, 13), u"Sample module");
    // String 102 falls in block 7, which exists, so its 0 means an empty entry. String 500 falls
    // in block 500 / 16 + 1 = 32, which is missing, and that sets the error checked below.
    EXPECT_EQ(LoadStringW(library, 102, buffer, 64), 0);
    EXPECT_EQ(LoadStringW(library, 500, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    HRSRC japanese = FindResourceExW(library, RT_STRING, MAKEINTRESOURCEW(7), 0x0411);
    const auto* block = static_cast<const BYTE*>(LockResource(LoadResource(library, japanese)));
    WORD length = 0;
    // A block stores a length word before the characters of a string, so an empty string takes
    // just 2 bytes. Four empty ones put the length of string 100 at byte 8.
    std::memcpy(&length, block + 4 * 2, sizeof length);  // strings 96..99 are empty, 100 is next
    EXPECT_EQ(length, 4);
    EXPECT_EQ(LoadStringW(program, 1, buffer, 64), 15);
    EXPECT_EQ(std::u16string(buffer), u"Program strings");

    FreeLibrary(library);
    // This must come last: in_module and block point into the module's memory, and the only
    // reference has just been dropped.
    EXPECT_EQ(FindResourceW(library, MAKEINTRESOURCEW(1), u"TYPELIB"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, VersionBlockAndManifestOfTheProgram) {
    HMODULE program = GetModuleHandleW(nullptr);
    HRSRC version = FindResourceW(program, MAKEINTRESOURCEW(1), RT_VERSION);
    ASSERT_NE(version, nullptr);
    const auto* block = static_cast<const BYTE*>(LockResource(LoadResource(program, version)));
    const DWORD size = SizeofResource(program, version);
    // Both helpers read little-endian values byte by byte, so the offset needs no alignment.
    // Returning DWORD from word lets dword shift the upper half by 16 without overflowing a signed
    // int.
    auto word = [&](DWORD at) { return static_cast<DWORD>(block[at] | block[at + 1] << 8); };
    auto dword = [&](DWORD at) { return word(at) | word(at + 2) << 16; };
    EXPECT_EQ(word(0), size);  // the root node's length is the block's
    EXPECT_EQ(word(2), 52u);   // its value: the fixed file information
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block + 6), 15), u"VS_VERSION_INFO");
    // Three header words take 6 bytes and the 15-character key with its terminator 32, which ends
    // at 38. The value is aligned to 4 bytes and so starts at 40.
    EXPECT_EQ(dword(40), 0xFEEF04BDu);
    // Offsets 48 and 52 are the high and low halves of the file version, which together read
    // 2.0.3.0.
    EXPECT_EQ(dword(48), 0x00020000u);  // 2.0
    EXPECT_EQ(dword(52), 0x00030000u);  // 3.0
    const std::u16string text(reinterpret_cast<const char16_t*>(block), size / 2);
    EXPECT_NE(text.find(u"040904B0"), std::u16string::npos);  // the strings of language 0x0409
    // The explicit length keeps the search from stopping at the embedded null: 12 characters, the
    // null and 9 more make 22.
    EXPECT_NE(text.find(std::u16string(u"InternalName\0com_tests", 22)), std::u16string::npos);

    HRSRC manifest = FindResourceW(program, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    const std::string xml(static_cast<const char*>(LockResource(LoadResource(program, manifest))),
                          SizeofResource(program, manifest));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
}

// The build fails on malformed resource files: the compiler behind soundry_resources refuses them.
TEST_F(Modules, ResourceCompilerRefusesWhatIsNotA24BitBitmap) {
    // Writes an image 3 pixels wide and 2 high at the given bit depth. The stride rounds a row up
    // to 4 bytes: 24 bits give 9 and so 12, 8 bits give 3 and so 4, and 32 bits give 12.
    auto bmp = [&](const char* name, int bits) {
        const int stride = (3 * bits / 8 + 3) & ~3;
        std::string file = "BM";
        // Appends the low bytes of the value, lowest first, as the BMP format stores its numbers.
        auto put = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) file += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        // The pixels start at 54, after 14 bytes of file header, with "BM" included, and 40 of
        // information header.
        put(54 + stride * 2, 4), put(0, 4), put(54, 4);
        put(40, 4), put(3, 4), put(2, 4), put(1, 2), put(bits, 2), put(0, 4), put(stride * 2, 4);
        put(0, 4), put(0, 4), put(0, 4), put(0, 4);
        file += std::string(stride * 2, '\x7f');
        const fs::path path = root.path() / name;
        std::ofstream(path, std::ios::binary) << file;
        return path;
    };
    auto compile = [&](const fs::path& bitmap) {
        // The quotes keep paths with spaces whole, and the compiler's messages are dropped because
        // refusals are expected here.
        const std::string command = std::string(SOUNDRY_RC) + " '" + (root.path() / "out.cpp").string() +
                                    "' RT_BITMAP 1 '" + bitmap.string() + "' 2>/dev/null";
        return std::system(command.c_str());
    };
    // The accepted case comes first and shows that the command itself works. Without it, a
    // compiler that could not even start would satisfy the refusals below.
    EXPECT_EQ(compile(bmp("good.bmp", 24)), 0);
    EXPECT_NE(compile(bmp("palette.bmp", 8)), 0);
    EXPECT_NE(compile(bmp("deep.bmp", 32)), 0);
    std::ofstream(root.path() / "short.bmp") << "BM";
    EXPECT_NE(compile(root.path() / "short.bmp"), 0);
}

}  // namespace

}  // namespace module_test
