#pragma once
// Per-thread working storage for the busy paths: a list or record that is
// filled and emptied once per datagram or message keeps its capacity between
// uses instead of being allocated each time. A nested use on the same thread
// (a sink that feeds the pipeline while it is sending) gets a fresh value.
#include <optional>
#include <utility>

namespace lrpm::domain {

// Lends the thread's value of type T, tagged by Tag, emptied through
// `empty(T&)` when the lease ends.
template <class T, class Tag, void (*Empty)(T&)>
class ScratchLease {
public:
    ScratchLease() : owner_(!in_use()), value_(owner_ ? &shared() : &nested_.emplace()) { in_use() = true; }
    ~ScratchLease() {
        Empty(*value_);
        if (owner_) in_use() = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    static T& shared() {
        thread_local T value;
        return value;
    }
    static bool& in_use() {
        thread_local bool flag = false;
        return flag;
    }

    bool owner_;
    std::optional<T> nested_;
    T* value_;
};

}  // namespace lrpm::domain
