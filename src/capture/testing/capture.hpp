#pragma once
// Test hooks of capture. Only tests (and the latency bench, which drives a
// real shell) include this; the definitions sit in capture/capture_commands.cpp
// beside what they replace. Tests replace the sink with set_capture_sink, the
// call the shell wires it with.
#include <functional>

#include "capture/capture.hpp"
#include "capture/capture_state.hpp"

namespace lrpm::capture {

// Replaces the probe npcap_status asks (by default /proc/self/status); an
// empty function restores the default.
void set_capture_right_probe(std::function<CaptureRight()> probe);

}  // namespace lrpm::capture
