/*
 * Keeps the process-wide clock in an atomic pointer, so that one thread may replace it while
 * others ask for the time.
 */
#include "core/clock.hpp"

#include <atomic>

namespace lrpm::core {
namespace {
const SystemClock system_clock_instance;
std::atomic<const Clock*> current_clock{&system_clock_instance};
}  // namespace

const Clock& clock() { return *current_clock.load(std::memory_order_acquire); }

void set_clock(const Clock* replacement) {
    current_clock.store(replacement ? replacement : &system_clock_instance, std::memory_order_release);
}

}  // namespace lrpm::core
