// libMsy_Synet.so: the network remote-control module, an in-process COM server. Its class table
// has the device first (the one class its factory creates) and the five services after it, all
// on CLSID_SyRemoteConf: the services are entries for registration only, each script replacing
// the class key, so that the key ends as the last service's. Like every module it takes the
// platform from the process that loads it.
#include <windows.h>

#include "av_transport_service.h"
#include "content_directory_service.h"
#include "device.h"
#include "library.h"
#include "play_control_service.h"
#include "sso_control_service.h"
#include "sy_remote_service.h"

SOUNDRY_TYPELIB(1, 0x0411, sy_remote_library);

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_SyRemoteConf, SyRemoteDevice)
END_OBJECT_MAP()

// In this order: registration runs the scripts 201, 202, 204, 203, 205, 206.
OBJECT_ENTRY_AUTO(CLSID_SyRemoteConf, CSyRemoteService)
OBJECT_ENTRY_AUTO(CLSID_SyRemoteConf, CPlayControlService)
OBJECT_ENTRY_AUTO(CLSID_SyRemoteConf, CSSOControlService)
OBJECT_ENTRY_AUTO(CLSID_SyRemoteConf, CMsyContentDirectoryService)
OBJECT_ENTRY_AUTO(CLSID_SyRemoteConf, CMsyAVTransportService)

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, hInstance, &LIBID_SyRemoteLib);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return _Module.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _Module.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return _Module.DllRegisterServer(TRUE); }

// The type library stays registered.
STDAPI DllUnregisterServer() { return _Module.DllUnregisterServer(FALSE); }

// The command line "user" (in any case, and nothing after it) sends this and later
// registrations to the current user's classes. A failed install is undone.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    if (pszCmdLine && _wcsnicmp(pszCmdLine, u"user", 5) == 0) AtlSetPerUserRegistration(true);
    if (!bInstall) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
