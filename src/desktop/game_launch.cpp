/*
 * Locates the game's folder, reads Steam's install manifests and starts the game through Steam.
 * launch_game ties the parts together: it checks the process list, loads the settings, tests the
 * folder for the executable, picks an app id and then either spawns the client or opens a steam
 * link. Both manifest searches start from the game folder's grandparent, so they depend on the
 * library layout steamapps/common/game. Nothing is cached, so each call looks at the disk, the
 * environment and the processes anew.
 */
#include "desktop/game_launch.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "desktop/build_values.hpp"
#include "platform/desktop.hpp"

namespace lrpm::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameFolderName = "Lumenreach";
// Must stay in lower case: is_game_running lowers the process name before it compares.
constexpr std::string_view kGameProcessName = "lumenreach.exe";
constexpr std::string_view kManifestPrefix = "appmanifest_";
constexpr std::string_view kManifestSuffix = ".acf";
// The quotes belong to the keys, so a longer key that merely begins with the same letters does not
// match.
constexpr std::string_view kInstallDirKey = "\"installdir\"";
constexpr std::string_view kAppIdKey = "\"appid\"";
constexpr std::string_view kLauncherPathKey = "\"LauncherPath\"";

bool holds_game_executable(const fs::path& folder) { return core::is_existing_file(folder / kGameExecutable); }

bool is_manifest_name(std::string_view name) {
    return name.size() >= 12 && name.starts_with(kManifestPrefix) && name.ends_with(kManifestSuffix);
}

// The manifests of a Steam library folder, in listing order; none when the
// folder cannot be listed.
std::optional<std::vector<fs::path>> list_manifests(const fs::path& steamapps) {
    std::error_code ec;
    fs::directory_iterator it(steamapps, ec);
    // A folder that cannot be opened gives no value, while one without manifests gives an empty
    // list.
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    // The increment that takes an error code does not throw; if the listing fails midway, the
    // manifests found so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_manifest_name(it->path().filename().string())) out.push_back(it->path());
    }
    return out;
}

// A file that is not valid UTF-8 counts as unreadable, just like one that cannot be opened. The
// two searches treat that answer differently: find_steam_app_id gives up, find_steam_client moves
// on to the next manifest.
std::optional<std::string> read_utf8(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(bytes).value();
}

// Lines split at line feeds, a carriage return before the feed removed, trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    // The lines are views into the text, so the text must outlive the list.
    std::vector<std::string_view> lines;
    size_t start = 0;
    // With <= the text after the last line feed is a line too, even when empty: "a\n" gives "a"
    // and "". The loop still ends, because the last line sets start to one past the size.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(core::trim_unicode_whitespace(line));
        start = end + 1;
    }
    return lines;
}

std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

// The value after a key: trimmed, quotes stripped, trimmed, quotes stripped.
std::string_view value_after(std::string_view line, size_t key_length) {
    std::string_view rest = line.substr(key_length);
    // A rest of two tabs and "123" in quotes is trimmed to the quoted form, then stripped to 123.
    // The second round removes blanks that stood inside the quotes.
    return strip_quotes(core::trim_unicode_whitespace(strip_quotes(core::trim_unicode_whitespace(rest))));
}

// "a/b/" names the folder "a/b": its parent is "a", as for "a/b".
fs::path without_trailing_separator(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The loosest of the tests: the key and the folder name need only share a line, with ASCII case
// ignored and any spacing between them.
bool manifest_mentions_installdir(std::string_view manifest, std::string_view install_name) {
    const std::string name = core::to_ascii_lower(install_name);
    for (std::string_view line : trimmed_lines(manifest)) {
        const std::string lowered = core::to_ascii_lower(line);
        if (lowered.find(kInstallDirKey) != std::string::npos && lowered.find(name) != std::string::npos) return true;
    }
    return false;
}

// Tries the usual form first, with two tabs between key and quoted name, then the same with the
// name in Unicode lower case. The line search comes last and catches other spacing or ASCII case.
bool manifest_matches(std::string_view manifest, std::string_view install_name) {
    const std::string exact = std::string(kInstallDirKey) + "\t\t\"" + std::string(install_name) + "\"";
    if (manifest.find(exact) != std::string_view::npos) return true;
    const std::string lowered = std::string(kInstallDirKey) + "\t\t\"" + core::to_unicode_lower(install_name) + "\"";
    if (manifest.find(lowered) != std::string_view::npos) return true;
    return manifest_mentions_installdir(manifest, install_name);
}

std::optional<std::string> app_id_in(std::string_view manifest) {
    for (std::string_view line : trimmed_lines(manifest)) {
        if (!line.starts_with(kAppIdKey)) continue;
        const std::string_view value = value_after(line, kAppIdKey.size());
        // A value that is not all digits is passed over, and a later line with the key may still
        // supply the id.
        if (core::is_ascii_digits(value)) return std::string(value);
    }
    return std::nullopt;
}

// `steam` in a folder of PATH.
std::optional<fs::path> steam_on_path() {
    const auto path = platform::desktop().env("PATH");
    if (!path) return std::nullopt;
    // This view points into path, which therefore has to live until the loop is done.
    std::string_view rest = *path;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty PATH entry traditionally means the current directory. Skipping it keeps a file
        // named steam there from being picked: "a::b" tries only a/steam and b/steam.
        if (!folder.empty()) {
            const fs::path candidate = fs::path(std::string(folder)) / "steam";
            if (core::is_existing_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool is_steam_client_name(const fs::path& path) {
    const fs::path name = path.filename();
    return name == "steam" || name == "steam.sh";
}

// A manifest's LauncherPath names the program that is started: only the
// Steam client itself qualifies, a file named like it that lies, links
// resolved, inside a known Steam root.
bool is_trusted_launcher(const fs::path& launcher) {
    if (!is_steam_client_name(launcher) || !core::is_existing_file(launcher)) return false;
    std::error_code error;
    // The name is tested again on the resolved path, since a link called steam may point to a
    // program with another name.
    const fs::path resolved = fs::canonical(launcher, error);
    if (error || !is_steam_client_name(resolved)) return false;
    for (const fs::path& root : steam_roots()) {
        // The root is resolved as well, because it may itself be a link and the two paths could
        // not be compared otherwise. A root that cannot be resolved is skipped, and the next call
        // sets error afresh.
        const fs::path resolved_root = fs::canonical(root, error);
        if (!error && core::path_inside(resolved, resolved_root)) return true;
    }
    return false;
}

}  // namespace

std::vector<fs::path> steam_roots() {
    const auto home = platform::desktop().env("HOME");
    // An empty HOME counts as unset; joining onto it would give roots relative to the current
    // directory.
    if (!home || home->empty()) return {};
    const fs::path root(*home);
    return {root / ".steam" / "steam", root / ".local" / "share" / "Steam"};
}

std::vector<fs::path> game_folder_candidates() {
    std::vector<fs::path> candidates;
    for (const fs::path& root : steam_roots()) candidates.push_back(root / "steamapps" / "common" / kGameFolderName);
    return candidates;
}

// Can be true when find_steam_client finds nothing, namely when steam.sh lies in a root but no
// steam is on PATH. That is the case in which launch_game uses the link.
bool steam_client_installed() {
    if (steam_on_path()) return true;
    for (const fs::path& root : steam_roots())
        if (core::is_existing_file(root / "steam.sh")) return true;
    return false;
}

std::optional<std::string> detect_game_path_among(const std::vector<fs::path>& candidates) {
    for (const fs::path& folder : candidates) {
        if (holds_game_executable(folder)) return folder.string();
    }
    return std::nullopt;
}

std::optional<std::string> detect_game_path() { return detect_game_path_among(game_folder_candidates()); }

// When the process list cannot be had the answer is false, so launch_game goes ahead.
bool is_game_running() {
    auto processes = platform::desktop().processes();
    if (!processes) return false;
    for (const auto& process : *processes) {
        if (core::to_ascii_lower(process.executable_name) == kGameProcessName) return true;
    }
    return false;
}

std::optional<std::string> find_steam_app_id(const fs::path& stored_folder) {
    // With a separator left at the end, parent_path would return the game folder itself and each
    // step up would land one level too low.
    const fs::path game_folder = without_trailing_separator(stored_folder);
    const fs::path parent = game_folder.parent_path();
    // The parent of "/" is "/" again, so equality means the path has run out of levels. For
    // /g/steamapps/common/Lumenreach the parent is common and its parent is steamapps.
    if (parent.empty() || parent == game_folder) return std::nullopt;
    const fs::path steamapps = parent.parent_path();
    if (steamapps.empty() || steamapps == parent) return std::nullopt;
    const std::string steamapps_name = steamapps.filename().string();
    if (!core::is_valid_utf8(steamapps_name) || !core::equals_ignore_ascii_case(steamapps_name, "steamapps"))
        return std::nullopt;
    const std::string install_name = core::to_valid_utf8(game_folder.filename().string());

    const auto manifests = list_manifests(steamapps);
    if (!manifests) return std::nullopt;
    for (const fs::path& manifest_path : *manifests) {
        const auto manifest = read_utf8(manifest_path);
        if (!manifest) return std::nullopt;  // an unreadable manifest ends the search
        if (!manifest_matches(*manifest, install_name)) continue;
        // A manifest that matches but names no usable id does not end the search.
        if (auto id = app_id_in(*manifest)) return id;
    }
    return std::nullopt;
}

// Unlike find_steam_app_id, this does not require the grandparent to be called steamapps. A short
// path or a failed listing just leads to the search on PATH.
std::optional<fs::path> find_steam_client(const fs::path& stored_folder) {
    const fs::path game_folder = without_trailing_separator(stored_folder);
    const fs::path parent = game_folder.parent_path();
    const fs::path grandparent = parent.parent_path();
    if (!parent.empty() && parent != game_folder && !grandparent.empty() && grandparent != parent) {
        if (const auto manifests = list_manifests(grandparent)) {
            for (const fs::path& manifest_path : *manifests) {
                const auto manifest = read_utf8(manifest_path);
                if (!manifest) continue;
                for (std::string_view line : trimmed_lines(*manifest)) {
                    if (line.size() < kLauncherPathKey.size() || !line.starts_with(kLauncherPathKey)) continue;
                    const fs::path launcher(std::string(value_after(line, kLauncherPathKey.size())));
                    // The path is returned as the manifest writes it; the resolved form serves
                    // only for the check.
                    if (!launcher.empty() && is_trusted_launcher(launcher)) return launcher;
                }
            }
        }
    }
    return steam_on_path();
}

core::Status launch_game(const std::function<core::Result<core::Settings>()>& load_settings) {
    // Comes before the settings are loaded, so a running game is reported even when no path is
    // set.
    if (is_game_running()) return core::fail("Lumenreach is already running.");
    auto settings = load_settings();
    if (!settings) return core::fail(settings.error());
    if (core::is_blank(settings->gamePath)) return core::fail("Set the Lumenreach game path in Settings first");
    const std::string& stored = settings->gamePath;
    const fs::path game_folder(stored);
    if (!holds_game_executable(game_folder))
        return core::fail("Lumenreach.exe not found at '" + stored + "'. Check your game path.");

    // A missing or unmatched manifest does not stop the launch; the built-in id steps in.
    const std::string app_id = find_steam_app_id(game_folder).value_or(std::string(default_steam_app_id));
    if (const auto steam = find_steam_client(game_folder)) {
        platform::SpawnRequest request;
        request.program = fs::absolute(*steam).string();  // never looked up on PATH again
        request.args = {"-applaunch", app_id};
        // A failed start is reported at once and does not fall back to the link.
        if (auto started = platform::desktop().spawn(request); !started)
            return core::fail("Failed to launch via Steam: " + started.error());
        return {};
    }
    // The link only helps when a Steam client is there to take it; without
    // one the desktop would hand it to a web browser.
    if (!steam_client_installed()) return core::fail(std::string(kNoSteamClient));
    const std::string uri = "steam://rungameid/" + app_id;
    if (auto opened = platform::desktop().open_with_default_handler(uri); !opened)
        return core::fail("Failed to open Steam URI (" + uri + "): " + opened.error());
    return {};
}

}  // namespace lrpm::desktop
