// The package's folders, folders and files, FileIO.
#include <fstream>

#include "media_fixture.h"
#include "win32/file.h"
#include "winrt/package.h"
#include "winrt/storage.h"

using namespace media_test;
using namespace winrt;
using namespace winrt::Windows::Storage;

namespace {

// Each test runs against its own machine root holding a small package written by SetUp. The
// manifest hook is set outside the fixture object, so TearDown has to clear it before the next
// test.
class Storage : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // Null until SetUp fills them, because the folders can only be looked up once a package is in
    // use. Declared after the root, so these handles are released before it is destroyed.
    StorageFolder local{nullptr}, temporary{nullptr};

    void SetUp() override {
        const auto package = root.path() / "package";
        std::filesystem::create_directories(package);
        // The executable that the manifest names. Both streams are temporaries, so each file is
        // flushed and closed at the end of its statement, before the hook gets the manifest path.
        std::ofstream(package / "app").put('\n');
        std::ofstream(package / "package.xml") << "<Package><Identity Name=\"Soundry.StorageTest\" Publisher=\"CN=Soundry\"/>"
                                                  "<Application Id=\"App\" Executable=\"app\"/></Package>";
        // Must come before ApplicationData::Current(), which throws while no manifest is set.
        winrt::impl::testing_hooks::use_manifest(package / "package.xml");
        local = ApplicationData::Current().LocalFolder();
        temporary = ApplicationData::Current().TemporaryFolder();
    }
    void TearDown() override { winrt::impl::testing_hooks::use_manifest({}); }

    // Reads the stored bytes through the host path instead of FileIO, so that a mistake made alike
    // in writing and reading text still shows. A file that cannot be opened reads as an empty
    // string.
    static std::string bytes_of(StorageFile const& file) {
        std::ifstream in(*win32::to_host_path(file.Path()), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Turns a thrown hresult_error into its code so that tests can compare exact errors; S_OK means
// that nothing was thrown. Other exception types pass through and fail the test.
HRESULT code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (hresult_error const& e) {
        return e.code();
    }
    return S_OK;
}

}  // namespace

TEST_F(Storage, ThePackageFoldersLieInTheUsersPackageData) {
    const hstring family = winrt::Windows::ApplicationModel::Package::Current().Id().FamilyName();
    const hstring base = u"C:\\Users\\" + win32::utf8_to_utf16(win32::machine_user()) + u"\\AppData\\Local\\Packages\\" + family;
    EXPECT_TRUE(win32::equals_ignore_case(local.Path(), base + u"\\LocalState")) << u8(local.Path());
    EXPECT_TRUE(win32::equals_ignore_case(temporary.Path(), base + u"\\TempState")) << u8(temporary.Path());
    EXPECT_EQ(temporary.Name(), u"TempState");
    EXPECT_TRUE(std::filesystem::is_directory(*win32::to_host_path(temporary.Path())));

    // Without a manifest the process has no package, so there is no application data to give.
    // TearDown clears the hook once more after this.
    winrt::impl::testing_hooks::use_manifest({});
    EXPECT_THROW(ApplicationData::Current(), hresult_error);
}

TEST_F(Storage, CollisionOptionsDecideWhatAnExistingNameGives) {
    constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    struct Case {
        CreationCollisionOption option;
        // Null in the failing case, which leaves the loop body before the name is read.
        const char16_t* name;  // of the file it gives
        bool emptied;
        HRESULT error;
    } cases[] = {
        {CreationCollisionOption::GenerateUniqueName, u"take.wav", false, S_OK},
        {CreationCollisionOption::ReplaceExisting, u"take.wav", true, S_OK},
        {CreationCollisionOption::FailIfExists, nullptr, false, kExists},
        {CreationCollisionOption::OpenIfExists, u"take.wav", false, S_OK},
    };
    for (const auto& c : cases) {
        // Puts each round back to the same start: the first round creates take.wav, later ones
        // empty it, and then it holds "kept" again.
        auto existing = temporary.CreateFileAsync(u"take.wav", CreationCollisionOption::ReplaceExisting).get();
        FileIO::WriteTextAsync(existing, u"kept").get();
        StorageFile got{nullptr};
        EXPECT_EQ(code_of([&] { got = temporary.CreateFileAsync(u"take.wav", c.option).get(); }), c.error);
        // S_OK is zero, so this skips the case in which creation failed and `got` is still null.
        if (c.error) continue;
        // The number goes before the extension and counts up past names already taken: with
        // take.wav there the result is "take (2).wav", and asking again gives "take (3).wav".
        if (c.option == CreationCollisionOption::GenerateUniqueName) {
            EXPECT_EQ(got.Name(), u"take (2).wav");
            EXPECT_EQ(bytes_of(got), "");
            EXPECT_EQ(temporary.CreateFileAsync(u"take.wav", c.option).get().Name(), u"take (3).wav");
        } else {
            EXPECT_EQ(got.Name(), c.name);
            EXPECT_EQ(got.Path(), existing.Path());
        }
        // Looks at the original file, not at `got`: ReplaceExisting must have emptied it, while
        // opening it or making a numbered neighbour must leave "kept" in it.
        EXPECT_EQ(bytes_of(existing), c.emptied ? "" : "kept") << static_cast<int>(c.option);
    }
    // A name that is new is created by every option; the default fails on an existing one.
    EXPECT_EQ(temporary.CreateFileAsync(u"new.txt", CreationCollisionOption::OpenIfExists).get().FileType(), u".txt");
    EXPECT_EQ(code_of([&] { temporary.CreateFileAsync(u"new.txt").get(); }), kExists);
    EXPECT_EQ(temporary.CreateFolderAsync(u"Logs").get().Name(), u"Logs");
    // Folders are numbered in the same way as files; OpenIfExists below still gives the first
    // "Logs", not the numbered one.
    EXPECT_EQ(temporary.CreateFolderAsync(u"Logs", CreationCollisionOption::GenerateUniqueName).get().Name(), u"Logs (2)");
    EXPECT_EQ(temporary.CreateFolderAsync(u"Logs", CreationCollisionOption::OpenIfExists).get().Name(), u"Logs");
}

TEST_F(Storage, NamesBelowTheFolderAreTakenAndOthersRefused) {
    auto log = local.CreateFileAsync(u"Logs\\x.log").get();  // the folder is made on the way
    EXPECT_EQ(log.Name(), u"x.log");
    // The same file must be found step by step through its folder and by one relative path, with a
    // forward slash as well as a backslash.
    EXPECT_EQ(local.GetFolderAsync(u"Logs").get().GetFileAsync(u"x.log").get().Path(), log.Path());
    EXPECT_EQ(local.GetFileAsync(u"Logs/x.log").get().Path(), log.Path());

    // In order: empty, parent and current-folder steps (the third entry goes down one folder and
    // up two), rooted, drive and share paths, empty path parts, characters that Windows forbids in
    // names, and reserved device names, which stay reserved with an extension or inside a
    // subfolder.
    const char16_t* refused[] = {
        u"", u"..\\escape.txt", u"Logs\\..\\..\\x", u".", u"\\rooted.txt", u"/rooted.txt", u"C:\\Windows\\x.txt",
        u"C:x.txt", u"\\\\server\\share\\x", u"a\\\\b", u"Logs\\", u"what?.txt", u"a*b", u"a<b", u"a>b", u"a|b",
        u"say\"hi\"", u"tab\there", u"CON", u"nul.txt", u"COM1", u"Logs\\LPT9.log",
    };
    // Lookups must refuse these names as strictly as creation does: an invalid argument, not "file
    // not found".
    for (const char16_t* name : refused) {
        EXPECT_THROW(local.CreateFileAsync(name).get(), hresult_invalid_argument) << u8(name);
        EXPECT_THROW(local.GetFileAsync(name).get(), hresult_invalid_argument) << u8(name);
        EXPECT_THROW(local.CreateFolderAsync(name).get(), hresult_invalid_argument) << u8(name);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "users" / "escape.txt"));

    // Missing items: not found, or null from TryGetItemAsync; the other kind: access denied.
    EXPECT_EQ(code_of([&] { local.GetFileAsync(u"missing.txt").get(); }), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(local.TryGetItemAsync(u"missing.txt").get());
    EXPECT_THROW(local.GetFileAsync(u"Logs").get(), hresult_access_denied);
    auto item = local.TryGetItemAsync(u"Logs\\x.log").get();
    // Stops the test here on null, since the lines below call through the item.
    ASSERT_TRUE(item);
    EXPECT_TRUE(item.IsOfType(StorageItemTypes::File));
    // The item keeps its real kind behind the common interface: `as` throws for the wrong kind,
    // where `try_as` gives null.
    EXPECT_EQ(item.as<StorageFile>().Path(), log.Path());
    EXPECT_THROW(item.as<StorageFolder>(), hresult_no_interface);
    EXPECT_FALSE(item.try_as<StorageFolder>());
}

TEST_F(Storage, TextIsUtf8WithoutAByteOrderMark) {
    auto file = local.CreateFileAsync(u"notes.txt").get();
    // Writing replaces the content and appending adds to it. The three characters take three bytes
    // each, so the file starts with E3, not with a mark, and "\n" stays a single byte.
    FileIO::WriteTextAsync(file, u"マイク").get();
    FileIO::AppendTextAsync(file, u" on\n").get();
    FileIO::AppendTextAsync(file, u"second line").get();
    EXPECT_EQ(bytes_of(file), "\xE3\x83\x9E\xE3\x82\xA4\xE3\x82\xAF on\nsecond line");
    EXPECT_EQ(FileIO::ReadTextAsync(file).get(), u"マイク on\nsecond line");

    // Reading does accept a mark: EF BB BF is dropped, and FF FE below switches to little-endian
    // UTF-16, so 'h' 0 'i' 0 becomes "hi".
    FileIO::WriteBytesAsync(file, {0xEF, 0xBB, 0xBF, 'o', 'k'}).get();
    EXPECT_EQ(FileIO::ReadTextAsync(file).get(), u"ok");
    FileIO::WriteBytesAsync(file, {0xFF, 0xFE, 'h', 0, 'i', 0}).get();
    EXPECT_EQ(FileIO::ReadTextAsync(file).get(), u"hi");
    // 0xC3 opens a two-byte UTF-8 sequence that the file ends without. Reading it as text throws,
    // while ReadBufferAsync returns both bytes untouched.
    FileIO::WriteBytesAsync(file, {'a', 0xC3}).get();
    EXPECT_THROW(FileIO::ReadTextAsync(file).get(), hresult_error);
    EXPECT_EQ(FileIO::ReadBufferAsync(file).get().ToArray(), (std::vector<std::uint8_t>{'a', 0xC3}));

    // The object outlives its file, and later calls must report the loss. The empty listing at the
    // end shows that the failed append did not create the file again.
    file.DeleteAsync().get();
    EXPECT_EQ(code_of([&] { FileIO::AppendTextAsync(file, u"x").get(); }), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(code_of([&] { file.DeleteAsync().get(); }), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(local.GetFilesAsync().get().empty());
}

TEST_F(Storage, AnotherProcessReadsATemporaryFileByItsPath) {
    auto file = temporary.CreateFileAsync(u"EnhanceAudioTrack.wav", CreationCollisionOption::ReplaceExisting).get();
    FileIO::WriteTextAsync(file, u"RIFF....WAVE").get();
    std::string out;
    // The command goes through a shell, so the single quotes keep the backslashes of the Windows
    // path. Exit code 0 means that the peer could open the file; the text it printed is compared
    // next.
    ASSERT_EQ(run_peer("read '" + u8(file.Path()) + "'", &out), 0);
    EXPECT_EQ(out, "RIFF....WAVE");
    auto files = temporary.GetFilesAsync().get();
    // Stops on another count, because files[0] is read below.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name(), u"EnhanceAudioTrack.wav");
    EXPECT_EQ(files[0].DisplayName(), u"EnhanceAudioTrack");
}
