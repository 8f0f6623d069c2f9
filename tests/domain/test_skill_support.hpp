/*
 * Drives the live skill state from hand-made messages under virtual time. A test describes a
 * message by its fields; rpc_message or sync_message turns them into a decoded message, and
 * SkillFixture passes it to skills_on_message together with its registry. The sprite store is
 * reached through a global hook, which the fake fills when built and empties when destroyed.
 * Changes are judged against a remembered mark, so a test takes the pending changes first, then
 * acts, then asks what is pending.
 */
#pragma once
// What the skill, status and vitals tests share: a small sprite store
// installed for the test's lifetime, decoded messages built from fields, and
// a registry that knows the local player.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/live_skill_state.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::domain::testing {

// Keeps ASCII letters and digits only, in lower case: "Fire_Ball 2" becomes "fireball2". Text
// without any of them gives an empty string, so two such ids count as equal.
inline std::string normalized_key(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Catalog lookups by the lower-cased id, then its normalized form; image
// files indexed by their lower-cased name.
class FakeSpriteStore final : public LockedSprites {
public:
    FakeSpriteStore() {
        // The hook holds this object's address and reads poisoned at each visit, so a test can
        // flip the flag at any time.
        install_sprite_store([this](const SpriteVisitor& visit) { visit(poisoned ? nullptr : this); });
    }
    // Empties the hook so that no later lookup reaches a destroyed object. It does not put back a
    // store installed earlier.
    ~FakeSpriteStore() override { install_sprite_store({}); }
    // A copy would not be the object the hook points to, and destroying it would empty the hook
    // for the original.
    FakeSpriteStore(const FakeSpriteStore&) = delete;
    FakeSpriteStore& operator=(const FakeSpriteStore&) = delete;

    void add_skill(SkillCatalogEntry entry) {
        // May move the stored entries, so a pointer from an earlier lookup is not valid after an
        // add.
        skills_.push_back(std::move(entry));
        note_sprite_store_changed();
    }
    void add_status(StatusInfo entry) {
        statuses_.push_back(std::move(entry));
        note_sprite_store_changed();
    }
    void add_file(std::string_view key) {
        files_.insert(core::to_ascii_lower(key));
        note_sprite_store_changed();
    }

    const SkillCatalogEntry* lookup_skill_entry(std::string_view id) const override { return find(skills_, id); }
    const StatusInfo* lookup_status_entry(std::string_view id) const override { return find(statuses_, id); }
    // A hit by lower-cased name returns the key as it was asked, "Fire_Ball" for the file
    // "fire_ball". Otherwise the normalized form is tried and returned, so "Fire Ball" finds
    // "fireball" but not "fire_ball".
    std::optional<std::string> find_sprite_key(std::string_view key) const override {
        if (files_.contains(core::to_ascii_lower(key))) return std::string(key);
        const std::string normal = normalized_key(key);
        if (files_.contains(normal)) return normal;
        return std::nullopt;
    }
    bool has_sprite_file(std::string_view key) const override { return files_.contains(core::to_ascii_lower(key)); }

    bool poisoned = false;

private:
    // Two passes, so that a match by lower-cased id anywhere wins over a looser one earlier in the
    // list. With "Fire_Ball" before "FireBall", a search for "fireball" returns the second. Among
    // equal ids the first one added wins.
    template <class Entry>
    static const Entry* find(const std::vector<Entry>& entries, std::string_view id) {
        for (const Entry& e : entries) {
            if (core::to_ascii_lower(e.id) == core::to_ascii_lower(id)) return &e;
        }
        for (const Entry& e : entries) {
            if (normalized_key(e.id) == normalized_key(id)) return &e;
        }
        return nullptr;
    }
    std::vector<SkillCatalogEntry> skills_;
    std::vector<StatusInfo> statuses_;
    std::set<std::string> files_;
};

inline SkillCatalogEntry skill_entry(std::string id, std::string name, std::optional<std::string> sprite = {}) {
    SkillCatalogEntry entry;
    entry.id = std::move(id);
    entry.displayName = std::move(name);
    entry.spriteId = std::move(sprite);
    return entry;
}

inline StatusInfo status_entry(std::string id, std::string name, std::optional<std::string> sprite = {},
                               bool is_debuff = false) {
    return StatusInfo{std::move(id), std::move(name), std::move(sprite), is_debuff};
}

// Copies the top-level members one by one, so a dotted key such as "dto.Id" stays a single flat
// field name. The fields must be a JSON object.
inline decode::DecodedMessage rpc_message(std::string rpc, std::optional<int32_t> object_id,
                                          const nlohmann::json& fields = nlohmann::json::object()) {
    decode::DecodedMessage message;
    message.packetName = "targetRpc";
    message.rpcName = std::move(rpc);
    message.objectId = object_id;
    for (const auto& [key, value] : fields.items()) message.fields[key] = value;
    return message;
}

inline decode::DecodedMessage sync_message(int32_t object_id, std::optional<std::string> behaviour,
                                           const nlohmann::json& fields) {
    decode::DecodedMessage message;
    message.packetName = "syncType";
    message.objectId = object_id;
    message.networkBehaviourType = std::move(behaviour);
    for (const auto& [key, value] : fields.items()) message.fields[key] = value;
    return message;
}

// The registry below knows the first id as the local player and has no entry for the second, which
// therefore stands for anybody else.
inline constexpr int32_t local_object = 5;
inline constexpr int32_t other_object = 77;

inline ActorRegistry registry_with_local_player() {
    ActorRegistry registry = actor_registry_new();
    registry.localActorId = local_object;
    registry.localObjects.insert(local_object);
    return registry;
}

// A live skill state with its registry and virtual time.
struct SkillFixture {
    // Member order matters: the scoped clock refers to this clock, and the change mark further
    // down is built from the state, so each must follow what it uses.
    core::ManualClock clock;
    core::ScopedClock scoped_clock{clock};
    FakeSpriteStore sprites;
    ActorRegistry registry = registry_with_local_player();
    LiveSkillState state;
    // What the envelopes last answered for: nothing of the fresh state.
    SkillChanges seen{state};

    // Asking does not move the mark, so the answer stays the same until the matching take call or
    // another change.
    bool character_changed() const { return seen.character_pending(state); }
    bool cooldowns_changed() const { return seen.cooldowns_pending(state); }
    void take_character() { seen.take_character(state); }
    void take_cooldowns() { seen.take_cooldowns(state); }

    void apply(const decode::DecodedMessage& message) { skills_on_message(state, message, registry); }
    void local(std::string rpc, const nlohmann::json& fields = nlohmann::json::object()) {
        apply(rpc_message(std::move(rpc), local_object, fields));
    }
    // Moves the clock only. Timers that have run out stay in the state until the test calls
    // expire_timers.
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        clock.advance(by);
    }
    core::MonoTime now() const { return clock.monotonic_now(); }
};

}  // namespace lrpm::domain::testing
