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

json float_value(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

std::optional<Positioned<json>> read_floats(Bytes bytes, std::size_t pos, std::size_t count) {
    json values = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        auto f = read_f32_le(bytes, pos);
        if (!f) return std::nullopt;
        values.push_back(float_value(f->value));
        pos = f->next;
    }
    return Positioned<json>{std::move(values), pos};
}

std::optional<Positioned<json>> read_packed_ints(Bytes bytes, std::size_t pos, std::size_t count) {
    json values = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        auto v = read_varint_i32(bytes, pos);
        if (!v) return std::nullopt;
        values.push_back(v->value);
        pos = v->next;
    }
    return Positioned<json>{std::move(values), pos};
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

template <class T>
std::optional<Positioned<json>> as_json(std::optional<Positioned<T>> read) {
    if (!read) return std::nullopt;
    return Positioned<json>{json(read->value), read->next};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join_path(std::string_view prefix, const std::optional<std::string>& name) {
    const bool has_name = name && !name->empty();
    if (prefix.empty()) return has_name ? *name : std::string();
    if (!has_name) return std::string(prefix);
    std::string path;
    path.reserve(prefix.size() + 1 + name->size());
    path.append(prefix).push_back('.');
    path.append(*name);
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

// A list or dictionary: an element count, then the elements.
FieldWalk decode_counted(Bytes bytes, std::size_t pos, const RpcParameter& param, const std::string& path,
                         FieldEntries& entries) {
    if (pos >= bytes.size()) return {pos, false};
    auto count = read_varint_i32(bytes, pos);
    if (!count || count->value > max_field_elements) return {pos, false};
    std::size_t at = count->next;
    const int32_t n = std::max<int32_t>(count->value, 0);
    entries.push_back({path + ".length", json(n)});
    for (int32_t i = 0; i < n; ++i) {
        const std::string item = element_path(path, i);
        if (param.dictionaryKey) {
            auto key = decode_field_value(bytes, at, *param.dictionaryKey);
            if (!key) return {at, false};
            entries.push_back({item + ".$key", std::move(key->value)});
            at = key->next;
        }
        // The element has the parameter's form without its name, list and
        // dictionary flags, which decode_param_value does not read.
        FieldWalk element = decode_param_value(bytes, at, param, item, entries);
        if (!element.ok) return element;
        at = element.pos;
    }
    return {at, true};
}

}  // namespace

std::optional<Positioned<json>> decode_field_value(Bytes bytes, std::size_t pos, std::string_view codec) {
    // Most frequent codecs of the shipped schema first.
    if (codec == "packedInt32"sv) return as_json(read_varint_i32(bytes, pos));
    if (codec == "stringUtf8Packed"sv) {
        Cursor cursor{pos};
        PackedString text = read_packed_string(bytes, cursor);
        if (text.is_malformed()) return std::nullopt;
        return Positioned<json>{text.is_null() ? json(nullptr) : json(std::move(text.text)), cursor.pos};
    }
    if (codec == "boolean"sv) {
        auto b = read_u8(bytes, pos);
        if (!b || b->value > 1) return std::nullopt;
        return Positioned<json>{json(b->value == 1), b->next};
    }
    if (codec == "float32"sv) {
        auto f = read_f32_le(bytes, pos);
        if (!f) return std::nullopt;
        return Positioned<json>{float_value(f->value), f->next};
    }
    if (codec == "packedInt64"sv) {
        auto v = read_varint_i64(bytes, pos);
        if (!v) return std::nullopt;
        return Positioned<json>{json(std::to_string(v->value)), v->next};
    }
    if (codec == "packedUInt64"sv) {
        auto v = read_varint_raw(bytes, pos);
        if (!v) return std::nullopt;
        return Positioned<json>{json(hex_of(v->value)), v->next};
    }
    if (codec == "float64"sv) {
        auto f = read_f64_le(bytes, pos);
        if (!f) return std::nullopt;
        return Positioned<json>{float_value(f->value), f->next};
    }
    if (codec == "vector2"sv) return read_floats(bytes, pos, 2);
    if (codec == "vector3"sv) return read_floats(bytes, pos, 3);
    if (codec == "quaternion"sv) return read_floats(bytes, pos, 4);
    if (codec == "vector3IntPacked"sv) return read_packed_ints(bytes, pos, 3);
    if (codec == "packedInt32Array"sv) {
        auto count = read_varint_i32(bytes, pos);
        if (!count) return std::nullopt;
        if (count->value == -1) return Positioned<json>{json(nullptr), count->next};
        if (count->value < 0 || count->value > max_field_elements) return std::nullopt;
        return read_packed_ints(bytes, count->next, static_cast<std::size_t>(count->value));
    }
    if (codec == "int8"sv) {
        auto b = read_u8(bytes, pos);
        if (!b) return std::nullopt;
        return Positioned<json>{json(static_cast<int8_t>(b->value)), b->next};
    }
    if (codec == "uint8"sv) return as_json(read_u8(bytes, pos));
    if (codec == "int16"sv) return as_json(read_i16_le(bytes, pos));
    if (codec == "uint16"sv) return as_json(read_u16_le(bytes, pos));
    if (codec == "int32"sv) return as_json(read_i32_le(bytes, pos));
    if (codec == "uint32"sv) return as_json(read_u32_le(bytes, pos));
    return std::nullopt;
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

namespace {

// decode_param_value for a path the caller no longer needs: a plain value
// takes the path's text over instead of a copy of it.
template <class Path>
FieldWalk decode_param_value_at(Bytes bytes, std::size_t pos, const RpcParameter& param, Path&& path,
                                FieldEntries& entries) {
    if (auto codec = param_codec_name(param)) {
        auto value = decode_field_value(bytes, pos, *codec);
        if (!value) return {pos, false};
        entries.push_back({std::string(std::forward<Path>(path)), std::move(value->value)});
        return {value->next, true};
    }
    const bool has_fields = param.fields && !param.fields->empty();
    std::size_t at = pos;
    if (param.nullable) {
        auto flag = read_u8(bytes, at);
        if (!flag) return {pos, false};
        if (flag->value == 1) {
            entries.push_back({std::string(path), json(nullptr)});
            return {flag->next, true};
        }
        if (flag->value != 0) return {pos, false};
        at = flag->next;
        if (param.prefix && !has_fields) return {at, true};
    }
    if (!has_fields) return {at, false};
    return flatten_record_paths(bytes, at, *param.fields, path, entries);
}

}  // namespace

FieldWalk decode_param_value(Bytes bytes, std::size_t pos, const RpcParameter& param, std::string_view path,
                             FieldEntries& entries) {
    return decode_param_value_at(bytes, pos, param, path, entries);
}

FieldWalk flatten_record_paths(Bytes bytes, std::size_t pos, const std::vector<RpcParameter>& params,
                               std::string_view prefix, FieldEntries& entries) {
    std::size_t at = pos;
    for (const RpcParameter& param : params) {
        std::string path = join_path(prefix, param.name);
        FieldWalk step = (param.repeated || param.dictionaryKey)
                             ? decode_counted(bytes, at, param, path, entries)
                             : decode_param_value_at(bytes, at, param, std::move(path), entries);
        if (!step.ok) return step;
        at = step.pos;
    }
    return {at, true};
}

void store_decoded_fields(DecodedMessage& record, FieldEntries&& entries) { store_decoded_fields(record, entries); }

void store_decoded_fields(DecodedMessage& record, FieldEntries& entries) {
    for (FieldEntry& entry : entries) {
        if (ends_with(entry.path, ".length")) continue;
        const bool is_map_id = entry.path == "mapId"sv || ends_with(entry.path, ".mapId");
        const bool is_query = ends_with(entry.path, ".Query") && entry.value.is_string();
        if (is_map_id) {
            const json& value = entry.value;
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
        if (is_query) record.fields["query"] = entry.value;
        record.fields.insert_or_assign(std::move(entry.path), std::move(entry.value));
    }
}

void set_map_name_lookup(MapNameLookup lookup) { map_name_lookup.store(lookup, std::memory_order_release); }

std::string map_name_for_id(int32_t map_id) {
    if (MapNameLookup lookup = map_name_lookup.load(std::memory_order_acquire)) return lookup(map_id);
    return default_map_name(map_id);
}

}  // namespace lrpm::decode
