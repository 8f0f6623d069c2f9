// The datagram pipeline, from bytes through ingest_datagram.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/pipeline.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "test_skill_support.hpp"

namespace lrpm::domain {
namespace test_pipeline {

using testing::DomainFixture;
namespace wire = test_support;

// Returns the whole expected snapshot text, joined by hand instead of built as JSON, so that
// comparing it with snapshot_json checks the key order as well as the values. The first part opens
// the object and leaves it open, so fresh_tail has to bring the closing brace. The status is
// pasted in unescaped, so it must not be null or hold characters that JSON would escape.
std::string fresh_snapshot_text(const char* status = "Idle", bool focused = true) {
    return std::string(R"({"capturing":false,"captureStatus":")") + status + R"(","gameFocused":)" +
           (focused ? "true" : "false") + R"(,"encounter":null,"leaderboard":[],"character":)" +
           testing::default_character_ordered + "," + testing::fresh_tail;
}

// Wraps one ping-pong message in a FishNet payload and that in an unreliable LiteNet packet.
// Unreliable matters: a test may send the same bytes twice and have both applied, where a
// channeled repeat would be dropped. A ping changes nothing the snapshot shows, so
// fresh_snapshot_text() still holds after it.
wire::ByteVec ping_datagram(uint32_t tick = 7) {
    return wire::litenet_unreliable(wire::fishnet_payload(tick, {wire::msg::ping_pong(3)}));
}

TEST(GameStateRecord, FreshStateAnswersIdleFocusedWithDefaultCharacter) {
    DomainFixture f;
    EXPECT_EQ(snapshot_json(read_snapshot(f.hub)), fresh_snapshot_text());
}

TEST(GameStateRecord, BusyLockWithNothingStoredAnswersEmptySnapshot) {
    DomainFixture f;
    // From here to the end of the test the state lock is taken, so read_snapshot cannot build from
    // the state and falls back on the stored snapshot.
    testing::HeldLock held(f.hub);
    // With nothing stored yet the answer differs from that of an idle state: the status and the
    // character are null and gameFocused is false, where a fresh state says "Idle", a default
    // character and true.
    EXPECT_EQ(snapshot_json(read_snapshot(f.hub)),
              std::string(R"({"capturing":false,"captureStatus":null,"gameFocused":false,"encounter":null,)"
                          R"("leaderboard":[],"character":null,)") +
                  testing::empty_tail);
}

TEST(GameStateRecord, BusyLockAnswersTheLatestStoredSnapshot) {
    DomainFixture f;
    const auto datagram = ping_datagram();
    // This has to come before the lock is held, because the ingest is what fills the store that
    // the read below falls back on.
    ingest_datagram(f.hub, datagram, core::DatagramDirection::Inbound);
    testing::HeldLock held(f.hub);
    EXPECT_EQ(snapshot_json(read_snapshot(f.hub)), fresh_snapshot_text());
}

TEST(GameStateRecord, CommandAnswerKeepsDeclaredOrder) {
    DomainFixture f;
    // The command answers with finished text, so a plain string comparison also pins the order of
    // the keys.
    EXPECT_EQ(api_get_snapshot(f.hub), fresh_snapshot_text());
}

TEST(DatagramPipeline, WithoutHandleAppliesAndStoresButSendsNothing) {
    DomainFixture f;
    // Raw is switched on so that there would be something to send; without f.connect() there is no
    // handle to send it through.
    set_include_raw(f.hub, true);
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Inbound);
    EXPECT_TRUE(f.sink->events().empty());
    // Reads the store directly and not through read_snapshot, which could build a fresh answer
    // from the free state and hide a store that was never written.
    EXPECT_EQ(snapshot_json(latest_snapshot(f.hub.latest)), fresh_snapshot_text());
}

TEST(DatagramPipeline, EmptyDatagramStillRefreshesAndStores) {
    DomainFixture f;
    f.connect();
    set_include_raw(f.hub, true);
    // No bytes means no packet to decode, so the raw envelope is the one text expected, with an
    // empty payload. The store is still written, as the last check shows.
    ingest_datagram(f.hub, {}, core::DatagramDirection::Inbound);
    EXPECT_EQ(f.api_texts(),
              std::vector<std::string>{R"({"domain":"protocol","event":"raw","payload":{"direction":"inbound",)"
                                       R"("payloadBase64":"","timestamp":"2026-01-01T00:00:00+00:00"}})"});
    EXPECT_EQ(snapshot_json(latest_snapshot(f.hub.latest)), fresh_snapshot_text());
}

TEST(DatagramPipeline, RawEnvelopeCarriesDirectionBase64AndFraction) {
    struct Case {
        core::DatagramDirection direction;
        std::chrono::nanoseconds after;
        const char* name;
        const char* time;
    };
    // The three offsets show how the fraction of a second is printed: 250 ms takes three digits, 1
    // µs takes six and 7 ns takes nine. The test before this one shows that a zero fraction is
    // left out.
    const Case cases[] = {
        {core::DatagramDirection::Udp, std::chrono::milliseconds(250), "udp", "2026-01-01T00:00:00.250+00:00"},
        {core::DatagramDirection::Inbound, std::chrono::microseconds(1), "inbound", "2026-01-01T00:00:00.000001+00:00"},
        {core::DatagramDirection::Outbound, std::chrono::nanoseconds(7), "outbound",
         "2026-01-01T00:00:00.000000007+00:00"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case starts the clock again; with a shared one the offsets would
        // add up and the second case would show 250 ms plus 1 µs.
        DomainFixture f;
        f.connect();
        set_include_raw(f.hub, true);
        f.clock.advance(c.after);
        // Three bytes fill four Base64 characters without padding. Their bits split into 0, 15, 47
        // and 63, which gives A, P, v and /, so the last character also shows that the standard
        // alphabet is used and not the URL one.
        const wire::ByteVec datagram = {0x00, 0xFB, 0xFF};
        ingest_datagram(f.hub, datagram, c.direction);
        ASSERT_FALSE(f.api_texts().empty());
        // Looks at the first text alone, so the raw envelope has to go out ahead of anything else
        // these bytes may lead to.
        EXPECT_EQ(f.api_texts().front(), std::string(R"({"domain":"protocol","event":"raw","payload":{"direction":")") +
                                             c.name + R"(","payloadBase64":"APv/","timestamp":")" + c.time + R"("}})");
    }
}

TEST(DatagramPipeline, IncludeRawSwitchesOffFromTheNextDatagram) {
    DomainFixture f;
    f.connect();
    set_include_raw(f.hub, true);
    ingest_datagram(f.hub, {}, core::DatagramDirection::Udp);
    set_include_raw(f.hub, false);
    ingest_datagram(f.hub, {}, core::DatagramDirection::Udp);
    // Both datagrams are empty and so give no packet envelope; the single text is the raw one from
    // before the switch.
    EXPECT_EQ(f.api_texts().size(), 1u);
}

TEST(DatagramPipeline, EveryEnvelopeGoesOutTwiceWithTheSameText) {
    DomainFixture f;
    f.connect();
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Outbound);
    const auto events = f.sink->events();
    // One packet with raw off gives one envelope, and the sink records both of its sends.
    // api_texts(), used by the other tests, counts such an envelope once.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "qz://api");
    EXPECT_EQ(events[1].event, "__qz_game_state");
    EXPECT_EQ(events[0].payload_json, events[1].payload_json);
    EXPECT_FALSE(events[0].window_label.has_value());
}

TEST(DatagramPipeline, PacketEnvelopeIsSentWhateverIncludeRawSays) {
    DomainFixture f;
    f.connect();
    // Raw is not switched on here. Tick 9 differs from the helper's default of 7, so the tick in
    // the envelope must have come from this datagram.
    ingest_datagram(f.hub, ping_datagram(9), core::DatagramDirection::Outbound);
    ASSERT_EQ(f.api_texts().size(), 1u);
    const auto envelope = nlohmann::json::parse(f.api_texts()[0]);
    EXPECT_EQ(envelope["domain"], "protocol");
    EXPECT_EQ(envelope["event"], "packet");
    EXPECT_EQ(envelope["payload"]["tick"], 9);
    EXPECT_EQ(envelope["payload"]["packetId"], 14);
}

TEST(DatagramPipeline, RepeatedChanneledPacketIsAppliedOnceUnreliableTwice) {
    DomainFixture f;
    f.connect();
    const auto payload = wire::fishnet_payload(5, {wire::msg::ping_pong(1)});
    // The same bytes are ingested three times below, at 0, 1500 and 2100 ms on the manual clock.
    const auto channeled = wire::litenet_channeled(40, 0, payload);
    ingest_datagram(f.hub, channeled, core::DatagramDirection::Inbound);
    f.clock.advance(std::chrono::milliseconds(1500));
    ingest_datagram(f.hub, channeled, core::DatagramDirection::Inbound);
    EXPECT_EQ(f.api_texts().size(), 1u);
    // Two whole seconds after the first sight it counts as new again.
    f.clock.advance(std::chrono::milliseconds(600));
    // Now 2100 ms have passed since the first sight but just 600 ms since the dropped repeat. That
    // this one is applied shows that a repeat does not prolong the time for which the packet is
    // remembered.
    ingest_datagram(f.hub, channeled, core::DatagramDirection::Inbound);
    EXPECT_EQ(f.api_texts().size(), 2u);

    // The same payload in an unreliable packet is applied each time, even at one instant, which
    // takes the count from 2 to 4. What is remembered is therefore the channeled packet and not
    // the content it carries.
    const auto unreliable = wire::litenet_unreliable(payload);
    ingest_datagram(f.hub, unreliable, core::DatagramDirection::Inbound);
    ingest_datagram(f.hub, unreliable, core::DatagramDirection::Inbound);
    EXPECT_EQ(f.api_texts().size(), 4u);
}

TEST(DatagramPipeline, MergedPacketsKeepWireOrder) {
    DomainFixture f;
    f.connect();
    // The ticks 1 and 2 are the only difference between the two packets, and they serve below to
    // tell which envelope came first.
    const auto first = wire::litenet_unreliable(wire::fishnet_payload(1, {wire::msg::ping_pong(0)}));
    const auto second = wire::litenet_unreliable(wire::fishnet_payload(2, {wire::msg::ping_pong(0)}));
    ingest_datagram(f.hub, wire::litenet_merged({first, second}), core::DatagramDirection::Inbound);
    const auto texts = f.api_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(texts[0])["payload"]["tick"], 1);
    EXPECT_EQ(nlohmann::json::parse(texts[1])["payload"]["tick"], 2);
}

// The character's vitals, statuses and cast follow the skill tracker, but a
// gap in the tracker never wipes what the character already shows.
TEST(DerivedState, VitalsMergeAndStatusesAndCastKeepWhatTheTrackerCannotTell) {
    // The clock is declared before the ScopedClock that refers to it, so it is destroyed after it.
    // Time stands still unless a test advances it.
    core::ManualClock clock;
    core::ScopedClock scoped_clock{clock};
    auto state = std::make_unique<GameState>();
    // The first refresh leaves a character in place; the edits below dereference it, which is why
    // the next line asserts.
    refresh_derived_state(*state);
    ASSERT_TRUE(state->localCharacter.get());

    // This aura and the cast below are written straight onto the character and are unknown to the
    // tracker, so they survive a refresh only if the refresh decides to keep them.
    const AuraInfo shown_aura{"Regeneration", "Regeneration", std::nullopt, std::nullopt, std::nullopt, false, false};
    const CastInfo shown_cast{"fireball", "Fireball", 1200, 300, std::nullopt};
    {
        LocalCharacter& character = *state->localCharacter.edit();
        character.stats["level"] = 12;
        character.auras = {shown_aura};
        character.cast = shown_cast;
    }
    state->skills.currentHealth = 80;
    // Held but not listable: the tracker still holds a status.
    state->skills.statuses["x1"] = StatusEntry{.id = "x1"};
    // Vitals are merged key by key: currentHealth is written from the tracker while level, which
    // was set on the character by hand, stays at 12.
    refresh_derived_state(*state);
    {
        const LocalCharacter& character = *state->localCharacter.get();
        EXPECT_EQ(character.stats.at("level"), 12);
        EXPECT_EQ(character.stats.at("currentHealth"), 80);
        // The tracker gives no row for "x1" but does hold it, so its empty listing is not taken to
        // mean that the character has no statuses.
        EXPECT_EQ(character.auras, std::vector<AuraInfo>{shown_aura});
        EXPECT_EQ(character.cast, shown_cast);  // no cast now, but the local player is unknown
    }

    // Nothing held and the local player known: the empty list and the absent
    // cast are the truth.
    state->skills.statuses.clear();
    // Once the local player is known, the lack of a cast counts as a fact. Without this call the
    // refresh would keep showing the fireball, as it did above.
    registry_set_local_identity(state->registry, true, 40, std::nullopt, true);
    refresh_derived_state(*state);
    const LocalCharacter& character = *state->localCharacter.get();
    EXPECT_TRUE(character.auras.empty());
    EXPECT_EQ(character.cast, std::nullopt);
    EXPECT_EQ(character.stats.at("level"), 12);
}

// A refresh that finds its inputs as the last one left them does nothing;
// each input, the clock under a countdown and a write by someone else all
// still reach the character.
TEST(DerivedState, EveryInputAndTheClockReachTheCharacterAgain) {
    using std::chrono::milliseconds;
    // A case changes one input of a settled state, and its check then looks at the character after
    // one more refresh.
    struct Case {
        const char* name;
        std::function<void(GameState&, core::ManualClock&)> change;
        std::function<void(const LocalCharacter&)> check;
    };
    // Takes the clock as an argument because each case runs with a clock of its own, made in the
    // loop below.
    const auto now = [](core::ManualClock& clock) { return clock.monotonic_now(); };
    // The loop starts each case with health 100, mana 20 and one untimed "cleave" status, so the
    // values set here differ from what was last written. The NaN case checks with isnan because
    // NaN is unequal to itself, and EXPECT_EQ would fail on the right value. The last case clears
    // the character's list behind the tracker's back: the tracker has not changed, yet the one row
    // must return.
    const std::vector<Case> cases = {
        {"a vital", [](GameState& s, core::ManualClock&) { s.skills.currentHealth = 55; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.stats.at("currentHealth"), 55); }},
        {"a NaN vital stays a change", [](GameState& s, core::ManualClock&) { s.skills.mana = std::nan(""); },
         [](const LocalCharacter& c) { EXPECT_TRUE(std::isnan(c.stats.at("mana"))); }},
        {"the maximum health", [](GameState& s, core::ManualClock&) { s.skills.maxHealth = 150; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.stats.at("maxHealth"), 150); }},
        {"the maximum mana", [](GameState& s, core::ManualClock&) { s.skills.maxMana = 90; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.stats.at("maxMana"), 90); }},
        {"the barrier", [](GameState& s, core::ManualClock&) { s.skills.barrier = 7; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.stats.at("barrier"), 7); }},
        {"a status's stacks",
         [](GameState& s, core::ManualClock&) { s.skills.statuses.edit().at("cleave").stacks = 4; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.at(0).stacks, 4); }},
        {"a new status",
         [](GameState& s, core::ManualClock&) {
             s.skills.statuses["bash"] = StatusEntry{.id = "bash", .isSkill = true};
         },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.size(), 2u); }},
        {"a countdown, by the clock alone",
         [&](GameState& s, core::ManualClock& clock) {
             s.skills.statuses.edit().at("cleave") =
                 StatusEntry{.id = "cleave", .startedAt = now(clock), .duration = 30, .timed = true, .isSkill = true};
             // This refresh takes in the new countdown, so that afterwards the clock is the one
             // thing that moves. After 1.5 of 30 seconds, 28500 ms remain.
             refresh_derived_state(s);
             clock.advance(milliseconds(1500));
         },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.at(0).remainingMs, 28500u); }},
        {"a cast, by the clock alone",
         [&](GameState& s, core::ManualClock& clock) {
             s.skills.cast = ActiveCast{"fireball", now(clock), 2.0f};
             // As with the countdown, the cast is settled first; the 500 ms that follow must show
             // up as elapsed time though the tracker is not written again.
             refresh_derived_state(s);
             clock.advance(milliseconds(500));
         },
         [](const LocalCharacter& c) { EXPECT_EQ(c.cast.value().elapsedMs, 500u); }},
        {"a write by another step", [](GameState& s, core::ManualClock&) { s.localCharacter.edit()->auras.clear(); },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.size(), 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::ManualClock clock;
        core::ScopedClock scoped_clock{clock};
        auto state = std::make_unique<GameState>();
        state->skills.currentHealth = 100;
        state->skills.mana = 20;
        state->skills.statuses["cleave"] = StatusEntry{.id = "cleave", .isSkill = true};
        refresh_derived_state(*state);
        // The revision tells whether the character was written at all, which a comparison of its
        // values would miss if the same values were written again.
        const uint64_t settled = state->localCharacter.revision();
        refresh_derived_state(*state);
        EXPECT_EQ(state->localCharacter.revision(), settled);  // nothing moved, nothing written
        // The change comes after a refresh that found nothing to do, so a refresh that wrongly
        // goes on skipping its work fails the check.
        c.change(*state, clock);
        refresh_derived_state(*state);
        c.check(*state->localCharacter.get());
    }
}

// With a cast running and a status counting down, refreshes at one instant
// write once; what changes at that instant, or the clock moving on, still
// reaches the character.
TEST(DerivedState, RunningCastAndCountdownAreWrittenOncePerInstant) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::function<void(GameState&, core::ManualClock&)> change;
        std::function<void(const LocalCharacter&)> check;
    };
    // Each case starts from a fireball cast of 2 s, a "cleave" countdown of 30 s and a "guard"
    // countdown of 1.5 s, all begun at the same instant. Except for the two cases that advance the
    // clock, the change happens at that instant, when elapsed and remaining times alone give no
    // sign of it.
    const std::vector<Case> cases = {
        {"the cast's skill", [](GameState& s, core::ManualClock&) { s.skills.cast.edit()->skill = "frostbolt"; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.cast.value().skillId, "frostbolt"); }},
        {"the cast's length", [](GameState& s, core::ManualClock&) { s.skills.cast.edit()->castTime = 3.0f; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.cast.value().castTimeMs, 3000u); }},
        {"the countdown's stacks",
         [](GameState& s, core::ManualClock&) { s.skills.statuses.edit().at("cleave").stacks = 3; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.at(0).stacks, 3); }},
        {"the countdown's length",
         [](GameState& s, core::ManualClock&) { s.skills.statuses.edit().at("cleave").duration = 20; },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.at(0).remainingMs, 20000u); }},
        {"the clock", [](GameState&, core::ManualClock& clock) { clock.advance(milliseconds(250)); },
         [](const LocalCharacter& c) {
             EXPECT_EQ(c.cast.value().elapsedMs, 250u);
             // 30000 ms less the 250 ms that have passed.
             EXPECT_EQ(c.auras.at(0).remainingMs, 29750u);
         }},
        {"the countdown running out", [](GameState&, core::ManualClock& clock) { clock.advance(milliseconds(1800)); },
         [](const LocalCharacter& c) {
             // 1800 ms lies past the 1500 ms of "guard" but short of the cast's 2000 ms, so the
             // countdown ends while the cast goes on.
             EXPECT_EQ(c.cast.value().elapsedMs, 1800u);
             // An ASSERT in this lambda returns from the lambda only; it protects the at(0) below,
             // and the loop still goes on to the next case.
             ASSERT_EQ(c.auras.size(), 1u);  // the short countdown's row is left out
             EXPECT_EQ(c.auras.at(0).id, "cleave");
         }},
        {"the cast ending, the local player known",
         [](GameState& s, core::ManualClock&) {
             s.skills.cast.reset();
             // The player has to be known here, or the refresh would keep the last cast shown.
             registry_set_local_identity(s.registry, true, 40, std::nullopt, true);
         },
         [](const LocalCharacter& c) { EXPECT_EQ(c.cast, std::nullopt); }},
        {"another status at the same instant",
         [](GameState& s, core::ManualClock&) {
             s.skills.statuses["bash"] = StatusEntry{.id = "bash", .isSkill = true};
         },
         [](const LocalCharacter& c) { EXPECT_EQ(c.auras.size(), 3u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::ManualClock clock;
        core::ScopedClock scoped_clock{clock};
        auto state = std::make_unique<GameState>();
        const core::MonoTime start = clock.monotonic_now();
        state->skills.currentHealth = 100;
        state->skills.cast = ActiveCast{"fireball", start, 2.0f};
        state->skills.statuses["cleave"] =
            StatusEntry{.id = "cleave", .startedAt = start, .duration = 30, .timed = true, .isSkill = true};
        // The short countdown exists for the case in which it runs out; in the others it is a
        // second row behind "cleave".
        state->skills.statuses["guard"] =
            StatusEntry{.id = "guard", .startedAt = start, .duration = 1.5f, .timed = true, .isSkill = true};
        refresh_derived_state(*state);
        const uint64_t settled = state->localCharacter.revision();
        // A running cast and a countdown depend on the time, but the manual clock has not moved,
        // so there is nothing new to write.
        refresh_derived_state(*state);
        EXPECT_EQ(state->localCharacter.revision(), settled);  // the same instant: nothing written
        c.change(*state, clock);
        refresh_derived_state(*state);
        c.check(*state->localCharacter.get());
        const uint64_t written = state->localCharacter.revision();
        // The change must have led to a write, and the refresh after it must add none, also when
        // the clock has moved on and stands still again.
        EXPECT_NE(written, settled);
        refresh_derived_state(*state);
        EXPECT_EQ(state->localCharacter.revision(), written);
    }
}

// The refresh knows the statuses and the cast unchanged by their revisions
// alone. Every way the skill tracker writes them, all at one instant (so
// that no countdown moves and only the revisions can tell), reaches the
// character: after each step it shows what a listing from scratch shows,
// and each step changes that listing.
TEST(DerivedState, EveryTrackerWriteOfTheStatusesAndTheCastReachesTheCharacter) {
    using nlohmann::json;
    using testing::local_object;
    core::ManualClock clock;
    core::ScopedClock scoped_clock{clock};
    testing::FakeSpriteStore sprites;
    // The effects named in the steps have a sprite file here, since the listing depends on the
    // store, as the steps that poison its lock and bring it back show. Of the two skills cast
    // below, Fireball alone gets an entry.
    for (const char* file : {"Regen", "Burn", "Haste", "Ward"}) sprites.add_file(file);
    sprites.add_skill(testing::skill_entry("Fireball", "Fire Ball", "fire_ball"));
    auto state = std::make_unique<GameState>();
    // With the local player known, the end of a cast also reaches the character; otherwise the
    // refresh would hold on to the last cast and the step that completes it would fail.
    state->registry = testing::registry_with_local_player();
    // Sends a message for the local player's object through skills_on_message, so the statuses and
    // the cast are written by the tracker's own code and not by edits made in the test.
    const auto local = [&](std::string rpc, const json& fields) {
        skills_on_message(state->skills, testing::rpc_message(std::move(rpc), local_object, fields), state->registry);
    };
    // An entry is tab-separated text: the effect, its time in seconds, its stacks and a last
    // number that is 0 in all the steps. "Burn", 8.000 and 2 thus stand for eight seconds with two
    // stacks.
    const auto display = [&](const std::string& entry) {
        local("ApplyEffectDisplays_O", {{"effectApplies", {entry}}, {"effectRemoves", json::array()}});
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // The steps run on one state and build on each other, so their order matters: the stacks can
    // be refreshed because Burn was displayed before, and Regen can be removed because it was
    // applied. A step that is moved or dropped may leave a later one with nothing to change, which
    // the loop reports as a failure.
    const std::vector<Step> steps = {
        {"a skill display",
         [&] {
             local("ApplySkillDisplay_O", {{"id", "Haste"}});
         }},
        {"a status applied",
         [&] {
             local("ApplyEffect_T", {{"statusId", "Regen"}});
         }},
        {"a timed display", [&] { display("Burn\t8.000\t2\t0"); }},
        {"its stacks refreshed", [&] { display("Burn\t8.000\t5\t0"); }},
        {"a timed one given no time", [&] { display("Burn\t0\t1\t0"); }},
        {"a status removed",
         [&] {
             local("RemoveEffect_T", {{"statusId", "Regen"}});
         }},
        {"a countdown displayed", [&] { display("Ward\t30.000\t1\t0"); }},
        {"it cancelled",
         [&] {
             local("CancelEffect_S", {{"statusId", "Ward"}});
         }},
        {"a cast started",
         [&] {
             local("CastBegin_C", {{"dto.Id", "Fireball"}, {"castTime", 2.0}});
         }},
        {"another cast over it",
         [&] {
             local("CastBegin_C", {{"dto.Id", "Frostbolt"}, {"castTime", 3.0}});
         }},
        {"the cast completed", [&] { local("CastComplete_C", json::object()); }},
        {"the store's lock poisoned", [&] { sprites.poisoned = true; }},
        {"the store back", [&] { sprites.poisoned = false; }},
        {"a cast and a status",
         [&] {
             // Puts a cast and a status back after the earlier ones ended, so that the map change
             // has something to clear.
             local("CastBegin_C", {{"dto.Id", "Fireball"}, {"castTime", 2.0}});
             display("Burn\t8.000\t2\t0");
         }},
        {"a map change", [&] { local("MapChange_C", json::object()); }},
    };
    refresh_derived_state(*state);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Listed before the step, straight from the tracker, to have something to hold the step's
        // effect against.
        const std::vector<AuraInfo> rows_before = status_list(state->skills);
        const std::optional<CastInfo> cast_before = cast_bar(state->skills);
        step.change();
        refresh_derived_state(*state);
        const std::vector<AuraInfo> rows = status_list(state->skills);
        const std::optional<CastInfo> cast = cast_bar(state->skills);
        // Without this check a step that did nothing would pass, as the character would still
        // match the unchanged listing.
        EXPECT_TRUE(rows != rows_before || cast != cast_before);  // the step shows
        const LocalCharacter& character = *state->localCharacter.get();
        EXPECT_EQ(character.auras, rows);
        EXPECT_EQ(character.cast, cast);
    }
}

TEST(Poisoning, PoisonedStateDropsDatagramsYetSnapshotsStillRead) {
    DomainFixture f;
    f.connect();
    // Ingested while the state is still sound, so that a snapshot is in the store before the
    // poisoning.
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Inbound);
    f.sink->clear();
    f.hub.state.mark_poisoned();

    set_include_raw(f.hub, true);
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Inbound);
    EXPECT_TRUE(f.sink->events().empty());
    EXPECT_EQ(snapshot_json(read_snapshot(f.hub)), fresh_snapshot_text());
    // A poisoned state gives an empty list here and no error.
    EXPECT_EQ(api_get_skill_breakdown(f.hub, 5, std::nullopt).dump(), "[]");
    reset_encounter_and_emit(f.hub);
    EXPECT_TRUE(f.sink->events().empty());
    // The switch did not take: raw stays off.
    auto guard = f.hub.state.lock();
    EXPECT_FALSE(guard->includeRaw);
}

TEST(Poisoning, PoisonedStateDiscardsTheHandle) {
    DomainFixture f;
    f.hub.state.mark_poisoned();
    // The state is poisoned before the handle is offered, so the handle must not be kept.
    f.connect();
    auto guard = f.hub.state.lock();
    EXPECT_EQ(guard->appHandle, nullptr);
}

TEST(Poisoning, PoisonedSnapshotStoreKeepsAnsweringEmpty) {
    DomainFixture f;
    // This time the store is poisoned and the state is not. The held lock then sends the read to
    // the store, which answers without a status instead of with the "Idle" that the datagram would
    // have stored.
    f.hub.latest.mark_poisoned();
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Inbound);
    testing::HeldLock held(f.hub);
    EXPECT_EQ(read_snapshot(f.hub).captureStatus, std::nullopt);
}

TEST(GameStateRecord, ProcessWideStateIsCreatedOnceAcrossThreads) {
    GameStateHub* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes to its own slot of the array, and the array is read after all have been
    // joined, so the slots need no lock.
    for (auto& slot : seen)
        threads.emplace_back([&slot] {
            // Called by all four threads, so the calls that come later must leave the hub that the
            // first one made in place.
            game_state_init();
            slot = &game_state_hub();
        });
    for (auto& t : threads) t.join();
    for (auto* hub : seen) EXPECT_EQ(hub, seen[0]);
}

}  // namespace test_pipeline
}  // namespace lrpm::domain

namespace lrpm::domain {
namespace test_pipeline {

using namespace std::chrono_literals;

// Spawns one object, and a new id adds one entity to the world, so the tests can read off the
// entity count how many datagrams a snapshot takes in.
wire::ByteVec spawn_datagram(int32_t id) {
    wire::SpawnSpec spawn;
    spawn.objectId = id;
    spawn.position = std::array<float, 3>{1.0f, 2.0f, 3.0f};
    return wire::litenet_unreliable(wire::fishnet_payload(1, {wire::msg::object_spawn(spawn)}));
}

// Counts in the snapshot's JSON text, so it sees what a reader of the snapshot would see.
std::size_t entities_in(const GameSnapshot& snapshot) {
    return nlohmann::json::parse(snapshot_json(snapshot))["world"]["entities"].size();
}

// A burst of datagrams refreshes the stored snapshot (what the snapshot
// command answers while a datagram holds the lock) at most every 16 ms; the
// idle tick and a snapshot command that finds the lock free catch up.
TEST(DatagramPipeline, ABurstStoresTheSnapshotAtMostEverySixteenMilliseconds) {
    testing::DomainFixture f;
    const auto stored = [&f] { return entities_in(latest_snapshot(f.hub.latest)); };
    ingest_datagram(f.hub, spawn_datagram(1), core::DatagramDirection::Inbound);
    // The first datagram is stored at once, as no earlier store holds it back.
    EXPECT_EQ(stored(), 1u);
    f.clock.advance(10ms);
    ingest_datagram(f.hub, spawn_datagram(2), core::DatagramDirection::Inbound);
    EXPECT_EQ(stored(), 1u);
    // 10 ms and 6 ms make exactly 16 ms since the first store, which is enough. The store jumps
    // from 1 to 3 because object 2 had been applied to the state all along.
    f.clock.advance(6ms);
    ingest_datagram(f.hub, spawn_datagram(3), core::DatagramDirection::Inbound);
    EXPECT_EQ(stored(), 3u);
    ingest_datagram(f.hub, spawn_datagram(4), core::DatagramDirection::Inbound);
    EXPECT_EQ(stored(), 3u);
    // The idle tick stores what the burst held back, although no time has passed since the last
    // store.
    idle_tick(f.hub);
    EXPECT_EQ(stored(), 4u);
    ingest_datagram(f.hub, spawn_datagram(5), core::DatagramDirection::Inbound);
    // With the lock free the read builds from the state and sees object 5 at once; the next check
    // shows that it also brings the store up to date.
    EXPECT_EQ(entities_in(read_snapshot(f.hub)), 5u);
    EXPECT_EQ(stored(), 5u);
}

// The store is brought up to the state key by key: after datagrams that
// change some keys and leave others, and a capture status written between
// them, it holds what a snapshot built from the state holds, text for text.
TEST(DatagramPipeline, TheStoredSnapshotHoldsWhatABuildOfTheStateHolds) {
    testing::DomainFixture f;
    // The guard taken in this lambda is released when it returns, so the next ingest can lock the
    // state again.
    const auto expect_stored_is_built = [&f](const char* step) {
        SCOPED_TRACE(step);
        const GameSnapshot stored = latest_snapshot(f.hub.latest);
        auto guard = f.hub.state.lock();
        const GameSnapshot built = build_snapshot(*guard);
        // Going section by section lets a failure name the key that fell behind; the comparison of
        // the whole text after it covers how the sections are joined.
        for (std::size_t index = 0; index < snapshot_sections().size(); ++index) {
            EXPECT_EQ(stored.sections[index], built.sections[index]) << snapshot_sections()[index]->key;
        }
        EXPECT_EQ(snapshot_json(stored), snapshot_json(built));
    };
    ingest_datagram(f.hub, spawn_datagram(1), core::DatagramDirection::Inbound);
    expect_stored_is_built("first store");
    // Without these 16 ms the next datagram would not be stored, and the comparison would meet an
    // outdated snapshot.
    f.clock.advance(16ms);
    ingest_datagram(f.hub, ping_datagram(), core::DatagramDirection::Inbound);
    expect_stored_is_built("nothing changed");
    f.clock.advance(16ms);
    // The guard is a temporary and lets go of the lock at the end of this statement, before the
    // ingest needs it. The status is written around the pipeline, so the next store has to notice
    // the change by itself.
    f.hub.state.lock()->captureStatus = "Capturing on lo";
    ingest_datagram(f.hub, spawn_datagram(2), core::DatagramDirection::Inbound);
    expect_stored_is_built("the world and the status changed");
    EXPECT_EQ(entities_in(latest_snapshot(f.hub.latest)), 2u);
}

}  // namespace test_pipeline
}  // namespace lrpm::domain
