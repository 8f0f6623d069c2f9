#pragma once
// Small records of the local character's skills, statuses and cast, as pages
// see them (the character writes its own from its key lists). One field list
// drives both JSON forms of a cooldown: the snapshot's declared order
// (ordered_json) and the envelopes' byte order (json).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/json_values.hpp"

namespace lrpm::domain {

struct SkillRef {
    std::string id;
    std::string displayName;
    int32_t level = 0;
    bool operator==(const SkillRef&) const = default;
};

struct AuraInfo {
    std::string id;
    std::string name;
    std::optional<int64_t> stacks;
    std::optional<uint64_t> remainingMs;
    std::optional<std::string> spriteId;
    bool isDebuff = false;
    bool isSkill = false;
    bool operator==(const AuraInfo&) const = default;
};

struct CastInfo {
    std::string skillId;
    std::string name;
    uint64_t castTimeMs = 0;
    uint64_t elapsedMs = 0;
    std::optional<std::string> spriteId;
    bool operator==(const CastInfo&) const = default;
};

struct CooldownInfo {
    std::string skillId;
    std::string name;
    uint64_t remainingMs = 0;
    uint64_t durationMs = 0;
    std::optional<std::string> spriteId;
    bool operator==(const CooldownInfo&) const = default;
};

template <class J>
J cooldown_json(const CooldownInfo& c) {
    J out = J::object();
    out["skillId"] = c.skillId;
    out["name"] = c.name;
    out["remainingMs"] = c.remainingMs;
    out["durationMs"] = c.durationMs;
    out["spriteId"] = optional_value<J>(c.spriteId);
    return out;
}

}  // namespace lrpm::domain
