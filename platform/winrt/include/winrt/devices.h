// Devices of the Windows Runtime stand-in: device information and watchers over the audio
// endpoints and the device namespace, the default audio devices, device access (the microphone
// privacy switch) and the custom-device selector.
//
// Audio endpoints appear as device interfaces of the software device enumerator:
//
//   \\?\SWD#MMDEVAPI#{0.0.1.00000000}.{guid}#{2eef81be-33fa-4800-9670-1cd474972c3f}   capture
//   \\?\SWD#MMDEVAPI#{0.0.0.00000000}.{guid}#{e6327cad-dcec-4949-ae8a-991e976a79d2}   render
//
// with the endpoint's friendly name as Name; only active endpoints are listed. Selectors are
// the query texts Windows builds for an interface class:
//
//   System.Devices.InterfaceClassGuid:="{GUID}" AND System.Devices.InterfaceEnabled:=System.StructuredQueryType.Boolean#True
//
// The audio classes list endpoints; any other class lists the present interfaces of the device
// namespace (Id = the interface path, Name = the device's friendly name or description).
//
// Events are raised on platform threads (a watcher's own thread, the endpoint notification
// thread, the privacy switch's watcher thread), never on the UI thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "winrt/async.h"
#include "winrt/inspectable.h"
#include "winrt/base.h"

namespace winrt::impl {
struct DeviceRecord;
class WatcherCore;
class AccessCore;
}  // namespace winrt::impl

namespace winrt::Windows::Devices::Enumeration {

enum class DeviceClass : std::int32_t {
    All = 0, AudioCapture = 1, AudioRender = 2, PortableStorageDevice = 3, VideoCapture = 4,
    ImageScanner = 5, Location = 6,
};
enum class DeviceInformationKind : std::int32_t {
    Unknown = 0, DeviceInterface = 1, DeviceContainer = 2, Device = 3, DeviceInterfaceClass = 4,
    AssociationEndpoint = 5, AssociationEndpointContainer = 6, AssociationEndpointService = 7,
};
enum class DeviceWatcherStatus : std::int32_t {
    Created = 0, Started = 1, EnumerationCompleted = 2, Stopping = 3, Stopped = 4, Aborted = 5,
};

// What changed about a device: its id, and the new name when the name changed.
class DeviceInformationUpdate {
public:
    DeviceInformationUpdate(hstring id, std::optional<hstring> name = std::nullopt)
        : id_(std::move(id)), name_(std::move(name)) {}
    hstring const& Id() const noexcept { return id_; }
    DeviceInformationKind Kind() const noexcept { return DeviceInformationKind::DeviceInterface; }
    std::optional<hstring> const& NewName() const noexcept { return name_; }

private:
    hstring id_;
    std::optional<hstring> name_;
};

// Pairing is for radio devices; the interfaces listed here cannot pair.
class DeviceInformationPairing {
public:
    bool CanPair() const noexcept { return false; }
    bool IsPaired() const noexcept { return false; }
};

class DeviceInformation {
public:
    DeviceInformation(std::nullptr_t) {}
    explicit DeviceInformation(std::shared_ptr<impl::DeviceRecord> record) : record_(std::move(record)) {}
    explicit operator bool() const noexcept { return record_ != nullptr; }

    hstring Id() const;
    hstring Name() const;
    DeviceInformationKind Kind() const;
    bool IsEnabled() const;
    DeviceInformationPairing Pairing() const { return {}; }
    // Applies an update of the same device (another id: invalid argument).
    void Update(DeviceInformationUpdate const& update) const;

    // Every device the selector (or class) names, in enumeration order.
    static Foundation::IAsyncOperation<std::vector<DeviceInformation>> FindAllAsync(hstring const& selector);
    static Foundation::IAsyncOperation<std::vector<DeviceInformation>> FindAllAsync(DeviceClass device_class);
    static Foundation::IAsyncOperation<std::vector<DeviceInformation>> FindAllAsync();
    // A watcher of the selector (or class); an unknown selector is an invalid argument.
    static class DeviceWatcher CreateWatcher(hstring const& selector);
    static class DeviceWatcher CreateWatcher(DeviceClass device_class);
    static class DeviceWatcher CreateWatcher();

    friend bool operator==(DeviceInformation const& a, DeviceInformation const& b) { return a.record_ == b.record_; }

private:
    std::shared_ptr<impl::DeviceRecord> record_;
};

using DeviceInformationCollection = std::vector<DeviceInformation>;

// Status runs Created → Started → EnumerationCompleted; Stop() → Stopping → Stopped; a watch
// that cannot run ends Aborted. Added comes once for every present device, then
// EnumerationCompleted, then Added/Updated/Removed as devices come, change their name and go;
// Stopped ends a run. Nothing is added while the watcher is stopping. Start is allowed in
// Created, Stopped and Aborted, Stop in Started and EnumerationCompleted (else: illegal method
// call).
class DeviceWatcher {
public:
    DeviceWatcher(std::nullptr_t) {}
    explicit DeviceWatcher(std::shared_ptr<impl::WatcherCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    DeviceWatcherStatus Status() const;
    void Start() const;
    void Stop() const;

    event_token Added(std::function<void(DeviceWatcher const&, DeviceInformation const&)> handler) const;
    void Added(event_token token) const;
    event_token Updated(std::function<void(DeviceWatcher const&, DeviceInformationUpdate const&)> handler) const;
    void Updated(event_token token) const;
    event_token Removed(std::function<void(DeviceWatcher const&, DeviceInformationUpdate const&)> handler) const;
    void Removed(event_token token) const;
    event_token EnumerationCompleted(std::function<void(DeviceWatcher const&, Foundation::IInspectable const&)> handler) const;
    void EnumerationCompleted(event_token token) const;
    event_token Stopped(std::function<void(DeviceWatcher const&, Foundation::IInspectable const&)> handler) const;
    void Stopped(event_token token) const;

    friend bool operator==(DeviceWatcher const& a, DeviceWatcher const& b) { return a.core_ == b.core_; }

private:
    std::shared_ptr<impl::WatcherCore> core_;
};

// ---- Device access (privacy switches) ---------------------------------------------------------
// The microphone switch lives where Windows keeps it: the value "Value" ("Allow" or "Deny") of
// SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone,
// under HKLM for the whole machine (Deny: DeniedBySystem) and under HKCU for the user (Deny:
// DeniedByUser). A missing value allows. Capture endpoints follow the switch; render endpoints
// and other interfaces are Allowed; a text that names no device is Unspecified.
enum class DeviceAccessStatus : std::int32_t { Unspecified = 0, Allowed = 1, DeniedByUser = 2, DeniedBySystem = 3 };

class DeviceAccessChangedEventArgs {
public:
    explicit DeviceAccessChangedEventArgs(DeviceAccessStatus status, hstring id = {}) : status_(status), id_(std::move(id)) {}
    DeviceAccessStatus Status() const noexcept { return status_; }
    hstring const& Id() const noexcept { return id_; }

private:
    DeviceAccessStatus status_;
    hstring id_;
};

class DeviceAccessInformation {
public:
    DeviceAccessInformation(std::nullptr_t) {}
    explicit DeviceAccessInformation(std::shared_ptr<impl::AccessCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    static DeviceAccessInformation CreateFromId(hstring const& device_id);
    static DeviceAccessInformation CreateFromDeviceClass(DeviceClass device_class);

    DeviceAccessStatus CurrentStatus() const;
    // Raised when the status changes, whichever process changed the switch.
    event_token AccessChanged(std::function<void(DeviceAccessInformation const&, DeviceAccessChangedEventArgs const&)> handler) const;
    void AccessChanged(event_token token) const;

private:
    std::shared_ptr<impl::AccessCore> core_;
};

}  // namespace winrt::Windows::Devices::Enumeration

namespace winrt::Windows::Media::Devices {

enum class AudioDeviceRole : std::int32_t { Default = 0, Communications = 1 };

class DefaultAudioCaptureDeviceChangedEventArgs {
public:
    DefaultAudioCaptureDeviceChangedEventArgs(hstring id, AudioDeviceRole role) : id_(std::move(id)), role_(role) {}
    hstring const& Id() const noexcept { return id_; }
    AudioDeviceRole Role() const noexcept { return role_; }

private:
    hstring id_;
    AudioDeviceRole role_;
};

class DefaultAudioRenderDeviceChangedEventArgs {
public:
    DefaultAudioRenderDeviceChangedEventArgs(hstring id, AudioDeviceRole role) : id_(std::move(id)), role_(role) {}
    hstring const& Id() const noexcept { return id_; }
    AudioDeviceRole Role() const noexcept { return role_; }

private:
    hstring id_;
    AudioDeviceRole role_;
};

class MediaDevice {
public:
    static hstring GetAudioCaptureSelector();
    static hstring GetAudioRenderSelector();
    // The device id of the default endpoint of the role ("" when there is none). Default is
    // the console role.
    static hstring GetDefaultAudioCaptureId(AudioDeviceRole role);
    static hstring GetDefaultAudioRenderId(AudioDeviceRole role);

    // Raised when the default of a role changes (in any process), with the new id ("" when the
    // role has no default any more).
    static event_token DefaultAudioCaptureDeviceChanged(
        std::function<void(Foundation::IInspectable const&, DefaultAudioCaptureDeviceChangedEventArgs const&)> handler);
    static void DefaultAudioCaptureDeviceChanged(event_token token);
    static event_token DefaultAudioRenderDeviceChanged(
        std::function<void(Foundation::IInspectable const&, DefaultAudioRenderDeviceChangedEventArgs const&)> handler);
    static void DefaultAudioRenderDeviceChanged(event_token token);
};

}  // namespace winrt::Windows::Media::Devices

namespace winrt::Windows::Devices::Custom {

class CustomDevice {
public:
    // The selector of the interfaces of a device interface class.
    static hstring GetDeviceSelector(GUID const& class_guid);
};

}  // namespace winrt::Windows::Devices::Custom

namespace winrt::impl {
// The simulated machine's side: sets the user's microphone switch (or the machine's, which
// overrides it) as the privacy settings page does.
HRESULT set_microphone_switch(bool allow, bool machine_wide = false);
}  // namespace winrt::impl
