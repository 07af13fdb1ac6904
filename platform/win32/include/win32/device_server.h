// The serving side of the device namespace: a driver (or the driver framework) publishes a
// device with its interfaces and serves the control requests that clients send to it.
//
// Requests reach Device::on_request on a platform thread: in the client's thread for a client
// in this process, on the connection's thread for a client in another process (one handle,
// one connection). The device completes each request exactly once, then or later, from any
// thread. Cancellation (CancelIo/CancelIoEx, the handle closed, the client process gone):
//   - a request with a cancel routine set (waiting in a queue of the device) is taken from
//     the device: the routine runs and the platform completes it with STATUS_CANCELLED;
//   - any other request (held by the device) is only flagged: is_cancelled() turns true and
//     the device completes it when it chooses; the platform never completes it and keeps it
//     alive after its client is gone.
// Device::on_cancelled is told of each cancellation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "win32/device.h"
#include "win32/types.h"

namespace win32::device {

class Request;
using RequestPtr = std::shared_ptr<Request>;

// One control request as the device sees it. Buffered: input() is the client's input copied
// in; output() has the client's output length and starts zero-filled.
class Request : public std::enable_shared_from_this<Request> {
public:
    struct Origin;  // where the completion goes (platform internal)

    Request(std::uint64_t id, std::uint64_t file_id, std::u16string file_name, DWORD code,
            std::vector<BYTE> input, std::size_t output_length, std::shared_ptr<Origin> origin);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::uint64_t id() const { return id_; }            // unique within the device
    std::uint64_t file_id() const { return file_id_; }  // the open handle it came through
    const std::u16string& file_name() const { return file_name_; }
    DWORD code() const { return code_; }
    std::span<const BYTE> input() const { return input_; }
    std::span<BYTE> input_buffer() { return input_; }  // the driver's copy, writable
    std::span<BYTE> output() { return output_; }
    std::size_t output_length() const { return output_.size(); }

    bool is_cancelled() const;
    bool is_completed() const;

    // Completes the request: `information` bytes of output() (at most its length) go back to
    // the client. False, and nothing happens, when the request was already completed.
    bool complete(NTSTATUS status, std::size_t information = 0);

    // Makes the request cancellable (it waits in a queue). False when it has already been
    // cancelled: the routine is not set and the caller completes the request itself.
    bool set_cancel_routine(std::function<void(Request&)> routine);
    // Takes the request out of cancellation again (it leaves its queue). False when a
    // cancellation has already claimed it: it is being completed as cancelled.
    bool clear_cancel_routine();

    // Platform side: flags the request cancelled (and takes it when queued). False when it was
    // already completed or cancelled.
    bool cancel();

private:
    const std::uint64_t id_;
    const std::uint64_t file_id_;
    const std::u16string file_name_;
    const DWORD code_;
    std::vector<BYTE> input_;
    std::vector<BYTE> output_;
    const std::shared_ptr<Origin> origin_;

    mutable std::mutex lock_;
    bool completed_ = false;
    bool cancelled_ = false;
    bool cancel_claimed_ = false;
    std::function<void(Request&)> cancel_routine_;
};

// A handle opened on the device.
struct OpenInfo {
    std::uint64_t file_id;
    std::u16string file_name;  // what followed the device's path ("" or "\VADrv\WaveMicIn")
    DWORD desired_access;
    bool overlapped;
};

// The device behind a publication.
class Device {
public:
    virtual ~Device() = default;
    // A client opens a handle; a failed status refuses the open (the client sees its Win32 error).
    virtual NTSTATUS on_open(const OpenInfo&) { return STATUS_SUCCESS; }
    // A control request arrives.
    virtual void on_request(const RequestPtr& request) = 0;
    // A request was cancelled (after a queued one has been completed as cancelled).
    virtual void on_cancelled(const RequestPtr&) {}
    // A handle was closed or its client is gone (after its requests were cancelled).
    virtual void on_close(std::uint64_t /*file_id*/) {}
};

// A device registry property (SPDRP_*): a registry type and its bytes.
struct Property {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;

    static Property string(std::u16string_view text);  // REG_SZ with its terminator
    static Property dword(DWORD value);
};

struct InterfaceSpec {
    GUID interface_class;
    std::u16string reference;  // optional reference string
};

struct DeviceSpec {
    std::u16string instance_id;  // "ROOT\MEDIA\0000"; any length
    std::vector<InterfaceSpec> interfaces;
    std::vector<std::u16string> names;  // device names, opened as "\\.\NAME"
    std::map<DWORD, Property> properties;
    bool present = true;
    // Connections from other processes served at once, in all and from any one process; more
    // are refused with STATUS_TOO_MANY_OPENED_FILES (ERROR_TOO_MANY_OPEN_FILES at the client), so
    // that one process holding idle handles cannot shut the others out.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_process = 64;
    // A device whose requests are timed (a stream's transfers): the threads that take its
    // requests from other processes, and those that hand its completions to them, run in real
    // time where the system allows it.
    bool timed_requests = false;
};

// The interface path of an interface: "\\?\" + the instance id with '\' as '#' + "#" + the
// class in braces, lower case, + "\" + the reference string when there is one.
std::u16string interface_path(std::u16string_view instance_id, const GUID& interface_class,
                              std::u16string_view reference = {});

namespace detail {
class ServedDevice;
}

// A published device: its interfaces are visible to every process of the machine until it is
// withdrawn or destroyed.
class Publication {
public:
    explicit Publication(std::shared_ptr<detail::ServedDevice> served);
    ~Publication();
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    std::vector<std::u16string> interface_paths() const;
    std::size_t open_handles() const;

    // Sends a device event (CM_NOTIFY_ACTION_DEVICE...) to the listeners of every open handle
    // and waits until each has run. False when one vetoed a query-remove (or the data is
    // larger than a request's buffer may be). From a query-remove that no one vetoed until
    // query-remove-failed or remove-complete, new opens fail with ERROR_ACCESS_DENIED (the
    // device's deletion is pending).
    bool notify(CM_NOTIFY_ACTION action, const GUID& event_guid = GUID_NULL,
                std::span<const BYTE> data = {});

    // The device goes away: its interfaces and names disappear, new opens fail with
    // ERROR_FILE_NOT_FOUND, requests still pending complete with STATUS_DEVICE_REMOVED and
    // later requests on the open handles fail with ERROR_DEVICE_REMOVED. Handles stay open
    // (and keep receiving events) until their clients close them.
    void withdraw();

    // The whole removal as clients see it. Orderly: query-remove (a veto sends
    // query-remove-failed and returns false), remove-pending, withdraw, remove-complete.
    // Surprise: withdraw, remove-complete.
    bool remove(bool surprise = false);

private:
    std::shared_ptr<detail::ServedDevice> served_;
};

// Publishes a device (in-process and cross-process). Null with the last error set when the
// spec is unusable or the device's socket cannot be created.
std::unique_ptr<Publication> publish(std::shared_ptr<Device> device, DeviceSpec spec);

namespace testing {
// With false, clients in this process reach devices of this process over the cross-process
// transport too (to run the same contract tests over both).
void set_local_transport(bool enabled);
}  // namespace testing

}  // namespace win32::device
