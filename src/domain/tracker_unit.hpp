#pragma once
// One tracker as one registered unit: what the dispatcher offers messages
// to, the envelopes it names, the state envelopes it builds and the
// snapshot keys it renders. The units sit in one table, in the order the
// dispatcher offers them a message (domain/trackers/table.hpp); the event
// names, the state envelopes, the snapshot keys and their empty forms are
// all read off that table.
//
// A unit is a constant record of plain function pointers, declared in its
// tracker's header and defined beside the tracker, with the state it keeps
// in GameState as its Slot (a struct whose members GameState inherits).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/shared_text.hpp"
#include "decode/names.hpp"

namespace lrpm::decode {
struct DecodedMessage;
}

namespace lrpm::domain {

struct GameState;
class MessageReport;

// The places of the envelopes of one message, in sending order, as the game
// fixes it. A unit may name further events of its own (`Emit::Count` in its
// list): those are sent after every place here, in the table's order, and
// the unit finds their places with appended_place().
enum class Emit : uint8_t {
    ProtocolPacket,
    CombatDamage,
    CombatHeal,
    CombatDeath,
    CombatEncounterChanged,
    CharacterChanged,
    PartyChanged,
    PartyInvite,
    WorldChanged,
    WorldEntity,
    CooldownsChanged,
    CombatActivation,
    CombatFullHeal,
    CombatStatus,
    CombatSummon,
    CombatMonsterIdentity,
    RewardsCoins,
    RewardsExperience,
    RewardsPickup,
    RewardsKill,
    RewardsUnmatched,
    Market,
    ChatMessage,
    GuildChanged,
    TradeSession,
    WorldLoot,
    WorldGravestone,
    WorldTowerRun,
    WorldInstance,
    Count
};
// Places are kept as the bits of one word.
inline constexpr std::size_t max_emit_places = 64;

// Domain and event word of a place (the market's word is each event's kind).
struct EmitName {
    std::string_view domain;
    std::string_view event;
};

// An event a unit sends, and where.
struct EmitEvent {
    Emit place;
    EmitName name;
};

// An envelope built from the state when its place was announced, under the
// place's name.
struct StateEnvelope {
    Emit place;
    nlohmann::json (*payload)(const GameState& state);
    // In place of `payload`, for a state whose whole envelope is written as
    // (shared) text straight away.
    core::SharedTextPtr (*text)(const GameState& state) = nullptr;
    // In place of both, for a payload written as text into `out`.
    void (*payload_text)(const GameState& state, std::string& out) = nullptr;
};

// The keys of the snapshot after the capture values, in the declared order.
// A unit may add a key of its own (`SnapshotKey::Count`): it is written
// after these, in the table's order.
enum class SnapshotKey : uint8_t {
    Encounter,
    Leaderboard,
    Character,
    Party,
    World,
    Cooldowns,
    Rewards,
    Market,
    Chat,
    Guild,
    Trade,
    KnownActors,
    Count
};
inline constexpr std::size_t max_snapshot_sections = 16;

// One key of the snapshot: rendered again only when `revision` moves. The
// key's empty form is what it renders from a fresh game state, rendered
// once.
struct SnapshotSection {
    SnapshotKey order;
    std::string_view key;
    uint64_t (*revision)(const GameState& state) = nullptr;
    std::string (*render)(const GameState& state) = nullptr;
    // In place of the two above, for a key that keeps its own cache.
    core::SharedTextPtr (*build)(const GameState& state) = nullptr;
    // For a key whose record's defaults are not what a fresh state shows (a
    // fresh world knows its tower run and instance are unknown; the empty
    // world has neither): the record's defaults, rendered.
    std::string (*empty)() = nullptr;
};

// One rendered key, kept between snapshots.
struct CachedSection {
    uint64_t revision = 0;
    core::SharedTextPtr text;
};

// The messages an offer can act on. Most trackers act on a few RPCs alone,
// yet a message is offered to every tracker: a unit that says which RPCs it
// reads is not called for any other message, which saves each of them its
// own look at the message. A unit that says nothing is offered every
// message (timers, learning from any record, tests of fields or payloads).
class OfferFilter {
public:
    constexpr OfferFilter() = default;
    // Offered only the messages whose RPC id is one of `ids`.
    static constexpr OfferFilter rpcs(std::initializer_list<decode::RpcId> ids) {
        OfferFilter filter;
        filter.every_ = false;
        for (const decode::RpcId id : ids) {
            const auto at = static_cast<std::size_t>(id);
            filter.rpcs_[at / 64] |= uint64_t{1} << (at % 64);
        }
        return filter;
    }
    // `rpc` is the message's id as decode::rpc_id gives it (never `uncached`).
    constexpr bool accepts(decode::RpcId rpc) const {
        const auto at = static_cast<std::size_t>(rpc);
        return every_ || ((rpcs_[at / 64] >> (at % 64)) & 1) != 0;
    }

private:
    static_assert(decode::rpc_names.size() <= 128, "the RPC ids are kept as the bits of two words");
    bool every_ = true;
    std::array<uint64_t, 2> rpcs_{};
};

struct TrackerUnit {
    std::string_view name;
    // Offered every message, once, in the table's order; reports what
    // changed and never sends anything itself. Null for a unit that only
    // names envelopes or snapshot keys.
    void (*offer)(GameState& state, const decode::DecodedMessage& message, MessageReport& report) = nullptr;
    // Which messages `offer` is given; every message unless the unit says.
    OfferFilter offered = {};
    std::span<const EmitEvent> events = {};
    std::span<const StateEnvelope> envelopes = {};
    std::span<const SnapshotSection> sections = {};
};

// A table row: the unit and the state it keeps in GameState.
template <class Slot, const TrackerUnit& Unit>
struct TrackerRow {
    using slot = Slot;
    static constexpr const TrackerUnit& unit = Unit;
};
// A unit that keeps no state of its own.
struct NoSlot {};

// The table: every row's slot is a base of GameState (each slot type once),
// and the units are listed in the rows' order.
template <class... Rows>
struct TrackerTable {
    struct Slots : Rows::slot... {};
    static constexpr std::size_t size = sizeof...(Rows);
    static std::span<const TrackerUnit* const> units() {
        static constexpr const TrackerUnit* list[] = {&Rows::unit...};
        return list;
    }
};

}  // namespace lrpm::domain
