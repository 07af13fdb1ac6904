/*
 * Records the framework's callbacks as text lines and keeps at most one notify request, so that a
 * test can compare the order of PnP and power transitions. Requests enter through EvtMain, which
 * answers them or forwards a notify request to EvtHolder; there it sits in g_held until a release,
 * a stop, a removal or a restart completes it. The log, the held request and the stop mode are
 * globals under g_lock. That mutex is not recursive, so code that holds it must not call log or
 * complete_held.
 */
#include "test_driver.h"

#include <objbase.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace test_driver {
namespace {

// 16 words, 64 bytes, that nothing writes: EvtDeviceAdd only checks that the framework hands them
// over as zeros.
struct DEVICE_CONTEXT {
    DWORD words[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

std::mutex g_lock;  // guards everything below
std::vector<std::string> g_log;
WDFQUEUE g_main = nullptr, g_holder = nullptr;
// The request EvtHolder keeps, null when there is none. Whoever completes it clears this under the
// same lock, so that a later command does not complete it again.
WDFREQUEST g_held = nullptr;
// Set only in StopMode::Ignore and kept until the next DriverEntry, so a waiter that comes late
// still finds it.
WDFREQUEST g_last_stopped = nullptr;
std::condition_variable g_stopped;
WDFDEVICE g_device = nullptr;
StopMode g_stop_mode = StopMode::AcknowledgeAndComplete;

void log(std::string line) {
    std::lock_guard lock(g_lock);
    g_log.push_back(std::move(line));
}

std::string action() {
    switch (WdfDeviceGetSystemPowerAction(g_device)) {
        case PowerActionNone: return "none";
        case PowerActionSleep: return "sleep";
        case PowerActionHibernate: return "hibernate";
        case PowerActionShutdownOff: return "shutdown";
        default: return "other";
    }
}

// Completes the held request with a command in its first word (lost when none is held).
void complete_held(DWORD command) {
    std::lock_guard lock(g_lock);
    if (!g_held) return;
    void* out = nullptr;
    size_t length = 0;
    // Asks for at least 4 bytes, the size of the command. With a shorter output buffer the request
    // is completed with the failure status and the command is lost.
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(g_held, 4, &out, &length);
    if (NT_SUCCESS(status)) {
        std::memcpy(out, &command, 4);
        WdfRequestCompleteWithInformation(g_held, STATUS_SUCCESS, length);
    } else {
        WdfRequestComplete(g_held, status);
    }
    g_held = nullptr;
}

void EvtMain(WDFQUEUE, WDFREQUEST request, size_t, size_t input_length, ULONG code) {
    void* in = nullptr;
    void* out = nullptr;
    size_t in_size = 0, out_size = 0;
    switch (code) {
        case kNotify:
            // g_lock is not held here, because EvtHolder takes it when the request is delivered. A
            // failed forward leaves the request with this function, which must then complete it.
            if (const NTSTATUS s = WdfRequestForwardToIoQueue(request, g_holder); !NT_SUCCESS(s))
                WdfRequestComplete(request, s);
            return;
        case kEcho: {
            NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 1, &in, &in_size);
            // The output must hold the whole input: 8 bytes in with room for 4 is refused here,
            // before anything is copied.
            if (NT_SUCCESS(s)) s = WdfRequestRetrieveOutputBuffer(request, input_length, &out, &out_size);
            if (!NT_SUCCESS(s)) return WdfRequestComplete(request, s);
            std::memcpy(out, in, in_size);
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, in_size);
        }
        case kRelease: {
            std::lock_guard lock(g_lock);
            // The held request is completed without data, so its sender's buffer keeps what it
            // had. The release itself succeeds even when nothing is held.
            if (g_held) WdfRequestComplete(g_held, STATUS_SUCCESS);
            g_held = nullptr;
            return WdfRequestComplete(request, STATUS_SUCCESS);
        }
        case kNeeds8: {
            const NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 8, &in, &in_size);
            return WdfRequestComplete(request, s);
        }
        case kTwice:
            WdfRequestComplete(request, STATUS_SUCCESS);
            WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
            return;
        case kLog: {
            std::string text;
            {
                // The lock covers only the copying of the lines; the request is completed after it
                // is released. Unlike take_log, this leaves the log as it was.
                std::lock_guard lock(g_lock);
                for (const auto& line : g_log) text += line + '\n';
            }
            const NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 1, &out, &out_size);
            if (!NT_SUCCESS(s)) return WdfRequestComplete(request, s);
            // A short buffer gets the start of the text, cut at its size. No terminating zero is
            // written, so the reader must supply one.
            const size_t n = std::min(out_size, text.size());
            std::memcpy(out, text.data(), n);
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n);
        }
        case kCreateObject: {
            // {0C2B7A95-6D1E-4F38-8A40-5B9E1D27C3F6}: no class of that identifier exists.
            constexpr CLSID kUnregistered{0x0c2b7a95, 0x6d1e, 0x4f38, {0x8a, 0x40, 0x5b, 0x9e, 0x1d, 0x27, 0xc3, 0xf6}};
            IUnknown* object = nullptr;
            const HRESULT hr = CoCreateInstance(kUnregistered, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
            if (object) object->Release();
            const NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, sizeof hr, &out, &out_size);
            if (!NT_SUCCESS(s)) return WdfRequestComplete(request, s);
            // The request succeeds even though the creation fails: the HRESULT travels as 4 bytes
            // of output, not as the request's status.
            std::memcpy(out, &hr, sizeof hr);
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof hr);
        }
        default: WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Takes the request into the one free slot and returns without completing it. When the slot is
// taken, the newcomer is refused and the first request stays held.
void EvtHolder(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    std::unique_lock lock(g_lock);
    if (g_held) {
        g_log.push_back("second request refused");
        // Released before the completion, so that the framework is not entered with g_lock held.
        lock.unlock();
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    g_held = request;
    g_log.push_back("held");
}

void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG flags) {
    const std::string kind = (flags & WdfRequestStopActionSuspend) ? "suspend" : (flags & WdfRequestStopActionPurge) ? "purge" : "?";
    // log takes g_lock itself, so this call has to come before the lock below.
    log(std::string("IoStop(") + (queue == g_holder ? "holder" : "main") + "," + kind + ")");
    std::lock_guard lock(g_lock);
    switch (g_stop_mode) {
        case StopMode::AcknowledgeAndComplete:
            // Only a suspend is acknowledged; a purge is answered by the completion alone. FALSE
            // means the request is not put back in its queue.
            if (flags & WdfRequestStopActionSuspend) WdfRequestStopAcknowledge(request, FALSE);
            WdfRequestComplete(request, STATUS_CANCELLED);
            // Without this, the restart after a sleep would send 97 to a request that is already
            // completed.
            if (g_held == request) g_held = nullptr;
            break;
        // The request stays in g_held across the sleep, and EvtRestart later completes it with 97.
        case StopMode::Acknowledge: WdfRequestStopAcknowledge(request, FALSE); break;
        case StopMode::Ignore:
            g_last_stopped = request;
            g_stopped.notify_all();
            break;
    }
}

void EvtIoResume(WDFQUEUE, WDFREQUEST) { log("IoResume"); }

NTSTATUS EvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    log("D0Entry");
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    log("D0Exit(" + action() + ")");
    return STATUS_SUCCESS;
}
NTSTATUS EvtQueryRemove(WDFDEVICE) {
    log("QueryRemove");
    // Runs before the suspend callback of the same removal, so that EvtSuspend then finds nothing
    // held.
    complete_held(99);
    return STATUS_SUCCESS;
}
NTSTATUS EvtSuspend(WDFDEVICE) {
    log("SelfManagedIoSuspend(" + action() + ")");
    // No system action means the device is being removed, and the held request is told 99. In a
    // sleep or shutdown EvtIoStop has dealt with it already.
    if (WdfDeviceGetSystemPowerAction(g_device) == PowerActionNone) complete_held(99);
    return STATUS_SUCCESS;
}
NTSTATUS EvtRestart(WDFDEVICE) {
    log("SelfManagedIoRestart");
    complete_held(97);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = EvtD0Entry;
    pnp.EvtDeviceD0Exit = EvtD0Exit;
    pnp.EvtDeviceQueryRemove = EvtQueryRemove;
    pnp.EvtDeviceSelfManagedIoSuspend = EvtSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = EvtRestart;
    // The callbacks go in before WdfDeviceCreate, which takes over the init structure.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    const DEVICE_CONTEXT* context = DeviceGetContext(device);
    bool zero = context != nullptr;
    for (DWORD w : context->words) zero = zero && w == 0;
    {
        std::lock_guard lock(g_lock);
        g_device = device;
        // A device added again after a removal starts with an empty slot.
        g_held = nullptr;
        g_log.push_back(zero ? "DeviceAdd" : "DeviceAdd: context not zero-filled");
    }
    if (!NT_SUCCESS(status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr))) return status;

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = EvtMain;
    config.EvtIoStop = EvtIoStop;
    config.EvtIoResume = EvtIoResume;
    if (!NT_SUCCESS(status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_main))) return status;
    // Initialises the structure afresh, so the callbacks have to be set again. This queue is not
    // the default one and gets only what EvtMain forwards.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = EvtHolder;
    config.EvtIoStop = EvtIoStop;
    config.EvtIoResume = EvtIoResume;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_holder);
}

void EvtDriverCleanup(WDFOBJECT) { log("DriverCleanup"); }

}  // namespace

std::vector<std::string> take_log() {
    std::lock_guard lock(g_lock);
    return std::exchange(g_log, {});
}

void set_stop_mode(StopMode mode) {
    std::lock_guard lock(g_lock);
    g_stop_mode = mode;
}

WDFREQUEST wait_for_ignored_stop() {
    std::unique_lock lock(g_lock);
    // The predicate is tested before waiting, so a stop that came earlier is not missed. After 10
    // seconds without one, the result is null.
    g_stopped.wait_for(lock, std::chrono::seconds(10), [] { return g_last_stopped != nullptr; });
    return g_last_stopped;
}

}  // namespace test_driver

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    using namespace test_driver;
    {
        // The globals outlive a host, and one process may run several in turn, so each start
        // clears what the last one left. A stop mode must therefore be set after the host has
        // started.
        std::lock_guard lock(g_lock);
        g_log.clear();
        g_stop_mode = StopMode::AcknowledgeAndComplete;
        g_last_stopped = nullptr;
    }
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverCleanup;
    return WdfDriverCreate(driver_object, registry_path, &attributes, &config, WDF_NO_HANDLE);
}
