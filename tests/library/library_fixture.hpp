#pragma once
// A temporary app-data folder for library tests, with settings that point
// the catalog at a closed local port (no test ever reaches the network), and
// builders of plugin zips.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_env.hpp"
#include "core/settings.hpp"
#include "library/catalog.hpp"
#include "library/registry.hpp"
#include "library/testing/catalog.hpp"
#include "zip_writer.hpp"

namespace lrpm::testing {

// While it lives, a write that would make any file larger than `bytes`
// fails with EFBIG, as on a full disk (the signal that would end the
// process is ignored meanwhile). Keep the scope to the call under test.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// Bytes that do not compress, to make a zip larger than a file-size limit.
inline std::string incompressible_bytes(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The names in a folder, sorted (temporary files included).
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() : env_("LUMENREACH_PM_APPDATA", dir_.path().string()) {
        library::clear_catalog_cache_for_tests();
        library::set_hud_hidden_lookup({});
        set_catalog_url("http://127.0.0.1:1");
    }
    ~LibraryTest() override {
        library::clear_catalog_cache_for_tests();
        library::set_hud_hidden_lookup({});
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path library() const { return dir_.path() / "library"; }
    std::filesystem::path plugins() const { return dir_.path() / "plugins"; }

    void set_catalog_url(const std::string& url) {
        change_settings([&](core::Settings& s) { s.catalogUrl = url; });
    }
    template <class F>
    void change_settings(F change) {
        core::Settings settings = core::load_settings().value_or(core::Settings{});
        change(settings);
        ASSERT_TRUE(core::store_settings(settings).ok());
    }

    // A zip in the library folder.
    std::filesystem::path add_zip(const std::string& file_name, const std::vector<ZipMember>& members) {
        std::filesystem::create_directories(library());
        auto path = library() / file_name;
        write_zip(path, members);
        return path;
    }
    // A minimal web plugin: manifest.json and index.html under `prefix`.
    static std::vector<ZipMember> plugin_members(const std::string& prefix = "") {
        return {stored(prefix + "manifest.json", R"({"id":"x","name":"X","main":"index.html"})"),
                stored(prefix + "index.html", "<p>hud</p>")};
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace lrpm::testing
