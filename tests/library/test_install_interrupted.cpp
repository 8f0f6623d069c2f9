// Installs and uninstalls that a kill or a full disk stops part-way: the
// next start finds the whole install or none of it, in the registry and in
// plugins/ alike, and nothing of ours left lying about.
#include <gtest/gtest.h>

#include <map>

#include "core/fs.hpp"
#include "kill_at_step.hpp"
#include "library/install.hpp"
#include "library/library_ops.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

namespace {

// The plugin files of hud.zip, as an install writes them.
const std::map<std::string, std::string> kHudFiles = {
    {"manifest.json", R"({"id":"hud","name":"Hud","version":"1.0.0"})"},
    {"index.html", "<p>hud</p>"},
    {"js/app.js", "run()"},
    {"css/hud.css", "p{}"},
};

// The paths come back relative, with '/' separators and sorted, so they compare directly with the
// keys of a std::map such as kHudFiles. Folders are skipped, so an empty one does not show up in
// the list.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing. A missing folder
    // sets error at once, the loop body never runs and the result is an empty list.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->is_directory()) names.push_back(fs::relative(it->path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// The fixture ties one known zip, kHudFiles, to the checks that follow an interruption: the same
// map builds the archive and supplies the names and contents expected in plugins/hud.
class InterruptedInstall : public LibraryTest {
protected:
    void add_hud_zip() {
        std::vector<ZipMember> members;
        members.reserve(std::size(kHudFiles));
        for (const auto& [name, data] : kHudFiles) members.push_back(stored(name, data));
        add_zip("hud.zip", members);
    }
    fs::path staging() const { return root() / ".plugins-staging"; }
    // A registry that cannot be loaded also counts as "not recorded", so a caller that must tell
    // the two apart checks load_registry() itself, as expect_whole_install_or_none does.
    bool hud_recorded() const {
        auto registry = library::load_registry();
        return registry.ok() && std::any_of(registry->begin(), registry->end(),
                                            [](const library::InstalledRecord& r) { return r.id == "hud"; });
    }

    // Nothing of ours beside what the user keeps: no staging leftovers and
    // no temporary file of an interrupted write.
    void expect_no_leftovers(const std::string& when) {
        // The staging folder itself may stay in the root; only its contents have to be gone.
        EXPECT_EQ(folder_names(staging()), std::vector<std::string>{}) << when;
        // Hidden names are the sign of a leftover here, so a test may keep files such as v1.zip or
        // download.zip in the root, but none that starts with a dot.
        for (const std::string& name : folder_names(root()))
            EXPECT_TRUE(name == ".plugins-staging" || !name.starts_with(".")) << when << ": " << name;
        // An empty library passes too, but a second zip would fail, so this check suits only tests
        // whose library holds hud.zip alone.
        for (const std::string& name : folder_names(library())) EXPECT_EQ(name, "hud.zip") << when;
    }

    // What the next start finds once start-up has settled what was left.
    void expect_whole_install_or_none(const std::string& when) {
        // Recovery has to run before anything is judged, because the state right after a kill may
        // well be half done.
        library::finish_interrupted_changes();
        auto registry = library::load_registry();
        // A failed ASSERT leaves only this helper, not the test, which is why the caller looks at
        // HasFatalFailure() afterwards.
        ASSERT_TRUE(registry.ok()) << when << ": " << registry.error();
        // Either outcome is accepted, and the record decides which one the plugin folder must
        // match.
        if (hud_recorded()) {
            std::vector<std::string> expected;
            for (const auto& [name, data] : kHudFiles) {
                expected.push_back(name);
                EXPECT_EQ(read_text_file(plugins() / "hud" / name), data) << when << ": " << name;
            }
            // The exact list catches what the content check cannot: a file that does not belong,
            // such as old/stale.js from a folder the install should have replaced. The expected
            // names are already sorted because they come from a map.
            EXPECT_EQ(files_below(plugins() / "hud"), expected) << when;
        } else {
            // symlink_status does not follow links, so even a dangling link named hud would count
            // as something left behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / "hud"))) << when << ": a folder without a record";
        }
        expect_no_leftovers(when);
    }
};

// Each change is repeated with the kill one step later every time, until a child gets to its end.
// If a change had 12 steps, rounds 1 to 12 would be killed and round 13 would end the loop with
// steps at 12.
TEST_F(InterruptedInstall, AKillAtAnyStepLeavesTheWholeInstallOrNone) {
    add_hud_zip();
    const struct {
        const char* change;
        std::function<void()> before;  // in this process, before the child starts
        std::function<void()> run;     // in the child
        // A lower bound on the kills that must have happened. Without it a harness that never
        // kills would leave the loop at step 1 and the test would pass without having tested an
        // interruption.
        int at_least_steps;
    } cases[] = {
        {"install over a stale folder",
         [this] {
             // The round before may have ended with or without an install, so the setup first
             // brings the plugin to the state this case starts from.
             if (hud_recorded()) {
                 ASSERT_TRUE(library::uninstall_mod("hud").ok());
             }
             // The folder has no record, and its file is not in hud.zip. An install that merged
             // into it instead of replacing it would be caught by the file list.
             fs::create_directories(plugins() / "hud" / "old");
             write_text_file(plugins() / "hud" / "old" / "stale.js", "x");
         },
         [] { (void)library::install_mod("hud"); }, 10},
        {"uninstall",
         [this] {
             if (!hud_recorded()) {
                 ASSERT_TRUE(library::install_mod("hud").ok());
             }
         },
         [] { (void)library::uninstall_mod("hud"); }, 5},
        {"install again after a failed open",
         [this] {
             if (!hud_recorded()) {
                 ASSERT_TRUE(library::install_mod("hud").ok());
             }
             // The plugin stays recorded and its folder stays in place, so the install that
             // follows works over an existing one rather than from nothing.
             ASSERT_TRUE(library::record_open_failure("hud", "Invalid manifest.json: x").ok());
         },
         [] { (void)library::install_mod("hud"); }, 15},
    };
    for (const auto& c : cases) {
        int steps = 0;
        for (int step = 1;; ++step) {
            // The loop has no end condition of its own; this bound turns a change that is killed
            // forever into a failure instead of a hang.
            ASSERT_LT(step, 200) << c.change;
            c.before();
            // The round that runs to its end is not counted as a kill. It is checked once, after
            // the loop.
            if (!killed_at_step(step, c.run)) break;
            ++steps;
            expect_whole_install_or_none(std::string(c.change) + ", killed at step " + std::to_string(step));
            if (HasFatalFailure()) return;
        }
        EXPECT_GE(steps, c.at_least_steps) << c.change;
        expect_whole_install_or_none(std::string(c.change) + ", run to its end");
    }
}

// Unlike a first install, "none" is no valid outcome here: the plugin was enabled before the
// update, so after recovery it must be installed with exactly the files of the zip the library
// then holds.
TEST_F(InterruptedInstall, AnUpdateKilledAtAnyStepComesBackInstalledFromTheZipInTheLibrary) {
    // Version 2 changes a file, drops one and adds one.
    std::map<std::string, std::string> v2 = kHudFiles;
    // With a changed, a dropped and an added file, a mix of the two versions cannot pass: it shows
    // as wrong content, a surplus css/hud.css or a missing js/new.js.
    v2["js/app.js"] = "run(2)";
    v2.erase("css/hud.css");
    v2["js/new.js"] = "added()";
    const auto zip_of = [](const std::map<std::string, std::string>& files, const fs::path& path) {
        std::vector<ZipMember> members;
        for (const auto& [name, data] : files) members.push_back(stored(name, data));
        write_zip(path, members);
    };
    // Both zips live in the root, since expect_no_leftovers allows nothing but hud.zip in the
    // library.
    const fs::path v1_zip = root() / "v1.zip";
    const fs::path download = root() / "download.zip";
    zip_of(kHudFiles, v1_zip);
    zip_of(v2, download);

    int steps = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 400);
        // The round before left version 1 or 2 installed; it has to go before version 1 is put
        // back as the starting point.
        if (hud_recorded()) {
            ASSERT_TRUE(library::uninstall_mod("hud").ok());
        }
        fs::create_directories(library());
        // From the second round on a hud.zip is already there, and without overwrite_existing the
        // copy would throw.
        fs::copy_file(v1_zip, library() / "hud.zip", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(library::install_mod("hud").ok());
        const bool killed = killed_at_step(step, [&] { (void)library::replace_library_zip("hud", download); });
        const std::string when = killed ? "killed at step " + std::to_string(step) : "run to its end";
        // This also runs after a round that was not killed, so recovery must leave a finished
        // update as it is.
        library::finish_interrupted_changes();

        EXPECT_TRUE(hud_recorded()) << when << ": an enabled plugin stays enabled";
        // Whichever zip the library holds, whole, is what is installed.
        const bool updated = core::same_file_contents(library() / "hud.zip", download);
        // A zip that was only partly written equals neither file and fails here.
        EXPECT_TRUE(updated || core::same_file_contents(library() / "hud.zip", v1_zip)) << when;
        std::vector<std::string> expected;
        for (const auto& [name, data] : updated ? v2 : kHudFiles) {
            expected.push_back(name);
            EXPECT_EQ(read_text_file(plugins() / "hud" / name), data) << when << ": " << name;
        }
        EXPECT_EQ(files_below(plugins() / "hud"), expected) << when;
        expect_no_leftovers(when);
        // Leaving at the bottom lets the unkilled round pass through the same checks as the killed
        // ones. A failure also stops the loop, so one fault is not reported again for every later
        // step.
        if (HasFailure() || !killed) break;
        ++steps;
    }
    EXPECT_GE(steps, 15);
}

// The stored setting decides what is right: if it names the new folder, every zip must be there
// and gone from the old one; otherwise the old folder must be complete and the new one as it was
// before.
TEST_F(InterruptedInstall, ALibraryMoveKilledAtAnyStepLeavesEachZipInTheLibraryOnceAndNoCopyBehind) {
    const fs::path moved = root() / "elsewhere";
    const std::map<std::string, std::string> zips = {
        {"a.zip", incompressible_bytes(200 * 1024, 1)},
        {"b.zip", incompressible_bytes(1000, 2)},  // already in the new folder
        {"c.zip", incompressible_bytes(3000, 3)},
    };
    const auto names = [](std::initializer_list<std::string> list) { return std::vector<std::string>(list); };
    int steps = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 100);
        // A killed round can end on either side of the move, so both folders and the setting are
        // rebuilt each time. Without clearing libraryPath, the next move could start from the new
        // folder.
        fs::remove_all(library());
        fs::remove_all(moved);
        change_settings([](core::Settings& s) { s.libraryPath.clear(); });
        fs::create_directories(library());
        fs::create_directories(moved);
        for (const auto& [name, bytes] : zips) write_text_file(library() / name, bytes);
        write_text_file(library() / "notes.txt", "mine");
        // The bytes equal those of the library's b.zip, so the name does not count as a conflict
        // and the move goes ahead.
        write_text_file(moved / "b.zip", zips.at("b.zip"));
        write_text_file(moved / "other.txt", "theirs");

        const bool killed = killed_at_step(step, [&] { (void)library::set_library_path(moved.string(), true); });
        const std::string when = killed ? "killed at step " + std::to_string(step) : "run to its end";
        library::finish_interrupted_changes();

        auto folder = library::library_dir();
        ASSERT_TRUE(folder.ok());
        const bool finished = *folder == moved;
        if (finished) {
            EXPECT_EQ(folder_names(moved), names({"a.zip", "b.zip", "c.zip", "other.txt"})) << when;
            EXPECT_EQ(folder_names(library()), names({"notes.txt"})) << when;
        } else {
            EXPECT_EQ(*folder, library()) << when;
            EXPECT_EQ(folder_names(library()), names({"a.zip", "b.zip", "c.zip", "notes.txt"})) << when;
            // The b.zip that was there beforehand must survive an undone move, while copies of
            // a.zip and c.zip must be gone.
            EXPECT_EQ(folder_names(moved), names({"b.zip", "other.txt"})) << when;
        }
        for (const auto& [name, bytes] : zips) EXPECT_EQ(read_text_file(*folder / name), bytes) << when << ": " << name;
        // The exact list also catches a visible leftover of the move, not just a hidden one.
        // settings.json is expected because change_settings wrote it above.
        EXPECT_EQ(folder_names(root()), names({"elsewhere", "library", "settings.json"}))
            << when << ": nothing of the move";
        if (HasFailure() || !killed) break;
        ++steps;
    }
    EXPECT_GE(steps, 8);
}

// Each bad entry comes after valid ones, so the install has files to extract before it meets the
// error, and nothing of them may remain.
TEST_F(InterruptedInstall, AFailedExtractionLeavesNoPluginFolder) {
    // Common Linux file systems allow 255 bytes for one name, so 300 characters are refused when
    // the file is created.
    const std::string long_name(300, 'n');
    ZipMember encrypted = stored("js/app.js", "run()");
    // In the zip format the lowest flag bit marks an entry as encrypted.
    encrypted.flags |= 0x0001;
    const struct {
        const char* what;
        std::vector<ZipMember> extra;  // after manifest.json and index.html
        // Matched as a part of the message, so a case can leave the error number open, as "(os
        // error" does.
        std::string error;
        rlim_t disk = RLIM_INFINITY;
    } cases[] = {
        {"an encrypted entry", {encrypted}, "Encrypted entries are not supported"},
        {"a 300-character name", {stored("js/" + long_name + ".js", "x")}, "File name too long (os error 36)"},
        {"a file, then a folder of that name", {stored("js", "x"), stored("js/app.js", "run()")}, "(os error"},
        {"a folder, then a file of that name",
         {stored("js/app.js", "run()"), stored("js", "x")},
         "Is a directory (os error 21)"},
        {"a full disk",
         {stored("data.bin", incompressible_bytes(256 * 1024))},
         "File too large (os error 27)",
         64 * 1024},
    };
    for (const auto& c : cases) {
        auto members = plugin_members();
        members.insert(members.end(), c.extra.begin(), c.extra.end());
        add_zip("hud.zip", members);
        // The result is declared outside the block so that it outlives the limit, and the checks
        // run with the limit lifted. The zip itself was written above, before the limit began.
        core::Result<library::ModEntry> installed = core::fail("not run");
        {
            ScopedFileSizeLimit disk(c.disk);
            installed = library::install_mod("hud");
        }
        ASSERT_FALSE(installed.ok()) << c.what;
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.what << ": " << installed.error();
        EXPECT_FALSE(fs::exists(plugins() / "hud")) << c.what;
        EXPECT_TRUE(library::load_registry()->empty()) << c.what;
        expect_no_leftovers(c.what);
    }
}

// The file-size limit stands in for a full disk: the few bytes of the plugin fit under 64 KiB, but
// the rewritten registry does not, so the change fails at its record.
TEST_F(InterruptedInstall, ARegistryThatCannotBeWrittenChangesNothing) {
    // Another install whose record makes registry.json larger than the room
    // left on the disk; the plugin's own files fit.
    std::vector<std::string> paths;
    paths.reserve(2000);
    // The 2000 paths alone come to about 51,000 characters; quotes, separators and layout add the
    // rest.
    for (int i = 0; i < 2000; ++i) paths.push_back("other/assets/file-" + std::to_string(i) + ".png");
    const std::vector<library::InstalledRecord> others = {
        {"other", "Other", "other.zip", "2025-01-02T03:04:05Z", paths, "plugins/other", std::nullopt}};
    ASSERT_TRUE(library::save_registry(others).ok());
    add_hud_zip();
    const std::string registry_before = read_text_file(root() / "registry.json");
    // If the registry fitted under the limit, writing it would succeed and the test would prove
    // nothing.
    ASSERT_GT(registry_before.size(), 64u * 1024);
    {
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto enabled = library::install_mod("hud");
        ASSERT_FALSE(enabled.ok());
        EXPECT_EQ(enabled.error(), "File too large (os error 27)");
    }
    EXPECT_FALSE(fs::exists(plugins() / "hud")) << "no folder without its record";
    EXPECT_EQ(read_text_file(root() / "registry.json"), registry_before);
    expect_no_leftovers("a failed install");

    // With the limit gone the same install succeeds, so the failed one left nothing in its way.
    ASSERT_TRUE(library::install_mod("hud").ok());
    const std::string installed = read_text_file(root() / "registry.json");
    {
        // Dropping the hud record does not help: the large record of the other plugin stays, so
        // the new registry is still over the limit.
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto disabled = library::uninstall_mod("hud");
        ASSERT_FALSE(disabled.ok());
        EXPECT_EQ(disabled.error(), "File too large (os error 27)");
    }
    EXPECT_EQ(read_text_file(root() / "registry.json"), installed);
    EXPECT_EQ(read_text_file(plugins() / "hud" / "js" / "app.js"), "run()") << "no record without its files";
    expect_no_leftovers("a failed uninstall");
}

TEST_F(InterruptedInstall, StartUpRemovesOnlyOurOwnLeftovers) {
    // Two installs a crash interrupted, one before and one after its record
    // was written, and the temporaries of interrupted writes.
    add_hud_zip();
    ASSERT_TRUE(library::install_mod("hud").ok());
    fs::create_directories(staging() / "stray.4242-0.new" / "js");
    write_text_file(staging() / "stray.4242-0.new" / "js" / "app.js", "half");
    fs::create_directories(plugins() / "stray");
    write_text_file(plugins() / "stray" / "index.html", "unrecorded");
    // The marker names a plugin whose folder is in place but has no record, so recovery has to
    // take the folder away.
    write_text_file(staging() / "stray.pending", "stray");
    // The same kind of marker for a plugin that does have a record: the marker goes and the files
    // stay.
    write_text_file(staging() / "hud.pending", "hud");
    fs::create_directories(root() / "config");
    const std::vector<fs::path> ours = {
        root() / ".settings.json.tmp-4242-0",      root() / ".registry.json.tmp-4242-1",
        root() / ".overlay-layouts.json.tmp-17-3", library() / ".hud.zip.tmp-4242-2",
        root() / "config" / ".hud.cfg.tmp-9-0",
    };
    // Near misses of the temporary names: no leading dot, no numbers after ".tmp-", or a letter
    // where the first number belongs. The others are plain user files.
    const std::vector<fs::path> theirs = {
        root() / "notes.tmp-1-2", root() / ".registry.json.tmp-", root() / ".registry.json.tmp-x-1",
        root() / ".hidden",       library() / "readme.txt",       root() / "config" / "hud.cfg",
    };
    for (const auto& path : ours) write_text_file(path, "partial");
    for (const auto& path : theirs) write_text_file(path, "keep");
    // The name fits the pattern, but it is a folder, and only files of that name are removed.
    fs::create_directories(root() / ".folder.tmp-1-2");

    library::finish_interrupted_changes();
    for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : theirs) EXPECT_EQ(read_text_file(path), "keep") << path;
    EXPECT_TRUE(fs::is_directory(root() / ".folder.tmp-1-2"));
    EXPECT_FALSE(fs::exists(plugins() / "stray")) << "never recorded";
    EXPECT_EQ(files_below(plugins() / "hud").size(), kHudFiles.size()) << "recorded";
    EXPECT_EQ(folder_names(staging()), std::vector<std::string>{});
}

// With "{" as the registry, recovery cannot tell whether hud was recorded. It must then delete
// neither the folder nor the marker, so the question stays open for a later start.
TEST_F(InterruptedInstall, AnUnreadableRegistryKeepsWhatAMarkerGuards) {
    fs::create_directories(plugins() / "hud");
    write_text_file(plugins() / "hud" / "index.html", "x");
    fs::create_directories(staging());
    write_text_file(staging() / "hud.pending", "hud");
    write_text_file(root() / "registry.json", "{");
    library::finish_interrupted_changes();
    EXPECT_TRUE(fs::exists(plugins() / "hud" / "index.html")) << "its record may be in the registry";
    EXPECT_EQ(folder_names(staging()), std::vector<std::string>{"hud.pending"});
}

}  // namespace
