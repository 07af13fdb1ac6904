// The description documents the build puts beside the module, checked against the registered
// type library and the shared names of the device.
#include <rapidxml.hpp>

#include <map>

#include "scpd.h"
#include "synet_support.h"

namespace synet_test {
namespace {

// Reads the bytes unchanged. A file that can't be opened gives an empty string, which the tests
// check before parsing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null node or a missing child reads as empty text, so a gap in a document shows up as a failed
// comparison and not as a crash.
std::string child_text(rapidxml::xml_node<>* node, const char* name) {
    rapidxml::xml_node<>* child = node ? node->first_node(name) : nullptr;
    return child ? std::string(child->value(), child->value_size()) : std::string();
}

// Visits the direct children of that name in document order. A null parent has none, so a missing
// list counts as an empty one.
template <class F>
void each(rapidxml::xml_node<>* parent, const char* name, F&& f) {
    for (auto* n = parent ? parent->first_node(name) : nullptr; n; n = n->next_sibling(name)) f(n);
}

// The UPnP type a declared automation type stands for.
std::string upnp_type(const TYPEDESC& t) {
    // Takes off one pointer level, so an out argument ULONG* and an in argument ULONG both give
    // ui4. An unlisted type gives a question mark and its number, such as ?13 for VT_UNKNOWN,
    // which matches no type name in a document.
    const VARTYPE vt = t.vt == VT_PTR ? t.lptdesc->vt : t.vt;
    switch (vt) {
        case VT_UI4:
            return "ui4";
        case VT_I4:
            return "i4";
        case VT_R4:
            return "r4";
        case VT_BSTR:
            return "string";
        default:
            return "?" + std::to_string(vt);
    }
}

struct Argument {
    std::string name, direction, variable;
    bool operator==(const Argument& o) const {
        return name == o.name && direction == o.direction && variable == o.variable;
    }
};
// Arguments are compared as a sequence, so the same ones in another order make a different action.
struct Action {
    std::string name;
    std::vector<Argument> arguments;
    bool operator==(const Action& o) const { return name == o.name && arguments == o.arguments; }
};
// Lets a failed comparison print readable actions, for example SetA(Val in Val, ).
std::ostream& operator<<(std::ostream& out, const Action& a) {
    out << a.name << "(";
    for (const Argument& arg : a.arguments)
        out << arg.name << " " << arg.direction << " " << arg.variable << ", ";
    return out << ")";
}

// What the library says a service's document must hold: its actions, and every state variable
// with its type and whether it is evented.
struct Expected {
    std::vector<Action> actions;
    // By variable name: the UPnP type, then whether it is evented.
    std::map<std::string, std::pair<std::string, bool>> variables;
    // The host-side setters, kept apart because no document may offer them as actions.
    std::vector<std::string> int_members;
};

// Sorts the interface's functions: a property getter becomes an evented variable, a method an
// action whose arguments become variables without events, and a method ending in Int only a name
// to be kept out. Property puts are passed over, as the getter already gives the variable.
Expected from_library(ITypeInfo* info) {
    Expected e;
    TYPEATTR* attr = nullptr;
    EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
    for (UINT f = 0; f < attr->cFuncs; ++f) {
        FUNCDESC* desc = nullptr;
        EXPECT_EQ(info->GetFuncDesc(f, &desc), S_OK);
        // Entry 0 receives the function's name and the following ones its parameters, so the array
        // must hold one more than the longest parameter list.
        BSTR names[80] = {};
        UINT count = 0;
        EXPECT_EQ(info->GetNames(desc->memid, names, 80, &count), S_OK);
        const std::string name = narrow(names[0]);
        if (desc->invkind == INVOKE_PROPERTYGET) {
            // Assignment replaces an entry made by an argument of the same name, while the emplace
            // for arguments leaves an existing one alone. The property therefore wins, and stays
            // evented, whichever comes first.
            e.variables[name] = {upnp_type(desc->lprgelemdescParam[0].tdesc), true};
        } else if (desc->invkind == INVOKE_FUNC) {
            // The length test keeps the subtraction from wrapping on names shorter than three
            // characters.
            if (name.size() >= 3 && name.compare(name.size() - 3, 3, "Int") == 0) {
                e.int_members.push_back(name);
            } else {
                Action action{name, {}};
                for (SHORT p = 0; p < desc->cParams; ++p) {
                    const ELEMDESC& param = desc->lprgelemdescParam[p];
                    const std::string n = narrow(names[p + 1]);
                    // The name is given twice because each argument is tied to the state variable
                    // of its own name.
                    action.arguments.push_back(
                        {n, param.paramdesc.wParamFlags & PARAMFLAG_FOUT ? "out" : "in", n});
                    // Methods may share an argument name; the first one sets the type and later
                    // ones add nothing.
                    e.variables.emplace(n, std::make_pair(upnp_type(param.tdesc), false));
                }
                e.actions.push_back(action);
            }
        }
        // GetNames passes ownership of the strings it filled in, count of them, to the caller.
        for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
        info->ReleaseFuncDesc(desc);
    }
    info->ReleaseTypeAttr(attr);
    return e;
}

class Documents : public SynetTest {
protected:
    const fs::path folder = SYNET_FOLDER;
};

// Brings library and document into the same shapes and compares them whole, so a missing, an extra
// or a changed entry fails alike.
TEST_F(Documents, EachServiceDescriptionNamesWhatTheLibraryHolds) {
    // LoadRegTypeLib finds the library through its registration, so this must come first.
    ASSERT_EQ(module.register_server(), S_OK);
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_SyRemoteLib, 1, 0, 0, &library), S_OK);
    const IID* interfaces[] = {&IID_ISyRemoteService, &IID_ISSOControlService,
                               &IID_IPlayControlService, &IID_IMsyContentDirectoryService,
                               &IID_IMsyAVTransportService};
    // Fixed numbers, in the order of the interfaces, since the comparison alone would pass if
    // library and document both lost an action. The 28 are the methods of ISyRemoteService without
    // its properties and Int setters.
    const std::size_t action_counts[] = {28, 2, 9, 1, 7};
    for (unsigned i = 0; i < remote::kServiceCount; ++i) {
        const std::string name = narrow(std::u16string_view(remote::kServices[i].name));
        SCOPED_TRACE(name);
        CComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*interfaces[i], &info), S_OK);
        const Expected expected = from_library(info);
        EXPECT_EQ(expected.actions.size(), action_counts[i]);

        std::string text = read_file(folder / (name + ".xml"));
        ASSERT_FALSE(text.empty());
        rapidxml::xml_document<> doc;
        // rapidxml parses in place: it changes the text, and the nodes point into it. The text
        // must therefore outlive the document and stay untouched while nodes are in use.
        doc.parse<0>(text.data());
        rapidxml::xml_node<>* scpd = doc.first_node("scpd");
        ASSERT_NE(scpd, nullptr);
        std::vector<Action> actions;
        each(scpd->first_node("actionList"), "action", [&](rapidxml::xml_node<>* a) {
            Action action{child_text(a, "name"), {}};
            each(a->first_node("argumentList"), "argument", [&](rapidxml::xml_node<>* arg) {
                action.arguments.push_back({child_text(arg, "name"), child_text(arg, "direction"),
                                            child_text(arg, "relatedStateVariable")});
            });
            actions.push_back(action);
        });
        // Order counts too, for the actions as for their arguments.
        EXPECT_EQ(actions, expected.actions);
        for (const std::string& member : expected.int_members)
            for (const Action& a : actions) EXPECT_NE(a.name, member);

        std::map<std::string, std::pair<std::string, bool>> variables;
        each(scpd->first_node("serviceStateTable"), "stateVariable", [&](rapidxml::xml_node<>* v) {
            rapidxml::xml_attribute<>* evented = v->first_attribute("sendEvents");
            // The map would silently drop a second declaration of a name; the result of emplace
            // brings it to light. Only an explicit yes counts as evented.
            const bool inserted =
                variables
                    .emplace(child_text(v, "name"),
                             std::make_pair(child_text(v, "dataType"),
                                            evented && std::string(evented->value()) == "yes"))
                    .second;
            EXPECT_TRUE(inserted) << child_text(v, "name") << " declared twice";
        });
        EXPECT_EQ(variables, expected.variables);
    }
}

TEST_F(Documents, TheDeviceDescriptionUsesTheSharedNames) {
    std::string text = read_file(folder / "SyRemoteDevice-Desc.xml");
    ASSERT_FALSE(text.empty());
    // First and last occurrence agree, so there is at most one placeholder in the whole text. With
    // the friendlyName check below, that makes exactly one, and it stands in that name.
    EXPECT_EQ(text.find("%s"), text.rfind("%s"));
    rapidxml::xml_document<> doc;
    doc.parse<0>(text.data());
    rapidxml::xml_node<>* device =
        doc.first_node("root") ? doc.first_node("root")->first_node("device") : nullptr;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(child_text(device, "UDN"), narrow(std::u16string_view(remote::kTemplateUdn)));
    EXPECT_EQ(child_text(device, "deviceType"), narrow(std::u16string_view(remote::kDeviceType)));
    EXPECT_NE(child_text(device, "friendlyName").find("%s"), std::string::npos);
    unsigned i = 0;
    // The services must be listed in the order of remote::kServices. The ASSERT leaves only the
    // lambda, so a surplus service is reported without reading past the table, and the count after
    // the loop catches a missing one.
    each(device->first_node("serviceList"), "service", [&](rapidxml::xml_node<>* s) {
        ASSERT_LT(i, remote::kServiceCount);
        const remote::ServiceNames& names = remote::kServices[i++];
        EXPECT_EQ(child_text(s, "serviceId"), narrow(std::u16string_view(names.service_id)));
        EXPECT_EQ(child_text(s, "serviceType"), narrow(std::u16string_view(names.service_type)));
        EXPECT_TRUE(fs::exists(folder / child_text(s, "SCPDURL")));
    });
    EXPECT_EQ(i, remote::kServiceCount);
    EXPECT_TRUE(fs::exists(folder / "libMsy_Synet.so"));
}

}  // namespace
}  // namespace synet_test

namespace synet_test {
namespace {

namespace tl = soundry::com::typelib;

tl::Member member(INVOKEKIND kind, const char16_t* name, std::vector<tl::Param> params) {
    tl::Member m;
    m.kind = kind;
    m.name = name;
    m.params = std::move(params);
    return m;
}

// The variables of a service share one set of names, whether they come from a property or an
// argument, so a name can have only one type. The members are built by hand, which needs no
// registered library.
TEST(ServiceDescription, ANameWithTwoTypesIsRefused) {
    struct Case {
        const char* what;
        std::vector<tl::Member> members;
        std::string error;  // empty: a document is made
    };
    // The messages name the type met first before the conflicting one. In the host-side case the
    // two types of Val don't clash, because SetAInt is left out before its arguments count.
    const Case cases[] = {
        {"one argument name, one type",
         {member(INVOKE_FUNC, u"SetA", {{u"Val", tl::in, VT_UI4}}),
          member(INVOKE_FUNC, u"SetB", {{u"Val", tl::in, VT_UI4}})},
         ""},
        {"one argument name, two types",
         {member(INVOKE_FUNC, u"SetA", {{u"Val", tl::in, VT_UI4}}),
          member(INVOKE_FUNC, u"SetB", {{u"Val", tl::in, VT_BSTR}})},
         "Sample: 'Val' is declared as ui4 and as string"},
        {"a property and an argument",
         {member(INVOKE_PROPERTYGET, u"Level",
                 {{u"pVal", tl::out | tl::retval, VT_BYREF | VT_UI4}}),
          member(INVOKE_FUNC, u"SetLevel", {{u"Level", tl::in, VT_R4}})},
         "Sample: 'Level' is declared as ui4 and as r4"},
        {"a host-side setter is no action",
         {member(INVOKE_FUNC, u"SetA", {{u"Val", tl::in, VT_UI4}}),
          member(INVOKE_FUNC, u"SetAInt", {{u"Val", tl::in, VT_BSTR}})},
         ""},
        {"no UPnP type",
         {member(INVOKE_FUNC, u"Take", {{u"Object", tl::in, VT_UNKNOWN}})},
         "Sample: 'Object' has a type no state variable can have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tl::Type type = tl::dual(u"ISample", IID_IPlayControlService);
        type.members = c.members;
        std::string error;
        const std::optional<std::string> document = service_description("Sample", type, error);
        // A document comes back exactly when no error is expected, and the error text must then be
        // empty as well.
        EXPECT_EQ(document.has_value(), c.error.empty());
        EXPECT_EQ(error, c.error);
        // Matters for the host-side case, where SetA makes a document that must not mention its
        // Int form.
        if (document) EXPECT_EQ(document->find("SetAInt"), std::string::npos);
    }
}

}  // namespace
}  // namespace synet_test
