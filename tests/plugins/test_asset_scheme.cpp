/*
 * Checks how qzplugin addresses become files below the plugins folder of a temporary app-data
 * tree, and which addresses are refused with which text. The early tests ask for an address alone,
 * so only the path rules are in play. The later ones add a runtime with two running plugins, where
 * the label of the requesting window decides as well, first by a direct call and then through a
 * headless shell's fetch. The last test reads folder names out of addresses without touching the
 * tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_env.hpp"
#include "platform/headless/shell.hpp"
#include "plugins/asset_scheme.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// The bytes the page would receive.
std::string bytes_of(const platform::UriResponse& response) {
    // A body that cannot be read becomes text too, so the caller's comparison fails and prints the
    // reason.
    auto bytes = platform::response_bytes(response);
    return bytes ? bytes.value() : "unreadable: " + bytes.error();
}

// The tree holds one plugin, my-hud, and a secret.txt two levels above the plugins folder as a
// target for addresses that try to climb out.
class AssetScheme : public ::testing::Test {
protected:
    // The variable has to be set before a test asks for an asset, because serve_plugin_asset is
    // given only an address and no folder.
    AssetScheme() : env_("LUMENREACH_PM_APPDATA", (dir_.path() / "appdata").string()) {
        const auto hud = plugins() / "my-hud";
        std::filesystem::create_directories(hud / "img");
        lrpm::testing::write_text_file(hud / "index.html", "<html>hud</html>");
        lrpm::testing::write_text_file(hud / "img" / "Logo.PNG", "png");
        lrpm::testing::write_text_file(hud / "LICENSE", "text");
        lrpm::testing::write_text_file(hud / ".htaccess", "x");
        // The percent sign is part of the name on disk. A request for "my file.js" has its space
        // escaped to %20 and finds this file, which shows that the path is looked up without being
        // decoded.
        lrpm::testing::write_text_file(hud / "my%20file.js", "escaped");
        lrpm::testing::write_text_file(dir_.path() / "secret.txt", "secret");
    }
    std::filesystem::path plugins() const { return dir_.path() / "appdata" / "plugins"; }

    // Declared before env_, whose value is built from its path; it also outlives env_, since
    // members end in reverse order.
    lrpm::testing::TempDir dir_;
    lrpm::testing::ScopedEnv env_;
};

TEST_F(AssetScheme, ServesFilesTypedByExtension) {
    struct Case {
        const char* url;
        const char* type;
        const char* body;
    };
    // A folder name alone gives index.html, query and fragment play no part in the lookup, and PNG
    // in capitals is typed like png. LICENSE has no extension and .htaccess is only a leading dot,
    // so both get the general binary type.
    const Case cases[] = {
        {"qzplugin://localhost/my-hud", "text/html; charset=utf-8", "<html>hud</html>"},
        {"qzplugin://localhost//my-hud", "text/html; charset=utf-8", "<html>hud</html>"},
        {"qzplugin://localhost/my-hud/index.html?qzPart=hp#top", "text/html; charset=utf-8", "<html>hud</html>"},
        {"qzplugin://localhost/my-hud/img/Logo.PNG", "image/png", "png"},
        {"qzplugin://localhost/my-hud/LICENSE", "application/octet-stream", "text"},
        {"qzplugin://localhost/my-hud/.htaccess", "application/octet-stream", "x"},
        {"qzplugin://localhost/my-hud/my file.js", "text/javascript; charset=utf-8", "escaped"},
        {"qzplugin://localhost/my-hud/./img/../index.html", "text/html; charset=utf-8", "<html>hud</html>"},
    };
    for (const auto& c : cases) {
        auto served = serve_plugin_asset(c.url);
        ASSERT_TRUE(served) << c.url << ": " << served.error();
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->content_type, c.type) << c.url;
        EXPECT_EQ(bytes_of(*served), c.body) << c.url;
        // The whole list is compared, so an extra header fails the test just as a lost one does.
        EXPECT_EQ(served->headers, (std::vector<platform::HttpHeader>{{"Access-Control-Allow-Origin", "*"}}));
    }
}

TEST_F(AssetScheme, RefusesWhatIsNotInsideThePluginFolder) {
    std::filesystem::create_directories(plugins() / "x");
    lrpm::testing::write_text_file(plugins() / "x" / "index.html", "x");
    // The link's own path lies inside my-hud, so it is refused only if links are resolved before
    // the folder check.
    std::filesystem::create_symlink(dir_.path() / "secret.txt", plugins() / "my-hud" / "leak.txt");
    // Neither waits for a writer nor streams without end.
    ASSERT_EQ(::mkfifo((plugins() / "my-hud" / "pipe").c_str(), 0600), 0);
    // Escaped dots count as dot segments: my-hud/%2e%2e/%2e%2e/secret.txt shrinks to /secret.txt,
    // and secret.txt is then sought as a plugin. An escaped slash does not separate, so
    // ..%2Fsecret.txt stays one segment and is refused for its two dots, as a..b.png is. After
    // my-hud/ a second slash leaves the absolute path /etc/passwd, and with nothing after the
    // slash the folder itself is opened.
    const std::pair<const char*, const char*> cases[] = {
        {"qzplugin://localhost/", "Invalid plugin asset path"},
        {"qzplugin://localhost/my-hud/a..b.png", "Invalid plugin asset path"},
        {"qzplugin://localhost/my-hud/%2e%2e/%2e%2e/secret.txt", "Plugin not found: "},
        {"qzplugin://localhost/..%2Fsecret.txt", "Invalid plugin asset path"},
        {"qzplugin://localhost/nobody/index.html", "Plugin not found: No such file or directory (os error 2)"},
        {"qzplugin://localhost/my-hud/missing.js", "Asset not found: No such file or directory (os error 2)"},
        {"qzplugin://localhost/my-hud//etc/passwd", "Path escapes plugin folder"},
        {"qzplugin://localhost/my-hud/leak.txt", "Path escapes plugin folder"},
        {"qzplugin://localhost/my-hud/", "Is a directory (os error 21)"},
        {"qzplugin://localhost/my-hud/pipe", "Not a regular file"},
        {"not a url", "relative URL without a base"},
    };
    for (const auto& [url, error] : cases) {
        auto served = serve_plugin_asset(url);
        ASSERT_FALSE(served) << url;
        // Matches only the start, so an entry such as "Plugin not found: " leaves the system's
        // part of the text open.
        EXPECT_EQ(served.error().rfind(error, 0), 0u) << url << ": " << served.error();
    }
    EXPECT_TRUE(serve_plugin_asset("qzplugin://localhost//x")) << "leading slashes all go";
}

// Here the plugin's folder itself is the link. Files are held to the folder it resolves to, not to
// the plugins folder, so dev-hud may lie elsewhere.
TEST_F(AssetScheme, LinkedPluginFolderIsServedFromItsTarget) {
    const auto elsewhere = dir_.path() / "dev-hud";
    std::filesystem::create_directories(elsewhere);
    lrpm::testing::write_text_file(elsewhere / "index.html", "linked");
    std::filesystem::create_directory_symlink(elsewhere, plugins() / "linked");
    auto served = serve_plugin_asset("qzplugin://localhost/linked/index.html");
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(bytes_of(*served), "linked");
}

// Puts a running plugin in the runtime's plugin map, named as the runtime names it.
void run_plugin(Runtime& runtime, const std::string& folder_id, const std::vector<std::string>& part_slugs = {}) {
    LoadedPlugin plugin;
    // Differs from the folder id on purpose: the map is keyed by folder, and the window labels are
    // made from it too.
    plugin.id = "com.example." + folder_id;
    plugin.windowLabel = hud_window_label(folder_id);
    plugin.configWindowLabel = config_window_label(folder_id);
    for (const auto& slug : part_slugs) plugin.partWindowLabels.push_back(plugin_window_label(folder_id, slug));
    plugin_map(runtime)->insert_or_assign(folder_id, plugin);
}

class AssetSchemeWithPlugins : public AssetScheme {
protected:
    // The base constructor has already made the tree and set the variable, so this only adds a
    // second plugin whose file my-hud's windows must not get.
    AssetSchemeWithPlugins() {
        std::filesystem::create_directories(plugins() / "victim");
        lrpm::testing::write_text_file(plugins() / "victim" / "secret.json", "{\"token\":1}");
        run_plugin(runtime_, "my-hud", {"hp"});
        run_plugin(runtime_, "victim");
    }
    Runtime runtime_;
};

TEST_F(AssetSchemeWithPlugins, AWindowIsServedOnlyFromItsOwnPluginsFolder) {
    // Must outlive the table below, which keeps pointers into it.
    const std::string missing = "Asset not found: No such file or directory (os error 2)";
    struct Case {
        const char* window;
        const char* url;
        const char* answer;  // the body served, or the failure text
        bool served;
    };
    // Only listed labels count: my-hud was run with the part hp, so plugin-my-hud-p-other gets
    // nothing even from my-hud. The existing folder victim and the absent nobody give the same
    // text, so a page cannot tell them apart.
    const Case cases[] = {
        {"plugin-my-hud", "qzplugin://localhost/my-hud/index.html", "<html>hud</html>", true},
        {"plugin-my-hud-cfg", "qzplugin://localhost/my-hud/index.html", "<html>hud</html>", true},
        {"plugin-my-hud-p-hp", "qzplugin://localhost/my-hud/index.html?qzPart=hp", "<html>hud</html>", true},
        {"plugin-victim", "qzplugin://localhost/victim/secret.json", "{\"token\":1}", true},
        // What the page of one plugin asks of another's folder, however it
        // writes the address, reads as a file that is not there.
        {"plugin-my-hud", "qzplugin://localhost/victim/secret.json", missing.c_str(), false},
        {"plugin-my-hud", "qzplugin://localhost//victim/secret.json", missing.c_str(), false},
        {"plugin-my-hud", "qzplugin://elsewhere/victim/secret.json", missing.c_str(), false},
        {"plugin-my-hud", "qzplugin://localhost/my-hud/../victim/secret.json", missing.c_str(), false},
        {"plugin-my-hud", "qzplugin://localhost/nobody/index.html", missing.c_str(), false},
        {"plugin-my-hud-p-other", "qzplugin://localhost/my-hud/index.html", missing.c_str(), false},
        {"main", "qzplugin://localhost/my-hud/index.html", missing.c_str(), false},
        {"", "qzplugin://localhost/my-hud/index.html", missing.c_str(), false},
        // The address's own faults keep their texts.
        {"plugin-my-hud", "qzplugin://localhost/my-hud/a..b.png", "Invalid plugin asset path", false},
        {"plugin-my-hud", "qzplugin://localhost/my-hud/missing.js", missing.c_str(), false},
        {"plugin-my-hud", "qzplugin://localhost/my-hud//etc/passwd", "Path escapes plugin folder", false},
    };
    for (const auto& c : cases) {
        auto served = serve_plugin_asset_to_window(runtime_, c.url, c.window);
        ASSERT_EQ(served.ok(), c.served) << c.window << " " << c.url << ": "
                                         << (served ? bytes_of(*served) : served.error());
        // Compared whole, not by its start, so a refusal that differs anywhere from a plain
        // missing file is caught.
        EXPECT_EQ(served ? bytes_of(*served) : served.error(), c.answer) << c.window << " " << c.url;
    }
}

TEST_F(AssetSchemeWithPlugins, TheSchemeAnswersEachRequestOnItsWorkersForTheRequestingWindow) {
    // Local to the test, so it ends before the fixture's runtime_, which the handler below refers
    // to.
    platform::headless::HeadlessShell shell;
    platform::AppHandlers handlers;
    handlers.uri_schemes.push_back(
        {"qzplugin",
         [this](platform::Shell&, platform::UriRequest request, platform::UriResponderPtr responder) {
             handle_plugin_protocol_request(runtime_, std::move(request), std::move(responder));
         },
         false});
    shell.set_handlers(std::move(handlers));
    auto ok = shell.fetch("qzplugin://localhost/my-hud/index.html", "plugin-my-hud");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<html>hud</html>");
    // A failure reaches the page as a 404 whose plain-text body is the error text.
    auto missing = shell.fetch("qzplugin://localhost/my-hud/none.css", "plugin-my-hud");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(missing.body.rfind("Asset not found: ", 0), 0u);
    auto foreign = shell.fetch("qzplugin://localhost/victim/secret.json", "plugin-my-hud");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, "Asset not found: No such file or directory (os error 2)");
}

// Dot segments are resolved first, so a/../b/x.html names b. In a/..%2fb/x.html the escaped slash
// leaves two dots inside a segment, and the whole address is refused although a comes first.
// Another host or scheme gives no folder either.
TEST(PluginPageAddress, NamesTheFolderTheSchemeWouldServe) {
    EXPECT_EQ(plugin_folder_of_page("qzplugin://localhost/my-hud/index.html"), "my-hud");
    EXPECT_EQ(plugin_folder_of_page("qzplugin://localhost//my-hud"), "my-hud");
    EXPECT_EQ(plugin_folder_of_page("qzplugin://localhost/a/../b/x.html"), "b");
    EXPECT_EQ(plugin_folder_of_page("qzplugin://localhost/a/..%2fb/x.html"), std::nullopt);
    EXPECT_EQ(plugin_folder_of_page("qzplugin://localhost/"), std::nullopt);
    EXPECT_EQ(plugin_folder_of_page("qzplugin://other/my-hud/index.html"), std::nullopt);
    EXPECT_EQ(plugin_folder_of_page("lrpm://localhost/my-hud/index.html"), std::nullopt);
    EXPECT_EQ(plugin_folder_of_page("not a url"), std::nullopt);
}

}  // namespace
}  // namespace lrpm::plugins
