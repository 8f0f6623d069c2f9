#include "library/library_ops.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/step_points.hpp"
#include "core/text.hpp"
#include "library/install.hpp"
#include "library/zip_reader.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

bool components_equal(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (ia->native() != ib->native()) return false;
    return ia == a.end() && ib == b.end();
}

std::string display(const fs::path& path) { return core::to_valid_utf8(path.string()); }

// One zip of a library move: where it is and where it goes.
struct ZipMove {
    fs::path from;
    fs::path to;
    bool copy_needed = true;  // false: the new folder already holds its bytes
};

// The zips of `current` and their places in `target`. A name the new
// folder already uses for anything but a file of the same bytes (another
// file, a folder, a link) is a conflict: the move is refused with the
// names, since the zip could then be in neither folder's listing.
core::Result<std::vector<ZipMove>> plan_zip_moves(const fs::path& current, const fs::path& target) {
    std::vector<ZipMove> moves;
    std::vector<std::string> conflicts;
    std::error_code error;
    fs::directory_iterator it(current, error);
    if (error) return core::fail(error_text(error));
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return core::fail(error_text(error));
        const fs::path zip = it->path();
        if (!is_zip_path(zip)) continue;
        ZipMove move{zip, target / zip.filename()};
        std::error_code probe;
        const fs::file_status there = fs::symlink_status(move.to, probe);
        if (fs::exists(there)) {
            // Not a link: one that leads back to the old zip would lose it.
            if (!fs::is_regular_file(there) || !core::same_file_contents(zip, move.to)) {
                conflicts.push_back(core::to_valid_utf8(zip.filename().string()));
                continue;
            }
            move.copy_needed = false;
        }
        moves.push_back(std::move(move));
    }
    if (error) return core::fail(error_text(error));
    if (conflicts.empty()) return moves;
    std::sort(conflicts.begin(), conflicts.end());
    std::string names;
    for (const std::string& name : conflicts) names += (names.empty() ? "" : ", ") + name;
    return core::fail(
        "The library folder was not changed because the new folder already holds a different file "
        "of the same name: " +
        names);
}

// Takes back the copies a move made, leaving the zips where they were.
void remove_copies(const std::vector<ZipMove>& moves, std::size_t copied) {
    std::error_code ignored;
    for (std::size_t i = 0; i < copied; ++i)
        if (moves[i].copy_needed) fs::remove(moves[i].to, ignored);
}

// What a move is doing, kept in the app-data folder from before its first
// copy until its last old zip is deleted, so that the next start can finish
// or undo a move the process did not live to end: the two folders, then each
// zip's name marked 'c' when the move copies it and 'k' when the new folder
// already held its bytes. Fields end with NUL, which no path holds.
constexpr const char* kMoveJournalName = "library-move.journal";

struct MoveJournal {
    fs::path from;
    fs::path to;
    std::vector<std::pair<bool, fs::path>> zips;  // copied by the move, file name
};

core::Result<fs::path> move_journal_path() {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / kMoveJournalName;
}

core::Status write_move_journal(const fs::path& from, const fs::path& to, const std::vector<ZipMove>& moves) {
    auto path = move_journal_path();
    if (!path) return core::fail(path.error());
    std::string text = from.native() + '\0' + to.native() + '\0';
    for (const ZipMove& move : moves) text += (move.copy_needed ? "c" : "k") + move.from.filename().native() + '\0';
    return core::write_file_atomic(*path, text);
}

void remove_move_journal() {
    std::error_code ignored;
    if (auto path = move_journal_path()) fs::remove(*path, ignored);
}

std::optional<MoveJournal> parse_move_journal(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
    MoveJournal journal{fs::path(std::string(fields[0])), fs::path(std::string(fields[1])), {}};
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const fs::path name(std::string(field.substr(std::min<std::size_t>(1, field.size()))));
        // Only a plain file name: the journal never sends a deletion elsewhere.
        if (field.size() < 2 || (field[0] != 'c' && field[0] != 'k') || name != name.filename() || name == "." ||
            name == "..")
            return std::nullopt;
        journal.zips.emplace_back(field[0] == 'c', name);
    }
    return journal;
}

// Whether a library zip or a registry record still has the id (also when
// either cannot be read).
bool id_in_use(const std::string& id) {
    auto entries = list_mods();
    auto registry = load_registry();
    if (!entries || !registry) return true;
    return find_mod(*entries, id) ||
           std::any_of(registry->begin(), registry->end(), [&](const InstalledRecord& r) { return r.id == id; });
}

bool is_regular_file_here(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) return components_equal(ca, cb);
    return components_equal(a, b);
}

core::Result<ModEntry> import_mod(const fs::path& picked) {
    std::error_code error;
    if (!fs::is_regular_file(picked, error)) return core::fail("Selected path is not a file");
    if (!is_zip_path(picked)) return core::fail("Only .zip mod archives are supported");
    const std::string file_name = picked.filename().string();
    if (file_name.empty() || !core::is_valid_utf8(file_name)) return core::fail("Invalid file name");
    // What can never be installed does not enter the library.
    const std::string id = mod_id_from_stem(file_stem_text(picked));
    if (id.empty()) return core::fail(empty_id_text());
    auto archive = ZipArchive::open(picked, "Failed to open zip: ", "Invalid zip: ");
    if (!archive) return core::fail(archive.error());
    if (auto pack = check_plugin_pack(**archive, id, file_name); !pack) return core::fail(pack.error());

    auto folder = library_dir();
    if (!folder) return core::fail(folder.error());
    if (auto made = create_folder(*folder); !made) return core::fail(made.error());
    const fs::path destination = *folder / file_name;
    if (fs::exists(fs::symlink_status(destination, error)))
        return core::fail("A mod named '" + file_name + "' is already in the library");
    if (auto copied = core::copy_file_atomic(picked, destination, core::CopyMode::KeepExisting); !copied)
        return core::fail("Failed to copy zip: " + copied.error());

    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    for (const ModEntry& entry : *mods)
        if (entry.zipFile == file_name) return entry;
    return core::fail("Imported mod not found after copy");
}

core::Status remove_mod(const std::string& id, const PluginCloser& close_plugin, const PluginForgetter& forget_plugin) {
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Mod '" + id + "' not found");
    if (entry->installed) {
        if (close_plugin) close_plugin(id);
        if (auto removed = uninstall_mod(id); !removed) return core::fail(removed.error());
    }
    std::error_code error;
    if (!fs::remove(entry->zip_file_path, error) || error)
        return core::fail("Failed to delete zip: " + (error ? error_text(error) : core::os_error_text(ENOENT)));
    // A second zip of the same id, or an install whose zip lies elsewhere,
    // is still that plugin.
    if (forget_plugin && !id_in_use(id)) forget_plugin(id);
    return {};
}

core::Result<ModEntry> replace_library_zip(const std::string& id, const fs::path& downloaded,
                                           const PluginCloser& close_plugin) {
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Mod '" + id + "' not found in library");
    const bool was_installed = entry->installed;
    if (auto made = core::create_dir_all(entry->zip_file_path.parent_path()); !made) return core::fail(made.error());
    // The new zip is copied beside the old one before anything changes, so
    // a failed copy (a full disk) leaves the old zip and its install as
    // they were.
    auto staged = core::StagedCopy::stage(downloaded, entry->zip_file_path);
    if (!staged) return core::fail("Failed to replace library zip: " + staged.error());
    if (was_installed) {
        // Should the process end before the install below has recorded the
        // plugin again, the next start installs it from the zip it finds.
        if (auto marked = mark_update(id); !marked) return core::fail(marked.error());
        if (close_plugin) close_plugin(id);
        if (auto removed = uninstall_mod(id); !removed) {
            unmark_update(id);
            return core::fail(removed.error());
        }
    }
    if (auto placed = staged->commit(core::CopyMode::ReplaceExisting); !placed) {
        if (was_installed) unmark_update(id);
        return core::fail("Failed to replace library zip: " + placed.error());
    }
    if (was_installed) {
        auto reinstalled = install_mod(id);
        unmark_update(id);
        return reinstalled;
    }
    auto refreshed = list_mods();
    if (!refreshed) return core::fail(refreshed.error());
    if (auto after = find_mod(*refreshed, id)) return *after;
    return core::fail("Mod missing after zip replace");
}

core::Result<core::Settings> set_library_path(const std::string& path, bool move_files) {
    auto settings = core::load_settings();
    if (!settings) return core::fail(settings.error());
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    const fs::path default_folder = *root / "library";
    const std::string_view configured = core::trim_unicode_whitespace(settings->libraryPath);
    const fs::path current = configured.empty() ? default_folder : fs::path(std::string(configured));
    const std::string_view wanted = core::trim_unicode_whitespace(path);
    const fs::path target = wanted.empty() ? default_folder : fs::path(std::string(wanted));

    if (auto made = core::create_dir_all(target); !made)
        return core::fail("Could not create library folder: " + made.error());

    std::error_code ec, et;
    const fs::path canonical_current = fs::canonical(current, ec);
    const fs::path canonical_target = fs::canonical(target, et);
    if (!ec && !et && !components_equal(canonical_current, canonical_target) &&
        (core::path_inside(canonical_target, canonical_current) ||
         core::path_inside(canonical_current, canonical_target)))
        return core::fail("The new library folder cannot be inside the current one, or the other way around.");

    // A move copies every zip first and changes the setting only when all
    // of them are in the new folder; only then do the old zips go. A move
    // that cannot finish (a full disk, a name taken) takes its copies back:
    // every zip stays listed, in the folder the setting names.
    std::vector<ZipMove> moves;
    std::error_code error;
    if (move_files && fs::exists(current, error) && !same_path(current, target)) {
        auto planned = plan_zip_moves(current, target);
        if (!planned) return core::fail(planned.error());
        moves = std::move(planned).value();
        if (!moves.empty()) {
            if (auto noted = write_move_journal(current, target, moves); !noted) return core::fail(noted.error());
        }
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (!moves[i].copy_needed) continue;
            // Never replaces: a file that appeared meanwhile is kept.
            if (auto copied = core::copy_file_atomic(moves[i].from, moves[i].to, core::CopyMode::KeepExisting);
                !copied) {
                remove_copies(moves, i);
                remove_move_journal();
                return core::fail("Failed to copy " + display(moves[i].from) + ": " + copied.error());
            }
            core::step_point("library move: zip copied");
        }
    }

    const std::string stored = same_path(target, default_folder) ? std::string() : std::string(wanted);
    // Only libraryPath changes; the read-modify-write runs under the
    // settings lock so a concurrent store is not reverted.
    auto updated = core::update_settings([&stored](core::Settings& s) {
        s.libraryPath = stored;
        return true;
    });
    if (!updated) {
        remove_copies(moves, moves.size());
        if (!moves.empty()) remove_move_journal();
        return updated;
    }
    // The setting names the new folder, which holds every zip's bytes: an
    // old zip that cannot be deleted is a spare copy outside the library,
    // and the answer stays the stored settings the page must show.
    for (const ZipMove& move : moves) {
        fs::remove(move.from, error);
        core::step_point("library move: old zip removed");
    }
    if (!moves.empty()) remove_move_journal();
    return updated;
}

void finish_interrupted_library_move() {
    auto path = move_journal_path();
    if (!path || !core::path_present(*path)) return;
    auto text = core::read_file(*path);
    if (!text) return;  // kept for a start that can read it
    if (auto journal = parse_move_journal(*text)) {
        // A copy the process did not finish, in either folder.
        core::remove_leftover_temporaries(journal->from);
        core::remove_leftover_temporaries(journal->to);
        auto library = library_dir();
        std::error_code ignored;
        if (library && same_path(*library, journal->to)) {
            // The setting changed: the move only had old zips left to delete,
            // each one whose bytes are in the new folder.
            for (const auto& [copied, name] : journal->zips) {
                const fs::path old_zip = journal->from / name;
                if (is_regular_file_here(old_zip) && is_regular_file_here(journal->to / name) &&
                    core::same_file_contents(old_zip, journal->to / name))
                    fs::remove(old_zip, ignored);
            }
        } else if (library && same_path(*library, journal->from)) {
            // The setting did not change: the copies go, the zips stay.
            for (const auto& [copied, name] : journal->zips) {
                const fs::path copy = journal->to / name;
                if (copied && is_regular_file_here(copy) && is_regular_file_here(journal->from / name) &&
                    core::same_file_contents(journal->from / name, copy))
                    fs::remove(copy, ignored);
            }
        }
    }
    remove_move_journal();
}

}  // namespace lrpm::library
