#pragma once
// A piece of game state that remembers when it last changed, so the snapshot
// can reuse what it rendered before instead of copying state that did not
// change. Reading is free; every write goes through edit() or update(),
// which the type system enforces (get() is const).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // Runs `change` on a copy and keeps it only when it differs from the
    // value, so the revision moves on a real change only. For small records.
    template <class F>
    decltype(auto) update(F&& change) {
        T next = value_;
        struct Commit {
            Tracked& self;
            T& next;
            ~Commit() {
                if (!(next == self.value_)) {
                    self.value_ = std::move(next);
                    self.revision_ = next_state_revision();
                }
            }
        } commit{*this, next};
        return change(next);
    }
    // Unique among every tracked value of the process; changes on each write.
    uint64_t revision() const { return revision_; }

private:
    T value_{};
    uint64_t revision_ = next_state_revision();
};

// One field of a record whose writes must move the record's revision: reads
// look like the plain value (an optional, a map or a set), writes go through
// assignment or the mutators below, each of which takes a new revision when
// it may have changed the value.
template <class T>
class Watched {
public:
    Watched() = default;
    explicit Watched(T value) : value_(std::move(value)) {}
    Watched& operator=(T value) {
        if (!(value == value_)) {
            value_ = std::move(value);
            bump();
        }
        return *this;
    }

    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    uint64_t revision() const { return revision_; }
    // Any other write: counts as a change.
    T& edit() {
        bump();
        return value_;
    }
    // A write its readers are not to take for a change, because it is
    // announced another way; the revision stays. Say why where it is used.
    T& edit_unannounced() { return value_; }

    // Optional-like reads.
    explicit operator bool() const requires requires(const T& v) { v.has_value(); }
    { return value_.has_value(); }
    bool has_value() const requires requires(const T& v) { v.has_value(); }
    { return value_.has_value(); }
    decltype(auto) operator*() const requires requires(const T& v) { *v; }
    { return *value_; }
    auto operator->() const requires requires(const T& v) { v.has_value(); }
    { return &*value_; }
    template <class U>
    auto value_or(U&& fallback) const requires requires(const T& v) {
        v.value_or(fallback);
    }
    { return value_.value_or(std::forward<U>(fallback)); }
    void reset() requires requires(T& v) { v.reset(); }
    {
        if (value_.has_value()) {
            value_.reset();
            bump();
        }
    }

    // Container-like reads.
    auto begin() const requires requires(const T& v) { v.begin(); }
    { return value_.begin(); }
    auto end() const requires requires(const T& v) { v.end(); }
    { return value_.end(); }
    std::size_t size() const requires requires(const T& v) { v.size(); }
    { return value_.size(); }
    bool empty() const requires requires(const T& v) { v.empty(); }
    { return value_.empty(); }
    template <class K>
    auto find(const K& key) const requires requires(const T& v) {
        v.find(key);
    }
    { return value_.find(key); }
    template <class K>
    bool contains(const K& key) const requires requires(const T& v) {
        v.contains(key);
    }
    { return value_.contains(key); }
    template <class K>
    std::size_t count(const K& key) const requires requires(const T& v) {
        v.count(key);
    }
    { return value_.count(key); }
    template <class K>
    decltype(auto) at(const K& key) const requires requires(const T& v) {
        v.at(key);
    }
    { return value_.at(key); }
    template <class K>
    decltype(auto) operator[](const K& key) const requires requires(const T& v) {
        v[key];
    }
    { return value_[key]; }

    // Container-like writes.
    template <class K>
    decltype(auto) operator[](K&& key) requires requires(T& v) {
        v[std::forward<K>(key)];
    }
    {
        bump();
        return value_[std::forward<K>(key)];
    }
    template <class... A>
    auto insert(A&&... args) requires requires(T& v) {
        v.insert(std::forward<A>(args)...).second;
    }
    {
        auto result = value_.insert(std::forward<A>(args)...);
        if (result.second) bump();
        return result;
    }
    template <class K>
    std::size_t erase(const K& key) requires requires(T& v) {
        v.erase(key);
    }
    {
        const std::size_t erased = value_.erase(key);
        if (erased) bump();
        return erased;
    }
    void clear() requires requires(T& v) { v.clear(); }
    {
        if (!value_.empty()) {
            value_.clear();
            bump();
        }
    }
    // Stores `value` under `key`; a new revision only when it differs.
    template <class K, class V>
    void assign(const K& key, V&& value) requires requires(T& v) {
        v.find(key)->second == value;
    }
    {
        const auto found = value_.find(key);
        if (found != value_.end() && found->second == value) return;
        value_.insert_or_assign(key, std::forward<V>(value));
        bump();
    }

    friend bool operator==(const Watched& a, const T& b) { return a.value_ == b; }
    friend bool operator==(const Watched& a, const Watched& b) { return a.value_ == b.value_; }

private:
    void bump() { revision_ = next_state_revision(); }

    T value_{};
    uint64_t revision_ = next_state_revision();
};

// A record's fields, each listed once, so that what a kept answer is worked
// out from is read off one list instead of being kept in step by hand:
// `WatchedField` names a Watched field and the readers (a mask of the
// record's own reader bits; all of them unless given) whose kept answers are
// worked out from it; `OtherField` names one that is not part of what the
// record knows (write order, caches). The list must name every field of the
// record (an aggregate): one added without a line of its own fails to compile.
template <auto Member, uint32_t Readers = ~uint32_t{0}>
struct WatchedField {};
template <auto Member>
struct OtherField {};

// How many fields an aggregate has: the most initializers it takes.
namespace detail {
struct AnyField {
    template <class T>
    operator T() const;
};
template <class T, class... Fields>
constexpr std::size_t aggregate_field_count() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return aggregate_field_count<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}
inline constexpr uint32_t every_field = ~uint32_t{0};
template <uint32_t Wanted, class Record, auto Member, uint32_t Readers>
uint64_t revision_of(const Record& record, WatchedField<Member, Readers>) {
    return Wanted == every_field || (Readers & Wanted) != 0 ? (record.*Member).revision() : 0;
}
template <uint32_t Wanted, class Record, auto Member>
uint64_t revision_of(const Record&, OtherField<Member>) {
    return 0;
}
}  // namespace detail

template <class Record, class... Fields>
struct FieldList {
    static_assert(detail::aggregate_field_count<Record>() == sizeof...(Fields),
                  "every field of the record is listed once");
    // The newest revision among the Watched fields that a reader in
    // `Readers` reads. Revisions only grow, so it moves whenever one of
    // those fields is written.
    template <uint32_t Readers>
    static uint64_t revision(const Record& record) {
        uint64_t newest = 0;
        ((newest = std::max(newest, detail::revision_of<Readers>(record, Fields{}))), ...);
        return newest;
    }
    // The same over every Watched field, whoever reads it.
    static uint64_t revision(const Record& record) { return revision<detail::every_field>(record); }
};

// The ids of the entries a table's writers touched, newest last, so that a
// renderer can redo only those. Only the newest `capacity` notes are kept: a
// reader that fell further behind renders the whole table again.
class ChangeJournal {
public:
    static constexpr std::size_t capacity = 256;

    void note(int32_t id) {
        ids_[sequence_ % capacity] = id;
        ++sequence_;
    }
    uint64_t sequence() const { return sequence_; }
    // Appends the ids noted since `since`, oldest first; false when some of
    // them are no longer kept (or `since` is not a sequence of this journal).
    bool ids_since(uint64_t since, std::vector<int32_t>& out) const {
        if (since > sequence_ || sequence_ - since > capacity) return false;
        for (uint64_t at = since; at < sequence_; ++at) out.push_back(ids_[at % capacity]);
        return true;
    }

private:
    std::array<int32_t, capacity> ids_{};
    uint64_t sequence_ = 0;
};

// A table of entries by object id whose every write notes the id it wrote
// in the table's journal, so that a renderer of the table can redo only the
// entries that changed. Reads look like the map's; the writers below are the
// only way in, and each notes the id of the one entry it may change.
template <class V>
class JournaledTable {
public:
    using Map = std::map<int32_t, V>;

    const V* find(int32_t id) const {
        const auto found = entries_.find(id);
        return found == entries_.end() ? nullptr : &found->second;
    }
    bool contains(int32_t id) const { return entries_.contains(id); }
    const V& at(int32_t id) const { return entries_.at(id); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    typename Map::const_iterator begin() const { return entries_.begin(); }
    typename Map::const_iterator end() const { return entries_.end(); }
    const ChangeJournal& changes() const { return changes_; }

    // Hands the entry of `id` (created with its default value when missing)
    // to `change`.
    template <class Change>
    const V& write(int32_t id, Change&& change) {
        changes_.note(id);
        V& entry = entries_[id];
        change(entry);
        return entry;
    }
    // Replaces the entry of `id`.
    const V& assign(int32_t id, V value) {
        changes_.note(id);
        return entries_.insert_or_assign(id, std::move(value)).first->second;
    }
    // Removes the entry of `id` and hands it over; none when there was none.
    std::optional<V> take(int32_t id) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) return std::nullopt;
        changes_.note(id);
        std::optional<V> taken(std::move(found->second));
        entries_.erase(found);
        return taken;
    }
    void erase(int32_t id) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) return;
        changes_.note(id);
        entries_.erase(found);
    }
    // Removes every entry for which `drop(id, entry)` holds.
    template <class Drop>
    void erase_if(Drop&& drop) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!drop(it->first, it->second)) {
                ++it;
                continue;
            }
            changes_.note(it->first);
            it = entries_.erase(it);
        }
    }

private:
    Map entries_;
    ChangeJournal changes_;
};

// Which keys of a table were written most recently, so that a table with a
// limit can drop the entry written longest ago. The keys sit in a list in
// the order of their last write, found through a hash index; a write of a
// known key moves its node to the newest end, so nothing is allocated then.
template <class K>
class Recency {
public:
    Recency() = default;
    Recency(const Recency& other) : order_(other.order_), next_(other.next_) { index_all(); }
    Recency& operator=(const Recency& other) {
        if (this != &other) {
            order_ = other.order_;
            next_ = other.next_;
            index_all();
        }
        return *this;
    }
    // Moving hands the list's nodes over, so the index stays valid.
    Recency(Recency&&) noexcept = default;
    Recency& operator=(Recency&&) noexcept = default;

    void touch(const K& key) {
        const auto [slot, added] = where_.try_emplace(key);
        if (added) {
            slot->second = order_.insert(order_.end(), key);
        } else {
            order_.splice(order_.end(), order_, slot->second);
        }
        ++next_;
    }
    void forget(const K& key) {
        const auto slot = where_.find(key);
        if (slot == where_.end()) return;
        order_.erase(slot->second);
        where_.erase(slot);
    }
    void clear() {
        where_.clear();
        order_.clear();
    }
    std::size_t size() const { return order_.size(); }
    bool contains(const K& key) const { return where_.contains(key); }
    // The key written longest ago, or none.
    std::optional<K> oldest() const {
        if (order_.empty()) return std::nullopt;
        return order_.front();
    }
    // The same keys in the same order, after as many writes.
    bool operator==(const Recency& other) const { return next_ == other.next_ && order_ == other.order_; }

private:
    void index_all() {
        where_.clear();
        where_.reserve(order_.size());
        for (auto it = order_.begin(); it != order_.end(); ++it) where_.emplace(*it, it);
    }

    std::list<K> order_;  // oldest first
    std::unordered_map<K, typename std::list<K>::iterator> where_;
    uint64_t next_ = 0;
};

// Drops the keys written longest ago (through `erase`, which removes a key
// from the table) until at most `limit` remain in `order`.
template <class K, class Erase>
void keep_newest(Recency<K>& order, std::size_t limit, Erase&& erase) {
    while (order.size() > limit) {
        const K oldest = *order.oldest();
        order.forget(oldest);
        erase(oldest);
    }
}

// Drops the records with the lowest `tick` (the ones written longest ago in
// this connection) until `table` holds at most `limit`. Returns how many went.
template <class Map>
std::size_t keep_latest_ticks(Map& table, std::size_t limit) {
    std::size_t dropped = 0;
    while (table.size() > limit) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->second.tick < oldest->second.tick) oldest = it;
        }
        table.erase(oldest);
        ++dropped;
    }
    return dropped;
}

}  // namespace lrpm::domain
