#pragma once
// Test hook of the step points. Only tests include this; the definition sits
// in core/step_points.cpp.
#include "core/step_points.hpp"

namespace lrpm::core {

// Called at every step point with its name; null removes the hook. A plain
// function, so that a forked child can use it without taking any lock.
using StepHook = void (*)(std::string_view where);
void set_step_hook_for_testing(StepHook hook);

}  // namespace lrpm::core
