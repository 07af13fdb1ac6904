/*
 * Turns one interface of a type library table into the XML text of its service description.
 * service_description creates a Document, describe feeds it the interface's members, and text()
 * joins the action XML gathered so far with the table of state variables. Property getters go in
 * before actions, because the first declaration of a name decides whether its variable is evented.
 * The first failure ends the run, and its message travels from the Document to the caller's error
 * string.
 */
#include "scpd.h"

#include <map>
#include <string>
#include <vector>

#include "win32/unicode.h"

namespace tl = soundry::com::typelib;

namespace {

std::string narrow(const std::u16string& text) { return win32::utf16_to_utf8(text); }

bool ends_with(const std::u16string& text, std::u16string_view tail) {
    // The size test must come first: for a two-character name and the tail "Int", 2 - 3 would wrap
    // round and compare would throw std::out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The UPnP data type of an automation type, or null.
const char* data_type(VARTYPE vt) {
    // Dropping VT_BYREF gives a by-reference argument the type of the value it points to, so
    // VT_BYREF | VT_BSTR is also "string".
    switch (vt & ~VT_BYREF) {
        case VT_UI1:
            return "ui1";
        case VT_UI2:
            return "ui2";
        case VT_UI4:
            return "ui4";
        case VT_I1:
            return "i1";
        case VT_I2:
            return "i2";
        case VT_I4:
            return "i4";
        case VT_R4:
            return "r4";
        case VT_R8:
            return "r8";
        case VT_BOOL:
            return "boolean";
        case VT_BSTR:
            return "string";
        default:
            return nullptr;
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
        // A repeated name with the same type adds nothing and keeps the first entry's evented
        // flag, whatever this call passes.
        if (auto it = index_.find(n); it != index_.end()) {
            const Variable& known = variables_[it->second];
            if (known.type != type)
                return fail("'" + n + "' is declared as " + known.type + " and as " + type);
            return true;
        }
        // The size before push_back is the new entry's position, so these two lines must keep
        // their order.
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
                // PARAMFLAG_FOUT alone decides the direction: a parameter flagged both in and out
                // is written as "out", one with no flags as "in".
                xml += "        <argument>\n          <name>" + n +
                       "</name>\n          <direction>" +
                       std::string(param.flags & PARAMFLAG_FOUT ? "out" : "in") +
                       "</direction>\n          <relatedStateVariable>" + n +
                       "</relatedStateVariable>\n        </argument>\n";
            }
            xml += "      </argumentList>\n";
        }
        // Reached only once every argument has been declared, so a failed action leaves no partial
        // XML here.
        actions_ += xml + "    </action>\n";
        return true;
    }
    const std::string& error() const { return error_; }
    std::string text() const {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
            "  <specVersion>\n    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n"
            "  <actionList>\n" +
            actions_ + "  </actionList>\n  <serviceStateTable>\n";
        for (const Variable& v : variables_) {
            xml += "    <stateVariable sendEvents=\"" + std::string(v.evented ? "yes" : "no") +
                   "\">\n      <name>" + v.name + "</name>\n      <dataType>" + v.type +
                   "</dataType>\n    </stateVariable>\n";
        }
        return xml + "  </serviceStateTable>\n</scpd>\n";
    }

private:
    bool fail(const std::string& message) {
        error_ = service_ + ": " + message;
        return false;
    }

    std::string service_;
    std::string error_;
    std::string actions_;
    std::vector<Variable> variables_;
    std::map<std::string, std::size_t> index_;
};

bool describe(const tl::Type& type, Document& doc) {
    for (const tl::Member& member : type.members) {
        if (member.kind == INVOKE_PROPERTYGET) {
            // The property's type is the one of its retval.
            if (member.params.empty() || !doc.declare(member.name, member.params.back().vt, true))
                return false;
        }
    }
    // A second pass, so that an argument sharing a property's name finds it already declared: with
    // a ui4 property, a ui4 argument leaves it evented, while an i4 argument fails.
    for (const tl::Member& member : type.members) {
        if (member.kind == INVOKE_FUNC && !ends_with(member.name, u"Int") &&
            !doc.add_action(member))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> service_description(const std::string& service, const tl::Type& type,
                                               std::string& error) {
    Document doc(service);
    if (!describe(type, doc)) {
        error = doc.error();
        return std::nullopt;
    }
    return doc.text();
}
