#include "decode/field_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "decode/map_labels.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

using json = nlohmann::json;

// A JSON array of `count` values read one after the other, built in one
// piece: its room is taken once instead of growing per element.
template <class ReadOne>
std::optional<Positioned<json>> read_array(Bytes bytes, std::size_t pos, std::size_t count, ReadOne read_one) {
    json list = take_json_list();
    json::array_t& values = list.get_ref<json::array_t&>();
    // The count comes from the wire: room for more values than the bytes can
    // hold is never taken.
    values.reserve(std::min(count, bytes.size() - std::min(pos, bytes.size())));
    for (std::size_t i = 0; i < count; ++i) {
        auto v = read_one(bytes, pos);
        if (!v) return std::nullopt;
        values.emplace_back(std::move(v->value));
        pos = v->next;
    }
    return Positioned<json>{std::move(list), pos};
}

// Four bytes each, so whether they are all there is known before any is
// read; each becomes its number (or null) in the list's own room.
std::optional<Positioned<json>> read_floats(Bytes bytes, std::size_t pos, std::size_t count) {
    if (pos > bytes.size() || (bytes.size() - pos) / 4 < count) return std::nullopt;
    json list = take_json_list();
    json::array_t& values = list.get_ref<json::array_t&>();
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i, pos += 4) {
        const double value = read_f32_le(bytes, pos)->value;
        if (std::isfinite(value)) {
            values.emplace_back(value);
        } else {
            values.emplace_back(nullptr);
        }
    }
    return Positioned<json>{std::move(list), pos};
}

std::optional<Positioned<json>> read_packed_ints(Bytes bytes, std::size_t pos, std::size_t count) {
    return read_array(bytes, pos, count, [](Bytes b, std::size_t at) { return read_varint_i32(b, at); });
}

std::string hex_of(uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    char buffer[16];
    std::size_t n = 0;
    do {
        buffer[n++] = digits[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out.push_back(buffer[--n]);
    return out;
}

// One value in `codec` at `pos`: `put` is handed what the value's JSON is
// made from (a number of the codec's own type, a flag, a text, null, or a
// list built here) exactly once, and only when the value reads, so that the
// caller makes the JSON where it is kept instead of moving a made one
// through an optional. The position after the value, or none.
template <class Put>
std::optional<std::size_t> read_field_value(Bytes bytes, std::size_t pos, FieldCodec codec, Put&& put) {
    // A read number handed on as the type it was read as, which decides
    // the JSON's kind (integer or unsigned).
    auto number = [&put](const auto& read) -> std::optional<std::size_t> {
        if (!read) return std::nullopt;
        put(read->value);
        return read->next;
    };
    auto real = [&put](const auto& read) -> std::optional<std::size_t> {
        if (!read) return std::nullopt;
        const double value = read->value;
        if (std::isfinite(value)) {
            put(value);
        } else {
            put(nullptr);
        }
        return read->next;
    };
    auto list = [&put](std::optional<Positioned<json>>&& read) -> std::optional<std::size_t> {
        if (!read) return std::nullopt;
        put(std::move(read->value));
        return read->next;
    };
    switch (codec) {
        case FieldCodec::unknown: return std::nullopt;
        case FieldCodec::packedInt32: return number(read_varint_i32(bytes, pos));
        case FieldCodec::stringUtf8Packed: {
            Cursor cursor{pos};
            PackedString text = read_packed_string(bytes, cursor);
            if (text.is_malformed()) return std::nullopt;
            if (text.is_null()) {
                put(nullptr);
            } else {
                put(std::move(text.text));
            }
            return cursor.pos;
        }
        case FieldCodec::boolean: {
            auto b = read_u8(bytes, pos);
            if (!b || b->value > 1) return std::nullopt;
            put(b->value == 1);
            return b->next;
        }
        case FieldCodec::float32: return real(read_f32_le(bytes, pos));
        case FieldCodec::packedInt64: {
            auto v = read_varint_i64(bytes, pos);
            if (!v) return std::nullopt;
            put(std::to_string(v->value));
            return v->next;
        }
        case FieldCodec::packedUInt64: {
            auto v = read_varint_raw(bytes, pos);
            if (!v) return std::nullopt;
            put(hex_of(v->value));
            return v->next;
        }
        case FieldCodec::float64: return real(read_f64_le(bytes, pos));
        case FieldCodec::vector2: return list(read_floats(bytes, pos, 2));
        case FieldCodec::vector3: return list(read_floats(bytes, pos, 3));
        case FieldCodec::quaternion: return list(read_floats(bytes, pos, 4));
        case FieldCodec::vector3IntPacked: return list(read_packed_ints(bytes, pos, 3));
        case FieldCodec::packedInt32Array: {
            auto count = read_varint_i32(bytes, pos);
            if (!count) return std::nullopt;
            if (count->value == -1) {
                put(nullptr);
                return count->next;
            }
            if (count->value < 0 || count->value > max_field_elements) return std::nullopt;
            return list(read_packed_ints(bytes, count->next, static_cast<std::size_t>(count->value)));
        }
        case FieldCodec::int8: {
            auto b = read_u8(bytes, pos);
            if (!b) return std::nullopt;
            put(static_cast<int8_t>(b->value));
            return b->next;
        }
        case FieldCodec::uint8: return number(read_u8(bytes, pos));
        case FieldCodec::int16: return number(read_i16_le(bytes, pos));
        case FieldCodec::uint16: return number(read_u16_le(bytes, pos));
        case FieldCodec::int32: return number(read_i32_le(bytes, pos));
        case FieldCodec::uint32: return number(read_u32_le(bytes, pos));
    }
    return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join_path(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    if (name.empty()) return std::string(prefix);
    std::string path;
    path.reserve(prefix.size() + 1 + name.size());
    path.append(prefix).push_back('.');
    path.append(name);
    return path;
}

std::string element_path(std::string_view path, int32_t index) {
    std::string out(path);
    out.push_back('[');
    out += std::to_string(index);
    out.push_back(']');
    return out;
}

std::string default_map_name(int32_t map_id) { return "Map #" + std::to_string(map_id); }

std::atomic<MapNameLookup> map_name_lookup{nullptr};

// What the store makes of an entry, from its path.
struct PathRule {
    bool length = false;  // never stored
    bool map_id = false;  // also names the map
    bool query = false;   // a text value is also kept as "query"
};

PathRule rule_of(std::string_view path) {
    return {ends_with(path, ".length"), path == "mapId"sv || ends_with(path, ".mapId"), ends_with(path, ".Query")};
}

PathRule rule_of(const ParamNode& node) { return {node.lengthPath, node.mapIdPath, node.queryPath}; }

void store_field(DecodedMessage& record, FieldKey path, json&& value, PathRule rule) {
    if (rule.length) return;
    if (rule.map_id) {
        std::optional<std::string> map_name;
        if (value.is_number_unsigned()) {
            const uint64_t id = value.get<uint64_t>();
            if (id <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                map_name = map_name_for_id(static_cast<int32_t>(static_cast<uint32_t>(id)));
            }
        } else if (value.is_number_integer()) {
            map_name = map_name_for_id(static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>())));
        } else if (value.is_string()) {
            map_name = map_label_display_name(value.get_ref<const std::string&>());
        }
        if (map_name) record.fields["mapName"] = std::move(*map_name);
    }
    if (rule.query && value.is_string()) record.fields["query"] = value;
    record.fields.insert_or_assign(std::move(path), std::move(value));
}

// Where a walk puts its entries: a list, ".length" entries included ...
// (`node` is the entry's plan node when the path is that node's own.)
struct EntryListSink {
    static constexpr bool wants_lengths = true;
    FieldEntries& entries;
    void add(std::string&& path, json&& value, PathRule, const ParamNode*) {
        entries.push_back({std::move(path), std::move(value)});
    }
    void add(const ParamNode& node, json&& value) { entries.push_back({node.path, std::move(value)}); }
};

// ... the record's fields, entry by entry as store_decoded_fields stores them ...
struct RecordSink {
    static constexpr bool wants_lengths = false;
    DecodedMessage& record;
    bool ranked;  // a ranked plan, into a record that held no fields before
    void add(std::string&& path, json&& value, PathRule rule, const ParamNode*) {
        if (rule.length) return;
        store_field(record, FieldKey(path), std::move(value), rule);
    }
    // An entry under the node's own path.
    void add(const ParamNode& node, json&& value) {
        if (ranked) {
            // The entries written so far are exactly the ones the rank counts,
            // each key once: the rank is the key's place.
            FieldMap& fields = record.fields;
            const std::size_t at = std::min<std::size_t>(node.keyRank, fields.size());
            fields.insert_at(fields.cbegin() + static_cast<std::ptrdiff_t>(at), node.key, std::move(value));
            return;
        }
        store_field(record, node.key, std::move(value), rule_of(node));
    }
};

// ... or nowhere, when only the end of the walk is asked for.
struct NoSink {
    static constexpr bool wants_lengths = false;
    void add(std::string&&, json&&, PathRule, const ParamNode*) {}
    void add(const ParamNode&, json&&) {}
};

// flatten_record_paths over a compiled plan. A path is the node's own text
// until a list or a dictionary is entered; below one, it is built from the
// element's path as the walk goes.
template <class Sink>
class PlanWalk {
public:
    PlanWalk(Bytes bytes, const std::vector<ParamNode>& nodes, Sink& sink)
        : bytes_(bytes), nodes_(nodes), sink_(sink) {}

    // Nodes [first, first + count) from `pos`; `element` is the path of the
    // enclosing list element, or null while the nodes' own paths hold.
    FieldWalk params(std::size_t pos, uint32_t first, uint32_t count, const std::string* element) {
        std::size_t at = pos;
        for (uint32_t i = first; i < first + count; ++i) {
            const ParamNode& node = nodes_[i];
            FieldWalk step;
            if (!element) {
                step = node.counted ? counted(at, node, node.path) : value(at, node, nullptr);
            } else {
                std::string path = join_path(*element, node.name);
                step = node.counted ? counted(at, node, path) : value(at, node, &path);
            }
            if (!step.ok) return step;
            at = step.pos;
        }
        return {at, true};
    }

    // One value of the node's form (codec, nullable flag, nested fields),
    // whatever its list and dictionary flags. `built` is the path when it is
    // a text of the walk's own, which an entry then takes over; without it
    // the path is the node's own.
    FieldWalk value(std::size_t pos, const ParamNode& node, std::string* built) {
        if (node.codec) {
            auto read = decode_field_value(bytes_, pos, *node.codec);
            if (!read) return {pos, false};
            add(node, built, std::move(read->value));
            return {read->next, true};
        }
        const bool has_fields = node.fieldCount > 0;
        std::size_t at = pos;
        if (node.nullable) {
            auto flag = read_u8(bytes_, at);
            if (!flag) return {pos, false};
            if (flag->value == 1) {
                add(node, built, json(nullptr));
                return {flag->next, true};
            }
            if (flag->value != 0) return {pos, false};
            at = flag->next;
            if (node.prefix && !has_fields) return {at, true};
        }
        if (!has_fields) return {at, false};
        return params(at, node.firstField, node.fieldCount, built);
    }

private:
    // A list or dictionary: an element count, then the elements.
    FieldWalk counted(std::size_t pos, const ParamNode& node, const std::string& path) {
        if (pos >= bytes_.size()) return {pos, false};
        auto count = read_varint_i32(bytes_, pos);
        if (!count || count->value > max_field_elements) return {pos, false};
        std::size_t at = count->next;
        const int32_t n = std::max<int32_t>(count->value, 0);
        if constexpr (Sink::wants_lengths) sink_.add(path + ".length", json(n), PathRule{true, false, false}, nullptr);
        for (int32_t i = 0; i < n; ++i) {
            std::string item = element_path(path, i);
            if (node.keyCodec) {
                auto key = decode_field_value(bytes_, at, *node.keyCodec);
                if (!key) return {at, false};
                std::string key_path = item + ".$key";
                const PathRule rule = rule_of(key_path);
                sink_.add(std::move(key_path), std::move(key->value), rule, nullptr);
                at = key->next;
            }
            FieldWalk element = value(at, node, &item);
            if (!element.ok) return element;
            at = element.pos;
        }
        return {at, true};
    }

    // Without `built` the path is the node's own, which its key holds.
    void add(const ParamNode& node, std::string* built, json&& value) {
        if (built) {
            const PathRule rule = rule_of(*built);
            sink_.add(std::move(*built), std::move(value), rule, nullptr);
        } else {
            sink_.add(node, std::move(value));
        }
    }

    Bytes bytes_;
    const std::vector<ParamNode>& nodes_;
    Sink& sink_;
};

// The plain values of nodes [first, first + count) in the order a walk
// writes them; false when an entry's place cannot be known in advance (a
// list, a dictionary, a null record, a path the store treats apart).
bool collect_plain_values(const ParamPlan& plan, uint32_t first, uint32_t count, std::vector<uint32_t>& values) {
    for (uint32_t i = first; i < first + count; ++i) {
        const ParamNode& node = plan.nodes[i];
        if (node.counted || node.nullable) return false;
        if (node.codec) {
            if (node.lengthPath || node.mapIdPath || node.queryPath) return false;
            values.push_back(i);
        } else if (!collect_plain_values(plan, node.firstField, node.fieldCount, values)) {
            return false;
        }
    }
    return true;
}

void rank_entries(ParamPlan& plan) {
    std::vector<uint32_t> values;
    if (!collect_plain_values(plan, 0, plan.listed, values)) return;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const std::string& path = plan.nodes[values[j]].path;
        uint32_t rank = 0;
        for (std::size_t i = 0; i < j; ++i) {
            const std::string& earlier = plan.nodes[values[i]].path;
            if (earlier == path) return;  // written twice: the second one replaces
            if (earlier < path) ++rank;
        }
        plan.nodes[values[j]].keyRank = rank;
    }
    plan.ranked = true;
    if (!plan.allDecodable) return;
    plan.keyOrder.resize(values.size());
    for (uint32_t j = 0; j < values.size(); ++j) plan.keyOrder[j] = j;
    std::sort(plan.keyOrder.begin(), plan.keyOrder.end(),
              [&](uint32_t a, uint32_t b) { return plan.nodes[values[a]].path < plan.nodes[values[b]].path; });
    plan.steps = std::move(values);
}

// A ranked plan of decodable parameters into a record with no fields: each
// value read is added as it comes, and the order put in place at the end.
FieldWalk decode_planned_values(FieldMap& fields, Bytes bytes, std::size_t pos, const ParamPlan& plan) {
    FieldWalk walk{pos, true};
    for (const uint32_t step : plan.steps) {
        const ParamNode& node = plan.nodes[step];
        // Each value is made in its entry.
        const std::optional<std::size_t> next = read_field_value(bytes, walk.pos, *node.codec, [&](auto&& made) {
            fields.append_unplaced(FieldKey(node.key), std::forward<decltype(made)>(made));
        });
        if (!next) {
            walk.ok = false;
            break;
        }
        walk.pos = *next;
    }
    fields.place_planned(plan.keyOrder);
    return walk;
}

template <class Sink>
FieldWalk walk_plan(Bytes bytes, std::size_t pos, const ParamPlan& plan, uint32_t count, Sink& sink) {
    PlanWalk<Sink> walk(bytes, plan.nodes, sink);
    return walk.params(pos, 0, std::min(count, plan.listed), nullptr);
}

}  // namespace

FieldCodec field_codec(std::string_view name) {
    static constexpr std::pair<std::string_view, FieldCodec> by_name[] = {
        {"packedInt32", FieldCodec::packedInt32},
        {"stringUtf8Packed", FieldCodec::stringUtf8Packed},
        {"boolean", FieldCodec::boolean},
        {"float32", FieldCodec::float32},
        {"packedInt64", FieldCodec::packedInt64},
        {"packedUInt64", FieldCodec::packedUInt64},
        {"float64", FieldCodec::float64},
        {"vector2", FieldCodec::vector2},
        {"vector3", FieldCodec::vector3},
        {"quaternion", FieldCodec::quaternion},
        {"vector3IntPacked", FieldCodec::vector3IntPacked},
        {"packedInt32Array", FieldCodec::packedInt32Array},
        {"int8", FieldCodec::int8},
        {"uint8", FieldCodec::uint8},
        {"int16", FieldCodec::int16},
        {"uint16", FieldCodec::uint16},
        {"int32", FieldCodec::int32},
        {"uint32", FieldCodec::uint32},
    };
    for (const auto& [text, codec] : by_name) {
        if (name == text) return codec;
    }
    return FieldCodec::unknown;
}

std::optional<Positioned<json>> decode_field_value(Bytes bytes, std::size_t pos, std::string_view codec) {
    return decode_field_value(bytes, pos, field_codec(codec));
}

std::optional<Positioned<json>> decode_field_value(Bytes bytes, std::size_t pos, FieldCodec codec) {
    std::optional<Positioned<json>> out;
    const std::optional<std::size_t> next = read_field_value(bytes, pos, codec, [&out](auto&& made) {
        out = Positioned<json>{json(std::forward<decltype(made)>(made)), 0};
    });
    if (!next) return std::nullopt;
    out->next = *next;
    return out;
}

std::optional<std::string_view> param_codec_name(const RpcParameter& param) {
    if (param.codec) return std::string_view(*param.codec);
    if (!param.typeName) return std::nullopt;
    static constexpr std::pair<std::string_view, std::string_view> by_type[] = {
        {"System.Byte", "uint8"},
        {"System.Int16", "int16"},
        {"System.UInt16", "uint16"},
        {"System.Int32", "packedInt32"},
        {"System.Int64", "packedInt64"},
        {"System.Single", "float32"},
        {"System.Double", "float64"},
        {"System.String", "stringUtf8Packed"},
        {"System.Boolean", "boolean"},
        {"System.Int32[]", "packedInt32Array"},
        {"UnityEngine.Vector2", "vector2"},
        {"UnityEngine.Vector3", "vector3"},
        {"UnityEngine.Quaternion", "quaternion"},
    };
    for (const auto& [type, codec] : by_type) {
        if (*param.typeName == type) return codec;
    }
    return std::nullopt;
}

bool is_param_decodable(const RpcParameter& param) {
    if (param_codec_name(param)) return true;
    if (!param.fields || param.fields->empty()) return false;
    return std::all_of(param.fields->begin(), param.fields->end(), is_param_decodable);
}

ParamPlan compile_params(const std::vector<RpcParameter>& params, std::string_view prefix) {
    ParamPlan plan;
    // Breadth first, so that the fields of one parameter sit together. The
    // parameters are kept beside their nodes until their fields are laid out.
    std::vector<const RpcParameter*> sources;
    std::vector<bool> enclosed;  // a list or dictionary encloses the node
    auto append = [&](const RpcParameter& param, std::string_view parent_path, bool in_list) {
        ParamNode node;
        if (auto codec = param_codec_name(param)) node.codec = field_codec(*codec);
        if (param.dictionaryKey) node.keyCodec = field_codec(*param.dictionaryKey);
        node.counted = param.repeated || param.dictionaryKey.has_value();
        node.nullable = param.nullable;
        node.prefix = param.prefix;
        if (param.name) node.name = *param.name;
        if (!in_list) {
            node.path = join_path(parent_path, node.name);
            node.key = FieldKey(node.path);
            const PathRule rule = rule_of(node.path);
            node.lengthPath = rule.length;
            node.mapIdPath = rule.map_id;
            node.queryPath = rule.query;
        }
        plan.nodes.push_back(std::move(node));
        sources.push_back(&param);
        enclosed.push_back(in_list);
    };
    for (const RpcParameter& param : params) append(param, prefix, false);
    plan.listed = static_cast<uint32_t>(params.size());
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        const RpcParameter& param = *sources[i];
        if (!param.fields || param.fields->empty()) continue;
        const bool in_list = enclosed[i] || plan.nodes[i].counted;
        const uint32_t first = static_cast<uint32_t>(plan.nodes.size());
        // The node's path is copied: appending may move the nodes.
        const std::string parent_path = plan.nodes[i].path;
        for (const RpcParameter& field : *param.fields) append(field, parent_path, in_list);
        plan.nodes[i].firstField = first;
        plan.nodes[i].fieldCount = static_cast<uint32_t>(param.fields->size());
    }
    const auto first_undecodable = std::find_if_not(params.begin(), params.end(), is_param_decodable);
    plan.leadingDecodable = static_cast<uint32_t>(first_undecodable - params.begin());
    plan.allDecodable = first_undecodable == params.end();
    plan.lastIsPrefix = !params.empty() && params.back().prefix;
    rank_entries(plan);
    return plan;
}

FieldWalk decode_params_into(DecodedMessage& record, Bytes bytes, std::size_t pos, const ParamPlan& plan,
                             uint32_t count) {
    if (!plan.steps.empty() && count >= plan.listed && record.fields.empty()) {
        return decode_planned_values(record.fields, bytes, pos, plan);
    }
    RecordSink sink{record, plan.ranked && record.fields.empty()};
    return walk_plan(bytes, pos, plan, count, sink);
}

FieldWalk measure_params(Bytes bytes, std::size_t pos, const ParamPlan& plan, uint32_t count) {
    NoSink sink;
    return walk_plan(bytes, pos, plan, count, sink);
}

FieldWalk decode_param_value(Bytes bytes, std::size_t pos, const RpcParameter& param, std::string_view path,
                             FieldEntries& entries) {
    // The value alone: the parameter without its name (so that its path is
    // `path`) and without the list and dictionary flags it does not read.
    RpcParameter form = param;
    form.name.reset();
    form.repeated = false;
    form.dictionaryKey.reset();
    const ParamPlan plan = compile_params({form}, path);
    EntryListSink sink{entries};
    PlanWalk<EntryListSink> walk(bytes, plan.nodes, sink);
    return walk.value(pos, plan.nodes[0], nullptr);
}

FieldWalk flatten_record_paths(Bytes bytes, std::size_t pos, const std::vector<RpcParameter>& params,
                               std::string_view prefix, FieldEntries& entries) {
    const ParamPlan plan = compile_params(params, prefix);
    EntryListSink sink{entries};
    return walk_plan(bytes, pos, plan, plan.listed, sink);
}

void store_decoded_fields(DecodedMessage& record, FieldEntries&& entries) { store_decoded_fields(record, entries); }

void store_decoded_fields(DecodedMessage& record, FieldEntries& entries) {
    for (FieldEntry& entry : entries) {
        const PathRule rule = rule_of(entry.path);
        store_field(record, FieldKey(entry.path), std::move(entry.value), rule);
    }
}

void set_map_name_lookup(MapNameLookup lookup) { map_name_lookup.store(lookup, std::memory_order_release); }

std::string map_name_for_id(int32_t map_id) {
    if (MapNameLookup lookup = map_name_lookup.load(std::memory_order_acquire)) return lookup(map_id);
    return default_map_name(map_id);
}

}  // namespace lrpm::decode
