#pragma once
// Test hooks of the pending layouts. Only tests include this; the
// definitions sit in plugins/layouts.cpp beside the queue they reach.
#include "plugins/layouts.hpp"

namespace lrpm::plugins {

// The queued entries, and dropping them unwritten.
LayoutMap pending_layouts_for_tests();
void clear_pending_layouts_for_tests();

}  // namespace lrpm::plugins
