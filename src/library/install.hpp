#pragma once
// Installing a library zip into plugins/<id>/ and uninstalling it again.
// install_mod and uninstall_mod themselves are declared in registry.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lrpm::library {

// The rest of `path` when its first component is a normal name equal to
// `name` (ASCII case-insensitive) and at least one component follows.
std::optional<std::filesystem::path> strip_first_component_ci(const std::filesystem::path& path,
                                                              std::string_view name);

// Where a zip entry goes inside plugins/<id>/, or none when the entry is
// skipped (folders, "..", rooted or drive paths, bepinex, bare "plugins").
std::optional<std::filesystem::path> plugin_entry_target(std::string_view entry_name, std::string_view id);

// An error's own message, without prefix.
std::string error_text(const std::error_code& error);

}  // namespace lrpm::library
