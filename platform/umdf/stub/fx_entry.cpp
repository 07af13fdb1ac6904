// The driver library's entry, linked into every driver: the host calls it to run DriverEntry.
#include <wdf.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PVOID, PVOID, PVOID DriverObject,
                                                                          PVOID RegistryPath) {
    return DriverEntry(static_cast<PDRIVER_OBJECT>(DriverObject), static_cast<PUNICODE_STRING>(RegistryPath));
}
