#pragma once
// Names for the program's own threads, as tools that list threads (top -H,
// perf, /proc/<pid>/task/<tid>/comm) show them.
#include <string_view>

namespace lrpm::core {

// Names the calling thread; the system keeps at most 15 bytes of a name, so
// a longer one is cut there. Failure only leaves the thread unnamed.
void name_this_thread(std::string_view name);

}  // namespace lrpm::core
