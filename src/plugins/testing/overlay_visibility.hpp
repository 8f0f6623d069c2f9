#pragma once
// Test hooks of the overlay switches and the overlay code's threads. Only
// tests and fuzz targets include this; the definitions sit in
// plugins/overlay_visibility.cpp beside the state they reach.
#include <chrono>
#include <functional>

#include "plugins/overlay_visibility.hpp"

namespace lrpm::plugins {

// Forgets the time of the last overlay toggle.
void reset_overlay_toggle_for_tests();

// The runners run_detached and overlay_sleep use while installed; empty
// members restore real threads and real sleeps.
struct OverlayThreads {
    std::function<void(std::function<void()>)> run_detached;
    std::function<void(std::chrono::milliseconds)> sleep;
};
void set_overlay_threads_for_tests(OverlayThreads threads);

}  // namespace lrpm::plugins
