// Component: an ordered list of named, typed variables with their defaults. Every configurable
// object of the speech models is one; callers read and write its variables by name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2easr_model/variable.h"

struct VariableInfo {
    std::string name;
    std::string typeName;
    bool readOnly;
    std::string help;
};

class Component {
public:
    using Variables = std::vector<std::shared_ptr<VariableBase>>;

    Component() = default;
    virtual ~Component() = default;

    // Appends a new variable. Fails when the name is taken or the validator refuses `initial`;
    // the list stays as it was then.
    template <VariableValue T>
    void define(const std::string& name, const T& initial, bool readOnly, const std::string& help,
                std::function<bool(const T&)> validator) {
        if (find(name) != nullptr) raiseSpeechError(speech_messages::kDefineExists, {name});
        auto variable =
            std::make_shared<Variable<T>>(name, initial, readOnly, help, std::move(validator));
        variables_.push_back(std::move(variable));
    }

    // Appends the variables of `other` in order: clones of them, or the very objects so that a
    // write through either Component is seen by both. A name already here fails; the variables
    // appended before it stay.
    void add(const Component& other, bool clone);

    template <VariableValue T>
    const T& get(const std::string& name) const {
        return typed<T>(name, speech_messages::kGetNotFound, speech_messages::kGetTypeMismatch)
            .get();
    }

    // The guarded store: type, read-only mark, validator. A failure leaves the old value.
    template <VariableValue T>
    void set(const std::string& name, const T& value) {
        typed<T>(name, speech_messages::kSetNotFound, speech_messages::kSetTypeMismatch).set(value);
    }

    // The store past the read-only mark; the validator still runs and the mark stays.
    template <VariableValue T>
    void overwrite(const std::string& name, const T& value) {
        typed<T>(name, speech_messages::kOverwriteNotFound, speech_messages::kSetTypeMismatch)
            .overwrite(value);
    }

    std::string typeName(const std::string& name) const;
    std::string help(const std::string& name) const;
    VariableInfo info(const std::string& name) const;
    std::vector<VariableInfo> list() const;

    // Takes a clone of every variable as its default; restoreDefaults gives every variable that
    // still has a default its value and validator back.
    void storeDefaults();
    void restoreDefaults();

    // The first variable of that exact name, or null.
    VariableBase* find(const std::string& name) const;

    const Variables& variables() const { return variables_; }

    // Position by position equal values; the lists must have the same length.
    friend bool operator==(const Component& a, const Component& b);

private:
    template <VariableValue T>
    Variable<T>& typed(const std::string& name, const SpeechMessage& notFound,
                       const SpeechMessage& typeMismatch) const {
        VariableBase* variable = find(name);
        if (variable == nullptr) raiseSpeechError(notFound, {name});
        auto* typedVariable = dynamic_cast<Variable<T>*>(variable);
        if (typedVariable == nullptr || variable->typeName() != VariableType<T>::name)
            raiseSpeechError(typeMismatch, {variable->name()});
        return *typedVariable;
    }

    Variables variables_;
    Variables defaults_;
};
