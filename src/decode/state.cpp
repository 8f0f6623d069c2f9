/*
 * Finds, adds and drops entries in the decoder's tables while keeping each within its bound.
 * Behaviour types sit in sorted component lists, and fragments gather per message until the last
 * slot is filled. Duplicate entries pair a hash table with a queue of stores that the purge reads
 * from its front. The running counts size_ and total_bytes_ must change together with the
 * containers they describe.
 */
#include "decode/state.hpp"

#include <algorithm>

#include <charconv>
#include <limits>

namespace lrpm::decode {

std::string behaviour_key(int32_t object_id, uint8_t component_index) {
    std::string key = std::to_string(object_id);
    key.push_back(':');
    key += std::to_string(component_index);
    return key;
}

// ---------------------------------------------------------------------------

namespace {

// Where a component index is, or belongs, in an object's components.
template <class Components>
auto component_at(Components& components, uint8_t index) {
    // An object's components mostly run 0, 1, 2, ... without a gap; the
    // entry of an index then sits at that position (the entries are sorted
    // and unique, so none before it can be at or above the index).
    if (index < components.size() && components[index].first == index) return components.begin() + index;
    // With components 0, 2, 5, index 2 fails the test above (position 2 holds 5) and is found here
    // at position 1. An absent index gives its insertion place, possibly the end, so a caller that
    // isn't sure must compare the index.
    return std::lower_bound(components.begin(), components.end(), index,
                            [](const auto& entry, uint8_t key) { return entry.first < key; });
}

}  // namespace

// The pointer leads into the object's component vector, so a later insert for that object or a
// clear can invalidate it.
const std::string* BehaviourTable::find(BehaviourKey key) const {
    const auto object = objects_.find(key.objectId);
    if (object == objects_.end()) return nullptr;
    const auto at = component_at(object->second, key.componentIndex);
    return at != object->second.end() && at->first == key.componentIndex ? &at->second : nullptr;
}

void BehaviourTable::make_room() {
    // Only traffic that never starts a new connection gets here: start over
    // as a new connection would.
    if (size_ >= max_entries) clear();
}

void BehaviourTable::set(BehaviourKey key, std::string type_name) {
    if (contains(key)) {
        // The key is known to exist, so objects_[] adds no object and the position is the exact
        // entry.
        component_at(objects_[key.objectId], key.componentIndex)->second = std::move(type_name);
        return;
    }
    insert(key, std::move(type_name));
}

bool BehaviourTable::add_if_absent(BehaviourKey key, std::string_view type_name) {
    if (contains(key)) return false;
    insert(key, std::string(type_name));
    return true;
}

void BehaviourTable::insert(BehaviourKey key, std::string&& type_name) {
    // Must come before the reference below is taken, since a clear destroys the component list it
    // would refer to.
    make_room();
    Components& components = objects_[key.objectId];
    // Inserting at the lower bound keeps the list ascending; the vector would accept a second
    // entry for the same index, hence the callers' check that the key is absent.
    components.emplace(component_at(components, key.componentIndex), key.componentIndex, std::move(type_name));
    ++size_;
}

ComponentMap BehaviourTable::components_of(int32_t object_id) const {
    ComponentMap out;
    if (const Components* known = components(object_id)) {
        for (const auto& [index, type] : *known) out.emplace(index, type);
    }
    return out;
}

const BehaviourTable::Components* BehaviourTable::components(int32_t object_id) const {
    const auto object = objects_.find(object_id);
    return object == objects_.end() ? nullptr : &object->second;
}

// ---------------------------------------------------------------------------

int64_t whole_seconds_between(core::MonoTime earlier, core::MonoTime later) {
    if (later <= earlier) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

const SplitStore::Entry* SplitStore::find(SplitKey key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void SplitStore::erase(std::map<SplitKey, Entry>::iterator it) {
    // Read before the entry is destroyed.
    total_bytes_ -= it->second.bytes;
    entries_.erase(it);
}

void SplitStore::expire(core::MonoTime now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken first, because erasing invalidates only the erased entry's iterator.
        auto next = std::next(it);
        if (now - it->second.last_fragment >= max_idle) erase(it);
        it = next;
    }
}

// Scans all entries for the earliest last fragment; on a tie the lower key goes. Does nothing when
// `keep` is the only entry.
void SplitStore::drop_oldest_except(SplitKey keep) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == keep) continue;
        if (oldest == entries_.end() || it->second.last_fragment < oldest->second.last_fragment) oldest = it;
    }
    if (oldest != entries_.end()) erase(oldest);
}

std::optional<std::vector<uint8_t>> SplitStore::put(uint32_t tick, uint16_t index, uint16_t count,
                                                    std::vector<uint8_t> fragment) {
    // Also turns away a count of 0, so an entry always has at least one slot to fill.
    if (index >= count) return std::nullopt;
    const core::MonoTime now = core::clock().monotonic_now();
    expire(now);

    const SplitKey key{tick, count};
    // An empty fragment costs 32, one of 1,000 bytes 1,032.
    const std::size_t cost = fragment.size() + fragment_overhead;
    if (cost > max_total_bytes) return std::nullopt;  // could never be kept

    auto it = entries_.find(key);
    if (it == entries_.end()) {
        while (entries_.size() >= max_entries) drop_oldest_except(key);
        it = entries_.emplace(key, Entry{count, {}, 0, now}).first;
    }
    Entry& entry = it->second;
    entry.last_fragment = now;
    auto slot = entry.fragments.find(index);
    if (slot != entry.fragments.end()) {
        // The old cost leaves both counts before the new one is added below: replacing 100 bytes
        // with 120 takes off 132 and adds 152.
        const std::size_t old_cost = slot->second.size() + fragment_overhead;
        entry.bytes -= old_cost;
        total_bytes_ -= old_cost;
        slot->second = std::move(fragment);
    } else {
        slot = entry.fragments.emplace(index, std::move(fragment)).first;
    }
    entry.bytes += cost;
    total_bytes_ += cost;

    // Keep the total bounded, giving up older messages before this one.
    while (total_bytes_ > max_total_bytes && entries_.size() > 1) drop_oldest_except(key);
    // This message alone is over the limit, so all its fragments are given up.
    if (total_bytes_ > max_total_bytes) {
        erase(entries_.find(key));
        return std::nullopt;
    }

    // Slots are unique and below the count, so equal numbers mean no gap: slots 0 and 2 of 3 still
    // wait.
    if (entry.fragments.size() < entry.count) return std::nullopt;
    std::size_t joined_size = 0;
    for (const auto& [slot_index, bytes] : entry.fragments) joined_size += bytes.size();
    std::vector<uint8_t> joined;
    joined.reserve(joined_size);
    // The map runs in ascending slot order, whatever order the fragments arrived in.
    for (const auto& [slot_index, bytes] : entry.fragments) joined.insert(joined.end(), bytes.begin(), bytes.end());
    // Only after the join, as this destroys the fragments and leaves `entry` dangling.
    erase(it);
    return joined;
}

// ---------------------------------------------------------------------------

const DuplicateEntry* DuplicateMap::find(DuplicateKey key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void DuplicateMap::store(DuplicateKey key, DuplicateEntry entry) {
    // Added even when the key is already present, so one key can have several records here.
    stored_in_order_.emplace_back(key, entry.timeSeen);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second = entry;
    } else if (!spare_nodes_.empty()) {
        Entries::node_type node = std::move(spare_nodes_.back());
        spare_nodes_.pop_back();
        // A node's key can be changed only while it is outside the map; reusing the node saves an
        // allocation.
        node.key() = key;
        node.mapped() = entry;
        entries_.insert(std::move(node));
    } else {
        entries_.emplace(key, entry);
    }
}

// With a maximum age of 5, a key stored at 10 s and again at 12 s survives a purge at 15 s: the
// first record is dropped, but the entry's time is 12, and the second record's age of 3 ends the
// loop.
void DuplicateMap::purge_older_than(core::MonoTime now, int64_t max_age_seconds) {
    while (!stored_in_order_.empty()) {
        const auto& [key, stored_at] = stored_in_order_.front();
        // Stopping at the first young record relies on stores coming in time order.
        if (whole_seconds_between(stored_at, now) < max_age_seconds) break;
        auto it = entries_.find(key);
        // A key stored again later keeps its newer entry.
        if (it != entries_.end() && it->second.timeSeen == stored_at) {
            if (spare_nodes_.size() < kept_spare_nodes) {
                spare_nodes_.push_back(entries_.extract(it));
            } else {
                entries_.erase(it);
            }
        }
        // Last, because `key` and `stored_at` refer into this record.
        stored_in_order_.pop_front();
    }
}

}  // namespace lrpm::decode
