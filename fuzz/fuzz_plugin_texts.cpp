// Feeds untrusted text to the plugin runtime's readers of outside input:
// overlay-layouts.json and overlay-hidden.json (which must write back as text
// that reads again the same), the names taken from plugin folders and part
// requests, the plugin scheme's address cutting (which must never serve a
// file outside the named plugin's folder), the window start-up script built
// from a plugin's manifest texts (every text must reach the script as one
// literal that reads back as that text), the scale gesture's factor, and the
// hotkeys pages register (a registered accelerator must match its press).
//
// Input: [reader selector][text]. The script reader takes up to five texts
// and the hotkey reader three (plugin id, action, accelerator), separated by
// 0x01 bytes.
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/headless/shell.hpp"
#include "plugins/asset_scheme.hpp"
#include "plugins/enable.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/manifest.hpp"
#include "plugins/part_windows.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/resize_drag_scale.hpp"
#include "plugins/runtime.hpp"
#include "plugins/window_script.hpp"

#include "support.hpp"

namespace {

using namespace lrpm;
using fuzz::require;
using fuzz::split;
namespace fs = std::filesystem;

void layouts(std::string_view text) {
    auto first = plugins::parse_layouts(text);
    if (!first) return;
    const std::string written = plugins::layouts_text(*first);
    auto second = plugins::parse_layouts(written);
    require(second.has_value());
    require(*second == *first);
}

void hidden(std::string_view text) {
    if (!core::is_valid_utf8(text)) return;
    auto ids = core::json::read_text<std::vector<std::string>>(text);
    if (!ids) return;
    const plugins::HiddenHudSet set(ids->begin(), ids->end());
    auto again = core::json::read_text<std::vector<std::string>>(plugins::hidden_huds_text(set));
    require(again.ok());
    require(plugins::HiddenHudSet(again->begin(), again->end()) == set);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads one double-quoted literal of the kinds the script writer produces
// from the start of `text`; none when it is not one. `rest` gets what follows.
std::optional<std::string> read_literal(std::string_view text, std::string_view& rest) {
    if (!text.starts_with('"')) return std::nullopt;
    std::string out;
    size_t i = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            rest = text.substr(i + 1);
            return out;
        }
        // A line break ends a script line: it must never appear raw.
        if (c == '\n' || c == '\r') return std::nullopt;
        if (text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '0':
                // A legacy octal escape when a digit follows.
                if (i < text.size() && text[i] >= '0' && text[i] <= '9') return std::nullopt;
                out.push_back('\0');
                break;
            case 'u': {
                if (i >= text.size() || text[i] != '{') return std::nullopt;
                ++i;
                uint32_t code = 0;
                size_t digits = 0;
                while (i < text.size() && hex_digit(text[i]) >= 0 && digits < 6) {
                    code = code * 16 + static_cast<uint32_t>(hex_digit(text[i]));
                    ++i;
                    ++digits;
                }
                if (digits == 0 || i >= text.size() || text[i] != '}' || code > 0x10FFFF) return std::nullopt;
                ++i;
                core::append_utf8(out, static_cast<char32_t>(code));
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

void literal(std::string_view text) {
    const std::string written = plugins::script_string_literal(text);
    std::string_view rest;
    auto read = read_literal(written, rest);
    require(read.has_value());
    require(rest.empty());
    // Lone surrogates cannot come out of valid UTF-8; the reader above writes
    // them as three bytes, which is what the writer's input repair gives too.
    require(*read == core::to_valid_utf8(text));
}

void script(std::string_view text) {
    const auto texts = split(text, '\x01', 5);
    plugins::PluginManifest manifest;
    manifest.id = std::string(texts[1]);
    manifest.name = std::string(texts[2]);
    manifest.version = std::string(texts[3]);
    const std::string part_slug = plugins::part_slug(texts[4]);
    const std::string built = plugins::build_plugin_init_script(texts[0], manifest, "part", part_slug, false);

    // The first lines are the window's own values, one literal each.
    std::string_view rest = built;
    require(rest.starts_with("(function () {\n"));
    rest.remove_prefix(std::strlen("(function () {\n"));
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"QZ_FOLDER_ID", texts[0]}, {"QZ_ID", texts[1]},    {"QZ_NAME", texts[2]},
        {"QZ_VERSION", texts[3]},   {"QZ_SURFACE", "part"}, {"QZ_PART", part_slug},
    };
    for (const auto& [name, value] : expected) {
        const std::string head = "  var " + std::string(name) + " = ";
        require(rest.starts_with(head));
        rest.remove_prefix(head.size());
        std::string_view after;
        auto read = read_literal(rest, after);
        require(read.has_value());
        require(*read == core::to_valid_utf8(value));
        require(after.starts_with(";\n"));
        rest = after.substr(2);
    }
}

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void names(std::string_view text) {
    const std::string slug = plugins::part_slug(text);
    for (char c : slug) require(is_slug_char(c));
    require(slug.empty() || (slug.front() != '-' && slug.back() != '-'));
    (void)plugins::part_vertical_offset(slug);
    const std::string label = plugins::hud_window_label(text);
    require(label.starts_with(plugins::kPluginLabelPrefix));
    for (char c : plugins::plugin_label_slug(text))
        require(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    (void)platform::mime_type_for_path(fs::path(std::string(text)));
    (void)plugins::part_page_address(text, text, slug);
    (void)plugins::plugin_page_address(text, text);
}

// The plugin "hud" running in `runtime`.
void run_hud(plugins::Runtime& runtime) {
    plugins::LoadedPlugin hud;
    hud.windowLabel = plugins::hud_window_label("hud");
    hud.configWindowLabel = plugins::config_window_label("hud");
    plugins::plugin_map(runtime)->insert_or_assign("hud", hud);
}

// The runtime the asset requests are served by, with "hud" running.
plugins::Runtime& asset_runtime() {
    static plugins::Runtime runtime;
    static const bool hud_running = (run_hud(runtime), true);
    (void)hud_running;
    return runtime;
}

// An app-data folder with one plugin, a neighbour whose name starts like it,
// a file beside the plugins and links that lead out of the plugin's folder.
const fs::path& asset_root() {
    static const fs::path root = [] {
        fs::path dir = fuzz::make_temp_folder("lrpm-fuzz-assets");
        const auto write = [](const fs::path& path, std::string_view body) {
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << body;
        };
        write(dir / "secret.txt", "OUTSIDE");
        write(dir / "plugins" / "hud" / "index.html", "inside-index");
        write(dir / "plugins" / "hud" / "js" / "app.js", "inside-js");
        write(dir / "plugins" / "hud2" / "index.html", "OUTSIDE-NEIGHBOUR");
        std::error_code error;
        fs::create_symlink(dir / "secret.txt", dir / "plugins" / "hud" / "leak.txt", error);
        fs::create_directory_symlink(dir / "plugins" / "hud2", dir / "plugins" / "hud" / "up", error);
        setenv("LUMENREACH_PM_APPDATA", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

void assets(std::string_view text) {
    (void)asset_root();
    // The HUD's own window gets its own plugin's files and nothing else.
    // The bytes a page would receive of a served file.
    const auto bytes_of = [](const platform::UriResponse& response) {
        auto bytes = platform::response_bytes(response);
        require(bytes.ok());
        return std::move(bytes).value();
    };
    auto to_window = plugins::serve_plugin_asset_to_window(asset_runtime(), text, "plugin-hud");
    require(!to_window || bytes_of(*to_window).find("OUTSIDE") == std::string::npos);
    if (auto folder = plugins::plugin_folder_of_page(text))
        require(!folder->empty() && folder->find("..") == std::string::npos && folder->find('/') == std::string::npos);
    auto served = plugins::serve_plugin_asset(text);
    if (!served) return;
    // Only files of the plugins' own folders can come back, and never through
    // a link that leads out of the folder the address names.
    const std::string body = bytes_of(*served);
    require(body.find("OUTSIDE") == std::string::npos || body == "OUTSIDE-NEIGHBOUR");
    if (body == "OUTSIDE-NEIGHBOUR") {
        auto url = core::parse_url(text);
        require(url.ok());
        std::string_view path = url->path;
        while (path.starts_with('/')) path.remove_prefix(1);
        require(path.starts_with("hud2"));
    }
}

void scale(std::string_view text) {
    if (text.size() < 10) return;
    int32_t dx = 0, dy = 0;
    std::memcpy(&dx, text.data(), 4);
    std::memcpy(&dy, text.data() + 4, 4);
    const double start = static_cast<unsigned char>(text[8]) / 64.0;
    const double dpi = static_cast<unsigned char>(text[9]) / 32.0;
    const double factor = plugins::scale_for_pointer(start, dx, dy, dpi);
    require(std::isfinite(factor) && factor >= 0.5 && factor <= 2.5);
}

void hotkeys(std::string_view text) {
    static platform::headless::HeadlessShell shell;
    plugins::Runtime runtime;  // no hotkeys yet; "hud" runs
    run_hud(runtime);
    const auto texts = split(text, '\x01', 3);
    const std::string id(texts[0]), action(texts[1]), accelerator(texts[2]);
    (void)plugins::match_host_hotkey(runtime, accelerator);
    if (!plugins::register_plugin_hotkey(runtime, shell, id, action, accelerator)) return;
    // The hotkey belongs to the plugin the id names (the running plugin's
    // folder id, when the id names it).
    const auto running = plugins::find_running_plugin(runtime, id);
    const std::string owner = running ? running->folder_id : id;
    const auto cached = *runtime.plugin_hotkeys.lock();
    require(cached.size() == 1);
    require(cached[0].pluginId == owner);
    auto match = plugins::match_plugin_hotkey(runtime, cached[0].accelerator);
    require(match.has_value());
    require(match->pluginId == owner && match->action == cached[0].action);
    require(plugins::match_host_hotkey(runtime, cached[0].accelerator) == plugins::HotkeyAction::None);
    require(plugins::unregister_plugin_hotkeys(runtime, shell, id).ok());
    require(!plugins::match_plugin_hotkey(runtime, cached[0].accelerator).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lrpm::fuzz::run_selected(data, size,
                             {
                                 layouts,
                                 hidden,
                                 literal,
                                 script,
                                 names,
                                 assets,
                                 scale,
                                 hotkeys,
                             });
    return 0;
}
