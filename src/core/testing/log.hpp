#pragma once
// Test hook of the log. Only tests include this; the definition sits in
// core/log.cpp beside the log's lock.
#include "core/log.hpp"

namespace lrpm::core {

// Marks the log lock poisoned (what a failure inside it would do); entries
// then go to standard error only.
void poison_log_lock_for_testing();

}  // namespace lrpm::core
