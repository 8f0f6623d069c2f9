/*
 * Infers names and fields for a decoded record from its bytes, RPC hash, packet kind and behaviour
 * type. infer_local_context takes one record through four steps in a fixed order: finish what the
 * RPC decode left, name an RPC by its hash, act on the RPC's name, then try the guesses that need
 * no name. The steps hand results on through the record itself: a name set early picks the branch
 * taken later, and a name or field already present turns off some later guesses. A payload that
 * does not parse leaves the fields as they were.
 */
#include "decode/heuristics.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/character_record.hpp"
#include "decode/codecs.hpp"
#include "decode/identity.hpp"
#include "decode/map_labels.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;

namespace {

// Integers go into fields as unsigned JSON numbers when 0 or more.
nlohmann::json json_int(int64_t value) {
    // The sign picks the JSON type: 7 is stored as unsigned 7, -7 as signed -7. A record tells the
    // two types apart, so integers written here should go through this function.
    if (value >= 0) return nlohmann::json(static_cast<uint64_t>(value));
    return nlohmann::json(value);
}

// Overwrites: of two steps that set the same key, the later one wins. Use add_field_if_absent
// where the earlier value must stay.
void set_field(DecodedMessage& record, const FieldKey& key, nlohmann::json value) {
    record.fields.insert_or_assign(key, std::move(value));
}

void add_field_if_absent(DecodedMessage& record, const FieldKey& key, nlohmann::json value) {
    record.fields.emplace(key, std::move(value));
}

bool has_field(const DecodedMessage& record, const FieldKey& key) {
    return record.fields.find(key) != record.fields.end();
}

bool behaviour_contains(const DecodedMessage& record, std::string_view part) {
    // A record without a behaviour type contains no part, so a negated test is true for it.
    return record.networkBehaviourType && record.networkBehaviourType->find(part) != std::string::npos;
}

// The looser test, for guesses that check the payload's shape as well: an unknown behaviour does
// not rule the record out, a known one must match.
bool behaviour_absent_or_contains(const DecodedMessage& record, std::string_view part) {
    return !record.networkBehaviourType || behaviour_contains(record, part);
}

bool packet_is(const DecodedMessage& record, PacketKind a, PacketKind b) {
    const PacketKind kind = packet_kind(record);
    return kind == a || kind == b;
}

// The integer at the very start of the body, or nothing when none can be read there. Bytes after
// it are ignored, so callers check the range themselves.
std::optional<int32_t> leading_zigzag(const DecodedMessage& record) {
    const auto value = read_varint_i32(record.body, 0);
    if (!value) return std::nullopt;
    return value->value;
}

// Stage A: the RPCs that the schema does not name, recognised by hash,
// packet kind and behaviour.
void name_unnamed_rpc(DecodedMessage& record) {
    // A name that is already set wins over the hash. The hash alone is not enough either: each
    // rule below also asks for a packet kind and a behaviour.
    if (record.rpcName || !record.rpcHash) return;
    const uint32_t hash = *record.rpcHash;
    // The Monster test comes on top of the others: a behaviour type that contains both
    // "BaseUnitController" and "Monster" is refused.
    if (hash == 4 && packet_is(record, PacketKind::rpcLink, PacketKind::targetRpc) &&
        (behaviour_contains(record, "PlayerController") || behaviour_contains(record, "BaseUnitController")) &&
        !behaviour_contains(record, "Monster")) {
        set_rpc_name(record, RpcId::TraverseActive);
    } else if (hash == 51 && packet_is(record, PacketKind::rpcLink, PacketKind::observersRpc) &&
               behaviour_contains(record, "PlayerController")) {
        set_rpc_name(record, RpcId::ChannelChange_C);
    } else if (hash == 50 && packet_is(record, PacketKind::rpcLink, PacketKind::observersRpc) &&
               behaviour_contains(record, "PlayerController")) {
        set_rpc_name(record, RpcId::MapChange_C);
    }
}

// The map a map-change call names: its label, when it is a map's; else,
// when asked and the label is no text, a map label found in the bytes.
std::optional<std::string> map_change_name(Bytes body, bool scan_without_label) {
    Cursor cursor;
    const PackedString label = read_packed_string(body, cursor);
    // A label that is text settles the answer, even when it is no known map: the byte scan is then
    // not tried.
    if (label.is_text()) return canonical_map_name(core::trim_unicode_whitespace(label.text));
    if (scan_without_label) return scan_map_label(body);
    return std::nullopt;
}

void set_map_change_fields(DecodedMessage& record, std::string name) {
    set_field(record, "mapId"_field, name);
    set_field(record, "mapName"_field, name);
    // The name is moved only into the last field, since the two before it still need their copies.
    set_field(record, "displayName"_field, std::move(name));
}

void apply_map_change(DecodedMessage& record) {
    // Without a name from the label the fields stay untouched, so a map that read_left_arguments
    // found by scanning survives this second reading. The log line below then reports whichever
    // step's mapName is held.
    if (auto name = map_change_name(record.body, false)) set_map_change_fields(record, std::move(*name));
    if (auto map_name = record_get_str(record, "mapName")) core::log_info_owned("MapChange map label=" + *map_name);
}

// Stage 0, the arguments of a named RPC that its parameters left. Damage,
// experience, party, skill and effect arguments are read by the RPC's name
// in stage B, for every record so named; these three are read only here.
void read_left_arguments(DecodedMessage& record) {
    switch (rpc_id(record)) {
        using enum RpcId;
        case DrawTitle: {
            Cursor cursor;
            PackedString title = read_packed_string(record.body, cursor);
            if (title.is_text()) record.fields.insert_or_assign("title"_field, nlohmann::json(std::move(title.text)));
            break;
        }
        case FullHeal_C: record.fields.insert_or_assign("fullHeal"_field, nlohmann::json(true)); break;
        case MapChange_C:
            // A label that is no text may still hold a map's name.
            if (auto name = map_change_name(record.body, true)) set_map_change_fields(record, std::move(*name));
            break;
        default: break;
    }
}

// Stage 0, an RPC the decode could not name: a damage block names it
// "ApplyDamage_C" (the body cut at the block), else a character identity
// gives it a name and an id.
void name_from_payload(DecodedMessage& record, const std::optional<DamageMatch>& match) {
    if (!record.rpcName && match) {
        // The cut puts the block at the start of the body, where act_on_rpc_name parses it again
        // at offset 0. For a block found at 3 in a body of 20 bytes, 17 bytes stay. Offset 0 needs
        // no cut, and an offset at or past the body's end makes none.
        if (match->offset != 0 && match->offset < record.body.size()) {
            record.body.erase(record.body.begin(), record.body.begin() + static_cast<std::ptrdiff_t>(match->offset));
        }
        set_rpc_name(record, RpcId::ApplyDamage_C);
        // A behaviour the decode already knew is kept; HealthComponent only fills the gap.
        if (!record.networkBehaviourType) set_behaviour_type(record, BehaviourId::HealthComponent);
        apply_damage_fields(record, match->block);
        return;
    }
    // Reached when the record has a name already or no damage block was found. It writes fields
    // only and leaves the RPC without a name, so the later steps may still name it.
    if (auto identity = parse_character_identity(record.body)) {
        record.fields.insert_or_assign("displayName"_field, nlohmann::json(identity->name));
        if (!identity->uid.empty()) record.fields.insert_or_assign("uid"_field, nlohmann::json(identity->uid));
    }
}

std::optional<DamageMatch> marked_damage_in_body_or_raw(const DecodedMessage& record) {
    // The body is searched first; the raw bytes count only when the body holds no marked block.
    if (auto match = find_marked_damage(record.body)) return match;
    return find_marked_damage(record.rawBytes);
}

// Stage 0: what the RPC decode left to this step.
void read_what_the_rpc_decode_left(DecodedMessage& record) {
    switch (record.rpcLeftover) {
        case RpcLeftover::none: return;
        case RpcLeftover::arguments: read_left_arguments(record); return;
        case RpcLeftover::name: name_from_payload(record, marked_damage_in_body_or_raw(record)); return;
        case RpcLeftover::unlinkedName: {
            std::optional<DamageMatch> match = marked_damage_in_body_or_raw(record);
            // The looser search is for unlinked calls alone, and only after the marked search
            // failed in both the body and the raw bytes.
            if (!match) match = find_plausible_damage(record.body);
            name_from_payload(record, match);
            return;
        }
    }
}

void apply_character_steps(DecodedMessage& record, RpcId rpc, std::string_view rpc_name) {
    // The identity goes first and overwrites. The character record below only fills in a name or
    // uid that is still absent, but its level, job level, archetype and class replace what was
    // there.
    if (auto identity = parse_character_identity(record.body)) {
        set_field(record, "displayName"_field, std::move(identity->name));
        set_field(record, "uid"_field, std::move(identity->uid));
    }
    const auto character = parse_character_record(record.body);
    if (character) {
        add_field_if_absent(record, "displayName"_field, character->name);
        if (character->uid) add_field_if_absent(record, "uid"_field, *character->uid);
        if (character->level) set_field(record, "level"_field, json_int(*character->level));
        if (character->jobLevel) set_field(record, "jobLevel"_field, json_int(*character->jobLevel));
        if (character->archetypeId) set_field(record, "archetypeId"_field, json_int(*character->archetypeId));
        if (character->className) set_field(record, "className"_field, *character->className);
    }
    // An inventory sync takes the character fields but no map: neither the label nor the payload
    // is looked at for one.
    if (rpc == RpcId::InventorySync_T) return;

    std::optional<std::string> map_text =
        character && character->mapLabel ? character->mapLabel : map_text_from_payload(record.body);
    if (map_text) {
        // The lookup serves only as a test: the text is stored as it was found. A text that is no
        // known map is dropped without a log line, as the branch below is for no text at all.
        if (canonical_map_name(*map_text)) {
            set_field(record, "mapId"_field, *map_text);
            set_field(record, "mapName"_field, *map_text);
            core::log_info_owned(std::string(rpc_name) + " State.MapId=" + *map_text);
        }
    } else if (rpc == RpcId::LoadCharacter_T) {
        core::log_info_owned(std::string("LoadCharacter had no State.MapId (meta=") + (character ? "true" : "false") +
                             ", payload=" + std::to_string(record.body.size()) + "b)");
    }
}

// Stage B: by the exact RPC name.
void act_on_rpc_name(DecodedMessage& record) {
    if (!record.rpcName) return;
    switch (const RpcId rpc = rpc_id(record)) {
        using enum RpcId;
        case Death_C:
        case ApplyDamage_C:
            // Kept with the record: the combat tracker counts the hit from it.
            record.damage = parse_damage_payload(record.body, 0);
            // When the block does not parse here, record.damage ends up empty, but damage fields
            // that name_from_payload wrote earlier stay.
            if (record.damage) apply_damage_fields(record, *record.damage);
            break;
        case Recover_C:
            // Zero and negative amounts write nothing. An amount of 25 goes under both keys as
            // unsigned 25.
            if (auto amount = leading_zigzag(record); amount && *amount >= 1) {
                set_field(record, "amount"_field, json_int(*amount));
                set_field(record, "damage"_field, json_int(*amount));
            }
            break;
        case UpdateParty_T: infer_party_fields(record); break;
        case ExpCoinsChanged_T:
            if (auto block = parse_exp_coins_payload(record.body)) apply_exp_coins_fields(record, *block);
            break;
        case ChannelChange_C:
            // Both ends are included: 0 and 64 are stored, while -1 and 65 leave the field unset.
            if (auto channel = leading_zigzag(record); channel && *channel >= 0 && *channel <= 64) {
                set_field(record, "channel"_field, json_int(*channel));
            }
            break;
        case TraverseActive:
            // No range check here: a negative id is stored too, as a signed number.
            if (auto map_id = leading_zigzag(record)) set_field(record, "mapId"_field, json_int(*map_id));
            break;
        case MapChange_C: apply_map_change(record); break;
        case CharacterCallback_T:
        case LoadCharacter_T:
        case InventorySync_T:
        case CharacterRecordSync_T:
            // A view: the writers change the record's fields, never its name.
            apply_character_steps(record, rpc, *record.rpcName);
            break;
        // Every other RPC id ends here, so an RPC that needs its own handling must get a case
        // above.
        default: apply_skill_or_effect_fields(record, rpc); break;
    }
}

// C1: a player's visual data (name and archetype) in sync bytes.
void infer_visual_data(DecodedMessage& record) {
    // Sync bytes attached to a packet of another kind qualify as well.
    if (packet_kind(record) != PacketKind::syncType && !record.syncData) return;
    // Runs before the behaviour test, so health, skills and status records get these fields too
    // and skip only the name search below.
    guess_unit_sync_fields(record);
    switch (behaviour_id(record)) {
        case BehaviourId::HealthComponent:
        case BehaviourId::SkillsComponent:
        case BehaviourId::StatusComponent: return;
        default: break;
    }
    const Bytes bytes = record.syncData ? Bytes(*record.syncData) : Bytes(record.body);
    if (bytes.size() < 2) return;
    std::optional<NamePair> pair;
    // A leading 5 means the pair is expected right after it, at index 1. If that read fails, or
    // the first byte differs, the whole span is scanned instead.
    if (bytes[0] == 5) pair = read_name_level_pair(bytes, 1);
    if (!pair) pair = scan_name_level_entries(bytes);
    if (!pair) return;
    set_field(record, "displayName"_field, pair->name);
    record.syncName = "VisualData";
    // An index already known is kept, though syncName above is replaced either way.
    if (!record.syncIndex) record.syncIndex = 5;
    if (!record.networkBehaviourType) set_behaviour_type(record, BehaviourId::PlayerController);
    if (pair->archetype_id) set_field(record, "archetypeId"_field, json_int(*pair->archetype_id));
}

// C5: the client's instanced-map-ready call: two integers and five texts.
void infer_instanced_map_ready(DecodedMessage& record) {
    if (record.rpcName || !packet_is(record, PacketKind::rpcLink, PacketKind::targetRpc)) return;
    if (!behaviour_absent_or_contains(record, "PlayerController") || record.body.size() < 8) return;
    const Bytes body = record.body;
    const auto first = read_varint_i32(body, 0);
    // The first integer must leave at least one byte for the second.
    if (!first || first->next >= body.size()) return;
    const auto second = read_varint_i32(body, first->next);
    if (!second) return;
    Cursor cursor{second->next};
    std::string texts[5];
    for (auto& text : texts) {
        PackedString read = read_packed_string(body, cursor);
        // One unreadable text rejects the whole guess. Nothing has been written to the record yet,
        // and that must stay so until all the checks have passed.
        if (!read.is_text()) return;
        text = std::move(read.text);
    }
    // Only the last two texts have a length limit, in bytes: 64 for the fourth and 128 for the
    // fifth, both still accepted.
    if (texts[3].size() > 64 || texts[4].size() > 128) return;
    set_rpc_name(record, RpcId::ClientInstancedMapReady);
    set_field(record, "mapId"_field, json_int(first->value));
    set_field(record, "localMapInstanceId"_field, json_int(second->value));
    set_field(record, "instancedMapFlowId"_field, std::move(texts[0]));
    set_field(record, "instancedMapId"_field, std::move(texts[1]));
    set_field(record, "admissionId"_field, std::move(texts[2]));
    set_field(record, "bindingSlot"_field, std::move(texts[3]));
    set_field(record, "bindingToken"_field, std::move(texts[4]));
}

// C6: an experience and coins block in an otherwise unnamed link or target RPC.
void infer_experience_fallback(DecodedMessage& record) {
    if (record.rpcName || !packet_is(record, PacketKind::rpcLink, PacketKind::targetRpc)) return;
    if (!behaviour_absent_or_contains(record, "PlayerSave")) return;
    const auto block = parse_exp_coins_payload(record.body);
    if (!block) return;
    set_rpc_name(record, RpcId::ExpCoinsChanged_T);
    // Replaces any hash the record carried, so that the hash goes with the name just given.
    record.rpcHash = 43;
    if (!record.networkBehaviourType) set_behaviour_type(record, BehaviourId::PlayerSave);
    // act_on_rpc_name has already run for this record, so the new name alone would bring no
    // fields; they are written here.
    apply_exp_coins_fields(record, *block);
}

// Stage C: every record.
void infer_every_record(DecodedMessage& record) {
    infer_visual_data(record);

    if (packet_kind(record) == PacketKind::objectSpawn) {
        // Scans the raw bytes, not the body. A name found here also keeps the identity parse below
        // from running.
        if (auto pair = scan_name_level_entries(record.rawBytes)) {
            set_field(record, "displayName"_field, pair->name);
            if (pair->archetype_id) set_field(record, "archetypeId"_field, json_int(*pair->archetype_id));
        }
    }

    // The cheap tests first: most records are too short or of another kind.
    if (record.body.size() >= 16 && !has_field(record, "displayName"_field)) {
        // The flag below means the parse was tried and failed. It is not set for a body under 16
        // bytes or a record that already has a display name.
        if (auto identity = parse_character_identity(record.body)) {
            set_field(record, "displayName"_field, std::move(identity->name));
            set_field(record, "uid"_field, std::move(identity->uid));
        } else {
            record.identityAbsent = true;  // the registry reads the same body
        }
    }

    if (record.body.size() >= 48 && behaviour_contains(record, "PlayerSave") && !has_field(record, "mapName"_field)) {
        // Tried only while mapName is absent, so a map set by an earlier step is not overwritten.
        if (auto map_text = map_text_from_payload(record.body)) {
            set_field(record, "mapId"_field, *map_text);
            set_field(record, "mapName"_field, std::move(*map_text));
        }
    }

    // Both guesses accept unnamed link and target RPCs, so their order matters: a record named by
    // the first is skipped by the second.
    infer_instanced_map_ready(record);
    infer_experience_fallback(record);
}

}  // namespace

void infer_local_context(DecodedMessage& record) {
    // Must come first: it may shorten the body that the later steps read, and a damage block found
    // here names the RPC before its hash is looked at.
    read_what_the_rpc_decode_left(record);
    name_unnamed_rpc(record);
    // Needs the names given by the two steps above; an RPC named later, in the last step, does not
    // pass through here.
    act_on_rpc_name(record);
    infer_every_record(record);
}

}  // namespace lrpm::decode
