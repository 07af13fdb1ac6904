// The simulated platform's Windows API: include this as system code includes <windows.h>.
#pragma once

#include "win32/types.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/unicode.h"
#include "win32/guid.h"

#if __has_include("win32/clock.h")
#include "win32/clock.h"
#endif
#if __has_include("win32/synch.h")
#include "win32/synch.h"
#endif
#if __has_include("win32/thread.h")
#include "win32/thread.h"
#endif
#if __has_include("win32/wstring.h")
#include "win32/wstring.h"
#endif
#if __has_include("win32/file.h")
#include "win32/file.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/debug.h")
#include "win32/debug.h"
#endif
#if __has_include("win32/eventlog.h")
#include "win32/eventlog.h"
#endif
#if __has_include("win32/service.h")
#include "win32/service.h"
#endif
#if __has_include("win32/sysinfo.h")
#include "win32/sysinfo.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/device.h")
#include "win32/device.h"
#endif
#if __has_include("win32/profile.h")
#include "win32/profile.h"
#endif
#if __has_include("win32/process.h")
#include "win32/process.h"
#endif
#if __has_include("win32/winuser.h")
#include "win32/winuser.h"
#endif
#if __has_include("win32/session.h")
#include "win32/session.h"
#endif
#if __has_include("win32/power.h")
#include "win32/power.h"
#endif
#if __has_include("win32/wingdi.h")
#include "win32/wingdi.h"
#endif
