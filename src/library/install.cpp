#include "library/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/step_points.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "library/library_ops.hpp"
#include "library/registry.hpp"
#include "library/zip_reader.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingManifest =
    "Zip is not a web plugin pack (missing manifest.json). Expected overlay HUD packs.";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kMarkerSuffix = ".pending";
constexpr std::string_view kUpdateSuffix = ".update";

std::atomic<unsigned> staging_counter{0};

bool is_normal_name(const fs::path& component) {
    const std::string text = component.string();
    return !text.empty() && text != "." && text != ".." && text != "/";
}

// Whether an id names exactly one entry under plugins (a record edited to
// "..", say, names none and is left alone).
bool is_plugin_folder_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

std::string generic_text(const fs::path& path) {
    std::string text = core::to_valid_utf8(path.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void remove_all_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::size_t component_count(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// A fresh name in the staging folder for something of `id`.
fs::path staging_name(const fs::path& staging, const std::string& id, std::string_view suffix) {
    return staging / (id + "." + std::to_string(::getpid()) + "-" + std::to_string(staging_counter.fetch_add(1)) +
                      std::string(suffix));
}

fs::path marker_path(const fs::path& staging, const std::string& id, std::string_view suffix = kMarkerSuffix) {
    return staging / (id + std::string(suffix));
}

// A marker of ours: a regular file (not a link) with that extension.
bool is_marker(const fs::directory_entry& item, std::string_view suffix) {
    std::error_code error;
    return item.path().extension() == suffix && item.is_regular_file(error) && !item.is_symlink(error);
}

bool is_recorded(const std::vector<InstalledRecord>& registry, const std::string& id) {
    return std::any_of(registry.begin(), registry.end(), [&](const InstalledRecord& r) { return r.id == id; });
}

// Installs again each plugin whose update stopped after its uninstall, from
// the zip now in the library: the new one when it was already in place, else
// the old one. A marker stays while the registry cannot be read.
void finish_interrupted_updates(const std::vector<fs::path>& markers) {
    auto registry = load_registry();
    if (!registry) return;
    for (const fs::path& marker : markers) {
        const std::string id = marker.stem().string();
        if (!is_recorded(*registry, id)) {
            core::log_info("finishing the interrupted update of " + id);
            if (auto installed = install_mod(id); !installed)
                core::log_error("finishing the interrupted update of " + id + " failed: " + installed.error());
        }
        unmark_update(id);
    }
}

// While it is there, plugins/<id> counts only with a registry record.
core::Status write_marker(const fs::path& staging, const std::string& id) {
    return core::write_file_atomic(marker_path(staging, id), id);
}

void remove_marker(const fs::path& staging, const std::string& id) {
    std::error_code ignored;
    fs::remove(marker_path(staging, id), ignored);
}

// Takes a folder (or a link) out of plugins/ in one rename and deletes it
// in the staging folder, so nothing half-deleted is ever left under
// plugins/; what the deletion leaves, start-up removes.
core::Status move_out_and_remove(const fs::path& path, const fs::path& staging, const std::string& id) {
    const fs::path aside = staging_name(staging, id, ".old");
    std::error_code error;
    fs::rename(path, aside, error);
    if (error) return core::fail(error_text(error));
    core::sync_directory(path.parent_path());
    core::step_point("moved out of plugins");
    remove_all_quietly(aside);
    return {};
}

// Makes every folder of an extracted tree durable before it goes into place.
void sync_tree(const fs::path& root) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) core::sync_directory(it->path());
    core::sync_directory(root);
}

// Visits, in archive order, the entries an install writes, with where each
// goes inside the plugin folder; stops at a damaged entry header (the
// reader's text) or at the visitor's first failure.
template <class Visit>
core::Status for_each_plugin_file(const ZipArchive& archive, std::string_view id, Visit visit) {
    for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
        auto info = archive.entry(index);
        if (!info) return core::fail(info.error());
        auto rest = plugin_entry_target(info->name, id);
        if (!rest) continue;
        if (auto visited = visit(index, *info, *rest); !visited) return visited;
    }
    return {};
}

// Writes the zip's plugin files into `folder`; answers their paths relative
// to the plugins folder (id + "/" + rest), sorted, without duplicates.
core::Result<std::vector<std::string>> extract_plugin(const ZipArchive& archive, const std::string& id,
                                                      const fs::path& folder) {
    std::vector<std::string> installed;
    auto extracted = for_each_plugin_file(
        archive, id, [&](std::uint64_t index, const ZipEntryInfo&, const fs::path& rest) -> core::Status {
            const fs::path file = folder / rest;
            if (auto made = core::create_dir_all(file.parent_path()); !made) return made;
            auto out = core::FileWriter::create(file);
            if (!out) return core::fail(out.error());
            auto copied =
                archive.read(index, [&out](std::span<const std::uint8_t> bytes) { return out->write(bytes); });
            if (!copied) return copied;
            if (auto finished = out->finish(); !finished) return finished;
            installed.push_back(generic_text(fs::path(id) / rest));
            core::step_point("install: entry written");
            return {};
        });
    if (!extracted) return core::fail(extracted.error());
    std::sort(installed.begin(), installed.end());
    installed.erase(std::unique(installed.begin(), installed.end()), installed.end());
    return installed;
}

// Uninstall's deletions, on resolved paths inside `root` (the resolved
// plugins folder): a plugin folder, or anything in it, that is a link to
// some other place is never followed there. Failures are ignored.
void remove_plugin_files(const fs::path& root, const std::string& id, const std::vector<std::string>& recorded_paths) {
    std::error_code error;
    if (is_plugin_folder_name(id)) {
        const fs::path folder = root / id;
        // A link there goes itself.
        const auto status = fs::symlink_status(folder, error);
        if (fs::is_directory(status) || fs::is_symlink(status)) fs::remove_all(folder, error);
    }

    std::vector<fs::path> folders;
    for (const std::string& recorded : recorded_paths) {
        // The recorded file's folder resolved; the file itself is never
        // followed (a link there is not a regular file and stays).
        const fs::path joined = (root / recorded).lexically_normal();
        if (!joined.has_filename()) continue;
        const fs::path parent = fs::weakly_canonical(joined.parent_path(), error);
        if (error || !core::path_inside(parent, root)) continue;
        const fs::path path = parent / joined.filename();
        const auto status = fs::symlink_status(path, error);
        if (fs::is_regular_file(status)) {
            fs::remove(path, error);
            folders.push_back(parent);
        } else if (fs::is_directory(status)) {
            folders.push_back(path);
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const fs::path& a, const fs::path& b) { return component_count(a) > component_count(b); });
    for (fs::path folder : folders) {
        while (core::path_inside(folder, root) && component_count(folder) > component_count(root)) {
            if (!fs::remove(folder, error) || error) break;  // not empty, or another failure
            folder = folder.parent_path();
        }
    }
}

// "x/y/manifest.json" -> "x/y/".
std::string folder_of(std::string_view entry_name) {
    std::string name(entry_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// What to say about a manifest.json that the install would put at `rest`
// inside the plugin folder instead of at its top.
std::string misplaced_manifest_text(std::string_view entry_name, const fs::path& rest, std::string_view id,
                                    std::string_view zip_name) {
    const std::string expects = "', but the zip '" + std::string(zip_name) +
                                "' expects its plugin files at its top or in a folder named '" + std::string(id) +
                                "/'.";
    if (component_count(rest) != 2)
        return "Found manifest.json at '" + std::string(entry_name) + expects + " Move them there.";
    const std::string folder = rest.begin()->string();
    // Renaming the zip helps only when the folder's name is an id itself.
    const bool zip_rename_works = mod_id_from_stem(folder) == core::to_ascii_lower(folder);
    return "Found manifest.json in the folder '" + folder_of(entry_name) + expects + " Rename " +
           (zip_rename_works ? "the zip to '" + folder + ".zip' or " : std::string()) + "the folder to '" +
           std::string(id) + "'.";
}

}  // namespace

std::string error_text(const std::error_code& error) { return core::os_error_text(error); }

core::Status mark_update(const std::string& id) {
    auto staging = plugin_staging_dir();
    if (!staging) return core::fail(staging.error());
    if (auto made = core::create_dir_all(*staging); !made) return made;
    return core::write_file_atomic(marker_path(*staging, id, kUpdateSuffix), id);
}

void unmark_update(const std::string& id) {
    auto staging = plugin_staging_dir();
    if (!staging) return;
    std::error_code ignored;
    fs::remove(marker_path(*staging, id, kUpdateSuffix), ignored);
}

std::optional<fs::path> strip_first_component_ci(const fs::path& path, std::string_view name) {
    auto it = path.begin();
    if (it == path.end() || !is_normal_name(*it) || !core::equals_ignore_ascii_case(it->string(), name))
        return std::nullopt;
    ++it;
    fs::path rest;
    for (; it != path.end(); ++it)
        if (!it->empty()) rest /= *it;
    if (rest.empty()) return std::nullopt;
    return rest;
}

std::optional<fs::path> plugin_entry_target(std::string_view entry_name, std::string_view id) {
    if (entry_name.empty() || entry_name.back() == '/' || entry_name.back() == '\\') return std::nullopt;
    std::string name(entry_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.front() == '/' || core::has_drive_prefix(name)) return std::nullopt;
    fs::path path;
    for (const fs::path& component : fs::path(name)) {
        if (component == "..") return std::nullopt;
        if (component.empty() || component == ".") continue;
        path /= component;
    }
    if (path.empty()) return std::nullopt;
    const auto first = *path.begin();
    fs::path rest;
    if (core::equals_ignore_ascii_case(first.string(), "plugins")) {
        auto after = strip_first_component_ci(path, "plugins");
        if (!after) return std::nullopt;
        rest = *after;
        if (auto inner = strip_first_component_ci(rest, id)) rest = *inner;
    } else if (core::equals_ignore_ascii_case(first.string(), "bepinex")) {
        return std::nullopt;
    } else if (auto inner = strip_first_component_ci(path, id)) {
        rest = *inner;
    } else {
        rest = path;
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

core::Status check_plugin_pack(const ZipArchive& archive, std::string_view id, std::string_view zip_name) {
    bool at_top = false;
    std::optional<std::string> misplaced;
    auto checked = for_each_plugin_file(
        archive, id, [&](std::uint64_t, const ZipEntryInfo& info, const fs::path& rest) -> core::Status {
            if (rest == fs::path(kManifest)) at_top = true;
            else if (!misplaced && rest.filename() == fs::path(kManifest))
                misplaced = misplaced_manifest_text(info.name, rest, id, zip_name);
            return {};
        });
    if (!checked) return checked;
    if (at_top) return {};
    return core::fail(misplaced.value_or(kMissingManifest));
}

std::string empty_id_text() {
    return "This zip's file name has no letters or digits to name its plugin folder; rename it first.";
}

core::Result<fs::path> plugin_staging_dir() {
    auto plugins = plugins_dir();
    if (!plugins) return core::fail(plugins.error());
    // Beside the folder plugins/ resolves to, so that renames between the
    // two stay on one file system.
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(*plugins, error);
    return (error ? *plugins : resolved).parent_path() / ".plugins-staging";
}

core::Result<ModEntry> install_mod(const std::string& id) {
    auto plugins = plugins_dir();
    if (!plugins) return core::fail(plugins.error());
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Plugin '" + id + "' not found in library");
    if (entry->installed && !entry->openError)
        return core::fail("Plugin is already enabled. Disable it first to reinstall.");
    // The target is always a sub-folder of plugins, never plugins itself.
    if (entry->id.empty()) return core::fail(empty_id_text());
    // A plugin that failed to open is installed anew: its old install goes
    // first, whole, as an uninstall of its own.
    if (entry->installed) {
        if (auto removed = uninstall_mod(entry->record_id); !removed) return core::fail(removed.error());
    }

    auto staging = plugin_staging_dir();
    if (!staging) return core::fail(staging.error());
    if (auto made = create_folder(*staging); !made) return core::fail(made.error());
    if (auto made = create_folder(*plugins); !made) return core::fail(made.error());
    const fs::path target = *plugins / entry->id;
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
        if (auto cleared = move_out_and_remove(target, *staging, entry->id); !cleared)
            return core::fail("Failed to clear plugin folder: " + cleared.error());
    }

    auto archive = ZipArchive::open(entry->zip_file_path, "Failed to open zip: ", "Invalid zip: ");
    if (!archive) return core::fail(archive.error());
    const fs::path extraction = staging_name(*staging, entry->id, ".new");
    if (auto made = core::create_dir_all(extraction); !made) return core::fail(made.error());
    // Nothing of a failed extraction reaches plugins/.
    const auto abandon = [&](std::string text) {
        remove_all_quietly(extraction);
        return core::fail(std::move(text));
    };
    auto installed = extract_plugin(**archive, entry->id, extraction);
    if (!installed) return abandon(installed.error());
    if (!fs::is_regular_file(extraction / kManifest, error)) {
        auto checked = check_plugin_pack(**archive, entry->id, entry->zipFile);
        return abandon(checked ? kMissingManifest : checked.error());
    }
    sync_tree(extraction);
    core::step_point("install: extracted");

    {
        auto lock = lock_registry_changes();
        auto registry = load_registry();
        if (!registry) return abandon(registry.error());
        std::erase_if(*registry, [&](const InstalledRecord& r) { return r.id == entry->id; });
        registry->push_back(InstalledRecord{entry->id, entry->name, entry->zipFile,
                                            core::format_rfc3339_utc(core::clock().utc_now()), std::move(*installed),
                                            "plugins/" + entry->id, std::nullopt});
        if (auto marked = write_marker(*staging, entry->id); !marked) return abandon(marked.error());
        core::step_point("install: marked");
        fs::rename(extraction, target, error);
        if (error) {
            remove_marker(*staging, entry->id);
            return abandon(error_text(error));
        }
        core::sync_directory(*plugins);
        core::step_point("install: in place");
        if (auto saved = save_registry(*registry); !saved) {
            if (!move_out_and_remove(target, *staging, entry->id)) remove_all_quietly(target);
            remove_marker(*staging, entry->id);
            return core::fail(saved.error());
        }
        core::step_point("install: recorded");
        remove_marker(*staging, entry->id);
    }

    auto refreshed = list_mods();
    if (!refreshed) return core::fail(refreshed.error());
    auto after = find_mod(*refreshed, entry->id);
    if (!after) return core::fail("Plugin missing after install");
    return *after;
}

core::Result<ModEntry> uninstall_mod(const std::string& id) {
    auto plugins = plugins_dir();
    if (!plugins) return core::fail(plugins.error());
    auto staging = plugin_staging_dir();
    if (!staging) return core::fail(staging.error());
    const bool has_folder = is_plugin_folder_name(id);
    InstalledRecord dropped;
    {
        // The record goes first: from then on plugins/<id> is only a folder
        // that the marker tells start-up to remove, never an install whose
        // files are missing.
        auto lock = lock_registry_changes();
        auto registry = load_registry();
        if (!registry) return core::fail(registry.error());
        auto record =
            std::find_if(registry->begin(), registry->end(), [&](const InstalledRecord& r) { return r.id == id; });
        if (record == registry->end()) return core::fail("Plugin '" + id + "' is not installed");
        dropped = *record;
        if (has_folder) {
            if (auto made = core::create_dir_all(*staging); !made) return core::fail(made.error());
            if (auto marked = write_marker(*staging, id); !marked) return core::fail(marked.error());
            core::step_point("uninstall: marked");
        }
        std::erase_if(*registry, [&](const InstalledRecord& r) { return r.id == id; });
        if (auto saved = save_registry(*registry); !saved) {
            if (has_folder) remove_marker(*staging, id);
            return core::fail(saved.error());
        }
        core::step_point("uninstall: record dropped");
    }

    std::error_code error;
    const fs::path root = fs::canonical(*plugins, error);
    if (!error) {
        if (has_folder && fs::exists(fs::symlink_status(root / id, error)))
            (void)move_out_and_remove(root / id, *staging, id);
        // What a failed move left in place, and recorded files elsewhere.
        remove_plugin_files(root, id, dropped.installedPaths);
    }
    core::step_point("uninstall: files removed");
    if (has_folder) remove_marker(*staging, id);

    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    if (auto entry = find_mod(*mods, id)) return *entry;
    ModEntry gone;
    gone.id = dropped.id;
    gone.name = dropped.name;
    gone.zipFile = dropped.zipFile;
    gone.hudHidden = is_hud_hidden(id);
    return gone;
}

void finish_interrupted_changes() {
    // A library move first: it decides which folder is the library.
    finish_interrupted_library_move();
    auto staging = plugin_staging_dir();
    auto plugins = plugins_dir();
    std::vector<fs::path> updates;
    if (staging && plugins) {
        std::vector<fs::path> markers;
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::directory_iterator it(*staging, error), end; !error && it != end; it.increment(error)) {
            if (is_marker(*it, kMarkerSuffix)) markers.push_back(it->path());
            else if (is_marker(*it, kUpdateSuffix)) updates.push_back(it->path());
            else leftovers.push_back(it->path());
        }
        for (const fs::path& leftover : leftovers) remove_all_quietly(leftover);
        // A marker can only be settled against a readable registry; until
        // then it stays, and so does what it guards.
        if (auto registry = load_registry()) {
            for (const fs::path& marker : markers) {
                const std::string id = marker.stem().string();
                if (!is_recorded(*registry, id) && is_plugin_folder_name(id) &&
                    fs::exists(fs::symlink_status(*plugins / id, error))) {
                    if (!move_out_and_remove(*plugins / id, *staging, id)) remove_all_quietly(*plugins / id);
                }
                std::error_code ignored;
                fs::remove(marker, ignored);
            }
        }
    }
    auto registry_file = registry_path();
    if (registry_file) {
        const fs::path root = registry_file->parent_path();
        core::remove_leftover_temporaries(root);
        core::remove_leftover_temporaries(root / "config");
    }
    if (auto library = library_dir()) core::remove_leftover_temporaries(*library);
    // Last: an install needs the library and plugins folders settled.
    finish_interrupted_updates(updates);
}

}  // namespace lrpm::library
