#pragma once
// Virtual time for replaying a capture: the process clock follows the
// capture's own timestamps, and every 250 ms of silence gives the game state
// an idle tick, as a live capture's read time-out does. A replay therefore
// behaves as the live session did and always gives the same output.
#include <chrono>
#include <functional>

#include "core/clock.hpp"

namespace lrpm::capture {

class ReplayClock {
public:
    ReplayClock() : scope_(clock_) {}

    // Moves time to a frame's timestamp. A timestamp earlier than the last
    // one leaves time where it is. At most 40 idle ticks per gap.
    void advance_to(std::chrono::microseconds timestamp, const std::function<void()>& idle_tick) {
        if (!started_) {
            clock_.set_utc(core::UtcTime(std::chrono::duration_cast<core::UtcTime::duration>(timestamp)));
            started_ = true;
            last_ = timestamp;
            return;
        }
        if (timestamp <= last_) return;
        auto gap = timestamp - last_;
        last_ = timestamp;
        for (int ticks = 0; gap >= kReadTimeout && ticks < 40; ++ticks) {
            clock_.advance(kReadTimeout);
            gap -= kReadTimeout;
            if (idle_tick) idle_tick();
        }
        clock_.advance(gap);
    }

private:
    static constexpr std::chrono::milliseconds kReadTimeout{250};
    core::ManualClock clock_;
    core::ScopedClock scope_;
    bool started_ = false;
    std::chrono::microseconds last_{0};
};

}  // namespace lrpm::capture
