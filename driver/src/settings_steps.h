// The follow-up steps of a writer (reloads and applies), run in order until the first failure,
// which is traced as "<writer>_<step>_Failed." and is the writer's result.
#pragma once

#include <functional>
#include <initializer_list>

#include "device_context.h"
#include "trace.h"

struct Step {
    const char* name;
    std::function<DWORD(PDEVICE_CONTEXT)> run;
};

inline DWORD RunSteps(const char* writer, PDEVICE_CONTEXT context,
                      std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
        if (const DWORD result = step.run(context)) {
            Trace("%s_%s_Failed.", writer, step.name);
            return result;
        }
    }
    return ERROR_SUCCESS;
}
