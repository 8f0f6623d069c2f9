#pragma once
// A mutex-guarded value that is marked poisoned when an exception leaves a
// critical section, so later users can tell that the value may be half-updated.
// Access is still granted after poisoning; each caller decides what poison
// means for it.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace lrpm::core {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_),
              was_poisoned_(other.was_poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // True when the lock was already poisoned when this guard took it.
        bool poisoned() const { return was_poisoned_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner),
              lock_(std::move(lock)),
              exceptions_at_entry_(std::uncaught_exceptions()),
              was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
        bool was_poisoned_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // Waits for the lock.
    Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

    // Never waits: nullopt when another thread holds the lock.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Test hook and explicit marking, e.g. when a caught failure left the value half-updated.
    void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace lrpm::core
