// Storage: the package's folders, folders and files on Windows paths, FileIO.
#include "winrt/storage.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "now.h"
#include "winrt/package.h"
#include "win32/file.h"
#include "win32/unicode.h"
#include "win32/wstring.h"

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

namespace winrt::impl {
namespace {

namespace fs = std::filesystem;
using namespace Windows::Storage;

// Used for missing folders as well as missing files, so callers see the same code in both cases.
// It never returns, which lets callers use it as a bare guard statement.
[[noreturn]] void not_found(hstring const& what) {
    throw hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified: " + what);
}

[[noreturn]] void io_failed(std::error_code ec, hstring const& what) {
    // An empty code falls back to ERROR_WRITE_FAULT. HRESULT_FROM_WIN32 maps 0 to success, so
    // passing it through would raise an error that carries a success code.
    const DWORD e = ec ? win32::win32_error_from_errno(ec.value()) : ERROR_WRITE_FAULT;
    throw hresult_error(HRESULT_FROM_WIN32(e), u"The file operation failed: " + what);
}

// The test looks only at the text before the first dot and ignores case: "nul.txt" gives the base
// "NUL" and is reserved, and so is "com1.log". "COM0" and "COM10" pass, since the digit must be 1
// to 9 and the base exactly four characters long.
bool reserved_name(std::u16string_view part) {
    const std::u16string base = win32::to_upper(part.substr(0, part.find(u'.')));
    if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
    return base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) && base[3] >= u'1' && base[3] <= u'9';
}

// The parts of a relative name below a folder; invalid argument for any other name.
std::vector<std::u16string> name_parts(std::u16string_view name) {
    // Always throws. The vector return type is there only so that each check below can be written
    // as one return statement.
    auto refuse = [&](std::u16string_view why) -> std::vector<std::u16string> {
        throw hresult_invalid_argument(u"The name \"" + std::u16string(name) + u"\" " + std::u16string(why));
    };
    if (name.empty()) return refuse(u"is empty.");
    // A leading separator or a colon anywhere would make the name absolute or drive-relative, and
    // joining it would no longer give a path below the folder.
    if (name[0] == u'\\' || name[0] == u'/' || name.find(u':') != std::u16string_view::npos)
        return refuse(u"is not a name below the folder.");
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    // Both separators split, so "a\b/c.txt" gives "a", "b" and "c.txt". The part after the last
    // separator is checked too, so "a\" is refused for its empty last part. A returned list
    // therefore holds at least one part, which lets unique_path call back() without a check.
    for (;;) {
        const std::size_t end = name.find_first_of(u"\\/", start);
        const std::u16string_view part = name.substr(start, end == std::u16string_view::npos ? end : end - start);
        // Refusing ".." in every position keeps the joined path below the folder; "a\..\..\b"
        // fails at its second part.
        if (part.empty() || part == u"." || part == u"..") return refuse(u"is not a name below the folder.");
        for (char16_t c : part)
            if (c < 32 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos)
                return refuse(u"holds a character that names cannot hold.");
        if (reserved_name(part)) return refuse(u"is a reserved device name.");
        if (part.size() > 255) return refuse(u"is too long.");
        parts.emplace_back(part);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Takes the folder by value and extends that copy. The check on the last character avoids a
// doubled separator after a drive root: "C:\" with "a" and "b" gives "C:\a\b". An empty folder
// gets no leading separator.
hstring join(hstring folder, std::vector<std::u16string> const& parts) {
    for (auto const& p : parts) {
        if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
        folder += p;
    }
    return folder;
}

// Every file system call here goes through this mapping, because storage objects hold Windows
// paths while std::filesystem needs host ones. A path without a host form is an invalid argument,
// not a missing file.
fs::path host_of(hstring const& windows_path) {
    auto host = win32::to_host_path(windows_path);
    if (!host) throw hresult_invalid_argument(u"The path names no file: " + windows_path);
    return *host;
}

// A missing item comes back as a status and not as an exception, so callers test the result with
// exists or is_directory. A path that host_of cannot map still throws.
fs::file_status status_of(hstring const& windows_path) {
    std::error_code ec;
    return fs::status(host_of(windows_path), ec);
}

// Creates the folders between the base folder and the last part, and leaves the last part to the
// caller. For "a\b\c.txt" it makes "a" and "a\b"; a single part needs nothing.
void create_parents(hstring const& folder, std::vector<std::u16string> const& parts) {
    if (parts.size() < 2) return;
    std::error_code ec;
    const hstring parent = join(folder, {parts.begin(), parts.end() - 1});
    fs::create_directories(host_of(parent), ec);
    // What decides is whether the parent is a folder afterwards, not what create_directories
    // returned, since that returns false when the folders were already there.
    if (!fs::is_directory(host_of(parent))) io_failed(ec, parent);
}

// "name (n).ext" for the n-th try of a unique name.
std::u16string numbered(std::u16string const& name, int n, bool file) {
    // Only files have an extension to keep at the end, and it starts at the last dot. With n = 2,
    // "a.tar.gz" becomes "a.tar (2).gz", while a folder "v1.2" becomes "v1.2 (2)". A leading dot
    // starts no extension, so ".profile" becomes ".profile (2)".
    const auto dot = file ? name.rfind(u'.') : std::u16string::npos;
    const std::u16string stem = dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::u16string ext = dot == std::u16string::npos || dot == 0 ? u"" : name.substr(dot);
    return stem + u" (" + win32::utf8_to_utf16(std::to_string(n)) + u")" + ext;
}

// The first of "name (2)", "name (3)", ... (before a file's extension) that does not exist.
hstring unique_path(StorageFolder const& folder, std::vector<std::u16string> parts, bool file) {
    // Each try is built from this saved name, not from the previous try, so the suffixes do not
    // pile up as "a (2) (3)". Counting starts at 2 because the caller has already found the plain
    // name taken.
    const std::u16string last = parts.back();
    for (int n = 2;; ++n) {
        parts.back() = numbered(last, n, file);
        hstring path = join(folder.Path(), parts);
        if (!fs::exists(status_of(path))) return path;
    }
}

// Creates the file if it is missing. Without append, opening alone empties an existing file, so a
// call with no bytes leaves an empty file; create_file relies on this for both new and replaced
// files.
void write_file(hstring const& path, std::string_view bytes, bool append) {
    std::ofstream out(host_of(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) io_failed(std::error_code(errno, std::generic_category()), path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, and a failed flush sets the stream's state. The check
    // below has to come after it, or a late write failure would pass for success.
    out.close();
    if (!out) io_failed(std::error_code(errno, std::generic_category()), path);
}

std::string read_file(hstring const& path) {
    const fs::path host = host_of(path);
    if (!fs::is_regular_file(host)) not_found(path);
    std::ifstream in(host, std::ios::binary);
    if (!in) io_failed(std::error_code(errno, std::generic_category()), path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Chooses the encoding from the first bytes. FF FE means little-endian UTF-16; anything else must
// be valid UTF-8, with or without its three-byte mark. The marks are not part of the returned
// text.
hstring decode_text(std::string const& bytes) {
    auto bad = [] { return hresult_error(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), u"The file holds no Unicode text."); };
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The mark takes two bytes and each unit two more, so an odd total means a unit was cut in
        // half.
        if (bytes.size() % 2) throw bad();
        std::u16string text((bytes.size() - 2) / 2, u'\0');
        // The low byte comes first. For FF FE 41 00 the size is (4 - 2) / 2 = 1, and the unit is
        // 0x41 | 0x00 << 8, the letter A. The casts to unsigned char stop bytes from 0x80 up from
        // being sign-extended into the high half.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
        return text;
    }
    std::string_view utf8 = bytes;
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    if (!win32::is_valid_utf8(utf8)) throw bad();
    return win32::utf8_to_utf16(utf8);
}

hstring item_name(hstring const& path) {
    const auto slash = path.find_last_of(u"\\/");
    return slash == hstring::npos ? path : path.substr(slash + 1);
}

// Validates the name and the base folder before touching the disk, then creates the parents, and
// only then looks at the target. The collision option matters only if something already exists
// there.
StorageFile create_file(StorageFolder const& folder, hstring const& name, CreationCollisionOption option) {
    auto parts = name_parts(name);
    if (!fs::is_directory(status_of(folder.Path()))) not_found(folder.Path());
    create_parents(folder.Path(), parts);
    hstring path = join(folder.Path(), parts);
    const auto existing = status_of(path);
    if (fs::exists(existing)) {
        // A folder in the way can be neither opened nor replaced as a file, so every option fails
        // here except the one that moves on to another name.
        if (fs::is_directory(existing) && option != CreationCollisionOption::GenerateUniqueName)
            throw hresult_access_denied(u"A folder of that name exists: " + path);
        switch (option) {
            case CreationCollisionOption::FailIfExists:
                throw hresult_error(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), u"The file exists: " + path);
            case CreationCollisionOption::OpenIfExists: return StorageFile(path);
            case CreationCollisionOption::ReplaceExisting: write_file(path, {}, false); return StorageFile(path);
            // Changes the path and leaves the switch, so the write below creates the file under
            // the new name.
            case CreationCollisionOption::GenerateUniqueName: path = unique_path(folder, parts, true); break;
        }
    }
    write_file(path, {}, false);
    return StorageFile(path);
}

// Follows the same order as create_file, but an existing folder is handled differently when
// replaced.
StorageFolder create_folder(StorageFolder const& folder, hstring const& name, CreationCollisionOption option) {
    auto parts = name_parts(name);
    if (!fs::is_directory(status_of(folder.Path()))) not_found(folder.Path());
    create_parents(folder.Path(), parts);
    hstring path = join(folder.Path(), parts);
    const auto existing = status_of(path);
    if (fs::exists(existing)) {
        if (!fs::is_directory(existing) && option != CreationCollisionOption::GenerateUniqueName)
            throw hresult_access_denied(u"A file of that name exists: " + path);
        switch (option) {
            case CreationCollisionOption::FailIfExists:
                throw hresult_error(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), u"The folder exists: " + path);
            case CreationCollisionOption::OpenIfExists: return StorageFolder(path);
            case CreationCollisionOption::ReplaceExisting: {
                std::error_code ec;
                // Replacing deletes the old folder with everything in it; the shared code after
                // the switch then creates an empty one.
                fs::remove_all(host_of(path), ec);
                if (ec) io_failed(ec, path);
                break;
            }
            case CreationCollisionOption::GenerateUniqueName: path = unique_path(folder, parts, false); break;
        }
    }
    std::error_code ec;
    fs::create_directory(host_of(path), ec);
    if (ec) io_failed(ec, path);
    return StorageFolder(path);
}

hstring package_root() {
    auto manifest = current_manifest();
    if (!manifest) throw hresult_error(static_cast<HRESULT>(0x80073D54L), u"The process has no package identity.");
    WCHAR local[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, local)))
        throw hresult_error(E_FAIL, u"The local application data folder is not available.");
    // Only builds the path below the local application data folder. The directories are made
    // later, by package_folder.
    return join(hstring(win32::wide_view(local)), {u"Packages", manifest->family_name});
}

StorageFolder package_folder(hstring const& root, char16_t const* name) {
    const hstring path = join(root, {name});
    std::error_code ec;
    // An existing folder is no error: create_directories then returns false with a clear code, so
    // ec is tested and not the result. Repeated calls are harmless.
    fs::create_directories(host_of(path), ec);
    if (ec) io_failed(ec, path);
    return StorageFolder(path);
}

}  // namespace

std::filesystem::path host_path(Windows::Storage::IStorageItem const& item) {
    if (!item) throw hresult_argument_null(u"file");
    return host_of(item.Path());
}

}  // namespace winrt::impl

namespace winrt::Windows::Storage {

using impl::run_now;

// The item is immutable and held through a shared pointer, so copies of a storage object share one
// type and path. The path is kept as given, without normalizing.
IStorageItem::IStorageItem(StorageItemTypes type, hstring path)
    : item_(std::make_shared<const Item>(Item{type, std::move(path)})) {}

hstring IStorageItem::Name() const { return impl::item_name(item_->path); }
hstring IStorageItem::Path() const { return item_->path; }
bool IStorageItem::IsOfType(StorageItemTypes type) const { return item_->type == type; }
bool operator==(IStorageItem const& a, IStorageItem const& b) {
    // Two null items are equal, and a null item differs from any other. Past this line both
    // pointers can be dereferenced.
    if (!a.item_ || !b.item_) return !a.item_ && !b.item_;
    // Compares the path text without regard to case and does not consult the disk, so two
    // different spellings of one location, such as one with "..", are unequal.
    return a.item_->type == b.item_->type && win32::equals_ignore_case(a.item_->path, b.item_->path);
}

// The extension keeps its dot: "a.tar.gz" gives ".gz". ".profile" has none. DisplayName cuts at
// the same place, so DisplayName followed by FileType always gives Name.
hstring StorageFile::FileType() const {
    const hstring name = Name();
    const auto dot = name.rfind(u'.');
    return dot == hstring::npos || dot == 0 ? hstring() : name.substr(dot);
}
hstring StorageFile::DisplayName() const {
    const hstring name = Name();
    const auto dot = name.rfind(u'.');
    return dot == hstring::npos || dot == 0 ? name : name.substr(0, dot);
}

Foundation::IAsyncAction StorageFile::DeleteAsync() const {
    // Capturing by reference works because the work runs to its end before this call returns.
    // Deferring it would leave the captured references dangling.
    return impl::run_action_now([&] {
        const auto host = impl::host_of(Path());
        std::error_code ec;
        if (!std::filesystem::is_regular_file(host, ec)) impl::not_found(Path());
        if (!std::filesystem::remove(host, ec)) impl::io_failed(ec, Path());
    });
}

Foundation::IAsyncOperation<StorageFile> StorageFile::GetFileFromPathAsync(hstring const& path) {
    return run_now<StorageFile>([&] {
        // A folder at this path is reported as not found too, unlike in GetFileAsync, which
        // answers access denied for it.
        if (!std::filesystem::is_regular_file(impl::status_of(path))) impl::not_found(path);
        return StorageFile(path);
    });
}

Foundation::IAsyncOperation<StorageFolder> StorageFolder::GetFolderFromPathAsync(hstring const& path) {
    return run_now<StorageFolder>([&] {
        if (!std::filesystem::is_directory(impl::status_of(path))) impl::not_found(path);
        return StorageFolder(path);
    });
}

Foundation::IAsyncOperation<StorageFile> StorageFolder::CreateFileAsync(hstring const& name) const {
    // Without an option, an existing file makes the operation fail and its contents stay
    // untouched.
    return CreateFileAsync(name, CreationCollisionOption::FailIfExists);
}
Foundation::IAsyncOperation<StorageFile> StorageFolder::CreateFileAsync(hstring const& name, CreationCollisionOption option) const {
    return run_now<StorageFile>([&] { return impl::create_file(*this, name, option); });
}
Foundation::IAsyncOperation<StorageFolder> StorageFolder::CreateFolderAsync(hstring const& name) const {
    return CreateFolderAsync(name, CreationCollisionOption::FailIfExists);
}
Foundation::IAsyncOperation<StorageFolder> StorageFolder::CreateFolderAsync(hstring const& name,
                                                                          CreationCollisionOption option) const {
    return run_now<StorageFolder>([&] { return impl::create_folder(*this, name, option); });
}

Foundation::IAsyncOperation<StorageFile> StorageFolder::GetFileAsync(hstring const& name) const {
    return run_now<StorageFile>([&] {
        const hstring path = impl::join(Path(), impl::name_parts(name));
        const auto s = impl::status_of(path);
        if (!std::filesystem::exists(s)) impl::not_found(path);
        if (std::filesystem::is_directory(s)) throw hresult_access_denied(u"That is a folder: " + path);
        return StorageFile(path);
    });
}

Foundation::IAsyncOperation<StorageFolder> StorageFolder::GetFolderAsync(hstring const& name) const {
    return run_now<StorageFolder>([&] {
        const hstring path = impl::join(Path(), impl::name_parts(name));
        const auto s = impl::status_of(path);
        if (!std::filesystem::exists(s)) impl::not_found(path);
        if (!std::filesystem::is_directory(s)) throw hresult_access_denied(u"That is a file: " + path);
        return StorageFolder(path);
    });
}

Foundation::IAsyncOperation<IStorageItem> StorageFolder::TryGetItemAsync(hstring const& name) const {
    return run_now<IStorageItem>([&] {
        const hstring path = impl::join(Path(), impl::name_parts(name));
        const auto s = impl::status_of(path);
        // Only a missing item gives null. A malformed name still fails the operation, because
        // name_parts throws before the lookup.
        if (!std::filesystem::exists(s)) return IStorageItem(nullptr);
        return IStorageItem(std::filesystem::is_directory(s) ? StorageItemTypes::Folder : StorageItemTypes::File, path);
    });
}

Foundation::IAsyncOperation<std::vector<StorageFile>> StorageFolder::GetFilesAsync() const {
    return run_now<std::vector<StorageFile>>([&] {
        const auto host = impl::host_of(Path());
        if (!std::filesystem::is_directory(host)) impl::not_found(Path());
        std::vector<hstring> names;
        // Lists direct children only and skips subfolders. The iterator's order is unspecified, so
        // the names are sorted afterwards to give a stable, case-insensitive order.
        for (auto const& entry : std::filesystem::directory_iterator(host))
            if (entry.is_regular_file()) names.push_back(win32::utf8_to_utf16(entry.path().filename().string()));
        std::sort(names.begin(), names.end(), [](hstring const& a, hstring const& b) { return win32::compare_ignore_case(a, b) < 0; });
        std::vector<StorageFile> files;
        for (auto const& n : names) files.emplace_back(impl::join(Path(), {n}));
        return files;
    });
}

// The root is worked out here and kept for the folder getters. These calls are not wrapped in an
// operation, so a missing package identity or a failed folder creation is thrown straight at the
// caller.
ApplicationData ApplicationData::Current() { return ApplicationData(impl::package_root()); }
StorageFolder ApplicationData::LocalFolder() const { return impl::package_folder(root_, u"LocalState"); }
StorageFolder ApplicationData::TemporaryFolder() const { return impl::package_folder(root_, u"TempState"); }

Foundation::IAsyncOperation<hstring> FileIO::ReadTextAsync(StorageFile const& file) {
    return run_now<hstring>([&] { return impl::decode_text(impl::read_file(file.Path())); });
}
Foundation::IAsyncAction FileIO::WriteTextAsync(StorageFile const& file, hstring const& contents) {
    // Replaces the whole file and creates it if missing. The text is written as UTF-8 without a
    // mark, a form ReadTextAsync accepts.
    return impl::run_action_now([&] { impl::write_file(file.Path(), win32::utf16_to_utf8(contents), false); });
}
Foundation::IAsyncAction FileIO::AppendTextAsync(StorageFile const& file, hstring const& contents) {
    return impl::run_action_now([&] {
        // Opening for append would create a missing file, so this check is what makes appending
        // require an existing one.
        if (!std::filesystem::is_regular_file(impl::status_of(file.Path()))) impl::not_found(file.Path());
        impl::write_file(file.Path(), win32::utf16_to_utf8(contents), true);
    });
}
Foundation::IAsyncOperation<Streams::IBuffer> FileIO::ReadBufferAsync(StorageFile const& file) {
    return run_now<Streams::IBuffer>([&] {
        const std::string bytes = impl::read_file(file.Path());
        return Streams::Buffer::FromArray({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    });
}
Foundation::IAsyncAction FileIO::WriteBufferAsync(StorageFile const& file, Streams::IBuffer const& buffer) {
    return impl::run_action_now([&] {
        // Must come before the write, which reads the buffer and empties the file on opening.
        // Thrown inside the work, it surfaces as a failed operation and not as an exception from
        // this call.
        if (!buffer) throw hresult_argument_null(u"buffer");
        impl::write_file(file.Path(), {reinterpret_cast<const char*>(buffer.data()), buffer.Length()}, false);
    });
}
Foundation::IAsyncAction FileIO::WriteBytesAsync(StorageFile const& file, std::vector<std::uint8_t> const& bytes) {
    return impl::run_action_now(
        [&] { impl::write_file(file.Path(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, false); });
}

}  // namespace winrt::Windows::Storage
