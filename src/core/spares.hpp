#pragma once
// Spares: the one per-thread pool of working storage. A list, a record or a
// text that the busy paths fill and empty once per datagram or message keeps
// its room (its capacity) between uses instead of being allocated each time.
//
// Each kind of spare is a value type and a tag naming the kind; the tag may
// say how many values the thread keeps (`limit`, default 1), which are worth
// keeping (`keeps(const T&)`, default all) and how one is emptied (`empty(T&)`,
// default its clear()). Two ways in:
// - take() and give(): a value that leaves the scope it was taken in (a
//   record's field list, a text sent in an envelope) is given back by whoever
//   ends up holding it, or never;
// - Lease: a value used within one scope, in place and emptied at its end;
//   a nested lease of the same kind on the same thread gets a fresh value.
//
// Values given back while the thread ends (by other thread-locals that hold
// them) are dropped, not kept.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace lrpm::core {

template <class T, class Tag = T>
class Spares {
public:
    static constexpr std::size_t limit = [] {
        if constexpr (requires { Tag::limit; }) {
            return std::size_t{Tag::limit};
        } else {
            return std::size_t{1};
        }
    }();

    // A kept value when the thread holds one, else a new one.
    static T take() {
        if (closed()) return T{};
        Kept& kept = mine();
        if (kept.count == 0) return T{};
        return std::move(kept.values[--kept.count]);
    }
    // Moves a kept value into `into`; false (and `into` untouched) when none is kept.
    static bool take(T& into) {
        if (closed()) return false;
        Kept& kept = mine();
        if (kept.count == 0) return false;
        into = std::move(kept.values[--kept.count]);
        return true;
    }
    // Empties `value` and keeps it for a later take, when it is worth keeping
    // and the thread keeps fewer than `limit`.
    static void give(T&& value) {
        if constexpr (requires(const T& v) { Tag::keeps(v); }) {
            if (!Tag::keeps(value)) return;
        }
        if (closed()) return;
        Kept& kept = mine();
        if (kept.count >= limit) return;
        empty(value);
        kept.values[kept.count++] = std::move(value);
    }

    // Lends the thread's value of this kind for one scope.
    class Lease {
    public:
        Lease() : owner_(!lent()), value_(owner_ ? &leased() : &nested_.emplace()) { lent() = true; }
        ~Lease() {
            empty(*value_);
            if (owner_) lent() = false;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        bool owner_;
        std::optional<T> nested_;
        T* value_;
    };

    static void empty(T& value) {
        if constexpr (requires(T & v) { Tag::empty(v); }) {
            Tag::empty(value);
        } else {
            value.clear();
        }
    }

private:
    struct Kept {
        Kept() = default;
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        ~Kept() { closed() = true; }
        // Slots past `count` hold moved-from (empty) values.
        std::array<T, limit> values{};
        std::size_t count = 0;
    };
    static Kept& mine() {
        thread_local Kept kept;
        return kept;
    }
    // Trivially destroyed, so it can still be read once `mine()` is gone.
    static bool& closed() {
        thread_local bool flag = false;
        return flag;
    }
    static T& leased() {
        thread_local T value;
        return value;
    }
    static bool& lent() {
        thread_local bool flag = false;
        return flag;
    }
};

}  // namespace lrpm::core
