#include "core/worker_pool.hpp"

#include <system_error>
#include <utility>

#include "core/thread_name.hpp"

namespace lrpm::core {

WorkerPool::WorkerPool(std::string name, std::size_t workers, std::size_t queue_limit)
    : name_(std::move(name)), worker_limit_(workers), queue_limit_(queue_limit) {}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    changed_.notify_all();
    dropped.clear();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

bool WorkerPool::try_post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    // One more worker while every running one is busy, up to the limit.
    if (idle_ <= queue_.size() && workers_.size() < worker_limit_) {
        try {
            workers_.emplace_back([this] {
                name_this_thread(name_);
                serve();
            });
        } catch (const std::system_error&) {
            // No thread to spare: the workers already running take the job.
        }
    }
    if (workers_.empty()) return false;
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_one();
    return true;
}

std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WorkerPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the next wait
        lock.lock();
    }
}

}  // namespace lrpm::core
