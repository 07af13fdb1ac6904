/*
 * Keeps an ordered list of named variables and answers questions about them by linear search on
 * the name. The name queries share one lookup that raises a message chosen by the caller, so a
 * miss reads differently for type name, help and info. Defaults are a second list of clones, taken
 * in one step and later written back by name.
 */
#include "e2easr_model/base.h"

VariableBase* Component::find(const std::string& name) const {
    for (const auto& variable : variables_) {
        if (variable->name() == name) return variable.get();
    }
    return nullptr;
}

// Variables are appended one at a time, so when a duplicate name raises, those before it have
// already been added. With clone false the pointer itself is stored, and both components then
// share the same variable.
void Component::add(const Component& other, bool clone) {
    for (const auto& variable : other.variables_) {
        if (find(variable->name()) != nullptr)
            raiseSpeechError(speech_messages::kAddExists, {variable->name()});
        variables_.push_back(clone ? variable->clone() : variable);
    }
}

namespace {

const VariableBase& found(const Component& component, const std::string& name,
                          const SpeechMessage& notFound) {
    const VariableBase* variable = component.find(name);
    if (variable == nullptr) raiseSpeechError(notFound, {name});
    return *variable;
}

VariableInfo infoOf(const VariableBase& variable) {
    return {variable.name(), variable.typeName(), variable.readOnly(), variable.help()};
}

}  // namespace

std::string Component::typeName(const std::string& name) const {
    return found(*this, name, speech_messages::kTypeNameNotFound).typeName();
}

std::string Component::help(const std::string& name) const {
    return found(*this, name, speech_messages::kHelpNotFound).help();
}

VariableInfo Component::info(const std::string& name) const {
    return infoOf(found(*this, name, speech_messages::kInfoNotFound));
}

std::vector<VariableInfo> Component::list() const {
    std::vector<VariableInfo> records;
    records.reserve(variables_.size());
    for (const auto& variable : variables_) records.push_back(infoOf(*variable));
    return records;
}

// The clones are gathered in a local list first, so an exception while cloning leaves the previous
// defaults in place.
void Component::storeDefaults() {
    Variables defaults;
    defaults.reserve(variables_.size());
    for (const auto& variable : variables_) defaults.push_back(variable->clone());
    defaults_ = std::move(defaults);
}

// Values are assigned into the existing variables instead of replacing them, so pointers obtained
// from find stay valid. A variable added after storeDefaults has no stored clone and keeps its
// value.
void Component::restoreDefaults() {
    for (const auto& stored : defaults_) {
        // A default whose variable is gone has nothing to return to.
        if (VariableBase* variable = find(stored->name())) variable->assign(*stored);
    }
}

// Variables are paired by position, not by name, and the stored defaults take no part.
bool operator==(const Component& a, const Component& b) {
    if (a.variables_.size() != b.variables_.size()) return false;
    for (std::size_t i = 0; i < a.variables_.size(); ++i) {
        if (!a.variables_[i]->equals(*b.variables_[i])) return false;
    }
    return true;
}
