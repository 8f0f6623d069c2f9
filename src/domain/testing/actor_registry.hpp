#pragma once
// Test hook of the actor registry. Only tests include this; the definition
// sits in domain/actor_registry.cpp beside class learning.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/actor_registry.hpp"

namespace lrpm::domain {

// What class learning needs of a skill's catalog entry. By default it reads
// the installed sprite store (domain/sprite_lookups.hpp); tests install their
// own; nullptr turns the hints off.
struct SkillClassHint {
    std::optional<std::string> className;
    std::optional<int32_t> archetypeId;
};
using SkillClassLookup = std::optional<SkillClassHint> (*)(std::string_view skill_id);
void set_skill_class_lookup(SkillClassLookup lookup);

}  // namespace lrpm::domain
