#include "domain/snapshot.hpp"

#include <cstddef>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/json_text.hpp"
#include "domain/envelope_text.hpp"
#include "domain/game_state.hpp"
#include "domain/json_text.hpp"
#include "domain/known_actors.hpp"
#include "domain/trackers/party.hpp"
#include "domain/trackers/world.hpp"
#include "domain/trackers/leaderboard.hpp"

namespace lrpm::domain {

namespace {

std::string render_character(const GameState& state) {
    const auto& character = state.localCharacter.get();
    return character ? character_snapshot_json<JsonText>(*character).dump() : "null";
}

uint64_t character_revision(const GameState& state) { return state.localCharacter.revision(); }

// Combat. The summary and the display leaderboard are written again only
// after a build of the leaderboard, both in one pass over the rows; a
// running encounter's duration grows between hits, so the summary is kept
// in pieces around it and the duration alone is written each time.
void render_encounter(const GameState& state) {
    static const auto null_text = std::make_shared<const std::string>("null");
    static const auto close = std::make_shared<const std::string>("}");
    CachedSection& summary = state.snapshotCache.sections[0];
    CachedSection& board = state.snapshotCache.sections[1];
    const uint64_t revision = state.encounter.revision();
    if (summary.text && board.text && summary.revision == revision && board.revision == revision) return;
    EncounterSnapshotTexts texts = encounter_snapshot_texts(state.encounter);
    auto pieces = std::make_shared<SectionText>();
    if (texts.before) {
        pieces->pieces = {std::move(texts.before), std::move(texts.middle), std::move(texts.summary_rows), close};
    } else {
        pieces->pieces = {null_text};
    }
    summary = {revision, std::move(pieces)};
    auto board_text = std::make_shared<SectionText>();
    board_text->pieces = {std::move(texts.board)};
    board = {revision, std::move(board_text)};
}
SnapshotText build_encounter(const GameState& state) {
    render_encounter(state);
    const CachedSection& kept = state.snapshotCache.sections[0];
    if (kept.text->pieces.size() == 1) return kept.text;
    const uint64_t duration_ms = summary_duration_ms(state.encounter);
    CachedSection& now = state.snapshotCache.encounterNow;
    if (now.text && now.revision == kept.revision && state.snapshotCache.encounterNowMs == duration_ms) {
        return now.text;
    }
    std::string duration;
    core::json::append_unsigned(duration, duration_ms);
    const auto& pieces = kept.text->pieces;
    auto section = std::make_shared<SectionText>();
    section->pieces = {pieces[0], std::make_shared<const std::string>(std::move(duration)), pieces[1], pieces[2],
                       pieces[3]};
    now = {kept.revision, section};
    state.snapshotCache.encounterNowMs = duration_ms;
    return section;
}
SnapshotText build_board(const GameState& state) {
    render_encounter(state);
    return state.snapshotCache.sections[1].text;
}

// Skills. Running cooldowns count down between messages, so the list is
// rendered afresh while anything is held.
uint64_t cooldowns_revision(const GameState& state) {
    return state.skills.cooldowns.empty() && !state.skills.animationDelay ? 0 : next_state_revision();
}
std::string render_cooldowns(const GameState& state) {
    JsonText rows = JsonText::array();
    for (const CooldownInfo& row : cooldown_list(state.skills)) rows.push_back(cooldown_json<JsonText>(row));
    return rows.dump();
}

// One key of the snapshot after the capture values. `revision` and `render`
// are null while the tracker that owns the key is not built: the key then
// holds its empty form. A tracker plugs in by filling in its line.
struct SectionSource {
    SnapshotText GameSnapshot::*field;
    std::string_view key;
    std::string_view empty_form;
    uint64_t (*revision)(const GameState&);
    std::string (*render)(const GameState&);
    // In place of the two above, for a key that keeps its own cache.
    SnapshotText (*build)(const GameState&) = nullptr;
};

SnapshotText build_world(const GameState& state) { return world_snapshot_section(state, state.worldRender); }

constexpr SectionSource section_sources[snapshot_section_count] = {
    {&GameSnapshot::encounter, "encounter", "null", nullptr, nullptr, build_encounter},  // Combat.
    {&GameSnapshot::leaderboard, "leaderboard", "[]", nullptr, nullptr, build_board},    // Combat.
    {&GameSnapshot::character, "character", "null", character_revision, render_character},
    {&GameSnapshot::party, "party", R"({"members":[],"partyId":null,"inParty":false})", party_snapshot_revision,
     party_snapshot_text},  // Party.
    {&GameSnapshot::world, "world",
     R"({"mapName":null,"channel":null,"entities":[],"loot":[],"towerRun":null,"gravestones":[],"instance":null})",
     nullptr, nullptr, build_world},                                                      // World.
    {&GameSnapshot::cooldowns, "cooldowns", "[]", cooldowns_revision, render_cooldowns},  // Skills.
    {&GameSnapshot::rewards, "rewards",
     R"({"balance":null,"experience":null,"level":null,"jobExperience":null,"jobLevel":null})",
     rewards_snapshot_revision, rewards_snapshot_text},  // Rewards.
    {&GameSnapshot::market, "market",
     R"({"listings":[],"stalls":[],"searchQuery":null,"lastMessage":null,"nextCursor":null,"hasMore":null})",
     market_snapshot_revision, market_snapshot_text},                                 // Market.
    {&GameSnapshot::chat, "chat", "[]", chat_snapshot_revision, chat_snapshot_text},  // Chat.
    {&GameSnapshot::guild, "guild",
     R"({"inGuild":false,"guildId":null,"name":null,"members":[],"pendingInvite":null,"updatedTick":null})",
     guild_snapshot_revision, guild_snapshot_text},  // Guild.
    {&GameSnapshot::trade, "trade",
     R"({"active":false,"partnerName":null,"partnerId":null,"phase":null,"updatedTick":null})", trade_snapshot_revision,
     trade_snapshot_text},  // Trade.
    {&GameSnapshot::knownActors, "knownActors", "[]", known_actors_revision, known_actors_snapshot_text},
};

void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// The capture values, ahead of the keys above.
inline constexpr auto snapshot_capture_fields = std::tuple{
    core::json::member("capturing", &GameSnapshot::capturing),
    core::json::member("captureStatus", &GameSnapshot::captureStatus),
    core::json::member("gameFocused", &GameSnapshot::gameFocused),
};

}  // namespace

std::string snapshot_json(const GameSnapshot& snapshot) {
    std::string out;
    core::json::for_each_field<snapshot_capture_fields, core::json::KeyOrder::Declared>(
        snapshot, [&out](std::string_view prefix, std::size_t, const auto& value) {
            out += prefix;
            core::json::append_field_value(out, value);
        });
    for (const SectionSource& source : section_sources) {
        append_key(out, source.key);
        const SnapshotText& text = snapshot.*source.field;
        if (text) {
            text->append_to(out);
        } else {
            out += source.empty_form;
        }
    }
    out += '}';
    return out;
}

GameSnapshot build_snapshot(const GameState& state) {
    GameSnapshot snapshot;
    snapshot.capturing = state.capturing;
    snapshot.captureStatus = state.captureStatus;
    snapshot.gameFocused = state.gameFocused;
    for (std::size_t index = 0; index < snapshot_section_count; ++index) {
        const SectionSource& source = section_sources[index];
        if (source.build) {
            snapshot.*source.field = source.build(state);
            continue;
        }
        if (!source.revision) continue;
        CachedSection& cached = state.snapshotCache.sections[index];
        const uint64_t revision = source.revision(state);
        if (!cached.text || cached.revision != revision) {
            cached.text = single_piece(source.render(state));
            cached.revision = revision;
        }
        snapshot.*source.field = cached.text;
    }
    return snapshot;
}

void store_latest_snapshot(LatestSnapshotStore& store, GameSnapshot snapshot) {
    auto guard = store.lock();
    if (guard.poisoned()) return;
    *guard = std::move(snapshot);
}

GameSnapshot latest_snapshot(LatestSnapshotStore& store) {
    auto guard = store.lock();
    if (guard.poisoned() || !guard->has_value()) return empty_snapshot();
    return **guard;
}

}  // namespace lrpm::domain
