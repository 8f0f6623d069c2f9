#pragma once
// Pointing discord_shared() at another record for the life of a scope. Only
// tests and fuzz targets include this; the definitions sit in
// desktop/presence.cpp beside the record.
#include "desktop/presence.hpp"

namespace lrpm::desktop {

class ScopedDiscordShared {
public:
    explicit ScopedDiscordShared(DiscordSharedLock& replacement);
    ~ScopedDiscordShared();
    ScopedDiscordShared(const ScopedDiscordShared&) = delete;
    ScopedDiscordShared& operator=(const ScopedDiscordShared&) = delete;

private:
    DiscordSharedLock* previous_;
};

}  // namespace lrpm::desktop
