#pragma once
// Test hook of the quitting flag. Only tests include this; the definition
// sits in shell/lifecycle.cpp beside the flag.
#include "shell/lifecycle.hpp"

namespace lrpm::shell {

// Clears the flag, which the program itself never does.
void reset_quitting_for_testing();

}  // namespace lrpm::shell
