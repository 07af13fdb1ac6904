/*
 * Skips self-assignment for variables and raises an error naming the variable when a read-only one
 * is about to be written.
 */
#include "e2easr_model/variable.h"

VariableBase& VariableBase::assign(const VariableBase& other) {
    if (&other != this) *this = other;
    return *this;
}

void VariableBase::checkWritable() const {
    if (readOnly_) raiseSpeechError(speech_messages::kReadOnly, {name_});
}
