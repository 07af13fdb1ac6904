// The device contract, run over both transports: the in-process one and the Unix socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "allocation_count.h"
#include "win32/device_server.h"
#include "win32/fault.h"
#include "win32/test_support.h"

namespace {

using namespace std::chrono_literals;
using win32::device::RequestPtr;

// Function 0x900 gives 0x8000E400: the device type in the top half, read and write access as
// 0xC000, and the function shifted left by two as 0x2400. METHOD_BUFFERED adds 0.
constexpr DWORD code(DWORD function) { return CTL_CODE(0x8000, function, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS); }
constexpr DWORD kEcho = code(0x900);     // output = input
constexpr DWORD kHold = code(0x901);     // the device keeps it
constexpr DWORD kQueue = code(0x902);    // waits in a cancellable queue
constexpr DWORD kName = code(0x903);     // output = the name the handle was opened with
constexpr DWORD kPartial = code(0x904);  // writes 2 bytes, reports the whole output
constexpr DWORD kNeeds4 = code(0x905);   // STATUS_BUFFER_TOO_SMALL below 4 output bytes
constexpr DWORD kOverReport = code(0x906);  // reports more bytes than the output has

// Both constants dereference the parse result unchecked during static initialisation, so the text
// must stay a valid braced GUID.
const GUID kClassA = *win32::guid_from_string(u"{6D0939E3-4CE7-43B7-934E-581F2B942FF4}");
const GUID kClassB = *win32::guid_from_string(u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}");

// A device whose answer is chosen by the control code. Its callbacks record what happened in the
// vectors under m and signal changed; a test sends requests, blocks in wait until the expected
// record is there, and then completes held requests itself.
class TestDevice : public win32::device::Device {
public:
    // A request is recorded before it is answered, so received also counts the rejected ones. The
    // branches that complete a request release the lock first, so no completion work runs under m;
    // kHold and kQueue only store it and keep the lock.
    void on_request(const RequestPtr& r) override {
        std::unique_lock lock(m);
        received.push_back(r);
        switch (r->code()) {
            case kEcho: {
                // The shorter of the two buffers sets the count, so an echo without input
                // completes successfully with 0 bytes.
                const std::size_t n = std::min(r->input().size(), r->output_length());
                std::memcpy(r->output().data(), r->input().data(), n);
                lock.unlock();
                r->complete(STATUS_SUCCESS, n);
                break;
            }
            case kHold: held.push_back(r); break;
            case kQueue:
                queued.push_back(r);
                // The routine only removes the request from the device's own queue. It does not
                // complete it: the cancel tests find such a request completed without any call
                // from here. It receives a reference, so the entry is found by address.
                r->set_cancel_routine([this](win32::device::Request& q) {
                    std::lock_guard l(m);
                    std::erase_if(queued, [&](const RequestPtr& p) { return p.get() == &q; });
                });
                break;
            case kName: {
                const auto& name = r->file_name();
                // Names are UTF-16, two bytes a unit and sent without a terminator: \WaveMicIn has
                // 10 units and takes 20 bytes.
                const std::size_t n = std::min(name.size() * 2, r->output_length());
                std::memcpy(r->output().data(), name.data(), n);
                lock.unlock();
                r->complete(STATUS_SUCCESS, n);
                break;
            }
            case kPartial:
                // Only two bytes are written while the full length is reported, which lets a test
                // see what the client finds in the rest.
                if (r->output_length() >= 2) r->output()[0] = 0x11, r->output()[1] = 0x22;
                lock.unlock();
                r->complete(STATUS_SUCCESS, r->output_length());
                break;
            case kNeeds4:
                lock.unlock();
                if (r->output_length() < 4)
                    r->complete(STATUS_BUFFER_TOO_SMALL, 0);
                else
                    r->output()[0] = 4, r->complete(STATUS_SUCCESS, 4);
                break;
            case kOverReport:
                lock.unlock();
                r->complete(STATUS_SUCCESS, r->output_length() + 100);
                break;
            default:
                lock.unlock();
                r->complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        }
        changed.notify_all();
    }
    // Called for queued and held requests alike. For a held one it is only a notice: the request
    // stays in held, and the device still has to complete it.
    void on_cancelled(const RequestPtr& r) override {
        std::lock_guard lock(m);
        cancelled.push_back(r);
        changed.notify_all();
    }
    void on_close(std::uint64_t file) override {
        std::lock_guard lock(m);
        closed.push_back(file);
        changed.notify_all();
    }
    // The predicate runs with m locked, so it may read the vectors but must not call take_held,
    // which locks m again. It returns the predicate's last value after at most 10 real seconds,
    // whatever the virtual clock does.
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 10s, pred);
    }
    // Hands out the oldest held request, or null when there is none. The caller then holds a
    // shared pointer and is the one to complete it.
    RequestPtr take_held() {
        std::lock_guard lock(m);
        if (held.empty()) return nullptr;
        auto r = held.front();
        held.erase(held.begin());
        return r;
    }

    // Guards all the vectors below, which are filled from the device callbacks while a test reads
    // them.
    std::mutex m;
    std::condition_variable changed;
    std::vector<RequestPtr> received, held, queued, cancelled;
    std::vector<std::uint64_t> closed;
};

// Records the device events that reach a handle's notification callback.
struct EventLog {
    std::mutex m;
    std::condition_variable changed;
    std::vector<CM_NOTIFY_ACTION> actions;
    std::vector<std::thread::id> threads;
    GUID last_guid{};
    std::vector<BYTE> last_data;
    // Returned for a query-remove event only; any other value than ERROR_SUCCESS vetoes the
    // removal. Other events are always answered with success.
    DWORD veto_query_remove = ERROR_SUCCESS;
    bool unregister_inside = false;
    // Starts at a value that is not CR_SUCCESS, so a callback that never ran cannot pass for a
    // successful unregistration.
    CONFIGRET unregister_result = 0xFFFF;

    // The context is the log given at registration. Everything is recorded under the log's mutex,
    // with the thread it ran on, so a test can tell both the order of events and that they did not
    // run on its own thread.
    static DWORD CALLBACK callback(HCMNOTIFICATION h, PVOID context, CM_NOTIFY_ACTION action,
                                   PCM_NOTIFY_EVENT_DATA data, DWORD size) {
        auto* log = static_cast<EventLog*>(context);
        std::lock_guard lock(log->m);
        log->actions.push_back(action);
        log->threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(data->FilterType, CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE);
        log->last_guid = data->u.DeviceHandle.EventGuid;
        // The payload is copied, because the tests look at it after the callback has returned.
        log->last_data.assign(data->u.DeviceHandle.Data, data->u.DeviceHandle.Data + data->u.DeviceHandle.DataSize);
        // The size must reach past the fixed fields and cover the payload too, so 3 bytes of data
        // need at least the offset of Data plus 3.
        EXPECT_GE(size, offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data) + data->u.DeviceHandle.DataSize);
        // Called from inside the callback with the log locked, so it has to return without waiting
        // for this callback to finish.
        if (log->unregister_inside) log->unregister_result = CM_Unregister_Notification(h);
        log->changed.notify_all();
        return action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE ? log->veto_query_remove : ERROR_SUCCESS;
    }
    // Returns a copy taken under the lock, so the comparison is unaffected by events that arrive
    // later.
    std::vector<CM_NOTIFY_ACTION> snapshot() {
        std::lock_guard lock(m);
        return actions;
    }
};

// Limits the events to the device behind this handle. The log's address becomes the callback
// context, so the log must outlive the registration.
HCMNOTIFICATION register_events(HANDLE device, EventLog& log) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = device;
    HCMNOTIFICATION notification = nullptr;
    EXPECT_EQ(CM_Register_Notification(&filter, &log, &EventLog::callback, &notification), CR_SUCCESS);
    return notification;
}

// A manual-reset event: it stays signalled once set, so it can be asked more than once about the
// same request.
struct Event {
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    bool signalled(DWORD ms = 10000) const { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
    HANDLE handle;
};

// Keeps the event, the OVERLAPPED and the output buffer together. They are written when the
// request completes, so the object must stay alive until then. The event handle is set in the
// constructor body, after ov has been zeroed.
struct Overlapped {
    Overlapped() { ov.hEvent = event.handle; }
    Event event;
    OVERLAPPED ov{};
    BYTE out[64]{};
};

// Runs each test against a freshly published device and a temporary root. The parameter picks the
// transport, true for in-process and false for the socket, so both have to give the same results.
class DeviceContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The transport is picked before the device is published and a handle opened. TearDown
        // puts it back to in-process, so the choice does not leak into later tests.
        win32::device::testing::set_local_transport(GetParam());
        device = std::make_shared<TestDevice>();
        win32::device::DeviceSpec spec;
        spec.instance_id = u"ROOT\\MEDIA\\0000";
        spec.interfaces = {{kClassA, u""}};
        spec.properties[SPDRP_SERVICE] = win32::device::Property::string(u"MaRelay");
        publication = win32::device::publish(device, spec);
        ASSERT_TRUE(publication);
        path = publication->interface_paths().at(0);
    }
    void TearDown() override {
        // Withdrawn here, while the temporary root that holds the device's files still exists.
        publication.reset();
        win32::device::testing::set_local_transport(true);
    }

    // An empty path stands for the fixture's own device. A failed open returns
    // INVALID_HANDLE_VALUE and leaves the reason in the last error.
    HANDLE open(bool overlapped, const std::u16string& p = {}) {
        return CreateFileW((p.empty() ? path : p).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    }
    // Sends on an overlapped handle; true when it is pending.
    static bool send_pending(HANDLE h, DWORD c, Overlapped& o, DWORD out_size = 4) {
        const BOOL done = DeviceIoControl(h, c, nullptr, 0, o.out, out_size, nullptr, &o.ov);
        // The last error is looked at only when the call returned FALSE. A request that finished
        // at once therefore counts as not pending, which the tests for held requests treat as a
        // failure.
        return !done && GetLastError() == ERROR_IO_PENDING;
    }
    // Waits without a limit for the request to end and turns the outcome into an error code. Use
    // it only when something will complete or cancel the request, or the test hangs.
    static DWORD result_of(HANDLE h, Overlapped& o, DWORD* bytes = nullptr) {
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(h, &o.ov, &n, TRUE);
        if (bytes) *bytes = n;
        return ok ? ERROR_SUCCESS : GetLastError();
    }

    // Declared first and so destroyed last, after the device and its publication.
    win32::testing::TempMachineRoot root;
    std::shared_ptr<TestDevice> device;
    std::unique_ptr<win32::device::Publication> publication;
    std::u16string path;
};

INSTANTIATE_TEST_SUITE_P(Transports, DeviceContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InProcess" : "Socket"; });

std::u16string interface_detail(HDEVINFO set, DWORD index, const GUID& cls, SP_DEVINFO_DATA* device = nullptr) {
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &itf)) return u"<none>";
    DWORD required = 0;
    // This first call is meant to fail; the size in required is what it is for.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer, however long the path is.
    detail->cbSize = sizeof *detail;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, device));
    // The size is exact, terminator included. With DevicePath at offset 4, a path of 100
    // characters needs 4 + 101 * 2 = 206 bytes.
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                            (win32::wide_length(detail->DevicePath) + 1) * sizeof(WCHAR));
    return detail->DevicePath;
}

TEST_P(DeviceContract, EnumeratesPresentInterfacesInOrderWithPathsOfAnyLength) {
    // 290 filler characters take the path past 300, well beyond the classic limit of 260.
    const std::u16string long_instance = u"ROOT\\LONG\\" + std::u16string(290, u'x');
    auto second = win32::device::publish(device, {long_instance, {{kClassA, u""}}, {}, {}, true});
    auto other_class = win32::device::publish(device, {u"ROOT\\OTHER\\0000", {{kClassB, u""}}, {}, {}, true});
    // Published with the last field false, so the device is known but not present.
    auto absent = win32::device::publish(device, {u"ROOT\\ABSENT\\0000", {{kClassA, u""}}, {}, {}, false});
    ASSERT_TRUE(second && other_class && absent);
    const std::u16string long_path = second->interface_paths()[0];
    ASSERT_GT(long_path.size(), 300u);

    HDEVINFO set = SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // Results come in the order of publication, the fixture's device first. The other class is
    // filtered out by the GUID and the absent device by DIGCF_PRESENT. The info filled here is
    // used for the property queries below.
    EXPECT_EQ(interface_detail(set, 0, kClassA, &info), path);
    EXPECT_EQ(interface_detail(set, 1, kClassA), long_path);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClassA, 2, &itf));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // A fixed 528-byte detail buffer holds the short path but not the long one.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClassA, 1, &itf));
    // With the path at offset 4 there is room for (528 - 4) / 2 = 262 characters, terminator
    // included. The alignment makes the cast to the structure valid.
    alignas(8) BYTE fixed[528];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(fixed);
    detail->cbSize = sizeof *detail;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof fixed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    WCHAR service[16] = {};
    DWORD type = 0, required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                                  sizeof service, &required));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(service), u"MaRelay");
    // Seven characters and a terminator, two bytes each.
    EXPECT_EQ(required, 16u);
    // A property the device did not set is reported as ERROR_INVALID_DATA rather than as an empty
    // string.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Without DIGCF_PRESENT the absent interface is listed as well, in third place, after the two
    // that are present.
    HDEVINFO all = SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(interface_detail(all, 2, kClassA), absent->interface_paths()[0]);
    SetupDiDestroyDeviceInfoList(all);

    // The long path opens like any other; an interface that is not present does not.
    HANDLE h = open(false, long_path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(open(false, absent->interface_paths()[0]), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_P(DeviceContract, InjectedFailuresReachTheCaller) {
    win32::fault::Scope faults;
    // The count is taken from here on, so 1 fails the very next call of that function.
    win32::fault::inject("SetupDiGetClassDevsW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HANDLE h = open(false);
    win32::fault::inject("DeviceIoControl", 1, ERROR_GEN_FAILURE);
    DWORD in = 1, out = 0, bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // The injected failure ends the call before anything reaches the device. Only that one call
    // was armed, so the same request goes through right after.
    EXPECT_TRUE(device->received.empty());
    EXPECT_TRUE(DeviceIoControl(h, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    CloseHandle(h);
}

TEST_P(DeviceContract, OpensPublishedPathsWithATrailingNameAndDeviceNames) {
    auto relay = win32::device::publish(device, {u"ROOT\\MEDIA\\0001", {{kClassB, u"WaveMicIn"}}, {u"KESTORECFILTER"}, {}, true});
    ASSERT_TRUE(relay);
    // The engine service's way: lower-case the interface path, cut at the suffix, put the
    // driver's folder in front of it.
    std::u16string lower = win32::to_lower(relay->interface_paths()[0]);
    // The published path ends in the reference string; cutting there leaves the bare interface
    // part, to which a longer name is attached. The interface part must match in lower case, while
    // the added name must reach the device with its case kept.
    const auto cut = lower.find(u"\\wavemicin");
    ASSERT_NE(cut, std::u16string::npos);
    const std::u16string opened = lower.substr(0, cut) + u"\\VADrv\\WaveMicIn";

    // Each pair is a path to open and the name the device should then see: whatever follows the
    // interface or device name, with its leading backslash, or nothing.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {opened, u"\\VADrv\\WaveMicIn"},
        {relay->interface_paths()[0], u"\\WaveMicIn"},
        {u"\\\\.\\kestorecfilter", u""},
        {path, u""},
    };
    for (const auto& [p, name] : cases) {
        HANDLE h = open(false, p);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << win32::utf16_to_utf8(p);
        WCHAR out[64] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(h, kName, nullptr, 0, out, sizeof out, &bytes, nullptr));
        // The byte count gives the length, two bytes a unit. An empty name comes back as 0 bytes
        // from a request that still succeeds.
        EXPECT_EQ(std::u16string(out, bytes / 2), name);
        EXPECT_TRUE(CloseHandle(h));
    }
    // One character too many, a device name cut short and an unknown interface: none may open the
    // device, so a prefix match is not enough.
    for (std::u16string bad : {path + u"x", std::u16string(u"\\\\.\\KESTORE"), std::u16string(u"\\\\?\\ROOT#NONE")}) {
        EXPECT_EQ(open(false, bad), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_P(DeviceContract, SynchronousAndOverlappedRequests) {
    HANDLE sync = open(false);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    DWORD in = 0x12345678, out = 0, bytes = 0;
    ASSERT_TRUE(DeviceIoControl(sync, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(out, in);
    EXPECT_EQ(bytes, 4u);
    // The device has no case for 0x9FF and answers STATUS_INVALID_DEVICE_REQUEST, which the caller
    // sees as ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(sync, code(0x9FF), nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    HANDLE async = open(true);
    ASSERT_NE(async, INVALID_HANDLE_VALUE);
    Overlapped o;
    in = 0xCAFEF00D;
    // The request may finish inside the call or later, depending on timing and transport; the test
    // accepts both. The event must end up signalled in either case.
    const BOOL done = DeviceIoControl(async, kEcho, &in, 4, o.out, 4, nullptr, &o.ov);
    EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    EXPECT_TRUE(o.event.signalled());
    DWORD n = 0;
    // No wait is asked for, since the event has already shown that the result is there.
    EXPECT_TRUE(GetOverlappedResult(async, &o.ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(o.out, &in, 4), 0);
    // An overlapped handle needs an OVERLAPPED.
    EXPECT_FALSE(DeviceIoControl(async, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(sync);
    CloseHandle(async);
    EXPECT_FALSE(DeviceIoControl(sync, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_P(DeviceContract, MebibyteRequestRoundTrip) {
    HANDLE h = open(false);
    // 1,048,736 bytes, a little more than a mebibyte. The 0xEE filling keeps an output buffer that
    // was never written from matching the input.
    std::vector<BYTE> in(1048720 + 16), out(in.size(), 0xEE);
    // The product repeats every 256 bytes; adding the page number shifts the pattern by one every
    // 4096 bytes. Byte 0 is 0 and byte 4096 is 1, so a chunk that arrives one page out of place is
    // noticed.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(i * 131 + (i >> 12));
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                static_cast<DWORD>(out.size()), &bytes, nullptr));
    EXPECT_EQ(bytes, in.size());
    EXPECT_TRUE(in == out);
    CloseHandle(h);
}

TEST_P(DeviceContract, OutputBuffersGetExactlyTheReportedBytes) {
    HANDLE h = open(false);
    BYTE out[16];
    std::memset(out, 0xAB, sizeof out);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kPartial, nullptr, 0, out, 12, &bytes, nullptr));
    EXPECT_EQ(bytes, 12u);
    // Three zones: the two bytes the device wrote, zeros up to the reported 12 where it wrote
    // nothing, and the old 0xAB beyond the length the client gave.
    const BYTE expected[16] = {0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);

    // A device that reports more than the buffer holds gets the buffer's length.
    ASSERT_TRUE(DeviceIoControl(h, kOverReport, nullptr, 0, out, 8, &bytes, nullptr));
    // The device claims 8 + 100 = 108 bytes, and the count is cut to the 8 the caller offered.
    EXPECT_EQ(bytes, 8u);

    // Short output buffers.
    DWORD word = 0;
    EXPECT_FALSE(DeviceIoControl(h, kNeeds4, nullptr, 0, &word, 2, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A failed request also resets the count, which still held 8 from the call before.
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(DeviceIoControl(h, kNeeds4, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(DeviceIoControl(h, kNeeds4, nullptr, 0, &word, 4, &bytes, nullptr));
    EXPECT_EQ(word, 4u);
    // The call claims 3 MiB for a buffer of 16 bytes, so the length has to be refused before
    // anything is written to it.
    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, out, 3u << 20, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

TEST_P(DeviceContract, HeldRequestDoesNotBlockLaterOnes) {
    HANDLE h = open(true);
    Overlapped held;
    ASSERT_TRUE(send_pending(h, kHold, held));
    // Waits until the device really holds the request, so the echoes below are sure to overtake
    // it.
    ASSERT_TRUE(device->wait([&] { return !device->held.empty(); }));
    for (DWORD i = 0; i < 3; ++i) {
        Overlapped o;
        // The return value does not matter here, because result_of waits for the request whether
        // it is pending or already done.
        DeviceIoControl(h, kEcho, &i, 4, o.out, 4, nullptr, &o.ov);
        DWORD n = 0;
        EXPECT_EQ(result_of(h, o, &n), ERROR_SUCCESS);
        EXPECT_EQ(std::memcmp(o.out, &i, 4), 0);
    }
    DWORD n = 0;
    // Polls without waiting; a waiting call would hang, as nobody has completed the held request
    // yet.
    EXPECT_FALSE(GetOverlappedResult(h, &held.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    auto r = device->take_held();
    // Written into the request's own output buffer, which reaches the client's buffer on
    // completion. It must therefore be filled before complete is called.
    r->output()[0] = 7;
    ASSERT_TRUE(r->complete(STATUS_SUCCESS, 4));
    EXPECT_EQ(result_of(h, held, &n), ERROR_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(held.out[0], 7);
    // A request completes once; a second attempt changes nothing and returns false.
    EXPECT_FALSE(r->complete(STATUS_SUCCESS, 4));
    CloseHandle(h);
}

TEST_P(DeviceContract, CancelIoExTakesQueuedRequestsAndFlagsHeldOnes) {
    HANDLE h = open(true);
    Overlapped held, queued;
    ASSERT_TRUE(send_pending(h, kHold, held));
    ASSERT_TRUE(send_pending(h, kQueue, queued));
    // With both requests in, received[0] is the held one and received[1] the queued one, the order
    // they were sent in. The index used below depends on that.
    ASSERT_TRUE(device->wait([&] { return device->received.size() == 2; }));

    // The device has given the queued request a cancel routine, so cancelling ends it at once,
    // with no completion from the device.
    ASSERT_TRUE(CancelIoEx(h, &queued.ov));
    EXPECT_EQ(result_of(h, queued), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    ASSERT_TRUE(device->wait([&] { return device->cancelled.size() == 1; }));
    EXPECT_TRUE(device->queued.empty());
    EXPECT_TRUE(device->received[1]->is_completed());

    // A held request has no cancel routine. The call succeeds but only flags the request and tells
    // the device; the client goes on waiting until the device completes it.
    ASSERT_TRUE(CancelIoEx(h, &held.ov));
    ASSERT_TRUE(device->wait([&] { return device->cancelled.size() == 2; }));
    auto r = device->take_held();
    EXPECT_TRUE(r->is_cancelled());
    DWORD n;
    EXPECT_FALSE(GetOverlappedResult(h, &held.ov, &n, FALSE));  // still the device's
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    // Completing with STATUS_CANCELLED is what finally ends the client's wait, as
    // ERROR_OPERATION_ABORTED.
    ASSERT_TRUE(r->complete(STATUS_CANCELLED));
    EXPECT_EQ(result_of(h, held), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(r->complete(STATUS_SUCCESS));

    // A null OVERLAPPED means every request of the handle. Both have ended by now, so there is
    // nothing left to cancel.
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CloseHandle(h);
}

TEST_P(DeviceContract, ClosingTheHandleCancelsItsRequests) {
    HANDLE h = open(true);
    Overlapped held, queued;
    ASSERT_TRUE(send_pending(h, kHold, held));
    ASSERT_TRUE(send_pending(h, kQueue, queued));
    ASSERT_TRUE(device->wait([&] { return device->received.size() == 2; }));
    ASSERT_TRUE(CloseHandle(h));

    // The handle is gone, so the results are read from the OVERLAPPED structures themselves, where
    // Internal holds the status.
    for (auto* o : {&held, &queued}) {
        EXPECT_TRUE(o->event.signalled());
        EXPECT_EQ(static_cast<NTSTATUS>(o->ov.Internal), STATUS_CANCELLED);
    }
    // The device's side of the close arrives on its own schedule, so both cancellations and the
    // cleanup are awaited before its records are examined.
    ASSERT_TRUE(device->wait([&] { return device->cancelled.size() == 2 && device->closed.size() == 1; }));
    EXPECT_TRUE(device->received[1]->is_completed());
    auto r = device->take_held();
    EXPECT_TRUE(r->is_cancelled());
    EXPECT_FALSE(r->is_completed());
    // The device completes the held request later; it is completed once, and the client's
    // result stays the cancellation it already received.
    EXPECT_TRUE(r->complete(STATUS_SUCCESS, 4));
    EXPECT_FALSE(r->complete(STATUS_SUCCESS, 4));
    EXPECT_EQ(static_cast<NTSTATUS>(held.ov.Internal), STATUS_CANCELLED);
    EXPECT_EQ(publication->open_handles(), 0u);
}

TEST_P(DeviceContract, ASynchronousWaitEndsWhenAnotherThreadCancels) {
    HANDLE h = open(false);
    std::thread canceller([&] {
        // Cancelling before the request is in the queue could find nothing to cancel, and the
        // synchronous call below would then never return.
        ASSERT_TRUE(device->wait([&] { return !device->queued.empty(); }));
        // The synchronous call has no OVERLAPPED to name, so the handle's requests are cancelled
        // as a whole.
        EXPECT_TRUE(CancelIoEx(h, nullptr));
    });
    DWORD bytes = 1;
    EXPECT_FALSE(DeviceIoControl(h, kQueue, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    canceller.join();
    CloseHandle(h);
}

TEST_P(DeviceContract, NoHandleOpensWhileAnAcceptedQueryRemoveIsPending) {
    HANDLE h = open(true);
    EventLog log;
    HCMNOTIFICATION notification = register_events(h, log);
    // A vetoed query leaves the device open to all.
    log.veto_query_remove = ERROR_CANCELLED;
    // notify returns false when a listener vetoes the query. No removal is then pending, so the
    // open that follows succeeds.
    EXPECT_FALSE(publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE));
    HANDLE after_veto = open(false);
    EXPECT_NE(after_veto, INVALID_HANDLE_VALUE);
    CloseHandle(after_veto);
    // An accepted one: the handles asked are all that may hold the device until the removal
    // completes or is called off.
    log.veto_query_remove = ERROR_SUCCESS;
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE));
    // Refused with ERROR_ACCESS_DENIED, unlike ERROR_FILE_NOT_FOUND after a completed removal: the
    // device is still there but closed to newcomers.
    EXPECT_EQ(open(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Calls the removal off, which lifts the block on new handles.
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED));
    HANDLE after_failed = open(false);
    EXPECT_NE(after_failed, INVALID_HANDLE_VALUE);
    CloseHandle(after_failed);
    EXPECT_EQ(CM_Unregister_Notification(notification), CR_SUCCESS);
    CloseHandle(h);
}

TEST_P(DeviceContract, DeviceRemovalRaisesEventsAndFailsStaleHandles) {
    HANDLE h = open(true);
    EventLog log;
    HCMNOTIFICATION notification = register_events(h, log);
    Overlapped held;
    ASSERT_TRUE(send_pending(h, kHold, held));
    ASSERT_TRUE(device->wait([&] { return !device->held.empty(); }));

    // A vetoed removal leaves the device working.
    log.veto_query_remove = ERROR_CANCELLED;
    // A veto ends the removal after the query; the listener is then told that the query failed, so
    // it can go back to normal use.
    EXPECT_FALSE(publication->remove());
    EXPECT_EQ(log.snapshot(), (std::vector{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED}));
    const GUID custom = kClassB;
    const BYTE data[3] = {1, 2, 3};
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT, custom, data));
    EXPECT_TRUE(log.last_guid == custom);
    EXPECT_EQ(log.last_data, std::vector<BYTE>(data, data + 3));
    // The callback runs on another thread than the one that raised the event. The log is read
    // without its mutex here, which relies on notify returning only after the callback has run.
    EXPECT_NE(log.threads.back(), std::this_thread::get_id());

    log.veto_query_remove = ERROR_SUCCESS;
    // With no veto the listener gets three events in turn: the query, the pending removal and its
    // completion. Together with the three recorded before, that makes six.
    EXPECT_TRUE(publication->remove());
    EXPECT_EQ(log.snapshot(),
              (std::vector{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
                           CM_NOTIFY_ACTION_DEVICECUSTOMEVENT, CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
                           CM_NOTIFY_ACTION_DEVICEREMOVEPENDING, CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}));
    EXPECT_EQ(result_of(h, held), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // The removal has already ended the held request, so the device's own completion comes too
    // late. After a mere close of the handle the device can still complete it once.
    EXPECT_FALSE(device->take_held()->complete(STATUS_SUCCESS));

    Overlapped later;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, nullptr, 0, nullptr, &later.ov) &&
                 GetLastError() != ERROR_IO_PENDING);
    // The handle itself stays open after the removal, but requests sent on it end with
    // ERROR_DEVICE_REMOVED.
    EXPECT_EQ(result_of(h, later), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // For new opens the path no longer exists, and the enumeration below agrees: there is no first
    // interface left.
    EXPECT_EQ(open(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HDEVINFO set = SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClassA, 0, &itf));
    SetupDiDestroyDeviceInfoList(set);

    EXPECT_EQ(CM_Unregister_Notification(notification), CR_SUCCESS);
    CloseHandle(h);
}

TEST_P(DeviceContract, UnregisteringInsideTheCallbackIsDeferred) {
    HANDLE h = open(false);
    EventLog log;
    log.unregister_inside = true;
    // The returned registration is not kept, because the callback unregisters the handle passed to
    // it.
    register_events(h, log);
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT));
    EXPECT_EQ(log.unregister_result, static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT));
    // Two events were raised but only the first was delivered, since the unregistration made in
    // that callback holds from then on.
    EXPECT_EQ(log.snapshot().size(), 1u);  // no callback after the unregistration

    EventLog outside;
    HCMNOTIFICATION n = register_events(h, outside);
    EXPECT_EQ(CM_Unregister_Notification(n), CR_SUCCESS);
    // A registration can be ended once; the stale handle is recognised and refused.
    EXPECT_EQ(CM_Unregister_Notification(n), static_cast<CONFIGRET>(CR_INVALID_POINTER));
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT));
    EXPECT_TRUE(outside.snapshot().empty());
    CloseHandle(h);
}

// --- Cross-process only ---------------------------------------------------------------------

class DeviceSocket : public DeviceContract {};
// The fixture is inherited whole but run with false only, so the tests below have a real socket to
// talk to.
INSTANTIATE_TEST_SUITE_P(Transports, DeviceSocket, ::testing::Values(false), [](const auto&) { return "Socket"; });

// Under ThreadSanitizer, a child forked from a process with threads may not start threads of its
// own (the runtime ends it), and the sanitizer's shadow memory counts in the resident size: the
// cases that need either run from win32_descriptor_tests, built without the sanitizer.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "runs in win32_descriptor_tests, built without the sanitizer"
#else
// Expands to a harmless expression, so the macro can stand as a statement with its semicolon.
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

// An audio stream's thread sends a request every period: once warm, its requests allocate
// nothing on that thread, synchronous or overlapped.
TEST_P(DeviceSocket, RequestsAllocateNothingOnTheirThreadOnceWarm) {
    HANDLE sync = open(false), async = open(true);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    ASSERT_NE(async, INVALID_HANDLE_VALUE);
    Overlapped o;
    DWORD in = 0, out = 0, bytes = 0;
    // One synchronous and one overlapped echo, reported as a plain bool. The overlapped request
    // has ended before it returns, so o can be used again in the next round.
    const auto round = [&](DWORD value) {
        in = value;
        bool ok = DeviceIoControl(sync, kEcho, &in, 4, &out, 4, &bytes, nullptr) && out == value;
        const BOOL done = DeviceIoControl(async, kEcho, &in, 4, o.out, 4, nullptr, &o.ov);
        ok = ok && (done || GetLastError() == ERROR_IO_PENDING) && result_of(async, o, &bytes) == ERROR_SUCCESS;
        return ok && std::memcmp(o.out, &in, 4) == 0;
    };
    // Four rounds let one-time allocations happen before the counter is created.
    for (DWORD i = 0; i < 4; ++i) ASSERT_TRUE(round(i));
    win32::testing::AllocationCount allocations;
    // Values from 1000 up do not occur in the warm-up, so an old answer left in a buffer would be
    // noticed.
    for (DWORD i = 0; i < 100; ++i) ASSERT_TRUE(round(1000 + i));
    EXPECT_EQ(allocations.count(), 0);
    CloseHandle(sync);
    CloseHandle(async);
}

TEST_P(DeviceSocket, KilledClientProcessCancelsItsRequests) {
    SKIP_UNDER_THREAD_SANITIZER();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = open(true);
        static Overlapped held, queued;
        // The child is a copy of the test process, so it reports failure by its exit status and
        // leaves through _exit, without running the parent's destructors or exit handlers.
        if (h == INVALID_HANDLE_VALUE || !send_pending(h, kHold, held) || !send_pending(h, kQueue, queued)) _exit(1);
        // Keeps the handle and both requests alive until the parent kills the process, so no
        // orderly close can take place.
        for (;;) ::pause();
    }
    // The result is kept and checked only after the child has been killed and reaped, so a failure
    // leaves no process behind.
    const bool both_arrived = device->wait([&] { return device->received.size() == 2; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(both_arrived);

    // The kernel closes the socket of the killed process. The server has to treat that like
    // CloseHandle: cancel both requests, then clean up the one handle.
    ASSERT_TRUE(device->wait([&] { return device->cancelled.size() == 2 && device->closed.size() == 1; }));
    EXPECT_TRUE(device->received[1]->is_completed());  // the queued one, by the platform
    auto r = device->take_held();
    EXPECT_TRUE(r->is_cancelled());
    EXPECT_FALSE(r->is_completed());
    EXPECT_TRUE(r->complete(STATUS_CANCELLED));
    EXPECT_FALSE(r->complete(STATUS_CANCELLED));
}

// Connects without the client library, so a test can send any bytes it likes. Returns a descriptor
// the caller must close, or -1. The address is zeroed and one byte less than its size is copied,
// so the path stays terminated.
int raw_connect(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection (read sees the end, not data or a timeout).
bool closed_by_server(int fd) {
    // Bounds each read at 10 s. A server that keeps the connection open makes recv return -1, and
    // the check then fails instead of hanging.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    BYTE buffer[64];
    ssize_t n;
    // Answers sent before the close are read and thrown away; only how the stream ends matters.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return n == 0;
}

// Puts an 8-byte header in front of the payload: type, then payload length, each 32 bits in host
// byte order. A type 3 frame with one payload byte is 9 bytes long.
std::vector<BYTE> frame(std::uint32_t type, std::vector<BYTE> payload) {
    std::vector<BYTE> out(8);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(out.data(), &type, 4);
    std::memcpy(out.data() + 4, &length, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST_P(DeviceSocket, MalformedFramesCloseOnlyTheirConnection) {
    std::filesystem::path socket;
    // The fixture has published one device, so there is one socket to find in this directory.
    for (const auto& e : std::filesystem::directory_iterator(root.path() / "devices"))
        if (e.path().extension() == ".sock") socket = e.path();
    ASSERT_FALSE(socket.empty());
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // Only the owner may connect: the socket has mode 0600 and its directory 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root.path() / "devices").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    HANDLE h = open(false);  // a well-behaved client, connected throughout
    const std::vector<BYTE> open_frame = frame(1, {0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0});
    // These are sent as the first bytes of a fresh connection. The second list is sent after a
    // frame that opens the device.
    const std::vector<std::vector<BYTE>> attacks = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},               // unknown type, huge length
        frame(2, {1, 2, 3}),                                             // a request before the open
        frame(1, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}),           // name longer than its frame
    };
    auto with_open = [&](std::vector<BYTE> tail) {
        std::vector<BYTE> bytes = open_frame;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // The first entry is a header alone. Its length bytes 00 00 40 00 read as 0x400000, 4 MiB, and
    // no payload follows, so the server has to refuse on the declared length.
    std::vector<std::vector<BYTE>> after_open = {
        {2, 0, 0, 0, 0x00, 0x00, 0x40, 0x00},                                     // oversized request (4 MiB)
        frame(2, {1, 0, 0, 0, 0, 0, 0, 0, 0x20, 0xE0, 0, 0x80, 0, 0, 0x40, 0}),   // output of 4 MiB
        frame(2, {1, 0, 0}),                                                      // truncated request
        frame(3, {1}),                                                            // truncated cancel
        frame(77, {}),                                                            // unknown type
    };
    std::vector<std::vector<BYTE>> all = attacks;
    for (auto& tail : after_open) all.push_back(with_open(tail));
    for (const auto& bytes : all) {
        const int fd = raw_connect(socket);
        ASSERT_GE(fd, 0);
        // The server may close while bytes are still being sent. MSG_NOSIGNAL turns that into an
        // error return instead of a SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
    }
    // A client that vanishes in the middle of a frame.
    const int fd = raw_connect(socket);
    // The header announces 100 bytes of payload and the last 50 are held back, so the server sees
    // the end of the stream halfway through a frame.
    const auto partial = with_open(frame(2, std::vector<BYTE>(100, 0)));
    ::send(fd, partial.data(), partial.size() - 50, MSG_NOSIGNAL);
    ::close(fd);

    // The client connected all along still gets its answer, and a new one can open the device, so
    // the damage stayed within each bad connection.
    DWORD in = 5, out = 0, bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(out, 5u);
    HANDLE fresh = open(false);
    EXPECT_TRUE(DeviceIoControl(fresh, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    CloseHandle(fresh);
    CloseHandle(h);
}


// --- Hostile clients --------------------------------------------------------------------------

std::filesystem::path only_socket(const std::filesystem::path& root) {
    // Expects a single published device: with several sockets the last one listed would win. The
    // path is empty when there is none.
    std::filesystem::path socket;
    for (const auto& e : std::filesystem::directory_iterator(root / "devices"))
        if (e.path().extension() == ".sock") socket = e.path();
    return socket;
}

// Packs 32-bit words in host byte order, the layout that frame headers and payloads use; three
// words make 12 bytes.
std::vector<BYTE> u32s(std::initializer_list<std::uint32_t> words) {
    std::vector<BYTE> bytes(words.size() * 4);
    std::size_t i = 0;
    for (std::uint32_t w : words) std::memcpy(bytes.data() + 4 * i++, &w, 4);
    return bytes;
}

// The words are the access mask (read and write), the open flags and a name length of 0, so no
// name follows. With its header the frame is 20 bytes.
const std::vector<BYTE> kOpenFrame = frame(1, u32s({0xC0000000u, FILE_FLAG_OVERLAPPED, 0}));

// The payload is the 64-bit id, the control code and the output length, 16 bytes with no input
// after them, so the whole frame takes 24.
std::vector<BYTE> request_frame(std::uint64_t id, DWORD c, std::uint32_t output_length) {
    std::vector<BYTE> payload(8);
    std::memcpy(payload.data(), &id, 8);
    const auto rest = u32s({c, output_length});
    payload.insert(payload.end(), rest.begin(), rest.end());
    return frame(2, payload);
}

// A partial send counts as failure, since the peer would be left with an incomplete frame.
bool send_bytes(int fd, const std::vector<BYTE>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Still connected: nothing to read yet, no end of stream.
bool still_open(int fd) {
    BYTE byte;
    // Peeking leaves any data in place for a later read, and MSG_DONTWAIT returns at once. Waiting
    // data and an ended stream both count as not open here.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The scheduler statistics of this process's device I/O threads, opened ahead so that they can
// be read while the process has no descriptor to spare.
std::vector<int> open_device_io_stats() {
    std::vector<int> fds;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The threads are picked by their name, so this returns an empty list if the server's I/O
        // thread is called anything else. The caller closes the descriptors.
        if (name == "device-io") fds.push_back(::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC));
    }
    return fds;
}

// CPU time of those threads, in nanoseconds.
std::uint64_t cpu_ns(const std::vector<int>& stats) {
    std::uint64_t total = 0;
    for (int fd : stats) {
        char text[128] = {};
        // The first number in schedstat is the time spent running; parsing stops at the space
        // after it. Reading at offset 0 gives fresh figures each time without opening the file
        // again.
        if (::pread(fd, text, sizeof text - 1, 0) > 0) total += std::strtoull(text, nullptr, 10);
    }
    return total;
}

// The VmRSS line is given in kB, so the number is multiplied by 1024. Returns 0 when there is no
// such line.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST_P(DeviceSocket, AClientThatNeverReadsIsDroppedAndOthersAreAnswered) {
    HANDLE h = open(false);
    const int fd = raw_connect(only_socket(root.path()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, kOpenFrame));
    // A request the device keeps, so that dropping the connection has something to cancel.
    ASSERT_TRUE(send_bytes(fd, request_frame(1, kHold, 4)));
    // Each completion carries a mebibyte that the client never reads.
    for (std::uint64_t id = 2; id < 12; ++id) send_bytes(fd, request_frame(id, kPartial, 1u << 20));
    // Ten answers of a mebibyte each are left unread. The cleanup shows that the server gave up on
    // the connection rather than wait for its reader.
    ASSERT_TRUE(device->wait([&] { return device->closed.size() == 1; }));
    ASSERT_TRUE(device->wait([&] { return device->cancelled.size() == 1; }));
    EXPECT_EQ(device->cancelled[0]->code(), kHold);  // its held request, cancelled as on close
    auto held = device->take_held();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->complete(STATUS_CANCELLED));

    DWORD in = 9, out = 0, bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    EXPECT_EQ(out, 9u);
    // Reads what had still been sent before the drop and expects the end of the stream after it.
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
    CloseHandle(h);
    // The device runs the handle's cleanup on its own thread, after CloseHandle returns.
    ASSERT_TRUE(device->wait([&] { return device->closed.size() >= 2; }));
    EXPECT_EQ(device->closed.size(), 2u);  // each handle's cleanup ran once
    EXPECT_EQ(device->cancelled.size(), 1u);
}

TEST_P(DeviceSocket, AConnectionThatSendsNoOpenFrameIsClosedAfterItsBound) {
    // Installed before connecting, so the connection's deadline is measured in virtual time.
    win32::clock::VirtualClockScope virtual_time;
    const int fd = raw_connect(only_socket(root.path()));
    ASSERT_GE(fd, 0);
    win32::clock::wait_until_blocked(1);  // the watchdog, on the connection's deadline
    // 4900 ms leave the connection open and the next 100 ms close it, which puts the bound between
    // the two, at most 5000 ms.
    win32::clock::advance(std::chrono::milliseconds(4900));
    EXPECT_TRUE(still_open(fd));
    win32::clock::advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
}

TEST_P(DeviceSocket, ADeviceRefusesConnectionsPastItsLimit) {
    // A second device with its own small limit, so the fixture's device plays no part in the
    // count.
    auto limited_device = std::make_shared<TestDevice>();
    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\LIMITED\\0000";
    spec.interfaces = {{kClassB, u""}};
    spec.max_connections = 3;
    auto limited = win32::device::publish(limited_device, spec);
    ASSERT_TRUE(limited);
    const std::u16string p = limited->interface_paths().at(0);
    std::vector<HANDLE> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(open(false, p));
    for (HANDLE h : handles) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(false, p), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    CloseHandle(handles.back());
    handles.pop_back();
    // CloseHandle returns before the device has cleaned up, so the slot is free for certain only
    // once the close has been recorded.
    ASSERT_TRUE(limited_device->wait([&] { return limited_device->closed.size() == 1; }));
    HANDLE again = open(false, p);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    handles.push_back(again);
    for (HANDLE h : handles) CloseHandle(h);
}

// One process holding many idle handles takes only its own share: past it that process is
// refused, and another process still opens the device.
TEST_P(DeviceSocket, OneProcessCannotTakeEveryConnection) {
    std::vector<HANDLE> handles;
    // 64 handles are the share one process gets from a device published without limits of its own;
    // the next open is refused.
    for (int i = 0; i < 64; ++i) {
        handles.push_back(open(false));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << i;
    }
    EXPECT_EQ(open(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const auto socket = only_socket(root.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // another client process: opens the device and asks one request
        ::close(go[1]);
        // The child talks to the socket directly, because only the forking thread exists in it and
        // the client library's other threads do not.
        const int fd = raw_connect(socket);
        if (fd < 0 || !send_bytes(fd, kOpenFrame) || !send_bytes(fd, request_frame(1, kName, 4))) _exit(1);
        char byte;
        // Holds the connection open until the parent is done. The read also returns when the
        // parent's end of the pipe closes, so the child does not outlive it.
        [[maybe_unused]] const ssize_t n = ::read(go[0], &byte, 1);
        _exit(0);
    }
    ::close(go[0]);
    // The parent is still at its limit at this moment, so the arriving request shows that the
    // share is counted per process.
    EXPECT_TRUE(device->wait([&] { return device->received.size() == 1; }));  // it is open
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (HANDLE h : handles) CloseHandle(h);
}

TEST_P(DeviceSocket, RunningOutOfDescriptorsNeitherSpinsNorStopsTheServer) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (it probes memory through a pipe), so
    // in a process without any it reports false errors: the sanitized build runs this case from
    // win32_descriptor_tests, built without them.
    GTEST_SKIP() << "runs in win32_descriptor_tests, built without the sanitizers";
#endif
    SKIP_UNDER_THREAD_SANITIZER();  // it forks, and it bounds the server's processor time
    HANDLE h = open(false);
    // Two pipes keep the processes in step: go tells the child when to connect and when to leave,
    // done tells the parent that all attempts have been made.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const auto socket = only_socket(root.path());
    // Forked before the limit is lowered. The limit belongs to each process, so the child keeps
    // enough descriptors for its 80 sockets.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // 80 idle clients, held until the parent has looked (or has gone)
        ::close(go[1]);
        ::close(done[0]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) _exit(1);
        std::vector<int> fds;
        for (int i = 0; i < 80; ++i) {
            const int fd = raw_connect(socket);
            if (fd >= 0 && send_bytes(fd, kOpenFrame)) fds.push_back(fd);
        }
        if (::write(done[1], "d", 1) != 1) _exit(1);
        if (::read(go[0], &byte, 1) != 1) _exit(1);
        _exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    // Opened while descriptors can still be had; the measurements below only read from them again.
    const std::vector<int> stats = open_device_io_stats();
    ASSERT_FALSE(stats.empty());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open_fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_fds;
    rlimit low = saved;
    // 24 descriptors more than are in use now, far fewer than the 80 clients about to connect, so
    // the server is sure to run out.
    low.rlim_cur = open_fds + 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Puts the old limit back even when a failed assertion leaves the test early, so later tests
    // do not run short of descriptors.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char byte;
    ASSERT_EQ(::read(done[0], &byte, 1), 1);  // all 80 connected: the server is out of descriptors

    // While exhausted, the server still answers its connected client, and its I/O thread
    // takes no more CPU time than the round trips need. The first rounds may still share the
    // thread with its work through the refused clients' backlog, so the bound holds for one of
    // a few rounds: a spinning thread exceeds it in every one.
    DWORD in = 3, out = 0, bytes = 0;
    std::uint64_t spent = 0, bound = 0;
    for (int round = 0; round < 5; ++round) {
        const std::uint64_t before = cpu_ns(stats);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(DeviceIoControl(h, kEcho, &in, 4, &out, 4, &bytes, nullptr));
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        spent = cpu_ns(stats) - before;
        // A quarter of the elapsed time plus 20 ms. If the 200 requests take 40 ms, the bound is
        // 30 ms; a thread that never sleeps would use about 40 ms and fail.
        bound = static_cast<std::uint64_t>(wall.count()) / 4 + 20'000'000u;
        // One round within the bound is enough. Otherwise the figures of the fifth round are the
        // ones checked below.
        if (spent < bound) break;
    }
    EXPECT_LT(spent, bound) << "accept thread spins";

    ASSERT_EQ(::write(go[1], "g", 1), 1);  // the idle clients go
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : {go[1], done[0]}) ::close(fd);
    for (int fd : stats) ::close(fd);
    HANDLE fresh = INVALID_HANDLE_VALUE;
    // The server may still be working through the connections of the clients that left, so an open
    // can be refused at first and is tried up to 100 times.
    for (int attempt = 0; attempt < 100 && fresh == INVALID_HANDLE_VALUE; ++attempt) fresh = open(false);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(fresh, kEcho, &in, 4, &out, 4, &bytes, nullptr));
    CloseHandle(fresh);
    CloseHandle(h);
}

TEST_P(DeviceSocket, DeclaredFramesCostMemoryOnlyAsTheirBytesArrive) {
    SKIP_UNDER_THREAD_SANITIZER();
    // A device of its own that takes all 300 connections (the default limit is 256).
    auto roomy_device = std::make_shared<TestDevice>();
    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\ROOMY\\0000";
    spec.interfaces = {{kClassB, u""}};
    spec.max_connections = 400;
    spec.max_connections_per_process = 400;
    // The fixture's device is withdrawn first, so that only_socket finds the new one. The
    // fixture's members are reused, and TearDown cleans up as usual.
    publication.reset();
    device = roomy_device;
    publication = win32::device::publish(roomy_device, spec);
    ASSERT_TRUE(publication);
    const auto socket = only_socket(root.path());
    std::vector<BYTE> header = kOpenFrame;
    const auto probe = request_frame(1, kName, 4);  // tells the test the handle is open
    header.insert(header.end(), probe.begin(), probe.end());
    // Only the header of a request is sent, declaring 2,097,216 bytes that never come. Buffers
    // reserved on the declared length would add up to about 600 MiB over 300 connections.
    const auto maximal = u32s({2, static_cast<std::uint32_t>(2u * 1024 * 1024 + 64)});
    header.insert(header.end(), maximal.begin(), maximal.end());
    const std::size_t before = resident_bytes();
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        const int fd = raw_connect(socket);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, header));
        fds.push_back(fd);
    }
    // Each connection's probe has arrived, so all 300 are open at the same time when memory is
    // measured.
    ASSERT_TRUE(device->wait([&] { return device->received.size() == 300; }));
    const std::size_t after = resident_bytes();
    // Subtracting the smaller value keeps the unsigned difference from wrapping when the process
    // has shrunk: the result is then 0.
    EXPECT_LT(after - std::min(after, before), 64u * 1024 * 1024);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(device->wait([&] { return device->closed.size() == 300; }));
}

// A client that never acknowledges a device event holds up neither the event's sender nor a
// removal beyond the bound; on both transports.
TEST_P(DeviceContract, ADeviceEventAClientNeverAcknowledgesCountsAsAcknowledgedAfterItsBound) {
    win32::clock::VirtualClockScope virtual_time;
    std::mutex m;
    std::condition_variable released_cv;
    bool released = false;
    int fd = -1;
    HANDLE h = INVALID_HANDLE_VALUE;
    Event entered;
    // Pointers to locals of this test, handed to the callback as its context. The callback must be
    // let go before those locals disappear.
    struct Stuck {
        std::mutex* m;
        std::condition_variable* cv;
        bool* released;
        HANDLE entered;
    } stuck{&m, &released_cv, &released, entered.handle};
    HCMNOTIFICATION n = nullptr;
    if (GetParam()) {  // in-process: a listener that does not return
        h = open(true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        filter.u.DeviceHandle.hTarget = h;
        ASSERT_EQ(CM_Register_Notification(
                      &filter, &stuck,
                      [](HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD) -> DWORD {
                          auto* s = static_cast<Stuck*>(context);
                          SetEvent(s->entered);
                          std::unique_lock lock(*s->m);
                          // Blocks the listener in its first event, so nothing is acknowledged
                          // until the test sets the flag.
                          s->cv->wait(lock, [&] { return *s->released; });
                          return ERROR_SUCCESS;
                      },
                      &n),
                  CR_SUCCESS);
    } else {  // another process's client that never sends its acknowledgement
        fd = raw_connect(only_socket(root.path()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, kOpenFrame));
        // Sent only to learn that the handle is open; the answer is not read.
        ASSERT_TRUE(send_bytes(fd, request_frame(1, kName, 4)));
        ASSERT_TRUE(device->wait([&] { return device->received.size() == 1; }));  // it is open
    }
    // Past the connection's bound for its open frame, so that no deadline of it is pending.
    win32::clock::advance(std::chrono::milliseconds(5000));
    std::atomic<bool> removed{false};
    const auto start = win32::clock::monotonic();
    // The removal blocks until its events are acknowledged or time out, so it runs on a thread of
    // its own while this one moves the clock.
    std::thread remover([&] { removed = publication->remove(false) || true; });
    // Query-remove, remove-pending and remove-complete wait out one bound together: time moves
    // on to each pending deadline until the removal is through.
    while (!removed)
        if (!win32::clock::advance_to_next_deadline()) std::this_thread::yield();
    remover.join();
    EXPECT_TRUE(removed);
    // The three events share a single bound. Three bounds one after the other would take 15,000
    // ms.
    EXPECT_LE(win32::clock::monotonic() - start, std::chrono::milliseconds(5000));
    {
        // The flag is set under the mutex the callback waits with, so the wake-up cannot be
        // missed. This comes before the unregistration and before the locals go out of scope.
        std::lock_guard lock(m);
        released = true;
    }
    released_cv.notify_all();
    if (n) {
        EXPECT_EQ(CM_Unregister_Notification(n), CR_SUCCESS);  // the events still queued run no more
    }
    if (fd >= 0) ::close(fd);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
