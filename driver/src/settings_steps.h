// Shared pieces of the settings operations: the entry, context and range checks of their
// arguments, and the
// follow-up steps (reloads and applies) run in order until the first failure, which is traced as
// "<operation>_<step>_Failed." and is the operation's result.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

#include "device_context.h"
#include "settings_cache.h"
#include "trace.h"

// A missing context or argument, traced as "<operation>_Arguments_Failed.".
inline DWORD ArgumentsFailed(const char* operation) {
    Trace("%s_Arguments_Failed.", operation);
    return ERROR_BAD_ARGUMENTS;
}

// The operation's entry trace "<operation>_In.", then its context.
inline DWORD Enter(const char* operation, PDEVICE_CONTEXT context) {
    Trace("%s_In.", operation);
    return context ? ERROR_SUCCESS : ArgumentsFailed(operation);
}

// An argument or record field and the first value it may not take.
struct Bound {
    DWORD value;
    DWORD limit;
    const char* field;  // forms the failure trace
};

// Refuses the first value out of range, in the order given, traced as
// "<operation>_<field>_Failed.".
inline DWORD CheckBounds(const char* operation, std::initializer_list<Bound> bounds) {
    for (const Bound& b : bounds) {
        if (b.value >= b.limit) {
            Trace("%s_%s_Failed.", operation, b.field);
            return ERROR_INVALID_PARAMETER;
        }
    }
    return ERROR_SUCCESS;
}

struct Step {
    const char* name;
    std::function<DWORD(PDEVICE_CONTEXT)> run;
};

// The speaker's reloads that several operations run.
inline const Step kSpeakerLevelsStep{"GetPropLevel_SP", GetPropLevel_SP};
inline const Step kSpeakerPresetStep{"GetPropPreset_SP", GetPropPreset_SP};

inline DWORD RunSteps(const char* operation, PDEVICE_CONTEXT context, std::span<const Step> steps) {
    for (const Step& step : steps) {
        if (const DWORD result = step.run(context)) {
            Trace("%s_%s_Failed.", operation, step.name);
            return result;
        }
    }
    return ERROR_SUCCESS;
}

inline DWORD RunSteps(const char* operation, PDEVICE_CONTEXT context,
                      std::initializer_list<Step> steps) {
    return RunSteps(operation, context, std::span<const Step>(steps.begin(), steps.size()));
}
