#pragma once
// Shared by the desktop tests: a temporary folder, files written into it, and
// a private sprite store filled from a sprite folder laid out by the test.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/sprite_store.hpp"
#include "desktop/testing/sprite_store.hpp"
#include "temp_env.hpp"

namespace lrpm::desktop::testing {

using lrpm::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// A private store, filled from <temp>/sprites and the catalogs in <temp>.
class SpriteStoreFixture : public ::testing::Test {
protected:
    SpriteStoreFixture() : scoped_(store_) { install_sprite_store_access(); }

    std::filesystem::path sprites() const { return temp_.path() / "sprites"; }
    void add_png(std::string_view name, std::string_view bytes = "png-bytes") { write_file(sprites() / name, bytes); }
    void set_skill_catalog(std::string_view text) { write_file(temp_.path() / "skill-catalog.json", text); }
    void set_status_catalog(std::string_view text) { write_file(temp_.path() / "status-catalog.json", text); }
    void init() {
        std::filesystem::create_directories(sprites());
        init_sprite_store_from(SpriteFolderSources{temp_.path(), std::nullopt});
    }

    TempDir temp_;
    SpriteStoreLock store_;
    ScopedSpriteStore scoped_;
};

}  // namespace lrpm::desktop::testing
