// The control driver's framework entry points and driver-wide state.
#pragma once

#include <wdf.h>

#include "device_context.h"

// The generation word that the settings initialisation saved (0 until then).
extern DWORD g_dwSavedGeneration;
// The context of the device (null before device add).
extern PDEVICE_CONTEXT g_pDeviceContext;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS MarlowSyDriverEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
NTSTATUS MarlowSyDriverCreateDevice(PWDFDEVICE_INIT DeviceInit);
NTSTATUS MarlowSyDriverQueueInitialize(WDFDEVICE Device);
NTSTATUS MarlowSyDriverEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
NTSTATUS MarlowSyDriverEvtDeviceQueryRemove(WDFDEVICE Device);
NTSTATUS MarlowSyDriverEvtDeviceSelfManagedIoSuspend(WDFDEVICE Device);
NTSTATUS MarlowSyDriverEvtDeviceSelfManagedIoRestart(WDFDEVICE Device);
void MarlowSyDriverEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
void MarlowSyDriverEvtIoResume(WDFQUEUE Queue, WDFREQUEST Request);
void MarlowSyDriverEvtDriverContextCleanup(WDFOBJECT DriverObject);

// The dispatcher of MainQueue.
void MarlowSyDriverEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                      size_t InputBufferLength, ULONG IoControlCode);

// The saved generation word, for the media player's generation request; 160 without output.
DWORD MarlowVelPlayer_GetSydrvGeneration(DWORD* generation);
