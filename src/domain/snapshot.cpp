/*
 * Assembles game snapshots from the sections that the tracker units declare, and keeps the latest
 * one for readers. The section table is derived once, and its index is common to the table, the
 * state's section cache and the sections of a GameSnapshot, so a position means the same key in
 * all three. A section is either built anew each time or rendered and kept until its revision
 * moves. refresh_latest_snapshot brings the stored snapshot up to date in place, and snapshot_json
 * writes a snapshot as one JSON object.
 */
#include "domain/snapshot.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"
#include "domain/game_state.hpp"

namespace lrpm::domain {

namespace {

// The keys in their order, read off the units once, with their empty forms.
struct SectionTable {
    // Only the first `count` entries are set; the rest stay null and must not be followed.
    std::array<const SnapshotSection*, max_snapshot_sections> sections{};
    std::size_t count = 0;
    std::vector<std::string> faults;
    // Filled by section_table, not by derive_sections, so a table derived only for its faults has
    // them blank.
    std::array<std::string, max_snapshot_sections> empty_forms;
};

// Flattens the units' sections into one sorted list and checks it on the way. Faults are collected
// as text and do not stop the derivation. The table points at the units' own sections, so these
// must outlive it.
SectionTable derive_sections(std::span<const TrackerUnit* const> units) {
    SectionTable table;
    std::vector<const SnapshotSection*> listed;
    for (const TrackerUnit* unit : units) {
        for (const SnapshotSection& section : unit->sections) listed.push_back(&section);
    }
    // The game's keys by their place; a unit's own keys after them, in the table's order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const SnapshotSection* a, const SnapshotSection* b) { return a->order < b->order; });
    constexpr auto game_keys = static_cast<std::size_t>(SnapshotKey::Count);
    std::array<std::size_t, game_keys> named{};
    for (const SnapshotSection* section : listed) {
        const auto order = static_cast<std::size_t>(section->order);
        if (order < game_keys) ++named[order];
        // A section needs either build, or revision and render together: the revision alone tells
        // when a kept text is out of date.
        if (!section->build && !(section->revision && section->render)) {
            table.faults.push_back("key \"" + std::string(section->key) + "\" has no renderer");
        }
    }
    for (std::size_t order = 0; order < game_keys; ++order) {
        // Each game key must have exactly one owner. If two units declare order 3, the fault reads
        // "key 3 is named by 2 units"; a key that nobody declares is named by 0.
        if (named[order] != 1) {
            table.faults.push_back("key " + std::to_string(order) + " is named by " + std::to_string(named[order]) +
                                   " units");
        }
    }
    // The surplus is cut after the fault is noted, since the copy below would otherwise write past
    // the fixed array.
    if (listed.size() > max_snapshot_sections) {
        table.faults.push_back(std::to_string(listed.size()) + " keys, more than a snapshot holds");
        listed.resize(max_snapshot_sections);
    }
    std::copy(listed.begin(), listed.end(), table.sections.begin());
    table.count = listed.size();
    return table;
}

// A rendered key's text as its cache keeps it, rendered again when its
// revision moved; a built key has no kept text (null), it is made each time.
const SnapshotText* kept_section_text(const GameState& state, const SnapshotSection& source, CachedSection& cached) {
    if (source.build) return nullptr;
    const uint64_t revision = source.revision(state);
    // A missing text forces the first rendering, even if the cache's initial revision happens to
    // equal the section's.
    if (!cached.text || cached.revision != revision) {
        cached.text = single_piece(source.render(state));
        cached.revision = revision;
    }
    // Points into the cache, so what it shows changes with the next rendering of this key.
    return &cached.text;
}

SnapshotText section_text(const GameState& state, const SnapshotSection& source, CachedSection& cached) {
    if (const SnapshotText* kept = kept_section_text(state, source, cached)) return *kept;
    return source.build(state);
}

// The first call derives the table and later calls reuse it; C++ makes other threads wait for that
// first initialisation. A renderer run from here must not call back into section_table, because
// re-entering a static's initialisation is undefined.
const SectionTable& section_table() {
    static const SectionTable table = [] {
        SectionTable derived = derive_sections(Trackers::units());
        // Each key's empty form is what it shows of a fresh state, rendered once.
        // On the heap: a fresh state inlined here trips a false "maybe uninitialized" warning
        // in optimised builds.
        const auto fresh = std::make_unique<const GameState>();
        for (std::size_t index = 0; index < derived.count; ++index) {
            const SnapshotSection& section = *derived.sections[index];
            // A throwaway cache with no text, so a rendered key is rendered from the fresh state.
            CachedSection unused;
            derived.empty_forms[index] =
                section.empty ? section.empty() : section_text(*fresh, section, unused)->joined();
        }
        return derived;
    }();
    return table;
}

// The leading comma relies on the capture fields having been written before. The key goes out
// unescaped, so it must hold nothing that JSON would need escaped.
void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// The capture values, ahead of the keys above.
inline constexpr auto snapshot_capture_fields = std::tuple{
    core::json::member("capturing", &GameSnapshot::capturing),
    core::json::member("captureStatus", &GameSnapshot::captureStatus),
    core::json::member("gameFocused", &GameSnapshot::gameFocused),
};

}  // namespace

std::span<const SnapshotSection* const> snapshot_sections() {
    const SectionTable& table = section_table();
    return {table.sections.data(), table.count};
}

std::vector<std::string> snapshot_section_faults(std::span<const TrackerUnit* const> units) {
    return derive_sections(units).faults;
}

// Returns a reference into this snapshot, valid only as long as the snapshot is. An unknown key
// gives a static null text, so the caller must test the result before following it.
const SnapshotText& GameSnapshot::section(std::string_view key) const {
    static const SnapshotText none;
    const SectionTable& table = section_table();
    for (std::size_t index = 0; index < table.count; ++index) {
        if (table.sections[index]->key == key) return sections[index];
    }
    return none;
}

std::string snapshot_json(const GameSnapshot& snapshot) {
    std::string out;
    // The prefixes are written as they come; this function itself adds only the closing brace.
    core::json::for_each_field<snapshot_capture_fields, core::json::KeyOrder::Declared>(
        snapshot, [&out](std::string_view prefix, std::size_t, const auto& value) {
            out += prefix;
            core::json::append_field_value(out, value);
        });
    const SectionTable& table = section_table();
    for (std::size_t index = 0; index < table.count; ++index) {
        append_key(out, table.sections[index]->key);
        // A null text, as in a snapshot whose sections were not filled, is written as the key's
        // empty form, so the object still holds every key of the table.
        if (const SnapshotText& text = snapshot.sections[index]) {
            text->append_to(out);
        } else {
            out += table.empty_forms[index];
        }
    }
    out += '}';
    return out;
}

// Writes to the state's section cache even through the const reference, so two threads must not
// run this on one state at once.
GameSnapshot build_snapshot(const GameState& state) {
    GameSnapshot snapshot;
    snapshot.capturing = state.capturing;
    snapshot.captureStatus = state.captureStatus;
    snapshot.gameFocused = state.gameFocused;
    const SectionTable& table = section_table();
    for (std::size_t index = 0; index < table.count; ++index) {
        snapshot.sections[index] = section_text(state, *table.sections[index], state.snapshotCache.sections[index]);
    }
    return snapshot;
}

void refresh_latest_snapshot(LatestSnapshotStore& store, const GameState& state) {
    const SectionTable& table = section_table();
    // Every key's text first, with only the game-state lock held: a reader
    // of the store waits for the swap of what changed, not for the rendering.
    std::array<SnapshotText, max_snapshot_sections> built;
    // Each entry points either into the state's cache or at the same index of `built`, which
    // therefore has to live until the swap below is done.
    std::array<const SnapshotText*, max_snapshot_sections> texts{};
    for (std::size_t index = 0; index < table.count; ++index) {
        const SnapshotSection& source = *table.sections[index];
        texts[index] = kept_section_text(state, source, state.snapshotCache.sections[index]);
        if (!texts[index]) {
            built[index] = source.build(state);
            texts[index] = &built[index];
        }
    }
    auto guard = store.lock();
    // The section cache has been updated by now, but the stored snapshot stays as it was.
    if (guard.poisoned()) return;
    // The first refresh creates the snapshot in place, and the loop below then fills its sections.
    GameSnapshot& stored = guard->has_value() ? **guard : guard->emplace();
    stored.capturing = state.capturing;
    if (stored.captureStatus != state.captureStatus) stored.captureStatus = state.captureStatus;
    stored.gameFocused = state.gameFocused;
    for (std::size_t index = 0; index < table.count; ++index) {
        SnapshotText& held = stored.sections[index];
        if (held == *texts[index]) continue;
        // A text made in this call is not needed again and can be moved. A kept text must be
        // copied: moving it would take it out of the state's cache.
        if (texts[index] == &built[index]) {
            held = std::move(built[index]);
        } else {
            held = *texts[index];
        }
    }
}

// Replaces the whole stored snapshot, where refresh_latest_snapshot touches only the sections that
// differ.
void store_latest_snapshot(LatestSnapshotStore& store, GameSnapshot snapshot) {
    auto guard = store.lock();
    if (guard.poisoned()) return;
    *guard = std::move(snapshot);
}

// Hands out a copy made under the lock, so the caller can read it while later refreshes change the
// store. Before the first store, or with a poisoned lock, the result is the empty snapshot.
GameSnapshot latest_snapshot(LatestSnapshotStore& store) {
    auto guard = store.lock();
    if (guard.poisoned() || !guard->has_value()) return empty_snapshot();
    return **guard;
}

}  // namespace lrpm::domain
