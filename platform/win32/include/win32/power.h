// Power of the simulated machine: suspend and resume, the console display state, modern standby
// and execution-state requests.
//
// Suspend runs in Windows' order. First the broadcast: PBT_APMSUSPEND reaches every
// suspend/resume callback (PowerRegisterSuspendResumeNotification, called on a thread of its
// process) and, as WM_POWERBROADCAST, every top-level window of every process; each delivery is
// awaited up to kPowerDeliveryTimeoutMs on the platform clock. Then the device of every running
// driver host sleeps. Resume: the devices resume first, then PBT_APMRESUMEAUTOMATIC is broadcast
// the same way.
//
// The console display is on (1), off (0) or dimmed (2). Each change reaches every window
// registered for GUID_CONSOLE_DISPLAY_STATE (RegisterPowerSettingNotification with
// DEVICE_NOTIFY_WINDOW_HANDLE) as WM_POWERBROADCAST PBT_POWERSETTINGCHANGE with a
// POWERBROADCAST_SETTING whose one data byte is the state, one message for each registration
// (a window registered twice gets two); a new registration gets the current state once, as on
// Windows. The wake rule: injected input (SendInput) and a SetThreadExecutionState request with
// ES_DISPLAY_REQUIRED while the display is off or dimmed turn it on.
//
// Modern standby (the AoAc flag of SYSTEM_POWER_CAPABILITIES) is a property of the machine,
// off at first. SetThreadExecutionState requests are recorded for `soundry-sim power show`.
#pragma once

#include <vector>

#include "win32/types.h"
#include "win32/winuser.h"

#define PBT_APMQUERYSUSPEND 0x0000
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define PBT_POWERSETTINGCHANGE 0x8013

#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_CALLBACK 0x00000002

using HPOWERNOTIFY = PVOID;
using PHPOWERNOTIFY = HPOWERNOTIFY*;
using LPCGUID = const GUID*;

// {6FE69556-704A-47A0-8F24-C28D936FDA47}
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};

struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
};
using PPOWERBROADCAST_SETTING = POWERBROADCAST_SETTING*;

using DEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG CALLBACK(PVOID Context, ULONG Type, PVOID Setting);
using PDEVICE_NOTIFY_CALLBACK_ROUTINE = DEVICE_NOTIFY_CALLBACK_ROUTINE*;
struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
    PVOID Context;
};
using PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS = DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*;

// DEVICE_NOTIFY_CALLBACK with a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS only (ERROR_INVALID_PARAMETER
// otherwise). The callback is called with PBT_APMSUSPEND and PBT_APMRESUMEAUTOMATIC and a null
// setting; its result is ignored. Returns a Win32 error.
DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD Flags, HANDLE Recipient, PHPOWERNOTIFY RegistrationHandle);
DWORD WINAPI PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY RegistrationHandle);

// A window of this process with DEVICE_NOTIFY_WINDOW_HANDLE (services are not simulated), for
// GUID_CONSOLE_DISPLAY_STATE (other settings are accepted and never change).
HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE hRecipient, LPCGUID PowerSettingGuid, DWORD Flags);
BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY Handle);

struct BATTERY_REPORTING_SCALE {
    DWORD Granularity;
    DWORD Capacity;
};

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
};

struct SYSTEM_POWER_CAPABILITIES {
    BOOLEAN PowerButtonPresent;
    BOOLEAN SleepButtonPresent;
    BOOLEAN LidPresent;
    BOOLEAN SystemS1;
    BOOLEAN SystemS2;
    BOOLEAN SystemS3;
    BOOLEAN SystemS4;
    BOOLEAN SystemS5;
    BOOLEAN HiberFilePresent;
    BOOLEAN FullWake;
    BOOLEAN VideoDimPresent;
    BOOLEAN ApmPresent;
    BOOLEAN UpsPresent;
    BOOLEAN ThermalControl;
    BOOLEAN ProcessorThrottle;
    BYTE ProcessorMinThrottle;
    BYTE ProcessorMaxThrottle;
    BOOLEAN FastSystemS4;
    BOOLEAN Hiberboot;
    BOOLEAN WakeAlarmPresent;
    BOOLEAN AoAc;
    BOOLEAN DiskSpinDown;
    BYTE HiberFileType;
    BOOLEAN AoAcConnectivitySupported;
    BYTE spare3[6];
    BOOLEAN SystemBatteriesPresent;
    BOOLEAN BatteriesAreShortTerm;
    BATTERY_REPORTING_SCALE BatteryScale[3];
    SYSTEM_POWER_STATE AcOnLineWake;
    SYSTEM_POWER_STATE SoftLidWake;
    SYSTEM_POWER_STATE RtcWake;
    SYSTEM_POWER_STATE MinDeviceWakeState;
    SYSTEM_POWER_STATE DefaultLowLatencyWake;
};
using PSYSTEM_POWER_CAPABILITIES = SYSTEM_POWER_CAPABILITIES*;

enum POWER_INFORMATION_LEVEL { SystemPowerPolicyAc = 0, SystemPowerCapabilities = 4 };

// The notebook: power button, lid, sleep (S3) and hibernation, batteries; AoAc as the machine
// has it (S3 is absent while it is set, as on modern-standby machines).
BOOLEAN WINAPI GetPwrCapabilities(PSYSTEM_POWER_CAPABILITIES lpspc);
// SystemPowerCapabilities only (STATUS_INVALID_PARAMETER otherwise); STATUS_BUFFER_TOO_SMALL
// for an output smaller than SYSTEM_POWER_CAPABILITIES.
NTSTATUS WINAPI CallNtPowerInformation(POWER_INFORMATION_LEVEL InformationLevel, PVOID InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);

using EXECUTION_STATE = DWORD;
#define ES_SYSTEM_REQUIRED 0x00000001u
#define ES_DISPLAY_REQUIRED 0x00000002u
#define ES_USER_PRESENT 0x00000004u
#define ES_AWAYMODE_REQUIRED 0x00000040u
#define ES_CONTINUOUS 0x80000000u
// Returns the thread's previous state, or 0 for flags it does not know. ES_CONTINUOUS keeps the
// requirements for the thread until the next continuous call; without it they apply once.
EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE esFlags);

namespace win32::power {

inline constexpr DWORD kPowerDeliveryTimeoutMs = 5000;

inline constexpr DWORD kDisplayOff = 0;
inline constexpr DWORD kDisplayOn = 1;
inline constexpr DWORD kDisplayDimmed = 2;

// False when the machine is suspended already (suspend) or not suspended (resume).
bool suspend();
bool resume();
bool is_suspended();

DWORD display_state();
// Notifies the registered windows when the state changes; false for a state other than 0, 1, 2.
bool set_display_state(DWORD state);

bool modern_standby();
void set_modern_standby(bool on);

// One process's last SetThreadExecutionState request.
struct ExecutionRecord {
    DWORD pid = 0;
    EXECUTION_STATE flags = 0;
};
std::vector<ExecutionRecord> execution_requests();

// A registration in force, as tests and tools see it (read-only).
struct Registration {
    HPOWERNOTIFY handle = nullptr;  // what the registering call returned
    DWORD pid = 0;
    HWND hwnd = nullptr;  // null for a suspend/resume callback
    GUID setting{};       // a window's power setting
};
// Every registration in force on the machine, oldest first.
std::vector<Registration> registrations();

}  // namespace win32::power
