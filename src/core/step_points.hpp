#pragma once
// The points between the steps of a change that must come out whole after a
// crash at any of them (installs, uninstalls, atomic writes). In the program
// nothing happens there; a test can end the process at a chosen point
// (core/testing/step_points.hpp) and then check what the next start finds.
#include <string_view>

namespace lrpm::core {

void step_point(std::string_view where);

}  // namespace lrpm::core
