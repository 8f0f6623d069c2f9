/*
 * Keeps plugin .cfg files reachable by bare name only, and guesses which of them a mod uses.
 * Reading and writing both go through resolve_config_file, which vets the text of the name first
 * and then where the file really lies on disk. The guess in list_mod_config_files gathers two
 * kinds of evidence, identifier-like texts inside the mod's DLLs and loose names taken from the
 * DLLs, the mod and its zip, and then lets cfg_matches test each listed file against both. DLL
 * bytes come from the installed copies, with the zip as the fallback when none could be read.
 */
#include "library/config_files.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "library/install.hpp"
#include "library/registry.hpp"
#include "library/zip_reader.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

// 32 MiB of unpacked data for one DLL in a zip. A DLL of exactly this size is still kept; one byte
// more and it is skipped.
constexpr std::size_t kMaxZipDll = 33'554'432;

// The length test has to come first: with a text shorter than the suffix the unsigned subtraction
// would wrap and substr would throw.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           core::equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Appends unless empty or already present ignoring ASCII case.
void add_text(std::vector<std::string>& list, std::string text) {
    if (text.empty()) return;
    // The first spelling added wins, so "Foo" followed by "foo" leaves just "Foo".
    for (const std::string& held : list)
        if (core::equals_ignore_ascii_case(held, text)) return;
    list.push_back(std::move(text));
}

// Takes an unsigned value rather than a char so that dll_texts_of can pass a whole UTF-16 unit as
// well as a single byte.
bool identifier_char(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Drops everything but ASCII letters and digits so that spelling variants compare equal:
// "My-Mod_2.0" becomes "mymod20". A name without such characters comes out empty, which callers
// have to allow for.
std::string reduced(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const char lower = core::to_ascii_lower(c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out.push_back(lower);
    }
    return out;
}

// Names that differ only in case compare equal here, and the stable sort leaves those in the order
// they came in.
void sort_by_lower_name(std::vector<ConfigFileEntry>& files) {
    std::stable_sort(files.begin(), files.end(), [](const ConfigFileEntry& a, const ConfigFileEntry& b) {
        return core::to_ascii_lower(a.name) < core::to_ascii_lower(b.name);
    });
}

// Only the last extension goes: "Foo.Bar.dll" gives "Foo.Bar", so a dotted plugin name survives.
std::string stem_of(std::string_view file_name) {
    const fs::path stem = fs::path(std::string(file_name)).filename().stem();
    return stem.string();
}

}  // namespace

// The pointer is never read; its type alone selects this overload. The record is built on the
// first call and lives until the program ends, so the returned reference stays valid.
const core::json::Record<ConfigFileEntry>& json_record(const ConfigFileEntry*) {
    static const core::json::Record<ConfigFileEntry> record(
        "ConfigFileEntry", {core::json::field("name", &ConfigFileEntry::name),
                            core::json::field("sizeBytes", &ConfigFileEntry::sizeBytes)});
    return record;
}

nlohmann::ordered_json config_files_json(const std::vector<ConfigFileEntry>& files) {
    return core::json::to_json(files);
}

// Has a side effect even for callers that only read or list: the folder is created on the way.
core::Result<fs::path> config_dir() {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    const fs::path folder = *root / "config";
    if (auto made = core::create_dir_all(folder); !made)
        return core::fail("Failed to create config folder: " + made.error());
    return folder;
}

// Success does not mean that the file exists. A well-formed name with nothing behind it comes back
// as the plain joined path, so callers test for a regular file themselves. Surrounding whitespace
// is ignored, and ".." is refused anywhere in the name, which also rules out "a..b.cfg".
core::Result<fs::path> resolve_config_file(std::string_view name) {
    const std::string_view trimmed = core::trim_unicode_whitespace(name);
    const bool has_drive = core::has_drive_prefix(trimmed);
    // A NUL would end the name the system opens before the checked ".cfg".
    if (trimmed.empty() || trimmed.find('/') != std::string_view::npos ||
        trimmed.find('\\') != std::string_view::npos || trimmed.find("..") != std::string_view::npos || has_drive ||
        trimmed == "." || trimmed.find('\0') != std::string_view::npos)
        return core::fail("Invalid config file name.");
    if (!ends_with_ci(trimmed, ".cfg")) return core::fail("Only .cfg files can be edited.");
    auto folder = config_dir();
    if (!folder) return core::fail(folder.error());
    const fs::path joined = *folder / std::string(trimmed);
    std::error_code error;
    // The folder is resolved too, because it may itself be reached through a link; a resolved file
    // path compared with an unresolved folder would then seem to lie outside it.
    const fs::path canonical_folder = fs::canonical(*folder, error);
    if (error) return core::fail("Failed to resolve config folder: " + error_text(error));
    // Links are followed: a dangling one counts as no file (and is then not found).
    if (!fs::exists(joined, error)) return joined;
    const fs::path canonical_file = fs::canonical(joined, error);
    if (error) return core::fail("Failed to resolve config file: " + error_text(error));
    // The name checks cannot see links. A "x.cfg" in the folder that links to a file elsewhere
    // passes all of them and is stopped here.
    if (!core::path_inside(canonical_file, canonical_folder))
        return core::fail("Config file must stay inside the Plugin Manager config folder.");
    return canonical_file;
}

core::Result<std::string> read_config_file(const std::string& name) {
    auto path = resolve_config_file(name);
    if (!path) return core::fail(path.error());
    std::error_code error;
    if (!fs::is_regular_file(*path, error)) return core::fail("Config file '" + name + "' was not found.");
    auto text = core::read_file(*path);
    if (!text) return core::fail("Failed to read '" + name + "': " + text.error());
    // Text that is not UTF-8 is refused as a whole instead of being repaired, so no altered
    // content reaches the caller.
    if (!core::is_valid_utf8(*text))
        return core::fail("Failed to read '" + name + "': stream did not contain valid UTF-8");
    return std::move(text).value();
}

core::Status write_config_file(const std::string& name, std::string_view contents) {
    auto path = resolve_config_file(name);
    if (!path) return core::fail(path.error());
    std::error_code error;
    // Saving works on existing files only; a valid but unknown name is an error and creates
    // nothing.
    if (!fs::is_regular_file(*path, error)) return core::fail("Config file '" + name + "' was not found.");
    if (auto written = core::write_file_atomic(*path, contents); !written)
        return core::fail("Failed to save '" + name + "': " + written.error());
    return {};
}

core::Result<std::vector<ConfigFileEntry>> list_config_files() {
    auto folder = config_dir();
    if (!folder) return core::fail(folder.error());
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (error) return core::fail("Failed to read config folder: " + error_text(error));
    std::vector<ConfigFileEntry> files;
    // When increment fails it sets the error and turns the iterator into the end iterator, so the
    // loop simply stops. The check after the loop is what keeps a listing cut short from passing
    // as complete.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return core::fail(error_text(error));
        // Kept apart from the iteration error: an entry whose type cannot be read is skipped, and
        // one whose size cannot be read is listed with size 0, without failing the listing.
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !ends_with_ci(name, ".cfg")) continue;
        const std::uintmax_t size = it->file_size(type_error);
        files.push_back(ConfigFileEntry{name, type_error ? 0 : static_cast<std::uint64_t>(size)});
    }
    if (error) return core::fail(error_text(error));
    sort_by_lower_name(files);
    return files;
}

// Accepts 5 to 128 identifier characters with a dot somewhere inside. "com.foo.bar" passes, and so
// does a version such as "1.0.0"; ".text" fails on its leading dot and "System.dll" on its suffix.
// Stray hits do little harm, since a text counts only when it equals a file's whole stem.
bool plugin_id_candidate(std::string_view text) {
    if (text.size() < 5 || text.size() > 128) return false;
    if (text.find('.') == std::string_view::npos) return false;
    if (ends_with_ci(text, ".dll") || ends_with_ci(text, ".cfg")) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    if (text.find("..") != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return identifier_char(static_cast<unsigned char>(c)); });
}

std::vector<std::string> dll_texts_of(std::string_view image) {
    std::vector<std::string> texts;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i <= image.size(); ++i) {
        // The loop runs one step past the last byte so that a run touching the end of the image is
        // closed and tested like the others.
        if (i < image.size() && identifier_char(static_cast<unsigned char>(image[i]))) continue;
        if (i > run_start) {
            const std::string_view run = image.substr(run_start, i - run_start);
            if (plugin_id_candidate(run)) add_text(texts, std::string(run));
        }
        run_start = i + 1;
    }
    // UTF-16LE runs from every even offset; tails of longer runs included.
    // A run is at most 129 units long to be tested, so scanning stops there.
    for (std::size_t j = 0; j + 1 < image.size(); j += 2) {
        std::string run;
        for (std::size_t k = j; k + 1 < image.size(); k += 2) {
            // The low byte comes first: 0x63 0x00 is "c". Units above 127 end the run, so the
            // later cast to char loses nothing.
            const unsigned unit =
                static_cast<unsigned char>(image[k]) | (static_cast<unsigned char>(image[k + 1]) << 8);
            if (unit < 1 || unit > 127 || !identifier_char(unit)) break;
            run.push_back(static_cast<char>(unit));
            if (run.size() > 128) break;
        }
        if (plugin_id_candidate(run)) add_text(texts, std::move(run));
    }
    return texts;
}

// Tries the strongest evidence first: the stem equal to a DLL text, then reduced names containing
// one another, then the part after the last dot. For "com.author.BetterMap.cfg" the key is
// "comauthorbettermap", and the candidate "Better Map" matches because "bettermap" occurs in it.
bool cfg_matches(std::string_view file_name, const std::vector<std::string>& dll_texts,
                 const std::vector<std::string>& name_candidates) {
    // Guards the subtraction of 4 below, which would wrap for a shorter name.
    if (file_name.size() <= 3) return false;
    const std::string_view extension = file_name.substr(file_name.size() - 4);
    if (extension != ".cfg" && extension != ".CFG") return false;
    // "bepinex.cfg" is 7 + 4 = 11 characters. It is the loader's own configuration and so belongs
    // to no single mod, whatever the names suggest.
    if (file_name.size() == 11 && core::equals_ignore_ascii_case(file_name.substr(0, 7), "bepinex")) return false;
    const std::string_view stem = file_name.substr(0, file_name.size() - 4);
    for (const std::string& text : dll_texts)
        if (core::equals_ignore_ascii_case(stem, text)) return true;
    const std::string key = reduced(stem);
    const std::size_t dot = stem.rfind('.');
    const std::string tail = reduced(dot == std::string_view::npos ? stem : stem.substr(dot + 1));
    for (const std::string& candidate : name_candidates) {
        const std::string reduced_candidate = reduced(candidate);
        // An empty string is found in every string, so without this skip a candidate made only of
        // symbols would claim every file.
        if (reduced_candidate.empty()) continue;
        if (reduced_candidate == key || key.find(reduced_candidate) != std::string::npos ||
            reduced_candidate.find(key) != std::string::npos)
            return true;
        // Catches names longer than the last part: "BetterMapPlugin" is not in the key above, but
        // it contains the tail "bettermap". Tails of three characters or fewer are left out
        // because they would turn up in too many names.
        if (tail.size() > 3 &&
            (reduced_candidate.find(tail) != std::string::npos || tail.find(reduced_candidate) != std::string::npos))
            return true;
    }
    return false;
}

core::Result<std::vector<ConfigFileEntry>> list_mod_config_files(const std::string& id) {
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Mod '" + id + "' not found");
    auto files = list_config_files();
    // A config folder that cannot be listed counts as having no files, whereas an unknown mod or
    // unreadable settings are reported as errors.
    if (!files) return std::vector<ConfigFileEntry>{};
    auto settings = core::load_settings();
    if (!settings) return core::fail(settings.error());
    const fs::path game_folder(settings->gamePath);

    std::vector<std::string> names;
    std::vector<std::string> images;
    for (const std::string& installed : entry->installedPaths) {
        if (!ends_with_ci(installed, ".dll")) continue;
        // The stem of the last piece, with either separator.
        const std::size_t cut = installed.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? installed : installed.substr(cut + 1);
        const std::string last_stem = stem_of(last);
        // The name is recorded before the file is opened, so a DLL that has since vanished from
        // the game folder still helps the match.
        if (core::is_valid_utf8(last_stem)) add_text(names, last_stem);
        fs::path dll = game_folder;
        std::size_t start = 0;
        // Joined piece by piece so that both separators work on any platform:
        // "BepInEx\plugins\Foo.dll" becomes three nested parts. Empty pieces are dropped, so a
        // leading slash cannot turn the result into an absolute path.
        while (start <= installed.size()) {
            const std::size_t end = installed.find_first_of("/\\", start);
            const std::string piece =
                installed.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // ".." pieces would leave the game folder; such a path is passed over.
            if (piece == "..") {
                // The empty path is the signal, tested after the loop, that this DLL must not be
                // opened.
                dll.clear();
                break;
            }
            if (!piece.empty()) dll /= piece;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (dll.empty()) continue;
        if (auto image = core::read_file(dll)) images.push_back(std::move(image).value());
    }

    // The zip is opened only if not one installed DLL could be read, as for a mod that is not
    // installed. A single readable one is enough to skip it.
    if (images.empty()) {
        auto archive = ZipArchive::open(entry->zip_file_path, "Failed to open mod zip: ", "Invalid mod zip: ");
        if (!archive) return core::fail(archive.error());
        for (std::uint64_t index = 0; index < (*archive)->entry_count(); ++index) {
            auto info = (*archive)->entry(index);
            if (!info) return core::fail(info.error());
            if (info->is_directory || info->is_symlink) continue;
            std::string name = info->name;
            std::replace(name.begin(), name.end(), '\\', '/');
            if (!ends_with_ci(name, ".dll")) continue;
            const std::size_t cut = name.rfind('/');
            // Comes before the data is read, so a DLL over the size cap still contributes its
            // name.
            add_text(names, stem_of(cut == std::string::npos ? name : name.substr(cut + 1)));
            // Data beyond the cap is not kept, so reading stops there.
            std::string data;
            // Tells the callback's own stop from a real read failure. It is tested first after the
            // read: an oversized DLL is passed over, while a damaged entry fails the whole call.
            bool too_big = false;
            auto read = (*archive)->read(index, [&](std::span<const std::uint8_t> bytes) -> core::Status {
                if (data.size() + bytes.size() > kMaxZipDll) {
                    too_big = true;
                    return core::fail("too big");
                }
                data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return {};
            });
            if (too_big) continue;
            if (!read) return core::fail(read.error());
            images.push_back(std::move(data));
        }
    }

    // These two names are added whatever the DLLs gave, so a mod without any DLL can still be
    // matched by its title or zip name.
    add_text(names, entry->name);
    {
        const std::string zip_stem = fs::path(entry->zipFile).stem().string();
        if (core::is_valid_utf8(zip_stem)) add_text(names, zip_stem);
    }

    // Duplicates are removed across images too, since DLLs of one mod often hold the same
    // identifiers.
    std::vector<std::string> dll_texts;
    for (const std::string& image : images)
        for (std::string& text : dll_texts_of(image)) add_text(dll_texts, std::move(text));

    std::vector<ConfigFileEntry> matched;
    for (const ConfigFileEntry& file : *files)
        if (cfg_matches(file.name, dll_texts, names)) matched.push_back(file);
    sort_by_lower_name(matched);
    return matched;
}

}  // namespace lrpm::library
