#pragma once
// Test hooks of the quitting flag and the page ends. Only tests include this; the definition
// sits in shell/lifecycle.cpp beside them.
#include "shell/lifecycle.hpp"

namespace lrpm::shell {

// Clears the flag, which the program itself never does.
void reset_quitting_for_testing();
// Forgets every window's page ends.
void reset_page_ends_for_testing();

}  // namespace lrpm::shell
