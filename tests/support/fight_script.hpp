#pragma once
// A synthetic busy fight, datagram by datagram, as the game would send it:
// players and monsters spawned after the authentication and the players'
// names and classes, then transforms, hits (players' with team 0, so the
// meter counts them), heals, vitals, casts, the local client's own traffic,
// retransmissions and now and then a skill effect that spawns and despawns.
// The same seed always gives the same datagrams. Used by the pipeline
// benchmarks, the envelope text test and the sample capture
// (fight_capture.hpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datagram_direction.hpp"
#include "datagram_builder.hpp"

namespace lrpm::test_support::fight {

namespace wire = lrpm::test_support;

constexpr uint32_t kSeed = 0x5EED2024;
// The fight at 1x; the scaled cases multiply both counts.
constexpr int kPlayers = 20;
constexpr int kMonsters = 220;
constexpr int32_t kLocalClientId = 7;

// Component indices of the two prefabs that fight (data/rpc-map.json).
struct Components {
    uint8_t controller, move, health, combat, skills, status, transform;
};
constexpr Components kPlayerComponents{0, 1, 2, 3, 4, 5, 8};   // prefab 4 "Player"
constexpr Components kMonsterComponents{0, 2, 3, 4, 5, 6, 1};  // prefab 5 "Monster"
constexpr int32_t kPlayerPrefab = 4;
constexpr int32_t kMonsterPrefab = 5;
constexpr int32_t kSkillInstancePrefab = 2;
constexpr uint8_t kSkillInstanceTransform = 1;

// RPC hashes (wire hashes within their behaviour).
constexpr uint32_t kApplyDamage = 0, kRecover = 1, kDeath = 2;     // HealthComponent
constexpr uint32_t kCastBegin = 0;                                 // SkillsComponent
constexpr uint32_t kApplySkillDisplay = 0;                         // StatusComponent
constexpr uint32_t kMoveTo = 0;                                    // MoveComponent
constexpr uint32_t kObserversTransform = 0, kServerTransform = 2;  // NetworkTransform
constexpr uint32_t kFullHeal = 0;                                  // MonsterController

constexpr std::array<std::string_view, kPlayers> kPlayerNames = {
    "Aerinwen", "Brakkus", "Calyndra", "Dorwin",  "Elsbeth", "Faramund", "Gwyndolin", "Halvard", "Isolde",   "Jorund",
    "Kestrel",  "Lioren",  "Maelis",   "Norrick", "Ottilie", "Perrin",   "Quenna",    "Roderic", "Sylvaine", "Torvald"};
constexpr std::array<std::string_view, 6> kSkillIds = {"fireball",   "frost_nova", "cleave",
                                                       "holy_light", "arrow_rain", "shield_bash"};
constexpr std::array<std::string_view, 4> kMonsterNames = {"Cave Troll", "Ash Wraith", "Bog Lurker", "Grave Knight"};

struct Entity {
    int32_t id = 0;
    std::string name;  // players only
    bool player = false;
    Components components{};
    uint16_t damageLink = 0;  // rpc links of its ApplyDamage_C, Recover_C and Death_C
    uint16_t recoverLink = 0;
    uint16_t deathLink = 0;
    int32_t health = 0, maxHealth = 0, mana = 0, maxMana = 0;
    float x = 0, y = 0, z = 0;
};

struct Datagram {
    wire::ByteVec payload;
    bool outbound = false;

    core::DatagramDirection direction() const {
        return outbound ? core::DatagramDirection::Outbound : core::DatagramDirection::Inbound;
    }
};

// Writes one datagram after another, as the game would have sent them. The
// same seed always gives the same capture.
class FightScript {
public:
    // With `local_requests` the local client also sends requests of its own
    // skills component now and then, which is how the game state learns
    // which player is local (and so starts counting its encounter).
    explicit FightScript(int scale = 1, bool local_requests = false)
        : FightScript(kPlayers * scale, kMonsters * scale, local_requests) {}
    FightScript(int players, int monsters, bool local_requests = false)
        : players_(players), monsters_(monsters), localRequests_(local_requests), rng_(kSeed) {
        // RPC links are 16-bit: entities past the last free link are hit by
        // their object id only.
        uint32_t link = 22;
        auto next_link = [&link]() -> uint16_t { return link + 1 < 0xFFFF ? static_cast<uint16_t>(link++) : 0; };
        for (int i = 0; i < players_; ++i) {
            Entity e;
            e.id = 101 + i;
            e.player = true;
            e.name = player_name(i);
            e.components = kPlayerComponents;
            e.damageLink = next_link();
            e.recoverLink = next_link();
            e.deathLink = next_link();
            e.maxHealth = e.health = 1800 + 40 * (i % 20);
            e.maxMana = e.mana = 600 + 10 * (i % 20);
            // Rows of 40, whole units apart.
            const int row = i / 40;
            e.x = 100.0f + static_cast<float>(i % 40);
            e.z = 50.0f - static_cast<float>(row);
            entities_.push_back(e);
        }
        const int32_t first_monster = 101 + std::max(players_, 900);
        for (int i = 0; i < monsters_; ++i) {
            Entity e;
            e.id = first_monster + i;
            e.components = kMonsterComponents;
            e.damageLink = next_link();
            e.recoverLink = next_link();
            e.deathLink = next_link();
            e.maxHealth = e.health = 5000 + 25 * (i % 40);
            e.maxMana = e.mana = 200;
            const int row = i / 20;
            e.x = 80.0f + static_cast<float>(i % 20) * 2.0f;
            e.z = 30.0f + static_cast<float>(row) * 2.0f;
            entities_.push_back(e);
        }
        nextSkillInstance_ = std::max(nextSkillInstance_, first_monster + monsters_ + 1000);
    }

    int players() const { return players_; }

    // What the local client sends: its own transform (which tells the
    // game state who the local player is) or a ping.
    Datagram local_traffic(uint32_t tick) {
        tick_ = tick;
        return outbound();
    }
    int monsters() const { return monsters_; }

    // One counted hit of player `attacker` (an index below players()) on
    // some monster, alone in its datagram.
    Datagram raid_hit(int attacker, uint32_t tick) {
        tick_ = tick;
        Entity& target = any_monster();
        return {
            channeled(wire::fishnet_payload(tick_, hit(entities_[static_cast<std::size_t>(attacker)], target, true)))};
    }

    // The spawns, a few per reliable packet, after the authentication; then
    // every player's name and class as the game shows a player to the others
    // (without a name a player's row is left off the leaderboard).
    std::vector<Datagram> opening(uint32_t tick) {
        std::vector<Datagram> out;
        out.push_back({channeled(wire::fishnet_payload(tick, {wire::msg::authenticated(kLocalClientId)}))});
        std::vector<wire::ByteVec> messages;
        auto send_every = [&](std::size_t count) {
            if (messages.size() < count) return;
            out.push_back({channeled(wire::fishnet_payload(tick, messages))});
            messages.clear();
        };
        for (const Entity& e : entities_) {
            messages.push_back(spawn_message(e));
            send_every(4);
        }
        send_every(1);
        for (const Entity& e : entities_) {
            if (!e.player) continue;
            messages.push_back(visual_data(e));
            send_every(4);
        }
        send_every(1);
        return out;
    }

    Datagram next(uint32_t tick) {
        tick_ = tick;
        if (++sinceSkillInstance_ >= 4000) {
            sinceSkillInstance_ = 0;
            return skill_instance_turn();
        }
        const int roll = pick(0, 99);
        if (roll < 28) return {wire::litenet_unreliable(unreliable_transform())};
        if (roll < 46) return {remember(channeled(combat_payload()))};
        if (roll < 52) return {remember(channeled(heal_payload()))};
        if (roll < 60) return {remember(channeled(vitals_sync_payload()))};
        if (roll < 75) return {merged()};
        if (roll < 80) return {remember(channeled(linked_damage_payload()))};
        if (roll < 84) return {remember(channeled(cast_payload()))};
        if (roll < 92) return outbound();
        if (roll < 95 && !recentReliable_.empty()) {
            // A retransmission: the same reliable packet again, shortly after.
            return {recentReliable_[static_cast<std::size_t>(pick(0, static_cast<int>(recentReliable_.size()) - 1))]};
        }
        return {wire::litenet_unreliable(
            wire::fishnet_payload(tick_, {roll % 2 ? wire::msg::ping_pong(tick_) : wire::msg::timing_update(tick_)}))};
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    Entity& any_player() { return entities_[static_cast<std::size_t>(pick(0, players_ - 1))]; }
    Entity& any_monster() { return entities_[static_cast<std::size_t>(pick(players_, players_ + monsters_ - 1))]; }
    Entity& any_entity() { return entities_[static_cast<std::size_t>(pick(0, players_ + monsters_ - 1))]; }

    // The 20 names, then the same with a letter suffix ("Aerinwenb", "Aerinwenbb" ...).
    static std::string player_name(int index) {
        std::string name(kPlayerNames[static_cast<std::size_t>(index % kPlayers)]);
        for (int round = index / kPlayers; round > 0; round /= 26) name += static_cast<char>('a' + round % 26);
        return name;
    }
    Entity& local_player() { return entities_[0]; }

    wire::ByteVec channeled(const wire::ByteVec& payload) { return wire::litenet_channeled(sequence_++, 0, payload); }
    wire::ByteVec remember(wire::ByteVec datagram) {
        recentReliable_.push_back(datagram);
        if (recentReliable_.size() > 32) recentReliable_.pop_front();
        return datagram;
    }

    // A player's visual data: its name and class, the way the game shows a
    // player to the others.
    static wire::ByteVec visual_data(const Entity& e) {
        const wire::ByteVec data = wire::WireWriter()
                                       .packed_string(e.name)     // Name
                                       .packed_string(e.name)     // DisplayName
                                       .varint(1 + (e.id % 6))    // ClassId
                                       .varint(1 + (e.id % 6))    // ArchetypeId
                                       .varint(20 + (e.id % 40))  // Level
                                       .varint(e.id % 7)          // Hair
                                       .varint(e.id % 5)          // Face
                                       .take();
        return wire::msg::sync_type(e.id, e.components.controller, wire::sync_entry(5, data));
    }

    wire::ByteVec spawn_message(const Entity& e) {
        wire::SpawnSpec layout;
        layout.objectId = e.id;
        layout.ownerId = e.player ? (e.id == 101 ? kLocalClientId : kLocalClientId + e.id - 100) : -1;
        layout.position = std::array<float, 3>{e.x, e.y, e.z};
        layout.rotation = wire::rotation_quaternion(0.0f, 0.38268f, 0.0f, 0.92388f);
        layout.prefabId = e.player ? kPlayerPrefab : kMonsterPrefab;
        // The game links every client RPC of the health component.
        layout.rpcLinks = {{e.components.health,
                            {{e.damageLink, static_cast<uint16_t>(kApplyDamage), 9},
                             {e.recoverLink, static_cast<uint16_t>(kRecover), 9},
                             {e.deathLink, static_cast<uint16_t>(kDeath), 9}}}};
        std::vector<wire::ByteVec> groups = {
            wire::spawn_sync_group(e.components.health,
                                   {wire::sync_entry_int(0, e.health), wire::sync_entry_int(1, e.maxHealth)}),
            wire::spawn_sync_group(e.components.skills,
                                   {wire::sync_entry_int(0, e.mana), wire::sync_entry_int(1, e.maxMana)}),
        };
        if (e.player) {
            const std::string_view name = e.name;
            groups.push_back(wire::spawn_sync_group(e.components.controller,
                                                    {wire::sync_entry(2, wire::WireWriter().packed_string(name).take()),
                                                     wire::sync_entry_int(4, 1 + (e.id % 6))}));
        } else {
            const auto name = kMonsterNames[static_cast<std::size_t>(e.id % 4)];
            groups.push_back(wire::spawn_sync_group(
                e.components.controller,
                {wire::sync_entry(
                    0, wire::WireWriter().varint(e.id % 40).packed_string(name).varint(35).varint(e.id % 3).take())}));
        }
        for (const auto& group : groups) layout.syncBlock.insert(layout.syncBlock.end(), group.begin(), group.end());
        return wire::msg::object_spawn(layout);
    }

    // The compact transform block: full x and z, y in hundredths, sometimes a rotation.
    wire::ByteVec transform_args(Entity& e) {
        e.x += static_cast<float>(pick(-20, 20)) / 50.0f;
        e.z += static_cast<float>(pick(-20, 20)) / 50.0f;
        wire::WireWriter block;
        const bool rotation = pick(0, 3) == 0;
        block.u8(static_cast<uint8_t>(0x02 | 0x04 | 0x20 | (rotation ? 0x40 : 0)));
        block.f32(e.x).i16(static_cast<int16_t>(e.y * 100.0f)).f32(e.z);
        if (rotation) block.f32(0.0f).f32(0.2588f).f32(0.0f).f32(0.9659f);
        const wire::ByteVec bytes = block.take();
        return wire::WireWriter().varint(static_cast<int64_t>(bytes.size())).bytes(bytes).take();
    }

    wire::ByteVec damage_args(const Entity& attacker, const Entity& target, int32_t value) {
        wire::WireWriter w;
        w.varint(attacker.player ? 0 : 2)                                    // Team: only players' hits count
            .varint(value)                                                   // Value
            .varint(pick(0, 3))                                              // Type
            .varint(1)                                                       // Hit
            .varint(pick(1, 3))                                              // Hits
            .packed_string(kSkillIds[static_cast<std::size_t>(pick(0, 5))])  // DamageSourceId
            .varint(attacker.id)                                             // AttackerId
            .u8(0)                                                           // IsClone
            .u8(0)                                                           // IsSummon
            .varint(pick(0, 6))                                              // Element
            .varint(pick(0, 4))                                              // WeaponType
            .varint(pick(1, 12));                                            // Range
        w.vector3(target.x, target.y, target.z).vector3(attacker.x, attacker.y, attacker.z);
        return w.take();
    }

    // Most damage goes from players to monsters; some comes back.
    std::pair<Entity*, Entity*> fighters() {
        if (pick(0, 4) == 0) return {&any_monster(), &any_player()};
        return {&any_player(), &any_monster()};
    }

    std::vector<wire::ByteVec> hit(Entity& attacker, Entity& target, bool by_link) {
        const int32_t value = pick(40, 900);
        std::vector<wire::ByteVec> messages;
        const wire::ByteVec args = damage_args(attacker, target, value);
        if (by_link && target.damageLink != 0) {
            messages.push_back(wire::msg::rpc_link(target.damageLink, args, true));
        } else {
            messages.push_back(wire::msg::observers_rpc(target.id, target.components.health, kApplyDamage, args, true));
        }
        target.health -= value;
        if (target.health <= 0) {
            messages.push_back(wire::msg::observers_rpc(target.id, target.components.health, kDeath, args, true));
            target.health = target.maxHealth;  // back in the fight at once
            if (!target.player) {
                messages.push_back(
                    wire::msg::observers_rpc(target.id, target.components.controller, kFullHeal, {}, true));
            }
        }
        messages.push_back(
            wire::msg::sync_type(target.id, target.components.health, wire::sync_entry_int(0, target.health)));
        return messages;
    }

    wire::ByteVec combat_payload() {
        std::vector<wire::ByteVec> messages;
        const int hits = pick(1, 3);
        for (int i = 0; i < hits; ++i) {
            auto [attacker, target] = fighters();
            for (auto& m : hit(*attacker, *target, false)) messages.push_back(std::move(m));
        }
        return wire::fishnet_payload(tick_, messages);
    }

    wire::ByteVec linked_damage_payload() {
        auto [attacker, target] = fighters();
        return wire::fishnet_payload(tick_, hit(*attacker, *target, true));
    }

    wire::ByteVec heal_payload() {
        Entity& target = any_player();
        const int32_t amount = pick(100, 600);
        target.health = std::min(target.maxHealth, target.health + amount);
        return wire::fishnet_payload(
            tick_, {wire::msg::observers_rpc(target.id, target.components.health, kRecover,
                                             wire::WireWriter().varint(amount).take(), true),
                    wire::msg::sync_type(target.id, target.components.health, wire::sync_entry_int(0, target.health))});
    }

    wire::ByteVec vitals_sync_payload() {
        Entity& e = pick(0, 1) ? any_player() : any_entity();
        e.mana = std::clamp(e.mana + pick(-60, 40), 0, e.maxMana);
        if (pick(0, 2) == 0) {
            return wire::fishnet_payload(
                tick_, {wire::msg::sync_type(e.id, e.components.skills, wire::sync_entry_int(0, e.mana)),
                        wire::msg::sync_type(
                            e.id, e.components.health,
                            wire::concat({wire::sync_entry_int(0, e.health), wire::sync_entry_int(1, e.maxHealth)}))});
        }
        return wire::fishnet_payload(
            tick_, {wire::msg::sync_type(e.id, e.components.skills, wire::sync_entry_int(0, e.mana))});
    }

    wire::ByteVec cast_payload() {
        Entity& caster = any_player();
        const std::string_view skill = kSkillIds[static_cast<std::size_t>(pick(0, 5))];
        const int level = pick(1, 10);
        return wire::fishnet_payload(
            tick_,
            {wire::msg::observers_rpc(caster.id, caster.components.skills, kCastBegin,
                                      wire::WireWriter().packed_string(skill).varint(level).f32(0.8f).take(), true),
             wire::msg::observers_rpc(caster.id, caster.components.status, kApplySkillDisplay,
                                      wire::WireWriter().packed_string(skill).varint(level).f32(6.0f).take(), true)});
    }

    wire::ByteVec unreliable_transform() {
        Entity& e = any_entity();
        if (pick(0, 5) == 0) {
            return wire::fishnet_payload(tick_, {wire::msg::observers_rpc(e.id, e.components.move, kMoveTo,
                                                                          wire::WireWriter()
                                                                              .varint(static_cast<int64_t>(e.x))
                                                                              .varint(0)
                                                                              .varint(static_cast<int64_t>(e.z))
                                                                              .take(),
                                                                          false)});
        }
        return wire::fishnet_payload(tick_, {wire::msg::observers_rpc(e.id, e.components.transform, kObserversTransform,
                                                                      transform_args(e), false)});
    }

    // Several packets of one send: transforms and reliable combat together.
    wire::ByteVec merged() {
        std::vector<wire::ByteVec> packets;
        const int count = pick(2, 6);
        for (int i = 0; i < count; ++i) {
            if (pick(0, 2) == 0) {
                packets.push_back(channeled(combat_payload()));
            } else {
                packets.push_back(wire::litenet_unreliable(unreliable_transform()));
            }
        }
        return wire::litenet_merged(packets);
    }

    // What the local client sends: its own transform and pings.
    Datagram outbound() {
        Entity& me = local_player();
        if (localRequests_ && pick(0, 7) == 0) {
            const std::string_view skill = kSkillIds[static_cast<std::size_t>(pick(0, 5))];
            return {wire::litenet_unreliable(wire::fishnet_payload(
                        tick_, {wire::msg::server_rpc(
                                   me.id, me.components.skills, kCastBegin,
                                   wire::WireWriter().packed_string(skill).varint(1).f32(0.8f).take(), false)})),
                    true};
        }
        if (pick(0, 3) == 0) {
            return {wire::litenet_unreliable(wire::fishnet_payload(tick_, {wire::msg::ping_pong(tick_)})), true};
        }
        return {wire::litenet_unreliable(
                    wire::fishnet_payload(tick_, {wire::msg::server_rpc(me.id, me.components.transform,
                                                                        kServerTransform, transform_args(me), false)})),
                true};
    }

    // A skill effect appears, and the previous one goes.
    Datagram skill_instance_turn() {
        std::vector<wire::ByteVec> messages;
        if (liveSkillInstance_) messages.push_back(wire::msg::object_despawn(*liveSkillInstance_));
        wire::SpawnSpec layout;
        layout.objectId = nextSkillInstance_++;
        layout.position = std::array<float, 3>{local_player().x, 0.0f, local_player().z};
        layout.prefabId = kSkillInstancePrefab;
        messages.push_back(wire::msg::object_spawn(layout));
        messages.push_back(wire::msg::observers_rpc(layout.objectId, kSkillInstanceTransform, kObserversTransform,
                                                    transform_args(local_player()), true));
        liveSkillInstance_ = layout.objectId;
        return {channeled(wire::fishnet_payload(tick_, messages))};
    }

    int players_;
    int monsters_;
    bool localRequests_;
    std::mt19937 rng_;
    std::vector<Entity> entities_;
    std::deque<wire::ByteVec> recentReliable_;
    uint16_t sequence_ = 0;
    uint32_t tick_ = 0;
    int sinceSkillInstance_ = 0;
    int32_t nextSkillInstance_ = 20001;
    std::optional<int32_t> liveSkillInstance_;
};

}  // namespace lrpm::test_support::fight
