/*
 * Derives the per-user folders from environment variables, taking the first usable one. The log
 * and web-data lookups go through app_data_dir, so asking for either also creates the root and
 * passes on its failure text. user_app_data_dir shares only the configuration-folder lookup, and
 * so ignores the override and creates nothing.
 */
#include "core/app_data.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace lrpm::core {
namespace {

// An environment variable that is set, non-empty and valid UTF-8 text.
// (An empty value would make the root the working folder, so it counts as
// unset.)
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    // Text that is not valid UTF-8 counts as unset too, so the lookup moves on to the next
    // variable instead of failing.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The folder that stands for %APPDATA% here.
std::optional<std::filesystem::path> user_config_folder() {
    if (auto appdata = env_text("APPDATA")) return std::filesystem::path(*appdata);
    if (auto xdg = env_text("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
    if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
    // The override is the root itself: app_folder_name is not appended, unlike below.
    if (auto override_root = env_text("LUMENREACH_PM_APPDATA")) {
        std::filesystem::path root(*override_root);
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) return fail("Failed to create LUMENREACH_PM_APPDATA dir: " + os_error_text(error));
        return root;
    }
    auto base = user_config_folder();
    if (!base) return fail("APPDATA is not set");
    std::filesystem::path root = *base / app_folder_name;
    std::error_code error;
    // create_directories reports no error for a folder that already exists, so repeated calls
    // succeed.
    std::filesystem::create_directories(root, error);
    if (error) return fail("Failed to create app data dir: " + os_error_text(error));
    return root;
}

Result<std::filesystem::path> logs_dir() {
    auto root = app_data_dir();
    if (!root) return fail(root.error());
    return *root / "logs";
}

Result<std::filesystem::path> web_data_dir() {
    auto root = app_data_dir();
    if (!root) return fail(root.error());
    return *root / "webdata";
}

Result<std::filesystem::path> user_app_data_dir() {
    auto base = user_config_folder();
    if (!base) return fail("APPDATA is not set");
    return *base / app_folder_name;
}

}  // namespace lrpm::core
