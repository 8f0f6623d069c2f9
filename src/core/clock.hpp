#pragma once
// The process clock, injectable so that tests of time rules run in virtual
// time. Everything that needs "now" asks core::clock().
#include <atomic>
#include <chrono>

namespace lrpm::core {

using MonoTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonic_now() const = 0;
    virtual UtcTime utc_now() const = 0;
};

class SystemClock final : public Clock {
public:
    MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
};

// Virtual time: only moves when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime utc_start = UtcTime(std::chrono::seconds(1'767'225'600)))
        : mono_(MonoTime(std::chrono::hours(1)).time_since_epoch().count()),
          utc_(utc_start.time_since_epoch().count()) {}
    // Read on every datagram of a replay: plain atomic loads, no lock.
    MonoTime monotonic_now() const override {
        return MonoTime(MonoTime::duration(mono_.load(std::memory_order_acquire)));
    }
    UtcTime utc_now() const override { return UtcTime(UtcTime::duration(utc_.load(std::memory_order_acquire))); }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        mono_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(by).count(), std::memory_order_acq_rel);
        utc_.fetch_add(std::chrono::duration_cast<UtcTime::duration>(by).count(), std::memory_order_acq_rel);
    }
    void set_utc(UtcTime utc) { utc_.store(utc.time_since_epoch().count(), std::memory_order_release); }

private:
    std::atomic<MonoTime::rep> mono_;
    std::atomic<UtcTime::rep> utc_;
};

// The process-wide clock (a SystemClock unless replaced).
const Clock& clock();
// Replaces the process-wide clock; nullptr restores the system clock. The
// caller keeps the clock alive while it is installed.
void set_clock(const Clock* replacement);

// Installs a clock for the lifetime of a scope (tests, replay).
class ScopedClock {
public:
    explicit ScopedClock(const Clock& c) { set_clock(&c); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace lrpm::core
