#pragma once
// Shared by the desktop tests: a temporary folder, files written into it, and
// a private sprite store filled from a sprite folder laid out by the test.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/sprite_store.hpp"
#include "desktop/testing/sprite_store.hpp"

namespace lrpm::desktop::testing {

class TempDir {
public:
    TempDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("lrpm-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
    void add_png(std::string_view name, std::string_view bytes = "png-bytes") {
        write_file(sprites() / name, bytes);
    }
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
