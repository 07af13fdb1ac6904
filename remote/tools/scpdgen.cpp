// scpdgen: writes the service description documents of the remote-control device from the
// module's type library table, so that the names a control point sees are the names the
// device host looks up through IDispatch.
//
//   scpdgen OUTDIR      writes OUTDIR/NAME.xml for each service of the device
//
// The documents are made as scpd.h tells. A name declared with two types in one service is an
// error: nothing more is written and the tool exits 1, which fails the build.
#include <fstream>
#include <iostream>
#include <string>

#include "common/remote.h"
#include "library.h"
#include "remote/msy_synet.h"
#include "scpd.h"
#include "win32/unicode.h"

namespace tl = soundry::com::typelib;

namespace {

struct ServiceDocument {
    const IID* iid;
    remote::ServiceIndex index;
};
constexpr ServiceDocument kDocuments[] = {
    {&IID_ISyRemoteService, remote::kSyRemoteService},
    {&IID_ISSOControlService, remote::kSSOControlService},
    {&IID_IPlayControlService, remote::kPlayControlService},
    {&IID_IMsyContentDirectoryService, remote::kContentDirectoryService},
    {&IID_IMsyAVTransportService, remote::kAVTransportService},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: scpdgen OUTDIR\n";
        return 2;
    }
    const tl::Library& library = sy_remote_library();
    for (const ServiceDocument& service : kDocuments) {
        const std::string name = win32::utf16_to_utf8(remote::kServices[service.index].name);
        const tl::Type* type = nullptr;
        for (const tl::Type& t : library.types)
            if (t.kind == TKIND_DISPATCH && t.guid == *service.iid) type = &t;
        if (!type) {
            std::cerr << "scpdgen: " << name << ": the library has no interface for the service\n";
            return 1;
        }
        std::string error;
        const std::optional<std::string> document = service_description(name, *type, error);
        if (!document) {
            std::cerr << "scpdgen: " << error << '\n';
            return 1;
        }
        const std::string path = std::string(argv[1]) + "/" + name + ".xml";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *document;
        if (!out.flush()) {
            std::cerr << "scpdgen: " << path << ": cannot be written\n";
            return 1;
        }
    }
    return 0;
}
