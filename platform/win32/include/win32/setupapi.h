// SetupAPI: enumeration of the device interfaces that drivers have published, and the
// registry properties of their devices.
#pragma once

#include "win32/types.h"

using HDEVINFO = void*;
using HWND = struct HWND__*;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_ENUMERATOR_NAME 0x00000016

#ifndef REG_NONE
#define REG_NONE 0u
#endif
#ifndef REG_SZ
#define REG_SZ 1u
#endif
#ifndef REG_EXPAND_SZ
#define REG_EXPAND_SZ 2u
#endif
#ifndef REG_BINARY
#define REG_BINARY 3u
#endif
#ifndef REG_DWORD
#define REG_DWORD 4u
#endif
#ifndef REG_MULTI_SZ
#define REG_MULTI_SZ 7u
#endif

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// Variable size: DevicePath runs on past the end of the declared structure. cbSize must be
// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) (8, as on 64-bit Windows).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// The interfaces (DIGCF_DEVICEINTERFACE) of one interface class, or of all classes with
// DIGCF_ALLCLASSES; DIGCF_PRESENT leaves out interfaces whose device is not present. The
// set is a snapshot taken at this call. INVALID_HANDLE_VALUE with the last error on failure.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                     DWORD Flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The MemberIndex-th interface of the class in the set (publication order, stable for the
// set's life), optionally only those of one device; ERROR_NO_MORE_ITEMS past the end.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);

// The interface's path. With no or a too small buffer: FALSE, ERROR_INSUFFICIENT_BUFFER and
// *RequiredSize set (a size query). DeviceInfoData, when given, receives the device.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);

// The devices of the set (one per device, publication order).
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData);

// A registry property (SPDRP_*) of a device of the set. ERROR_INVALID_DATA when the device
// has no such property, ERROR_INSUFFICIENT_BUFFER (with *RequiredSize) when it does not fit.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);

// ---- INF files and driver lists ------------------------------------------------------------------
// INF files are read as src/inf_file.h describes (UTF-16LE with a byte-order mark, or narrow
// text; at most 16 MiB).
#define MAX_CLASS_NAME_LEN 32
#define LINE_LEN 256

#define DI_ENUMSINGLEINF 0x00010000u
#define SPDIT_NODRIVER 0x00000000u
#define SPDIT_CLASSDRIVER 0x00000001u
#define SPDIT_COMPATDRIVER 0x00000002u

#ifndef ERROR_NO_ASSOCIATED_CLASS
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#endif
#ifndef ERROR_INVALID_CLASS
#define ERROR_INVALID_CLASS 0xE0000209L
#endif

// The class of an INF file: [Version] Class (at most MAX_CLASS_NAME_LEN - 1 characters, else
// ERROR_INVALID_CLASS) and ClassGUID (GUID_NULL when absent or malformed). *RequiredSize gets the
// name's size with its NUL; a ClassName of fewer characters fails with ERROR_INSUFFICIENT_BUFFER.
// A file without a class fails with ERROR_NO_ASSOCIATED_CLASS; one that cannot be read with the
// file error (ERROR_FILE_TOO_LARGE above 16 MiB).
BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                PDWORD RequiredSize);

// An empty device information set, of one setup class when ClassGuid is given.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);

struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    void* InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    void* FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_W = SP_DEVINSTALL_PARAMS_W*;

// The install parameters of the set (DeviceInfoData null; the parameters of single devices
// are not kept here: ERROR_INVALID_PARAMETER). Flags DI_ENUMSINGLEINF with DriverPath make the
// driver lists come from that one INF file.
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);

struct SP_DRVINFO_DATA_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    ULONGLONG DriverVersion;
};
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;

// The class driver list of the set (SPDIT_CLASSDRIVER, DeviceInfoData null) from the INF that
// the install parameters name (DI_ENUMSINGLEINF; without it the list is empty, as this machine
// has no INF search path). The nodes are the models of each [Manufacturer] entry in file order,
// from its section decorated with the first NTamd64 target listed when that section exists, else
// from the undecorated one; a set of one class takes INFs of that class only. An unreadable INF
// gives an empty list. Texts longer than LINE_LEN - 1 characters are cut.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
// ERROR_NO_MORE_ITEMS past the end of the list.
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData);
