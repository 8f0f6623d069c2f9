// How the decoder learns the behaviour type of a component: FishNet
// addresses a component by (object id, component index) and never sends its
// type, yet naming RPCs and sync variables needs it.
#include <algorithm>
#include <map>
#include <string_view>

#include "decode/spawn.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

constexpr std::string_view network_transform = "FishNet.Component.Transforming.NetworkTransform";

// The layouts list their components by ascending index, which holds_every_index relies on. Their
// type names are views of string literals, so they stay valid for the whole run.
const EntityLayout loot_drop_layout{{0, "LootDrop"}};
const EntityLayout player_layout{
    {0, "PlayerController"},   {1, "MoveComponent"},   {2, "HealthComponent"},
    {3, "CombatComponent"},    {4, "SkillsComponent"}, {5, "StatusComponent"},
    {6, "SummoningComponent"}, {7, "PlayerSave"},      {8, network_transform},
};
// Starts at index 1 and is reached by prefab id alone: kind_of has no component type that leads to
// it.
const EntityLayout skill_instance_layout{{1, network_transform}};
const EntityLayout boss_gravestone_layout{{0, "BossGraveStone"}};
// From MoveComponent to SummoningComponent each index is one higher than in the player layout,
// because the transform sits at 1. kind_of uses this shift to tell the two kinds apart.
const EntityLayout monster_layout{
    {0, "MonsterController"}, {1, network_transform}, {2, "MoveComponent"},   {3, "HealthComponent"},
    {4, "CombatComponent"},   {5, "SkillsComponent"}, {6, "StatusComponent"}, {7, "SummoningComponent"},
};

// The game's prefab layouts of collection 0, for a schema that lacks them.
const EntityLayout* builtin_prefab_layout(uint16_t collection_id, int32_t prefab_id) {
    if (collection_id != 0) return nullptr;
    switch (prefab_id) {
        case 0: return &loot_drop_layout;
        case 1: return &player_layout;
        case 2: return &skill_instance_layout;
        case 3: return &boss_gravestone_layout;
        case 4: return &player_layout;
        case 5: return &monster_layout;
        default: return nullptr;
    }
}

// The entity kind one component decides, if any.
const EntityLayout* kind_of(uint8_t index, std::string_view type) {
    // These types occur in one kind of layout, so the name decides whatever the index is.
    if (type == "LootDrop"sv) return &loot_drop_layout;
    if (type == "PlayerSave"sv || type == "PlayerController"sv) return &player_layout;
    if (type == "BossGraveStone"sv) return &boss_gravestone_layout;
    if (type == "MonsterController"sv) return &monster_layout;
    // Players and monsters share this type and the next two, so the index decides: HealthComponent
    // at 2 means a player, at 3 a monster, and elsewhere nothing. Other shared types, such as
    // MoveComponent and CombatComponent, decide no kind at all.
    if (type == "HealthComponent"sv) return index == 2 ? &player_layout : index == 3 ? &monster_layout : nullptr;
    if (type == "SkillsComponent"sv) return index == 4 ? &player_layout : index == 5 ? &monster_layout : nullptr;
    if (type == "StatusComponent"sv) return index == 5 ? &player_layout : index == 6 ? &monster_layout : nullptr;
    return nullptr;
}

SyncTypeDef builtin_sync(int32_t index, const char* name) {
    SyncTypeDef def;
    def.index = index;
    def.name = name;
    def.typeName = "Int32";
    def.codec = "packedInt32";
    // Set from the same name so that sync_name_key can return the stored key instead of making one
    // for every value.
    def.nameKey = FieldKey(def.name);
    return def;
}

// A sync variable known without the schema, tied to the exact behaviour type that owns it.
struct BuiltinSync {
    std::string_view behaviourType;
    SyncTypeDef def;
};

const std::vector<BuiltinSync>& builtin_syncs() {
    // Built once on first use and not changed afterwards, so recognise_unit_controller can hand
    // out pointers into it.
    static const std::vector<BuiltinSync> table{
        {"HealthComponent", builtin_sync(0, "healthSync")},  {"HealthComponent", builtin_sync(1, "maxHealthSync")},
        {"HealthComponent", builtin_sync(2, "barrierSync")}, {"SkillsComponent", builtin_sync(0, "manaSync")},
        {"SkillsComponent", builtin_sync(1, "maxManaSync")}, {"StatusComponent", builtin_sync(0, "levelSync")},
        {"PlayerController", builtin_sync(5, "VisualData")}, {"MonsterController", builtin_sync(0, "Data")},
    };
    return table;
}

// The first definition with this index wins. The pointer refers into `behaviour`, so it lasts only
// as long as that list of sync types is left alone.
const SyncTypeDef* sync_of(const BehaviourDef& behaviour, uint8_t index) {
    for (const SyncTypeDef& def : behaviour.syncTypes) {
        if (def.index == index) return &def;
    }
    return nullptr;
}

// classify_entity_kind over the table's entries of one object, without
// copying them: this runs for every RPC and sync message.
const EntityLayout* kind_of_components(const BehaviourTable::Components& components) {
    // The first component that decides a kind settles it; later ones are not checked for
    // agreement.
    for (const auto& [index, type] : components) {
        if (const EntityLayout* layout = kind_of(index, type)) return layout;
    }
    return nullptr;
}

// Null both for an object without entries and for one whose components decide nothing.
const EntityLayout* kind_of_object(const BehaviourTable& table, int32_t object_id) {
    const BehaviourTable::Components* components = table.components(object_id);
    return components ? kind_of_components(*components) : nullptr;
}

}  // namespace

// Sorting makes the text independent of the order in which the pairs arrive: (20, targetRpc) and
// (3, observersRpc) give "observersRpc:3|targetRpc:20". Hashes are ordered as numbers, not as
// text, and a repeated pair is written twice, so it changes the signature.
std::string rpc_signature(std::vector<std::pair<int64_t, std::string_view>> pairs) {
    std::sort(pairs.begin(), pairs.end());
    std::string signature;
    for (const auto& [hash, kind] : pairs) {
        if (!signature.empty()) signature.push_back('|');
        signature.append(kind).push_back(':');
        signature += std::to_string(hash);
    }
    return signature;
}

// A behaviour without client RPCs gets an empty signature, which no group of links can equal
// because a group holds at least one link. Links from parse_rpc_links carry 16-bit hashes, so a
// wireHash outside 0 to 65535 cannot match them either.
std::string behaviour_rpc_signature(const BehaviourDef& behaviour) {
    std::vector<std::pair<int64_t, std::string_view>> defs;
    for (const auto& [hash, kind] : client_rpc_defs(behaviour.rpcs)) defs.emplace_back(hash, kind);
    return rpc_signature(std::move(defs));
}

std::vector<BehaviourPair> infer_link_behaviours(const std::vector<RpcLinkEntry>& links,
                                                 const std::vector<BehaviourDef>& behaviours) {
    // Returns before the signatures are made, as that work covers every behaviour of the schema.
    if (links.empty()) return {};
    std::vector<std::string> signatures;
    signatures.reserve(behaviours.size());
    for (const BehaviourDef& behaviour : behaviours) signatures.push_back(behaviour_rpc_signature(behaviour));
    return infer_link_behaviours(links, behaviours, signatures);
}

std::vector<BehaviourPair> infer_link_behaviours(const std::vector<RpcLinkEntry>& links,
                                                 const std::vector<BehaviourDef>& behaviours,
                                                 const std::vector<std::string>& behaviour_signatures) {
    std::vector<BehaviourPair> pairs;
    // Signature i belongs to behaviour i, so lists of different length give no result instead of
    // pairing the wrong ones.
    if (links.empty() || behaviour_signatures.size() != behaviours.size()) return pairs;

    // Collects each component's links, since only the full set is compared: a component that lacks
    // one of a behaviour's client RPCs, or has one more, does not match it. The kinds are views of
    // the texts in `links`, and the map makes the result come out in key order.
    std::map<BehaviourKey, std::vector<std::pair<int64_t, std::string_view>>> groups;
    for (const RpcLinkEntry& link : links) {
        groups[BehaviourKey{link.objectId, link.componentIndex}].emplace_back(link.rpcHash, link.packetKind);
    }

    for (auto& [key, group] : groups) {
        const std::string signature = rpc_signature(std::move(group));
        const std::string* proposal = nullptr;
        bool cancelled = false;
        for (std::size_t i = 0; i < behaviours.size() && !cancelled; ++i) {
            if (behaviour_signatures[i] != signature) continue;
            // Several behaviours with the same signature are fine as long as they share one type
            // name; the first differing name cancels the proposal and ends the loop.
            if (!proposal) proposal = &behaviours[i].typeName;
            else if (*proposal != behaviours[i].typeName) cancelled = true;
        }
        if (proposal && !cancelled) pairs.push_back(BehaviourPair{key, *proposal});
    }
    return pairs;
}

std::vector<BehaviourPair> prefab_component_types(const RpcMap& schema, uint16_t collection_id, int32_t prefab_id,
                                                  int32_t object_id) {
    std::vector<BehaviourPair> pairs;
    for (const PrefabDef& prefab : schema.prefabs) {
        if (prefab.collectionId != collection_id || prefab.prefabId != prefab_id) continue;
        for (const PrefabComponentDef& component : prefab.components) {
            pairs.push_back(BehaviourPair{BehaviourKey{object_id, component.index}, component.typeName});
        }
        // The first prefab with both ids is final even if it lists no components, so the built-in
        // layouts serve only ids that the schema does not have.
        return pairs;
    }
    if (const EntityLayout* layout = builtin_prefab_layout(collection_id, prefab_id)) {
        for (const auto& [index, type] : *layout) {
            pairs.push_back(BehaviourPair{BehaviourKey{object_id, index}, std::string(type)});
        }
    }
    return pairs;
}

ComponentMap known_components_of(const BehaviourTable& table, int32_t object_id) {
    return table.components_of(object_id);
}

// Same rule as kind_of_components, for a ComponentMap. Both rest on kind_of, so a new deciding
// type is added there once.
const EntityLayout* classify_entity_kind(const ComponentMap& components) {
    for (const auto& [index, type] : components) {
        if (const EntityLayout* layout = kind_of(index, type)) return layout;
    }
    return nullptr;
}

namespace {

// Whether the object holds an entry at every index of the layout (both lists
// ascend by index, each index once), so that completing it would add nothing.
bool holds_every_index(const BehaviourTable::Components& components, const EntityLayout& layout) {
    // The layouts of units number their components from 0 without a gap:
    // then the object holds them all when its entry at the layout's last
    // place has the layout's last index.
    const std::size_t count = layout.size();
    // With indexes ascending and unique, the entry at place n has at least index n, and equality
    // proves there is no gap before it. The player layout has 9 entries, so place 8 holding index
    // 8 means that 0 to 8 are all there; extra components after it do no harm.
    if (count > 0 && layout.front().first == 0 && layout.back().first == count - 1) {
        return components.size() >= count && components[count - 1].first == count - 1;
    }
    // For a layout with a gap or a start above 0, both lists are walked side by side. As both
    // ascend, `held` moves forward only, and the first missing index answers false.
    auto held = components.begin();
    for (const auto& [index, type] : layout) {
        while (held != components.end() && held->first < index) ++held;
        if (held == components.end() || held->first != index) return false;
    }
    return true;
}

}  // namespace

void complete_entity_components(BehaviourTable& table, int32_t object_id) {
    const BehaviourTable::Components* held = table.components(object_id);
    if (!held) return;
    const EntityLayout* layout = kind_of_components(*held);
    // Asked for on nearly every RPC, long after the object was completed.
    if (!layout || holds_every_index(*held, *layout)) return;
    // An index that already has an entry keeps its type even where the layout says otherwise.
    // `held` points into the table being changed, so it must not be read once adding has begun;
    // the loop walks the constant layout instead.
    for (const auto& [index, type] : *layout) table.add_if_absent(BehaviourKey{object_id, index}, type);
}

std::optional<std::string> guess_behaviour_type(const BehaviourTable& table, int32_t object_id,
                                                uint8_t component_index) {
    // A stored type comes first, before the layout is considered. Unlike
    // complete_entity_components, this function leaves the table as it is and answers for one
    // index.
    if (const std::string* known = table.find(BehaviourKey{object_id, component_index})) return *known;
    const EntityLayout* layout = kind_of_object(table, object_id);
    if (!layout) return std::nullopt;
    for (const auto& [index, type] : *layout) {
        if (index == component_index) return std::string(type);
    }
    // The kind is known but has no such component, for example index 9 of a player.
    return std::nullopt;
}

const SyncTypeDef* recognise_unit_controller(const RpcMap& schema, std::optional<std::string_view> behaviour_type,
                                             uint8_t index) {
    // Without a type the index alone decides, so the answer is whichever behaviour comes first in
    // the file with that index. The built-in variables are not tried here, as they are tied to a
    // type.
    if (!behaviour_type) {
        for (const BehaviourDef& behaviour : schema.behaviours) {
            if (const SyncTypeDef* def = sync_of(behaviour, index)) return def;
        }
        return nullptr;
    }
    const std::string_view type = *behaviour_type;
    // Both controllers also accept the variables of BaseUnitController. If that behaviour and the
    // controller itself define the same index, the one earlier in the file is returned.
    const bool unit_controller = type == "PlayerController"sv || type == "MonsterController"sv;
    for (const BehaviourDef& behaviour : schema.behaviours) {
        const bool considered =
            behaviour.typeName == type || (unit_controller && behaviour.typeName == "BaseUnitController"sv);
        if (!considered) continue;
        if (const SyncTypeDef* def = sync_of(behaviour, index)) return def;
    }
    // Reached when the schema has no such variable for the type: PlayerController with index 5
    // then gives "VisualData". The type must match exactly, so asking for BaseUnitController finds
    // nothing here.
    for (const BuiltinSync& builtin : builtin_syncs()) {
        if (builtin.behaviourType == type && builtin.def.index == index) return &builtin.def;
    }
    return nullptr;
}

}  // namespace lrpm::decode
