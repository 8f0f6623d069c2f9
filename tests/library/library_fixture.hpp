#pragma once
// A temporary app-data folder for library tests, with settings that point
// the catalog at a closed local port (no test ever reaches the network), and
// builders of plugin zips.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../core/temp_env.hpp"
#include "core/settings.hpp"
#include "library/catalog.hpp"
#include "library/registry.hpp"
#include "zip_writer.hpp"

namespace lrpm::testing {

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

    void set_catalog_url(const std::string& url) { change_settings([&](core::Settings& s) { s.catalogUrl = url; }); }
    template <class F>
    void change_settings(F change) {
        core::Settings settings = core::load_settings().value_or(core::Settings{});
        change(settings);
        ASSERT_TRUE(core::store_settings(settings).ok());
    }

    // A zip in the library folder.
    std::filesystem::path add_zip(const std::string& file_name, const std::vector<ZipMember>& members) {
        std::filesystem::create_directories(library());
        const auto path = library() / file_name;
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
