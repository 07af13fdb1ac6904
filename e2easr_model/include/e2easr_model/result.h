// The value a model run returns: named, typed variables in name order. Copies are deep, moves
// cost nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "e2easr_model/variable.h"

class E2EResult {
public:
    using Entries = std::map<std::string, std::shared_ptr<VariableBase>>;

    E2EResult() = default;
    E2EResult(const E2EResult& other) : entries_(cloneEntries(other.entries_)) {}
    E2EResult(E2EResult&& other) noexcept : entries_(std::exchange(other.entries_, {})) {}
    E2EResult& operator=(const E2EResult& other) {
        if (this != &other) entries_ = cloneEntries(other.entries_);
        return *this;
    }
    E2EResult& operator=(E2EResult&& other) noexcept {
        if (this != &other) entries_ = std::exchange(other.entries_, {});
        return *this;
    }
    virtual ~E2EResult() = default;

    // The value stored under `name`; fails with the requested name when there is none or it
    // holds another type.
    template <VariableValue T>
    const T& get(const std::string& name) const {
        const auto found = entries_.find(name);
        if (found == entries_.end()) raiseSpeechError(speech_messages::kResultNotFound, {name});
        const auto* variable = dynamic_cast<const Variable<T>*>(found->second.get());
        if (variable == nullptr || found->second->typeName() != VariableType<T>::name)
            raiseSpeechError(speech_messages::kResultTypeMismatch, {name});
        return variable->get();
    }

    // Puts a new variable holding a copy of `value` under `name`, replacing any entry there,
    // whatever its type.
    template <VariableValue T>
    void set(const std::string& name, const T& value) {
        entries_.insert_or_assign(name, std::make_shared<Variable<T>>(name, value, false, ""));
    }

    bool has(const std::string& name) const { return entries_.count(name) != 0; }

    const Entries& entries() const { return entries_; }

    // Same names in the same order with equal values.
    friend bool operator==(const E2EResult& a, const E2EResult& b);

private:
    static Entries cloneEntries(const Entries& entries);

    Entries entries_;
};
