#pragma once
// Deep links: the URL schemes the application answers for the user, and the
// deep link the application currently holds (the page reads it).
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace lrpm::platform {

// The event announcing a new deep link to every page; its payload is a JSON
// list holding the URL.
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class DeepLinks {
public:
    virtual ~DeepLinks() = default;
    // Registers every configured scheme with the desktop for the current user.
    virtual core::Status register_all() = 0;
    virtual std::vector<std::string> configured_schemes() const = 0;
    // The current deep link(s), none before the first one. Any thread.
    virtual std::optional<std::vector<std::string>> current() const = 0;
    virtual void set_current(std::vector<std::string> urls) = 0;
};

}  // namespace lrpm::platform
