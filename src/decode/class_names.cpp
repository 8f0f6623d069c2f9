/*
 * Turns an archetype id into a class display name by indexing a table parsed from a compiled-in
 * JSON asset. The first lookup builds the table inside a function-local static and later lookups
 * share it, so a missing or unparsable asset gives one warning and then nameless results.
 */
#include "decode/class_names.hpp"

#include <nlohmann/json.hpp>

#include "core/assets.hpp"
#include "core/log.hpp"

namespace lrpm::decode {

namespace {

constexpr std::string_view kClassNamesAsset = "data/class-names.json";

bool is_classless_slot(std::size_t slot) { return slot >= 8 && slot <= 10; }  // ids 7, 8, 9

}  // namespace

ClassNameTable parse_class_name_table(std::string_view json_text) {
    ClassNameTable table;
    // With exceptions off, a parse failure gives a discarded value, which is not an array, so the
    // next test covers broken JSON too.
    const auto root = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_array()) return table;
    for (std::size_t slot = 0; slot < kClassSlotCount && slot < root.size(); ++slot) {
        if (is_classless_slot(slot) || !root[slot].is_string()) continue;
        table[slot] = root[slot].get_ref<const std::string&>();
    }
    return table;
}

const ClassNameTable& class_name_table() {
    static const ClassNameTable table = [] {
        ClassNameTable loaded;
        if (const auto text = assets::find(kClassNamesAsset)) loaded = parse_class_name_table(*text);
        bool any = false;
        for (const auto& slot : loaded) any = any || slot.has_value();
        if (!any) core::log_warn("class-name table missing or unreadable; classes stay unnamed");
        return loaded;
    }();
    return table;
}

std::optional<std::string> class_name_for_archetype(int32_t archetype_id) {
    // id + 1 with 32-bit wrap-around, read as unsigned: -1 is slot 0, and
    // INT32_MAX wraps to a huge slot number that no table has.
    const uint32_t slot = static_cast<uint32_t>(archetype_id) + 1u;
    // Id 6 reads slot 7. Id 32 gives slot 33 and id -2 gives 4294967295; both are refused here.
    if (slot >= kClassSlotCount) return std::nullopt;
    return class_name_table()[slot];
}

}  // namespace lrpm::decode
