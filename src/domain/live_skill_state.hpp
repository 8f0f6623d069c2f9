#pragma once
// The local character's live skill state: vitals, cast, statuses, cooldowns
// and the two change marks through which the skill trackers ask for
// `character`/`changed` and `cooldowns`/`changed`. Until the skill trackers
// are built it holds only the change marks, and its queries answer empty.
#include <optional>
#include <vector>

#include "domain/local_character.hpp"
#include "domain/skill_records.hpp"

namespace lrpm::domain {

struct LiveSkillState {
    bool characterDirty = false;
    bool cooldownsDirty = false;
};

// Drops what has run out; may set the change marks.
inline void expire_timers(LiveSkillState&) {}
// The current cooldowns, sorted.
inline std::vector<CooldownInfo> cooldown_list(const LiveSkillState&) { return {}; }
// Vital name -> value, as far as known.
inline StatMap vitals_json(const LiveSkillState&) { return {}; }
inline std::vector<AuraInfo> status_list(const LiveSkillState&) { return {}; }
inline std::optional<CastInfo> cast_bar(const LiveSkillState&) { return std::nullopt; }
// Whether any status is held, shown or not.
inline bool holds_statuses(const LiveSkillState&) { return false; }

}  // namespace lrpm::domain
