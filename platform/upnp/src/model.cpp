/*
 * Turns the XML of a device description or an SCPD into plain structs and refuses one that breaks
 * the rules the host relies on. A description keeps its parsed document, because its device and
 * service entries hold node pointers into it, while parse_scpd copies what it needs and drops the
 * document on return. Both parsers stop at the first fault, pass its reason through fail, and may
 * leave the output partly filled, so a caller must not use it after false.
 */
#include "model.h"

#include <set>

namespace soundry::upnp {
namespace {

// Returns false so that a parser can report and leave in one statement; error may be null when the
// caller wants no reason.
bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// Reads one device with its services, then recurses into its deviceList. The root has level 0, so
// nine levels (0 to 8) pass and a tenth is refused, which bounds the recursion on hostile nesting.
bool read_device(xml::Node* node, Description& out, std::string* error, int level) {
    if (level > 8) return fail(error, "devices nested too deeply");
    DeviceEntry device;
    device.node = node;
    device.type = xml::child_text(node, "deviceType");
    device.template_udn = xml::child_text(node, "UDN");
    if (device.type.empty() || device.template_udn.empty()) return fail(error, "a device without deviceType or UDN");
    for (xml::Node* s : xml::children(xml::child(node, "serviceList"))) {
        if (xml::local_name(s) != "service") continue;
        ServiceEntry service;
        service.node = s;
        service.type = xml::child_text(s, "serviceType");
        service.id = xml::child_text(s, "serviceId");
        service.scpd_url = xml::child_text(s, "SCPDURL");
        if (service.type.empty() || service.id.empty() || service.scpd_url.empty())
            return fail(error, "a service without serviceType, serviceId or SCPDURL");
        device.services.push_back(std::move(service));
    }
    // The parent goes in before its embedded devices, which puts the root at index 0. The entry is
    // moved from here, so nothing below may use device.
    out.devices.push_back(std::move(device));
    for (xml::Node* d : xml::children(xml::child(node, "deviceList")))
        if (xml::local_name(d) == "device" && !read_device(d, out, error, level + 1)) return false;
    return true;
}

}  // namespace

bool parse_description(std::string_view text, Description& out, std::string* error) {
    // The old entries point into the document that the next parse replaces, so they go first.
    out.devices.clear();
    if (!out.doc.parse(text, kMaxDocument, error)) return false;
    xml::Node* root = out.doc.root();
    if (xml::local_name(root) != "root") return fail(error, "the document is not a device description");
    std::vector<xml::Node*> devices;
    for (xml::Node* c : xml::children(root))
        if (xml::local_name(c) == "device") devices.push_back(c);
    if (devices.size() != 1) return fail(error, "a description holds exactly one root device");
    if (!read_device(devices[0], out, error, 0)) return false;
    // UDNs must differ across the whole device tree, but a serviceId only within its own device,
    // so two devices may both have a service with the same id.
    std::set<std::string> udns;
    for (const DeviceEntry& d : out.devices) {
        if (!udns.insert(d.template_udn).second) return fail(error, "two devices with one UDN");
        std::set<std::string> ids;
        for (const ServiceEntry& s : d.services)
            if (!ids.insert(s.id).second) return fail(error, "two services of a device with one serviceId");
    }
    return true;
}

// The result points into the actions vector and is good until that vector changes or the Scpd goes
// away. Names match by exact case.
const Action* Scpd::action(std::string_view name) const {
    for (const Action& a : actions)
        if (a.name == name) return &a;
    return nullptr;
}

const StateVariable* Scpd::variable(std::string_view name) const {
    for (const StateVariable& v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

bool parse_scpd(std::string_view text, Scpd& out, std::string* error) {
    out = {};
    xml::Document doc;
    if (!doc.parse(text, kMaxDocument, error)) return false;
    xml::Node* root = doc.root();
    if (xml::local_name(root) != "scpd") return fail(error, "the document is not a service description");
    // The state table is read before the actions, wherever it stands in the document, because each
    // argument below is checked against it.
    for (xml::Node* v : xml::children(xml::child(root, "serviceStateTable"))) {
        if (xml::local_name(v) != "stateVariable") continue;
        StateVariable var;
        var.name = xml::child_text(v, "name");
        var.type = xml::child_text(v, "dataType");
        const char* events = xml::attribute(v, "sendEvents");
        // A missing sendEvents counts as evented; just the exact text "no" turns eventing off.
        var.evented = !events || std::string_view(events) != "no";
        if (var.name.empty() || var.type.empty()) return fail(error, "a state variable without name or dataType");
        if (out.variable(var.name)) return fail(error, "state variable " + var.name + " is declared twice");
        out.variables.push_back(std::move(var));
    }
    for (xml::Node* a : xml::children(xml::child(root, "actionList"))) {
        if (xml::local_name(a) != "action") continue;
        Action action;
        action.name = xml::child_text(a, "name");
        if (action.name.empty()) return fail(error, "an action without a name");
        if (out.action(action.name)) return fail(error, "action " + action.name + " is declared twice");
        // In and out arguments share this set, so one action cannot use a name for both
        // directions.
        std::set<std::string> names;
        for (xml::Node* g : xml::children(xml::child(a, "argumentList"))) {
            if (xml::local_name(g) != "argument") continue;
            Argument arg;
            arg.name = xml::child_text(g, "name");
            const std::string_view direction = xml::child_text(g, "direction");
            arg.related = xml::child_text(g, "relatedStateVariable");
            if (arg.name.empty() || (direction != "in" && direction != "out"))
                return fail(error, "an argument of " + action.name + " without name or direction");
            arg.in = direction == "in";
            // An empty related name fails here too, as variables without a name were refused
            // above.
            if (!out.variable(arg.related))
                return fail(error, "argument " + arg.name + " names no declared state variable");
            if (!names.insert(arg.name).second) return fail(error, "argument " + arg.name + " is declared twice");
            action.arguments.push_back(std::move(arg));
        }
        out.actions.push_back(std::move(action));
    }
    return true;
}

}  // namespace soundry::upnp
