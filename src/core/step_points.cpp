/*
 * Forwards each step point to an optional hook, loaded once so that clearing it meanwhile cannot
 * turn the call null.
 */
#include "core/step_points.hpp"

#include <atomic>

#include "core/testing/step_points.hpp"

namespace lrpm::core {
namespace {

std::atomic<StepHook> step_hook{nullptr};

}  // namespace

void step_point(std::string_view where) {
    if (const StepHook hook = step_hook.load(std::memory_order_acquire)) hook(where);
}

void set_step_hook_for_testing(StepHook hook) { step_hook.store(hook, std::memory_order_release); }

}  // namespace lrpm::core
