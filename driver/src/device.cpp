// Driver entry, device, device interface, queues, and the Plug and Play and power callbacks.
#include "driver.h"

#include <mutex>

#include "common/device_interface.h"
#include "events.h"
#include "bring_up.h"
#include "settings_cache.h"
#include "remote.h"
#include "testing.h"
#include "trace.h"

// Creates the driver object and a device with three queues, then starts the bring-up thread; the
// remaining callbacks follow the device through sleep, suspension and removal. Requests held for
// events live in shared slots, which the callbacks release or answer so that none stays pending
// when the device goes. Teardown stops the bring-up thread first, so that it cannot register the
// remote-control device after the cleanup. The event lock is created before the driver object and
// deleted in its cleanup.
DWORD g_dwSavedGeneration = 0;
PDEVICE_CONTEXT g_pDeviceContext = nullptr;

namespace {

// Bring-up registers no network device below generation 7. The value starts at 0, so the cleanup
// is also skipped while no generation has been stored.
bool RemoteDeviceMayExist() { return g_dwSavedGeneration >= 7; }

// A sleep or hibernation keeps the remote-control device registered.
bool IsSystemSleep(POWER_ACTION action) {
    // A shutdown, or no power action at all, is not a sleep: D0 exit then goes on to the full
    // cleanup.
    return action == PowerActionReserved || action == PowerActionSleep || action == PowerActionHibernate ||
           action == PowerActionWarmEject;
}

// Sequential dispatch presents the next request only after the current one has been completed or
// forwarded. A default queue receives the device's control requests directly; the other queues get
// only what is forwarded to them.
NTSTATUS CreateQueue(WDFDEVICE device, bool default_queue, PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL callback,
                     WDFQUEUE* queue, const char* name) {
    WDF_IO_QUEUE_CONFIG config;
    if (default_queue)
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    else
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = callback;
    config.EvtIoStop = MarlowSyDriverEvtIoStop;
    config.EvtIoResume = MarlowSyDriverEvtIoResume;
    const NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
    if (!NT_SUCCESS(status)) TraceQueue("WdfIoQueueCreate failed %!STATUS! (%s)", status, name);
    return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // The lock must exist before the driver object does, since the callbacks that follow from it
    // use the event slots.
    InitializeCriticalSection(&g_EventLock);
    g_dwSavedGeneration = 0;
    m_QueueData.clear();
    m_QueueData_gS.clear();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, MarlowSyDriverEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = MarlowSyDriverEvtDriverContextCleanup;
    const NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        Trace("WdfDriverCreate failed %!STATUS!", status);
        // The cleanup callback belongs to the driver object, which was not created, so the lock is
        // deleted here.
        DeleteCriticalSection(&g_EventLock);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDriverEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Exit = MarlowSyDriverEvtDeviceD0Exit;
    callbacks.EvtDeviceQueryRemove = MarlowSyDriverEvtDeviceQueryRemove;
    callbacks.EvtDeviceSelfManagedIoSuspend = MarlowSyDriverEvtDeviceSelfManagedIoSuspend;
    callbacks.EvtDeviceSelfManagedIoRestart = MarlowSyDriverEvtDeviceSelfManagedIoRestart;
    // Must precede WdfDeviceCreate, which consumes DeviceInit.
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    return MarlowSyDriverCreateDevice(DeviceInit);
}

NTSTATUS MarlowSyDriverCreateDevice(PWDFDEVICE_INIT DeviceInit) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        Trace("WdfDeviceCreate NG.");
        return status;
    }
    PDEVICE_CONTEXT context = DeviceGetContext(device);
    g_pDeviceContext = context;
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_MSY, nullptr);
    if (!NT_SUCCESS(status)) {
        Trace("WdfDeviceCreateDeviceInterface failed %!STATUS!", status);
        return status;
    }
    // The queues come before the thread, so that a failure here returns with no thread working on
    // the context of a device that is not going to exist.
    status = MarlowSyDriverQueueInitialize(device);
    if (!NT_SUCCESS(status)) return status;

    StartComThread(context);  // a device without it still serves
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDriverQueueInitialize(WDFDEVICE Device) {
    // The slots are emptied before a queue exists, so no request can arrive in between and be
    // forgotten.
    EnterCriticalSection(&g_EventLock);
    gRequest = nullptr;
    gSRequest = nullptr;
    LeaveCriticalSection(&g_EventLock);
    NTSTATUS status = CreateQueue(Device, true, MarlowSyDriverEvtIoDeviceControl, &MainQueue, "MainQueue");
    if (!NT_SUCCESS(status)) return status;
    status = CreateQueue(Device, false, MarlowSyDriverEvtIoDeviceControlSub, &SubQueue, "SubQueue");
    if (!NT_SUCCESS(status)) return status;
    return CreateQueue(Device, false, MarlowSyDriverEvtIoDeviceControlSub2, &SubQueue2, "SubQueue2");
}

NTSTATUS MarlowSyDriverEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    Trace("MarlowSyDriverEvtDeviceD0Exit (target state %d).", static_cast<int>(TargetState));
    ReleaseCancelledServiceRequest();
    // On a sleep the bring-up thread may also go on, and the queued events are kept.
    if (IsSystemSleep(WdfDeviceGetSystemPowerAction(Device))) return STATUS_SUCCESS;
    // Must come before UPnPClean: a thread still in its last phase could otherwise register the
    // device again after it was cleaned up.
    StopComThread();
    if (RemoteDeviceMayExist()) {
        CloseEventHandle();
        EmptyEventQueue(EventSlot::Net);
        EmptyEventQueue(EventSlot::Service);
        UPnPClean();
    }
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDriverEvtDeviceQueryRemove(WDFDEVICE) {
    Trace("MarlowSyDriverEvtDeviceQueryRemove.");
    StopComThread();
    // Held requests stay pending until an event comes; answering both with the exit command gives
    // them back to their senders before the removal goes on.
    CompleteHeldRequestWithCommand(EventSlot::Net, MSYPLAY_CMD_EXIT);
    CompleteHeldRequestWithCommand(EventSlot::Service, MSYPLAY_CMD_EXIT);
    if (RemoteDeviceMayExist()) CloseEventHandle();
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDriverEvtDeviceSelfManagedIoSuspend(WDFDEVICE Device) {
    Trace("MarlowSyDriverEvtDeviceSelfManagedIoSuspend.");
    // With no system power action the device itself is being stopped, so the service client is
    // told to leave. During a sleep or shutdown this command is not sent.
    if (WdfDeviceGetSystemPowerAction(Device) == PowerActionNone)
        CompleteHeldRequestWithCommand(EventSlot::Service, MSYPLAY_CMD_EXIT);
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDriverEvtDeviceSelfManagedIoRestart(WDFDEVICE) {
    Trace("MarlowSyDriverEvtDeviceSelfManagedIoRestart.");
    // Drops a request whose sender has gone before the restart command is delivered to the network
    // slot.
    ReleaseCancelledServiceRequest();
    CompleteHeldRequestWithCommand(EventSlot::Net, MSYNET_CMD_RESTART);
    return STATUS_SUCCESS;
}

void MarlowSyDriverEvtIoStop(WDFQUEUE, WDFREQUEST Request, ULONG ActionFlags) {
    // The flags are bits that can be combined, hence the masks. A stop that is neither a suspend
    // nor a purge leaves the request alone.
    const bool suspend = (ActionFlags & WdfRequestStopActionSuspend) != 0;
    const bool purge = (ActionFlags & WdfRequestStopActionPurge) != 0;
    if (!suspend && !purge) return;
    // Taken from its slot and completed in one locked step; a request that no slot holds has
    // been completed already (a delivery won the race) and is left alone.
    if (!CancelHeldRequest(Request, suspend)) Trace("MarlowSyDriverEvtIoStop: the request is no longer held.");
}

void MarlowSyDriverEvtIoResume(WDFQUEUE, WDFREQUEST) {
    Trace("IOCTL_MarlowSyDriverEvtIoResume_Call.");
    Trace("IOCTL_MarlowSyDriverEvtIoResume Completed.");
}

void MarlowSyDriverEvtDriverContextCleanup(WDFOBJECT) {
    // The thread has to end before the lock goes. Calling this after an earlier stop does nothing,
    // because the event handles are null by then.
    StopComThread();
    g_pDeviceContext = nullptr;
    DeleteCriticalSection(&g_EventLock);
}

// This form needs no device context: it answers from the saved generation, and a null pointer
// gives ERROR_BAD_ARGUMENTS.
DWORD MarlowVelPlayer_GetSydrvGeneration(DWORD* generation) {
    if (!generation) return ERROR_BAD_ARGUMENTS;
    *generation = g_dwSavedGeneration;
    return ERROR_SUCCESS;
}

PDEVICE_CONTEXT driver_testing::DeviceContext() { return g_pDeviceContext; }

// A device must have been added before, since the context pointer is used unchecked. The four
// words change under one lock, so a gate check never sees half of them.
void driver_testing::SetCapabilities(const Capabilities& capabilities) {
    std::lock_guard lock(SettingsModelLock());
    g_pDeviceContext->m_dwGeneration = capabilities.generation;
    g_pDeviceContext->m_dwMICGeneration = capabilities.mic_generation;
    g_pDeviceContext->m_dwFunction = capabilities.function;
    g_pDeviceContext->m_dwFunctionMIC = capabilities.function_mic;
}

void driver_testing::SetSavedGeneration(DWORD generation) { g_dwSavedGeneration = generation; }
