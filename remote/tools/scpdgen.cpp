// scpdgen: writes the service description documents of the remote-control device from the
// module's type library table, so that the names a control point sees are the names the
// device host looks up through IDispatch.
//
//   scpdgen OUTDIR      writes OUTDIR/NAME.xml for each service of the device
//
// A service's actions are the methods of its dual interface whose names do not end in "Int",
// in interface order, each argument with its direction and a related state variable of the
// argument's own name and type (not evented); its properties are the evented state variables.
// A name declared with two types in one service is an error: nothing more is written and the
// tool exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/remote.h"
#include "library.h"
#include "remote/msy_synet.h"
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

std::string narrow(const std::u16string& text) { return win32::utf16_to_utf8(text); }

bool ends_with(const std::u16string& text, std::u16string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The UPnP data type of an automation type, or null.
const char* data_type(VARTYPE vt) {
    switch (vt & ~VT_BYREF) {
    case VT_UI1: return "ui1";
    case VT_UI2: return "ui2";
    case VT_UI4: return "ui4";
    case VT_I1: return "i1";
    case VT_I2: return "i2";
    case VT_I4: return "i4";
    case VT_R4: return "r4";
    case VT_R8: return "r8";
    case VT_BOOL: return "boolean";
    case VT_BSTR: return "string";
    default: return nullptr;
    }
}

struct Variable {
    std::string name;
    std::string type;
    bool evented;
};

class Document {
public:
    explicit Document(std::string service) : service_(std::move(service)) {}

    // Declares a state variable; false (with a message) when the name has another type already.
    bool declare(const std::u16string& name, VARTYPE vt, bool evented) {
        const char* type = data_type(vt);
        if (!type) return fail("'" + narrow(name) + "' has a type no state variable can have");
        const std::string n = narrow(name);
        if (auto it = index_.find(n); it != index_.end()) {
            const Variable& known = variables_[it->second];
            if (known.type != type) return fail("'" + n + "' is declared as " + known.type + " and as " + type);
            return true;
        }
        index_.emplace(n, variables_.size());
        variables_.push_back({n, type, evented});
        return true;
    }
    bool add_action(const tl::Member& member) {
        std::string xml = "    <action>\n      <name>" + narrow(member.name) + "</name>\n";
        if (!member.params.empty()) {
            xml += "      <argumentList>\n";
            for (const tl::Param& param : member.params) {
                if (!declare(param.name, param.vt, false)) return false;
                const std::string n = narrow(param.name);
                xml += "        <argument>\n          <name>" + n + "</name>\n          <direction>" +
                       std::string(param.flags & PARAMFLAG_FOUT ? "out" : "in") +
                       "</direction>\n          <relatedStateVariable>" + n +
                       "</relatedStateVariable>\n        </argument>\n";
            }
            xml += "      </argumentList>\n";
        }
        actions_ += xml + "    </action>\n";
        return true;
    }
    std::string text() const {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
            "  <specVersion>\n    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n"
            "  <actionList>\n" +
            actions_ + "  </actionList>\n  <serviceStateTable>\n";
        for (const Variable& v : variables_) {
            xml += "    <stateVariable sendEvents=\"" + std::string(v.evented ? "yes" : "no") + "\">\n      <name>" +
                   v.name + "</name>\n      <dataType>" + v.type + "</dataType>\n    </stateVariable>\n";
        }
        return xml + "  </serviceStateTable>\n</scpd>\n";
    }

private:
    bool fail(const std::string& message) {
        std::cerr << "scpdgen: " << service_ << ": " << message << '\n';
        return false;
    }

    std::string service_;
    std::string actions_;
    std::vector<Variable> variables_;
    std::map<std::string, std::size_t> index_;
};

// The document of the dual interface `type`, or false.
bool describe(const tl::Type& type, Document& doc) {
    for (const tl::Member& member : type.members) {
        if (member.kind == INVOKE_PROPERTYGET) {
            // The property's type is the one of its retval.
            if (member.params.empty() || !doc.declare(member.name, member.params.back().vt, true)) return false;
        }
    }
    for (const tl::Member& member : type.members) {
        if (member.kind == INVOKE_FUNC && !ends_with(member.name, u"Int") && !doc.add_action(member)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: scpdgen OUTDIR\n";
        return 2;
    }
    const tl::Library& library = sy_remote_library();
    for (const ServiceDocument& service : kDocuments) {
        const std::string name = narrow(remote::kServices[service.index].name);
        const tl::Type* type = nullptr;
        for (const tl::Type& t : library.types)
            if (t.kind == TKIND_DISPATCH && t.guid == *service.iid) type = &t;
        if (!type) {
            std::cerr << "scpdgen: " << name << ": the library has no interface for the service\n";
            return 1;
        }
        Document doc(name);
        if (!describe(*type, doc)) return 1;
        const std::string path = std::string(argv[1]) + "/" + name + ".xml";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << doc.text();
        if (!out.flush()) {
            std::cerr << "scpdgen: " << path << ": cannot be written\n";
            return 1;
        }
    }
    return 0;
}
