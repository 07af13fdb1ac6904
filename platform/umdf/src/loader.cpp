// Loading a driver library: its FxDriverEntryUm export runs DriverEntry.
#include <dlfcn.h>

#include "umdf/host.h"

std::unique_ptr<umdf::Host> umdf::load_driver(const std::filesystem::path& library, HostOptions options,
                                              std::string& error) {
    // The library stays loaded for the life of the process: its threads may outlive the device.
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        error = reason ? reason : "cannot load " + library.string();
        return nullptr;
    }
    using Entry = NTSTATUS (*)(PVOID, PVOID, PVOID, PVOID);
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "FxDriverEntryUm"));
    if (!entry) {
        error = library.string() + " has no FxDriverEntryUm";
        return nullptr;
    }
    return std::make_unique<Host>(
        [entry](PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) { return entry(nullptr, nullptr, driver, registry_path); },
        std::move(options));
}
