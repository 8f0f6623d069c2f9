#pragma once
// Installing a stand-in desktop for the life of a scope. Only tests include
// this; the program installs its desktop once at start-up (set_desktop).
#include "platform/desktop.hpp"

namespace lrpm::platform {

class ScopedDesktop {
public:
    explicit ScopedDesktop(Desktop& d) : previous_(&desktop()) { set_desktop(&d); }
    ~ScopedDesktop() { set_desktop(previous_); }
    ScopedDesktop(const ScopedDesktop&) = delete;
    ScopedDesktop& operator=(const ScopedDesktop&) = delete;

private:
    Desktop* previous_;
};

}  // namespace lrpm::platform
