// Known actors and the seeding from settings.json: the stored character and
// players seed the game state at start-up, the registry lists the known
// players, and the persist step writes them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "datagram_builder.hpp"
#include "decode/class_names.hpp"
#include "domain/actor_registry.hpp"
#include "domain/commands.hpp"
#include "domain/known_actors.hpp"
#include "domain/persist.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_known_actors {

namespace wire = test_support;
using json = nlohmann::json;
using core::CachedActor;
using namespace std::chrono_literals;

// Returns a reference to one function-local static, so a later call can overwrite what an earlier
// one returned; callers copy it or read a field at once. It takes the state lock itself, which is
// why the tests close the scope of their own guard first. With no character the expectation fails
// and the previous contents come back, so the test can run on without a null access.
const LocalCharacter& character_of(GameStateHub& hub) {
    static LocalCharacter none;
    auto state = hub.state.lock();
    const auto& character = state->localCharacter.get();
    EXPECT_TRUE(character.has_value());
    if (character) none = *character;
    return none;
}

// A placeholder name makes the whole call do nothing, although a class and an archetype are passed
// with it. The match ignores case and surrounding spaces ("  YOU " counts as "you"), and an empty
// or all-space name is treated the same way. An implausible name such as "Actor 12" is handled
// differently below: there the class still gets through.
TEST(SeedLocalCharacter, PlaceholderNamesSeedNothingNotEvenTheClass) {
    for (const char* name : {"Local Player", "you", "  YOU ", "", "   "}) {
        // A fresh fixture for each name, so that a field seeded by one name can't hide or cause a
        // result for the next.
        testing::DomainFixture f;
        seed_local_character(f.hub, name, "Mage", 3);
        auto state = f.hub.state.lock();
        EXPECT_FALSE(state->registry.localName) << name;
        EXPECT_FALSE(state->registry.localClass) << name;
        EXPECT_FALSE(state->localCharacter.get()) << name;
    }
}

TEST(SeedLocalCharacter, NameAndClassSeedTheRegistryAndTheCharacterUnconfirmed) {
    testing::DomainFixture f;
    // The padded name shows that seeding trims before it stores: both the registry and the
    // character get "Aria". The archetype is left out, so the registry's id has to stay empty
    // while the class name is set.
    seed_local_character(f.hub, "  Aria ", "Mage", std::nullopt);
    {
        // The inner scope releases the guard before character_of locks the same state again.
        auto state = f.hub.state.lock();
        EXPECT_EQ(state->registry.localName, "Aria");
        EXPECT_EQ(state->registry.localClass, "Mage");
        EXPECT_FALSE(state->registry.localArchetypeId);
        EXPECT_FALSE(state->registry.classConfirmed);
    }
    const LocalCharacter c = character_of(f.hub);
    EXPECT_EQ(c.displayName, "Aria");
    EXPECT_EQ(c.className, "Mage");
    EXPECT_FALSE(c.classConfirmed);
}

// The registry takes an archetype id together with a class name, so an id on its own leaves both
// registry fields empty. The character record has no such condition and shows archetype 4.
TEST(SeedLocalCharacter, ArchetypeWithoutClassOnlyReachesTheCharacter) {
    testing::DomainFixture f;
    seed_local_character(f.hub, "Aria", std::nullopt, 4);
    auto state = f.hub.state.lock();
    EXPECT_FALSE(state->registry.localArchetypeId);
    EXPECT_FALSE(state->registry.localClass);
    EXPECT_EQ(state->localCharacter.get()->archetypeId, 4);
}

TEST(SeedLocalCharacter, ImplausibleNameSkipsTheNameButNotTheClass) {
    testing::DomainFixture f;
    // "Actor 12" has the form of the name shown for an actor whose real name isn't known yet, so
    // it can't serve as the player's name. Class and archetype don't depend on it and are stored
    // in full.
    seed_local_character(f.hub, "Actor 12", "Mage", 3);
    auto state = f.hub.state.lock();
    EXPECT_FALSE(state->registry.localName);
    EXPECT_EQ(state->registry.localClass, "Mage");
    EXPECT_EQ(state->registry.localArchetypeId, 3);
}

TEST(SeedLocalCharacter, APlaceholderDisplayNameIsReplacedAndARealOneKept) {
    testing::DomainFixture f;
    {
        auto state = f.hub.state.lock();
        LocalCharacter c;
        c.displayName = "You";
        // edit() gives write access to the stored value, where get() is used for reading. The
        // character is put in place directly so that the first seeding meets an existing "You" and
        // not an empty slot.
        state->localCharacter.edit() = c;
    }
    seed_local_character(f.hub, "Aria", std::nullopt, std::nullopt);
    EXPECT_EQ(character_of(f.hub).displayName, "Aria");
    // By now the display name is the real "Aria", so this second seeding leaves it alone. Seeding
    // fills a gap and doesn't overwrite a character that is already named.
    seed_local_character(f.hub, "Bramble", std::nullopt, std::nullopt);
    EXPECT_EQ(character_of(f.hub).displayName, "Aria");
}

TEST(SeedLocalCharacter, PoisonedLockSeedsNothing) {
    testing::DomainFixture f;
    // Both seeding functions must check for this mark and return without a change. The test can
    // still lock the state afterwards to look at it, so an empty registry here really means that
    // nothing was written.
    f.hub.state.mark_poisoned();
    seed_local_character(f.hub, "Aria", "Mage", 3);
    load_known_actors(f.hub, {CachedActor{std::nullopt, "Bramble", "Knight", 2}});
    auto state = f.hub.state.lock();
    EXPECT_FALSE(state->registry.localName);
    EXPECT_TRUE(state->registry.classByName.empty());
}

// Follows three stored players: one without a class, one with a class name, and one whose name is
// implausible. The first two are remembered, while "Actor 7" is dropped even though its class and
// archetype are complete.
TEST(KnownActors, UnconfirmedEntriesAreRememberedButNotListed) {
    ActorRegistry registry = actor_registry_new();
    known_actors_from_settings(
        registry, {CachedActor{5, "Bramble", std::nullopt, std::nullopt},
                   CachedActor{6, "Cedric", "Knight", std::nullopt}, CachedActor{7, "Actor 7", "Knight", 2}});
    // Entries are keyed by the lower-cased name, hence "bramble". at() throws if the entry is
    // missing, so a lost player fails the test here and doesn't get added by the lookup.
    EXPECT_FALSE(registry.classByName.at("bramble").confirmed);
    EXPECT_FALSE(registry.classByName.contains("actor 7"));
    // Not seen in this process: the one with a class is listed, without the
    // id of the session that stored it; the class-less one is not.
    EXPECT_EQ(known_actors_list(registry),
              (std::vector<CachedActor>{CachedActor{std::nullopt, "Cedric", "Knight", std::nullopt}}));

    // Seen with a confirmed class, it takes this session's id and class.
    registry_upsert_player(registry, 40, "Bramble", true);
    // Archetype 2 is enough to give actor 40 its class: the name in the expected record comes from
    // the class name table. With a class, Bramble now qualifies for the list.
    registry_update_player(registry, 40, 2, std::nullopt, false);
    const auto listed = known_actors_list(registry);
    // Stops the test if the size is wrong, since the next line indexes the list. Bramble is at
    // index 0 because the list is sorted by name, ahead of Cedric.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (CachedActor{40, "Bramble", decode::class_name_for_archetype(2), 2}));
}

// Each case starts from the same stored record, lets a different session happen to the registry
// and then compares the one Kestrel record that is listed. The stored id 12 is expected in none of
// them.
TEST(KnownActors, AStoredPlayerKeepsItsNameAndClassButNotAnotherSessionsId) {
    const CachedActor kestrel{12, "Kestrel", "Knight", 2};
    const CachedActor unseen{std::nullopt, "Kestrel", "Knight", 2};
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // case that needs outside data would have to change this type.
        void (*session)(ActorRegistry&);
        CachedActor expected;
    };
    const Case cases[] = {
        {"not seen", [](ActorRegistry&) {}, unseen},
        {"seen by name only, no class learned", [](ActorRegistry& r) { r.rememberedNames.assign(70, "KESTREL"); },
         CachedActor{70, "KESTREL", "Knight", 2}},
        {"a scene change in between", [](ActorRegistry& r) { registry_reset_scene(r); }, unseen},
        {"the local character now, with a confirmed class",
         [](ActorRegistry& r) {
             // The identity is set without an actor id (false, 0), so the listed record has no id
             // either. The confirmed Warden with archetype 9 wins over the stored Knight with
             // archetype 2.
             registry_set_local_identity(r, false, 0, "Kestrel", true);
             registry_set_local_class(r, "Warden", true, 9, true);
         },
         CachedActor{std::nullopt, "Kestrel", "Warden", 9}},
    };
    for (const Case& c : cases) {
        ActorRegistry registry = actor_registry_new();
        known_actors_from_settings(registry, {kestrel});
        c.session(registry);
        const auto listed = known_actors_list(registry);
        // Searches by lower-cased name because the second case respells the player as "KESTREL".
        // The exact spelling is then checked by the comparison with the expected record.
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [](const CachedActor& a) { return core::to_ascii_lower(a.name) == "kestrel"; });
        // Must be an ASSERT: the next line dereferences the iterator, which isn't allowed for
        // end().
        ASSERT_NE(found, listed.end()) << c.what;
        EXPECT_EQ(*found, c.expected) << c.what;
    }
}

// Stored ids are another session's: this session's actor 102 is Brakka, so
// the stored Kestrel of id 102 is listed without one, and no id is listed twice.
TEST(KnownActors, AStoredIdThisSessionGaveToAnotherPlayerIsNotListedTwice) {
    ActorRegistry registry = actor_registry_new();
    // The spaces around the stored name are trimmed on loading, so the record is expected as
    // "Kestrel".
    known_actors_from_settings(registry, {CachedActor{102, "  Kestrel ", "Knight", 2}});
    registry_upsert_player(registry, 102, "Brakka", true);
    registry_update_player(registry, 102, 4, std::nullopt, false);
    EXPECT_EQ(known_actors_list(registry),
              (std::vector<CachedActor>{CachedActor{102, "Brakka", decode::class_name_for_archetype(4), 4},
                                        CachedActor{std::nullopt, "Kestrel", "Knight", 2}}));
}

// The list is capped at 64 and 65 players compete for it. Zed sorts after every stored name and
// would be the one cut by name order alone, but as a player of this session it keeps its place.
TEST(KnownActors, AFullListMakesRoomForThisSessionsPlayersFirst) {
    ActorRegistry registry = actor_registry_new();
    std::vector<CachedActor> stored;
    stored.reserve(64);
    // Numbers from 100 to 163 all have three digits, so text order equals number order. Aplayer163
    // is therefore the last stored name and the one that drops out, leaving Aplayer162 at index 62
    // and Zed at 63.
    for (int i = 0; i < 64; ++i) stored.push_back(CachedActor{i + 1, "Aplayer" + std::to_string(100 + i), "Knight", 2});
    known_actors_from_settings(registry, stored);
    registry_upsert_player(registry, 500, "Zed", true);
    registry_update_player(registry, 500, 3, std::nullopt, false);

    const auto listed = known_actors_list(registry);
    ASSERT_EQ(listed.size(), 64u);
    EXPECT_EQ(listed.back().name, "Zed");
    // The stored player last by name gave way.
    EXPECT_EQ(listed[62].name, "Aplayer162");
}

TEST(KnownActors, ARememberedPlayerSeenAgainComesBackWithItsActorId) {
    ActorRegistry registry = actor_registry_new();
    known_actors_from_settings(registry, {CachedActor{std::nullopt, "Bramble", "Knight", 2}});
    // The new spelling differs from the stored one in case alone, so it finds the same lower-cased
    // key. The listed record takes the latest spelling together with the stored class.
    registry_upsert_player(registry, 41, "BRAMBLE", true);
    // The remembered confirmed class applies to the actor at once.
    EXPECT_EQ(actor_class_info(registry, 41).archetypeId, 2);
    auto listed = known_actors_list(registry);
    ASSERT_EQ(listed.size(), 1u);  // names differing only in case give one record
    EXPECT_EQ(listed[0], (CachedActor{41, "BRAMBLE", "Knight", 2}));

    // After a scene change it is still known by its remembered name.
    registry_reset_scene(registry);
    // The reset ends the scene, but the id and spelling learned in it are kept with the remembered
    // name, so actor 41 is still reported.
    listed = known_actors_list(registry);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].actorId, 41);
    EXPECT_EQ(listed[0].name, "BRAMBLE");
}

TEST(KnownActors, TheListHoldsTheFirstSixtyFourByName) {
    ActorRegistry registry = actor_registry_new();
    std::vector<CachedActor> stored;
    // Builds 70 names from two letters, tens then units: i = 0 gives "PlayerAa" and i = 63 gives
    // "PlayerGd". They are stored from last to first, so the expected order can come only from
    // sorting, and the names for 64 to 69 are cut.
    for (int i = 69; i >= 0; --i) {
        stored.push_back(
            CachedActor{std::nullopt, "Player" + std::string(1, char('A' + i / 10)) + char('a' + i % 10), "Knight", 2});
    }
    known_actors_from_settings(registry, stored);
    const auto listed = known_actors_list(registry);
    ASSERT_EQ(listed.size(), 64u);
    EXPECT_EQ(listed.front().name, "PlayerAa");
    EXPECT_EQ(listed.back().name, "PlayerGd");
}

// Start-up and the persist step against a real settings.json in a private
// app-data folder.
class SettingsRoundTrip : public ::testing::Test {
protected:
    // The folder name holds the process id and the test name, so tests running side by side don't
    // share a settings file. The variable has to be set before the first load or store, as it
    // decides which folder they use.
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("lrpm-known-actors-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an earlier run with the same process id may have left, so each test starts
        // without a settings file.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("LUMENREACH_PM_APPDATA", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LUMENREACH_PM_APPDATA");
        std::filesystem::remove_all(dir_);
    }

    // Before the first store there is no file in the folder, and loading must still succeed with
    // default settings. On a failed load the expectation is recorded and defaults are returned, so
    // the test goes on.
    core::Settings stored() {
        auto settings = core::load_settings();
        EXPECT_TRUE(settings.ok());
        return settings.ok() ? *settings : core::Settings{};
    }
    // An ASSERT in a helper returns from the helper alone: a failed store marks the test as
    // failed, but the calling test continues.
    void store(core::Settings settings) { ASSERT_TRUE(core::store_settings(std::move(settings)).ok()); }

    // What the setup routine does with the stored settings.
    void seed_from_settings() {
        const core::Settings settings = stored();
        // A blank character name skips the class and archetype as well, since they are seeded by
        // the same call.
        if (!core::is_blank(settings.localCharacterName)) {
            std::optional<std::string> class_name;
            // A blank class is passed on as absent and not as an empty string, so that it can't be
            // seeded as a class name.
            if (!core::is_blank(settings.localClassName)) class_name = settings.localClassName;
            seed_local_character(f.hub, settings.localCharacterName, class_name, settings.localArchetypeId);
        }
        if (!settings.knownActors.empty()) load_known_actors(f.hub, settings.knownActors);
    }

    // Wraps one message in a payload and a channel packet and feeds it in as inbound traffic. The
    // sequence number goes up with each send, so successive messages are not repeats of one
    // another.
    void send(wire::ByteVec message) {
        const auto datagram = wire::litenet_channeled(sequence_++, 0, wire::fishnet_payload(10, {message}));
        ingest_datagram(f.hub, datagram, core::DatagramDirection::Inbound);
    }
    // The local player (object 300) spawned, then its character loaded.
    void login_as(std::string_view name, int64_t archetype) {
        // The spawn has to go first: the call sent afterwards addresses object 300 with owner 7,
        // the ids introduced here. That object id is also the actor id expected in the persisted
        // list.
        wire::SpawnSpec layout;
        layout.objectId = 300;
        layout.ownerId = 7;
        layout.prefabId = 4;
        send(wire::msg::object_spawn(layout));
        wire::WireWriter w;
        // The fields are read by position, so their order and encoding are fixed; one added or
        // dropped shifts everything behind it. Just the name and the archetype vary between calls,
        // the rest is filler.
        w.u8(0).packed_string("0f8fad5b-d9cb-469f-a165-70867728950e").packed_string("realm").varint(3);
        w.packed_string("").packed_string("guild").packed_string(name).u8(0);
        for (int k = 1; k <= 10; ++k) w.varint(k);
        w.u8(0).varint(0).varint(0).packed_string("a").packed_string("b").null_string();
        w.varint(1).varint(archetype).varint(30).varint(0).varint(2).varint(0).u8(1).varint(0).varint(0);
        send(wire::msg::target_rpc(300, 7, 2, w.take(), true));
    }

    std::filesystem::path dir_;
    testing::DomainFixture f;
    uint16_t sequence_ = 1;
};

TEST_F(SettingsRoundTrip, StartUpSeedsTheCharacterAndKnownActorsIntoTheSnapshot) {
    core::Settings settings = stored();
    settings.localCharacterName = "Aria";
    settings.localClassName = "Mage";
    settings.localArchetypeId = 3;
    // Bramble has a class and is expected in the snapshot with a null id in place of 12. Cedric
    // has no class and must be missing from it.
    settings.knownActors = {CachedActor{12, "Bramble", "Knight", 2},
                            CachedActor{13, "Cedric", std::nullopt, std::nullopt}};
    store(settings);

    seed_from_settings();
    const json snapshot = nlohmann::json::parse(api_get_snapshot(f.hub));
    EXPECT_EQ(snapshot["character"]["displayName"], "Aria");
    EXPECT_EQ(snapshot["character"]["className"], "Mage");
    EXPECT_EQ(snapshot["character"]["archetypeId"], 3);
    EXPECT_EQ(snapshot["character"]["classConfirmed"], false);
    // The stored players with a class come back by name and class; their
    // ids were another session's.
    EXPECT_EQ(snapshot["knownActors"],
              json::parse(R"([{"actorId":null,"name":"Bramble","className":"Knight","archetypeId":2}])"));
}

TEST_F(SettingsRoundTrip, PersistStepWritesTheDetectedCharacterAndKnownActors) {
    core::Settings settings = stored();
    settings.localCharacterName = "Aria";
    settings.localClassName = "Mage";
    settings.knownActors = {CachedActor{std::nullopt, "Bramble", "Knight", 2}};
    store(settings);
    seed_from_settings();

    // Connecting comes before the login because detection alone doesn't write the file; the last
    // test of this fixture leaves this call out and finds the file unchanged.
    f.connect();
    login_as("Aria", 5);
    const core::Settings written = stored();
    // value() throws if archetype 5 has no class name, so the checks below can't pass by comparing
    // two absent names.
    const std::string class_name = decode::class_name_for_archetype(5).value();
    EXPECT_EQ(written.localCharacterName, "Aria");
    EXPECT_EQ(written.localClassName, class_name);
    EXPECT_EQ(written.localArchetypeId, 5);
    // The local player appears with the id learned at login, and the stored Bramble, not met in
    // this session, stays without one.
    EXPECT_EQ(written.knownActors, (std::vector<CachedActor>{CachedActor{300, "Aria", class_name, 5},
                                                             CachedActor{std::nullopt, "Bramble", "Knight", 2}}));

    // The file's form of the list reads back as the same records.
    const auto text = core::read_file(dir_ / "settings.json");
    ASSERT_TRUE(text.ok());
    // Pins the spacing of the written text, which the parse below would accept in other forms too.
    EXPECT_NE(text->find("\"knownActors\": ["), std::string::npos);
    EXPECT_EQ(core::parse_settings(*text)->knownActors, written.knownActors);
}

TEST_F(SettingsRoundTrip, StoredPlayersSurviveASessionAndARestart) {
    core::Settings settings = stored();
    settings.knownActors = {CachedActor{12, "Kestrel", "Knight", 2},
                            CachedActor{13, "Wren", std::nullopt, std::nullopt}, CachedActor{14, "Moss", "Knight", 2}};
    store(settings);
    seed_from_settings();
    {
        // This session meets Moss again, now with another class.
        auto state = f.hub.state.lock();
        registry_upsert_player(state->registry, 77, "Moss", true);
        // Moss was stored as a Knight with archetype 2 and id 14. The new class and id 77 must
        // replace all of that in the file.
        registry_update_player(state->registry, 77, 5, std::nullopt, false);
    }
    f.connect();
    login_as("Aria", 5);

    // This session's players with their ids, the unseen Kestrel without its
    // old one, the class-less Wren no more.
    const std::string class5 = decode::class_name_for_archetype(5).value();
    const std::vector<CachedActor> written{CachedActor{300, "Aria", class5, 5},
                                           CachedActor{std::nullopt, "Kestrel", "Knight", 2},
                                           CachedActor{77, "Moss", class5, 5}};
    EXPECT_EQ(stored().knownActors, written);

    // A restart lists them by name and class without this session's ids;
    // the next session stores that once, and one after it that learns
    // nothing new leaves the file as it is.
    const std::vector<CachedActor> restarted_list{CachedActor{std::nullopt, "Aria", class5, 5},
                                                  CachedActor{std::nullopt, "Kestrel", "Knight", 2},
                                                  CachedActor{std::nullopt, "Moss", class5, 5}};
    // In round 0 the file still holds ids 300 and 77 while the restarted list has none, so the
    // merge reports a change. Round 1 loads what round 0 stored, finds the same records and
    // reports none.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        // A new fixture stands for a new process: it shares nothing with f but the settings file.
        testing::DomainFixture restarted;
        load_known_actors(restarted.hub, stored().knownActors);
        const json snapshot = nlohmann::json::parse(api_get_snapshot(restarted.hub));
        EXPECT_EQ(snapshot["knownActors"], json(known_actors_json(restarted_list)));
        PersistCopy copy;
        {
            // The copy is taken under the lock and merged after the guard is gone, so loading and
            // storing the file don't hold up the state.
            auto state = restarted.hub.state.lock();
            copy = take_persist_copy(*state);
        }
        core::Settings again = stored();
        EXPECT_EQ(merge_persist_copy(again, copy), restart == 0);
        store(again);
    }
    EXPECT_EQ(stored().knownActors, restarted_list);
}

TEST_F(SettingsRoundTrip, WithoutAHandleNothingIsWritten) {
    // Stores the defaults first so that there is a real file to compare with afterwards.
    store(stored());
    const auto before = core::read_file(dir_ / "settings.json");
    login_as("Aria", 5);
    // The two fallbacks differ on purpose: if both reads failed, "" and "-" would not match and
    // the test would fail. The next line shows that the login was processed all the same.
    EXPECT_EQ(core::read_file(dir_ / "settings.json").value_or(""), before.value_or("-"));
    EXPECT_EQ(character_of(f.hub).displayName, "Aria");
}

}  // namespace test_known_actors
}  // namespace lrpm::domain
