/*
 * Carries the detected character and known actors from the game state to the settings in two
 * stages. take_persist_copy lifts the values out of the registry, so persist_step can work without
 * reading the game state. persist_step passes the copy through the throttle and, when one is due,
 * merges it inside core::update_settings. The throttle's lock is held only while the due copy is
 * chosen, not during the settings update.
 */
#include "domain/persist.hpp"

#include <utility>

#include "core/text.hpp"
#include "decode/identity.hpp"
#include "domain/game_state.hpp"

namespace lrpm::domain {

namespace {

// Whole seconds between two instants, the fraction dropped.
int64_t whole_seconds(core::MonoTime earlier, core::MonoTime later) {
    // An instant that is not later counts as zero seconds, so the throttle keeps waiting.
    if (later <= earlier) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

// Takes the pending copy when the window since the last attempt is over.
std::optional<PersistCopy> take_due_copy(PersistThrottle& throttle, std::optional<PersistCopy> fresh) {
    auto guard = throttle.lock();
    if (guard.poisoned()) return std::nullopt;
    PersistThrottleState& state = *guard;
    // A newer copy replaces one still waiting; a call without a copy leaves the waiting one in
    // place.
    if (fresh) state.pending = std::move(fresh);
    if (!state.pending) return std::nullopt;
    const core::MonoTime now = core::clock().monotonic_now();
    // Whole seconds are compared: 1.9 s after the last attempt reads as 1 and waits, 2.0 s reads
    // as 2 and goes on. Without an earlier attempt the copy is due at once.
    if (state.lastAttempt && whole_seconds(*state.lastAttempt, now) <= 1) return std::nullopt;
    // Stamped before the save is tried, so a save that fails uses up the window too.
    state.lastAttempt = now;
    // The exchange leaves pending disengaged; a plain move would leave it engaged with a
    // moved-from copy, which would count as due again later.
    return std::exchange(state.pending, std::nullopt);
}

}  // namespace

PersistCopy take_persist_copy(const GameState& state) {
    const ActorRegistry& registry = state.registry;
    return PersistCopy{
        .localName = registry.localName,
        .localClass = registry.localClass,
        .localArchetypeId = registry.localArchetypeId,
        .classConfirmed = registry.classConfirmed,
        .knownActors = known_actors_list(registry),
    };
}

bool cached_actors_eq(const std::vector<core::CachedActor>& a, const std::vector<core::CachedActor>& b,
                      std::size_t count) {
    // Guards the indexing below; a count of 0 makes the lists equal.
    if (a.size() < count || b.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i].actorId != b[i].actorId || a[i].name != b[i].name || a[i].className != b[i].className ||
            a[i].archetypeId != b[i].archetypeId) {
            return false;
        }
    }
    return true;
}

bool merge_persist_copy(core::Settings& settings, const PersistCopy& copy) {
    bool changed = false;
    if (copy.localName) {
        std::string candidate(core::trim_unicode_whitespace(*copy.localName));
        // An implausible name leaves the stored one as it is.
        if (decode::is_plausible_player_name(candidate) && candidate != settings.localCharacterName) {
            settings.localCharacterName = std::move(candidate);
            changed = true;
        }
    }
    // Class and archetype are taken over only once confirmed, and an absent value does not erase a
    // stored one.
    if (copy.classConfirmed) {
        if (copy.localClass) {
            std::string class_name(core::trim_unicode_whitespace(*copy.localClass));
            if (!class_name.empty() && class_name != settings.localClassName) {
                settings.localClassName = std::move(class_name);
                changed = true;
            }
        }
        if (copy.localArchetypeId && settings.localArchetypeId != copy.localArchetypeId) {
            settings.localArchetypeId = copy.localArchetypeId;
            changed = true;
        }
    }
    // An empty list does not wipe the stored actors. Sizes are compared first, so the count fits
    // both lists; the same actors in another order count as a change.
    if (!copy.knownActors.empty() &&
        (copy.knownActors.size() != settings.knownActors.size() ||
         !cached_actors_eq(copy.knownActors, settings.knownActors, copy.knownActors.size()))) {
        settings.knownActors = copy.knownActors;
        changed = true;
    }
    return changed;
}

void persist_step(PersistThrottle& throttle, std::optional<PersistCopy> fresh) {
    std::optional<PersistCopy> due = take_due_copy(throttle, std::move(fresh));
    if (!due) return;
    // Unreadable settings and a failed save end the step without a trace.
    (void)core::update_settings([&](core::Settings& settings) { return merge_persist_copy(settings, *due); });
}

}  // namespace lrpm::domain
