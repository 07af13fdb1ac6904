// The follow-up steps of a settings operation (reloads and applies), run in order until the first
// failure, which is traced as "<operation>_<step>_Failed." and is the operation's result.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

#include "device_context.h"
#include "trace.h"

struct Step {
    const char* name;
    std::function<DWORD(PDEVICE_CONTEXT)> run;
};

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
