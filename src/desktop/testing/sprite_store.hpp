#pragma once
// Pointing sprite_store() at another store for the life of a scope. Only
// tests and fuzz targets include this; the definitions sit in
// desktop/sprite_store.cpp beside the store.
#include "desktop/sprite_store.hpp"

namespace lrpm::desktop {

class ScopedSpriteStore {
public:
    explicit ScopedSpriteStore(SpriteStoreLock& replacement);
    ~ScopedSpriteStore();
    ScopedSpriteStore(const ScopedSpriteStore&) = delete;
    ScopedSpriteStore& operator=(const ScopedSpriteStore&) = delete;

private:
    SpriteStoreLock* previous_;
};

}  // namespace lrpm::desktop
