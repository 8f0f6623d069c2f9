// One table types every file a page loads: plugin files, the compiled-in
// page and the sprites.
#include <gtest/gtest.h>

#include "platform/uri_scheme.hpp"

namespace lrpm::platform {
namespace {

TEST(ContentTypes, AFileIsTypedByTheExtensionOfItsNameWhateverItsCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"js/App.JS", "text/javascript; charset=utf-8"},
        {"/plugins/my-hud/app.js.map", "application/json"},
        {"data.json", "application/json; charset=utf-8"},
        {"img/Logo.PNG", "image/png"},
        {"font.woff2", "font/woff2"},
        // Neither is listed for plugin files, so neither is for any page.
        {"favicon.ico", "application/octet-stream"},
        {"notes.txt", "application/octet-stream"},
        // No extension: none at all, only a leading '.', or a '.' in a folder's name.
        {"LICENSE", "application/octet-stream"},
        {".htaccess", "application/octet-stream"},
        {"v1.2/README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"bytes.\xff\xfe", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
    EXPECT_EQ(content_type_of_extension("PNG"), "image/png");
}

}  // namespace
}  // namespace lrpm::platform
