// Package identity, the full-trust launcher and the URI launcher.
//
// A package is described by package.xml beside the app's executable:
//
//   <Package>
//     <Identity Name="Soundry.PingPong" Publisher="CN=Soundry"/>
//     <Application Id="App" Executable="winrt_pingpong">
//       <FullTrustProcess Executable="winrt_pingpong" Arguments="--child"/>
//       <AppService Name="PingPong"/>
//     </Application>
//   </Package>
//
// The family name is Name "_" and the publisher id: 13 characters of base 32 from the SHA-256
// of the publisher text (UTF-16LE), as Windows forms it. A process has the identity of the
// package.xml beside its executable, or of the package that launched it.
#pragma once

#include <filesystem>
#include <optional>

#include "winrt/async.h"
#include "winrt/values.h"

namespace winrt::impl {

struct Manifest {
    hstring name, publisher, family_name, publisher_id;
    hstring app_id;
    std::filesystem::path folder;            // where package.xml lies
    std::filesystem::path app_executable;    // inside the folder
    std::optional<std::filesystem::path> full_trust_executable;
    std::vector<std::string> full_trust_arguments;
    std::vector<hstring> app_services;
    std::filesystem::path manifest_path;
};

// Reads and checks a manifest; invalid argument naming the file and what is wrong.
Manifest read_manifest(const std::filesystem::path& manifest);
// The publisher id of a publisher text.
hstring publisher_id(std::u16string_view publisher);

// The manifest of this process's package, or null when it has none.
std::shared_ptr<const Manifest> current_manifest();
namespace testing_hooks {
// Gives this process the identity of a manifest (tests); an empty path takes it away.
void use_manifest(const std::filesystem::path& manifest);
}  // namespace testing_hooks

// A process started by the full-trust launcher.
struct LaunchRecord {
    pid_t pid = 0;
    hstring family_name;
    std::filesystem::path executable;
    std::optional<int> exit_code;  // once it has ended (launched by this process)
};
// The full-trust processes this process launched, in launch order.
std::vector<LaunchRecord> launched_processes();
// Waits (in real time, whatever this process's clock: the other process runs on its own) until
// a process this process launched has ended; its exit code, or nullopt when the time ran out or
// it was not launched here.
std::optional<int> wait_for_launched_exit(pid_t pid, std::chrono::milliseconds timeout);
// The family name of the package whose launch started `pid` (this process's records first,
// then the machine's), or empty.
hstring launching_family(pid_t pid);

// The URIs this process launched, in order.
std::vector<hstring> launched_uris();

}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel {

class PackageId {
public:
    explicit PackageId(std::shared_ptr<const impl::Manifest> manifest) : manifest_(std::move(manifest)) {}
    hstring Name() const { return manifest_->name; }
    hstring Publisher() const { return manifest_->publisher; }
    hstring PublisherId() const { return manifest_->publisher_id; }
    hstring FamilyName() const { return manifest_->family_name; }

private:
    std::shared_ptr<const impl::Manifest> manifest_;
};

class Package {
public:
    // The package of this process; an error (APPMODEL_ERROR_NO_PACKAGE) when it has none.
    static Package Current();
    PackageId Id() const { return PackageId(manifest_); }
    hstring InstalledPath() const;

private:
    explicit Package(std::shared_ptr<const impl::Manifest> manifest) : manifest_(std::move(manifest)) {}
    std::shared_ptr<const impl::Manifest> manifest_;
};

class FullTrustProcessLauncher {
public:
    // Starts the package's declared full-trust executable with the package's identity; the
    // action completes once it runs and fails (not found, access denied) when it cannot. The
    // launch is recorded.
    static Foundation::IAsyncAction LaunchFullTrustProcessForCurrentAppAsync();
};

}  // namespace winrt::Windows::ApplicationModel

namespace winrt::Windows::System {

class Launcher {
public:
    // Records the URI; true for the settings app's scheme "ms-settings:", false for any other.
    static Foundation::IAsyncOperation<bool> LaunchUriAsync(Foundation::Uri const& uri);
};

}  // namespace winrt::Windows::System
