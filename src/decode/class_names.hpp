#pragma once
// Class display names by archetype id: 33 slots indexed by id + 1, so ids -1
// (the starting class) to 31; ids 7, 8 and 9 have no class. The names are
// game content compiled in from data/class-names.json (a JSON array of 33
// texts or nulls). Pure, lock-free, never throws.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lrpm::decode {

inline constexpr std::size_t kClassSlotCount = 33;
using ClassNameTable = std::array<std::optional<std::string>, kClassSlotCount>;

// Loaded once on first use; all slots empty when the compiled-in file is unusable.
const ClassNameTable& class_name_table();
// Reads a table file. Entries beyond the 33rd are ignored, entries that are
// not texts and the slots of ids 7, 8 and 9 stay empty.
ClassNameTable parse_class_name_table(std::string_view json_text);

std::optional<std::string> class_name_for_archetype(int32_t archetype_id);

}  // namespace lrpm::decode
