#pragma once
// The message names that the decoder and the game state act on, as small
// integer ids: the RPC names, behaviour types and packet kinds that some code
// tests a record for. A record carries each id beside its name (set by the
// decoder with the name, see record.hpp), so a tracker switches on a number
// instead of comparing texts. The lists are fixed here: a name the code never
// tests for is `other`, and nothing read from the network adds to them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lrpm::decode {

// Each list is the names in one place: the enumerators and the texts are made
// from it, so the two cannot drift apart. Sorted, to be read.
// The formatter lays these lists out differently on every run: left as written.
// clang-format off
#define LRPM_RPC_NAMES(X)                                                                                            \
    X(ApplyAnimationDelay_T) X(ApplyDamage_C) X(ApplyEffectDisplays_O) X(ApplyEffect_T) X(ApplyRecall_T)             \
    X(ApplySkillDisplay_O) X(Attack_C) X(AutoCast_C) X(BeginTrade_T) X(BroadcastChat) X(CalibrateSummons_T)          \
    X(CancelEffect_S) X(CancelTrade_S) X(CancelTrade_T) X(CastBegin_C) X(CastCancel_C) X(CastComplete_C)             \
    X(CastInterrupt_C) X(ChannelChange_C) X(CharacterCallback_T) X(CharacterRecordSync_T) X(ChatRoomMessage_T)       \
    X(ClientInstancedMapReady) X(CloneEffect_C) X(CompleteTrade_T) X(Death_C) X(DespawnVendingStall_C)               \
    X(DespawnVendingStall_T) X(DrawTitle) X(ETAdvanceFloor) X(ETEnter) X(ETLeave) X(ETUpdateRun)                     \
    X(ExpCoinsChanged_T) X(FullHeal_C) X(GuildInvite_T) X(Guild_Disband_S) X(Guild_Leave_S) X(InventorySync_T)      \
    X(LeaveParty_S) X(LoadCharacter_T) X(LoadVendingStalls_T) X(MapChange_C) X(MonsterSpawn_C)                       \
    X(ObserversUpdateClientAuthoritativeTransform) X(PickupItems_T) X(ReceiveAnnouncement) X(ReceiveChat)            \
    X(ReceiveSystemMessageLoc_T) X(Recover_C) X(ReduceCooldown_T) X(RemoveEffect_T) X(RemoveSkillDisplay_O)          \
    X(RequestInstanceStatus_T) X(RequestVendingOverview_T) X(RequestVendingStallListings_T)                          \
    X(RequestVendingStallStatus_T) X(RequestVendorItemList_S) X(RequestVendorItemList_T) X(SendTradeRequest_T)      \
    X(ServerUpdateTransform) X(ShowJoinRequest_T) X(ShowPartyInvite_T) X(SpawnVendingStall_C)                        \
    X(SpawnVendingStall_T) X(Swap_T) X(TargetUpdateTransform) X(ToggleBegin_C) X(TraverseActive) X(UnsummonOne_S)   \
    X(UpdateGuild_T) X(UpdateParty_T) X(UpdateTrade_T) X(VendingCollectResult_T)

#define LRPM_BEHAVIOUR_NAMES(X)                                                                                      \
    X(BossGraveStone) X(CombatComponent) X(HealthComponent) X(LootDrop) X(MonsterController) X(MoveComponent)       \
    X(PlayerController) X(PlayerSave) X(SkillsComponent) X(StatusComponent)

#define LRPM_PACKET_KINDS(X)                                                                                         \
    X(authenticated) X(disconnect) X(objectDespawn) X(objectSpawn) X(observersRpc) X(rpcLink) X(serverRpc)          \
    X(syncType) X(targetRpc)
// clang-format on

#define LRPM_NAME_ENUMERATOR(name) name,
#define LRPM_NAME_TEXT(name) std::string_view(#name),

// `other`: a name not in the list. `uncached`: what a record holds beside a
// name it was not given through the setters; the accessors (record.hpp) then
// look the text up, and never answer it.
enum class RpcId : uint16_t { other = 0, LRPM_RPC_NAMES(LRPM_NAME_ENUMERATOR) uncached = 0xFFFF };
enum class BehaviourId : uint16_t { other = 0, LRPM_BEHAVIOUR_NAMES(LRPM_NAME_ENUMERATOR) uncached = 0xFFFF };
enum class PacketKind : uint16_t { other = 0, LRPM_PACKET_KINDS(LRPM_NAME_ENUMERATOR) uncached = 0xFFFF };

// The texts by id value; `other` has the empty text.
inline constexpr std::array rpc_names{std::string_view(), LRPM_RPC_NAMES(LRPM_NAME_TEXT)};
inline constexpr std::array behaviour_names{std::string_view(), LRPM_BEHAVIOUR_NAMES(LRPM_NAME_TEXT)};
inline constexpr std::array packet_kind_names{std::string_view(), LRPM_PACKET_KINDS(LRPM_NAME_TEXT)};

#undef LRPM_NAME_ENUMERATOR
#undef LRPM_NAME_TEXT

// The text of an id; empty for `other` and `uncached`.
template <class Id, std::size_t Count>
constexpr std::string_view name_text(const std::array<std::string_view, Count>& texts, Id id) {
    const auto at = static_cast<std::size_t>(id);
    return at < Count ? texts[at] : std::string_view();
}
constexpr std::string_view name_of(RpcId id) { return name_text(rpc_names, id); }
constexpr std::string_view name_of(BehaviourId id) { return name_text(behaviour_names, id); }
constexpr std::string_view name_of(PacketKind id) { return name_text(packet_kind_names, id); }

// How many listed names contain `part`: lets a test for a part of a name
// answer from the id alone, once it is known that only one listed name has it.
template <std::size_t Count>
constexpr std::size_t names_containing(const std::array<std::string_view, Count>& texts, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t i = 1; i < Count; ++i) count += texts[i].find(part) != std::string_view::npos ? 1 : 0;
    return count;
}

// The id of a text: `other` for any text not in the list (any bytes, any
// length). A few instructions and one comparison of texts.
RpcId lookup_rpc_id(std::string_view name) noexcept;
BehaviourId lookup_behaviour_id(std::string_view name) noexcept;
PacketKind lookup_packet_kind(std::string_view name) noexcept;

}  // namespace lrpm::decode
