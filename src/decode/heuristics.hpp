#pragma once
// The last decoding step of every record: reads what the RPC decode left
// (arguments its schema does not decode, RPCs it cannot name), names a few
// RPCs that the schema leaves unnamed (by hash and behaviour) and writes
// facts that sit only in raw argument bytes (map, channel, character,
// instance, party) into the record's fields. Heuristics never remove anything, never fail and never
// throw; a read that does not parse makes only its own rule do nothing.
#include "decode/record.hpp"

namespace lrpm::decode {

// Runs once per record, after framing and RPC resolution, before the game
// state applies it. Changes the record in place.
void infer_local_context(DecodedMessage& record);

// "UpdateParty_T": the member list (JSON-like text) and the party id found in
// the raw argument bytes, as `party` (null: no party), `membersJson` and
// `partyId`.
void infer_party_fields(DecodedMessage& record);

}  // namespace lrpm::decode
