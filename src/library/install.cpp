#include "library/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "library/registry.hpp"
#include "library/zip_reader.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingManifest =
    "Zip is not a web plugin pack (missing manifest.json). Expected overlay HUD packs.";

bool is_normal_name(const fs::path& component) {
    const std::string text = component.string();
    return !text.empty() && text != "." && text != ".." && text != "/";
}

// Writes one file, truncating an existing one; the OS text on failure.
class OutputFile {
public:
    explicit OutputFile(const fs::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)),
          error_(fd_ < 0 ? errno : 0) {}
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    int open_error() const { return error_; }
    core::Status write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return core::fail(core::os_error_text(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }
    core::Status close() {
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) return core::fail(core::os_error_text(errno));
        return {};
    }

private:
    int fd_;
    int error_;
};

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

// Uninstall's deletions, on resolved paths inside `root` (the resolved
// plugins folder): a plugin folder, or anything in it, that is a link to
// some other place is never followed there. Failures are ignored.
void remove_plugin_files(const fs::path& root, const std::string& id, const std::vector<std::string>& recorded_paths) {
    std::error_code error;
    if (!id.empty()) {
        const fs::path folder = root / id;
        // The id names one entry under plugins; anything else (a record
        // edited to "..", say) is left alone. A link there goes itself.
        const auto status = fs::symlink_status(folder, error);
        if (fs::path(id).filename() == fs::path(id) && id != "." && id != ".." &&
            (fs::is_directory(status) || fs::is_symlink(status)))
            fs::remove_all(folder, error);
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

}  // namespace

std::string error_text(const std::error_code& error) { return core::os_error_text(error); }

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

core::Result<ModEntry> install_mod(const std::string& id) {
    auto plugins = plugins_dir();
    if (!plugins) return core::fail(plugins.error());
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Plugin '" + id + "' not found in library");
    if (entry->installed) return core::fail("Plugin is already enabled. Disable it first to reinstall.");
    // The target is always a sub-folder of plugins, never plugins itself.
    if (entry->id.empty())
        return core::fail("This zip's file name has no letters or digits to name its plugin folder; rename it first.");

    const fs::path target = *plugins / entry->id;
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
        fs::remove_all(target, error);
        if (error) return core::fail("Failed to clear plugin folder: " + error_text(error));
    }
    if (auto made = core::create_dir_all(target); !made) return core::fail(made.error());

    auto archive = ZipArchive::open(entry->zip_file_path, "Failed to open zip: ", "Invalid zip: ");
    if (!archive) return core::fail(archive.error());
    std::vector<std::string> installed;
    for (std::uint64_t index = 0; index < (*archive)->entry_count(); ++index) {
        auto info = (*archive)->entry(index);
        if (!info) return core::fail(info.error());
        auto rest = plugin_entry_target(info->name, entry->id);
        if (!rest) continue;
        const fs::path file = target / *rest;
        if (auto made = core::create_dir_all(file.parent_path()); !made) return core::fail(made.error());
        OutputFile out(file);
        if (out.open_error() != 0) return core::fail(core::os_error_text(out.open_error()));
        auto copied = (*archive)->read(index, [&out](std::span<const std::uint8_t> bytes) { return out.write(bytes); });
        if (!copied) return core::fail(copied.error());
        if (auto closed = out.close(); !closed) return core::fail(closed.error());
        installed.push_back(generic_text(fs::path(entry->id) / *rest));
    }
    std::sort(installed.begin(), installed.end());
    installed.erase(std::unique(installed.begin(), installed.end()), installed.end());

    if (!fs::is_regular_file(target / "manifest.json", error)) {
        remove_all_quietly(target);
        return core::fail(kMissingManifest);
    }

    auto registry = load_registry();
    if (!registry) return core::fail(registry.error());
    std::erase_if(*registry, [&](const InstalledRecord& r) { return r.id == entry->id; });
    registry->push_back(InstalledRecord{entry->id, entry->name, entry->zipFile,
                                        core::format_rfc3339_utc(core::clock().utc_now()), std::move(installed),
                                        "plugins/" + entry->id});
    if (auto saved = save_registry(*registry); !saved) return core::fail(saved.error());

    auto refreshed = list_mods();
    if (!refreshed) return core::fail(refreshed.error());
    auto after = find_mod(*refreshed, entry->id);
    if (!after) return core::fail("Plugin missing after install");
    return *after;
}

core::Result<ModEntry> uninstall_mod(const std::string& id) {
    auto plugins = plugins_dir();
    if (!plugins) return core::fail(plugins.error());
    auto registry = load_registry();
    if (!registry) return core::fail(registry.error());
    auto record = std::find_if(registry->begin(), registry->end(), [&](const InstalledRecord& r) { return r.id == id; });
    if (record == registry->end()) return core::fail("Plugin '" + id + "' is not installed");
    const InstalledRecord dropped = *record;

    std::error_code error;
    const fs::path root = fs::canonical(*plugins, error);
    if (!error) remove_plugin_files(root, id, dropped.installedPaths);

    std::erase_if(*registry, [&](const InstalledRecord& r) { return r.id == id; });
    if (auto saved = save_registry(*registry); !saved) return core::fail(saved.error());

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

}  // namespace lrpm::library
