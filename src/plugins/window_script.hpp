#pragma once
// The start-up script of every plugin window (HUD, part and settings). It
// tells the page who it is (window.__QZ_PLUGIN__) and where sprites come from
// (window.__QZ_SPRITES_BASE__), keeps the window fitted to the page's content
// through resize_plugin_window, and turns the back end's events into DOM
// events on `window` (qz-api, qz-hotkey, qz-hud-interactive ...), filtered to
// the events meant for this plugin and part.
#include <optional>
#include <string>
#include <string_view>

#include "plugins/manifest.hpp"

namespace lrpm::plugins {

inline constexpr std::string_view kSpritesBaseAddress = "http://qzsprites.localhost/";

// A double-quoted script literal: '"' and '\' escaped, \n \r \t \0 for those
// controls, \u{hex} for other controls, unprintable characters and combining
// marks, everything else unchanged.
std::string script_string_literal(std::string_view text);

// The script for one window. `surface` is "hud", "part" or "config"; `part`
// the part slug of a part window; `huds_interactive` whether the HUDs are
// unlocked now: a window keeps the values it was created with.
std::string build_plugin_init_script(std::string_view folder_id, const PluginManifest& manifest,
                                     std::string_view surface, const std::optional<std::string>& part,
                                     bool huds_interactive);

}  // namespace lrpm::plugins
