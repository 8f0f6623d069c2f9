/*
 * Tests the catalog client, the downloads, the app update and the address rules against a local
 * HTTP server, with real files in a temporary app-data folder. Most tests follow one pattern: set
 * the server's answers, call the library, then check the returned value or error text, the
 * requests that reached the server and the files left in the cache and library folders. Where a
 * cache file name or a retry delay matters, a manual clock fixes the time, so names begin with
 * 1700000000. Failure tests look at the folders too, because a good error message does not show
 * that partial files were removed.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "library/app_update.hpp"
#include "library/catalog.hpp"
#include "library/catalog_match.hpp"
#include "library/http_client.hpp"
#include "library_fixture.hpp"
#include "local_http.hpp"
#include "small_disk.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

namespace {

std::string sha256_of_file(const fs::path& path) { return *library::sha256_file(path); }

// Builds one catalog entry as JSON text. The values go in unescaped, so a caller who wants a
// backslash in an id has to write it in JSON form. The "extra" field is one that the reader does
// not know and has to pass over, and changelog and publishedAt are left out as optional.
std::string catalog_mod_json(const std::string& id, const std::string& name, const std::string& sha,
                             const std::string& url, std::uint64_t size = 10) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","latestVersion":"2.0","filename":"f.zip","sha256":")" +
           sha + R"(","sizeBytes":)" + std::to_string(size) + R"(,"downloadUrl":")" + url + R"(","extra":[1,2]})";
}

}  // namespace

class Catalog : public LibraryTest {
protected:
    // The base class has already pointed the settings at a closed port; this points them at the
    // running server. The spaces and the double slash are there on purpose: each test of this
    // fixture then also relies on the address being trimmed. The server is a member, so it is
    // listening before this body runs.
    Catalog() { set_catalog_url("  " + server.base() + "//  "); }
    // Takes the entries already joined by commas; an empty string serves a catalog with no mods.
    void serve_catalog(const std::string& mods_json) {
        server.set("/api/catalog", {200, R"({"mods":[)" + mods_json + "]}"});
    }
    LocalHttpServer server;
};

TEST_F(Catalog, BaseAddressAndRecordReading) {
    EXPECT_EQ(*library::catalog_base_url(), server.base());
    // An object without "mods" or "app" is a valid, empty catalog, unlike the null list further
    // down, which is refused.
    server.set("/api/catalog", {200, "{}"});
    auto empty = library::fetch_catalog();
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->mods.empty());
    EXPECT_FALSE(empty->app);
    const auto request = server.requests().back();
    EXPECT_NE(request.find("GET /api/catalog HTTP/1.1"), std::string::npos);
    EXPECT_NE(request.find("User-Agent: Lumenreach-Plugin-Manager/1.1.8"), std::string::npos);
    EXPECT_NE(request.find("Accept: application/json"), std::string::npos);

    serve_catalog(
        R"({"id":"a","name":"A","latestVersion":"1","filename":"a.zip","sha256":"00","sizeBytes":3,"downloadUrl":"u"})");
    auto one = library::fetch_catalog();
    ASSERT_TRUE(one.ok()) << one.error();
    // The two fields that the answer left out, changelog and publishedAt, come back as empty
    // strings.
    EXPECT_EQ(
        library::catalog_mods_json(one->mods).dump(),
        R"([{"id":"a","name":"A","latestVersion":"1","changelog":"","filename":"a.zip","sha256":"00","sizeBytes":3,"downloadUrl":"u","publishedAt":""}])");

    // Each body breaks one rule: a null list, a null changelog (leaving it out is fine, null is
    // not), a fractional size, a negative size, and an entry that is no object.
    const char* unreadable[] = {
        R"({"mods":null})",
        R"({"mods":[{"id":"a","name":"A","latestVersion":"1","changelog":null,"filename":"a","sha256":"0","sizeBytes":3,"downloadUrl":"u"}]})",
        R"({"mods":[{"id":"a","name":"A","latestVersion":"1","filename":"a","sha256":"0","sizeBytes":1.5,"downloadUrl":"u"}]})",
        R"({"mods":[{"id":"a","name":"A","latestVersion":"1","filename":"a","sha256":"0","sizeBytes":-1,"downloadUrl":"u"}]})",
        R"({"mods":[7]})",
    };
    for (const char* body : unreadable) {
        server.set("/api/catalog", {200, body});
        auto failed = library::fetch_catalog();
        ASSERT_FALSE(failed.ok()) << body;
        EXPECT_TRUE(failed.error().starts_with("Invalid catalog JSON: ")) << failed.error();
    }
    server.set("/api/catalog", {200, R"({"mods":[7]})"});
    // The parse error names the type that could not be read, and the test holds that part of the
    // text fixed.
    EXPECT_NE(library::fetch_catalog().error().find("struct CatalogMod"), std::string::npos);

    server.set("/api/catalog", {404, "gone"});
    const auto missing = library::fetch_catalog();
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("Catalog request failed: ")) << missing.error();
    // The bad bodies and the 404 came after one good answer with the single mod "a", and that
    // answer is still the cached one.
    ASSERT_TRUE(library::cached_catalog());
    EXPECT_EQ(library::cached_catalog()->mods.size(), 1u) << "failures keep the last good catalog";

    // One byte over 10 MiB, and nothing but spaces. The error speaks of reading the response and
    // not of invalid JSON, which shows that the size limit acts before the text is parsed.
    server.set("/api/catalog", {200, std::string(10 * 1024 * 1024 + 1, ' ')});
    EXPECT_TRUE(library::fetch_catalog().error().starts_with("Catalog response read failed: "));
}

TEST_F(Catalog, DownloadsAreNamedAfterTheirLastNamePart) {
    // Cache files are named with the time in seconds in front, so a fixed clock makes the full
    // path predictable.
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    server.set("/file", {200, "zip bytes"});
    // Slashes and backslashes both count as separators, on every platform. All three names end as
    // x.zip, so with the clock standing still each download lands on the same path as the one
    // before.
    for (const char* name : {"../../x.zip", "C:\\Users\\me\\x.zip", "x.zip"}) {
        auto saved = library::download_to_cache(server.base() + "/file", name, 1 << 20);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(*saved, root() / "cache" / "1700000000-x.zip") << name;
        EXPECT_EQ(read_text_file(*saved), "zip bytes");
    }
    const auto request = server.requests().back();
    EXPECT_NE(request.find("User-Agent: Lumenreach-Plugin-Manager/1.1.8"), std::string::npos);
    // The catalog request asks for JSON with an Accept header; a download must send none.
    EXPECT_EQ(request.find("Accept"), std::string::npos) << request;
    const auto failed = library::download_to_cache(server.base() + "/missing", "y.zip", 1 << 20);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Download failed: ")) << failed.error();
    EXPECT_TRUE(
        library::download_to_cache("file:///etc/passwd", "p", 1 << 20).error().starts_with("Download failed: "));
}

TEST_F(Catalog, EntriesAreMatchedAndMarkedByDigest) {
    // Each zip gets another folder prefix, so the four files have different digests. With equal
    // contents, one catalog digest would match several entries and the checks below would prove
    // nothing.
    const fs::path mine = add_zip("My HUD.zip", plugin_members());
    const fs::path renamed = add_zip("renamed by me.zip", plugin_members("x/"));
    add_zip("blank.zip", plugin_members("y/"));
    add_zip("local.zip", plugin_members("z/"));
    const std::string renamed_sha = sha256_of_file(renamed);
    std::string upper_sha = sha256_of_file(mine);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three ways to match: "my-hud" by id and digest, "other" by digest alone since the user
    // renamed the file, and "blank" by id with a digest that differs from the file's. local.zip
    // matches none of them.
    serve_catalog(catalog_mod_json("my-hud", "My Catalog HUD", upper_sha, "u") + "," +
                  catalog_mod_json("other", "Other", renamed_sha, "u") + "," +
                  catalog_mod_json("blank", "  ", std::string(64, '0'), "u"));
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok()) << mods.error();
    // Dereferences the lookup without a check, so it may only be given ids that are in the
    // listing.
    auto entry = [&](const std::string& id) { return *library::find_mod(*mods, id); };
    EXPECT_EQ(entry("my-hud").catalogId, "my-hud");
    EXPECT_EQ(entry("my-hud").name, "My Catalog HUD");
    EXPECT_EQ(entry("my-hud").catalogVersion, "2.0");
    EXPECT_FALSE(entry("my-hud").catalogUpdateAvailable) << "digests compare without letter case";
    EXPECT_EQ(entry("renamed-by-me").catalogId, "other");
    EXPECT_FALSE(entry("renamed-by-me").catalogUpdateAvailable);
    EXPECT_EQ(entry("blank").name, "Blank") << "a blank catalog name leaves the entry's name";
    EXPECT_EQ(entry("blank").catalogName, "  ");
    // The id matches but the digest does not, and that difference is what marks an update; version
    // numbers are not needed for it.
    EXPECT_TRUE(entry("blank").catalogUpdateAvailable);
    EXPECT_FALSE(entry("local").catalogId);

    auto check = library::check_catalog_updates();
    ASSERT_TRUE(check.ok()) << check.error();
    // All four library entries are counted as checked, including the one that is not in the
    // catalog; only "blank" has an update.
    EXPECT_EQ(library::mod_update_check_json(*check).dump(),
              R"({"checked":4,"updates":1,"message":"1 catalog update(s) available."})");
}

TEST_F(Catalog, AnUnreachableCatalogLeavesEntriesUnannotated) {
    add_zip("hud.zip", plugin_members());
    // Nothing listens on this port, so the connection fails at once. The listing has to succeed
    // without catalog data, while the check that the user asks for reports the failure.
    set_catalog_url("http://127.0.0.1:1");
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok()) << mods.error();
    EXPECT_FALSE(mods->front().catalogId);
    EXPECT_TRUE(library::check_catalog_updates().error().starts_with("Catalog request failed: "));
}

TEST_F(Catalog, EmptyLibraryUpdateCheckCountsTheCatalog) {
    serve_catalog(catalog_mod_json("a", "A", "00", "u") + "," + catalog_mod_json("b", "B", "00", "u"));
    auto check = library::check_catalog_updates();
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check->checked, 0u);
    // With no library entries to compare, the message still gives the number of mods in the
    // catalog, here 2.
    EXPECT_EQ(check->message, "No catalog updates. 2 mod(s) listed.");
}

TEST_F(Catalog, InstallFromTheCatalogChecksTheDownload) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    const std::string zip = build_zip(plugin_members());
    server.set("/dl/my-hud", {200, zip});
    // The probe file exists only to get the digest of the served bytes. It lies outside the
    // library folder, so it is not listed as a mod.
    write_text_file(root() / "probe.zip", zip);
    const std::string sha = sha256_of_file(root() / "probe.zip");
    // The three entries share one download and differ in what goes wrong: nothing, a digest that
    // does not match, and an id whose library entry ends up under another id.
    serve_catalog(catalog_mod_json("my-hud", "My HUD", sha, server.base() + "/dl/my-hud", zip.size()) + "," +
                  catalog_mod_json("bad", "Bad", std::string(64, 'a'), server.base() + "/dl/my-hud", zip.size()) + "," +
                  catalog_mod_json("Cool Mod", "Cool", sha, server.base() + "/dl/my-hud", zip.size()));

    // The id is asked for in capitals; the lookup ignores letter case, and the file takes the
    // catalog's own spelling.
    auto entry = library::install_catalog_mod("MY-HUD");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->id, "my-hud");
    EXPECT_EQ(entry->zipFile, "my-hud.zip");
    EXPECT_FALSE(entry->installed) << "the command installs it afterwards";
    EXPECT_TRUE(fs::exists(root() / "cache" / "1700000000-my-hud.zip"));

    ASSERT_TRUE(library::install_mod("my-hud").ok());
    std::vector<std::string> closed;
    // The second install finds the mod enabled, so it has to close, replace and reinstall it. The
    // callback records which ids were to be closed, and there must be exactly one.
    auto again = library::install_catalog_mod("my-hud", [&](const std::string& id) { closed.push_back(id); });
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->installed) << "an enabled entry is replaced and reinstalled";
    EXPECT_EQ(closed, std::vector<std::string>{"my-hud"}) << "its windows close before its files go";

    // The served bytes are the same good zip, so the digest is the only thing that can stop this
    // install. Neither the library nor the cache may keep the file.
    const auto bad = library::install_catalog_mod("bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("'bad'"), std::string::npos);
    EXPECT_NE(bad.error().find("checksum"), std::string::npos);
    EXPECT_FALSE(fs::exists(library() / "bad.zip"));
    EXPECT_FALSE(fs::exists(root() / "cache" / "1700000000-bad.zip")) << "a download that fails its checksum goes";

    // The zip is saved as "Cool Mod.zip", but library ids are made from file names in lower case
    // with dashes, as "My HUD.zip" becomes my-hud. Looking for "Cool Mod" therefore finds no
    // entry, and the imported file stays.
    EXPECT_EQ(library::install_catalog_mod("Cool Mod").error(), "Imported catalog mod not found in library.");
    EXPECT_TRUE(fs::exists(library() / "Cool Mod.zip"));
    EXPECT_EQ(library::install_catalog_mod("none").error(), "Catalog mod 'none' was not found.");

    // The additional member changes the digest. The plain plugin members would give the same bytes
    // as the catalog's my-hud, and the entry would then be matched by digest.
    auto local_members = plugin_members();
    local_members.push_back(stored("local.js", "mine"));
    add_zip("local.zip", local_members);
    EXPECT_EQ(library::update_catalog_mod("local").error(), "This mod is not in the catalog.");
    EXPECT_EQ(library::update_catalog_mod("zzz").error(), "Mod 'zzz' not found");
}

TEST(CatalogPages, ModPageAddresses) {
    // The id is trimmed and put in lower case, and the slash at the end of the base address is not
    // doubled.
    EXPECT_EQ(*library::catalog_mod_page_url("  My-Hud ", "https://site.example/"), "https://site.example/mods/my-hud");
    // A blank id, a space, an underscore and a letter outside ASCII are each refused with the same
    // error.
    for (const char* bad : {"", "  ", "my hud", "my_hud", "h\xC3\xA9"})
        EXPECT_EQ(library::catalog_mod_page_url(bad, "https://site.example").error(), "Invalid catalog id.") << bad;
    EXPECT_EQ(library::plain_file_name("a/b\\c:d.zip"), "d.zip");
}

TEST(AppVersions, NewerThanThisBuild) {
    const std::pair<const char*, bool> cases[] = {
        {"1.2.0", true},  {"1.1.9", false},  {"1.1.9.0", false}, {"1.1.9-beta", false},
        {"1.1.10", true}, {"1.1.9.1", true}, {"1.1.8", false},   {"1.0.99", false},
        {"latest", true}, {"v1.2.0", true},  {"", false},
    };
    for (const auto& [version, newer] : cases) EXPECT_EQ(library::is_newer_version(version, "1.1.9"), newer) << version;
    // What the install's downgrade guard compares: the numbers however written.
    const std::pair<const char*, bool> releases[] = {
        {"v0.0.1", false},  {" 1.0.0", false}, {"v1.1.9", false}, {"V1.1.9 ", false}, {"v2.0.0", true},
        {" 1.2.0\n", true}, {"1.1.10", true},  {"latest", true},  {"", false},
    };
    for (const auto& [version, newer] : releases)
        EXPECT_EQ(library::is_newer_release(version, "1.1.9"), newer) << version;
    // An empty part is skipped, not read as zero.
    EXPECT_EQ(library::version_parts("1..2"), (std::vector<std::uint64_t>{1, 2}));
    // A part too large for 64 bits is dropped, so only the 1 after the dot remains.
    EXPECT_EQ(library::version_parts("99999999999999999999999.1"), (std::vector<std::uint64_t>{1}));
}

TEST_F(Catalog, AppReleaseCheckAndInstall) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    std::vector<fs::path> started;
    // Stands in for starting a program: it records the path and reports success, so the test can
    // tell which files would have been run.
    const library::ProgramStarter starter = [&started](const fs::path& program) {
        started.push_back(program);
        return core::Status{};
    };

    // No answer is set for the app address yet, so the server replies 404. That counts as "nothing
    // published" and not as an error, and a JSON null is treated alike below.
    auto down = library::fetch_app_release();
    ASSERT_TRUE(down.ok());
    EXPECT_EQ(
        library::app_update_info_json(*down).dump(),
        R"({"currentVersion":"1.1.9","latestVersion":null,"updateAvailable":false,"changelog":null,"installerUrl":null,"installerFilename":null,"portableUrl":null})");
    server.set("/api/app", {200, "null"});
    EXPECT_FALSE(library::fetch_app_release()->latestVersion);
    EXPECT_EQ(library::install_app_update(starter).error(), "No installer or portable build is published yet.");

    const std::string portable_bytes = "portable zip";
    write_text_file(root() / "probe-portable", portable_bytes);
    const std::string portable_sha = sha256_of_file(root() / "probe-portable");
    server.set("/portable", {200, portable_bytes});
    // Without a digest argument the release carries the right one for the served bytes. The size
    // of 12 is the length of "portable zip", so the size limit stays out of the way.
    const auto portable_release = [&](const std::string& version, const std::string& digest = "") {
        return R"({"version":")" + version + R"(","changelog":"","portable":{"filename":"p.zip","sha256":")" +
               (digest.empty() ? portable_sha : digest) + R"(","sizeBytes":12,"downloadUrl":")" + server.base() +
               R"(/portable"}})";
    };
    server.set("/api/app", {200, portable_release("1.1.9")});
    auto portable_info = library::fetch_app_release();
    EXPECT_EQ(portable_info->latestVersion, "1.1.9");
    EXPECT_FALSE(portable_info->updateAvailable);
    // An empty changelog is reported as none.
    EXPECT_FALSE(portable_info->changelog);
    EXPECT_EQ(library::install_app_update(starter).error(),
              "Version 1.1.9 is not newer than this build (1.1.9); nothing was installed.");
    EXPECT_FALSE(fs::exists(root() / "cache")) << "nothing is downloaded for the running version";
    // A portable build is checked like the installer: a mismatch is neither kept nor answered.
    server.set("/api/app", {200, portable_release("1.2", "0000")});
    const auto forged = library::install_app_update(starter);
    ASSERT_FALSE(forged.ok()) << forged.value();
    EXPECT_NE(forged.error().find("checksum"), std::string::npos) << forged.error();
    // The cache folder now exists because this release was newer and its download began; the file
    // with the wrong digest has been removed again.
    EXPECT_TRUE(folder_names(root() / "cache").empty());
    server.set("/api/app", {200, portable_release("1.2")});
    auto portable = library::install_app_update(starter);
    ASSERT_TRUE(portable.ok()) << portable.error();
    // The portable build is saved under a fixed name and not under the release's "p.zip". Its path
    // is returned, but nothing is started.
    EXPECT_EQ(*portable, root() / "cache" / "1700000000-LumenreachModManager-portable.zip");
    EXPECT_TRUE(started.empty());

    const std::string installer_bytes = "#!/bin/sh\nexit 0\n";
    write_text_file(root() / "probe", installer_bytes);
    const std::string sha = sha256_of_file(root() / "probe");
    server.set("/setup", {200, installer_bytes});
    // The file name climbs out of its folder, so each use of this release also tests that only the
    // last part of it reaches the disk.
    const auto release = [&](const std::string& digest, const std::string& version = "1.2.0") {
        return R"({"version":")" + version +
               R"(","changelog":"Faster","installer":{"filename":"../../evil/setup.sh","sha256":")" + digest +
               R"(","sizeBytes":)" + std::to_string(installer_bytes.size()) + R"(,"downloadUrl":")" + server.base() +
               R"(/setup"}})";
    };
    // A genuine but older installer (a replayed answer) would downgrade,
    // however its version is written.
    for (const char* older : {"1.1.8", "1.0.99", "1.1.9.0", "v0.0.1", " 1.0.0", "v1.1.9", "V1.1.8-rc1"}) {
        server.set("/api/app", {200, release(sha, older)});
        EXPECT_EQ(library::install_app_update(starter).error(),
                  "Version " + std::string(older) + " is not newer than this build (1.1.9); nothing was installed.");
    }
    EXPECT_TRUE(started.empty());
    // The portable zip from above is still in the cache, so the test compares the listing before
    // and after instead of expecting an empty folder.
    const auto cached_before = folder_names(root() / "cache");
    server.set("/api/app", {200, release(std::string(64, 'f'))});
    const auto mismatch = library::install_app_update(starter);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_NE(mismatch.error().find("checksum"), std::string::npos);
    EXPECT_TRUE(started.empty()) << "a mismatching installer is never started";
    EXPECT_EQ(folder_names(root() / "cache"), cached_before) << "nor kept";

    server.set("/api/app", {200, release(sha)});
    auto info = library::fetch_app_release();
    EXPECT_TRUE(info->updateAvailable);
    EXPECT_EQ(info->changelog, "Faster");
    // The release information passes the published name on unchanged; the cleaning happens when
    // the file is saved, as the path checked below shows.
    EXPECT_EQ(info->installerFilename, "../../evil/setup.sh");
    auto installed = library::install_app_update(starter);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(*installed, root() / "cache" / "1700000000-setup.sh");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], *installed);

    // Download and digest succeed here, so the only failure left is the start itself, and its
    // reason has to reach the user.
    const library::ProgramStarter refusing = [](const fs::path&) {
        return core::Status(core::fail("Permission denied"));
    };
    EXPECT_EQ(library::install_app_update(refusing).error(), "Failed to start installer: Permission denied");

    server.set("/api/app", {200, release(sha, "v2.0.0")});
    ASSERT_TRUE(library::install_app_update(starter).ok()) << "a newer version is newer with its v";
    EXPECT_EQ(started.size(), 2u);
}

TEST(HttpsOnly, PlainHttpOnlyToALoopbackAddress) {
    // The rule looks at the host as a literal address: all of 127.x.x.x and ::1 pass, but the name
    // "localhost" does not. 127.0.0.1.example.com only begins like a loopback address, and the
    // capital HTTP shows that the scheme is read without regard to case.
    const struct {
        const char* url;
        bool allowed;  // allowed ones fail later, connecting to a closed port
    } cases[] = {
        {"https://127.0.0.1:1/", true}, {"http://127.0.0.1:1/", true},  {"http://127.9.8.7:1/", true},
        {"http://[::1]:1/", true},      {"http://localhost:1/", false}, {"http://127.0.0.1.example.com/", false},
        {"http://10.0.0.1/api", false}, {"HTTP://example.com/", false}, {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},  {"not a url", false},
    };
    for (const auto& c : cases) {
        const auto failure = library::http_get({c.url, {}, std::chrono::seconds(2)},
                                               [](std::span<const std::uint8_t>) { return core::Status{}; });
        ASSERT_TRUE(failure.has_value()) << c.url;
        // Every request fails, so failing proves nothing by itself. The message tells the cases
        // apart: a refused address gives exactly this text, and an allowed one gives some
        // connection error.
        EXPECT_EQ(failure->text == "only https addresses are fetched (" + std::string(c.url) + ")", !c.allowed)
            << c.url << ": " << failure->text;
    }
}

TEST_F(Catalog, RedirectsAreFollowedOnlyToHttps) {
    // The target is the same loopback server that may be asked directly over plain http. A
    // redirect is held to the stricter rule and has to lead to https.
    server.set("/api/catalog", {302, "", {"Location: " + server.base() + "/plain"}});
    server.set("/plain", {200, "{}"});
    const auto refused = library::fetch_catalog();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(
        refused.error().starts_with("Catalog request failed: a redirect to an address that is not https was refused"))
        << refused.error();

    // Nothing listens at the target, so following the redirect would give a connection error; the
    // text expected below shows that it was refused first.
    server.set("/dl", {301, "", {"Location: http://127.0.0.1:1/x.zip"}});
    const auto download = library::download_to_cache(server.base() + "/dl", "x.zip", 1 << 20);
    ASSERT_FALSE(download.ok());
    EXPECT_TRUE(download.error().starts_with("Download failed: a redirect to an address that is not https was refused"))
        << download.error();
    // The refusal has to come before the second request, so the server must not have seen the
    // target path.
    for (const std::string& request : server.requests()) EXPECT_EQ(request.find("/plain"), std::string::npos);

    set_catalog_url("http://catalog.example/");
    EXPECT_EQ(library::fetch_catalog().error(),
              "Catalog request failed: only https addresses are fetched (http://catalog.example/api/catalog)");
}

TEST_F(Catalog, AnOutageIsLoggedOnceAndTheListingBacksOff) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    add_zip("hud.zip", plugin_members());
    server.set("/api/catalog", {503, "down"});
    // The space after the path keeps longer paths that begin the same way out of the count. The
    // comparison adds 1 or 0.
    const auto catalog_requests = [&] {
        std::size_t count = 0;
        for (const std::string& request : server.requests()) count += request.starts_with("GET /api/catalog ");
        return count;
    };
    // Counts how often the message occurs in the captured stderr output, moving on by one
    // character after each find.
    const auto warn_lines = [](const std::string& output) {
        std::size_t count = 0;
        for (std::size_t at = output.find("catalog fetch failed"); at != std::string::npos;
             at = output.find("catalog fetch failed", at + 1))
            ++count;
        return count;
    };

    ::testing::internal::CaptureStderr();
    // The first listing asks the server and gets a 503; the next two come at the same clock time
    // and must not ask again.
    for (int refresh = 0; refresh < 3; ++refresh) ASSERT_TRUE(library::list_mods().ok());
    EXPECT_EQ(catalog_requests(), 1u) << "later refreshes wait out the outage";
    clock.advance(std::chrono::seconds(31));
    ASSERT_TRUE(library::list_mods().ok());
    EXPECT_EQ(catalog_requests(), 2u) << "asked again once the delay has passed";
    ASSERT_TRUE(library::list_mods().ok());
    // The same 31 seconds that were enough after the first failure are too short after the second.
    // The check that follows ignores the delay and brings the count to 3.
    clock.advance(std::chrono::seconds(31));
    ASSERT_TRUE(library::list_mods().ok());
    EXPECT_EQ(catalog_requests(), 2u) << "the delay has doubled";
    EXPECT_FALSE(library::check_catalog_updates().ok());
    EXPECT_EQ(catalog_requests(), 3u) << "what the user asks for is always fetched";
    EXPECT_EQ(warn_lines(::testing::internal::GetCapturedStderr()), 1u) << "one line per outage";

    ::testing::internal::CaptureStderr();
    serve_catalog("");
    ASSERT_TRUE(library::fetch_catalog().ok());  // the outage ends
    // Only a good answer ends an outage. Without the successful fetch above, these two failures
    // would belong to the first outage and log nothing.
    server.set("/api/catalog", {503, "down again"});
    EXPECT_FALSE(library::fetch_catalog().ok());
    EXPECT_FALSE(library::fetch_catalog().ok());
    EXPECT_EQ(warn_lines(::testing::internal::GetCapturedStderr()), 1u) << "a new outage, one more line";
}

TEST_F(Catalog, ADownloadStopsAtTheSizeTheCatalogDeclares) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    const std::string zip = build_zip(plugin_members());
    write_text_file(root() / "probe.zip", zip);
    const std::string sha = sha256_of_file(root() / "probe.zip");
    // Far more than the catalog declares, and no length announced to refuse early.
    constexpr std::uint64_t kServed = 192ull * 1024 * 1024;
    // The false leaves out Content-Length, so the client can find out only by counting what it
    // reads. The entry below announces its true length, far above the declared size.
    server.set("/dl/endless", {200, zip, {}, kServed, false});
    server.set("/dl/announced", {200, zip, {}, kServed});
    server.set("/dl/exact", {200, zip});
    // "endless" declares 10 bytes, fewer than its zip has, while the other two declare the exact
    // size of the zip.
    serve_catalog(catalog_mod_json("endless", "Endless", sha, server.base() + "/dl/endless", 10) + "," +
                  catalog_mod_json("announced", "Announced", sha, server.base() + "/dl/announced", zip.size()) + "," +
                  catalog_mod_json("exact", "Exact", sha, server.base() + "/dl/exact", zip.size()));

    const auto endless = library::install_catalog_mod("endless");
    EXPECT_EQ(endless.error(), "Download failed: response body is larger than 10 bytes");
    // A quarter of the filler is 48 MiB. The server counts what the kernel accepted, so bytes
    // waiting in socket buffers need that slack, and an exact figure would make the test unsteady.
    EXPECT_LT(server.last_body_bytes_sent(), kServed / 4) << "reading stopped near the declared size";
    const auto announced = library::install_catalog_mod("announced");
    EXPECT_EQ(announced.error(),
              "Download failed: response body is larger than " + std::to_string(zip.size()) + " bytes");
    EXPECT_LT(server.last_body_bytes_sent(), kServed / 4);
    EXPECT_TRUE(folder_names(root() / "cache").empty()) << "a download that fails keeps nothing";
    EXPECT_TRUE(folder_names(library()).empty());

    // The limit is inclusive: a body of exactly the declared size is accepted, where a limit one
    // byte lower would refuse every honest download.
    auto exact = library::install_catalog_mod("exact");
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(folder_names(root() / "cache"), std::vector<std::string>{"1700000000-exact.zip"})
        << "a good download stays cached";
}

TEST_F(Catalog, EveryDownloadHasAFixedCap) {
    const std::string zip = build_zip(plugin_members());
    write_text_file(root() / "probe.zip", zip);
    const std::string sha = sha256_of_file(root() / "probe.zip");
    // Announced above the cap: refused from the headers, before the body.
    const std::uint64_t over_plugin_cap = library::kMaxPluginDownloadBytes + 1;
    server.set("/dl/huge", {200, zip, {}, 0, true, over_plugin_cap});
    // A declared size of 0 sets no limit of its own, and one of 1 TiB lies above the cap. In both
    // cases the fixed cap of 268435456 bytes, which is 256 MiB, has to apply.
    serve_catalog(catalog_mod_json("undeclared", "U", sha, server.base() + "/dl/huge", 0) + "," +
                  catalog_mod_json("overdeclared", "O", sha, server.base() + "/dl/huge", std::uint64_t{1} << 40));
    for (const char* id : {"undeclared", "overdeclared"})
        EXPECT_EQ(library::install_catalog_mod(id).error(),
                  "Download failed: response body is larger than 268435456 bytes")
            << id;

    const std::uint64_t over_app_cap = library::kMaxAppDownloadBytes + 1;
    server.set("/setup", {200, "#!/bin/sh\n", {}, 0, true, over_app_cap});
    // The digest belongs to the zip and not to this script. That does not matter, because the
    // announced length is refused before a digest could be taken.
    server.set("/api/app", {200, R"({"version":"9.0.0","installer":{"filename":"setup.sh","sha256":")" + sha +
                                     R"(","sizeBytes":0,"downloadUrl":")" + server.base() + R"(/setup"}})"});
    EXPECT_EQ(library::install_app_update([](const fs::path&) { return core::Status{}; }).error(),
              "Download failed: response body is larger than 1073741824 bytes");
    EXPECT_TRUE(folder_names(root() / "cache").empty());
}

TEST_F(Catalog, AFailedDownloadLeavesNoFileBehind) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    const std::string part = incompressible_bytes(100 * 1024);
    // Announces 400 KiB, sends 100 KiB and closes. Both sizes are below the 1 MiB limit of the
    // call, so the size check cannot be what fails.
    server.set("/cut", {200, part, {}, 0, true, 4 * part.size()});  // the connection ends early
    const auto cut = library::download_to_cache(server.base() + "/cut", "cut.zip", 1 << 20);
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().starts_with("Failed to save download: ")) << cut.error();
    EXPECT_TRUE(folder_names(root() / "cache").empty());

    server.set("/big", {200, incompressible_bytes(256 * 1024)});
    {
        // The limit holds only inside this block, so the process can write larger files again
        // afterwards. The body of 256 KiB passes the 64 KiB mark partway, when a part of the file
        // is already on disk.
        ScopedFileSizeLimit disk_full(64 * 1024);
        const auto full = library::download_to_cache(server.base() + "/big", "big.zip", 1 << 20);
        ASSERT_FALSE(full.ok());
        EXPECT_TRUE(full.error().starts_with("Failed to save download: File too large")) << full.error();
    }
    EXPECT_TRUE(folder_names(root() / "cache").empty());
}

TEST_F(Catalog, AFailedDownloadDoesNotFillTheDisk) {
    core::ManualClock clock(core::UtcTime(std::chrono::seconds(1'700'000'000)));
    core::ScopedClock scoped(clock);
    // Mounted on the cache folder itself, so only downloads are short of room. The object is
    // destroyed before the temporary folder, which unmounts the disk before the folder is removed.
    ScopedSmallDisk disk(root() / "cache", 512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.refusal();
    server.set("/big", {200, incompressible_bytes(1024 * 1024)});
    server.set("/small", {200, incompressible_bytes(300 * 1024, 3)});
    // The limit of 2 MiB is above both bodies, so the full disk is what stops the first download:
    // 1 MiB does not fit into 512 KiB.
    const auto full = library::download_to_cache(server.base() + "/big", "big.zip", 2 << 20);
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(full.error().starts_with("Failed to save download: No space left on device")) << full.error();
    EXPECT_TRUE(folder_names(root() / "cache").empty());
    // These 300 KiB fit only if the failed download has given its space back; a leftover that
    // filled the disk would make this one fail too.
    const auto later = library::download_to_cache(server.base() + "/small", "small.zip", 2 << 20);
    EXPECT_TRUE(later.ok()) << "the disk has room again: " << later.error();
}

TEST_F(Catalog, ACatalogIdThatIsNoPlainFileNameIsRefusedBeforeAnythingIsWritten) {
    const std::string zip = build_zip(plugin_members());
    write_text_file(root() / "probe.zip", zip);
    const std::string sha = sha256_of_file(root() / "probe.zip");
    server.set("/dl", {200, zip});
    // The ids are in JSON form inside C++ strings, so they are unescaped twice: the third becomes
    // ..\evil with one backslash, and the last holds a zero character between "evil" and "x".
    const std::string ids[] = {"../../evil", "sub/hud", "..\\\\evil", "C:evil", "evil\\u0000x"};
    std::string mods;
    for (const std::string& id : ids)
        mods += (mods.empty() ? "" : ",") + catalog_mod_json(id, "Evil", sha, server.base() + "/dl", zip.size());
    serve_catalog(mods);
    auto catalog = library::fetch_catalog();
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    // Walks the parsed catalog and not the array above, because the install has to be asked for
    // the decoded ids, which are also what the error text contains.
    for (const library::CatalogMod& mod : catalog->mods) {
        const auto refused = library::install_catalog_mod(mod.id);
        ASSERT_FALSE(refused.ok()) << mod.id;
        EXPECT_EQ(refused.error(),
                  "Catalog mod '" + mod.id + "' has an id that cannot name a library file; nothing was installed.");
    }
    // Digest, size and address are all valid, so a download would have succeeded; its absence
    // shows that the id is checked first.
    for (const std::string& request : server.requests())
        EXPECT_FALSE(request.starts_with("GET /dl ")) << "never downloaded";
    // The cache folder was not even created, so the refusal came before any preparation for a
    // download.
    EXPECT_FALSE(fs::exists(root() / "cache"));
    EXPECT_TRUE(folder_names(library()).empty());
    EXPECT_FALSE(fs::exists(root() / "evil.zip"));
}
