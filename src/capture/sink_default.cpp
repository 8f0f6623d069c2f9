#include "capture/capture_state.hpp"

namespace lrpm::capture {

// Until the game state is wired in, captured datagrams go nowhere.
CaptureSink default_capture_sink() { return CaptureSink{}; }

}  // namespace lrpm::capture
