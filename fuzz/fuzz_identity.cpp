// Feeds untrusted bytes to the identity, character-record, map-label and
// local-context readers. The first byte picks the message context (packet
// kind, RPC name or hash, behaviour); the rest is the argument block.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/character_record.hpp"
#include "decode/heuristics.hpp"
#include "decode/identity.hpp"
#include "decode/map_labels.hpp"

namespace {

using namespace lrpm::decode;

// One message setup for infer_local_context. The fields hold what the payload bytes can't supply,
// and an empty hash or a null pointer leaves the matching record field at its default.
struct Context {
    const char* packet;
    const char* rpc_name;  // nullptr: unnamed
    std::optional<uint32_t> hash;
    const char* behaviour;  // nullptr: absent
};

// The selector byte is taken modulo the entry count, so adding, removing or reordering entries
// changes which context an existing input reaches. With these 17 entries, byte 20 gives 20 % 17 =
// 3, the LoadCharacter_T context.
constexpr Context kContexts[] = {
    {"rpcLink", nullptr, 4, "PlayerController"},
    {"observersRpc", nullptr, 51, "PlayerController"},
    {"observersRpc", nullptr, 50, "PlayerController"},
    {"targetRpc", "LoadCharacter_T", std::nullopt, "PlayerSave"},
    {"targetRpc", "CharacterCallback_T", std::nullopt, "PlayerController"},
    {"targetRpc", "InventorySync_T", std::nullopt, "PlayerSave"},
    {"targetRpc", "CharacterRecordSync_T", std::nullopt, "PlayerSave"},
    {"targetRpc", "UpdateParty_T", std::nullopt, "PartyController"},
    {"syncType", nullptr, std::nullopt, "PlayerController"},
    {"objectSpawn", nullptr, std::nullopt, nullptr},
    {"rpcLink", nullptr, 77, nullptr},
    {"targetRpc", nullptr, 12, "PlayerSave"},
    {"targetRpc", "Recover_C", std::nullopt, "HealthComponent"},
    {"targetRpc", "ApplyDamage_C", std::nullopt, "CombatComponent"},
    {"targetRpc", "ExpCoinsChanged_T", std::nullopt, "PlayerSave"},
    {"targetRpc", "CastBegin_C", std::nullopt, "SkillsComponent"},
    {"targetRpc", "ApplyEffectDisplays_O", std::nullopt, "StatusComponent"},
};

// Runs on every non-empty input whatever context was picked, since these readers take only bytes
// or text. Results are discarded: a run fails on a crash or a sanitizer report, not on a wrong
// answer. The second name candidate is the text's latter half, so 5 bytes give offset 2 and length
// 3; empty text gives offset 0, which substr accepts.
void run_pure_readers(Bytes payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    (void)is_plausible_player_name(text);
    (void)score_name_text(text);
    (void)choose_player_name(text, text.substr(text.size() / 2), true);
    (void)read_name_level_pair(payload, 0);
    (void)scan_name_level_entries(payload);
    (void)find_guid_strings(payload);
    (void)parse_character_identity(payload);
    (void)canonical_map_name(text);
    (void)humanise_map_label(text);
    (void)map_label_display_name(text);
    (void)scan_map_label(payload);
    (void)parse_character_record(payload);
    (void)map_text_from_payload(payload);
    (void)parse_stat_block(payload, true);
    (void)parse_stat_block(payload, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The selector needs one byte. An input of exactly one byte goes on with an empty payload.
    if (size == 0) return 0;
    const Context& context = kContexts[data[0] % (sizeof(kContexts) / sizeof(kContexts[0]))];
    const Bytes payload(data + 1, size - 1);
    run_pure_readers(payload);

    // Built afresh for each input, so no record fields carry over between runs.
    DecodedMessage record;
    record.packetName = context.packet;
    // A std::string must not be built from a null pointer, hence the guard here and on the
    // behaviour.
    if (context.rpc_name) record.rpcName = context.rpc_name;
    record.rpcHash = context.hash;
    if (context.behaviour) record.networkBehaviourType = context.behaviour;
    record.rawBytes.assign(payload.begin(), payload.end());
    record.body.assign(payload.begin(), payload.end());
    // Only the syncType context, index 8, also carries its bytes as sync data.
    if (record.packetName == "syncType") record.syncData = record.body;
    infer_local_context(record);
    return 0;
}
