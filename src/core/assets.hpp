#pragma once
// Files compiled into the executable (data/ and ui/), looked up by their path
// relative to the source tree, e.g. "data/rpc-map.json" or "ui/index.html".
#include <optional>
#include <span>
#include <string_view>

namespace lrpm::assets {

struct EmbeddedFile {
    std::string_view path;
    std::string_view contents;
};

std::span<const EmbeddedFile> files();
std::optional<std::string_view> find(std::string_view path);

}  // namespace lrpm::assets
