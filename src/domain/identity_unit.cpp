#include "domain/identity_unit.hpp"

#include <string>

#include "domain/game_state.hpp"
#include "domain/known_actors.hpp"
#include "domain/local_character.hpp"

namespace lrpm::domain {

namespace {

// `character`/`changed`: a copy of the local character, or null; keys in byte order.
void character_payload(const GameState& state, std::string& out) {
    const auto& character = state.localCharacter.get();
    if (character) {
        append_character_text(out, *character, true);
    } else {
        out += "null";
    }
}

// Room for the usual character's text, taken once rather than grown into.
constexpr std::size_t character_text_room = 2048;

uint64_t character_revision(const GameState& state) { return state.localCharacter.revision(); }

std::string render_character(const GameState& state) {
    const auto& character = state.localCharacter.get();
    if (!character) return "null";
    std::string out;
    out.reserve(character_text_room);
    append_character_text(out, *character, false);
    return out;
}

// The packet description is written by the dispatcher straight from the message.
constexpr EmitEvent identity_events[] = {
    {Emit::ProtocolPacket, {"protocol", "packet"}},
    {Emit::CharacterChanged, {"character", "changed"}},
};
constexpr StateEnvelope identity_envelopes[] = {
    {.place = Emit::CharacterChanged, .payload = nullptr, .payload_text = character_payload}};
constexpr SnapshotSection identity_sections[] = {
    {SnapshotKey::Character, "character", character_revision, render_character},
    {SnapshotKey::KnownActors, "knownActors", known_actors_revision, known_actors_snapshot_text},
};

}  // namespace

const TrackerUnit identity_unit{
    .name = "identity", .events = identity_events, .envelopes = identity_envelopes, .sections = identity_sections};

}  // namespace lrpm::domain
