/*
 * Queues tasks posted from any thread and runs them in posting order on the thread that calls
 * run_pending or run_until. One mutex guards the queue, the owner and the closed flag, but is
 * released while a task runs. Closing is final: later posts fail and waiting tasks are discarded.
 */
#include "platform/headless/main_thread.hpp"

namespace lrpm::platform::headless {

core::Status HeadlessMainThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return core::fail("event loop closed");
        queue_.push_back(std::move(task));
    }
    arrived_.notify_all();
    return {};
}

bool HeadlessMainThread::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == owner_;
}

void HeadlessMainThread::bind_to_current_thread() {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
}

size_t HeadlessMainThread::run_pending() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the mutex, since a task that calls post, pending or close would otherwise
        // lock it a second time.
        task();
        ++ran;
    }
}

bool HeadlessMainThread::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        run_pending();
        if (done()) return true;
        // The limit is checked only between rounds, so a long task can overrun it. done() is asked
        // once more because another thread may have changed the answer since.
        if (std::chrono::steady_clock::now() >= give_up) return done();
        // Short waits, so that a condition changed by another thread without
        // posting anything is seen too.
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !queue_.empty() || closed_; });
    }
}

size_t HeadlessMainThread::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void HeadlessMainThread::close() {
    // Declared outside the locked block, so the dropped tasks and whatever they captured are
    // destroyed after the mutex is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    arrived_.notify_all();
}

bool HeadlessMainThread::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace lrpm::platform::headless
