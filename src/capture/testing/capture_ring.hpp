#pragma once
// Test hook of the capture thread. Only tests include this; the definition
// sits in capture/capture_thread.cpp beside the ring's size.
namespace lrpm::capture {

// The kernel ring size in bytes that captures opened from now on ask for; 0
// restores the program's own. A small ring lets a test overflow it with a
// burst that does not flood other captures on the same device.
void set_capture_buffer_bytes_for_testing(int bytes);

}  // namespace lrpm::capture
