/*
 * Sets up a flow of linked nodes together with a description of it in shared memory. One
 * constructor parses XML, builds the nodes and writes the description as it goes; the other
 * rebuilds the same flow from a description already in the segment, without any XML. Both work in
 * the order variables, nodes, links, cycle check, because links refer to nodes by id. The field
 * names and numbered child scopes are the contract between the two paths, so a change on the
 * writing side needs its twin on the reading side.
 */
#include "vimora/frontend/sm_flow.h"

#include <cstdint>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* smflow_source = "vimora/src/lib/frontend/smflow";
constexpr const char* function = "vimora::SMFlow::SMFlow";

[[noreturn]] void missing(const char* what) {
    throw_runtime_error(smflow_source, __LINE__, function, nullptr,
                        "Flow::%s data does not exist in shared memory.", what);
}

// The count's value; a missing or negative count is refused.
std::int32_t find_count(const SMManager& manager, const char* field) {
    const std::int32_t* count = manager.find<std::int32_t>(field).first;
    if (count == nullptr) missing(field);
    // Zero is accepted and makes the caller's loop run no times; a negative value would not be a
    // usable entry count.
    if (*count < 0)
        throw_runtime_error(smflow_source, __LINE__, function, nullptr, "Flow::%s holds %d", field,
                            static_cast<int>(*count));
    return *count;
}

// The text of a segment string whose characters must lie in the segment.
std::string find_text(const SMManager& manager, const char* field, const char* what) {
    const SMString* text = manager.find<SMString>(field).first;
    if (text == nullptr) missing(what);
    const SMSegment& segment = *manager.segment();
    // The size test comes first because an empty text has no last character, and size() - 1 would
    // wrap around. For other texts the two end characters are tested against the segment.
    if (text->size() != 0 && (!segment.belongs_to_segment(text->data()) ||
                              !segment.belongs_to_segment(text->data() + text->size() - 1)))
        throw_runtime_error(smflow_source, __LINE__, function, nullptr,
                            "Flow::%s holds characters outside the segment", what);
    return sm_string_text(*text);
}

// Runs the segment's construct operation; a name that exists is reported by its full name,
// with the segment's error as the cause.
template <class Construct>
void create(const SMManager& manager, const char* field, Construct&& construct) {
    try {
        construct();
    } catch (const boost::interprocess::interprocess_exception& error) {
        // Other errors keep their type through the bare throw, so a segment that runs full still
        // reaches the constructor as bad_alloc.
        if (error.get_error_code() != boost::interprocess::already_exists_error) throw;
        throw_runtime_error(smflow_source, __LINE__, function, &error, "%s already exists",
                            manager.full_name(field).c_str());
    }
}

// Stops on a null factory result before the caller stores script_env through the pointer.
void require_node(const std::unique_ptr<FlowNode>& node, const std::string& kind) {
    if (!node)
        throw_runtime_error(smflow_source, __LINE__, function, nullptr, "Factory of %s made no node",
                            kind.c_str());
}

void put_text(const SMManager& manager, const char* field, const std::string& text) {
    create(manager, field, [&] { manager.construct<SMString>(field)(text, manager.segment()); });
}

void put_count(const SMManager& manager, const char* field, std::int32_t count) {
    create(manager, field, [&] { manager.construct<std::int32_t>(field)(count); });
}

}  // namespace

SMFlow::SMFlow(std::string name, SMManager manager, std::istream& in)
    : Flow(name), manager(manager.child(name)) {
    try {
        build_in_segment(in);
    } catch (const boost::interprocess::bad_alloc&) {
        clear();
        throw boost::interprocess::bad_alloc();
    } catch (const std::exception& error) {
        clear();
        throw_runtime_error(smflow_source, __LINE__, function, &error, "Failed to construct Flow object");
    }
}

// Inside the initializer the parameter hides the member of the same name, so the member becomes
// the child scope named after the flow, the same scope the XML constructor writes to.
SMFlow::SMFlow(std::string name, SMManager manager) : Flow(name), manager(manager.child(name)) {
    build(function, [this] { find_in_segment(); });
}

SMFlow::~SMFlow() = default;

void SMFlow::build_in_segment(std::istream& in) {
    XmlDocument document;
    detail::parse_xml(document, read_stream(in), function);
    const XmlNode* element = first_element(document);
    if (element == nullptr)
        throw_runtime_error(smflow_source, __LINE__, function, nullptr, "Parent xml node is not found");
    script_env = ScriptEnv::get_instance();

    std::int32_t count = 0;
    // The running count doubles as the entry's index: three meta elements go to children 0, 1 and
    // 2, and num_meta then holds 3. The variables are set before the first node factory runs.
    for (const XmlNode* child = element->first_node("meta"); child != nullptr;
         child = child->next_sibling("meta"), ++count) {
        const SMManager entry = manager.child("meta", static_cast<std::uint64_t>(count));
        const std::string meta_type = fetch_attribute(child, "type");
        const std::string value = fetch_attribute(child, "value");
        script_env->set_var(meta_type, value);
        put_text(entry, "type", meta_type);
        put_text(entry, "value", value);
    }
    // Written after the loop, so the count appears only once the entries it covers are complete.
    put_count(manager, "num_meta", count);

    count = 0;
    for (const XmlNode* child = element->first_node("node"); child != nullptr;
         child = child->next_sibling("node"), ++count) {
        const SMManager entry = manager.child("node", static_cast<std::uint64_t>(count));
        const std::string kind = fetch_attribute(child, "type");
        const std::string id = fetch_attribute(child, "id");
        std::unique_ptr<FlowNode> node = Builder<SMNodeBuilder>::get_factory(kind)(id, entry, child);
        require_node(node, kind);
        node->script_env = script_env;
        // The dropped node is still recorded and counted below. The reading side meets the same
        // ids in the same order and also keeps the first, so both flows end up with the same
        // nodes.
        nodes.try_emplace(id, std::move(node));  // a second node of the id is dropped
        put_text(entry, "type", kind);
        put_text(entry, "id", id);
    }
    put_count(manager, "num_node", count);

    count = 0;
    for (const XmlNode* child = element->first_node("link"); child != nullptr;
         child = child->next_sibling("link"), ++count) {
        const SMManager entry = manager.child("link", static_cast<std::uint64_t>(count));
        // The positions are from node, from port, to node, to port; find_in_segment fills them in
        // the same order. Ports may be left out and are then empty.
        Link link{fetch_attribute(child, "from_node"),
                  fetch_attribute_or_default(child, "from_port", ""),
                  fetch_attribute(child, "to_node"),
                  fetch_attribute_or_default(child, "to_port", "")};
        wire(link, function);
        links.push_back(link);
        put_text(entry, "from_node", link[0]);
        put_text(entry, "from_port", link[1]);
        put_text(entry, "to_node", link[2]);
        put_text(entry, "to_port", link[3]);
    }
    put_count(manager, "num_link", count);
    // Runs after the last link, since any link can be the one that closes a cycle.
    check_acyclic(function);
}

// Reads back what build_in_segment wrote, under the same field names and indices. The longer names
// such as node::type appear only in error messages, so they need not match the stored fields.
void SMFlow::find_in_segment() {
    script_env = ScriptEnv::get_instance();

    const std::int32_t num_meta = find_count(manager, "num_meta");
    for (std::int32_t i = 0; i < num_meta; ++i) {
        const SMManager entry = manager.child("meta", static_cast<std::uint64_t>(i));
        const std::string meta_type = find_text(entry, "type", "meta::type");
        const std::string value = find_text(entry, "value", "meta::value");
        script_env->set_var(meta_type, value);
    }

    const std::int32_t num_node = find_count(manager, "num_node");
    for (std::int32_t i = 0; i < num_node; ++i) {
        const SMManager entry = manager.child("node", static_cast<std::uint64_t>(i));
        const std::string kind = find_text(entry, "type", "node::type");
        const std::string id = find_text(entry, "id", "node::id");
        // The finder receives no XML, so whatever settings a node needs must come from what its
        // builder left under this entry.
        std::unique_ptr<FlowNode> node = Builder<SMNodeFinder>::get_factory(kind)(id, entry);
        require_node(node, kind);
        node->script_env = script_env;
        nodes.try_emplace(id, std::move(node));
    }

    const std::int32_t num_link = find_count(manager, "num_link");
    for (std::int32_t i = 0; i < num_link; ++i) {
        const SMManager entry = manager.child("link", static_cast<std::uint64_t>(i));
        Link link;
        link[0] = find_text(entry, "from_node", "link::from_node_name");
        link[1] = find_text(entry, "from_port", "link::from_port");
        link[2] = find_text(entry, "to_node", "link::to_node");
        link[3] = find_text(entry, "to_port", "link::to_port");
        wire(link, function);
        links.push_back(std::move(link));
    }
    check_acyclic(function);
}

}  // namespace vimora
