#pragma once
// TEMPORARY stand-in until core/settings.hpp lands: only the shape the
// persist step reads. Deleted when the real settings module is in place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace lrpm::core {

struct CachedActor {
    std::optional<int32_t> actorId;
    std::string name;
    std::optional<std::string> className;
    std::optional<int32_t> archetypeId;
};

struct Settings {
    std::string localCharacterName;
    std::string localClassName;
    std::optional<int32_t> localArchetypeId;
    std::vector<CachedActor> knownActors;
};

inline Result<Settings> load_settings() { return fail("settings unavailable"); }
inline Result<Settings> store_settings(const Settings&) { return fail("settings unavailable"); }

}  // namespace lrpm::core
