// The serving side: requests, the served device with its open handles, publications.
#include <algorithm>
#include <cstring>

#include "device_internal.h"
#include "win32/error.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace win32::device {

// --- Request ------------------------------------------------------------------------------

Request::Request(std::uint64_t id, std::uint64_t file_id, std::u16string file_name, DWORD code,
                 std::vector<BYTE> input, std::size_t output_length, std::shared_ptr<Origin> origin)
    : id_(id),
      file_id_(file_id),
      file_name_(std::move(file_name)),
      code_(code),
      input_(std::move(input)),
      output_(output_length, 0),
      origin_(std::move(origin)) {}

bool Request::is_cancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

bool Request::is_completed() const {
    std::lock_guard lock(lock_);
    return completed_;
}

// Finishes the request once: the first caller sets completed_ and gets true, and a later one gets
// false and sends nothing. True does not mean the client got the result, since its file may be
// gone or closed. lock_ is released before file->lock is taken, so the two are not held together
// here.
bool Request::complete(NTSTATUS status, std::size_t information) {
    {
        std::lock_guard lock(lock_);
        if (completed_) return false;
        completed_ = true;
        // Also frees what the routine captured; one holding a shared pointer to this request would
        // otherwise keep it alive.
        cancel_routine_ = nullptr;
    }
    // Caps the device's count at the buffer it was given: with 16 output bytes, an information of
    // 100 delivers 16.
    const std::size_t count = std::min(information, output_.size());
    auto file = origin_ ? origin_->file.lock() : nullptr;
    if (!file) return true;  // the client is gone; nobody waits for the result
    bool deliver = false;
    {
        std::lock_guard lock(file->lock);
        auto it = file->outstanding.find(origin_->client_id);
        // close() may have emptied the map already, and an entry under this id that holds another
        // request must stay. Erasing comes before the completion is sent, so a client that reuses
        // the id as soon as it has the answer is not taken for a duplicate.
        if (it != file->outstanding.end() && it->second.get() == this) file->outstanding.erase(it);
        deliver = !file->closed;
    }
    if (deliver) file->link->completed(origin_->client_id, status, std::span<const BYTE>(output_.data(), count));
    return true;
}

// False means the routine was not stored and will not run, because the request is already
// cancelled or completed; the caller has to handle that case itself.
bool Request::set_cancel_routine(std::function<void(Request&)> routine) {
    std::lock_guard lock(lock_);
    if (cancelled_ || completed_) return false;
    cancel_routine_ = std::move(routine);
    return true;
}

// False means cancel() has already taken the routine, which has run or is about to, and cancel()
// completes the request afterwards. After true the routine will not run, so completing the request
// stays with the caller.
bool Request::clear_cancel_routine() {
    std::lock_guard lock(lock_);
    if (cancel_claimed_) return false;
    cancel_routine_ = nullptr;
    return true;
}

// True only for the call that newly marks the request cancelled. Without a routine the request is
// merely marked and stays outstanding until the device completes it.
bool Request::cancel() {
    std::function<void(Request&)> routine;
    {
        std::lock_guard lock(lock_);
        if (completed_ || cancelled_) return false;
        cancelled_ = true;
        if (cancel_routine_) {
            cancel_claimed_ = true;
            routine = std::move(cancel_routine_);
            // A moved-from std::function has an unspecified value, so it is emptied explicitly.
            cancel_routine_ = nullptr;
        }
    }
    if (routine) {
        // Runs without lock_, because the routine may call complete() or is_cancelled(), which
        // take it. If it completes the request with its own status, the complete() below changes
        // nothing.
        routine(*this);
        complete(STATUS_CANCELLED, 0);
    }
    return true;
}

// --- Properties and paths -------------------------------------------------------------------

Property Property::string(std::u16string_view text) {
    Property p;
    p.type = REG_SZ;
    // The extra zeroed character is the terminator: with a two-byte WCHAR, "ab" takes 6 bytes.
    p.data.resize((text.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(p.data.data(), text.data(), text.size() * sizeof(WCHAR));
    return p;
}

Property Property::dword(DWORD value) {
    Property p;
    p.type = REG_DWORD;
    p.data.resize(sizeof value);
    std::memcpy(p.data.data(), &value, sizeof value);
    return p;
}

// Turns the backslashes of the instance id into '#', so the one backslash after the prefix starts
// the reference. For example, A\B\1 with reference r gives \\?\A#B#1#, then the GUID in lower
// case, then \r. Only the GUID changes case.
std::u16string interface_path(std::u16string_view instance_id, const GUID& interface_class,
                              std::u16string_view reference) {
    std::u16string path = u"\\\\?\\";
    for (char16_t c : instance_id) path += c == u'\\' ? u'#' : c;
    path += u'#';
    path += to_lower(guid_to_string(interface_class));
    if (!reference.empty()) {
        path += u'\\';
        path += reference;
    }
    return path;
}

}  // namespace win32::device

namespace win32::device::detail {

// --- ServedDevice -----------------------------------------------------------------------------

ServedDevice::ServedDevice(std::shared_ptr<Device> device, DeviceSpec spec, std::string record_id)
    : device_(std::move(device)), spec_(std::move(spec)), record_id_(std::move(record_id)) {}

ServedDevice::~ServedDevice() = default;

// Takes the id under lock_ but calls on_open without it, so the device can call back into this
// object. The file is registered only once the device accepts; a refused open just leaves a gap in
// the ids.
std::shared_ptr<ServerFile> ServedDevice::open(std::u16string file_name, DWORD access, bool overlapped,
                                               std::shared_ptr<ClientLink> link, NTSTATUS& status) {
    std::uint64_t id;
    {
        std::lock_guard lock(lock_);
        if (withdrawn_ || !spec_.present) {
            status = STATUS_NO_SUCH_DEVICE;
            return nullptr;
        }
        if (removal_pending_) {
            status = STATUS_DELETE_PENDING;
            return nullptr;
        }
        id = next_file_id_++;
    }
    status = device_->on_open(OpenInfo{id, file_name, access, overlapped});
    if (!NT_SUCCESS(status)) return nullptr;
    auto file = std::make_shared<ServerFile>(id, std::move(file_name), std::move(link));
    std::lock_guard lock(lock_);
    // files_ holds weak pointers, so entries whose file has gone are dropped here before the list
    // grows.
    std::erase_if(files_, [](const auto& f) { return f.expired(); });
    files_.push_back(file);
    return file;
}

void ServedDevice::submit(const std::shared_ptr<ServerFile>& file, std::uint64_t client_id, DWORD code,
                          std::vector<BYTE> input, std::size_t output_length) {
    auto origin = std::make_shared<Request::Origin>(Request::Origin{file, client_id});
    auto request = std::make_shared<Request>(next_request_id_++, file->id, file->name, code, std::move(input),
                                             output_length, std::move(origin));
    bool duplicate = false;
    {
        std::lock_guard lock(file->lock);
        if (file->closed) return;
        // Registered before the device sees the request, so cancel() and a completion made inside
        // on_request both find it.
        duplicate = !file->outstanding.emplace(client_id, request).second;
    }
    if (duplicate) {
        // A client reusing the id of a pending request: answer the newcomer without letting
        // it displace the pending one.
        file->link->completed(client_id, STATUS_INVALID_PARAMETER, {});
        return;
    }
    // Checked after registration: a withdraw() that starts later finds the request in its own
    // sweep. If both try to complete it, only the first succeeds.
    if (withdrawn()) {
        request->complete(STATUS_DEVICE_REMOVED, 0);
        return;
    }
    device_->on_request(request);
}

// Call this without file->lock, since cancelling can lead to complete(), which takes it. The
// device hears only of requests that this call cancelled, not of those already cancelled or
// completed.
void ServedDevice::cancel_requests(std::vector<RequestPtr> requests) {
    for (auto& request : requests)
        if (request->cancel()) device_->on_cancelled(request);
}

// An id of 0 selects every outstanding request of the file; the socket reader accepts no request
// with that id.
void ServedDevice::cancel(const std::shared_ptr<ServerFile>& file, std::uint64_t client_id) {
    std::vector<RequestPtr> requests;
    {
        std::lock_guard lock(file->lock);
        for (auto& [id, request] : file->outstanding)
            if (client_id == 0 || id == client_id) requests.push_back(request);
    }
    cancel_requests(std::move(requests));
}

// Setting closed first makes submit() drop new requests and complete() deliver nothing more. The
// device is then told of the cancellations, and of the close last. A second call returns early, so
// on_close runs once per file.
void ServedDevice::close(const std::shared_ptr<ServerFile>& file) {
    std::vector<RequestPtr> requests;
    {
        std::lock_guard lock(file->lock);
        if (file->closed) return;
        file->closed = true;
        for (auto& [id, request] : file->outstanding) requests.push_back(request);
        file->outstanding.clear();
    }
    cancel_requests(std::move(requests));
    {
        std::lock_guard lock(lock_);
        std::erase_if(files_, [&](const auto& f) {
            auto locked = f.lock();
            return !locked || locked == file;
        });
    }
    device_->on_close(file->id);
}

// Returns owning pointers, so callers can take each file's lock or wait without holding lock_. A
// file being closed may still be listed, which is why notify() checks closed again.
std::vector<std::shared_ptr<ServerFile>> ServedDevice::files_snapshot() const {
    std::vector<std::shared_ptr<ServerFile>> files;
    std::lock_guard lock(lock_);
    for (const auto& weak : files_)
        if (auto file = weak.lock()) files.push_back(std::move(file));
    return files;
}

// False means a refused removal query or oversized data; for other events the clients' answers do
// not change the result.
bool ServedDevice::notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) {
    if (data.size() > kMaxBuffer) {  // more than a frame can carry to another process
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The events of one removal share one bound for their acknowledgements, from the query (or
    // the first of them) on: a client that never answers holds the removal up once, not once
    // per event. Every handle has the event before any answer is awaited.
    const bool removal = action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE ||
                         action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED ||
                         action == CM_NOTIFY_ACTION_DEVICEREMOVEPENDING || action == CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE;
    clock::Nanos deadline;
    {
        std::lock_guard lock(lock_);
        // The query closes the door before it asks: a handle opened while the open ones are asked
        // would never hear of the removal it then holds up.
        if (action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE) removal_pending_ = true;
        if (!removal) {
            deadline = clock::deadline_after(kNotifyAckTimeoutMs);
        } else {
            if (action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE || !removal_deadline_)
                removal_deadline_ = clock::deadline_after(kNotifyAckTimeoutMs);
            // Copied before the reset below. A surprise removal has no query, so its completion
            // event starts the bound here and clears it at once.
            deadline = *removal_deadline_;
            if (action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED || action == CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE)
                removal_deadline_.reset();
        }
    }
    const auto files = files_snapshot();
    std::vector<AckWait> answers;
    for (const auto& file : files) {
        {
            std::lock_guard lock(file->lock);
            if (file->closed) continue;
        }
        answers.push_back(file->link->notify(action, event_guid, data));
    }
    bool allowed = true;
    // Does not stop at the first refusal: calling an answer is also what removes its pending entry
    // from the socket connection.
    for (const auto& answer : answers)
        if (answer(deadline) != ERROR_SUCCESS) allowed = false;
    const bool vetoed = action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE && !allowed;
    // An accepted query leaves removal_pending_ set, so opens stay refused until the removal fails
    // or completes.
    if (vetoed || action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED || action == CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE) {
        std::lock_guard lock(lock_);
        removal_pending_ = false;
    }
    return !vetoed;
}

// Raises the flag first so that new opens and requests fail, then removes the record, stops
// listening and fails the pending requests. Open files and their connections stay, so the
// removal-complete event can still reach them.
void ServedDevice::withdraw() {
    {
        std::lock_guard lock(lock_);
        if (withdrawn_) return;
        withdrawn_ = true;
    }
    std::error_code ec;
    // The error_code form does not throw when removal fails, which matters because the Publication
    // destructor comes through here.
    std::filesystem::remove(devices_dir() / (record_id_ + ".dev"), ec);
    if (socket_server_) socket_server_->stop_listening();
    for (const auto& file : files_snapshot()) {
        std::vector<RequestPtr> requests;
        {
            std::lock_guard lock(file->lock);
            // Copied out because complete() takes file->lock and erases from this map.
            for (auto& [id, request] : file->outstanding) requests.push_back(request);
        }
        for (auto& request : requests) request->complete(STATUS_DEVICE_REMOVED, 0);
    }
}

bool ServedDevice::withdrawn() const {
    std::lock_guard lock(lock_);
    return withdrawn_;
}

std::size_t ServedDevice::open_handles() const { return files_snapshot().size(); }

void ServedDevice::set_socket_server(std::unique_ptr<SocketServer> server) { socket_server_ = std::move(server); }

// Over a socket this waits for every connection's reader thread to finish, so it must not be
// called from a device callback running on one of them.
void ServedDevice::shut_down() {
    if (socket_server_) socket_server_->close_connections();
}

}  // namespace win32::device::detail

namespace win32::device {

// --- Publication ------------------------------------------------------------------------------

Publication::Publication(std::shared_ptr<detail::ServedDevice> served) : served_(std::move(served)) {}

// withdraw() does nothing if remove() already ran it; shut_down() then ends the connections that
// withdrawal leaves open.
Publication::~Publication() {
    served_->withdraw();
    served_->shut_down();
}

std::vector<std::u16string> Publication::interface_paths() const {
    std::vector<std::u16string> paths;
    for (const auto& itf : served_->spec().interfaces)
        paths.push_back(interface_path(served_->spec().instance_id, itf.interface_class, itf.reference));
    return paths;
}

std::size_t Publication::open_handles() const { return served_->open_handles(); }

bool Publication::notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) {
    return served_->notify(action, event_guid, data);
}

void Publication::withdraw() { served_->withdraw(); }

bool Publication::remove(bool surprise) {
    if (!surprise) {
        if (!notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE)) {
            // Goes to all open handles, so those that had agreed learn that the device stays; it
            // also clears the shared deadline.
            notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED);
            return false;
        }
        notify(CM_NOTIFY_ACTION_DEVICEREMOVEPENDING);
    }
    // Comes before the completion event, which clears removal_pending_: from then on withdrawn_ is
    // what refuses new opens.
    withdraw();
    notify(CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
    return true;
}

}  // namespace win32::device
