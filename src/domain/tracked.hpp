#pragma once
// A piece of game state that remembers when it was last handed out for
// writing, so the snapshot can reuse what it rendered before instead of
// copying state that did not change. Reading is free; every write goes
// through edit(), which the type system enforces (get() is const).
#include <atomic>
#include <cstdint>
#include <utility>

namespace lrpm::domain {

inline uint64_t next_state_revision() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
class Tracked {
public:
    Tracked() = default;
    explicit Tracked(T value) : value_(std::move(value)) {}

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    // Counts as a change whether or not the caller then writes.
    T& edit() {
        revision_ = next_state_revision();
        return value_;
    }
    // Unique among every tracked value of the process; changes on each edit().
    uint64_t revision() const { return revision_; }

private:
    T value_{};
    uint64_t revision_ = next_state_revision();
};

}  // namespace lrpm::domain
