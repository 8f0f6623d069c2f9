/*
 * Links library entries to catalog mods, and installs or updates mods from the catalog.
 * annotate_with_catalog matches entries and marks those whose zip differs from the published
 * digest; check_catalog_updates counts these marks. update_catalog_mod looks up an entry's catalog
 * id and hands over to install_catalog_mod, which downloads, verifies and only then touches the
 * library. SHA-256 digests from sha256_file serve for matching, for update marks and for checking
 * downloads. The catalog comes from the cache or a fetch, and no further state is held here.
 */
#include "library/catalog_match.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "library/catalog.hpp"
#include "library/install.hpp"
#include "library/library_ops.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

// Published digests may use upper-case digits, while sha256_file writes lower case. An empty
// published digest matches nothing.
bool digest_equal(std::string_view digest, std::string_view published) {
    return digest.size() == published.size() && core::equals_ignore_ascii_case(digest, published);
}

// Tries the cheap clues first: the entry's id or the id made from its name, then the zip's file
// name, and only then the digest, which reads the whole zip. The result points into catalog.mods,
// so the catalog must outlive it unchanged.
const CatalogMod* match_entry(const ModEntry& entry, const CatalogFile& catalog) {
    const std::string name_id = mod_id_from_stem(entry.name);
    for (const CatalogMod& mod : catalog.mods)
        if (mod.id == entry.id || mod.id == name_id) return &mod;
    const std::string zip_stem = fs::path(entry.zipFile).stem().string();
    const std::string zip_id = mod_id_from_stem(core::is_valid_utf8(zip_stem) ? zip_stem : std::string());
    for (const CatalogMod& mod : catalog.mods)
        if (mod.id == zip_id) return &mod;
    auto digest = sha256_file(entry.zip_file_path);
    // A zip that cannot be read counts as unmatched; the caller gets no error.
    if (!digest) return nullptr;
    for (const CatalogMod& mod : catalog.mods)
        if (digest_equal(*digest, mod.sha256)) return &mod;
    return nullptr;
}

}  // namespace

// Reads the file in blocks, so memory use does not grow with its size, and returns 64 lower-case
// hex digits. The owning pointers release the file and the context on every return.
core::Result<std::string> sha256_file(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return core::fail("Failed to hash '" + core::to_valid_utf8(path.string()) + "': " + core::os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return core::fail("SHA-256 is unavailable");
    // A file of 150000 bytes is read as 65536, 65536 and 18928 bytes; the short last block ends
    // the loop.
    std::vector<unsigned char> block(65536);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) EVP_DigestUpdate(context.get(), block.data(), got);
        if (got < block.size()) {
            // A short block means either the end or a read error, and only ferror tells them
            // apart. Without this check a partly read file would get a digest as if it were
            // complete.
            if (std::ferror(file.get())) return core::fail(core::os_error_text(errno ? errno : EIO));
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF gives "a" from 10 and "f" from 15.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

// An unreadable file fails like a mismatch, and the file is removed in both cases, so callers must
// not use the path after false.
bool verify_download(const fs::path& download, std::string_view published_sha256) {
    auto digest = sha256_file(download);
    if (digest && digest_equal(*digest, published_sha256)) return true;
    std::error_code ignored;
    fs::remove(download, ignored);
    return false;
}

void annotate_with_catalog(std::vector<ModEntry>& entries) {
    // A cached catalog is used whatever its age; the service is asked only while nothing is
    // cached. If that fails too, the entries stay as they are.
    std::optional<CatalogFile> catalog = cached_catalog();
    if (!catalog) {
        auto fetched = fetch_catalog_when_due();
        if (!fetched) return;
        catalog = std::move(fetched).value();
    }
    for (ModEntry& entry : entries) {
        // Must come before the name is replaced below, because matching uses the entry's own name.
        const CatalogMod* mod = match_entry(entry, *catalog);
        if (!mod) continue;
        auto digest = sha256_file(entry.zip_file_path);
        entry.catalogId = mod->id;
        entry.catalogName = mod->name;
        entry.catalogVersion = mod->latestVersion;
        // The zip's content decides, not a version number: any difference from the published
        // digest counts as an update, and so does a zip that cannot be hashed.
        entry.catalogUpdateAvailable = !digest || *digest != core::to_ascii_lower(mod->sha256);
        if (!core::is_blank(mod->name)) entry.name = mod->name;
    }
}

nlohmann::ordered_json mod_update_check_json(const ModUpdateCheck& check) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["checked"] = check.checked;
    out["updates"] = check.updates;
    out["message"] = check.message;
    return out;
}

core::Result<ModUpdateCheck> check_catalog_updates() {
    // Fetched before the library is listed, so that annotation from the cache works with the fresh
    // catalog.
    auto catalog = fetch_catalog();
    if (!catalog) return core::fail(catalog.error());
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    ModUpdateCheck check;
    // Counts all library mods, whether or not the catalog knows them; the "No catalog updates"
    // message instead gives the number of mods in the catalog.
    check.checked = static_cast<std::uint32_t>(mods->size());
    for (const ModEntry& entry : *mods)
        if (entry.catalogUpdateAvailable) ++check.updates;
    check.message = check.updates > 0
                        ? std::to_string(check.updates) + " catalog update(s) available."
                        : "No catalog updates. " + std::to_string(catalog->mods.size()) + " mod(s) listed.";
    return check;
}

// The library is left alone until the download has passed its check. After that the zip replaces
// an installed mod or a file of the same name, or else is copied in as a new one.
core::Result<ModEntry> install_catalog_mod(const std::string& catalog_id, const PluginCloser& close_plugin) {
    auto catalog = fetch_catalog();
    if (!catalog) return core::fail(catalog.error());
    const CatalogMod* found = nullptr;
    for (const CatalogMod& mod : catalog->mods) {
        if (core::equals_ignore_ascii_case(mod.id, catalog_id)) {
            found = &mod;
            break;
        }
    }
    if (!found) return core::fail("Catalog mod '" + catalog_id + "' was not found.");
    const CatalogMod mod = *found;
    // The zip goes into the library as "{id}.zip": an id that is not a plain
    // file name ("../../evil", "a/b", a NUL) would put it under another name.
    const std::string file_name = mod.id + ".zip";
    // plain_file_name changes the text exactly when it holds a separator. The NUL needs its own
    // test, since a C path would end there. An id of ".." passes, as "...zip" is an ordinary name.
    if (plain_file_name(file_name) != file_name || file_name.find('\0') != std::string::npos)
        return core::fail("Catalog mod '" + mod.id +
                          "' has an id that cannot name a library file; nothing was installed.");

    auto saved = download_to_cache(mod.downloadUrl, file_name, download_limit(mod.sizeBytes, kMaxPluginDownloadBytes));
    if (!saved) return core::fail(saved.error());
    if (!verify_download(*saved, mod.sha256))
        return core::fail("The download of catalog mod '" + mod.id +
                          "' does not match the catalog's SHA-256 checksum; nothing was installed.");

    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    for (const ModEntry& entry : *mods) {
        // An installed mod can carry another id than the catalog's, so its catalogId is compared
        // too, and the replacement goes by the entry's own id.
        if (core::equals_ignore_ascii_case(entry.id, mod.id) ||
            (entry.catalogId && core::equals_ignore_ascii_case(*entry.catalogId, mod.id)))
            return replace_library_zip(entry.id, *saved, close_plugin);
    }
    auto folder = library_dir();
    if (!folder) return core::fail(folder.error());
    const fs::path target = *folder / file_name;
    std::error_code error;
    // symlink_status looks at the name itself, so even a link whose target is gone counts as an
    // existing file here.
    if (fs::exists(fs::symlink_status(target, error))) return replace_library_zip(mod.id, *saved, close_plugin);
    if (auto made = core::create_dir_all(*folder); !made)
        return core::fail("Failed to import catalog zip: " + made.error());
    if (auto copied = core::copy_file_atomic(*saved, target, core::CopyMode::KeepExisting); !copied)
        return core::fail("Failed to import catalog zip: " + copied.error());
    // Listed again so that the returned entry describes the mod as the library now sees it.
    auto refreshed = list_mods();
    if (!refreshed) return core::fail(refreshed.error());
    if (auto entry = find_mod(*refreshed, mod.id)) return *entry;
    return core::fail("Imported catalog mod not found in library.");
}

core::Result<ModEntry> update_catalog_mod(const std::string& id, const PluginCloser& close_plugin) {
    auto mods = list_mods();
    if (!mods) return core::fail(mods.error());
    auto entry = find_mod(*mods, id);
    if (!entry) return core::fail("Mod '" + id + "' not found");
    if (!entry->catalogId) return core::fail("This mod is not in the catalog.");
    // Passes the catalog's id, which can differ from the library id the caller gave. The install
    // fetches the catalog again and fails if the mod is no longer listed.
    return install_catalog_mod(*entry->catalogId, close_plugin);
}

// Only a-z, 0-9 and "-" are let through, so the id needs no escaping in the address: " My-Mod "
// becomes "my-mod", while "my_mod" is refused.
core::Result<std::string> catalog_mod_page_url(std::string_view id, std::string_view site) {
    const std::string cleaned = core::to_ascii_lower(core::trim_unicode_whitespace(id));
    if (cleaned.empty()) return core::fail("Invalid catalog id.");
    for (const char c : cleaned)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return core::fail("Invalid catalog id.");
    std::string base(site);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/mods/" + cleaned;
}

// Does not go through catalog_base_url, so the catalogUrl setting read there is not consulted
// here.
std::string catalog_site_url() { return core::default_catalog_url(); }

}  // namespace lrpm::library
