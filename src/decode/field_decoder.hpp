#pragma once
// Declared RPC parameters turned into flat (path, JSON value) entries.
//
// The schema declares each argument as an RpcParameter tree: a codec (given,
// or derived from the .NET type name), nested fields, and the repeated /
// nullable / prefix / dictionary flags. Decoding walks that tree over the
// argument bytes and names every value by its path: "dmg.Value",
// "party.Members[2].Name", "data.Stats[0].$key". A value that cannot be read
// stops the walk; what was read before it stays.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// Longest list or dictionary the decoder accepts; a larger count is malformed.
inline constexpr int32_t max_field_elements = 100000;

struct FieldEntry {
    std::string path;
    nlohmann::json value;
};
using FieldEntries = std::vector<FieldEntry>;

// Where a walk stopped, and whether everything it was asked to read decoded.
struct FieldWalk {
    std::size_t pos = 0;
    bool ok = false;
};

// One value in the named codec (exact, case-sensitive name). No value for an
// unknown codec, a read past the end, or bytes the codec refuses.
std::optional<Positioned<nlohmann::json>> decode_field_value(Bytes bytes, std::size_t pos, std::string_view codec);

// The parameter's codec: its `codec` key (unchanged, known or not), else the
// codec of its type name, else none. The view refers to the parameter or to
// static text.
std::optional<std::string_view> param_codec_name(const RpcParameter& param);

// A codec, or non-empty fields that are all decodable. Flags play no part.
bool is_param_decodable(const RpcParameter& param);

// One value of the parameter's form (codec, nullable flag, nested fields)
// under `path`. On failure the position is where the failed read started.
FieldWalk decode_param_value(Bytes bytes, std::size_t pos, const RpcParameter& param, std::string_view path,
                             FieldEntries& entries);

// The parameters in order from `pos`, lists and dictionaries included.
// Stops at the first parameter that fails; entries appended so far stay.
FieldWalk flatten_record_paths(Bytes bytes, std::size_t pos, const std::vector<RpcParameter>& params,
                               std::string_view prefix, FieldEntries& entries);

// Stores the entries in the record's field map (".length" entries are left
// out), adding `mapName` for map ids and `query` for query texts.
// The entries' paths and values are moved out; the list keeps its room.
void store_decoded_fields(DecodedMessage& record, FieldEntries& entries);
void store_decoded_fields(DecodedMessage& record, FieldEntries&& entries);

// The map-id catalog belongs to the game state, which sits above the decoder;
// it installs its lookup here. Until then an id is named "Map #" plus the id.
using MapNameLookup = std::string (*)(int32_t map_id);
void set_map_name_lookup(MapNameLookup lookup);
std::string map_name_for_id(int32_t map_id);

}  // namespace lrpm::decode
