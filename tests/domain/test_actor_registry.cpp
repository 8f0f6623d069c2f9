// The actor registry: owners, names, the local player and class knowledge,
// from built records through registry_on_message and the operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "decode/class_names.hpp"
#include "decode/heuristics.hpp"
#include "decode/identity.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/testing/actor_registry.hpp"
#include "domain/dispatcher.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_actor_registry {

namespace wire = test_support;

// Builds a record with only a packet name and, if given, an object id; tests add the further
// fields they need, such as rpcName or syncData.
decode::DecodedMessage message(std::string packet_name, std::optional<int32_t> object_id = std::nullopt) {
    return test_support::decoded().packet(std::move(packet_name)).objectId(object_id);
}

// Says that object_id now belongs to owner_id, in the form registry_on_message receives it, so the
// despawn and negative-owner rules are tested along the message path and not through
// set_object_owner.
decode::DecodedMessage ownership(int32_t object_id, int32_t owner_id) {
    decode::DecodedMessage m = message("ownershipChange", object_id);
    m.ownerId = owner_id;
    return m;
}

// A registry whose local player is "Aria" on object 10.
ActorRegistry identified() {
    // The identity is set first and the class second: archetype 1 at level 20 on the same object.
    // Later tests rely on this class counting as confirmed.
    ActorRegistry registry = actor_registry_new();
    registry_set_local_identity(registry, true, 10, "Aria", true);
    registry_update_player(registry, 10, 1, 20, true);
    return registry;
}

// A map change invalidates object ids, so everything keyed by the current scene is emptied, the
// local actor id included. Knowledge about the person stays: the local name and class, and the
// class stored under the lower-cased name "aria". Object 11 can still be named because the lookup
// falls back to rememberedNames once names is empty.
TEST(ActorRegistry, MapChangeKeepsTheIdentityAndEmptiesTheScene) {
    ActorRegistry registry = identified();
    registry_upsert_player(registry, 11, "Bramble", true);
    decode::DecodedMessage map_change = message("observersRpc", 10);
    map_change.rpcName = "MapChange_C";
    registry_on_message(registry, map_change);

    EXPECT_EQ(registry.localName, "Aria");
    EXPECT_EQ(registry.localClass, decode::class_name_for_archetype(1));
    EXPECT_TRUE(registry.classConfirmed);
    EXPECT_FALSE(registry.localActorId);
    EXPECT_TRUE(registry.localObjects.empty());
    EXPECT_TRUE(registry.names.empty());
    EXPECT_TRUE(registry.knownPlayers.empty());
    EXPECT_TRUE(registry.classByName.contains("aria"));
    EXPECT_EQ(registry.rememberedNames.at(11), "Bramble");
    EXPECT_EQ(actor_name_lookup(registry, 11), "Bramble");
}

// ownerOf and ownerObjects are two directions of one relation and have to change together. Moving
// object 20 from owner 3 to owner 5 removes it from the old set, and the entry of an owner left
// without objects is erased too. An owner of -1 does not release the object; only the despawn
// does.
TEST(ActorRegistry, OwnershipMovesAndNegativeOwnersAreIgnored) {
    ActorRegistry registry = actor_registry_new();
    registry_on_message(registry, ownership(20, 3));
    registry_on_message(registry, ownership(20, 5));
    EXPECT_FALSE(registry.ownerObjects.contains(3));
    EXPECT_EQ(registry.ownerObjects.at(5), ObjectSet{20});
    EXPECT_EQ(registry.ownerOf.at(20), 5);

    registry_on_message(registry, ownership(20, -1));
    EXPECT_EQ(registry.ownerOf.at(20), 5);

    registry_on_message(registry, message("objectDespawn", 20));
    EXPECT_TRUE(registry.ownerOf.empty());
    EXPECT_TRUE(registry.ownerObjects.empty());
}

// Object 31 has no name when it joins owner 7, so it takes "Bramble" from object 30. Object 32
// arrives as "Cedric" and keeps that. A shared name does not make object 31 a known player.
TEST(ActorRegistry, OwnerSharesANameButNotOverAnotherPlausibleName) {
    ActorRegistry registry = actor_registry_new();
    set_object_owner(registry, 30, 7);
    registry_upsert_player(registry, 30, "Bramble", true);
    registry_upsert_player(registry, 32, "Cedric", true);
    set_object_owner(registry, 31, 7);
    set_object_owner(registry, 32, 7);
    EXPECT_EQ(registry.names.at(31), "Bramble");
    EXPECT_EQ(registry.names.at(32), "Cedric");
    EXPECT_FALSE(registry.knownPlayers.contains(31));
    EXPECT_EQ(actor_display_name(registry, 31), "Bramble");
}

// Ids 100 to 123 are 24 objects, and the local actor 10 makes 25 under owner 9. Sharing that owner
// still makes object 100 a local actor id, but a set this large no longer proves that it is part
// of the player. With just two objects under the owner it does.
TEST(ActorRegistry, SelfObjectNeedsASmallOwnerSet) {
    ActorRegistry registry = identified();
    for (int32_t id = 100; id < 124; ++id) set_object_owner(registry, id, 9);
    set_object_owner(registry, 10, 9);  // 25 objects, one of them the local actor
    EXPECT_TRUE(is_local_actor_id(registry, 100));
    EXPECT_FALSE(is_self_object(registry, 100));
    EXPECT_FALSE(is_local_object(registry, 100));

    ActorRegistry small = identified();
    set_object_owner(small, 10, 9);
    set_object_owner(small, 100, 9);
    EXPECT_TRUE(is_self_object(small, 100));
}

// Owner 0 links nothing, although objects 1 and 2 share it, whereas owner 7 links 3 and 4. An
// object always matches itself, even without an owner, except for id 0. Membership in localObjects
// links two objects whatever their owners.
TEST(ActorRegistry, SameOrLinkedActor) {
    ActorRegistry registry = actor_registry_new();
    for (int32_t id : {1, 2}) set_object_owner(registry, id, 0);
    for (int32_t id : {3, 4}) set_object_owner(registry, id, 7);
    EXPECT_FALSE(same_or_linked_actor(registry, 1, 2));
    EXPECT_TRUE(same_or_linked_actor(registry, 3, 4));
    EXPECT_TRUE(same_or_linked_actor(registry, 5, 5));
    EXPECT_FALSE(same_or_linked_actor(registry, 0, 0));
    registry.localObjects = {1, 2};
    EXPECT_TRUE(same_or_linked_actor(registry, 1, 2));
}

// Ids of zero and below get "Unknown" instead of a numbered placeholder. For the local actor "You"
// replaces the number until a local name is known, and the name then replaces "You".
TEST(ActorRegistry, PlaceholderNames) {
    ActorRegistry registry = actor_registry_new();
    EXPECT_EQ(actor_name_lookup(registry, 42), "Actor 42");
    EXPECT_EQ(actor_name_lookup(registry, 0), "Unknown");
    EXPECT_EQ(actor_name_lookup(registry, -4), "Unknown");
    registry.localActorId = 42;
    EXPECT_EQ(actor_name_lookup(registry, 42), "You");
    registry.localName = "Aria";
    EXPECT_EQ(actor_name_lookup(registry, 42), "Aria");
}

// The remembered display names, local-actor and self-object answers follow
// every kind of change: a copy of the registry (which starts without them)
// answers the same after each step.
TEST(ActorRegistry, RememberedNamesAndLocalAnswersNeverGoStale) {
    ActorRegistry registry = actor_registry_new();
    // The ids mix invalid values, objects that gain owners or names along the way, and object 30,
    // which becomes local only through a direct write near the end.
    const std::vector<int32_t> ids = {0, -3, 10, 11, 12, 20, 21, 30};
    auto same_as_fresh = [&](const char* after) {
        SCOPED_TRACE(after);
        // The copy is the point: it starts without the remembered answers.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const ActorRegistry fresh = registry;
        // Asking the long-lived registry here also fills its remembered answers, so the next step
        // would expose any that the following change failed to drop.
        for (const int32_t id : ids) {
            EXPECT_EQ(actor_display_name(registry, id), actor_display_name(fresh, id)) << id;
            EXPECT_EQ(is_local_actor_id(registry, id), is_local_actor_id(fresh, id)) << id;
            EXPECT_EQ(is_self_object(registry, id), is_self_object(fresh, id)) << id;
        }
        // Seeing an actor reads whether names are plausible, which is kept too.
        ActorRegistry seen_fresh = fresh;
        // Marking is done on both sides because it can change names and knownPlayers. The
        // long-lived registry carries these changes into the next step, where a new copy is taken.
        for (const int32_t id : ids) {
            mark_actor_seen(registry, id);
            mark_actor_seen(seen_fresh, id);
        }
        EXPECT_EQ(registry.names, seen_fresh.names);
        EXPECT_EQ(registry.knownPlayers, seen_fresh.knownPlayers);
    };
    same_as_fresh("nothing known");
    set_object_owner(registry, 20, 7);
    set_object_owner(registry, 21, 7);
    same_as_fresh("two objects of one owner");
    registry_upsert_player(registry, 20, "Bramble", true);
    same_as_fresh("one of them named");
    registry_set_local_identity(registry, true, 10, std::nullopt, true);
    same_as_fresh("the local actor without a name");
    registry_set_local_identity(registry, true, 10, "Aria", true);
    same_as_fresh("the local name");
    set_object_owner(registry, 11, 9);
    set_object_owner(registry, 10, 9);
    same_as_fresh("an object of the local player's owner");
    // These 23 objects join 10 and 11 under owner 9, making 25, a size at which sharing an owner
    // no longer makes a self object. The despawns below bring the set back to two, so the answer
    // has to flip both ways.
    for (int32_t id = 200; id < 223; ++id) set_object_owner(registry, id, 9);
    same_as_fresh("the owner's set grown past a small one");
    for (int32_t id = 200; id < 223; ++id) registry_on_message(registry, message("objectDespawn", id));
    same_as_fresh("and small again");
    registry_on_message(registry, ownership(21, 9));
    same_as_fresh("an object moved to another owner");
    registry_on_message(registry, message("objectDespawn", 20));
    same_as_fresh("a named object despawned");
    registry_upsert_player(registry, 30, "Cedric", false);
    // "Actor 12" has the form of a placeholder, so this step covers a name that should not pass as
    // a real one, beside "Cedric", which is passed with false as its last argument.
    registry_upsert_player(registry, 12, "Actor 12", true);
    same_as_fresh("a remembered name and a placeholder");
    decode::DecodedMessage map_change = message("observersRpc", 10);
    map_change.rpcName = "MapChange_C";
    registry_on_message(registry, map_change);
    same_as_fresh("the scene reset");
    // This write and the one to localActorId below go past the registry's operations, so dropping
    // remembered answers cannot be left to those operations alone.
    registry.localObjects.insert(30);
    same_as_fresh("a local object written directly");
    registry.localActorId = 21;
    same_as_fresh("the local actor id written directly");
}

struct IdentityCase {
    const char* incoming;
    bool force;
    const char* expected;
};

class LocalIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The first call is unforced and succeeds because no name is stored yet. After that, an unforced
// "ARIA" equals the stored name apart from case and replaces its spelling, while an unforced
// "Bramble" is refused. Force lets "Bramble" through, but not a blank text or a placeholder such
// as "  Actor 7 ", which is recognized despite the blanks around it.
TEST_P(LocalIdentity, UnforcedOnlyFillsOrMatchesIgnoringCase) {
    const IdentityCase& c = GetParam();
    ActorRegistry registry = actor_registry_new();
    registry_set_local_identity(registry, false, 0, "Aria", false);
    registry_set_local_identity(registry, false, 0, c.incoming, c.force);
    EXPECT_EQ(registry.localName, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalIdentity,
                         ::testing::Values(IdentityCase{"ARIA", false, "ARIA"}, IdentityCase{"Bramble", false, "Aria"},
                                           IdentityCase{"Bramble", true, "Bramble"},
                                           IdentityCase{"  Actor 7 ", true, "Aria"},
                                           IdentityCase{"   ", true, "Aria"}));

// For the local actor a new name has to beat the stored one, not merely be offered. A refused name
// must leave localName and the entry for object 10 alike untouched, or the two would disagree.
TEST(ActorRegistry, UpsertOfTheLocalActorNeedsABetterScore) {
    ActorRegistry registry = identified();
    registry_upsert_player(registry, 10, "Ari4", true);  // scores lower than "Aria"
    EXPECT_EQ(registry.localName, "Aria");
    EXPECT_EQ(registry.names.at(10), "Aria");
    registry_upsert_player(registry, 10, "Ariadne", true);  // scores higher
    EXPECT_EQ(registry.localName, "Ariadne");
}

// The two assertions in the middle are preconditions: the class table must know archetype 1 and
// not 8, or the test would show nothing. The second update then replaces the archetype and adds
// the level, while the name learned from archetype 1 stays. The result therefore pairs archetype 8
// with the older class name.
TEST(ActorRegistry, ArchetypeWithoutTableNameKeepsTheStoredClassName) {
    ActorRegistry registry = actor_registry_new();
    registry_update_player(registry, 40, 1, std::nullopt, false);
    ASSERT_TRUE(decode::class_name_for_archetype(1));
    ASSERT_FALSE(decode::class_name_for_archetype(8));
    registry_update_player(registry, 40, 8, 12, false);
    const ActorClass info = actor_class_info(registry, 40);
    EXPECT_EQ(info.archetypeId, 8);
    EXPECT_EQ(info.className, decode::class_name_for_archetype(1));
    EXPECT_EQ(info.level, 12);
    EXPECT_TRUE(info.confirmed);
}

// "slash" gives both a class name and archetype 3, while "bolt" gives archetype 5 alone, so its
// class name has to come from the class table. Any other skill has no hint.
std::optional<SkillClassHint> test_skills(std::string_view skill) {
    if (skill == "slash") return SkillClassHint{"Knight", 3};
    if (skill == "bolt") return SkillClassHint{std::nullopt, 5};
    return std::nullopt;
}

class ClassLearning : public ::testing::Test {
protected:
    // The lookup is shared by the whole process, so it is taken out again after each test;
    // otherwise later tests would learn classes from these made-up skills.
    void SetUp() override { set_skill_class_lookup(test_skills); }
    void TearDown() override { set_skill_class_lookup(nullptr); }
};

// The four skills give archetypes 3 and 5 two votes each, and 5 wins although 3 was voted for
// first. A class learned this way stays unconfirmed and is also stored under the lower-cased
// player name. A skill without a hint adds no vote, so there are still two voted archetypes.
TEST_F(ClassLearning, EqualVotesGoToTheHigherArchetype) {
    ActorRegistry registry = actor_registry_new();
    registry_upsert_player(registry, 50, "Bramble", true);
    for (const char* skill : {"slash", "bolt", "slash", "bolt"}) registry_learn_class(registry, 50, skill, false);
    const ActorClass info = actor_class_info(registry, 50);
    EXPECT_EQ(info.archetypeId, 5);
    EXPECT_EQ(info.className, decode::class_name_for_archetype(5));
    EXPECT_FALSE(info.confirmed);
    EXPECT_EQ(registry.classByName.at("bramble").archetypeId, 5);
    registry_learn_class(registry, 50, "unknown-skill", false);
    EXPECT_EQ(registry.classVotes.at(50).size(), 2u);
}

// Objects 60 and 61 share owner 4, and the archetype 2 given to 60 counts as confirmed. Learning
// for 61 therefore stops before any vote is stored, and its class is answered through the owner.
// The local player's confirmed archetype 1 likewise withstands "bolt", which would suggest 5.
TEST_F(ClassLearning, AConfirmedClassOfTheActorOrItsOwnerStopsLearning) {
    ActorRegistry registry = actor_registry_new();
    set_object_owner(registry, 60, 4);
    set_object_owner(registry, 61, 4);
    registry_update_player(registry, 60, 2, std::nullopt, false);
    registry_learn_class(registry, 61, "slash", false);
    EXPECT_TRUE(registry.classVotes.empty());
    EXPECT_EQ(actor_class_info(registry, 61).archetypeId, 2);

    ActorRegistry local = identified();
    registry_learn_class(local, 10, "bolt", true);
    EXPECT_EQ(local.localArchetypeId, 1);
}

// The registry knows the local name but no actor. A server RPC from a SkillsComponent is enough to
// take its object as the local actor, which then also receives the name.
TEST(RegistryOnMessage, LocalComponentRpcAdoptsTheObject) {
    ActorRegistry registry = actor_registry_new();
    registry_set_local_identity(registry, false, 0, "Aria", true);
    decode::DecodedMessage rpc = message("serverRpc", 70);
    rpc.networkBehaviourType = "SkillsComponent";
    registry_on_message(registry, rpc);
    EXPECT_EQ(registry.localActorId, 70);
    EXPECT_TRUE(registry.localObjects.contains(70));
    EXPECT_EQ(registry.names.at(70), "Aria");

    // The behaviour type decides, not the packet: the same server RPC from a MonsterController
    // must not add its object to the local ones.
    rpc.objectId = 71;
    rpc.networkBehaviourType = "MonsterController";
    registry_on_message(registry, rpc);
    EXPECT_FALSE(registry.localObjects.contains(71));
}

TEST(RegistryOnMessage, SyncNamesAPlayerAndItsClassFromTheNamePair) {
    ActorRegistry registry = actor_registry_new();
    decode::DecodedMessage sync = message("syncType", 80);
    // The body holds a leading byte, then the name, then the archetype 3 directly after it. That
    // pair supplies both name and class, while the level comes from the decoded fields.
    sync.syncData = wire::WireWriter().u8(5).packed_string("Bramble").varint(3).take();
    sync.fields["level"] = 33;
    registry_on_message(registry, sync);
    EXPECT_EQ(registry.names.at(80), "Bramble");
    EXPECT_TRUE(is_known_player(registry, 80));
    const ActorClass info = actor_class_info(registry, 80);
    EXPECT_EQ(info.archetypeId, 3);
    EXPECT_EQ(info.level, 33);

    // Without a name pair the archetype comes from the decoder's field.
    decode::DecodedMessage fields_only = message("syncType", 81);
    fields_only.fields["archetypeId"] = 4;
    registry_on_message(registry, fields_only);
    EXPECT_EQ(actor_class_info(registry, 81).archetypeId, 4);
}

// The decoder leaves word when it found no identity block in a body, and the
// registry then does not read the body again: what the registry learns from a
// decoded record is what it learns from the same record without that word.
const std::string* name_of(const ActorRegistry& registry, int32_t id) {
    const auto found = registry.names.get().find(id);
    return found == registry.names.get().end() ? nullptr : &found->second;
}

TEST(RegistryOnMessage, DecoderSaysWhenABodyHoldsNoIdentity) {
    constexpr std::string_view guid = "1f8fad5b-d9cb-469f-a165-7a867728951e";
    auto identity = [&](std::string_view name) {
        return wire::WireWriter()
            .packed_string("acct")
            .packed_string(guid)
            .packed_string("realm")
            .varint(1)
            .packed_string("")
            .packed_string("g")
            .packed_string(name)
            .take();
    };
    // A single varint in front shifts the whole block by one byte, so it is found only if the
    // search does not insist on starting at the first byte.
    std::vector<uint8_t> led = wire::WireWriter().varint(0).take();
    for (uint8_t byte : identity("Cato")) led.push_back(byte);
    std::vector<uint8_t> broken = identity("Dara");
    // "acct" takes five bytes with its length and the GUID's own length one more, so the GUID text
    // starts at offset 6. Eight hex digits follow, which puts the first dash at offset 14.
    broken[6 + 8] = 'x';  // the GUID's first dash: no GUID where the block has one
    struct Case {
        const char* label;
        std::vector<uint8_t> body;
        const char* named_already;  // a displayName the record holds before the decoder looks
        bool absent;                // what the decoder says
        const char* player;         // the name a player controller's record gives object 90
    };
    // The absent column is true only where the decoder looked and found nothing. It stays false
    // for a record already named, where it does not look, and for the 15-byte body, even though
    // that body yields no name. False therefore does not promise that an identity is there.
    const Case cases[] = {
        {"identity block", identity("Dara"), nullptr, false, "Dara"},
        {"after a leading varint", led, nullptr, false, "Cato"},
        {"named already: the decoder does not look", identity("Dara"), "Kept", false, "Dara"},
        {"broken block", broken, nullptr, true, nullptr},
        {"other bytes", std::vector<uint8_t>(40, 0x02), nullptr, true, nullptr},
        {"too short to hold one", std::vector<uint8_t>(15, 0x02), nullptr, false, nullptr},
    };
    for (const char* behaviour : {"PlayerController", "PlayerSave", "CombatComponent"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(behaviour) + ": " + c.label);
            decode::DecodedMessage record = message("targetRpc", 90);
            record.networkBehaviourType = behaviour;
            record.rpcHash = 99;
            record.body = c.body;
            if (c.named_already) record.fields["displayName"] = c.named_already;
            decode::infer_local_context(record);
            EXPECT_EQ(record.identityAbsent, c.absent);
            // The mark lets the registry skip the body, so it may be set only when parsing that
            // body really finds nothing; otherwise a name would be lost.
            if (record.identityAbsent) {
                EXPECT_FALSE(decode::parse_character_identity(record.body));
            }

            // The two records differ in nothing but the mark, and both go into equal registries,
            // so any difference afterwards comes from skipping the body.
            decode::DecodedMessage unmarked = record;
            unmarked.identityAbsent = false;
            ActorRegistry with_word = identified();
            ActorRegistry without_word = identified();
            registry_on_message(with_word, record);
            registry_on_message(without_word, unmarked);
            EXPECT_EQ(with_word.names.get(), without_word.names.get());
            EXPECT_EQ(with_word.localName.get(), without_word.localName.get());
            EXPECT_EQ(with_word.localActorId.get(), without_word.localActorId.get());
            EXPECT_EQ(with_word.knownPlayers.get(), without_word.knownPlayers.get());
            // The expected name applies to a player controller's record only. For the other
            // behaviours the test asks just that both registries agree.
            if (std::string_view(behaviour) == "PlayerController") {
                const std::string* name = name_of(with_word, 90);
                EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt,
                          c.player ? std::optional<std::string>(c.player) : std::nullopt);
            }
        }
    }
}

// A ping and a sync that carries only health teach the registry nothing, so the revision must
// stand still. The last check asks only that the number differs after a new name, not by how much
// it moved.
TEST(RegistryOnMessage, RevisionMovesOnlyWhenSomethingIsLearned) {
    ActorRegistry registry = identified();
    const uint64_t before = registry.revision();
    registry_on_message(registry, message("pingPong"));
    decode::DecodedMessage vitals = message("syncType", 99);
    vitals.fields["currentHealth"] = 10;
    registry_on_message(registry, vitals);
    EXPECT_EQ(registry.revision(), before);
    registry_upsert_player(registry, 99, "Bramble", true);
    EXPECT_NE(registry.revision(), before);
}

// The message goes through apply_message on a state that stays locked throughout, not straight to
// the registry. The actor id is cleared as on a map change while the name is kept, and the name
// must also reach the state's localCharacter.
TEST(RegistryOnMessage, AuthenticatedThroughTheDispatcherResetsTheScene) {
    testing::DomainFixture f;
    auto state = f.hub.state.lock();
    state->registry = identified();
    apply_message(*state, nullptr, message("authenticated"));
    EXPECT_FALSE(state->registry.localActorId);
    EXPECT_EQ(state->registry.localName, "Aria");
    EXPECT_EQ(state->localCharacter.get()->displayName, "Aria");
}

}  // namespace test_actor_registry
}  // namespace lrpm::domain
