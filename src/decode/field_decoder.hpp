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

// The codecs by number, so that a parameter's codec is named once, when its
// schema is indexed, instead of compared as text for every value.
enum class FieldCodec : uint8_t {
    unknown,  // a name no reader knows: every read of it fails
    packedInt32,
    stringUtf8Packed,
    boolean,
    float32,
    packedInt64,
    packedUInt64,
    float64,
    vector2,
    vector3,
    quaternion,
    vector3IntPacked,
    packedInt32Array,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
};

// The codec of a name (exact, case-sensitive); unknown for any other name.
FieldCodec field_codec(std::string_view name);

// One value in the named codec (exact, case-sensitive name). No value for an
// unknown codec, a read past the end, or bytes the codec refuses.
std::optional<Positioned<nlohmann::json>> decode_field_value(Bytes bytes, std::size_t pos, std::string_view codec);
std::optional<Positioned<nlohmann::json>> decode_field_value(Bytes bytes, std::size_t pos, FieldCodec codec);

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

// A parameter list compiled once (when the schema is indexed): every
// parameter's codec resolved, its flags copied and, unless a list or a
// dictionary encloses it, its full path written out, so that decoding a
// message builds no path text and compares no names.
struct ParamNode {
    std::optional<FieldCodec> codec;     // none: the parameter has no codec
    std::optional<FieldCodec> keyCodec;  // a dictionary's key codec
    bool counted = false;                // repeated, or a dictionary
    bool nullable = false;
    bool prefix = false;
    std::string name;  // empty when the parameter has none
    std::string path;  // the full path, when no list encloses it
    FieldKey key;      // `path` as a field key
    // What store_decoded_fields makes of an entry under `path`.
    bool lengthPath = false;  // ends in ".length": never stored
    bool mapIdPath = false;   // "mapId" or ends in ".mapId"
    bool queryPath = false;   // ends in ".Query"
    uint32_t firstField = 0;  // the nested fields, in `nodes`
    uint32_t fieldCount = 0;
    // In a ranked plan: how many of the entries written before this one sort
    // below its path, which is where the entry goes among them.
    uint32_t keyRank = 0;
};

struct ParamPlan {
    std::vector<ParamNode> nodes;   // the listed parameters first, then each one's fields together
    uint32_t listed = 0;            // how many parameters were listed
    uint32_t leadingDecodable = 0;  // listed parameters before the first undecodable one
    bool allDecodable = false;
    bool lastIsPrefix = false;  // the last listed parameter has the prefix flag
    // Every entry is a plain value under its own path, each path once and
    // stored as it is, so each entry's place in key order is known before
    // any byte is read.
    bool ranked = false;
    // In a ranked plan whose parameters all decode: the value nodes in the
    // order a walk reads them, and the entries' key order when every one
    // was read. Decoding is then a straight run of reads.
    std::vector<uint32_t> steps;
    std::vector<uint32_t> keyOrder;
};

// The plan of `params`, whose paths start from `prefix`.
ParamPlan compile_params(const std::vector<RpcParameter>& params, std::string_view prefix = {});

// flatten_record_paths over the first `count` listed parameters of the plan,
// with the entries stored in the record as store_decoded_fields stores them,
// in the same order.
FieldWalk decode_params_into(DecodedMessage& record, Bytes bytes, std::size_t pos, const ParamPlan& plan,
                             uint32_t count);
// Where flatten_record_paths over the first `count` listed parameters stops;
// nothing is kept.
FieldWalk measure_params(Bytes bytes, std::size_t pos, const ParamPlan& plan, uint32_t count);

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
