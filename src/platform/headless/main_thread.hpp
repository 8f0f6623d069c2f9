#pragma once
// A main-thread task queue that tests run by hand: posted tasks wait until
// the test (the "main thread") runs them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/main_thread.hpp"

namespace lrpm::platform::headless {

class HeadlessMainThread final : public MainThread {
public:
    HeadlessMainThread() : owner_(std::this_thread::get_id()) {}

    core::Status post(std::function<void()> task) override;
    bool is_main_thread() const override;

    // Makes the calling thread the main thread.
    void bind_to_current_thread();
    // Runs the tasks queued so far and those they queue, until the queue is
    // empty; returns how many ran. Main thread only.
    size_t run_pending();
    // Runs tasks as they arrive until `done()` holds or `limit` of real time
    // has passed waiting for work from other threads; answers `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t pending() const;
    // After close, post fails with "event loop closed" and queued tasks are dropped.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> queue_;
    std::thread::id owner_;
    bool closed_ = false;
};

}  // namespace lrpm::platform::headless
