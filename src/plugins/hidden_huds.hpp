#pragma once
// Hidden HUDs: plugins that stay enabled (running, fed, hotkeys live) but
// whose windows are kept out of sight. The set lives in the runtime behind
// the "hidden huds" lock and in overlay-hidden.json in the app-data folder, which
// is written whole after every change request and read only at start-up.
#include <set>
#include <string>
#include <string_view>

#include "core/poisonable.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr const char* kHiddenHudsFileName = "overlay-hidden.json";
inline constexpr std::string_view kHiddenHudsPoisoned = "hidden huds";

using HiddenHudSet = std::set<std::string>;

// The runtime's locked set; throws "hidden huds" when poisoned.
core::Poisonable<HiddenHudSet>::Guard hidden_huds(Runtime& runtime);

bool is_hud_hidden(Runtime& runtime, std::string_view folder_id);

// Adds or removes the trimmed id, then rewrites the file (errors ignored).
// A blank id does nothing at all.
void set_hud_hidden(Runtime& runtime, std::string_view id, bool hidden);

// Replaces the set with the file's ids; any fault gives the empty set.
void load_hidden_huds(Runtime& runtime);

// The file's text: a pretty-printed array of the ids in byte order, "[]" when empty.
std::string hidden_huds_text(const HiddenHudSet& ids);

// Command set_plugin_hud_hidden: answers `hidden`; fails with "Missing plugin id".
core::Result<bool> set_plugin_hud_hidden(Runtime& runtime, platform::Shell& app, const std::string& id, bool hidden);

}  // namespace lrpm::plugins
