// EndpointPick's save and restore.
#include "endpointpick.h"

#include <functiondiscoverykeys_devpkey.h>
#include <objbase.h>
#include <policyconfig.h>

#include <string>

namespace endpointpick {
namespace {

constexpr const WCHAR* kGetSection = u"GET_DEVICE";
constexpr const WCHAR* kSetSection = u"SET_DEVICE";

struct FlowKeys {
    EDataFlow flow;
    const WCHAR* guidKey;
    const WCHAR* nameKey;
    const WCHAR* resultKey;
};
constexpr FlowKeys kRender{eRender, u"Render_GUID", u"Render_Name", u"Render"};
constexpr FlowKeys kCapture{eCapture, u"Capture_GUID", u"Capture_Name", u"Capture"};

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

void CopyCut(LPWSTR out, LPCWSTR text) { wcsncpy_s(out, kIdChars, text, _TRUNCATE); }

// The part of the command line after the program name: a folder of the program's own path
// that holds "-w" or "-r" must not switch anything on.
LPCWSTR Arguments(LPCWSTR line) {
    if (*line == u'"') {
        ++line;
        while (*line && *line != u'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != u' ' && *line != u'\t') ++line;
    }
    return line;
}

bool Save(LPCWSTR ini) {
    WCHAR id[kIdChars], name[kIdChars];
    for (const FlowKeys* keys : {&kRender, &kCapture}) {
        // A flow whose default cannot be read is saved empty, never with another flow's values.
        id[0] = name[0] = 0;
        GetDefaultEndpointInfo(id, name, keys->flow);
        if (!WritePrivateProfileStringW(kGetSection, keys->guidKey, id, ini)) return false;
        if (!WritePrivateProfileStringW(kGetSection, keys->nameKey, name, ini)) return false;
    }
    return true;
}

enum class Step { next, end, failed };

// One flow of the restore. `changeFailed` is set when the saved endpoint could not be made
// the default.
Step RestoreFlow(const FlowKeys& keys, LPCWSTR ini, bool& changeFailed) {
    WCHAR saved[kIdChars];
    GetPrivateProfileStringW(kGetSection, keys.nameKey, u"", saved, kIdChars, ini);
    if (!saved[0]) return Step::end;
    WCHAR id[kIdChars], name[kIdChars];
    id[0] = name[0] = 0;
    GetDefaultEndpointInfo(id, name, keys.flow);
    if (wcscmp(saved, name) == 0) {
        return WritePrivateProfileStringW(kSetSection, keys.resultKey, u"Not replace", ini) ? Step::next : Step::failed;
    }
    WCHAR savedId[kIdChars];
    GetPrivateProfileStringW(kGetSection, keys.guidKey, u"", savedId, kIdChars, ini);
    if (!savedId[0]) return Step::end;
    const HRESULT hr = SetDefaultEndpointById(savedId);
    if (FAILED(hr)) changeFailed = true;
    return WritePrivateProfileStringW(kSetSection, keys.resultKey, SUCCEEDED(hr) ? u"Replaced" : u"Failed", ini)
               ? Step::next
               : Step::failed;
}

}  // namespace

HRESULT GetDefaultEndpointInfo(LPWSTR id, LPWSTR name, EDataFlow flow) {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IPropertyStore* properties = nullptr;
    LPWSTR endpointId = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device);
    if (SUCCEEDED(hr)) hr = device->GetId(&endpointId);
    if (SUCCEEDED(hr)) {
        CopyCut(id, endpointId);
        hr = device->OpenPropertyStore(STGM_READ, &properties);
    }
    if (SUCCEEDED(hr)) {
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = properties->GetValue(PKEY_Device_FriendlyName, &value);
        if (SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal) CopyCut(name, value.pwszVal);
        PropVariantClear(&value);
    }
    CoTaskMemFree(endpointId);
    SafeRelease(properties);
    SafeRelease(device);
    SafeRelease(enumerator);
    return hr;
}

HRESULT SetDefaultEndpointById(LPCWSTR id) {
    IUnknown* object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    // The same method table under the identifiers of different Windows releases.
    IPolicyConfig* policy = nullptr;
    hr = E_NOINTERFACE;
    for (const IID* iid : {&IID_IPolicyConfig, &IID_PolicyConfigAlt1, &IID_PolicyConfigAlt2}) {
        hr = object->QueryInterface(*iid, reinterpret_cast<void**>(&policy));
        if (SUCCEEDED(hr) && policy) break;
        policy = nullptr;
    }
    object->Release();
    if (!policy) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = policy->SetDefaultEndpoint(id, eConsole);
    policy->Release();
    return hr;
}

// The digits of text from `at` up to `end` (or its end) as a number; false when there are none
// or anything else stands there.
bool Digits(const std::u16string& text, std::size_t at, std::size_t end, DWORD& value) {
    if (end == std::u16string::npos) end = text.size();
    if (at >= end || end - at > 10) return false;
    unsigned long long n = 0;
    for (std::size_t i = at; i < end; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        n = n * 10 + (text[i] - u'0');
    }
    if (n > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(n);
    return true;
}

// A save killed between writing the INI file's new content and putting it in place leaves
// "<INI name>.tmp-PID-N" beside it (the INI file itself stays whole). Those of writers that no
// longer run are removed at the start; nothing else is touched (other names, folders, the
// files of a writer still running).
void RemoveLeftoverSaves(LPCWSTR iniPath) {
    const std::u16string ini(iniPath);
    const std::size_t slash = ini.find_last_of(u"\\/");
    const std::u16string folder = slash == std::u16string::npos ? u"" : ini.substr(0, slash + 1);
    const std::u16string prefix = ini.substr(folder.size()) + u".tmp-";
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((ini + u".tmp-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string name(found.cFileName);
        if (name.size() <= prefix.size() || _wcsnicmp(name.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
        const std::size_t dash = name.find(u'-', prefix.size());
        DWORD pid = 0, count = 0;
        if (dash == std::u16string::npos || !Digits(name, prefix.size(), dash, pid) ||
            !Digits(name, dash + 1, std::u16string::npos, count))
            continue;
        if (pid == GetCurrentProcessId()) continue;
        if (HANDLE writer = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
            CloseHandle(writer);  // still running: perhaps saving now
            continue;
        }
        if (GetLastError() != ERROR_INVALID_PARAMETER) continue;  // there, but not ours to ask
        DeleteFileW((folder + name).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

int RunEndpointPickWith(LPCWSTR commandLine, LPCWSTR iniPath) {
    RemoveLeftoverSaves(iniPath);
    LPCWSTR args = Arguments(commandLine ? commandLine : u"");
    const bool save = wcsstr(args, u"-w") != nullptr;
    const bool restore = wcsstr(args, u"-r") != nullptr;
    if (save && !Save(iniPath)) return 1;
    if (!restore) return 0;
    bool changeFailed = false;
    for (const FlowKeys* keys : {&kRender, &kCapture}) {
        const Step step = RestoreFlow(*keys, iniPath, changeFailed);
        if (step == Step::failed) return 1;
        if (step == Step::end) break;
    }
    return changeFailed ? 1 : 0;
}

int RunEndpointPick() {
    WCHAR module[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    // The program's path with its extension replaced by ".ini".
    WCHAR ini[MAX_PATH];
    WCHAR* dot = wcsrchr(module, u'.');
    const WCHAR* slash = wcsrchr(module, u'\\');
    if (dot && (!slash || dot > slash)) *dot = 0;
    if (swprintf_s(ini, u"%s.ini", module) < 0) return 1;
    return RunEndpointPickWith(GetCommandLineW(), ini);
}

}  // namespace endpointpick
