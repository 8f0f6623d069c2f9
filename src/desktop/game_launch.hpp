#pragma once
// The game's install folder, whether the game runs, and starting it through
// the Steam client. The game is a Windows build run by Steam under Proton, so
// its folder holds "Lumenreach.exe" and its process is named after it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace lrpm::desktop {

inline constexpr std::string_view kGameExecutable = "Lumenreach.exe";

// The known Steam roots, in the order they are tried: ~/.steam/steam, then
// ~/.local/share/Steam. Empty without a home folder.
std::vector<std::filesystem::path> steam_roots();

// The usual Steam libraries' game folders: steamapps/common/Lumenreach in
// each Steam root, in the same order.
std::vector<std::filesystem::path> game_folder_candidates();

// Whether a Steam client is installed: `steam` on PATH, or a Steam root
// holding the client's steam.sh.
bool steam_client_installed();

// launch_game's answer when no Steam client is there to start the game.
inline constexpr std::string_view kNoSteamClient =
    "Steam was not found on this computer (no steam on PATH, no Steam client in ~/.steam/steam or "
    "~/.local/share/Steam). Lumenreach is started through Steam: install Steam first.";

// The first candidate folder holding the game's executable (a file; a folder
// of that name does not count), as listed; none when no candidate has it.
std::optional<std::string> detect_game_path();
std::optional<std::string> detect_game_path_among(const std::vector<std::filesystem::path>& candidates);

// Whether a running process is the game's executable (ASCII case ignored).
bool is_game_running();

// The Steam app id named by the install manifest of the game folder's Steam
// library (the folder's grandparent must be "steamapps"), or none.
std::optional<std::string> find_steam_app_id(const std::filesystem::path& game_folder);

// The Steam client: a manifest's LauncherPath that names the client (steam
// or steam.sh) inside a Steam root, else `steam` on PATH; none when neither
// is found.
std::optional<std::filesystem::path> find_steam_client(const std::filesystem::path& game_folder);

// Starts the game through Steam ("-applaunch" with the app id), or, without
// a client program to start, hands "steam://rungameid/<id>" to the
// desktop's default handler when Steam is installed (kNoSteamClient when
// it is not). Answers once the start has been handed over.
core::Status launch_game(const std::function<core::Result<core::Settings>()>& load_settings = core::load_settings);

}  // namespace lrpm::desktop
