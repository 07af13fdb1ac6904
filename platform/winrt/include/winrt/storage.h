// Storage of the Windows Runtime stand-in: the package's folders, folders and files by Windows
// path, and FileIO.
//
// ApplicationData::Current() belongs to the package of the process: its LocalFolder is
// "C:\Users\<user>\AppData\Local\Packages\<family name>\LocalState" and its TemporaryFolder
// "...\TempState" (created on first use). Every Path is Windows path text, which other
// processes open through the file layer (win32/file.h).
//
// A name given to a folder may be a relative path below it ("Logs\x.log", "\" or "/"). A name
// that is empty, rooted ("\x", "C:\x", "\\server\x"), climbs out ("..", also "."), has an
// empty part, holds a character Windows forbids in names (< > : " | ? * or a control
// character) or is a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) is refused with
// an invalid argument. A missing item is hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
// an item of the other kind in its place is access denied.
//
// FileIO writes and appends text as UTF-8 without a byte-order mark and reads UTF-8 (a mark is
// skipped) or UTF-16 with its mark; bytes that are no such text fail with
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION).
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>
#include <vector>

#include "winrt/async.h"
#include "winrt/values.h"

namespace winrt::Windows::Storage {

enum class CreationCollisionOption : std::int32_t {
    GenerateUniqueName = 0, ReplaceExisting = 1, FailIfExists = 2, OpenIfExists = 3,
};
enum class StorageItemTypes : std::uint32_t { None = 0, File = 1, Folder = 2 };

class StorageFile;
class StorageFolder;

// A file or a folder.
class IStorageItem {
public:
    IStorageItem(std::nullptr_t) {}
    IStorageItem(StorageItemTypes type, hstring path);
    explicit operator bool() const noexcept { return item_ != nullptr; }

    hstring Name() const;
    hstring Path() const;
    bool IsOfType(StorageItemTypes type) const;
    // The item as a file or folder: hresult_no_interface when it is the other kind.
    template <class T>
    T as() const;
    template <class T>
    T try_as() const;

    friend bool operator==(IStorageItem const& a, IStorageItem const& b);

protected:
    struct Item {
        StorageItemTypes type;
        hstring path;
    };
    std::shared_ptr<const Item> item_;
};

class StorageFile : public IStorageItem {
public:
    StorageFile(std::nullptr_t) : IStorageItem(nullptr) {}
    explicit StorageFile(hstring path) : IStorageItem(StorageItemTypes::File, std::move(path)) {}

    hstring FileType() const;     // the extension with its dot, as spelled (".wav"), or ""
    hstring DisplayName() const;  // the name without the extension
    Foundation::IAsyncAction DeleteAsync() const;

    // An existing file by its full Windows path.
    static Foundation::IAsyncOperation<StorageFile> GetFileFromPathAsync(hstring const& path);
};

class StorageFolder : public IStorageItem {
public:
    StorageFolder(std::nullptr_t) : IStorageItem(nullptr) {}
    explicit StorageFolder(hstring path) : IStorageItem(StorageItemTypes::Folder, std::move(path)) {}

    // Creates the file (and the folders of a relative path that do not exist yet). With
    // GenerateUniqueName an existing name gets " (2)", " (3)", ... before its extension;
    // ReplaceExisting empties an existing file; FailIfExists fails with
    // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS); OpenIfExists keeps it. The default is FailIfExists.
    Foundation::IAsyncOperation<StorageFile> CreateFileAsync(hstring const& name) const;
    Foundation::IAsyncOperation<StorageFile> CreateFileAsync(hstring const& name, CreationCollisionOption option) const;
    Foundation::IAsyncOperation<StorageFolder> CreateFolderAsync(hstring const& name) const;
    Foundation::IAsyncOperation<StorageFolder> CreateFolderAsync(hstring const& name, CreationCollisionOption option) const;
    Foundation::IAsyncOperation<StorageFile> GetFileAsync(hstring const& name) const;
    Foundation::IAsyncOperation<StorageFolder> GetFolderAsync(hstring const& name) const;
    // The item, or null when there is none.
    Foundation::IAsyncOperation<IStorageItem> TryGetItemAsync(hstring const& name) const;
    // The files directly in the folder, by name.
    Foundation::IAsyncOperation<std::vector<StorageFile>> GetFilesAsync() const;

    // An existing folder by its full Windows path.
    static Foundation::IAsyncOperation<StorageFolder> GetFolderFromPathAsync(hstring const& path);
};

template <class T>
T IStorageItem::as() const {
    const StorageItemTypes want = std::is_same_v<T, StorageFile> ? StorageItemTypes::File : StorageItemTypes::Folder;
    if (!item_ || item_->type != want) throw hresult_no_interface();
    return T(item_->path);
}
template <class T>
T IStorageItem::try_as() const {
    const StorageItemTypes want = std::is_same_v<T, StorageFile> ? StorageItemTypes::File : StorageItemTypes::Folder;
    if (!item_ || item_->type != want) return T(nullptr);
    return T(item_->path);
}

class ApplicationData {
public:
    // The data of this process's package; an error (APPMODEL_ERROR_NO_PACKAGE) without one.
    static ApplicationData Current();
    StorageFolder LocalFolder() const;
    StorageFolder TemporaryFolder() const;

private:
    explicit ApplicationData(hstring root) : root_(std::move(root)) {}
    hstring root_;  // ...\Packages\<family>
};

class FileIO {
public:
    static Foundation::IAsyncOperation<hstring> ReadTextAsync(StorageFile const& file);
    static Foundation::IAsyncAction WriteTextAsync(StorageFile const& file, hstring const& contents);
    static Foundation::IAsyncAction AppendTextAsync(StorageFile const& file, hstring const& contents);
    static Foundation::IAsyncOperation<Streams::IBuffer> ReadBufferAsync(StorageFile const& file);
    static Foundation::IAsyncAction WriteBufferAsync(StorageFile const& file, Streams::IBuffer const& buffer);
    static Foundation::IAsyncAction WriteBytesAsync(StorageFile const& file, std::vector<std::uint8_t> const& bytes);
};

}  // namespace winrt::Windows::Storage

namespace winrt::impl {
// The host path of a storage item's Windows path (invalid argument when it has none).
std::filesystem::path host_path(Windows::Storage::IStorageItem const& item);
}  // namespace winrt::impl
