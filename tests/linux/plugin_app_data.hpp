#pragma once
// An app-data folder holding one installed test plugin, "hud", as the
// program finds it at start: its zip in the library, its registry entry and
// its unpacked folder with the given page.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lrpm::platform::gtk::test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Installed test plugins as the program finds them at start: each zip in
// the library, its registry entry and its folder with its manifest (the
// pages are the caller's), by folder id and name.
inline void install_test_plugins(const std::filesystem::path& app_data,
                                 const std::vector<std::pair<std::string, std::string>>& plugins) {
    using nlohmann::json;
    json mods = json::array();
    for (const auto& [id, name] : plugins) {
        write_file(app_data / "library" / (id + ".zip"), "PK");
        mods.push_back({{"id", id},
                        {"name", name},
                        {"zipFile", id + ".zip"},
                        {"installedAt", "2026-01-01T00:00:00Z"},
                        {"installedPaths", json::array()},
                        {"installRoot", ""}});
        write_file(app_data / "plugins" / id / "manifest.json",
                   json{{"id", "test." + id}, {"name", name}, {"version", "1.0.0"}}.dump());
    }
    write_file(app_data / "registry.json", json{{"mods", mods}}.dump());
}

inline std::filesystem::path test_hud_dir(const std::filesystem::path& app_data) {
    return app_data / "plugins" / "hud";
}

inline void install_test_hud(const std::filesystem::path& app_data, const std::string& page_html) {
    using nlohmann::json;
    write_file(app_data / "library" / "hud.zip", "PK");
    write_file(app_data / "registry.json", json{{"mods", json::array({json{{"id", "hud"},
                                                                           {"name", "Test HUD"},
                                                                           {"zipFile", "hud.zip"},
                                                                           {"installedAt", "2026-01-01T00:00:00Z"},
                                                                           {"installedPaths", json::array()},
                                                                           {"installRoot", ""}}})}}
                                               .dump());
    write_file(test_hud_dir(app_data) / "manifest.json", R"({"id":"test.hud","name":"Test HUD","version":"1.0.0"})");
    write_file(test_hud_dir(app_data) / "index.html", page_html);
}

}  // namespace lrpm::platform::gtk::test
