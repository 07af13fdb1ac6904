// Internals of the device namespace shared by its sources: the serving side's state, the
// published-device records under the machine root, the client channels and the transports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win32/clock.h"
#include "win32/device.h"
#include "win32/device_server.h"

namespace win32::device::detail {

// Largest input or output buffer of one request (the largest the system sends is a little
// over 1 MiB); frames on the socket are checked against it.
inline constexpr std::size_t kMaxBuffer = 2u * 1024u * 1024u;

// How long the device side waits for clients to acknowledge a device event (on the platform
// clock), once for a whole removal (its query, pending and complete events together); a client
// that takes longer is taken to have acknowledged.
inline constexpr DWORD kNotifyAckTimeoutMs = 5000;

// Waits for the verdict of a device event's listeners until the deadline at most; past it the
// event counts as acknowledged (ERROR_SUCCESS).
using AckWait = std::function<DWORD(clock::Nanos deadline)>;

// Where completions and device events of one open handle go: its client.
class ClientLink {
public:
    virtual ~ClientLink() = default;
    virtual void completed(std::uint64_t client_id, NTSTATUS status, std::span<const BYTE> data) = 0;
    // Hands a device event to the handle's listeners without waiting for them; the wait
    // returned gives their verdict. It may be called once, while the link is held.
    virtual AckWait notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) = 0;
};

class ServedDevice;

// An open handle on the serving side.
class ServerFile {
public:
    ServerFile(std::uint64_t id, std::u16string name, std::shared_ptr<ClientLink> link)
        : id(id), name(std::move(name)), link(std::move(link)) {}

    const std::uint64_t id;
    const std::u16string name;
    const std::shared_ptr<ClientLink> link;

    std::mutex lock;
    bool closed = false;
    std::map<std::uint64_t, RequestPtr> outstanding;  // by the client's request id
};

}  // namespace win32::device::detail

namespace win32::device {

struct Request::Origin {
    std::weak_ptr<detail::ServerFile> file;
    std::uint64_t client_id;
};

}  // namespace win32::device

namespace win32::device::detail {

struct Record;
class SocketServer;

// One published device: the driver's Device, its spec and its open handles.
class ServedDevice : public std::enable_shared_from_this<ServedDevice> {
public:
    ServedDevice(std::shared_ptr<Device> device, DeviceSpec spec, std::string record_id);
    ~ServedDevice();

    const DeviceSpec& spec() const { return spec_; }
    const std::string& record_id() const { return record_id_; }

    // Opens a handle; null with the status that refused it.
    std::shared_ptr<ServerFile> open(std::u16string file_name, DWORD access, bool overlapped,
                                     std::shared_ptr<ClientLink> link, NTSTATUS& status);
    void submit(const std::shared_ptr<ServerFile>& file, std::uint64_t client_id, DWORD code,
                std::vector<BYTE> input, std::size_t output_length);
    void cancel(const std::shared_ptr<ServerFile>& file, std::uint64_t client_id /* 0: all */);
    void close(const std::shared_ptr<ServerFile>& file);

    bool notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data);
    void withdraw();
    bool withdrawn() const;
    std::size_t open_handles() const;

    void set_socket_server(std::unique_ptr<SocketServer> server);
    void shut_down();  // closes the cross-process connections (the publication ends)

private:
    std::vector<std::shared_ptr<ServerFile>> files_snapshot() const;
    void cancel_requests(std::vector<RequestPtr> requests);

    const std::shared_ptr<Device> device_;
    const DeviceSpec spec_;
    const std::string record_id_;

    mutable std::mutex lock_;
    bool withdrawn_ = false;
    // From an accepted query-remove until the removal completes or is called off: new opens
    // are refused, so that no handle escapes the query that the open ones were asked.
    bool removal_pending_ = false;
    std::optional<clock::Nanos> removal_deadline_;  // while a removal's events go out
    std::uint64_t next_file_id_ = 1;
    std::atomic<std::uint64_t> next_request_id_{1};
    std::vector<std::weak_ptr<ServerFile>> files_;
    std::unique_ptr<SocketServer> socket_server_;
};

// --- Published-device records (devices/<id>.dev beside devices/<id>.sock) ------------------

struct Record {
    std::string id;
    pid_t pid = 0;
    std::u16string instance_id;
    bool present = true;
    std::vector<InterfaceSpec> interfaces;
    std::vector<std::u16string> names;
    std::map<DWORD, Property> properties;
};

std::filesystem::path devices_dir();
std::filesystem::path socket_path(const std::string& record_id);
// Every readable record of a live publisher, in publication order.
std::vector<Record> read_records();

// The served device of a record published by this process, or null.
std::shared_ptr<ServedDevice> local_device(const std::string& record_id);
bool local_transport_enabled();

// --- Transports ---------------------------------------------------------------------------

// Starts serving a device on a Unix socket; null with the last error set.
std::unique_ptr<SocketServer> start_socket_server(const std::shared_ptr<ServedDevice>& device,
                                                  const std::filesystem::path& path);

class SocketServer {
public:
    virtual ~SocketServer() = default;
    virtual void stop_listening() = 0;   // no new connections; the socket file goes
    virtual void close_connections() = 0;
};

// What a channel delivers to the client side of a handle.
class ClientSink {
public:
    virtual ~ClientSink() = default;
    virtual void on_completed(std::uint64_t id, NTSTATUS status, std::span<const BYTE> data) = 0;
    // Runs the handle's listeners on the notification thread and then calls `done` with their
    // verdict (at once when already on that thread).
    virtual void on_notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::vector<BYTE> data,
                           std::function<void(DWORD)> done) = 0;
    // The device side is gone (the connection broke).
    virtual void on_disconnected() = 0;
};

// The client side of one open handle.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void submit(std::uint64_t id, DWORD code, std::span<const BYTE> input, std::size_t output_length) = 0;
    virtual void cancel(std::uint64_t id /* 0: all */) = 0;
    virtual void close() = 0;
};

// Opens a handle on a device of another process; null with the status set.
std::unique_ptr<Channel> connect_socket_channel(const std::string& record_id, std::u16string_view file_name,
                                                DWORD access, bool overlapped,
                                                std::weak_ptr<ClientSink> sink, NTSTATUS& status);

// --- Notification thread ------------------------------------------------------------------

void post_notification(std::function<void()> task);
bool on_notification_thread();

}  // namespace win32::device::detail
