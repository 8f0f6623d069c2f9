// The combat translator: which messages give which combat payloads, from
// built records through combat_on_message.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/game_state.hpp"
#include "domain/trackers/combat_events.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_combat_events {

// Feeds single hand-built messages through combat_on_message and pins which payload lists fill and
// what they hold. The rpc helper makes a message with tick 9 and object id 42 unless told
// otherwise, a test adds fields to it, and Translator::run hands it over together with an
// encounter and a registry. Both live as long as the Translator, so a test can seed them before a
// run. The last test sends its messages through combat_tracker_offer as well and compares the two
// results.
decode::DecodedMessage rpc(std::string name, std::optional<int32_t> object_id = 42) {
    return test_support::decoded().packet("observersRpc").rpc(std::move(name)).tick(9).objectId(object_id);
}

// Keeps one encounter and one registry across run calls, so what a test or an earlier message put
// there is seen by the next. The looping tests that need independent cases make a new Translator
// in each round.
struct Translator {
    ActorRegistry registry = actor_registry_new();
    EncounterState encounter;
    CombatOutput run(const decode::DecodedMessage& m) { return combat_on_message(encounter, m, registry); }
};

TEST(CombatEvents, HealNeedsAPositiveAmountAndDefaultsToPassiveRegeneration) {
    Translator t;
    // The rpc name matches here, so the amount of 0 alone keeps the heal list empty.
    decode::DecodedMessage zero = rpc("Recover_C");
    zero.fields["amount"] = 0;
    EXPECT_TRUE(t.run(zero).heal_events.empty());

    // Actor 42 is the default object id of rpc(). With no field naming anyone else, the heal
    // reports it as both source and target, so "Aria" is expected twice.
    registry_upsert_player(t.registry, 42, "Aria", true);
    decode::DecodedMessage heal = rpc("Recover_C");
    heal.fields["amount"] = 150;
    const CombatOutput out = t.run(heal);
    ASSERT_EQ(out.heal_events.size(), 1u);
    // The dump has sorted keys and no spaces, so one string pins the key set, the value types and
    // the names together. The message carries no recoveryStyle and no settings, which is what
    // gives passive-regeneration.
    EXPECT_EQ(out.heal_events[0].dump(),
              R"({"amount":150,"recoveryStyle":"passive-regeneration","skillLabel":"Recover_C","sourceActorId":42,)"
              R"("sourceName":"Aria","targetActorId":42,"targetName":"Aria","tick":9})");
}

TEST(CombatEvents, HealStyleComesFromFieldThenSchemaThenSettingsPresence) {
    // An empty optional leaves that field out of the message altogether. settings_field adds a
    // "settings" key without any hex beside it.
    struct Case {
        const char* what;
        std::optional<std::string> behaviour;
        std::optional<std::string> field_style;
        std::optional<std::string> settings_hex;
        bool settings_field;
        const char* style;
    };
    // The hex is matched without regard to case. A missing behaviour type does not block the
    // match, while a different one does and gives "unknown". The last row has the same hex as the
    // "other behaviour" row, yet its recoveryStyle field is passed through as "custom".
    const Case cases[] = {
        {"upper-case hex", "HealthComponent", std::nullopt, "0000AC0200000000", false, "standard"},
        {"no behaviour type", std::nullopt, std::nullopt, "0001ab020000403f", false, "drain"},
        {"other behaviour", "ManaComponent", std::nullopt, "0000ac0200000000", false, "unknown"},
        {"unmatched hex", "HealthComponent", std::nullopt, "ffff", false, "unknown"},
        {"settings without hex", "HealthComponent", std::nullopt, std::nullopt, true, "unknown"},
        {"field wins", "HealthComponent", "custom", "0000ac0200000000", false, "custom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Translator t;
        decode::DecodedMessage heal = rpc("Recover_C");
        heal.networkBehaviourType = c.behaviour;
        // The amount is given as text on purpose: "12" must still count as a positive number, or
        // no heal would come out.
        heal.fields["amount"] = "12";
        if (c.field_style) heal.fields["recoveryStyle"] = *c.field_style;
        if (c.settings_hex) heal.fields["settingsHex"] = *c.settings_hex;
        // The value is JSON null, so the presence of the key is what counts. It turns the style
        // from passive-regeneration into "unknown".
        if (c.settings_field) heal.fields["settings"] = nullptr;
        const CombatOutput out = t.run(heal);
        ASSERT_EQ(out.heal_events.size(), 1u);
        EXPECT_EQ(out.heal_events[0]["recoveryStyle"], c.style);
    }
    // The lookup gives nothing when the rpc name is missing, when the settings are missing, or
    // when the hex is too short. The last call passes 14 digits instead of 16, so a prefix of a
    // known value is not a match.
    EXPECT_FALSE(recovery_style_for("HealthComponent", std::nullopt, "0000ac0200000000"));
    EXPECT_FALSE(recovery_style_for("HealthComponent", "Recover_C", std::nullopt));
    EXPECT_FALSE(recovery_style_for("HealthComponent", "Recover_C", "0000ac02000000"));
}

TEST(CombatEvents, FullHealNeedsAnObjectId) {
    Translator t;
    // Without an object id there is no actor to report, so the event is dropped rather than sent
    // with a null actor.
    EXPECT_TRUE(t.run(rpc("FullHeal_C", std::nullopt)).full_heal_events.empty());
    // Actor 7 was never registered in this Translator, so the name falls back to "Actor 7".
    const CombatOutput out = t.run(rpc("FullHeal_C", 7));
    ASSERT_EQ(out.full_heal_events.size(), 1u);
    EXPECT_EQ(out.full_heal_events[0].dump(), R"({"actorId":7,"actorName":"Actor 7","tick":9})");
}

TEST(CombatEvents, ActivationPhasesAndKinds) {
    struct Case {
        const char* rpc;
        const char* phase;
        const char* kind;
    };
    // The rpc name alone decides phase and kind, as these messages carry no fields. Attack_C is
    // the one basicattack row; the others are skills, with four names sharing the begin phase
    // between them and it.
    const Case cases[] = {
        {"Attack_C", "begin", "basicAttack"},      {"CastBegin_C", "begin", "skill"},
        {"AutoCast_C", "begin", "skill"},          {"ToggleBegin_C", "begin", "skill"},
        {"CastComplete_C", "complete", "skill"},   {"CastCancel_C", "cancel", "skill"},
        {"CastInterrupt_C", "interrupt", "skill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rpc);
        Translator t;
        const CombatOutput out = t.run(rpc(c.rpc));
        ASSERT_EQ(out.activation_events.size(), 1u);
        EXPECT_EQ(out.activation_events[0]["phase"], c.phase);
        EXPECT_EQ(out.activation_events[0]["actionKind"], c.kind);
        EXPECT_EQ(out.activation_events[0]["inferred"], false);
    }
    Translator t;
    // Unlike a full heal, a cast without an object id is still reported, with actorId null.
    decode::DecodedMessage cast = rpc("CastBegin_C", std::nullopt);
    // Both id fields are set to show the precedence: "dto.Id" wins over "id", and the chosen value
    // also becomes the sourceLabel.
    cast.fields["dto.Id"] = "fireball";
    cast.fields["id"] = "ignored";
    // A negative target id is passed through as it is.
    cast.fields["targetId"] = -3;
    EXPECT_EQ(t.run(cast).activation_events[0].dump(),
              R"({"actionKind":"skill","actorId":null,"inferred":false,"phase":"begin","rpc":"CastBegin_C",)"
              R"("skillId":"fireball","sourceLabel":"fireball","targetId":-3,"tick":9})");
}

TEST(CombatEvents, StatusWithoutFieldsStillReportsWithNulls) {
    Translator t;
    // The rpc name is enough for a status event. Each missing value appears as an explicit null,
    // so the payload has the same keys with or without fields.
    const CombatOutput bare = t.run(rpc("RemoveEffect_T"));
    ASSERT_EQ(bare.status_events.size(), 1u);
    EXPECT_EQ(bare.status_events[0].dump(),
              R"({"action":"removed","actorId":42,"level":null,"remainingSeconds":null,"rpc":"RemoveEffect_T",)"
              R"("stacks":null,"statusId":null,"tick":9})");

    decode::DecodedMessage applied = rpc("ApplyEffectDisplays_O");
    applied.fields["id"] = "burn";
    // The payload uses other names than these fields: "lv" becomes level and "duration" becomes
    // remainingSeconds. The text "3" becomes the number 3.
    applied.fields["lv"] = 2;
    applied.fields["duration"] = 1.5;
    applied.fields["stacks"] = "3";
    // The element is copied, because the output of run is a temporary that is gone after this
    // statement; a reference into it would dangle. at(0) throws on an empty list, which fails the
    // test instead of reading past the end.
    const auto payload = t.run(applied).status_events.at(0);
    EXPECT_EQ(payload["action"], "applied");
    EXPECT_EQ(payload["statusId"], "burn");
    EXPECT_EQ(payload["level"], 2);
    EXPECT_EQ(payload["remainingSeconds"], 1.5);
    EXPECT_EQ(payload["stacks"], 3);

    decode::DecodedMessage endless = rpc("ApplyEffect_T");
    // JSON has no infinity, so an endless effect is still reported but with remainingSeconds null.
    endless.fields["remainingSeconds"] = "inf";
    EXPECT_TRUE(t.run(endless).status_events.at(0)["remainingSeconds"].is_null());
}

TEST(CombatEvents, SummonActions) {
    Translator t;
    decode::DecodedMessage swap = rpc("Swap_T");
    swap.fields["recovered"] = true;
    swap.fields["skillId"] = "wolf";
    EXPECT_EQ(t.run(swap).summon_events.at(0).dump(),
              R"({"action":"swap","actorId":42,"recovered":true,"skillId":"wolf","stacks":null,"tick":9})");
    decode::DecodedMessage recall = rpc("ApplyRecall_T");
    // Only a real boolean counts here: the text "yes" gives false, while the true of the swap
    // above is kept.
    recall.fields["recovered"] = "yes";
    EXPECT_EQ(t.run(recall).summon_events.at(0)["recovered"], false);
    EXPECT_EQ(t.run(rpc("CloneEffect_C")).summon_events.at(0)["action"], "clone");
    EXPECT_EQ(t.run(rpc("UnsummonOne_S")).summon_events.at(0)["action"], "unsummon");
    EXPECT_EQ(t.run(rpc("CalibrateSummons_T")).summon_events.at(0)["action"], "calibrate");
}

TEST(CombatEvents, MonsterSpawnAndDespawn) {
    Translator t;
    decode::DecodedMessage spawn;
    spawn.tick = 5;
    spawn.packetName = "objectSpawn";
    spawn.objectId = 300;
    // The prefab name is compared with its case, so "monster" gives no event and "Monster" below
    // does.
    spawn.fields["prefabName"] = "monster";
    EXPECT_TRUE(t.run(spawn).monster_identity_events.empty());
    spawn.fields["prefabName"] = "Monster";
    spawn.fields["MobId"] = "wolf_01";
    // The message has no displayName field, and the payload then shows "Monster".
    EXPECT_EQ(t.run(spawn).monster_identity_events.at(0).dump(),
              R"({"actorId":300,"displayName":"Monster","mobId":"wolf_01","operation":"upsert","tick":5})");
    // The same spawn without an object id has no actor to attach the identity to, so nothing is
    // reported.
    spawn.objectId.reset();
    EXPECT_TRUE(t.run(spawn).monster_identity_events.empty());

    decode::DecodedMessage despawn;
    despawn.tick = 6;
    despawn.packetName = "objectDespawn";
    despawn.objectId = 300;
    // The spawn of 300 ran through this same Translator, yet its despawn is not reported:
    // translating a spawn does not by itself make the actor known.
    EXPECT_TRUE(t.run(despawn).monster_identity_events.empty());
    // An encounter row for the actor makes the same despawn message count.
    t.encounter.rows[300].actor_id = 300;
    EXPECT_EQ(t.run(despawn).monster_identity_events.at(0).dump(), R"({"actorId":300,"operation":"removed","tick":6})");
    // Actor 301 has no encounter row, only a registry entry. Either one is enough for a removal to
    // be reported.
    registry_upsert_player(t.registry, 301, "Bramble", true);
    despawn.objectId = 301;
    EXPECT_EQ(t.run(despawn).monster_identity_events.size(), 1u);
}

TEST(CombatEvents, RpcNamesAreComparedExactly) {
    Translator t;
    for (const char* name : {"death_C", "DEATH_C", "Death_c", "recover_C", "Unrelated"}) {
        SCOPED_TRACE(name);
        decode::DecodedMessage m = rpc(name);
        // The fields for damage and heal are filled in, so the name is the only thing left that
        // can keep the lists empty.
        m.fields["dmg.Value"] = 10;
        m.fields["dmg.AttackerId"] = 1;
        m.fields["amount"] = 10;
        const CombatOutput out = t.run(m);
        EXPECT_TRUE(out.damage_events.empty() && out.death_events.empty() && out.heal_events.empty());
        // A name that does not match must leave the encounter alone too, not just produce no
        // payload.
        EXPECT_FALSE(out.encounter_changed);
    }
}

// The tracker sends each payload as text written while it is built: the
// text is the compact dump of the value combat_on_message gives.
TEST(CombatEvents, SentTextIsTheDumpOfThePayload) {
    // Takes the message by value and returns the edited copy, so a message can be built and filled
    // inside the list below.
    const auto with = [](decode::DecodedMessage m,
                         std::initializer_list<std::pair<const char*, nlohmann::json>> fields) {
        for (const auto& [key, value] : fields) m.fields[key] = value;
        return m;
    };
    decode::DecodedMessage spawn;
    spawn.tick = 5;
    spawn.packetName = "objectSpawn";
    spawn.objectId = 300;
    spawn.fields["prefabName"] = "Monster";
    // The quote must be escaped, and the lone byte 0xC3 is an unfinished UTF-8 sequence. A writer
    // that builds text by hand could differ from the library on both.
    spawn.fields["displayName"] = "Wo\"lf\xc3";
    const std::vector<decode::DecodedMessage> messages = {
        with(rpc("Recover_C"), {{"amount", 150}, {"settingsHex", "0000ac0200000000"}}),
        rpc("FullHeal_C", 7),
        with(rpc("CastBegin_C", std::nullopt), {{"dto.Id", "fire\tball"}, {"targetId", -3}}),
        rpc("Attack_C"),
        with(rpc("ApplyEffectDisplays_O"), {{"id", "burn"}, {"lv", 2}, {"duration", 1.1}, {"stacks", "3"}}),
        with(rpc("ApplyEffect_T"), {{"remainingSeconds", "inf"}}),
        with(rpc("Swap_T"), {{"recovered", true}, {"skillId", "wolf"}, {"stacks", 4}}),
        spawn,
        with(rpc("Death_C", 50), {{"dmg.Value", 0}, {"dmg.AttackerId", 8}}),
        with(rpc("Death_C", 51), {{"dmg.Value", 70}, {"dmg.AttackerId", 8}, {"dmg.Team", 0}}),
    };
    // places and lists are walked with one index, so their order must stay the same: entry i of
    // one is compared with entry i of the other.
    const Emit places[] = {Emit::CombatHeal,   Emit::CombatDeath,  Emit::CombatActivation,     Emit::CombatFullHeal,
                           Emit::CombatStatus, Emit::CombatSummon, Emit::CombatMonsterIdentity};
    for (const decode::DecodedMessage& m : messages) {
        // The spawn has no rpc name, so its packet name labels the trace.
        SCOPED_TRACE(m.rpcName.value_or(m.packetName));
        Translator t;
        // Actor 8 is the attacker in the two deaths. It is registered on both sides, and each side
        // has its own state, so names resolve alike and the first run cannot influence the second.
        registry_upsert_player(t.registry, 8, "Bramble", true);
        const CombatOutput values = t.run(m);
        auto state = std::make_unique<GameState>();
        registry_upsert_player(state->registry, 8, "Bramble", true);
        MessageReport report;
        combat_tracker_offer(*state, m, report);
        const std::vector<nlohmann::json>* lists[] = {
            &values.heal_events,   &values.death_events,  &values.activation_events,      &values.full_heal_events,
            &values.status_events, &values.summon_events, &values.monster_identity_events};
        std::size_t sent_count = 0;
        for (std::size_t i = 0; i < std::size(places); ++i) {
            const auto& sent = report.sent(places[i]);
            ASSERT_EQ(sent.size(), lists[i]->size());
            for (std::size_t k = 0; k < sent.size(); ++k) {
                // -1 asks for compact output and false keeps non-ASCII characters unescaped. The
                // replace handler is needed for the broken byte in the display name, since the
                // default handler throws on invalid UTF-8.
                EXPECT_EQ(sent[k].text, (*lists[i])[k].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
            sent_count += sent.size();
        }
        // Two empty lists compare equal, so without this check a message that produced nothing at
        // all would pass.
        EXPECT_GE(sent_count, 1u);
    }
}

}  // namespace test_combat_events
}  // namespace lrpm::domain
